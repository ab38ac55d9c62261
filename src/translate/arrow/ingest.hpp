#pragma once
// Yields and modifiers tables (Arrow record batches) turned into a pyhf Workspace.
//
// The yields table has one row per sample of a channel: `channel`, `sample` (Utf8 or
// LargeUtf8), `yields` (List or LargeList of Float64) and an optional `stat_error` list.
// The modifiers table has one row per modifier of a sample: `channel`, `sample`,
// `modifier_name`, `modifier_type` and the optional lists `data_hi`, `data_lo`, `data`.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <expected>

#include "translate/pyhf/workspace.hpp"

namespace arrow {
class RecordBatch;
class Array;
}  // namespace arrow

namespace kr::translate::arrow {

using RecordBatchPtr = std::shared_ptr<::arrow::RecordBatch>;

struct ArrowIngestConfig {
  std::string poi = "mu";
  std::string measurement_name = "NormalMeasurement";
  // Observed main-bin counts by channel name; other channels observe the sum of their samples.
  std::optional<std::map<std::string, std::vector<double>>> observations;
};

struct RowData {
  std::string channel;
  std::string sample;
  std::vector<double> yields;
  std::optional<std::vector<double>> stat_error;
};

struct ModifierRow {
  std::string channel;
  std::string sample;
  std::string modifier_name;
  std::string modifier_type;
  std::optional<std::vector<double>> data_hi;
  std::optional<std::vector<double>> data_lo;
  std::optional<std::vector<double>> data;
};

class ArrowIngestError {
 public:
  enum class Kind : std::uint8_t { IpcDecode, MissingColumn, WrongType, EmptyYields, InconsistentBins, NullItem };

  static ArrowIngestError ipc_decode(std::string arrow_error);
  static ArrowIngestError missing_column(std::string column);
  static ArrowIngestError wrong_type(std::string column, std::string expected, std::string found);
  static ArrowIngestError empty_yields(std::string channel, std::string sample, std::uint64_t row);
  static ArrowIngestError inconsistent_bins(std::string channel, std::string sample, std::uint64_t expected,
                                            std::uint64_t got);
  // A list cell holding a null item: its slot has no defined value.
  static ArrowIngestError null_item(std::string column, std::string channel, std::string sample, std::uint64_t row);

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }

 private:
  ArrowIngestError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using IngestResult = std::expected<T, ArrowIngestError>;

// The record batches of an Arrow IPC stream held in `bytes`, in order.
IngestResult<std::vector<RecordBatchPtr>> read_ipc_batches(std::span<const std::uint8_t> bytes);

IngestResult<pyhf::Workspace> from_arrow_ipc(std::span<const std::uint8_t> bytes, const ArrowIngestConfig& config);
IngestResult<pyhf::Workspace> from_record_batches(std::span<const RecordBatchPtr> batches,
                                                  const ArrowIngestConfig& config);
IngestResult<pyhf::Workspace> from_record_batches_with_modifiers(std::span<const RecordBatchPtr> yield_batches,
                                                                 std::span<const RecordBatchPtr> modifier_batches,
                                                                 const ArrowIngestConfig& config);

// Checks one batch of the yields (modifiers) table and appends its rows.
IngestResult<void> extract_rows(const ::arrow::RecordBatch& batch, std::vector<RowData>& rows);
IngestResult<void> extract_modifier_rows(const ::arrow::RecordBatch& batch, std::vector<ModifierRow>& rows);

}  // namespace kr::translate::arrow
