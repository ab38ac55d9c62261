/*
 * Turns YAML text into a flat node array by pulling libyaml events one at a time. A scalar, alias
 * or container start appends a node and links it into the innermost open container, and a
 * container end closes that one. Errors return early with the message set, and the document then
 * still holds the nodes read before the failure.
 */
#include "viz_render/yaml_tree.hpp"

#include <map>

#include <yaml.h>

namespace kr::viz_render::yaml {

namespace {

constexpr std::size_t kMaxNesting = 128;

std::string position_text(const yaml_mark_t& mark) {
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

std::string parser_error(const yaml_parser_t& p) {
  std::string out = p.problem ? p.problem : "malformed YAML";
  out += position_text(p.problem_mark);
  if (p.context) {
    out += ", ";
    out += p.context;
    out += position_text(p.context_mark);
  }
  return out;
}

struct Parser {
  yaml_parser_t parser;
  Parser() { yaml_parser_initialize(&parser); }
  ~Parser() { yaml_parser_delete(&parser); }
};

// An event owns the anchor, tag and scalar buffers libyaml allocated for it. Declared inside the
// loop, it is released on every way out of an iteration, so text kept in a node has to be copied
// first.
struct Event {
  yaml_event_t event;
  ~Event() { yaml_event_delete(&event); }
};

}  // namespace

ParseResult parse(const std::string& text) {
  ParseResult result;
  Document& doc = result.document;
  Parser p;
  // libyaml keeps a pointer to these bytes rather than a copy, so text has to outlive p.
  yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::map<std::string, std::uint32_t> anchors;
  std::vector<std::uint32_t> open;  // containers being filled
  int documents = 0;
  for (;;) {
    Event ev;
    if (!yaml_parser_parse(&p.parser, &ev.event)) {
      result.error = parser_error(p.parser);
      return result;
    }
    const yaml_event_t& e = ev.event;
    if (e.type == YAML_STREAM_END_EVENT) break;
    if (e.type == YAML_DOCUMENT_START_EVENT) {
      if (++documents > 1) {
        result.error = "deserializing from YAML containing more than one document is not supported";
        return result;
      }
      continue;
    }
    if (e.type == YAML_STREAM_START_EVENT || e.type == YAML_DOCUMENT_END_EVENT) continue;
    if (e.type == YAML_SEQUENCE_END_EVENT || e.type == YAML_MAPPING_END_EVENT) {
      open.pop_back();
      continue;
    }
    Node node;
    node.line = e.start_mark.line + 1;
    node.column = e.start_mark.column + 1;
    const char* anchor = nullptr;
    const char* tag = nullptr;
    switch (e.type) {
      case YAML_ALIAS_EVENT: {
        const std::string name = reinterpret_cast<const char*>(e.data.alias.anchor);
        const auto it = anchors.find(name);
        if (it == anchors.end()) {
          result.error = "unknown anchor" + position_text(e.start_mark);
          return result;
        }
        node.kind = NodeKind::Alias;
        node.target = it->second;
        break;
      }
      case YAML_SCALAR_EVENT:
        node.kind = NodeKind::Scalar;
        // Copying by length keeps NUL bytes that an escape such as "\0" puts inside a scalar.
        node.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        switch (e.data.scalar.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE: node.style = ScalarStyle::SingleQuoted; break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE: node.style = ScalarStyle::DoubleQuoted; break;
          case YAML_LITERAL_SCALAR_STYLE: node.style = ScalarStyle::Literal; break;
          case YAML_FOLDED_SCALAR_STYLE: node.style = ScalarStyle::Folded; break;
          default: node.style = ScalarStyle::Plain;
        }
        anchor = reinterpret_cast<const char*>(e.data.scalar.anchor);
        tag = reinterpret_cast<const char*>(e.data.scalar.tag);
        break;
      case YAML_SEQUENCE_START_EVENT:
        node.kind = NodeKind::Sequence;
        anchor = reinterpret_cast<const char*>(e.data.sequence_start.anchor);
        tag = reinterpret_cast<const char*>(e.data.sequence_start.tag);
        break;
      case YAML_MAPPING_START_EVENT:
        node.kind = NodeKind::Mapping;
        anchor = reinterpret_cast<const char*>(e.data.mapping_start.anchor);
        tag = reinterpret_cast<const char*>(e.data.mapping_start.tag);
        break;
      default: continue;
    }
    if (tag) node.tag = tag;
    // The index is the size before the push, because node is moved from on the way in.
    const auto index = static_cast<std::uint32_t>(doc.nodes.size());
    const bool container = node.kind == NodeKind::Sequence || node.kind == NodeKind::Mapping;
    doc.nodes.push_back(std::move(node));
    // Registered before any children are read, so an alias can point at a container that encloses
    // it: "&a [*a]" gives sequence 0 and alias 1 with target 0. Code that follows targets can
    // therefore meet a cycle. A reused anchor name overwrites the entry, and later aliases get the
    // newer node.
    if (anchor) anchors[anchor] = index;
    if (open.empty()) {
      doc.root = index;
      doc.empty = false;
    } else {
      // For "[a, [b]]" the nodes are 0 to 3 in reading order: node 0 gets items 1 and 2, node 2
      // gets item 3.
      doc.nodes[open.back()].items.push_back(index);
    }
    if (container) {
      // Deeper nesting than any reader may enter is refused while parsing, before
      // libyaml's cost for very deep flow collections grows.
      if (open.size() >= kMaxNesting) {
        result.error = "recursion limit exceeded" + position_text(e.start_mark);
        return result;
      }
      // Opened only after the link to its parent is made, otherwise the container would be listed
      // as its own item.
      open.push_back(index);
    }
  }
  return result;
}

}  // namespace kr::viz_render::yaml
