#include "optimize/arrow_cholesky.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace kr::optimize {

namespace {

using Eigen::MatrixXd;

bool pivots_positive(const Eigen::LLT<MatrixXd>& llt) {
  if (llt.info() != Eigen::Success) return false;
  const MatrixXd& l = llt.matrixLLT();
  for (Eigen::Index i = 0; i < l.rows(); ++i) {
    if (!(l(i, i) > 0.0)) return false;
  }
  return true;
}

Eigen::Index ix(std::size_t i) noexcept { return static_cast<Eigen::Index>(i); }

}  // namespace

std::optional<ArrowShape> arrow_shape(const ArrowView& a) {
  const std::size_t m = a.size();
  if (m < kArrowMin) return std::nullopt;
  const core::ArrowMatrix& h = *a.h;
  ArrowShape s;
  s.local_rows.resize(m);
  s.is_global.assign(m, 0);
  for (std::size_t c = 0; c < m; ++c) {
    if (h.is_global(a.idx[c])) {
      s.is_global[c] = 1;
      s.globals.push_back(c);
    }
  }
  std::vector<std::size_t> block_of(h.blocks().size(), m);
  for (std::size_t c = 0; c < m; ++c) {
    if (s.is_global[c]) continue;
    const std::uint32_t b = h.block_of(a.idx[c]);
    if (block_of[b] == m) {
      block_of[b] = s.blocks.size();
      s.blocks.emplace_back();
    }
    s.blocks[block_of[b]].push_back(c);
  }
  for (std::size_t c = 0; c < m; ++c) {
    if (s.is_global[c]) continue;
    const auto& blk = s.blocks[block_of[h.block_of(a.idx[c])]];
    auto& rows = s.local_rows[c];
    rows.reserve(blk.size() + s.globals.size());
    std::merge(blk.begin(), blk.end(), s.globals.begin(), s.globals.end(), std::back_inserter(rows));
  }
  return s;
}

template <class View>
ArrowFactor arrow_entries(const View& a, const ArrowShape& s) {
  ArrowFactor f;
  f.shape = &s;
  const auto k = ix(s.globals.size());
  for (const auto& blk : s.blocks) {
    f.block_first.push_back(f.local.size());
    f.local.insert(f.local.end(), blk.begin(), blk.end());
  }
  f.block_first.push_back(f.local.size());
  const auto nl = ix(f.local.size());
  double largest = 0.0;
  bool finite = true;
  f.b.resize(nl, k);
  // Row after row: a local parameter's couplings to the globals are stored together.
  for (Eigen::Index r = 0; r < nl; ++r) {
    const std::size_t lr = f.local[static_cast<std::size_t>(r)];
    for (Eigen::Index g = 0; g < k; ++g) f.b(r, g) = a.local_global(lr, s.globals[static_cast<std::size_t>(g)]);
  }
  finite = finite && f.b.allFinite();
  f.block_entries.resize(s.blocks.size());
  for (std::size_t c = 0; c < s.blocks.size(); ++c) {
    const auto& blk = s.blocks[c];
    const auto q = ix(blk.size());
    MatrixXd& w = f.block_entries[c];
    w.resize(q, q);
    for (Eigen::Index j = 0; j < q; ++j)
      for (Eigen::Index i = 0; i < q; ++i) w(i, j) = a.in_block(blk[static_cast<std::size_t>(i)], blk[static_cast<std::size_t>(j)]);
    finite = finite && w.allFinite();
    for (Eigen::Index i = 0; i < q; ++i) largest = std::fmax(largest, std::fabs(w(i, i)));
  }
  MatrixXd& sc = f.global_entries;
  sc.resize(k, k);
  for (Eigen::Index j = 0; j < k; ++j)
    for (Eigen::Index i = 0; i < k; ++i) sc(i, j) = a.global_pair(s.globals[static_cast<std::size_t>(i)], s.globals[static_cast<std::size_t>(j)]);
  finite = finite && sc.allFinite();
  for (Eigen::Index i = 0; i < k; ++i) largest = std::fmax(largest, std::fabs(sc(i, i)));
  f.largest_diagonal = largest;
  f.finite = finite;
  return f;
}

bool arrow_refactor(ArrowFactor& f, double ridge) {
  const auto k = f.global_entries.rows();
  const auto nl = ix(f.local.size());
  f.y.resize(nl, k);
  f.blocks.resize(f.block_entries.size());
  MatrixXd w;
  for (std::size_t c = 0; c < f.block_entries.size(); ++c) {
    w = f.block_entries[c];
    w.diagonal().array() += ridge;
    f.blocks[c].compute(w);
    if (!pivots_positive(f.blocks[c])) return false;
    const auto first = ix(f.block_first[c]);
    const auto q = w.rows();
    f.y.middleRows(first, q) = f.blocks[c].solve(f.b.middleRows(first, q));
  }
  MatrixXd sc = f.global_entries;
  sc.diagonal().array() += ridge;
  if (nl > 0 && k > 0) sc.noalias() -= f.b.transpose() * f.y;
  if (!sc.allFinite()) return false;
  f.schur.compute(sc);
  return k == 0 || pivots_positive(f.schur);
}

template <class View>
std::optional<ArrowFactor> arrow_factor(const View& a, const ArrowShape& s, double ridge) {
  ArrowFactor f = arrow_entries(a, s);
  if (!arrow_refactor(f, ridge)) return std::nullopt;
  return f;
}

Eigen::VectorXd arrow_solve(const ArrowFactor& f, const Eigen::VectorXd& v) {
  const ArrowShape& s = *f.shape;
  const auto nl = ix(f.local.size());
  const auto k = ix(s.globals.size());
  Eigen::VectorXd z(nl), vg(k);
  for (Eigen::Index r = 0; r < nl; ++r) z(r) = v(ix(f.local[static_cast<std::size_t>(r)]));
  for (Eigen::Index g = 0; g < k; ++g) vg(g) = v(ix(s.globals[static_cast<std::size_t>(g)]));
  for (std::size_t c = 0; c < f.blocks.size(); ++c) {
    const auto first = ix(f.block_first[c]);
    const auto q = ix(f.block_first[c + 1] - f.block_first[c]);
    z.segment(first, q) = f.blocks[c].solve(z.segment(first, q));
  }
  Eigen::VectorXd xg = k > 0 ? Eigen::VectorXd(f.schur.solve(vg - f.b.transpose() * z)) : Eigen::VectorXd(0);
  if (k > 0) z -= f.y * xg;
  Eigen::VectorXd out(v.size());
  for (Eigen::Index r = 0; r < nl; ++r) out(ix(f.local[static_cast<std::size_t>(r)])) = z(r);
  for (Eigen::Index g = 0; g < k; ++g) out(ix(s.globals[static_cast<std::size_t>(g)])) = xg(g);
  return out;
}

std::vector<double> arrow_inverse(const ArrowFactor& f) {
  const ArrowShape& s = *f.shape;
  const std::size_t m = s.is_global.size();
  const auto k = ix(s.globals.size());
  const auto nl = ix(f.local.size());
  std::vector<double> out(m * m, 0.0);
  auto at = [&](std::size_t r, std::size_t c) -> double& { return out[c * m + r]; };
  const MatrixXd sinv = k > 0 ? MatrixXd(f.schur.solve(MatrixXd::Identity(k, k))) : MatrixXd(0, 0);
  const MatrixXd w = f.y * sinv;
  for (Eigen::Index j = 0; j < k; ++j) {
    const std::size_t cj = s.globals[static_cast<std::size_t>(j)];
    for (Eigen::Index i = 0; i < k; ++i) at(s.globals[static_cast<std::size_t>(i)], cj) = sinv(i, j);
    for (Eigen::Index r = 0; r < nl; ++r) {
      const std::size_t lr = f.local[static_cast<std::size_t>(r)];
      at(lr, cj) = -w(r, j);
      at(cj, lr) = -w(r, j);
    }
  }
  // The local block Y S^-1 Y^T a panel of columns at a time (no second matrix of the
  // full size), then each block's own inverse added.
  constexpr Eigen::Index kPanel = 128;
  MatrixXd panel;
  for (Eigen::Index c0 = 0; c0 < nl && k > 0; c0 += kPanel) {
    const Eigen::Index width = std::min(kPanel, nl - c0);
    panel.noalias() = w * f.y.middleRows(c0, width).transpose();
    for (Eigen::Index c = 0; c < width; ++c) {
      const std::size_t lc = f.local[static_cast<std::size_t>(c0 + c)];
      for (Eigen::Index r = 0; r < nl; ++r) at(f.local[static_cast<std::size_t>(r)], lc) = panel(r, c);
    }
  }
  for (std::size_t c = 0; c < f.blocks.size(); ++c) {
    const std::size_t first = f.block_first[c];
    const auto q = ix(f.block_first[c + 1] - first);
    const MatrixXd inv = f.blocks[c].solve(MatrixXd::Identity(q, q));
    for (Eigen::Index j = 0; j < q; ++j)
      for (Eigen::Index i = 0; i < q; ++i) at(f.local[first + static_cast<std::size_t>(i)], f.local[first + static_cast<std::size_t>(j)]) += inv(i, j);
  }
  return out;
}

std::vector<double> arrow_inverse_diagonal(const ArrowFactor& f) {
  const ArrowShape& s = *f.shape;
  const auto k = ix(s.globals.size());
  std::vector<double> out(s.is_global.size(), 0.0);
  if (k > 0) {
    const auto lower = f.schur.matrixL();
    const MatrixXd linv = lower.solve(MatrixXd::Identity(k, k));
    for (Eigen::Index g = 0; g < k; ++g) out[s.globals[static_cast<std::size_t>(g)]] = linv.col(g).squaredNorm();
    // L_S^-1 Y^T, a panel of local rows at a time.
    constexpr Eigen::Index kPanel = 512;
    const auto nl = ix(f.local.size());
    MatrixXd panel;
    for (Eigen::Index r0 = 0; r0 < nl; r0 += kPanel) {
      const Eigen::Index width = std::min(kPanel, nl - r0);
      panel = f.y.middleRows(r0, width).transpose();
      lower.solveInPlace(panel);
      for (Eigen::Index r = 0; r < width; ++r) out[f.local[static_cast<std::size_t>(r0 + r)]] = panel.col(r).squaredNorm();
    }
  }
  for (std::size_t c = 0; c < f.blocks.size(); ++c) {
    const std::size_t first = f.block_first[c];
    const auto q = ix(f.block_first[c + 1] - first);
    const MatrixXd inv = f.blocks[c].solve(MatrixXd::Identity(q, q));
    for (Eigen::Index i = 0; i < q; ++i) out[f.local[first + static_cast<std::size_t>(i)]] += inv(i, i);
  }
  return out;
}

template <class View>
Eigen::VectorXd arrow_multiply(const View& a, const ArrowShape& s, const Eigen::VectorXd& v) {
  const std::size_t m = a.size();
  Eigen::VectorXd out = Eigen::VectorXd::Zero(ix(m));
  for (std::size_t c = 0; c < m; ++c) {
    const double vc = v(ix(c));
    if (s.is_global[c]) {
      for (std::size_t r = 0; r < m; ++r) out(ix(r)) += a(r, c) * vc;
    } else {
      for (std::size_t r : s.local_rows[c]) out(ix(r)) += a(r, c) * vc;
    }
  }
  return out;
}

template ArrowFactor arrow_entries(const SymmetricView&, const ArrowShape&);
template ArrowFactor arrow_entries(const ArrowView&, const ArrowShape&);
template std::optional<ArrowFactor> arrow_factor(const SymmetricView&, const ArrowShape&, double);
template std::optional<ArrowFactor> arrow_factor(const ArrowView&, const ArrowShape&, double);
template Eigen::VectorXd arrow_multiply(const SymmetricView&, const ArrowShape&, const Eigen::VectorXd&);
template Eigen::VectorXd arrow_multiply(const ArrowView&, const ArrowShape&, const Eigen::VectorXd&);

}  // namespace kr::optimize
