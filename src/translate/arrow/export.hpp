#pragma once
// A built HistFactory model written as Arrow IPC streams: its expected yields per channel
// at a parameter vector, and its parameters.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace arrow {
class RecordBatch;
}

namespace kr::models::histfactory {
class HistFactoryModel;
}

namespace kr::translate::arrow {

class ArrowExportError {
 public:
  static ArrowExportError arrow(std::string arrow_error) { return ArrowExportError("Arrow error: " + arrow_error); }
  const std::string& text() const noexcept { return text_; }

 private:
  explicit ArrowExportError(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

template <class T>
using ExportResult = std::expected<T, ArrowExportError>;

// One row per channel: channel name, "total", expected main-bin yields at `params`.
ExportResult<std::shared_ptr<::arrow::RecordBatch>> yields_to_record_batch(const kr::models::histfactory::HistFactoryModel& model,
                                                                           std::span<const double> params);
// One row per parameter: name, index, value (params[i], else the initial value), bounds, init.
// A params vector shorter than the parameter count is refused.
ExportResult<std::shared_ptr<::arrow::RecordBatch>> parameters_to_record_batch(
    const kr::models::histfactory::HistFactoryModel& model, std::optional<std::span<const double>> params);
// A complete IPC stream (schema, the batch, end-of-stream marker).
ExportResult<std::vector<std::uint8_t>> record_batch_to_ipc(const ::arrow::RecordBatch& batch);

ExportResult<std::vector<std::uint8_t>> yields_to_ipc(const kr::models::histfactory::HistFactoryModel& model,
                                                      std::span<const double> params);
ExportResult<std::vector<std::uint8_t>> parameters_to_ipc(const kr::models::histfactory::HistFactoryModel& model,
                                                          std::optional<std::span<const double>> params);

}  // namespace kr::translate::arrow
