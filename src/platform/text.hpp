#pragma once
// Text helpers shared by the readers of outside files: lossy UTF-8 decoding, Unicode
// white-space trimming and upper-casing, the quoting used in messages, and the decimal
// grammars of CSV cells.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kr::platform {

// UTF-8 text of `bytes`, each invalid sequence replaced by U+FFFD (maximal subparts).
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// Appends the UTF-8 bytes of code point `cp`.
void append_utf8(std::string& out, char32_t cp);

// True for the code points of the Unicode White_Space property.
bool is_unicode_space(char32_t c);
// `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);
// `text` without trailing Unicode white space.
std::string_view trim_unicode_end(std::string_view text);
// Upper case of `text` (valid UTF-8) by the full Unicode case mapping (ß becomes SS).
std::string to_upper_unicode(std::string_view text);

// `text` in double quotes for messages: backslash before '"' and '\', \t \n \r \0 for
// tab, line feed, carriage return and NUL, \u{hex} for other control characters.
std::string quote_text(std::string_view text);

// Decimal float: optional sign, digits with an optional point (at least one digit),
// optional exponent; or inf, infinity, nan in any case after an optional sign. The whole
// text must match; out-of-range magnitudes give the infinities or zero.
std::optional<double> parse_decimal_f64(std::string_view text);
// Unsigned decimal integer 0..255 with at most one leading '+' (leading zeros allowed).
std::optional<std::uint8_t> parse_decimal_u8(std::string_view text);

// Key of the total order of doubles (-NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN)
// as an unsigned integer.
std::uint64_t total_order_key(double x);

}  // namespace kr::platform
