#pragma once
// The single-subject compartmental PK models: one subject, one dose at time 0, observed
// concentrations y at times `times`, a residual ErrorModel and an optional LLOQ with its
// policy. nll is the sum of the observation terms at the closed-form concentration;
// grad_nll is analytic except within the coincidence thresholds of the formulas, where
// it takes central differences (concentrations.hpp). Immutable after construction.
//
//   model                          parameters                      start values
//   OneCompartmentOralPkModel      cl, v, ka                       1, 10, 1
//   TwoCompartmentIvPkModel        cl, v1, v2, q                   1, 10, 20, 0.5
//   TwoCompartmentOralPkModel      cl, v1, v2, q, ka               1, 10, 20, 0.5, 1.5
//   ThreeCompartmentIvPkModel      cl, v1, q2, v2, q3, v3          1, 10, 0.5, 20, 0.3, 30
//   ThreeCompartmentOralPkModel    cl, v1, q2, v2, q3, v3, ka      1, 10, 0.5, 20, 0.3, 30, 1.5
//
// Bounds: [0.01, inf) for the inter-compartmental clearances q, q2, q3, [1e-12, inf) for
// every other parameter (bounds guide fits; nll refuses only non-positive or non-finite
// values).

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/fit_result.hpp"
#include "core/model.hpp"
#include "models/pk/error_model.hpp"
#include "optimize/optimization_result.hpp"

namespace kr::models::pk {

enum class PkRoute : std::uint8_t { IvBolus, Oral };

struct OneCptOralSpec {
  static constexpr std::size_t kDim = 3;
  static constexpr PkRoute kRoute = PkRoute::Oral;
  static constexpr std::array<const char*, 3> kNames{"cl", "v", "ka"};
  static constexpr std::array<double, 3> kInit{1.0, 10.0, 1.0};
  static constexpr std::array<double, 3> kLower{1e-12, 1e-12, 1e-12};
};
struct TwoCptIvSpec {
  static constexpr std::size_t kDim = 4;
  static constexpr PkRoute kRoute = PkRoute::IvBolus;
  static constexpr std::array<const char*, 4> kNames{"cl", "v1", "v2", "q"};
  static constexpr std::array<double, 4> kInit{1.0, 10.0, 20.0, 0.5};
  static constexpr std::array<double, 4> kLower{1e-12, 1e-12, 1e-12, 0.01};
};
struct TwoCptOralSpec {
  static constexpr std::size_t kDim = 5;
  static constexpr PkRoute kRoute = PkRoute::Oral;
  static constexpr std::array<const char*, 5> kNames{"cl", "v1", "v2", "q", "ka"};
  static constexpr std::array<double, 5> kInit{1.0, 10.0, 20.0, 0.5, 1.5};
  static constexpr std::array<double, 5> kLower{1e-12, 1e-12, 1e-12, 0.01, 1e-12};
};
struct ThreeCptIvSpec {
  static constexpr std::size_t kDim = 6;
  static constexpr PkRoute kRoute = PkRoute::IvBolus;
  static constexpr std::array<const char*, 6> kNames{"cl", "v1", "q2", "v2", "q3", "v3"};
  static constexpr std::array<double, 6> kInit{1.0, 10.0, 0.5, 20.0, 0.3, 30.0};
  static constexpr std::array<double, 6> kLower{1e-12, 1e-12, 0.01, 1e-12, 0.01, 1e-12};
};
struct ThreeCptOralSpec {
  static constexpr std::size_t kDim = 7;
  static constexpr PkRoute kRoute = PkRoute::Oral;
  static constexpr std::array<const char*, 7> kNames{"cl", "v1", "q2", "v2", "q3", "v3", "ka"};
  static constexpr std::array<double, 7> kInit{1.0, 10.0, 0.5, 20.0, 0.3, 30.0, 1.5};
  static constexpr std::array<double, 7> kLower{1e-12, 1e-12, 0.01, 1e-12, 0.01, 1e-12, 1e-12};
};

// The observations and settings every PK model keeps.
struct PkObservations {
  std::vector<double> times;
  std::vector<double> y;
  double dose = 0.0;
  double bioavailability = 1.0;
  ErrorModel error_model;
  std::optional<double> lloq;
  LloqPolicy lloq_policy = LloqPolicy::Censored;
};

// Construction checks shared by the single-subject models, first failure wins: times
// non-empty, equal lengths, times and y finite and >= 0, dose finite and > 0, (oral)
// bioavailability finite and > 0, the error model, lloq finite and >= 0.
Result<void> validate_observations(const PkObservations& obs, bool oral);

template <class Spec>
class SingleDosePkModel {
 public:
  // Concentrations with a measurement error over positive rates: no direction of separation;
  // the optimum check takes no Hessian (its plateaus have their own notes).
  static constexpr bool may_separate = false;
  static constexpr std::size_t kDim = Spec::kDim;
  static constexpr bool kOral = Spec::kRoute == PkRoute::Oral;

  // IV models.
  static Result<SingleDosePkModel> create(std::vector<double> times, std::vector<double> y, double dose,
                                          ErrorModel error_model, std::optional<double> lloq, LloqPolicy policy)
    requires(!kOral)
  {
    return build({std::move(times), std::move(y), dose, 1.0, error_model, lloq, policy});
  }
  // Oral models (a bioavailability above 1 is accepted).
  static Result<SingleDosePkModel> create(std::vector<double> times, std::vector<double> y, double dose,
                                          double bioavailability, ErrorModel error_model, std::optional<double> lloq,
                                          LloqPolicy policy)
    requires(kOral)
  {
    return build({std::move(times), std::move(y), dose, bioavailability, error_model, lloq, policy});
  }

  // The start the data give (the table's shape at their terminal slope and one-compartment
  // volume, ka from their peak time), in any units; where the data show no peak and decline,
  // the table's start values, for a dose far from the concentrations' units (see
  // unit_scale_view) the volumes and clearances among them times the view's factor.
  std::vector<double> parameter_init() const;
  std::vector<std::string> parameter_names() const { return {Spec::kNames.begin(), Spec::kNames.end()}; }
  kr::core::Bounds parameter_bounds() const;
  // The lower bounds only keep rates and volumes above 0: a fit that ends on one (a series of
  // zeros fitted by an absorption rate of 1e-12) has found no optimum.
  std::vector<bool> guard_bounds() const { return std::vector<bool>(kDim, true); }
  // The rates and volumes' domain, (0, inf) each: what a posterior is sampled on.
  kr::core::Bounds support_bounds() const {
    return kr::core::Bounds(kDim, {0.0, std::numeric_limits<double>::infinity()});
  }
  std::uint64_t dim() const noexcept { return kDim; }
  // The parameters' units where the times or the dose lie far from unit size (empty otherwise).
  std::vector<double> parameter_units() const;
  // Length ("expected N parameters, got {}") and then every value finite and > 0
  // ("params must be finite and > 0").
  Result<double> nll(std::span<const double> params) const;
  Result<std::vector<double>> grad_nll(std::span<const double> params) const;

  // The concentration at every stored time, in order, at parameters the caller checked.
  std::vector<double> predict(std::span<const double> params) const;

  // Why a point holds no optimum where the likelihood is flat there (empty elsewhere): every
  // prediction vanishes beside the data (on_plateau), or a peripheral compartment has all
  // but vanished (ridge_note); the plateau is named first.
  std::string flat_note(std::span<const double> params) const;
  // From a point on the plateau or such a ridge, the default start (none elsewhere).
  std::vector<std::vector<double>> plateau_restarts(std::span<const double> params) const;

  const PkObservations& observations() const noexcept { return obs_; }

  // A dose in units far from those of the concentrations (mg against ng/mL) puts the volumes
  // and clearances orders of magnitude from the start values, and fits from there ended on
  // the 1e-12 guard or, for a dose in ng against mg/L, said converged far from the optimum.
  // Where the natural volume F dose / max y lies beyond 2^+-8 of the start's volume, the
  // model is fitted as the same model with the dose divided by a power of two near that
  // ratio (exact; volumes and clearances move by it, the rates and the likelihood stay).
  // Where the times lie far from unit size, the view also takes them in their unit (exact:
  // the rates move by it). None otherwise.
  std::optional<SingleDosePkModel> unit_scale_view() const;
  // Parameters of the user's model to the view's (volumes and clearances over the factor)
  // and a result of the view's fit back (those parameters, their errors and covariance
  // rows times the factor, their gradient over it).
  std::vector<double> to_view(std::span<const double> params) const;
  void from_view(kr::FitResult& fit) const;
  void from_view(kr::optimize::OptimizationResult& minimum) const;

 private:
  static Result<SingleDosePkModel> build(PkObservations obs);
  // Every predicted concentration below 1e-6 of the largest observed one (at finite
  // parameters > 0; never for data without a positive value): the likelihood is that of
  // zero predictions to rounding, flat in every parameter. Volumes of 1e9 at the start stay
  // there, and rates and volumes of 1e-12 fling the volume to 5e10 on the first step.
  bool on_plateau(std::span<const double> params) const;
  // A peripheral compartment whose volume is below 1e-5 of the central one (at finite
  // parameters > 0): it holds at most that share of the drug, every prediction is that of the
  // model with one compartment fewer to that share, and its exchange rate is not identified.
  // A start that sends the volume down ends there, 300 above the optimum of a subject that two
  // compartments fit, at a ridge of the likelihood and no optimum of it. The note names the
  // compartment (empty elsewhere).
  std::string ridge_note(std::span<const double> params) const;
  // Volumes and clearances scale with the dose's unit; the absorption rate ka does not.
  static constexpr bool scales_with_dose(std::size_t i) { return Spec::kNames[i][0] != 'k'; }
  // Clearances (cl, q, q2, q3) and ka are per unit of time; volumes are not.
  static constexpr bool per_time(std::size_t i) { return Spec::kNames[i][0] != 'v'; }
  // The parameters as the kernels take them, in the times' unit: rates times 2^time_unit_.
  std::array<double, kDim> in_time_unit(std::array<double, kDim> th) const;
  const std::vector<double>& kernel_times() const { return time_unit_ == 0 ? obs_.times : unit_times_; }
  PkObservations obs_;
  double factor_ = 1.0;  // the view's dose is the user's divided by this power of two
  // The predictions are taken in the times' unit where it lies far from unit size: the times
  // divided by 2^time_unit_ (which puts their spread between 8 and 16) and the rates multiplied
  // by it (exact), so that the kernels' equal-rate tests see rates of ordinary size (with the
  // times times 1e100 every rate is 1e-100 per unit, and every prediction took the equal-rate
  // limit). 0 at ordinary times.
  int time_unit_ = 0;
  std::vector<double> unit_times_;
  // A view's parameter i is the user's over view_unit(i): volumes and clearances over the
  // dose's factor_, rates times 2^view_time_unit_ (the user's time unit, 0 when the times
  // were of ordinary size).
  int view_time_unit_ = 0;
  double view_unit(std::size_t i) const;
  // A view's verdict of a run held on guard bounds names each parameter at the view's bound;
  // rewritten at the caller's (cl at 1e-12 was a cl of 1.1e87 per unit of 1e-100 hours).
  void guard_text_from_view(std::string& text) const;
};

using OneCompartmentOralPkModel = SingleDosePkModel<OneCptOralSpec>;
using TwoCompartmentIvPkModel = SingleDosePkModel<TwoCptIvSpec>;
using TwoCompartmentOralPkModel = SingleDosePkModel<TwoCptOralSpec>;
using ThreeCompartmentIvPkModel = SingleDosePkModel<ThreeCptIvSpec>;
using ThreeCompartmentOralPkModel = SingleDosePkModel<ThreeCptOralSpec>;

extern template class SingleDosePkModel<OneCptOralSpec>;
extern template class SingleDosePkModel<TwoCptIvSpec>;
extern template class SingleDosePkModel<TwoCptOralSpec>;
extern template class SingleDosePkModel<ThreeCptIvSpec>;
extern template class SingleDosePkModel<ThreeCptOralSpec>;

}  // namespace kr::models::pk
