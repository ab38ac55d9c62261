#pragma once
// One YAML document as a flat tree of nodes, read with libyaml's event parser. Nodes
// live in one array and refer to each other by index, so neither building nor
// dropping a deeply nested document recurses.

#include <cstdint>
#include <string>
#include <vector>

namespace kr::viz_render::yaml {

enum class NodeKind : std::uint8_t { Scalar, Sequence, Mapping, Alias };
enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Node {
  NodeKind kind = NodeKind::Scalar;
  ScalarStyle style = ScalarStyle::Plain;
  std::string text;                  // scalar text
  std::string tag;                   // explicit tag as written after resolution ("tag:yaml.org,2002:int")
  std::vector<std::uint32_t> items;  // sequence items; mapping keys and values alternating
  std::uint32_t target = 0;          // alias: the anchored node
  std::uint64_t line = 0;            // one-based start position
  std::uint64_t column = 0;
};

struct Document {
  std::vector<Node> nodes;
  std::uint32_t root = 0;
  bool empty = true;  // the text holds no document (blank, comments, a lone marker)
};

struct ParseResult {
  Document document;
  std::string error;  // empty on success
};

// Reads exactly one document; a second one is an error, and so is nesting deeper than
// 128 collections ("recursion limit exceeded").
ParseResult parse(const std::string& text);

}  // namespace kr::viz_render::yaml
