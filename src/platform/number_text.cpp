/*
 * Turns doubles into text in several styles that share one core. A finite non-zero value is
 * reduced to its shortest round-trip digits and a decimal exponent, which one of two writers then
 * lays out positionally or with an exponent. NaN, infinities and zero are dealt with before that
 * reduction, and the sign is written separately because the digits are those of the magnitude. The
 * two styles with a requested digit count bypass this core and let std::to_chars do the rounding.
 * Nothing is shared between calls.
 */
#include "platform/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace kr::platform {
namespace {

// Shortest round-trip digits of |value| (finite, non-zero) and the decimal exponent
// of the first digit.
struct Digits {
  // Holds bare digits with no point and no terminator, so readers must go by len. A double needs
  // at most 17 significant digits.
  char buf[32];
  int len = 0;
  // The value is buf[0].buf[1]buf[2]... times 10^exp10: 1500 is kept as "15" with exp10 3, and
  // 0.00015 as "15" with exp10 -4.
  int exp10 = 0;
};

Digits shortest_digits(double value) {
  Digits d;
  char tmp[64];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, std::fabs(value), std::chars_format::scientific);
  std::string_view s(tmp, static_cast<std::size_t>(res.ptr - tmp));
  auto epos = s.find('e');
  std::string_view mant = s.substr(0, epos);
  for (char c : mant) {
    if (c != '.') d.buf[d.len++] = c;
  }
  while (d.len > 1 && d.buf[d.len - 1] == '0') --d.len;
  int e = 0;
  // std::from_chars rejects a leading '+', so it is stepped over; a '-' is left in place for it to
  // read.
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), e);
  d.exp10 = e;
  return d;
}

void append_positional(std::string& out, const Digits& d, bool force_fraction) {
  if (d.exp10 < 0) {
    out += "0.";
    // The first digit stands -exp10 places after the point, hence one zero fewer: exp10 -4 with
    // "15" gives three zeros and "0.00015".
    out.append(static_cast<std::size_t>(-d.exp10 - 1), '0');
    out.append(d.buf, static_cast<std::size_t>(d.len));
    return;
  }
  const int int_digits = d.exp10 + 1;
  // The digits end at or before the units place, so zeros fill the gap: "15" with exp10 3 has four
  // integer digits and becomes "1500".
  if (d.len <= int_digits) {
    out.append(d.buf, static_cast<std::size_t>(d.len));
    out.append(static_cast<std::size_t>(int_digits - d.len), '0');
    if (force_fraction) out += ".0";
  } else {
    // The point falls inside the digits: "125" with exp10 1 splits after two, giving "12.5".
    out.append(d.buf, static_cast<std::size_t>(int_digits));
    out += '.';
    out.append(d.buf + int_digits, static_cast<std::size_t>(d.len - int_digits));
  }
}

// The exponent takes at least `min_digits` digits (Python's repr writes 1e-05).
void append_exponent(std::string& out, const Digits& d, bool plus_sign, int min_digits = 1) {
  out += d.buf[0];
  if (d.len > 1) {
    out += '.';
    out.append(d.buf + 1, static_cast<std::size_t>(d.len - 1));
  }
  out += 'e';
  if (d.exp10 < 0) {
    out += '-';
  } else if (plus_sign) {
    out += '+';
  }
  const std::string digits = std::to_string(std::abs(d.exp10));
  if (static_cast<int>(digits.size()) < min_digits) out.append(static_cast<std::size_t>(min_digits) - digits.size(), '0');
  out += digits;
}

// A finite value in shortest digits: positional for decimal exponents in [lowest, 15],
// else in exponent form with at least `exponent_digits` digits; zero as "0.0".
void append_finite_number(std::string& out, double value, int lowest, int exponent_digits) {
  // signbit, unlike a comparison with zero, also catches negative zero, which comes out as "-0.0".
  if (std::signbit(value)) out += '-';
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  const Digits d = shortest_digits(value);
  if (d.exp10 >= lowest && d.exp10 <= 15) {
    append_positional(out, d, true);
  } else {
    append_exponent(out, d, true, exponent_digits);
  }
}

}  // namespace

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The lower bound -5 keeps 0.00001 positional, where the Python layout below switches to
  // "1e-05".
  append_finite_number(out, value, -5, 1);
}

void append_python_json_number(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0.0 ? "-Infinity" : "Infinity";
    return;
  }
  append_finite_number(out, value, -4, 2);
}

std::string json_number(double value) {
  std::string out;
  append_json_number(out, value);
  return out;
}

std::string plain_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string out;
  if (std::signbit(value)) out += '-';
  if (value == 0.0) return out + "0";
  // With no exponent form the length grows with the magnitude: 1e20 is written as "1" and twenty
  // zeros.
  append_positional(out, shortest_digits(value), false);
  return out;
}

std::string debug_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string out;
  if (std::signbit(value)) out += '-';
  if (value == 0.0) return out + "0.0";
  Digits d = shortest_digits(value);
  // Positional for 1e-4 <= |value| < 1e16, as the JSON layout but one decade narrower below.
  if (d.exp10 >= -4 && d.exp10 <= 15) {
    append_positional(out, d, true);
  } else {
    append_exponent(out, d, false);
  }
  return out;
}

std::string debug_pair(double first, double second) {
  return "(" + debug_float(first) + ", " + debug_float(second) + ")";
}

std::string sci_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string out;
  if (std::signbit(value)) out += '-';
  if (value == 0.0) return out + "0e0";
  append_exponent(out, shortest_digits(value), false);
  return out;
}

std::string sci_float(double value, int fraction_digits) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (fraction_digits < 0) fraction_digits = 0;
  // Correctly rounded from the exact binary value (ties to even), then the exponent
  // is rewritten without "+" and without leading zeros.
  std::string buf(static_cast<std::size_t>(fraction_digits) + 16, '\0');
  // The sign, negative zero included, and any carry come from to_chars: 9.96 with one digit
  // arrives as "1.0e+01" and leaves as "1.0e1".
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific,
                           fraction_digits);
  std::string_view s(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  auto epos = s.find('e');
  std::string out(s.substr(0, epos));
  out += 'e';
  std::string_view exp = s.substr(epos + 1);
  if (!exp.empty() && exp[0] == '-') {
    out += '-';
    exp.remove_prefix(1);
  } else if (!exp.empty() && exp[0] == '+') {
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  out += exp;
  return out;
}

std::string fixed_float(double value, int fraction_digits) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (fraction_digits < 0) fraction_digits = 0;
  // Up to 309 integer digits, the sign, the point and the fraction.
  std::string buf(static_cast<std::size_t>(fraction_digits) + 320, '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed,
                           fraction_digits);
  // Cuts off the unwritten tail of the buffer, which would otherwise remain as null characters.
  buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
  return buf;
}

}  // namespace kr::platform
