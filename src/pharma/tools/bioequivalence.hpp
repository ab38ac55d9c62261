#pragma once
// Average bioequivalence of a Test against a Reference formulation: the two one-sided tests
// (TOST) on log-scale data for 2x2 and 3x3 crossovers and parallel groups, the exact power
// of such a study at a total sample size, and the smallest size that reaches a target
// power. Pure functions: nothing is kept between calls.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace kr::pharma {

enum class BeDesign : std::uint8_t { Crossover2x2 = 0, Crossover3x3 = 1, Parallel = 2 };

// Long form, one element per observation. treatment: 0 Reference, 1 Test. sequence and
// period are carried (their lengths are checked) but no analysis uses them.
struct BeData {
  std::vector<std::uint64_t> subject;
  std::vector<std::uint64_t> sequence;
  std::vector<std::uint64_t> period;
  std::vector<std::uint64_t> treatment;
  std::vector<double> log_value;
};

struct BeConfig {
  double alpha = 0.05;
  std::pair<double, double> limits{0.8, 1.25};
  BeDesign design = BeDesign::Crossover2x2;
};

enum class BeConclusion : std::uint8_t { Bioequivalent = 0, NotBioequivalent = 1, Inconclusive = 2 };

std::string_view conclusion_name(BeConclusion c);

struct BeResult {
  double geometric_mean_ratio = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
  double pe_log = 0.0;
  double se_log = 0.0;
  double df = 0.0;
  double t_lower = 0.0;
  double t_upper = 0.0;
  double p_lower = 0.0;
  double p_upper = 0.0;
  BeConclusion conclusion = BeConclusion::Inconclusive;
};

struct BePowerConfig {
  double alpha = 0.05;
  double target_power = 0.8;
  double cv = 0.30;
  double gmr = 0.95;
  std::pair<double, double> limits{0.8, 1.25};
  BeDesign design = BeDesign::Crossover2x2;
};

struct BeSampleSizeResult {
  std::uint64_t n_per_sequence = 0;
  std::uint64_t n_total = 0;
  double achieved_power = 0.0;
};

// Subjects of the crossover analyses are visited in order of first appearance in the data,
// so the subject named by an incompleteness message is the first one met in data order.
Result<BeResult> average_be(const BeData& data, const BeConfig& config);
// TOST from a point estimate, its standard error and the degrees of freedom. alpha and the
// limits are checked here too (with the messages of average_be), so a direct call with a bad
// configuration fails instead of giving a plausible result.
Result<BeResult> tost_from_pe_se(const BeConfig& config, double pe, double se, double df);
Result<void> validate_power_config(const BePowerConfig& config);
Result<double> be_power(std::uint64_t n_total, const BePowerConfig& config);
Result<BeSampleSizeResult> be_sample_size(const BePowerConfig& config);

}  // namespace kr::pharma
