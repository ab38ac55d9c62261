#pragma once
// Python dicts of the population fit results, shared by nlme_foce and the test hooks.

#include <optional>

#include <nanobind/nanobind.h>

#include "pharma/nlme/covariance_step.hpp"
#include "pharma/nlme/foce.hpp"

namespace kr::py {

// The covariance step's dict, or None when the fit produced none.
nanobind::object covariance_step_to_py(const std::optional<kr::pharma::CovarianceStepResult>& cs);
// "theta" .. "covariance_step", in the order of the fit functions' result dicts; a result that
// carries a message of why it is not converged raises it as a RuntimeWarning first.
nanobind::dict foce_result_to_py(const kr::pharma::FoceResult& r);

}  // namespace kr::py
