#pragma once
// Covariate timing and provenance of the experiment adjustments across the Python
// boundary: the timing keyword read from Python and the provenance list returned to it.

#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "applied/variance_reduction.hpp"

namespace kr::py {

// The timing of an exact, case-sensitive keyword; otherwise ValueError "unknown covariate
// timing '<text>'; expected one of pre_treatment, unknown, post_treatment, mixed".
kr::applied::CovariateTiming parse_covariate_timing(std::string_view text);

// One new dict per record, in order: "name", "timing" (keyword), "source_dataset" (str or None).
nanobind::list covariate_provenance_items_to_py(std::vector<kr::applied::CovariateProvenance> items);

}  // namespace kr::py
