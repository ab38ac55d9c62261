#pragma once
// In-memory description of a TTree: its name, entry count and the flat list of readable
// branches with their element type and basket tables.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr::root {

// Element type of a branch. Codes 0..8 keep their order (candidate lists follow it); the
// unsigned 16- and 8-bit types come after them.
enum class LeafType : std::uint8_t {
  F32 = 0,
  F64 = 1,
  I32 = 2,
  I64 = 3,
  U32 = 4,
  U64 = 5,
  I16 = 6,
  I8 = 7,
  Bool = 8,
  U16 = 9,
  U8 = 10,
};

// Element width in bytes.
constexpr std::uint64_t leaf_width(LeafType t) {
  constexpr std::uint8_t widths[] = {4, 8, 4, 8, 4, 8, 2, 1, 1, 2, 1};
  return widths[static_cast<std::uint8_t>(t)];
}

std::string_view leaf_type_name(LeafType t);

// How a branch stores the elements of one entry, as its record tells.
enum class EntryLayout : std::uint8_t {
  Unknown,  // not told by the record: the reader judges from the data
  Packed,   // elements packed one after another (leaves, fixed and counted arrays)
  Vector,   // one ROOT-streamed std::vector per entry (a header, then the elements)
};

struct BranchInfo {
  std::string name;
  LeafType leaf_type = LeafType::F64;
  EntryLayout layout = EntryLayout::Unknown;
  std::uint64_t entry_offset_len = 0;  // 0: every entry has the same size
  std::int64_t entries = 0;
  std::int64_t basket_count = 0;       // baskets 0 .. basket_count - 1 are read
  std::vector<std::int64_t> basket_entry;  // first entry of each basket (and the end when stored)
  std::vector<std::int64_t> basket_seek;   // file position of each basket's key
};

struct Tree {
  std::string name;
  std::int64_t entries = 0;
  std::vector<BranchInfo> branches;

  // The first branch called `name`, or null.
  const BranchInfo* find_branch(std::string_view name) const;
};

// The element type named by a vector class name ("vector<float>", "std::vector<Int_t>"...).
std::optional<LeafType> leaf_type_from_vector_class_name(std::string_view text);

}  // namespace kr::root
