#pragma once
// Competing risks: the weighted partial likelihood of Fine-Gray regression of the
// subdistribution hazard of one cause and its result (the model is in fine_gray.hpp, its fit
// by the shared estimator in inference/mle/fine_gray.hpp), the cumulative incidence function
// of a cause, and Gray's k-sample test. Cause codes: 0 = censored, k > 0 = failure from cause k.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "models/survival/common.hpp"

namespace kr::models::survival {

// Groups of Gray's test are labelled 0 .. G - 1; G = largest label + 1 may be at most this.
inline constexpr std::uint64_t kMaxGrayGroups = kMaxTestGroups;

struct PartialLikelihoodTerms {
  std::vector<double> neg_score;  // p
  double loglik = 0.0;
  std::vector<double> hessian;    // p x p, row-major
  bool cancelled = false;         // the pass stopped on a cancel; the terms are incomplete
};

struct FineGrayResult {
  std::vector<double> coefficients;
  std::vector<double> se;
  std::vector<double> z;
  std::vector<double> p_values;
  std::uint64_t n = 0;
  std::uint64_t n_events = 0;
  double log_likelihood = 0.0;
  // One note per aliased covariate ("beta3 aliased with beta1, beta2: no estimate"), whose
  // coefficient, se, z and p-value are NaN.
  std::vector<std::string> warnings;
};

struct CifPoint {
  double time = 0.0;
  double cif = 0.0;
  double se = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
};

struct CumulativeIncidenceResult {
  std::vector<CifPoint> points;
  std::uint64_t n = 0;
  std::uint64_t n_events = 0;
  std::uint32_t target_cause = 0;
};

struct GrayTestResult {
  double statistic = 0.0;
  std::uint64_t df = 0;
  double p_value = 1.0;
};

// Gauss-Jordan inverse of the n x n row-major `a` with partial pivoting; a column whose
// best pivot is below 1e-30 gets 1e-6 added on its diagonal, and a pivot still below
// 1e-30 leaves its column untouched. Never fails.
std::vector<double> invert_sym(std::span<const double> a, std::size_t n);

// Weighted log partial likelihood, its negated score and Hessian at beta; `order` lists
// the observations by time, `x_centred` is row-major n x p, `g_minus` is by sorted position.
// Looks for a cancel as it goes (O(n p^2) work) and stops with `cancelled` set.
PartialLikelihoodTerms fg_partial_loglik(std::span<const std::size_t> order, std::span<const double> times,
                                         std::span<const std::uint32_t> events, std::span<const double> x_centred,
                                         std::size_t p, std::span<const double> beta, std::uint32_t target_cause,
                                         std::span<const double> g_minus);


// The normal quantile of the incidence band (Abramowitz and Stegun 26.2.23).
double cif_normal_quantile(double b) noexcept;

Result<CumulativeIncidenceResult> cumulative_incidence(std::span<const double> times,
                                                       std::span<const std::uint32_t> events,
                                                       std::uint32_t target_cause, double conf_level);

Result<GrayTestResult> gray_test(std::span<const double> times, std::span<const std::uint32_t> events,
                                 std::span<const std::uint64_t> groups, std::uint32_t target_cause);

}  // namespace kr::models::survival
