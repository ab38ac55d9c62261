#pragma once
// The contour artifact: a two-parameter likelihood scan with its confidence contours.

#include <string>
#include <vector>

#include "viz/artifact.hpp"

namespace kr::viz::contour {

struct ContourLine {
  std::string cl_label;
  double threshold = 0.0;
  std::vector<double> x;
  std::vector<double> y;
};

struct ContourGridPoint {
  double x = 0.0;
  double y = 0.0;
  double twice_delta_nll = 0.0;
  bool converged = false;
};

struct ContourArtifact {
  std::string x_label;
  std::string y_label;
  double x_hat = 0.0;
  double y_hat = 0.0;
  double nll_min = 0.0;
  std::vector<double> x_values;
  std::vector<double> y_values;
  std::vector<std::vector<double>> twice_delta_nll_grid;
  std::vector<ContourLine> contours;
  std::vector<ContourGridPoint> grid_points;  // empty when absent
};

}  // namespace kr::viz::contour

namespace kr::viz {
template <>
translate::json::ReadResult<contour::ContourArtifact> read_artifact(std::string_view text);
}  // namespace kr::viz
