// The kernel density: construction checks in their order, log densities against scipy
// (a weighted sum of truncated normal kernels, logsumexp of truncnorm.logpdf, 1e-12
// relative), the support and buffer contracts, and samples against the mixture's CDF
// (Kolmogorov-Smirnov).

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/test_paths.hpp"
#include "support/gradient_check.hpp"
#include "unbinned/pdf/kde.hpp"
#include "unbinned/pdf/horizontal_morphing_kde.hpp"
#include "unbinned/pdf/morphing_kde.hpp"
#include "unbinned/pdf_support.hpp"

namespace {

using namespace kr::unbinned::pdf;
using kr::platform::ChaCha12Rng;
using kr::test::store_1d;

const double kInf = HUGE_VAL;
const double kNaN = std::nan("");

// Several rows break more than one rule, which is what pins the order. In the first, the centre
// 0.5 also lies outside (1, 1), yet the support message wins; in the row with NaN and 2.0,
// finiteness of the centres is reported before their range.
TEST(KdePdf, ConstructionChecksRunInOrder) {
  // One set of factory arguments and the exact message expected for it. Absent weights mean equal
  // weighting, which is different from an empty weight list.
  struct Case {
    std::vector<double> centers;
    std::optional<std::vector<double>> weights;
    double low, high, h;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{0.5}, std::nullopt, 1.0, 1.0, 0.1, "KdePdf requires finite support with low < high, got (1, 1)"},
      {{0.5}, std::nullopt, 0.0, kInf, 0.1, "KdePdf requires finite support with low < high, got (0, inf)"},
      {{0.5}, std::nullopt, 0.0, 1.0, 0.0, "KdePdf bandwidth must be finite and > 0, got 0"},
      {{}, std::nullopt, 0.0, 1.0, 0.1, "KdePdf requires at least one center"},
      {{0.5, kNaN, 2.0}, std::nullopt, 0.0, 1.0, 0.1, "KdePdf centers must be finite"},
      {{0.5, 1.5}, std::nullopt, 0.0, 1.0, 0.1, "KdePdf centers must lie within support [0, 1]"},
      {{0.5, 0.6}, std::vector<double>{1.0}, 0.0, 1.0, 0.1, "KdePdf weights length mismatch: expected 2, got 1"},
      // Finiteness is checked over the whole list before the signs.
      {{0.5, 0.6}, std::vector<double>{-1.0, kNaN}, 0.0, 1.0, 0.1, "KdePdf weights must be finite"},
      {{0.5, 0.6}, std::vector<double>{-1.0, 1.0}, 0.0, 1.0, 0.1, "KdePdf weights must be >= 0"},
      {{0.5, 0.6}, std::vector<double>{0.0, 0.0}, 0.0, 1.0, 0.1, "KdePdf requires sum(weights) > 0, got 0"},
  };
  for (const auto& c : cases) {
    const auto k = KdePdf::from_samples("m", c.centers, c.weights, c.low, c.high, c.h);
    ASSERT_FALSE(k) << c.message;
    EXPECT_EQ(k.error().kind(), kr::ErrorKind::Validation);
    EXPECT_EQ(k.error().message(), c.message);
  }
  // Four equal weights normalise to 0.25 each, and the running sums are exact in binary, so the
  // cumulative table can be compared with plain equality.
  const auto plain = KdePdf::from_samples("m", {0.1, 0.2, 0.3, 0.4}, std::nullopt, 0.0, 1.0, 0.1).value();
  EXPECT_EQ(plain.cdf(), (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
  // A zero weight is legal as long as the sum is positive. Its log is minus infinity, so that
  // kernel adds nothing to a sum of exponentials.
  const auto zero = KdePdf::from_samples("m", {0.1, 0.2}, std::vector<double>{0.0, 2.0}, 0.0, 1.0, 0.1).value();
  EXPECT_EQ(zero.kernel_log_norm()[0], -kInf);
}

// One density together with the events at which it is evaluated. Each case becomes five lines of
// the oracle's input: support and bandwidth, centres, weights, events, and the computed log
// densities.
struct OracleCase {
  std::vector<double> centers;
  std::optional<std::vector<double>> weights;
  double low, high, h;
  std::vector<double> x;
};

// Writes the values on one line separated by spaces, with the precision the caller has set on the
// stream. The vector must not be empty when writing for the evaluation oracle: that script drops
// blank lines and then reads in groups of five, so a blank line would shift the records after it.
void write_line(std::ofstream& out, const std::vector<double>& v) {
  for (std::size_t i = 0; i < v.size(); ++i) out << (i ? " " : "") << v[i];
  out << "\n";
}

// scipy's sum of truncated normals at the same centres, weights and bandwidth.
const char* kEvalOracle = R"(
import sys
import numpy as np
from scipy import special, stats
lines = [l.split() for l in open(sys.argv[1]) if l.strip()]
bad = 0
for i in range(0, len(lines), 5):
    low, high, h = map(float, lines[i])
    c, w, x, lp = (np.array(list(map(float, l))) for l in lines[i + 1:i + 5])
    a, b = (low - c) / h, (high - c) / h
    ref = [special.logsumexp(stats.truncnorm.logpdf(v, a, b, loc=c, scale=h), b=w / w.sum()) for v in x]
    for v, got, want in zip(x, lp, ref):
        if abs(got - want) > 1e-12 * max(1.0, abs(want)):
            print(f"x={v}: ln p {got!r} vs scipy {want!r}")
            bad += 1
sys.exit(1 if bad else 0)
)";

// Centres at the support's ends, far events (hundreds of bandwidths), zero weights,
// unequal weights and a single kernel on a wide support.
TEST(KdePdf, LogDensitiesAgreeWithScipy) {
  // In the last case the event at 50 is 47 / 0.01 = 4700 bandwidths from the nearest centre, so
  // its exponent is near -1.1e7. The density itself underflows to zero there, and only a sum
  // carried out in log space keeps the result finite.
  const std::vector<OracleCase> cases = {
      {{0.1, 0.35, 0.4, 0.9}, std::nullopt, 0.0, 1.0, 0.05, kr::test::grid(0.0, 1.0, 11)},
      {{0.0, 1.0, 0.5}, std::vector<double>{2.0, 0.0, 1.0}, 0.0, 1.0, 0.2, {0.0, 0.3, 0.999, 1.0}},
      {{5.0}, std::nullopt, 0.0, 10.0, 0.5, {0.0, 4.0, 5.0, 9.0}},
      {{-2.0, -1.9, 3.0}, std::vector<double>{0.5, 1.5, 3.0}, -5.0, 95.0, 0.01, {-5.0, -1.95, 2.0, 50.0, 95.0}},
  };
  const auto path = kr::test::scratch_dir("kde_pdf") / "evaluations.txt";
  std::ofstream out(path);
  out.precision(17);
  for (const auto& c : cases) {
    const auto k = KdePdf::from_samples("m", c.centers, c.weights, c.low, c.high, c.h).value();
    const auto store = store_1d("m", c.low, c.high, c.x);
    std::vector<double> lp(c.x.size()), lp2(c.x.size());
    ASSERT_TRUE(k.log_prob_batch(store, {}, lp));
    // With no parameters the gradient buffer is empty. Both entry points must then give identical
    // bits, not merely close values, so a change to the arithmetic of one has to be made in the
    // other.
    ASSERT_TRUE(k.log_prob_grad_batch(store, {}, lp2, {}));
    EXPECT_EQ(lp, lp2);
    for (double v : lp) EXPECT_TRUE(std::isfinite(v));
    write_line(out, {c.low, c.high, c.h});
    write_line(out, c.centers);
    // The oracle divides by the sum of the weights and so needs explicit numbers; ones stand for
    // the equal weighting that absent weights mean.
    write_line(out, c.weights.value_or(std::vector<double>(c.centers.size(), 1.0)));
    write_line(out, c.x);
    write_line(out, lp);
  }
  // The stream is still in scope when Python runs, so it has to be closed here, or the oracle
  // could read a file whose last lines are still buffered.
  out.close();
  EXPECT_EQ(kr::test::run_python(std::string("import sys\nsys.argv = ['oracle', r'''") + path.string() + "''']\n" +
                                 kEvalOracle),
            0);
}

TEST(KdePdf, EvaluationChecks) {
  const auto k = KdePdf::from_samples("m", {0.2, 0.7}, std::nullopt, 0.0, 1.0, 0.1).value();
  // The upper bound differs from the density's by 1e-13 and is accepted, while the 1e-5 difference
  // further down is refused: bounds are compared with a tolerance, not bit for bit.
  const auto good = store_1d("m", 0.0, 1.0000000000001, {0.5});
  std::vector<double> one(1);
  EXPECT_TRUE(k.log_prob_batch(good, {}, one));
  const std::vector<double> p1{1.0};
  std::vector<double> g1(1), two(2);
  EXPECT_EQ(k.log_prob_batch(good, p1, one).error().message(), "KdePdf expects 0 params, got 1");
  EXPECT_EQ(k.log_prob_grad_batch(good, {}, one, g1).error().message(),
            "KdePdf out_grad must be empty (n_params=0), got len=1");
  EXPECT_EQ(k.log_prob_batch(good, {}, two).error().message(), "KdePdf out length mismatch: expected 1, got 2");
  // Bounds are looked up by observable name, so a store that holds just "q" fails before any range
  // can be compared.
  EXPECT_EQ(k.log_prob_batch(store_1d("q", 0.0, 1.0, {0.5}), {}, one).error().message(), "missing bounds for 'm'");
  EXPECT_EQ(k.log_prob_batch(store_1d("m", 0.0, 1.00001, {0.5}), {}, one).error().message(),
            "KdePdf support mismatch: pdf=[0, 1], events=(0, 1.00001)");
  // An empty store is valid input when the output buffer is empty as well; the length rule is
  // equality with the event count, not a minimum of one.
  std::vector<double> none;
  EXPECT_TRUE(k.log_prob_batch(store_1d("m", 0.0, 1.0, {}), {}, none));
  EXPECT_EQ(k.n_params(), 0u);
}

// Samples of a fixed seed against the mixture CDF; zero-weight kernels are never chosen;
// two generator outputs per event; the same generator state gives the same draws.
TEST(KdePdf, SamplesFollowTheMixture) {
  const std::vector<double> centers{0.05, 0.3, 0.31, 0.8};
  const std::vector<double> weights{1.0, 2.0, 0.0, 0.5};
  const auto k = KdePdf::from_samples("m", centers, weights, 0.0, 1.0, 0.07).value();
  const std::pair<double, double> support{0.0, 1.0};
  // The fixed seed makes the draws, and with them the p-value tested below, the same on each run,
  // so the 1e-4 threshold does not fail at random.
  auto rng = ChaCha12Rng::seed_from_u64(41);
  auto s = k.sample({}, 20000, {&support, 1}, rng);
  ASSERT_TRUE(s) << s.error().display();
  const auto xs = *s->column("m");
  const auto path = kr::test::scratch_dir("kde_pdf") / "samples.txt";
  {
    std::ofstream out(path);
    out.precision(17);
    write_line(out, std::vector<double>(xs.begin(), xs.end()));
  }
  // truncnorm takes its limits in units of the bandwidth relative to the centre: for the centre
  // 0.3 they are -0.3 / 0.07 = -4.29 and 0.7 / 0.07 = 10. The centres, weights and bandwidth are
  // repeated as text in the script and must be changed together with the C++ values above. A
  // failed assert ends Python with a nonzero status.
  const std::string code = "import numpy as np\nfrom scipy import stats\nx = np.loadtxt(r'''" + path.string() +
                           "''')\nc = np.array([0.05, 0.3, 0.31, 0.8]); w = np.array([1.0, 2.0, 0.0, 0.5]); h = 0.07\n"
                           "cdf = lambda v: sum(wi * stats.truncnorm.cdf(v, -ci / h, (1 - ci) / h, loc=ci, scale=h)"
                           " for ci, wi in zip(c, w)) / w.sum()\n"
                           "r = stats.kstest(x, cdf)\nprint('KS', r)\nassert x.min() >= 0 and x.max() <= 1\n"
                           "assert r.pvalue > 1e-4\n";
  EXPECT_EQ(kr::test::run_python(code), 0);

  // Generators a and b draw the same sample independently; c is kept aside to count how many
  // outputs that sample used.
  auto a = ChaCha12Rng::seed_from_u64(2), b = ChaCha12Rng::seed_from_u64(2), c = ChaCha12Rng::seed_from_u64(2);
  const auto s1 = k.sample({}, 4, {&support, 1}, a).value();
  const auto s2 = k.sample({}, 4, {&support, 1}, b).value();
  const auto x1 = *s1.column("m"), x2 = *s2.column("m");
  EXPECT_TRUE(std::equal(x1.begin(), x1.end(), x2.begin(), x2.end()));
  // Four events at two outputs each is eight. If sampling used any other number, for example by
  // redrawing rejected values, the next outputs of a and c would differ.
  for (int i = 0; i < 8; ++i) c.next_u64();
  EXPECT_EQ(a.next_u64(), c.next_u64());
  auto fresh = ChaCha12Rng::seed_from_u64(2);
  EXPECT_EQ(k.sample({}, 0, {&support, 1}, fresh).value().n_events(), 0u);
  // Asking for zero events must leave the generator where it was, so its first output still equals
  // that of a new one with the same seed.
  EXPECT_EQ(fresh.next_u64(), ChaCha12Rng::seed_from_u64(2).next_u64());
  const std::pair<double, double> off{0.0, 2.0};
  EXPECT_EQ(k.sample({}, 1, {&off, 1}, rng).error().message(), "KdePdf support mismatch: pdf=[0, 1], support=(0, 2)");
  EXPECT_EQ(k.sample(std::vector<double>{1.0}, 1, {&support, 1}, rng).error().message(), "KdePdf expects 0 params, got 1");
}

}  // namespace

namespace {

using namespace kr::unbinned::pdf;
using kr::platform::ChaCha12Rng;
using kr::test::store_1d;
using kr::unbinned::interp::HistoSysInterpCode;

const std::vector<double> kCenters{0.1, 0.25, 0.3, 0.62, 0.9};
// Runs parallel to kCenters, so entry i weights the kernel at centre i. The kernel at 0.3 has
// nominal weight zero and gains weight only through the systematics.
const std::vector<double> kNominal{1.0, 2.0, 0.0, 1.5, 0.7};

// Two weight systematics give two parameters, in list order. Each holds the down templates, then
// the up templates, one entry per centre. The first uses the smooth code and the second the
// piecewise linear one, so a kink at zero exists in the second parameter alone.
MorphingKdePdf morphing_kde() {
  return MorphingKdePdf::create(
             "m", kCenters, kNominal,
             {HistogramSystematic{{0.5, 2.5, 0.3, 1.0, 0.2}, {1.8, 1.2, 0.1, 2.5, 0.9}, HistoSysInterpCode::Code4p},
              HistogramSystematic{{1.2, 1.0, 0.0, 1.5, 1.4}, {0.6, 3.0, 0.4, 1.5, 0.1}, HistoSysInterpCode::Code0}},
             0.0, 1.0, 0.08)
      .value();
}

TEST(MorphingKdePdf, ConstructionChecksRunInOrder) {
  // A valid entry for two centres. It lets the other rows fail for their own reason, and placed
  // before a bad entry it shows that the index in the message counts from zero through the list.
  const HistogramSystematic ok{{1.0, 1.0}, {1.0, 1.0}, HistoSysInterpCode::Code0};
  // The arguments of one create call and the message it must give. With empty centres the
  // two-entry systematic has the wrong length too, but the missing centre is reported first.
  struct Case {
    std::vector<double> centers, nominal;
    std::vector<HistogramSystematic> systematics;
    double low, high, h;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{0.5, 0.6}, {1.0, 1.0}, {ok}, 1.0, 0.0, 0.1, "MorphingKdePdf requires finite support with low < high, got (1, 0)"},
      {{0.5, 0.6}, {1.0, 1.0}, {ok}, 0.0, 1.0, kNaN, "MorphingKdePdf bandwidth must be finite and > 0, got NaN"},
      {{}, {}, {ok}, 0.0, 1.0, 0.1, "MorphingKdePdf requires at least one center"},
      {{0.5, 0.6}, {1.0}, {ok}, 0.0, 1.0, 0.1, "MorphingKdePdf nominal_weights length mismatch: expected 2, got 1"},
      {{0.5, 1.6}, {1.0, 1.0}, {ok}, 0.0, 1.0, 0.1, "MorphingKdePdf centers must lie within support [0, 1]"},
      {{0.5, 0.6}, {1.0, -1.0}, {ok}, 0.0, 1.0, 0.1, "MorphingKdePdf nominal_weights must be finite and >= 0"},
      {{0.5, 0.6}, {0.0, 0.0}, {ok}, 0.0, 1.0, 0.1, "MorphingKdePdf requires sum(nominal_weights) > 0, got 0"},
      {{0.5, 0.6}, {1.0, 1.0}, {}, 0.0, 1.0, 0.1, "MorphingKdePdf requires at least one systematic (n_params > 0)"},
      {{0.5, 0.6}, {1.0, 1.0}, {HistogramSystematic{{1.0}, {1.0, 1.0}, HistoSysInterpCode::Code0}}, 0.0, 1.0, 0.1,
       "MorphingKdePdf systematic[0] length mismatch: expected 2, got down=1 up=2"},
      {{0.5, 0.6}, {1.0, 1.0}, {ok, HistogramSystematic{{1.0, -1.0}, {1.0, 1.0}, HistoSysInterpCode::Code0}}, 0.0,
       1.0, 0.1, "MorphingKdePdf systematic[1].down must be finite and >= 0"},
  };
  for (const auto& c : cases) {
    const auto k = MorphingKdePdf::create("m", c.centers, c.nominal, c.systematics, c.low, c.high, c.h);
    ASSERT_FALSE(k) << c.message;
    EXPECT_EQ(k.error().kind(), kr::ErrorKind::Validation);
    EXPECT_EQ(k.error().message(), c.message);
  }
}

// At alpha = 0 the weights are the nominal ones and the density is the plain kernel
// density's; elsewhere it is the plain kernel density of the interpolated weights. The
// gradient matches central differences (away from Code0's kink at 0), also where a weight
// is clamped.
TEST(MorphingKdePdf, DensitiesAndGradients) {
  const auto mk = morphing_kde();
  const auto store = store_1d("m", 0.0, 1.0, {0.0, 0.12, 0.3, 0.5, 0.77, 1.0});
  for (const auto& alpha : std::vector<std::vector<double>>{{0.0, 0.0}, {0.6, -0.4}, {-1.8, 2.5}}) {
    const auto w = mk.weights_scratch(alpha).value();
    const auto plain = KdePdf::from_samples("m", kCenters, w.weights, 0.0, 1.0, 0.08).value();
    // Six events and two parameters need 12 gradient slots, one per event and parameter.
    std::vector<double> lp(6), ref(6), lpg(6), g(12);
    ASSERT_TRUE(mk.log_prob_batch(store, alpha, lp));
    ASSERT_TRUE(mk.log_prob_grad_batch(store, alpha, lpg, g));
    ASSERT_TRUE(plain.log_prob_batch(store, {}, ref));
    for (int e = 0; e < 6; ++e) {
      // The plain density is built separately from the interpolated weights, so rounding may
      // differ and a small tolerance applies; the two entry points of the morphing density itself
      // must agree exactly.
      EXPECT_NEAR(lp[e], ref[e], 1e-13) << e;
      EXPECT_EQ(lp[e], lpg[e]);
    }
    // At zero the first kernel's weight has slope -0.4 on the upper side (0.6 - 1.0) and -0.2 on
    // the lower (1.0 - 1.2). A central difference would give about -0.3, which matches neither
    // side, so the nominal point is left out.
    if (alpha[1] != 0.0) EXPECT_TRUE(kr::test::gradient_check(kr::test::PdfModel(mk, store), alpha));
  }
  // Systematic 1 (piecewise linear) at alpha = 3 takes kernel 4's weight to
  // 0.7 + 3 (0.1 - 0.7) < 0: the weight is clamped, without gradient, and evaluations succeed.
  const auto clamped = mk.weights_scratch(std::vector<double>{0.0, 3.0}).value();
  // The unclamped weight would be 0.7 - 1.8 = -1.1. The floor is the smallest positive normal
  // double, which keeps the logarithm finite where zero would give minus infinity.
  EXPECT_EQ(clamped.weights[4], 2.2250738585072014e-308);
  // Derivatives are stored kernel by kernel with the parameters side by side, so kernel 4 and
  // parameter 1 of 2 is index 9.
  EXPECT_EQ(clamped.dlog_weights[4 * 2 + 1], 0.0);
  EXPECT_TRUE(kr::test::gradient_check(kr::test::PdfModel(mk, store), std::vector<double>{0.2, 3.0}));
}

TEST(MorphingKdePdf, EvaluationChecksInOrder) {
  const auto mk = morphing_kde();
  const auto store = store_1d("m", 0.0, 1.0, {0.5});
  // Calls one of the two entry points with buffers of the requested sizes and returns the error
  // message, or "ok". An absent grad_len selects log_prob_batch; a present one, even zero, selects
  // the gradient call.
  const auto run = [&](const kr::unbinned::EventStore& s, std::vector<double> params, std::size_t out_len,
                       std::optional<std::size_t> grad_len) {
    std::vector<double> out(out_len), g(grad_len.value_or(0));
    const auto r = grad_len ? mk.log_prob_grad_batch(s, params, out, g) : mk.log_prob_batch(s, params, out);
    return r ? std::string("ok") : r.error().message();
  };
  const auto off = store_1d("m", 0.0, 2.0, {0.5});
  // The parameter count comes after the support check in log_prob_batch, before it in the
  // gradient.
  EXPECT_EQ(run(off, {0.0}, 1, std::nullopt), "MorphingKdePdf support mismatch: pdf=[0, 1], events=(0, 2)");
  EXPECT_EQ(run(store, {0.0}, 1, std::nullopt), "MorphingKdePdf params length mismatch: expected 2, got 1");
  EXPECT_EQ(run(off, {0.0}, 1, 2), "MorphingKdePdf params length mismatch: expected 2, got 1");
  EXPECT_EQ(run(store, {0.0, 0.0}, 2, 2), "MorphingKdePdf out_logp length mismatch: expected 1, got 2");
  // One event and two parameters need two gradient slots, so three is refused: the size must match
  // exactly and a larger buffer is not accepted.
  EXPECT_EQ(run(store, {0.0, 0.0}, 1, 3), "MorphingKdePdf out_grad length mismatch: expected 2, got 3");
  EXPECT_EQ(run(store, {0.0, 0.0}, 2, std::nullopt), "MorphingKdePdf out length mismatch: expected 1, got 2");
  // A NaN parameter fails in the template interpolation, whose message passes unchanged.
  EXPECT_EQ(run(store, {0.0, kNaN}, 1, 2).find("MorphingKdePdf"), std::string::npos);
  EXPECT_EQ(mk.n_params(), 2u);
}

// Draws at alpha are those of the plain kernel density with the interpolated weights
// (which the Kolmogorov-Smirnov test above covers), from the same stream.
TEST(MorphingKdePdf, SamplesAsThePlainDensityOfTheMorphedWeights) {
  const auto mk = morphing_kde();
  const std::vector<double> alpha{0.7, -0.3};
  const auto plain = KdePdf::from_samples("m", kCenters, mk.weights_scratch(alpha).value().weights, 0.0, 1.0, 0.08).value();
  const std::pair<double, double> support{0.0, 1.0};
  // Equal seeds let the two samples be compared draw by draw. The tolerance on the values absorbs
  // rounding in the weights, and the comparison of the next outputs shows that both used the same
  // amount of the stream.
  auto a = ChaCha12Rng::seed_from_u64(77), b = ChaCha12Rng::seed_from_u64(77);
  const auto s1 = mk.sample(alpha, 500, {&support, 1}, a).value();
  const auto s2 = plain.sample({}, 500, {&support, 1}, b).value();
  const auto x1 = *s1.column("m"), x2 = *s2.column("m");
  for (std::size_t i = 0; i < x1.size(); ++i) EXPECT_NEAR(x1[i], x2[i], 1e-12) << i;
  EXPECT_EQ(a.next_u64(), b.next_u64());
  const std::vector<std::pair<double, double>> two{support, support};
  EXPECT_EQ(mk.sample(alpha, 1, two, a).error().message(), "MorphingKdePdf sample expects 1D support, got 2D");
}

}  // namespace

namespace {

using namespace kr::unbinned::pdf;
using kr::platform::ChaCha12Rng;
using kr::test::store_1d;
using kr::unbinned::interp::HistoSysInterpCode;

const std::vector<double> kNominalCenters{0.1, 0.25, 0.3, 0.62, 0.9};

// Builds a density whose centres move with two parameters and, on request, whose weights move with
// one more. The weight systematic takes the first parameter and the centre systematics follow, so
// n_params() is 3 with weights and 2 without. The last parameter is piecewise linear and has a
// kink at zero.
HorizontalMorphingKdePdf horizontal(bool with_weights) {
  std::vector<HistogramSystematic> weights;
  if (with_weights)
    weights.push_back({{0.5, 2.5, 0.3, 1.0, 0.2}, {1.8, 1.2, 0.1, 2.5, 0.9}, HistoSysInterpCode::Code4p});
  return HorizontalMorphingKdePdf::create(
             "m", kNominalCenters, {1.0, 2.0, 0.5, 1.5, 0.7}, weights,
             {HistogramSystematic{{0.05, 0.2, 0.33, 0.6, 0.95}, {0.15, 0.27, 0.28, 0.7, 0.85}, HistoSysInterpCode::Code4p},
              HistogramSystematic{{0.1, 0.3, 0.3, 0.55, 0.9}, {0.12, 0.2, 0.35, 0.62, 0.99}, HistoSysInterpCode::Code0}},
             0.0, 1.0, 0.06)
      .value();
}

TEST(HorizontalMorphingKdePdf, ConstructionChecks) {
  // Valid for the two centres used below, with down and up equal to the nominal positions, so it
  // can precede a faulty entry or accompany a faulty weight systematic.
  const HistogramSystematic centres{{0.5, 0.6}, {0.5, 0.6}, HistoSysInterpCode::Code0};
  struct Case {
    std::vector<HistogramSystematic> weights, centers;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, {}, "HorizontalMorphingKdePdf requires at least one center systematic (n_center_params > 0)"},
      {{}, {HistogramSystematic{{0.5}, {0.5, 0.6}, HistoSysInterpCode::Code0}},
       "HorizontalMorphingKdePdf center_systematics[0] length mismatch: expected 2, got down=1 up=2"},
      {{}, {centres, HistogramSystematic{{0.5, 0.6}, {0.5, kNaN}, HistoSysInterpCode::Code0}},
       "HorizontalMorphingKdePdf center_systematics[1] requires finite centers"},
      {{}, {HistogramSystematic{{0.5, 1.6}, {0.5, 0.6}, HistoSysInterpCode::Code0}},
       "HorizontalMorphingKdePdf center_systematics[0] centers must lie within support [0, 1]"},
      {{HistogramSystematic{{1.0, -1.0}, {1.0, 1.0}, HistoSysInterpCode::Code0}}, {centres},
       "HorizontalMorphingKdePdf weight_systematics[0] requires finite and >=0 weights"},
  };
  for (const auto& c : cases) {
    const auto k = HorizontalMorphingKdePdf::create("m", {0.5, 0.6}, {1.0, 1.0}, c.weights, c.centers, 0.0, 1.0, 0.1);
    ASSERT_FALSE(k) << c.message;
    EXPECT_EQ(k.error().message(), c.message);
  }
  // Weight systematics are optional, unlike centre systematics: an empty list with one centre
  // systematic is a complete density with a single parameter.
  EXPECT_EQ(HorizontalMorphingKdePdf::create("m", {0.5, 0.6}, {1.0, 1.0}, {}, {centres}, 0.0, 1.0, 0.1)
                .value()
                .n_params(),
            1u);
}

// At any point the density is the plain kernel density of the scratch centres and weights
// (when the centres stay inside); the gradient matches central differences for weight and
// centre parameters, also with centres moved out of the support.
TEST(HorizontalMorphingKdePdf, DensitiesAndGradients) {
  const auto store = store_1d("m", 0.0, 1.0, {0.0, 0.12, 0.3, 0.5, 0.77, 1.0});
  for (const bool with_weights : {false, true}) {
    const auto hk = horizontal(with_weights);
    const std::size_t k = hk.n_params();
    for (const auto& point : std::vector<std::vector<double>>{{0.0, 0.0, 0.0}, {0.4, -0.7, 0.6}, {-0.9, 0.5, -0.3}}) {
      // Each point is written as one weight and two centre parameters. Without weight systematics
      // the leading entry is dropped, so the centre parameters keep the same values in both runs.
      const std::vector<double> params(point.begin() + (with_weights ? 0 : 1), point.end());
      const auto s = hk.scratch(params).value();
      // KdePdf refuses centres outside its support, so this reference works just for points that
      // keep them inside. The points are therefore small; at 0.6 the last systematic shifts the
      // centre 0.9 by 0.6 * 0.09 = 0.054.
      const auto plain = KdePdf::from_samples("m", s.centers, s.weights.weights, 0.0, 1.0, 0.06).value();
      std::vector<double> lp(6), ref(6), lpg(6), g(6 * k);
      ASSERT_TRUE(hk.log_prob_batch(store, params, lp));
      ASSERT_TRUE(hk.log_prob_grad_batch(store, params, lpg, g));
      ASSERT_TRUE(plain.log_prob_batch(store, {}, ref));
      for (int e = 0; e < 6; ++e) {
        EXPECT_NEAR(lp[e], ref[e], 1e-12) << e;
        EXPECT_EQ(lp[e], lpg[e]);
      }
      // Tests the full point rather than params, whose indices shift by one without weights. Entry
      // 2 is the piecewise linear centre parameter, and at its kink a central difference mixes the
      // slopes of both sides.
      if (point[2] != 0.0) EXPECT_TRUE(kr::test::gradient_check(kr::test::PdfModel(hk, store), params));
    }
    // Far beyond +-1 the centres leave the support; the evaluation tolerates it.
    const std::vector<double> far = with_weights ? std::vector<double>{0.2, 6.0, 9.0} : std::vector<double>{6.0, 9.0};
    EXPECT_TRUE(kr::test::gradient_check(kr::test::PdfModel(hk, store), far));
  }
}

TEST(HorizontalMorphingKdePdf, ChecksAndSampling) {
  const auto hk = horizontal(true);
  const auto store = store_1d("m", 0.0, 1.0, {0.5});
  std::vector<double> one(1), two(2), g3(3);
  const std::vector<double> short_params{0.0, 0.0};
  const auto off = store_1d("m", 0.0, 2.0, {0.5});
  // The store and the parameter count are both wrong here and in the first gradient call below.
  // log_prob_batch reports the support first, the gradient call the parameters.
  EXPECT_EQ(hk.log_prob_batch(off, short_params, one).error().message(),
            "HorizontalMorphingKdePdf support mismatch: pdf=[0, 1], events=(0, 2)");
  EXPECT_EQ(hk.log_prob_batch(store, short_params, one).error().message(),
            "HorizontalMorphingKdePdf params length mismatch: expected 3, got 2");
  EXPECT_EQ(hk.log_prob_grad_batch(off, short_params, one, g3).error().message(),
            "HorizontalMorphingKdePdf params length mismatch: expected 3, got 2");
  EXPECT_EQ(hk.log_prob_grad_batch(store, std::vector<double>{0.0, 0.0, 0.0}, one, two).error().message(),
            "HorizontalMorphingKdePdf out_grad length mismatch: expected 3, got 2");

  const std::vector<double> params{0.3, 0.5, -0.4};
  const auto s = hk.scratch(params).value();
  // The reference is a plain density frozen at the moved centres and weights. With the same seed
  // both must choose the same kernels and positions, so an event-by-event comparison replaces a
  // statistical test.
  const auto plain = KdePdf::from_samples("m", s.centers, s.weights.weights, 0.0, 1.0, 0.06).value();
  const std::pair<double, double> support{0.0, 1.0};
  auto a = ChaCha12Rng::seed_from_u64(91), b = ChaCha12Rng::seed_from_u64(91);
  const auto s1 = hk.sample(params, 400, {&support, 1}, a).value();
  const auto s2 = plain.sample({}, 400, {&support, 1}, b).value();
  const auto x1 = *s1.column("m"), x2 = *s2.column("m");
  for (std::size_t i = 0; i < x1.size(); ++i) EXPECT_NEAR(x1[i], x2[i], 1e-12) << i;
  const std::pair<double, double> wide{0.0, 1.5};
  EXPECT_EQ(hk.sample(params, 1, {&wide, 1}, a).error().message(),
            "HorizontalMorphingKdePdf support mismatch: pdf=[0, 1], support=(0, 1.5)");
}

}  // namespace
