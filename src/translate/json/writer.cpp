/*
 * Builds JSON text in out_ from calls that follow the shape of the document. Scalars, keys and
 * opening brackets pass through before_value, which decides on the comma and, in pretty mode, the
 * line break. has_items_ holds one flag per open container, and after_key_ joins a value to its
 * key. Calls must nest: a begin for each end, and a key before each value in an object. Whole
 * Value trees take the same route through write_json.
 */
#include "translate/json/writer.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/number_text.hpp"

namespace kr::translate::json {

namespace {

// Whether a byte of w is a quote, a backslash or a control character (bytes >= 0x80 are
// copied as they are).
bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // Subtracting 1 from a zero byte sets its high bit, and ~v rules out bytes that had it already.
  // A borrow can mark a neighbour by mistake, but only above a byte that really matched, so the
  // yes or no answer holds. XOR with a repeated quote or backslash turns a matching byte into
  // zero.
  auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  const bool below_space = ((w - kOnes * 0x20) & ~w & kHighs) != 0;
  return below_space || has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\\'));
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Plain words are copied in one piece with the bytes after them.
  std::size_t i = 0;
  while (s.size() - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    if (word_needs_escape(w)) break;
    i += 8;
  }
  // run stays 0 although i may have moved on, so the words skipped above are copied together with
  // the first run.
  std::size_t run = 0;  // start of the bytes not yet copied
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

Writer::Writer(bool pretty) : pretty_(pretty) { out_.reserve(128); }

void Writer::newline_indent() {
  out_ += '\n';
  // Two spaces for each container still open. The end methods pop their flag first, which puts the
  // closing bracket at the depth of its parent.
  out_.append(2 * has_items_.size(), ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A value at the top level gets neither a comma nor a line break.
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (pretty_) newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
}

void Writer::end_object() {
  const bool had = has_items_.back();
  has_items_.pop_back();
  // An empty container stays on one line as {}.
  if (pretty_ && had) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
}

void Writer::end_array() {
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && had) newline_indent();
  out_ += ']';
}

void Writer::key(std::string_view k) {
  before_value();
  append_escaped(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::number(double v) {
  // This comes before before_value() because string() calls it too; calling it twice would add a
  // second comma inside an array.
  if (non_finite_text_ && !std::isfinite(v)) {
    string(std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf"));
    return;
  }
  before_value();
  platform::append_json_number(out_, v);
}

void Writer::optional_string(std::string_view k, const std::optional<std::string>& v, bool omit_when_none) {
  // Returns before the key is written, since a key without a value would break the object.
  if (!v && omit_when_none) return;
  key(k);
  if (v) {
    string(*v);
  } else {
    null();
  }
}

void Writer::optional_number(std::string_view k, const std::optional<double>& v) {
  key(k);
  if (v) {
    number(*v);
  } else {
    null();
  }
}

void Writer::integer(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}

void Writer::numbers(const std::vector<double>& values) {
  begin_array();
  for (double v : values) number(v);
  end_array();
}

namespace {
void write_json(Writer& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: w.null(); break;
    case nlohmann::json::value_t::boolean: w.boolean(v.get<bool>()); break;
    // Unsigned numbers have their own branch because those above 9223372036854775807 don't fit in
    // int64.
    case nlohmann::json::value_t::number_unsigned: w.unsigned_integer(v.get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_integer: w.integer(v.get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_float: w.number(v.get<double>()); break;
    case nlohmann::json::value_t::string: w.string(v.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array:
      w.begin_array();
      for (const auto& item : v) write_json(w, item);
      w.end_array();
      break;
    case nlohmann::json::value_t::object:
      // nlohmann::json keeps object members ordered by key bytes.
      w.begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        write_json(w, it.value());
      }
      w.end_object();
      break;
    case nlohmann::json::value_t::binary: w.null(); break;
  }
}
}  // namespace

void Writer::value(const Value& v) { write_json(*this, v.get()); }

}  // namespace kr::translate::json
