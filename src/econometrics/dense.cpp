#include "econometrics/dense.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/Core>

#include "core/gram_rank.hpp"
#include "core/try.hpp"
#include "platform/cancel.hpp"
#include "platform/pool.hpp"

namespace kr::econometrics {

namespace {

using ConstCols = Eigen::Map<const Eigen::MatrixXd>;
using RowSquare = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

ConstCols as_eigen(ColumnMatrix x) {
  return ConstCols(x.data, static_cast<Eigen::Index>(x.n), static_cast<Eigen::Index>(x.k));
}

}  // namespace

void append_columns(std::vector<double>& cols, std::span<const double> rows, std::size_t n, std::size_t k) {
  const std::size_t base = cols.size();
  cols.resize(base + n * k);
  double* out = cols.data() + base;
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = rows.data() + i * k;
    for (std::size_t j = 0; j < k; ++j) out[j * n + i] = row[j];
  }
}

std::vector<double> gram(ColumnMatrix x, std::span<const double> column_scale) {
  std::vector<double> out(x.k * x.k, 0.0);
  if (x.k == 0 || x.n == 0) return out;
  const auto k = static_cast<Eigen::Index>(x.k);
  Eigen::Map<RowSquare> g(out.data(), k, k);
  const ConstCols all = as_eigen(x);
  if (!column_scale.empty()) {
    const Eigen::Map<const Eigen::VectorXd> s(column_scale.data(), k);
    for (Eigen::Index r = 0; r < all.rows(); r += static_cast<Eigen::Index>(kGramBlockRows)) {
      if (r > 0 && platform::cancel::cancelled()) break;
      const Eigen::Index m = std::min<Eigen::Index>(static_cast<Eigen::Index>(kGramBlockRows), all.rows() - r);
      const Eigen::MatrixXd block = all.middleRows(r, m) * s.asDiagonal();
      g.noalias() += block.transpose() * block;
    }
    return out;
  }
  if (x.n <= kGramBlockRows) {
    g.noalias() = all.transpose() * all;
    return out;
  }
  // Long designs in blocks of rows, with a look for a cancel between blocks (one product of
  // millions of rows takes seconds); a cancelled product is left partial.
  for (Eigen::Index r = 0; r < all.rows(); r += static_cast<Eigen::Index>(kGramBlockRows)) {
    if (platform::cancel::cancelled()) break;
    const Eigen::Index m = std::min<Eigen::Index>(static_cast<Eigen::Index>(kGramBlockRows), all.rows() - r);
    g.noalias() += all.middleRows(r, m).transpose() * all.middleRows(r, m);
  }
  return out;
}

std::vector<double> residuals(ColumnMatrix x, const double* v, const std::vector<double>& b) {
  std::vector<double> e(v, v + x.n);
  for (std::size_t j = 0; j < x.k; ++j) {
    const double* col = x.column(j);
    const double bj = b[j];
    for (std::size_t i = 0; i < x.n; ++i) e[i] -= col[i] * bj;
  }
  return e;
}

namespace {

// hi + lo == a exactly, each half with at most 26 significant bits (Veltkamp's split).
inline void split(double a, double& hi, double& lo) noexcept {
  const double c = 134217729.0 * a;  // 2^27 + 1
  hi = c - (c - a);
  lo = a - hi;
}

}  // namespace

std::vector<double> compensated_residuals(ColumnMatrix x, const double* v, const std::vector<double>& b) {
  const std::size_t n = x.n;
  std::vector<double> s(v, v + n);
  std::vector<double> err(n, 0.0);
  for (std::size_t j = 0; j < x.k; ++j) {
    const double* col = x.column(j);
    const double bj = -b[j];
    double bh, bl;
    split(bj, bh, bl);
    for (std::size_t i = 0; i < n; ++i) {
      // p + pe == col[i] * bj exactly, then t + te == s + p exactly.
      const double p = col[i] * bj;
      double ah, al;
      split(col[i], ah, al);
      const double pe = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
      const double t = s[i] + p;
      const double z = t - s[i];
      const double te = (s[i] - (t - z)) + (p - z);
      s[i] = t;
      err[i] += pe + te;
    }
  }
  std::vector<double> out = residuals(x, v, b);
  for (std::size_t i = 0; i < n; ++i) {
    const double e = s[i] + err[i];
    if (std::isfinite(e)) out[i] = e;
  }
  return out;
}

// Rounding below zero is clamped; an undefined variance (NaN) stays NaN.
double clamped_sqrt(double v) noexcept { return v > 0.0 ? std::sqrt(v) : (std::isnan(v) ? v : 0.0); }

double power_of_two_scale(std::span<const double> v) noexcept {
  double big = 0.0;
  for (const double x : v) big = std::fmax(big, std::fabs(x));
  if (std::isnormal(big)) return std::ldexp(1.0, std::ilogb(big));
  // Subnormal values (y near 1e-310) are taken in units of the smallest normal power of two,
  // whose inverse is still a double: in their own units their squares were 0 (se 0, t NaN).
  return big > 0.0 && std::isfinite(big) ? std::numeric_limits<double>::min() : 1.0;
}

double SumOfSquares::root_over(double d) const noexcept {
  return d > 0.0 ? clamped_sqrt(in_units / d) * unit : std::numeric_limits<double>::quiet_NaN();
}

namespace {

// The sum of squares of term(i), i < n, in units of the largest |term(i)|.
template <class Term>
SumOfSquares scaled_squares(std::size_t n, Term term) {
  double big = 0.0;
  for (std::size_t i = 0; i < n; ++i) big = std::fmax(big, std::fabs(term(i)));
  const double single[] = {big};
  SumOfSquares out;
  out.unit = power_of_two_scale(single);
  for (std::size_t i = 0; i < n; ++i) {
    const double e = term(i) / out.unit;
    out.in_units += e * e;
  }
  return out;
}

}  // namespace

SumOfSquares sum_of_squares(std::span<const double> v, double centre) {
  return scaled_squares(v.size(), [&](std::size_t i) { return v[i] - centre; });
}

SumOfSquares sum_of_squared_differences(std::span<const double> a, std::span<const double> b) {
  return scaled_squares(a.size(), [&](std::size_t i) { return a[i] - b[i]; });
}

DenseIds dense_ids(std::span<const std::uint64_t> ids) {
  // Open addressing with linear probing over a power-of-two table kept at most half full.
  DenseIds out;
  out.index.resize(ids.size());
  std::size_t cap = 16;
  std::vector<std::uint64_t> keys(cap);
  std::vector<std::uint32_t> vals(cap, UINT32_MAX);
  auto slot_of = [&](std::uint64_t key, std::size_t mask) {
    std::size_t h = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
    while (vals[h] != UINT32_MAX && keys[h] != key) h = (h + 1) & mask;
    return h;
  };
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::uint64_t key = ids[i];
    std::size_t h = slot_of(key, cap - 1);
    if (vals[h] == UINT32_MAX) {
      if (2 * (out.n_levels + 1) > cap) {
        std::vector<std::uint64_t> old_keys = std::move(keys);
        std::vector<std::uint32_t> old_vals = std::move(vals);
        cap *= 2;
        keys.assign(cap, 0);
        vals.assign(cap, UINT32_MAX);
        for (std::size_t s = 0; s < old_vals.size(); ++s) {
          if (old_vals[s] == UINT32_MAX) continue;
          const std::size_t t = slot_of(old_keys[s], cap - 1);
          keys[t] = old_keys[s];
          vals[t] = old_vals[s];
        }
        h = slot_of(key, cap - 1);
      }
      keys[h] = key;
      vals[h] = static_cast<std::uint32_t>(out.n_levels++);
    }
    out.index[i] = vals[h];
  }
  return out;
}

}  // namespace kr::econometrics

namespace kr::econometrics {

std::string product_text(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  if (p == 0) return "0";
  std::string digits;
  while (p != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(p % 10)));
    p /= 10;
  }
  return std::string(digits.rbegin(), digits.rend());
}

bool length_is_product(std::uint64_t length, std::uint64_t a, std::uint64_t b) noexcept {
  return static_cast<unsigned __int128>(a) * b == length;
}

}  // namespace kr::econometrics

namespace kr::econometrics {

std::optional<TriangularFactor> triangular_factor(ColumnMatrix x, std::span<const double* const> rhs) {
  std::vector<core::StridedColumn> columns;
  columns.reserve(x.k + rhs.size());
  for (std::size_t j = 0; j < x.k; ++j) columns.push_back({x.column(j), 1});
  for (const double* v : rhs) columns.push_back({v, 1});
  return core::triangular_factor(columns, x.n, x.k, platform::cancel::cancelled, platform::detail::run_indexed);
}

namespace {

// Solves the leading lead x lead block of R (row by row, width w) for b in place.
bool back_substitute(const TriangularFactor& f, std::size_t lead, std::vector<double>& b) {
  for (std::size_t i = lead; i-- > 0;) {
    const double d = f.r[i * f.w + i];
    if (d == 0.0 || !std::isfinite(d)) return false;
    double s = b[i];
    for (std::size_t j = i + 1; j < lead; ++j) s -= f.r[i * f.w + j] * b[j];
    b[i] = s / d;
  }
  return true;
}

}  // namespace

std::optional<std::vector<double>> factor_coefficients(const TriangularFactor& f, std::size_t lead, std::size_t c) {
  const std::size_t col = f.k + c;
  std::vector<double> b(lead);
  for (std::size_t i = 0; i < lead; ++i) b[i] = f.r[i * f.w + col];
  if (!back_substitute(f, lead, b)) return std::nullopt;
  for (std::size_t j = 0; j < lead; ++j) b[j] = core::rescale_by_units(b[j], f.unit[col], f.unit[j]);
  return b;
}

std::optional<std::vector<double>> factor_fit(const TriangularFactor& f, ColumnMatrix x, std::size_t lead,
                                              std::size_t c, const double* v) {
  const std::size_t col = f.k + c;
  std::vector<double> b(lead);
  for (std::size_t i = 0; i < lead; ++i) b[i] = f.r[i * f.w + col];
  if (!back_substitute(f, lead, b)) return std::nullopt;
  // In units of right-hand side c, each column over its own: every division is exact, and the
  // terms are those of X b over unit_c, so the sums round as they would at unit size.
  const double v_scale = 1.0 / f.unit[col];
  const double sign = v ? -1.0 : 1.0;
  std::vector<double> e(x.n, 0.0);
  if (v)
    for (std::size_t i = 0; i < x.n; ++i) e[i] = v[i] * v_scale;
  for (std::size_t j = 0; j < lead; ++j) {
    const double* xc = x.column(j);
    const double scale = 1.0 / f.unit[j];
    const double bj = sign * b[j];
    for (std::size_t i = 0; i < x.n; ++i) e[i] += (xc[i] * scale) * bj;
  }
  const double v_unit = f.unit[col];
  for (double& ei : e) ei *= v_unit;
  return e;
}

std::vector<double> factor_bread(const TriangularFactor& f, std::vector<double>* diagonal_in_units) {
  // Row i of R^-T is column i of R^-1: S = R^-1 solved column by column of the identity,
  // then (X'X)^-1 = S S' over unit_i unit_j.
  const std::size_t k = f.k;
  std::vector<double> inv(k * k, 0.0);  // R^-1, row by row (upper)
  std::vector<double> e(k);
  for (std::size_t c = 0; c < k; ++c) {
    std::fill(e.begin(), e.end(), 0.0);
    e[c] = 1.0;
    back_substitute(f, c + 1, e);
    for (std::size_t i = 0; i <= c; ++i) inv[i * k + c] = e[i];
  }
  std::vector<double> out(k * k, 0.0);
  if (diagonal_in_units) diagonal_in_units->assign(k, 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = i; j < k; ++j) {
      double s = 0.0;
      for (std::size_t l = j; l < k; ++l) s += inv[i * k + l] * inv[j * k + l];
      if (diagonal_in_units && i == j) (*diagonal_in_units)[i] = s;
      s = core::rescale_by_units(core::rescale_by_units(s, 1.0, f.unit[i]), 1.0, f.unit[j]);
      out[i * k + j] = s;
      out[j * k + i] = s;
    }
  }
  return out;
}

std::vector<double> classical_standard_errors(const TriangularFactor& f, std::span<const double> bread_diagonal_in_units,
                                              const SumOfSquares& rss, double dof) {
  const double sigma2_in_units = dof > 0.0 ? rss.in_units / dof : std::numeric_limits<double>::quiet_NaN();
  std::vector<double> se(f.k);
  for (std::size_t j = 0; j < f.k; ++j)
    se[j] = core::rescale_by_units(clamped_sqrt(sigma2_in_units * bread_diagonal_in_units[j]), rss.unit, f.unit[j]);
  return se;
}

Result<void> coefficients_in_range(std::span<const double> beta) {
  for (std::size_t j = 0; j < beta.size(); ++j)
    if (!std::isfinite(beta[j]))
      return fail(Error::computation("the coefficient of column " + std::to_string(j) +
                                     " lies beyond the double range: rescale its regressor"));
  return {};
}

Result<std::optional<LeastSquares>> least_squares(ColumnMatrix x, const double* v) {
  // A column the others span leaves a pivot of rounding that a solve takes for a number. The
  // test scales X'X to a unit diagonal; its sums are taken of the columns over a power of two
  // near their largest entry (exact), whose squares near 1e±160 in size would leave the doubles
  // (demeaned columns near 1e-200 gave a zero diagonal, called singular).
  std::vector<double> scale(x.k);
  for (std::size_t j = 0; j < x.k; ++j) scale[j] = 1.0 / power_of_two_scale({x.column(j), x.n});
  // Each step is a pass over the rows (a few tenths of a second at 10^7): a cancel between
  // them ends the solve (its callers look for the cancel before reading "singular").
  const auto stop = [] { return platform::cancel::cancelled(); };
  if (!core::gram_has_full_rank(gram(x, scale), x.k, x.n) || stop()) return std::nullopt;
  const double* const rhs[] = {v};
  auto f = triangular_factor(x, rhs);
  if (!f || stop()) return std::nullopt;
  auto beta = factor_coefficients(*f, x.k, 0);
  if (!beta) return std::nullopt;
  KR_TRY(coefficients_in_range(*beta));
  LeastSquares out;
  out.beta = std::move(*beta);
  out.resid = residuals(x, v, out.beta);
  if (stop()) return std::nullopt;
  out.rss = sum_of_squares(out.resid);
  out.bread = factor_bread(*f, &out.bread_diagonal_in_units);
  out.factor = std::move(*f);
  return std::optional<LeastSquares>(std::move(out));
}

}  // namespace kr::econometrics
