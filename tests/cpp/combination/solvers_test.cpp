#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "combination/analytic.hpp"
#include "combination/bartlett.hpp"
#include "combination/driver.hpp"
#include "combination/fixed_variance.hpp"
#include "combination/paper.hpp"
#include "combination/profile.hpp"
#include "combination/spec_fixtures.hpp"
#include "combination/validity.hpp"
#include "platform/cancel.hpp"

namespace kr::combination {
namespace {

using testing::identity_rows;
using testing::make_spec;
using testing::ones_rows;
using testing::systematic;

constexpr MeasurementCombineSolver kAllSolvers[] = {
    MeasurementCombineSolver::Numerical, MeasurementCombineSolver::NumericalPaper,
    MeasurementCombineSolver::AnalyticPerturbative, MeasurementCombineSolver::Auto};

MeasurementCombinationResult combine(const MeasurementCombinationSpec& s, MeasurementCombineSolver solver,
                                     double ci = 0.68) {
  auto r = combine_measurements_with_solver(s, solver, ci);
  EXPECT_TRUE(r) << solver_name(solver) << ": " << r.error().display();
  return r ? std::move(*r) : MeasurementCombinationResult{};
}

PreparedSpec prepare(const MeasurementCombinationSpec& s) { return std::move(*PreparedSpec::from_spec(s)); }

nlohmann::json oracle() {
  std::ifstream in(std::string(KR_TEST_DATA_DIR) + "/combination/iminuit_oracle.json");
  return nlohmann::json::parse(in);
}

// Numbers from numpy and scipy.stats.chi2.sf (the worked example: 10.4, sqrt(0.8), 0.8).
TEST(CombinationClosedForm, BlueForEverySolver) {
  for (auto solver : kAllSolvers) {
    auto spec = testing::two_measurements();
    spec.systematics.push_back(systematic("fixed", {0.0, 0.0}, identity_rows(2), 0.0));
    const auto r = combine(spec, solver);
    EXPECT_NEAR(r.mu_hat, 10.4, 1e-12);
    EXPECT_NEAR(r.confidence_interval.sigma, 0.894427190999916, 1e-12);
    EXPECT_NEAR(r.goodness_of_fit.chi2, 0.8, 1e-12);
    EXPECT_NEAR(*r.goodness_of_fit.p_value, 0.37109336952269756, 1e-12);
    EXPECT_NEAR(r.confidence_interval.upper - 10.4, 0.8894695, 1e-6);
    EXPECT_EQ(r.optimizer.method, "closed_form_blue");
    EXPECT_FALSE(r.diagnostics.requested_error_on_error);
    EXPECT_FALSE(r.diagnostics.requested_solver);
    EXPECT_EQ(r.diagnostics.bartlett.unsupported_reason, std::string(kBartlettNoSystematicReason));
  }
  const auto o = oracle();
  auto spec = testing::spec_a();
  for (auto& s : spec.systematics) s.error_on_error = 0.0;
  const auto r = combine(spec, MeasurementCombineSolver::Auto);
  EXPECT_NEAR(r.mu_hat, o["spec_a_blue"]["mu_hat"].get<double>(), 1e-12);
  EXPECT_NEAR(r.confidence_interval.sigma, o["spec_a_blue"]["sigma"].get<double>(), 1e-12);
  EXPECT_NEAR(r.goodness_of_fit.chi2, o["spec_a_blue"]["chi2"].get<double>(), 1e-11);
  EXPECT_NEAR(*r.goodness_of_fit.p_value, o["spec_a_blue"]["p_value"].get<double>(), 1e-12);
  // One measurement: df 0, no p-value.
  const auto one = combine(make_spec({3.0}, {{4.0}}), MeasurementCombineSolver::Auto);
  EXPECT_EQ(one.goodness_of_fit.df, 0u);
  EXPECT_FALSE(one.goodness_of_fit.p_value);
}

MeasurementCombinationSpec tiny_eps() {
  auto s = testing::spec_d();
  s.systematics[0].error_on_error = 1e-8;
  return s;
}

// iminuit MIGRAD on the same likelihood written in numpy; the interval ends are MIGRAD
// profiles at fixed mu solved by brentq (MINOS itself lands within 4e-5 of them).
TEST(CombinationNumerical, MatchesIminuit) {
  const auto o = oracle();
  struct Case {
    MeasurementCombinationSpec spec;
    const char* key;
    MeasurementCombineSolver solver;
  };
  const std::vector<Case> cases = {
      {testing::spec_a(), "spec_a_eigen", MeasurementCombineSolver::Numerical},
      // The same model in the measurement basis: a rank-1 systematic has one direction.
      {testing::spec_a(), "spec_a_eigen", MeasurementCombineSolver::NumericalPaper},
      {testing::spec_d(), "spec_d_eigen", MeasurementCombineSolver::Numerical},
      {testing::spec_d(), "spec_d_paper", MeasurementCombineSolver::NumericalPaper},
      // Outside the analytic validity radius "auto" falls back to the warm-started paper fit.
      {testing::spec_tension(), "spec_tension_paper", MeasurementCombineSolver::Auto},
      {testing::spec_tension(), "spec_tension_paper", MeasurementCombineSolver::Numerical},
      // eps = 1e-8 puts 1/(4 eps^2) = 2.5e15 into the likelihood: the limit is the systematic at
      // its nominal size, which both numerical solvers must reach to the last digits.
      {tiny_eps(), "spec_d_a_known_eigen", MeasurementCombineSolver::Numerical},
      {tiny_eps(), "spec_d_a_known_eigen", MeasurementCombineSolver::NumericalPaper},
  };
  for (const auto& c : cases) {
    const auto r = combine(c.spec, c.solver, o["ci_level"].get<double>());
    const auto& ref = o[c.key];
    EXPECT_TRUE(r.converged) << c.key;
    EXPECT_NEAR(r.mu_hat, ref["mu_hat"].get<double>(), 1e-6) << c.key << " " << solver_name(c.solver);
    EXPECT_NEAR(r.confidence_interval.lower, ref["lower"].get<double>(), 1e-6) << c.key << " " << solver_name(c.solver);
    EXPECT_NEAR(r.confidence_interval.upper, ref["upper"].get<double>(), 1e-6) << c.key << " " << solver_name(c.solver);
  }
}

// The same combination in other units (a branching fraction of 1e-5, a mass in eV): every
// solver's mu and interval scale with the unit, although their step floors and tolerances
// are absolute numbers.
TEST(CombinationSolvers, ResultsScaleWithTheUnit) {
  const auto o = oracle();
  const auto& ref = o["spec_d_eigen"];
  const auto base_analytic = combine(testing::spec_d(), MeasurementCombineSolver::AnalyticPerturbative);
  for (const double k : {1e-6, 1e6}) {
    auto spec = testing::spec_d();
    for (auto& m : spec.measurements) m.value *= k;
    for (auto& row : spec.stat_covariance)
      for (auto& v : row) v *= k * k;
    for (auto& sy : spec.systematics)
      for (auto& m : sy.magnitudes) m *= k;
    for (auto solver : {MeasurementCombineSolver::Numerical, MeasurementCombineSolver::NumericalPaper}) {
      const auto r = combine(spec, solver);
      EXPECT_NEAR(r.mu_hat / k, ref["mu_hat"].get<double>(), 1e-6) << k << " " << solver_name(solver);
      EXPECT_NEAR(r.confidence_interval.lower / k, ref["lower"].get<double>(), 1e-6) << k;
      EXPECT_NEAR(r.confidence_interval.upper / k, ref["upper"].get<double>(), 1e-6) << k;
      EXPECT_NEAR(r.goodness_of_fit.chi2, combine(testing::spec_d(), solver).goodness_of_fit.chi2, 1e-8);
    }
    const auto a = combine(spec, MeasurementCombineSolver::AnalyticPerturbative);
    EXPECT_NEAR(a.mu_hat / k, base_analytic.mu_hat, 1e-9);
    EXPECT_NEAR(a.confidence_interval.lower / k, base_analytic.confidence_interval.lower, 1e-9);
    EXPECT_NEAR(*a.diagnostics.bartlett.sigma_star / k, *base_analytic.diagnostics.bartlett.sigma_star, 1e-9);
  }
}

TEST(CombinationSolvers, AgreementAndCommonSystematic) {
  // Identical measurements agree perfectly with the nominal sizes: chi2 0 everywhere.
  auto same = make_spec({5.0, 5.0, 5.0}, testing::diag_rows({1.0, 1.0, 1.0}));
  same.systematics.push_back(systematic("s", {0.5, 0.5, 0.5}, {{1, 0.3, 0.3}, {0.3, 1, 0.3}, {0.3, 0.3, 1}}, 0.4));
  for (auto solver : kAllSolvers) {
    const auto r = combine(same, solver);
    EXPECT_NEAR(r.mu_hat, 5.0, 1e-6) << solver_name(solver);
    EXPECT_NEAR(r.goodness_of_fit.chi2, 0.0, 1e-8) << solver_name(solver);
    EXPECT_NEAR(*r.goodness_of_fit.p_value, 1.0, 1e-8) << solver_name(solver);
  }
  // A fully correlated uncertain systematic cannot absorb the difference of 10 and 12:
  // mu_hat stays the weighted mean 10.4 (the common shift is degenerate with mu).
  auto common = testing::two_measurements();
  common.systematics.push_back(systematic("common", {1.0, 1.0}, ones_rows(2), 0.5));
  for (auto solver : kAllSolvers) {
    const auto r = combine(common, solver);
    EXPECT_NEAR(r.mu_hat, 10.4, 1e-6) << solver_name(solver);
    EXPECT_GT(r.goodness_of_fit.chi2, 0.5) << solver_name(solver);
  }
}

// The dense joint system and the measurement-space system give the same profile, also
// for a singular (fully correlated) systematic.
TEST(CombinationAnalytic, DenseAndMeasurementSpacePathsAgree) {
  for (const bool singular : {false, true}) {
    auto spec = testing::spec_a();
    if (!singular) spec.systematics.pop_back();
    const PreparedSpec p = prepare(spec);
    AnalyticPerturbativeSolver dense(p);
    AnalyticPerturbativeSolver measurement(p);
    dense.force_dense_system(true);
    measurement.force_dense_system(false);
    for (const double mu : {171.8, 172.6, 173.5}) {
      const auto a = *dense.profile_at_mu_raw(1, mu);
      const auto b = *measurement.profile_at_mu_raw(1, mu);
      EXPECT_NEAR(a.nll, b.nll, 1e-10);
      for (std::size_t k = 0; k < a.thetas.size(); ++k) EXPECT_NEAR((a.thetas[k] - b.thetas[k]).norm(), 0.0, 1e-10);
    }
  }
  // The size gate: n S = 128 dense, 129 not.
  auto gate = [](std::size_t n, std::size_t s) {
    std::vector<double> y(n, 1.0);
    auto spec = make_spec(y, testing::diag_rows(y));
    for (std::size_t k = 0; k < s; ++k)
      spec.systematics.push_back(systematic("s" + std::to_string(k), y, identity_rows(n), 0.1));
    const PreparedSpec p = prepare(spec);
    return AnalyticPerturbativeSolver(p).uses_dense_system();
  };
  EXPECT_TRUE(gate(64, 2));
  EXPECT_FALSE(gate(43, 3));
}

// The analytic profile against its closed form: with the nuisance parameters profiled,
// F(mu) = 1/2 r^T W r + (r_k + 1/(2 eps^2))/2 ln(1 + 2 eps^2 q); at the analytic minimum
// the numerical objectives' chi2 (2 (f - f0)) agree to order eps^2.
TEST(CombinationAnalytic, ProfileMinimumAndNoSystematicError) {
  const PreparedSpec p = prepare(testing::spec_d());
  const auto state = *minimize_analytic_profile(p, p.shared->mu_bounds.first, p.shared->mu_bounds.second);
  const auto left = *AnalyticPerturbativeSolver(p).profile_at_mu_raw(1, state.mu - 1e-3);
  const auto right = *AnalyticPerturbativeSolver(p).profile_at_mu_raw(1, state.mu + 1e-3);
  EXPECT_LE(state.nll, left.nll);
  EXPECT_LE(state.nll, right.nll);
  const PreparedSpec none = prepare(testing::two_measurements());
  EXPECT_EQ(AnalyticPerturbativeSolver(none).profile_at_mu_raw(1, 0.0).error().message(),
            "analytic perturbative solver requires at least one uncertain systematic");
  auto attempt = analytic_perturbative_attempt(none, 0.68);
  ASSERT_TRUE(std::holds_alternative<Error>(attempt));
}

TEST(CombinationDriver, AutoNamesItsSolverOnBothSidesOfTheRadius) {
  // Small error on error: inside the validity radius, and a second refinement step agrees.
  auto inside = testing::spec_d();
  inside.systematics[0].error_on_error = 0.05;
  inside.systematics[1].error_on_error = 0.03;
  const auto a = combine(inside, MeasurementCombineSolver::Auto);
  EXPECT_EQ(a.diagnostics.effective_solver, "analytic-perturbative");
  EXPECT_EQ(a.diagnostics.requested_solver, "auto");
  EXPECT_EQ(a.optimizer.method, "analytic_perturbative_order_eps2");
  // A strong tension with a large error on error: outside, the paper fit takes over.
  const auto outside = testing::spec_tension();
  const auto b = combine(outside, MeasurementCombineSolver::Auto);
  EXPECT_EQ(b.diagnostics.effective_solver, "numerical-paper");
  EXPECT_EQ(b.optimizer.method, "numerical_profile_gvm_original_theta");
  auto strict = combine_measurements_with_solver(outside, MeasurementCombineSolver::AnalyticPerturbative, 0.68);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().display(),
            "Computation error: analytic perturbative path is outside the Eq. (29)/(60) validity radius");
  // Every non-auto road leaves the dispatch fields absent.
  const auto n = combine(inside, MeasurementCombineSolver::Numerical);
  EXPECT_FALSE(n.diagnostics.effective_solver);
  EXPECT_EQ(n.diagnostics.profiled_variance_scales.size(), 2u);
  EXPECT_EQ(n.diagnostics.corr_regularization_deltas.size(), 2u);
  // Inside the radius but where one refinement step is not yet the answer (error on error
  // 0.4): "auto" hands over to the numerical solver and agrees with "numerical".
  const auto coarse = testing::spec_d();
  const auto c = combine(coarse, MeasurementCombineSolver::Auto);
  const auto exact = combine(coarse, MeasurementCombineSolver::Numerical);
  EXPECT_EQ(c.diagnostics.effective_solver, "numerical-paper");
  EXPECT_NEAR(c.mu_hat, exact.mu_hat, 1e-7);
  EXPECT_NEAR(c.goodness_of_fit.chi2, exact.goodness_of_fit.chi2, 1e-7);
}

TEST(CombinationDriver, HostileInput) {
  const auto spec = testing::spec_d();
  for (const double ci : {1.0, 0.0, std::nan("")}) {
    auto r = combine_measurements_with_solver(spec, MeasurementCombineSolver::Auto, ci);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("ci_level must satisfy 0 < ci_level < 1, got=") +
                                       (std::isnan(ci) ? "NaN" : ci == 1.0 ? "1" : "0"));
  }
  auto bad_cov = spec;
  bad_cov.stat_covariance[0][1] = bad_cov.stat_covariance[1][0] = 5.0;
  EXPECT_EQ(combine_measurements_with_solver(bad_cov, MeasurementCombineSolver::Auto, 0.68).error().message(),
            "stat_covariance must be positive semidefinite");
  auto short_mag = spec;
  short_mag.systematics[1].magnitudes.pop_back();
  EXPECT_EQ(combine_measurements_with_solver(short_mag, MeasurementCombineSolver::Numerical, 0.68).error().message(),
            "systematics[1].magnitudes length mismatch: got=3 expected=4");
  auto nan_value = spec;
  nan_value.measurements[2].value = std::nan("");
  EXPECT_EQ(combine_measurements_with_solver(nan_value, MeasurementCombineSolver::NumericalPaper, 0.68).error().message(),
            "measurements[2].value must be finite, got=NaN");
}

TEST(CombinationDriver, SingleMeasurementHasNoPValue) {
  auto one = make_spec({2.0}, {{1.0}});
  one.systematics.push_back(systematic("s", {0.5}, {{1.0}}, 0.3));
  const auto r = combine(one, MeasurementCombineSolver::Numerical);
  EXPECT_EQ(r.goodness_of_fit.df, 0u);
  EXPECT_FALSE(r.goodness_of_fit.p_value);
  EXPECT_LT(r.confidence_interval.lower, 2.0);
  EXPECT_GT(r.confidence_interval.upper, 2.0);
}

// A quadratic profile f = (mu - 3)^2 / 2 with q = 1: the ends are 3 -/+ 1 after one
// refinement step.
class Parabola final : public optimize::ObjectiveFunction {
 public:
  Result<double> eval(std::span<const double> x) const override { return 0.5 * (x[0] - 3.0) * (x[0] - 3.0) + x[1] * x[1]; }
  Result<std::vector<double>> gradient(std::span<const double> x) const override {
    return std::vector<double>{x[0] - 3.0, 2.0 * x[1]};
  }
};

TEST(CombinationProfile, GaussianProfileAndSeeds) {
  const Parabola f;
  const optimize::Bounds bounds{{-100.0, 100.0}, {-5.0, 5.0}};
  auto ci = profile_ci_mu(f, bounds, {3.0, 0.0}, 1.0, 0.0, 1.0, 0.0);
  ASSERT_TRUE(ci);
  EXPECT_NEAR(ci->first, 2.0, 1e-7);
  EXPECT_NEAR(ci->second, 4.0, 1e-7);
  auto paper = find_profile_bound_paper(f, bounds, bracketing_settings(), refinement_settings(), 3.0, 0.0, +1, 1.0, 0.5,
                                        {3.0, 0.0}, std::nullopt, 0.0);
  ASSERT_TRUE(paper);
  EXPECT_NEAR(paper->bound, 4.0, 1e-6);
  // A profile that never reaches the target returns the bound of mu.
  EXPECT_DOUBLE_EQ(*find_profile_bound(f, {{-1.0, 3.5}, {-5.0, 5.0}}, best_fit_settings(), {3.0, 0.0}, 3.0, 0.0, +1,
                                       1.0, 0.5, 0.0),
                   3.5);
  const std::vector<double> g{0.0, 0.0}, u{1.0, 2.0};
  EXPECT_EQ(interpolate_profile_seed(g, u, 0.05, 0.0, 1.0, 1.0, 0.0), g);
  EXPECT_EQ(interpolate_profile_seed(g, u, 0.95, 0.0, 1.0, 1.0, 0.0), u);
  EXPECT_EQ(interpolate_profile_seed(g, u, 0.5, 0.0, 1.0, 1.0, 0.0), (std::vector<double>{0.5, 1.0}));
  EXPECT_EQ(interpolate_profile_seed(g, u, 0.5, 0.0, 1.0, 0.1, 0.0), g);
}

TEST(CombinationProfile, GuidedSearch) {
  const Parabola f;
  const optimize::Bounds bounds{{-100.0, 100.0}, {-5.0, 5.0}};
  auto lower = [&](std::optional<GuidePoint> guide) {
    return *find_profile_bound_paper(f, bounds, bracketing_settings(), refinement_settings(), 3.0, 0.0, -1, 1.0, 0.5,
                                     {3.0, 0.0}, guide, 0.0);
  };
  // A guide beyond the crossing: one probe, then refinement only.
  const auto beyond = lower(GuidePoint{{1.5, 0.3}, 1.5});
  EXPECT_NEAR(beyond.bound, 2.0, 1e-6);
  // A guide on the wrong side is ignored: the same search as without one.
  const auto wrong = lower(GuidePoint{{3.5, 0.0}, 3.5});
  const auto none = lower(std::nullopt);
  EXPECT_EQ(wrong.bound, none.bound);
  EXPECT_EQ(wrong.n_fits, none.n_fits);
}

TEST(CombinationValidity, ConditionValues) {
  auto spec = make_spec({1.0, 2.0}, testing::diag_rows({1.0, 1.0}));
  spec.systematics.push_back(systematic("a", {1.0, 1.0}, identity_rows(2), 0.5, 3.0));
  const PreparedSpec p = prepare(spec);
  // 2 eps^2 theta^T P theta with the auxiliary mean not subtracted: exactly 1 is outside.
  Vector theta(2);
  theta << 1.0, 1.0;
  auto d = compute_perturbative_validity(*p.shared, {theta});
  EXPECT_EQ(d.condition_values, std::vector<double>{1.0});
  EXPECT_EQ(d.within_threshold, std::vector<bool>{false});
  EXPECT_EQ(ensure_perturbative_validity(*p.shared, {theta}).error(), validity_error());
  theta *= 0.5;
  EXPECT_TRUE(ensure_perturbative_validity(*p.shared, {theta}));
}

TEST(CombinationPaper, WarmStartSizeCut) {
  std::vector<double> y(64);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = 1.0 + 0.01 * static_cast<double>(i);
  auto spec = make_spec(y, testing::diag_rows(std::vector<double>(64, 1.0)));
  for (int k = 0; k < 32; ++k)
    spec.systematics.push_back(systematic("s" + std::to_string(k), std::vector<double>(64, 0.1), identity_rows(64),
                                          k == 0 ? 0.2 : 0.0));
  const PreparedSpec p = prepare(spec);
  EXPECT_FALSE(default_numerical_paper_warm_start(PaperMeasurementCombineObjective(p), 0.68));
  spec.systematics.pop_back();
  const PreparedSpec q = prepare(spec);
  const auto guide = default_numerical_paper_warm_start(PaperMeasurementCombineObjective(q), 0.68);
  ASSERT_TRUE(guide);
  EXPECT_TRUE(guide->lower && guide->upper);
  EXPECT_LT(guide->lower->mu, guide->center[0]);
}

TEST(CombinationDriver, CancelStopsTheCombination) {
  for (auto solver : kAllSolvers) {
    kr::platform::cancel::request();
    auto r = combine_measurements_with_solver(testing::spec_d(), solver, 0.68);
    kr::platform::cancel::clear();
    ASSERT_FALSE(r) << solver_name(solver);
    EXPECT_TRUE(kr::platform::cancel::is_cancelled_error(r.error())) << r.error().display();
  }
}

// Bartlett blocks: the fast (Cholesky), general (pseudo-inverse) and measurement-space
// routes agree, and all equal the blocks of the inverse information written in the
// measurement basis.
TEST(CombinationBartlett, FastAndGeneralFormsAgree) {
  const PreparedSpec p = prepare(testing::spec_d());
  const auto& sh = *p.shared;
  std::vector<Vector> thetas;
  for (std::size_t k = 0; k < 2; ++k) thetas.push_back(Vector::LinSpaced(4, 0.1, -0.2 * static_cast<double>(k + 1)));
  const std::vector<double> taus{0.8, 1.3};
  const auto fast = *build_bartlett_workspace_with_threshold(4, sh, thetas, taus);
  const auto general = *build_bartlett_workspace_with_threshold(4, sh, thetas, taus, BartlettRoute::General);
  const auto space = *build_bartlett_workspace_with_threshold(4, sh, thetas, taus, BartlettRoute::MeasurementSpace);
  EXPECT_TRUE(fast.fast_form);
  EXPECT_FALSE(general.fast_form);
  EXPECT_TRUE(space.measurement_space);
  // J over (mu, theta_0, theta_1) in the measurement basis.
  const Matrix& w = sh.fixed_precision;
  Matrix j = Matrix::Zero(9, 9);
  j(0, 0) = w.sum();
  for (int a = 0; a < 2; ++a) {
    const Matrix da = sh.systematics[a].magnitudes.asDiagonal();
    j.block(0, 1 + 4 * a, 1, 4) = Vector::Ones(4).transpose() * w * da;
    j.block(1 + 4 * a, 0, 4, 1) = j.block(0, 1 + 4 * a, 1, 4).transpose();
    for (int b = 0; b < 2; ++b) {
      const Matrix db = sh.systematics[b].magnitudes.asDiagonal();
      j.block(1 + 4 * a, 1 + 4 * b, 4, 4) = da * w * db;
    }
    j.block(1 + 4 * a, 1 + 4 * a, 4, 4) += sh.systematics[a].corr_pinv / taus[a];
  }
  const Matrix ji = j.inverse();
  const Matrix jti = j.block(1, 1, 8, 8).inverse();
  for (int k = 0; k < 2; ++k) {
    EXPECT_NEAR((fast.full_blocks[k] - general.full_blocks[k]).norm(), 0.0, 1e-10);
    EXPECT_NEAR((fast.fixed_mu_blocks[k] - general.fixed_mu_blocks[k]).norm(), 0.0, 1e-10);
    EXPECT_NEAR((fast.full_blocks[k] - ji.block(1 + 4 * k, 1 + 4 * k, 4, 4)).norm(), 0.0, 1e-10);
    EXPECT_NEAR((fast.fixed_mu_blocks[k] - jti.block(4 * k, 4 * k, 4, 4)).norm(), 0.0, 1e-10);
    EXPECT_NEAR((space.full_blocks[k] - ji.block(1 + 4 * k, 1 + 4 * k, 4, 4)).norm(), 0.0, 1e-10);
    EXPECT_NEAR((space.fixed_mu_blocks[k] - jti.block(4 * k, 4 * k, 4, 4)).norm(), 0.0, 1e-10);
  }
  // A fully correlated (rank 1) systematic beside a full-rank one: the measurement-space
  // blocks equal the pseudo-inverse ones.
  auto rank1 = testing::spec_d();
  rank1.systematics[1].corr = {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}};
  const PreparedSpec q = prepare(rank1);
  const auto pinv_route = *build_bartlett_workspace_with_threshold(4, *q.shared, thetas, taus, BartlettRoute::General);
  const auto space_route =
      *build_bartlett_workspace_with_threshold(4, *q.shared, thetas, taus, BartlettRoute::MeasurementSpace);
  ASSERT_TRUE(space_route.measurement_space);
  for (int k = 0; k < 2; ++k) {
    EXPECT_NEAR((space_route.full_blocks[k] - pinv_route.full_blocks[k]).norm(), 0.0, 1e-10);
    EXPECT_NEAR((space_route.fixed_mu_blocks[k] - pinv_route.fixed_mu_blocks[k]).norm(), 0.0, 1e-10);
  }
  const auto d = compute_bartlett_diagnostics(4, sh, thetas, taus, 3, 0.5, 0.0);
  EXPECT_TRUE(d.supported);
  EXPECT_EQ(*d.q_star, 0.0);
  EXPECT_EQ(*d.p_value_star, 1.0);
  EXPECT_NEAR(*d.sigma_star, 0.5 * std::sqrt(*d.w_mu_scale), 1e-15);
  const auto bad = compute_bartlett_diagnostics(4, sh, thetas, {0.8, std::nan("")}, 3, 0.5, 1.0);
  EXPECT_FALSE(bad.supported);
  EXPECT_EQ(*bad.unsupported_reason,
            "Bartlett diagnostics failed for an otherwise supported case: Computation error: invalid profiled "
            "variance scale for Bartlett diagnostics: systematic=b tau=NaN");
  const auto df0 = compute_bartlett_diagnostics(1, sh, thetas, taus, 0, 0.5, 1.0);
  EXPECT_FALSE(df0.q_scale);
}

}  // namespace
}  // namespace kr::combination
