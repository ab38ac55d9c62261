/*
 * Computes a process's expected yield at a parameter point together with its derivatives, as a
 * sparse list of (parameter index, derivative) pairs. A yield is a fixed count, one parameter, a
 * count times a parameter, or another yield expression multiplied by modifier factors. Each
 * modifier reports its factor and the logarithmic derivative of that factor, so the product rule
 * reduces to one multiplication per entry once the whole product is known. Bad indices and
 * non-finite or negative values come back as validation errors.
 */
#include "unbinned/model/yield_expr.hpp"

#include <cmath>
#include <string>

#include "core/try.hpp"
#include "platform/number_text.hpp"

namespace kr::unbinned::model {

using kr::platform::plain_float;

namespace {

// The smallest normal double, which replaces a WeightSys factor that interpolates to zero or below
// so that the factor stays positive.
constexpr double kMinPositive = 2.2250738585072014e-308;

bool finite_nonneg(double v) { return std::isfinite(v) && v >= 0.0; }  // -0.0 passes
bool finite_pos(double v) { return std::isfinite(v) && v > 0.0; }

std::string idx(std::uint64_t i) { return std::to_string(i); }

// dlog is the derivative of ln(factor) with respect to params[index]; has_entry is false when that
// derivative is zero and needs no gradient entry.
struct ModifierStep {
  double factor;
  std::uint64_t index;
  double dlog;
  bool has_entry;
};

// The checks both modifier kinds make, in order, with the kind's name in each message;
// gives alpha.
Result<double> checked_alpha(const char* kind, std::uint64_t alpha_index, double lo, double hi,
                             std::span<const double> params) {
  const std::string name(kind);
  // Both ends must be strictly positive because NormSys takes their logarithms.
  if (!(finite_pos(lo) && finite_pos(hi)))
    return fail(Error::validation(name + " requires finite lo/hi > 0, got lo=" + plain_float(lo) +
                                  ", hi=" + plain_float(hi)));
  if (alpha_index >= params.size())
    return fail(Error::validation(name + " alpha_index out of range: " + idx(alpha_index)));
  const double alpha = params[alpha_index];
  if (!std::isfinite(alpha))
    return fail(Error::validation(name + " requires finite alpha, got " + plain_float(alpha) + " at index " +
                                  idx(alpha_index)));
  return alpha;
}

Error overflow(const char* kind, double alpha, double lo, double hi) {
  return Error::validation(std::string(kind) + " factor overflow/NaN: alpha=" + plain_float(alpha) +
                           ", lo=" + plain_float(lo) + ", hi=" + plain_float(hi));
}

// One modifier's factor and d ln f / d alpha at `params`.
Result<ModifierStep> apply(const NormSys& m, std::span<const double> params) {
  auto a = checked_alpha("NormSys", m.alpha_index, m.lo, m.hi, params);
  KR_TRY(a);
  const double alpha = *a;
  double dlog, f;
  // The factor is hi^alpha from zero upwards and lo^(-alpha) below. With lo = 0.9 and hi = 1.1,
  // alpha = 2 gives 1.21 and alpha = -1 gives 0.9. Both branches meet at 1 for alpha = 0, where
  // the slope is taken from the hi side and jumps unless lo * hi = 1.
  if (alpha >= 0.0) {
    dlog = std::log(m.hi);
    f = std::exp(alpha * dlog);
  } else {
    dlog = -std::log(m.lo);
    f = std::exp(-alpha * std::log(m.lo));
  }
  // Only overflow and NaN are refused; a factor that underflows to 0 passes.
  if (std::isnan(f) || f == HUGE_VAL) return fail(overflow("NormSys", alpha, m.lo, m.hi));
  // The negated comparison drops exact zeros, such as hi = 1 with alpha >= 0, yet would keep a
  // NaN.
  return ModifierStep{f, m.alpha_index, dlog, !(dlog == 0.0)};
}

Result<ModifierStep> apply(const WeightSys& m, std::span<const double> params) {
  auto a = checked_alpha("WeightSys", m.alpha_index, m.lo, m.hi, params);
  KR_TRY(a);
  const double alpha = *a;
  auto fd = interp::histosys_interp(m.interp_code, alpha, m.lo, 1.0, m.hi);
  KR_TRY(fd);
  const auto [f, d] = *fd;
  if (!std::isfinite(f)) return fail(overflow("WeightSys", alpha, m.lo, m.hi));
  // The clamped factor is constant, so its derivative is zero and no entry is made.
  if (f <= 0.0) return ModifierStep{kMinPositive, m.alpha_index, 0.0, false};
  const double dlog = d / f;
  return ModifierStep{f, m.alpha_index, dlog, !(dlog == 0.0)};
}

}  // namespace

// Entries are appended to grad without clearing or merging, so an index used by both the base and
// a modifier appears twice and its derivatives must be summed. On an error grad is left as it was.
Result<double> YieldExpr::value_and_sparse_grad(std::span<const double> params, SparseGrad& grad) const {
  if (const auto* k = std::get_if<Fixed>(&kind_)) {
    if (!finite_nonneg(k->value))
      return fail(Error::validation("fixed yield must be finite and >=0, got " + plain_float(k->value)));
    return k->value;
  }
  if (const auto* k = std::get_if<Parameter>(&kind_)) {
    if (k->index >= params.size())
      return fail(Error::validation("yield parameter index out of range: " + idx(k->index)));
    const double v = params[k->index];
    if (!finite_nonneg(v))
      return fail(Error::validation("yield parameter must be finite and >=0, got " + plain_float(v) + " at index " +
                                    idx(k->index)));
    grad.emplace_back(k->index, 1.0);
    return v;
  }
  if (const auto* k = std::get_if<Scaled>(&kind_)) {
    if (!finite_nonneg(k->base_yield))
      return fail(Error::validation("base_yield must be finite and >=0, got " + plain_float(k->base_yield)));
    if (k->scale_index >= params.size())
      return fail(Error::validation("scale_index out of range: " + idx(k->scale_index)));
    const double s = params[k->scale_index];
    if (!finite_nonneg(s))
      return fail(Error::validation("scale parameter must be finite and >=0, got " + plain_float(s) + " at index " +
                                    idx(k->scale_index)));
    grad.emplace_back(k->scale_index, k->base_yield);
    return s * k->base_yield;
  }
  const auto& k = std::get<Modified>(kind_);
  // Kept apart from grad because these entries still need the full factor, known only after the
  // loop.
  SparseGrad base_grad;
  auto base = k.base->value_and_sparse_grad(params, base_grad);
  if (!base) return base;
  double factor = 1.0;
  SparseGrad modifier_grad;
  for (const auto& modifier : k.modifiers) {
    auto step = std::visit([&](const auto& m) { return apply(m, params); }, modifier);
    KR_TRY(step);
    factor *= step->factor;
    if (step->has_entry) modifier_grad.emplace_back(step->index, step->dlog);
  }
  const double nu = *base * factor;
  // Finite factors can still overflow when multiplied, so the product is checked again before grad
  // is touched.
  if (!finite_nonneg(nu))
    return fail(Error::validation("modified yield is not finite / negative: base=" + plain_float(*base) +
                                  ", factor=" + plain_float(factor) + " => nu=" + plain_float(nu)));
  for (const auto& [i, d] : base_grad) grad.emplace_back(i, d * factor);
  // d nu / d alpha = nu * dlog. For a base of 100 * s at s = 1 and one NormSys with hi = 1.1 at
  // alpha = 1, nu is 110, the entry for s is 110 and the one for alpha is 110 * ln 1.1, about
  // 10.5.
  for (const auto& [i, dlog] : modifier_grad) grad.emplace_back(i, dlog * nu);
  return nu;
}

// Checks indices only, descending through nested bases; parameter values are checked at
// evaluation. A fixed yield has no index and passes.
Result<void> YieldExpr::validate_param_indices(std::uint64_t n_params) const {
  const auto out_of_range = [&](const char* what, std::uint64_t i) {
    return fail(Error::validation(std::string(what) + " out of range: " + idx(i) + " >= " + idx(n_params)));
  };
  if (const auto* k = std::get_if<Parameter>(&kind_)) {
    if (k->index >= n_params) return out_of_range("yield parameter index", k->index);
  } else if (const auto* k = std::get_if<Scaled>(&kind_)) {
    if (k->scale_index >= n_params) return out_of_range("yield scale_index", k->scale_index);
  } else if (const auto* k = std::get_if<Modified>(&kind_)) {
    if (auto ok = k->base->validate_param_indices(n_params); !ok) return ok;
    for (const auto& modifier : k->modifiers) {
      const std::uint64_t i = std::visit([](const auto& m) { return m.alpha_index; }, modifier);
      if (i >= n_params) return out_of_range("rate modifier alpha_index", i);
    }
  }
  return {};
}

}  // namespace kr::unbinned::model
