#include "sampling/diagnostics/diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/internal_fault.hpp"
#include "core/saturating.hpp"
#include "platform/cancel.hpp"
#include "platform/pool.hpp"
#include "sampling/diagnostics/convergence.hpp"

namespace kr::sampling::diagnostics {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Draws = std::vector<std::vector<double>>;

// The draws of parameter i, chain by chain (what SamplerResult::param_draws gives, without
// its per-draw check: the caller has checked every draw once). Each task of the pool gathers
// its own parameter, so the gathering is spread over the pool with the statistics.
Draws parameter_draws(const kr::sampling::chain::SamplerResult& result, std::size_t i) {
  Draws out(result.chains.size());
  for (std::size_t c = 0; c < result.chains.size(); ++c) {
    const std::vector<std::vector<double>>& draws = result.chains[c].draws_constrained;
    std::vector<double>& values = out[c];
    values.resize(draws.size());
    for (std::size_t k = 0; k < draws.size(); ++k) values[k] = draws[k][i];
  }
  return out;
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
  return out;
}

QualityGates QualityGates::mams() {
  QualityGates g;
  g.ebfmi_warn = 0.03;
  g.ebfmi_fail = 0.0;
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
      const double warn_bound = t * gates.ess_fraction_warn;
      level("ess_bulk_low", s.min_ess_bulk < fail_bound, s.min_ess_bulk < warn_bound);
      level("ess_tail_low", s.min_ess_tail < fail_bound, s.min_ess_tail < warn_bound);
    }
    level("ebfmi_low", s.min_ebfmi < gates.ebfmi_fail, s.min_ebfmi < gates.ebfmi_warn);
  }
  s.status = !failures.empty() ? QualityStatus::Fail : !warn.empty() ? QualityStatus::Warn : QualityStatus::Ok;
  return s;
}

}  // namespace kr::sampling::diagnostics
