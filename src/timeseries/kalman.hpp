#pragma once
// Linear-Gaussian state-space model, its Kalman filter (missing components as NaN) and
// the Rauch-Tung-Striebel smoother.
//
//   x(t+1) = F x(t) + w(t),  w ~ N(0, Q)
//   y(t)   = H x(t) + v(t),  v ~ N(0, R)
//   x(0)   ~ N(m0, P0)
//
// x(0) is the state at the first observation: the filter makes no prediction before y(0).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "core/error.hpp"

namespace kr::timeseries {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// ln(2 pi), as the log-densities use it.
inline constexpr double kLn2Pi = 1.8378770664093453;

// The model record. Built by `create` (or `ar1`), never changed afterwards.
struct KalmanModel {
  MatrixXd f;   // n_state x n_state
  MatrixXd q;   // n_state x n_state, symmetric PSD
  MatrixXd h;   // n_obs x n_state
  MatrixXd r;   // n_obs x n_obs, symmetric PD
  VectorXd m0;  // n_state
  MatrixXd p0;  // n_state x n_state, symmetric PD

  // Checks shapes, then finiteness, then Q (PSD), R and P0 (PD); stores the arrays as given.
  static Result<KalmanModel> create(MatrixXd f, MatrixXd q, MatrixXd h, MatrixXd r, VectorXd m0, MatrixXd p0);
  // The scalar model F = [[phi]], Q = [[q]], H = [[1]], R = [[r]], m0 = [m0], P0 = [[p0]].
  static Result<KalmanModel> ar1(double phi, double q, double r, double m0, double p0);

  std::int64_t n_state() const noexcept { return f.rows(); }
  std::int64_t n_obs() const noexcept { return h.rows(); }
};

// Symmetric positive semidefinite within the eigenvalue tolerance 1e-12 * max(1, max|a|).
Result<void> validate_covariance_psd(std::string_view name, const MatrixXd& a);
// Symmetric (within 1e-10 * max(1, max|a|)) with a Cholesky factor of its lower triangle.
Result<void> validate_covariance_spd(std::string_view name, const MatrixXd& a);

// The lower Cholesky factor of `a` (read from its lower triangle), or nothing when a pivot
// is zero, negative or NaN.
std::optional<MatrixXd> cholesky_lower(const MatrixXd& a);
// X with (L L^T) X = B.
MatrixXd cholesky_solve(const MatrixXd& l, const MatrixXd& b);

// One observation cut down to its observed (non-NaN) components.
struct ReducedObservation {
  std::vector<std::int64_t> obs_indices;
  VectorXd y;
  MatrixXd h;
  MatrixXd r;
};

// Nothing when every component is missing.
Result<std::optional<ReducedObservation>> reduce_observation(const KalmanModel& model, const VectorXd& y);

// Observations as one row-major array: `rows` rows of `cols` numbers (NaN: missing).
struct ObservationGrid {
  std::span<const double> values;  // rows * cols numbers
  std::size_t rows = 0;
  std::size_t cols = 0;
};

struct KalmanFilterResult {
  std::vector<VectorXd> predicted_means;
  std::vector<MatrixXd> predicted_covs;
  std::vector<VectorXd> filtered_means;
  std::vector<MatrixXd> filtered_covs;
  double log_likelihood = 0.0;
};

Result<KalmanFilterResult> kalman_filter(const KalmanModel& model, const std::vector<VectorXd>& ys);

// The same pass keeping only the last step's entries (lists of one entry each, the
// log-likelihood of the whole series): what a forecast from the end of the series needs.
Result<KalmanFilterResult> kalman_filter_last(const KalmanModel& model, const std::vector<VectorXd>& ys);
Result<KalmanFilterResult> kalman_filter_last(const KalmanModel& model, const ObservationGrid& ys);

// A list of n x n matrices, one a step, a matrix equal bit for bit to one of the last few
// stored kept once: `distinct` holds the stored matrices column-major one after another, and
// step t's starts at distinct[offsets[t]]. (In a filter's steady state every step repeats the
// last, and with a pattern of missing components the covariances cycle through a few: the
// list costs about one offset a step.)
struct StepMatrices {
  std::int64_t n = 0;
  std::vector<double> distinct;
  std::vector<std::size_t> offsets;

  std::size_t size() const noexcept { return offsets.size(); }
  const double* at(std::size_t t) const noexcept { return distinct.data() + offsets[t]; }
  // Appends a step; `x` points at n * n numbers, column-major.
  void push(const double* x);

 private:
  // Offsets of the last few matrices stored, the latest first.
  static constexpr std::size_t kRecent = 4;
  std::size_t recent_[kRecent] = {};
  std::size_t recent_count_ = 0;
};

// The same lists as contiguous arrays, step after step, each vector column-major (n_state
// numbers a step), the matrices as StepMatrices: the numbers of kalman_filter without an
// allocation per step.
struct KalmanFilterArrays {
  std::int64_t n_state = 0;
  std::size_t steps = 0;
  std::vector<double> predicted_means;
  StepMatrices predicted_covs;
  std::vector<double> filtered_means;
  StepMatrices filtered_covs;
  double log_likelihood = 0.0;
};

Result<KalmanFilterArrays> kalman_filter_arrays(const KalmanModel& model, const std::vector<VectorXd>& ys);

// The filter's checks of a series: non-empty, rows of n_obs components, none infinite; the
// errors of kalman_filter.
Result<void> check_observations(const KalmanModel& model, const std::vector<VectorXd>& ys);
Result<void> check_observations(const KalmanModel& model, const ObservationGrid& ys);

// The arrays of a filter result of `steps` steps, each with room for the whole series (a
// matrix list for every step distinct), so that none moves while a pass fills it.
KalmanFilterArrays reserve_filter_arrays(const KalmanModel& model, std::size_t steps);

// kalman_filter_arrays on a grid, written into `out` (from reserve_filter_arrays for ys.rows
// steps). With `steps_done` given, the count of steps whose entries are all stored is
// published after each step (release order): another thread may read those entries, through
// pointers into `out` taken before the pass began, while the pass goes on.
Result<void> kalman_filter_arrays_into(const KalmanModel& model, const ObservationGrid& ys, KalmanFilterArrays& out,
                                       std::atomic<std::size_t>* steps_done = nullptr);

// The log-likelihood alone (no per-step lists kept); equal to kalman_filter's.
Result<double> kalman_loglik(const KalmanModel& model, const std::vector<VectorXd>& ys);

// kalman_loglik of a model with one state and one observation on the observations
// ys[t] - offset, read in place: the same value, bit for bit, without a vector per step.
Result<double> kalman_loglik_scalar(const KalmanModel& model, std::span<const double> ys, double offset);

struct KalmanSmootherResult {
  std::vector<VectorXd> smoothed_means;
  std::vector<MatrixXd> smoothed_covs;
};

Result<KalmanSmootherResult> rts_smoother(const KalmanModel& model, const KalmanFilterResult& filtered);

// rts_smoother on the arrays of kalman_filter_arrays, in the same layout.
struct KalmanSmootherArrays {
  std::vector<double> smoothed_means;
  StepMatrices smoothed_covs;
};

Result<KalmanSmootherArrays> rts_smoother_arrays(const KalmanModel& model, const KalmanFilterArrays& filtered);

// Refuses a requested length whose result could not be held: `count` steps of
// `numbers_per_step` floats in `arrays_per_step` arrays, as the core keeps them and as
// Python lists of floats. Validation error "{what} = {count} needs about {bytes} bytes, more
// than the {available} bytes of memory available".
Result<void> check_result_fits(std::string_view what, std::uint64_t count, std::uint64_t numbers_per_step,
                               std::uint64_t arrays_per_step);

// (a + a^T) / 2.
inline MatrixXd sym(const MatrixXd& a) { return 0.5 * (a + a.transpose()); }

}  // namespace kr::timeseries
