#pragma once
// The Python class UnbinnedModel: the compiled event-level model held by value beside the
// specification's schema_version text. Never changes after creation.

#include <string>
#include <utility>

#include <nanobind/nanobind.h>

#include "borrow.hpp"
#include "unbinned/model/unbinned_model.hpp"

namespace kr::py {

struct PyUnbinnedModel {
  PyUnbinnedModel(kr::unbinned::model::UnbinnedModel m, std::string version)
      : model(std::move(m)), schema_version(std::move(version)) {}
  // The borrow counter is not moved: a moved-to holder starts unborrowed.
  PyUnbinnedModel(PyUnbinnedModel&& other) noexcept
      : model(std::move(other.model)), schema_version(std::move(other.schema_version)) {}

  kr::unbinned::model::UnbinnedModel model;
  std::string schema_version;
  BorrowFlag borrow;
};

// The instance behind `obj` when it is a ready UnbinnedModel, else null.
inline PyUnbinnedModel* as_unbinned_model(nanobind::handle obj) {
  if (!nanobind::isinstance<PyUnbinnedModel>(obj) || !nanobind::inst_ready(obj)) return nullptr;
  return nanobind::inst_ptr<PyUnbinnedModel>(obj);
}

}  // namespace kr::py
