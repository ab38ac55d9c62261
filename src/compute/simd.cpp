/*
 * Sums masked Poisson negative log-likelihood terms and adds HistoSys template shifts to a per-bin
 * delta. Each sum pairs a loop template (sequential or four lanes, plain or compensated) with a
 * per-bin term, and the simd functions choose between the pairs at run time from the cached
 * processor check and the force-scalar flag. Above them, poisson_nll_for_mode and
 * poisson_nll_prepared choose by evaluation mode and by the share of masked bins. The paths add in
 * different orders, so changing a choice or a grouping can change the last bits of a result.
 */
#include "compute/simd.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>

#include "compute/poisson_avx2.hpp"
#include "core/internal_fault.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define KR_X86 1
#endif

namespace kr::compute {
namespace {

constexpr const char* kWhere = "kr_compute::simd";

// Relaxed ordering is enough because the flag guards no other data. It is read at each dispatch,
// so a change applies to later calls, unlike the processor checks, which are cached.
std::atomic<bool> g_force_scalar{false};

#ifdef KR_X86
// Whether the operating system saves every register state of `mask` (XCR0 bits); call
// only where CPUID reports OSXSAVE.
bool os_saves(unsigned mask) noexcept {
  // ECX = 0 selects XCR0. The bits tested here all lie in its low half, and the comparison demands
  // every bit of the mask, not just one of them.
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & mask) == mask;
}
#endif

// Reads CPUID leaf 1. The && order matters: os_saves runs last because xgetbv raises an
// invalid-opcode fault where OSXSAVE is not set. The mask 0x6 is bit 1 (XMM) plus bit 2 (YMM).
bool detect_avx() noexcept {
#ifdef KR_X86
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool osxsave = (c & (1U << 27)) != 0;
  const bool avx = (c & (1U << 28)) != 0;
  // The operating system must save the XMM and YMM register state.
  return osxsave && avx && os_saves(0x6U);
#else
  return false;
#endif
}

bool detect_avx2() noexcept {
#ifdef KR_X86
  // The leaf 7 bit describes the processor alone, so detect_avx has to establish first that the
  // system saves the YMM registers.
  if (!detect_avx()) return false;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & (1U << 5)) != 0;
#else
  return false;
#endif
}

bool detect_fma() noexcept {
#ifdef KR_X86
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return detect_avx() && (c & (1U << 12)) != 0;
#else
  return false;
#endif
}

// AVX-512 Foundation with the opmask and ZMM register state saved by the system.
bool detect_avx512f() noexcept {
#ifdef KR_X86
  // Passing detect_avx2 implies OSXSAVE, which makes the xgetbv below legal. The mask 0xE6 is 0x06
  // (XMM, YMM) plus 0xE0 (bits 5 to 7).
  if (!detect_avx2() || !detect_fma()) return false;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  // Besides XMM and YMM: the opmask registers and both halves of the ZMM state.
  return (b & (1U << 16)) != 0 && os_saves(0xE6U);
#else
  return false;
#endif
}

// The loops run to lam.size() and index all four inputs without further checks, so every sum calls
// this before its first read.
void check_lengths(Values lam, Values n, Values g, Values m) {
  const std::size_t len = lam.size();
  KR_ASSERT(n.size() == len && g.size() == len && m.size() == len, kWhere,
            "Poisson sum inputs must have equal lengths");
}

// Per-bin terms.
inline double dense_term(double lam, double n, double g, double m) noexcept {
  const double L = std::log(lam);
  // With lam = 2, n = 3, g = ln 6 and m = 1 this is 1.7918 - 0.6931 * 3 + 2 = 1.7123. A mask of 0
  // leaves lam only if g - L * n is finite, since 0 times infinity is NaN.
  return ((g - L * n) * m) + lam;
}
inline double sparse_term_scalar(double lam, double n, double g, double m) noexcept {
  // The mask is only tested, not multiplied in, so any nonzero mask counts as 1. The lane form
  // multiplies by m, and the two agree for masks of 0 and 1.
  if (m == 0.0) return lam;
  return lam + (g - std::log(lam) * n);
}
inline double sparse_term_lane(double lam, double n, double g, double m) noexcept {
  // A lane whose mask is 0 contributes lam alone: neither its logarithm nor its
  // log-gamma value (infinite or NaN for a negative or NaN count) enter the term.
  if (m == 0.0) return lam;
  return lam + m * (g - std::log(lam) * n);
}

// Compensated summation: c holds how much s exceeds the exact sum and is taken off the next term.
// From s = 1e16, adding 1 leaves s unchanged and sets c = -1; adding 1 again makes y = 2, and s
// becomes 1e16 + 2. A compiler allowed to reassociate floating-point arithmetic could reduce c to
// 0.
struct Kahan {
  double s = 0.0;
  double c = 0.0;
  void add(double t) noexcept {
    const double y = t - c;
    const double u = s + y;
    c = (u - s) - y;
    s = u;
  }
};

template <class Term>
double sum_sequential(Values lam, Values n, Values g, Values m, Term term) {
  check_lengths(lam, n, g, m);
  double s = 0.0;
  for (std::size_t i = 0; i < lam.size(); ++i) s = s + term(lam[i], n[i], g[i], m[i]);
  return s;
}

template <class Term>
double sum_sequential_kahan(Values lam, Values n, Values g, Values m, Term term) {
  check_lengths(lam, n, g, m);
  Kahan k;
  for (std::size_t i = 0; i < lam.size(); ++i) k.add(term(lam[i], n[i], g[i], m[i]));
  return k.s;
}

template <class Term>
double sum_lanes(Values lam, Values n, Values g, Values m, Term term) {
  check_lengths(lam, n, g, m);
  const std::size_t len = lam.size();
  // For 10 bins full is 8: two rounds of four lanes, then bins 8 and 9 one at a time.
  const std::size_t full = len - len % 4;
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  for (std::size_t i = 0; i < full; i += 4) {
    a0 = a0 + term(lam[i], n[i], g[i], m[i]);
    a1 = a1 + term(lam[i + 1], n[i + 1], g[i + 1], m[i + 1]);
    a2 = a2 + term(lam[i + 2], n[i + 2], g[i + 2], m[i + 2]);
    a3 = a3 + term(lam[i + 3], n[i + 3], g[i + 3], m[i + 3]);
  }
  // The same pairing of lanes as in poisson_terms_avx2; another order would round differently.
  double s = (a0 + a1) + (a2 + a3);
  for (std::size_t i = full; i < len; ++i) s = s + term(lam[i], n[i], g[i], m[i]);
  return s;
}

template <class Term>
double sum_lanes_kahan(Values lam, Values n, Values g, Values m, Term term) {
  check_lengths(lam, n, g, m);
  const std::size_t len = lam.size();
  const std::size_t full = len - len % 4;
  Kahan lane[4];
  for (std::size_t i = 0; i < full; i += 4) {
    for (std::size_t j = 0; j < 4; ++j) lane[j].add(term(lam[i + j], n[i + j], g[i + j], m[i + j]));
  }
  Kahan k;
  for (std::size_t j = 0; j < 4; ++j) {
    // A lane's better estimate is s - c, so its compensation enters with the sign reversed, ahead
    // of the larger lane sum.
    k.add(-lane[j].c);
    k.add(lane[j].s);
  }
  // The up to three remaining bins are added onto the folded sum, with a compensation that starts
  // at 0. When the length is a multiple of 4 the folded sum is returned as it is.
  Kahan rest{k.s, 0.0};
  for (std::size_t i = full; i < len; ++i) rest.add(term(lam[i], n[i], g[i], m[i]));
  return rest.s;
}

// Each lambda has its own type, so every instantiation of a sum template names its term directly
// instead of calling through a function pointer.
const auto kDense = [](double lam, double n, double g, double m) { return dense_term(lam, n, g, m); };
const auto kSparseScalar = [](double lam, double n, double g, double m) {
  return sparse_term_scalar(lam, n, g, m);
};
const auto kSparseLane = [](double lam, double n, double g, double m) { return sparse_term_lane(lam, n, g, m); };

void check_delta(std::span<double> delta, Values down, Values nominal, Values up) {
  const std::size_t len = delta.size();
  KR_ASSERT(down.size() == len && nominal.size() == len && up.size() == len, kWhere,
            "HistoSys inputs must have equal lengths");
}

}  // namespace

bool cpu_has_avx2() noexcept {
  // A function-local static is initialised once, even with concurrent first callers, so CPUID is
  // not executed on every evaluation.
  static const bool cached = detect_avx2();
  return cached;
}

bool cpu_has_avx() noexcept {
  static const bool cached = detect_avx();
  return cached;
}

bool cpu_has_avx2_fma() noexcept {
  static const bool cached = detect_avx2() && detect_fma();
  return cached;
}

bool cpu_has_avx512f() noexcept {
  static const bool cached = detect_avx512f();
  return cached;
}

void force_scalar_kernels(bool on) noexcept { g_force_scalar.store(on, std::memory_order_relaxed); }
bool scalar_kernels_forced() noexcept { return g_force_scalar.load(std::memory_order_relaxed); }
// The lane sums are plain C++ without intrinsics, so this test settles the order of addition
// rather than whether they can run. Direct calls to the lanes or scalar functions ignore it.
bool vector_kernels_active() noexcept { return cpu_has_avx2() && !scalar_kernels_forced(); }

double poisson_nll_scalar(Values lam, Values n, Values g, Values m) {
  return sum_sequential(lam, n, g, m, kDense);
}
double poisson_nll_scalar_kahan(Values lam, Values n, Values g, Values m) {
  return sum_sequential_kahan(lam, n, g, m, kDense);
}
double poisson_nll_scalar_sparse(Values lam, Values n, Values g, Values m) {
  return sum_sequential(lam, n, g, m, kSparseScalar);
}

double poisson_nll_lanes(Values lam, Values n, Values g, Values m) { return sum_lanes(lam, n, g, m, kDense); }
double poisson_nll_lanes_kahan(Values lam, Values n, Values g, Values m) {
  return sum_lanes_kahan(lam, n, g, m, kDense);
}
double poisson_nll_lanes_sparse(Values lam, Values n, Values g, Values m) {
  return sum_lanes(lam, n, g, m, kSparseLane);
}
double poisson_nll_lanes_sparse_kahan(Values lam, Values n, Values g, Values m) {
  return sum_lanes_kahan(lam, n, g, m, kSparseLane);
}

double poisson_nll_simd(Values lam, Values n, Values g, Values m) {
  return vector_kernels_active() ? poisson_nll_lanes(lam, n, g, m) : poisson_nll_scalar(lam, n, g, m);
}
double poisson_nll_simd_kahan(Values lam, Values n, Values g, Values m) {
  return vector_kernels_active() ? poisson_nll_lanes_kahan(lam, n, g, m) : poisson_nll_scalar_kahan(lam, n, g, m);
}
double poisson_nll_simd_sparse(Values lam, Values n, Values g, Values m) {
  return vector_kernels_active() ? poisson_nll_lanes_sparse(lam, n, g, m)
                                 : poisson_nll_scalar_sparse(lam, n, g, m);
}
double poisson_nll_simd_sparse_kahan(Values lam, Values n, Values g, Values m) {
  // Without AVX2: sequential compensated sum. Its terms are the sparse ones, which
  // equal the dense terms bit for bit for masks of 0 and 1 with a finite log-gamma
  // value, and stay lam where the mask is 0 whatever the count, as on the four lanes.
  return vector_kernels_active() ? poisson_nll_lanes_sparse_kahan(lam, n, g, m)
                                 : sum_sequential_kahan(lam, n, g, m, kSparseScalar);
}

// zero_count is taken as given and m is not recounted. If it is 0 the dense terms are used, where
// a masked bin with an infinite g would give NaN. Parity mode uses a compensated sum in both
// cases.
double poisson_nll_for_mode(EvalMode mode, std::uint64_t zero_count, Values lam, Values n, Values g, Values m) {
  if (mode == EvalMode::Parity) {
    return zero_count > 0 ? poisson_nll_simd_sparse_kahan(lam, n, g, m) : poisson_nll_simd_kahan(lam, n, g, m);
  }
  if (zero_count == 0) return poisson_nll_simd(lam, n, g, m);
  // The max avoids dividing by zero on empty input. Of 10 bins, 6 masked give 0.6 and the
  // sequential sparse sum; 4 masked give 0.4 and the dispatched one.
  const double share = static_cast<double>(zero_count) / std::max(static_cast<double>(lam.size()), 1.0);
  return share >= 0.5 ? poisson_nll_scalar_sparse(lam, n, g, m) : poisson_nll_simd_sparse(lam, n, g, m);
}

double poisson_nll_prepared(EvalMode mode, std::uint64_t zero_count, Values lam, Values n, Values g, Values m) {
  // poisson_terms_avx2 is compiled for AVX2 and FMA, so both must be present before it is called.
  // Its logarithm does not have std::log's bits, which is why parity mode stays on the other path.
  if (mode == EvalMode::Parity || !cpu_has_avx2_fma() || !vector_kernels_active())
    return poisson_nll_for_mode(mode, zero_count, lam, n, g, m);
  const double share = static_cast<double>(zero_count) / std::max(static_cast<double>(lam.size()), 1.0);
  if (share >= 0.5) return poisson_nll_scalar_sparse(lam, n, g, m);
  // The lengths are checked here because the call below passes bare pointers and a single length.
  check_lengths(lam, n, g, m);
  const bool sparse = zero_count > 0;
  const std::size_t len = lam.size();
  const std::size_t full = len - len % 4;
  double s = lanes::poisson_terms_avx2(lam.data(), n.data(), g.data(), m.data(), full, sparse);
  // The tail has fewer than the four bins a vector load needs. It takes std::log, with the term
  // form that matches the sparse flag.
  for (std::size_t i = full; i < len; ++i)
    s = s + (sparse ? sparse_term_lane(lam[i], n[i], g[i], m[i]) : dense_term(lam[i], n[i], g[i], m[i]));
  return s;
}

// The branch on alpha is taken once per call; each bin then gets the operations of its
// *_apply formula in the same order, so the numbers are those of the one-bin kernels.
namespace {
// The linear shift of codes 0 and 4p: d += (up - nominal) alpha above, (nominal - down)
// alpha below.
void linear_shift(std::span<double> delta, Values down, Values nominal, double alpha, Values up, bool above) {
  const std::size_t len = delta.size();
  // __restrict promises the compiler that delta overlaps none of the templates, so callers must
  // pass separate storage. With nominal 10, down 8 and up 13, alpha = 2 adds 6 and alpha = -0.5
  // adds -1.
  double* __restrict d = delta.data();
  const double* __restrict lo = down.data();
  const double* __restrict x = nominal.data();
  const double* __restrict hi = up.data();
  if (above) {
    for (std::size_t i = 0; i < len; ++i) d[i] = d[i] + (hi[i] - x[i]) * alpha;
  } else {
    for (std::size_t i = 0; i < len; ++i) d[i] = d[i] + (x[i] - lo[i]) * alpha;
  }
}
}  // namespace

void histosys_code0_delta_accumulate(std::span<double> delta, Values down, Values nominal, double alpha, Values up) {
  check_delta(delta, down, nominal, up);
  // At alpha = 0 either side gives a zero shift for finite templates, so the choice of side there
  // does not matter.
  linear_shift(delta, down, nominal, alpha, up, alpha >= 0.0);
}

void histosys_code2_delta_accumulate(std::span<double> delta, Values down, Values nominal, double alpha, Values up) {
  check_delta(delta, down, nominal, up);
  const double s = histosys_code2_weight(alpha);
  const std::size_t len = delta.size();
  double* __restrict d = delta.data();
  const double* __restrict lo = down.data();
  const double* __restrict x = nominal.data();
  const double* __restrict hi = up.data();
  for (std::size_t i = 0; i < len; ++i) {
    // A quadratic part weighted by s plus a linear part in alpha. Down 8, nominal 10 and up 13
    // give 0.5 * s + 2.5 * alpha.
    const double shift = ((hi[i] + lo[i]) * 0.5 - x[i]) * s + ((hi[i] - lo[i]) * 0.5) * alpha;
    d[i] = d[i] + shift;
  }
}

void histosys_code4p_delta_accumulate(std::span<double> delta, Values down, Values nominal, double alpha, Values up) {
  check_delta(delta, down, nominal, up);
  // Exactly 1 and -1 stay on the polynomial, which meets the linear shift at both points.
  if (alpha > 1.0 || alpha < -1.0) {
    linear_shift(delta, down, nominal, alpha, up, alpha > 1.0);
    return;
  }
  const std::size_t len = delta.size();
  double* __restrict d = delta.data();
  const double* __restrict lo = down.data();
  const double* __restrict x = nominal.data();
  const double* __restrict hi = up.data();
  const double a2 = alpha * alpha;
  // At alpha = 1 or -1, p = 3 - 10 + 15 = 8, and 8 * 0.0625 = 0.5. The shift is then (dp + dm) / 2
  // + (dp - dm) / 2 = dp at 1 and -dm at -1, so it is continuous with the linear branches. The
  // factor a2 makes p vanish at alpha = 0.
  const double p = ((3.0 * a2 + (-10.0)) * a2 + 15.0) * a2;
  for (std::size_t i = 0; i < len; ++i) {
    const double dp = hi[i] - x[i];
    const double dm = x[i] - lo[i];
    // The odd part is added to d first and the even part after it; summing the two parts
    // beforehand could round differently from the one-bin kernel.
    d[i] = (d[i] + ((dp + dm) * 0.5) * alpha) + ((dp - dm) * 0.0625) * p;
  }
}

}  // namespace kr::compute
