// Toy calibrations, calibration studies, scenario studies and campaigns of the
// combination engine.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "combination/calibration.hpp"
#include "combination/campaign.hpp"
#include "combination/fork_join.hpp"
#include "combination/objective.hpp"
#include "combination/report_documents.hpp"
#include "combination/scenario_study.hpp"
#include "combination/solver_parity.hpp"
#include "combination/spec_fixtures.hpp"
#include "combination/study_documents.hpp"
#include "platform/chacha_rng.hpp"
#include "platform/pool.hpp"

namespace kr::combination {
namespace {

using testing::diag_rows;
using testing::identity_rows;
using testing::make_spec;
using testing::systematic;

// Fed in as data to pin down how comparisons, maxima and the cache key treat a value that is
// unequal even to itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Assignments may be empty or partial: a systematic that the scenario leaves out is combined with
// an error on error of 0, not with the value of the spec.
MeasurementCombinationScenarioSpec scenario(std::string name, std::vector<ScenarioErrorOnErrorAssignment> a) {
  return {std::move(name), std::move(a)};
}

// Stamps the accepted schema version, so that a study built here gets past the schema check. The
// one test of a wrong version fills the struct by hand instead.
MeasurementCombinationScenarioStudySpec study_of(std::vector<MeasurementCombinationScenarioSpec> scenarios) {
  return {kScenariosSchema, std::move(scenarios)};
}

// Three measurements, two uncertain systematics (the shape of the thread-count checks).
MeasurementCombinationSpec three_measurements() {
  // The variances are the squares of 0.2, 0.3 and 0.25. The errors on error 0.2 for "a" and 0.3
  // for "b" set below matter to other tests: a scenario that assigns exactly these values must
  // reproduce the baseline bit for bit.
  auto s = make_spec({1.0, 1.3, 0.8}, diag_rows({0.04, 0.09, 0.0625}));
  s.systematics.push_back(systematic("a", {0.1, 0.15, 0.12}, {{1, 0.3, 0.2}, {0.3, 1, 0.1}, {0.2, 0.1, 1}}, 0.2));
  s.systematics.push_back(systematic("b", {0.05, 0.08, 0.1}, identity_rows(3), 0.3));
  return s;
}

// A covariance with a negative direction still gets a usable factor: the negative eigenvalue
// counts as 0, so diag(4, -1) is sampled as diag(4, 0).
TEST(CombinationToys, SamplingFactor) {
  Matrix m(2, 2);
  m << 4.0, 0.0, 0.0, -1.0;
  const Matrix f = covariance_sampling_factor(m);
  Matrix expected(2, 2);
  expected << 4.0, 0.0, 0.0, 0.0;
  // The product f f^T is compared, not f itself, because a factor is fixed only up to a rotation
  // or sign and another valid choice must pass too.
  EXPECT_LT((f * f.transpose() - expected).norm(), 1e-12);
  EXPECT_EQ(covariance_sampling_factor(Matrix::Zero(3, 3)).norm(), 0.0);
}

// Toy k of seed s is the ChaCha12 stream k of the key of s: no toy of seed 42 shares its
// first draws with a toy of seed 43 (with seed + k keys, toy k + 1 of 42 was toy k of 43).
TEST(CombinationToys, SeedsNeverShareToyStreams) {
  // One context serves both seeds. The draws take it together with a seed and an index, so any
  // difference between toys comes from those two numbers.
  auto context = calibration_toy_context(testing::spec_a(), MeasurementCombineSolver::Auto);
  ASSERT_TRUE(context) << context.error().display();
  // A set drops repeats, so 2 seeds with 128 streams each reach 256 entries only if no two streams
  // start with the same word.
  std::set<std::uint64_t> first_words;
  std::vector<Vector> toys;
  for (std::uint64_t seed : {42u, 43u}) {
    for (std::uint64_t k = 0; k < 128; ++k) {
      first_words.insert(kr::platform::ChaCha12Rng::from_seed_and_stream(seed, k).next_u64());
      toys.push_back(draw_calibration_toy(*context, seed, k));
    }
  }
  EXPECT_EQ(first_words.size(), 256u);
  for (std::size_t i = 0; i < toys.size(); ++i) {
    // Comparing the first component of each pair is enough to catch a shared stream, since toys
    // from the same context and the same draws would agree in every component.
    for (std::size_t j = i + 1; j < toys.size(); ++j) ASSERT_NE(toys[i](0), toys[j](0)) << i << " " << j;
  }
  // A toy depends on its seed and index only.
  EXPECT_EQ(draw_calibration_toy(*context, 42, 7), toys[7]);
  // The toys of seed 42 fill places 0 to 127, so place 128 holds toy 0 of seed 43. Redrawing it
  // after all the others shows that no generator state is carried from one draw to the next.
  EXPECT_EQ(draw_calibration_toy(*context, 43, 0), toys[128]);
}

// The toys are drawn from N(mu_hat 1, V + sum_k s2_k diag(s_k) (C_k + delta_k I) diag(s_k)):
// the sample mean and covariance of 10^4 toys against that model, element by element
// within 4 standard errors (normal theory: var(S_ij) = (S_ii S_jj + S_ij^2) / N).
TEST(CombinationToys, ToyCovarianceIsTheModelCovariance) {
  const auto spec = testing::spec_a();
  auto context = calibration_toy_context(spec, MeasurementCombineSolver::NumericalPaper);
  ASSERT_TRUE(context) << context.error().display();
  // Prepared separately from the context because the diagonal shifts of the correlation matrices
  // are read from here, while the fitted variances come from the context.
  const auto prepared = PreparedSpec::from_spec(spec);
  ASSERT_TRUE(prepared);
  const std::size_t n = spec.measurements.size();
  Matrix model = Matrix::Zero(3, 3);
  // Runs over the uncertain systematics only, whereas k runs over all of them. In this spec
  // "model" has a known size and is skipped, so "bkg" has k = 2 but takes entry 1 of
  // sigma2_unbiased.
  std::size_t uncertain = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) model(i, j) = spec.stat_covariance[i][j];
  }
  for (std::size_t k = 0; k < spec.systematics.size(); ++k) {
    const auto& s = spec.systematics[k];
    // These values stand for a systematic of known size: it enters with its stated magnitudes,
    // unscaled, and without a diagonal shift.
    double scale = 1.0, delta = 0.0;
    if (s.error_on_error > 0.0) {
      scale = context->sigma2_unbiased.at(uncertain++);
      delta = prepared->shared->corr_regularization_deltas[k];
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        // For "jes" the (0, 1) element gains scale * 0.6 * 0.5 * 0.5 = 0.15 * scale. The shift
        // delta touches the diagonal only, so (0, 0) gains scale * 0.36 * (1 + delta).
        model(i, j) += scale * s.magnitudes[i] * s.magnitudes[j] * (s.corr[i][j] + (i == j ? delta : 0.0));
      }
    }
  }
  // Each fitted variance must have been used once. A leftover entry would mean that the two index
  // sequences have drifted apart and the model was built with the wrong scales.
  ASSERT_EQ(uncertain, context->sigma2_unbiased.size());
  constexpr int kToys = 10000;
  Vector mean = Vector::Zero(3);
  std::vector<Vector> draws;
  for (int k = 0; k < kToys; ++k) {
    // The draws are kept because the covariance needs deviations from the final mean, which is
    // known only after the last toy.
    draws.push_back(draw_calibration_toy(*context, 7, static_cast<std::uint64_t>(k)));
    mean += draws.back();
  }
  mean /= kToys;
  Matrix cov = Matrix::Zero(3, 3);
  for (const Vector& y : draws) cov += (y - mean) * (y - mean).transpose();
  // Divides by N - 1 because the mean was estimated from the same toys.
  cov /= (kToys - 1);
  for (Eigen::Index i = 0; i < 3; ++i) {
    // The standard error uses the model variance, not the sampled one, so a wrong spread in the
    // toys cannot widen its own tolerance.
    EXPECT_NEAR(mean(i), context->toy_mean(i), 4.0 * std::sqrt(model(i, i) / kToys)) << i;
    for (Eigen::Index j = 0; j < 3; ++j) {
      // On the diagonal this reduces to S_ii * sqrt(2 / N), about 1.4% of the variance for 10000
      // toys, so the check below allows roughly 5.7%.
      const double se = std::sqrt((model(i, i) * model(j, j) + model(i, j) * model(i, j)) / kToys);
      EXPECT_NEAR(cov(i, j), model(i, j), 4.0 * se) << i << "," << j;
    }
  }
}

// With a small error on error the goodness-of-fit statistic of the toys is chi-square with
// n - 1 degrees of freedom: its mean lies within 4 standard errors of df. (With the
// uncorrected penalty constant the mean would sit far above df.)
TEST(CombinationToys, MeanQIsTheDegreesOfFreedomForSmallErrorOnError) {
  // Four measurements and one fitted mean leave 4 - 1 = 3 degrees of freedom, the value that the
  // mean of q is held against.
  auto spec = make_spec({5.0, 5.4, 4.7, 5.2}, diag_rows({0.09, 0.16, 0.12, 0.2}));
  // An error on error of 0.01 keeps the systematic formally uncertain, which toy calibration
  // demands, while staying close to the Gaussian case where the chi-square law holds.
  spec.systematics.push_back(systematic("s", {0.2, 0.25, 0.15, 0.3}, identity_rows(4), 0.01));
  for (auto [solver, toys] : {std::pair{MeasurementCombineSolver::Auto, 2000u},
                              std::pair{MeasurementCombineSolver::Numerical, 400u},
                              std::pair{MeasurementCombineSolver::NumericalPaper, 400u}}) {
    auto report = calibrate_measurements_toys_with_solver(spec, solver, toys, 11, 0.68);
    ASSERT_TRUE(report) << report.error().display();
    const auto& s = report->summary;
    EXPECT_EQ(s.df, 3u);
    // The tolerance follows the number of toys: with a variance near 6 it is about 4 * sqrt(6 /
    // 2000) = 0.22 for Auto and 4 * sqrt(6 / 400) = 0.49 for the other two.
    EXPECT_NEAR(s.mean_q, 3.0, 4.0 * s.sem_q) << solver_name(solver);
    // Variance of chi-square(3) is 6.
    EXPECT_NEAR(s.sd_q, std::sqrt(6.0), 0.25 * std::sqrt(6.0)) << solver_name(solver);
  }
}

TEST(CombinationToys, SummaryOfToys) {
  // Each toy lists q, q_star, sigma and sigma_star in that order. The numbers are small enough to
  // work out every expected value by hand.
  const std::vector<MeasurementCalibrationToyResult> toys = {{1.0, 2.0, 1.0, 1.5}, {3.0, 2.0, 2.0, 1.0}};
  const auto s = summarize_calibration_toys(toys, 2, MeasurementCombineSolver::Numerical);
  EXPECT_DOUBLE_EQ(s.mean_q, 2.0);
  // The deviations of q are -1 and 1, so the sample variance is 2 / (2 - 1) = 2. Dividing sqrt(2)
  // by the root of 2 toys gives the standard error of 1 checked next.
  EXPECT_DOUBLE_EQ(s.sd_q, std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(s.sem_q, 1.0);
  EXPECT_DOUBLE_EQ(s.sd_q_star, 0.0);
  // The mean of q equals the 2 degrees of freedom passed in, and so does the mean of q_star. Both
  // errors are 0, which makes the next check a tie.
  EXPECT_DOUBLE_EQ(s.mean_q_abs_error_to_df, 0.0);
  EXPECT_TRUE(s.bartlett_improves_mean_q);  // ties count as improving
  // This is the ratio of the two means, 1.25 over 1.5, or about 0.83. Averaging the ratios of the
  // single toys, 1.5 and 0.5, would give 1.0 instead.
  EXPECT_DOUBLE_EQ(s.mean_sigma_star_to_sigma_ratio, 1.25 / 1.5);
  // The first toy has 1.5 >= 1.0 and the second 1.0 < 2.0, so one of two counts.
  EXPECT_DOUBLE_EQ(s.sigma_star_ge_sigma_fraction, 0.5);
  EXPECT_EQ(s.toy_generation_method, kToyMethodNumerical);
  // With a single toy the N - 1 divisor is 0. The spread and its standard error are then reported
  // as 0 instead of NaN.
  const auto one = summarize_calibration_toys({toys[0]}, 2, MeasurementCombineSolver::Auto);
  EXPECT_EQ(one.sd_q, 0.0);
  EXPECT_EQ(one.sem_q_star, 0.0);
  EXPECT_EQ(one.sigma_star_ge_sigma_fraction, 1.0);
  EXPECT_EQ(one.toy_generation_method, kToyMethodOriginalTheta);
  // A NaN mean makes the comparison behind the improvement flag false. The mean sigma of 0 would
  // make the ratio 0 / 0, which is reported as 0.
  const auto nan = summarize_calibration_toys({{kNaN, 1.0, 0.0, 0.0}}, 1, MeasurementCombineSolver::Auto);
  EXPECT_FALSE(nan.bartlett_improves_mean_q);
  EXPECT_DOUBLE_EQ(nan.mean_sigma_star_to_sigma_ratio, 0.0);
}

TEST(CombinationToys, Failures) {
  struct Case {
    const char* what;
    Result<MeasurementCombinationCalibrationStudyReport> got;
    std::string message;
  };
  // With every size known there is no fitted variance left to calibrate, so this spec has to be
  // refused.
  auto fixed = testing::spec_a();
  for (auto& s : fixed.systematics) s.error_on_error = 0.0;
  // One measurement leaves 0 degrees of freedom, so the fit has no q_star. That shows up as a
  // computation error, unlike the validation errors around it.
  auto single = make_spec({1.0}, diag_rows({1.0}));
  single.systematics.push_back(systematic("s", {0.5}, identity_rows(1), 0.3));
  const auto solver = MeasurementCombineSolver::Auto;
  // All studies run while this array is built. "no seeds" also asks for 0 toys, which fixes the
  // order of the two checks. In "count", 2^63 toys for each of 2 seeds make 2^64, one more than a
  // 64-bit count can hold, and must be refused before any toy is drawn.
  Case cases[] = {
      {"no seeds", calibrate_measurements_toys_study_with_solver(testing::spec_a(), solver, 0, {}, 0.68),
       "Validation error: calibration study requires at least one seed"},
      {"no toys", calibrate_measurements_toys_study_with_solver(testing::spec_a(), solver, 0, {1}, 0.68),
       "Validation error: n_toys must be >= 1"},
      {"known sizes", calibrate_measurements_toys_study_with_solver(fixed, solver, 2, {1}, 0.68),
       "Validation error: toy calibration requires at least one systematic with error_on_error > 0"},
      {"single measurement", calibrate_measurements_toys_study_with_solver(single, solver, 2, {1}, 0.68),
       "Computation error: missing q_star in toy calibration output"},
      {"ci_level", calibrate_measurements_toys_study_with_solver(testing::spec_a(), solver, 2, {1}, 1.0),
       "Validation error: ci_level must satisfy 0 < ci_level < 1, got=1"},
      {"count", calibrate_measurements_toys_study_with_solver(testing::spec_a(), solver, std::uint64_t{1} << 63, {1, 2},
                                                              0.68),
       "Validation error: n_toys is too large: n_toys = 9223372036854775808 for each of 2 seeds is more than 2^64 - 1 toys in all"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().display(), c.message) << c.what;
  }
  // The entry point for a single seed must reject 0 toys with the same text as the study.
  auto none = calibrate_measurements_toys_with_solver(testing::spec_a(), solver, 0, 1, 0.68);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "Validation error: n_toys must be >= 1");
}

TEST(CombinationToys, StudyOverSeeds) {
  const auto spec = three_measurements();
  const auto solver = MeasurementCombineSolver::NumericalPaper;
  // The reference run: a study over the single seed 42 has to repeat these 6 toys, so the
  // summaries below are compared exactly, without a tolerance.
  auto single = calibrate_measurements_toys_with_solver(spec, solver, 6, 42, 0.68);
  ASSERT_TRUE(single) << single.error().display();
  auto one = calibrate_measurements_toys_study_with_solver(spec, solver, 6, {42}, 0.68);
  ASSERT_TRUE(one) << one.error().display();
  ASSERT_EQ(one->per_seed.size(), 1u);
  const auto& s = single->summary;
  const auto& a = one->aggregate;
  EXPECT_EQ(one->per_seed[0].summary.mean_q, s.mean_q);
  EXPECT_EQ(one->per_seed[0].summary.sd_q_star, s.sd_q_star);
  EXPECT_EQ(one->per_seed[0].summary.mean_sigma_star, s.mean_sigma_star);
  EXPECT_EQ(a.n_runs, 1u);
  // With one run the smallest and the largest value are the same number, so any gap would come
  // from a wrong start value in the aggregate.
  EXPECT_EQ(a.min_mean_sigma, a.max_mean_sigma);
  EXPECT_EQ(a.min_mean_sigma_star_to_sigma_ratio, a.max_mean_sigma_star_to_sigma_ratio);
  EXPECT_EQ(a.mean_of_mean_q, s.mean_q);
  const auto& b = one->reference.diagnostics.bartlett;
  // The predicted ratio is the Bartlett sigma scale of the reference fit, or 1 when that fit has
  // none. With one run the maximum is just that run's distance from it.
  EXPECT_DOUBLE_EQ(a.max_abs_mean_sigma_star_to_sigma_ratio_delta_from_reference,
                   std::abs(s.mean_sigma_star_to_sigma_ratio - (b.sigma_scale ? *b.sigma_scale : 1.0)));

  // Seeds are neither merged nor sorted: the repeated seed 1 gets its own run, with the same toys
  // and the same result, and per_seed follows the order given.
  auto twice = calibrate_measurements_toys_study_with_solver(spec, solver, 3, {1, 1, 2}, 0.68);
  ASSERT_TRUE(twice) << twice.error().display();
  EXPECT_EQ(twice->seeds, (std::vector<std::uint64_t>{1, 1, 2}));
  EXPECT_EQ(twice->per_seed[0].summary.mean_q, twice->per_seed[1].summary.mean_q);
  EXPECT_NE(twice->per_seed[0].summary.mean_q, twice->per_seed[2].summary.mean_q);
}

// ---- scenario studies -------------------------------------------------------------------

TEST(CombinationScenarios, BaselineScenarioAndClosedForm) {
  // The scenarios "same" and "again" restate the spec's own errors on error in different orders,
  // and "known" assigns none.
  const auto spec = three_measurements();
  auto report = study_measurement_combination_scenarios_with_solver(
      spec,
      study_of({scenario("same", {{"a", 0.2}, {"b", 0.3}}), scenario("again", {{"b", 0.3}, {"a", 0.2}}),
                scenario("known", {})}),
      MeasurementCombineSolver::Auto, 0.68);
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->scenarios.size(), 3u);
  const auto& same = report->scenarios[0].comparison;
  // Exact equality is meant here: the scenario's spec carries the same numbers as the baseline, so
  // the fit must take the same path and return the same bits.
  EXPECT_EQ(same.mu_shift_from_baseline, 0.0);
  EXPECT_EQ(same.sigma_ratio_to_baseline, 1.0);
  EXPECT_EQ(same.interval_width_ratio_to_baseline, 1.0);
  EXPECT_EQ(same.chi2_delta_from_baseline, 0.0);
  EXPECT_EQ(same.supported_systematics, (std::vector<std::string>{"a", "b"}));
  // Every error_on_error at 0: the closed form.
  const auto& known = report->scenarios[2];
  EXPECT_EQ(known.result.optimizer.method, "closed_form_blue");
  EXPECT_TRUE(known.comparison.supported_systematics.empty());
  // With no uncertain systematic there is no perturbative condition to report, and the threshold
  // check holds because nothing can violate it.
  EXPECT_FALSE(known.comparison.max_perturbative_condition);
  EXPECT_TRUE(known.comparison.all_perturbative_within_threshold);
  const auto& agg = report->aggregate;
  EXPECT_EQ(agg.n_scenarios, 3u);
  EXPECT_EQ(agg.max_supported_systematics, 2u);
  // "same" and "again" contribute exactly 1, so the extremes over three scenarios depend on
  // "known" alone.
  EXPECT_EQ(agg.min_sigma_ratio_to_baseline, std::fmin(1.0, known.comparison.sigma_ratio_to_baseline));
  EXPECT_EQ(agg.max_sigma_ratio_to_baseline, std::fmax(1.0, known.comparison.sigma_ratio_to_baseline));
  // Equal values name the first scenario.
  auto tie = study_measurement_combination_scenarios_with_solver(
      spec, study_of({scenario("same", {{"a", 0.2}, {"b", 0.3}}), scenario("again", {{"b", 0.3}, {"a", 0.2}})}),
      MeasurementCombineSolver::Numerical, 0.68);
  ASSERT_TRUE(tie) << tie.error().display();
  // Both width ratios are 1, and the later scenario must be strictly larger to take over the name.
  // The shift behaves alike: a largest shift of 0 still names the first scenario.
  EXPECT_EQ(tie->aggregate.widest_interval_scenario, "same");
  EXPECT_EQ(tie->aggregate.largest_abs_mu_shift_scenario, "same");
  EXPECT_EQ(tie->aggregate.largest_abs_mu_shift, 0.0);
  EXPECT_EQ(tie->scenarios[1].comparison.interval_width_ratio_to_baseline, 1.0);
  // The literals are spelled out instead of using the constants, so a changed constant fails here
  // before it changes the documents that readers parse.
  EXPECT_EQ(report->stability, "research-grade");
  EXPECT_EQ(report->schema_version, "korvalis_measurement_combination_scenario_study_v0");
}

// Each case has a defect whose message is matched in full, so the table fixes both the wording and
// the order of the checks.
TEST(CombinationScenarios, ValidationInOrder) {
  const auto spec = three_measurements();
  struct Case {
    MeasurementCombinationScenarioStudySpec study;
    std::string message;
  };
  // A name of blanks only counts as empty, and systematic names are case sensitive, so "A" does
  // not match "a". Assignments are checked in the order given: the negative value of "a" is
  // reported before the unknown "zz". A tiny positive value such as 1e-155 is refused, while 0 is
  // allowed.
  Case cases[] = {
      {{"v1", {scenario("x", {})}}, "unsupported scenario study schema_version 'v1'"},
      {study_of({}), "scenario study requires at least one scenario"},
      {study_of({scenario(" \t", {})}), "scenario study contains an empty scenario name"},
      {study_of({scenario("x", {}), scenario("x ", {}), scenario("x", {})}), "duplicate scenario name 'x'"},
      {study_of({scenario("x", {{"A", 0.1}})}), "scenario 'x' references unknown systematic 'A'"},
      {study_of({scenario("x", {{"a", -0.1}, {"zz", 1.0}})}),
       "scenario 'x' has negative error_on_error for systematic 'a'"},
      {study_of({scenario("x", {{"a", 1e-155}})}),
       "scenario 'x' error_on_error for systematic 'a' must be 0 or >= 1e-100"},
      {study_of({scenario("x", {{"a", 0.1}, {"a", 0.2}})}), "scenario 'x' contains duplicate systematic assignment 'a'"},
      // The second scenario fails before the baseline is combined (ci_level would fail it).
      {study_of({scenario("ok", {{"a", 0.1}}), scenario("bad", {{"q", 0.1}})}),
       "scenario 'bad' references unknown systematic 'q'"},
  };
  for (const auto& c : cases) {
    // The ci_level of 2.0 is invalid on purpose. A study that got as far as the baseline fit would
    // fail on it, so seeing the study's own message shows that validation comes first.
    auto r = study_measurement_combination_scenarios_with_solver(spec, c.study, MeasurementCombineSolver::Auto, 2.0);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().display(), "Validation error: " + c.message);
  }
  // A NaN value passes the checks.
  EXPECT_TRUE(validate_scenario_study(spec, study_of({scenario("x", {{"a", kNaN}})})));
}

// Scenarios 2 and 4 both fail to combine (an infinite error on error on different
// systematics): the study reports scenario 2's error.
TEST(CombinationScenarios, FirstFailureInScenarioOrder) {
  // Infinity is neither negative nor below the minimum, so it passes the study checks and fails
  // only when the scenario is combined.
  auto r = study_measurement_combination_scenarios_with_solver(
      three_measurements(),
      study_of({scenario("s0", {{"a", 0.1}}), scenario("s1", {{"b", 0.1}}), scenario("s2", {{"b", kInf}}),
                scenario("s3", {{"a", 0.2}}), scenario("s4", {{"a", kInf}})}),
      MeasurementCombineSolver::Auto, 0.68);
  ASSERT_FALSE(r);
  // The index tells the two failures apart: s2 breaks "b", which is systematics[1], and s4 breaks
  // "a", which is systematics[0]. The report must not depend on which scenario finishes first.
  EXPECT_EQ(r.error().display(), "Validation error: systematics[1].error_on_error must be finite");
}

TEST(CombinationScenarios, ApplyScenario) {
  const auto spec = three_measurements();
  auto v = apply_scenario_to_spec(spec, scenario("x", {{"b", 0.7}}));
  ASSERT_TRUE(v);
  // The spec had 0.2 for "a". Since the scenario does not list it, it drops to 0 instead of
  // keeping the old value.
  EXPECT_EQ(v->systematics[0].error_on_error, 0.0);
  EXPECT_EQ(v->systematics[1].error_on_error, 0.7);
  EXPECT_EQ(v->systematics[1].magnitudes, spec.systematics[1].magnitudes);
  EXPECT_EQ(spec.systematics[0].error_on_error, 0.2);  // the input is not changed
  // Applying a scenario checks the names by itself, so a caller that has not validated the study
  // still gets an error for an unknown systematic.
  auto bad = apply_scenario_to_spec(spec, scenario("x", {{"B", 0.7}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Validation error: scenario 'x' references unknown systematic 'B'");
}

// ---- campaigns --------------------------------------------------------------------------

MeasurementCombinationCalibrationCampaignScenario campaign_entry(std::string name, double width, double sigma,
                                                                 double hi, double lo, double fraction,
                                                                 bool converged = true) {
  // Fills in just the values that the aggregate checks look at, so an entry needs no fit. The
  // arguments hi and lo are the largest and smallest mean ratio over the seeds of one scenario.
  MeasurementCombinationCalibrationCampaignScenario s;
  s.name = std::move(name);
  s.fit.converged = converged;
  s.comparison.fit_interval_width_ratio_to_baseline = width;
  s.comparison.fit_sigma_ratio_to_baseline = sigma;
  s.comparison.calibration_max_mean_sigma_star_to_sigma_ratio = hi;
  s.comparison.calibration_min_mean_sigma_star_to_sigma_ratio = lo;
  s.comparison.calibration_min_sigma_star_ge_sigma_fraction = fraction;
  return s;
}

TEST(CombinationCampaign, Aggregate) {
  // Equal widths name the first scenario; 0.99 passes inclusively; NaN never wins.
  auto agg = summarize_calibration_campaign({campaign_entry("a", 1.5, kNaN, 1.1, 0.9, 0.99),
                                             campaign_entry("b", 1.5, 1.2, kNaN, 0.8, 1.0, false),
                                             campaign_entry("c", kNaN, 0.7, 1.1, kNaN, 0.995)},
                                            3);
  // The expected extremes skip the NaN entries: the sigma ratios are NaN, 1.2 and 0.7, and the
  // smallest calibration ratios 0.9, 0.8 and NaN. Entry "b" alone is not converged, which is
  // enough to clear the overall flag.
  EXPECT_EQ(agg.n_scenarios, 3u);
  EXPECT_EQ(agg.widest_fit_interval_scenario, "a");
  EXPECT_EQ(agg.highest_calibration_sigma_ratio_scenario, "a");
  EXPECT_EQ(agg.max_fit_sigma_ratio_to_baseline, 1.2);
  EXPECT_EQ(agg.min_fit_sigma_ratio_to_baseline, 0.7);
  EXPECT_EQ(agg.max_calibration_mean_sigma_star_to_sigma_ratio, 1.1);
  EXPECT_EQ(agg.min_calibration_mean_sigma_star_to_sigma_ratio, 0.8);
  EXPECT_TRUE(agg.all_calibration_sigma_star_ge_sigma_fraction_ge_0_99);
  EXPECT_FALSE(agg.all_converged);

  // With NaN everywhere no value replaces the start values, so the maximum stays at minus infinity
  // and the minimum at plus infinity. The fraction 0.9899 lies just under the limit of 0.99.
  auto below = summarize_calibration_campaign({campaign_entry("a", kNaN, kNaN, kNaN, kNaN, 0.9899)}, 1);
  EXPECT_FALSE(below.all_calibration_sigma_star_ge_sigma_fraction_ge_0_99);
  EXPECT_EQ(below.widest_fit_interval_scenario, "");
  EXPECT_EQ(below.max_fit_sigma_ratio_to_baseline, -kInf);
  EXPECT_EQ(below.min_fit_sigma_ratio_to_baseline, kInf);
  // NaN is skipped in the extremes but not here: a fraction that cannot be compared must not count
  // as having reached 0.99.
  auto nan_fraction = summarize_calibration_campaign({campaign_entry("a", 1, 1, 1, 1, kNaN)}, 1);
  EXPECT_FALSE(nan_fraction.all_calibration_sigma_star_ge_sigma_fraction_ge_0_99);
}

TEST(CombinationCampaign, RunAndFailures) {
  const auto spec = three_measurements();
  // "both" repeats the errors on error of the spec, while "only_a" drops "b" to 0.
  const auto study = study_of({scenario("only_a", {{"a", 0.2}}), scenario("both", {{"a", 0.2}, {"b", 0.3}})});
  auto r = run_measurement_combination_calibration_campaign_with_solver(spec, study, 0.68,
                                                                        MeasurementCombineSolver::Auto, 2, {5, 6});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->schema_version, "korvalis_measurement_combination_calibration_campaign_v0");
  ASSERT_EQ(r->scenarios.size(), 2u);
  const auto& both = r->scenarios[1];
  // The scenario that reproduces the baseline.
  EXPECT_EQ(both.comparison.fit_sigma_ratio_to_baseline, 1.0);
  EXPECT_EQ(both.comparison.fit_interval_width_ratio_to_baseline, 1.0);
  // Runs are counted per seed, not per toy: two seeds give two runs.
  EXPECT_EQ(both.calibration.n_runs, 2u);
  EXPECT_EQ(both.comparison.calibration_min_sigma_star_ge_sigma_fraction,
            both.calibration.min_sigma_star_ge_sigma_fraction);
  // The report keeps the assignments as they were given and does not add an entry for "b",
  // although it was combined with 0.
  EXPECT_EQ(r->scenarios[0].assignments.size(), 1u);

  // The study is empty as well, so this message shows that the seeds are checked before the
  // scenarios.
  auto no_seeds = run_measurement_combination_calibration_campaign_with_solver(spec, study_of({}), 0.68,
                                                                               MeasurementCombineSolver::Auto, 2, {});
  ASSERT_FALSE(no_seeds);
  EXPECT_EQ(no_seeds.error().display(), "Validation error: calibration campaign requires at least one seed");
  auto no_toys = run_measurement_combination_calibration_campaign_with_solver(spec, study, 0.68,
                                                                              MeasurementCombineSolver::Auto, 0, {1});
  ASSERT_FALSE(no_toys);
  EXPECT_EQ(no_toys.error().display(), "Validation error: n_toys must be >= 1");
  // A scenario that leaves every size known fails its calibration study, and the campaign.
  auto known = run_measurement_combination_calibration_campaign_with_solver(
      spec, study_of({scenario("a", {{"a", 0.2}}), scenario("none", {})}), 0.68, MeasurementCombineSolver::Auto, 2,
      {1});
  ASSERT_FALSE(known);
  EXPECT_EQ(known.error().display(),
            "Validation error: toy calibration requires at least one systematic with error_on_error > 0");
}

// ---- solver parity of a run study or campaign ------------------------------------------

// Running both solvers and comparing equals comparing the two runs' reports; one solver on
// both sides gives exact zeros held by the start holders; a failing run passes through.
TEST(CombinationParity, RunAndCompare) {
  using S = MeasurementCombineSolver;
  const auto spec = three_measurements();
  // "only_a" uses 0.5, away from the baseline's 0.2, so the solvers are also compared where the
  // correction for the uncertain size is larger.
  const auto study = study_of({scenario("only_a", {{"a", 0.5}}), scenario("both", {{"a", 0.2}, {"b", 0.3}})});
  auto run = compare_measurement_combination_scenario_study_solvers(spec, study, 0.68, S::NumericalPaper,
                                                                    S::AnalyticPerturbative);
  ASSERT_TRUE(run) << run.error().display();
  auto l = study_measurement_combination_scenarios_with_solver(spec, study, S::NumericalPaper, 0.68);
  auto r = study_measurement_combination_scenarios_with_solver(spec, study, S::AnalyticPerturbative, 0.68);
  ASSERT_TRUE(l && r);
  // The labels must be spelled just as the direct run writes its solver names, because the two
  // documents are compared as whole strings below.
  auto stored = compare_measurement_combination_scenario_study_reports(*l, *r, "numerical-paper",
                                                                       "analytic-perturbative");
  ASSERT_TRUE(stored);
  EXPECT_EQ(write_report_document(*run), write_report_document(*stored));
  // Guards the comparison above: the two solvers must really differ on the baseline, or a report
  // full of zeros would pass unnoticed.
  EXPECT_GT(run->baseline.mu_abs_diff, 0.0);

  // Both sides use the same solver, seeds and number of toys, so they draw identical toys and even
  // the calibration differences must be exactly 0.
  auto same = compare_measurement_combination_calibration_campaign_solvers(spec, study, 0.68, S::Numerical,
                                                                           S::Numerical, 2, {3, 4});
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_EQ(same->lhs_solver, "numerical");
  for (const auto& e : same->scenarios) {
    EXPECT_EQ(e.fit_mu_abs_diff, 0.0);
    EXPECT_EQ(e.fit_sigma_rel_diff, 0.0);
    EXPECT_EQ(e.mean_sigma_star_to_sigma_ratio_center_abs_diff, 0.0);
    EXPECT_EQ(e.lhs_toy_generation_method, e.rhs_toy_generation_method);
  }
  // The search for the largest fit difference starts at the baseline, and a scenario with the same
  // difference of 0 does not displace it.
  EXPECT_EQ(same->aggregate.max_fit_mu_abs_diff_scenario, "baseline");
  EXPECT_EQ(same->aggregate.max_calibration_ratio_center_abs_diff_scenario, "");

  auto bad = compare_measurement_combination_calibration_campaign_solvers(spec, study, 0.68, S::Auto, S::Numerical,
                                                                          0, {1});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Validation error: n_toys must be >= 1");
  auto bad_study = compare_measurement_combination_scenario_study_solvers(spec, study, 1.5, S::Auto, S::Numerical);
  ASSERT_FALSE(bad_study);
  // The expected text is taken from a direct study with the left solver, which shows that the
  // comparison hands the error on without wrapping it.
  EXPECT_EQ(bad_study.error().display(),
            study_measurement_combination_scenarios_with_solver(spec, study, S::Auto, 1.5).error().display());
}

// ---- parallel slots and the paper objective's cache ------------------------------------

// The same campaign run from outside the pool (scenarios, seeds or toys on the pool) and
// from inside a pool task (everything in item order on one thread) writes the same bytes.
TEST(CombinationParallel, ReportsDoNotDependOnTheSchedule) {
  const auto spec = three_measurements();
  const auto study = study_of({scenario("only_a", {{"a", 0.5}}), scenario("both", {{"a", 0.2}, {"b", 0.3}})});
  // Returns the error text on failure, so that outcomes from both schedules can be compared as
  // plain strings.
  auto run = [&] {
    auto r = run_measurement_combination_calibration_campaign_with_solver(spec, study, 0.68,
                                                                          MeasurementCombineSolver::Auto, 3, {1, 2});
    return r ? write_study_document(*r) : r.error().display();
  };
  // One seed with 9 toys leaves only the toys to spread over threads, so this covers the innermost
  // level of parallel work.
  auto one_seed = [&] {
    auto r = calibrate_measurements_toys_study_with_solver(spec, MeasurementCombineSolver::NumericalPaper, 9, {4}, 0.68);
    return r ? write_study_document(*r) : r.error().display();
  };
  const std::string outside = run();
  const std::string toys_outside = one_seed();
  // Wrapping the calls in a map of two items puts them inside pool tasks, where the nested work
  // must run in order on the same thread.
  auto inside = kr::platform::parallel_map(2, [&](std::size_t i) {
    // With fewer than 2 threads the map need not use pool tasks at all, so the condition accepts
    // that setup too.
    EXPECT_TRUE(kr::platform::in_pool_task() || kr::platform::current_num_threads() < 2);
    return i == 0 ? run() : one_seed();
  });
  ASSERT_TRUE(inside);
  EXPECT_EQ((*inside)[0], outside);
  EXPECT_EQ((*inside)[1], toys_outside);
  // Equal strings alone would also pass if every run failed with the same message. Finding this
  // key shows that a real document was compared.
  EXPECT_NE(outside.find("\"aggregate\""), std::string::npos);
}

TEST(CombinationParallel, SlotsInItemOrderFirstErrorWins) {
  // The size 0 must succeed with an empty result, and 37 gives enough items for them to finish out
  // of order.
  for (std::size_t n : {0u, 1u, 2u, 37u}) {
    auto r = parallel_slots<std::size_t>(n, [](std::size_t i) -> Result<std::size_t> { return i * i; });
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ((*r)[i], i * i);
  }
  // Integers rather than a vector<bool>, whose packed bits would make writes to neighbouring items
  // from different threads a data race. Here each item writes an element of its own.
  std::vector<int> ran(40, 0);
  auto r = parallel_slots<int>(40, [&](std::size_t i) -> Result<int> {
    ran[i] = 1;
    if (i == 2 || i == 4 || i == 31) return fail(Error::computation("item " + std::to_string(i)));
    return 0;
  });
  ASSERT_FALSE(r);
  // Items 2, 4 and 31 all fail, and the lowest index is reported whichever finishes first. The
  // text from message() has no kind prefix, unlike that of display().
  EXPECT_EQ(r.error().message(), "item 2");
  for (int x : ran) EXPECT_EQ(x, 1);  // every item ran
}

TEST(CombinationParallel, PaperObjectiveCache) {
  const auto prepared = PreparedSpec::from_spec(three_measurements());
  ASSERT_TRUE(prepared);
  // The object is const, yet its count of computations grows: eval and gradient share a cached
  // result that const calls may replace.
  const PaperMeasurementCombineObjective obj(*prepared);
  std::vector<double> x(obj.n_params(), 0.1);
  x[0] = 1.0;
  ASSERT_TRUE(obj.eval(x));
  ASSERT_TRUE(obj.gradient(x));
  EXPECT_EQ(obj.n_computed(), 1u);  // eval then gradient: one computation
  std::vector<double> y = x;
  // A change in one coordinate is enough to miss the cache, so the key must cover the whole
  // parameter vector.
  y[3] = 0.2;
  ASSERT_TRUE(obj.gradient(y));
  ASSERT_TRUE(obj.eval(y));
  EXPECT_EQ(obj.n_computed(), 2u);  // gradient then eval: one more
  ASSERT_TRUE(obj.eval(x));
  // Going back to x computes again, because the entry for y has replaced it: the cache remembers
  // the last point only.
  EXPECT_EQ(obj.n_computed(), 3u);
  std::vector<double> zero = x;
  zero[2] = 0.0;
  std::vector<double> minus_zero = zero;
  // The two vectors differ in the sign bit of a zero only. The key is compared by value, where
  // -0.0 equals 0.0, so the count rises by one for both calls together.
  minus_zero[2] = -0.0;
  ASSERT_TRUE(obj.eval(zero));
  ASSERT_TRUE(obj.gradient(minus_zero));  // -0 hits +0
  EXPECT_EQ(obj.n_computed(), 4u);
  EXPECT_FALSE(obj.eval(std::vector<double>{1.0}));  // a failed evaluation keeps the entry
  // The vector of length 1 was rejected without being counted and without clearing the entry, so
  // this point is still found.
  ASSERT_TRUE(obj.eval(minus_zero));
  EXPECT_EQ(obj.n_computed(), 4u);  // answered from the cache
  std::vector<double> nan = x;
  // A vector holding NaN is unequal even to itself, so eval and gradient each compute and the
  // count goes from 4 to 6. Their results are ignored, since only the count matters here.
  nan[1] = kNaN;
  (void)obj.eval(nan);
  (void)obj.gradient(nan);  // a NaN never hits
  EXPECT_EQ(obj.n_computed(), 6u);
}

}  // namespace
}  // namespace kr::combination
