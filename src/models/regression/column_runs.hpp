#pragma once
// Rows of a column-major design copied out row after row (DenseX::gather_rows), and the
// linear predictors of a run of its rows (column_predictors). The AVX versions live in
// their own translation unit built for AVX (callers check the processor first); this header
// includes no library header, so nothing inline of a shared header is compiled for AVX.
// The copies only move values, and both builds of the predictors run the same operations
// on each row, so the two write the same bits.

#include <cstddef>

namespace kr::models::regression::column_runs {

// out[r * p + j] = x[j * ld + first + r] for r < count, j < p.
void gather_portable(const double* x, std::size_t ld, std::size_t p, std::size_t first, std::size_t count,
                     double* out) noexcept;
void gather_avx(const double* x, std::size_t ld, std::size_t p, std::size_t first, std::size_t count,
                double* out) noexcept;

// eta[r] = b0 + x[j * ld + first + r] * beta[j] summed over j < p in column order, for
// r < count: every row's products added one by one from b0, four columns per pass over
// eta.
void predictors_portable(const double* x, std::size_t ld, std::size_t p, std::size_t first, std::size_t count,
                         const double* beta, double b0, double* eta) noexcept;
void predictors_avx(const double* x, std::size_t ld, std::size_t p, std::size_t first, std::size_t count,
                    const double* beta, double b0, double* eta) noexcept;

}  // namespace kr::models::regression::column_runs
