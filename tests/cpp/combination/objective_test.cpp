/*
 * Checks the path from a spec to a minimised objective: preparation turns the spec into shared
 * matrices, a parameter layout and bounds, and two objective classes evaluate the same penalised
 * likelihood on it. Parameters are the mean first, then for each uncertain systematic its thetas
 * followed by one lambda, the logarithm of its variance. Values and derivatives are compared with
 * hand results, central differences and a closed form. Caching and the start vector built from a
 * profiled state are covered too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "combination/analytic.hpp"
#include "combination/objective.hpp"
#include "combination/paper.hpp"
#include "combination/prepared.hpp"
#include "combination/spec_fixtures.hpp"
#include "optimize/lbfgsb_optimizer.hpp"

namespace kr::combination {
namespace {

using testing::identity_rows;
using testing::make_spec;
using testing::ones_rows;
using testing::systematic;

PreparedSpec prepare(const MeasurementCombinationSpec& s) {
  auto p = PreparedSpec::from_spec(s);
  EXPECT_TRUE(p) << p.error().display();
  return std::move(*p);
}

// One measurement y = 1, W = 1, one systematic of magnitude 1, correlation 1, eps 0.5.
MeasurementCombinationSpec single(double aux) {
  // An error_on_error of 0.5 makes 1/(4 eps^2) exactly 1, which keeps the hand calculation below
  // short.
  auto s = make_spec({1.0}, {{1.0}});
  s.systematics.push_back(systematic("s", {1.0}, {{1.0}}, 0.5, aux));
  return s;
}

// The point is taken by value because it is shifted in place. The saved x0 is put back instead of
// undoing the step by arithmetic, so rounding does not leak into the next component. The step
// grows with the size of the component, so it does not get lost in a large value.
std::vector<double> central_differences(const optimize::ObjectiveFunction& f, std::vector<double> x) {
  std::vector<double> g(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double h = 1e-6 * std::fmax(1.0, std::abs(x[i]));
    const double x0 = x[i];
    x[i] = x0 + h;
    const double up = *f.eval(x);
    x[i] = x0 - h;
    const double down = *f.eval(x);
    x[i] = x0;
    g[i] = (up - down) / (2 * h);
  }
  return g;
}

TEST(CombinationPrepared, LayoutAndBounds) {
  auto s = make_spec({10.0, 12.0, 11.0}, testing::diag_rows({1.0, 1.0, 1.0}));
  // With error_on_error 0 this systematic gets no parameters. Its variance joins the fixed
  // covariance instead: 1 + 1 * 1 = 2 on the diagonal.
  s.systematics.push_back(systematic("known", {1.0, 1.0, 1.0}, identity_rows(3), 0.0));
  s.systematics.push_back(systematic("full", {0.5, 0.5, 0.5}, identity_rows(3), 0.3));
  s.systematics.push_back(systematic("common", {1.0, 1.0, 1.0}, ones_rows(3), 0.3));
  const PreparedSpec p = prepare(s);
  const auto& sh = *p.shared;
  // One mean, then three thetas and a lambda for "full", then one theta and a lambda for "common",
  // whose full correlation has rank 1.
  EXPECT_EQ(sh.n_params, 1u + 4u + 2u);
  // There is one delta for each of the three systematics of the spec, while sh.systematics holds
  // just the uncertain ones; that is why index 1 below is "common" and not "full".
  EXPECT_EQ(sh.corr_regularization_deltas.size(), 3u);
  EXPECT_EQ(sh.systematics[1].rank(), 1u);
  // A fully correlated systematic: one factor column (1, 1, 1) up to sign.
  EXPECT_NEAR(std::abs(sh.systematics[1].factor.sum()), 3.0, 1e-12);
  EXPECT_NEAR(sh.fixed_covariance(0, 0), 2.0, 1e-15);
  const auto b = sh.bounds();
  // Index 5 is the theta of "common" and index 6 its lambda. The lambda bounds are plus and minus
  // ln(1e6), so the variance exp(lambda) stays between 1e-6 and 1e6.
  EXPECT_EQ(b[5], (optimize::Bound{-50.0, 50.0}));
  EXPECT_EQ(b[6], (optimize::Bound{-13.815510557964274, 13.815510557964274}));
  // Values 10..12: pad 50 * max(span 2, sigma_total) = 100.
  EXPECT_DOUBLE_EQ(sh.mu_bounds.first, 10.0 - 100.0);

  // from_spec accepts this correlation, although spec.validate() refuses an entry of 1.2. The
  // smaller eigenvalue, 1 - 1.2 = -0.2, is lifted to zero, which leaves one factor column.
  auto regularised = make_spec({1.0, 2.0}, testing::diag_rows({1.0, 1.0}));
  regularised.systematics.push_back(systematic("r", {1.0, 1.0}, {{1.0, 1.2}, {1.2, 1.0}}, 0.2));
  const PreparedSpec q = prepare(regularised);
  EXPECT_NEAR(q.shared->systematics[0].regularization_delta, 0.2, 1e-14);
  EXPECT_EQ(q.shared->systematics[0].rank(), 1u);

  // With no variance in any direction there is no weight to divide by. The failure has the
  // Computation kind, not Validation.
  auto zero = make_spec({1.0, 2.0}, {{0.0, 0.0}, {0.0, 0.0}});
  auto failed = PreparedSpec::from_spec(zero);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Computation error: invalid combination denominator from total covariance: 0");
}

// With all parameters 0 the residual is 1 and v = 1. The mean's gradient is -1, theta's is -1 -
// aux, and lambda's is A - 1 - aux^2/2 = 0.5 - aux^2/2. For aux = 0.4 that gives -1, -1.4 and
// 0.42, and a value of about 0.688.
TEST(CombinationObjective, GammaVarianceExample) {
  for (const double aux : {0.0, 0.4}) {
    const PreparedSpec p = prepare(single(aux));
    const MeasurementCombineObjective eig(p);
    const PaperMeasurementCombineObjective paper(p);
    ASSERT_EQ(eig.n_params(), 3u);
    ASSERT_EQ(paper.n_params(), 3u);
    const std::vector<double> x{0.0, 0.0, 0.0};
    // The penalty's constant is 1/(4 eps^2 v): f = 1/2 + 1 (+ aux^2/2); the objectives give it
    // less the penalty at perfect agreement, A (1 + ln(1/(4 eps^2 A))) with A = 1/2 + 1.
    const double f = 1.5 + 0.5 * aux * aux - 1.5 * (1.0 + std::log(1.0 / 1.5));
    EXPECT_NEAR(p.shared->penalty_offset(), 1.5 * (1.0 + std::log(1.0 / 1.5)), 1e-15);
    // Both classes are used through their common base and must agree with the same numbers at this
    // point.
    for (const CachedGvmObjective* obj : {static_cast<const CachedGvmObjective*>(&eig),
                                          static_cast<const CachedGvmObjective*>(&paper)}) {
      auto vg = obj->compute_value_and_gradient(x);
      ASSERT_TRUE(vg);
      EXPECT_NEAR(vg->value, f, 1e-15);
      EXPECT_NEAR(vg->gradient[0], -1.0, 1e-15);
      EXPECT_NEAR(vg->gradient[1], -1.0 - aux, 1e-15);
      EXPECT_NEAR(vg->gradient[2], 0.5 - 0.5 * aux * aux, 1e-15);
    }
  }
  const PreparedSpec p = prepare(single(0.0));
  const MeasurementCombineObjective eig(p);
  EXPECT_EQ(eig.eval(std::vector<double>{0.0, 0.0}).error().message(),
            "objective parameter length mismatch: got=2 expected=3");
  EXPECT_EQ(PaperMeasurementCombineObjective(p).eval(std::vector<double>{0.0}).error().message(),
            "paper objective parameter length mismatch: got=1 expected=3");
}

// The value and the gradient are computed together and kept for the last point, so an optimiser
// asking for one after the other at the same point pays once. n_computed counts the real
// computations.
TEST(CombinationObjective, CacheProtocol) {
  const PreparedSpec p = prepare(single(0.0));
  const MeasurementCombineObjective obj(p);
  const std::vector<double> x{0.1, 0.2, 0.3};
  ASSERT_TRUE(obj.eval(x));
  ASSERT_TRUE(obj.gradient(x));
  EXPECT_EQ(obj.n_computed(), 1u);
  // The key is compared by value and not by bits, which is why the two signs of zero share an
  // entry.
  const std::vector<double> minus_zero{-0.0, 0.0, 0.0};
  ASSERT_TRUE(obj.eval(std::vector<double>{0.0, 0.0, 0.0}));
  ASSERT_TRUE(obj.gradient(minus_zero));  // -0 == +0 hits
  EXPECT_EQ(obj.n_computed(), 2u);
  const std::vector<double> nan{NAN, 0.0, 0.0};
  (void)obj.eval(nan);
  (void)obj.eval(nan);  // a NaN never hits
  EXPECT_EQ(obj.n_computed(), 4u);
}

TEST(CombinationObjective, GradientsMatchCentralDifferences) {
  for (const auto& spec : {testing::spec_a(), testing::spec_d()}) {
    const PreparedSpec p = prepare(spec);
    const MeasurementCombineObjective eig(p);
    const PaperMeasurementCombineObjective paper(p);
    for (const CachedGvmObjective* obj : {static_cast<const CachedGvmObjective*>(&eig),
                                          static_cast<const CachedGvmObjective*>(&paper)}) {
      std::vector<double> x(obj->n_params());
      // The sine gives uneven values of both signs, so that terms do not cancel by symmetry. The
      // mean is then set 0.3 away from the average measurement to keep the residuals from
      // balancing out.
      for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.3 * std::sin(1.7 * static_cast<double>(i) + 0.4);
      x[0] = p.observed_values.mean() + 0.3;
      const auto g = *obj->gradient(x);
      const auto fd = central_differences(*obj, x);
      for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(g[i], fd[i], 1e-6 * std::fmax(1.0, std::abs(fd[i]))) << i;
      // The Hessian against central differences of the exact gradient.
      const auto h = *obj->exact_hessian(x);
      const std::size_t np = x.size();
      for (std::size_t j = 0; j < np; ++j) {
        std::vector<double> up = x, down = x;
        const double step = 1e-6 * std::fmax(1.0, std::abs(x[j]));
        up[j] += step;
        down[j] -= step;
        const auto gu = *obj->gradient(up);
        const auto gd = *obj->gradient(down);
        for (std::size_t i = 0; i < np; ++i) {
          const double fdh = (gu[i] - gd[i]) / (2 * step);
          // Column j holds the derivatives with respect to x[j]. Both triangles are compared, so
          // the routine must fill the whole matrix and not one half.
          EXPECT_NEAR(h[j * np + i], fdh, 1e-6 * std::fmax(1.0, std::abs(fdh))) << i << "," << j;
        }
      }
    }
  }
}

// At fixed theta the penalty is smallest at v = (1 + 2 eps^2 S)/(1 + 2 r eps^2), and the
// profiled value is (r + 1/(2 eps^2))/2 ln(1 + 2 eps^2 S) + const (the published form).
TEST(CombinationObjective, ProfiledVarianceMatchesClosedForm) {
  auto spec = make_spec({1.0, 2.0, 1.5}, testing::diag_rows({1.0, 1.0, 1.0}));
  spec.systematics.push_back(systematic("s", {0.5, 0.4, 0.3}, identity_rows(3), 0.35));
  const PreparedSpec p = prepare(spec);
  const MeasurementCombineObjective obj(p);
  const double e2 = 0.35 * 0.35;
  const double r = 3.0;
  std::vector<double> profiled;
  std::vector<double> big_s;
  for (const double t : {0.0, 0.4, 1.3}) {
    // The thetas are multiples of t, so S = t^2 (1 + 0.25 + 0.04) = 1.29 t^2. With t = 0 first, S
    // is 0 and that run serves as the baseline.
    std::vector<double> x{1.2, t, -0.5 * t, 0.2 * t, 0.0};
    auto bounds = p.bounds();
    // Equal lower and upper bounds freeze the mean and the thetas, which turns the minimisation
    // into a profile over the variance.
    for (std::size_t i = 0; i < 4; ++i) bounds[i] = {x[i], x[i]};  // only lambda moves
    optimize::LbfgsbOptimizer opt;
    opt.tol = 1e-12;
    auto res = opt.minimize(obj, x, bounds);
    ASSERT_TRUE(res);
    // For t = 1.3, S is 2.1801 and the best variance is (1 + 0.245 * 2.1801)/(1 + 0.735), about
    // 0.884. For t = 0 it is 1/1.735, about 0.576.
    const double s = t * t * (1.0 + 0.25 + 0.04);
    EXPECT_NEAR(std::exp(res->parameters[4]), (1.0 + 2.0 * e2 * s) / (1.0 + 2.0 * r * e2), 1e-7);
    // Subtract the data term 1/2 r^T W r to keep the penalty alone.
    const auto& sh = *p.shared;
    // The loading maps the three thetas to shifts of the measurements; the map reads them in
    // place, starting behind the mean.
    const Vector resid = p.observed_values - x[0] * sh.mu_design -
                         sh.systematics[0].loading * Eigen::Map<const Vector>(x.data() + 1, 3);
    profiled.push_back(res->nll - 0.5 * resid.dot(sh.fixed_precision * resid));
    big_s.push_back(s);
  }
  // Subtracting the first run cancels the additive constant, which the closed form leaves open.
  // For t = 1.3 the expected difference is 3.5408 * ln(1.5341), about 1.515.
  for (std::size_t i = 1; i < profiled.size(); ++i) {
    const double expected = 0.5 * (r + 1.0 / (2.0 * e2)) * (std::log1p(2 * e2 * big_s[i]) - std::log1p(2 * e2 * big_s[0]));
    EXPECT_NEAR(profiled[i] - profiled[0], expected, 1e-10 * std::fmax(1.0, std::abs(expected)));
  }
}

TEST(CombinationPaper, BoundsAndWarmStartVector) {
  // Three measurements and one uncorrelated systematic give five parameters: the mean, three
  // thetas and lambda.
  auto spec = make_spec({1.0, 2.0, 3.0}, testing::diag_rows({1.0, 1.0, 1.0}));
  spec.systematics.push_back(systematic("s", {1.0, 1.0, 1.0}, identity_rows(3), 0.3));
  const PreparedSpec p = prepare(spec);
  const PaperMeasurementCombineObjective obj(p);
  const auto b = obj.bounds();
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[0], p.shared->mu_bounds);
  EXPECT_EQ(b[3], (optimize::Bound{-50.0, 50.0}));
  EXPECT_EQ(b[4], (optimize::Bound{-13.815510557964274, 13.815510557964274}));
  ProfiledGvmState state;
  Vector theta(3);
  theta << 0.2, 60.0, -70.0;
  state.thetas = {theta};
  state.sigma2 = {1e-9};
  // Values outside the bounds are clamped, not refused: the mean of 1e9 goes to its upper bound,
  // 60 and -70 become 50 and -50, and ln(1e-9), about -20.7, becomes -13.8155.
  const auto x = *init_params_from_profiled_state(obj, state, 1e9);
  EXPECT_EQ(x, (std::vector<double>{p.shared->mu_bounds.second, 0.2, 50.0, -50.0, -13.815510557964274}));
  state.sigma2 = {NAN};
  EXPECT_DOUBLE_EQ((*init_params_from_profiled_state(obj, state, 1.0))[4], std::log(1e-12));
  // The state now has two theta vectors for one systematic. Both entry points refuse that.
  state.thetas.push_back(theta);
  EXPECT_EQ(init_params_from_profiled_state(obj, state, 1.0).error().message(),
            "paper warm-start state does not match the prepared systematics layout");
  EXPECT_FALSE(paper_warm_start_from_profiled_state(p, state, 1.0));
  // The number of systematics matches again, so the check goes on to the length of each theta
  // vector and names the systematic concerned.
  state.thetas = {Vector::Zero(2)};
  state.sigma2 = {1.0};
  EXPECT_EQ(init_params_from_profiled_state(obj, state, 1.0).error().message(),
            "paper warm-start theta length mismatch for systematic 's': got=2 expected=3");
}

}  // namespace
}  // namespace kr::combination
