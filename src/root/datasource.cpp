/*
 * Presents a ROOT file as one byte span, backed either by a memory map or by a vector the object
 * owns. Each object is the sole owner of its mapping: moves hand it over, and release() unmaps it
 * on destruction or before an assignment. Spans from bytes() own nothing and must not outlive the
 * backing storage.
 */
#include "root/datasource.hpp"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/regular_file.hpp"

namespace kr::root {

RootResult<DataSource> DataSource::map_file(const std::string& path) {
  // A C string ends at its first NUL, so a system call would see a shorter path.
  if (path.find('\0') != std::string::npos) {
    return root_fail(RootError::io_message("file name contained an unexpected NUL byte"));
  }
  // A FIFO or device named as a file is refused instead of blocking the caller.
  int os_error = 0;
  auto opened = platform::open_regular_file(path, &os_error);
  if (!opened) {
    if (os_error != 0) return root_fail(RootError::io(std::error_code(os_error, std::system_category())));
    return root_fail(RootError::io_message(std::move(opened.error())));
  }
  const int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int e = errno;
    ::close(fd);
    return root_fail(RootError::io(std::error_code(e, std::system_category())));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_size < 0 || size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    ::close(fd);
    return root_fail(RootError::io_message("memory map length overflows isize"));
  }
  DataSource ds;
  ds.kind_ = Kind::Mmap;
  ds.len_ = size;
  // An empty file is mapped with length 1 (a zero-length mapping is refused) and read as empty.
  ds.map_len_ = size == 0 ? 1 : size;
  void* p = ::mmap(nullptr, ds.map_len_, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    const int e = errno;
    ::close(fd);
    return root_fail(RootError::io(std::error_code(e, std::system_category())));
  }
  ::close(fd);
  // Set only once the mapping succeeded, so on the error return above the destructor of ds finds
  // null and unmaps nothing. The mapping outlives the closed descriptor.
  ds.map_ = p;
  return ds;
}

DataSource DataSource::from_bytes(std::vector<std::uint8_t> bytes) {
  DataSource ds;
  ds.kind_ = Kind::Bytes;
  ds.owned_ = std::move(bytes);
  return ds;
}

// Leaves the source with a null map, so that its destructor does not unmap the pages handed over
// here.
DataSource::DataSource(DataSource&& other) noexcept
    : kind_(other.kind_),
      map_(std::exchange(other.map_, nullptr)),
      map_len_(std::exchange(other.map_len_, 0)),
      len_(std::exchange(other.len_, 0)),
      owned_(std::move(other.owned_)) {}

DataSource& DataSource::operator=(DataSource&& other) noexcept {
  if (this != &other) {
    release();
    kind_ = other.kind_;
    map_ = std::exchange(other.map_, nullptr);
    map_len_ = std::exchange(other.map_len_, 0);
    len_ = std::exchange(other.len_, 0);
    owned_ = std::move(other.owned_);
  }
  return *this;
}

DataSource::~DataSource() { release(); }

void DataSource::release() noexcept {
  // Unmapping needs map_len_, not len_: for an empty file these are 1 and 0, and munmap refuses
  // length 0. Clearing map_ afterwards makes a second call harmless.
  if (map_ != nullptr) ::munmap(map_, map_len_);
  map_ = nullptr;
  map_len_ = 0;
  len_ = 0;
}

std::span<const std::uint8_t> DataSource::bytes() const noexcept {
  if (kind_ == Kind::Mmap) {
    if (map_ == nullptr) return {};
    return {static_cast<const std::uint8_t*>(map_), len_};
  }
  return {owned_.data(), owned_.size()};
}

}  // namespace kr::root
