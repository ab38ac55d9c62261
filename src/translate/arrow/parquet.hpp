#pragma once
// Parquet files of the yields and modifiers tables, read through a memory map of the whole
// file and converted like Arrow record batches.

#include <cstdint>
#include <string>
#include <vector>

#include "translate/arrow/ingest.hpp"

namespace kr::translate::arrow {

class ParquetError {
 public:
  enum class Kind : std::uint8_t { Parquet, Arrow, Io, Ingest };

  static ParquetError parquet(std::string reader_error) {
    return {Kind::Parquet, "Parquet read/write error: " + reader_error};
  }
  static ParquetError arrow(std::string arrow_error) { return {Kind::Arrow, "Arrow error: " + arrow_error}; }
  static ParquetError io(std::string os_error) { return {Kind::Io, "IO error: " + os_error}; }
  static ParquetError ingest(const ArrowIngestError& e) { return {Kind::Ingest, "Ingest error: " + e.text()}; }

  // The same error, told of the file it came from (the reading of one file failed).
  ParquetError in_file(std::string path) && {
    path_ = std::move(path);
    return std::move(*this);
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  // The file whose reading failed (any kind but Ingest: those are errors of the tables' contents).
  const std::string& path() const noexcept { return path_; }

 private:
  ParquetError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::string path_;
};

template <class T>
using ParquetResult = std::expected<T, ParquetError>;

// All record batches of a Parquet file, in order. A failure carries the path.
ParquetResult<std::vector<RecordBatchPtr>> read_parquet_mmap(const std::string& path);

ParquetResult<pyhf::Workspace> from_parquet(const std::string& path, const ArrowIngestConfig& config);
ParquetResult<pyhf::Workspace> from_parquet_with_modifiers(const std::string& yields_path,
                                                           const std::string& modifiers_path,
                                                           const ArrowIngestConfig& config);

}  // namespace kr::translate::arrow
