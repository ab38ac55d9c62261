// The Hamiltonian machinery: the metric's momentum draw and products (with the row-by-row
// storage of the dense factor), the phase-space state, and the leapfrog step.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/internal_fault.hpp"
#include "core/model.hpp"
#include "sampling/hmc/integrator.hpp"
#include "sampling/hmc/metric.hpp"
#include "sampling/posterior/posterior.hpp"
#include "platform/chacha_rng.hpp"
#include "support/fn_model.hpp"
#include "support/posterior_over.hpp"
#include "platform/variates.hpp"

namespace {

using kr::Error;
using kr::Result;
using kr::sampling::hmc::HmcState;
using kr::sampling::hmc::LeapfrogIntegrator;
using kr::sampling::hmc::Metric;
using kr::sampling::posterior::Posterior;
using kr::platform::ChaCha12Rng;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The generator is taken by value, so the caller's copy does not advance. A test can therefore
// list the variates first and then let sample_momentum draw the same ones from the same start.
std::vector<double> normals(ChaCha12Rng rng, std::size_t n) {
  std::vector<double> z(n);
  for (double& v : z) v = kr::platform::standard_normal(rng);
  return z;
}

// ---------------------------------------------------------------------------------------
// Momentum draw

TEST(MetricMomentum, DiagonalScalesAndGuards) {
  const ChaCha12Rng start = ChaCha12Rng::seed_from_u64(7);
  const std::vector<double> z = normals(start, 7);
  ChaCha12Rng rng = start;
  // The entries are inverse masses, so each variate is divided by the square root of its entry: 4
  // gives the factor 0.5 and 0.25 gives 2. Zero, negative and NaN entries leave the variate
  // unscaled, and an infinite one shrinks it to zero.
  const Metric m = Metric::diagonal({1.0, 4.0, 0.0, -1.0, kNaN, kInf, 0.25});
  const std::vector<double> p = m.sample_momentum(rng);
  EXPECT_EQ(p[0], z[0]);
  EXPECT_EQ(p[1], 0.5 * z[1]);
  EXPECT_EQ(p[2], z[2]);
  EXPECT_EQ(p[3], z[3]);
  EXPECT_EQ(p[4], z[4]);
  EXPECT_EQ(p[5], 0.0);
  // The equality above cannot tell -0.0 from 0.0, so the sign bit is compared on its own: the zero
  // keeps the sign of its variate.
  EXPECT_EQ(std::signbit(p[5]), std::signbit(z[5]));
  EXPECT_EQ(p[6], 2.0 * z[6]);
  // The generator continues after exactly seven variates.
  ChaCha12Rng after = start;
  // The guarded entries consume a variate too. If one were skipped, the later coordinates and
  // everything drawn afterwards from this generator would shift.
  for (int i = 0; i < 7; ++i) (void)kr::platform::standard_normal(after);
  EXPECT_EQ(rng.next_u64(), after.next_u64());
}

// The draw solves L^T p = z from the last row upwards, so p1 must be known before p0. With M^-1 =
// L L^T this gives p the covariance M.
TEST(MetricMomentum, DenseFactorIsReadRowByRow) {
  const ChaCha12Rng start = ChaCha12Rng::seed_from_u64(11);
  const std::vector<double> z = normals(start, 2);
  // L = [[2, 0], [1, 4]] stored as (2, 0, 1, 4): p1 = b / 4, p0 = (a - 1 * p1) / 2.
  ChaCha12Rng rng = start;
  const std::vector<double> p = Metric::dense(2, {2.0, 0.0, 1.0, 4.0}).sample_momentum(rng);
  EXPECT_EQ(p[1], z[1] / 4.0);
  EXPECT_EQ(p[0], (z[0] - 1.0 * p[1]) / 2.0);
  // The transposed reading of the same four numbers gives another momentum.
  ChaCha12Rng rng2 = start;
  // Here the entry below the diagonal is 0, so p0 would be z0 / 2 without the p1 term. A factor
  // stored column by column would go wrong in just this way.
  EXPECT_NE(Metric::dense(2, {2.0, 1.0, 0.0, 4.0}).sample_momentum(rng2), p);
}

TEST(MetricMomentum, DensePivotGuardsAndUnitMetricsAgree) {
  const ChaCha12Rng start = ChaCha12Rng::seed_from_u64(3);
  const std::vector<double> z = normals(start, 3);
  // A tiny, zero, NaN or infinite pivot is not divided by. The infinite case differs from the
  // diagonal metric, where an infinite entry gives a zero momentum.
  for (const double pivot : {1e-15, 0.0, kNaN, kInf}) {
    // L = [[1, 0, 0], [0.5, 1, 0], [0.25, 0.5, pivot]]: p2 is the raw variate and still
    // enters the sums of p1 and p0.
    ChaCha12Rng rng = start;
    const auto p = Metric::dense(3, {1, 0, 0, 0.5, 1, 0, 0.25, 0.5, pivot}).sample_momentum(rng);
    EXPECT_EQ(p[2], z[2]) << pivot;
    EXPECT_EQ(p[1], (z[1] - 0.5 * p[2]) / 1.0) << pivot;
    // The comparison is exact, so the order of the subtractions matters: the p1 term goes first,
    // then the p2 term. Another order could round differently and change seeded runs.
    EXPECT_EQ(p[0], ((z[0] - 0.5 * p[1]) - 0.25 * p[2]) / 1.0) << pivot;
  }
  ChaCha12Rng neg = start;
  // A negative pivot of ordinary size is not guarded: the variate is divided by it, sign included.
  EXPECT_EQ(Metric::dense(1, {-2.0}).sample_momentum(neg)[0], z[0] / -2.0);

  ChaCha12Rng a = start;
  ChaCha12Rng b = start;
  EXPECT_EQ(Metric::unit_diagonal(3).sample_momentum(a), z);
  EXPECT_EQ(Metric::dense_identity(3).sample_momentum(b), z);
  EXPECT_EQ(a.next_u64(), b.next_u64());
  // Two calls use consecutive variates; dimension 0 draws nothing.
  ChaCha12Rng c = start;
  const auto first = Metric::unit_diagonal(1).sample_momentum(c);
  // The two empty draws sit between the real ones on purpose: had either consumed a variate,
  // second would not start at z[1].
  EXPECT_TRUE(Metric::dense_identity(0).sample_momentum(c).empty());
  EXPECT_TRUE(Metric::unit_diagonal(0).sample_momentum(c).empty());
  const auto second = Metric::unit_diagonal(2).sample_momentum(c);
  EXPECT_EQ(first[0], z[0]);
  EXPECT_EQ(second, (std::vector<double>{z[1], z[2]}));
}

// ---------------------------------------------------------------------------------------
// Products

TEST(MetricProducts, DenseWorkedExampleAndEdges) {
  // M^-1 = L L^T = [[4, 2], [2, 10]]. For v = (1, 1), L^T v = (3, 3) and L (3, 3) = (6, 12).
  const Metric l = Metric::dense(2, {2.0, 0.0, 1.0, 3.0});  // rows (2, 0), (1, 3)
  EXPECT_EQ(l.mul_inv_mass(std::vector<double>{1.0, 1.0}), (std::vector<double>{6.0, 12.0}));
  // Entries beyond the dimension are ignored, whereas a vector that is too short throws, as the
  // last check of this test shows.
  EXPECT_EQ(l.mul_inv_mass(std::vector<double>{1.0, 1.0, 99.0, -5.0}), (std::vector<double>{6.0, 12.0}));
  EXPECT_EQ(*l.inv_mass_matrix(), (std::vector<double>{4.0, 2.0, 2.0, 10.0}));
  // This is the diagonal of the inverse of M^-1, not the reciprocals of its diagonal: the
  // determinant is 4 * 10 - 2 * 2 = 36, which gives 10/36 and 4/36 rather than 1/4 and 1/10.
  const auto md = l.mass_diag();
  EXPECT_DOUBLE_EQ(md[0], 10.0 / 36.0);
  EXPECT_DOUBLE_EQ(md[1], 4.0 / 36.0);
  // Read transposed, the same numbers would give M^-1 = [[5, 3], [3, 9]].
  EXPECT_NE(*Metric::dense(2, {2.0, 1.0, 0.0, 3.0}).inv_mass_matrix(), *l.inv_mass_matrix());

  const Metric id = Metric::dense_identity(3);
  EXPECT_EQ(id.mul_inv_mass(std::vector<double>{1.5, -2.0, 3.0}), (std::vector<double>{1.5, -2.0, 3.0}));
  EXPECT_EQ(*id.inv_mass_matrix(), (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(id.mass_diag(), std::vector<double>(3, 1.0));

  const Metric empty = Metric::dense_identity(0);
  EXPECT_TRUE(empty.mul_inv_mass(std::vector<double>{1.0}).empty());
  // A dense metric of dimension 0 still has a matrix, an empty one. The missing value is kept for
  // diagonal metrics, even empty ones, so callers can tell the two kinds apart.
  ASSERT_TRUE(empty.inv_mass_matrix());
  EXPECT_TRUE(empty.inv_mass_matrix()->empty());
  EXPECT_TRUE(empty.mass_diag().empty());

  // Inverting the pivot 1e-15 would give a mass of 1e30. The result for such a pivot, and for a
  // NaN one, is 1e-12 instead.
  EXPECT_EQ(Metric::dense(2, {1.0, 0.0, 0.0, 1e-15}).mass_diag(), (std::vector<double>{1.0, 1e-12}));
  EXPECT_EQ(Metric::dense(2, {1.0, 0.0, 0.5, kNaN}).mass_diag()[1], 1e-12);
  EXPECT_THROW(l.mul_inv_mass(std::vector<double>{1.0}), kr::core::InternalFault);
}

TEST(MetricProducts, DiagonalLengthsAndMassDiagonal) {
  const Metric d = Metric::diagonal({4.0, 0.0, -1.0, kNaN, kInf});
  // The guards match those of the momentum draw: the zero, negative and NaN entries count as unit
  // mass, and the infinite one as mass 0.
  EXPECT_EQ(d.mass_diag(), (std::vector<double>{0.25, 1.0, 1.0, 1.0, 0.0}));
  EXPECT_FALSE(d.inv_mass_matrix());
  const Metric three = Metric::diagonal({1.0, 2.0, 3.0});
  EXPECT_EQ(three.mul_inv_mass(std::vector<double>{1, 1, 1, 1, 1}), (std::vector<double>{1, 2, 3}));
  // Unlike the dense product, the diagonal one accepts a short vector and works over the common
  // length, so the result has two entries here.
  EXPECT_EQ(three.mul_inv_mass(std::vector<double>{1, 1}), (std::vector<double>{1, 2}));
  EXPECT_TRUE(three.mul_inv_mass({}).empty());
  EXPECT_FALSE(Metric::diagonal({}).inv_mass_matrix());
  EXPECT_TRUE(Metric::diagonal({}).mass_diag().empty());
}

// ---------------------------------------------------------------------------------------
// State and leapfrog step

// A model given by closures on the whole line.
using kr::test::FnModel;

// nll = sum_i x_i^2 / (2 s_i^2): independent normals.
FnModel normals_model(std::vector<double> s) {
  return kr::test::independent_normals(std::vector<double>(s.size(), 0.0), s);
}

using PosteriorOf = kr::test::PosteriorOver<FnModel>;

TEST(HmcState, InitStateAtFiniteAndOutsidePoints) {
  PosteriorOf s(normals_model({1.0, 2.0}));
  const LeapfrogIntegrator integ(Metric::unit_diagonal(2), *s.post, 0.3);
  auto st = integ.init_state({1.0, -2.0});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->q, (std::vector<double>{1.0, -2.0}));
  EXPECT_EQ(st->p, (std::vector<double>{0.0, 0.0}));
  // The gradient is x_i / s_i^2, so the second entry is -2 / 4 = -0.5. The potential is 1/2 + 4/8
  // = 1.
  EXPECT_EQ(st->grad_potential, (std::vector<double>{1.0, -0.5}));
  EXPECT_EQ(st->potential, 0.5 + 0.5);

  // A wrong length comes back as an error value, while a NaN coordinate of the right length
  // succeeds with an infinite potential. A caller has to handle the two differently.
  EXPECT_EQ(integ.init_state({1.0}).error().message(), "expected z length = model.dim() = 2, got 1");
  auto out = integ.init_state({kNaN, 0.0});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->potential, kInf);
  EXPECT_TRUE(std::signbit(out->grad_potential[0]) && std::signbit(out->grad_potential[1]));
  EXPECT_EQ(out->p, (std::vector<double>{0.0, 0.0}));

  FnModel nan_model = normals_model({1.0});
  nan_model.f = [](std::span<const double>) -> Result<double> { return kNaN; };
  PosteriorOf sn(nan_model);
  // A NaN returned by the model stays NaN in the potential and is not turned into infinity, so a
  // test for an infinite potential alone does not catch it.
  EXPECT_TRUE(std::isnan(LeapfrogIntegrator(Metric::unit_diagonal(1), *sn.post, 1.0).init_state({0.0})->potential));
  PosteriorOf s0(normals_model({}));
  auto empty = LeapfrogIntegrator(Metric::unit_diagonal(0), *s0.post, 1.0).init_state({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->q.empty() && empty->p.empty() && empty->grad_potential.empty());
  EXPECT_EQ(empty->potential, -0.0);
}

TEST(Leapfrog, WorkedStepOfAStandardNormal) {
  // U = q^2 / 2, unit mass, q = 1, p = 0.5, eps = 0.1:
  // p' = 0.5 - 0.05 * 1 = 0.45; q' = 1 + 0.1 * 0.45 = 1.045; p'' = 0.45 - 0.05 * 1.045.
  PosteriorOf s(normals_model({1.0}));
  const LeapfrogIntegrator integ(Metric::unit_diagonal(1), *s.post, 0.1);
  HmcState st = *integ.init_state({1.0});
  // init_state leaves the momentum at zero, so it is set afterwards. The first half kick uses the
  // gradient stored in the state, which must therefore belong to the current q.
  st.p = {0.5};
  ASSERT_TRUE(integ.step_impl(st, 0.1));
  EXPECT_DOUBLE_EQ(st.q[0], 1.045);
  EXPECT_DOUBLE_EQ(st.p[0], 0.45 - 0.05 * 1.045);
  EXPECT_DOUBLE_EQ(st.potential, 0.5 * 1.045 * 1.045);
  EXPECT_DOUBLE_EQ(st.grad_potential[0], 1.045);
  // Back with -eps: the start point again.
  ASSERT_TRUE(integ.step_impl(st, -0.1));
  // The leapfrog step is reversible in exact arithmetic, so only rounding separates the end from
  // the start; hence a tolerance here and not equality.
  EXPECT_NEAR(st.q[0], 1.0, 1e-15);
  EXPECT_NEAR(st.p[0], 0.5, 1e-15);
  EXPECT_NEAR(st.potential, 0.5, 1e-15);
}

TEST(Leapfrog, DiagonalAndDenseStepsFollowTheirOwnArithmetic) {
  PosteriorOf s(normals_model({1.0, 0.5, 2.0}));
  const std::vector<double> m{0.1, 0.0, 1.7};
  const LeapfrogIntegrator diag(Metric::diagonal(m), *s.post, 0.3);
  HmcState st = *diag.init_state({0.7, -0.2, 1.1});
  st.p = {0.7, 0.3, -0.9};
  const HmcState before = st;
  const double eps = 0.3;
  ASSERT_TRUE(diag.step_impl(st, eps));
  for (std::size_t i = 0; i < 3; ++i) {
    // For i = 2 the gradient is 1.1 / 4 = 0.275, so p_half = -0.9 - 0.275 * 0.15 = -0.94125 and q
    // = 1.1 + 0.51 * p_half = 0.6199625. The checks below are exact, so they also fix the grouping
    // (m * eps) * p_half.
    const double p_half = before.p[i] - before.grad_potential[i] * (0.5 * eps);
    EXPECT_EQ(st.q[i], before.q[i] + (m[i] * eps) * p_half) << i;
    EXPECT_EQ(st.p[i], p_half - st.grad_potential[i] * (eps * 0.5)) << i;
  }
  EXPECT_EQ(st.q[1], before.q[1]);  // zero inverse mass: the coordinate stays

  // Dense: the position moves by eps * M^-1 p, M^-1 = L L^T.
  const Metric dense = Metric::dense(3, {1.0, 0.0, 0.0, 0.5, 2.0, 0.0, -0.3, 0.1, 0.7});
  const LeapfrogIntegrator integ(dense, *s.post, eps);
  HmcState sd = before;
  ASSERT_TRUE(integ.step_impl(sd, eps));
  std::vector<double> p_half(3);
  for (std::size_t i = 0; i < 3; ++i) p_half[i] = before.p[i] - before.grad_potential[i] * (0.5 * eps);
  const auto minv = *dense.inv_mass_matrix();
  for (std::size_t i = 0; i < 3; ++i) {
    double r = 0.0;
    for (std::size_t j = 0; j < 3; ++j) r += minv[i * 3 + j] * p_half[j];
    // The test forms M^-1 explicitly and sums in its own order, so the dense position is compared
    // with a tolerance, not bit for bit.
    EXPECT_NEAR(sd.q[i], before.q[i] + eps * r, 1e-15) << i;
  }
  // eps = 0: same position and momentum, a fresh evaluation.
  HmcState z = before;
  const int calls = s.model.calls;
  ASSERT_TRUE(diag.step_impl(z, 0.0));
  EXPECT_EQ(z.q, before.q);
  EXPECT_EQ(z.p, before.p);
  // A zero step is not short-circuited: it costs one model call like any other step.
  EXPECT_EQ(s.model.calls, calls + 1);
}

// The step that also gives the kinetic energy: the state exactly as step_impl leaves it,
// on a plain posterior (the model's numbers used as the potential's) and on one with a
// bounded parameter and a normal prior (the log density's numbers negated); the energy
// summed in four running totals by index mod 4.
TEST(Leapfrog, StepWithKineticMatchesStepAndItsEnergy) {
  // Six entries make one full group of four and a remainder of two, so the running totals are
  // tested on a length that is not a multiple of four.
  const std::vector<double> m{0.1, 0.0, 1.7, 2.0, 0.6, 1.0};
  const std::vector<double> q0{0.7, -0.2, 1.1, 0.4, -1.3, 0.9};
  const std::vector<double> p0{0.7, 0.3, -0.9, 1.2, -0.4, 0.05};
  for (const bool plain : {true, false}) {
    FnModel model = normals_model({1.0, 0.5, 2.0, 1.5, 0.8, 3.0});
    if (!plain) model.bounds = {{-kInf, kInf}, {0.0, kInf}, {-kInf, kInf}, {-2.0, 3.0}, {-kInf, kInf}, {-kInf, kInf}};
    PosteriorOf s(model);
    if (!plain) {
      ASSERT_TRUE(s.post->set_priors({kr::sampling::posterior::Prior::normal(0.5, 2.0),
                                      kr::sampling::posterior::Prior::flat(), kr::sampling::posterior::Prior::flat(),
                                      kr::sampling::posterior::Prior::flat(), kr::sampling::posterior::Prior::flat(),
                                      kr::sampling::posterior::Prior::normal(-1.0, 0.5)}));
    }
    const LeapfrogIntegrator integ(Metric::diagonal(m), *s.post, 0.3);
    for (const double eps : {0.3, -0.45}) {
      HmcState a = *integ.init_state(q0);
      a.p = p0;
      // The copy is taken once the momentum is set, so both kinds of step start from identical
      // states and can be compared exactly.
      HmcState b = a;
      ASSERT_TRUE(integ.step_impl(a, eps));
      auto k = integ.step_with_kinetic(b, eps);
      ASSERT_TRUE(k);
      EXPECT_EQ(b.q, a.q) << plain;
      EXPECT_EQ(b.p, a.p) << plain;
      EXPECT_EQ(b.grad_potential, a.grad_potential) << plain;
      EXPECT_EQ(b.potential, a.potential) << plain;
      std::vector<double> t(6);
      for (std::size_t i = 0; i < 6; ++i) t[i] = (m[i] * a.p[i]) * a.p[i];
      // Totals 0 and 1 hold two terms each, totals 2 and 3 one each, and they are joined as (0 +
      // 1) + (2 + 3). Floating-point addition is not associative, so another order could miss this
      // equality.
      EXPECT_EQ(*k, 0.5 * (((t[0] + t[4]) + (t[1] + t[5])) + (t[2] + t[3])));
      EXPECT_EQ(*k, kr::sampling::hmc::kinetic_energy_lanes(integ.metric(), a.p));
      // kinetic_energy is held only to a relative tolerance here, so on a diagonal metric the two
      // energy functions should not be swapped where exact results matter.
      EXPECT_NEAR(*k, kr::sampling::hmc::kinetic_energy(integ.metric(), a.p), 1e-15 * *k);
    }
  }
  // A dense metric: step_impl and kinetic_energy as they are.
  PosteriorOf s(normals_model({1.0, 0.5, 2.0}));
  const Metric dense = Metric::dense(3, {1.0, 0.0, 0.0, 0.5, 2.0, 0.0, -0.3, 0.1, 0.7});
  const LeapfrogIntegrator integ(dense, *s.post, 0.3);
  HmcState a = *integ.init_state({0.7, -0.2, 1.1});
  a.p = {0.7, 0.3, -0.9};
  HmcState b = a;
  ASSERT_TRUE(integ.step_impl(a, 0.3));
  auto k = integ.step_with_kinetic(b, 0.3);
  ASSERT_TRUE(k);
  EXPECT_EQ(b.q, a.q);
  EXPECT_EQ(b.p, a.p);
  EXPECT_EQ(*k, kr::sampling::hmc::kinetic_energy(dense, a.p));
  // On a dense metric both energy functions agree exactly; the separate totals matter only for the
  // diagonal one.
  EXPECT_EQ(kr::sampling::hmc::kinetic_energy_lanes(dense, a.p), *k);
}

TEST(Leapfrog, FailuresAndPointsOutsideTheSupport) {
  // The model fails beyond x = 1 with a chosen error.
  for (const bool not_finite : {false, true}) {
    FnModel m = normals_model({1.0});
    // The validation error stands for a point outside the support, which the step accepts with an
    // infinite potential. The computation error stands for a real failure, which must reach the
    // caller unchanged.
    const Error e = not_finite ? Error::validation("x must contain only finite values") : Error::computation("boom");
    m.f = [e](std::span<const double> x) -> Result<double> {
      if (x[0] > 1.0) return kr::fail(e);
      return 0.5 * x[0] * x[0];
    };
    PosteriorOf s(m);
    const LeapfrogIntegrator integ(Metric::unit_diagonal(1), *s.post, 1.0);
    HmcState st = *integ.init_state({0.5});
    // The half kick gives 2 - 0.5 * 0.5 = 1.75 and the drift moves q to 0.5 + 1.75 = 2.25, beyond
    // 1, so the evaluation at the new point fails.
    st.p = {2.0};
    HmcState fused = st;
    auto r = integ.step_impl(st, 1.0);
    auto k = integ.step_with_kinetic(fused, 1.0);
    EXPECT_EQ(k.has_value(), r.has_value());
    EXPECT_EQ(fused.q, st.q);
    EXPECT_EQ(fused.p, st.p);
    EXPECT_EQ(fused.potential, st.potential);
    const double p_half = 2.0 - 0.5 * 0.5;
    if (not_finite) {
      ASSERT_TRUE(r);
      EXPECT_EQ(st.potential, kInf);
      // Outside the support the second half kick changes nothing, so the momentum stays at 1.75
      // and the kinetic energy is finite, 1.53125, beside the infinite potential.
      EXPECT_EQ(st.p[0], p_half);
      EXPECT_EQ(*k, 0.5 * p_half * p_half);
    } else {
      EXPECT_EQ(k.error(), e);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), e);
      // A failed step does not roll back: q and p have already moved, while the potential 0.5^2 /
      // 2 = 0.125 and the gradient 0.5 still belong to the old point. The state is then
      // inconsistent, so a caller that wants to go on needs its own copy from before the step.
      EXPECT_EQ(st.q[0], 0.5 + p_half);
      EXPECT_EQ(st.p[0], p_half);
      EXPECT_EQ(st.potential, 0.125);
      EXPECT_EQ(st.grad_potential[0], 0.5);
    }
  }
}

}  // namespace
