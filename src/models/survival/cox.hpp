#pragma once
// The Cox proportional-hazards model: minus the log partial likelihood over centred
// covariates (not divided by the number of events, so that the curvature at the minimum is
// the observed information every estimator and sampler expects), with Efron or Breslow
// handling of tied times. Sorting, grouping and centring happen once at construction; an
// evaluation is one pass.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/aliased.hpp"
#include "core/error.hpp"
#include "core/fit_result.hpp"
#include "core/model.hpp"
#include "optimize/optimization_result.hpp"

namespace kr::models::survival {

enum class CoxTies : std::uint8_t { Breslow = 0, Efron = 1 };

class CoxPhModel {
 public:
  static Result<CoxPhModel> create(std::vector<double> times, std::vector<bool> events,
                                   std::vector<std::vector<double>> x, CoxTies ties);
  // The same from n x p covariates held row by row. Both forms look for a cancel between
  // the steps of the set-up (checks, centring, the sort by time, the reordering), which
  // costs seconds over 10^7 rows, and give the cancel error once asked.
  static Result<CoxPhModel> create(std::vector<double> times, std::vector<bool> events, std::vector<double> x,
                                   std::uint64_t p, CoxTies ties);

  std::vector<double> parameter_init() const { return std::vector<double>(n_covariates_, 0.0); }
  std::vector<std::string> parameter_names() const;
  Bounds parameter_bounds() const {
    constexpr double inf = std::numeric_limits<double>::infinity();
    Bounds b(n_covariates_, Bound{-inf, inf});
    for (const kr::core::AliasedCoefficient& a : aliased_) b[a.index] = {0.0, 0.0};
    return b;
  }
  // The coefficients whose covariates are combinations of those before them or constant (the
  // baseline hazard takes the constant), held at 0.
  std::span<const kr::core::AliasedCoefficient> aliased_coefficients() const noexcept { return aliased_; }
  std::uint64_t dim() const { return n_covariates_; }
  Result<double> nll(std::span<const double> params) const;
  Result<std::vector<double>> grad_nll(std::span<const double> params) const;
  // The observed information: second derivatives of nll, p x p, column after column.
  Result<std::vector<double>> hessian_nll(std::span<const double> params) const;

  // The natural scale of each coefficient: 1 over the root mean square of its centred
  // covariate (1 for a constant one).
  std::vector<double> parameter_scales() const;

  // Covariates in units far from their spread (a column of root mean square beyond 2^+-8: an
  // income in cents, a dose in grams of a drug dosed in ng) are fitted as the same model on
  // those columns divided by a power of two near their root mean square (exact, and the
  // partial likelihood is unchanged): in the user's units a coefficient's gradient and
  // curvature carry the unit's first and second power, and the absolute gradient tests of the
  // minimiser called the start 0 converged for a column in units of 1e-100. None where every
  // column lies within those bounds, where the view is the model itself.
  std::optional<CoxPhModel> unit_scale_view() const;
  // Coefficients of the user's model to the view's (times each column's factor) and a result
  // of the view's fit back (coefficients, their errors and the gradient over the factor, the
  // covariance over both factors; values stay).
  std::vector<double> to_view(std::span<const double> beta) const;
  void from_view(kr::FitResult& fit) const;
  void from_view(kr::optimize::OptimizationResult& minimum) const;

  std::uint64_t n_events() const noexcept { return n_events_; }
  CoxTies ties() const noexcept { return ties_; }

 private:
  Result<void> check_params(std::span<const double> params) const;
  // eta in sorted order.
  void linear_predictors(std::span<const double> beta, std::vector<double>& eta) const;
  // The cancel error once the call is cancelled (the pass looks for it as it goes).
  Result<void> evaluate(std::span<const double> beta, int order, double& value, std::vector<double>& grad,
                        std::vector<double>& hess) const;

  std::vector<bool> events_;          // sorted by time, descending
  std::vector<double> x_;             // centred, row-major, sorted
  std::vector<std::uint64_t> group_starts_;
  std::uint64_t n_obs_ = 0;
  std::uint64_t n_covariates_ = 0;
  std::uint64_t n_events_ = 0;
  CoxTies ties_ = CoxTies::Efron;
  std::vector<kr::core::AliasedCoefficient> aliased_;
  std::vector<double> factors_;  // the view's columns are the user's divided by these (none: 1)
};

}  // namespace kr::models::survival
