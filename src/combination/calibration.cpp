/*
 * Checks a measurement combination by simulation: it fits the input once, draws artificial data
 * sets (toys) from that fit, refits each one, and compares the mean of the fit statistic, plain
 * and corrected, with its degrees of freedom. Control runs from the two public calibrate functions
 * through a shared runner, which builds one generating context, hands batches of toys to parallel
 * workers and folds the results into one accumulator per seed. The context is finished before any
 * worker starts and is only read afterwards. A toy is determined by the context, its seed and its
 * index, so scheduling does not alter it.
 */
#include "combination/calibration.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "combination/bartlett.hpp"
#include "combination/fixed_variance.hpp"
#include "combination/fork_join.hpp"
#include "combination/profiled_fit.hpp"
#include "combination/validity.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"
#include "platform/variates.hpp"

namespace kr::combination {

namespace {

constexpr double kRatioFloor = 1e-12;

// Keeps a ratio's denominator away from zero. A NaN fails the comparison and becomes the floor as
// well.
double floored(double x) { return x > kRatioFloor ? x : kRatioFloor; }

Error invalid(std::string message) { return Error::validation(std::move(message)); }

// Both ends are excluded, and NaN fails both comparisons, so it is refused too.
Result<void> check_ci_level(double ci_level) {
  if (ci_level > 0.0 && ci_level < 1.0) return {};
  return fail(invalid("ci_level must satisfy 0 < ci_level < 1, got=" + kr::platform::plain_float(ci_level)));
}

// Reads a flag that the reference fit has set, so it can be asked only once that fit has
// succeeded.
Result<void> requires_error_on_error(const MeasurementCombinationResult& reference) {
  if (reference.diagnostics.requested_error_on_error) return {};
  return fail(invalid("toy calibration requires at least one systematic with error_on_error > 0"));
}

// Every solver except Numerical shares one label, the same split that generating_fit makes when it
// picks the objective.
const char* toy_method(MeasurementCombineSolver solver) {
  return solver == MeasurementCombineSolver::Numerical ? kToyMethodNumerical : kToyMethodOriginalTheta;
}

// The fit that generates the toys, in the combination input's unit scale (its mu back in the
// caller's units); pulls and variance scales are unit-free.
struct GeneratingFit {
  NumericalGvmFit fit;
  // Already multiplied by the unit scale k, unlike the parameters inside fit.
  double mu_hat = 0.0;
};

// Numerical minimises its own objective, and the other solvers share the paper objective. unit
// must be the specification scaled by k, because k is what brings the fitted mu back.
Result<GeneratingFit> generating_fit(const PreparedSpec& unit, double k, MeasurementCombineSolver solver) {
  Result<NumericalGvmFit> fit = [&]() -> Result<NumericalGvmFit> {
    if (solver == MeasurementCombineSolver::Numerical) {
      const MeasurementCombineObjective objective(unit);
      return numerical_gvm_fit(unit, objective, unit.bounds());
    }
    const PaperMeasurementCombineObjective objective(unit);
    return numerical_paper_gvm_fit(objective, objective.bounds(), std::nullopt);
  }();
  if (!fit) return fail(std::move(fit.error()));
  // A measurement far more precise than the others (a variance of 1e-30 beside 0.04) leaves
  // the full objective a valley too narrow for the line search, which stopped short of the
  // minimum; with the nuisance vectors profiled in closed form, as the combination itself
  // fits, the minimum is found.
  if (!fit->optimization.converged) {
    // The closed-form route may have nothing to offer, in which case the first fit is kept, as it
    // also is when the second does not converge. An error from this route ends the call.
    if (auto profiled = closed_form_profiled_fit(unit, std::nullopt)) {
      if (!*profiled) return fail(std::move(profiled->error()));
      if ((*profiled)->optimization.converged) fit = std::move(*profiled);
    }
  }
  // Must be read before fit is moved into the result. A fitted value of 2 with k = 10 gives mu_hat
  // = 20.
  const double mu_hat = fit->optimization.parameters.at(0) * k;
  return GeneratingFit{std::move(*fit), mu_hat};
}


// Smallest and largest of a series, NaN skipped (+inf and -inf when nothing is left).
struct Range {
  // The limits start inverted so that the first number replaces both, which is also why add uses
  // two separate tests and no else.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  void add(double v) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
};

}  // namespace

// Returns F with F F^T = m, for turning independent normals into draws of covariance m.
// Eigenvalues are used because a correlation of reduced rank has no ordinary Cholesky factor.
Matrix covariance_sampling_factor(const Matrix& m) {
  const Eigen::SelfAdjointEigenSolver<Matrix> eig(m);
  if (eig.info() != Eigen::Success) return Matrix::Zero(m.rows(), m.cols());
  Vector d = eig.eigenvalues();
  // Rounding can leave a zero eigenvalue slightly negative, and its root would be NaN; such
  // directions get no noise.
  for (Eigen::Index i = 0; i < d.size(); ++i) d(i) = std::sqrt(std::fmax(d(i), 0.0));
  return eig.eigenvectors() * d.asDiagonal();
}

// Takes one normal per column of factor from rng, in order. The generator moves on with each call,
// so the order of calls decides which numbers a factor receives.
Vector sample_mvn_zero_with_factor(kr::platform::ChaCha12Rng& rng, const Matrix& factor) {
  Vector z(factor.cols());
  for (Eigen::Index i = 0; i < z.size(); ++i) z(i) = kr::platform::standard_normal(rng);
  return factor * z;
}

// Picks the four numbers that the summary needs. q_star is missing when the correction failed or
// when there are no degrees of freedom, and either case fails the toy instead of entering the
// averages.
Result<MeasurementCalibrationToyResult> calibration_toy_result_from_full_result(const MeasurementCombinationResult& r) {
  const BartlettDiagnostics& b = r.diagnostics.bartlett;
  if (!b.q_star) return fail(Error::computation("missing q_star in toy calibration output"));
  if (!b.sigma_star) return fail(Error::computation("missing sigma_star in toy calibration output"));
  return MeasurementCalibrationToyResult{r.goodness_of_fit.chi2, *b.q_star, r.confidence_interval.sigma, *b.sigma_star};
}

// Each toy opens its own random stream k under the seed, so it can be drawn on any thread, in any
// order, with the same result.
Vector draw_calibration_toy(const MeasurementToyGenerationContext& context, std::uint64_t seed, std::uint64_t k) {
  auto rng = kr::platform::ChaCha12Rng::from_seed_and_stream(seed, k);
  Vector y = context.toy_mean + sample_mvn_zero_with_factor(rng, context.fixed_factor);
  // The fixed part is drawn first, then the systematics in stored order. Changing that order would
  // change the toys that a given seed produces.
  for (const Matrix& factor : context.systematic_factors) y += sample_mvn_zero_with_factor(rng, factor);
  return y;
}

Result<MeasurementCalibrationToyResult> run_measurement_calibration_toy(const MeasurementToyGenerationContext& context,
                                                                        MeasurementCombineSolver solver,
                                                                        std::uint64_t seed, std::uint64_t k,
                                                                        double ci_level) {
  // Only the measured values are new; covariances, factors and design are shared with the context.
  PreparedSpec toy{draw_calibration_toy(context, seed, k), context.shared};
  if (auto ok = check_ci_level(ci_level); !ok) return fail(std::move(ok.error()));
  // Points into the context, which must outlive the fit, and is null when no starting point was
  // stored.
  const PaperWarmStartGuide* warm = context.warm_start ? &*context.warm_start : nullptr;
  Result<MeasurementCombinationResult> result = [&]() -> Result<MeasurementCombinationResult> {
    // With no uncertain systematics the closed form answers for any solver, so the switch is
    // skipped.
    if (context.shared->systematics.empty()) return fixed_variance_result(std::move(toy), ci_level);
    switch (solver) {
      case MeasurementCombineSolver::NumericalPaper:
        return numerical_paper_gvm_result_with_warm_start(std::move(toy), warm, ci_level);
      case MeasurementCombineSolver::AnalyticPerturbative:
        return analytic_perturbative_gvm_result(std::move(toy), ci_level);
      case MeasurementCombineSolver::Auto: {
        // The attempt gets toy without a move, because the numerical fallback below still needs
        // it.
        auto attempt = analytic_perturbative_attempt(toy, ci_level, /*require_converged=*/true);
        if (auto* e = std::get_if<Error>(&attempt)) return fail(std::move(*e));
        if (auto* ok = std::get_if<AnalyticAccepted>(&attempt)) return std::move(ok->result);
        auto& outside = std::get<AnalyticOutsideValidity>(attempt);
        // A starting point found by the attempt on this very toy is preferred to the general one
        // from the generating fit.
        return numerical_paper_gvm_result_with_warm_start(std::move(toy), outside.guide ? &*outside.guide : warm,
                                                          ci_level);
      }
      case MeasurementCombineSolver::Numerical:
        break;
    }
    return numerical_gvm_result(std::move(toy), ci_level);
  }();
  if (!result) return fail(std::move(result.error()));
  return calibration_toy_result_from_full_result(*result);
}

// Prepares what the toys share: the mean, the noise factors, the specification and perhaps a
// starting point. Fitting happens in the scaled copy unit, while the stored mean and factors use
// the units of prepared. Mixing the two would give noise and mean different scales.
Result<MeasurementToyGenerationContext> calibration_toy_context(const MeasurementCombinationSpec& spec,
                                                                MeasurementCombineSolver solver) {
  auto parsed = PreparedSpec::from_spec(spec);
  if (!parsed) return fail(std::move(parsed.error()));
  // Toys are drawn and fitted as offsets from the values' middle when those lie far from zero
  // (the statistics do not depend on the offset): drawn around 1e20, a toy's noise of order 1
  // rounded away and every toy equalled its mean.
  const double ref = mu_reference(*parsed);
  const PreparedSpec prepared = ref == 0.0 ? std::move(*parsed) : parsed->shifted(ref);
  const double k = unit_scale(*prepared.shared);
  const PreparedSpec unit = k == 1.0 ? prepared : prepared.scaled(k);
  auto gen = generating_fit(unit, k, solver);
  if (!gen) return fail(std::move(gen.error()));
  const NumericalGvmFit& fit = gen->fit;
  MeasurementToyGenerationContext context;
  // The Numerical path takes no starting point when it refits a toy, so none is built for it.
  if (solver != MeasurementCombineSolver::Numerical) {
    const ProfiledGvmState state{fit.systematic_pulls, fit.profiled_variance_scales, fit.theta_l2_norms, gen->mu_hat,
                                 0.0};
    context.warm_start = paper_warm_start_from_profiled_state(prepared, state, gen->mu_hat);
  }
  const std::size_t n = prepared.n();
  auto workspace =
      build_bartlett_workspace_with_threshold(n, *unit.shared, fit.systematic_pulls, fit.profiled_variance_scales);
  if (!workspace) return fail(std::move(workspace.error()));
  const std::vector<double> sigma2 =
      compute_unbiased_sigma2_estimates(*unit.shared, fit.profiled_variance_scales, *workspace);
  const PreparedSpecShared& sh = *prepared.shared;
  context.fixed_factor = covariance_sampling_factor(sh.fixed_covariance);
  const std::size_t count = std::min(sigma2.size(), sh.systematics.size());
  for (std::size_t j = 0; j < count; ++j) {
    const SystematicPrepared& s = sh.systematics[j];
    const Matrix m = sigma2[j] * s.corr_regularized;
    // The factor has covariance sigma2 diag(s) C diag(s). One measurement with s = 2, C = 1 and
    // sigma2 = 1.5 gets variance 1.5 * 4 = 6.
    context.systematic_factors.push_back(s.magnitudes.asDiagonal() * covariance_sampling_factor(m));
  }
  context.sigma2_unbiased.assign(sigma2.begin(), sigma2.begin() + static_cast<std::ptrdiff_t>(count));
  // The systematics are drawn around zero, so mu alone sets the centre of the toys. After a shift,
  // mu_hat is an offset from the reference value, like the toys themselves.
  context.toy_mean = gen->mu_hat * sh.mu_design;
  context.shared = prepared.shared;
  return context;
}

// Takes one toy into the running totals without storing it. Floating-point sums depend on order,
// so callers add toys in a fixed order to get repeatable numbers.
void ToyFold::add(const MeasurementCalibrationToyResult& t) noexcept {
  ++n;
  sum_q += t.q;
  sum_q_star += t.q_star;
  sum_sigma += t.sigma;
  sum_sigma_star += t.sigma_star;
  // A tie counts as wider, matching the "ge" in the reported fraction.
  if (t.sigma_star >= t.sigma) ++wider;
  // Welford's running mean and sum of squared deviations.
  const double nd = static_cast<double>(n);
  const double dq = t.q - run_q;
  // n already includes this toy, so the first one divides by 1 and sets the mean to its own value.
  run_q += dq / nd;
  // One factor uses the old mean and the other the new one. For q = 1 then 3, dq is 2, the mean
  // moves to 2 and the sum becomes 2 * (3 - 2) = 2, which is 1 + 1 as it should be.
  m2_q += dq * (t.q - run_q);
  const double ds = t.q_star - run_q_star;
  run_q_star += ds / nd;
  m2_q_star += ds * (t.q_star - run_q_star);
}

// Leaves the totals unchanged, so it may be called again after more toys. The means divide by n,
// so at least one toy must have been added; the calibrate functions refuse n_toys = 0 for their
// part.
MeasurementCombinationCalibrationSummary ToyFold::summary(std::uint64_t df, MeasurementCombineSolver solver) const {
  MeasurementCombinationCalibrationSummary s;
  const double nd = static_cast<double>(n);
  // The sample deviation divides by n - 1, so a single toy reports 0 instead of dividing by zero.
  const auto sd = [&](double m2) { return n < 2 ? 0.0 : std::sqrt(m2 / static_cast<double>(n - 1)); };
  s.df = df;
  s.mean_q = sum_q / nd;
  s.mean_q_star = sum_q_star / nd;
  s.sd_q = sd(m2_q);
  s.sd_q_star = sd(m2_q_star);
  // The uncertainty of the mean itself: a deviation of 2 over 100 toys gives 0.2.
  s.sem_q = s.sd_q / std::sqrt(nd);
  s.sem_q_star = s.sd_q_star / std::sqrt(nd);
  const double target = static_cast<double>(df);
  s.mean_q_abs_error_to_df = std::abs(s.mean_q - target);
  s.mean_q_star_abs_error_to_df = std::abs(s.mean_q_star - target);
  // For df = 10, means of 10.6 plain and 9.8 corrected lie 0.6 and 0.2 away, so the correction
  // counts as an improvement. Equal distances count as one too.
  s.bartlett_improves_mean_q = s.mean_q_star_abs_error_to_df <= s.mean_q_abs_error_to_df;
  s.mean_sigma = sum_sigma / nd;
  s.mean_sigma_star = sum_sigma_star / nd;
  // This is a ratio of two means, not the mean of the toys' own ratios, so one toy with a tiny
  // sigma cannot dominate it.
  s.mean_sigma_star_to_sigma_ratio = s.mean_sigma_star / floored(s.mean_sigma);
  s.sigma_star_ge_sigma_fraction = static_cast<double>(wider) / nd;
  s.toy_generation_method = toy_method(solver);
  return s;
}

MeasurementCombinationCalibrationSummary summarize_calibration_toys(
    const std::vector<MeasurementCalibrationToyResult>& toys, std::uint64_t df, MeasurementCombineSolver solver) {
  ToyFold fold;
  for (const auto& t : toys) fold.add(t);
  return fold.summary(df, solver);
}

namespace {

MeasurementCombinationCalibrationReport calibration_report(const MeasurementCombinationSpec& spec,
                                                           const MeasurementCombinationResult& reference,
                                                           MeasurementCombineSolver solver, std::uint64_t n_toys,
                                                           std::uint64_t seed, double ci_level, const ToyFold& toys) {
  MeasurementCombinationCalibrationReport report;
  report.schema_version = kCalibrationSchema;
  report.poi = spec.poi;
  report.ci_level = ci_level;
  report.n_toys = n_toys;
  report.seed = seed;
  report.stability = kStable;
  report.reference = reference;
  report.summary = toys.summary(reference.goodness_of_fit.df, solver);
  return report;
}

// The reference fit and the toys of every seed, folded per seed.
struct CalibrationRun {
  MeasurementCombinationResult reference;
  // Entry j belongs to seeds[j].
  std::vector<ToyFold> per_seed;
};

// Toys run on the pool in batches of kToyBatch and are folded in (seed, toy) order as each
// batch ends, so memory does not grow with n_toys and the numbers do not depend on the
// number of threads. The reference fit does not feed the toys, so it runs as one more item
// of the first batch; only the generating fit and the sampling factors come first. The
// outcome is the one of the sequential order: the reference's error, then the
// error-on-error requirement, then the generating context's, and the first failing toy's
// in (seed, toy) order; no batch starts after a failing one.
constexpr std::size_t kToyBatch = 4096;

// Needs at least one seed and at least one toy, since both counts are used as divisors; the two
// callers check this first.
Result<CalibrationRun> run_calibration(const MeasurementCombinationSpec& spec, MeasurementCombineSolver solver,
                                       std::uint64_t n_toys, const std::vector<std::uint64_t>& seeds,
                                       double ci_level) {
  // The error a caller sees when `later` (a failure met before the reference was known)
  // is not preceded by the reference's own.
  auto after_reference = [&](Error later) -> Error {
    // Repeats the reference fit only on a failure path, to learn whether its error would have come
    // first.
    auto reference = combine_measurements_with_solver(spec, solver, ci_level);
    if (!reference) return std::move(reference.error());
    if (auto ok = requires_error_on_error(*reference); !ok) return std::move(ok.error());
    return later;
  };
  if (auto ok = spec.validate(); !ok) return fail(after_reference(std::move(ok.error())));
  if (auto ok = check_ci_level(ci_level); !ok) return fail(after_reference(std::move(ok.error())));
  auto context = calibration_toy_context(spec, solver);
  if (!context) return fail(after_reference(std::move(context.error())));
  // Without an uncertain-size systematic the reference is the closed form, which the
  // requirement refuses.
  if (context->shared->systematics.empty()) return fail(after_reference(kr::Error::computation("no toys")));
  const std::uint64_t n_seeds = seeds.size();
  // Dividing the limit avoids the overflow that the product could cause. With 2 seeds the largest
  // accepted n_toys is 2^63 - 1, whose double is 2^64 - 2.
  if (n_toys > std::numeric_limits<std::uint64_t>::max() / n_seeds) {
    // The toys are folded batch by batch, none held to the end: the bound is on their count.
    return fail(after_reference(kr::Error::validation(
        "n_toys is too large: n_toys = " + std::to_string(n_toys) + " for each of " + std::to_string(n_seeds) +
        " seeds is more than 2^64 - 1 toys in all")));
  }
  const std::uint64_t n_items = n_toys * n_seeds;
  std::optional<Result<MeasurementCombinationResult>> reference;
  std::vector<ToyFold> folds(seeds.size());
  for (std::uint64_t first = 0; first < n_items || !reference;) {
    // The first batch holds the reference as its item 0.
    const std::size_t lead = reference ? 0 : 1;
    // For 10000 toys the batches hold 4096, 4096 and 1808, and the first one runs 4097 items
    // because of the reference.
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n_items - first, kToyBatch));
    auto batch = parallel_slots<MeasurementCalibrationToyResult>(
        count + lead, [&](std::size_t i) -> Result<MeasurementCalibrationToyResult> {
          if (i < lead) {
            reference.emplace(combine_measurements_with_solver(spec, solver, ci_level));
            // An empty result fills the slot; the folding loop starts at lead and so skips it.
            return MeasurementCalibrationToyResult{};
          }
          const std::uint64_t item = first + (i - lead);
          // Items run through all toys of one seed before the next. With n_toys = 1000, item 2500
          // is toy 500 of seeds[2]. The toy index restarts for each seed, so a seed yields the
          // same toys in a study as when it is run alone.
          return run_measurement_calibration_toy(*context, solver, seeds[item / n_toys], item % n_toys, ci_level);
        });
    if (!reference) {
      // The reference was not started (a cancel request).
      if (kr::platform::cancel::cancelled()) return fail(std::move(batch.error()));
      return fail(after_reference(std::move(batch.error())));
    }
    // reference is examined only now, after the workers have finished, and before the batch's own
    // error, since a toy may have failed while the reference was failing too.
    if (!*reference) return fail(std::move(reference->error()));
    if (auto ok = requires_error_on_error(**reference); !ok) return fail(std::move(ok.error()));
    if (!batch) return fail(std::move(batch.error()));
    for (std::size_t i = lead; i < batch->size(); ++i) {
      const std::uint64_t item = first + (i - lead);
      folds[static_cast<std::size_t>(item / n_toys)].add((*batch)[i]);
    }
    // Advances by toys only; adding lead would skip one.
    first += count;
  }
  return CalibrationRun{std::move(**reference), std::move(folds)};
}

}  // namespace

Result<MeasurementCombinationCalibrationReport> calibrate_measurements_toys_with_solver(
    const MeasurementCombinationSpec& spec, MeasurementCombineSolver solver, std::uint64_t n_toys, std::uint64_t seed,
    double ci_level) {
  if (n_toys == 0) return fail(invalid("n_toys must be >= 1"));
  // A single calibration is a run with one seed, so the only fold is the front one.
  auto run = run_calibration(spec, solver, n_toys, {seed}, ci_level);
  if (!run) return fail(std::move(run.error()));
  return calibration_report(spec, run->reference, solver, n_toys, seed, ci_level, run->per_seed.front());
}

// Runs the same calibration for several seeds against one reference fit and then summarises the
// spread between seeds. A seed listed twice repeats its toys and counts as two runs.
Result<MeasurementCombinationCalibrationStudyReport> calibrate_measurements_toys_study_with_solver(
    const MeasurementCombinationSpec& spec, MeasurementCombineSolver solver, std::uint64_t n_toys,
    const std::vector<std::uint64_t>& seeds, double ci_level) {
  if (seeds.empty()) return fail(invalid("calibration study requires at least one seed"));
  if (n_toys == 0) return fail(invalid("n_toys must be >= 1"));
  auto run = run_calibration(spec, solver, n_toys, seeds, ci_level);
  if (!run) return fail(std::move(run.error()));
  // Points into run, and b below refers to the same object, so both must be finished with before
  // the reference is moved into the report.
  const MeasurementCombinationResult* reference = &run->reference;
  std::vector<MeasurementCombinationCalibrationSeedReport> per_seed;
  per_seed.reserve(seeds.size());
  for (std::size_t j = 0; j < seeds.size(); ++j) {
    per_seed.push_back({seeds[j], run->per_seed[j].summary(reference->goodness_of_fit.df, solver)});
  }

  const auto& b = reference->diagnostics.bartlett;
  // Without a correction the expected ratio of corrected to plain sigma is taken as 1.
  const double reference_ratio = b.sigma_scale ? *b.sigma_scale : 1.0;
  MeasurementCombinationCalibrationStudySummary agg;
  agg.toy_generation_method = per_seed.front().summary.toy_generation_method;
  Range sigma, sigma_star, ratio, fraction;
  double improves = 0.0, sum_q = 0.0, sum_q_star = 0.0, sum_sigma = 0.0, sum_sigma_star = 0.0, delta = 0.0;
  for (const auto& seed_report : per_seed) {
    const MeasurementCombinationCalibrationSummary& s = seed_report.summary;
    if (s.toy_generation_method != agg.toy_generation_method) {
      return fail(Error::computation("inconsistent toy_generation_method across calibration study seeds"));
    }
    if (s.bartlett_improves_mean_q) improves += 1.0;
    sum_q += s.mean_q;
    sum_q_star += s.mean_q_star;
    sum_sigma += s.mean_sigma;
    sum_sigma_star += s.mean_sigma_star;
    sigma.add(s.mean_sigma);
    sigma_star.add(s.mean_sigma_star);
    ratio.add(s.mean_sigma_star_to_sigma_ratio);
    fraction.add(s.sigma_star_ge_sigma_fraction);
    // Measures how far the toys' widening strays from the one predicted by the reference fit; the
    // largest distance over the seeds is kept.
    const double d = std::abs(s.mean_sigma_star_to_sigma_ratio - reference_ratio);
    if (d > delta) delta = d;
  }
  // Seeds weigh equally, which is fair because each has n_toys toys. If 3 of 4 seeds improve, the
  // fraction is 0.75.
  const double r = static_cast<double>(per_seed.size());
  agg.n_runs = per_seed.size();
  agg.bartlett_improves_mean_q_fraction = improves / r;
  agg.mean_of_mean_q = sum_q / r;
  agg.mean_of_mean_q_star = sum_q_star / r;
  agg.mean_of_mean_sigma = sum_sigma / r;
  agg.mean_of_mean_sigma_star = sum_sigma_star / r;
  agg.min_mean_sigma = sigma.lo;
  agg.max_mean_sigma = sigma.hi;
  agg.min_mean_sigma_star = sigma_star.lo;
  agg.max_mean_sigma_star = sigma_star.hi;
  agg.min_mean_sigma_star_to_sigma_ratio = ratio.lo;
  agg.max_mean_sigma_star_to_sigma_ratio = ratio.hi;
  agg.max_abs_mean_sigma_star_to_sigma_ratio_delta_from_reference = delta;
  agg.min_sigma_star_ge_sigma_fraction = fraction.lo;
  agg.max_sigma_star_ge_sigma_fraction = fraction.hi;

  MeasurementCombinationCalibrationStudyReport report;
  report.schema_version = kCalibrationStudySchema;
  report.poi = spec.poi;
  report.ci_level = ci_level;
  report.n_toys = n_toys;
  report.seeds = seeds;
  report.stability = kStable;
  // The moves come last: the statistics above have already read the reference, and per_seed has
  // already given its size and labels.
  report.reference = std::move(run->reference);
  report.per_seed = std::move(per_seed);
  report.aggregate = std::move(agg);
  return report;
}

}  // namespace kr::combination
