#include "core/try.hpp"
#include "optimize/relaxed_move.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include <Eigen/Core>

#include "optimize/arrow_cholesky.hpp"
#include "optimize/newton_polish.hpp"
#include "platform/cancel.hpp"
#include "platform/memory.hpp"

namespace kr::optimize {

struct Relaxation::Factor {
  std::vector<std::size_t> free;
  std::vector<std::size_t> position;  // per parameter: its position in `free`, or free.size()
  std::vector<double> scales;         // per parameter
  std::optional<core::ArrowMatrix> arrow;
  std::optional<ArrowShape> shape;  // reads `arrow`
  std::optional<ArrowFactor> arrow_factor;  // reads `shape`
  std::optional<PanelCholesky> dense;

  Eigen::VectorXd solve(const Eigen::VectorXd& b) const {
    if (arrow_factor) return arrow_solve(*arrow_factor, b);
    Eigen::VectorXd x = b;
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
                                  std::span<const Bound> bounds, std::span<const double> s) {
  const std::size_t n = x.size();
  Relaxation out;
  if (bounds.size() != n || n == 0) return out;
  auto f = std::make_unique<Factor>();
  f->position.assign(n, n);
  f->scales.assign(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (i < s.size() && std::isfinite(s[i]) && s[i] > 0.0) f->scales[i] = s[i];
    if (bounds[i].first < bounds[i].second) {
      f->position[i] = f->free.size();
      f->free.push_back(i);
    }
  }
  const auto m = static_cast<Eigen::Index>(f->free.size());
  if (m == 0) return out;
  f->arrow = objective.arrow_hessian(x);
  if (f->arrow && f->arrow->size() == n && f->free.size() >= kArrowMin) {
    const ArrowView view{&*f->arrow, f->free, f->scales};
    f->shape = arrow_shape(view);
    if (f->shape) {
      ArrowFactor entries = arrow_entries(view, *f->shape);
      if (!entries.finite) return out;
      const RidgeEnd end = smallest_ridge(entries.largest_diagonal, [&](double ridge) {
        if (arrow_refactor(entries, ridge)) return RidgeTry::factored;
        return entries.cancelled ? RidgeTry::cancelled : RidgeTry::refused;
      });
      if (end.outcome == RidgeTry::cancelled) return fail(kr::platform::cancel::cancelled_error());
      if (end.outcome == RidgeTry::factored) {
        f->arrow_factor = std::move(entries);
        out.factor_ = std::move(f);
      }
      return out;
    }
  }
  // Dense: the closed form where the objective gives one, else differences of the gradient.
  // Its three n x n copies (the Hessian, the scaled system, the factor) are a hint to the
  // search, never worth more than a share of the memory: beyond it nothing is relaxed.
  const double dense_bytes = 3.0 * static_cast<double>(n) * static_cast<double>(n) * sizeof(double);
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
      a(r, c) = f->scales[jr] * h[jc * n + jr] * f->scales[jc];
    }
    largest = std::fmax(largest, std::fabs(a(c, c)));
  }
  if (!a.allFinite()) return out;
  PanelCholesky llt;
  const RidgeEnd end = smallest_ridge(largest, [&](double ridge) {
    if (kr::platform::cancel::cancelled()) return RidgeTry::cancelled;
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

std::vector<double> Relaxation::step(std::span<const double> g, std::size_t held) const {
  const std::size_t n = g.size();
  std::vector<double> d(n, 0.0);
  if (!valid() || factor_->position.size() != n) return d;
  const Factor& f = *factor_;
  const auto m = static_cast<Eigen::Index>(f.free.size());
  // In the scales: A y = b with b = -S g over F and the held entry's row and column taken
  // out, as y = u - w u_h / w_h for u = A^-1 b (b_h = 0) and w = A^-1 e_h.
  Eigen::VectorXd b(m);
  for (Eigen::Index k = 0; k < m; ++k) {
    const std::size_t j = f.free[static_cast<std::size_t>(k)];
    b(k) = -f.scales[j] * g[j];
  }
  Eigen::VectorXd y;
  const std::size_t h = held < n ? f.position[held] : f.free.size();
  if (h < f.free.size()) {
    const auto hk = static_cast<Eigen::Index>(h);
    b(hk) = 0.0;
    const Eigen::VectorXd u = f.solve(b);
    const Eigen::VectorXd w = f.solve(Eigen::VectorXd::Unit(m, hk));
    if (!(w(hk) > 0.0)) return d;
    y = u - w * (u(hk) / w(hk));
    y(hk) = 0.0;
  } else {
    y = f.solve(b);
  }
  if (!y.allFinite()) return d;
  for (Eigen::Index k = 0; k < m; ++k) {
    const std::size_t j = f.free[static_cast<std::size_t>(k)];
    d[j] = f.scales[j] * y(k);
  }
  return d;
}

}  // namespace kr::optimize
