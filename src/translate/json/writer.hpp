#pragma once
// JSON text writer for records, pretty (two-space indentation, one member or element per
// line, "[]" and "{}" for empty containers, no final newline) or compact (no whitespace).
// Numbers go through the platform's JSON number text (shortest round-trip digits,
// non-finite as null); texts are escaped as JSON requires and otherwise copied as UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "translate/json/value.hpp"

namespace kr::translate::json {

class Writer {
 public:
  explicit Writer(bool pretty);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next object member.
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void number(double v);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void string(std::string_view s);
  // A generic value: integers as integers, other numbers as number(), objects in
  // ascending byte order of their keys.
  void value(const Value& v);
  void numbers(const std::vector<double>& values);

  // Non-finite floats as the strings "NaN", "inf" and "-inf" instead of null.
  void set_non_finite_text(bool on) { non_finite_text_ = on; }
  // An optional text: the value, null when none, or nothing at all (key included) when
  // none and `omit_when_none`.
  void optional_string(std::string_view k, const std::optional<std::string>& v, bool omit_when_none);
  void optional_number(std::string_view k, const std::optional<double>& v);

  // Room for `bytes` of text, so that a large document grows its buffer once.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  bool pretty_;
  std::string out_;
  // One entry per open container: whether it already holds a member or element.
  std::vector<bool> has_items_;
  bool after_key_ = false;
  bool non_finite_text_ = false;
};

// Appends s as a JSON string literal.
void append_escaped(std::string& out, std::string_view s);

}  // namespace kr::translate::json
