#pragma once
// The Fine-Gray model of the subdistribution hazard of one cause on the model contract: minus
// the weighted log partial likelihood, in the coefficients of the covariates centred and
// scaled to unit spread. fine_gray_fit fits it with the shared estimator, whose check of the
// optimum finds a covariate without a finite estimate as it does for the other families.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/aliased.hpp"
#include "core/error.hpp"
#include "core/model.hpp"
#include "models/survival/competing_risks.hpp"

namespace kr::models::survival {

class FineGrayModel {
 public:
  // Fits take the Newton road on the closed-form Hessian.
  static constexpr bool newton_fit = true;

  // The checks of fine_gray_fit (first failure wins, with its messages), then the covariates
  // copied, centred and scaled to unit spread, the order by time (target cause first among
  // tied times, then competing causes, then censored ones), the censoring survival before
  // each time, and the covariates aliased with those before them and the constant. Looks
  // for a cancel in the sort.
  static Result<FineGrayModel> create(std::span<const double> times, std::span<const std::uint32_t> events,
                                      std::span<const std::vector<double>> x, std::uint32_t target_cause);

  std::uint64_t dim() const noexcept { return p_; }
  std::vector<std::string> parameter_names() const;
  std::vector<double> parameter_init() const { return std::vector<double>(p_, 0.0); }
  // Open, the aliased coefficients held at 0.
  kr::Bounds parameter_bounds() const;
  // The coefficients whose covariates are combinations of those before them or constant (the
  // baseline hazard takes the constant), held at 0.
  std::span<const kr::core::AliasedCoefficient> aliased_coefficients() const noexcept { return aliased_; }
  Result<double> nll(std::span<const double> beta) const;
  Result<std::vector<double>> grad_nll(std::span<const double> beta) const;
  // Second derivatives of nll, p x p (symmetric).
  Result<std::vector<double>> hessian_nll(std::span<const double> beta) const;

  // Log partial likelihood, its negated score and Hessian at beta (the cancel error once asked).
  Result<PartialLikelihoodTerms> terms(std::span<const double> beta) const;
  // Each covariate's spread: the coefficient per unit of covariate j is beta_j / spread_j.
  std::span<const double> spread() const noexcept { return spread_; }
  std::uint64_t n() const noexcept { return static_cast<std::uint64_t>(order_.size()); }
  std::uint64_t n_events() const noexcept { return n_events_; }

 private:
  FineGrayModel() = default;
  Result<void> check_params(std::span<const double> beta) const;

  std::size_t p_ = 0;
  std::uint32_t target_ = 0;
  std::vector<double> times_;
  std::vector<std::uint32_t> events_;
  std::vector<double> xc_;  // n x p, row-major, centred and of unit spread
  std::vector<double> spread_;
  std::vector<std::size_t> order_;
  std::vector<double> g_minus_;  // by sorted position
  std::uint64_t n_events_ = 0;
  std::vector<kr::core::AliasedCoefficient> aliased_;
};

// The coefficients of a direction along which the information -hessian (p x p, row-major) is
// singular, as "beta1, beta2 are" or "beta1 is"; nothing when it is positive definite. Judged
// on the matrix scaled to a unit diagonal, so the covariates' units do not matter.
std::optional<std::string> fine_gray_flat_direction(std::span<const double> hessian, std::size_t p);

}  // namespace kr::models::survival
