#pragma once
// The Python class HistFactoryModel: one binned model owned by value, with the borrow
// flag of its readers and its one mutator (set_sample_nominal).

#include <string_view>
#include <utility>

#include <nanobind/nanobind.h>

#include "borrow.hpp"
#include "models/histfactory/model.hpp"

namespace kr::py {

struct PyHistFactoryModel {
  kr::models::histfactory::HistFactoryModel model;
  BorrowFlag borrow;
  // The per-fit state of `model` for nll and grad_nll. It reads the observations and
  // constraints only, which no method changes, so set_sample_nominal keeps it valid.
  kr::models::histfactory::PreparedModel prepared;

  explicit PyHistFactoryModel(kr::models::histfactory::HistFactoryModel m)
      : model(std::move(m)), prepared(model.prepare()) {}
  // A moved object starts without borrows, with a state of its own model.
  PyHistFactoryModel(PyHistFactoryModel&& other) noexcept
      : model(std::move(other.model)), prepared(model.prepare()) {}
};

// The instance behind `obj` when it is a ready HistFactoryModel, else null.
PyHistFactoryModel* as_histfactory_model(nanobind::handle obj);

// The instance behind argument `arg`, or TypeError "argument '<arg>': expected
// HistFactoryModel, got <type>".
PyHistFactoryModel& arg_histfactory_model(nanobind::handle obj, std::string_view arg = "model");

// A new HistFactoryModel object owning `model`.
nanobind::object histfactory_model_to_py(kr::models::histfactory::HistFactoryModel&& model);

// The operation behind HistFactoryModel.from_workspace and from_pyhf.
nanobind::object histfactory_from_workspace(nanobind::handle json_str);

// The operation behind HistFactoryModel.from_xml and from_histfactory (histfactory_xml.cpp).
nanobind::object histfactory_from_xml(nanobind::handle xml_path);

}  // namespace kr::py
