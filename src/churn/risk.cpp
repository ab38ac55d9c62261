#include "churn/risk.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <Eigen/Dense>

#include "applied/bootstrap_ci.hpp"
#include "core/try.hpp"
#include "inference/mle/estimator.hpp"
#include "inference/mle/fits_regression.hpp"
#include "inference/mle/fits_survival.hpp"
#include "models/regression/logistic.hpp"
#include "models/survival/cox.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"

namespace kr::churn {

namespace {

// Rows between two looks at a cancel request in the row loops of the propensity fit.
constexpr std::size_t kRowsPerPoll = std::size_t{1} << 14;

bool cancel_asked() noexcept { return kr::platform::cancel::cancelled(); }

// Inverse of the p x p information matrix `h` (row-major, symmetric) from the LDL^T
// factorisation of the matrix scaled to unit diagonal, so that the test for a vanishing
// pivot does not depend on the units of the covariates. Empty when the matrix is singular
// (a non-positive or non-finite diagonal entry, or a pivot below 1e-13 after scaling).
std::optional<std::vector<double>> invert_information(const std::vector<double>& h, std::size_t p) {
  const auto n = static_cast<Eigen::Index>(p);
  Eigen::VectorXd s(n);
  for (Eigen::Index j = 0; j < n; ++j) {
    const double d = h[static_cast<std::size_t>(j * n + j)];
    if (!(std::isfinite(d) && d > 0.0)) return std::nullopt;
    s(j) = 1.0 / std::sqrt(d);
  }
  const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> raw(h.data(), n, n);
  const Eigen::MatrixXd scaled = s.asDiagonal() * raw * s.asDiagonal();
  const Eigen::LDLT<Eigen::MatrixXd> ldlt(scaled);
  if (ldlt.info() != Eigen::Success || !(ldlt.vectorD().minCoeff() > 1e-13)) return std::nullopt;
  const Eigen::MatrixXd inv = s.asDiagonal() * ldlt.solve(Eigen::MatrixXd::Identity(n, n)) * s.asDiagonal();
  std::vector<double> out(p * p);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < n; ++j) out[static_cast<std::size_t>(i * n + j)] = inv(i, j);
  }
  if (!std::all_of(out.begin(), out.end(), [](double v) { return std::isfinite(v); })) return std::nullopt;
  return out;
}

}  // namespace

Result<ChurnRiskModel> churn_risk_model(std::span<const double> times, const std::vector<bool>& events,
                                        const std::vector<std::vector<double>>& covariates,
                                        std::span<const std::string> names, double conf_level) {
  namespace ks = kr::models::survival;
  auto model = ks::CoxPhModel::create(std::vector<double>(times.begin(), times.end()), events, covariates,
                                      ks::CoxTies::Efron);
  KR_TRY(model);
  // Names label the coefficients one to one; none at all is allowed, as at ingest.
  const std::size_t width = covariates.front().size();
  if (!names.empty() && names.size() != width) {
    return fail(Error::validation("names length (" + std::to_string(names.size()) + ") != covariate width (" +
                                  std::to_string(width) + ")"));
  }
  if (!(std::fabs(conf_level) <= 1.0)) {
    return fail(Error::validation("conf_level must be a number in [-1, 1], got " + platform::plain_float(conf_level)));
  }
  const kr::inference::mle::MaximumLikelihoodEstimator estimator;
  auto fit = estimator.fit_minimum(*model);
  KR_TRY(fit);
  // Covariates that order the events (monotone likelihood) leave no estimate to report: the
  // fit stops wherever its tolerance met a coefficient still growing, with a finite-looking
  // standard error. A run that merely stopped short is reported as the fit left it.
  if (!fit->converged && fit->message.starts_with("no finite maximum"))
    return fail(Error::computation("the covariates separate the events, so the partial likelihood has " +
                                   fit->message));
  const std::vector<double>& beta = fit->parameters;
  const std::size_t p = beta.size();
  const double d = static_cast<double>(model->n_events());

  // The observed information of the partial likelihood in closed form (the model's nll is
  // minus the log partial likelihood itself).
  auto info = model->hessian_nll(beta);
  KR_TRY(info);
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t k = j + 1; k < p; ++k) {
      const double mid = 0.5 * ((*info)[j * p + k] + (*info)[k * p + j]);
      (*info)[j * p + k] = mid;
      (*info)[k * p + j] = mid;
    }
  }
  auto cov = invert_information(std::move(*info), p);
  if (!cov) return fail(Error::computation("Hessian singular in churn_risk_model"));

  const double z = kr::applied::normal_quantile(1.0 - (1.0 - conf_level) / 2.0);
  ChurnRiskModel out;
  out.names.assign(names.begin(), names.end());
  out.coefficients = beta;
  out.se.resize(p);
  out.hazard_ratios.resize(p);
  out.hr_ci_lower.resize(p);
  out.hr_ci_upper.resize(p);
  for (std::size_t j = 0; j < p; ++j) {
    const double se = std::sqrt(std::fmax((*cov)[j * p + j], 0.0));
    out.se[j] = se;
    out.hazard_ratios[j] = std::exp(beta[j]);
    out.hr_ci_lower[j] = std::exp(beta[j] - z * se);
    out.hr_ci_upper[j] = std::exp(beta[j] + z * se);
  }
  out.nll = fit->nll / d;
  out.n = times.size();
  out.n_events = model->n_events();
  return out;
}

Result<std::vector<double>> fit_propensity(std::span<const std::uint8_t> treated,
                                           const std::vector<std::vector<double>>& covariates, bool* converged) {
  namespace kreg = kr::models::regression;
  if (covariates.empty()) return fail(Error::validation("covariates must be non-empty"));
  // The scores do not change under a shift and scale of a column (the intercept absorbs the
  // shift), and a column that differs from the intercept only in rounding adds nothing: the
  // fit runs on centred, unit-spread columns, so that it converges unless the covariates
  // separate the arms (a column far from zero, such as an epoch in seconds, stalled it).
  const std::size_t p = covariates.front().size();
  const bool rectangular = std::ranges::all_of(covariates, [p](const auto& row) { return row.size() == p; });
  // A NaN or an infinity would give its column a non-finite spread, and the column would be
  // dropped below as if it were constant: such rows go to the model as they are, which
  // refuses them.
  const bool finite = std::ranges::all_of(
      covariates, [](const auto& row) { return std::ranges::all_of(row, [](double v) { return std::isfinite(v); }); });
  std::vector<std::uint8_t> arm(treated.begin(), treated.end());
  if (!rectangular || !finite) {
    // Ragged or non-finite rows: the model refuses them, naming the first fault in row order.
    std::vector<std::vector<double>> rows;
    rows.reserve(covariates.size());
    for (const std::vector<double>& row : covariates) {
      std::vector<double> d{1.0};
      d.insert(d.end(), row.begin(), row.end());
      rows.push_back(std::move(d));
    }
    auto model = kreg::LogisticRegressionModel::create(std::move(rows), std::move(arm), /*include_intercept=*/false);
    KR_TRY(model);
    return fail(Error::validation(rectangular ? "covariates must contain only finite values"
                                              : "covariates must be rectangular"));
  }
  const std::size_t n = covariates.size();
  const double nf = static_cast<double>(n);
  // Row by row (each row is a block of its own in memory), every column summed in row order.
  std::vector<double> centre(p, 0.0), spread(p, 1.0), ss(p, 0.0);
  std::vector<bool> kept(p, true);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kRowsPerPoll == 0 && cancel_asked()) return fail(kr::platform::cancel::cancelled_error());
    for (std::size_t j = 0; j < p; ++j) centre[j] += covariates[i][j] / nf;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kRowsPerPoll == 0 && cancel_asked()) return fail(kr::platform::cancel::cancelled_error());
    for (std::size_t j = 0; j < p; ++j) ss[j] += (covariates[i][j] - centre[j]) * (covariates[i][j] - centre[j]);
  }
  std::size_t cols = 1;
  for (std::size_t j = 0; j < p; ++j) {
    const double sd = std::sqrt(ss[j] / nf);
    kept[j] = sd > 1e-12 * std::fmax(1.0, std::fabs(centre[j])) && std::isfinite(sd);
    if (kept[j]) {
      spread[j] = sd;
      ++cols;
    }
  }
  // One row-major block, which the model reads in place.
  const std::shared_ptr<double[]> design(new double[n * cols]);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kRowsPerPoll == 0 && cancel_asked()) return fail(kr::platform::cancel::cancelled_error());
    double* d = design.get() + i * cols;
    *d++ = 1.0;
    for (std::size_t j = 0; j < p; ++j)
      if (kept[j]) *d++ = (covariates[i][j] - centre[j]) / spread[j];
  }
  const kreg::StridedMatrix view{design.get(), n, cols, static_cast<std::int64_t>(cols), 1, design};
  auto model = kreg::LogisticRegressionModel::create(view, std::move(arm), /*include_intercept=*/false);
  KR_TRY(model);
  if (cancel_asked()) return fail(kr::platform::cancel::cancelled_error());
  const kr::inference::mle::MaximumLikelihoodEstimator estimator;
  auto fit = estimator.fit_minimum(*model);
  KR_TRY(fit);
  if (cancel_asked()) return fail(kr::platform::cancel::cancelled_error());
  if (converged) *converged = fit->converged;
  const std::vector<double>& beta = fit->parameters;
  std::vector<double> scores;
  scores.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kRowsPerPoll == 0 && cancel_asked()) return fail(kr::platform::cancel::cancelled_error());
    const double* row = design.get() + i * cols;
    double eta = 0.0;
    for (std::size_t j = 0; j < cols; ++j) eta += row[j] * beta[j];
    double e = 1.0 / (1.0 + std::exp(-eta));
    e = std::fmax(e, 0.01);
    e = std::fmin(e, 0.99);
    scores.push_back(e);
  }
  return scores;
}

}  // namespace kr::churn
