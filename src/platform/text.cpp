/*
 * Decodes, trims, upper-cases and quotes UTF-8 text and parses decimal numbers, keeping no state
 * between calls. utf8_lossy turns raw bytes into valid UTF-8, which the trimming, upper-casing and
 * quoting assume as they walk the text through decode_at. That walk steps by the decoded length
 * and takes a stray byte alone, so it never reads past the view. The trimming functions return
 * views into the caller's storage, while the parsers return nullopt for text outside their
 * grammar.
 */
#include "platform/text.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kr::platform {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at b[i], or 0 when it is invalid
// (the maximal-subpart rule decides how many bytes one replacement covers).
std::size_t valid_sequence(std::span<const std::uint8_t> b, std::size_t i, std::size_t* invalid_len) {
  const std::uint8_t c = b[i];
  *invalid_len = 1;
  if (c < 0x80) return 1;
  std::size_t n;
  // Bounds for the second byte only. The four special leads below narrow them: E0 and F0 to bar
  // overlong forms, ED to bar the surrogates D800 to DFFF, F4 to bar values above 10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= b.size()) {
      *invalid_len = k;
      return 0;
    }
    const std::uint8_t d = b[i + k];
    const std::uint8_t l = k == 1 ? lo : 0x80;
    const std::uint8_t h = k == 1 ? hi : 0xBF;
    // The offending byte is not counted, as it may start a sequence itself: E2 82 41 fails at k =
    // 2, so one replacement covers E2 82 and the 41 is then read as 'A'.
    if (d < l || d > h) {
      *invalid_len = k;
      return 0;
    }
  }
  return n;
}

// Decodes the code point at text[i] (valid UTF-8 assumed; a stray byte is taken alone).
char32_t decode_at(std::string_view text, std::size_t i, std::size_t* len) {
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (c >= 0x80 && c < 0xC0) n = 1;
  if (i + n > text.size()) n = 1;
  *len = n;
  if (n == 1) return c;
  // The mask keeps the payload bits of the lead byte: 5, 4 or 3 bits for n = 2, 3 or 4. E2 82 AC
  // starts as 2, becomes 0x82, then 0x20AC.
  char32_t cp = c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return cp;
}

// Start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
  // Needs end > 0, or the subtraction wraps. At most three steps back are taken, since a sequence
  // has at most three continuation bytes.
  std::size_t i = end - 1;
  std::size_t steps = 0;
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  return i;
}

// One code point and its upper case of up to three code points, with unused places zero. The table
// must be sorted by `from`, because append_upper searches it by bisection.
struct UpperCase {
  char32_t from;
  char32_t to[3];
};

constexpr UpperCase kUpperCase[] = {
#include "platform/upper_case_table.inc"
};

// The upper case of `c` appended to `out`.
void append_upper(std::string& out, char32_t c) {
  const auto* end = std::end(kUpperCase);
  const auto* it = std::lower_bound(std::begin(kUpperCase), end, c,
                                    [](const UpperCase& e, char32_t v) { return e.from < v; });
  if (it == end || it->from != c) {
    append_utf8(out, c);
    return;
  }
  for (char32_t u : it->to)
    if (u != 0) append_utf8(out, u);
}

// Moves `i` past a run of ASCII digits and tells whether there was one; with none, `i` stays put.
bool digits(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > start;
}

// Only `a` is lowered, and only its ASCII letters, so `b` must be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 1;
    const std::size_t n = valid_sequence(bytes, i, &bad);
    if (n == 0) {
      out += kReplacement;
      // `bad` is at least 1, so the loop advances on invalid input too.
      i += bad;
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
      i += n;
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = previous_start(text, end);
    std::size_t len = 0;
    const char32_t c = decode_at(text, start, &len);
    // The decoded code point must reach exactly to `end`. For the bytes 20 80, the step back lands
    // on the space, but its length of 1 leaves the stray 80 uncovered, so trimming stops and both
    // stay.
    if (start + len != end || !is_unicode_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    const char32_t c = decode_at(text, begin, &len);
    if (!is_unicode_space(c)) break;
    begin += len;
  }
  return trim_unicode_end(text.substr(begin));
}

std::string to_upper_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t c = decode_at(text, i, &len);
    // A stray byte is copied unchanged; append_upper would take its value for a code point and
    // write a different, longer encoding.
    if (len == 1 && c >= 0x80) {
      out += text[i];
    } else {
      append_upper(out, c);
    }
    i += len;
  }
  return out;
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t c = decode_at(text, i, &len);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::optional<double> parse_decimal_f64(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The sign is taken off here because from_chars accepts no leading '+'. It is put back by
  // negation at the end, so "-0" gives -0.0.
  const std::string_view body = text.substr(i);
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (iequals(body, "nan")) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return negative ? -nan : nan;
  }
  // The grammar is checked before converting, as from_chars would accept a valid prefix, such as
  // the 1 of "1e". "5." and ".5" pass; "." and "--5" do not.
  std::size_t k = i;
  const bool int_digits = digits(text, k);
  bool frac_digits = false;
  if (k < text.size() && text[k] == '.') {
    ++k;
    frac_digits = digits(text, k);
  }
  if (!int_digits && !frac_digits) return std::nullopt;
  if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
    ++k;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
    if (!digits(text, k)) return std::nullopt;
  }
  if (k != text.size()) return std::nullopt;
  double value = 0.0;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // strtod rounds underflow to zero or a subnormal and overflow to infinity.
    const std::string copy(first, last);
    // strtod needs the terminating NUL that the copy supplies and a view may lack.
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || ptr != last) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::uint8_t> parse_decimal_u8(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return std::nullopt;
  unsigned value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after every digit keeps `value` at 2559 or less, so no length of input can overflow
    // it, and leading zeros cost nothing.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::uint64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  // Negative doubles grow in bit pattern as they fall in value, so all their bits are flipped; the
  // others get the top bit set to sort above them. -0.0 becomes 0x7FFFFFFFFFFFFFFF and +0.0 the
  // next integer, 0x8000000000000000.
  return (bits >> 63) ? ~bits : (bits | (std::uint64_t{1} << 63));
}

}  // namespace kr::platform
