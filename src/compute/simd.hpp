#pragma once
// Numeric kernels of the binned likelihood: Poisson negative log-likelihood sums,
// HistoSys shift accumulators and an in-place scaling.
//
// Poisson sums take, per bin, the expected yield lam (>= 1e-10), the observed count
// n, g = lnGamma(n + 1) and the mask m (1.0 where n > 0, else 0.0). The per-bin
// terms, with L = ln(lam):
//   dense:  ((g - L*n) * m) + lam
//   sparse: lam where m == 0 (no logarithm taken), else lam + m*(g - L*n)
// With masks of 0 and 1 both give the same bits. Where the mask is 0 the sparse
// term is lam whatever n and g hold, on every path.
//
// Summation: the "simd" kernels keep four lane sums (bin 4k + j goes to lane j),
// combine them as (a0 + a1) + (a2 + a3) (compensated: one Kahan sum fed
// -c0, s0, -c1, s1, -c2, s2, -c3, s3) and then add the n % 4 remaining bins in
// order. They run when the processor has AVX2 and fall back to the sequential
// "scalar" kernels otherwise, so results may differ in the last bits between
// processors. force_scalar_kernels(true) selects the sequential forms (tests).
//
// Every sequence argument must have the length of the first one; anything else is
// a caller fault (kr::core::InternalFault), raised before any element is touched.

#include <cmath>
#include <cstdint>
#include <span>

#include "compute/eval_mode.hpp"

namespace kr::compute {

using Values = std::span<const double>;

// Whether the processor offers AVX2 with operating-system support for the AVX
// register state; determined once per process and cached.
bool cpu_has_avx2() noexcept;
// AVX (256-bit floating point) with the register state saved by the system.
bool cpu_has_avx() noexcept;
// AVX2 and fused multiply-add, what the kernels built with -mavx2 -mfma need.
bool cpu_has_avx2_fma() noexcept;
// AVX-512 Foundation beside AVX2 and FMA, with the system saving the 512-bit register
// state: the kernels built with -mavx512f.
bool cpu_has_avx512f() noexcept;
// Process-wide switch that makes every kernel take its sequential form.
void force_scalar_kernels(bool on) noexcept;
bool scalar_kernels_forced() noexcept;
// True when the four-lane forms run: AVX2 present and scalar not forced.
bool vector_kernels_active() noexcept;

// Poisson sums (dense / sparse terms; plain / compensated summation).
double poisson_nll_simd(Values lam, Values n, Values g, Values m);
double poisson_nll_scalar(Values lam, Values n, Values g, Values m);
double poisson_nll_simd_kahan(Values lam, Values n, Values g, Values m);
double poisson_nll_scalar_kahan(Values lam, Values n, Values g, Values m);
double poisson_nll_simd_sparse(Values lam, Values n, Values g, Values m);
double poisson_nll_scalar_sparse(Values lam, Values n, Values g, Values m);
double poisson_nll_simd_sparse_kahan(Values lam, Values n, Values g, Values m);

// The four-lane forms regardless of the processor (the same arithmetic the "simd"
// kernels run on AVX2 machines); for tests and callers that need those bits.
double poisson_nll_lanes(Values lam, Values n, Values g, Values m);
double poisson_nll_lanes_kahan(Values lam, Values n, Values g, Values m);
double poisson_nll_lanes_sparse(Values lam, Values n, Values g, Values m);
double poisson_nll_lanes_sparse_kahan(Values lam, Values n, Values g, Values m);

// The prepared evaluation's choice of Poisson sum: parity mode sums with
// compensation (sparse terms when zero_count > 0); fast mode sums plainly, with
// the sequential sparse sum when at least half of the bins have mask 0.
double poisson_nll_for_mode(EvalMode mode, std::uint64_t zero_count, Values lam, Values n, Values g,
                            Values m);

// The prepared binned evaluation's Poisson sum: in fast mode, on processors with AVX2
// and FMA (scalar kernels not forced), the four-lane sums of poisson_nll_for_mode's
// choice with a vector logarithm (within 1 ulp of the exact value, so the sum may differ
// from poisson_nll_for_mode in its last bits); otherwise poisson_nll_for_mode itself.
double poisson_nll_prepared(EvalMode mode, std::uint64_t zero_count, Values lam, Values n, Values g, Values m);

// HistoSys accumulators: delta[i] += shift of bin i for nuisance value alpha, from
// the down-template, the nominal yields and the up-template.
void histosys_code0_delta_accumulate(std::span<double> delta, Values down, Values nominal, double alpha,
                                     Values up);
void histosys_code2_delta_accumulate(std::span<double> delta, Values down, Values nominal, double alpha,
                                     Values up);
void histosys_code4p_delta_accumulate(std::span<double> delta, Values down, Values nominal, double alpha,
                                      Values up);

// One bin of each accumulator: the new delta, by the kernel's formula and order. Defined
// here so that the per-bin loops of every caller inline them (a call per bin otherwise).
inline double histosys_code0_apply(double delta, double down, double nominal, double alpha, double up) noexcept {
  if (alpha >= 0.0) return delta + (up - nominal) * alpha;
  return delta + (nominal - down) * alpha;
}

// The quadratic-inside, linear-outside weight of the symmetric part of code 2.
inline double histosys_code2_weight(double alpha) noexcept {
  if (std::abs(alpha) <= 1.0) return alpha * alpha;
  if (alpha > 1.0) return (alpha + alpha) + (-1.0);
  return (-1.0) - (alpha + alpha);
}

inline double histosys_code2_apply(double delta, double down, double nominal, double alpha, double up) noexcept {
  const double s = histosys_code2_weight(alpha);
  const double shift = ((up + down) * 0.5 - nominal) * s + ((up - down) * 0.5) * alpha;
  return delta + shift;
}

inline double histosys_code4p_apply(double delta, double down, double nominal, double alpha, double up) noexcept {
  if (alpha > 1.0) return delta + (up - nominal) * alpha;
  if (alpha < -1.0) return delta + (nominal - down) * alpha;
  const double a2 = alpha * alpha;
  const double p = ((3.0 * a2 + (-10.0)) * a2 + 15.0) * a2;
  const double dp = up - nominal;
  const double dm = nominal - down;
  return (delta + ((dp + dm) * 0.5) * alpha) + ((dp - dm) * 0.0625) * p;
}

// x[i] = x[i] * c for every element.
inline void vec_scale(std::span<double> x, double c) noexcept {
  for (double& v : x) v = v * c;
}

}  // namespace kr::compute
