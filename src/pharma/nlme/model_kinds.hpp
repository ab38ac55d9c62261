#pragma once
// The six closed-form population model kinds and their estimation entry points. A kind fixes
// the parameter order (theta_k and eta_k belong together, p_k = theta_k exp(eta_k)) and the
// prediction function; an entry point checks the sizes of its inputs, adapts the settings
// (FO clears `interaction`, its replaces the iteration limits, imp and the covariate fits
// build a diagonal Omega) and hands over to the generic estimator of its method. Each kind's
// prediction function is one callable, the same for every estimator.
//
// FO and its are the FOCE iteration run with other settings (FO: no interaction; its: the
// its limits and damping), not NONMEM's FO and ITS methods.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "pharma/nlme/foce.hpp"
#include "pharma/nlme/imp.hpp"
#include "pharma/nlme/population_data.hpp"
#include "pharma/nlme/saem.hpp"

namespace kr::pharma {

enum class ModelKind : std::uint8_t { OneCptIv, OneCptOral, TwoCptIv, TwoCptOral, ThreeCptIv, ThreeCptOral };

// "1cpt_iv", "1cpt_oral", "2cpt_iv", "2cpt_oral", "3cpt_iv", "3cpt_oral".
std::string_view model_kind_name(ModelKind kind);
Result<ModelKind> model_kind_from_name(std::string_view name);
// Number of thetas (= random effects): 2, 3, 4, 5, 6, 7.
std::size_t model_kind_size(ModelKind kind);
bool model_kind_is_oral(ModelKind kind);
// Where the kind's single dose at time 0 leaves every prediction 0, for each of n subjects:
// before it, and at it for an oral kind.
std::vector<NothingBefore> model_kind_nothing_before(ModelKind kind, std::size_t n_subjects);

// The kind's prediction function; the oral kinds capture the bioavailability f.
ConcFn model_kind_conc_fn(ModelKind kind, double f);
// The kind's single-dose concentration at t from individual parameters p (the kind's size),
// the same numbers as model_kind_conc_fn gives at p = theta exp(eta).
double model_kind_conc_individual(ModelKind kind, std::span<const double> p, double dose, double f, double t);
// The oral kinds' bioavailability must be finite and > 0 ("F must be finite and > 0, got x").
Result<void> check_bioavailability(ModelKind kind, double f);
// The kind's theta count, then Omega's size, with the kind's texts ("theta_init must have 2
// elements [CL, V]", "omega must be 2×2").
Result<void> check_kind_sizes(ModelKind kind, const Vector& theta_init, const OmegaMatrix& omega);

// The settings of the its method.
struct ItsConfig {
  unsigned its_max_iter = 100;
  unsigned its_max_individual_iter = 20;
  double its_tol = 1e-4;
  double its_omega_damping = 0.7;
};

// FOCE/FOCEI with a full Omega; `1cpt_oral` with diagonal_omega takes its nested road (whose
// objective holds a diagonal Omega), every other call the generic one.
Result<FoceResult> fit_kind_correlated(const FoceEstimator& est, ModelKind kind, const PopulationData& data, double f,
                                       const ErrorModel& em, const Vector& theta_init, OmegaMatrix omega);
// FO with a full Omega: the one- and two-compartment kinds.
Result<FoceResult> fit_kind_fo_correlated(const FoceEstimator& est, ModelKind kind, const PopulationData& data,
                                          double f, const ErrorModel& em, const Vector& theta_init, OmegaMatrix omega);
// FO from standard deviations: the three-compartment kinds.
Result<FoceResult> fit_kind_fo(const FoceEstimator& est, ModelKind kind, const PopulationData& data, double f,
                               const ErrorModel& em, const Vector& theta_init, const Vector& omega_init);
Result<FoceResult> fit_kind_its(const FoceEstimator& est, ModelKind kind, const PopulationData& data, double f,
                                const ErrorModel& em, const Vector& theta_init, const Vector& omega_init,
                                const ItsConfig& its);
// The FOCE settings its runs with.
FoceConfig its_settings(const FoceConfig& config, const ItsConfig& its);
// imp from the start Omega as given, its correlations included: theta's count and Omega's
// dimension are checked against the kind's size.
Result<ImpFit> fit_kind_imp(const FoceEstimator& est, ModelKind kind, const PopulationData& data, double f,
                            const ErrorModel& em, const Vector& theta_init, const OmegaMatrix& omega,
                            const ImpConfig& imp);

// FOCEI from a start point with fixed covariate effects: the mode test of the covariate roads.
Result<FoceResult> focei_fit_kind_with_covariates(const FoceEstimator& est, ModelKind kind, const PopulationData& data,
                                                  double f, const ErrorModel& em, const Vector& theta_init,
                                                  OmegaMatrix omega, const std::vector<CovariateSpec>& covariates);

// SAEM with a full Omega and no covariates.
Result<SaemFit> saem_fit_kind_correlated(const SaemEstimator& est, ModelKind kind, const PopulationData& data,
                                         double f, const ErrorModel& em, const Vector& theta_init, OmegaMatrix omega);
// SAEM with fixed covariate effects and a full start Omega (not `1cpt_iv`).
Result<SaemFit> saem_fit_kind_with_covariates(const SaemEstimator& est, ModelKind kind, const PopulationData& data,
                                              double f, const ErrorModel& em, const Vector& theta_init,
                                              const OmegaMatrix& omega, const std::vector<CovariateSpec>& covariates);

}  // namespace kr::pharma
