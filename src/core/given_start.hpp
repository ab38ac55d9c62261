#pragma once
// The check of a start value a caller gave to a fit.

#include <span>
#include <string>

#include "core/error.hpp"
#include "core/model.hpp"

namespace kr::core {

// A start the caller gave (as many entries as the model has parameters) is clamped into the
// model's bounds by the minimisers, and a model that refuses the clamped point (a scale of
// -0.5 moved to its bound 0) would report the bound, not the value given. Where an entry lies
// outside its bounds and the model refuses the start as given, that refusal is reported,
// after `what` (the caller's name for its argument); any other start passes unevaluated.
template <class M>
Result<void> check_given_start(const M& model, std::span<const double> start, const std::string& what) {
  const Bounds bounds = model.parameter_bounds();
  bool outside = false;
  for (std::size_t i = 0; i < start.size() && i < bounds.size(); ++i) {
    outside = outside || start[i] < bounds[i].first || start[i] > bounds[i].second;
  }
  if (!outside) return {};
  auto value = model.nll(start);
  if (value) return {};
  return fail(Error::validation(what + " is refused by the model: " + value.error().message()));
}

}  // namespace kr::core
