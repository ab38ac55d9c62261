#pragma once
// Expectation-maximisation of the noise covariances (and, for a scalar model, of F and H)
// of a state-space model over one observed series.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "timeseries/kalman.hpp"

namespace kr::timeseries {

struct KalmanEmConfig {
  std::uint64_t max_iter = 50;
  // Converged when the last step of the log-likelihood and Aitken's estimate of the gain
  // still ahead are both at most tol (|loglik| + 1).
  double tol = 1e-6;
  bool estimate_q = true;
  bool estimate_r = true;
  bool estimate_f = false;
  bool estimate_h = false;
  double min_diag = 1e-12;
};

struct KalmanEmResult {
  KalmanModel model;  // the model of the largest entry of loglik_trace (the last one unless a step fell)
  std::vector<double> loglik_trace;  // entry 0: the input model; length n_iter + 1
  std::uint64_t n_iter = 0;
  bool converged = false;
};

// Stops with the cancel error at the end of an iteration once a cancel is requested (the
// filter and smoother poll too).
Result<KalmanEmResult> kalman_em(const KalmanModel& model, const std::vector<VectorXd>& ys, const KalmanEmConfig& config);

// m m^T + p.
MatrixXd e_xx(const VectorXd& m, const MatrixXd& p);
// p_next gain^T + m_next m^T.
MatrixXd e_xnext_x(const VectorXd& m_next, const VectorXd& m, const MatrixXd& p_next, const MatrixXd& gain);

// sym(a) with its diagonal raised to min_diag, plus the smallest jitter * I (base, 10 base,
// ... 20 attempts) that gives it a Cholesky factor.
Result<MatrixXd> ensure_spd(std::string_view name, MatrixXd a, double min_diag);

}  // namespace kr::timeseries
