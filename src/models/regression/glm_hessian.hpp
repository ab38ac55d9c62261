#pragma once
// The closed-form Hessian of a GLM's nll: X^T W X over the coefficients, and for a model
// with extra parameters after them (a dispersion parameter, the cutpoints of an ordinal
// model) their cross terms with the coefficients and their own block. A row's second
// derivatives come from the model.
//
// One pass over the rows: a fixed number of stripes of consecutive rows (set by the shape of
// the problem alone) are summed on the pool, each in row order, and the stripes are added in
// stripe order, so the matrix is the same bit for bit whatever the number of threads. Each
// stripe takes its rows in chunks from its start, loaded into the Gram matrix's panel; the
// linear predictors, the Gram sums and the cross terms are all read from that panel, so a
// design stored by rows and the same design stored by columns give the same bits.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/arrow_matrix.hpp"
#include "core/error.hpp"
#include "models/regression/dense_x.hpp"
#include "models/regression/disjoint_columns.hpp"
#include "models/regression/row_sum.hpp"
#include "models/regression/weighted_gram.hpp"
#include "platform/cancel.hpp"
#include "platform/pool.hpp"

namespace kr::models::regression {

// The second derivatives of one row's nll term: `coef` with respect to its linear
// predictor twice, `cross` with respect to the predictor and the dispersion parameter,
// `disp` with respect to the dispersion parameter twice (the last two unused without one).
struct RowCurvature {
  double coef = 0.0;
  double cross = 0.0;
  double disp = 0.0;
};

// The same for a row that touches up to two extra parameters (at positions idx[0], idx[1]
// among the extras, idx[0] < idx[1] when both are used): `cross[t]` with respect to the
// predictor and extra idx[t], `extra` the block (idx0, idx0), (idx1, idx0), (idx1, idx1).
struct RowCoupling {
  double coef = 0.0;
  std::uint32_t n_extra = 0;
  std::uint32_t idx[2] = {0, 0};
  double cross[2] = {0.0, 0.0};
  double extra[3] = {0.0, 0.0, 0.0};
};

// Stripes of a pass over n rows with k coefficients: one below the parallel size, else
// one per 2048 rows, at most 64 and at most what keeps their matrices near 128 MB.
inline std::size_t hessian_stripes(std::uint64_t n, std::size_t k) {
  if (n <= kBlockRows || n * (k == 0 ? 1 : k) < kParallelEntries) return 1;
  const std::size_t k4 = (k + 3) / 4 * 4;
  const std::size_t by_memory = std::max<std::size_t>(8, (std::size_t{1} << 24) / (k4 * k4));
  return std::max<std::size_t>(1, std::min<std::size_t>({static_cast<std::size_t>(n / 2048), 64, by_memory}));
}

// dim x dim, column after column, dim = k + n_extra with k = p (+1 for an implicit
// intercept column of ones, which comes first); the extras come last. coupling(i, eta_i)
// gives row i's RowCoupling, eta_i from `coef` (the implicit intercept first when there is
// one), summed from the intercept in column order; an empty `coef` gives eta_i = 0 (for
// curvatures that do not depend on it).
template <class Coupling>
std::vector<double> glm_hessian_eta(const DenseX& x, bool implicit_intercept, std::span<const double> coef,
                                    std::size_t n_extra, Coupling&& coupling) {
  const std::size_t off = implicit_intercept ? 1 : 0;
  const std::size_t p = static_cast<std::size_t>(x.p);
  const std::size_t k = p + off;
  const std::size_t dim = k + n_extra;
  const std::size_t n = static_cast<std::size_t>(x.n);
  struct Part {
    std::vector<double> h;  // dim x dim: lower triangle of the coefficient block, the rest in full
  };
  const double* beta = coef.empty() ? nullptr : coef.data() + off;
  const double b0 = !coef.empty() && off ? coef[0] : 0.0;
  auto stripe = [&](std::size_t begin, std::size_t end) {
    Part part;
    part.h.assign(dim * dim, 0.0);
    GramAccumulator gram(p, implicit_intercept);
    RowPanel& panel = gram.panel();
    double w[kGramChunk];
    double eta[kGramChunk] = {};
    // A chunk's cross terms with each extra it touches (a row of kGramChunk per extra,
    // zero past the rows that touch it), summed against the chunk's panel after it; the
    // sums go to `cross`, k values per extra.
    std::vector<double> cw(n_extra * kGramChunk, 0.0);
    std::vector<double> cross(n_extra * k, 0.0);
    std::vector<std::uint32_t> touched;
    std::vector<char> is_touched(n_extra, 0);
    // Chunks of rows from the stripe's start, loaded into the panel whatever the storage,
    // so a row-major and a column-major design give the same sums.
    for (std::size_t first = begin; first < end; first += kGramChunk) {
      const std::size_t m = std::min(kGramChunk, end - first);
      panel.load(x, first, m);
      if (beta) panel.predictors(beta, b0, eta);
      for (std::size_t i = 0; i < m; ++i) {
        const RowCoupling c = coupling(first + i, eta[i]);
        w[i] = c.coef;
        if (c.n_extra == 0) continue;
        for (std::uint32_t t = 0; t < c.n_extra; ++t) {
          if (c.cross[t] == 0.0) continue;
          const std::uint32_t e = c.idx[t];
          if (!is_touched[e]) {
            is_touched[e] = 1;
            touched.push_back(e);
          }
          cw[e * kGramChunk + i] += c.cross[t];
        }
        const std::size_t a = k + c.idx[0];
        part.h[a * dim + a] += c.extra[0];
        if (c.n_extra > 1) {
          const std::size_t e = k + c.idx[1];
          part.h[a * dim + e] += c.extra[1];
          part.h[e * dim + e] += c.extra[2];
        }
      }
      gram.add_loaded(w);
      for (const std::uint32_t e : touched) {
        double* v = cw.data() + e * kGramChunk;
        panel.add_products(v, cross.data() + e * k);
        std::fill(v, v + m, 0.0);
        is_touched[e] = 0;
      }
      touched.clear();
    }
    gram.add_lower_to(part.h.data(), dim);
    // The cross terms sit in the extras' columns, coefficient rows.
    for (std::size_t e = 0; e < n_extra; ++e) {
      for (std::size_t s = 0; s < k; ++s) part.h[(k + e) * dim + s] += cross[e * k + s];
    }
    return part;
  };
  const std::size_t stripes = hessian_stripes(x.n, k);
  std::vector<double> h;
  if (stripes == 1) {
    h = stripe(0, n).h;
  } else {
    auto parts = kr::platform::parallel_map(stripes, [&](std::size_t s) {
      return stripe(n * s / stripes, n * (s + 1) / stripes);
    });
    if (parts) {
      h.assign(dim * dim, 0.0);
      for (const Part& part : *parts) {
        for (std::size_t e = 0; e < dim * dim; ++e) h[e] += part.h[e];
      }
    } else if (kr::platform::cancel::is_cancelled_error(parts.error())) {
      // Stripes that a cancel kept from starting: the Hessian is abandoned as NaN (the run
      // that asked for it ends at its next look for the cancel), not redone here.
      return std::vector<double>(dim * dim, std::numeric_limits<double>::quiet_NaN());
    } else {
      // The pool did not run the stripes: one stripe here.
      h = stripe(0, n).h;
    }
  }
  // The coefficient block holds its lower triangle, the cross terms sit in the extras'
  // columns, the extras' block holds its lower triangle: mirror each into the other half.
  for (std::size_t c = 0; c < dim; ++c) {
    for (std::size_t r = c + 1; r < dim; ++r) {
      if (r < k || c >= k) {
        h[r * dim + c] = h[c * dim + r];
      } else {
        h[c * dim + r] = h[r * dim + c];
      }
    }
  }
  return h;
}

// The one-dispersion form: dim = p (+1 for an implicit intercept) (+1 for a dispersion
// parameter, which comes last). weight(i, eta_i) gives row i's curvature, eta_i from `coef`
// as in glm_hessian_eta (offsets are the weight function's business).
template <class Weight>
std::vector<double> glm_hessian_at(const DenseX& x, bool implicit_intercept, std::span<const double> coef,
                                   bool has_dispersion, Weight&& weight) {
  return glm_hessian_eta(x, implicit_intercept, coef, has_dispersion ? 1 : 0, [&](std::size_t i, double eta) {
    const RowCurvature w = weight(i, eta);
    RowCoupling c;
    c.coef = w.coef;
    if (has_dispersion) {
      c.n_extra = 1;
      c.cross[0] = w.cross;
      c.extra[0] = w.disp;
    }
    return c;
  });
}

// The same for curvatures that do not depend on the linear predictor.
template <class Weight>
std::vector<double> glm_hessian(const DenseX& x, bool implicit_intercept, bool has_dispersion, Weight&& weight) {
  return glm_hessian_at(x, implicit_intercept, {}, has_dispersion, [&](std::size_t i, double) { return weight(i); });
}

// The one-dispersion form in the arrow shape of a design with disjoint columns: each of
// them a block of its own, the intercept, the other columns and the dispersion parameter
// global. One pass over the rows, O(n k^2) for k globals (the dense form is O(n p^2)); each
// row's predictor sums only its non-zero terms. None where a cancel stops the pass or the
// shape cannot be had.
template <class Weight>
std::optional<kr::core::ArrowMatrix> glm_hessian_arrow_at(const DenseX& x, const DisjointColumns& layout,
                                                          bool implicit_intercept, std::span<const double> coef,
                                                          bool has_dispersion, Weight&& weight) {
  const std::size_t off = implicit_intercept ? 1 : 0;
  const std::size_t p = static_cast<std::size_t>(x.p);
  const std::size_t n = static_cast<std::size_t>(x.n);
  const std::size_t dim = p + off + (has_dispersion ? 1 : 0);
  std::vector<char> local(p, 0);
  for (const std::uint32_t j : layout.columns) local[j] = 1;
  std::vector<std::size_t> global_columns;  // design columns that are global
  for (std::size_t j = 0; j < p; ++j) {
    if (!local[j]) global_columns.push_back(j);
  }
  std::vector<std::size_t> globals;  // their parameters, increasing
  if (off) globals.push_back(0);
  for (const std::size_t j : global_columns) globals.push_back(j + off);
  const std::size_t kd = globals.size();  // the coefficients among the globals
  if (has_dispersion) globals.push_back(dim - 1);
  std::vector<std::vector<std::size_t>> blocks;
  blocks.reserve(layout.columns.size());
  for (const std::uint32_t j : layout.columns) blocks.push_back({j + off});
  auto a = kr::core::ArrowMatrix::with_shape(dim, std::move(globals), std::move(blocks));
  if (!a || coef.size() < p + off) return std::nullopt;
  // Sums of the coefficients' global square (kd x kd, in full), of the local rows against
  // them, and of the dispersion's row.
  std::vector<double> square(kd * kd, 0.0);
  std::vector<double> disp_row(kd, 0.0);
  double disp = 0.0;
  std::vector<double> xg(kd, 0.0);
  const double b0 = off ? coef[0] : 0.0;
  const bool by_columns = x.col_major();
  auto at = [&](std::size_t i, std::size_t j) { return by_columns ? x.col(j)[i] : x.row(i)[j]; };
  for (std::size_t i = 0; i < n; ++i) {
    if ((i & 4095) == 4095 && kr::platform::cancel::cancelled()) return std::nullopt;
    double eta = b0;
    std::size_t t = 0;
    if (off) xg[t++] = 1.0;
    for (const std::size_t j : global_columns) {
      const double v = at(i, j);
      xg[t++] = v;
      eta += v * coef[j + off];
    }
    const std::uint32_t l = layout.row_column[i];
    const double v = l == DisjointColumns::kNone ? 0.0 : at(i, l);
    if (v != 0.0) eta += v * coef[l + off];
    const RowCurvature w = weight(i, eta);
    for (std::size_t c = 0; c < kd; ++c) {
      const double wc = w.coef * xg[c];
      if (wc == 0.0) continue;
      for (std::size_t r = c; r < kd; ++r) square[c * kd + r] += wc * xg[r];
    }
    if (has_dispersion) {
      for (std::size_t c = 0; c < kd; ++c) disp_row[c] += w.cross * xg[c];
      disp += w.disp;
    }
    if (v == 0.0) continue;
    const std::size_t li = l + off;
    const double wv = w.coef * v;
    for (std::size_t c = 0; c < kd; ++c) *a->entry(li, a->globals()[c]) += wv * xg[c];
    *a->entry(li, li) += wv * v;
    if (has_dispersion) *a->entry(li, dim - 1) += w.cross * v;
  }
  for (std::size_t c = 0; c < kd; ++c) {
    for (std::size_t r = c; r < kd; ++r) {
      const std::size_t gc = a->globals()[c], gr = a->globals()[r];
      *a->entry(gr, gc) = square[c * kd + r];
      *a->entry(gc, gr) = square[c * kd + r];
    }
    if (has_dispersion) {
      *a->entry(dim - 1, a->globals()[c]) = disp_row[c];
      *a->entry(a->globals()[c], dim - 1) = disp_row[c];
    }
  }
  if (has_dispersion) *a->entry(dim - 1, dim - 1) = disp;
  return a;
}

// glm_hessian_arrow_at for a model's layout (null where its design has none), with the
// reason where the shape is not had.
template <class Weight>
Result<kr::core::ArrowMatrix> glm_hessian_arrow(const DenseX& x, const DisjointColumns* layout,
                                                bool implicit_intercept, std::span<const double> coef,
                                                bool has_dispersion, Weight&& weight) {
  if (!layout) return kr::fail(kr::Error::computation("the design has no arrow-shaped Hessian"));
  auto h = glm_hessian_arrow_at(x, *layout, implicit_intercept, coef, has_dispersion, std::forward<Weight>(weight));
  if (!h) return kr::fail(kr::Error::computation("the arrow-shaped Hessian was not formed"));
  return std::move(*h);
}

}  // namespace kr::models::regression
