#pragma once
// Pharmacodynamic models: the Emax and sigmoid (Hill) Emax direct-effect models and the
// indirect-response (turnover) model driven by a concentration profile. Negative (and NaN)
// concentrations act as 0. The likelihoods sum the residual-error terms of the PK models
// over the observations, without any limit of quantification; they do not re-validate the
// error model.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "models/pk/error_model.hpp"
#include "ode/adaptive/ode_system.hpp"

namespace kr::models::pd {

using kr::models::pk::ErrorModel;

class EmaxModel {
 public:
  // "EC50 must be finite and > 0"; e0 and emax are not checked.
  static kr::Result<EmaxModel> create(double e0, double emax, double ec50);
  // e0 + emax c / (c + ec50), c = max(C, 0).
  double predict(double conc) const;
  // "conc.len() != obs.len()"; 0 for no data.
  kr::Result<double> nll(std::span<const double> conc, std::span<const double> obs, const ErrorModel& em) const;

  double e0() const noexcept { return e0_; }
  double emax() const noexcept { return emax_; }
  double ec50() const noexcept { return ec50_; }

 private:
  EmaxModel(double e0, double emax, double ec50) : e0_(e0), emax_(emax), ec50_(ec50) {}
  double e0_, emax_, ec50_;
};

class SigmoidEmaxModel {
 public:
  // "EC50 must be finite and > 0", then "gamma must be finite and > 0".
  static kr::Result<SigmoidEmaxModel> create(double e0, double emax, double ec50, double gamma);
  // e0 + emax c^gamma / (c^gamma + ec50^gamma), c = max(C, 0).
  std::vector<double> predict(std::span<const double> conc) const;
  kr::Result<double> nll(std::span<const double> conc, std::span<const double> obs, const ErrorModel& em) const;

 private:
  SigmoidEmaxModel(double e0, double emax, double ec50, double gamma)
      : e0_(e0), emax_(emax), ec50_(ec50), gamma_(gamma) {}
  double e0_, emax_, ec50_, gamma_;
};

enum class IdrType : std::uint8_t {
  InhibitProduction = 0,    // type I:   dR/dt = kin (1 - D) - kout R
  InhibitLoss = 1,          // type II:  dR/dt = kin - kout (1 - D) R
  StimulateProduction = 2,  // type III: dR/dt = kin (1 + D) - kout R
  StimulateLoss = 3,        // type IV:  dR/dt = kin - kout (1 + D) R
};

// The concentration profile, as given: times expected ascending.
struct PkPdLink {
  std::vector<double> conc_times;
  std::vector<double> conc_values;

  static PkPdLink from_pairs(std::span<const std::pair<double, double>> profile);
  // The first value at or before the first time, the last at or after the last, linear
  // interpolation between (binary search); 0 for an empty profile.
  double concentration(double t) const;
};

class IndirectResponseModel;

// The response equation with D = max_effect c / (c + c50), c = max(C(t), 0).
class IdrOdeSystem final : public kr::ode::adaptive::OdeSystem {
 public:
  IdrOdeSystem(const IndirectResponseModel& model, const PkPdLink& link) : model_(model), link_(link) {}
  std::uint64_t ndim() const override { return 1; }
  void rhs(double t, std::span<const double> y, std::span<double> dydt) const override;

 private:
  const IndirectResponseModel& model_;
  const PkPdLink& link_;
};

class IndirectResponseModel {
 public:
  // Checks kin, kout, c50, max_effect (each finite and > 0), then max_effect <= 1 for the
  // two inhibition types.
  static kr::Result<IndirectResponseModel> create(IdrType type, double kin, double kout, double max_effect,
                                                  double c50);

  // The response at each output time, in the given order: integrated with rk45 from the
  // first profile time (R = r0, else kin / kout) up to the largest output time, stopping at
  // every output time (so that each is the integrated state) and at every profile time (a
  // kink of the driving concentration); an output time before the
  // start gets the linear extension of the first step. The profile must be non-empty with
  // ascending times. Default options: rtol 1e-6, atol 1e-9, automatic first step, h_min
  // 1e-14, 100000 steps per stretch between output times.
  kr::Result<std::vector<double>> simulate(std::span<const std::pair<double, double>> profile,
                                           std::span<const double> output_times, std::optional<double> r0 = {},
                                           std::optional<kr::ode::adaptive::OdeOptions> options = {}) const;

  // "obs_times.len() != obs_values.len()", then simulate with default options and the sum
  // of the error-model terms.
  kr::Result<double> nll(std::span<const std::pair<double, double>> profile, std::span<const double> obs_times,
                         std::span<const double> obs_values, const ErrorModel& em,
                         std::optional<double> r0 = {}) const;

  double baseline() const noexcept { return kin_ / kout_; }
  double derivative(double conc, double r) const;

 private:
  IndirectResponseModel(IdrType type, double kin, double kout, double max_effect, double c50)
      : type_(type), kin_(kin), kout_(kout), max_effect_(max_effect), c50_(c50) {}
  IdrType type_;
  double kin_, kout_, max_effect_, c50_;
};

}  // namespace kr::models::pd
