#pragma once
// Poisson toys of a binned model's main bins: one toy from expected counts and a seed,
// and an ensemble at given parameters (toy i drawn from stream i of the seed's key).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "models/histfactory/model.hpp"

namespace kr::inference::toys {

// Refuses a toy count whose results, `bytes_per_toy` each, could not fit in the
// machine's memory, before anything is allocated: the Validation error "n_toys must be
// at most {} on this machine, got {}".
Result<void> check_toy_count(std::uint64_t n_toys, std::uint64_t bytes_per_toy);

// Refuses expected main counts with an infinite or NaN entry, which no Poisson draw can
// stand for: the Validation error "expected count of main bin {} is {}; toys need finite
// expected counts", with " (params[{}] is {})" after the count where a parameter of
// `params` is not finite (the first such). `needs` replaces "toys need".
Result<void> check_expected_finite(std::span<const double> expected, std::span<const double> params,
                                   std::string_view needs = "toys need");

// Refuses what check_expected_finite refuses, then a negative expected count, which is no
// Poisson mean (a fit may pass through one, floored, but a toy cannot be drawn from it): the
// Validation error "expected count of bin {} of channel '{}' is {} at {}; toys need
// non-negative expected counts", the point being the parameters the bin's samples depend
// on, as name=value in the model's order. `expected` is in the order of
// expected_data_pyhf_main (channels by name).
Result<void> check_toy_expectation(const kr::models::histfactory::HistFactoryModel& model,
                                   std::span<const double> expected, std::span<const double> params);

// One Poisson count per expected value, drawn from stream `toy` of the seed's key; a value
// that is not positive and finite gives 0 and draws nothing.
std::vector<double> poisson_main_from_expected(std::span<const double> expected, std::uint64_t seed,
                                               std::uint64_t toy = 0);

// The toys at `params` (a NaN parameter is refused, naming its index), toy i from stream i.
Result<std::vector<std::vector<double>>> poisson_main_toys(const kr::models::histfactory::HistFactoryModel& model,
                                                           std::span<const double> params, std::uint64_t n_toys,
                                                           std::uint64_t seed);

}  // namespace kr::inference::toys
