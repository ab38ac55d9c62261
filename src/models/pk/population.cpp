/*
 * Validates and holds the data of a population PK model, then evaluates its joint negative
 * log-likelihood and gradient. Creation also picks two binary exponents, one for volume and one
 * for time, which shift the start, the bounds and the parameter units together. Parameters stay in
 * the caller's units; the likelihood and the gradient move the rates into the time unit as they
 * read them, to match the stored times. Both read the same layout: six population values, then
 * three blocks of one effect per subject.
 */
#include "models/pk/population.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "core/unit_scale.hpp"
#include "models/pk/checks.hpp"
#include "models/pk/concentrations.hpp"
#include "models/pk/kernels.hpp"

namespace kr::models::pk {

namespace {

// In the order of the eta blocks, which start at 6, 6 + N and 6 + 2N in the parameter vector.
constexpr const char* kEffects[3] = {"eta_cl[", "eta_v[", "eta_ka["};

}  // namespace

Result<OneCompartmentOralPkNlmeModel> OneCompartmentOralPkNlmeModel::create(
    std::vector<double> times, std::vector<double> y, std::vector<std::uint64_t> subject_idx,
    std::uint64_t n_subjects, double dose, double bioavailability, ErrorModel error_model,
    std::optional<double> lloq, LloqPolicy policy) {
  if (times.empty()) return fail(Error::validation("times must be non-empty"));
  if (y.size() != times.size() || subject_idx.size() != times.size())
    return fail(Error::validation("times/y/subject_idx length mismatch: " + std::to_string(times.size()) + ", " +
                                  std::to_string(y.size()) + ", " + std::to_string(subject_idx.size())));
  if (n_subjects == 0) return fail(Error::validation("n_subjects must be > 0"));
  if (n_subjects > kMaxSubjects)
    return fail(Error::validation("n_subjects must be <= " + std::to_string(kMaxSubjects)));
  if (std::any_of(subject_idx.begin(), subject_idx.end(), [&](std::uint64_t s) { return s >= n_subjects; }))
    return fail(Error::validation("subject_idx must be in [0, n_subjects)"));
  if (!std::all_of(times.begin(), times.end(), nonnegative_finite))
    return fail(Error::validation("times must be finite and >= 0"));
  if (!std::all_of(y.begin(), y.end(), nonnegative_finite)) return fail(Error::validation("y must be finite and >= 0"));
  if (!positive_finite(dose)) return fail(Error::validation("dose must be finite and > 0"));
  if (!positive_finite(bioavailability)) return fail(Error::validation("bioavailability must be finite and > 0"));
  KR_TRY(error_model.validate());
  if (lloq && !nonnegative_finite(*lloq)) return fail(Error::validation("lloq must be finite and >= 0"));
  // Comes last because it reads the error model and lloq, both checked just above.
  KR_TRY(check_log_scale_observations(y, error_model, lloq));
  OneCompartmentOralPkNlmeModel m;
  m.times_ = std::move(times);
  m.y_ = std::move(y);
  m.subject_ = std::move(subject_idx);
  m.n_subjects_ = n_subjects;
  m.dose_ = dose;
  m.bioavailability_ = bioavailability;
  m.error_model_ = error_model;
  m.lloq_ = lloq;
  m.policy_ = policy;
  constexpr int kFarExponent = 8;
  // Read from the member, since y has been moved from by now.
  const double top = *std::max_element(m.y_.begin(), m.y_.end());
  // With every observation 0 there is no ratio to take, and the volume unit stays 1.
  if (top > 0.0) {
    // v_pop's start is 10, 2^3.3: the exponent of F dose / (10 max y) in whole binades.
    const int e = std::ilogb(bioavailability) + std::ilogb(dose) - std::ilogb(top) - 3;
    // With F 1, dose 2^20 and largest y 1, e is 0 + 20 - 0 - 3 = 17, beyond 8, so volumes move by
    // 2^17. With dose 1000 and largest y 4 it is 9 - 2 - 3 = 4, and nothing moves.
    if (std::abs(e) > kFarExponent) m.volume_unit_ = e;
  }
  const double time_unit = kr::core::far_unit(m.times_, kFarExponent);
  m.time_unit_ = time_unit == 1.0 ? 0 : std::ilogb(time_unit);
  if (m.time_unit_ != 0) {
    m.unit_times_ = m.times_;
    for (double& t : m.unit_times_) t = std::ldexp(t, -m.time_unit_);
  }
  return m;
}

std::vector<double> OneCompartmentOralPkNlmeModel::parameter_init() const {
  std::vector<double> x(dim(), 0.0);
  // Clearance is volume over time, so its exponent is the difference of the two; the absorption
  // rate is one over time. For exponents 17 and 10 the start is cl 2^7, v 10 * 2^17 and ka 2^-10.
  const double head[6] = {std::ldexp(1.0, volume_unit_ - time_unit_), std::ldexp(10.0, volume_unit_),
                          std::ldexp(1.0, -time_unit_), 0.2, 0.2, 0.2};
  std::copy(head, head + 6, x.begin());
  return x;
}

std::vector<std::string> OneCompartmentOralPkNlmeModel::parameter_names() const {
  std::vector<std::string> names = {"cl_pop", "v_pop", "ka_pop", "omega_cl", "omega_v", "omega_ka"};
  names.reserve(dim());
  for (const char* effect : kEffects)
    for (std::uint64_t i = 0; i < n_subjects_; ++i) names.push_back(effect + std::to_string(i) + "]");
  return names;
}

kr::core::Bounds OneCompartmentOralPkNlmeModel::parameter_bounds() const {
  constexpr double inf = std::numeric_limits<double>::infinity();
  kr::core::Bounds b(dim(), {-inf, inf});
  for (std::size_t i = 0; i < 6; ++i) b[i] = {1e-12, inf};
  // The same shifts as in parameter_init, so the start keeps its distance from the bound in any
  // unit.
  b[0].first = std::ldexp(1e-12, volume_unit_ - time_unit_);
  b[1].first = std::ldexp(1e-12, volume_unit_);
  b[2].first = std::ldexp(1e-12, -time_unit_);
  return b;
}

std::vector<double> OneCompartmentOralPkNlmeModel::parameter_units() const {
  if (volume_unit_ == 0 && time_unit_ == 0) return {};
  std::vector<double> units(dim(), 1.0);
  units[0] = std::ldexp(1.0, volume_unit_ - time_unit_);
  units[1] = std::ldexp(1.0, volume_unit_);
  units[2] = std::ldexp(1.0, -time_unit_);
  return units;
}

std::vector<bool> OneCompartmentOralPkNlmeModel::guard_bounds() const {
  std::vector<bool> guard(dim(), false);
  std::fill(guard.begin(), guard.begin() + 6, true);
  return guard;
}

Result<void> OneCompartmentOralPkNlmeModel::check(std::span<const double> x) const {
  if (x.size() != dim())
    return fail(Error::validation("expected " + std::to_string(dim()) + " parameters, got " + std::to_string(x.size())));
  // The likelihood takes ln omega and divides by omega^2, and the gradient also divides by the
  // population values, so a zero here could not be evaluated.
  for (std::size_t i = 0; i < 6; ++i)
    if (!positive_finite(x[i])) return fail(Error::validation("population/omega params must be finite and > 0"));
  return {};
}

Result<double> OneCompartmentOralPkNlmeModel::nll(std::span<const double> x) const {
  KR_TRY(check(x));
  const std::uint64_t n = n_subjects_;
  const double* eta_cl = x.data() + 6;
  const double* eta_v = eta_cl + n;
  const double* eta_ka = eta_v + n;
  const ObservationScorer scorer(error_model_, lloq_, policy_);
  const double amount = dose_ * bioavailability_;
  const double* times = kernel_times();
  double sum = 0.0;
  const std::size_t m = times_.size();
  // A subject's rate constants are formed once per run of its observations (the data
  // usually come grouped by subject), not once per observation.
  std::uint64_t current = std::numeric_limits<std::uint64_t>::max();
  double k = 0.0, d = 0.0, lead = 0.0;
  bool limit = false;
  for (std::size_t j = 0; j < m; ++j) {
    const std::uint64_t s = subject_[j];
    // The starting value of current is no valid index, since create demands indices below
    // n_subjects, so the first observation always forms the constants. Ungrouped data only forms
    // them more often.
    if (s != current) {
      current = s;
      // A rate per caller's time times 2^time_unit_ is the rate per time unit, matching
      // kernel_times(); the volume has no time in it and is not shifted.
      const double cl = std::ldexp(x[0] * std::exp(eta_cl[s]), time_unit_);
      const double v = x[1] * std::exp(eta_v[s]);
      const double ka = std::ldexp(x[2] * std::exp(eta_ka[s]), time_unit_);
      k = cl / v;
      d = ka - k;
      lead = ka * (amount / v);
      // As ka nears k the quotient below tends to 0/0; its limit is t.
      limit = std::abs(d) < 1e-10;
    }
    const double t = times[j];
    // expm1 keeps the digits that 1 - exp(-d t) would lose for small d t. Numerator and
    // denominator change sign together, so g stays positive when k exceeds ka. With cl 1, v 10, ka
    // 1, amount 100 and t 2: k is 0.1, d 0.9, lead 10, g about 0.927 and pred about 7.59.
    const double g = limit ? t : -std::expm1(-d * t) / d;
    const double pred = lead * std::exp(-k * t) * g;
    sum += scorer.term(pred, y_[j]);
  }
  for (int e = 0; e < 3; ++e) {
    const double omega = x[3 + e];
    const double ln_omega = std::log(omega);
    const double inv2 = 0.5 / (omega * omega);
    const double* eta = eta_cl + e * n;
    // ln omega counts once per subject, including subjects without observations. An eta of 0.2 at
    // omega 0.2 adds 0.5 + ln 0.2, about -1.11.
    for (std::uint64_t i = 0; i < n; ++i) sum += eta[i] * eta[i] * inv2 + ln_omega;
  }
  return sum;
}

Result<std::vector<double>> OneCompartmentOralPkNlmeModel::grad_nll(std::span<const double> x) const {
  KR_TRY(check(x));
  const std::uint64_t n = n_subjects_;
  std::vector<double> g(dim(), 0.0);
  const double* eta = x.data() + 6;
  const ObservationScorer scorer(error_model_, lloq_, policy_);
  const std::size_t m = times_.size();
  // The subject's kernel is made once per run of its observations, and the run's
  // derivatives in (cl, v, ka) are gathered before they enter the gradient.
  const double* y = y_.data();
  std::size_t j = 0;
  while (j < m) {
    const std::uint64_t s = subject_[j];
    std::size_t end = j + 1;
    while (end < m && subject_[end] == s) ++end;
    // In the time unit: cl ∂/∂cl (and ka ∂/∂ka) are the same there.
    const double cl = std::ldexp(x[0] * std::exp(eta[s]), time_unit_);
    const double v = x[1] * std::exp(eta[n + s]);
    const double ka = std::ldexp(x[2] * std::exp(eta[2 * n + s]), time_unit_);
    // Takes the parameters in the time unit, so it must be given kernel_times() and not the
    // caller's times.
    const auto kernel = detail::GradKernel<detail::OneCptOralFamily>::make({cl, v, ka}, dose_, bioavailability_);
    std::array<double, 3> run{};
    // An ignored observation (weight 0) adds nothing.
    kernel.weighted_sum(kernel_times() + j, end - j, [&](double c, std::size_t k) { return scorer.grad(c, y[j + k]); },
                        run.data());
    // Since cl = cl_pop exp(eta), cl times the derivative in cl is the derivative in eta, and
    // dividing it by cl_pop gives the one in cl_pop. If gcl is 3 and x[0] is 2, g[0] gains 1.5 and
    // the subject's eta slot 3. The product does not depend on the time unit, so x[0] needs no
    // shift.
    const double gcl = cl * run[0];
    const double gv = v * run[1];
    const double gka = ka * run[2];
    g[0] += gcl / x[0];
    g[1] += gv / x[1];
    g[2] += gka / x[2];
    // Added, not assigned, because a subject whose observations are not contiguous comes back in a
    // later run.
    g[6 + s] += gcl;
    g[6 + n + s] += gv;
    g[6 + 2 * n + s] += gka;
    j = end;
  }
  for (std::uint64_t e = 0; e < 3; ++e) {
    const double omega = x[3 + e];
    const double w2 = omega * omega;
    double ss = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
      const double v = eta[e * n + i];
      g[6 + e * n + i] += v / w2;
      ss += v * v;
    }
    // The derivative of n ln omega + ss / (2 omega^2). It vanishes where omega^2 = ss / n: for n
    // 2, ss 0.5 and omega 0.5 it is 4 - 4 = 0.
    g[3 + e] += static_cast<double>(n) / omega - ss / (w2 * omega);
  }
  return g;
}

}  // namespace kr::models::pk
