/*
 * Both directions rely on the keyword functions of kr::applied, so Python sees the same timing
 * spellings going in and coming out.
 */
#include "pharma/covariate_provenance.hpp"

#include <string>

#include "errors.hpp"

namespace nb = nanobind;

namespace kr::py {

kr::applied::CovariateTiming parse_covariate_timing(std::string_view text) {
  if (auto t = kr::applied::covariate_timing_from_keyword(text)) return *t;
  std::string message = "unknown covariate timing '";
  message += text;
  // Spelled out by hand: a keyword added to covariate_timing_from_keyword must be added here too.
  message += "'; expected one of pre_treatment, unknown, post_treatment, mixed";
  raise_value_error(message);
}

nb::list covariate_provenance_items_to_py(std::vector<kr::applied::CovariateProvenance> items) {
  nb::list out;
  for (kr::applied::CovariateProvenance& item : items) {
    nb::dict d;
    d["name"] = nb::str(item.name.data(), item.name.size());
    const std::string_view keyword = kr::applied::covariate_timing_keyword(item.timing);
    // A string_view need not end in a null byte, so the size goes along.
    d["timing"] = nb::str(keyword.data(), keyword.size());
    if (item.source_dataset) {
      d["source_dataset"] = nb::str(item.source_dataset->data(), item.source_dataset->size());
    } else {
      // The key is set even without a source, so d["source_dataset"] never raises KeyError.
      d["source_dataset"] = nb::none();
    }
    out.append(d);
  }
  return out;
}

}  // namespace kr::py
