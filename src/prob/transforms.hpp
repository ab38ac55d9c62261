#pragma once
// Bijections between the real line (unconstrained z) and a parameter's (lo, hi)
// interval (constrained x), with the derivatives a change of variables needs.
// Every formula is written in an overflow-free form, so |z| of any size gives
// finite values wherever the mathematical value is finite. Nothing here fails:
// out-of-range input gives infinities, NaN or the documented 1e-15 floors.

#include <cmath>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace kr::prob {

// Logistic function 1 / (1 + exp(-z)) and its logarithm, overflow-free.
double logistic(double z) noexcept;
double log_logistic(double z) noexcept;

class Bijector {
 public:
  virtual ~Bijector() = default;
  virtual double forward(double z) const noexcept = 0;               // z -> x
  virtual double inverse(double x) const noexcept = 0;               // x -> z
  virtual double log_abs_det_jacobian(double z) const noexcept = 0;  // ln |dx/dz|
  virtual double grad_log_abs_det_jacobian(double z) const noexcept = 0;
  virtual double jacobian(double z) const noexcept = 0;  // dx/dz, signed
};

class IdentityBijector final : public Bijector {
 public:
  double forward(double z) const noexcept override { return z; }
  double inverse(double x) const noexcept override { return x; }
  double log_abs_det_jacobian(double) const noexcept override { return 0.0; }
  double grad_log_abs_det_jacobian(double) const noexcept override { return 0.0; }
  double jacobian(double) const noexcept override { return 1.0; }
};

// (-inf, inf) in a unit other than 1: x = unit z (a power of two keeps the map exact).
class ScaledBijector final : public Bijector {
 public:
  explicit ScaledBijector(double unit) : unit_(unit), log_unit_(std::log(unit)) {}
  double unit() const noexcept { return unit_; }
  double forward(double z) const noexcept override { return unit_ * z; }
  double inverse(double x) const noexcept override { return x / unit_; }
  double log_abs_det_jacobian(double) const noexcept override { return log_unit_; }
  double grad_log_abs_det_jacobian(double) const noexcept override { return 0.0; }
  double jacobian(double) const noexcept override { return unit_; }

 private:
  double unit_;
  double log_unit_;
};

// (0, inf): x = exp(z).
class ExpBijector final : public Bijector {
 public:
  double forward(double z) const noexcept override;
  double inverse(double x) const noexcept override;
  double log_abs_det_jacobian(double z) const noexcept override { return z; }
  double grad_log_abs_det_jacobian(double) const noexcept override { return 1.0; }
  double jacobian(double z) const noexcept override;
};

// (lo, inf): x = lo + exp(z).
class LowerBoundedBijector final : public Bijector {
 public:
  // x = lo + unit exp(z) for a parameter in a unit other than 1.
  explicit LowerBoundedBijector(double lo, double unit = 1.0) : lo_(lo), unit_(unit), log_unit_(std::log(unit)) {}
  double lo() const noexcept { return lo_; }
  double forward(double z) const noexcept override;
  double inverse(double x) const noexcept override;
  double log_abs_det_jacobian(double z) const noexcept override { return z + log_unit_; }
  double grad_log_abs_det_jacobian(double) const noexcept override { return 1.0; }
  double jacobian(double z) const noexcept override;

 private:
  double lo_;
  double unit_;
  double log_unit_;
};

// (-inf, hi): x = hi - exp(z).
class UpperBoundedBijector final : public Bijector {
 public:
  explicit UpperBoundedBijector(double hi) : hi_(hi) {}
  double hi() const noexcept { return hi_; }
  double forward(double z) const noexcept override;
  double inverse(double x) const noexcept override;
  double log_abs_det_jacobian(double z) const noexcept override { return z; }
  double grad_log_abs_det_jacobian(double) const noexcept override { return 1.0; }
  double jacobian(double z) const noexcept override;

 private:
  double hi_;
};

// (lo, inf): x = lo + softplus(z).
class SoftplusBijector final : public Bijector {
 public:
  explicit SoftplusBijector(double lo) : lo_(lo) {}
  double lo() const noexcept { return lo_; }
  double forward(double z) const noexcept override;
  double inverse(double x) const noexcept override;
  double log_abs_det_jacobian(double z) const noexcept override;
  double grad_log_abs_det_jacobian(double z) const noexcept override;
  double jacobian(double z) const noexcept override;

 private:
  double lo_;
};

// (lo, hi), both finite: x = lo + (hi - lo) * logistic(z).
class SigmoidBijector final : public Bijector {
 public:
  SigmoidBijector(double lo, double hi);
  double lo() const noexcept { return lo_; }
  double hi() const noexcept { return hi_; }
  double forward(double z) const noexcept override;
  double inverse(double x) const noexcept override;
  double log_abs_det_jacobian(double z) const noexcept override;
  double grad_log_abs_det_jacobian(double z) const noexcept override;
  double jacobian(double z) const noexcept override;

 private:
  double lo_;
  double hi_;
  double width_;
  double half_width_;
  double log_width_;
};

// One bijector per parameter, chosen from its bounds.
class ParameterTransform {
 public:
  // (-inf, inf) and every degenerate pair (lo >= hi, infinite both ways) give the
  // identity; (0, inf) the exponential (softplus when prefer_softplus is set);
  // (lo, inf) lower-bounded; (-inf, hi) upper-bounded; finite (lo, hi) the sigmoid.
  // A NaN lo counts as -inf and a NaN hi as +inf.
  // `units` (one per parameter, or empty for all 1): a lower-bounded parameter whose unit is
  // not 1 gets lo + unit exp(z), whatever its lo, and one on the whole line unit z.
  static ParameterTransform from_bounds_with_options(std::span<const std::pair<double, double>> bounds,
                                                     bool prefer_softplus, std::span<const double> units = {});
  static std::unique_ptr<Bijector> bijector_for(double lo, double hi, bool prefer_softplus, double unit = 1.0);

  ParameterTransform() = default;
  ParameterTransform(ParameterTransform&&) noexcept = default;
  ParameterTransform& operator=(ParameterTransform&&) noexcept = default;

  std::size_t size() const noexcept { return bijectors_.size(); }
  const Bijector& bijector(std::size_t i) const { return *bijectors_[i]; }
  // True exactly when every pair is (-inf, +inf) in unit 1 (also for no parameters).
  bool is_identity() const noexcept { return is_identity_; }

  // Entry-wise maps; each returns min(size(), input length) entries.
  std::vector<double> forward(std::span<const double> z) const;
  std::vector<double> inverse(std::span<const double> x) const;
  std::vector<double> jacobian_diag(std::span<const double> z) const;
  std::vector<double> grad_log_abs_det_jacobian(std::span<const double> z) const;
  // Sum of the bijectors' log_abs_det_jacobian, starting from -0.0.
  double log_abs_det_jacobian(std::span<const double> z) const;

 private:
  std::vector<std::unique_ptr<Bijector>> bijectors_;
  bool is_identity_ = true;
};

}  // namespace kr::prob
