/*
 * Maps a Parquet file into memory, decodes it into record batches and passes these to the ingest
 * step, which builds the workspace. Both entry points go through read_parquet_mmap, where a failed
 * read gets its file's path; ingest errors get none, since by then reading has succeeded. Failures
 * come back as ParquetError values, and exceptions thrown while opening or decoding are turned
 * into them.
 */
#include "translate/arrow/parquet.hpp"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/try.hpp"
#include "platform/regular_file.hpp"

namespace kr::translate::arrow {
namespace {

std::string os_error_text(int err) { return std::error_code(err, std::system_category()).message(); }

// A read-only shared mapping of a whole file, released with the buffer.
class MappedBuffer final : public ::arrow::Buffer {
 public:
  MappedBuffer(const std::uint8_t* data, int64_t size) : ::arrow::Buffer(data, size) {}
  ~MappedBuffer() override {
    if (size_ > 0) ::munmap(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(size_));
  }
};

ParquetResult<std::shared_ptr<::arrow::Buffer>> map_file(const std::string& path) {
  // The system calls take a path that ends at its first NUL, so the rest of such a name would be
  // silently dropped.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(ParquetError::io("file name contained an unexpected NUL byte"));
  }
  auto opened = kr::platform::open_regular_file(path);
  if (!opened) return std::unexpected(ParquetError::io(std::move(opened.error())));
  const int fd = *opened;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(ParquetError::io(os_error_text(err)));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero. An empty file becomes an empty buffer with no mapping, which
  // the destructor knows by its size.
  if (size == 0) {
    ::close(fd);
    return std::make_shared<MappedBuffer>(nullptr, 0);
  }
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  // The mapping outlives the descriptor, which can be closed at once on both outcomes. The value
  // of err means something only if mmap failed.
  const int err = errno;
  ::close(fd);
  if (data == MAP_FAILED) return std::unexpected(ParquetError::io(os_error_text(err)));
  return std::make_shared<MappedBuffer>(static_cast<const std::uint8_t*>(data), static_cast<int64_t>(size));
}

ParquetResult<std::vector<RecordBatchPtr>> read_batches(const std::string& path) {
  auto buffer = map_file(path);
  KR_TRY(buffer);
  auto input = std::make_shared<::arrow::io::BufferReader>(*buffer);
  // The batch reader reads through the file reader, which must outlive it.
  std::unique_ptr<::parquet::arrow::FileReader> file_reader;
  // Declared after file_reader and therefore destroyed before it.
  std::unique_ptr<::arrow::RecordBatchReader> reader;
  try {
    auto file = ::parquet::arrow::OpenFile(input, ::arrow::default_memory_pool());
    if (!file.ok()) return std::unexpected(ParquetError::parquet(file.status().message()));
    file_reader = std::move(*file);
    auto batches = file_reader->GetRecordBatchReader();
    if (!batches.ok()) return std::unexpected(ParquetError::parquet(batches.status().message()));
    reader = std::move(*batches);
  } catch (const std::exception& e) {  // the Parquet reader may throw on a corrupt footer
    return std::unexpected(ParquetError::parquet(e.what()));
  }
  std::vector<RecordBatchPtr> out;
  while (true) {
    std::shared_ptr<::arrow::RecordBatch> batch;
    ::arrow::Status st;
    // Data pages are decoded here, so a damaged one can still throw after a clean open. Such
    // failures are of kind Arrow, those of the opening of kind Parquet.
    try {
      st = reader->ReadNext(&batch);
    } catch (const std::exception& e) {
      return std::unexpected(ParquetError::arrow(e.what()));
    }
    if (!st.ok()) return std::unexpected(ParquetError::arrow(st.message()));
    // A null batch with an OK status marks the end; a file without batches yields an empty vector.
    if (!batch) break;
    out.push_back(std::move(batch));
  }
  return out;
}

}  // namespace

ParquetResult<std::vector<RecordBatchPtr>> read_parquet_mmap(const std::string& path) {
  auto batches = read_batches(path);
  if (!batches) return std::unexpected(std::move(batches.error()).in_file(path));
  return batches;
}

ParquetResult<pyhf::Workspace> from_parquet(const std::string& path, const ArrowIngestConfig& config) {
  auto batches = read_parquet_mmap(path);
  KR_TRY(batches);
  auto ws = from_record_batches(*batches, config);
  if (!ws) return std::unexpected(ParquetError::ingest(ws.error()));
  return std::move(*ws);
}

ParquetResult<pyhf::Workspace> from_parquet_with_modifiers(const std::string& yields_path,
                                                           const std::string& modifiers_path,
                                                           const ArrowIngestConfig& config) {
  // The yields are read first, so if neither file can be read the error names the yields file.
  auto yields = read_parquet_mmap(yields_path);
  KR_TRY(yields);
  auto modifiers = read_parquet_mmap(modifiers_path);
  KR_TRY(modifiers);
  auto ws = from_record_batches_with_modifiers(*yields, *modifiers, config);
  if (!ws) return std::unexpected(ParquetError::ingest(ws.error()));
  return std::move(*ws);
}

}  // namespace kr::translate::arrow
