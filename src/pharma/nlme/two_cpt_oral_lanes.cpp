/*
 * Runs the shared lane body two lanes wide and, on each call, hands over to the four-lane build
 * where the processor has AVX2.
 */
#include "pharma/nlme/two_cpt_oral_lanes.hpp"

#include "compute/simd.hpp"
// Must precede the include below, which sizes its vector types from it.
#define KR_TWO_CPT_LANES 2
#include "pharma/nlme/two_cpt_oral_lanes_impl.hpp"

namespace kr::pharma::two_cpt_oral_lanes {

void at_times_portable(const Coefs& k, const double* t, std::size_t n, double* out) noexcept {
  at_times_body(k, t, n, out);
}

void at_times(const Coefs& k, const double* t, std::size_t n, double* out) noexcept {
  if (kr::compute::cpu_has_avx2()) {
    at_times_avx2(k, t, n, out);
  } else {
    at_times_portable(k, t, n, out);
  }
}

double at(const Coefs& k, double t) noexcept {
  double c;
  // With n = 1 the body goes straight to its remainder branch, every lane holding t.
  at_times(k, &t, 1, &c);
  return c;
}

void exp_values(const double* x, std::size_t n, double* out) noexcept { exp_values_body(x, n, out); }

}  // namespace kr::pharma::two_cpt_oral_lanes
