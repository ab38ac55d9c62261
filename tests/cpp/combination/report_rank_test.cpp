/*
 * Pins how scored names are ranked and how the small markdown helpers format their output. The
 * ranking is checked in layers: the key that orders doubles, the index order built from
 * candidates, the 1-based ranks derived from that order, and the leader, which must equal the
 * front of the order. NaN, signed zeros, infinities and ties run through these tests because plain
 * floating-point comparison leaves them unordered or equal.
 */
#include "combination/report_rank.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kr::combination::report {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Built from its bits, since quiet_NaN() does not promise a sign and the sign decides whether a
// NaN ranks first or last.
double negative_nan() { return std::bit_cast<double>(std::uint64_t{0xFFF8000000000000}); }

TEST(ReportRank, TotalOrderKeyFollowsIeeeTotalOrder) {
  // -NaN < -inf < -1 < -min < -0 < +0 < min < 1 < inf < +NaN, as IEEE 754 totalOrder says.
  const std::vector<double> ascending = {negative_nan(), -kInf, -1.0, -5e-324, -0.0, 0.0, 5e-324, 1.0, kInf,
                                         std::numeric_limits<double>::quiet_NaN()};
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_LT(total_order_key(ascending[i - 1]), total_order_key(ascending[i])) << i;
  }
}

TEST(ReportRank, RankOrderIsStableLargerFirstThenNameBytes) {
  const std::vector<Candidate> c = {{"b", 1.0}, {"a", 1.0}, {"B", 1.0}, {"a", 1.0}, {"z", 2.0},
                                    {"n", negative_nan()}, {"p", std::nan("")}, {"m", -0.0}, {"o", 0.0}};
  const auto order = rank_order(c);
  // +NaN first, then 2, then the tied 1.0s by bytes ("B" < "a" < "b"; the two "a" in list order), 0, -0, -NaN.
  const std::vector<std::size_t> expected = {6, 4, 2, 1, 3, 0, 8, 7, 5};
  EXPECT_EQ(order, expected);
  // Inverts the order into 1-based positions: order[3] is 1, so candidate 1 has rank 4.
  const auto rank = ranks_of(order);
  EXPECT_EQ(rank[6], 1u);
  EXPECT_EQ(rank[1], 4u);
  EXPECT_EQ(rank[3], 5u);  // a repeated name keeps its own position
  EXPECT_EQ(*leader_index(c), 6u);
  EXPECT_FALSE(leader_index({}).has_value());
}

TEST(ReportRank, LeaderIsTheFirstOfTheRankingOnRandomLists) {
  // The fixed seed repeats the same lists in each run. Up to six entries from five names and eight
  // values make ties frequent.
  std::mt19937_64 rng(7);
  const std::vector<double> pool = {0.0, -0.0, 1.0, kInf, -kInf, std::nan(""), negative_nan(), 0.5};
  const std::vector<std::string> names = {"a", "b", "", "ab", "A"};
  for (int trial = 0; trial < 500; ++trial) {
    std::vector<Candidate> c(rng() % 7);
    for (auto& x : c) x = {names[rng() % names.size()], pool[rng() % pool.size()]};
    const auto order = rank_order(c);
    // An empty list still goes through rank_order, but front() needs an element.
    if (c.empty()) continue;
    EXPECT_EQ(*leader_index(c), order.front());
  }
}

TEST(ReportRank, DominanceFloorsAndRunningMaxima) {
  EXPECT_STREQ(dominance(0.0, 1e-12), "tie");
  EXPECT_STREQ(dominance(0.0, 2e-12), "rhs_higher");
  EXPECT_STREQ(dominance(2.0, 1.0), "lhs_higher");
  EXPECT_STREQ(dominance(std::nan(""), 1.0), "rhs_higher");
  // NaN fails every comparison, so it counts neither as a tie nor as lhs_higher.
  EXPECT_STREQ(dominance(-kInf, -kInf), "rhs_higher");  // the difference is NaN
  EXPECT_EQ(floored(0.0), 1e-12);
  EXPECT_EQ(floored(std::nan("")), 1e-12);
  EXPECT_EQ(floored(0.5), 0.5);

  NamedMax best;
  best.offer(std::nan(""), "nan");
  EXPECT_TRUE(best.name.empty());
  best.offer(1.0, "first");
  // An equal value does not displace the holder, so the first name offered stays.
  best.offer(1.0, "second");
  best.offer(std::nan(""), "nan");
  EXPECT_EQ(best.name, "first");
  RunningMax m;
  m.offer(std::nan(""));
  EXPECT_EQ(m.value, -kInf);
  m.offer(-1.0);
  m.offer(std::nan(""));
  EXPECT_EQ(m.value, -1.0);
}

TEST(ReportRank, MarkdownPieces) {
  EXPECT_EQ(fixed6(1.5), "1.500000");
  EXPECT_EQ(fixed6(0.1234567), "0.123457");
  EXPECT_EQ(fixed6(-0.0000004), "-0.000000");
  EXPECT_EQ(fixed6(-kInf), "-inf");
  EXPECT_EQ(fixed6(1e20), "100000000000000000000.000000");
  // An empty list still yields one pair of backticks, not an empty string.
  EXPECT_EQ(backticked({}), "``");
  EXPECT_EQ(backticked({"a", "b"}), "`a`, `b`");
  std::string out;
  append_poi_line(out, std::nullopt, {});
  // With a single POI given, the list is ignored: "x" does not appear in the output.
  append_poi_line(out, std::string("mu"), {"mu", "x"});
  append_row(out, {"a", "", "c"});
  EXPECT_EQ(out, "- POIs: ``\n- POI: `mu`\n| a |  | c |\n");
  PoiUnion u;
  u.add_all({"b", "a", "b"});
  EXPECT_EQ(u.list(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(u.shared().has_value());
}

}  // namespace
}  // namespace kr::combination::report
