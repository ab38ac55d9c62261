"""Faults the harness finds on today's code that another family's mend is about to remove, and
the reproducers the harness must keep catching.

KNOWN_FAILURES: callable -> (family, outcome, the drawn call). Its test is an expected failure
(not strict): the entry goes when the family's mend lands.

REPRODUCERS: calls that once ended in a fault, run on every test run: (id, callable, args,
kwargs, family of the mend still to land or None)."""
import json

import hostile_values as hv

KNOWN_FAILURES = {
    "measurement_combine_build_spec_from_manifest_json": (
        "combination", "bare MemoryError()", "('/dev/zero',): the manifest is read whole, without a size bound"),
    "hypotest": (
        "HistFactory", "ValueError naming no argument: Parameter bounds must satisfy lo <= hi without NaN, got "
        "(NaN, NaN) for parameter 0", "(nan, <HistFactoryModel>)"),
    "from_parquet_with_modifiers": (
        "HEP file readers", "ValueError naming neither path: Parquet ingest failed: IO error: not a regular file",
        "('<dir>/zero' -> /dev/zero, '/dev/zero')"),
    "bootstrap_nlme": (
        "pharmacometrics", "bare MemoryError()", "(times, y, subject_idx, 2147483647, doses=[100.0], ...)"),
}


def _bb_design(alpha, beta):
    doc = json.loads(hv.BB_DESIGN)
    doc["control_prior"] = {"alpha": alpha, "beta": beta}
    return json.dumps(doc)


_PK = dict(doses=[100.0], theta=hv.PK_THETA)
_NLME = dict(doses=[100.0], theta_init=hv.PK_THETA, omega_init=[0.3] * 3)
_ROWS = (hv.TIMES, hv.PK_Y, hv.SUBJECT, 4)
REPRODUCERS = [
    ("simulate_trial-n_subjects-2**62", "simulate_trial", (),
     dict(n_subjects=2 ** 62, dose=100.0, obs_times=[1.0], theta=hv.PK_THETA, omega=[0.1] * 3, sigma=0.1),
     "pharmacometrics"),
    ("nlme_foce-imp_n_samples-2**60", "nlme_foce", _ROWS, dict(method="imp", imp_n_samples=2 ** 60, **_NLME),
     "pharmacometrics"),
    ("ordered_logit-n_levels-2**62", "OrderedLogitModel.__init__", (hv.X, [0, 1, 2, 1, 0, 2, 1, 0]),
     dict(n_levels=2 ** 62), None),
    ("ordered_probit-n_levels-2**62", "OrderedProbitModel.__init__", (hv.X, [0, 1, 2, 1, 0, 2, 1, 0]),
     dict(n_levels=2 ** 62), None),
    ("beta_prior-1e20-1", "beta_binomial_design_analyze_json", (_bb_design(1e20, 1.0), hv.BB_OBSERVED), {},
     "design"),
    ("beta_prior-1e308-1e308", "beta_binomial_design_analyze_json", (_bb_design(1e308, 1e308), hv.BB_OBSERVED), {},
     "design"),
    ("beta_prior-1e308-1e308-oc", "beta_binomial_design_operating_characteristics_json",
     (_bb_design(1e308, 1e308),), {}, "design"),
    ("pk_vpc-ragged-omega", "pk_vpc", _ROWS, dict(omega_matrix=[[0.04], [0.0]], n_sim=10, **_PK), None),
    ("pk_npde-ragged-omega", "pk_npde", _ROWS, dict(omega_matrix=[[0.04], [0.0]], n_sim=10, **_PK), None),
    ("nlme_foce-ragged-omega", "nlme_foce", _ROWS, dict(omega_matrix=[[0.04], [0.0]], **_NLME), None),
    ("nlme_saem-ragged-omega", "nlme_saem", _ROWS, dict(omega_matrix=[[0.04], [0.0]], n_burn=5, n_iter=5, **_NLME),
     None),
    ("manifest-dev-zero", "measurement_combine_build_spec_from_manifest_json", ("/dev/zero",), {}, "combination"),
]
