"""Faults the harness finds on today's code that another family's mend is about to remove, and
the reproducers the harness must keep catching.

KNOWN_FAILURES: callable -> (family, outcome, the drawn call). Its test is an expected failure
(not strict): the entry goes when the family's mend lands.

REPRODUCERS: calls that once ended in a fault, run on every test run: (id, callable, args,
kwargs, family of the mend still to land or None)."""
import json

import numpy as np

import hostile_values as hv
from hostile_draw import _replace

KNOWN_FAILURES = {
}


def _bb_design(alpha, beta):
    doc = json.loads(hv.BB_DESIGN)
    doc["control_prior"] = {"alpha": alpha, "beta": beta}
    return json.dumps(doc)


def _edited(text, path, value):
    return json.dumps(_replace(json.loads(text), path, value))


_REPLICATES = ("simulation", "n_replicates")
_RAGGED_CORR = _edited(hv.COMBINATION, ("systematics", 0, "corr"), [[1.0], [1.0, 2.0]])


# Half a million pulls rows: a figure far beyond the largest PNG, once drawn for 8 s before
# the raster refused it.
_PULLS = json.dumps({"schema_version": "pulls_v1",
                     "meta": {"tool": "korvalis", "tool_version": "0.1", "created_unix_ms": 1,
                              "parity_mode": {"threads": 1, "stable_ordering": True}},
                     "entries": [{"name": "alpha_%d" % i, "kind": "nuisance", "pull": 0.1, "constraint": 0.9}
                                 for i in range(5 * 10 ** 5)]})
_PK = dict(doses=[100.0], theta=hv.PK_THETA)
_NLME = dict(doses=[100.0], theta_init=hv.PK_THETA, omega_init=[0.3] * 3)
_ROWS = (hv.TIMES, hv.PK_Y, hv.SUBJECT, 4)
_ODE = ([0.0], [100.0], ["iv"], [0.5, 1.0, 3.0])
REPRODUCERS = [
    ("simulate_trial-n_subjects-2**62", "simulate_trial", (),
     dict(n_subjects=2 ** 62, dose=100.0, obs_times=[1.0], theta=hv.PK_THETA, omega=[0.1] * 3, sigma=0.1),
     None),
    ("nlme_foce-imp_n_samples-2**60", "nlme_foce", _ROWS, dict(method="imp", imp_n_samples=2 ** 60, **_NLME),
     None),
    ("ordered_logit-n_levels-2**62", "OrderedLogitModel.__init__", (hv.X, [0, 1, 2, 1, 0, 2, 1, 0]),
     dict(n_levels=2 ** 62), None),
    ("ordered_probit-n_levels-2**62", "OrderedProbitModel.__init__", (hv.X, [0, 1, 2, 1, 0, 2, 1, 0]),
     dict(n_levels=2 ** 62), None),
    ("beta_prior-1e20-1", "beta_binomial_design_analyze_json", (_bb_design(1e20, 1.0), hv.BB_OBSERVED), {},
     None),
    ("beta_prior-1e308-1e308", "beta_binomial_design_analyze_json", (_bb_design(1e308, 1e308), hv.BB_OBSERVED), {},
     None),
    ("beta_prior-1e308-1e308-oc", "beta_binomial_design_operating_characteristics_json",
     (_bb_design(1e308, 1e308),), {}, None),
    ("pk_vpc-ragged-omega", "pk_vpc", _ROWS, dict(omega_matrix=[[0.04], [0.0]], n_sim=10, **_PK), None),
    # the replicate quantiles of a million bins: a MemoryError from the first block of 13107
    # replicates' summaries (3.1e11 bytes), and 2.4e12 bytes kept for the bands
    ("pk_vpc-n_bins-10**6-n_sim-10**5", "pk_vpc", _ROWS,
     dict(omega_matrix=hv.OMEGA3, n_bins=10 ** 6, n_sim=10 ** 5, **_PK), None),
    ("pk_npde-ragged-omega", "pk_npde", _ROWS, dict(omega_matrix=[[0.04], [0.0]], n_sim=10, **_PK), None),
    ("nlme_foce-ragged-omega", "nlme_foce", _ROWS, dict(omega_matrix=[[0.04], [0.0]], **_NLME), None),
    ("nlme_saem-ragged-omega", "nlme_saem", _ROWS, dict(omega_matrix=[[0.04], [0.0]], n_burn=5, n_iter=5, **_NLME),
     None),
    ("bb_oc-n_replicates-2**62", "beta_binomial_design_operating_characteristics_json",
     (_edited(hv.BB_DESIGN, _REPLICATES, 2 ** 62),), {}, None),
    ("bb_predictive-n_replicates-2**62", "beta_binomial_design_posterior_predictive_json",
     (_edited(hv.BB_DESIGN, _REPLICATES, 2 ** 62), hv.BB_OBSERVED), {}, None),
    ("nn_oc-n_replicates-2**64-1", "normal_normal_design_operating_characteristics_json",
     (_edited(hv.NN_DESIGN, _REPLICATES, 2 ** 64 - 1),), {}, None),
    ("nn_predictive-n_replicates-2**62", "normal_normal_design_posterior_predictive_json",
     (_edited(hv.NN_DESIGN, _REPLICATES, 2 ** 62), hv.NN_OBSERVED), {}, None),
    ("combine-ragged-corr", "measurement_combine_json", (_RAGGED_CORR,), {}, None),
    ("scenario_study-ragged-corr", "measurement_combine_scenario_study_json", (_RAGGED_CORR, hv.SCENARIOS), {},
     None),
    ("combine-error_on_error-1e-320", "measurement_combine_json",
     (_edited(hv.COMBINATION, ("systematics", 0, "error_on_error"), 1e-320),), {}, None),
    ("manifest-dev-zero", "measurement_combine_build_spec_from_manifest_json", ("/dev/zero",), {}, None),
    ("write_xpt-empty-dataset", "write_xpt", ("/dev/null", [{}]), {}, None),
    ("ode_pk_nll-nan-dose", "ode_pk_nll_py", ("transit_1cpt", [1, 2.0, 3.0, 20.0], [0.0], [float("nan")], ["iv"],
                                               [1.0], [1.0]), {}, None),
    ("idr_simulate-max_effect-2**64", "idr_simulate",
     ("inhibit_production", 1.0, 2 ** 64, 2 ** 64, 1.0, [0.0, 1.0], [1.0, 1.0], [0.5]), {}, None),
    ("churn_uplift_survival-trim-1e20", "churn_uplift_survival",
     ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [True] * 6, [1, 0] * 3), dict(horizon=1e20, trim=1e20), None),
    ("ode_pk_solve-n_transit-2**62", "ode_pk_solve", ("transit_1cpt", [2 ** 62, 2.0, 3.0, 20.0]) + _ODE, {}, None),
    ("ode_pk_solve-obs_times-1e20", "ode_pk_solve", ("transit_1cpt", [1, 2.0, 3.0, 20.0]) + _ODE[:3] + ([1e20],), {},
     None),
    ("q0_like-nominal-2d", "MaximumLikelihoodEstimator.q0_like_loss_and_grad_nominal", (hv.MODEL,),
     dict(channel="ch", sample="sig", nominal=np.array([[5.0, 10.0, 3.0]])), None),
    ("q0_like-nominal-1e20", "MaximumLikelihoodEstimator.q0_like_loss_and_grad_nominal", (hv.MODEL,),
     dict(channel="ch", sample="sig", nominal=[1e20] * 3), None),
    ("eight_schools-empty", "EightSchoolsModel.__init__", ([], []), {}, None),
    ("iv_2sls-no-endogenous", "iv_2sls", (hv.Y, [1.0] * hv.N, 1, [], 0, [r[1] for r in hv.X], 1), {}, None),
    ("render_viz-pulls-png-5*10**5-rows", "render_viz", (_PULLS, "pulls", "png"), {}, None),
    # a statistical variance of 1e-30 beside 0.04: the combination itself was found, its toys
    # refused with a text that named no argument ("matrix must be positive semidefinite")
    ("calibrate-stat-variance-1e-30", "measurement_combine_calibrate_json",
     (_edited(hv.COMBINATION, ("stat_covariance", 1, 1), 1e-30),), {}, None),
]
