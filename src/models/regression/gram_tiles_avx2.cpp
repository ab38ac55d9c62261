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

void tiles_avx2(const double* q, const double* z, std::size_t k4, std::size_t c, std::size_t ld, double* acc) {
  for (std::size_t r0 = 0; r0 < k4; r0 += 4) {
    const double* q0 = q + r0 * ld;
    const double* q1 = q0 + ld;
    const double* q2 = q1 + ld;
    const double* q3 = q2 + ld;
    for (std::size_t s0 = 0; s0 < r0 + 4; s0 += 2) {
      const double* z0 = z + s0 * ld;
      const double* z1 = z0 + ld;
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

void pack_avx2(const double* x, std::size_t p, std::size_t m, const double* w, std::size_t off, std::size_t ld,
               double* z, double* q) {
  const std::size_t m4 = m / 4 * 4;
  const std::size_t p4 = p / 4 * 4;
  for (std::size_t i = 0; i < m4; i += 4) {
    const double* r0 = x + i * p;
    const double* r1 = r0 + p;
    const double* r2 = r1 + p;
    const double* r3 = r2 + p;
    const __m256d wv = _mm256_loadu_pd(w + i);
    for (std::size_t j = 0; j < p4; j += 4) {
      // Rows r0..r3, columns j..j+3 transposed: t_k holds column j + k of the four rows.
      const __m256d a0 = _mm256_loadu_pd(r0 + j);
      const __m256d a1 = _mm256_loadu_pd(r1 + j);
      const __m256d a2 = _mm256_loadu_pd(r2 + j);
      const __m256d a3 = _mm256_loadu_pd(r3 + j);
      const __m256d lo01 = _mm256_unpacklo_pd(a0, a1);  // a0[0] a1[0] a0[2] a1[2]
      const __m256d hi01 = _mm256_unpackhi_pd(a0, a1);  // a0[1] a1[1] a0[3] a1[3]
      const __m256d lo23 = _mm256_unpacklo_pd(a2, a3);
      const __m256d hi23 = _mm256_unpackhi_pd(a2, a3);
      const __m256d t0 = _mm256_permute2f128_pd(lo01, lo23, 0x20);
      const __m256d t1 = _mm256_permute2f128_pd(hi01, hi23, 0x20);
      const __m256d t2 = _mm256_permute2f128_pd(lo01, lo23, 0x31);
      const __m256d t3 = _mm256_permute2f128_pd(hi01, hi23, 0x31);
      double* zc = z + (off + j) * ld + i;
      double* qc = q + (off + j) * ld + i;
      _mm256_storeu_pd(zc, t0);
      _mm256_storeu_pd(zc + ld, t1);
      _mm256_storeu_pd(zc + 2 * ld, t2);
      _mm256_storeu_pd(zc + 3 * ld, t3);
      _mm256_storeu_pd(qc, _mm256_mul_pd(t0, wv));
      _mm256_storeu_pd(qc + ld, _mm256_mul_pd(t1, wv));
      _mm256_storeu_pd(qc + 2 * ld, _mm256_mul_pd(t2, wv));
      _mm256_storeu_pd(qc + 3 * ld, _mm256_mul_pd(t3, wv));
    }
    for (std::size_t j = p4; j < p; ++j) {
      for (std::size_t t = 0; t < 4; ++t) {
        const double v = x[(i + t) * p + j];
        z[(off + j) * ld + i + t] = v;
        q[(off + j) * ld + i + t] = w[i + t] * v;
      }
    }
  }
  for (std::size_t i = m4; i < m; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      const double v = x[i * p + j];
      z[(off + j) * ld + i] = v;
      q[(off + j) * ld + i] = w[i] * v;
    }
  }
}

}  // namespace kr::models::regression::gram

#else

namespace kr::models::regression::gram {
void tiles_avx2(const double* q, const double* z, std::size_t k4, std::size_t c, std::size_t ld, double* acc) {
  tiles_portable(q, z, k4, c, ld, acc);
}
void pack_avx2(const double* x, std::size_t p, std::size_t m, const double* w, std::size_t off, std::size_t ld,
               double* z, double* q) {
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      z[(off + j) * ld + i] = x[i * p + j];
      q[(off + j) * ld + i] = w[i] * x[i * p + j];
    }
  }
}
}  // namespace kr::models::regression::gram

#endif
