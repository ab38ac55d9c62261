// The microcanonical velocity kernels, the norm-preserving leapfrog, the MAMS transition
// and its step-size search. Oracles: the closed forms of the velocity update (the exact
// solution of the velocity equation and its kinetic change), the geometry of the refresh (unit norm, fixed angle), the
// distribution of a uniform unit vector (Beta(1/2, (n-1)/2) for u_1^2), and exactness of
// the transition from exact draws (E[exp(-e)] = 1, the target left invariant,
// reversibility of the integrator).

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/math/distributions/beta.hpp>
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "platform/chacha_rng.hpp"
#include "platform/variates.hpp"
#include "sampling/hmc/integrator.hpp"
#include "sampling/mams/kernels.hpp"
#include "sampling/mams/step_size.hpp"
#include "sampling/mams/transition.hpp"
#include "support/fn_model.hpp"
#include "support/posterior_over.hpp"

namespace {

using kr::Error;
using kr::Result;
using kr::platform::ChaCha12Rng;
using kr::sampling::hmc::HmcState;
using namespace kr::sampling::mams;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double norm(const std::vector<double>& v) {
  long double s = 0.0L;
  for (double x : v) s += static_cast<long double>(x) * x;
  return static_cast<double>(std::sqrt(s));
}

std::vector<double> random_unit(ChaCha12Rng& rng, std::size_t n) {
  std::vector<double> u(n);
  for (double& v : u) v = kr::platform::standard_normal(rng);
  const double r = norm(u);
  for (double& v : u) v /= r;
  return u;
}

// A model given by closures; bounds open unless set.
using kr::test::FnModel;

// Independent normals with standard deviations s.
FnModel gaussian(std::vector<double> s) {
  return kr::test::independent_normals(std::vector<double>(s.size(), 0.0), s);
}

using Target = kr::test::PosteriorOver<FnModel>;

// The state at q on the posterior, velocity u.
HmcState state_at(const Target& t, std::vector<double> q, std::vector<double> u) {
  auto r = t.post->logpdf_grad_unconstrained(q);
  EXPECT_TRUE(r.has_value());
  HmcState s;
  s.q = std::move(q);
  s.p = std::move(u);
  s.potential = -r->first;
  s.grad_potential = r->second;
  for (double& v : s.grad_potential) v = -v;
  return s;
}

bool same_state(const HmcState& a, const HmcState& b) {
  auto bits = [](const std::vector<double>& x, const std::vector<double>& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!(x[i] == y[i] || (std::isnan(x[i]) && std::isnan(y[i])))) return false;
    }
    return true;
  };
  return bits(a.q, b.q) && bits(a.p, b.p) && bits(a.grad_potential, b.grad_potential) &&
         (a.potential == b.potential || (std::isnan(a.potential) && std::isnan(b.potential)));
}

std::vector<double> negated(std::vector<double> v) {
  for (double& x : v) x = -x;
  return v;
}

// The refresh the transition makes, replayed on a copy of the generator.
std::vector<double> refreshed(std::vector<double> u, ChaCha12Rng& rng, double eps, double l) {
  partial_velocity_refresh_sphere(u, rng, eps, l);
  return u;
}

// Kolmogorov-Smirnov p-value (asymptotic) of sorted samples against a cdf.
double ks_pvalue(std::vector<double> x, const std::function<double(double)>& cdf) {
  std::sort(x.begin(), x.end());
  const double n = static_cast<double>(x.size());
  double d = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double f = cdf(x[i]);
    d = std::max({d, f - static_cast<double>(i) / n, static_cast<double>(i + 1) / n - f});
  }
  const double t = d * (std::sqrt(n) + 0.12 + 0.11 / std::sqrt(n));
  double p = 0.0;
  for (int k = 1; k < 100; ++k) p += 2.0 * ((k % 2) ? 1.0 : -1.0) * std::exp(-2.0 * k * k * t * t);
  return std::clamp(p, 0.0, 1.0);
}

// ---------------------------------------------------------------------------------------
// b_step

TEST(MamsBStep, ClosedFormOnRandomInputs) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(42);
  for (std::size_t d = 2; d <= 50; ++d) {
    HmcState s;
    s.q.assign(d, 0.0);
    s.p = random_unit(rng, d);
    s.grad_potential.resize(d);
    std::vector<double> scale(d);
    for (std::size_t i = 0; i < d; ++i) {
      s.grad_potential[i] = 3.0 * kr::platform::standard_normal(rng);
      scale[i] = std::exp(kr::platform::standard_normal(rng));
    }
    const double h = 0.05 + rng.uniform01();
    const double m = static_cast<double>(d) - 1.0;
    // The direct computation in long double.
    long double e2 = 0.0L;
    for (std::size_t i = 0; i < d; ++i) e2 += std::pow(static_cast<long double>(scale[i]) * s.grad_potential[i], 2);
    const long double e = std::sqrt(e2);
    std::vector<long double> ghat(d);
    long double c = 0.0L;
    for (std::size_t i = 0; i < d; ++i) {
      ghat[i] = static_cast<long double>(scale[i]) * s.grad_potential[i] / e;
      c += ghat[i] * s.p[i];
    }
    const long double delta = static_cast<long double>(h) * e / m;
    const long double expected_dk = m * std::log(std::cosh(delta) - c * std::sinh(delta));
    std::vector<long double> v(d);
    long double vn = 0.0L;
    for (std::size_t i = 0; i < d; ++i) {
      v[i] = s.p[i] - ghat[i] * (std::sinh(delta) + c * (1.0L - std::cosh(delta)));
      vn += v[i] * v[i];
    }
    vn = std::sqrt(vn);

    const double dk = b_step(s, scale, h, m);
    EXPECT_NEAR(dk, static_cast<double>(expected_dk), 1e-12 * std::max(1.0, std::abs(static_cast<double>(expected_dk))))
        << "d=" << d;
    for (std::size_t i = 0; i < d; ++i) {
      EXPECT_NEAR(s.p[i], static_cast<double>(v[i] / vn), 1e-12) << "d=" << d << " i=" << i;
    }
    EXPECT_NEAR(norm(s.p), 1.0, 1e-14);
  }
}

TEST(MamsBStep, EdgeCases) {
  const std::vector<double> scale{2.0, 0.5, 1.0};
  const std::vector<double> g{0.3, -4.0, 1.0};
  auto with = [&](std::vector<double> u, std::vector<double> grad) {
    HmcState s;
    s.q.assign(grad.size(), 0.0);
    s.p = std::move(u);
    s.grad_potential = std::move(grad);
    return s;
  };
  std::vector<double> ghat{0.6, -2.0, 1.0};
  const double e = norm(ghat);
  for (double& v : ghat) v /= e;

  // Empty state and zero gradient: nothing changes.
  HmcState empty;
  EXPECT_EQ(b_step(empty, {}, 0.1, 1.0), 0.0);
  HmcState zero = with({1.0, 0.0, 0.0}, {0.0, 0.0, 0.0});
  EXPECT_EQ(b_step(zero, scale, 0.1, 2.0), 0.0);
  EXPECT_EQ(zero.p, (std::vector<double>{1.0, 0.0, 0.0}));

  // u = -g/e: the velocity already points downhill; dK = m delta = h e.
  HmcState down = with(negated(ghat), g);
  EXPECT_NEAR(b_step(down, scale, 0.1, 2.0), 0.1 * e, 1e-15);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(down.p[i], -ghat[i], 1e-15);
  // u = g/e: dK = -h e, velocity kept while 2 exp(-2 delta) > 1e-12.
  HmcState up = with(ghat, g);
  EXPECT_NEAR(b_step(up, scale, 0.1, 2.0), -0.1 * e, 1e-14);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(up.p[i], ghat[i], 1e-14);
  // ... and reset to -g/e when the update cancels to nothing.
  HmcState reset = with(ghat, g);
  (void)b_step(reset, scale, 100.0, 2.0);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(reset.p[i], (-scale[i] * g[i]) / e);
  // u orthogonal to g: m ln cosh(delta).
  std::vector<double> orth{ghat[1], -ghat[0], 0.0};
  const double on = norm(orth);
  for (double& v : orth) v /= on;
  HmcState side = with(orth, g);
  EXPECT_NEAR(b_step(side, scale, 0.3, 2.0), 2.0 * std::log(std::cosh(0.3 * e / 2.0)), 1e-13);
  // A NaN gradient gives NaN, not a fault.
  HmcState bad = with({1.0, 0.0, 0.0}, {kNaN, 1.0, 0.0});
  EXPECT_TRUE(std::isnan(b_step(bad, scale, 0.1, 2.0)));
  EXPECT_TRUE(std::isnan(bad.p[0]));
}

// ---------------------------------------------------------------------------------------
// Refresh and unit vector

TEST(MamsVelocity, RefreshTurnsByTheFixedAngle) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(5);
  for (std::size_t n = 2; n <= 50; n += 3) {
    const std::vector<double> u = random_unit(rng, n);
    for (const double eps : {0.01, 0.4, 2.0}) {
      std::vector<double> v = u;
      partial_velocity_refresh_sphere(v, rng, eps, 1.7);
      EXPECT_NEAR(norm(v), 1.0, 1e-12);
      double dot = 0.0;
      for (std::size_t i = 0; i < n; ++i) dot += u[i] * v[i];
      EXPECT_NEAR(dot, std::cos(eps / 1.7), 1e-12) << n << " " << eps;
    }
  }
  // The draws are n ziggurat normals in order.
  const ChaCha12Rng start = ChaCha12Rng::seed_from_u64(9);
  ChaCha12Rng a = start;
  std::vector<double> v{0.6, 0.8, 0.0};
  partial_velocity_refresh_sphere(v, a, 0.1, 1.0);
  ChaCha12Rng b = start;
  for (int i = 0; i < 3; ++i) (void)kr::platform::standard_normal(b);
  EXPECT_EQ(a.next_u64(), b.next_u64());
}

TEST(MamsVelocity, RefreshAndUnitVectorEdges) {
  const ChaCha12Rng start = ChaCha12Rng::seed_from_u64(1);
  // Empty: nothing drawn.
  ChaCha12Rng a = start;
  std::vector<double> empty;
  partial_velocity_refresh_sphere(empty, a, 0.1, 1.0);
  EXPECT_TRUE(sample_unit_vector(0, a).empty());
  ChaCha12Rng fresh = start;
  EXPECT_EQ(a.next_u64(), fresh.next_u64());
  // One coordinate: +-1 kept, one variate consumed.
  for (const double s : {1.0, -1.0}) {
    ChaCha12Rng r = start;
    std::vector<double> one{s};
    partial_velocity_refresh_sphere(one, r, 0.5, 1.0);
    EXPECT_EQ(one[0], s);
    ChaCha12Rng b = start;
    (void)kr::platform::standard_normal(b);
    EXPECT_EQ(r.next_u64(), b.next_u64());
  }
  // One-dimensional unit vector: the sign of the draw.
  ChaCha12Rng r = start;
  ChaCha12Rng b = start;
  const double z = kr::platform::standard_normal(b);
  const std::vector<double> one = sample_unit_vector(1, r);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NEAR(one[0], z > 0 ? 1.0 : -1.0, 2.3e-16);
  // A NaN angle gives a NaN velocity; an infinite L keeps it.
  ChaCha12Rng c = start;
  std::vector<double> v{0.6, 0.8};
  partial_velocity_refresh_sphere(v, c, kNaN, 1.0);
  EXPECT_TRUE(std::isnan(v[0]));
  std::vector<double> w{0.6, 0.8};
  partial_velocity_refresh_sphere(w, c, 0.1, kInf);
  EXPECT_NEAR(w[0], 0.6, 1e-15);
  EXPECT_NEAR(w[1], 0.8, 1e-15);
}

TEST(MamsVelocity, UnitVectorIsUniformOnTheSphere) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(2024);
  for (const std::uint64_t n : {2u, 3u, 10u, 50u}) {
    std::vector<double> first_sq;
    for (int k = 0; k < 20000; ++k) {
      const std::vector<double> u = sample_unit_vector(n, rng);
      ASSERT_NEAR(norm(u), 1.0, 1e-14);
      first_sq.push_back(u[0] * u[0]);
    }
    const boost::math::beta_distribution<double> beta(0.5, (static_cast<double>(n) - 1.0) / 2.0);
    EXPECT_GT(ks_pvalue(first_sq, [&](double x) { return boost::math::cdf(beta, std::clamp(x, 0.0, 1.0)); }), 1e-4)
        << "n=" << n;
  }
}

// ---------------------------------------------------------------------------------------
// Leapfrog and exactness

// The 10-D anisotropic Gaussian of the exactness checks: variances 1, 1e4, ... alternating
// with a spread, sampled with a scale that is deliberately off by a factor per coordinate.
struct Aniso {
  std::vector<double> sd;
  std::vector<double> scale;
  Target target;
  static std::vector<double> sds(std::size_t d) {
    std::vector<double> s(d);
    for (std::size_t i = 0; i < d; ++i) s[i] = (i % 2 == 0 ? 1.0 : 100.0) * (1.0 + 0.1 * static_cast<double>(i));
    return s;
  }
  explicit Aniso(std::size_t d) : sd(sds(d)), target(gaussian(sds(d))) {
    for (std::size_t i = 0; i < d; ++i) scale.push_back(sd[i] * (i % 3 == 0 ? 0.7 : 1.3));
  }
  std::vector<double> exact_draw(ChaCha12Rng& rng) const {
    std::vector<double> x(sd.size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = sd[i] * kr::platform::standard_normal(rng);
    return x;
  }
};

TEST(MamsExactness, MeanOfExpMinusEnergyErrorIsOne) {
  const Aniso a(10);
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(77);
  const double l = std::sqrt(10.0);
  const double eps = 0.6;
  const int n = 200000;
  double sum = 0.0;
  double sum2 = 0.0;
  int divergent = 0;
  for (int k = 0; k < n; ++k) {
    const HmcState s = state_at(a.target, a.exact_draw(rng), sample_unit_vector(10, rng));
    const auto r = mams_transition(s, 5, *a.target.post, a.scale, eps, l, rng);
    if (!std::isfinite(r.energy_error)) ++divergent;
    const double w = std::exp(-r.energy_error);
    sum += w;
    sum2 += w * w;
  }
  const double mean = sum / n;
  const double se = std::sqrt((sum2 / n - mean * mean) / n);
  EXPECT_EQ(divergent, 0);
  EXPECT_NEAR(mean, 1.0, 4.0 * se) << "se " << se;
  EXPECT_LT(se, 0.02);
}

TEST(MamsExactness, OneTransitionLeavesTheTargetInvariant) {
  const Aniso a(6);
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(123);
  const int n = 20000;
  std::vector<std::vector<double>> coords(6);
  std::vector<double> r2;
  int accepted = 0;
  for (int k = 0; k < n; ++k) {
    const HmcState s = state_at(a.target, a.exact_draw(rng), sample_unit_vector(6, rng));
    const auto r = mams_transition(s, 8, *a.target.post, a.scale, 0.9, 3.0, rng);
    accepted += r.accepted ? 1 : 0;
    double q2 = 0.0;
    for (std::size_t i = 0; i < 6; ++i) {
      const double z = r.state.q[i] / a.sd[i];
      coords[i].push_back(z);
      q2 += z * z;
    }
    r2.push_back(q2);
  }
  // A transition that always rejects would pass trivially.
  EXPECT_GT(accepted, n / 4);
  EXPECT_LT(accepted, n);
  const boost::math::normal_distribution<double> normal;
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_GT(ks_pvalue(coords[i], [&](double x) { return boost::math::cdf(normal, x); }), 1e-4) << i;
  }
  const boost::math::chi_squared_distribution<double> chi2(6.0);
  EXPECT_GT(ks_pvalue(r2, [&](double x) { return boost::math::cdf(chi2, x); }), 1e-4);
}

// The funnel in non-centred form is too easy; the centred funnel (v, x_i ~ N(0, e^v)) is
// the hard geometry for the reversibility check.
FnModel funnel(std::size_t d) {
  FnModel m;
  m.n = d;
  m.f = [](std::span<const double> x) -> Result<double> {
    const double v = x[0];
    double s = v * v / 18.0;
    for (std::size_t i = 1; i < x.size(); ++i) s += 0.5 * x[i] * x[i] * std::exp(-v) + 0.5 * v;
    return s;
  };
  m.g = [](std::span<const double> x) -> Result<std::vector<double>> {
    const double v = x[0];
    std::vector<double> g(x.size());
    g[0] = v / 9.0;
    for (std::size_t i = 1; i < x.size(); ++i) {
      g[0] += -0.5 * x[i] * x[i] * std::exp(-v) + 0.5;
      g[i] = x[i] * std::exp(-v);
    }
    return g;
  };
  return m;
}

TEST(MamsLeapfrog, ReversibleWithNegatedEnergyError) {
  for (const bool use_funnel : {false, true}) {
    const Aniso a(10);
    const Target t(use_funnel ? funnel(10) : gaussian(Aniso::sds(10)));
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(8);
    std::vector<double> q0 = use_funnel ? std::vector<double>(10, 0.3) : a.exact_draw(rng);
    const std::vector<double> scale = use_funnel ? std::vector<double>(10, 1.0) : a.scale;
    HmcState s = state_at(t, q0, sample_unit_vector(10, rng));
    const double u0 = s.potential;
    double k = 0.0;
    for (int i = 0; i < 20; ++i) {
      double dk = 0.0;
      ASSERT_TRUE(mams_leapfrog_step(*t.post, s, scale, 0.1, dk));
      k += dk;
      EXPECT_NEAR(norm(s.p), 1.0, 1e-13);
    }
    const double e_forward = (s.potential - u0) + k;
    s.p = negated(s.p);
    const double u1 = s.potential;
    double kb = 0.0;
    for (int i = 0; i < 20; ++i) {
      double dk = 0.0;
      ASSERT_TRUE(mams_leapfrog_step(*t.post, s, scale, 0.1, dk));
      kb += dk;
    }
    for (std::size_t i = 0; i < 10; ++i) EXPECT_NEAR(s.q[i], q0[i], 1e-9 * std::max(1.0, std::abs(q0[i])));
    EXPECT_NEAR((s.potential - u1) + kb, -e_forward, 1e-9);
  }
}

TEST(MamsLeapfrog, OneDimensionalRoad) {
  // Exponential rate (0, inf) under the exp bijector: log density at z is
  // -(lambda T - D ln lambda) + z with lambda = e^z.
  FnModel m;
  m.n = 1;
  m.bounds = {{0.0, kInf}};
  m.f = [](std::span<const double> x) -> Result<double> { return 2.0 * x[0] - 3.0 * std::log(x[0]); };
  m.g = [](std::span<const double> x) -> Result<std::vector<double>> {
    return std::vector<double>{2.0 - 3.0 / x[0]};
  };
  const Target t(m);
  HmcState s = state_at(t, {0.1}, {-1.0});
  double dk = 1.0;
  ASSERT_TRUE(mams_leapfrog_step(*t.post, s, std::vector<double>{1e6}, 0.25, dk));
  EXPECT_EQ(dk, 0.0);
  EXPECT_EQ(s.q[0], -1.0 * 0.25 + 0.1);  // the scale is not applied
  EXPECT_EQ(s.p, (std::vector<double>{-1.0}));
  const double lam = std::exp(s.q[0]);
  EXPECT_NEAR(s.potential, 2.0 * lam - 3.0 * std::log(lam) - s.q[0], 1e-14);
  EXPECT_NEAR(s.grad_potential[0], (2.0 - 3.0 / lam) * lam - 1.0, 1e-14);

  // A finite log density with a gradient refused as not finite: zero gradient, step goes on.
  FnModel g = m;
  g.g = [](std::span<const double>) -> Result<std::vector<double>> {
    return kr::fail(Error::validation("grad must contain only finite values"));
  };
  const Target tg(g);
  HmcState sg = state_at(t, {0.1}, {1.0});
  ASSERT_TRUE(mams_leapfrog_step(*tg.post, sg, std::vector<double>{1.0}, 0.25, dk));
  ASSERT_EQ(sg.grad_potential.size(), 1u);
  EXPECT_EQ(sg.grad_potential[0], 0.0);
  EXPECT_TRUE(std::signbit(sg.grad_potential[0]));
  // The same text in a Computation error fails the step.
  FnModel c = m;
  c.g = [](std::span<const double>) -> Result<std::vector<double>> {
    return kr::fail(Error::computation("grad must contain only finite values"));
  };
  const Target tc(c);
  HmcState sc = state_at(t, {0.1}, {1.0});
  EXPECT_FALSE(mams_leapfrog_step(*tc.post, sc, std::vector<double>{1.0}, 0.25, dk));
}

// ---------------------------------------------------------------------------------------
// Transition outcomes

TEST(MamsTransition, OutcomeTable) {
  const Target t(gaussian({1.0, 2.0}));
  const std::vector<double> scale{1.0, 1.0};
  const ChaCha12Rng start = ChaCha12Rng::seed_from_u64(31);
  const HmcState s = state_at(t, {0.5, -1.0}, {0.6, 0.8});

  // n_steps = 0: accepted, energy error 0, no uniform drawn.
  {
    ChaCha12Rng rng = start;
    ChaCha12Rng replay = start;
    const auto u = refreshed(s.p, replay, 0.3, 1.5);
    const auto r = mams_transition(s, 0, *t.post, scale, 0.3, 1.5, rng);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.energy_error, 0.0);
    EXPECT_EQ(r.n_leapfrog, 0u);
    EXPECT_EQ(r.state.p, u);
    EXPECT_EQ(r.state.q, s.q);
    EXPECT_EQ(rng.next_u64(), replay.next_u64());
  }
  // n_steps = 0 with a non-finite start potential: rejected, NaN, reversed velocity.
  {
    HmcState bad = s;
    bad.potential = kInf;
    ChaCha12Rng rng = start;
    ChaCha12Rng replay = start;
    const auto u = refreshed(s.p, replay, 0.3, 1.5);
    const auto r = mams_transition(bad, 0, *t.post, scale, 0.3, 1.5, rng);
    EXPECT_FALSE(r.accepted);
    EXPECT_TRUE(std::isnan(r.energy_error));
    EXPECT_EQ(r.state.p, negated(u));
    EXPECT_EQ(r.state.potential, kInf);
  }
  // n_steps = 0 with a non-finite position: divergent.
  {
    HmcState bad = s;
    bad.q[1] = kNaN;
    ChaCha12Rng rng = start;
    const auto r = mams_transition(bad, 0, *t.post, scale, 0.3, 1.5, rng);
    EXPECT_EQ(r.energy_error, kInf);
    EXPECT_EQ(r.n_leapfrog, 0u);
    EXPECT_FALSE(r.accepted);
  }
  // A start potential that is not finite with steps: divergent after the first step.
  {
    HmcState bad = s;
    bad.potential = kNaN;
    ChaCha12Rng rng = start;
    const auto r = mams_transition(bad, 4, *t.post, scale, 0.3, 1.5, rng);
    EXPECT_EQ(r.energy_error, kInf);
    EXPECT_EQ(r.n_leapfrog, 1u);
  }
  // A normal run: the result's numbers replay a hand-driven trajectory and the Metropolis
  // draw; the input is unchanged.
  for (const std::uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    const HmcState before = s;
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(seed);
    ChaCha12Rng replay = rng;
    const auto r = mams_transition(s, 6, *t.post, scale, 1.1, 1.5, rng);
    EXPECT_TRUE(same_state(s, before));
    HmcState w = s;
    w.p = refreshed(s.p, replay, 1.1, 1.5);
    const auto u0 = w.p;
    double k = 0.0;
    for (int i = 0; i < 6; ++i) {
      double dk = 0.0;
      ASSERT_TRUE(mams_leapfrog_step(*t.post, w, scale, 1.1, dk));
      k = k + dk;
    }
    const double e = (w.potential - s.potential) + k;
    EXPECT_EQ(r.energy_error, e);
    EXPECT_EQ(r.n_leapfrog, 6u);
    const bool accept = e <= 0.0 || std::exp(-e) > replay.uniform01();
    EXPECT_EQ(r.accepted, accept);
    EXPECT_TRUE(same_state(r.state, accept ? w : HmcState{s.q, negated(u0), s.grad_potential, s.potential}));
    EXPECT_EQ(rng.next_u64(), replay.next_u64());
  }
}

// A 2-D model that fails (or returns a given value) from the k-th evaluation on.
struct Scripted {
  int fail_from = 1 << 30;
  Error error = Error::computation("boom");
  double value_after = kNaN;
  bool value_mode = false;
};

FnModel scripted(const std::shared_ptr<int>& calls, Scripted sc) {
  FnModel m = gaussian({1.0, 1.0});
  auto f0 = m.f;
  m.f = [calls, sc, f0](std::span<const double> x) -> Result<double> {
    const int k = (*calls)++;
    if (k >= sc.fail_from) {
      if (sc.value_mode) return sc.value_after;
      return kr::fail(sc.error);
    }
    return f0(x);
  };
  return m;
}

TEST(MamsTransition, DivergenceCountsAndEnergyBound) {
  const std::vector<double> scale{1.0, 1.0};
  struct Case {
    const char* what;
    Scripted sc;
    std::uint64_t n_leapfrog;
  };
  const std::vector<Case> cases = {
      {"first step fails", {0}, 0},
      {"step 2 fails", {2}, 2},
      {"not-finite validation error diverges too", {1, Error::validation("x must contain only finite values")}, 1},
      {"NaN log density at step 3", {3, Error::computation(""), kNaN, true}, 3},
      {"energy error above 1000 after step 1", {1, Error::computation(""), 2000.0, true}, 2},
  };
  for (const auto& c : cases) {
    auto calls = std::make_shared<int>(0);
    const Target t(scripted(calls, c.sc));
    const Target plain(gaussian({1.0, 1.0}));
    const HmcState s = state_at(plain, {0.1, 0.2}, {1.0, 0.0});
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(3);
    ChaCha12Rng replay = rng;
    const auto u = refreshed(s.p, replay, 0.2, 1.0);
    const auto r = mams_transition(s, 5, *t.post, scale, 0.2, 1.0, rng);
    EXPECT_EQ(r.energy_error, kInf) << c.what;
    EXPECT_EQ(r.n_leapfrog, c.n_leapfrog) << c.what;
    EXPECT_FALSE(r.accepted) << c.what;
    EXPECT_TRUE(same_state(r.state, HmcState{s.q, negated(u), s.grad_potential, s.potential})) << c.what;
    EXPECT_EQ(rng.next_u64(), replay.next_u64()) << c.what << ": no acceptance draw";
  }
  // Exactly 1000 is not divergent (and then rejected: exp(-1000) = 0); the next double is.
  for (const double e : {1000.0, std::nextafter(1000.0, kInf)}) {
    FnModel m;
    m.n = 2;
    // Constant gradient zero, so the kinetic sum is 0 and e = U(end) - U(start).
    m.f = [e](std::span<const double> x) -> Result<double> { return x[0] == 0.0 && x[1] == 0.0 ? 0.0 : e; };
    m.g = [](std::span<const double>) -> Result<std::vector<double>> { return std::vector<double>{0.0, 0.0}; };
    const Target t(m);
    const HmcState s = state_at(t, {0.0, 0.0}, {1.0, 0.0});
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(1);
    const auto r = mams_transition(s, 1, *t.post, scale, 0.1, 1.0, rng);
    if (e == 1000.0) {
      EXPECT_EQ(r.energy_error, 1000.0);
      EXPECT_FALSE(r.accepted);
    } else {
      EXPECT_EQ(r.energy_error, kInf);
    }
    EXPECT_EQ(r.n_leapfrog, 1u);
  }
}

// The transition as its pieces define it: the refresh, the leapfrog steps one at a time
// (each through b_step), the divergence rules and the Metropolis draw.
MamsTransitionResult stepwise_transition(const HmcState& s, std::uint64_t n, const Target& t,
                                         const std::vector<double>& scale, double eps, double l, ChaCha12Rng& rng) {
  HmcState w = s;
  w.p = refreshed(s.p, rng, eps, l);
  const HmcState back{s.q, negated(w.p), s.grad_potential, s.potential};
  double k = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) {
    double dk = 0.0;
    if (!mams_leapfrog_step(*t.post, w, scale, eps, dk)) return {back, kInf, i, false};
    k = k + dk;
    const double e = (w.potential - s.potential) + k;
    if (e > 1000.0 || !std::isfinite(e)) return {back, kInf, i + 1, false};
  }
  for (const double v : w.q) {
    if (!std::isfinite(v)) return {back, kInf, n, false};
  }
  const double e = (w.potential - s.potential) + k;
  if (!std::isfinite(e)) return {back, e, n, false};
  if (e <= 0.0 || std::exp(-e) > rng.uniform01()) return {w, e, n, true};
  return {back, e, n, false};
}

TEST(MamsTransition, EqualsStepwiseTransitionBitForBit) {
  // The transition fuses its passes over the coordinates; every number must still be the
  // one the separate steps give, in accepted, rejected and divergent outcomes.
  using Start = std::function<HmcState(const Target&, ChaCha12Rng&)>;
  auto random_start = [](double spread, std::size_t d) -> Start {
    return [spread, d](const Target& t, ChaCha12Rng& rng) {
      std::vector<double> q(d);
      for (double& v : q) v = spread * kr::platform::standard_normal(rng);
      return state_at(t, q, sample_unit_vector(d, rng));
    };
  };
  auto random_scale = [](std::size_t d, std::size_t extra) {
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(d);
    std::vector<double> s(d + extra);
    for (double& v : s) v = std::exp(0.5 * kr::platform::standard_normal(rng));
    return s;
  };
  // Zero gradient (a flat region) for x_0 >= 0, a unit normal elsewhere.
  FnModel half_flat;
  half_flat.n = 5;
  half_flat.f = [](std::span<const double> x) -> Result<double> {
    double v = 0.0;
    for (const double xi : x) v += 0.5 * xi * xi;
    return x[0] < 0.0 ? v : 0.0;
  };
  half_flat.g = [](std::span<const double> x) -> Result<std::vector<double>> {
    return x[0] < 0.0 ? std::vector<double>(x.begin(), x.end()) : std::vector<double>(x.size(), 0.0);
  };
  // A huge gradient exactly along the velocity: the update's norm underflows to zero and
  // the velocity is reset to -g_hat (the kinetic change is -inf, so the step diverges).
  FnModel steep;
  steep.n = 2;
  steep.f = [](std::span<const double> x) -> Result<double> { return 1e300 * x[0]; };
  steep.g = [](std::span<const double>) -> Result<std::vector<double>> { return std::vector<double>{1e300, 0.0}; };
  struct Case {
    const char* what;
    FnModel model;
    std::vector<double> scale;
    double eps;
    double l;
    std::uint64_t n;
    Start start;
  };
  const std::vector<Case> cases = {
      {"2-D normal", gaussian({1.0, 2.0}), {1.0, 1.0}, 1.1, 1.5, 6, random_start(1.0, 2)},
      {"10-D anisotropic, scales off", gaussian(Aniso::sds(10)), Aniso(10).scale, 0.6, std::sqrt(10.0), 5,
       [](const Target&, ChaCha12Rng& rng) {
         const Aniso a(10);
         return state_at(a.target, a.exact_draw(rng), sample_unit_vector(10, rng));
       }},
      {"17-D anisotropic, large steps", gaussian(Aniso::sds(17)), Aniso(17).scale, 2.5, 4.0, 7,
       [](const Target&, ChaCha12Rng& rng) {
         const Aniso a(17);
         return state_at(a.target, a.exact_draw(rng), sample_unit_vector(17, rng));
       }},
      {"10-D centred funnel", funnel(10), random_scale(10, 0), 0.4, 3.0, 8, random_start(0.8, 10)},
      {"64-D normal, longer scale list", gaussian(std::vector<double>(64, 1.0)), random_scale(64, 3), 0.7, 8.0, 16,
       random_start(1.0, 64)},
      {"flat half-space", half_flat, random_scale(5, 0), 0.5, 2.0, 6, random_start(0.3, 5)},
      {"gradient along the velocity", steep, {1.0, 1.0}, 0.5, kInf, 3,
       [](const Target& t, ChaCha12Rng&) { return state_at(t, {0.0, 0.0}, {1.0, 0.0}); }},
  };
  int outcomes[3] = {0, 0, 0};  // accepted, rejected, divergent
  for (const auto& c : cases) {
    const Target t(c.model);
    ChaCha12Rng draws = ChaCha12Rng::seed_from_u64(11);
    for (int k = 0; k < 40; ++k) {
      const HmcState s = c.start(t, draws);
      ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(100 + k);
      ChaCha12Rng replay = rng;
      const auto r = mams_transition(s, c.n, *t.post, c.scale, c.eps, c.l, rng);
      const auto x = stepwise_transition(s, c.n, t, c.scale, c.eps, c.l, replay);
      ++outcomes[x.accepted ? 0 : std::isfinite(x.energy_error) ? 1 : 2];
      ASSERT_TRUE(same_state(r.state, x.state)) << c.what << " draw " << k;
      ASSERT_TRUE(r.energy_error == x.energy_error || (std::isnan(r.energy_error) && std::isnan(x.energy_error)))
          << c.what << " draw " << k << ": " << r.energy_error << " vs " << x.energy_error;
      ASSERT_EQ(r.n_leapfrog, x.n_leapfrog) << c.what;
      ASSERT_EQ(r.accepted, x.accepted) << c.what;
      ASSERT_EQ(rng.next_u64(), replay.next_u64()) << c.what;
    }
  }
  // Every outcome was exercised.
  EXPECT_GT(outcomes[0], 0);
  EXPECT_GT(outcomes[1], 0);
  EXPECT_GT(outcomes[2], 0);
}

TEST(MamsTransition, InconsistentLengthsDiverge) {
  // A model whose gradient is one entry short, a start state whose gradient or velocity is,
  // too few scales: the transition diverges at once and returns the start, never reading
  // past a vector.
  FnModel short_grad = gaussian({1.0, 1.0, 1.0});
  short_grad.g = [](std::span<const double> x) -> Result<std::vector<double>> {
    return std::vector<double>(x.begin(), x.end() - 1);
  };
  const Target t(short_grad);
  const Target good(gaussian({1.0, 1.0, 1.0}));
  const HmcState s = state_at(good, {0.1, 0.2, 0.3}, {0.0, 1.0, 0.0});
  const std::vector<double> scale{1.0, 1.0, 1.0};
  HmcState cut_grad = s;
  cut_grad.grad_potential.pop_back();
  HmcState cut_velocity = s;
  cut_velocity.p.pop_back();
  struct Case {
    const char* what;
    const Target* target;
    const HmcState* start;
    std::vector<double> scale;
  };
  const std::vector<Case> cases = {
      {"model gradient short", &t, &s, scale},
      {"start gradient short", &good, &cut_grad, scale},
      {"start velocity short", &good, &cut_velocity, scale},
      {"scales short", &good, &s, {1.0, 1.0}},
  };
  for (const auto& c : cases) {
    HmcState w = *c.start;
    double dk = 0.0;
    EXPECT_FALSE(mams_leapfrog_step(*c.target->post, w, c.scale, 0.1, dk)) << c.what;
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(9);
    ChaCha12Rng replay = rng;
    const auto r = mams_transition(*c.start, 4, *c.target->post, c.scale, 0.1, 1.0, rng);
    EXPECT_EQ(r.energy_error, kInf) << c.what;
    EXPECT_EQ(r.n_leapfrog, 0u) << c.what;
    EXPECT_FALSE(r.accepted) << c.what;
    const auto u = refreshed(c.start->p, replay, 0.1, 1.0);
    const HmcState back{c.start->q, negated(u), c.start->grad_potential, c.start->potential};
    EXPECT_TRUE(same_state(r.state, back)) << c.what;
  }
}

TEST(MamsTransition, LowDimensionsAndHostileInput) {
  // Dimension 1: energy error is the potential change alone; velocity kept.
  {
    const Target t(gaussian({1.0}));
    const HmcState s = state_at(t, {0.3}, {1.0});
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(4);
    const auto r = mams_transition(s, 3, *t.post, std::vector<double>{5.0}, 0.2, 1.0, rng);
    const double q = ((0.3 + 0.2) + 0.2) + 0.2;
    EXPECT_NEAR(r.energy_error, 0.5 * q * q - 0.5 * 0.3 * 0.3, 1e-15);
    EXPECT_EQ(r.state.p, r.accepted ? std::vector<double>{1.0} : std::vector<double>{-1.0});
  }
  // Dimension 0 state on a 1-D model: the first step fails at the length check.
  {
    const Target t(gaussian({1.0}));
    HmcState s;
    s.potential = 0.0;
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(4);
    const auto r = mams_transition(s, 3, *t.post, {}, 0.2, 1.0, rng);
    EXPECT_EQ(r.energy_error, kInf);
    EXPECT_EQ(r.n_leapfrog, 0u);
  }
  // NaN / infinite eps, L, gradients and potentials: divergent or rejected, input intact.
  const Target t(gaussian({1.0, 1.0, 1.0}));
  const HmcState good = state_at(t, {0.1, 0.2, 0.3}, {0.0, 1.0, 0.0});
  struct Case {
    const char* what;
    double eps;
    double l;
    std::function<void(HmcState&)> spoil;
  };
  const std::vector<Case> cases = {
      {"NaN eps", kNaN, 1.0, [](HmcState&) {}},
      {"infinite eps", kInf, 1.0, [](HmcState&) {}},
      {"NaN L", 0.1, kNaN, [](HmcState&) {}},
      {"NaN gradient", 0.1, 1.0, [](HmcState& s) { s.grad_potential[1] = kNaN; }},
      {"infinite gradient", 0.1, 1.0, [](HmcState& s) { s.grad_potential[0] = kInf; }},
      {"NaN potential", 0.1, 1.0, [](HmcState& s) { s.potential = kNaN; }},
  };
  for (const auto& c : cases) {
    HmcState s = good;
    c.spoil(s);
    const HmcState before = s;
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(2);
    const auto r = mams_transition(s, 4, *t.post, std::vector<double>{1.0, 1.0, 1.0}, c.eps, c.l, rng);
    EXPECT_FALSE(r.accepted) << c.what;
    EXPECT_EQ(r.energy_error, kInf) << c.what;
    EXPECT_TRUE(same_state(s, before)) << c.what;
    EXPECT_EQ(r.state.q, s.q) << c.what;
  }
  // A longer scale vector: entries past d ignored.
  ChaCha12Rng r1 = ChaCha12Rng::seed_from_u64(6);
  ChaCha12Rng r2 = r1;
  const auto a = mams_transition(good, 4, *t.post, std::vector<double>{1.0, 2.0, 0.5}, 0.3, 1.0, r1);
  const auto b = mams_transition(good, 4, *t.post, std::vector<double>{1.0, 2.0, 0.5, kNaN}, 0.3, 1.0, r2);
  EXPECT_TRUE(same_state(a.state, b.state));
  EXPECT_EQ(a.energy_error, b.energy_error);
}

// ---------------------------------------------------------------------------------------
// Step-size search

struct Script {
  std::vector<int> accepted_per_batch;  // cycles if shorter than the batches run
  std::vector<std::uint64_t> ns;
  std::vector<double> epss;
  int calls = 0;
  bool operator()(std::uint64_t n, double eps) {
    const int batch = calls / 5;
    const int trial = calls % 5;
    if (trial == 0) {
      ns.push_back(n);
      epss.push_back(eps);
    }
    ++calls;
    return trial < accepted_per_batch[static_cast<std::size_t>(batch) % accepted_per_batch.size()];
  }
};

TEST(MamsStepSize, ScriptedSequences) {
  struct Case {
    const char* what;
    double l;
    std::vector<int> accepted;
    double result;
    std::vector<std::uint64_t> ns;
    int calls;
  };
  const double r2 = std::sqrt(2.0);
  const std::vector<Case> cases = {
      {"sqrt2, nothing accepted", r2, {0}, 0.00013810679320049756, {10, 20, 40, 80, 160, 320, 640, 1024, 1024, 1024}, 50},
      {"L = 1, nothing accepted: the floor", 1.0, {0}, 1e-4, {}, 50},
      {"sqrt2, all accepted: L / 2", r2, {5}, 0.5 * r2, {10, 7, 4, 3, 2, 2, 2, 2, 2, 2}, 50},
      {"L = 0.01, three accepted at once", 0.01, {3}, 0.005, {1}, 5},
      {"three batches grow, then four of five", r2, {5, 5, 5, 4}, 0.4772970773009195, {10, 7, 4, 3}, 20},
      {"L = 0.00025, nothing accepted", 0.00025, {0}, 1e-4, {1, 2, 3}, 50},
      {"L = 0.001, nothing accepted", 0.001, {0}, 1e-4, {1, 2}, 50},
  };
  for (const auto& c : cases) {
    Script s{c.accepted};
    const double eps = find_mams_step_size_with(c.l, std::ref(s));
    EXPECT_EQ(eps, c.result) << c.what;
    EXPECT_EQ(s.calls, c.calls) << c.what;
    for (std::size_t i = 0; i < c.ns.size(); ++i) EXPECT_EQ(s.ns[i], c.ns[i]) << c.what << " batch " << i;
  }
  // L = 0.001: batch 0 runs above U at 0.01, batch 1 at 0.0005.
  Script s{{0}};
  (void)find_mams_step_size_with(0.001, std::ref(s));
  EXPECT_EQ(s.epss[0], 0.01);
  EXPECT_EQ(s.epss[1], 0.0005);
  EXPECT_EQ(s.epss[2], 0.00025);
  // Alternating batches run all ten and end at the tenth change.
  Script alt{{5, 0}};
  const double e = find_mams_step_size_with(r2, std::ref(alt));
  EXPECT_EQ(alt.calls, 50);
  double expect = r2 / 10.0;
  for (int i = 0; i < 10; ++i) expect = std::fmin(std::fmax(expect * (i % 2 == 0 ? 1.5 : 0.5), 1e-4), 0.5 * r2);
  EXPECT_EQ(e, expect);
  // Step counts round half away from zero and saturate.
  EXPECT_EQ(mams_step_count(0.00025, 1e-4, 1024), 3u);
  EXPECT_EQ(mams_step_count(1.0, kNaN, 1024), 1u);
  EXPECT_EQ(mams_step_count(1.0, 0.0, 7), 7u);
  EXPECT_EQ(saturating_round_to_u64(-3.0), 0u);
  EXPECT_EQ(saturating_round_to_u64(1e300), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_round_to_u64(2.5), 3u);
}

TEST(MamsStepSize, RealTransitionsOnFlatAndFailingModels) {
  // Flat: zero gradient, every trial accepted with e = 0 -> L / 2.
  FnModel flat;
  flat.n = 2;
  flat.f = [](std::span<const double>) -> Result<double> { return 0.0; };
  flat.g = [](std::span<const double>) -> Result<std::vector<double>> { return std::vector<double>{0.0, 0.0}; };
  const Target tf(flat);
  const HmcState s = state_at(tf, {0.0, 0.0}, {1.0, 0.0});
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(1);
  EXPECT_EQ(find_mams_step_size(s, *tf.post, std::vector<double>{1.0, 1.0}, rng, std::sqrt(2.0)), 0.5 * std::sqrt(2.0));
  // Always failing after the start: every trial divergent.
  auto calls = std::make_shared<int>(0);
  const Target tb(scripted(calls, {1}));
  const HmcState sb = state_at(tb, {0.0, 0.0}, {1.0, 0.0});
  const HmcState before = sb;
  EXPECT_EQ(find_mams_step_size(sb, *tb.post, std::vector<double>{1.0, 1.0}, rng, std::sqrt(2.0)),
            0.00013810679320049756);
  EXPECT_TRUE(same_state(sb, before));
}

}  // namespace
