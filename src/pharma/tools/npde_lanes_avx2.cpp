// Compiled with -mavx2 (no fused multiply-add; see the top CMakeLists.txt): the portable
// lanes' arithmetic on 256-bit registers, the same bits.
#include "pharma/tools/npde_lanes_impl.hpp"

namespace kr::pharma::npde_lanes {

#if defined(__x86_64__) && defined(__AVX2__)
std::uint64_t count_at_or_below_avx2(const Run& r, const double* z, std::size_t n) noexcept {
  return count_body(r, z, n);
}
void simulated_values_avx2(const Run& r, const double* z, std::size_t n, double* out) noexcept {
  values_body(r, z, n, out);
}
#else
std::uint64_t count_at_or_below_avx2(const Run& r, const double* z, std::size_t n) noexcept {
  return count_at_or_below_portable(r, z, n);
}
void simulated_values_avx2(const Run& r, const double* z, std::size_t n, double* out) noexcept {
  simulated_values_portable(r, z, n, out);
}
#endif

}  // namespace kr::pharma::npde_lanes
