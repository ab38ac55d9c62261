#pragma once
// The read-only result classes FitResult and FitMinimumResult. Other binding families
// turn their core records into Python objects with these two calls (with the interpreter
// lock held, after any released section).

#include <string_view>

#include <nanobind/nanobind.h>

#include "core/fit_result.hpp"
#include "optimize/optimization_result.hpp"

namespace kr::py {

// A new FitResult holding every field of `result` except the covariance, which is dropped.
nanobind::object fit_result_to_py(kr::FitResult&& result);

// A new FitMinimumResult holding every field of `result`.
nanobind::object fit_minimum_result_to_py(kr::optimize::OptimizationResult&& result);

// The record of a FitResult argument (read, never kept beyond the call). Anything else,
// including a bare instance made through __new__, raises TypeError naming the argument.
const kr::FitResult& arg_fit_result(nanobind::handle obj, std::string_view arg);

}  // namespace kr::py
