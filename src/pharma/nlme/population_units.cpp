/*
 * Chooses power-of-two units for a fit's doses, concentrations and times, scales the data and
 * start into them, and scales the results back. population_units picks the exponents,
 * population_view applies them with a minus sign, and the functions ending in from_view apply them
 * with a plus sign. Both directions take a parameter's exponent from theta_exponent, so they undo
 * each other only with the same kind and units. Results are changed in place, so each mapping back
 * must run once per result.
 */
#include "pharma/nlme/population_units.hpp"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "core/unit_scale.hpp"
#include "pharma/nlme/model_kinds.hpp"

namespace kr::pharma {

namespace {

constexpr int kFarExponent = 8;

int unit_exponent(double unit) { return unit == 1.0 ? 0 : std::ilogb(unit); }

// fmax drops a NaN operand, so NaN entries are skipped, while an infinite one comes through for
// the caller to test. An empty vector gives 0.
double largest_magnitude(const Vector& v) {
  double top = 0.0;
  for (const double x : v) top = std::fmax(top, std::fabs(x));
  return top;
}

bool conc_unit_allowed(const ErrorModel& em) {
  return em.kind == ErrorKind::Additive || em.kind == ErrorKind::Proportional || em.kind == ErrorKind::Combined;
}

// Binary exponent of the factor taking theta_k of the view to the caller's units: a volume
// moves by dose / concentration, a clearance by that over time, a rate by 1 / time. The kinds
// order their parameters CL, V (, Q, V)* and then Ka for the oral ones.
int theta_exponent(ModelKind kind, std::size_t k, const PopulationUnits& u) {
  const std::size_t n = model_kind_size(kind);
  // Ka has to be caught first: its index is even (2, 4 or 6), so the parity rule below would move
  // it as a clearance.
  if (model_kind_is_oral(kind) && k + 1 == n) return -u.time;
  // With dose 10, conc -4 and time 3 a volume moves by 2^14, a clearance by 2^11 and Ka by 2^-3.
  const int volume = u.dose - u.conc;
  return k % 2 == 1 ? volume : volume - u.time;
}

// The residual scale moves with the concentrations where it is additive (sigma of the
// additive model, sigma_add of the combined one).
bool additive_scale(const ErrorModel& em) { return em.kind == ErrorKind::Additive || em.kind == ErrorKind::Combined; }

}  // namespace

std::optional<PopulationUnits> population_units(const PopulationData& data, const ErrorModel& em) {
  PopulationUnits u;
  u.time = unit_exponent(kr::core::far_unit(data.times, kFarExponent));
  if (conc_unit_allowed(em)) u.conc = unit_exponent(kr::core::far_unit(data.y, kFarExponent));
  const double top_dose = largest_magnitude(data.doses);
  const double top_y = largest_magnitude(data.y);
  // ilogb of 0 or infinity returns an extreme int that the subtraction below could overflow, so
  // such data leave the dose unit at 1.
  if (top_dose > 0.0 && top_y > 0.0 && std::isfinite(top_dose) && std::isfinite(top_y)) {
    // The observation's exponent is taken after the concentration unit is removed. A top dose of
    // 1e6 (exponent 19) over a top observation of 2 (exponent 1) with conc 0 gives 18, beyond 8,
    // so the view's top dose is about 3.8.
    const int volume = std::ilogb(top_dose) - (std::ilogb(top_y) - u.conc);
    if (std::abs(volume) > kFarExponent) u.dose = volume;
  }
  if (u.dose == 0 && u.conc == 0 && u.time == 0) return std::nullopt;
  return u;
}

PopulationView population_view(ModelKind kind, const PopulationData& data, const ErrorModel& em,
                               const Vector& theta_init, const std::optional<double>& lloq,
                               const PopulationUnits& units) {
  PopulationView v{data.times, data.y, data.doses, em, theta_init, lloq};
  // The limit is compared with observations, so it has to move by the same exponent as y.
  if (v.lloq) v.lloq = std::ldexp(*lloq, -units.conc);
  for (double& t : v.times) t = std::ldexp(t, -units.time);
  for (double& y : v.y) y = std::ldexp(y, -units.conc);
  for (double& d : v.doses) d = std::ldexp(d, -units.dose);
  if (additive_scale(em)) v.em.a = std::ldexp(em.a, -units.conc);
  for (std::size_t k = 0; k < v.theta_init.size(); ++k)
    v.theta_init[k] = std::ldexp(v.theta_init[k], -theta_exponent(kind, k, units));
  return v;
}

void theta_from_view(ModelKind kind, const PopulationUnits& units, Vector& theta) {
  for (std::size_t k = 0; k < theta.size(); ++k) theta[k] = std::ldexp(theta[k], theta_exponent(kind, k, units));
}

// Both arguments must be in the same units. An observation equal to the limit counts: a limit of
// 0.5 over 0.2, 0.5 and 1.0 gives 2.
std::size_t observations_with_density(const Vector& y, const std::optional<double>& lloq) {
  if (!lloq) return y.size();
  std::size_t n = 0;
  for (const double v : y) n += *lloq > v ? 0 : 1;
  return n;
}

double theta_unit(ModelKind kind, std::size_t k, const PopulationUnits& units) {
  return std::ldexp(1.0, theta_exponent(kind, k, units));
}

void ofv_from_view(const PopulationUnits& units, std::size_t n_obs, double& ofv) {
  // The sentinel is recognised by exact equality, so it must be left untouched; a shift would turn
  // it into an ordinary objective value.
  if (ofv == kOfvSentinel || units.conc == 0) return;
  // For 5 observations and conc 10 this adds 2 * 5 * 10 * ln 2, about 69.3.
  ofv += 2.0 * static_cast<double>(n_obs) * static_cast<double>(units.conc) * std::log(2.0);
}

void result_from_view(ModelKind kind, const ErrorModel& em, const PopulationUnits& units, std::size_t n_obs,
                      FoceResult& r) {
  theta_from_view(kind, units, r.theta);
  ofv_from_view(units, n_obs, r.ofv);
  ofv_from_view(units, n_obs, r.start_ofv);
  // sigma and sigma_init are the first parameter of the start's error model.
  if (additive_scale(em)) {
    r.sigma = std::ldexp(r.sigma, units.conc);
    r.sigma_init = std::ldexp(r.sigma_init, units.conc);
  }
  if (r.covariance_step) {
    CovarianceStepResult& cs = *r.covariance_step;
    const std::size_t n = model_kind_size(kind);
    for (std::size_t k = 0; k < cs.se.size() && k < cs.parameter_names.size(); ++k) {
      // A standard error scales linearly with its parameter, so it takes the same exponent. The
      // first n entries are read as theta by position; later ones are told apart by name, and
      // those other than sigma_add keep their value.
      if (k < n) cs.se[k] = std::ldexp(cs.se[k], theta_exponent(kind, k, units));
      else if (std::string_view(cs.parameter_names[k]) == "sigma_add") cs.se[k] = std::ldexp(cs.se[k], units.conc);
    }
  }
}

}  // namespace kr::pharma

namespace kr::pharma {

void saem_fit_from_view(ModelKind kind, const ErrorModel& em, const PopulationUnits& units, std::size_t n_obs,
                        SaemFit& fit) {
  result_from_view(kind, em, units, n_obs, fit.result);
  for (double& v : fit.diagnostics.ofv_trace) ofv_from_view(units, n_obs, v);
  for (Vector& theta : fit.diagnostics.theta_trace) theta_from_view(kind, units, theta);
}

}  // namespace kr::pharma
