#include "pharma/tools/bioequivalence.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <unordered_map>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include "platform/number_text.hpp"

namespace kr::pharma {

namespace {

using kr::fail;

// Boost.Math reports domain and overflow trouble through errno and a NaN or an infinity
// instead of throwing; the inputs are checked before any call.
using NoThrow = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::errno_on_error>,
    boost::math::policies::pole_error<boost::math::policies::errno_on_error>,
    boost::math::policies::overflow_error<boost::math::policies::errno_on_error>,
    boost::math::policies::evaluation_error<boost::math::policies::errno_on_error>,
    boost::math::policies::rounding_error<boost::math::policies::errno_on_error>>;
using StudentT = boost::math::students_t_distribution<double, NoThrow>;
using ChiSquared = boost::math::chi_squared_distribution<double, NoThrow>;

// The positive half of the 32-point Gauss-Legendre rule on [-1, 1], innermost first.
constexpr std::array<double, 16> kGlNodes = {
    0.04830766568773831, 0.1444719615827965, 0.23928736225213706, 0.33186860228212767,
    0.42135127613063533, 0.5068999089322294, 0.5877157572407623,  0.6630442669302152,
    0.7321821187402897,  0.7944837959679424, 0.84936761373257,    0.8963211557660521,
    0.9349060759377397,  0.9647622555875064, 0.9856115115452684,  0.9972638618494816};
constexpr std::array<double, 16> kGlWeights = {
    0.0965400885147278,  0.09563872007927471, 0.09384439908080451,  0.09117387869576378,
    0.08765209300440378, 0.08331192422694671, 0.07819389578707023,  0.07234579410884834,
    0.06582222277636168, 0.05868409347853556, 0.05099805926237609,  0.042835898022226836,
    0.034273862913021765, 0.025392065309262024, 0.016274394730905743, 0.00701861000947009};

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::numbers::sqrt2); }

// ln Gamma(h) - ((h - 1/2) ln h - h + ln(2 pi) / 2): directly below 10, by its series above.
double stirling_remainder(double h) {
  if (h < 10.0) {
    return boost::math::lgamma(h, NoThrow()) - ((h - 0.5) * std::log(h) - h + 0.5 * std::log(2.0 * std::numbers::pi));
  }
  const double r = 1.0 / h;
  const double r2 = r * r;
  return r * (1.0 / 12.0 - r2 * (1.0 / 360.0 - r2 * (1.0 / 1260.0 - r2 / 1680.0)));
}

// 2 ln(1 + x) - 2x - x^2, by its series (-2x^2 + sum over k >= 3 of 2 (-1)^(k+1) x^k / k)
// where the direct form cancels.
double phi(double x) {
  if (std::fabs(x) >= 0.01) return 2.0 * std::log1p(x) - 2.0 * x - x * x;
  double term = x * x;  // x^k for k = 2, 3, ...
  double sum = -2.0 * term;
  for (int k = 3; k <= 12; ++k) {
    term *= x;
    sum += (k % 2 == 1 ? 2.0 : -2.0) * term / k;
  }
  return sum;
}

bool in_open_unit(double x) { return x > 0.0 && x < 1.0; }
// Each one-sided test runs at level alpha and the interval is the 1 - 2 alpha one: at alpha
// >= 0.5 its bounds cross and both tests pass on any data.
bool tost_alpha_ok(double alpha) { return alpha > 0.0 && alpha < 0.5; }
bool limits_ok(const std::pair<double, double>& l) { return l.first > 0.0 && l.first < l.second; }

Result<void> check_alpha_limits(const BeConfig& config) {
  if (!tost_alpha_ok(config.alpha)) return fail(Error::validation("alpha must be in (0, 0.5)"));
  if (!limits_ok(config.limits)) return fail(Error::validation("limits must satisfy 0 < lower < upper"));
  return {};
}

struct Estimate {
  double pe = 0.0;
  double se = 0.0;
  double df = 0.0;
};

// Mean and sample variance (divisor n - 1).
std::pair<double, double> mean_var(const std::vector<double>& x) {
  const double n = static_cast<double>(x.size());
  double sum = 0.0;
  for (double v : x) sum += v;
  const double m = sum / n;
  double ss = 0.0;
  for (double v : x) ss += (v - m) * (v - m);
  return {m, ss / (n - 1.0)};
}

// Mean, standard error and n - 1 of paired contrasts (NaN standard error for one contrast).
// Contrasts of values up to `scale` in size that agree to within their rounding are equal:
// their spread is rounding, not variability, and the standard error is zero (else an interval
// of width 1e-16 around the mean and t statistics of 1e15 would pass for a result).
Estimate paired(const std::vector<double>& d, double scale) {
  const auto [pe, s2] = mean_var(d);
  const double n = static_cast<double>(d.size());
  double spread = 0.0;
  for (const double v : d) spread = std::fmax(spread, std::fabs(v - pe));
  const bool rounding = spread <= 16.0 * std::numeric_limits<double>::epsilon() * scale;
  return {pe, rounding ? 0.0 : std::sqrt(s2 / n), n - 1.0};
}

// The largest magnitude of the log-values, the scale of the contrasts' rounding.
double value_scale(const BeData& data) {
  double scale = 0.0;
  for (const double v : data.log_value) scale = std::fmax(scale, std::fabs(v));
  return scale;
}

// Subject identifiers in order of first appearance, each mapped to its slot.
struct SubjectSlots {
  std::unordered_map<std::uint64_t, std::size_t> slot;
  std::vector<std::uint64_t> ids;

  std::size_t of(std::uint64_t id) {
    auto [it, fresh] = slot.try_emplace(id, ids.size());
    if (fresh) ids.push_back(id);
    return it->second;
  }
};

Result<Estimate> crossover_2x2(const BeData& data) {
  SubjectSlots slots;
  std::vector<double> test, ref;
  std::vector<char> has_test, has_ref;
  for (std::size_t i = 0; i < data.subject.size(); ++i) {
    const std::size_t s = slots.of(data.subject[i]);
    if (s == test.size()) {
      test.push_back(0.0);
      ref.push_back(0.0);
      has_test.push_back(0);
      has_ref.push_back(0);
    }
    if (data.treatment[i] == 1) {
      test[s] = data.log_value[i];
      has_test[s] = 1;
    } else {
      ref[s] = data.log_value[i];
      has_ref[s] = 1;
    }
  }
  std::vector<double> d;
  d.reserve(test.size());
  for (std::size_t s = 0; s < test.size(); ++s) {
    if (!has_test[s] || !has_ref[s]) {
      return fail(Error::validation("subject " + std::to_string(slots.ids[s]) +
                                    " does not have both Test and Reference observations"));
    }
    d.push_back(test[s] - ref[s]);
  }
  return paired(d, value_scale(data));
}

Result<Estimate> crossover_3x3(const BeData& data) {
  SubjectSlots slots;
  struct Sums {
    double test = 0.0, ref = 0.0;
    std::size_t n_test = 0, n_ref = 0;
  };
  std::vector<Sums> sums;
  for (std::size_t i = 0; i < data.subject.size(); ++i) {
    const std::size_t s = slots.of(data.subject[i]);
    if (s == sums.size()) sums.emplace_back();
    if (data.treatment[i] == 1) {
      sums[s].test += data.log_value[i];
      ++sums[s].n_test;
    } else {
      sums[s].ref += data.log_value[i];
      ++sums[s].n_ref;
    }
  }
  std::vector<double> d;
  for (std::size_t s = 0; s < sums.size(); ++s) {
    if (sums[s].n_test == 0) continue;
    if (sums[s].n_ref == 0) {
      return fail(
          Error::validation("subject " + std::to_string(slots.ids[s]) + " has Test but no Reference observations"));
    }
    d.push_back(sums[s].test / static_cast<double>(sums[s].n_test) -
                sums[s].ref / static_cast<double>(sums[s].n_ref));
  }
  if (d.empty()) return fail(Error::validation("no valid within-subject contrasts for 3x3 design"));
  return paired(d, value_scale(data));
}

Result<Estimate> parallel(const BeData& data) {
  std::vector<double> test, ref;
  for (std::size_t i = 0; i < data.subject.size(); ++i) {
    (data.treatment[i] == 1 ? test : ref).push_back(data.log_value[i]);
  }
  if (test.size() < 2 || ref.size() < 2) {
    return fail(Error::validation("each treatment group must have at least 2 observations in parallel design"));
  }
  const auto [m_t, v_t] = mean_var(test);
  const auto [m_r, v_r] = mean_var(ref);
  const double n_t = static_cast<double>(test.size());
  const double n_r = static_cast<double>(ref.size());
  const double u_t = v_t / n_t;
  const double u_r = v_r / n_r;
  const double df = (u_t + u_r) * (u_t + u_r) / (u_t * u_t / (n_t - 1.0) + u_r * u_r / (n_r - 1.0));
  return Estimate{m_t - m_r, std::sqrt(u_t + u_r), df};
}

}  // namespace

std::string_view conclusion_name(BeConclusion c) {
  switch (c) {
    case BeConclusion::Bioequivalent: return "Bioequivalent";
    case BeConclusion::NotBioequivalent: return "NotBioequivalent";
    case BeConclusion::Inconclusive: break;
  }
  return "Inconclusive";
}

Result<BeResult> average_be(const BeData& data, const BeConfig& config) {
  const std::size_t n = data.subject.size();
  if (n == 0) return fail(Error::validation("BeData must be non-empty"));
  if (data.sequence.size() != n || data.period.size() != n || data.treatment.size() != n ||
      data.log_value.size() != n) {
    return fail(Error::validation("All BeData vectors must have the same length"));
  }
  for (double v : data.log_value) {
    if (!std::isfinite(v)) return fail(Error::validation("log_value must contain only finite values"));
  }
  for (std::uint64_t t : data.treatment) {
    if (t > 1) return fail(Error::validation("treatment must be 0 (Reference) or 1 (Test)"));
  }
  if (auto ok = check_alpha_limits(config); !ok) return fail(ok.error());
  Result<Estimate> est = config.design == BeDesign::Crossover2x2   ? crossover_2x2(data)
                         : config.design == BeDesign::Crossover3x3 ? crossover_3x3(data)
                                                                   : parallel(data);
  if (!est) return fail(est.error());
  return tost_from_pe_se(config, est->pe, est->se, est->df);
}

Result<BeResult> tost_from_pe_se(const BeConfig& config, double pe, double se, double df) {
  if (auto ok = check_alpha_limits(config); !ok) return fail(ok.error());
  if (!(std::isfinite(se) && se > 0.0)) {
    return fail(Error::computation("standard error is zero or non-finite; cannot perform TOST"));
  }
  if (!(std::isfinite(df) && df > 0.0)) {
    return fail(Error::computation("degrees of freedom must be positive and finite"));
  }
  const double lower = config.limits.first;
  const double upper = config.limits.second;
  BeResult r;
  r.pe_log = pe;
  r.se_log = se;
  r.df = df;
  r.t_lower = (pe - std::log(lower)) / se;
  r.t_upper = (pe - std::log(upper)) / se;
  const StudentT t(df);
  r.p_lower = 1.0 - boost::math::cdf(t, r.t_lower);
  r.p_upper = boost::math::cdf(t, r.t_upper);
  const double q = boost::math::quantile(t, 1.0 - config.alpha);
  r.ci_lower = std::exp(pe - q * se);
  r.ci_upper = std::exp(pe + q * se);
  r.geometric_mean_ratio = std::exp(pe);
  if (r.ci_lower >= lower && r.ci_upper <= upper) {
    r.conclusion = BeConclusion::Bioequivalent;
  } else if (r.ci_lower > upper || r.ci_upper < lower) {
    r.conclusion = BeConclusion::NotBioequivalent;
  } else {
    r.conclusion = BeConclusion::Inconclusive;
  }
  return r;
}

Result<void> validate_power_config(const BePowerConfig& config) {
  if (!tost_alpha_ok(config.alpha)) return fail(Error::validation("alpha must be in (0, 0.5)"));
  if (!in_open_unit(config.target_power)) return fail(Error::validation("target_power must be in (0, 1)"));
  if (!(config.cv > 0.0)) return fail(Error::validation("cv must be positive"));
  if (!(config.gmr > 0.0)) return fail(Error::validation("gmr must be positive"));
  if (!limits_ok(config.limits)) return fail(Error::validation("limits must satisfy 0 < lower < upper"));
  return {};
}

Result<double> be_power(std::uint64_t n_total, const BePowerConfig& config) {
  if (auto ok = validate_power_config(config); !ok) return fail(ok.error());
  if (n_total < 2) return fail(Error::validation("n_total must be at least 2"));
  const double n = static_cast<double>(n_total);
  double f = 0.0, df = 0.0;
  switch (config.design) {
    case BeDesign::Crossover2x2:
      if (n_total < 3) return fail(Error::validation("2x2 crossover requires n_total >= 3"));
      f = std::sqrt(2.0 / n);
      df = n - 2.0;
      break;
    case BeDesign::Crossover3x3:
      if (n_total < 4) return fail(Error::validation("3x3 crossover requires n_total >= 4"));
      f = std::sqrt(4.0 / (3.0 * n));
      df = n - 3.0;
      break;
    case BeDesign::Parallel:
      if (n_total < 4) return fail(Error::validation("parallel design requires n_total >= 4"));
      f = std::sqrt(4.0 / n);
      df = n - 2.0;
      break;
  }
  const double sigma_w = std::sqrt(std::log(1.0 + config.cv * config.cv));
  const double se = sigma_w * f;
  const double ln_gmr = std::log(config.gmr);
  const double a = (std::log(config.limits.second) - ln_gmr) / se;
  const double b = (std::log(config.limits.first) - ln_gmr) / se;
  const double t = boost::math::quantile(StudentT(df), 1.0 - config.alpha);
  // The density of S is written about s = 1 (x = s - 1) so that it stays exact at any df:
  // ln g = ln 2 + ln(h)/2 - ln(2 pi)/2 - R(h) + h phi(x) - ln(1 + x), h = df / 2, with R the
  // remainder of Stirling's series for ln Gamma(h) and phi(x) = 2 ln(1 + x) - 2x - x^2.
  // (The plain form h ln h - ln Gamma(h) cancels to nothing beyond df of about 1e12.)
  const double half = df / 2.0;
  const double log_norm =
      std::log(2.0) + 0.5 * std::log(half) - 0.5 * std::log(2.0 * std::numbers::pi) - stirling_remainder(half);
  // The integrand is zero where the acceptance region is empty (s >= s_empty) and
  // negligible outside the central 1 - 2e-15 of the distribution of S. A single 32-point
  // rule over a fixed span misses the peak of g at large df and the kink at s_empty (the
  // power of a 2x2 study of 12 subjects came out 0.143 instead of 0.1485), so the rule runs
  // on four panels of [s_lo, min(s_hi, s_empty)].
  const ChiSquared chi(df);
  const double s_lo = std::sqrt(boost::math::quantile(chi, 1e-15) / df);
  const double s_hi = std::sqrt(boost::math::quantile(boost::math::complement(chi, 1e-15)) / df);
  const double s_empty = (a - b) / (2.0 * t);
  const double x_lo = s_lo - 1.0;
  const double x_top = std::fmin(s_hi, s_empty) - 1.0;
  double power = 0.0;
  constexpr int kPanels = 4;
  const double panel = (x_top - x_lo) / kPanels;
  for (int j = 0; j < kPanels && panel > 0.0; ++j) {
    const double half_width = panel / 2.0;
    const double mid = x_lo + (j + 0.5) * panel;
    for (int side = -1; side <= 1; side += 2) {
      for (std::size_t k = 0; k < kGlNodes.size(); ++k) {
        const double x = mid + side * kGlNodes[k] * half_width;
        const double s = 1.0 + x;
        if (s <= 0.0) continue;
        const double g = std::exp(log_norm + half * phi(x) - std::log1p(x));
        const double inside = std::fmax(0.0, normal_cdf(a - t * s) - normal_cdf(b + t * s));
        power += kGlWeights[k] * half_width * g * inside;
      }
    }
  }
  return std::fmin(1.0, std::fmax(0.0, power));
}

Result<BeSampleSizeResult> be_sample_size(const BePowerConfig& config) {
  if (auto ok = validate_power_config(config); !ok) return fail(ok.error());
  constexpr std::uint64_t kMaxN = 100000;
  const std::uint64_t k = config.design == BeDesign::Crossover3x3 ? 3 : 2;
  for (std::uint64_t n = 2 * k; n <= kMaxN;) {
    auto p = be_power(n, config);
    if (!p) return fail(p.error());
    if (*p >= config.target_power) {
      const std::uint64_t g = (n + k - 1) / k;
      auto achieved = be_power(k * g, config);
      if (!achieved) return fail(achieved.error());
      return BeSampleSizeResult{g, k * g, *achieved};
    }
    n += n < 50 ? 2 : n < 200 ? 4 : 10;
  }
  return fail(Error::computation("sample size exceeds " + std::to_string(kMaxN) + " without reaching target power " +
                                 kr::platform::plain_float(config.target_power) +
                                 "; the design may be infeasible with CV=" +
                                 kr::platform::fixed_float(config.cv, 2) +
                                 " and GMR=" + kr::platform::fixed_float(config.gmr, 4)));
}

}  // namespace kr::pharma
