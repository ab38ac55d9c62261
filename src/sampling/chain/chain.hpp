#pragma once
// The output records of a sampling run: one chain's kept draws on both scales with the
// statistics of each draw's transition and the tuning it ended its warm-up with, and the
// chains of a multi-chain run in chain order.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kr::sampling::chain {

struct Chain {
  std::vector<std::vector<double>> draws_unconstrained;
  std::vector<std::vector<double>> draws_constrained;  // model order; NaN where unmappable
  std::vector<bool> diverging;
  std::vector<std::uint64_t> tree_depth;
  std::vector<double> accept_prob;
  std::vector<double> energy;
  double step_size = 0.0;
  std::vector<std::uint64_t> n_leapfrog;
  std::uint64_t n_leapfrog_warmup_total = 0;
  std::string metric_type = "diagonal";  // "diagonal" or "dense"
  std::optional<std::vector<double>> inv_mass_matrix;  // dense metric only, row by row
  std::vector<double> mass_diag;
  // Samplers that tune their step size to an energy error (MAMS): the variance of the kept
  // transitions' finite energy errors, and the variance the tuning aims at (NaN elsewhere).
  double energy_error_variance = std::numeric_limits<double>::quiet_NaN();
  double energy_error_target = std::numeric_limits<double>::quiet_NaN();
  // A draw is at the limit when its tree depth is >= this; samplers without trees keep
  // the largest value.
  std::uint64_t max_treedepth = std::numeric_limits<std::uint64_t>::max();
};

struct SamplerResult {
  std::vector<Chain> chains;
  std::vector<std::string> param_names;
  std::uint64_t n_warmup = 0;
  std::uint64_t n_samples = 0;

  // The constrained draws of parameter `index`, one list per chain in draw order. An index
  // beyond a draw's length is a programming fault.
  std::vector<std::vector<double>> param_draws(std::uint64_t index) const;
};

}  // namespace kr::sampling::chain
