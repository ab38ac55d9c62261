#include "combination/records.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

#include "combination/matrix.hpp"
#include "core/try.hpp"
#include "platform/number_text.hpp"
#include "translate/simplified/validate.hpp"

namespace kr::combination {

namespace {

Error invalid(std::string message) { return Error::validation(std::move(message)); }

std::string systematic_label(std::size_t i) { return "systematics[" + std::to_string(i) + "]"; }

// The key is built only for the refusal: a covariance of order 1500 has 2.25 million entries.
template <typename Key>
Result<void> within(const Key& key, double v, double limit, const char* limit_text) {
  if (std::abs(v) <= limit) return {};
  return fail(invalid(key() + " must satisfy |value| <= " + limit_text + ", got=" + kr::platform::debug_float(v)));
}

std::string indexed(const std::string& key, std::size_t i) { return key + "[" + std::to_string(i) + "]"; }

// Every measurement with any error has a total variance the precision can be formed from
// (the inputs passed the other checks, so every matrix is n x n).
Result<void> validate_total_variances(const MeasurementCombinationSpec& spec) {
  for (std::size_t i = 0; i < spec.measurements.size(); ++i) {
    double total = spec.stat_covariance[i][i];
    bool any_error = total != 0.0;
    for (const SystematicSource& s : spec.systematics) {
      total += s.magnitudes[i] * s.magnitudes[i] * s.corr[i][i];
      any_error = any_error || s.magnitudes[i] != 0.0;
    }
    if (any_error && std::abs(total) < kMinTotalVariance) {
      return fail(invalid(indexed("measurements", i) + " total variance (" +
                          indexed(indexed("stat_covariance", i), i) + " plus each systematics[k].magnitudes[" +
                          std::to_string(i) + "] squared) must be " + kMinTotalVarianceText +
                          ", got=" + kr::platform::debug_float(total)));
    }
    // The statistical part is factorised on its own too: a subnormal variance (its square
    // root's reciprocal past the largest double) leaves it unscalable.
    if (const double v = spec.stat_covariance[i][i]; v != 0.0 && std::abs(v) < std::numeric_limits<double>::min()) {
      return fail(invalid(indexed(indexed("stat_covariance", i), i) + " must be 0 or >= " +
                          kr::platform::debug_float(std::numeric_limits<double>::min()) +
                          " (the smallest normal double), got=" + kr::platform::debug_float(v)));
    }
  }
  return {};
}

}  // namespace

Result<void> MeasurementCombinationSpec::validate() const {
  using kr::translate::simplified::is_blank;
  if (schema_version != kSpecSchema) {
    return fail(invalid("unsupported schema_version for measurement combination: got=" + schema_version +
                        " expected=" + kSpecSchema));
  }
  if (is_blank(poi)) return fail(invalid("poi must be non-empty"));
  if (measurements.empty()) {
    return fail(invalid("measurement combination requires at least one measurement: measurements is empty"));
  }
  // A non-finite value would reach every solver as a NaN chi-square; refuse it on entry.
  for (std::size_t i = 0; i < measurements.size(); ++i) {
    const double v = measurements[i].value;
    if (!std::isfinite(v)) {
      return fail(invalid("measurements[" + std::to_string(i) + "].value must be finite, got=" +
                          kr::platform::plain_float(v)));
    }
    KR_TRY(within([&] { return indexed("measurements", i) + ".value"; }, v, kMaxInputMagnitude,
                  kMaxInputMagnitudeText));
  }
  // Results, tables and correlations name measurements: two of one name could not be told apart.
  std::unordered_map<std::string_view, std::size_t> first_of_name;
  first_of_name.reserve(measurements.size());
  for (std::size_t i = 0; i < measurements.size(); ++i) {
    const auto [at, fresh] = first_of_name.emplace(measurements[i].name, i);
    if (!fresh) {
      return fail(invalid(indexed("measurements", i) + ".name repeats " + indexed("measurements", at->second) +
                          ".name '" + measurements[i].name + "'"));
    }
  }
  const std::size_t n = measurements.size();
  auto stat = validate_square_symmetric("stat_covariance", stat_covariance, n, false, true);
  if (!stat) return stat;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      KR_TRY(within([&] { return indexed(indexed("stat_covariance", i), j); }, stat_covariance[i][j],
                    kMaxInputCovariance, kMaxInputCovarianceText));
    }
  }
  for (std::size_t i = 0; i < systematics.size(); ++i) {
    const SystematicSource& s = systematics[i];
    const std::string label = systematic_label(i);
    if (is_blank(s.name)) return fail(invalid(label + ".name must be non-empty"));
    if (s.magnitudes.size() != n) {
      return fail(invalid(label + ".magnitudes length mismatch: got=" + std::to_string(s.magnitudes.size()) +
                          " expected=" + std::to_string(n)));
    }
    for (double m : s.magnitudes) {
      if (!std::isfinite(m)) return fail(invalid(label + ".magnitudes contains non-finite values"));
    }
    for (std::size_t j = 0; j < n; ++j) {
      KR_TRY(within([&] { return indexed(label + " ('" + s.name + "').magnitudes", j); }, s.magnitudes[j],
                    kMaxInputMagnitude, kMaxInputMagnitudeText));
    }
    if (0.0 > s.error_on_error) return fail(invalid(label + ".error_on_error must be >= 0"));
    // NaN reads as a known size; an infinite uncertainty on the size has no penalty to profile.
    if (std::isinf(s.error_on_error)) return fail(invalid(label + ".error_on_error must be finite"));
    if (s.error_on_error > 0.0 && s.error_on_error < kMinErrorOnError) {
      return fail(invalid(label + ".error_on_error must be " + kMinErrorOnErrorText));
    }
    // The systematic's name goes with its index: a document is edited by name.
    auto corr = validate_square_symmetric(label + " ('" + s.name + "').corr", s.corr, n, true, false);
    if (!corr) return corr;
    // A correlation that is not positive semidefinite is regularised, but none has an entry
    // beyond 1 in size (symmetric, so the upper triangle is read).
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t c = r + 1; c < n; ++c) {
        if (std::abs(s.corr[r][c]) <= 1.0) continue;
        return fail(invalid(indexed(indexed(label + " ('" + s.name + "').corr", r), c) + " = " +
                            kr::platform::debug_float(s.corr[r][c]) + " is outside [-1, 1]"));
      }
    }
  }
  return validate_total_variances(*this);
}

}  // namespace kr::combination
