// Compiled with -mavx (see the top CMakeLists.txt). Only C-level headers here.
#include "models/regression/column_runs.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

namespace kr::models::regression::column_runs {

// Copies rows of a column-major design into row-major order and forms their linear predictors,
// four doubles at a time in AVX registers, with scalar loops for the rows and columns that do not
// fill a group of four. The two functions share no state, and loads and stores are unaligned, so
// first and the buffers need no 32-byte alignment. On other processors the same names forward to
// the portable versions.
void gather_avx(const double* x, std::size_t ld, std::size_t p, std::size_t first, std::size_t count,
                double* out) noexcept {
  // Rounded down to a multiple of four: count = 10 gives m4 = 8, so rows 8 and 9 take the scalar
  // loop; p = 6 gives p4 = 4, so columns 4 and 5 are copied singly.
  const std::size_t m4 = count / 4 * 4;
  const std::size_t p4 = p / 4 * 4;
  for (std::size_t j = 0; j < p4; j += 4) {
    const double* c0 = x + j * ld + first;
    const double* c1 = c0 + ld;
    const double* c2 = c1 + ld;
    const double* c3 = c2 + ld;
    for (std::size_t i = 0; i < m4; i += 4) {
      // Columns j..j+3 of rows i..i+3 transposed: t_k holds row i + k.
      const __m256d a0 = _mm256_loadu_pd(c0 + i);
      const __m256d a1 = _mm256_loadu_pd(c1 + i);
      const __m256d a2 = _mm256_loadu_pd(c2 + i);
      const __m256d a3 = _mm256_loadu_pd(c3 + i);
      // Unpacking works within 128-bit halves: lo01 holds c0[i], c1[i], c0[i+2], c1[i+2], and hi01
      // the same for rows i+1 and i+3.
      const __m256d lo01 = _mm256_unpacklo_pd(a0, a1);
      const __m256d hi01 = _mm256_unpackhi_pd(a0, a1);
      const __m256d lo23 = _mm256_unpacklo_pd(a2, a3);
      const __m256d hi23 = _mm256_unpackhi_pd(a2, a3);
      double* o = out + i * p + j;
      // 0x20 joins the low halves (rows i and i+1), 0x31 the high halves (rows i+2 and i+3). Each
      // store fills columns j to j+3 of one output row, within its p entries because j + 4 <= p.
      _mm256_storeu_pd(o, _mm256_permute2f128_pd(lo01, lo23, 0x20));
      _mm256_storeu_pd(o + p, _mm256_permute2f128_pd(hi01, hi23, 0x20));
      _mm256_storeu_pd(o + 2 * p, _mm256_permute2f128_pd(lo01, lo23, 0x31));
      _mm256_storeu_pd(o + 3 * p, _mm256_permute2f128_pd(hi01, hi23, 0x31));
    }
    for (std::size_t i = m4; i < count; ++i) {
      double* o = out + i * p + j;
      o[0] = c0[i];
      o[1] = c1[i];
      o[2] = c2[i];
      o[3] = c3[i];
    }
  }
  for (std::size_t j = p4; j < p; ++j) {
    const double* c = x + j * ld + first;
    for (std::size_t i = 0; i < count; ++i) out[i * p + j] = c[i];
  }
}

void predictors_avx(const double* x, std::size_t ld, std::size_t p, std::size_t first, std::size_t count,
                    const double* beta, double b0, double* eta) noexcept {
  const std::size_t m4 = count / 4 * 4;
  // Whatever eta held is overwritten, so with p = 0 each predictor is b0.
  for (std::size_t i = 0; i < count; ++i) eta[i] = b0;
  std::size_t j = 0;
  // Four columns per pass over eta, each row's products added in column order (separate
  // multiplies and adds: the bits of the portable loop).
  for (; j + 4 <= p; j += 4) {
    const double* c0 = x + j * ld + first;
    const double* c1 = c0 + ld;
    const double* c2 = c1 + ld;
    const double* c3 = c2 + ld;
    const __m256d b_0 = _mm256_set1_pd(beta[j]);
    const __m256d b_1 = _mm256_set1_pd(beta[j + 1]);
    const __m256d b_2 = _mm256_set1_pd(beta[j + 2]);
    const __m256d b_3 = _mm256_set1_pd(beta[j + 3]);
    for (std::size_t i = 0; i < m4; i += 4) {
      // The running sum is reloaded from eta, so each group of columns continues where the
      // previous one stopped.
      __m256d e = _mm256_loadu_pd(eta + i);
      e = _mm256_add_pd(e, _mm256_mul_pd(_mm256_loadu_pd(c0 + i), b_0));
      e = _mm256_add_pd(e, _mm256_mul_pd(_mm256_loadu_pd(c1 + i), b_1));
      e = _mm256_add_pd(e, _mm256_mul_pd(_mm256_loadu_pd(c2 + i), b_2));
      e = _mm256_add_pd(e, _mm256_mul_pd(_mm256_loadu_pd(c3 + i), b_3));
      _mm256_storeu_pd(eta + i, e);
    }
    for (std::size_t i = m4; i < count; ++i) {
      double e = eta[i];
      // Four separate additions keep the vector loop's order; summing the products first could
      // round differently.
      e += c0[i] * beta[j];
      e += c1[i] * beta[j + 1];
      e += c2[i] * beta[j + 2];
      e += c3[i] * beta[j + 3];
      eta[i] = e;
    }
  }
  // j carries on from the grouped loop, leaving at most three columns, still in column order.
  for (; j < p; ++j) {
    const double* c = x + j * ld + first;
    const __m256d b = _mm256_set1_pd(beta[j]);
    for (std::size_t i = 0; i < m4; i += 4) {
      _mm256_storeu_pd(eta + i, _mm256_add_pd(_mm256_loadu_pd(eta + i), _mm256_mul_pd(_mm256_loadu_pd(c + i), b)));
    }
    for (std::size_t i = m4; i < count; ++i) eta[i] += c[i] * beta[j];
  }
}

}  // namespace kr::models::regression::column_runs

#else

namespace kr::models::regression::column_runs {
void gather_avx(const double* x, std::size_t ld, std::size_t p, std::size_t first, std::size_t count,
                double* out) noexcept {
  gather_portable(x, ld, p, first, count, out);
}
void predictors_avx(const double* x, std::size_t ld, std::size_t p, std::size_t first, std::size_t count,
                    const double* beta, double b0, double* eta) noexcept {
  predictors_portable(x, ld, p, first, count, beta, b0, eta);
}
}  // namespace kr::models::regression::column_runs

#endif
