#include "combination/fixed_variance.hpp"

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <cmath>
#include <limits>

#include "combination/bartlett.hpp"
#include "combination/precise_coordinates.hpp"
#include "combination/validity.hpp"
#include "core/try.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"

namespace kr::combination {

namespace {

namespace bmp = boost::math::policies;
using Policy = bmp::policy<bmp::domain_error<bmp::errno_on_error>, bmp::pole_error<bmp::errno_on_error>,
                           bmp::overflow_error<bmp::errno_on_error>, bmp::evaluation_error<bmp::errno_on_error>>;

optimize::LbfgsbOptimizer settings(std::uint64_t max_iter, double tol, std::uint64_t m, optimize::LineSearchMode mode) {
  optimize::LbfgsbOptimizer o;
  o.max_iter = max_iter;
  o.tol = tol;
  o.m = m;
  o.smooth_bounds = false;
  o.line_search = mode;
  return o;
}

// A parameter this close to a bound of its box (relative to the bound) sits on it.
constexpr double kGuardBoundTolerance = 1e-9;

// Relative to the size of the measurements: rounding leaves about 1e-16 outside the range.
constexpr double kOutsideRangeTolerance = 1e-8;

std::uint64_t degrees_of_freedom(std::size_t n) { return n == 0 ? 0 : static_cast<std::uint64_t>(n - 1); }

}  // namespace

optimize::LbfgsbOptimizer best_fit_settings() {
  return settings(5000, 1e-9, 30, optimize::LineSearchMode::Standard);
}
optimize::LbfgsbOptimizer bracketing_settings() {
  return settings(500, 1e-5, 5, optimize::LineSearchMode::TighterCurvature);
}
optimize::LbfgsbOptimizer refinement_settings() {
  return settings(2000, 1e-7, 10, optimize::LineSearchMode::CappedStep);
}

Result<optimize::OptimizationResult> run_minimizer(const optimize::LbfgsbOptimizer& settings,
                                                   const optimize::ObjectiveFunction& objective,
                                                   std::span<const double> x0, const optimize::Bounds& bounds) {
  // The combination's own objectives name the scales of their parameters.
  const auto* gvm = dynamic_cast<const CachedGvmObjective*>(&objective);
  if (gvm != nullptr) {
    if (auto precise = minimize_in_precise_coordinates(settings, *gvm, x0, bounds)) return std::move(*precise);
  }
  const std::vector<double> scales = gvm ? gvm->parameter_scales() : std::vector<double>{};
  auto r = settings.minimize(objective, x0, bounds, scales);
  if (!r && kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
  return r;
}

void unconverged_on_a_guard_bound(optimize::OptimizationResult& opt, const optimize::Bounds& bounds) {
  if (!opt.converged) return;
  for (std::size_t i = 0; i < opt.parameters.size() && i < bounds.size(); ++i) {
    const auto [lo, hi] = bounds[i];
    if (!(lo < hi)) continue;
    const double x = opt.parameters[i];
    for (double b : {lo, hi}) {
      if (std::abs(x - b) <= kGuardBoundTolerance * std::fmax(1.0, std::abs(b))) {
        opt.converged = false;
        opt.message = "the optimum lies on the search bound of parameter " + std::to_string(i) + " (" +
                      kr::platform::plain_float(b) + "): " + opt.message;
        return;
      }
    }
  }
}

double normal_quantile_two_sided(double ci_level) {
  // From the tail mass 1 - ci_level, exact for levels of 0.5 and above: 1 + ci_level rounds
  // to 2 for a level within 1e-16 of 1, whose quantile is finite.
  return std::sqrt(2.0) * boost::math::erfc_inv(1.0 - ci_level, Policy());
}

double chi2_quantile_1df(double ci_level) {
  // The gamma distribution with shape 1/2 and rate 1/2: 2 * P^-1(1/2, p).
  return 2.0 * boost::math::gamma_p_inv(0.5, ci_level, Policy());
}

std::optional<double> chi2_p_value(std::size_t n, double chi2) {
  if (n < 2) return std::nullopt;
  if (chi2 <= 0.0) return 1.0;
  return boost::math::gamma_q(0.5 * static_cast<double>(n - 1), 0.5 * chi2, Policy());
}

namespace {

// The chi2 of the residual at out.mu_hat under the total covariance v (vi its
// pseudo-inverse). A singular covariance leaves the measurements no freedom outside its
// range: a residual with a part there has probability zero, and the pseudo-inverse alone
// would hide it (chi2 0, p-value 1).
Result<void> fill_residual_chi2(const PreparedSpec& prepared, const Matrix& v, const Matrix& vi,
                                FixedVarianceSolution& out) {
  const Vector r = prepared.observed_values - out.mu_hat * prepared.shared->mu_design;
  auto outside_norm = norm_outside_range(v, r);
  if (!outside_norm) return fail(std::move(outside_norm.error()));
  const double outside = *outside_norm;
  const double scale = std::fmax(prepared.observed_values.norm(), std::sqrt(std::fmax(v.trace(), 0.0)));
  if (!(outside <= kOutsideRangeTolerance * scale)) {
    return fail(Error::computation(
        "measurements are impossible under the singular covariance: the residual has a part of norm " +
        kr::platform::plain_float(outside) + " outside the covariance's range"));
  }
  out.chi2 = quad_form(vi, r);
  return {};
}

}  // namespace

Result<FixedVarianceSolution> fixed_variance_solution(const PreparedSpec& prepared) {
  const PreparedSpecShared& sh = *prepared.shared;
  auto v = symmetric_pseudoinverse(sh.fixed_precision);
  if (!v) return fail(std::move(v.error()));
  for (const SystematicPrepared& s : sh.systematics) {
    *v += s.magnitudes.asDiagonal() * s.corr * s.magnitudes.asDiagonal();
  }
  auto vi = symmetric_pseudoinverse(*v);
  if (!vi) return fail(std::move(vi.error()));
  // The limit of V + delta I: where the mean moves the measurements along a direction in
  // which the covariance has no variance, that direction alone fixes the mean, exactly
  // (sigma 0); the pseudo-inverse alone would drop it and weigh the other directions.
  auto fixing = part_outside_range(*v, sh.mu_design);
  if (!fixing) return fail(std::move(fixing.error()));
  const double fixing_norm2 = fixing->squaredNorm();
  if (fixing_norm2 > kOutsideRangeTolerance * kOutsideRangeTolerance * sh.mu_design.squaredNorm()) {
    FixedVarianceSolution out;
    out.mu_hat = fixing->dot(prepared.observed_values) / fixing_norm2;
    out.sigma = 0.0;
    KR_TRY(fill_residual_chi2(prepared, *v, *vi, out));
    return out;
  }
  const Vector vi_one = *vi * sh.mu_design;
  const double d = sh.mu_design.dot(vi_one);
  if (!(std::isfinite(d) && d > 0.0)) {
    return fail(Error::computation("invalid combination denominator: " + kr::platform::plain_float(d)));
  }
  FixedVarianceSolution out;
  out.mu_hat = vi_one.dot(prepared.observed_values) / d;
  // Values near the size limit over variances near theirs: the weighted sum leaves the float
  // range (inf - inf gave a NaN mu_hat called converged) while the weights, which sum to 1,
  // and the mean do not. The mean is then taken as a shift from the first value, so equal
  // values give themselves exactly (a rounded mean would put a residual of many sigmas in chi2).
  if (!std::isfinite(out.mu_hat)) {
    const double ref = prepared.observed_values(0);
    out.mu_hat = ref + (vi_one / d).dot(prepared.observed_values - Vector::Constant(vi_one.size(), ref));
  }
  out.sigma = std::sqrt(1.0 / d);
  KR_TRY(fill_residual_chi2(prepared, *v, *vi, out));
  return out;
}

Result<MeasurementCombinationResult> fixed_variance_result(PreparedSpec prepared, double ci_level) {
  auto sol = fixed_variance_solution(prepared);
  if (!sol) return fail(std::move(sol.error()));
  const PreparedSpecShared& sh = *prepared.shared;
  const std::size_t n = prepared.n();
  const double z = normal_quantile_two_sided(ci_level);
  MeasurementCombinationResult r;
  r.schema_version = kResultSchema;
  r.poi = sh.poi;
  r.mu_hat = sol->mu_hat;
  r.confidence_interval = {ci_level, sol->mu_hat - z * sol->sigma, sol->mu_hat + z * sol->sigma, sol->sigma};
  r.goodness_of_fit = {sol->chi2, degrees_of_freedom(n), chi2_p_value(n, sol->chi2), "fixed_variance_gaussian"};
  r.converged = true;
  r.stability = kStable;
  r.optimizer = {"closed_form_blue", 1, 1, 0, "closed form"};
  ResearchDiagnostics& d = r.diagnostics;
  d.input_schema_version = kSpecSchema;
  d.n_measurements = n;
  d.n_systematics = sh.n_systematics;
  d.requested_error_on_error = false;
  d.supports_error_on_error = true;
  d.corr_regularization_deltas = sh.corr_regularization_deltas;
  d.profiled_variance_scales.assign(sh.n_systematics, 1.0);
  d.theta_l2_norms.assign(sh.n_systematics, 0.0);
  d.perturbative_validity = PerturbativeValidityDiagnostics{};
  d.bartlett = unsupported_bartlett();
  return r;
}

Result<NumericalGvmFit> numerical_gvm_fit(const PreparedSpec& prepared, const optimize::ObjectiveFunction& objective,
                                          const optimize::Bounds& bounds) {
  const PreparedSpecShared& sh = *prepared.shared;
  auto sol = fixed_variance_solution(prepared);
  if (!sol) return fail(std::move(sol.error()));
  std::vector<double> x0(sh.n_params, 0.0);
  x0[0] = sol->mu_hat;
  auto opt = run_minimizer(best_fit_settings(), objective, x0, bounds);
  if (!opt) return fail(std::move(opt.error()));
  unconverged_on_a_guard_bound(*opt, bounds);
  NumericalGvmFit fit;
  const std::vector<double>& x = opt->parameters;
  for (std::size_t k = 0; k < sh.systematics.size(); ++k) {
    const auto& lv = sh.log_variance_indices[k];
    fit.profiled_variance_scales.push_back(lv ? std::exp(x[*lv]) : 1.0);
    const IndexRange& range = sh.theta_ranges[k];
    const Eigen::Map<const Vector> theta(x.data() + range.start, static_cast<Eigen::Index>(range.size()));
    Vector pull = sh.systematics[k].factor * theta;
    fit.theta_l2_norms.push_back(pull.norm());
    fit.systematic_pulls.push_back(std::move(pull));
  }
  fit.optimization = std::move(*opt);
  return fit;
}

void unscale_result(MeasurementCombinationResult& result, double k) {
  result.mu_hat *= k;
  result.confidence_interval.lower *= k;
  result.confidence_interval.upper *= k;
  result.confidence_interval.sigma *= k;
  if (result.diagnostics.bartlett.sigma_star) *result.diagnostics.bartlett.sigma_star *= k;
}

MeasurementCombinationResult numerical_gvm_result_from_fit(const PreparedSpec& prepared, NumericalGvmFit fit,
                                                           std::pair<double, double> interval, double ci_level,
                                                           std::string gof_method, std::string optimizer_method) {
  const optimize::OptimizationResult& opt = fit.optimization;
  GvmResultParts parts;
  parts.mu_hat = opt.parameters[0];
  parts.ci_level = ci_level;
  parts.lower = interval.first;
  parts.upper = interval.second;
  parts.chi2 = gamma_variance_chi2(opt.nll);
  parts.gof_method = std::move(gof_method);
  parts.converged = opt.converged;
  parts.optimizer = {std::move(optimizer_method), opt.n_iter, opt.n_fev, opt.n_gev, opt.message};
  parts.thetas = std::move(fit.systematic_pulls);
  parts.variance_scales = std::move(fit.profiled_variance_scales);
  parts.theta_l2_norms = std::move(fit.theta_l2_norms);
  return gvm_result(prepared, std::move(parts));
}

MeasurementCombinationResult gvm_result(const PreparedSpec& prepared, GvmResultParts parts) {
  const PreparedSpecShared& sh = *prepared.shared;
  const std::size_t n = prepared.n();
  const std::uint64_t df = degrees_of_freedom(n);
  // Half the profile interval's width (0.99446 of a standard error at the level 0.68, 1.96
  // of one at 0.95); the closed form reports its standard error.
  const double sigma = std::abs((parts.upper - parts.lower) / 2.0);
  MeasurementCombinationResult r;
  r.schema_version = kResultSchema;
  r.poi = sh.poi;
  r.mu_hat = parts.mu_hat;
  r.confidence_interval = {parts.ci_level, parts.lower, parts.upper, sigma};
  r.goodness_of_fit = {parts.chi2, df, chi2_p_value(n, parts.chi2), std::move(parts.gof_method)};
  r.converged = parts.converged;
  r.stability = parts.converged ? kStable : kUnconverged;
  r.optimizer = std::move(parts.optimizer);
  ResearchDiagnostics& d = r.diagnostics;
  d.input_schema_version = kSpecSchema;
  d.n_measurements = n;
  d.n_systematics = sh.n_systematics;
  d.requested_error_on_error = true;
  d.supports_error_on_error = true;
  d.corr_regularization_deltas = sh.corr_regularization_deltas;
  d.perturbative_validity = compute_perturbative_validity(sh, parts.thetas);
  d.bartlett = compute_bartlett_diagnostics(n, sh, parts.thetas, parts.variance_scales, df, sigma, parts.chi2);
  d.profiled_variance_scales = std::move(parts.variance_scales);
  d.theta_l2_norms = std::move(parts.theta_l2_norms);
  return r;
}

}  // namespace kr::combination
