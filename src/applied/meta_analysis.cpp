#include "applied/meta_analysis.hpp"

#include <cmath>
#include <string>
#include <utility>

#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include "applied/bootstrap_ci.hpp"
#include "platform/background.hpp"
#include "platform/cancel.hpp"
#include "applied/quiet_policy.hpp"

namespace kr::applied {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;

// Two-sided normal tail 2(1 - Phi(|z|)) = erfc(|z| / sqrt 2): the complement taken directly, so
// that far tails keep their digits instead of cancelling to 0.
double two_sided_p(double z) { return boost::math::erfc(std::fabs(z) / kSqrt2, QuietPolicy()); }

// Upper tail of the chi-squared distribution of Q with df degrees of freedom, taken as the
// regularised upper incomplete gamma function (1 - P loses every digit in the far tail); an
// infinite Q has tail 0.
double chi2_upper(double q, std::uint64_t df) {
  if (q <= 0.0) return 1.0;
  if (std::isinf(q)) return 0.0;
  return boost::math::gamma_q(0.5 * static_cast<double>(df), 0.5 * q, QuietPolicy());
}

struct FixedPart {
  std::vector<double> w;
  double total = 0.0;
  double estimate = 0.0;
  double q = 0.0;
};

FixedPart fixed_part(std::span<const StudyEffect> studies) {
  FixedPart f;
  f.w.reserve(studies.size());
  double wy = 0.0;
  for (const StudyEffect& s : studies) {
    const double w = 1.0 / (s.se * s.se);
    f.w.push_back(w);
    f.total += w;
    wy += w * s.estimate;
  }
  f.estimate = wy / f.total;
  for (std::size_t i = 0; i < studies.size(); ++i) {
    const double d = studies[i].estimate - f.estimate;
    f.q += f.w[i] * d * d;
  }
  return f;
}

Heterogeneity heterogeneity_of(double q, std::uint64_t df) {
  Heterogeneity h;
  h.q = q;
  h.df = df;
  h.p_value = chi2_upper(q, df);
  const double dfd = static_cast<double>(df);
  // (Q - df) / Q tends to 1 as Q grows: an infinite Q (estimates too far apart for their
  // errors to square) is all heterogeneity, not inf / inf.
  h.i_squared = std::isinf(q) ? 100.0 : q > dfd ? 100.0 * (q - dfd) / q : 0.0;
  h.h_squared = q / dfd;
  return h;
}

MetaAnalysisResult pooled(std::span<const StudyEffect> studies, std::span<const double> w, double total,
                          double conf_level, const char* method) {
  const double z_crit = -kSqrt2 * boost::math::erfc_inv(1.0 + conf_level, QuietPolicy());
  double wy = 0.0;
  for (std::size_t i = 0; i < studies.size(); ++i) wy += w[i] * studies[i].estimate;
  MetaAnalysisResult r;
  r.estimate = wy / total;
  r.se = std::sqrt(1.0 / total);
  r.z = r.estimate / r.se;
  r.p_value = two_sided_p(r.z);
  r.ci_lower = r.estimate - z_crit * r.se;
  r.ci_upper = r.estimate + z_crit * r.se;
  r.method = method;
  r.conf_level = conf_level;
  r.k = studies.size();
  r.forest = build_forest(studies, w, total, z_crit);
  return r;
}

}  // namespace

Result<void> validate_inputs(std::span<const StudyEffect> studies, double conf_level) {
  if (studies.size() < 2) return fail(Error::validation("meta-analysis requires at least 2 studies"));
  if (!(conf_level > 0.0 && conf_level < 1.0)) return fail(Error::validation("conf_level must be in (0, 1)"));
  for (std::size_t i = 0; i < studies.size(); ++i) {
    if (!std::isfinite(studies[i].estimate))
      return fail(Error::validation("study " + std::to_string(i) + ": estimate must be finite"));
    if (!(std::isfinite(studies[i].se) && studies[i].se > 0.0))
      return fail(Error::validation("study " + std::to_string(i) + ": se must be positive and finite"));
    // The weight 1 / se^2 must be a positive double: se^2 may neither underflow to 0 nor overflow.
    const double v = studies[i].se * studies[i].se;
    if (!(v > 0.0 && std::isfinite(v)))
      return fail(Error::validation("study " + std::to_string(i) +
                                    ": se^2 leaves the doubles (no finite weight 1/se^2); rescale the estimates and errors"));
  }
  return {};
}

std::vector<ForestRow> build_forest(std::span<const StudyEffect> studies, std::span<const double> weights,
                                    double total_weight, double z_crit) {
  std::vector<ForestRow> rows;
  rows.reserve(studies.size());
  for (std::size_t i = 0; i < studies.size(); ++i) {
    // Each row copies its label: millions of rows take a while, and a cancel ends them (the
    // caller then discards the result).
    if ((i & 0xFFFF) == 0 && kr::platform::cancel::cancelled()) break;
    const StudyEffect& s = studies[i];
    rows.push_back(ForestRow{s.label, s.estimate, s.se, s.estimate - s.se * z_crit, s.estimate + s.se * z_crit,
                             weights[i] / total_weight});
  }
  return rows;
}

// The cancel of a call whose rows (millions of them, each with its label) were made in part:
// they are freed on a thread of their own, not on the way to the caller's KeyboardInterrupt.
Result<MetaAnalysisResult> cancelled_with(MetaAnalysisResult r) {
  kr::platform::background::release(std::move(r.forest), kr::platform::background::kAfterCancel);
  return fail(kr::platform::cancel::cancelled_error());
}

Result<MetaAnalysisResult> meta_fixed(std::span<const StudyEffect> studies, double conf_level) {
  if (auto ok = validate_inputs(studies, conf_level); !ok) return fail(ok.error());
  if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
  const FixedPart f = fixed_part(studies);
  if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
  MetaAnalysisResult r = pooled(studies, f.w, f.total, conf_level, "fixed");
  if (kr::platform::cancel::cancelled()) return cancelled_with(std::move(r));
  r.heterogeneity = heterogeneity_of(f.q, studies.size() - 1);
  return r;
}

Result<MetaAnalysisResult> meta_random(std::span<const StudyEffect> studies, double conf_level) {
  if (auto ok = validate_inputs(studies, conf_level); !ok) return fail(ok.error());
  if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
  const FixedPart f = fixed_part(studies);
  if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
  // sum w - sum w^2 / sum w as sum w (1 - sum (w / sum w)^2): the squares of large weights
  // would overflow.
  double share2 = 0.0;
  for (double w : f.w) share2 += (w / f.total) * (w / f.total);
  const double df = static_cast<double>(studies.size() - 1);
  const double quotient = (f.q - df) / (f.total * (1.0 - share2));
  const double tau2 = std::isnan(quotient) ? 0.0 : std::fmax(0.0, quotient);
  if (!std::isfinite(tau2))
    return fail(Error::computation("the between-study variance overflows (estimates too far apart for their "
                                   "errors); rescale the estimates and errors"));
  std::vector<double> w(studies.size());
  double total = 0.0;
  for (std::size_t i = 0; i < studies.size(); ++i) {
    w[i] = 1.0 / (studies[i].se * studies[i].se + tau2);
    total += w[i];
  }
  if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
  MetaAnalysisResult r = pooled(studies, w, total, conf_level, "random");
  if (kr::platform::cancel::cancelled()) return cancelled_with(std::move(r));
  r.heterogeneity = heterogeneity_of(f.q, studies.size() - 1);
  r.heterogeneity.tau_squared = tau2;
  return r;
}

}  // namespace kr::applied
