#pragma once
// The model union of any model object the posterior dispatch accepts.

#include <optional>
#include <vector>

#include <nanobind/nanobind.h>

#include "inference/posterior/posterior_model.hpp"

namespace kr::py {

// A deep copy of the object's core model; with `data`, the copy of a HistFactoryModel
// carries those main-bin observations. An object of another class: ValueError
// "Unsupported model type. Expected HistFactoryModel, UnbinnedModel, ...".
kr::inference::posterior::PosteriorModel extract_posterior_model_with_data(
    nanobind::handle model, const std::optional<std::vector<double>>& data);

}  // namespace kr::py
