#pragma once
// Failure value of expression compilation and evaluation. `message` holds the
// positioned text "line {L}, col {C}: {message}" for compile errors; the reader's
// error type shows it as its Expression kind, "expression error: " + message.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kr::root::expr {

struct ExprError {
  std::string message;

  std::string display() const { return "expression error: " + message; }
  bool operator==(const ExprError&) const = default;
};

template <class T>
using ExprResult = std::expected<T, ExprError>;

// The error for `message` at byte offset `pos` of `source` (limited to its length):
// line = 1 + line feeds before pos; col = 1 + bytes since the last line feed (or pos + 1).
ExprError expr_err(std::string_view source, std::uint64_t pos, std::string_view message);

}  // namespace kr::root::expr
