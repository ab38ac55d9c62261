#pragma once
// The two gamma-variance objectives the numerical solvers minimise, with exact gradients
// and a last-point cache shared safely between threads:
//  - MeasurementCombineObjective, over the eigenbasis layout of the prepared specification
//    (mu, then per uncertain systematic its r nuisance parameters and its log-variance);
//  - PaperMeasurementCombineObjective, over the measurement basis (mu, then per uncertain
//    systematic n nuisance parameters, one per measurement, and its log-variance).
// Per systematic k of rank r with v = exp(lambda) the penalty is
//   (r/2 + 1/(4 eps^2)) ln v + S/(2v) + 1/(4 eps^2 v),
// the gamma-variance likelihood of shape 1/(4 eps^2), smallest for fixed S at
// v = (1 + 2 eps^2 S)/(1 + 2 r eps^2).
// Both objectives measure the value from perfect agreement: each penalty less its minimum
// at S = 0 (`PreparedSpecShared::penalty_offset` in all), so that twice a fitted minimum is
// the goodness-of-fit statistic and a tiny eps (a constant 1/(4 eps^2) of 1e15) costs no
// digits. The negative log-likelihood itself is value + penalty_offset().

#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "combination/prepared.hpp"
#include "optimize/objective.hpp"

namespace kr::combination {

struct ObjectiveEvalCache {
  std::vector<double> x;
  std::vector<double> gradient;
  double value = 0.0;
};

struct ValueAndGradient {
  std::vector<double> x;
  std::vector<double> gradient;
  double value = 0.0;
};

// The cache protocol common to both objectives: one entry behind a lock, compared
// exactly (a NaN never hits), the computation done outside the lock.
class CachedGvmObjective : public optimize::ObjectiveFunction {
 public:
  Result<double> eval(std::span<const double> x) const final;
  Result<std::vector<double>> gradient(std::span<const double> x) const final;

  virtual Result<ValueAndGradient> compute_value_and_gradient(std::span<const double> x) const = 0;
  virtual std::size_t n_params() const noexcept = 0;
  // The natural scale of each parameter for the minimiser (empty: all 1). A log-variance
  // whose error_on_error is small is held by a penalty of curvature 1/(4 eps^2): at
  // eps = 1e-9 that is 1e17 times stiffer than mu, and L-BFGS ran out of iterations.
  virtual std::vector<double> parameter_scales() const { return {}; }

  // The objectives of the form 1/2 r^T W r + penalty(x), r = y - G x (y the observed values,
  // W the fixed precision of `linear_spec`), give their parts for the fits in precise
  // coordinates (precise_coordinates.hpp); the others give no spec.
  virtual const PreparedSpec* linear_spec() const noexcept { return nullptr; }
  // G: n x n_params, zero columns at the log-variances.
  virtual Matrix prediction_matrix() const { return {}; }
  // Adds the penalty's value at x to f and its gradient to `gradient` (n_params entries).
  virtual void add_penalty(std::span<const double> /*x*/, double& /*f*/, std::vector<double>& /*gradient*/) const {}
  // Adds the penalty's Hessian at x to h (n_params x n_params).
  virtual void add_penalty_hessian(std::span<const double> /*x*/, Matrix& /*h*/) const {}

  // Number of computations (cache misses) so far.
  std::size_t n_computed() const noexcept;

 protected:
  CachedGvmObjective() = default;

 private:
  // The value and gradient at x into `out`: from the cache on a hit, else computed outside
  // the lock and stored.
  Result<void> lookup(std::span<const double> x, ObjectiveEvalCache& out) const;

  mutable std::mutex lock_;
  mutable std::optional<ObjectiveEvalCache> cache_;
  mutable std::size_t n_computed_ = 0;
};

class MeasurementCombineObjective final : public CachedGvmObjective {
 public:
  // The prepared specification must outlive the objective.
  explicit MeasurementCombineObjective(const PreparedSpec& prepared) : prepared_(prepared) {}

  Result<ValueAndGradient> compute_value_and_gradient(std::span<const double> x) const override;
  std::optional<std::vector<double>> exact_hessian(std::span<const double> x) const override;
  std::size_t n_params() const noexcept override { return prepared_.shared->n_params; }
  std::vector<double> parameter_scales() const override;
  const PreparedSpec& prepared() const noexcept { return prepared_; }
  const PreparedSpec* linear_spec() const noexcept override { return &prepared_; }
  Matrix prediction_matrix() const override;
  void add_penalty(std::span<const double> x, double& f, std::vector<double>& gradient) const override;
  void add_penalty_hessian(std::span<const double> x, Matrix& h) const override;

 private:
  const PreparedSpec& prepared_;
};

class PaperMeasurementCombineObjective final : public CachedGvmObjective {
 public:
  explicit PaperMeasurementCombineObjective(const PreparedSpec& prepared);

  Result<ValueAndGradient> compute_value_and_gradient(std::span<const double> x) const override;
  std::optional<std::vector<double>> exact_hessian(std::span<const double> x) const override;
  std::size_t n_params() const noexcept override { return n_params_; }
  std::vector<double> parameter_scales() const override;
  optimize::Bounds bounds() const;
  const PreparedSpec& prepared() const noexcept { return prepared_; }
  const PreparedSpec* linear_spec() const noexcept override { return &prepared_; }
  Matrix prediction_matrix() const override;
  void add_penalty(std::span<const double> x, double& f, std::vector<double>& gradient) const override;
  void add_penalty_hessian(std::span<const double> x, Matrix& h) const override;
  const std::vector<IndexRange>& theta_ranges() const noexcept { return theta_ranges_; }
  const std::vector<std::size_t>& log_variance_indices() const noexcept { return log_variance_indices_; }

  // theta_k of x as the shift of each measurement in units of the systematic's magnitude:
  // its projection onto the range of the correlation (the identity at full rank).
  Vector effective_theta(std::span<const double> x, std::size_t k) const;

 private:
  const PreparedSpec& prepared_;
  std::vector<IndexRange> theta_ranges_;
  std::vector<std::size_t> log_variance_indices_;
  std::size_t n_params_ = 1;
};

// PaperMeasurementCombineObjective with every nuisance vector profiled in closed form, over
// (mu, one log-variance per uncertain systematic). For fixed mu and variances the nuisance
// parameters enter quadratically; their minimum leaves
//   1/2 d^T (V + sum_k v_k S_k)^-1 d,  d = y - mu,  S_k = diag(s_k) C_k diag(s_k)
// (C_k the regularised correlation), reached at theta_k = v_k C_k diag(s_k) (V + ...)^-1 d.
// This holds when V + sum_k S_k is positive definite (then so is the sum at every v > 0; a
// singular V reads as the limit of V + delta I, residuals outside its range being carried by
// the systematics) and every auxiliary mean is 0; `applies` says whether it does.
class ProfiledPaperObjective final : public CachedGvmObjective {
 public:
  explicit ProfiledPaperObjective(const PreparedSpec& prepared) : prepared_(prepared) {}
  static bool applies(const PreparedSpec& prepared);
  Result<ValueAndGradient> compute_value_and_gradient(std::span<const double> x) const override;
  std::size_t n_params() const noexcept override { return 1 + prepared_.shared->systematics.size(); }
  std::vector<double> parameter_scales() const override;
  optimize::Bounds bounds() const;
  // The minimising theta_k (measurement basis, as PaperMeasurementCombineObjective's
  // effective_theta) of every uncertain systematic at x.
  Result<std::vector<Vector>> thetas(std::span<const double> x) const;

 private:
  // (V + sum_k v_k S_k)^-1 d at x, with d.
  Result<std::pair<Vector, Vector>> solve(std::span<const double> x) const;
  const PreparedSpec& prepared_;
};

}  // namespace kr::combination
