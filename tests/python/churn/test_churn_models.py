"""The churn risk model against lifelines' CoxPHFitter and statsmodels' PHReg (Efron ties),
propensity scores against statsmodels' Logit, the survival uplift's restricted means against
lifelines, and the uplift at a horizon against the AIPW formula evaluated with numpy."""
import math
import warnings

import numpy as np
import pytest

import korvalis._core as core

lifelines = pytest.importorskip("lifelines")
sm = pytest.importorskip("statsmodels.api")
from lifelines import CoxPHFitter, KaplanMeierFitter  # noqa: E402
from lifelines.datasets import load_rossi  # noqa: E402
from lifelines.utils import restricted_mean_survival_time  # noqa: E402
from statsmodels.duration.hazard_regression import PHReg  # noqa: E402

NAMES = ["fin", "age", "race", "wexp", "mar", "paro", "prio"]


@pytest.fixture(scope="module")
def rossi():
    return load_rossi()


def cols(df):
    return (df["week"].astype(float).tolist(), [bool(v) for v in df["arrest"]],
            df[NAMES].astype(float).values.tolist())


@pytest.mark.parametrize("scale", [None, [1.0, 1e3, 1.0, 1.0, 1.0, 1.0, 1e-3]])
def test_risk_model_equals_lifelines_and_phreg(rossi, scale):
    df = rossi.copy()
    if scale is not None:  # badly scaled columns: age in milli-years, prio in thousands
        for name, s in zip(NAMES, scale):
            df[name] = df[name] * s
    times, events, x = cols(df)
    r = core.churn_risk_model(times, events, x, NAMES)
    assert list(r) == ["n", "n_events", "nll", "names", "coefficients", "se", "hazard_ratios", "hr_ci_lower",
                       "hr_ci_upper"]
    assert (r["n"], r["n_events"], r["names"]) == (432, 114, NAMES)
    cph = CoxPHFitter().fit(df[["week", "arrest"] + NAMES], "week", "arrest")
    s = np.ones(len(NAMES)) if scale is None else np.asarray(scale)
    # Compared on the scale of the original columns, where atol 1e-4 means the same everywhere.
    np.testing.assert_allclose(np.asarray(r["coefficients"]) * s, cph.params_[NAMES].values * s, atol=1e-4)
    np.testing.assert_allclose(r["se"], cph.standard_errors_[NAMES].values, rtol=1e-3)
    np.testing.assert_allclose(-r["nll"] * r["n_events"], cph.log_likelihood_, rtol=1e-7)
    ph = PHReg(np.asarray(times), np.asarray(x), status=np.asarray(events, dtype=float), ties="efron").fit()
    np.testing.assert_allclose(np.asarray(r["coefficients"]) * s, ph.params * s, atol=1e-4)
    np.testing.assert_allclose(r["se"], ph.bse, rtol=1e-3)
    np.testing.assert_allclose(-r["nll"] * r["n_events"], ph.llf, rtol=1e-7)
    z = 1.959963984540054
    beta, se = np.asarray(r["coefficients"]), np.asarray(r["se"])
    np.testing.assert_allclose(r["hazard_ratios"], np.exp(beta), rtol=1e-15)
    np.testing.assert_allclose(r["hr_ci_lower"], np.exp(beta - z * se), rtol=1e-14)
    np.testing.assert_allclose(r["hr_ci_upper"], np.exp(beta + z * se), rtol=1e-14)


def test_risk_model_levels_and_errors(rossi):
    times, events, x = cols(rossi)
    r0 = core.churn_risk_model(times, events, x, NAMES, conf_level=0.0)
    assert r0["names"] == NAMES and len(r0["coefficients"]) == 7
    assert r0["hr_ci_lower"] == r0["hazard_ratios"] == r0["hr_ci_upper"]
    r1 = core.churn_risk_model(times, events, x, [], conf_level=1.0)
    assert all(v == 0.0 for v in r1["hr_ci_lower"]) and all(math.isinf(v) for v in r1["hr_ci_upper"])
    zero = [row[:2] + [0.0] for row in x]
    # Minus the week puts every arrested man at the top of his risk set: the partial likelihood
    # rises without end along that column (lifelines' Newton-Raphson fails to converge on it),
    # so no hazard ratio exists to report.
    ordering = [row[:2] + [-t] for row, t in zip(x, times)]
    cases = [
        (dict(covariates=zero, names=NAMES[:3]), "Computation error: Hessian singular in churn_risk_model"),
        (dict(covariates=ordering, names=NAMES[:3]),
         "Computation error: the covariates separate the events, so the partial likelihood has no finite maximum: "
         "beta3 grows without bound (separation)"),
        (dict(events=[False] * 432), "Validation error: need at least one event"),
        (dict(covariates=[[]] * 432), "Validation error: X must have at least 1 feature column"),
        (dict(covariates=x[:431]), "Validation error: X must have n rows: expected 432, got 431"),
        (dict(times=[float("nan")] + times[1:]), "Validation error: times must be finite and >= 0"),
        (dict(conf_level=float("nan")), "Validation error: conf_level must be a number in [-1, 1], got NaN"),
        (dict(conf_level=1.5), "Validation error: conf_level must be a number in [-1, 1], got 1.5"),
        (dict(names=["only_one"]), "Validation error: names length (1) != covariate width (7)"),
        (dict(names=NAMES + ["extra"]), "Validation error: names length (8) != covariate width (7)"),
    ]
    for change, message in cases:
        args = dict(times=times, events=events, covariates=x, names=NAMES)
        args.update(change)
        with pytest.raises(ValueError) as info:
            core.churn_risk_model(**args)
        assert str(info.value) == "churn_risk_model failed: " + message
    with pytest.raises(TypeError, match="events"):
        core.churn_risk_model(times, [int(e) for e in events], x, NAMES)


def clipped_logit(treated, x):
    """statsmodels' Logit predictions with a constant, clipped to [0.01, 0.99]."""
    fit = sm.Logit(np.asarray(treated, dtype=float), sm.add_constant(np.asarray(x), has_constant="add")).fit(
        disp=0, method="newton", tol=1e-12, maxiter=200)
    return np.clip(fit.predict(), 0.01, 0.99)


def overlap_quantiles(scores):
    s = np.sort(scores)
    m = len(s)
    out = [s[0]]
    for q in (0.05, 0.25, 0.5, 0.75, 0.95):
        pos = q * (m - 1)
        lo = math.floor(pos)
        hi = min(lo + 1, m - 1)
        f = pos - lo
        out.append((1 - f) * s[lo] + f * s[hi])
    return out + [s[-1]]


def test_propensity_equals_statsmodels_logit(rossi):
    times, events, x = cols(rossi)
    treated = rossi["fin"].astype(int).tolist()
    xc = rossi[["age", "race", "wexp", "mar", "paro", "prio"]].astype(float).values.tolist()
    e = clipped_logit(treated, xc)
    d = core.churn_diagnostics(times, events, [0] * 432, treated=treated, covariates=xc,
                               covariate_names=["age", "race"])
    ov = d["propensity_overlap"]
    np.testing.assert_allclose(ov["quantiles"], overlap_quantiles(e), atol=1e-5)
    np.testing.assert_allclose(ov["mean"], e.mean(), atol=1e-5)
    s = core.churn_uplift_survival(times, events, treated, covariates=xc)
    assert s["ipw_applied"] is True
    np.testing.assert_allclose([s["overlap"]["min_propensity"], s["overlap"]["max_propensity"],
                                s["overlap"]["mean_propensity"]], [e.min(), e.max(), e.mean()], atol=1e-5)
    w = np.where(np.asarray(treated) == 1, 1 / e, 1 / (1 - e))
    t = np.asarray(treated) == 1
    np.testing.assert_allclose(s["overlap"]["ess_treated"], w[t].sum() ** 2 / (w[t] ** 2).sum(), rtol=1e-4)
    # Separation: a covariate equal to the flag drives every score to a clip bound.
    d = core.churn_diagnostics(times, events, [0] * 432, treated=treated, covariates=[[float(v)] for v in treated])
    assert d["propensity_overlap"]["quantiles"][0] == 0.01 and d["propensity_overlap"]["quantiles"][6] == 0.99
    assert d["propensity_overlap"]["n_trimmed_low"] + d["propensity_overlap"]["n_trimmed_high"] == 432


SEPARATION = "Propensity model did not converge: the covariates separate treated from untreated customers (no overlap)"


def _halves(n, cut):
    x = np.linspace(-1.0, 1.0, n)
    return x, (x > cut).astype(int)


@pytest.mark.parametrize("case, separated", [
    ("flag as covariate", True),     # the covariate equals the flag
    ("sign of the covariate", True),  # treated exactly when x > 0
    ("second covariate", True),      # one noisy column, one that separates
    ("overlapping arms", False),     # the flag drawn from a logistic law of x
])
def test_diagnostics_trust_gate_fails_when_the_covariates_separate_the_arms(case, separated):
    # The scores of a separating fit sit on the clip (0.01, 0.99), and the gate passed with at
    # most a balance warning, while churn_uplift refuses the same rows for lack of overlap.
    rng = np.random.default_rng(5)
    n = 200
    x, sign = _halves(n, 0.0)
    noise = rng.normal(size=n)
    treated, cov = {
        "flag as covariate": lambda: (sign, np.column_stack([sign.astype(float)])),
        "sign of the covariate": lambda: (sign, np.column_stack([x])),
        "second covariate": lambda: (sign, np.column_stack([noise, x])),
        "overlapping arms": lambda: ((rng.uniform(size=n) < 1 / (1 + np.exp(-x))).astype(int), np.column_stack([x])),
    }[case]()
    times = rng.exponential(5.0, n).tolist()
    events = [True] * n
    d = core.churn_diagnostics(times, events, [0] * n, treated=treated.tolist(), covariates=cov.tolist())
    critical = [w["message"] for w in d["warnings"] if w["severity"] == "critical"]
    assert d["trust_gate_passed"] is (not separated)
    assert critical == ([SEPARATION] if separated else [])
    # statsmodels' Logit finds no maximum on the same rows, and churn_uplift refuses the rows
    # that fail the gate.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            sm_converged = sm.Logit(treated, sm.add_constant(cov)).fit(disp=0, maxiter=200).mle_retvals["converged"]
        except Exception as e:  # older statsmodels raise on perfect separation
            assert "separation" in str(e).lower()
            sm_converged = False
    assert sm_converged is (not separated)
    if separated:
        with pytest.raises(ValueError, match="no overlap"):
            core.churn_uplift(times, events, treated.tolist(), cov.tolist())
    else:
        core.churn_uplift(times, events, treated.tolist(), cov.tolist())
    # One arm only: no separation to speak of (the narrow range warns, the gate holds).
    d = core.churn_diagnostics(times, events, [0] * n, treated=[1] * n, covariates=cov.tolist())
    assert d["trust_gate_passed"] is True and SEPARATION not in [w["message"] for w in d["warnings"]]


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("call", ["churn_uplift", "churn_uplift_survival", "churn_diagnostics"])
def test_propensity_refuses_covariates_that_are_not_numbers(call, bad):
    # A column holding a NaN or an infinity has no finite spread, and the propensity fit
    # dropped it as if it were constant: the effect and the overlap came from the other
    # columns alone, with the faulty row still counted. The logistic model refuses the rows.
    rng = np.random.default_rng(4)
    n = 40
    cov = np.column_stack([rng.normal(size=n), rng.normal(size=n)])
    treated = (rng.uniform(size=n) < 1 / (1 + np.exp(-cov[:, 0]))).astype(int).tolist()
    times = rng.exponential(5.0, n).tolist()

    def run(c):
        if call == "churn_diagnostics":
            return core.churn_diagnostics(times, [True] * n, [0] * n, treated=treated, covariates=c.tolist())
        return getattr(core, call)(times, [True] * n, treated, covariates=c.tolist())

    run(cov)  # the sound rows pass
    cov[7, 1] = bad
    with pytest.raises(ValueError) as info:
        run(cov)
    assert str(info.value) == call + " failed: Validation error: X must contain only finite values"


def test_survival_uplift_rmst_equals_lifelines(rossi):
    times, events, _ = cols(rossi)
    treated = rossi["fin"].astype(int).tolist()
    r = core.churn_uplift_survival(times, events, treated, horizon=40.0, eval_horizons=[0.5, 20.0, 52.0])
    assert list(r) == ["rmst_treated", "rmst_control", "delta_rmst", "horizon", "ipw_applied", "arms",
                       "survival_diffs", "overlap"]
    assert r["ipw_applied"] is False
    t = np.asarray(rossi["week"], dtype=float)
    e = np.asarray(rossi["arrest"], dtype=bool)
    f = np.asarray(treated) == 1
    for arm, mask, key in (("treated", f, "rmst_treated"), ("control", ~f, "rmst_control")):
        kmf = KaplanMeierFitter().fit(t[mask], e[mask])
        np.testing.assert_allclose(r[key], restricted_mean_survival_time(kmf, t=40.0), rtol=1e-10)
        summary = next(a for a in r["arms"] if a["arm"] == arm)
        assert summary["rmst"] == r[key] and summary["n"] == mask.sum() and summary["n_events"] == e[mask].sum()
        assert summary["median"] is None
        col = "survival_treated" if arm == "treated" else "survival_control"
        for row, h in zip(r["survival_diffs"], [0.5, 20.0, 52.0]):
            assert row["horizon"] == h
            np.testing.assert_allclose(row[col], float(kmf.predict(h)), rtol=1e-12)
    assert r["delta_rmst"] == r["rmst_treated"] - r["rmst_control"]
    assert r["overlap"]["n_trimmed"] == 0 and r["overlap"]["ess_treated"] == pytest.approx(216, rel=1e-12)
    d = core.churn_uplift_survival(times, events, treated)
    assert [row["horizon"] for row in d["survival_diffs"]] == [3.0, 6.0, 12.0, 24.0]


def test_survival_uplift_edges():
    times = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0]
    events = [True] * 10
    treated = [1] + [0] * 9
    with pytest.raises(ValueError) as info:
        core.churn_uplift_survival(times, events, treated, trim=0.2)
    assert str(info.value) == ("churn_uplift_survival failed: Validation error: no observations after trimming: every "
                               "propensity score lies outside [trim, 1 - trim] for trim=0.2")
    r = core.churn_uplift_survival(times, events, treated, trim=-1.0, covariates=[[]] * 10, eval_horizons=[])
    assert r["ipw_applied"] is False and r["survival_diffs"] == []
    # A flag of 2 counts as control when covariates are not used ...
    r = core.churn_uplift_survival(times, events, [1, 2] * 5, eval_horizons=[0.5])
    assert [a["n"] for a in r["arms"]] == [5, 5] and r["survival_diffs"][0]["survival_treated"] == 1.0
    # ... and is refused by the propensity model when they are.
    with pytest.raises(ValueError, match="y must contain only 0/1 values"):
        core.churn_uplift_survival(times, events, [1, 2] * 5, covariates=[[float(i)] for i in range(10)])
    # A NaN horizon used to pass, a NaN time reached the curves, and a trim past 1/2 named no argument.
    for kwargs, message in [(dict(horizon=0.0), "horizon must be positive"),
                            (dict(horizon=math.nan), "horizon must be positive"),
                            (dict(horizon=math.inf), "horizon must be finite"),
                            (dict(trim=math.nan), "trim must not be NaN"),
                            (dict(horizon=1e20, trim=1e20),
                             "no observations after trimming: every propensity score lies outside [trim, 1 - trim] "
                             "for trim=100000000000000000000"),
                            (dict(eval_horizons=[1.0, math.nan]), "eval_horizons[1] must not be NaN"),
                            (dict(times=[math.nan] + times[1:]), "times must be finite and >= 0"),
                            (dict(times=[-1.0] + times[1:]), "times must be finite and >= 0"),
                            (dict(treated=[1, 0]), "all arrays must have the same length")]:
        args = dict(times=times, events=events, treated=[1, 0] * 5)
        args.update(kwargs)
        with pytest.raises(ValueError) as info:
            core.churn_uplift_survival(**args)
        assert str(info.value) == "churn_uplift_survival failed: Validation error: " + message
    with pytest.raises(TypeError, match="covariates"):
        core.churn_uplift_survival(times, events, [1, 0] * 5, covariates=None)
    # A covariate equal to the flag separates the arms, as in churn_uplift: the scores sat on the
    # clip (0.01 and 0.99), which the default trim of 0.01 keeps, and the equal weights of each
    # arm were reported as an IPW comparison with no customer trimmed.
    for trim in (0.01, 0.0):
        with pytest.raises(ValueError) as info:
            core.churn_uplift_survival(times, events, [1, 0] * 5, covariates=[[1.0], [0.0]] * 5, trim=trim)
        assert str(info.value) == ("churn_uplift_survival failed: Computation error: the propensity model did not "
                                   "converge: the covariates separate treated from untreated customers (no overlap)")


def test_uplift_equals_aipw_formula(rossi):
    times, events, _ = cols(rossi)
    treated = rossi["fin"].astype(int).tolist()
    xc = rossi[["age", "prio", "wexp"]].astype(float).values.tolist()
    r = core.churn_uplift(times, events, bytes(treated), xc, horizon=26.0)
    assert list(r) == ["ate", "se", "ci_lower", "ci_upper", "n_treated", "n_control", "gamma_critical", "horizon"]
    y = ((np.asarray(events)) & (np.asarray(times) <= 26.0)).astype(float)
    t = np.asarray(treated, dtype=float)
    e = clipped_logit(treated, xc)
    m1, m0 = y[t == 1].mean(), y[t == 0].mean()
    psi = (y - m1) * t / e + (m1 - m0) - (y - m0) * (1 - t) / (1 - e)
    ate = psi.mean()
    se = math.sqrt(((psi - ate) ** 2).sum() / len(psi) ** 2)
    np.testing.assert_allclose([r["ate"], r["se"]], [ate, se], rtol=1e-4, atol=1e-7)
    np.testing.assert_allclose([r["ci_lower"], r["ci_upper"]], [r["ate"] - 1.96 * r["se"], r["ate"] + 1.96 * r["se"]],
                               rtol=1e-15)
    assert (r["n_treated"], r["n_control"], r["horizon"]) == (216, 216, 26.0)
    # Equal arms: the sensitivity value is the Rosenbaum result of the pairs in input order.
    rb = core.rosenbaum_bounds(list(y[t == 1]), list(y[t == 0]), [1.0 + k / 10 for k in range(21)])
    assert r["gamma_critical"] == rb["gamma_critical"]
    # Unequal arms: no sensitivity value.
    r = core.churn_uplift(times, events, treated[:-1] + [1 - treated[-1]], xc)
    assert r["gamma_critical"] is None


@pytest.mark.parametrize("times,horizon,message", [
    ([1.0, math.nan, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0], 12.0, "times must be finite and >= 0"),
    ([1.0, -2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0], 12.0, "times must be finite and >= 0"),
    ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0], math.nan, "horizon must be positive"),
    ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0], 0.0, "horizon must be positive"),
])
def test_uplift_refuses_tenures_and_horizons_it_cannot_count(times, horizon, message):
    # A NaN tenure or horizon used to count as "not churned" and give an effect of 0 with se 0.
    with pytest.raises(ValueError) as info:
        core.churn_uplift(times, [True] * 8, [1, 0] * 4, [[0.1 * i] for i in range(8)], horizon=horizon)
    assert str(info.value) == "churn_uplift failed: Validation error: " + message


def test_uplift_edges():
    times = [30.0, 31.0, 32.0, 33.0, 34.0, 35.0]
    events = [True] * 6
    r = core.churn_uplift(times, events, [1, 0, 1, 0, 1, 0], [[0.0], [1.0], [0.5], [0.2], [0.1], [0.7]])
    assert (r["ate"], r["se"]) == (0.0, 0.0)  # nobody churns by 12
    with pytest.raises(ValueError) as info:
        core.churn_uplift(times, events, [1] * 6, [[1.0]] * 5)
    assert str(info.value) == "churn_uplift failed: Validation error: all input arrays must have the same length"
    with pytest.raises(ValueError) as info:
        core.churn_uplift(times, events, [0] * 6, [[1.0]] * 6)
    assert str(info.value) == ("churn_uplift failed: Computation error: Need both treated and control observations "
                               "after trimming")
    # A covariate equal to the flag separates the arms: the propensity fit has no maximum and
    # every score sat on its clip (0.01, 0.99), which gave an effect of 0 with a standard error
    # of 0 here. A covariate only far from zero (an epoch) converges once centred.
    with pytest.raises(ValueError) as info:
        core.churn_uplift(times, events, [1, 0] * 3, [[1.0], [0.0]] * 3)
    assert str(info.value) == ("churn_uplift failed: Computation error: the propensity model did not converge: the "
                               "covariates separate treated from untreated customers (no overlap)")
    rng = np.random.default_rng(2)
    x = rng.normal(size=200)
    treated = (rng.random(200) < 1 / (1 + np.exp(-x))).astype(int).tolist()
    t = rng.exponential(10.0, 200).tolist()
    base = core.churn_uplift(t, [True] * 200, treated, [[v] for v in x])
    far = core.churn_uplift(t, [True] * 200, treated, [[1.7e9 + v] for v in x])
    assert far["ate"] == pytest.approx(base["ate"], rel=1e-6) and far["se"] == pytest.approx(base["se"], rel=1e-6)
    with pytest.raises(ValueError) as info:
        core.churn_uplift([], [], [], [])
    assert str(info.value) == "churn_uplift failed: Validation error: times must be non-empty"
