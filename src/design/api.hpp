#pragma once
// The design operations on JSON text, as the Python functions call them: the documents are
// read in argument order (a reader failure gives "Invalid JSON: " and the reader's message),
// the operation runs (a failure gives the error's display text) and the result is written
// as pretty JSON or Markdown. The error side holds the text of the ValueError to raise.

#include <expected>
#include <string>
#include <string_view>

#include "design/records.hpp"

namespace kr::design {

using TextResult = std::expected<std::string, std::string>;

template <class F>
TextResult analyze_json(std::string_view spec_json, std::string_view observed_json);
template <class F>
TextResult operating_characteristics_json(std::string_view spec_json);
template <class F>
TextResult posterior_predictive_json(std::string_view spec_json, std::string_view observed_json);
template <class F>
TextResult prior_sensitivity_json(std::string_view spec_json, std::string_view observed_json,
                                  std::string_view campaign_json);
template <class F>
TextResult report_json(std::string_view spec_json, std::string_view observed_json, std::string_view campaign_json);
template <class F>
TextResult report_markdown(std::string_view report_json);

}  // namespace kr::design
