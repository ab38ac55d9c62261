#pragma once
// A Hessian in the arrow shape together with the point it was formed at: the polish's last
// matrix, which the readers of its end point (the moves priced beside a minimum, the fit's
// uncertainties) take in place of forming the same matrix again.

#include <span>
#include <vector>

#include "core/arrow_matrix.hpp"
#include "optimize/optimization_result.hpp"

namespace kr::optimize {

struct HeldArrowHessian {
  std::vector<double> at;
  core::ArrowMatrix matrix;
};

// The held matrix where it was formed at exactly x (null else).
inline const core::ArrowMatrix* held_hessian_at(const OptimizationResult& result, std::span<const double> x) {
  const HeldArrowHessian* held = result.end_hessian.get();
  if (held == nullptr || held->at.size() != x.size() || held->matrix.size() != x.size()) return nullptr;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (held->at[i] != x[i]) return nullptr;
  }
  return &held->matrix;
}

}  // namespace kr::optimize
