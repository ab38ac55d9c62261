#pragma once
// The Python class Posterior: a copy of a model of the module with one prior per
// parameter (flat or normal, set by name), the log posterior and its gradient on the
// parameter scale and on the unconstrained scale. The priors are the only state that
// changes; the setters take an exclusive borrow, so they fail while a sampling call that
// was given the object runs.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nanobind/nanobind.h>

#include "borrow.hpp"
#include "core/model.hpp"
#include "sampling/posterior/posterior.hpp"
#include "sampling/posterior/posterior_model.hpp"

namespace kr::py {

struct PyPosterior {
  // Held behind pointers: the view refers to the model and the posterior to the view.
  std::unique_ptr<kr::sampling::posterior::PosteriorModel> model;
  std::unique_ptr<kr::core::ModelView> view;
  std::unique_ptr<kr::sampling::posterior::Posterior> posterior;
  std::vector<std::string> names;
  std::unordered_map<std::string, std::size_t> index;
  kr::core::Bounds bounds;
  BorrowFlag borrow;
};

PyPosterior* as_posterior(nanobind::handle obj);

}  // namespace kr::py
