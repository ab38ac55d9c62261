/*
 * Scales population parameters by each subject's power covariate effects and provides the checks
 * that belong before it. Applying the effects reports nothing and passes over entries it cannot
 * use, so problems surface only through the checks, whose messages name the covariate by its list
 * position. The two list-level checks differ in what they demand of indices, lengths and
 * relationship kinds, then share one pass over the power operands.
 */
#include "pharma/nlme/covariates.hpp"

#include <cmath>
#include <string>

#include "platform/number_text.hpp"

namespace kr::pharma {

std::string_view relationship_name(CovariateRelationshipKind kind) {
  switch (kind) {
    case CovariateRelationshipKind::Power: return "power";
    case CovariateRelationshipKind::Exponential: return "exponential";
    case CovariateRelationshipKind::Proportional: return "proportional";
    case CovariateRelationshipKind::Categorical: return "categorical";
  }
  // Reached only by a value outside the four enumerators.
  return "unknown";
}

// With theta 10, value 35, reference 70 and exponent 0.75 the parameter becomes 10 * 0.5^0.75,
// about 5.95. Several covariates on one parameter multiply together. `out` must be a different
// vector from theta, which is its source.
void apply_all_covariates(const Vector& theta, const std::vector<CovariateSpec>& covariates, std::size_t subject,
                          Vector& out) {
  out.assign(theta.begin(), theta.end());
  for (const CovariateSpec& c : covariates) {
    if (c.param_idx >= theta.size()) continue;
    if (c.relationship.kind != CovariateRelationshipKind::Power) continue;
    // The negated test also skips a NaN reference, besides preventing a division by zero.
    if (!(std::fabs(c.reference) >= 1e-30)) continue;
    out[c.param_idx] *= std::pow(c.values[subject] / c.reference, c.relationship.exponent);
  }
}

Vector apply_all_covariates(const Vector& theta, const std::vector<CovariateSpec>& covariates, std::size_t subject) {
  Vector out;
  apply_all_covariates(theta, covariates, subject, out);
  return out;
}

// A negative base with a fractional exponent gives NaN, and zero gives a parameter of 0 or, with a
// negative exponent, infinity.
Result<void> check_power_operand(const std::string& name, double value) {
  if (std::isfinite(value) && value > 0.0) return {};
  return fail(Error::validation(name + " must be finite and > 0 for a power relationship, got " +
                                kr::platform::plain_float(value)));
}

// Zero is allowed here, unlike for values, because applying the effect skips such a reference and
// never divides by it.
Result<void> check_power_reference(const std::string& name, double reference) {
  if (std::isfinite(reference) && reference >= 0.0) return {};
  return fail(Error::validation(name + " must be finite and >= 0 for a power relationship, got " +
                                kr::platform::plain_float(reference)));
}

namespace {

// The values, reference and exponent of every power covariate.
Result<void> check_power_covariates(const std::vector<CovariateSpec>& covariates) {
  for (std::size_t i = 0; i < covariates.size(); ++i) {
    const CovariateSpec& c = covariates[i];
    if (c.relationship.kind != CovariateRelationshipKind::Power) continue;
    const std::string name = "covariate[" + std::to_string(i) + "]";
    if (auto ok = check_power_reference(name + ".reference", c.reference); !ok) return ok;
    // Either sign is accepted: a negative exponent lowers the parameter as the value grows, and 0
    // gives a factor of 1.
    if (!std::isfinite(c.relationship.exponent)) {
      return fail(Error::validation(name + ".exponent must be finite, got " +
                                    kr::platform::plain_float(c.relationship.exponent)));
    }
    for (std::size_t s = 0; s < c.values.size(); ++s) {
      if (auto ok = check_power_operand(name + ".values[" + std::to_string(s) + "]", c.values[s]); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

// Indices and lengths of the whole list are checked before any operand, so a bad index in the last
// covariate is reported ahead of a bad value in the first. Other relationship kinds pass.
Result<void> check_covariate_layout(const std::vector<CovariateSpec>& covariates, std::size_t n_params,
                                    std::size_t n_subjects) {
  for (std::size_t i = 0; i < covariates.size(); ++i) {
    const CovariateSpec& c = covariates[i];
    if (c.param_idx >= n_params) {
      return fail(Error::validation("covariate[" + std::to_string(i) + "].param_idx=" + std::to_string(c.param_idx) +
                                    " >= n_params=" + std::to_string(n_params)));
    }
    if (c.values.size() != n_subjects) {
      return fail(Error::validation("covariate[" + std::to_string(i) + "].values.len()=" +
                                    std::to_string(c.values.size()) + " != n_subjects=" + std::to_string(n_subjects)));
    }
  }
  return check_power_covariates(covariates);
}

Result<void> check_covariate_effects(const std::vector<CovariateSpec>& covariates, std::size_t n_theta,
                                     std::size_t n_subjects) {
  for (std::size_t i = 0; i < covariates.size(); ++i) {
    const CovariateSpec& c = covariates[i];
    if (c.relationship.kind != CovariateRelationshipKind::Power) {
      return fail(Error::not_implemented("covariate[" + std::to_string(i) + "] (param_idx " +
                                         std::to_string(c.param_idx) + "): the " +
                                         std::string(relationship_name(c.relationship.kind)) +
                                         " relationship has no formula; only power covariates are applied"));
    }
    // Looser than the layout check: extra values are accepted, and an index beyond theta passes at
    // any length because the effect is never applied. With n_theta 3, param_idx 5 is let through.
    if (c.param_idx < n_theta && c.values.size() < n_subjects) {
      return fail(Error::validation("covariate[" + std::to_string(i) + "].values.len()=" +
                                    std::to_string(c.values.size()) + " != n_subjects=" + std::to_string(n_subjects)));
    }
  }
  // Every covariate is a power effect by this point, so the shared pass skips none, including
  // those whose index lies beyond theta.
  return check_power_covariates(covariates);
}

}  // namespace kr::pharma
