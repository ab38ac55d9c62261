#include "core/try.hpp"
#include "inference/mle/hessian.hpp"
#include "optimize/arrow_cholesky.hpp"
#include "platform/cancel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include "platform/background.hpp"
#include "platform/memory.hpp"
#include "platform/number_text.hpp"
#include "platform/pool.hpp"

namespace kr::inference::mle {

namespace {

using Eigen::MatrixXd;

MatrixXd to_eigen(const DenseMatrix& m, std::size_t n) {
  MatrixXd out(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t r = 0; r < n; ++r) out(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = m(r, c);
  }
  return out;
}

DenseMatrix from_eigen(const MatrixXd& m) {
  DenseMatrix out = DenseMatrix::zeros(static_cast<std::size_t>(m.rows()), static_cast<std::size_t>(m.cols()));
  for (Eigen::Index c = 0; c < m.cols(); ++c) {
    for (Eigen::Index r = 0; r < m.rows(); ++r) out(static_cast<std::size_t>(r), static_cast<std::size_t>(c)) = m(r, c);
  }
  return out;
}

// Cholesky of w, or none when a pivot is not greater than zero (a NaN pivot included) or
// a cancel stopped it: the panel factorisation of the block road, which looks for the cancel.
std::optional<kr::optimize::PanelCholesky> cholesky_of(const MatrixXd& w) {
  kr::optimize::PanelCholesky c;
  bool cancelled = false;
  if (!c.compute(w, cancelled)) return std::nullopt;
  return c;
}

// That factor solved against the identity.
std::optional<MatrixXd> cholesky_inverse(const MatrixXd& w) {
  auto c = cholesky_of(w);
  if (!c) return std::nullopt;
  MatrixXd inverse = MatrixXd::Identity(w.rows(), w.cols());
  c->solve_in_place(inverse);
  return inverse;
}

// LU with partial pivoting and its inverse, none when singular. Eigen's PartialPivLU
// never reports a singular matrix (it divides by the zero pivot), so the pivots of U are
// checked here.
std::optional<MatrixXd> lu_inverse(const MatrixXd& w) {
  Eigen::PartialPivLU<MatrixXd> lu(w);
  const MatrixXd& packed = lu.matrixLU();
  for (Eigen::Index i = 0; i < w.rows(); ++i) {
    const double pivot = packed(i, i);
    if (pivot == 0.0 || !std::isfinite(pivot)) return std::nullopt;
  }
  return lu.inverse();
}

// The LU inverse of w when its diagonal is positive and finite, else none.
std::optional<DenseMatrix> lu_inverse_with_variances(const MatrixXd& w) {
  auto inverse = lu_inverse(w);
  if (!inverse) return std::nullopt;
  for (Eigen::Index i = 0; i < w.rows(); ++i) {
    const double d = (*inverse)(i, i);
    if (!(d > 0.0) || !std::isfinite(d)) return std::nullopt;
  }
  return from_eigen(*inverse);
}

using kr::optimize::ArrowShape;

// The smallest and largest eigenvalues of a symmetric operator of size m by Lanczos steps
// with full reorthogonalisation, from a fixed start: the extreme Ritz values, once the
// ones asked for (`both` ends, else the largest) have settled to 1e-10 of the largest
// twice running, or the Krylov space is exhausted (at most 300 steps).
struct Extremes {
  double smallest;
  double largest;
};

// Lanczos steps with full reorthogonalisation on a symmetric operator of size m, from a
// fixed start, at most 300 of them: the basis and the tridiagonal matrix so far.
class LanczosSteps {
 public:
  explicit LanczosSteps(std::size_t m)
      : q_(static_cast<Eigen::Index>(m), std::min<Eigen::Index>(static_cast<Eigen::Index>(m), 300)),
        v_(static_cast<Eigen::Index>(m)) {
    for (Eigen::Index i = 0; i < v_.size(); ++i) v_(i) = 1.0 + 0.1 * static_cast<double>(i % 7);
    v_ /= v_.norm();
  }
  Eigen::Index max_steps() const noexcept { return q_.cols(); }
  Eigen::Index steps() const noexcept { return static_cast<Eigen::Index>(alpha_.size()); }
  // One more step (a product with the operator, or a solve); the norm of what is left
  // beside the basis, the next off-diagonal entry.
  template <class Apply>
  double step(Apply&& apply) {
    const Eigen::Index j = steps();
    q_.col(j) = v_;
    w_ = apply(v_);
    alpha_.push_back(v_.dot(w_));
    for (int pass = 0; pass < 2; ++pass) w_ -= q_.leftCols(j + 1) * (q_.leftCols(j + 1).transpose() * w_);
    return w_.norm();
  }
  // The start of the next step, with b the norm step() gave.
  void advance(double b) {
    beta_.push_back(b);
    v_ = w_ / b;
  }
  // The tridiagonal matrix of the steps so far, eigenvalues (and vectors where asked).
  void solve(Eigen::SelfAdjointEigenSolver<MatrixXd>& tri, int options) const {
    const Eigen::Index t = steps();
    Eigen::VectorXd d(t), e(std::max<Eigen::Index>(t - 1, 1));
    for (Eigen::Index i = 0; i < t; ++i) d(i) = alpha_[static_cast<std::size_t>(i)];
    for (Eigen::Index i = 0; i + 1 < t; ++i) e(i) = beta_[static_cast<std::size_t>(i)];
    tri.computeFromTridiagonal(d, e.head(t - 1), options);
  }
  // The Ritz vector of an eigenvector y of the tridiagonal matrix.
  Eigen::VectorXd ritz(const Eigen::VectorXd& y) const { return q_.leftCols(steps()) * y; }

 private:
  MatrixXd q_;
  Eigen::VectorXd v_, w_;
  std::vector<double> alpha_, beta_;
};

template <class Apply>
Extremes lanczos_extremes(std::size_t m, bool both, Apply&& apply) {
  LanczosSteps lanczos(m);
  Extremes out{0.0, 0.0}, previous{0.0, 0.0};
  int settled = 0;
  Eigen::SelfAdjointEigenSolver<MatrixXd> tri;
  while (lanczos.steps() < lanczos.max_steps()) {
    // Each step is a product with H (or a solve) over every parameter: a cancel ends the
    // steps (the caller's call then ends on the cancel).
    if (kr::platform::cancel::cancelled()) break;
    const double b = lanczos.step(apply);
    lanczos.solve(tri, Eigen::EigenvaluesOnly);
    const Eigen::Index t = lanczos.steps();
    out = {tri.eigenvalues()(0), tri.eigenvalues()(t - 1)};
    if (!std::isfinite(out.smallest) || !std::isfinite(out.largest)) return out;
    const double size = std::fmax(std::fabs(out.smallest), std::fabs(out.largest));
    const bool still = std::fabs(out.largest - previous.largest) <= 1e-10 * size &&
                       (!both || std::fabs(out.smallest - previous.smallest) <= 1e-10 * size);
    settled = still ? settled + 1 : 0;
    previous = out;
    if (settled >= 2 || !(b > 1e-14 * size)) break;
    lanczos.advance(b);
  }
  return out;
}

// The Ritz pairs of a symmetric operator of size m whose Ritz value is at least `floor`,
// by those steps: they go on until the largest Ritz value has settled to 1e-10 and the
// residuals of those pairs have fallen below 1e-8 of it, twice running with their count
// unchanged, or the Krylov space is exhausted. Largest first; none on a cancel.
template <class Apply>
std::vector<std::pair<double, Eigen::VectorXd>> lanczos_top(std::size_t m, double floor, Apply&& apply) {
  LanczosSteps lanczos(m);
  Eigen::SelfAdjointEigenSolver<MatrixXd> tri;
  Eigen::Index count = -1;
  double previous = 0.0;
  int settled = 0;
  while (lanczos.steps() < lanczos.max_steps()) {
    if (kr::platform::cancel::cancelled()) return {};
    const double b = lanczos.step(apply);
    lanczos.solve(tri, Eigen::ComputeEigenvectors);
    if (tri.info() != Eigen::Success || !tri.eigenvalues().allFinite()) return {};
    const Eigen::Index t = lanczos.steps();
    const double largest = tri.eigenvalues()(t - 1);
    if (!(largest > 0.0)) return {};
    Eigen::Index above = 0;
    bool resolved = std::fabs(largest - previous) <= 1e-10 * largest;
    for (Eigen::Index k = t - 1; k >= 0 && tri.eigenvalues()(k) >= floor; --k) {
      ++above;
      if (std::fabs(b * tri.eigenvectors()(t - 1, k)) > 1e-8 * largest) resolved = false;
    }
    settled = resolved && above == count ? settled + 1 : 0;
    count = above;
    previous = largest;
    if (settled >= 2 || !(b > 1e-14 * largest)) break;
    lanczos.advance(b);
  }
  std::vector<std::pair<double, Eigen::VectorXd>> out;
  const Eigen::Index t = lanczos.steps();
  if (t == 0) return out;
  for (Eigen::Index k = t - 1; k >= 0 && tri.eigenvalues()(k) >= floor; --k) {
    out.emplace_back(tri.eigenvalues()(k), lanczos.ritz(tri.eigenvectors().col(k)));
  }
  return out;
}

constexpr const char* kSingularMessage = "Hessian is singular: model is not identifiable";

// The warning on the extreme singular values of H: singular, or a condition number above
// 1e8.
void add_condition_warning(double smin, double smax, std::vector<std::string>& out) {
  if (!(smin > 0.0) || !std::isfinite(smin)) {
    out.emplace_back(kSingularMessage);
  } else if (smax / smin > 1e8) {
    out.push_back("Hessian condition number = " + kr::platform::sci_float(smax / smin, 1) +
                  ": model may be poorly identified");
  }
}

// The warnings on single parameters: a non-finite uncertainty, a near-zero diagonal entry
// of H (`diagonal(i)`).
template <class Diagonal>
void add_parameter_warnings(const Diagonal& diagonal, std::size_t n, std::span<const std::string> names,
                            std::span<const double> uncertainties, std::vector<std::string>& out) {
  const std::size_t m = std::min(n, names.size());
  const std::size_t mu = std::min(m, uncertainties.size());
  for (std::size_t i = 0; i < mu; ++i) {
    if (!std::isfinite(uncertainties[i])) {
      out.push_back("Parameter '" + names[i] + "': uncertainty is " + kr::platform::plain_float(uncertainties[i]));
    }
  }
  for (std::size_t i = 0; i < m; ++i) {
    if (std::abs(diagonal(i)) < 1e-12) {
      out.push_back("Parameter '" + names[i] + "': near-zero Hessian diagonal \u2014 not identifiable");
    }
  }
}

}  // namespace

Result<DenseMatrix> finite_difference_hessian(const GradientFn& gradient, std::span<const double> x,
                                              bool concurrent) {
  const std::size_t n = x.size();
  // The n + 1 gradients, the differences and the symmetric result.
  KR_TRY(check_dense_fits(n, 3, "the finite-difference Hessian"));
  // Point 0 is x itself, point i + 1 is x + h_i e_i; each gradient depends on its point
  // alone, so the pool gives the same numbers for any number of threads.
  auto point = [&](std::size_t k) {
    std::vector<double> p(x.begin(), x.end());
    if (k > 0) p[k - 1] = x[k - 1] + hessian_step(x[k - 1]);
    return p;
  };
  std::vector<std::vector<double>> grads;
  if (concurrent) {
    auto all = kr::platform::parallel_map(n + 1, [&](std::size_t k) -> Result<std::vector<double>> {
      if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
      return gradient(point(k));
    });
    KR_TRY(all);
    grads = std::move(*all);
  } else {
    grads.reserve(n + 1);
    for (std::size_t k = 0; k <= n; ++k) {
      if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
      auto g = gradient(point(k));
      KR_TRY(g);
      grads.push_back(std::move(*g));
    }
  }
  for (const auto& g : grads) {
    if (g.size() < n) {
      return fail(Error::computation("gradient has " + std::to_string(g.size()) + " entries, expected " +
                                     std::to_string(n)));
    }
  }
  const std::vector<double>& g0 = grads[0];
  DenseMatrix j = DenseMatrix::zeros(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    const double h = hessian_step(x[i]);
    const std::vector<double>& g = grads[i + 1];
    for (std::size_t r = 0; r < n; ++r) j(r, i) = (g[r] - g0[r]) / h;
  }
  // 0.5 * (J + J^T): the two sums J(a,b) + J(b,a) are the same number, so H is exactly
  // symmetric.
  DenseMatrix h = DenseMatrix::zeros(n, n);
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t r = 0; r < n; ++r) h(r, c) = (j(r, c) + j(c, r)) * 0.5;
  }
  return h;
}

Result<DenseMatrix> central_difference_hessian(const GradientFn& gradient, std::span<const double> x,
                                               std::span<const double> scales,
                                               std::span<const std::pair<double, double>> bounds) {
  const std::size_t n = x.size();
  // The 2n + 1 gradients, the differences and the symmetric result.
  KR_TRY(check_dense_fits(n, 4, "the central-difference Hessian"));
  // Point 0 is x, point 2i + 1 the plus side of coordinate i, point 2i + 2 its minus side.
  std::vector<double> plus(n), minus(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double s = i < scales.size() && std::isfinite(scales[i]) && scales[i] > 0.0 ? scales[i] : 1.0;
    const double h = 6e-6 * std::fmax(std::fabs(x[i]), s);
    const double lo = i < bounds.size() ? bounds[i].first : -std::numeric_limits<double>::infinity();
    const double hi = i < bounds.size() ? bounds[i].second : std::numeric_limits<double>::infinity();
    plus[i] = x[i] + h <= hi ? x[i] + h : x[i];
    minus[i] = x[i] - h >= lo ? x[i] - h : x[i];
    if (plus[i] == minus[i]) plus[i] = x[i] + h;  // a box narrower than the step: outward
  }
  auto point = [&](std::size_t k) {
    std::vector<double> p(x.begin(), x.end());
    if (k > 0) p[(k - 1) / 2] = (k % 2 == 1) ? plus[(k - 1) / 2] : minus[(k - 1) / 2];
    return p;
  };
  auto all = kr::platform::parallel_map(2 * n + 1, [&](std::size_t k) { return gradient(point(k)); });
  KR_TRY(all);
  const std::vector<std::vector<double>>& grads = *all;
  for (const auto& g : grads) {
    if (g.size() < n) {
      return fail(Error::computation("gradient has " + std::to_string(g.size()) + " entries, expected " +
                                     std::to_string(n)));
    }
  }
  DenseMatrix j = DenseMatrix::zeros(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<double>& gp = plus[i] == x[i] ? grads[0] : grads[2 * i + 1];
    const std::vector<double>& gm = minus[i] == x[i] ? grads[0] : grads[2 * i + 2];
    const double width = plus[i] - minus[i];
    for (std::size_t r = 0; r < n; ++r) j(r, i) = (gp[r] - gm[r]) / width;
  }
  DenseMatrix h = DenseMatrix::zeros(n, n);
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t r = 0; r < n; ++r) h(r, c) = (j(r, c) + j(c, r)) * 0.5;
  }
  return h;
}

double edm_on(const DenseMatrix& hessian, std::span<const double> gradient, std::span<const std::size_t> free) {
  const auto m = static_cast<Eigen::Index>(free.size());
  if (m == 0) return 0.0;
  MatrixXd a(m, m);
  Eigen::VectorXd g(m);
  for (Eigen::Index c = 0; c < m; ++c) {
    const std::size_t jc = free[static_cast<std::size_t>(c)];
    g(c) = jc < gradient.size() ? gradient[jc] : std::numeric_limits<double>::quiet_NaN();
    for (Eigen::Index r = 0; r < m; ++r) a(r, c) = hessian(free[static_cast<std::size_t>(r)], jc);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!a.allFinite() || !g.allFinite()) return nan;
  auto c = cholesky_of(a);
  if (!c) return nan;
  Eigen::VectorXd x = g;
  c->solve_in_place(x);
  return g.dot(x);
}

bool positive_definite(const DenseMatrix& hessian, std::size_t n) {
  if (n == 0) return true;
  // The factor alone: its inverse is what invert_hessian computes next.
  return cholesky_of(to_eigen(hessian, n)).has_value();
}

std::optional<DenseMatrix> invert_hessian(const DenseMatrix& hessian, std::size_t n) {
  if (n == 0) return DenseMatrix{};
  // No ridge: a ridge added where Cholesky fails bends the ill-determined directions of a
  // nearly singular H, whose variances are the large ones, down to its own size (on yields
  // of 1e5 events beside shape parameters it gave errors of 1e2 where the exact inverse has
  // 1e5). What cannot be factored is inverted exactly by LU or not at all.
  const MatrixXd w = to_eigen(hessian, n);
  if (auto inverse = cholesky_inverse(w)) return from_eigen(*inverse);
  return lu_inverse_with_variances(w);
}

std::optional<DenseMatrix> invert_with_ridge(const DenseMatrix& hessian, std::size_t n) {
  if (n == 0) return DenseMatrix{};
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) largest = std::fmax(largest, std::abs(hessian(i, i)));
  const double base_ridge = std::fmax(largest, 1.0) * 1e-9;


  MatrixXd w = to_eigen(hessian, n);
  double ridge = 0.0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (auto inverse = cholesky_inverse(w)) return from_eigen(*inverse);
    if (attempt == 9) break;
    const double next = ridge == 0.0 ? base_ridge : 10.0 * ridge;
    for (std::size_t i = 0; i < n; ++i) {
      const auto k = static_cast<Eigen::Index>(i);
      w(k, k) += next - ridge;
    }
    ridge = next;
  }

  return lu_inverse_with_variances(w);
}

std::vector<std::vector<double>> flat_directions(const DenseMatrix& hessian, std::span<const double> scales,
                                                 std::span<const std::size_t> free, double rel) {
  const auto m = static_cast<Eigen::Index>(free.size());
  std::vector<std::vector<double>> out;
  if (m == 0) return out;
  auto scale = [&](std::size_t i) {
    return i < scales.size() && scales[i] > 0.0 && std::isfinite(scales[i]) ? scales[i] : 1.0;
  };
  MatrixXd a(m, m);
  for (Eigen::Index c = 0; c < m; ++c) {
    const std::size_t jc = free[static_cast<std::size_t>(c)];
    for (Eigen::Index r = 0; r < m; ++r) {
      const std::size_t jr = free[static_cast<std::size_t>(r)];
      a(r, c) = 0.5 * (hessian(jr, jc) + hessian(jc, jr)) * scale(jr) * scale(jc);
    }
  }
  if (!a.allFinite()) return out;
  const Eigen::SelfAdjointEigenSolver<MatrixXd> eig(a);
  if (eig.info() != Eigen::Success) return out;
  const Eigen::VectorXd& lambda = eig.eigenvalues();  // ascending
  const double largest = lambda(m - 1);
  if (!(largest > 0.0)) return out;
  for (Eigen::Index k = 0; k < m && lambda(k) <= rel * largest; ++k) {
    std::vector<double> v(hessian.rows, 0.0);
    for (Eigen::Index r = 0; r < m; ++r) {
      const std::size_t jr = free[static_cast<std::size_t>(r)];
      v[jr] = eig.eigenvectors()(r, k) * scale(jr);
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<double> diagonal_uncertainties(const DenseMatrix& hessian, std::size_t n) {
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = 1.0 / std::sqrt(std::fmax(std::abs(hessian(i, i)), 1e-12));
  return out;
}

std::vector<std::string> identifiability_warnings(const DenseMatrix& hessian, std::size_t n,
                                                  std::span<const std::string> names,
                                                  std::span<const double> uncertainties) {
  std::vector<std::string> out;
  if (n > 0) {
    const MatrixXd h = to_eigen(hessian, n);
    // A Hessian with a non-finite entry has no meaningful singular values (Eigen's SVD
    // refuses such input); such a model is reported as not identifiable.
    if (!h.allFinite()) {
      out.emplace_back(kSingularMessage);
    } else {
      // H is symmetric: its singular values are the moduli of its eigenvalues.
      const Eigen::SelfAdjointEigenSolver<MatrixXd> eig(h, Eigen::EigenvaluesOnly);
      const auto& sv = eig.eigenvalues();
      double smax = 0.0;
      double smin = std::numeric_limits<double>::infinity();
      for (Eigen::Index i = 0; i < sv.size(); ++i) {
        smax = std::fmax(smax, std::fabs(sv(i)));
        smin = std::fmin(smin, std::fabs(sv(i)));
      }
      add_condition_warning(smin, smax, out);
    }
  }
  add_parameter_warnings([&](std::size_t i) { return hessian(i, i); }, n, names, uncertainties, out);
  return out;
}

// The Hessian in the arrow shape of the model's layout.

namespace {

using kr::core::ArrowMatrix;
using kr::optimize::ArrowView;

std::vector<std::size_t> all_of(std::size_t n) {
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  return all;
}

// The block factorisation of H (at the parameters `idx`), none where a pivot is not
// positive or an entry is not finite.
std::optional<kr::optimize::ArrowFactor> arrow_factor_of(const ArrowView& view, const ArrowShape& shape) {
  kr::optimize::ArrowFactor f = kr::optimize::arrow_entries(view, shape);
  if (!f.finite || !kr::optimize::arrow_refactor(f, 0.0)) return std::nullopt;
  return f;
}

// fn() (a dense factorisation of order m that cannot look for the cancel) on a thread that a
// cancel leaves behind from kCancellableOrder on, here below it; none on a cancel.
constexpr std::size_t kCancellableOrder = 512;
template <class F>
std::optional<std::invoke_result_t<F&>> dense_off_the_path(std::size_t m, F fn) {
  if (kr::platform::cancel::cancelled()) return std::nullopt;
  if (m < kCancellableOrder) return fn();
  auto out = kr::platform::background::run_cancellable(std::move(fn));
  if (!out) return std::nullopt;
  return std::move(*out);
}

// Bytes of `copies` dense m x m matrices of doubles, saturated.
std::uint64_t dense_bytes(std::uint64_t m, std::uint64_t copies) {
  const unsigned __int128 b = static_cast<unsigned __int128>(m) * m * copies * sizeof(double);
  return b > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(b);
}

}  // namespace

Result<void> check_dense_fits(std::uint64_t m, std::uint64_t copies, std::string_view what) {
  const std::uint64_t bytes = dense_bytes(m, copies);
  const std::uint64_t available = kr::platform::available_memory_bytes();
  if (bytes <= available) return {};
  return fail(Error::validation(std::string(what) + " of " + std::to_string(m) + " parameters needs about " +
                                std::to_string(bytes) + " bytes, more than the " + std::to_string(available) +
                                " bytes of memory available"));
}

double edm_on(const ArrowMatrix& hessian, std::span<const double> gradient, std::span<const std::size_t> free) {
  const auto m = static_cast<Eigen::Index>(free.size());
  if (m == 0) return 0.0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Eigen::VectorXd g(m);
  for (Eigen::Index c = 0; c < m; ++c) {
    const std::size_t jc = free[static_cast<std::size_t>(c)];
    g(c) = jc < gradient.size() ? gradient[jc] : nan;
  }
  if (!g.allFinite()) return nan;
  const ArrowView view{&hessian, free, {}};
  const auto shape = kr::optimize::arrow_shape(view);
  if (!shape) return edm_on(DenseMatrix{hessian.size(), hessian.size(), hessian.dense()}, gradient, free);
  auto f = arrow_factor_of(view, *shape);
  if (!f) return nan;
  return g.dot(kr::optimize::arrow_solve(*f, g));
}

bool positive_definite(const ArrowMatrix& hessian) {
  const std::size_t n = hessian.size();
  if (n == 0) return true;
  const std::vector<std::size_t> all = all_of(n);
  const ArrowView view{&hessian, all, {}};
  const auto shape = kr::optimize::arrow_shape(view);
  if (!shape) return positive_definite(DenseMatrix{n, n, hessian.dense()}, n);
  return arrow_factor_of(view, *shape).has_value();
}

std::vector<double> diagonal_uncertainties(const ArrowMatrix& hessian) {
  const std::size_t n = hessian.size();
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = 1.0 / std::sqrt(std::fmax(std::abs(hessian.at(i, i)), 1e-12));
  return out;
}

std::optional<ArrowInverse> invert_hessian(const ArrowMatrix& hessian, bool covariance) {
  const std::size_t n = hessian.size();
  ArrowInverse out;
  if (n == 0) {
    if (covariance) out.covariance = std::vector<double>{};
    return out;
  }
  const std::vector<std::size_t> all = all_of(n);
  const ArrowView view{&hessian, all, {}};
  const auto shape = kr::optimize::arrow_shape(view);
  if (shape) {
    if (auto f = arrow_factor_of(view, *shape)) {
      auto diagonal = kr::optimize::arrow_inverse_diagonal(*f);
      if (!diagonal) return std::nullopt;  // cancelled: the call ends on the cancel
      out.diagonal = std::move(*diagonal);
      if (covariance) {
        if (auto fits = check_dense_fits(n, 1, "the covariance matrix"); fits) {
          out.covariance = kr::optimize::arrow_inverse(*f);
          if (!out.covariance) return std::nullopt;
        } else {
          out.note = fits.error().message();
        }
      }
      return out;
    }
  }
  if (kr::platform::cancel::cancelled()) return std::nullopt;
  // Not positive definite (or too small for the block road): the dense inverse of the
  // routine above, where its matrices fit in memory.
  if (auto fits = check_dense_fits(n, 4, "the dense inverse of the Hessian"); !fits) {
    out.note = fits.error().message();
    return std::nullopt;
  }
  auto dense = dense_off_the_path(n, [h = DenseMatrix{n, n, hessian.dense()}, n] { return invert_hessian(h, n); });
  if (!dense || !*dense) return std::nullopt;
  std::optional<DenseMatrix>& inverse = *dense;
  out.diagonal.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.diagonal[i] = (*inverse)(i, i);
  if (covariance) out.covariance = std::move(inverse->data);
  return out;
}

std::vector<std::string> identifiability_warnings(const ArrowMatrix& hessian, std::span<const std::string> names,
                                                  std::span<const double> uncertainties) {
  const std::size_t n = hessian.size();
  const std::vector<std::size_t> all = all_of(n);
  const ArrowView view{&hessian, all, {}};
  const auto shape = n > 0 ? kr::optimize::arrow_shape(view) : std::nullopt;
  if (!shape) {
    if (auto fits = check_dense_fits(n, 2, "the dense eigenvalues of the Hessian"); !fits) {
      return {fits.error().message()};
    }
    return identifiability_warnings(DenseMatrix{n, n, hessian.dense()}, n, names, uncertainties);
  }
  std::vector<std::string> out;
  kr::optimize::ArrowFactor f = kr::optimize::arrow_entries(view, *shape);
  if (!f.finite) {
    out.emplace_back(kSingularMessage);
  } else {
    // The factorisation says whether H is positive definite. Then Lanczos steps on H and
    // on H^-1 (a solve through the factor) give its largest and smallest eigenvalues,
    // whose ratio is the condition number (the singular values of a symmetric matrix are
    // the moduli of its eigenvalues); else Lanczos steps on H its two extreme eigenvalues.
    // Each step costs one product with H's non-zeros (or one solve), O(n k): no dense
    // n x n eigenproblem is formed. Lanczos converges fastest at the ends of the spectrum,
    // which are the eigenvalues asked for.
    auto multiply = [&](const Eigen::VectorXd& v) { return kr::optimize::arrow_multiply(view, *shape, v); };
    double smin = 0.0, smax = 0.0;
    if (kr::optimize::arrow_refactor(f, 0.0)) {
      smax = lanczos_extremes(n, false, multiply).largest;
      smin = 1.0 / lanczos_extremes(n, false, [&](const Eigen::VectorXd& v) { return kr::optimize::arrow_solve(f, v); }).largest;
    } else {
      // Not positive definite: a falling or flat direction, its eigenvalue the smallest
      // one (a minimum on a bound may have a slightly negative one, as a flat valley
      // has one at rounding level); its modulus stands for the smallest singular value.
      const Extremes e = lanczos_extremes(n, true, multiply);
      smax = std::fmax(std::fabs(e.smallest), std::fabs(e.largest));
      smin = e.smallest <= 0.0 ? std::fabs(e.smallest) : e.smallest;
    }
    add_condition_warning(smin, smax, out);
  }
  add_parameter_warnings([&](std::size_t i) { return hessian.at(i, i); }, n, names, uncertainties, out);
  return out;
}

std::vector<std::vector<double>> flat_directions(const ArrowMatrix& hessian, std::span<const double> scales,
                                                 std::span<const std::size_t> free, double rel) {
  const std::size_t n = hessian.size();
  std::vector<std::vector<double>> out;
  if (free.empty()) return out;
  std::vector<double> s(n, 1.0);
  for (std::size_t i = 0; i < n && i < scales.size(); ++i) {
    if (scales[i] > 0.0 && std::isfinite(scales[i])) s[i] = scales[i];
  }
  const ArrowView view{&hessian, free, s};
  const auto shape = kr::optimize::arrow_shape(view);
  auto dense = [&] {
    if (!check_dense_fits(n, 2, "the dense eigenvalues of the Hessian")) return out;
    auto directions = dense_off_the_path(n, [h = DenseMatrix{n, n, hessian.dense()}, sc = std::vector<double>(scales.begin(), scales.end()),
                                             fr = std::vector<std::size_t>(free.begin(), free.end()), rel] {
      return flat_directions(h, sc, fr, rel);
    });
    return directions ? std::move(*directions) : out;
  };
  if (!shape) return dense();
  kr::optimize::ArrowFactor f = kr::optimize::arrow_entries(view, *shape);
  if (!f.finite) return out;
  if (!kr::optimize::arrow_refactor(f, 0.0)) return dense();
  const std::size_t m = free.size();
  const double largest =
      lanczos_extremes(m, false, [&](const Eigen::VectorXd& v) { return kr::optimize::arrow_multiply(view, *shape, v); })
          .largest;
  if (!(largest > 0.0) || !std::isfinite(largest)) return out;
  // An eigenvalue at most rel times the largest of H is one of H^-1 at least
  // 1 / (rel * largest).
  const auto top = lanczos_top(m, 1.0 / (rel * largest),
                               [&](const Eigen::VectorXd& v) { return kr::optimize::arrow_solve(f, v); });
  for (const auto& [theta, y] : top) {
    std::vector<double> v(n, 0.0);
    for (std::size_t r = 0; r < m; ++r) v[free[r]] = y(static_cast<Eigen::Index>(r)) * s[free[r]];
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace kr::inference::mle
