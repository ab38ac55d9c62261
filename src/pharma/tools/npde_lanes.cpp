/*
 * Compiles the shared lane bodies for the baseline instruction set and chooses at run time between
 * that build and the AVX2 one for counting.
 */
#include "pharma/tools/npde_lanes.hpp"

#include "compute/simd.hpp"
#include "pharma/tools/npde_lanes_impl.hpp"

namespace kr::pharma::npde_lanes {

std::uint64_t count_at_or_below_portable(const Run& r, const double* z, std::size_t n) noexcept {
  return count_body(r, z, n);
}

void simulated_values_portable(const Run& r, const double* z, std::size_t n, double* out) noexcept {
  values_body(r, z, n, out);
}

std::uint64_t count_at_or_below(const Run& r, const double* z, std::size_t n) noexcept {
  // Without this check, a processor lacking AVX2 could hit an illegal instruction.
  return kr::compute::cpu_has_avx2() ? count_at_or_below_avx2(r, z, n) : count_at_or_below_portable(r, z, n);
}

// The last argument selects e^x (false) or e^x - 1 (true).
void exp_values(const double* x, double* out, std::size_t n) noexcept { exp_body(x, out, n, false); }
void expm1_values(const double* x, double* out, std::size_t n) noexcept { exp_body(x, out, n, true); }

}  // namespace kr::pharma::npde_lanes
