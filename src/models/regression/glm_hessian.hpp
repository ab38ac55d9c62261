#pragma once
// The closed-form Hessian of a GLM's nll: X^T W X over the coefficients, and for a model
// with one dispersion parameter after them, its cross terms and its own second derivative.
// A row's weights come from the model; the sum runs over the rows in order.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "models/regression/dense_x.hpp"

namespace kr::models::regression {

// The second derivatives of one row's nll term: `coef` with respect to its linear
// predictor twice, `cross` with respect to the predictor and the dispersion parameter,
// `disp` with respect to the dispersion parameter twice (the last two unused without one).
struct RowCurvature {
  double coef = 0.0;
  double cross = 0.0;
  double disp = 0.0;
};

// dim x dim, column after column, dim = p (+1 for an implicit intercept column of ones,
// +1 for a dispersion parameter, which comes last). weight(i) gives row i's curvature.
template <class Weight>
std::vector<double> glm_hessian(const DenseX& x, bool implicit_intercept, bool has_dispersion, Weight&& weight) {
  const std::size_t off = implicit_intercept ? 1 : 0;
  const std::size_t k = static_cast<std::size_t>(x.p) + off;
  const std::size_t dim = k + (has_dispersion ? 1 : 0);
  std::vector<double> h(dim * dim, 0.0);
  std::vector<double> z(k);
  for (std::size_t i = 0; i < x.n; ++i) {
    const RowCurvature w = weight(i);
    const double* row = x.row(i);
    if (off) z[0] = 1.0;
    for (std::size_t j = 0; j < x.p; ++j) z[off + j] = row[j];
    for (std::size_t c = 0; c < k; ++c) {
      const double wc = w.coef * z[c];
      if (wc == 0.0) continue;
      for (std::size_t r = c; r < k; ++r) h[c * dim + r] += wc * z[r];
    }
    if (has_dispersion) {
      for (std::size_t r = 0; r < k; ++r) h[r * dim + k] += w.cross * z[r];
      h[k * dim + k] += w.disp;
    }
  }
  for (std::size_t c = 0; c < dim; ++c) {
    for (std::size_t r = c + 1; r < dim; ++r) h[r * dim + c] = h[c * dim + r];
  }
  return h;
}

}  // namespace kr::models::regression
