/*
 * Applies one arithmetic operation to a whole column of doubles, overwriting the left or the right
 * operand with the result. apply_col and apply_scalar choose between the AVX and the plain loops
 * once per call, then switch on the operation to reach a kernel. The kernels are generated by
 * macros from one formula each, written in terms of a (the old element of d) and b (the element of
 * s, or x). A new operation therefore needs a formula in both kernel sets and a case in both
 * switches of the apply function.
 */
#include "root/expr/column_kernels.hpp"

#include <atomic>
#include <cstddef>

#include "compute/simd.hpp"
#include "root/expr/ops.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kr::root::expr {

// The processor's answer is stored in a static, whose initialisation is thread-safe, while the
// force-scalar setting is read again on each call when AVX is present. Changing that setting thus
// takes effect at the next apply call, not in the middle of a column.
bool avx_kernels_active() noexcept {
  static const bool has_avx = kr::compute::cpu_has_avx();
  return has_avx && !kr::compute::scalar_kernels_forced();
}

// ---- plain loops ----------------------------------------------------------
namespace portable {

// The length comes from d alone and s is not checked against it, so a shorter s would be read past
// its end; an empty d does nothing. Both operands are copied before the write, so s may be the
// same buffer as d.
#define KR_COL(NAME, EXPR)                                                   \
  void NAME(std::span<double> d, std::span<const double> s) noexcept {       \
    const std::size_t n = d.size();                                          \
    for (std::size_t i = 0; i < n; ++i) {                                    \
      const double a = d[i];                                                 \
      const double b = s[i];                                                 \
      d[i] = (EXPR);                                                         \
    }                                                                        \
  }
// x is renamed b so that the formulas read the same as in the column form, with d again supplying
// a.
#define KR_SCA(NAME, EXPR)                                                   \
  void NAME(std::span<double> d, double x) noexcept {                        \
    const std::size_t n = d.size();                                          \
    for (std::size_t i = 0; i < n; ++i) {                                    \
      const double a = d[i];                                                 \
      const double b = x;                                                    \
      d[i] = (EXPR);                                                         \
    }                                                                        \
  }

// The reversed kernels swap the operands but still write to d. With d[i] = 2 and s[i] = 10, sub
// gives -8 and rsub gives 8, while div gives 0.2 and rdiv gives 5. Division has no check for zero
// and leaves an infinity or a NaN in the column.
KR_COL(add_inplace, a + b)
KR_COL(sub_inplace, a - b)
KR_COL(mul_inplace, a * b)
KR_COL(div_inplace, a / b)
KR_COL(min_inplace, ops::op_min(a, b))
KR_COL(max_inplace, ops::op_max(a, b))
KR_COL(rsub_col_inplace, b - a)
KR_COL(rdiv_col_inplace, b / a)
KR_COL(rmin_col_inplace, ops::op_min(b, a))
KR_COL(rmax_col_inplace, ops::op_max(b, a))
KR_SCA(add_scalar_inplace, a + b)
KR_SCA(sub_scalar_inplace, a - b)
KR_SCA(mul_scalar_inplace, a * b)
KR_SCA(div_scalar_inplace, a / b)
KR_SCA(min_scalar_inplace, ops::op_min(a, b))
KR_SCA(max_scalar_inplace, ops::op_max(a, b))
KR_SCA(rsub_scalar_inplace, b - a)
KR_SCA(rdiv_scalar_inplace, b / a)
KR_SCA(rmin_scalar_inplace, ops::op_min(b, a))
KR_SCA(rmax_scalar_inplace, ops::op_max(b, a))

#undef KR_COL
#undef KR_SCA

}  // namespace portable

// ---- AVX ------------------------------------------------------------------
#if defined(KR_EXPR_HAVE_AVX_KERNELS)
// Each function is compiled for AVX on its own; the rest of the library is not.
#define KR_AVX __attribute__((target("avx")))
namespace simd_x86 {

namespace {
// Left-first NaN-ignoring minimum and maximum of four lanes (see the header).
KR_AVX inline __m256d vmin(__m256d a, __m256d b) {
  // Takes b only in lanes where b < a. The ordered comparison is false when either lane is NaN, so
  // a survives there, as it does for equal values such as 0.0 and -0.0. _mm256_min_pd would not
  // do, because it returns its second operand in those cases and min(1, NaN) would become NaN.
  const __m256d r = _mm256_blendv_pd(a, b, _mm256_cmp_pd(b, a, _CMP_LT_OQ));
  // Repairs the lanes where a is NaN, which the first step kept: for a = NaN and b = 1, r is NaN
  // and this blend puts 1 in its place. If both are NaN the result is NaN.
  return _mm256_blendv_pd(r, b, _mm256_cmp_pd(a, a, _CMP_UNORD_Q));
}
KR_AVX inline __m256d vmax(__m256d a, __m256d b) {
  // Same two steps as vmin with the comparison turned round: a = 1, b = 3 takes b, while equal
  // values keep a.
  const __m256d r = _mm256_blendv_pd(a, b, _mm256_cmp_pd(b, a, _CMP_GT_OQ));
  return _mm256_blendv_pd(r, b, _mm256_cmp_pd(a, a, _CMP_UNORD_Q));
}
}  // namespace

// VEXPR combines __m256d a (from d) and b (from s); SEXPR is the same formula on doubles.
#define KR_COL(NAME, VEXPR, SEXPR)                                           \
  KR_AVX void NAME(std::span<double> d, std::span<const double> s) noexcept { \
    const std::size_t n = d.size();                                          \
    double* dp = d.data();                                                   \
    const double* sp = s.data();                                             \
    std::size_t i = 0;                                                       \
    for (; i + 4 <= n; i += 4) {                                             \
      const __m256d a = _mm256_loadu_pd(dp + i);                             \
      const __m256d b = _mm256_loadu_pd(sp + i);                             \
      _mm256_storeu_pd(dp + i, (VEXPR));                                     \
    }                                                                        \
    for (; i < n; ++i) {                                                     \
      const double a = dp[i];                                                \
      const double b = sp[i];                                                \
      dp[i] = (SEXPR);                                                       \
    }                                                                        \
  }

// Each kernel handles four elements at a time and finishes the rest one by one: for n = 10 the
// vector loop runs at i = 0 and 4, and elements 8 and 9 use the scalar formula. The two formulas
// on a line must agree, operand order included, or a result would depend on the element's position
// in the column. Unaligned loads and stores let the spans start at any double.
KR_COL(add_inplace_avx, _mm256_add_pd(a, b), a + b)
KR_COL(sub_inplace_avx, _mm256_sub_pd(a, b), a - b)
KR_COL(mul_inplace_avx, _mm256_mul_pd(a, b), a * b)
KR_COL(div_inplace_avx, _mm256_div_pd(a, b), a / b)
KR_COL(min_inplace_avx, vmin(a, b), ops::op_min(a, b))
KR_COL(max_inplace_avx, vmax(a, b), ops::op_max(a, b))
KR_COL(rsub_col_inplace_avx, _mm256_sub_pd(b, a), b - a)
KR_COL(rdiv_col_inplace_avx, _mm256_div_pd(b, a), b / a)
KR_COL(rmin_col_inplace_avx, vmin(b, a), ops::op_min(b, a))
KR_COL(rmax_col_inplace_avx, vmax(b, a), ops::op_max(b, a))
#undef KR_COL

#define KR_SCA(NAME, VEXPR, SEXPR)                                           \
  KR_AVX void NAME(std::span<double> d, double x) noexcept {                 \
    const std::size_t n = d.size();                                          \
    double* dp = d.data();                                                   \
    const __m256d bv = _mm256_set1_pd(x);                                    \
    std::size_t i = 0;                                                       \
    for (; i + 4 <= n; i += 4) {                                             \
      const __m256d a = _mm256_loadu_pd(dp + i);                             \
      const __m256d b = bv;                                                  \
      _mm256_storeu_pd(dp + i, (VEXPR));                                     \
    }                                                                        \
    for (; i < n; ++i) {                                                     \
      const double a = dp[i];                                                \
      const double b = x;                                                    \
      dp[i] = (SEXPR);                                                       \
    }                                                                        \
  }

KR_SCA(add_scalar_inplace_avx, _mm256_add_pd(a, b), a + b)
KR_SCA(sub_scalar_inplace_avx, _mm256_sub_pd(a, b), a - b)
KR_SCA(mul_scalar_inplace_avx, _mm256_mul_pd(a, b), a * b)
KR_SCA(div_scalar_inplace_avx, _mm256_div_pd(a, b), a / b)
KR_SCA(min_scalar_inplace_avx, vmin(a, b), ops::op_min(a, b))
KR_SCA(max_scalar_inplace_avx, vmax(a, b), ops::op_max(a, b))
KR_SCA(rsub_scalar_inplace_avx, _mm256_sub_pd(b, a), b - a)
KR_SCA(rdiv_scalar_inplace_avx, _mm256_div_pd(b, a), b / a)
KR_SCA(rmin_scalar_inplace_avx, vmin(b, a), ops::op_min(b, a))
KR_SCA(rmax_scalar_inplace_avx, vmax(b, a), ops::op_max(b, a))
#undef KR_SCA

}  // namespace simd_x86
#undef KR_AVX
#endif

// The caller names the operation from the point of view of d: Sub when d holds the left operand,
// RSub when it holds the right one. This lets either operand's buffer be reused for the result.
void apply_col(KernelOp op, std::span<double> d, std::span<const double> s) noexcept {
#if defined(KR_EXPR_HAVE_AVX_KERNELS)
  // Decided once per column, so the choice costs nothing per element.
  if (avx_kernels_active()) {
    using namespace simd_x86;
    switch (op) {
      case KernelOp::Add: return add_inplace_avx(d, s);
      case KernelOp::Sub: return sub_inplace_avx(d, s);
      case KernelOp::Mul: return mul_inplace_avx(d, s);
      case KernelOp::Div: return div_inplace_avx(d, s);
      case KernelOp::Min: return min_inplace_avx(d, s);
      case KernelOp::Max: return max_inplace_avx(d, s);
      case KernelOp::RSub: return rsub_col_inplace_avx(d, s);
      case KernelOp::RDiv: return rdiv_col_inplace_avx(d, s);
      case KernelOp::RMin: return rmin_col_inplace_avx(d, s);
      case KernelOp::RMax: return rmax_col_inplace_avx(d, s);
    }
    // Reached only by a value outside KernelOp; d then stays unchanged, and the plain switch below
    // is not tried.
    return;
  }
#endif
  using namespace portable;
  // Runs when the AVX forms are not built for this platform, the processor lacks AVX, or the plain
  // loops are forced.
  switch (op) {
    case KernelOp::Add: return add_inplace(d, s);
    case KernelOp::Sub: return sub_inplace(d, s);
    case KernelOp::Mul: return mul_inplace(d, s);
    case KernelOp::Div: return div_inplace(d, s);
    case KernelOp::Min: return min_inplace(d, s);
    case KernelOp::Max: return max_inplace(d, s);
    case KernelOp::RSub: return rsub_col_inplace(d, s);
    case KernelOp::RDiv: return rdiv_col_inplace(d, s);
    case KernelOp::RMin: return rmin_col_inplace(d, s);
    case KernelOp::RMax: return rmax_col_inplace(d, s);
  }
}

// The plain operations put x on the right and the reversed ones put it on the left: with x = 10
// and d = {1, 2}, Sub gives {-9, -8} and RSub gives {9, 8}. For a column that is the divisor, RDiv
// computes x / d[i].
void apply_scalar(KernelOp op, std::span<double> d, double x) noexcept {
#if defined(KR_EXPR_HAVE_AVX_KERNELS)
  if (avx_kernels_active()) {
    using namespace simd_x86;
    switch (op) {
      case KernelOp::Add: return add_scalar_inplace_avx(d, x);
      case KernelOp::Sub: return sub_scalar_inplace_avx(d, x);
      case KernelOp::Mul: return mul_scalar_inplace_avx(d, x);
      case KernelOp::Div: return div_scalar_inplace_avx(d, x);
      case KernelOp::Min: return min_scalar_inplace_avx(d, x);
      case KernelOp::Max: return max_scalar_inplace_avx(d, x);
      case KernelOp::RSub: return rsub_scalar_inplace_avx(d, x);
      case KernelOp::RDiv: return rdiv_scalar_inplace_avx(d, x);
      // For numbers RMin differs from Min only on equal operands: with d[i] = -0.0 and x = 0.0,
      // Min keeps -0.0 and RMin gives 0.0.
      case KernelOp::RMin: return rmin_scalar_inplace_avx(d, x);
      case KernelOp::RMax: return rmax_scalar_inplace_avx(d, x);
    }
    return;
  }
#endif
  using namespace portable;
  // Covers the same operations as the AVX switch, so forcing the plain loops changes the speed and
  // not the set of supported operations.
  switch (op) {
    case KernelOp::Add: return add_scalar_inplace(d, x);
    case KernelOp::Sub: return sub_scalar_inplace(d, x);
    case KernelOp::Mul: return mul_scalar_inplace(d, x);
    case KernelOp::Div: return div_scalar_inplace(d, x);
    case KernelOp::Min: return min_scalar_inplace(d, x);
    case KernelOp::Max: return max_scalar_inplace(d, x);
    case KernelOp::RSub: return rsub_scalar_inplace(d, x);
    case KernelOp::RDiv: return rdiv_scalar_inplace(d, x);
    case KernelOp::RMin: return rmin_scalar_inplace(d, x);
    case KernelOp::RMax: return rmax_scalar_inplace(d, x);
  }
}

}  // namespace kr::root::expr
