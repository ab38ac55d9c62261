#pragma once
// Toy-based CLs with the q-tilde statistic: the statistic on the observed data, two toy
// ensembles (b-only at POI 0, s+b at the tested value) fitted in parallel on the worker
// pool, tail probabilities and, on request, the expected CLs band from the b-only
// ensemble. The binned model's toys are Poisson fluctuations of its main bins; any other
// model brings its own toy sampler (toy_hypotest_sampler.hpp).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "inference/mle/estimator.hpp"
#include "models/histfactory/model.hpp"

namespace kr::inference::toybased {

struct ToyCounts {
  std::uint64_t n_q_ge = 0;
  std::uint64_t n_valid = 0;
  std::uint64_t n_error = 0;
  std::uint64_t n_nonconverged = 0;
  ToyCounts& operator+=(const ToyCounts& o) noexcept {
    n_q_ge += o.n_q_ge;
    n_valid += o.n_valid;
    n_error += o.n_error;
    n_nonconverged += o.n_nonconverged;
    return *this;
  }
};

struct ToyHypotestResult {
  double mu_test = 0.0;
  double cls = 0.0;
  double clsb = 0.0;
  double clb = 0.0;
  double q_obs = 0.0;
  double mu_hat = 0.0;
  std::uint64_t n_toys_b = 0;
  std::uint64_t n_toys_sb = 0;
  std::uint64_t n_error_b = 0;
  std::uint64_t n_error_sb = 0;
  std::uint64_t n_nonconverged_b = 0;
  std::uint64_t n_nonconverged_sb = 0;
  std::optional<std::array<double, 5>> expected;
};

// Toy i of the b-only ensemble is drawn from stream i of the seed's key, of the s+b
// ensemble from stream kSbFirstToy + i: the two never share a stream, nor do two seeds.
inline constexpr std::uint64_t kSbFirstToy = 1ull << 63;

// The statistic on one data set.
struct QtildeOutcome {
  double q = 0.0;
  double mu_hat = 0.0;
  double nll_hat = 0.0;
  bool free_converged = false;
  bool fixed_converged = true;  // true when the fixed fit is not run
};

// One toy's entry: an error, or the statistic with its combined converged flag.
struct ToyEntry {
  bool error = false;
  double q = 0.0;
  bool converged = false;
};

// max(2 diff, 0), NaN giving 0 and +infinity staying.
inline double clamp_q(double diff) noexcept {
  const double q = 2.0 * diff;
  if (q != q) return 0.0;
  return q > 0.0 ? q : 0.0;
}

// Counts (or, with the band, collects and sorts) the two ensembles' entries and forms
// CLs+b, CLb, CLs and the expected band.
Result<ToyHypotestResult> finish_toy_hypotest(double mu_test, double mu_hat, double q_obs, std::uint64_t n_toys,
                                              const std::vector<ToyEntry>& b_entries,
                                              const std::vector<ToyEntry>& sb_entries, bool expected_set);

// (entries >= x, plus 1) / (n + 1) of an ascending list; 0 for an empty list.
double tail_prob_sorted(std::span<const double> sorted, double x) noexcept;
// Linear-interpolated quantile of an ascending list; NaN for an empty list.
double quantile_sorted(std::span<const double> sorted, double p) noexcept;

Result<ToyHypotestResult> hypotest_qtilde_toys_impl(const kr::inference::mle::MaximumLikelihoodEstimator& mle,
                                                    const kr::models::histfactory::HistFactoryModel& model,
                                                    std::uint64_t n_toys, std::uint64_t seed, bool expected_set,
                                                    double mu_test);

}  // namespace kr::inference::toybased
