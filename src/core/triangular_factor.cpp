#include "core/triangular_factor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Core>
#include <Eigen/Householder>
#include <Eigen/QR>

namespace kr::core {

std::optional<TriangularFactor> triangular_factor(std::span<const StridedColumn> columns, std::size_t n_rows,
                                                  std::size_t k, bool (*cancelled)() noexcept) {
  using Matrix = Eigen::MatrixXd;
  TriangularFactor f;
  f.k = k;
  f.w = columns.size();
  const auto w = static_cast<Eigen::Index>(f.w);
  const auto n = static_cast<Eigen::Index>(n_rows);
  const Eigen::Index block = std::max<Eigen::Index>(4 * w, 1024);
  // take(j, r, m) for each column j of each block of rows [r, r + m), with a look for a cancel
  // before each block; false when cancelled.
  const auto by_blocks = [&](auto&& take) {
    for (Eigen::Index r = 0; r < n; r += block) {
      if (cancelled()) return false;
      const Eigen::Index m = std::min(block, n - r);
      for (std::size_t j = 0; j < f.w; ++j) take(j, r, m);
    }
    return true;
  };
  // f(i, v) for the values v of column j in rows r + i of [r, r + m), in order.
  const auto each = [&](std::size_t j, Eigen::Index r, Eigen::Index m, auto&& f) {
    const StridedColumn& c = columns[j];
    if (!c.data) {
      for (Eigen::Index i = 0; i < m; ++i) f(i, 1.0);
      return;
    }
    const double* v = c.data + static_cast<std::size_t>(r) * c.stride;
    if (c.stride == 1) {
      for (Eigen::Index i = 0; i < m; ++i) f(i, v[i]);
    } else {
      for (Eigen::Index i = 0; i < m; ++i) f(i, v[static_cast<std::size_t>(i) * c.stride]);
    }
  };
  std::vector<double> top(f.w, 0.0);
  const bool scanned = by_blocks([&](std::size_t j, Eigen::Index r, Eigen::Index m) {
    // fmax's semantics (a NaN is passed over) in a compare that the compiler keeps inline,
    // where std::fmax is a library call per value.
    double t = top[j];
    each(j, r, m, [&](Eigen::Index, double v) {
      const double a = std::fabs(v);
      t = a > t ? a : t;
    });
    top[j] = t;
  });
  if (!scanned) return std::nullopt;
  f.unit.assign(f.w, 1.0);
  for (std::size_t j = 0; j < f.w; ++j)
    if (top[j] > 0.0) f.unit[j] = std::ldexp(1.0, std::ilogb(top[j]));
  // The factor so far in the top w rows (zero before the first block), the block under it.
  Matrix work = Matrix::Zero(w + block, w);
  Eigen::HouseholderQR<Matrix> qr(w + block, w);
  const bool factored = by_blocks([&](std::size_t j, Eigen::Index r, Eigen::Index m) {
    const double unit = f.unit[j];
    const auto jj = static_cast<Eigen::Index>(j);
    double* out = &work(w, jj);
    each(j, r, m, [&](Eigen::Index i, double v) { out[i] = v / unit; });
    if (j + 1 < f.w) return;
    qr.compute(work.topRows(w + m));
    work.topRows(w) = qr.matrixQR().topRows(w).triangularView<Eigen::Upper>();
  });
  if (!factored) return std::nullopt;
  f.r.assign(f.w * f.w, 0.0);
  for (Eigen::Index i = 0; i < w; ++i)
    for (Eigen::Index j = i; j < w; ++j) f.r[static_cast<std::size_t>(i * w + j)] = work(i, j);
  return f;
}

namespace {

using Matrix = Eigen::MatrixXd;

// The column-pivoted QR of the leading lead x lead block of R with unit columns, and the norms
// it divided them by; nothing when a column is zero or of a rank below lead: a column that the
// others span up to rounding leaves a pivot (the root of its 1 - R^2 on the columns before it)
// of the order of the rounding of its rows.
struct Pivoted {
  Eigen::ColPivHouseholderQR<Matrix> qr;
  Eigen::VectorXd norms;
};
std::optional<Pivoted> pivoted(const TriangularFactor& f, std::size_t lead, std::size_t n_rows) {
  const auto kk = static_cast<Eigen::Index>(lead);
  Matrix r = Matrix::Zero(kk, kk);
  for (Eigen::Index i = 0; i < kk; ++i) {
    const auto row = static_cast<std::size_t>(i) * f.w;
    for (Eigen::Index j = i; j < kk; ++j) r(i, j) = f.r[row + static_cast<std::size_t>(j)];
  }
  Pivoted p;
  p.norms = r.colwise().norm().transpose();
  if (!(p.norms.minCoeff() > 0.0)) return std::nullopt;
  r = r * p.norms.cwiseInverse().asDiagonal();
  p.qr.compute(r);
  const double eps = std::numeric_limits<double>::epsilon();
  p.qr.setThreshold(eps * (4.0 * std::sqrt(static_cast<double>(n_rows)) + static_cast<double>(lead)));
  if (p.qr.rank() < kk) return std::nullopt;
  return p;
}

}  // namespace

bool factor_has_full_rank(const TriangularFactor& f, std::size_t lead, std::size_t n_rows) {
  return lead == 0 || pivoted(f, lead, n_rows).has_value();
}

std::optional<std::vector<double>> pivoted_coefficients(const TriangularFactor& f, std::size_t lead, std::size_t c,
                                                        std::size_t n_rows) {
  const auto p = pivoted(f, lead, n_rows);
  if (!p) return std::nullopt;
  const std::size_t col = f.k + c;
  Eigen::VectorXd rhs(static_cast<Eigen::Index>(lead));
  for (std::size_t i = 0; i < lead; ++i) rhs(static_cast<Eigen::Index>(i)) = f.r[i * f.w + col];
  const Eigen::VectorXd b = p->qr.solve(rhs);
  std::vector<double> out(lead);
  for (std::size_t j = 0; j < lead; ++j) {
    const auto jj = static_cast<Eigen::Index>(j);
    out[j] = b(jj) / p->norms(jj) * (f.unit[col] / f.unit[j]);
  }
  return out;
}

}  // namespace kr::core
