#pragma once
// The body of the linear pass (linear_pass.hpp), included once by each build of it. Only
// C-level headers: the AVX build compiles this file with its own flags.

#include <cstddef>
#include <cstring>

#include "models/regression/linear_pass.hpp"
#include "models/regression/vec4_impl.hpp"

namespace kr::models::regression::linear_pass {

namespace {

// R rows taken together: where each row starts, and where the run of eight that holds its
// last p mod 8 entries is read. That run is read in place when eight values can be read
// there (its extra values are the next row's), else from a copy filled up with zeros. The
// coefficients past the p-th are zeros, so the extra products are zeros, and adding a zero
// leaves a running sum as it is (a sum that starts from +0 is never -0).
template <std::size_t R>
struct Group {
  const double* row[R];
  const double* tail[R];
};

// The eight running sums of each row in two registers of four (sum k in lane k mod 4 of
// the first register for k < 4, of the second one else), combined in the fixed order.
template <std::size_t R>
[[gnu::always_inline]] inline void row_dots(const Group<R>& grp, std::size_t full, bool has_tail, const double* b,
                                            const double* b_tail, double* dot) noexcept {
  V4 lo[R];
  V4 hi[R];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r) {
    lo[r] = V4{0.0, 0.0, 0.0, 0.0};
    hi[r] = V4{0.0, 0.0, 0.0, 0.0};
  }
  for (std::size_t j = 0; j < full; j += 8) {
    const V4 b0 = load4(b + j);
    const V4 b1 = load4(b + j + 4);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
      lo[r] = lo[r] + load4(grp.row[r] + j) * b0;
      hi[r] = hi[r] + load4(grp.row[r] + j + 4) * b1;
    }
  }
  if (has_tail) {
    const V4 b0 = load4(b_tail);
    const V4 b1 = load4(b_tail + 4);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
      lo[r] = lo[r] + load4(grp.tail[r]) * b0;
      hi[r] = hi[r] + load4(grp.tail[r] + 4) * b1;
    }
  }
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r) {
    const V4 s = lo[r];
    const V4 t = hi[r];
    dot[r] = ((s[0] + s[1]) + (s[2] + s[3])) + ((t[0] + t[1]) + (t[2] + t[3]));
  }
}

// g[j] += row[j] * res for each row of the group in order: every entry's sum stays in row
// order, four entries to a register, and g is read and written once per group.
template <std::size_t R>
[[gnu::always_inline]] inline void add_gradient(const Group<R>& grp, const double* res, std::size_t p,
                                                double* g) noexcept {
  V4 rv[R];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r) rv[r] = V4{res[r], res[r], res[r], res[r]};
  std::size_t j = 0;
  for (; j + 4 <= p; j += 4) {
    V4 gv = load4(g + j);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) gv = gv + load4(grp.row[r] + j) * rv[r];
    store4(g + j, gv);
  }
  for (; j < p; ++j) {
    double gj = g[j];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) gj = gj + grp.row[r][j] * res[r];
    g[j] = gj;
  }
}

template <bool Grad>
struct Pass {
  const Design& d;
  const double* params;
  double* g;  // Grad: the gradient, zero at the start
  const double* b;
  std::size_t full;      // p rounded down to a multiple of eight
  bool has_tail;         // p is not a multiple of eight
  std::size_t in_place;  // rows [0, in_place) read their last run in place
  alignas(32) double b_tail[8];
  double sum = 0.0;

  Pass(const Design& design, const double* coefficients, double* grad)
      : d(design), params(coefficients), g(grad), b(coefficients + (design.intercept ? 1 : 0)) {
    const std::size_t p = d.p;
    full = p / 8 * 8;
    has_tail = full < p;
    for (double& v : b_tail) v = 0.0;
    for (std::size_t j = full; j < p; ++j) b_tail[j - full] = b[j];
    // Row i reads x[i p + full, i p + full + 8), which must lie inside the n p values.
    const std::size_t total = d.n * p;
    in_place = d.n;
    if (has_tail) in_place = total >= full + 8 ? (total - full - 8) / p + 1 : 0;
    if (in_place > d.n) in_place = d.n;
  }

  // Rows [i, i + R).
  template <std::size_t R>
  [[gnu::always_inline]] inline void rows(std::size_t i) noexcept {
    const std::size_t p = d.p;
    Group<R> grp;
    double pad[R][8];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
      const double* row = d.x + (i + r) * p;
      grp.row[r] = row;
      grp.tail[r] = row + full;
      if (has_tail && i + r >= in_place) {
        for (std::size_t k = 0; k < 8; ++k) pad[r][k] = full + k < p ? row[full + k] : 0.0;
        grp.tail[r] = pad[r];
      }
    }
    double dot[R];
    row_dots<R>(grp, full, has_tail, b, b_tail, dot);
    double res[R];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
      const double eta = d.intercept ? params[0] + dot[r] : dot[r];
      const double y = d.y[i + r];
      // (eta - y)^2 and (y - eta)^2 are the same double.
      res[r] = Grad ? eta - y : y - eta;
      sum += res[r] * res[r];
      if (Grad && d.intercept) g[0] += res[r];
    }
    if constexpr (Grad) add_gradient<R>(grp, res, p, g + (d.intercept ? 1 : 0));
  }
};

// The rows of d added to the running sum of squared residuals *sum (and with Grad to the
// running gradient g), R rows at a time, the rows past the last multiple of R one at a time.
template <std::size_t R, bool Grad>
void add_rows(const Design& d, const double* params, double* sum, double* g) noexcept {
  Pass<Grad> run(d, params, g);
  run.sum = *sum;
  std::size_t i = 0;
  for (; i + R <= d.n; i += R) run.template rows<R>(i);
  for (; i < d.n; ++i) run.template rows<1>(i);
  *sum = run.sum;
}

// The value (and with Grad the gradient into g).
template <std::size_t R, bool Grad>
double pass(const Design& d, const double* params, double* g) noexcept {
  if constexpr (Grad) {
    const std::size_t k = d.p + (d.intercept ? 1 : 0);
    for (std::size_t j = 0; j < k; ++j) g[j] = 0.0;
  }
  double sum = 0.0;
  add_rows<R, Grad>(d, params, &sum, g);
  return 0.5 * sum;
}

// add_rows with the gradient when g is given.
template <std::size_t R>
void add_part(const Design& d, const double* params, double* sum, double* g) noexcept {
  if (g) {
    add_rows<R, true>(d, params, sum, g);
  } else {
    add_rows<R, false>(d, params, sum, nullptr);
  }
}

}  // namespace

}  // namespace kr::models::regression::linear_pass
