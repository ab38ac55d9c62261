/*
 * Tunes one chain's step size and metric during warm-up. Each call of update first moves the step
 * size by dual averaging, then, inside a slow window, feeds the position to the Welford
 * accumulators; the last iteration of such a window turns them into a new metric and clears them.
 * The schedule is fixed at construction and window_index_ walks through it, so iterations must
 * arrive in ascending order. Replacing the metric leaves the dual-averaging state alone:
 * restart_step_size is a separate call. Acceptances gathered in the terminal window feed
 * calibrated_final_step_size.
 */
#include "sampling/adapt/windowed.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "core/internal_fault.hpp"

namespace kr::sampling::adapt {

using kr::sampling::hmc::Metric;

// Welford's update: one deviation is taken before the mean moves and the other after, so no
// samples need storing. For 2 then 4 the mean goes from 2 to 3 and m2 becomes (4 - 3) * 2 = 2, a
// variance of 2 / 1 = 2.
void WelfordVariance::update(std::span<const double> x) {
  ++count;
  const auto n = static_cast<double>(count);
  const std::size_t d = std::min(x.size(), mean.size());
  for (std::size_t k = 0; k < d; ++k) {
    const double delta = x[k] - mean[k];
    mean[k] = delta / n + mean[k];
    m2[k] = (x[k] - mean[k]) * delta + m2[k];
  }
}

std::vector<double> WelfordVariance::variance() const {
  if (count < 2) return std::vector<double>(mean.size(), 1.0);
  const double denom = static_cast<double>(count) - 1.0;
  std::vector<double> v(m2.size());
  for (std::size_t k = 0; k < v.size(); ++k) {
    const double q = m2[k] / denom;
    v[k] = q > 1e-10 ? q : 1e-10;
  }
  return v;
}

void WelfordVariance::reset() {
  std::fill(mean.begin(), mean.end(), 0.0);
  std::fill(m2.begin(), m2.end(), 0.0);
  count = 0;
}

void WelfordCovariance::update(std::span<const double> x) {
  ++count;
  const auto n = static_cast<double>(count);
  const auto d = static_cast<std::size_t>(dim);
  KR_ASSERT(x.size() >= d, "kr_inference::adapt::WelfordCovariance",
            "sample of " + std::to_string(x.size()) + " values for dimension " + std::to_string(d));
  std::vector<double> delta(d);
  for (std::size_t k = 0; k < d; ++k) {
    delta[k] = x[k] - mean[k];
    mean[k] = delta[k] / n + mean[k];
  }
  // The deviations from the moved mean are delta scaled by (n - 1) / n, so m2 stays symmetric up
  // to rounding.
  std::vector<double> delta2(d);
  for (std::size_t k = 0; k < d; ++k) delta2[k] = x[k] - mean[k];
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j < d; ++j) m2[i * d + j] = m2[i * d + j] + delta[i] * delta2[j];
  }
}

std::optional<std::vector<double>> WelfordCovariance::covariance() const {
  if (count < 2) return std::nullopt;
  const double denom = static_cast<double>(count) - 1.0;
  std::vector<double> c(m2.size());
  for (std::size_t k = 0; k < c.size(); ++k) c[k] = m2[k] / denom;
  return c;
}

void WelfordCovariance::reset() {
  std::fill(mean.begin(), mean.end(), 0.0);
  std::fill(m2.begin(), m2.end(), 0.0);
  count = 0;
}

// For n = 1000 the buffers are [0, 75) and [950, 1000), with slow windows starting at 75, 100,
// 150, 250 and 450. The last one runs to 950, because after a width of 400 the next width of 800
// would not fit. Below 50 iterations there is a single window and no slow one, so update never
// replaces the metric.
std::vector<Window> warmup_windows(std::uint64_t n) {
  if (n < 50) return {{0, n}};
  const std::uint64_t f = n / 5;
  const std::uint64_t init = std::min<std::uint64_t>(f, 75);
  const std::uint64_t term = std::min<std::uint64_t>(f, 50);
  const std::uint64_t slow_end = n - term;
  std::vector<Window> out{{0, init}};
  std::uint64_t start = init;
  std::uint64_t w = std::min<std::uint64_t>(n - init - term, 25);
  while (true) {
    // start + 3w >= slow_end, without the sum: 3w wraps past 2^64 for counts near the top of
    // the range, and the doubling widths then never reach the end (start < slow_end holds).
    if (w > (slow_end - start - 1) / 3) {
      out.emplace_back(start, slow_end);
      break;
    }
    out.emplace_back(start, start + w);
    start += w;
    w *= 2;
  }
  out.emplace_back(slow_end, n);
  return out;
}

std::optional<std::vector<double>> strict_cholesky(std::span<const double> a, std::size_t dim) {
  const auto n = static_cast<Eigen::Index>(dim);
  Eigen::MatrixXd m(n, n);
  for (Eigen::Index r = 0; r < n; ++r) {
    for (Eigen::Index c = 0; c < n; ++c) m(r, c) = a[static_cast<std::size_t>(r * n + c)];
  }
  const Eigen::LLT<Eigen::MatrixXd, Eigen::Lower> llt(m);
  if (llt.info() != Eigen::Success) return std::nullopt;
  // Eigen flags a pivot <= 0 but lets a NaN pivot through; the factor's diagonal is
  // checked as well.
  const Eigen::MatrixXd l = llt.matrixL();
  std::vector<double> out(dim * dim, 0.0);
  for (Eigen::Index r = 0; r < n; ++r) {
    if (!(l(r, r) > 0.0)) return std::nullopt;
    for (Eigen::Index c = 0; c <= r; ++c) out[static_cast<std::size_t>(r * n + c)] = l(r, c);
  }
  return out;
}

WindowedAdaptation::WindowedAdaptation(std::uint64_t dim, std::uint64_t n_warmup, MetricKind kind,
                                       double target_accept, double initial_step_size)
    : metric(Metric::unit_diagonal(static_cast<std::size_t>(dim))),
      variance_acc_(static_cast<std::size_t>(dim)),
      windows_(warmup_windows(n_warmup)),
      target_accept_(target_accept),
      log_step_size_(std::log(initial_step_size)),
      log_step_size_avg_(std::log(initial_step_size)),
      mu_(std::log(10.0 * initial_step_size)) {
  // Whether this accumulator exists is what later permits a dense metric. The variance accumulator
  // is kept in either case, because the diagonal estimate is the fallback.
  if (kind == MetricKind::Dense || (kind == MetricKind::Auto && dim <= 32)) {
    covariance_acc_.emplace(static_cast<std::size_t>(dim));
  }
}

bool WindowedAdaptation::update(std::uint64_t iteration, std::span<const double> position, double accept_stat) {
  // Recorded before the averaging below moves log_step_size_, so that the acceptance is paired
  // with the step size that produced it. A one-window schedule records nothing.
  if (windows_.size() > 1 && window_index_ + 1 == windows_.size() && std::isfinite(accept_stat)) {
    terminal_.emplace_back(std::exp(log_step_size_), std::fmin(std::fmax(accept_stat, 0.0), 1.0));
  }
  // On the first update w is 1/11 and eta is 1. With a target of 0.8 and an acceptance of 0.25,
  // h_bar_ becomes 0.05 and the log step size mu_ - 20 * 0.05 = mu_ - 1, about 3.7 times the
  // initial step size. As eta is 1, the average takes this iterate whole and forgets its starting
  // value.
  adapt_count_ += 1;
  const auto t = static_cast<double>(adapt_count_);
  const double w = 1.0 / (t + t0_);
  h_bar_ = (target_accept_ - accept_stat) * w + (1.0 - w) * h_bar_;
  log_step_size_ = mu_ - (std::sqrt(t) / gamma_) * h_bar_;
  const double eta = std::pow(t, -kappa_);
  log_step_size_avg_ = eta * log_step_size_ + (1.0 - eta) * log_step_size_avg_;

  // Once the last window has ended, further calls still adapt the step size but touch no window or
  // metric.
  if (window_index_ >= windows_.size()) return false;
  const std::uint64_t end = windows_[window_index_].second;
  const bool slow = window_index_ > 0 && window_index_ < windows_.size() - 1;
  if (!slow) {
    // Window ends are exclusive and iterations count from 0, so iteration end - 1 is the last of
    // its window.
    if (iteration + 1 >= end) ++window_index_;
    return false;
  }
  variance_acc_.update(position);
  if (covariance_acc_) covariance_acc_->update(position);
  if (iteration + 1 < end) return false;

  if (anchored()) {
    metric = anchored_estimate();
    variance_acc_.reset();
    if (covariance_acc_) covariance_acc_->reset();
    ++window_index_;
    return true;
  }

  const std::vector<double> v = variance_acc_.variance();
  const auto n = static_cast<double>(variance_acc_.count);
  // Shrinks the variances toward 0.001, less so the more positions there are: with n = 25, a is
  // 0.833 and a variance of 2 becomes about 1.667.
  const double a = n / (n + 5.0);
  const double b = (1.0 - a) * 0.001;
  std::vector<double> diag(v.size());
  for (std::size_t k = 0; k < v.size(); ++k) diag[k] = v[k] * a + b;
  metric = Metric::diagonal(std::move(diag));

  // The diagonal metric set above stays in place if any step here fails. At dimension 20 a window
  // of 25 positions is too short for a dense estimate, while one of 50 is long enough.
  if (covariance_acc_ && covariance_acc_->count >= 2 * covariance_acc_->dim) {
    if (auto c = covariance_acc_->covariance()) {
      const auto nc = static_cast<double>(covariance_acc_->count);
      const double ac = nc / (nc + 5.0);
      const double bc = (1.0 - ac) * 0.001;
      const auto d = static_cast<std::size_t>(covariance_acc_->dim);
      for (double& x : *c) x *= ac;
      // The off-diagonal entries are only scaled; the added term goes on the diagonal, which helps
      // a nearly singular covariance to factorise.
      for (std::size_t k = 0; k < d; ++k) (*c)[k * d + k] += bc;
      if (auto l = strict_cholesky(*c, d)) metric = Metric::dense(d, std::move(*l));
    }
  }
  // Cleared so that the next window's estimate rests on its own positions alone, without the
  // earlier, less settled ones.
  variance_acc_.reset();
  if (covariance_acc_) covariance_acc_->reset();
  ++window_index_;
  return true;
}

void WindowedAdaptation::anchor_to(const Metric& prior, double weight) {
  const std::size_t d = variance_acc_.mean.size();
  if (!(std::isfinite(weight) && weight > 0.0) || prior.dimension() != d) return;
  std::vector<double> full(d * d, 0.0);
  std::vector<double> diag(d);
  if (prior.is_dense()) {
    full = *prior.inv_mass_matrix();
    for (std::size_t k = 0; k < d; ++k) diag[k] = full[k * d + k];
  } else {
    // A diagonal prior has zeros off its diagonal, so in a dense estimate it pulls the covariances
    // toward zero.
    diag = prior.inv_mass_diag;
    for (std::size_t k = 0; k < d; ++k) full[k * d + k] = diag[k];
  }
  anchor_diag_ = std::move(diag);
  if (covariance_acc_) anchor_full_ = std::move(full);
  // Set last, after the dimension check and both copies, since a positive weight is what makes
  // anchored() true and sends update to anchored_estimate.
  anchor_weight_ = weight;
}

// The window's estimate with the prior's inverse mass as anchor_weight_ pseudo-observations:
// (n S + k P) / (n + k), S the window's sample (co)variance over its n positions. A dense
// estimate whose factorisation fails, a NaN position for one, falls back to the diagonal.
Metric WindowedAdaptation::anchored_estimate() const {
  // With n = 30 and a weight of 10 the shares are 0.75 and 0.25, so a window variance of 2 and a
  // prior value of 4 give 2.5.
  const auto n = static_cast<double>(variance_acc_.count);
  const double own = n / (n + anchor_weight_);
  const double prior = anchor_weight_ / (n + anchor_weight_);
  if (covariance_acc_ && !anchor_full_.empty()) {
    if (auto c = covariance_acc_->covariance()) {
      const auto d = static_cast<std::size_t>(covariance_acc_->dim);
      for (std::size_t k = 0; k < c->size(); ++k) (*c)[k] = (*c)[k] * own + anchor_full_[k] * prior;
      if (auto l = strict_cholesky(*c, d)) return Metric::dense(d, std::move(*l));
    }
  }
  std::vector<double> diag = variance_acc_.variance();
  for (std::size_t k = 0; k < diag.size(); ++k) diag[k] = diag[k] * own + anchor_diag_[k] * prior;
  return Metric::diagonal(std::move(diag));
}

double WindowedAdaptation::current_step_size() const { return std::exp(log_step_size_); }

double WindowedAdaptation::final_step_size() const { return std::exp(log_step_size_avg_); }

namespace {
// A transition accepted below this near the averaged step size (a divergence, a region the
// step does not fit) means the curve is not eps^2 there.
constexpr double kSteepAccept = 0.2;
}  // namespace

// Fits 1 - a = k eps^2 by totals, k = rejection / squares, and solves for the step size whose
// rejection is 1 - target_accept_. With 40 transitions at 0.1 accepted at 0.84 and a target of
// 0.8, rejection is 6.4 and squares 0.4, giving sqrt(0.2 * 0.4 / 6.4), about 0.112.
double WindowedAdaptation::calibrated_final_step_size() const {
  const double averaged = final_step_size();
  // The statistics of step sizes within a factor 2 of the averaged one, where the curve is
  // read; fewer than 20 of them, or none rejected, leave the averaged step size.
  double rejection = 0.0;
  double squares = 0.0;
  std::size_t used = 0;
  for (const auto& [eps, accept] : terminal_) {
    // Written as a negation so that a NaN step size is skipped too.
    if (!(eps >= 0.5 * averaged && eps <= 2.0 * averaged)) continue;
    if (accept < kSteepAccept) return averaged;
    rejection += 1.0 - accept;
    squares += eps * eps;
    ++used;
  }
  if (used < 20 || !(rejection > 0.0) || !(squares > 0.0)) return averaged;
  const double eps = std::sqrt((1.0 - target_accept_) * squares / rejection);
  if (!std::isfinite(eps)) return averaged;
  return std::fmin(1.5 * averaged, std::fmax(averaged, eps));
}

// Puts dual averaging back to its state at construction, now around step_size, which must be
// positive for its logarithm. The next update counts as the first again, so the average drops its
// old iterates. The metric, windows and accumulators are left as they are.
void WindowedAdaptation::restart_step_size(double step_size) {
  log_step_size_ = std::log(step_size);
  log_step_size_avg_ = std::log(step_size);
  h_bar_ = 0.0;
  mu_ = std::log(10.0 * step_size);
  adapt_count_ = 0;
}

}  // namespace kr::sampling::adapt
