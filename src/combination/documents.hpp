#pragma once
// The JSON documents of a combination: the input document, the manifest, the result and
// its nested records, read and written by one rule set. Non-finite floats are written as
// the strings "NaN", "inf" and "-inf" and read back from them; `null` keeps meaning none
// in optional fields and stays refused in plain ones.

#include <optional>
#include <string>
#include <string_view>

#include "combination/records.hpp"
#include "core/error.hpp"
#include "translate/json/read_error.hpp"

namespace kr::translate::json {
class Writer;
class TextSource;
}

namespace kr::combination {

inline constexpr const char* kManifestSchema = "korvalis_measurement_combination_manifest_v0";

struct MeasurementCombinationManifest {
  std::string schema_version;
  std::string poi = "mu";
  std::string measurements_table;
  std::string stat_covariance_table;
  std::optional<std::string> systematics_table;
  std::optional<std::string> correlations_table;

  Result<void> validate() const;
};

// Reads one whole document of record type T (one of the records of records.hpp, or the
// manifest): the record, or the reader's error with its position.
template <class T>
translate::json::ReadResult<T> read_combination_document(std::string_view text);

// Reads a manifest as one YAML document (JSON text included).
translate::json::ReadResult<MeasurementCombinationManifest> read_manifest_yaml(std::string_view text);

// Writes a record as pretty JSON (two-space indentation, no final newline).
template <class T>
std::string write_combination_document(const T& record);

// Writes a result as a nested value of a larger document (the study and campaign reports).
void write_result_value(translate::json::Writer& w, const MeasurementCombinationResult& result);
// Reads a result nested in another document (the reports that embed fits), with the
// rules of read_combination_document.
bool read_nested_result(translate::json::TextSource& s, MeasurementCombinationResult& out);

}  // namespace kr::combination
