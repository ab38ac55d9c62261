/*
 * Computes the negative log joint density of a composed hierarchical regression and its gradient,
 * and describes the flat parameter vector both are taken over: its length, names, start, bounds
 * and scales. nll and grad_nll both run evaluate, which validates first, then adds the prior terms
 * block by block, then walks the rows. Each row builds a linear predictor eta, takes the
 * derivative d of its likelihood term in eta, and spreads d over the parameters that fed eta.
 * Blocks find their parameters through positions stored in the spec, so dim, parameter_names and
 * evaluate have to agree on one layout.
 */
#include "models/builder/model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/try.hpp"
#include "models/regression/count.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"

namespace kr::models::builder {

namespace {

using std::to_string;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kRowsPerPoll = std::uint64_t{1} << 15;

// Guards the logarithms and divisions taken on scales further on. NaN and infinity fail isfinite,
// and 0 is refused because ln 0 and 1/0 would put infinities into the sum.
Result<void> check_scale(double v, const char* name) {
  if (std::isfinite(v) && v > 0.0) return {};
  return fail(Error::validation(std::string(name) + " must be finite and > 0, got " + kr::platform::plain_float(v)));
}

// 0.5 ((ln s - m) / sd)^2 + ln s, and its derivative in s.
double lognormal_term(double s, double m, double sd) { return 0.5 * std::pow((std::log(s) - m) / sd, 2) + std::log(s); }
double lognormal_grad(double s, double m, double sd) { return ((std::log(s) - m) / (sd * sd) + 1.0) / s; }

// The normal penalty without its ln sigma term: the prior's sigma is a fixed setting, so that term
// would shift the value by a constant and leave the gradient alone.
double normal_term(double v, const NormalPrior& p) { return 0.5 * (v - p.mu) * (v - p.mu) / (p.sigma * p.sigma); }
double normal_grad(double v, const NormalPrior& p) { return (v - p.mu) / (p.sigma * p.sigma); }

// Prior terms of a random intercept or slope block: mean, log-normal scale, group effects.
double effect_prior(const RandomEffect& r, std::span<const double> params, std::vector<double>* grad) {
  const double mu = params[r.mu_index];
  const double s = params[r.sigma_index];
  const double g_count = static_cast<double>(r.n_groups);
  double h = normal_term(mu, r.mu_prior) + lognormal_term(s, r.logsigma_prior_m, r.logsigma_prior_s);
  // Gradient entries are added to, never assigned, because the row loop later adds to the same
  // positions; the vector has to arrive zeroed and dim() long.
  if (grad) {
    (*grad)[r.mu_index] += normal_grad(mu, r.mu_prior);
    (*grad)[r.sigma_index] += lognormal_grad(s, r.logsigma_prior_m, r.logsigma_prior_s);
  }
  // Non-centred effects are standard normal z values, so their penalty involves neither mu nor the
  // scale. Those two feel the data only through effect_eta and effect_grad.
  if (r.non_centered) {
    double ss = 0.0;
    for (std::uint64_t g = 0; g < r.n_groups; ++g) {
      const double z = params[r.effects_start + g];
      ss += z * z;
      if (grad) (*grad)[r.effects_start + g] += z;
    }
    return h + 0.5 * ss;
  }
  double ss = 0.0;
  for (std::uint64_t g = 0; g < r.n_groups; ++g) {
    // Centred effects are stored on the scale of eta itself, and each is penalised for its
    // distance e from the block mean. That same distance pulls the mean the opposite way in the
    // gradient.
    const double e = params[r.effects_start + g] - mu;
    ss += e * e;
    if (grad) {
      (*grad)[r.effects_start + g] += e / (s * s);
      (*grad)[r.mu_index] -= e / (s * s);
    }
  }
  // Derivative in s of G ln s + ss / (2 s^2). With s = 2 and deviations 1 and -3, G = 2 and ss =
  // 10, which gives 2/2 - 10/8 = -0.25.
  if (grad) (*grad)[r.sigma_index] += g_count / s - ss / (s * s * s);
  return h + g_count * std::log(s) + 0.5 * ss / (s * s);
}

// The row's share of a random intercept (v = 1) or slope (v = x_jc) block; the derivative
// d of the row term is spread onto the block's parameters when grad is given.
double effect_eta(const RandomEffect& r, std::uint64_t j, double v, std::span<const double> params) {
  // group_idx[j] is a zero-based offset used here without a check, so it must lie below n_groups;
  // a larger value would read another block's parameter or run past the end.
  const std::uint64_t at = r.effects_start + r.group_idx[j];
  if (r.non_centered) return v * (params[r.mu_index] + params[r.sigma_index] * params[at]);
  return v * params[at];
}

// The chain rule for effect_eta, and it must mirror that function branch by branch. In the centred
// form only the group's own effect enters eta, so the mean and scale get nothing here; their
// gradient comes from effect_prior.
void effect_grad(const RandomEffect& r, std::uint64_t j, double v, double d, std::span<const double> params,
                 std::vector<double>& grad) {
  const std::uint64_t at = r.effects_start + r.group_idx[j];
  if (r.non_centered) {
    grad[r.mu_index] += v * d;
    grad[r.sigma_index] += params[at] * v * d;
    grad[at] += params[r.sigma_index] * v * d;
  } else {
    grad[at] += v * d;
  }
}

// The intercept of a Poisson model starts where the count models' does, at the rate of the
// intercept-only fit with its offset; without a fixed intercept, the random intercept's mean
// (and its centred effects) carries it. From 0 beside an offset of 50 or more the fits ended
// not converged (no step decreased at 300).
void start_log_rate(const GlmSpec& s, std::vector<double>& init) {
  const auto* po = std::get_if<Poisson>(&s.likelihood);
  if (!po) return;
  const double start = kr::models::regression::log_rate_start(po->y, po->offset);
  // A start that is not finite is dropped, which leaves the zeros that parameter_init filled in.
  if (!std::isfinite(start)) return;
  if (s.include_intercept) {
    init[0] = start;
  } else if (const auto& r = s.random_intercept) {
    init[r->mu_index] = start;
    // Centred effects move together with their mean so that their deviations start at 0. With a
    // start of 5 and a scale of 1, effects left at 0 would each cost 0.5 * 25 = 12.5 in the prior.
    // Non-centred z values stay at 0, which already means "equal to the mean".
    if (!r->non_centered) std::fill_n(init.begin() + static_cast<std::ptrdiff_t>(r->effects_start), r->n_groups, start);
  } else if (s.correlated) {
    init[s.correlated->mu_alpha_index] = start;
  }
}

}  // namespace

// Each random block adds one value per group plus its mean and scale. The correlated block adds
// two z values per group plus two means, two scales and rho. For example, two columns with an
// intercept, an inferred sigma_y and a random intercept over 3 groups give 3 + 1 + 5 = 9.
std::uint64_t ComposedGlmModel::dim() const noexcept {
  std::uint64_t d = s_.n_coef() + (std::holds_alternative<Gaussian>(s_.likelihood) ? 1 : 0);
  if (s_.random_intercept) d += s_.random_intercept->n_groups + 2;
  if (s_.random_slope) d += s_.random_slope->n_groups + 2;
  if (s_.correlated) d += 2 * s_.correlated->n_groups + 5;
  return d;
}

// Names are appended in a fixed order: coefficients, sigma_y, correlated block, random intercept,
// random slope. A name describes the right parameter only while the stored positions follow that
// same order, so a change to one needs the other. Columns and groups are numbered from 1 here but
// from 0 in the spec.
std::vector<std::string> ComposedGlmModel::parameter_names() const {
  auto names = kr::models::regression::coefficient_names(s_.x.p, s_.include_intercept);
  if (std::holds_alternative<Gaussian>(s_.likelihood)) names.emplace_back("sigma_y");
  if (s_.correlated) {
    const auto& c = *s_.correlated;
    const std::string k = to_string(c.feature_idx + 1);
    for (const char* base : {"mu_alpha", "mu_u_beta", "tau_alpha", "tau_u_beta", "rho_alpha_u_beta"}) {
      const std::string b = base;
      // Names that concern the slope carry the column number, the intercept's do not: feature_idx
      // 0 yields mu_alpha, mu_u_beta1, tau_alpha, tau_u_beta1 and rho_alpha_u_beta1.
      names.push_back(b == "mu_alpha" || b == "tau_alpha" ? b : b + k);
    }
    // The two z values of a group sit side by side, matching the z_start + 2 * group lookup in
    // evaluate.
    for (std::uint64_t g = 1; g <= c.n_groups; ++g) {
      names.push_back("z_alpha_g" + to_string(g));
      names.push_back("z_u_beta" + k + "_g" + to_string(g));
    }
  }
  if (const auto& r = s_.random_intercept) {
    names.emplace_back("mu_alpha");
    names.emplace_back("sigma_alpha");
    for (std::uint64_t g = 1; g <= r->n_groups; ++g) names.push_back((r->non_centered ? "z_alpha" : "alpha") + to_string(g));
  }
  if (const auto& r = s_.random_slope) {
    const std::string k = to_string(r->feature_idx + 1);
    names.push_back("mu_u_beta" + k);
    names.push_back("sigma_u_beta" + k);
    for (std::uint64_t g = 1; g <= r->n_groups; ++g) {
      names.push_back((r->non_centered ? "z_u_beta" : "u_beta") + k + "_" + to_string(g));
    }
  }
  return names;
}

std::vector<double> ComposedGlmModel::parameter_init() const {
  std::vector<double> init(static_cast<std::size_t>(dim()), 0.0);
  // Scales start at 1 rather than the 0 used elsewhere, since evaluate fails on a scale of 0.
  if (const auto* g = std::get_if<Gaussian>(&s_.likelihood)) init[g->sigma_index] = 1.0;
  start_log_rate(s_, init);
  if (s_.random_intercept) init[s_.random_intercept->sigma_index] = 1.0;
  if (s_.random_slope) init[s_.random_slope->sigma_index] = 1.0;
  if (s_.correlated) {
    init[s_.correlated->tau_alpha_index] = 1.0;
    init[s_.correlated->tau_u_index] = 1.0;
  }
  return init;
}

// Locations and effects are unbounded. The end points given here are limits rather than usable
// values: evaluate returns an error for a scale of exactly 0 or a rho of exactly -1 or 1.
kr::Bounds ComposedGlmModel::parameter_bounds() const {
  kr::Bounds b(static_cast<std::size_t>(dim()), {-kInf, kInf});
  const kr::Bound positive{0.0, kInf};
  if (const auto* g = std::get_if<Gaussian>(&s_.likelihood)) b[g->sigma_index] = positive;
  if (s_.random_intercept) b[s_.random_intercept->sigma_index] = positive;
  if (s_.random_slope) b[s_.random_slope->sigma_index] = positive;
  if (s_.correlated) {
    b[s_.correlated->tau_alpha_index] = positive;
    b[s_.correlated->tau_u_index] = positive;
    b[s_.correlated->rho_index] = {-1.0, 1.0};
  }
  return b;
}

std::vector<double> ComposedGlmModel::parameter_scales() const {
  std::vector<double> out = kr::models::regression::coefficient_scales(s_.x, s_.include_intercept);
  const std::size_t lead = s_.include_intercept ? 1 : 0;
  // Growing the vector fills the new places with 1.0, so the code below only has to overwrite the
  // entries tied to a column's units.
  out.resize(static_cast<std::size_t>(dim()), 1.0);
  if (const auto& r = s_.random_slope) {
    const double c = out[lead + r->feature_idx];
    out[r->mu_index] = c;
    out[r->sigma_index] = c;
    // Non-centred effects are unitless z values and keep 1; centred ones are slopes on the column
    // and share its coefficient's scale.
    if (!r->non_centered) {
      for (std::uint64_t g = 0; g < r->n_groups; ++g) out[r->effects_start + g] = c;
    }
  }
  if (const auto& c = s_.correlated) {
    const double u = out[lead + c->feature_idx];
    out[c->mu_u_index] = u;
    out[c->tau_u_index] = u;
  }
  return out;
}

Result<double> ComposedGlmModel::nll(std::span<const double> params) const { return evaluate(params, nullptr); }

Result<std::vector<double>> ComposedGlmModel::grad_nll(std::span<const double> params) const {
  std::vector<double> grad(static_cast<std::size_t>(dim()), 0.0);
  // Only success matters here, as the value itself is dropped. On failure the error is returned
  // and the partly filled gradient is discarded with it.
  KR_TRY(evaluate(params, &grad));
  return grad;
}

// With grad null just the value is computed. Otherwise grad must hold dim() zeros, because every
// contribution is added in place. validate runs before the first indexed read, since the code
// below follows the spec's stored positions and group indices.
Result<double> ComposedGlmModel::evaluate(std::span<const double> params, std::vector<double>* grad) const {
  KR_TRY(validate());
  KR_TRY(kr::models::regression::check_params(params, dim()));
  const bool icpt = s_.include_intercept;
  const std::uint64_t off = icpt ? 1 : 0;
  const std::uint64_t p = s_.x.p;
  const double b0 = icpt ? params[0] : 0.0;
  const NormalPrior& cp = s_.coef_prior;
  double h = 0.0;

  for (std::uint64_t k = 0; k < p; ++k) {
    h += normal_term(params[off + k], cp);
    if (grad) (*grad)[off + k] += normal_grad(params[off + k], cp);
  }
  // Without penalize_intercept the intercept has a flat prior and contributes nothing outside the
  // rows.
  if (icpt && s_.penalize_intercept) {
    h += normal_term(b0, cp);
    if (grad) (*grad)[0] += normal_grad(b0, cp);
  }
  if (const auto& r = s_.random_intercept) {
    KR_TRY(check_scale(params[r->sigma_index], "sigma_alpha"));
    h += effect_prior(*r, params, grad);
  }
  if (const auto& r = s_.random_slope) {
    KR_TRY(check_scale(params[r->sigma_index], "sigma_u_beta"));
    h += effect_prior(*r, params, grad);
  }
  double rho = 0.0;
  double q = 1.0;
  if (const auto& c = s_.correlated) {
    KR_TRY(check_scale(params[c->tau_alpha_index], "tau_alpha"));
    KR_TRY(check_scale(params[c->tau_u_index], "tau_u_beta"));
    rho = params[c->rho_index];
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // too.
    if (!(std::abs(rho) < 1.0)) {
      return fail(Error::validation("rho must be finite and in (-1, 1), got " + kr::platform::plain_float(rho)));
    }
    const double one_minus = 1.0 - rho * rho;
    // The logarithm below and the division by q in the row gradient both need this strictly
    // positive.
    if (!(one_minus > 0.0)) return fail(Error::validation("rho must satisfy 1 - rho^2 > 0"));
    q = std::sqrt(one_minus);
    const double ta = params[c->tau_alpha_index];
    const double tu = params[c->tau_u_index];
    h += normal_term(params[c->mu_alpha_index], c->mu_alpha_prior) + normal_term(params[c->mu_u_index], c->mu_u_prior);
    h += lognormal_term(ta, c->logsigma_tau_alpha_m, c->logsigma_tau_alpha_s) +
         lognormal_term(tu, c->logsigma_tau_u_m, c->logsigma_tau_u_s);
    // The LKJ prior on a single correlation. At lkj_eta = 1 it vanishes, leaving rho uniform; at
    // lkj_eta = 2 and rho = 0.6 it adds -ln 0.64, about 0.446, and its gradient is 1.2 / 0.64 =
    // 1.875.
    h -= (c->lkj_eta - 1.0) * std::log(one_minus);
    double ss = 0.0;
    for (std::uint64_t i = 0; i < 2 * c->n_groups; ++i) ss += params[c->z_start + i] * params[c->z_start + i];
    h += 0.5 * ss;
    if (grad) {
      auto& g = *grad;
      g[c->mu_alpha_index] += normal_grad(params[c->mu_alpha_index], c->mu_alpha_prior);
      g[c->mu_u_index] += normal_grad(params[c->mu_u_index], c->mu_u_prior);
      g[c->tau_alpha_index] += lognormal_grad(ta, c->logsigma_tau_alpha_m, c->logsigma_tau_alpha_s);
      g[c->tau_u_index] += lognormal_grad(tu, c->logsigma_tau_u_m, c->logsigma_tau_u_s);
      g[c->rho_index] += 2.0 * rho * (c->lkj_eta - 1.0) / one_minus;
      for (std::uint64_t i = 0; i < 2 * c->n_groups; ++i) g[c->z_start + i] += params[c->z_start + i];
    }
  }
  double sigma_y = 1.0;
  if (const auto* gl = std::get_if<Gaussian>(&s_.likelihood)) {
    sigma_y = params[gl->sigma_index];
    KR_TRY(check_scale(sigma_y, "sigma_y"));
    h += lognormal_term(sigma_y, gl->logsigma_y_prior_m, gl->logsigma_y_prior_s);
    if (grad) (*grad)[gl->sigma_index] += lognormal_grad(sigma_y, gl->logsigma_y_prior_m, gl->logsigma_y_prior_s);
  }

  const auto beta = params.subspan(static_cast<std::size_t>(off), static_cast<std::size_t>(p));
  for (std::uint64_t j = 0; j < s_.x.n; ++j) {
    // A pass over 10^7 rows takes about a second: a cancel is looked for every 2^15 rows.
    if (j % kRowsPerPoll == 0 && kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    const double* row = s_.x.row(j);
    double eta = b0;
    for (std::uint64_t k = 0; k < p; ++k) eta += row[k] * beta[k];
    if (const auto& r = s_.random_intercept) eta += effect_eta(*r, j, 1.0, params);
    // The column's fixed coefficient is already in eta, so a group's total slope is that
    // coefficient plus its random effect.
    if (const auto& r = s_.random_slope) eta += effect_eta(*r, j, row[r->feature_idx], params);
    double za = 0.0;
    double zu = 0.0;
    if (const auto& c = s_.correlated) {
      const std::uint64_t at = c->z_start + 2 * c->group_idx[j];
      za = params[at];
      zu = params[at + 1];
      const double v = row[c->feature_idx];
      // rho * za + q * zu turns two independent standard normals into a slope effect with unit
      // variance and correlation rho to za, since rho^2 + q^2 = 1. With rho = 0.6, q = 0.8, za = 1
      // and zu = 2 it is 0.6 + 1.6 = 2.2.
      eta += params[c->mu_alpha_index] + params[c->tau_alpha_index] * za +
             v * (params[c->mu_u_index] + params[c->tau_u_index] * (rho * za + q * zu));
    }
    double d = 0.0;
    std::visit(
        [&](const auto& lik) {
          using L = std::decay_t<decltype(lik)>;
          if constexpr (std::is_same_v<L, GaussianUnitSigma>) {
            const double e = lik.y[j] - eta;
            h += 0.5 * e * e;
            d = -e;
          } else if constexpr (std::is_same_v<L, Gaussian>) {
            const double e = lik.y[j] - eta;
            const double s2 = sigma_y * sigma_y;
            // ln sigma_y has to stay because sigma_y is inferred; without it a growing sigma_y
            // would shrink the squared error at no cost from the rows.
            h += 0.5 * e * e / s2 + std::log(sigma_y);
            d = -e / s2;
            if (grad) (*grad)[lik.sigma_index] += 1.0 / sigma_y - e * e / (s2 * sigma_y);
          } else if constexpr (std::is_same_v<L, Logistic>) {
            const double y = lik.y[j];
            // Taking the exponential of -|eta| keeps it within (0, 1], so large predictors cannot
            // overflow. For eta = 1000 and y = 1 the term is 0 + 1000 - 1000 = 0 and d = 0; for
            // eta = -1000 and y = 1 they are 1000 and -1.
            const double wexp = std::exp(-std::abs(eta));
            h += std::log1p(wexp) + std::fmax(eta, 0.0) - y * eta;
            d = (eta >= 0.0 ? 1.0 / (1.0 + wexp) : wexp / (1.0 + wexp)) - y;
          } else {
            // The offset is a constant added to eta, so d, the derivative in eta, applies
            // unchanged to every parameter behind it. ln y! is left out, as it depends on the data
            // alone.
            if (lik.offset) eta += (*lik.offset)[j];
            const double y = static_cast<double>(lik.y[j]);
            // The mean term of the count models: a mean held at e^700 beyond a clamp was flat
            // in value while its slope went on, and the row's value fell without end beyond it.
            const kr::models::regression::ExpTerm t = kr::models::regression::exp_term(eta);
            h += t.m - y * eta;
            d = t.dm - y;
          }
        },
        s_.likelihood);
    if (!grad) continue;
    auto& g = *grad;
    if (icpt) g[0] += d;
    for (std::uint64_t k = 0; k < p; ++k) g[off + k] += row[k] * d;
    if (const auto& r = s_.random_intercept) effect_grad(*r, j, 1.0, d, params, g);
    if (const auto& r = s_.random_slope) effect_grad(*r, j, row[r->feature_idx], d, params, g);
    if (const auto& c = s_.correlated) {
      const std::uint64_t at = c->z_start + 2 * c->group_idx[j];
      const double v = row[c->feature_idx];
      const double ta = params[c->tau_alpha_index];
      const double tu = params[c->tau_u_index];
      g[c->mu_alpha_index] += d;
      g[c->mu_u_index] += v * d;
      g[c->tau_alpha_index] += za * d;
      g[c->tau_u_index] += (q * zu + rho * za) * v * d;
      // Because q = sqrt(1 - rho^2), its derivative is -rho / q, and zu therefore enters with a
      // negative sign. With rho = 0.6, za = 1 and zu = 2 the bracket is 1 - 0.75 * 2 = -0.5.
      g[c->rho_index] += (za - rho * zu / q) * tu * v * d;
      // za reaches eta twice, through the intercept by ta and through the correlated slope by rho
      // * tu * v; zu reaches it through the slope alone.
      g[at] += (ta + rho * tu * v) * d;
      g[at + 1] += tu * q * v * d;
    }
  }
  return h;
}

}  // namespace kr::models::builder
