#pragma once
// Rows of a column-major design copied out row after row (DenseX::gather_rows). The AVX
// version lives in its own translation unit built for AVX (callers check the processor
// first); this header includes no library header, so nothing inline of a shared header is
// compiled for AVX. Both only move values, so they write the same bits.

#include <cstddef>

namespace kr::models::regression::column_runs {

// out[r * p + j] = x[j * ld + first + r] for r < count, j < p.
void gather_portable(const double* x, std::size_t ld, std::size_t p, std::size_t first, std::size_t count,
                     double* out) noexcept;
void gather_avx(const double* x, std::size_t ld, std::size_t p, std::size_t first, std::size_t count,
                double* out) noexcept;

}  // namespace kr::models::regression::column_runs
