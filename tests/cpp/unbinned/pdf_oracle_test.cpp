// Log densities, gradients and samples of the analytic pdfs against independent
// references: scipy's truncated distributions for ln p, high-precision numerical
// integration and differentiation (mpmath) for gradients and for the double Crystal Ball,
// and Kolmogorov-Smirnov tests of the samples (pdf_oracle.py states the tolerances).

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/chacha_rng.hpp"
#include "support/test_paths.hpp"
#include "unbinned/pdf/argus.hpp"
#include "unbinned/pdf/chebyshev.hpp"
#include "unbinned/pdf/crystal_ball.hpp"
#include "unbinned/pdf/exponential.hpp"
#include "unbinned/pdf/gaussian.hpp"
#include "unbinned/pdf/voigtian.hpp"
#include "unbinned/pdf_support.hpp"

namespace {

using namespace kr::unbinned::pdf;
using kr::test::grid;
using kr::test::store_1d;

struct Case {
  std::string kind;
  std::vector<double> params;
  double low;
  double high;
  std::vector<double> x;
};

std::unique_ptr<UnbinnedPdf> make_pdf(const std::string& kind, std::size_t n_params) {
  if (kind == "argus") return std::make_unique<ArgusPdf>("m");
  if (kind == "chebyshev") return std::make_unique<ChebyshevPdf>(ChebyshevPdf::create("m", n_params).value());
  if (kind == "gaussian") return std::make_unique<GaussianPdf>("m");
  if (kind == "exponential") return std::make_unique<ExponentialPdf>("m");
  if (kind == "crystal_ball") return std::make_unique<CrystalBallPdf>("m");
  if (kind == "voigtian") return std::make_unique<VoigtianPdf>("m");
  return std::make_unique<DoubleCrystalBallPdf>("m");
}

const double kInf = HUGE_VAL;

std::vector<Case> evaluation_cases() {
  const std::vector<double> wide = {-40.0, -7.5, -2.0, -0.3, 0.0, 0.7, 2.5, 9.0, 55.0};
  return {
      {"gaussian", {0.0, 1.0}, -2.0, 3.0, grid(-2.0, 3.0, 7)},
      {"gaussian", {1.5, 0.3}, 0.0, 2.0, grid(0.0, 2.0, 7)},
      {"gaussian", {0.0, 2.0}, -kInf, kInf, wide},
      {"gaussian", {5.0, 1.0}, 0.0, kInf, {0.0, 1.0, 4.5, 5.0, 9.0, 30.0}},
      {"gaussian", {0.0, 1.0}, 3.0, 8.0, grid(3.0, 8.0, 6)},
      {"gaussian", {-1.0, 0.5}, -kInf, -5.0, {-12.0, -7.0, -5.0}},
      // Ranges far above the mean: the mass must not be a difference of two numbers near 1.
      {"gaussian", {0.0, 1.0}, 6.0, 8.0, grid(6.0, 8.0, 3)},
      {"gaussian", {-3.0, 0.5}, 1.0, kInf, {1.0, 1.5}},
      {"exponential", {-0.7}, 0.0, 10.0, grid(0.0, 10.0, 6)},
      {"exponential", {0.3}, -5.0, 5.0, grid(-5.0, 5.0, 6)},
      {"exponential", {0.0}, 0.0, 10.0, grid(0.0, 10.0, 4)},
      {"exponential", {1000.0}, 0.0, 10.0, {0.0, 9.99, 10.0}},
      {"exponential", {-2.0}, 0.0, kInf, {0.0, 0.5, 3.0, 200.0}},
      {"exponential", {1.5}, -kInf, 1.0, {-300.0, -2.0, 1.0}},
      {"exponential", {2.0}, 400.0, 410.0, grid(400.0, 410.0, 5)},
      {"exponential", {-1e-3}, 0.0, 1.0, grid(0.0, 1.0, 4)},
      // Slopes just above the flat threshold: the mean must not lose its digits to the
      // cancellation of two terms of size 1/lambda.
      {"exponential", {1e-10}, 0.0, 10.0, grid(0.0, 10.0, 3)},
      {"exponential", {1e-12}, 0.0, 10.0, grid(0.0, 10.0, 3)},
      {"exponential", {-3e-7}, -2.0, 5.0, grid(-2.0, 5.0, 3)},
      {"exponential", {0.0049}, 0.0, 10.0, grid(0.0, 10.0, 3)},
      {"exponential", {-0.0051}, 0.0, 10.0, grid(0.0, 10.0, 3)},
      {"crystal_ball", {0.0, 1.0, 1.5, 3.0}, -5.0, 5.0, grid(-5.0, 5.0, 9)},
      {"crystal_ball", {1.0, 0.5, 0.8, 1.7}, -3.0, 4.0, grid(-3.0, 4.0, 8)},
      {"crystal_ball", {0.0, 1.0, 1.0, 2.5}, -10.0, -1.5, grid(-10.0, -1.5, 5)},
      {"crystal_ball", {0.0, 1.0, 2.0, 3.0}, -1.0, 3.0, grid(-1.0, 3.0, 5)},
      {"crystal_ball", {0.0, 1.0, 1.2, 4.0}, -kInf, 2.0, {-500.0, -6.0, -1.2, 0.0, 2.0}},
      {"crystal_ball", {2.0, 1.5, 0.6, 2.2}, -kInf, kInf, {-1e3, -20.0, 1.0, 2.0, 12.0}},
      {"crystal_ball", {0.0, 1.0, 1.5, 3.0}, 5.0, 7.0, grid(5.0, 7.0, 3)},
      {"double_crystal_ball", {0.0, 1.0, 1.2, 3.0, 1.8, 5.0}, -6.0, 8.0, grid(-6.0, 8.0, 9)},
      {"double_crystal_ball", {0.5, 2.0, 0.9, 1.6, 1.1, 2.4}, -kInf, kInf, {-300.0, -3.0, 0.5, 3.0, 400.0}},
      {"double_crystal_ball", {0.0, 1.0, 1.5, 3.0, 2.0, 4.0}, -1.0, 1.0, grid(-1.0, 1.0, 5)},
      {"double_crystal_ball", {0.0, 1.0, 1.5, 3.0, 2.0, 4.0}, -10.0, -3.0, grid(-10.0, -3.0, 4)},
      {"double_crystal_ball", {0.0, 1.0, 1.5, 3.0, 2.0, 4.0}, 3.0, 10.0, grid(3.0, 10.0, 4)},
      {"voigtian", {0.0, 1.0, 0.5}, -5.0, 5.0, grid(-5.0, 5.0, 9)},
      {"voigtian", {1.0, 0.2, 1.5}, -4.0, 10.0, grid(-4.0, 10.0, 8)},
      // A peak a hundred times narrower than the range: a fixed quadrature rule misses
      // more than half of its mass.
      {"voigtian", {5.0, 0.05, 0.05}, 0.0, 10.0, {0.0, 4.9, 4.99, 5.0, 5.03, 6.0, 10.0}},
      {"voigtian", {3.3, 0.05, 0.05}, 0.0, 10.0, {1.0, 3.3, 3.31, 9.0}},
      {"voigtian", {0.0, 1.0, 1e-3}, -5.0, 5.0, {-4.0, -1.0, 0.0, 0.5, 3.0}},
      {"voigtian", {0.0, 1e-3, 1.0}, -5.0, 5.0, {-4.0, -1.0, 0.0, 0.5, 3.0}},
      {"voigtian", {0.0, 0.5, 0.5}, -kInf, kInf, {-300.0, -2.0, 0.0, 1.0, 40.0}},
      // Ranges on one side of the peak, far out: the Cauchy mass is a difference of two
      // small tail masses there.
      {"voigtian", {0.0, 0.5, 0.5}, 50.0, 60.0, grid(50.0, 60.0, 3)},
      {"voigtian", {0.0, 0.5, 0.5}, -1e4, -1e3, {-5e3, -1e3}},
      {"argus", {-20.0, 0.5}, 0.0, 5.29, {0.0, 0.5, 2.0, 4.0, 5.0, 5.28, 5.29}},
      {"argus", {-5.0, 0.5}, 1.0, 3.0, grid(1.0, 3.0, 5)},
      {"argus", {-1.0, 1.5}, -1.0, 2.0, {-0.5, 0.0, 0.3, 1.0, 1.9}},
      {"argus", {2.0, 0.0}, 0.0, 1.0, {0.1, 0.5, 0.99, 1.0}},
      {"argus", {0.0, 2.5}, 0.5, 4.0, grid(0.5, 4.0, 4)},
      {"chebyshev", {0.5}, 0.0, 2.0, grid(0.0, 2.0, 5)},
      {"chebyshev", {0.5, 0.3}, 0.0, 2.0, grid(0.0, 2.0, 5)},
      {"chebyshev", {-0.2, 0.1, 0.15, -0.05}, -3.0, 7.0, grid(-3.0, 7.0, 9)},
      {"chebyshev", {0.0, 0.0, 0.0, 0.0, 0.4}, 100.0, 101.0, grid(100.0, 101.0, 6)},
  };
}

void write_line(std::ofstream& out, const std::vector<double>& v) {
  for (std::size_t i = 0; i < v.size(); ++i) out << (i ? " " : "") << v[i];
  out << "\n";
}

void run_oracle(const std::string& args) {
  const std::string script = std::string(KR_TEST_SOURCE_DIR) + "/tests/cpp/unbinned/pdf_oracle.py";
  const std::string code = "import runpy, sys\nsys.argv = ['oracle', " + args + "]\nrunpy.run_path(r'''" + script +
                           "''', run_name='__main__')\n";
  EXPECT_EQ(kr::test::run_python(code), 0) << "see the oracle's output above";
}

// Every case writes: "case kind low high n_params n_events", the parameters, then per event
// "x ln_p grad...". ln p must be the same from both evaluations, and nothing may be NaN.
TEST(PdfOracle, LogDensitiesAndGradientsAgreeWithReferences) {
  const auto path = kr::test::scratch_dir("pdf_oracle") / "evaluations.txt";
  std::ofstream out(path);
  out.precision(17);
  for (const Case& c : evaluation_cases()) {
    SCOPED_TRACE(c.kind + " at (" + std::to_string(c.low) + ", " + std::to_string(c.high) + ")");
    const auto pdf = make_pdf(c.kind, c.params.size());
    const auto store = store_1d("m", c.low, c.high, c.x);
    const std::size_t n = c.x.size();
    const std::size_t k = pdf->n_params();
    std::vector<double> lp(n), lp_grad(n), g(n * k);
    ASSERT_TRUE(pdf->log_prob_batch(store, c.params, lp));
    ASSERT_TRUE(pdf->log_prob_grad_batch(store, c.params, lp_grad, g));
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(lp[i], lp_grad[i]) << "event " << i;
    for (std::size_t j = 0; j < g.size(); ++j) EXPECT_FALSE(std::isnan(g[j])) << "gradient entry " << j;
    out << "case " << c.kind << " " << c.low << " " << c.high << " " << k << " " << n << "\n";
    write_line(out, c.params);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<double> row{c.x[i], lp[i]};
      row.insert(row.end(), g.begin() + i * k, g.begin() + (i + 1) * k);
      write_line(out, row);
    }
  }
  out.close();
  run_oracle("'eval', r'''" + path.string() + "'''");
}

// Samples from fixed seeds; the oracle runs a Kolmogorov-Smirnov test against the
// truncated distribution of each case.
TEST(PdfOracle, SamplesFollowTheirDistributions) {
  struct SampleCase {
    std::string kind;
    std::vector<double> params;
    double low;
    double high;
  };
  const std::vector<SampleCase> cases = {
      {"gaussian", {0.0, 1.0}, -2.0, 3.0},
      {"gaussian", {1.0, 0.2}, 1.3, 2.0},
      {"exponential", {-0.7}, 0.0, 10.0},
      {"exponential", {0.0}, -1.0, 1.0},
      // e^(lambda * bound) over- or underflows at these ends: the draws must still spread.
      {"exponential", {2.0}, 400.0, 410.0},
      {"exponential", {-3.0}, 300.0, 302.0},
      {"exponential", {1000.0}, 0.0, 0.01},
      {"crystal_ball", {0.0, 1.0, 1.5, 3.0}, -6.0, 4.0},
      {"crystal_ball", {0.0, 1.0, 0.5, 1.5}, -20.0, 2.0},
      {"double_crystal_ball", {0.0, 1.0, 1.2, 3.0, 1.8, 5.0}, -6.0, 8.0},
      {"voigtian", {0.0, 1.0, 0.5}, -5.0, 5.0},
      {"voigtian", {5.0, 0.05, 0.05}, 0.0, 10.0},
      {"argus", {-20.0, 0.5}, 0.0, 5.29},
      {"argus", {-1.0, 1.5}, -1.0, 2.0},
      // ln f reaches c t = 800 here: the sampling table must not overflow.
      {"argus", {800.0, 0.5}, 0.0, 1.0},
      {"chebyshev", {-0.2, 0.1, 0.15, -0.05}, -3.0, 7.0},
      {"chebyshev", {0.9}, 0.0, 1.0},
  };
  const auto path = kr::test::scratch_dir("pdf_oracle") / "samples.txt";
  std::ofstream out(path);
  out.precision(17);
  constexpr std::uint64_t kN = 20000;
  for (std::size_t j = 0; j < cases.size(); ++j) {
    const auto& c = cases[j];
    const auto pdf = make_pdf(c.kind, c.params.size());
    auto rng = kr::platform::ChaCha12Rng::seed_from_u64(700 + j);
    const std::pair<double, double> support{c.low, c.high};
    auto store = pdf->sample(c.params, kN, {&support, 1}, rng);
    ASSERT_TRUE(store) << c.kind << ": " << store.error().display();
    ASSERT_EQ(store->n_events(), kN);
    EXPECT_EQ(store->bounds("m"), support);
    EXPECT_FALSE(store->weights().has_value());
    const auto x = *store->column("m");
    out << "case " << c.kind << " " << c.low << " " << c.high << " " << c.params.size() << " " << kN << "\n";
    write_line(out, c.params);
    write_line(out, std::vector<double>(x.begin(), x.end()));
  }
  out.close();
  run_oracle("'sample', r'''" + path.string() + "'''");
}

}  // namespace
