// Poisson toys of the main bins.
#include "core/try.hpp"
#include "inference/toys/poisson_toys.hpp"

#include <cmath>
#include <string>

#include "platform/chacha_rng.hpp"
#include "platform/memory.hpp"
#include "platform/number_text.hpp"
#include "platform/variates.hpp"

namespace kr::inference::toys {

Result<void> check_toy_count(std::uint64_t n_toys, std::uint64_t bytes_per_toy) {
  const std::uint64_t limit = kr::platform::physical_memory_bytes() / (bytes_per_toy == 0 ? 1 : bytes_per_toy);
  if (n_toys > limit)
    return fail(Error::validation("n_toys must be at most " + std::to_string(limit) + " on this machine, got " +
                                  std::to_string(n_toys)));
  return {};
}

Result<void> check_expected_finite(std::span<const double> expected, std::span<const double> params,
                                   std::string_view needs) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (std::isfinite(expected[i])) continue;
    std::string cause;
    for (std::size_t k = 0; k < params.size() && cause.empty(); ++k) {
      if (!std::isfinite(params[k])) {
        cause = " (params[" + std::to_string(k) + "] is " + kr::platform::plain_float(params[k]) + ")";
      }
    }
    return fail(Error::validation("expected count of main bin " + std::to_string(i) + " is " +
                                  kr::platform::plain_float(expected[i]) + cause + "; " + std::string(needs) +
                                  " finite expected counts"));
  }
  return {};
}

std::vector<double> poisson_main_from_expected(std::span<const double> expected, std::uint64_t seed,
                                               std::uint64_t toy) {
  auto rng = kr::platform::ChaCha12Rng::from_seed_and_stream(seed, toy);
  std::vector<double> out(expected.size(), 0.0);
  for (std::size_t i = 0; i < expected.size(); ++i) out[i] = kr::platform::poisson(rng, expected[i]);
  return out;
}

Result<std::vector<std::vector<double>>> poisson_main_toys(const kr::models::histfactory::HistFactoryModel& model,
                                                           std::span<const double> params, std::uint64_t n_toys,
                                                           std::uint64_t seed) {
  KR_TRY(model.check_parameters_not_nan(params));
  const std::uint64_t bins = model.main_bin_count();
  KR_TRY(check_toy_count(n_toys, sizeof(std::vector<double>) + bins * sizeof(double)));
  auto expected = model.expected_data_pyhf_main(params);
  KR_TRY(expected);
  KR_TRY(check_expected_finite(*expected, params));
  std::vector<std::vector<double>> toys;
  toys.reserve(static_cast<std::size_t>(n_toys));
  for (std::uint64_t i = 0; i < n_toys; ++i) toys.push_back(poisson_main_from_expected(*expected, seed, i));
  return toys;
}

}  // namespace kr::inference::toys
