#include "sampling/diagnostics/diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "core/internal_fault.hpp"
#include "core/saturating.hpp"
#include "platform/cancel.hpp"
#include "platform/pool.hpp"
#include "sampling/diagnostics/convergence.hpp"

namespace kr::sampling::diagnostics {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The microcanonical sampler's gates read what its draws show, at the levels the statistics
// mean, not at levels fitted to the posteriors at hand. MAMS has no divergences: where its
// step size is too long for a narrow region (a centred funnel's neck, the small tau of the
// centred eight schools) the chain mostly rejects the trajectories that enter or leave it,
// silently, and its draws under-visit that region while every chain does so alike. Such
// rejections gather at one end of a parameter's range, where on a posterior the step size
// suits they are few and spread: a rank-sum test of their draws against all draws, at the
// 0.1 % level after the Bonferroni correction over the parameters, tells the two apart (over
// default runs: at most 2.1e-6 on 46 centred funnels and eight schools, at least 0.0022 on
// 150 non-centred eight schools, 1 on Gaussians, the non-centred funnel and a logistic
// regression). Rank R-hat above 1.01 and a bulk or tail ESS below 100 per chain are the
// levels Vehtari et al. (2021) give for draws fit to report; the unconstrained R-hat, the
// largest over the parameters, their squares and the log density, sees what the constrained
// R-hat cannot for a bounded parameter.
constexpr double kMamsLowAccept = 0.1;
constexpr double kMamsEssPerChainWarn = 100.0;
constexpr double kMamsRhatWarn = 1.01;
constexpr double kMamsConcentrationLevel = 1e-3;

using Draws = std::vector<std::vector<double>>;

// The draws of parameter i, chain by chain (what SamplerResult::param_draws gives, without
// its per-draw check: the caller has checked every draw once). Each task of the pool gathers
// its own parameter, so the gathering is spread over the pool with the statistics.
Draws parameter_draws(const kr::sampling::chain::SamplerResult& result, std::size_t i) {
  Draws out(result.chains.size());
  for (std::size_t c = 0; c < result.chains.size(); ++c) {
    // Cancelled, no draws: the statistics of none are NaN.
    if (kr::platform::cancel::cancelled()) return {};
    const std::vector<std::vector<double>>& draws = result.chains[c].draws_constrained;
    std::vector<double>& values = out[c];
    values.resize(draws.size());
    for (std::size_t k = 0; k < draws.size(); ++k) values[k] = draws[k][i];
  }
  return out;
}

// The largest rank R-hat of the unconstrained draws and of their squares, over the
// parameters, and of the draws' potential (minus the log density, a function of every
// parameter at once); NaN statistics skipped, NaN when none is finite.
double max_unconstrained_r_hat(const kr::sampling::chain::SamplerResult& result) {
  const std::size_t n = result.chains.empty() || result.chains.front().draws_unconstrained.empty()
                            ? 0
                            : result.chains.front().draws_unconstrained.front().size();
  auto per = kr::platform::parallel_map(n + 1, [&](std::size_t i) {
    if (kr::platform::cancel::cancelled()) return kNaN;
    if (i == n) {
      Draws potential;
      for (const auto& c : result.chains) potential.push_back(c.energy);
      return r_hat_rank(potential);
    }
    Draws z(result.chains.size());
    Draws squares(result.chains.size());
    for (std::size_t c = 0; c < result.chains.size(); ++c) {
      if (kr::platform::cancel::cancelled()) return kNaN;
      for (const std::vector<double>& d : result.chains[c].draws_unconstrained) {
        const double v = i < d.size() ? d[i] : kNaN;
        z[c].push_back(v);
        squares[c].push_back(v * v);
      }
    }
    return nan_ignoring_max(r_hat_rank(z), r_hat_rank(squares));
  });
  double out = kNaN;
  if (per) {
    for (const double v : *per) out = nan_ignoring_max(out, v);
  }
  return out;
}

// The p-value that the mostly rejected transitions (acceptance statistic below kMamsLowAccept,
// the first of each run of consecutive ones) are spread over each parameter's range like the
// draws: for parameter i, the mean of their mid-ranks u = (rank - 1/2) / N among the N pooled
// finite draws, z = (mean - 1/2) sqrt(12 k), two-sided normal p-value erfc(|z| / sqrt 2), the
// smallest over the parameters times their count; 1 with fewer than two such transitions.
double low_accept_concentration(const kr::sampling::chain::SamplerResult& result) {
  std::vector<std::pair<std::size_t, std::size_t>> events;  // (chain, draw)
  for (std::size_t c = 0; c < result.chains.size(); ++c) {
    const std::vector<double>& a = result.chains[c].accept_prob;
    for (std::size_t k = 0; k < a.size() && k < result.chains[c].draws_constrained.size(); ++k) {
      const bool low = !(a[k] >= kMamsLowAccept);
      if (low && (k == 0 || a[k - 1] >= kMamsLowAccept)) events.emplace_back(c, k);
    }
  }
  if (events.size() < 2) return 1.0;
  constexpr std::size_t kPollEvery = 65536;
  auto per = kr::platform::parallel_map(result.param_names.size(), [&](std::size_t i) {
    // The distinct finite values at the events, ascending, and for each the count of pooled
    // draws below it and equal to it: one pass over the draws, each placed by a binary search
    // among the values (the pool itself is neither copied nor sorted).
    std::vector<double> values;
    for (const auto& [c, j] : events) {
      const double v = result.chains[c].draws_constrained[j][i];
      if (!std::isnan(v)) values.push_back(v);
    }
    if (values.size() < 2) return kNaN;
    const std::vector<double> at_events = values;
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::vector<double> starts_above(values.size() + 1, 0.0);  // draws below values[j]: sum up to j
    std::vector<double> equal(values.size(), 0.0);
    double n = 0.0;
    std::size_t seen = 0;
    for (const auto& c : result.chains) {
      for (const std::vector<double>& d : c.draws_constrained) {
        if (++seen % kPollEvery == 0 && kr::platform::cancel::cancelled()) return kNaN;
        const double x = d[i];
        if (std::isnan(x)) continue;
        n += 1.0;
        const auto lo = std::lower_bound(values.begin(), values.end(), x);
        const bool hit = lo != values.end() && *lo == x;
        if (hit) equal[static_cast<std::size_t>(lo - values.begin())] += 1.0;
        starts_above[static_cast<std::size_t>(lo - values.begin()) + (hit ? 1 : 0)] += 1.0;
      }
    }
    std::vector<double> below(values.size(), 0.0);
    double running = 0.0;
    for (std::size_t j = 0; j < values.size(); ++j) {
      running += starts_above[j];
      below[j] = running;
    }
    double sum = 0.0;
    for (const double v : at_events) {
      const auto j = static_cast<std::size_t>(std::lower_bound(values.begin(), values.end(), v) - values.begin());
      sum += (below[j] + 0.5 * (equal[j] + 1.0) - 0.5) / n;
    }
    const auto k = static_cast<double>(at_events.size());
    const double z = (sum / k - 0.5) * std::sqrt(12.0 * k);
    return std::erfc(std::abs(z) / std::numbers::sqrt2);
  });
  if (!per) return kNaN;
  double smallest = kNaN;
  double tested = 0.0;
  for (const double p : *per) {
    if (std::isnan(p)) continue;
    smallest = nan_ignoring_min(smallest, p);
    tested += 1.0;
  }
  return tested == 0.0 ? 1.0 : std::fmin(1.0, smallest * tested);
}

}  // namespace

double ebfmi(const std::vector<double>& energy) {
  const std::size_t n = energy.size();
  if (n < 4) return kNaN;
  double s = 0.0;
  for (const double e : energy) s += e;
  const double mean = s / static_cast<double>(n);
  double ss = 0.0;
  for (const double e : energy) ss += (e - mean) * (e - mean);
  const double variance = ss / static_cast<double>(n - 1);
  if (!(variance >= 1e-30)) return kNaN;
  double steps = 0.0;
  for (std::size_t k = 1; k < n; ++k) steps += (energy[k] - energy[k - 1]) * (energy[k] - energy[k - 1]);
  return (steps / static_cast<double>(n - 1)) / variance;
}

DiagnosticsResult compute_diagnostics(const kr::sampling::chain::SamplerResult& result) {
  DiagnosticsResult out;
  struct PerParameter {
    double r_hat, ess_bulk, ess_tail;
  };
  const std::size_t n_params = result.param_names.size();
  for (const auto& c : result.chains) {
    for (const std::vector<double>& draw : c.draws_constrained) {
      KR_ASSERT(draw.size() >= n_params, "kr_inference::diagnostics::compute_diagnostics",
                "draw shorter than the parameter list");
    }
  }
  // One task per parameter; the values do not depend on the number of threads.
  // A cancelled call (its result is dropped) skips the parameters not yet begun.
  auto per = kr::platform::parallel_map(n_params, [&](std::size_t i) {
    if (kr::platform::cancel::cancelled()) return PerParameter{kNaN, kNaN, kNaN};
    const ParameterStatistics stats = parameter_statistics(parameter_draws(result, i));
    return PerParameter{stats.r_hat, stats.ess_bulk, stats.ess_tail};
  });
  for (std::size_t i = 0; i < n_params; ++i) {
    out.r_hat.push_back(per ? (*per)[i].r_hat : kNaN);
    out.ess_bulk.push_back(per ? (*per)[i].ess_bulk : kNaN);
    out.ess_tail.push_back(per ? (*per)[i].ess_tail : kNaN);
  }
  std::uint64_t total = 0;
  std::uint64_t divergent = 0;
  std::uint64_t at_limit = 0;
  for (const auto& c : result.chains) {
    total += c.diverging.size();
    divergent += static_cast<std::uint64_t>(std::count(c.diverging.begin(), c.diverging.end(), true));
    at_limit += static_cast<std::uint64_t>(std::count_if(c.tree_depth.begin(), c.tree_depth.end(),
                                                         [&c](std::uint64_t d) { return d >= c.max_treedepth; }));
    out.ebfmi.push_back(ebfmi(c.energy));
  }
  if (total > 0) {
    out.divergence_rate = static_cast<double>(divergent) / static_cast<double>(total);
    out.max_treedepth_rate = static_cast<double>(at_limit) / static_cast<double>(total);
  }
  const bool tuned_to_energy = std::any_of(result.chains.begin(), result.chains.end(), [](const auto& c) {
    return std::isfinite(c.energy_error_target);
  });
  if (tuned_to_energy) {
    std::uint64_t accepts = 0;
    std::uint64_t low = 0;
    for (const auto& c : result.chains) {
      out.energy_error_ratio.push_back(c.energy_error_variance / c.energy_error_target);
      accepts += c.accept_prob.size();
      low += static_cast<std::uint64_t>(
          std::count_if(c.accept_prob.begin(), c.accept_prob.end(), [](double a) { return !(a >= kMamsLowAccept); }));
    }
    if (accepts > 0) out.low_accept_rate = static_cast<double>(low) / static_cast<double>(accepts);
    out.max_r_hat_unconstrained = max_unconstrained_r_hat(result);
    out.low_accept_concentration = low_accept_concentration(result);
  }
  return out;
}

QualityGates QualityGates::mams() {
  QualityGates g;
  g.ebfmi_warn = 0.03;
  g.ebfmi_fail = 0.0;
  g.ess_per_chain_warn = kMamsEssPerChainWarn;
  g.r_hat_unconstrained_warn = kMamsRhatWarn;
  g.r_hat_unconstrained_fail = g.r_hat_fail;
  g.low_accept_concentration_warn = kMamsConcentrationLevel;
  return g;
}

const char* status_text(QualityStatus status) noexcept {
  switch (status) {
    case QualityStatus::Ok:
      return "ok";
    case QualityStatus::Warn:
      return "warn";
    case QualityStatus::Fail:
      return "fail";
  }
  return "fail";
}

QualitySummary quality_summary(const DiagnosticsResult& d, std::uint64_t n_chains, std::uint64_t n_samples,
                               const QualityGates& gates) {
  QualitySummary s;
  const std::uint64_t total = kr::core::saturating_mul(n_chains, n_samples);
  s.total_draws = total;
  s.enabled = n_chains >= gates.min_chains && n_samples >= gates.min_draws_per_chain;

  auto finite_extreme = [](const std::vector<double>& v, double start, bool largest) {
    double out = start;
    for (const double x : v) {
      if (!std::isfinite(x)) continue;
      if (largest ? x > out : x < out) out = x;
    }
    return out;
  };
  s.max_r_hat = finite_extreme(d.r_hat, -kInf, true);
  s.min_ess_bulk = finite_extreme(d.ess_bulk, kInf, false);
  s.min_ess_tail = finite_extreme(d.ess_tail, kInf, false);
  s.min_ebfmi = finite_extreme(d.ebfmi, kInf, false);

  auto& warn = s.warnings;
  auto& failures = s.failures;
  // A level code lands in the failures beyond the fail level, else in the warnings beyond
  // the warning level.
  auto level = [&](const char* code, bool beyond_fail, bool beyond_warn) {
    if (beyond_fail) {
      failures.emplace_back(code);
    } else if (beyond_warn) {
      warn.emplace_back(code);
    }
  };
  if (!std::isfinite(d.divergence_rate)) failures.emplace_back("divergence_rate_not_finite");
  if (!std::isfinite(d.max_treedepth_rate)) failures.emplace_back("max_treedepth_rate_not_finite");
  if (s.max_r_hat <= -kInf) failures.emplace_back("r_hat_missing");
  if (!std::isfinite(s.max_r_hat)) failures.emplace_back("r_hat_not_finite");
  if (s.min_ess_bulk >= kInf) failures.emplace_back("ess_bulk_missing");
  if (!std::isfinite(s.min_ess_bulk)) failures.emplace_back("ess_bulk_not_finite");
  if (s.min_ess_tail >= kInf) failures.emplace_back("ess_tail_missing");
  if (!std::isfinite(s.min_ess_tail)) failures.emplace_back("ess_tail_not_finite");
  if (s.min_ebfmi >= kInf) failures.emplace_back("ebfmi_missing");
  if (!std::isfinite(s.min_ebfmi)) warn.emplace_back("ebfmi_not_finite");
  level("divergence_rate_high", d.divergence_rate > gates.divergence_rate_fail,
        d.divergence_rate > gates.divergence_rate_warn);
  level("max_treedepth_rate_high", d.max_treedepth_rate > gates.max_treedepth_rate_fail,
        d.max_treedepth_rate > gates.max_treedepth_rate_warn);
  if (!s.enabled) {
    warn.emplace_back("gates_disabled_short_run");
  } else {
    level("r_hat_high", s.max_r_hat > gates.r_hat_fail, s.max_r_hat > gates.r_hat_warn);
    if (total != 0) {
      const auto t = static_cast<double>(total);
      const double fail_bound = t * gates.ess_fraction_fail;
      const double warn_bound = std::fmax(t * gates.ess_fraction_warn,
                                          static_cast<double>(n_chains) * gates.ess_per_chain_warn);
      level("ess_bulk_low", s.min_ess_bulk < fail_bound, s.min_ess_bulk < warn_bound);
      level("ess_tail_low", s.min_ess_tail < fail_bound, s.min_ess_tail < warn_bound);
    }
    level("ebfmi_low", s.min_ebfmi < gates.ebfmi_fail, s.min_ebfmi < gates.ebfmi_warn);
    level("r_hat_unconstrained_high", d.max_r_hat_unconstrained > gates.r_hat_unconstrained_fail,
          d.max_r_hat_unconstrained > gates.r_hat_unconstrained_warn);
    level("low_accept_concentrated", false, d.low_accept_concentration < gates.low_accept_concentration_warn);
  }
  s.status = !failures.empty() ? QualityStatus::Fail : !warn.empty() ? QualityStatus::Warn : QualityStatus::Ok;
  return s;
}

}  // namespace kr::sampling::diagnostics
