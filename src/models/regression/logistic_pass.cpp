/*
 * Chooses at run time between two builds of the same lane kernels, and lays out the packed design
 * that the packed pass reads. Each dispatcher tests the processor on every call and forwards to
 * the AVX or the portable build, whose results agree bit for bit. A design must go through pack,
 * into a buffer sized by packed_cols and packed_size, before add_packed can read it.
 */
#include "models/regression/logistic_pass.hpp"

#include <algorithm>

#include "compute/simd.hpp"
#include "models/regression/logistic_pass_impl.hpp"

namespace kr::models::regression::logistic_pass {

RowTerms row_terms_portable(double eta, double y) noexcept { return lane0_terms(eta, y); }

RowTerms row_terms(double eta, double y) noexcept {
  return kr::compute::cpu_has_avx() ? row_terms_avx(eta, y) : row_terms_portable(eta, y);
}

void row_terms_x4_portable(const double* eta, const double* y, RowTerms* out) noexcept { lanes_terms(eta, y, out); }

void row_terms_x4(const double* eta, const double* y, RowTerms* out) noexcept {
  if (kr::compute::cpu_has_avx()) {
    row_terms_x4_avx(eta, y, out);
  } else {
    row_terms_x4_portable(eta, y, out);
  }
}

void row_terms_x16_portable(const double* eta, const double* y, RowTerms* out) noexcept {
  lanes_terms16(eta, y, out);
}

void row_terms_x16(const double* eta, const double* y, RowTerms* out) noexcept {
  if (kr::compute::cpu_has_avx()) {
    row_terms_x16_avx(eta, y, out);
  } else {
    row_terms_x16_portable(eta, y, out);
  }
}

void add_rows_portable(const Rows& rows, std::size_t begin, std::size_t end, double* value, double* g) {
  add_rows_body(rows, begin, end, value, g);
}

// Sums continue from what *value and g already hold, so the caller sets their starting values.
// Blocks of sixteen are counted from begin, not from row 0.
void add_rows(const Rows& rows, std::size_t begin, std::size_t end, double* value, double* g) {
  if (kr::compute::cpu_has_avx()) {
    add_rows_avx(rows, begin, end, value, g);
  } else {
    add_rows_portable(rows, begin, end, value, g);
  }
}

std::size_t packed_cols(std::size_t p, bool intercept) noexcept {
  const std::size_t cols = p + (intercept ? 1 : 0);
  // Rounds up to whole groups of four: five columns and an intercept make 6, stored as 8.
  return (cols + 3) / 4 * 4;
}

std::size_t packed_size(std::size_t n, std::size_t cols) noexcept {
  // The row count is rounded up to whole panels first: 17 rows of 8 columns take 24 * 8 = 192
  // values.
  return (n + kPanelRows - 1) / kPanelRows * kPanelRows * cols;
}

void pack(const double* x, std::size_t n, std::size_t p, std::size_t row_stride, std::size_t col_stride,
          bool intercept, double* out) noexcept {
  const std::size_t cols = packed_cols(p, intercept);
  const std::size_t off = intercept ? 1 : 0;
  // The loop below writes only real cells, while the pass loads whole panels, so the padding has
  // to be zero beforehand.
  std::fill(out, out + packed_size(n, cols), 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double* panel = out + (i / kPanelRows) * kPanelRows * cols + (i % kPanelRows) * 4;
    // With cols = 8, row 10 starts at 64 + 8 = 72 and stored column 5 lies 32 + 1 further, at
    // out[105].
    const auto put = [&](std::size_t j, double v) { panel[(j / 4) * 4 * kPanelRows + j % 4] = v; };
    if (intercept) put(0, 1.0);
    for (std::size_t j = 0; j < p; ++j) put(off + j, x[i * row_stride + j * col_stride]);
  }
}

void add_packed_portable(const Packed& d, const double* coef, std::size_t begin, std::size_t end, double* value,
                         double* g) {
  add_packed_body(d, coef, begin, end, value, g);
}

// A begin inside a panel would be rounded down to the panel's first row, pairing its rows with the
// wrong labels.
void add_packed(const Packed& d, const double* coef, std::size_t begin, std::size_t end, double* value, double* g) {
  if (kr::compute::cpu_has_avx()) {
    add_packed_avx(d, coef, begin, end, value, g);
  } else {
    add_packed_portable(d, coef, begin, end, value, g);
  }
}

}  // namespace kr::models::regression::logistic_pass
