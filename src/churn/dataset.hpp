#pragma once
// Customer-level churn data as parallel columns: checked ingestion of caller arrays (rows
// that cannot be used are dropped and counted, an optional observation end censors late
// tenures) and a seeded synthetic customer base with a proportional-hazards churn time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace kr::churn {

struct CustomerRecord {
  std::uint64_t customer_id = 0;
  std::uint64_t cohort = 0;
  double usage_score = 0.0;
  double time = 0.0;
  std::uint8_t plan = 0;
  std::uint8_t region = 0;
  std::uint8_t support_tickets = 0;
  std::uint8_t treated = 0;
  bool event = false;
};

struct ChurnDataset {
  std::vector<CustomerRecord> customers;
  std::vector<double> times;
  std::vector<bool> events;
  std::vector<std::int64_t> groups;
  std::vector<std::uint8_t> treated;
  std::vector<std::vector<double>> covariates;
};

struct ChurnIngestResult {
  ChurnDataset dataset;
  std::vector<std::string> warnings;
  std::vector<std::string> covariate_names;
  std::uint64_t n_dropped = 0;
};

// The failure of ingestion; display() is its only rendering (no error-kind prefix).
struct ChurnIngestError {
  enum class Kind : std::uint8_t { MissingColumn, UnsupportedType, RowError, MappingConfig, EmptyData, NoEvents };
  Kind kind = Kind::EmptyData;
  std::string message;  // the variant's payload text where it has one
  std::string display() const;
};

template <class T>
using IngestResult = std::expected<T, ChurnIngestError>;

IngestResult<ChurnIngestResult> ingest_churn_arrays(std::span<const double> times, const std::vector<bool>& events,
                                                    const std::optional<std::vector<std::int64_t>>& groups,
                                                    const std::optional<std::vector<std::uint8_t>>& treated,
                                                    const std::vector<std::vector<double>>& covariates,
                                                    const std::vector<std::string>& covariate_names,
                                                    std::optional<double> observation_end);

struct ChurnDataConfig {
  std::uint64_t n_customers = 2000;
  std::uint64_t n_cohorts = 6;
  double max_time = 24.0;
  double treatment_fraction = 0.3;
  double base_hazard_free = 0.08;
  double hazard_ratio_basic = 0.65;
  double hazard_ratio_premium = 0.4;
  double usage_hazard_ratio = 0.8;
  double treatment_hazard_ratio = 0.7;
  std::uint64_t seed = 42;
};

// Names of the generator's four covariate columns, in column order.
inline constexpr const char* kGeneratedCovariateNames[4] = {"plan_basic", "plan_premium", "usage_score",
                                                            "support_tickets"};

Result<ChurnDataset> generate_churn_dataset(const ChurnDataConfig& config);

// Validation error when `count` rows of about `bytes_per_row` bytes each (core and Python
// copies together) cannot fit in the memory available now; `what` names the argument.
Result<void> check_rows_fit(const char* what, std::uint64_t count, std::uint64_t bytes_per_row);

}  // namespace kr::churn
