#pragma once
// Typed JSON record reader: one forward pass over UTF-8 text straight into records.
//
// A record type is declared once with RecordTraits (its type text and its fields in
// declared order); it can then be read from a JSON object (members in any order, unknown
// keys skipped, repeated known keys refused, absent required keys reported in declared
// order) or from a JSON array (values in declared order); a record may refuse unknown keys
// instead of skipping them (`refuse_unknown_keys`). Fields are texts, booleans,
// 64-bit floats, unsigned integers, nested records, sequences, float pairs, optional
// values (null or absent gives none), name values (NameTraits), generic JSON values and
// internally tagged unions (TaggedTraits).
//
// Messages and positions are those users see: "missing field `x` at line 3 column 5".
//
// Buffered values (Content) are the second road into the same records: a YAML event
// source builds them with positions and scalar styles, and reads a document through the
// Content readers below with ContentContext::document set.
// Values nest up to 127 levels; a skipped value may nest without limit and is skipped
// without recursion.
//
// Declaring a record (in a .cpp, inside namespace kr::translate::json):
//
//   template <> struct RecordTraits<my::Bin> {
//     static constexpr std::string_view type_text = "struct Bin";
//     static constexpr std::array fields = {required<&my::Bin::channel>("channel"),
//                                           defaulted<&my::Bin::weight>("weight")};
//   };
//
// and reading a document: `ReadResult<my::Doc> r = read_document<my::Doc>(text);`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/cancel.hpp"
#include "translate/json/read_error.hpp"
#include "translate/json/value.hpp"

namespace kr::translate::json {

// A number literal as written: non-negative integer, negative integer, or anything else.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  double as_double() const;
};

struct ContentMember;

// Buffered value: a JSON value held whole with members in text order (repeats kept).
//
// A value built from a YAML document (see the YAML event source) also keeps what the
// document said of it: the position of its node (one-based; 0 for JSON values), the style
// and tag of a scalar, the scalar's text as written in `text` whatever its kind, and the
// name after '!' of a local tag. `kind` is then the value's type by the YAML 1.2 core
// schema; a scalar whose explicit tag it does not satisfy keeps the kind String.
struct Content {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Seq, Map };
  enum class Style : std::uint8_t { None, Plain, SingleQuoted, DoubleQuoted, Literal, Folded };
  enum class Tag : std::uint8_t { None, Str, Int, Float, Bool, Null, Local, Other };
  Kind kind = Kind::Null;
  bool boolean = false;
  Style style = Style::None;  // scalars of a YAML document only
  Tag tag = Tag::None;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  Number number;
  std::string text;
  std::vector<Content> items;                          // Seq
  std::vector<ContentMember> members;  // Map, in text order
  std::string local_tag;
  // The value of a member of a YAML map whose key is not a text by the core schema (a
  // number, flag, null or collection): that key.
  std::shared_ptr<const Content> key_node;

  bool is_yaml_scalar() const { return style != Style::None; }
  bool is_empty_plain() const { return style == Style::Plain && text.empty(); }
};

struct ContentMember {
  std::string key;  // a YAML scalar key: its text as written
  Content value;    // its `key_node` holds a YAML key that is not a text
};

// An unsigned 128-bit integer, read from its decimal digits without loss.
__extension__ typedef unsigned __int128 U128;

// An unsigned 64-bit count or index whose messages name it "usize".
struct Usize {
  std::uint64_t value = 0;
  operator std::uint64_t() const { return value; }
};

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Descriptions of a value found, as the invalid-type messages print them.
std::string describe_number(const Number& n, bool floats_as_written = false);
std::string describe_string(std::string_view s);
std::string describe(const Content& c);
// Float text of descriptions: shortest digits, exponent form without "+" ("1e300").
std::string description_float(double v);

std::string invalid_type_message(std::string_view found, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(const std::string_view* names, std::size_t count);

// Converts a buffered value into a generic value (later repeats of a key win).
Value to_value(const Content& c);

// ---------------------------------------------------------------------------------------
// Cursor over the text with the failure slot. Every operation that can fail returns
// false after storing the error; readers return false at once.
class TextSource {
 public:
  explicit TextSource(std::string_view text) : data_(text.data()), size_(text.size()) {}

  // Skips whitespace (space, tab, line feed, carriage return); next byte or -1 at end.
  [[gnu::always_inline]] int peek_ws() {
    if (index_ < size_) {
      const unsigned char c = static_cast<unsigned char>(data_[index_]);
      if (c > ' ') return c;
      // The one space after a colon of pretty-printed text.
      if (c == ' ' && size_ - index_ >= 2) {
        const unsigned char d = static_cast<unsigned char>(data_[index_ + 1]);
        if (d > ' ') {
          ++index_;
          return d;
        }
      }
#if defined(__SSE2__)
      // A line break and the indentation after it, in one load of sixteen bytes.
      if (size_ - index_ >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data_ + index_));
        const __m128i ws = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))),
            _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r'))));
        const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFFu;
        if (others != 0) {
          index_ += static_cast<std::size_t>(__builtin_ctz(others));
          return static_cast<unsigned char>(data_[index_]);
        }
      }
#endif
    }
    return skip_ws();
  }
  int peek() const { return index_ < size_ ? static_cast<unsigned char>(data_[index_]) : -1; }
  void eat() { ++index_; }
  std::size_t index() const { return index_; }
  // Bytes of the text after the cursor.
  std::size_t remaining() const { return size_ - index_; }

  // Error without a position; the enclosing value reader attaches one.
  bool fail(std::string message);
  // Error positioned at the next byte (its own column).
  bool fail_peek(std::string message);
  // Error positioned after the last consumed byte.
  bool fail_here(std::string message);
  // Attaches the current position to an error that has none; returns false.
  bool fix_position();
  const std::optional<ReadError>& error() const { return error_; }
  ReadError take_error();

  // One nesting level for an array or object about to be entered (at its bracket).
  bool enter();
  void leave() { ++remaining_depth_; }

  bool parse_ident(std::string_view rest);
  // Reads a string whose opening quote has been eaten.
  bool parse_string(std::string& out);
  // The same, viewed in the text when it holds no escape and no byte above 0x7F (the
  // common case of keys), else decoded into `scratch` and viewed there.
  bool parse_string_view(std::string_view& out, std::string& scratch);
  // Reads a number starting at the next byte ('-' or a digit).
  bool parse_number(Number& out);
  // Skips one well-formed value of any type, without recursion; its brackets count
  // towards the nesting limit only after count_skipped_depth().
  bool skip_value();
  void count_skipped_depth() { skipped_depth_counts_ = true; }
  // Accepts the literals NaN, Infinity and -Infinity (as Python's json module writes
  // non-finite floats) where a float is read or a value skipped.
  void accept_non_finite() { non_finite_ = true; }
  // At one of those literals (when accepted): reads it into `out`. `at` tells whether the
  // next bytes start one; false with the error when they start one but are not it.
  bool parse_non_finite(bool& at, double& out);
  // Accepts the strings "NaN", "inf" and "-inf" where a float is read (the records that
  // write non-finite floats as those strings read them back); other strings stay refused.
  void accept_non_finite_text() { non_finite_text_ = true; }
  bool non_finite_text() const { return non_finite_text_; }
  // Reads null as NaN where a float is read (records whose writer writes every non-finite
  // float as null read their own output back).
  void accept_null_as_nan() { null_as_nan_ = true; }
  bool null_as_nan() const { return null_as_nan_; }
  // Floats found where another type was expected are described as the JSON writer writes
  // them ("1e+16") rather than in the short form ("1e16").
  void describe_floats_as_written() { floats_as_written_ = true; }
  bool floats_as_written() const { return floats_as_written_; }
  // The value at the next byte is of the wrong type: reads scalars whole and fails with
  // the invalid-type message (or the literal's own syntax error).
  bool invalid_type(std::string_view expected);
  // Reads any value into a buffered value (depth counted).
  bool parse_content(Content& out);
  // Long arrays and objects stop at a cancel (Ctrl-C) of the call reading them, looked for at
  // every 4096th item (count), and the caller drops the result: true, with the read failed.
  bool cancel_due(std::uint64_t count) {
    if ((count & 4095) != 0 || !kr::platform::cancel::cancelled()) return false;
    return !fail_peek("cancelled");
  }
  // Reads any value into a generic value (depth counted, later repeats win).
  bool parse_value(Value& out);

  // Array element loop: `has` tells whether another element follows.
  bool seq_next(bool& first, bool& has);
  // Closes an array after its elements were read (ok) or after a failure (!ok: the
  // cursor moves as far as the close would, the first error stays).
  bool end_seq(bool ok);
  // Object member loop: reads the next key into `key` when `has`.
  bool map_next_key(bool& first, bool& has, std::string& key);
  // The same with the key viewed as parse_string_view does (valid until `scratch` or the
  // text changes).
  bool map_next_key_view(bool& first, bool& has, std::string_view& key, std::string& scratch);
  // The same, first trying whether the key is `expected` (a key of plain ASCII letters,
  // digits and punctuation, without quote or backslash): when it is, `key` views
  // `expected` itself.
  bool map_next_key_view(bool& first, bool& has, std::string_view& key, std::string& scratch,
                         std::string_view expected);
  bool object_colon() {
    // The colon right after a key, as every writer puts it.
    if (index_ < size_ && data_[index_] == ':') {
      ++index_;
      return true;
    }
    return object_colon_after_ws();
  }
  bool end_map(bool ok);

  // Only whitespace may follow the top-level value.
  bool finish();

 private:
  // peek_ws past whitespace.
  int skip_ws();
  bool object_colon_after_ws();
  ReadError at_index(std::string message, std::size_t index) const;
  bool parse_value_rec(nlohmann::json& out);
  // Skips a string whose opening quote has been eaten.
  bool skip_string();

  const char* data_;
  std::size_t size_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
  bool skipped_depth_counts_ = false;
  bool non_finite_ = false;
  bool non_finite_text_ = false;
  bool null_as_nan_ = false;
  bool floats_as_written_ = false;
  std::optional<ReadError> error_;
};

// Failure slot while reading from a buffered value. Values of a JSON text carry no
// position; values of a YAML document give the failure the position of the innermost node
// that failed and its path from the root ("channels[0].data").
//
// `document` is set while a YAML document is read node for node: scalars then read by
// their text and style (a plain 123 is the text "123" where a text is expected, an empty
// value is an empty record or list). Inside a tagged union the collected values are read
// as buffered values again, by their core-schema types.
//
// `consume` tells that the values read are owned by the reader and read once (a YAML
// document): a tagged union then takes its collected values over instead of copying them,
// so that nested tagged unions cost no copies.
struct ContentContext {
  std::optional<std::string> error;
  bool document = false;
  bool consume = false;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string path;

  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }
  // After a failure inside `v`: gives it v's position unless it has one; returns false.
  bool locate(const Content& v) {
    if (line == 0 && v.line != 0) {
      line = v.line;
      column = v.column;
    }
    return false;
  }
  // After a failure inside the value `v` of the member `key` (or the item `index`):
  // locates it and puts the member (item) in front of the path.
  bool within(std::string_view key, const Content& v);
  bool within(std::size_t index, const Content& v);
};

// ---------------------------------------------------------------------------------------
// Declarations.

template <class T>
struct RecordTraits;  // type_text, fields
template <class T>
struct NameTraits;  // type names: static constexpr std::array<std::string_view, N> names
template <class T>
struct TaggedTraits;  // see read_value for tagged unions below

template <class T>
struct FieldSpec {
  std::string_view key;
  bool required = true;
  bool (*read_text)(TextSource&, T&) = nullptr;
  bool (*read_content)(ContentContext&, const Content&, T&) = nullptr;
  // In array form the element must be there (null for none); by default as `required`,
  // but a field may demand its element even when its key may be absent from an object.
  bool array_required = required;
};

namespace detail {
template <class M>
struct member_of;
template <class C, class M>
struct member_of<M C::*> {
  using record = C;
  using type = M;
};
template <auto Member>
using record_of = typename member_of<decltype(Member)>::record;

template <auto Member>
bool read_member_text(TextSource& s, record_of<Member>& obj);
template <auto Member>
bool read_member_content(ContentContext& c, const Content& v, record_of<Member>& obj);
}  // namespace detail

// A field whose key must be present.
template <auto Member>
constexpr FieldSpec<detail::record_of<Member>> required(std::string_view key) {
  return {key, true, &detail::read_member_text<Member>, &detail::read_member_content<Member>};
}
// A field that keeps the record's default when absent (std::optional members also
// accept null as "no value").
template <auto Member>
constexpr FieldSpec<detail::record_of<Member>> defaulted(std::string_view key) {
  return {key, false, &detail::read_member_text<Member>, &detail::read_member_content<Member>, false};
}
// An optional field (std::optional member): an absent key or null gives none, but an
// array-form record must hold its element.
template <auto Member>
constexpr FieldSpec<detail::record_of<Member>> optional_field(std::string_view key) {
  return {key, false, &detail::read_member_text<Member>, &detail::read_member_content<Member>, true};
}

template <class T>
concept JsonRecord = requires { RecordTraits<T>::fields; RecordTraits<T>::type_text; };
template <class T>
concept JsonName = requires { NameTraits<T>::names; };
template <class T>
concept JsonTagged = requires { TaggedTraits<T>::tag; TaggedTraits<T>::names; };

// Scalars and containers, from text and from a buffered value.
bool read_value(TextSource& s, std::string& out);
bool read_value(TextSource& s, bool& out);
bool read_value(TextSource& s, double& out);
bool read_value(TextSource& s, std::uint64_t& out);
bool read_value(TextSource& s, Value& out);
bool read_value(TextSource& s, std::array<double, 2>& out);
bool read_value(TextSource& s, std::int32_t& out);
bool read_value(TextSource& s, std::uint32_t& out);
bool read_value(TextSource& s, U128& out);
bool read_value(TextSource& s, Usize& out);
bool read_value(ContentContext& c, const Content& v, std::string& out);
bool read_value(ContentContext& c, const Content& v, bool& out);
bool read_value(ContentContext& c, const Content& v, double& out);
bool read_value(ContentContext& c, const Content& v, std::uint64_t& out);
bool read_value(ContentContext& c, const Content& v, Value& out);
bool read_value(ContentContext& c, const Content& v, std::array<double, 2>& out);
bool read_value(ContentContext& c, const Content& v, std::int32_t& out);
bool read_value(ContentContext& c, const Content& v, std::uint32_t& out);
bool read_value(ContentContext& c, const Content& v, U128& out);
bool read_value(ContentContext& c, const Content& v, Usize& out);

// Fixed arrays: exactly N elements ("an array of length N"); fewer is an invalid length,
// more is trailing characters.
template <class T, std::size_t N>
bool read_value(TextSource& s, std::array<T, N>& out);
template <class T, std::size_t N>
bool read_value(ContentContext& c, const Content& v, std::array<T, N>& out);

template <class T>
bool read_value(TextSource& s, std::vector<T>& out);
template <class T>
bool read_value(ContentContext& c, const Content& v, std::vector<T>& out);
// The same for a long sequence of large records that fills most of the rest of the text
// (the entries of a report): once the first element is read, room is reserved for as many
// elements of its length as the rest of the text could hold, so that the records are not
// moved as the sequence grows. Reserved room that is never written is never touched.
template <class T>
bool read_long_sequence(TextSource& s, std::vector<T>& out);
template <class T>
bool read_value(TextSource& s, std::optional<T>& out);
template <class T>
bool read_value(ContentContext& c, const Content& v, std::optional<T>& out);
template <JsonRecord T>
bool read_value(TextSource& s, T& out);
template <JsonRecord T>
bool read_value(ContentContext& c, const Content& v, T& out);
template <JsonName T>
bool read_value(TextSource& s, T& out);
template <JsonName T>
bool read_value(ContentContext& c, const Content& v, T& out);
template <JsonTagged T>
bool read_value(TextSource& s, T& out);
template <JsonTagged T>
bool read_value(ContentContext& c, const Content& v, T& out);

// Name-value matching shared by name values and tags: index of `text` in `names`, or
// false with the unknown-variant message.
bool match_name(ContentContext& c, std::string_view text, const std::string_view* names, std::size_t count,
                std::size_t& index);
bool match_name(TextSource& s, std::string_view text, const std::string_view* names, std::size_t count,
                std::size_t& index);
// Reads a name value (a JSON string naming one of `names`) from the text.
bool read_name(TextSource& s, const std::string_view* names, std::size_t count, std::size_t& index);

// Reads an internally tagged value from the text into its tag index and its body: the
// members other than the tag (object form) or the elements after the tag (array form).
bool read_tagged(TextSource& s, std::string_view type_text, std::string_view tag, const std::string_view* names,
                 std::size_t count, std::size_t& index, Content& body);
// The same from a buffered value. With `allow_index`, an unsigned integer tag selects the
// alternative by position.
bool read_tagged(ContentContext& c, const Content& v, std::string_view type_text, std::string_view tag,
                 const std::string_view* names, std::size_t count, bool allow_index, std::size_t& index,
                 Content& body);

// Reads a complete text holding one value of type T, surrounded only by whitespace. With
// `limit_skipped`, skipped values nest within the same 127 levels as read ones.
template <class T>
ReadResult<T> read_document(std::string_view text, bool limit_skipped = false, bool non_finite = false);

// ---------------------------------------------------------------------------------------
// Definitions.

namespace detail {
template <auto Member>
bool read_member_text(TextSource& s, record_of<Member>& obj) {
  return read_value(s, obj.*Member);
}
template <auto Member>
bool read_member_content(ContentContext& c, const Content& v, record_of<Member>& obj) {
  return read_value(c, v, obj.*Member);
}

std::string length_text(std::string_view type_text, std::size_t n);

// Equal texts, compared a word at a time in line (keys are short).
inline bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  std::size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  for (; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The field named `key` (N when none), looking first at `next` and after it: members
// written in declared order match at the first comparison.
template <class T, std::size_t N>
std::size_t find_field_from(const std::array<FieldSpec<T>, N>& fields, std::string_view key, std::size_t next) {
  for (std::size_t i = next; i < N; ++i)
    if (same_key(fields[i].key, key)) return i;
  for (std::size_t i = 0; i < next && i < N; ++i)
    if (same_key(fields[i].key, key)) return i;
  return N;
}

// The field a buffered member names: by its key's text, or for a YAML key that is not a
// text by the core schema, by position (an unsigned integer; one past the fields is
// skipped) or not at all (anything else fails: "field identifier"). In a YAML document
// read node for node every scalar key names by its text. `index` is n for a skipped key.
bool key_position(ContentContext& c, const ContentMember& m, std::size_t n, std::size_t& index);

template <class T>
bool field_of(ContentContext& c, const ContentMember& m, const FieldSpec<T>* fields, std::size_t n,
              std::size_t& index) {
  index = n;
  if (m.value.key_node && !(c.document && m.value.key_node->is_yaml_scalar())) return key_position(c, m, n, index);
  for (std::size_t i = 0; i < n; ++i) {
    if (fields[i].key == m.key) {
      index = i;
      break;
    }
  }
  return true;
}

// A record whose traits set `refuse_unknown_keys = true` fails on a key that is none of
// its fields ("unknown field `k`, expected one of ..."); other records skip such keys.
template <class T>
constexpr bool refuses_unknown() {
  if constexpr (requires { RecordTraits<T>::refuse_unknown_keys; })
    return RecordTraits<T>::refuse_unknown_keys;
  else
    return false;
}

template <class T>
std::string unknown_field_message(std::string_view key) {
  constexpr auto& fields = RecordTraits<T>::fields;
  std::array<std::string_view, fields.size()> names{};
  for (std::size_t i = 0; i < fields.size(); ++i) names[i] = fields[i].key;
  return "unknown field `" + std::string(key) + "`, expected " + one_of(names.data(), names.size());
}

template <class T>
bool record_from_map(TextSource& s, T& out) {
  constexpr auto& fields = RecordTraits<T>::fields;
  constexpr std::size_t n = fields.size();
  std::array<bool, n> seen{};
  bool first = true;
  std::string scratch;
  std::string_view key;
  std::size_t next = 0;  // the field after the last one read
  for (;;) {
    bool has = false;
    // Members written in declared order: the next key is most often the next field's.
    const std::string_view expected = next < n ? fields[next].key : std::string_view();
    if (!s.map_next_key_view(first, has, key, scratch, expected)) return false;
    if (!has) break;
    const std::size_t i =
        !expected.empty() && key.data() == expected.data() ? next : find_field_from(fields, key, next);
    if (i == n) {
      if constexpr (refuses_unknown<T>()) {
        s.peek_ws();
        return s.fail(unknown_field_message<T>(key));
      }
      if (!s.object_colon() || !s.skip_value()) return false;
      continue;
    }
    if (seen[i]) return s.fail("duplicate field `" + std::string(fields[i].key) + "`");
    if (!s.object_colon()) return false;
    if (!fields[i].read_text(s, out)) return false;
    seen[i] = true;
    next = i + 1;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (!seen[i] && fields[i].required) return s.fail("missing field `" + std::string(fields[i].key) + "`");
  return true;
}

template <class T>
bool record_from_seq(TextSource& s, T& out) {
  constexpr auto& fields = RecordTraits<T>::fields;
  bool first = true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    bool has = false;
    if (!s.seq_next(first, has)) return false;
    if (!has) {
      if (fields[i].array_required)
        return s.fail("invalid length " + std::to_string(i) + ", expected " +
                      length_text(RecordTraits<T>::type_text, fields.size()));
      continue;
    }
    if (!fields[i].read_text(s, out)) return false;
  }
  return true;
}
}  // namespace detail

namespace detail {
// The array at the cursor, each element read by `read_one()` (false after a failure).
template <class ReadOne>
bool read_elements(TextSource& s, ReadOne read_one) {
  const int b = s.peek_ws();
  if (b < 0) return s.fail_peek("EOF while parsing a value");
  if (b != '[') return s.invalid_type("a sequence");
  if (!s.enter()) return false;
  s.eat();
  bool ok = true;
  bool first = true;
  for (std::uint64_t n = 1;; ++n) {
    bool has = false;
    if (!s.seq_next(first, has)) {
      ok = false;
      break;
    }
    if (!has) break;
    if (s.cancel_due(n)) {
      ok = false;
      break;
    }
    if (!read_one()) {
      ok = false;
      break;
    }
  }
  s.leave();
  return s.end_seq(ok) || s.fix_position();
}

template <class T>
bool read_sequence(TextSource& s, std::vector<T>& out, bool reserve_from_first) {
  return read_elements(s, [&] {
    if constexpr (std::is_same_v<T, bool>) {
      bool item = false;
      if (!read_value(s, item)) return false;
      out.push_back(item);
    } else {
      // Read in place: large records are not moved once more.
      const std::size_t start = s.index();
      out.emplace_back();
      if (!read_value(s, out.back())) {
        out.pop_back();
        return false;
      }
      if (reserve_from_first && out.size() == 1) {
        // Counting every element as at least 32 bytes of text keeps the count well below
        // what the input could hold.
        constexpr std::size_t kShortest = 32;
        const std::size_t read = s.index() - start;
        const std::size_t length = read > kShortest ? read : kShortest;
        out.reserve(1 + s.remaining() / length + s.remaining() / (4 * length));
      }
    }
    return true;
  });
}
}  // namespace detail

// Checks an array of T element by element without keeping any: each is read into
// `scratch` after `reset(scratch)` (which must empty what reading appends to). The checks,
// messages and positions are those of reading a std::vector<T>.
template <class T, class Reset>
bool check_sequence(TextSource& s, T& scratch, Reset reset) {
  return detail::read_elements(s, [&] {
    reset(scratch);
    return read_value(s, scratch);
  });
}

template <class T>
bool read_value(TextSource& s, std::vector<T>& out) {
  return detail::read_sequence(s, out, false);
}

template <class T>
bool read_long_sequence(TextSource& s, std::vector<T>& out) {
  return detail::read_sequence(s, out, true);
}

template <class T>
bool read_value(ContentContext& c, const Content& v, std::vector<T>& out) {
  if (c.document && v.is_empty_plain()) return true;
  if (v.kind != Content::Kind::Seq) return c.fail(invalid_type_message(describe(v), "a sequence"));
  out.reserve(v.items.size());
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    // Long buffered arrays stop at a cancel, as those read from the text do.
    if ((i & 4095) == 4095 && kr::platform::cancel::cancelled()) return c.fail("cancelled");
    T value{};
    if (!read_value(c, v.items[i], value)) return c.within(i, v.items[i]);
    out.push_back(std::move(value));
  }
  return true;
}

template <class T, std::size_t N>
bool read_value(TextSource& s, std::array<T, N>& out) {
  const std::string expected = "an array of length " + std::to_string(N);
  const int b = s.peek_ws();
  if (b < 0) return s.fail_peek("EOF while parsing a value");
  if (b != '[') return s.invalid_type(expected);
  if (!s.enter()) return false;
  s.eat();
  bool ok = true;
  bool first = true;
  for (std::size_t i = 0; i < N && ok; ++i) {
    bool has = false;
    if (!s.seq_next(first, has)) {
      ok = false;
    } else if (!has) {
      ok = s.fail("invalid length " + std::to_string(i) + ", expected " + expected);
    } else {
      ok = read_value(s, out[i]);
    }
  }
  s.leave();
  return s.end_seq(ok) || s.fix_position();
}

template <class T, std::size_t N>
bool read_value(ContentContext& c, const Content& v, std::array<T, N>& out) {
  const std::string expected = "an array of length " + std::to_string(N);
  if (v.kind != Content::Kind::Seq) return c.fail(invalid_type_message(describe(v), expected));
  if (v.items.size() < N) return c.fail("invalid length " + std::to_string(v.items.size()) + ", expected " + expected);
  if (v.items.size() > N) return c.fail("trailing characters");
  for (std::size_t i = 0; i < N; ++i)
    if (!read_value(c, v.items[i], out[i])) return false;
  return true;
}

template <class T>
bool read_value(TextSource& s, std::optional<T>& out) {
  if (s.peek_ws() == 'n') {
    s.eat();
    if (!s.parse_ident("ull")) return false;
    out.reset();
    return true;
  }
  T value{};
  if (!read_value(s, value)) return false;
  out = std::move(value);
  return true;
}

// In a YAML document read node for node: whether the node stands for no value (an empty
// or null plain scalar); fails for a null tag on another text.
bool document_null(ContentContext& c, const Content& v, bool& is_null);

template <class T>
bool read_value(ContentContext& c, const Content& v, std::optional<T>& out) {
  bool is_null = v.kind == Content::Kind::Null;
  if (c.document && !document_null(c, v, is_null)) return false;
  if (is_null) {
    out.reset();
    return true;
  }
  T value{};
  if (!read_value(c, v, value)) return false;
  out = std::move(value);
  return true;
}

template <JsonRecord T>
bool read_value(TextSource& s, T& out) {
  const int b = s.peek_ws();
  if (b < 0) return s.fail_peek("EOF while parsing a value");
  bool ok = false;
  if (b == '[') {
    if (!s.enter()) return false;
    s.eat();
    ok = detail::record_from_seq(s, out);
    s.leave();
    ok = s.end_seq(ok);
  } else if (b == '{') {
    if (!s.enter()) return false;
    s.eat();
    ok = detail::record_from_map(s, out);
    s.leave();
    ok = s.end_map(ok);
  } else {
    return s.invalid_type(RecordTraits<T>::type_text);
  }
  return ok || s.fix_position();
}

template <JsonRecord T>
bool read_value(ContentContext& c, const Content& v, T& out) {
  constexpr auto& fields = RecordTraits<T>::fields;
  constexpr std::size_t n = fields.size();
  if (v.kind == Content::Kind::Seq && !c.document) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= v.items.size()) {
        if (fields[i].array_required)
          return c.fail("invalid length " + std::to_string(i) + ", expected " +
                        detail::length_text(RecordTraits<T>::type_text, n));
        continue;
      }
      if (!fields[i].read_content(c, v.items[i], out)) return c.locate(v.items[i]);
    }
    if (v.items.size() > n)
      return c.fail("invalid length " + std::to_string(v.items.size()) + ", expected " + std::to_string(n) +
                    (n == 1 ? " element in sequence" : " elements in sequence"));
    return true;
  }
  if (v.kind == Content::Kind::Map || (c.document && v.is_empty_plain())) {
    std::array<bool, n> seen{};
    for (const ContentMember& m : v.members) {
      std::size_t i = n;
      if (!detail::field_of(c, m, fields.data(), n, i)) return c.locate(m.value);
      if (i == n) {
        if constexpr (detail::refuses_unknown<T>()) {
          c.fail(detail::unknown_field_message<T>(m.key));
          return c.locate(m.value);
        }
        continue;
      }
      if (seen[i]) {
        c.fail("duplicate field `" + std::string(fields[i].key) + "`");
        return c.locate(m.value);
      }
      if (!fields[i].read_content(c, m.value, out)) return c.within(m.key, m.value);
      seen[i] = true;
    }
    for (std::size_t i = 0; i < n; ++i)
      if (!seen[i] && fields[i].required) return c.fail("missing field `" + std::string(fields[i].key) + "`");
    return true;
  }
  return c.fail(invalid_type_message(describe(v), RecordTraits<T>::type_text));
}

// What a tagged union needs to know of its tag: its key, the spellings in the order the
// unknown-variant message lists them, and in buffered values the number of alternatives
// that an unsigned integer tag may select by position (0: integer tags are refused).
struct TagSpelling {
  std::string_view type_text;
  std::string_view tag;
  const std::string_view* names;
  std::size_t count;
  std::size_t index_count = 0;
};
// Reads a tagged value into the tag and the body. `by_position` tells that an integer tag
// selected the alternative `index`; otherwise `index` is the position of the spelling.
// In a YAML document read node for node the tag is any scalar's text, and every value
// collected into the body must satisfy its explicit tag.
bool read_tagged(ContentContext& c, const Content& v, const TagSpelling& spelling, std::size_t& index,
                 bool& by_position, Content& body);

// Name values: NameTraits<T>::names in declared order; T is built from the index by
// NameTraits<T>::from_index.
template <JsonName T>
bool read_value(TextSource& s, T& out) {
  constexpr auto& names = NameTraits<T>::names;
  std::size_t index = 0;
  if (!read_name(s, names.data(), names.size(), index)) return false;
  out = NameTraits<T>::from_index(index);
  return true;
}

template <JsonName T>
bool read_value(ContentContext& c, const Content& v, T& out) {
  constexpr auto& names = NameTraits<T>::names;
  if (v.kind != Content::Kind::String) return c.fail(invalid_type_message(describe(v), "variant identifier"));
  std::size_t index = 0;
  if (!match_name(c, v.text, names.data(), names.size(), index)) return false;
  out = NameTraits<T>::from_index(index);
  return true;
}

// Internally tagged unions. TaggedTraits<T> gives type_text ("internally tagged enum X"),
// tag (the tag key), names (the alternatives' names in declared order) and
//   static bool read_alternative(ContentContext&, std::size_t index, const Content& body, T& out);
// which reads the chosen alternative from the buffered body, usually by read_value of an
// alternative record whose type text is "struct variant X::Alt".
template <JsonTagged T>
bool read_value(TextSource& s, T& out) {
  using Tr = TaggedTraits<T>;
  std::size_t index = 0;
  Content body;
  if (!read_tagged(s, Tr::type_text, Tr::tag, Tr::names.data(), Tr::names.size(), index, body)) return false;
  ContentContext c;
  // The alternative's errors take the position where the tagged value ended.
  if (!Tr::read_alternative(c, index, body, out)) return s.fail_here(std::move(*c.error));
  return true;
}

// Optionally, TaggedTraits<T> also gives `index_count` (integer tags allowed in buffered
// values) and `static std::size_t alternative(std::size_t index, bool by_position)`, which
// maps a spelling (or an integer tag) to the alternative when several spellings share one.
template <JsonTagged T>
bool read_value(ContentContext& c, const Content& v, T& out) {
  using Tr = TaggedTraits<T>;
  TagSpelling spelling{Tr::type_text, Tr::tag, Tr::names.data(), Tr::names.size()};
  if constexpr (requires { Tr::index_count; }) spelling.index_count = Tr::index_count;
  std::size_t index = 0;
  bool by_position = false;
  Content body;
  if (!read_tagged(c, v, spelling, index, by_position, body)) return false;
  if constexpr (requires { Tr::alternative(index, by_position); }) index = Tr::alternative(index, by_position);
  const bool document = c.document;
  c.document = false;
  const bool ok = Tr::read_alternative(c, index, body, out);
  c.document = document;
  return ok;
}

template <class T>
ReadResult<T> read_document(std::string_view text, bool limit_skipped, bool non_finite) {
  TextSource s(text);
  if (limit_skipped) s.count_skipped_depth();
  if (non_finite) s.accept_non_finite();
  T out{};
  if (!read_value(s, out) || !s.finish()) return std::unexpected(s.take_error());
  return out;
}

}  // namespace kr::translate::json
