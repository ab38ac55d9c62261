#pragma once
// The kernels of the weighted Gram matrix over packed panels: a panel holds c consecutive
// data rows (c a multiple of 4) as its columns, coordinate j of them in panel row j, the
// panel rows `ld` apart. The AVX2 versions live in their own translation unit built for
// AVX2 and FMA (callers check the processor first); this header includes no library
// header, so nothing inline of a shared header is compiled for AVX2.

#include <cstddef>

namespace kr::models::regression::gram {

// acc(r, s) += sum_i q[r][i] z[s][i] for every tile of 4 rows r and 2 columns s with
// s <= r + 3 (the lower triangle and the diagonal tiles), over panels of k4 rows; acc is
// k4 x k4, column after column.
void tiles_avx2(const double* q, const double* z, std::size_t k4, std::size_t c, std::size_t ld, double* acc);
void tiles_portable(const double* q, const double* z, std::size_t k4, std::size_t c, std::size_t ld, double* acc);

// Packs m rows of x (p values each, row after row) into panel rows off .. off + p - 1 of z:
// z[(off + j) * ld + i] = x[i * p + j]. The columns from m on and the other panel rows are
// left alone.
void pack_avx2(const double* x, std::size_t p, std::size_t m, std::size_t off, std::size_t ld, double* z);

// The weighted panel: q[j * ld + i] = w[i] * z[j * ld + i] for j < k, i < m, and zero for
// m <= i < c (whatever w holds there).
void weigh_avx2(const double* z, const double* w, std::size_t k, std::size_t m, std::size_t c, std::size_t ld,
                double* q);
void weigh_portable(const double* z, const double* w, std::size_t k, std::size_t m, std::size_t c, std::size_t ld,
                    double* q);

// eta[i] = b0 + z[off][i] * beta[0] + ... + z[off + p - 1][i] * beta[p - 1], summed from b0 in
// that order (products and sums rounded one by one, no fused multiply-add), for i < c.
void predictors_avx2(const double* z, const double* beta, double b0, std::size_t off, std::size_t p, std::size_t c,
                     std::size_t ld, double* eta);
void predictors_portable(const double* z, const double* beta, double b0, std::size_t off, std::size_t p,
                         std::size_t c, std::size_t ld, double* eta);

// out[s] += sum_i v[i] z[s][i] for s < k, over i < c (v zero past the rows of the panel).
void dots_avx2(const double* v, const double* z, std::size_t k, std::size_t c, std::size_t ld, double* out);
void dots_portable(const double* v, const double* z, std::size_t k, std::size_t c, std::size_t ld, double* out);

}  // namespace kr::models::regression::gram
