/*
 * Passes value and gradient requests through the same clamp, so both describe one point of the box
 * even when the iterations step outside it.
 */
#include "optimize/bounded_problem.hpp"

#include <algorithm>
#include <utility>

#include "core/try.hpp"

namespace kr::optimize {

BoundedProblem::BoundedProblem(const ObjectiveFunction& objective, Bounds bounds,
                               std::shared_ptr<EvalCounters> counters)
    : objective_(objective), bounds_(std::move(bounds)), counters_(std::move(counters)) {
  // With no counters handed in, a private set keeps the later dereferences valid.
  if (!counters_) counters_ = std::make_shared<EvalCounters>();
}

std::vector<double> BoundedProblem::clamp(std::span<const double> x) const { return clamp_params(x, bounds_); }

IterationResult<double> BoundedProblem::cost(std::span<const double> x) const {
  counters_->n_fev.fetch_add(1, std::memory_order_relaxed);
  auto value = objective_.eval(clamp(x));
  KR_TRY(value);
  return *value;
}

IterationResult<std::vector<double>> BoundedProblem::gradient(std::span<const double> x) const {
  counters_->n_gev.fetch_add(1, std::memory_order_relaxed);
  const std::vector<double> xc = clamp(x);
  auto g = objective_.gradient(xc);
  KR_TRY(g);
  // Checked before the loop below, which indexes the gradient by x's entries.
  if (g->size() != x.size()) {
    return fail(Error::validation("Objective gradient length mismatch: " + std::to_string(g->size()) +
                                             " != " + std::to_string(x.size())));
  }
  const std::size_t n = std::min(xc.size(), bounds_.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto [lo, hi] = bounds_[i];
    double& gi = (*g)[i];
    // Descent moves against the gradient, so a positive component at lo pushes outward: with lo =
    // 0, x = -0.3 clamps to 0 and gi = 2 becomes 0, while gi = -2 stays. Where lo equals hi, the
    // two tests together zero either sign.
    if (xc[i] <= lo + 1e-12 && gi > 0.0) gi = 0.0;
    if (xc[i] >= hi - 1e-12 && gi < 0.0) gi = 0.0;
  }
  return std::move(*g);
}

}  // namespace kr::optimize
