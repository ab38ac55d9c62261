#include "sampling/posterior/posterior.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "core/try.hpp"
#include "platform/number_text.hpp"

namespace kr::sampling::posterior {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Bounded models up to this many parameters map z on the stack.
constexpr std::size_t kStackParams = 64;

bool all_finite(std::span<const double> v) noexcept {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

Error length_error(const char* what, std::uint64_t dim, std::size_t got) {
  return Error::validation(std::string("expected ") + what + " length = model.dim() = " + std::to_string(dim) +
                           ", got " + std::to_string(got));
}

bool all_flat(const std::vector<Prior>& priors) noexcept {
  return std::none_of(priors.begin(), priors.end(), [](const Prior& p) { return p.is_normal(); });
}

// Log density -inf with a zero gradient of n entries: a point outside the support.
LogDensityGrad outside_support(std::size_t n) { return {-kInf, std::vector<double>(n, 0.0)}; }

}  // namespace

Error prior_width_error(double width) {
  return Error::validation("Normal prior width must be finite and > 0, got " + kr::platform::plain_float(width));
}

bool is_not_finite_error(const Error& e) {
  return e.kind() == kr::core::ErrorKind::Validation && e.message().find(kNotFinitePhrase) != std::string::npos;
}

namespace {

// The unit of each parameter on the posterior's unconstrained scale: the model's own
// units, and for a parameter on the whole line the power of two nearest its scale.
std::vector<double> sampling_units(const Bounds& support, std::vector<double> units,
                                   const std::vector<double>& scales) {
  const std::size_t dim = support.size();
  units.resize(dim, 1.0);
  for (std::size_t i = 0; i < dim && i < scales.size(); ++i) {
    const double s = scales[i];
    if (!(support[i].first == -kInf && support[i].second == kInf) || !(s > 0.0 && s < kInf)) continue;
    // The power of two nearest the scale, within the doubles' exponent range.
    units[i] = std::ldexp(1.0, std::clamp(std::ilogb(s * std::numbers::sqrt2), -1000, 1000));
  }
  return units;
}

}  // namespace

Posterior::Posterior(const kr::core::ModelView& model) : model_(model) {
  const auto dim = static_cast<std::size_t>(model.dim());
  Bounds support = model.support_bounds();
  support.resize(dim, Bound{-kInf, kInf});
  const std::vector<double> units = sampling_units(support, model.parameter_units(), model.parameter_scales());
  transform_ = kr::prob::ParameterTransform::from_bounds_with_options(support, false, units);
  priors_.assign(dim, Prior::flat());
}

Result<void> Posterior::set_priors(std::vector<Prior> priors) {
  const std::uint64_t dim = model_.dim();
  if (priors.size() != dim) {
    return fail(Error::validation("priors length must match model.dim(): " + std::to_string(priors.size()) +
                                  " != " + std::to_string(dim)));
  }
  all_priors_flat_ = all_flat(priors);
  priors_ = std::move(priors);
  return {};
}

Result<void> Posterior::validate_theta_len(std::span<const double> theta) const {
  const std::uint64_t dim = model_.dim();
  if (theta.size() != dim) return fail(length_error("theta", dim, theta.size()));
  if (!all_finite(theta)) return fail(Error::validation(std::string("theta ") + kNotFinitePhrase));
  return {};
}

Result<std::vector<double>> Posterior::to_constrained(std::span<const double> z) const {
  const std::uint64_t dim = model_.dim();
  if (z.size() != dim) return fail(length_error("z", dim, z.size()));
  if (!all_finite(z)) return fail(Error::validation(std::string("z ") + kNotFinitePhrase));
  return transform_.forward(z);
}

Result<std::vector<double>> Posterior::to_unconstrained(std::span<const double> theta) const {
  KR_TRY(validate_theta_len(theta));
  return transform_.inverse(theta);
}

Result<void> Posterior::add_priors(std::span<const double> theta, double& lp, std::span<double> g) const {
  const std::size_t n = std::min(priors_.size(), theta.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Prior& p = priors_[i];
    if (!p.is_normal()) continue;
    const double w = p.width;
    if (!(w > 0.0 && w < kInf)) return fail(prior_width_error(w));
    const double d = theta[i] - p.center;
    const double u = d / w;
    lp = lp + (-0.5 * u) * u;
    if (i < g.size()) g[i] = g[i] - d / (w * w);
  }
  return {};
}

Result<double> Posterior::logpdf(std::span<const double> theta) const {
  KR_TRY(validate_theta_len(theta));
  auto nll = model_.nll(theta);
  KR_TRY(nll);
  double lp = -*nll;
  KR_TRY(add_priors(theta, lp, {}));
  return lp;
}

Result<std::vector<double>> Posterior::grad(std::span<const double> theta) const {
  KR_TRY(validate_theta_len(theta));
  auto g = model_.grad_nll(theta);
  KR_TRY(g);
  for (double& v : *g) v = -v;
  double unused = 0.0;
  KR_TRY(add_priors(theta, unused, *g));
  return std::move(*g);
}

Result<LogDensityGrad> Posterior::logpdf_grad_unconstrained(std::span<const double> z) const {
  const std::uint64_t dim = model_.dim();
  const auto n = static_cast<std::size_t>(dim);
  if (z.size() != dim) return fail(length_error("z", dim, z.size()));
  if (!all_finite(z)) return outside_support(z.size());

  // With every parameter unbounded theta is z itself and nothing is mapped.
  const bool identity = transform_.is_identity();
  std::vector<double> mapped;
  std::span<const double> theta = z;
  if (!identity) {
    auto t = to_constrained(z);
    if (!t) {
      if (is_not_finite_error(t.error())) return outside_support(n);
      return fail(std::move(t.error()));
    }
    mapped = std::move(*t);
    theta = mapped;
  }
  auto ev = model_.nll_grad(theta);
  if (!ev) {
    if (is_not_finite_error(ev.error())) return outside_support(n);
    return fail(std::move(ev.error()));
  }
  double lp = -ev->first;
  std::vector<double>& g = ev->second;
  for (double& v : g) v = -v;
  if (!all_priors_flat_) {
    KR_TRY(add_priors(theta, lp, g));
  }
  if (identity) return LogDensityGrad{lp, std::move(g)};

  const double log_jacobian = transform_.log_abs_det_jacobian(z);
  const std::vector<double> jac = transform_.jacobian_diag(z);
  const std::vector<double> dlogj = transform_.grad_log_abs_det_jacobian(z);
  const std::size_t m = std::min({g.size(), jac.size(), dlogj.size()});
  std::vector<double> out(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double chain = g[i] * jac[i];
    out[i] = chain + dlogj[i];
  }
  return LogDensityGrad{lp + log_jacobian, std::move(out)};
}

Result<double> Posterior::logpdf_grad_unconstrained_into(std::span<const double> z, std::span<double> grad) const {
  const std::uint64_t dim = model_.dim();
  const auto n = static_cast<std::size_t>(dim);
  if (z.size() != dim) return fail(length_error("z", dim, z.size()));
  if (grad.size() != dim) return fail(length_error("gradient", dim, grad.size()));
  auto outside = [&]() -> Result<double> {
    std::fill(grad.begin(), grad.end(), 0.0);
    return -kInf;
  };
  if (!all_finite(z)) return outside();

  // Same operations, in the same order, as logpdf_grad_unconstrained. A bounded model maps
  // z into a buffer of this call (on the stack for a few dozen parameters); the model
  // writes its gradient in theta into `grad`, which the chain rule then turns into the
  // gradient in z in place.
  const bool identity = transform_.is_identity();
  std::span<const double> theta = z;
  std::array<double, kStackParams> small;  // NOLINT(cppcoreguidelines-pro-type-member-init): written before read
  std::vector<double> large;
  if (!identity) {
    if (n > kStackParams) large.resize(n);
    const std::span<double> mapped = n > kStackParams ? std::span<double>(large) : std::span<double>(small.data(), n);
    for (std::size_t i = 0; i < n; ++i) mapped[i] = transform_.bijector(i).forward(z[i]);
    theta = mapped;
  }
  auto nll = model_.nll_grad_into(theta, grad);
  if (!nll) {
    if (is_not_finite_error(nll.error())) return outside();
    return fail(std::move(nll.error()));
  }
  double lp = -*nll;
  for (double& v : grad) v = -v;
  if (!all_priors_flat_) {
    KR_TRY(add_priors(theta, lp, grad));
  }
  if (identity) return lp;

  const double log_jacobian = transform_.log_abs_det_jacobian(z);
  for (std::size_t i = 0; i < n; ++i) {
    const kr::prob::Bijector& b = transform_.bijector(i);
    const double chain = grad[i] * b.jacobian(z[i]);
    grad[i] = chain + b.grad_log_abs_det_jacobian(z[i]);
  }
  return lp + log_jacobian;
}

Result<double> Posterior::potential_grad_into(std::span<const double> z, std::span<double> grad) const {
  const std::uint64_t dim = model_.dim();
  // Every |z_i| <= DBL_MAX (NaN compares false), without a branch per entry.
  const auto finite = [&z] {
    bool ok = true;
    for (const double v : z) ok &= std::fabs(v) <= std::numeric_limits<double>::max();
    return ok;
  };
  if (transform_.is_identity() && all_priors_flat_ && z.size() == dim && grad.size() == dim && finite()) {
    // -(-x) is x: the model's numbers are the potential's.
    auto nll = model_.nll_grad_into(z, grad);
    if (nll) return *nll;
  }
  // Every other case, and a plain evaluation that failed, as the log density gives it.
  auto lp = logpdf_grad_unconstrained_into(z, grad);
  KR_TRY(lp);
  for (double& v : grad) v = -v;
  return -*lp;
}

}  // namespace kr::sampling::posterior
