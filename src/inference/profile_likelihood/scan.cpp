// Profile-likelihood scan of the binned model's POI.
#include "core/try.hpp"
#include "inference/profile_likelihood/scan.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "inference/mle/free_fit_owner.hpp"
#include "inference/mle/histfactory_fits.hpp"
#include "optimize/optimization_result.hpp"
#include "platform/log.hpp"
#include "platform/number_text.hpp"

namespace kr::inference::profile_likelihood {

using kr::optimize::OptimizationResult;
using kr::models::histfactory::HistFactoryModel;

namespace {

// Used when the environment variable is unset or its text doesn't parse; a valid "0" is kept and
// turns the restarts off.
constexpr std::uint64_t kDefaultRestarts = 4;
constexpr double kDefaultJitter = 0.05;

// One-sided statistic: zero when the best-fit POI lies above the tested mu, otherwise twice the
// nll difference, floored at zero. With mu_hat = 1, nll_hat = 103 and nll_mu = 105, mu = 2 gives q
// = 4, while mu = 0.5 gives 0. A NaN difference, such as infinity minus infinity, also reads as 0.
double one_sided_q(double mu_hat, double mu, double nll_mu, double nll_hat) noexcept {
  if (mu_hat > mu) return 0.0;
  const double q = 2.0 * (nll_mu - nll_hat);
  if (std::isnan(q)) return 0.0;
  return q > 0.0 ? q : 0.0;
}

ProfilePointDiag diag_of(const OptimizationResult& r) {
  ProfilePointDiag d;
  d.params = r.parameters;
  d.message = r.message;
  d.n_fev = r.n_fev;
  d.n_gev = r.n_gev;
  d.initial_cost = r.initial_nll;
  // The gradient norm is set only when the fit carries a final gradient; otherwise grad_l2 keeps
  // its default.
  if (r.final_gradient) {
    double s = 0.0;
    for (const double g : *r.final_gradient) s += g * g;
    d.grad_l2 = std::sqrt(s);
  }
  return d;
}

}  // namespace

// Returns positions, not values: {2, 0, 1} gives {1, 2, 0}. Equal values keep their call order.
// The values must be free of NaN, which would break the ordering the sort relies on.
std::vector<std::size_t> ascending_order(std::span<const double> mu_values) {
  std::vector<std::size_t> order(mu_values.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return mu_values[a] < mu_values[b]; });
  return order;
}

// Lets neighbouring points of a finished scan improve each other in both directions, where the
// warm starts only ran upward in mu. fits[i] must belong to mu_values[i], and the model must have
// a POI. Points are replaced in place, so later points of the same sweep already see the better
// fit.
Result<void> settle_scan(const kr::inference::mle::MaximumLikelihoodEstimator& mle, const HistFactoryModel& model,
                         std::span<const double> mu_values, std::vector<OptimizationResult>& fits) {
  const std::uint64_t p = *model.poi_index;
  const std::vector<std::size_t> order = ascending_order(mu_values.first(fits.size()));
  kr::core::Bounds bounds = model.parameter_bounds();
  // Each sweep can carry a basin one point further along the scan.
  for (std::size_t sweep = 0; sweep < fits.size(); ++sweep) {
    bool changed = false;
    for (std::size_t r = 0; r < order.size(); ++r) {
      for (const std::size_t s : {r - 1, r + 1}) {
        if (s >= order.size()) continue;  // r - 1 wraps at the first point
        const std::size_t here = order[r];
        const double mu = mu_values[here];
        std::vector<double> from = fits[order[s]].parameters;
        if (from.size() != model.dim()) continue;
        from[p] = mu;
        auto value = model.nll(from);
        // Relative margin with an absolute floor: 5e-10 for an nll of 500, 1e-12 for any nll of
        // size 1 or less. It keeps rounding differences from counting as improvements and
        // prolonging the sweeps.
        const double margin = 1e-12 * std::fmax(1.0, std::fabs(fits[here].nll));
        // One evaluation at the neighbour's parameters screens the pair, so a refit is paid for
        // only where that point already beats the stored fit. A failed evaluation merely skips the
        // pair, while a failed refit ends the scan with its error.
        if (!value || !(*value < fits[here].nll - margin)) continue;
        bounds[p] = {mu, mu};
        auto again = mle.fit_minimum_histfactory_on_scratch(model, from, bounds);
        KR_TRY(again);
        if (again->nll < fits[here].nll - margin) {
          fits[here] = std::move(*again);
          changed = true;
        }
      }
    }
    if (!changed) break;
  }
  return {};
}

namespace {
}  // namespace

// Accepts decimal digits with at most one leading plus, and nothing else: "+4" gives 4, while "",
// "+", "-1" and "4 " give no value.
std::optional<std::uint64_t> parse_restart_count(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* s = text;
  if (*s == '+') ++s;
  if (*s == '\0') return std::nullopt;
  std::uint64_t v = 0;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(*s - '0');
    // Tested before multiplying, so v * 10 + d can't wrap: 18446744073709551615 is accepted and
    // 18446744073709551616 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The whole text must be one number. Infinities, plain "nan" and negative values do parse here;
// the scan turns its restarts off for them through do_restarts.
std::optional<double> parse_jitter_scale(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  // No surrounding spaces, no hexadecimal form.
  if (std::isspace(static_cast<unsigned char>(text[0])) != 0) return std::nullopt;
  const std::size_t len = std::strlen(text);
  if (std::isspace(static_cast<unsigned char>(text[len - 1])) != 0) return std::nullopt;
  for (const char* s = text; *s != '\0'; ++s) {
    // Besides hexadecimal, this shuts out the "nan(...)" form that strtod would accept.
    if (*s == 'x' || *s == 'X' || *s == '(') return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0') return std::nullopt;
  return v;
}

std::uint64_t scan_restarts_from_env() {
  return parse_restart_count(std::getenv("KORVALIS_PROFILE_SCAN_RESTARTS")).value_or(kDefaultRestarts);
}

double scan_jitter_scale_from_env() {
  return parse_jitter_scale(std::getenv("KORVALIS_PROFILE_SCAN_JITTER_SCALE")).value_or(kDefaultJitter);
}

// Moves every entry except the POI by a pseudo-random step of at most scale times its width, then
// clamps it to its bounds. The seed depends only on mu, the length of base and k, so a repeated
// scan gets the same starts. bounds needs an entry for each entry of base.
std::vector<double> jittered_start(std::span<const double> base, const kr::core::Bounds& bounds,
                                   std::uint64_t poi_index, double mu, std::uint64_t k, double scale) {
  const std::uint64_t n = base.size();
  std::uint64_t state = std::bit_cast<std::uint64_t>(mu) ^ (n * 0x9E3779B97F4A7C15ull) ^ (k * 0xD1B54A32D192ED03ull);
  std::vector<double> out(base.begin(), base.end());
  for (std::uint64_t j = 0; j < n; ++j) {
    if (j == poi_index) continue;
    state = state * 1664525ull + 1013904223ull;
    // The top 53 bits give u in [0, 1), hence r in [-1, 1).
    const double u = static_cast<double>(state >> 11) * 0x1.0p-53;
    const double r = 2.0 * u - 1.0;
    const double x = base[j];
    const auto [lo, hi] = bounds[j];
    // With bounds [0, 10] and scale 0.05 the step stays within 0.5. Without a usable range the
    // width is |x| but at least 1, so a parameter at zero still moves.
    double width;
    if (std::isfinite(lo) && std::isfinite(hi) && hi > lo) {
      width = hi - lo;
    } else {
      width = std::isnan(x) ? 1.0 : std::fmax(std::fabs(x), 1.0);
    }
    double c = x + r * (width * scale);
    // Clamping also returns a parameter held by equal bounds to its held value, and replaces a NaN
    // by a finite bound where there is one.
    if (std::isfinite(lo)) c = std::isnan(c) ? lo : std::fmax(c, lo);
    if (std::isfinite(hi)) c = std::isnan(c) ? hi : std::fmin(c, hi);
    out[j] = c;
  }
  if (poi_index < n) out[poi_index] = mu;
  return out;
}

Result<void> check_poi_values(std::span<const double> values, std::pair<double, double> bounds, const char* what) {
  for (const double mu : values) {
    // Both ends are allowed. The negated form makes a NaN value fail as well.
    if (!(mu >= bounds.first && mu <= bounds.second)) {
      return fail(Error::validation(std::string(what) + " must lie within the POI bounds [" +
                                    kr::platform::plain_float(bounds.first) + ", " +
                                    kr::platform::plain_float(bounds.second) + "], got " +
                                    kr::platform::plain_float(mu)));
    }
  }
  return {};
}

// Runs the free fit, then one set of conditional fits per mu with the POI held by equal bounds,
// lets neighbours improve each other, offers all the points to the free fit and only then computes
// q. Points are returned in the order of mu_values.
Result<ProfileLikelihoodScan> scan_histfactory_impl(const kr::inference::mle::MaximumLikelihoodEstimator& mle,
                                                    const HistFactoryModel& model, std::span<const double> mu_values,
                                                    bool parity_mode, bool return_params) {
  if (!model.poi_index) return fail(Error::validation("No POI defined"));
  KR_TRY(kr::inference::mle::check_poi_free(model));
  const std::uint64_t p = *model.poi_index;
  // Must come before ascending_order, and gives NaN its own message instead of the bounds one.
  for (const double mu : mu_values) {
    if (std::isnan(mu)) return fail(Error::validation("mu_values must not contain NaN"));
  }
  KR_TRY(check_poi_values(mu_values, model.parameter_bounds()[p], "mu_values"));

  std::vector<double> start = model.parameter_init();
  // Parity mode starts the POI midway between the smallest and largest finite mu: {0, 1, 4} starts
  // it at 2. Infinite values are left out, since they would make the midpoint useless.
  if (parity_mode && !mu_values.empty()) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    bool any = false;
    for (const double mu : mu_values) {
      if (!std::isfinite(mu)) continue;
      any = true;
      lo = std::fmin(lo, mu);
      hi = std::fmax(hi, mu);
    }
    if (any) start[p] = 0.5 * (lo + hi);
  }

  const kr::inference::mle::MinimumRoad road = kr::inference::mle::direct_road(mle, model);
  auto owner = kr::inference::mle::FreeFit::find(mle, model, start, model.parameter_bounds(), road);
  KR_TRY(owner);
  const OptimizationResult* free_fit = &owner->minimum();
  // Data that no parameter value explains have no profile: every q_mu would be a difference
  // of floored values.
  if (!free_fit->converged) {
    // An unconverged free fit is an error only when the model has a note explaining it; otherwise
    // the scan carries on from where the fit ended.
    if (std::string note = model.impossible_data_note(); !note.empty()) {
      return fail(Error::validation("Free fit did not converge: " + note));
    }
  }

  ProfileLikelihoodScan out;
  out.poi_index = p;

  const std::uint64_t restarts = parity_mode ? scan_restarts_from_env() : 0;
  const double scale = scan_jitter_scale_from_env();
  const bool do_restarts = restarts > 0 && std::isfinite(scale) && scale > 0.0;

  kr::core::Bounds bounds = model.parameter_bounds();
  const std::vector<double> start_at_mu = model.parameter_init();
  std::vector<double> warm = free_fit->parameters;
  out.points.reserve(mu_values.size());
  // The warm starts run along the points in increasing mu, whatever their order in the
  // call, so that a grid and its reverse make the same fits.
  std::vector<OptimizationResult> fits(mu_values.size());

  for (const std::size_t k : ascending_order(mu_values)) {
    const double mu = mu_values[k];
    bounds[p] = {mu, mu};
    std::vector<double> x0 = warm;
    x0[p] = mu;
    auto a = mle.fit_minimum_histfactory_on_scratch(model, x0, bounds);
    KR_TRY(a);
    OptimizationResult best = std::move(*a);
    // Only a strictly lower nll replaces the best fit, so ties keep the earlier start; convergence
    // plays no part in the choice.
    auto consider = [&best](OptimizationResult&& cand) {
      if (cand.nll < best.nll) best = std::move(cand);
    };
    {
      // A warm start can hold the fit in the basin of its neighbour's minimum where the
      // conditional problem has two (a HistoSys whose variations lie on one side of the
      // nominal): the model's own start runs as well, as a single test of this mu would.
      std::vector<double> own = start_at_mu;
      own[p] = mu;
      // Skips a second fit from an identical start.
      if (own != x0) {
        auto b = mle.fit_minimum_histfactory_on_scratch(model, own, bounds);
        KR_TRY(b);
        consider(std::move(*b));
      }
    }
    if (parity_mode) {
      std::vector<double> xb = free_fit->parameters;
      xb[p] = mu;
      auto b = mle.fit_minimum_histfactory_on_scratch(model, xb, bounds);
      KR_TRY(b);
      consider(std::move(*b));
      if (do_restarts) {
        for (std::uint64_t k = 0; k < restarts; ++k) {
          const std::vector<double> xj = jittered_start(free_fit->parameters, bounds, p, mu, k, scale);
          auto r = mle.fit_minimum_histfactory_on_scratch(model, xj, bounds);
          // A restart that returns an error is dropped, whereas an error from the other starts
          // ends the scan.
          if (r) consider(std::move(*r));
        }
      }
    }
    if (best.converged) {
      warm = best.parameters;
    } else {
      kr::platform::log::warn("kr_inference::profile_likelihood", "Profile scan: fit at mu=" +
                                                                     kr::platform::plain_float(mu) +
                                                                     " did not converge, resetting warm-start");
      // The next mu then starts from the free fit instead of inheriting an unconverged point.
      warm = free_fit->parameters;
    }
    // Stored under the call position, although the loop runs in increasing mu; settle_scan and the
    // output loop rely on this.
    fits[k] = std::move(best);
  }

  KR_TRY(settle_scan(mle, model, mu_values, fits));
  // Every point is handed to the free fit before any q is read.
  KR_TRY(owner->offer(road, fits));
  // Read after the offer, which can lower the free minimum. With an older, higher nll_hat, a point
  // below it would have its negative q floored to 0.
  out.mu_hat = owner->mu_hat();
  out.nll_hat = owner->nll();
  for (std::size_t k = 0; k < fits.size(); ++k) {
    const OptimizationResult& best = fits[k];
    ProfilePoint pt;
    pt.mu = mu_values[k];
    pt.q_mu = one_sided_q(out.mu_hat, pt.mu, best.nll, out.nll_hat);
    pt.nll_mu = best.nll;
    pt.converged = best.converged;
    pt.n_iter = best.n_iter;
    if (return_params) pt.diag = diag_of(best);
    out.points.push_back(std::move(pt));
  }
  return out;
}

}  // namespace kr::inference::profile_likelihood
