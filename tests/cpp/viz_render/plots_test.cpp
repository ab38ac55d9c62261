// Pieces of the plot renderers below the figure level: the step outline of binned
// contents and the placeholder document of an empty artifact.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "viz_render/plots/common.hpp"
#include "viz_render/plots/morphing.hpp"

namespace kr::viz_render::plots {
namespace {

TEST(VizPlots, StepOutlineCornersInBinOrder) {
  // Axes from 0 to 2 (x) and 0 to 10 (y) on a 200 x 100 area at (10, 20): one x unit is
  // 100 pixels, one y unit 10 pixels upwards from the bottom at 120.
  Axis x;
  x.min = 0.0;
  x.max = 2.0;
  Axis y;
  y.min = 0.0;
  y.max = 10.0;
  const PlotArea area{10.0, 20.0, 200.0, 100.0};
  const auto pts = morphing::step_outline({0.0, 1.0, 2.0}, {5.0, 7.0}, x, y, area);
  const std::vector<Point> expected = {{10.0, 70.0}, {110.0, 70.0}, {110.0, 50.0}, {210.0, 50.0}};
  EXPECT_EQ(pts, expected);
  // Four edges (three bins): five values give three bins' corners, two values two bins'.
  EXPECT_EQ(morphing::step_outline({0.0, 0.5, 1.0, 1.5}, {1, 2, 3, 4, 5}, x, y, area).size(), 6u);
  EXPECT_EQ(morphing::step_outline({0.0, 0.5, 1.0, 1.5}, {1, 2}, x, y, area).size(), 4u);
  EXPECT_TRUE(morphing::step_outline({0.0, 1.0}, {}, x, y, area).empty());
}

TEST(VizPlots, PlaceholderDocument) {
  const std::string doc = placeholder_svg("No CLs data");
  EXPECT_EQ(doc,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"50\"><text x=\"10\" y=\"30\">No CLs "
            "data</text></svg>");
  EXPECT_EQ(doc.size(), 108u);
  EXPECT_EQ(placeholder_svg("No distribution data").size(), 117u);
}

}  // namespace
}  // namespace kr::viz_render::plots
