/*
 * Computes minus the log-likelihood and its gradient for exponential, Weibull (with and without
 * covariates) and log-normal models over exact, right-, left- and interval-censored times. Model
 * creation goes through interval_data, which validates the rows and caches the logs of their
 * times; the result sits behind a pointer to const, so copies of a model share one data set. An
 * evaluation checks the parameters, then adds up one term per row, polling for a cancel on the
 * way. The row helpers return log-likelihoods, which nll negates at the end, while the Weibull and
 * log-normal gradient helpers already return derivatives of the negated value.
 */
#include "models/survival/interval_censored.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/math_constants.hpp"
#include "core/try.hpp"
#include "models/regression/aliased.hpp"
#include "models/survival/common.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"

namespace kr::models::survival {

namespace {

std::string at_index(const char* text, std::size_t i) { return std::string(text) + " at index " + std::to_string(i); }

// A time of 0 is a legal lower end, and its -inf is what hazard_interval reads as H(l) = 0. Code
// that multiplies by this log has to branch first, since 0 * -inf is NaN.
double log_or_neg_inf(double t) { return t > 0.0 ? std::log(t) : -INFINITY; }

// The vectors come by value and are moved into the result last, after the loops have read them; a
// validation failure returns before anything is built.
Result<IntervalData> interval_data(std::vector<double> lower, std::vector<double> upper,
                                   std::vector<CensoringType> kind) {
  KR_TRY(validate_interval_data(lower, upper, kind));
  IntervalData d;
  d.log_lower.reserve(lower.size());
  d.log_upper.reserve(upper.size());
  for (const double t : lower) d.log_lower.push_back(log_or_neg_inf(t));
  for (const double t : upper) d.log_upper.push_back(log_or_neg_inf(t));
  std::vector<double> used;
  used.reserve(lower.size());
  for (std::size_t i = 0; i < kind.size(); ++i) {
    // Just the times that a row's kind uses go into the unit: a left-censored row with times 0 and
    // 5 gives 5, an exact row with 3 and 9 gives 3, an interval gives both ends. A filler in the
    // unused column therefore cannot shift it.
    if (kind[i] != CensoringType::Left) used.push_back(lower[i]);
    if (kind[i] == CensoringType::Left || kind[i] == CensoringType::Interval) used.push_back(upper[i]);
  }
  d.log_unit = time_log_unit(used);
  d.lower = std::move(lower);
  d.upper = std::move(upper);
  d.kind = std::move(kind);
  return d;
}

// The times that every observation admits: its time when exact, (l, inf) when right-,
// (0, u] when left- and (l, u] when interval-censored.
SharedTimes shared_times(const IntervalData& d) {
  SharedTimes shared;
  for (std::size_t i = 0; i < d.kind.size(); ++i) {
    switch (d.kind[i]) {
      case CensoringType::Exact: shared.admit(d.lower[i], d.lower[i]); break;
      case CensoringType::Right: shared.admit(d.lower[i], std::numeric_limits<double>::infinity()); break;
      case CensoringType::Left: shared.admit(0.0, d.upper[i]); break;
      case CensoringType::Interval: shared.admit(d.lower[i], d.upper[i]); break;
    }
  }
  return shared;
}

// The length test comes first, so callers may index params and take subspans of it once this has
// passed.
Result<void> check_params(std::span<const double> params, std::size_t dim, const char* non_finite) {
  if (params.size() != dim) return fail(Error::validation("params length mismatch"));
  for (const double v : params) {
    if (!std::isfinite(v)) return fail(Error::validation(non_finite));
  }
  return {};
}

// ---- probabilities of (l, u] from cumulative hazards ----------------------------------------

// ln P(l < T <= u) = -H(l) + ln(1 - exp(-(H(u) - H(l)))) and its derivatives with respect to
// ln H(l) and ln H(u), all formed from the log hazards so that neither end's survival has
// to be representable: an interval far in the upper tail (S(l) below 1e-308) and one so
// early that 1 - S(u) rounds to 0 both keep their digits. ln H(l) = -inf stands for l = 0.
struct HazardInterval {
  // The derivatives are taken in the log hazards rather than in a model's parameters, so the
  // Weibull and the exponential can share them and apply their own chain rule.
  double log_p;
  double d_log_hl;
  double d_log_hu;
};

// Needs log_hl < log_hu, which the strict l < u of the validation provides: equal ends would make
// one_minus_rho 0, and it is a divisor below. With H(l) = 1 and H(u) = 2, D is 1, log_p is -1 +
// ln(1 - e^-1) = -1.459, d_log_hu is 0.582 / 0.5 = 1.164 and d_log_hl is -1 - 0.5 * 1.164 =
// -1.582.
HazardInterval hazard_interval(double log_hl, double log_hu) {
  const double hl = std::exp(log_hl);
  const double rho = std::exp(log_hl - log_hu);           // H(l) / H(u)
  // expm1 keeps the digits of a narrow interval: for a log difference of -1e-12 it gives 1e-12 to
  // full precision, where 1 - rho would keep about four digits. With log_hl = -inf it gives
  // exactly 1, so D becomes H(u).
  const double one_minus_rho = -std::expm1(log_hl - log_hu);
  const double log_d = log_hu + std::log(one_minus_rho);  // ln(H(u) - H(l))
  const double d = std::exp(log_d);
  // ln(1 - exp(-D)) = ln D - D/2 + ...; below e^-40 the first term is exact to rounding.
  const double log1mexp = log_d < -40.0 ? log_d : std::log(-std::expm1(-d));
  // D / (exp(D) - 1), 1 in the limit D -> 0 and 0 as D -> inf.
  double q = 1.0;
  // An infinite D would make the quotient below inf / inf, which is NaN. At the other end, log_d <
  // -40 keeps q at its limit 1, which also avoids 0 / 0 once D underflows.
  if (std::isinf(d)) {
    q = 0.0;
  } else if (log_d >= -40.0) {
    q = d / std::expm1(d);
  }
  const double d_log_hu = q / one_minus_rho;  // H(u) / (exp(D) - 1)
  // The derivative is -H(l) - H(l) / (exp(D) - 1), the second part written as rho * d_log_hu. It
  // is exactly 0 for an interval from 0, and weibull_grad tests for that value.
  const double d_log_hl = log_hl == -INFINITY ? 0.0 : -hl - rho * d_log_hu;
  return {-hl + log1mexp, d_log_hl, d_log_hu};
}

// ---- Weibull terms (scale on the log axis: eta) ----------------------------------------

struct WeibullShape {
  // Both forms are kept so that exp(log_k) is taken once per evaluation and not per row.
  double log_k;
  double k;
};

// ln H(t) = k (ln t - eta) at the lower and upper ends of an interval row (-inf at l = 0).
HazardInterval weibull_interval(const IntervalData& d, std::size_t i, WeibullShape s, double eta) {
  // A left-censored row starts at 0 whatever its lower time says: times 2 and 5 with kind Left
  // mean (0, 5].
  const bool from_zero = d.kind[i] == CensoringType::Left || d.lower[i] == 0.0;
  const double log_hl = from_zero ? -INFINITY : s.k * (d.log_lower[i] - eta);
  return hazard_interval(log_hl, s.k * (d.log_upper[i] - eta));
}

// The log-likelihood of one row, not negated. An exact row gives the log density in t: with k = 2,
// eta = 0 and t = 1, z is 0 and the term is ln 2 - 1 = -0.307.
double weibull_term(const IntervalData& d, std::size_t i, WeibullShape s, double eta) {
  switch (d.kind[i]) {
    case CensoringType::Exact: {
      const double z = d.log_lower[i] - eta;
      return s.log_k - eta + (s.k - 1.0) * z - std::exp(s.k * z);
    }
    case CensoringType::Right:
      // Surviving past 0 is certain, so such a row adds nothing; the test also keeps the -inf log
      // away from a k that has underflowed to 0.
      return d.lower[i] == 0.0 ? 0.0 : -std::exp(s.k * (d.log_lower[i] - eta));
    case CensoringType::Left:
    case CensoringType::Interval:
      return weibull_interval(d, i, s, eta).log_p;
  }
  return 0.0;
}

// (d nll / d log_k, d nll / d eta) of observation i.
std::pair<double, double> weibull_grad(const IntervalData& d, std::size_t i, WeibullShape s, double eta) {
  const double k = s.k;
  switch (d.kind[i]) {
    case CensoringType::Exact: {
      const double z = d.log_lower[i] - eta;
      const double h = std::exp(k * z);
      // For k = 1, eta = 0 and t = 2, z is 0.693 and h is 2, giving (-0.307, -1): the negative
      // second entry says that a larger scale fits a time beyond the current one better.
      return {k * z * h - 1.0 - k * z, k * (1.0 - h)};
    }
    case CensoringType::Right: {
      // Without this return z would be -inf and h 0, and z * h would turn the whole gradient into
      // NaN.
      if (d.lower[i] == 0.0) return {0.0, 0.0};
      const double z = d.log_lower[i] - eta;
      const double h = std::exp(k * z);
      return {k * z * h, -k * h};
    }
    case CensoringType::Left:
    case CensoringType::Interval: {
      // d ln H / d log_k = k z = ln H and d ln H / d eta = -k at either end.
      const HazardInterval hi = weibull_interval(d, i, s, eta);
      // hazard_interval differentiates +ln P, so the sign turns here for the negated likelihood.
      // In the eta entry below, the -k of the chain rule cancels that minus, which leaves a plain
      // +k.
      double g_k = -hi.d_log_hu * k * (d.log_upper[i] - eta);
      // A zero derivative marks an interval from 0, whose log_lower is -inf; multiplying the two
      // would give NaN.
      if (hi.d_log_hl != 0.0) g_k -= hi.d_log_hl * k * (d.log_lower[i] - eta);
      return {g_k, k * (hi.d_log_hl + hi.d_log_hu)};
    }
  }
  return {0.0, 0.0};
}

// ---- exponential terms: ln H(t) = log_rate + ln t ------------------------------------------

HazardInterval exponential_interval(const IntervalData& d, std::size_t i, double log_rate) {
  const bool from_zero = d.kind[i] == CensoringType::Left || d.lower[i] == 0.0;
  return hazard_interval(from_zero ? -INFINITY : log_rate + d.log_lower[i], log_rate + d.log_upper[i]);
}

// ---- log-normal terms ------------------------------------------------------------------------

struct LogNormalTerm {
  // The signs differ on purpose of use: log_p is the log-likelihood, which nll negates after
  // summing, and the two slopes belong to the negated one, so grad_nll just adds them.
  double log_p;
  double g_mu;     // d nll / d mu
  double g_sigma;  // d nll / d log_sigma
};

// Right-, left- and interval-censored rows from the log tails; the densities over the
// probability come as exp(ln phi - ln P) so that nothing is floored.
LogNormalTerm lognormal_censored(const IntervalData& d, std::size_t i, double mu, double sigma) {
  const auto z = [&](double log_t) { return (log_t - mu) / sigma; };
  switch (d.kind[i]) {
    case CensoringType::Right: {
      // z would be -inf here and the product zl * m below would not be finite, while the row
      // itself says nothing about the parameters.
      if (d.lower[i] == 0.0) return {0.0, 0.0, 0.0};
      const double zl = z(d.log_lower[i]);
      // The slopes follow from dz/dmu = -1 / sigma and dz/dlog_sigma = -z, with m as the normal
      // density over the upper tail at zl.
      const double m = normal_mills_ratio(zl);
      return {log_normal_upper_tail(zl), -m / sigma, -zl * m};
    }
    case CensoringType::Left:
    case CensoringType::Interval: {
      const double zu = z(d.log_upper[i]);
      const bool with_lower = d.kind[i] == CensoringType::Interval && d.lower[i] > 0.0;
      const double zl = with_lower ? z(d.log_lower[i]) : -INFINITY;
      const double log_p = log_normal_interval(zl, zu);
      const double ru = std::exp(log_normal_density(zu) - log_p);
      double g_mu = ru / sigma;
      double g_sigma = zu * ru;
      // The lower end enters with the opposite sign, as P is the difference of two distribution
      // functions. For an interval from 0 it is left out, because zl is -inf and zl * rl would be
      // undefined.
      if (with_lower) {
        const double rl = std::exp(log_normal_density(zl) - log_p);
        g_mu -= rl / sigma;
        g_sigma -= zl * rl;
      }
      return {log_p, g_mu, g_sigma};
    }
    // Exact rows are handled by the callers before they get here; the zeros returned below would
    // drop such a row from the sum without an error.
    case CensoringType::Exact:
      break;
  }
  return {0.0, 0.0, 0.0};
}

}  // namespace

// The match is on the whole text and on case, so "Right" or an empty text is an error.
Result<CensoringType> parse_censoring_type(std::string_view text) {
  if (text == "exact") return CensoringType::Exact;
  if (text == "right") return CensoringType::Right;
  if (text == "left") return CensoringType::Left;
  if (text == "interval") return CensoringType::Interval;
  return fail(Error::validation("unknown censoring type: '" + std::string(text) + "'"));
}

// Lengths are compared before the loop, which indexes the three spans together. The first bad row
// ends the check and its index goes into the message.
Result<void> validate_interval_data(std::span<const double> time_lower, std::span<const double> time_upper,
                                    std::span<const CensoringType> censor_type) {
  if (time_lower.empty()) return fail(Error::validation("data must be non-empty"));
  if (time_upper.size() != time_lower.size() || censor_type.size() != time_lower.size()) {
    return fail(Error::validation("time_lower/time_upper/censor_type length mismatch"));
  }
  for (std::size_t i = 0; i < time_lower.size(); ++i) {
    const double l = time_lower[i];
    const double u = time_upper[i];
    // NaN has to be caught before the range tests, since its comparisons are false and it would
    // pass them. Infinity is refused too, so a right-censored row cannot carry inf as its upper
    // time.
    if (!std::isfinite(l) || !std::isfinite(u)) return fail(Error::validation(at_index("non-finite time", i)));
    // A time the kind does not use must still be a time: finite and not negative.
    switch (censor_type[i]) {
      case CensoringType::Exact:
        if (l <= 0.0) return fail(Error::validation(at_index("exact obs must have time > 0", i)));
        if (u < 0.0) return fail(Error::validation(at_index("time_upper must be >= 0", i)));
        break;
      case CensoringType::Right:
        if (l < 0.0) return fail(Error::validation(at_index("right-censored time must be >= 0", i)));
        if (u < 0.0) return fail(Error::validation(at_index("time_upper must be >= 0", i)));
        break;
      case CensoringType::Left:
        if (u <= 0.0) return fail(Error::validation(at_index("left-censored time_upper must be > 0", i)));
        if (l < 0.0) return fail(Error::validation(at_index("time_lower must be >= 0", i)));
        break;
      case CensoringType::Interval:
        // Equal ends are refused because (l, l] has probability 0 and a log of -inf; a lower end
        // of 0 is allowed.
        if (l < 0.0 || l >= u) {
          return fail(Error::validation(at_index("interval obs requires 0 <= time_lower < time_upper", i)));
        }
        break;
    }
  }
  return {};
}

// ---- exponential ----------------------------------------------------------------------

// An exponential cannot narrow: the rate alone moves it.
std::string IntervalCensoredExponentialModel::no_maximum_note() const {
  // The first phrase is the move towards later times and the second towards earlier ones, so the
  // rate runs opposite to the scale parameters of the other models.
  return shared_times_note(shared_times(*data_), "log_rate falls", "log_rate grows", "");
}

Result<IntervalCensoredExponentialModel> IntervalCensoredExponentialModel::create(
    std::vector<double> time_lower, std::vector<double> time_upper, std::vector<CensoringType> censor_type) {
  auto d = interval_data(std::move(time_lower), std::move(time_upper), std::move(censor_type));
  KR_TRY(d);
  IntervalCensoredExponentialModel m;
  // The data are const from here on, which is what lets copies of the model share them.
  m.data_ = std::make_shared<const IntervalData>(std::move(*d));
  m.time_log_unit_ = m.data_->log_unit;
  return m;
}

Result<double> IntervalCensoredExponentialModel::nll(std::span<const double> params) const {
  KR_TRY(check_params(params, 1, "log_rate must be finite"));
  const double log_rate = params[0];
  const double r = std::exp(log_rate);
  double total = 0.0;
  for (std::size_t i = 0; i < data_->kind.size(); ++i) {
    KR_TRY(poll_cancel_every_rows(i));
    switch (data_->kind[i]) {
      case CensoringType::Exact: total += log_rate - r * data_->lower[i]; break;
      // The time itself enters and not its log, so a time of 0 needs no branch at a finite rate.
      case CensoringType::Right: total += -r * data_->lower[i]; break;
      case CensoringType::Left:
      case CensoringType::Interval: total += exponential_interval(*data_, i, log_rate).log_p; break;
    }
  }
  return -total;
}

// With log_rate = 0, an exact time 2 and a right-censored time 3, nll is 2 + 3 = 5 and the
// gradient is (2 - 1) + 3 = 4; it vanishes at a rate of 1/5, one event over a total time of 5.
Result<std::vector<double>> IntervalCensoredExponentialModel::grad_nll(std::span<const double> params) const {
  KR_TRY(check_params(params, 1, "log_rate must be finite"));
  const double r = std::exp(params[0]);
  double g = 0.0;
  for (std::size_t i = 0; i < data_->kind.size(); ++i) {
    KR_TRY(poll_cancel_every_rows(i));
    switch (data_->kind[i]) {
      case CensoringType::Exact: g += r * data_->lower[i] - 1.0; break;
      case CensoringType::Right: g += r * data_->lower[i]; break;
      case CensoringType::Left:
      case CensoringType::Interval: {
        const HazardInterval hi = exponential_interval(*data_, i, params[0]);
        // ln H moves one for one with log_rate at both ends, so the two derivatives just add up;
        // for an interval from 0 the lower one is 0.
        g -= hi.d_log_hl + hi.d_log_hu;
        break;
      }
    }
  }
  return std::vector<double>{g};
}

// ---- Weibull --------------------------------------------------------------------------

std::string IntervalCensoredWeibullModel::no_maximum_note() const {
  // The third phrase is the narrowing direction: the spread of ln T in a Weibull is proportional
  // to 1 / k, so a growing k gathers the distribution around its scale.
  return shared_times_note(shared_times(*data_), "log_lambda grows", "log_lambda falls", "log_k grows");
}

Result<IntervalCensoredWeibullModel> IntervalCensoredWeibullModel::create(std::vector<double> time_lower,
                                                                          std::vector<double> time_upper,
                                                                          std::vector<CensoringType> censor_type) {
  auto d = interval_data(std::move(time_lower), std::move(time_upper), std::move(censor_type));
  KR_TRY(d);
  IntervalCensoredWeibullModel m;
  m.data_ = std::make_shared<const IntervalData>(std::move(*d));
  m.time_log_unit_ = m.data_->log_unit;
  return m;
}

Result<double> IntervalCensoredWeibullModel::nll(std::span<const double> params) const {
  KR_TRY(check_params(params, 2, "params must be finite"));
  const WeibullShape s{params[0], std::exp(params[0])};
  double total = 0.0;
  for (std::size_t i = 0; i < data_->kind.size(); ++i) {
    KR_TRY(poll_cancel_every_rows(i));
    total += weibull_term(*data_, i, s, params[1]);
  }
  return -total;
}

Result<std::vector<double>> IntervalCensoredWeibullModel::grad_nll(std::span<const double> params) const {
  KR_TRY(check_params(params, 2, "params must be finite"));
  const WeibullShape s{params[0], std::exp(params[0])};
  std::vector<double> g{0.0, 0.0};
  for (std::size_t i = 0; i < data_->kind.size(); ++i) {
    KR_TRY(poll_cancel_every_rows(i));
    const auto [gk, gs] = weibull_grad(*data_, i, s, params[1]);
    g[0] += gk;
    g[1] += gs;
  }
  return g;
}

// ---- Weibull AFT ----------------------------------------------------------------------

// The coefficients at 0 leave a plain Weibull, which moves and narrows as the one without
// covariates does.
std::string IntervalCensoredWeibullAftModel::no_maximum_note() const {
  return shared_times_note(shared_times(*data_), "log_lambda grows", "log_lambda falls", "log_k grows");
}

Result<IntervalCensoredWeibullAftModel> IntervalCensoredWeibullAftModel::create(
    std::vector<double> time_lower, std::vector<double> time_upper, std::vector<CensoringType> censor_type,
    std::vector<double> covariates, std::uint64_t p) {
  // A cancel is looked for between the passes of the set-up.
  const auto stopped = [] { return kr::platform::cancel::cancelled(); };
  // interval_data checks the same rows again later, but this call has to come first: the centring
  // divides by n and reads the first row, so n must already be known to be above 0.
  KR_TRY(validate_interval_data(time_lower, time_upper, censor_type));
  if (stopped()) return fail(kr::platform::cancel::cancelled_error());
  const std::uint64_t n = time_lower.size();
  if (p == 0) return fail(Error::validation("covariates must have at least 1 column"));
  // The product is formed in 128 bits because it could wrap in 64: n = p = 2^32 would give 0 and
  // match an empty vector.
  const unsigned __int128 expected = static_cast<unsigned __int128>(n) * p;
  if (expected != covariates.size()) {
    return fail(Error::validation("covariates length mismatch: expected " + std::to_string(n) + "\u00d7" +
                                  std::to_string(p) + "=" + decimal_u128(expected) + ", got " +
                                  std::to_string(covariates.size())));
  }
  for (const double v : covariates) {
    if (!std::isfinite(v)) return fail(Error::validation("covariates must contain only finite values"));
  }
  for (std::uint64_t j = 0; j < p; ++j) {
    if (stopped()) return fail(kr::platform::cancel::cancelled_error());
    double sum = 0.0;
    bool constant = true;
    for (std::uint64_t i = 0; i < n; ++i) {
      sum += covariates[i * p + j];
      constant = constant && covariates[i * p + j] == covariates[j];
    }
    // A constant column centres to exact zeros: its mean in floating point differs from
    // its value by a rounding residue, which the coefficient's scale (1 / rms) would blow up
    // into a covariate of its own, traded against log_lambda along a ridge (coefficients of
    // 1e16 said converged).
    const double mean = constant ? covariates[j] : sum / static_cast<double>(n);
    for (std::uint64_t i = 0; i < n; ++i) covariates[i * p + j] -= mean;
  }
  if (stopped()) return fail(kr::platform::cancel::cancelled_error());
  auto d = interval_data(std::move(time_lower), std::move(time_upper), std::move(censor_type));
  KR_TRY(d);
  if (stopped()) return fail(kr::platform::cancel::cancelled_error());
  IntervalCensoredWeibullAftModel m;
  m.data_ = std::make_shared<const IntervalData>(std::move(*d));
  m.covariates_ = std::move(covariates);
  m.n_obs_ = n;
  m.n_covariates_ = p;
  double sum = 0.0;
  double count = 0.0;
  // Skips the -inf of a time 0. An exact time 1 and an interval (0, e^2] have the finite logs 0
  // and 2, so the centre is 1; if no finite log is left, it is 0.
  const auto add = [&](double log_t) {
    if (std::isfinite(log_t)) {
      sum += log_t;
      count += 1.0;
    }
  };
  for (std::uint64_t i = 0; i < n; ++i) {
    const CensoringType kind = m.data_->kind[i];
    if (kind != CensoringType::Left) add(m.data_->log_lower[i]);
    if (kind == CensoringType::Left || kind == CensoringType::Interval) add(m.data_->log_upper[i]);
  }
  m.log_time_centre_ = count > 0.0 ? sum / count : 0.0;
  // Hands over the centred rows as one block. It refers to m, whose sizes and covariates must be
  // set by now, as must the names passed to the search below.
  const kr::models::regression::RowSource rows = [&m](const kr::models::regression::RowVisitor& visit) {
    visit(0, static_cast<std::size_t>(m.n_obs_), m.covariates_.data());
  };
  const kr::models::regression::DesignLead lead{true, 2, "log_lambda"};
  KR_TRY_ASSIGN(aliased, kr::models::regression::find_aliased_columns(n, p, rows, lead, m.parameter_names()));
  m.aliased_ = std::move(aliased);
  return m;
}

// Starts at k = 1, an exponential, with the scale at the mean log time and no covariate effect.
// The centre also lies in the middle of the log_lambda bounds.
std::vector<double> IntervalCensoredWeibullAftModel::parameter_init() const {
  std::vector<double> init(dim(), 0.0);
  init[1] = log_time_centre_;
  return init;
}

std::vector<std::string> IntervalCensoredWeibullAftModel::parameter_names() const {
  std::vector<std::string> names{"log_k", "log_lambda"};
  for (std::uint64_t j = 0; j < n_covariates_; ++j) names.push_back(beta_name(j));
  return names;
}

// The columns were centred at creation, so this is the spread about the mean, and exactly 0 for a
// constant column.
std::vector<double> IntervalCensoredWeibullAftModel::covariate_rms() const {
  std::vector<double> sum2(n_covariates_, 0.0);
  for (std::uint64_t i = 0; i < n_obs_; ++i) {
    for (std::uint64_t j = 0; j < n_covariates_; ++j) {
      const double v = covariates_[i * n_covariates_ + j];
      sum2[j] += v * v;
    }
  }
  for (double& v : sum2) v = std::sqrt(v / static_cast<double>(std::max<std::uint64_t>(n_obs_, 1)));
  return sum2;
}

Bounds IntervalCensoredWeibullAftModel::parameter_bounds() const {
  Bounds b{{-10.0, 10.0}, {log_time_centre_ - 30.0, log_time_centre_ + 30.0}};
  // Each coefficient within +-30, widened for a covariate whose root mean square r (about
  // its mean) is below 1 to +-30 / r: 30 of the log scale per unit of the covariate's
  // spread, so that a covariate in small units is not held short of its optimum.
  for (const double rms : covariate_rms()) {
    // A root mean square of 0.01 gives +-3000 and one of 5 keeps +-30. A constant column has 0 and
    // keeps +-30 too, which avoids a division by 0.
    const double wide = rms > 0.0 && rms < 1.0 ? 30.0 / rms : 30.0;
    b.emplace_back(-wide, wide);
  }
  kr::models::regression::hold_aliased(b, aliased_);
  return b;
}

std::vector<double> IntervalCensoredWeibullAftModel::parameter_scales() const {
  std::vector<double> out{1.0, 1.0};
  // A coefficient's natural step is the inverse of its covariate's spread; a spread of 0 or a
  // non-finite one falls back to 1 so that the scale stays usable.
  for (const double rms : covariate_rms()) out.push_back(rms > 0.0 && std::isfinite(rms) ? 1.0 / rms : 1.0);
  return out;
}

std::optional<IntervalCensoredWeibullAftModel> IntervalCensoredWeibullAftModel::unit_scale_view() const {
  std::vector<double> factors = far_column_units(covariates_, n_obs_, n_covariates_);
  if (factors.empty()) return std::nullopt;
  // The copy shares the times but has its own covariates, so dividing them leaves this model
  // untouched. Bounds and scales of the view follow by themselves, as covariate_rms reads the
  // divided columns. The factors are used before they are moved.
  IntervalCensoredWeibullAftModel view(*this);
  divide_columns(view.covariates_, n_obs_, factors);
  view.factors_ = std::move(factors);
  return view;
}

std::vector<double> IntervalCensoredWeibullAftModel::to_view(std::span<const double> params) const {
  return coefficients_to_view(params, factors_, 2);
}

void IntervalCensoredWeibullAftModel::from_view(kr::FitResult& fit) const { coefficients_from_view(fit, factors_, 2); }

void IntervalCensoredWeibullAftModel::from_view(kr::optimize::OptimizationResult& minimum) const {
  coefficients_from_view(minimum, factors_, 2);
}

Result<double> IntervalCensoredWeibullAftModel::nll(std::span<const double> params) const {
  KR_TRY(check_params(params, dim(), "params must be finite"));
  const WeibullShape s{params[0], std::exp(params[0])};
  // The coefficients follow log_k and log_lambda; creation requires p >= 1, so this is not empty.
  const std::span<const double> beta = params.subspan(2);
  double total = 0.0;
  for (std::uint64_t i = 0; i < n_obs_; ++i) {
    KR_TRY(poll_cancel_every_rows(i));
    double eta = params[1];
    for (std::uint64_t j = 0; j < n_covariates_; ++j) eta += covariates_[i * n_covariates_ + j] * beta[j];
    total += weibull_term(*data_, i, s, eta);
  }
  return -total;
}

Result<std::vector<double>> IntervalCensoredWeibullAftModel::grad_nll(std::span<const double> params) const {
  KR_TRY(check_params(params, dim(), "params must be finite"));
  const WeibullShape s{params[0], std::exp(params[0])};
  const std::span<const double> beta = params.subspan(2);
  std::vector<double> g(dim(), 0.0);
  for (std::uint64_t i = 0; i < n_obs_; ++i) {
    KR_TRY(poll_cancel_every_rows(i));
    const double* row = &covariates_[i * n_covariates_];
    double eta = params[1];
    for (std::uint64_t j = 0; j < n_covariates_; ++j) eta += row[j] * beta[j];
    const auto [gk, gs] = weibull_grad(*data_, i, s, eta);
    g[0] += gk;
    g[1] += gs;
    // eta is linear in the coefficients, so the slope for beta_j is the row's slope in eta times
    // its covariate, and weibull_grad needs no knowledge of covariates.
    for (std::uint64_t j = 0; j < n_covariates_; ++j) g[2 + j] += row[j] * gs;
  }
  return g;
}

// ---- log-normal -----------------------------------------------------------------------

std::string IntervalCensoredLogNormalModel::no_maximum_note() const {
  // Here a falling log_sigma is what narrows the distribution, the counterpart of a growing log_k
  // in the Weibull.
  return shared_times_note(shared_times(*data_), "mu grows", "mu falls", "log_sigma falls");
}

Result<IntervalCensoredLogNormalModel> IntervalCensoredLogNormalModel::create(
    std::vector<double> time_lower, std::vector<double> time_upper, std::vector<CensoringType> censor_type) {
  auto d = interval_data(std::move(time_lower), std::move(time_upper), std::move(censor_type));
  KR_TRY(d);
  IntervalCensoredLogNormalModel m;
  m.data_ = std::make_shared<const IntervalData>(std::move(*d));
  m.time_log_unit_ = m.data_->log_unit;
  return m;
}

Result<double> IntervalCensoredLogNormalModel::nll(std::span<const double> params) const {
  KR_TRY(check_params(params, 2, "params must be finite"));
  const double mu = params[0];
  const double sigma = std::exp(params[1]);
  bool sigma_checked = false;
  double total = 0.0;
  for (std::size_t i = 0; i < data_->kind.size(); ++i) {
    KR_TRY(poll_cancel_every_rows(i));
    if (data_->kind[i] != CensoringType::Exact) {
      total += lognormal_censored(*data_, i, mu, sigma).log_p;
      continue;
    }
    if (!sigma_checked) {
      // A finite log_sigma can still give an unusable sigma: exp(-800) underflows to 0 and
      // exp(800) overflows. One test is enough for the exact rows, as sigma is the same for each
      // of them.
      if (!(sigma > 0.0) || !std::isfinite(sigma)) {
        return fail(Error::validation("sigma must be finite and > 0, got " + kr::platform::plain_float(sigma)));
      }
      sigma_checked = true;
    }
    const double zl = (data_->log_lower[i] - mu) / sigma;
    // The last term turns the density of ln t into that of t, so the values are on the same
    // footing as those of the exponential and Weibull models. It does not depend on the parameters
    // and so has no part in the gradient.
    total += -0.5 * zl * zl - std::log(sigma) - kr::core::kHalfLn2Pi - data_->log_lower[i];
  }
  return -total;
}

Result<std::vector<double>> IntervalCensoredLogNormalModel::grad_nll(std::span<const double> params) const {
  KR_TRY(check_params(params, 2, "params must be finite"));
  const double mu = params[0];
  const double sigma = std::exp(params[1]);
  double g_mu = 0.0;
  double g_sigma = 0.0;
  for (std::size_t i = 0; i < data_->kind.size(); ++i) {
    KR_TRY(poll_cancel_every_rows(i));
    if (data_->kind[i] == CensoringType::Exact) {
      // For mu = 0, sigma = 1 and t = e, zl is 1, so the row adds -1 to the mu slope and 0 to the
      // log_sigma slope.
      const double zl = (data_->log_lower[i] - mu) / sigma;
      g_mu += -zl / sigma;
      g_sigma += 1.0 - zl * zl;
    } else {
      const LogNormalTerm t = lognormal_censored(*data_, i, mu, sigma);
      g_mu += t.g_mu;
      g_sigma += t.g_sigma;
    }
  }
  return std::vector<double>{g_mu, g_sigma};
}

}  // namespace kr::models::survival
