#include "translate/detect/detect.hpp"

#include <cstddef>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/cancel.hpp"

namespace kr::translate::detect {
namespace {

constexpr std::size_t kPrefixBytes = 2000;
constexpr std::string_view kSimplifiedId = "korvalis_simplified_likelihood_v0";
// A generic value may nest 127 arrays or objects deep; the 128th level fails, as in
// the typed reader.
constexpr std::size_t kMaxDepth = 128;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Walks the whole text as JSON without building a tree and notes what the fallback
// asks of the top-level object. Duplicate keys keep their last value, as the generic
// JSON value does.
class TopLevelKeys final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool top_is_object = false;
  bool has_distributions = false;
  bool metadata_has_hs3_version = false;
  bool has_channels = false;
  bool has_measurements = false;
  bool schema_is_simplified = false;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }

  bool string(string_t& value) override {
    if (depth_ == 0) return false;  // a top-level string: Unknown whatever follows
    if (cancel_due()) return false;
    if (depth_ == 1) {
      on_top_value();
      if (top_key_ == "schema_version") schema_is_simplified = (value == kSimplifiedId);
    }
    return true;
  }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      top_is_object = true;
    } else if (depth_ == 1) {
      on_top_value();
      in_metadata_ = (top_key_ == "metadata");
    }
    return enter();
  }

  bool key(string_t& key) override {
    if (depth_ == 1) {
      top_key_ = key;
    } else if (depth_ == 2 && in_metadata_ && key == "hs3_version") {
      metadata_has_hs3_version = true;
    }
    return true;
  }

  bool end_object() override {
    leave();
    if (depth_ == 1) in_metadata_ = false;
    return true;
  }

  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // a top-level array: Unknown whatever follows
    if (depth_ == 1) on_top_value();
    return enter();
  }

  bool end_array() override {
    leave();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The walk of a document of millions of values takes seconds: it ends at a cancel (every
  // kValuesPerPoll values), whose call drops what it says.
  bool cancel_due() { return ++values_ % kValuesPerPoll == 0 && kr::platform::cancel::cancelled(); }

  bool scalar() {
    if (depth_ == 0) return false;  // a top-level scalar: Unknown
    if (cancel_due()) return false;
    if (depth_ == 1) on_top_value();
    return true;
  }

  // A new value for the current top-level key replaces what an earlier one said.
  void on_top_value() {
    if (top_key_ == "distributions") {
      has_distributions = true;
    } else if (top_key_ == "metadata") {
      metadata_has_hs3_version = false;
    } else if (top_key_ == "channels") {
      has_channels = true;
    } else if (top_key_ == "measurements") {
      has_measurements = true;
    } else if (top_key_ == "schema_version") {
      schema_is_simplified = false;
    }
  }

  bool enter() {
    ++depth_;
    return depth_ < kMaxDepth;
  }
  void leave() { --depth_; }

  static constexpr std::size_t kValuesPerPoll = 4096;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  std::string top_key_;
  bool in_metadata_ = false;
};

WorkspaceFormat detect_by_parsing(std::string_view text) {
  // The reader knows no byte order mark; nlohmann would skip one.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return WorkspaceFormat::Unknown;
  }
  TopLevelKeys keys;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &keys,
                                            nlohmann::json::input_format_t::json, true, false);
  if (!ok || !keys.top_is_object) return WorkspaceFormat::Unknown;
  if (keys.has_distributions && keys.metadata_has_hs3_version) return WorkspaceFormat::Hs3;
  if (keys.has_channels && keys.has_measurements) return WorkspaceFormat::Pyhf;
  if (keys.schema_is_simplified) return WorkspaceFormat::Simplified;
  return WorkspaceFormat::Unknown;
}

}  // namespace

std::size_t detection_prefix_length(std::string_view text) noexcept {
  std::size_t n = text.size() < kPrefixBytes ? text.size() : kPrefixBytes;
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

WorkspaceFormat detect_format(std::string_view text) noexcept {
  const std::string_view prefix = text.substr(0, detection_prefix_length(text));
  if (contains(prefix, "\"distributions\"") && contains(prefix, "\"hs3_version\"")) {
    return WorkspaceFormat::Hs3;
  }
  if (contains(prefix, "\"channels\"") && contains(prefix, "\"measurements\"")) {
    return WorkspaceFormat::Pyhf;
  }
  if (contains(prefix, "\"korvalis_simplified_likelihood_v0\"")) return WorkspaceFormat::Simplified;
  try {
    return detect_by_parsing(text);
  } catch (const std::exception&) {
    // Only an allocation failure can get here; the text stays unplaced.
    return WorkspaceFormat::Unknown;
  }
}

}  // namespace kr::translate::detect
