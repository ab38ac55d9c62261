"""Stepwise covariate search: the chi-square(1) approximation against scipy, the Laplace OFV
at fixed random effects against -2 log-likelihood written out in numpy, covariate selection on
a numpy-simulated study with a true weight effect on clearance, and the message table."""

import math

import numpy as np
import pytest
from scipy import stats

import korvalis as kv
from korvalis import _core

GRID = [0.5, 1.0, 2.0, 4.0, 8.0, 12.0]
THETA = [2.0, 20.0, 1.3]


def conc(cl, v, ka, dose, t):
    ke = cl / v
    return dose * ka / v * math.exp(-ke * t) * (-math.expm1(-(ka - ke) * t) / (ka - ke))


def study(n_subj, seed, wt_exponent=0.75):
    rng = np.random.default_rng(seed)
    wt = rng.uniform(45, 110, n_subj)
    age = rng.uniform(20, 70, n_subj)
    times, y, subj, wt_col, age_col = [], [], [], [], []
    for s in range(n_subj):
        eta = rng.normal(0, 0.15, 3)
        cl = THETA[0] * (wt[s] / 70) ** wt_exponent * math.exp(eta[0])
        v, ka = THETA[1] * math.exp(eta[1]), THETA[2] * math.exp(eta[2])
        for t in GRID:
            times.append(t)
            y.append(conc(cl, v, ka, 100.0, t) * (1 + 0.1 * rng.normal()))
            subj.append(s)
            wt_col.append(wt[s])
            age_col.append(age[s])
    return times, y, subj, wt_col, age_col


@pytest.mark.usefixtures("hooks")
def test_chi2_approximation():
    for x in np.linspace(0.01, 25, 200):
        assert abs(_core._test_chi2_sf_1df(x) - stats.chi2.sf(x, 1)) < 3e-5
    assert _core._test_chi2_sf_1df(0.0) == 1.0 and _core._test_chi2_sf_1df(-1.0) == 1.0
    assert math.isnan(_core._test_chi2_sf_1df(float("nan")))
    assert _core._test_chi2_critical_1df(0.05) == pytest.approx(3.8419835, abs=1e-6)
    assert _core._test_chi2_critical_1df(0.01) == pytest.approx(6.6382380, abs=1e-6)
    assert _core._test_chi2_critical_1df(0.0) == 30.0
    assert _core._test_chi2_critical_1df(1.0) == 1.3010426069826053e-17


def laplace_ofv(times, y, subj, n_subj, theta, omega_sd, sigma):
    """-2 log-likelihood of the Laplace approximation at eta = 0 (proportional error)."""
    omega = np.diag(np.asarray(omega_sd) ** 2)
    oinv = np.linalg.inv(omega)
    total = 0.0
    for s in range(n_subj):
        obs = [(t, yy) for t, yy, ss in zip(times, y, subj) if ss == s]

        def f(eta):
            cl, v, ka = (th * math.exp(e) for th, e in zip(theta, eta))
            out = 0.5 * float(eta @ oinv @ eta)
            for t, yy in obs:
                c = max(conc(cl, v, ka, 100.0, t), 1e-30)
                var = (sigma * c) ** 2
                out += 0.5 * math.log(var) + 0.5 * (yy - c) ** 2 / var
            return out

        h = 1e-4
        e0 = np.zeros(3)
        hess = np.empty((3, 3))
        for j in range(3):
            for k in range(3):
                ej, ek = np.eye(3)[j] * h, np.eye(3)[k] * h
                hess[j, k] = (f(e0 + ej + ek) - f(e0 + ej - ek) - f(e0 - ej + ek) + f(e0 - ej - ek)) / (4 * h * h)
        total += (2 * f(e0) + np.linalg.slogdet(hess)[1] + np.linalg.slogdet(omega)[1]
                  + len(obs) * math.log(2 * math.pi))
    return total


def test_base_ofv_is_laplace_minus_two_log_likelihood():
    times, y, subj, wt, age = study(6, 3)
    r = kv.scm(times, y, subj, 6, [], [], dose=100.0, sigma=0.1, theta_init=THETA, omega_init=[0.2, 0.3, 0.25],
               max_outer_iter=1, max_inner_iter=0)
    assert r["base_ofv"] == r["final_ofv"]
    assert r["base_ofv"] == pytest.approx(laplace_ofv(times, y, subj, 6, THETA, [0.2, 0.3, 0.25], 0.1),
                                          rel=1e-6, abs=1e-4)
    zero = kv.scm(times, y, subj, 6, [wt], ["WT"], dose=100.0, theta_init=THETA, omega_init=[0.2, 0.3, 0.25],
                  max_outer_iter=0)
    assert zero["base_ofv"] == zero["final_ofv"] == 1.7976931348623157e308
    assert zero["theta"] == THETA and zero["selected"] == [] and zero["n_forward_steps"] == 0
    np.testing.assert_allclose(zero["omega"], np.diag([0.04, 0.09, 0.0625]), rtol=1e-14)


@pytest.mark.usefixtures("hooks")
def test_selects_only_the_true_weight_effect():
    times, y, subj, wt, age = study(40, 7)
    r = kv.scm(times, y, subj, 40, [wt, age], ["WT", "AGE"], dose=100.0, sigma=0.1, theta_init=THETA,
               omega_init=[0.3, 0.3, 0.3])
    assert list(r) == ["selected", "forward_trace", "backward_trace", "base_ofv", "final_ofv", "n_forward_steps",
                       "n_backward_steps", "theta", "omega"]
    assert [s["name"] for s in r["selected"]] == ["WT_on_CL"]
    step = r["forward_trace"][0]
    assert list(step) == ["name", "param_index", "relationship", "delta_ofv", "p_value", "coefficient", "included"]
    assert (step["param_index"], step["relationship"], step["included"]) == (0, "power", True)
    assert step["delta_ofv"] < -3.8419835
    assert step["p_value"] == _core._test_chi2_sf_1df(-step["delta_ofv"])
    assert step["coefficient"] == pytest.approx(0.75, abs=0.3)
    assert r["final_ofv"] < r["base_ofv"]
    assert len(r["theta"]) == 4 and r["theta"][3] == pytest.approx(0.75, abs=0.3)
    assert r["n_forward_steps"] == len(r["forward_trace"])


def test_empty_and_restricted_candidates():
    times, y, subj, wt, age = study(8, 5)
    kw = dict(dose=100.0, theta_init=THETA, omega_init=[0.3, 0.3, 0.3], max_outer_iter=15)
    r = kv.scm(times, y, subj, 8, [], [], **kw)
    assert (r["selected"], r["forward_trace"], r["backward_trace"]) == ([], [], [])
    assert r["final_ofv"] == r["base_ofv"] and len(r["theta"]) == 3
    # No parameter names: no candidates, but the relationship words are still read.
    assert kv.scm(times, y, subj, 8, [wt], ["WT"], param_names=[], relationships=["Exponential"], **kw)["base_ofv"] \
        == r["base_ofv"]
    with pytest.raises(ValueError) as e:
        kv.scm(times, y, subj, 8, [wt], ["WT"], param_names=[], relationships=["EXP"], **kw)
    assert str(e.value) == "Unknown relationship 'exp'. Use 'power', 'proportional', or 'exponential'."
    one = kv.scm(times, y, subj, 8, [wt, age], ["WT", "AGE"], param_names=["CL"], forward_alpha=0.999,
                 backward_alpha=1e-9, **kw)
    assert {s["name"] for s in one["forward_trace"]} <= {"WT_on_CL", "AGE_on_CL"}


def test_messages():
    times, y, subj, wt, age = study(4, 9)
    kw = dict(dose=100.0, theta_init=THETA, omega_init=[0.3, 0.3, 0.3], max_outer_iter=2)
    cases = [
        (([wt], ["WT", "AGE"]), {}, "covariates and covariate_names must have the same length"),
        (([wt[:-1]], ["WT"]), {}, f"covariate 'WT' has {len(wt) - 1} values, expected {len(wt)} (n_obs)"),
        (([wt], ["WT"]), {"omega_init": [0.3, 0.3]}, "Validation error: omega must be 3\u00d73"),
        (([wt], ["WT"]), {"omega_init": [0.3, 0.0, 0.3]}, "Validation error: omega SD[1] must be > 0, got 0"),
        (([wt], ["WT"]), {"theta_init": [1.0, 2.0]}, "Validation error: theta_init must have 3 elements"),
        (([], []), {"sigma": 0.0}, "Validation error: sigma_prop must be finite and > 0"),
        # Refused before any fit: a NaN dose once gave a final ofv of 2.4e64.
        (([wt], ["WT"]), {"dose": math.nan}, "Validation error: dose must be finite and >= 0, got NaN"),
        (([wt], ["WT"]), {"dose": -100.0}, "Validation error: dose must be finite and >= 0, got -100"),
        (([wt], ["WT"]), {"theta_init": [2.0, 0.0, 1.3]},
         "Validation error: theta_init[1] must be finite and > 0, got 0"),
        (([[-w if s == 0 else w for w, s in zip(wt, subj)]], ["WT"]), {},
         f"Validation error: covariate 'WT_on_CL' value of subject 0 must be finite and > 0 for a power "
         f"relationship, got {-float(wt[0])!r}"),
        (([[math.nan] + wt[1:]], ["WT"]), {}, "covariate 'WT' value 0 must be finite, got NaN"),
    ]
    for (covs, names), change, text in cases:
        with pytest.raises(ValueError) as e:
            kv.scm(times, y, subj, 4, covs, names, **{**kw, **change})
        assert str(e.value) == text
    with pytest.raises(ValueError, match="^n_subjects must be >= 1 when covariates are given$"):
        kv.scm(times, y, subj, 0, [wt], ["WT"], **kw)
    with pytest.raises(ValueError, match=r"^subject_idx\[6\] = 1 is out of range for 1 subjects$"):
        kv.scm(times, y, subj, 1, [wt], ["WT"], **kw)
    with pytest.raises(ValueError, match="subject_idx"):
        kv.scm(times, y, subj[:-1], 4, [wt], ["WT"], **kw)
    with pytest.raises(ValueError, match="^Validation error: times/y/subject_idx length mismatch$"):
        kv.scm(times, y, subj[:-1], 4, [], [], **kw)
    with pytest.raises(ValueError, match="out of range for 3 subjects"):
        kv.scm(times, y, subj, 3, [], [], **kw)
    with pytest.raises(TypeError, match="covariate_names"):
        kv.scm(times, y, subj, 4, [wt], "WT", **kw)
