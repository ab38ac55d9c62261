// Which prices of the turning stage stand after a crossing: a move that shares no terms with
// the crossed parameters (nor with one the crossing's runs took far) keeps its price; a move
// that shares one is priced again.

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "optimize/objective.hpp"
#include "optimize/piece_search.hpp"

namespace opt = kr::optimize;

namespace {

// A sum of blocks of `width` entries each (the entries of a block share its terms, two blocks
// none): f(x) = sum over blocks of (sum of the block's entries)^2.
class Blocks final : public opt::ObjectiveFunction {
 public:
  explicit Blocks(std::size_t width) : width_(width) {}
  kr::Result<double> eval(std::span<const double> x) const override {
    double f = 0.0;
    for (std::size_t b = 0; b < x.size(); b += width_) {
      double sum = 0.0;
      for (std::size_t i = b; i < b + width_ && i < x.size(); ++i) sum += x[i];
      f += sum * sum;
    }
    return f;
  }
  std::vector<std::size_t> sharing(std::size_t index, std::size_t n) const override {
    std::vector<std::size_t> out;
    const std::size_t b = index / width_ * width_;
    for (std::size_t i = b; i < b + width_ && i < n; ++i) out.push_back(i);
    return out;
  }

 private:
  std::size_t width_;
};

TEST(TurnPrices, OnlyMovesSharingTermsWithACrossingArePricedAgain) {
  const Blocks objective(3);  // blocks {0,1,2} {3,4,5} {6,7,8} {9,10,11}
  const std::vector<double> before(12, 0.5);
  const std::vector<double> scales(12, 1.0);
  struct Case {
    const char* what;
    std::vector<std::size_t> crossed;
    std::vector<std::pair<std::size_t, double>> runs_moved;  // entries the runs took, and by how much
    std::vector<char> touched;
  };
  const std::vector<Case> cases = {
      {"one crossed: its block only", {4}, {}, {0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0}},
      {"two crossed in two blocks", {0, 10}, {}, {1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1}},
      {"small moves elsewhere keep the prices", {4}, {{7, 0.05}, {11, -0.09}}, {0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0}},
      {"a far move elsewhere touches its block", {4}, {{7, 0.3}}, {0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0}},
      {"nothing crossed, nothing moved", {}, {}, std::vector<char>(12, 0)},
  };
  for (const Case& c : cases) {
    std::vector<double> after = before;
    for (std::size_t i : c.crossed) after[i] = -1.5;
    for (const auto& [i, by] : c.runs_moved) after[i] += by;
    EXPECT_EQ(opt::touched_by_crossing(objective, before, after, c.crossed, scales), c.touched) << c.what;
  }
  // The reach of a move is measured in its parameter's scale.
  std::vector<double> after = before;
  after[7] += 0.3;
  const std::vector<double> wide(12, 10.0);
  EXPECT_EQ(opt::touched_by_crossing(objective, before, after, {}, wide), std::vector<char>(12, 0));
}

// An objective that knows nothing of its terms shares all of them: every move is priced again.
TEST(TurnPrices, AnObjectiveWithoutItsTermsPricesEveryMoveAgain) {
  struct Plain final : opt::ObjectiveFunction {
    kr::Result<double> eval(std::span<const double> x) const override { return x[0] * x[0]; }
  } plain;
  const std::vector<double> before(5, 0.0);
  std::vector<double> after = before;
  after[2] = 1.0;
  EXPECT_EQ(opt::touched_by_crossing(plain, before, after, std::vector<std::size_t>{2}, {}), std::vector<char>(5, 1));
}

}  // namespace
