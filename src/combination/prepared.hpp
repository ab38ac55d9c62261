#pragma once
// A validated specification in the form every solver works on: the fixed covariance and
// its precision, one prepared entry per systematic of uncertain size, the parameter layout
// of the eigenbasis objective, the search interval of mu and the total-covariance width.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "combination/matrix.hpp"
#include "combination/records.hpp"
#include "optimize/objective.hpp"

namespace kr::combination {

// Box of the nuisance parameters and of the log-variances (scales within [1e-6, 1e6]).
inline constexpr double kThetaBound = 50.0;
inline constexpr double kLogVarianceBound = 13.815510557964274;  // ln 1e6

struct IndexRange {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t size() const noexcept { return end - start; }
};

inline constexpr double kLogVarianceScaleCurvature = 100.0;

// One systematic whose size is itself uncertain (error_on_error > 0).
struct SystematicPrepared {
  std::string name;
  Vector magnitudes;       // s
  Matrix corr;             // C as given
  Matrix corr_regularized; // C + delta I
  Matrix factor;           // n x r: sqrt(lambda) v for every kept eigenpair
  Matrix corr_pinv;        // pseudo-inverse of corr_regularized
  Matrix range_projector;  // orthogonal projector onto the range of corr_regularized
  Matrix loading;          // diag(s) factor
  Matrix scaled_corr_regularized;  // diag(s) corr_regularized diag(s)
  double regularization_delta = 0.0;
  double error_on_error = 0.0;
  double aux_mean = 0.0;
  // The mean of the eigenbasis nuisance parameters, aux_mean Lambda^-1/2 B^T 1 (B, Lambda the
  // kept eigenpairs): factor times it is aux_mean times the projection of the ones vector, the
  // measurement-basis mean, whatever signs the eigenvectors were given.
  Vector aux_center;

  std::size_t rank() const noexcept { return static_cast<std::size_t>(factor.cols()); }
  bool full_rank() const noexcept { return factor.cols() == factor.rows(); }
  // The coefficient of ln v in the gamma-variance penalty: A = r/2 + 1/(4 eps^2).
  double log_variance_coefficient() const noexcept;
  // The minimiser's scale of the log-variance: 100 times the penalty's width 1/sqrt(A) once
  // that is below 1 (A > 1e4, eps below about 5e-3), else 1; ordinary sizes keep their
  // unit scale and the stiffest log-variance is no more than 1e4 times stiffer than mu.
  double log_variance_scale() const noexcept;
  // The log-variance that minimises the penalty when the nuisance parameters sit at their
  // auxiliary mean: ln(1/(4 eps^2 A)) = -ln(1 + 2 r eps^2).
  double agreement_log_variance() const noexcept;
  // The penalty's minimum there (perfect agreement with the nominal size): A (1 + ln(1/(4 eps^2 A))).
  double perfect_agreement_penalty() const noexcept;
};

// The gamma-variance penalty A ln v + (h + 1/(4 eps^2))/v of one systematic at lambda = ln v
// (h = S/2, half the squared distance of its nuisance parameters from their auxiliary mean),
// less its value at perfect agreement, with its first and second derivatives in lambda.
// Written as A g(lambda - lambda0) + h/v with g(u) = e^-u - 1 + u, so that no large
// constant 1/(4 eps^2) is added and subtracted: exact to rounding also for tiny eps.
struct PenaltyTerms {
  double value = 0.0;
  double d_lambda = 0.0;
  double d2_lambda = 0.0;
};
PenaltyTerms gamma_variance_penalty(const SystematicPrepared& s, double h, double lambda) noexcept;

struct PreparedSpecShared {
  std::string poi;
  Vector mu_design;
  Matrix fixed_covariance;
  Matrix fixed_precision;
  std::vector<SystematicPrepared> systematics;
  std::vector<double> corr_regularization_deltas;
  std::vector<IndexRange> theta_ranges;
  std::vector<std::optional<std::size_t>> log_variance_indices;
  std::size_t n_params = 1;
  std::size_t n_systematics = 0;
  std::pair<double, double> mu_bounds{0.0, 0.0};
  double sigma_total = 0.0;

  // Box constraints of the eigenbasis parameter vector.
  optimize::Bounds bounds() const;
  // The largest error_on_error of the prepared systematics (0 without any; NaN skipped).
  double max_error_on_error() const noexcept;
  // Sum over the prepared systematics of their penalty at perfect agreement: what the
  // gamma-variance objectives subtract from the negative log-likelihood.
  double penalty_offset() const noexcept;
};

struct PreparedSpec {
  Vector observed_values;
  std::shared_ptr<const PreparedSpecShared> shared;

  static Result<PreparedSpec> from_spec(const MeasurementCombinationSpec& spec);

  std::size_t n() const noexcept { return static_cast<std::size_t>(observed_values.size()); }
  optimize::Bounds bounds() const { return shared->bounds(); }

  // The same specification in units of k: values, magnitudes and mu divided by k,
  // covariances by k^2. Nuisance parameters, variance scales and likelihood values are
  // unchanged; with k a power of two every number is scaled exactly.
  PreparedSpec scaled(double k) const;
  // The same specification with every value and mu less c (the model is the same in mu - c).
  PreparedSpec shifted(double c) const;
};

// The value the mu-fitting roads measure mu from: 0 while the values lie within 1e4 total
// errors of zero, else the middle of their range. Far from zero the rounding of mu swamps its
// error (values 1e20 + 1, 1e20 + 0.5, 1e20 - 0.8 came out with sigma 0, called converged).
double mu_reference(const PreparedSpec& prepared) noexcept;

// The power of two nearest to sigma_total (1 when that is not a positive finite number):
// the unit in which the solvers work, so that their absolute step floors and tolerances
// (1e-3, 1e-6, 1e-7 of mu) mean the same for a branching fraction of 1e-5 as for a mass of 173.
double unit_scale(const PreparedSpecShared& shared) noexcept;

// The goodness-of-fit statistic of a gamma-variance fit from the minimum of an objective
// measured from perfect agreement: 2 max(f_hat, 0).
double gamma_variance_chi2(double f_hat) noexcept;

}  // namespace kr::combination
