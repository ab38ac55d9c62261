#pragma once
// The weighted Gram matrix sum_i w_i z_i z_i^T of a run of design rows, z_i = (1, x_i) with
// an implicit intercept column, x_i otherwise. Rows are taken in chunks of kGramChunk and
// the inner products run in tiles (AVX2 where the processor has it), so a run's sum depends
// on its rows and weights alone; weights may have either sign.

#include <cstddef>
#include <vector>

namespace kr::models::regression {

inline constexpr std::size_t kGramChunk = 256;
// The distance between the rows of a packed panel: a chunk and one cache line more, so
// that the panel's rows do not all fall in the same sets of the first-level cache.
inline constexpr std::size_t kPanelStride = kGramChunk + 8;

class GramAccumulator {
 public:
  // k = p (+1 with an implicit intercept).
  GramAccumulator(std::size_t p, bool implicit_intercept);

  // Adds the rows [0, rows) of x (row after row, p values each) with weights w.
  void add(const double* x, std::size_t rows, const double* w);

  // Adds the accumulated lower triangle into h (k x k, column after column, leading dimension ld).
  void add_lower_to(double* h, std::size_t ld) const;

  std::size_t k() const noexcept { return k_; }

 private:
  std::size_t p_;
  std::size_t off_;
  std::size_t k_;
  std::size_t k4_;
  std::vector<double> acc_;  // k4 x k4
  std::vector<double> q_;    // weighted panel, k4 rows kPanelStride apart
  std::vector<double> z_;    // plain panel, the same shape
};

}  // namespace kr::models::regression
