#pragma once
// A test model together with its type-erased view and a posterior over it, kept alive
// together (the posterior borrows the view, the view borrows the model).

#include <memory>
#include <utility>

#include "core/model.hpp"
#include "sampling/posterior/posterior.hpp"

namespace kr::test {

template <class M>
struct PosteriorOver {
  M model;
  std::unique_ptr<kr::core::ModelView> view;
  std::unique_ptr<kr::sampling::posterior::Posterior> post;

  explicit PosteriorOver(M m) : model(std::move(m)) {
    view = kr::core::make_model_view(model);
    post = std::make_unique<kr::sampling::posterior::Posterior>(*view);
  }
};

}  // namespace kr::test
