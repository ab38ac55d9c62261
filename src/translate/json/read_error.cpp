/*
 * Turns a ReadError into display text or a core::Error; a line of 0 leaves the message bare.
 */
#include "translate/json/read_error.hpp"

namespace kr::translate::json {

std::string ReadError::display() const {
  if (!has_position()) return message;
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

core::Error ReadError::to_core_error() const {
  // The position is passed on even when line is 0.
  return core::Error::json(display(), core::JsonPosition{line, column});
}

}  // namespace kr::translate::json
