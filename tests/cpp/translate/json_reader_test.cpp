// The typed JSON record reader: record forms, kinds, every failure message with its line
// and column, depth and skipping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "translate/json/reader.hpp"

namespace {

// The smallest record, two required strings, used for most syntax and position cases. The traits
// specialised below tell the reader each type's fields, names and wording for messages;
// read_document then fills the type or returns an error, which the tests compare as complete text
// through error_of, or unwrap through read_ok.
struct Bin {
  std::string channel;
  std::string name;
};

// NameTraits turns a name's index into an enumerator by a cast, so the enumerators must stay in
// the order of the names listed there and keep their default numbering from 0.
enum class Color { Red, Green, Blue };

struct Basis {
  std::vector<double> shifts;
};
// Unlike Basis, this alternative has a field that must be present, so it can provoke missing-field
// and length errors inside a tagged value.
struct Covariance {
  std::vector<double> matrix;
  std::optional<double> scale;
};
using Uncertainty = std::variant<Basis, Covariance>;

// One field for each kind of value the reader handles. All are registered as defaulted, so a test
// can write just the key it is about, and both an empty object and an empty array read.
struct Opts {
  bool flag = false;
  std::optional<double> x;
  std::uint64_t n = 0;
  std::vector<double> v;
  std::optional<Bin> bin;
  kr::translate::json::Value g;
  std::array<double, 2> pair{};
  Color color = Color::Red;
  std::optional<Uncertainty> model;
  std::optional<std::string> s;
};

}  // namespace

namespace kr::translate::json {

// The specialisations must live in the namespace of the primary template and be seen before the
// first read_document call that needs them, which is why the anonymous namespace is closed and
// reopened around them.
template <>
struct RecordTraits<Bin> {
  // This text is quoted after "expected" in error messages, so a change here alters the strings
  // the cases below compare with.
  static constexpr std::string_view type_text = "struct SimplifiedLikelihoodBin";
  // The order is part of the behaviour. It fixes the positions in the array form, where
  // ["c1","b1"] sets channel and then name, and it decides which missing field is reported first:
  // {} complains about channel.
  static constexpr std::array fields = {required<&Bin::channel>("channel"), required<&Bin::name>("name")};
};

template <>
struct NameTraits<Color> {
  static constexpr std::array<std::string_view, 3> names = {"red", "green", "blue"};
  // The cast has no range check; it relies on the index being a position in names, which has as
  // many entries as Color has enumerators.
  static Color from_index(std::size_t i) { return static_cast<Color>(i); }
};

template <>
struct RecordTraits<Basis> {
  static constexpr std::string_view type_text = "struct variant SimplifiedUncertaintyModel::Basis";
  // Because shifts is defaulted, a tagged value made of just the tag, such as ["basis"], is
  // complete.
  static constexpr std::array fields = {defaulted<&Basis::shifts>("shifts")};
};

template <>
struct RecordTraits<Covariance> {
  static constexpr std::string_view type_text = "struct variant SimplifiedUncertaintyModel::Covariance";
  // Length messages count all the fields, defaulted ones included. That is why ["covariance"] is
  // told it needs 2 elements although matrix alone is required.
  static constexpr std::array fields = {required<&Covariance::matrix>("matrix"),
                                        defaulted<&Covariance::scale>("scale")};
};

template <>
struct TaggedTraits<Uncertainty> {
  static constexpr std::string_view type_text = "internally tagged enum SimplifiedUncertaintyModel";
  static constexpr std::string_view tag = "kind";
  // The position of a name here is the index handed to read_alternative, so a reordering must be
  // made in both places.
  static constexpr std::array<std::string_view, 2> names = {"basis", "covariance"};
  // The body arrives as Content and not as raw text because the tag may follow the fields it
  // governs, as in {"matrix":[1],"kind":"covariance"}; the alternative cannot be chosen until the
  // tag is known.
  static bool read_alternative(ContentContext& c, std::size_t index, const Content& body, Uncertainty& out) {
    if (index == 0) {
      // Reading goes into a local that is moved into out on success, so a failed read leaves out
      // as it was.
      Basis b;
      if (!read_value(c, body, b)) return false;
      out = std::move(b);
      return true;
    }
    // Any index other than 0 lands here, which is right while names has two entries. A third
    // alternative would need its own branch.
    Covariance cov;
    if (!read_value(c, body, cov)) return false;
    out = std::move(cov);
    return true;
  }
};

template <>
struct RecordTraits<Opts> {
  static constexpr std::string_view type_text = "struct Opts";
  // The positions matter for the array form here too, so new fields belong at the end if existing
  // arrays are to keep their meaning.
  static constexpr std::array fields = {
      defaulted<&Opts::flag>("flag"),   defaulted<&Opts::x>("x"),         defaulted<&Opts::n>("n"),
      defaulted<&Opts::v>("v"),         defaulted<&Opts::bin>("bin"),     defaulted<&Opts::g>("g"),
      defaulted<&Opts::pair>("pair"),   defaulted<&Opts::color>("color"), defaulted<&Opts::model>("model"),
      defaulted<&Opts::s>("s")};
};

}  // namespace kr::translate::json

namespace {

using kr::translate::json::read_document;

// Returns the message with its position, or the marker "<read>" on success. The marker lets a
// table of cases hold inputs that must read beside those that must fail.
template <class T>
std::string error_of(const std::string& text) {
  auto r = read_document<T>(text);
  if (r) return "<read>";
  return r.error().display();
}

// On failure it records the input and the error, then returns a default T so that the calling test
// can go on; T must therefore be default constructible.
template <class T>
T read_ok(const std::string& text) {
  auto r = read_document<T>(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().display());
  return r ? *r : T{};
}

// An input and the complete error text expected for it, position included, so a shift of one
// column is caught.
struct Case {
  const char* text;
  const char* display;
};

}  // namespace

TEST(JsonReader, RecordForms) {
  // The keys come in the reverse of the declared order, and extra is unknown: its nested value has
  // to be skipped as a whole for the record to read.
  const Bin a = read_ok<Bin>(R"({"name":"b1","channel":"c1","extra":{"x":[1,{"y":null}]}})");
  EXPECT_EQ(a.channel, "c1");
  EXPECT_EQ(a.name, "b1");
  const Bin b = read_ok<Bin>(R"( ["c1", "b1"] )");
  EXPECT_EQ(b.channel, "c1");
  EXPECT_EQ(b.name, "b1");
  // A key written with an escape matches; a surrogate pair decodes to one character.
  const Bin c = read_ok<Bin>(R"({"\u0063hannel":"\ud83d\ude00\n","name":"\u00e9"})");
  // The pair d83d, de00 combines to 0x10000 + 0xF400 + 0x200 = U+1F600, whose UTF-8 form is these
  // four bytes. The escaped n becomes a real line feed.
  EXPECT_EQ(c.channel, "\xF0\x9F\x98\x80\n");
  EXPECT_EQ(c.name, "\xC3\xA9");

  // Only defaulted fields: empty object, empty array; null where the field is optional.
  const Opts empty_obj = read_ok<Opts>("{}");
  const Opts empty_arr = read_ok<Opts>("[]");
  EXPECT_FALSE(empty_obj.flag || empty_arr.flag);
  // null is accepted here because these fields are optional; for flag or v it is a type error, as
  // the failure cases show.
  EXPECT_FALSE(read_ok<Opts>(R"({"x":null,"bin":null,"model":null})").x.has_value());
  EXPECT_EQ(read_ok<Opts>(R"({"x":1})").x, std::optional<double>(1.0));
  // A value too small for a double becomes zero and is accepted, whereas one too large, like
  // 1e400, is an error.
  EXPECT_EQ(read_ok<Opts>(R"({"x":1e-400})").x, std::optional<double>(0.0));
  EXPECT_EQ(read_ok<Opts>(R"({"x":-0})").x, std::optional<double>(-0.0));
  // This is 2^64 - 1, the largest value the field can hold. One more is refused, as the failure
  // cases show.
  EXPECT_EQ(read_ok<Opts>(R"({"n":18446744073709551615})").n, 18446744073709551615ull);
  EXPECT_EQ(read_ok<Opts>(R"({"pair":[0,10]})").pair, (std::array<double, 2>{0.0, 10.0}));
  EXPECT_EQ(read_ok<Opts>(R"({"color":"blue"})").color, Color::Blue);
  EXPECT_EQ(read_ok<Opts>(R"({"bin":["c","b"]})").bin->name, "b");
  // Numbers read as the nearest double, including digits beyond 2^53 and long fractions.
  EXPECT_EQ(read_ok<Opts>(R"({"x":9007199254740993})").x, std::optional<double>(9007199254740992.0));
  // The digits run well past the 17 that identify a double, and the nearest one is still 0.1.
  EXPECT_EQ(read_ok<Opts>(R"({"x":0.1000000000000000055511151231257827})").x, std::optional<double>(0.1));
  // This literal lies just below the smallest normal double, in the subnormal range, where
  // rounding is easy to get wrong.
  EXPECT_EQ(read_ok<Opts>(R"({"x":2.2250738585072011e-308})").x, std::optional<double>(2.2250738585072011e-308));
  // Thirty digits do not fit a 64-bit significand, so the reader must cope with more digits than
  // it can hold exactly and still round correctly.
  EXPECT_EQ(read_ok<Opts>(R"({"x":123456789012345678901234567890e-10})").x,
            std::optional<double>(12345678901234567890.1234567890));

  // Generic values: number kinds by literal form, later repeats win, keys sorted.
  const Opts g = read_ok<Opts>(R"({"g":[7,-7,7.0,-0,18446744073709551616,{"b":1,"a":2,"b":3}]})");
  const auto& arr = g.g.get();
  // The literal's form picks the kind: 7 is unsigned, -7 signed and 7.0 a float. -0 is a float
  // because an integer cannot keep the sign of zero, and 2^64 is one because it exceeds 64 bits.
  EXPECT_TRUE(arr[0].is_number_unsigned());
  // In nlohmann::json is_number_integer is also true for unsigned numbers, so the second check is
  // what proves that -7 is held as signed.
  EXPECT_TRUE(arr[1].is_number_integer() && !arr[1].is_number_unsigned());
  EXPECT_TRUE(arr[2].is_number_float());
  EXPECT_TRUE(arr[3].is_number_float());
  EXPECT_TRUE(arr[4].is_number_float());
  // b is given as 1 and then 3, and the later value stays. dump writes a first since the object is
  // ordered by key.
  EXPECT_EQ(arr[5].dump(), R"({"a":2,"b":3})");
}

TEST(JsonReader, TaggedUnions) {
  // The tag comes after matrix, so the fields before it have to be kept until the alternative is
  // known. The unknown key other is ignored, as in a plain record.
  const Opts a = read_ok<Opts>(R"({"model":{"matrix":[1],"kind":"covariance","other":[[]]}})");
  EXPECT_EQ(std::get<Covariance>(*a.model).matrix, (std::vector<double>{1.0}));
  // In the array form the first element is the tag, and the rest fill the fields in declared
  // order: matrix is [1,2] and scale is 0.5.
  const Opts b = read_ok<Opts>(R"({"model":["covariance",[1,2],0.5]})");
  EXPECT_EQ(std::get<Covariance>(*b.model).scale, std::optional<double>(0.5));
  const Opts c = read_ok<Opts>(R"({"model":["basis"]})");
  EXPECT_TRUE(std::holds_alternative<Basis>(*c.model));

  // Compare the two duplicates. A repeated kind is noticed while the object is being scanned and
  // is placed at the end of the second key, column 31. A repeated shifts is noticed when the
  // alternative is read, and is placed at the closing brace of the tagged value, column 51.
  // Lengths in the array form leave out the tag, so ["basis",[1],2] has length 2.
  const Case cases[] = {
      {R"({"model":{"shifts":[]}})", "missing field `kind` at line 1 column 22"},
      {R"({"model":[]})", "missing field `kind` at line 1 column 11"},
      {R"({"model":{"kind":"basis","kind":"basis"}})", "duplicate field `kind` at line 1 column 31"},
      {R"({"model":{"kind":"Basis"}})", "unknown variant `Basis`, expected `basis` or `covariance` at line 1 column 24"},
      {R"({"model":{"kind":1}})", "invalid type: integer `1`, expected variant identifier at line 1 column 18"},
      {R"({"model":"basis"})",
       "invalid type: string \"basis\", expected internally tagged enum SimplifiedUncertaintyModel at line 1 column 16"},
      // Faults inside the chosen alternative are placed where reading stopped after the
      // tagged value.
      {R"({"model":{"kind":"covariance"},"s":"x"})", "missing field `matrix` at line 1 column 30"},
      {R"({"model":{"kind":"covariance","matrix":[null]},"s":"x"})",
       "invalid type: null, expected f64 at line 1 column 46"},
      {R"({"model":["covariance"],"s":"x"})",
       "invalid length 0, expected struct variant SimplifiedUncertaintyModel::Covariance with 2 elements at line 1 "
       "column 23"},
      {R"({"model":["covariance",[1],2,3],"s":"x"})", "invalid length 3, expected 2 elements in sequence at line 1 column 31"},
      {R"({"model":["basis",[1],2],"s":"x"})", "invalid length 2, expected 1 element in sequence at line 1 column 24"},
      {R"({"model":{"kind":"basis","shifts":[1],"shifts":[2]},"s":"x"})", "duplicate field `shifts` at line 1 column 51"},
  };
  // error_of returns a std::string, so the comparison is by content and not by pointer. The input
  // is streamed to tell which case failed.
  for (const Case& c : cases) EXPECT_EQ(error_of<Opts>(c.text), c.display) << c.text;
}

TEST(JsonReader, FailureMessagesWithPositions) {
  // Columns count bytes from 1: the two-byte character before name puts the faulty 1 at column 24.
  // End of input is reported at the last byte, so an empty text gives column 0. A bad byte is
  // placed on itself, but a sequence or map of the wrong type is placed just before its bracket,
  // which has not been consumed: in {"channel":[1] the bracket is at column 12 and the error at
  // 11. Keys are case-sensitive, so Channel is an unknown key and channel is missing.
  const Case bin_cases[] = {
      {R"({"name":"x"})", "missing field `channel` at line 1 column 12"},
      {R"({})", "missing field `channel` at line 1 column 2"},
      {"{\n  \"name\": \"x\"\n}", "missing field `channel` at line 3 column 1"},
      {R"({"channel":"a","channel":"a","name":"b"})", "duplicate field `channel` at line 1 column 24"},
      {R"({"Channel":"a","name":"b"})", "missing field `channel` at line 1 column 26"},
      {R"(["c1"])", "invalid length 1, expected struct SimplifiedLikelihoodBin with 2 elements at line 1 column 6"},
      {R"(["c1","b1","x"])", "trailing characters at line 1 column 12"},
      {R"(["c1","b1",])", "trailing comma at line 1 column 12"},
      {R"(["c1","b1")", "EOF while parsing a list at line 1 column 10"},
      {R"(5)", "invalid type: integer `5`, expected struct SimplifiedLikelihoodBin at line 1 column 1"},
      {R"(null)", "invalid type: null, expected struct SimplifiedLikelihoodBin at line 1 column 4"},
      {R"({"channel":1,"name":"b"})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"channel":[1],"name":"b"})", "invalid type: sequence, expected a string at line 1 column 11"},
      {"{\"channel\":\"\xC3\xA9\",\"name\":1}", "invalid type: integer `1`, expected a string at line 1 column 24"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"channel":'a'})", "expected value at line 1 column 12"},
      {R"({"channel" "a"})", "expected `:` at line 1 column 12"},
      {R"({"channel")", "EOF while parsing an object at line 1 column 10"},
      {R"({"channel":"a" "name":"b"})", "expected `,` or `}` at line 1 column 16"},
      {R"({"channel":"a",})", "trailing comma at line 1 column 16"},
      {R"({"channel":"a",)", "EOF while parsing a value at line 1 column 15"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"channel":"a")", "EOF while parsing an object at line 1 column 14"},
      {R"({"channel":"a)", "EOF while parsing a string at line 1 column 13"},
      {R"({"channel":"a\u00)", "EOF while parsing a string at line 1 column 17"},
      {R"({"channel":"a","name":"b"} x)", "trailing characters at line 1 column 28"},
      {R"({"channel":"a","name":"b"}{})", "trailing characters at line 1 column 27"},
      {"{\"channel\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      {R"({"channel":"\q"})", "invalid escape at line 1 column 14"},
      {R"({"channel":"\u12G4"})", "invalid escape at line 1 column 18"},
      {R"({"channel":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"channel":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 24"},
      {R"({"channel":"\ud800x"})", "unexpected end of hex escape at line 1 column 19"},
      {R"({"channel":"\ud800\n"})", "unexpected end of hex escape at line 1 column 20"},
      // Unknown keys are skipped whole, but must be well-formed.
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":nul})", "expected ident at line 1 column 9"},
      {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
      {R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
  };
  for (const Case& c : bin_cases) EXPECT_EQ(error_of<Bin>(c.text), c.display) << c.text;

  const Case opts_cases[] = {
      {R"({"flag":null})", "invalid type: null, expected a boolean at line 1 column 12"},
      {R"({"flag":tru})", "expected ident at line 1 column 12"},
      {R"({"flag":tr)", "EOF while parsing a value at line 1 column 10"},
      {R"({"x":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 8"},
      {R"({"x":true})", "invalid type: boolean `true`, expected f64 at line 1 column 9"},
      {R"({"x":1e400})", "number out of range at line 1 column 10"},
      {R"({"x":-1e400})", "number out of range at line 1 column 11"},
      {R"({"x":1e999999999999})", "number out of range at line 1 column 17"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":1.})", "invalid number at line 1 column 8"},
      {R"({"x":1.e5})", "invalid number at line 1 column 8"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":1e})", "invalid number at line 1 column 8"},
      {R"({"x":1.)", "EOF while parsing a value at line 1 column 7"},
      {R"({"n":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {R"({"n":2.5})", "invalid type: floating point `2.5`, expected u64 at line 1 column 8"},
      {R"({"n":1e300})", "invalid type: floating point `1e300`, expected u64 at line 1 column 10"},
      {R"({"n":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 25"},
      {R"({"v":null})", "invalid type: null, expected a sequence at line 1 column 9"},
      {R"({"v":{"a":1}})", "invalid type: map, expected a sequence at line 1 column 5"},
      {R"({"v":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"v":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"v":[1,)", "EOF while parsing a value at line 1 column 8"},
      {R"({"pair":[1]})", "invalid length 1, expected an array of length 2 at line 1 column 11"},
      {R"({"pair":[]})", "invalid length 0, expected an array of length 2 at line 1 column 10"},
      {R"({"pair":[1,2,3]})", "trailing characters at line 1 column 14"},
      {R"({"pair":[1,2,]})", "trailing comma at line 1 column 14"},
      {R"({"pair":1})", "invalid type: integer `1`, expected an array of length 2 at line 1 column 9"},
      {R"({"color":"Red"})", "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 14"},
      {R"({"color":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
      {R"({"bin":["c"]})", "invalid length 1, expected struct SimplifiedLikelihoodBin with 2 elements at line 1 column 12"},
      {R"({"bin":{"name":"b"},"flag":true})", "missing field `channel` at line 1 column 19"},
      {R"({"s":"a\"b\\c\u0001"})", "<read>"},
      {R"({"flag":"a\"b\\c\u0001\u007f"})",
       "invalid type: string \"a\\\"b\\\\c\\u{1}\\u{7f}\", expected a boolean at line 1 column 29"},
  };
  for (const Case& c : opts_cases) EXPECT_EQ(error_of<Opts>(c.text), c.display) << c.text;
}

TEST(JsonReader, RawStringBytesMustBeUtf8) {
  // Invalid sequences are refused whether the string is otherwise plain ASCII or holds
  // escapes before or after them; well-formed multi-byte characters pass unchanged.
  for (const char* bad : {"\xFF", "a\xC0\x80", "\xED\xA0\x80", "\xE2\x82", "\\n\xF5\x80\x80\x80",
                          "\xC3\xA9\\t\x80"}) {
    // The byte sequences are, in turn: a byte UTF-8 does not use, an overlong form, an encoded
    // surrogate, a character cut short by the closing quote, a code point above U+10FFFF, and a
    // lone continuation byte. The last two follow a JSON escape, so the check has to cover strings
    // that need decoding as well.
    const std::string text = std::string(R"({"channel":")") + bad + R"(","name":"b"})";
    // Just the message is checked, because the inputs differ in length and so fail at different
    // columns.
    EXPECT_NE(error_of<Bin>(text).find("invalid unicode code point"), std::string::npos) << bad;
  }
  // Raw bytes stand on both sides of an escape, so the pieces copied before and after it must join
  // up without loss.
  const Bin ok = read_ok<Bin>("{\"channel\":\"\xC3\xA9\\n\xE2\x82\xAC\",\"name\":\"plain\"}");
  EXPECT_EQ(ok.channel, "\xC3\xA9\n\xE2\x82\xAC");
  EXPECT_EQ(ok.name, "plain");
}

TEST(JsonReader, FloatsRoundLikeStrtod) {
  // glibc's strtod rounds correctly; every literal must give its very bits, short
  // significands with small exponents, long ones, and both sides of 2^53 and 10^22.
  auto bits = [](double v) {
    // Doubles are compared by their bits because == holds for -0.0 and 0.0, and a lost sign would
    // go unnoticed. memcpy is the defined way to look at those bits.
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
  };
  // Chosen for the edges. 9007199254740993.0 is 2^53 + 1, exactly halfway between two doubles, and
  // goes to the even one, 2^53. 1e22 is the largest power of ten a double holds exactly, and 1e23
  // is the first that needs rounding. The list also has the largest finite double, the smallest
  // subnormal and the smallest normal one.
  std::vector<std::string> literals = {"0.905",  "1e22",   "1e23",   "1.5e-22",  "3e-23",  "-0.0",   "0.0e5",
                                       "9007199254740993.0", "9007199254740992.5", "900719925474099.3e1",
                                       "0.1e-21", "1.7976931348623157e308", "4.9e-324", "2.2250738585072014e-308",
                                       "123456789012345678.5", "0.000000000000000000000000001", "8.5e-18"};
  // The fixed seed gives the same literals on each run, so a failure can be reproduced.
  std::mt19937_64 rng(20261218);
  // lead_nonzero keeps the first digit at 1 to 9, since JSON refuses an integer part such as 01.
  auto digits = [&](int n, bool lead_nonzero) {
    std::string d;
    for (int i = 0; i < n; ++i) d += static_cast<char>('0' + (i == 0 && lead_nonzero ? 1 + rng() % 9 : rng() % 10));
    return d;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string t = rng() % 4 == 0 ? "-" : "";
    // Between 0 and 20 digits, so that some significands exceed what 64 bits can hold once the
    // fraction is added.
    const int int_digits = static_cast<int>(rng() % 21);
    t += int_digits == 0 ? "0" : digits(int_digits, true);
    const int frac_digits = static_cast<int>(rng() % 21);
    // A zero integer part is given at least one fraction digit, so 0 and 0 digits produce
    // something like 0.7. Without fraction and exponent the literal is a plain integer, which must
    // read as a double too.
    if (frac_digits > 0 || int_digits == 0) t += "." + digits(frac_digits > 0 ? frac_digits : 1, false);
    // Half of the literals get an exponent: the remainder runs from 0 to 60, so the exponent runs
    // from -30 to 30.
    if (rng() % 2 == 0) t += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
    literals.push_back(t);
  }
  for (const std::string& t : literals) {
    auto r = read_document<double>(t);
    // The literal must have been accepted before its value is dereferenced on the next line.
    ASSERT_TRUE(r.has_value()) << t;
    // strtod takes its decimal point from the C locale in force, so the comparison relies on the
    // program staying in the default "C" locale.
    EXPECT_EQ(bits(*r), bits(std::strtod(t.c_str(), nullptr))) << t;
  }
}

TEST(JsonReader, KeysWithRawBytes) {
  // A key is matched, skipped or refused by the same rules as a text value.
  EXPECT_EQ(error_of<Bin>("{\"\xC3\xA9\":1,\"channel\":\"c\",\"name\":\"n\"}"), "<read>");
  // The bad byte is at column 5 and the error at column 6, on the closing quote. The tab in the
  // next case is reported at its own column, 7.
  EXPECT_EQ(error_of<Bin>("{\"ch\xFF\":1}"), "invalid unicode code point at line 1 column 6");
  EXPECT_EQ(error_of<Bin>("{\"chan\tnel\":1}"),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7");
  EXPECT_EQ(error_of<Bin>("{\"channel"), "EOF while parsing a string at line 1 column 9");
  // The escaped key decodes to channel, so the plain one after it is a duplicate; keys are
  // compared after decoding, not as written.
  EXPECT_EQ(error_of<Bin>(R"({"name":"n","chann\u0065l":"c","channel":"d"})"),
            "duplicate field `channel` at line 1 column 40");
}

TEST(JsonReader, NestingDepth) {
  using kr::translate::json::Value;
  // nested(2) is [[]], so the bracket that opens level k stands at column k.
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // 127 levels read, the 128th fails at its opening bracket.
  EXPECT_EQ(error_of<Value>(nested(127)), "<read>");
  EXPECT_EQ(error_of<Value>(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Records and sequences count the same way.
  EXPECT_EQ(error_of<Opts>(R"({"g":)" + nested(126) + "}"), "<read>");
  // The record takes one level, so 127 more make 128. The text before the brackets is five bytes
  // long, which puts the failing bracket at column 5 + 127 = 132.
  EXPECT_EQ(error_of<Opts>(R"({"g":)" + nested(127) + "}"), "recursion limit exceeded at line 1 column 132");
  // A skipped value may nest without limit and is skipped without recursion.
  const std::string deep(1000000, '[');
  // The fields after the deep value must still be read, which shows that skipping stops at the
  // matching bracket.
  EXPECT_EQ(error_of<Bin>(R"({"x":)" + deep + std::string(1000000, ']') + R"(,"channel":"c","name":"n"})"),
            "<read>");
  // The same unclosed text meets two limits. Under the unknown key x it is skipped to its end, 5 +
  // 1000000 bytes in; under g it is stored, so the depth limit stops it at column 132.
  EXPECT_EQ(error_of<Bin>(R"({"x":)" + deep), "EOF while parsing a list at line 1 column 1000005");
  EXPECT_EQ(error_of<Opts>(R"({"g":)" + deep), "recursion limit exceeded at line 1 column 132");
}

TEST(JsonReader, WhitespaceRunsOfAnyMix) {
  // Runs of the four whitespace bytes, of every length up to beyond one vector load and in
  // any mix, between all tokens: the values are those of the compact text, and a stray
  // byte (or the end) after a run is reported at its own line and column, counted here
  // from the line feeds before it.
  std::mt19937_64 rng(20261218);
  const char ws[] = {' ', '\n', '\t', '\r'};
  // Builds n random whitespace bytes. The draws share one generator with the lengths below, so
  // adding a call changes the runs that follow it.
  auto run = [&](std::size_t n) {
    std::string r;
    for (std::size_t i = 0; i < n; ++i) r += ws[rng() % 4];
    return r;
  };
  auto position = [](const std::string& text, std::size_t at) {
    const std::size_t end = std::min(text.size(), at + 1);
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < end; ++k) {
      if (text[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
  };
  // A valid beginning, the byte that must not follow it, and the message without its position; an
  // empty byte stands for the end of the input.
  struct Stray {
    const char* before;
    const char* byte;
    const char* message;
  };
  // One entry for each state the reader can be in after whitespace: before a key, before a value,
  // after a value, at the end of input, and after the document. The vertical tab is there because
  // C's isspace accepts it and JSON does not.
  const Stray strays[] = {{R"({"channel":"c",)", "x", "key must be a string"},
                          {R"({"channel":)", "'", "expected value"},
                          {R"({"channel":"c")", "\x0b", "expected `,` or `}`"},
                          {R"({"channel":"c",)", "", "EOF while parsing a value"},
                          {R"({"channel":"c","name":"n"})", "\x01", "trailing characters"}};
  const char* tokens[] = {"{", R"("channel")", ":", R"("c")", ",", R"("name")", ":", R"("n")", "}"};
  // n = 0 gives the compact text with no whitespace at all, so the loop also covers tokens that
  // touch each other.
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string text = run(n);
    // The run after each token has its own random length from 0 to n, so tokens fall at varied
    // offsets within a block.
    for (const char* t : tokens) text += t + run(rng() % (n + 1));
    const Bin b = read_ok<Bin>(text);
    EXPECT_EQ(b.channel, "c");
    EXPECT_EQ(b.name, "n");
    for (const Stray& s : strays) {
      const std::string head = s.before + run(n);
      // A brace is added after a stray byte so that the text goes on and the error must come from
      // the byte itself. It is left out for the end-of-input case, which would otherwise no longer
      // end there.
      const std::string stray = head + s.byte + (s.byte[0] != '\0' ? "}" : "");
      EXPECT_EQ(error_of<Bin>(stray), s.message + position(stray, head.size())) << n << " " << s.before;
    }
  }
}

TEST(JsonReader, LongSequencesReadLikeOthers) {
  // The reader that reserves room from the first element's length gives the same elements
  // and the same failures as the plain one, and reserves no more elements than the text
  // could hold.
  using kr::translate::json::read_long_sequence;
  using kr::translate::json::TextSource;
  // Mirrors error_of for the reserving reader. finish() runs only after the sequence has been read
  // and turns leftover text into an error, as read_document does; take_error then serves a failure
  // of either step.
  auto read_long = [](const std::string& text, std::vector<Bin>& out) {
    TextSource s(text);
    if (read_long_sequence(s, out) && s.finish()) return std::string("<read>");
    return s.take_error().display();
  };
  std::string text = "[";
  for (int i = 0; i < 300; ++i)
    text += (i == 0 ? "\n  " : ",\n  ") + std::string(R"({"channel":"c)") + std::to_string(i) + R"(","name":"n"})";
  text += "\n]";
  // Covers no elements, one element, a bad first element, a bad later one, and a long blank list
  // where the text's length says nothing about the number of elements.
  std::vector<std::string> texts = {text, "[]", "[ ]", R"([{"channel":"a","name":"b"}])", R"([{"channel":1}])",
                                    R"([{"channel":"a","name":"b"},{"name":"b"}])", "[" + std::string(1000, ' ') + "]"};
  // Cuts the text every 97 bytes, starting with a lone bracket, so it ends inside keys, values and
  // whitespace. No cut includes the final bracket, so each must fail with the plain reader's
  // error.
  for (std::size_t cut = 1; cut < text.size(); cut += 97) texts.push_back(text.substr(0, cut));
  // The final bracket is replaced by a comma and a bracket, which puts a trailing comma after 300
  // good elements.
  texts.push_back(text.substr(0, text.size() - 1) + ",]");
  for (const std::string& t : texts) {
    std::vector<Bin> long_read;
    const std::string got = read_long(t, long_read);
    EXPECT_EQ(got, error_of<std::vector<Bin>>(t)) << t.substr(0, 80);
    // After a failure just the messages are compared; what the vector holds by then is left open.
    if (got != "<read>") continue;
    const std::vector<Bin> plain = read_ok<std::vector<Bin>>(t);
    ASSERT_EQ(long_read.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
      EXPECT_EQ(long_read[i].channel, plain[i].channel);
      EXPECT_EQ(long_read[i].name, plain[i].name);
    }
    // Example: the list with one record is 28 bytes long, so at most 1 + 28 / 16 = 2 places are
    // allowed. The max covers a sequence whose element count is itself larger than that bound.
    EXPECT_LE(long_read.capacity(), std::max<std::size_t>(1 + t.size() / 16, plain.size()));
  }
  // A short first element before a long rest reserves by the rest's length at most.
  std::vector<Bin> skewed;
  // The first element takes 26 bytes and the text 100065, so an estimate from the first element
  // alone would be about 3848 places for two records. The limit checked below is 1 + 100065 / 16 =
  // 6255.
  const std::string skewed_text = R"([{"channel":"a","name":"b"}, {"name":"b", "channel":"c", "x":")" +
                                  std::string(100000, 'x') + R"("}])";
  EXPECT_EQ(read_long(skewed_text, skewed), "<read>");
  EXPECT_EQ(skewed.size(), 2u);
  EXPECT_LE(skewed.capacity(), 1 + skewed_text.size() / 16);
}
