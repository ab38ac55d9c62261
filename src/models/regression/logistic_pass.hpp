#pragma once
// The logistic model's fused value-and-gradient pass over a run of rows of a wide design,
// in blocks of sixteen rows that are read once from memory: their linear predictors, their
// losses and residuals, and their share of the gradient while the rows are in cache.
//
// The order of every sum is fixed by the code, not by the machine: a predictor sums its
// row in four lanes (column j in lane j mod 4), adds the lanes as (0 + 1) + (2 + 3), then
// the columns past the last multiple of four in order, then the intercept. The value and
// the intercept's derivative add each group of four rows as (0 + 1) + (2 + 3), and the rows
// of a block past the last multiple of four one by one. A block's rows go to the other
// gradient entries in groups of eight rows (then four, then one), each group's products
// summed as a balanced tree ((0 + 1) + (2 + 3)) + ((4 + 5) + (6 + 7)) and added to the
// running entry. The row terms take e^-|eta| and log(1 + z) from polynomial kernels in
// vector lanes (plain IEEE operations, lane by lane). The portable build and the AVX build
// (chosen at run time) run the same lane arithmetic, without fused multiply-adds, so their
// results are the same bits.

#include <cstddef>

namespace kr::models::regression::logistic_pass {

struct Rows {
  const double* x;     // row-major, p columns
  std::size_t p;
  const double* beta;  // p coefficients
  bool intercept;      // when set, b0 is added to every predictor and g[0] takes its derivative
  double b0;
  const double* y;     // labels as 0.0 / 1.0
};

// Adds the losses of rows [begin, end) to *value and their gradient to g (p entries, after
// the intercept's when there is one).
void add_rows_portable(const Rows& rows, std::size_t begin, std::size_t end, double* value, double* g);
void add_rows_avx(const Rows& rows, std::size_t begin, std::size_t end, double* value, double* g);

// add_rows_avx where the processor runs AVX, else add_rows_portable.
void add_rows(const Rows& rows, std::size_t begin, std::size_t end, double* value, double* g);

// A design packed for the pass over it: rows in panels of kPanelRows (the last one filled
// up with rows of zeros), a panel's columns in groups of four (the last filled up with
// columns of zeros), panel after panel, in a panel group after group and in a group row
// after row, so that the pass reads memory in order and every load is aligned. With an
// intercept, column 0 is a column of ones.
//
// Its order of sums: a predictor sums its row in four lanes (column j in lane j mod 4, the
// intercept's column first) and adds the lanes as (0 + 1) + (2 + 3); the losses go to four
// lanes (row i in lane i mod 4) added the same way at the end; every gradient entry
// (the intercept's too) adds the eight products of a panel as a balanced tree
// ((0 + 1) + (2 + 3)) + ((4 + 5) + (6 + 7)) and then to the running entry, panel after
// panel.
inline constexpr std::size_t kPanelRows = 8;

struct Packed {
  const double* x;   // packed_size(n, cols) values, aligned to 32 bytes
  std::size_t n;     // rows
  std::size_t cols;  // a multiple of four
  const double* y;   // n labels as 0.0 / 1.0
};

// Columns of the packed form of a design of p columns, and its number of values.
std::size_t packed_cols(std::size_t p, bool intercept) noexcept;
std::size_t packed_size(std::size_t n, std::size_t cols) noexcept;
// Writes the packed form of the n x p design x (element (i, j) at x[i * row_stride +
// j * col_stride]) into out (packed_size values).
void pack(const double* x, std::size_t n, std::size_t p, std::size_t row_stride, std::size_t col_stride,
          bool intercept, double* out) noexcept;

// Adds the losses of rows [begin, end) (begin a multiple of kPanelRows) to *value and their
// gradient to g (cols entries), at coefficients coef (cols entries, zero past the model's).
void add_packed_portable(const Packed& d, const double* coef, std::size_t begin, std::size_t end, double* value,
                         double* g);
void add_packed_avx(const Packed& d, const double* coef, std::size_t begin, std::size_t end, double* value,
                    double* g);
void add_packed(const Packed& d, const double* coef, std::size_t begin, std::size_t end, double* value, double* g);

// Log-loss l = log(1 + e^eta) - eta y and residual r = sigmoid(eta) - y of one row, without
// overflow for any finite eta: lane 0 of the pass's four-row terms, the same bits (AVX
// build where the processor runs it, else the portable one).
struct RowTerms {
  double loss;
  double resid;
};
RowTerms row_terms(double eta, double y) noexcept;
RowTerms row_terms_portable(double eta, double y) noexcept;
RowTerms row_terms_avx(double eta, double y) noexcept;

// The terms of four rows (eta[0..4), y[0..4)) at once, each the bits of row_terms.
void row_terms_x4(const double* eta, const double* y, RowTerms* out) noexcept;
void row_terms_x4_portable(const double* eta, const double* y, RowTerms* out) noexcept;
void row_terms_x4_avx(const double* eta, const double* y, RowTerms* out) noexcept;

// The terms of sixteen rows at once, four groups of four whose kernels run side by side:
// each the bits of row_terms_x4 of its group.
inline constexpr std::size_t kTermRows = 16;
void row_terms_x16(const double* eta, const double* y, RowTerms* out) noexcept;
void row_terms_x16_portable(const double* eta, const double* y, RowTerms* out) noexcept;
void row_terms_x16_avx(const double* eta, const double* y, RowTerms* out) noexcept;

}  // namespace kr::models::regression::logistic_pass
