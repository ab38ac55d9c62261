#include "econometrics/dense.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <Eigen/Core>

#include "core/gram_rank.hpp"
#include "platform/cancel.hpp"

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

std::vector<double> gram(ColumnMatrix x) {
  std::vector<double> out(x.k * x.k, 0.0);
  if (x.k == 0 || x.n == 0) return out;
  const auto k = static_cast<Eigen::Index>(x.k);
  Eigen::Map<RowSquare> g(out.data(), k, k);
  const ConstCols all = as_eigen(x);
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

std::vector<double> cross(ColumnMatrix x, const double* v) {
  std::vector<double> out(x.k, 0.0);
  if (x.k == 0 || x.n == 0) return out;
  Eigen::Map<Eigen::VectorXd> r(out.data(), static_cast<Eigen::Index>(x.k));
  r.noalias() = as_eigen(x).transpose() * Eigen::Map<const Eigen::VectorXd>(v, static_cast<Eigen::Index>(x.n));
  return out;
}

std::optional<std::vector<double>> invert(std::vector<double> a, std::size_t k) {
  // Doolittle LU with row pivoting on the largest magnitude, then one solve per column of
  // the identity. Only a pivot of exactly zero is refused.
  std::vector<std::size_t> perm(k);
  for (std::size_t i = 0; i < k; ++i) perm[i] = i;
  for (std::size_t c = 0; c < k; ++c) {
    std::size_t p = c;
    double best = std::fabs(a[c * k + c]);
    for (std::size_t r = c + 1; r < k; ++r) {
      const double m = std::fabs(a[r * k + c]);
      if (m > best) {
        best = m;
        p = r;
      }
    }
    if (a[p * k + c] == 0.0) return std::nullopt;
    if (p != c) {
      for (std::size_t j = 0; j < k; ++j) std::swap(a[p * k + j], a[c * k + j]);
      std::swap(perm[p], perm[c]);
    }
    const double pivot = a[c * k + c];
    for (std::size_t r = c + 1; r < k; ++r) {
      const double f = a[r * k + c] / pivot;
      a[r * k + c] = f;
      if (f == 0.0) continue;
      for (std::size_t j = c + 1; j < k; ++j) a[r * k + j] -= f * a[c * k + j];
    }
  }
  std::vector<double> inv(k * k, 0.0);
  std::vector<double> col(k);
  for (std::size_t e = 0; e < k; ++e) {
    // Solve L U x = P e_e: row i of P e_e is 1 where perm[i] == e.
    for (std::size_t i = 0; i < k; ++i) col[i] = perm[i] == e ? 1.0 : 0.0;
    for (std::size_t i = 0; i < k; ++i) {
      double s = col[i];
      for (std::size_t j = 0; j < i; ++j) s -= a[i * k + j] * col[j];
      col[i] = s;
    }
    for (std::size_t i = k; i-- > 0;) {
      double s = col[i];
      for (std::size_t j = i + 1; j < k; ++j) s -= a[i * k + j] * col[j];
      col[i] = s / a[i * k + i];
    }
    for (std::size_t i = 0; i < k; ++i) inv[i * k + e] = col[i];
  }
  return inv;
}

std::vector<double> mat_vec(const std::vector<double>& a, std::size_t k, const std::vector<double>& v) {
  std::vector<double> out(k, 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < k; ++j) s += a[i * k + j] * v[j];
    out[i] = s;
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

// Rounding below zero is clamped; an undefined variance (NaN) stays NaN.
double clamped_sqrt(double v) noexcept { return v > 0.0 ? std::sqrt(v) : (std::isnan(v) ? v : 0.0); }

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

std::optional<LeastSquares> least_squares(ColumnMatrix x, const double* v) {
  std::vector<double> xx = gram(x);
  // A column the others span leaves a pivot of rounding that the inversion takes for a number.
  if (!core::gram_has_full_rank(xx, x.k, x.n)) return std::nullopt;
  auto bread = invert(std::move(xx), x.k);
  if (!bread) return std::nullopt;
  LeastSquares out;
  out.beta = mat_vec(*bread, x.k, cross(x, v));
  out.resid = residuals(x, v, out.beta);
  out.bread = std::move(*bread);
  return out;
}

}  // namespace kr::econometrics
