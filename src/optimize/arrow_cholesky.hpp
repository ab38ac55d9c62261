#pragma once
// Cholesky factorisation of the symmetric matrices large models have. Parameters that act
// on a single bin (StatError, ShapeSys, ShapeFactor gammas) couple only with the few
// others of that bin, with the parameters of that bin's channel alone (the channel's own
// systematics: its group's border) and with the parameters that act everywhere
// (normalisations, shared systematics). Ordered group after group, each its locals in their
// small coupled blocks and then its border, and the global parameters last, the Cholesky
// factor has no fill-in outside the border columns of each group and the global columns, so
// the factorisation costs O(sum over groups of n_g m_g^2 + m_g^3, plus n k^2 + k^3) for
// borders of m_g and k global parameters instead of O(n^3). The dense squares (a border's and
// the globals' Schur complements) are factored in panels that look for the cancel, as are
// the inverse and its diagonal; a cancelled factorisation fails (`cancelled` says why).
// Below kArrowMin rows (or when the matrix is not of that shape) callers keep their dense
// routines.
//
// Included by the few units that factor such matrices (the Newton polish, the fit's
// covariance), so Eigen stays out of the minimiser's common headers.

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "core/arrow_matrix.hpp"

namespace kr::optimize {

constexpr std::size_t kArrowMin = core::ArrowMatrix::kMinOrder;

// A symmetric matrix H of order n stored column after column, seen at the rows and
// columns `idx` and scaled on both sides: A(a, b) = (s_a H(idx_a, idx_b)) s_b with
// s = scales[idx] (no scaling when `scales` is empty).
struct SymmetricView {
  const double* h = nullptr;
  std::size_t n = 0;
  std::span<const std::size_t> idx;
  std::span<const double> scales;

  std::size_t size() const noexcept { return idx.size(); }
  double operator()(std::size_t a, std::size_t b) const noexcept {
    const double v = h[idx[b] * n + idx[a]];
    return scales.empty() ? v : scales[idx[a]] * v * scales[idx[b]];
  }
  // The reads of the factorisation's parts (see ArrowView).
  double global_pair(std::size_t a, std::size_t b) const noexcept { return (*this)(a, b); }
  double local_global(std::size_t a, std::size_t b) const noexcept { return (*this)(a, b); }
  double in_block(std::size_t a, std::size_t b) const noexcept { return (*this)(a, b); }
  double in_group(std::size_t a, std::size_t b) const noexcept { return (*this)(a, b); }
};

// The same for a matrix that is stored in the arrow shape (entries outside it are zero).
struct ArrowView {
  const core::ArrowMatrix* h = nullptr;
  std::span<const std::size_t> idx;
  std::span<const double> scales;

  std::size_t size() const noexcept { return idx.size(); }
  // Inlined into the factorisation's loops, which read every stored entry through it.
  [[gnu::always_inline]] double operator()(std::size_t a, std::size_t b) const noexcept {
    return scaled(a, b, h->at(idx[a], idx[b]));
  }
  // (a, b) both global positions; a not global and b global; a and b in one block: read
  // straight from the storage. a and b of one group (border or block), through at().
  double global_pair(std::size_t a, std::size_t b) const noexcept { return scaled(a, b, h->global_entry(idx[a], idx[b])); }
  double local_global(std::size_t a, std::size_t b) const noexcept { return scaled(a, b, h->coupling_entry(idx[a], idx[b])); }
  double in_block(std::size_t a, std::size_t b) const noexcept { return scaled(a, b, h->block_entry(idx[a], idx[b])); }
  double in_group(std::size_t a, std::size_t b) const noexcept { return (*this)(a, b); }

 private:
  [[gnu::always_inline]] double scaled(std::size_t a, std::size_t b, double v) const noexcept {
    return scales.empty() ? v : scales[idx[a]] * v * scales[idx[b]];
  }
};

// The shape of a view: the local blocks, the groups (each its border positions and its
// blocks; every block is in one group, those of no group of the matrix in one group
// without border) and the global positions (positions index the view), and per position
// that is not global its non-zero rows.
struct ArrowShape {
  struct Group {
    std::vector<std::size_t> border;
    std::vector<std::size_t> blocks;
  };
  std::vector<std::vector<std::size_t>> blocks;
  std::vector<Group> groups;
  std::vector<std::size_t> globals;
  std::vector<std::vector<std::size_t>> local_rows;  // empty for global positions
  std::vector<char> is_global;
};

// The shape of a stored arrow matrix seen at `idx`, read from its storage (its blocks,
// groups and globals, kept in the view's order; a local position's rows are its block, its
// group's border and the globals, a border position's its group and the globals); none
// below kArrowMin rows. The shape is the model's: a dense matrix is factored densely, never
// searched for one.
std::optional<ArrowShape> arrow_shape(const ArrowView& a);

// What one rung of the ridge ladder gave: a factor, a refusal (a pivot not above zero), or
// the cancel.
enum class RidgeTry : unsigned char { factored, refused, cancelled };
struct RidgeEnd {
  RidgeTry outcome = RidgeTry::refused;  // refused: no rung gave a factor
  double ridge = 0.0;                    // the rung the ladder stopped at
};
// The smallest ridge that gives a factor: `try_ridge(ridge)` on 0, then 1e-10 of `largest`
// (the largest diagonal entry, at least 1), ten times more each time, 14 rungs in all,
// until one factors or the cancel comes.
template <class TryRidge>
RidgeEnd smallest_ridge(double largest, TryRidge&& try_ridge) {
  double ridge = 0.0;
  for (int rung = 0; rung < 14; ++rung) {
    const RidgeTry t = try_ridge(ridge);
    if (t != RidgeTry::refused) return {t, ridge};
    ridge = ridge == 0.0 ? 1e-10 * std::fmax(1.0, largest) : 10.0 * ridge;
  }
  return {RidgeTry::refused, ridge};
}

// A dense lower Cholesky factor made in panels of columns, looking for the cancel between
// them (and within the update of the columns to their right).
struct PanelCholesky {
  Eigen::MatrixXd l;  // lower triangle (the upper one holds no meaning)
  // Factors a (replacing an earlier factor): false when a pivot is not greater than zero (or
  // not a number), or on a cancel (`cancelled` then set).
  bool compute(const Eigen::MatrixXd& a, bool& cancelled);
  // x = (L L^T)^-1 x, in place.
  void solve_in_place(Eigen::MatrixXd& x) const;
  void solve_in_place(Eigen::VectorXd& x) const;
};

// The block Cholesky factorisation of A + ridge I in the order of its shape. Per group: each
// local block A_c = L_c L_c^T, the border's Schur complement S_g = C_g - B_g^T A^-1 B_g (B_g
// the blocks' rows of the border columns) = L_g L_g^T; then Y = M^-1 E (M the groups'
// square, E the rows of every position that is not global against the global columns) and
// the global Schur complement S = G - E^T Y = L_S L_S^T. The entries it reads (the
// non-zeros of the shape) are kept, so a retry with another ridge reads nothing.
struct ArrowFactor {
  const ArrowShape* shape = nullptr;
  std::vector<std::size_t> local;        // positions that are not global: group after group, blocks then border
  std::vector<std::size_t> block_first;  // first row of each block in `local` (the shape's block order)
  std::vector<std::size_t> group_first;   // first row of each group in `local`
  std::vector<std::size_t> border_first;  // first row of each group's border in `local`
  std::vector<Eigen::MatrixXd> block_entries;
  std::vector<Eigen::MatrixXd> edge_entries;    // per block: its rows x its group's border
  std::vector<Eigen::MatrixXd> border_entries;  // per group: its border square
  Eigen::MatrixXd global_entries;
  Eigen::MatrixXd b;  // local rows x global columns
  double largest_diagonal = 0.0;  // of |A|
  bool finite = true;             // every entry read is finite
  bool cancelled = false;         // the last factorisation stopped on a cancel
  std::vector<Eigen::LLT<Eigen::MatrixXd>> blocks;
  std::vector<Eigen::MatrixXd> edge_y;  // per block: A_c^-1 B_c
  std::vector<PanelCholesky> borders;   // per group: L_g
  Eigen::MatrixXd y;  // M^-1 E
  PanelCholesky schur;
};

// The entries of A the factorisation reads, not yet factored. The factor keeps a pointer
// to `s`, which must outlive it. The functions over a view are defined for SymmetricView
// and ArrowView.
template <class View>
ArrowFactor arrow_entries(const View& a, const ArrowShape& s);

// Factors f's entries plus ridge I (replacing an earlier factorisation). False when a
// pivot is not greater than zero (or not a number): exactly when the Cholesky
// factorisation of the whole matrix in that order fails; false too on a cancel, with
// f.cancelled set. The local blocks are factored side by side on the pool, each by its own
// arithmetic, and the borders' terms added in the blocks' order: the factor is the same on
// any number of threads.
bool arrow_refactor(ArrowFactor& f, double ridge);

// Both steps at once; none when the factorisation fails.
template <class View>
std::optional<ArrowFactor> arrow_factor(const View& a, const ArrowShape& s, double ridge);

// x = (A + ridge I)^-1 v, positions as in the view; for a matrix, of each of its columns
// (a batch of right-hand sides solved together).
Eigen::VectorXd arrow_solve(const ArrowFactor& f, const Eigen::VectorXd& v);
Eigen::MatrixXd arrow_solve(const ArrowFactor& f, const Eigen::MatrixXd& v);

// The inverse of A + ridge I (m x m, column after column): S^-1 on the global block,
// -Y S^-1 beside it and M^-1 + Y S^-1 Y^T on the rest, M^-1 each group's own inverse. None
// on a cancel.
std::optional<std::vector<double>> arrow_inverse(const ArrowFactor& f);

// The diagonal of that inverse alone (positions as in the view), in O(n (k^2 + m_g^2)): each
// group's own inverse's diagonal (its blocks' own inverses plus the squared norms of the rows
// of A_c^-1 B_c L_g^-T, the squared column norms of L_g^-1 on the border) plus the squared
// norms of the rows of Y L_S^-T, and the squared column norms of L_S^-1 for the globals.
// None on a cancel.
std::optional<std::vector<double>> arrow_inverse_diagonal(const ArrowFactor& f);

// v -> A v through the non-zeros of the shape.
template <class View>
Eigen::VectorXd arrow_multiply(const View& a, const ArrowShape& s, const Eigen::VectorXd& v);

}  // namespace kr::optimize
