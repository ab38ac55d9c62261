/*
 * Picks the AVX or the portable build of each pass on every call, by asking the CPU. The AVX
 * functions must stay behind that test, since a processor without AVX cannot run their
 * instructions.
 */
#include "models/regression/linear_pass.hpp"

#include "compute/simd.hpp"
#include "models/regression/linear_pass_impl.hpp"

namespace kr::models::regression::linear_pass {

// Two rows at a time: their eight running sums fill eight of the sixteen SSE registers.
double value_portable(const Design& d, const double* params) noexcept { return pass<2, false>(d, params, nullptr); }

// pass clears g before adding. Five rows go as two pairs and one single row.
double value_grad_portable(const Design& d, const double* params, double* g) noexcept {
  return pass<2, true>(d, params, g);
}

void add_portable(const Design& d, const double* params, double* sum, double* g) noexcept {
  add_part<2>(d, params, sum, g);
}

// Neither clears g nor halves the sum; the caller does both around its parts.
void add(const Design& d, const double* params, double* sum, double* g) noexcept {
  if (kr::compute::cpu_has_avx()) {
    add_avx(d, params, sum, g);
  } else {
    add_portable(d, params, sum, g);
  }
}

double value(const Design& d, const double* params) noexcept {
  return kr::compute::cpu_has_avx() ? value_avx(d, params) : value_portable(d, params);
}

double value_grad(const Design& d, const double* params, double* g) noexcept {
  return kr::compute::cpu_has_avx() ? value_grad_avx(d, params, g) : value_grad_portable(d, params, g);
}

}  // namespace kr::models::regression::linear_pass
