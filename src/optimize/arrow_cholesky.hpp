#pragma once
// Cholesky factorisation of the symmetric matrices large models have. Parameters that act
// on a single bin (StatError, ShapeSys, ShapeFactor gammas) couple only with the few
// others of that bin and with the parameters that act everywhere (normalisations,
// systematics). Ordered locals first, in their small coupled blocks, and the global
// parameters last, the Cholesky factor has no fill-in outside the global columns, so the
// factorisation, the solves and the inverse cost O(n k^2), O(n k) and O(n^2 k) for k
// global parameters instead of O(n^3). Below kArrowMin rows (or when the matrix is not of
// that shape) callers keep their dense routines.
//
// Included by the few units that factor such matrices (the Newton polish, the fit's
// covariance), so Eigen stays out of the minimiser's common headers.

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
  // The reads of the factorisation's three parts (see ArrowView).
  double global_pair(std::size_t a, std::size_t b) const noexcept { return (*this)(a, b); }
  double local_global(std::size_t a, std::size_t b) const noexcept { return (*this)(a, b); }
  double in_block(std::size_t a, std::size_t b) const noexcept { return (*this)(a, b); }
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
  // (a, b) both global positions; a local and b global; a and b in one block: read
  // straight from the storage.
  double global_pair(std::size_t a, std::size_t b) const noexcept { return scaled(a, b, h->global_entry(idx[a], idx[b])); }
  double local_global(std::size_t a, std::size_t b) const noexcept { return scaled(a, b, h->coupling_entry(idx[a], idx[b])); }
  double in_block(std::size_t a, std::size_t b) const noexcept { return scaled(a, b, h->block_entry(idx[a], idx[b])); }

 private:
  [[gnu::always_inline]] double scaled(std::size_t a, std::size_t b, double v) const noexcept {
    return scales.empty() ? v : scales[idx[a]] * v * scales[idx[b]];
  }
};

// The shape of a view: the local blocks and the global positions (positions index the
// view), and per local position its non-zero rows.
struct ArrowShape {
  std::vector<std::vector<std::size_t>> blocks;
  std::vector<std::size_t> globals;
  std::vector<std::vector<std::size_t>> local_rows;  // empty for global positions
  std::vector<char> is_global;
};

// The shape of a stored arrow matrix seen at `idx`, read from its storage (its blocks and
// globals, kept in the view's order; a local position's rows are its block and the
// globals); none below kArrowMin rows. The shape is the model's: a dense matrix is
// factored densely, never searched for one.
std::optional<ArrowShape> arrow_shape(const ArrowView& a);

// The block Cholesky factorisation of A + ridge I in the order of its shape: each local
// block A_c = L_c L_c^T, Y = A^-1 B (B the local rows of the global columns) and the
// Schur complement S = C - B^T Y = L_S L_S^T. The entries it reads (B, the blocks' A_c and
// C: the non-zeros of the shape) are kept, so a retry with another ridge reads nothing.
struct ArrowFactor {
  const ArrowShape* shape = nullptr;
  std::vector<std::size_t> local;        // local positions, block after block
  std::vector<std::size_t> block_first;  // first row of each block in `local`
  std::vector<Eigen::MatrixXd> block_entries;
  Eigen::MatrixXd global_entries;
  Eigen::MatrixXd b;  // local rows x global columns
  double largest_diagonal = 0.0;  // of |A|
  bool finite = true;             // every entry read is finite
  std::vector<Eigen::LLT<Eigen::MatrixXd>> blocks;
  Eigen::MatrixXd y;  // A^-1 B
  Eigen::LLT<Eigen::MatrixXd> schur;
};

// The entries of A the factorisation reads, not yet factored. The factor keeps a pointer
// to `s`, which must outlive it. The functions over a view are defined for SymmetricView
// and ArrowView.
template <class View>
ArrowFactor arrow_entries(const View& a, const ArrowShape& s);

// Factors f's entries plus ridge I (replacing an earlier factorisation). False when a
// pivot is not greater than zero (or not a number): exactly when the Cholesky
// factorisation of the whole matrix in that order fails.
bool arrow_refactor(ArrowFactor& f, double ridge);

// Both steps at once; none when the factorisation fails.
template <class View>
std::optional<ArrowFactor> arrow_factor(const View& a, const ArrowShape& s, double ridge);

// x = (A + ridge I)^-1 v, positions as in the view.
Eigen::VectorXd arrow_solve(const ArrowFactor& f, const Eigen::VectorXd& v);

// The inverse of A + ridge I (m x m, column after column): S^-1 on the global block,
// -Y S^-1 beside it and A^-1 + Y S^-1 Y^T on the local block.
std::vector<double> arrow_inverse(const ArrowFactor& f);

// The diagonal of that inverse alone (positions as in the view), in O(n k^2): each block's
// own inverse plus the squared norms of the rows of Y L_S^-T, and the squared column norms
// of L_S^-1 for the globals.
std::vector<double> arrow_inverse_diagonal(const ArrowFactor& f);

// v -> A v through the non-zeros of the shape.
template <class View>
Eigen::VectorXd arrow_multiply(const View& a, const ArrowShape& s, const Eigen::VectorXd& v);

}  // namespace kr::optimize
