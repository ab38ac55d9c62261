/*
 * Factors a symmetric matrix whose couplings form an arrow pattern, then solves with it, inverts
 * it or finds just the inverse's diagonal, eliminating the small blocks first, the group borders
 * second and the global columns last. arrow_shape sorts the view's positions into these roles,
 * arrow_entries copies the entries in that order, and arrow_refactor turns the copies into
 * factors. The solve and inverse functions need a refactor that returned true. All stages share
 * one ArrowFactor, which points at the caller's ArrowShape and uses its block and group numbering.
 * Factoring and inverting look for the cancel between pieces of work and report it as false or an
 * empty optional.
 */
#include "optimize/arrow_cholesky.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <utility>

#include "platform/cancel.hpp"
#include "platform/pool.hpp"

namespace kr::optimize {

namespace {

using Eigen::MatrixXd;

bool pivots_positive(const Eigen::LLT<MatrixXd>& llt) {
  if (llt.info() != Eigen::Success) return false;
  const MatrixXd& l = llt.matrixLLT();
  for (Eigen::Index i = 0; i < l.rows(); ++i) {
    // The negated comparison also refuses a NaN pivot, which a test for <= 0 would let through.
    if (!(l(i, i) > 0.0)) return false;
  }
  return true;
}

Eigen::Index ix(std::size_t i) noexcept { return static_cast<Eigen::Index>(i); }

// Columns of a panel, and columns of the update to its right between two looks for the
// cancel: at a few thousand rows a slab of the update is some 10^8 operations.
constexpr Eigen::Index kPanel = 128;
constexpr Eigen::Index kSlab = 512;

// The squared column norms of L^-1 (the diagonal of (L L^T)^-1), panels of identity columns
// at a time; none on a cancel.
std::optional<Eigen::VectorXd> inverse_diagonal(const PanelCholesky& c) {
  // Entry j of the diagonal of L^-T L^-1 is the squared norm of column j of L^-1, so no full
  // inverse is kept. For L = [2 0; 1 1] the columns of L^-1 are (0.5, -0.5) and (0, 1), giving 0.5
  // and 1, the diagonal of the inverse of [4 2; 2 2].
  const Eigen::Index m = c.l.rows();
  Eigen::VectorXd out(m);
  MatrixXd panel;
  for (Eigen::Index c0 = 0; c0 < m; c0 += kSlab) {
    if (kr::platform::cancel::cancelled()) return std::nullopt;
    const Eigen::Index width = std::min(kSlab, m - c0);
    // Columns c0.. of the identity are zero above row c0, and so are those of L^-1.
    panel = MatrixXd::Identity(m - c0, width);
    // Because the columns start with c0 zeros, the trailing corner of L is enough, and the solves
    // shrink as c0 grows.
    c.l.bottomRightCorner(m - c0, m - c0).triangularView<Eigen::Lower>().solveInPlace(panel);
    for (Eigen::Index j = 0; j < width; ++j) out(c0 + j) = panel.col(j).squaredNorm();
  }
  return out;
}

// out[r] += the squared norm of L^-1 rows.row(r)^T for every row of `rows`, a panel of rows
// at a time; false on a cancel.
bool add_projected_norms(const PanelCholesky& c, const MatrixXd& rows, const std::size_t* where,
                         std::vector<double>& out) {
  // For a row r, r (L L^T)^-1 r^T equals the squared norm of L^-1 r^T, so one forward solve per
  // row is enough. `where` maps row numbers of `rows` to positions in `out`, and the sums add to
  // what earlier terms left there.
  const Eigen::Index nr = rows.rows();
  MatrixXd panel;
  for (Eigen::Index r0 = 0; r0 < nr; r0 += kSlab) {
    if (kr::platform::cancel::cancelled()) return false;
    const Eigen::Index width = std::min(kSlab, nr - r0);
    panel = rows.middleRows(r0, width).transpose();
    c.l.triangularView<Eigen::Lower>().solveInPlace(panel);
    for (Eigen::Index r = 0; r < width; ++r) out[where[r0 + r]] += panel.col(r).squaredNorm();
  }
  return true;
}

// (L L^T)^-1, densely.
MatrixXd dense_inverse(const PanelCholesky& c) {
  MatrixXd inv = MatrixXd::Identity(c.l.rows(), c.l.rows());
  c.solve_in_place(inv);
  return inv;
}

}  // namespace

// Works on a copy of `a` and moves right: factor the diagonal square, solve the rows under it,
// subtract their product from the columns that remain. Only the lower triangle of `a` affects the
// factor. An order of zero succeeds at once. `cancelled` is set on a cancel but not cleared here,
// so the caller clears it beforehand; after false, `l` is partly updated and must not be used for
// solves.
bool PanelCholesky::compute(const MatrixXd& a, bool& cancelled) {
  l = a;
  const Eigen::Index n = l.rows();
  for (Eigen::Index j0 = 0; j0 < n; j0 += kPanel) {
    if (kr::platform::cancel::cancelled()) {
      cancelled = true;
      return false;
    }
    // The last panel takes what is left: order 300 gives panels of 128, 128 and 44 columns.
    const Eigen::Index jb = std::min(kPanel, n - j0);
    Eigen::Ref<MatrixXd> a11 = l.block(j0, j0, jb, jb);
    // An LLT over a Ref factors in place, so the diagonal square of `l` itself becomes L11 and the
    // solve below can read it through a11.
    Eigen::LLT<Eigen::Ref<MatrixXd>> llt(a11);
    if (llt.info() != Eigen::Success) return false;
    for (Eigen::Index i = 0; i < jb; ++i) {
      if (!(a11(i, i) > 0.0)) return false;
    }
    const Eigen::Index rest = n - j0 - jb;
    if (rest == 0) break;
    auto a21 = l.block(j0 + jb, j0, rest, jb);
    // Solves X L11^T = A21 for X, which overwrites A21 as the rows of L below the diagonal square.
    a11.triangularView<Eigen::Lower>().transpose().solveInPlace<Eigen::OnTheRight>(a21);
    // Each slab starts at its own diagonal, so most of the upper triangle is skipped. With 1000
    // columns left, the slabs are 1000 x 512 and 488 x 488.
    for (Eigen::Index c0 = 0; c0 < rest; c0 += kSlab) {
      // The first slab needs no look of its own, as the panel loop looked just before.
      if (c0 > 0 && kr::platform::cancel::cancelled()) {
        cancelled = true;
        return false;
      }
      const Eigen::Index width = std::min(kSlab, rest - c0);
      // noalias holds because a21 lies in the panel's columns and the target lies wholly to their
      // right.
      l.block(j0 + jb + c0, j0 + jb + c0, rest - c0, width).noalias() -=
          a21.bottomRows(rest - c0) * a21.middleRows(c0, width).transpose();
    }
  }
  return true;
}

void PanelCholesky::solve_in_place(MatrixXd& x) const {
  // Forward with L, then backward with L^T; the order matters, since (L L^T)^-1 = L^-T L^-1.
  l.triangularView<Eigen::Lower>().solveInPlace(x);
  l.triangularView<Eigen::Lower>().transpose().solveInPlace(x);
}

void PanelCholesky::solve_in_place(Eigen::VectorXd& x) const {
  l.triangularView<Eigen::Lower>().solveInPlace(x);
  l.triangularView<Eigen::Lower>().transpose().solveInPlace(x);
}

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
      // Positions are visited in rising order, so `globals`, every block and every border come out
      // sorted; the merges below rely on that for `globals`.
      s.globals.push_back(c);
    }
  }
  // The matrix's groups and blocks in the order of their first position; the blocks of no
  // group in one group without border.
  std::vector<std::size_t> group_of(h.groups().size() + 1, m);
  auto group = [&](std::uint32_t g) -> ArrowShape::Group& {
    // Blocks of no group share the extra last slot, one past the matrix's real groups.
    const std::size_t key = g == core::ArrowMatrix::kNoGroup ? h.groups().size() : g;
    // m marks a group not met yet. It cannot clash with a real index, because each group made here
    // takes at least one position of its own, which keeps the indices below m. block_of uses the
    // same mark.
    if (group_of[key] == m) {
      group_of[key] = s.groups.size();
      s.groups.emplace_back();
    }
    // The reference lasts only until the next new group, since emplace_back may move the vector;
    // the callers use it at once.
    return s.groups[group_of[key]];
  };
  std::vector<std::size_t> block_of(h.blocks().size(), m);
  for (std::size_t c = 0; c < m; ++c) {
    if (s.is_global[c]) continue;
    const std::size_t i = a.idx[c];
    if (h.is_border(i)) {
      group(h.border_group(i)).border.push_back(c);
      continue;
    }
    const std::uint32_t b = h.block_of(i);
    if (block_of[b] == m) {
      block_of[b] = s.blocks.size();
      // The size before the append is the new block's own index, so this must come ahead of
      // emplace_back.
      group(h.group_of(b)).blocks.push_back(s.blocks.size());
      s.blocks.emplace_back();
    }
    s.blocks[block_of[b]].push_back(c);
  }
  std::vector<std::size_t> rows;
  for (const ArrowShape::Group& g : s.groups) {
    // A border position couples with its whole group, a block position just with its own block and
    // the border. With blocks {0, 3} and {1}, border {5} and global {2}, position 5 gets rows 0,
    // 1, 2, 3, 5 while position 0 gets 0, 2, 3, 5.
    std::vector<std::size_t> members(g.border);
    for (std::size_t b : g.blocks) members.insert(members.end(), s.blocks[b].begin(), s.blocks[b].end());
    std::sort(members.begin(), members.end());
    for (std::size_t c : g.border) {
      auto& out = s.local_rows[c];
      out.reserve(members.size() + s.globals.size());
      std::merge(members.begin(), members.end(), s.globals.begin(), s.globals.end(), std::back_inserter(out));
    }
    for (std::size_t b : g.blocks) {
      rows.assign(s.blocks[b].begin(), s.blocks[b].end());
      rows.insert(rows.end(), g.border.begin(), g.border.end());
      // std::merge needs sorted input, and appending the border to the block breaks the order.
      std::sort(rows.begin(), rows.end());
      for (std::size_t c : s.blocks[b]) {
        auto& out = s.local_rows[c];
        out.reserve(rows.size() + s.globals.size());
        std::merge(rows.begin(), rows.end(), s.globals.begin(), s.globals.end(), std::back_inserter(out));
      }
    }
  }
  return s;
}

// Copies out every entry the factorisation needs, so later ridges work without the view. It also
// fixes the row order of `local`: in the example of arrow_shape, blocks {0, 3} and {1} with border
// {5} give local = 0, 3, 1, 5, block_first = 0, 2 and border_first = 3. All row offsets used later
// refer to this order, not to the view's.
template <class View>
ArrowFactor arrow_entries(const View& a, const ArrowShape& s) {
  ArrowFactor f;
  f.shape = &s;
  const auto k = ix(s.globals.size());
  f.block_first.assign(s.blocks.size(), 0);
  for (const ArrowShape::Group& g : s.groups) {
    f.group_first.push_back(f.local.size());
    for (std::size_t b : g.blocks) {
      f.block_first[b] = f.local.size();
      f.local.insert(f.local.end(), s.blocks[b].begin(), s.blocks[b].end());
    }
    f.border_first.push_back(f.local.size());
    f.local.insert(f.local.end(), g.border.begin(), g.border.end());
  }
  const auto nl = ix(f.local.size());
  // fmax passes over a NaN, so `largest` stays a number even for bad input; `finite` is what
  // records such entries, and nothing here stops on them.
  double largest = 0.0;
  bool finite = true;
  f.b.resize(nl, k);
  // Row after row: a parameter's couplings to the globals are stored together.
  for (Eigen::Index r = 0; r < nl; ++r) {
    const std::size_t lr = f.local[static_cast<std::size_t>(r)];
    for (Eigen::Index g = 0; g < k; ++g) f.b(r, g) = a.local_global(lr, s.globals[static_cast<std::size_t>(g)]);
  }
  finite = finite && f.b.allFinite();
  f.block_entries.resize(s.blocks.size());
  f.edge_entries.resize(s.blocks.size());
  f.border_entries.resize(s.groups.size());
  for (std::size_t gi = 0; gi < s.groups.size(); ++gi) {
    const ArrowShape::Group& g = s.groups[gi];
    const auto mg = ix(g.border.size());
    for (std::size_t c : g.blocks) {
      const auto& blk = s.blocks[c];
      const auto q = ix(blk.size());
      MatrixXd& w = f.block_entries[c];
      w.resize(q, q);
      for (Eigen::Index j = 0; j < q; ++j)
        for (Eigen::Index i = 0; i < q; ++i) w(i, j) = a.in_block(blk[static_cast<std::size_t>(i)], blk[static_cast<std::size_t>(j)]);
      finite = finite && w.allFinite();
      for (Eigen::Index i = 0; i < q; ++i) largest = std::fmax(largest, std::fabs(w(i, i)));
      MatrixXd& e = f.edge_entries[c];
      // Without a border this is a matrix of no columns, so the loops below do nothing.
      e.resize(q, mg);
      for (Eigen::Index j = 0; j < mg; ++j)
        for (Eigen::Index i = 0; i < q; ++i) e(i, j) = a.in_group(blk[static_cast<std::size_t>(i)], g.border[static_cast<std::size_t>(j)]);
      finite = finite && e.allFinite();
    }
    MatrixXd& w = f.border_entries[gi];
    w.resize(mg, mg);
    for (Eigen::Index j = 0; j < mg; ++j)
      for (Eigen::Index i = 0; i < mg; ++i) w(i, j) = a.in_group(g.border[static_cast<std::size_t>(i)], g.border[static_cast<std::size_t>(j)]);
    finite = finite && w.allFinite();
    for (Eigen::Index i = 0; i < mg; ++i) largest = std::fmax(largest, std::fabs(w(i, i)));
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

namespace {

// Blocks factored by one task of the pool at least: a block of one parameter is some
// microseconds.
constexpr std::size_t kBlocksPerTask = 512;

// Each local block's own part of the factorisation: A_c + ridge I = L_c L_c^T, its rows of
// Y = A_c^-1 B_c (global columns) and, in a group with a border, A_c^-1 of its edge. The
// blocks are apart from one another, so they are factored side by side; false when a pivot
// is not greater than zero, or on a cancel (f.cancelled then set).
bool factor_blocks(ArrowFactor& f, double ridge) {
  const ArrowShape& s = *f.shape;
  // edge_y is filled just for blocks whose group has a border; later code reads it only for those
  // groups.
  std::vector<char> bordered(s.blocks.size(), 0);
  for (const ArrowShape::Group& g : s.groups) {
    for (std::size_t c : g.blocks) bordered[c] = g.border.empty() ? 0 : 1;
  }
  // Each call writes the factors, Y rows and edge solutions of its own blocks, and these ranges do
  // not overlap, so the tasks need no lock. The scratch matrix `w` is local to each call for the
  // same reason.
  auto some = [&](std::size_t from, std::size_t to) {
    MatrixXd w;
    for (std::size_t c = from; c < to; ++c) {
      w = f.block_entries[c];
      w.diagonal().array() += ridge;
      f.blocks[c].compute(w);
      if (!pivots_positive(f.blocks[c])) return false;
      const auto first = ix(f.block_first[c]);
      const auto q = w.rows();
      f.y.middleRows(first, q) = f.blocks[c].solve(f.b.middleRows(first, q));
      if (bordered[c]) f.edge_y[c] = f.blocks[c].solve(f.edge_entries[c]);
    }
    return true;
  };
  const std::size_t nb = s.blocks.size();
  // One task (on this thread) for a few blocks.
  const std::size_t tasks = std::max<std::size_t>(
      1, std::min((nb + kBlocksPerTask - 1) / kBlocksPerTask, 4 * kr::platform::current_num_threads()));
  // Per task: factored, refused, cancelled, or what it threw (rethrown after the join).
  enum : char { kFactored, kRefused, kCancelled, kThrew };
  // Tasks write neighbouring elements at the same time, which is allowed for char but would be a
  // data race with the packed bits of vector<bool>.
  std::vector<char> outcome(tasks, kFactored);
  std::vector<std::exception_ptr> thrown(tasks);
  // The callback captures nothing and gets its state through one void pointer. That state lives on
  // this stack frame, so all tasks must have ended before the function goes on.
  struct Context {
    decltype(some)* run;
    std::size_t nb, tasks;
    char* outcome;
    std::exception_ptr* thrown;
  } ctx{&some, nb, tasks, outcome.data(), thrown.data()};
  kr::platform::detail::run_indexed(
      tasks,
      [](void* raw, std::size_t t) {
        auto& c = *static_cast<Context*>(raw);
        // The cancel is looked for once per task, before its range starts; a running range is
        // finished.
        if (kr::platform::cancel::cancelled()) {
          c.outcome[t] = kCancelled;
          return;
        }
        try {
          // The rounded bounds cover 0 to nb without gap or overlap: 1300 blocks in 3 tasks give
          // 0-433, 433-866 and 866-1300. With no blocks the single task has an empty range and
          // counts as factored.
          if (!(*c.run)(c.nb * t / c.tasks, c.nb * (t + 1) / c.tasks)) c.outcome[t] = kRefused;
        } catch (...) {
          c.outcome[t] = kThrew;
          c.thrown[t] = std::current_exception();
        }
      },
      &ctx);
  // An exception outranks a cancel, and a cancel outranks a refusal, so a refusal seen beside a
  // cancelled task is not reported as a failed pivot. If several tasks threw, the lowest-numbered
  // one is rethrown.
  for (std::size_t t = 0; t < tasks; ++t) {
    if (outcome[t] == kThrew) std::rethrow_exception(thrown[t]);
  }
  if (std::find(outcome.begin(), outcome.end(), kCancelled) != outcome.end()) {
    f.cancelled = true;
    return false;
  }
  return std::find(outcome.begin(), outcome.end(), kRefused) == outcome.end();
}

}  // namespace

// Each stage uses the results of the one before: blocks, then borders, then globals. Take [2 1 2;
// 1 1 3; 2 3 11] with one block, one border and one global position, ridge 0. The block gives
// edge_y = 0.5 and y = 1; the border gives S_g = 1 - 0.5 = 0.5 and y = (3 - 1) / 0.5 = 4, which
// corrects the block's y to 1 - 0.5 * 4 = -1; the global gives S = 11 - (2 * -1 + 3 * 4) = 1.
// After false, the factors are a mix of old and new, but the entries are intact for another ridge.
bool arrow_refactor(ArrowFactor& f, double ridge) {
  const ArrowShape& s = *f.shape;
  // Cleared here because the later stages only ever set it; a stale true would make a refusal look
  // like a cancel.
  f.cancelled = false;
  const auto k = f.global_entries.rows();
  const auto nl = ix(f.local.size());
  f.y.resize(nl, k);
  f.blocks.resize(f.block_entries.size());
  f.edge_y.resize(f.block_entries.size());
  f.borders.resize(s.groups.size());
  if (!factor_blocks(f, ridge)) return false;
  MatrixXd sg, fg;
  for (std::size_t gi = 0; gi < s.groups.size(); ++gi) {
    if (kr::platform::cancel::cancelled()) {
      f.cancelled = true;
      return false;
    }
    const ArrowShape::Group& g = s.groups[gi];
    const auto mg = ix(g.border.size());
    const auto bf = ix(f.border_first[gi]);
    // Without a border, the rows of Y from factor_blocks are already final.
    if (mg == 0) continue;
    // The border's Schur complement and its rows of Y, the blocks' terms in their order.
    sg = f.border_entries[gi];
    // The ridge goes on the diagonal of the blocks, the borders and the global square, once each,
    // and never on the couplings between them.
    sg.diagonal().array() += ridge;
    fg = f.b.middleRows(bf, mg);
    for (std::size_t c : g.blocks) {
      const MatrixXd& e = f.edge_entries[c];
      sg.noalias() -= e.transpose() * f.edge_y[c];
      if (k > 0) fg.noalias() -= e.transpose() * f.y.middleRows(ix(f.block_first[c]), e.rows());
    }
    // This refuses overflow or NaN from the subtractions before a panel factorisation is spent on
    // it.
    if (!sg.allFinite()) return false;
    if (!f.borders[gi].compute(sg, f.cancelled)) return false;
    if (k == 0) continue;
    f.borders[gi].solve_in_place(fg);
    f.y.middleRows(bf, mg) = fg;
    // Back substitution: the border rows of Y are now known, and their effect is taken out of the
    // block rows.
    for (std::size_t c : g.blocks) {
      f.y.middleRows(ix(f.block_first[c]), f.edge_y[c].rows()).noalias() -= f.edge_y[c] * fg;
    }
  }
  // With no globals `schur` is left untouched, so its users test k first.
  if (k == 0) return true;
  MatrixXd sc = f.global_entries;
  sc.diagonal().array() += ridge;
  // E^T Y a panel of rows at a time: with many globals each panel is much work. The product
  // is symmetric, and the factorisation reads the lower triangle only: that half is formed.
  for (Eigen::Index r0 = 0; r0 < nl; r0 += 4 * kSlab) {
    if (kr::platform::cancel::cancelled()) {
      f.cancelled = true;
      return false;
    }
    const Eigen::Index width = std::min(4 * kSlab, nl - r0);
    sc.triangularView<Eigen::Lower>() -= f.b.middleRows(r0, width).transpose() * f.y.middleRows(r0, width);
  }
  // The upper triangle still holds the unreduced global entries; compute takes the factor from the
  // lower one alone.
  if (!sc.allFinite()) return false;
  return f.schur.compute(sc, f.cancelled);
}

// An empty result does not tell a refusal from a cancel; a caller that must know calls
// arrow_entries and arrow_refactor itself and reads `cancelled`.
template <class View>
std::optional<ArrowFactor> arrow_factor(const View& a, const ArrowShape& s, double ridge) {
  ArrowFactor f = arrow_entries(a, s);
  if (!arrow_refactor(f, ridge)) return std::nullopt;
  return f;
}

namespace {

// x = (A + ridge I)^-1 v for each column of v (a vector or a matrix of right-hand sides:
// the columns together go through the factor's products once).
template <class Rhs>
Rhs solve_columns(const ArrowFactor& f, const Rhs& v) {
  // Gathers v into the factor's order, eliminates forward, substitutes back, and scatters to the
  // view's order. With the example of arrow_refactor and v = (2, 3, 11), the groups give z = (-1,
  // 4), the global is (11 - 10) / 1 = 1, and z - Y * 1 = (0, 0), so x = (0, 0, 1).
  const ArrowShape& s = *f.shape;
  const auto nl = ix(f.local.size());
  const auto k = ix(s.globals.size());
  const auto cols = v.cols();
  Rhs z(nl, cols), vg(k, cols), xb;
  for (Eigen::Index r = 0; r < nl; ++r) z.row(r) = v.row(ix(f.local[static_cast<std::size_t>(r)]));
  for (Eigen::Index g = 0; g < k; ++g) vg.row(g) = v.row(ix(s.globals[static_cast<std::size_t>(g)]));
  // z = M^-1 z, group after group.
  for (std::size_t gi = 0; gi < s.groups.size(); ++gi) {
    const ArrowShape::Group& g = s.groups[gi];
    const auto mg = ix(g.border.size());
    const auto bf = ix(f.border_first[gi]);
    // xb starts as the border's right-hand side, and each block then takes off its share once its
    // own rows are solved.
    if (mg > 0) xb = z.middleRows(bf, mg);
    for (std::size_t c : g.blocks) {
      const auto first = ix(f.block_first[c]);
      const auto q = ix(s.blocks[c].size());
      z.middleRows(first, q) = f.blocks[c].solve(z.middleRows(first, q));
      if (mg > 0) xb.noalias() -= f.edge_entries[c].transpose() * z.middleRows(first, q);
    }
    if (mg == 0) continue;
    f.borders[gi].solve_in_place(xb);
    z.middleRows(bf, mg) = xb;
    for (std::size_t c : g.blocks) {
      // Uses the stored A_c^-1 B_c, so the blocks need no second solve.
      z.middleRows(ix(f.block_first[c]), f.edge_y[c].rows()).noalias() -= f.edge_y[c] * xb;
    }
  }
  Rhs xg(k, cols);
  if (k > 0) {
    xg = vg - f.b.transpose() * z;
    f.schur.solve_in_place(xg);
    // z was solved as if the globals were zero; this takes out their effect, and it needs the
    // final xg.
    z.noalias() -= f.y * xg;
  }
  Rhs out(v.rows(), cols);
  for (Eigen::Index r = 0; r < nl; ++r) out.row(ix(f.local[static_cast<std::size_t>(r)])) = z.row(r);
  for (Eigen::Index g = 0; g < k; ++g) out.row(ix(s.globals[static_cast<std::size_t>(g)])) = xg.row(g);
  return out;
}

}  // namespace

Eigen::VectorXd arrow_solve(const ArrowFactor& f, const Eigen::VectorXd& v) { return solve_columns(f, v); }

Eigen::MatrixXd arrow_solve(const ArrowFactor& f, const Eigen::MatrixXd& v) { return solve_columns(f, v); }

namespace {

// The rows of a group's blocks against its border, A_c^-1 B_c stacked in the group's order.
MatrixXd stacked_edges(const ArrowFactor& f, const ArrowShape::Group& g, std::size_t gi) {
  // Counts just the block rows, since the border follows them in `local`. Offsets are taken
  // relative to the group's first row. Call it for groups with a border, as edge_y is not filled
  // for the others.
  const auto rows = ix(f.border_first[gi] - f.group_first[gi]);
  MatrixXd t(rows, ix(g.border.size()));
  for (std::size_t c : g.blocks) {
    t.middleRows(ix(f.block_first[c] - f.group_first[gi]), f.edge_y[c].rows()) = f.edge_y[c];
  }
  return t;
}

// A local block's own inverse A_c^-1.
MatrixXd block_inverse(const ArrowFactor& f, std::size_t c) {
  const auto q = f.blocks[c].rows();
  return f.blocks[c].solve(MatrixXd::Identity(q, q));
}

}  // namespace

// Writes the global rows and columns first, then the correction the globals cause, then the
// groups' own inverses. The result holds m * m doubles with both triangles filled.
std::optional<std::vector<double>> arrow_inverse(const ArrowFactor& f) {
  const ArrowShape& s = *f.shape;
  const std::size_t m = s.is_global.size();
  const auto k = ix(s.globals.size());
  const auto nl = ix(f.local.size());
  std::vector<double> out(m * m, 0.0);
  auto at = [&](std::size_t r, std::size_t c) -> double& { return out[c * m + r]; };
  const MatrixXd sinv = k > 0 ? dense_inverse(f.schur) : MatrixXd(0, 0);
  // w = Y S^-1 serves both the strips beside the global block and the correction; without globals
  // it has no columns.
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
  // The rest Y S^-1 Y^T a panel of columns at a time (no second matrix of the full size),
  // then each group's own inverse added.
  MatrixXd panel;
  // These panels assign while the group terms below add, so this loop must run first. Without
  // globals it is skipped and the zeros from the start stand.
  for (Eigen::Index c0 = 0; c0 < nl && k > 0; c0 += kPanel) {
    if (kr::platform::cancel::cancelled()) return std::nullopt;
    const Eigen::Index width = std::min(kPanel, nl - c0);
    panel.noalias() = w * f.y.middleRows(c0, width).transpose();
    for (Eigen::Index c = 0; c < width; ++c) {
      const std::size_t lc = f.local[static_cast<std::size_t>(c0 + c)];
      for (Eigen::Index r = 0; r < nl; ++r) at(f.local[static_cast<std::size_t>(r)], lc) = panel(r, c);
    }
  }
  for (std::size_t gi = 0; gi < s.groups.size(); ++gi) {
    if (kr::platform::cancel::cancelled()) return std::nullopt;
    const ArrowShape::Group& g = s.groups[gi];
    for (std::size_t c : g.blocks) {
      const MatrixXd inv = block_inverse(f, c);
      // The block's rows are consecutive in `local`, so this pointer maps its row numbers to view
      // positions.
      const std::size_t* rows = f.local.data() + f.block_first[c];
      for (Eigen::Index j = 0; j < inv.cols(); ++j)
        for (Eigen::Index i = 0; i < inv.rows(); ++i) at(rows[i], rows[j]) += inv(i, j);
    }
    if (g.border.empty()) continue;
    // The group's own inverse beyond its blocks': S_g^-1 on the border, -T S_g^-1 beside it
    // and T S_g^-1 T^T on the blocks (T = A^-1 B_g).
    const MatrixXd sg = dense_inverse(f.borders[gi]);
    const MatrixXd t = stacked_edges(f, g, gi);
    // In the example of arrow_refactor, T = 0.5 and S_g^-1 = 2 give ts = 1 and tst = 0.5. The
    // group's inverse becomes 0.5 + 0.5 = 1 on the block, 2 on the border and -1 between them.
    const MatrixXd ts = t * sg;
    const MatrixXd tst = ts * t.transpose();
    const std::size_t g0 = f.group_first[gi], b0 = f.border_first[gi];
    const auto mg = ix(g.border.size());
    for (Eigen::Index j = 0; j < mg; ++j) {
      const std::size_t cj = f.local[b0 + static_cast<std::size_t>(j)];
      for (Eigen::Index i = 0; i < mg; ++i) at(f.local[b0 + static_cast<std::size_t>(i)], cj) += sg(i, j);
      for (Eigen::Index r = 0; r < t.rows(); ++r) {
        const std::size_t lr = f.local[g0 + static_cast<std::size_t>(r)];
        at(lr, cj) -= ts(r, j);
        at(cj, lr) -= ts(r, j);
      }
    }
    for (Eigen::Index j = 0; j < t.rows(); ++j)
      for (Eigen::Index i = 0; i < t.rows(); ++i) at(f.local[g0 + static_cast<std::size_t>(i)], f.local[g0 + static_cast<std::size_t>(j)]) += tst(i, j);
  }
  return out;
}

// Sums the same terms as arrow_inverse but on the diagonal only, each as a squared norm from a
// triangular solve, apart from the blocks' small inverses. In the example of arrow_refactor the
// block gets 0.5 + 0.5 + (-1)^2 = 2, the border 2 + 4^2 = 18 and the global 1.
std::optional<std::vector<double>> arrow_inverse_diagonal(const ArrowFactor& f) {
  const ArrowShape& s = *f.shape;
  const auto k = ix(s.globals.size());
  std::vector<double> out(s.is_global.size(), 0.0);
  for (std::size_t gi = 0; gi < s.groups.size(); ++gi) {
    if (kr::platform::cancel::cancelled()) return std::nullopt;
    const ArrowShape::Group& g = s.groups[gi];
    for (std::size_t c : g.blocks) {
      const MatrixXd inv = block_inverse(f, c);
      for (Eigen::Index i = 0; i < inv.rows(); ++i) out[f.local[f.block_first[c] + static_cast<std::size_t>(i)]] += inv(i, i);
    }
    if (g.border.empty()) continue;
    const auto d = inverse_diagonal(f.borders[gi]);
    if (!d) return std::nullopt;
    for (Eigen::Index i = 0; i < d->size(); ++i) out[f.local[f.border_first[gi] + static_cast<std::size_t>(i)]] += (*d)(i);
    if (!add_projected_norms(f.borders[gi], stacked_edges(f, g, gi), f.local.data() + f.group_first[gi], out)) {
      return std::nullopt;
    }
  }
  if (k > 0) {
    const auto d = inverse_diagonal(f.schur);
    if (!d) return std::nullopt;
    // Global positions have this single term, so it is assigned; the other positions gather
    // several.
    for (Eigen::Index g = 0; g < k; ++g) out[s.globals[static_cast<std::size_t>(g)]] = (*d)(g);
    // Y has a row for every position in `local`, borders included, so this one call completes the
    // blocks and borders alike.
    if (!add_projected_norms(f.schur, f.y, f.local.data(), out)) return std::nullopt;
  }
  return out;
}

// Goes column by column, using the listed rows for a local position and all rows for a global one.
// It equals A v only if the entries outside the shape are zero, as they are not read in the local
// columns. No ridge is added, so it is not the inverse operation of arrow_solve after a
// factorisation with a ridge above zero.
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

// The template bodies are in this source file, so a further view type needs its own instantiations
// here or its callers will not link.
template ArrowFactor arrow_entries(const SymmetricView&, const ArrowShape&);
template ArrowFactor arrow_entries(const ArrowView&, const ArrowShape&);
template std::optional<ArrowFactor> arrow_factor(const SymmetricView&, const ArrowShape&, double);
template std::optional<ArrowFactor> arrow_factor(const ArrowView&, const ArrowShape&, double);
template Eigen::VectorXd arrow_multiply(const SymmetricView&, const ArrowShape&, const Eigen::VectorXd&);
template Eigen::VectorXd arrow_multiply(const ArrowView&, const ArrowShape&, const Eigen::VectorXd&);

}  // namespace kr::optimize
