#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <utility>
#include <vector>

#include "core/sort_in_runs.hpp"

using kr::core::kSortRun;
using kr::core::sort_in_runs;

namespace {

// Keys with many ties over more than two runs (an odd tail included), each item tagged
// with its place so that the order of equal keys shows.
std::vector<std::pair<int, std::size_t>> tied_items() {
  std::mt19937_64 rng(7);
  std::vector<std::pair<int, std::size_t>> v(3 * kSortRun + 17);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = {static_cast<int>(rng() % 1000), i};
  return v;
}

bool by_key(const std::pair<int, std::size_t>& a, const std::pair<int, std::size_t>& b) { return a.first < b.first; }

}  // namespace

TEST(SortInRuns, StableKeepsTheOrderOfEqualKeysAcrossRuns) {
  auto expected = tied_items();
  auto v = expected;
  std::stable_sort(expected.begin(), expected.end(), by_key);
  ASSERT_TRUE(sort_in_runs<true>(v, by_key, [] { return false; }));
  EXPECT_EQ(v, expected);
}

TEST(SortInRuns, StopsAtTheFirstStepAfterTheRequest) {
  auto v = tied_items();
  int steps = 0;
  EXPECT_FALSE(sort_in_runs<true>(v, by_key, [&] { return ++steps > 2; }));
  EXPECT_EQ(steps, 3);
  EXPECT_FALSE(std::is_sorted(v.begin(), v.end(), by_key));
}
