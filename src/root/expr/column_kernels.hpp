#pragma once
// In-place column kernels of the column interpreter: d[i] = d[i] op s[i] (or op x).
//
// simd_x86 holds the four-lane AVX forms; they may run only where the processor
// reports AVX. `portable` holds plain loops with the same results. apply_* pick
// one at run time (AVX present and kr::compute::force_scalar_kernels not set).
//
// Minimum and maximum ignore a NaN operand and, for operands that compare equal,
// keep the left one: min(a, b) = isnan(a) ? b : (b < a ? b : a). The plain kernels
// take d as the left operand; the reversed ones ("r" prefix) take d as the right
// operand, so the result does not depend on which operand owns the buffer.

#include <span>

namespace kr::root::expr {

enum class KernelOp { Add, Sub, Mul, Div, Min, Max, RSub, RDiv, RMin, RMax };

// Whether the AVX forms run; the processor is asked once per process.
bool avx_kernels_active() noexcept;

// d[i] = d[i] op s[i] for i < d.size() (s must be at least as long).
void apply_col(KernelOp op, std::span<double> d, std::span<const double> s) noexcept;
// d[i] = d[i] op x.
void apply_scalar(KernelOp op, std::span<double> d, double x) noexcept;

#define KR_EXPR_KERNEL_DECLS(SUFFIX)                                                  \
  void add_inplace##SUFFIX(std::span<double> d, std::span<const double> s) noexcept;  \
  void sub_inplace##SUFFIX(std::span<double> d, std::span<const double> s) noexcept;  \
  void mul_inplace##SUFFIX(std::span<double> d, std::span<const double> s) noexcept;  \
  void div_inplace##SUFFIX(std::span<double> d, std::span<const double> s) noexcept;  \
  void min_inplace##SUFFIX(std::span<double> d, std::span<const double> s) noexcept;  \
  void max_inplace##SUFFIX(std::span<double> d, std::span<const double> s) noexcept;  \
  void rsub_col_inplace##SUFFIX(std::span<double> d, std::span<const double> s) noexcept; \
  void rdiv_col_inplace##SUFFIX(std::span<double> d, std::span<const double> s) noexcept; \
  void rmin_col_inplace##SUFFIX(std::span<double> d, std::span<const double> s) noexcept; \
  void rmax_col_inplace##SUFFIX(std::span<double> d, std::span<const double> s) noexcept; \
  void add_scalar_inplace##SUFFIX(std::span<double> d, double x) noexcept;            \
  void sub_scalar_inplace##SUFFIX(std::span<double> d, double x) noexcept;            \
  void mul_scalar_inplace##SUFFIX(std::span<double> d, double x) noexcept;            \
  void div_scalar_inplace##SUFFIX(std::span<double> d, double x) noexcept;            \
  void min_scalar_inplace##SUFFIX(std::span<double> d, double x) noexcept;            \
  void max_scalar_inplace##SUFFIX(std::span<double> d, double x) noexcept;            \
  void rsub_scalar_inplace##SUFFIX(std::span<double> d, double x) noexcept;           \
  void rdiv_scalar_inplace##SUFFIX(std::span<double> d, double x) noexcept;           \
  void rmin_scalar_inplace##SUFFIX(std::span<double> d, double x) noexcept;           \
  void rmax_scalar_inplace##SUFFIX(std::span<double> d, double x) noexcept;

namespace portable {
KR_EXPR_KERNEL_DECLS()
}  // namespace portable

#if defined(__x86_64__)
#define KR_EXPR_HAVE_AVX_KERNELS 1
namespace simd_x86 {
KR_EXPR_KERNEL_DECLS(_avx)
}  // namespace simd_x86
#endif

#undef KR_EXPR_KERNEL_DECLS

}  // namespace kr::root::expr
