// Compiled with -mavx (no fused multiply-add; see the top CMakeLists.txt): the portable
// pass's lane arithmetic on 256-bit registers, the same bits.
#include "models/regression/linear_pass_impl.hpp"

namespace kr::models::regression::linear_pass {

#if defined(__x86_64__) && defined(__AVX__)
// Four rows at a time: their eight running sums fill eight of the sixteen AVX registers.
double value_avx(const Design& d, const double* params) noexcept { return pass<4, false>(d, params, nullptr); }
double value_grad_avx(const Design& d, const double* params, double* g) noexcept {
  return pass<4, true>(d, params, g);
}
void add_avx(const Design& d, const double* params, double* sum, double* g) noexcept {
  add_part<4>(d, params, sum, g);
}
#else
double value_avx(const Design& d, const double* params) noexcept { return value_portable(d, params); }
double value_grad_avx(const Design& d, const double* params, double* g) noexcept {
  return value_grad_portable(d, params, g);
}
void add_avx(const Design& d, const double* params, double* sum, double* g) noexcept {
  add_portable(d, params, sum, g);
}
#endif

}  // namespace kr::models::regression::linear_pass
