#pragma once
// The body of the NPDE lanes (npde_lanes.hpp), included once by each build of them.
// Only C-level headers: the AVX build compiles this file with its own flags.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pharma/tools/npde_lanes.hpp"

// The lane helpers below take and return vectors by value but are always inlined and
// local to the including file, so the vector calling convention of the build never matters.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kr::pharma::npde_lanes {

namespace {

using V4 = double __attribute__((vector_size(32)));
// The type of a lane comparison: 64-bit integers, -1 where true and 0 where false.
using I4 = decltype(V4{} < V4{});

[[gnu::always_inline]] inline V4 splat(double v) noexcept { return V4{v, v, v, v}; }

// 2^n for whole numbers n in [-1022, 1023] held as doubles: the exponent field built from
// the bits of n + 1.5 2^52, whose low bits are n.
[[gnu::always_inline]] inline V4 exp2_whole(V4 n) noexcept {
  const V4 shift = splat(0x1.8p52);
  return (V4)((((I4)(n + shift) - (I4)shift) + 1023) << 52);
}

// Round to the nearest whole number (ties to even) for |x| < 2^51.
[[gnu::always_inline]] inline V4 round_whole(V4 x) noexcept {
  const V4 shift = splat(0x1.8p52);
  return (x + shift) - shift;
}

// x = n ln 2 + r with |r| <= ln 2 / 2 plus a little: ln 2 in two parts (the first with
// 32 significant bits, so n times it is exact), for |x| < 2^20.
struct Reduced {
  V4 n, r;
};
[[gnu::always_inline]] inline Reduced reduce(V4 x) noexcept {
  const V4 n = round_whole(x * splat(0x1.71547652b82fep0));
  return {n, (x - n * splat(0x1.62e42feep-1)) - n * splat(0x1.a39ef35793c76p-33)};
}

// expm1(r) = r + r^2 Q(r) with Q(r) = sum_k r^k / (k + 2)! for k = 0 .. 11 by Estrin's
// scheme (pairs of terms, then pairs of those with r^2, r^4 and r^8: short chains of
// dependent operations). For |r| <= 0.35 the omitted terms are below 2^-57 of the value;
// the rounding errors of Q reach the result scaled by |r| / 2 < 0.18.
[[gnu::always_inline]] inline V4 expm1_small(V4 r) noexcept {
  const V4 r2 = r * r;
  const V4 r4 = r2 * r2;
  const V4 r8 = r4 * r4;
  const V4 a0 = splat(1.0 / 2.0) + splat(1.0 / 6.0) * r;
  const V4 a1 = splat(1.0 / 24.0) + splat(1.0 / 120.0) * r;
  const V4 a2 = splat(1.0 / 720.0) + splat(1.0 / 5040.0) * r;
  const V4 a3 = splat(1.0 / 40320.0) + splat(1.0 / 362880.0) * r;
  const V4 a4 = splat(1.0 / 3628800.0) + splat(1.0 / 39916800.0) * r;
  const V4 a5 = splat(1.0 / 479001600.0) + splat(1.0 / 6227020800.0) * r;
  const V4 b0 = a0 + a1 * r2;
  const V4 b1 = a2 + a3 * r2;
  const V4 b2 = a4 + a5 * r2;
  const V4 q = (b0 + b1 * r4) + b2 * r8;
  return r + r2 * q;
}

// e^x for every x: NaN stays NaN, +inf and x above ln(DBL_MAX) give +inf, -inf and very
// negative x give 0, and results in the subnormal range are rounded once (the power of two
// is applied in two normal halves, the first exactly).
[[gnu::always_inline]] inline V4 exp4(V4 x) noexcept {
  x = x < splat(-746.0) ? splat(-746.0) : x;
  x = x > splat(710.0) ? splat(710.0) : x;
  const Reduced red = reduce(x);
  const V4 q = splat(1.0) + expm1_small(red.r);
  const V4 n1 = round_whole(red.n * splat(0.5));
  return (q * exp2_whole(n1)) * exp2_whole(red.n - n1);
}

// e^x - 1 for every x without cancellation near 0: with x = n ln 2 + r, 2^n expm1(r) +
// (2^n - 1) (both terms exact but for expm1(r), one rounding in the sum); above 700, where
// the -1 is far below half an ulp and 2^n may overflow, e^x as exp4 takes it, minus 1.
// A zero keeps its sign; below -60 the value is -1.
[[gnu::always_inline]] inline V4 expm1_4(V4 x) noexcept {
  x = x < splat(-60.0) ? splat(-60.0) : x;
  x = x > splat(710.0) ? splat(710.0) : x;
  const Reduced red = reduce(x);
  const V4 em = expm1_small(red.r);
  const V4 n1 = round_whole(red.n * splat(0.5));
  const V4 p1 = exp2_whole(n1);
  const V4 p2 = exp2_whole(red.n - n1);
  const V4 p = p1 * p2;
  const V4 small = p * em + (p - splat(1.0));
  const V4 big = ((em + splat(1.0)) * p1) * p2 - splat(1.0);
  const V4 value = x > splat(700.0) ? big : small;
  return x == splat(0.0) ? x : value;
}

[[gnu::always_inline]] inline V4 abs4(V4 x) noexcept { return x < splat(0.0) ? -x : x; }

// The tolerance of the one-compartment oral kernel's ka = k test, as the scalar kernel takes it:
// 1e-10 while the larger of the two rates lies within 2^8 of 1, else 1e-10 times that rate's
// power of two (times in units of 1e10 make the rates 1e-10 per unit, and an absolute 1e-10
// took the limit for every pair). Lanes of ordinary rates take no scalar step.
[[gnu::always_inline]] inline V4 equal_rate_tol4(V4 k, V4 ka) noexcept {
  const V4 ak = abs4(k), aka = abs4(ka);
  const V4 top = ak > aka ? ak : aka;
  const I4 far = (top >= splat(0x1p9)) | (top < splat(0x1p-8));
  V4 tol = splat(1e-10);
  if ((far[0] | far[1]) | (far[2] | far[3])) {
    for (int lane = 0; lane < 4; ++lane) {
      if (far[lane] == 0) continue;
      double t = 0.0;
      if (std::isfinite(k[lane])) t = std::fmax(t, std::fabs(k[lane]));
      if (std::isfinite(ka[lane])) t = std::fmax(t, std::fabs(ka[lane]));
      if (!(t > 0.0)) continue;
      const int e = std::ilogb(t);
      if (std::abs(e) > 8) tol[lane] = 1e-10 * std::ldexp(1.0, e);
    }
  }
  return tol;
}

// max(x, 1e-30) with a NaN giving 1e-30.
[[gnu::always_inline]] inline V4 floor_tiny4(V4 x) noexcept { return x > splat(1e-30) ? x : splat(1e-30); }

// The residual standard deviation at predictions f (the kinds of ErrorKind).
[[gnu::always_inline]] inline V4 residual_sd4(const Run& r, V4 f) noexcept {
  const V4 fp = floor_tiny4(f);
  const V4 a = splat(r.a);
  const V4 b = splat(r.b);
  V4 var;
  switch (r.error_kind) {
    case 0: var = a * a; break;
    case 1: var = (a * fp) * (a * fp); break;
    case 2: var = a * a + (b * fp) * (b * fp); break;
    case 3: var = fp * fp * splat(r.exp_factor); break;
    default: {
      V4 s;
      for (int k = 0; k < 4; ++k) s[k] = r.a * std::pow(fp[k], r.b);
      var = s * s;
      break;
    }
  }
  V4 sd;
  for (int k = 0; k < 4; ++k) sd[k] = __builtin_sqrt(var[k]);
  return floor_tiny4(sd);
}

// The predictions of the lanes from their individual parameters p[0 .. M) under model
// kind Kind (the values of PkModelKind).
template <int Kind, std::size_t M>
[[gnu::always_inline]] inline V4 ipred4(const Run& r, const V4* p, int lanes) noexcept {
  // The kernels' time rule (models/pk/kernels.hpp, before_dose): nothing before the dose.
  if (r.t < 0.0) return splat(0.0);
  const V4 t = splat(r.t);
  if constexpr (Kind == 0) {  // one compartment, first-order absorption: (CL, V, Ka)
    const V4 k = p[0] / p[1];
    const V4 d = p[2] - k;
    const V4 a_ka = splat(r.dose * r.f) / p[1] * p[2];
    const V4 decay = a_ka * exp4(-k * t);
    const V4 limit = decay * t;
    V4 general = decay * (-expm1_4(-d * t) / d);
    // Elimination far faster than absorption (CL 2 e^80 against Ka 1.3): e^(-kt) underflows
    // to 0 while expm1(-dt) overflows, and their product, NaN, is e^(-Ka t) expm1(dt) / d, as
    // the scalar kernel takes it. Lanes that need it are rare, so the second form is built
    // only when one does.
    const V4 dt = d * t;
    const I4 fast = dt < splat(-700.0);
    if ((fast[0] | fast[1]) | (fast[2] | fast[3])) {
      const V4 taken_out = (a_ka * exp4(-p[2] * t)) * (expm1_4(dt) / d);
      general = fast ? taken_out : general;
    }
    return abs4(d) < equal_rate_tol4(k, p[2]) ? limit : general;
  } else if constexpr (Kind == 1) {  // one compartment, bolus: (CL, V)
    return (splat(r.dose) / p[1]) * exp4(-(p[0] / p[1]) * t);
  } else {
    V4 out = splat(0.0);
    double one[M];
    for (int lane = 0; lane < lanes; ++lane) {
      for (std::size_t k = 0; k < M; ++k) one[k] = p[k][lane];
      out[lane] = r.conc(static_cast<std::uint8_t>(Kind), one, r.dose, r.f, r.t);
    }
    return out;
  }
}

// Normal k of the four simulations whose normals start at z (M + 1 each).
template <std::size_t M>
[[gnu::always_inline]] inline V4 gather(const double* z, std::size_t k) noexcept {
  constexpr std::size_t per = M + 1;
  return V4{z[k], z[per + k], z[2 * per + k], z[3 * per + k]};
}

// Groups of four simulations taken together, phase by phase, so that the long chains of
// dependent operations of one group overlap those of the others.
constexpr std::size_t kGroups = 16;

// Calls f(values, first, lanes) for the simulated values of z four at a time (simulations
// first .. first + lanes - 1). Blocks of kGroups groups: the individual parameters of
// every group, then every group's prediction, then the residuals. The normals of a last
// partial group are copied to a block padded with zeros.
template <int Kind, std::size_t M, class F>
[[gnu::always_inline]] inline void groups_of(const Run& r, const double* z, std::size_t n, F&& f) noexcept {
  constexpr std::size_t per = M + 1;
  double tail[4 * per];
  for (std::size_t u0 = 0; u0 < n; u0 += 4 * kGroups) {
    const std::size_t count = n - u0 < 4 * kGroups ? n - u0 : 4 * kGroups;
    const std::size_t groups = (count + 3) / 4;
    const int last_lanes = static_cast<int>(count - 4 * (groups - 1));
    const double* zg[kGroups];
    for (std::size_t g = 0; g < groups; ++g) zg[g] = z + (u0 + 4 * g) * per;
    if (last_lanes < 4) {
      for (std::size_t k = 0; k < 4 * per; ++k) tail[k] = k < last_lanes * per ? zg[groups - 1][k] : 0.0;
      zg[groups - 1] = tail;
    }
    // eta_i = sum over k <= i of L_ik z_k from 0, in order; P_i = theta_i e^(eta_i).
    V4 p[kGroups][M];
    for (std::size_t g = 0; g < groups; ++g) {
      V4 zs[M];
      for (std::size_t k = 0; k < M; ++k) zs[k] = gather<M>(zg[g], k);
      for (std::size_t i = 0; i < M; ++i) {
        V4 eta = splat(0.0);
        for (std::size_t k = 0; k <= i; ++k) eta += splat(r.chol[i * M + k]) * zs[k];
        p[g][i] = splat(r.theta[i]) * exp4(eta);
      }
    }
    V4 ipred[kGroups];
    for (std::size_t g = 0; g < groups; ++g) ipred[g] = ipred4<Kind, M>(r, p[g], g + 1 < groups ? 4 : last_lanes);
    for (std::size_t g = 0; g < groups; ++g) {
      const V4 v = ipred[g] + residual_sd4(r, ipred[g]) * gather<M>(zg[g], M);
      f(v, u0 + 4 * g, g + 1 < groups ? 4 : last_lanes);
    }
  }
}

// groups_of for the model kind of r (its parameter count fixed per kind).
template <class F>
[[gnu::always_inline]] inline void for_groups(const Run& r, const double* z, std::size_t n, F&& f) noexcept {
  switch (r.kind) {
    case 0: groups_of<0, 3>(r, z, n, f); break;
    case 1: groups_of<1, 2>(r, z, n, f); break;
    case 2: groups_of<2, 4>(r, z, n, f); break;
    case 3: groups_of<3, 5>(r, z, n, f); break;
    case 4: groups_of<4, 6>(r, z, n, f); break;
    default: groups_of<5, 7>(r, z, n, f); break;
  }
}

inline std::uint64_t count_body(const Run& r, const double* z, std::size_t n) noexcept {
  const V4 y = splat(r.y);
  I4 counted = {0, 0, 0, 0};
  for_groups(r, z, n, [&](V4 v, std::size_t, int lanes) {
    counted -= (v <= y) & (I4{0, 1, 2, 3} < I4{} + lanes);
  });
  return static_cast<std::uint64_t>((counted[0] + counted[1]) + (counted[2] + counted[3]));
}

inline void values_body(const Run& r, const double* z, std::size_t n, double* out) noexcept {
  for_groups(r, z, n, [&](V4 v, std::size_t u, int lanes) {
    for (int lane = 0; lane < lanes; ++lane) out[u + lane] = v[lane];
  });
}

inline void exp_body(const double* x, double* out, std::size_t n, bool minus_one) noexcept {
  for (std::size_t u = 0; u < n; u += 4) {
    V4 v = splat(0.0);
    for (std::size_t lane = 0; lane < 4 && u + lane < n; ++lane) v[lane] = x[u + lane];
    const V4 e = minus_one ? expm1_4(v) : exp4(v);
    for (std::size_t lane = 0; lane < 4 && u + lane < n; ++lane) out[u + lane] = e[lane];
  }
}

}  // namespace

}  // namespace kr::pharma::npde_lanes
