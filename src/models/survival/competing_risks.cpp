#include "models/survival/competing_risks.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include "core/try.hpp"
#include "models/regression/aliased.hpp"
#include "models/survival/common.hpp"
#include "core/sort_in_runs.hpp"
#include "platform/cancel.hpp"
#include "platform/memory.hpp"

namespace kr::models::survival {

using kr::core::kSortRun;
using kr::core::sort_in_runs;

namespace {

constexpr double kEtaClamp = 700.0;
constexpr double kTinyDiagonal = 1e-10;
constexpr double kDiagonalNudge = 1e-6;
constexpr double kMaxStep = 5.0;
constexpr double kCoefficientBound = 20.0;  // per standard deviation of the covariate
constexpr std::uint64_t kMaxNewtonIterations = 50;

bool time_less(double a, double b) { return std::strong_order(a, b) < 0; }

bool cancel_asked() { return kr::platform::cancel::cancelled(); }

// Rows between two looks for a cancel in the passes over the rows.
constexpr std::size_t kRowsPerPoll = 256;

void nudge_small_diagonal(std::vector<double>& h, std::size_t p) {
  for (std::size_t j = 0; j < p; ++j) {
    double& d = h[j * p + j];
    if (std::abs(d) < kTinyDiagonal) d -= kDiagonalNudge;
  }
}

// The coefficients of a direction along which the information -hessian (p x p, row-major)
// is singular, as "beta1, beta2 are" or "beta1 is"; nothing when it is positive definite.
// Judged on the matrix scaled to a unit diagonal, so the covariates' units do not matter.
std::optional<std::string> flat_direction(std::span<const double> hessian, std::size_t p) {
  constexpr double kSingular = 1e-10;
  const auto n = static_cast<Eigen::Index>(p);
  Eigen::VectorXd scale(n);
  std::vector<std::size_t> empty;
  for (Eigen::Index j = 0; j < n; ++j) {
    const double d = -hessian[static_cast<std::size_t>(j) * p + static_cast<std::size_t>(j)];
    if (!(d > 0.0)) empty.push_back(static_cast<std::size_t>(j));
    scale(j) = d > 0.0 ? 1.0 / std::sqrt(d) : 0.0;
  }
  const auto names = [](const std::vector<std::size_t>& idx) {
    std::string out;
    for (const std::size_t j : idx) out += (out.empty() ? "" : ", ") + beta_name(j);
    return out + (idx.size() == 1 ? " is" : " are");
  };
  if (!empty.empty()) return names(empty);
  Eigen::MatrixXd info(n, n);
  for (Eigen::Index a = 0; a < n; ++a) {
    for (Eigen::Index b = 0; b < n; ++b) {
      info(a, b) = -hessian[static_cast<std::size_t>(a) * p + static_cast<std::size_t>(b)] * scale(a) * scale(b);
    }
  }
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(info);
  if (eig.info() == Eigen::Success && eig.eigenvalues()(0) > kSingular) return std::nullopt;
  std::vector<std::size_t> along;
  if (eig.info() == Eigen::Success) {
    const Eigen::VectorXd v = eig.eigenvectors().col(0).cwiseAbs();
    for (Eigen::Index j = 0; j < n; ++j) {
      if (v(j) >= 0.1 * v.maxCoeff()) along.push_back(static_cast<std::size_t>(j));
    }
  } else {
    for (std::size_t j = 0; j < p; ++j) along.push_back(j);
  }
  return names(along);
}

// Rank of a code among tied times: target cause, then competing causes, then censored.
int tie_rank(std::uint32_t code, std::uint32_t target_cause) {
  if (code == target_cause) return 0;
  return code != 0 ? 1 : 2;
}

}  // namespace

// ---- dense inverse ----------------------------------------------------------------------

std::vector<double> invert_sym(std::span<const double> a, std::size_t n) {
  const std::size_t w = 2 * n;
  std::vector<double> aug(n * w, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) aug[r * w + c] = a[r * n + c];
    aug[r * w + n + r] = 1.0;
  }
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t best = c;
    double best_abs = std::abs(aug[c * w + c]);
    for (std::size_t r = c + 1; r < n; ++r) {
      const double v = std::abs(aug[r * w + c]);
      if (v > best_abs) {
        best_abs = v;
        best = r;
      }
    }
    if (best_abs < 1e-30) aug[c * w + c] += kDiagonalNudge;
    if (best != c) {
      for (std::size_t j = 0; j < w; ++j) std::swap(aug[c * w + j], aug[best * w + j]);
    }
    const double q = aug[c * w + c];
    if (std::abs(q) < 1e-30) continue;
    const double inv_q = 1.0 / q;
    for (std::size_t j = 0; j < w; ++j) aug[c * w + j] *= inv_q;
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = aug[r * w + c];
      for (std::size_t j = 0; j < w; ++j) aug[r * w + j] -= f * aug[c * w + j];
    }
  }
  std::vector<double> out(n * n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) out[r * n + c] = aug[r * w + n + c];
  }
  return out;
}

// ---- Fine-Gray ----------------------------------------------------------------------------

PartialLikelihoodTerms fg_partial_loglik(std::span<const std::size_t> order, std::span<const double> times,
                                         std::span<const std::uint32_t> events, std::span<const double> x_centred,
                                         std::size_t p, std::span<const double> beta, std::uint32_t target_cause,
                                         std::span<const double> g_minus) {
  const std::size_t n = order.size();
  PartialLikelihoodTerms out;
  out.neg_score.assign(p, 0.0);
  out.hessian.assign(p * p, 0.0);
  const auto row = [&](std::size_t pos) { return &x_centred[order[pos] * p]; };

  std::vector<double> eta(n);
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* xi = row(i);
    double e = 0.0;
    for (std::size_t j = 0; j < p; ++j) e += xi[j] * beta[j];
    eta[i] = e;
    w[i] = std::exp(std::min(kEtaClamp, std::max(-kEtaClamp, e)));
  }
  std::vector<std::size_t> event_positions;
  for (std::size_t i = 0; i < n; ++i) {
    if (events[order[i]] == target_cause) event_positions.push_back(i);
  }
  if (event_positions.empty()) return out;

  const auto add_outer = [p](double* m, const double* x, double weight) {
    for (std::size_t a = 0; a < p; ++a) {
      for (std::size_t b = 0; b < p; ++b) m[a * p + b] += weight * x[a] * x[b];
    }
  };
  // Sums over the risk set from position i on, formed from the latest time back: a risk
  // set's sums are additions only, never a total with the earlier leavers taken away, which
  // cancels to rounding noise once their weights dwarf the rest.
  std::vector<double> suffix0(n + 1, 0.0);
  std::vector<double> suffix1((n + 1) * p, 0.0);
  // The largest block (n p^2): left unwritten until the pass below fills it from the end,
  // so that its pages are touched between the looks for a cancel, not all up front.
  const auto suffix2 = std::make_unique_for_overwrite<double[]>((n + 1) * p * p);
  std::fill_n(&suffix2[n * p * p], p * p, 0.0);
  for (std::size_t i = n; i-- > 0;) {
    if (i % kRowsPerPoll == 0 && cancel_asked()) {
      out.cancelled = true;
      return out;
    }
    const double* xi = row(i);
    suffix0[i] = suffix0[i + 1] + w[i];
    for (std::size_t j = 0; j < p; ++j) suffix1[i * p + j] = suffix1[(i + 1) * p + j] + w[i] * xi[j];
    std::copy_n(&suffix2[(i + 1) * p * p], p * p, &suffix2[i * p * p]);
    add_outer(&suffix2[i * p * p], xi, w[i]);
  }
  double c0 = 0.0;
  std::vector<double> c1(p, 0.0);
  std::vector<double> c2(p * p, 0.0);
  std::vector<double> u(p, 0.0);
  std::vector<double> m1(p);
  double ll = 0.0;
  std::size_t cursor = 0;
  for (std::size_t k = 0; k < event_positions.size(); ++k) {
    if (k % kRowsPerPoll == kRowsPerPoll - 1 && cancel_asked()) {
      out.cancelled = true;
      return out;
    }
    const std::size_t e = event_positions[k];
    const double t = times[order[e]];
    while (cursor < n && times[order[cursor]] < t) {
      const double* xl = row(cursor);
      const double wl = w[cursor];
      const std::uint32_t code = events[order[cursor]];
      if (code != 0 && code != target_cause && g_minus[cursor] > 1e-15) {
        const double omega = wl / g_minus[cursor];
        c0 += omega;
        for (std::size_t j = 0; j < p; ++j) c1[j] += omega * xl[j];
        add_outer(c2.data(), xl, omega);
      }
      ++cursor;
    }
    const double s0 = suffix0[cursor];
    const double* s1 = &suffix1[cursor * p];
    const double* s2 = &suffix2[cursor * p * p];
    const double g = g_minus[e];
    const double r = g * c0 + s0;
    if (r <= 0.0) continue;
    const double* xe = row(e);
    ll += eta[e] - std::log(r);
    for (std::size_t j = 0; j < p; ++j) {
      m1[j] = g * c1[j] + s1[j];
      u[j] += xe[j] - m1[j] / r;
    }
    for (std::size_t a = 0; a < p; ++a) {
      for (std::size_t b = 0; b < p; ++b) {
        out.hessian[a * p + b] -= (g * c2[a * p + b] + s2[a * p + b]) / r - m1[a] * m1[b] / (r * r);
      }
    }
  }
  for (std::size_t j = 0; j < p; ++j) out.neg_score[j] = -u[j];
  out.loglik = ll;
  return out;
}

namespace {

// The fit proper; `screened` once the aliased columns are out of the design.
Result<FineGrayResult> fine_gray_design_fit(std::span<const double> times, std::span<const std::uint32_t> events,
                                            std::span<const std::vector<double>> x, std::uint32_t target_cause,
                                            bool screened) {
  const std::size_t n = times.size();
  if (n == 0) return fail(Error::validation("times must be non-empty"));
  if (events.size() != n || x.size() != n) return fail(Error::validation("times/events/x length mismatch"));
  if (target_cause == 0) return fail(Error::validation("target_cause must be > 0"));
  const std::size_t p = x.front().size();
  if (p == 0) return fail(Error::validation("covariates must have at least 1 column"));
  // Newton steps invert a p x p matrix (p^3 work each); with p >= n the partial likelihood
  // has no unique maximum anyway.
  if (p >= n) {
    return fail(Error::validation("need more observations than covariates: n = " + std::to_string(n) + ", p = " +
                                  std::to_string(p)));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i].size() != p) {
      return fail(Error::validation("x row " + std::to_string(i) + " has " + std::to_string(x[i].size()) +
                                    " columns, expected " + std::to_string(p)));
    }
    for (const double v : x[i]) {
      if (!std::isfinite(v)) return fail(Error::validation("x row " + std::to_string(i) + " has non-finite values"));
    }
  }
  KR_TRY(validate_times_finite_nonnegative(times));
  // Every pass keeps the risk-set sums of the p x p second moments from each row on: the
  // memory they take is checked before any is allocated.
  const unsigned __int128 cells = static_cast<unsigned __int128>(n + 1) * (static_cast<unsigned __int128>(p) * p + p + 1) +
                                  static_cast<unsigned __int128>(n) * (p + 4);
  const unsigned __int128 bytes = cells * sizeof(double);
  const std::uint64_t available = kr::platform::available_memory_bytes();
  if (bytes > available) {
    constexpr unsigned __int128 kMiB = 1 << 20;
    return fail(Error::validation("p = " + std::to_string(p) + " covariates over n = " + std::to_string(n) +
                                  " rows need " + decimal_u128((bytes + kMiB - 1) / kMiB) +
                                  " MiB for the risk-set sums, more than the " +
                                  std::to_string(available >> 20) + " MiB available"));
  }

  std::vector<double> xc(n * p);
  for (std::size_t i = 0; i < n; ++i) std::copy(x[i].begin(), x[i].end(), xc.begin() + i * p);
  // Centred and scaled to unit spread: the Newton steps, their clamp and the checks below see
  // the coefficients per standard deviation, the same whatever the covariates' units (a
  // constant column keeps its zeros). The results are scaled back at the end. The moments are
  // taken on the column divided by a power of two near its largest value (exact, so the same
  // numbers in the doubles' middle), whose squares neither underflow for a covariate in units
  // of 1e-200 nor overflow in units of 1e200 (both read as a constant column before).
  std::vector<double> spread(p, 1.0);
  for (std::size_t j = 0; j < p; ++j) {
    double top = 0.0;
    for (std::size_t i = 0; i < n; ++i) top = std::fmax(top, std::abs(xc[i * p + j]));
    const double pre = top > 0.0 ? std::ldexp(1.0, std::ilogb(top)) : 1.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      xc[i * p + j] /= pre;
      sum += xc[i * p + j];
    }
    const double mean = sum / static_cast<double>(n);
    double sum2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      xc[i * p + j] -= mean;
      sum2 += xc[i * p + j] * xc[i * p + j];
    }
    const double sd = std::sqrt(sum2 / static_cast<double>(n));
    const double unit = sd > 0.0 && std::isfinite(sd) ? sd : 1.0;
    for (std::size_t i = 0; i < n; ++i) xc[i * p + j] /= unit;
    if (sd > 0.0 && std::isfinite(sd)) spread[j] = sd * pre;
  }

  if (!screened) {
    // A covariate that is a combination of those before it (with the constant that the
    // partial likelihood absorbs: every level's dummy of a factor) has no estimate, as in
    // R's coxph on the weighted data: the design without it is fitted, and its
    // coefficient comes back NaN with the note "aliased with ...".
    const kr::models::regression::RowSource rows = [&](const kr::models::regression::RowVisitor& visit) {
      visit(0, n, xc.data());
    };
    KR_TRY_ASSIGN(aliased, kr::models::regression::find_aliased_columns(n, p, rows, {true, 0, "the baseline hazard"}, {}));
    if (!aliased.empty()) {
      std::vector<bool> out(p, false);
      for (const auto& a : aliased) out[a.index] = true;
      std::vector<std::vector<double>> kept(n);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < p; ++j)
          if (!out[j]) kept[i].push_back(x[i][j]);
      }
      xc = {};
      KR_TRY_ASSIGN(part, fine_gray_design_fit(times, events, kept, target_cause, true));
      const double nan = std::numeric_limits<double>::quiet_NaN();
      FineGrayResult full;
      full.n = part.n;
      full.n_events = part.n_events;
      full.log_likelihood = part.log_likelihood;
      for (std::size_t j = 0, k = 0; j < p; ++j) {
        const bool has = !out[j];
        full.coefficients.push_back(has ? part.coefficients[k] : nan);
        full.se.push_back(has ? part.se[k] : nan);
        full.z.push_back(has ? part.z[k] : nan);
        full.p_values.push_back(has ? part.p_values[k] : nan);
        k += has ? 1 : 0;
      }
      for (auto& a : aliased) full.warnings.push_back(std::move(a.note));
      return full;
    }
  }

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const bool sorted = sort_in_runs(
      order,
      [&](std::size_t a, std::size_t b) {
        if (time_less(times[a], times[b])) return true;
        if (time_less(times[b], times[a])) return false;
        const int ra = tie_rank(events[a], target_cause);
        const int rb = tie_rank(events[b], target_cause);
        return ra != rb ? ra < rb : a < b;
      },
      cancel_asked);
  if (!sorted) return fail(kr::platform::cancel::cancelled_error());

  std::vector<double> g_minus(n);
  double g_surv = 1.0;
  std::uint64_t at_risk = n;
  for (std::size_t start = 0; start < n;) {
    const double t = times[order[start]];
    std::size_t end = start;
    std::uint64_t censored = 0;
    std::uint64_t failed = 0;
    for (; end < n && times[order[end]] == t; ++end) {
      if (events[order[end]] == 0) ++censored; else ++failed;
      g_minus[end] = g_surv;
    }
    if (censored > 0 && at_risk > 0) {
      g_surv *= 1.0 - static_cast<double>(censored) / static_cast<double>(at_risk);
    }
    at_risk -= censored + failed;
    start = end;
  }

  const auto n_events = static_cast<std::uint64_t>(std::count(events.begin(), events.end(), target_cause));
  if (n_events == 0) return fail(Error::validation("no events of target_cause observed"));

  const auto evaluate = [&](std::span<const double> beta) {
    return fg_partial_loglik(order, times, events, xc, p, beta, target_cause, g_minus);
  };

  std::vector<double> beta(p, 0.0);
  double prev_ll = -INFINITY;
  double reported_ll = -INFINITY;
  std::vector<double> delta(p);
  for (std::uint64_t k = 1;; ++k) {
    PartialLikelihoodTerms terms = evaluate(beta);
    if (terms.cancelled) return fail(kr::platform::cancel::cancelled_error());
    nudge_small_diagonal(terms.hessian, p);
    const std::vector<double> hinv = invert_sym(terms.hessian, p);
    for (std::size_t j = 0; j < p; ++j) {
      double s = 0.0;
      for (std::size_t m = 0; m < p; ++m) s += hinv[j * p + m] * terms.neg_score[m];
      delta[j] = s;
    }
    double m_abs = 0.0;
    for (std::size_t j = 0; j < p && std::isfinite(delta[j]); ++j) m_abs = std::max(m_abs, std::abs(delta[j]));
    const double scale = m_abs > kMaxStep ? kMaxStep / m_abs : 1.0;
    bool broken = false;
    for (std::size_t j = 0; j < p; ++j) {
      if (!std::isfinite(delta[j])) {
        broken = true;
        break;
      }
      beta[j] = std::min(kCoefficientBound, std::max(-kCoefficientBound, beta[j] + scale * delta[j]));
    }
    if (broken) {
      reported_ll = prev_ll;
      break;
    }
    double max_delta = 0.0;
    for (const double d : delta) max_delta = std::max(max_delta, std::abs(d));
    if (scale * max_delta < 1e-9) {
      reported_ll = terms.loglik;
      break;
    }
    prev_ll = terms.loglik;
    if (k >= kMaxNewtonIterations) {
      reported_ll = terms.loglik;
      break;
    }
  }

  // The clamp is a guard against overflow, not a constraint of the model. A run that ends
  // on it, or where the likelihood still rises along the way the run came (at twice and four
  // times the distance from zero), has no finite estimate: a covariate separates the target
  // events, and Wald statistics there would be meaningless. At a finite maximum the concave
  // likelihood falls both times.
  double largest = 0.0;
  bool clamped = false;
  for (const double b : beta) {
    largest = std::fmax(largest, std::abs(b));
    clamped = clamped || std::abs(b) >= kCoefficientBound;
  }
  bool runaway = clamped;
  if (!runaway && largest > 0.0) {
    std::vector<double> farther(beta);
    for (double& b : farther) b *= 2.0;
    const PartialLikelihoodTerms at2 = evaluate(farther);
    for (double& b : farther) b *= 2.0;
    const PartialLikelihoodTerms at4 = evaluate(farther);
    if (at2.cancelled || at4.cancelled) return fail(kr::platform::cancel::cancelled_error());
    runaway = at2.loglik > reported_ll && at4.loglik >= at2.loglik;
  }
  // The whole move also carries the coefficients that have a finite optimum, along which the
  // likelihood falls while one direction still rises without end (a category that never
  // has the target cause beside a covariate with an estimate: -28.1 with SE 5570 came back
  // unflagged). As the shared check of the fits does it: each coefficient's own move alone
  // where the information along it is nearly flat, then the nearly flat directions of the
  // information (the columns are of unit spread here), each with the length of the move
  // along it. A direction runs off where the likelihood rises once more along it and does
  // not fall, beyond a tenth of that rise, three times further.
  std::vector<double> off = beta;  // the direction that runs off, when one does
  if (!runaway && largest > 0.0) {
    PartialLikelihoodTerms at = evaluate(beta);
    if (at.cancelled) return fail(kr::platform::cancel::cancelled_error());
    const auto pi = static_cast<Eigen::Index>(p);
    Eigen::MatrixXd info(pi, pi);
    for (std::size_t r = 0; r < p; ++r)
      for (std::size_t c = 0; c < p; ++c) info(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = -at.hessian[r * p + c];
    const double ll0 = at.loglik;
    const auto rises_on = [&](const std::vector<double>& dir) -> Result<bool> {
      std::vector<double> b(p);
      for (std::size_t j = 0; j < p; ++j) b[j] = beta[j] + dir[j];
      const PartialLikelihoodTerms one = evaluate(b);
      if (one.cancelled) return fail(kr::platform::cancel::cancelled_error());
      if (!(one.loglik > ll0)) return false;
      for (std::size_t j = 0; j < p; ++j) b[j] = beta[j] + 3.0 * dir[j];
      const PartialLikelihoodTerms three = evaluate(b);
      if (three.cancelled) return fail(kr::platform::cancel::cancelled_error());
      return three.loglik >= one.loglik - 0.1 * (one.loglik - ll0);
    };
    constexpr double kFlat = 1e-4;
    const double curvature = info.diagonal().maxCoeff();
    std::vector<std::vector<double>> tries;
    for (std::size_t j = 0; j < p; ++j) {
      if (beta[j] == 0.0 || !(info(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(j)) <= kFlat * curvature)) {
        continue;
      }
      std::vector<double> dir(p, 0.0);
      dir[j] = beta[j];
      tries.push_back(std::move(dir));
    }
    if (info.allFinite()) {
      const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(info);
      if (eig.info() == Eigen::Success) {
        for (Eigen::Index k = 0; k < pi; ++k) {
          if (!(eig.eigenvalues()(k) <= kFlat * eig.eigenvalues().maxCoeff())) continue;
          const Eigen::VectorXd v = eig.eigenvectors().col(k);
          double along = 0.0;
          for (std::size_t j = 0; j < p; ++j) along += v(static_cast<Eigen::Index>(j)) * beta[j];
          if (along == 0.0 || !std::isfinite(along)) continue;
          std::vector<double> dir(p);
          for (std::size_t j = 0; j < p; ++j) dir[j] = along * v(static_cast<Eigen::Index>(j));
          tries.push_back(std::move(dir));
        }
      }
    }
    for (const std::vector<double>& dir : tries) {
      KR_TRY_ASSIGN(rises, rises_on(dir));
      if (!rises) continue;
      runaway = true;
      off = dir;
      largest = 0.0;
      for (const double d : off) largest = std::fmax(largest, std::abs(d));
      break;
    }
  }
  if (runaway) {
    std::string grows, falls;
    for (std::size_t j = 0; j < p; ++j) {
      if (std::abs(off[j]) < 0.1 * largest) continue;
      std::string& list = off[j] > 0.0 ? grows : falls;
      list += (list.empty() ? "" : ", ") + beta_name(j);
    }
    auto phrase = [](const std::string& names, const char* one, const char* many) {
      return names + (names.find(',') == std::string::npos ? one : many) + " without bound";
    };
    std::string what = grows.empty() ? "" : phrase(grows, " grows", " grow");
    if (!falls.empty()) what += (what.empty() ? "" : "; ") + phrase(falls, " falls", " fall");
    return fail(Error::computation("no finite maximum: " + what + " (separation)"));
  }

  PartialLikelihoodTerms final_terms = evaluate(beta);
  if (final_terms.cancelled) return fail(kr::platform::cancel::cancelled_error());
  if (auto flat = flat_direction(final_terms.hessian, p)) {
    return fail(Error::computation("the information matrix is singular: " + *flat +
                                   " not identifiable (a constant or collinear covariate)"));
  }
  nudge_small_diagonal(final_terms.hessian, p);
  const std::vector<double> hinv = invert_sym(final_terms.hessian, p);
  FineGrayResult out;
  out.n = n;
  out.n_events = n_events;
  out.log_likelihood = reported_ll;
  for (std::size_t j = 0; j < p; ++j) {
    const double v = std::fmax(-hinv[j * p + j], 0.0);
    const double se = std::sqrt(v);
    out.se.push_back(se / spread[j]);
    if (v > 0.0) {
      const double z = beta[j] / se;
      out.z.push_back(z);
      out.p_values.push_back(2.0 * (0.5 * std::erfc(std::abs(z) / kSqrt2)));
    } else {
      out.z.push_back(0.0);
      out.p_values.push_back(1.0);
    }
  }
  for (std::size_t j = 0; j < p; ++j) beta[j] /= spread[j];
  out.coefficients = std::move(beta);
  return out;
}

}  // namespace

Result<FineGrayResult> fine_gray_fit(std::span<const double> times, std::span<const std::uint32_t> events,
                                     std::span<const std::vector<double>> x, std::uint32_t target_cause) {
  return fine_gray_design_fit(times, events, x, target_cause, false);
}

// ---- cumulative incidence -------------------------------------------------------------------

double cif_normal_quantile(double b) noexcept {
  if (b <= 0.0) return -INFINITY;
  if (b >= 1.0) return INFINITY;
  if (std::abs(b - 0.5) < 1e-15) return 0.0;
  const double q = std::min(b, 1.0 - b);
  const double t = std::sqrt(-2.0 * std::log(q));
  const double z = t - (2.515517 + 0.802853 * t + 0.010328 * t * t) /
                           (1.0 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t);
  return b < 0.5 ? -z : z;
}

Result<CumulativeIncidenceResult> cumulative_incidence(std::span<const double> times,
                                                       std::span<const std::uint32_t> events,
                                                       std::uint32_t target_cause, double conf_level) {
  KR_TRY(validate_times_events(times, events.size()));
  if (target_cause == 0) return fail(Error::validation("target_cause must be > 0 (0 = censored)"));
  if (!(conf_level > 0.0 && conf_level < 1.0)) return fail(Error::validation("conf_level must be in (0, 1)"));
  const std::size_t n = times.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const bool sorted = sort_in_runs(
      order,
      [&](std::size_t a, std::size_t b) {
        if (time_less(times[a], times[b])) return true;
        if (time_less(times[b], times[a])) return false;
        const bool fa = events[a] > 0;
        const bool fb = events[b] > 0;
        return fa != fb ? fa : a < b;
      },
      cancel_asked);
  if (!sorted) return fail(kr::platform::cancel::cancelled_error());
  const double z = cif_normal_quantile(1.0 - (1.0 - conf_level) / 2.0);

  CumulativeIncidenceResult out;
  out.n = n;
  out.target_cause = target_cause;
  // Aalen-Johansen estimate with its delta-method (Greenwood-type) variance: at time t,
  //   Var F(t) = sum_i (F(t) - F(t_i))^2 d_i / (r_i (r_i - d_i))
  //            + sum_i S(t_i-)^2 k_i (r_i - k_i) / r_i^3
  //            - 2 sum_i (F(t) - F(t_i)) S(t_i-) k_i / r_i^2
  // over the times t_i <= t (d_i failures of any cause, k_i of the target cause, r_i at risk).
  // The sums that depend on F(t) are carried forward as F grows, never expanded into
  // powers of F, so no digits cancel.
  double s = 1.0;          // all-cause survival just before the current time
  double f = 0.0;          // cumulative incidence
  double a_sum = 0.0;      // sum of d / (r (r - d))
  double a_lin = 0.0;      // sum of d / (r (r - d)) (F - F_i)
  double a_quad = 0.0;     // sum of d / (r (r - d)) (F - F_i)^2
  double c_sum = 0.0;      // sum of S(t_i-) k / r^2
  double c_lin = 0.0;      // sum of S(t_i-) k / r^2 (F - F_i)
  double binomial = 0.0;   // sum of S(t_i-)^2 k (r - k) / r^3
  double r = static_cast<double>(n);
  std::uint64_t runs = 0;
  for (std::size_t start = 0; start < n;) {
    if ((++runs & 1023U) == 0 && cancel_asked()) return fail(kr::platform::cancel::cancelled_error());
    const double t = times[order[start]];
    double dk = 0.0;
    double d = 0.0;
    double c = 0.0;
    std::size_t end = start;
    for (; end < n && times[order[end]] == t; ++end) {
      const std::uint32_t code = events[order[end]];
      if (code == 0) {
        c += 1.0;
      } else {
        d += 1.0;
        if (code == target_cause) dk += 1.0;
      }
    }
    if (d > 0.0) {
      const double step = s * dk / r;
      a_quad += step * (2.0 * a_lin + step * a_sum);
      a_lin += step * a_sum;
      c_lin += step * c_sum;
      f += step;
      // Everyone at risk failing ends the curve: later F(t) - F(t_i) is 0 and the term with it.
      if (d < r) a_sum += d / (r * (r - d));
      c_sum += s * dk / (r * r);
      binomial += s * s * dk * (r - dk) / (r * r * r);
      s *= 1.0 - d / r;
    }
    if (dk > 0.0) {
      out.n_events += static_cast<std::uint64_t>(dk);
      const double se = std::sqrt(std::fmax(a_quad + binomial - 2.0 * c_lin, 0.0));
      double lo = std::max(f - z * se, 0.0);
      double hi = std::min(f + z * se, 1.0);
      if (std::isnan(f - z * se)) lo = 0.0;
      if (std::isnan(f + z * se)) hi = 1.0;
      out.points.push_back({t, f, se, lo, hi});
    }
    r -= d + c;
    start = end;
  }
  return out;
}

// ---- Gray's test ------------------------------------------------------------------------------

Result<GrayTestResult> gray_test(std::span<const double> times, std::span<const std::uint32_t> events,
                                 std::span<const std::uint64_t> groups, std::uint32_t target_cause) {
  const std::size_t n = times.size();
  if (n == 0) return fail(Error::validation("times must be non-empty"));
  if (events.size() != n || groups.size() != n) {
    return fail(Error::validation("times/events/groups length mismatch"));
  }
  KR_TRY(validate_times_finite_nonnegative(times));
  if (target_cause == 0) return fail(Error::validation("target_cause must be > 0"));
  const std::uint64_t largest = *std::max_element(groups.begin(), groups.end());
  if (largest == 0) return fail(Error::validation("need at least 2 groups"));
  // G = largest + 1 and the G x G working matrix, both checked before anything is allocated.
  std::uint64_t g_count = 0;
  std::uint64_t cells = 0;
  if (__builtin_add_overflow(largest, std::uint64_t{1}, &g_count) || g_count > kMaxGrayGroups ||
      __builtin_mul_overflow(g_count, g_count, &cells)) {
    return fail(Error::validation("too many groups: largest label " + std::to_string(largest) + " gives G = " +
                                  decimal_u128(static_cast<unsigned __int128>(largest) + 1) + ", at most " +
                                  std::to_string(kMaxGrayGroups)));
  }
  const std::size_t gn = g_count;

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const bool sorted = sort_in_runs(
      order,
      [&](std::size_t a, std::size_t b) {
        if (time_less(times[a], times[b])) return true;
        return !time_less(times[b], times[a]) && a < b;
      },
      cancel_asked);
  if (!sorted) return fail(kr::platform::cancel::cancelled_error());

  // Gray (1988). Per group g: Y_g at risk, S_g the all-cause Kaplan-Meier survival and F1_g
  // the Aalen-Johansen incidence of the target, just before the current time. The
  // subdistribution risk set of group g is
  //   R_g = Y_g (1 - F1_g) / S_g,
  // which keeps those who failed from another cause, weighted by the censoring survival.
  // With dGamma = (target failures) / sum R, the score of group k is
  //   z_k = sum over times of [d1_k - R_k dGamma].
  // Its covariance is Gray's estimate under the hypothesis: the common incidence F0
  // (1 - F0 = prod (1 - dG)) takes the place of every group's own, so that the risk sets are
  //   Q_g = Y_g (1 - F0) / S_g,  dG = (target failures) / sum Q,
  // and the linearised score carries, for a target failure in group j at time v,
  //   a1_k = delta_kj - Q_k / sum Q + I_kj(v) [S_j / Y_j - (1 - F0(v)) / (Y_j - d_j)]
  // and for a failure from another cause a2_k = -I_kj(v) (1 - F0(v)) / (Y_j - d_j), with
  //   I_kj(v) = sum over t > v of Q_k (delta_kj - Q_j / sum Q) dG / (1 - F0(t-)),
  // F0(v) taken after v and d_j all failures of group j at v (the Greenwood form of the
  // Kaplan-Meier derivative). The target counts have the variance Q_j dG expected under the
  // hypothesis, D tied target failures the weighted hypergeometric factor
  //   (sum Q - D nu_j) / (sum Q - nu_j),  nu_j = Q_j / Y_j the weight of one subject,
  // and d2 failures from other causes d2 (Y_j - d2) / (Y_j - 1):
  //   V = sum over times and groups of a1 a1^T var1_j + a2 a2^T var2_j.
  // These equal R's cmprsk::cuminc to rounding. I needs sums over later times: a first
  // sweep forms their totals, a second one subtracts what has passed.
  struct Group {
    double at_risk = 0.0;
    double surv = 1.0;
    double inc_target = 0.0;
  };
  std::vector<Group> state(gn);
  std::vector<double> d1(gn);
  std::vector<double> d2(gn);
  std::vector<double> leaving(gn);
  std::vector<double> risk(gn);
  std::vector<double> risk0(gn);
  std::vector<double> q_tot(gn, 0.0);
  std::vector<double> p_tot(cells, 0.0);
  std::vector<double> q_run(gn);
  std::vector<double> p_run(cells);
  std::vector<double> score(gn);
  std::vector<double> v(cells, 0.0);
  std::vector<double> a1(gn);
  std::vector<double> a2(gn);

  // What one time gives its visitor: the observed and the hypothesis' risk sets (in `risk`
  // and `risk0`), their increments and 1 - F0 before and after the time.
  struct Step {
    double dgamma = 0.0;
    double risk0_sum = 0.0;
    double dgamma0 = 0.0;
    double surv0_before = 1.0;
    double surv0_after = 1.0;
    double target_sum = 0.0;
  };
  // One walk over the distinct times; `at_time` sees the group states just before each time.
  // False when the call was cancelled on the way.
  const auto sweep = [&](auto&& at_time) {
    for (Group& g : state) g = Group{};
    for (const std::uint64_t g : groups) state[g].at_risk += 1.0;
    double surv0 = 1.0;  // 1 - F0 just before the current time
    for (std::size_t start = 0; start < n;) {
      if (kr::platform::cancel::cancelled()) return false;
      const double t = times[order[start]];
      std::fill(d1.begin(), d1.end(), 0.0);
      std::fill(d2.begin(), d2.end(), 0.0);
      std::fill(leaving.begin(), leaving.end(), 0.0);
      std::size_t end = start;
      do {
        const std::size_t i = order[end];
        leaving[groups[i]] += 1.0;
        if (events[i] == target_cause) {
          d1[groups[i]] += 1.0;
        } else if (events[i] != 0) {
          d2[groups[i]] += 1.0;
        }
        ++end;
      } while (end < n && times[order[end]] == t);
      Step step;
      step.surv0_before = surv0;
      double risk_sum = 0.0;
      for (std::size_t g = 0; g < gn; ++g) {
        const Group& st = state[g];
        const bool open = st.at_risk > 0.0 && st.surv > 0.0;
        risk[g] = open ? st.at_risk * (1.0 - st.inc_target) / st.surv : 0.0;
        risk0[g] = open ? st.at_risk * surv0 / st.surv : 0.0;
        risk_sum += risk[g];
        step.risk0_sum += risk0[g];
        step.target_sum += d1[g];
      }
      step.dgamma = risk_sum > 0.0 ? step.target_sum / risk_sum : 0.0;
      step.dgamma0 = step.risk0_sum > 0.0 ? step.target_sum / step.risk0_sum : 0.0;
      surv0 *= 1.0 - step.dgamma0;
      step.surv0_after = surv0;
      at_time(step);
      for (std::size_t g = 0; g < gn; ++g) {
        Group& st = state[g];
        if (st.at_risk > 0.0) {
          st.inc_target += st.surv / st.at_risk * d1[g];
          st.surv *= 1.0 - (d1[g] + d2[g]) / st.at_risk;
        }
        st.at_risk -= leaving[g];
      }
      start = end;
    }
    return true;
  };
  // Adds this time's Q_k Q_j e / sum Q and Q_k e, e = dG / (1 - F0(t-)), to the running sums.
  const auto accumulate = [&](std::vector<double>& p, std::vector<double>& q, const Step& step) {
    if (!(step.dgamma0 > 0.0) || !(step.surv0_before > 0.0)) return;
    const double e = step.dgamma0 / step.surv0_before;
    for (std::size_t k = 0; k < gn; ++k) {
      if (risk0[k] == 0.0) continue;
      q[k] += risk0[k] * e;
      const double rk = risk0[k] * e / step.risk0_sum;
      for (std::size_t j = 0; j < gn; ++j) p[k * gn + j] += rk * risk0[j];
    }
  };

  std::fill(score.begin(), score.end(), 0.0);
  const bool scored = sweep([&](const Step& step) {
    for (std::size_t g = 0; g < gn; ++g) score[g] += d1[g] - risk[g] * step.dgamma;
    accumulate(p_tot, q_tot, step);
  });
  if (!scored) return fail(kr::platform::cancel::cancelled_error());
  std::fill(q_run.begin(), q_run.end(), 0.0);
  std::fill(p_run.begin(), p_run.end(), 0.0);
  const bool summed = sweep([&](const Step& step) {
    accumulate(p_run, q_run, step);
    for (std::size_t j = 0; j < gn; ++j) {
      const Group& st = state[j];
      if (st.at_risk <= 0.0) continue;
      double var1 = risk0[j] * step.dgamma0;
      if (step.target_sum > 1.0 && var1 > 0.0) {
        const double nu = risk0[j] / st.at_risk;
        var1 *= (step.risk0_sum - step.target_sum * nu) / (step.risk0_sum - nu);
      }
      double var2 = d2[j];
      if (d2[j] > 1.0 && st.at_risk > 1.0) var2 *= (st.at_risk - d2[j]) / (st.at_risk - 1.0);
      if (var1 == 0.0 && var2 == 0.0) continue;
      const double left = st.at_risk - d1[j] - d2[j];
      const double after = left > 0.0 ? step.surv0_after / left : 0.0;
      const double before = st.surv / st.at_risk;
      for (std::size_t k = 0; k < gn; ++k) {
        const double first = step.risk0_sum > 0.0 ? (k == j ? 1.0 : 0.0) - risk0[k] / step.risk0_sum : 0.0;
        double later = -(p_tot[k * gn + j] - p_run[k * gn + j]);
        if (k == j) later += q_tot[k] - q_run[k];
        a1[k] = first + later * (before - after);
        a2[k] = -later * after;
      }
      for (std::size_t k = 0; k < gn; ++k) {
        for (std::size_t l = 0; l < gn; ++l) v[k * gn + l] += a1[k] * a1[l] * var1 + a2[k] * a2[l] * var2;
      }
    }
  });
  if (!summed) return fail(kr::platform::cancel::cancelled_error());
  GrayTestResult out;
  out.df = gn - 1;
  if (gn == 2) {
    const double v00 = v[0];
    out.statistic = v00 > 0.0 ? score[0] * score[0] / v00 : 0.0;
  } else {
    // The scores sum to 0: the last group is left out.
    const std::size_t k = gn - 1;
    std::vector<double> w(k * k);
    for (std::size_t a = 0; a < k; ++a) {
      for (std::size_t b = 0; b < k; ++b) w[a * k + b] = v[a * gn + b];
    }
    const std::vector<double> winv = invert_sym(w, k);
    double stat = 0.0;
    for (std::size_t a = 0; a < k; ++a) {
      for (std::size_t b = 0; b < k; ++b) stat += score[a] * winv[a * k + b] * score[b];
    }
    out.statistic = std::fmax(stat, 0.0);
  }
  out.p_value = chi2_upper_tail(out.statistic, static_cast<double>(out.df));
  return out;
}

}  // namespace kr::models::survival
