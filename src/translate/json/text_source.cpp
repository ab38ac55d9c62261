// The cursor of the typed JSON reader: whitespace, strings, numbers, literals, skipping,
// array and object punctuation, errors with line and column.
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "platform/text.hpp"
#include "translate/json/reader.hpp"

namespace kr::translate::json {

namespace {

bool is_ws(int b) { return b == ' ' || b == '\n' || b == '\t' || b == '\r'; }

#if !defined(__SSE2__)
// Eight bytes at a time (SWAR): pretty-printed documents are mostly indentation and plain
// ASCII text, which these tests let the scanners skip a word at a time (SSE2 does sixteen).
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Copying through memcpy lets p have any alignment; reading through a cast pointer would be
// undefined behaviour for an unaligned position in the text.
std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether no byte of w is a quote, a backslash, a control character or a byte >= 0x80.
[[gnu::always_inline]] inline bool plain_ascii_word(std::uint64_t w) {
  // Subtracting 1 from a zero byte borrows and sets its high bit, and ~v drops bytes whose high
  // bit was set already. A borrow can spill into the next byte, but only when a zero byte is
  // present below it, so the yes or no answer stays right even though the position would not.
  auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  // The same borrow trick with 0x20 in place of 1: a byte under 0x20 wraps round and gets its high
  // bit set. For example 0x0A - 0x20 gives 0xEA, while 0x41 - 0x20 gives 0x21 and leaves the bit
  // clear.
  const bool below_space = ((w - kOnes * 0x20) & ~w & kHighs) != 0;
  // The xor turns each byte equal to the wanted character into zero, which reduces the search for
  // a quote or a backslash to has_zero.
  return (w & kHighs) == 0 && !below_space && !has_zero(w ^ (kOnes * '"')) && !has_zero(w ^ (kOnes * '\\'));
}
#endif

// The first byte at or after data[index] that is a quote, a backslash, a control character
// or a byte >= 0x80, looked for sixteen (or eight) bytes at a time; near the end of the text
// it stops short and leaves the rest to a byte loop.
[[gnu::always_inline]] inline std::size_t end_of_plain_ascii(const char* data, std::size_t size, std::size_t index) {
#if defined(__SSE2__)
  // As signed bytes, those >= 0x80 are negative: one comparison finds them and the
  // control characters.
  const __m128i below_space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // The subtraction is unsigned, so index must not exceed size; otherwise it wraps to a huge count
  // and the load reads past the text.
  while (size - index >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + index));
    const __m128i stop = _mm_or_si128(_mm_cmplt_epi8(bytes, below_space),
                                      _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    // Bit k of the mask stands for byte k of the block, so the lowest set bit is the first stop
    // byte. With a quote at byte 5 and a backslash at byte 9 the mask is 0x220, countr_zero gives
    // 5 and the result is index + 5.
    if (mask != 0) return index + static_cast<std::size_t>(std::countr_zero(mask));
    index += 16;
  }
#else
  while (size - index >= 8 && plain_ascii_word(load_word(data + index))) index += 8;
#endif
  // Reached with too few bytes left for a full block or, in the word version, also with a stop
  // byte somewhere in the next eight. The result is therefore a lower bound, and callers must go
  // on byte by byte from here.
  return index;
}

bool is_digit(int b) { return b >= '0' && b <= '9'; }

// Takes either letter case; -1 marks anything else, so callers must test for it before shifting
// the result into a value.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void push_utf8(std::string& out, std::uint32_t cp) { platform::append_utf8(out, static_cast<char32_t>(cp)); }

// Length of the well-formed UTF-8 sequence at s (n bytes available), or 0.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n) {
  // Reads s[0] without looking at n, so callers must pass at least one byte.
  const unsigned char c = s[0];
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) return 1;
  // The lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms of
  // ASCII, which is why two-byte sequences need no range check further down. Bytes 0x80 to 0xBF
  // are continuations and cannot start a sequence.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the given bytes is malformed, and the check also keeps the
  // loop below from reading past them.
  if (n < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[k] & 0x3F);
  }
  // The lead byte alone does not rule these out. E0 80 80 decodes to 0, which is below 0x800 and
  // so overlong; ED A0 80 decodes to 0xD800, a surrogate.
  const bool overlong_or_surrogate = len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF));
  // F0 80 80 80 decodes to 0 and is overlong; F4 90 80 80 decodes to 0x110000, one past the last
  // code point.
  const bool out_of_range = len == 4 && (cp < 0x10000 || cp > 0x10FFFF);
  if (overlong_or_surrogate || out_of_range) return 0;
  return len;
}

#if !defined(__SSE2__)
// The end of the run of spaces at data[index] (size bytes in all).
std::size_t end_of_spaces(const char* data, std::size_t size, std::size_t index) {
  // A run of spaces (indentation) eight bytes at a time, then byte by byte.
  // The first byte that is not a space is the first non-zero byte (in memory order) of the
  // word xor eight spaces.
  while (size - index >= 8) {
    const std::uint64_t other = load_word(data + index) ^ (kOnes * ' ');
    if (other != 0) {
      // The first byte in memory is the lowest of the word on a little-endian machine and the
      // highest on a big-endian one, hence the two counts. For three spaces and a line feed the
      // fourth byte is 0x20 ^ 0x0A = 0x2A, so 25 zero bits come first, and 25 / 8 gives 3 spaces
      // skipped.
      const int skipped_bits =
          std::endian::native == std::endian::little ? std::countr_zero(other) : std::countl_zero(other);
      index += static_cast<std::size_t>(skipped_bits) / 8;
      return index;
    }
    index += 8;
  }
  while (index < size && data[index] == ' ') ++index;
  return index;
}
#endif

#if defined(__SSE2__)
// The first byte at or after data[index] that is not JSON whitespace (size bytes in all):
// a line break and the indentation after it, sixteen bytes at a time.
std::size_t end_of_whitespace(const char* data, std::size_t size, std::size_t index) {
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i carriage_return = _mm_set1_epi8('\r');
  while (size - index >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + index));
    const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, space), _mm_cmpeq_epi8(bytes, line_feed)),
                                    _mm_or_si128(_mm_cmpeq_epi8(bytes, tab), _mm_cmpeq_epi8(bytes, carriage_return)));
    // The complement also sets the upper 16 bits of the 32-bit value, which stand for no byte.
    // Without the 0xFFFF mask a block made up of whitespace would never count as such, and the
    // loop would stop after one block.
    const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFFu;
    if (others != 0) return index + static_cast<std::size_t>(std::countr_zero(others));
    index += 16;
  }
  while (index < size && is_ws(static_cast<unsigned char>(data[index]))) ++index;
  return index;
}
#endif

// Tells whether acc * 10 + digit would pass the largest 64-bit value, without computing it. The
// maximum ends in 5, so with acc at 1844674407370955161 a digit of 5 still fits and a 6 does not.
bool overflows_u64(std::uint64_t acc, unsigned digit) {
  constexpr std::uint64_t max = UINT64_MAX;
  return acc >= max / 10 && (acc > max / 10 || digit > max % 10);
}

}  // namespace

// Integers of more than 53 significant bits are rounded by the conversion, so the result need not
// equal the stored integer.
double Number::as_double() const {
  switch (kind) {
    case Kind::U64: return static_cast<double>(u);
    case Kind::I64: return static_cast<double>(i);
    case Kind::F64: return f;
  }
  return f;
}

// --- errors ------------------------------------------------------------------------------

ReadError TextSource::at_index(std::string message, std::size_t index) const {
  // Counted with memchr: an error (a cancel included) far into a document of tens of
  // megabytes is placed in milliseconds, not the tens a byte-by-byte walk took.
  std::uint64_t line = 1;
  std::size_t start_of_line = 0;
  for (const char* at = data_; at < data_ + index;) {
    const void* nl = std::memchr(at, '\n', static_cast<std::size_t>(data_ + index - at));
    if (nl == nullptr) break;
    ++line;
    at = static_cast<const char*>(nl) + 1;
    start_of_line = static_cast<std::size_t>(at - data_);
  }
  return ReadError{std::move(message), line, index - start_of_line};
}

// Records the error with line and column 0, which leaves the place to be filled in by
// fix_position() once the cursor is where the error should point. Like the other fail functions it
// returns false, so that callers can write return fail(...).
bool TextSource::fail(std::string message) {
  error_ = ReadError{std::move(message), 0, 0};
  return false;
}

// For a byte that was looked at but not consumed: the extra 1 makes the column count that byte. At
// the end of the text there is no such byte, and the cap keeps the index within the data.
bool TextSource::fail_peek(std::string message) {
  error_ = at_index(std::move(message), std::min(size_, index_ + 1));
  return false;
}

// For a byte that has already been consumed, so the cursor itself is past it. Using this where
// fail_peek belongs, or the reverse, shifts the reported column by one.
bool TextSource::fail_here(std::string message) {
  error_ = at_index(std::move(message), index_);
  return false;
}

// Places an error only if it has no position yet, so an inner error keeps its own place while
// calls unwind. The result is false in every case, which is what lets callers end with end_seq(ok)
// || fix_position().
bool TextSource::fix_position() {
  if (error_ && !error_->has_position()) error_ = at_index(std::move(error_->message), index_);
  return false;
}

// Hands the error over and clears it, so a second call without a new failure gets the fallback
// text.
ReadError TextSource::take_error() {
  if (!error_) return ReadError{"internal reader fault", 0, 0};
  ReadError e = std::move(*error_);
  error_.reset();
  return e;
}

// Decrements first and then tests, so a count of N admits N - 1 nested brackets. It is called
// before the bracket is consumed, which puts the error on the bracket. The readers below call
// leave() only after a successful enter().
bool TextSource::enter() {
  if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
  return true;
}

// --- punctuation ---------------------------------------------------------------------------

int TextSource::skip_ws() {
#if defined(__SSE2__)
  index_ = end_of_whitespace(data_, size_, index_);
  return index_ < size_ ? static_cast<unsigned char>(data_[index_]) : -1;
#else
  for (;;) {
    if (index_ >= size_) return -1;
    const unsigned char c = static_cast<unsigned char>(data_[index_]);
    if (c == ' ') {
      // The end of the run may be the end of the text, so the loop starts again with the bounds
      // check rather than reading the next byte directly.
      index_ = end_of_spaces(data_, size_, index_);
      continue;
    }
    if (!is_ws(c)) return c;
    ++index_;
  }
#endif
}

// Moves to the next element. On success has tells whether there is one; the closing bracket is
// seen but not consumed, because end_seq() expects to find it. For [1,2] the first call consumes
// nothing, the second eats the comma, and the third stops at the bracket with has set to false.
bool TextSource::seq_next(bool& first, bool& has) {
  const int b = peek_ws();
  if (b < 0) return fail_peek("EOF while parsing a list");
  if (b == ']') {
    has = false;
    return true;
  }
  // No comma is asked for before the first element. In [,1] this accepts the position with the
  // cursor on the comma, and the value reader that follows refuses it.
  if (first) {
    first = false;
    has = true;
    return true;
  }
  if (b != ',') return fail_peek("expected `,` or `]`");
  eat();
  const int c = peek_ws();
  if (c == ']') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing a value");
  has = true;
  return true;
}

bool TextSource::end_seq(bool ok) {
  // After a failure the cursor still moves as the close would, so that an error without
  // a position is placed where the array reading stopped; the first error is kept.
  const int b = peek_ws();
  if (b == ']') {
    eat();
    return ok;
  }
  // Steps over a comma and the whitespace after it only to move the cursor; no new error is
  // recorded, so the one that caused the failure survives.
  if (!ok) {
    if (b == ',') {
      eat();
      peek_ws();
    }
    return false;
  }
  // A caller can stop before the array is used up. After reading two elements of [1,2,3] the
  // cursor is at the second comma, which is reported as trailing characters, while a comma
  // directly before the bracket is reported as a trailing comma.
  if (b == ',') {
    eat();
    if (peek_ws() == ']') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
  }
  if (b < 0) return fail_peek("EOF while parsing a list");
  return fail_peek("trailing characters");
}

bool TextSource::map_next_key_view(bool& first, bool& has, std::string_view& key, std::string& scratch) {
  return map_next_key_view(first, has, key, scratch, std::string_view());
}

// On success with has set, key may refer to one of three places: expected itself, the document
// text, or scratch. The view is valid only as long as that storage is, and a later call with the
// same scratch can overwrite it. The closing brace is left for end_map().
bool TextSource::map_next_key_view(bool& first, bool& has, std::string_view& key, std::string& scratch,
                                   std::string_view expected) {
  int b = peek_ws();
  if (b == '}') {
    has = false;
    return true;
  }
  if (b < 0) return fail_peek("EOF while parsing an object");
  if (first) {
    first = false;
  } else {
    if (b != ',') return fail_peek("expected `,` or `}`");
    eat();
    b = peek_ws();
  }
  if (b == '"') {
    eat();
    // The expected key's bytes and then the closing quote: the key is exactly that text.
    const std::size_t n = expected.size();
    // The length test comes first because it makes the read at index_ + n legal, and the single
    // byte compare there rejects most other keys before the full comparison. With expected "id"
    // and the cursor at id":1 the quote is found two bytes on, and the cursor then advances by 3.
    if (n != 0 && size_ - index_ > n && data_[index_ + n] == '"' &&
        detail::same_key(std::string_view(data_ + index_, n), expected)) {
      index_ += n + 1;
      key = expected;
      has = true;
      return true;
    }
    if (!parse_string_view(key, scratch)) return false;
    has = true;
    return true;
  }
  // Reached only after a comma, since a brace straight away was handled at the top.
  if (b == '}') return fail_peek("trailing comma");
  if (b < 0) return fail_peek("EOF while parsing a value");
  return fail_peek("key must be a string");
}

bool TextSource::map_next_key(bool& first, bool& has, std::string& key) {
  std::string_view view;
  if (!map_next_key_view(first, has, view, key)) return false;
  // When the key had an escape or non-ASCII text, it was decoded into key itself, and the view
  // already points there. Otherwise the view refers to the document, and the text has to be copied
  // out.
  if (has && view.data() != key.data()) key.assign(view);
  return true;
}

bool TextSource::object_colon_after_ws() {
  const int b = peek_ws();
  if (b == ':') {
    eat();
    return true;
  }
  if (b < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

// Consumes the closing brace even after a failure, yet still returns false then. When ok is false
// no error is recorded here, so the caller's earlier one stands.
bool TextSource::end_map(bool ok) {
  const int b = peek_ws();
  if (b == '}') {
    eat();
    return ok;
  }
  if (!ok) return false;
  if (b == ',') return fail_peek("trailing comma");
  if (b < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("trailing characters");
}

// Only whitespace may follow the top-level value; the check belongs after that value has been read
// in full.
bool TextSource::finish() {
  if (peek_ws() >= 0) return fail_peek("trailing characters");
  return true;
}

// --- scalars -------------------------------------------------------------------------------

bool TextSource::parse_ident(std::string_view rest) {
  // The caller has consumed the first letter and passes the rest, such as "ull" for null. A wrong
  // byte is consumed before it is reported, so the error's column is that of the wrong byte.
  for (char expected : rest) {
    if (index_ >= size_) return fail_here("EOF while parsing a value");
    const char next = data_[index_++];
    if (next != expected) return fail_here("expected ident");
  }
  return true;
}

// Expects the cursor just after the opening quote. A string of plain ASCII is returned as a view
// into the document without a copy; anything else is decoded into scratch, so out is valid only
// while the text and scratch are unchanged.
bool TextSource::parse_string_view(std::string_view& out, std::string& scratch) {
  const std::size_t start = index_;
  index_ = end_of_plain_ascii(data_, size_, index_);
  while (index_ < size_) {
    const unsigned char c = static_cast<unsigned char>(data_[index_]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++index_;
  }
  if (index_ < size_ && data_[index_] == '"') {
    out = std::string_view(data_ + start, index_ - start);
    ++index_;
    return true;
  }
  // An escape, a byte to check as UTF-8, a control character or the end: the full reader.
  index_ = start;
  // parse_string appends to its argument, so an earlier key or value left in scratch would
  // otherwise become the start of this one.
  scratch.clear();
  if (!parse_string(scratch)) return false;
  out = scratch;
  return true;
}

bool TextSource::parse_string(std::string& out) {
  // Marks the start of the current run of raw bytes. The text is built from such runs, each
  // checked and appended as a whole, with decoded escapes between them. The output is not cleared
  // here, so callers pass an empty string if they want this text alone.
  std::size_t start = index_;
  for (;;) {
    // Bytes at or above 0x80 seen in this run; ASCII runs need no UTF-8 check.
    unsigned char high = 0;
    index_ = end_of_plain_ascii(data_, size_, index_);
    while (index_ < size_) {
      const unsigned char c = static_cast<unsigned char>(data_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      // Collecting the bits with or lets one test after the loop tell whether the run had any byte
      // at or above 0x80.
      high |= c;
      ++index_;
    }
    if (index_ >= size_) {
      index_ = size_;
      return fail_here("EOF while parsing a string");
    }
    const unsigned char c = static_cast<unsigned char>(data_[index_]);
    if (c == '"') {
      // Raw bytes must be UTF-8; escapes were decoded to UTF-8 already.
      const auto* p = reinterpret_cast<const unsigned char*>(data_ + start);
      const std::size_t n = index_ - start;
      const std::size_t checked = (high & 0x80) != 0 ? n : 0;
      for (std::size_t k = 0; k < checked;) {
        const std::size_t len = utf8_sequence(p + k, n - k);
        if (len == 0) {
          // Moves past the closing quote, so malformed UTF-8 is reported at the end of the run it
          // occurred in and not at the bad byte.
          ++index_;
          return fail_here("invalid unicode code point");
        }
        k += len;
      }
      out.append(data_ + start, n);
      ++index_;
      return true;
    }
    if (c == '\\') {
      {
        const auto* p = reinterpret_cast<const unsigned char*>(data_ + start);
        const std::size_t n = index_ - start;
        for (std::size_t k = 0; k < n;) {
          const std::size_t len = utf8_sequence(p + k, n - k);
          if (len == 0) {
            ++index_;
            return fail_here("invalid unicode code point");
          }
          k += len;
        }
      }
      out.append(data_ + start, index_ - start);
      ++index_;
      if (index_ >= size_) return fail_here("EOF while parsing a string");
      const char e = data_[index_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          // Reads four hex digits at the cursor into v: 00e9 gives 0xE9. All four are consumed
          // before a bad one is reported, so the error is placed after the group; with fewer than
          // four bytes left the cursor goes to the end of the text.
          auto hex4 = [this](std::uint32_t& v) {
            if (size_ - index_ < 4) {
              index_ = size_;
              return fail_here("EOF while parsing a string");
            }
            v = 0;
            bool bad = false;
            for (int k = 0; k < 4; ++k) {
              const int d = hex_digit(static_cast<unsigned char>(data_[index_ + k]));
              if (d < 0) bad = true;
              v = (v << 4) | static_cast<std::uint32_t>(d < 0 ? 0 : d);
            }
            index_ += 4;
            if (bad) return fail_here("invalid escape");
            return true;
          };
          std::uint32_t n = 0;
          if (!hex4(n)) return false;
          // A low surrogate is valid only as the second half of a pair, which is read below
          // together with its first half.
          if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          if (n >= 0xD800 && n <= 0xDBFF) {
            if (index_ >= size_) return fail_here("EOF while parsing a string");
            if (data_[index_] != '\\') {
              ++index_;
              return fail_here("unexpected end of hex escape");
            }
            ++index_;
            if (index_ >= size_) return fail_here("EOF while parsing a string");
            if (data_[index_] != 'u') {
              ++index_;
              return fail_here("unexpected end of hex escape");
            }
            ++index_;
            std::uint32_t n2 = 0;
            if (!hex4(n2)) return false;
            if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
            n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
          }
          push_utf8(out, n);
          break;
        }
        default: return fail_here("invalid escape");
      }
      // The next raw run begins after the escape; without this the bytes of the escape itself
      // would be appended with the following run.
      start = index_;
      continue;
    }
    // A raw control character.
    ++index_;
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Expects the cursor at the minus sign or the first digit. A literal without fraction or exponent
// gives U64, or I64 when negative; -0, integers too large for those types, and literals with a
// fraction or exponent give F64.
bool TextSource::parse_number(Number& out) {
  // Integer part; the value stays an integer while it fits 64 bits.
  const std::size_t begin = index_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    eat();
  }
  if (index_ >= size_) return fail_here("EOF while parsing a value");
  const int first = static_cast<unsigned char>(data_[index_++]);
  std::uint64_t significand = 0;
  bool integer_fits = true;
  if (first == '0') {
    // JSON forbids leading zeros, so 01 is an error. The second digit has not been consumed, hence
    // fail_peek.
    if (is_digit(peek())) return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    std::size_t i = index_;
    while (i < size_ && is_digit(static_cast<unsigned char>(data_[i]))) {
      const unsigned d = static_cast<unsigned>(data_[i] - '0');
      // Once a digit does not fit, significand stays at the part read so far and must not be used
      // as the value. The loop still walks over the remaining digits, and the whole literal is
      // converted from its text further down.
      if (integer_fits && overflows_u64(significand, d)) integer_fits = false;
      if (integer_fits) significand = significand * 10 + d;
      ++i;
    }
    index_ = i;
  } else {
    return fail_here("invalid number");
  }
  bool is_float = !integer_fits;
  bool zero_significand = significand == 0 && integer_fits;
  // Digits of the fraction while the whole significand fits 19 decimal digits, for the
  // exact short path below.
  std::uint64_t mantissa = significand;
  std::int64_t fraction_digits = 0;
  bool mantissa_fits = integer_fits && significand < 1000000000000000000ULL;
  if (peek() == '.') {
    eat();
    bool digits = false;
    std::size_t i = index_;
    while (i < size_ && is_digit(static_cast<unsigned char>(data_[i]))) {
      const int d = data_[i] - '0';
      if (d != 0) zero_significand = false;
      if (mantissa_fits) {
        // The test before multiplying keeps mantissa under 10^19, which fits 64 bits. For 1.25 the
        // mantissa becomes 125 with two fraction digits; a digit that comes when the mantissa has
        // reached 10^18 turns the short path off.
        if (mantissa < 1000000000000000000ULL) {
          mantissa = mantissa * 10 + static_cast<std::uint64_t>(d);
          ++fraction_digits;
        } else {
          mantissa_fits = false;
        }
      }
      ++i;
      digits = true;
    }
    index_ = i;
    if (!digits) {
      if (peek() < 0) return fail_peek("EOF while parsing a value");
      return fail_peek("invalid number");
    }
    is_float = true;
  }
  if (!integer_fits) zero_significand = false;
  std::int64_t exponent = 0;
  if (peek() == 'e' || peek() == 'E') {
    eat();
    bool positive_exp = true;
    if (peek() == '+') {
      eat();
    } else if (peek() == '-') {
      positive_exp = false;
      eat();
    }
    if (index_ >= size_) return fail_here("EOF while parsing a value");
    const int e0 = static_cast<unsigned char>(data_[index_++]);
    if (!is_digit(e0)) return fail_here("invalid number");
    std::int64_t exp = e0 - '0';
    while (is_digit(peek())) {
      eat();
      const int d = data_[index_ - 1] - '0';
      // INT32_MAX is 2147483647, so after 214748364 a digit of 7 is accepted and an 8 ends up
      // here. The bound also keeps the exponent arithmetic further down far from the limits of 64
      // bits.
      if (exp >= INT32_MAX / 10 && (exp > INT32_MAX / 10 || d > INT32_MAX % 10)) {
        // An exponent beyond 32 bits: infinity is refused, anything else is zero.
        if (!zero_significand && positive_exp) return fail_here("number out of range");
        while (is_digit(peek())) eat();
        out.kind = Number::Kind::F64;
        out.f = negative ? -0.0 : 0.0;
        return true;
      }
      exp = exp * 10 + d;
    }
    exponent = positive_exp ? exp : -exp;
    is_float = true;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = Number::Kind::U64;
      out.u = significand;
      return true;
    }
    // The magnitude may be 2^63, one more than INT64_MAX, because INT64_MIN has no positive
    // counterpart; that value is assigned directly, as it could not be negated. Anything larger,
    // such as -9223372036854775809, falls through and becomes a double.
    if (significand <= static_cast<std::uint64_t>(INT64_MAX) + 1 && significand != 0) {
      out.kind = Number::Kind::I64;
      const bool most_negative = significand == static_cast<std::uint64_t>(INT64_MAX) + 1;
      out.i = most_negative ? INT64_MIN : -static_cast<std::int64_t>(significand);
      return true;
    }
    // An integer cannot hold negative zero, so -0 becomes a double to keep its sign.
    if (significand == 0) {
      out.kind = Number::Kind::F64;
      out.f = -0.0;
      return true;
    }
  }
  // Short literals: a significand of at most 2^53 and a power of ten of at most 22 are
  // both exact doubles, so one multiplication or division rounds correctly.
  static constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // The power of ten that applies to the mantissa once the point is removed: 1.25e3 has mantissa
  // 125 and 3 - 2 = 1, so the value is 125 * 10 = 1250.
  const std::int64_t e10 = exponent - fraction_digits;
  if (mantissa_fits && mantissa <= (std::uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
    const double m = static_cast<double>(mantissa);
    // Negative powers divide by an exact power instead of multiplying by its inverse, as 0.1 and
    // the like have no exact double and would add a second rounding. So 0.5 is computed as 5 / 10.
    const double v = e10 >= 0 ? m * kExactPowers[e10] : m / kExactPowers[-e10];
    out.kind = Number::Kind::F64;
    out.f = negative ? -v : v;
    return true;
  }
  // Correctly rounded conversion of the whole literal.
  double value = 0.0;
  // The sign is left out of the conversion and applied to the result at the end, which also gives
  // -0.0 when a negative value underflows to zero.
  const char* first_char = data_ + begin + (negative ? 1 : 0);
  const auto res = std::from_chars(first_char, data_ + index_, value);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal exponent of the value.
    std::int64_t int_digits = 0;
    std::int64_t lead_zeros_frac = 0;
    const char* p = first_char;
    const char* end = data_ + index_;
    bool seen_nonzero = false;
    for (; p < end && is_digit(*p); ++p) {
      if (*p != '0') seen_nonzero = true;
      if (seen_nonzero) ++int_digits;
    }
    if (p < end && *p == '.') {
      for (++p; p < end && is_digit(*p); ++p) {
        if (seen_nonzero) continue;
        if (*p == '0') {
          ++lead_zeros_frac;
        } else {
          seen_nonzero = true;
        }
      }
    }
    std::int64_t e = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      bool neg = false;
      if (*p == '+' || *p == '-') neg = *p++ == '-';
      for (; p < end; ++p) e = e * 10 + (*p - '0');
      if (neg) e = -e;
    }
    // The power of ten of the first non-zero digit. 123e400 has three integer digits and gives 2 +
    // 400 = 402, an overflow and an error; 0.001e-400 has two zeros after the point and gives -3 -
    // 400 = -403, an underflow that becomes zero.
    const std::int64_t decimal_exponent = int_digits > 0 ? int_digits - 1 + e : -(lead_zeros_frac + 1) + e;
    if (decimal_exponent > 0) return fail_here("number out of range");
    value = 0.0;
  } else if (res.ec != std::errc() || res.ptr != data_ + index_) {
    return fail_here("invalid number");
  }
  out.kind = Number::Kind::F64;
  out.f = negative ? -value : value;
  return true;
}

// Escapes are checked for form only; nothing is kept.
bool TextSource::skip_string() {
  for (;;) {
    while (index_ < size_) {
      const unsigned char c = static_cast<unsigned char>(data_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ >= size_) return fail_here("EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(data_[index_++]);
    if (c == '"') return true;
    if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (index_ >= size_) return fail_here("EOF while parsing a string");
    const char e = data_[index_++];
    if (e == 'u') {
      if (size_ - index_ < 4) {
        index_ = size_;
        return fail_here("EOF while parsing a string");
      }
      bool bad = false;
      for (int k = 0; k < 4; ++k)
        if (hex_digit(static_cast<unsigned char>(data_[index_ + k])) < 0) bad = true;
      index_ += 4;
      if (bad) return fail_here("invalid escape");
    } else if (!(e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                 e == 't')) {
      return fail_here("invalid escape");
    }
  }
}

// Returning true with at false means that no such literal starts here and that at most whitespace
// was consumed, so the caller goes on to read an ordinary value. With at true the return value
// tells whether the literal was complete.
bool TextSource::parse_non_finite(bool& at, double& out) {
  at = false;
  if (!non_finite_) return true;
  const int b = peek_ws();
  // The byte after the minus decides, without consuming anything: -Infinity is taken here, while
  // -5 stays intact for the number reader.
  const bool minus = b == '-' && index_ + 1 < size_ && data_[index_ + 1] == 'I';
  if (b != 'N' && b != 'I' && !minus) return true;
  at = true;
  if (minus) eat();
  if (peek() == 'N') {
    eat();
    out = std::numeric_limits<double>::quiet_NaN();
    return parse_ident("aN");
  }
  eat();
  out = minus ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  return parse_ident("nfinity");
}

// Each turn of the outer loop consumes one scalar or opens one bracket, and the inner loop then
// closes brackets and eats the comma. For {"a":[1,2]} the stack grows to "{" and "{[", drops to
// "{" at the square bracket, and is empty at the brace, which ends the skip.
bool TextSource::skip_value() {
  // Iterative: the stack of open brackets lives on the heap.
  std::string open;
  for (;;) {
    int b = peek_ws();
    if (b < 0) return fail_peek("EOF while parsing a value");
    bool opened = false;
    switch (b) {
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        eat();
        if (!skip_string()) return false;
        break;
      case 'N':
      case 'I': {
        bool at = false;
        double ignored = 0.0;
        if (!parse_non_finite(at, ignored)) return false;
        if (!at) return fail_peek("expected value");
        break;
      }
      case '[':
      case '{':
        // Applies the same limit as enter() without changing remaining_depth_, counting the
        // brackets open in this skip instead. With 3 remaining, two nested brackets pass and the
        // third is refused, just as with enter().
        if (skipped_depth_counts_ && open.size() + 1 >= static_cast<std::size_t>(remaining_depth_))
          return fail_peek("recursion limit exceeded");
        eat();
        open += static_cast<char>(b);
        opened = true;
        break;
      default:
        if (b == '-' && non_finite_ && index_ + 1 < size_ && data_[index_ + 1] == 'I') {
          bool at = false;
          double ignored = 0.0;
          if (!parse_non_finite(at, ignored)) return false;
          break;
        }
        if (b == '-' || is_digit(b)) {
          // Form only: no range check.
          if (b == '-') eat();
          const int first = index_ < size_ ? static_cast<unsigned char>(data_[index_]) : -1;
          if (first >= 0) ++index_;
          if (first == '0') {
            if (is_digit(peek())) return fail_peek("invalid number");
          } else if (first >= '1' && first <= '9') {
            while (is_digit(peek())) eat();
          } else {
            return fail_here("invalid number");
          }
          if (peek() == '.') {
            eat();
            if (!is_digit(peek())) return fail_peek("invalid number");
            while (is_digit(peek())) eat();
          }
          if (peek() == 'e' || peek() == 'E') {
            eat();
            if (peek() == '+' || peek() == '-') eat();
            const int e0 = peek();
            // The byte is consumed before it is judged, so that a wrong one is included in the
            // column fail_here reports.
            if (e0 >= 0) eat();
            if (!is_digit(e0)) return fail_here("invalid number");
            while (is_digit(peek())) eat();
          }
          break;
        }
        return fail_peek("expected value");
    }
    // After a value (or just inside a new bracket): close what can be closed, then find
    // where the next value starts.
    bool accept_comma = !opened;
    // A scalar at the top level is the whole value. Returning here also guarantees that the stack
    // is not empty when the loop below looks at its last bracket.
    if (!opened && open.empty()) return true;
    for (;;) {
      const char frame = open.back();
      b = peek_ws();
      if (b < 0) return fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if ((b == ']' && frame == '[') || (b == '}' && frame == '{')) {
        eat();
        open.pop_back();
        if (open.empty()) return true;
        accept_comma = true;
        continue;
      }
      // A comma is required after a finished value or a closed inner bracket, but not right after
      // an opening one. In the latter case the loop is left with nothing consumed, and the next
      // turn reads the first element.
      if (accept_comma) {
        if (b != ',') return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        eat();
      }
      break;
    }
    if (open.back() == '{') {
      const int k = peek_ws();
      if (k < 0) return fail_peek("EOF while parsing an object");
      if (k != '"') return fail_peek("key must be a string");
      // Keys are skipped like string values.
      eat();
      if (!skip_string()) return false;
      if (!object_colon()) return false;
    }
  }
}

// Expects the cursor on the first byte of the value, with whitespace already skipped. Scalars are
// read in full so that the message can name them; if one is malformed, its own syntax error is
// reported instead. Arrays and objects are named by their opening bracket alone and are not
// consumed.
bool TextSource::invalid_type(std::string_view expected) {
  const int b = peek();
  std::string found;
  switch (b) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string text;
      if (!parse_string(text)) return false;
      found = describe_string(text);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (b == '-' || is_digit(b)) {
        Number n;
        if (!parse_number(n)) return false;
        found = describe_number(n, floats_as_written_);
        break;
      }
      return fail_peek("expected value");
  }
  // The error is recorded without a position and placed straight away at the cursor, which is
  // after a scalar but still on the bracket of an array or object.
  fail(invalid_type_message(found, expected));
  return fix_position();
}

// --- any value -----------------------------------------------------------------------------

bool TextSource::parse_content(Content& out) {
  const int b = peek_ws();
  if (b < 0) return fail_peek("EOF while parsing a value");
  switch (b) {
    case 'n':
      eat();
      out.kind = Content::Kind::Null;
      return parse_ident("ull");
    case 't':
      eat();
      out.kind = Content::Kind::Bool;
      out.boolean = true;
      return parse_ident("rue");
    case 'f':
      eat();
      out.kind = Content::Kind::Bool;
      out.boolean = false;
      return parse_ident("alse");
    case '"':
      eat();
      out.kind = Content::Kind::String;
      // The text is appended to out.text, so out has to be a fresh Content, as it is for the items
      // and members created below.
      return parse_string(out.text);
    case '[': {
      if (!enter()) return false;
      eat();
      out.kind = Content::Kind::Seq;
      bool ok = true;
      bool first = true;
      for (;;) {
        bool has = false;
        if (!seq_next(first, has)) {
          ok = false;
          break;
        }
        if (!has) break;
        // Asked with the number of items read so far, before a new one is added; a true result
        // ends the array in the same way as a failed element.
        if (cancel_due(out.items.size())) {
          ok = false;
          break;
        }
        out.items.emplace_back();
        // The reference to the last item stays valid during the recursion, because nested calls
        // add only to that item's own lists and not to this one.
        if (!parse_content(out.items.back())) {
          ok = false;
          break;
        }
      }
      leave();
      // end_seq() runs after a failure too, since it moves the cursor to where an error without a
      // position should be placed; fix_position() then fills that in and keeps the result false.
      return end_seq(ok) || fix_position();
    }
    case '{': {
      if (!enter()) return false;
      eat();
      out.kind = Content::Kind::Map;
      bool ok = true;
      bool first = true;
      std::string key;
      for (;;) {
        bool has = false;
        if (!map_next_key(first, has, key)) {
          ok = false;
          break;
        }
        if (!has) break;
        if (!object_colon() || cancel_due(out.members.size())) {
          ok = false;
          break;
        }
        // Members are appended in document order and a repeated key gets a second entry. The key
        // is copied because the same string is reused for the next member.
        out.members.push_back(ContentMember{key, Content{}});
        if (!parse_content(out.members.back().value)) {
          ok = false;
          break;
        }
      }
      leave();
      return end_map(ok) || fix_position();
    }
    default:
      if (b == '-' || is_digit(b)) {
        out.kind = Content::Kind::Number;
        return parse_number(out.number);
      }
      return fail_peek("expected value");
  }
}

bool TextSource::parse_value(Value& out) { return parse_value_rec(out.get()); }

// Builds the JSON tree by recursion, one call for each nested value, with enter() limiting how
// deep the calls can go. After a failure out may hold the part read so far, so it is meaningful
// only when the result is true.
bool TextSource::parse_value_rec(nlohmann::json& out) {
  const int b = peek_ws();
  if (b < 0) return fail_peek("EOF while parsing a value");
  switch (b) {
    case 'n':
      eat();
      out = nullptr;
      return parse_ident("ull");
    case 't':
      eat();
      out = true;
      return parse_ident("rue");
    case 'f':
      eat();
      out = false;
      return parse_ident("alse");
    case '"': {
      eat();
      std::string text;
      if (!parse_string(text)) return false;
      out = std::move(text);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      eat();
      out = nlohmann::json::array();
      bool ok = true;
      bool first = true;
      for (;;) {
        bool has = false;
        if (!seq_next(first, has)) {
          ok = false;
          break;
        }
        if (!has) break;
        // The element is read into its own object and moved into the array only on success, so a
        // half-read element is not added.
        nlohmann::json item;
        if (!parse_value_rec(item)) {
          ok = false;
          break;
        }
        out.push_back(std::move(item));
      }
      leave();
      return end_seq(ok) || fix_position();
    }
    case '{': {
      if (!enter()) return false;
      eat();
      out = nlohmann::json::object();
      bool ok = true;
      bool first = true;
      std::string key;
      for (;;) {
        bool has = false;
        if (!map_next_key(first, has, key)) {
          ok = false;
          break;
        }
        if (!has) break;
        if (!object_colon()) {
          ok = false;
          break;
        }
        nlohmann::json item;
        if (!parse_value_rec(item)) {
          ok = false;
          break;
        }
        out[key] = std::move(item);  // a repeated key: the later value wins
      }
      leave();
      return end_map(ok) || fix_position();
    }
    default:
      if (b == '-' || is_digit(b)) {
        Number n;
        if (!parse_number(n)) return false;
        // Assigning the member of the matching type keeps the number's kind in the tree: 1 is
        // stored as an unsigned integer, -1 as a signed one and 1.0 as a double.
        switch (n.kind) {
          case Number::Kind::U64: out = n.u; break;
          case Number::Kind::I64: out = n.i; break;
          case Number::Kind::F64: out = n.f; break;
        }
        return true;
      }
      return fail_peek("expected value");
  }
}

// Walks the bytes one sequence at a time and stops at the first malformed one. Empty input is
// valid, and the loop condition ensures that utf8_sequence gets at least the one byte it needs.
bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t len = utf8_sequence(p + i, bytes.size() - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace kr::translate::json
