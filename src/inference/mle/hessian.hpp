#pragma once
// The Hessian of a negative log-likelihood at a point and what a fit makes of it:
// forward differences of the analytic gradient (symmetrised), the inverse as covariance
// (Cholesky, LU as last resort, no ridge), the diagonal fallback uncertainties
// and the identifiability warnings. The linear algebra (Eigen) stays in hessian.cpp.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/arrow_matrix.hpp"
#include "core/error.hpp"
#include "optimize/newton_polish.hpp"

namespace kr::inference::mle {

// A dense matrix of doubles stored column after column: element (r, c) at c * rows + r.
struct DenseMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> data;

  static DenseMatrix zeros(std::size_t rows, std::size_t cols) {
    return DenseMatrix{rows, cols, std::vector<double>(rows * cols, 0.0)};
  }
  double operator()(std::size_t r, std::size_t c) const noexcept { return data[c * rows + r]; }
  double& operator()(std::size_t r, std::size_t c) noexcept { return data[c * rows + r]; }
};

// The gradient of the model at a point, one entry per parameter, or an error.
using GradientFn = std::function<Result<std::vector<double>>(std::span<const double>)>;

// Step of the finite-difference Hessian for a coordinate: max(|x|, 1) * 1e-4 (a NaN
// coordinate gets 1e-4); the minimiser's Newton polish uses the same rule.
using kr::optimize::hessian_step;

// H = 0.5 (J + J^T) with J(j, i) = (g_j(x + h_i e_i) - g_j(x)) / h_i, n = |x|: n + 1
// gradient evaluations at x, x + h_0 e_0, ..., the perturbed point not clamped into any
// bounds; `concurrent` spreads them over the pool (the gradient must then be safe to
// call from several threads), otherwise they run in that order on the caller's thread.
// The first gradient error (in that order) is returned unchanged. A gradient shorter than
// n breaks the model contract and gives a Computation error instead of a read past its end.
Result<DenseMatrix> finite_difference_hessian(const GradientFn& gradient, std::span<const double> x,
                                              bool concurrent = false);

// Central differences of the gradient, symmetrised: column i is (g(x + h_i e_i) -
// g(x - h_i e_i)) / (2 h_i) with h_i = 6e-6 max(|x_i|, s_i) (s_i the parameter's scale, 1
// where `scales` gives none). A side that leaves the box of `bounds` is replaced by x
// itself (a one-sided difference on that coordinate). The 2n + 1 gradients run on the
// pool; the first error in point order is returned.
Result<DenseMatrix> central_difference_hessian(const GradientFn& gradient, std::span<const double> x,
                                               std::span<const double> scales,
                                               std::span<const std::pair<double, double>> bounds);

// Estimated distance to the minimum g_F^T H_FF^-1 g_F over the parameters `free`; NaN
// when H_FF is not positive definite or an entry is not finite.
double edm_on(const DenseMatrix& hessian, std::span<const double> gradient, std::span<const std::size_t> free);

// The inverse of the leading n x n block of H: by Cholesky, else the LU inverse of H itself when its diagonal is positive and
// finite. Never regularised: a nearly singular H keeps its large variances. None when
// both fail.
std::optional<DenseMatrix> invert_hessian(const DenseMatrix& hessian, std::size_t n);

// The inverse of a curvature matrix that a posterior's MAP summary reports: Cholesky of
// H + r I for the jitters r = 0, r1, 10 r1, ..., 1e8 r1 (r1 = 1e-9 max(1, largest |H_ii|,
// NaN ignored)), then the LU inverse of the last jittered matrix when its diagonal is
// positive and finite; none when all of that fails. The jitter shrinks the variances of
// nearly flat directions: fit uncertainties use invert_hessian.
std::optional<DenseMatrix> invert_with_ridge(const DenseMatrix& hessian, std::size_t n);

// Whether the leading n x n block of H has a Cholesky factor with positive pivots.
bool positive_definite(const DenseMatrix& hessian, std::size_t n);

// The directions along which an nll is nearly flat at a point: the eigenvectors of the
// Hessian over the parameters `free`, taken in the parameters' natural units (D H D, D
// the scales; 1 where `scales` gives none), whose eigenvalue is at most `rel` times the
// largest, carried back to the parameters' own units (D v, zero off `free`), flattest
// first. None when an entry of that block is not finite or the largest eigenvalue is not
// positive.
std::vector<std::vector<double>> flat_directions(const DenseMatrix& hessian, std::span<const double> scales,
                                                 std::span<const std::size_t> free, double rel);

// 1 / sqrt(max(|H_ii|, 1e-12)) for the first n diagonal entries (NaN ignored by the max).
std::vector<double> diagonal_uncertainties(const DenseMatrix& hessian, std::size_t n);

// The warning texts of a fit result: singular or badly conditioned H, parameters with a
// non-finite uncertainty, parameters with a near-zero Hessian diagonal, in that order.
std::vector<std::string> identifiability_warnings(const DenseMatrix& hessian, std::size_t n,
                                                  std::span<const std::string> names,
                                                  std::span<const double> uncertainties);

// A dense matrix is a dense matrix: its routines above never look for the arrow shape in
// it. A large model gives its Hessian in that shape (core/arrow_matrix.hpp, the shape of
// its layout), and the routines below read it from the block factorisation, with no n x n
// matrix formed unless asked for (the covariance) or the factorisation fails; those dense
// matrices are first checked against the memory available.

// Ok when `copies` dense m x m matrices of doubles fit in the memory available, else a
// Validation error naming `what` ("<what> of <m> parameters needs about <b> bytes, more
// than the <a> bytes of memory available").
Result<void> check_dense_fits(std::uint64_t m, std::uint64_t copies, std::string_view what);

// edm_on, positive_definite and diagonal_uncertainties over the arrow shape.
double edm_on(const core::ArrowMatrix& hessian, std::span<const double> gradient, std::span<const std::size_t> free);
bool positive_definite(const core::ArrowMatrix& hessian);
std::vector<double> diagonal_uncertainties(const core::ArrowMatrix& hessian);

// What a fit reads of H^-1: its diagonal, and the whole inverse (column after column) when
// `covariance` asks for it and it fits in memory (else `note` says why it is absent).
struct ArrowInverse {
  std::vector<double> diagonal;
  std::optional<std::vector<double>> covariance;
  std::string note;
};

// H^-1 from the block factorisation (its diagonal in O(n k^2)); where H is not positive
// definite, the dense routine of invert_hessian when its matrices fit in memory (`note`
// says so when they do not). None when no inverse is found.
std::optional<ArrowInverse> invert_hessian(const core::ArrowMatrix& hessian, bool covariance);

// flat_directions of H in the arrow shape: the largest eigenvalue by Lanczos steps on
// D H D, the flat ones as the Ritz pairs of Lanczos steps on (D H D)^-1 through the block
// factorisation (its largest eigenvalues are the flattest of H), no n x n eigenproblem.
// Where that factorisation fails (not positive definite), the dense routine where memory
// holds it, else none.
std::vector<std::vector<double>> flat_directions(const core::ArrowMatrix& hessian, std::span<const double> scales,
                                                 std::span<const std::size_t> free, double rel);

// identifiability_warnings of H in the arrow shape: positive definiteness from the block
// factorisation, the extreme eigenvalues by Lanczos steps on H and on H^-1 (a product
// with H's non-zeros, a solve through the factor), never a dense eigensolve.
std::vector<std::string> identifiability_warnings(const core::ArrowMatrix& hessian,
                                                  std::span<const std::string> names,
                                                  std::span<const double> uncertainties);

}  // namespace kr::inference::mle
