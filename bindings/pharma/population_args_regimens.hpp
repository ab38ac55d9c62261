#pragma once
// Readers of the structured population arguments `regimens` (one dict of dose events per
// subject) and `iov` (inter-occasion variability). They check the shape of the Python value
// (keys, types, counts) and raise ValueError with fixed texts; the numbers are checked by the
// regimen builder and the estimators.

#include <cstdint>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "models/pk/dosing.hpp"
#include "pharma/nlme/occasions.hpp"

namespace kr::py {

namespace nb = nanobind;

// One regimen per subject from [{"events": [{"time", "amount", "route", ...}, ...]}, ...].
// An event without "route" is an IV bolus when `model` is exactly "1cpt_iv", "2cpt_iv" or
// "3cpt_iv", else oral with `bioavailability`.
std::vector<kr::models::pk::DosingRegimen> parse_regimens(nb::handle regimens, std::uint64_t n_subjects,
                                                          const std::string& model, double bioavailability);

// {"param_indices", "occasion_start_times", "omega_iov_init"}; other keys are ignored.
kr::pharma::IovSpec parse_iov_spec(nb::handle iov, std::uint64_t n_subjects);

}  // namespace kr::py
