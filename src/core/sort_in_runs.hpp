#pragma once
// Sorts that look for a cancel between their steps, for procedures whose one long step
// before their walk over the times is ordering millions of rows.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kr::core {

// Sorts `v` by the strict total order `less` in runs of kSortRun items merged pairwise,
// looking for a cancel between the steps (a strict total order has one sorted result, so
// this is std::sort's); `stable` keeps equal items in their order (std::stable_sort's
// result: stable runs, stable merges, for orders that are only weak). False, with `v`
// part-sorted, once `stop()` says so.
inline constexpr std::size_t kSortRun = std::size_t{1} << 16;
template <bool stable = false, class T, class Less, class Stop>
bool sort_in_runs(std::vector<T>& v, Less less, Stop stop) {
  const std::size_t n = v.size();
  const auto at = [&](std::size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(std::min(i, n)); };
  for (std::size_t lo = 0; lo < n; lo += kSortRun) {
    if (stop()) return false;
    if constexpr (stable) {
      std::stable_sort(at(lo), at(lo + kSortRun), less);
    } else {
      std::sort(at(lo), at(lo + kSortRun), less);
    }
  }
  for (std::size_t width = kSortRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo + width < n; lo += 2 * width) {
      if (stop()) return false;
      std::inplace_merge(at(lo), at(lo + width), at(lo + 2 * width), less);
    }
  }
  return true;
}

}  // namespace kr::core
