#pragma once
// The Python class HybridModel: one combined binned + unbinned likelihood held by value.
// Never changes after creation.

#include <utility>

#include <nanobind/nanobind.h>

#include "borrow.hpp"
#include "inference/hybrid/hybrid_likelihood.hpp"

namespace kr::py {

struct PyHybridModel {
  explicit PyHybridModel(kr::inference::hybrid::BinnedUnbinnedLikelihood m) : model(std::move(m)) {}
  // The borrow counter is not moved: a moved-to holder starts unborrowed.
  PyHybridModel(PyHybridModel&& other) noexcept : model(std::move(other.model)) {}

  kr::inference::hybrid::BinnedUnbinnedLikelihood model;
  BorrowFlag borrow;
};

}  // namespace kr::py
