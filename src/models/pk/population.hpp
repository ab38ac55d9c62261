#pragma once
// The population one-compartment oral PK model: N subjects, each given the same oral dose
// at time 0, with log-normal random effects on clearance, volume and absorption rate.
// The parameter vector (3N + 6 values) holds
//   cl_pop, v_pop, ka_pop, omega_cl, omega_v, omega_ka,
//   eta_cl[0..N-1], eta_v[0..N-1], eta_ka[0..N-1]
// (omegas are standard deviations), and nll is the joint density of the data and the
// random effects: the observation terms at CL_s = cl_pop exp(eta_cl[s]) (likewise V, KA)
// plus 0.5 eta^2 / omega^2 + ln omega per random effect (no 2 pi constants).
//
// The joint density has no finite maximum (omega -> 0 with every eta -> 0 sends it to
// -inf): the model is for sampling and MAP estimates, not maximum likelihood.
//
// N is bounded by kMaxSubjects so that the parameter vector of 3N + 6 values can always
// be represented and allocated.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"
#include "models/pk/error_model.hpp"

namespace kr::models::pk {

class OneCompartmentOralPkNlmeModel {
 public:
  // As the single-subject models: no direction of separation.
  static constexpr bool may_separate = false;
  static constexpr std::uint64_t kMaxSubjects = 1000000;

  // Checks, first failure wins: times non-empty; equal lengths ("times/y/subject_idx length
  // mismatch: {}, {}, {}"); n_subjects > 0; n_subjects <= kMaxSubjects; every subject
  // index < n_subjects; times and y finite and >= 0; dose and bioavailability finite and
  // > 0; the error model; lloq finite and >= 0.
  static Result<OneCompartmentOralPkNlmeModel> create(std::vector<double> times, std::vector<double> y,
                                                      std::vector<std::uint64_t> subject_idx,
                                                      std::uint64_t n_subjects, double dose, double bioavailability,
                                                      ErrorModel error_model, std::optional<double> lloq,
                                                      LloqPolicy policy);

  // cl_pop 1, v_pop 10, ka_pop 1 and every omega 0.2, the etas 0; for a dose far from the
  // concentrations' units (F dose / max y beyond 2^+-8 of v_pop's 10) the volume and the
  // clearance times a power of two near that ratio, and for times far from unit size (their
  // spread beyond 2^+-8) the clearance and the rate over a power of two near it.
  std::vector<double> parameter_init() const;
  std::vector<std::string> parameter_names() const;
  // The population values above 1e-12 (moved as their start is), the omegas above 1e-12.
  kr::core::Bounds parameter_bounds() const;
  // The lower bounds of the population values and omegas only keep them above 0: a fit that
  // ends on one has found no optimum (the joint density grows without bound as the omegas
  // and the effects shrink together).
  std::vector<bool> guard_bounds() const;
  // A posterior is sampled inside the same bounds: with flat priors its mass grows without
  // end as the omegas shrink towards 0 (the effects' density is then that of no effects),
  // and the guards are what keeps it finite.
  kr::core::Bounds support_bounds() const { return parameter_bounds(); }
  // The units of the start (CL, V and Ka by the powers of two above, the rest 1): empty
  // where they are all 1.
  std::vector<double> parameter_units() const;
  std::uint64_t dim() const noexcept { return 3 * n_subjects_ + 6; }
  std::uint64_t n_subjects() const noexcept { return n_subjects_; }
  // Length ("expected {} parameters, got {}") and the first six values finite and > 0
  // ("population/omega params must be finite and > 0"); the etas are not checked.
  Result<double> nll(std::span<const double> x) const;
  Result<std::vector<double>> grad_nll(std::span<const double> x) const;

 private:
  Result<void> check(std::span<const double> x) const;

  std::vector<double> times_;
  std::vector<double> y_;
  std::vector<std::uint64_t> subject_;
  std::uint64_t n_subjects_ = 0;
  double dose_ = 0.0;
  double bioavailability_ = 1.0;
  ErrorModel error_model_;
  std::optional<double> lloq_;
  LloqPolicy policy_ = LloqPolicy::Censored;
  int volume_unit_ = 0;  // binary exponents of the units the start and bounds move by
  int time_unit_ = 0;
  // The predictions are taken in the time unit: the times divided by 2^time_unit_ and the
  // rates times it (exact), so that the kernels' tests of equal rates, which look at the
  // rates' values, see rates of ordinary size. Empty where the unit is 1.
  std::vector<double> unit_times_;
  const double* kernel_times() const { return unit_times_.empty() ? times_.data() : unit_times_.data(); }
};

}  // namespace kr::models::pk
