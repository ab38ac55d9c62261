#pragma once
// Gaussian linear mixed model with one grouping factor: a random intercept per group and,
// optionally, an independent random slope per group on one feature. The random effects are
// integrated out, so nll is the marginal Gaussian likelihood of y (ML, or REML with the
// restricted-likelihood term). Each group reduces to a 1x1 or 2x2 system; no matrix of the
// size of a group is formed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/aliased.hpp"
#include "core/error.hpp"
#include "core/fit_result.hpp"
#include "core/model.hpp"
#include "optimize/optimization_result.hpp"
#include "models/regression/dense_x.hpp"

namespace kr::models::lmm {

using kr::models::regression::DenseX;

struct GroupData {
  std::vector<std::uint64_t> rows;  // increasing; may be empty
  double n_rows = 0.0;
  double sum_z = 0.0;   // slope column sums; 0 without a random slope
  double sum_z2 = 0.0;
  double spread_z2 = 0.0;  // sum of (z - mean z)^2 over the group's rows
};

// The split parameter vector: fixed effects (intercept first), then log scales.
struct Unpacked {
  std::span<const double> beta;
  double log_sigma_y = 0.0;
  double log_tau_alpha = 0.0;
  std::optional<double> log_tau_u;
};

class LmmMarginalModel {
 public:
  // A Gaussian likelihood: quadratic in the fixed effects, and the variance components'
  // only open end is their zero limit, where the likelihood flattens towards its supremum
  // and a search along the flat directions would read that fall as separation.
  static constexpr bool may_separate = false;
  // feature_idx absent: random intercept only. The design is copied (row-major).
  static Result<LmmMarginalModel> create(kr::models::regression::DesignInput x, std::vector<double> y,
                                         bool include_intercept, std::vector<std::uint64_t> group_idx,
                                         std::uint64_t n_groups, std::optional<std::uint64_t> feature_idx);

  void with_reml(bool on) noexcept { use_reml_ = on; }
  // REML needs observations in at least 2 groups: the restricted likelihood of one group
  // keeps falling as its random-effect scale grows (the fixed effects absorb the effects).
  Result<void> check_reml_groups() const;
  bool is_reml() const noexcept { return use_reml_; }

  std::uint64_t n_fixed() const noexcept { return x_.p + (include_intercept_ ? 1 : 0); }
  std::uint64_t dim() const noexcept { return n_fixed() + 2 + (feature_idx_ ? 1 : 0); }
  std::vector<double> parameter_init() const;
  // The fixed effects' column scales, then 1 for each log scale.
  std::vector<double> parameter_scales() const {
    std::vector<double> s = kr::models::regression::coefficient_scales(x_, include_intercept_);
    s.resize(static_cast<std::size_t>(dim()), 1.0);
    return s;
  }
  std::vector<std::string> parameter_names() const;
  kr::Bounds parameter_bounds() const;
  // The fixed effects whose columns are combinations of those before them, held at 0 (the
  // REML term takes the design's full-rank part).
  std::span<const kr::core::AliasedCoefficient> aliased_coefficients() const noexcept { return aliased_; }

  Result<Unpacked> unpack(std::span<const double> params) const;
  // Natural-scale deviations; tau_u must be given exactly when the model has a random slope.
  Result<double> nll_internal(std::span<const double> beta, double sigma_y, double tau_alpha,
                              std::optional<double> tau_u) const;

  Result<double> nll(std::span<const double> params) const;
  // Exact under ML; under REML the log scales' entries are central differences of nll.
  Result<std::vector<double>> grad_nll(std::span<const double> params) const;
  // Second derivatives of the ML nll in closed form, column after column; under REML an
  // error, and callers take differences of the gradient instead.
  Result<std::vector<double>> hessian_nll(std::span<const double> params) const;

  // The log scales of the random effects may run to minus infinity (a variance of zero) at
  // an optimum; everything else has no such limit.
  std::vector<bool> zero_limits() const;
  // For a point where a random-effect scale lies below a tenth of its natural size
  // (sigma_y for the intercept, sigma_y over the spread of the slope feature for the
  // slope), starts with that scale set back to its natural size and to e^-2 of it: the
  // likelihood is nearly flat there (with an uncentred slope feature the intercept's scale
  // trades against the slope's), and a run that settled on the plateau may have missed a
  // better optimum inside; and one at its zero end, e^-12 of it, where a likelihood that
  // keeps falling to the zero limit is settled (runs down it crawl and stall short). With a slope column far from zero, also starts at the other end of
  // the ridge along which the intercept's and the slope's scales share the groups' levels.
  std::vector<std::vector<double>> plateau_restarts(std::span<const double> x) const;

  // A response far from unit size (sd beyond 2^+-8: amounts in cents, concentrations in g/L
  // of a drug measured in ng/L) is fitted as the same model on y divided by a power of two
  // near its sd (exact; the likelihood is the user's less (n - k) ln s under REML with k
  // fixed effects, n ln s under ML): in the user's units the fixed effects' curvature
  // carries 1 / s^2, the starts' floors of 1e-6 and the absolute gradient tests misjudge
  // it, and REML fits of y in units of 1e-6 stalled while those in units of 1e100 ended
  // off the optimum. A response far from zero beside its spread (mean beyond 2^8 sd: heights
  // in mm above sea level, a series shifted by 1e5) is also centred at its mean when the
  // model has an intercept (the intercept moves by the mean; the likelihood is the same): in
  // the user's units every residual carries the rounding of the response's size, and REML
  // fits of y + 1e5 ended on a line search that found no decrease, short of the gradient
  // test at their optimum. So is a covariate far from zero beside its spread (days counted
  // from 1e6, calendar years) in the fixed part, when the model has an intercept: the view's
  // intercept is the user's plus the centres times their coefficients (a shear of
  // determinant 1, so ML and REML likelihoods are the same), while X' V^-1 X of the
  // uncentred columns lost every digit of its smallest direction (REML on days + 1e6 ended
  // not converged 383 above its optimum, and the intercept's error read 1e6 too high). The
  // random slope keeps its column as the user gave it (its centre is added back wherever the
  // random part reads it): with an independent random intercept and slope, moving the slope's
  // column is another model, not a reparametrisation of this one.
  //
  // The view's map of the parameters: every coordinate maps on its own and increasing (a
  // fixed effect over s, a log scale less ln s), except the intercept once a column is
  // centred, which takes in the other fixed effects; an infinite intercept maps to itself.
  // A box then maps to the view's box only where the intercept is free both ways:
  // unit_scale_view(bounds) gives the view for a box (the one without centred columns where
  // the box bounds the intercept, as a profile of the intercept does). Errors and the
  // covariance come back through the map's Jacobian, so the view's fit must keep its
  // covariance. None for data within those bounds.
  std::optional<LmmMarginalModel> unit_scale_view() const { return view(true); }
  std::optional<LmmMarginalModel> unit_scale_view(const kr::Bounds& bounds) const;
  // Parameters of the user's model to the view's and back (fixed effects over s, log scales
  // less ln s, the intercept as above; a result's fixed effects, their errors and covariance
  // through the map's Jacobian).
  std::vector<double> to_view(std::span<const double> params) const;
  void from_view(kr::FitResult& fit) const;
  void from_view(kr::optimize::OptimizationResult& minimum) const;

 private:
  LmmMarginalModel() = default;
  // Row i with the leading 1 of the intercept: element j of x~_i.
  double xt(std::uint64_t i, std::uint64_t j) const noexcept;
  // xt with the columns after the intercept less their means (column_means_).
  double centred_xt(std::uint64_t i, std::uint64_t j) const noexcept;
  double residual(std::uint64_t i, std::span<const double> beta) const noexcept;
  // With a = (tau_alpha, tau_u) / sigma_y (a2 0 without a random slope).
  Result<double> reml_term(double sigma_y, double a1, double a2) const;
  // reml_term at a parameter vector (the fixed effects do not enter).
  Result<double> reml_term_at(std::span<const double> params) const;
  // The ML nll's gradient and, when hess is given, its Hessian (dim x dim, zeroed here).
  Result<std::vector<double>> ml_derivatives(std::span<const double> params, std::vector<double>* hess) const;
  // The random slope's value on row i: its column as the user gave it.
  double slope_z(std::uint64_t i) const noexcept { return x_.row(i)[*feature_idx_] + slope_centre_; }
  // The unit-scale view, with the fixed part's far columns centred or not.
  std::optional<LmmMarginalModel> view(bool centre_columns) const;
  // A view's parameters back in the user's units, in place (fixed effects only).
  void fixed_to_user(std::span<double> beta) const;

  DenseX x_;
  std::vector<double> y_;
  std::vector<GroupData> groups_;
  std::optional<std::uint64_t> feature_idx_;
  bool include_intercept_ = true;
  bool ones_column_ = false;
  std::vector<kr::core::AliasedCoefficient> aliased_;  // the intercept is x_'s only column (a model without covariates)
  bool use_reml_ = false;
  double factor_ = 1.0;  // the view's y is the user's less centre_, divided by this power of two
  double centre_ = 0.0;  // the view's y is centred here when the response sits far from zero (0 without an intercept)
  std::vector<double> column_centres_;  // the view's column j is the user's less this (empty: none centred)
  // The columns' means, by which the REML term centres them (with an intercept: a shear of
  // determinant 1, so the term is the same, without X' V^-1 X of columns far from zero
  // losing the digits of its smallest direction); empty without an intercept.
  std::vector<double> column_means_;
  double slope_centre_ = 0.0;           // the centre of the random slope's column in the view, added back
};

}  // namespace kr::models::lmm
