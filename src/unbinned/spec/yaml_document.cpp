// libyaml events into a buffered value, with the nesting and alias limits.
#include "unbinned/spec/yaml_document.hpp"

#include <yaml.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/try.hpp"
#include "platform/memory.hpp"
#include "platform/number_text.hpp"
#include "translate/json/yaml_scalar.hpp"

namespace kr::unbinned::spec {

namespace {

using json::Content;
using json::ContentMember;
using json::ReadError;

// Event keeps its arena offsets, sizes and links in 32 bits, so run() refuses a text of 2^31 bytes
// or more before copying any of it.
constexpr std::size_t kMaxDocumentBytes = std::size_t{1} << 31;

// One entry of a flat list in document order. A collection is its start entry, its children's
// entries and an End entry, so `[1, 2]` takes four. Texts are held as offsets, not pointers,
// because the arena may move when it grows.
struct Event {
  enum class Type : std::uint8_t { Scalar, Seq, Map, End, Alias };
  Type type = Type::Scalar;
  Content::Style style = Content::Style::None;
  Content::Tag tag = Content::Tag::None;
  std::uint8_t height = 0;       // collections nested in the node, itself included
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::uint32_t text = 0;        // scalar text: slice of the arena
  std::uint32_t text_size = 0;
  std::uint32_t local = 0;       // local tag name: slice of the arena
  std::uint32_t local_size = 0;
  std::uint32_t link = 0;        // start: its end (0 while open); alias: the anchored node
  std::uint32_t count = 0;       // collections: number of child nodes
  // In `{a: &x [1, 2], b: *x}` the sequence holds 3 nodes, its alias 3 again, and the map 1 + 1 +
  // 3 + 1 + 3 = 9, with count 4 and height 2.
  std::uint64_t nodes = 1;       // nodes the value holds once aliases are repeated
};

// A collection whose end has not arrived yet; `start` is the index of its start event, where
// child() adds up the totals.
struct Open {
  std::size_t start;
};

// Totals can multiply with each level of aliases, so sums stop at 2^62. While `a` is itself at
// most 2^62, the inner sum is at most 2^63 and cannot wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kCap = std::uint64_t{1} << 62;
  return std::min(kCap, a + std::min(kCap, b));
}

// For a tag such as `!foo`, `local` becomes a view of `foo` inside libyaml's own string, so the
// caller must copy it before the event is deleted. Otherwise `local` is left as it was.
Content::Tag tag_of(const yaml_char_t* raw, std::string_view& local) {
  if (raw == nullptr) return Content::Tag::None;
  const std::string_view t(reinterpret_cast<const char*>(raw));
  if (t == "tag:yaml.org,2002:str") return Content::Tag::Str;
  if (t == "tag:yaml.org,2002:int") return Content::Tag::Int;
  if (t == "tag:yaml.org,2002:float") return Content::Tag::Float;
  if (t == "tag:yaml.org,2002:bool") return Content::Tag::Bool;
  if (t == "tag:yaml.org,2002:null") return Content::Tag::Null;
  if (!t.empty() && t[0] == '!') {
    local = t.substr(1);
    return Content::Tag::Local;
  }
  return Content::Tag::Other;
}

Content::Style style_of(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return Content::Style::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return Content::Style::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return Content::Style::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return Content::Style::Folded;
    default: return Content::Style::Plain;
  }
}

// Works in two steps: run() collects the events and enforces the limits, then build() turns them
// into a value. build() checks nothing itself, so it may follow only a successful run(), which
// also ensures that event 0 is the root node.
class EventReader {
 public:
  explicit EventReader(std::string_view bytes) : bytes_(bytes) {}

  std::expected<void, ReadError> run() {
    if (bytes_.size() >= kMaxDocumentBytes) return fail_at("document too large", 0, 0);
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return fail_at("out of memory", 0, 0);
    std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> guard(&parser, yaml_parser_delete);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size());
    // The scalars' texts are at most the text's size (counted by the file's reader); the
    // events grow with the nodes met, each growth checked against memory.
    arena_.reserve(bytes_.size());
    for (;;) {
      // A turn of the loop appends at most one event, so with room made here no push_back below
      // reallocates behind the memory check.
      if (events_.size() == events_.capacity()) {
        if (auto r = grow_events(); !r) return r;
      }
      yaml_event_t ev;
      if (!yaml_parser_parse(&parser, &ev)) return syntax_error(parser);
      // The strings inside `ev` are freed at the end of the turn; what must last is copied by
      // put() or anchor().
      std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> ev_guard(&ev, yaml_event_delete);
      const std::uint32_t line = static_cast<std::uint32_t>(ev.start_mark.line + 1);
      const std::uint32_t column = static_cast<std::uint32_t>(ev.start_mark.column + 1);
      switch (ev.type) {
        case YAML_STREAM_END_EVENT:
          if (documents_ == 0) return fail_at("EOF while parsing a value", 0, 0);
          // The ratio can be judged only at the end of the stream, since own nodes that come after
          // an alias count too. Six own nodes allow up to 600 repeated ones.
          if (alias_nodes_ > kYamlAliasFactor * own_nodes_) return fail_at("repetition limit exceeded", 0, 0);
          return {};
        case YAML_DOCUMENT_START_EVENT:
          if (++documents_ > 1)
            return fail_at("deserializing from YAML containing more than one document is not supported", line,
                           column);
          break;
        case YAML_SCALAR_EVENT: {
          Event e;
          e.type = Event::Type::Scalar;
          e.line = line;
          e.column = column;
          e.style = style_of(ev.data.scalar.style);
          std::string_view local;
          e.tag = tag_of(ev.data.scalar.tag, local);
          e.text = put(std::string_view(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length),
                       e.text_size);
          e.local = put(local, e.local_size);
          const std::size_t index = events_.size();
          // A scalar is complete at once, so its link is its own index, which the alias case reads
          // as finished. Index 0 would read as open, but a scalar there is the whole document and
          // no alias can follow it.
          e.link = static_cast<std::uint32_t>(index);
          events_.push_back(e);
          anchor(ev.data.scalar.anchor, index);
          if (auto r = child(index); !r) return r;
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          // The new collection counts itself: with 127 open it is the 128th and accepted, with 128
          // open it is refused.
          if (open_.size() + 1 > static_cast<std::size_t>(kYamlMaxDepth))
            return fail_at("recursion limit exceeded", line, column);
          const bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
          Event e;
          e.type = seq ? Event::Type::Seq : Event::Type::Map;
          e.line = line;
          e.column = column;
          std::string_view local;
          e.tag = tag_of(seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag, local);
          e.local = put(local, e.local_size);
          e.height = 1;
          const std::size_t index = events_.size();
          events_.push_back(e);
          // The anchor is recorded while link is still 0, so an alias inside its own collection is
          // reported as such and not as an unknown anchor.
          anchor(seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor, index);
          open_.push_back(Open{index});
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          const std::size_t start = open_.back().start;
          // Popped before child() runs, so that the top of the stack is the enclosing collection;
          // otherwise the node would be counted as its own child.
          open_.pop_back();
          Event e;
          e.type = Event::Type::End;
          events_.push_back(e);
          events_[start].link = static_cast<std::uint32_t>(events_.size() - 1);
          if (auto r = child(start); !r) return r;
          break;
        }
        case YAML_ALIAS_EVENT: {
          const std::string name(reinterpret_cast<const char*>(ev.data.alias.anchor));
          const auto it = anchors_.find(name);
          if (it == anchors_.end()) return fail_at("unknown anchor `" + name + "`", line, column);
          const Event& target = events_[it->second];
          if (target.link == 0) return fail_at("alias `*" + name + "` refers to a node that contains it", line, column);
          // With 100 collections open, a target of height 28 fits and one of height 29 is refused.
          // build() descends into aliases, so this also bounds its recursion.
          if (open_.size() + target.height > static_cast<std::size_t>(kYamlMaxDepth))
            return fail_at("recursion limit exceeded", line, column);
          // target.nodes already includes the repeats inside the target, so nested aliases are
          // charged at their full expanded size.
          alias_nodes_ = saturating_add(alias_nodes_, target.nodes);
          if (alias_nodes_ > kYamlMaxAliasNodes) return fail_at("repetition limit exceeded", line, column);
          Event e;
          e.type = Event::Type::Alias;
          e.line = line;
          e.column = column;
          e.link = it->second;
          e.height = target.height;
          e.nodes = target.nodes;
          const std::size_t index = events_.size();
          events_.push_back(e);
          --own_nodes_;  // counted by child() below, but it is a repeat, not a node of its own
          if (auto r = child(index); !r) return r;
          break;
        }
        default: break;
      }
    }
  }

  // Builds the value of the node whose first event is `i`; returns the index after it.
  std::size_t build(std::size_t i, Content& out) const {
    const Event& e = events_[i];
    switch (e.type) {
      // Each alias gets its own copy, carrying the line and column of the anchored node. The alias
      // itself is one event, so the next node is at i + 1 however long the target is.
      case Event::Type::Alias: build(e.link, out); return i + 1;
      case Event::Type::Scalar:
        out.style = e.style;
        out.tag = e.tag;
        out.line = e.line;
        out.column = e.column;
        out.text.assign(arena_, e.text, e.text_size);
        if (e.local_size) out.local_tag.assign(arena_, e.local, e.local_size);
        json::yaml::resolve_scalar(out);
        return i + 1;
      case Event::Type::Seq: {
        set_collection(e, Content::Kind::Seq, out);
        out.items.reserve(e.count);
        std::size_t j = i + 1;
        while (events_[j].type != Event::Type::End) {
          out.items.emplace_back();
          j = build(j, out.items.back());
        }
        return j + 1;
      }
      case Event::Type::Map: {
        set_collection(e, Content::Kind::Map, out);
        // Keys and values were counted as separate children, hence half.
        out.members.reserve(e.count / 2);
        std::size_t j = i + 1;
        while (events_[j].type != Event::Type::End) {
          Content key;
          j = build(j, key);
          ContentMember m;
          // A key resolved to String is kept as text alone; another scalar key keeps its text and
          // its node; a collection key keeps only the node and leaves m.key empty. The text is
          // copied before the key is moved from. Equal keys are not merged: each pair becomes a
          // member, in document order.
          if (key.is_yaml_scalar()) m.key = key.text;
          if (!key.is_yaml_scalar() || key.kind != Content::Kind::String)
            m.value.key_node = std::make_shared<const Content>(std::move(key));
          j = build(j, m.value);
          out.members.push_back(std::move(m));
        }
        return j + 1;
      }
      case Event::Type::End: break;
    }
    return i + 1;
  }

 private:
  void set_collection(const Event& e, Content::Kind kind, Content& out) const {
    out.kind = kind;
    out.tag = e.tag;
    out.line = e.line;
    out.column = e.column;
    if (e.local_size) out.local_tag.assign(arena_, e.local, e.local_size);
  }

  // Room for twice the events met (at least kFirstEvents), refused by name where memory
  // cannot hold it and the value the events become (a node for each).
  std::expected<void, ReadError> grow_events() {
    constexpr std::size_t kFirstEvents = 1024;
    const std::size_t next = std::max(kFirstEvents, 2 * events_.capacity());
    // Computed in double, so that the product cannot wrap before it is compared.
    const double need = static_cast<double>(next) * static_cast<double>(sizeof(Event) + sizeof(Content));
    const std::uint64_t available = kr::platform::available_memory_bytes();
    if (need > static_cast<double>(available))
      return fail_at("the document's " + std::to_string(events_.size()) + " nodes and more need about " +
                         kr::platform::plain_float(need) + " bytes, more than the " + std::to_string(available) +
                         " bytes of memory available",
                     0, 0);
    events_.reserve(next);
    return {};
  }

  // Returns the offset at which `s` starts in the arena. An empty `s` gives size 0, which build()
  // tests before it copies a local tag.
  std::uint32_t put(std::string_view s, std::uint32_t& size) {
    const std::uint32_t at = static_cast<std::uint32_t>(arena_.size());
    arena_.append(s);
    size = static_cast<std::uint32_t>(s.size());
    return at;
  }

  void anchor(const yaml_char_t* name, std::size_t index) {
    // A name anchored again refers to the later node from here on; earlier aliases keep the index
    // they have already stored.
    if (name != nullptr) anchors_[reinterpret_cast<const char*>(name)] = index;
  }

  // A node is complete: its counts go to the collection that holds it.
  std::expected<void, ReadError> child(std::size_t index) {
    ++own_nodes_;
    // The root completes with nothing open: it is counted but has no parent to update.
    if (open_.empty()) return {};
    Event& parent = events_[open_.back().start];
    const Event& e = events_[index];
    parent.count += 1;
    parent.nodes = saturating_add(parent.nodes, e.nodes);
    // A scalar has height 0, so a collection of scalars stays at 1. The depth checks in run() keep
    // heights at 128 or less, which fits in 8 bits.
    parent.height = static_cast<std::uint8_t>(std::max<int>(parent.height, e.height + 1));
    return {};
  }

  std::unexpected<ReadError> fail_at(std::string message, std::uint64_t line, std::uint64_t column) const {
    return std::unexpected(ReadError{std::move(message), line, column});
  }

  std::unexpected<ReadError> syntax_error(const yaml_parser_t& p) const {
    std::string message = p.problem ? p.problem : "invalid YAML";
    if (p.context) message = std::string(p.context) + ", " + message;
    if (p.error == YAML_MEMORY_ERROR) return fail_at("out of memory", 0, 0);
    if (p.error == YAML_READER_ERROR) {
      // Encoding errors carry a byte offset: find its line and column.
      const std::size_t offset = std::min(p.problem_offset, bytes_.size());
      std::uint64_t line = 1;
      std::size_t line_start = 0;
      for (std::size_t k = 0; k < offset; ++k) {
        if (bytes_[k] == '\n') {
          ++line;
          line_start = k + 1;
        }
      }
      return fail_at(std::move(message), line, offset - line_start + 1);
    }
    return fail_at(std::move(message), p.problem_mark.line + 1, p.problem_mark.column + 1);
  }

  // A view only: the caller's text must outlive run().
  std::string_view bytes_;
  std::vector<Event> events_;
  std::vector<Open> open_;
  std::string arena_;
  std::unordered_map<std::string, std::size_t> anchors_;
  int documents_ = 0;
  std::uint64_t own_nodes_ = 0;
  std::uint64_t alias_nodes_ = 0;
};

}  // namespace

json::ReadResult<json::Content> parse_yaml_document(std::string_view bytes) {
  EventReader reader(bytes);
  // A syntax or limit error returns here, before any value is built.
  KR_TRY(reader.run());
  Content root;
  reader.build(0, root);
  return root;
}

json::ReadError document_error(const json::ContentContext& c) {
  std::string message = c.error.value_or("invalid document");
  // A failure at the root has no path, and its message then stands without a prefix.
  if (!c.path.empty()) message = c.path + ": " + message;
  return json::ReadError{std::move(message), c.line, c.column};
}

}  // namespace kr::unbinned::spec
