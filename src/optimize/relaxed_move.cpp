/*
 * Factors the scaled Hessian over the free parameters once, then answers many right-hand sides
 * from that one factor. The construction prefers the arrow shape and turns to a dense matrix
 * otherwise; later code goes through one solve and need not know which was taken. Steps and
 * curvature guesses share the finished factor through a pointer to const. A factor that cannot be
 * had is an ordinary outcome, an empty Relaxation, whereas a cancel or a failing gradient comes
 * back as an error.
 */
#include "core/try.hpp"
#include "optimize/relaxed_move.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <Eigen/Core>

#include "optimize/arrow_cholesky.hpp"
#include "optimize/newton_polish.hpp"
#include "platform/cancel.hpp"
#include "platform/memory.hpp"

namespace kr::optimize {

// The arrow members refer to one another, so a Factor is filled in place on the heap and handed on
// by pointer; moving the object itself would leave those references behind. A stored Factor has
// either `arrow_factor` or `dense`, not both.
struct Relaxation::Factor {
  std::vector<std::size_t> free;
  std::vector<std::size_t> position;  // per parameter: its position in `free`, or free.size()
  std::vector<double> scales;         // per parameter
  std::optional<core::ArrowMatrix> arrow;
  std::optional<ArrowShape> shape;  // reads `arrow`
  std::optional<ArrowFactor> arrow_factor;  // reads `shape`
  std::optional<PanelCholesky> dense;

  // `b` has a row per free parameter, in scaled units, and its columns are independent systems.
  // Call it only on a stored factor: without either form the dense branch would read an empty
  // optional.
  Eigen::MatrixXd solve(const Eigen::MatrixXd& b) const {
    if (arrow_factor) return arrow_solve(*arrow_factor, b);
    Eigen::MatrixXd x = b;
    dense->solve_in_place(x);
    return x;
  }
};

Relaxation::Relaxation() = default;
Relaxation::Relaxation(Relaxation&&) noexcept = default;
Relaxation& Relaxation::operator=(Relaxation&&) noexcept = default;
Relaxation::~Relaxation() = default;

bool Relaxation::valid() const noexcept { return factor_ && (factor_->arrow_factor || factor_->dense); }

Result<Relaxation> Relaxation::at(const ObjectiveFunction& objective, std::span<const double> x,
                                  std::span<const Bound> bounds, std::span<const double> s,
                                  std::optional<core::ArrowMatrix> known) {
  const std::size_t n = x.size();
  Relaxation out;
  if (bounds.size() != n || n == 0) return out;
  auto f = std::make_unique<Factor>();
  // n marks a parameter that is not free. As `free` holds at most n entries, the test position <
  // free.size() turns it away.
  f->position.assign(n, n);
  f->scales.assign(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (i < s.size() && std::isfinite(s[i]) && s[i] > 0.0) f->scales[i] = s[i];
    // Equal bounds hold a parameter. One that merely sits on a bound of an open interval still
    // counts as free.
    if (bounds[i].first < bounds[i].second) {
      f->position[i] = f->free.size();
      f->free.push_back(i);
    }
  }
  const auto m = static_cast<Eigen::Index>(f->free.size());
  if (m == 0) return out;
  if (known && known->size() == n) {
    f->arrow = std::move(known);
  } else {
    f->arrow = objective.arrow_hessian(x);
  }
  // With fewer than kArrowMin free parameters the arrow matrix is not factored as such but
  // expanded to the dense form below.
  if (f->arrow && f->arrow->size() == n && f->free.size() >= kArrowMin) {
    const ArrowView view{&*f->arrow, f->free, f->scales};
    f->shape = arrow_shape(view);
    if (f->shape) {
      ArrowFactor entries = arrow_entries(view, *f->shape);
      if (!entries.finite) return out;
      // Refusal and cancel are kept apart so that a cancel becomes an error and not an empty
      // Relaxation.
      const RidgeEnd end = smallest_ridge(entries.largest_diagonal, [&](double ridge) {
        if (arrow_refactor(entries, ridge)) return RidgeTry::factored;
        return entries.cancelled ? RidgeTry::cancelled : RidgeTry::refused;
      });
      if (end.outcome == RidgeTry::cancelled) return fail(kr::platform::cancel::cancelled_error());
      if (end.outcome == RidgeTry::factored) {
        f->arrow_factor = std::move(entries);
        out.factor_ = std::move(f);
      }
      // Once a shape was found the dense path is not tried, even when no ridge gave a factor.
      return out;
    }
  }
  // Dense: the closed form where the objective gives one, else differences of the gradient.
  // Its three n x n copies (the Hessian, the scaled system, the factor) are a hint to the
  // search, never worth more than a share of the memory: beyond it nothing is relaxed.
  const double dense_bytes = 3.0 * static_cast<double>(n) * static_cast<double>(n) * sizeof(double);
  // For n = 10000 the three copies take 3 * 10^8 * 8 = 2.4e9 bytes, so at least 9.6e9 must be
  // available.
  if (dense_bytes > 0.25 * static_cast<double>(kr::platform::available_memory_bytes())) return out;
  std::vector<double> h;
  if (f->arrow && f->arrow->size() == n) {
    h = f->arrow->dense();
  } else if (auto exact = objective.exact_hessian(x)) {
    h = std::move(*exact);
  } else {
    KR_TRY_ASSIGN(g0, objective.gradient(x));
    KR_TRY_ASSIGN(fd, forward_difference_hessian(objective, x, g0, bounds, s));
    h = std::move(fd);
  }
  f->arrow.reset();
  if (h.size() != n * n) return out;
  Eigen::MatrixXd a(m, m);
  double largest = 0.0;
  for (Eigen::Index c = 0; c < m; ++c) {
    const std::size_t jc = f->free[static_cast<std::size_t>(c)];
    for (Eigen::Index r = 0; r < m; ++r) {
      const std::size_t jr = f->free[static_cast<std::size_t>(r)];
      // Scaling both sides keeps the matrix symmetric: an entry 0.3 between scales 2 and 5 becomes
      // 3.
      a(r, c) = f->scales[jr] * h[jc * n + jr] * f->scales[jc];
    }
    largest = std::fmax(largest, std::fabs(a(c, c)));
  }
  // fmax passes over a NaN on the diagonal, so `largest` can look sound; this test is what stops
  // such a matrix.
  if (!a.allFinite()) return out;
  PanelCholesky llt;
  const RidgeEnd end = smallest_ridge(largest, [&](double ridge) {
    if (kr::platform::cancel::cancelled()) return RidgeTry::cancelled;
    // Each try adds its ridge to a fresh copy, so ridges do not add up from one try to the next.
    Eigen::MatrixXd w = a;
    w.diagonal().array() += ridge;
    bool cancelled = false;
    if (llt.compute(w, cancelled)) return RidgeTry::factored;
    return cancelled ? RidgeTry::cancelled : RidgeTry::refused;
  });
  if (end.outcome == RidgeTry::cancelled) return fail(kr::platform::cancel::cancelled_error());
  if (end.outcome == RidgeTry::factored) {
    f->dense = std::move(llt);
    out.factor_ = std::move(f);
  }
  return out;
}

Result<std::shared_ptr<const InverseCurvature>> Relaxation::curvature_at(const ObjectiveFunction& objective,
                                                                        std::span<const double> x,
                                                                        std::span<const Bound> bounds,
                                                                        std::span<const double> s) {
  if (x.size() < kArrowMin) return std::shared_ptr<const InverseCurvature>();
  std::optional<core::ArrowMatrix> h = objective.arrow_hessian(x);
  if (!h || h->size() != x.size()) return std::shared_ptr<const InverseCurvature>();
  // Handing over `h` spares a second evaluation of the Hessian at x.
  KR_TRY_ASSIGN(relaxation, at(objective, x, bounds, s, std::move(h)));
  return relaxation.inverse_curvature();
}

std::shared_ptr<const InverseCurvature> Relaxation::inverse_curvature() const {
  if (!valid()) return nullptr;
  auto out = std::make_shared<InverseCurvature>();
  out->scales = factor_->scales;
  // The captured pointer keeps the factor alive after the Relaxation is gone. No scales are
  // applied here, unlike in steps, because v is already in scaled units. A vector of another
  // length is left as it was.
  out->apply = [f = factor_](std::span<double> v) {
    if (v.size() != f->position.size()) return;
    const auto m = static_cast<Eigen::Index>(f->free.size());
    Eigen::MatrixXd b(m, 1);
    for (Eigen::Index r = 0; r < m; ++r) b(r, 0) = v[f->free[static_cast<std::size_t>(r)]];
    const Eigen::MatrixXd y = f->solve(b);
    std::fill(v.begin(), v.end(), 0.0);
    for (Eigen::Index r = 0; r < m; ++r) v[f->free[static_cast<std::size_t>(r)]] = y(r, 0);
  };
  return out;
}

// `held` needs an entry for every gradient of the right length, as it is read without a check of
// its own size.
Result<std::vector<std::vector<double>>> Relaxation::steps(std::span<const std::vector<double>> gradients,
                                                           std::span<const std::size_t> held) const {
  const std::size_t moves = gradients.size();
  std::vector<std::vector<double>> out(moves);
  if (!valid()) {
    for (std::size_t k = 0; k < moves; ++k) out[k].assign(gradients[k].size(), 0.0);
    return out;
  }
  const Factor& f = *factor_;
  const std::size_t n = f.position.size();
  const auto m = static_cast<Eigen::Index>(f.free.size());
  // In the scales: A y = b with b = -S g over F and the held entry's row and column taken
  // out, as y = u - w u_h / w_h for u = A^-1 b (b_h = 0) and w = A^-1 e_h. The columns u
  // and w of kBatch moves are solved together.
  constexpr std::size_t kBatch = 32;
  for (std::size_t first = 0; first < moves; first += kBatch) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    const std::size_t last = std::min(moves, first + kBatch);
    // Per move of the batch: its column of b, and of e_h where its held entry is free.
    std::vector<Eigen::Index> column(last - first, -1), unit(last - first, -1);
    Eigen::Index columns = 0;
    for (std::size_t k = first; k < last; ++k) {
      if (gradients[k].size() != n) continue;
      column[k - first] = columns++;
      // A held index outside the parameters, or one the box already holds, needs no unit column:
      // its move gets the plain Newton step.
      const std::size_t h = held[k] < n ? f.position[held[k]] : f.free.size();
      if (h < f.free.size()) unit[k - first] = columns++;
    }
    Eigen::MatrixXd b = Eigen::MatrixXd::Zero(m, columns);
    for (std::size_t k = first; k < last; ++k) {
      const Eigen::Index c = column[k - first];
      if (c < 0) continue;
      for (Eigen::Index r = 0; r < m; ++r) {
        const std::size_t j = f.free[static_cast<std::size_t>(r)];
        b(r, c) = -f.scales[j] * gradients[k][j];
      }
      if (unit[k - first] >= 0) {
        const auto hk = static_cast<Eigen::Index>(f.position[held[k]]);
        b(hk, c) = 0.0;
        b(hk, unit[k - first]) = 1.0;
      }
    }
    const Eigen::MatrixXd x = columns > 0 ? f.solve(b) : b;
    for (std::size_t k = first; k < last; ++k) {
      std::vector<double>& d = out[k];
      d.assign(gradients[k].size(), 0.0);
      const Eigen::Index c = column[k - first];
      if (c < 0) continue;
      Eigen::VectorXd y = x.col(c);
      if (unit[k - first] >= 0) {
        const auto hk = static_cast<Eigen::Index>(f.position[held[k]]);
        const auto w = x.col(unit[k - first]);
        // w_h is a diagonal entry of the inverse, positive for a positive definite matrix. Zero,
        // negative or NaN leaves this step all zero.
        if (!(w(hk) > 0.0)) continue;
        // With A = [2 1; 1 2], the second entry held and b = (3, 0): u = (2, -1), w = (-1/3, 2/3),
        // the ratio is -1.5 and y = (1.5, 0), which solves 2 * 1.5 = 3.
        y -= w * (y(hk) / w(hk));
        // Set exactly, so that rounding cannot move the held parameter.
        y(hk) = 0.0;
      }
      if (!y.allFinite()) continue;
      for (Eigen::Index r = 0; r < m; ++r) {
        const std::size_t j = f.free[static_cast<std::size_t>(r)];
        d[j] = f.scales[j] * y(r);
      }
    }
  }
  return out;
}

}  // namespace kr::optimize
