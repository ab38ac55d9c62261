#include "churn/bootstrap_hr.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "applied/bootstrap_ci.hpp"
#include "churn/dataset.hpp"
#include "churn/risk.hpp"
#include "core/try.hpp"
#include "platform/chacha_rng.hpp"
#include "platform/number_text.hpp"
#include "platform/pool.hpp"
#include "platform/variates.hpp"

namespace kr::churn {

const char* hr_ci_method_text(HrCiMethod method) noexcept {
  return method == HrCiMethod::Bca ? "bca" : "percentile";
}

std::vector<std::uint64_t> select_jackknife_indices(std::uint64_t n, std::uint64_t k, std::uint64_t seed) {
  std::vector<std::uint64_t> out;
  if (n == 0) return out;
  if (k >= n) {
    out.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) out[i] = i;
    return out;
  }
  auto rng = platform::ChaCha12Rng::seed_from_u64(seed ^ kJackknifeSeedMask);
  std::set<std::uint64_t> chosen;
  while (chosen.size() < k) chosen.insert(platform::uniform_index(rng, n));
  out.assign(chosen.begin(), chosen.end());
  return out;
}

std::size_t max_failed_resamples(std::size_t total, double alpha_low) {
  if (total < 2) return 0;
  // A hair above the product, so that a whole tail count reached through rounded factors
  // (20 * (1 - 0.9) / 2 = 0.9999999999999998) is not cut to the integer below.
  const double tail = static_cast<double>(total - 1) * alpha_low * (1.0 + 1e-12);
  return tail > 0.0 ? static_cast<std::size_t>(std::floor(tail)) : 0;
}

namespace {

using Refit = std::optional<std::vector<double>>;

Refit refit(std::span<const double> times, const std::vector<bool>& events,
            const std::vector<std::vector<double>>& covariates, std::span<const std::string> names, double conf_level) {
  auto r = churn_risk_model(times, events, covariates, names, conf_level);
  if (!r) return std::nullopt;
  return std::move(r->hazard_ratios);
}

// Linear interpolation between the order statistics around position h (0-based, in range).
double at_position(const std::vector<double>& sorted, double h) {
  const auto i = static_cast<std::size_t>(std::floor(h));
  if (i + 1 >= sorted.size()) return sorted.back();
  const double f = h - static_cast<double>(i);
  return f == 0.0 ? sorted[i] : f * sorted[i + 1] + (1.0 - f) * sorted[i];
}

// The percentile interval of all `total` resamples, bounded whatever the resamples without a
// value (`total - sorted.size()` of them) would have given: those are put below every value
// for the lower end and above every value for the upper end. Empty when they reach into
// either tail, that is when more of them failed than lie beyond an end, floor((B - 1) a / 2).
std::optional<std::pair<double, double>> bounded_percentile(const std::vector<double>& sorted, std::size_t total,
                                                            double alpha_low, double alpha_high) {
  const std::size_t unknown = total - sorted.size();
  if (unknown > max_failed_resamples(total, alpha_low)) return std::nullopt;
  const double span = static_cast<double>(total - 1);
  const double lo_at = std::fmax(span * alpha_low - static_cast<double>(unknown), 0.0);
  const double hi_at = std::fmin(span * alpha_high, static_cast<double>(sorted.size() - 1));
  return std::pair{at_position(sorted, lo_at), at_position(sorted, hi_at)};
}

}  // namespace

Result<BootstrapHrResult> bootstrap_hazard_ratios_with_method(
    std::span<const double> times, const std::vector<bool>& events, const std::vector<std::vector<double>>& covariates,
    std::span<const std::string> names, std::uint64_t n_bootstrap, std::uint64_t seed, double conf_level,
    HrCiMethod ci_method, std::uint64_t n_jackknife) {
  const std::size_t n = times.size();
  if (n == 0) return fail(Error::validation("times must be non-empty"));
  if (!(conf_level > 0.0 && conf_level < 1.0)) {
    return fail(Error::validation("conf_level must be in (0,1), got " + platform::plain_float(conf_level)));
  }
  if (n_bootstrap < 2) {
    return fail(
        Error::validation("n_bootstrap must be >= 2 for CI estimation, got " + std::to_string(n_bootstrap)));
  }
  if (covariates.empty() || covariates.front().empty()) {
    return fail(Error::validation("covariates must have at least 1 column"));
  }
  const std::size_t p = covariates.front().size();
  // The replicate table (one slot and one row of p hazard ratios per resample) before any task.
  KR_TRY(check_rows_fit("n_bootstrap", n_bootstrap, 128 + 8 * static_cast<std::uint64_t>(p)));

  auto point = churn_risk_model(times, events, covariates, names, conf_level);
  KR_TRY(point);

  BootstrapHrResult out;
  out.names.assign(names.begin(), names.end());
  out.hr_point = point->hazard_ratios;
  out.n_bootstrap = n_bootstrap;
  out.ci_method_requested = ci_method;

  const auto t0 = std::chrono::steady_clock::now();
  auto replicates = platform::parallel_map(static_cast<std::size_t>(n_bootstrap), [&](std::size_t b) -> Refit {
    // Replicate b is keyed by (seed, b), as toys are: seed + b made neighbouring seeds share
    // all but one of their replicates.
    auto rng = platform::ChaCha12Rng::from_seed_and_stream(seed, static_cast<std::uint64_t>(b));
    std::vector<double> rt(n);
    std::vector<bool> re(n);
    std::vector<std::vector<double>> rx(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = static_cast<std::size_t>(platform::uniform_index(rng, n));
      rt[i] = times[k];
      re[i] = events[k];
      rx[i] = covariates[k];
    }
    return refit(rt, re, rx, names, conf_level);
  });
  KR_TRY(replicates);
  const auto t1 = std::chrono::steady_clock::now();
  out.elapsed_s = t1 > t0 ? std::chrono::duration<double>(t1 - t0).count() : 0.0;

  std::vector<const std::vector<double>*> boot;
  for (const Refit& r : *replicates) {
    if (r) boot.push_back(&*r);
  }
  out.n_converged = boot.size();
  if (boot.size() < 2) return fail(Error::computation("Fewer than 2 bootstrap resamples converged"));

  std::vector<Refit> jack;
  if (ci_method == HrCiMethod::Bca) {
    std::uint64_t m = n_jackknife > 0 ? n_jackknife : 200;
    m = std::min<std::uint64_t>(m, n);
    out.n_jackknife_requested = m;
    const std::vector<std::uint64_t> left_out = select_jackknife_indices(n, m, seed);
    out.n_jackknife_attempted = left_out.size();
    auto refits = platform::parallel_map(left_out.size(), [&](std::size_t j) -> Refit {
      const std::size_t d = static_cast<std::size_t>(left_out[j]);
      std::vector<double> jt;
      std::vector<bool> je;
      std::vector<std::vector<double>> jx;
      jt.reserve(n - 1);
      jx.reserve(n - 1);
      for (std::size_t i = 0; i < n; ++i) {
        if (i == d) continue;
        jt.push_back(times[i]);
        je.push_back(events[i]);
        jx.push_back(covariates[i]);
      }
      return refit(jt, je, jx, names, conf_level);
    });
    KR_TRY(refits);
    jack = std::move(*refits);
  }

  const double alpha_low = (1.0 - conf_level) / 2.0;
  const double alpha_high = 1.0 - alpha_low;
  for (std::size_t k = 0; k < p; ++k) {
    std::vector<double> samples;
    samples.reserve(boot.size());
    for (const std::vector<double>* r : boot) {
      const double v = (*r)[k];
      if (std::isfinite(v) && v > 0.0) samples.push_back(v);
    }
    if (samples.size() < 2) {
      return fail(Error::computation("Fewer than 2 finite positive bootstrap HR samples for coefficient index " +
                                     std::to_string(k)));
    }
    // The interval is that of all n_bootstrap resamples: a failed refit is a resample whose
    // value is unknown (a separated resample's ratio runs off to 0 or infinity), so it may
    // lie in either tail. Dropping it would narrow the interval towards the resamples that
    // happen to fit; it is placed at both ends instead, and the interval is NaN once the
    // failures outnumber the resamples beyond an end.
    std::sort(samples.begin(), samples.end());
    const std::size_t failed = static_cast<std::size_t>(n_bootstrap) - samples.size();
    const auto pct = bounded_percentile(samples, static_cast<std::size_t>(n_bootstrap), alpha_low, alpha_high);
    double lo = pct ? pct->first : std::numeric_limits<double>::quiet_NaN();
    double hi = pct ? pct->second : std::numeric_limits<double>::quiet_NaN();
    if (!pct) out.n_unbounded += 1;
    BootstrapHrCoefficientDiagnostics diag;
    diag.requested_method = ci_method;
    diag.alpha_low = alpha_low;
    diag.alpha_high = alpha_high;
    diag.n_bootstrap = samples.size();
    if (ci_method == HrCiMethod::Bca) {
      const double hr = out.hr_point[k];
      if (failed > 0) {
        // The bias correction counts the resamples below the estimate, which the failed
        // ones leave unknown.
        diag.fallback_reason = std::to_string(failed) + " of " + std::to_string(n_bootstrap) +
                               " resamples have no finite positive hazard ratio; BCa needs all of them";
      } else if (!(std::isfinite(hr) && hr > 0.0)) {
        diag.fallback_reason = "point hazard ratio is non-finite or non-positive";
      } else {
        std::vector<double> jv;
        for (const Refit& r : jack) {
          if (!r) continue;
          const double v = (*r)[k];
          if (std::isfinite(v) && v > 0.0) jv.push_back(std::log(v));
        }
        diag.n_jackknife = jv.size();
        if (jv.size() < 3) {
          diag.fallback_reason =
              "insufficient jackknife convergence for BCa (need >=3, got " + std::to_string(jv.size()) + ")";
        } else {
          std::vector<double> logs;
          logs.reserve(samples.size());
          for (const double v : samples) logs.push_back(std::log(v));
          auto bca = kr::applied::bca_interval(logs, std::log(hr), jv, conf_level);
          if (bca) {
            lo = std::exp(bca->lower);
            hi = std::exp(bca->upper);
            diag.effective_method = HrCiMethod::Bca;
            diag.z0 = bca->z0;
            diag.acceleration = bca->acceleration;
            diag.alpha_low_adj = bca->alpha_low_adj;
            diag.alpha_high_adj = bca->alpha_high_adj;
          } else {
            diag.fallback_reason = bca.error().display();
          }
        }
      }
    }
    out.hr_ci_lower.push_back(std::fmin(lo, hi));
    out.hr_ci_upper.push_back(std::fmax(lo, hi));
    out.ci_method_effective.push_back(diag.effective_method);
    out.ci_diagnostics.push_back(std::move(diag));
  }
  out.replicates.reserve(replicates->size());
  for (Refit& r : *replicates) out.replicates.push_back(r ? std::move(*r) : std::vector<double>{});
  return out;
}

}  // namespace kr::churn
