/*
 * Flattens a strided matrix view into one dense vector, so that C order, Fortran order and sliced
 * arrays come out in the same row-after-row layout.
 */
#include "design_arg.hpp"

#include "interrupt.hpp"

namespace kr::py {

std::vector<double> DesignArg::row_major() const {
  const std::uint64_t n = buffer_.rows();
  const std::uint64_t p = buffer_.cols();
  std::vector<double> flat(static_cast<std::size_t>(n * p));
  for (std::uint64_t i = 0; i < n; ++i) {
    check_signals_every(i + 1);
    // Strides count doubles, not bytes; the signed index lets a negative stride step backwards.
    const double* row = buffer_.data() + static_cast<std::int64_t>(i) * buffer_.row_stride();
    for (std::uint64_t j = 0; j < p; ++j) {
      flat[i * p + j] = row[static_cast<std::int64_t>(j) * buffer_.col_stride()];
    }
  }
  return flat;
}

}  // namespace kr::py
