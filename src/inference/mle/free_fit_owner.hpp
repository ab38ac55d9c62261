#pragma once
// The free fit of a binned model on its data: one answer for every consumer (fit, the
// asymptotic and toy tests, scans, limits, ranking), whoever asks and in whatever order.
//
// A knotted or turning model can hold its free minimum in a basin that the minimisation
// from the start does not reach, while a conditional fit (the POI held) lands in it. The
// free fit is therefore the lowest of
//   - the minimisation from the call's start, and
//   - restarts of the free minimisation from the conditional fits at the POI values the
//     model itself fixes (the lower end of its range and its start, where it starts a fit;
//     none where the model has no knots and no variation that turns back, whose free fit
//     has one basin to find, nor where the minimisation from the start converged and its
//     search across pieces saw no basin beside its end),
// and a consumer that computes conditional points of its own (a scan's grid, a test's mu
// and background fit) hands them over, all at once where it can, before it reads q. The
// answer is a function of the model, its data, the call's start and the points handed
// over, never of a call that came before: nothing lives across calls.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "inference/mle/estimator.hpp"
#include "models/histfactory/model.hpp"
#include "optimize/optimization_result.hpp"

namespace kr::inference::mle {

// One minimisation of the model from a start within bounds (the route a consumer fits on).
using MinimumRoad =
    std::function<Result<kr::optimize::OptimizationResult>(std::span<const double>, std::span<const Bound>)>;

// The estimator's own minimisation (the route of fit and fit_minimum).
MinimumRoad direct_road(const MaximumLikelihoodEstimator& mle, const kr::models::histfactory::HistFactoryModel& model);
// The minimisation on a scratch the caller lends for each run (null: one of the run's own),
// the route of each toy's fits and of the losses.
MinimumRoad scratch_road(const MaximumLikelihoodEstimator& mle, const kr::models::histfactory::HistFactoryModel& model,
                         kr::models::histfactory::NllScratch* scratch = nullptr);

// Whether the model's value has knots or variations that turn back, so that a fit of it
// (free or conditional) can end in one of several basins.
bool several_basins_possible(const kr::models::histfactory::HistFactoryModel& model);

// The POI values at which the free fit also runs from a conditional fit (increasing, no
// repeats): the finite lower end of the POI's range in `bounds` and the POI's start; none
// for a model without a POI free in `bounds`, or without knots and turning variations.
std::vector<double> free_fit_anchors(const kr::models::histfactory::HistFactoryModel& model,
                                     std::span<const Bound> bounds);

// Where the free fit restarts from, beyond the minimisation from the call's start.
enum class Restarts : unsigned char {
  // The conditional fits at free_fit_anchors and the points handed over: the fits of the
  // data a user gives, which every call on those data must read alike.
  anchored,
  // The points handed over only: the fits of each toy data set of an ensemble (thousands to
  // a call), whose statistic needs no conditional fit below its free fit.
  offered,
};

// A conditional fit that the free fit's restarts ran: its POI value and start (the whole
// start, the POI at mu), and where it ended.
struct HeldRun {
  double mu;
  std::vector<double> start;
  kr::optimize::OptimizationResult result;
};

// The run among `runs` at `mu` from `start`, where there is one (a consumer that needs the
// same fit takes it instead of running it again); null otherwise.
const kr::optimize::OptimizationResult* held_run(std::span<const HeldRun> runs, double mu,
                                                 std::span<const double> start) noexcept;

class FreeFit {
 public:
  FreeFit() = default;

  // The free fit of `model` within `bounds` from `start` on `road`; `anchored`, with the
  // restarts from the conditional fits at free_fit_anchors (each from `start` with the POI
  // moved there and from the minimum at the anchor below). Each of those runs is added to
  // `*runs` where given.
  static Result<FreeFit> find(const MaximumLikelihoodEstimator& mle,
                              const kr::models::histfactory::HistFactoryModel& model, std::span<const double> start,
                              std::span<const Bound> bounds, const MinimumRoad& road,
                              Restarts restarts = Restarts::anchored, std::vector<HeldRun>* runs = nullptr);

  // A free minimum that a caller holds (a user's fit result), taken as it is: no fit runs
  // until a point is offered below it.
  static FreeFit at(const MaximumLikelihoodEstimator& mle, const kr::models::histfactory::HistFactoryModel& model,
                    std::span<const Bound> bounds, kr::optimize::OptimizationResult minimum);

  // Whether a value of the same model and data lies below the free fit by more than the
  // fits' tolerance (within it the two agree: a conditional fit at a POI near its best fit).
  bool below(double nll) const noexcept;

  // Points of the same model and data (conditional fits) that a consumer found: the free
  // fit restarts from each that lies below it, lowest first, and keeps the lowest end.
  // The result does not depend on the order of `points`. True when the minimum moved.
  Result<bool> offer(const MinimumRoad& road, std::span<const kr::optimize::OptimizationResult> points);
  Result<bool> offer(const MinimumRoad& road, const kr::optimize::OptimizationResult& point) {
    return offer(road, std::span<const kr::optimize::OptimizationResult>(&point, 1));
  }

  const kr::optimize::OptimizationResult& minimum() const noexcept { return best_; }
  kr::optimize::OptimizationResult take() && { return std::move(best_); }
  double nll() const noexcept { return best_.nll; }
  // The POI at the minimum (NaN without a POI).
  double mu_hat() const noexcept;

 private:
  kr::optimize::OptimizationResult best_;
  Bounds bounds_;
  std::optional<std::size_t> poi_;
  double tol_ = 0.0;
};

}  // namespace kr::inference::mle
