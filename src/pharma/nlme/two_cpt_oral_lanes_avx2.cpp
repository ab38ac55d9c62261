// Compiled with -mavx2 (no fused multiply-add; see the top CMakeLists.txt): the portable
// build's lane arithmetic on 256-bit registers, the same bits.
#define KR_TWO_CPT_LANES 4
#include "pharma/nlme/two_cpt_oral_lanes_impl.hpp"

namespace kr::pharma::two_cpt_oral_lanes {

#if defined(__x86_64__) && defined(__AVX2__)
void at_times_avx2(const Coefs& k, const double* t, std::size_t n, double* out) noexcept {
  at_times_body(k, t, n, out);
}
#else
void at_times_avx2(const Coefs& k, const double* t, std::size_t n, double* out) noexcept {
  at_times_portable(k, t, n, out);
}
#endif

}  // namespace kr::pharma::two_cpt_oral_lanes
