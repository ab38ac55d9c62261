/*
 * Turns a byte offset into a readable line and column by scanning the source up to it, then wraps
 * the text as an expression error.
 */
#include "root/expr/expr_error.hpp"

#include <algorithm>
#include <string>

namespace kr::root::expr {

RootError expr_err(std::string_view source, std::uint64_t pos, std::string_view message) {
  const std::size_t p = static_cast<std::size_t>(std::min<std::uint64_t>(pos, source.size()));
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < p; ++i) {
    if (source[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const std::uint64_t col = static_cast<std::uint64_t>(p - line_start) + 1;
  std::string text = "line " + std::to_string(line) + ", col " + std::to_string(col) + ": ";
  text.append(message);
  return RootError::expression(std::move(text));
}

}  // namespace kr::root::expr
