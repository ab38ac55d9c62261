#pragma once
// The analytic perturbative solver: at fixed mu the nuisance parameters are profiled by
// linear solves and each variance scale by its closed form, to order eps^2. A systematic
// whose correlation has rank r moves the measurements only within that range (r
// directions) and its profiled term is (r + 1/(2 eps^2))/2 ln(1 + 2 eps^2 q).

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "combination/prepared.hpp"

namespace kr::combination {

struct ProfiledGvmState {
  std::vector<Vector> thetas;  // measurement basis, one per uncertain systematic
  std::vector<double> sigma2;  // profiled variance scales
  std::vector<double> theta_l2_norms;
  double mu = 0.0;
  double nll = 0.0;
};

// Joint dense system up to this many unknowns, n x n measurement-space system beyond.
inline constexpr std::size_t kDenseSystemLimit = 128;

class AnalyticPerturbativeSolver {
 public:
  explicit AnalyticPerturbativeSolver(const PreparedSpec& prepared) : prepared_(prepared) {}

  std::vector<double> compute_sigma2(const std::vector<Vector>& thetas) const;

  // Corrections x_k minimising the data term at residual r plus sum_k (x_k - delta_k)^T P_k
  // (x_k - delta_k) / (2 w_k), x_k restricted to the range of C_k.
  Result<std::vector<Vector>> solve_linear_system_with_threshold(const Vector& r, const std::vector<Vector>* thetas,
                                                                 const std::vector<double>* scales) const;

  Result<ProfiledGvmState> profile_at_mu_raw(std::uint64_t refinements, double mu) const;

  const PreparedSpec& prepared() const noexcept { return prepared_; }

  // The way solve_linear_system_with_threshold takes for this specification.
  bool uses_dense_system() const noexcept;
  // Test hook: forces one of the two ways (none = by size).
  void force_dense_system(std::optional<bool> dense) noexcept { forced_dense_ = dense; }

 private:
  const PreparedSpec& prepared_;
  std::optional<bool> forced_dense_;
};

Result<ProfiledGvmState> minimize_analytic_profile(const PreparedSpec& prepared, double lo, double hi);

Result<double> find_analytic_profile_bound(const PreparedSpec& prepared, std::uint64_t refinements, double mu_hat,
                                           int direction, double scale, double target);

// Both ends, lower first, as a fork-join pair on the pool.
std::pair<Result<double>, Result<double>> analytic_profile_bound_pair(const PreparedSpec& prepared,
                                                                     std::uint64_t refinements, double mu_hat,
                                                                     double scale, double target);

}  // namespace kr::combination
