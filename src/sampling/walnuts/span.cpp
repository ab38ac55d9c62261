/*
 * Holds the arithmetic on trajectory spans: starting one from a single state, testing two outer
 * ends for a U-turn, joining two neighbours, and handing a finished transition back to the chain.
 * Weights stay in log space throughout, so a join adds them by log-sum-exp and compares their
 * difference with the log of a uniform draw. combine_spans takes its decision from choose_join and
 * then only moves parts around. The generator advances in choose_join alone, so the order of joins
 * fixes the random stream.
 */
#include "sampling/walnuts/span.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace kr::sampling::walnuts {

using kr::sampling::hmc::HmcState;
using kr::sampling::hmc::Metric;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double nan_as_minus_inf(double v) noexcept { return std::isnan(v) ? -kInf : v; }

// Factoring out the larger term g keeps the exponentials in range: for a = b = -1000 both scaled
// terms are 1 and the result is -1000 + log 2, about -999.31, where exp(-1000) itself would
// underflow to 0. Infinite cases return early because a - g would be inf - inf, a NaN.
double log_sum_exp(double a, double b) noexcept {
  a = nan_as_minus_inf(a);
  b = nan_as_minus_inf(b);
  if (a == kInf || b == kInf) return kInf;
  const double g = std::fmax(a, b);
  if (g == -kInf) return -kInf;
  return g + std::log(std::exp(a - g) + std::exp(b - g));
}

}  // namespace

SpanW SpanW::from_state(HmcState state, double log_weight) {
  SpanW span;
  span.left = state;
  span.proposal.q = state.q;
  span.proposal.grad_potential = state.grad_potential;
  span.proposal.potential = state.potential;
  // Moved last, since the copies above still read `state`.
  span.right = std::move(state);
  span.log_weight_left = log_weight;
  span.log_weight_right = log_weight;
  span.log_sum_weight = log_weight;
  return span;
}

bool is_uturn(bool forward, const SpanW& existing, const SpanW& extension, const Metric& metric) {
  return forward ? is_uturn_between(existing.left, extension.right, metric)
                 : is_uturn_between(extension.left, existing.right, metric);
}

bool is_uturn_between(const HmcState& l, const HmcState& r, const Metric& metric) {
  // The empty buffer makes a dense metric allocate its own work space; a diagonal one needs none.
  return is_uturn_between(l, r, metric, {});
}

bool is_uturn_between(const HmcState& l, const HmcState& r, const Metric& metric, std::span<double> buffer) {
  const std::size_t n = std::min(r.q.size(), l.q.size());
  double s_right = 0.0;
  double s_left = 0.0;
  if (!metric.is_dense()) {
    // M^-1 dq entry by entry, as mul_inv_mass forms it, without a vector.
    const std::size_t m = std::min(n, metric.inv_mass_diag.size());
    const double* d = metric.inv_mass_diag.data();
    const double* rq = r.q.data();
    const double* lq = l.q.data();
    const double* rp = r.p.data();
    const double* lp = l.p.data();
    for (std::size_t i = 0; i < m; ++i) {
      const double w = d[i] * (rq[i] - lq[i]);
      s_right += rp[i] * w;
      s_left += lp[i] * w;
    }
  } else {
    // dq zero-padded to the metric's dimension, then w = M^-1 dq (mul_inv_mass's numbers),
    // in the caller's buffer when it is long enough.
    const std::size_t dim = metric.dimension();
    const std::size_t len = std::max(n, dim);
    // Declared outside the `if` because `buffer` may point into it until the products are summed.
    // The layout is dq (len), then w (dim), then scratch (dim).
    std::vector<double> own;
    if (buffer.size() < len + 2 * dim) {
      own.resize(len + 2 * dim);
      buffer = own;
    }
    const std::span<double> dq = buffer.first(len);
    const std::span<double> w = buffer.subspan(len, dim);
    for (std::size_t i = 0; i < n; ++i) dq[i] = r.q[i] - l.q[i];
    // A reused buffer still holds numbers from earlier work, so the tail past n must be cleared
    // before the product reads it.
    std::fill(dq.begin() + static_cast<std::ptrdiff_t>(n), dq.end(), 0.0);
    metric.mul_inv_mass_dense_into(dq, w, buffer.subspan(len + dim, dim));
    const std::size_t m = std::min({dim, r.p.size(), l.p.size()});
    for (std::size_t i = 0; i < m; ++i) {
      s_right += r.p[i] * w[i];
      s_left += l.p[i] * w[i];
    }
  }
  // Tested first because a NaN compares false with 0 and would otherwise pass as no U-turn.
  // Coinciding ends give two zero products, which is not a turn.
  if (!std::isfinite(s_right) || !std::isfinite(s_left)) return true;
  return s_left < 0.0 || s_right < 0.0;
}

JoinChoice choose_join(kr::platform::ChaCha12Rng& rng, bool biased, double a, double b) {
  const double joined = log_sum_exp(a, b);
  const double d = b - (biased ? a : joined);
  bool take_newer = false;
  // With equal weights the unbiased d is -log 2, so the newer wins when the draw is below 0.5. A
  // newer weight of -inf gives d = -inf: the older stays and the generator does not advance.
  if (std::isfinite(d)) take_newer = d > std::log(rng.uniform01());
  return {joined, take_newer};
}

SpanW combine_spans(kr::platform::ChaCha12Rng& rng, bool biased, bool forward, SpanW older, SpanW newer) {
  const JoinChoice choice = choose_join(rng, biased, older.log_sum_weight, newer.log_sum_weight);
  SpanW out;
  // References into the by-value arguments; each member is moved out at most once, so the order of
  // moves is free. The two inner ends, where the spans meet, are dropped.
  SpanW& on_left = forward ? older : newer;
  SpanW& on_right = forward ? newer : older;
  out.left = std::move(on_left.left);
  out.log_weight_left = on_left.log_weight_left;
  out.right = std::move(on_right.right);
  out.log_weight_right = on_right.log_weight_right;
  out.proposal = choice.take_newer ? std::move(newer.proposal) : std::move(older.proposal);
  out.log_sum_weight = choice.log_sum_weight;
  return out;
}

WalnutsDrawStats recover_state_after_transition(HmcState& state, WalnutsTransitionResult transition,
                                                std::vector<double>& last_good_q, double& last_good_potential,
                                                std::vector<double>& last_good_grad_potential) {
  state.q = std::move(transition.q);
  state.potential = transition.potential;
  state.grad_potential = std::move(transition.grad_potential);
  const bool finite = std::all_of(state.q.begin(), state.q.end(), [](double v) { return std::isfinite(v); });
  if (finite) {
    last_good_q.assign(state.q.begin(), state.q.end());
    last_good_potential = state.potential;
    last_good_grad_potential.assign(state.grad_potential.begin(), state.grad_potential.end());
    return {transition.accept_prob, transition.tree_depth, transition.diverging, transition.energy};
  }
  // Copied, not moved, so the last good point survives several failures in a row. The caller must
  // have filled it before the first call. Tree depth and energy still describe the rejected
  // transition, and the momentum in `state` is left alone.
  state.q = last_good_q;
  state.potential = last_good_potential;
  state.grad_potential = last_good_grad_potential;
  return {0.0, transition.tree_depth, true, transition.energy};
}

}  // namespace kr::sampling::walnuts
