#pragma once
// Reproducible paths of a state-space model from one ChaCha12 stream.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "platform/chacha_rng.hpp"
#include "timeseries/kalman.hpp"

namespace kr::timeseries {

struct KalmanSimResult {
  std::vector<VectorXd> xs;
  std::vector<VectorXd> ys;
};

// One draw from N(0, cov): L z by the Cholesky factor, else (a PSD matrix) V diag(sqrt(lambda)) z
// from the symmetric eigen-decomposition of sym(cov), eigenpairs in ascending order of the
// eigenvalues. Either branch draws exactly n standard normals, in index order.
Result<VectorXd> sample_mvn_zero(platform::ChaCha12Rng& rng, const MatrixXd& cov);

// x_1 from N(m0, P0) (or x0 when given), x_{t+1} = F x_t + w_t, y_t = H x_t + v_t. Draw order:
// the initial state, then per step the process noise (from step 2) and the observation noise.
Result<KalmanSimResult> kalman_simulate_with_x0(const KalmanModel& model, std::uint64_t t_max, std::uint64_t seed,
                                                const std::optional<VectorXd>& x0);

}  // namespace kr::timeseries
