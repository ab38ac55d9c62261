#pragma once
// Fitness of churn data for survival and causal analyses: censoring overall and per
// segment, events per segment, propensity overlap and covariate balance, each finding
// beyond its threshold a warning; the trust gate fails on any critical warning.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace kr::churn {

struct SegmentCensoring {
  std::int64_t group = 0;
  std::uint64_t n = 0;
  std::uint64_t n_events = 0;
  std::uint64_t n_censored = 0;
  double frac_censored = 0.0;
};

struct CovariateBalance {
  std::string name;
  double smd_raw = 0.0;
  double mean_treated = 0.0;
  double mean_control = 0.0;
};

struct PropensityOverlap {
  std::array<double, 7> quantiles{};  // min, 5%, 25%, 50%, 75%, 95%, max
  double mean = 0.0;
  std::uint64_t n_trimmed_low = 0;
  std::uint64_t n_trimmed_high = 0;
  double trim = 0.0;
};

struct DiagnosticWarning {
  std::string category;
  std::string severity;
  std::string message;
};

struct ChurnDiagnosticsReport {
  std::uint64_t n = 0;
  std::uint64_t n_events = 0;
  double overall_censoring_frac = 0.0;
  bool trust_gate_passed = true;
  std::vector<SegmentCensoring> censoring_by_segment;
  std::vector<CovariateBalance> covariate_balance;
  std::optional<PropensityOverlap> propensity_overlap;
  std::vector<DiagnosticWarning> warnings;
};

Result<ChurnDiagnosticsReport> churn_diagnostics_report(std::span<const double> times,
                                                        const std::vector<bool>& events,
                                                        std::span<const std::int64_t> groups,
                                                        std::span<const std::uint8_t> treated,
                                                        const std::vector<std::vector<double>>& covariates,
                                                        std::span<const std::string> covariate_names, double trim);

}  // namespace kr::churn
