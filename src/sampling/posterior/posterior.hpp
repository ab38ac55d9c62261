#pragma once
// The Bayesian view of one model: the model (seen through its type-erased view, so
// everything built on the posterior is compiled once), one bijector per parameter from
// the model's support (the parameters' real domain: bounds that are only guards of the
// fits are no walls of the posterior), and one prior per parameter. A parameter on the
// whole line with a natural scale (a coefficient of a column in thousands: 1e-3) is
// sampled in that unit (the power of two nearest it), so that random starts, the unit
// metric the warm-up begins with and the first step sizes are those of unit-size data.
//
// Two scales. On the parameter scale a point is theta in model order; logpdf and grad
// are the log posterior there (-nll plus the normal-prior kernels, no Jacobian). On the
// unconstrained scale a point is z = inverse(theta); logpdf_grad_unconstrained adds the
// log-Jacobian of z -> theta and applies the chain rule, and turns points outside the
// support into log density -inf with a zero gradient.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"
#include "prob/transforms.hpp"

namespace kr::sampling::posterior {

// The prior of one parameter: flat (adds nothing) or normal with a center and a width
// (adds -0.5 ((x - center) / width)^2; no normalising constant). The width is checked
// when a density is evaluated, never when a prior is made.
struct Prior {
  enum class Kind : std::uint8_t { Flat = 0, Normal = 1 };
  Kind kind = Kind::Flat;
  double center = 0.0;
  double width = 0.0;

  static Prior flat() noexcept { return Prior{}; }
  static Prior normal(double center, double width) noexcept { return Prior{Kind::Normal, center, width}; }
  bool is_normal() const noexcept { return kind == Kind::Normal; }
  bool operator==(const Prior&) const = default;
};

// (log density, gradient of the log density).
using LogDensityGrad = std::pair<double, std::vector<double>>;

// The text a model or a map uses for a point outside the density's support; the
// unconstrained evaluation reads such a Validation error as log density -inf.
inline constexpr const char* kNotFinitePhrase = "must contain only finite values";

class Posterior {
 public:
  // Flat priors and one bijector per parameter from the model's support (a longer list is
  // cut to dim, a shorter one extended with (-inf, inf); (0, inf) gets exp, never
  // softplus). Never fails. The model must outlive the posterior.
  explicit Posterior(const kr::core::ModelView& model);
  Posterior(const Posterior&) = delete;
  Posterior& operator=(const Posterior&) = delete;

  // Replaces the prior list; its length must equal dim. The entries are not inspected.
  Result<void> set_priors(std::vector<Prior> priors);

  // theta has dim entries, all finite.
  Result<void> validate_theta_len(std::span<const double> theta) const;
  // z -> theta through the bijectors (z of dim finite entries); mapped values unchecked.
  Result<std::vector<double>> to_constrained(std::span<const double> z) const;
  // theta -> z through the bijectors (theta of dim finite entries; bounds not checked).
  Result<std::vector<double>> to_unconstrained(std::span<const double> theta) const;

  // Log posterior on the parameter scale: -nll(theta) plus the normal-prior terms.
  Result<double> logpdf(std::span<const double> theta) const;
  // Its gradient in theta: -grad_nll(theta) minus (theta_i - center) / width^2.
  Result<std::vector<double>> grad(std::span<const double> theta) const;
  // Log posterior of z on the unconstrained scale with its gradient in z.
  Result<LogDensityGrad> logpdf_grad_unconstrained(std::span<const double> z) const;
  // The same numbers with the gradient written into `grad` (dim entries) and the log
  // density returned; nothing is allocated when every parameter is unbounded and the
  // model writes its gradient in place. On an error `grad` holds no meaningful values.
  Result<double> logpdf_grad_unconstrained_into(std::span<const double> z, std::span<double> grad) const;
  // The potential (minus the log density) with its gradient written into `grad`: the
  // numbers of logpdf_grad_unconstrained_into negated, bit for bit. With unbounded
  // parameters and flat priors the model's own value and gradient, without the two
  // negations.
  Result<double> potential_grad_into(std::span<const double> z, std::span<double> grad) const;

  const kr::core::ModelView& model() const noexcept { return model_; }
  const kr::prob::ParameterTransform& transform() const noexcept { return transform_; }
  const std::vector<Prior>& priors() const noexcept { return priors_; }
  bool all_priors_flat() const noexcept { return all_priors_flat_; }

 private:
  // Adds the normal-prior terms at theta to lp and, when given, to the log-density
  // gradient g, entry by entry in parameter order; the first unusable width fails.
  Result<void> add_priors(std::span<const double> theta, double& lp, std::span<double> g) const;

  const kr::core::ModelView& model_;
  kr::prob::ParameterTransform transform_;
  std::vector<Prior> priors_;
  bool all_priors_flat_ = true;
};

// The Validation error of a normal prior whose width is not finite and > 0.
Error prior_width_error(double width);

// True for a Validation error whose message contains kNotFinitePhrase.
bool is_not_finite_error(const Error& e);

}  // namespace kr::sampling::posterior
