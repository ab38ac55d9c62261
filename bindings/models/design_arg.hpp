#pragma once
// The design argument of the regression and survival classes: a two-dimensional float64
// array (C or Fortran order, any strides) is read in place. A model that can use its
// memory as it is (C order) keeps a view of it, holding the array's buffer open for the
// model's lifetime: later writes to the array show in the model, as with a model over a
// NumPy array in Python. A model whose set-up keeps sums of its rows copies them instead,
// in one pass. Anything else is read as a sequence of rows, with that road's messages.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "convert.hpp"
#include "models/regression/dense_x.hpp"

namespace kr::py {

class DesignArg {
 public:
  DesignArg(nanobind::handle x, std::string_view arg) : buffer_(x) {
    if (!buffer_.taken()) rows_ = arg_f64_rows(x, arg);
  }
  // The input for one model constructor, valid while this object lives.
  kr::models::regression::DesignInput input() { return make_input(true); }
  // The same for a model that copies its design: it never keeps a view of the array, and
  // may be built without the interpreter lock while this object lives (the buffer stays
  // open, so the array cannot be resized meanwhile).
  kr::models::regression::DesignInput copied_input() { return make_input(false); }

  // Whether the argument was a float64 array, read through the two calls below.
  bool from_buffer() const noexcept { return buffer_.taken(); }
  std::uint64_t cols() const noexcept { return buffer_.cols(); }
  // The array's values row after row (row i at i * cols()), in one pass under the lock
  // that runs the signal handlers every 65536 rows.
  std::vector<double> row_major() const;
  // The rows of an argument that was no float64 array.
  std::vector<std::vector<double>> take_rows() { return rows_ ? std::move(*rows_) : std::vector<std::vector<double>>{}; }

 private:
  kr::models::regression::DesignInput make_input(bool shared) {
    if (rows_) return kr::models::regression::DesignInput(std::move(*rows_));
    kr::models::regression::StridedMatrix m;
    m.data = buffer_.data();
    m.n = buffer_.rows();
    m.p = buffer_.cols();
    m.row_stride = buffer_.row_stride();
    m.col_stride = buffer_.col_stride();
    if (shared) m.owner = buffer_.share();
    return kr::models::regression::DesignInput(m);
  }

  F64MatrixBuffer buffer_;
  std::optional<std::vector<std::vector<double>>> rows_;
};

}  // namespace kr::py
