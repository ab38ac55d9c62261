/*
 * Checks how one parameter alpha and a down, nominal and up template value become an interpolated
 * value and its slope in alpha. A small helper unwraps successful results for the numeric tests,
 * while the rejection test calls the library directly to read its errors. Hand-computed values
 * come first, then a grid of inputs is written with its results to a text table that a Python
 * oracle reads. The table must be closed before the oracle starts, and the oracle's exit status is
 * the verdict.
 */
#include "unbinned/interp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <vector>

#include "support/test_paths.hpp"

namespace {

using kr::unbinned::interp::histosys_interp;
using kr::unbinned::interp::HistoSysInterpCode;

const double kNaN = std::nan("");
const double kInf = HUGE_VAL;

// The pair is the value, then the derivative in alpha. A failed call records a test failure here
// and yields NaNs, so comparisons made by the caller fail too instead of reading a missing value.
std::pair<double, double> interp(HistoSysInterpCode code, double alpha, double down, double nominal, double up) {
  auto r = histosys_interp(code, alpha, down, nominal, up);
  EXPECT_TRUE(r) << r.error().display();
  return r.value_or(std::pair<double, double>{kNaN, kNaN});
}

TEST(HistoSysInterp, KnownValues) {
  using enum HistoSysInterpCode;
  // Above zero the slope is up - nominal = 0.3, so the value is 1 + 0.5 * 0.3 = 1.15; below zero
  // it is nominal - down = 0.2, giving 0.9.
  auto v = interp(Code0, 0.5, 0.8, 1.0, 1.3);
  EXPECT_DOUBLE_EQ(v.first, 1.15);
  EXPECT_DOUBLE_EQ(v.second, 0.3);
  v = interp(Code0, -0.5, 0.8, 1.0, 1.3);
  EXPECT_DOUBLE_EQ(v.first, 0.9);
  EXPECT_DOUBLE_EQ(v.second, 0.2);
  // -0.0 belongs to the upper piece.
  EXPECT_DOUBLE_EQ(interp(Code0, -0.0, 0.8, 1.0, 1.3).second, 0.3);
  // Code4p: nominal and the mean slope at 0; equal templates never move.
  v = interp(Code4p, 0.0, 0.8, 1.0, 1.3);
  EXPECT_EQ(v.first, 1.0);
  EXPECT_DOUBLE_EQ(v.second, 0.25);
  for (double alpha : {-4.0, -1.0, -0.3, 0.0, 0.7, 1.0, 2.5}) {
    v = interp(Code4p, alpha, 2.0, 2.0, 2.0);
    EXPECT_EQ(v.first, 2.0);
    EXPECT_EQ(v.second, 0.0);
  }
  // alpha = 1 is inside the polynomial region; just beyond it the linear piece continues
  // with the same value and slope.
  const auto at = interp(Code4p, 1.0, 0.8, 1.0, 1.3);
  const auto past = interp(Code4p, 1.0 + 1e-9, 0.8, 1.0, 1.3);
  EXPECT_NEAR(past.first - at.first, 1e-9 * 0.3, 1e-15);
  EXPECT_NEAR(past.second, at.second, 1e-14);
  const auto below = interp(Code4p, -1.0 - 1e-9, 0.8, 1.0, 1.3);
  EXPECT_NEAR(below.second, interp(Code4p, -1.0, 0.8, 1.0, 1.3).second, 1e-14);
}

TEST(HistoSysInterp, RejectsNonFiniteInput) {
  using enum HistoSysInterpCode;
  auto r = histosys_interp(Code4p, kNaN, 0.8, 1.0, 1.3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kr::ErrorKind::Validation);
  EXPECT_EQ(r.error().message(), "histosys interpolation requires finite alpha, got NaN");
  r = histosys_interp(Code0, -kInf, 0.8, 1.0, 1.3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "histosys interpolation requires finite alpha, got -inf");
  // Alpha is finite here, so the check reaches the templates; one message reports all three
  // values, including the valid one.
  r = histosys_interp(Code0, 0.5, 0.8, kInf, kNaN);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "histosys interpolation requires finite templates, got down=0.8, nominal=inf, up=NaN");
}

// Values against pyhf's code0 and code4p interpolators; derivatives against central
// differences of pyhf's values (interp_pyhf_oracle.py).
TEST(HistoSysInterp, AgreesWithPyhf) {
  // The points sit on and beside the joins at -1, 0 and 1, with both signed zeros; 13 alphas, 6
  // triples and 2 codes make 156 rows.
  const std::vector<double> alphas = {-3.0, -1.0 - 1e-9, -1.0, -0.7, -0.25, -0.0, 0.0, 1e-3, 0.5, 0.99, 1.0, 1.5, 4.0};
  const std::vector<std::array<double, 3>> templates = {
      {0.8, 1.0, 1.3}, {1.3, 1.0, 0.8}, {90.0, 100.0, 125.0}, {5.0, 5.0, 7.5}, {-2.0, 0.5, 0.1}, {3e-4, 1e-3, 4e-3}};
  const auto path = kr::test::scratch_dir("histosys_interp") / "table.txt";
  {
    std::ofstream out(path);
    // Seventeen significant digits let a double survive the trip through text unchanged.
    out.precision(17);
    for (const auto code : {HistoSysInterpCode::Code0, HistoSysInterpCode::Code4p})
      for (const auto& t : templates)
        for (double alpha : alphas) {
          const auto [value, deriv] = interp(code, alpha, t[0], t[1], t[2]);
          out << (code == HistoSysInterpCode::Code0 ? "0" : "4p") << " " << alpha << " " << t[0] << " " << t[1]
              << " " << t[2] << " " << value << " " << deriv << "\n";
        }
  }
  const std::string script = std::string(KR_TEST_SOURCE_DIR) + "/tests/cpp/unbinned/interp_pyhf_oracle.py";
  const std::string code = "import runpy, sys\nsys.argv = ['oracle', r'''" + path.string() +
                           "''']\nrunpy.run_path(r'''" + script + "''', run_name='__main__')\n";
  EXPECT_EQ(kr::test::run_python(code), 0) << "see the oracle's output above";
}

}  // namespace
