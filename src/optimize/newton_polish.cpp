#include "core/try.hpp"
#include "optimize/newton_polish.hpp"
#include "optimize/held_hessian.hpp"
#include "platform/cancel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "optimize/arrow_cholesky.hpp"
#include "optimize/lbfgs.hpp"
#include "platform/number_text.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>

namespace kr::optimize {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A parameter sitting on a bound (within tol) whose gradient pushes it out of the box, or
// one held by equal bounds (whatever its gradient, zero included).
bool held_at_bound(double x, double g, const Bound& b, double tol) noexcept {
  if (b.first == b.second) return true;
  return (x <= b.first + tol && g > 0.0) || (x >= b.second - tol && g < 0.0);
}

struct NewtonStep {
  std::vector<double> d;  // 0 at held parameters
  double edm = kInf;
  // The edm on which a point is judged: edm itself where the Hessian needed no ridge.
  // With a ridge sized by the largest diagonal entry, edm says little when the diagonal
  // spans many orders of magnitude (yields of curvature 1e-6 beside shapes of 1e5: the
  // ridge swamps the yields' block and shows a small edm where the Hessian is not
  // positive definite); the dense system then gives the edm of the matrix scaled to a
  // unit diagonal, with the smallest ridge that matrix needs.
  double verdict = kInf;
  bool finite = false;
};

// A step whose verdict is below the target: the point is a minimum.
bool at_minimum(const NewtonStep& step, double target) noexcept { return step.finite && step.verdict < target; }

// b^T A^-1 b for the matrix scaled to a unit diagonal where its diagonal is positive,
// with the smallest ridge of 0, 1e-10, 1e-9, 1e-8 for which the Cholesky factor exists
// (a nearly singular matrix rounded to slightly indefinite); infinite for a matrix that
// needs more: the point is not a minimum.
double unit_diagonal_edm(const Eigen::MatrixXd& a, const Eigen::VectorXd& b) {
  const Eigen::Index m = a.rows();
  Eigen::VectorXd unit(m);
  for (Eigen::Index c = 0; c < m; ++c) unit(c) = a(c, c) > 0.0 ? 1.0 / std::sqrt(a(c, c)) : 1.0;
  const Eigen::MatrixXd scaled = unit.asDiagonal() * a * unit.asDiagonal();
  const Eigen::VectorXd bu = b.cwiseProduct(unit);
  double ridge = 0.0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    Eigen::MatrixXd w = scaled;
    w.diagonal().array() += ridge;
    PanelCholesky llt;
    bool cancelled = false;
    if (llt.compute(w, cancelled)) {
      Eigen::VectorXd x = bu;
      llt.solve_in_place(x);
      const double edm = bu.dot(x);
      return std::isfinite(edm) ? edm : kInf;
    }
    if (cancelled) return kInf;
    ridge = ridge == 0.0 ? 1e-10 : 10.0 * ridge;
  }
  return kInf;
}

// The shape of the Newton system of one Hessian over one free set, and its factorisation,
// kept while neither changes: the steps that go on from a point on the Hessian they hold
// (and the rounds that free or hold parameters and come back to a free set) solve on the
// factor the first of them made, not on a copy of the same entries factored again. Only a
// Hessian the objective gives in the arrow shape has a shape: a dense matrix is factored
// densely.
struct SystemShape {
  bool known = false;         // a system is held
  std::uint64_t hessian = 0;  // the Hessian's number
  std::vector<std::size_t> free;
  std::optional<ArrowShape> shape;
  bool factored = false;  // its factorisation was tried (and none exists when both below are empty)
  std::optional<ArrowFactor> arrow;  // reads `shape`
  std::optional<PanelCholesky> dense;
  Eigen::MatrixXd dense_entries;  // the scaled system without its ridge
  double dense_ridge = 0.0;

  // True when (generation, f) is the system held; else that system is held from now on, and
  // nothing of the one before.
  bool holds(std::uint64_t generation, const std::vector<std::size_t>& f) {
    if (known && hessian == generation && free == f) return true;
    known = true;
    hessian = generation;
    free = f;
    factored = false;
    arrow.reset();
    dense.reset();
    dense_entries.resize(0, 0);
    shape.reset();
    return false;
  }

  template <class View>
  const ArrowShape* of(const View& a, std::uint64_t generation, const std::vector<std::size_t>& f) {
    if constexpr (std::is_same_v<View, ArrowView>) {
      if (!holds(generation, f)) shape = arrow_shape(a);
      return shape ? &*shape : nullptr;
    } else {
      return nullptr;
    }
  }
};

// Newton step on the free parameters: (S H_FF S + r I) y = -S g_F, d_F = S y, with the
// smallest ridge r of 0, r1, 10 r1, ... (r1 = 1e-10 max(1, largest diagonal)) for which
// the Cholesky factor exists. edm = g_F^T d_F with the sign turned: g^T H^-1 g. A large
// system of the arrow shape is factored in its block order, straight from H; any other
// is copied and factored densely. `view` shows the Hessian at the free parameters, scaled;
// `generation` numbers the Hessian for `cache`.
template <class View>
NewtonStep newton_step(const View& view, std::uint64_t generation, std::span<const double> g,
                       const std::vector<std::size_t>& free, std::span<const double> scales, SystemShape& cache) {
  const std::size_t n = g.size();
  const auto m = static_cast<Eigen::Index>(free.size());
  NewtonStep out;
  out.d.assign(n, 0.0);
  if (m == 0) {
    out.edm = 0.0;
    out.verdict = 0.0;
    out.finite = true;
    return out;
  }
  Eigen::VectorXd b(m);
  for (Eigen::Index c = 0; c < m; ++c) {
    const std::size_t jc = free[static_cast<std::size_t>(c)];
    b(c) = -scales[jc] * g[jc];
  }
  // The solution y of the ridged system that first has a Cholesky factor, or none.
  auto take = [&](const Eigen::VectorXd& y) {
    if (!y.allFinite()) return;
    for (Eigen::Index k = 0; k < m; ++k) {
      const std::size_t j = free[static_cast<std::size_t>(k)];
      out.d[j] = scales[j] * y(k);
    }
    out.edm = b.dot(y);
    out.verdict = out.edm;
    out.finite = std::isfinite(out.edm);
  };
  if (const ArrowShape* shape = free.size() >= kArrowMin ? cache.of(view, generation, free) : nullptr) {
    if (!b.allFinite()) return out;
    if (!cache.factored) {
      cache.factored = true;
      ArrowFactor f = arrow_entries(view, *shape);
      if (!f.finite) return out;
      const RidgeEnd end = smallest_ridge(f.largest_diagonal, [&](double ridge) {
        if (arrow_refactor(f, ridge)) return RidgeTry::factored;
        return f.cancelled ? RidgeTry::cancelled : RidgeTry::refused;
      });
      if (end.outcome == RidgeTry::cancelled) {
        cache.factored = false;
        return out;  // no step: the caller ends on the cancel
      }
      if (end.outcome == RidgeTry::factored) cache.arrow = std::move(f);
    }
    if (cache.arrow) take(arrow_solve(*cache.arrow, b));
    return out;
  }
  if (!cache.holds(generation, free) || !cache.factored) {
    Eigen::MatrixXd a(m, m);
    double largest = 0.0;
    for (Eigen::Index c = 0; c < m; ++c) {
      for (Eigen::Index r = 0; r < m; ++r) a(r, c) = view(static_cast<std::size_t>(r), static_cast<std::size_t>(c));
      largest = std::fmax(largest, std::fabs(a(c, c)));
    }
    if (!a.allFinite()) {
      cache.factored = true;
      return out;
    }
    if (!b.allFinite()) return out;
    PanelCholesky llt;
    const RidgeEnd end = smallest_ridge(largest, [&](double ridge) {
      if (kr::platform::cancel::cancelled()) return RidgeTry::cancelled;
      Eigen::MatrixXd w = a;
      w.diagonal().array() += ridge;
      bool cancelled = false;
      if (llt.compute(w, cancelled)) return RidgeTry::factored;
      return cancelled ? RidgeTry::cancelled : RidgeTry::refused;
    });
    if (end.outcome == RidgeTry::cancelled) return out;  // no step: the caller ends on the cancel
    if (end.outcome == RidgeTry::factored) {
      cache.dense = std::move(llt);
      cache.dense_ridge = end.ridge;
      cache.dense_entries = std::move(a);
    }
    cache.factored = true;
  }
  if (!cache.dense || !b.allFinite()) return out;
  Eigen::VectorXd y = b;
  cache.dense->solve_in_place(y);
  take(y);
  if (cache.dense_ridge > 0.0) out.verdict = unit_diagonal_edm(cache.dense_entries, b);
  return out;
}

double dot(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

double hessian_step(double x) noexcept { return std::fmax(std::abs(x), 1.0) * 1e-4; }

double hessian_step(double x, double scale) noexcept {
  if (!(scale > 0.0 && scale < 1.0)) return hessian_step(x);
  return std::fmax(std::abs(x), scale) * 1e-4;
}

std::string stall_reason(const PolishOutcome& polished, double tol) {
  if (polished.indefinite) {
    return "Hessian not positive definite (edm = " + platform::sci_float(polished.edm, 1) + " with a ridge)";
  }
  const std::string edm = "edm = " + platform::sci_float(polished.edm, 1);
  if (polished.runs_off) return edm + " on the flat far end of a slope that falls without bound";
  if (polished.refuted == Refuted::Crawls) return edm + " does not fall quadratically past the full Newton step";
  if (polished.refuted == Refuted::StepRises) return edm + " but the full Newton step rises";
  return edm + " above tolerance " + platform::sci_float(tol, 1);
}

Result<std::vector<double>> forward_difference_hessian(const ObjectiveFunction& objective, std::span<const double> x,
                                                       std::span<const double> g0, std::span<const Bound> bounds,
                                                       std::span<const double> scales) {
  const std::size_t n = x.size();
  std::vector<std::vector<double>> points(n, std::vector<double>(x.begin(), x.end()));
  std::vector<double> steps(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double h = hessian_step(x[i], i < scales.size() ? scales[i] : 1.0);
    double target = x[i] + h;
    if (i < bounds.size()) {
      const auto [lo, hi] = bounds[i];
      if (!(target <= hi)) {
        if (x[i] - h >= lo) {
          target = x[i] - h;
        } else {
          target = hi - x[i] >= x[i] - lo ? hi : lo;
        }
      }
    }
    points[i][i] = target;
    steps[i] = target - x[i];
  }
  auto gs = objective.gradients(points);
  KR_TRY(gs);
  std::vector<double> j(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& g = (*gs)[i];
    if (g.size() < n || g0.size() < n) {
      return fail(Error::computation("gradient has " + std::to_string(std::min(g.size(), g0.size())) +
                                     " entries, expected " + std::to_string(n)));
    }
    if (steps[i] == 0.0) continue;
    for (std::size_t r = 0; r < n; ++r) j[i * n + r] = (g[r] - g0[r]) / steps[i];
  }
  std::vector<double> h(n * n);
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t r = 0; r < n; ++r) h[c * n + r] = (j[c * n + r] + j[r * n + c]) * 0.5;
  }
  return h;
}

Result<PolishOutcome> newton_polish(const ObjectiveFunction& objective, std::vector<double> x, double f,
                                    std::vector<double> g, std::span<const Bound> bounds,
                                    std::span<const double> scales, const PolishSettings& settings) {
  const std::size_t n = x.size();
  PolishOutcome out;
  if (g.empty() && n > 0) {
    auto g0 = objective.gradient(x);
    ++out.n_gev;
    KR_TRY(g0);
    g = std::move(*g0);
  }
  if (g.size() != n) {
    return fail(Error::validation("Objective gradient length mismatch: " + std::to_string(g.size()) +
                                  " != " + std::to_string(n)));
  }

  // Parameters found sitting on a kink of the objective (below) are held like bounds.
  std::vector<char> kinked(n, 0);
  // Parameters held on their bounds by their reduced gradient, in a run that begins on a
  // face (settings.face_first); read again on each dense Hessian.
  std::vector<char> faced(n, 0);
  auto free_set = [&]() {
    std::vector<std::size_t> free;
    for (std::size_t i = 0; i < n; ++i) {
      if (!kinked[i] && !faced[i] && !held_at_bound(x[i], g[i], bounds[i], 1e-12 * scales[i])) free.push_back(i);
    }
    return free;
  };

  // A parameter within the tolerance of a bound that its gradient pushes out is put on
  // the bound itself (a route through smooth maps ends a hair inside, where a steep
  // gradient still costs a visible amount of the objective).
  bool snapped_away = false;  // the start moved onto a bound (a Hessian given at it is one from near)
  {
    std::vector<double> snapped = x;
    bool moved = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!held_at_bound(x[i], g[i], bounds[i], 1e-12 * scales[i])) continue;
      const double b = g[i] > 0.0 ? bounds[i].first : bounds[i].second;
      if (snapped[i] != b) {
        snapped[i] = b;
        moved = true;
      }
    }
    if (moved) {
      snapped_away = true;
      auto value = objective.eval(snapped);
      ++out.n_fev;
      if (value && std::isfinite(*value) && *value <= f) {
        auto gs = objective.gradient(snapped);
        ++out.n_gev;
        if (gs && gs->size() == n) {
          x = std::move(snapped);
          f = *value;
          g = std::move(*gs);
        }
      }
    }
  }

  // The Hessian: in the arrow shape where the objective gives it so (no n x n matrix),
  // else dense.
  std::vector<double> h;
  std::optional<core::ArrowMatrix> arrow;
  std::vector<double> arrow_at;  // the point `arrow` was formed at
  std::uint64_t n_hessians = 0;
  std::uint64_t generation = 0;  // numbers the Hessian held, for the shape cache
  SystemShape shape;
  auto hold_on_faces = [&] {
    if (!settings.face_first || h.size() != n * n) return;
    std::fill(faced.begin(), faced.end(), 0);
    for (std::size_t i = 0; i < n; ++i) {
      const bool low = x[i] == bounds[i].first;
      const bool high = x[i] == bounds[i].second;
      if (low == high || kinked[i] || held_at_bound(x[i], g[i], bounds[i], 1e-12 * scales[i])) continue;
      std::vector<std::size_t> others;
      for (std::size_t j : free_set()) {
        if (j != i) others.push_back(j);
      }
      SystemShape own;
      const NewtonStep rest = newton_step(SymmetricView{h.data(), n, others, scales}, generation, g, others, scales, own);
      if (!rest.finite) continue;
      double reduced = g[i];
      for (std::size_t j : others) reduced += h[j * n + i] * rest.d[j];
      if (high ? reduced < 0.0 : reduced > 0.0) faced[i] = 1;
    }
  };
  // A Hessian that cannot be had (a cancel on the way) leaves the one held in place, so
  // that every step reads a whole matrix: a block Hessian dropped before the dense one
  // failed left neither.
  auto refresh_hessian = [&]() -> Result<void> {
    ++generation;
    if (n >= kArrowMin) {
      if (auto a = objective.arrow_hessian(x)) {
        ++n_hessians;
        arrow = std::move(a);
        arrow_at = x;
        h.clear();
        return {};
      }
      if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    }
    if (auto exact = objective.exact_hessian(x)) {
      ++n_hessians;
      h = std::move(*exact);
    } else {
      auto fresh = forward_difference_hessian(objective, x, g, bounds, scales);
      out.n_gev += n;
      ++n_hessians;
      KR_TRY(fresh);
      h = std::move(*fresh);
    }
    arrow.reset();
    hold_on_faces();
    if (settings.stop_at != nullptr && *settings.stop_at && (*settings.stop_at)(h, x, g)) out.stopped = true;
    return {};
  };
  auto newton = [&](const std::vector<std::size_t>& free) {
    if (arrow) return newton_step(ArrowView{&*arrow, free, scales}, generation, g, free, scales, shape);
    if (h.size() != n * n) return NewtonStep{};  // no Hessian held: no step
    return newton_step(SymmetricView{h.data(), n, free, scales}, generation, g, free, scales, shape);
  };
  // The Newton step with every free parameter whose full step leaves the box moved onto its
  // bound instead, and the others' step solved for that; none where no step leaves the box.
  auto pinned_step = [&](const std::vector<std::size_t>& free_in,
                         const std::vector<double>& d0) -> std::optional<std::vector<double>> {
    std::vector<std::size_t> free = free_in;
    std::vector<double> d = d0;
    bool any = false;
    for (std::size_t round = 0; round < free_in.size(); ++round) {
      std::vector<std::size_t> kept;
      bool moved = false;
      for (std::size_t i : free) {
        const double to = x[i] + d[i];
        if (to < bounds[i].first || to > bounds[i].second) {
          d[i] = (to < bounds[i].first ? bounds[i].first : bounds[i].second) - x[i];
          moved = true;
        } else {
          kept.push_back(i);
        }
      }
      if (!moved) break;
      any = true;
      free = std::move(kept);
      std::vector<char> on(n, 0);
      for (std::size_t i : free) on[i] = 1;
      std::vector<double> gp(g);
      for (std::size_t j : free) {
        for (std::size_t p = 0; p < n; ++p) {
          if (!on[p] && d[p] != 0.0) gp[j] += h[p * n + j] * d[p];
        }
      }
      SystemShape own;
      NewtonStep inner = newton_step(SymmetricView{h.data(), n, free, scales}, generation, gp, free, scales, own);
      if (!inner.finite) return std::nullopt;
      for (std::size_t i : free) d[i] = inner.d[i];
    }
    if (!any) return std::nullopt;
    return d;
  };
  // The parameters with a knot inside the box (settings.knots; none when it is empty).
  std::vector<char> knotted(settings.knots.empty() ? 0 : n, 0);
  for (const Knot& k : settings.knots) {
    if (k.index < n && k.at > bounds[k.index].first && k.at < bounds[k.index].second) knotted[k.index] = 1;
  }
  bool usable = true;
  bool moved_since_hessian = false;
  if (settings.first_hessian.size() == n * n && n > 0) {
    ++generation;
    h.assign(settings.first_hessian.begin(), settings.first_hessian.end());
    hold_on_faces();
    moved_since_hessian = !settings.first_hessian_at_start || snapped_away;
    if (!moved_since_hessian) ++n_hessians;
  } else if (auto ok = refresh_hessian(); !ok) {
    usable = false;
  }

  double prev_edm = kInf;
  bool damped = false;
  NewtonStep step;
  // The verdict on the point and Hessian held was refuted (none since a step moved on).
  Refuted refuted = Refuted::None;
  // Whether a verdict below the target stands. One more full step usually takes the edm far
  // below the target, Newton converging quadratically. It is kept when the edm on the
  // Hessian at the new point falls; its value need only match within the rounding of a long
  // sum (1e-12 of the value: near a minimum the gain, edm / 2, is below that resolution on a
  // million rows, and a point of smaller edm is the closer one). A verdict at or below the
  // settings' settled edm stands without it. The step also tries the verdict: where the gain
  // is above the rounding and the step raises the value beyond it (else: by more than the
  // edm), or the edm past the step falls less than tenfold (a linear crawl), the quadratic
  // model fails at the length of its own step and the verdict is refuted. Along a
  // bent valley a straight step lands a hair inside the floor, where the Hessian curves
  // along the valley hundreds of times more than the floor and shows a tiny edm far from
  // the minimum. Past a crawl the run holds the new point, the lower one, and its Hessian.
  // The edms compared are on the same face of the box.
  // `resolved_only`: no step where the gain is within the rounding (the verdict stands).
  std::vector<double> crawl;  // the full step past the verdict that a crawl refuted
  auto verdict_stands = [&](bool resolved_only) {
    if (!(step.edm > 0.0) || step.edm <= settings.settled_edm) return true;
    const double rounding = 1e-12 * std::fabs(f);
    const bool resolved = 0.5 * step.edm > rounding;
    if (resolved_only && !resolved) return true;
    // The face of the box that x lies on: its free parameters, and those on a bound.
    const auto face = [&] {
      std::vector<std::size_t> on = free_set();
      on.push_back(n);
      for (std::size_t i = 0; i < n; ++i) {
        if (x[i] == bounds[i].first || x[i] == bounds[i].second) on.push_back(i);
      }
      return on;
    };
    const std::vector<std::size_t> face_before = face();
    std::vector<double> xt(n);
    for (std::size_t i = 0; i < n; ++i) xt[i] = x[i] + step.d[i];
    xt = clamp_params(xt, bounds);
    auto value = objective.eval(xt);
    ++out.n_fev;
    ++out.steps;
    if (!value || !std::isfinite(*value)) return true;
    if (*value > f + (resolved ? rounding : std::fmax(rounding, step.edm))) {
      refuted = Refuted::StepRises;
      return false;
    }
    if (!(*value <= f + rounding)) return true;
    auto gt = objective.gradient(xt);
    ++out.n_gev;
    if (!gt || gt->size() != n) return true;
    std::vector<double> x_keep = x;
    std::vector<double> g_keep = g;
    std::vector<double> h_keep = h;
    std::optional<core::ArrowMatrix> arrow_keep = arrow;
    std::vector<double> arrow_at_keep = arrow_at;
    x = std::move(xt);
    g = std::move(*gt);
    NewtonStep after;
    if (refresh_hessian()) after = newton(free_set());
    // Where the step changes the face (a parameter leaves its bound, or a free one is
    // pushed out at it) the two edms are of different problems: a gradient held at a guard
    // bound can jump a hair inside it.
    const bool same_face = face() == face_before;
    if (after.finite && resolved && same_face && !(after.verdict <= 0.1 * step.verdict)) {
      crawl.assign(n, 0.0);
      for (std::size_t i = 0; i < n; ++i) crawl[i] = x[i] - x_keep[i];
      f = *value;
      step = after;
      moved_since_hessian = false;
      refuted = Refuted::Crawls;
      return false;
    }
    if (after.finite && after.verdict <= step.verdict) {
      f = *value;
      step = after;
      out.stepped_past_verdict = true;
    } else {
      x = std::move(x_keep);
      g = std::move(g_keep);
      h = std::move(h_keep);
      arrow = std::move(arrow_keep);
      arrow_at = std::move(arrow_at_keep);
      ++generation;
    }
    return true;
  };
  // Where the objective falls without end (a coefficient of a separated category), Newton
  // steps crawl down the slope: each gains a constant share of what is left, the Hessian
  // shrinking with the gradient, and a verdict is refuted at every step. Along a move `dir`
  // just taken the objective is tried once and three times further, the test of a direction
  // that runs off (the fall goes on and does not turn back beyond a tenth of it); where it
  // passes, the move is doubled while the value falls and stays inside the box. Where two
  // doublings in a row fall by no more than the value's rounding, 1e-12 max(1, |f|), after a
  // fall beyond it, the slope's flat far end is reached: the run moves to the last point of
  // a fall beyond the rounding and ends there, on the verdict of the Hessian at that point
  // (the callers' check of a finite optimum names the direction; a variance running to its
  // legitimate zero limit stays converged). Elsewhere nothing moves and the probes cost their
  // values only: along a valley that bends, or to a minimum, the straight move turns up again.
  // The probes of a crawl on a Hessian that is not positive definite: the step count at
  // which the next is due, and the gap after it.
  std::uint64_t next_probe = 0;
  std::uint64_t probe_gap = 1;
  auto follow_recession = [&](const std::vector<double>& dir) {
    const double eps = 1e-12 * std::fmax(1.0, std::fabs(f));
    std::uint64_t probes = 0;
    auto at = [&](double t) -> std::optional<double> {
      std::vector<double> p(n);
      for (std::size_t i = 0; i < n; ++i) {
        p[i] = x[i] + t * dir[i];
        if (!(p[i] >= bounds[i].first && p[i] <= bounds[i].second)) return std::nullopt;
      }
      auto value = objective.eval(p);
      ++out.n_fev;
      ++probes;
      if (!value || !std::isfinite(*value)) return std::nullopt;
      return *value;
    };
    const std::optional<double> f1 = at(1.0);
    if (!f1 || !(*f1 < f)) return;
    const std::optional<double> f3 = at(3.0);
    if (!f3 || !(*f3 <= *f1 + 0.1 * (f - *f1))) return;
    // The lowest value met, and the last point of a fall beyond the rounding with its value.
    double low = std::fmin(*f1, *f3);
    double t_best = *f3 <= *f1 ? 3.0 : 1.0;
    double f_best = low;
    double last = *f3;
    int flat = 0;  // doublings in a row that fell by no more than the rounding
    bool tail = false;
    constexpr int kDoublings = 100;
    double t = 3.0;
    for (int k = 0; k < kDoublings && out.steps + probes < settings.max_steps; ++k) {
      if (kr::platform::cancel::cancelled()) return;
      t *= 2.0;
      const std::optional<double> ft = at(t);
      if (!ft || *ft > low + eps) break;
      flat = last - *ft <= eps ? flat + 1 : 0;
      last = *ft;
      low = std::fmin(low, *ft);
      if (flat == 0 && *ft < f_best) {
        f_best = *ft;
        t_best = t;
      }
      if (flat == 2) {
        tail = f - low > eps;
        break;
      }
    }
    if (!tail) return;
    std::vector<double> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = x[i] + t_best * dir[i];
    auto gp = objective.gradient(p);
    ++out.n_gev;
    if (!gp || gp->size() != n) return;
    out.steps += probes;
    x = std::move(p);
    f = f_best;
    g = std::move(*gp);
    moved_since_hessian = true;
    refuted = Refuted::None;
    out.runs_off = true;
  };
  // A minimum on a kink (a piecewise-linear interpolation at its knot, say) has no zero
  // gradient, and Newton steps stall there. When they stall, each free parameter is probed
  // 1e-6 of its scale to either side: where both sides are higher by more than the rounding
  // of a long sum (1e-12 of the value), the parameter is at a minimum along its axis (for a
  // smooth objective that means within 5e-7 of its scale, a share of the edm below 1e-12)
  // and is held there for another round. Rises within the rounding say nothing: on a
  // million events a yield's probe moves the value less than its last digits, and holding
  // it would hide the descent along a valley that couples it to the other parameters.
  // Whether parameter i sits on a kink at x (the probe above). Unusable ends say no. The
  // values come from the objective's line along i from x where it has one (`from`, made at
  // x): it recomputes the terms i reaches, and the probes of thousands of knotted parameters
  // cost a pass over the model each, not four (a 5,000-parameter knotted fit spent 16 of its
  // 35 s probing). The line's rises are read from its own value at x, so that they are free
  // of the rounding by which its sum and the whole one differ.
  auto on_kink = [&](LinesFrom& from, std::size_t i) {
    if (g[i] == 0.0) return false;
    const double delta = 1e-6 * scales[i];
    const double hi = std::fmin(x[i] + delta, bounds[i].second);
    const double lo = std::fmax(x[i] - delta, bounds[i].first);
    if (hi == x[i] || lo == x[i]) return false;
    LineValues line(from, i);
    auto at = [&](double t) {
      ++out.n_fev;
      return line(t);
    };
    double base = f;
    if (line.on_line()) {
      auto own = line(x[i]);
      if (!own || !std::isfinite(*own)) return false;
      base = *own;
    }
    auto fu = at(hi);
    auto fd = at(lo);
    const double rounding = 1e-12 * std::fmax(1.0, std::fabs(f));
    if (!(fu && fd && *fu > base + rounding && *fd > base + rounding)) return false;
    // A kink rises along both sides in proportion to the probe; a smooth objective whose
    // curvature along the axis is large beside its slope rises there too, but as the
    // square of the probe: a tenth of the probe shows which (a two-compartment model held
    // every parameter so, 300 above its minimum with slopes of 0.08, and said converged).
    auto fu10 = at(x[i] + 0.1 * (hi - x[i]));
    auto fd10 = at(x[i] - 0.1 * (x[i] - lo));
    // A side refused beyond the probe (+inf: a wall) needs only a rise short of it.
    const auto side = [&](double far, double near) {
      if (!std::isfinite(far)) return !std::isfinite(near) || near > base + rounding;
      return near - base > 0.05 * (far - base);
    };
    return fu10 && fd10 && side(*fu, *fu10) && side(*fd, *fd10);
  };
  // A kink is found where the steps stalled; the other parameters move on from there, and
  // at the point of a verdict it may be gone (an ordinal model started with two cutpoints
  // merged has a floored probability, kinked along the coefficients, until the gap between
  // them opens: held there, the run said converged 74 above the minimum, its coefficients
  // never moved). Parameters no longer on a kink are freed; true when any was.
  auto kinks_gone = [&] {
    bool freed = false;
    LinesFrom from(objective, x);
    for (std::size_t i = 0; i < n; ++i) {
      if (kr::platform::cancel::cancelled()) break;
      if (kinked[i] && !on_kink(from, i)) {
        kinked[i] = 0;
        freed = true;
      }
    }
    return freed;
  };
  for (int round = 0; round < 2; ++round) {
    while (usable && !out.stopped) {
      if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
      std::vector<std::size_t> free = free_set();
      step = newton(free);
      const bool poor = damped || !step.finite || step.edm > 0.1 * prev_edm;
      if (!at_minimum(step, settings.edm_target) && poor && moved_since_hessian && n_hessians < settings.max_hessians) {
        if (auto ok = refresh_hessian(); !ok) break;
        moved_since_hessian = false;
        step = newton(free);
        // The caller's check ends the run on the point it saw, not one step past it (where
        // it would read the Hessian again and may see otherwise).
        if (out.stopped && !at_minimum(step, settings.edm_target)) break;
      }
      if (at_minimum(step, settings.edm_target) && moved_since_hessian) {
        // The verdict is read on the Hessian at the point itself. Along a nearly flat
        // valley that bends, a Hessian from a few steps back can put a tiny edm where the
        // minimum is still far: the inverse of a nearly singular matrix changes by much
        // more than its entries. This Hessian is outside the budget of the search.
        if (auto ok = refresh_hessian(); !ok) break;
        moved_since_hessian = false;
        step = newton(free);
        if (!at_minimum(step, settings.edm_target)) continue;
      }
      if (at_minimum(step, settings.edm_target)) {
        if (verdict_stands(false)) {
          if (kinks_gone()) {
            // On with every freed parameter, on a fresh Hessian's step.
            prev_edm = kInf;
            damped = false;
            continue;
          }
          out.converged = true;
          break;
        }
        if (refuted == Refuted::Crawls) {
          follow_recession(crawl);
          if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
          if (out.runs_off) break;
        }
        // Refuted: on with the line search from here, while the Hessians last.
        if (out.stopped || n_hessians >= settings.max_hessians) break;
      }
      if (!step.finite || out.steps >= settings.max_steps) break;

      // Backtracking along the projected Newton path: sufficient decrease or shorter.
      double t = 1.0;
      bool accepted = false;
      std::vector<double> xt(n);
      double ft = 0.0;
      // A full step that leaves the box and fails, after a step that was cut, is tried again
      // on the face of the box it reaches (dense systems) before it is cut in turn: clamped,
      // it leaves the other parameters where they would go with those on the bound still
      // free, off the floor of a valley that runs into the bound, and the line search cuts
      // it to a sliver, step after step.
      auto try_pinned = [&] {
        if (arrow || !damped) return;
        auto pinned = pinned_step(free, step.d);
        if (!pinned || out.steps >= settings.max_steps) return;
        ++out.steps;
        for (std::size_t i = 0; i < n; ++i) xt[i] = x[i] + (*pinned)[i];
        xt = clamp_params(xt, bounds);
        double fall = 0.0;
        for (std::size_t i = 0; i < n; ++i) fall += g[i] * (xt[i] - x[i]);
        auto value = objective.eval(xt);
        ++out.n_fev;
        if (value && std::isfinite(*value) && *value <= f + 1e-4 * fall && *value <= f && fall < 0.0) {
          ft = *value;
          accepted = true;
        }
      };
      while (!accepted && out.steps < settings.max_steps && t > 1e-12) {
        if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
        ++out.steps;
        for (std::size_t i = 0; i < n; ++i) xt[i] = x[i] + t * step.d[i];
        xt = clamp_params(xt, bounds);
        std::vector<double> dx(n);
        for (std::size_t i = 0; i < n; ++i) dx[i] = xt[i] - x[i];
        if (std::all_of(dx.begin(), dx.end(), [](double v) { return v == 0.0; })) break;
        auto value = objective.eval(xt);
        ++out.n_fev;
        if (value && std::isfinite(*value) && *value <= f + 1e-4 * dot(g, dx) && *value <= f) {
          ft = *value;
          accepted = true;
          break;
        }
        if (t == 1.0) {
          try_pinned();
          if (accepted) break;
        }
        t *= 0.5;
      }
      if (!accepted) {
        // A step from an outdated Hessian may fail where a fresh one succeeds.
        if (moved_since_hessian && n_hessians < settings.max_hessians) {
          if (auto ok = refresh_hessian(); !ok) break;
          moved_since_hessian = false;
          damped = false;
          continue;
        }
        break;
      }
      auto gt = objective.gradient(xt);
      ++out.n_gev;
      if (!gt || gt->size() != n) break;
      std::vector<double> dx_taken(n);
      for (std::size_t i = 0; i < n; ++i) dx_taken[i] = xt[i] - x[i];
      x = std::move(xt);
      f = ft;
      g = std::move(*gt);
      prev_edm = step.edm;
      moved_since_hessian = true;
      refuted = Refuted::None;
      damped = t < 1.0;
      if (!damped && step.edm < settings.edm_target && !at_minimum(step, settings.edm_target) &&
          out.steps >= next_probe) {
        follow_recession(dx_taken);
        if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
        if (out.runs_off) break;
        // Along a valley that bends the straight move turns up again before it goes flat:
        // the probes of the crawl that follows grow sparser, so that they cost a few values.
        next_probe = out.steps + probe_gap;
        probe_gap *= 2;
      }
    }
    if (out.converged || !usable || round == 1 || out.stopped || out.runs_off) break;
    bool found = false;
    LinesFrom from(objective, x);
    for (std::size_t i : free_set()) {
      // Four values a parameter: thousands of parameters take seconds. Where the caller
      // names the objective's knots, its kinks are there and nowhere else.
      if (!knotted.empty() && !knotted[i]) continue;
      if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
      if (on_kink(from, i)) {
        kinked[i] = 1;
        found = true;
      }
    }
    if (!found) break;
    prev_edm = kInf;
    damped = false;
  }

  // A run broken off by a cancel ends on it: the point reached is not judged.
  if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
  // The reported edm belongs to the point returned, and so does the Hessian it is read on.
  if (usable && !out.converged) {
    if (moved_since_hessian && !out.stopped && refresh_hessian()) moved_since_hessian = false;
    step = newton(free_set());
    out.converged = !moved_since_hessian && at_minimum(step, settings.edm_target) && refuted == Refuted::None &&
                    verdict_stands(true) && !kinks_gone();
  }
  if (!out.converged) out.refuted = refuted;
  out.edm = usable && step.finite ? (std::isfinite(step.verdict) ? step.verdict : step.edm)
                                   : std::numeric_limits<double>::quiet_NaN();
  out.indefinite = usable && step.finite && !std::isfinite(step.verdict);
  for (std::size_t i = 0; i < n; ++i) {
    if (held_at_bound(x[i], g[i], bounds[i], 1e-12 * scales[i])) g[i] = 0.0;
  }
  if (arrow && arrow_at == x) out.hessian = std::make_shared<const HeldArrowHessian>(HeldArrowHessian{x, std::move(*arrow)});
  out.x = std::move(x);
  out.f = f;
  out.gradient = std::move(g);
  return out;
}

Result<OptimizationResult> newton_minimize(const ObjectiveFunction& objective, std::span<const double> x0,
                                           std::span<const Bound> bounds, std::span<const double> scales,
                                           double tol, std::uint64_t max_iter, std::uint64_t max_hessians,
                                           const HessianCheck* stop_at, const NewtonStart* start) {
  if (x0.size() != bounds.size() || scales.size() != bounds.size()) {
    return fail(Error::validation("Parameter and bounds length mismatch: " + std::to_string(x0.size()) +
                                  " != " + std::to_string(bounds.size())));
  }
  std::vector<double> x = clamp_params(x0, bounds);
  const bool given = start != nullptr && std::equal(x.begin(), x.end(), x0.begin()) &&
                     start->gradient.size() == x.size() && std::isfinite(start->f);
  OptimizationResult result;
  std::vector<double> g0;
  PolishSettings settings;
  if (given) {
    result.initial_nll = start->f;
    g0.assign(start->gradient.begin(), start->gradient.end());
    settings.first_hessian = start->hessian;
    settings.first_hessian_at_start = start->hessian_at_start;
    settings.settled_edm = start->settled_edm;
    settings.face_first = start->face_first;
  } else {
    auto f0 = objective.eval(x);
    KR_TRY(f0);
    result.initial_nll = *f0;
    result.n_fev = 1;
  }
  settings.edm_target = tol;
  settings.max_steps = max_iter;
  settings.max_hessians = max_hessians;
  settings.stop_at = stop_at;
  auto polished = newton_polish(objective, x, result.initial_nll, std::move(g0), bounds, scales, settings);
  KR_TRY(polished);
  if (polished->converged && polished->edm > 0.0 && !polished->stepped_past_verdict &&
      !(polished->edm <= settings.settled_edm)) {
    // The last steps may have run on a Hessian from further back: one step on a fresh
    // Hessian at the point reached takes the edm far below the target at the cost of one
    // Hessian, value and gradient. A run that ended with such a step has taken it.
    PolishSettings last = settings;
    last.max_steps = 4;
    last.max_hessians = 1;
    last.stop_at = nullptr;
    auto again = newton_polish(objective, polished->x, polished->f, polished->gradient, bounds, scales, last);
    // A verdict that this step refutes is no minimum: the run ends where the step did.
    const bool refuted = again && again->refuted != Refuted::None;
    if (again && (again->converged || refuted) && again->f <= polished->f + 1e-12 * std::fabs(polished->f)) {
      again->steps += polished->steps;
      again->n_fev += polished->n_fev;
      again->n_gev += polished->n_gev;
      polished = std::move(again);
    }
  }
  result.parameters = std::move(polished->x);
  result.nll = polished->f;
  result.converged = polished->converged && std::isfinite(polished->f);
  result.n_iter = polished->steps;
  result.n_fev += polished->n_fev;
  result.n_gev += polished->n_gev;
  result.edm = polished->edm;
  result.final_gradient = std::move(polished->gradient);
  result.message = result.converged  ? std::string(kSolverConverged)
                   : polished->stopped ? std::string(kNewtonStopped)
                                       : "Newton stalled: " + stall_reason(*polished, tol);
  return result;
}

}  // namespace kr::optimize
