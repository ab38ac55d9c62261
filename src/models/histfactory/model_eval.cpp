// Expected yields and negative log-likelihood of the binned model: the model's own
// evaluation, the prepared evaluation with its scratch-reusing form, and the
// derivative with respect to one linear-safe sample's nominal yields.

#include <math.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "compute/simd.hpp"
#include "core/internal_fault.hpp"
#include "core/math_constants.hpp"
#include "core/try.hpp"
#include "models/histfactory/model.hpp"
#include "models/histfactory/model_detail.hpp"
#include "models/histfactory/model_layout.hpp"
#include "models/histfactory/modifier_walk.hpp"
#include "platform/number_text.hpp"

namespace kr::models::histfactory {

namespace detail {

// lgamma_r returns the sign through a local, whereas plain lgamma may write the global signgam,
// which concurrent evaluations would race on. The sign is dropped because callers pass a count or
// tau plus one, where Gamma is positive.
double ln_gamma(double x) noexcept {
  int sign = 0;
  return ::lgamma_r(x, &sign);
}

namespace {
// lnGamma(o + 1) - (o ln o - o) for o >= 10 by Stirling's series, whose terms up to
// o^-13 reach full precision there.
double stirling_remainder(double o) noexcept {
  // The series is a Horner scheme in 1/o^2 with one last factor 1/o. At o = 10 the leading term is
  // 1/120, about 0.0083, and the next is already near -2.8e-6.
  const double r = 1.0 / o;
  const double r2 = r * r;
  const double series =
      r * (1.0 / 12.0 +
           r2 * (-1.0 / 360.0 +
                 r2 * (1.0 / 1260.0 +
                       r2 * (-1.0 / 1680.0 + r2 * (1.0 / 1188.0 + r2 * (-691.0 / 360360.0 + r2 * (1.0 / 156.0)))))));
  return (0.5 * std::log(o) + core::kHalfLn2Pi) + series;
}
}  // namespace

// Turns a relative uncertainty into tau = 1/r^2 and the parameter-free part of the constraint: r =
// 0.1 gives tau = 100 and the Stirling branch, r = 0.5 gives tau = 4 and the direct formula. At r
// = 0.01 the direct formula would subtract terms near 92103 to reach about -3.69, losing digits. r
// must be positive, which nll and prepare check before calling.
GammaConstraint gamma_constraint(double r) noexcept {
  const double tau = 1.0 / (r * r);
  // tau - (tau + 1) ln tau + lnGamma(tau + 1) = R(tau) - ln tau, R Stirling's remainder.
  const double constant =
      tau >= 10.0 ? stirling_remainder(tau) - std::log(tau) : (tau - (tau + 1.0) * std::log(tau)) + ln_gamma(tau + 1.0);
  return {tau, constant};
}

// Splits the Poisson term of an auxiliary measurement into what depends on the parameter and a
// constant that can be summed once. nll and prepare both build their terms here, so the two paths
// share the same arithmetic.
AuxPoisson aux_poisson(double tau, double observed) noexcept {
  // Written as a negated test so that a NaN tau lands here along with zero, negative and infinite
  // ones. The logarithm and the division by tau below need a finite positive value, so this branch
  // avoids both and marks the term with false.
  if (!(std::isfinite(tau) && tau > 0.0))
    return {tau, observed, 0.0, observed > 0.0 ? ln_gamma(observed + 1.0) : 0.0, false};
  double constant = 0.0;
  if (observed >= 10.0) {
    // o - o ln(tau) + lnGamma(o + 1) = R(o) + o ln(o / tau), ln(o / tau) through
    // log1p of the exact difference when o is near tau.
    const double r = (observed - tau) / tau;
    // Between half and twice tau the subtraction observed - tau is exact in floating point, so
    // log1p keeps full precision: 101 against 100 gives r = 0.01. Further away the two logarithms
    // differ by at least ln 2 and can be subtracted directly.
    const double ln_ratio = (r > -0.5 && r < 1.0) ? std::log1p(r) : std::log(observed) - std::log(tau);
    constant = stirling_remainder(observed) + observed * ln_ratio;
  } else if (observed > 0.0) {
    // Small counts use the formula as it stands, since nothing large cancels. A zero count skips
    // this and keeps the constant 0, because o ln(tau) vanishes and lnGamma(1) is 0.
    constant = (observed - observed * std::log(tau)) + ln_gamma(observed + 1.0);
  }
  return {tau, observed, 1e-10 / tau, constant, true};
}

// Maps a parameter value to the interpolation variable, so that theta = 1 + r under a Gamma
// constraint becomes alpha = 1: with r = 0.1, theta = 1.1 gives 1. For LogNormal, theta = 1 gives
// 1 and theta = 2 gives (1.21 - 1) / 0.1 = 2.1. Without a kind, with a non-positive r or with an
// index past the list, theta passes through unchanged; the index is not reported as an error here.
double effective_alpha(const std::vector<Parameter>& parameters, std::uint64_t index, double theta) noexcept {
  if (index >= parameters.size()) return theta;
  const auto& kind = parameters[index].constraint_kind;
  if (!kind) return theta;
  const double r = kind->rel_uncertainty;
  if (kind->type == ConstraintKind::Type::Gamma && r > 0.0) return (theta - 1.0) * (1.0 / r);
  if (kind->type == ConstraintKind::Type::LogNormal && r > 0.0) return (std::exp(std::log(r + 1.0) * theta) - 1.0) * (1.0 / r);
  return theta;
}

// Both arguments must be positive for the logarithms; normsys_code4 sends other values to the
// linear form first.
Code4Coefficients code4_coefficients(double hi, double lo) noexcept {
  return code4_coefficients(hi, lo, std::log(hi), std::log(lo));
}

// Solves for the degree-six polynomial without constant term that, added to 1, joins hi^alpha at
// alpha = 1 and lo^(-alpha) at alpha = -1 with equal value, slope and curvature. a[k] belongs to
// alpha^(k+1), so the six entries sum to hi - 1 and their alternating sum, starting with a minus,
// is lo - 1. That gives a quick check after any edit of the fractions.
Code4Coefficients code4_coefficients(double hi, double lo, double lhi, double llo) noexcept {
  const double dp = hi - 1.0;
  const double dm = lo - 1.0;
  // b3 and b5 are the first and second derivatives of hi^alpha at alpha = 1.
  const double b3 = hi * lhi;
  // The slope of lo^(-alpha) at alpha = -1 carries a minus sign from the exponent; the second
  // derivative in b6 does not, as the sign is squared away.
  const double b4 = -lo * llo;
  const double b5 = hi * lhi * lhi;
  const double b6 = lo * llo * llo;
  Code4Coefficients c;
  c.a[0] = (15.0 / 16.0) * dp - (15.0 / 16.0) * dm - (7.0 / 16.0) * b3 - (7.0 / 16.0) * b4 + (1.0 / 16.0) * b5 -
           (1.0 / 16.0) * b6;
  c.a[1] = 1.5 * dp + 1.5 * dm - (9.0 / 16.0) * b3 + (9.0 / 16.0) * b4 + (1.0 / 16.0) * b5 + (1.0 / 16.0) * b6;
  c.a[2] = -0.625 * dp + 0.625 * dm + 0.625 * b3 + 0.625 * b4 - 0.125 * b5 + 0.125 * b6;
  c.a[3] = -1.5 * dp - 1.5 * dm + 0.875 * b3 - 0.875 * b4 - 0.125 * b5 - 0.125 * b6;
  c.a[4] = (3.0 / 16.0) * dp - (3.0 / 16.0) * dm - (3.0 / 16.0) * b3 - (3.0 / 16.0) * b4 + (1.0 / 16.0) * b5 -
           (1.0 / 16.0) * b6;
  c.a[5] = 0.5 * dp + 0.5 * dm - (5.0 / 16.0) * b3 + (5.0 / 16.0) * b4 + (1.0 / 16.0) * b5 + (1.0 / 16.0) * b6;
  return c;
}

// Straight lines that meet at 1 for alpha = 0 and reach hi at alpha = 1 and lo at alpha = -1. With
// hi = 1.2, alpha = 0.5 gives 1.1; with lo = 0.8, alpha = -1 gives 0.8. It needs no logarithm,
// which is why both interpolation codes fall back to it when hi or lo is not positive.
double normsys_linear(double alpha, double hi, double lo) noexcept {
  if (alpha >= 0.0) return alpha * (hi - 1.0) + 1.0;
  return 1.0 + alpha * (1.0 - lo);
}

double normsys_factor(NormSysInterpCode code, double alpha, double hi, double lo) noexcept {
  return code == NormSysInterpCode::Code1 ? normsys_code1(alpha, hi, lo) : normsys_code4(alpha, hi, lo);
}

std::string param_range_message(const char* what, std::uint64_t idx, std::uint64_t len) {
  return detail::msg("{} index out of range: idx={} len={}", what, idx, len);
}

Error length_mismatch(std::uint64_t expected, std::uint64_t got) {
  return Error::validation(detail::msg("Parameter length mismatch: expected {}, got {}", expected, got));
}

}  // namespace detail

using detail::ln_gamma;

// Rejects NaN but lets infinities through, unlike check_parameters_finite. It stops at the first
// NaN, and the name is added only when the index lies inside the parameter list, so a span longer
// than the list can still be reported.
Result<void> HistFactoryModel::check_parameters_not_nan(std::span<const double> params) const {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (!std::isnan(params[i])) continue;
    const std::string name = i < parameters.size() ? " ('" + parameters[i].name + "')" : std::string();
    return fail(Error::validation(detail::msg("parameter {}{} is NaN", i, name)));
  }
  return {};
}

// Stricter than the NaN check: infinities fail too, and the message prints the value so that the
// cases can be told apart.
Result<void> HistFactoryModel::check_parameters_finite(std::span<const double> params) const {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (std::isfinite(params[i])) continue;
    const std::string name = i < parameters.size() ? " ('" + parameters[i].name + "')" : std::string();
    return fail(Error::validation(detail::msg("parameter {}{} is {}", i, name, platform::plain_float(params[i]))));
  }
  return {};
}

double normsys_code1(double alpha, double hi, double lo) noexcept {
  // One non-positive side switches both signs of alpha to the linear form, even when the side in
  // use would have a valid logarithm, so the form does not change at alpha = 0.
  if (hi <= 0.0 || lo <= 0.0) return detail::normsys_linear(alpha, hi, lo);
  if (alpha >= 0.0) return std::exp(std::log(hi) * alpha);
  // A negative alpha raises lo to the positive power |alpha|: lo = 0.81 at alpha = -0.5 gives 0.9.
  return std::exp(std::log(lo) * (0.0 - alpha));
}

double normsys_code4(double alpha, double hi, double lo) noexcept {
  if (hi <= 0.0 || lo <= 0.0) return detail::normsys_linear(alpha, hi, lo);
  const double abs_alpha = std::abs(alpha);
  // Outside (-1, 1) the factor is the plain exponential, which the polynomial meets at both ends.
  // NaN fails the size comparison, so it is named here and comes out of the exponential as NaN.
  if (abs_alpha >= 1.0 || std::isnan(alpha)) {
    const double c = alpha >= 0.0 ? hi : lo;
    return std::exp(std::log(c) * abs_alpha);
  }
  return detail::code4_polynomial(detail::code4_coefficients(hi, lo).a, alpha);
}

// ---------------------------------------------------------------------------
// Accessors

std::vector<std::string> HistFactoryModel::channel_names() const {
  std::vector<std::string> out;
  out.reserve(channels.size());
  for (const auto& c : channels) out.push_back(c.name);
  return out;
}

Result<std::uint64_t> HistFactoryModel::channel_bin_count(std::uint64_t channel) const {
  if (channel >= channels.size()) return fail(Error::validation(detail::msg("Channel index out of range: {}", channel)));
  return channels[channel].bin_count();
}

std::vector<double> HistFactoryModel::parameter_init() const {
  std::vector<double> out;
  out.reserve(parameters.size());
  for (const auto& p : parameters) out.push_back(p.init);
  return out;
}

std::vector<std::string> HistFactoryModel::parameter_names() const {
  std::vector<std::string> out;
  out.reserve(parameters.size());
  for (const auto& p : parameters) out.push_back(p.name);
  return out;
}

core::Bounds HistFactoryModel::parameter_bounds() const {
  core::Bounds out;
  out.reserve(parameters.size());
  for (const auto& p : parameters) out.push_back(p.bounds);
  return out;
}

// Counts the bins of excluded channels too. Flat yield arrays keep room for them, so offsets stay
// the same whether or not a channel enters the likelihood.
std::uint64_t HistFactoryModel::main_bin_count() const noexcept {
  std::uint64_t n = 0;
  for (const auto& c : channels) n += c.bin_count();
  return n;
}

// ---------------------------------------------------------------------------
// Expected yields

namespace {

// Horner evaluation of a TemplateMorphing nominal over b bins.
void morph_nominal(const modifier::TemplateMorphing& tm, double theta, std::size_t b, std::vector<double>& out) {
  // Clearing first means that bins beyond the coefficient table, and bins with an empty row, get a
  // yield of 0 rather than a value left from an earlier sample.
  out.assign(b, 0.0);
  const std::size_t n = std::min(b, tm.coefficients.size());
  for (std::size_t j = 0; j < n; ++j) {
    const auto& c = tm.coefficients[j];
    double s = 0.0;
    // Runs from the highest power down; the decrement inside the test keeps the unsigned index
    // from wrapping. Coefficients {100, 5, 2} at theta = 3 go 2, then 11, then 133.
    for (std::size_t k = c.size(); k-- > 0;) s = s * theta + c[k];
    out[j] = s;
  }
}

}  // namespace

// Histosys bins one by one (the templates do not have the sample's length).
void detail::histosys_per_bin(const modifier::HistoSys& h, std::span<const double> nominal, double alpha,
                              std::span<double> delta) {
  // A bin past the end of a template takes the nominal as its up or down yield. The running
  // delta[i] is passed into each kernel, so shifts of several HistoSys modifiers add up in one
  // bin. nominal must hold at least delta.size() values.
  for (std::size_t i = 0; i < delta.size(); ++i) {
    const double x = nominal[i];
    const double up = i < h.hi_template.size() ? h.hi_template[i] : x;
    const double down = i < h.lo_template.size() ? h.lo_template[i] : x;
    switch (h.interp) {
      case HistoSysInterpCode::Code0: delta[i] = compute::histosys_code0_apply(delta[i], down, x, alpha, up); break;
      case HistoSysInterpCode::Code2: delta[i] = compute::histosys_code2_apply(delta[i], down, x, alpha, up); break;
      case HistoSysInterpCode::Code4p: delta[i] = compute::histosys_code4p_apply(delta[i], down, x, alpha, up); break;
    }
  }
}

void detail::histosys_shift(const modifier::HistoSys& h, std::span<const double> nominal, double alpha,
                            std::span<double> delta) {
  const std::size_t bb = delta.size();
  // The accumulating kernels take whole spans, so both templates must match the bin count exactly;
  // one short or long template sends the modifier to the per-bin loop.
  if (h.hi_template.size() != bb || h.lo_template.size() != bb) {
    histosys_per_bin(h, nominal, alpha, delta);
    return;
  }
  switch (h.interp) {
    case HistoSysInterpCode::Code0:
      compute::histosys_code0_delta_accumulate(delta, h.lo_template, nominal, alpha, h.hi_template);
      break;
    case HistoSysInterpCode::Code2:
      compute::histosys_code2_delta_accumulate(delta, h.lo_template, nominal, alpha, h.hi_template);
      break;
    case HistoSysInterpCode::Code4p:
      compute::histosys_code4p_delta_accumulate(delta, h.lo_template, nominal, alpha, h.hi_template);
      break;
  }
}

namespace {

// The value path's walk over one sample: factors into f, HistoSys shifts into d
// (when `shifts`), every parameter index checked against params. A callback returns
// false at the first index out of range and leaves its role and value in `bad`, so
// that the loop stays free of error objects; run() turns it into the error.
struct ValueWalker {
  struct OutOfRange {
    const char* what = nullptr;
    std::uint64_t index = 0;
  };
  // The walker holds references and views, so it must not outlive the parameters and buffers given
  // to it. Here it is built as a temporary for a single run.
  const std::vector<Parameter>& parameters;
  std::span<const double> params;
  std::span<const double> nominal;
  std::span<double> d;
  std::span<double> f;
  // When false, the HistoSys callback returns before touching nominal or d, so a caller that wants
  // bare factors may leave both spans empty.
  bool shifts;
  // Mutable because the callbacks are const. It is meaningful only after a callback has returned
  // false, and run() reads it straight away.
  mutable OutOfRange bad{};

  bool out_of_range(const char* what, std::uint64_t index) const {
    bad = {what, index};
    return false;
  }
  bool scalar(const detail::ScalarFactor& m) const {
    if (m.param >= params.size()) return out_of_range(m.what, m.param);
    compute::vec_scale(f, detail::scalar_factor_value(parameters, params, m));
    return true;
  }
  bool per_bin(const detail::PerBinFactor& m) const {
    // Plain pointers, so that the loop keeps them in registers.
    const std::uint64_t np = params.size();
    const double* x = params.data();
    const std::uint64_t* idx = m.params.data();
    double* out = f.data();
    // The shorter length wins: bins without a parameter keep their factor, and surplus indices are
    // neither used nor range-checked.
    const std::size_t n = std::min(f.size(), m.params.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto g = idx[i];
      // A bad index can turn up after earlier bins were already scaled, so the factors are partly
      // updated on failure and must be discarded.
      if (g >= np) return out_of_range(m.what, g);
      out[i] = x[g] * out[i];
    }
    return true;
  }
  bool shift(const modifier::HistoSys& m) const {
    // Tested before the index, so an out-of-range HistoSys parameter is not an error in a
    // factors-only walk.
    if (!shifts) return true;
    if (m.param >= params.size()) return out_of_range("HistoSys param", m.param);
    detail::histosys_shift(m, nominal, params[m.param], d);
    return true;
  }
  bool morph(const modifier::TemplateMorphing&) const { return true; }  // acted on the nominal

  // Walks the modifiers of one sample; the first index out of range is the error.
  [[gnu::always_inline]] Result<void> run(const std::vector<ModelModifier>& modifiers) const {
    for (const auto& mod : modifiers)
      if (!detail::visit_modifier(mod, *this))
        return fail(Error::validation(detail::param_range_message(bad.what, bad.index, params.size())));
    return {};
  }
};

}  // namespace

// Prepares one sample so that its yield in a bin is (nominal + d) * f. The returned span views
// either the sample's own nominal or `morphed`, so it is valid only until that vector is written
// again. The sample must have at least bb nominal values, because the view is made without a
// length check.
Result<std::span<const double>> detail::sample_terms(const std::vector<Parameter>& parameters,
                                                     std::span<const double> params, const ModelSample& s,
                                                     std::size_t bb, std::span<double> d, std::span<double> f,
                                                     std::vector<double>& morphed) {
  const std::uint64_t np = params.size();
  std::span<const double> nominal(s.nominal.data(), bb);
  // Morphing has to come before the walk: the HistoSys shifts are computed relative to the
  // nominal, so they must see the morphed one.
  if (const auto* tm = first_morphing(s)) {
    if (tm->param >= np)
      return fail(Error::validation(param_range_message("TemplateMorphing param", tm->param, np)));
    morph_nominal(*tm, params[tm->param], bb, morphed);
    nominal = std::span<const double>(morphed.data(), bb);
  }
  // The buffers are reused from sample to sample, so they restart at the neutral values, 0 for
  // sums and 1 for products.
  std::fill(d.begin(), d.end(), 0.0);
  std::fill(f.begin(), f.end(), 1.0);
  KR_TRY((ValueWalker{parameters, params, nominal, d, f, true}.run(s.modifiers)));
  return nominal;
}

// Fills the flat yields channel by channel in model order. `expected` needs main_bin_count()
// values and the three work buffers the bins of the largest channel. The parameter count is not
// compared here; callers do that or rely on the index checks. After an error, `expected` may hold
// some finished channels.
Result<void> HistFactoryModel::expected_into(std::span<const double> params, std::span<double> expected,
                                             std::span<double> chan, std::span<double> delta,
                                             std::span<double> factor) const {
  // Kept outside the loop so that its storage is reused by later morphed samples.
  std::vector<double> morphed;
  std::uint64_t offset = 0;
  for (const auto& ch : channels) {
    const std::size_t B = ch.bin_count();
    KR_ASSERT(chan.size() >= B && delta.size() >= B && factor.size() >= B && expected.size() >= offset + B,
              "kr_translate::pyhf::model", "evaluation buffers shorter than the model's bins");
    std::fill_n(chan.begin(), B, 0.0);
    KR_TRY(detail::for_each_sample_terms(parameters, params, ch, B, delta, factor, morphed,
                                         [&](const ModelSample&, std::span<const double> nominal,
                                             std::span<const double> d, std::span<const double> f) {
                                           // Shifts are added before scaling: nominal 100, shift 5
                                           // and factor 1.1 add 115.5 to the channel sum.
                                           for (std::size_t i = 0; i < d.size(); ++i)
                                             chan[i] = chan[i] + (nominal[i] + d[i]) * f[i];
                                         }));
    std::copy_n(chan.begin(), B, expected.begin() + static_cast<std::ptrdiff_t>(offset));
    offset += B;
  }
  return {};
}

namespace {
std::uint64_t max_bins(const HistFactoryModel& m) {
  std::uint64_t b = 0;
  for (const auto& c : m.channels) b = std::max<std::uint64_t>(b, c.bin_count());
  return b;
}
}  // namespace

Result<std::vector<double>> HistFactoryModel::expected_data(std::span<const double> params) const {
  if (params.size() != parameters.size()) return fail(detail::length_mismatch(parameters.size(), params.size()));
  const std::uint64_t bmax = max_bins(*this);
  std::vector<double> out(main_bin_count());
  // One allocation cut into three equal parts for the channel sum, the shifts and the factors,
  // each as wide as the largest channel.
  std::vector<double> work(3 * bmax);
  std::span<double> w(work);
  auto r = expected_into(params, out, w.subspan(0, bmax), w.subspan(bmax, bmax), w.subspan(2 * bmax, bmax));
  KR_TRY(r);
  return out;
}

// Accepts samples whose yield can be treated as nominal times factor. A HistoSys shift is added to
// the nominal before scaling, so a factor alone could not describe it; ShapeSys and StatError
// samples are refused as well. It also checks both indices, so callers can index the model after
// it succeeds.
Result<void> HistFactoryModel::validate_sample_nominal_override_linear_safe(std::uint64_t channel,
                                                                            std::uint64_t sample) const {
  if (channel >= channels.size()) return fail(Error::validation(detail::msg("Channel index out of range: {}", channel)));
  const auto& ch = channels[channel];
  if (sample >= ch.samples.size())
    return fail(Error::validation(detail::msg("Sample index out of range: {} (channel={})", sample, channel)));
  for (const auto& m : ch.samples[sample].modifiers) {
    if (std::holds_alternative<modifier::ShapeSys>(m) || std::holds_alternative<modifier::HistoSys>(m) ||
        std::holds_alternative<modifier::StatError>(m))
      return fail(Error::validation(detail::msg(
          "Nominal override is not supported for samples with shape/aux modifiers (channel_idx={}, sample_idx={})",
          channel, sample)));
  }
  return {};
}

Result<void> HistFactoryModel::fill_sample_multiplicative_factors_main(std::span<const double> params,
                                                                       std::uint64_t channel, std::uint64_t sample,
                                                                       std::span<double> out) const {
  if (params.size() != parameters.size()) return fail(detail::length_mismatch(parameters.size(), params.size()));
  // Must precede the indexing below, since it is what proves that channel and sample exist.
  if (auto ok = validate_sample_nominal_override_linear_safe(channel, sample); !ok) return ok;
  const std::uint64_t B = channels[channel].bin_count();
  if (out.size() != B)
    return fail(Error::validation(detail::msg("out length mismatch: expected {}, got {}", B, out.size())));
  // Factors multiply into this buffer, so it starts at 1; a sample without modifiers leaves all
  // ones.
  std::fill(out.begin(), out.end(), 1.0);
  return ValueWalker{parameters, params, {}, {}, out, false}.run(channels[channel].samples[sample].modifiers);
}

// ---------------------------------------------------------------------------
// The model's own negative log-likelihood

Result<double> HistFactoryModel::nll(std::span<const double> params) const {
  // Builds the value term by term straight from the model, recomputing every constant on each
  // call. prepare() and finish() split the same sum into stored and per-call parts, so a change to
  // a term here needs its counterpart there.
  const std::uint64_t np = params.size();
  if (np != parameters.size()) return fail(detail::length_mismatch(parameters.size(), np));
  auto expected = expected_data(params);
  KR_TRY(expected);
  double s = 0.0;
  // Collected apart from the parameter-dependent sum and added at the end, much as the prepared
  // path does with its stored constant.
  double aux_constant = 0.0;
  std::uint64_t offset = 0;
  for (const auto& ch : channels) {
    const std::uint64_t B = ch.bin_count();
    if (ch.included) {
      for (std::uint64_t i = 0; i < B; ++i) {
        // Bins past the end of the observed data count as zero events.
        const double n = i < ch.observed.size() ? ch.observed[i] : 0.0;
        // The floor keeps the logarithm finite for an empty or negative yield.
        const double lam = std::fmax((*expected)[offset + i], 1e-10);
        if (n > 0.0) {
          // For n = 3 and lam = 2 this adds 2 - 3 ln 2 + ln 6, about 1.71. With n = 0 the last two
          // parts vanish, which leaves just lam in the other branch.
          s = ((s + lam) - std::log(lam) * n) + ln_gamma(n + 1.0);
        } else {
          s = s + lam;
        }
      }
      KR_TRY(detail::for_each_aux_bin(ch, [&](std::uint64_t p, double tau, double o) -> Result<void> {
        if (p >= np)
          return fail(Error::validation(
              detail::msg("ShapeSys gamma index out of range in aux constraint: idx={} len={}", p, np)));
        const auto term = detail::aux_poisson(tau, o);
        s = s + term.value(params[p]);
        aux_constant = aux_constant + term.constant;
        return {};
      }));
    }
    // Advances for excluded channels as well, because their yields still occupy a place in the
    // flat array.
    offset += B;
  }
  for (std::uint64_t i = 0; i < parameters.size(); ++i) {
    const auto& p = parameters[i];
    if (!p.constrained) continue;
    const auto& kind = p.constraint_kind;
    const bool is_gamma = kind && kind->type == ConstraintKind::Type::Gamma && kind->rel_uncertainty > 0.0;
    // A missing kind means Gaussian, and so does a Gamma kind without a positive uncertainty,
    // which has no usable tau. Other kinds add no term.
    const bool is_gauss = !kind || kind->type == ConstraintKind::Type::LogNormal ||
                          (kind->type == ConstraintKind::Type::Gamma && !(kind->rel_uncertainty > 0.0));
    if (!is_gamma && !is_gauss) continue;
    if (i >= np)
      return fail(Error::validation(detail::msg("Constrained parameter index out of range: idx={} len={}", i, np)));
    if (is_gamma) {
      const auto g = detail::gamma_constraint(kind->rel_uncertainty);
      s = s + (detail::gamma_constraint_value(g.tau, params[i]) + g.constant);
    } else if (p.constraint_center && p.constraint_width && *p.constraint_width > 0.0) {
      const double sigma = *p.constraint_width;
      // Half the squared pull plus the normalisation ln(sigma) + ln(2 pi) / 2. A parameter at 1.2
      // with center 1 and width 0.1 has u = 2 and adds 2 before the normalisation. Without a
      // center or a positive width the parameter adds nothing.
      const double u = (1.0 / sigma) * (params[i] - *p.constraint_center);
      s = s + (u * 0.5) * u;
      s = s + (std::log(sigma) + core::kHalfLn2Pi);
    }
  }
  return s + aux_constant;
}

// ---------------------------------------------------------------------------
// Prepared evaluation

PreparedModel HistFactoryModel::prepare() const {
  // Does the work that does not depend on parameter values once: log-gammas, masks, constraint
  // constants and the layout. The per-bin arrays cover all channels, excluded ones too, so they
  // line up with the flat yields that finish() receives.
  PreparedModel pm(*this);
  const std::uint64_t bins = main_bin_count();
  pm.observed_.reserve(bins);
  pm.ln_gamma_.reserve(bins);
  pm.mask_.reserve(bins);
  pm.constraints_.reserve(parameters.size());
  std::uint64_t offset = 0;
  for (const auto& ch : channels) {
    const std::uint64_t B = ch.bin_count();
    for (std::uint64_t i = 0; i < B; ++i) {
      const double n = i < ch.observed.size() ? ch.observed[i] : 0.0;
      pm.observed_.push_back(n);
      // A zero count skips the call because lnGamma(1) is 0.
      pm.ln_gamma_.push_back(n == 0.0 ? 0.0 : ln_gamma(n + 1.0));
      pm.mask_.push_back(n > 0.0 ? 1.0 : 0.0);
    }
    if (ch.included) {
      // Half-open range into the flat arrays, used by finish() when some channel is left out.
      pm.included_ranges_.emplace_back(offset, offset + B);
      (void)detail::for_each_aux_bin(ch, [&](std::uint64_t p, double tau, double o) -> Result<void> {
        const auto term = detail::aux_poisson(tau, o);
        // The index is stored unchecked since no parameter vector exists yet; finish() compares it
        // with the vector it is given. The callback itself cannot fail, hence the discarded
        // result.
        pm.aux_.push_back({p, term});
        pm.aux_constant_ = pm.aux_constant_ + term.constant;
        return {};
      });
    } else {
      pm.all_included_ = false;
    }
    offset += B;
  }
  pm.bin_count_ = offset;
  for (double m : pm.mask_)
    if (m == 0.0) ++pm.zero_count_;
  double gc = 0.0;
  for (std::uint64_t i = 0; i < parameters.size(); ++i) {
    const auto& p = parameters[i];
    // An unconstrained parameter has no term, whatever its kind, as in nll and on the tape.
    // The workspace builders never give a Gamma kind without the flag (the Gamma
    // configuration sets it, and only a Uniform or NoConstraint kind clears it); a model
    // assembled by hand with that pair still gets the same value on every path.
    if (!p.constrained) continue;
    const auto& kind = p.constraint_kind;
    if (kind && kind->type == ConstraintKind::Type::Gamma && kind->rel_uncertainty > 0.0) {
      const auto g = detail::gamma_constraint(kind->rel_uncertainty);
      // finish() reads tau from the third place and the constant from the last; the zero is not
      // used for a Gamma entry.
      pm.constraints_.push_back({i, true, g.tau, 0.0, g.constant});
      continue;
    }
    // Gamma with a positive uncertainty has already been handled above, so a Gamma kind that gets
    // here is treated as Gaussian, matching nll.
    const bool gauss_kind = !kind || kind->type == ConstraintKind::Type::LogNormal ||
                            kind->type == ConstraintKind::Type::Gamma;
    if (!gauss_kind) continue;
    if (p.constraint_center && p.constraint_width && *p.constraint_width > 0.0) {
      pm.constraints_.push_back({i, false, *p.constraint_center, *p.constraint_width, 0.0});
      // The normalisation depends on the width alone, so it is summed once here and left out of
      // the per-parameter work in finish().
      gc = gc + (std::log(*p.constraint_width) + core::kHalfLn2Pi);
    }
  }
  pm.gaussian_constant_ = gc;
  pm.layout_ = detail::make_layout(*this);
  return pm;
}

Result<double> PreparedModel::finish(std::span<const double> params, std::span<double> expected) const {
  // Scans all bins, including those of excluded channels. A non-finite yield makes the result plus
  // infinity, returned as an ordinary value and not as an error, and leaves the buffer without the
  // floor.
  for (double e : expected)
    if (!std::isfinite(e)) return std::numeric_limits<double>::infinity();
  // Applied in place, so the caller's buffer holds the floored yields afterwards; the gradient
  // reads them from the scratch.
  for (double& e : expected)
    if (e < 1e-10) e = 1e-10;
  const auto mode = compute::eval_mode();
  double s = 0.0;
  if (all_included_) {
    s = compute::poisson_nll_prepared(mode, zero_count_, expected, observed_, ln_gamma_, mask_);
  } else {
    for (const auto& [b, e] : included_ranges_) {
      const auto len = e - b;
      std::span<const double> m(mask_.data() + b, len);
      // zero_count_ covers the whole model, so each included range needs its own count of masked
      // bins.
      const auto zeros = static_cast<std::uint64_t>(std::count(m.begin(), m.end(), 0.0));
      s = s + compute::poisson_nll_prepared(mode, zeros, expected.subspan(b, len),
                                            std::span<const double>(observed_.data() + b, len),
                                            std::span<const double>(ln_gamma_.data() + b, len), m);
    }
  }
  const std::uint64_t np = params.size();
  for (const auto& t : aux_) {
    if (t.param >= np)
      return fail(Error::validation(
          detail::msg("ShapeSys gamma index out of range in aux constraint: idx={} len={}", t.param, np)));
    s = s + t.term.value(params[t.param]);
  }
  for (const auto& c : constraints_) {
    if (c.param >= np)
      return fail(Error::validation(
          detail::msg("Constrained parameter index out of range: idx={} len={}", c.param, np)));
    if (c.gamma) {
      s = s + (detail::gamma_constraint_value(c.a, params[c.param]) + c.c);
    } else {
      const double u = (params[c.param] - c.a) / c.b;
      // Only the squared pull is added here; the Gaussian normalisations are already in
      // gaussian_constant_.
      s = s + (u * 0.5) * u;
    }
  }
  return s + (gaussian_constant_ + aux_constant_);
}

Result<double> PreparedModel::nll(std::span<const double> params) const {
  // The layout route reads raw pointers, so it is taken only when the parameter count matches.
  // Otherwise expected_data takes over and reports a wrong length as an error.
  if (layout_ && params.size() == layout_->parameter_count) {
    const std::uint64_t N = layout_->main_bins;
    const std::uint64_t b = layout_->max_bins;
    // Every element is written before it is read.
    const std::unique_ptr<double[]> work(new double[N + 2 * b]);
    detail::layout_expected(*layout_, params.data(), work.get(), work.get() + N, work.get() + N + b, false);
    return finish(params, std::span<double>(work.get(), N));
  }
  auto expected = model_->expected_data(params);
  KR_TRY(expected);
  return finish(params, *expected);
}

NllScratch NllScratch::for_model(const HistFactoryModel& model) {
  // Sizes the buffers to what expected_into asserts, so a scratch made for a model also fits the
  // route without a layout.
  NllScratch s;
  const std::uint64_t bmax = max_bins(model);
  s.expected.resize(model.main_bin_count());
  s.channel_sum.resize(bmax);
  s.delta.resize(bmax);
  s.factor.resize(bmax);
  return s;
}

Result<double> PreparedModel::nll_reuse(std::span<const double> params, NllScratch& scratch) const {
  // Same value as nll without a fresh yield buffer per call. The method writes to the scratch, so
  // concurrent calls each need their own. Buffers grow on this route when too small and are not
  // shrunk; the other route does not resize them, so there they must already be large enough.
  if (layout_ && params.size() == layout_->parameter_count) {
    const std::uint64_t b = layout_->max_bins;
    if (scratch.expected.size() < layout_->main_bins) scratch.expected.resize(layout_->main_bins);
    if (scratch.delta.size() < b) scratch.delta.resize(b);
    if (scratch.factor.size() < b) scratch.factor.resize(b);
    detail::layout_expected(*layout_, params.data(), scratch.expected.data(), scratch.delta.data(),
                            scratch.factor.data(), false);
  } else {
    auto r = model_->expected_into(params, scratch.expected, scratch.channel_sum, scratch.delta, scratch.factor);
    KR_TRY(r);
  }
  // Cut to this model's bins because the scratch may be longer, and finish() would otherwise read
  // stale values past the end.
  return finish(params, std::span<double>(scratch.expected.data(), bin_count_));
}

Result<double> PreparedModel::grad_nll_wrt_sample_nominal_main_reuse(std::span<const double> params,
                                                                     NllScratch& scratch, std::uint64_t channel,
                                                                     std::uint64_t sample,
                                                                     std::span<double> out) const {
  // The value comes first because it leaves the yields for these parameters in scratch.expected,
  // which the derivative below needs. An error returns before `out` is touched.
  auto v = nll_reuse(params, scratch);
  if (!v) return v;
  const auto& m = *model_;
  if (channel >= m.channels.size())
    return fail(Error::validation(detail::msg("Channel index out of range: {}", channel)));
  const std::uint64_t B = m.channels[channel].bin_count();
  if (out.size() != B)
    return fail(Error::validation(detail::msg("out length mismatch: expected {}, got {}", B, out.size())));
  std::uint64_t o = 0;
  for (std::uint64_t c = 0; c < channel; ++c) o += m.channels[c].bin_count();
  KR_ASSERT(scratch.factor.size() >= B, "kr_translate::pyhf::model", "scratch shorter than the model's bins");
  // Reusing the factor buffer is fine at this point: its contents served the yields, which are
  // already complete.
  std::span<double> factor(scratch.factor.data(), B);
  KR_TRY(m.fill_sample_multiplicative_factors_main(params, channel, sample, factor));
  for (std::uint64_t k = 0; k < B; ++k) {
    if (o + k >= bin_count_) {
      out[k] = 0.0;
      continue;
    }
    const double lam = scratch.expected[o + k];
    const double n = observed_[o + k];
    // Guards the division. Yields are normally floored by now, but when the value came out
    // infinite the floor was not applied, and a zero or negative bin can remain.
    if (lam <= 0.0) {
      out[k] = 0.0;
    } else {
      // Chain rule on lam - n ln(lam), with the sample's factor as the derivative of lam: lam =
      // 50, n = 60 and factor 1.1 give (1 - 1.2) * 1.1 = -0.22, so a larger nominal lowers the
      // result. With n = 0 just the factor is left.
      out[k] = n > 0.0 ? (1.0 - n / lam) * factor[k] : factor[k];
    }
  }
  // Returns the likelihood value itself, so one call yields both it and the derivative in `out`.
  return v;
}

}  // namespace kr::models::histfactory
