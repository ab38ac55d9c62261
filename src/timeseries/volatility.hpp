#pragma once
// Volatility models fitted by maximum likelihood with the bounded minimiser:
// GARCH(1,1), GJR-GARCH(1,1), EGARCH(1,1) (Gaussian innovations, analytic gradients) and
// the stochastic-volatility model through the log-chi-squared linearisation (Kalman filter).

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "optimize/objective.hpp"
#include "optimize/optimization_result.hpp"
#include "timeseries/kalman.hpp"

namespace kr::timeseries {

// Minimiser settings shared by the fits.
struct VolatilityFitSettings {
  std::optional<std::vector<double>> init_params;
  std::uint64_t max_iter = 1000;
  double tol = 1e-6;
  std::uint64_t m = 0;
  bool smooth_bounds = false;
};

struct Garch11Config : VolatilityFitSettings {
  double alpha_beta_max = 0.999;
  double min_var = 1e-18;
};
struct GjrGarch11Config : VolatilityFitSettings {
  double persistence_max = 0.999;
  double min_var = 1e-18;
};
struct Egarch11Config : VolatilityFitSettings {};
struct SvLogChi2Config : VolatilityFitSettings {
  double log_eps = 1e-12;
};

// A GARCH-family fit: parameters in model order (mu, omega, alpha, [gamma,] beta).
struct VolatilityFit {
  std::vector<double> conditional_variance;
  optimize::OptimizationResult optimization;
  std::vector<double> params;
  double log_likelihood = 0.0;
};

struct SvLogChi2Fit {
  std::vector<double> smoothed_h;
  std::vector<double> smoothed_sigma;
  optimize::OptimizationResult optimization;
  double mu = 0.0;
  double phi = 0.0;
  double sigma = 0.0;
  double log_likelihood = 0.0;
};

struct LoglikPath {
  double log_likelihood = 0.0;
  std::vector<double> variance;
};

Result<LoglikPath> garch11_loglik(std::span<const double> ys, std::span<const double> params, double alpha_beta_max,
                                  double min_var);
Result<LoglikPath> gjr_garch11_loglik(std::span<const double> ys, std::span<const double> params,
                                      double persistence_max, double min_var);
Result<LoglikPath> egarch11_loglik(std::span<const double> ys, std::span<const double> params);

// The gradients an objective's last few evals found in the same pass as their values, and those
// values: the minimiser may ask for the gradient at an earlier trial point than the last one
// evaluated, and evaluates a run's start twice (once for the run's record, once as its first
// iterate), each time a pass over the series.
class GradientCache {
 public:
  void put(std::span<const double> x, std::vector<double> gradient, double value);
  // The kept gradient at exactly x, or null.
  const std::vector<double>* find(std::span<const double> x) const;
  // The kept value at exactly x, or null.
  const double* find_value(std::span<const double> x) const;

 private:
  static constexpr std::size_t kSlots = 4;
  std::array<std::vector<double>, kSlots> x_;
  std::array<std::vector<double>, kSlots> gradient_;
  std::array<double, kSlots> value_{};
  std::size_t next_ = 0;
};

// Minus the log-likelihood; 1e30 where the log-likelihood refuses the point. The gradient
// is analytic at valid points and a central difference of the value elsewhere.
class Garch11Objective final : public optimize::ObjectiveFunction {
 public:
  Garch11Objective(std::vector<double> ys, double limit, double min_var, bool gjr);
  Result<double> eval(std::span<const double> x) const override;
  // The same value from the log-likelihood's pass alone, without the gradient (that eval
  // keeps for the line search): a fraction of eval's cost, for scoring points. The penalty
  // once a cancel is requested (the caller looks for it).
  double value_only(std::span<const double> x) const;
  Result<std::vector<double>> gradient(std::span<const double> x) const override;
  // The Hessian of minus the log-likelihood from one pass that carries the second
  // derivatives of h_t; none where a variance floor acts on the path (or at a refused point).
  std::optional<std::vector<double>> exact_hessian(std::span<const double> x) const override;

 private:
  Result<void> check_length(std::span<const double> x) const;
  bool analytic_point(std::span<const double> x) const;
  // The analytic gradient; with `value`, also the log-likelihood in the same pass.
  std::vector<double> value_and_gradient(std::span<const double> x, double* value) const;
  std::vector<double> ys_;
  double limit_;
  double min_var_;
  bool gjr_;
  bool ys_finite_;
  mutable GradientCache cache_;
};

class Egarch11Objective final : public optimize::ObjectiveFunction {
 public:
  explicit Egarch11Objective(std::vector<double> ys) : ys_(std::move(ys)) {}
  Result<double> eval(std::span<const double> x) const override;
  // As Garch11Objective::value_only.
  double value_only(std::span<const double> x) const;
  // value_only at each of xs into out (of the same size), the same bits, several points in one
  // pass of the series.
  void values_only(std::span<const std::vector<double>> xs, std::span<double> out) const;
  Result<std::vector<double>> gradient(std::span<const double> x) const override;
  // The Hessian of minus the log-likelihood from one pass that carries the second
  // derivatives of l_t; none where the clamp acts on the path or at |1 - beta| <= 1e-12.
  std::optional<std::vector<double>> exact_hessian(std::span<const double> x) const override;
  std::span<const double> series() const { return ys_; }

 private:
  std::vector<double> value_and_gradient(std::span<const double> x, double* value) const;
  std::vector<double> ys_;
  mutable GradientCache cache_;
};

// How the EGARCH recursion at params (mu, omega, alpha, gamma, beta) carries a change of one of
// its log-variances, from the step slopes d ln h(t+1) / d ln h(t) (0 on the clamp, which forgets
// the past): `log_slope`, the mean of ln |slope| over the steps off the clamp (the sample
// Lyapunov exponent; -inf with none), and its gradient in the params; `peak`, the largest factor
// by which a change of ln h(s) reaches a later ln h(t). The recursion is invertible where the
// mean log slope is below 0: a change of the start's log-variance dies out.
struct EgarchLogSlope {
  double log_slope = -std::numeric_limits<double>::infinity();
  std::array<double, 5> gradient{};
  double peak = 1.0;
};
// Without `with_gradient` the gradient is left 0 (the pass then carries no derivatives; the
// mean log slope and the peak are the same bits).
EgarchLogSlope egarch_log_slope(std::span<const double> ys, std::span<const double> params,
                                bool with_gradient = true);

// Minus the EGARCH log-likelihood on the edge of the invertible region, over (mu, m, alpha,
// gamma) with m = omega / (1 - beta) the unconditional log-variance: beta is the root in
// (0, 0.999999) of the mean log slope, found by Newton's method within a bracket (from the last
// root), and the gradient follows it by implicit differentiation. The penalty 1e30 where no
// beta there puts the point on the edge.
class Egarch11EdgeObjective final : public optimize::ObjectiveFunction {
 public:
  // How a point is put on the edge: by beta, with the level omega / (1 - beta) held (x = mu,
  // level, alpha, gamma), or on beta's guard by alpha (x = mu, level, gamma), where the edge
  // meets the guard.
  enum class Along { beta, alpha_on_guard };
  // At most `max_passes` passes of the mean log slope over the series, all roots together;
  // past them no root is found. With `to_guard`, where the edge lies past beta's guard (the
  // mean log slope below 0 up to it) the point is the one on the guard, inside the region.
  // `from` is the first guess of the coordinate solved for.
  Egarch11EdgeObjective(const Egarch11Objective& inner, double from,
                        std::size_t max_passes = std::numeric_limits<std::size_t>::max(), bool to_guard = false,
                        Along along = Along::beta)
      : inner_(inner), warm_(from), max_passes_(max_passes), to_guard_(to_guard), along_(along) {}
  Result<double> eval(std::span<const double> x) const override;
  Result<std::vector<double>> gradient(std::span<const double> x) const override;
  // The model's point (mu, omega, alpha, gamma, beta) on the edge, or none.
  std::optional<std::vector<double>> to_model(std::span<const double> x) const;

 private:
  struct Root {
    std::vector<double> x;
    std::vector<double> model;
    EgarchLogSlope slope;
    bool on_guard = false;
  };
  const Root* root(std::span<const double> x) const;
  const Egarch11Objective& inner_;
  mutable double warm_;
  std::size_t max_passes_;
  bool to_guard_;
  Along along_;
  mutable std::size_t passes_ = 0;
  mutable std::optional<Root> last_;
};

class SvLogChi2Objective final : public optimize::ObjectiveFunction {
 public:
  SvLogChi2Objective(std::vector<double> z, double log_eps) : z_(std::move(z)), log_eps_(log_eps) {}
  struct Loglik {
    KalmanModel model;
    double log_likelihood;
    std::vector<VectorXd> observations;
  };
  Result<Loglik> loglik(std::span<const double> params) const;
  Result<double> eval(std::span<const double> x) const override;
  // The derivatives of the filter's recursion carried along it: central differences of eval
  // carry the rounding of its long sum over a step of 1e-8, and near the maximum that noise
  // outweighed the gradient (a Newton step of an edm of 1e-8 then rose, and the fit said it
  // had stalled at its maximum).
  Result<std::vector<double>> gradient(std::span<const double> x) const override;

 private:
  // The checks of loglik and the state-space model of (mu, phi, sigma).
  Result<KalmanModel> checked_model(std::span<const double> params) const;
  std::vector<double> z_;
  double log_eps_;
};

Result<VolatilityFit> garch11_fit(std::span<const double> ys, const Garch11Config& config);
Result<VolatilityFit> gjr_garch11_fit(std::span<const double> ys, const GjrGarch11Config& config);
Result<VolatilityFit> egarch11_fit(std::span<const double> ys, const Egarch11Config& config);
Result<SvLogChi2Fit> sv_logchi2_fit(std::span<const double> ys, const SvLogChi2Config& config);

}  // namespace kr::timeseries
