// The two-compartment oral lanes: the polynomial exponential against long-double expl, the
// concentrations against pk's libm kernel, and the same bits in the portable and AVX2 builds
// and in every lane position.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "compute/simd.hpp"
#include "models/pk/concentrations.hpp"
#include "pharma/nlme/model_kinds.hpp"
#include "pharma/nlme/two_cpt_oral_lanes.hpp"

namespace {

namespace lanes = kr::pharma::two_cpt_oral_lanes;

// Distance in units of the last place between a double and a long-double reference, counted
// on the double grid around the reference's rounding.
double ulps(double got, long double ref) {
  const double r = static_cast<double>(ref);
  if (got == r) return 0.0;
  const double spacing = std::nextafter(std::fabs(r), std::numeric_limits<double>::infinity()) - std::fabs(r);
  return static_cast<double>(std::fabs(static_cast<long double>(got) - ref) / spacing);
}

TEST(TwoCptOralLanes, ExponentialWithinHalfAUnitOfExpl) {
  std::vector<double> x;
  for (double v = -745.0; v <= 709.0; v += 0.0137) x.push_back(v);
  for (double v = -1.0; v <= 1.0; v += 1.0 / 4096.0) x.push_back(v);
  for (double v : {0.0, -0.0, 1e-300, -1e-300, 0.34657359027997264, -0.34657359027997264, 709.78, -708.4}) {
    x.push_back(v);
  }
  std::vector<double> e(x.size());
  lanes::exp_values(x.data(), x.size(), e.data());
  double worst = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const long double ref = std::exp(static_cast<long double>(x[i]));
    if (ref < static_cast<long double>(std::numeric_limits<double>::min())) {
      // Subnormal results: one rounding, within one step of the subnormal grid.
      EXPECT_LE(std::fabs(static_cast<long double>(e[i]) - ref), 4.95e-324L) << x[i];
      continue;
    }
    worst = std::fmax(worst, ulps(e[i], ref));
  }
  EXPECT_LT(worst, 0.52);  // a head-and-tail table: about half a unit, as a correctly rounded exp
  const double special[] = {-746.5, -1e308, -std::numeric_limits<double>::infinity(), 710.0, 1e308,
                            std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  double out[7];
  lanes::exp_values(special, 7, out);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], 0.0);
  EXPECT_EQ(out[2], 0.0);
  EXPECT_EQ(out[3], std::numeric_limits<double>::infinity());
  EXPECT_EQ(out[4], std::numeric_limits<double>::infinity());
  EXPECT_EQ(out[5], std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(out[6]));
}

// Parameter sets (CL, V1, Q, V2, ka): typical, fast absorption, ka 5e-11 from alpha, ka at
// alpha and at beta to rounding (the kernel's nudged ka), a flat peripheral exchange.
constexpr std::array<std::array<double, 5>, 6> kParams{{{5.0, 20.0, 8.0, 60.0, 1.2},
                                                         {2.0, 30.0, 3.0, 40.0, 25.0},
                                                         {5.0, 20.0, 8.0, 60.0, 0.7381770481},
                                                         {5.0, 20.0, 8.0, 60.0, 0.7381770481048632},
                                                         {1.0, 10.0, 0.5, 50.0, 0.006515307716504659},
                                                         {0.3, 5.0, 1e-6, 80.0, 0.9}}};

TEST(TwoCptOralLanes, MatchesTheLibmKernel) {
  const std::vector<double> times = {0.0, 1e-9, 0.01, 0.1, 0.25, 0.4, 0.7, 1.0, 2.5, 6.0, 12.0, 24.0, 96.0, 400.0};
  for (const auto& p : kParams) {
    for (double t : times) {
      const double want = kr::models::pk::conc_oral_2cpt(320.0, 0.8, t, p[0], p[1], p[3], p[2], p[4]);
      const double got = kr::pharma::model_kind_conc_individual(kr::pharma::ModelKind::TwoCptOral, p, 320.0, 0.8, t);
      if (t == 0.0) {
        EXPECT_EQ(got, 0.0);
      } else {
        EXPECT_NEAR(got, want, 1e-13 * std::fabs(want) + 1e-300) << p[4] << " " << t;
      }
    }
  }
}

TEST(TwoCptOralLanes, SameBitsInEveryBuildAndLane) {
  const lanes::Coefs k{12.5, 0.37, -0.91, 0.74, 0.045, 1.44};
  std::vector<double> t;
  for (int m = 0; m < 23; ++m) t.push_back(0.013 + 0.41 * m * m / 7.0);
  std::vector<double> a(t.size()), b(t.size());
  lanes::at_times_portable(k, t.data(), t.size(), a.data());
  if (kr::compute::cpu_has_avx2()) {
    lanes::at_times_avx2(k, t.data(), t.size(), b.data());
    for (std::size_t m = 0; m < t.size(); ++m) EXPECT_EQ(std::bit_cast<std::uint64_t>(a[m]), std::bit_cast<std::uint64_t>(b[m]));
  }
  // Every start and length: each time keeps its value whatever lane it falls in.
  for (std::size_t from = 0; from < t.size(); ++from) {
    for (std::size_t n = 1; from + n <= t.size(); n += 3) {
      std::vector<double> c(n);
      lanes::at_times(k, t.data() + from, n, c.data());
      for (std::size_t m = 0; m < n; ++m) ASSERT_EQ(c[m], a[from + m]);
    }
    EXPECT_EQ(lanes::at(k, t[from]), a[from]);
  }
}

}  // namespace
