#pragma once
// The number of groups of the mixed-model classes when the caller gives none.

#include <cstdint>
#include <vector>

namespace kr::py {

// The largest group index plus 1, or 1 for no rows.
inline std::uint64_t inferred_group_count(const std::vector<std::uint64_t>& group_idx) {
  std::uint64_t top = 0;
  for (std::uint64_t g : group_idx) top = g > top ? g : top;
  return group_idx.empty() ? 1 : top + 1;
}

}  // namespace kr::py
