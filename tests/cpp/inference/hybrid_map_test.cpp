// The shared-parameter map of the combined likelihood: global order, indices, bounds.
#include "inference/hybrid/hybrid_likelihood.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using kr::inference::hybrid::SharedParameterMap;
using kr::inference::hybrid::Side;

TEST(SharedParameterMap, OrderIndicesAndSplit) {
  const std::vector<std::string> a = {"alpha", "mu"};
  const std::vector<std::string> b = {"mu", "nu"};
  auto map = SharedParameterMap::build(a, std::vector<double>{0.5, 1.0}, {{-5.0, 5.0}, {0.0, 10.0}}, b,
                                       std::vector<double>{4.0, 2.0}, {{-5.0, 5.0}, {0.0, 3.0}});
  ASSERT_TRUE(map);
  EXPECT_EQ(map->names, (std::vector<std::string>{"alpha", "mu", "nu"}));
  EXPECT_EQ(map->index_a, (std::vector<std::optional<std::uint64_t>>{0, 1, std::nullopt}));
  EXPECT_EQ(map->index_b, (std::vector<std::optional<std::uint64_t>>{std::nullopt, 0, 1}));
  EXPECT_EQ(map->init, (std::vector<double>{0.5, 1.0, 2.0}));  // the shared start is A's
  EXPECT_EQ(map->bounds[1], (kr::core::Bound{0.0, 5.0}));
  EXPECT_EQ(map->n_shared(), 1u);
  EXPECT_EQ(map->extract_a(std::vector<double>{7.0, 8.0, 9.0}), (std::vector<double>{7.0, 8.0}));
  EXPECT_EQ(map->extract_b(std::vector<double>{7.0, 8.0, 9.0}), (std::vector<double>{8.0, 9.0}));
  EXPECT_EQ(map->global_index(Side::B, 0), 1u);
  EXPECT_EQ(map->global_index(Side::A, 2), std::nullopt);
}

TEST(SharedParameterMap, BoundsEdges) {
  const std::vector<std::string> mu = {"mu"};
  const std::vector<std::string> mu_twice = {"mu", "mu"};
  // A NaN bound on one side gives the other side's bound; a repeated B name maps to its
  // later position.
  auto nan = SharedParameterMap::build(mu, std::vector<double>{-3.0}, {{NAN, 4.0}}, mu_twice,
                                       std::vector<double>{0.0, 0.0}, {{9.0, 9.5}, {-1.0, NAN}});
  ASSERT_TRUE(nan);
  EXPECT_EQ(nan->bounds[0], (kr::core::Bound{-1.0, 4.0}));
  EXPECT_EQ(nan->init[0], -1.0);
  EXPECT_EQ(nan->index_b[0], 1u);
  EXPECT_EQ(nan->names, (std::vector<std::string>{"mu", "mu"}));  // B's position 0 stays its own
  auto clash = SharedParameterMap::build(mu, std::vector<double>{1.0}, {{0.0, 10.0}}, mu, std::vector<double>{25.0},
                                         {{20.0, 30.0}});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().display(),
            "Validation error: shared parameter 'mu' has incompatible bounds: A=(0.0, 10.0) B=(20.0, 30.0) \u2192 "
            "empty intersection");
}

}  // namespace
