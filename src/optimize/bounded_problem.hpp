#pragma once
// The bridge between an objective with a box and the L-BFGS iterations, which know
// nothing of bounds: every point is clamped into the box before the objective sees
// it, the gradient loses its components that point out of the box at an active
// bound, and every call is counted.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "optimize/objective.hpp"

namespace kr::optimize {

// Failures inside the iterations keep their Error (and so their kind); the minimiser
// words the outer message.
template <class T>
using IterationResult = Result<T>;

// Evaluation counters shared between the bridge and the minimiser that reads them.
struct EvalCounters {
  std::atomic<std::uint64_t> n_fev{0};
  std::atomic<std::uint64_t> n_gev{0};
};

class BoundedProblem {
 public:
  BoundedProblem(const ObjectiveFunction& objective, Bounds bounds, std::shared_ptr<EvalCounters> counters);

  // The point of the box nearest to x (for the first min(|x|, |bounds|) entries;
  // a NaN coordinate stays NaN).
  std::vector<double> clamp(std::span<const double> x) const;

  // Counts the call (also when it fails), then evaluates at clamp(x).
  IterationResult<double> cost(std::span<const double> x) const;
  // Counts the call, evaluates the gradient at clamp(x) and projects it: a
  // component that points out of the box at an active bound (within 1e-12) is 0.
  // A gradient whose length differs from x's is refused.
  IterationResult<std::vector<double>> gradient(std::span<const double> x) const;

  const Bounds& bounds() const noexcept { return bounds_; }
  const EvalCounters& counters() const noexcept { return *counters_; }

 private:
  const ObjectiveFunction& objective_;
  Bounds bounds_;
  std::shared_ptr<EvalCounters> counters_;
};

}  // namespace kr::optimize
