/*
 * Builds the I/O and JSON errors and renders an error of any kind as text. display puts a readable
 * prefix before the message, while debug writes the kind name with the quoted message and, where
 * present, the system code.
 */
#include "core/error.hpp"

namespace kr::core {

Error Error::io(std::error_code code) {
  // The text is fetched once here, and the code is kept beside it for io_code and debug.
  Error e(ErrorKind::Io, code.message());
  e.io_code_ = code;
  return e;
}

Error Error::io_message(std::string os_text) { return Error(ErrorKind::Io, std::move(os_text)); }

Error Error::json(std::string reader_message, JsonPosition position) {
  Error e(ErrorKind::Json, std::move(reader_message));
  e.position_ = position;
  return e;
}

std::string_view Error::prefix(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Io: return "I/O error: ";
    case ErrorKind::Json: return "JSON error: ";
    case ErrorKind::Validation: return "Validation error: ";
    case ErrorKind::Computation: return "Computation error: ";
    case ErrorKind::NotImplemented: return "Not implemented: ";
    case ErrorKind::RootFile: return "ROOT file error: ";
    case ErrorKind::Xml: return "XML error: ";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

std::string_view Error::kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Io: return "Io";
    case ErrorKind::Json: return "Json";
    case ErrorKind::Validation: return "Validation";
    case ErrorKind::Computation: return "Computation";
    case ErrorKind::NotImplemented: return "NotImplemented";
    case ErrorKind::RootFile: return "RootFile";
    case ErrorKind::Xml: return "Xml";
  }
  return "";
}

std::string Error::display() const {
  std::string out(prefix(kind_));
  out += message_;
  return out;
}

std::string Error::debug() const {
  std::string out(kind_name(kind_));
  out += "(";
  // Only a nonzero code counts as set, so errors from io_message skip this part.
  if (io_code_) {
    // The wrapped error's own form: category, value and text.
    out += io_code_.category().name();
    out += ':';
    out += std::to_string(io_code_.value());
    out += ", ";
  }
  out += "\"";
  for (char c : message_) {
    // Escaping keeps the end of the quoted text clear: a"b becomes a\"b. Other characters, line
    // breaks included, pass unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

}  // namespace kr::core
