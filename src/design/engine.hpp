#pragma once
// The Bayesian two-arm trial-design operations, once per family F (BetaBinomialFamily,
// NormalNormalFamily): validation, the interim analysis at a look, the posterior-
// predictive projection, the simulated operating characteristics, prior-sensitivity
// campaigns, the design report and its Markdown. Every operation validates the
// specification first; simulations draw from one ChaCha12 stream seeded with the
// specification's simulation seed, in a fixed order, so a seed fixes every result.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "design/records.hpp"

namespace kr::design {

inline constexpr std::string_view kSoftwareName = "korvalis";
inline constexpr std::string_view kSoftwareVersion = "0.10.1";

// "{label} must be finite and in [0,1]" unless 0 <= value <= 1.
Result<void> validate_probability_unit_interval(std::string_view label, double value);
// "{label}.mean must be finite", then "{label}.sd must be finite and > 0".
Result<void> validate_normal_prior(std::string_view label, double mean, double sd);

template <class F>
Result<void> validate_spec(const typename F::Spec& spec);
template <class F>
Result<void> validate_campaign(const PriorSensitivityCampaign<F>& campaign);

template <class F>
Result<AnalysisResult<F>> analyze(const typename F::Spec& spec, const typename F::Observed& observed);
template <class F>
Result<PosteriorPredictiveResult<F>> posterior_predictive(const typename F::Spec& spec,
                                                          const typename F::Observed& observed);
template <class F>
Result<OperatingCharacteristicsResult<F>> operating_characteristics(const typename F::Spec& spec);
template <class F>
Result<PriorSensitivityReport<F>> prior_sensitivity(const typename F::Spec& spec, const typename F::Observed& observed,
                                                    const PriorSensitivityCampaign<F>& campaign);
template <class F>
Result<DesignReport<F>> design_report(const typename F::Spec& spec, const typename F::Observed& observed,
                                      const PriorSensitivityCampaign<F>& campaign);
template <class F>
Result<std::string> render_report_markdown(const DesignReport<F>& report);

// Beta-binomial posterior parameters, or "successes must be <= n_total, got s > n".
Result<BetaPrior> posterior_from_counts(std::uint64_t successes, std::uint64_t n_total, double alpha, double beta);
// Normal posterior mean and standard deviation of an arm mean.
struct NormalPosterior {
  double mean = 0.0;
  double sd = 0.0;
};
Result<NormalPosterior> posterior_from_normal_sample_mean(double prior_mean, double prior_sd, double known_sd,
                                                          std::uint64_t n, double sample_mean);

}  // namespace kr::design
