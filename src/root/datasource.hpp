#pragma once
// The image of a ROOT file: a read-only shared memory map of the whole file, or an owned
// byte vector. Either way the reader sees one contiguous, immutable byte slice.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "root/error.hpp"

namespace kr::root {

class DataSource {
 public:
  enum class Kind { Mmap, Bytes };

  // Maps the whole file read-only and shared; the descriptor is closed before returning.
  static RootResult<DataSource> map_file(const std::string& path);
  static DataSource from_bytes(std::vector<std::uint8_t> bytes);

  DataSource(DataSource&& other) noexcept;
  DataSource& operator=(DataSource&& other) noexcept;
  DataSource(const DataSource&) = delete;
  DataSource& operator=(const DataSource&) = delete;
  ~DataSource();

  Kind kind() const noexcept { return kind_; }
  std::span<const std::uint8_t> bytes() const noexcept;

 private:
  DataSource() = default;
  void release() noexcept;

  Kind kind_ = Kind::Bytes;
  void* map_ = nullptr;       // Mmap: start of the mapping
  std::uint64_t map_len_ = 0;  // Mmap: mapped length (at least 1)
  std::uint64_t len_ = 0;      // Mmap: the file's length when opened
  std::vector<std::uint8_t> owned_;
};

}  // namespace kr::root
