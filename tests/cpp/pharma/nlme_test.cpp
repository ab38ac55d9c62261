/*
 * Checks the mixed-effects fitting code from the bottom up: building and refusing omega matrices,
 * dense linear algebra, the search for one subject's eta, the covariance step, the blending
 * helpers and the end check on a fit's modes. Expected values come from small matrices worked by
 * hand, closed forms or finite differences of the objective itself. The tests share no state, but
 * inside a test the steps build on each other: an OmegaMatrix feeds the inner objective, whose
 * Hessian and mode are then compared with differences.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "pharma/nlme/covariance_step.hpp"
#include "pharma/nlme/foce.hpp"
#include "pharma/nlme/omega.hpp"

namespace {

using kr::pharma::Matrix;
using kr::pharma::OmegaMatrix;
using kr::pharma::Vector;

// Success maps to an empty string, so comparing with a non-empty text also fails when input that
// should be refused is accepted.
std::string message_of(const kr::Result<OmegaMatrix>& r) { return r ? std::string() : r.error().message(); }

TEST(NlmeOmega, ConstructorMessages) {
  EXPECT_EQ(message_of(OmegaMatrix::from_cholesky({})), "empty Cholesky factor");
  // A stray value above the diagonal is tolerated up to a small threshold: 1e-16 passes here,
  // 1e-14 is refused next.
  EXPECT_TRUE(OmegaMatrix::from_cholesky({{1.0, 1e-16}, {0.5, 1.0}}).has_value());
  EXPECT_EQ(message_of(OmegaMatrix::from_cholesky({{1.0, 1e-14}, {0.5, 1.0}})),
            "L must be lower-triangular, L[0][1] = 0.00000000000001");
  EXPECT_EQ(message_of(OmegaMatrix::from_cholesky({{1.0, 0.0}, {0.5}})), "row 1 length 1 != 2");
  EXPECT_EQ(message_of(OmegaMatrix::from_diagonal({0.3, 0.0})), "omega SD[1] must be > 0, got 0");
  // Dimension zero is valid for a diagonal, although an empty Cholesky factor is an error.
  EXPECT_EQ(OmegaMatrix::from_diagonal({})->dim(), 0u);
  // Factoring gives L[0][0] = 1 and L[1][0] = 2, so the second pivot is 1 - 2 x 2 = -3 and the
  // message points at [1][1].
  EXPECT_EQ(message_of(OmegaMatrix::from_covariance({{1, 2}, {2, 1}})), "covariance not positive-definite at [1][1]");
  const auto l = OmegaMatrix::from_covariance({{4, 99}, {2, 5}});
  ASSERT_TRUE(l.has_value());
  // The 99 above the diagonal plays no part: sqrt(4) = 2, 2 / 2 = 1 and sqrt(5 - 1 x 1) = 2.
  EXPECT_EQ(l->chol(), (Matrix{{2, 0}, {1, 2}}));
  // A short row was read past its end; a NaN passed the pivot test (NaN <= 0 is false).
  EXPECT_EQ(message_of(OmegaMatrix::from_covariance({{0.09}, {0.0}, {0.0, 0.0, 0.09}})),
            "covariance row 1 has 1 values, expected at least 2");
  EXPECT_EQ(message_of(OmegaMatrix::from_covariance({{0.09}, {0.0, NAN}})),
            "covariance entry [1][1] must be finite, got NaN");
  EXPECT_EQ(message_of(OmegaMatrix::from_covariance({{0.09}, {INFINITY, 0.09}})),
            "covariance entry [1][0] must be finite, got inf");
  // Only the lower triangle is read: rows may stop at the diagonal.
  EXPECT_TRUE(OmegaMatrix::from_covariance({{0.09}, {0.01, 0.09}}).has_value());
  EXPECT_EQ(message_of(OmegaMatrix::empirical({}, 2)), "no eta samples");
  const auto nan = OmegaMatrix::empirical({{1.0, NAN}}, 2);
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().kind(), kr::core::ErrorKind::Computation);
}

TEST(NlmeOmega, QueriesAndEmpirical) {
  const auto half = *OmegaMatrix::from_diagonal({0.5});
  EXPECT_EQ(half.to_matrix(), (Matrix{{0.25}}));
  EXPECT_EQ(half.correlation(), (Matrix{{1.0}}));
  // from_diagonal takes standard deviations, so the variance is 4 and the form is 2 x 2 / 4 = 1.
  EXPECT_DOUBLE_EQ(OmegaMatrix::from_diagonal({2.0})->inv_quadratic(Vector{2.0}), 1.0);
  // Moment [[1, 1], [1, 1]], diagonal 1.0001, correlation capped at 0.999.
  const auto e = *OmegaMatrix::empirical({{1, 1}, {-1, -1}}, 2);
  const Matrix m = e.to_matrix();
  EXPECT_NEAR(m[0][0], 1.0001, 1e-15);
  // The raw correlation is 1 / 1.0001, about 0.9999, which exceeds the cap, so the off-diagonal is
  // rebuilt from 0.999 and the diagonal.
  EXPECT_NEAR(m[1][0], 0.999 * 1.0001, 1e-14);
}

TEST(NlmeDense, SolveInvertLogDet) {
  // The zero in the first pivot position makes a row exchange necessary.
  EXPECT_EQ(kr::pharma::solve_linear({{0, 1}, {1, 0}}, {3, 4}), (Vector{4, 3}));
  // The lenient solver returns a vector even for a singular matrix, and these two lines fix which
  // one. Code that must notice singularity needs the strict form, which returns no value.
  EXPECT_EQ(kr::pharma::solve_linear({{1, 1}, {1, 1}}, {2, 4}), (Vector{2, 4}));
  EXPECT_EQ(kr::pharma::solve_linear({{0, 0}, {0, 0}}, {5, 6}), (Vector{0, 0}));
  EXPECT_FALSE(kr::pharma::solve_linear_strict({{1, 1}, {1, 1}}, {2, 4}).has_value());
  EXPECT_FALSE(kr::pharma::invert_matrix({{2, 0}, {0, -4}}).has_value());
  EXPECT_EQ(*kr::pharma::invert_matrix({{0, 0}, {0, 0}}), (Matrix{{0, 0}, {0, 0}}));
  EXPECT_FALSE(kr::pharma::invert_matrix_strict({{0, 0}, {0, 0}}).has_value());
  EXPECT_DOUBLE_EQ(kr::pharma::log_det({{0}}), std::log(1e-20));
  // The determinant is -3 and has no real logarithm; the expected sum uses only the diagonal
  // entries, each 1 with 1e-8 added, as for the identity below.
  EXPECT_DOUBLE_EQ(kr::pharma::log_det({{1, 2}, {2, 1}}), std::log(1 + 1e-8) + std::log(1 + 1e-8));
  EXPECT_NEAR(kr::pharma::log_det({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}), 3 * std::log(1 + 1e-8), 1e-15);
  EXPECT_EQ(kr::pharma::mat_mul({{1, 2, 3}, {4, 5, 6}}, {{1}, {0}, {2}}), (Matrix{{7}, {16}}));
  // The row count of the left factor survives: one row with no columns, not an empty matrix.
  EXPECT_EQ(kr::pharma::mat_mul({{1, 2}}, {}), (Matrix{{}}));
}

TEST(NlmeInner, EmptySubjectAndLimits) {
  const auto om = *OmegaMatrix::from_covariance({{0.09, 0.01, 0}, {0.01, 0.04, 0}, {0, 0, 0.25}});
  const auto em = kr::models::pk::ErrorModel::additive(0.5);
  const Vector theta{3, 30, 1.5};
  const Matrix h = kr::pharma::inner_hessian({}, theta, om, em, 100, 1, 0, Vector{0.1, -0.2, 0.3}, false);
  const Matrix inv = *kr::pharma::invert_matrix(om.to_matrix());
  for (int i = 0; i < 3; ++i) {
    // Without observations only the omega term is left, so the Hessian is the inverse of omega.
    // The tolerance scales with the diagonal because entries such as inv[0][2] are zero.
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(h[i][j], inv[i][j], 1e-3 * std::fabs(inv[i][i]));
  }
  EXPECT_EQ(h[0][1], h[1][0]);
  const Vector start{0.4, 0.1, -0.2};
  // An iteration budget of 0 hands the start back unchanged; with 20 iterations the search reaches
  // zero, the minimum of the omega term alone.
  EXPECT_EQ(*kr::pharma::inner_optimize_eta({}, theta, om, 100, 1, 0, em, start, 0, false), start);
  const Vector mode = *kr::pharma::inner_optimize_eta({}, theta, om, 100, 1, 0, em, start, 20, false);
  for (double v : mode) EXPECT_NEAR(v, 0.0, 1e-6);
  // ka = CL / V: the equal-rate limit (dose F ka / V) t exp(-ke t).
  EXPECT_NEAR(kr::pharma::individual_conc({3, 30, 0.1}, {0, 0, 0}, 100, 1, 2.0), (100 * 0.1 / 30) * 2 * std::exp(-0.2),
              1e-14);
}

// The one-compartment oral inner Hessian (closed form) against second differences of the
// inner objective, and the mode against its first differences: every uncensored error kind,
// distinct rates, equal rates (ka = CL / V) and rates a hair apart.
TEST(NlmeInner, OneCptOralDerivativesMatchDifferences) {
  using kr::models::pk::ErrorModel;
  const auto om = *OmegaMatrix::from_covariance({{0.09, 0.01, 0}, {0.01, 0.04, 0}, {0, 0, 0.25}});
  const ErrorModel kinds[] = {ErrorModel::additive(0.5), ErrorModel::proportional(0.2),
                              ErrorModel::combined(0.3, 0.1), ErrorModel::exponential(0.2),
                              ErrorModel::power(0.3, 0.7)};
  struct Case {
    Vector theta, eta;
  };
  // The last case has equal rates too, but with nonzero effects: CL / V = 0.1 exp(0.02 + 0.01) and
  // ka = 0.1 exp(0.03). The third sets ka apart by a factor of exp(1e-4).
  const Case cases[] = {{{3, 30, 1.5}, {0.1, -0.2, 0.3}}, {{3, 30, 0.1}, {0, 0, 0}}, {{3, 30, 0.1}, {0, 0, 1e-4}},
                        {{3, 30, 0.1}, {0.02, -0.01, 0.03}}};
  const double ts[] = {0.25, 0.5, 1, 2, 4, 6, 8, 12, 24};
  for (const ErrorModel& em : kinds) {
    for (const Case& c : cases) {
      kr::pharma::SubjectObs obs;
      for (std::size_t m = 0; m < std::size(ts); ++m) {
        // Observations come from other effects than the cases use and are bent by up to 10%, so
        // residuals are not zero and the Hessian terms multiplied by them are exercised too. The
        // 0.05 keeps observations positive.
        const double pred = kr::pharma::individual_conc(c.theta, {0.05, 0.1, -0.1}, 320, 1, ts[m]);
        obs.push_back({ts[m], pred * (1.0 + 0.1 * std::sin(3.0 * m)) + 0.05});
      }
      auto fobj = [&](Vector e) { return kr::pharma::inner_objective(obs, c.theta, om, em, 320, 1, 0, e, false); };
      const Matrix h = kr::pharma::inner_hessian(obs, c.theta, om, em, 320, 1, 0, c.eta, false);
      const double step = 1e-4;
      double scale = 0.0;
      // Errors are judged against the largest diagonal entry, since a small off-diagonal entry
      // would demand more than differencing can deliver.
      for (int i = 0; i < 3; ++i) scale = std::fmax(scale, std::fabs(h[i][i]));
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
          // For i == j both steps land on one coordinate: pp and mm move by 2 steps, pm and mp
          // cancel, and the quotient becomes (f(+2h) - 2 f(0) + f(-2h)) / (4 h h).
          Vector pp = c.eta, pm = c.eta, mp = c.eta, mm = c.eta;
          pp[i] += step, pp[j] += step;
          pm[i] += step, pm[j] -= step;
          mp[i] -= step, mp[j] += step;
          mm[i] -= step, mm[j] -= step;
          const double fd = (fobj(pp) - fobj(pm) - fobj(mp) + fobj(mm)) / (4 * step * step);
          EXPECT_NEAR(h[i][j], fd, 1e-4 * scale) << "kind " << static_cast<int>(em.kind) << " i " << i << " j " << j;
        }
      }
      const Vector mode = *kr::pharma::inner_optimize_eta(obs, c.theta, om, 320, 1, 0, em, c.eta, 20, false);
      for (int k = 0; k < 3; ++k) {
        Vector p = mode, m = mode;
        p[k] += 1e-6;
        m[k] -= 1e-6;
        EXPECT_NEAR((fobj(p) - fobj(m)) / 2e-6, 0.0, 1e-5 * scale) << "kind " << static_cast<int>(em.kind);
      }
    }
  }
}

TEST(NlmeCovarianceStep, QuadraticClosedFormAndSingularR) {
  // -2LL = x' A x summed as two subjects' halves: R = 2A, Cov = A^-1, S from their gradients.
  const Matrix a{{4.0, 1.0}, {1.0, 2.0}};
  auto quad = [&](const Vector& x, double w) { return w * (a[0][0] * x[0] * x[0] + 2 * a[0][1] * x[0] * x[1] + a[1][1] * x[1] * x[1]); };
  kr::pharma::PackedObjective pop = [&](const Vector& x) -> kr::Result<double> { return quad(x, 1.0); };
  // Both subjects carry weight 0.5 whatever their index, so their sum equals the population
  // objective.
  kr::pharma::SubjectObjective one = [&](std::size_t, const Vector& x) -> kr::Result<double> { return quad(x, 0.5); };
  const Vector x{0.0, 0.0};
  const auto cs = kr::pharma::compute_covariance_step_from_objectives(x, {true, false}, {"a", "b"}, pop, one, {0, 1});
  ASSERT_TRUE(cs.has_value());
  // det = 4 x 2 - 1 x 1 = 7, so the variances are 2/7 and 4/7 and the covariance is -1/7.
  const double det = a[0][0] * a[1][1] - a[0][1] * a[0][1];
  EXPECT_NEAR(cs->covariance[0][0], a[1][1] / det, 1e-6);
  EXPECT_NEAR(cs->covariance[0][1], -a[0][1] / det, 1e-6);
  EXPECT_NEAR(cs->se[0], std::sqrt(a[1][1] / det), 1e-6);  // log scale at x = 0: v = 1
  EXPECT_NEAR(cs->se[1], std::sqrt(a[0][0] / det), 1e-6);
  // A parameter without influence: R is singular and the step gives no result (never SE 0).
  kr::pharma::PackedObjective flat = [&](const Vector& x) -> kr::Result<double> { return 3.0 * x[0] * x[0]; };
  // R is diag(6, 0) here, because flat depends on x[0] alone.
  EXPECT_FALSE(kr::pharma::compute_covariance_step_from_objectives(x, {true, true}, {"a", "b"}, flat, one, {0})
                   .has_value());
  EXPECT_FALSE(kr::pharma::compute_covariance_step_from_objectives({}, {}, {}, pop, one, {}).has_value());
}

TEST(NlmeCovarianceStep, PackNamesAndUnpack) {
  const auto om = *OmegaMatrix::from_diagonal({0.3, 0.2});
  const auto pw = kr::pharma::pack_log_params_for_cov({2.0, 0.0}, om, kr::models::pk::ErrorModel::power(0.1, 0.0));
  EXPECT_EQ(pw.names, (std::vector<std::string>{"theta_0", "theta_1", "omega_sd_0", "omega_sd_1", "sigma_power",
                                                "power"}));
  // A theta of 0 has no logarithm, so it is packed as if it were 1e-30, about -69.08.
  EXPECT_NEAR(pw.values[1], std::log(1e-30), 1e-12);
  // The power exponent is packed on its natural scale, which lets the value 0 come back exactly
  // below.
  EXPECT_EQ(pw.log_scale.back(), false);
  const auto add = kr::pharma::pack_log_params_for_cov({2.0}, om, kr::models::pk::ErrorModel::additive(0.1));
  EXPECT_EQ(add.names.back(), "sigma_add");
  // Four values fit one theta, two omega SDs and one sigma, so only the tag 7 can cause the
  // refusal.
  const auto bad = kr::pharma::unpack_log_params_for_cov({0, 0, 0, 0}, 1, 2, 7);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unknown error-model tag in covariance step");
  const auto u = kr::pharma::unpack_log_params_for_cov(pw.values, 2, 2, pw.kind_code);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->error_model.b, 0.0);
  EXPECT_NEAR(u->omega.sds()[1], 0.2, 1e-15);
}

TEST(NlmeFoce, BlendsAndOmegaHelpers) {
  const auto p = kr::pharma::blend_sigma(kr::models::pk::ErrorModel::proportional(0.2),
                                         kr::models::pk::ErrorModel::proportional(0.1));
  // The first argument weighs more: 0.7 x 0.2 + 0.3 x 0.1 = 0.17.
  EXPECT_NEAR(p.a, 0.17, 1e-15);
  const auto cur = *OmegaMatrix::from_diagonal({0.2, 0.2});
  const auto cand = *OmegaMatrix::from_covariance({{9.0, 0.0}, {0.0, 1e-8}});
  const auto b = *kr::pharma::damped_omega_blend(cur, cand, {0.04, 0.04}, 0.0, 100.0);
  const Matrix m = b.to_matrix();
  EXPECT_NEAR(m[0][0], 4.0, 1e-12);  // capped at 100 x 0.04
  // The candidate variance 1e-8 is raised to 1e-4, so a collapsing effect keeps some variance.
  EXPECT_NEAR(m[1][1], 1e-4, 1e-18);
  auto om = *OmegaMatrix::from_covariance({{0.09, 0.01, 0}, {0.01, 0.04, 0.005}, {0, 0.005, 0.25}});
  // Changes om in place: the flagged effect takes its variance 0.5 from the given matrix, and its
  // covariances 0.01 and 0.005 with the free effects become 0.
  kr::pharma::apply_omega_fixed_matrix(om, {{1, 0, 0}, {0, 0.5, 0}, {0, 0, 1}}, {false, true, false});
  const Matrix f = om.to_matrix();
  EXPECT_NEAR(f[1][1], 0.5, 1e-15);
  EXPECT_EQ(f[0][1], 0.0);
  EXPECT_EQ(f[2][1], 0.0);
}

}  // namespace

// The end check of a fit: a subject whose eta is no mode is found and named; at the modes the
// searches return, none is.
TEST(NlmeInner, UnresolvedModeIsNamed) {
  const auto om = *OmegaMatrix::from_covariance({{0.09, 0, 0}, {0, 0.04, 0}, {0, 0, 0.25}});
  const auto em = kr::models::pk::ErrorModel::proportional(0.1);
  const Vector theta{3, 35, 1};
  const Vector doses{100, 100, 100};
  std::vector<kr::pharma::SubjectObs> subjects(3);
  for (std::size_t i = 0; i < 3; ++i) {
    const Vector eta{0.3 * static_cast<double>(i), -0.2, 0.4 * static_cast<double>(i)};
    for (double t : {0.5, 1.0, 2.0, 4.0, 8.0, 12.0, 24.0}) {
      subjects[i].push_back({t, kr::pharma::individual_conc(theta, eta, 100, 1, t)});
    }
  }
  std::vector<Vector> etas(3, Vector(3, 0.0));
  for (std::size_t i = 0; i < 3; ++i) {
    // Though the data are noise-free, the omega term pulls the mode away from the generating
    // effects, so it has to be searched for before the check.
    etas[i] = *kr::pharma::inner_optimize_eta(subjects[i], theta, om, 100, 1, 0, em, etas[i], 50, false);
  }
  EXPECT_FALSE(kr::pharma::unresolved_mode_1cpt(subjects, theta, om, 1, 0, em, doses, etas, false));
  // The generic check has no argument for the bioavailable fraction, so the adapter fixes it at 1
  // to match the one-compartment call.
  const kr::pharma::ConcFn conc = [](std::span<const double> th, std::span<const double> e, double dose, double t) {
    return kr::pharma::individual_conc(Vector(th.begin(), th.end()), Vector(e.begin(), e.end()), dose, 1, t);
  };
  EXPECT_FALSE(kr::pharma::unresolved_mode_generic(subjects, theta, om, 0, em, doses, etas, conc, false));
  // Subject 2's effects moved off its mode.
  etas[2][2] -= 0.5;
  // Both checks run again on the changed etas and must agree on the zero-based subject index.
  for (const auto& u : {kr::pharma::unresolved_mode_1cpt(subjects, theta, om, 1, 0, em, doses, etas, false),
                        kr::pharma::unresolved_mode_generic(subjects, theta, om, 0, em, doses, etas, conc, false)}) {
    ASSERT_TRUE(u);
    EXPECT_EQ(u->subject, 2u);
    EXPECT_GT(u->decrease, 1e-3);
    EXPECT_NE(kr::pharma::unresolved_mode_message(*u).find("subject 2 are not at their conditional mode"),
              std::string::npos);
  }
}
