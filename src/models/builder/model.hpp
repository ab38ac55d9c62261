#pragma once
// The composed hierarchical GLM: a Gaussian (unit or inferred sigma), Bernoulli-logit or
// Poisson regression with a normal coefficient prior and optional per-group random
// intercept, random slope, or correlated intercept-and-slope block. nll is the negative
// log joint density of the responses and every latent parameter, without constants.
// ModelBuilder assembles it step by step; every step consumes the builder.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"
#include "models/regression/dense_x.hpp"

namespace kr::models::builder {

using kr::models::regression::DenseX;
using kr::models::regression::DesignInput;

// The builder's own emptiness messages, then the shared checks of the rows; the design is
// copied (row-major).
Result<DenseX> dense_x_from(DesignInput x);

struct NormalPrior {
  double mu = 0.0;
  double sigma = 1.0;
  static Result<NormalPrior> validate(double mu, double sigma);
};

struct GaussianUnitSigma {
  std::vector<double> y;
};
struct Gaussian {
  std::uint64_t sigma_index = 0;
  double logsigma_y_prior_m = 0.0;
  double logsigma_y_prior_s = 1.0;
  std::vector<double> y;
};
struct Logistic {
  std::vector<std::uint8_t> y;
};
struct Poisson {
  std::optional<std::vector<double>> offset;
  std::vector<std::uint64_t> y;
};
using Likelihood = std::variant<GaussianUnitSigma, Gaussian, Logistic, Poisson>;

// A per-group intercept (feature_idx unused) or slope on column feature_idx.
struct RandomEffect {
  std::vector<std::uint64_t> group_idx;
  std::uint64_t feature_idx = 0;
  std::uint64_t n_groups = 0;
  std::uint64_t mu_index = 0;
  std::uint64_t sigma_index = 0;
  std::uint64_t effects_start = 0;
  NormalPrior mu_prior{0.0, 1.0};
  double logsigma_prior_m = 0.0;
  double logsigma_prior_s = 0.5;
  bool non_centered = false;
};
using RandomIntercept = RandomEffect;
using RandomSlope = RandomEffect;

struct CorrelatedInterceptSlope {
  std::vector<std::uint64_t> group_idx;
  std::uint64_t feature_idx = 0;
  std::uint64_t n_groups = 0;
  double lkj_eta = 1.0;
  std::uint64_t mu_alpha_index = 0;
  std::uint64_t mu_u_index = 0;
  std::uint64_t tau_alpha_index = 0;
  std::uint64_t tau_u_index = 0;
  std::uint64_t rho_index = 0;
  std::uint64_t z_start = 0;
  NormalPrior mu_alpha_prior{0.0, 1.0};
  NormalPrior mu_u_prior{0.0, 1.0};
  double logsigma_tau_alpha_m = 0.0;
  double logsigma_tau_alpha_s = 0.5;
  double logsigma_tau_u_m = 0.0;
  double logsigma_tau_u_s = 0.5;
};

Result<void> validate_random_intercept(const RandomIntercept& r, std::uint64_t n);
Result<void> validate_random_slope(const RandomSlope& r, std::uint64_t n, std::uint64_t p);
Result<void> validate_correlated(const CorrelatedInterceptSlope& c, std::uint64_t n, std::uint64_t p);

// The fields shared by the builder and the model.
struct GlmSpec {
  Likelihood likelihood;
  DenseX x;
  std::optional<RandomIntercept> random_intercept;
  std::optional<RandomSlope> random_slope;
  std::optional<CorrelatedInterceptSlope> correlated;
  NormalPrior coef_prior{0.0, 10.0};
  bool include_intercept = true;
  bool penalize_intercept = false;

  std::uint64_t n_coef() const noexcept { return x.p + (include_intercept ? 1 : 0); }
  // Recomputes every stored position from the layout rule.
  void assign_positions();
};

class ComposedGlmModel {
 public:
  explicit ComposedGlmModel(GlmSpec spec) : s_(std::move(spec)) {}

  Result<void> validate() const;
  std::uint64_t dim() const noexcept;
  std::vector<double> parameter_init() const;
  std::vector<std::string> parameter_names() const;
  kr::Bounds parameter_bounds() const;
  // The minimiser's preconditioner: 1 over the root mean square of its column for each
  // coefficient, and for the mean, spread and (centred) effects of a random slope; 1 for
  // the rest (intercepts, sigma_y, standardised effects, rho).
  std::vector<double> parameter_scales() const;
  Result<double> nll(std::span<const double> params) const;
  Result<std::vector<double>> grad_nll(std::span<const double> params) const;

  const GlmSpec& spec() const noexcept { return s_; }

 private:
  // nll and, when grad is given, its gradient in one pass.
  Result<double> evaluate(std::span<const double> params, std::vector<double>* grad) const;
  GlmSpec s_;
};

class ModelBuilder {
 public:
  static Result<ModelBuilder> linear_regression(DesignInput x, std::vector<double> y,
                                                bool include_intercept);
  static Result<ModelBuilder> logistic_regression(DesignInput x, std::vector<std::uint8_t> y,
                                                  bool include_intercept);
  static Result<ModelBuilder> poisson_regression(DesignInput x, std::vector<std::uint64_t> y,
                                                 bool include_intercept, std::optional<std::vector<double>> offset);

  Result<ModelBuilder> with_gaussian_obs_sigma_prior_lognormal(double m, double s) &&;
  Result<ModelBuilder> with_random_intercept(std::vector<std::uint64_t> group_idx, std::uint64_t n_groups) &&;
  Result<ModelBuilder> with_random_intercept_non_centered(bool on) &&;
  Result<ModelBuilder> with_random_slope(std::uint64_t feature_idx, std::vector<std::uint64_t> group_idx,
                                         std::uint64_t n_groups) &&;
  Result<ModelBuilder> with_random_slope_non_centered(bool on) &&;
  Result<ModelBuilder> with_correlated_random_intercept_slope(std::uint64_t feature_idx,
                                                              std::vector<std::uint64_t> group_idx,
                                                              std::uint64_t n_groups) &&;
  Result<ModelBuilder> with_correlated_lkj_eta(double eta) &&;
  Result<ComposedGlmModel> build() &&;

  // Settable directly before build.
  NormalPrior coef_prior{0.0, 10.0};
  bool penalize_intercept = false;

 private:
  explicit ModelBuilder(GlmSpec spec) : s_(std::move(spec)) {}
  GlmSpec s_;
};

}  // namespace kr::models::builder
