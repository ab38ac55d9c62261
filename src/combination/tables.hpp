#pragma once
// Specifications built from delimited tables (measurements, statistical covariance,
// systematics, correlations) and from a YAML or JSON manifest that names the table files.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "combination/records.hpp"
#include "core/error.hpp"

namespace kr::combination {

// The comma (44) or the tab (9): the tab when the first non-blank line holds a tab and no
// comma.
char infer_table_delimiter(std::string_view text) noexcept;

// The records of a delimited text: double-quoted fields (a doubled quote is one quote),
// records ending at LF, CR or CR LF, empty lines skipped, every field trimmed of Unicode
// white space, every record as wide as the first. `line` and `byte` are where each record
// starts. Splitting stops at the first malformed record: `error` then holds the reader's
// text and `records` the records before it.
struct TableRecord {
  std::vector<std::string> fields;
  std::size_t line = 0;
  std::size_t byte = 0;
};
struct TableRecords {
  std::vector<TableRecord> records;
  std::optional<std::string> error;
};
TableRecords split_table_records(std::string_view text, char delimiter);

// A table cell as a float: optional sign, decimal digits with optional fraction and
// exponent, or inf, infinity, nan in any case.
Result<double> parse_table_float(std::string_view cell);

Result<std::vector<SystematicSource>> parse_systematics_tables(const std::optional<std::string>& systematics,
                                                               const std::optional<std::string>& correlations,
                                                               const std::vector<std::string>& measurement_names);

Result<MeasurementCombinationSpec> build_measurement_combination_spec_from_tables(
    std::string_view poi, std::string_view measurements_table, std::string_view stat_covariance_table,
    const std::optional<std::string>& systematics_table, const std::optional<std::string>& correlations_table);

Result<std::string> resolve_measurement_combination_manifest_path(std::string_view base_dir, std::string_view entry);

Result<MeasurementCombinationSpec> build_measurement_combination_spec_from_manifest_path(std::string_view path);

}  // namespace kr::combination
