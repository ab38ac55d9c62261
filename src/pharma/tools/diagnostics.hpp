#pragma once
// Diagnostics of a fitted population PK model with one dose per subject at time 0 and
// log-normal individual parameters theta_i exp(eta_i): the concentration of the six
// compartmental kinds, the empirical quantile rule, the residual standard deviation, the
// goodness-of-fit table, the visual predictive check and the (marginal) NPDE. Pure
// computations on the calling thread; nothing is kept between calls.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "models/pk/error_model.hpp"
#include "pharma/nlme/omega.hpp"

namespace kr::pharma {

// Parameter orders: OneCptOral (CL, V, Ka); OneCptIv (CL, V); TwoCptIv (CL, V1, Q, V2);
// TwoCptOral (CL, V1, Q, V2, Ka); ThreeCptIv (CL, V1, Q2, V2, Q3, V3); ThreeCptOral
// (CL, V1, Q2, V2, Q3, V3, Ka).
enum class PkModelKind : std::uint8_t { OneCptOral = 0, OneCptIv, TwoCptIv, TwoCptOral, ThreeCptIv, ThreeCptOral };

std::string_view pk_model_kind_name(PkModelKind kind);
std::size_t pk_model_kind_params(PkModelKind kind);

// Concentration at t after a single dose at 0 with P_i = theta[i] exp(eta[i]); both arrays
// hold at least the kind's parameter count. The IV kinds ignore the bioavailability.
double conc_model(PkModelKind kind, const double* theta, const double* eta, double dose, double bioavailability,
                  double t);

// Stable merge sort ascending under which a NaN compares equal to every value.
void sort_nan_equal(std::vector<double>& values);
// Linear-interpolation quantile of sorted values (0 when empty; p above 1 gives the largest).
double percentile_sorted(std::span<const double> sorted, double p);
double percentile(std::vector<double> values, double p);

// Residual standard deviation at prediction f (floored at 1e-30; f floored at 1e-30 inside).
double residual_sd(const kr::models::pk::ErrorModel& em, double f);

struct GofRecord {
  std::uint64_t subject = 0;
  double time = 0.0;
  double dv = 0.0;
  double pred = 0.0;
  double ipred = 0.0;
  double iwres = 0.0;
  double cwres = 0.0;
};

Result<std::vector<GofRecord>> gof_pk(PkModelKind kind, const std::vector<double>& times, const std::vector<double>& y,
                                      const std::vector<std::uint64_t>& subject_idx, const std::vector<double>& doses,
                                      double bioavailability, const std::vector<double>& theta,
                                      const std::vector<std::vector<double>>& etas,
                                      const kr::models::pk::ErrorModel& em);

struct VpcConfig {
  std::vector<double> quantiles{0.05, 0.5, 0.95};
  std::uint64_t n_sim = 200;
  std::uint64_t n_bins = 10;
  std::uint64_t seed = 42;
  double pi_level = 0.9;
};

struct VpcBin {
  double time = 0.0;
  std::uint64_t n_obs = 0;
  std::vector<double> obs_quantiles;
  std::vector<double> sim_pi_lower;
  std::vector<double> sim_pi_median;
  std::vector<double> sim_pi_upper;
};

struct VpcResult {
  std::vector<VpcBin> bins;
  std::vector<double> quantiles;
  std::uint64_t n_sim = 0;
};

// The model arguments shared by the VPC and the NPDE.
struct PopulationData {
  PkModelKind kind = PkModelKind::OneCptOral;
  std::span<const double> times;
  std::span<const double> y;
  std::span<const std::uint64_t> subject_idx;
  std::uint64_t n_subjects = 0;
  std::span<const double> doses;
  double bioavailability = 1.0;
  std::span<const double> theta;
  const OmegaMatrix* omega = nullptr;  // required
  kr::models::pk::ErrorModel error_model;
};

Result<VpcResult> vpc_pk(const PopulationData& data, const VpcConfig& config);

struct NpdeConfig {
  std::uint64_t n_sim = 1000;
  std::uint64_t seed = 42;
};

struct NpdeRecord {
  std::uint64_t subject = 0;
  double time = 0.0;
  double dv = 0.0;
  double percentile = 0.0;
  double npde = 0.0;
};

struct NpdeResult {
  std::vector<NpdeRecord> records;
  double mean = 0.0;
  double variance = 0.0;
};

// The simulations run four at a time in vector lanes (npde_lanes.hpp) whose exponentials
// are within about an ulp of the library's: a simulated value may differ from the one
// conc_model gives in its last bits, which changes a count only where it ties with the
// observation to those bits. The draws, their order and the counts do not depend on the
// thread count or the processor.
Result<NpdeResult> npde_pk(const PopulationData& data, const NpdeConfig& config);

}  // namespace kr::pharma
