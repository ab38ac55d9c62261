#pragma once
// The diagnostics of a finished sampling run and the quality gates judged from them.
// Per parameter: R-hat (the larger of the rank-normalised and the folded rank-normalised
// split R-hat), bulk ESS of the rank-normalised draws, tail ESS (the smaller ESS of the
// 5% and 95% quantile indicators). Per run: divergence and tree-depth-limit rates. Per
// chain: E-BFMI. The gates never fail a run; they return a status with text codes.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "sampling/chain/chain.hpp"

namespace kr::sampling::diagnostics {

struct DiagnosticsResult {
  std::vector<double> r_hat;
  std::vector<double> ess_bulk;
  std::vector<double> ess_tail;
  double divergence_rate = 0.0;
  double max_treedepth_rate = 0.0;
  std::vector<double> ebfmi;
  // Runs whose chains record the energy error their step size is tuned to (MAMS), which
  // have no divergences to show a step size too long for part of the posterior: per chain
  // the variance of its energy errors over the variance the tuning aims at; the share of
  // transitions whose acceptance statistic is below 1/10 (an energy error above ln 10, a
  // trajectory the chain mostly rejects); the largest rank R-hat of the draws on the
  // unconstrained scale (log-scale parameters on their log scale), of their squares and of
  // their potential (the chains' energies, minus the log density); and
  // how far those mostly rejected transitions gather in one part of the posterior: the
  // p-value of a rank-sum test, for each parameter, of the draws at such transitions (one
  // per run of consecutive ones) against all draws, the smallest over the parameters times
  // their count (Bonferroni), 1 with fewer than two such runs. NaN, empty, elsewhere.
  std::vector<double> energy_error_ratio;
  double low_accept_rate = std::numeric_limits<double>::quiet_NaN();
  double max_r_hat_unconstrained = std::numeric_limits<double>::quiet_NaN();
  double low_accept_concentration = std::numeric_limits<double>::quiet_NaN();
};

DiagnosticsResult compute_diagnostics(const kr::sampling::chain::SamplerResult& result);

// The E-BFMI of one chain's energies: mean squared step over the variance; NaN with fewer
// than 4 energies or a variance below 1e-30.
double ebfmi(const std::vector<double>& energy);

struct QualityGates {
  std::uint64_t min_chains = 2;
  std::uint64_t min_draws_per_chain = 50;
  double divergence_rate_warn = 0.05;
  double divergence_rate_fail = 0.2;
  double max_treedepth_rate_warn = 0.05;
  double max_treedepth_rate_fail = 0.2;
  double r_hat_warn = 1.2;
  double r_hat_fail = 1.5;
  double ess_fraction_warn = 0.05;
  double ess_fraction_fail = 0.01;
  double ebfmi_warn = 0.3;
  double ebfmi_fail = 0.2;
  // Gates beyond the ones above, never passed by default: a bulk or tail ESS below this
  // many draws per chain warns (as ess_bulk_low, ess_tail_low); the unconstrained R-hat
  // above its levels; mostly rejected transitions gathered in one part of the posterior at
  // a p-value below the level.
  double ess_per_chain_warn = 0.0;
  double r_hat_unconstrained_warn = std::numeric_limits<double>::infinity();
  double r_hat_unconstrained_fail = std::numeric_limits<double>::infinity();
  double low_accept_concentration_warn = 0.0;

  static QualityGates standard() { return QualityGates{}; }
  // The gates of the microcanonical sampler: E-BFMI warns below 0.03 and fails below 0;
  // the ESS per chain, the unconstrained R-hat and the gathering of mostly rejected
  // transitions are gated at their textbook levels (diagnostics.cpp).
  static QualityGates mams();
};

enum class QualityStatus : std::uint8_t { Ok = 0, Warn = 1, Fail = 2 };

// "ok", "warn" or "fail".
const char* status_text(QualityStatus status) noexcept;

struct QualitySummary {
  QualityStatus status = QualityStatus::Ok;
  bool enabled = false;
  std::vector<std::string> warnings;
  std::vector<std::string> failures;
  std::uint64_t total_draws = 0;
  double max_r_hat = 0.0;     // largest finite R-hat, -inf when none
  double min_ess_bulk = 0.0;  // smallest finite value, +inf when none
  double min_ess_tail = 0.0;
  double min_ebfmi = 0.0;
};

QualitySummary quality_summary(const DiagnosticsResult& diagnostics, std::uint64_t n_chains, std::uint64_t n_samples,
                               const QualityGates& gates);

}  // namespace kr::sampling::diagnostics
