// YAML 1.2 core-schema scalars.
#include "translate/json/yaml_scalar.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kr::translate::json::yaml {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Leading zero(s) followed by digits only, after an optional sign: text, not a number.
bool digits_but_not_number(std::string_view s) {
  // Only the sign is dropped before the test, so "-007" and "00" are caught, while "0", "0.5" and
  // "0x10" are not.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.size() < 2 || s[0] != '0') return false;
  for (char c : s.substr(1))
    if (!is_digit(c)) return false;
  return true;
}

// A character that is no digit gives 99, above any radix used here, so the single `d >= radix`
// test in magnitude() refuses both a stray letter and a digit too large for the radix, such as 8
// after "0o".
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Magnitude of digits in `radix` (no sign, at least one digit); false above 2^64.
bool magnitude(std::string_view digits, int radix, unsigned __int128& out) {
  // The limit is tested after each digit, so `out` is at most 2^64 before the next multiplication
  // and the 128-bit product cannot wrap. Exactly 2^64 still passes; parse_int applies the tighter
  // bounds of its two result types.
  constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(1) << 64;
  // Reached for an empty text, a lone sign, or a bare prefix such as "0x".
  if (digits.empty()) return false;
  out = 0;
  for (char c : digits) {
    const int d = digit_value(c);
    if (d >= radix) return false;
    out = out * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    if (out > kLimit) return false;
  }
  return true;
}

// On false, `rest` and `radix` are left as the caller set them; parse_int relies on this and
// presets them for a decimal.
bool prefixed(std::string_view s, std::string_view& rest, int& radix) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    radix = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    rest = s.substr(2);
    return true;
  }
  return false;
}
}  // namespace

bool is_null(std::string_view t) { return t == "~" || t == "null" || t == "Null" || t == "NULL"; }

bool parse_bool(std::string_view t, bool& out) {
  if (t == "true" || t == "True" || t == "TRUE") {
    out = true;
    return true;
  }
  if (t == "false" || t == "False" || t == "FALSE") {
    out = false;
    return true;
  }
  return false;
}

bool parse_int(std::string_view t, Number& out) {
  bool negative = false;
  std::string_view s = t;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string_view digits = s;
  int radix = 10;
  // The leading-zero rule holds for decimals only: "007" is refused, but "0x0F" gives 15.
  if (!prefixed(s, digits, radix)) {
    if (digits_but_not_number(t)) return false;
  }
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) return false;
  unsigned __int128 m = 0;
  if (!magnitude(digits, radix, m)) return false;
  if (!negative) {
    // Stops the one value magnitude() lets through that 64 bits cannot hold, 18446744073709551616.
    if (m > std::numeric_limits<std::uint64_t>::max()) return false;
    out.kind = Number::Kind::U64;
    out.u = static_cast<std::uint64_t>(m);
    return true;
  }
  if (m > static_cast<unsigned __int128>(1) << 63) return false;
  out.kind = Number::Kind::I64;
  // The magnitude 2^63 has no positive int64 to negate, so the minimum is assigned directly;
  // smaller magnitudes are converted and then negated.
  out.i = m == (static_cast<unsigned __int128>(1) << 63) ? std::numeric_limits<std::int64_t>::min()
                                                          : -static_cast<std::int64_t>(m);
  return true;
}

// `out` is written only on success. The text must pass the grammar check below before any
// conversion, which keeps out spellings such as "inf" and "nan" that std::from_chars would take.
bool parse_f64(std::string_view t, double& out) {
  std::string_view u = t;
  if (!u.empty() && u[0] == '+') {
    u.remove_prefix(1);
    if (!u.empty() && (u[0] == '+' || u[0] == '-')) return false;
  }
  if (u == ".inf" || u == ".Inf" || u == ".INF") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (t == "-.inf" || t == "-.Inf" || t == "-.INF") {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  // Compared with `t`, not `u`, so a signed "+.nan" does not match here and then fails below for
  // want of digits.
  if (t == ".nan" || t == ".NaN" || t == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // Decimal: [sign] digits [. digits] | [sign] . digits, then an optional exponent.
  std::size_t i = 0;
  if (i < u.size() && (u[i] == '-' || u[i] == '+')) ++i;
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." and "-" fail.
  std::size_t mantissa = 0;
  while (i < u.size() && is_digit(u[i])) ++i, ++mantissa;
  if (i < u.size() && u[i] == '.') {
    ++i;
    while (i < u.size() && is_digit(u[i])) ++i, ++mantissa;
  }
  if (mantissa == 0) return false;
  if (i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
    ++i;
    if (i < u.size() && (u[i] == '-' || u[i] == '+')) ++i;
    std::size_t exponent = 0;
    while (i < u.size() && is_digit(u[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  if (i != u.size()) return false;
  std::string_view body = u;
  const bool minus = !body.empty() && body[0] == '-';
  // std::from_chars takes no leading "+", so the sign is removed here and a minus is put back at
  // the end; negating also keeps the sign of "-0.0".
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // This error code does not tell overflow from underflow. strtod does: "1e400" gives infinity and
  // is refused, "1e-400" gives 0. It needs a terminated string, hence the copy.
  if (ec == std::errc::result_out_of_range) {
    // Overflow fails; underflow reads as zero or the nearest subnormal.
    const std::string copy(body);
    errno = 0;
    v = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(v)) return false;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return false;
  }
  if (!std::isfinite(v)) return false;
  out = minus ? -v : v;
  return true;
}

// The kind starts as String and changes only when a parser accepts the text, so every early return
// leaves a text. An explicit type tag decides before the style is looked at: a quoted "true" with
// the bool tag becomes a Bool.
void resolve_scalar(Content& v) {
  const std::string_view t = v.text;
  v.kind = Content::Kind::String;
  switch (v.tag) {
    case Content::Tag::Bool:
      if (parse_bool(t, v.boolean)) v.kind = Content::Kind::Bool;
      return;
    case Content::Tag::Int:
      if (parse_int(t, v.number)) v.kind = Content::Kind::Number;
      return;
    // The float tag stores F64 even for whole numbers, and skips the leading-zero test: "007"
    // becomes 7.0 here but stays text when untagged.
    case Content::Tag::Float: {
      double f = 0.0;
      if (parse_f64(t, f)) {
        v.kind = Content::Kind::Number;
        v.number.kind = Number::Kind::F64;
        v.number.f = f;
      }
      return;
    }
    case Content::Tag::Null:
      if (is_null(t)) v.kind = Content::Kind::Null;
      return;
    case Content::Tag::None:
    case Content::Tag::Local: break;
    case Content::Tag::Str:
    case Content::Tag::Other: return;
  }
  // Quoted and other non-plain scalars stay text, whatever they spell.
  if (v.style != Content::Style::Plain) return;
  if (t.empty() || is_null(t)) {
    v.kind = Content::Kind::Null;
    return;
  }
  if (parse_bool(t, v.boolean)) {
    v.kind = Content::Kind::Bool;
    return;
  }
  // Must come before the float attempt, which would also accept "12" and lose its integer type.
  if (parse_int(t, v.number)) {
    v.kind = Content::Kind::Number;
    return;
  }
  double f = 0.0;
  // A failed parse_int does not say why, so the leading-zero test is repeated; without it "007"
  // would turn into 7.0. An integer too large for 64 bits, such as 18446744073709551616, does go
  // on to become a float.
  if (!digits_but_not_number(t) && parse_f64(t, f)) {
    v.kind = Content::Kind::Number;
    v.number.kind = Number::Kind::F64;
    v.number.f = f;
  }
}

// Call after resolve_scalar: a kind still String under one of these four tags is the sign that the
// tag did not hold.
std::string tag_problem(const Content& v) {
  if (!v.is_yaml_scalar() || v.kind != Content::Kind::String) return {};
  std::string_view expected;
  switch (v.tag) {
    case Content::Tag::Bool: expected = "a boolean"; break;
    case Content::Tag::Int: expected = "an integer"; break;
    case Content::Tag::Float: expected = "a float"; break;
    case Content::Tag::Null: expected = "null"; break;
    // For the remaining tags String is a valid outcome, so there is nothing to report.
    default: return {};
  }
  return "invalid value: " + describe_string(v.text) + ", expected " + std::string(expected);
}

}  // namespace kr::translate::json::yaml
