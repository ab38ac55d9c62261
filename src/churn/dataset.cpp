/*
 * Builds the parallel churn columns in two ways: from caller arrays or from a seeded generator.
 * Ingestion checks the array lengths first, then walks the rows once, dropping or censoring each
 * before anything is stored, and judges emptiness and missing events on the rows that remain. The
 * generator validates its settings and the memory need, then draws customers one by one from a
 * single random stream. In both paths a row's entries are appended to the columns in the same
 * pass, so one index means the same customer in each filled column.
 */
#include "churn/dataset.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "core/try.hpp"
#include "platform/cancel.hpp"
#include "platform/chacha_rng.hpp"
#include "platform/memory.hpp"
#include "platform/number_text.hpp"
#include "platform/variates.hpp"

namespace kr::churn {

// Two kinds render a fixed sentence and ignore the message, which is why ingestion can leave it
// empty for them; a mapping error gets a prefix, and the others show their message as it is.
std::string ChurnIngestError::display() const {
  switch (kind) {
    case Kind::MissingColumn:
    case Kind::UnsupportedType:
    case Kind::RowError:
      return message;
    case Kind::MappingConfig:
      return "mapping config error: " + message;
    case Kind::EmptyData:
      return "no rows in input data";
    case Kind::NoEvents:
      return "all events are censored \u2014 no churn events found";
  }
  return message;
}

// Compares an estimate with the memory available at the time of the call; nothing is reserved, so
// callers run it before they allocate.
Result<void> check_rows_fit(const char* what, std::uint64_t count, std::uint64_t bytes_per_row) {
  // The product is taken in 128 bits because a huge count would wrap in 64 and pass the check:
  // 2^60 rows of 700 bytes already exceed 2^64.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(count) * bytes_per_row;
  const std::uint64_t available = platform::available_memory_bytes();
  if (bytes <= available) return {};
  const double shown = static_cast<double>(bytes);
  return fail(Error::validation(std::string(what) + " = " + std::to_string(count) + " needs about " +
                                platform::plain_float(shown) + " bytes, more than the " + std::to_string(available) +
                                " bytes of memory available"));
}

namespace {

std::unexpected<ChurnIngestError> mapping_error(std::string message) {
  return std::unexpected(ChurnIngestError{ChurnIngestError::Kind::MappingConfig, std::move(message)});
}

std::string length_message(const char* what, std::size_t got, std::size_t n) {
  return std::string(what) + " length (" + std::to_string(got) + ") != times length (" + std::to_string(n) + ")";
}

}  // namespace

// A wrong array length fails the whole call, while a bad value costs only its own row.
IngestResult<ChurnIngestResult> ingest_churn_arrays(std::span<const double> times, const std::vector<bool>& events,
                                                    const std::optional<std::vector<std::int64_t>>& groups,
                                                    const std::optional<std::vector<std::uint8_t>>& treated,
                                                    const std::vector<std::vector<double>>& covariates,
                                                    const std::vector<std::string>& covariate_names,
                                                    std::optional<double> observation_end) {
  using Kind = ChurnIngestError::Kind;
  const std::size_t n = times.size();
  if (n == 0) return std::unexpected(ChurnIngestError{Kind::EmptyData, {}});
  if (events.size() != n) return mapping_error(length_message("events", events.size(), n));
  if (groups && groups->size() != n) return mapping_error(length_message("groups", groups->size(), n));
  if (treated && treated->size() != n) return mapping_error(length_message("treated", treated->size(), n));
  const bool has_cov = !covariates.empty();
  if (has_cov && covariates.size() != n) return mapping_error(length_message("covariates", covariates.size(), n));
  // The first row sets the width that the later rows must match; a row of another length is
  // dropped, not reported as an error.
  const std::size_t width = has_cov ? covariates.front().size() : 0;
  // Empty names are accepted with any width, but names given without covariates fail, since the
  // width is then 0.
  if (!covariate_names.empty() && covariate_names.size() != width) {
    return mapping_error("covariate_names length (" + std::to_string(covariate_names.size()) +
                         ") != covariate width (" + std::to_string(width) + ")");
  }

  ChurnIngestResult out;
  ChurnDataset& ds = out.dataset;
  ds.customers.reserve(n);
  ds.times.reserve(n);
  ds.events.reserve(n);
  ds.groups.reserve(n);
  ds.treated.reserve(n);
  if (has_cov) ds.covariates.reserve(n);
  std::uint64_t dropped = 0;
  std::uint64_t kept_events = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double t = times[i];
    // Runs before the censoring below, so an infinite time is dropped even when an observation end
    // is given. The negated form also catches NaN.
    if (!(std::isfinite(t) && t > 0.0)) {
      ++dropped;
      continue;
    }
    bool event = events[i];
    // A tenure past the end is cut to it and loses its event: with an end of 12, a churn at 15
    // becomes a censored row at 12. A churn at exactly 12 stays an event.
    if (observation_end && t > *observation_end) {
      t = *observation_end;
      event = false;
    }
    if (has_cov) {
      const std::vector<double>& row = covariates[i];
      if (row.size() != width || !std::all_of(row.begin(), row.end(), [](double v) { return std::isfinite(v); })) {
        ++dropped;
        continue;
      }
    }
    // Without a treated array each row counts as untreated; values of 2 or more drop the row.
    const std::uint8_t tr = treated ? (*treated)[i] : 0;
    if (tr >= 2) {
      ++dropped;
      continue;
    }
    // No check follows this point, so a dropped row leaves no partial entry in the columns.
    ds.times.push_back(t);
    ds.events.push_back(event);
    ds.groups.push_back(groups ? (*groups)[i] : 0);
    ds.treated.push_back(tr);
    CustomerRecord rec;
    // The id is the row's position in the caller's arrays, not in the kept columns, so gaps in the
    // ids show which rows were dropped.
    rec.customer_id = i;
    rec.time = t;
    rec.treated = tr;
    rec.event = event;
    ds.customers.push_back(rec);
    if (has_cov) ds.covariates.push_back(covariates[i]);
    if (event) ++kept_events;
  }
  const std::size_t m = ds.times.size();
  if (m == 0) return std::unexpected(ChurnIngestError{Kind::EmptyData, {}});
  // Events are counted after censoring, so data whose churns all lie past the observation end
  // fails here too.
  if (kept_events == 0) return std::unexpected(ChurnIngestError{Kind::NoEvents, {}});
  if (dropped > 0) {
    out.warnings.push_back(std::to_string(dropped) +
                           " rows dropped (invalid time, NaN covariate, or bad treated value)");
  }
  // The share is taken over kept rows only: 3 events among 100 kept rows give 97% and a warning,
  // however many rows were dropped.
  const double rate = (1.0 - static_cast<double>(kept_events) / static_cast<double>(m)) * 100.0;
  if (rate > 95.0) {
    out.warnings.push_back("very high censoring rate (" + platform::fixed_float(rate, 1) + "%) \u2014 only " +
                           std::to_string(kept_events) + " events in " + std::to_string(m) + " observations");
  }
  out.covariate_names = covariate_names;
  out.n_dropped = dropped;
  return out;
}

Result<ChurnDataset> generate_churn_dataset(const ChurnDataConfig& config) {
  if (config.n_customers == 0) return fail(Error::validation("n_customers must be > 0"));
  if (config.n_cohorts == 0) return fail(Error::validation("n_cohorts must be > 0"));
  // The negated comparisons here and below make NaN settings fail as well.
  if (!(config.max_time > 0.0)) return fail(Error::validation("max_time must be > 0"));
  if (!(config.treatment_fraction >= 0.0 && config.treatment_fraction <= 1.0)) {
    return fail(Error::validation("treatment_fraction must be in [0, 1]"));
  }
  if (!(config.base_hazard_free > 0.0)) return fail(Error::validation("base_hazard_free must be > 0"));
  // The core columns and their Python copies: about 700 bytes per customer.
  KR_TRY(check_rows_fit("n_customers", config.n_customers, 700));

  const std::uint64_t n = config.n_customers;
  ChurnDataset ds;
  ds.customers.reserve(n);
  ds.times.reserve(n);
  ds.events.reserve(n);
  ds.groups.reserve(n);
  ds.treated.reserve(n);
  ds.covariates.reserve(n);
  // One stream serves all customers in turn, so adding, removing or reordering a draw in the loop
  // changes the data that a given seed yields.
  auto rng = platform::ChaCha12Rng::seed_from_u64(config.seed);
  const double cohorts = static_cast<double>(config.n_cohorts);
  for (std::uint64_t i = 0; i < n; ++i) {
    // The cancel flag is polled at the first customer and then once per 65536.
    if ((i & 0xFFFF) == 0 && platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    CustomerRecord rec;
    rec.customer_id = i;
    const double uc = rng.uniform01();
    // Maps the draw to 0 to n_cohorts - 1: with 6 cohorts, 0.5 gives 3. The cap keeps a product
    // rounded up to 6 from naming a seventh cohort.
    rec.cohort = static_cast<std::uint64_t>(std::floor(std::fmin(uc * cohorts, cohorts - 1.0)));
    const double up = rng.uniform01();
    rec.plan = up < 0.4 ? 0 : (up < 0.75 ? 1 : 2);
    const double ur = rng.uniform01();
    rec.region = ur < 0.4 ? 0 : (ur < 0.75 ? 1 : 2);
    double u1 = rng.uniform01();
    const double u2 = rng.uniform01();
    // Box-Muller takes the logarithm of u1, so a zero would give an infinite score; the clamp
    // limits the score to about 6.8 in size.
    u1 = std::fmin(std::fmax(u1, 1e-10), 0.9999999999);
    const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
    rec.usage_score = z;
    const double us = rng.uniform01();
    rec.support_tickets = static_cast<std::uint8_t>(std::fmin(std::fmax(std::trunc(us * 5.0), 0.0), 5.0));
    const double ut = rng.uniform01();
    rec.treated = ut < config.treatment_fraction ? 1 : 0;
    const double e = platform::standard_exponential(rng);

    const double plan_ratio =
        rec.plan == 0 ? 1.0 : (rec.plan == 1 ? config.hazard_ratio_basic : config.hazard_ratio_premium);
    const double treat_ratio = rec.treated == 1 ? config.treatment_hazard_ratio : 1.0;
    // Proportional hazards: each factor multiplies the base rate. With the defaults, a treated
    // plan 1 customer with z = 1 has 0.65 * 0.08 * 0.8 * 0.7 = 0.02912. Cohort, region and support
    // tickets do not enter.
    const double hazard = ((plan_ratio * config.base_hazard_free) * std::pow(config.usage_hazard_ratio, z)) * treat_ratio;
    // Dividing a unit exponential by the hazard gives a churn time with that constant rate. At a
    // hazard of 0.02912, a draw of 0.5 churns at about 17.2, while a draw of 1 reaches 34.3 and is
    // censored at the default max_time of 24.
    const double latent = e / hazard;
    rec.event = latent <= config.max_time;
    rec.time = rec.event ? latent : config.max_time;

    ds.times.push_back(rec.time);
    ds.events.push_back(rec.event);
    ds.groups.push_back(rec.plan);
    ds.treated.push_back(rec.treated);
    // The order must match kGeneratedCovariateNames; plan 0 is the baseline, with both indicators
    // at 0.
    ds.covariates.push_back({rec.plan == 1 ? 1.0 : 0.0, rec.plan == 2 ? 1.0 : 0.0, z,
                             static_cast<double>(rec.support_tickets)});
    ds.customers.push_back(rec);
  }
  return ds;
}

}  // namespace kr::churn
