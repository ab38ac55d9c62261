// The one free fit of a binned model on its data.
#include "inference/mle/free_fit_owner.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include "core/try.hpp"
#include "inference/mle/diagnostics.hpp"
#include "inference/mle/histfactory_fits.hpp"
#include "platform/cancel.hpp"

namespace kr::inference::mle {

using kr::models::histfactory::HistFactoryModel;

MinimumRoad direct_road(const MaximumLikelihoodEstimator& mle, const HistFactoryModel& model) {
  return [&mle, &model](std::span<const double> start, std::span<const Bound> bounds) {
    const Bounds box(bounds.begin(), bounds.end());
    return mle.fit_minimum_keeping_hessian(model, start, box, nullptr);
  };
}

MinimumRoad scratch_road(const MaximumLikelihoodEstimator& mle, const HistFactoryModel& model,
                         kr::models::histfactory::NllScratch* scratch) {
  return [&mle, &model, scratch](std::span<const double> start, std::span<const Bound> bounds) {
    return mle.fit_minimum_histfactory_on_scratch(model, start, bounds, scratch);
  };
}

bool several_basins_possible(const HistFactoryModel& model) {
  return !model_knots(model).empty() || has_turning_variation(model);
}

std::vector<double> free_fit_anchors(const HistFactoryModel& model, std::span<const Bound> bounds) {
  if (!model.poi_index || *model.poi_index >= bounds.size() || *model.poi_index >= model.parameters.size()) return {};
  const std::size_t p = static_cast<std::size_t>(*model.poi_index);
  const auto [lo, hi] = bounds[p];
  if (!(lo < hi)) return {};
  if (!several_basins_possible(model)) return {};
  std::vector<double> out;
  for (const double v : {lo, model.parameters[p].init}) {
    if (std::isfinite(v) && v >= lo && v <= hi) out.push_back(v);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

FreeFit FreeFit::at(const MaximumLikelihoodEstimator& mle, const HistFactoryModel& model,
                    std::span<const Bound> bounds, kr::optimize::OptimizationResult minimum) {
  FreeFit out;
  out.bounds_.assign(bounds.begin(), bounds.end());
  out.tol_ = mle.tol;
  if (model.poi_index && *model.poi_index < bounds.size()) out.poi_ = static_cast<std::size_t>(*model.poi_index);
  out.best_ = std::move(minimum);
  return out;
}

bool FreeFit::below(double nll) const noexcept {
  const double margin = std::fmax(tol_, 1e-12 * std::fmax(1.0, std::fabs(best_.nll)));
  return nll < best_.nll - margin;
}

Result<FreeFit> FreeFit::find(const MaximumLikelihoodEstimator& mle, const HistFactoryModel& model,
                              std::span<const double> start, std::span<const Bound> bounds, const MinimumRoad& road,
                              Restarts restarts, std::vector<HeldRun>* runs) {
  auto direct = road(start, bounds);
  KR_TRY(direct);
  FreeFit out = at(mle, model, bounds, std::move(*direct));
  // The conditional fits at the anchors cost as much as the free fit again: they run where
  // the free fit's end shows that another basin may hold the minimum (the search across
  // pieces saw basins beside it that it did not end lower in), or where it did not converge.
  const bool evidence = !out.best_.converged || out.best_.basins_beside > 0;
  const std::vector<double> anchors =
      restarts == Restarts::anchored && evidence ? free_fit_anchors(model, bounds) : std::vector<double>{};
  if (anchors.empty() || start.size() != model.dim()) return out;
  Bounds held = out.bounds_;
  std::vector<HeldRun> made;
  std::vector<std::size_t> chosen;  // per anchor, the run that stands for it
  // Along the anchors upwards, each from the call's start (the POI moved there) and from
  // the previous anchor's minimum, as a profile scan runs: a scan over these points reaches
  // no lower free fit than the one found here. A conditional fit that fails only looks for
  // a lower basin no further; a cancel ends the call.
  for (const double mu : anchors) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    held[*out.poi_] = {mu, mu};
    std::vector<double> from(start.begin(), start.end());
    from[*out.poi_] = mu;
    // Each run is kept for the consumers (held_run); the lower of the two stands for the
    // anchor, and the next anchor warms from it.
    std::optional<std::size_t> standing;
    if (auto fit = road(from, held)) {
      made.push_back({mu, std::move(from), std::move(*fit)});
      standing = made.size() - 1;
    }
    if (!chosen.empty()) {
      std::vector<double> warm = made[chosen.back()].result.parameters;
      warm[*out.poi_] = mu;
      if (auto along = road(warm, held)) {
        made.push_back({mu, std::move(warm), std::move(*along)});
        if (!standing || made.back().result.nll < made[*standing].result.nll) {
          standing = made.size() - 1;
        }
      }
    }
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    if (standing) chosen.push_back(*standing);
  }
  std::vector<kr::optimize::OptimizationResult> conditional;
  conditional.reserve(chosen.size());
  for (const std::size_t k : chosen) conditional.push_back(made[k].result);
  KR_TRY(out.offer(road, conditional));
  if (runs) std::move(made.begin(), made.end(), std::back_inserter(*runs));
  return out;
}

const kr::optimize::OptimizationResult* held_run(std::span<const HeldRun> runs, double mu,
                                                 std::span<const double> start) noexcept {
  for (const HeldRun& fit : runs) {
    if (fit.mu == mu && std::equal(fit.start.begin(), fit.start.end(), start.begin(), start.end())) {
      return &fit.result;
    }
  }
  return nullptr;
}

Result<bool> FreeFit::offer(const MinimumRoad& road, std::span<const kr::optimize::OptimizationResult> points) {
  // Lowest first (ties in the order of their parameters), so that the restarts made, and
  // the minimum kept, follow from the set of points alone.
  std::vector<const kr::optimize::OptimizationResult*> order;
  order.reserve(points.size());
  for (const auto& point : points) {
    if (point.parameters.size() == bounds_.size() && std::isfinite(point.nll)) order.push_back(&point);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    if (a->nll != b->nll) return a->nll < b->nll;
    return std::lexicographical_compare(a->parameters.begin(), a->parameters.end(), b->parameters.begin(),
                                        b->parameters.end());
  });
  bool moved = false;
  for (const auto* point : order) {
    if (!below(point->nll)) break;
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    auto again = road(point->parameters, bounds_);
    if (!again) {
      if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
      continue;  // the free minimum stays where it was
    }
    if (keep_lower(best_, std::move(*again))) moved = true;
  }
  return moved;
}

double FreeFit::mu_hat() const noexcept {
  if (!poi_ || *poi_ >= best_.parameters.size()) return std::numeric_limits<double>::quiet_NaN();
  return best_.parameters[*poi_];
}

Result<OptimizationResult> MaximumLikelihoodEstimator::histfactory_free_minimum(const HistFactoryModel& model,
                                                                                std::span<const double> start,
                                                                                const Bounds& bounds) const {
  KR_TRY_ASSIGN(free, FreeFit::find(*this, model, start, bounds, direct_road(*this, model)));
  return std::move(free).take();
}

}  // namespace kr::inference::mle
