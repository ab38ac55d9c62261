#include "combination/precise_coordinates.hpp"

#include <Eigen/LU>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/number_text.hpp"

namespace kr::combination {

namespace {

// A measurement whose fixed sd is below this share of the combination's total width is
// known precisely: its variance is 2^-24 (6e-8) of the others' or less, the Hessian's
// condition beyond 1e7, and the rounding of its residual reaches the fits' tolerances (a
// variance of 1e-10 beside 0.04 moved mu by 2e-7 on the measurement-basis fit, called
// converged). Above it every fit runs as it always did.
constexpr double kPreciseShare = 0x1p-12;
// A start whose precise residuals lie farther off (many thousand sds) starts on the valley.
constexpr double kStartResidualLimit = 0x1p20;

// The precise measurements (rows of G), each one's pivot and its unit (the power of two at
// or below its sd).
struct Layout {
  std::vector<Eigen::Index> rows;
  std::vector<Eigen::Index> pivots;
  Vector unit;
  Matrix inverse;  // of G restricted to those rows and the pivots' columns
};

std::vector<Eigen::Index> precise_rows(const PreparedSpecShared& sh) {
  std::vector<Eigen::Index> rows;
  const double width = sh.sigma_total;
  if (!(std::isfinite(width) && width > 0.0)) return rows;
  for (Eigen::Index i = 0; i < sh.fixed_covariance.rows(); ++i) {
    const double variance = sh.fixed_covariance(i, i);
    if (variance > 0.0 && std::sqrt(variance) < kPreciseShare * width) rows.push_back(i);
  }
  return rows;
}

std::optional<Layout> precise_layout(const PreparedSpecShared& sh, const Matrix& g, const optimize::Bounds& bounds) {
  const std::vector<Eigen::Index> candidates_rows = precise_rows(sh);
  // Pivots are nuisance parameters that are free to move: never mu (column 0), which the
  // profile holds, nor a parameter held by its bounds.
  std::vector<Eigen::Index> free;
  for (Eigen::Index j = 1; j < g.cols(); ++j) {
    const auto [lo, hi] = bounds[static_cast<std::size_t>(j)];
    if (lo < hi && g.col(j).cwiseAbs().maxCoeff() > 0.0) free.push_back(j);
  }
  Layout out;
  std::vector<double> units;
  for (Eigen::Index i : candidates_rows) {
    // A measurement no nuisance parameter moves fixes mu alone, which needs no new coordinate.
    bool moved = false;
    for (Eigen::Index j : free) moved = moved || g(i, j) != 0.0;
    if (!moved) continue;
    out.rows.push_back(i);
    units.push_back(std::ldexp(1.0, std::ilogb(std::sqrt(sh.fixed_covariance(i, i)))));
  }
  if (out.rows.empty()) return std::nullopt;
  const auto s = static_cast<Eigen::Index>(out.rows.size());
  Matrix moves(s, static_cast<Eigen::Index>(free.size()));
  for (Eigen::Index k = 0; k < s; ++k) {
    for (std::size_t j = 0; j < free.size(); ++j) moves(k, static_cast<Eigen::Index>(j)) = g(out.rows[k], free[j]);
  }
  // Full pivoting picks columns that move the precise measurements independently.
  const Eigen::FullPivLU<Matrix> pick(moves);
  if (pick.rank() < s) return std::nullopt;
  Matrix square(s, s);
  for (Eigen::Index k = 0; k < s; ++k) {
    out.pivots.push_back(free[static_cast<std::size_t>(pick.permutationQ().indices()(k))]);
  }
  for (Eigen::Index k = 0; k < s; ++k) {
    for (Eigen::Index c = 0; c < s; ++c) square(k, c) = g(out.rows[k], out.pivots[c]);
  }
  const Eigen::FullPivLU<Matrix> lu(square);
  if (!lu.isInvertible()) return std::nullopt;
  out.inverse = lu.inverse();
  out.unit = Eigen::Map<const Vector>(units.data(), s);
  return out;
}

// The objective in precise coordinates u: every parameter as it is except the pivots, whose
// entries are the precise residuals in their units. x(u) solves the precise rows,
//   x_P = A (y_S - G_SN u_N - D u_P),  A = G_SP^-1,
// and the residuals of those rows are D u_P exactly.
class PreciseObjective final : public CachedGvmObjective {
 public:
  PreciseObjective(const CachedGvmObjective& inner, const PreparedSpec& spec, Matrix g, Layout layout)
      : inner_(inner), spec_(spec), g_(std::move(g)), layout_(std::move(layout)) {
    const auto s = static_cast<Eigen::Index>(layout_.rows.size());
    g_rows_.resize(s, g_.cols());
    for (Eigen::Index k = 0; k < s; ++k) g_rows_.row(k) = g_.row(layout_.rows[k]);
    Matrix others = g_rows_;
    for (Eigen::Index p : layout_.pivots) others.col(p).setZero();
    pivot_rows_ = -layout_.inverse * others;
    const Matrix own = -layout_.inverse * layout_.unit.asDiagonal();
    for (Eigen::Index c = 0; c < s; ++c) pivot_rows_.col(layout_.pivots[c]) = own.col(c);
  }

  std::size_t n_params() const noexcept override { return static_cast<std::size_t>(g_.cols()); }
  std::vector<double> parameter_scales() const override {
    std::vector<double> scales = inner_.parameter_scales();
    if (scales.size() != n_params()) return {};
    for (Eigen::Index p : layout_.pivots) scales[static_cast<std::size_t>(p)] = 1.0;
    return scales;
  }

  Vector to_x(std::span<const double> u) const {
    Vector x = Eigen::Map<const Vector>(u.data(), static_cast<Eigen::Index>(u.size()));
    Vector others = x;
    for (Eigen::Index p : layout_.pivots) others(p) = 0.0;
    Vector rhs = -(g_rows_ * others);
    for (std::size_t k = 0; k < layout_.rows.size(); ++k) {
      const auto kk = static_cast<Eigen::Index>(k);
      rhs(kk) += spec_.observed_values(layout_.rows[k]) - layout_.unit(kk) * u[static_cast<std::size_t>(layout_.pivots[k])];
    }
    const Vector pivots = layout_.inverse * rhs;
    for (std::size_t k = 0; k < layout_.pivots.size(); ++k) x(layout_.pivots[k]) = pivots(static_cast<Eigen::Index>(k));
    return x;
  }

  std::vector<double> to_u(std::span<const double> x) const {
    std::vector<double> u(x.begin(), x.end());
    const Eigen::Map<const Vector> xv(x.data(), static_cast<Eigen::Index>(x.size()));
    for (std::size_t k = 0; k < layout_.rows.size(); ++k) {
      const auto kk = static_cast<Eigen::Index>(k);
      const double r = spec_.observed_values(layout_.rows[k]) - g_rows_.row(kk).dot(xv);
      const double z = r / layout_.unit(kk);
      u[static_cast<std::size_t>(layout_.pivots[k])] = std::abs(z) <= kStartResidualLimit ? z : 0.0;
    }
    return u;
  }

  Result<ValueAndGradient> compute_value_and_gradient(std::span<const double> u) const override {
    if (u.size() != n_params()) {
      return fail(Error::validation("precise objective parameter length mismatch: got=" + std::to_string(u.size()) +
                                    " expected=" + std::to_string(n_params())));
    }
    const Vector x = to_x(u);
    const Vector r = residuals(x, u);
    const Vector wr = spec_.shared->fixed_precision * r;
    ValueAndGradient out;
    out.x.assign(u.begin(), u.end());
    out.value = 0.5 * r.dot(wr);
    // The gradient in x of everything but the precise rows' data terms, then through x(u).
    Vector other_rows = wr;
    for (Eigen::Index i : layout_.rows) other_rows(i) = 0.0;
    const Vector data = -(g_.transpose() * other_rows);
    std::vector<double> gx(data.data(), data.data() + data.size());
    inner_.add_penalty(std::span<const double>(x.data(), static_cast<std::size_t>(x.size())), out.value, gx);
    out.gradient = gx;
    for (Eigen::Index p : layout_.pivots) out.gradient[static_cast<std::size_t>(p)] = 0.0;
    for (std::size_t k = 0; k < layout_.pivots.size(); ++k) {
      const auto kk = static_cast<Eigen::Index>(k);
      const double through = gx[static_cast<std::size_t>(layout_.pivots[k])];
      for (std::size_t j = 0; j < gx.size(); ++j) out.gradient[j] += pivot_rows_(kk, static_cast<Eigen::Index>(j)) * through;
      out.gradient[static_cast<std::size_t>(layout_.pivots[k])] += layout_.unit(kk) * wr(layout_.rows[k]);
    }
    return out;
  }

  std::optional<std::vector<double>> exact_hessian(std::span<const double> u) const override {
    if (u.size() != n_params()) return std::nullopt;
    const auto p = g_.cols();
    // dx/du = I + E_P delta: it differs from the identity in the pivots' rows alone, so that
    // every product below costs s times that of one row, not p.
    Matrix delta = pivot_rows_;
    for (std::size_t k = 0; k < layout_.pivots.size(); ++k) delta(static_cast<Eigen::Index>(k), layout_.pivots[k]) -= 1.0;
    Matrix g_pivots(g_.rows(), delta.rows());
    for (std::size_t k = 0; k < layout_.pivots.size(); ++k) g_pivots.col(static_cast<Eigen::Index>(k)) = g_.col(layout_.pivots[k]);
    // dr/du: the precise rows exactly D at their pivots, the others -G dx/du.
    Matrix m = -g_;
    m.noalias() -= g_pivots * delta;
    for (std::size_t k = 0; k < layout_.rows.size(); ++k) {
      m.row(layout_.rows[k]).setZero();
      m(layout_.rows[k], layout_.pivots[k]) = layout_.unit(static_cast<Eigen::Index>(k));
    }
    Matrix h = m.transpose() * (spec_.shared->fixed_precision * m);
    const Vector x = to_x(u);
    Matrix penalty = Matrix::Zero(p, p);
    inner_.add_penalty_hessian(std::span<const double>(x.data(), static_cast<std::size_t>(x.size())), penalty);
    // (I + E_P delta)^T H (I + E_P delta) = H + H_:P delta + delta^T H_P: + delta^T H_PP delta.
    Matrix cols(p, delta.rows());
    for (std::size_t k = 0; k < layout_.pivots.size(); ++k) cols.col(static_cast<Eigen::Index>(k)) = penalty.col(layout_.pivots[k]);
    Matrix corner(delta.rows(), delta.rows());
    for (std::size_t k = 0; k < layout_.pivots.size(); ++k) corner.row(static_cast<Eigen::Index>(k)) = cols.row(layout_.pivots[k]);
    h += penalty;
    h.noalias() += cols * delta;
    h.noalias() += delta.transpose() * cols.transpose();
    h.noalias() += delta.transpose() * (corner * delta);
    return std::vector<double>(h.data(), h.data() + h.size());
  }

  const Layout& layout() const noexcept { return layout_; }

 private:
  Vector residuals(const Vector& x, std::span<const double> u) const {
    Vector r = spec_.observed_values - g_ * x;
    for (std::size_t k = 0; k < layout_.rows.size(); ++k) {
      r(layout_.rows[k]) = layout_.unit(static_cast<Eigen::Index>(k)) * u[static_cast<std::size_t>(layout_.pivots[k])];
    }
    return r;
  }

  const CachedGvmObjective& inner_;
  const PreparedSpec& spec_;
  Matrix g_;
  Layout layout_;
  Matrix g_rows_;      // G restricted to the precise rows
  Matrix pivot_rows_;  // the pivots' rows of dx/du
};

}  // namespace

bool has_precise_measurement(const PreparedSpecShared& shared) { return !precise_rows(shared).empty(); }

std::optional<Result<optimize::OptimizationResult>> minimize_in_precise_coordinates(
    const optimize::LbfgsbOptimizer& settings, const CachedGvmObjective& objective, std::span<const double> x0,
    const optimize::Bounds& bounds) {
  const PreparedSpec* spec = objective.linear_spec();
  if (spec == nullptr || x0.size() != objective.n_params() || bounds.size() != x0.size()) return std::nullopt;
  // The cheap test first: most combinations have no precise measurement and build nothing.
  if (precise_rows(*spec->shared).empty()) return std::nullopt;
  Matrix g = objective.prediction_matrix();
  if (static_cast<std::size_t>(g.cols()) != x0.size() || g.rows() != spec->observed_values.size()) return std::nullopt;
  auto layout = precise_layout(*spec->shared, g, bounds);
  if (!layout) return std::nullopt;
  const PreciseObjective precise(objective, *spec, std::move(g), std::move(*layout));
  const std::vector<double> u0 = precise.to_u(x0);
  optimize::Bounds open = bounds;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (Eigen::Index p : precise.layout().pivots) open[static_cast<std::size_t>(p)] = {-kInf, kInf};
  auto run = settings.minimize(precise, u0, open, precise.parameter_scales());
  if (!run) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    return fail(std::move(run.error()));
  }
  const Vector x = precise.to_x(run->parameters);
  run->parameters.assign(x.data(), x.data() + x.size());
  run->final_gradient.reset();
  for (Eigen::Index p : precise.layout().pivots) {
    const auto [lo, hi] = bounds[static_cast<std::size_t>(p)];
    if (x(p) >= lo && x(p) <= hi) continue;
    if (run->converged) {
      run->converged = false;
      run->message = "nuisance parameter " + std::to_string(p) + " that carries a precisely known measurement ends at " +
                     kr::platform::plain_float(x(p)) + ", outside its search bounds (" + kr::platform::plain_float(lo) +
                     ", " + kr::platform::plain_float(hi) + "): " + run->message;
    }
    break;
  }
  return std::move(*run);
}

}  // namespace kr::combination
