// The WALNUTS transition: option checks, span joins and their draws, the U-turn test, the
// micro-step levels (counts, reversibility) and the transition's stops and failures.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "models/benchmark/benchmark_models.hpp"
#include "platform/chacha_rng.hpp"
#include "platform/variates.hpp"
#include "sampling/hmc/integrator.hpp"
#include "sampling/hmc/metric.hpp"
#include "sampling/posterior/chain_start.hpp"
#include "sampling/walnuts/config.hpp"
#include "sampling/walnuts/span.hpp"
#include "sampling/walnuts/transition.hpp"
#include "support/fn_model.hpp"
#include "support/posterior_over.hpp"

namespace {

using kr::platform::ChaCha12Rng;
using kr::sampling::hmc::HmcState;
using kr::sampling::hmc::LeapfrogIntegrator;
using kr::sampling::hmc::Metric;
using namespace kr::sampling::walnuts;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Success maps to the text "ok", so one string comparison can check both accepted and refused
// options, and a failed check prints the text that came back.
std::string message(const kr::Result<void>& r) { return r ? std::string("ok") : r.error().message(); }

// Outputs consumed by `after` since `before`, in 32-bit words (up to 64).
int words_used(ChaCha12Rng before, const ChaCha12Rng& after) {
  // With k = 0 the streams are compared before any step, so a generator that was not touched gives
  // 0.
  for (int k = 0; k <= 64; ++k) {
    // Both probes are fresh copies, because the comparison draws from them. `after` must stay
    // where it is for the next k.
    ChaCha12Rng probe = before;
    ChaCha12Rng rest = after;
    bool same = true;
    // Four outputs in a row must agree, so a chance match of a single 32-bit word is not taken for
    // the same stream position.
    for (int i = 0; i < 4 && same; ++i) same = probe.next_u32() == rest.next_u32();
    if (same) return k;
    // `before` is a by-value parameter, so stepping it one word per round leaves the caller's
    // generator alone. After k rounds it stands k words past its start.
    before.next_u32();
  }
  // Reached when no offset from 0 to 64 words lines the two streams up. It can equal no expected
  // count, so the caller's check fails.
  return -1;
}

// The first row has two bad fields, depth 0 and micro 0, and expects the depth text, which pins
// the order of the checks. Changing that order changes which text a user sees.
TEST(WalnutsConfig, ChecksInOrderWithTheirTexts) {
  const double sub = std::numeric_limits<double>::denorm_min();
  struct Case {
    std::uint64_t depth, halvings, micro;
    double bound;
    const char* text;
  };
  // The product limit is inclusive: 1 * 2^32 and 2 * 2^31 pass, while 3 * 2^31 = 6442450944 and
  // 2^32 + 1 fail. The rows with 64 and with the largest 64-bit halvings matter because a shift of
  // a 64-bit value by 64 or more is undefined in C++, so the check has to refuse them without
  // forming the product that way.
  const Case cases[] = {
      {0, 4, 0, 2.0, "max_treedepth must be >= 1"},
      {10, 4, 0, 2.0, "min_micro_steps must be >= 1"},
      {10, 4, 1, 0.0, "max_energy_error must be finite and > 0"},
      {10, 4, 1, -0.0, "max_energy_error must be finite and > 0"},
      {10, 4, 1, kNaN, "max_energy_error must be finite and > 0"},
      {10, 4, 1, kInf, "max_energy_error must be finite and > 0"},
      {10, 4, 1, sub, "ok"},
      {10, 0, 1, 2.0, "ok"},
      {32, 32, 1, 2.0, "ok"},
      {33, 4, 1, 2.0, "max_treedepth must be <= 32"},
      {10, 33, 1, 2.0, "min_micro_steps * 2^max_step_halvings must be <= 2^32"},
      {10, 64, 1, 2.0, "min_micro_steps * 2^max_step_halvings must be <= 2^32"},
      {10, ~std::uint64_t{0}, 1, 2.0, "min_micro_steps * 2^max_step_halvings must be <= 2^32"},
      {10, 31, 2, 2.0, "ok"},
      {10, 31, 3, 2.0, "min_micro_steps * 2^max_step_halvings must be <= 2^32"},
      {10, 0, std::uint64_t{1} << 32, 2.0, "ok"},
      {10, 0, (std::uint64_t{1} << 32) + 1, 2.0, "min_micro_steps * 2^max_step_halvings must be <= 2^32"},
  };
  for (const Case& c : cases) {
    // The fields are set by position: depth, halvings, micro steps, energy bound. Reordering the
    // members of WalnutsConfig would change what these rows test.
    const WalnutsConfig config{c.depth, c.halvings, c.micro, c.bound};
    EXPECT_EQ(message(config.validate()), c.text) << c.depth << " " << c.halvings << " " << c.micro;
  }
}

TEST(WalnutsConfig, AdaptiveChecksAfterTheBase) {
  // Each call edits a fresh default configuration, so nothing carries over between checks and the
  // text depends only on the fields the lambda sets.
  auto with = [](auto edit) {
    AdaptiveWalnutsConfig c;
    edit(c);
    return message(c.validate());
  };
  // Both the base depth and target_accept are out of range here. The base's text must win.
  EXPECT_EQ(with([](auto& c) { c.base.max_treedepth = 0; c.target_accept = 2.0; }), "max_treedepth must be >= 1");
  // Both ends of the interval are refused, and so are negative zero and NaN, for which every
  // ordered comparison is false.
  for (double t : {0.0, -0.0, 1.0, kNaN}) {
    EXPECT_EQ(with([&](auto& c) { c.target_accept = t; }), "target_accept must be finite and in (0, 1)");
  }
  EXPECT_EQ(with([](auto& c) { c.target_accept = 0.999; }), "ok");
  for (double t : {0.0, -1.0, kInf, kNaN}) {
    EXPECT_EQ(with([&](auto& c) { c.target_tree_depth = t; }), "target_tree_depth must be finite and > 0");
  }
  // Unlike target_accept, this interval is closed, so 0 and 1 are both accepted.
  for (double j : {0.0, -0.0, 1.0}) EXPECT_EQ(with([&](auto& c) { c.stepsize_jitter = j; }), "ok");
  // nextafter gives the smallest double above 1, so the upper limit is tested without any slack.
  for (double j : {std::nextafter(1.0, 2.0), kInf, kNaN}) {
    EXPECT_EQ(with([&](auto& c) { c.stepsize_jitter = j; }), "stepsize_jitter must be finite and in [0, 1]");
  }
  const std::string exclusive = "init_jitter, init_jitter_rel, init_overdispersed_rel are mutually exclusive";
  EXPECT_EQ(with([](auto& c) { c.init_jitter = 0.5; c.init_jitter_rel = 0.1; }), exclusive);
  // A negative init_overdispersed_rel still counts as set and collides with init_jitter_rel. The
  // next two checks show that a negative or NaN init_jitter does not count, so the three options
  // are not treated alike.
  EXPECT_EQ(with([](auto& c) { c.init_jitter_rel = 0.1; c.init_overdispersed_rel = -3.0; }), exclusive);
  EXPECT_EQ(with([](auto& c) { c.init_jitter = -1.0; c.init_jitter_rel = 0.1; }), "ok");
  EXPECT_EQ(with([](auto& c) { c.init_jitter = kNaN; c.init_overdispersed_rel = 0.1; }), "ok");
  // The warm-up may raise the micro-step floor to floor(max_treedepth / target_tree_depth).
  const std::string floor_text =
      "max(min_micro_steps, floor(max_treedepth / target_tree_depth)) * 2^max_step_halvings must be <= 2^32";
  // floor(10 / 2.5) = 4, and 4 * 2^30 = 2^32 sits exactly on the limit. With a target of 1 the
  // floor becomes 10 and the same halvings go over it.
  EXPECT_EQ(with([](auto& c) { c.base.max_step_halvings = 30; c.target_tree_depth = 2.5; }), "ok");  // 4 * 2^30
  EXPECT_EQ(with([](auto& c) { c.base.max_step_halvings = 30; c.target_tree_depth = 1.0; }), floor_text);  // 10
  // 10 / 1e-300 is about 1e301, far beyond any 64-bit integer, so the quotient has to be bounded
  // before it is converted. The check after this one shows that it is refused even when there are
  // no halvings to multiply by.
  EXPECT_EQ(with([](auto& c) { c.base.max_step_halvings = 4; c.target_tree_depth = 1e-300; }), floor_text);
  EXPECT_EQ(with([](auto& c) { c.base.max_step_halvings = 0; c.target_tree_depth = 1e-300; }), floor_text);
  // The bound is the larger of the two floors: depth 14 gives 3 through the quotient, and in the
  // next check a min_micro_steps of 5 wins over the quotient at the default depth.
  EXPECT_EQ(micro_step_floor_bound([] { AdaptiveWalnutsConfig c; c.base.max_treedepth = 14; return c; }()), 3u);
  EXPECT_EQ(micro_step_floor_bound([] { AdaptiveWalnutsConfig c; c.base.min_micro_steps = 5; return c; }()), 5u);
}

// The same tuning object is edited from check to check, so a fault stays in place until a later
// line replaces it. Moving a line can therefore change which text is expected.
TEST(WalnutsConfig, RuntimeTuningChecks) {
  RuntimeWalnutsTuning t{Metric::unit_diagonal(3), 0.1, 1};
  EXPECT_EQ(message(t.validate(3)), "ok");
  t.step_size = kNaN;
  // The step size and the dimension are now both wrong. The step size is reported first, and the
  // dimension text appears only once the step size is repaired.
  t.metric = Metric::unit_diagonal(4);
  EXPECT_EQ(message(t.validate(3)), "WALNUTS step_size must be finite and > 0");
  t.step_size = 0.1;
  EXPECT_EQ(message(t.validate(3)), "WALNUTS metric dimension mismatch: expected 3, got 4");
  t.metric = Metric::diagonal({1.0, 0.0, 1.0});
  EXPECT_EQ(message(t.validate(3)), "WALNUTS diagonal inverse mass entries must be finite and > 0");
  // The dimension matches but the storage holds 8 values instead of 3 * 3 = 9. This has to be
  // caught before any entry is read by row and column.
  t.metric = Metric::dense(3, std::vector<double>(8, 1.0));
  EXPECT_EQ(message(t.validate(3)), "WALNUTS dense metric storage mismatch: expected 9, got 8");
  t.metric = Metric::dense(2, std::vector<double>(4, 1.0));
  EXPECT_EQ(message(t.validate(3)), "WALNUTS metric dimension mismatch: expected 3, got 2");
  t.metric = dense_identity_metric(3);
  // In row-major order index 1 is row 0, column 1, above the diagonal of the lower factor. The
  // entry must be finite even though a lower factor has only zeros there.
  t.metric.inv_mass_chol[1] = kInf;
  EXPECT_EQ(message(t.validate(3)), "WALNUTS dense metric entries must be finite");
  t.metric = dense_identity_metric(3);
  // Index 8 is row 2, column 2, the last diagonal entry. Zero is finite, so it passes the entry
  // check and is stopped by the separate rule for the diagonal.
  t.metric.inv_mass_chol[8] = 0.0;
  EXPECT_EQ(message(t.validate(3)), "WALNUTS dense metric Cholesky diagonal must be finite and > 0");
  t.metric = dense_identity_metric(3);
  t.min_micro_steps = 0;
  EXPECT_EQ(message(t.validate(3)), "WALNUTS min_micro_steps must be >= 1");
  // Dimension 0 is valid: an empty metric has no entry that could break a rule.
  const RuntimeWalnutsTuning empty{Metric::unit_diagonal(0), 0.5, 1};
  EXPECT_EQ(message(empty.validate(0)), "ok");
}

// Auto picks dense up to and including 32 dimensions and diagonal from 33 on, while an explicit
// choice holds at any size. Index 101 in the 100-dimensional factor is row 1, column 1, hence 1,
// and index 1 is off the diagonal, hence 0.
TEST(WalnutsConfig, InitialMetric) {
  EXPECT_TRUE(initial_metric(MetricType::Auto, 32).is_dense());
  EXPECT_EQ(initial_metric(MetricType::Auto, 32).inv_mass_chol.size(), 32u * 32u);
  EXPECT_FALSE(initial_metric(MetricType::Auto, 33).is_dense());
  EXPECT_EQ(initial_metric(MetricType::Auto, 33).inv_mass_diag, std::vector<double>(33, 1.0));
  EXPECT_TRUE(initial_metric(MetricType::Dense, 100).is_dense());
  EXPECT_EQ(initial_metric(MetricType::Dense, 100).inv_mass_chol[101], 1.0);
  EXPECT_EQ(initial_metric(MetricType::Dense, 100).inv_mass_chol[1], 0.0);
  EXPECT_TRUE(initial_metric(MetricType::Diagonal, 0).inv_mass_diag.empty());
  EXPECT_TRUE(initial_metric(MetricType::Dense, 0).is_dense());
}

// Builds a state by hand, without a model: the gradient is all zeros and the potential is whatever
// the caller passes, so the span tests control each number themselves.
HmcState point(std::vector<double> q, std::vector<double> p, double potential = 0.0) {
  HmcState s;
  // The gradient takes its length from q, so this must come before q is moved from.
  s.grad_potential.assign(q.size(), 0.0);
  s.q = std::move(q);
  s.p = std::move(p);
  s.potential = potential;
  return s;
}

// The log weight is handed over as given and not computed from p, so the kinetic energy plays no
// part. Tests can therefore set weights and momenta independently.
SpanW one_state(double q, double p, double log_weight) { return SpanW::from_state(point({q}, {p}, -log_weight), log_weight); }

TEST(WalnutsSpan, FromStateCopiesLeftAndProposal) {
  SpanW s = SpanW::from_state(point({1.0, 2.0}, {3.0, 4.0}, 5.0), -7.0);
  EXPECT_EQ(s.log_weight_left, -7.0);
  EXPECT_EQ(s.log_weight_right, -7.0);
  EXPECT_EQ(s.log_sum_weight, -7.0);
  // Changing the left end and the proposal must not reach the right end. If the three shared
  // storage, extending one end of a span would corrupt the others.
  s.left.q[0] = 9.0;
  s.proposal.q[1] = 9.0;
  EXPECT_EQ(s.right.q, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(s.proposal.potential, 5.0);
}

// The existing state sits at 0 and the extension at 1, so the separation is 1 and each end's
// product is its own momentum. A negative product is a turn, zero is not, and NaN or infinity
// counts as a turn so that a broken trajectory stops growing.
TEST(WalnutsSpan, UTurnTable) {
  const Metric unit = Metric::unit_diagonal(1);
  struct Case {
    double p_existing, p_extension;
    bool turned;
  };
  for (const Case& c : {Case{1.0, 1.0, false}, Case{-1.0, 1.0, true}, Case{0.0, 1.0, false}, Case{kNaN, 1.0, true},
                        Case{1.0, kInf, true}}) {
    const SpanW existing = SpanW::from_state(point({0.0}, {c.p_existing}), 0.0);
    const SpanW extension = SpanW::from_state(point({1.0}, {c.p_extension}), 0.0);
    EXPECT_EQ(is_uturn(true, existing, extension, unit), c.turned) << c.p_existing << " " << c.p_extension;
    // The same two points seen from a backward build: the span at 1 is now the existing one and
    // the span at 0 extends it to the left. The verdict must not depend on the direction of
    // growth.
    EXPECT_EQ(is_uturn(false, extension, existing, unit), c.turned);
    EXPECT_EQ(is_uturn(true, existing, extension, Metric::dense_identity(1)), c.turned);
  }
  // Equal outer positions: both sums zero, no U-turn; dimension 0 likewise.
  EXPECT_FALSE(is_uturn(true, one_state(2.0, -1.0, 0.0), one_state(2.0, 1.0, 0.0), unit));
  EXPECT_FALSE(is_uturn(true, SpanW::from_state(point({}, {}), 0.0), SpanW::from_state(point({}, {}), 0.0),
                        Metric::unit_diagonal(0)));
  // The dense test uses M^-1 dq: with L = [[1, 0], [-2, 1]] (M^-1 = [[1, -2], [-2, 5]]) the
  // momenta (1, 0) at both ends and dq = (1, 1) give p . M^-1 dq = -1: a U-turn the unit
  // metric would not see.
  const Metric dense = Metric::dense(2, {1.0, 0.0, -2.0, 1.0});
  // With the unit metric the product is simply p . dq = 1 * 1 + 0 * 1 = 1, so the same pair of
  // spans is no turn there. Only the metric differs between the two checks below.
  const SpanW a = SpanW::from_state(point({0.0, 0.0}, {1.0, 0.0}), 0.0);
  const SpanW b = SpanW::from_state(point({1.0, 1.0}, {1.0, 0.0}), 0.0);
  EXPECT_TRUE(is_uturn(true, a, b, dense));
  EXPECT_FALSE(is_uturn(true, a, b, Metric::unit_diagonal(2)));
}

// Covers both ways of choosing the proposal, with finite, infinite and NaN weights. The number of
// random words is part of the contract: a draw more or less would shift every later draw of a
// chain.
TEST(WalnutsSpan, CombineEdgeTable) {
  struct Case {
    bool biased;
    double a, b;
    int words;         // 32-bit words drawn
    double weight;     // the joined log weight (NaN: check skipped)
    int takes_newer;   // 1 always, 0 never, -1 depends on the draw
  };
  const double ln2 = std::log(2.0);
  // A join that draws takes one 64-bit output, hence 2 words. The row -3 against -1 under the
  // biased rule has the ratio e^2 > 1, so the newer proposal is certain, yet the draw is still
  // used. A newer weight that is -infinity or NaN leaves the older proposal and weight in place
  // without a draw.
  const Case cases[] = {
      {true, -1.0, -1.0, 2, -1.0 + ln2, 1},  {false, -1.0, -1.0, 2, -1.0 + ln2, -1},
      {true, -3.0, -1.0, 2, kNaN, 1},        {true, -1.0, -kInf, 0, -1.0, 0},
      {false, -1.0, -kInf, 0, -1.0, 0},      {true, -kInf, -kInf, 0, -kInf, 0},
      {false, -kInf, -kInf, 0, -kInf, 0},    {true, -1.0, kNaN, 0, -1.0, 0},
      {false, -1.0, kNaN, 0, -1.0, 0},       {false, kNaN, -1.0, 2, -1.0, 1},
      {true, kNaN, -1.0, 0, -1.0, 0},        {false, kInf, -1.0, 0, kInf, 0},
      {false, -1.0, kInf, 0, kInf, 0},
  };
  for (const Case& c : cases) {
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(5);
    const ChaCha12Rng before = rng;
    for (bool forward : {true, false}) {
      // Both directions start from the same stream position, so the word count is measured from
      // one known point and the direction cannot affect it.
      ChaCha12Rng r = before;
      // The older span sits at position 0 and the newer one at 5, so the position of the joined
      // proposal tells which span it came from.
      SpanW joined = combine_spans(r, c.biased, forward, one_state(0.0, 1.0, c.a), one_state(5.0, 2.0, c.b));
      EXPECT_EQ(words_used(before, r), c.words) << c.a << " " << c.b;
      // Rows whose expected weight is NaN skip this check, since NaN equals nothing, itself
      // included.
      if (!std::isnan(c.weight)) EXPECT_DOUBLE_EQ(joined.log_sum_weight, c.weight) << c.a << " " << c.b;
      if (c.takes_newer >= 0) EXPECT_EQ(joined.proposal.q[0] == 5.0, c.takes_newer == 1) << c.a << " " << c.b;
      // The ends follow the direction, each with its own weight.
      EXPECT_EQ(joined.left.q[0], forward ? 0.0 : 5.0);
      EXPECT_EQ(joined.right.q[0], forward ? 5.0 : 0.0);
      // A NaN end weight could not be compared for equality, so the end weights are checked only
      // when both inputs are numbers.
      if (!std::isnan(c.a) && !std::isnan(c.b)) {
        EXPECT_EQ(joined.log_weight_left, forward ? c.a : c.b);
        EXPECT_EQ(joined.log_weight_right, forward ? c.b : c.a);
      }
    }
  }
}

TEST(WalnutsSpan, CombineChoiceFrequencies) {
  // Multinomial: newer with w_b / (w_a + w_b); biased: min(1, w_b / w_a). 40000 joins each,
  // counts within 5 binomial standard deviations.
  struct Case {
    bool biased;
    double a, b;
  };
  for (const Case& c : {Case{false, 0.0, 0.0}, Case{false, -0.3, -1.7}, Case{true, 0.0, -0.7}, Case{true, -2.0, -3.5}}) {
    // Both biased rows have b < a, so the ratio is below 1 and needs no cap here: -0.7 against 0
    // gives about 0.497. The multinomial row -0.3, -1.7 gives 1 / (1 + e^1.4), about 0.198. A new
    // biased row with b > a would need the minimum with 1.
    const double p = c.biased ? std::exp(c.b - c.a) : std::exp(c.b) / (std::exp(c.a) + std::exp(c.b));
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(11);
    const int n = 40000;
    int newer = 0;
    for (int i = 0; i < n; ++i) {
      newer += combine_spans(rng, c.biased, true, one_state(0.0, 1.0, c.a), one_state(5.0, 1.0, c.b)).proposal.q[0] == 5.0;
    }
    // For p = 0.5 the standard deviation is sqrt(40000 * 0.25) = 100, so the count may lie between
    // 19500 and 20500. The seed is fixed, so the result repeats from run to run.
    EXPECT_NEAR(newer, n * p, 5.0 * std::sqrt(n * p * (1 - p))) << c.biased << " " << c.a << " " << c.b;
  }
}

// Two transitions in sequence: a NaN position is thrown away for the last good one, then a finite
// position is taken over and becomes the new last good one.
TEST(WalnutsSpan, RecoverGuardsNonFinitePositions) {
  HmcState state = point({1.0}, {7.0}, 2.0);
  std::vector<double> good_q{1.0}, good_g{0.5};
  double good_u = 2.0;
  WalnutsTransitionResult t;
  // Only the position is broken; the gradient and the potential are finite. They still have to be
  // replaced, because they belong to a point that is not kept.
  t.q = {kNaN};
  t.grad_potential = {3.0};
  t.potential = 4.0;
  t.tree_depth = 3;
  t.accept_prob = 0.9;
  t.energy = 6.0;
  WalnutsDrawStats s = recover_state_after_transition(state, t, good_q, good_u, good_g);
  // The result did not carry a divergence flag of its own; the NaN position alone sets it and
  // zeroes the acceptance. Depth and energy pass through, and the state's momentum stays 7.
  EXPECT_TRUE(s.diverging);
  EXPECT_EQ(s.accept_prob, 0.0);
  EXPECT_EQ(s.tree_depth, 3u);
  EXPECT_EQ(s.energy, 6.0);
  EXPECT_EQ(state.q, std::vector<double>{1.0});
  EXPECT_EQ(state.grad_potential, std::vector<double>{0.5});
  EXPECT_EQ(state.potential, 2.0);
  EXPECT_EQ(state.p, std::vector<double>{7.0});
  // A finite position is accepted even though the potential is infinite and the transition
  // diverged. The acceptance stays 0.9 this time, and the infinite potential is stored with its
  // position so the saved values belong together.
  t.q = {2.0};
  t.potential = kInf;
  t.diverging = true;
  s = recover_state_after_transition(state, t, good_q, good_u, good_g);
  EXPECT_TRUE(s.diverging);
  EXPECT_EQ(s.accept_prob, 0.9);
  EXPECT_EQ(good_q, std::vector<double>{2.0});
  EXPECT_EQ(good_u, kInf);
}

// Draws (q, p) exactly from N(0, I) x N(0, M) for a unit metric.
HmcState exact_gaussian_state(const LeapfrogIntegrator& integrator, ChaCha12Rng& rng, std::size_t d) {
  std::vector<double> q(d);
  for (double& v : q) v = kr::platform::standard_normal(rng);
  // init_state evaluates the potential and the gradient at q. The momentum has to be set
  // afterwards, because this call returns a whole new state.
  HmcState s = *integrator.init_state(q);
  s.p = integrator.metric().sample_momentum(rng);
  return s;
}

// Takes one macro step forward from each of 10000 random starts, then one backward from its end,
// and demands the start again at the same level. A macro step that could not be undone this way
// would break the balance the sampler's correctness rests on.
template <class Model>
void expect_reversible(Model model, std::size_t d, double eps, double bound, std::uint64_t halvings,
                       std::uint64_t micro, bool funnel, int min_fine) {
  kr::test::PosteriorOver<Model> over(std::move(model));
  const LeapfrogIntegrator integrator(Metric::unit_diagonal(d), *over.post, eps);
  const WalnutsConfig config{10, halvings, micro, bound};
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(2024);
  int accepted = 0, mismatches = 0, fine_levels = 0;
  for (int i = 0; i < 10000; ++i) {
    HmcState z = exact_gaussian_state(integrator, rng, d);
    if (funnel) {  // v ~ N(0, 3), x | v ~ N(0, e^v)
      z.q[0] = 3.0 * kr::platform::standard_normal(rng);
      for (std::size_t j = 1; j < d; ++j) z.q[j] = std::exp(z.q[0] / 2.0) * kr::platform::standard_normal(rng);
      // The funnel start changes q, so the potential and gradient must be evaluated again. The new
      // state does not keep the drawn momentum, which is therefore saved here and put back.
      const std::vector<double> p = z.p;
      z = *integrator.init_state(z.q);
      z.p = p;
    }
    const double w0 = -kr::sampling::hmc::hamiltonian(integrator.metric(), z);
    TransitionStats stats;
    MacroStep fwd = macro_step(integrator, z, w0, true, config, stats);
    // A refused forward step has no end to return from. The count of accepted ones is checked at
    // the end, so the test cannot pass by skipping everything.
    if (!fwd.accepted) continue;
    ++accepted;
    // From level 2 on there is more than one coarser level to rule out backwards. For B = 1 and
    // level 2 the forward tries take 1 + 2 + 4 = 7 leapfrog steps and the backward check 1 + 2 =
    // 3, so 10 in all.
    fine_levels += fwd.level >= 2;
    // The leapfrog counts of an accepted level k: B (2^(k+1) - 1) forward, B (2^k - 1) back.
    EXPECT_EQ(stats.n_leapfrog, micro * ((2u << fwd.level) - 1) + micro * ((1u << fwd.level) - 1));
    TransitionStats back_stats;
    MacroStep back = macro_step(integrator, fwd.state, fwd.log_weight, false, config, back_stats);
    // The level must match as well as the position: a return through another level would mean that
    // the two directions choose their step sizes differently.
    bool same = back.accepted && back.level == fwd.level;
    for (std::size_t j = 0; same && j < d; ++j) {
      // Rounding keeps the way back from being exact, so positions and momenta are compared within
      // 1e-9 and not bit for bit.
      same = std::fabs(back.state.q[j] - z.q[j]) <= 1e-9 && std::fabs(back.state.p[j] - z.p[j]) <= 1e-9;
    }
    mismatches += !same;
  }
  EXPECT_EQ(mismatches, 0) << "of " << accepted << " accepted";
  EXPECT_GT(accepted, 1000);
  EXPECT_GE(fine_levels, min_fine);  // the retrace is exercised
}

// A tighter energy bound forces finer levels: at the same eps of 1.95, a bound of 2 is asked for
// only one case at level 2 or above, while a bound of 0.1 must produce at least 1000.
TEST(WalnutsMacroStep, ForwardThenBackwardReturnsAtTheSameLevel) {
  expect_reversible(*kr::models::benchmark::StdNormalModel::make(1), 1, 1.95, 2.0, 4, 1, false, 1);
  expect_reversible(*kr::models::benchmark::StdNormalModel::make(1), 1, 1.95, 0.1, 4, 1, false, 1000);
  expect_reversible(*kr::models::benchmark::StdNormalModel::make(1), 1, 1.6, 0.02, 4, 2, false, 1000);
  expect_reversible(*kr::models::benchmark::StdNormalModel::make(10), 10, 1.2, 0.3, 4, 1, false, 1000);
  expect_reversible(*kr::models::benchmark::FunnelModel::make(2), 2, 0.8, 1.0, 4, 1, true, 10);
  expect_reversible(*kr::models::benchmark::FunnelModel::make(2), 2, 0.8, 0.1, 4, 1, true, 1000);
}

// True when the two lists hold the same doubles bit for bit.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Comparing bits tells 0.0 from -0.0 and treats a NaN as equal to the same NaN, neither of
    // which == would do.
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

TEST(WalnutsMacroStep, LevelsEndBitForBitWhereLeapfrogStepsEnd) {
  // A level of B micro steps ends where B plain leapfrog steps of a copy end, with the log
  // weight -H of that end, to the last bit: over an odd dimension (a lone last entry), unit,
  // uneven diagonal and dense metrics, both directions, a model on the whole line and one
  // with a bounded parameter (the log density's mapped path), starts near and far out, and
  // momenta so large that the level fails.
  kr::test::PosteriorOver<kr::models::benchmark::FunnelModel> funnel(*kr::models::benchmark::FunnelModel::make(5));
  kr::test::FnModel half = kr::test::independent_normals({0.5, -1.0, 2.0}, {1.0, 0.5, 3.0}, 1.0);
  // Only the first parameter is bounded below, at 0, so the mapped path is tested beside two
  // coordinates that need no mapping.
  half.bounds = {{0.0, kInf}, {-kInf, kInf}, {-kInf, kInf}};
  kr::test::PosteriorOver<kr::test::FnModel> bounded(std::move(half));
  struct Case {
    const kr::sampling::posterior::Posterior* post;
    std::size_t d;
    double eps;
  };
  const Case cases[] = {{funnel.post.get(), 5, 0.4}, {bounded.post.get(), 3, 0.7}};
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(77);
  int compared = 0, failed = 0;
  for (const Case& c : cases) {
    std::vector<double> uneven(c.d);
    // Neighbouring entries differ (0.3, 2.7, 0.3, ...), so a kernel that mixed up coordinates
    // would give a different end.
    for (std::size_t i = 0; i < c.d; ++i) uneven[i] = i % 2 == 0 ? 0.3 : 2.7;
    std::vector<double> chol(c.d * c.d, 0.0);  // an uneven lower factor
    for (std::size_t r = 0; r < c.d; ++r) {
      chol[r * c.d + r] = 1.1 + 0.3 * static_cast<double>(r);
      if (r > 0) chol[r * c.d + r - 1] = 0.7;
    }
    for (const Metric& metric : {Metric::unit_diagonal(c.d), Metric::diagonal(uneven), Metric::dense(c.d, chol)}) {
      const LeapfrogIntegrator integrator(metric, *c.post, c.eps);
      for (std::uint64_t micro : {1u, 3u}) {
        for (bool forward : {true, false}) {
          for (int i = 0; i < 100; ++i) {
            std::vector<double> q(c.d);
            for (double& v : q) v = (i < 80 ? 1.0 : 6.0) * kr::platform::standard_normal(rng);
            HmcState z = *integrator.init_state(q);
            z.p = metric.sample_momentum(rng);
            // Squaring momenta near 1e160 gives about 1e320, beyond the double range, so the
            // kinetic energy is infinite. These last 10 starts of each hundred exercise the
            // failing branch.
            if (i >= 90) {
              for (double& v : z.p) v *= 1e160;
            }
            const double w0 = -kr::sampling::hmc::hamiltonian(metric, z);
            TransitionStats stats;
            // With no halvings only level 0 is tried and there is no coarser level to check
            // backwards, so the count is exactly `micro`. The bound of 1e300 lets practically any
            // finite error pass.
            const MacroStep step = macro_step(integrator, z, w0, forward, WalnutsConfig{10, 0, micro, 1e300}, stats);
            EXPECT_EQ(stats.n_leapfrog, micro);
            HmcState ref = z;
            bool ok = true;
            // Each micro step of level 0 uses the full eps, negated for the backward direction.
            // The loop stops at the first failed step, and the reference weight then becomes
            // -infinity.
            for (std::uint64_t k = 0; k < micro && ok; ++k) ok = integrator.step_impl(ref, forward ? c.eps : -c.eps).has_value();
            const double w_ref = ok ? -kr::sampling::hmc::hamiltonian(metric, ref) : -kInf;
            // This is a fatal check because the states compared below mean something only when
            // both sides agree that the level succeeded.
            ASSERT_EQ(step.accepted, std::isfinite(w_ref) && std::fabs(w_ref - w0) <= 1e300) << i;
            if (!step.accepted) {
              ++failed;
              continue;
            }
            ++compared;
            EXPECT_TRUE(same_bits(step.state.q, ref.q)) << i;
            EXPECT_TRUE(same_bits(step.state.p, ref.p)) << i;
            EXPECT_TRUE(same_bits(step.state.grad_potential, ref.grad_potential)) << i;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(step.state.potential), std::bit_cast<std::uint64_t>(ref.potential));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(step.log_weight), std::bit_cast<std::uint64_t>(w_ref));
          }
        }
      }
    }
  }
  // The loops make 2 * 3 * 2 * 2 * 100 = 2400 comparisons at most. These two floors make sure that
  // both the succeeding and the failing branch really ran.
  EXPECT_GT(compared, 900);
  EXPECT_GT(failed, 0);
}

TEST(WalnutsMacroStep, IrreversibleStepsEndTheBuildWithoutADivergence) {
  // N(0, 1), eps 1.95, bound 2, A = 4: some starts pass the energy test only at a finer
  // level while a coarser one passes backwards from its end. Such a step is refused and ends
  // the span build as Irreversible; a step where no level passes ends it as Divergent.
  kr::test::PosteriorOver<kr::test::FnModel> over(kr::test::independent_normals({0.0}, {1.0}));
  const LeapfrogIntegrator integrator(Metric::unit_diagonal(1), *over.post, 1.95);
  const WalnutsConfig config{1, 4, 1, 2.0};
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(21);
  int irreversible = 0, divergent = 0;
  for (int i = 0; i < 4000; ++i) {
    HmcState z = *integrator.init_state({kr::platform::standard_normal(rng)});
    z.p = {kr::platform::standard_normal(rng)};
    const double w0 = -kr::sampling::hmc::hamiltonian(integrator.metric(), z);
    TransitionStats stats;
    const MacroStep step = macro_step(integrator, z, w0, true, config, stats);
    if (step.accepted) continue;
    // A level within the limit on a refused step means that a level did pass and was then rejected
    // by the backward check. When no level passes, the reported level lies beyond
    // max_step_halvings.
    EXPECT_EQ(step.irreversible, step.level <= config.max_step_halvings);
    // A build of depth 0 is a single macro step, so it must stop for the same reason that the
    // direct call gave. The state is moved into the span, so this has to follow the direct call
    // that still needs it.
    auto built = build_span_with_policy(integrator, rng, 0, true, SpanW::from_state(std::move(z), w0),
                                        integrator.metric(), stats, config);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), step.irreversible ? SpanBuildStop::Irreversible : SpanBuildStop::Divergent);
    (step.irreversible ? irreversible : divergent) += 1;
  }
  EXPECT_GT(irreversible, 0);
}

TEST(WalnutsMacroStep, CountsOfFailingAndRetracedLevels) {
  // x ~ N(0, 1) from q = 0, p = 10 with eps = 3: every level's energy error is far above
  // 1e-12 (B = 1, A = 4): 1 + 2 + 4 + 8 + 16 = 31 steps, one acceptance term, no state.
  kr::test::PosteriorOver<kr::test::FnModel> over(kr::test::independent_normals({0.0}, {1.0}));
  const LeapfrogIntegrator integrator(Metric::unit_diagonal(1), *over.post, 3.0);
  HmcState z = *integrator.init_state({0.0});
  z.p = {10.0};
  const double w0 = -kr::sampling::hmc::hamiltonian(integrator.metric(), z);
  TransitionStats stats;
  const MacroStep step = macro_step(integrator, z, w0, true, WalnutsConfig{10, 4, 1, 1e-12}, stats);
  EXPECT_FALSE(step.accepted);
  EXPECT_EQ(stats.n_leapfrog, 31u);
  // The acceptance statistic grows once per macro step, not once per level tried. Counting every
  // level would let hard steps dominate the average.
  EXPECT_EQ(stats.n_accept, 1u);
  // A = 0: one level of B steps only.
  TransitionStats one;
  // The same start with B = 3 and no halvings: the single level fails after its 3 steps, and
  // nothing finer is tried.
  macro_step(integrator, z, w0, true, WalnutsConfig{10, 0, 3, 1e-12}, one);
  EXPECT_EQ(one.n_leapfrog, 3u);
}

TEST(WalnutsMacroStep, FailingEvaluationsFailTheLevelNotTheStep) {
  // The model errs (not a "finite" error) beyond |x| > 1: levels whose path leaves fail.
  kr::test::FnModel m = kr::test::independent_normals({0.0}, {1.0});
  // The original function is copied out first, and the new one calls that copy. Calling m.f from
  // inside would make it call itself.
  auto f = m.f;
  m.f = [f](std::span<const double> x) -> kr::Result<double> {
    if (std::fabs(x[0]) > 1.0) return kr::fail(kr::Error::computation("boom"));
    return f(x);
  };
  auto g = m.g;
  m.g = [g](std::span<const double> x) -> kr::Result<std::vector<double>> {
    if (std::fabs(x[0]) > 1.0) return kr::fail(kr::Error::computation("boom"));
    return g(x);
  };
  kr::test::PosteriorOver<kr::test::FnModel> over(m);
  // The gradient is zero at 0, so one full step from there lands at 2 * p. Any momentum above 0.5
  // in size makes the coarsest level leave the allowed range, while a finer level may stay inside.
  const LeapfrogIntegrator integrator(Metric::unit_diagonal(1), *over.post, 2.0);
  HmcState z = *integrator.init_state({0.0});
  z.p = {1.0};
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(1);
  // Failed evaluations must stay inside the transition at any depth limit: the result has a value,
  // and its position is one the model could evaluate.
  for (std::uint64_t depth : {1u, 3u, 10u}) {
    auto r = walnuts_transition(integrator, z, WalnutsConfig{depth, 4, 1, 2.0}, rng);
    ASSERT_TRUE(r.has_value());
    EXPECT_LE(std::fabs(r->q[0]), 1.0);
  }
}

TEST(WalnutsMacroStep, NonFiniteGradientsEndInStopsNotErrors) {
  // NaN gradients beyond x > 0.5, an infinite potential below x < -0.5: momenta and
  // weights turn non-finite there; every transition ends in a stop, never an error.
  kr::test::FnModel m = kr::test::independent_normals({0.0}, {1.0});
  auto f = m.f;
  // The infinity is wrapped in a Result so that both branches of the conditional have the same
  // type. It is a successful evaluation with an infinite value, unlike the errors in the test
  // above.
  m.f = [f](std::span<const double> x) -> kr::Result<double> { return x[0] < -0.5 ? kr::Result<double>(kInf) : f(x); };
  auto g = m.g;
  m.g = [g](std::span<const double> x) -> kr::Result<std::vector<double>> {
    if (x[0] > 0.5) return std::vector<double>{kNaN};
    return g(x);
  };
  kr::test::PosteriorOver<kr::test::FnModel> over(m);
  const LeapfrogIntegrator integrator(Metric::unit_diagonal(1), *over.post, 0.7);
  const HmcState z = *integrator.init_state({0.0});
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(12);
  int diverging = 0;
  for (int i = 0; i < 300; ++i) {
    auto r = walnuts_transition(integrator, z, WalnutsConfig{10, 4, 1, 2.0}, rng);
    ASSERT_TRUE(r.has_value());
    // The draw must come from the stretch where both value and gradient are usable. Each of the
    // 300 transitions starts again from 0, so only the random stream differs between them.
    EXPECT_TRUE(std::isfinite(r->q[0]) && r->q[0] >= -0.5 && r->q[0] <= 0.5);
    diverging += r->diverging;
  }
  EXPECT_GT(diverging, 0);
}

TEST(WalnutsTransition, OptionErrorsComeBeforeAnyDraw) {
  kr::test::PosteriorOver<kr::test::FnModel> over(kr::test::independent_normals({0.0}, {1.0}));
  const LeapfrogIntegrator integrator(Metric::unit_diagonal(1), *over.post, 0.5);
  const HmcState z = *integrator.init_state({0.0});
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(3);
  const ChaCha12Rng before = rng;
  // 1 * 2^40 is over the limit of 2^32. The options have to be checked before the momentum is
  // drawn, or a refused call would still move the caller's stream.
  auto r = walnuts_transition(integrator, z, WalnutsConfig{10, 40, 1, 2.0}, rng);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "min_micro_steps * 2^max_step_halvings must be <= 2^32");
  EXPECT_EQ(words_used(before, rng), 0);
  HmcState outside = z;
  // Only the stored potential is changed, which makes the initial Hamiltonian infinite. That is an
  // error and not a divergence, because there is no valid energy to compare the trajectory with.
  outside.potential = kInf;
  r = walnuts_transition(integrator, outside, WalnutsConfig{}, rng);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Validation error: non-finite initial Hamiltonian in WALNUTS transition");
  EXPECT_GT(words_used(before, rng), 0);  // the momentum was drawn
}

TEST(WalnutsTransition, StopsAndStatistics) {
  kr::test::PosteriorOver<kr::test::FnModel> over(kr::test::independent_normals({0.0, 0.0}, {1.0, 1.0}));
  const LeapfrogIntegrator integrator(Metric::unit_diagonal(2), *over.post, 0.05);
  const HmcState z = *integrator.init_state({0.3, -0.2});
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(8);
  // A small step never turns within 3 doublings: depth = max_treedepth, 7 macro steps.
  auto r = walnuts_transition(integrator, z, WalnutsConfig{3, 4, 1, 2.0}, rng);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->tree_depth, 3u);
  EXPECT_FALSE(r->diverging);
  // Three doublings add 1 + 2 + 4 = 7 macro steps. The count of 7 also shows that each one passed
  // at level 0 with a single leapfrog step, since a finer level would have added more.
  EXPECT_EQ(r->n_leapfrog, 7u);
  EXPECT_GT(r->accept_prob, 0.99);
  // A huge step diverges at the first build (eps 50, B = 1, A = 0): depth 1, the start
  // position back, energy H0.
  const LeapfrogIntegrator wild(Metric::unit_diagonal(2), *over.post, 50.0);
  // With eps 50 one leapfrog step sends the coordinate 0.3 to 0.3 - 1250 * 0.3 = -374.7 plus 50
  // times its momentum, so the energy error is enormous. The failed build still counts in the
  // depth and in the leapfrog total.
  r = walnuts_transition(wild, z, WalnutsConfig{10, 0, 1, 2.0}, rng);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->diverging);
  EXPECT_EQ(r->tree_depth, 1u);
  EXPECT_EQ(r->q, z.q);
  EXPECT_EQ(r->potential, z.potential);
  EXPECT_EQ(r->n_leapfrog, 1u);
  EXPECT_LT(r->accept_prob, 1e-10);
  // Over many transitions with the default options: depth never beyond the limit.
  for (int i = 0; i < 200; ++i) {
    r = walnuts_transition(integrator, z, WalnutsConfig{6, 4, 1, 2.0}, rng);
    ASSERT_TRUE(r.has_value());
    EXPECT_LE(r->tree_depth, 6u);
    EXPECT_GE(r->tree_depth, 1u);
  }
}

TEST(WalnutsTransition, SameSeedSameDraws) {
  // Same seed, same draws; and a chain that reuses one workspace draws exactly what fresh
  // workspaces give, through divergent, irreversible and U-turn stops (a funnel with a
  // step too large for its neck, and one that suits it).
  auto model = *kr::models::benchmark::FunnelModel::make(5);
  kr::test::PosteriorOver<kr::models::benchmark::FunnelModel> over(model);
  for (double eps : {0.4, 12.0}) {
    const LeapfrogIntegrator integrator(Metric::unit_diagonal(5), *over.post, eps);
    const HmcState z = *integrator.init_state({0.1, 0.2, -0.3, 0.4, 0.0});
    // Two generators with one seed run in step: one serves calls without a workspace, the other
    // calls that reuse the same one. Anything left over from an earlier transition would show up
    // as a difference.
    ChaCha12Rng a = ChaCha12Rng::seed_from_u64(4), b = ChaCha12Rng::seed_from_u64(4);
    WalnutsWorkspace workspace;
    HmcState sa = z, sb = z;
    int diverging = 0;
    for (int i = 0; i < 200; ++i) {
      auto ra = walnuts_transition(integrator, sa, WalnutsConfig{}, a);
      auto rb = walnuts_transition(integrator, sb, WalnutsConfig{}, b, workspace);
      ASSERT_TRUE(ra && rb);
      EXPECT_EQ(ra->q, rb->q);
      EXPECT_EQ(ra->grad_potential, rb->grad_potential);
      EXPECT_EQ(ra->potential, rb->potential);
      EXPECT_EQ(ra->n_leapfrog, rb->n_leapfrog);
      EXPECT_EQ(ra->tree_depth, rb->tree_depth);
      EXPECT_EQ(ra->accept_prob, rb->accept_prob);
      EXPECT_EQ(ra->energy, rb->energy);
      EXPECT_EQ(ra->diverging, rb->diverging);
      diverging += ra->diverging;
      // Only position, gradient and potential are carried on. The momentum needs no update,
      // because each transition draws its own.
      sa.q = ra->q;
      sa.grad_potential = ra->grad_potential;
      sa.potential = ra->potential;
      sb = sa;
    }
    // Only the oversized step must diverge at least once; the smaller one may or may not. Without
    // this check the reuse after a divergent stop might go untested.
    if (eps > 1.0) EXPECT_GT(diverging, 0) << eps;
  }
}

TEST(WalnutsStart, RandomStartDrawCountsAndFallbacks) {
  // Finite everywhere: the first try, dim outputs, coordinates in [-2, 2).
  kr::test::PosteriorOver<kr::test::FnModel> ok(kr::test::independent_normals({0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}));
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(9);
  const ChaCha12Rng before = rng;
  auto z = kr::sampling::posterior::random_start(*ok.post, rng);
  ASSERT_TRUE(z.has_value());
  // Three coordinates take one 64-bit output each, hence 6 words of 32 bits.
  EXPECT_EQ(words_used(before, rng), 6);
  for (double v : *z) EXPECT_TRUE(v >= -2.0 && v < 2.0);
  // Never finite: 100 * dim outputs, then the start values mapped and repaired.
  kr::test::FnModel bad;
  bad.n = 4;
  bad.f = [](std::span<const double>) -> kr::Result<double> { return -kInf; };
  bad.g = [](std::span<const double> x) -> kr::Result<std::vector<double>> { return std::vector<double>(x.size()); };
  bad.bounds = {{0.0, 1.0}, {0.0, 1.0}, {0.0, kInf}, {-kInf, 1.0}};
  // Each value but the third's lower edge and the second's lies on an upper bound, so the plain
  // mapping is infinite or extreme. The infinite ones are cut to 20 or -20; the last comes out as
  // log(1e-15), finite, and is kept although it is below -20.
  bad.init = {1.0, 0.0, 0.0, 1.0};
  kr::test::PosteriorOver<kr::test::FnModel> never(bad);
  ChaCha12Rng r2 = ChaCha12Rng::seed_from_u64(9);
  ChaCha12Rng probe = r2;
  // 100 tries of 4 coordinates make 400 outputs. If the next output of both generators agrees
  // below, the failed tries used exactly that many and the fallback itself drew nothing.
  for (int i = 0; i < 400; ++i) probe.next_u64();
  auto fallback = kr::sampling::posterior::random_start(*never.post, r2);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(r2.next_u64(), probe.next_u64());
  EXPECT_EQ((*fallback)[0], 20.0);
  EXPECT_EQ((*fallback)[1], -20.0);
  EXPECT_EQ((*fallback)[2], -20.0);
  EXPECT_NEAR((*fallback)[3], std::log(1e-15), 1e-12);  // about -34.54, not clamped
  // The third value now lies below its lower bound of 0, so its logarithm is NaN and not
  // -infinity. That case is repaired to 0 and not to -20.
  never.model.init = {0.5, 0.5, -1.0, 0.0};
  kr::test::PosteriorOver<kr::test::FnModel> below(never.model);
  auto nan_case = kr::sampling::posterior::random_start(*below.post, r2);
  ASSERT_TRUE(nan_case.has_value());
  EXPECT_EQ((*nan_case)[2], 0.0);  // below the lower bound: NaN -> 0
  // One start value for four dimensions cannot be repaired. The mismatch comes back as an error
  // once the random tries have failed and the start values are needed.
  never.model.init = {0.5};
  kr::test::PosteriorOver<kr::test::FnModel> short_init(never.model);
  auto err = kr::sampling::posterior::random_start(*short_init.post, r2);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "expected theta length = model.dim() = 4, got 1");
}

}  // namespace
