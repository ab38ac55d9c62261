/*
 * Turns the residual-error keywords of a Python call into an ErrorModel. The word is lower-cased
 * and matched first, then check_named tests the values the model knows by another name, and last
 * the matching factory builds the model. A sigma that fails its check is therefore reported only
 * once the word is known.
 */
#include "pk_keywords.hpp"

#include <cmath>

#include "errors.hpp"
#include "platform/number_text.hpp"

namespace kr::py {

namespace pk = kr::models::pk;

std::string ascii_lower(std::string text) {
  // Plain range tests keep the result independent of the C locale and leave UTF-8 bytes alone.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

namespace {

// Refuses `value` of argument `arg`, which the error model knows as `role`, unless finite (and
// > 0 when `positive`).
void check_named(double value, const char* arg, const char* role, bool positive) {
  // Infinity passes value > 0.0, so the finite test is needed as well. Without `positive`, 0 and
  // -1 are accepted.
  if (std::isfinite(value) && (!positive || value > 0.0)) return;
  raise_core_error("", kr::Error::validation(std::string(arg) + " must be finite" + (positive ? " and > 0" : "") +
                                                 " (" + role + "), got " + kr::platform::plain_float(value)));
}

}  // namespace

pk::ErrorModel parse_error_model(const std::string& text, double sigma, std::optional<double> sigma_add,
                                 ScaleCheck check) {
  const bool positive = check == ScaleCheck::Positive;
  const std::string word = ascii_lower(text);
  // sigma_add has no effect here, nor for proportional and exponential.
  if (word == "additive") return pk::ErrorModel::additive(sigma);
  if (word == "proportional") {
    check_named(sigma, "sigma", "the proportional error model's sigma_prop", positive);
    return pk::ErrorModel::proportional(sigma);
  }
  if (word == "exponential") {
    check_named(sigma, "sigma", "the exponential error model's sigma_exp", positive);
    return pk::ErrorModel::exponential(sigma);
  }
  if (word == "combined") {
    // Tested before sigma, so a missing sigma_add is reported first when both are wrong.
    if (!sigma_add) raise_value_error("sigma_add is required for combined error model");
    check_named(sigma, "sigma", "the combined error model's sigma_prop", positive);
    return pk::ErrorModel::combined(*sigma_add, sigma);
  }
  if (word == "power") {
    check_named(sigma, "sigma", "the power error model's sigma_power", positive);
    if (sigma_add) check_named(*sigma_add, "sigma_add", "the power error model's exponent", false);
    return pk::ErrorModel::power(sigma, sigma_add.value_or(1.0));
  }
  raise_value_error("error_model must be 'additive', 'proportional', 'combined', 'exponential', or 'power'");
}

}  // namespace kr::py
