#pragma once
// Value and gradient of a GLM's nll in one pass over the rows: per chunk of rows, loaded
// into a packed panel (a row-major design transposed into it, a column-major one copied, so
// both give the same bits), the linear predictors are summed from the intercept in column
// order, the model gives each row's loss and its derivative in the predictor (and may add
// to the gradient of its extra parameters), and the chunk's share of the gradient is one
// product per coefficient with the panel. Blocks are summed in order (sum_rows), so the
// result does not depend on the number of threads.

#include <algorithm>
#include <cstddef>
#include <span>

#include "models/regression/dense_x.hpp"
#include "models/regression/row_sum.hpp"
#include "models/regression/weighted_gram.hpp"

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
  const std::size_t off = implicit_intercept ? 1 : 0;
  const std::size_t p = static_cast<std::size_t>(x.p);
  const std::size_t k = coef.size();
  const double* beta = coef.data() + off;
  const double b0 = off ? coef[0] : 0.0;
  return sum_rows(x.n, x.p, k + n_extra, [&](std::size_t begin, std::size_t end, RowSum& acc) {
    RowPanel panel(p, implicit_intercept);
    double eta[kGramChunk];
    double r[kGramChunk];
    double* extra = acc.grad.data() + k;
    // Chunks of rows from the block's start, loaded into a panel whatever the storage, so a
    // row-major and a column-major design give the same sums.
    for (std::size_t first = begin; first < end; first += kGramChunk) {
      const std::size_t m = std::min(kGramChunk, end - first);
      panel.load(x, first, m);
      panel.predictors(beta, b0, eta);
      double value = 0.0;
      for (std::size_t i = 0; i < m; ++i) {
        const RowShare sh = row(first + i, eta[i], extra);
        value += sh.loss;
        r[i] = sh.resid;
      }
      for (std::size_t i = m; i < panel.width(); ++i) r[i] = 0.0;
      acc.value += value;
      panel.add_products(r, acc.grad.data());
    }
  });
}

}  // namespace kr::models::regression
