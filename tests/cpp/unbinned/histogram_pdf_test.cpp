// The histogram pdf: construction checks in their order, the bin rule at the edges,
// support agreement, the zero-parameter contract and sampling by bin masses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "support/gradient_check.hpp"
#include "unbinned/pdf/histogram.hpp"
#include "unbinned/pdf/morphing_histogram.hpp"
#include "unbinned/pdf_support.hpp"

namespace {

using namespace kr::unbinned::pdf;
using kr::platform::ChaCha12Rng;
using kr::test::store_1d;

// On IEEE doubles this is positive infinity; negated, it is the log density expected for an empty
// bin.
const double kInf = HUGE_VAL;
const double kNaN = std::nan("");

// Unwraps the result at once, so it is only for inputs the factory accepts; the tests of refused
// inputs call the factory directly and inspect the error.
HistogramPdf make(std::vector<double> edges, std::vector<double> contents, double pseudo = 0.0) {
  return HistogramPdf::from_edges_and_contents("m", std::move(edges), std::move(contents), pseudo).value();
}

// A row with two faults fixes which check comes first. One edge with no contents has matching
// lengths for zero bins, so only the edge count can refuse it.
TEST(HistogramPdf, ConstructionChecksRunInOrder) {
  struct Case {
    std::vector<double> edges, contents;
    double pseudo;
    std::string message;
  };
  // In the last row both edges are finite and increasing, but their distance 2e308 exceeds the
  // largest double (about 1.8e308) and becomes inf, so only the width check can catch it. A NaN
  // edge also fails any ordering comparison, and the expected text shows that finiteness is tested
  // before order.
  const std::vector<Case> cases = {
      {{0.0}, {}, 0.0, "HistogramPdf requires at least 2 bin edges, got 1"},
      {{0.0, 1.0, 2.0}, {1.0}, 0.0, "HistogramPdf bin_content length mismatch: expected 2, got 1"},
      {{0.0, 1.0}, {1.0}, -1.0, "HistogramPdf pseudo_count must be finite and >=0, got -1"},
      {{0.0, 1.0}, {1.0}, kNaN, "HistogramPdf pseudo_count must be finite and >=0, got NaN"},
      // Contents are checked before edges.
      {{0.0, kNaN, 2.0}, {1.0, -2.0}, 0.0, "HistogramPdf bin_content[1] must be finite and >=0, got -2"},
      {{0.0, kNaN, 2.0}, {1.0, 2.0}, 0.0, "HistogramPdf bin_edges[1] must be finite, got NaN"},
      {{-kInf, 1.0}, {1.0}, 0.0, "HistogramPdf bin_edges[0] must be finite, got -inf"},
      {{0.0, 1.0, 1.0}, {1.0, 1.0}, 0.0,
       "HistogramPdf bin edges must be strictly increasing, got edges[1]=1 and edges[2]=1"},
      {{0.0, 1.0, 2.0}, {0.0, 0.0}, 0.0, "HistogramPdf total content must be finite and >0 after pseudo_count, got 0"},
      {{-1e308, 1e308}, {1.0}, 0.0, "HistogramPdf bin width must be finite and >0, got width=inf for bin 0"},
  };
  for (const auto& c : cases) {
    const auto h = HistogramPdf::from_edges_and_contents("m", c.edges, c.contents, c.pseudo);
    ASSERT_FALSE(h) << c.message;
    EXPECT_EQ(h.error().kind(), kr::ErrorKind::Validation);
    EXPECT_EQ(h.error().message(), c.message);
  }
  // Negative zero compares equal to zero, so it passes the >=0 rule; a check on the sign bit would
  // wrongly refuse it.
  EXPECT_TRUE(HistogramPdf::from_edges_and_contents("m", {0.0, 1.0}, {1.0}, -0.0));
}

// Bins are [e_k, e_(k+1)), the last closed; empty bins give -inf without error; the
// pseudo-count is added to every bin.
TEST(HistogramPdf, DensitiesAndBinRule) {
  // d0 and d1 are the expected densities of the two unit-wide bins, not their logs.
  struct Case {
    std::vector<double> contents;
    double pseudo;
    double d0, d1;
  };
  // With pseudo-count 0.5 the contents 0 and 4 become 0.5 and 4.5 of a total of 5, hence 0.1 and
  // 0.9. The count is added before normalising, so the total grows by 0.5 per bin.
  for (const auto& c : std::vector<Case>{{{1.0, 3.0}, 0.0, 0.25, 0.75}, {{0.0, 4.0}, 0.0, 0.0, 1.0},
                                         {{0.0, 4.0}, 0.5, 0.1, 0.9}}) {
    const auto h = make({0.0, 1.0, 2.0}, c.contents, c.pseudo);
    // The points sit on both outer edges, the inner edge and inside each bin: 1.0 must go to the
    // upper bin, and 2.0 must stay in the last bin instead of falling outside.
    const auto store = store_1d("m", 0.0, 2.0, {0.0, 0.5, 1.0, 1.5, 2.0});
    std::vector<double> lp(5), lp_grad(5);
    ASSERT_TRUE(h.log_prob_batch(store, std::vector<double>{3.0}, lp));  // params are ignored
    // With no parameters the gradient buffer has length zero. Unlike the value-only call above,
    // this form refuses a stray parameter, which EvaluationChecks covers.
    ASSERT_TRUE(h.log_prob_grad_batch(store, {}, lp_grad, {}));
    // Exact equality also holds for -inf entries, while a NaN in either vector would fail it.
    EXPECT_EQ(lp, lp_grad);
    const auto expect = [](double got, double density) {
      // The difference of two equal infinities is NaN, so an empty bin is compared by equality and
      // not within a tolerance.
      if (density == 0.0) {
        EXPECT_EQ(got, -kInf);
      } else {
        EXPECT_NEAR(got, std::log(density), 1e-15);
      }
    };
    for (int i = 0; i < 5; ++i) expect(lp[i], i < 2 ? c.d0 : c.d1);
  }
  // Unequal widths: density = share / width.
  const auto h = make({-1.0, 0.0, 3.0}, {2.0, 6.0});
  // The shares are 2/8 over width 1 and 6/8 over width 3, both 0.25. Forgetting the width would
  // still pass for the first event but give log 0.75 for the second.
  const auto store = store_1d("m", -1.0, 3.0, {-0.5, 2.5});
  std::vector<double> lp(2);
  ASSERT_TRUE(h.log_prob_batch(store, {}, lp));
  EXPECT_NEAR(lp[0], std::log(0.25), 1e-15);
  EXPECT_NEAR(lp[1], std::log(0.25), 1e-15);
}

TEST(HistogramPdf, EvaluationChecks) {
  const auto h = make({0.0, 1.0, 2.0}, {1.0, 3.0});
  std::vector<double> lp(1, 7.0), g(1, 7.0);
  // A null grad selects the value-only method; a pointer to an empty vector still selects the
  // gradient method, which is how a correct zero-length gradient is passed.
  const auto run = [&](const kr::unbinned::EventStore& s, std::vector<double> params, std::vector<double>& out,
                       std::vector<double>* grad) {
    return grad ? h.log_prob_grad_batch(s, params, out, *grad) : h.log_prob_batch(s, params, out);
  };
  // The upper bound is off by 1e-13, which the support comparison tolerates; the refused case
  // below is off by 1e-5, so the tolerance must lie between the two.
  const auto ok = store_1d("m", 0.0, 2.0000000000001, {1.0});
  ASSERT_TRUE(run(ok, {}, lp, nullptr));
  // grad chooses the method, and grad_len matters only when it is true. Each row has a single
  // fault, so this table fixes the texts and not the order of the checks.
  struct Case {
    kr::unbinned::EventStore store;
    std::vector<double> params;
    std::size_t out_len;
    bool grad;
    std::size_t grad_len;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({store_1d("m", 0.0, 2.0, {1.0}), {1.0}, 1, true, 0, "HistogramPdf expects 0 params, got 1"});
  cases.push_back({store_1d("m", 0.0, 2.0, {1.0}), {}, 1, true, 1, "HistogramPdf out_grad must be empty (n_params=0), got len=1"});
  cases.push_back({store_1d("m", 0.0, 2.0, {1.0}), {}, 2, true, 0, "HistogramPdf out length mismatch: expected 1, got 2"});
  cases.push_back({store_1d("q", 0.0, 2.0, {1.0}), {}, 1, false, 0, "missing column 'm'"});
  cases.push_back({store_1d("m", 0.0, 2.00001, {1.0}), {}, 1, false, 0,
                   "HistogramPdf support mismatch: pdf=[0, 2], events=(0, 2.00001)"});
  for (auto& c : cases) {
    // The value 7.0 marks the buffers, so that a write before the refusal can be seen.
    std::vector<double> out(c.out_len, 7.0), grad(c.grad_len, 7.0);
    const auto r = run(c.store, c.params, out, c.grad ? &grad : nullptr);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), kr::ErrorKind::Validation);
    EXPECT_EQ(r.error().message(), c.message);
    // A refused call must leave the output as it was, including when its length is the fault.
    EXPECT_EQ(out, std::vector<double>(c.out_len, 7.0));
  }
  EXPECT_EQ(h.n_params(), 0u);
  EXPECT_EQ(h.pdf_tag(), "");
  // The bin lookup reports a value outside the edges and a NaN with different messages, the latter
  // without the range.
  EXPECT_EQ(histogram_bin("HistogramPdf", h.bin_edges(), 2.5).error().message(),
            "HistogramPdf x out of range: x=2.5 not in [0, 2]");
  EXPECT_EQ(histogram_bin("HistogramPdf", h.bin_edges(), kNaN).error().message(), "HistogramPdf requires finite x");
}

// Bin frequencies of a fixed-seed sample against the bin masses (chi-square with 3 degrees
// of freedom below 21.1, p = 1e-4); an empty bin gets no events; two outputs per event.
TEST(HistogramPdf, SamplesFollowBinMasses) {
  // The contents are masses, not densities: out of a total of 10 they give 0.3, 0, 0.1 and 0.6
  // whatever the widths. The third bin is only 0.1 wide, so sampling that weighted by width would
  // miss its share clearly.
  const auto h = make({0.0, 0.5, 2.0, 2.1, 4.0}, {3.0, 0.0, 1.0, 6.0}, 0.0);
  const std::pair<double, double> support{0.0, 4.0};
  auto rng = ChaCha12Rng::seed_from_u64(31);
  constexpr int kN = 40000;
  auto s = h.sample({}, kN, {&support, 1}, rng);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->bounds("m"), support);
  std::vector<double> counts(4, 0.0);
  const auto xs = *s->column("m");
  for (double x : xs) {
    // Checked before the lookup, whose result is dereferenced without a test and holds no bin for
    // a value outside the edges.
    ASSERT_TRUE(x >= 0.0 && x <= 4.0);
    counts[*histogram_bin("HistogramPdf", h.bin_edges(), x)] += 1.0;
  }
  EXPECT_EQ(counts[1], 0.0);
  const std::vector<double> mass = {0.3, 0.0, 0.1, 0.6};
  double chi2 = 0.0;
  // The empty bin is left out because its expected count of zero would be a divisor; it was
  // checked exactly above. The others expect 12000, 4000 and 24000 events.
  for (int k : {0, 2, 3}) chi2 += std::pow(counts[k] - kN * mass[k], 2) / (kN * mass[k]);
  EXPECT_LT(chi2, 21.1);

  // Two generators with one seed: sampling 3 events on one must advance it as far as 6 raw draws
  // on the other. Equal next outputs show this, and a change in the draws per event would shift
  // every later sample of a shared generator.
  auto a = ChaCha12Rng::seed_from_u64(5), b = ChaCha12Rng::seed_from_u64(5);
  ASSERT_TRUE(h.sample({}, 3, {&support, 1}, a));
  for (int i = 0; i < 6; ++i) b.next_u64();
  EXPECT_EQ(a.next_u64(), b.next_u64());

  const std::pair<double, double> off{0.0, 4.5};
  // Both entries match the pdf's range, so the number of dimensions is the only fault.
  const std::vector<std::pair<double, double>> two{support, support};
  EXPECT_EQ(h.sample({}, 1, {&off, 1}, rng).error().message(),
            "HistogramPdf support mismatch: pdf=[0, 4], support=(0, 4.5)");
  EXPECT_EQ(h.sample({}, 1, two, rng).error().message(), "HistogramPdf sample expects 1D support, got 2D");
  EXPECT_EQ(h.sample(std::vector<double>{1.0}, 1, {&support, 1}, rng).error().message(),
            "HistogramPdf expects 0 params, got 1");
}

using kr::unbinned::interp::HistoSysInterpCode;

// Bin 0 has nominal 10, down 5 and up 20; bin 1 is 10 in all three, so the parameter moves it only
// through the total. The different slopes, 5 below zero and 10 above, tell the two sides apart.
MorphingHistogramPdf morphing(double pseudo = 0.0) {
  return MorphingHistogramPdf::create("m", {0.0, 1.0, 2.0}, {10.0, 10.0},
                                      {HistogramSystematic{{5.0, 10.0}, {20.0, 10.0}, HistoSysInterpCode::Code0}},
                                      pseudo)
      .value();
}

TEST(MorphingHistogramPdf, ConstructionChecksRunInOrder) {
  // A valid systematic for two bins, so that in most rows the fault lies elsewhere. In the first
  // row it does not fit zero bins either, yet the edge count is reported.
  const HistogramSystematic ok{{1.0, 1.0}, {2.0, 2.0}, HistoSysInterpCode::Code0};
  struct Case {
    std::vector<double> edges, nominal;
    std::vector<HistogramSystematic> systematics;
    double pseudo;
    std::string message;
  };
  // The edges 0, inf, 2 are both non-finite and out of order; the finiteness message must win.
  const std::vector<Case> cases = {
      {{0.0}, {}, {ok}, 0.0, "MorphingHistogramPdf requires at least 2 bin edges, got 1"},
      {{0.0, 1.0, 2.0}, {1.0}, {ok}, 0.0, "MorphingHistogramPdf nominal_bin_content length mismatch: expected 2, got 1"},
      {{0.0, 1.0, 2.0}, {1.0, 1.0}, {}, 0.0, "MorphingHistogramPdf requires at least one systematic (n_params > 0)"},
      {{0.0, 1.0, 2.0}, {1.0, 1.0}, {ok}, -1.0, "MorphingHistogramPdf pseudo_count must be finite and >=0, got -1"},
      {{0.0, 2.0, 1.0}, {1.0, 1.0}, {ok}, 0.0, "MorphingHistogramPdf bin edges must be strictly increasing"},
      {{0.0, kInf, 2.0}, {1.0, 1.0}, {ok}, 0.0, "MorphingHistogramPdf bin_edges[1] must be finite, got inf"},
      {{0.0, 1.0, 2.0}, {1.0, -1.0}, {ok}, 0.0,
       "MorphingHistogramPdf nominal_bin_content[1] must be finite and >=0, got -1"},
      {{0.0, 1.0, 2.0}, {1.0, 1.0}, {HistogramSystematic{{1.0, 1.0, 1.0}, {1.0, 1.0}, HistoSysInterpCode::Code0}}, 0.0,
       "MorphingHistogramPdf systematic[0] length mismatch: expected 2 bins, got down=3 up=2"},
      {{0.0, 1.0, 2.0}, {1.0, 1.0}, {ok, HistogramSystematic{{1.0, 1.0}, {1.0, kNaN}, HistoSysInterpCode::Code4p}}, 0.0,
       "MorphingHistogramPdf systematic[1].up[1] must be finite and >=0, got NaN"},
      {{-1e308, 1e308, 1.1e308}, {1.0, 1.0}, {ok}, 0.0,
       "MorphingHistogramPdf bin width must be finite and >0, got width=inf for bin 0"},
  };
  for (const auto& c : cases) {
    const auto h = MorphingHistogramPdf::create("m", c.edges, c.nominal, c.systematics, c.pseudo);
    ASSERT_FALSE(h) << c.message;
    EXPECT_EQ(h.error().kind(), kr::ErrorKind::Validation);
    EXPECT_EQ(h.error().message(), c.message);
  }
}

// Masses at alpha = 1, -1, -3 (bin 0 clamped with zero derivative) and with a pseudo-count;
// the gradient against central differences at points inside and outside [-1, 1].
TEST(MorphingHistogramPdf, MassesDensitiesAndGradients) {
  const auto h = morphing();
  const auto store = store_1d("m", 0.0, 2.0, {0.5, 1.5, 2.0});
  // m0 and m1 are the morphed masses before normalising; grad0 is the derivative of the log
  // density in bin 0 with respect to alpha.
  struct Case {
    double alpha, m0, m1, grad0;
  };
  // The smallest normal double, the floor that a mass is clamped to. At alpha = -3 the linear form
  // gives 10 - 3 * 5 = -5, whose log would be NaN.
  const double tiny = 2.2250738585072014e-308;
  // The derivative is m0'/m0 - m0'/(m0 + m1), as bin 1 does not move. At alpha = 1 the slope is
  // 10, giving 1/2 - 1/3 = 1/6; at alpha = -1 it is 5, giving 1 - 1/3 = 2/3.
  for (const auto& c : std::vector<Case>{{1.0, 20.0, 10.0, 10.0 / 20.0 - 10.0 / 30.0},
                                         {-1.0, 5.0, 10.0, 5.0 / 5.0 - 5.0 / 15.0},
                                         {-3.0, tiny, 10.0, 0.0}}) {
    std::vector<double> lp(3), g(3);
    ASSERT_TRUE(h.log_prob_grad_batch(store, std::vector<double>{c.alpha}, lp, g));
    const double t = c.m0 + c.m1;
    // Taking the logs apart avoids dividing the floor mass by the total, which would give a
    // subnormal with fewer bits. The bins have width 1, so no width term appears.
    EXPECT_NEAR(lp[0], std::log(c.m0) - std::log(t), 1e-14) << c.alpha;
    EXPECT_NEAR(lp[2], std::log(c.m1 / t), 1e-14) << c.alpha;
    EXPECT_NEAR(g[0], c.grad0, 1e-14) << c.alpha;
    std::vector<double> lp_only(3);
    ASSERT_TRUE(h.log_prob_batch(store, std::vector<double>{c.alpha}, lp_only));
    EXPECT_EQ(lp_only, lp);
  }
  // At alpha = 0 the masses are the nominal ones, so the result is 10 plus the pseudo-count in
  // each bin.
  const auto mt = morphing(1.0).masses_and_total(std::vector<double>{0.0});
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->first, (std::vector<double>{11.0, 11.0}));

  // Unequal widths, two interpolation codes and a pseudo-count together, so the gradient check
  // covers both parameters acting on the same bins.
  const auto two = MorphingHistogramPdf::create(
                       "m", {0.0, 1.0, 2.5, 3.0}, {10.0, 4.0, 6.0},
                       {HistogramSystematic{{8.0, 5.0, 6.5}, {13.0, 3.0, 5.0}, HistoSysInterpCode::Code4p},
                        HistogramSystematic{{10.0, 3.0, 7.0}, {9.0, 5.0, 6.0}, HistoSysInterpCode::Code0}},
                       0.5)
                       .value();
  const auto events = store_1d("m", 0.0, 3.0, {0.2, 0.9, 1.0, 2.0, 2.7, 3.0});
  // No coordinate is 0, where the piecewise linear code has a kink: a central difference across it
  // would average two slopes and disagree with the analytic gradient.
  for (const auto& point : std::vector<std::vector<double>>{{0.3, -0.4}, {-1.7, 0.8}, {2.2, -1.3}})
    EXPECT_TRUE(kr::test::gradient_check(kr::test::PdfModel(two, events), point));
}

TEST(MorphingHistogramPdf, EvaluationChecksInOrder) {
  const auto h = morphing();
  const auto store = store_1d("m", 0.0, 2.0, {0.5});
  // An absent grad_len selects the value-only method, while 0 calls the gradient method with an
  // empty buffer. The result is flattened to a string, "ok" on success, so each check is one
  // comparison.
  const auto run = [&](const kr::unbinned::EventStore& s, std::vector<double> params, std::size_t out_len,
                       std::optional<std::size_t> grad_len) {
    std::vector<double> out(out_len), g(grad_len.value_or(0));
    const auto r = grad_len ? h.log_prob_grad_batch(s, params, out, g) : h.log_prob_batch(s, params, out);
    return r ? std::string("ok") : r.error().message();
  };
  // The parameter count comes after the buffers, support and column in log_prob_batch,
  // second (after out_logp) in the gradient.
  EXPECT_EQ(run(store, {}, 2, std::nullopt), "MorphingHistogramPdf out length mismatch: expected 1, got 2");
  // Both the support and the parameter count are wrong here; the support is reported.
  EXPECT_EQ(run(store_1d("m", 0.0, 3.0, {0.5}), {}, 1, std::nullopt),
            "MorphingHistogramPdf support mismatch: pdf=[0, 2], events=(0, 3)");
  EXPECT_EQ(run(store, {}, 1, std::nullopt), "MorphingHistogramPdf params length mismatch: expected 1, got 0");
  EXPECT_EQ(run(store, {}, 2, 0), "MorphingHistogramPdf out_logp length mismatch: expected 1, got 2");
  // The gradient buffer is wrong too, but the parameter count comes first, as the buffer's
  // expected length (events times parameters) depends on it.
  EXPECT_EQ(run(store, {}, 1, 5), "MorphingHistogramPdf params length mismatch: expected 1, got 0");
  EXPECT_EQ(run(store, {0.0}, 1, 5), "MorphingHistogramPdf out_grad length mismatch: expected 1, got 5");
  // The bounds are looked up before the column, so a wrong name gives a different text from
  // HistogramPdf's missing column.
  EXPECT_EQ(run(store_1d("q", 0.0, 2.0, {0.5}), {0.0}, 1, 1), "missing bounds for 'm'");
  // A NaN parameter must be refused, but its message is left open.
  EXPECT_NE(run(store, {kNaN}, 1, 1), "ok");
  EXPECT_EQ(h.n_params(), 1u);
}

TEST(MorphingHistogramPdf, SamplesFollowTheMorphedMasses) {
  const auto h = morphing();
  const std::pair<double, double> support{0.0, 2.0};
  auto rng = ChaCha12Rng::seed_from_u64(12);
  constexpr int kN = 30000;
  auto s = h.sample(std::vector<double>{1.0}, kN, {&support, 1}, rng);  // masses (20, 10)
  ASSERT_TRUE(s);
  const auto xs = *s->column("m");
  // The strict comparison follows the bin rule: an event exactly at 1.0 belongs to bin 1.
  const double in_bin0 = static_cast<double>(std::count_if(xs.begin(), xs.end(), [](double x) { return x < 1.0; }));
  // Binomial(30000, 2/3): standard deviation about 82; 4 of them.
  EXPECT_NEAR(in_bin0, kN * 2.0 / 3.0, 330.0);
  // The same check as for HistogramPdf: two raw draws per event, so morphing the masses takes none
  // of its own.
  auto a = ChaCha12Rng::seed_from_u64(1), b = ChaCha12Rng::seed_from_u64(1);
  ASSERT_TRUE(h.sample(std::vector<double>{0.0}, 3, {&support, 1}, a));
  for (int i = 0; i < 6; ++i) b.next_u64();
  EXPECT_EQ(a.next_u64(), b.next_u64());
  const std::vector<std::pair<double, double>> two{support, support};
  EXPECT_EQ(h.sample(std::vector<double>{0.0}, 1, two, rng).error().message(),
            "MorphingHistogramPdf expects 1D support, got 2 dims");
}

}  // namespace
