#pragma once
// The check of a start value a caller gave to a fit.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"
#include "platform/number_text.hpp"

namespace kr::optimize {

// A start the caller gave (as many entries as the model has parameters) that the model
// refuses is refused as the start it is, "<what> is refused by the model: <the model's
// reason>" after `what` (the caller's name for its argument): an ordinal cut of -1e4 that
// leaves two cutpoints equal read as a failure of the fit, and an entry outside its bounds
// (a scale of -0.5), which the minimisers clamp onto the bound, as the refusal of the bound
// (a scale of 0), not of the value given. Any other start passes.
template <class M>
Result<void> check_given_start(const M& model, std::span<const double> start, const std::string& what) {
  auto value = model.nll(start);
  if (value) return {};
  return fail(Error::validation(what + " is refused by the model: " + value.error().message()));
}

// The first entry of a start outside the bounds (the model's, or `within` where the caller gave
// the fit bounds of its own), which the fit clamps onto its bound, as the peers' minimisers do:
// the text of the warning that says so, naming the entry's index and parameter, or nothing.
template <class M>
std::optional<std::string> start_outside_bounds(const M& model, std::span<const double> start, const std::string& what,
                                                const kr::core::Bounds* within = nullptr) {
  const kr::core::Bounds bounds = within ? *within : model.parameter_bounds();
  for (std::size_t i = 0; i < start.size() && i < bounds.size(); ++i) {
    const auto [lo, hi] = bounds[i];
    if (start[i] >= lo && start[i] <= hi) continue;
    const std::vector<std::string> names = model.parameter_names();
    const std::string name = i < names.size() ? " ('" + names[i] + "')" : std::string();
    return what + "[" + std::to_string(i) + "]" + name + " = " + platform::plain_float(start[i]) +
           " lies outside its bounds [" + platform::plain_float(lo) + ", " + platform::plain_float(hi) +
           "]: the fit starts from " + platform::plain_float(start[i] < lo ? lo : hi);
  }
  return std::nullopt;
}

}  // namespace kr::optimize
