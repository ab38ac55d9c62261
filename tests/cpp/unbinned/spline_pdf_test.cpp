// The spline pdf: knot checks in their order, Fritsch-Carlson slopes and exact integrals,
// log densities and samples against scipy's CubicHermiteSpline built on slopes the
// reference computes itself (1e-12 relative; Kolmogorov-Smirnov).

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_paths.hpp"
#include "unbinned/pdf/spline.hpp"
#include "unbinned/pdf_support.hpp"

namespace {

using namespace kr::unbinned::pdf;
using kr::platform::ChaCha12Rng;
using kr::test::store_1d;

const double kNaN = std::nan("");

// The third row has two faults, NaN at knot 0 and a negative density at knot 1, and the message
// must name the NaN. The last row repeats x=1, which shows that equal neighbours are refused as
// well as decreasing ones.
TEST(SplinePdf, KnotChecksRunInOrder) {
  struct Case {
    std::vector<double> x, y;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{0.0}, {1.0}, "SplinePdf requires at least 2 knots"},
      {{0.0, 1.0, 2.0}, {1.0, 2.0}, "SplinePdf: knots_x length (3) != knots_y length (2)"},
      {{0.0, 1.0}, {kNaN, -1.0}, "SplinePdf: knot 0 has non-finite value (x=0, y=NaN)"},
      {{0.0, 1.0, 2.0}, {1.0, 0.0, 1.0}, "SplinePdf: knot 1 has non-positive density y=0 (must be > 0)"},
      {{0.0, 1.0, 1.0}, {1.0, 1.0, 1.0}, "SplinePdf: knots_x must be strictly increasing, but x[1]=1 >= x[2]=1"},
  };
  for (const auto& c : cases) {
    const auto s = SplinePdf::from_knots("m", c.x, c.y);
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error().kind(), kr::ErrorKind::Validation);
    EXPECT_EQ(s.error().message(), c.message);
  }
}

TEST(SplinePdf, SlopesIntegralsAndFlatContinuation) {
  // A constant 2 over a unit interval: the secant slope is 0, so both knot slopes are 0, and the
  // integral is 2.
  const auto flat = SplinePdf::from_knots("m", {0.0, 1.0}, {2.0, 2.0}).value();
  EXPECT_EQ(flat.slopes(), (std::vector<double>{0.0, 0.0}));
  EXPECT_DOUBLE_EQ(flat.log_integral(), std::log(2.0));
  const auto line = SplinePdf::from_knots("m", {0.0, 1.0}, {1.0, 3.0}).value();
  EXPECT_EQ(line.slopes(), (std::vector<double>{2.0, 2.0}));
  // The store reaches one unit past the knots on both sides. At -1 the end value 1 is held, giving
  // 1/2; at 0.5 the density is 2/2 = 1, hence log 0; at 2 the end value 3 gives 3/2. The divisor
  // stays 2, the integral between the knots.
  const auto store = store_1d("m", -1.0, 2.0, {-1.0, 0.5, 2.0});
  std::vector<double> lp(3);
  ASSERT_TRUE(line.log_prob_batch(store, {}, lp));
  EXPECT_NEAR(lp[0], std::log(0.5), 1e-15);
  EXPECT_NEAR(lp[1], 0.0, 1e-15);
  EXPECT_NEAR(lp[2], std::log(1.5), 1e-15);
  // A local maximum gets slope 0 and the curve stays within the neighbouring values.
  const auto peak = SplinePdf::from_knots("m", {0.0, 1.0, 2.0}, {1.0, 3.0, 2.0}).value();
  // The secant slopes beside the middle knot are 2 and -1; opposite signs force the slope there to
  // exactly 0.
  EXPECT_EQ(peak.slopes()[1], 0.0);
  const auto fine = kr::test::grid(0.0, 2.0, 201);
  std::vector<double> lpp(fine.size());
  ASSERT_TRUE(peak.log_prob_batch(store_1d("m", 0.0, 2.0, fine), {}, lpp));
  // The bound is the log of the highest knot value, 3, less the log integral; an overshoot between
  // the knots would exceed it.
  for (double v : lpp) EXPECT_LE(v, std::log(3.0) - peak.log_integral() + 1e-15);

  // With no parameters the gradient buffer has to be empty, so the one-element `g` provokes the
  // length error, while `one` is a correctly sized output for the single event.
  std::vector<double> g(1), one(1);
  const auto s1 = store_1d("m", 0.0, 1.0, {0.5});
  EXPECT_EQ(line.log_prob_grad_batch(s1, {}, one, g).error().message(),
            "SplinePdf out_grad must be empty (n_params=0), got len=1");
  EXPECT_EQ(line.log_prob_batch(s1, std::vector<double>{1.0}, one).error().message(), "SplinePdf expects 0 params, got 1");
  EXPECT_EQ(line.log_prob_batch(store_1d("q", 0.0, 1.0, {0.5}), {}, one).error().message(), "missing column 'm'");
}

// Writes one list per line, separated by spaces, as the Python side splits it. Digits follow the
// stream's precision, which the caller must set beforehand.
void write_line(std::ofstream& out, const std::vector<double>& v) {
  for (std::size_t i = 0; i < v.size(); ++i) out << (i ? " " : "") << v[i];
  out << "\n";
}

// Fritsch-Carlson slopes written out here from the textbook rule, scipy's Hermite cubic
// on them for the values and its antiderivative for the normalisation and the CDF.
const char* kOracle = R"(
import sys
import numpy as np
from scipy import interpolate, stats
def fc(x, y):
    d = np.diff(y) / np.diff(x)
    m = np.empty(len(x)); m[0], m[-1] = d[0], d[-1]
    for i in range(1, len(x) - 1):
        m[i] = (d[i - 1] + d[i]) / 2 if np.copysign(1, d[i - 1]) == np.copysign(1, d[i]) else 0.0
    for k in range(len(d)):
        if abs(d[k]) < 1e-30:
            m[k] = m[k + 1] = 0.0
            continue
        a, b = m[k] / d[k], m[k + 1] / d[k]
        if a * a + b * b > 9:
            t = 3 / np.sqrt(a * a + b * b)
            m[k], m[k + 1] = t * a * d[k], t * b * d[k]
    return m
lines = [np.array(list(map(float, l.split()))) for l in open(sys.argv[1]) if l.strip()]
bad = 0
for i in range(0, len(lines), 5):
    x, y, ev, lp, draws = lines[i:i + 5]
    h = interpolate.CubicHermiteSpline(x, y, fc(x, y))
    total = h.integrate(x[0], x[-1])
    want = np.log(h(np.clip(ev, x[0], x[-1]))) - np.log(total)
    for v, got, w in zip(ev, lp, want):
        if abs(got - w) > 1e-12 * max(1.0, abs(w)):
            print(f"x={v}: ln p {got!r} vs scipy {w!r}"); bad += 1
    anti = h.antiderivative()
    r = stats.kstest(draws, lambda v: (anti(v) - anti(x[0])) / total)
    print("KS", r.statistic, r.pvalue)
    if r.pvalue < 1e-4 or draws.min() < x[0] or draws.max() > x[-1]:
        bad += 1
sys.exit(1 if bad else 0)
)";

TEST(SplinePdf, DensitiesAndSamplesAgreeWithScipy) {
  struct Case {
    std::vector<double> x, y;
  };
  // In the second case the value stays at 5 from -1.9 to 0. The knot at -1.9 first gets the mean
  // of the secant slopes 49.9 and 0, about 24.95, and the flat interval then resets the slopes at
  // both its ends to 0.
  const std::vector<Case> cases = {
      {{0.0, 1.0, 2.5, 3.0, 5.0}, {1.0, 4.0, 0.5, 0.6, 2.0}},
      // Steep rises that the limiter must cut back, and a flat stretch.
      {{-2.0, -1.9, 0.0, 0.1, 4.0, 6.0}, {0.01, 5.0, 5.0, 9.0, 0.2, 0.2}},
      {{10.0, 20.0, 40.0}, {1e-3, 2e-3, 1e-3}},
  };
  const auto path = kr::test::scratch_dir("spline_pdf") / "cases.txt";
  std::ofstream out(path);
  // Seventeen significant digits bring a double back unchanged from text; the default of six would
  // already break the 1e-12 comparison.
  out.precision(17);
  for (std::size_t j = 0; j < cases.size(); ++j) {
    const auto& c = cases[j];
    const auto s = SplinePdf::from_knots("m", c.x, c.y).value();
    const double lo = c.x.front(), hi = c.x.back();
    auto ev = kr::test::grid(lo, hi, 23);
    // The knots are added to the grid so that the places where two cubic pieces meet are compared
    // too.
    ev.insert(ev.end(), c.x.begin(), c.x.end());
    std::vector<double> lp(ev.size());
    ASSERT_TRUE(s.log_prob_batch(store_1d("m", lo, hi, ev), {}, lp));
    // A fixed seed for each case (60, 61, 62) keeps the draws, and with them the
    // Kolmogorov-Smirnov p-value, the same from run to run.
    auto rng = ChaCha12Rng::seed_from_u64(60 + j);
    const std::pair<double, double> support{lo, hi};
    auto draws = s.sample({}, 20000, {&support, 1}, rng);
    ASSERT_TRUE(draws) << draws.error().display();
    const auto d = *draws->column("m");
    // The script takes the lines five at a time and unpacks them by position as x, y, ev, lp,
    // draws, so these writes must keep that order and number.
    write_line(out, c.x);
    write_line(out, c.y);
    write_line(out, ev);
    write_line(out, lp);
    write_line(out, std::vector<double>(d.begin(), d.end()));
  }
  // Closing flushes the buffered tail; without it Python could read a truncated last case.
  out.close();
  // The prefix replaces sys.argv so that the script finds the path at index 1, and the raw string
  // keeps backslashes in it literal. The script exits with 1 on a density mismatch, a p-value
  // below 1e-4 or a draw outside the knots.
  EXPECT_EQ(kr::test::run_python(std::string("import sys\nsys.argv = ['oracle', r'''") + path.string() + "''']\n" +
                                 kOracle),
            0);
}

// Fixes how much of the random stream sampling consumes, since any change there would shift every
// later draw from a shared generator.
TEST(SplinePdf, SamplingContract) {
  const auto s = SplinePdf::from_knots("m", {0.0, 1.0, 2.0}, {1.0, 3.0, 2.0}).value();
  const std::pair<double, double> support{0.0, 2.0};
  auto rng = ChaCha12Rng::seed_from_u64(8);
  EXPECT_EQ(s.sample({}, 0, {&support, 1}, rng).value().n_events(), 0u);
  // Asking for no events must leave the generator untouched: its next output equals the first one
  // of a fresh generator with the same seed.
  EXPECT_EQ(rng.next_u64(), ChaCha12Rng::seed_from_u64(8).next_u64());
  auto a = ChaCha12Rng::seed_from_u64(8), b = ChaCha12Rng::seed_from_u64(8);
  ASSERT_TRUE(s.sample({}, 5, {&support, 1}, a));
  // Five events use exactly five 64-bit outputs, one per event, so `b` is advanced by hand to the
  // position where `a` should now stand.
  for (int i = 0; i < 5; ++i) b.next_u64();
  EXPECT_EQ(a.next_u64(), b.next_u64());
  const std::vector<std::pair<double, double>> two{support, support};
  EXPECT_EQ(s.sample({}, 1, two, rng).error().message(), "SplinePdf sample expects 1D support, got 2D");
  EXPECT_EQ(s.sample(std::vector<double>{1.0}, 1, {&support, 1}, rng).error().message(),
            "SplinePdf expects 0 params, got 1");
}

}  // namespace
