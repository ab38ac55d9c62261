/*
 * Builds error values of the ROOT reader and turns them into text or into the program's general
 * error type. Factories fill only the fields their kind uses; display and debug switch on the kind
 * to decide which fields to read. to_core_error builds on display, so a wording changed there also
 * changes the converted errors.
 */
#include "root/error.hpp"

#include "platform/cancel.hpp"

namespace kr::root {

// The code is kept beside its text so that debug can show the category and value as well.
RootError RootError::io(std::error_code code) {
  RootError e(RootErrorKind::Io, code.message());
  e.io_code_ = code;
  return e;
}

// io_code_ keeps its default value of zero, which debug takes as the sign that only a text is
// known.
RootError RootError::io_message(std::string text) { return RootError(RootErrorKind::Io, std::move(text)); }

RootError RootError::unsupported_version(std::uint32_t version) {
  RootError e(RootErrorKind::UnsupportedVersion, {});
  // The version shares offset_ with the underflow errors; version() narrows it back without loss,
  // because only 32 bits were stored.
  e.offset_ = version;
  return e;
}

RootError RootError::buffer_underflow(std::uint64_t offset, std::uint64_t need, std::uint64_t have) {
  RootError e(RootErrorKind::BufferUnderflow, {});
  e.offset_ = offset;
  e.need_ = need;
  e.have_ = have;
  return e;
}

std::string_view RootError::kind_name(RootErrorKind kind) noexcept {
  switch (kind) {
    case RootErrorKind::Io: return "Io";
    case RootErrorKind::BadMagic: return "BadMagic";
    case RootErrorKind::UnsupportedVersion: return "UnsupportedVersion";
    case RootErrorKind::BufferUnderflow: return "BufferUnderflow";
    case RootErrorKind::KeyNotFound: return "KeyNotFound";
    case RootErrorKind::UnsupportedClass: return "UnsupportedClass";
    case RootErrorKind::Decompression: return "Decompression";
    case RootErrorKind::Deserialization: return "Deserialization";
    case RootErrorKind::BranchNotFound: return "BranchNotFound";
    case RootErrorKind::TreeNotFound: return "TreeNotFound";
    case RootErrorKind::Expression: return "Expression";
    case RootErrorKind::TypeMismatch: return "TypeMismatch";
    case RootErrorKind::HistogramFill: return "HistogramFill";
    case RootErrorKind::Cancelled: return "Cancelled";
  }
  // Reached only by a value outside the enumerators; without a default case, compilers that check
  // enum switches can report a kind that lacks a name.
  return "";
}

std::string RootError::display() const {
  switch (kind_) {
    case RootErrorKind::Io: return "I/O error: " + message_;
    case RootErrorKind::BadMagic: return "not a ROOT file (bad magic)";
    case RootErrorKind::UnsupportedVersion: return "unsupported ROOT version: " + std::to_string(version());
    case RootErrorKind::BufferUnderflow:
      return "unexpected end of buffer at offset " + std::to_string(offset_) + ", need " + std::to_string(need_) +
             " bytes, have " + std::to_string(have_);
    case RootErrorKind::KeyNotFound: return "key not found: " + message_;
    case RootErrorKind::UnsupportedClass: return "unsupported class: " + message_;
    case RootErrorKind::Decompression: return "decompression error: " + message_;
    case RootErrorKind::Deserialization: return "deserialization error: " + message_;
    case RootErrorKind::BranchNotFound: return "branch not found: " + message_;
    case RootErrorKind::TreeNotFound: return "tree not found: " + message_;
    case RootErrorKind::Expression: return "expression error: " + message_;
    case RootErrorKind::TypeMismatch: return "type mismatch: " + message_;
    case RootErrorKind::HistogramFill: return "histogram fill error: " + message_;
    case RootErrorKind::Cancelled: return kr::platform::cancel::cancelled_error().message();
  }
  return message_;
}

namespace {
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quotes and backslashes get a backslash in front; a newline or other control character
    // passes through as it is.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}
}  // namespace

std::string RootError::debug() const {
  std::string out(kind_name(kind_));
  switch (kind_) {
    case RootErrorKind::BadMagic:
    case RootErrorKind::Cancelled: return out;
    case RootErrorKind::UnsupportedVersion: return out + "(" + std::to_string(version()) + ")";
    case RootErrorKind::BufferUnderflow:
      return out + " { offset: " + std::to_string(offset_) + ", need: " + std::to_string(need_) +
             ", have: " + std::to_string(have_) + " }";
    case RootErrorKind::Io:
      // An error code tests true when its value is not zero: value 2 in the system category gives
      // Io(system:2, "..."), while a text alone gives Io("...").
      if (io_code_) {
        return out + "(" + io_code_.category().name() + ":" + std::to_string(io_code_.value()) + ", " +
               quoted(message_) + ")";
      }
      return out + "(" + quoted(message_) + ")";
    default: return out + "(" + quoted(message_) + ")";
  }
}

bool cancel_requested() noexcept { return kr::platform::cancel::cancelled(); }

kr::Error to_core_error(const RootError& e, kr::Error (*make)(std::string), std::string_view context) {
  // Tested first, so a cancelled read uses neither make nor context. For other kinds the context
  // is prepended unchanged and must bring its own separator: "a.root: " with missing key h gives
  // "a.root: key not found: h".
  if (e.kind() == RootErrorKind::Cancelled) return kr::platform::cancel::cancelled_error();
  std::string text(context);
  text += e.display();
  return make(std::move(text));
}

}  // namespace kr::root
