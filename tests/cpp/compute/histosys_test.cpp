/*
 * Checks the per-bin histogram shift of three interpolation codes against closed formulas,
 * in-place accumulators and pyhf. A table of function pointers lets one loop drive the three
 * codes. The accumulator test takes the scalar functions as its reference, bin by bin. The last
 * test has Python write a text table, reads it back row by row and compares it with the scalar
 * functions within a tolerance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "compute/simd.hpp"
#include "core/internal_fault.hpp"
#include "support/test_paths.hpp"

namespace {

namespace kc = kr::compute;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Apply = double (*)(double, double, double, double, double) noexcept;
using Accumulate = void (*)(std::span<double>, kc::Values, kc::Values, double, kc::Values);

struct Code {
  const char* name;
  Apply apply;
  Accumulate accumulate;
};
// Order matters: AgreeWithPyhfInterpolators picks entries by position, 0 for code0, 1 for code2
// and 2 for code4p.
const Code kCodes[] = {
    {"code0", &kc::histosys_code0_apply, &kc::histosys_code0_delta_accumulate},
    {"code2", &kc::histosys_code2_apply, &kc::histosys_code2_delta_accumulate},
    {"code4p", &kc::histosys_code4p_apply, &kc::histosys_code4p_delta_accumulate},
};

TEST(HistoSys, DocumentedValues) {
  // down 0.5, nominal 1, up 1.7: a = 0.1 (half sum minus nominal), b = 0.6 (half difference).
  const double l = 0.5, x = 1.0, h = 1.7;
  // Code 2: S = 2 at +-1.5 and 0.25 at 0.5.
  EXPECT_EQ(kc::histosys_code2_apply(0.0, l, x, 1.5, h), ((h + l) * 0.5 - x) * 2.0 + ((h - l) * 0.5) * 1.5);
  // S is even in alpha, so only the b term changes sign: 0.2 + 0.9 = 1.1 at 1.5 becomes 0.2 - 0.9
  // = -0.7 here.
  EXPECT_EQ(kc::histosys_code2_apply(0.0, l, x, -1.5, h), ((h + l) * 0.5 - x) * 2.0 + ((h - l) * 0.5) * -1.5);
  EXPECT_EQ(kc::histosys_code2_apply(0.0, l, x, 0.5, h), ((h + l) * 0.5 - x) * 0.25 + ((h - l) * 0.5) * 0.5);
  // Outside [-1, 1] code 2 continues linearly from its value at the edge:
  // (b + 2a)(alpha - 1) + (a + b) above, (b - 2a)(alpha + 1) + (a - b) below.
  const double a = (h + l) * 0.5 - x, b = (h - l) * 0.5;
  // With a = 0.1 and b = 0.6 this is 0.8 * 1.5 + 0.7 = 1.9.
  EXPECT_NEAR(kc::histosys_code2_apply(0.0, l, x, 2.5, h), (b + 2 * a) * 1.5 + (a + b), 1e-15);
  EXPECT_NEAR(kc::histosys_code2_apply(0.0, l, x, -2.5, h), (b - 2 * a) * -1.5 + (a - b), 1e-15);
  // Codes 0 and 4p leave the delta unchanged at 0.
  EXPECT_EQ(kc::histosys_code4p_apply(0.25, l, x, 0.0, h), 0.25);
  EXPECT_EQ(kc::histosys_code0_apply(0.25, l, x, 0.0, h), 0.25);
  // Code 0 has its own slope on each side of nominal: 0.7 * 0.5 = 0.35 here, 0.5 * -0.5 = -0.25
  // below.
  EXPECT_EQ(kc::histosys_code0_apply(0.0, l, x, 0.5, h), (h - x) * 0.5);
  EXPECT_EQ(kc::histosys_code0_apply(0.0, l, x, -0.5, h), (x - l) * -0.5);
  // Code 4p: linear beyond +-1, and both branches meet at +-1.
  EXPECT_EQ(kc::histosys_code4p_apply(1.0, l, x, 1.5, h), 1.0 + (h - x) * 1.5);
  EXPECT_EQ(kc::histosys_code4p_apply(1.0, l, x, -1.5, h), 1.0 + (x - l) * -1.5);
  EXPECT_NEAR(kc::histosys_code4p_apply(0.0, l, x, 1.0, h), h - x, 1e-15);
  EXPECT_NEAR(kc::histosys_code4p_apply(0.0, l, x, -1.0, h), -(x - l), 1e-15);
  // The next double above 1 lands just past the edge, where a jump between the branches would
  // show.
  EXPECT_NEAR(kc::histosys_code4p_apply(0.0, l, x, std::nextafter(1.0, 2.0), h), h - x, 1e-14);
  // A NaN alpha gives a NaN delta in every code.
  for (const Code& c : kCodes) EXPECT_TRUE(std::isnan(c.apply(0.0, l, x, kNaN, h))) << c.name;
}

TEST(HistoSys, AccumulatorsApplyEachBinInPlace) {
  // The bins include both variations below nominal (2.0 and 2.4 against 2.5), a down yield of 0,
  // and no variation at all.
  const std::vector<double> down{0.5, 2.0, 9.0, 0.0, 3.0}, nom{1.0, 2.5, 10.0, 0.2, 3.0}, up{1.7, 2.4, 12.5, 0.9, 3.0};
  for (const Code& c : kCodes) {
    for (double alpha : {-2.0, -1.0, -0.4, 0.0, 0.3, 1.0, 1.7}) {
      // Nonzero starting values tell adding from overwriting.
      std::vector<double> delta{0.1, -0.2, 0.0, 0.05, 1.0};
      const std::vector<double> before = delta;
      c.accumulate(delta, down, nom, alpha, up);
      // Exact equality means the accumulator must round as the scalar function does in each bin.
      for (std::size_t i = 0; i < delta.size(); ++i)
        EXPECT_EQ(delta[i], c.apply(before[i], down[i], nom[i], alpha, up[i])) << c.name << " alpha " << alpha;
    }
    std::vector<double> empty;
    c.accumulate(empty, {}, {}, 0.5, {});
    std::vector<double> d2(2, 0.0);
    const std::vector<double> one{1.0};
    EXPECT_THROW(c.accumulate(d2, one, nom, 0.5, up), kr::core::InternalFault) << c.name;
  }
  std::vector<double> v{1.0, -2.0, 0.5};
  kc::vec_scale(v, 3.0);
  EXPECT_EQ(v, (std::vector<double>{3.0, -6.0, 1.5}));
}

// Shifts against pyhf's interpolators (numpy backend). pyhf's code 2 departs from
// the linear continuation outside [-1, 1] (its extrapolation is not continuous at
// +-1), so only |alpha| <= 1 is compared there; codes 0 and 4p everywhere.
TEST(HistoSys, AgreeWithPyhfInterpolators) {
  const auto dir = kr::test::scratch_dir("histosys_pyhf");
  const auto table = dir / "golden.txt";
  // An old table must go first, or a script that wrote nothing could be judged by a previous run's
  // rows.
  std::filesystem::remove(table);
  // Bins 0 to 3 are forced to edge cases: down equal to nominal, up equal to nominal, both equal,
  // and down at 0 with up at twice nominal. Exit status 3 is reserved for a failed import.
  const std::string script = R"PY(
import sys
try:
    import numpy as np
    import pyhf
except Exception as exc:
    print("pyhf unavailable:", exc)
    sys.exit(3)
pyhf.set_backend("numpy")
rng = np.random.default_rng(20240611)
nbins = 30
nom = rng.uniform(0.5, 200.0, nbins)
down = nom * rng.uniform(0.6, 1.3, nbins)
up = nom * rng.uniform(0.7, 1.5, nbins)
down[0] = nom[0]; up[1] = nom[1]; down[2] = up[2] = nom[2]
down[3], up[3] = 0.0, 2.0 * nom[3]
alphas = [-3.0, -1.5, -1.0000001, -1.0, -0.999, -0.6, -0.2, -1e-7, 0.0, 1e-7, 0.3, 0.75, 0.999, 1.0, 1.0000001, 1.4, 2.5]
hs = [[[down.tolist(), nom.tolist(), up.tolist()]]]
with open(OUT, "w") as f:
    for name in ("code0", "code2", "code4p"):
        interp = getattr(pyhf.interpolators, name)(hs)
        deltas = np.asarray(interp(pyhf.tensorlib.astensor([alphas])))[0, 0, :, :]
        for ia, a in enumerate(alphas):
            if name == "code2" and abs(a) > 1.0:
                continue
            for b in range(nbins):
                f.write("%s %r %r %r %r %r\n" % (name, a, down[b], nom[b], up[b], deltas[ia, b]))
)PY";
  const int rc = kr::test::run_python("OUT = r'" + table.string() + "'\n" + script);
  // rc is a wait status, not an exit code, so it is decoded before the comparison with 3.
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 3) GTEST_SKIP() << "pyhf is not installed for the test interpreter";
  ASSERT_EQ(rc, 0) << "the pyhf table script failed";
  std::ifstream in(table);
  std::string line;
  std::size_t rows = 0;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string name, fields[5];
    ss >> name >> fields[0] >> fields[1] >> fields[2] >> fields[3] >> fields[4];
    double v[5];
    for (int i = 0; i < 5; ++i) v[i] = std::strtod(fields[i].c_str(), nullptr);
    const double alpha = v[0], l = v[1], x = v[2], h = v[3], ref = v[4];
    Apply f = name == "code0" ? kCodes[0].apply : name == "code2" ? kCodes[1].apply : kCodes[2].apply;
    const double got = f(0.0, l, x, alpha, h);
    // A purely relative bound would be zero where ref is 0. The floor below gives 1e-16 * scale:
    // with a largest yield of 100 and |alpha| <= 1 that is 1e-14.
    const double scale = std::max({std::abs(l), std::abs(x), std::abs(h)}) * std::max(1.0, std::abs(alpha));
    EXPECT_LE(std::abs(got - ref), 1e-13 * std::max(std::abs(ref), 1e-3 * scale))
        << name << " alpha " << alpha << " down " << l << " nominal " << x << " up " << h << ": " << got << " vs pyhf "
        << ref;
    ++rows;
  }
  // The script writes 17 * 30 rows each for code0 and code4p and 11 * 30 for code2, 1350 in all,
  // so an empty or short table cannot pass.
  EXPECT_GT(rows, 1000u);
}

}  // namespace
