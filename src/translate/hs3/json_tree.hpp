#pragma once
// The HS3 document text parsed once into a flat tree that remembers where each value and
// key ends, so that record readers can report the reader's line and column. Objects keep
// their members in text order, repeats included; the records decide what a repeat means.
// Parsing is iterative: unknown values may nest without limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr::translate::hs3::json_tree {

enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

struct Member {
  std::string key;
  std::size_t key_end = 0;  // offset just past the key's closing quote
  std::uint32_t value = 0;
};

struct Node {
  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  std::string str;
  std::vector<std::uint32_t> items;  // Array
  std::vector<Member> members;       // Object
  std::size_t begin = 0;             // offset of the value's first byte
  std::size_t end = 0;               // offset just past its last byte
  std::uint32_t depth = 0;           // containers enclosing this value
  std::uint32_t subtree_end = 0;     // one past the last node of this value's subtree
};

// A failure with the offset just past the point where reading stopped.
struct SyntaxError {
  std::string message;
  std::size_t point = 0;
};

struct Tree {
  std::vector<Node> nodes;  // pre-order; node 0 is the top-level value
};

// Parses exactly one JSON value surrounded by whitespace.
bool parse(std::string_view text, Tree& out, SyntaxError& err);

// Line (1 + line feeds before `point`) and byte column of a point in the text.
void line_column(std::string_view text, std::size_t point, std::uint64_t& line, std::uint64_t& column);

}  // namespace kr::translate::hs3::json_tree
