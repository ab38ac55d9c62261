#include "timeseries/em.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/try.hpp"
#include "core/unit_scale.hpp"
#include "platform/cancel.hpp"
#include "platform/log.hpp"
#include "platform/number_text.hpp"

namespace kr::timeseries {

namespace {

constexpr const char* kLogTarget = "kr_inference::timeseries::em";
// The trace is reserved up to this many entries and grows past it as iterations run, so a
// huge max_iter costs nothing before the work starts.
constexpr std::uint64_t kTraceReserve = 1024;

struct SmoothFull {
  std::vector<VectorXd> means;
  std::vector<MatrixXd> covs;
  std::vector<MatrixXd> gains;  // J_t, t = 0..T-2
};

Result<SmoothFull> e_step(const KalmanModel& model, const KalmanFilterResult& filtered) {
  KR_TRY_ASSIGN(smoothed, rts_smoother(model, filtered));
  SmoothFull out{std::move(smoothed.smoothed_means), std::move(smoothed.smoothed_covs), {}};
  const std::size_t steps = out.means.size();
  out.gains.reserve(steps - 1);
  for (std::size_t t = 0; t + 1 < steps; ++t) {
    // Each step of the E and M updates is O(n^3): a poll per step (a model of 600 states spent
    // 11 s in one iteration between two polls).
    if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    const auto l = cholesky_lower(filtered.predicted_covs[t + 1]);
    if (!l) return fail(Error::computation("RTS smoother failed: predicted covariance not SPD"));
    const MatrixXd fp = model.f * filtered.filtered_covs[t];
    out.gains.push_back(cholesky_solve(*l, fp).transpose());
  }
  return out;
}

// The R of the M-step: the average over t of E[(y_t - H x_t)(y_t - H x_t)^T | all data]. On
// a step with missing components y_m, their conditional law given the observed y_o and x_t
// under the current R enters: with A = R_mo R_oo^-1 and v_o = y_o - H_o x_t,
// y_m - H_m x_t = A v_o + w, w ~ N(0, R_mm - A R_om) independent of v_o, so the blocks are
// C, A C and A C A^T + R_mm - A R_om with C = E[v_o v_o^T] = e e^T + H_o P_t H_o^T. A step with
// nothing observed contributes R itself. Leaving the missing parts out (averaging each entry
// over the steps where it was seen) is not the maximiser, and EM then need not climb.
Result<MatrixXd> r_update(const KalmanModel& work, const std::vector<VectorXd>& ys, const std::vector<VectorXd>& ms,
                          const std::vector<MatrixXd>& ps) {
  const Eigen::Index n_obs = work.n_obs();
  MatrixXd sum = MatrixXd::Zero(n_obs, n_obs);
  bool any = false;
  std::vector<Eigen::Index> missing;
  for (std::size_t t = 0; t < ys.size(); ++t) {
    if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    KR_TRY_ASSIGN(reduced, reduce_observation(work, ys[t]));
    if (!reduced) {
      sum += work.r;
      continue;
    }
    any = true;
    const auto& idx = reduced->obs_indices;
    const auto k = static_cast<Eigen::Index>(idx.size());
    const VectorXd e = reduced->y - reduced->h * ms[t];
    const MatrixXd c = e * e.transpose() + reduced->h * ps[t] * reduced->h.transpose();
    for (Eigen::Index a = 0; a < k; ++a)
      for (Eigen::Index b = 0; b < k; ++b) sum(idx[a], idx[b]) += c(a, b);
    if (k == n_obs) continue;
    missing.clear();
    for (Eigen::Index i = 0, a = 0; i < n_obs; ++i) {
      if (a < k && idx[a] == i) {
        ++a;
      } else {
        missing.push_back(i);
      }
    }
    const auto u = static_cast<Eigen::Index>(missing.size());
    MatrixXd r_mo(u, k), r_mm(u, u);
    for (Eigen::Index a = 0; a < u; ++a) {
      for (Eigen::Index b = 0; b < k; ++b) r_mo(a, b) = work.r(missing[a], idx[b]);
      for (Eigen::Index b = 0; b < u; ++b) r_mm(a, b) = work.r(missing[a], missing[b]);
    }
    const auto l = cholesky_lower(reduced->r);
    if (!l) return fail(Error::computation("Kalman update failed: innovation covariance not SPD"));
    const MatrixXd gain = cholesky_solve(*l, r_mo.transpose()).transpose();  // A = R_mo R_oo^-1
    const MatrixXd ac = gain * c;
    const MatrixXd mm = ac * gain.transpose() + r_mm - gain * r_mo.transpose();
    for (Eigen::Index a = 0; a < u; ++a) {
      for (Eigen::Index b = 0; b < k; ++b) {
        sum(missing[a], idx[b]) += ac(a, b);
        sum(idx[b], missing[a]) += ac(a, b);
      }
      for (Eigen::Index b = 0; b < u; ++b) sum(missing[a], missing[b]) += mm(a, b);
    }
  }
  if (!any) return fail(Error::validation("cannot estimate R: all observations are missing"));
  return MatrixXd(sum / static_cast<double>(ys.size()));
}

bool rel_change_within(double current, double previous, double tol) {
  const double change = std::fabs(current - previous) / (std::fabs(previous) + 1.0);
  return change <= tol;  // false for NaN
}

// EM's log-likelihood approaches its limit about geometrically, each step a times the one
// before; a small step alone says nothing where a is near 1 (EM crawling along a flat ridge
// of the likelihood, as with a signal-to-noise ratio far from 1: steps of 1e-3 with 0.16 left
// to gain). Aitken's estimate puts the limit |d| |a| / (1 - |a|) beyond the last value (d the
// last step): the run has settled when the last step and that remaining gain are both within
// tol of the log-likelihood's size. A step of exactly 0 has settled at once.
bool em_settled(std::span<const double> trace, double tol) {
  const std::size_t i = trace.size() - 1;
  if (i == 0) return false;
  const double d1 = trace[i] - trace[i - 1];
  if (d1 == 0.0) return true;
  if (i < 2 || !rel_change_within(trace[i], trace[i - 1], tol)) return false;
  const double d0 = trace[i - 1] - trace[i - 2];
  const double a = std::fabs(d1 / d0);
  if (!(a < 1.0)) return false;
  return std::fabs(d1) * a / (1.0 - a) <= tol * (std::fabs(trace[i - 1]) + 1.0);
}

// A variance that EM has brought near zero barely moves again: near q = 0 an EM step changes
// q by about q^2 times the slope of the log-likelihood, so a run started at (or falling to) a
// variance of 1e-12 "settles" there with the slope still steep. Each estimated diagonal is
// tried a few short steps up and down (shares of its lift, the size it is restarted at); a
// step that gains more than the tolerance says the end point is no maximum.
struct FloorProbe {
  bool ascent = false;            // some step gained: the end point is no maximum
  std::vector<bool> lift_q;       // diagonals to restart at their lift (stuck below it)
  std::vector<bool> lift_r;
};

// The lifts: a tenth of the size of one step of the series (half the mean square of the change
// between neighbouring observed values, the variance of a white series; a trend leaves it
// alone) for R, that over (H^T H)_ii for the states they observe (itself for a state no row
// observes).
struct Lifts {
  VectorXd q;
  VectorXd r;
};

Lifts variance_lifts(const KalmanModel& model, const std::vector<VectorXd>& ys) {
  const Eigen::Index n_obs = model.n_obs();
  double total = 0.0;
  double seen = 0.0;
  for (Eigen::Index j = 0; j < n_obs; ++j) {
    double sum2 = 0.0, n = 0.0;
    std::optional<double> last;
    for (const VectorXd& y : ys) {
      if (j >= y.size() || std::isnan(y(j))) continue;
      if (last) {
        sum2 += (y(j) - *last) * (y(j) - *last);
        n += 1.0;
      }
      last = y(j);
    }
    const double var = n > 0.0 ? 0.5 * sum2 / n : 0.0;
    if (std::isfinite(var) && var > 0.0) {
      total += var;
      seen += 1.0;
    }
  }
  const double scale = seen > 0.0 ? 0.1 * total / seen : 0.1;
  Lifts out{VectorXd::Constant(model.n_state(), scale), VectorXd::Constant(n_obs, scale)};
  const MatrixXd hh = model.h.transpose() * model.h;
  for (Eigen::Index i = 0; i < model.n_state(); ++i) {
    if (std::isfinite(hh(i, i)) && hh(i, i) > 0.0) out.q(i) = scale / hh(i, i);
  }
  return out;
}

FloorProbe probe_variances(const KalmanModel& model, const std::vector<VectorXd>& ys, const KalmanEmConfig& config,
                           double loglik, const Lifts& lifts) {
  FloorProbe out;
  out.lift_q.assign(static_cast<std::size_t>(model.n_state()), false);
  out.lift_r.assign(static_cast<std::size_t>(model.n_obs()), false);
  // Not below 1e-9 of the log-likelihood: a step of 1e-6 at a true maximum moves it by rounding.
  const double gain_needed = std::fmax(config.tol, 1e-9) * (std::fabs(loglik) + 1.0);
  // Whether moving diagonal i of the matrix `which` points to (q or r) by +-step gains, for
  // steps of 1e-6, 1e-4 and 1e-2 of its lift: the slope at zero can be steep over a short rise.
  const auto gains = [&](MatrixXd KalmanModel::*which, Eigen::Index i, double lift) {
    for (const double share : {1e-6, 1e-4, 1e-2}) {
      for (const double sign : {1.0, -1.0}) {
        // A cancelled probe ends at once; its caller reports the cancel.
        if (platform::cancel::cancelled()) return false;
        KalmanModel moved = model;
        double& v = (moved.*which)(i, i);
        const double step = sign * share * lift;
        if (v + step < config.min_diag) continue;
        v += step;
        auto filtered = kalman_filter(moved, ys);
        if (filtered && std::isfinite(filtered->log_likelihood) && filtered->log_likelihood - loglik > gain_needed) {
          return true;
        }
      }
    }
    return false;
  };
  const auto probe = [&](MatrixXd KalmanModel::*which, const VectorXd& lift, std::vector<bool>& stuck) {
    for (Eigen::Index i = 0; i < lift.size(); ++i) {
      if (!gains(which, i, lift(i))) continue;
      out.ascent = true;
      if ((model.*which)(i, i) < lift(i)) stuck[static_cast<std::size_t>(i)] = true;
    }
  };
  if (config.estimate_q) probe(&KalmanModel::q, lifts.q, out.lift_q);
  if (config.estimate_r) probe(&KalmanModel::r, lifts.r, out.lift_r);
  return out;
}

// The model with every stuck diagonal raised to its lift; nothing when none is stuck.
std::optional<KalmanModel> lifted(const KalmanModel& model, const FloorProbe& probe, const Lifts& lifts) {
  KalmanModel out = model;
  bool any = false;
  for (std::size_t i = 0; i < probe.lift_q.size(); ++i) {
    if (!probe.lift_q[i]) continue;
    out.q(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i)) = lifts.q(static_cast<Eigen::Index>(i));
    any = true;
  }
  for (std::size_t i = 0; i < probe.lift_r.size(); ++i) {
    if (!probe.lift_r[i]) continue;
    out.r(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i)) = lifts.r(static_cast<Eigen::Index>(i));
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace

MatrixXd e_xx(const VectorXd& m, const MatrixXd& p) { return m * m.transpose() + p; }

MatrixXd e_xnext_x(const VectorXd& m_next, const VectorXd& m, const MatrixXd& p_next, const MatrixXd& gain) {
  return p_next * gain.transpose() + m_next * m.transpose();
}

Result<MatrixXd> ensure_spd(std::string_view name, MatrixXd a, double min_diag) {
  MatrixXd s = sym(a);
  for (Eigen::Index i = 0; i < s.rows(); ++i) {
    if (!std::isfinite(s(i, i))) return fail(Error::validation("covariance has non-finite diagonal"));
    if (s(i, i) < min_diag) s(i, i) = min_diag;
  }
  if (cholesky_lower(s)) return s;
  const double base = std::fmax(min_diag, 1e-12);
  double jitter = base;
  for (int attempt = 0; attempt < 20; ++attempt) {
    MatrixXd m = s;
    m.diagonal().array() += jitter;
    if (cholesky_lower(m)) {
      if (jitter >= 1e6 * base)
        platform::log::warn(kLogTarget, "kalman_em: ensure_spd(" + std::string(name) + ") required large jitter=" +
                                            platform::plain_float(jitter) + " (base=" + platform::plain_float(base) +
                                            "); EM updates may be unstable");
      return m;
    }
    jitter *= 10.0;
  }
  return fail(Error::computation("failed to make covariance SPD (Cholesky never succeeded)"));
}

namespace {

Result<KalmanEmResult> em_in_units(const KalmanModel& model, const std::vector<VectorXd>& ys,
                                   const KalmanEmConfig& config) {
  if (config.max_iter == 0) return fail(Error::validation("max_iter must be > 0"));
  if (!(std::isfinite(config.tol) && config.tol > 0.0)) return fail(Error::validation("tol must be finite and > 0"));
  if (!(std::isfinite(config.min_diag) && config.min_diag > 0.0))
    return fail(Error::validation("min_diag must be finite and > 0"));
  if (ys.size() < 2) return fail(Error::validation("need at least 2 observations"));
  // Missing rows carry no information: over one observed time the likelihood does not depend
  // on Q, whose EM update then returns it unchanged and the run stopped as converged at its start.
  // (No observation at all with R estimated is refused by the R update, in its own words.)
  const auto observed = std::ranges::count_if(ys, [](const VectorXd& y) { return !y.array().isNaN().all(); });
  if (observed < 2 && !(observed == 0 && config.estimate_r)) {
    return fail(Error::validation("need at least 2 time points with an observation, got " + std::to_string(observed)));
  }
  const bool scalar = model.n_state() == 1 && model.n_obs() == 1;
  if ((config.estimate_f || config.estimate_h) && !scalar)
    return fail(Error::validation("estimate_f/estimate_h currently require n_state=1 and n_obs=1"));
  if (config.estimate_h && config.estimate_q)
    return fail(Error::validation("estimate_h requires estimate_q=false (fix Q to break scale degeneracy)"));

  KalmanModel work = model;
  KalmanEmResult out{model, {}, 0, false};
  out.loglik_trace.reserve(static_cast<std::size_t>(std::min(config.max_iter, kTraceReserve - 1) + 1));
  const std::size_t steps = ys.size();
  KalmanModel best = model;
  std::size_t best_index = 0;
  bool q_floored = false;  // the last update raised every diagonal of Q (of R) to min_diag
  bool r_floored = false;
  const auto below_floor = [&](const MatrixXd& m) { return (m.diagonal().array() < config.min_diag).all(); };
  const Lifts lifts = variance_lifts(model, ys);
  constexpr int kMaxRestarts = 3;
  int restarts = 0;
  for (std::uint64_t i = 0;; ++i) {
    KR_TRY_ASSIGN(filtered, kalman_filter(work, ys));
    out.loglik_trace.push_back(filtered.log_likelihood);
    if (i == 0 || filtered.log_likelihood > out.loglik_trace[best_index]) {
      best_index = i;
      best = work;
    }
    if (em_settled(out.loglik_trace, config.tol)) {
      // A variance stuck near zero with the slope still up restarts from its lift (a few
      // times at most); the best model seen still stands.
      std::optional<KalmanModel> again;
      if (restarts < kMaxRestarts) {
        again = lifted(work, probe_variances(work, ys, config, filtered.log_likelihood, lifts), lifts);
        if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
      }
      if (!again || i == config.max_iter) {
        out.converged = true;
        out.n_iter = i;
        break;
      }
      ++restarts;
      work = std::move(*again);
      continue;
    }
    if (i == config.max_iter) {
      out.n_iter = i;
      break;
    }
    KR_TRY_ASSIGN(sm, e_step(work, filtered));
    const auto& ms = sm.means;
    const auto& ps = sm.covs;

    if (config.estimate_f) {
      MatrixXd a_num = MatrixXd::Zero(1, 1);
      MatrixXd a_den = MatrixXd::Zero(1, 1);
      for (std::size_t t = 0; t + 1 < steps; ++t) {
        a_num += e_xnext_x(ms[t + 1], ms[t], ps[t + 1], sm.gains[t]);
        a_den += e_xx(ms[t], ps[t]);
      }
      const double den = a_den(0, 0);
      if (!(std::isfinite(den) && den > 0.0)) return fail(Error::computation("EM estimate_f failed: invalid denominator"));
      const double a = a_num(0, 0) / den;
      if (!std::isfinite(a)) return fail(Error::computation("EM estimate_f failed: non-finite a"));
      work.f(0, 0) = a;
    }
    if (config.estimate_h) {
      double h_num = 0.0;
      double h_den = 0.0;
      for (std::size_t t = 0; t < steps; ++t) {
        if (std::isnan(ys[t](0))) continue;
        h_num += ys[t](0) * ms[t](0);
        h_den += e_xx(ms[t], ps[t])(0, 0);
      }
      if (!(std::isfinite(h_den) && h_den > 0.0))
        return fail(Error::computation("EM estimate_h failed: invalid denominator"));
      const double h = h_num / h_den;
      if (!std::isfinite(h)) return fail(Error::computation("EM estimate_h failed: non-finite h"));
      work.h(0, 0) = h;
    }
    if (config.estimate_q) {
      const MatrixXd& f = work.f;
      MatrixXd sum = MatrixXd::Zero(f.rows(), f.rows());
      for (std::size_t t = 1; t < steps; ++t) {
        if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
        const MatrixXd s11 = e_xx(ms[t], ps[t]);
        const MatrixXd s00 = e_xx(ms[t - 1], ps[t - 1]);
        const MatrixXd s10 = e_xnext_x(ms[t], ms[t - 1], ps[t], sm.gains[t - 1]);
        sum += s11 - f * s10.transpose() - s10 * f.transpose() + f * s00 * f.transpose();
      }
      sum /= static_cast<double>(steps - 1);
      q_floored = below_floor(sum);
      KR_TRY_ASSIGN(q, ensure_spd("Q", std::move(sum), config.min_diag));
      work.q = std::move(q);
    }
    if (config.estimate_r) {
      KR_TRY_ASSIGN(r, r_update(work, ys, ms, ps));
      r_floored = below_floor(r);
      KR_TRY_ASSIGN(r_spd, ensure_spd("R", std::move(r), config.min_diag));
      work.r = std::move(r_spd);
    }
    if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
  }
  // Every update is a true EM step and cannot lower the likelihood, but rounding (or the
  // diagonal floor) can: the best model seen is the one returned.
  out.model = best_index == out.loglik_trace.size() - 1 ? std::move(work) : std::move(best);
  // When the last update had to raise every variance of Q and R to the floor, the series is
  // fitted exactly and the likelihood grows without end as the floor falls: no maximum exists,
  // however still the trace stands.
  if (out.converged && config.estimate_q && config.estimate_r && q_floored && r_floored) out.converged = false;
  // A maximum it is only where no variance step gains.
  if (out.converged &&
      probe_variances(out.model, ys, config, out.loglik_trace[best_index], lifts).ascent) {
    out.converged = false;
  }
  if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
  return out;
}

// The power of two near the sd of every observed value when that sd lies beyond 2^+-8 (1
// otherwise).
double far_series_unit(const std::vector<VectorXd>& ys) {
  std::vector<double> values;
  for (const VectorXd& y : ys) values.insert(values.end(), y.data(), y.data() + y.size());
  return kr::core::far_unit(values, 8);
}

}  // namespace

// A series far from unit size (amounts in cents, a level in units of 1e-6) runs in its own
// unit s, a power of two near its sd: states and observations divided by s (exact), so Q, R
// and P0 over s^2, m0 over s, F and H as they are. The floor min_diag and the relative
// stopping rule then mean what they mean for a series of unit size (a series of sd 1e-6 had
// every variance on the 1e-12 floor at once, one of sd 1e100 stopped 5e-4 short); the model
// and the trace come back in the caller's units (each log-likelihood less ln s per observed
// value).
Result<KalmanEmResult> kalman_em(const KalmanModel& model, const std::vector<VectorXd>& ys, const KalmanEmConfig& config) {
  const double s = far_series_unit(ys);
  if (s == 1.0) return em_in_units(model, ys, config);
  const double s2 = s * s;
  KalmanModel view = model;
  view.q /= s2;
  view.r /= s2;
  view.p0 /= s2;
  view.m0 /= s;
  std::vector<VectorXd> scaled(ys);
  double observed = 0.0;
  for (VectorXd& y : scaled) {
    y /= s;
    for (Eigen::Index j = 0; j < y.size(); ++j) observed += std::isnan(y(j)) ? 0.0 : 1.0;
  }
  KR_TRY_ASSIGN(out, em_in_units(view, scaled, config));
  out.model.q *= s2;
  out.model.r *= s2;
  out.model.p0 *= s2;
  out.model.m0 *= s;
  const double lower = observed * std::log(s);
  for (double& ll : out.loglik_trace) ll -= lower;
  return out;
}

}  // namespace kr::timeseries
