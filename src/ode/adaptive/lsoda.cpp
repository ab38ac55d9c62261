#include "ode/adaptive/lsoda.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "ode/adaptive/esdirk4.hpp"
#include "ode/adaptive/lu.hpp"
#include "ode/adaptive/rk45.hpp"
#include "ode/adaptive/solver_steps.hpp"

namespace kr::ode::adaptive {

namespace {

constexpr double kMinSegmentsPerSpan = 20.0;
constexpr double kInitialStepsPerSegment = 8.0;
constexpr double kMinStepsPerSegment = 10.0;
constexpr double kStartStiff = 3.0;
constexpr double kToImplicit = 8.0;
constexpr double kToExplicit = 0.5;
constexpr std::uint64_t kMinSegmentBudget = 16;

}  // namespace

kr::Result<ode::fixed::OdeSolution> lsoda(const OdeSystem& system, std::span<const double> y0, double t0, double t1,
                                   const OdeOptions& options) {
  auto start = detail::begin("lsoda", system, y0, t0, t1, options);
  if (!start) return kr::core::fail(start.error());
  if (start->done) return std::move(start->solution);

  const double span = t1 - t0;
  ode::fixed::OdeSolution sol = std::move(start->solution);
  std::vector<double> y(y0.begin(), y0.end());
  double t = t0;

  double h = detail::initial_step(options, span);
  if (!(h > 0.0)) h = std::fmax(options.h_min, 0.001 * span);
  const double j0 = jacobian_infinity_norm(system, t0, y0);
  const double seg = std::fmax(
      options.h_min,
      std::fmin(options.h_max, std::fmax(kMinStepsPerSegment * options.h_min,
                                         std::fmax(kInitialStepsPerSegment * h, span / kMinSegmentsPerSpan))));
  bool stiff = h * j0 > kStartStiff;
  std::uint64_t steps = 0;

  while (true) {
    if (steps >= options.max_steps) {
      return kr::core::fail(detail::exceeded_max_steps("lsoda", options.max_steps, t, t1));
    }
    const std::uint64_t remaining = options.max_steps - steps;
    const std::uint64_t budget = remaining > kMinSegmentBudget ? remaining : kMinSegmentBudget;
    const double t_end = std::fmin(t1, t + seg);
    OdeOptions seg_options = options;
    seg_options.h0 = std::fmin(options.h0, std::fmax(options.h_min, t_end - t));
    seg_options.max_steps = budget;
    seg_options.dense_output = true;

    kr::Result<ode::fixed::OdeSolution> part = stiff ? esdirk4(system, y, t, t_end, seg_options)
                                              : rk45(system, y, t, t_end, seg_options);
    if (!part && !stiff) {
      stiff = true;
      part = esdirk4(system, y, t, t_end, seg_options);
    }
    if (!part) return kr::core::fail(part.error());
    const ode::fixed::OdeSolution& s = *part;
    if (s.t.size() < 2 || s.y.empty()) {
      return kr::core::fail(kr::Error::validation("lsoda: internal segment solver returned empty output"));
    }
    if (options.dense_output) {
      for (std::size_t k = 1; k < s.t.size(); ++k) sol.push(s.t[k], s.y[k]);
    }
    t = s.t.back();
    y = s.y.back();
    if (t >= t1) break;

    const double j = jacobian_infinity_norm(system, t, y);
    const double measure = std::fmax(options.h_min, t_end - (t_end - seg)) * j;
    stiff = stiff ? !(measure < kToExplicit) : (measure > kToImplicit);
    steps += s.t.size() - 1;
  }

  if (!options.dense_output) sol.push(t, y);
  return sol;
}

}  // namespace kr::ode::adaptive
