#pragma once
// The model union from a Python model object. Both extractions run with the interpreter
// lock held and return a deep copy of the object's core model, so the computation that
// follows (often with the lock released) never touches the Python object.

#include <optional>
#include <span>
#include <vector>

#include <nanobind/nanobind.h>

#include "sampling/posterior/posterior_model.hpp"

namespace kr::py {

// ValueError naming the accepted model classes when the object is none of them.
kr::sampling::posterior::PosteriorModel extract_posterior_model(nanobind::handle model);

// The same; with `data`, the copy of a HistFactoryModel carries those main-bin
// observations (ValueError for any other model).
kr::sampling::posterior::PosteriorModel extract_posterior_model_with_data(
    nanobind::handle model, const std::optional<std::vector<double>>& data);

// A class accepted by the list form of the batch fit: its name and the copy of an
// object's core model into the union (nothing when the object is not of the class).
struct BatchFitKind {
  const char* name;
  std::optional<kr::sampling::posterior::PosteriorModel> (*copy)(nanobind::handle obj);
};

// The accepted classes in the order in which the first element of a list is tested.
std::span<const BatchFitKind> batch_fit_kinds();

}  // namespace kr::py
