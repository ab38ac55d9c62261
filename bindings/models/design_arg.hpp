#pragma once
// The design argument of the GLM classes: a two-dimensional float64 array (C or Fortran
// order, any strides) is read in place. A model that can use its memory as it is (C order)
// keeps a view of it, holding the array's buffer open for the model's lifetime: later
// writes to the array show in the model, as with a model over a NumPy array in Python.
// Other layouts are copied once by the model; anything else is read as a sequence of rows,
// with that road's messages.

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
  kr::models::regression::DesignInput input() {
    if (rows_) return kr::models::regression::DesignInput(std::move(*rows_));
    kr::models::regression::StridedMatrix m;
    m.data = buffer_.data();
    m.n = buffer_.rows();
    m.p = buffer_.cols();
    m.row_stride = buffer_.row_stride();
    m.col_stride = buffer_.col_stride();
    m.owner = buffer_.share();
    return kr::models::regression::DesignInput(m);
  }

 private:
  F64MatrixBuffer buffer_;
  std::optional<std::vector<std::vector<double>>> rows_;
};

}  // namespace kr::py
