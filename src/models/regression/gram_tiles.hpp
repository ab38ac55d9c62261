#pragma once
// The inner product kernel of the weighted Gram matrix: for two packed panels q and z of
// `k4` rows by `c` columns, `ld` apart (row j of a panel holds coordinate j of c consecutive
// data rows, c a multiple of 4), acc(r, s) += sum_i q[r][i] z[s][i] for every tile of 4 rows r
// and 2 columns s with s <= r + 3 (the lower triangle and the diagonal tiles); acc is
// k4 x k4, column after column. The AVX2 version lives in its own translation unit built
// for AVX2 and FMA (callers check the processor first); this header includes no library
// header, so nothing inline of a shared header is compiled for AVX2.

#include <cstddef>

namespace kr::models::regression::gram {

void tiles_avx2(const double* q, const double* z, std::size_t k4, std::size_t c, std::size_t ld, double* acc);

// Packs m rows of x (p values each, row after row) into panel rows off .. off + p - 1 of z
// (each ld apart, ld >= m): z[(off + j) * ld + i] = x[i * p + j], and the weighted panel
// q[(off + j) * ld + i] = w[i] * x[i * p + j]. The columns from m on and the other panel
// rows are left alone.
void pack_avx2(const double* x, std::size_t p, std::size_t m, const double* w, std::size_t off, std::size_t ld,
               double* z, double* q);
void tiles_portable(const double* q, const double* z, std::size_t k4, std::size_t c, std::size_t ld, double* acc);

}  // namespace kr::models::regression::gram
