// Behaviour of the analytic pdfs beyond the reference values of pdf_oracle_test: checks
// and their order, gradients by central differences, the limits at infinite bounds and
// vanished normalisations, and the sampling contracts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <numbers>
#include <string>
#include <vector>

#include "support/gradient_check.hpp"
#include "unbinned/pdf/argus.hpp"
#include "unbinned/pdf/chebyshev.hpp"
#include "unbinned/pdf/crystal_ball.hpp"
#include "unbinned/pdf/exponential.hpp"
#include "unbinned/pdf/gaussian.hpp"
#include "unbinned/pdf/voigtian.hpp"
#include "unbinned/pdf_support.hpp"

namespace {

using namespace kr::unbinned::pdf;
using kr::platform::ChaCha12Rng;
using kr::test::grid;
using kr::test::PdfModel;
using kr::test::store_1d;

const double kInf = HUGE_VAL;
const double kNaN = std::nan("");

// The densities are shared by the tests below and hold no parameters; these come with each call.
// "m" is the column they read, so a store whose column has another name makes them fail.
const GaussianPdf kGauss("m");
const ExponentialPdf kExpo("m");
const CrystalBallPdf kCb("m");
const DoubleCrystalBallPdf kDcb("m");
const VoigtianPdf kVoigt("m");
const ArgusPdf kArgus("m");
const ChebyshevPdf kCheb3 = ChebyshevPdf::create("m", 3).value();

// Fills a buffer with a value that no evaluation here would produce, so a write before a failed
// check shows up in the comparison.
std::vector<double> sentinel(std::size_t n) { return std::vector<double>(n, 12345.0); }

// One failing call per row: which operation, the parameters, the buffer sizes, the
// message. Buffers must be left as they were.
TEST(Pdf, EvaluationChecksRunInOrderAndLeaveBuffersUntouched) {
  const auto store = store_1d("m", 0.0, 10.0, {1.0, 2.0, 3.0});
  // Same events and bounds under another column name, so the rows that use it can fail on the
  // column lookup alone.
  const auto other = store_1d("q", 0.0, 10.0, {1.0, 2.0, 3.0});
  struct Case {
    const UnbinnedPdf* pdf;
    std::vector<double> params;
    std::size_t logp_len;
    // An engaged 0 differs from none: it still selects log_prob_grad_batch, with an empty gradient
    // buffer.
    std::optional<std::size_t> grad_len;  // none: log_prob_batch
    const kr::unbinned::EventStore* events;
    std::string message;
  };
  // Several rows break two rules at once, and the expected message tells which check comes first.
  // The Gaussian with sigma = 0 and a buffer of 2 for 3 events must report sigma, not the length.
  // The length message names the buffer "out" in the plain call and "out_logp" in the gradient
  // call. The Chebyshev guardrail row follows from f = 1 + 1.01 x': at x' = -0.9921875 that is 1 -
  // 1.002109375 = -0.002109375, and the trailing digits in the message are rounding.
  const std::vector<Case> cases = {
      {&kGauss, {0.0, 1.0, 2.0}, 3, std::nullopt, &store, "GaussianPdf expects 2 params (mu, sigma), got 3"},
      {&kGauss, {0.0, 0.0}, 2, std::nullopt, &store,
       "GaussianPdf parameters must be finite with sigma > 0, got mu=0, sigma=0"},
      {&kGauss, {kNaN, 1.0}, 3, 6, &store, "GaussianPdf parameters must be finite with sigma > 0, got mu=NaN, sigma=1"},
      {&kGauss, {0.0, -kInf}, 3, 6, &store,
       "GaussianPdf parameters must be finite with sigma > 0, got mu=0, sigma=-inf"},
      {&kGauss, {0.0, 1.0}, 2, std::nullopt, &store, "GaussianPdf out length mismatch: expected 3, got 2"},
      {&kGauss, {0.0, 1.0}, 2, 6, &store, "GaussianPdf out_logp length mismatch: expected 3, got 2"},
      {&kGauss, {0.0, 1.0}, 3, 3, &store, "GaussianPdf out_grad length mismatch: expected 6, got 3"},
      {&kGauss, {0.0, 1.0}, 3, 6, &other, "missing column 'm'"},
      {&kExpo, {1.0, 2.0}, 3, std::nullopt, &store, "ExponentialPdf expects 1 param (lambda), got 2"},
      {&kExpo, {kInf}, 0, std::nullopt, &store, "ExponentialPdf parameter must be finite, got lambda=inf"},
      {&kExpo, {kNaN}, 3, 0, &store, "ExponentialPdf parameter must be finite, got lambda=NaN"},
      {&kExpo, {0.5}, 4, std::nullopt, &store, "ExponentialPdf out length mismatch: expected 3, got 4"},
      {&kExpo, {0.5}, 3, 2, &store, "ExponentialPdf out_grad length mismatch: expected 3, got 2"},
      {&kExpo, {0.5}, 3, std::nullopt, &other, "missing column 'm'"},
      {&kCb, {0.0, 1.0, 1.0}, 3, std::nullopt, &store, "CrystalBallPdf expects 4 params (mu, sigma, alpha, n), got 3"},
      {&kCb, {0.0, 1.0, 0.0, 3.0}, 0, std::nullopt, &store, "CrystalBall alpha must be finite and > 0, got 0"},
      {&kCb, {0.0, 1.0, 1.0, 1.0}, 0, 0, &store, "CrystalBall n must be finite and > 1, got 1"},
      {&kCb, {0.0, 1.0, 1.0, 2.0}, 3, 8, &store, "CrystalBallPdf out_grad length mismatch: expected 12, got 8"},
      {&kDcb, {0.0, 1.0, 1.0, 2.0}, 3, std::nullopt, &store,
       "DoubleCrystalBallPdf expects 6 params (mu, sigma, alpha_l, n_l, alpha_r, n_r), got 4"},
      {&kDcb, {0.0, kNaN, 1.0, 2.0, 1.0, 2.0}, 3, std::nullopt, &store,
       "DoubleCrystalBallPdf parameters must be finite with sigma > 0, got mu=0, sigma=NaN"},
      // The high tail is checked only after the low tail passed.
      {&kDcb, {0.0, 1.0, 1.0, 0.5, -1.0, 2.0}, 3, std::nullopt, &store, "CrystalBall n must be finite and > 1, got 0.5"},
      {&kDcb, {0.0, 1.0, 1.0, 2.0, -1.0, 2.0}, 3, std::nullopt, &store,
       "CrystalBall alpha must be finite and > 0, got -1"},
      {&kDcb, {0.0, 1.0, 1.0, 2.0, 1.0, 2.0}, 3, 17, &store,
       "DoubleCrystalBallPdf out_grad length mismatch: expected 18, got 17"},
      {&kVoigt, {0.0, 1.0}, 3, std::nullopt, &store, "VoigtianPdf expects 3 params (mu, sigma, gamma), got 2"},
      // Finiteness is checked before positivity.
      {&kVoigt, {0.0, -1.0, kNaN}, 3, 9, &store, "VoigtianPdf: all params must be finite, got mu=0, sigma=-1, gamma=NaN"},
      {&kVoigt, {0.0, 0.0, 0.5}, 3, std::nullopt, &store, "VoigtianPdf: sigma and gamma must be > 0, got sigma=0, gamma=0.5"},
      {&kVoigt, {0.0, 1.0, -0.5}, 3, 9, &store, "VoigtianPdf: sigma and gamma must be > 0, got sigma=1, gamma=-0.5"},
      {&kVoigt, {0.0, 1.0, 0.5}, 2, std::nullopt, &store, "VoigtianPdf out length mismatch: expected 3, got 2"},
      {&kVoigt, {0.0, 1.0, 0.5}, 2, 9, &store, "VoigtianPdf out_logp length mismatch: expected 3, got 2"},
      {&kVoigt, {0.0, 1.0, 0.5}, 3, 6, &store, "VoigtianPdf out_grad length mismatch: expected 9, got 6"},
      {&kVoigt, {0.0, 1.0, 0.5}, 3, 9, &other, "missing column 'm'"},
      {&kArgus, {1.0}, 3, std::nullopt, &store, "ArgusPdf expects 2 params (c, p), got 1"},
      {&kArgus, {1.0, -0.5}, 2, std::nullopt, &store, "ArgusPdf: c must be finite, p must be >= 0, got c=1, p=-0.5"},
      {&kArgus, {1.0, kNaN}, 3, 6, &store, "ArgusPdf: c must be finite, p must be >= 0, got c=1, p=NaN"},
      {&kArgus, {-kInf, 0.5}, 3, 6, &store, "ArgusPdf: c must be finite, p must be >= 0, got c=-inf, p=0.5"},
      {&kArgus, {-1.0, 0.5}, 3, 7, &store, "ArgusPdf out_grad length mismatch: expected 6, got 7"},
      {&kArgus, {-1.0, 0.5}, 4, 6, &store, "ArgusPdf out_logp length mismatch: expected 3, got 4"},
      {&kArgus, {-1.0, 0.5}, 3, std::nullopt, &other, "missing column 'm'"},
      {&kCheb3, {0.1, 0.2}, 3, std::nullopt, &store, "ChebyshevPdf expects 3 params (c_1..c_3), got 2"},
      // Finiteness is checked before the positivity guardrail.
      {&kCheb3, {kNaN, 5.0, 0.0}, 3, 9, &store, "ChebyshevPdf params must be finite"},
      {&kCheb3, {1.01, 0.0, 0.0}, 3, std::nullopt, &store,
       "ChebyshevPdf is non-positive on support (guardrail failed): f(x')=-0.00210937500000008 at x'=-0.9921875"},
      {&kCheb3, {0.1, 0.2, 0.0}, 2, std::nullopt, &store, "ChebyshevPdf out length mismatch: expected 3, got 2"},
      {&kCheb3, {0.1, 0.2, 0.0}, 3, 8, &store, "ChebyshevPdf out_grad length mismatch: expected 9, got 8"},
      {&kCheb3, {0.1, 0.2, 0.0}, 3, 9, &other, "missing column 'm'"},
  };
  for (const auto& c : cases) {
    auto lp = sentinel(c.logp_len);
    auto g = sentinel(c.grad_len.value_or(0));
    // Both calls get the same lp, and g stays empty for the rows without a gradient length, so the
    // sentinel comparisons below hold for either branch.
    const auto result = c.grad_len ? c.pdf->log_prob_grad_batch(*c.events, c.params, lp, g)
                                   : c.pdf->log_prob_batch(*c.events, c.params, lp);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().kind(), kr::ErrorKind::Validation);
    EXPECT_EQ(result.error().message(), c.message);
    // The sizes are compared along with the contents, so a short buffer must also keep its wrong
    // length.
    EXPECT_EQ(lp, sentinel(c.logp_len)) << c.message;
    EXPECT_EQ(g, sentinel(c.grad_len.value_or(0))) << c.message;
  }
}

TEST(Pdf, TagsAndParameterCounts) {
  EXPECT_EQ(kGauss.pdf_tag(), "gaussian");
  EXPECT_EQ(kExpo.pdf_tag(), "exponential");
  EXPECT_EQ(kCb.pdf_tag(), "crystal_ball");
  EXPECT_EQ(kDcb.pdf_tag(), "double_crystal_ball");
  EXPECT_EQ(kArgus.pdf_tag(), "argus");
  EXPECT_EQ(kVoigt.pdf_tag(), "voigtian");
  // The counts fix the row length of the gradient buffers, which hold n_events times n_params
  // entries.
  const std::vector<std::pair<const UnbinnedPdf*, std::size_t>> counts = {
      {&kGauss, 2}, {&kExpo, 1}, {&kCb, 4}, {&kDcb, 6}, {&kArgus, 2}, {&kVoigt, 3}};
  for (const auto& [pdf, k] : counts) {
    EXPECT_EQ(pdf->n_params(), k);
    EXPECT_EQ(pdf->observables(), (std::vector<std::string>{"m"}));
  }
}

// Analytic gradients against central differences of the summed log density, over finite,
// half-infinite and infinite bounds and over all regions of the Crystal Balls.
TEST(Pdf, GradientsMatchCentralDifferences) {
  struct Case {
    const UnbinnedPdf* pdf;
    std::vector<double> params;
    double low, high;
    std::vector<double> x;
  };
  // Reaches far out on both sides, so with infinite bounds the Crystal Ball rows get events in the
  // core and in the power-law tails.
  const std::vector<double> spread = {-30.0, -4.0, -1.0, 0.2, 1.5, 6.0, 25.0};
  // The ranges are chosen around the switch points mu - alpha sigma and mu + alpha_r sigma. For
  // the first Crystal Ball the switch is at 0 - 1.1 * 1.2 = -1.32, inside (-8, 5), so the
  // normalisation has a tail and a core part. For {0.5, 0.8, 1.4, 3.5} it is at -0.62, above the
  // upper bound of -1, which leaves a tail alone. The last row starts at 2, above the high switch
  // at 0.1 + 0.9 * 1.1 = 1.09, and so covers the high tail alone out to infinity.
  const std::vector<Case> cases = {
      {&kGauss, {0.3, 1.7}, -2.0, 4.0, grid(-2.0, 4.0, 11)},
      {&kGauss, {0.3, 1.7}, -kInf, kInf, spread},
      {&kGauss, {2.0, 0.5}, 1.0, kInf, {1.0, 2.0, 7.0}},
      {&kExpo, {-0.4}, 0.0, 10.0, grid(0.0, 10.0, 11)},
      {&kExpo, {-0.4}, 0.0, kInf, {0.0, 3.0, 90.0}},
      {&kExpo, {0.8}, -kInf, 2.0, {-50.0, 0.0, 2.0}},
      {&kCb, {0.0, 1.2, 1.1, 2.7}, -8.0, 5.0, grid(-8.0, 5.0, 14)},
      {&kCb, {0.0, 1.2, 1.1, 2.7}, -kInf, kInf, spread},
      {&kCb, {0.5, 0.8, 1.4, 3.5}, -10.0, -1.0, grid(-10.0, -1.0, 6)},
      {&kDcb, {0.1, 1.1, 1.3, 2.2, 0.9, 3.1}, -9.0, 9.0, grid(-9.0, 9.0, 13)},
      {&kDcb, {0.1, 1.1, 1.3, 2.2, 0.9, 3.1}, -kInf, kInf, spread},
      {&kDcb, {0.1, 1.1, 1.3, 2.2, 0.9, 3.1}, 2.0, kInf, {2.0, 5.0, 60.0}},
  };
  for (const auto& c : cases) {
    const auto store = store_1d("m", c.low, c.high, c.x);
    // The model keeps a reference to the store, which therefore has to be a named local that lives
    // through the check.
    const PdfModel model(*c.pdf, store);
    EXPECT_TRUE(kr::test::gradient_check(model, c.params)) << c.pdf->pdf_tag() << " " << c.pdf->n_params()
                                                           << " params on (" << c.low << ", " << c.high << ")";
  }
}

// One density object and one store, evaluated from several threads at once, give what a
// sequential call gives.
TEST(Pdf, ConcurrentCallsShareOneDensity) {
  // Twenty thousand events and twenty repetitions per thread make it likely that the calls
  // overlap.
  const auto store = store_1d("m", -6.0, 6.0, grid(-6.0, 6.0, 20001));
  const std::vector<double> params{0.2, 1.1, 1.3, 2.5, 1.7, 3.5};
  // The gradient buffer has six entries per event, one for each parameter of the double Crystal
  // Ball.
  std::vector<double> lp0(store.n_events()), g0(store.n_events() * 6);
  ASSERT_TRUE(kDcb.log_prob_grad_batch(store, params, lp0, g0));
  // Each thread writes to its own pair of buffers, so the density, the store and the parameters
  // are what the threads share. The outer vectors keep their size while the threads run, so the
  // references to their elements stay valid.
  std::vector<std::vector<double>> lps(4, lp0), gs(4, g0);
  std::vector<std::thread> threads;
  // The threads count failures here, and the assertion is made on the main thread after the join.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    std::fill(lps[t].begin(), lps[t].end(), 0.0);
    // t is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference, which holds because the threads are joined before these locals go out
    // of scope.
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 20; ++rep)
        if (!kDcb.log_prob_grad_batch(store, params, lps[t], gs[t])) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Exact equality, not a tolerance: the sums and the order of operations must not depend on how
  // the calls interleave.
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(lps[t], lp0);
    EXPECT_EQ(gs[t], g0);
  }
}

TEST(Pdf, GaussianNormalisationLimits) {
  // Bounds 40 sigma out: Z underflows to 0 and ln Z is floored, in both evaluations.
  const auto far = store_1d("m", 40.0, 41.0, {40.0, 40.5});
  std::vector<double> lp(2), lpg(2), g(4);
  ASSERT_TRUE(kGauss.log_prob_batch(far, std::vector<double>{0.0, 1.0}, lp));
  ASSERT_TRUE(kGauss.log_prob_grad_batch(far, std::vector<double>{0.0, 1.0}, lpg, g));
  // The expected value is -z^2/2 with z = 40.5, the constant of the normal density, and minus the
  // floored ln Z, which enters as +708.396...; together about -112.65. Without the floor, ln Z
  // would be -inf and ln p would be +inf.
  EXPECT_EQ(lp[1], -0.5 * 40.5 * 40.5 - 0.9189385332046727 + 708.3964185322641);
  EXPECT_EQ(lp, lpg);
  // Infinite bounds: the untruncated normal; the boundary terms of the sigma derivative
  // are 0, so at z = 1 d/dmu = 1/sigma and d/dsigma = (z^2 - 1)/sigma = 0 exactly.
  const auto open = store_1d("m", -kInf, kInf, {3.0});
  // The buffers were sized for two events, and the length checks demand an exact match, so they
  // are cut to one event and its two gradient entries.
  ASSERT_TRUE(kGauss.log_prob_grad_batch(open, std::vector<double>{1.0, 2.0}, std::span(lpg).first(1), std::span(g).first(2)));
  // x = 3 with mu = 1 and sigma = 2 gives z = 1, hence -0.5 for the exponent and -ln 2 for sigma.
  EXPECT_DOUBLE_EQ(lpg[0], -0.5 - 0.9189385332046727 - std::log(2.0));
  EXPECT_EQ(g[0], 0.5);
  EXPECT_EQ(g[1], 0.0);
}

TEST(Pdf, ExponentialNormalisationLimits) {
  std::vector<double> lp(3), g(3);
  // lambda = 1000 on (0, 10): no overflow.
  const auto steep = store_1d("m", 0.0, 10.0, {10.0});
  // The integral is (e^10000 - 1) / 1000, far beyond a double, but its logarithm is 10000 - ln
  // 1000 = 9993.0922. It can be reached only if the large exponent is factored out before
  // exponentiating.
  auto lz = exponential_logz_and_mean(1000.0, 0.0, 10.0);
  ASSERT_TRUE(lz);
  EXPECT_DOUBLE_EQ(lz->first, 9993.092244721018);
  ASSERT_TRUE(kExpo.log_prob_batch(steep, std::vector<double>{1000.0}, std::span(lp).first(1)));
  // ln p at the upper end is 10000 - 9993.0922 = ln 1000. The tolerance is wider than elsewhere
  // because two numbers near 1e4 are subtracted, and doubles there are about 2e-12 apart.
  EXPECT_NEAR(lp[0], 6.907755278982222, 1e-11);
  // Below the flat threshold the normalisation is still exact: ln Z = lambda c + ln w +
  // O((lambda w)^2) with c the midpoint, and E[x] = c + lambda w^2 / 12.
  const auto flat = store_1d("m", 0.0, 10.0, {0.0, 4.0, 10.0});
  ASSERT_TRUE(kExpo.log_prob_grad_batch(flat, std::vector<double>{5e-13}, lp, g));
  EXPECT_NEAR(lp[2], 5e-13 * 5.0 - std::log(10.0), 1e-15);
  // The shift of the mean is about 4.2e-12, thousands of times the tolerance below, so returning
  // the bare midpoint 5 as the mean would fail. The gradient of each event is x - E[x], which
  // gives -5, -1 and 5 before the shift.
  const double shift = 5e-13 * 100.0 / 12.0;
  EXPECT_NEAR(g[0], -5.0 - shift, 1e-15);
  EXPECT_NEAR(g[1], -1.0 - shift, 1e-15);
  EXPECT_NEAR(g[2], 5.0 - shift, 1e-15);
  // A falling slope on (0, inf): ln p = -2x + ln 2, and the mean is the limit 1/2 instead of
  // inf * 0.
  const auto half_open = store_1d("m", 0.0, kInf, {0.0, 1.0, 4.0});
  ASSERT_TRUE(kExpo.log_prob_grad_batch(half_open, std::vector<double>{-2.0}, lp, g));
  EXPECT_EQ(lp[1], -2.0 + std::log(2.0));
  // Each entry is x - E[x] with E[x] = 1/2, for x = 0, 1 and 4.
  EXPECT_EQ(g, (std::vector<double>{-0.5, 0.5, 3.5}));
  // A flat density cannot be normalised on an infinite range.
  const auto bad = kExpo.log_prob_batch(half_open, std::vector<double>{0.0}, lp);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid bounds for ExponentialPdf: (0, inf)");
}

TEST(Pdf, CrystalBallRegions) {
  // ln p is continuous at the switch point t = -alpha (core and tail both give -1.125
  // before normalisation).
  auto tail = CbTail::make(1.5, 3.0);
  ASSERT_TRUE(tail);
  // log_shape takes the shifted distance b - t, which is b + 1.5 at t = -1.5. The core there gives
  // -t^2/2 = -1.125, and the tail has to meet it.
  EXPECT_NEAR(tail->log_shape(tail->b + 1.5), -1.125, 1e-15);
  // The events are the switch point and its nearest doubles on either side, so one falls in the
  // tail and one in the core. ln p barely changes over such a step, and a difference above 1e-14
  // would mean a jump between the two branches.
  const auto around = store_1d("m", -5.0, 5.0, {std::nextafter(-1.5, -2.0), -1.5, std::nextafter(-1.5, 0.0)});
  std::vector<double> lp(3), g(12);
  ASSERT_TRUE(kCb.log_prob_batch(around, std::vector<double>{0.0, 1.0, 1.5, 3.0}, lp));
  EXPECT_NEAR(lp[0], lp[2], 1e-14);
  EXPECT_NEAR(lp[1], lp[2], 1e-14);

  // A range inside the core: the alpha and n entries are 0 for every event; the double
  // density there is the truncated Gaussian with all four tail entries 0.
  const auto core = store_1d("m", -1.0, 1.0, {-1.0, 0.0, 0.5});
  ASSERT_TRUE(kCb.log_prob_grad_batch(core, std::vector<double>{0.0, 1.0, 1.5, 3.0}, lp, g));
  for (int i = 0; i < 3; ++i) {
    // Exactly zero, not merely small: the range (-1, 1) lies above the switch at -1.5, so neither
    // the shape nor the normalisation contains alpha or n.
    EXPECT_EQ(g[4 * i + 2], 0.0);
    EXPECT_EQ(g[4 * i + 3], 0.0);
  }
  // The rows have 6 entries for the double density and 2 for the Gaussian. In both layouts mu and
  // sigma come first, which is why offsets 0 and 1 can be compared directly. The switches at -1.5
  // and 2 lie outside the range.
  std::vector<double> lpd(3), gd(18), lpg(3), gg(6);
  ASSERT_TRUE(kDcb.log_prob_grad_batch(core, std::vector<double>{0.0, 1.0, 1.5, 3.0, 2.0, 4.0}, lpd, gd));
  ASSERT_TRUE(kGauss.log_prob_grad_batch(core, std::vector<double>{0.0, 1.0}, lpg, gg));
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(lpd[i], lpg[i], 1e-14);
    EXPECT_NEAR(gd[6 * i], gg[2 * i], 1e-14);
    EXPECT_NEAR(gd[6 * i + 1], gg[2 * i + 1], 1e-14);
    for (int m = 2; m < 6; ++m) EXPECT_EQ(gd[6 * i + m], 0.0);
  }

  // Infinite bounds with the far end in a tail: finite normalisation, no NaN anywhere.
  const auto open = store_1d("m", -kInf, kInf, {-1e6, 0.0, 1e6});
  ASSERT_TRUE(kDcb.log_prob_grad_batch(open, std::vector<double>{0.0, 1.0, 1.5, 3.0, 2.0, 4.0}, lpd, gd));
  // At x = 1e6 the core's -t^2/2 would be -5e11, while the tail grows only logarithmically. The
  // infinite bounds also enter the derivatives, where a product of infinity and zero would give
  // NaN.
  for (double v : gd) EXPECT_TRUE(std::isfinite(v));
}

TEST(Pdf, CrystalBallTailIntegralFailures) {
  auto tail = CbTail::make(1.0, 2.0);
  ASSERT_TRUE(tail);
  // An empty or reversed interval has no positive integral.
  auto left = tail->integral_left(-2.0, -3.0);
  ASSERT_FALSE(left);
  EXPECT_TRUE(left.error().message().starts_with("CrystalBall tail integral (left) is not finite/positive: -"));
  // The endpoints are equal, so the integral is exactly 0 and the whole message can be compared.
  // This also covers the path that computes derivatives, which has to reject the interval like the
  // plain integral.
  auto right = tail->integral_and_derivatives_right(2.0, 2.0);
  ASSERT_FALSE(right);
  EXPECT_EQ(right.error().message(), "CrystalBall tail integral (right) is not finite/positive: 0");
}

// ---- sampling ----

// The normalisation is closed-form: any range with low < high, infinite ends included,
// normalises; an empty or reversed range has no mass.
TEST(Pdf, VoigtianNormalisation) {
  // The arguments are low, high, mu, sigma, gamma. Over the whole line the density has mass 1, so
  // ln Z must be exactly 0; cut at mu, symmetry leaves one half.
  EXPECT_EQ(*VoigtianPdf::log_norm(-kInf, kInf, 0.3, 0.7, 0.2), 0.0);
  const auto left = VoigtianPdf::log_norm(-kInf, 0.3, 0.3, 0.7, 0.2);
  ASSERT_TRUE(left);
  EXPECT_NEAR(*left, std::log(0.5), 1e-15);
  // The first range is empty and the second reversed. Both must end in the same computation error
  // instead of the logarithm of a zero or negative mass.
  for (const auto& [low, high] : std::vector<std::pair<double, double>>{{2.0, 2.0}, {3.0, 1.0}}) {
    const auto n = VoigtianPdf::log_norm(low, high, 0.0, 1.0, 1.0);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), kr::ErrorKind::Computation);
    EXPECT_EQ(n.error().message(), "VoigtianPdf: normalization integral is zero");
  }
  // Far in the tail the Lorentzian part carries a finite log density.
  const auto store = store_1d("m", -kInf, kInf, {400.0, -1e6});
  std::vector<double> lp(2);
  ASSERT_TRUE(kVoigt.log_prob_batch(store, std::vector<double>{0.0, 1.0, 0.5}, lp));
  EXPECT_TRUE(std::isfinite(lp[0]) && std::isfinite(lp[1]));
}

// The exact gradient agrees with central differences of the summed log density.
TEST(Pdf, VoigtianGradientMatchesCentralDifferences) {
  kr::test::GradientCheckOptions opt;
  struct Case {
    std::vector<double> params;
    double low, high;
    std::vector<double> x;
  };
  // The rows cover a mixed shape, a peak narrow against its range, and a Lorentzian-dominated
  // shape on infinite bounds.
  const std::vector<Case> cases = {{{0.2, 0.8, 0.4}, -4.0, 5.0, {-3.5, -0.4, 0.1, 0.9, 4.7}},
                                   {{5.0, 0.3, 0.1}, 0.0, 10.0, {0.5, 4.7, 5.0, 5.2, 8.0}},
                                   {{0.0, 0.5, 2.0}, -kInf, kInf, {-40.0, -0.4, 0.1, 0.9, 12.0}}};
  for (const auto& [params, low, high, x] : cases) {
    const auto store = store_1d("m", low, high, x);
    EXPECT_TRUE(kr::test::gradient_check(PdfModel(kVoigt, store), params, opt));
  }
}

// Argus: zero density at and below zero and at the endpoint, closed-form normalisation
// against high-precision quadrature, and bounds that leave no mass.
TEST(Pdf, ArgusEndsAndNormalisation) {
  // The upper bound 5.29 is also the endpoint m0 of the shape, and the negative lower bound brings
  // in the region where the density is zero.
  const auto store = store_1d("m", -1.0, 5.29, {-0.5, 0.0, 2.0, 5.29});
  // p = 0 is the delicate case: t^0 is 1, so the power alone does not make the density vanish at
  // the endpoint, where t = 0. ln p must still be -inf there.
  for (const double p : {0.0, 0.5}) {
    std::vector<double> lp(4), g(8);
    ASSERT_TRUE(kArgus.log_prob_grad_batch(store, std::vector<double>{-20.0, p}, lp, g));
    EXPECT_EQ(lp[0], -kInf);
    EXPECT_EQ(lp[1], -kInf);
    EXPECT_TRUE(std::isfinite(lp[2]));
    EXPECT_EQ(lp[3], -kInf);
    // The gradients must stay finite even for the events whose ln p is -inf.
    for (double v : g) EXPECT_TRUE(std::isfinite(v));
  }
  // ln of int_0^T t^p e^(c t) dt, from 30-digit mpmath quadrature; m0 = sqrt 2 makes the
  // factor m0^2 / 2 one, and low = m0 sqrt(0.3) gives T = 0.7.
  const double m0 = std::sqrt(2.0);
  struct Case {
    double low, c, p, want;
  };
  // e^800 already overflows a double, so the result has to be formed in logarithms. The leading
  // terms show the scale: for c = 800 and T = 1, c T - ln c = 800 - 6.685 = 793.315, close to the
  // reference. In the last row c T is 5e6 * 0.7 = 3.5e6.
  for (const Case& c : std::vector<Case>{{0.0, 800.0, 0.5, 793.314762685333604},
                                         {0.0, 2e6, 0.5, 1999985.49134201147568},
                                         {m0 * std::sqrt(0.3), 5e6, 2.5, 3499983.68336345546913}}) {
    const auto ln_z = ArgusPdf::log_norm(c.low, m0, c.c, c.p);
    ASSERT_TRUE(ln_z);
    // The tolerance is relative because the values span from 793 to 3.5 million.
    EXPECT_NEAR(*ln_z, c.want, 1e-12 * std::abs(c.want)) << c.c;
  }
  for (const auto& [low, high] : std::vector<std::pair<double, double>>{{-3.0, -1.0}, {0.0, kInf}}) {
    // The store has no events and the output is empty, so the length check passes and the error
    // can come only from the normalisation. The first range lies wholly below zero; the second has
    // no finite endpoint.
    const auto bad = store_1d("m", low, high, {});
    std::vector<double> lp;
    const auto r = kArgus.log_prob_batch(bad, std::vector<double>{-1.0, 0.5}, lp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), kr::ErrorKind::Computation);
    EXPECT_EQ(r.error().message(), "ArgusPdf: normalization integral is zero (all terms -inf)");
  }
}

// Chebyshev: the closed-form normalisation and its derivative, and a data event where the
// series vanishes although the guardrail grid passed.
TEST(Pdf, ChebyshevNormalisationAndDataEvents) {
  // On (0, 2) the half width is 1, and over x' in (-1, 1) the terms 1, T_1 and T_2 integrate to 2,
  // 0 and -2/3. So the integral is 2 - 0.3 * 2/3 = 1.8, and the derivative of its logarithm is 0
  // for c_1 and (-2/3) / 1.8 = -0.37037 for c_2.
  const auto norm = ChebyshevPdf::normalization_and_dlogi_dc(std::vector<double>{0.5, 0.3}, 0.0, 2.0);
  ASSERT_TRUE(norm);
  EXPECT_DOUBLE_EQ(norm->first, 1.8);
  EXPECT_EQ(norm->second[0], 0.0);
  EXPECT_DOUBLE_EQ(norm->second[1], -0.37037037037037035);
  const auto open = ChebyshevPdf::normalization_and_dlogi_dc(std::vector<double>{0.5}, 0.0, kInf);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "ChebyshevPdf invalid bounds: expected low < high, got (0, inf)");
  const auto order1 = ChebyshevPdf::create("m", 1).value();
  // With c_1 = 1 the series is 1 + x', which is 0 at x' = -1 but 0.0078 at -0.9921875, the
  // outermost point the guardrail reports. Event 0 sits at x' = 0 with f = 1 and passes, so the
  // message must name event 1.
  const auto store = store_1d("m", 0.0, 2.0, {1.0, 0.0});
  std::vector<double> lp(2);
  const auto r = order1.log_prob_batch(store, std::vector<double>{1.0}, lp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kr::ErrorKind::Validation);
  EXPECT_EQ(r.error().message(), "ChebyshevPdf is non-positive at data event 1: f=0 (x=0, x'=-1)");
  const auto none = ChebyshevPdf::create("m", 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "ChebyshevPdf order must be >= 1 (provide at least one coefficient)");
  EXPECT_EQ(order1.n_params(), 1u);
}

// Gradients of the Argus and the Chebyshev (both exact) against central differences of
// the summed log density.
TEST(Pdf, ArgusAndChebyshevGradients) {
  // The events lie strictly between 0 and the endpoint, because one event at zero density would
  // make the summed log density infinite and the differences meaningless.
  const auto argus_store = store_1d("m", 0.2, 5.29, {0.3, 1.0, 2.5, 4.0, 5.2});
  for (const auto& params : std::vector<std::vector<double>>{{-20.0, 0.5}, {0.0, 1.3}, {3.0, 0.2}})
    EXPECT_TRUE(kr::test::gradient_check(PdfModel(kArgus, argus_store), params));
  const auto cheb_store = store_1d("m", -3.0, 7.0, grid(-3.0, 7.0, 9));
  EXPECT_TRUE(kr::test::gradient_check(PdfModel(kCheb3, cheb_store), std::vector<double>{0.2, -0.3, 0.1}));
}

TEST(PdfSample, ChecksRunInOrder) {
  const std::pair<double, double> one{0.0, 1.0};
  // A two-dimensional support with valid ranges, so it can be refused for its dimension alone.
  const std::vector<std::pair<double, double>> two{{0.0, 1.0}, {0.0, 1.0}};
  const std::pair<double, double> point{1.0, 1.0};
  const std::pair<double, double> open{0.0, kInf};
  struct Case {
    const UnbinnedPdf* pdf;
    std::vector<double> params;
    Support support;
    std::string message;
  };
  // Rows with two faults show the order: parameter count, dimension of the support, parameter
  // values, then the range. The Chebyshev splits its value checks: finiteness comes before the
  // dimension, the positivity guardrail after it. With c_1 = 2 the guardrail value is 1 - 2 *
  // 0.9921875 = -0.984375.
  const std::vector<Case> cases = {
      {&kGauss, {0.0}, two, "GaussianPdf expects 2 params (mu, sigma), got 1"},
      {&kGauss, {0.0, -1.0}, two, "GaussianPdf sample expects 1D support, got 2D"},
      {&kGauss, {0.0, -1.0}, {&one, 1}, "GaussianPdf parameters must be finite with sigma > 0, got mu=0, sigma=-1"},
      {&kGauss, {0.0, 1.0}, {&open, 1}, "GaussianPdf sample requires finite support with low < high, got (0, inf)"},
      {&kExpo, {kNaN}, two, "ExponentialPdf sample expects 1D support, got 2D"},
      {&kExpo, {kNaN}, {&one, 1}, "ExponentialPdf parameter must be finite, got lambda=NaN"},
      {&kExpo, {1.0}, {&point, 1}, "ExponentialPdf sample requires finite support with low < high, got (1, 1)"},
      {&kCb, {0.0, 1.0, 1.0}, two, "CrystalBallPdf expects 4 params (mu, sigma, alpha, n), got 3"},
      {&kCb, {0.0, 1.0, 1.0, 0.5}, two, "CrystalBallPdf sample expects 1D support, got 2D"},
      {&kCb, {0.0, 1.0, 1.0, 0.5}, {&one, 1}, "CrystalBall n must be finite and > 1, got 0.5"},
      {&kDcb, {0.0, 1.0, 1.0, 2.0, 1.0, 2.0}, {&open, 1},
       "DoubleCrystalBallPdf sample requires finite support with low < high, got (0, inf)"},
      {&kVoigt, {0.0, 1.0}, two, "VoigtianPdf expects 3 params (mu, sigma, gamma), got 2"},
      {&kVoigt, {0.0, 0.0, 1.0}, two, "VoigtianPdf sample expects 1D support, got 2D"},
      {&kVoigt, {0.0, 0.0, 1.0}, {&one, 1}, "VoigtianPdf: sigma and gamma must be > 0, got sigma=0, gamma=1"},
      {&kVoigt, {0.0, 1.0, 1.0}, {&point, 1}, "VoigtianPdf sample requires finite support with low < high, got (1, 1)"},
      {&kArgus, {0.0}, two, "ArgusPdf expects 2 params (c, p), got 1"},
      {&kArgus, {0.0, -1.0}, two, "ArgusPdf sample expects 1D support, got 2D"},
      {&kArgus, {0.0, -1.0}, {&one, 1}, "ArgusPdf: c must be finite, p must be >= 0, got c=0, p=-1"},
      {&kArgus, {0.0, 1.0}, {&open, 1}, "ArgusPdf sample requires finite support with low < high, got (0, inf)"},
      {&kCheb3, {0.0}, two, "ChebyshevPdf expects 3 params (c_1..c_3), got 1"},
      {&kCheb3, {kInf, 0.0, 0.0}, two, "ChebyshevPdf params must be finite"},
      {&kCheb3, {2.0, 0.0, 0.0}, two, "ChebyshevPdf sample expects 1D support, got 2D"},
      {&kCheb3, {2.0, 0.0, 0.0}, {&one, 1},
       "ChebyshevPdf is non-positive on support (guardrail failed): f(x')=-0.984375 at x'=-0.9921875"},
      {&kCheb3, {0.0, 0.0, 0.0}, {&open, 1}, "ChebyshevPdf sample requires finite support with low < high, got (0, inf)"},
  };
  for (const auto& c : cases) {
    auto rng = ChaCha12Rng::seed_from_u64(1);
    auto out = c.pdf->sample(c.params, 5, c.support, rng);
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.error().kind(), kr::ErrorKind::Validation);
    EXPECT_EQ(out.error().message(), c.message);
  }
}

// The Gaussian sampler works with Phi at both bounds, so a range far above the mean fails even
// though the density can be evaluated there. Phi(8) is still just below 1 in double precision, so
// (8, 9) passes the first check and collapses only when both ends are clamped to
// 0.999999999999999. Phi(9) and Phi(10) both round to 1, so (9, 10) is refused before the
// clamping.
TEST(PdfSample, GaussianTruncatedCdfRange) {
  auto rng = ChaCha12Rng::seed_from_u64(1);
  const std::pair<double, double> s89{8.0, 9.0};
  auto degenerate = kGauss.sample(std::vector<double>{0.0, 1.0}, 3, {&s89, 1}, rng);
  ASSERT_FALSE(degenerate);
  EXPECT_EQ(degenerate.error().message(),
            "GaussianPdf sample has degenerate truncated CDF range after clamping: [0.999999999999999, "
            "0.999999999999999]");
  const std::pair<double, double> s910{9.0, 10.0};
  auto invalid = kGauss.sample(std::vector<double>{0.0, 1.0}, 3, {&s910, 1}, rng);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "GaussianPdf sample has invalid truncated CDF range: Phi(z_a)=1, Phi(z_b)=1");
}

// Draws take a fixed number of generator outputs: none for zero events, one per event for
// the inverse-CDF samplers.
TEST(PdfSample, ConsumesTheDocumentedOutputs) {
  const std::pair<double, double> support{-1.0, 2.0};
  // The loop further down picks entries by index, so a new row belongs at the end of this list.
  const std::vector<std::pair<const UnbinnedPdf*, std::vector<double>>> pdfs = {
      {&kGauss, {0.0, 1.0}}, {&kExpo, {-0.5}}, {&kExpo, {0.0}}, {&kCb, {0.0, 1.0, 1.0, 2.0}},
      {&kVoigt, {0.0, 1.0, 0.5}}, {&kDcb, {0.0, 1.0, 1.0, 2.0, 1.0, 2.0}}, {&kArgus, {-3.0, 0.5}},
      {&kCheb3, {0.1, -0.2, 0.05}}};
  for (const auto& [pdf, params] : pdfs) {
    auto rng = ChaCha12Rng::seed_from_u64(9);
    auto empty = pdf->sample(params, 0, {&support, 1}, rng);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->n_events(), 0u);
    EXPECT_EQ(empty->bounds("m"), support);
    // The next output equals the first output of a fresh generator with the same seed, so the call
    // drew nothing.
    EXPECT_EQ(rng.next_u64(), ChaCha12Rng::seed_from_u64(9).next_u64());
  }
  // These are the Gaussian, the two exponentials and the Voigtian, for which one output per event
  // is required. The flat exponential must keep to that count too. The Crystal Ball is left out
  // since its rejection loop uses a varying number of outputs.
  for (const auto& [pdf, params] : {pdfs[0], pdfs[1], pdfs[2], pdfs[4]}) {
    auto rng = ChaCha12Rng::seed_from_u64(9);
    auto reference = ChaCha12Rng::seed_from_u64(9);
    ASSERT_TRUE(pdf->sample(params, 17, {&support, 1}, rng));
    for (int i = 0; i < 17; ++i) reference.next_u64();
    // After 17 events the sampler's generator must stand exactly where 17 plain draws leave the
    // reference, so their 18th outputs agree.
    EXPECT_EQ(rng.next_u64(), reference.next_u64());
  }
}

// The loop has to give up with an error instead of running on when nearly all proposals are
// rejected. The fixed seed makes the outcome repeatable, as a single lucky proposal would be
// enough for the one event asked for.
TEST(PdfSample, CrystalBallRejectionBudget) {
  // A support 1e9 sigma wide accepts with probability ~1e-9: the budget runs out.
  auto rng = ChaCha12Rng::seed_from_u64(3);
  const std::pair<double, double> wide{-1e9, 1e9};
  auto out = kCb.sample(std::vector<double>{0.0, 1.0, 2.0, 50.0}, 1, {&wide, 1}, rng);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), kr::ErrorKind::Computation);
  EXPECT_EQ(out.error().message(), "CrystalBallPdf sample rejection loop exceeded max iterations");
}

// With |lambda * bound| far beyond the exponential's range the draws still fill the range.
TEST(PdfSample, ExponentialFarFromTheOrigin) {
  // The products of slope and bound reach 2000 and 5000 in size with both signs, while e^x
  // overflows a double near 709 and underflows near -745. Draws built from e^(lambda * bound)
  // directly would be lost at either end.
  const std::vector<std::tuple<double, double, double>> cases = {
      {2.0, 1000.0, 1003.0}, {-2.0, 1000.0, 1003.0}, {5.0, -1000.0, -999.0}, {-5.0, -1000.0, -999.0}};
  for (const auto& [lambda, low, high] : cases) {
    auto rng = ChaCha12Rng::seed_from_u64(5);
    const std::pair<double, double> support{low, high};
    auto out = kExpo.sample(std::vector<double>{lambda}, 2000, {&support, 1}, rng);
    ASSERT_TRUE(out);
    const auto x = *out->column("m");
    double mean = 0.0;
    for (double v : x) mean += v / 2000.0;
    const auto lz = exponential_logz_and_mean(lambda, low, high);
    ASSERT_TRUE(lz);
    // The sample mean lies within a few standard errors (sd <= 1/|lambda|) of E[x].
    EXPECT_NEAR(mean, lz->second, 5.0 / std::abs(lambda) / std::sqrt(2000.0)) << lambda << " on " << low;
  }
}

}  // namespace
