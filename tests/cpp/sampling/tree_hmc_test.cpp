// The No-U-Turn transition: the U-turn criteria, the subtree builder's counts and draws,
// the transition's stop rules and fallbacks, and its allocations.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "sampling/hmc/integrator.hpp"
#include "sampling/hmc/metric.hpp"
#include "sampling/tree_hmc/tree_hmc.hpp"
#include "platform/chacha_rng.hpp"
#include "platform/variates.hpp"
#include "support/allocation_hooks.hpp"
#include "support/posterior_over.hpp"

namespace {

using kr::test::allocation::count;
using kr::test::allocation::counting;
using kr::Result;
using kr::sampling::hmc::HmcState;
using kr::sampling::hmc::LeapfrogIntegrator;
using kr::sampling::hmc::Metric;
using kr::sampling::tree_hmc::build_tree;
using kr::sampling::tree_hmc::is_turning;
using kr::sampling::tree_hmc::is_turning_sum;
using kr::sampling::tree_hmc::tree_transition;
using kr::sampling::tree_hmc::TreeNode;
using kr::sampling::tree_hmc::TreeWorkspace;
using kr::platform::ChaCha12Rng;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// nll = |x|^2 / 2 with a scale per coordinate: x_i ~ N(0, scale_i).
struct Gaussian {
  std::vector<double> scale;
  std::uint64_t dim() const { return scale.size(); }
  std::vector<std::string> parameter_names() const { return std::vector<std::string>(scale.size(), "x"); }
  std::vector<double> parameter_init() const { return std::vector<double>(scale.size(), 0.0); }
  kr::core::Bounds parameter_bounds() const { return kr::core::Bounds(scale.size(), {-kInf, kInf}); }
  Result<double> nll(std::span<const double> x) const {
    double s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) s += 0.5 * (x[i] / scale[i]) * (x[i] / scale[i]);
    return s;
  }
  Result<std::vector<double>> grad_nll(std::span<const double> x) const {
    std::vector<double> g(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) g[i] = x[i] / (scale[i] * scale[i]);
    return g;
  }
};

// True when both generators give the same next outputs.
bool same_stream(ChaCha12Rng a, ChaCha12Rng b) {
  for (int i = 0; i < 8; ++i) {
    if (a.next_u64() != b.next_u64()) return false;
  }
  return true;
}

std::vector<double> random_vec(ChaCha12Rng& rng, std::size_t n) {
  std::vector<double> v(n);
  for (double& x : v) x = kr::platform::standard_normal(rng);
  return v;
}

// ---------------------------------------------------------------------------------------
// U-turn criteria

TEST(TreeHmcTurning, TableOfDiagonalCases) {
  const Metric one = Metric::unit_diagonal(1);
  struct Case {
    const char* name;
    std::vector<double> rho_a, rho_b, p_a, p_b, inv;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"products 1 and -0.2", {1}, {1}, {0.5}, {-0.1}, {1}, true},
      {"products 1 and 0 (zero is not turning)", {1}, {1}, {0.5}, {0.0}, {1}, false},
      {"momentum sum zero", {3}, {-3}, {5}, {-7}, {1}, false},
      {"NaN in one product", {1}, {1}, {kNaN}, {1}, {1}, true},
      {"overflowing finite product", {1e200}, {1e200}, {1e200}, {1e200}, {1}, true},
      {"zero inverse mass removes the coordinate", {1, 1}, {1, 1}, {-5, 1}, {-5, 1}, {0, 1}, false},
      {"negative inverse mass enters unchanged", {1}, {0}, {1}, {1}, {-1}, true},
      {"zero inverse mass facing infinity", {kInf}, {0}, {1}, {1}, {0}, true},
      {"sum of -1e-300 turns", {1e-150}, {0}, {-1e-150}, {1}, {1}, true},
  };
  for (const Case& c : cases) {
    const Metric m = Metric::diagonal(c.inv);
    EXPECT_EQ(is_turning_sum(c.rho_a, c.rho_b, c.p_a, c.p_b, m), c.expected) << c.name;
    EXPECT_EQ(is_turning_sum(c.rho_b, c.rho_a, c.p_b, c.p_a, m), c.expected) << c.name << " (swapped)";
    std::vector<double> rho(c.rho_a.size());
    for (std::size_t i = 0; i < rho.size(); ++i) rho[i] = c.rho_a[i] + c.rho_b[i];
    EXPECT_EQ(is_turning(rho, c.p_a, c.p_b, m), c.expected) << c.name << " (is_turning)";
  }
  EXPECT_FALSE(is_turning({}, {}, {}, Metric::unit_diagonal(0)));
  EXPECT_FALSE(is_turning({}, {}, {}, Metric::dense_identity(0)));
  EXPECT_FALSE(is_turning_sum({}, {}, {}, {}, Metric::unit_diagonal(0)));
  EXPECT_FALSE(is_turning_sum({}, {}, {}, {}, Metric::dense_identity(0)));
  EXPECT_FALSE(is_turning(std::vector<double>{2.0}, std::vector<double>{2.0}, std::vector<double>{2.0}, one));
}

TEST(TreeHmcTurning, SumFormAgreesWithSummedVectorOnRandomInputs) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(11);
  const std::size_t n = 5;
  // A dense factor with positive pivots, and the identity factor against unit diagonal.
  std::vector<double> chol(n * n, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c <= r; ++c) chol[r * n + c] = r == c ? 1.0 + 0.1 * r : 0.3 * kr::platform::standard_normal(rng);
  }
  const std::vector<Metric> metrics = {Metric::diagonal({0.5, 1.0, 2.0, 0.1, 3.0}), Metric::dense(n, chol)};
  int turned = 0;
  for (int trial = 0; trial < 200; ++trial) {
    const auto ra = random_vec(rng, n), rb = random_vec(rng, n), pa = random_vec(rng, n), pb = random_vec(rng, n);
    std::vector<double> sum(n);
    for (std::size_t i = 0; i < n; ++i) sum[i] = ra[i] + rb[i];
    for (const Metric& m : metrics) {
      const bool t = is_turning_sum(ra, rb, pa, pb, m);
      EXPECT_EQ(t, is_turning(sum, pa, pb, m));
      EXPECT_EQ(t, is_turning_sum(rb, ra, pb, pa, m));
      turned += t ? 1 : 0;
    }
    EXPECT_EQ(is_turning(sum, pa, pb, Metric::dense_identity(n)), is_turning(sum, pa, pb, Metric::unit_diagonal(n)));
  }
  EXPECT_GT(turned, 0);
  EXPECT_LT(turned, 400);
}

// ---------------------------------------------------------------------------------------
// Subtree builder

struct Chainlet {
  kr::test::PosteriorOver<Gaussian> post;
  LeapfrogIntegrator integrator;
  HmcState start;

  Chainlet(std::vector<double> scale, double eps, std::vector<double> q, std::vector<double> p)
      : post(Gaussian{std::move(scale)}),
        integrator(Metric::unit_diagonal(q.size()), *post.post, eps),
        start(*integrator.init_state(std::move(q))) {
    start.p = std::move(p);
  }
  double h0() const { return kr::sampling::hmc::hamiltonian(integrator.metric(), start); }
};

TEST(TreeHmcBuild, FullSubtreeCountsAndDraws) {
  Chainlet s({1.0, 1.0}, 0.01, {0.3, -0.2}, {1.0, 0.5});
  for (std::uint64_t depth : {0u, 1u, 3u}) {
    TreeWorkspace ws(2);
    ws.reserve_depth(depth);
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(5);
    ChaCha12Rng expected = rng;
    for (std::uint64_t k = 0; k + 1 < (1u << depth); ++k) (void)expected.next_u64();
    TreeNode node;
    node.resize(2);
    build_tree(s.integrator, s.start, depth, 1, s.integrator.metric(), s.h0(), rng, ws, node);
    EXPECT_EQ(node.n_leapfrog, 1u << depth) << depth;
    EXPECT_FALSE(node.diverging || node.turning) << depth;
    EXPECT_TRUE(same_stream(rng, expected)) << "2^d - 1 draws at depth " << depth;
    // Tiny energy errors: every leaf accepts almost surely, total weight ~ 2^d.
    EXPECT_NEAR(node.sum_accept_prob, static_cast<double>(1u << depth), 1e-3);
    EXPECT_NEAR(node.log_sum_weight, std::log(static_cast<double>(1u << depth)), 1e-3);
    // The right end lies 2^d steps forward, the left one step forward.
    if (depth > 0) EXPECT_GT(node.q_right[0], node.q_left[0]);
  }
}

TEST(TreeHmcBuild, BackwardBuildsMirrorForward) {
  Chainlet s({1.0}, 0.1, {0.0}, {1.0});
  TreeWorkspace ws(1);
  ws.reserve_depth(2);
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(1);
  TreeNode fwd, bwd;
  fwd.resize(1);
  bwd.resize(1);
  build_tree(s.integrator, s.start, 2, 1, s.integrator.metric(), s.h0(), rng, ws, fwd);
  build_tree(s.integrator, s.start, 2, -1, s.integrator.metric(), s.h0(), rng, ws, bwd);
  EXPECT_DOUBLE_EQ(fwd.q_right[0], -bwd.q_left[0]);
  EXPECT_DOUBLE_EQ(fwd.q_left[0], -bwd.q_right[0]);
  EXPECT_EQ(fwd.n_leapfrog, 4u);
  EXPECT_EQ(bwd.n_leapfrog, 4u);
}

TEST(TreeHmcBuild, DivergentLeafStopsTheSubtreeWithoutDraws) {
  // A step of 1e3 from momentum 1 lands where the potential is ~5e5: the first leaf
  // diverges (weight -inf, statistic 0) and no second half is built.
  Chainlet s({1.0}, 1e3, {0.0}, {1.0});
  TreeWorkspace ws(1);
  ws.reserve_depth(3);
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(2);
  const ChaCha12Rng before = rng;
  TreeNode node;
  node.resize(1);
  build_tree(s.integrator, s.start, 3, 1, s.integrator.metric(), s.h0(), rng, ws, node);
  EXPECT_TRUE(node.diverging);
  EXPECT_EQ(node.n_leapfrog, 1u);
  EXPECT_EQ(node.log_sum_weight, -kInf);
  EXPECT_EQ(node.sum_accept_prob, 0.0);
  EXPECT_TRUE(same_stream(rng, before));
}

TEST(TreeHmcBuild, EnergyDropIsNoDivergence) {
  // From q = 1000 at rest a step of 1 on the unit Gaussian lands at q = 500, p = -750: the
  // Hamiltonian falls from 500000 to 406250. Only a rise past the threshold diverges (as in
  // Stan and numpyro); a chain started far out must be free to fall towards the typical set.
  Chainlet s({1.0}, 1.0, {1000.0}, {0.0});
  TreeWorkspace ws(1);
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(2);
  TreeNode node;
  node.resize(1);
  build_tree(s.integrator, s.start, 0, 1, s.integrator.metric(), s.h0(), rng, ws, node);
  EXPECT_FALSE(node.diverging);
  EXPECT_DOUBLE_EQ(node.q_right[0], 500.0);
  EXPECT_DOUBLE_EQ(node.log_sum_weight, 500000.0 - 406250.0);
  EXPECT_EQ(node.sum_accept_prob, 1.0);
}

// ---------------------------------------------------------------------------------------
// Transition

TEST(TreeHmcTransition, StopRulesAndFallbacks) {
  {
    // Depth limit 0: nothing but the momentum is drawn; the state comes back.
    Chainlet s({1.0, 2.0}, 0.5, {0.4, 0.1}, {0.0, 0.0});
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(3);
    auto r = tree_transition(s.integrator, s.start, 0, rng);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->q, s.start.q);
    EXPECT_EQ(r->tree_depth, 0u);
    EXPECT_EQ(r->n_leapfrog, 0u);
    EXPECT_EQ(r->accept_prob, 0.0);
    EXPECT_FALSE(r->diverging);
    ChaCha12Rng expected = ChaCha12Rng::seed_from_u64(3);
    const std::vector<double> p = Metric::unit_diagonal(2).sample_momentum(expected);
    EXPECT_DOUBLE_EQ(r->energy, s.start.potential + 0.5 * (p[0] * p[0] + p[1] * p[1]));
    EXPECT_TRUE(same_stream(rng, expected));
  }
  {
    // A zero step size never turns: the trajectory reaches the depth limit.
    Chainlet s({1.0}, 0.0, {0.7}, {0.0});
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(4);
    auto r = tree_transition(s.integrator, s.start, 4, rng);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->tree_depth, 4u);
    EXPECT_EQ(r->n_leapfrog, 15u);
    EXPECT_FALSE(r->diverging);
    EXPECT_EQ(r->q, s.start.q);
    EXPECT_DOUBLE_EQ(r->accept_prob, 1.0);
  }
  {
    // A first step that diverges: the current point, depth 1, one step, divergent.
    Chainlet s({1.0}, 1e3, {0.2}, {0.0});
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(5);
    auto r = tree_transition(s.integrator, s.start, 10, rng);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->q, s.start.q);
    EXPECT_EQ(r->tree_depth, 1u);
    EXPECT_EQ(r->n_leapfrog, 1u);
    EXPECT_TRUE(r->diverging);
  }
  {
    // A start of infinite potential is refused.
    Chainlet s({1.0}, 0.1, {0.0}, {0.0});
    s.start.potential = kInf;
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(6);
    auto r = tree_transition(s.integrator, s.start, 10, rng);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Validation error: non-finite initial Hamiltonian in tree-based HMC transition");
  }
}

TEST(TreeHmcTransition, ReproducibleAndBounded) {
  Chainlet s({1.0, 0.1, 10.0}, 0.3, {0.5, 0.05, -3.0}, {0.0, 0.0, 0.0});
  ChaCha12Rng a = ChaCha12Rng::seed_from_u64(9);
  ChaCha12Rng b = ChaCha12Rng::seed_from_u64(9);
  HmcState state = s.start;
  TreeWorkspace ws(3);
  for (int i = 0; i < 50; ++i) {
    auto ra = tree_transition(s.integrator, state, 10, a, ws);
    ASSERT_TRUE(ra.has_value());
    auto rb = tree_transition(s.integrator, s.start, 10, b);
    ASSERT_TRUE(rb.has_value());
    EXPECT_EQ(state.q, rb->q);
    EXPECT_EQ(ra->n_leapfrog, rb->n_leapfrog);
    EXPECT_GE(ra->accept_prob, 0.0);
    EXPECT_LE(ra->accept_prob, 1.0);
    EXPECT_LE(ra->n_leapfrog, (1u << ra->tree_depth) - 1);
    s.start.q = state.q;
    s.start.grad_potential = state.grad_potential;
    s.start.potential = state.potential;
  }
}

// With three coordinates a unit diagonal and a dense identity factor give the same
// arithmetic everywhere (positions, kinetic energies, U-turn sums), so the transitions must
// agree bit for bit, although the diagonal road keeps leaves in the moving state, tests a
// join of two single points once and merges weights with one exponential while the dense
// road copies every leaf and makes all three tests. Short and long trajectories.
TEST(TreeHmcTransition, UnitDiagonalAndDenseIdentityDrawAlike) {
  for (const double eps : {0.4, 0.05}) {
    kr::test::PosteriorOver<Gaussian> post(Gaussian{{1.0, 0.3, 3.0}});
    LeapfrogIntegrator diag(Metric::unit_diagonal(3), *post.post, eps);
    LeapfrogIntegrator dense(Metric::dense_identity(3), *post.post, eps);
    HmcState sd = *diag.init_state({0.5, -0.2, 2.0});
    HmcState se = sd;
    ChaCha12Rng rd = ChaCha12Rng::seed_from_u64(31);
    ChaCha12Rng re = ChaCha12Rng::seed_from_u64(31);
    TreeWorkspace wd(3), we(3);
    std::uint64_t deepest = 0;
    for (int i = 0; i < 300; ++i) {
      auto td = tree_transition(diag, sd, 10, rd, wd);
      auto te = tree_transition(dense, se, 10, re, we);
      ASSERT_TRUE(td && te);
      ASSERT_EQ(sd.q, se.q) << eps << " transition " << i;
      ASSERT_EQ(td->energy, te->energy) << i;
      ASSERT_EQ(td->accept_prob, te->accept_prob) << i;
      ASSERT_EQ(td->n_leapfrog, te->n_leapfrog) << i;
      ASSERT_EQ(td->tree_depth, te->tree_depth) << i;
      deepest = std::max(deepest, td->tree_depth);
    }
    EXPECT_TRUE(same_stream(rd, re));
    EXPECT_GE(deepest, eps < 0.1 ? 6u : 2u) << eps;
  }
}

// The Gaussian with its gradient written in place: evaluations that allocate nothing.
struct InPlaceGaussian : Gaussian {
  Result<double> nll_grad_into(const InPlaceGaussian&, std::span<const double> x, std::span<double> g) const {
    double s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      s += 0.5 * (x[i] / scale[i]) * (x[i] / scale[i]);
      g[i] = x[i] / (scale[i] * scale[i]);
    }
    return s;
  }
};

// With a diagonal metric a transition allocates only inside the model's evaluations: the
// same number of allocations as n_leapfrog in-place gradient evaluations (the leapfrog's
// form), once the chain's workspace has reached the depth; none at all for a model that
// writes its gradient in place.
template <class M>
void expect_allocations_of_evaluations_only(M model, bool none) {
  kr::test::PosteriorOver<M> post(std::move(model));
  const std::size_t d = post.model.scale.size();
  LeapfrogIntegrator integrator(Metric::unit_diagonal(d), *post.post, 0.2);
  HmcState state = *integrator.init_state(std::vector<double>(d, 0.1));
  std::vector<double> grad(d);
  counting = true;
  count = 0;
  (void)post.post->logpdf_grad_unconstrained_into(state.q, grad);
  const std::size_t per_eval = count;
  counting = false;
  if (none) {
    ASSERT_EQ(per_eval, 0u);
  } else {
    ASSERT_GT(per_eval, 0u);
  }

  TreeWorkspace ws(d);
  ws.reserve_depth(10);
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(12);
  for (int i = 0; i < 30; ++i) {
    counting = true;
    count = 0;
    auto r = tree_transition(integrator, state, 10, rng, ws);
    counting = false;
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(count, per_eval * r->n_leapfrog) << "transition " << i;
  }
}

TEST(TreeHmcTransition, AllocatesNothingBeyondModelEvaluations) {
  expect_allocations_of_evaluations_only(Gaussian{std::vector<double>(20, 1.0)}, false);
  expect_allocations_of_evaluations_only(InPlaceGaussian{{std::vector<double>(20, 1.0)}}, true);
}

// The transition on a model that writes its gradient in place gives the same draws as on
// one whose gradient is copied out of nll_grad.
TEST(TreeHmcTransition, InPlaceGradientGivesTheSameDraws) {
  const std::vector<double> scale{1.0, 0.1, 10.0, 2.0};
  kr::test::PosteriorOver<Gaussian> a(Gaussian{scale});
  kr::test::PosteriorOver<InPlaceGaussian> b(InPlaceGaussian{{scale}});
  LeapfrogIntegrator ia(Metric::diagonal({1.0, 0.01, 100.0, 4.0}), *a.post, 0.4);
  LeapfrogIntegrator ib(Metric::diagonal({1.0, 0.01, 100.0, 4.0}), *b.post, 0.4);
  HmcState sa = *ia.init_state({0.5, 0.05, -3.0, 1.0});
  HmcState sb = *ib.init_state({0.5, 0.05, -3.0, 1.0});
  ChaCha12Rng ra = ChaCha12Rng::seed_from_u64(21);
  ChaCha12Rng rb = ChaCha12Rng::seed_from_u64(21);
  TreeWorkspace wa(4), wb(4);
  for (int i = 0; i < 40; ++i) {
    auto ta = tree_transition(ia, sa, 10, ra, wa);
    auto tb = tree_transition(ib, sb, 10, rb, wb);
    ASSERT_TRUE(ta && tb);
    EXPECT_EQ(sa.q, sb.q) << i;
    EXPECT_EQ(ta->energy, tb->energy) << i;
    EXPECT_EQ(ta->n_leapfrog, tb->n_leapfrog) << i;
  }
}

}  // namespace
