#pragma once
// Warm-up adaptation of one Hamiltonian chain: dual averaging of the step size toward a
// target acceptance at every iteration, and a new metric from the regularised variance
// (or covariance) of the positions of each slow window. Windows: an initial fast buffer,
// slow windows of doubling width, a terminal fast buffer.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sampling/hmc/metric.hpp"

namespace kr::sampling::adapt {

// Running per-coordinate mean and sum of squared deviations.
struct WelfordVariance {
  std::vector<double> mean;
  std::vector<double> m2;
  std::uint64_t count = 0;

  explicit WelfordVariance(std::size_t dim) : mean(dim, 0.0), m2(dim, 0.0) {}
  void update(std::span<const double> x);
  // Sample variances floored at 1e-10 (NaN too); ones with fewer than two samples.
  std::vector<double> variance() const;
  void reset();
};

// Running mean vector and full matrix of deviation products (row by row).
struct WelfordCovariance {
  std::vector<double> mean;
  std::vector<double> m2;
  std::uint64_t dim = 0;
  std::uint64_t count = 0;

  explicit WelfordCovariance(std::size_t d) : mean(d, 0.0), m2(d * d, 0.0), dim(d) {}
  void update(std::span<const double> x);
  // The sample covariance row by row (no floor); none with fewer than two samples.
  std::optional<std::vector<double>> covariance() const;
  void reset();
};

enum class MetricKind : std::uint8_t { Diagonal = 0, Dense = 1, Auto = 2 };

using Window = std::pair<std::uint64_t, std::uint64_t>;  // [start, end) of warm-up iterations

// The window schedule of n_warmup iterations.
std::vector<Window> warmup_windows(std::uint64_t n_warmup);

// The lower Cholesky factor of the lower triangle of a dim x dim row-by-row matrix, row by
// row with zeros above the diagonal; none when a pivot is not positive (NaN included).
std::optional<std::vector<double>> strict_cholesky(std::span<const double> a, std::size_t dim);

class WindowedAdaptation {
 public:
  WindowedAdaptation(std::uint64_t dim, std::uint64_t n_warmup, MetricKind kind, double target_accept,
                     double initial_step_size);

  // One warm-up iteration: the dual-averaging step, then the window's bookkeeping. True
  // exactly when this iteration ended a slow window and `metric` was replaced.
  bool update(std::uint64_t iteration, std::span<const double> position, double accept_stat);
  double current_step_size() const;
  double final_step_size() const;
  // The step size of the draws after warm-up: final_step_size() lengthened (at most 1.5
  // times) to where the terminal window's acceptance statistics, read as 1 - a = k eps^2 over
  // the window's step sizes, put the mean acceptance at the target. The averaged iterate
  // of dual averaging sits below that step: its iterates swing about it, and the acceptance
  // at their (geometric) mean is above the mean of theirs (on a 100-D Gaussian 0.84 to 0.86
  // for a target of 0.8). Never shorter than final_step_size(), which a posterior whose
  // acceptance falls faster than eps^2 (a divergent region) keeps.
  double calibrated_final_step_size() const;
  void restart_step_size(double step_size);

  // Draws every later window estimate toward `prior` (the metric of a fit that gave the
  // chain its start): its inverse mass counts as `weight` observations beside the window's
  // positions, in place of the shrinkage toward 0.001. With a prior a dense estimate no
  // longer waits for 2 dim positions. A weight that is not finite and > 0, or a prior of
  // another dimension, leaves the estimates as they are.
  void anchor_to(const kr::sampling::hmc::Metric& prior, double weight);
  bool anchored() const noexcept { return anchor_weight_ > 0.0; }

  kr::sampling::hmc::Metric metric;

  const std::vector<Window>& windows() const noexcept { return windows_; }
  std::uint64_t window_index() const noexcept { return window_index_; }
  bool has_covariance() const noexcept { return covariance_acc_.has_value(); }

 private:
  WelfordVariance variance_acc_;
  std::vector<Window> windows_;
  std::optional<WelfordCovariance> covariance_acc_;
  double target_accept_;
  double log_step_size_;
  double log_step_size_avg_;
  double h_bar_ = 0.0;
  double mu_;
  double gamma_ = 0.05;
  double t0_ = 10.0;
  double kappa_ = 0.75;
  std::uint64_t adapt_count_ = 0;
  std::uint64_t window_index_ = 0;
  // The terminal window's step sizes and the acceptance statistics they were made with.
  std::vector<std::pair<double, double>> terminal_;
  // The prior of anchor_to: its inverse-mass diagonal, and the full matrix row by row when
  // the estimates may be dense; weight 0 when there is none.
  std::vector<double> anchor_diag_;
  std::vector<double> anchor_full_;
  double anchor_weight_ = 0.0;

  kr::sampling::hmc::Metric anchored_estimate() const;
};

}  // namespace kr::sampling::adapt
