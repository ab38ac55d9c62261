#include "unbinned/pdf/exponential.hpp"

#include <algorithm>
#include <cmath>

#include "core/try.hpp"
#include "platform/number_text.hpp"

namespace kr::unbinned::pdf {

using kr::platform::plain_float;

namespace {

constexpr std::string_view kType = "ExponentialPdf";

Result<void> check_count(std::span<const double> params) {
  if (params.size() == 1) return {};
  return fail(Error::validation("ExponentialPdf expects 1 param (lambda), got " + std::to_string(params.size())));
}

Result<void> check_lambda(double lambda) {
  if (std::isfinite(lambda)) return {};
  return fail(Error::validation("ExponentialPdf parameter must be finite, got lambda=" + plain_float(lambda)));
}

// The checks of both evaluations after the buffer lengths, and the normalisation.
struct Prepared {
  Column1D col;
  double ln_z;
  double mean;
};

Result<Prepared> prepare(const Result<Column1D>& col, double lambda) {
  KR_TRY(col);
  auto lz = exponential_logz_and_mean(lambda, col->low, col->high);
  KR_TRY(lz);
  return Prepared{*col, lz->first, lz->second};
}

// 1/s - 1/(e^s - 1) for s > 0: the distance of the mean from the denser end in units of
// the width (1/2 at s -> 0, 1/s for large s). Below s = 0.05 the two terms cancel and the
// series 1/2 - s/12 + s^3/720 - s^5/30240 (next term s^7/1209600) takes over.
double mean_offset(double s) {
  if (s < 0.05) {
    const double s2 = s * s;
    return 0.5 - s * (1.0 / 12.0 - s2 * (1.0 / 720.0 - s2 * (1.0 / 30240.0)));
  }
  return 1.0 / s - 1.0 / std::expm1(s);
}

[[gnu::noinline]] void log_prob_kernel(const double* __restrict x, double* __restrict out, std::size_t n, double lambda, double ln_z) {
  for_each_event(n, [=](std::size_t i) { out[i] = lambda * x[i] - ln_z; });
}

[[gnu::noinline]] void log_prob_grad_kernel(const double* __restrict x, double* __restrict logp, double* __restrict grad, std::size_t n,
                          double lambda, double ln_z, double mean) {
  for_each_event(n, [=](std::size_t i) {
    logp[i] = lambda * x[i] - ln_z;
    grad[i] = x[i] - mean;
  });
}

}  // namespace

Result<std::pair<double, double>> exponential_logz_and_mean(double lambda, double low, double high) {
  const double w = high - low;
  if (std::abs(lambda) < kExponentialFlatThreshold && !(std::isfinite(w) && w > 0.0))
    return fail(Error::validation("invalid bounds for ExponentialPdf: (" + plain_float(low) + ", " +
                                  plain_float(high) + ")"));
  const double t_a = lambda * low;
  const double t_b = lambda * high;
  // x_big is the end where lambda x is largest; s = |lambda| (high - low) >= 0.
  const double x_big = (t_a <= t_b) ? high : low;
  const double x_small = (t_a <= t_b) ? low : high;
  const double s = std::abs(lambda) * w;
  if (s < kExponentialSeriesBelow) {
    // Z = w e^(lambda c) sinh(h)/h with c the midpoint and h = s/2, so
    //   ln Z = lambda c + ln w + ln(sinh(h)/h),  ln(sinh(h)/h) = h^2/6 - h^4/180 + h^6/2835 - ...
    // (next term h^8/37800 < 3e-21 here). Exact through lambda = 0, where ln(1 - e^-s) and
    // ln|lambda| would cancel.
    const double h = 0.5 * s;
    const double h2 = h * h;
    const double ln_z = (lambda * (0.5 * low + 0.5 * high) + std::log(w)) +
                        h2 * (1.0 / 6.0 - h2 * (1.0 / 180.0 - h2 * (1.0 / 2835.0)));
    return std::pair<double, double>{ln_z, x_big - (x_big - x_small) * mean_offset(s)};
  }
  // ln Z = ln(e^big - e^small) - ln|lambda| = big + ln(1 - e^-s) - ln|lambda|; 1 - e^-s is
  // -expm1(-s), which keeps its digits (s is not small here, an infinite far end gives 0).
  const double big = std::max(t_a, t_b);
  const double ln_z = (big + std::log(-std::expm1(-s))) - std::log(std::abs(lambda));
  // E[x] = x_big - (x_big - x_small) (1/s - 1/(e^s - 1)); with an infinite far end it is the
  // limit x_big - 1/lambda.
  const double mean = std::isinf(s) ? x_big - 1.0 / lambda : x_big - (x_big - x_small) * mean_offset(s);
  return std::pair<double, double>{ln_z, mean};
}

double exponential_variance(double lambda, double low, double high) noexcept {
  const double w = high - low;
  const double s = std::abs(lambda) * w;
  if (std::isinf(s)) return 1.0 / (lambda * lambda);
  if (s < 0.2) {
    // v(s) = 1/12 - s^2/240 + s^4/6048 - s^6/172800 + s^8/5322240 (within 1e-14 of v here;
    // the closed form is within 2e-14 from s = 0.2 up).
    const double s2 = s * s;
    return (w * w) *
           (1.0 / 12.0 - s2 * (1.0 / 240.0 - s2 * (1.0 / 6048.0 - s2 * (1.0 / 172800.0 - s2 * (1.0 / 5322240.0)))));
  }
  const double em1 = std::expm1(-s);
  return (w * w) * (1.0 / (s * s) - std::exp(-s) / (em1 * em1));
}

Result<void> ExponentialPdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                            std::span<double> out) const {
  if (auto ok = check_count(params); !ok) return ok;
  const double lambda = params[0];
  if (auto ok = check_lambda(lambda); !ok) return ok;
  if (auto ok = check_length(kType, "out", events.n_events(), out.size()); !ok) return ok;
  auto prep = prepare(lookup(events), lambda);
  KR_TRY(prep);
  log_prob_kernel(prep->col.x.data(), out.data(), prep->col.x.size(), lambda, prep->ln_z);
  return {};
}

Result<void> ExponentialPdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                                 std::span<double> out_logp, std::span<double> out_grad) const {
  if (auto ok = check_count(params); !ok) return ok;
  const double lambda = params[0];
  if (auto ok = check_lambda(lambda); !ok) return ok;
  if (auto ok = check_grad_lengths(kType, events.n_events(), 1, out_logp.size(), out_grad.size()); !ok) return ok;
  auto prep = prepare(lookup(events), lambda);
  KR_TRY(prep);
  log_prob_grad_kernel(prep->col.x.data(), out_logp.data(), out_grad.data(), prep->col.x.size(), lambda, prep->ln_z,
                       prep->mean);
  return {};
}

Result<EventStore> ExponentialPdf::sample(std::span<const double> params, std::uint64_t n_events, Support support,
                                          kr::platform::ChaCha12Rng& rng) const {
  KR_TRY(check_count(params));
  KR_TRY(check_support_count(kType, support));
  const double lambda = params[0];
  KR_TRY(check_lambda(lambda));
  const auto [low, high] = support.front();
  KR_TRY(check_finite_support(kType, low, high));

  std::vector<double> draws;
  draws.reserve(n_events);
  const auto clamp = [&](double x) { return std::min(std::max(x, low), high); };
  if (n_events > 0 && std::abs(lambda) < kExponentialFlatThreshold) {
    const double w = high - low;
    for (std::uint64_t i = 0; i < n_events; ++i) draws.push_back(clamp(uniform_open_closed(rng) * w + low));
  } else if (n_events > 0) {
    // x = ln(u (B - A) + A) / lambda with A = e^(lambda low), B = e^(lambda high), divided
    // through by the larger exponential: with q = 1 - e^(-|lambda| (high - low)),
    //   lambda > 0: x = high + ln(1 - (1 - u) q) / lambda,
    //   lambda < 0: x = low + ln(1 - u q) / lambda.
    // Neither form overflows or underflows to a single bound whatever lambda * bound is.
    const double q = -std::expm1(-std::abs(lambda) * (high - low));
    if (lambda > 0.0) {
      for (std::uint64_t i = 0; i < n_events; ++i) {
        const double u = uniform_open_closed(rng);
        draws.push_back(clamp(high + std::log1p(-(1.0 - u) * q) / lambda));
      }
    } else {
      for (std::uint64_t i = 0; i < n_events; ++i) {
        const double u = uniform_open_closed(rng);
        draws.push_back(clamp(low + std::log1p(-u * q) / lambda));
      }
    }
  }
  return sample_store(low, high, std::move(draws));
}

}  // namespace kr::unbinned::pdf
