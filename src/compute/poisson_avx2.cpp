// Compiled with -mavx2 -mfma (see the top CMakeLists.txt). Only C-level headers here (see
// poisson_avx2.hpp).
#include "compute/poisson_avx2.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include "compute/avx2_math.hpp"

namespace kr::compute::lanes {

double poisson_terms_avx2(const double* lam, const double* n, const double* g, const double* m, std::size_t len,
                          bool sparse) noexcept {
  __m256d acc = _mm256_setzero_pd();
  const __m256d zero = _mm256_setzero_pd();
  for (std::size_t i = 0; i + 4 <= len; i += 4) {
    const __m256d l = _mm256_loadu_pd(lam + i);
    const __m256d mv = _mm256_loadu_pd(m + i);
    const __m256d L = avx2::log4(l);
    // (g - L n) m + lam; sparse: lam alone where m is 0.
    const __m256d inner = _mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(g + i), _mm256_mul_pd(L, _mm256_loadu_pd(n + i))), mv);
    __m256d term;
    if (sparse) {
      const __m256d t = _mm256_add_pd(l, inner);
      term = _mm256_blendv_pd(t, l, _mm256_cmp_pd(mv, zero, _CMP_EQ_OQ));
    } else {
      term = _mm256_add_pd(inner, l);
    }
    acc = _mm256_add_pd(acc, term);
  }
  alignas(32) double a[4];
  _mm256_store_pd(a, acc);
  return (a[0] + a[1]) + (a[2] + a[3]);
}

}  // namespace kr::compute::lanes

#else  // other processors take the sequential sums; this is never called there

namespace kr::compute::lanes {
double poisson_terms_avx2(const double*, const double*, const double*, const double*, std::size_t, bool) noexcept {
  return 0.0;
}
}  // namespace kr::compute::lanes

#endif
