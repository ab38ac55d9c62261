#pragma once
// Count regression with the log link and an optional offset: Poisson, and negative
// binomial of the NB2 kind (variance mu + alpha mu^2, dispersion kept as log_alpha).
// Both refuse a non-finite parameter, as the other GLMs do, and a value that overflows is
// left non-finite: a finite stand-in with a zero gradient read as a flat minimum.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/arrow_matrix.hpp"
#include "core/error.hpp"
#include "core/model.hpp"
#include "core/aliased.hpp"
#include "models/regression/dense_x.hpp"
#include "models/regression/disjoint_columns.hpp"
#include "models/regression/exp_term.hpp"

namespace kr::models::regression {

// ln(sum y / sum exp(offset)): the intercept of the intercept-only log-link fit, offset
// included, where every log-link count model starts its intercept (at 0 beside an offset of
// 50 or more the first steps overflowed and the fit never reached the optimum); NaN when it
// does not exist (no counts).
double log_rate_start(std::span<const std::uint64_t> y, const std::optional<std::vector<double>>& offset);

// The validated data both count models share.
struct CountData {
  DenseX x;
  std::vector<std::uint64_t> y;
  std::optional<std::vector<double>> offset;
  bool include_intercept = true;
  // The coefficients whose columns are combinations of those before them, held at 0.
  std::vector<kr::core::AliasedCoefficient> aliased;
  // The design's one-hot columns, where they give the Hessian its arrow shape (null: none).
  std::shared_ptr<const DisjointColumns> disjoint;

  std::uint64_t n_coef() const noexcept { return x.p + (include_intercept ? 1 : 0); }
  // Row i's linear predictor with its offset.
  double with_offset(std::size_t i, double eta) const noexcept;
};

class PoissonRegressionModel {
 public:
  // Fits take the Newton road on the closed-form Hessian.
  static constexpr bool newton_fit = true;
  // One pass gives value and gradient: the minimisers ask for both together.
  static constexpr bool prefer_fused_nll_grad = true;
  static Result<PoissonRegressionModel> create(DesignInput x, std::vector<std::uint64_t> y,
                                               bool include_intercept,
                                               std::optional<std::vector<double>> offset);
  explicit PoissonRegressionModel(CountData data) : d_(std::move(data)) {}

  std::vector<double> parameter_init() const;
  std::vector<std::string> parameter_names() const { return coefficient_names(d_.x.p, d_.include_intercept); }
  kr::Bounds parameter_bounds() const;
  std::uint64_t dim() const noexcept { return d_.n_coef(); }
  // sum (m(eta_i) - y_i eta_i), m = exp up to eta = 50 and its second-order Taylor
  // continuation above (no overflow, gradient and Hessian exact everywhere); no ln(y_i!).
  Result<double> nll(std::span<const double> params) const;
  Result<std::vector<double>> grad_nll(std::span<const double> params) const;
  // nll and grad_nll in one pass (the model is its own prepared state).
  Result<kr::NllGrad> nll_grad_prepared(const PoissonRegressionModel& state, std::span<const double> params) const;
  // Closed-form Hessian of nll (column after column) and the natural scale of each parameter.
  Result<std::vector<double>> hessian_nll(std::span<const double> params) const;
  // The same matrix in the arrow shape of a design of one-hot columns (an error for another
  // design); the Newton steps take it too.
  Result<kr::core::ArrowMatrix> hessian_nll_arrow(std::span<const double> params) const;
  Result<kr::core::ArrowMatrix> search_hessian_nll_arrow(const PoissonRegressionModel&,
                                                         std::span<const double> params) const {
    return hessian_nll_arrow(params);
  }
  std::vector<double> parameter_scales() const;
  std::span<const kr::core::AliasedCoefficient> aliased_coefficients() const noexcept { return d_.aliased; }

  const CountData& data() const noexcept { return d_; }
  // The validated fields, moved out (the negative-binomial model takes them over).
  CountData take_data() && { return std::move(d_); }

 private:
  CountData d_;
};

class NegativeBinomialRegressionModel {
 public:
  // Fits take the Newton road on the closed-form Hessian.
  static constexpr bool newton_fit = true;
  // One pass gives value and gradient: the minimisers ask for both together.
  static constexpr bool prefer_fused_nll_grad = true;
  explicit NegativeBinomialRegressionModel(CountData data) : d_(std::move(data)) {}

  std::vector<double> parameter_init() const;
  std::vector<std::string> parameter_names() const;
  kr::Bounds parameter_bounds() const;
  std::uint64_t dim() const noexcept { return d_.n_coef() + 1; }
  Result<double> nll(std::span<const double> params) const;
  Result<std::vector<double>> grad_nll(std::span<const double> params) const;
  // nll and grad_nll in one pass (the model is its own prepared state).
  Result<kr::NllGrad> nll_grad_prepared(const NegativeBinomialRegressionModel& state,
                                        std::span<const double> params) const;
  // Closed-form Hessian of nll (column after column), log_alpha last.
  Result<std::vector<double>> hessian_nll(std::span<const double> params) const;
  // The same matrix in the arrow shape of a design of one-hot columns, log_alpha global.
  Result<kr::core::ArrowMatrix> hessian_nll_arrow(std::span<const double> params) const;
  Result<kr::core::ArrowMatrix> search_hessian_nll_arrow(const NegativeBinomialRegressionModel&,
                                                         std::span<const double> params) const {
    return hessian_nll_arrow(params);
  }
  // The coefficients' scales, then 1 for log_alpha.
  std::vector<double> parameter_scales() const;
  // The bounds of log_alpha are guards of the numerics, not limits of the model.
  std::vector<bool> guard_bounds() const;
  // A posterior is sampled inside the same bounds: the likelihood holds log_alpha to them
  // (beyond them it is flat), so they are the density's own domain.
  kr::Bounds support_bounds() const { return parameter_bounds(); }
  // At the lower guard of log_alpha the data show no overdispersion: the fit is the
  // Poisson fit.
  std::string guard_note(std::size_t i, double value) const;
  std::span<const kr::core::AliasedCoefficient> aliased_coefficients() const noexcept { return d_.aliased; }

  const CountData& data() const noexcept { return d_; }

 private:
  CountData d_;
};

}  // namespace kr::models::regression
