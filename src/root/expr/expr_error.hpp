#pragma once
// Failures of expression compilation and evaluation are the Expression kind of the
// reader's error: compile errors carry the positioned text "line {L}, col {C}: {message}",
// shown as "expression error: line {L}, col {C}: {message}".

#include <cstdint>
#include <string_view>

#include "root/error.hpp"

namespace kr::root::expr {

template <class T>
using ExprResult = RootResult<T>;

// The error for `message` at byte offset `pos` of `source` (limited to its length):
// line = 1 + line feeds before pos; col = 1 + bytes since the last line feed (or pos + 1).
RootError expr_err(std::string_view source, std::uint64_t pos, std::string_view message);

}  // namespace kr::root::expr
