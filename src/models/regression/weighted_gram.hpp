#pragma once
// The weighted Gram matrix sum_i w_i z_i z_i^T of a design's rows, z_i = (1, x_i) with an
// implicit intercept column, x_i otherwise. Rows are taken in chunks of at most kGramChunk,
// each loaded into a packed panel (a row-major design transposed into it, a column-major
// one copied column by column, so both give the same panel), and the inner products run in
// tiles (AVX2 where the processor has it); a sum depends on the rows, their chunks and the
// weights alone. Weights may have either sign.

#include <cstddef>
#include <memory>
#include <vector>

#include "models/regression/dense_x.hpp"

namespace kr::models::regression {

inline constexpr std::size_t kGramChunk = 256;
// The distance between the rows of a packed panel: a chunk and one cache line more, so
// that the panel's rows do not all fall in the same sets of the first-level cache.
inline constexpr std::size_t kPanelStride = kGramChunk + 8;

// A chunk of a design's rows in a packed panel: coordinate j of the chunk's rows in panel
// row j (the implicit intercept's ones first), kPanelStride apart, the columns past the
// rows up to a multiple of 4 zero. Loaded the same from row-major and column-major storage.
class RowPanel {
 public:
  RowPanel(std::size_t p, bool implicit_intercept);

  // Loads rows [first, first + m) of x (m <= kGramChunk), in place of the rows loaded before.
  void load(const DenseX& x, std::size_t first, std::size_t m);
  // The linear predictors of the loaded rows: eta[i] = b0 + x_i0 beta_0 + ... in column
  // order, for i < m rounded up to a multiple of 4 (eta has room for that many; the rows
  // past m give b0).
  void predictors(const double* beta, double b0, double* eta) const;
  // out[s] += sum_i v_i z_is over the loaded rows, for s < k (v: m values, and zeros up to
  // the next multiple of 4).
  void add_products(const double* v, double* out) const;

  std::size_t k() const noexcept { return k_; }
  std::size_t k4() const noexcept { return k4_; }
  std::size_t rows() const noexcept { return m_; }
  // The loaded rows rounded up to a multiple of 4.
  std::size_t width() const noexcept { return (m_ + 3) / 4 * 4; }
  const double* data() const noexcept { return z_.get(); }
  bool fast() const noexcept { return fast_; }

 private:
  std::size_t p_;
  std::size_t off_;
  std::size_t k_;
  std::size_t k4_;
  std::size_t m_ = 0;      // rows loaded
  bool fast_;              // the AVX2 kernels
  std::unique_ptr<double[]> z_;  // k4 rows kPanelStride apart
};

class GramAccumulator {
 public:
  // k = p (+1 with an implicit intercept).
  GramAccumulator(std::size_t p, bool implicit_intercept);

  // The panel the rows are loaded into (RowPanel::load) before add_loaded.
  RowPanel& panel() noexcept { return panel_; }
  const RowPanel& panel() const noexcept { return panel_; }
  // Adds the loaded rows with weights w (m values).
  void add_loaded(const double* w);

  // Adds the accumulated lower triangle into h (k x k, column after column, leading dimension ld).
  void add_lower_to(double* h, std::size_t ld) const;

  std::size_t k() const noexcept { return panel_.k(); }

 private:
  RowPanel panel_;
  std::vector<double> acc_;  // k4 x k4
  std::vector<double> q_;    // weighted panel, the panel's shape
};

}  // namespace kr::models::regression
