#pragma once
// YAML event source of the typed record reader: one YAML document (JSON text included)
// read through libyaml's event API into a buffered value whose nodes keep their position,
// scalar style, tag and text (translate/json/reader.hpp), then read node for node into a
// record type declared with RecordTraits / TaggedTraits.
//
// Limits, checked while the events arrive and before any value is built: collections nest
// at most 128 deep (aliases count with the depth of the node they repeat), an alias must
// refer to an anchor whose node is complete, and the nodes that aliases repeat may number
// at most 100 times the document's own nodes and never more than 2^20.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/try.hpp"
#include "translate/json/reader.hpp"

namespace kr::unbinned::spec {

namespace json = kr::translate::json;

inline constexpr int kYamlMaxDepth = 128;
inline constexpr std::uint64_t kYamlAliasFactor = 100;
inline constexpr std::uint64_t kYamlMaxAliasNodes = std::uint64_t{1} << 20;
// Copies of a document's bytes held while it is read: the text, and the arena of its
// scalars' texts (at most the text's size). What grows with its nodes (their events and the
// value built from them) is checked against memory as it grows, by the count of nodes met.
// Every reader of a file parsed here counts this many bytes a byte (read_regular_file).
inline constexpr std::size_t kYamlTextCopies = 2;

// The document's root value, or the syntax or limit error with its position.
json::ReadResult<json::Content> parse_yaml_document(std::string_view bytes);

// The error of a failed node-for-node read: "path: message" at the failing node.
json::ReadError document_error(const json::ContentContext& c);

// Reads one YAML document into T.
template <class T>
json::ReadResult<T> read_yaml_document(std::string_view bytes) {
  using json::read_value;
  json::ReadResult<json::Content> root = parse_yaml_document(bytes);
  KR_TRY(root);
  json::ContentContext c;
  c.document = true;
  c.consume = true;  // `root` is ours and read once
  T out{};
  if (!read_value(c, *root, out)) {
    c.locate(*root);
    return std::unexpected(document_error(c));
  }
  return out;
}

}  // namespace kr::unbinned::spec
