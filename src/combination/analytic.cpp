/*
 * Profiles the systematic offsets out of a combination likelihood in which the size of each
 * systematic is itself uncertain, leaving a function of mu alone. For a given mu,
 * profile_at_mu_raw alternates between a linear solve for the offsets (thetas) at fixed variance
 * scales and compute_sigma2, which derives new scales from those offsets.
 * minimize_analytic_profile searches that function for its lowest point, and
 * find_analytic_profile_bound walks away from a given mu until the function reaches a target. Both
 * searches check for cancellation between profile evaluations and pass on the first error they
 * meet.
 */
#include "combination/analytic.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "combination/fixed_variance.hpp"
#include "combination/fork_join.hpp"
#include "combination/precise_coordinates.hpp"
#include "core/try.hpp"
#include "platform/cancel.hpp"

namespace kr::combination {

namespace {

// Lower limit for the variance scales, which the dense solve divides by.
constexpr double kScaleFloor = 1e-12;
// The inverse golden ratio g satisfies g * g = 1 - g, which is what lets the search below reuse
// one of its two inner points at each step.
constexpr double kGolden = 0.6180339887498948;

Error no_uncertain_systematic() {
  return Error::validation("analytic perturbative solver requires at least one uncertain systematic");
}

Result<void> poll_cancel() {
  if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
  return {};
}

// A key whose integer order is the IEEE total order of doubles.
std::int64_t total_order_key(double x) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(x);
  // For a negative number the shifts build a mask of all bits but the sign, so the XOR reverses
  // the order of magnitudes and -2.0 sorts below -1.0. For a positive number the mask is 0 and the
  // bits are already in order.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// n * S without overflow, none when it overflows.
std::optional<std::size_t> joint_size(std::size_t n, std::size_t s) {
  if (s != 0 && n > std::numeric_limits<std::size_t>::max() / s) return std::nullopt;
  return n * s;
}

}  // namespace

// An explicit choice wins; otherwise the size of the joint system decides, and a product that
// overflows counts as too large.
bool AnalyticPerturbativeSolver::uses_dense_system() const noexcept {
  if (forced_dense_) return *forced_dense_;
  const auto m = joint_size(prepared_.n(), prepared_.shared->systematics.size());
  return m && *m <= kDenseSystemLimit;
}

// Gives one variance scale per systematic from q, the squared distance of theta from its auxiliary
// mean in the metric of the correlation. The scale is 1 when q equals the rank: with rank 3 and
// error_on_error 0.5, q = 3 gives 2.5 / 2.5 = 1, q = 9 gives 5.5 / 2.5 = 2.2 and q = 0 gives 0.4.
// Offsets larger than expected therefore loosen their own constraint in the next solve.
std::vector<double> AnalyticPerturbativeSolver::compute_sigma2(const std::vector<Vector>& thetas) const {
  const auto& systematics = prepared_.shared->systematics;
  const std::size_t count = std::min(systematics.size(), thetas.size());
  std::vector<double> out;
  out.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const SystematicPrepared& s = systematics[k];
    const Vector d = thetas[k].array() - s.aux_mean;
    const double q = d.dot(s.corr_pinv * d);
    const double e2 = s.error_on_error * s.error_on_error;
    const double tau = (1.0 + 2.0 * e2 * q) / (1.0 + 2.0 * static_cast<double>(s.rank()) * e2);
    out.push_back(std::fmax(tau, kScaleFloor));
  }
  return out;
}

// Minimises the quadratic misfit of r plus, per systematic, the squared distance of x_k from
// delta_k divided by w_k. Without thetas and scales the result is theta itself at unit scale; with
// them it is the correction to add to thetas, and r must already have the current shifts removed.
// The same minimum is reached through a joint system over all offsets or through one system of the
// size of the measurements.
Result<std::vector<Vector>> AnalyticPerturbativeSolver::solve_linear_system_with_threshold(
    const Vector& r, const std::vector<Vector>* thetas, const std::vector<double>* scales) const {
  const PreparedSpecShared& sh = *prepared_.shared;
  const std::size_t count = sh.systematics.size();
  const auto n = static_cast<Eigen::Index>(prepared_.n());
  std::vector<double> w(count, 1.0);
  std::vector<Vector> delta(count);
  for (std::size_t k = 0; k < count; ++k) {
    const SystematicPrepared& s = sh.systematics[k];
    if (scales) w[k] = std::fmax(scales->at(k), kScaleFloor);
    delta[k] = Vector::Constant(n, s.aux_mean);
    if (thetas) delta[k] -= thetas->at(k);
    // Only the part of the offset within the range of the correlation can be reached.
    if (!s.full_rank()) delta[k] = s.range_projector * delta[k];
  }
  std::vector<Vector> out(count);
  // A measurement far more precise than the others (a variance of 1e-20 beside 0.04) puts
  // entries twenty orders apart into the dense system and into W r below, whose finite parts
  // then round away: the dense system was refused as indefinite ("matrix must be positive
  // semidefinite", and with it the automatic solver) and, at 1e-16, gave mu 1.53 for 1.20.
  // The measurement-space solve then takes V W r for W r less the correction.
  const bool precise = has_precise_measurement(sh);
  // The joint matrix grows with the number of systematics: 4 measurements and 3 full-rank
  // systematics make it 12 by 12, while the measurement-space matrix stays 4 by 4. A precise
  // measurement rules out the dense route even when it was forced.
  if (uses_dense_system() && !precise) {
    // Unknowns per systematic: n in the measurement basis at full rank, else the r
    // coordinates z of theta = F z (prior precision I there).
    std::vector<Eigen::Index> offset(count + 1, 0);
    std::vector<Matrix> shift(count);  // D_k B_k
    for (std::size_t k = 0; k < count; ++k) {
      const SystematicPrepared& s = sh.systematics[k];
      shift[k] = s.full_rank() ? Matrix(s.magnitudes.asDiagonal()) : s.loading;
      offset[k + 1] = offset[k] + shift[k].cols();
    }
    const Eigen::Index m = offset[count];
    Matrix kk = Matrix::Zero(m, m);
    Vector b(m);
    const Vector wr = sh.fixed_precision * r;
    for (std::size_t j = 0; j < count; ++j) {
      const Matrix wm = sh.fixed_precision * shift[j];
      for (std::size_t k = 0; k < count; ++k) {
        // These are the normal equations of the misfit: the off-diagonal blocks couple systematics
        // that shift the same measurements. The constraint is added to the diagonal blocks only.
        kk.block(offset[k], offset[j], shift[k].cols(), shift[j].cols()) = shift[k].transpose() * wm;
      }
      const SystematicPrepared& s = sh.systematics[j];
      const Vector p_delta = s.corr_pinv * delta[j];
      if (s.full_rank()) {
        kk.block(offset[j], offset[j], n, n) += s.corr_pinv / w[j];
        b.segment(offset[j], n) = shift[j].transpose() * wr + p_delta / w[j];
      } else {
        const Eigen::Index rj = shift[j].cols();
        kk.block(offset[j], offset[j], rj, rj) += Matrix::Identity(rj, rj) / w[j];
        b.segment(offset[j], rj) = shift[j].transpose() * wr + s.factor.transpose() * p_delta / w[j];
      }
    }
    auto pinv = symmetric_pseudoinverse(kk);
    if (!pinv) return fail(std::move(pinv.error()));
    const Vector x = *pinv * b;
    for (std::size_t k = 0; k < count; ++k) {
      const SystematicPrepared& s = sh.systematics[k];
      const Vector seg = x.segment(offset[k], offset[k + 1] - offset[k]);
      // In the reduced case the solution is still in z coordinates and has to go through the
      // factor to become an offset per measurement.
      out[k] = s.full_rank() ? seg : Vector(s.factor * seg);
    }
    return out;
  }
  // a is the covariance of r once the systematics are folded in, each with its current scale.
  Matrix a = sh.fixed_covariance;
  for (std::size_t k = 0; k < count; ++k) {
    const SystematicPrepared& s = sh.systematics[k];
    a += w[k] * s.scaled_corr_regularized;
  }
  a = symmetrize_matrix(a);
  const Vector wr = sh.fixed_precision * r;
  Vector u = Vector::Zero(n);
  for (std::size_t k = 0; k < count; ++k) {
    const SystematicPrepared& s = sh.systematics[k];
    u += s.magnitudes.cwiseProduct(delta[k]);
    u += w[k] * (s.scaled_corr_regularized * wr);
  }
  if (u.size() != a.rows()) {
    return fail(Error::validation("symmetric linear solve rhs length mismatch: got=" + std::to_string(u.size()) +
                                  " expected=" + std::to_string(a.rows())));
  }
  Vector z;
  if (precise) {
    // (V + sum_k w_k S_k) z = V W r - sum_k s_k o delta_k: the same z without the difference
    // of two vectors of size 1/V_ii.
    Vector b = sh.fixed_covariance * wr;
    for (std::size_t k = 0; k < count; ++k) b -= sh.systematics[k].magnitudes.cwiseProduct(delta[k]);
    auto solved = symmetric_solve(a, b);
    if (!solved) return fail(std::move(solved.error()));
    z = std::move(*solved);
  } else {
    auto y = symmetric_solve(a, u);
    if (!y) return fail(std::move(y.error()));
    z = wr - *y;
  }
  // z is the total residual weighted by the inverse of a, shared by all systematics. Each offset
  // is its pull towards the auxiliary mean plus its share of z, which grows with w_k.
  for (std::size_t k = 0; k < count; ++k) {
    const SystematicPrepared& s = sh.systematics[k];
    out[k] = delta[k] + w[k] * (s.corr_regularized * s.magnitudes.cwiseProduct(z));
  }
  return out;
}

// Starts with a solve at unit scales, then makes the requested number of refinements. The scales
// are recomputed after each update of theta, so the returned sigma2 belongs to the returned
// thetas. The nll is evaluated at these thetas.
Result<ProfiledGvmState> AnalyticPerturbativeSolver::profile_at_mu_raw(std::uint64_t refinements, double mu) const {
  const PreparedSpecShared& sh = *prepared_.shared;
  const std::size_t count = sh.systematics.size();
  if (count == 0 || prepared_.n() == 0) return fail(no_uncertain_systematic());
  const Vector r0 = prepared_.observed_values - mu * sh.mu_design;
  auto first = solve_linear_system_with_threshold(r0, nullptr, nullptr);
  if (!first) return fail(std::move(first.error()));
  std::vector<Vector> theta = std::move(*first);
  std::vector<double> tau = compute_sigma2(theta);
  // Rebuilds the residual from r0 each time instead of updating it, so rounding does not build up
  // over the refinements.
  auto shifted = [&]() {
    Vector r = r0;
    for (std::size_t k = 0; k < count; ++k) r -= sh.systematics[k].magnitudes.cwiseProduct(theta[k]);
    return r;
  };
  for (std::uint64_t i = 0; i < refinements; ++i) {
    auto x = solve_linear_system_with_threshold(shifted(), &theta, &tau);
    if (!x) return fail(std::move(x.error()));
    // The solve worked on the residual left by theta, so its result is added to theta and does not
    // replace it.
    for (std::size_t k = 0; k < count; ++k) theta[k] += (*x)[k];
    tau = compute_sigma2(theta);
  }
  ProfiledGvmState state;
  for (const Vector& t : theta) state.theta_l2_norms.push_back(t.norm());
  const Vector r = shifted();
  double f = 0.5 * quad_form(sh.fixed_precision, r);
  for (std::size_t k = 0; k < count; ++k) {
    const SystematicPrepared& s = sh.systematics[k];
    const Vector d = theta[k].array() - s.aux_mean;
    const double q = d.dot(s.corr_pinv * d);
    const double e2 = s.error_on_error * s.error_on_error;
    const double t = 1.0 + 2.0 * e2 * q;
    // Stops an overflowed scale or an invalid logarithm argument here, before it can enter the nll
    // that the searches compare.
    if (std::isinf(std::fmax(tau[k], kScaleFloor)) || !std::isfinite(t) || t <= 0.0) {
      return fail(Error::computation("analytic perturbative profile produced a non-finite variance term"));
    }
    // The constraint grows like a logarithm instead of a square, so a large pull costs less. With
    // rank 1, e2 = 0.25 and q = 2 it is 0.5 * 3 * ln 2, about 1.04; for small e2 it approaches q /
    // 2, and log1p keeps precision there. error_on_error must be non-zero, because of the division
    // by e2.
    f += 0.5 * (static_cast<double>(s.rank()) + 1.0 / (2.0 * e2)) * std::log1p(2.0 * e2 * q);
  }
  state.thetas = std::move(theta);
  state.sigma2 = std::move(tau);
  state.mu = mu;
  state.nll = f;
  return state;
}

// Looks for the minimum in three stages: a window around the fixed-variance solution, a coarse
// scan that picks the lowest region, then a golden-section search inside it.
Result<ProfiledGvmState> minimize_analytic_profile(const PreparedSpec& prepared, double lo, double hi) {
  const AnalyticPerturbativeSolver solver(prepared);
  auto fixed = fixed_variance_solution(prepared);
  if (!fixed) return fail(std::move(fixed.error()));
  const double sigma_total = prepared.shared->sigma_total;
  const double h = std::isnan(fixed->sigma) ? sigma_total : std::fmax(sigma_total, fixed->sigma);
  // Six widths on either side, but at least 0.01: h = 0.5 gives 3, while h = 0.0001 is raised to
  // 0.001 and gives 0.01.
  const double half = std::fmax(6.0 * std::fmax(h, 0.001), 0.01);
  const double a = std::fmin(hi, std::fmax(lo, fixed->mu_hat - half));
  const double b = std::fmin(hi, std::fmax(lo, fixed->mu_hat + half));
  // Clamping can collapse the window. With bounds [0, 1], a centre of -5 and a half width of 1,
  // both ends become 0 and the call fails.
  if (!std::isfinite(a) || !std::isfinite(b) || !(a < b)) {
    return fail(Error::validation("invalid mu bounds for analytic perturbative solve"));
  }
  constexpr int kScan = 25;
  std::vector<ProfiledGvmState> scan;
  scan.reserve(kScan);
  for (int j = 0; j < kScan; ++j) {
    KR_TRY(poll_cancel());
    // The divisor 24.0 is kScan - 1, so the scan includes both ends; the two have to change
    // together.
    auto st = solver.profile_at_mu_raw(1, a + (static_cast<double>(j) / 24.0) * (b - a));
    if (!st) return fail(std::move(st.error()));
    scan.push_back(std::move(*st));
  }
  std::size_t best = 0;
  for (std::size_t j = 1; j < scan.size(); ++j) {
    // Total order of doubles: -NaN < -inf < ... < inf < NaN.
    if (total_order_key(scan[j].nll) < total_order_key(scan[best].nll)) best = j;
  }
  // The neighbours of the best scan point enclose the minimum; at an edge the window end takes the
  // place of the missing neighbour.
  double low = best == 0 ? a : scan[best - 1].mu;
  double high = best + 1 == scan.size() ? b : scan[best + 1].mu;
  double x1 = high - kGolden * (high - low);
  double x2 = low + kGolden * (high - low);
  auto s1 = solver.profile_at_mu_raw(1, x1);
  if (!s1) return fail(std::move(s1.error()));
  auto s2 = solver.profile_at_mu_raw(1, x2);
  if (!s2) return fail(std::move(s2.error()));
  ProfiledGvmState st1 = std::move(*s1);
  ProfiledGvmState st2 = std::move(*s2);
  for (int step = 0; step < 96; ++step) {
    if (std::abs(high - low) < 1e-6) break;
    KR_TRY(poll_cancel());
    // Only one new profile is needed per step. On [0, 1] the inner points are 0.382 and 0.618; if
    // the left one is lower, the interval becomes [0, 0.618], 0.382 serves as its right point and
    // only 0.236 is evaluated. States are moved along with their points, so st1 must go to st2
    // before it is overwritten.
    if (st1.nll <= st2.nll) {
      high = x2;
      x2 = x1;
      st2 = std::move(st1);
      x1 = high - kGolden * (high - low);
      auto s = solver.profile_at_mu_raw(1, x1);
      if (!s) return fail(std::move(s.error()));
      st1 = std::move(*s);
    } else {
      low = x1;
      x1 = x2;
      st1 = std::move(st2);
      x2 = low + kGolden * (high - low);
      auto s = solver.profile_at_mu_raw(1, x2);
      if (!s) return fail(std::move(s.error()));
      st2 = std::move(*s);
    }
  }
  // Returns an evaluated state, not the middle of the interval, so that mu, thetas, sigma2 and nll
  // belong together.
  if (st2.nll >= st1.nll) return st1;
  return st2;
}

// Finds the mu on one side of mu_hat where the profiled nll reaches target. It first doubles the
// step until the target is enclosed, then interpolates inside the bracket. v is the end nearer to
// mu_hat, below the target, and m the far end.
Result<double> find_analytic_profile_bound(const PreparedSpec& prepared, std::uint64_t refinements, double mu_hat,
                                           int direction, double scale, double target) {
  const AnalyticPerturbativeSolver solver(prepared);
  const auto [lo, hi] = prepared.shared->mu_bounds;
  auto eval = [&](double mu) -> Result<double> {
    KR_TRY(poll_cancel());
    auto st = solver.profile_at_mu_raw(refinements, mu);
    if (!st) return fail(std::move(st.error()));
    return st->nll;
  };
  auto f_hat_r = eval(mu_hat);
  if (!f_hat_r) return f_hat_r;
  const double f_hat = *f_hat_r;
  const double delta = std::fmax(target - f_hat, 0.0);
  const double h = std::fmax(scale, 0.001);
  // For a parabola of width h the target lies at h * sqrt(2 * delta), so the first step overshoots
  // by half: delta = 0.5 gives 1.5 h. The lower limit h keeps the step non-zero when delta is 0.
  double step = std::fmax(1.5 * h * std::sqrt(2.0 * delta), h);
  const double d = direction < 0 ? -1.0 : 1.0;
  double v = mu_hat;
  double f_v = f_hat;
  double m = mu_hat;
  double f_m = f_hat;
  bool bracketed = false;
  for (int i = 0; i < 40; ++i) {
    m = std::fmin(hi, std::fmax(lo, mu_hat + d * step));
    auto fm = eval(m);
    if (!fm) return fm;
    f_m = *fm;
    if (f_m >= target || std::abs(m - v) < 1e-12) {
      // Once the step is clamped to the mu range, the next probe lands on the same point and that
      // limit is returned, although the target was not reached there. With hi = 10, a second probe
      // at 10 returns 10.
      if (m == v) return m;
      bracketed = true;
      break;
    }
    v = m;
    f_v = f_m;
    step *= 2.0;
  }
  // Reached when all 40 doublings stayed below the target; the farthest probe is the answer.
  if (!bracketed && !std::isnan(m)) return m;
  const double root = std::sqrt(delta);
  for (int i = 0; i < 80; ++i) {
    const double width = m - v;
    double e;
    if (!std::isfinite(std::abs(width)) || std::abs(width) < 1e-12) {
      e = v;
    } else {
      // The square root of the rise is linear in mu for a parabola, so interpolating in it hits
      // the root faster than interpolating the nll itself.
      const double s_m = std::sqrt(std::fmax(f_m - f_hat, 0.0));
      const double s_v = std::sqrt(std::fmax(f_v - f_hat, 0.0));
      const double big_h = s_m - s_v;
      if (!std::isfinite(std::abs(big_h)) || std::abs(big_h) < 1e-12) {
        e = (v + m) / 2.0;
      } else {
        // Rises of 0.25 at v and 4 at m with a target rise of 1 give (1 - 0.5) / 1.5, a third of
        // the way. The limits 0.05 and 0.95 keep the new point off both ends, so each round
        // shortens the bracket.
        const double f = std::fmin(std::fmax((root - s_v) / big_h, 0.05), 0.95);
        e = v + width * f;
        if (!std::isfinite(e)) e = (v + m) / 2.0;
      }
    }
    auto fe = eval(e);
    if (!fe) return fe;
    // Either a narrow bracket in mu or an nll close to target is enough to stop. The width is the
    // one from before this evaluation.
    if (std::abs(width) < 1e-6 || std::abs(*fe - target) < 1e-7) return e;
    if (target > *fe) {
      v = e;
      f_v = *fe;
    } else {
      m = e;
      f_m = *fe;
    }
  }
  // After 80 rounds without meeting a tolerance the middle of the remaining bracket is returned.
  return (m + v) / 2.0;
}

// The first result is the bound below mu_hat, the second the one above. Each search builds its own
// solver and only reads prepared, and each side carries its own Result, so a failure on one side
// can be told from the other.
std::pair<Result<double>, Result<double>> analytic_profile_bound_pair(const PreparedSpec& prepared,
                                                                     std::uint64_t refinements, double mu_hat,
                                                                     double scale, double target) {
  return fork_join_pair<double>(
      [&] { return find_analytic_profile_bound(prepared, refinements, mu_hat, -1, scale, target); },
      [&] { return find_analytic_profile_bound(prepared, refinements, mu_hat, +1, scale, target); });
}

}  // namespace kr::combination
