"""Stepwise covariate search: the chi-square(1) approximation against scipy, the base model
against the population fit on the same data, the selection rate of a study with no covariate
effect, covariate selection on a numpy-simulated study with a true weight effect on clearance,
and the message table."""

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


def study(n_subj, seed, wt_exponent=0.75, sd=0.15):
    rng = np.random.default_rng(seed)
    wt = rng.uniform(45, 110, n_subj)
    age = rng.uniform(20, 70, n_subj)
    times, y, subj, wt_col, age_col = [], [], [], [], []
    for s in range(n_subj):
        eta = rng.normal(0, sd, 3)
        cl = THETA[0] * (wt[s] / 70) ** wt_exponent * math.exp(eta[0])
        v, ka = THETA[1] * math.exp(eta[1]), THETA[2] * math.exp(eta[2])
        for t in GRID:
            times.append(t)
            y.append(conc(cl, v, ka, 100.0, t) * (1 + 0.1 * rng.normal()))
            subj.append(s)
            wt_col.append(wt[s])
            age_col.append(age[s])
    return times, y, subj, wt_col, age_col


def null_study(n_subj, seed):
    """A study with no covariate effect at all: weight and age are noise."""
    return study(n_subj, seed, wt_exponent=0.0, sd=(0.2, 0.15, 0.3))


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


def population_fit(times, y, subj, n_subj, omega_init):
    return kv.nlme_foce(times, y, subj, n_subj, doses=[100.0] * n_subj, sigma=0.1, theta_init=THETA,
                        omega_init=omega_init, estimate_sigma=False, diagonal_omega=True)


def test_base_fit_is_the_population_fit():
    # The base model is the population FOCEI fit with the residual scale held: same optimum.
    for n, seed, omega_init in [(6, 3, [0.2, 0.3, 0.25]), (40, 0, [0.3, 0.3, 0.3]), (40, 7, [0.6, 0.1, 0.5])]:
        times, y, subj, wt, age = (study if seed == 3 else null_study)(n, seed)
        r = kv.scm(times, y, subj, n, [wt], ["WT"], dose=100.0, sigma=0.1, theta_init=THETA, omega_init=omega_init,
                   forward_alpha=1e-9, backward_alpha=1e-10)
        ref = population_fit(times, y, subj, n, omega_init)
        assert ref["converged"] and r["base_converged"] and r["skipped"] == []
        assert r["base_ofv"] == pytest.approx(ref["ofv"], abs=1e-3)
        assert r["base_ofv"] == r["final_ofv"] and r["selected"] == []
        np.testing.assert_allclose(r["theta"], ref["theta"], rtol=1e-3)
    # Budgets too small to reach the optimum: nothing is selected, and the result says so,
    # even where a true weight effect would be. (10 iterations once stopped short; now that
    # the Newton steps drop a curvature whose step did not gain what it predicted, 10 reach the
    # optimum and 5 leave the objective 2e-3 above it.)
    times, y, subj, wt, age = study(40, 7)
    with pytest.raises(ValueError, match=r"max_outer_iter must be >= 1, got 0$"):
        kv.scm(times, y, subj, 40, [wt, age], ["WT", "AGE"], dose=100.0, sigma=0.1, theta_init=THETA,
               omega_init=[0.3, 0.3, 0.3], max_outer_iter=0)
    for budget in (1, 5):
        r = kv.scm(times, y, subj, 40, [wt, age], ["WT", "AGE"], dose=100.0, sigma=0.1, theta_init=THETA,
                   omega_init=[0.3, 0.3, 0.3], max_outer_iter=budget)
        assert not r["base_converged"]
        assert r["selected"] == r["forward_trace"] == r["backward_trace"] == []
        assert r["final_ofv"] == r["base_ofv"] and len(r["theta"]) == 3
    assert r["base_ofv"] > population_fit(times, y, subj, 40, [0.3, 0.3, 0.3])["ofv"] + 1e-3


def test_null_study_selects_at_the_nominal_rate():
    # Six candidates (two noise covariates on three parameters), no true effect. The first
    # forward step adds one when the largest of six chi-square(1) drops passes the forward
    # critical value: a family-wise rate of about 1 - 0.95^6. It survives backward elimination
    # only if its rise passes the stricter critical value: about 1 - 0.99^6 end up selected.
    seeds = range(20)
    first_step, selected = 0, 0
    for seed in seeds:
        times, y, subj, wt, age = null_study(40, seed)
        r = kv.scm(times, y, subj, 40, [wt, age], ["WT", "AGE"], dose=100.0, sigma=0.1, theta_init=THETA,
                   omega_init=[0.3, 0.3, 0.3])
        assert r["base_converged"] and r["skipped"] == []
        # Once the base fit stalled far above the population optimum and every candidate
        # looked significant.
        assert r["base_ofv"] == pytest.approx(population_fit(times, y, subj, 40, [0.3, 0.3, 0.3])["ofv"], abs=1e-3)
        assert r["final_ofv"] <= r["base_ofv"]
        assert all(-50 < s["delta_ofv"] < 0 for s in r["forward_trace"])
        first_step += bool(r["forward_trace"])
        selected += bool(r["selected"])
    n = len(seeds)
    for count, rate in [(first_step, 1 - 0.95 ** 6), (selected, 1 - 0.99 ** 6)]:
        # Consistent with the nominal rate: inside the binomial's central 99 %.
        lo, hi = stats.binom.ppf(0.005, n, rate), stats.binom.isf(0.005, n, rate)
        assert lo <= count <= hi, (count, rate)


@pytest.mark.usefixtures("hooks")
def test_selects_only_the_true_weight_effect():
    times, y, subj, wt, age = study(40, 7)
    r = kv.scm(times, y, subj, 40, [wt, age], ["WT", "AGE"], dose=100.0, sigma=0.1, theta_init=THETA,
               omega_init=[0.3, 0.3, 0.3])
    assert list(r) == ["selected", "forward_trace", "backward_trace", "base_ofv", "final_ofv", "n_forward_steps",
                       "n_backward_steps", "theta", "omega", "base_converged", "skipped"]
    assert r["base_converged"] and r["skipped"] == []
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
        (([], []), {"sigma": 0.0},
         "Validation error: sigma must be finite and > 0 (the proportional error model's sigma_prop), got 0"),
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


def test_covariate_units_do_not_change_the_search():
    """Weight in grams or milligrams is the same covariate: the search and its numbers do not
    depend on the unit. Before the coefficients were scaled, grams with the exponential
    relation was skipped as not converged and with the proportional one nothing was selected
    (the fit stopped near coefficient 0 and said converged)."""
    times, y, subj, wt, age = study(40, 7)

    def run(relationship, unit):
        return kv.scm(times, y, subj, 40, [[w * unit for w in wt]], ["WT"], dose=100.0, sigma=0.1, theta_init=THETA,
                      omega_init=[0.3, 0.3, 0.3], relationships=[relationship])

    for relationship in ("exponential", "proportional", "power"):
        kg = run(relationship, 1.0)
        assert [s["name"] for s in kg["selected"]] == ["WT_on_CL"] and kg["skipped"] == []
        for unit in (1e-3, 1e3, 1e6):
            r = run(relationship, unit)
            assert r["skipped"] == [] and [s["name"] for s in r["selected"]] == ["WT_on_CL"], (relationship, unit)
            assert r["final_ofv"] == pytest.approx(kg["final_ofv"], abs=1e-5)
            # The coefficient per kilogram is the same (a power relation has no unit).
            per_kg = r["forward_trace"][0]["coefficient"] * (1.0 if relationship == "power" else unit)
            assert per_kg == pytest.approx(kg["forward_trace"][0]["coefficient"], rel=1e-5)


def test_a_relation_carried_by_one_subject_is_skipped():
    """An indicator set in one subject only (a rare genotype) on V, proportional: the fit
    runs toward the factor's zero and never converges; it is reported skipped, nothing is
    selected on it, and the search ends at the base model."""
    times, y, subj, wt, age = study(40, 7)
    rare = [1.0 if s == 0 else 0.0 for s in subj]
    r = kv.scm(times, y, subj, 40, [rare], ["G"], dose=100.0, sigma=0.1, theta_init=THETA, omega_init=[0.3, 0.3, 0.3],
               relationships=["proportional"])
    assert r["base_converged"] and r["selected"] == r["forward_trace"] == []
    assert [(s["name"], s["included"]) for s in r["skipped"]] == [("G_on_V", True)]
    assert r["final_ofv"] == r["base_ofv"]


def test_null_study_with_sigma_held_below_the_truth():
    """The studies of the inner-mode fault (40 subjects, proportional error 0.1) searched with
    the residual scale held at 0.05 and two noise covariates: a base fit that took a subject's
    non-stationary point for its mode lay far above its own optimum, and the first candidate
    then gained 114.9. Each base objective is the Laplace objective written in numpy at the
    search's estimates (every subject at its own mode), each candidate's drop is of the size a
    chi-square(1) has, and the selections are consistent with the nominal rate (the full rate
    over 200 studies is in bench/scm_null_rate.py)."""
    from test_nlme_api import laplace_at_modes, simulated_oral_study

    seeds = [25, 8, 0, 1, 2, 3]
    selected = 0
    for seed in seeds:
        t, y, idx = simulated_oral_study(seed)
        rng = np.random.default_rng(1000 + seed)
        wt, age = rng.uniform(45, 110, 40)[idx], rng.uniform(20, 70, 40)[idx]
        r = kv.scm(t.tolist(), y.tolist(), idx.tolist(), 40, [wt.tolist(), age.tolist()], ["WT", "AGE"], dose=100.0,
                   sigma=0.05, theta_init=[3.0, 35.0, 1.0], omega_init=[0.3] * 3)
        assert r["base_converged"] and r["skipped"] == [], seed
        assert all(-30 < s["delta_ofv"] < 0 for s in r["forward_trace"]), (seed, r["forward_trace"])
        selected += bool(r["selected"])
        if r["selected"]:
            continue
        ofv, _ = laplace_at_modes(t, y, idx, [100.0] * 40, r["theta"], r["omega"],
                                  lambda c: (0.05 * c) ** 2, np.zeros((40, 3)))
        assert r["base_ofv"] == r["final_ofv"] == pytest.approx(ofv, abs=0.01), seed
    assert selected <= stats.binom.isf(0.005, len(seeds), 1 - 0.99 ** 6)
