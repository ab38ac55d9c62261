/*
 * Builds the figure settings from an optional YAML text: a record of defaults is made first, and
 * the entries found in the text overwrite it field by field. resolve_config has the text parsed
 * into a node tree, a Reader walks that tree, and check_lengths tests the finished record. The
 * reading functions return false on failure after fail() has stored the message in error_, and
 * their callers pass the false up at once. path_ holds the keys that lead to the current value, so
 * that a message can say where it arose.
 */
#include "viz_render/config.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/number_text.hpp"
#include "viz_render/yaml_tree.hpp"

namespace kr::viz_render {

// Both a missing style and the start of each document read come through here, so a default changed
// in VizConfig takes effect in both cases.
VizConfig korvalis2026() { return VizConfig{}; }

namespace {

using yaml::Node;
using yaml::NodeKind;
using yaml::ScalarStyle;

constexpr int kNestingAllowance = 128;

// The empty text counts as null, so a key written with nothing after its colon clears an optional
// count.
bool is_null_word(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

// Only these six spellings are booleans; "yes" or "on" gives nothing, which callers must keep
// apart from a value of false.
std::optional<bool> bool_word(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

bool is_digit_of(char c, int radix) {
  if (radix == 16) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return c >= '0' && c < '0' + radix;
}

// The sign is kept apart from the magnitude so that the whole unsigned 64-bit range fits. Once
// `overflow` is set, `magnitude` has wrapped and must not be used.
struct IntText {
  bool negative = false;
  bool overflow = false;  // beyond 64 bits
  std::uint64_t magnitude = 0;
};

// Integer forms: optional sign, then decimal digits without a leading zero, or digits
// after 0x, 0o or 0b.
std::optional<IntText> int_text(std::string_view t) {
  IntText out;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    out.negative = t.front() == '-';
    t.remove_prefix(1);
  }
  int radix = 10;
  // More than two characters are required, so a bare "0x" drops to the next branch and is refused
  // there like "007". A single "0" passes both tests as a decimal. The sign is already gone, so
  // "-0x1F" is read as negative 31.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
    radix = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
    t.remove_prefix(2);
  } else if (t.size() > 1 && t[0] == '0') {
    return std::nullopt;
  }
  // A sign with nothing after it ends here.
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    if (!is_digit_of(c, radix)) return std::nullopt;
    // Setting bit 0x20 makes an ASCII letter lower case, so 'F' and 'f' both give 15.
    const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    // The test comes before the multiplication because unsigned arithmetic wraps silently. In
    // decimal, with 1844674407370955161 read so far, a digit 5 still fits exactly, while a digit 6
    // lowers the bound to 1844674407370955160 and sets the flag. The loop goes on afterwards, so
    // that a later character that is no digit still refuses the text.
    if (out.magnitude > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) /
                            static_cast<std::uint64_t>(radix)) {
      out.overflow = true;
    }
    out.magnitude = out.magnitude * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
  }
  return out;
}

// Decimal float forms (sign, digits, fraction, exponent) and the YAML words for
// infinities and NaN. Non-finite decimal texts (1e999) are refused.
std::optional<double> float_text(std::string_view t) {
  if (t == ".inf" || t == ".Inf" || t == ".INF" || t == "+.inf" || t == "+.Inf" || t == "+.INF") {
    return std::numeric_limits<double>::infinity();
  }
  if (t == "-.inf" || t == "-.Inf" || t == "-.INF") return -std::numeric_limits<double>::infinity();
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  // Digits on both sides of the point are counted together, so "5." and ".5" are numbers and "."
  // alone is not.
  std::size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Characters left over mean the text is no number; strtod by itself would accept the leading
  // part of "12px".
  if (i != t.size()) return std::nullopt;
  // strtod needs a terminating zero, which a string_view does not promise.
  const std::string copy(t);
  const double v = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Walks one parsed document and fills a VizConfig from it. It keeps only a reference to the
// document, which must outlive it. An instance serves one read: after a failure path_ and
// depth_left_ stay as they were at that point.
class Reader {
 public:
  explicit Reader(const yaml::Document& doc) : doc_(doc) {}

  const std::string& error() const { return error_; }

  RenderResult<VizConfig> read_document();

 private:
  using FieldReader = std::function<bool(std::uint32_t)>;
  // Ties a key to the closure that reads its value. The closures hold references into the config
  // being filled, so a table of fields must not outlive that config or the Reader.
  struct Field {
    const char* name;
    FieldReader read;
  };

  // Follows aliases to the node they stand for, so the readers do not meet the Alias kind.
  // Messages therefore give the position of the anchored value, not that of the alias.
  const Node& node(std::uint32_t i) const {
    const Node* n = &doc_.nodes[i];
    while (n->kind == NodeKind::Alias) n = &doc_.nodes[n->target];
    return *n;
  }

  // True for a key with nothing after its colon. A written "~" or "null" has text and does not
  // count, so a section set to null fails as a wrong type.
  static bool empty_plain(const Node& n) {
    return n.kind == NodeKind::Scalar && n.style == ScalarStyle::Plain && n.text.empty() && n.tag.empty();
  }

  // The value as the messages describe it.
  static std::string describe(const Node& n) {
    if (n.kind == NodeKind::Sequence) return "sequence";
    if (n.kind == NodeKind::Mapping) return "map";
    // The order of the tests matters: "12" is also a valid float text, and is reported as an
    // integer because that test comes first. An integer beyond 64 bits falls through to the float
    // form, and a quoted scalar is called a string whatever it contains.
    if (n.style == ScalarStyle::Plain && n.tag.empty()) {
      if (is_null_word(n.text)) return "unit value";
      if (const auto b = bool_word(n.text)) return std::string("boolean `") + (*b ? "true" : "false") + "`";
      if (const auto i = int_text(n.text); i && !i->overflow) {
        return "integer `" + std::string(i->negative && i->magnitude ? "-" : "") + std::to_string(i->magnitude) + "`";
      }
      if (const auto f = float_text(n.text)) return "floating point `" + kr::platform::plain_float(*f) + "`";
    }
    return "string \"" + n.text + "\"";
  }

  // Joins the keys of path_ with dots, so "figure" and "width" put "figure.width: " before the
  // message; at the top level there is no prefix. The result is always false, which lets callers
  // write `return fail(...)`.
  bool fail(const Node& at, const std::string& message) {
    std::string path;
    for (const std::string& key : path_) {
      if (!path.empty()) path += '.';
      path += key;
    }
    error_ = (path.empty() ? "" : path + ": ") + message + " at line " + std::to_string(at.line) + " column " +
             std::to_string(at.column);
    return false;
  }

  bool invalid_type(const Node& at, std::string_view expected) {
    return fail(at, "invalid type: " + describe(at) + ", expected " + std::string(expected));
  }

  // Takes one nesting level. The caller gives it back on success only, since a failure ends the
  // whole read.
  bool enter(const Node& at) {
    if (depth_left_ == 0) return fail(at, "recursion limit exceeded");
    --depth_left_;
    return true;
  }

  // A scalar that may stand for a value of a non-text type: plain, or a literal block
  // carrying the type's explicit tag.
  static const std::string* typed_scalar(const Node& n, std::string_view tag) {
    // The pointer returned leads into the node's own text. Null means that the scalar may not
    // stand for a number or boolean, as with a quoted "5".
    if (n.kind != NodeKind::Scalar) return nullptr;
    if (n.style == ScalarStyle::Plain && n.tag.empty()) return &n.text;
    if (n.style == ScalarStyle::Literal && n.tag == tag) return &n.text;
    return nullptr;
  }

  // A literal block usually ends in a newline, which the number and boolean parsers would refuse
  // as an extra character.
  static std::string_view trimmed(const std::string& s) {
    std::string_view v = s;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    return v;
  }

  // Integer texts such as 800 are accepted too. The YAML words for infinity and NaN pass here, and
  // check_lengths refuses them later for the fields it covers.
  bool read_f64(std::uint32_t i, double& out) {
    const Node& n = node(i);
    const std::string* t = typed_scalar(n, "tag:yaml.org,2002:float");
    if (t) {
      if (const auto v = float_text(trimmed(*t))) {
        out = *v;
        return true;
      }
    }
    return invalid_type(n, "f64");
  }

  // Separates two failures: a text that is no integer, or is beyond 64 bits, is an invalid type,
  // while a negative or too large one is an invalid value. With the u32 limit, 4294967296 is an
  // invalid value. "-0" is accepted as 0.
  bool read_unsigned(const Node& n, std::string_view expected, std::uint64_t limit, std::uint64_t& out) {
    const std::string* t = typed_scalar(n, "tag:yaml.org,2002:int");
    const auto v = t ? int_text(trimmed(*t)) : std::nullopt;
    if (!v || v->overflow) return invalid_type(n, expected);
    if (v->negative && v->magnitude != 0) {
      return fail(n, "invalid value: integer `-" + std::to_string(v->magnitude) + "`, expected " +
                         std::string(expected));
    }
    if (v->magnitude > limit) {
      return fail(n, "invalid value: integer `" + std::to_string(v->magnitude) + "`, expected " +
                         std::string(expected));
    }
    out = v->magnitude;
    return true;
  }

  bool read_u32(std::uint32_t i, std::uint32_t& out) {
    std::uint64_t v = 0;
    if (!read_unsigned(node(i), "u32", std::numeric_limits<std::uint32_t>::max(), v)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  bool read_opt_count(std::uint32_t i, std::optional<std::uint64_t>& out) {
    const Node& n = node(i);
    // Null has to be caught before read_unsigned, which would refuse it as a wrong type. It clears
    // the count, even if the default had one.
    if (n.kind == NodeKind::Scalar && n.style == ScalarStyle::Plain && n.tag.empty() && is_null_word(n.text)) {
      out.reset();
      return true;
    }
    std::uint64_t v = 0;
    if (!read_unsigned(n, "usize", std::numeric_limits<std::uint64_t>::max(), v)) return false;
    out = v;
    return true;
  }

  bool read_bool(std::uint32_t i, bool& out) {
    const Node& n = node(i);
    const std::string* t = typed_scalar(n, "tag:yaml.org,2002:bool");
    if (t) {
      if (const auto b = bool_word(trimmed(*t))) {
        out = *b;
        return true;
      }
    }
    return invalid_type(n, "a boolean");
  }

  // Takes a scalar of any style without looking at its type, so an unquoted 12 becomes the text
  // "12" and null becomes "null".
  bool read_text(std::uint32_t i, std::string& out) {
    const Node& n = node(i);
    if (n.kind != NodeKind::Scalar) return invalid_type(n, "a string");
    out = n.text;
    return true;
  }

  // Reading the value as text lets an unquoted 112233 work as a colour. With a leading "#" the
  // value needs quotes, because YAML takes a "#" after a space as the start of a comment; the
  // value is then empty and is refused here.
  bool read_color(std::uint32_t i, Color& out) {
    std::string text;
    if (!read_text(i, text)) return false;
    const auto c = Color::parse(text);
    if (!c) {
      return fail(node(i), "invalid value: string \"" + text + "\", expected a colour of six hexadecimal digits");
    }
    out = *c;
    return true;
  }

  bool read_pair(std::uint32_t i, std::pair<double, double>& out) {
    const Node& n = node(i);
    // An empty value is reported as a list of length 0 rather than as a wrong type.
    if (empty_plain(n)) return fail(n, "invalid length 0, expected an array of length 2");
    if (n.kind != NodeKind::Sequence) return invalid_type(n, "an array of length 2");
    if (!enter(n)) return false;
    const std::size_t count = n.items.size();
    double values[2] = {0.0, 0.0};
    // The first two values are read before the length is judged, so a bad number among them is
    // reported ahead of a wrong count.
    for (std::size_t k = 0; k < count && k < 2; ++k) {
      if (!read_f64(n.items[k], values[k])) return false;
    }
    if (count < 2) return fail(n, "invalid length " + std::to_string(count) + ", expected an array of length 2");
    if (count > 2) return fail(n, "invalid length " + std::to_string(count) + ", expected sequence of 2 elements");
    ++depth_left_;
    out = {values[0], values[1]};
    return true;
  }

  // A mapping read entry by entry: a scalar key is handed to `entry`, other keys fail
  // with `key_expected`. An empty plain value counts as an empty mapping.
  bool read_mapping(std::uint32_t i, std::string_view expected, std::string_view key_expected,
                    const std::function<bool(const std::string&, const Node&, std::uint32_t)>& entry) {
    const Node& n = node(i);
    // A section with its name alone leaves the defaults in place.
    if (empty_plain(n)) return true;
    if (n.kind != NodeKind::Mapping) return invalid_type(n, expected);
    if (!enter(n)) return false;
    // `items` holds keys at even positions, each followed by its value.
    for (std::size_t k = 0; k + 1 < n.items.size(); k += 2) {
      const Node& key = node(n.items[k]);
      if (key.kind != NodeKind::Scalar) return invalid_type(key, key_expected);
      if (!entry(key.text, key, n.items[k + 1])) return false;
    }
    ++depth_left_;
    return true;
  }

  // Matches each key exactly against the table. `seen` belongs to this one call, so the same field
  // name may occur in different sections. Duplicates are noticed for known keys only.
  bool read_record(std::uint32_t i, std::string_view type_name, const std::vector<Field>& fields) {
    std::vector<bool> seen(fields.size(), false);
    return read_mapping(
        i, "struct " + std::string(type_name), "field identifier",
        [&](const std::string& key, const Node& key_node, std::uint32_t value) {
          for (std::size_t f = 0; f < fields.size(); ++f) {
            if (key != fields[f].name) continue;
            // The key is not yet on path_, so the message names the enclosing section and the
            // position of the second occurrence.
            if (seen[f]) return fail(key_node, "duplicate field `" + key + "`");
            seen[f] = true;
            path_.push_back(key);
            const bool ok = fields[f].read(value);
            // On failure the key can stay on path_, as error_ already holds the finished text.
            if (ok) path_.pop_back();
            return ok;
          }
          return true;  // unknown keys are skipped with their values
        });
  }

  // This helper and the four after it bind a reader to one target field by reference; nothing is
  // read until read_record meets the key.
  FieldReader f64(double& out) {
    return [this, &out](std::uint32_t v) { return read_f64(v, out); };
  }
  FieldReader boolean(bool& out) {
    return [this, &out](std::uint32_t v) { return read_bool(v, out); };
  }
  FieldReader text(std::string& out) {
    return [this, &out](std::uint32_t v) { return read_text(v, out); };
  }
  FieldReader color(Color& out) {
    return [this, &out](std::uint32_t v) { return read_color(v, out); };
  }
  FieldReader opt_count(std::optional<std::uint64_t>& out) {
    return [this, &out](std::uint32_t v) { return read_opt_count(v, out); };
  }

  // Starting from a fresh record means that a channel without a "blinded" entry gets the default.
  bool read_channel(std::uint32_t i, ChannelConfig& out) {
    out = ChannelConfig{};
    return read_record(i, "ChannelConfig", {{"blinded", boolean(out.blinded)}});
  }

  // The section readers: each starts from the section's defaults.
  std::vector<Field> sections(VizConfig& c) {
    // The table of top-level keys. A new setting needs an entry here, or its key is skipped
    // silently as unknown. The table of a nested section is built only when that section is met.
    return {
        {"theme", text(c.theme)},
        {"figure",
         [this, &c](std::uint32_t v) {
           return read_record(v, "FigureConfig", {{"width", f64(c.figure.width)}, {"height", f64(c.figure.height)}});
         }},
        {"font",
         [this, &c](std::uint32_t v) {
           return read_record(v, "FontConfig",
                              {{"size", f64(c.font.size)},
                               {"label_size", f64(c.font.label_size)},
                               {"tick_size", f64(c.font.tick_size)}});
         }},
        {"axes",
         [this, &c](std::uint32_t v) {
           return read_record(v, "AxesConfig",
                              {{"tick_direction", text(c.axes.tick_direction)},
                               {"show_top_ticks", boolean(c.axes.show_top_ticks)},
                               {"show_right_ticks", boolean(c.axes.show_right_ticks)},
                               {"tick_length", f64(c.axes.tick_length)},
                               {"minor_tick_length", f64(c.axes.minor_tick_length)}});
         }},
        {"grid",
         [this, &c](std::uint32_t v) {
           return read_record(v, "GridConfig",
                              {{"show", boolean(c.grid.show)},
                               {"color", color(c.grid.color)},
                               {"alpha", f64(c.grid.alpha)}});
         }},
        {"experiment",
         [this, &c](std::uint32_t v) {
           return read_record(v, "ExperimentConfig",
                              {{"name", text(c.experiment.name)},
                               {"status", text(c.experiment.status)},
                               {"sqrt_s_tev", f64(c.experiment.sqrt_s_tev)},
                               {"lumi_fb_inv", f64(c.experiment.lumi_fb_inv)}});
         }},
        {"colors",
         [this, &c](std::uint32_t v) {
           ColorsConfig& k = c.colors;
           return read_record(v, "ColorsConfig",
                              {{"observed", color(k.observed)},
                               {"expected", color(k.expected)},
                               {"band_1sigma", color(k.band_1sigma)},
                               {"band_2sigma", color(k.band_2sigma)},
                               {"signal", color(k.signal)},
                               {"positive_pull", color(k.positive_pull)},
                               {"negative_pull", color(k.negative_pull)}});
         }},
        {"palette", text(c.palette)},
        {"sample_colors",
         [this, &c](std::uint32_t v) {
           // The keys are free names, so read_mapping is used directly, and the key is put on
           // path_ by hand for the messages. A name given twice does not fail: the later colour
           // replaces the earlier one.
           return read_mapping(v, "a map", "a string", [&](const std::string& key, const Node&, std::uint32_t value) {
             path_.push_back(key);
             Color col;
             if (!read_color(value, col)) return false;
             path_.pop_back();
             c.sample_colors[key] = col;
             return true;
           });
         }},
        {"channels",
         [this, &c](std::uint32_t v) {
           // Works like the sample colours, but a channel name with an empty value still adds an
           // entry, holding the defaults.
           return read_mapping(v, "a map", "a string", [&](const std::string& key, const Node&, std::uint32_t value) {
             path_.push_back(key);
             ChannelConfig ch;
             if (!read_channel(value, ch)) return false;
             path_.pop_back();
             c.channels[key] = ch;
             return true;
           });
         }},
        {"output",
         [this, &c](std::uint32_t v) {
           // dpi goes through the integer reader, so 300 is accepted and 300.0 is a wrong type.
           return read_record(v, "OutputConfig",
                              {{"format", text(c.output.format)},
                               {"dpi", [this, &c](std::uint32_t x) { return read_u32(x, c.output.dpi); }}});
         }},
        {"distributions",
         [this, &c](std::uint32_t v) {
           DistributionsConfig& d = c.distributions;
           return read_record(v, "DistributionsConfig",
                              {{"show_mc_band", boolean(d.show_mc_band)},
                               {"band_hatch", text(d.band_hatch)},
                               {"ratio_y_range", [this, &d](std::uint32_t x) { return read_pair(x, d.ratio_y_range); }}});
         }},
        {"ranking",
         [this, &c](std::uint32_t v) {
           return read_record(v, "RankingConfig",
                              {{"top_n", opt_count(c.ranking.top_n)}, {"poi_label", text(c.ranking.poi_label)}});
         }},
        {"pulls",
         [this, &c](std::uint32_t v) {
           return read_record(v, "PullsConfig", {{"max_nps", opt_count(c.pulls.max_nps)}});
         }},
        {"corr",
         [this, &c](std::uint32_t v) {
           return read_record(v, "CorrConfig", {{"order", text(c.corr.order)}, {"cmap", text(c.corr.cmap)}});
         }},
    };
  }

  const yaml::Document& doc_;
  // Levels still free: each mapping or sequence being read holds one, and a completed read brings
  // the number back to its start.
  int depth_left_ = kNestingAllowance;
  std::vector<std::string> path_;
  std::string error_;
};

// The config is handed out only when the whole document was read; on failure the partly filled
// record is dropped and the text of error_ becomes the render error.
RenderResult<VizConfig> Reader::read_document() {
  VizConfig config = korvalis2026();
  if (doc_.empty) return config;
  const Node& root = node(doc_.root);
  if (empty_plain(root)) return config;
  // path_ is still empty here, so the message has no key prefix. The false from invalid_type is
  // ignored because only error_ is needed.
  if (root.kind != NodeKind::Mapping) {
    invalid_type(root, "struct VizConfig");
    return render_error(RenderErrorKind::Config, error_);
  }
  if (!read_record(doc_.root, "VizConfig", sections(config))) return render_error(RenderErrorKind::Config, error_);
  return config;
}

// Sizes that the drawing needs as real lengths: a NaN, infinite or negative width (or a
// zero figure or font size) would give a document that no reader draws.
std::optional<std::string> check_lengths(const VizConfig& c) {
  struct Length {
    const char* name;
    double value;
    bool zero_allowed;
  };
  // The first bad entry in this order is the one reported. Tick lengths may be 0, while figure and
  // font sizes may not.
  const Length lengths[] = {
      {"figure.width", c.figure.width, false},         {"figure.height", c.figure.height, false},
      {"font.size", c.font.size, false},               {"font.label_size", c.font.label_size, false},
      {"font.tick_size", c.font.tick_size, false},     {"axes.tick_length", c.axes.tick_length, true},
      {"axes.minor_tick_length", c.axes.minor_tick_length, true},
  };
  for (const Length& l : lengths) {
    const bool ok = std::isfinite(l.value) && (l.zero_allowed ? l.value >= 0.0 : l.value > 0.0);
    if (!ok) {
      return std::string(l.name) + (l.zero_allowed ? " must be finite and >= 0, got " : " must be finite and > 0, got ") +
             kr::platform::plain_float(l.value);
    }
  }
  // The range test is negated as a whole so that NaN, for which both comparisons are false, is
  // refused as well.
  if (!(c.grid.alpha >= 0.0 && c.grid.alpha <= 1.0)) {
    return "grid.alpha must be within [0, 1], got " + kr::platform::plain_float(c.grid.alpha);
  }
  return std::nullopt;
}

}  // namespace

// Without a style the defaults are returned unchecked. Otherwise the first failure, from the
// parser, the Reader or the length check, is returned as a Config error.
RenderResult<VizConfig> resolve_config(const std::optional<std::string>& style) {
  if (!style) return korvalis2026();
  const yaml::ParseResult parsed = yaml::parse(*style);
  if (!parsed.error.empty()) return render_error(RenderErrorKind::Config, parsed.error);
  // The Reader refers to `parsed.document`, so `parsed` has to stay alive until the read is done.
  Reader reader(parsed.document);
  auto config = reader.read_document();
  if (!config) return config;
  // The check runs on the finished record, so it covers defaults and given values alike; its
  // messages name the field but carry no line or column.
  if (auto bad = check_lengths(*config)) return render_error(RenderErrorKind::Config, *bad);
  return config;
}

}  // namespace kr::viz_render
