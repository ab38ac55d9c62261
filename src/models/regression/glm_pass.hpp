#pragma once
// Value and gradient of a GLM's nll in one pass over the rows: per block of rows the linear
// predictors come from one matrix-vector product, the model gives each row's loss and its
// derivative in the predictor (and may add to the gradient of its extra parameters), and
// the block's gradient is one transposed product. Blocks are summed in order (sum_rows), so
// the result does not depend on the number of threads. Include only from model sources
// (it brings in Eigen).

#include <algorithm>
#include <cstddef>
#include <span>

#include <Eigen/Core>

#include "models/regression/dense_x.hpp"
#include "models/regression/row_sum.hpp"

namespace kr::models::regression {

// A row's share: its loss and the loss's derivative in the linear predictor.
struct RowShare {
  double loss;
  double resid;
};

// coef: the coefficients (an implicit intercept first when there is one); the gradient has
// coef.size() + n_extra entries, the extras last. row(i, eta, extra_grad) returns row i's
// share at predictor eta (offsets are the row function's business) and adds its extras'
// derivatives into extra_grad[0 .. n_extra).
template <class Row>
RowSum glm_value_grad(const DenseX& x, bool implicit_intercept, std::span<const double> coef, std::size_t n_extra,
                      Row&& row) {
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const std::size_t off = implicit_intercept ? 1 : 0;
  const auto p = static_cast<Eigen::Index>(x.p);
  const std::size_t k = coef.size();
  const Eigen::Map<const Eigen::VectorXd> beta(coef.data() + off, p);
  // The two products of a block read its rows twice: take the block in slices that stay in
  // the core's cache between the two (about 256 KB of matrix), so the second read is cheap.
  const std::size_t slice = std::max<std::size_t>(64, (std::size_t{1} << 15) / static_cast<std::size_t>(p));
  return sum_rows(x.n, x.p, k + n_extra, [&](std::size_t begin, std::size_t end, RowSum& acc) {
    Eigen::VectorXd eta(static_cast<Eigen::Index>(std::min(slice, end - begin)));
    Eigen::VectorXd r(eta.size());
    double* extra = acc.grad.data() + k;
    Eigen::Map<Eigen::VectorXd> g(acc.grad.data() + off, p);
    // A column-major design is copied into row-major slices as the pass reaches them.
    x.for_row_runs(begin, end, [&](std::size_t first, std::size_t count, const double* run) {
      for (std::size_t s = 0; s < count; s += slice) {
        const std::size_t s0 = first + s;
        const auto rows = static_cast<Eigen::Index>(std::min(slice, count - s));
        const Eigen::Map<const RowMajor> xm(run + s * static_cast<std::size_t>(p), rows, p);
        auto e = eta.head(rows);
        auto rr = r.head(rows);
        e.noalias() = xm * beta;
        if (off) e.array() += coef[0];
        double value = 0.0;
        for (Eigen::Index i = 0; i < rows; ++i) {
          const RowShare sh = row(s0 + static_cast<std::size_t>(i), e[i], extra);
          value += sh.loss;
          rr[i] = sh.resid;
        }
        acc.value += value;
        g.noalias() += xm.transpose() * rr;
        if (off) acc.grad[0] += rr.sum();
      }
    }, slice);
  });
}

}  // namespace kr::models::regression
