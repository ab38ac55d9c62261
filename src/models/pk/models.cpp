#include "models/pk/models.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <optional>
#include <array>

#include "core/unit_scale.hpp"
#include "platform/number_text.hpp"
#include "models/pk/checks.hpp"
#include "models/pk/kernels.hpp"

namespace kr::models::pk {

namespace {

template <class Spec>
struct FamilyOf;
template <>
struct FamilyOf<OneCptOralSpec> {
  using type = detail::OneCptOralFamily;
};
template <>
struct FamilyOf<TwoCptIvSpec> {
  using type = detail::TwoCptIvFamily;
};
template <>
struct FamilyOf<TwoCptOralSpec> {
  using type = detail::TwoCptOralFamily;
};
template <>
struct FamilyOf<ThreeCptIvSpec> {
  using type = detail::ThreeCptIvFamily;
};
template <>
struct FamilyOf<ThreeCptOralSpec> {
  using type = detail::ThreeCptOralFamily;
};

// The parameter vector as an array, after the length and positivity checks.
template <std::size_t N>
Result<std::array<double, N>> checked_params(std::span<const double> p) {
  if (p.size() != N)
    return fail(Error::validation("expected " + std::to_string(N) + " parameters, got " + std::to_string(p.size())));
  std::array<double, N> th{};
  for (std::size_t i = 0; i < N; ++i) {
    if (!positive_finite(p[i])) return fail(Error::validation("params must be finite and > 0"));
    th[i] = p[i];
  }
  return th;
}

}  // namespace

Result<void> validate_observations(const PkObservations& obs, bool oral) {
  if (obs.times.empty()) return fail(Error::validation("times must be non-empty"));
  if (obs.times.size() != obs.y.size())
    return fail(Error::validation("times/y length mismatch: " + std::to_string(obs.times.size()) + " vs " +
                                  std::to_string(obs.y.size())));
  if (!std::all_of(obs.times.begin(), obs.times.end(), nonnegative_finite))
    return fail(Error::validation("times must be finite and >= 0"));
  if (!std::all_of(obs.y.begin(), obs.y.end(), nonnegative_finite))
    return fail(Error::validation("y must be finite and >= 0"));
  if (!positive_finite(obs.dose)) return fail(Error::validation("dose must be finite and > 0"));
  if (oral && !positive_finite(obs.bioavailability))
    return fail(Error::validation("bioavailability must be finite and > 0"));
  KR_TRY(obs.error_model.validate());
  if (obs.lloq && !nonnegative_finite(*obs.lloq)) return fail(Error::validation("lloq must be finite and >= 0"));
  return check_log_scale_observations(obs.y, obs.error_model, obs.lloq);
}

template <class Spec>
Result<SingleDosePkModel<Spec>> SingleDosePkModel<Spec>::build(PkObservations obs) {
  KR_TRY(validate_observations(obs, kOral));
  SingleDosePkModel m;
  m.obs_ = std::move(obs);
  constexpr int kFarExponent = 8;
  // Far times are taken in the unit in which their spread lies between 2^3 and 2^4, that of a
  // day's samples in hours, for which the table's start is made. In the unit of the spread
  // itself (1 to 2) the start's rates were 8 to 16 times slower than that, and fits from it
  // ended on a guard bound where the same data in hours converged from the table's start.
  constexpr int kSpreadExponent = 3;
  const double time_unit = kr::core::far_unit(m.obs_.times, kFarExponent);
  m.time_unit_ = time_unit == 1.0 ? 0 : std::ilogb(time_unit) - kSpreadExponent;
  if (m.time_unit_ != 0) {
    m.unit_times_ = m.obs_.times;
    for (double& t : m.unit_times_) t = std::ldexp(t, -m.time_unit_);
  }
  return m;
}

template <class Spec>
std::array<double, SingleDosePkModel<Spec>::kDim> SingleDosePkModel<Spec>::in_time_unit(
    std::array<double, kDim> th) const {
  if (time_unit_ != 0)
    for (std::size_t i = 0; i < kDim; ++i)
      if (per_time(i)) th[i] = std::ldexp(th[i], time_unit_);
  return th;
}

template <class Spec>
std::vector<double> SingleDosePkModel<Spec>::parameter_units() const {
  if (time_unit_ == 0) return {};
  const auto view = unit_scale_view();
  std::vector<double> units(kDim, 1.0);
  for (std::size_t i = 0; i < kDim; ++i) {
    if (view && scales_with_dose(i)) units[i] = view->factor_;
    if (per_time(i)) units[i] = std::ldexp(units[i], -time_unit_);
  }
  return units;
}

template <class Spec>
kr::core::Bounds SingleDosePkModel<Spec>::parameter_bounds() const {
  kr::core::Bounds b;
  b.reserve(kDim);
  for (std::size_t i = 0; i < kDim; ++i)
    b.emplace_back(per_time(i) ? std::ldexp(Spec::kLower[i], -time_unit_) : Spec::kLower[i],
                   std::numeric_limits<double>::infinity());
  return b;
}

template <class Spec>
Result<double> SingleDosePkModel<Spec>::nll(std::span<const double> params) const {
  using Fam = typename FamilyOf<Spec>::type;
  KR_TRY_ASSIGN(th, checked_params<kDim>(params));
  const auto kernel = Fam::template make<double>(in_time_unit(th), obs_.dose, obs_.bioavailability);
  const ObservationScorer scorer(obs_.error_model, obs_.lloq, obs_.lloq_policy);
  const std::vector<double>& times = kernel_times();
  const std::size_t n = std::min(times.size(), obs_.y.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += scorer.term(kernel.at(times[i]), obs_.y[i]);
  return sum;
}

template <class Spec>
Result<std::vector<double>> SingleDosePkModel<Spec>::grad_nll(std::span<const double> params) const {
  using Fam = typename FamilyOf<Spec>::type;
  KR_TRY_ASSIGN(th, checked_params<kDim>(params));
  std::vector<double> g(kDim, 0.0);
  const std::size_t n = std::min(obs_.times.size(), obs_.y.size());
  if (n == 0) return g;
  const auto kernel = detail::GradKernel<Fam>::make(in_time_unit(th), obs_.dose, obs_.bioavailability);
  const ObservationScorer scorer(obs_.error_model, obs_.lloq, obs_.lloq_policy);
  const double* y = obs_.y.data();
  // An ignored observation (weight 0) adds nothing.
  kernel.weighted_sum(kernel_times().data(), n, [&](double c, std::size_t i) { return scorer.grad(c, y[i]); },
                      g.data());
  // The kernels' rates are the user's times 2^time_unit_.
  if (time_unit_ != 0)
    for (std::size_t i = 0; i < kDim; ++i)
      if (per_time(i)) g[i] = std::ldexp(g[i], time_unit_);
  return g;
}

template <class Spec>
std::vector<double> SingleDosePkModel<Spec>::predict(std::span<const double> params) const {
  using Fam = typename FamilyOf<Spec>::type;
  std::array<double, kDim> th{};
  std::copy_n(params.begin(), std::min(params.size(), kDim), th.begin());
  const auto kernel = Fam::template make<double>(in_time_unit(th), obs_.dose, obs_.bioavailability);
  std::vector<double> out;
  out.reserve(obs_.times.size());
  for (double t : kernel_times()) out.push_back(kernel.at(t));
  return out;
}

template <class Spec>
bool SingleDosePkModel<Spec>::on_plateau(std::span<const double> params) const {
  constexpr double kVanishing = 1e-6;
  if (params.size() != kDim) return false;
  for (const double v : params) {
    if (!(std::isfinite(v) && v > 0.0)) return false;
  }
  double top = 0.0;
  for (const double v : obs_.y) top = std::fmax(top, v);
  if (!(top > 0.0) || !std::isfinite(top)) return false;
  for (const double c : predict(params)) {
    if (!(std::fabs(c) < kVanishing * top)) return false;
  }
  return true;
}

template <class Spec>
std::string SingleDosePkModel<Spec>::ridge_note(std::span<const double> params) const {
  constexpr double kVanishing = 1e-5;
  if (params.size() != kDim) return {};
  for (const double v : params) {
    if (!(std::isfinite(v) && v > 0.0)) return {};
  }
  // Index 1 is the central volume; each peripheral one follows its exchange rate (q2 v2, q3
  // v3), or precedes it in the two-compartment models (v2 q).
  double last = 0.0;
  for (const double t : obs_.times) last = std::fmax(last, t);
  for (std::size_t i = 2; i < kDim; ++i) {
    if (Spec::kNames[i][0] != 'v') continue;
    const std::size_t q = Spec::kNames[i - 1][0] == 'q' ? i - 1 : i + 1;
    if (params[i] < kVanishing * params[1]) {
      return std::string("stopped on a ridge: the peripheral volume ") + Spec::kNames[i] + " is " +
             platform::sci_float(params[i] / params[1], 1) + " of " + Spec::kNames[1] + ", so that " +
             Spec::kNames[q] + " is not identified and the likelihood is that of one compartment fewer";
    }
    // The other end of the same ridge: a peripheral compartment so large beside its exchange
    // that nothing it takes up comes back within the observations is a sink, an elimination
    // of clearance q beside cl.
    const double back = params[q] / params[i];
    if (back * last < kVanishing) {
      return std::string("stopped on a ridge: the peripheral volume ") + Spec::kNames[i] + " gives back " +
             Spec::kNames[q] + " / " + Spec::kNames[i] + " = " + platform::sci_float(back, 1) +
             " of its amount per unit of time, nothing within the observations, so that " + Spec::kNames[i] +
             " is not identified and the likelihood is that of one compartment fewer";
    }
  }
  return {};
}

namespace {

// The first observation time after the dose (none: 0).
double first_time_after_dose(const std::vector<double>& times) {
  double first = 0.0;
  for (double t : times) {
    if (t > 0.0 && (first == 0.0 || t < first)) first = t;
  }
  return first;
}

// What one compartment makes of the data, in their own units: the elimination rate k from the
// terminal slope (the last three quantified points after the peak), for an oral dose the
// absorption rate from the observed peak time (t_max = ln(ka / k) / (ka - k), ka > k), and the
// volume from the peak concentration. Absent where the data show no peak and decline.
struct OneCptDataStart {
  double k = 0.0;
  double v = 0.0;
  double ka = 0.0;
};

std::optional<OneCptDataStart> one_cpt_data_start(const PkObservations& obs, bool oral) {
  std::vector<std::pair<double, double>> pts;
  for (std::size_t i = 0; i < obs.times.size(); ++i) {
    const double y = obs.y[i];
    if (y > 0.0 && !(obs.lloq && *obs.lloq > y)) pts.emplace_back(obs.times[i], y);
  }
  std::sort(pts.begin(), pts.end());
  if (pts.size() < 3) return std::nullopt;
  std::size_t peak = 0;
  for (std::size_t i = 1; i < pts.size(); ++i) {
    if (pts[i].second > pts[peak].second) peak = i;
  }
  const double t_max = pts[peak].first;
  const double c_max = pts[peak].second;
  const std::size_t after = pts.size() - 1 - peak;
  if (!(t_max > 0.0) || after < 2) return std::nullopt;
  const std::size_t from = pts.size() - std::min<std::size_t>(after, 3);
  double mt = 0.0, ml = 0.0;
  const double n = static_cast<double>(pts.size() - from);
  for (std::size_t i = from; i < pts.size(); ++i) {
    mt += pts[i].first / n;
    ml += std::log(pts[i].second) / n;
  }
  double sxy = 0.0, sxx = 0.0;
  for (std::size_t i = from; i < pts.size(); ++i) {
    sxy += (pts[i].first - mt) * (std::log(pts[i].second) - ml);
    sxx += (pts[i].first - mt) * (pts[i].first - mt);
  }
  const double k = -sxy / sxx;
  if (!(std::isfinite(k) && k > 0.0)) return std::nullopt;
  OneCptDataStart out{k, 0.0, 0.0};
  if (!oral) {
    // A bolus: the peak is the terminal line's value there.
    out.v = obs.dose * std::exp(-k * t_max) / c_max;
  } else {
    // ln(ka / k) / (ka - k) falls from 1 / k (ka at k) towards 0: a peak at or after 1 / k is
    // met by an absorption barely faster than the elimination.
    const auto peak_time = [k](double ka) { return std::log(ka / k) / (ka - k); };
    double ka = 2.0 * k;
    if (t_max < peak_time(1.01 * k)) {
      double lo = std::log(1.01 * k), hi = std::log(k * 1e8);
      if (!(peak_time(std::exp(hi)) < t_max)) return std::nullopt;
      for (int it = 0; it < 100; ++it) {
        const double mid = 0.5 * (lo + hi);
        if (peak_time(std::exp(mid)) > t_max) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      ka = std::exp(0.5 * (lo + hi));
    }
    out.ka = ka;
    out.v = obs.bioavailability * obs.dose * ka * (std::exp(-k * t_max) - std::exp(-ka * t_max)) /
            (c_max * (ka - k));
  }
  if (!(std::isfinite(out.v) && out.v > 0.0 && std::isfinite(k * out.v))) return std::nullopt;
  return out;
}

// The slowest disposition rate of the table's start (its terminal slope), in the table's units.
template <class Spec>
double table_terminal_rate() {
  const auto& p = Spec::kInit;
  if constexpr (Spec::kDim - (Spec::kRoute == PkRoute::Oral ? 1 : 0) == 2) {
    return p[0] / p[1];
  } else if constexpr (Spec::kDim - (Spec::kRoute == PkRoute::Oral ? 1 : 0) == 4) {
    return detail::TwoCptRates<double>::make(p[0], p[1], p[2], p[3]).beta;
  } else {
    const auto l = detail::ThreeCptRates<double>::make(p[0], p[1], p[2], p[3], p[4], p[5]).lambda;
    return std::min({l[0], l[1], l[2]});
  }
}

// The start that the data give, in their own units, for every compartment model: the table's
// start with its volumes scaled to the one-compartment volume of the data and its rates to
// their terminal slope (clearances by both), and ka from the observed peak time. The one-
// compartment oral model takes (k v, v, ka) itself.
template <class Spec>
std::optional<std::array<double, Spec::kDim>> data_start(const PkObservations& obs) {
  constexpr bool oral = Spec::kRoute == PkRoute::Oral;
  const auto one = one_cpt_data_start(obs, oral);
  if (!one) return std::nullopt;
  std::array<double, Spec::kDim> start{};
  if constexpr (std::is_same_v<Spec, OneCptOralSpec>) {
    start = {one->k * one->v, one->v, one->ka};
  } else {
    const double volume = one->v / Spec::kInit[1];
    const double rate = one->k / table_terminal_rate<Spec>();
    for (std::size_t i = 0; i < Spec::kDim; ++i) {
      const std::string_view name = Spec::kNames[i];
      if (name == "ka") {
        start[i] = one->ka;
      } else {
        start[i] = Spec::kInit[i] * volume * (name[0] == 'v' ? 1.0 : rate);
      }
    }
  }
  for (double x : start) {
    if (!(std::isfinite(x) && x > 0.0)) return std::nullopt;
  }
  return start;
}

}  // namespace

template <class Spec>
std::string SingleDosePkModel<Spec>::flat_note(std::span<const double> params) const {
  if (on_plateau(params)) {
    return "stopped on a plateau: every prediction vanishes beside the data and the likelihood is flat there";
  }
  if constexpr (std::is_same_v<Spec, OneCptOralSpec>) {
    // An absorption over long before the first observation after the dose: the predictions
    // are those of a bolus, and the likelihood no longer moves with ka.
    constexpr double kSpent = 40.0;
    const double first = first_time_after_dose(obs_.times);
    if (params.size() == kDim && first > 0.0 && params[2] * first > kSpent && params[2] > kSpent * params[0] / params[1]) {
      return "stopped on a plateau: ka is so large that absorption ends long before the first observation, and the "
             "likelihood no longer depends on it";
    }
  }
  return ridge_note(params);
}

template <class Spec>
std::vector<std::vector<double>> SingleDosePkModel<Spec>::plateau_restarts(std::span<const double> params) const {
  if (flat_note(params).empty()) return {};
  return {parameter_init()};
}

template <class Spec>
std::optional<SingleDosePkModel<Spec>> SingleDosePkModel<Spec>::unit_scale_view() const {
  constexpr int kFarExponent = 8;
  double top = 0.0;
  for (double v : obs_.y) top = std::fmax(top, v);
  int e = 0;
  if (top > 0.0) {
    const double natural = obs_.bioavailability * obs_.dose / top;
    if (std::isfinite(natural)) e = std::ilogb(natural / Spec::kInit[1]);
    if (std::abs(e) <= kFarExponent) e = 0;
  }
  if (e == 0 && time_unit_ == 0) return std::nullopt;
  SingleDosePkModel view(*this);
  view.factor_ = std::ldexp(1.0, e);
  view.obs_.dose /= view.factor_;
  // The view's times are in the times' unit, and its rates per that unit.
  if (time_unit_ != 0) {
    view.view_time_unit_ = time_unit_;
    view.obs_.times = unit_times_;
    view.time_unit_ = 0;
    view.unit_times_.clear();
  }
  return view;
}

template <class Spec>
double SingleDosePkModel<Spec>::view_unit(std::size_t i) const {
  const double u = scales_with_dose(i) ? factor_ : 1.0;
  return per_time(i) ? std::ldexp(u, -view_time_unit_) : u;
}

template <class Spec>
std::vector<double> SingleDosePkModel<Spec>::parameter_init() const {
  // The start follows the data, whatever their units: the table's (in hours) left Theoph's
  // one-compartment fits in minutes on the ka plateau, and two- and three-compartment fits in
  // days on a volume's guard.
  if (auto start = data_start<Spec>(obs_)) return {start->begin(), start->end()};
  std::vector<double> init(Spec::kInit.begin(), Spec::kInit.end());
  if (auto view = unit_scale_view())
    for (std::size_t i = 0; i < kDim; ++i)
      if (scales_with_dose(i)) init[i] *= view->factor_;
  if (time_unit_ != 0)
    for (std::size_t i = 0; i < kDim; ++i)
      if (per_time(i)) init[i] = std::ldexp(init[i], -time_unit_);
  return init;
}

template <class Spec>
std::vector<double> SingleDosePkModel<Spec>::to_view(std::span<const double> params) const {
  std::vector<double> out(params.begin(), params.end());
  for (std::size_t i = 0; i < out.size() && i < kDim; ++i) out[i] /= view_unit(i);
  return out;
}

template <class Spec>
void SingleDosePkModel<Spec>::guard_text_from_view(std::string& text) const {
  static constexpr std::string_view kPrefix = "no finite maximum inside the guard bounds: ";
  if (!text.starts_with(kPrefix)) return;
  // The list names each held parameter by its bound, "cl at 0.000000000001, v2 at ...".
  const kr::core::Bounds bounds = parameter_bounds();
  std::string out(kPrefix);
  std::string_view rest = std::string_view(text).substr(kPrefix.size());
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(", "), rest.size());
    std::string item(rest.substr(0, end));
    for (std::size_t i = 0; i < kDim; ++i) {
      const double b = bounds[i].first;
      if (item == std::string(Spec::kNames[i]) + " at " + platform::plain_float(b)) {
        item = std::string(Spec::kNames[i]) + " at " + platform::plain_float(b * view_unit(i));
        break;
      }
    }
    out += item;
    if (end == rest.size()) break;
    out += ", ";
    rest.remove_prefix(end + 2);
  }
  text = std::move(out);
}

template <class Spec>
void SingleDosePkModel<Spec>::from_view(kr::optimize::OptimizationResult& minimum) const {
  for (std::size_t i = 0; i < minimum.parameters.size() && i < kDim; ++i) minimum.parameters[i] *= view_unit(i);
  if (minimum.final_gradient && minimum.final_gradient->size() == kDim)
    for (std::size_t i = 0; i < kDim; ++i) (*minimum.final_gradient)[i] /= view_unit(i);
  guard_text_from_view(minimum.message);
}

template <class Spec>
void SingleDosePkModel<Spec>::from_view(kr::FitResult& fit) const {
  const auto f = [this](std::size_t i) { return view_unit(i); };
  for (std::size_t i = 0; i < fit.parameters.size() && i < kDim; ++i) fit.parameters[i] *= f(i);
  for (std::size_t i = 0; i < fit.uncertainties.size() && i < kDim; ++i) fit.uncertainties[i] *= f(i);
  if (fit.covariance && fit.covariance->size() == kDim * kDim) {
    auto& c = *fit.covariance;
    for (std::size_t r = 0; r < kDim; ++r)
      for (std::size_t q = 0; q < kDim; ++q) c[r * kDim + q] *= f(r) * f(q);
  }
  guard_text_from_view(fit.termination_reason);
  // "cl at its guard bound 0.000000000001: no standard error", at the view's value.
  for (std::string& w : fit.warnings) {
    for (std::size_t i = 0; i < kDim && i < fit.parameters.size(); ++i) {
      const std::string head = std::string(Spec::kNames[i]) + " at its guard bound ";
      if (w.starts_with(head) && w.ends_with(": no standard error")) {
        w = head + platform::plain_float(fit.parameters[i]) + ": no standard error";
        break;
      }
    }
  }
}

template class SingleDosePkModel<OneCptOralSpec>;
template class SingleDosePkModel<TwoCptIvSpec>;
template class SingleDosePkModel<TwoCptOralSpec>;
template class SingleDosePkModel<ThreeCptIvSpec>;
template class SingleDosePkModel<ThreeCptOralSpec>;

}  // namespace kr::models::pk
