/*
 * Predicts drug response from concentration and scores observations against it, either directly
 * from the present concentration or through a turnover equation integrated over time. The two
 * direct models check their parameters on creation, then hand a prediction callback to one shared
 * summing helper. The turnover model turns its profile into a concentration lookup, wraps itself
 * and that lookup as a one-dimensional ODE system, and integrates from stop to stop, carrying the
 * response along. Bad input and solver failures come back as error results, and the models hold
 * nothing that changes between calls.
 */
#include "models/pd/pd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "models/pk/checks.hpp"
#include "ode/adaptive/rk45.hpp"

namespace kr::models::pd {

namespace {

using kr::core::fail;
using kr::models::pk::positive_finite;

double clamp_conc(double c) { return c > 0.0 ? c : 0.0; }  // NaN -> 0

// c^g / (c^g + ec50^g) for c = clamp_conc(conc), with ec50_g = ec50^g. When the powers
// overflow (inf / inf) or both underflow (0 / 0), the same fraction as 1 / (1 + (ec50 / c)^g).
double hill_fraction(double c, double ec50, double gamma, double ec50_g) {
  const double p = std::pow(c, gamma);
  const double den = p + ec50_g;
  // With c = 10, ec50 = 5 and gamma = 2 this is 100 / (100 + 25) = 0.8.
  if (den > 0.0 && std::isfinite(den)) return p / den;
  // Must come before the fallback, which divides by c.
  if (c == 0.0) return 0.0;
  // With c = ec50 = 1e200 and gamma = 2 both squares are infinite, yet ec50 / c is 1 and the
  // fraction comes out as 0.5.
  return 1.0 / (1.0 + std::pow(ec50 / c, gamma));
}

// Takes the model as a callback from concentration to predicted response, so both direct-effect
// models share the same checks and sum. The callback gets the raw concentration and must clamp it
// itself.
template <class Predict>
kr::Result<double> sum_terms(std::span<const double> conc, std::span<const double> obs, const ErrorModel& em,
                             Predict&& predict) {
  if (conc.size() != obs.size()) return fail(kr::Error::validation("conc.len() != obs.len()"));
  if (auto ok = kr::models::pk::check_log_scale_observations(obs, em, std::nullopt, "obs", false); !ok) {
    return fail(std::move(ok).error());
  }
  double total = 0.0;
  for (std::size_t i = 0; i < conc.size(); ++i) {
    total += kr::models::pk::observation_nll(predict(conc[i]), obs[i], em, std::nullopt,
                                             kr::models::pk::LloqPolicy::Ignore);
  }
  return total;
}

}  // namespace

kr::Result<EmaxModel> EmaxModel::create(double e0, double emax, double ec50) {
  // A positive ec50 keeps c + ec50 above 0 in predict, so a zero concentration gives e0 and not 0
  // / 0.
  if (!positive_finite(ec50)) return fail(kr::Error::validation("EC50 must be finite and > 0"));
  return EmaxModel(e0, emax, ec50);
}

double EmaxModel::predict(double conc) const {
  const double c = clamp_conc(conc);
  // With e0 = 10, emax = 50 and ec50 = 5, a concentration of 5 gives 10 + 250 / 10 = 35, half of
  // the full effect.
  return e0_ + emax_ * c / (c + ec50_);
}

kr::Result<double> EmaxModel::nll(std::span<const double> conc, std::span<const double> obs,
                                  const ErrorModel& em) const {
  return sum_terms(conc, obs, em, [&](double c) { return predict(c); });
}

kr::Result<SigmoidEmaxModel> SigmoidEmaxModel::create(double e0, double emax, double ec50, double gamma) {
  if (!positive_finite(ec50)) return fail(kr::Error::validation("EC50 must be finite and > 0"));
  // The fraction rises with concentration only for gamma > 0: at 0 it would be 1/2 for any
  // positive c, and a negative gamma would make it fall.
  if (!positive_finite(gamma)) return fail(kr::Error::validation("gamma must be finite and > 0"));
  return SigmoidEmaxModel(e0, emax, ec50, gamma);
}

std::vector<double> SigmoidEmaxModel::predict(std::span<const double> conc) const {
  // Depends on the parameters alone, so it is computed once per call and not per concentration. It
  // may overflow or underflow here; the fallback in hill_fraction handles that.
  const double ec50_g = std::pow(ec50_, gamma_);
  std::vector<double> out;
  out.reserve(conc.size());
  for (const double v : conc) {
    out.push_back(e0_ + emax_ * hill_fraction(clamp_conc(v), ec50_, gamma_, ec50_g));
  }
  return out;
}

kr::Result<double> SigmoidEmaxModel::nll(std::span<const double> conc, std::span<const double> obs,
                                         const ErrorModel& em) const {
  const double ec50_g = std::pow(ec50_, gamma_);
  return sum_terms(conc, obs, em, [&](double v) {
    return e0_ + emax_ * hill_fraction(clamp_conc(v), ec50_, gamma_, ec50_g);
  });
}

// Keeps the order and any duplicate times and checks nothing: simulate tests the order before it
// calls this.
PkPdLink PkPdLink::from_pairs(std::span<const std::pair<double, double>> profile) {
  PkPdLink link;
  link.conc_times.reserve(profile.size());
  link.conc_values.reserve(profile.size());
  for (const auto& [t, c] : profile) {
    link.conc_times.push_back(t);
    link.conc_values.push_back(c);
  }
  return link;
}

double PkPdLink::concentration(double t) const {
  const std::size_t m = conc_times.size();
  if (m == 0) return 0.0;
  // The profile is held flat outside its range. These two returns also leave t strictly between
  // two stored times for the search below.
  if (t <= conc_times.front()) return conc_values.front();
  if (t >= conc_times.back()) return conc_values.back();
  // First stored time >= t; it exists and is not the first (t lies strictly inside).
  const auto it = std::lower_bound(conc_times.begin(), conc_times.end(), t);
  const auto i = static_cast<std::size_t>(it - conc_times.begin());
  // Where an inner time is stored twice (a jump), the search lands on the first copy, so the value
  // before the jump counts at that instant. Just after it, interpolation starts from the last
  // copy.
  if (conc_times[i] == t) return conc_values[i];
  const double t0 = conc_times[i - 1], t1 = conc_times[i];
  const double c0 = conc_values[i - 1], c1 = conc_values[i];
  // Here t0 < t < t1, so the divisor is not 0. Between (2, 10) and (4, 6), t = 3 gives 10 + (-4) *
  // 1 / 2 = 8.
  return c0 + (c1 - c0) * (t - t0) / (t1 - t0);
}

void IdrOdeSystem::rhs(double t, std::span<const double> y, std::span<double> dydt) const {
  dydt[0] = model_.derivative(link_.concentration(t), y[0]);
}

kr::Result<IndirectResponseModel> IndirectResponseModel::create(IdrType type, double kin, double kout,
                                                                double max_effect, double c50) {
  if (!positive_finite(kin)) return fail(kr::Error::validation("kin must be finite and > 0"));
  if (!positive_finite(kout)) return fail(kr::Error::validation("kout must be finite and > 0"));
  if (!positive_finite(c50)) return fail(kr::Error::validation("C50 must be finite and > 0"));
  if (!positive_finite(max_effect)) return fail(kr::Error::validation("max_effect must be finite and > 0"));
  // D approaches max_effect at high concentrations, so an Imax of 1.5 would drive 1 - D down to
  // -0.5 and turn production or loss negative. Stimulation uses 1 + D and needs no upper limit.
  if ((type == IdrType::InhibitProduction || type == IdrType::InhibitLoss) && max_effect > 1.0) {
    return fail(kr::Error::validation("Imax must be in (0, 1] for inhibition models"));
  }
  return IndirectResponseModel(type, kin, kout, max_effect, c50);
}

double IndirectResponseModel::derivative(double conc, double r) const {
  const double c = clamp_conc(conc);
  // D is 0 without drug, and all four equations then reduce to kin - kout r, which is zero at
  // baseline(). With max_effect = 0.5 and c = c50, D is 0.25.
  const double d = max_effect_ * c / (c + c50_);
  switch (type_) {
    case IdrType::InhibitProduction: return kin_ * (1.0 - d) - kout_ * r;
    case IdrType::InhibitLoss: return kin_ - kout_ * (1.0 - d) * r;
    case IdrType::StimulateProduction: return kin_ * (1.0 + d) - kout_ * r;
    // Leaves the switch for the return below it, so the function returns a value on every path.
    case IdrType::StimulateLoss: break;
  }
  return kin_ - kout_ * (1.0 + d) * r;
}

kr::Result<std::vector<double>> IndirectResponseModel::simulate(std::span<const std::pair<double, double>> profile,
                                                                std::span<const double> output_times,
                                                                std::optional<double> r0,
                                                                std::optional<kr::ode::adaptive::OdeOptions> options)
    const {
  if (profile.empty()) return fail(kr::Error::validation("conc_profile must be non-empty"));
  // The concentration lookup is a binary search: it reads only an ascending profile.
  for (std::size_t i = 1; i < profile.size(); ++i) {
    // Written as a negated >= so that a NaN time fails too. Equal neighbouring times pass, which
    // lets a profile hold a jump.
    if (!(profile[i].first >= profile[i - 1].first)) {
      return fail(kr::Error::validation("conc_profile times must be ascending"));
    }
  }
  if (output_times.empty()) return std::vector<double>{};
  const kr::ode::adaptive::OdeOptions opts = options.value_or(kr::ode::adaptive::OdeOptions{
      1e-6, 1e-9, 0.0, 1e-14, std::numeric_limits<double>::infinity(), 100000, true});
  if (auto ok = opts.validate(); !ok) return fail(ok.error());

  const PkPdLink link = PkPdLink::from_pairs(profile);
  // The system holds references to this model and to link, so both must outlive every rk45 call
  // below.
  const IdrOdeSystem system(*this, link);
  const double t0 = profile.front().first;
  double r = r0.value_or(baseline());
  // The run ends at the largest output time, so every time is covered in any order; a NaN
  // output time makes the end NaN and the integrator refuses it, as it refuses an end
  // before the start.
  double t1 = output_times.front();
  // NaN needs its own test: std::max(t1, w) with w NaN returns t1 and would lose it.
  for (const double w : output_times) t1 = (std::isnan(w) || std::isnan(t1)) ? std::nan("") : std::max(t1, w);
  if (!(t1 >= t0) || !std::isfinite(t1) || !std::isfinite(t0)) {
    const double start[1] = {r};
    // Called for its error, so that the caller gets the integrator's own message for a bad range.
    auto refused = kr::ode::adaptive::rk45(system, start, t0, t1, opts);
    if (!refused) return fail(std::move(refused).error());
  }

  // The run stops at every distinct output time after the start, so each is read from the
  // integrated state itself (a straight line between the solver's steps would be off by
  // far more than the tolerance where the response curves), and at every profile time
  // before the end, where the driving concentration has a kink that a step across would
  // resolve poorly.
  std::vector<double> stops;
  for (const double w : output_times)
    if (w > t0) stops.push_back(w);
  for (const auto& point : profile)
    if (point.first > t0 && point.first < t1) stops.push_back(point.first);
  std::sort(stops.begin(), stops.end());
  // Duplicates would ask for runs of zero length. Output times {4, 1, 4} with profile times 0, 2,
  // 6 give the stops 1, 2, 4.
  stops.erase(std::unique(stops.begin(), stops.end()), stops.end());
  std::vector<double> at_stop(stops.size(), r);
  // The first recorded step, whose straight line extends the response before the start.
  double first_dt = 0.0, first_dr = 0.0;
  const double r_start = r;
  double tc = t0;
  for (std::size_t k = 0; k < stops.size(); ++k) {
    // Each run starts from the state the last one ended in, so the stretches join into one
    // solution and the stops must be taken in ascending order.
    const double state[1] = {r};
    auto solved = kr::ode::adaptive::rk45(system, state, tc, stops[k], opts);
    if (!solved) return fail(std::move(solved).error());
    // Only the first run starts at t0. If it records fewer than two points, first_dt stays 0 and
    // earlier output times get the start value.
    if (k == 0 && solved->t.size() >= 2) {
      first_dt = solved->t[1] - solved->t[0];
      first_dr = solved->y[1][0] - solved->y[0][0];
    }
    r = solved->y.back()[0];
    at_stop[k] = r;
    tc = stops[k];
  }

  std::vector<double> out;
  out.reserve(output_times.size());
  for (const double w : output_times) {
    if (w > t0) {
      // An exact hit: w itself was put in stops above, and at_stop runs parallel to it. This
      // restores the caller's order and repeats.
      out.push_back(at_stop[static_cast<std::size_t>(std::lower_bound(stops.begin(), stops.end(), w) -
                                                     stops.begin())]);
    } else if (stops.empty() || std::abs(first_dt) < 1e-30) {
      out.push_back(r_start);
    } else {
      // At w = t0 this is r_start itself. One time unit earlier, with a first step of 0.5 that
      // raised the response by 0.2, it is r_start - 0.4.
      out.push_back(r_start + (w - t0) / first_dt * first_dr);
    }
  }
  return out;
}

kr::Result<double> IndirectResponseModel::nll(std::span<const std::pair<double, double>> profile,
                                              std::span<const double> obs_times, std::span<const double> obs_values,
                                              const ErrorModel& em, std::optional<double> r0) const {
  // simulate returns one response per observation time, so equal lengths keep the index below in
  // range.
  if (obs_times.size() != obs_values.size()) {
    return fail(kr::Error::validation("obs_times.len() != obs_values.len()"));
  }
  // Checked before simulate, so unusable observations fail without the cost of an integration.
  if (auto ok = kr::models::pk::check_log_scale_observations(obs_values, em, std::nullopt, "obs_values", false); !ok) {
    return fail(std::move(ok).error());
  }
  auto responses = simulate(profile, obs_times, r0);
  if (!responses) return fail(std::move(responses).error());
  double total = 0.0;
  for (std::size_t i = 0; i < obs_values.size(); ++i) {
    total += kr::models::pk::observation_nll((*responses)[i], obs_values[i], em, std::nullopt,
                                             kr::models::pk::LloqPolicy::Ignore);
  }
  return total;
}

}  // namespace kr::models::pd
