#include "design/engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <limits>
#include <numbers>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/erf.hpp>

#include "platform/cancel.hpp"
#include "platform/chacha_rng.hpp"
#include "platform/number_text.hpp"
#include "platform/variates.hpp"

namespace kr::design {

namespace {

using platform::plain_float;
namespace bm = boost::math;
using BoostPolicy =
    bm::policies::policy<bm::policies::promote_double<false>, bm::policies::domain_error<bm::policies::ignore_error>,
                         bm::policies::overflow_error<bm::policies::ignore_error>,
                         bm::policies::evaluation_error<bm::policies::ignore_error>,
                         bm::policies::pole_error<bm::policies::ignore_error>>;
// The incomplete beta function and its inverse throw where they fail (their values then
// were NaN, 0 or 1 taken for answers); the analyses turn that into their error.
using BetaPolicy = bm::policies::policy<bm::policies::promote_double<false>>;

constexpr std::size_t kMidpoints = 4096;
constexpr std::string_view kStability = "research-grade";

Error invalid(std::string message) { return Error::validation(std::move(message)); }
std::string cat(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

// --- Unicode white space -----------------------------------------------------------------

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at byte i (valid UTF-8); its length goes to `len`.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  len = std::min(len, s.size() - i);
  std::uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

// Whether nothing but Unicode white space is left of the text.
bool blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    if (!is_white_space(decode_at(s, i, len))) return false;
    i += len;
  }
  return true;
}

// --- shared checks -------------------------------------------------------------------------

Result<void> check_schema(std::string_view expected, const std::string& got) {
  if (got != expected) return fail(invalid("schema_version must be '" + std::string(expected) + "', got '" + got + "'"));
  return {};
}

Result<void> check_positive(std::string_view label, double v) {
  if (!(std::isfinite(v) && v > 0.0)) return fail(invalid(cat(label, " must be finite and > 0")));
  return {};
}

// Beta shapes and arm sizes up to 2^40: posterior shapes then stay below 2^41, where the
// incomplete beta function and its inverse keep about 1e-5 of accuracy and 4096 quantiles
// cost about a second. Beyond, Boost.Math loses its accuracy, then its iterations fail
// (1e16) or run for minutes (2^62 subjects), so larger values are refused.
constexpr double kMaxBetaShape = 1099511627776.0;  // 2^40
constexpr std::uint64_t kMaxArmSize = std::uint64_t{1} << 40;
constexpr std::string_view kLimitText = " <= 1099511627776 (2^40)";

// Each replicate walks every look (a microsecond or more per look), and 10^9 of them already
// put the Monte Carlo error of a rate below 2e-5: a larger count asks for a run of hours
// that no decision needs, and is refused.
constexpr std::uint64_t kMaxReplicates = 1000000000;

// Small shapes: the lowest quantiles of a posterior that keeps one (an arm without successes,
// or without failures, seen from the side the rule runs on) underflow the doubles, the lowest
// of the 4096 from a shape of 0.0127 ((1.2e-4)^(1/0.0127) = 1e-308). Down to 0.01 their terms
// weigh too little to matter (identical arms 0.5 to 1e-6); below, the rule drifts (0.4996 at
// 0.005, 0.38 at 0.001), so smaller shapes are refused.
constexpr double kMinBetaShape = 0.01;

Result<void> check_shape(std::string_view label, double v) {
  if (auto r = check_positive(label, v); !r) return r;
  if (v < kMinBetaShape) return fail(invalid(cat(label, " must be >= 0.01, got ") + kr::platform::debug_float(v)));
  if (v > kMaxBetaShape) return fail(invalid(cat(label, " must be") + std::string(kLimitText)));
  return {};
}

Result<void> check_prior(std::string_view label, const BetaPrior& p) {
  if (auto r = check_shape(cat(label, ".alpha"), p.alpha); !r) return r;
  return check_shape(cat(label, ".beta"), p.beta);
}
Result<void> check_prior(std::string_view label, const NormalPrior& p) {
  return validate_normal_prior(label, p.mean, p.sd);
}

Result<void> check_scenario(const BetaBinomialScenario& s) {
  const std::string base = "simulation scenario '" + s.id + "' ";
  if (auto r = validate_probability_unit_interval(base + "p_control", s.p_control); !r) return r;
  return validate_probability_unit_interval(base + "p_treatment", s.p_treatment);
}
Result<void> check_scenario(const NormalNormalScenario& s) {
  const std::string base = "simulation scenario '" + s.id + "' ";
  if (!std::isfinite(s.mean_control)) return fail(invalid(base + "mean_control must be finite"));
  if (!std::isfinite(s.mean_treatment)) return fail(invalid(base + "mean_treatment must be finite"));
  return {};
}

Result<void> check_family_extras(const BetaBinomialDesignSpec&) { return {}; }

Result<void> check_look_size(const Look<BetaBinomialFamily>& look) {
  if (look.n_control > kMaxArmSize)
    return fail(invalid("look '" + look.id + "' must have n_control" + std::string(kLimitText)));
  if (look.n_treatment > kMaxArmSize)
    return fail(invalid("look '" + look.id + "' must have n_treatment" + std::string(kLimitText)));
  return {};
}
Result<void> check_look_size(const Look<NormalNormalFamily>&) { return {}; }
Result<void> check_family_extras(const NormalNormalDesignSpec& spec) {
  if (auto r = check_positive("likelihood.known_sd_control", spec.likelihood.known_sd_control); !r) return r;
  return check_positive("likelihood.known_sd_treatment", spec.likelihood.known_sd_treatment);
}

// --- normal helpers ----------------------------------------------------------------------

// Quantile of Normal(mean, sd) at p.
double normal_quantile(double mean, double sd, double p) {
  return mean - sd * std::numbers::sqrt2 * bm::erfc_inv(2.0 * p, BoostPolicy());
}

// Quantile of Normal(mean, sd) at 1 - tail, taken from the tail: 1 - tail rounds to 1 for a
// tail below 1e-16, whose quantile is finite.
double normal_upper_quantile(double mean, double sd, double tail) {
  return mean + sd * std::numbers::sqrt2 * bm::erfc_inv(2.0 * tail, BoostPolicy());
}

Result<void> check_normal(double mean, double sd) {
  if (std::isnan(mean))
    return fail(Error::computation("failed to construct Normal(" + plain_float(mean) + ", " + plain_float(sd) +
                                   "): Mean is NaN"));
  if (std::isinf(mean))
    return fail(Error::computation("failed to construct Normal(" + plain_float(mean) + ", " + plain_float(sd) +
                                   "): Location parameter is " + plain_float(mean) + ", but must be finite"));
  if (!(sd > 0.0))
    return fail(Error::computation("failed to construct Normal(" + plain_float(mean) + ", " + plain_float(sd) +
                                   "): Standard deviation is NaN, zero or less than zero"));
  return {};
}

Result<void> check_beta(double a, double b) {
  const bool a_ok = std::isfinite(a) && a > 0.0;
  const bool b_ok = std::isfinite(b) && b > 0.0;
  if (a_ok && b_ok) return {};
  return fail(Error::computation("failed to construct Beta(" + plain_float(a) + ", " + plain_float(b) + "): " +
                                 (a_ok ? "Shape B is NaN, infinite, zero or negative"
                                       : "Shape A is NaN, infinite, zero or negative")));
}

// --- decisions ----------------------------------------------------------------------------

template <class F>
DecisionSummary<F> decide(const typename F::Spec& spec, double p, double margin) {
  DecisionSummary<F> d;
  d.success_threshold = spec.decision_rules.success.posterior_probability_threshold;
  d.futility_threshold = spec.decision_rules.futility.posterior_probability_threshold;
  d.posterior_probability_gt_margin = p;
  d.margin = margin;
  d.success = p >= d.success_threshold;
  d.futility = p <= d.futility_threshold;
  d.recommended_action = d.success    ? RecommendedAction::StopForSuccess
                         : d.futility ? RecommendedAction::StopForFutility
                                      : RecommendedAction::Continue;
  return d;
}

enum class Stop : std::uint8_t { None, Success, Futility };

template <class F>
Stop stop_of(const DecisionSummary<F>& d) {
  return d.success ? Stop::Success : d.futility ? Stop::Futility : Stop::None;
}

template <class F>
AnalysisResult<F> analysis_shell(const typename F::Spec& spec, const Look<F>& look, typename F::Observed observed) {
  AnalysisResult<F> r;
  r.schema_version = std::string(F::kAnalysisSchema);
  r.stability = std::string(kStability);
  r.design_id = spec.design_id;
  r.look = look;
  r.observed = std::move(observed);
  return r;
}

// --- beta-binomial analysis ----------------------------------------------------------------

// Per-call memory of the beta-binomial analysis: the treatment quantiles of each treatment
// posterior (filled point by point as they are needed), and the stop decision of each
// (look, control successes, treatment successes) reached in a simulation. Both are pure
// functions of their keys, so results do not depend on what was cached before.
struct QuantileSet {
  double a = 0.0;
  double b = 0.0;
  std::vector<double> q;  // NaN until computed

  double at(std::size_t i) {
    if (std::isnan(q[i]))
      q[i] = bm::ibeta_inv(a, b, (static_cast<double>(i) + 0.5) / static_cast<double>(kMidpoints), BetaPolicy());
    return q[i];
  }
  // Every quantile; a cancel leaves those not yet computed NaN (the caller looks for it).
  const std::vector<double>& all() {
    for (std::size_t i = 0; i < kMidpoints && !platform::cancel::cancelled(); ++i) at(i);
    return q;
  }
};

struct BetaCaches {
  struct Key {
    std::size_t look;
    std::uint64_t c;
    std::uint64_t t;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      std::uint64_t h = k.look * 0x9E3779B97F4A7C15ULL;
      h ^= k.c + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2);
      h ^= k.t + 0x94D049BB133111EBULL + (h << 6) + (h >> 2);
      return static_cast<std::size_t>(h);
    }
  };
  static constexpr std::size_t kMaxQuantileSets = 1024;
  static constexpr std::size_t kMaxDecisions = std::size_t{1} << 22;
  std::map<std::pair<double, double>, QuantileSet> quantiles;
  std::unordered_map<Key, Stop, KeyHash> decisions;

  QuantileSet& treatment_quantiles(double a, double b) {
    auto it = quantiles.find({a, b});
    if (it != quantiles.end()) return it->second;
    if (quantiles.size() >= kMaxQuantileSets) quantiles.clear();
    QuantileSet set{a, b, std::vector<double>(kMidpoints, std::numeric_limits<double>::quiet_NaN())};
    return quantiles.emplace(std::make_pair(a, b), std::move(set)).first->second;
  }
};

double midpoint_term(double x, double margin, double a_c, double b_c) {
  const double d = x - margin;
  return d <= 0.0 ? 0.0 : d >= 1.0 ? 1.0 : bm::ibeta(a_c, b_c, d, BetaPolicy());
}

// The arms of the 4096-point rule: the quantiles of one posterior, the distribution function
// of the other. P(T - C > margin) = P(C' - T' > margin) with C' = 1 - C ~ Beta(b_c, a_c) and
// T' = 1 - T: where the posteriors lie mostly above 1/2 the rule runs on those, since doubles
// near 1 are 1.1e-16 apart and the quantiles of a posterior piled against 1 round to 1 (a prior
// of Beta(0.001, 0.001) with 20/20 in both arms gave 0.967), while near 0 they keep their digits.
struct RuleArms {
  double a_q, b_q, a_f, b_f;
};
RuleArms rule_arms(double a_t, double b_t, double a_c, double b_c) {
  if (a_t / (a_t + b_t) + a_c / (a_c + b_c) > 1.0) return {b_c, a_c, b_t, a_t};
  return {a_t, b_t, a_c, b_c};
}

// A term at shapes near 2^40 is up to a millisecond of the incomplete beta function, and an
// analysis thousands of them: a cancel ends the sum at the next term (the caller looks for it
// and drops the value).
double probability_gt_margin(const std::vector<double>& treatment_q, double a_c, double b_c, double margin) {
  double sum = 0.0;
  for (const double x : treatment_q) {
    if (platform::cancel::cancelled()) break;
    sum += midpoint_term(x, margin, a_c, b_c);
  }
  return std::fmin(std::fmax(sum / static_cast<double>(kMidpoints), 0.0), 1.0);
}

// The stop decision of the 4096-point rule from a few of its terms when they settle it.
// The terms grow with their index (quantiles ascend, the control distribution function is
// monotone), so terms between two computed ones lie between their values: that bounds the
// sum. Gaps are halved, widest first, until the bounds clear both thresholds by 1e-9 (far
// beyond the rounding of the sum and the error of the distribution functions at the sizes
// this is used for); otherwise nothing is decided and the caller evaluates every term.
std::optional<Stop> bounded_stop(QuantileSet& qs, double a_c, double b_c, double margin, double success,
                                 double futility) {
  constexpr std::size_t n = kMidpoints;
  constexpr std::size_t kMaxPoints = 384;
  constexpr double kSlack = 1e-9 * static_cast<double>(n);
  std::vector<std::size_t> idx;
  for (std::size_t i = 0; i < n; i += 256) idx.push_back(i);
  idx.push_back(n - 1);
  std::vector<double> t;
  for (std::size_t i : idx) t.push_back(midpoint_term(qs.at(i), margin, a_c, b_c));
  const double s_hi = success * n + kSlack, s_lo = success * n - kSlack;
  const double f_hi = futility * n + kSlack, f_lo = futility * n - kSlack;
  for (;;) {
    double lo = 0.0, hi = 0.0, widest = -1.0;
    std::size_t gap = 0;
    for (std::size_t g = 0; g < idx.size(); ++g) {
      lo += t[g];
      hi += t[g];
      if (g + 1 == idx.size()) break;
      const double count = static_cast<double>(idx[g + 1] - idx[g] - 1);
      lo += count * t[g];
      hi += count * t[g + 1];
      const double width = count * (t[g + 1] - t[g]);
      if (count > 0 && width > widest) {
        widest = width;
        gap = g;
      }
    }
    if (lo >= s_hi) return Stop::Success;
    if (hi < s_lo) {
      if (hi <= f_lo) return Stop::Futility;
      if (lo > f_hi) return Stop::None;
    }
    if (widest < 0.0 || idx.size() >= kMaxPoints || platform::cancel::cancelled()) return std::nullopt;
    const std::size_t mid = idx[gap] + (idx[gap + 1] - idx[gap]) / 2;
    idx.insert(idx.begin() + static_cast<std::ptrdiff_t>(gap + 1), mid);
    t.insert(t.begin() + static_cast<std::ptrdiff_t>(gap + 1), midpoint_term(qs.at(mid), margin, a_c, b_c));
  }
}

// A failure of Boost's incomplete beta function, as the analysis's error.
Error beta_function_error(const std::exception& e) {
  return Error::computation(std::string("the incomplete beta function failed: ") + e.what());
}

// Runs `step` (an analysis or a stop decision), turning a failure of the incomplete beta
// function into its error.
template <class Step>
auto guarded_beta(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::domain_error& e) {
    return fail(beta_function_error(e));
  } catch (const std::overflow_error& e) {
    return fail(beta_function_error(e));
  } catch (const std::runtime_error& e) {
    return fail(beta_function_error(e));
  }
}

Result<AnalysisResult<BetaBinomialFamily>> beta_analysis(const BetaBinomialDesignSpec& spec,
                                                         const Look<BetaBinomialFamily>& look,
                                                         BetaBinomialObservedData observed, double margin,
                                                         BetaCaches& caches);

Result<AnalysisResult<BetaBinomialFamily>> build_analysis(const BetaBinomialDesignSpec& spec,
                                                          const Look<BetaBinomialFamily>& look,
                                                          BetaBinomialObservedData observed, double margin,
                                                          BetaCaches& caches) {
  return guarded_beta([&] { return beta_analysis(spec, look, std::move(observed), margin, caches); });
}

Result<AnalysisResult<BetaBinomialFamily>> beta_analysis(const BetaBinomialDesignSpec& spec,
                                                         const Look<BetaBinomialFamily>& look,
                                                         BetaBinomialObservedData observed, double margin,
                                                         BetaCaches& caches) {
  using F = BetaBinomialFamily;
  auto post_c = posterior_from_counts(observed.control_successes, look.n_control, spec.control_prior.alpha,
                                      spec.control_prior.beta);
  if (!post_c) return fail(post_c.error());
  auto post_t = posterior_from_counts(observed.treatment_successes, look.n_treatment, spec.treatment_prior.alpha,
                                      spec.treatment_prior.beta);
  if (!post_t) return fail(post_t.error());
  const double tail = (1.0 - spec.analysis.credible_interval_level) * 0.5;
  AnalysisResult<F> r = analysis_shell<F>(spec, look, std::move(observed));
  auto arm = [&](const BetaPrior& post, BetaPosteriorSummary& out) -> Result<void> {
    if (auto ok = check_beta(post.alpha, post.beta); !ok) return ok;
    out.alpha = post.alpha;
    out.beta = post.beta;
    out.mean = post.alpha / (post.alpha + post.beta);
    out.ci_lower = bm::ibeta_inv(post.alpha, post.beta, tail, BetaPolicy());
    out.ci_upper = bm::ibetac_inv(post.alpha, post.beta, tail, BetaPolicy());
    return {};
  };
  if (auto ok = arm(*post_c, r.posterior.control); !ok) return fail(ok.error());
  if (auto ok = arm(*post_t, r.posterior.treatment); !ok) return fail(ok.error());
  if (!std::isfinite(margin)) return fail(invalid("margin must be finite"));
  double p = 0.0;
  if (margin <= -1.0) {
    p = 1.0;
  } else if (margin >= 1.0) {
    p = 0.0;
  } else {
    const RuleArms arms = rule_arms(post_t->alpha, post_t->beta, post_c->alpha, post_c->beta);
    p = probability_gt_margin(caches.treatment_quantiles(arms.a_q, arms.b_q).all(), arms.a_f, arms.b_f, margin);
    if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
  }
  r.posterior.effect_difference.margin = margin;
  r.posterior.effect_difference.posterior_mean = r.posterior.treatment.mean - r.posterior.control.mean;
  r.posterior.effect_difference.posterior_probability_gt_margin = p;
  r.decision = decide<F>(spec, p, margin);
  return r;
}

// --- normal-normal analysis ----------------------------------------------------------------

struct NoCaches {};

Result<AnalysisResult<NormalNormalFamily>> build_analysis(const NormalNormalDesignSpec& spec,
                                                          const Look<NormalNormalFamily>& look,
                                                          NormalNormalObservedData observed, double margin,
                                                          NoCaches&) {
  using F = NormalNormalFamily;
  auto post_c = posterior_from_normal_sample_mean(spec.control_prior.mean, spec.control_prior.sd,
                                                  spec.likelihood.known_sd_control, look.n_control,
                                                  observed.control_sample_mean);
  if (!post_c) return fail(post_c.error());
  auto post_t = posterior_from_normal_sample_mean(spec.treatment_prior.mean, spec.treatment_prior.sd,
                                                  spec.likelihood.known_sd_treatment, look.n_treatment,
                                                  observed.treatment_sample_mean);
  if (!post_t) return fail(post_t.error());
  const double tail = (1.0 - spec.analysis.credible_interval_level) * 0.5;
  AnalysisResult<F> r = analysis_shell<F>(spec, look, std::move(observed));
  auto arm = [&](const NormalPosterior& post, NormalPosteriorSummary& out) -> Result<void> {
    const double sd = post.sd;
    if (auto ok = check_normal(post.mean, sd); !ok) return ok;
    out.posterior_mean = post.mean;
    out.posterior_sd = sd;
    out.ci_lower = normal_quantile(post.mean, sd, tail);
    out.ci_upper = normal_upper_quantile(post.mean, sd, tail);
    return {};
  };
  if (auto ok = arm(*post_c, r.posterior.control); !ok) return fail(ok.error());
  if (auto ok = arm(*post_t, r.posterior.treatment); !ok) return fail(ok.error());
  const double mean_d = post_t->mean - post_c->mean;
  const double sd_d = std::hypot(post_c->sd, post_t->sd);
  if (auto ok = check_normal(mean_d, sd_d); !ok) return fail(ok.error());
  auto& e = r.posterior.effect_difference;
  e.margin = margin;
  e.posterior_mean = mean_d;
  e.posterior_sd = sd_d;
  e.ci_lower = normal_quantile(mean_d, sd_d, tail);
  e.ci_upper = normal_upper_quantile(mean_d, sd_d, tail);
  const double p = 1.0 - 0.5 * std::erfc((mean_d - margin) / (std::numbers::sqrt2 * sd_d));
  e.posterior_probability_gt_margin = p;
  r.decision = decide<F>(spec, p, margin);
  return r;
}

template <class F>
using CachesOf = std::conditional_t<std::is_same_v<F, BetaBinomialFamily>, BetaCaches, NoCaches>;

// --- observed-data checks ------------------------------------------------------------------

template <class F>
Result<std::size_t> find_look(const typename F::Spec& spec, const std::string& look_id) {
  for (std::size_t i = 0; i < spec.looks.size(); ++i)
    if (spec.looks[i].id == look_id) return i;
  return fail(invalid("look_id '" + look_id + "' was not found in the design"));
}

Result<void> check_observed(const BetaBinomialDesignSpec&, const Look<BetaBinomialFamily>& look,
                            const BetaBinomialObservedData& o) {
  if (o.control_successes > look.n_control)
    return fail(invalid("control_successes must be <= n_control at look '" + look.id + "'"));
  if (o.treatment_successes > look.n_treatment)
    return fail(invalid("treatment_successes must be <= n_treatment at look '" + look.id + "'"));
  return {};
}
Result<void> check_observed(const NormalNormalDesignSpec& spec, const Look<NormalNormalFamily>& look,
                            const NormalNormalObservedData& o) {
  if (!std::isfinite(o.control_sample_mean))
    return fail(invalid("look '" + look.id + "' requires finite control_sample_mean"));
  if (!std::isfinite(o.treatment_sample_mean))
    return fail(invalid("look '" + look.id + "' requires finite treatment_sample_mean"));
  // A finite mean near the largest double can still take the outcome sum, the posterior mean
  // or the effect difference past it, whose infinities would be decided on.
  const auto arm = [&](const char* name, const NormalPrior& prior, double known_sd, std::uint64_t n,
                       double mean) -> Result<double> {
    const std::string field = std::string(name) + "_sample_mean";
    if (!std::isfinite(static_cast<double>(n) * mean))
      return fail(invalid("look '" + look.id + "' " + field + " " + platform::sci_float(mean) + " times n_" + name +
                          " leaves the doubles"));
    auto post = posterior_from_normal_sample_mean(prior.mean, prior.sd, known_sd, n, mean);
    if (!post) return fail(post.error());
    if (!std::isfinite(post->mean))
      return fail(invalid("look '" + look.id + "' " + name + " posterior mean leaves the doubles (" + field + " " +
                          platform::sci_float(mean) + ", or the prior mean, too large for its precision)"));
    return post->mean;
  };
  auto c = arm("control", spec.control_prior, spec.likelihood.known_sd_control, look.n_control, o.control_sample_mean);
  if (!c) return fail(c.error());
  auto t = arm("treatment", spec.treatment_prior, spec.likelihood.known_sd_treatment, look.n_treatment,
               o.treatment_sample_mean);
  if (!t) return fail(t.error());
  if (!std::isfinite(*t - *c))
    return fail(invalid("look '" + look.id +
                        "' posterior effect difference leaves the doubles (control and treatment means too far "
                        "apart)"));
  return {};
}

// --- simulation ----------------------------------------------------------------------------

double total_size(std::uint64_t n_c, std::uint64_t n_t) { return static_cast<double>(n_c) + static_cast<double>(n_t); }

// Cumulative outcomes of one simulated trial: success counts or outcome sums.
struct BetaState {
  std::uint64_t c = 0;
  std::uint64_t t = 0;
};
struct NormalState {
  double c = 0.0;
  double t = 0.0;
};
template <class F>
using StateOf = std::conditional_t<std::is_same_v<F, BetaBinomialFamily>, BetaState, NormalState>;

Result<std::uint64_t> draw_binomial(platform::ChaCha12Rng& rng, std::uint64_t n, double p, const std::string& what) {
  if (!(p >= 0.0)) return fail(Error::computation(what + "p < 0 or is NaN in binomial distribution"));
  if (p > 1.0) return fail(Error::computation(what + "p > 1 in binomial distribution"));
  if (n > platform::kBinomialMaxTrials)
    return fail(Error::computation(what + "n = " + std::to_string(n) + " exceeds the binomial method's limit of " +
                                   std::to_string(platform::kBinomialMaxTrials) + " trials"));
  return platform::binomial(rng, n, p);
}

Result<double> sample_normal_sum(std::uint64_t n, platform::ChaCha12Rng& rng, double mean, double sd) {
  if (n == 0) return 0.0;
  const double nd = static_cast<double>(n);
  const double s = sd * std::sqrt(nd);
  if (!std::isfinite(s))
    return fail(Error::computation("failed to construct simulation normal(mean=" + plain_float(mean * nd) +
                                   ", sd=" + plain_float(s) +
                                   "): variation parameter is non-finite in (log)normal distribution"));
  return s * platform::standard_normal(rng) + mean * nd;
}

// New data of both arms at one look: control first, then treatment. `where` words the
// binomial failures: the scenario's (operating characteristics) or the projection's.
struct DrawWording {
  std::string control;
  std::string treatment;
};

Result<void> draw_increments(const BetaBinomialDesignSpec&, platform::ChaCha12Rng& rng, BetaState& st,
                             double p_c, double p_t, std::uint64_t inc_c, std::uint64_t inc_t,
                             const DrawWording& words) {
  auto c = draw_binomial(rng, inc_c, p_c, words.control);
  if (!c) return fail(c.error());
  auto t = draw_binomial(rng, inc_t, p_t, words.treatment);
  if (!t) return fail(t.error());
  st.c += *c;
  st.t += *t;
  return {};
}
Result<void> draw_increments(const NormalNormalDesignSpec& spec, platform::ChaCha12Rng& rng, NormalState& st,
                             double m_c, double m_t, std::uint64_t inc_c, std::uint64_t inc_t, const DrawWording&) {
  if (inc_c > 0) {
    auto c = sample_normal_sum(inc_c, rng, m_c, spec.likelihood.known_sd_control);
    if (!c) return fail(c.error());
    st.c += *c;
  }
  if (inc_t > 0) {
    auto t = sample_normal_sum(inc_t, rng, m_t, spec.likelihood.known_sd_treatment);
    if (!t) return fail(t.error());
    st.t += *t;
  }
  return {};
}

// The stop decision at look k for the cumulative outcomes.
Result<Stop> stop_at(const BetaBinomialDesignSpec& spec, std::size_t k, const BetaState& st, double margin,
                     BetaCaches& caches) {
  const BetaCaches::Key key{k, st.c, st.t};
  if (auto it = caches.decisions.find(key); it != caches.decisions.end()) return it->second;
  const auto& look = spec.looks[k];
  // Sizes up to 2^20 keep the distribution functions far more accurate than the bounds'
  // slack; larger looks and margins outside (-1, 1) take the whole analysis.
  constexpr std::uint64_t kBoundedSizes = std::uint64_t{1} << 20;
  std::optional<Stop> s;
  if (look.n_control <= kBoundedSizes && look.n_treatment <= kBoundedSizes && margin > -1.0 && margin < 1.0) {
    const double a_c = spec.control_prior.alpha + static_cast<double>(st.c);
    const double b_c = spec.control_prior.beta + static_cast<double>(look.n_control - st.c);
    const double a_t = spec.treatment_prior.alpha + static_cast<double>(st.t);
    const double b_t = spec.treatment_prior.beta + static_cast<double>(look.n_treatment - st.t);
    const RuleArms arms = rule_arms(a_t, b_t, a_c, b_c);
    if (st.c <= look.n_control && st.t <= look.n_treatment && check_beta(a_c, b_c) && check_beta(a_t, b_t)) {
      auto bounded = guarded_beta([&]() -> Result<std::optional<Stop>> {
        return bounded_stop(caches.treatment_quantiles(arms.a_q, arms.b_q), arms.a_f, arms.b_f, margin,
                            spec.decision_rules.success.posterior_probability_threshold,
                            spec.decision_rules.futility.posterior_probability_threshold);
      });
      if (!bounded) return fail(bounded.error());
      if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
      s = *bounded;
    }
  }
  if (!s) {
    auto a = build_analysis(spec, look, BetaBinomialObservedData{look.id, st.c, st.t}, margin, caches);
    if (!a) return fail(a.error());
    s = stop_of(a->decision);
  }
  if (caches.decisions.size() >= BetaCaches::kMaxDecisions) caches.decisions.clear();
  caches.decisions.emplace(key, *s);
  return *s;
}
Result<Stop> stop_at(const NormalNormalDesignSpec& spec, std::size_t k, const NormalState& st, double margin,
                     NoCaches& caches) {
  const auto& look = spec.looks[k];
  NormalNormalObservedData o{look.id, st.c / static_cast<double>(look.n_control),
                             st.t / static_cast<double>(look.n_treatment)};
  auto a = build_analysis(spec, look, std::move(o), margin, caches);
  if (!a) return fail(a.error());
  return stop_of(a->decision);
}

struct Tally {
  std::vector<std::uint64_t> stop, success, futility;
  std::uint64_t n_success = 0, n_futility = 0, n_none = 0;
  double size_sum = 0.0;
  explicit Tally(std::size_t looks) : stop(looks, 0), success(looks, 0), futility(looks, 0) {}
};

// Walks one replicate through looks first..end from the cumulative state and the previous
// sizes, drawing and analysing at each look until it stops; adds it to the tally (slot k -
// first for look k).
template <class F>
Result<void> walk_replicate(const typename F::Spec& spec, std::size_t first, StateOf<F> st, std::uint64_t prev_c,
                            std::uint64_t prev_t, double param_c, double param_t, platform::ChaCha12Rng& rng,
                            CachesOf<F>& caches, const DrawWording& words, Tally& tally) {
  const double margin = spec.decision_rules.success.treatment_effect_margin;
  for (std::size_t k = first; k < spec.looks.size(); ++k) {
    // A design of 10^5 looks takes a good part of a second per replicate, and one analysis
    // of arms of 2^40 up to a third of a second: a look for a cancel at every look.
    if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    const auto& look = spec.looks[k];
    if (auto ok = draw_increments(spec, rng, st, param_c, param_t, look.n_control - prev_c,
                                  look.n_treatment - prev_t, words);
        !ok)
      return ok;
    auto s = stop_at(spec, k, st, margin, caches);
    if (!s) return fail(s.error());
    if (*s != Stop::None) {
      const std::size_t slot = k - first;
      ++tally.stop[slot];
      if (*s == Stop::Success) {
        ++tally.n_success;
        ++tally.success[slot];
      } else {
        ++tally.n_futility;
        ++tally.futility[slot];
      }
      tally.size_sum += total_size(look.n_control, look.n_treatment);
      return {};
    }
    prev_c = look.n_control;
    prev_t = look.n_treatment;
  }
  ++tally.n_none;
  tally.size_sum += total_size(spec.looks.back().n_control, spec.looks.back().n_treatment);
  return {};
}

// Parameters drawn per projection replicate from the current posteriors.
struct ArmPosteriors {
  double a_c, b_c, a_t, b_t;  // Beta parameters, or mean and sd of each arm mean
};

Result<double> sample_beta_probability(platform::ChaCha12Rng& rng, double a, double b) {
  if (!(a > 0.0 && b > 0.0))
    return fail(Error::computation("failed to construct posterior predictive Beta(" + plain_float(a) + ", " +
                                   plain_float(b) + "): " +
                                   (!(a > 0.0) ? "alpha is not positive in beta distribution"
                                               : "beta is not positive in beta distribution")));
  return platform::beta(rng, a, b);
}

Result<double> sample_normal_mean(platform::ChaCha12Rng& rng, double mean, double s) {
  if (!std::isfinite(s))
    return fail(Error::computation("failed to construct posterior predictive Normal(" + plain_float(mean) + ", " +
                                   plain_float(s) +
                                   "): variation parameter is non-finite in (log)normal distribution"));
  return mean + s * platform::standard_normal(rng);
}

Result<ArmPosteriors> current_posteriors(const BetaBinomialDesignSpec& spec, const Look<BetaBinomialFamily>& look,
                                         const BetaBinomialObservedData& o) {
  auto c = posterior_from_counts(o.control_successes, look.n_control, spec.control_prior.alpha,
                                 spec.control_prior.beta);
  if (!c) return fail(c.error());
  auto t = posterior_from_counts(o.treatment_successes, look.n_treatment, spec.treatment_prior.alpha,
                                 spec.treatment_prior.beta);
  if (!t) return fail(t.error());
  return ArmPosteriors{c->alpha, c->beta, t->alpha, t->beta};
}
Result<ArmPosteriors> current_posteriors(const NormalNormalDesignSpec& spec, const Look<NormalNormalFamily>& look,
                                         const NormalNormalObservedData& o) {
  auto c = posterior_from_normal_sample_mean(spec.control_prior.mean, spec.control_prior.sd,
                                             spec.likelihood.known_sd_control, look.n_control, o.control_sample_mean);
  if (!c) return fail(c.error());
  auto t = posterior_from_normal_sample_mean(spec.treatment_prior.mean, spec.treatment_prior.sd,
                                             spec.likelihood.known_sd_treatment, look.n_treatment,
                                             o.treatment_sample_mean);
  if (!t) return fail(t.error());
  return ArmPosteriors{c->mean, c->sd, t->mean, t->sd};
}

Result<double> draw_arm_parameter(BetaBinomialFamily*, platform::ChaCha12Rng& rng, double a, double b) {
  return sample_beta_probability(rng, a, b);
}
Result<double> draw_arm_parameter(NormalNormalFamily*, platform::ChaCha12Rng& rng, double m, double sd) {
  return sample_normal_mean(rng, m, sd);
}

BetaState start_state(const BetaBinomialObservedData& o, const Look<BetaBinomialFamily>&) {
  return {o.control_successes, o.treatment_successes};
}
NormalState start_state(const NormalNormalObservedData& o, const Look<NormalNormalFamily>& look) {
  return {static_cast<double>(look.n_control) * o.control_sample_mean,
          static_cast<double>(look.n_treatment) * o.treatment_sample_mean};
}

std::pair<double, double> scenario_params(const BetaBinomialScenario& s) { return {s.p_control, s.p_treatment}; }
std::pair<double, double> scenario_params(const NormalNormalScenario& s) { return {s.mean_control, s.mean_treatment}; }

double as_probability(std::uint64_t count, std::uint64_t n) { return static_cast<double>(count) / static_cast<double>(n); }

}  // namespace

// --- public helpers ------------------------------------------------------------------------

Result<void> validate_probability_unit_interval(std::string_view label, double value) {
  if (!(std::isfinite(value) && value >= 0.0 && value <= 1.0))
    return fail(invalid(cat(label, " must be finite and in [0,1]")));
  return {};
}

Result<void> validate_normal_prior(std::string_view label, double mean, double sd) {
  if (!std::isfinite(mean)) return fail(invalid(cat(label, ".mean must be finite")));
  return check_positive(cat(label, ".sd"), sd);
}

Result<BetaPrior> posterior_from_counts(std::uint64_t successes, std::uint64_t n_total, double alpha, double beta) {
  if (successes > n_total)
    return fail(invalid("successes must be <= n_total, got " + std::to_string(successes) + " > " +
                        std::to_string(n_total)));
  return BetaPrior{alpha + static_cast<double>(successes), beta + static_cast<double>(n_total - successes)};
}

Result<NormalPosterior> posterior_from_normal_sample_mean(double prior_mean, double prior_sd, double known_sd,
                                                          std::uint64_t n, double sample_mean) {
  if (auto r = check_positive("known_sd", known_sd); !r) return fail(r.error());
  if (n == 0) return fail(invalid("n_total must be > 0"));
  if (!std::isfinite(sample_mean)) return fail(invalid("sample_mean must be finite"));
  // Precision weighting of the prior and of the sample mean (sd known_sd / sqrt(n)), taken on
  // the ratio of the smaller sd to the larger: squaring either sd leaves the doubles for sds
  // below 1e-154 or above 1e154, and a prior of sd 1e-200 is as valid as a point prior.
  const double se = known_sd / std::sqrt(static_cast<double>(n));
  const bool prior_tighter = prior_sd <= se;
  const double lo = prior_tighter ? prior_sd : se;
  const double t = lo / (prior_tighter ? se : prior_sd);  // in (0, 1]
  const double t2 = t * t;
  const double w_lo = 1.0 / (1.0 + t2);  // weight of the mean with the smaller sd
  const double w_hi = t2 / (1.0 + t2);
  const double m = prior_tighter ? w_lo * prior_mean + w_hi * sample_mean : w_lo * sample_mean + w_hi * prior_mean;
  return NormalPosterior{m, lo / std::sqrt(1.0 + t2)};
}

template <class F>
Result<void> validate_spec(const typename F::Spec& spec) {
  if (auto r = check_schema(F::kDesignSchema, spec.schema_version); !r) return r;
  if (blank(spec.design_id)) return fail(invalid("design_id must be non-empty"));
  if (auto r = check_prior("control_prior", spec.control_prior); !r) return r;
  if (auto r = check_prior("treatment_prior", spec.treatment_prior); !r) return r;
  if (auto r = check_family_extras(spec); !r) return r;
  if (spec.looks.empty()) return fail(invalid(cat(F::kWords, " design requires at least one entry in looks")));
  const auto& rules = spec.decision_rules;
  if (auto r = validate_probability_unit_interval("decision_rules.success.posterior_probability_threshold",
                                                  rules.success.posterior_probability_threshold);
      !r)
    return r;
  if (auto r = validate_probability_unit_interval("decision_rules.futility.posterior_probability_threshold",
                                                  rules.futility.posterior_probability_threshold);
      !r)
    return r;
  if (rules.futility.posterior_probability_threshold >= rules.success.posterior_probability_threshold)
    return fail(invalid("success threshold must be strictly greater than futility threshold"));
  if (!std::isfinite(rules.success.treatment_effect_margin))
    return fail(invalid("decision_rules.success.treatment_effect_margin must be finite"));
  if (!std::isfinite(rules.futility.treatment_effect_margin))
    return fail(invalid("decision_rules.futility.treatment_effect_margin must be finite"));
  if (std::fabs(rules.success.treatment_effect_margin - rules.futility.treatment_effect_margin) > 1e-12)
    return fail(invalid("success and futility rules must share the same treatment_effect_margin in v0"));
  const double level = spec.analysis.credible_interval_level;
  if (!(std::isfinite(level) && level > 0.0 && level < 1.0))
    return fail(invalid("analysis.credible_interval_level must be finite and in (0,1)"));
  std::set<std::string_view> ids;
  std::uint64_t prev_c = 0, prev_t = 0;
  for (const auto& look : spec.looks) {
    if (blank(look.id)) return fail(invalid("look id must be non-empty"));
    if (!ids.insert(look.id).second) return fail(invalid("duplicate look id '" + look.id + "'"));
    if (look.n_control == 0) return fail(invalid("look '" + look.id + "' must have n_control > 0"));
    if (look.n_treatment == 0) return fail(invalid("look '" + look.id + "' must have n_treatment > 0"));
    if (auto r = check_look_size(look); !r) return r;
    if (look.n_control < prev_c) return fail(invalid("looks must be cumulative and non-decreasing for n_control"));
    if (look.n_treatment < prev_t)
      return fail(invalid("looks must be cumulative and non-decreasing for n_treatment"));
    prev_c = look.n_control;
    prev_t = look.n_treatment;
  }
  if (!spec.simulation) return {};
  const auto& sim = *spec.simulation;
  if (sim.n_replicates.value == 0) return fail(invalid("simulation.n_replicates must be >= 1"));
  if (sim.n_replicates.value > kMaxReplicates)
    return fail(invalid("simulation.n_replicates must be <= " + std::to_string(kMaxReplicates)));
  if (sim.scenarios.empty()) return fail(invalid("simulation.scenarios must contain at least one scenario"));
  std::set<std::string_view> scenario_ids;
  for (const auto& s : sim.scenarios) {
    if (blank(s.id)) return fail(invalid("simulation scenario id must be non-empty"));
    if (!scenario_ids.insert(s.id).second) return fail(invalid("duplicate simulation scenario id '" + s.id + "'"));
    if (auto r = check_scenario(s); !r) return r;
  }
  return {};
}

template <class F>
Result<void> validate_campaign(const PriorSensitivityCampaign<F>& campaign) {
  if (auto r = check_schema(F::kCampaignSchema, campaign.schema_version); !r) return r;
  if (campaign.variants.empty()) return fail(invalid("prior sensitivity campaign requires at least one variant"));
  std::set<std::string_view> ids;
  for (const auto& v : campaign.variants) {
    if (blank(v.id)) return fail(invalid("prior sensitivity variant id must be non-empty"));
    if (v.id == "baseline") return fail(invalid("prior sensitivity variant id 'baseline' is reserved"));
    if (!ids.insert(v.id).second) return fail(invalid("duplicate prior sensitivity variant id '" + v.id + "'"));
    if (auto r = check_prior("variant.control_prior", v.control_prior); !r) return r;
    if (auto r = check_prior("variant.treatment_prior", v.treatment_prior); !r) return r;
  }
  return {};
}

template <class F>
Result<AnalysisResult<F>> analyze(const typename F::Spec& spec, const typename F::Observed& observed) {
  if (auto r = validate_spec<F>(spec); !r) return fail(r.error());
  auto k = find_look<F>(spec, observed.look_id);
  if (!k) return fail(k.error());
  const auto& look = spec.looks[*k];
  if (auto r = check_observed(spec, look, observed); !r) return fail(r.error());
  CachesOf<F> caches;
  return build_analysis(spec, look, observed, spec.decision_rules.success.treatment_effect_margin, caches);
}

template <class F>
Result<PosteriorPredictiveResult<F>> posterior_predictive(const typename F::Spec& spec,
                                                          const typename F::Observed& observed) {
  if (auto r = validate_spec<F>(spec); !r) return fail(r.error());
  if (!spec.simulation)
    return fail(invalid(cat("simulation block is required for ", F::kWords) + " posterior predictive forecast"));
  auto k = find_look<F>(spec, observed.look_id);
  if (!k) return fail(k.error());
  const auto& look = spec.looks[*k];
  if (auto r = check_observed(spec, look, observed); !r) return fail(r.error());
  const double margin = spec.decision_rules.success.treatment_effect_margin;
  CachesOf<F> caches;
  auto current = build_analysis(spec, look, observed, margin, caches);
  if (!current) return fail(current.error());

  PosteriorPredictiveResult<F> out;
  out.schema_version = std::string(F::kPredictiveSchema);
  out.stability = std::string(kStability);
  out.design_id = spec.design_id;
  out.n_replicates = spec.simulation->n_replicates;
  out.seed = spec.simulation->seed;
  out.current_total_sample_size = total_size(look.n_control, look.n_treatment);
  const bool last = *k + 1 == spec.looks.size();
  if (current->decision.success || current->decision.futility || last) {
    out.expected_total_sample_size = out.current_total_sample_size;
    out.expected_remaining_sample_size = 0.0;
    out.eventual_success_probability = current->decision.success ? 1.0 : 0.0;
    out.eventual_futility_probability = !current->decision.success && current->decision.futility ? 1.0 : 0.0;
    out.eventual_no_decision_probability = current->decision.success || current->decision.futility ? 0.0 : 1.0;
    out.current_analysis = std::move(*current);
    return out;
  }
  auto post = current_posteriors(spec, look, observed);
  if (!post) return fail(post.error());
  const std::size_t first = *k + 1;
  const std::uint64_t n = spec.simulation->n_replicates.value;
  Tally tally(spec.looks.size() - first);
  auto rng = platform::ChaCha12Rng::seed_from_u64(spec.simulation->seed);
  const DrawWording words{"failed to construct posterior predictive control binomial: ",
                          "failed to construct posterior predictive treatment binomial: "};
  const StateOf<F> start = start_state(observed, look);
  for (std::uint64_t r = 0; r < n; ++r) {
    if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    auto pc = draw_arm_parameter(static_cast<F*>(nullptr), rng, post->a_c, post->b_c);
    if (!pc) return fail(pc.error());
    auto pt = draw_arm_parameter(static_cast<F*>(nullptr), rng, post->a_t, post->b_t);
    if (!pt) return fail(pt.error());
    if (auto ok = walk_replicate<F>(spec, first, start, look.n_control, look.n_treatment, *pc, *pt, rng, caches,
                                    words, tally);
        !ok)
      return fail(ok.error());
  }
  for (std::size_t j = 0; j < tally.stop.size(); ++j) {
    out.future_look_summaries.push_back(PredictiveLookSummary<F>{spec.looks[first + j].id,
                                                                 as_probability(tally.stop[j], n),
                                                                 as_probability(tally.success[j], n),
                                                                 as_probability(tally.futility[j], n)});
  }
  out.expected_total_sample_size = tally.size_sum / static_cast<double>(n);
  out.expected_remaining_sample_size =
      std::fmax(out.expected_total_sample_size - out.current_total_sample_size, 0.0);
  out.eventual_success_probability = as_probability(tally.n_success, n);
  out.eventual_futility_probability = as_probability(tally.n_futility, n);
  out.eventual_no_decision_probability = as_probability(tally.n_none, n);
  out.current_analysis = std::move(*current);
  return out;
}

template <class F>
Result<OperatingCharacteristicsResult<F>> operating_characteristics(const typename F::Spec& spec) {
  if (auto r = validate_spec<F>(spec); !r) return fail(r.error());
  if (!spec.simulation)
    return fail(invalid(cat("simulation block is required for ", F::kWords) + " operating characteristics"));
  const auto& sim = *spec.simulation;
  const std::uint64_t n = sim.n_replicates.value;
  OperatingCharacteristicsResult<F> out;
  out.schema_version = std::string(F::kOcSchema);
  out.stability = std::string(kStability);
  out.design_id = spec.design_id;
  out.n_replicates = sim.n_replicates;
  out.seed = sim.seed;
  auto rng = platform::ChaCha12Rng::seed_from_u64(sim.seed);
  CachesOf<F> caches;
  for (const auto& scenario : sim.scenarios) {
    const auto [param_c, param_t] = scenario_params(scenario);
    const DrawWording words{"failed to build control binomial for scenario '" + scenario.id + "': ",
                            "failed to build treatment binomial for scenario '" + scenario.id + "': "};
    Tally tally(spec.looks.size());
    for (std::uint64_t r = 0; r < n; ++r) {
      if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
      if (auto ok = walk_replicate<F>(spec, 0, StateOf<F>{}, 0, 0, param_c, param_t, rng, caches, words, tally); !ok)
        return fail(ok.error());
    }
    ScenarioOperatingCharacteristics<F> so;
    so.scenario_id = scenario.id;
    so.control = param_c;
    so.treatment = param_t;
    so.success_rate = as_probability(tally.n_success, n);
    so.futility_rate = as_probability(tally.n_futility, n);
    so.no_decision_rate = as_probability(tally.n_none, n);
    so.expected_total_sample_size = tally.size_sum / static_cast<double>(n);
    for (std::size_t k = 0; k < spec.looks.size(); ++k)
      so.look_summaries.push_back(LookOperatingCharacteristics<F>{spec.looks[k].id, as_probability(tally.stop[k], n),
                                                                  as_probability(tally.success[k], n),
                                                                  as_probability(tally.futility[k], n)});
    out.scenarios.push_back(std::move(so));
  }
  return out;
}

namespace {

template <class F>
PriorSensitivityVariantResult<F> variant_row(std::string id, bool is_baseline, const PosteriorPredictiveResult<F>& row,
                                             const PosteriorPredictiveResult<F>& base, const typename F::Prior& control,
                                             const typename F::Prior& treatment) {
  PriorSensitivityVariantResult<F> v;
  v.variant_id = std::move(id);
  v.is_baseline = is_baseline;
  v.control_prior = control;
  v.treatment_prior = treatment;
  const auto& e = row.current_analysis.posterior.effect_difference;
  v.posterior_mean = e.posterior_mean;
  v.posterior_probability_gt_margin = e.posterior_probability_gt_margin;
  v.recommended_action = row.current_analysis.decision.recommended_action;
  v.eventual_success_probability = row.eventual_success_probability;
  v.eventual_futility_probability = row.eventual_futility_probability;
  v.eventual_no_decision_probability = row.eventual_no_decision_probability;
  v.expected_total_sample_size = row.expected_total_sample_size;
  v.expected_remaining_sample_size = row.expected_remaining_sample_size;
  v.future_look_summaries = row.future_look_summaries;
  v.posterior_probability_delta_vs_baseline =
      v.posterior_probability_gt_margin - base.current_analysis.posterior.effect_difference.posterior_probability_gt_margin;
  v.eventual_success_probability_delta_vs_baseline =
      v.eventual_success_probability - base.eventual_success_probability;
  v.expected_total_sample_size_delta_vs_baseline = v.expected_total_sample_size - base.expected_total_sample_size;
  return v;
}

}  // namespace

template <class F>
Result<PriorSensitivityReport<F>> prior_sensitivity(const typename F::Spec& spec, const typename F::Observed& observed,
                                                    const PriorSensitivityCampaign<F>& campaign) {
  if (auto r = validate_spec<F>(spec); !r) return fail(r.error());
  if (auto r = validate_campaign<F>(campaign); !r) return fail(r.error());
  auto base = posterior_predictive<F>(spec, observed);
  if (!base) return fail(base.error());
  PriorSensitivityReport<F> out;
  out.variants.reserve(campaign.variants.size() + 1);
  out.variants.push_back(variant_row<F>("baseline", true, *base, *base, spec.control_prior, spec.treatment_prior));
  // A variant's analysis alone takes up to half a second at the largest arm sizes.
  for (const auto& variant : campaign.variants) {
    if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    typename F::Spec copy = spec;
    copy.control_prior = variant.control_prior;
    copy.treatment_prior = variant.treatment_prior;
    auto row = posterior_predictive<F>(copy, observed);
    if (!row) return fail(row.error());
    out.variants.push_back(
        variant_row<F>(variant.id, false, *row, *base, variant.control_prior, variant.treatment_prior));
  }
  out.schema_version = std::string(F::kSensitivitySchema);
  out.stability = std::string(kStability);
  out.design_id = spec.design_id;
  out.look = base->current_analysis.look;
  out.observed = observed;
  out.n_replicates = base->n_replicates;
  out.seed = base->seed;
  return out;
}

template <class F>
Result<DesignReport<F>> design_report(const typename F::Spec& spec, const typename F::Observed& observed,
                                      const PriorSensitivityCampaign<F>& campaign) {
  if (auto r = validate_spec<F>(spec); !r) return fail(r.error());
  if (auto r = validate_campaign<F>(campaign); !r) return fail(r.error());
  auto predictive = posterior_predictive<F>(spec, observed);
  if (!predictive) return fail(predictive.error());
  auto oc = operating_characteristics<F>(spec);
  if (!oc) return fail(oc.error());
  auto sensitivity = prior_sensitivity<F>(spec, observed, campaign);
  if (!sensitivity) return fail(sensitivity.error());
  DesignReport<F> out;
  out.schema_version = std::string(F::kReportSchema);
  out.stability = std::string(kStability);
  out.design_family = std::string(F::kFamily);
  out.design_spec = spec;
  out.current_analysis = predictive->current_analysis;
  out.operating_characteristics = std::move(*oc);
  out.posterior_predictive = std::move(*predictive);
  out.prior_sensitivity = std::move(*sensitivity);
  auto& p = out.provenance;
  p.software_name = std::string(kSoftwareName);
  p.software_version = std::string(kSoftwareVersion);
  p.design_schema_version = std::string(F::kDesignSchema);
  p.analysis_schema_version = std::string(F::kAnalysisSchema);
  p.operating_characteristics_schema_version = std::string(F::kOcSchema);
  p.posterior_predictive_schema_version = std::string(F::kPredictiveSchema);
  p.prior_sensitivity_campaign_schema_version = std::string(F::kCampaignSchema);
  p.prior_sensitivity_report_schema_version = std::string(F::kSensitivitySchema);
  p.simulation_seed = spec.simulation->seed;
  p.n_replicates = spec.simulation->n_replicates.value;
  return out;
}

#define KR_DESIGN_ENGINE(F)                                                                                         \
  template Result<void> validate_spec<F>(const F::Spec&);                                                           \
  template Result<void> validate_campaign<F>(const PriorSensitivityCampaign<F>&);                                   \
  template Result<AnalysisResult<F>> analyze<F>(const F::Spec&, const F::Observed&);                                \
  template Result<PosteriorPredictiveResult<F>> posterior_predictive<F>(const F::Spec&, const F::Observed&);        \
  template Result<OperatingCharacteristicsResult<F>> operating_characteristics<F>(const F::Spec&);                  \
  template Result<PriorSensitivityReport<F>> prior_sensitivity<F>(const F::Spec&, const F::Observed&,               \
                                                                  const PriorSensitivityCampaign<F>&);              \
  template Result<DesignReport<F>> design_report<F>(const F::Spec&, const F::Observed&,                             \
                                                    const PriorSensitivityCampaign<F>&);

KR_DESIGN_ENGINE(BetaBinomialFamily)
KR_DESIGN_ENGINE(NormalNormalFamily)
#undef KR_DESIGN_ENGINE

}  // namespace kr::design
