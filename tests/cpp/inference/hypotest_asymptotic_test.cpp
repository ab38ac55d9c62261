// Closed-form pieces of the asymptotic q-tilde test: tails, guarded ratio, band and the
// interpolation of a CLs curve.
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inference/hypotest/asymptotic.hpp"
#include "platform/log.hpp"

namespace hyp = kr::inference::hypotest;
namespace klog = kr::platform::log;

namespace {

// Closed-form CLs arithmetic is checked against reference numbers, without fitting a model.
// Observed and Asimov statistics go in, and two normal tails, their ratio and a shifted test
// statistic come out. Separate tests cover the regimes where plain division of the tails breaks
// down, the guards for NaN and infinity, and the five-value expected band, whose entries follow
// the same tail ratio. The last test turns a scan of CLs values into a limit by interpolation and
// reads the fallback warning through a temporary log sink.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Collects log records as "target|message" while it is in scope. The sink holds a pointer to this
// object, so the destructor must put an empty sink back before the vector goes away.
struct Capture {
  std::vector<std::string> lines;
  Capture() {
    klog::set_sink([this](klog::Level, std::string_view target, std::string_view message) {
      // Both views are copied into owned strings, so the stored line does not depend on the
      // caller's buffers.
      lines.push_back(std::string(target) + "|" + std::string(message));
    });
  }
  ~Capture() { klog::set_sink({}); }
};

}  // namespace

TEST(AsymptoticCls, TailProbabilitiesOfBothRegimes) {
  struct Case {
    double q, qa, clsb, clb, cls, t;
  };
  // With a = sqrt(qa), the statistic is sqrt(q) - a up to q = qa, and (q - qa) / (2a) above it.
  // For q = 1, qa = 4 it is -1, with tails 1 - Phi(1) = 0.158655 and 1 - Phi(-1) = 0.841345. For q
  // = 9 it is 5 / 4 = 1.25, and CLs+b is the tail at 13 / 4 = 3.25. At q = 4 both forms give 0.
  const Case cases[] = {
      {0.0, 4.0, 0.5, 0.97725, 0.51164, -2.0},
      {1.0, 4.0, 0.158655, 0.841345, 0.188573, -1.0},
      {9.0, 4.0, 0.000577025, 0.10565, 0.00546168, 1.25},
      {4.0, 4.0, 0.0227501, 0.5, 0.0455003, 0.0},
      {0.0, 0.0, 0.5, 0.5, 1.0, 0.0},
  };
  for (const Case& c : cases) {
    const auto r = hyp::cls_from_q(1.0, c.q, c.qa, 0.3);
    EXPECT_NEAR(r.clsb, c.clsb, 5e-6) << c.q;
    EXPECT_NEAR(r.clb, c.clb, 5e-6) << c.q;
    EXPECT_NEAR(r.cls, c.cls, 5e-6) << c.q;
    EXPECT_EQ(r.teststat, c.t);
    EXPECT_EQ(r.mu_hat, 0.3);
  }
  // Vanishing Asimov statistic with a positive observed one: both tails 0, and CLs their
  // ratio's limit exp(-q / 2) (it once was 0: an exclusion without any sensitivity).
  const auto flat = hyp::cls_from_q(1.0, 1.0, 0.0, 0.0);
  EXPECT_EQ(flat.clb, 0.0);
  EXPECT_NEAR(flat.cls, std::exp(-0.5), 1e-12);
  // As q shrinks the limit exp(-q / 2) tends to 1, which joins the table row with q = qa = 0,
  // where CLs is 0.5 / 0.5.
  EXPECT_NEAR(hyp::cls_from_q(1.0, 1e-12, 0.0, 0.0).cls, 1.0, 1e-12);
  // Infinite Asimov statistic: CLs+b NaN, CLb 1, CLs 0.
  const auto inf = hyp::cls_from_q(1.0, 1.0, kInf, 0.0);
  EXPECT_TRUE(std::isnan(inf.clsb));
  EXPECT_EQ(inf.clb, 1.0);
  // The NaN in CLs+b does not spread into the ratio, which is reported as 0.
  EXPECT_EQ(inf.cls, 0.0);
}

TEST(AsymptoticCls, RatioOfTailsThatUnderflow) {
  // q = q_A + 2 t sqrt(q_A) puts the teststat at t; CLs = Phi(-(t + a)) / Phi(-t) from
  // mpmath at 50 digits. From t = 38 on both tails are below 1e-300.
  struct Case {
    double t, qa, q, cls;
  };
  // For t = 30 and qa = 1, a is 1 and q = 1 + 2 * 30 = 61, so CLs = Phi(-31) / Phi(-30), about
  // 5.49e-14. For the large t the ratio stays an ordinary number although the tails themselves are
  // too small to divide as doubles.
  const Case cases[] = {
      {30, 1e-16, 6.000000001e-7, 0.99999969966744838},   {30, 1e-6, 0.060001, 0.97041277271858776},
      {30, 0.01, 6.01, 0.049374535665948879},            {30, 1, 61.0, 5.4929839424467861e-14},
      {38, 1e-16, 7.600000001e-7, 0.99999961973727758},   {38, 1e-6, 0.076001, 0.96268716062933109},
      {38, 0.01, 7.61, 0.022200854399695628},            {38, 1, 77.0, 1.8552250980243831e-17},
      {100, 1e-16, 2.0000000001e-6, 0.99999899990052004}, {100, 1e-6, 0.200001, 0.90482791914691483},
      {100, 0.01, 20.01, 4.5128377307499678e-5},         {100, 1, 201.0, 2.2340045342608306e-44},
      {1000, 1e-16, 2.00000000001e-5, 0.9999900000399999}, {1000, 1e-6, 2.000001, 0.36787888935361412},
      {1000, 0.01, 200.01, 3.7011519052352955e-44},      {1000, 1, 2001.0, 0.0},
  };
  for (const Case& c : cases) {
    const auto r = hyp::cls_from_q(1.0, c.q, c.qa, 0.0);
    EXPECT_NEAR(r.teststat, c.t, 1e-6 * c.t) << c.t << " " << c.qa;
    // The tolerance is relative, so tiny ratios are checked to nine digits too. In the last row
    // the expected value is 0, which makes the tolerance 0 and demands an exact 0.
    EXPECT_NEAR(r.cls, c.cls, 1e-9 * c.cls) << c.t << " " << c.qa;
  }
}

TEST(AsymptoticCls, GuardsAndOneSidedStatistic) {
  EXPECT_EQ(hyp::guarded_cls_ratio(kNaN, 0.5), 0.0);
  EXPECT_EQ(hyp::guarded_cls_ratio(0.1, kInf), 0.0);
  // With the denominator at 1e-301, a much larger numerator gives the cap of 1, while an equally
  // tiny one gives 0 although the plain quotient would be 1.
  EXPECT_EQ(hyp::guarded_cls_ratio(1e-200, 1e-301), 1.0);
  EXPECT_EQ(hyp::guarded_cls_ratio(1e-301, 1e-301), 0.0);
  EXPECT_EQ(hyp::guarded_cls_ratio(0.6, 0.5), 1.0);
  EXPECT_TRUE(std::isnan(hyp::normal_tail(kNaN)));
  EXPECT_EQ(hyp::normal_tail(kInf), 0.0);
  EXPECT_EQ(hyp::normal_tail(-kInf), 1.0);
  // Deep tail keeps its relative precision: 1 - Phi(40) ~ 3.655893540915e-350 underflows,
  // 1 - Phi(30) = 4.906713927147908e-198.
  EXPECT_NEAR(hyp::normal_tail(30.0) / 4.906713927147908e-198, 1.0, 1e-12);

  // The best fit 2 lies above the tested value 1, so the statistic is 0 despite the likelihood
  // difference of 10.
  EXPECT_EQ(hyp::one_sided_q(2.0, 1.0, 10.0, 0.0), 0.0);
  // Equality is not "above": the result is 2 * (1.5 - 1.0) = 1. The next two lines show a negative
  // difference and a NaN likelihood both ending at 0.
  EXPECT_EQ(hyp::one_sided_q(1.0, 1.0, 1.5, 1.0), 1.0);
  EXPECT_EQ(hyp::one_sided_q(0.0, 1.0, 0.5, 1.0), 0.0);
  EXPECT_EQ(hyp::one_sided_q(0.0, 1.0, kNaN, 1.0), 0.0);
  // A NaN best fit does not trigger the one-sided zero, so 2 * (2 - 1) = 2 comes through.
  EXPECT_EQ(hyp::one_sided_q(kNaN, 1.0, 2.0, 1.0), 2.0);
}

TEST(AsymptoticCls, ExpectedBandReferenceValues) {
  const hyp::Band one = hyp::expected_cls_band_from_sqrtq_a(1.0);
  const hyp::Band two = hyp::expected_cls_band_from_sqrtq_a(2.0);
  // Entry k is tail(t + a) / tail(t) for t = 2, 1, 0, -1, -2, so the values rise with k. The
  // middle entry for a = 1 is 0.158655 / 0.5 = 0.317311.
  const double ref1[] = {0.0593358, 0.143393, 0.317311, 0.594287, 0.860931};
  const double ref2[] = {0.00139213, 0.00850837, 0.0455003, 0.188573, 0.51164};
  for (int k = 0; k < 5; ++k) {
    EXPECT_NEAR(one[k], ref1[k], 5e-7);
    EXPECT_NEAR(two[k], ref2[k], 5e-7);
  }
  for (double x : {kNaN, kInf}) {
    for (double v : hyp::expected_cls_band_from_sqrtq_a(x)) EXPECT_EQ(v, 0.0);
  }
  // Without a shift the two tails are equal, and each ratio is exactly 1.
  for (double v : hyp::expected_cls_band_from_sqrtq_a(0.0)) EXPECT_EQ(v, 1.0);
}

TEST(AsymptoticCls, InterpolatedLimit) {
  const std::vector<double> grid{0.0, 1.0, 2.0};
  struct Case {
    std::vector<double> cls;
    double target;
    double expected;
  };
  // In the first row the crossing lies between 1 and 2: 1 + (0.2 - 0.05) / (0.2 - 0.01) = 1.789.
  // The second row rises and gives 0.04 / 0.19 = 0.2105. Targets outside the scanned values return
  // the grid end nearest to them, 0 or 2, without extrapolation.
  const Case cases[] = {
      {{0.5, 0.2, 0.01}, 0.05, 1.7894736842105265},
      {{0.01, 0.2, 0.5}, 0.05, 0.21052631578947367},
      {{0.5, 0.2, 0.01}, 0.6, 0.0},
      {{0.5, 0.2, 0.01}, 0.005, 2.0},
      {{0.5, 0.2, 0.01}, 0.2, 1.0},
  };
  for (const Case& c : cases) {
    auto r = hyp::interp_limit(grid, c.cls, c.target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.expected) << c.target;
  }
  // The sink is installed after the loop above, so the count of one record below belongs to the
  // fallback call.
  Capture capture;
  // The NaN is an end of both intervals, so neither offers a usable crossing, and the last grid
  // point, 2, is returned along with a warning.
  auto fallback = hyp::interp_limit(grid, std::vector<double>{0.5, kNaN, 0.01}, 0.05);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(*fallback, 2.0);
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_EQ(capture.lines[0],
            "kr_inference::hypotest|hypotest: non-monotonic CLs scan; using first sign-change fallback");
  auto mismatch = hyp::interp_limit(grid, std::vector<double>{0.5, 0.2}, 0.05);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().display(), "Validation error: interp input length mismatch");
}
