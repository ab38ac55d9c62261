#pragma once
// Keyword words shared by the pharmacometric bindings (PK classes, PD and ODE PK functions).

#include <optional>
#include <string>

#include "models/pk/error_model.hpp"

namespace kr::py {

// A copy with the ASCII letters A-Z lower-cased; every other byte stays.
std::string ascii_lower(std::string text);

// The residual-error keywords: the word (ASCII letters lower-cased, nothing trimmed),
// `sigma` and `sigma_add`. Combined takes sigma_add as the additive part and sigma as the
// proportional one; Power takes sigma_add as the exponent (1 when absent). Raises
// ValueError for an unknown word or combined without sigma_add; numbers are not checked.
kr::models::pk::ErrorModel parse_error_model(const std::string& text, double sigma, std::optional<double> sigma_add);

}  // namespace kr::py
