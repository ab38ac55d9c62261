"""nlme_foce: the theophylline data against R's nlme (tests/python/pharma/data/theoph_nlme.R and
its stored output), the method/model dispatch with its messages, the data checks that run before
any fit, and hostile arguments."""

import contextlib
import json
import math
import pathlib
import re
import warnings

import numpy as np
import pytest

import korvalis._core as core

DATA = pathlib.Path(__file__).parent / "data" / "theoph_nlme.json"
MODEL_SIZES = {"1cpt_iv": 2, "1cpt_oral": 3, "2cpt_iv": 4, "2cpt_oral": 5, "3cpt_iv": 6, "3cpt_oral": 7}
UNKNOWN_MODEL = ("Unknown model '{}'. Supported: '1cpt_iv', '1cpt_oral', '2cpt_iv', '2cpt_oral', '3cpt_iv', "
                 "'3cpt_oral'.")


@pytest.fixture(scope="module")
def theoph():
    d = json.loads(DATA.read_text())
    subj = d["subject"]
    ids = sorted(set(subj))
    idx = [ids.index(s) for s in subj]
    doses = [d["dose_total"][subj.index(s)] for s in ids]
    return d, idx, doses


def theoph_kwargs(theoph, **over):
    d, idx, doses = theoph
    kw = dict(model="1cpt_oral", method="focei", doses=doses, error_model="additive", sigma=1.0,
              theta_init=[3.0, 30.0, 1.5], omega_init=[0.3, 0.3, 0.3], diagonal_omega=True)
    kw.update(over)
    return (d["time"], d["conc"], idx, 12), kw


@pytest.fixture(scope="module")
def theoph_focei(theoph):
    args, kw = theoph_kwargs(theoph)
    return core.nlme_foce(*args, **kw)


def test_theophylline_matches_nlme(theoph, theoph_focei):
    d = theoph[0]
    r = theoph_focei
    assert list(r) == ["theta", "omega", "omega_matrix", "correlation", "eta", "ofv", "converged", "n_iter", "sigma",
                       "sigma_init", "sigma_prop", "covariance_step", "imp"]
    assert r["converged"] and r["imp"] is None and r["sigma_init"] == 1.0 and r["sigma_prop"] is None
    ref = np.exp(d["ln_theta"])
    assert r["theta"][0] == pytest.approx(ref[0], rel=0.05)
    assert r["theta"][1] == pytest.approx(ref[1], rel=0.05)
    assert r["theta"][2] == pytest.approx(ref[2], rel=0.15)
    assert r["sigma"] == pytest.approx(d["sigma"], rel=0.10)
    assert r["ofv"] == pytest.approx(-2 * d["loglik"], abs=5.0)
    assert len(r["eta"]) == 12 and all(len(e) == 3 for e in r["eta"])
    assert np.allclose(r["correlation"], np.eye(3))
    cs = r["covariance_step"]
    assert cs["parameter_names"] == ["theta_0", "theta_1", "theta_2", "omega_sd_0", "omega_sd_1", "omega_sd_2",
                                     "sigma_add"]
    for k in (0, 1):
        assert cs["rse_pct"][k] / 100 == pytest.approx(d["se_ln_theta"][k], rel=0.30)


@pytest.mark.skipif(not hasattr(core, "_test_nlme_fit_1cpt"), reason="needs a test build")
def test_same_fit_as_the_engine_and_foce_equals_focei(theoph, theoph_focei):
    d, idx, doses = theoph
    hook = core._test_nlme_fit_1cpt(d["time"], d["conc"], idx, 12, doses, 1.0, "additive", 1.0, 0.0,
                                    [3.0, 30.0, 1.5], np.diag([0.09] * 3).tolist(), {"diagonal_omega": True})
    for key in ("theta", "omega", "eta", "ofv", "sigma", "n_iter"):
        assert theoph_focei[key] == hook[key]
    # "foce" and "focei" name the same fit; the interaction is the keyword's alone.
    args, kw = theoph_kwargs(theoph, method="FOCE")
    assert core.nlme_foce(*args, **kw) == theoph_focei
    args, kw = theoph_kwargs(theoph, method="foce", interaction=False)
    plain = core.nlme_foce(*args, **kw)
    args, kw = theoph_kwargs(theoph, method="focei", interaction=False)
    assert core.nlme_foce(*args, **kw) == plain
    assert plain["ofv"] != theoph_focei["ofv"]


def test_methods_dispatch(theoph):
    short = dict(max_outer_iter=3, its_max_iter=3, imp_n_iter=2, imp_n_samples=20)
    # Under these words the FOCE iteration once ran with other settings and gave FOCEI's
    # numbers: first-order and two-stage estimation are refused, not imitated.
    for method in ("Its", "fo", "FO"):
        args, kw = theoph_kwargs(theoph, method=method, **short)
        with pytest.raises(ValueError) as info:
            core.nlme_foce(*args, **kw)
        assert str(info.value) == (f"Validation error: method '{method.lower()}' is not offered: use 'foce', "
                                   "'focei' or 'imp'.")
    args, kw = theoph_kwargs(theoph, method="imp", **short)
    r = core.nlme_foce(*args, **kw)
    assert list(r["imp"]) == ["ofv_trace", "ess_fraction_trace", "max_weight_trace"]
    assert core.nlme_foce(*args, **kw) == r  # seeded
    # Two-compartment focei gives no covariance step.
    args, kw = theoph_kwargs(theoph, model="2cpt_oral", theta_init=[3.0, 30.0, 1.0, 10.0, 1.5],
                             omega_init=[0.3] * 5, max_outer_iter=2)
    assert core.nlme_foce(*args, **kw)["covariance_step"] is None


def tiny(**over):
    kw = dict(model="1cpt_iv", doses=[100.0], theta_init=[1.0, 10.0], omega_init=[0.3, 0.3], max_outer_iter=1)
    kw.update(over)
    return ([0.5, 1.0, 0.5, 1.0], [8.0, 6.0, 9.0, 7.0], [0, 0, 1, 1], 2), kw


@pytest.mark.parametrize("over, exc, text", [
    (dict(model="1CPT_IV"), ValueError, UNKNOWN_MODEL.format("1CPT_IV")),
    (dict(model=" 1cpt_iv"), ValueError, UNKNOWN_MODEL.format(" 1cpt_iv")),
    (dict(method="sa"), ValueError, "Validation error: Unknown method 'sa'. Supported: 'foce', 'focei', 'imp'."),
    (dict(method="SAEM"), ValueError, "Validation error: Unknown method 'saem'."),
    (dict(theta_init=[1.0]), ValueError, "model '1cpt_iv' requires 2 theta parameters, got 1"),
    (dict(omega_init=[0.3] * 3), ValueError, "model '1cpt_iv' requires 2 omega_init values, got 3"),
    (dict(omega_init=[0.0, 0.3]), ValueError, "Validation error: omega SD[0] must be > 0, got 0"),
    # Held or free, an SD of 0 or below is no Omega the objective can invert (it was held at 1e-10).
    (dict(omega_init=[0.3, 0.0], omega_fixed=[False, True]), ValueError,
     "Validation error: omega SD[1] must be > 0, got 0"),
    (dict(omega_init=[-0.2, 0.3], omega_fixed=[True, False], method="imp"), ValueError,
     "Validation error: omega SD[0] must be > 0, got -0.2"),
    (dict(error_model="gaussian"), ValueError, None),
    (dict(error_model="combined"), ValueError, None),
    (dict(doses=[100.0, 90.0, 80.0]), ValueError, "Validation error: doses length 3 != n_subjects 2"),
    (dict(doses=[]), ValueError, "Validation error: doses length 0 != n_subjects 2"),
    (dict(omega_matrix=[[0.09, 0.0, 0.0], [0.0, 0.09, 0.0], [0.0, 0.0, 0.09]], omega_init=[0.3]), ValueError,
     "Validation error: "),
    (dict(method=1), TypeError, "method"),
    (dict(doses="100"), TypeError, "doses"),
    (dict(theta_init="1,10"), TypeError, "theta_init"),
    (dict(omega_matrix=[[0.09, "x"], [0.0, 0.09]]), TypeError, "omega_matrix"),
    (dict(omega_fixed={"a": 1}), TypeError, "omega_fixed"),
    (dict(max_outer_iter=-1), TypeError, "max_outer_iter"),
    (dict(imp_seed=-5), TypeError, "imp_seed"),
])
def test_message_table(over, exc, text):
    args, kw = tiny(**over)
    with pytest.raises(exc) as info:
        core.nlme_foce(*args, **kw)
    if text is not None:
        assert text in str(info.value)


@pytest.mark.parametrize("method", ["foce", "imp"])
@pytest.mark.parametrize("model", ["1cpt_iv", "1cpt_oral", "3cpt_oral"])
@pytest.mark.parametrize("data, text", [
    (([0.5, 1.0, 0.5], [8.0, 6.0, 9.0, 7.0], [0, 0, 1, 1], 2), "times/y/subject_idx length mismatch"),
    (([0.5, 1.0, 0.5, 1.0], [8.0, 6.0, 9.0, 7.0], [0, 0, 1], 2), "times/y/subject_idx length mismatch"),
    (([0.5, 1.0, 0.5, 1.0], [8.0, 6.0, 9.0, 7.0], [0, 0, 1, 2], 2), "subject_idx[3] = 2 is not below n_subjects 2"),
    (([0.5, 1.0, 0.5, 1.0], [8.0, 6.0, 9.0, 7.0], [0, 0, 1, 2**40], 2), "is not below n_subjects 2"),
])
def test_bad_data_refused_before_any_fit(method, model, data, text):
    """Unequal lengths and out-of-range subjects fail as ValueError for every path (a large
    iteration budget shows no fit ran: the call returns at once)."""
    n = MODEL_SIZES[model]
    with pytest.raises(ValueError, match="^Validation error: ") as info:
        core.nlme_foce(*data, model=model, method=method, doses=[100.0, 90.0], theta_init=[1.0] * n,
                       omega_init=[0.3] * n, max_outer_iter=10**6, its_max_iter=10**6, imp_n_iter=10**6)
    assert text in str(info.value)
    # A short dose list: two subjects, one dose given for three.
    with pytest.raises(ValueError, match="doses length 2 != n_subjects 3"):
        core.nlme_foce([0.5, 1.0], [8.0, 6.0], [0, 1], 3, model=model, method=method, doses=[100.0, 90.0],
                       theta_init=[1.0] * n, omega_init=[0.3] * n)


ORAL = dict(model="1cpt_oral", theta_init=[1.0, 10.0, 1.0], omega_init=[0.3] * 3)
ROADS = {
    "foce": ({}, 2),
    "1cpt_oral": (ORAL, 3),
    "imp": (dict(method="imp"), 2),
    "regimens": (dict(regimens=[{"events": [{"time": 0.0, "amount": 100.0}]}] * 2), 2),
    "transforms": (dict(random_effect_transforms=["lognormal"] * 2), 2),
    # One effect on CL per occasion beside the three of the subjects: the flags cover all four.
    "iov": (dict(ORAL, iov={"param_indices": [0], "occasion_start_times": [[0.0], [0.0]], "omega_iov_init": [0.1]}),
            4),
    "time_varying": (dict(ORAL, time_varying_covariates=[{
        "param_idx": 0, "reference": 70.0, "relationship": "power", "exponent": 0.75,
        "trajectories": [[(0.0, 60.0)], [(0.0, 70.0)]]}]), 3),
}


# One flag per random effect, on every road: a list of another length was taken as it came, its
# extra flags ignored and its missing ones free (an empty list held nothing).
@pytest.mark.parametrize("road", ROADS)
def test_omega_fixed_of_another_length_is_refused(road):
    over, n = ROADS[road]
    args, kw = tiny(**over, max_outer_iter=10**6, imp_n_iter=10**6)
    for flags in ([True] * (n + 1), [False] * (n - 1), []):
        with pytest.raises(ValueError) as info:
            core.nlme_foce(*args, **kw, omega_fixed=flags)
        assert str(info.value) == (f"Validation error: omega_fixed has length {len(flags)}, expected {n} "
                                   "(one flag per random effect)")


def test_hostile_arguments():
    args, kw = tiny()
    for bad in ({"times": "0.5"}, {"n_subjects": -2}, {"subject_idx": [0, -1, 1, 1]}, {"n_subjects": "2"},
                {"y": [8.0, None, 9.0, 7.0]}):
        a = dict(zip(["times", "y", "subject_idx", "n_subjects"], args))
        a.update(bad)
        with pytest.raises(TypeError, match=next(iter(bad))):
            core.nlme_foce(**a, **kw)
    with pytest.raises(TypeError):
        core.nlme_foce(*args, **{k: v for k, v in kw.items() if k != "theta_init"})
    # Inputs are copied, not changed.
    omega = [0.0, 0.3]
    with pytest.raises(ValueError, match=r"omega SD\[0\] must be > 0, got 0"):
        core.nlme_foce(*args, **dict(kw, omega_init=omega, omega_fixed=[True, False, True]))
    assert omega == [0.0, 0.3]


# ---------------------------------------------------------------- nlme_saem


def test_saem_theophylline_matches_nlme(theoph):
    """sigma estimated from a start at nlme's; three seeds averaged as in the engine's own
    test, three MH steps per iteration."""
    d, idx, doses = theoph
    ref = np.exp(d["ln_theta"])
    thetas, omegas = [], []
    for seed in (11, 12, 13):
        r = core.nlme_saem(d["time"], d["conc"], idx, 12, doses=doses, error_model="additive", sigma=d["sigma"],
                           theta_init=[3.0, 30.0, 1.5], omega_init=[0.3, 0.3, 0.3], seed=seed, n_burn=400,
                           n_iter=300, n_chains=3)
        assert list(r) == ["theta", "omega", "omega_matrix", "correlation", "eta", "ofv", "converged", "n_iter",
                           "sigma", "sigma_init", "sigma_prop", "saem"]
        assert r["sigma_init"] == d["sigma"] and r["sigma"] == pytest.approx(d["sigma"], rel=0.05)
        assert list(r["saem"])[:3] == ["acceptance_rates", "ofv_trace", "burn_in_only"]
        assert "theta_trace" not in r["saem"]
        thetas.append(r["theta"])
        omegas.append(r["omega"])
    cl, v, ka = np.mean(thetas, axis=0)
    assert cl == pytest.approx(ref[0], rel=0.05)
    assert v == pytest.approx(ref[1], rel=0.05)
    assert ka == pytest.approx(ref[2], rel=0.15)
    np.testing.assert_allclose(np.mean(omegas, axis=0), d["omega_sd"], rtol=0.25)


def saem_tiny(**over):
    kw = dict(model="2cpt_iv", doses=[100.0], theta_init=[1.0, 10.0, 1.0, 20.0], omega_init=[0.3] * 4, n_burn=5,
              n_iter=5)
    kw.update(over)
    return ([0.5, 1.0, 2.0, 0.5, 1.0, 2.0], [8.0, 6.0, 4.0, 9.0, 7.0, 5.0], [0, 0, 0, 1, 1, 1], 2), kw


def cov(**over):
    c = {"param_idx": 0, "values": [60.0, 80.0], "reference": 70.0, "relationship": "POWER"}
    c.update(over)
    return c


def test_saem_runs_seeded_with_trace_and_covariates():
    args, kw = saem_tiny(return_theta_trace=True, seed=3)
    r = core.nlme_saem(*args, **kw)
    assert r == core.nlme_saem(*args, **kw)
    assert len(r["saem"]["theta_trace"]) == 5 and "covariance_step" not in r and "imp" not in r
    args, kw = saem_tiny(return_theta_trace=True, n_iter=0)
    assert "theta_trace" not in core.nlme_saem(*args, **kw)["saem"]
    # An empty covariate list is the plain fit; a power covariate changes it.
    args, kw = saem_tiny()
    plain = core.nlme_saem(*args, **kw)
    assert core.nlme_saem(*args, **kw, covariates=[]) == plain
    assert core.nlme_saem(*args, **kw, covariates=[cov()]) != plain


@pytest.mark.parametrize("over, exc, text", [
    (dict(model="2CPT_IV"), ValueError, UNKNOWN_MODEL.format("2CPT_IV")),
    (dict(theta_init=[1.0], covariates=[{}]), ValueError, "model '2cpt_iv' requires 4 theta parameters, got 1"),
    (dict(omega_init=[0.0, 0.3, 0.3, 0.3]), ValueError, "Validation error: omega SD[0] must be > 0, got 0"),
    (dict(doses=[1.0, 2.0, 3.0]), ValueError, "Validation error: "),
    (dict(covariates=[cov()], model="1cpt_iv", theta_init=[1.0, 10.0], omega_init=[0.3] * 2), ValueError,
     "Validation error: covariates mode is not yet implemented for model='1cpt_iv' in nlme_saem."),
    (dict(covariates=[cov()], model="1cpt_iv", theta_init=[1.0, 10.0], omega_init=[0.0, 0.3]), ValueError,
     "omega SD[0] must be > 0"),
    (dict(covariates=[[0, 1]]), ValueError, "each covariate must be a dict"),
    (dict(covariates=[{"values": [1.0, 2.0]}]), ValueError, "covariate dict missing 'param_idx'"),
    (dict(covariates=[{"param_idx": 0}]), ValueError, "covariate dict missing 'values'"),
    (dict(covariates=[cov(values=[1.0, 2.0, 3.0])]), ValueError, "covariate values length (3) != n_subjects (2)"),
    (dict(covariates=[{"param_idx": 0, "values": [1.0, 2.0]}]), ValueError, "covariate dict missing 'reference'"),
    (dict(covariates=[{"param_idx": 0, "values": [1.0, 2.0], "reference": 1.0}]), ValueError,
     "covariate dict missing 'relationship'"),
    (dict(covariates=[cov(relationship="Linear")]), ValueError,
     "Unknown covariate relationship 'linear'. Use 'power', 'exponential', 'proportional', or 'categorical'."),
    (dict(covariates=[cov(relationship="Exponential")]), ValueError,
     "Not implemented: covariate[0] (param_idx 0): the exponential relationship has no formula"),
    (dict(covariates=[cov(param_idx=-1)]), TypeError, "param_idx"),
    (dict(covariates=[cov(values="12")]), TypeError, "values"),
    (dict(covariates={"param_idx": 0}), TypeError, "covariates"),
    (dict(covariates="power"), TypeError, "covariates"),
    (dict(n_burn=-1), TypeError, "n_burn"),
    (dict(seed="1"), TypeError, "seed"),
])
def test_saem_message_table(over, exc, text):
    args, kw = saem_tiny(**over)
    with pytest.raises(exc) as info:
        core.nlme_saem(*args, **kw)
    assert text in str(info.value)


# ---------------------------------------------------------------- careless starts

NAN = float("nan")
DATA2 = ([0.5, 1.0, 0.5, 1.0], [8.0, 6.0, 9.0, 7.0], [0, 0, 1, 1], 2)
START = dict(model="1cpt_oral", doses=[100.0], theta_init=[1.0, 10.0, 1.0], omega_init=[0.3] * 3)
# Budgets no call could spend in a test's time: a refusal shows that no work was done.
LONG = {"nlme_foce": dict(max_outer_iter=10**6, its_max_iter=10**6, imp_n_iter=10**6),
        "nlme_saem": dict(n_burn=10**9, n_iter=10**9), "bootstrap_nlme": dict(n_bootstrap=10**9, n_burn=10**6)}


def population_call(name, data, **over):
    kw = dict(START, **LONG[name.split(":")[0]], **over)
    if name.startswith("nlme_foce:"):
        return core.nlme_foce(*data, method=name.split(":")[1], **kw)
    if name == "bootstrap_nlme":
        kw["theta"], kw["omega"] = kw.pop("theta_init"), kw.pop("omega_init")
        return core.bootstrap_nlme(*data, **kw)
    return core.nlme_saem(*data, **kw)


@pytest.mark.parametrize("name", ["nlme_foce:focei", "nlme_foce:imp", "nlme_saem", "bootstrap_nlme"])
@pytest.mark.parametrize("data, over, text", [
    (([], [], [], 0), {}, "times holds no observation"),
    (([], [], [], 3), {}, "times holds no observation"),
    (DATA2, dict(doses=[-100.0]), "doses[0] must be finite and >= 0, got -100"),
    (DATA2, dict(doses=[100.0, NAN]), "doses[1] must be finite"),
    (DATA2, dict(theta_init=[NAN, 10.0, 1.0]), "[0] must be finite and > 0, got NaN"),
    (DATA2, dict(theta_init=[1.0, 0.0, 1.0]), "[1] must be finite and > 0, got 0"),
    (DATA2, dict(theta_init=[1.0, 10.0, -1.0]), "[2] must be finite and > 0, got -1"),
    (DATA2, dict(covariates=[{"param_idx": 0, "values": [70.0, -1.0], "reference": 70.0, "relationship": "power"}]),
     "covariate[0].values[1] must be finite and > 0 for a power relationship, got -1"),
    (DATA2, dict(covariates=[{"param_idx": 0, "values": [70.0, NAN], "reference": 70.0, "relationship": "power"}]),
     "covariate[0].values[1] must be finite and > 0 for a power relationship, got NaN"),
    (DATA2, dict(covariates=[{"param_idx": 0, "values": [70.0, 60.0], "reference": NAN, "relationship": "power"}]),
     "covariate[0].reference must be finite and >= 0 for a power relationship, got NaN"),
])
def test_careless_start_refused_before_any_work(name, data, over, text):
    """Empty data once gave converged with ofv 0, a negative dose a converged fit at the start,
    a non-positive theta CL = 1e-10 converged and a negative weight ofv 1e64 converged."""
    if "covariates" in over and name.startswith("nlme_foce"):
        pytest.skip("nlme_foce takes no subject covariates")
    with pytest.raises(ValueError, match="^Validation error: ") as info:
        population_call(name, data, **over)
    assert text in str(info.value)


@pytest.mark.parametrize("name", ["nlme_foce:focei", "nlme_foce:imp", "nlme_saem"])
@pytest.mark.parametrize("rows, text", [
    ([[0.09], [0.0], [0.0, 0.0, 0.09]], "omega_matrix row 1 has 1 values, expected at least 2"),
    ([[0.09], [0.0, 0.09], []], "omega_matrix row 2 has 0 values, expected at least 3"),
    ([[0.09], [0.0, NAN], [0.0, 0.0, 0.09]], "omega_matrix[1][1] must be finite, got NaN"),
    ([[0.09], [NAN, 0.09], [0.0, 0.0, 0.09]], "omega_matrix[1][0] must be finite, got NaN"),
    ([[0.09], [0.0, float("inf")], [0.0, 0.0, 0.09]], "omega_matrix[1][1] must be finite, got inf"),
    # rows of neither form (the 9 of row 1 was dropped unread)
    ([[0.09], [0.0, 0.09, 0.0, 9.0], [0.0, 0.0, 0.09]],
     "omega_matrix row 1 has 4 values, expected 2 (a lower triangle) or 3 (a full matrix)"),
    ([[0.09, 0.0], [0.0, 0.09], [0.0, 0.0, 0.09]],
     "omega_matrix row 0 has 2 values, expected 1 (a lower triangle) or 3 (a full matrix)"),
])
def test_omega_rows_checked(name, rows, text):
    """A ragged row was read past its end or dropped values unread, and a NaN passed the
    Cholesky pivot test (NaN <= 0 is false), giving converged fits and VPC intervals of 0."""
    with pytest.raises(ValueError) as info:
        population_call(name, DATA2, omega_matrix=rows)
    assert str(info.value) == text


def test_omega_rows_checked_in_the_diagnostics():
    kw = dict(doses=[100.0], theta=[1.0, 10.0, 1.0], n_sim=10**7)
    for fn in (core.pk_vpc, core.pk_npde):
        with pytest.raises(ValueError, match=r"^omega_matrix\[2\]\[2\] must be finite, got NaN$"):
            fn(*DATA2, omega_matrix=[[0.09], [0.0, 0.09], [0.0, 0.0, NAN]], **kw)
        with pytest.raises(ValueError, match=r"^omega_matrix row 1 has 4 values, expected 2 \(a lower triangle\)"):
            fn(*DATA2, omega_matrix=[[0.09], [0.0, 0.09, 0.0, 9.0], [0.0, 0.0, 0.09]], **kw)


@pytest.mark.parametrize("method", ["focei", "foce"])
@pytest.mark.parametrize("over, text", [
    (dict(tol=NAN), "tol must be >= 0, got NaN"),
    (dict(tol=-1.0), "tol must be >= 0, got -1"),
    (dict(rel_tol=-1.0), "rel_tol must be >= 0, got -1"),
    (dict(rel_tol=NAN), "rel_tol must be >= 0, got NaN"),
    (dict(omega_damping=NAN), "omega_damping must be in [0, 1], got NaN"),
    (dict(omega_damping=1.5), "omega_damping must be in [0, 1], got 1.5"),
    (dict(omega_max_ratio=NAN), "omega_max_ratio must be > 0, got NaN"),
    (dict(omega_max_ratio=0.0), "omega_max_ratio must be > 0, got 0"),
])
def test_outer_settings_refused_before_work(method, over, text):
    """A NaN tolerance never ended the outer loop and a NaN damping or cap made every Omega
    step the floor's: each ran its budget and came back as a fit that stopped somewhere."""
    with pytest.raises(ValueError) as info:
        population_call("nlme_foce:" + method, DATA2, **over)
    assert str(info.value) == "Validation error: " + text


_HUGE_OMEGA = "omega with 1000000 random effects needs 8000000000000 bytes for its factor, more than the memory available"


@pytest.mark.parametrize("call, text", [
    (lambda: core.nlme_foce(*DATA2, method="imp", imp_n_samples=2**60, **START),
     "imp n_samples = 1152921504606846976 needs about"),
    (lambda: core.nlme_saem(*DATA2, n_chains=2**40, **START), "n_chains must be at most 1000000"),
    # No Metropolis-Hastings step: the random effects stayed at zero.
    (lambda: core.nlme_saem(*DATA2, n_chains=0, **START), "n_chains must be >= 1"),
    # Every refit refused the setting and the bootstrap said "only 0 bootstrap replications
    # converged" after running them all.
    (lambda: core.bootstrap_nlme(*DATA2, doses=[100.0], theta=[1.0, 10.0, 1.0], omega=[0.3] * 3, n_chains=2**40,
                                 n_bootstrap=10**9), "n_chains must be at most 1000000"),
    # A trace of 2^40 rows of theta grew until the memory ran out.
    (lambda: core.nlme_saem(*DATA2, n_iter=2**40, return_theta_trace=True, **START),
     "return_theta_trace with n_iter = 1099511627776 keeps about "),
    (lambda: core.bootstrap_nlme(*DATA2, doses=[100.0], theta=[1.0, 10.0, 1.0], omega=[0.3, 0.0, 0.3]),
     "omega SD[1] must be > 0, got 0"),
    # A million standard deviations for three parameters: the dense factor of Omega (8e12
    # bytes) was allocated before its size was checked against the model.
    (lambda: core.nlme_saem(*DATA2, **dict(START, omega_init=[0.3] * 10**6)), _HUGE_OMEGA),
    (lambda: core.bootstrap_nlme(*DATA2, doses=[100.0], theta=[1.0, 10.0, 1.0], omega=[0.3] * 10**6), _HUGE_OMEGA),
    (lambda: core.scm(*DATA2, [[1.0] * len(DATA2[0])], ["wt"], dose=100.0, theta_init=[1.0, 10.0, 1.0],
                      omega_init=[0.3] * 10**6), _HUGE_OMEGA),
])
def test_sizes_refused_before_work(call, text):
    """These once raised the internal-fault exception (a BaseException) from an allocation, or
    ran on for ever."""
    with pytest.raises(ValueError, match="^Validation error: ") as info:
        call()
    assert text in str(info.value)



@pytest.mark.parametrize("name", ["nlme_foce", "nlme_saem", "bootstrap_nlme", "scm"])
def test_subject_counts_beyond_memory_refused(name):
    """2^31 subjects declared for four observations: the per-subject records were allocated
    first and the allocator's bare MemoryError came back."""
    times, y, idx = DATA2[0], DATA2[1], DATA2[2]
    calls = {
        "nlme_foce": lambda: core.nlme_foce(times, y, idx, 2**31, **START),
        "nlme_saem": lambda: core.nlme_saem(times, y, idx, 2**31, **START),
        "bootstrap_nlme": lambda: core.bootstrap_nlme(times, y, idx, 2**31, doses=[100.0], theta=[1.0, 10.0, 1.0],
                                                      omega=[0.3] * 3),
        "scm": lambda: core.scm(times, y, idx, 2**31, [[1.0] * len(times)], ["wt"], dose=100.0,
                                theta_init=[1.0, 10.0, 1.0], omega_init=[0.3] * 3),
    }
    with pytest.raises(ValueError, match=r"^n_subjects = 2147483648 needs about \d+ bytes, more than the "):
        calls[name]()

# ---------------------------------------------------------------- objectives at the estimates


def theoph_arrays(theoph):
    d, idx, doses = theoph
    return np.array(d["time"]), np.array(d["conc"]), np.array(idx), doses


def one_cpt_oral(theta, eta, dose, t):
    cl, v, ka = np.asarray(theta) * np.exp(eta)
    ke = cl / v
    return dose * ka / (v * (ka - ke)) * (np.exp(-ke * t) - np.exp(-ka * t))


def subject_terms(theoph, theta, omega, sigma):
    """Per subject: the negative log joint density of (y, eta) with additive error, and its
    mode and Hessian there (scipy's BFGS, central differences)."""
    from scipy import optimize
    t, y, idx, doses = theoph_arrays(theoph)
    omega = np.asarray(omega)
    oi, ld = np.linalg.inv(omega), np.linalg.slogdet(omega)[1]
    out = []
    for s in range(len(doses)):
        ts, ys = t[idx == s], y[idx == s]

        def f(e, ts=ts, ys=ys, s=s):
            r = ys - one_cpt_oral(theta, e, doses[s], ts)
            return (0.5 * r @ r / sigma**2 + len(ys) * np.log(sigma) + 0.5 * e @ oi @ e + 0.5 * ld
                    + 0.5 * (len(ys) + 3) * np.log(2 * np.pi))
        def many(e, ts=ts, ys=ys, s=s):
            cl, v, ka = (np.asarray(theta) * np.exp(e)).T[:, :, None]
            ke = cl / v
            r = ys - doses[s] * ka / (v * (ka - ke)) * (np.exp(-ke * ts) - np.exp(-ka * ts))
            return (0.5 * (r * r).sum(axis=1) / sigma**2 + len(ys) * np.log(sigma)
                    + 0.5 * np.einsum("ni,ij,nj->n", e, oi, e) + 0.5 * ld + 0.5 * (len(ys) + 3) * np.log(2 * np.pi))
        f.many = many
        mode = optimize.minimize(f, np.zeros(3), method="BFGS", options={"gtol": 1e-9}).x
        h, basis, hess = 1e-4, np.eye(3) * 1e-4, np.zeros((3, 3))
        for a in range(3):
            for b in range(3):
                hess[a, b] = (f(mode + basis[a] + basis[b]) - f(mode + basis[a] - basis[b])
                              - f(mode - basis[a] + basis[b]) + f(mode - basis[a] - basis[b])) / (4 * h * h)
        out.append((f, mode, hess))
    return out


def laplace_m2ll(theoph, theta, omega, sigma):
    return sum(2 * f(m) + np.linalg.slogdet(h)[1] - 3 * np.log(2 * np.pi) for f, m, h in
               subject_terms(theoph, theta, omega, sigma))


def importance_m2ll(theoph, theta, omega, sigma, n=20000, seed=1):
    """-2 log-likelihood by importance sampling: per subject, a t(4) proposal around the mode
    with the Laplace covariance."""
    from scipy import stats
    rng = np.random.default_rng(seed)
    total = 0.0
    for f, m, h in subject_terms(theoph, theta, omega, sigma):
        prop = stats.multivariate_t(loc=m, shape=np.linalg.inv(h), df=4)
        e = prop.rvs(size=n, random_state=rng)
        lw = -f.many(e) - prop.logpdf(e)
        total += -2 * (np.logaddexp.reduce(lw) - np.log(n))
    return total


def test_imp_objective_and_sigma_at_its_estimates(theoph):
    """imp once reported 352.82 where the same objective at its estimates was 364.65 (the
    modes were those of the previous estimates) and took sigma from the modes (0.616 against
    the ML 0.695). Its objective is now the Laplace -2 log-likelihood at its estimates, sigma
    the M-step of the weighted residual moments."""
    d, idx, doses = theoph
    kw = dict(model="1cpt_oral", doses=doses, error_model="additive", sigma=0.7, theta_init=[2.8, 32.0, 1.5],
              omega_init=[0.3] * 3)
    r = core.nlme_foce(d["time"], d["conc"], idx, 12, method="imp", imp_n_iter=30, imp_n_samples=1000, **kw)
    best = core.nlme_foce(d["time"], d["conc"], idx, 12, **kw)
    assert best["converged"]
    at_imp = laplace_m2ll(theoph, r["theta"], r["omega_matrix"], r["sigma"])
    assert r["ofv"] == pytest.approx(at_imp, abs=0.01)
    assert best["ofv"] == pytest.approx(laplace_m2ll(theoph, best["theta"], best["omega_matrix"], best["sigma"]),
                                        abs=0.01)
    assert best["ofv"] - 0.01 < r["ofv"] < best["ofv"] + 3.0
    assert r["sigma"] == pytest.approx(best["sigma"], rel=0.03)
    # On this scale the Laplace objective is close to the exact -2 log-likelihood.
    assert importance_m2ll(theoph, r["theta"], r["omega_matrix"], r["sigma"]) == pytest.approx(at_imp, abs=1.5)


def simulated_oral_study(seed, n=40):
    """One-compartment oral, dose 100, CL/V/ka = 3/35/1 with log-normal SDs 0.25/0.2/0.3 and a
    proportional error of 0.1."""
    rng = np.random.default_rng(seed)
    grid = np.array([0.5, 1.0, 2.0, 4.0, 6.0, 8.0, 12.0, 24.0])
    theta = np.array([3.0, 35.0, 1.0]) * np.exp(rng.normal(0.0, [0.25, 0.2, 0.3], size=(n, 3)))
    c = np.array([one_cpt_oral(th, np.zeros(3), 100.0, grid) for th in theta])
    y = c * (1.0 + 0.1 * rng.normal(size=c.shape))
    return np.tile(grid, n), y.ravel(), np.repeat(np.arange(n), grid.size)


def laplace_at_modes(t, y, idx, doses, theta, omega, variance, etas):
    """The FOCEI objective at (theta, Omega) and the residual variance variance(c) with each
    subject's own mode (scipy from the fit's eta and from 0, the lower kept), and the largest
    gradient norm of a subject's joint objective at the fit's eta."""
    from scipy import optimize
    omega = np.asarray(omega)
    oi, ld = np.linalg.inv(omega), np.linalg.slogdet(omega)[1]
    total, worst = 0.0, 0.0
    for s in range(len(etas)):
        ts, ys = t[idx == s], y[idx == s]

        def f(e):
            c = one_cpt_oral(theta, e, doses[s], ts)
            v = variance(c)
            return 0.5 * np.sum(np.log(v) + (ys - c) ** 2 / v) + 0.5 * e @ oi @ e

        def grad(e, h=1e-6):
            return np.array([(f(e + h * b) - f(e - h * b)) / (2 * h) for b in np.eye(3)])

        worst = max(worst, np.linalg.norm(grad(np.asarray(etas[s]))))
        with np.errstate(all="ignore"):
                best = min((optimize.minimize(f, e0, method="BFGS", options={"gtol": 1e-9}) for e0 in
                        (np.asarray(etas[s]), np.zeros(3))), key=lambda m: m.fun)
        m, h, hess = best.x, 1e-4, np.zeros((3, 3))
        for a, b in np.ndindex(3, 3):
            ea, eb = np.eye(3)[a] * h, np.eye(3)[b] * h
            hess[a, b] = (f(m + ea + eb) - f(m + ea - eb) - f(m - ea + eb) + f(m - ea - eb)) / (4 * h * h)
        total += 2 * best.fun + np.linalg.slogdet(hess)[1] + ld + len(ys) * np.log(2 * np.pi)
    return total, worst


@pytest.mark.parametrize("seed", [25, 8])
def test_every_subject_ends_at_its_mode(seed):
    """With sigma held below the truth a subject's mode search stopped after five step halvings
    where the gradient of its joint objective had norm 451 (its Hessian positive definite) and
    took the point for a mode: the fit said converged with ofv 374.02, where the Laplace
    objective at its own estimates is 282.05 (seed 8: not converged at 584.36, the optimum is
    317.57). Every subject now ends at a stationary point, and the objective is the Laplace
    objective at the estimates."""
    t, y, idx = simulated_oral_study(seed)
    r = core.nlme_foce(t.tolist(), y.tolist(), idx.tolist(), 40, doses=[100.0] * 40, sigma=0.05,
                       estimate_sigma=False, theta_init=[3.0, 35.0, 1.0], omega_init=[0.3] * 3, diagonal_omega=True)
    assert r["converged"]
    ofv, worst = laplace_at_modes(t, y, idx, [100.0] * 40, r["theta"], r["omega_matrix"],
                                  lambda c: (0.05 * c) ** 2, r["eta"])
    assert worst < 1e-3
    assert r["ofv"] == pytest.approx(ofv, abs=0.01)


def importance_sampled_m2ll(t, y, idx, doses, theta, omega, sd_of, etas, n=4000, seed=1):
    """-2 log-likelihood with the residual SD sd_of(c) by importance sampling: per subject a
    t(4) proposal around the mode of the joint density (scipy, from the fit's effects) with its
    Laplace covariance."""
    from scipy import optimize, stats
    rng = np.random.default_rng(seed)
    omega = np.asarray(omega)
    oi, ld = np.linalg.inv(omega), np.linalg.slogdet(omega)[1]
    total = 0.0
    for s in range(len(doses)):
        ts, ys = t[idx == s], y[idx == s]

        def many(e):
            cl, v, ka = (np.asarray(theta) * np.exp(np.atleast_2d(e))).T[:, :, None]
            c = one_cpt_oral((cl, v, ka), np.zeros(3)[:, None, None], doses[s], ts)
            sd = sd_of(c)
            return (np.sum(np.log(sd) + 0.5 * ((ys - c) / sd) ** 2, axis=-1) + 0.5 * len(ys) * np.log(2 * np.pi)
                    + 0.5 * np.einsum("ni,ij,nj->n", np.atleast_2d(e), oi, np.atleast_2d(e)) + 0.5 * ld
                    + 1.5 * np.log(2 * np.pi))

        def f(e):
            return float(many(e)[0])

        with np.errstate(all="ignore"):
            m = optimize.minimize(f, np.asarray(etas[s]), method="BFGS", options={"gtol": 1e-8}).x
        h, hess = 1e-4, np.zeros((3, 3))
        for a, c in np.ndindex(3, 3):
            ea, ec = np.eye(3)[a] * h, np.eye(3)[c] * h
            hess[a, c] = (f(m + ea + ec) - f(m + ea - ec) - f(m - ea + ec) + f(m - ea - ec)) / (4 * h * h)
        prop = stats.multivariate_t(loc=m, shape=np.linalg.inv(hess), df=4)
        e = prop.rvs(size=n, random_state=rng)
        with np.errstate(all="ignore"):
            lw = -many(e) - prop.logpdf(e)
        total += -2 * (np.logaddexp.reduce(lw[np.isfinite(lw)]) - np.log(n))
    return total


def settling_studies():
    """Eight simulated studies (proportional error, 40 subjects), and Theoph with an additive
    error and, after the dose, a proportional one."""
    for seed in range(30, 38):
        t, y, idx = simulated_oral_study(seed)
        yield f"simulated {seed}", (np.asarray(t), np.asarray(y), np.asarray(idx), [100.0] * 40), dict(
            error_model="proportional", sigma=0.1, theta_init=[3.0, 35.0, 1.0])
    d = json.loads(DATA.read_text())
    ids = sorted(set(d["subject"]))
    idx = np.array([ids.index(s) for s in d["subject"]])
    doses = [d["dose_total"][d["subject"].index(s)] for s in ids]
    t, y = np.array(d["time"]), np.array(d["conc"])
    yield "theoph additive", (t, y, idx, doses), dict(error_model="additive", sigma=0.7,
                                                        theta_init=[2.8, 32.0, 1.5])
    keep = t > 0
    yield "theoph proportional", (t[keep], y[keep], idx[keep], doses), dict(
        error_model="proportional", sigma=0.1, theta_init=[2.75, 32.2, 1.5])


SETTLING_STUDIES = {name: (data, settings) for name, data, settings in settling_studies()}


def imp_and_focei_at_defaults(name):
    """imp at its defaults and FOCEI on a settling study, both converged, and the study's
    -2 log-likelihood by importance sampling (numpy) at a fit's estimates."""
    (t, y, idx, doses), settings = SETTLING_STUDIES[name]
    n = len(doses)
    kw = dict(doses=doses, omega_init=[0.3] * 3, diagonal_omega=True, **settings)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = core.nlme_foce(t.tolist(), y.tolist(), idx.tolist(), n, method="imp", **kw)
        focei = core.nlme_foce(t.tolist(), y.tolist(), idx.tolist(), n, **kw)
    assert r["converged"] and focei["converged"], (r["n_iter"], r["imp"]["ofv_trace"][-8:])

    def m2ll(fit, n_draws=4000):
        s = fit["sigma"]
        sd_of = (lambda c: s * c) if settings["error_model"] == "proportional" else (lambda c: np.full_like(c, s))
        return importance_sampled_m2ll(t, y, idx, doses, fit["theta"], fit["omega_matrix"], sd_of, fit["eta"],
                                       n=n_draws)

    return r, focei, m2ll


@pytest.mark.parametrize("name", list(SETTLING_STUDIES))
def test_imp_settles_at_its_defaults(name):
    """The draws make imp's objective jitter by a few 1e-2 between iterations, and its stop
    rule was a change below imp_tol = 1e-4 between two of them: at its defaults it converged
    in none of these studies. It now stops once the objective's trend over a window is flat
    within its standard errors and its drift below the draws' Monte Carlo error: each run
    converges at its defaults, its objective within a few tenths above the Laplace optimum
    (FOCEI), and its -2 log-likelihood (numpy, importance sampling) no worse than at FOCEI's
    estimates."""
    r, focei, m2ll = imp_and_focei_at_defaults(name)
    assert focei["ofv"] - 0.01 < r["ofv"] < focei["ofv"] + 1.0
    at_imp, at_focei = m2ll(r), m2ll(focei)
    assert at_imp < at_focei + 0.5, (at_imp, at_focei)


@pytest.mark.parametrize("name", list(SETTLING_STUDIES))
def test_imp_ends_within_monte_carlo_error_of_the_optimum(name):
    """imp drew each subject's effects from N(mode, Omega), far wider than the effects given the
    subject's data: 5-10 % of the draws counted, and the objective's jitter let the stop rule
    settle while the EM still moved, 0.015-0.19 above the -2 log-likelihood at FOCEI's
    estimates (numpy, importance sampling on common draws, whose error is about 0.01 here).
    Each subject's proposal now takes the covariance of its effects given its data (the inverse
    Hessian of its joint objective at the mode), and each run ends within 0.02 of it."""
    r, focei, m2ll = imp_and_focei_at_defaults(name)
    assert m2ll(r, 10000) < m2ll(focei, 10000) + 0.02


@pytest.mark.parametrize("diagonal", [True, False])
def test_combined_error_refuses_a_rising_step_and_returns_both_scales(theoph, diagonal):
    """Theoph with a combined error from CL/V/ka 2.8/32/1.5: the first moment update of the
    residual scales (relative residuals of the zero predictions at time 0) took the objective
    from 359.25 to 15595, and the fit ended at CL 6984 (not converged). Such a step is refused,
    and the fit reaches the optimum of the Laplace objective, which it reports with both
    residual scales (the proportional one was never returned)."""
    t, y, idx, doses = theoph_arrays(theoph)
    r = core.nlme_foce(t.tolist(), y.tolist(), idx.tolist(), 12, doses=doses, error_model="combined", sigma=0.1,
                       sigma_add=0.5, theta_init=[2.8, 32.0, 1.5], omega_init=[0.3] * 3, diagonal_omega=diagonal)
    assert r["converged"], (r["theta"], r["ofv"])
    a, b = r["sigma"], r["sigma_prop"]
    assert 0.1 < a < 1.0 and 0.05 < b < 0.5

    def at(a, b):
        return laplace_at_modes(t, y, idx, doses, r["theta"], r["omega_matrix"],
                                lambda c: a * a + (b * c) ** 2, r["eta"])[0]

    assert r["ofv"] == pytest.approx(at(a, b), abs=0.01)
    # Both scales sit at the optimum: a step of 10 % either way raises the objective.
    for da, db in [(1.1, 1.0), (0.9, 1.0), (1.0, 1.1), (1.0, 0.9)]:
        assert at(a * da, b * db) > r["ofv"] + 0.01


def test_full_omega_reaches_the_optimum_from_a_poor_start(theoph):
    """A full Omega from CL/V/ka 8/10/0.3 converged at ofv 387.15 with a CL-ka correlation of
    -0.999, a local optimum whose marginal -2 log-likelihood (importance sampling) is about 416.6.
    The full fit is also started from the converged diagonal one: it must do at least as well as
    the diagonal model it nests, here nlme's diagonal estimates (data/theoph_nlme.json)."""
    d = theoph[0]
    args, kw = theoph_kwargs(theoph, sigma=0.7, theta_init=[8.0, 10.0, 0.3], diagonal_omega=False)
    r = core.nlme_foce(*args, **kw)
    assert r["converged"]
    assert max(abs(r["correlation"][i][j]) for i in range(3) for j in range(i)) < 0.99
    at_fit = importance_m2ll(theoph, r["theta"], r["omega_matrix"], r["sigma"])
    nlme_diag = importance_m2ll(theoph, np.exp(d["ln_theta"]), np.diag(np.square(d["omega_sd"])), d["sigma"])
    assert at_fit < nlme_diag + 1.0
    assert r["ofv"] == pytest.approx(laplace_m2ll(theoph, r["theta"], r["omega_matrix"], r["sigma"]), abs=0.01)


# Four subjects, three observations each, every one 0.
ZERO_DATA = (np.tile([0.5, 6.25, 12.0], 4).tolist(), [0.0] * 12, np.repeat(np.arange(4), 3).tolist(), 4)


@pytest.mark.parametrize(
    "model, method, theta",
    [
        ("1cpt_oral", "focei", [1.0, 10.0, 1.0]),
        ("1cpt_oral", "foce", [1.0, 10.0, 1.0]),
        ("2cpt_iv", "focei", [1.0, 10.0, 20.0, 2.0]),
        ("1cpt_oral", "imp", [1.0, 10.0, 1.0]),
    ],
)
def test_vanishing_residuals_are_not_converged(model, method, theta):
    """Every observation 0 under a proportional error: the likelihood grows without bound as the
    predictions fall, and the FOCE(I) roads ran until every prediction sat on the 1e-30 floor
    (ofv -1623.8, 12 times the floor's -135.3) and said converged there; IMP held its residual
    scale on its floor of 1e-6 (ofv 1.2e13) and said converged. None is an optimum: each says
    why in a RuntimeWarning."""
    with pytest.warns(RuntimeWarning, match=r"^the fit is not converged: .*floor"):
        r = core.nlme_foce(*ZERO_DATA, model=model, method=method, doses=[100.0] * 4, error_model="proportional",
                           theta_init=theta, omega_init=[0.3] * len(theta))
    assert r["converged"] is False, (r["theta"], r["ofv"], r["sigma"])


def test_sound_fits_carry_no_warning(theoph):
    """The warning is for fits that know why they stopped short: a fit at nlme's optimum is
    converged and says nothing."""
    args, kw = theoph_kwargs(theoph, method="foce")
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert core.nlme_foce(*args, **kw)["converged"]


LOG_ZERO = r"^(emax_nll: |sigmoid_emax_nll: |idr_nll: )?Validation error: {}\[3\] = {} is not > 0: the exponential " \
    r"error model takes the log of every observation"


@pytest.mark.parametrize(
    "name, call, text",
    [
        ("focei", lambda y: core.nlme_foce(
            *tiny_obs(y), doses=[100.0] * 4, error_model="exponential", theta_init=[1.0, 10.0, 1.0],
            omega_init=[0.3] * 3), ("y", "0")),
        ("imp", lambda y: core.nlme_foce(
            *tiny_obs(y), method="imp", doses=[100.0] * 4, error_model="exponential", theta_init=[1.0, 10.0, 1.0],
            omega_init=[0.3] * 3), ("y", "0")),
        ("2cpt", lambda y: core.nlme_foce(
            *tiny_obs(y), model="2cpt_iv", doses=[100.0] * 4, error_model="exponential",
            theta_init=[1.0, 10.0, 20.0, 2.0], omega_init=[0.3] * 4), ("y", "0")),
        ("saem", lambda y: core.nlme_saem(
            *tiny_obs(y), doses=[100.0] * 4, error_model="exponential", theta_init=[1.0, 10.0, 1.0],
            omega_init=[0.3] * 3, n_burn=5, n_iter=5), ("y", "0")),
        ("bootstrap", lambda y: core.bootstrap_nlme(
            *tiny_obs(y), doses=[100.0] * 4, error_model="exponential", theta=[1.0, 10.0, 1.0], omega=[0.3] * 3,
            n_bootstrap=2, n_burn=5, n_iter=5), ("y", "0")),
        ("pk model", lambda y: core.TwoCompartmentIvPkModel(
            tiny_obs(y)[0], y, dose=100.0, error_model="exponential"), ("y", "0")),
        ("emax", lambda y: core.emax_nll(0.1, 1.0, 1.0, [1.0] * 12, y, error_model="exponential"), ("obs", "0")),
        ("sigmoid emax", lambda y: core.sigmoid_emax_nll(
            0.1, 1.0, 1.0, 2.0, [1.0] * 12, [v or -0.0 for v in y], error_model="exponential"), ("obs", "-0")),
        ("idr", lambda y: core.idr_nll(
            "inhibit_production", 2.0, 0.2, 0.5, 1.0, [0.0, 24.0], [1.0, 1.0], sorted(tiny_obs(y)[0]), y,
            error_model="exponential"), ("obs_values", "0")),
    ],
)
def test_log_of_a_non_positive_observation_refused(name, call, text):
    """Under the exponential error model an observation at or below 0 has no log: each such
    observation scored a fixed 1e12, so the fit of the others stood beside an objective off by
    1e12 per row. The first such row is named, before any work."""
    y = [1.0] * 12
    y[3] = 0.0
    with pytest.raises(ValueError, match=LOG_ZERO.format(*text)):
        call(y)


def tiny_obs(y):
    return np.tile([0.5, 6.25, 12.0], 4).tolist(), y, np.repeat(np.arange(4), 3).tolist(), 4


def test_observation_below_the_lloq_takes_the_censored_path():
    """An observation of 0 under the exponential model with an LLOQ above it is censored: its
    term is -ln P(log obs < ln LLOQ), scipy's normal CDF on the log scale (the PK likelihood has
    no 0.5 ln 2 pi per observation); the fits run on it."""
    from scipy import stats

    t = [0.5, 1.0, 2.0, 4.0, 8.0, 24.0]
    y = [3.0, 2.6, 2.0, 1.2, 0.5, 0.0]
    p = [2.0, 20.0, 30.0, 5.0]
    sigma, lloq = 0.2, 0.05
    m = core.TwoCompartmentIvPkModel(t, y, dose=100.0, error_model="exponential", sigma=sigma, lloq=lloq)
    f = np.asarray(m.predict(p))
    ln_y = np.log(y[:-1])
    want = np.sum(0.5 * ((ln_y - np.log(f[:-1])) / sigma) ** 2 + ln_y + math.log(sigma))
    want -= stats.norm.logcdf((math.log(lloq) - math.log(f[-1])) / sigma)
    assert m.nll(p) == pytest.approx(want, rel=1e-12)
    ys = [1.0] * 12
    ys[3] = 0.0
    r = core.nlme_foce(*tiny_obs(ys), doses=[100.0] * 4, error_model="exponential", theta_init=[1.0, 10.0, 1.0],
                       omega_init=[0.3] * 3, lloq=0.01)
    assert math.isfinite(r["ofv"]) and abs(r["ofv"]) < 1e6


# The warning of a run that a FOCEI fit from its end point leaves.
OFF_MODE = (r"^the fit is not converged: a FOCEI fit started at the end point moves theta\[\d\] from \S+ to \S+, by "
            r"more than a factor exp\(0\.25\): the run stopped short of a mode$")
# The warning of a SAEM run whose estimates never settled.
UNSETTLED_PATTERN = (r"^the fit is not converged: (theta\[\d\]|the SD of random effect \d) still moved by \S+ on the "
                     r"log scale over the last \d+ iterations")


@pytest.mark.parametrize(
    "theta, tol, converged, off_mode",
    [
        ((2.8, 32.0, 1.5), 0.05, True, None),
        ((2.8, 32.0, 1.5), 0.01, True, None),
        ((8.0, 10.0, 0.3), 0.05, True, None),
        ((8.0, 10.0, 0.3), 0.01, True, None),
        ((8.0, 10.0, 0.3), 40.0, True, None),
        ((8.0, 10.0, 0.3), 1e-4, True, None),
    ],
)
def test_imp_is_converged_only_at_a_mode(theoph, theta, tol, converged, off_mode):
    """From (8, 10, 0.3) the EM steps once crawled (theta moved by a FOCE step at the modes
    held fixed, not by the M-step): the objective stopped moving at Ka 0.29 and OFV 393.4
    against FOCEI's 349.38 at Ka 1.58, and imp said converged there. Now it reaches in 18
    iterations the flip-flop mode (Ka below CL / V: V' = CL / Ka and Ka' = CL / V of nlme's
    estimates), where a FOCEI fit stays (OFV 349.39); from a sound start it stays near nlme's
    estimates. The end point has to pass the mode test of SAEM. A change of the objective below
    imp_tol 40 between two iterations once stopped the run after 3 of them, off the mode; the
    stop rule reads the trend over a window of 8 iterations now, by when the EM is at the mode.
    At imp_tol 1e-4 the draws' jitter kept every change above it for 300 iterations, and the
    run said that it ran out of them; the trend and the Monte Carlo error settle it."""
    d, idx, doses = theoph
    with warnings.catch_warnings():
        warnings.simplefilter("ignore" if off_mode else "error")
        with pytest.warns(RuntimeWarning, match=off_mode) if off_mode else contextlib.nullcontext():
            r = core.nlme_foce(d["time"], d["conc"], idx, 12, method="imp", doses=doses, error_model="additive",
                               sigma=0.7, theta_init=list(theta), omega_init=[0.3] * 3, imp_n_iter=300, imp_tol=tol)
    assert r["converged"] is converged, (r["theta"], r["ofv"], r["n_iter"])
    if converged:
        cl, v, ka = np.exp(d["ln_theta"])
        ref = [cl, v, ka] if r["theta"][2] > r["theta"][0] / r["theta"][1] else [cl, cl / ka, cl / v]
        np.testing.assert_allclose(r["theta"], ref, rtol=0.05)


@pytest.mark.parametrize("seed", [42, 2, 3])
@pytest.mark.parametrize("theta", [(8.0, 10.0, 0.3), (2.8, 32.0, 1.5), (1.0, 60.0, 4.0)])
def test_imp_with_a_correlated_omega_ends_near_the_optimum(theoph, theta, seed):
    """Theoph with a correlated Omega (CL and V at 0.98 at the optimum): imp said converged
    0.43-0.84 above the -2 log-likelihood at FOCEI's estimates (numpy, importance sampling).
    Its Omega M-step added 1e-4 to each variance (a fixed point off the optimum, where the
    conditional variance of V given CL is 5e-4), halved its step by a blend with the current
    Omega, and drew from N(mode, Omega), of whose draws a tenth counted. Mended, the EM still
    crawled along the ridge of the correlation (each step 0.988 of the one before: nearly all
    the information missing), and its stop rule read the crawl as settled: with Aitken's step
    on pairs of iterations it ended 0.05-0.13 above (0.049-0.130 over these starts and seeds).
    Where it would stop, Newton's step on the likelihood of the last iterations' draws, held,
    now takes it within 0.04 (0.004-0.032 here)."""
    d, idx, doses = theoph
    kw = dict(doses=doses, error_model="additive", sigma=0.7, theta_init=list(theta), omega_init=[0.3] * 3)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = core.nlme_foce(d["time"], d["conc"], idx, 12, method="imp", imp_n_iter=300, imp_seed=seed, **kw)
        focei = core.nlme_foce(d["time"], d["conc"], idx, 12, **kw)
    assert r["converged"] and focei["converged"]
    gap = (importance_m2ll(theoph, r["theta"], r["omega_matrix"], r["sigma"])
           - importance_m2ll(theoph, focei["theta"], focei["omega_matrix"], focei["sigma"]))
    assert gap < 0.045, gap


# The warning of a run whose end point lies above the optimum beyond the Monte Carlo error.
SHORT_OF_OPTIMUM = (r"^the fit is not converged: -2 log-likelihood at the end point is \S+ above that at the FOCEI "
                    r"optimum reached from there, more than 3 times its Monte Carlo error of \S+: the run stopped "
                    r"short of the optimum$")


@pytest.mark.parametrize("factor, converged", [(1.0, True), (1.1, True), (1.17, False), (1.22, False)])
def test_imp_verdict_reads_the_monte_carlo_error(theoph, factor, converged):
    """imp with its M-step off stops where it starts, and its verdict judges that point: CL
    moved from the FOCEI optimum by a factor, the rest held. The verdict allowed a fixed 4 in
    the FOCEI objective above the optimum reached from there, so that a point 3.4 above the
    optimum's -2 log-likelihood (numpy, importance sampling) said converged, while the draws
    know the objective to well under 1. It now compares -2 log-likelihood at both points, by
    importance sampling, with its Monte Carlo error."""
    d, idx, doses = theoph
    kw = dict(doses=doses, error_model="additive", diagonal_omega=True)
    best = core.nlme_foce(d["time"], d["conc"], idx, 12, sigma=0.7, theta_init=[2.8, 32.0, 1.5],
                          omega_init=[0.3] * 3, **kw)
    theta = [best["theta"][0] * factor] + best["theta"][1:]
    gap = (importance_m2ll(theoph, theta, best["omega_matrix"], best["sigma"])
           - importance_m2ll(theoph, best["theta"], best["omega_matrix"], best["sigma"]))
    assert (gap < 2.0) if converged else (gap > 3.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore" if converged else "error")
        with contextlib.nullcontext() if converged else pytest.warns(RuntimeWarning, match=SHORT_OF_OPTIMUM):
            r = core.nlme_foce(d["time"], d["conc"], idx, 12, method="imp", sigma=best["sigma"], theta_init=theta,
                               omega_init=best["omega"], imp_e_only=True, imp_n_samples=3000, **kw)
    assert r["theta"] == theta and r["n_iter"] == 2
    assert r["converged"] is converged, gap


def test_imp_starts_from_the_correlations_of_the_omega_matrix_given(theoph):
    """imp took only the standard deviations of `omega_matrix`: its start Omega was diagonal
    whatever matrix the caller passed. With its M-step off it stops where it starts, so the
    matrix it returns is the one it started from."""
    d, idx, doses = theoph
    start = np.array([[0.09, 0.03, -0.02], [0.03, 0.04, 0.01], [-0.02, 0.01, 0.36]])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = core.nlme_foce(d["time"], d["conc"], idx, 12, doses=doses, error_model="additive", method="imp",
                           sigma=0.7, theta_init=[2.8, 32.0, 1.5], omega_init=[0.3] * 3, omega_matrix=start.tolist(),
                           imp_e_only=True, imp_n_samples=500)
    np.testing.assert_allclose(np.array(r["omega_matrix"]), start, rtol=1e-12, atol=1e-15)


# ---------------------------------------------------------------- data in other units

# The theophylline data (observations after the dose, where a proportional error is defined)
# with the doses, the doses and the concentrations together, or the times in other units
# (mg against ng or 1e100 g, hours against seconds or 1e-300 h). Each fit converges at the
# fit in mg, mg/L and h, mapped: CL moves by dose / (concentration time), V by dose /
# concentration, Ka by 1 / time; Omega, the effects and the proportional sigma stay, and the
# objective moves by 2 ln c per observation of the concentrations. Fits from a start mapped
# the same way stopped short (not converged, 4.5 above the optimum) from doses times 1e20,
# ended on the predictions' floor for concentrations times 1e-100, and stopped away from the
# optimum for times beyond 1e100.
UNIT_SCALES = [1e-6, 1e6, 1e-100, 1e100, 1e-300, 1e300]
UNIT_KINDS = {"doses": (1, 0, 0), "doses and concentrations": (1, 1, 0), "times": (0, 0, 1)}


def _theoph_after_dose(theoph):
    d, idx, doses = theoph
    keep = [t > 0 for t in d["time"]]
    pick = lambda v: [x for x, k in zip(v, keep) if k]  # noqa: E731
    return np.array(pick(d["time"])), np.array(pick(d["conc"])), pick(idx), np.array(doses)


def _theta_units(dose, conc, time):
    return np.array([dose / (conc * time), dose / conc, 1.0 / time])


def _fit_in_units(theoph, method, c, powers, lloq=None, regimens=False, option=None, n_iter=300, **settings):
    t, y, idx, doses = _theoph_after_dose(theoph)
    dose_c, conc_c, time_c = (c**p for p in powers)
    units = _theta_units(dose_c, conc_c, time_c)
    kw = dict(model="1cpt_oral", doses=(doses * dose_c).tolist(), error_model="proportional", sigma=0.1,
              theta_init=(np.array([2.75, 32.2, 1.5]) * units).tolist(), omega_init=[0.3, 0.3, 0.3], **settings)
    n_density = len(y)
    if regimens:
        # Each dose in two halves, the second at 1 h (an infusion over 0.5 h).
        kw["regimens"] = [{"events": [{"time": 0.0, "amount": a * dose_c / 2, "route": "oral"},
                                      {"time": 1.0 * time_c, "amount": a * dose_c / 2, "route": "infusion",
                                       "duration": 0.5 * time_c}]} for a in doses]
    if option == "iov":
        kw["iov"] = {"param_indices": [0], "occasion_start_times": [[0.0, 6.0 * time_c]] * 12, "omega_iov_init": [0.3]}
    elif option == "transforms":
        # Ka logit-normal between 0.2 and 20 per hour (its bounds move with the time unit).
        kw["random_effect_transforms"] = ["lognormal", "lognormal",
                                          {"type": "logit_normal", "lower": 0.2 / time_c, "upper": 20.0 / time_c}]
    elif option == "covariates":
        kw["covariates"] = [{"param_idx": 0, "values": [62.0 + 1.5 * i for i in range(12)], "reference": 70.0,
                             "relationship": "power", "exponent": 0.75}]
    elif option == "time_varying":
        weights = [[(0.0, 60.0 + 2.0 * i), (8.0 * time_c, 64.0 + 2.0 * i)] for i in range(12)]
        kw["time_varying_covariates"] = [{"param_idx": 0, "reference": 70.0, "relationship": "power",
                                          "exponent": 0.75, "interpolation": "linear", "trajectories": weights}]
    if lloq is not None:
        kw["lloq"] = lloq * conc_c
        n_density = int(np.sum(y >= lloq))  # the rows below it enter as probabilities
    if method == "saem":
        r = core.nlme_saem((t * time_c).tolist(), (y * conc_c).tolist(), idx, 12, n_burn=400, n_iter=n_iter,
                           n_chains=3, **kw)
    else:
        r = core.nlme_foce((t * time_c).tolist(), (y * conc_c).tolist(), idx, 12, method=method,
                           diagonal_omega=True, **kw)
    return r, units, n_density * 2.0 * math.log(conc_c)


@pytest.fixture(scope="module")
def unit_fits(theoph):
    return {m: _fit_in_units(theoph, m, 1.0, (0, 0, 0))[0] for m in ("focei", "saem")}


@pytest.mark.parametrize("c", UNIT_SCALES)
@pytest.mark.parametrize("kind", sorted(UNIT_KINDS))
@pytest.mark.parametrize("method", ["focei", "saem"])
def test_population_fit_in_other_units(theoph, unit_fits, method, kind, c):
    base = unit_fits[method]
    assert base["converged"]
    r, units, ofv_shift = _fit_in_units(theoph, method, c, UNIT_KINDS[kind])
    assert r["converged"]
    np.testing.assert_allclose(np.array(r["theta"]) / units, base["theta"], rtol=1e-4)
    np.testing.assert_allclose(r["omega"], base["omega"], rtol=0, atol=1e-4)
    np.testing.assert_allclose(r["eta"], base["eta"], rtol=0, atol=1e-3)
    assert r["sigma"] == pytest.approx(base["sigma"], rel=1e-4)
    # Both fits stop once the objective moves by less than tol = 1e-4.
    assert r["ofv"] == pytest.approx(base["ofv"] + ofv_shift, abs=1e-4 + 1e-10 * abs(ofv_shift))
    if method == "focei":
        cs, cs0 = r["covariance_step"], base["covariance_step"]
        np.testing.assert_allclose(np.array(cs["se"][:3]) / units, cs0["se"][:3], rtol=1e-3)
        np.testing.assert_allclose(cs["se"][3:], cs0["se"][3:], rtol=1e-3)
        np.testing.assert_allclose(cs["rse_pct"], cs0["rse_pct"], rtol=1e-3)


@pytest.fixture(scope="module")
def imp_unit_fit(theoph):
    return _fit_in_units(theoph, "imp", 1.0, (0, 0, 0), imp_n_iter=300)[0]


@pytest.mark.parametrize("c", [1e-3, 1e3, 1e-100, 1e300])
@pytest.mark.parametrize("kind", sorted(UNIT_KINDS))
def test_imp_fit_in_other_units(theoph, unit_fits, imp_unit_fit, kind, c):
    """imp moved theta by steepest descent in theta's own units (differences of 1e-7, a first
    step of 1% of theta's mean size, a floor of 1e-6) from the modes held fixed, so that CL and
    its effects drifted apart along their ridge: in mg, mg/L and h CL fell to the floor of 1e-6
    in 300 iterations (OFV 472.9 against FOCEI's 353.95), with the doses times 1e-3 to 1e-3 in
    15. Theta's M-step is now the weighted mean of ln theta + eta over the samples, which no
    unit moves: with one seed the draws, weights and steps are those of the fit in mg, mg/L and
    h, within and beyond the scales where the fit runs on its unit view, and that fit converges
    beside FOCEI's optimum."""
    base = imp_unit_fit
    focei = unit_fits["focei"]
    assert base["converged"] and focei["converged"]
    np.testing.assert_allclose(base["theta"], focei["theta"], rtol=0.02)
    np.testing.assert_allclose(base["omega"], focei["omega"], rtol=0.05)
    assert base["ofv"] == pytest.approx(focei["ofv"], abs=0.1)
    r, units, ofv_shift = _fit_in_units(theoph, "imp", c, UNIT_KINDS[kind], imp_n_iter=300)
    assert r["converged"] and r["n_iter"] == base["n_iter"]
    np.testing.assert_allclose(np.array(r["theta"]) / units, base["theta"], rtol=1e-6)
    np.testing.assert_allclose(r["omega"], base["omega"], rtol=1e-6)
    np.testing.assert_allclose(r["eta"], base["eta"], rtol=0, atol=1e-6)
    assert r["sigma"] == pytest.approx(base["sigma"], rel=1e-6)
    # The objective is taken at modes found to the inner step's tolerance: equal to 1e-5.
    assert r["ofv"] == pytest.approx(base["ofv"] + ofv_shift, abs=1e-4 + 1e-10 * abs(ofv_shift))


@pytest.mark.parametrize("kind, c", [("doses and concentrations", 1e-100), ("doses and concentrations", 1e300),
                                     ("times", 1e100)])
def test_population_fit_with_an_lloq_in_other_units(theoph, kind, c):
    """The LLOQ moves with the concentrations: 4 of the 120 observations lie below 1 mg/L
    and enter as probabilities, which no unit moves."""
    base, _, _ = _fit_in_units(theoph, "focei", 1.0, (0, 0, 0), lloq=1.0)
    assert base["converged"]
    r, units, ofv_shift = _fit_in_units(theoph, "focei", c, UNIT_KINDS[kind], lloq=1.0)
    assert r["converged"]
    np.testing.assert_allclose(np.array(r["theta"]) / units, base["theta"], rtol=1e-4)
    np.testing.assert_allclose(r["omega"], base["omega"], rtol=0, atol=1e-4)
    assert r["sigma"] == pytest.approx(base["sigma"], rel=1e-4)
    # Both fits stop once the objective moves by less than tol = 1e-4.
    assert r["ofv"] == pytest.approx(base["ofv"] + ofv_shift, abs=1e-4 + 1e-10 * abs(ofv_shift))


@pytest.mark.parametrize("c", [1e-100, 1e300])
@pytest.mark.parametrize("kind", sorted(UNIT_KINDS))
@pytest.mark.parametrize("method", ["focei", "saem"])
def test_regimen_fit_in_other_units(theoph, method, kind, c):
    """Per-subject regimens (an oral half and an infused half): event times and durations
    move with the times, amounts with the doses. (SAEM's runs of 300 averaging iterations on
    these data end 0.3-0.5 above the FOCEI optimum's -2 log-likelihood, far beyond their own
    Monte Carlo error; seed 2's run of 1,000 reaches it.)"""
    seeded = {"seed": 2, "n_iter": 1000} if method == "saem" else {}
    base, _, _ = _fit_in_units(theoph, method, 1.0, (0, 0, 0), regimens=True, **seeded)
    assert base["converged"]
    r, units, ofv_shift = _fit_in_units(theoph, method, c, UNIT_KINDS[kind], regimens=True, **seeded)
    assert r["converged"]
    # The generic FOCEI road settles within tol = 1e-4 of the objective, where Ka's effect is
    # flat to 5e-4.
    np.testing.assert_allclose(np.array(r["theta"]) / units, base["theta"], rtol=1e-3)
    np.testing.assert_allclose(r["omega"], base["omega"], rtol=0, atol=1e-3)
    assert r["sigma"] == pytest.approx(base["sigma"], rel=1e-3)
    assert r["ofv"] == pytest.approx(base["ofv"] + ofv_shift, abs=1e-4 + 1e-10 * abs(ofv_shift))


@pytest.mark.parametrize("kind, c", [("doses and concentrations", 1e-100), ("times", 1e100), ("times", 1e-300)])
# Occasion effects are left out: on these data their variances fall toward 0 (see the
# tests of FOCEI and SAEM with them, test_*_occasion_effects_vanish_on_theophylline).
@pytest.mark.parametrize("method, option", [("focei", "time_varying"), ("saem", "time_varying"),
                                            ("saem", "covariates"), ("focei", "transforms"), ("saem", "transforms")])
def test_fits_with_options_in_other_units(theoph, method, option, kind, c):
    """Occasion start times and covariate trajectories move with the times; covariate effects,
    powers of the covariates, move with nothing."""
    base, _, _ = _fit_in_units(theoph, method, 1.0, (0, 0, 0), option=option)
    r, units, ofv_shift = _fit_in_units(theoph, method, c, UNIT_KINDS[kind], option=option)
    assert base["converged"] and r["converged"]
    np.testing.assert_allclose(np.array(r["theta"]) / units, base["theta"], rtol=1e-3)
    np.testing.assert_allclose(r["omega"], base["omega"], rtol=0, atol=1e-3)
    assert r["sigma"] == pytest.approx(base["sigma"], rel=1e-3)
    assert r["ofv"] == pytest.approx(base["ofv"] + ofv_shift, abs=1e-4 + 1e-10 * abs(ofv_shift))


def occasion_m2ll(theoph, theta, sd_iiv, sd_iov, sigma):
    """Laplace -2 log-likelihood of the proportional one-compartment oral model on the
    observations after the dose, an occasion effect on CL from 6 h (sd_iov: one SD per
    occasion, empty for none): per subject the mode by scipy's BFGS, the Hessian by central
    differences."""
    from scipy import optimize
    t, y, idx, doses = _theoph_after_dose(theoph)
    idx = np.asarray(idx)
    om = np.diag(np.square(np.r_[sd_iiv, sd_iov]))
    oi, ld, k = np.linalg.inv(om), np.linalg.slogdet(om)[1], len(om)
    total = 0.0
    for s in range(len(doses)):
        ts, ys = t[idx == s], y[idx == s]
        occ = (ts > 6.0).astype(int)

        def f(e, ts=ts, ys=ys, occ=occ, dose=doses[s]):
            cl = theta[0] * np.exp(e[0] + (e[3 + occ] if k == 5 else 0.0))
            v, ka = theta[1] * np.exp(e[1]), theta[2] * np.exp(e[2])
            c = dose * ka / (v * (ka - cl / v)) * (np.exp(-cl / v * ts) - np.exp(-ka * ts))
            r = (ys - c) / (sigma * c)
            return (0.5 * r @ r + np.sum(np.log(sigma * c)) + 0.5 * e @ oi @ e + 0.5 * ld
                    + 0.5 * (len(ys) + k) * np.log(2 * np.pi))
        mode = optimize.minimize(f, np.zeros(k), method="BFGS", options={"gtol": 1e-10}).x
        h = 1e-4 * np.minimum(1.0, 10 * np.sqrt(np.diag(om)))
        hess = np.array([[(f(mode + a + b) - f(mode + a - b) - f(mode - a + b) + f(mode - a - b)) / (4 * a.sum() * b.sum())
                          for b in np.diag(h)] for a in np.diag(h)])
        total += 2 * f(mode) + np.linalg.slogdet(hess)[1] - k * np.log(2 * np.pi)
    return total


VANISHING = (r"^the fit is not converged: the SD of random effect [34] falls toward 0 \(it ends at \S+, and the "
             r"objective does not rise as the effect vanishes\): the data do not identify it, and its optimum lies "
             r"on the boundary, where the model has no such effect$")


def test_theophylline_has_no_occasion_variability(theoph, unit_fits):
    """Each subject had one dose: occasions split at 6 h carry no variability of their own. At
    FOCEI's optimum without them the Laplace objective (computed here) rises with the SD of an
    occasion effect on CL from 0, by 118 per unit of variance: the optimum of the model with
    them lies at variance 0, on the boundary, where it is the model without them."""
    base = unit_fits["focei"]
    th, sds, sigma = base["theta"], base["omega"], base["sigma"]
    without = occasion_m2ll(theoph, th, sds, [], sigma)
    assert without == pytest.approx(base["ofv"], abs=1e-3)
    path = [occasion_m2ll(theoph, th, sds, [sd, sd], sigma) for sd in (1e-3, 0.01, 0.03, 0.1)]
    assert without < path[0] < without + 1e-3 and np.all(np.diff(path) > 0), (without, path)
    assert (path[1] - without) / 1e-4 == pytest.approx(118.0, rel=0.05)


@pytest.mark.parametrize("kind, c", [("doses", 1.0), ("doses and concentrations", 1e-100), ("times", 1e100),
                                     ("times", 1e-300), ("doses", 1e-3)])
def test_focei_occasion_effects_vanish_on_theophylline(theoph, unit_fits, kind, c):
    """FOCEI with occasion effects on CL spent its 100 outer iterations unconverged in every
    unit: its Newton steps kept a curvature from larger SDs, so that each step in ln SD was
    shorter than the last (and with 1000 iterations it said converged at 116, the SDs at 0.023
    and 0.010 and still falling). Its updates now leave half the budget to the Newton steps,
    which drop a curvature whose step did not gain what it predicted: the fit ends before its
    100 iterations and says that the effects' variances fall toward 0, with the other
    estimates at the fit without them (the optimum on that boundary) and its objective within
    0.01 of theirs."""
    base = unit_fits["focei"]
    with pytest.warns(RuntimeWarning, match=VANISHING):
        r, units, ofv_shift = _fit_in_units(theoph, "focei", c, UNIT_KINDS[kind], option="iov")
    assert not r["converged"] and r["n_iter"] < 100
    np.testing.assert_allclose(np.array(r["theta"]) / units, base["theta"], rtol=1e-3)
    np.testing.assert_allclose(r["omega"][:3], base["omega"], rtol=0, atol=1e-3)
    assert max(r["omega"][3:]) < 0.02
    assert r["sigma"] == pytest.approx(base["sigma"], rel=1e-3)
    assert base["ofv"] - 1e-4 < r["ofv"] - ofv_shift < base["ofv"] + 0.01
    if c == 1.0:
        # The objective at the end is the Laplace one of the model with the effects.
        assert r["ofv"] == pytest.approx(occasion_m2ll(theoph, r["theta"], r["omega"][:3], r["omega"][3:],
                                                       r["sigma"]), abs=1e-3)


@pytest.mark.parametrize("kind, c", [("doses", 1.0), ("doses and concentrations", 1e-100), ("times", 1e100),
                                     ("times", 1e-300), ("doses", 1e-3)])
def test_saem_occasion_effects_vanish_on_theophylline(theoph, kind, c):
    """SAEM with occasion effects on CL said converged with their SDs at 0.07 and 0.15: its
    stability test reads the estimates' trajectories only, and chains that move the effects at
    any SD they hold settle there. The FOCEI fit from its end point keeps the other estimates
    and finds that the effects can be removed without raising the objective (their variances'
    optimum is 0, see test_theophylline_has_no_occasion_variability): the run is not converged
    and says so, quoting its own SD, in every unit. The estimates are still those of the run,
    which no unit moves."""
    with pytest.warns(RuntimeWarning, match=VANISHING) as caught:
        r, units, ofv_shift = _fit_in_units(theoph, "saem", c, UNIT_KINDS[kind], option="iov")
    assert not r["converged"]
    k, sd = re.search(r"random effect (\d) .*it ends at (\S+), ", str(caught[-1].message)).groups()
    assert float(sd) == pytest.approx(r["omega"][int(k)], rel=0.01)
    base, _, _ = _fit_in_units(theoph, "saem", 1.0, (0, 0, 0), option="iov")
    np.testing.assert_allclose(np.array(r["theta"]) / units, base["theta"], rtol=1e-3)
    np.testing.assert_allclose(r["omega"], base["omega"], rtol=0, atol=1e-3)
    assert r["sigma"] == pytest.approx(base["sigma"], rel=1e-3)
    assert r["ofv"] == pytest.approx(base["ofv"] + ofv_shift, abs=1e-4 + 1e-10 * abs(ofv_shift))


@pytest.mark.parametrize("kind, c", [("doses", 1e100), ("times", 1e-100), ("doses and concentrations", 1e-300)])
def test_bootstrap_in_other_units(theoph, kind, c):
    t, y, idx, doses = _theoph_after_dose(theoph)

    def run(c, powers):
        dose_c, conc_c, time_c = (c**p for p in powers)
        units = _theta_units(dose_c, conc_c, time_c)
        r = core.bootstrap_nlme((t * time_c).tolist(), (y * conc_c).tolist(), idx, 12,
                                doses=(doses * dose_c).tolist(), error_model="proportional", sigma=0.16,
                                theta=(np.array([2.75, 32.2, 1.5]) * units).tolist(), omega=[0.24, 0.12, 0.63],
                                n_bootstrap=4, n_burn=100, n_iter=100, seed=3)
        return r, units

    base, _ = run(1.0, (0, 0, 0))
    r, units = run(c, UNIT_KINDS[kind])
    assert r["n_successful"] == base["n_successful"]
    np.testing.assert_allclose(np.array(r["theta_ci"]) / units[:, None], base["theta_ci"], rtol=1e-3)
    np.testing.assert_allclose(np.array(r["theta_se"]) / units, base["theta_se"], rtol=1e-2)
    np.testing.assert_allclose(r["omega_ci"], base["omega_ci"], rtol=1e-3)


# ---------------------------------------------------------------- runs that stop unsettled

UNSETTLED = {
    "saem, short averaging phase": (
        lambda a, kw: core.nlme_saem(*a, **kw, n_iter=10),
        r"n_iter = 10 averaging iterations leave no window of 20 for the stability test$"),
    "saem, still moving": (
        lambda a, kw: core.nlme_saem(*a, **kw, n_burn=0, n_iter=40),
        r"the SD of random effect 2 still moved by \S+ on the log scale over the last 20 iterations \(the stability "
        r"test allows 0\.05\): the run has not settled; raise n_iter$"),
    "imp, no window": (
        lambda a, kw: core.nlme_foce(*a, **kw, method="imp", imp_n_iter=3),
        r"imp_n_iter = 3 iterations leave no window of 8 for the stop test$"),
    "imp, out of iterations": (
        lambda a, kw: core.nlme_foce(*a, **kw, method="imp", imp_n_iter=8),
        r"the objective still moved by \S+ over the last 8 of 8 iterations \(imp_n_iter\), a trend \S+ times its "
        r"standard error, where the draws' Monte Carlo error of the objective is \S+ and imp_tol = 0\.0001: the run "
        r"stopped before it settled$"),
}


@pytest.mark.parametrize("name", sorted(UNSETTLED))
def test_unsettled_runs_say_why(theoph, name):
    """A SAEM or imp run that ends without passing its test says which test it failed (it
    once returned converged false with no word)."""
    d, idx, doses = theoph
    call, text = UNSETTLED[name]
    kw = dict(doses=doses, error_model="additive", sigma=0.7, theta_init=[2.8, 32.0, 1.5], omega_init=[0.3] * 3)
    with pytest.warns(RuntimeWarning, match="^the fit is not converged: " + text):
        r = call((d["time"], d["conc"], idx, 12), kw)
    assert not r["converged"]
