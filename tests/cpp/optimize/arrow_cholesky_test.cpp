// The block factorisation read from a dense matrix and from the arrow storage: the same
// entries either way (scaled, on a subset of the rows), a solve equal to Eigen's dense one,
// a retry with another ridge equal to a fresh factorisation, and non-finite entries seen
// wherever they lie; groups with borders of their own against Eigen's dense inverse, the
// cancel, and the panel Cholesky of the dense squares.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/LU>

#include "optimize/arrow_cholesky.hpp"
#include "platform/cancel.hpp"

namespace {

using kr::core::ArrowMatrix;
using kr::optimize::ArrowView;
using kr::optimize::SymmetricView;

constexpr std::size_t kLocals = 300;
constexpr std::size_t kGlobals = 10;
constexpr std::size_t kOrder = kLocals + kGlobals;

// Per-bin pairs coupled to each other and to every global; the globals first in the index
// order, so the storage's order differs from the view's.
struct Pair {
  Eigen::MatrixXd dense;
  ArrowMatrix stored;
};

Pair arrow_pair() {
  std::vector<std::size_t> globals;
  for (std::size_t g = 0; g < kGlobals; ++g) globals.push_back(g);
  std::vector<std::vector<std::size_t>> blocks;
  for (std::size_t i = kGlobals; i < kOrder; i += 2) blocks.push_back({i, i + 1});
  auto stored = ArrowMatrix::with_shape(kOrder, globals, blocks);
  EXPECT_TRUE(stored.has_value());
  const auto n = static_cast<Eigen::Index>(kOrder);
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n, n);
  auto set = [&](std::size_t r, std::size_t c, double v) {
    a(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = v;
    a(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(r)) = v;
  };
  for (std::size_t i = kGlobals; i < kOrder; ++i) {
    set(i, i, 3.0 + std::sin(0.9 * static_cast<double>(i)));
    if (i % 2 == 1) set(i, i - 1, 0.4 * std::cos(1.7 * static_cast<double>(i)));
    for (std::size_t g = 0; g < kGlobals; ++g) set(i, g, 0.03 * std::sin(0.5 * static_cast<double>(i + 11 * g)));
  }
  for (std::size_t g = 0; g < kGlobals; ++g) {
    set(g, g, 20.0 + static_cast<double>(g));
    for (std::size_t k = 0; k < g; ++k) set(g, k, 0.3);
  }
  for (std::size_t c = 0; c < kOrder; ++c)
    for (std::size_t r = 0; r < kOrder; ++r)
      if (double* e = stored->entry(r, c)) *e = a(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c));
  return {std::move(a), std::move(*stored)};
}

// Every index but a few (one member of a pair, one global), and scales of several sizes.
struct Selection {
  std::vector<std::size_t> idx;
  std::vector<double> scales;
};

Selection selection() {
  Selection s;
  for (std::size_t i = 0; i < kOrder; ++i)
    if (i != 3 && i != 51 && i != 200) s.idx.push_back(i);
  for (std::size_t i = 0; i < kOrder; ++i) s.scales.push_back(std::ldexp(1.0, static_cast<int>(i % 5) - 2));
  return s;
}

Eigen::VectorXd solve(const kr::optimize::ArrowFactor& f, std::size_t m) {
  Eigen::VectorXd v(static_cast<Eigen::Index>(m));
  for (Eigen::Index i = 0; i < v.size(); ++i) v(i) = std::cos(0.37 * static_cast<double>(i));
  return kr::optimize::arrow_solve(f, v);
}

}  // namespace

TEST(ArrowFactorisation, StoredAndDenseReadsGiveTheSameFactorAndRetriesEqualFreshFactors) {
  const Pair p = arrow_pair();
  const Selection sel = selection();
  const SymmetricView dense{p.dense.data(), kOrder, sel.idx, sel.scales};
  const ArrowView stored{&p.stored, sel.idx, sel.scales};
  const auto shape = kr::optimize::arrow_shape(stored);
  ASSERT_TRUE(shape.has_value());
  ASSERT_EQ(shape->globals.size(), kGlobals - 1);

  auto from_dense = kr::optimize::arrow_entries(dense, *shape);
  auto from_stored = kr::optimize::arrow_entries(stored, *shape);
  ASSERT_TRUE(from_dense.finite && from_stored.finite);
  EXPECT_EQ(from_dense.b, from_stored.b);
  EXPECT_EQ(from_dense.global_entries, from_stored.global_entries);
  ASSERT_EQ(from_dense.block_entries.size(), from_stored.block_entries.size());
  for (std::size_t c = 0; c < from_dense.block_entries.size(); ++c) EXPECT_EQ(from_dense.block_entries[c], from_stored.block_entries[c]);

  // The scaled sub-matrix, densely: its largest diagonal and its solve.
  const std::size_t m = sel.idx.size();
  Eigen::MatrixXd a(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
  double largest = 0.0;
  for (std::size_t c = 0; c < m; ++c) {
    for (std::size_t r = 0; r < m; ++r) a(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = dense(r, c);
    largest = std::fmax(largest, std::fabs(dense(c, c)));
  }
  EXPECT_EQ(from_stored.largest_diagonal, largest);
  ASSERT_TRUE(kr::optimize::arrow_refactor(from_stored, 0.0));
  Eigen::VectorXd v(static_cast<Eigen::Index>(m));
  for (Eigen::Index i = 0; i < v.size(); ++i) v(i) = std::cos(0.37 * static_cast<double>(i));
  const Eigen::VectorXd want = a.llt().solve(v);
  EXPECT_LT((solve(from_stored, m) - want).lpNorm<Eigen::Infinity>(), 1e-12 * want.lpNorm<Eigen::Infinity>());

  // A refused ridge, then an accepted one, on the kept entries: the factor a fresh
  // factorisation at that ridge gives, to the bit.
  EXPECT_FALSE(kr::optimize::arrow_refactor(from_stored, -1e3));
  ASSERT_TRUE(kr::optimize::arrow_refactor(from_stored, 0.25));
  const auto fresh = kr::optimize::arrow_factor(dense, *shape, 0.25);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(solve(from_stored, m), solve(*fresh, m));
}

TEST(ArrowFactorisation, NonFiniteEntriesAreSeenWhereverTheyLie) {
  const Selection sel = selection();
  struct Spoil {
    std::string where;
    std::size_t r, c;
    double value;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const Spoil& k : {Spoil{"local against global", 120, 4, nan}, Spoil{"inside a block", 101, 100, inf},
                         Spoil{"local diagonal", 309, 309, -inf}, Spoil{"global square", 2, 7, nan},
                         Spoil{"global diagonal", 9, 9, inf}}) {
    Pair p = arrow_pair();
    const auto r = static_cast<Eigen::Index>(k.r), c = static_cast<Eigen::Index>(k.c);
    p.dense(r, c) = p.dense(c, r) = k.value;
    *p.stored.entry(k.r, k.c) = k.value;
    *p.stored.entry(k.c, k.r) = k.value;
    const SymmetricView dense{p.dense.data(), kOrder, sel.idx, sel.scales};
    const ArrowView stored{&p.stored, sel.idx, sel.scales};
    const auto shape = kr::optimize::arrow_shape(stored);
    ASSERT_TRUE(shape.has_value()) << k.where;
    EXPECT_FALSE(kr::optimize::arrow_entries(stored, *shape).finite) << k.where;
    EXPECT_FALSE(kr::optimize::arrow_entries(dense, *shape).finite) << k.where;
  }
  // An entry the view leaves out spoils nothing.
  Pair p = arrow_pair();
  *p.stored.entry(200, 200) = nan;
  const ArrowView stored{&p.stored, sel.idx, sel.scales};
  const auto shape = kr::optimize::arrow_shape(stored);
  ASSERT_TRUE(shape.has_value());
  EXPECT_TRUE(kr::optimize::arrow_entries(stored, *shape).finite);
}

namespace {

// Groups of per-bin pairs with a border of their own (three parameters coupled to the group's
// pairs and to each other), and a few globals coupled to everything; one pair in no group.
struct Grouped {
  Eigen::MatrixXd dense;
  ArrowMatrix stored;
};

Grouped grouped(std::size_t groups, std::size_t pairs, std::size_t border, std::size_t globals) {
  std::vector<std::size_t> global_list;
  std::vector<std::vector<std::size_t>> blocks;
  std::vector<ArrowMatrix::Group> group_list;
  std::size_t next = 0;
  for (std::size_t g = 0; g < globals; ++g) global_list.push_back(next++);
  for (std::size_t g = 0; g < groups; ++g) {
    ArrowMatrix::Group gr;
    for (std::size_t p = 0; p < pairs; ++p) {
      gr.blocks.push_back(blocks.size());
      blocks.push_back({next, next + 1});
      next += 2;
    }
    for (std::size_t b = 0; b < border; ++b) gr.border.push_back(next++);
    group_list.push_back(std::move(gr));
  }
  blocks.push_back({next, next + 1});
  next += 2;
  const std::size_t n = next;
  auto stored = ArrowMatrix::with_shape(n, global_list, blocks, group_list);
  EXPECT_TRUE(stored.has_value());
  const auto en = static_cast<Eigen::Index>(n);
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(en, en);
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t r = 0; r < n; ++r)
      if (stored->entry(r, c) != nullptr && r != c)
        a(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = 0.02 * std::sin(0.3 * static_cast<double>(r + c) + 0.1 * static_cast<double>(r * c % 7));
  a = 0.5 * (a + a.transpose()).eval();
  for (Eigen::Index i = 0; i < en; ++i) a(i, i) = 2.0 + std::cos(0.7 * static_cast<double>(i)) + (stored->is_global(static_cast<std::size_t>(i)) ? 0.02 * static_cast<double>(n) : 0.0) + (stored->is_border(static_cast<std::size_t>(i)) ? 0.05 * static_cast<double>(2 * pairs + border) : 0.0);
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t r = 0; r < n; ++r)
      if (double* e = stored->entry(r, c)) *e = a(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c));
  return {std::move(a), std::move(*stored)};
}

}  // namespace

TEST(ArrowFactorisation, GroupsWithBordersGiveTheDenseInverseAndACancelStopsThem) {
  // 40 groups of 4 pairs with borders of 3 and 5 globals (331 parameters): the stored shape
  // holds the entries (the rest zero), and the solve, the inverse and its diagonal through
  // the groups are Eigen's dense ones; seen at a subset of the rows too.
  const Grouped p = grouped(40, 4, 3, 5);
  const std::size_t n = p.stored.size();
  ASSERT_EQ(n, 5u + 40u * 11u + 2u);
  const std::vector<double> dense = p.stored.dense();
  EXPECT_EQ(Eigen::Map<const Eigen::MatrixXd>(dense.data(), p.dense.rows(), p.dense.cols()), p.dense);
  for (const bool subset : {false, true}) {
    std::vector<std::size_t> idx;
    for (std::size_t i = 0; i < n; ++i)
      if (!subset || (i % 7 != 3)) idx.push_back(i);
    const ArrowView view{&p.stored, idx, {}};
    const auto shape = kr::optimize::arrow_shape(view);
    ASSERT_TRUE(shape.has_value());
    EXPECT_EQ(shape->groups.size(), 41u);  // and the one of the pair in none
    auto f = kr::optimize::arrow_factor(view, *shape, 0.0);
    ASSERT_TRUE(f.has_value());
    const auto m = static_cast<Eigen::Index>(idx.size());
    Eigen::MatrixXd a(m, m);
    for (Eigen::Index c = 0; c < m; ++c)
      for (Eigen::Index r = 0; r < m; ++r) a(r, c) = p.dense(static_cast<Eigen::Index>(idx[static_cast<std::size_t>(r)]), static_cast<Eigen::Index>(idx[static_cast<std::size_t>(c)]));
    const Eigen::MatrixXd oracle = a.inverse();
    const double tol = 1e-12 * oracle.cwiseAbs().maxCoeff();
    Eigen::VectorXd v(m);
    for (Eigen::Index i = 0; i < m; ++i) v(i) = std::cos(0.37 * static_cast<double>(i));
    EXPECT_LT((kr::optimize::arrow_solve(*f, v) - oracle * v).lpNorm<Eigen::Infinity>(), tol * m);
    // Several right-hand sides at once: each column is the dense solve of its own.
    Eigen::MatrixXd columns(m, 3);
    for (Eigen::Index i = 0; i < m; ++i) {
      columns(i, 0) = v(i);
      columns(i, 1) = i == m / 2 ? 1.0 : 0.0;
      columns(i, 2) = std::sin(1.3 * static_cast<double>(i)) - 0.2;
    }
    EXPECT_LT((kr::optimize::arrow_solve(*f, columns) - oracle * columns).lpNorm<Eigen::Infinity>(), tol * m);
    const auto inverse = kr::optimize::arrow_inverse(*f);
    const auto diagonal = kr::optimize::arrow_inverse_diagonal(*f);
    ASSERT_TRUE(inverse.has_value() && diagonal.has_value());
    EXPECT_LT((Eigen::Map<const Eigen::MatrixXd>(inverse->data(), m, m) - oracle).cwiseAbs().maxCoeff(), tol);
    for (Eigen::Index i = 0; i < m; ++i) EXPECT_NEAR((*diagonal)[static_cast<std::size_t>(i)], oracle(i, i), tol) << i;
    EXPECT_LT((kr::optimize::arrow_multiply(view, *shape, v) - a * v).lpNorm<Eigen::Infinity>(), 1e-12 * m);
  }
  // A cancel stops the factorisation (which says so), the inverse and its diagonal.
  const std::vector<std::size_t> all = [&] {
    std::vector<std::size_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = i;
    return out;
  }();
  const ArrowView view{&p.stored, all, {}};
  const auto shape = kr::optimize::arrow_shape(view);
  ASSERT_TRUE(shape.has_value());
  auto f = kr::optimize::arrow_entries(view, *shape);
  ASSERT_TRUE(kr::optimize::arrow_refactor(f, 0.0));
  kr::platform::cancel::request();
  EXPECT_FALSE(kr::optimize::arrow_inverse_diagonal(f).has_value());
  EXPECT_FALSE(kr::optimize::arrow_inverse(f).has_value());
  EXPECT_FALSE(kr::optimize::arrow_refactor(f, 0.0));
  EXPECT_TRUE(f.cancelled);
  kr::platform::cancel::clear();
  EXPECT_TRUE(kr::optimize::arrow_refactor(f, 0.0));
  EXPECT_FALSE(f.cancelled);
}

TEST(ArrowFactorisation, ManyBlocksFactoredSideBySideSolveTheMatrix) {
  // 1,201 blocks (factored by several tasks of the pool): the solve leaves no residual, a
  // refactor of the same entries gives the same solve bit for bit, a pivot below zero in the
  // last block refuses the factorisation, and a cancel stops it.
  const Grouped p = grouped(300, 4, 3, 5);
  const std::size_t n = p.stored.size();
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  const ArrowView view{&p.stored, all, {}};
  const auto shape = kr::optimize::arrow_shape(view);
  ASSERT_TRUE(shape.has_value());
  ASSERT_EQ(shape->blocks.size(), 1201u);
  auto f = kr::optimize::arrow_entries(view, *shape);
  ASSERT_TRUE(kr::optimize::arrow_refactor(f, 0.0));
  const auto m = static_cast<Eigen::Index>(n);
  Eigen::VectorXd v(m);
  for (Eigen::Index i = 0; i < m; ++i) v(i) = std::cos(0.37 * static_cast<double>(i));
  const Eigen::VectorXd x = kr::optimize::arrow_solve(f, v);
  EXPECT_LT((kr::optimize::arrow_multiply(view, *shape, x) - v).lpNorm<Eigen::Infinity>(), 1e-11);
  ASSERT_TRUE(kr::optimize::arrow_refactor(f, 0.0));
  EXPECT_EQ(kr::optimize::arrow_solve(f, v), x);
  const std::size_t last = f.block_entries.size() - 1;
  const double kept = f.block_entries[last](0, 0);
  f.block_entries[last](0, 0) = -1.0;
  EXPECT_FALSE(kr::optimize::arrow_refactor(f, 0.0));
  EXPECT_FALSE(f.cancelled);
  f.block_entries[last](0, 0) = kept;
  kr::platform::cancel::request();
  EXPECT_FALSE(kr::optimize::arrow_refactor(f, 0.0));
  EXPECT_TRUE(f.cancelled);
  kr::platform::cancel::clear();
  ASSERT_TRUE(kr::optimize::arrow_refactor(f, 0.0));
  EXPECT_EQ(kr::optimize::arrow_solve(f, v), x);
}

TEST(ArrowFactorisation, PanelCholeskyIsEigensOverManyPanels) {
  // 700 rows: five panels and updates of two slabs; a matrix that is not positive definite in
  // its last panel is refused, one with a NaN pivot too (Eigen's LLT lets a NaN pivot through).
  const Eigen::Index n = 700;
  Eigen::MatrixXd a(n, n);
  for (Eigen::Index c = 0; c < n; ++c)
    for (Eigen::Index r = 0; r < n; ++r) a(r, c) = 1.0 / (1.0 + static_cast<double>(std::abs(r - c))) + (r == c ? 3.0 : 0.0);
  kr::optimize::PanelCholesky chol;
  bool cancelled = false;
  ASSERT_TRUE(chol.compute(a, cancelled));
  Eigen::VectorXd v(n);
  for (Eigen::Index i = 0; i < n; ++i) v(i) = std::sin(0.3 * static_cast<double>(i));
  Eigen::VectorXd x = v;
  chol.solve_in_place(x);
  const Eigen::VectorXd want = a.llt().solve(v);
  EXPECT_LT((x - want).lpNorm<Eigen::Infinity>(), 1e-12 * want.lpNorm<Eigen::Infinity>());
  Eigen::MatrixXd bad = a;
  bad(690, 690) = -5.0;
  EXPECT_FALSE(chol.compute(bad, cancelled));
  bad(690, 690) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(chol.compute(bad, cancelled));
  EXPECT_FALSE(cancelled);
  // A cancel stops it, and says so.
  kr::platform::cancel::request();
  EXPECT_FALSE(chol.compute(a, cancelled));
  kr::platform::cancel::clear();
  EXPECT_TRUE(cancelled);
}
