#include "models/pk/ode_pk.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <utility>

#include "core/sort_in_runs.hpp"
#include "core/unit_scale.hpp"
#include "models/pk/error_model.hpp"
#include "models/pk/ode_systems.hpp"
#include "platform/cancel.hpp"

namespace kr::models::pk {

namespace {

using kr::core::fail;
namespace oa = kr::ode::adaptive;

// Breakpoints closer than this are one; the smallest step of the solvers. Both in the times'
// unit (see solve).
constexpr double kTimeTol = 1e-15;
constexpr double kMinStep = 1e-14;
constexpr int kFarExponent = 8;

// Doses, observations or breakpoints between two looks at a cancel request in the set-up
// loops (millions of doses take a second to check, order and merge).
constexpr std::size_t kPollEvery = std::size_t{1} << 16;

bool poll_due(std::size_t i) { return i % kPollEvery == 0 && kr::platform::cancel::cancelled(); }

kr::Error cancel_error() { return kr::platform::cancel::cancelled_error(); }

// A stable sort that looks for a cancel between its steps: the sort of millions of doses
// is the longest stretch of the set-up.
template <class T, class Less>
bool sorted_unless_cancelled(std::vector<T>& v, Less less) {
  return kr::core::sort_in_runs<true>(v, less, [] { return kr::platform::cancel::cancelled(); });
}

// Ascending times; -0.0 before +0.0 (all times here are finite).
bool time_before(double a, double b) {
  return a < b || (a == b && std::signbit(a) && !std::signbit(b));
}

enum class EventKind : std::uint8_t { Dose, InfusionStart, InfusionStop };

struct Event {
  EventKind kind;
  double time;
  double amount;       // Dose
  std::size_t index;   // Dose: compartment; start/stop: infusion
};

struct Infusion {
  double rate;
  std::size_t compartment;
};

std::string text_index(std::size_t i) { return std::to_string(i); }

}  // namespace

kr::Result<OdePkResult> OdePkSolver::solve(std::span<const DosingEvent> doses, std::span<const double> obs_times,
                                           std::uint64_t dose_compartment, std::uint64_t obs_compartment) const {
  if (doses.empty()) return fail(kr::Error::validation("ode_pk: doses must be non-empty"));
  if (obs_times.empty()) return fail(kr::Error::validation("ode_pk: obs_times must be non-empty"));
  const std::uint64_t n64 = system_->ndim();
  if (dose_compartment >= n64) {
    return fail(kr::Error::validation("ode_pk: dose_compartment=" + std::to_string(dose_compartment) +
                                      " >= ndim=" + std::to_string(n64)));
  }
  if (obs_compartment >= n64) {
    return fail(kr::Error::validation("ode_pk: obs_compartment=" + std::to_string(obs_compartment) +
                                      " >= ndim=" + std::to_string(n64)));
  }
  // A NaN time would never be reached by the walk and an infinite one never integrated to
  // (nor would a non-finite amount give a state the solver could step from);
  // a duration of 0 would start and stop an infusion at one breakpoint (its dose lost),
  // a negative one would never stop it.
  for (std::size_t i = 0; i < doses.size(); ++i) {
    if (poll_due(i)) return fail(cancel_error());
    if (!std::isfinite(doses[i].time)) {
      return fail(kr::Error::validation("ode_pk: event " + text_index(i) + ": time must be finite"));
    }
    if (!std::isfinite(doses[i].amount)) {
      return fail(kr::Error::validation("ode_pk: dose_amounts[" + text_index(i) + "] must be finite"));
    }
    if (doses[i].route.kind == DoseRouteKind::Oral && !std::isfinite(doses[i].route.value)) {
      return fail(kr::Error::validation("ode_pk: event " + text_index(i) + ": oral bioavailability must be finite"));
    }
    if (doses[i].route.kind == DoseRouteKind::Infusion &&
        !(std::isfinite(doses[i].route.value) && doses[i].route.value > 0.0)) {
      return fail(kr::Error::validation("ode_pk: event " + text_index(i) +
                                        ": infusion duration must be finite and > 0"));
    }
  }
  for (std::size_t i = 0; i < obs_times.size(); ++i) {
    if (poll_due(i)) return fail(cancel_error());
    if (!std::isfinite(obs_times[i])) {
      return fail(kr::Error::validation("ode_pk: obs_times[" + text_index(i) + "] must be finite"));
    }
  }

  const auto n = static_cast<std::size_t>(n64);
  const auto dose_cmt = static_cast<std::size_t>(dose_compartment);
  const auto obs_cmt = static_cast<std::size_t>(obs_compartment);

  // Observations in time order (stable: equal times keep the caller's order).
  std::vector<std::size_t> obs_order(obs_times.size());
  for (std::size_t i = 0; i < obs_order.size(); ++i) obs_order[i] = i;
  if (!sorted_unless_cancelled(obs_order, [&](std::size_t a, std::size_t b) {
        return time_before(obs_times[a], obs_times[b]);
      })) {
    return fail(cancel_error());
  }

  std::vector<Event> events;
  std::vector<Infusion> infusions;
  events.reserve(doses.size() * 2);
  for (const DosingEvent& d : doses) {
    if (poll_due(events.size())) return fail(cancel_error());
    switch (d.route.kind) {
      case DoseRouteKind::IvBolus: events.push_back({EventKind::Dose, d.time, d.amount, dose_cmt}); break;
      case DoseRouteKind::Oral:
        events.push_back({EventKind::Dose, d.time, d.route.value * d.amount, dose_cmt});
        break;
      case DoseRouteKind::Infusion: {
        const std::size_t k = infusions.size();
        infusions.push_back({d.amount / d.route.value, dose_cmt});
        events.push_back({EventKind::InfusionStart, d.time, 0.0, k});
        events.push_back({EventKind::InfusionStop, d.time + d.route.value, 0.0, k});
        break;
      }
    }
  }
  if (!sorted_unless_cancelled(events, [](const Event& a, const Event& b) { return time_before(a.time, b.time); })) {
    return fail(cancel_error());
  }

  // The breakpoints in order: 0, the events and the observations, each already in order,
  // merged.
  std::vector<double> grid;
  grid.reserve(1 + events.size() + obs_times.size());
  bool zero_placed = false;
  for (std::size_t e = 0, o = 0; e < events.size() || o < obs_order.size();) {
    if (poll_due(grid.size())) return fail(cancel_error());
    const bool take_event =
        o == obs_order.size() || (e < events.size() && !time_before(obs_times[obs_order[o]], events[e].time));
    const double t = take_event ? events[e++].time : obs_times[obs_order[o++]];
    if (!zero_placed && !time_before(t, 0.0)) {
      grid.push_back(0.0);
      zero_placed = true;
    }
    grid.push_back(t);
  }
  if (!zero_placed) grid.push_back(0.0);
  // The test for equal times, the first step and the smallest one are set for times of
  // ordinary size; where the breakpoints lie far from it (times in 1e-100 or 1e100 hours) they
  // are taken in the times' own unit, a power of two near their spread (1 at ordinary times).
  // At 1e-100 every breakpoint met within 1e-15 and all doses fell at 0, and steps of 1e-14
  // leapt past the observations; at 1e100 a first step of 0.01 did not advance t. The first
  // step may grow with the unit (each interval cuts it to its length), the other two only
  // shrink: with one observation at 1e20 after hours of samples, the hours would have merged
  // and been stepped over.
  const double unit = kr::core::far_unit(grid, kFarExponent);
  const double shrink = std::fmin(unit, 1.0);
  const double time_tol = kTimeTol * shrink;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    if (kept == 0 || !(std::abs(grid[i] - grid[kept - 1]) < time_tol)) grid[kept++] = grid[i];
  }
  grid.resize(kept);

  // Only the state at the end of each interval is read (every observation is a breakpoint),
  // so the steps inside are not recorded. Across a breakpoint where no event applies (an
  // observation only) the integration carries on with its step size and history, each step
  // cut to land on the breakpoint; a dose, or an infusion starting or stopping, changes the
  // state or the right-hand side, and the integration starts afresh from there.
  oa::OdeOptions options{
      rtol_, atol_, h0_ * unit, kMinStep * shrink, std::numeric_limits<double>::infinity(), max_steps_, false};
  if (!atol_each_.empty()) options.set_atol_each(atol_each_);
  const std::unique_ptr<oa::Integrator> integrator = oa::make_integrator(method_, options);

  OdePkResult out;
  out.concentrations.assign(obs_times.size(), 0.0);
  out.states.assign(obs_times.size(), std::vector<double>(n, 0.0));
  out.times.assign(obs_times.begin(), obs_times.end());

  std::vector<double> y(n, 0.0);
  std::vector<double> rates(n, 0.0);
  std::vector<char> active(infusions.size(), 0);
  const InfusionWrapper wrapped(*system_, rates);
  bool fresh = true;  // an event has applied since the last integration (or none ran yet)
  double tc = 0.0;
  std::size_t next_event = 0;
  std::size_t next_obs = 0;
  for (std::size_t gi = 0; gi < grid.size(); ++gi) {
    const double g = grid[gi];
    // Every breakpoint: one interval's integration can take microseconds or seconds.
    if (kr::platform::cancel::cancelled()) return fail(cancel_error());
    if (g > tc + time_tol) {
      if (fresh) {
        std::fill(rates.begin(), rates.end(), 0.0);
        bool infusing = false;
        for (std::size_t k = 0; k < infusions.size(); ++k) {
          if (active[k] == 0) continue;
          rates[infusions[k].compartment] += infusions[k].rate;
        }
        for (const double r : rates) infusing = infusing || r != 0.0;
        const oa::OdeSystem& sys = infusing ? static_cast<const oa::OdeSystem&>(wrapped) : *system_;
        if (auto ok = integrator->restart(sys, tc, y); !ok) return fail(ok.error());
        fresh = false;
      }
      if (auto ok = integrator->advance(g); !ok) return fail(ok.error());
      const std::span<const double> reached = integrator->state();
      std::copy(reached.begin(), reached.end(), y.begin());
      tc = g;
    }
    while (next_event < events.size() && g + time_tol >= events[next_event].time) {
      const Event& e = events[next_event++];
      fresh = true;
      switch (e.kind) {
        case EventKind::Dose: y[e.index] += e.amount; break;
        case EventKind::InfusionStart: active[e.index] = 1; break;
        case EventKind::InfusionStop: active[e.index] = 0; break;
      }
    }
    while (next_obs < obs_order.size() && g + time_tol >= obs_times[obs_order[next_obs]]) {
      const std::size_t i = obs_order[next_obs++];
      out.concentrations[i] = y[obs_cmt];
      out.states[i] = y;
    }
  }

  // The summaries in time order: the trapezoids between consecutive observation times, and
  // the first time at which the largest value occurs.
  const std::vector<double>& c = out.concentrations;
  double auc = 0.0;
  for (std::size_t k = 1; k < obs_order.size(); ++k) {
    const std::size_t a = obs_order[k - 1];
    const std::size_t b = obs_order[k];
    auc += (c[a] + c[b]) * 0.5 * (obs_times[b] - obs_times[a]);
  }
  out.auc = auc;
  out.cmax = c[obs_order[0]];
  out.tmax = obs_times[obs_order[0]];
  for (std::size_t k = 1; k < obs_order.size(); ++k) {
    const std::size_t i = obs_order[k];
    if (c[i] > out.cmax) {
      out.cmax = c[i];
      out.tmax = obs_times[i];
    }
  }
  return out;
}

kr::Result<double> ode_pk_nll(const OdePkSolver& solver, std::span<const DosingEvent> doses,
                              std::span<const double> obs_times, std::span<const double> obs_values, double sigma,
                              std::uint64_t dose_compartment, std::uint64_t obs_compartment) {
  if (obs_times.size() != obs_values.size()) {
    return fail(kr::Error::validation("ode_pk_nll: obs_times.len()=" + std::to_string(obs_times.size()) +
                                      " != obs_values.len()=" + std::to_string(obs_values.size())));
  }
  if (!(std::isfinite(sigma) && sigma > 0.0)) {
    return fail(kr::Error::validation("ode_pk_nll: sigma must be finite and > 0"));
  }
  auto solved = solver.solve(doses, obs_times, dose_compartment, obs_compartment);
  if (!solved) return fail(std::move(solved).error());
  // The additive error model's terms (which take a sigma whose square leaves the doubles, 5e-324
  // or 1e200, in logs; sigma^2 of 0 made the value 0 / 0) and 0.5 ln 2 pi per observation.
  const ObservationScorer scorer(ErrorModel::additive(sigma), std::nullopt, LloqPolicy::Ignore);
  double total = 0.0;
  for (std::size_t i = 0; i < obs_values.size(); ++i) total += scorer.term(solved->concentrations[i], obs_values[i]);
  const auto count = static_cast<double>(obs_values.size());
  return total + count * 0.5 * std::log(2.0 * std::numbers::pi);
}

}  // namespace kr::models::pk
