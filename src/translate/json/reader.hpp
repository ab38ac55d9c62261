#pragma once
// Typed JSON record reader: one forward pass over UTF-8 text straight into records.
//
// A record type is declared once with RecordTraits (its type text and its fields in
// declared order); it can then be read from a JSON object (members in any order, unknown
// keys skipped, repeated known keys refused, absent required keys reported in declared
// order) or from a JSON array (values in declared order). Fields are texts, booleans,
// 64-bit floats, unsigned integers, nested records, sequences, float pairs, optional
// values (null or absent gives none), name values (NameTraits), generic JSON values and
// internally tagged unions (TaggedTraits).
//
// Messages and positions are those users see: "missing field `x` at line 3 column 5".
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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
struct Content {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Seq, Map };
  Kind kind = Kind::Null;
  bool boolean = false;
  Number number;
  std::string text;
  std::vector<Content> items;                          // Seq
  std::vector<ContentMember> members;  // Map, in text order
};

struct ContentMember {
  std::string key;
  Content value;
};

// An unsigned 128-bit integer, read from its decimal digits without loss.
__extension__ typedef unsigned __int128 U128;

// An unsigned 64-bit count or index whose messages name it "usize".
struct Usize {
  std::uint64_t value = 0;
  operator std::uint64_t() const { return value; }
};

// Descriptions of a value found, as the invalid-type messages print them.
std::string describe_number(const Number& n);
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
  int peek_ws();
  int peek() const { return index_ < size_ ? static_cast<unsigned char>(data_[index_]) : -1; }
  void eat() { ++index_; }
  std::size_t index() const { return index_; }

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
  // Reads a number starting at the next byte ('-' or a digit).
  bool parse_number(Number& out);
  // Skips one well-formed value of any type, without recursion; its brackets count
  // towards the nesting limit only after count_skipped_depth().
  bool skip_value();
  void count_skipped_depth() { skipped_depth_counts_ = true; }
  // The value at the next byte is of the wrong type: reads scalars whole and fails with
  // the invalid-type message (or the literal's own syntax error).
  bool invalid_type(std::string_view expected);
  // Reads any value into a buffered value (depth counted).
  bool parse_content(Content& out);
  // Reads any value into a generic value (depth counted, later repeats win).
  bool parse_value(Value& out);

  // Array element loop: `has` tells whether another element follows.
  bool seq_next(bool& first, bool& has);
  // Closes an array after its elements were read (ok) or after a failure (!ok: the
  // cursor moves as far as the close would, the first error stays).
  bool end_seq(bool ok);
  // Object member loop: reads the next key into `key` when `has`.
  bool map_next_key(bool& first, bool& has, std::string& key);
  bool object_colon();
  bool end_map(bool ok);

  // Only whitespace may follow the top-level value.
  bool finish();

 private:
  ReadError at_index(std::string message, std::size_t index) const;
  bool parse_value_rec(nlohmann::json& out);
  // Skips a string whose opening quote has been eaten.
  bool skip_string();

  const char* data_;
  std::size_t size_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
  bool skipped_depth_counts_ = false;
  std::optional<ReadError> error_;
};

// Failure slot while reading from a buffered value: messages carry no position.
struct ContentContext {
  std::optional<std::string> error;
  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }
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
  // In array form the element must be there (null for none) even when the key may be
  // absent from an object.
  bool array_required = true;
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
ReadResult<T> read_document(std::string_view text, bool limit_skipped = false);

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

template <class T, std::size_t N>
std::size_t find_field(const std::array<FieldSpec<T>, N>& fields, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].key == key) return i;
  return N;
}

template <class T>
bool record_from_map(TextSource& s, T& out) {
  constexpr auto& fields = RecordTraits<T>::fields;
  constexpr std::size_t n = fields.size();
  std::array<bool, n> seen{};
  bool first = true;
  std::string key;
  for (;;) {
    bool has = false;
    if (!s.map_next_key(first, has, key)) return false;
    if (!has) break;
    const std::size_t i = find_field(fields, key);
    if (i == n) {
      if (!s.object_colon() || !s.skip_value()) return false;
      continue;
    }
    if (seen[i]) return s.fail("duplicate field `" + std::string(fields[i].key) + "`");
    if (!s.object_colon()) return false;
    if (!fields[i].read_text(s, out)) return false;
    seen[i] = true;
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

template <class T>
bool read_value(TextSource& s, std::vector<T>& out) {
  const int b = s.peek_ws();
  if (b < 0) return s.fail_peek("EOF while parsing a value");
  if (b != '[') return s.invalid_type("a sequence");
  if (!s.enter()) return false;
  s.eat();
  bool ok = true;
  bool first = true;
  for (;;) {
    bool has = false;
    if (!s.seq_next(first, has)) {
      ok = false;
      break;
    }
    if (!has) break;
    T item{};
    if (!read_value(s, item)) {
      ok = false;
      break;
    }
    out.push_back(std::move(item));
  }
  s.leave();
  return s.end_seq(ok) || s.fix_position();
}

template <class T>
bool read_value(ContentContext& c, const Content& v, std::vector<T>& out) {
  if (v.kind != Content::Kind::Seq) return c.fail(invalid_type_message(describe(v), "a sequence"));
  out.reserve(v.items.size());
  for (const Content& item : v.items) {
    T value{};
    if (!read_value(c, item, value)) return false;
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

template <class T>
bool read_value(ContentContext& c, const Content& v, std::optional<T>& out) {
  if (v.kind == Content::Kind::Null) {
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
  if (v.kind == Content::Kind::Seq) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= v.items.size()) {
        if (fields[i].array_required)
          return c.fail("invalid length " + std::to_string(i) + ", expected " +
                        detail::length_text(RecordTraits<T>::type_text, n));
        continue;
      }
      if (!fields[i].read_content(c, v.items[i], out)) return false;
    }
    if (v.items.size() > n)
      return c.fail("invalid length " + std::to_string(v.items.size()) + ", expected " + std::to_string(n) +
                    (n == 1 ? " element in sequence" : " elements in sequence"));
    return true;
  }
  if (v.kind == Content::Kind::Map) {
    std::array<bool, n> seen{};
    for (const auto& [key, value] : v.members) {
      const std::size_t i = detail::find_field(fields, key);
      if (i == n) continue;
      if (seen[i]) return c.fail("duplicate field `" + std::string(fields[i].key) + "`");
      if (!fields[i].read_content(c, value, out)) return false;
      seen[i] = true;
    }
    for (std::size_t i = 0; i < n; ++i)
      if (!seen[i] && fields[i].required) return c.fail("missing field `" + std::string(fields[i].key) + "`");
    return true;
  }
  return c.fail(invalid_type_message(describe(v), RecordTraits<T>::type_text));
}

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

template <JsonTagged T>
bool read_value(ContentContext& c, const Content& v, T& out) {
  using Tr = TaggedTraits<T>;
  std::size_t index = 0;
  Content body;
  if (!read_tagged(c, v, Tr::type_text, Tr::tag, Tr::names.data(), Tr::names.size(), false, index, body))
    return false;
  return Tr::read_alternative(c, index, body, out);
}

template <class T>
ReadResult<T> read_document(std::string_view text, bool limit_skipped) {
  TextSource s(text);
  if (limit_skipped) s.count_skipped_depth();
  T out{};
  if (!read_value(s, out) || !s.finish()) return std::unexpected(s.take_error());
  return out;
}

}  // namespace kr::translate::json
