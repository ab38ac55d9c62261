// Value readers of the typed JSON reader: scalars, pairs, generic values, name values and
// tagged unions, from text and from buffered values; descriptions of values found.
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/number_text.hpp"
#include "translate/json/reader.hpp"
#include "translate/json/yaml_scalar.hpp"

namespace kr::translate::json {

// --- descriptions ----------------------------------------------------------------------------

std::string description_float(double v) {
  // Drops the plus sign of a positive exponent, so the text "1e+20" becomes "1e20". Negative
  // exponents and plain decimals contain no "e+" and pass through as json_number wrote them.
  std::string s = platform::json_number(v);
  const auto pos = s.find("e+");
  if (pos != std::string::npos) s.erase(pos + 1, 1);
  return s;
}

std::string describe_number(const Number& n, bool floats_as_written) {
  switch (n.kind) {
    case Number::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::F64:
      return "floating point `" + (floats_as_written ? platform::json_number(n.f) : description_float(n.f)) + "`";
  }
  return {};
}

std::string describe_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "string \"";
  for (char ch : s) {
    // The cast matters where char is signed: a byte from 0x80 up would otherwise be negative, pass
    // the c < 0x20 test and give a wrong index into kHex.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string describe(const Content& c) {
  switch (c.kind) {
    case Content::Kind::Null: return "null";
    case Content::Kind::Bool: return c.boolean ? "boolean `true`" : "boolean `false`";
    case Content::Kind::Number: return describe_number(c.number);
    case Content::Kind::String: return describe_string(c.text);
    case Content::Kind::Seq: return "sequence";
    case Content::Kind::Map: return "map";
  }
  return {};
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

// Words the list by its length: `a` for one name, `a` or `b` for two, and one of `a`, `b`, `c`
// from three on. It has no wording for an empty list, which is why unknown_variant answers a count
// of zero itself.
std::string one_of(const std::string_view* names, std::size_t count) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (count == 1) return tick(names[0]);
  if (count == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

namespace {
std::string unknown_variant(std::string_view text, const std::string_view* names, std::size_t count) {
  if (count == 0) return "unknown variant `" + std::string(text) + "`, there are no variants";
  return "unknown variant `" + std::string(text) + "`, expected " + one_of(names, count);
}

// Converts depth first and keeps the number kind, so an unsigned integer, a signed integer and a
// float stay distinct in the resulting tree.
nlohmann::json to_json(const Content& c) {
  switch (c.kind) {
    case Content::Kind::Null: return nullptr;
    case Content::Kind::Bool: return c.boolean;
    case Content::Kind::Number:
      switch (c.number.kind) {
        case Number::Kind::U64: return c.number.u;
        case Number::Kind::I64: return c.number.i;
        case Number::Kind::F64: return c.number.f;
      }
      return nullptr;
    case Content::Kind::String: return c.text;
    case Content::Kind::Seq: {
      // Starting from array() rather than a default json keeps an empty sequence as [] instead of
      // null. The map case starts from object() for the same reason.
      nlohmann::json out = nlohmann::json::array();
      for (const Content& item : c.items) out.push_back(to_json(item));
      return out;
    }
    case Content::Kind::Map: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, value] : c.members) out[key] = to_json(value);  // later wins
      return out;
    }
  }
  return nullptr;
}
}  // namespace

Value to_value(const Content& c) { return Value(to_json(c)); }

namespace detail {
std::string length_text(std::string_view type_text, std::size_t n) {
  std::string out(type_text);
  out += " with ";
  out += std::to_string(n);
  out += n == 1 ? " element" : " elements";
  return out;
}
}  // namespace detail

// --- scalars from text ---------------------------------------------------------------------

bool read_value(TextSource& s, std::string& out) {
  const int b = s.peek_ws();
  if (b < 0) return s.fail_peek("EOF while parsing a value");
  if (b != '"') return s.invalid_type("a string");
  // The opening quote is consumed here, so parse_string begins at the first byte of the text. A
  // value of another type is refused before anything but white space is passed.
  s.eat();
  out.clear();
  return s.parse_string(out);
}

bool read_value(TextSource& s, bool& out) {
  const int b = s.peek_ws();
  if (b < 0) return s.fail_peek("EOF while parsing a value");
  if (b == 't') {
    s.eat();
    // The first letter decides the value and out is set before the rest of the word is checked.
    // When the call returns false, out may therefore already have changed and must not be used.
    out = true;
    return s.parse_ident("rue");
  }
  if (b == 'f') {
    s.eat();
    out = false;
    return s.parse_ident("alse");
  }
  return s.invalid_type("a boolean");
}

bool read_value(TextSource& s, double& out) {
  const int b = s.peek_ws();
  if (b < 0) return s.fail_peek("EOF while parsing a value");
  bool at = false;
  // parse_non_finite gets the first look, ahead of the branches for null, quoted text and digits.
  // It reports through `at` that it has filled out, and a false return means the read has already
  // failed.
  if (!s.parse_non_finite(at, out)) return false;
  if (at) return true;
  // Null counts as NaN only when the source asks for it. Otherwise it falls through to the type
  // error below, as do quoted numbers when non_finite_text() is off.
  if (b == 'n' && s.null_as_nan()) {
    s.eat();
    if (!s.parse_ident("ull")) return false;
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (b == '"' && s.non_finite_text()) {
    s.eat();
    std::string text;
    if (!s.parse_string(text)) return false;
    // The comparison is exact, so "NaN", "inf" and "-inf" are accepted, while "Infinity" or "nan"
    // is an error. The string has been consumed by then, so the message is built from the saved
    // text.
    if (text == "NaN") {
      out = std::numeric_limits<double>::quiet_NaN();
    } else if (text == "inf") {
      out = std::numeric_limits<double>::infinity();
    } else if (text == "-inf") {
      out = -std::numeric_limits<double>::infinity();
    } else {
      s.fail(invalid_type_message(describe_string(text), "f64"));
      return s.fix_position();
    }
    return true;
  }
  if (b != '-' && !(b >= '0' && b <= '9')) return s.invalid_type("f64");
  Number n;
  if (!s.parse_number(n)) return false;
  out = n.as_double();
  return true;
}

namespace {
// Shared by the u64 and usize readers, which differ only in the expected name. The number is
// parsed in full first, and its kind then picks the message: -1 held as I64 is an invalid value,
// while 1.5 held as F64 is an invalid type. An F64 is refused even if it is a whole number.
bool read_unsigned(TextSource& s, std::uint64_t& out, std::string_view expected) {
  const int b = s.peek_ws();
  if (b < 0) return s.fail_peek("EOF while parsing a value");
  if (b != '-' && !(b >= '0' && b <= '9')) return s.invalid_type(expected);
  Number n;
  if (!s.parse_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::U64: out = n.u; return true;
    case Number::Kind::I64:
      s.fail("invalid value: " + describe_number(n, s.floats_as_written()) + ", expected " + std::string(expected));
      return s.fix_position();
    case Number::Kind::F64:
      s.fail(invalid_type_message(describe_number(n, s.floats_as_written()), expected));
      return s.fix_position();
  }
  return false;
}
}  // namespace

bool read_value(TextSource& s, std::uint64_t& out) { return read_unsigned(s, out, "u64"); }
bool read_value(TextSource& s, Usize& out) { return read_unsigned(s, out.value, "usize"); }

bool read_value(TextSource& s, Value& out) { return s.parse_value(out); }

bool read_value(TextSource& s, std::array<double, 2>& out) {
  const int b = s.peek_ws();
  if (b < 0) return s.fail_peek("EOF while parsing a value");
  if (b != '[') return s.invalid_type("an array of length 2");
  if (!s.enter()) return false;
  s.eat();
  bool ok = true;
  bool first = true;
  // Reads at most two elements and leaves anything after them to end_seq. With [1] the second pass
  // finds no element and reports invalid length 1.
  for (std::size_t i = 0; i < 2 && ok; ++i) {
    bool has = false;
    if (!s.seq_next(first, has)) {
      ok = false;
    } else if (!has) {
      ok = s.fail("invalid length " + std::to_string(i) + ", expected an array of length 2");
    } else {
      ok = read_value(s, out[i]);
    }
  }
  // Reached on success and on failure alike, so each successful enter() is matched by one leave().
  // Returning from inside the loop would break that balance.
  s.leave();
  return s.end_seq(ok) || s.fix_position();
}

// --- positions and paths of buffered values -------------------------------------------------

namespace {
// Paths grow from the inside out while a failed read returns through its callers. Starting from
// "x", the segment "[2]" gives "[2].x" and then "items" gives "items[2].x"; the dot is left out
// before a bracket.
void prefix_path(std::string& path, std::string segment) {
  if (!path.empty()) {
    if (path[0] != '[') segment += '.';
    segment += path;
  }
  path = std::move(segment);
}

// A YAML scalar that takes its type from its plain text, or from the tag `tag` on a
// literal block scalar.
bool plain_or_tagged_literal(const Content& v, Content::Tag tag) {
  // A scalar in any other style fails whatever its tag, so quoted text does not become a boolean
  // or a float.
  return v.style == Content::Style::Plain || (v.style == Content::Style::Literal && v.tag == tag);
}
}  // namespace

bool ContentContext::within(std::string_view key, const Content& v) {
  if (v.line == 0) return false;
  locate(v);
  prefix_path(path, std::string(key));
  return false;
}

bool ContentContext::within(std::size_t index, const Content& v) {
  if (v.line == 0) return false;
  locate(v);
  prefix_path(path, "[" + std::to_string(index) + "]");
  return false;
}

namespace detail {
// Lets a buffered value outside a document name a field by its number. An index past the end is
// not an error: with n = 3, key 1 gives 1 and key 7 gives 3, which the caller must handle as no
// field. Clamping before the cast also keeps large keys from being cut down to a valid index.
// m.value.key_node must be set, as it is dereferenced at once.
bool key_position(ContentContext& c, const ContentMember& m, std::size_t n, std::size_t& index) {
  const Content& k = *m.value.key_node;
  if (!c.document && k.kind == Content::Kind::Number && k.number.kind == Number::Kind::U64) {
    index = k.number.u < n ? static_cast<std::size_t>(k.number.u) : n;
    return true;
  }
  return c.fail(invalid_type_message(describe(k), "field identifier"));
}
}  // namespace detail

// The return value tells whether the check succeeded, and is_null carries the answer. Only plain
// scalars can be null: untagged ones when empty or spelled as null, and those tagged Null when the
// text agrees, with an error if it doesn't. Any other tag means not null.
bool document_null(ContentContext& c, const Content& v, bool& is_null) {
  is_null = false;
  if (v.style != Content::Style::Plain) return true;
  if (v.tag == Content::Tag::Null) {
    if (!yaml::is_null(v.text)) return c.fail("invalid value: " + describe_string(v.text) + ", expected null");
    is_null = true;
    return true;
  }
  is_null = v.tag == Content::Tag::None && (v.text.empty() || yaml::is_null(v.text));
  return true;
}

namespace {
// Range check of a narrow integer field: out-of-range integers are invalid values, numbers
// written with a fraction or exponent are invalid types.
template <class Int>
bool narrow_integer(const Number& n, std::string_view expected, Int& out, std::string& error) {
  // Both bounds are held as int64, so Int must be a type whose whole range fits there. For int32,
  // 2147483647 is accepted and 2147483648 is an invalid value; for uint32, lo is 0, so -1 is
  // refused. The I64 branch tests only the lower bound and relies on positive integers arriving as
  // U64.
  constexpr std::int64_t lo = std::numeric_limits<Int>::min();
  constexpr std::int64_t hi = std::numeric_limits<Int>::max();
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u <= static_cast<std::uint64_t>(hi)) {
        out = static_cast<Int>(n.u);
        return true;
      }
      break;
    case Number::Kind::I64:
      if (n.i >= lo) {
        out = static_cast<Int>(n.i);
        return true;
      }
      break;
    case Number::Kind::F64: error = invalid_type_message(describe_number(n), expected); return false;
  }
  error = "invalid value: " + describe_number(n) + ", expected " + std::string(expected);
  return false;
}

// Parses the number at full width first and narrows it afterwards, so an integer too large for Int
// is reported with its real digits. narrow_integer only fills in the message; recording it and
// setting the position is done here.
template <class Int>
bool read_narrow(TextSource& s, std::string_view expected, Int& out) {
  const int b = s.peek_ws();
  if (b < 0) return s.fail_peek("EOF while parsing a value");
  if (b != '-' && !(b >= '0' && b <= '9')) return s.invalid_type(expected);
  Number n;
  if (!s.parse_number(n)) return false;
  std::string error;
  if (narrow_integer(n, expected, out, error)) return true;
  s.fail(std::move(error));
  return s.fix_position();
}

template <class Int>
bool read_narrow(ContentContext& c, const Content& v, std::string_view expected, Int& out) {
  if (v.kind != Content::Kind::Number) return c.fail(invalid_type_message(describe(v), expected));
  std::string error;
  return narrow_integer(v.number, expected, out, error) || c.fail(std::move(error));
}

constexpr U128 kU128Max = ~static_cast<U128>(0);

// Appends one decimal digit; false when the value would pass 2^128 - 1.
bool push_digit(U128& value, unsigned d) {
  // The test comes before the multiplication because unsigned arithmetic would wrap silently. On a
  // scale where the maximum is 255 and value is 25, digit 5 passes, since (255 - 5) / 10 is 25,
  // and gives 255; digit 6 fails, since (255 - 6) / 10 is 24.
  if (value > (kU128Max - d) / 10) return false;
  value = value * 10 + d;
  return true;
}
}  // namespace

bool read_value(TextSource& s, std::int32_t& out) { return read_narrow(s, "i32", out); }
bool read_value(TextSource& s, std::uint32_t& out) { return read_narrow(s, "u32", out); }

bool read_value(TextSource& s, U128& out) {
  // The digits are taken from the text itself, so no precision is lost; a fraction or an
  // exponent is not part of the number and is left for the enclosing value to refuse.
  const int b = s.peek_ws();
  if (b < 0) return s.fail_peek("EOF while parsing a value");
  if (b == '-') return s.fail_peek("number out of range");
  if (!(b >= '0' && b <= '9')) return s.fail_peek("invalid number");
  s.eat();
  U128 value = static_cast<U128>(b - '0');
  // A leading zero must stand alone: "0" ends the number here, and "07" is an invalid number.
  if (b == '0') {
    if (s.peek() >= '0' && s.peek() <= '9') return s.fail_peek("invalid number");
    out = 0;
    return true;
  }
  while (s.peek() >= '0' && s.peek() <= '9') {
    const unsigned d = static_cast<unsigned>(s.peek() - '0');
    s.eat();
    // out is assigned only after the last digit, so a number that overflows leaves the caller's
    // value unchanged.
    if (!push_digit(value, d)) return s.fail_here("number out of range");
  }
  out = value;
  return true;
}

// --- scalars from buffered values ------------------------------------------------------------

bool read_value(ContentContext& c, const Content& v, std::string& out) {
  // In a document every YAML scalar can be read as text, whatever its style or tag, so a plain 12
  // gives "12". Elsewhere the buffered value must already be a string.
  if (c.document && v.is_yaml_scalar()) {
    out = v.text;
    return true;
  }
  if (v.kind != Content::Kind::String) return c.fail(invalid_type_message(describe(v), "a string"));
  out = v.text;
  return true;
}

bool read_value(ContentContext& c, const Content& v, bool& out) {
  // A document scalar is judged by its style, tag and text, not by v.kind, which serves only to
  // word the error. The reader for double follows the same pattern with the Float tag.
  if (c.document) {
    if (plain_or_tagged_literal(v, Content::Tag::Bool) && yaml::parse_bool(v.text, out)) return true;
    return c.fail(invalid_type_message(describe(v), "a boolean"));
  }
  if (v.kind != Content::Kind::Bool) return c.fail(invalid_type_message(describe(v), "a boolean"));
  out = v.boolean;
  return true;
}

bool read_value(ContentContext& c, const Content& v, double& out) {
  if (c.document) {
    if (plain_or_tagged_literal(v, Content::Tag::Float) && yaml::parse_f64(v.text, out)) return true;
    return c.fail(invalid_type_message(describe(v), "f64"));
  }
  if (v.kind != Content::Kind::Number) return c.fail(invalid_type_message(describe(v), "f64"));
  out = v.number.as_double();
  return true;
}

namespace {
// Goes by v.kind in documents too, unlike the boolean and float readers. An F64 leaves the inner
// switch and shares the invalid type message with values that aren't numbers.
bool read_unsigned(ContentContext& c, const Content& v, std::uint64_t& out, std::string_view expected) {
  if (v.kind == Content::Kind::Number) {
    switch (v.number.kind) {
      case Number::Kind::U64: out = v.number.u; return true;
      case Number::Kind::I64: return c.fail("invalid value: " + describe_number(v.number) + ", expected " + std::string(expected));
      case Number::Kind::F64: break;
    }
  }
  return c.fail(invalid_type_message(describe(v), expected));
}
}  // namespace

bool read_value(ContentContext& c, const Content& v, std::uint64_t& out) { return read_unsigned(c, v, out, "u64"); }
bool read_value(ContentContext& c, const Content& v, Usize& out) { return read_unsigned(c, v, out.value, "usize"); }

bool read_value(ContentContext& c, const Content& v, Value& out) {
  out = to_value(v);
  return true;
}

bool read_value(ContentContext& c, const Content& v, std::array<double, 2>& out) {
  // An empty plain scalar in a document stands for an empty sequence. It passes the type check
  // and, having no items, fails in the loop with invalid length 0 instead of an invalid type.
  const bool empty = c.document && v.is_empty_plain();
  if (v.kind != Content::Kind::Seq && !empty)
    return c.fail(invalid_type_message(describe(v), "an array of length 2"));
  for (std::size_t i = 0; i < 2; ++i) {
    if (i >= v.items.size())
      return c.fail("invalid length " + std::to_string(i) + ", expected an array of length 2");
    if (!read_value(c, v.items[i], out[i])) return c.within(i, v.items[i]);
  }
  // The whole sequence is buffered, so the message can give the real length, such as invalid
  // length 3. This test runs after the elements are read, so a bad element among the first two is
  // reported before the excess length.
  if (v.items.size() > 2)
    return c.fail("invalid length " + std::to_string(v.items.size()) +
                  (c.document ? ", expected sequence of 2 elements" : ", expected 2 elements in sequence"));
  return true;
}

bool read_value(ContentContext& c, const Content& v, std::int32_t& out) { return read_narrow(c, v, "i32", out); }
bool read_value(ContentContext& c, const Content& v, std::uint32_t& out) { return read_narrow(c, v, "u32", out); }

bool read_value(ContentContext& c, const Content& v, U128& out) {
  if (v.kind != Content::Kind::Number) return c.fail(invalid_type_message(describe(v), "u128"));
  switch (v.number.kind) {
    // A U64 widens without loss. An I64 is reported as out of range and an F64 as an invalid type.
    case Number::Kind::U64: out = v.number.u; return true;
    case Number::Kind::I64: return c.fail("number out of range");
    case Number::Kind::F64: break;
  }
  return c.fail(invalid_type_message(describe_number(v.number), "u128"));
}

// --- names and tags --------------------------------------------------------------------------

bool match_name(ContentContext& c, std::string_view text, const std::string_view* names, std::size_t count,
                std::size_t& index) {
  // Names are compared byte for byte and the first match wins. index is the position in names and
  // is left untouched when nothing matches.
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == text) {
      index = i;
      return true;
    }
  }
  return c.fail(unknown_variant(text, names, count));
}

bool match_name(TextSource& s, std::string_view text, const std::string_view* names, std::size_t count,
                std::size_t& index) {
  // A throwaway context runs the shared lookup and collects its message, which then moves to the
  // text source. Dereferencing c.error relies on a failed match having set it.
  ContentContext c;
  if (match_name(c, text, names, count, index)) return true;
  s.fail(std::move(*c.error));
  return s.fix_position();
}

bool read_name(TextSource& s, const std::string_view* names, std::size_t count, std::size_t& index) {
  const int b = s.peek_ws();
  if (b < 0) return s.fail_peek("EOF while parsing a value");
  if (b != '"') return s.invalid_type("variant identifier");
  s.eat();
  std::string text;
  if (!s.parse_string(text)) return false;
  return match_name(s, text, names, count, index);
}

// Accepts ["name", ...] with the name first, or an object with the tag member at any place. The
// rest is buffered in body because, in an object, other members may come before the tag that says
// how to read them. Items and members are appended, so body must be empty on entry, and after a
// failure it may be partly filled.
bool read_tagged(TextSource& s, std::string_view type_text, std::string_view tag, const std::string_view* names,
                 std::size_t count, std::size_t& index, Content& body) {
  const int b = s.peek_ws();
  if (b < 0) return s.fail_peek("EOF while parsing a value");
  const std::string missing = "missing field `" + std::string(tag) + "`";
  if (b == '[') {
    if (!s.enter()) return false;
    s.eat();
    body.kind = Content::Kind::Seq;
    // The steps sit in a lambda so that an early return ends only the reading; leave() and
    // end_seq() still run afterwards.
    auto elements = [&]() {
      bool first = true;
      bool has = false;
      if (!s.seq_next(first, has)) return false;
      if (!has) return s.fail(missing);
      if (!read_name(s, names, count, index)) return false;
      for (;;) {
        if (!s.seq_next(first, has)) return false;
        if (!has) return true;
        body.items.emplace_back();
        if (!s.parse_content(body.items.back())) return false;
      }
    };
    const bool ok = elements();
    s.leave();
    return s.end_seq(ok) || s.fix_position();
  }
  if (b == '{') {
    if (!s.enter()) return false;
    s.eat();
    body.kind = Content::Kind::Map;
    auto members = [&]() {
      bool first = true;
      bool seen = false;
      std::string key;
      for (;;) {
        bool has = false;
        if (!s.map_next_key(first, has, key)) return false;
        if (!has) break;
        // The tag is checked for repeats and kept out of body. Other repeated keys are all stored
        // in input order, which leaves the decision about them to whoever reads body.
        if (key == tag) {
          if (seen) return s.fail("duplicate field `" + std::string(tag) + "`");
          if (!s.object_colon() || !read_name(s, names, count, index)) return false;
          seen = true;
          continue;
        }
        if (!s.object_colon()) return false;
        // The key is copied, not moved, because the next map_next_key call is given the same
        // string.
        body.members.push_back(ContentMember{key, Content{}});
        if (!s.parse_content(body.members.back().value)) return false;
      }
      // The tag can be declared missing only here, at the end of the object, as it may be the last
      // member.
      if (!seen) return s.fail(missing);
      return true;
    };
    const bool ok = members();
    s.leave();
    return s.end_map(ok) || s.fix_position();
  }
  return s.invalid_type(type_text);
}

namespace {
// Every scalar collected from a YAML document must satisfy its explicit tag.
bool check_tags(ContentContext& c, const Content& v) {
  if (v.is_yaml_scalar()) {
    std::string problem = yaml::tag_problem(v);
    if (problem.empty()) return true;
    c.fail(std::move(problem));
    return c.locate(v);
  }
  // Walks depth first and stops at the first problem, and each level adds its own step to the path
  // on the way back. A bad key node is located at its member's value and adds no step for that
  // member.
  for (std::size_t i = 0; i < v.items.size(); ++i)
    if (!check_tags(c, v.items[i])) return c.within(i, v.items[i]);
  for (const ContentMember& m : v.members) {
    if (m.value.key_node && !check_tags(c, *m.value.key_node)) return c.locate(m.value);
    if (!check_tags(c, m.value)) return c.within(m.key, m.value);
  }
  return true;
}
}  // namespace

bool read_tagged(ContentContext& c, const Content& v, const TagSpelling& sp, std::size_t& index,
                 bool& by_position, Content& body) {
  by_position = false;
  // Values owned by the reader and read once are taken over instead of copied.
  auto take = [&](const Content& x) -> Content {
    // With consume set, this empties parts of v although it is const, so v must not be read again
    // afterwards, and the Content must not have been created as a const object. Without consume
    // the subtree is copied.
    if (c.consume) return std::move(const_cast<Content&>(x));
    return x;
  };
  // Turns the tag value into an index. In a document any scalar is matched by its text. Elsewhere
  // a string is matched by name, and an unsigned number counts as a position only if index_count
  // is not zero: with index_count 3, 2 is accepted and 3 is an invalid value.
  auto decode = [&](const Content& t) {
    if (c.document) {
      if (!t.is_yaml_scalar()) return c.fail(invalid_type_message(describe(t), "variant identifier"));
      return match_name(c, t.text, sp.names, sp.count, index);
    }
    if (t.kind == Content::Kind::String) return match_name(c, t.text, sp.names, sp.count, index);
    if (sp.index_count != 0 && t.kind == Content::Kind::Number && t.number.kind == Number::Kind::U64) {
      if (t.number.u < sp.index_count) {
        index = static_cast<std::size_t>(t.number.u);
        by_position = true;
        return true;
      }
      return c.fail("invalid value: " + describe_number(t.number) + ", expected variant index 0 <= i < " +
                    std::to_string(sp.index_count));
    }
    return c.fail(invalid_type_message(describe(t), "variant identifier"));
  };
  const std::string missing = "missing field `" + std::string(sp.tag) + "`";
  if (v.kind == Content::Kind::Seq) {
    // This must come before items[0] is read and before size() - 1 is computed, which would wrap
    // around on an empty sequence.
    if (v.items.empty()) return c.fail(missing);
    if (!decode(v.items[0])) return c.within(0, v.items[0]);
    body.kind = Content::Kind::Seq;
    // body takes over the position of v, so errors found later while reading body can still point
    // at the original value.
    body.line = v.line;
    body.column = v.column;
    body.items.reserve(v.items.size() - 1);
    for (std::size_t i = 1; i < v.items.size(); ++i) {
      // Tags are checked before take(), which may move the content away. The path uses i, the
      // place in the original sequence, although the item lands at i - 1 in body.
      if (c.document && !check_tags(c, v.items[i])) return c.within(i, v.items[i]);
      body.items.push_back(take(v.items[i]));
    }
    return true;
  }
  if (v.kind == Content::Kind::Map) {
    bool seen = false;
    body.kind = Content::Kind::Map;
    body.line = v.line;
    body.column = v.column;
    for (const ContentMember& m : v.members) {
      // A key held as a node is never taken for the tag, even if m.key has the same text. It goes
      // into body, where m.value brings its key_node along.
      if (!m.value.key_node && m.key == sp.tag) {
        if (seen) {
          c.fail("duplicate field `" + std::string(sp.tag) + "`");
          return c.locate(m.value);
        }
        if (!decode(m.value)) return c.within(m.key, m.value);
        seen = true;
        continue;
      }
      if (c.document && m.value.key_node && !check_tags(c, *m.value.key_node)) return c.locate(m.value);
      if (c.document && !check_tags(c, m.value)) return c.within(m.key, m.value);
      body.members.push_back(ContentMember{m.key, take(m.value)});
    }
    if (!seen) return c.fail(missing);
    return true;
  }
  return c.fail(invalid_type_message(describe(v), sp.type_text));
}

bool read_tagged(ContentContext& c, const Content& v, std::string_view type_text, std::string_view tag,
                 const std::string_view* names, std::size_t count, bool allow_index, std::size_t& index,
                 Content& body) {
  // An index_count of 0 turns numeric tags off; otherwise all names can be chosen by position.
  // by_position is dropped, so callers of this overload can't tell a name from a number.
  const TagSpelling spelling{type_text, tag, names, count, allow_index ? count : 0};
  bool by_position = false;
  return read_tagged(c, v, spelling, index, by_position, body);
}

}  // namespace kr::translate::json
