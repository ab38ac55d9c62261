// Compiled with -mavx2 -mfma (see the top CMakeLists.txt). Only C-level headers here.
#include "models/regression/gram_tiles.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

namespace kr::models::regression::gram {

namespace {

inline double hsum(__m256d v) {
  const __m128d lo = _mm256_castpd256_pd128(v);
  const __m128d hi = _mm256_extractf128_pd(v, 1);
  const __m128d s = _mm_add_pd(lo, hi);
  return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

}  // namespace

void tiles_avx2(const double* q, const double* z, std::size_t k4, std::size_t c, double* acc) {
  for (std::size_t r0 = 0; r0 < k4; r0 += 4) {
    const double* q0 = q + r0 * c;
    const double* q1 = q0 + c;
    const double* q2 = q1 + c;
    const double* q3 = q2 + c;
    for (std::size_t s0 = 0; s0 < r0 + 4; s0 += 2) {
      const double* z0 = z + s0 * c;
      const double* z1 = z0 + c;
      __m256d a00 = _mm256_setzero_pd(), a10 = _mm256_setzero_pd(), a20 = _mm256_setzero_pd(),
              a30 = _mm256_setzero_pd(), a01 = _mm256_setzero_pd(), a11 = _mm256_setzero_pd(),
              a21 = _mm256_setzero_pd(), a31 = _mm256_setzero_pd();
      for (std::size_t i = 0; i < c; i += 4) {
        const __m256d v0 = _mm256_loadu_pd(z0 + i);
        const __m256d v1 = _mm256_loadu_pd(z1 + i);
        const __m256d u0 = _mm256_loadu_pd(q0 + i);
        const __m256d u1 = _mm256_loadu_pd(q1 + i);
        const __m256d u2 = _mm256_loadu_pd(q2 + i);
        const __m256d u3 = _mm256_loadu_pd(q3 + i);
        a00 = _mm256_fmadd_pd(u0, v0, a00);
        a10 = _mm256_fmadd_pd(u1, v0, a10);
        a20 = _mm256_fmadd_pd(u2, v0, a20);
        a30 = _mm256_fmadd_pd(u3, v0, a30);
        a01 = _mm256_fmadd_pd(u0, v1, a01);
        a11 = _mm256_fmadd_pd(u1, v1, a11);
        a21 = _mm256_fmadd_pd(u2, v1, a21);
        a31 = _mm256_fmadd_pd(u3, v1, a31);
      }
      double* col0 = acc + s0 * k4 + r0;
      double* col1 = col0 + k4;
      col0[0] += hsum(a00);
      col0[1] += hsum(a10);
      col0[2] += hsum(a20);
      col0[3] += hsum(a30);
      col1[0] += hsum(a01);
      col1[1] += hsum(a11);
      col1[2] += hsum(a21);
      col1[3] += hsum(a31);
    }
  }
}

}  // namespace kr::models::regression::gram

#else

namespace kr::models::regression::gram {
void tiles_avx2(const double* q, const double* z, std::size_t k4, std::size_t c, double* acc) {
  tiles_portable(q, z, k4, c, acc);
}
}  // namespace kr::models::regression::gram

#endif
