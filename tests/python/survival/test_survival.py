"""Survival models and procedures against scipy, lifelines and statsmodels.

Data sets are generated with fixed seeds and include heavy ties (times rounded to a few
values), all-censored and single-event samples and huge times."""

import math
import warnings

import numpy as np
import pytest
from scipy import stats

import korvalis as kr

lifelines = pytest.importorskip("lifelines")
sm_phreg = pytest.importorskip("statsmodels.duration.hazard_regression")


def _right_censored(seed, n=60, scale=3.0, ties=False, huge=False):
    rng = np.random.default_rng(seed)
    t = rng.weibull(1.4, n) * scale
    c = rng.exponential(scale * 1.5, n)
    times = np.minimum(t, c)
    events = t <= c
    if ties:
        times = np.ceil(times * 2) / 2
    if huge:
        times = times * 1e12
    return times.tolist(), events.tolist()


DATA = {
    "plain": _right_censored(1),
    "heavy ties": _right_censored(2, ties=True),
    "huge times": _right_censored(3, huge=True),
    "single event": ([0.5, 1.5, 2.0, 4.0], [False, True, False, False]),
    "all censored": ([0.5, 1.5, 2.0, 4.0], [False] * 4),
}


# ---- parametric models against scipy log-densities ------------------------------------------

def _expected_right_censored(family, times, events, params):
    t = np.asarray(times)
    e = np.asarray(events)
    if family == "exponential":
        dist = stats.expon(scale=math.exp(-params[0]))
    elif family == "weibull":
        dist = stats.weibull_min(math.exp(params[0]), scale=math.exp(params[1]))
    else:
        dist = stats.lognorm(math.exp(params[1]), scale=math.exp(params[0]))
    return -(dist.logpdf(t[e]).sum() + dist.logsf(t[~e]).sum())


@pytest.mark.parametrize("name", sorted(DATA))
@pytest.mark.parametrize(
    "family, cls, params",
    [
        ("exponential", kr.ExponentialSurvivalModel, [-0.7]),
        ("weibull", kr.WeibullSurvivalModel, [0.3, 0.9]),
        ("lognormal", kr.LogNormalAftModel, [0.8, -0.2]),
    ],
)
def test_right_censored_nll_equals_scipy_log_densities(name, family, cls, params):
    times, events = DATA[name]
    if name == "huge times":
        # Move the scale with the times so every term stays moderate.
        params = list(params)
        params[-1 if family == "weibull" else 0] += math.log(1e12) * (-1 if family == "exponential" else 1)
    got = cls(times, events).nll(params)
    want = _expected_right_censored(family, times, events, params)
    assert got == pytest.approx(want, rel=1e-12, abs=1e-12)


def _interval_sample(seed, n=50):
    """Exact, right-, left- and interval-censored observations in lifelines' encoding
    (lower == upper exact, upper == inf right, lower == 0 left) and in ours."""
    rng = np.random.default_rng(seed)
    t = rng.weibull(1.6, n) * 2.0
    lower, upper, kinds = [], [], []
    for i, ti in enumerate(t):
        r = i % 4
        if r == 0:
            lower.append(ti); upper.append(ti); kinds.append("exact")
        elif r == 1:
            c = ti * rng.uniform(0.3, 1.0)
            lower.append(c); upper.append(math.inf); kinds.append("right")
        elif r == 2:
            u = ti * rng.uniform(1.0, 2.0)
            lower.append(0.0); upper.append(u); kinds.append("left")
        else:
            lo = math.floor(ti * 2) / 2
            lower.append(lo); upper.append(lo + 0.5); kinds.append("interval")
    ours_upper = [u if math.isfinite(u) else 1.0 for u in upper]
    return lower, upper, ours_upper, kinds


def _expected_interval(dist, lower, upper, kinds):
    total = 0.0
    for lo, up, kind in zip(lower, upper, kinds):
        if kind == "exact":
            total += dist.logpdf(lo)
        elif kind == "right":
            total += dist.logsf(lo)
        elif kind == "left":
            total += dist.logcdf(up)
        else:
            a, b = dist.logsf(lo), dist.logsf(up)
            total += a + math.log1p(-math.exp(b - a))
    return -total


@pytest.mark.parametrize(
    "cls, params, dist",
    [
        (kr.IntervalCensoredExponentialModel, [-0.4], lambda p: stats.expon(scale=math.exp(-p[0]))),
        (kr.IntervalCensoredWeibullModel, [0.4, 0.6],
         lambda p: stats.weibull_min(math.exp(p[0]), scale=math.exp(p[1]))),
        (kr.IntervalCensoredLogNormalModel, [0.5, -0.3],
         lambda p: stats.lognorm(math.exp(p[1]), scale=math.exp(p[0]))),
    ],
)
@pytest.mark.parametrize("scale", [1.0, 1e12])
def test_interval_censored_nll_equals_scipy_log_probabilities(cls, params, dist, scale):
    lower, _, upper, kinds = _interval_sample(7)
    lower = [v * scale for v in lower]
    upper = [v * scale for v in upper]
    # The time scale moves with the data: log_rate down, log scale or mu up.
    params = list(params)
    if cls is kr.IntervalCensoredExponentialModel:
        params[0] -= math.log(scale)
    elif cls is kr.IntervalCensoredWeibullModel:
        params[1] += math.log(scale)
    else:
        params[0] += math.log(scale)
    got = cls(lower, upper, kinds).nll(params)
    assert got == pytest.approx(_expected_interval(dist(params), lower, upper, kinds), rel=1e-12)


def test_weibull_aft_equals_per_row_weibull_terms():
    lower, _, upper, kinds = _interval_sample(8, n=24)
    rng = np.random.default_rng(9)
    cov = rng.normal(size=(24, 2))
    params = [0.3, 0.4, -0.25]
    got = kr.IntervalCensoredWeibullAftModel(lower, upper, kinds, cov.tolist()).nll(params)
    centred = cov - cov.mean(axis=0)
    want = 0.0
    for i in range(24):
        eta = centred[i] @ params[1:]
        dist = stats.weibull_min(math.exp(params[0]), scale=math.exp(eta))
        want += _expected_interval(dist, [lower[i]], [upper[i]], [kinds[i]])
    assert got == pytest.approx(want, rel=1e-12)


# ---- lifelines optima ---------------------------------------------------------------------

TIGHT = {"gtol": 1e-12, "ftol": 1e-15}


def _newton_step(model, x):
    g = np.asarray(model.grad_nll(x.tolist()))
    h = np.empty((len(x), len(x)))
    for i in range(len(x)):
        e = np.zeros(len(x))
        e[i] = 1e-5
        h[:, i] = (np.asarray(model.grad_nll((x + e).tolist())) - np.asarray(model.grad_nll((x - e).tolist()))) / 2e-5
    assert np.all(np.linalg.eigvalsh((h + h.T) / 2) > 0)
    return g, np.linalg.solve(h, g)


def assert_at_minimum(model, x, n):
    """lifelines stops its minimiser with a gradient of up to about 1e-3 left, so the
    gradient is judged by the Newton steps it implies: from lifelines' point they lower
    the nll by less than 1e-7 and end where the gradient is zero to 1e-9 per observation."""
    x = np.asarray(x, float)
    g, step = _newton_step(model, x)
    assert 0.5 * g @ step < 1e-7
    x_new = x
    for _ in range(3):
        x_new = x_new - _newton_step(model, x_new)[1]
    assert np.max(np.abs(model.grad_nll(x_new.tolist()))) < 1e-9 * n
    assert model.nll(x_new.tolist()) <= model.nll(x.tolist()) + 1e-12


@pytest.mark.parametrize("name", ["plain", "heavy ties"])
@pytest.mark.parametrize(
    "fitter, cls, params",
    [
        (lifelines.ExponentialFitter, kr.ExponentialSurvivalModel, lambda f: [-math.log(f.lambda_)]),
        (lifelines.WeibullFitter, kr.WeibullSurvivalModel, lambda f: [math.log(f.rho_), math.log(f.lambda_)]),
        (lifelines.LogNormalFitter, kr.LogNormalAftModel, lambda f: [f.mu_, math.log(f.sigma_)]),
    ],
)
def test_right_censored_at_lifelines_optimum(name, fitter, cls, params):
    times, events = DATA[name]
    f = fitter().fit(times, events)
    model = cls(times, events)
    x = params(f)
    assert model.nll(x) == pytest.approx(-f.log_likelihood_, abs=1e-8, rel=0)
    assert_at_minimum(model, x, len(times))


@pytest.mark.parametrize(
    "fitter, cls, params",
    [
        (lifelines.ExponentialFitter, kr.IntervalCensoredExponentialModel, lambda f: [-math.log(f.lambda_)]),
        (lifelines.WeibullFitter, kr.IntervalCensoredWeibullModel,
         lambda f: [math.log(f.rho_), math.log(f.lambda_)]),
        (lifelines.LogNormalFitter, kr.IntervalCensoredLogNormalModel, lambda f: [f.mu_, math.log(f.sigma_)]),
    ],
)
def test_interval_censored_at_lifelines_optimum(fitter, cls, params):
    lower, lf_upper, upper, kinds = _interval_sample(11, n=80)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        f = fitter().fit_interval_censoring(lower, lf_upper, fit_options=TIGHT)
    model = cls(lower, upper, kinds)
    x = params(f)
    assert model.nll(x) == pytest.approx(-f.log_likelihood_, abs=1e-8, rel=0)
    assert_at_minimum(model, x, len(lower))


# ---- Cox partial likelihood against statsmodels -----------------------------------------------

def _cox_data(seed, n=80, p=3, ties=True):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    t = rng.exponential(np.exp(-x @ np.array([0.5, -0.3, 0.2][:p])))
    c = rng.exponential(1.5, n)
    times = np.minimum(t, c)
    if ties:
        times = np.ceil(times * 4) / 4  # heavy ties
    return times, (t <= c), x


@pytest.mark.parametrize("ties", ["efron", "breslow"])
@pytest.mark.parametrize("seed, heavy", [(21, True), (22, False)])
def test_cox_partial_likelihood_equals_phreg(ties, seed, heavy):
    times, events, x = _cox_data(seed, ties=heavy)
    model = kr.CoxPhModel(times.tolist(), events.tolist(), x.tolist(), ties=ties.upper())
    ref = sm_phreg.PHReg(times, x, status=events.astype(float), ties=ties)
    for beta in ([0.0, 0.0, 0.0], [0.4, -0.2, 0.1], [1.5, 0.7, -2.0]):
        b = np.array(beta)
        assert model.nll(beta) == pytest.approx(-ref.loglike(b), rel=1e-12)
        np.testing.assert_allclose(model.grad_nll(beta), -ref.score(b), rtol=1e-10, atol=1e-12)


def test_cox_single_event_and_all_tied():
    # One event among censored times, and every time tied.
    x = [[0.1], [0.5], [-0.3], [2.0]]
    for times, events in [([1.0, 2.0, 3.0, 4.0], [False, True, False, False]),
                          ([2.0] * 4, [True, True, False, True])]:
        for ties in ("efron", "breslow"):
            ref = sm_phreg.PHReg(np.array(times), np.array(x), status=np.array(events, float), ties=ties)
            got = kr.CoxPhModel(times, events, x, ties=ties).nll([0.8])
            assert got == pytest.approx(-ref.loglike(np.array([0.8])), rel=1e-12)


# ---- Kaplan-Meier and log-rank against lifelines --------------------------------------------

@pytest.mark.parametrize("name", sorted(DATA))
@pytest.mark.parametrize("level", [0.95, 0.8])
def test_kaplan_meier_equals_lifelines(name, level):
    times, events = DATA[name]
    got = kr.kaplan_meier(times, events, conf_level=level)
    kmf = lifelines.KaplanMeierFitter(alpha=1 - level).fit(times, events)
    assert got["n"] == len(times) and got["n_events"] == sum(events)
    if not got["time"]:
        assert sum(events) == 0 and got["median"] is None
        return
    sf = kmf.survival_function_.iloc[:, 0]
    ci = kmf.confidence_interval_
    np.testing.assert_allclose(got["survival"], sf.loc[got["time"]].to_numpy(), rtol=0, atol=1e-14)
    lower = ci.iloc[:, 0].loc[got["time"]].to_numpy()
    upper = ci.iloc[:, 1].loc[got["time"]].to_numpy()
    finite = np.array(got["survival"]) > 0
    np.testing.assert_allclose(np.array(got["ci_lower"])[finite], lower[finite], atol=1e-8)
    np.testing.assert_allclose(np.array(got["ci_upper"])[finite], upper[finite], atol=1e-8)
    if math.isfinite(kmf.median_survival_time_):
        assert got["median"] == kmf.median_survival_time_
    else:
        assert got["median"] is None


@pytest.mark.parametrize("n_groups", [2, 3, 4])
@pytest.mark.parametrize("heavy", [False, True])
def test_log_rank_equals_lifelines(n_groups, heavy):
    times, events = _right_censored(30 + n_groups, n=90, ties=heavy)
    groups = [(i * 7) % n_groups * 3 - 2 for i in range(len(times))]
    got = kr.log_rank_test(times, events, groups)
    ref = lifelines.statistics.multivariate_logrank_test(times, groups, events)
    assert got["df"] == n_groups - 1
    assert got["group_ids"] == sorted(set(groups))
    assert got["chi_squared"] == pytest.approx(ref.test_statistic, rel=1e-10, abs=1e-10)
    assert got["p_value"] == pytest.approx(ref.p_value, rel=1e-10, abs=1e-10)


# ---- competing risks ----------------------------------------------------------------------------

def _competing(seed, n=120, causes=2, ties=True):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2))
    t = rng.exponential(np.exp(-x @ np.array([0.6, -0.4])))
    cause = rng.integers(1, causes + 1, n)
    c = rng.exponential(2.0, n)
    times = np.minimum(t, c)
    if ties:
        times = np.ceil(times * 5) / 5
    codes = np.where(t <= c, cause, 0)
    return times, codes, x


def test_fine_gray_without_competing_events_equals_breslow_cox():
    times, codes, x = _competing(41, causes=1)
    got = kr.fine_gray_fit(times.tolist(), codes.tolist(), x.ravel().tolist(), 2, 1)
    ref = sm_phreg.PHReg(times, x, status=(codes == 1).astype(float), ties="breslow")
    fit = ref.fit()
    np.testing.assert_allclose(got["coefficients"], fit.params, rtol=1e-7)
    np.testing.assert_allclose(got["se"], fit.bse, rtol=1e-6)
    assert got["log_likelihood"] == pytest.approx(ref.loglike(np.array(got["coefficients"])), rel=1e-10)
    assert got["n"] == len(times) and got["n_events"] == int((codes == 1).sum())


def _fine_gray_loglik(times, codes, x, beta, cause):
    """The weighted log partial likelihood written out from its definition: a competing
    failure at T_j stays at risk at a later t with weight G(t-) / G(T_j-), G being the
    Kaplan-Meier survival of the censoring."""
    xc = x - x.mean(axis=0)
    w = np.exp(xc @ beta)
    uniq = np.unique(times)
    g_before, g = {}, 1.0
    for s in uniq:
        g_before[s] = g
        c = np.sum((times == s) & (codes == 0))
        if c:
            g *= 1 - c / np.sum(times >= s)
    ll = 0.0
    for i in np.flatnonzero(codes == cause):
        t = times[i]
        risk = w[times >= t].sum()
        for j in np.flatnonzero((codes > 0) & (codes != cause) & (times < t)):
            if g_before[times[j]] > 1e-15:
                risk += w[j] * g_before[t] / g_before[times[j]]
        ll += xc[i] @ beta - math.log(risk)
    return ll


@pytest.mark.parametrize("seed, heavy", [(71, True), (72, False)])
def test_fine_gray_with_competing_events_maximises_the_weighted_likelihood(seed, heavy):
    times, codes, x = _competing(seed, n=80, causes=3, ties=heavy)
    got = kr.fine_gray_fit(times.tolist(), codes.tolist(), x.ravel().tolist(), 2, 2)
    beta = np.array(got["coefficients"])
    assert got["log_likelihood"] == pytest.approx(_fine_gray_loglik(times, codes, x, beta, 2), rel=1e-10)
    for j in range(2):
        e = np.zeros(2)
        e[j] = 1e-6
        slope = (_fine_gray_loglik(times, codes, x, beta + e, 2) - _fine_gray_loglik(times, codes, x, beta - e, 2)) / 2e-6
        assert abs(slope) < 1e-6
    assert all(p > 0 for p in got["se"]) and got["n_events"] == int((codes == 2).sum())


def _aalen_johansen(times, codes, cause):
    """CIF of `cause` by the Aalen-Johansen product-integral over the distinct times."""
    cif, surv, out_t, out_f = 0.0, 1.0, [], []
    for t in np.unique(times):
        at_risk = np.sum(times >= t)
        here = times == t
        d_all = np.sum(here & (codes > 0))
        d_k = np.sum(here & (codes == cause))
        if d_k:
            cif += surv * d_k / at_risk
            out_t.append(t)
            out_f.append(cif)
        surv *= 1 - d_all / at_risk
    return out_t, out_f


@pytest.mark.parametrize("seed", [51, 52])
@pytest.mark.parametrize("cause", [1, 2])
def test_cumulative_incidence_equals_aalen_johansen(seed, cause):
    times, codes, _ = _competing(seed, causes=2)
    got = kr.cumulative_incidence(times.tolist(), codes.tolist(), cause)
    t, f = _aalen_johansen(times, codes, cause)
    np.testing.assert_array_equal(got["times"], t)
    np.testing.assert_allclose(got["cif"], f, rtol=1e-13)
    assert got["n_events"] == int((codes == cause).sum())
    # The band uses the rational approximation of the normal quantile, not the exact one.
    for level, z in [(0.95, 1.9603949), (0.90, 1.6452114), (0.99, 2.5762361)]:
        band = kr.cumulative_incidence(times.tolist(), codes.tolist(), cause, conf_level=level)
        inner = [(u - c) / s for c, s, u in zip(band["cif"], band["se"], band["ci_upper"]) if u < 1 and s > 0]
        assert inner and all(abs(v - z) < 5e-8 for v in inner)


@pytest.mark.parametrize("n_groups", [2, 3, 4])
def test_gray_test_reduces_to_log_rank_of_the_cause(n_groups):
    # With a single cause, Gray's statistic is the k-sample log-rank statistic.
    times, codes, _ = _competing(60 + n_groups, causes=1)
    groups = [(i * 5) % n_groups for i in range(len(times))]
    got = kr.gray_test(times.tolist(), codes.tolist(), groups, 1)
    ref = lifelines.statistics.multivariate_logrank_test(times, groups, codes == 1)
    assert got["df"] == n_groups - 1
    assert got["statistic"] == pytest.approx(ref.test_statistic, rel=1e-10)
    assert got["p_value"] == pytest.approx(ref.p_value, rel=1e-9)


def test_interval_with_zero_lower_time_is_left_censoring():
    upper = [0.3, 1.7, 4.0, 9.0]
    for cls, params in [(kr.IntervalCensoredExponentialModel, [0.2]),
                        (kr.IntervalCensoredWeibullModel, [0.3, 0.4]),
                        (kr.IntervalCensoredLogNormalModel, [0.1, -0.2])]:
        a = cls([0.0] * 4, upper, ["interval"] * 4)
        b = cls([0.5] * 4, upper, ["left"] * 4)
        assert a.nll(params) == pytest.approx(b.nll(params), rel=1e-14)
        np.testing.assert_allclose(a.grad_nll(params), b.grad_nll(params), rtol=1e-12)


# ---- the Python surface: conversions and error texts ------------------------------------------

VE = "Validation error: "


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: kr.kaplan_meier([1.0, 2.0], [True]), ValueError,
         "kaplan_meier failed: " + VE + "times/events length mismatch: 2 vs 1"),
        (lambda: kr.log_rank_test([1.0, 2.0], [True, True], [1, 1]), ValueError,
         "log_rank_test failed: " + VE + "log-rank test requires at least 2 groups"),
        (lambda: kr.CoxPhModel([1.0], [True], [[1.0]], ties=" efron"), ValueError,
         "Invalid ties policy: expected 'efron' or 'breslow'"),
        (lambda: kr.CoxPhModel([], [True], [[1.0]], ties=""), ValueError,
         "Invalid ties policy: expected 'efron' or 'breslow'"),
        (lambda: kr.IntervalCensoredWeibullModel([math.nan, 1.0], [1.0, 2.0], ["exact", "Right"]), ValueError,
         VE + "unknown censoring type: 'Right'"),
        (lambda: kr.IntervalCensoredWeibullAftModel([1.0, 2.0], [1.0, 2.0], ["exact", "exact"], [[1.0, 2.0], [3.0]]),
         ValueError, "covariates must be rectangular: row 1 has len 1, expected 2"),
        (lambda: kr.IntervalCensoredWeibullAftModel([1.0], [1.0], ["exact"], []), ValueError,
         VE + "covariates must have at least 1 column"),
        (lambda: kr.ExponentialSurvivalModel([1.0], [True]).nll([0.0, 1.0]), ValueError,
         "NLL computation failed: " + VE + "params length mismatch"),
        (lambda: kr.WeibullSurvivalModel([1.0], [True]).grad_nll(params=[math.nan, 0.0]), ValueError,
         "Gradient computation failed: " + VE + "params must be finite"),
        (lambda: kr.WeibullSurvivalModel([0.0], [True]), ValueError, VE + "weibull requires times > 0"),
        (lambda: kr.fine_gray_fit([1.0, 2.0], [1, 0], [1.0, 2.0, 3.0], 2, 1), ValueError,
         "x must have length n*p = 2*2 = 4, got 3"),
        (lambda: kr.fine_gray_fit([1.0, 2.0], [1, 0], [], 0, 1), ValueError,
         "fine_gray_fit: " + VE + "covariates must have at least 1 column"),
        (lambda: kr.cumulative_incidence([1.0], [1], 0), ValueError,
         "cumulative_incidence: " + VE + "target_cause must be > 0 (0 = censored)"),
        (lambda: kr.gray_test([1.0, 2.0], [1, 1], [0, 0], 1), ValueError,
         "gray_test: " + VE + "need at least 2 groups"),
        (lambda: kr.CoxPhModel([1.0], [1], [[1.0]]), TypeError, "events"),
        (lambda: kr.CoxPhModel([1.0], [True], [[1.0]], ties=None), TypeError, "ties"),
        (lambda: kr.WeibullSurvivalModel("12", [True]), TypeError, "times"),
        (lambda: kr.IntervalCensoredExponentialModel([1.0], [1.0], "exact"), TypeError, "censor_type"),
        (lambda: kr.gray_test([1.0], [1], [-1], 1), OverflowError, ""),
    ],
)
def test_error_texts(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if exc is ValueError:
        assert str(info.value) == text
    else:
        assert text in str(info.value)


def test_oversized_inputs_are_refused_before_any_allocation():
    # p so large that n * p wraps a 64-bit product onto the length of x (2 * 2^63 = 0).
    with pytest.raises(ValueError) as info:
        kr.fine_gray_fit([1.0, 2.0], [1, 0], [], 2**63, 1)
    assert str(info.value) == "x must have length n*p = 2*9223372036854775808 = 18446744073709551616, got 0"
    # Group labels whose G x G working matrix could not be allocated (or whose G wraps).
    for label in (10**6, 2**64 - 1):
        with pytest.raises(ValueError) as info:
            kr.gray_test([1.0, 2.0, 3.0], [1, 1, 0], [0, 1, label], 1)
        assert str(info.value).startswith(f"gray_test: {VE}too many groups: largest label {label}")


def test_model_surface():
    cox = kr.CoxPhModel([1.0, 2.0, 3.0], np.array([True, False, True]), [[1.0, 0.0], [2.0, 1.0], [0.0, 0.5]],
                        ties="BRESLOW")
    assert cox.n_params() == cox.dim() == 2
    assert cox.parameter_names() == ["beta1", "beta2"]
    assert cox.suggested_bounds() == [(-math.inf, math.inf)] * 2
    aft = kr.IntervalCensoredWeibullAftModel([1.0, 2.0], [1.0, 3.0], ["exact", "interval"], [[1.0], [2.0]])
    assert aft.dim() == 2 and aft.parameter_names() == ["log_k", "beta1"]
    assert aft.suggested_bounds() == [(-10.0, 10.0), (-30.0, 30.0)]
    expo = kr.ExponentialSurvivalModel([1.0, 2.0], [True, False])
    assert expo.grad_nll([0.0]) == [2.0]
    assert kr.LogNormalAftModel.__doc__.splitlines() == [
        "LogNormalAftModel(times, events)",
        "Python wrapper for `LogNormalAftModel` (right-censoring).",
    ]
