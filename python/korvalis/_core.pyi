"""Python submodule: korvalis._core"""

from collections.abc import Sequence
from os import PathLike
from typing import TypeAlias


def from_pyhf(json_str: str) -> HistFactoryModel:
    """Convenience wrapper: create model from pyhf JSON string."""

def workspace_audit(json_str: str) -> dict:
    """
    Audit a pyhf or simplified-likelihood workspace JSON string.

    HS3 is rejected explicitly.
    """

def workspace_combine(workspace_json_1: str, workspace_json_2: str, *, join: str = 'none') -> str:
    """
    Combine two pyhf workspace JSON strings into one.

    Join modes:
    - "none": fail if the workspaces share a channel name.
    - "outer": accept a shared channel only when both copies are identical.
    - "left_outer": keep the left copy of a shared channel.
    - "right_outer": keep the right copy of a shared channel.
    """

def measurement_combine_build_spec_json(measurements_table, stat_covariance_table, *, poi="mu", systematics_table=None, correlations_table=None):
    """Build a stable-first measurement-combination spec from tabular tables."""

def measurement_combine_build_spec_from_manifest_json(manifest_path):
    """
    Build a stable-first measurement-combination spec from a YAML/JSON manifest path.
    """

def measurement_combine_json(spec_json, *, ci_level=0.68, solver="auto"):
    """
    Combine scalar measurements with correlated systematics (stable-first).
    """

def measurement_combine_calibrate_json(spec_json, *, ci_level=0.68, solver="auto", n_toys=128, seed=42):
    """Run stable-first toy calibration for scalar measurement combinations."""

def measurement_combine_calibrate_study_json(spec_json, *, ci_level=0.68, solver="auto", n_toys=128, seeds=...):
    """
    Run a repeated-seed stable-first toy calibration study for scalar measurement combinations.
    """

def measurement_combine_scenario_study_json(spec_json, scenario_study_json, *, ci_level=0.68, solver="auto"):
    """Run a repeated scenario-study for scalar measurement combinations."""

def measurement_combine_calibration_campaign_json(spec_json, scenario_study_json, *, ci_level=0.68, solver="auto", n_toys=128, seeds=...):
    """
    Run a repeated-seed calibration campaign across named measurement-combination scenarios.
    """

def measurement_combine_solver_parity_scenario_study_json(spec_json, scenario_study_json, *, ci_level=0.68, lhs_solver="numerical-paper", rhs_solver="analytic-perturbative"):
    """Compare two solver modes on the same scenario-study input."""

def measurement_combine_solver_parity_calibration_campaign_json(spec_json, scenario_study_json, *, ci_level=0.68, lhs_solver="numerical-paper", rhs_solver="analytic-perturbative", n_toys=128, seeds=...):
    """Compare two solver modes on the same calibration-campaign input."""

def measurement_combine_solver_parity_scenario_study_reports_json(lhs_report_json, rhs_report_json, *, lhs_solver="numerical-paper", rhs_solver="analytic-perturbative"):
    """Compare two precomputed scenario-study reports."""

def measurement_combine_solver_parity_calibration_campaign_reports_json(lhs_report_json, rhs_report_json, *, lhs_solver="numerical-paper", rhs_solver="analytic-perturbative"):
    """Compare two precomputed calibration-campaign reports."""

def measurement_combine_solver_parity_scenario_study_markdown(report_json):
    """Render a scenario-study solver parity report as Markdown."""

def measurement_combine_solver_parity_calibration_campaign_markdown(report_json):
    """Render a calibration-campaign solver parity report as Markdown."""

def measurement_combine_solver_parity_scenario_study_summary_json(report_json):
    """
    Summarize a scenario-study solver parity artifact into a compact digest.
    """

def measurement_combine_solver_parity_scenario_study_summary_markdown(digest_json):
    """Render a scenario-study solver parity digest as Markdown."""

def measurement_combine_solver_parity_calibration_campaign_summary_json(report_json):
    """
    Summarize a calibration-campaign solver parity artifact into a compact digest.
    """

def measurement_combine_solver_parity_calibration_campaign_summary_markdown(digest_json):
    """Render a calibration-campaign solver parity digest as Markdown."""

def measurement_combine_calibration_campaign_summary_json(report_json):
    """
    Summarize a calibration-campaign artifact into a compact research digest.
    """

def measurement_combine_calibration_campaign_summary_markdown(summary_json):
    """Render a calibration-campaign digest as Markdown."""

def measurement_combine_calibration_campaign_brief_json(labeled_summary_jsons):
    """Build a comparative brief from multiple calibration-campaign digests."""

def measurement_combine_calibration_campaign_brief_markdown(brief_json):
    """Render a calibration-campaign brief as Markdown."""

def measurement_combine_calibration_campaign_family_report_json(labeled_brief_jsons):
    """Build a family-level report from multiple calibration-campaign briefs."""

def measurement_combine_calibration_campaign_family_report_markdown(report_json):
    """Render a calibration-campaign family report as Markdown."""

def measurement_combine_calibration_campaign_family_matrix_json(report_json):
    """Build a machine-readable dominance matrix from a family-level report."""

def measurement_combine_calibration_campaign_family_matrix_markdown(matrix_json):
    """Render a calibration-campaign family matrix as Markdown."""

def measurement_combine_calibration_campaign_portfolio_json(labeled_matrix_jsons):
    """Build a portfolio-level report from multiple family-matrix artifacts."""

def measurement_combine_calibration_campaign_portfolio_markdown(report_json):
    """Render a calibration-campaign portfolio report as Markdown."""

def measurement_combine_calibration_campaign_portfolio_stability_json(labeled_portfolio_jsons):
    """
    Build a stability report from multiple calibration-campaign portfolios.
    """

def measurement_combine_calibration_campaign_portfolio_stability_markdown(report_json):
    """Render a calibration-campaign portfolio stability report as Markdown."""

def workspace_prune(workspace_json: str, *, channels: Sequence[str] = ..., samples: Sequence[str] = ..., modifiers: Sequence[str] = ..., measurements: Sequence[str] = ...) -> str:
    """
    Remove channels, samples, modifiers, and/or measurements from a pyhf workspace.
    """

def workspace_rename(workspace_json: str, *, channels: dict[str, str] | None = None, samples: dict[str, str] | None = None, modifiers: dict[str, str] | None = None, measurements: dict[str, str] | None = None) -> str:
    """
    Rename channels, samples, modifiers, and/or measurements in a pyhf workspace.
    """

def workspace_sorted(workspace_json: str) -> str:
    """Return a workspace with all components in canonical (sorted) order."""

def workspace_digest(workspace_json: str) -> str:
    """Compute SHA-256 digest of the canonical (sorted) workspace."""

def workspace_to_xml(workspace_json: str, output_prefix: str = 'output') -> list[tuple[str, str]]:
    """
    Export a pyhf workspace to HistFactory XML format.

    Returns a list of `(filename, xml_content)` tuples.
    """

def simplemodel_uncorrelated(signal: Sequence[float], bkg: Sequence[float], bkg_uncertainty: Sequence[float]) -> str:
    """
    Build a workspace with uncorrelated background uncertainties (shapesys).

    Mirrors `pyhf.simplemodels.uncorrelated_background()`.
    """

def simplemodel_correlated(signal: Sequence[float], bkg: Sequence[float], bkg_up: Sequence[float], bkg_down: Sequence[float]) -> str:
    """
    Build a workspace with correlated background uncertainties (histosys).

    Mirrors `pyhf.simplemodels.correlated_background()`.
    """

def apply_patchset(workspace_json: str, patchset_json: str, *, patch_name: str | None = None) -> str:
    """
    Apply a pyhf PatchSet (HEPData) to a base workspace JSON string.

    Returns the patched workspace as a pretty JSON string.
    """

def from_histfactory(xml_path: str | PathLike[str]) -> HistFactoryModel:
    """
    Convenience wrapper: create model from HistFactory XML (combination.xml + ROOT files).

    Relative paths in the documents are looked for from the working folder, as hist2workspace reads them, then from the combination file's folder. An element the HistFactory schema does not have is refused, naming the element and its file.
    """

def histfactory_bin_edges_by_channel(xml_path: str | PathLike[str]) -> dict[str, list[float]]:
    """
    Extract per-channel bin edges from a HistFactory export (`combination.xml` + ROOT files).

    Uses each channel's `data` histogram as the canonical binning source. Paths resolve as in `from_histfactory`.
    """

def read_root_histogram(root_path: str | PathLike[str], hist_path: str) -> dict:
    """
    Read a TH1 histogram from a ROOT file, including sumw2 and under/overflow bins.

    Returns a dict with keys:
    - name, title
    - bin_edges, bin_content, sumw2
    - underflow, overflow, underflow_sumw2, overflow_sumw2
    """

def fit(model, *, data=None, init_pars=None, device='cpu') -> FitResult:
    """
    Convenience wrapper: fit model with optional overridden observations.

    Passing `device="cuda"` uses the GPU-accelerated NLL and gradient, which needs a build with CUDA support.
    """

def map_fit(posterior):
    """
    Convenience wrapper: fit a Posterior (MAP) by minimizing negative log-posterior.
    """

def fit_batch(models_or_model, datasets=None) -> list[FitResult]:
    """
    Convenience wrapper: fit several models in parallel.

    Two call forms:
    - fit_batch(models): a list of models, each with its own observations;
    - fit_batch(model, datasets): a HistFactoryModel with a list of observation vectors.
    """

def fit_toys(model, params, *, n_toys=1000, seed=42, device='cpu', batch=True, compute_hessian=False, max_retries=3, max_iter=5000, init_params=None):
    """
    Unified toy fitting: generate Poisson toys and fit each.

    Dispatches on model type: HistFactoryModel (CPU, CUDA or Metal), UnbinnedModel (CPU only).
    batch=True (default): fast mode without Hessian and covariance.
    batch=False or compute_hessian=True: full mode with Hessian (HistFactory, CPU only).
    max_retries: a toy fit that does not converge is retried from jittered starts.
    device='cuda' or 'metal': GPU-accelerated batch (HistFactory only).
    """

def set_eval_mode(mode: str) -> None:
    """
    Set the process-wide evaluation mode.

    - "fast": default; maximum speed, naive summation, multi-threaded.
    - "parity": Kahan summation, accelerated vector library off, single thread recommended; for deterministic parity validation against pyhf.
    """

def set_threads(threads: int) -> bool:
    """
    Configure the global worker pool (best-effort).

    Returns True if the requested configuration was applied, False if the pool was already initialised or `threads` is 0 (meaning "do not force").

    The pool can be configured only once per process; this is meant for deterministic, parity-mode automation. Counts above 1024 are refused (False).
    """

def get_eval_mode() -> str:
    """Get the current evaluation mode ("fast" or "parity")."""

def has_accelerate() -> bool:
    """Check if Accelerate backend is available."""

def has_cuda() -> bool:
    """
    Check if CUDA GPU batch backend is available.

    Returns True if CUDA support was built in and a CUDA-capable GPU is present at run time.
    """

def has_metal() -> bool:
    """
    Check if Metal GPU batch backend is available.

    Returns True if Metal support was built in and a Metal-capable GPU (Apple Silicon) is present at run time.
    """

def asimov_data(model, params):
    """
    Generate an Asimov (deterministic expected) **main** dataset for a HistFactory model.

    Returns a flat vector of main-bin expectations (no auxdata),
    suitable for passing as `data` to `fit` or to the model's `with_observed_main`.
    """

def poisson_toys(model, params, *, n_toys=1000, seed=42):
    """
    Generate Poisson-fluctuated **main** toy datasets for a HistFactory model.

    Returns `n_toys` flat vectors of main-bin observations (no auxdata).
    """

def ranking(model, *, device='cpu'):
    """
    Unified nuisance-parameter ranking (impact on POI).

    Dispatches on model type: HistFactoryModel (CPU/CUDA), UnbinnedModel (CPU only).
    """

def lsoda(a, y0, t0, t1, *, rtol=1e-6, atol=1e-9, h0=0.0, h_min=1e-14, h_max=..., max_steps=100000, dense_output=True):
    """
    LSODA-style adaptive integration for linear systems `dy/dt = A y`.

    `atol` is one absolute tolerance for every state or a sequence of one per state.
    """

def lsoda_callback(rhs, y0, t0, t1, *, jac=None, rtol=1e-6, atol=1e-9, h0=0.0, h_min=1e-14, h_max=..., max_steps=100000, dense_output=True):
    """
    LSODA-style adaptive integration using Python callbacks.

    `rhs(t, y) -> list[float]` is required.
    Optional `jac(t, y) -> list[list[float]]` supplies `∂f/∂y`.
    `atol` is one absolute tolerance for every state or a sequence of one per state (as scipy's solvers take it): states that live far below the others need their own.
    """

def forward_sensitivity_solve(a_params, params, y0, t0, t1, *, solver="lsoda", rtol=1e-6, atol=1e-9, h0=0.0, h_min=1e-14, h_max=..., max_steps=100000, dense_output=True):
    """
    Forward sensitivity solve for linear parametric systems:
    `dy/dt = (sum_p params[p] * A_p) y`.

    `atol` is one absolute tolerance for every state or a sequence of one per state; a state's tolerance also holds for its sensitivities.
    """

def forward_sensitivity_solve_callback(rhs, params, y0, t0, t1, *, jac_y=None, jac_params=None, solver="lsoda", rtol=1e-6, atol=1e-9, h0=0.0, h_min=1e-14, h_max=..., max_steps=100000, dense_output=True):
    """
    Forward sensitivity solve using Python callbacks.

    Required callback:
    - `rhs(t, y, params) -> list[float]`

    Optional Jacobian callbacks:
    - `jac_y(t, y, params) -> list[list[float]]`
    - `jac_params(t, y, params) -> list[list[float]]`

    `atol` is one absolute tolerance for every state or a sequence of one per state; a state's tolerance also holds for its sensitivities.
    """

def rk4_linear(a, y0, t0, t1, dt, *, max_steps=100000):
    """
    Fixed-step RK4 integration for a linear ODE system `dy/dt = A y`.

    Returns a dict: {"t": [...], "y": [[...], ...]}.
    """

def rk4_linear_dde(a, b, y0, y_history, t0, t1, tau, dt, *, max_steps=100000):
    """
    Fixed-step RK4 integration for a linear fixed-delay DDE system:

    `dy/dt = A y(t) + B y(t - tau)`, with constant pre-history `y(t<=t0)=y_history`.

    Returns a dict: {"t": [...], "y": [[...], ...]}.
    """

def ols_fit(x, y, *, include_intercept=True):
    """Closed-form OLS fit for linear regression fixtures and baselines."""

def hypotest(poi_test, model, *, data=None, return_tail_probs=False):
    """
    Frequentist hypotest (asymptotics, qtilde) returning CLs.

    Dispatches on model type: HistFactoryModel or UnbinnedModel.
    """

def hypotest_toys(poi_test, model, *, n_toys=1000, seed=42, expected_set=False, data=None, return_tail_probs=False, return_meta=False):
    """
    Frequentist hypotest (toy-based CLs, qtilde) returning CLs.

    Dispatches on model type: HistFactoryModel or UnbinnedModel.

    For a HistFactoryModel each toy draws the main bins only (Poisson counts around the
    expectation at the conditional fit of the hypothesis) and keeps the auxiliary data (the
    constraint terms' observations) at their observed values. pyhf's ToyCalculator and ROOT's
    FrequentistCalculator draw the auxiliary data as well, so their tail probabilities differ on
    models with constrained parameters: on two bins with a ShapeSys and a NormSys (data 52, 61;
    mu = 1) this ensemble gives CLb 0.556-0.576 and CLs+b 0.407-0.412 (4000 toys, three seeds)
    against pyhf's 0.543-0.552 and 0.269-0.280 (2000 toys).
    """

def profile_scan(model, mu_values, *, data=None, device='cpu', return_params=False, return_curve=False):
    """
    Profile likelihood scan over POI values (q_mu).

    Dispatches on model type (HistFactory on CPU or CUDA, unbinned on CPU only); return_curve=True gives plot-friendly arrays.
    """

def upper_limit(model, *, method='bisect', alpha=0.05, lo=0.0, hi=None, rtol=0.0001, max_iter=80, data=None):
    """
    Observed upper limit via asymptotic CLs (qtilde).

    method='bisect' returns the observed limit as a float.
    method='root' returns (observed limit, [five expected limits]).
    """

def upper_limits(model, scan, *, alpha=0.05, data=None):
    """
    Observed and expected upper limits via linear scan + interpolation (pyhf-compatible).
    """

def sample(model, *, n_chains=4, n_warmup=500, n_samples=1000, seed=42, max_treedepth=10, target_accept=0.8, init_strategy="random", metric="diagonal", init_jitter=0.0, init_jitter_rel=None, init_overdispersed_rel=None, stepsize_jitter=0.0, data=None):
    """
    Bayesian NUTS/HMC sampling with ArviZ-compatible output.

    Parameters whose bounds are equal (fixed parameters) keep their value in every draw.
    stepsize_jitter lies in [0, 1].
    """

def sample_walnuts(model, *, n_chains=4, n_warmup=500, n_samples=1000, seed=42, max_treedepth=10, max_step_halvings=4, min_micro_steps=1, max_energy_error=2.0, target_accept=0.8, target_tree_depth=4.0, init_strategy="random", metric="diagonal", init_jitter=0.0, init_jitter_rel=None, init_overdispersed_rel=None, stepsize_jitter=0.0, data=None, device="cpu"):
    """
    Adaptive WALNUTS sampling with ArviZ-compatible output.

    Stable public surface:
    - `device="cpu"` for the general WALNUTS product surface
    - `device="cuda"` for the narrow supported model subset on diagonal metric

    Parameters whose bounds are equal (fixed parameters) keep their value in every draw.
    """

def sample_mams(model, *, n_chains=4, n_warmup=3500, n_samples=1000, seed=42, target_accept=0.985, init_strategy="random", metric="diagonal", init_step_size=0.0, init_l=0.0, max_leapfrog=1024, diagonal_precond=True, eps_jitter=0.0, data=None):
    """
    MAMS (Metropolis-Adjusted Microcanonical Sampler) with ArviZ-compatible output.

    Uses microcanonical dynamics (Sundman leapfrog, norm-preserving partial refresh)
    for improved ESS/gradient on funnel and multiscale geometries.

    The stable CPU MAMS surface currently supports diagonal preconditioning only.

    target_accept: the default 0.985 favours few rejected draws. A lower target trades them
    for longer steps: measured with 4 chains, 2000 warm-up and 2000 kept draws (bulk ESS of
    the worst parameter per gradient of the kept draws), target_accept=0.9 nearly doubles
    ESS per gradient: 100-D anisotropic Gaussian 0.107 -> 0.207, 10-D non-centred funnel
    0.204 -> 0.372, 100-D logistic regression (1000 rows) 0.083 -> 0.156. A trajectory
    length init_l other than sqrt(dim) gains nothing on these targets.

    MAMS has no divergences: its diagnostics add, per chain, the variance of the kept draws'
    energy errors over the variance its step-size tuning aims at (energy_error_ratio, about 1
    on a Gaussian), the share of draws accepted with probability below 1/10 (low_accept_rate),
    the largest rank R-hat of the draws on the unconstrained scale, of their squares and of
    their log density (max_r_hat_unconstrained), and the p-value of a rank-sum test of the
    draws at those mostly rejected transitions against all draws, the smallest over the
    parameters times their count (low_accept_concentration). A step size too long for a narrow
    region (a centred funnel's neck) leaves its rejections there, and draws that miss that
    region. The quality gates warn at the levels these statistics mean: a bulk or tail ESS
    below 100 per chain (ess_bulk_low, ess_tail_low), an unconstrained R-hat above 1.01
    (r_hat_unconstrained_high) and rejections gathered at a p-value below 0.001
    (low_accept_concentrated).

    Parameters whose bounds are equal (fixed parameters) keep their value in every draw.
    max_leapfrog is at most 2^32; init_step_size and init_l must be finite (a value that is
    not positive still means: searched, sqrt(dim)); eps_jitter lies in [0, 1].
    """

def cls_curve(model, scan, *, alpha=0.05, data=None):
    """Plot-friendly CLs curve + Brazil band artifact over a scan grid."""

def ads_hill(x, ec, slope) -> float: ...

def ads_adstock_geometric(spend, decay) -> list[float]: ...

def kalman_filter(model, ys): ...

def kalman_smooth(model, ys): ...

def kalman_em(model, ys, *, max_iter=50, tol=1e-6, estimate_q=True, estimate_r=True, estimate_f=False, estimate_h=False, min_diag=1e-12): ...

def kalman_forecast(model, ys, *, steps=1, alpha=None): ...

def kalman_simulate(model, *, t_max, seed=42, init='sample', x0=None): ...

def garch11_fit(ys, *, max_iter=1000, tol=1e-6, alpha_beta_max=0.999, min_var=1e-18): ...

def sv_logchi2_fit(ys, *, max_iter=1000, tol=1e-6, log_eps=1e-12): ...

def egarch11_fit(ys, *, max_iter=1000, tol=1e-6): ...

def gjr_garch11_fit(ys, *, max_iter=1000, tol=1e-6, persistence_max=0.999, min_var=1e-18): ...

def emax_predict(e0, emax, ec50, conc): ...

def emax_nll(e0, emax, ec50, conc, obs, *, error_model="additive", sigma=0.05, sigma_add=None): ...

def sigmoid_emax_predict(e0, emax, ec50, gamma, conc): ...

def sigmoid_emax_nll(e0, emax, ec50, gamma, conc, obs, *, error_model="additive", sigma=0.05, sigma_add=None): ...

def idr_simulate(idr_type, kin, kout, max_effect, c50, conc_times, conc_values, output_times, *, r0=None): ...

def idr_nll(idr_type, kin, kout, max_effect, c50, conc_times, conc_values, obs_times, obs_values, *, error_model="additive", sigma=0.05, sigma_add=None, r0=None): ...

def cumulative_incidence(times, events, target_cause, *, conf_level=0.95) -> dict: ...

def gray_test(times, events, groups, target_cause) -> dict: ...

def fine_gray_fit(times, events, x, p, target_cause) -> dict:
    """
    Fine-Gray regression of the subdistribution hazard of `target_cause`.

    Standard errors are model-based (the inverse observed information of the weighted partial
    likelihood, as survival's coxph on finegray data gives as its naive variance), not the robust
    sandwich of cmprsk's crr: on mgus2 (progression, age and sex, 1384 rows) SE(age) is 0.00702
    against crr's 0.00574. A covariate aliased with the others (every level's dummy of a factor)
    gets NaN entries and a RuntimeWarning "... aliased with ...: no estimate".
    """

def ode_pk_solve(model_type, params, dose_times, dose_amounts, dose_routes, obs_times, *, obs_compartment=None, dose_compartment=None, solver="rk45", rtol=1e-8, atol=1e-10): ...

def ode_pk_nll_py(model_type, params, dose_times, dose_amounts, dose_routes, obs_times, obs_values, *, sigma=0.05, obs_compartment=None, dose_compartment=None, solver="rk45", rtol=1e-8, atol=1e-10): ...

def panel_fe(y, x, entity_ids, p, *, time_ids=None, cluster_ids=None): ...

def did(y, treat, post, cluster_ids): ...

def event_study(y, entity_ids, time_ids, relative_time, min_lag, max_lag, reference_period, cluster_ids): ...

def iv_2sls(y, x_exog, k_exog, x_endog, k_endog, z, m, *, exog_names=None, endog_names=None, cluster_ids=None): ...

def aipw_ate(y, treat, propensity, mu1, mu0, *, trim=0.01): ...

def rosenbaum_bounds(y_treated, y_control, gammas): ...

def nlme_foce(times, y, subject_idx, n_subjects, *, model="1cpt_oral", method="focei", doses, bioavailability=1.0, error_model="proportional", sigma=0.1, sigma_add=None, theta_init, omega_init, omega_matrix=None, omega_fixed=None, diagonal_omega=False, max_outer_iter=100, max_inner_iter=20, tol=1e-4, rel_tol=1e-8, interaction=True, omega_damping=0.7, omega_max_ratio=100.0, estimate_sigma=True, lloq=None, its_max_iter=30, its_max_individual_iter=60, its_tol=1e-4, its_omega_damping=0.3, imp_n_iter=100, imp_n_samples=300, imp_proposal_scale=1.0, imp_seed=42, imp_tol=1e-4, imp_e_only=False, time_varying_covariates=None, iov=None, random_effect_transforms=None, regimens=None):
    """FOCE/FOCEI population PK estimation with model dispatch."""

def nlme_saem(times, y, subject_idx, n_subjects, *, model="1cpt_oral", doses, bioavailability=1.0, error_model="proportional", sigma=0.1, sigma_add=None, theta_init, omega_init, omega_matrix=None, covariates=None, time_varying_covariates=None, iov=None, random_effect_transforms=None, regimens=None, n_burn=200, n_iter=100, n_chains=None, seed=12345, tol=1e-4, return_theta_trace=False, lloq=None):
    """
    SAEM population PK estimation with model dispatch.

    Each iteration moves n_chains chains per subject, each by 2 independence steps from
    N(0, Omega), 2 sweeps of one-effect random walks and 2 random walks of all effects;
    n_chains=None takes ceil(50 / subjects with observations) chains (at least 1) over the
    first half of the burn-in and ceil(200 / subjects) from there. The averaging phase steps
    by k^-0.6 and returns the mean of its last half of iterates.

    Supported models: "1cpt_iv" (2θ), "1cpt_oral" (3θ), "2cpt_iv" (4θ),
    "2cpt_oral" (5θ), "3cpt_iv" (6θ), "3cpt_oral" (7θ).
    """

def bootstrap_nlme(times, y, subject_idx, n_subjects, *, model="1cpt_oral", doses, bioavailability=1.0, error_model="proportional", sigma=0.1, sigma_add=None, theta, omega, covariates=None, n_bootstrap=200, conf_level=0.95, ci_method="percentile", n_burn=200, n_iter=100, n_chains=None, seed=42, tol=1e-4):
    """
    Nonparametric bootstrap for SAEM: resample subjects, refit, collect CIs/SEs.

    Every refit starts from `theta` and the diagonal Omega of `omega`, and ci_method="bca" centres its
    bias correction on these same values: pass the fitted estimates (from nlme_saem), not rough guesses.
    n_chains is the refits' chains per subject (None: as nlme_saem's).
    """

def pk_vpc(times, y, subject_idx, n_subjects, *, model="1cpt_oral", doses, bioavailability=1.0, theta, omega_matrix, error_model="proportional", sigma=0.1, sigma_add=None, n_sim=200, quantiles=None, n_bins=10, seed=42, pi_level=0.90):
    """Visual Predictive Check with PK model dispatch."""

def pk_gof(times, y, subject_idx, *, model="1cpt_oral", doses, bioavailability=1.0, theta, eta, error_model="proportional", sigma=0.1, sigma_add=None):
    """Goodness-of-fit diagnostics with PK model dispatch."""

def pk_npde(times, y, subject_idx, n_subjects, *, model="1cpt_oral", doses, bioavailability=1.0, theta, omega_matrix, error_model="proportional", sigma=0.1, sigma_add=None, n_sim=1000, seed=42):
    """NPDE diagnostics with PK model dispatch."""

def read_nonmem(csv_text: str) -> dict:
    """Parse NONMEM-format CSV dataset."""

def read_xpt(path: str | PathLike[str]) -> list[dict]:
    """
    Read CDISC .xpt (SAS Transport v5) file.

    Returns a list of dicts, one per dataset in the file.
    Each dict has keys: name, label, variables, data.
    """

def write_xpt(path: str | PathLike[str], datasets: list[dict]) -> None:
    """
    Write CDISC .xpt (SAS Transport v5) file.

    Takes a path and a list of dataset dicts (same format as read_xpt output).
    """

def xpt_to_nonmem(dataset: dict) -> dict:
    """
    Convert a .xpt dataset to NONMEM format by auto-detecting SDTM/ADaM columns.

    Takes a single dataset dict (from read_xpt output) and returns a NONMEM dict.
    """

def scm(times, y, subject_idx, n_subjects, covariates, covariate_names, *, dose, bioavailability=1.0, error_model="proportional", sigma=0.1, sigma_add=None, theta_init, omega_init, param_names=None, relationships=None, forward_alpha=0.05, backward_alpha=0.01, max_outer_iter=100, max_inner_iter=20, tol=1e-4, rel_tol=1e-8):
    """
    Stepwise Covariate Modeling (SCM) for 1-compartment oral PK model.

    Forward selection + backward elimination of covariate–parameter
    relationships using ΔOFV (χ²(1) likelihood ratio test).
    """

def kaplan_meier(times, events, *, conf_level=0.95) -> dict: ...

def log_rank_test(times, events, groups) -> dict: ...

def churn_generate_data(*, n_customers=2000, n_cohorts=6, max_time=24.0, treatment_fraction=0.3, seed=42) -> dict:
    """Seeded synthetic customer base with proportional-hazards churn times."""

def churn_retention(times, events, groups, *, conf_level=0.95) -> dict:
    """
    Kaplan-Meier retention overall and per segment, with a log-rank test across segments.
    """

def churn_risk_model(times, events, covariates, names, *, conf_level=0.95) -> dict:
    """
    Cox proportional-hazards churn risk model (Efron ties) with hazard-ratio intervals.
    """

def churn_uplift(times, events, treated, covariates, *, horizon=12.0) -> dict:
    """
    AIPW effect of the treatment on churn by the horizon, with a Rosenbaum sensitivity value.
    """

def churn_diagnostics(times, events, groups, *, treated=..., covariates=..., covariate_names=..., trim=0.01) -> dict: ...

def churn_cohort_matrix(times, events, groups, period_boundaries) -> dict:
    """
    Life table per cohort and for all customers over the periods ending at the boundaries.
    """

def churn_compare(times, events, groups, *, conf_level=0.95, correction='benjamini_hochberg', alpha=0.05) -> dict:
    """
    Segment comparison: overall and pairwise log-rank tests with a multiple-testing correction.
    """

def churn_uplift_survival(times, events, treated, *, covariates=..., horizon=12.0, eval_horizons=..., trim=0.01) -> dict:
    """
    Treated and control retention after propensity trimming: RMST, survival differences, overlap.
    """

def churn_bootstrap_hr(times, events, covariates, names, *, n_bootstrap=1000, seed=42, conf_level=0.95, ci_method='percentile', n_jackknife=200) -> dict: ...

def churn_ingest(times, events, *, groups=None, treated=None, covariates=..., covariate_names=..., observation_end=None) -> dict:
    """
    Checked churn columns: unusable rows dropped and counted, late tenures censored at observation_end.
    """

def from_arrow_ipc(ipc_bytes: bytes, poi: str = 'mu', observations: dict | None = None) -> HistFactoryModel:
    """
    Create a HistFactoryModel from Arrow IPC bytes.

    ipc_bytes: the bytes of a serialised Arrow table (IPC stream).
    poi: the parameter-of-interest name (default "mu").
    observations: optional dict from channel name to observed counts.
    Returns a HistFactoryModel.

    Yields table columns: channel (Utf8), sample (Utf8), yields (List<Float64>), optional stat_error (List<Float64>).
    """

def from_parquet(path: str | PathLike[str], poi: str = 'mu', observations: dict | None = None) -> HistFactoryModel:
    """
    Create a HistFactoryModel from a Parquet file.

    Yields table columns: channel (Utf8), sample (Utf8), yields (List<Float64>), optional stat_error (List<Float64>).
    """

def from_parquet_with_modifiers(yields_path: str | PathLike[str], modifiers_path: str | PathLike[str], poi: str = 'mu', observations: dict | None = None) -> HistFactoryModel:
    """
    Create a HistFactoryModel from Parquet yields + modifiers files (binned Parquet v2).

    Yields table columns: channel (Utf8), sample (Utf8), yields (List<Float64>), optional stat_error (List<Float64>).
    Modifiers table columns: channel, sample, modifier_name, modifier_type (Utf8), optional data_hi, data_lo, data (List<Float64>).
    """

def to_arrow_yields_ipc(model: HistFactoryModel, params: list[float] | None = None) -> bytes:
    """
    Export model expected yields as Arrow IPC bytes.

    Columns: channel (Utf8), sample (Utf8), yields (List<Float64>).
    """

def to_arrow_params_ipc(model: HistFactoryModel, params: list[float] | None = None) -> bytes:
    """
    Export model parameters as Arrow IPC bytes.

    Columns: name (Utf8), index (UInt32), value, bound_lo, bound_hi, init (Float64).
    """

class HistFactoryModel:
    """Python wrapper for HistFactoryModel"""

    @staticmethod
    def from_workspace(json_str: str) -> HistFactoryModel:
        """
        Create model from workspace JSON string (auto-detects pyhf, HS3, or simplified-likelihood format).
        """

    @staticmethod
    def from_xml(xml_path: str | PathLike[str]) -> HistFactoryModel:
        """
        Create model from HistFactory XML (combination.xml + ROOT files). Paths and elements are read as by `from_histfactory`.
        """

    @staticmethod
    def from_hs3(json_str: str, analysis: str | None = None, param_points: str | None = None) -> HistFactoryModel:
        """
        Load model from HS3 JSON string.

        Args:
            json_str: HS3 JSON string.
            analysis: Optional analysis name (default: first analysis).
            param_points: Optional parameter points set name (default: "default_values").

        ROOT's JSON tool lists the Asimov analysis first in a whole-workspace export; pass
        analysis= (for example "simPdf_obsData") for the analysis of the observed data.
        ShapeSys vals are absolute uncertainties with a Poisson constraint, except in documents
        whose metadata.packages names ROOT, which are read the way ROOT reads them back: vals
        relative to the nominal yields, constraint_type "Gauss" a Gaussian constraint of that
        relative width, and a ShapeSys with all-zero vals a shape factor (free per-bin factors);
        there a StatError of constraint_type "Poisson" has Poisson auxiliary terms, as a ShapeSys.
        A ShapeSys bin without yield or uncertainty holds its gamma at 1, and a parameter marked
        "const" in the parameter points (other than a parameter of interest) is held at its value.
        Interpolation codes are read as a modifier states them, under ROOT's numbers (NormSys 1, 4,
        5; HistoSys 0, 2, 4). In a document written by ROOT a HistoSys that states no code is read
        as code 4 (the polynomial inside +-1, linear outside) and a NormSys as code 4, as ROOT's
        importer reads its exporter's documents; in a document of another writer as HistoSys 0 and
        NormSys 1.
        A Gaussian constraint is centred on the value of the global observable its mean names,
        whether or not a domain lists it. A domain of one value (min = max) holds its parameter
        there; a max below the min is refused, naming the parameter.
        """

    def n_params(self) -> int:
        """Number of parameters."""

    def dim(self) -> int:
        """Alias: `dim()` matches the universal `LogDensityModel` naming."""

    def nll(self, params) -> float:
        """Compute negative log-likelihood"""

    def grad_nll(self, params) -> list[float]:
        """Gradient of negative log-likelihood."""

    def expected_data(self, params, *, include_auxdata=True) -> list[float]:
        """Expected data matching `pyhf.Model.expected_data`."""

    def with_observed_main(self, observed_main) -> HistFactoryModel:
        """
        Return a copy of the model with overridden **main observations** (main bins only).

        Auxiliary constraints remain unchanged.
        """

    def parameter_names(self) -> list[str]:
        """Get parameter names in Korvalis order."""

    def suggested_init(self) -> list[float]:
        """Get suggested initial values in Korvalis order."""

    def suggested_bounds(self) -> list[tuple[float, float]]:
        """Get suggested bounds in Korvalis order."""

    def poi_index(self) -> int | None:
        """Get POI index in Korvalis order."""

    def observed_main_by_channel(self) -> list[dict]:
        """
        Observed main-bin counts per channel.

        Returns a list of dicts:
        - channel_name: str
        - y: list[float]
        - observable: str, only where the input names the binned observable (as HS3 does)
        """

    def expected_main_by_channel_sample(self, params) -> list[dict]:
        """
        Expected main-bin yields per channel and per sample, without auxdata.

        Returns a list of dicts:
        - channel_name: str
        - samples: list[dict] with sample_name: str and y: list[float]
        - total: list[float]
        """

    def set_sample_nominal(self, *, channel, sample, nominal) -> None:
        """
        Override the **nominal yields** of a single sample (main bins only) in-place.

        Meant for machine-learning and reinforcement-learning loops that evaluate the model repeatedly while varying one sample's nominal histogram.

        Notes:
        - applies to the main bins only; auxiliary data is unchanged.
        """

class UnbinnedModel:
    """
    Python wrapper for `kr-unbinned::UnbinnedModel` (event-level likelihood).
    """

    @staticmethod
    def from_config(path: str | PathLike[str]) -> UnbinnedModel:
        """
        Compile an UnbinnedModel from a JSON/YAML spec file (`unbinned_spec_v0`).
        """

    def n_params(self) -> int:
        """Number of parameters."""

    def dim(self) -> int:
        """Alias: `dim()` matches the universal `LogDensityModel` naming."""

    def schema_version(self) -> str:
        """Spec `schema_version` used to construct this model."""

    def nll(self, params) -> float:
        """Compute negative log-likelihood."""

    def grad_nll(self, params) -> list[float]:
        """Gradient of negative log-likelihood."""

    def parameter_names(self) -> list[str]:
        """Get parameter names in Korvalis order."""

    def suggested_init(self) -> list[float]:
        """Get suggested initial values in Korvalis order."""

    def suggested_bounds(self) -> list[tuple[float, float]]:
        """Get suggested bounds in Korvalis order."""

    def poi_index(self) -> int | None:
        """Get POI index in Korvalis order (if the model document names one)."""

    def with_fixed_param(self, param_idx, value) -> UnbinnedModel:
        """
        Return a copy of the model with a fixed parameter (bounds clamped to `(value, value)`).
        """

class HybridModel:
    """
    Python wrapper for `HybridLikelihood<HistFactoryModel, UnbinnedModel>`.

    Combines a binned (HistFactory) and an unbinned (event-level) model into a
    single likelihood with shared parameters matched by name.
    """

    @staticmethod
    def from_models(binned, unbinned, poi_from='binned') -> HybridModel:
        """
        Build a hybrid model from a binned workspace and an unbinned spec.

        Args:
            binned: `HistFactoryModel` (binned component).
            unbinned: `UnbinnedModel` (unbinned component).
            poi_from: which component provides the POI: `"binned"` (default) or `"unbinned"`.
        """

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

    def poi_index(self) -> int | None: ...

    def n_shared(self) -> int:
        """Number of shared parameters between binned and unbinned components."""

    def with_fixed_param(self, param_idx, value) -> HybridModel: ...

class Posterior:
    """
    Posterior wrapper: provides constrained and unconstrained log-density evaluation.

    Notes:
    - Uses the model's `nll`/`grad_nll`. For HistFactory, constraint terms are already included
      in `nll` (pyhf parity baseline), and Posterior does not double-count them.
    """

    def __init__(self, model) -> None: ...

    def dim(self) -> int: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

    def suggested_init(self) -> list[float]: ...

    def clear_priors(self) -> None: ...

    def set_prior_flat(self, name) -> None: ...

    def set_prior_normal(self, name, center, width) -> None: ...

    def priors(self) -> dict: ...

    def logpdf(self, theta) -> float: ...

    def grad(self, theta) -> list[float]: ...

    def to_unconstrained(self, theta) -> list[float]: ...

    def to_constrained(self, z) -> list[float]: ...

    def logpdf_unconstrained(self, z) -> float: ...

    def grad_unconstrained(self, z) -> list[float]: ...

class BetaBinomialModel:
    """Python wrapper for `kr_inference::BetaBinomialModel`."""

    def __init__(self, alpha, beta) -> None: ...

    @staticmethod
    def fit(conversion_rates, sample_sizes) -> BetaBinomialModel: ...

    @staticmethod
    def fit_from_counts(successes, trials) -> BetaBinomialModel: ...

    @property
    def alpha(self) -> float: ...

    @property
    def beta(self) -> float: ...

    def mean(self) -> float: ...

    def variance(self) -> float: ...

    def overdispersion(self) -> float: ...

    def posterior(self, successes, trials) -> BetaBinomialModel: ...

    def predictive_mean(self, trials) -> float: ...

    def predictive_variance(self, trials) -> float: ...

class DelayCorrectionModel:
    """Python wrapper for `kr_inference::DelayCorrectionModel`."""

    def __init__(self, lambda_, lambda_se=None) -> None: ...

    @staticmethod
    def fit_from_lag_buckets(buckets) -> DelayCorrectionModel: ...

    @property
    def lambda_se(self) -> float | None: ...

    def observed_fraction(self, window_days) -> float: ...

    def correct(self, observed_count, window_days) -> tuple[float, float]: ...

class KalmanModel:
    """Python wrapper for `kr_inference::timeseries::kalman::KalmanModel`."""

    def __init__(self, f, q, h, r, m0, p0) -> None: ...

    def n_state(self) -> int: ...

    def n_obs(self) -> int: ...

class GaussianMeanModel:
    """Python wrapper for GaussianMeanModel."""

    def __init__(self, y, sigma) -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class FunnelModel:
    """Python wrapper for FunnelModel (Neal's funnel, N-dimensional)."""

    def __init__(self, dim=2) -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class FunnelNcpModel:
    """
    Python wrapper for FunnelNcpModel (Neal's funnel, non-centered parameterization).
    """

    def __init__(self, dim=10) -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class StdNormalModel:
    """Python wrapper for `StdNormalModel` (standard normal in R^d)."""

    def __init__(self, dim=1) -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class LinearRegressionModel:
    """
    Python wrapper for `LinearRegressionModel` (Gaussian, sigma fixed to 1).
    """

    def __init__(self, x, y, *, include_intercept=True) -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class LogisticRegressionModel:
    """Python wrapper for `LogisticRegressionModel`."""

    def __init__(self, x, y, *, include_intercept=True) -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class OrderedLogitModel:
    """Python wrapper for `OrderedLogitModel` (ordinal logistic regression)."""

    def __init__(self, x, y, *, n_levels) -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class OrderedProbitModel:
    """Python wrapper for `OrderedProbitModel` (ordinal probit regression)."""

    def __init__(self, x, y, *, n_levels) -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class PoissonRegressionModel:
    """Python wrapper for `PoissonRegressionModel`."""

    def __init__(self, x, y, *, include_intercept=True, offset=None) -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class NegativeBinomialRegressionModel:
    """
    Python wrapper for `NegativeBinomialRegressionModel` (NB2 mean/dispersion).
    """

    def __init__(self, x, y, *, include_intercept=True, offset=None) -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class GammaRegressionModel:
    """Python wrapper for `GammaRegressionModel` (Gamma GLM, log link)."""

    def __init__(self, x, y, *, include_intercept=True) -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class TweedieRegressionModel:
    """
    Python wrapper for `TweedieRegressionModel` (Tweedie GLM, log link, p ∈ (1,2)).
    """

    def __init__(self, x, y, *, p=1.5, include_intercept=True) -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def power(self) -> float: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class GevModel:
    """Python wrapper for `GevModel` (Generalized Extreme Value)."""

    def __init__(self, data) -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

    @staticmethod
    def return_level(params, return_period) -> float: ...

class GpdModel:
    """Python wrapper for `GpdModel` (Generalized Pareto Distribution)."""

    def __init__(self, exceedances) -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

    @staticmethod
    def quantile(params, p) -> float: ...

class EightSchoolsModel:
    """
    Python wrapper for `EightSchoolsModel` (hierarchical, non-centered; centred=True: the centred form, effects theta[j] ~ N(mu, tau)).
    """

    def __init__(self, y, sigma, *, prior_mu_sigma=5.0, prior_tau_scale=5.0, centred=False) -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

def meta_fixed(estimates, standard_errors, *, labels=None, conf_level=0.95) -> dict:
    """Fixed-effects meta-analysis (inverse-variance method)."""

def meta_random(estimates, standard_errors, *, labels=None, conf_level=0.95) -> dict:
    """Random-effects meta-analysis (DerSimonian–Laird method)."""

def chain_ladder(triangle) -> dict:
    """
    Deterministic Chain Ladder reserving from a cumulative claims triangle.
    """

def mack_chain_ladder(triangle, *, conf_level=0.95) -> dict:
    """Mack Chain Ladder with prediction standard errors."""

class ComposedGlmModel:
    """
    Python wrapper for `ComposedGlmModel` built via `ModelBuilder`.

    The normal prior on the coefficients identifies them: a design with aliased columns
    (every level's dummy of a factor beside the intercept) has one optimum, and every
    coefficient an estimate, where the maximum-likelihood families report the aliased
    ones as NaN.
    """

    @staticmethod
    def linear_regression(x, y, *, include_intercept=True, group_idx=None, n_groups=None, coef_prior_mu=0.0, coef_prior_sigma=10.0, penalize_intercept=False, obs_sigma_prior_m=None, obs_sigma_prior_s=None, random_intercept_non_centered=False, random_slope_feature_idx=None, random_slope_non_centered=False, correlated_feature_idx=None, lkj_eta=1.0) -> ComposedGlmModel:
        """
        Build a composed Gaussian linear regression model (optionally with inferred sigma_y).
        """

    @staticmethod
    def logistic_regression(x, y, *, include_intercept=True, group_idx=None, n_groups=None, coef_prior_mu=0.0, coef_prior_sigma=10.0, penalize_intercept=False, random_intercept_non_centered=False, random_slope_feature_idx=None, random_slope_non_centered=False, correlated_feature_idx=None, lkj_eta=1.0) -> ComposedGlmModel:
        """Build a composed logistic regression model (Bernoulli-logit)."""

    @staticmethod
    def poisson_regression(x, y, *, include_intercept=True, offset=None, group_idx=None, n_groups=None, coef_prior_mu=0.0, coef_prior_sigma=10.0, penalize_intercept=False, random_intercept_non_centered=False, random_slope_feature_idx=None, random_slope_non_centered=False, correlated_feature_idx=None, lkj_eta=1.0) -> ComposedGlmModel:
        """
        Build a composed Poisson regression model (log link) with optional offset.
        """

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class LmmMarginalModel:
    """
    Python wrapper for `LmmMarginalModel` (Gaussian mixed model, marginal likelihood).
    """

    def __init__(self, x, y, *, include_intercept=True, group_idx, n_groups=None, random_slope_feature_idx=None, use_reml=False) -> None: ...

    def is_reml(self) -> bool:
        """Returns `true` if REML estimation is enabled."""

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class ExponentialSurvivalModel:
    """
    ExponentialSurvivalModel(times, events)
    Python wrapper for `ExponentialSurvivalModel` (right-censoring).
    """

    def __init__(self, times, events) -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class WeibullSurvivalModel:
    """
    WeibullSurvivalModel(times, events)
    Python wrapper for `WeibullSurvivalModel` (right-censoring).
    """

    def __init__(self, times, events) -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class LogNormalAftModel:
    """
    LogNormalAftModel(times, events)
    Python wrapper for `LogNormalAftModel` (right-censoring).
    """

    def __init__(self, times, events) -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class CoxPhModel:
    """
    CoxPhModel(times, events, x, *, ties="efron")
    Python wrapper for `CoxPhModel` (partial likelihood; right-censoring).
    """

    def __init__(self, times, events, x, *, ties="efron") -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class IntervalCensoredWeibullModel:
    """
    IntervalCensoredWeibullModel(time_lower, time_upper, censor_type)
    Python wrapper for `IntervalCensoredWeibullModel`.
    """

    def __init__(self, time_lower, time_upper, censor_type) -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class IntervalCensoredWeibullAftModel:
    """
    IntervalCensoredWeibullAftModel(time_lower, time_upper, censor_type, covariates)
    Python wrapper for `IntervalCensoredWeibullAftModel`.
    """

    def __init__(self, time_lower, time_upper, censor_type, covariates) -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class IntervalCensoredExponentialModel:
    """
    IntervalCensoredExponentialModel(time_lower, time_upper, censor_type)
    Python wrapper for `IntervalCensoredExponentialModel`.
    """

    def __init__(self, time_lower, time_upper, censor_type) -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class IntervalCensoredLogNormalModel:
    """
    IntervalCensoredLogNormalModel(time_lower, time_upper, censor_type)
    Python wrapper for `IntervalCensoredLogNormalModel`.
    """

    def __init__(self, time_lower, time_upper, censor_type) -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class OneCompartmentOralPkModel:
    """
    Python wrapper for `OneCompartmentOralPkModel` (oral, first-order absorption).
    """

    def __init__(self, times, y, *, dose, bioavailability=1.0, sigma=0.05, lloq=None, lloq_policy="censored") -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

    def predict(self, params) -> list[float]: ...

class OneCompartmentOralPkNlmeModel:
    """
    Python wrapper for `OneCompartmentOralPkNlmeModel` (population + random effects).
    """

    def __init__(self, times, y, subject_idx, n_subjects, *, dose, bioavailability=1.0, sigma=0.05, lloq=None, lloq_policy="censored") -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

class TwoCompartmentIvPkModel:
    """
    Python wrapper for `TwoCompartmentIvPkModel` (IV bolus, 4 params: CL, V1, V2, Q).
    """

    def __init__(self, times, y, *, dose, error_model="additive", sigma=0.05, sigma_add=None, lloq=None, lloq_policy="censored") -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

    def predict(self, params) -> list[float]: ...

class TwoCompartmentOralPkModel:
    """
    Python wrapper for `TwoCompartmentOralPkModel` (oral, 5 params: CL, V1, V2, Q, Ka).
    """

    def __init__(self, times, y, *, dose, bioavailability=1.0, error_model="additive", sigma=0.05, sigma_add=None, lloq=None, lloq_policy="censored") -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

    def predict(self, params) -> list[float]: ...

class ThreeCompartmentIvPkModel:
    """
    Python wrapper for `ThreeCompartmentIvPkModel` (IV bolus, 6 params: CL, V1, Q2, V2, Q3, V3).
    """

    def __init__(self, times, y, *, dose, error_model="additive", sigma=0.05, sigma_add=None, lloq=None, lloq_policy="censored") -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

    def predict(self, params) -> list[float]: ...

class ThreeCompartmentOralPkModel:
    """
    Python wrapper for `ThreeCompartmentOralPkModel` (oral, 7 params: CL, V1, Q2, V2, Q3, V3, Ka).
    """

    def __init__(self, times, y, *, dose, bioavailability=1.0, error_model="additive", sigma=0.05, sigma_add=None, lloq=None, lloq_policy="censored") -> None: ...

    def n_params(self) -> int: ...

    def dim(self) -> int: ...

    def nll(self, params) -> float: ...

    def grad_nll(self, params) -> list[float]: ...

    def parameter_names(self) -> list[str]: ...

    def suggested_init(self) -> list[float]: ...

    def suggested_bounds(self) -> list[tuple[float, float]]: ...

    def predict(self, params) -> list[float]: ...

class MaximumLikelihoodEstimator:
    """
    Python wrapper for MaximumLikelihoodEstimator.

    `method='auto'` fits the GLMs (linear, logistic, Poisson, negative binomial, Gamma, Tweedie, ordinal) by Newton steps on their exact Hessian and every other model by L-BFGS; `method='lbfgs'` takes L-BFGS for every model.
    """

    def __init__(self, *, max_iter=1000, tol=1e-6, m=0, smooth_bounds=False, method='auto') -> None: ...

    def fit(self, model, *, data=None, init_pars=None) -> FitResult:
        """
        Fit any supported model (generic `LogDensityModel`) using MLE.

        `data=` is only supported for `HistFactoryModel` (it overrides the main-bin observations).
        `init_pars=` overrides the model's default initial parameters (warm start); an entry outside its
        bounds is clamped onto them, with a RuntimeWarning.
        """

    def fit_minimum(self, model, *, data=None, init_pars=None, bounds=None) -> FitMinimumResult:
        """
        Minimize NLL and return the fast-path optimizer result (no covariance/Hessian).

        This is the recommended entrypoint for profile likelihood scans and conditional fits.
        `data=` is only supported for `HistFactoryModel` (it overrides the main-bin observations).
        `init_pars=` overrides the model's default initial parameters (warm start); an entry outside its
        bounds is clamped onto them, with a RuntimeWarning.
        `bounds=` (HistFactoryModel only) overrides the parameter bounds; fix a parameter by clamping it to (value, value).
        """

    def fit_batch(self, models_or_model, datasets=None) -> list[FitResult]:
        """
        Fit several models in parallel on the worker pool.

        Two call forms:
        - fit_batch(models): a list of models, each with its own observations;
        - fit_batch(model, datasets): a HistFactoryModel with a list of observation vectors.

        Lists must be homogeneous (one supported model type); `datasets=` is only supported for HistFactoryModel.
        """

    def ranking(self, model) -> list[dict]:
        """
        Compute nuisance-parameter ranking (impact on POI).

        Returns a list of dicts with keys: name, delta_mu_up, delta_mu_down, pull, constraint.
        """

    def fit_toys(self, model, params, *, n_toys=1000, seed=42) -> list[FitResult]:
        """Generate Poisson toy pseudo-experiments and fit each in parallel."""

    def q0_like_loss_and_grad_nominal(self, model, *, channel, sample, nominal) -> tuple[float, list[float]]:
        """
        Discovery-style `q0` and gradient w.r.t. one sample's nominal yields (main bins).

        This mutates the provided `HistFactoryModel` in place by overriding the specified sample's
        nominal yields before computing the profiled test statistic. The overridden sample must have
        only multiplicative modifiers (NormFactor/NormSys/Lumi). Meant for training-loop use with one
        reused model instance.
        """

    def qmu_like_loss_and_grad_nominal(self, model, *, mu_test, channel, sample, nominal) -> tuple[float, list[float]]:
        """
        Upper-limit-style `q_mu` and gradient w.r.t. one sample's nominal yields (main bins).

        This mutates the provided `HistFactoryModel` in place by overriding the specified sample's
        nominal yields before computing the profiled test statistic. The overridden sample must have
        only multiplicative modifiers (NormFactor/NormSys/Lumi). Meant for training-loop use with one
        reused model instance.
        """

class FitResult:
    """Python wrapper for FitResult"""

    @property
    def parameters(self) -> list[float]: ...

    @property
    def uncertainties(self) -> list[float]: ...

    @property
    def nll(self) -> float: ...

    @property
    def converged(self) -> bool: ...

    @property
    def n_iter(self) -> int: ...

    @property
    def n_fev(self) -> int: ...

    @property
    def n_gev(self) -> int: ...

    @property
    def termination_reason(self) -> str: ...

    @property
    def final_grad_norm(self) -> float: ...

    @property
    def initial_nll(self) -> float: ...

    @property
    def n_active_bounds(self) -> int: ...

    @property
    def edm(self) -> float: ...

    @property
    def warnings(self) -> list[str]: ...

    @property
    def knot_uncertainties(self) -> list[tuple[int, float, float]]:
        """
        (index, below, above) for each parameter left on a knot of the NLL (where its slope jumps): the standard deviations from the curvature below and above the knot.
        """

    @property
    def bestfit(self) -> list[float]:
        """Alias: `bestfit` (pyhf-style)."""

    @property
    def twice_nll(self) -> float:
        """Alias: `twice_nll = 2 * nll` (pyhf-style)."""

    @property
    def success(self) -> bool:
        """Alias: `success` (pyhf-style)."""

    @property
    def n_evaluations(self) -> int:
        """
        Backward-compatibility alias of `n_iter`: historically this held the minimiser's iteration count.
        """

class FitMinimumResult:
    """
    Python wrapper for OptimizationResult (fast-path: no covariance/Hessian).
    """

    @property
    def parameters(self) -> list[float]: ...

    @property
    def nll(self) -> float:
        """Objective value at the minimum (NLL for likelihood models)."""

    @property
    def converged(self) -> bool: ...

    @property
    def n_iter(self) -> int: ...

    @property
    def n_fev(self) -> int: ...

    @property
    def n_gev(self) -> int: ...

    @property
    def message(self) -> str:
        """Termination message from the optimizer."""

    @property
    def initial_nll(self) -> float:
        """Objective value at the initial point (before optimisation)."""

    @property
    def final_gradient(self) -> list[float] | None:
        """Final gradient vector (None for gradient-free paths)."""

    @property
    def edm(self) -> float:
        """
        Estimated Distance to Minimum (EDM = g^T H^{-1} g). NaN if unavailable.
        """

    @property
    def bestfit(self) -> list[float]:
        """Alias: `bestfit` (pyhf-style)."""

    @property
    def twice_nll(self) -> float:
        """Alias: `twice_nll = 2 * nll` (pyhf-style)."""

    @property
    def success(self) -> bool:
        """Alias: `success` (pyhf-style)."""

def fault_tree_mc(spec, n_scenarios, *, seed=42, device='cpu', chunk_size=0) -> dict:
    """
    Run Monte Carlo fault-tree simulation.

    Args:
        spec: a dict with the keys "components", "nodes", "top_event".
        n_scenarios: the number of Monte Carlo scenarios, at least 1.
        seed: the generator seed, for reproducibility.
        device: cpu, cuda or metal.
        chunk_size: scenarios per batch, 0 for the backend default of 10_000_000 on the CPU and 1_000_000 on a GPU.

    Returns:
        A dict with p_failure, se, ci_lower, ci_upper, component_importance and further keys.
    """

def fault_tree_mc_ce_is(spec, *, n_per_level=10000, elite_fraction=0.01, max_levels=20, q_max=0.99, seed=42) -> dict:
    """
    Cross-Entropy Importance Sampling for fault-tree MC (all failure modes).

    Returns:
        A dict with p_failure, se, ci_lower, ci_upper, n_levels, n_total_scenarios, final_proposal,
        coefficient_of_variation, wall_time_s and:
        proposal: the final stage's proposal: 'nominal' (no level ran: plain Monte Carlo), 'tuned' (the
            tuned proposal alone), 'tuned_with_cut_sets' (mixed with the minimal cut sets, listed where the
            tree has at most 2048), 'tuned_with_tree_cut_sets' (mixed with cut sets drawn through the tree,
            past that, where the children of every AND lie on disjoint components) or 'tuned_with_nominal'
            (mixed with the nominal distribution otherwise).
        effective_sample_size: (sum w)^2 / sum w^2 over the final stage's hits, 0 without a hit.
    """

def profile_ci_py(model, fit_result, *, param_idx=None, chi2_level=3.841, tol=0.0001):
    """
    Profile likelihood CI for any posterior model.

    `tol` is absolute, in the parameter's units: each end found by bisection lies within tol / 2 of where the statistic crosses `chi2_level`. An interval not wider than `tol` is refused, its ends unresolved.

    `fit_result` gives the free minimum the statistic is measured from. For a HistFactoryModel it is where the free minimum is looked for: the free fit runs again from its point, and a conditional fit of the search that ends below the free minimum restarts the free fit from there, the search running again from the lower minimum; a minimum below fit_result.nll (by more than the fits' tolerance) wins, so the interval is the one `profile_scan` crosses whichever fit of the model was given, and the result's `mle` is then the parameter at that lower minimum, not fit_result.parameters[param_idx].
    """

def beta_binomial_design_analyze_json(spec_json, observed_json): ...

def beta_binomial_design_operating_characteristics_json(spec_json): ...

def beta_binomial_design_posterior_predictive_json(spec_json, observed_json): ...

def beta_binomial_design_prior_sensitivity_json(spec_json, observed_json, campaign_json): ...

def beta_binomial_design_report_json(spec_json, observed_json, campaign_json): ...

def beta_binomial_design_report_markdown(report_json): ...

def normal_normal_design_analyze_json(spec_json, observed_json): ...

def normal_normal_design_operating_characteristics_json(spec_json): ...

def normal_normal_design_posterior_predictive_json(spec_json, observed_json): ...

def normal_normal_design_prior_sensitivity_json(spec_json, observed_json, campaign_json): ...

def normal_normal_design_report_json(spec_json, observed_json, campaign_json): ...

def normal_normal_design_report_markdown(report_json): ...

def average_be(test_values, ref_values, *, alpha=0.05, limits=..., design="2x2"):
    """
    Average bioequivalence (TOST) analysis from paired log-scale observations.

    Constructs a 2x2 crossover BeData from paired test/reference observations
    and runs the Two One-Sided Tests (TOST) procedure.
    """

def be_power(n_total, *, cv=0.30, gmr=0.95, alpha=0.05, design="2x2"):
    """Compute power of a bioequivalence study for a given total sample size."""

def be_sample_size(*, cv=0.30, gmr=0.95, target_power=0.80, alpha=0.05, design="2x2"):
    """
    Compute minimum sample size to achieve target power for a bioequivalence study.
    """

def simulate_trial(*, n_subjects, dose, obs_times, pk_model="1cpt_oral", theta, omega, sigma, error_model="proportional", bioavailability=1.0, seed=42):
    """Simulate a single clinical trial with population PK parameters."""

def map_estimate(model, priors, *, max_iter=1000, tol=1e-8, compute_se=True, init=None):
    """
    Maximum-a-posteriori estimate of a model under normal priors.

    priors: one (center, width) pair per parameter, in the model's parameter order, each a
    normal prior N(center, width) on the parameter's own scale (its kernel
    -0.5 ((x - center) / width)^2 is added to the log likelihood); center must be finite and
    width finite and > 0. The negative log posterior is minimised inside the model's bounds
    from init (default: the model's start values), with at most max_iter iterations to the
    tolerance tol. A category the data separate leaves an end point on a nearly flat slope:
    it is followed to the mode the prior sets there, or reported not converged.

    Returns a dict: params (the mode), se (standard errors from the curvature of the
    negative log posterior, None when compute_se is False or the curvature is unusable),
    nll_posterior (the minimised objective), nll (the model's own nll at the mode),
    log_prior (the sum of the prior kernels there), n_iter, converged, param_names, and
    shrinkage ((map - mle) / mle per parameter, map - mle where the fit's value is near 0;
    None when the maximum-likelihood fit fails).
    """

def ads_cuped_adjust(control_outcomes, control_covariates, variant_outcomes, variant_covariates, *, covariate_name=None, covariate_timing=None, covariate_source_dataset=None, pre_treatment_only=True) -> dict:
    """
    CUPED adjustment of a two-arm experiment with one pre-treatment covariate.
    """

def ads_cure_adjust(control_outcomes, control_covariates, variant_outcomes, variant_covariates, *, covariate_names=None, covariate_timings=None, covariate_source_datasets=None, pre_treatment_only=True) -> dict:
    """
    CURE regression adjustment of a two-arm experiment with pre-treatment covariates.
    """

def render_viz(artifact_json: str, kind: str, format: str = 'svg', config_yaml: str | None = None, dpi: int | None = None) -> bytes:
    """
    Native visualisation renderer: draws a plot artifact and returns the figure as bytes in the requested format (svg, pdf or png).
    """

PyModel: TypeAlias = HistFactoryModel

PyFitResult: TypeAlias = FitResult

PyFitMinimumResult: TypeAlias = FitMinimumResult

__all__: list = ['__version__', 'from_pyhf', 'workspace_audit', 'workspace_combine', 'measurement_combine_build_spec_json', 'measurement_combine_build_spec_from_manifest_json', 'measurement_combine_json', 'measurement_combine_calibrate_json', 'measurement_combine_calibrate_study_json', 'measurement_combine_scenario_study_json', 'measurement_combine_calibration_campaign_json', 'measurement_combine_solver_parity_scenario_study_json', 'measurement_combine_solver_parity_calibration_campaign_json', 'measurement_combine_solver_parity_scenario_study_reports_json', 'measurement_combine_solver_parity_calibration_campaign_reports_json', 'measurement_combine_solver_parity_scenario_study_markdown', 'measurement_combine_solver_parity_calibration_campaign_markdown', 'measurement_combine_solver_parity_scenario_study_summary_json', 'measurement_combine_solver_parity_scenario_study_summary_markdown', 'measurement_combine_solver_parity_calibration_campaign_summary_json', 'measurement_combine_solver_parity_calibration_campaign_summary_markdown', 'measurement_combine_calibration_campaign_summary_json', 'measurement_combine_calibration_campaign_summary_markdown', 'measurement_combine_calibration_campaign_brief_json', 'measurement_combine_calibration_campaign_brief_markdown', 'measurement_combine_calibration_campaign_family_report_json', 'measurement_combine_calibration_campaign_family_report_markdown', 'measurement_combine_calibration_campaign_family_matrix_json', 'measurement_combine_calibration_campaign_family_matrix_markdown', 'measurement_combine_calibration_campaign_portfolio_json', 'measurement_combine_calibration_campaign_portfolio_markdown', 'measurement_combine_calibration_campaign_portfolio_stability_json', 'measurement_combine_calibration_campaign_portfolio_stability_markdown', 'workspace_prune', 'workspace_rename', 'workspace_sorted', 'workspace_digest', 'workspace_to_xml', 'simplemodel_uncorrelated', 'simplemodel_correlated', 'apply_patchset', 'from_histfactory', 'histfactory_bin_edges_by_channel', 'read_root_histogram', '_read_root_histogram_bytes', 'fit', 'map_fit', 'fit_batch', 'fit_toys', 'set_eval_mode', 'set_threads', 'get_eval_mode', 'has_accelerate', 'has_cuda', 'has_metal', 'asimov_data', 'poisson_toys', 'ranking', 'lsoda', 'lsoda_callback', 'forward_sensitivity_solve', 'forward_sensitivity_solve_callback', 'rk4_linear', 'rk4_linear_dde', 'ols_fit', 'hypotest', 'hypotest_toys', 'profile_scan', 'upper_limit', 'upper_limits', 'sample', 'sample_walnuts', 'sample_mams', 'cls_curve', 'ads_hill', 'ads_adstock_geometric', 'kalman_filter', 'kalman_smooth', 'kalman_em', 'kalman_forecast', 'kalman_simulate', 'garch11_fit', 'sv_logchi2_fit', 'egarch11_fit', 'gjr_garch11_fit', 'emax_predict', 'emax_nll', 'sigmoid_emax_predict', 'sigmoid_emax_nll', 'idr_simulate', 'idr_nll', 'cumulative_incidence', 'gray_test', 'fine_gray_fit', 'ode_pk_solve', 'ode_pk_nll_py', 'panel_fe', 'did', 'event_study', 'iv_2sls', 'aipw_ate', 'rosenbaum_bounds', 'nlme_foce', 'nlme_saem', 'bootstrap_nlme', 'pk_vpc', 'pk_gof', 'pk_npde', 'read_nonmem', 'read_xpt', 'write_xpt', 'xpt_to_nonmem', 'scm', 'kaplan_meier', 'log_rank_test', 'churn_generate_data', 'churn_retention', 'churn_risk_model', 'churn_uplift', 'churn_diagnostics', 'churn_cohort_matrix', 'churn_compare', 'churn_uplift_survival', 'churn_bootstrap_hr', 'churn_ingest', 'from_arrow_ipc', 'from_parquet', 'from_parquet_with_modifiers', 'to_arrow_yields_ipc', 'to_arrow_params_ipc', 'HistFactoryModel', 'UnbinnedModel', 'HybridModel', 'Posterior', 'BetaBinomialModel', 'DelayCorrectionModel', 'KalmanModel', 'GaussianMeanModel', 'FunnelModel', 'FunnelNcpModel', 'StdNormalModel', 'LinearRegressionModel', 'LogisticRegressionModel', 'OrderedLogitModel', 'OrderedProbitModel', 'PoissonRegressionModel', 'NegativeBinomialRegressionModel', 'GammaRegressionModel', 'TweedieRegressionModel', 'GevModel', 'GpdModel', 'EightSchoolsModel', 'meta_fixed', 'meta_random', 'chain_ladder', 'mack_chain_ladder', 'ComposedGlmModel', 'LmmMarginalModel', 'ExponentialSurvivalModel', 'WeibullSurvivalModel', 'LogNormalAftModel', 'CoxPhModel', 'IntervalCensoredWeibullModel', 'IntervalCensoredWeibullAftModel', 'IntervalCensoredExponentialModel', 'IntervalCensoredLogNormalModel', 'OneCompartmentOralPkModel', 'OneCompartmentOralPkNlmeModel', 'TwoCompartmentIvPkModel', 'TwoCompartmentOralPkModel', 'ThreeCompartmentIvPkModel', 'ThreeCompartmentOralPkModel', 'MaximumLikelihoodEstimator', 'FitResult', 'FitMinimumResult', 'fault_tree_mc', 'fault_tree_mc_ce_is', 'profile_ci_py', 'beta_binomial_design_analyze_json', 'beta_binomial_design_operating_characteristics_json', 'beta_binomial_design_posterior_predictive_json', 'beta_binomial_design_prior_sensitivity_json', 'beta_binomial_design_report_json', 'beta_binomial_design_report_markdown', 'normal_normal_design_analyze_json', 'normal_normal_design_operating_characteristics_json', 'normal_normal_design_posterior_predictive_json', 'normal_normal_design_prior_sensitivity_json', 'normal_normal_design_report_json', 'normal_normal_design_report_markdown', 'average_be', 'be_power', 'be_sample_size', 'simulate_trial', 'map_estimate', 'ads_cuped_adjust', 'ads_cure_adjust', 'render_viz', 'PyModel', 'PyFitResult', 'PyFitMinimumResult']
