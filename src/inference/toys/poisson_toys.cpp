// Poisson toys of the main bins.
#include "core/try.hpp"
#include "inference/toys/poisson_toys.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <variant>

#include "platform/chacha_rng.hpp"
#include "platform/memory.hpp"
#include "platform/number_text.hpp"
#include "platform/variates.hpp"

namespace kr::inference::toys {

// Meant to run before the toys are allocated; bytes_per_toy is the caller's figure for all it
// keeps per toy. Dividing the memory avoids the overflow that n_toys * bytes_per_toy could have:
// 1,000,000 bytes at 16 per toy allow 62,500 toys.
Result<void> check_toy_count(std::uint64_t n_toys, std::uint64_t bytes_per_toy) {
  // What the system can give now (within an address-space limit): against the physical
  // memory, a count under a limit passed the check and its allocation failed unnamed.
  const std::uint64_t limit = kr::platform::available_memory_bytes() / (bytes_per_toy == 0 ? 1 : bytes_per_toy);
  if (n_toys > limit)
    return fail(Error::validation("n_toys must be at most " + std::to_string(limit) + " on this machine, got " +
                                  std::to_string(n_toys)));
  return {};
}

// Stops at the first non-finite count and adds the first non-finite parameter, if there is one, as
// the likely cause. The text in needs says in the message what requires finite counts.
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

namespace {

using kr::models::histfactory::HistFactoryModel;

// The parameters that bin `bin` of `channel` depends on, in the model's order, as
// "name=value, ...".
std::string bin_parameter_point(const HistFactoryModel& model, const kr::models::histfactory::ModelChannel& channel,
                                std::size_t bin, std::span<const double> params) {
  namespace mod = kr::models::histfactory::modifier;
  // Samples can share a parameter, so indices are gathered with repeats, then sorted and made
  // unique: 4, 1, 4 becomes 1, 4, and each name is printed once.
  std::vector<std::uint64_t> used;
  auto add = [&](std::uint64_t p) { used.push_back(p); };
  // These modifiers hold one parameter index per bin, so only the entry of this bin matters; a bin
  // past the end of the list adds nothing.
  auto add_at = [&](const std::vector<std::uint64_t>& per_bin) {
    if (bin < per_bin.size()) used.push_back(per_bin[bin]);
  };
  for (const auto& sample : channel.samples) {
    for (const auto& m : sample.modifiers) {
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, mod::ShapeSys> || std::is_same_v<T, mod::StatError>) {
              add_at(x.gammas);
            } else if constexpr (std::is_same_v<T, mod::ShapeFactor>) {
              add_at(x.params);
            } else {
              add(x.param);
            }
          },
          m);
    }
  }
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  std::string out;
  for (std::uint64_t p : used) {
    if (p >= params.size() || p >= model.parameters.size()) continue;
    if (!out.empty()) out += ", ";
    out += model.parameters[p].name + "=" + kr::platform::plain_float(params[p]);
  }
  return out.empty() ? "nominal yields" : out;
}

}  // namespace

// The finite check goes first because a NaN would pass the test for negative counts below. params
// serve only to explain an error.
Result<void> check_toy_expectation(const HistFactoryModel& model, std::span<const double> expected,
                                   std::span<const double> params) {
  KR_TRY(check_expected_finite(expected, params));
  // The channels in the order of expected_data_pyhf_main: by name, stable.
  std::vector<std::size_t> order(model.channels.size());
  for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return model.channels[a].name < model.channels[b].name; });
  // Position in expected where the current channel starts. The walk has to follow the layout of
  // expected, or an error would name the wrong channel: with channels b (2 bins) and a (3 bins),
  // expected[3] is bin 0 of b.
  std::size_t offset = 0;
  for (std::size_t c : order) {
    const auto& channel = model.channels[c];
    const std::size_t bins = channel.bin_count();
    for (std::size_t b = 0; b < bins && offset + b < expected.size(); ++b) {
      const double e = expected[offset + b];
      // An expected count of zero is allowed; only values below it are refused.
      if (!(e < 0.0)) continue;
      return fail(Error::validation("expected count of bin " + std::to_string(b) + " of channel '" + channel.name +
                                    "' is " + kr::platform::plain_float(e) + " at " +
                                    bin_parameter_point(model, channel, b, params) +
                                    "; toys need non-negative expected counts"));
    }
    offset += bins;
  }
  return {};
}

// Each toy has its own generator, made from the seed and the toy number, so toys can be drawn in
// any order or in parallel and toy 5 is the same whether or not toys 0 to 4 were drawn. Within a
// toy the bins use the stream in turn, so reordering expected changes the counts. The callers here
// check the expected counts first.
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
  // Comes before the reserve below, which asks for memory in proportion to n_toys. A toy costs its
  // vector object plus one double per main bin, so 100 bins take 800 bytes and the object.
  KR_TRY(check_toy_count(n_toys, sizeof(std::vector<double>) + bins * sizeof(double)));
  auto expected = model.expected_data_pyhf_main(params);
  KR_TRY(expected);
  KR_TRY(check_toy_expectation(model, *expected, params));
  std::vector<std::vector<double>> toys;
  toys.reserve(static_cast<std::size_t>(n_toys));
  // Uses streams 0 to n_toys - 1, as the b-only ensemble of the toy test does, so equal expected
  // counts and an equal seed give the same toys in both.
  for (std::uint64_t i = 0; i < n_toys; ++i) toys.push_back(poisson_main_from_expected(*expected, seed, i));
  return toys;
}

}  // namespace kr::inference::toys
