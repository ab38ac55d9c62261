#pragma once
// The one error type of the core libraries. Core code never throws: every
// fallible operation returns kr::Result<T>, which holds the value or an Error.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace kr::core {

enum class ErrorKind : std::uint8_t {
  Io = 0,
  Json = 1,
  Validation = 2,
  Computation = 3,
  NotImplemented = 4,
  RootFile = 5,
  Xml = 6,
};

// Position where a JSON reader stopped (one-based); zero when unknown.
struct JsonPosition {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  bool operator==(const JsonPosition&) const = default;
};

class Error {
 public:
  static Error io(std::error_code code);
  static Error io_message(std::string os_text);
  // `reader_message` is the JSON reader's own text, already ending with the
  // " at line {} column {}" suffix when the position is known.
  static Error json(std::string reader_message, JsonPosition position = {});
  static Error validation(std::string message) { return Error(ErrorKind::Validation, std::move(message)); }
  static Error computation(std::string message) { return Error(ErrorKind::Computation, std::move(message)); }
  static Error not_implemented(std::string message) { return Error(ErrorKind::NotImplemented, std::move(message)); }
  static Error root_file(std::string message) { return Error(ErrorKind::RootFile, std::move(message)); }
  static Error xml(std::string message) { return Error(ErrorKind::Xml, std::move(message)); }

  ErrorKind kind() const noexcept { return kind_; }
  // Payload text without the kind prefix.
  const std::string& message() const noexcept { return message_; }
  const JsonPosition& json_position() const noexcept { return position_; }
  // The wrapped operating-system error of Io (empty for io_message and other kinds).
  const std::error_code& io_code() const noexcept { return io_code_; }
  // Io and Json wrap an underlying error; the message kinds have no cause.
  bool has_cause() const noexcept { return kind_ == ErrorKind::Io || kind_ == ErrorKind::Json; }

  // "Validation error: {message}" and the other kind prefixes.
  std::string display() const;
  // Kind name with the payload in parentheses, e.g. Validation("msg").
  std::string debug() const;

  static std::string_view prefix(ErrorKind kind) noexcept;
  static std::string_view kind_name(ErrorKind kind) noexcept;

  bool operator==(const Error&) const = default;

 private:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  ErrorKind kind_;
  std::string message_;
  JsonPosition position_{};
  std::error_code io_code_{};
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function returning Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace kr::core

namespace kr {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::fail;
}  // namespace kr
