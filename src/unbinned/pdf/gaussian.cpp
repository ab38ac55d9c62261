/*
 * Evaluates, differentiates and samples a normal density cut off at an observable's bounds. Both
 * batch methods check parameters and buffer lengths, fetch the column, and work out everything
 * that does not depend on the event once; a kernel then makes a single pass over the events. The
 * buffers are written only in that last pass, so a call that fails a check leaves them as they
 * were. Sampling takes its range from the caller's support instead of an event store, and maps
 * uniform numbers through the normal quantile.
 */
#include "unbinned/pdf/gaussian.hpp"

#include <algorithm>
#include <cmath>

#include "core/try.hpp"
#include "platform/number_text.hpp"

namespace kr::unbinned::pdf {

using kr::platform::plain_float;

namespace {

constexpr std::string_view kType = "GaussianPdf";

// The comparison is negated as a whole so that a NaN sigma, for which sigma > 0 is false, is
// rejected too. Callers may read params[0] and params[1] only after this has succeeded.
Result<void> check_params(std::span<const double> params) {
  if (params.size() != 2)
    return fail(Error::validation("GaussianPdf expects 2 params (mu, sigma), got " + std::to_string(params.size())));
  const double mu = params[0];
  const double sigma = params[1];
  if (!(std::isfinite(mu) && std::isfinite(sigma) && sigma > 0.0))
    return fail(Error::validation("GaussianPdf parameters must be finite with sigma > 0, got mu=" + plain_float(mu) +
                                  ", sigma=" + plain_float(sigma)));
  return {};
}

// ln p per event: -z^2/2, then the constant, ln sigma and ln Z subtracted in that order.
[[gnu::noinline]] void log_prob_kernel(const double* __restrict x, double* __restrict out, std::size_t n, double mu, double inv,
                     double ln_sigma, double ln_z) {
  for_each_event(n, [=](std::size_t i) {
    const double z = (x[i] - mu) * inv;
    out[i] = ((-0.5 * z * z - kHalfLn2Pi) - ln_sigma) - ln_z;
  });
}

// Writes one row of two per event, d/d mu then d/d sigma, so grad must hold 2n values. d_mu and
// d_sigma are the derivatives of ln Z and are the same for every event. The value line must stay
// identical to the one in log_prob_kernel, or the two batch methods would disagree on ln p.
[[gnu::noinline]] void log_prob_grad_kernel(const double* __restrict x, double* __restrict logp, double* __restrict grad,
                          std::size_t n, double mu, double inv, double ln_sigma, double ln_z, double d_mu,
                          double d_sigma) {
  for_each_event(n, [=](std::size_t i) {
    const double z = (x[i] - mu) * inv;
    logp[i] = ((-0.5 * z * z - kHalfLn2Pi) - ln_sigma) - ln_z;
    grad[2 * i] = z * inv - d_mu;
    grad[2 * i + 1] = (z * z - 1.0) * inv - d_sigma;
  });
}

}  // namespace

Result<void> GaussianPdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                         std::span<double> out) const {
  if (auto ok = check_params(params); !ok) return ok;
  if (auto ok = check_length(kType, "out", events.n_events(), out.size()); !ok) return ok;
  auto col = lookup(events);
  KR_TRY(col);
  const double mu = params[0];
  const double sigma = params[1];
  const double inv = 1.0 / sigma;
  // The bounds are standardised with the same reciprocal that the kernel applies to x. A mass that
  // is zero or NaN would make the logarithm infinite or NaN for the whole batch, hence the
  // constant in its place.
  const double z_mass = normal_mass((col->low - mu) * inv, (col->high - mu) * inv);
  const double ln_z = (std::isfinite(z_mass) && z_mass > 0.0) ? std::log(z_mass) : kLnMinPositive;
  const double ln_sigma = std::log(sigma);

  log_prob_kernel(col->x.data(), out.data(), col->x.size(), mu, inv, ln_sigma, ln_z);
  return {};
}

Result<void> GaussianPdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                              std::span<double> out_logp, std::span<double> out_grad) const {
  if (auto ok = check_params(params); !ok) return ok;
  if (auto ok = check_grad_lengths(kType, events.n_events(), 2, out_logp.size(), out_grad.size()); !ok) return ok;
  auto col = lookup(events);
  KR_TRY(col);
  const double mu = params[0];
  const double sigma = params[1];
  const double inv = 1.0 / sigma;
  const double z_hi = (col->high - mu) * inv;
  const double z_lo = (col->low - mu) * inv;
  double z_mass = normal_mass(z_lo, z_hi);
  // The floor is applied to the mass itself and not just to its logarithm, because d_mu and
  // d_sigma below divide by it.
  if (!(std::isfinite(z_mass) && z_mass > 0.0)) z_mass = kMinPositive;
  const double ln_z = std::log(z_mass);
  const double ln_sigma = std::log(sigma);
  const double dens_lo = std::exp(-kHalfLn2Pi - 0.5 * z_lo * z_lo);
  const double dens_hi = std::exp(-kHalfLn2Pi - 0.5 * z_hi * z_hi);
  // From Z = Phi(z_hi) - Phi(z_lo), d ln Z / d mu = (phi(z_lo) - phi(z_hi)) / (sigma Z). With mu =
  // 0, sigma = 1 and bounds (-1, 1) the two densities are equal and this is 0, while d_sigma is -2
  // * 0.24197 / 0.68269 = -0.709.
  const double d_mu = (dens_lo - dens_hi) * inv / z_mass;
  // An infinite bound has density 0, and a plain product of the two would be NaN; the helper
  // supplies the limit 0.
  const double d_sigma = (times_vanishing(z_lo, dens_lo) - times_vanishing(z_hi, dens_hi)) * inv / z_mass;

  log_prob_grad_kernel(col->x.data(), out_logp.data(), out_grad.data(), col->x.size(), mu, inv, ln_sigma, ln_z, d_mu,
                       d_sigma);
  return {};
}

Result<EventStore> GaussianPdf::sample(std::span<const double> params, std::uint64_t n_events, Support support,
                                       kr::platform::ChaCha12Rng& rng) const {
  // Tested ahead of the support so that a wrong count is reported first; check_params then has
  // only the values left to reject.
  if (params.size() != 2)
    return fail(Error::validation("GaussianPdf expects 2 params (mu, sigma), got " + std::to_string(params.size())));
  KR_TRY(check_support_count(kType, support));
  KR_TRY(check_params(params));
  const auto [low, high] = support.front();
  KR_TRY(check_finite_support(kType, low, high));
  const double mu = params[0];
  const double sigma = params[1];
  const double z_a = (low - mu) / sigma;
  const double z_b = (high - mu) / sigma;
  // Phi(z) written as erfc(-z / sqrt 2) / 2, which keeps its digits in the lower tail, where 1 -
  // erfc would cancel.
  double p_a = 0.5 * erfc_guarded((0.0 - z_a) / kSqrt2);
  double p_b = 0.5 * erfc_guarded((0.0 - z_b) / kSqrt2);
  if (!(p_b > p_a && std::isfinite(p_a) && std::isfinite(p_b)))
    return fail(Error::validation("GaussianPdf sample has invalid truncated CDF range: Phi(z_a)=" + plain_float(p_a) +
                                  ", Phi(z_b)=" + plain_float(p_b)));
  constexpr double kLo = 1e-15;
  constexpr double kHi = 0.999999999999999;
  // Keeps the quantile's argument away from 0 and 1, where it is infinite. A range whose two
  // probabilities both lie below 1e-15, such as -10 to -9 sigma, collapses to one point here and
  // is refused by the next test.
  p_a = std::min(std::max(p_a, kLo), kHi);
  p_b = std::min(std::max(p_b, kLo), kHi);
  if (p_a >= p_b)
    return fail(Error::validation("GaussianPdf sample has degenerate truncated CDF range after clamping: [" +
                                  plain_float(p_a) + ", " + plain_float(p_b) + "]"));
  std::vector<double> draws;
  draws.reserve(n_events);
  const double width = p_b - p_a;
  // p runs from p_a to p_b as the uniform number runs from 0 to 1. The draw is still clamped,
  // since rounding and the limits on p_a and p_b can put the quantile slightly outside the bounds.
  for (std::uint64_t i = 0; i < n_events; ++i) {
    const double p = uniform_open_closed(rng) * width + p_a;
    const double x = normal_quantile(p) * sigma + mu;
    draws.push_back(std::min(std::max(x, low), high));
  }
  return sample_store(low, high, std::move(draws));
}

}  // namespace kr::unbinned::pdf
