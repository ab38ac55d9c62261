#pragma once
// The error of the typed JSON record reader: a message and the line and column where
// reading stopped (line 0: no position attached).

#include <cstdint>
#include <expected>
#include <string>

#include "core/error.hpp"

namespace kr::translate::json {

struct ReadError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  bool has_position() const { return line != 0; }
  // The message followed by " at line {} column {}" when a position is attached.
  std::string display() const;
  // The core error of kind Json carrying display() and the position.
  core::Error to_core_error() const;

  bool operator==(const ReadError&) const = default;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

}  // namespace kr::translate::json
