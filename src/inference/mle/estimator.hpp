#pragma once
// The maximum-likelihood estimator: four settings of the bounded minimiser and the fits
// written once over the model contract. A fit minimises the model's nll under its own
// bounds through a cached objective (value through the model's prepared state, gradient
// from grad_nll, both at once for models that prefer it); the full fit adds the
// Hessian at the minimum (the model's closed form where it has one, else finite
// differences of its gradient), its inverse as covariance with the diagonal fallback, the
// uncertainties and the identifiability warnings.
//
// The member templates are instantiated per model type; heavy work (linear algebra) sits
// in the non-template functions of hessian.hpp and diagnostics.hpp.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/aliased.hpp"
#include "core/arrow_matrix.hpp"
#include "core/error.hpp"
#include "core/fit_result.hpp"
#include "core/model.hpp"
#include "core/try.hpp"
#include "inference/mle/diagnostics.hpp"
#include "inference/mle/hessian.hpp"
#include "inference/mle/knot_uncertainties.hpp"
#include "optimize/piece_search.hpp"
#include "optimize/cached_objective.hpp"
#include "optimize/held_hessian.hpp"
#include "optimize/lbfgsb_optimizer.hpp"
#include "optimize/optimization_result.hpp"
#include "platform/background.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"

namespace kr::models::histfactory {
class HistFactoryModel;
struct NllScratch;
}  // namespace kr::models::histfactory
namespace kr::unbinned::model {
class UnbinnedModel;
}

namespace kr::inference::mle {

using kr::optimize::OptimizationResult;
struct RankingEntry;  // ranking.hpp

// Natural scale of each parameter, handed to the minimiser as its preconditioner: the
// width of the parameter's constraint (1 for a Gaussian nuisance parameter, the relative
// uncertainty of a StatError or lumi parameter, 1/sqrt(tau) for a ShapeSys gamma) and 0
// (no scale known) for free parameters. Models without constraint widths give none.
// A model may give the natural scale of each of its parameters itself (a regression the
// inverse spread of its columns, a variance parameter the scale of the data):
// parameter_scales() then gives one positive number per parameter.
// A model may offer scales for a second attempt when a fit in its natural scales does not
// converge (the curvature at the start, where yields and shapes differ by orders of
// magnitude): the run in those scales, then a run in the natural ones from where it ended;
// the lowest value stands.
template <class M>
concept HasRetryScales = requires(const M& m) {
  { m.curvature_scales() } -> std::convertible_to<std::vector<double>>;
};

// A model whose extended likelihood is lowest, along the ray that scales every yield of a
// channel by one factor, where the yields add up to the channel's events gives that point
// for a start (start_from_counts(x)); the fits that begin with Newton steps begin there.
template <class M>
concept HasCountStart = requires(const M& m, std::span<const double> x) {
  { m.start_from_counts(x) } -> std::convertible_to<std::vector<double>>;
};

// A model whose data lie far from unit scale may give the same model on rescaled data
// (unit_scale_view(): none where no rescaling is needed), with maps of the parameters to
// the view (to_view) and of the view's fit or minimum back to the model's units (from_view):
// a full fit or a minimum from a start then runs on the view, where curvatures and
// gradients are of ordinary size.
//
// The contract of the map: to_view is increasing in each coordinate and maps each one on
// its own, so that a box maps to the view's box end by end, except that a coordinate left
// free both ways may take in others (a mixed model's intercept once far covariates are
// centred: an affine shear), an infinite value mapping to itself. A model whose view takes
// in coordinates gives the view for a box (unit_scale_view(bounds): one that maps that box
// end by end, or none); from_view then reads the view's covariance, which the fit keeps for
// it, to give the errors through the map's Jacobian.
template <class M>
concept HasUnitScaleView = requires(const M& m, std::span<const double> x, kr::FitResult& r,
                                    OptimizationResult& o) {
  { m.unit_scale_view() } -> std::convertible_to<std::optional<M>>;
  { m.to_view(x) } -> std::convertible_to<std::vector<double>>;
  m.from_view(r);
  m.from_view(o);
};

// The view for minimising within a box: the model's own choice where it has one.
template <class M>
  requires HasUnitScaleView<M>
std::optional<M> unit_scale_view_within(const M& m, const kr::Bounds& bounds) {
  if constexpr (requires { { m.unit_scale_view(bounds) } -> std::convertible_to<std::optional<M>>; }) {
    return m.unit_scale_view(bounds);
  } else {
    return m.unit_scale_view();
  }
}

using kr::core::HasParameterScales;

template <class M>
std::vector<double> natural_scales(const M& model) {
  if constexpr (HasParameterScales<M>) {
    return model.parameter_scales();
  } else {
    return {};
  }
}
std::vector<double> natural_scales(const kr::models::histfactory::HistFactoryModel& model);

// The knots of a model's NLL: values of single parameters where the slope along them may
// jump (a piecewise interpolation passing from one piece to the next). The minimiser holds
// a parameter on its knot as it holds one on a bound. None by default.
template <class M>
std::vector<kr::optimize::Knot> model_knots(const M&) {
  return {};
}
std::vector<kr::optimize::Knot> model_knots(const kr::models::histfactory::HistFactoryModel& model);

// A variation whose two sides lie on one side of the nominal (a HistoSys in some bin, a
// NormSys factor) turns back at its centre: along its parameter the yield falls (or rises)
// both ways, and the profile along the POI (and along its own parameter) can hold a basin
// on each side of it.
bool has_turning_variation(const kr::models::histfactory::HistFactoryModel& model);
// The parameters of those variations, each once in the order of the model's modifiers, at
// the centre that parts their two sides (the nominal).
std::vector<kr::optimize::Knot> turning_centres(const kr::models::histfactory::HistFactoryModel& model);

// The pieces a model's minimisation is searched across (kr::optimize::search_pieces): its
// knots; a binned model's turning centres too and, where it has one, the line of its POI.
template <class M>
kr::optimize::Pieces model_pieces(const M& model) {
  kr::optimize::Pieces out;
  out.knots = model_knots(model);
  return out;
}
kr::optimize::Pieces model_pieces(const kr::models::histfactory::HistFactoryModel& model);

// Models whose likelihood often has several minima along the path from a start: event
// densities with free tail parameters (a Crystal Ball whose tail and width trade a
// shoulder of the data between them). Their fit also runs the smooth-bounds route from
// the same start (Minuit's bounded coordinates, on which the path crosses the box
// differently) and keeps the lower of the converged minima, when the model says that its
// densities are of that kind (several_minima_likely()). The smooth route runs first; a run
// that settles inside the box there (converged, no parameter on a bound) stands alone.
template <class M>
inline constexpr bool kTryBothBoundRoutes = false;
template <>
inline constexpr bool kTryBothBoundRoutes<kr::unbinned::model::UnbinnedModel> = true;

// What a model may say about the ends of its parameter space (see ParameterEnds):
// guard_bounds() marks parameters whose bounds are numerical guards only, zero_limits()
// those whose lower end is a legitimate limit. A model without them declares neither.
using kr::core::HasGuardBounds;
template <class M>
concept HasZeroLimits = requires(const M& m) {
  { m.zero_limits() } -> std::convertible_to<std::vector<bool>>;
};
// A model whose likelihood has a plateau a run can settle on (a variance component near
// zero) gives, for the point a run reached, the starts from which a fresh run may find a
// better optimum (none when the point is not on the plateau).
template <class M>
concept HasPlateauRestarts = requires(const M& m, std::span<const double> x) {
  { m.plateau_restarts(x) } -> std::convertible_to<std::vector<std::vector<double>>>;
};

// A model whose likelihood is flat over regions that hold no optimum names the region a
// point lies in (flat_note(x), empty elsewhere): a run that converged there has found no
// optimum, and the note says why. Such regions are a plateau where every prediction of a PK
// model vanishes beside the data, the floor of an ordered probit's level probabilities, or
// a ridge where a PK model's peripheral compartment shrinks to nothing (the likelihood is
// that of one compartment fewer, flat in the compartment's exchange rate).
template <class M>
concept HasFlatNote = requires(const M& m, std::span<const double> x) {
  { m.flat_note(x) } -> std::convertible_to<std::string>;
};

// The check of an optimum also tries the nearly flat directions of the Hessian at the end
// point, for every model whose likelihood can have no finite maximum along a combination of
// its parameters (separation: a category whose few observations all fall on one side). A
// model whose likelihood cannot lose its maximum (constraint terms or a proper prior on
// every parameter, a bounded box) declares `static constexpr bool may_separate = false`:
// its minimum-only fits then take no Hessian for the check.
template <class M>
concept MaySeparate = !requires {
  { M::may_separate } -> std::convertible_to<bool>;
} || static_cast<bool>(M::may_separate);

// A model whose data alone can leave its likelihood without a finite maximum (every
// observation censored on the same side) says so in the fits' words (no_maximum_note():
// "no finite maximum: ...", empty where the data allow one). A run within the model's own
// bounds is then not converged, and ends with that note wherever it stopped off the guard
// bounds: on the slope's flat far end (where the generic check finds the objective still or
// nothing left to fall), or stalled along it.
template <class M>
concept HasNoMaximumNote = requires(const M& m) {
  { m.no_maximum_note() } -> std::convertible_to<std::string>;
};

// A model whose data can leave its likelihood without a finite maximum whatever parameters
// a fit holds (events where nothing is expected) says so in the fits' words
// (impossible_data_note(), empty where the data allow a maximum): no fit of it, a profile
// included, is converged.
template <class M>
concept HasImpossibleDataNote = requires(const M& m) {
  { m.impossible_data_note() } -> std::convertible_to<std::string>;
};

// A model may say in its own words what a fit that ends on a guard bound is
// (guard_note(i, value): the parameter's index and where it sits; empty for nothing to say).
template <class M>
concept HasGuardNotes = requires(const M& m, std::size_t i, double v) {
  { m.guard_note(i, v) } -> std::convertible_to<std::string>;
};

// A model whose design has aliased columns (combinations of the columns before them) names
// their coefficients (aliased_coefficients(): empty where the design has full rank) and holds
// them at 0 by equal bounds: the fit is the fit of the full-rank part, and a full fit reports
// the aliased coefficients as NaN, with each one's note as a warning, as R does.
template <class M>
concept HasAliasedCoefficients = requires(const M& m) {
  { m.aliased_coefficients() } -> std::convertible_to<std::span<const kr::core::AliasedCoefficient>>;
};

template <class M>
ParameterEnds parameter_ends(const M& model) {
  ParameterEnds ends;
  if constexpr (HasGuardBounds<M>) ends.guard = model.guard_bounds();
  if constexpr (HasZeroLimits<M>) ends.zero_limit = model.zero_limits();
  return ends;
}

// A model whose Hessian is cheap in closed form and whose nll is convex or nearly so (the
// GLMs) declares `static constexpr bool newton_fit = true`: its fits take the Newton road
// (newton_minimize) unless asked for L-BFGS, and fall back to L-BFGS from where Newton
// stalled.
template <class M>
concept HasNewtonFit = kr::optimize::HasExactHessian<M> && requires {
  { M::newton_fit } -> std::convertible_to<bool>;
} && static_cast<bool>(M::newton_fit);

// A model that gives its Hessian in closed form in the arrow shape of its layout
// (core/arrow_matrix.hpp): a large model's full fit reads its uncertainties, edm and
// warnings from that matrix.
template <class M>
concept HasArrowHessian = requires(const M& m, std::span<const double> x) {
  { m.hessian_nll_arrow(x) } -> std::same_as<Result<kr::core::ArrowMatrix>>;
};

// The roads a fit may take: Auto is Newton for the models that have it, L-BFGS otherwise;
// Lbfgs is L-BFGS for every model.
enum class FitMethod : std::uint8_t { Auto = 0, Lbfgs = 1 };

// Newton's limits: steps (line-search trials included) and Hessians, beyond which the fit
// goes on by L-BFGS.
inline constexpr std::uint64_t kNewtonMaxSteps = 200;
inline constexpr std::uint64_t kNewtonMaxHessians = 50;
// The limits of Newton's walk that begins the fits of event densities with a closed-form
// Hessian: a valley between backgrounds that trade events (an exponential beside a
// Chebyshev series) takes some 200 steps and 100 Hessians, each Hessian about one pass
// over the events.
inline constexpr std::uint64_t kNewtonWalkMaxSteps = 500;
inline constexpr std::uint64_t kNewtonWalkMaxHessians = 150;
// Newton's Hessians before the walk looks for a long flat valley to search along: a few, so
// that a valley between backgrounds is searched before Newton has walked much of it (a
// Gaussian beside an exponential and a Chebyshev series on 10^6 events: 5 Hessians and 10
// steps, against 20 and 60 before the series' slope reaches its bound), and not fewer: the
// search begins where the check fires, and from a point a Newton step further off the
// valley's floor its start floor and first trials cost more than that step. A fit that
// Newton settles on its own may show such a direction at a point still off the valley's
// floor (a double Crystal Ball beside an ARGUS and a Chebyshev series, at its tenth
// Hessian); there the search's first trial finds no floor near the valley and gives way to
// Newton at once.
inline constexpr std::uint64_t kValleyProbeHessians = 5;
// The share of the tolerance below which the Newton run after the valley search takes no
// step past its verdict (still read on a fresh Hessian at its end point): from the search's
// lowest floor it ends within a tenth of the target, and one more step (a value, a gradient
// and a Hessian) would only take the edm lower.
inline constexpr double kValleySettledEdm = 0.1;
// Valley searches in one walk: the first, and one more where the Newton run after it shows
// another long flat valley after a few Hessians of its own (the first valley ended on a
// bound of a series' coefficient, and the backgrounds go on trading events along the
// bound: 200-1000 steps of Newton on 5e4-2e5 events, 70-100 with the second search).
inline constexpr int kValleySearches = 2;

struct MaximumLikelihoodEstimator {
  std::uint64_t max_iter = 1000;
  double tol = 1e-6;
  std::uint64_t m = 0;  // L-BFGS correction pairs; 0 lets the minimiser choose
  bool smooth_bounds = false;
  FitMethod method = FitMethod::Auto;
  // Whether a full fit forms the covariance matrix. A caller that keeps none (Python's
  // FitResult holds the uncertainties only) clears it: a large model's fit then forms no
  // n x n inverse, its uncertainties read from the block factorisation.
  bool covariance = true;

  // The options as a caller sets them: tol must be finite and >= 0 ("tol must be
  // finite and >= 0"), then the minimiser's own checks.
  Result<void> validate() const {
    if (!std::isfinite(tol) || tol < 0.0) return fail(Error::validation("tol must be finite and >= 0"));
    return optimizer().validate();
  }

  // The minimiser every fit of this estimator runs: the four settings copied unchanged,
  // the standard line search.
  kr::optimize::LbfgsbOptimizer optimizer() const noexcept {
    kr::optimize::LbfgsbOptimizer opt;
    opt.max_iter = max_iter;
    opt.tol = tol;
    opt.m = m;
    opt.smooth_bounds = smooth_bounds;
    opt.line_search = kr::optimize::LineSearchMode::Standard;
    return opt;
  }

  // Minimum from the model's start values.
  template <kr::LogDensityModel M>
  Result<OptimizationResult> fit_minimum(const M& model) const {
    const std::vector<double> start = model.parameter_init();
    return fit_minimum_from(model, start);
  }

  // Minimum from the given start values (not clamped here; the minimiser clamps them).
  template <kr::LogDensityModel M>
  Result<OptimizationResult> fit_minimum_from(const M& model, std::span<const double> initial_params) const {
    const std::uint64_t d = static_cast<std::uint64_t>(model.dim());
    if (initial_params.size() != d) {
      return fail(Error::validation("fit_minimum_from: initial_params length " +
                                    std::to_string(initial_params.size()) + " != model.dim() " + std::to_string(d)));
    }
    if constexpr (HasUnitScaleView<M>) {
      if (auto view = model.unit_scale_view()) {
        KR_TRY_ASSIGN(out, fit_minimum_from(*view, view->to_view(initial_params)));
        view->from_view(out);
        return out;
      }
    }
    auto out = fit_minimum_within(model, initial_params, model.parameter_bounds());
    if (!out) return fail(failed_start(model, initial_params, std::move(out.error())));
    return out;
  }

  // The error of a run that failed: where the model has a value at the start and it is not
  // finite, one that names the parameters of the start that make it so (a model's own error
  // there comes back unchanged).
  template <kr::LogDensityModel M>
  kr::Error failed_start(const M& model, std::span<const double> start, kr::Error error) const {
    if (start.size() != static_cast<std::size_t>(model.dim()) || !model.nll(start)) return error;
    const auto value = [&model](std::span<const double> p) {
      auto f = model.nll(p);
      return f ? *f : std::numeric_limits<double>::quiet_NaN();
    };
    auto named = non_finite_start(start, model.parameter_init(), value, [&model] { return model.parameter_names(); });
    return named ? std::move(*named) : std::move(error);
  }

  // Minimum from the given start values inside the given bounds (one pair per parameter,
  // checked by the caller), on the road of fit_minimum_from.
  template <kr::LogDensityModel M>
  Result<OptimizationResult> fit_minimum_within(const M& model, std::span<const double> initial_params,
                                                const Bounds& bounds) const {
    if constexpr (HasUnitScaleView<M>) {
      if (initial_params.size() == bounds.size()) {
        if (auto view = unit_scale_view_within(model, bounds)) return minimum_within_view(*view, initial_params, bounds);
      }
    }
    if constexpr (std::is_same_v<M, kr::models::histfactory::HistFactoryModel>) {
      return histfactory_free_minimum(model, initial_params, bounds);
    }
    return fit_minimum_keeping_hessian(model, initial_params, bounds, nullptr);
  }

  // fit_minimum_within on the model's unit-scale view for the box: the bounds move with the
  // parameters (the view maps that box end by end; see HasUnitScaleView), and the end point
  // comes back inside the caller's bounds (a held value stays that value).
  template <kr::LogDensityModel M>
  Result<OptimizationResult> minimum_within_view(const M& view, std::span<const double> initial_params,
                                                 const Bounds& bounds) const {
    std::vector<double> lo(bounds.size());
    std::vector<double> hi(bounds.size());
    for (std::size_t i = 0; i < bounds.size(); ++i) {
      lo[i] = bounds[i].first;
      hi[i] = bounds[i].second;
    }
    const std::vector<double> view_lo = view.to_view(lo);
    const std::vector<double> view_hi = view.to_view(hi);
    Bounds view_bounds(bounds.size());
    for (std::size_t i = 0; i < bounds.size(); ++i) view_bounds[i] = {view_lo[i], std::fmax(view_lo[i], view_hi[i])};
    KR_TRY_ASSIGN(out, fit_minimum_keeping_hessian(view, view.to_view(initial_params), view_bounds, nullptr));
    view.from_view(out);
    for (std::size_t i = 0; i < bounds.size() && i < out.parameters.size(); ++i) {
      out.parameters[i] = std::fmin(std::fmax(out.parameters[i], bounds[i].first), bounds[i].second);
    }
    return out;
  }

  // fit_minimum_within; the Hessian at the end point, where the check of the optimum
  // computed one, is left in `*hessian` (when given) for the full fit to reuse.
  template <kr::LogDensityModel M>
  Result<OptimizationResult> fit_minimum_keeping_hessian(const M& model, std::span<const double> initial_params,
                                                         const Bounds& bounds,
                                                         std::optional<DenseMatrix>* hessian) const {
    using Prepared = kr::core::PreparedState<M>;
    const kr::optimize::CachedObjective<M, Prepared> objective(model, kr::core::prepare_state(model));
    const std::vector<double> scales = natural_scales(model);
    const kr::optimize::Pieces pieces = model_pieces(model);
    const std::span<const kr::optimize::Knot> knots = pieces.knots;
    Result<OptimizationResult> result = fail(Error::computation("fit did not run"));
    std::optional<OptimizationResult> walked;  // a Newton run that stopped short
    std::span<const double> route_start = initial_params;
    bool done = false;
    if constexpr (HasNewtonFit<M>) {
      if (method == FitMethod::Auto) {
        auto newton = newton_road(objective, initial_params, bounds, scales);
        KR_TRY(newton);
        result = std::move(newton);
        done = true;
      }
    }
    if constexpr (kTryBothBoundRoutes<M>) {
      if (!done && !smooth_bounds && method == FitMethod::Auto && tol > 0.0 && model.several_minima_likely() &&
          model.newton_start_pays()) {
        // Newton steps first, from the yields that match the event count, in the scales of
        // the curvature at that point: a few steps where L-BFGS walks the valley between
        // yields and shape coefficients in hundreds. A converged run stands; any other
        // ending leaves the routes below to run from the point Newton reached.
        std::vector<double> from(initial_params.begin(), initial_params.end());
        if constexpr (HasCountStart<M>) from = model.start_from_counts(from);
        auto newton = newton_in_curvature_scales(objective, from, bounds);
        if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
        if (newton && from != std::vector<double>(initial_params.begin(), initial_params.end())) {
          if (auto f0 = objective.eval(initial_params)) {
            newton->initial_nll = *f0;
            ++newton->n_fev;
          }
        }
        if (newton && newton->converged) {
          result = std::move(*newton);
          done = true;
        } else if (newton && std::isfinite(newton->nll) && newton->nll <= newton->initial_nll) {
          walked = std::move(*newton);
          route_start = walked->parameters;
        }
      }
      if (!done && !smooth_bounds && model.several_minima_likely()) {
        // The smooth-bounds route first; where it did not settle inside the box (not
        // converged, or ended on a bound) the plain route runs from the same start and the
        // lower converged minimum stands.
        auto other = optimizer();
        other.smooth_bounds = true;
        auto smooth = other.minimize(objective, route_start, bounds, scales, pieces);
        if (smooth && smooth->converged && kr::core::n_active_bounds(smooth->parameters, bounds) == 0) {
          result = std::move(smooth);
        } else {
          result = optimizer().minimize(objective, route_start, bounds, scales, pieces);
          KR_TRY(result);
          if (smooth) result = better_of_routes(std::move(*result), std::move(*smooth));
        }
        done = true;
      }
    }
    if (!done) result = optimizer().minimize(objective, route_start, bounds, scales, pieces);
    KR_TRY(result);
    // A route broken off by a cancel may still hand back the point it had reached: nothing
    // more is made of it (the checks below cost passes over the data of their own).
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    if constexpr (HasGuardBounds<M>) {
      // A run from a far start can strand on a guard: from coefficients that put a GLM's
      // mean e^20 off the data the dispersion runs to its guard first, where the slope left
      // in the coefficients is too small to bring them back; a PK model from rates and
      // volumes of 1e-6 takes its clearance to 1e-12. The guard says no optimum only if the
      // model's own start ends there too; the better of the two runs stands.
      if (std::ranges::any_of(on_guard_bounds(result->parameters, bounds, parameter_ends(model)),
                              [](bool b) { return b; })) {
        const std::vector<double> own = kr::optimize::clamp_params(model.parameter_init(), bounds);
        if (own.size() == initial_params.size() && !std::ranges::equal(own, initial_params)) {
          Result<OptimizationResult> again = fail(Error::computation("fit did not run"));
          if constexpr (HasNewtonFit<M>) {
            again = method == FitMethod::Auto ? newton_road(objective, own, bounds, scales)
                                              : optimizer().minimize(objective, own, bounds, scales, pieces);
          } else {
            again = optimizer().minimize(objective, own, bounds, scales, pieces);
          }
          KR_TRY(again);
          result = better_of_routes(std::move(*result), std::move(*again));
        }
      }
    }
    if constexpr (HasRetryScales<M>) {
      if (!result->converged) retry_in_scales(objective, route_start, bounds, model.curvature_scales(), scales,
                                              knots, *result);
    }
    if (walked) {
      // The routes ran from where Newton stopped: its work counts, its start value stays.
      const double initial = walked->initial_nll;
      keep_run(*result, std::move(*walked), /*take=*/false);
      result->initial_nll = initial;
    }
    if constexpr (HasPlateauRestarts<M>) {
      // Runs from the model's restarts; the best end point stands, the work adds up. A
      // restart may itself end on the plateau from a better point (a first run stranded
      // far off): the restarts of the new best point are tried in turn, a few rounds.
      constexpr int kRestartRounds = 4;
      for (int round = 0; round < kRestartRounds; ++round) {
        const std::vector<std::vector<double>> restarts = model.plateau_restarts(result->parameters);
        bool improved = false;
        for (const std::vector<double>& again_from : restarts) {
          if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
          auto again = optimizer().minimize(objective, again_from, bounds, scales, pieces);
          if (again && keep_lower(*result, std::move(*again))) improved = true;
        }
        if (!improved) break;
      }
    }
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    std::optional<DenseMatrix> kept;
    const HessianAt hessian_at = [&]() -> std::optional<DenseMatrix> {
      const std::size_t n = result->parameters.size();
      if (auto held = objective.held_model_hessian(result->parameters)) {
        kept = DenseMatrix{n, n, std::move(*held)};
        return kept;
      }
      auto h = compute_hessian(model, result->parameters);
      if (!h) return std::nullopt;
      kept = *h;
      return kept;
    };
    const ArrowHessianAt arrow_at = [&]() { return arrow_hessian_of(model, result->parameters); };
    check_finite_optimum(
        objective, initial_params, bounds, scales, [&model] { return model.parameter_names(); },
        parameter_ends(model), MaySeparate<M> ? &hessian_at : nullptr, *result,
        MaySeparate<M> && HasArrowHessian<M> ? &arrow_at : nullptr);
    {
      const auto held = result->converged ? objective.held_model_hessian(result->parameters) : std::nullopt;
      check_far_slopes(objective, bounds, scales, [&model] { return model.parameter_names(); }, tol,
                       held ? &*held : nullptr, *result);
    }
    if constexpr (HasFlatNote<M>) {
      if (result->converged) {
        if (std::string note = model.flat_note(result->parameters); !note.empty()) {
          result->converged = false;
          result->message = std::move(note);
        }
      }
    }
    if constexpr (HasNoMaximumNote<M>) {
      // The verdict is of the model's own problem: a profile that holds a parameter (the
      // scale of an interval-censored log-normal) can have a finite conditional optimum.
      // It names the cause of a run's ending wherever the run did not stop on a guard bound
      // (which that verdict names): a converged one, one that stalled down the slope's tail
      // (where the edm falls by a constant factor a step), or one that the generic check
      // found running off.
      // A run on a guard bound beside which the generic check found parameters running off
      // ("no finite maximum: ...") is named by the data's cause too.
      const bool on_guard = std::ranges::any_of(on_guard_bounds(result->parameters, bounds, parameter_ends(model)),
                                                [](bool b) { return b; });
      const bool runs_off_beside = result->message.starts_with("no finite maximum: ");
      if (bounds == model.parameter_bounds() && (!on_guard || runs_off_beside)) {
        if (std::string note = model.no_maximum_note(); !note.empty()) {
          result->converged = false;
          result->message = std::move(note);
        }
      }
    }
    if constexpr (HasImpossibleDataNote<M>) {
      if (std::string note = model.impossible_data_note(); !note.empty()) {
        result->converged = false;
        result->message = std::move(note);
      }
    }
    if constexpr (HasNewtonFit<M> || HasGuardBounds<M>) {
      // A GLM (or a model whose bounds are guards) from a far start can strand short of its
      // optimum in any way, not only on a guard: from coefficients of -50 the means are e^-50
      // off the data, the steps tiny, and the run stalls or its whole move still falls (read
      // as separation); a PK model from volumes of 1e3 stalls where the curvature is 1e-28.
      // Its verdict stands only where the model's own start ends unconverged too; a
      // converged run from there replaces it, the work adding up.
      if (!result->converged) {
        const std::vector<double> own = kr::optimize::clamp_params(model.parameter_init(), bounds);
        if (own.size() == initial_params.size() && !std::ranges::equal(own, initial_params)) {
          std::optional<DenseMatrix> own_kept;
          auto again = fit_minimum_keeping_hessian(model, own, bounds, &own_kept);
          KR_TRY(again);
          if (again->converged) {
            keep_run(*result, std::move(*again), /*take=*/true);
            kept = std::move(own_kept);
          }
        }
      }
    }
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    if (hessian != nullptr && !kept) {
      // The uncertainties are read on the Hessian at the end point: where the run's last
      // closed-form Hessian was taken there (a Newton run's verdict), it is that matrix.
      if (auto held = objective.held_model_hessian(result->parameters)) {
        const std::size_t n = result->parameters.size();
        kept = DenseMatrix{n, n, std::move(*held)};
      }
    }
    if (hessian != nullptr) *hessian = std::move(kept);
    return result;
  }

  // The second attempt of HasRetryScales: a run from the start in `retry` scales, then one
  // in the natural `scales` from where it ended; a lower end point replaces `result`, the
  // work adds up.
  void retry_in_scales(const kr::optimize::ObjectiveFunction& objective, std::span<const double> initial_params,
                       const Bounds& bounds, std::span<const double> retry, std::span<const double> scales,
                       std::span<const kr::optimize::Knot> knots, OptimizationResult& result) const;

  // Newton from x0 in the scales of the curvature there (the diagonal of the closed-form
  // Hessian), with the walk's limits; none where the objective has no Hessian in closed
  // form at x0 (on differences of the gradient each Hessian costs a gradient per
  // parameter, more than L-BFGS takes) or the run fails.
  std::optional<OptimizationResult> newton_in_curvature_scales(const kr::optimize::ObjectiveFunction& objective,
                                                               std::span<const double> x0,
                                                               const Bounds& bounds) const;

  // Newton from the start; a run that stalls goes on by L-BFGS from its end point (the
  // counts add up, the first start's value stays).
  Result<OptimizationResult> newton_road(const kr::optimize::ObjectiveFunction& objective,
                                         std::span<const double> initial_params, const Bounds& bounds,
                                         std::span<const double> scales) const;

  // Hessian of the nll at x: the model's closed form where it has one, otherwise central
  // differences of the model's gradient with steps scaled to each parameter (its natural
  // scale or its size, whichever is larger), the 2n + 1 gradients on the pool.
  template <kr::LogDensityModel M>
  Result<DenseMatrix> compute_hessian(const M& model, std::span<const double> x) const {
    const std::size_t n = x.size();
    // The matrix, the differences it is formed from (or a copy) and the copies the
    // inversion and the warnings take.
    KR_TRY(check_dense_fits(n, 4, "the dense Hessian"));
    if constexpr (kr::optimize::HasExactHessian<M>) {
      auto exact = model.hessian_nll(x);
      if (exact && exact->size() == n * n) return DenseMatrix{n, n, std::move(*exact)};
    }
    const kr::core::PreparedState<M> state = kr::core::prepare_state(model);
    if constexpr (std::is_same_v<M, kr::models::histfactory::HistFactoryModel>) {
      // A binned model without a closed form (a TemplateMorphing modifier) keeps the
      // forward differences it has always had.
      return finite_difference_hessian(
          [&](std::span<const double> p) { return kr::optimize::gradient_on_state(model, state, p); }, x,
          /*concurrent=*/true);
    }
    return central_difference_hessian(
        [&](std::span<const double> p) { return kr::optimize::gradient_on_state(model, state, p); }, x,
        natural_scales(model), model.parameter_bounds());
  }

  // A large model's Hessian in the arrow shape of its layout, where it gives one in closed
  // form (none below the order at which that shape pays, or where the layout has another).
  template <kr::LogDensityModel M>
  static std::optional<kr::core::ArrowMatrix> arrow_hessian_of(const M& model, std::span<const double> x) {
    if constexpr (HasArrowHessian<M>) {
      if (x.size() < kr::core::ArrowMatrix::kMinOrder) return std::nullopt;
      auto h = model.hessian_nll_arrow(x);
      if (h && h->size() == x.size()) return std::move(*h);
    }
    return std::nullopt;
  }

  // That Hessian at a minimum's end point: for a binned model the matrix its polish formed
  // there where it did (the search matrix in that shape is the binned model's Hessian, entry
  // for entry), else a fresh one.
  template <kr::LogDensityModel M>
  static std::optional<kr::core::ArrowMatrix> end_arrow_hessian(const M& model, const OptimizationResult& minimum) {
    if constexpr (std::is_same_v<M, kr::models::histfactory::HistFactoryModel>) {
      const kr::core::ArrowMatrix* held = kr::optimize::held_hessian_at(minimum, minimum.parameters);
      if (held != nullptr && minimum.parameters.size() >= kr::core::ArrowMatrix::kMinOrder) return *held;
    }
    return arrow_hessian_of(model, minimum.parameters);
  }

  // The closed-form Hessian in that shape at any point (for a model that has one).
  template <kr::LogDensityModel M>
  static ArrowHessianFn arrow_hessian_fn(const M& model) {
    if constexpr (HasArrowHessian<M>) {
      return [&model](std::span<const double> p) { return model.hessian_nll_arrow(p); };
    } else {
      return [](std::span<const double>) -> Result<kr::core::ArrowMatrix> {
        return fail(Error::computation("the Hessian is not of the arrow shape"));
      };
    }
  }

  // Full fit from the model's start values.
  template <kr::LogDensityModel M>
  Result<kr::FitResult> fit(const M& model) const {
    const std::vector<double> start = model.parameter_init();
    return fit_from(model, start);
  }

  // From this many parameters a fit's uncertainties are completed on a thread that a
  // cancel can leave behind (a dense factorisation of order 512 takes milliseconds, the
  // thread some microseconds).
  static constexpr std::uint64_t kCancellableCompletion = 512;

  // Full fit from the given start values.
  template <kr::LogDensityModel M>
  Result<kr::FitResult> fit_from(const M& model, std::span<const double> initial_params) const {
    if constexpr (HasAliasedCoefficients<M>) {
      const std::span<const kr::core::AliasedCoefficient> aliased = model.aliased_coefficients();
      if (!aliased.empty() && initial_params.size() == static_cast<std::size_t>(model.dim())) {
        // The start of an aliased coefficient is its held 0 (a caller may hand back the NaN
        // of an earlier fit).
        std::vector<double> start(initial_params.begin(), initial_params.end());
        for (const kr::core::AliasedCoefficient& a : aliased) start[a.index] = 0.0;
        KR_TRY_ASSIGN(out, fit_from_full_rank(model, start));
        mark_aliased(out, aliased);
        return out;
      }
    }
    return fit_from_full_rank(model, initial_params);
  }

  // fit_from with the aliased coefficients (if any) at their held 0.
  template <kr::LogDensityModel M>
  Result<kr::FitResult> fit_from_full_rank(const M& model, std::span<const double> initial_params) const {
    const std::uint64_t d = static_cast<std::uint64_t>(model.dim());
    if (initial_params.size() != d) return fail(fit_minimum_from(model, initial_params).error());
    if constexpr (HasUnitScaleView<M>) {
      if (auto view = model.unit_scale_view()) {
        // The view's covariance is kept for from_view (errors through the map's Jacobian).
        MaximumLikelihoodEstimator keeping = *this;
        keeping.covariance = true;
        const std::vector<double> start = view->to_view(initial_params);
        KR_TRY_ASSIGN(out, keeping.fit_from_full_rank(*view, start));
        view->from_view(out);
        if (!covariance) out.covariance.reset();
        return out;
      }
    }
    const Bounds bounds = model.parameter_bounds();
    std::optional<DenseMatrix> kept;
    auto opt = [&] {
      // A binned model's free minimum comes from its one owner (its Hessian is never kept).
      if constexpr (std::is_same_v<M, kr::models::histfactory::HistFactoryModel>) {
        return histfactory_free_minimum(model, initial_params, bounds);
      } else {
        return fit_minimum_keeping_hessian(model, initial_params, bounds, &kept);
      }
    }();
    if (!opt) return fail(failed_start(model, initial_params, std::move(opt.error())));
    const std::vector<std::string> names = model.parameter_names();
    const std::vector<std::size_t> at_knots = opt->at_knots;
    const ParameterEnds ends = parameter_ends(model);
    const std::vector<bool> on_guard = on_guard_bounds(opt->parameters, bounds, ends);
    std::vector<double> held_at(opt->parameters);
    std::optional<kr::core::ArrowMatrix> arrow;
    if (!kept) arrow = end_arrow_hessian(model, *opt);
    kr::FitResult out;
    if (arrow) {
      out = complete_fit(std::move(*opt), bounds, *arrow, names, true, on_guard, covariance, ends.zero_limit);
    } else if (d >= kCancellableCompletion) {
      // The Hessian of a large model, its factorisations and its inverse (seconds at a few
      // thousand parameters) cannot look for a cancel: they run on a thread of their own,
      // which a cancel leaves behind with copies of what it reads (a binned model's own
      // Hessian is taken there too; other models hand theirs in).
      Result<DenseMatrix> given = kept ? Result<DenseMatrix>(std::move(*kept)) : fail(Error::computation("none"));
      if constexpr (!std::is_same_v<M, HistFactoryModel>) {
        if (!given) given = compute_hessian(model, opt->parameters);
        KR_TRY(given);
      }
      constexpr bool kBinned = std::is_same_v<M, HistFactoryModel>;
      struct NoModel {};
      std::optional<std::conditional_t<kBinned, M, NoModel>> own;
      if constexpr (kBinned) {
        if (!given) own = model;
      }
      auto completed = kr::platform::background::run_cancellable(
          [est = *this, own = std::move(own), given = std::move(given), result = std::move(*opt), bounds, names,
           on_guard, zero_limit = ends.zero_limit]() mutable -> Result<kr::FitResult> {
            Result<DenseMatrix> h = std::move(given);
            if constexpr (kBinned) {
              if (own) h = est.compute_hessian(*own, result.parameters);
            }
            KR_TRY(h);
            // Left behind by a cancel, it stops here rather than take the cores a while.
            if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
            return complete_fit(std::move(result), bounds, *h, names, true, on_guard, zero_limit);
          });
      KR_TRY(completed);
      KR_TRY(*completed);
      out = std::move(**completed);
    } else {
      Result<DenseMatrix> hessian =
          kept ? Result<DenseMatrix>(std::move(*kept)) : compute_hessian(model, opt->parameters);
      KR_TRY(hessian);
      out = complete_fit(std::move(*opt), bounds, *hessian, names, true, on_guard, ends.zero_limit);
    }
    // A dense road forms the inverse to read its diagonal; it keeps it only where asked.
    if (!covariance) out.covariance.reset();
    if (!at_knots.empty() && arrow) {
      KR_TRY(add_knot_uncertainties(out, at_knots, arrow_hessian_fn(model), bounds, natural_scales(model)));
    } else if (!at_knots.empty()) {
      const kr::core::PreparedState<M> state = kr::core::prepare_state(model);
      KR_TRY(add_knot_uncertainties(
          out, at_knots, [&](std::span<const double> p) { return kr::optimize::gradient_on_state(model, state, p); },
          bounds, natural_scales(model)));
    }
    // Why a parameter on a guard has no uncertainty: the model's own words where it has
    // them (what the fit is at that end), else the bound.
    for (std::size_t i = 0; i < on_guard.size(); ++i) {
      if (!on_guard[i]) continue;
      std::string note;
      if constexpr (HasGuardNotes<M>) note = model.guard_note(i, held_at[i]);
      if (note.empty()) {
        note = (i < names.size() ? names[i] : "parameter " + std::to_string(i)) + " at its guard bound " +
               kr::platform::plain_float(held_at[i]) + ": no standard error";
      }
      out.warnings.push_back(std::move(note));
    }
    return out;
  }

  // Fits of the binned model on a caller's scratch (histfactory_fits.cpp). The value comes
  // from the prepared model into reusable buffers, the gradient from the model's fused pass
  // on the prepared state; the objective remembers nothing. Each is searched across the
  // model's pieces as the generic fit is (model_pieces).
  using HistFactoryModel = kr::models::histfactory::HistFactoryModel;
  // The binned model's minimum within `bounds` from `start` (free_fit_owner.cpp): where the
  // POI is free in `bounds`, the one free fit of the model and its data (FreeFit::find on
  // the direct road); else the direct minimisation.
  Result<OptimizationResult> histfactory_free_minimum(const HistFactoryModel& model, std::span<const double> start,
                                                      const Bounds& bounds) const;
  // The full result (uncertainties from the Hessian at the minimum) of a minimum-only fit.
  Result<kr::FitResult> complete_histfactory_fit(const HistFactoryModel& model, OptimizationResult&& minimum) const;
  // The minimum within `bounds` from `start` on the scratch a caller lends for the call (in
  // its slot again afterwards, whatever the outcome; null: a scratch of the call's own). A
  // start or bounds of a length other than the model's dimension is refused, naming this
  // route and the argument.
  Result<OptimizationResult> fit_minimum_histfactory_on_scratch(
      const HistFactoryModel& model, std::span<const double> start, std::span<const Bound> bounds,
      kr::models::histfactory::NllScratch* scratch = nullptr) const;

  // Nuisance-parameter ranking, Poisson toy fits and nominal-yield losses of the binned
  // model (ranking.cpp, toy_fits.cpp, losses.cpp).
  Result<std::vector<RankingEntry>> ranking(const HistFactoryModel& model) const;
  Result<std::vector<RankingEntry>> ranking_with_fit(const HistFactoryModel& model, const kr::FitResult& fit) const;
  static std::vector<double> conditioned_warm_start(const kr::FitResult& fit, std::span<const Bound> bounds,
                                                    std::size_t held, double value);
  // The same with column `held` of the covariance given (n entries; empty: none).
  static std::vector<double> conditioned_warm_start(const kr::FitResult& fit, std::span<const Bound> bounds,
                                                    std::size_t held, double value, std::span<const double> column);
  // Each toy's fit is its free fit on a scratch of its piece; one that does not converge is retried
  // max_retries times (fit_with_retries).
  std::vector<Result<kr::FitResult>> fit_toys(const HistFactoryModel& model, std::span<const double> params,
                                              std::uint64_t n_toys, std::uint64_t seed,
                                              std::uint64_t max_retries = 0) const;
  Result<std::pair<double, std::vector<double>>> q0_like_loss_and_grad_sample_nominal(const HistFactoryModel& model,
                                                                                      std::uint64_t channel_idx,
                                                                                      std::uint64_t sample_idx) const;
  Result<std::pair<double, std::vector<double>>> qmu_like_loss_and_grad_sample_nominal(const HistFactoryModel& model,
                                                                                       std::uint64_t channel_idx,
                                                                                       std::uint64_t sample_idx,
                                                                                       double mu_test) const;

  static std::optional<DenseMatrix> invert_hessian(const DenseMatrix& hessian, std::size_t n) {
    return mle::invert_hessian(hessian, n);
  }
  static std::vector<double> diagonal_uncertainties(const DenseMatrix& hessian, std::size_t n) {
    return mle::diagonal_uncertainties(hessian, n);
  }
};

}  // namespace kr::inference::mle
