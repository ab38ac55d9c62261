#pragma once
// Reading the stored TTree record: name, entries and branches (split sub-branches
// flattened in place of their parent). Tolerant: a branch whose record cannot be parsed
// is dropped and reading goes on.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "root/error.hpp"
#include "root/rbuffer.hpp"
#include "root/tree.hpp"

namespace kr::root::objects {

// Class names met in one key buffer, for resolving class references. ROOT numbers a class
// reference by the position of its new-class tag in the key's buffer (which starts with
// the key header), so one tracker serves the whole key buffer, not one array.
class ClassRefTracker {
 public:
  explicit ClassRefTracker(std::optional<std::uint64_t> key_len = std::nullopt) : key_len_(key_len) {}

  // One TObjArray element at the reader's position: nothing for a null element, else its
  // class name and end.
  RootResult<std::optional<std::pair<std::string, std::uint64_t>>> read_element(RBuffer& r);
  std::optional<std::string> lookup_by_interval(std::uint64_t position) const;
  std::optional<std::string> unique_class_name() const;

  // Nesting of branch arrays inside this buffer, bounded so that a crafted record cannot
  // exhaust the stack.
  unsigned& depth() { return depth_; }

 private:
  unsigned depth_ = 0;
  struct Span {
    std::uint64_t start, end;
    std::string name;
  };
  std::optional<std::uint64_t> key_len_;
  std::vector<std::pair<std::uint64_t, std::string>> by_offset_;
  std::vector<Span> spans_;
};

struct TBranchFields {
  std::string name;
  std::optional<LeafType> leaf_type;
  EntryLayout layout = EntryLayout::Unknown;
  std::int32_t entry_offset_len = 0;
  std::int64_t entries = 0;
  std::int64_t basket_count = 0;
  std::vector<std::int64_t> basket_entry;
  std::vector<std::int64_t> basket_seek;
  std::vector<BranchInfo> child_branches;
  std::uint64_t record_end = 0;

  BranchInfo into_branch_info() &&;
};

// Parses one TTree record starting at payload position 0. `key_len` is the header length
// of the key that stored it (ROOT's class references count from the key's start).
RootResult<Tree> read_tree(std::span<const std::uint8_t> payload, std::optional<std::uint64_t> key_len = std::nullopt);

RootResult<std::vector<BranchInfo>> read_tobjarray_branches(RBuffer& r, ClassRefTracker& tracker);
RootResult<TBranchFields> read_tbranch_base(RBuffer& r, bool with_children, ClassRefTracker& tracker);
RootResult<std::optional<LeafType>> read_tobjarray_leaves(RBuffer& r, ClassRefTracker& tracker);

}  // namespace kr::root::objects
