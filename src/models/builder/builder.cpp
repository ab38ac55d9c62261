/*
 * Assembles a regression model step by step and refuses inconsistent input. A ModelBuilder factory
 * turns the design input into a dense matrix, checks the response and starts a GlmSpec; the with_
 * methods each consume the builder, change the spec and hand the builder on; build() moves the
 * spec into a ComposedGlmModel and validates it as a whole. Some rules are tested only in that
 * last validation, so a step that succeeds does not prove the spec valid. Steps that add
 * parameters must call assign_positions(), because the spec stores indices into one flat parameter
 * vector.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/try.hpp"
#include "models/builder/model.hpp"
#include "platform/memory.hpp"
#include "platform/number_text.hpp"

namespace kr::models::builder {

namespace {

using std::to_string;
using kr::models::regression::kMaxGroups;
using kr::models::regression::too_many_groups;

// False for NaN as well, since isfinite is tested first.
bool finite_positive(double v) noexcept { return std::isfinite(v) && v > 0.0; }

Result<void> check_y_len(std::uint64_t n, std::size_t len) {
  if (len != n) {
    return fail(Error::validation("y length must match n: expected " + to_string(n) + ", got " + to_string(len)));
  }
  return {};
}

// The values are unsigned, so one upper comparison covers everything other than 0 and 1.
Result<void> check_logistic_y(const std::vector<std::uint8_t>& y) {
  for (std::uint8_t v : y) {
    if (v > 1) return fail(Error::validation("y must contain only 0/1"));
  }
  return {};
}

// No offset is valid input; one that is given needs an entry per row.
Result<void> check_offset(std::uint64_t n, const std::optional<std::vector<double>>& offset) {
  if (!offset) return {};
  if (offset->size() != n) {
    return fail(Error::validation("offset length must match n: expected " + to_string(n) + ", got " +
                                  to_string(offset->size())));
  }
  if (!kr::models::regression::all_finite(*offset)) {
    return fail(Error::validation("offset must contain only finite values"));
  }
  return {};
}

Result<void> check_finite(double v, const char* message) {
  if (!std::isfinite(v)) return fail(Error::validation(message));
  return {};
}

Result<void> check_finite_positive(double v, const char* message) {
  if (!finite_positive(v)) return fail(Error::validation(message));
  return {};
}

// Group indices count from 0. With n_groups = 3 the rows {0, 2, 2} pass, although group 1 has no
// row, while an index of 3 is refused. The limits on n_groups come first, so an absurd count is
// reported as such before the indices are read.
Result<void> check_groups(const std::vector<std::uint64_t>& group_idx, std::uint64_t n_groups, std::uint64_t n) {
  if (n_groups == 0) return fail(Error::validation("n_groups must be > 0"));
  if (n_groups > kMaxGroups) return fail(Error::validation(too_many_groups()));
  if (group_idx.size() != n) {
    return fail(Error::validation("group_idx length must match n: expected " + to_string(n) + ", got " +
                                  to_string(group_idx.size())));
  }
  for (std::uint64_t g : group_idx) {
    if (g >= n_groups) return fail(Error::validation("group_idx must be in [0, n_groups)"));
  }
  return {};
}

// Each group brings parameters of its own, and a fit or a draw keeps a few dozen vectors of
// the parameters besides their names: a group count whose parameters the machine's memory
// cannot hold is refused here, not met by the allocator.
Result<void> check_parameter_memory(std::uint64_t dim, const GlmSpec& s) {
  // Equal to 64 doubles per parameter. The product is taken in double because dim * 512 could wrap
  // around in 64-bit integers and look small.
  constexpr double kBytesPerParameter = 512.0;
  const double bytes = static_cast<double>(dim) * kBytesPerParameter;
  const double available = static_cast<double>(kr::platform::available_memory_bytes());
  if (bytes <= available) return {};
  // The message names the largest group count among the enabled blocks: with 100 intercept groups
  // and 2000 slope groups it says 2000, while the byte and parameter figures cover the whole
  // model.
  std::uint64_t n_groups = 0;
  if (s.random_intercept) n_groups = std::max(n_groups, s.random_intercept->n_groups);
  if (s.random_slope) n_groups = std::max(n_groups, s.random_slope->n_groups);
  if (s.correlated) n_groups = std::max(n_groups, s.correlated->n_groups);
  return fail(Error::validation("n_groups = " + to_string(n_groups) + " needs about " + kr::platform::plain_float(bytes) +
                                " bytes, more than the " + kr::platform::plain_float(available) +
                                " bytes of memory available (" + to_string(dim) + " parameters)"));
}

// Keeps only the verdict of NormalPrior::validate and drops the prior it returns.
Result<void> check_prior(const NormalPrior& prior) {
  auto ok = NormalPrior::validate(prior.mu, prior.sigma);
  KR_TRY(ok);
  return {};
}

Result<void> check_feature(std::uint64_t feature_idx, std::uint64_t p, const char* what) {
  if (feature_idx >= p) {
    return fail(Error::validation(std::string(what) + " feature_idx must be in [0, p), got " + to_string(feature_idx) +
                                  " (p=" + to_string(p) + ")"));
  }
  return {};
}

// Shared by the intercept and slope blocks: a normal prior on the group mean, and a location and
// positive scale for the prior on the log of the group sigma.
Result<void> check_effect_priors(const RandomEffect& r) {
  if (auto ok = check_prior(r.mu_prior); !ok) return ok;
  if (auto ok = check_finite(r.logsigma_prior_m, "logsigma_prior_m must be finite"); !ok) return ok;
  return check_finite_positive(r.logsigma_prior_s, "logsigma_prior_s must be finite and > 0");
}

}  // namespace

// Takes the input by value and consumes it in build(). The two emptiness tests run before that
// conversion, so later code can rely on at least one row and one column.
Result<DenseX> dense_x_from(DesignInput x) {
  if (x.n_rows() == 0) return fail(Error::validation("X must be non-empty (n>0)"));
  if (x.n_cols() == 0) return fail(Error::validation("X must have at least 1 feature column"));
  return std::move(x).build();
}

Result<NormalPrior> NormalPrior::validate(double mu, double sigma) {
  if (!std::isfinite(mu)) return fail(Error::validation("prior mu must be finite"));
  if (!finite_positive(sigma)) return fail(Error::validation("prior sigma must be finite and > 0"));
  return NormalPrior{mu, sigma};
}

Result<void> validate_random_intercept(const RandomIntercept& r, std::uint64_t n) {
  if (auto ok = check_groups(r.group_idx, r.n_groups, n); !ok) return ok;
  return check_effect_priors(r);
}

// A slope block is an intercept block tied to a column of X, so only the column index needs a test
// of its own.
Result<void> validate_random_slope(const RandomSlope& r, std::uint64_t n, std::uint64_t p) {
  if (auto ok = check_feature(r.feature_idx, p, "random slope"); !ok) return ok;
  return validate_random_intercept(r, n);
}

// The first failing rule decides the message. The two log-scale priors need a finite location and
// a positive scale; a location may be negative.
Result<void> validate_correlated(const CorrelatedInterceptSlope& c, std::uint64_t n, std::uint64_t p) {
  if (auto ok = check_feature(c.feature_idx, p, "correlated slope"); !ok) return ok;
  if (auto ok = check_groups(c.group_idx, c.n_groups, n); !ok) return ok;
  if (auto ok = check_finite_positive(c.lkj_eta, "lkj_eta must be finite and > 0"); !ok) return ok;
  if (auto ok = check_prior(c.mu_alpha_prior); !ok) return ok;
  if (auto ok = check_prior(c.mu_u_prior); !ok) return ok;
  if (auto ok = check_finite(c.logsigma_tau_alpha_m, "logsigma_tau_alpha_m must be finite"); !ok) return ok;
  if (auto ok = check_finite_positive(c.logsigma_tau_alpha_s, "logsigma_tau_alpha_s must be finite and > 0"); !ok) {
    return ok;
  }
  if (auto ok = check_finite(c.logsigma_tau_u_m, "logsigma_tau_u_m must be finite"); !ok) return ok;
  return check_finite_positive(c.logsigma_tau_u_s, "logsigma_tau_u_s must be finite and > 0");
}

// Lays out the parameter vector: coefficients, then the observation sigma if there is one, then
// the random effects. With 3 coefficients and a Gaussian likelihood, sigma is at 3; an intercept
// block of 5 groups has mu at 4, sigma at 5 and effects at 6 to 10; a slope block then starts at
// 11. Everything is recomputed on each call, so the order of the builder steps does not affect the
// layout.
void GlmSpec::assign_positions() {
  std::uint64_t a = n_coef() + (std::holds_alternative<Gaussian>(likelihood) ? 1 : 0);
  if (auto* g = std::get_if<Gaussian>(&likelihood)) g->sigma_index = n_coef();
  // The correlated block takes five scalar positions and then its z values. It returns early
  // because validate() refuses this block beside an intercept or slope block.
  if (correlated) {
    correlated->mu_alpha_index = a;
    correlated->mu_u_index = a + 1;
    correlated->tau_alpha_index = a + 2;
    correlated->tau_u_index = a + 3;
    correlated->rho_index = a + 4;
    correlated->z_start = a + 5;
    return;
  }
  // The order of this list is the order in the parameter vector: the intercept comes before the
  // slope even when the slope was added first.
  for (std::optional<RandomEffect>* block : {&random_intercept, &random_slope}) {
    if (!*block) continue;
    (*block)->mu_index = a;
    (*block)->sigma_index = a + 1;
    (*block)->effects_start = a + 2;
    // The extra 2 are the block's own mu and sigma, which precede its effects.
    a += (*block)->n_groups + 2;
  }
}

// Repeats the checks of the builder steps on the finished spec and adds those that need all of it
// or that no step makes: finite Gaussian responses, the prior of the observation sigma, and the
// memory for all parameters.
Result<void> ComposedGlmModel::validate() const {
  if (auto ok = check_prior(s_.coef_prior); !ok) return ok;
  const std::uint64_t n = s_.x.n;
  // The visitor is compiled once per likelihood, and if constexpr drops the branches naming fields
  // that the alternative lacks. A plain if would not compile, since for example only some
  // alternatives have an offset.
  auto data = std::visit(
      [&](const auto& lik) -> Result<void> {
        using L = std::decay_t<decltype(lik)>;
        if (auto ok = check_y_len(n, lik.y.size()); !ok) return ok;
        if constexpr (std::is_same_v<L, GaussianUnitSigma> || std::is_same_v<L, Gaussian>) {
          if (!kr::models::regression::all_finite(lik.y)) {
            return fail(Error::validation("y must contain only finite values"));
          }
        }
        if constexpr (std::is_same_v<L, Gaussian>) {
          if (auto ok = check_finite(lik.logsigma_y_prior_m, "logsigma_y_prior_m must be finite"); !ok) return ok;
          return check_finite_positive(lik.logsigma_y_prior_s, "logsigma_y_prior_s must be finite and > 0");
        }
        if constexpr (std::is_same_v<L, Logistic>) return check_logistic_y(lik.y);
        if constexpr (std::is_same_v<L, Poisson>) return check_offset(n, lik.offset);
        // Reached by GaussianUnitSigma, which has nothing left to check after its length and
        // finiteness.
        return {};
      },
      s_.likelihood);
  if (!data) return data;
  if (s_.random_intercept) {
    if (auto ok = validate_random_intercept(*s_.random_intercept, n); !ok) return ok;
  }
  if (s_.random_slope) {
    if (auto ok = validate_random_slope(*s_.random_slope, n, s_.x.p); !ok) return ok;
  }
  if (s_.correlated) {
    // The builder tests this when the correlated block is added, but not when an intercept or
    // slope is added after it; that order is refused here.
    if (s_.random_intercept || s_.random_slope) {
      return fail(Error::validation("correlated random effects cannot be combined with random_intercept/random_slope"));
    }
    if (auto ok = validate_correlated(*s_.correlated, n, s_.x.p); !ok) return ok;
  }
  // Runs last, when the group counts have already been held to kMaxGroups, so a count above that
  // limit gets its own message.
  return check_parameter_memory(dim(), s_);
}

Result<ModelBuilder> ModelBuilder::linear_regression(DesignInput x, std::vector<double> y,
                                                     bool include_intercept) {
  auto dense = dense_x_from(std::move(x));
  KR_TRY(dense);
  // Only the length is tested at this step; a NaN or infinite y passes here and is refused by
  // validate() in build().
  KR_TRY(check_y_len(dense->n, y.size()));
  return ModelBuilder(GlmSpec{.likelihood = GaussianUnitSigma{std::move(y)}, .x = std::move(*dense), .include_intercept = include_intercept});
}

Result<ModelBuilder> ModelBuilder::logistic_regression(DesignInput x,
                                                       std::vector<std::uint8_t> y, bool include_intercept) {
  auto dense = dense_x_from(std::move(x));
  KR_TRY(dense);
  // The tests on y come before it is moved into the spec below, after which its size and values
  // would be gone.
  KR_TRY(check_y_len(dense->n, y.size()));
  KR_TRY(check_logistic_y(y));
  return ModelBuilder(GlmSpec{.likelihood = Logistic{std::move(y)}, .x = std::move(*dense), .include_intercept = include_intercept});
}

Result<ModelBuilder> ModelBuilder::poisson_regression(DesignInput x,
                                                      std::vector<std::uint64_t> y, bool include_intercept,
                                                      std::optional<std::vector<double>> offset) {
  auto dense = dense_x_from(std::move(x));
  KR_TRY(dense);
  KR_TRY(check_y_len(dense->n, y.size()));
  KR_TRY(check_offset(dense->n, offset));
  // Poisson is filled by position, with the offset before the counts.
  return ModelBuilder(
      GlmSpec{.likelihood = Poisson{std::move(offset), std::move(y)}, .x = std::move(*dense), .include_intercept = include_intercept});
}

// Replaces the unit-sigma likelihood by one whose sigma is a parameter. A second call and a
// non-Gaussian likelihood are told apart by separate errors, both returned before the spec is
// changed.
Result<ModelBuilder> ModelBuilder::with_gaussian_obs_sigma_prior_lognormal(double m, double s) && {
  if (std::holds_alternative<Gaussian>(s_.likelihood)) {
    return fail(Error::validation("Gaussian observation sigma already enabled"));
  }
  auto* unit = std::get_if<GaussianUnitSigma>(&s_.likelihood);
  if (unit == nullptr) {
    return fail(Error::validation("with_gaussian_obs_sigma_prior_lognormal is only valid for Gaussian likelihood"));
  }
  // The response must leave the variant first: the assignment below destroys the alternative that
  // unit points into.
  std::vector<double> y = std::move(unit->y);
  // The 0 is a provisional sigma index that assign_positions() overwrites. The values m and s are
  // not tested here but in validate().
  s_.likelihood = Gaussian{0, m, s, std::move(y)};
  // The new sigma sits before the random effects, so blocks added earlier move up by one: with 3
  // coefficients an intercept mu goes from 3 to 4.
  s_.assign_positions();
  return std::move(*this);
}

// The block is checked as a local and moved into the spec only on success. A second call replaces
// the earlier block, including its non-centered flag.
Result<ModelBuilder> ModelBuilder::with_random_intercept(std::vector<std::uint64_t> group_idx,
                                                         std::uint64_t n_groups) && {
  RandomIntercept r;
  r.group_idx = std::move(group_idx);
  r.n_groups = n_groups;
  KR_TRY(validate_random_intercept(r, s_.x.n));
  s_.random_intercept = std::move(r);
  s_.assign_positions();
  return std::move(*this);
}

// Needs an existing block. As with_random_intercept starts a fresh one, this call has to come
// after it for the flag to last.
Result<ModelBuilder> ModelBuilder::with_random_intercept_non_centered(bool on) && {
  if (!s_.random_intercept) {
    return fail(Error::validation("random intercept not enabled; call with_random_intercept first"));
  }
  s_.random_intercept->non_centered = on;
  KR_TRY(validate_random_intercept(*s_.random_intercept, s_.x.n));
  s_.assign_positions();
  return std::move(*this);
}

// Like the intercept, this can be called again to replace the block. The position update also
// matters to that block, as one more or fewer intercept groups shifts the slope's indices.
Result<ModelBuilder> ModelBuilder::with_random_slope(std::uint64_t feature_idx, std::vector<std::uint64_t> group_idx,
                                                     std::uint64_t n_groups) && {
  RandomSlope r;
  r.group_idx = std::move(group_idx);
  r.feature_idx = feature_idx;
  r.n_groups = n_groups;
  KR_TRY(validate_random_slope(r, s_.x.n, s_.x.p));
  s_.random_slope = std::move(r);
  s_.assign_positions();
  return std::move(*this);
}

// Changes only the flag; the group and feature data set by with_random_slope stay, and the number
// of parameters that assign_positions() counts is the same.
Result<ModelBuilder> ModelBuilder::with_random_slope_non_centered(bool on) && {
  if (!s_.random_slope) return fail(Error::validation("random slope not enabled; call with_random_slope first"));
  s_.random_slope->non_centered = on;
  KR_TRY(validate_random_slope(*s_.random_slope, s_.x.n, s_.x.p));
  s_.assign_positions();
  return std::move(*this);
}

// Unlike the single blocks, a second call is refused instead of replacing the first. One feature
// and one grouping serve both the intercept and the slope.
Result<ModelBuilder> ModelBuilder::with_correlated_random_intercept_slope(std::uint64_t feature_idx,
                                                                          std::vector<std::uint64_t> group_idx,
                                                                          std::uint64_t n_groups) && {
  if (s_.random_intercept || s_.random_slope) {
    return fail(Error::validation("correlated random effects cannot be combined with random_intercept/random_slope"));
  }
  if (s_.correlated) return fail(Error::validation("correlated random effects already enabled"));
  CorrelatedInterceptSlope c;
  c.group_idx = std::move(group_idx);
  c.feature_idx = feature_idx;
  c.n_groups = n_groups;
  KR_TRY(validate_correlated(c, s_.x.n, s_.x.p));
  s_.correlated = std::move(c);
  s_.assign_positions();
  return std::move(*this);
}

// No new positions are assigned because eta is a setting of the prior and takes no place in the
// parameter vector.
Result<ModelBuilder> ModelBuilder::with_correlated_lkj_eta(double eta) && {
  if (!s_.correlated) {
    return fail(Error::validation(
        "correlated random effects not enabled; call with_correlated_random_intercept_slope first"));
  }
  s_.correlated->lkj_eta = eta;
  KR_TRY(validate_correlated(*s_.correlated, s_.x.n, s_.x.p));
  return std::move(*this);
}

// The coefficient prior and the intercept penalty live on the builder and reach the spec only
// here, so changes made to them up to this call count. The spec is moved out, which leaves the
// builder spent even when validation then fails.
Result<ComposedGlmModel> ModelBuilder::build() && {
  KR_TRY(check_prior(coef_prior));
  s_.coef_prior = coef_prior;
  s_.penalize_intercept = penalize_intercept;
  ComposedGlmModel model(std::move(s_));
  KR_TRY(model.validate());
  return model;
}

}  // namespace kr::models::builder
