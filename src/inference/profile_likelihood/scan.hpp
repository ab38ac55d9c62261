#pragma once
// Profile likelihood of a binned model's POI over a list of values: one free fit, then
// one conditional fit per value with the POI held by its bound pair, from the previous
// point and from the model's start. The robust mode adds a start
// from the free fit and jittered restarts per point, the lowest NLL winning. The fits are
// then made consistent: a point above the path its neighbour's minimum gives is fitted
// again from there, and a conditional fit below the free fit starts the free fit again.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "inference/mle/estimator.hpp"
#include "models/histfactory/model.hpp"
#include "optimize/optimization_result.hpp"

namespace kr::inference::profile_likelihood {

struct ProfilePointDiag {
  std::vector<double> params;
  std::string message;
  std::uint64_t n_fev = 0;
  std::uint64_t n_gev = 0;
  double initial_cost = 0.0;
  std::optional<double> grad_l2;
};

struct ProfilePoint {
  double mu = 0.0;
  double q_mu = 0.0;
  double nll_mu = 0.0;
  bool converged = false;
  std::uint64_t n_iter = 0;
  std::optional<ProfilePointDiag> diag;
};

struct ProfileLikelihoodScan {
  std::uint64_t poi_index = 0;
  double mu_hat = 0.0;
  double nll_hat = 0.0;
  std::vector<ProfilePoint> points;
};

// Settings read from the environment at every scan.
std::uint64_t scan_restarts_from_env();
double scan_jitter_scale_from_env();
// The parsing rules behind them (nullopt: fall back to the default).
std::optional<std::uint64_t> parse_restart_count(const char* text);
std::optional<double> parse_jitter_scale(const char* text);

// Start vector of jittered restart k at mu around `base` (the free-fit solution).
std::vector<double> jittered_start(std::span<const double> base, const kr::core::Bounds& bounds,
                                   std::uint64_t poi_index, double mu, std::uint64_t k, double scale);

// Checks POI values to be held during a scan: each must lie within the POI's bounds
// [lo, hi]; the error names `what`, the value and the bounds.
Result<void> check_poi_values(std::span<const double> values, std::pair<double, double> bounds, const char* what);

// The indices of mu_values in increasing order of their values (equal values in call order).
std::vector<std::size_t> ascending_order(std::span<const double> mu_values);

// Conditional fits of `model` at mu_values (fits[k] at mu_values[k], the POI held): a fit
// above the path the minimum of a neighbour in mu gives (its parameters with the POI moved
// to this mu) runs again from there, sweep after sweep until none is lowered.
Result<void> settle_scan(const kr::inference::mle::MaximumLikelihoodEstimator& mle,
                         const kr::models::histfactory::HistFactoryModel& model, std::span<const double> mu_values,
                         std::vector<kr::optimize::OptimizationResult>& fits);

Result<ProfileLikelihoodScan> scan_histfactory_impl(const kr::inference::mle::MaximumLikelihoodEstimator& mle,
                                                    const kr::models::histfactory::HistFactoryModel& model,
                                                    std::span<const double> mu_values, bool parity_mode,
                                                    bool return_params);

}  // namespace kr::inference::profile_likelihood
