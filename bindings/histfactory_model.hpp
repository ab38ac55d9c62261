#pragma once
// The Python class HistFactoryModel: one binned model owned by value, with the borrow
// flag of its readers and its one mutator (set_sample_nominal).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "borrow.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "models/histfactory/model.hpp"

namespace kr::py {

struct PyHistFactoryModel {
  kr::models::histfactory::HistFactoryModel model;
  BorrowFlag borrow;
  // The per-fit state of `model` for nll and grad_nll. It refers to the model's yields
  // and templates, so every change of the model is followed by model_changed().
  kr::models::histfactory::PreparedModel prepared;
  // The point, evaluation settings and value of the last grad_nll, so that an nll at the
  // same point (what minimisers and samplers ask next) is answered without a second pass.
  // nll and grad_nll keep the interpreter lock, which guards these fields.
  struct LastValue {
    std::vector<double> x;
    std::uint32_t settings = 0;
    double value = 0.0;
    bool valid = false;
  };
  mutable LastValue last;

  explicit PyHistFactoryModel(kr::models::histfactory::HistFactoryModel m)
      : model(std::move(m)), prepared(model.prepare()) {}
  // A moved object starts without borrows, with a state of its own model.
  PyHistFactoryModel(PyHistFactoryModel&& other) noexcept
      : model(std::move(other.model)), prepared(model.prepare()) {}

  // After an in-place change of `model`: a new prepared state, no remembered value.
  void model_changed() {
    prepared = model.prepare();
    last.valid = false;
  }
};

// The instance behind `obj` when it is a ready HistFactoryModel, else null.
PyHistFactoryModel* as_histfactory_model(nanobind::handle obj);

// The instance behind argument `arg`, or TypeError "argument '<arg>': expected
// HistFactoryModel, got <type>".
PyHistFactoryModel& arg_histfactory_model(nanobind::handle obj, std::string_view arg = "model");

// A new HistFactoryModel object owning `model`.
nanobind::object histfactory_model_to_py(kr::models::histfactory::HistFactoryModel&& model);

// A model built from a document off the lock, or why it was refused: a ValueError text, or
// an error of the core with the phrase it is reported under.
struct Built {
  std::optional<kr::models::histfactory::HistFactoryModel> model;
  std::string refused;
  std::string phrase;
  std::optional<kr::Error> error;
};

inline Built refused(std::string text) { return Built{std::nullopt, std::move(text), {}, std::nullopt}; }
inline Built failed(std::string phrase, kr::Error error) {
  return Built{std::nullopt, {}, std::move(phrase), std::move(error)};
}

// The model of a build run without the lock (reading a document and filling its model take
// seconds at millions of bins and do not look for a cancel everywhere: a worker of its own
// that Ctrl-C leaves behind), or the build's refusal raised. `build` owns what it reads.
template <class F>
nanobind::object built_off_lock(F build) {
  Built built = run_detached(std::move(build));
  if (built.error) raise_core_error(built.phrase, *built.error);
  if (!built.model) raise_value_error(built.refused);
  return histfactory_model_to_py(std::move(*built.model));
}

// The operation behind HistFactoryModel.from_workspace and from_pyhf.
nanobind::object histfactory_from_workspace(nanobind::handle json_str);

// The operation behind HistFactoryModel.from_xml and from_histfactory (histfactory_xml.cpp).
nanobind::object histfactory_from_xml(nanobind::handle xml_path);

}  // namespace kr::py
