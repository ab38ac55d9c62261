#include "timeseries/simulate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <Eigen/Eigenvalues>

#include "core/try.hpp"
#include "platform/cancel.hpp"
#include "platform/variates.hpp"
#include "timeseries/step_poll.hpp"

namespace kr::timeseries {

namespace {

// A factor A of cov (A A^T = cov): its Cholesky factor, or V sqrt(Lambda) from its eigenvectors
// where it is only semi-definite. A draw is then A z with z standard normal. Q and R are
// factored once per simulation, not once per step (an O(n^3) factorisation per step took a
// model of 600 states minutes between two polls of the cancel flag).
Result<MatrixXd> mvn_factor(const MatrixXd& cov) {
  const Eigen::Index n = cov.rows();
  if (n == 0 || cov.cols() != n) return fail(Error::validation("cov must be square and non-empty"));
  if (auto l = cholesky_lower(cov)) return MatrixXd(std::move(*l));
  const Eigen::SelfAdjointEigenSolver<MatrixXd> eig(sym(cov));
  if (eig.info() != Eigen::Success) return fail(Error::computation("covariance not PSD (min eigenvalue < 0)"));
  const VectorXd& lambda = eig.eigenvalues();
  double a = 0.0;
  double lambda_min = std::numeric_limits<double>::infinity();
  for (Eigen::Index j = 0; j < n; ++j) {
    if (!std::isfinite(lambda(j))) continue;
    a = std::fmax(a, std::fabs(lambda(j)));
    lambda_min = std::fmin(lambda_min, lambda(j));
  }
  if (lambda_min < -1e-12 * std::fmax(1.0, a)) return fail(Error::computation("covariance not PSD (min eigenvalue < 0)"));
  MatrixXd v = eig.eigenvectors();
  for (Eigen::Index j = 0; j < n; ++j) v.col(j) *= std::sqrt(std::fmax(lambda(j), 0.0));
  return v;
}

VectorXd draw_mvn_zero(platform::ChaCha12Rng& rng, const MatrixXd& factor) {
  VectorXd z(factor.rows());
  for (Eigen::Index i = 0; i < z.size(); ++i) z(i) = platform::standard_normal(rng);
  return VectorXd(factor * z);
}

}  // namespace

Result<VectorXd> sample_mvn_zero(platform::ChaCha12Rng& rng, const MatrixXd& cov) {
  KR_TRY_ASSIGN(factor, mvn_factor(cov));
  return draw_mvn_zero(rng, factor);
}

Result<KalmanSimResult> kalman_simulate_with_x0(const KalmanModel& model, std::uint64_t t_max, std::uint64_t seed,
                                                const std::optional<VectorXd>& x0) {
  if (t_max == 0) return fail(Error::validation("t_max must be > 0"));
  const auto n = static_cast<std::uint64_t>(model.n_state());
  const auto k = static_cast<std::uint64_t>(model.n_obs());
  if (auto fits = check_result_fits("t_max", t_max, n + k, 2); !fits) return fail(fits.error());
  auto rng = platform::ChaCha12Rng::seed_from_u64(seed);
  VectorXd x;
  if (!x0) {
    KR_TRY_ASSIGN(w, sample_mvn_zero(rng, model.p0));
    x = model.m0 + w;
  } else {
    if (x0->size() != model.n_state())
      return fail(Error::validation("x0 has wrong length: expected " + std::to_string(model.n_state()) + ", got " +
                                    std::to_string(x0->size())));
    if (!x0->allFinite()) return fail(Error::validation("x0 must contain only finite values"));
    x = *x0;
  }
  KalmanSimResult out;
  // The factors are needed from the steps that use them on (Q from the second, R from the
  // first): a failure to factor Q is reported only when t_max reaches it, as before.
  KR_TRY_ASSIGN(r_factor, mvn_factor(model.r));
  std::optional<MatrixXd> q_factor;
  StepPoll poll(std::max(model.n_state(), model.n_obs()));
  for (std::uint64_t t = 1; t <= t_max; ++t) {
    if (poll.cancelled()) return fail(platform::cancel::cancelled_error());
    if (t > 1) {
      if (!q_factor) {
        KR_TRY_ASSIGN(qf, mvn_factor(model.q));
        q_factor = std::move(qf);
      }
      x = model.f * x + draw_mvn_zero(rng, *q_factor);
    }
    const VectorXd v = draw_mvn_zero(rng, r_factor);
    VectorXd y = model.h * x + v;
    // An explosive F (|eigenvalue| > 1) drives the path out of the doubles within a few
    // hundred steps: said, not returned as inf and NaN.
    if (!x.allFinite() || !y.allFinite()) {
      return fail(Error::computation("the simulated path leaves the doubles at step " + std::to_string(t) +
                                     " (F is explosive over t_max steps); shorten t_max or rescale the model"));
    }
    out.xs.push_back(x);
    out.ys.push_back(std::move(y));
  }
  return out;
}

}  // namespace kr::timeseries
