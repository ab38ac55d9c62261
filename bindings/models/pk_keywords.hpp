#pragma once
// Keyword words shared by the pharmacometric bindings (PK classes, PD and ODE PK functions).

#include <optional>
#include <string>

#include "models/pk/error_model.hpp"

namespace kr::py {

// A copy with the ASCII letters A-Z lower-cased; every other byte stays.
std::string ascii_lower(std::string text);

// How a residual scale is checked: > 0 for a model that is fitted or evaluated, only finite
// for the diagnostics (a scale of 0 divides by their floor).
enum class ScaleCheck { Positive, Finite };

// The residual-error keywords: the word (ASCII letters lower-cased, nothing trimmed),
// `sigma` and `sigma_add`. Combined takes sigma_add as the additive part and sigma as the
// proportional one; Power takes sigma_add as the exponent (1 when absent). Raises
// ValueError for an unknown word or combined without sigma_add. A value the model knows by
// another name than its argument (sigma as sigma_prop, sigma_exp or sigma_power, sigma_add as
// the power exponent) is checked here and refused by the argument's name: "Validation error:
// sigma must be finite and > 0 (the proportional error model's sigma_prop), got -1"; the
// others are left to the model, which names them as the caller does.
kr::models::pk::ErrorModel parse_error_model(const std::string& text, double sigma, std::optional<double> sigma_add,
                                             ScaleCheck check = ScaleCheck::Positive);

}  // namespace kr::py
