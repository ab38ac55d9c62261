#pragma once
// Asymptotic CLs with the one-sided q-tilde statistic for the binned model: the context
// prepared once per model (free fit, background fit, Asimov model and its free fit), the
// test at one POI value, the expected band, and the upper-limit searches (bracket and
// bisect, or a linear scan with interpolation).

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "inference/mle/estimator.hpp"
#include "inference/mle/free_fit_owner.hpp"
#include "inference/mle/histfactory_fits.hpp"
#include "models/histfactory/model.hpp"

namespace kr::inference::hypotest {

using kr::inference::mle::MaximumLikelihoodEstimator;
using kr::models::histfactory::HistFactoryModel;

using Band = std::array<double, 5>;

// One fit with the POI pinned and its statistic.
struct QmuLikeResult {
  double q_mu = 0.0;
  double nll_mu = 0.0;
  std::uint64_t n_iter = 0;
  bool converged = false;
};

struct AsymptoticCLsResult {
  double mu_test = 0.0;
  double cls = 0.0;
  double clsb = 0.0;
  double clb = 0.0;
  double teststat = 0.0;
  double q_mu = 0.0;
  double q_mu_asimov = 0.0;
  double mu_hat = 0.0;
};

struct UpperLimitsScanResult {
  std::vector<double> mu_values;
  std::vector<double> cls_obs;
  std::vector<Band> cls_exp;
  double obs_limit = 0.0;
  Band exp_limits{};
};

// 1 - Phi(x) through erfc, so deep tails keep their relative precision.
double normal_tail(double x) noexcept;
// CLs+b / CLb with the guards against non-finite and vanishing values.
double guarded_cls_ratio(double clsb, double clb) noexcept;
// q = 0 when mu_hat > mu; else max(2 * (nll_mu - nll_hat), 0), NaN giving 0.
double one_sided_q(double mu_hat, double mu, double nll_mu, double nll_hat) noexcept;
// Tail probabilities of the q-tilde test from the observed and Asimov statistics.
AsymptoticCLsResult cls_from_q(double mu, double q_mu, double q_mu_asimov, double mu_hat) noexcept;
// Expected CLs band for x = sqrt(qA), in the order n = 2, 1, 0, -1, -2.
Band expected_cls_band_from_sqrtq_a(double x) noexcept;

using kr::inference::mle::check_poi_free;

// A copy of the model whose POI start value and bounds are all `mu`.
HistFactoryModel pinned_copy(const HistFactoryModel& model, std::uint64_t poi_index, double mu);

using kr::inference::mle::FreeFit;

// The conditional fit at mu and its q against the free fit, to which it is handed first
// (a conditional fit below the free fit lowers it); the run from the model's start is taken
// from `runs` (the free fit's restarts) where they made it.
Result<QmuLikeResult> qmu_like_with_free(const MaximumLikelihoodEstimator& mle, const HistFactoryModel& model,
                                         std::uint64_t poi_index, FreeFit& free_fit, double mu,
                                         std::span<const kr::inference::mle::HeldRun> runs);

// POI value where the curve crosses `target`, by linear interpolation.
Result<double> interp_limit(std::span<const double> mu_values, std::span<const double> cls_values, double target);

class AsymptoticCLsContext {
 public:
  static Result<AsymptoticCLsContext> create(const MaximumLikelihoodEstimator& mle, const HistFactoryModel& model);

  Result<AsymptoticCLsResult> hypotest_qtilde(const MaximumLikelihoodEstimator& mle, double mu) const;

  // Bisection limits; *short_of_rtol (when given) is set if a bisection ran out of max_iter
  // steps before its bracket met rtol.
  Result<double> upper_limit_qtilde(const MaximumLikelihoodEstimator& mle, double alpha, double lo, double hi,
                                    double rtol, std::uint64_t max_iter, bool* short_of_rtol = nullptr) const;
  Result<std::pair<double, Band>> upper_limits_qtilde_bisection(const MaximumLikelihoodEstimator& mle, double alpha,
                                                                double lo, double hi, double rtol,
                                                                std::uint64_t max_iter,
                                                                bool* short_of_rtol = nullptr) const;
  Result<UpperLimitsScanResult> upper_limits_qtilde_linear_scan_result(const MaximumLikelihoodEstimator& mle,
                                                                       std::span<const double> scan,
                                                                       double alpha) const;

  HistFactoryModel model;
  HistFactoryModel asimov_model;
  std::uint64_t poi_index = 0;
  // The free fits of the observed and the Asimov data. A test whose conditional fit ends
  // below one hands it over, so later tests of the same context use the lower one.
  mutable FreeFit free_obs;
  mutable FreeFit free_asimov;
  // The conditional fits that the free fits of the observed and the Asimov data ran at
  // their anchors.
  std::vector<kr::inference::mle::HeldRun> held_obs;
  std::vector<kr::inference::mle::HeldRun> held_asimov;
};

}  // namespace kr::inference::hypotest
