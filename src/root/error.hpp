#pragma once
// The failure value of every operation of the ROOT reader and of the expression language.
// Fourteen kinds in a fixed order; each shows as a fixed text with its payload. Cancelled
// ends a read stopped by a cancel request (Ctrl-C); callers turn it into the module's
// cancellation error (to_core_error).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/error.hpp"

namespace kr::root {

enum class RootErrorKind : std::uint8_t {
  Io = 0,
  BadMagic = 1,
  UnsupportedVersion = 2,
  BufferUnderflow = 3,
  KeyNotFound = 4,
  UnsupportedClass = 5,
  Decompression = 6,
  Deserialization = 7,
  BranchNotFound = 8,
  TreeNotFound = 9,
  Expression = 10,
  TypeMismatch = 11,
  HistogramFill = 12,
  Cancelled = 13,
};

class RootError {
 public:
  static RootError io(std::error_code code);
  // An I/O failure known only by its text (for example a NUL byte in a path).
  static RootError io_message(std::string text);
  static RootError bad_magic() { return RootError(RootErrorKind::BadMagic, {}); }
  static RootError unsupported_version(std::uint32_t version);
  static RootError buffer_underflow(std::uint64_t offset, std::uint64_t need, std::uint64_t have);
  static RootError key_not_found(std::string m) { return RootError(RootErrorKind::KeyNotFound, std::move(m)); }
  static RootError unsupported_class(std::string m) {
    return RootError(RootErrorKind::UnsupportedClass, std::move(m));
  }
  static RootError decompression(std::string m) { return RootError(RootErrorKind::Decompression, std::move(m)); }
  static RootError deserialization(std::string m) {
    return RootError(RootErrorKind::Deserialization, std::move(m));
  }
  static RootError branch_not_found(std::string m) { return RootError(RootErrorKind::BranchNotFound, std::move(m)); }
  static RootError tree_not_found(std::string m) { return RootError(RootErrorKind::TreeNotFound, std::move(m)); }
  static RootError expression(std::string m) { return RootError(RootErrorKind::Expression, std::move(m)); }
  static RootError type_mismatch(std::string m) { return RootError(RootErrorKind::TypeMismatch, std::move(m)); }
  static RootError histogram_fill(std::string m) { return RootError(RootErrorKind::HistogramFill, std::move(m)); }
  static RootError cancelled() { return RootError(RootErrorKind::Cancelled, {}); }

  RootErrorKind kind() const noexcept { return kind_; }
  // Payload text of the message kinds (and the I/O text of Io); empty otherwise.
  const std::string& message() const noexcept { return message_; }
  // BufferUnderflow fields.
  std::uint64_t offset() const noexcept { return offset_; }
  std::uint64_t need() const noexcept { return need_; }
  std::uint64_t have() const noexcept { return have_; }
  // UnsupportedVersion payload.
  std::uint32_t version() const noexcept { return static_cast<std::uint32_t>(offset_); }
  // The wrapped operating-system error of Io (empty when only a text is known).
  const std::error_code& io_code() const noexcept { return io_code_; }
  // Only Io reports a cause (the wrapped I/O error).
  bool has_cause() const noexcept { return kind_ == RootErrorKind::Io; }

  // "I/O error: ...", "not a ROOT file (bad magic)", "key not found: ..." and so on.
  std::string display() const;
  // Kind name with its payload, e.g. BufferUnderflow { offset: 10, need: 4, have: 2 }.
  std::string debug() const;

  static std::string_view kind_name(RootErrorKind kind) noexcept;

  bool operator==(const RootError&) const = default;

 private:
  RootError(RootErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  RootErrorKind kind_;
  std::string message_;
  std::uint64_t offset_ = 0;
  std::uint64_t need_ = 0;
  std::uint64_t have_ = 0;
  std::error_code io_code_{};
};

template <class T>
using RootResult = std::expected<T, RootError>;

inline std::unexpected<RootError> root_fail(RootError e) { return std::unexpected<RootError>(std::move(e)); }

// Whether the running call was asked to stop; the readers poll it between baskets and
// between the compressed blocks of a basket.
bool cancel_requested() noexcept;

// The module's error for a failed read: the cancellation error for a Cancelled one, else
// make(context + e.display()) (kr::Error::root_file, kr::Error::validation, ...).
kr::Error to_core_error(const RootError& e, kr::Error (*make)(std::string), std::string_view context = {});

}  // namespace kr::root
