// Compiled with -mavx2 -mfma (see the top CMakeLists.txt). Only C-level headers here.
#include "models/regression/gram_tiles.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

namespace kr::models::regression::gram {

namespace {

// Adds the halves first, then the two remaining lanes: (v0 + v2) + (v1 + v3). For 1, 2, 3, 4 that
// is 4 + 6 = 10. The grouping affects rounding, so changing it can change the low bits of each sum
// built on it.
inline double hsum(__m256d v) {
  const __m128d lo = _mm256_castpd256_pd128(v);
  const __m128d hi = _mm256_extractf128_pd(v, 1);
  const __m128d s = _mm_add_pd(lo, hi);
  return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

}  // namespace

// Each 4 x 2 tile keeps its eight sums in registers across all c data rows and touches acc only
// once at the end. Both k4 and c must be multiples of 4, since the loops step by whole tiles and
// whole vectors with no scalar tail. Loads are unaligned, so the panels need no special alignment.
void tiles_avx2(const double* q, const double* z, std::size_t k4, std::size_t c, std::size_t ld, double* acc) {
  for (std::size_t r0 = 0; r0 < k4; r0 += 4) {
    const double* q0 = q + r0 * ld;
    const double* q1 = q0 + ld;
    const double* q2 = q1 + ld;
    const double* q3 = q2 + ld;
    // The bound runs through the diagonal block: for r0 = 4, s0 takes 0, 2, 4 and 6. Diagonal
    // blocks are therefore filled in full, including their entries above the diagonal, while
    // blocks further right are never written.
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
      // acc is stored by columns, so the four rows of a tile are adjacent and the next column is
      // k4 further on. With k4 = 8, r0 = 4 and s0 = 2, col0 starts at 20 and col1 at 28.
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

// Transposes 4 x 4 blocks and finishes the edges with scalar copies. For m = 10 and p = 7, the
// blocks cover rows 0 to 7 and columns 0 to 3; columns 4 to 6 of those rows and then all of rows 8
// and 9 are copied one by one.
void pack_avx2(const double* x, std::size_t p, std::size_t m, std::size_t off, std::size_t ld, double* z) {
  const std::size_t m4 = m / 4 * 4;
  const std::size_t p4 = p / 4 * 4;
  for (std::size_t i = 0; i < m4; i += 4) {
    const double* r0 = x + i * p;
    const double* r1 = r0 + p;
    const double* r2 = r1 + p;
    const double* r3 = r2 + p;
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
      double* zc = z + (off + j) * ld + i;
      // Selector 0x20 joins the low halves of its two operands and 0x31 the high halves. The first
      // store is thus a0[0] a1[0] a2[0] a3[0], column j, and the third is column j + 2. That is
      // why the lo pairs feed offsets 0 and 2 and the hi pairs 1 and 3.
      _mm256_storeu_pd(zc, _mm256_permute2f128_pd(lo01, lo23, 0x20));
      _mm256_storeu_pd(zc + ld, _mm256_permute2f128_pd(hi01, hi23, 0x20));
      _mm256_storeu_pd(zc + 2 * ld, _mm256_permute2f128_pd(lo01, lo23, 0x31));
      _mm256_storeu_pd(zc + 3 * ld, _mm256_permute2f128_pd(hi01, hi23, 0x31));
    }
    for (std::size_t j = p4; j < p; ++j) {
      for (std::size_t t = 0; t < 4; ++t) z[(off + j) * ld + i + t] = x[(i + t) * p + j];
    }
  }
  for (std::size_t i = m4; i < m; ++i) {
    for (std::size_t j = 0; j < p; ++j) z[(off + j) * ld + i] = x[i * p + j];
  }
}

void weigh_avx2(const double* z, const double* w, std::size_t k, std::size_t m, std::size_t c, std::size_t ld,
                double* q) {
  const std::size_t m4 = m / 4 * 4;
  for (std::size_t j = 0; j < k; ++j) {
    const double* zj = z + j * ld;
    double* qj = q + j * ld;
    for (std::size_t i = 0; i < m4; i += 4) {
      _mm256_storeu_pd(qj + i, _mm256_mul_pd(_mm256_loadu_pd(w + i), _mm256_loadu_pd(zj + i)));
    }
    for (std::size_t i = m4; i < m; ++i) qj[i] = w[i] * zj[i];
    // tiles_avx2 reads whole vectors up to c, and pack_avx2 leaves panel columns from m on as they
    // were. Zero weights here keep leftover finite values there out of the sums.
    for (std::size_t i = m; i < c; ++i) qj[i] = 0.0;
  }
}

// Multiply and add are written as separate steps because the header promises that each is rounded
// by itself; a fused form could give different low bits. Vectors run across data rows, never
// across coefficients, so each eta still accumulates from b0 in column order.
void predictors_avx2(const double* z, const double* beta, double b0, std::size_t off, std::size_t p, std::size_t c,
                     std::size_t ld, double* eta) {
  // Sixteen rows at a time in four registers, the columns in order.
  std::size_t i = 0;
  for (; i + 16 <= c; i += 16) {
    __m256d e0 = _mm256_set1_pd(b0), e1 = e0, e2 = e0, e3 = e0;
    for (std::size_t j = 0; j < p; ++j) {
      const double* zj = z + (off + j) * ld + i;
      const __m256d b = _mm256_set1_pd(beta[j]);
      e0 = _mm256_add_pd(e0, _mm256_mul_pd(_mm256_loadu_pd(zj), b));
      e1 = _mm256_add_pd(e1, _mm256_mul_pd(_mm256_loadu_pd(zj + 4), b));
      e2 = _mm256_add_pd(e2, _mm256_mul_pd(_mm256_loadu_pd(zj + 8), b));
      e3 = _mm256_add_pd(e3, _mm256_mul_pd(_mm256_loadu_pd(zj + 12), b));
    }
    _mm256_storeu_pd(eta + i, e0);
    _mm256_storeu_pd(eta + i + 4, e1);
    _mm256_storeu_pd(eta + i + 8, e2);
    _mm256_storeu_pd(eta + i + 12, e3);
  }
  // Takes the groups of four that the wide loop left: for c = 40 that loop ends at i = 32, and
  // this one handles 32 and 36. Each store writes four values, so c must be a multiple of 4 or eta
  // would be written past c.
  for (; i < c; i += 4) {
    __m256d e = _mm256_set1_pd(b0);
    for (std::size_t j = 0; j < p; ++j) {
      e = _mm256_add_pd(e, _mm256_mul_pd(_mm256_loadu_pd(z + (off + j) * ld + i), _mm256_set1_pd(beta[j])));
    }
    _mm256_storeu_pd(eta + i, e);
  }
}

// Adds to out rather than overwriting it, so sums can build up over successive chunks. All c
// entries of v are read, which is why the caller has to zero those past the last loaded row.
void dots_avx2(const double* v, const double* z, std::size_t k, std::size_t c, std::size_t ld, double* out) {
  std::size_t s = 0;
  for (; s + 4 <= k; s += 4) {
    // Four panel rows against v at once.
    const double* zs = z + s * ld;
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t i = 0; i < c; i += 4) {
      const __m256d u = _mm256_loadu_pd(v + i);
      a0 = _mm256_fmadd_pd(u, _mm256_loadu_pd(zs + i), a0);
      a1 = _mm256_fmadd_pd(u, _mm256_loadu_pd(zs + ld + i), a1);
      a2 = _mm256_fmadd_pd(u, _mm256_loadu_pd(zs + 2 * ld + i), a2);
      a3 = _mm256_fmadd_pd(u, _mm256_loadu_pd(zs + 3 * ld + i), a3);
    }
    out[s] += hsum(a0);
    out[s + 1] += hsum(a1);
    out[s + 2] += hsum(a2);
    out[s + 3] += hsum(a3);
  }
  // The last k % 4 panel rows go one at a time, with the same vector steps and the same hsum as
  // above. A row's sum is therefore formed in the same order whichever loop handles it.
  for (; s < k; ++s) {
    const double* zs = z + s * ld;
    __m256d a = _mm256_setzero_pd();
    for (std::size_t i = 0; i < c; i += 4) a = _mm256_fmadd_pd(_mm256_loadu_pd(v + i), _mm256_loadu_pd(zs + i), a);
    out[s] += hsum(a);
  }
}

}  // namespace kr::models::regression::gram

#else

namespace kr::models::regression::gram {
// Targets other than x86-64 still get every AVX2 name defined, so callers link unchanged. The
// arithmetic kernels forward to their portable counterparts.
void tiles_avx2(const double* q, const double* z, std::size_t k4, std::size_t c, std::size_t ld, double* acc) {
  tiles_portable(q, z, k4, c, ld, acc);
}
// The header declares no portable packing kernel to forward to, so the plain transpose is written
// out here. It likewise leaves panel columns from m on untouched.
void pack_avx2(const double* x, std::size_t p, std::size_t m, std::size_t off, std::size_t ld, double* z) {
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < p; ++j) z[(off + j) * ld + i] = x[i * p + j];
  }
}
void weigh_avx2(const double* z, const double* w, std::size_t k, std::size_t m, std::size_t c, std::size_t ld,
                double* q) {
  weigh_portable(z, w, k, m, c, ld, q);
}
void predictors_avx2(const double* z, const double* beta, double b0, std::size_t off, std::size_t p, std::size_t c,
                     std::size_t ld, double* eta) {
  predictors_portable(z, beta, b0, off, p, c, ld, eta);
}
void dots_avx2(const double* v, const double* z, std::size_t k, std::size_t c, std::size_t ld, double* out) {
  dots_portable(v, z, k, c, ld, out);
}
}  // namespace kr::models::regression::gram

#endif
