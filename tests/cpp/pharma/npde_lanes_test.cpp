#include "pharma/tools/npde_lanes.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "compute/simd.hpp"
#include "pharma/tools/diagnostics.hpp"
#include "platform/chacha_rng.hpp"
#include "platform/pool.hpp"
#include "platform/variates.hpp"

namespace {

namespace lanes = kr::pharma::npde_lanes;
using kr::models::pk::ErrorModel;
using kr::pharma::PkModelKind;
using kr::platform::ChaCha12Rng;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Distance in units in the last place: doubles mapped to integers in the order of the values.
std::int64_t ulps(double a, double b) {
  auto key = [](double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits < 0 ? std::numeric_limits<std::int64_t>::min() - bits : bits;
  };
  const std::int64_t d = key(a) - key(b);
  return d < 0 ? -d : d;
}

// Points spread over [lo, hi] by a fixed stream.
std::vector<double> spread(double lo, double hi, std::size_t n, std::uint64_t seed) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(seed);
  std::vector<double> x(n);
  for (double& v : x) v = lo + (hi - lo) * rng.uniform01();
  return x;
}

TEST(NpdeLanes, ExponentialsAgreeWithTheLibrary) {
  struct Range {
    double lo, hi;
  };
  // exp: the whole finite range, the subnormal results, and near 0; expm1 as well, and the
  // cancellation zone where e^x - 1 would lose digits.
  for (const Range r : {Range{-745.0, 709.7}, Range{-745.0, -708.0}, Range{-1.0, 1.0}, Range{-1e-6, 1e-6}}) {
    const std::vector<double> x = spread(r.lo, r.hi, 4001, 7);
    std::vector<double> e(x.size()), em(x.size());
    lanes::exp_values(x.data(), e.data(), x.size());
    lanes::expm1_values(x.data(), em.data(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      ASSERT_LE(ulps(e[i], std::exp(x[i])), 2) << "exp(" << x[i] << ")";
      ASSERT_LE(ulps(em[i], std::expm1(x[i])), 2) << "expm1(" << x[i] << ")";
    }
  }
  // Edges: signed zeros, infinities, NaN, overflow, underflow, the clamps.
  const std::vector<double> x = {0.0, -0.0, kInf, -kInf, kNaN, 709.78, 709.79, 800.0, -745.2, -746.0,
                                 -1e300, 1e-300, -1e-300, 5e-324, -59.0, -61.0, 699.0, 701.0, 0.3465, -0.3466};
  std::vector<double> e(x.size()), em(x.size());
  lanes::exp_values(x.data(), e.data(), x.size());
  lanes::expm1_values(x.data(), em.data(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double want_e = std::exp(x[i]);
    const double want_em = std::expm1(x[i]);
    if (std::isnan(want_e)) {
      EXPECT_TRUE(std::isnan(e[i]) && std::isnan(em[i]));
      continue;
    }
    EXPECT_LE(ulps(e[i], want_e), 1) << "exp(" << x[i] << ") = " << e[i] << " vs " << want_e;
    EXPECT_LE(ulps(em[i], want_em), 1) << "expm1(" << x[i] << ") = " << em[i] << " vs " << want_em;
    EXPECT_EQ(std::signbit(em[i]), std::signbit(want_em)) << x[i];
  }
}

struct KindCase {
  PkModelKind kind;
  std::vector<double> theta;
};

const std::vector<KindCase> kKinds = {
    {PkModelKind::OneCptOral, {2.0, 20.0, 1.3}},
    {PkModelKind::OneCptIv, {2.0, 20.0}},
    {PkModelKind::TwoCptIv, {2.0, 20.0, 3.0, 40.0}},
    {PkModelKind::TwoCptOral, {2.0, 20.0, 3.0, 40.0, 1.3}},
    {PkModelKind::ThreeCptIv, {2.0, 20.0, 3.0, 40.0, 1.0, 60.0}},
    {PkModelKind::ThreeCptOral, {2.0, 20.0, 3.0, 40.0, 1.0, 60.0, 1.3}},
};

const std::vector<ErrorModel> kErrors = {ErrorModel::additive(0.3), ErrorModel::proportional(0.15),
                                         ErrorModel::combined(0.1, 0.2), ErrorModel::exponential(0.2),
                                         ErrorModel::power(0.2, 0.7)};

// A lower factor with 0.3 on the diagonal and 0.05 below it.
std::vector<double> factor(std::size_t m) {
  std::vector<double> l(m * m, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t k = 0; k < i; ++k) l[i * m + k] = 0.05;
    l[i * m + i] = 0.3;
  }
  return l;
}

lanes::Run run_for(const KindCase& k, const std::vector<double>& l, const ErrorModel& em, double t, double y) {
  lanes::Run r;
  r.kind = static_cast<std::uint8_t>(k.kind);
  r.chol = l.data();
  r.theta = k.theta.data();
  r.dose = 100.0;
  r.f = 0.8;
  r.t = t;
  r.y = y;
  r.error_kind = static_cast<std::uint8_t>(em.kind);
  r.a = em.a;
  r.b = em.b;
  r.exp_factor = std::expm1(em.a * em.a);
  r.conc = [](std::uint8_t kind, const double* p, double dose, double f, double tt) {
    const double zeros[7] = {};
    return kr::pharma::conc_model(static_cast<PkModelKind>(kind), p, zeros, dose, f, tt);
  };
  return r;
}

// The simulated value of one simulation by the scalar formulas: eta = L z, the library's
// exponentials in conc_model, residual_sd.
double scalar_value(const KindCase& k, const std::vector<double>& l, const ErrorModel& em, double t, const double* z) {
  const std::size_t m = k.theta.size();
  double eta[7];
  for (std::size_t i = 0; i < m; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j <= i; ++j) s += l[i * m + j] * z[j];
    eta[i] = s;
  }
  const double ipred = kr::pharma::conc_model(k.kind, k.theta.data(), eta, 100.0, 0.8, t);
  return ipred + kr::pharma::residual_sd(em, ipred) * z[m];
}

// The lanes' simulated values of the n simulations of z into `got`: each within 1e-12 of
// the scalar formulas' (relative, and 1e-300 absolute for values at 0), and the AVX2 build's
// the same bits.
testing::AssertionResult lanes_match_scalar(const KindCase& k, const std::vector<double>& l, const ErrorModel& em,
                                            double t, const std::vector<double>& z, std::size_t n,
                                            std::vector<double>& got) {
  const std::size_t m = k.theta.size();
  const lanes::Run r = run_for(k, l, em, t, 0.0);
  got.assign(n, 0.0);
  lanes::simulated_values_portable(r, z.data(), n, got.data());
  for (std::size_t j = 0; j < n; ++j) {
    const double want = scalar_value(k, l, em, t, &z[j * (m + 1)]);
    if (!(std::fabs(got[j] - want) <= 1e-12 * std::fabs(want) + 1e-300)) {
      return testing::AssertionFailure() << pk_model_kind_name(k.kind) << " error kind " << int(em.kind) << " t "
                                         << t << " sim " << j << ": " << got[j] << " against " << want;
    }
  }
  if (kr::compute::cpu_has_avx2()) {
    std::vector<double> avx(n);
    lanes::simulated_values_avx2(r, z.data(), n, avx.data());
    for (std::size_t j = 0; j < n; ++j) {
      if (std::bit_cast<std::uint64_t>(avx[j]) != std::bit_cast<std::uint64_t>(got[j])) {
        return testing::AssertionFailure() << "AVX2 build differs at sim " << j;
      }
    }
  }
  return testing::AssertionSuccess();
}

TEST(NpdeLanes, SimulatedValuesMatchTheScalarFormulasInEveryKindAndErrorModel) {
  constexpr std::size_t kSims = 13;  // three vectors and a partial one
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(5);
  for (const KindCase& k : kKinds) {
    const std::size_t m = k.theta.size();
    const std::vector<double> l = factor(m);
    for (const ErrorModel& em : kErrors) {
      for (double t : {0.25, 3.0, 48.0}) {
        std::vector<double> z(kSims * (m + 1));
        for (double& v : z) v = kr::platform::standard_normal(rng);
        std::vector<double> got;
        ASSERT_TRUE(lanes_match_scalar(k, l, em, t, z, kSims, got));
        // The count: values at or below y, equality included, a NaN y counting nothing.
        std::vector<double> ys = {got[4], got[11], -kInf, kInf, kNaN};
        for (double y : ys) {
          std::uint64_t want = 0;
          for (double v : got) want += v <= y ? 1 : 0;
          const lanes::Run ry = run_for(k, l, em, t, y);
          EXPECT_EQ(lanes::count_at_or_below(ry, z.data(), kSims), want);
          EXPECT_EQ(lanes::count_at_or_below_portable(ry, z.data(), kSims), want);
          for (std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5}}) {
            std::uint64_t first_n = 0;
            for (std::size_t j = 0; j < n; ++j) first_n += got[j] <= y ? 1 : 0;
            EXPECT_EQ(lanes::count_at_or_below(ry, z.data(), n), first_n);
          }
        }
      }
    }
  }
}

// A random-effect SD of 80 on one parameter (omega 6400, which the spread check admits):
// clearances up to 2 e^680 made e^(-kt) underflow while expm1(-(Ka - k) t) overflowed, and
// the oral lanes gave NaN, which the NPDE never counted, where the scalar kernel takes
// e^(-Ka t) out and gives every digit. Both one-compartment kinds, each parameter spread.
TEST(NpdeLanes, WideSpreadsMatchTheScalarFormulas) {
  constexpr std::size_t kSims = 4 * 16 * 3 + 3;  // several blocks of groups and a partial vector
  for (const KindCase& k : {kKinds[0], kKinds[1]}) {
    const std::size_t m = k.theta.size();
    for (std::size_t spread_on = 0; spread_on < m; ++spread_on) {
      std::vector<double> l = factor(m);
      l[spread_on * m + spread_on] = 80.0;
      for (const ErrorModel& em : {ErrorModel::additive(0.3), ErrorModel::proportional(0.15)}) {
        for (double t : {0.0, 0.25, 3.0, 24.0}) {
          ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(11);
          std::vector<double> z(kSims * (m + 1));
          for (double& v : z) v = kr::platform::standard_normal(rng);
          std::vector<double> got;
          ASSERT_TRUE(lanes_match_scalar(k, l, em, t, z, kSims, got)) << "spread on " << spread_on;
          for (double v : got) ASSERT_TRUE(std::isfinite(v));
        }
      }
    }
  }
}

// One-compartment oral with the absorption rate equal to the elimination rate: the limit
// form a ka e^(-kt) t, as the scalar kernel takes it.
TEST(NpdeLanes, OralRatesEqualTakeTheLimitForm) {
  const KindCase k{PkModelKind::OneCptOral, {2.0, 20.0, 0.1}};
  const std::vector<double> l(9, 0.0);
  const std::vector<double> z(4 * 5, 0.0);
  const lanes::Run r = run_for(k, l, ErrorModel::additive(0.1), 5.0, 0.0);
  double got[5];
  lanes::simulated_values_portable(r, z.data(), 5, got);
  const double want = 100.0 * 0.8 / 20.0 * 0.1 * std::exp(-0.1 * 5.0) * 5.0;
  for (double v : got) EXPECT_NEAR(v, want, 1e-15 * want);
}

// Rates far from ordinary size (times in units of 1e10 or 1e100, or of 1e-100) meet only within
// their own unit, as in the scalar kernel: with an absolute 1e-10, k of 1e-11 and ka of 1.3e-10
// per unit took the limit (C t k e^(-k t) instead of the two exponentials).
TEST(NpdeLanes, FarRatesMeetOnlyInTheirOwnUnit) {
  for (double s : {1e10, 1e100, 1e-100}) {
    for (double ka : {1.3, 0.1}) {
      SCOPED_TRACE("time unit " + std::to_string(std::log10(s)) + ", ka " + std::to_string(ka));
      const KindCase k{PkModelKind::OneCptOral, {2.0 / s, 20.0, ka / s}};
      const std::vector<double> l(9, 0.0);
      const std::vector<double> z(4 * 5, 0.0);
      const lanes::Run r = run_for(k, l, ErrorModel::additive(0.1), 5.0 * s, 0.0);
      const double want = kr::pharma::conc_model(PkModelKind::OneCptOral, k.theta.data(), z.data(), 100.0, 0.8, 5.0 * s);
      // In hours: k 0.1 and ka 1.3 (or at k: the limit).
      const double hours = ka == 0.1 ? 100.0 * 0.8 / 20.0 * 0.1 * std::exp(-0.5) * 5.0
                                     : 100.0 * 0.8 / 20.0 * ka / (ka - 0.1) * (std::exp(-0.5) - std::exp(-ka * 5.0));
      EXPECT_NEAR(want, hours, 1e-13 * hours);
      double got[5];
      lanes::simulated_values_portable(r, z.data(), 5, got);
      for (double v : got) EXPECT_NEAR(v, want, 1e-14 * want);
      if (kr::compute::cpu_has_avx2()) {
        lanes::simulated_values_avx2(r, z.data(), 5, got);
        for (double v : got) EXPECT_NEAR(v, want, 1e-14 * want);
      }
    }
  }
}

// The NPDE's percentiles against the algorithm run by hand: the normals drawn one by one
// from the seeded stream (observation by observation, simulation by simulation, the random
// effects then the residual), each simulation by the scalar formulas. Enough simulations
// that the stretches of the stream split observations and simulations.
TEST(NpdeLanes, PercentilesFollowTheDrawOrder) {
  struct Case {
    KindCase k;
    ErrorModel em;
    std::uint64_t n_sim;
    double cl_sd;  // the factor's first diagonal entry
  };
  // The third: an SD of 80 on CL, whose fast-eliminating simulations went uncounted.
  const std::vector<Case> cases = {{kKinds[0], ErrorModel::proportional(0.15), 1000, 0.3},
                                   {kKinds[3], ErrorModel::combined(0.05, 0.1), 997, 0.3},
                                   {kKinds[0], ErrorModel::additive(0.3), 1000, 80.0}};
  for (const Case& c : cases) {
    const std::size_t m = c.k.theta.size();
    std::vector<double> l = factor(m);
    l[0] = c.cl_sd;
    kr::pharma::Matrix lm(m, std::vector<double>(m, 0.0));
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t j = 0; j <= i; ++j) lm[i][j] = l[i * m + j];
    }
    auto omega = kr::pharma::OmegaMatrix::from_cholesky(lm);
    ASSERT_TRUE(omega);
    const std::size_t n_obs = 290;
    const std::size_t n_subj = 58;
    std::vector<double> times(n_obs), y(n_obs), doses(n_subj, 100.0);
    std::vector<std::uint64_t> subj(n_obs);
    for (std::size_t i = 0; i < n_obs; ++i) {
      subj[i] = i % n_subj;
      times[i] = 0.5 + static_cast<double>(i % 7) * 2.0;
      y[i] = 0.2 + 0.01 * static_cast<double>(i);
    }
    kr::pharma::PopulationData d;
    d.kind = c.k.kind;
    d.times = times;
    d.y = y;
    d.subject_idx = subj;
    d.n_subjects = n_subj;
    d.doses = doses;
    d.bioavailability = 0.8;
    d.theta = c.k.theta;
    d.omega = &*omega;
    d.error_model = c.em;
    // From the calling thread (the whole pool at work) and from inside a pool task (one
    // thread carries the call).
    auto direct = kr::pharma::npde_pk(d, {c.n_sim, 17});
    ASSERT_TRUE(direct);
    auto nested = kr::platform::parallel_map(1, [&](std::size_t) { return kr::pharma::npde_pk(d, {c.n_sim, 17}); });
    ASSERT_TRUE(nested);
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(17);
    std::vector<double> z(m + 1);
    for (std::size_t i = 0; i < n_obs; ++i) {
      std::uint64_t count = 0;
      for (std::uint64_t j = 0; j < c.n_sim; ++j) {
        for (double& v : z) v = kr::platform::standard_normal(rng);
        count += scalar_value(c.k, l, c.em, times[i], z.data()) <= y[i] ? 1 : 0;
      }
      const double pd = (static_cast<double>(count) + 0.5) / (static_cast<double>(c.n_sim) + 1.0);
      ASSERT_EQ(direct->records[i].percentile, pd) << "observation " << i;
      ASSERT_EQ((*nested)[0].records[i].percentile, pd) << "observation " << i << " (in a pool task)";
    }
  }
}

}  // namespace
