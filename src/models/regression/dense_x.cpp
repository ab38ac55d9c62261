/*
 * Builds the design matrix behind the regression models and checks its shape, its values and the
 * parameter vectors. A DesignInput hands its rows or its strided memory to DenseX, which either
 * copies them row after row or keeps a view of the caller's memory; either way every value is
 * tested for finiteness before a matrix is returned. Large strided inputs are split into blocks of
 * rows on the pool, so a failed pass can mean bad data or a cancel. Column-major views are read
 * through gather_rows or column_predictors, which pick an AVX or a portable kernel at run time.
 * The column scales and means at the end run over either storage.
 */
#include "models/regression/dense_x.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "compute/simd.hpp"
#include "models/regression/column_runs.hpp"
#include "models/regression/row_sum.hpp"
#include "platform/cancel.hpp"
#include "platform/pool.hpp"

namespace kr::models::regression {

namespace {

const char* const kEmptyX = "X must be non-empty (n>0, p>0)";
const char* const kNonFiniteX = "X must contain only finite values";

// rows(begin, end) over all n rows (of p values), in blocks on the pool when the matrix is
// large; true when every call returned true.
template <class Rows>
bool for_row_blocks(std::size_t n, std::size_t p, Rows&& rows) {
  // Blocks hold 8192 rows: n = 20000 gives 3 blocks, the last covering rows 16384 to 19999. Fewer
  // than 16384 rows, or fewer than kParallelEntries values, stay on the calling thread in a single
  // call.
  constexpr std::size_t kBlock = 8192;
  if (n * p < kParallelEntries || n < 2 * kBlock) return rows(std::size_t{0}, n);
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  auto parts =
      kr::platform::parallel_map(blocks, [&](std::size_t b) { return rows(b * kBlock, std::min(n, (b + 1) * kBlock)); });
  if (!parts) {
    // Blocks that a cancel kept from starting are not redone here: the set-up ends on the
    // cancel (its callers look for it before reading the answer).
    if (kr::platform::cancel::is_cancelled_error(parts.error())) return false;
    // This repeats every row from the start, so a callback must give the same result when run
    // again over rows it has already handled.
    return rows(std::size_t{0}, n);  // the pool did not run the blocks: one pass here
  }
  bool all = true;
  for (bool ok : *parts) all = all && ok;
  return all;
}

// A false from for_row_blocks does not say why. The cancel is looked for first, since blocks that
// never ran say nothing about the data and must not be reported as non-finite values.
Error not_finite_or_cancelled() {
  return kr::platform::cancel::cancelled() ? kr::platform::cancel::cancelled_error() : Error::validation(kNonFiniteX);
}

}  // namespace

Result<DenseX> DenseX::from_rows(std::vector<std::vector<double>> rows, bool leading_ones, bool count_ones) {
  // An empty first row is accepted with leading_ones: the result is then a single column of ones.
  if (rows.empty() || (rows.front().empty() && !leading_ones)) return fail(Error::validation(kEmptyX));
  const std::size_t lead = leading_ones ? 1 : 0;
  DenseX x;
  x.n = rows.size();
  x.p = rows.front().size() + lead;
  // The buffer is sized from the first row alone, so each row's length has to be checked before
  // its values are written; a longer row would otherwise run past the end.
  std::shared_ptr<double[]> values(new double[static_cast<std::size_t>(x.n * x.p)]);
  double* out = values.get();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::vector<double>& r = rows[i];
    if (r.size() + lead != x.p) {
      // With 3 columns in the first row, an intercept counted and a row of 2 values, the message
      // says len 3, expected 4, whether the ones are stored or kept outside.
      const std::size_t shown = leading_ones || count_ones ? 1 : 0;
      return fail(Error::validation("X must be rectangular: row " + std::to_string(i) + " has len " +
                                    std::to_string(r.size() + shown) + ", expected " +
                                    std::to_string(x.p - lead + shown)));
    }
    if (leading_ones) *out++ = 1.0;
    for (double v : r) {
      if (!std::isfinite(v)) return fail(Error::validation(kNonFiniteX));
      *out++ = v;
    }
    // Swapping with an empty vector releases the row's allocation, which clear() would keep, so
    // the source shrinks while the copy fills up.
    std::vector<double>().swap(rows[i]);  // the rows are consumed as they are copied
  }
  x.values_ = std::move(values);
  return x;
}

Result<DenseX> DenseX::from_strided(const StridedMatrix& m, bool leading_ones, bool columns) {
  const std::size_t lead = leading_ones ? 1 : 0;
  if (m.n == 0 || m.p + lead == 0) return fail(Error::validation(kEmptyX));
  DenseX x;
  x.n = m.n;
  x.p = m.p + lead;
  const auto n = static_cast<std::size_t>(x.n);
  const auto p = static_cast<std::size_t>(x.p);
  const auto cols = static_cast<std::size_t>(m.p);
  // A view needs rows packed without gaps, and no added column, since that would have to be
  // written into the caller's memory. With n == 1 the row stride is never used, so its value does
  // not matter.
  if (m.owner && !leading_ones && m.col_stride == 1 && (n == 1 || m.row_stride == static_cast<std::int64_t>(cols))) {
    // The caller's rows as they are: only the finiteness check reads them.
    const bool finite = for_row_blocks(n, p, [&](std::size_t begin, std::size_t end) {
      return all_finite(std::span<const double>(m.data + begin * p, (end - begin) * p));
    });
    if (!finite) return fail(not_finite_or_cancelled());
    // The aliasing constructor points at the data but shares the owner's reference count: the
    // memory lives as long as any copy of the matrix, and is released by the owner's own deleter.
    x.values_ = std::shared_ptr<const double[]>(m.owner, m.data);
    x.view_ = true;
    return x;
  }
  // Requiring col_stride >= n keeps the columns from overlapping and rules out negative strides. A
  // slice of 100 rows from a 120-row array passes with a distance of 120 between columns.
  if (columns && m.owner && !leading_ones && n > 1 && m.row_stride == 1 &&
      m.col_stride >= static_cast<std::int64_t>(n)) {
    // The caller's columns as they are (a Fortran-order array, or a slice of its columns).
    const auto ld = static_cast<std::size_t>(m.col_stride);
    const bool finite = for_row_blocks(n, p, [&](std::size_t begin, std::size_t end) {
      bool all = true;
      for (std::size_t j = 0; j < p && all; ++j) {
        // Each column is checked on its own piece, because the gap between n and the column
        // distance is not part of the matrix and may hold anything.
        all = all_finite(std::span<const double>(m.data + j * ld + begin, end - begin));
      }
      return all;
    });
    if (!finite) return fail(not_finite_or_cancelled());
    x.values_ = std::shared_ptr<const double[]>(m.owner, m.data);
    x.view_ = true;
    // A non-zero ld_ is what marks the storage as column-major, so it is set on this path only.
    x.ld_ = ld;
    return x;
  }
  // The array is left uninitialised so that the copying threads touch its pages first; copy_rows
  // must therefore write every entry, the ones included.
  std::shared_ptr<double[]> values(new double[n * p]);
  double* out = values.get();
  // Rows [begin, end) copied in the order of the source's memory; true when all are finite.
  auto copy_rows = [&](std::size_t begin, std::size_t end) {
    if (!leading_ones && m.col_stride == 1 && m.row_stride == static_cast<std::int64_t>(cols)) {
      std::memcpy(out + begin * p, m.data + begin * cols, (end - begin) * p * sizeof(double));
    } else if (m.row_stride == 1) {
      // Fortran order: transposed in tiles of rows, so that both sides stay in cache.
      constexpr std::size_t kTile = 64;
      for (std::size_t i0 = begin; i0 < end; i0 += kTile) {
        const std::size_t i1 = std::min(end, i0 + kTile);
        if (leading_ones) {
          for (std::size_t i = i0; i < i1; ++i) out[i * p] = 1.0;
        }
        for (std::size_t j = 0; j < cols; ++j) {
          // The index is signed so that a negative stride walks backwards through the source.
          const double* col = m.data + static_cast<std::int64_t>(j) * m.col_stride;
          for (std::size_t i = i0; i < i1; ++i) out[i * p + lead + j] = col[i];
        }
      }
    } else {
      for (std::size_t i = begin; i < end; ++i) {
        const double* src = m.data + static_cast<std::int64_t>(i) * m.row_stride;
        double* dst = out + i * p;
        if (leading_ones) *dst++ = 1.0;
        if (m.col_stride == 1) {
          std::memcpy(dst, src, cols * sizeof(double));
        } else {
          for (std::size_t j = 0; j < cols; ++j) dst[j] = src[static_cast<std::int64_t>(j) * m.col_stride];
        }
      }
    }
    // The check reads the copied values, not the source, so it vouches for what the matrix will
    // hold.
    return all_finite(std::span<const double>(out + begin * p, (end - begin) * p));
  };
  // Large matrices are copied in blocks of rows on the pool (the copy is bound by memory
  // and by the first touch of the new pages, both of which spread over the cores).
  const bool finite = for_row_blocks(n, p, copy_rows);
  if (!finite) return fail(not_finite_or_cancelled());
  x.values_ = std::move(values);
  return x;
}

std::uint64_t DesignInput::n_rows() const noexcept {
  if (const auto* rows = std::get_if<std::vector<std::vector<double>>>(&src_)) return rows->size();
  return std::get<StridedMatrix>(src_).n;
}

std::uint64_t DesignInput::n_cols() const noexcept {
  // Only the first row is measured; rows of other lengths are found later, in from_rows.
  if (const auto* rows = std::get_if<std::vector<std::vector<double>>>(&src_)) {
    return rows->empty() ? 0 : rows->front().size();
  }
  return std::get<StridedMatrix>(src_).p;
}

// Callable on an rvalue only, as the rows are moved out and consumed. count_ones affects only the
// messages for rows, and columns only strided input.
Result<DenseX> DesignInput::build(bool leading_ones, bool count_ones, bool columns) && {
  if (auto* rows = std::get_if<std::vector<std::vector<double>>>(&src_)) {
    return DenseX::from_rows(std::move(*rows), leading_ones, count_ones);
  }
  return DenseX::from_strided(std::get<StridedMatrix>(src_), leading_ones, columns);
}

// Meant for column-major storage: with ld_ at 0 every column would be read from the place of the
// first.
void DenseX::gather_rows(std::size_t first, std::size_t count, double* out) const noexcept {
  const auto gather = kr::compute::cpu_has_avx() ? &column_runs::gather_avx : &column_runs::gather_portable;
  gather(values_.get(), ld_, static_cast<std::size_t>(p), first, count, out);
}

namespace column_runs {

void gather_portable(const double* x, std::size_t ld, std::size_t p, std::size_t first, std::size_t count,
                     double* out) noexcept {
  // Four columns at a time, each row written in runs of four.
  std::size_t j = 0;
  for (; j + 4 <= p; j += 4) {
    const double* c0 = x + j * ld + first;
    const double* c1 = c0 + ld;
    const double* c2 = c1 + ld;
    const double* c3 = c2 + ld;
    for (std::size_t i = 0; i < count; ++i) {
      // Row i of the output starts at i * p, so the output is packed whatever the distance between
      // the source columns.
      double* o = out + i * p + j;
      o[0] = c0[i];
      o[1] = c1[i];
      o[2] = c2[i];
      o[3] = c3[i];
    }
  }
  for (; j < p; ++j) {
    const double* c = x + j * ld + first;
    for (std::size_t i = 0; i < count; ++i) out[i * p + j] = c[i];
  }
}

// Overwrites eta rather than adding to it. Going column by column still adds each row's terms in
// the order b0, column 0, column 1 and so on.
void predictors_portable(const double* x, std::size_t ld, std::size_t p, std::size_t first, std::size_t count,
                         const double* beta, double b0, double* eta) noexcept {
  std::fill(eta, eta + count, b0);
  std::size_t j = 0;
  for (; j + 4 <= p; j += 4) {
    const double* c0 = x + j * ld + first;
    const double* c1 = c0 + ld;
    const double* c2 = c1 + ld;
    const double* c3 = c2 + ld;
    const double b_0 = beta[j], b_1 = beta[j + 1], b_2 = beta[j + 2], b_3 = beta[j + 3];
    for (std::size_t r = 0; r < count; ++r) {
      double e = eta[r];
      // Four separate additions, not one sum of products: grouping would change the rounding.
      // Adding -1e16 and then 1 to 1e16 gives 1, while adding their rounded sum gives 0, and the
      // result would no longer match linear_predictor.
      e += c0[r] * b_0;
      e += c1[r] * b_1;
      e += c2[r] * b_2;
      e += c3[r] * b_3;
      eta[r] = e;
    }
  }
  for (; j < p; ++j) {
    const double* c = x + j * ld + first;
    const double b = beta[j];
    for (std::size_t r = 0; r < count; ++r) eta[r] += c[r] * b;
  }
}

}  // namespace column_runs

// beta starts at the first column's coefficient; the intercept goes in as b0, 0 without one.
void column_predictors(const DenseX& x, std::size_t first, std::size_t count, const double* beta, double b0,
                       double* eta) noexcept {
  const auto kernel = kr::compute::cpu_has_avx() ? &column_runs::predictors_avx : &column_runs::predictors_portable;
  kernel(x.col(0), x.col_stride(), static_cast<std::size_t>(x.p), first, count, beta, b0, eta);
}

std::size_t DenseX::row_tile() const noexcept {
  // Rounded down to a multiple of 64 rows: p = 10 gives 1638, then 1600. From p = 257 the quotient
  // falls below 64 and rounds to 0, so the minimum of 64 rows applies. p must not be 0.
  const std::size_t rows = (std::size_t{16384} / static_cast<std::size_t>(p)) / 64 * 64;
  return std::max<std::size_t>(64, rows);
}

Result<void> validate_xy_dims(std::uint64_t n, std::uint64_t p, std::uint64_t x_len, std::uint64_t y_len) {
  if (n == 0) return fail(Error::validation("X/y must be non-empty"));
  if (p == 0) return fail(Error::validation("X must have at least 1 feature column"));
  if (x_len != n * p) {
    return fail(Error::validation("X has wrong length: expected n*p=" + std::to_string(n * p) + ", got " +
                                  std::to_string(x_len)));
  }
  if (y_len != n) {
    return fail(Error::validation("y has wrong length: expected n=" + std::to_string(n) + ", got " +
                                  std::to_string(y_len)));
  }
  return {};
}

std::vector<std::string> coefficient_names(std::uint64_t p, bool include_intercept) {
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(p + (include_intercept ? 1 : 0)));
  if (include_intercept) names.emplace_back("intercept");
  // Numbering starts at 1 with or without an intercept, so beta1 sits at index 1 or at index 0.
  for (std::uint64_t j = 1; j <= p; ++j) names.push_back("beta" + std::to_string(j));
  return names;
}

Result<void> check_param_count(std::span<const double> params, std::uint64_t dim) {
  if (params.size() != dim) {
    return fail(Error::validation("expected " + std::to_string(dim) + " parameters, got " +
                                  std::to_string(params.size())));
  }
  return {};
}

Result<void> check_params(std::span<const double> params, std::uint64_t dim) {
  if (auto ok = check_param_count(params, dim); !ok) return ok;
  if (!all_finite(params)) return fail(Error::validation("params must contain only finite values"));
  return {};
}

std::string too_many_groups() { return "n_groups must be <= " + std::to_string(kMaxGroups); }

namespace {

// Each column's sum of op(value), in row order within each block of rows.
template <class Op>
std::vector<double> column_sums(const DenseX& x, Op op) {
  // The accumulator's grad array serves as p running sums, one for each column.
  const RowSum total = sum_rows(x.n, x.p, x.p, [&](std::size_t begin, std::size_t end, RowSum& acc) {
    double* s = acc.grad.data();
    if (x.col_major()) {
      // Each column's sum runs over its rows in order, as the row loop's does.
      const auto term = [&](const double* c, std::size_t r) { return op(c[r]); };
      // With groups of one row no remainder is left, so the same term fills both roles.
      add_column_sums<1>(x, begin, end - begin, s, term, term);
      return;
    }
    for (std::size_t i = begin; i < end; ++i) {
      const double* row = x.row(i);
      for (std::size_t j = 0; j < x.p; ++j) s[j] += op(row[j]);
    }
  });
  return total.grad;
}

}  // namespace

// A column holding 2 and -2 has a sum of squares of 8, a root mean square of 2 and a scale of 0.5.
std::vector<double> coefficient_scales(const DenseX& x, bool implicit_intercept) {
  const std::vector<double> sums = column_sums(x, [](double v) { return v * v; });
  std::vector<double> out;
  out.reserve(x.p + (implicit_intercept ? 1 : 0));
  if (implicit_intercept) out.push_back(1.0);
  for (std::size_t j = 0; j < x.p; ++j) {
    const double rms = std::sqrt(sums[j] / static_cast<double>(x.n));
    // Finite values can still square to infinity (1e200) or to zero (1e-200); the scale then falls
    // back to 1, so it is always finite and positive.
    out.push_back(rms > 0.0 && std::isfinite(rms) ? 1.0 / rms : 1.0);
  }
  return out;
}

std::vector<double> column_means(const DenseX& x, bool implicit_intercept) {
  const std::vector<double> sums = column_sums(x, [](double v) { return v; });
  std::vector<double> out;
  out.reserve(x.p + (implicit_intercept ? 1 : 0));
  if (implicit_intercept) out.push_back(1.0);
  for (std::size_t j = 0; j < x.p; ++j) {
    const double m = sums[j] / static_cast<double>(x.n);
    // A sum of finite values can overflow, as two entries of 1e308 do; the mean is then given as
    // 0.
    out.push_back(std::isfinite(m) ? m : 0.0);
  }
  return out;
}

// True for an empty span; stops at the first infinity or NaN.
bool all_finite(std::span<const double> values) noexcept {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace kr::models::regression
