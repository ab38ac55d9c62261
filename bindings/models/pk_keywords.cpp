#include "pk_keywords.hpp"

#include "errors.hpp"

namespace kr::py {

namespace pk = kr::models::pk;

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

pk::ErrorModel parse_error_model(const std::string& text, double sigma, std::optional<double> sigma_add) {
  const std::string word = ascii_lower(text);
  if (word == "additive") return pk::ErrorModel::additive(sigma);
  if (word == "proportional") return pk::ErrorModel::proportional(sigma);
  if (word == "exponential") return pk::ErrorModel::exponential(sigma);
  if (word == "combined") {
    if (!sigma_add) raise_value_error("sigma_add is required for combined error model");
    return pk::ErrorModel::combined(*sigma_add, sigma);
  }
  if (word == "power") return pk::ErrorModel::power(sigma, sigma_add.value_or(1.0));
  raise_value_error("error_model must be 'additive', 'proportional', 'combined', 'exponential', or 'power'");
}

}  // namespace kr::py
