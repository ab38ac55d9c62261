#pragma once
// Pooling of study effects: the fixed-effect (inverse-variance) and the DerSimonian-Laird
// random-effects methods, with Cochran's Q heterogeneity and one forest row per study.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace kr::applied {

struct StudyEffect {
  std::string label;
  double estimate = 0.0;
  double se = 0.0;
};

struct ForestRow {
  std::string label;
  double estimate = 0.0;
  double se = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
  double weight = 0.0;  // share of the total weight, in [0, 1]
};

struct Heterogeneity {
  double q = 0.0;
  std::uint64_t df = 0;
  double p_value = 1.0;
  double i_squared = 0.0;  // percent
  double h_squared = 0.0;
  double tau_squared = 0.0;
};

struct MetaAnalysisResult {
  double estimate = 0.0;
  double se = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
  double z = 0.0;
  double p_value = 0.0;
  std::string method;
  double conf_level = 0.0;
  std::uint64_t k = 0;
  Heterogeneity heterogeneity;
  std::vector<ForestRow> forest;
};

Result<void> validate_inputs(std::span<const StudyEffect> studies, double conf_level);
std::vector<ForestRow> build_forest(std::span<const StudyEffect> studies, std::span<const double> weights,
                                    double total_weight, double z_crit);
Result<MetaAnalysisResult> meta_fixed(std::span<const StudyEffect> studies, double conf_level);
Result<MetaAnalysisResult> meta_random(std::span<const StudyEffect> studies, double conf_level);

}  // namespace kr::applied
