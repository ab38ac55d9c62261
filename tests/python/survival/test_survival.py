"""Survival models and procedures against scipy, lifelines and statsmodels.

Data sets are generated with fixed seeds and include heavy ties (times rounded to a few
values), all-censored and single-event samples and huge times. Where a peer's fitter
(lifelines, statsmodels' PHReg) does not reach the minimum, MIGRAD on the same function is
the reference (conftest.best_reached)."""

import math
import re
import warnings

import numpy as np
import pytest
from scipy import stats

import korvalis as kr
from conftest import migrad_point_outcome, point_outcome

from conftest import numeric_grad

lifelines = pytest.importorskip("lifelines")
sm_phreg = pytest.importorskip("statsmodels.duration.hazard_regression")
pd = pytest.importorskip("pandas")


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
            # The difference is taken on the side of the median where both ends lie.
            if dist.cdf(up) <= 0.5:
                a, b = dist.logcdf(up), dist.logcdf(lo)
            else:
                a, b = dist.logsf(lo), dist.logsf(up)
            total += a + math.log(-math.expm1(b - a))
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


# Rows far in either tail: intervals whose probability underflows as a difference of two
# survival values, left-censored rows so early that 1 - S(u) rounds to 1, right-censored
# rows beyond the point where the normal tail underflows. scipy's log-survival and
# log-cdf functions are exact there, and the interval row is formed from them in log space.
TAIL_ROWS = [
    ([math.exp(9)], [math.exp(10)], ["interval"]),
    ([400.0], [500.0], ["interval"]),
    ([1e200], [1e201], ["interval"]),
    ([0.0], [1e-30], ["left"]),
    ([1e-40], [2e-40], ["interval"]),
    ([1e300], [1.0], ["right"]),
    ([2.0, 0.0, 1e-20, 3.0], [2.5, 1e-12, 3e-20, 3.0], ["interval", "left", "interval", "exact"]),
]


@pytest.mark.parametrize("rows", TAIL_ROWS)
@pytest.mark.parametrize(
    "cls, params, dist",
    [
        (kr.IntervalCensoredExponentialModel, [0.0], lambda p: stats.expon(scale=math.exp(-p[0]))),
        (kr.IntervalCensoredWeibullModel, [0.7, 0.2],
         lambda p: stats.weibull_min(math.exp(p[0]), scale=math.exp(p[1]))),
        (kr.IntervalCensoredLogNormalModel, [0.0, 0.0],
         lambda p: stats.lognorm(math.exp(p[1]), scale=math.exp(p[0]))),
    ],
)
def test_interval_probabilities_are_exact_in_the_tails(rows, cls, params, dist):
    lower, upper, kinds = rows
    model = cls(lower, upper, kinds)
    f = lambda q: _expected_interval(dist(q), lower, upper, kinds)
    want = f(params)
    if not math.isfinite(want):
        pytest.skip("scipy's own log-probability is not finite here")
    assert model.nll(params) == pytest.approx(want, rel=1e-11)
    want_grad = numeric_grad(f, params, h=1e-7)
    np.testing.assert_allclose(model.grad_nll(params), want_grad, rtol=1e-5, atol=1e-6 * (1 + abs(want)))


def test_lognormal_interval_of_the_issue():
    # [e^9, e^10] at (0, 0): ln(Phi(10) - Phi(9)) = -43.63..., once floored to -ln(1e-300).
    model = kr.IntervalCensoredLogNormalModel([math.exp(9)], [math.exp(10)], ["interval"])
    want = -(stats.norm.logsf(9) + math.log1p(-math.exp(stats.norm.logsf(10) - stats.norm.logsf(9))))
    assert model.nll([0.0, 0.0]) == pytest.approx(want, rel=1e-13)
    assert 43 < want < 44
    # d nll / d mu = (phi(10) - phi(9)) / P, about -9.1, not -1e282.
    g = model.grad_nll([0.0, 0.0])
    p = math.exp(-want)
    assert g[0] == pytest.approx((stats.norm.pdf(10) - stats.norm.pdf(9)) / p, rel=1e-10)


def test_right_censored_lognormal_far_tail():
    times, events = [1e300, 5.0, 2.0], [False, True, False]
    params = [0.0, -1.0]
    got = kr.LogNormalAftModel(times, events).nll(params)
    assert got == pytest.approx(_expected_right_censored("lognormal", times, events, params), rel=1e-13)


# The design as rows of floats and as float64 arrays in each memory layout (read in place).
DESIGNS = {
    "rows": lambda x: x.tolist(),
    "C order": np.ascontiguousarray,
    "Fortran order": np.asfortranarray,
    "strided view": lambda x: np.repeat(x[:, ::-1], 2, axis=1)[:, ::-2],
}


@pytest.mark.parametrize("design", sorted(DESIGNS))
def test_weibull_aft_equals_per_row_weibull_terms(design):
    lower, _, upper, kinds = _interval_sample(8, n=24)
    rng = np.random.default_rng(9)
    cov = rng.normal(size=(24, 2))
    params = [0.3, 0.6, 0.4, -0.25]
    arg = DESIGNS[design](cov.copy())
    model = kr.IntervalCensoredWeibullAftModel(lower, upper, kinds, arg)
    got = model.nll(params)
    if isinstance(arg, np.ndarray):
        # The model keeps its own centred copy: later writes to the array do not reach it.
        arg[:] = np.nan
        assert model.nll(params) == got
    centred = cov - cov.mean(axis=0)
    want = 0.0
    for i in range(24):
        eta = params[1] + centred[i] @ params[2:]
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
    here = model.nll(x.tolist())
    assert model.nll(x_new.tolist()) <= here + 1e-12 * max(1.0, abs(here))  # rounding of the sum


def assert_lifelines_optimum_is_ours(oracle, model, run, params, n):
    """run() fits with lifelines, params() reads its point in the model's parameters. The
    model's nll equals lifelines' -log-likelihood at that point, and where lifelines reached
    the minimum (its Newton decrement below 2e-7, as assert_at_minimum asks) the point is
    the model's minimum. Where lifelines raises or stops short (more than 1e-7 above MIGRAD
    on the model's nll), MIGRAD is the oracle: its point is the minimum, and lifelines' point
    lies no lower."""
    fitted = []

    def lifelines_fit():
        f = run()
        fitted.append((params(f), f))
        return fitted[-1]

    name, best, ref = oracle([point_outcome("lifelines", lifelines_fit, model.nll, model.grad_nll, eps=2e-7),
                              migrad_point_outcome(model)], tie=1e-7)
    for x, f in fitted:
        assert model.nll(x) == pytest.approx(-f.log_likelihood_, abs=1e-8, rel=0)
        assert model.nll(x) >= best - 1e-9, (name, model.nll(x), best)
    assert_at_minimum(model, ref.point, n)


@pytest.mark.parametrize("name", ["plain", "heavy ties"])
@pytest.mark.parametrize(
    "fitter, cls, params",
    [
        (lifelines.ExponentialFitter, kr.ExponentialSurvivalModel, lambda f: [-math.log(f.lambda_)]),
        (lifelines.WeibullFitter, kr.WeibullSurvivalModel, lambda f: [math.log(f.rho_), math.log(f.lambda_)]),
        (lifelines.LogNormalFitter, kr.LogNormalAftModel, lambda f: [f.mu_, math.log(f.sigma_)]),
    ],
)
def test_right_censored_at_lifelines_optimum(name, fitter, cls, params, oracle):
    times, events = DATA[name]
    model = cls(times, events)
    assert_lifelines_optimum_is_ours(oracle, model, lambda: fitter().fit(times, events), params, len(times))


@pytest.mark.parametrize(
    "fitter, cls, params",
    [
        (lifelines.ExponentialFitter, kr.IntervalCensoredExponentialModel, lambda f: [-math.log(f.lambda_)]),
        (lifelines.WeibullFitter, kr.IntervalCensoredWeibullModel,
         lambda f: [math.log(f.rho_), math.log(f.lambda_)]),
        (lifelines.LogNormalFitter, kr.IntervalCensoredLogNormalModel, lambda f: [f.mu_, math.log(f.sigma_)]),
    ],
)
def test_interval_censored_at_lifelines_optimum(fitter, cls, params, oracle):
    lower, lf_upper, upper, kinds = _interval_sample(11, n=80)

    def run():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return fitter().fit_interval_censoring(lower, lf_upper, fit_options=TIGHT)

    model = cls(lower, upper, kinds)
    assert_lifelines_optimum_is_ours(oracle, model, run, params, len(lower))


@pytest.mark.parametrize("unit", [1.0, 1e4, 1e6, 1e8, 1e-6, 1e-100, 1e100, 1e-300, 1e300])
def test_interval_censored_weibull_aft_covariates_in_any_unit(unit):
    """Covariates in large units (an income in cents) or small ones: the same fit in other
    coordinates. It converges at lifelines' optimum (the covariates in unit size, where
    lifelines reaches it) with each coefficient divided by the unit; the verdict is judged
    on steps that move the linear predictor, not the coefficient, by a fixed amount."""
    lower, lf_upper, upper, kinds = _interval_sample(11, n=80)
    x = np.random.default_rng(4).normal(size=(80, 2))
    frame = pd.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "lo": lower, "hi": lf_upper})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer = lifelines.WeibullAFTFitter().fit_interval_censoring(frame, "lo", "hi", fit_options=TIGHT)
    r = kr.fit(kr.IntervalCensoredWeibullAftModel(lower, upper, kinds, (x * unit).tolist()))
    assert r.converged, r.termination_reason
    assert r.nll == pytest.approx(-peer.log_likelihood_, abs=1e-8)
    want = [peer.params_["rho_"]["Intercept"], peer.params_["lambda_"]["x1"], peer.params_["lambda_"]["x2"]]
    got = [r.parameters[0], r.parameters[2] * unit, r.parameters[3] * unit]
    np.testing.assert_allclose(got, want, rtol=1e-5)


# Times in any unit: the rate moves by -ln c, the log scale and mu by +ln c, log_k and
# log_sigma and every standard error stay, and the nll moves by ln c per exact time (the
# Jacobian of a density; probabilities of censored rows do not move). Fixed guards of 30
# (100 for mu) about 0 once held these fits at their bounds for times beyond about 1e+-13.
_TIME_SCALES = [1e-300, 1e-100, 1e-6, 1e-3, 1e3, 1e6, 1e100, 1e300]
_TIME_FAMILIES = {
    "exponential": (kr.ExponentialSurvivalModel, kr.IntervalCensoredExponentialModel,
                    lifelines.ExponentialFitter, lambda f: [-math.log(f.lambda_)], (0, -1.0)),
    "weibull": (kr.WeibullSurvivalModel, kr.IntervalCensoredWeibullModel, lifelines.WeibullFitter,
                lambda f: [math.log(f.rho_), math.log(f.lambda_)], (1, 1.0)),
    "log-normal": (kr.LogNormalAftModel, kr.IntervalCensoredLogNormalModel, lifelines.LogNormalFitter,
                   lambda f: [f.mu_, math.log(f.sigma_)], (0, 1.0)),
}


def _time_unit_cases():
    rossi = lifelines.datasets.load_rossi()
    waltons = lifelines.datasets.load_waltons()
    right = {"rossi": (rossi["week"].to_numpy(float), rossi["arrest"].to_numpy(bool)),
             "waltons": (waltons["T"].to_numpy(float), waltons["E"].to_numpy(bool))}
    lower, lf_upper, upper, kinds = _interval_sample(11, n=80)
    for family, (rc, ic, fitter, params, moved) in _TIME_FAMILIES.items():
        for name, (t, e) in right.items():
            yield (f"{family}, {name}", lambda c, rc=rc, t=t, e=e: rc((t * c).tolist(), e.tolist()),
                   lambda fitter=fitter, t=t, e=e: fitter().fit(t, e), params, moved, int(e.sum()))

        def peer(fitter=fitter):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                return fitter().fit_interval_censoring(lower, lf_upper, fit_options=TIGHT)

        yield (f"interval {family}",
               lambda c, ic=ic: ic([v * c for v in lower], [v * c for v in upper], kinds),
               peer, params, moved, kinds.count("exact"))


_TIME_UNIT_CASES = {case[0]: case[1:] for case in _time_unit_cases()}


@pytest.mark.parametrize("c", _TIME_SCALES)
@pytest.mark.parametrize("name", sorted(_TIME_UNIT_CASES))
def test_parametric_fit_in_any_time_unit(name, c):
    make, peer, params, (i, sign), n_exact = _TIME_UNIT_CASES[name]
    unit = kr.fit(make(1.0))
    ref = peer()
    assert unit.converged
    np.testing.assert_allclose(unit.parameters, params(ref), rtol=1e-5, atol=1e-6)  # lifelines at unit scale
    fit = kr.fit(make(c))
    assert fit.converged, fit.termination_reason
    want = list(unit.parameters)
    want[i] += sign * math.log(c)
    # The one-parameter search (the exponential) ends within 1e-8 of its value, not of 1.
    np.testing.assert_allclose(fit.parameters, want, rtol=1e-8, atol=1e-7)
    # The interval-censored families' curvature comes from differences of the gradient with
    # steps sized to the parameter's value (ln c = 690 at 1e300): 1e-6 of the error.
    np.testing.assert_allclose(fit.uncertainties, unit.uncertainties, rtol=1e-5)
    assert fit.nll == pytest.approx(unit.nll + n_exact * math.log(c), rel=1e-11, abs=1e-8)


# ---- data whose likelihood has no finite maximum ---------------------------------------------

# Every density of these families is positive on all times, so the likelihood is below 1
# everywhere; where the observations share a stretch of times it rises towards 1 as the
# distribution moves into it, and no point is a maximum. The fit must not call its end
# point converged. `moves` is (parameter index, sign) of the stated way off, or None where
# the generic checks already name the way in their own words.
_T4 = [0.5, 1.5, 2.0, 4.0]
_X4 = [[0.3], [-0.1], [0.5], [-0.7]]
NO_MAXIMUM = {
    "log-normal, all right-censored": (
        lambda: kr.LogNormalAftModel(_T4, [False] * 4),
        "no finite maximum: mu grows without bound (every observation is right-censored)", (0, 1)),
    "interval log-normal, all right-censored": (
        lambda: kr.IntervalCensoredLogNormalModel(_T4, _T4, ["right"] * 4),
        "no finite maximum: mu grows without bound (every observation is right-censored)", (0, 1)),
    "interval log-normal, one interval": (
        lambda: kr.IntervalCensoredLogNormalModel([1.0], [1.2], ["interval"]),
        "no finite maximum: log_sigma falls without bound (every observation admits the times in (1, 1.2])",
        (1, -1)),
    "interval log-normal, overlapping intervals": (
        lambda: kr.IntervalCensoredLogNormalModel([1.0, 1.1, 0.0], [1.2, 1.3, 1.0], ["interval", "interval", "right"]),
        "no finite maximum: log_sigma falls without bound (every observation admits the times in (1.1, 1.2])",
        (1, -1)),
    "interval Weibull, one interval": (
        lambda: kr.IntervalCensoredWeibullModel([1.0], [5.0], ["interval"]),
        "no finite maximum: log_k grows without bound (every observation admits the times in (1, 5])", (0, 1)),
    "interval Weibull, overlapping intervals": (
        lambda: kr.IntervalCensoredWeibullModel([1.0, 1.1], [1.2, 1.3], ["interval"] * 2),
        "no finite maximum: log_k grows without bound (every observation admits the times in (1.1, 1.2])",
        (0, 1)),
    "interval exponential, all left-censored": (
        lambda: kr.IntervalCensoredExponentialModel([0.0] * 4, _T4, ["left"] * 4),
        "no finite maximum: log_rate grows without bound (every observation is left-censored)", (0, 1)),
    "interval exponential, intervals from 0": (
        lambda: kr.IntervalCensoredExponentialModel([0.0, 0.0], [2.0, 3.0], ["interval", "left"]),
        "no finite maximum: log_rate grows without bound (every observation is left-censored)", (0, 1)),
    # Already refused by the generic checks before the data's own verdict was asked.
    "exponential, all right-censored": (lambda: kr.ExponentialSurvivalModel(_T4, [False] * 4), None, None),
    "log-normal, all right-censored, huge times": (
        lambda: kr.LogNormalAftModel([t * 1e12 for t in _T4], [False] * 4), None, None),
    "Weibull, all right-censored": (lambda: kr.WeibullSurvivalModel(_T4, [False] * 4), None, None),
    "interval Weibull, all left-censored": (
        lambda: kr.IntervalCensoredWeibullModel([0.0] * 4, _T4, ["left"] * 4), None, None),
    "interval log-normal, all left-censored": (
        lambda: kr.IntervalCensoredLogNormalModel([0.0] * 4, _T4, ["left"] * 4), None, None),
    "Weibull AFT, all right-censored": (
        lambda: kr.IntervalCensoredWeibullAftModel(_T4, _T4, ["right"] * 4, _X4), None, None),
    "Weibull AFT, all left-censored": (
        lambda: kr.IntervalCensoredWeibullAftModel([0.0] * 4, _T4, ["left"] * 4, _X4), None, None),
    "Weibull AFT, one interval": (
        lambda: kr.IntervalCensoredWeibullAftModel([1.0], [1.2], ["interval"], [[0.0]]), None, None),
}


@pytest.mark.parametrize("name", sorted(NO_MAXIMUM))
def test_fit_without_finite_maximum_is_not_converged(name):
    make, message, moves = NO_MAXIMUM[name]
    model = make()
    fit = kr.fit(model)
    assert not fit.converged
    if message is None:
        assert fit.termination_reason.startswith("no finite maximum")
        return
    assert fit.termination_reason == message
    # The likelihood stays below 1 and keeps rising the way the text says.
    assert fit.nll >= 0.0
    i, sign = moves
    further = list(fit.parameters)
    further[i] += 3.0 * sign
    assert model.nll(further) <= fit.nll


# The same families where one observation pins the distribution down: a finite maximum,
# found and called converged, at lifelines' optimum.
_LEFT4 = ([0.0, 1.5, 0.0, 0.0], [0.5, 1.5, 2.0, 4.0], ["left", "exact", "left", "left"])
_WEIBULL = lambda f: [math.log(f.rho_), math.log(f.lambda_)]  # noqa: E731
_LOGNORMAL = lambda f: [f.mu_, math.log(f.sigma_)]  # noqa: E731
_EXPONENTIAL = lambda f: [-math.log(f.lambda_)]  # noqa: E731
FINITE = {
    "exponential, single event": (kr.ExponentialSurvivalModel, lifelines.ExponentialFitter, _EXPONENTIAL, None),
    "Weibull, single event": (kr.WeibullSurvivalModel, lifelines.WeibullFitter, _WEIBULL, None),
    "log-normal, single event": (kr.LogNormalAftModel, lifelines.LogNormalFitter, _LOGNORMAL, None),
    "interval exponential, one exact among left": (
        kr.IntervalCensoredExponentialModel, lifelines.ExponentialFitter, _EXPONENTIAL, _LEFT4),
    "interval Weibull, one exact among left": (
        kr.IntervalCensoredWeibullModel, lifelines.WeibullFitter, _WEIBULL, _LEFT4),
    "interval log-normal, one exact among left": (
        kr.IntervalCensoredLogNormalModel, lifelines.LogNormalFitter, _LOGNORMAL, _LEFT4),
    # An exponential cannot narrow into a stretch: one interval has a maximum.
    "interval exponential, one interval": (
        kr.IntervalCensoredExponentialModel, lifelines.ExponentialFitter, _EXPONENTIAL,
        ([1.0], [1.2], ["interval"])),
}


@pytest.mark.parametrize("name", sorted(FINITE))
def test_fit_with_one_pinning_observation_converges_at_lifelines_optimum(name, oracle):
    cls, fitter, params, rows = FINITE[name]
    if rows is None:
        times, events = DATA["single event"]
        model = cls(times, events)
        n = len(times)

        def run():
            return fitter().fit(times, events, fit_options=TIGHT)
    else:
        lower, upper, kinds = rows
        model = cls(lower, upper, kinds)
        n = len(lower)

        def run():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                return fitter().fit_interval_censoring(lower, upper, fit_options=TIGHT)
    fit = kr.fit(model)
    assert fit.converged, fit.termination_reason
    assert_lifelines_optimum_is_ours(oracle, model, run, params, n)
    f = run()
    np.testing.assert_allclose(fit.parameters, params(f), rtol=1e-6, atol=1e-6)


def _weibull_profile_optimum(times, events):
    """(log k, log lambda) of the right-censored Weibull MLE: lambda^k = sum t^k / d at
    each k, and k the root of the profile score d/k + sum_events log t - d sum t^k log t /
    sum t^k (scipy's brentq, to the last bits)."""
    from scipy.optimize import brentq
    lt = np.log(times)
    d = float(events.sum())

    def score(log_k):
        k = math.exp(log_k)
        w = np.exp(k * (lt - lt.max()))
        return d / k + lt[events].sum() - d * (w * lt).sum() / w.sum()

    log_k = brentq(score, -5.0, 5.0, xtol=1e-15, rtol=1e-15)
    k = math.exp(log_k)
    log_lambda = lt.max() + math.log(np.exp(k * (lt - lt.max())).sum() / d) / k
    return np.array([log_k, log_lambda])


def _many_weibull_times(shape, censored, n=200_000):
    rng = np.random.default_rng(1)
    t = 50.0 * rng.weibull(shape, n)
    c = rng.exponential(100.0, n) if censored else np.full(n, np.inf)
    return np.minimum(t, c), t <= c


@pytest.mark.parametrize("shape,censored,offset", [
    (0.3, True, None), (1.7, False, None),
    (1.0, False, 1e-2), (1.0, False, 1e-3), (1.7, False, 1e-3), (0.3, True, 1e-4),
])
def test_weibull_fit_on_many_times_ends_at_the_optimum_within_a_few_calls(shape, censored, offset):
    # 2e5 times, from the model's start or `offset` off the optimum in both parameters.
    # Near the optimum the decrease a step promises is below the rounding of the nll's
    # sum while the gradient is still above the tolerance: the line search used to chase
    # the rounding for a dozen trials and more, each a pass over the data, and the Newton
    # check after it kept a point up to 2e-7 short of its own better one. The Newton check
    # on the closed-form Hessian reaches the profile optimum to its last bits.
    times, events = _many_weibull_times(shape, censored)
    ref = _weibull_profile_optimum(times, events)
    model = kr.WeibullSurvivalModel(times, events)
    r = kr.fit(model) if offset is None else kr.fit(model, init_pars=list(ref + offset))
    assert r.converged, r.termination_reason
    np.testing.assert_allclose(r.parameters, ref, rtol=0, atol=1e-9)
    calls = 48 if offset is None else 15
    assert r.n_fev <= calls and r.n_gev <= calls, (r.n_fev, r.n_gev)


def test_weibull_aft_with_one_event_among_censored_rows_converges():
    model = kr.IntervalCensoredWeibullAftModel(_T4, _T4, ["right", "exact", "right", "right"], _X4)
    fit = kr.fit(model)
    assert fit.converged, fit.termination_reason
    assert_at_minimum(model, fit.parameters, 4)


def _lifelines_encoding(lower, upper):
    kinds = ["exact" if lo == up else "right" if not math.isfinite(up) else "left" if lo == 0 else "interval"
             for lo, up in zip(lower, upper)]
    ours_upper = [up if math.isfinite(up) else lo for lo, up in zip(lower, upper)]
    return kinds, ours_upper


def _aft_data(name):
    if name == "diabetes":
        df = lifelines.datasets.load_diabetes()
        df["male"] = (df.pop("gender") == "male").astype(float)
        return df, ["male"]
    rng = np.random.default_rng(5)
    n = 300
    x = rng.normal(size=(n, 2)) * [1.0, 40.0] + [0.0, 500.0]  # one badly scaled column
    t = rng.weibull(1.7, n) * np.exp(1.5 + 0.4 * x[:, 0] - 0.01 * (x[:, 1] - 500))
    visit = np.floor(t / 2) * 2
    lower, upper = visit, visit + 2
    right = rng.uniform(size=n) < 0.2
    upper = np.where(right, np.inf, upper)
    exact = rng.uniform(size=n) < 0.2
    lower = np.where(exact, t, lower)
    upper = np.where(exact, t, upper)
    import pandas as pd
    df = pd.DataFrame({"left": lower, "right": upper, "a": x[:, 0], "b": x[:, 1]})
    return df, ["a", "b"]


@pytest.mark.parametrize("name", ["diabetes", "simulated"])
def test_weibull_aft_equals_lifelines(name):
    """lifelines' WeibullAFTFitter: lambda_ = exp(Intercept + x . beta) over the raw
    covariates, rho_ = exp(Intercept). Ours centres the covariates, so our log_lambda is
    lifelines' intercept plus beta . (column means)."""
    df, cols = _aft_data(name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = lifelines.WeibullAFTFitter().fit_interval_censoring(df, "left", "right", fit_options=TIGHT)
    lower, upper = df["left"].tolist(), df["right"].tolist()
    kinds, ours_upper = _lifelines_encoding(lower, upper)
    x = df[cols].to_numpy(float)
    model = kr.IntervalCensoredWeibullAftModel(lower, ours_upper, kinds, x.tolist())
    beta = np.array([ref.params_["lambda_"][c] for c in cols])
    theirs = [ref.params_["rho_"]["Intercept"], ref.params_["lambda_"]["Intercept"] + beta @ x.mean(axis=0), *beta]
    assert model.nll(theirs) == pytest.approx(-ref.log_likelihood_, rel=1e-12)
    fit = kr.fit(model)
    assert fit.converged
    np.testing.assert_allclose(fit.parameters, theirs, rtol=1e-6, atol=1e-6)
    assert fit.nll == pytest.approx(-ref.log_likelihood_, rel=1e-9)
    assert fit.nll <= -ref.log_likelihood_ + 1e-9
    assert_at_minimum(model, theirs, len(lower))
    assert np.max(np.abs(model.grad_nll(fit.parameters))) < 1e-4


@pytest.mark.parametrize("value", [0.1, 1e-7, 3.7e5])
def test_weibull_aft_constant_covariate_is_not_a_covariate(value):
    """A constant column adds nothing to the fit without it: its coefficient stays at 0 and
    the Hessian says it is not identified. Centred in floating point it left a residue of
    rounding in every row, which the coefficient's scale (1 / rms) took for a covariate in
    tiny units: a coefficient of 1.9e16 traded against log_lambda along a ridge, said
    converged with a log_lambda off the fit without the column."""
    df, cols = _aft_data("simulated")
    lower, upper = df["left"].tolist(), df["right"].tolist()
    kinds, ours_upper = _lifelines_encoding(lower, upper)
    x = df[cols].to_numpy(float)
    without = kr.fit(kr.IntervalCensoredWeibullAftModel(lower, ours_upper, kinds, x.tolist()))
    with_const = np.column_stack([x[:, :1], np.full(len(x), value), x[:, 1:]])
    model = kr.IntervalCensoredWeibullAftModel(lower, ours_upper, kinds, with_const.tolist())
    r = kr.fit(model)
    # R's rule: a constant column is aliased with the intercept (log_lambda) and has no
    # estimate; it is held at 0 and reported as NaN.
    assert math.isnan(r.parameters[3]) and math.isnan(r.uncertainties[3])
    np.testing.assert_allclose(np.delete(r.parameters, 3), without.parameters, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(np.delete(r.uncertainties, 3), without.uncertainties, rtol=1e-6)
    assert r.nll == pytest.approx(without.nll, rel=1e-12)
    assert model.suggested_bounds()[3] == (0.0, 0.0)
    assert "beta2 aliased with log_lambda: no estimate" in r.warnings


def test_weibull_aft_is_unit_free():
    # Times in years and in months: only log_lambda moves, by ln 12, and the nll by the
    # Jacobian of the exact rows (ln 12 each).
    df, cols = _aft_data("diabetes")
    lower, upper = df["left"].tolist(), df["right"].tolist()
    kinds, ours_upper = _lifelines_encoding(lower, upper)
    x = df[cols].to_numpy(float).tolist()
    years = kr.fit(kr.IntervalCensoredWeibullAftModel(lower, ours_upper, kinds, x))
    months = kr.fit(kr.IntervalCensoredWeibullAftModel([12 * v for v in lower], [12 * v for v in ours_upper], kinds, x))
    shift = np.array(months.parameters) - np.array(years.parameters)
    np.testing.assert_allclose(shift, [0.0, math.log(12), 0.0], atol=1e-6)
    assert months.nll - years.nll == pytest.approx(kinds.count("exact") * math.log(12), abs=1e-7)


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
@pytest.mark.parametrize("design", sorted(DESIGNS))
def test_cox_partial_likelihood_equals_phreg(ties, seed, heavy, design):
    times, events, x = _cox_data(seed, ties=heavy)
    model = kr.CoxPhModel(times.tolist(), events.tolist(), DESIGNS[design](x), ties=ties.upper())
    ref = sm_phreg.PHReg(times, x, status=events.astype(float), ties=ties)
    for beta in ([0.0, 0.0, 0.0], [0.4, -0.2, 0.1], [1.5, 0.7, -2.0]):
        b = np.array(beta)
        assert model.nll(beta) == pytest.approx(-ref.loglike(b), rel=1e-12)
        np.testing.assert_allclose(model.grad_nll(beta), -ref.score(b), rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("c", [1e-300, 1e-100, 1e-6, 1e-3, 1e3, 1e6, 1e100, 1e200, 1e300])
def test_cox_fit_with_a_covariate_in_any_unit(c):
    """A covariate in cents or in billions: the same fit with its coefficient (and its error)
    over the unit. PHReg finds the optimum on the unit-size column. In units of 1e-100 the
    coefficient's gradient at the start 0 was below the absolute tests, and the start was
    called converged; at 1e200 the squares of the column overflowed."""
    times, events, x = _cox_data(21, ties=True)
    ref = sm_phreg.PHReg(times, x, status=events.astype(float), ties="efron").fit()
    unit = np.array([c, 1.0, 1.0])
    r = kr.fit(kr.CoxPhModel(times.tolist(), events.tolist(), (x * unit).tolist()))
    assert r.converged
    np.testing.assert_allclose(np.array(r.parameters) * unit, ref.params, rtol=1e-6)
    np.testing.assert_allclose(np.array(r.uncertainties) * unit, ref.bse, rtol=1e-5)
    assert r.nll == pytest.approx(-ref.llf, rel=1e-10)


def test_cox_takes_the_event_flags_peers_take():
    # lifelines and PHReg take 0/1 integers and floats (a float32 column read from Parquet):
    # the same fit as booleans. Both were refused ("expected bool").
    times, events, x = _cox_data(21, ties=True)
    want = kr.fit(kr.CoxPhModel(times, events, x))
    ref = sm_phreg.PHReg(times, x, status=events.astype(float), ties="efron").fit()
    np.testing.assert_allclose(want.parameters, ref.params, rtol=1e-6)
    for flags in (events.astype(int), events.astype(int).tolist(), events.astype(np.float32),
                  events.astype(float).tolist(), events.astype(np.uint8)):
        got = kr.fit(kr.CoxPhModel(times, flags, x))
        assert got.parameters == want.parameters and got.nll == want.nll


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


def _log_rank_parts(times, events, groups):
    """O - E and V of the k-sample log-rank test from their textbook form: at each event time
    the numbers at risk r (one per group), N = sum r, d events and f = (N - d) d / ((N - 1) N^2);
    E = sum r d / N, V = diag(sum f N r) - R' diag(f) R over the event times."""
    ids, g = np.unique(groups, return_inverse=True)
    distinct, at = np.unique(times, return_inverse=True)
    rows, died = np.zeros((len(distinct), len(ids))), np.zeros((len(distinct), len(ids)))
    np.add.at(rows, (at, g), 1.0)
    np.add.at(died, (at[events], g[events]), 1.0)
    r = rows[::-1].cumsum(0)[::-1]  # at risk at each distinct time
    keep = died.sum(1) > 0
    r, died = r[keep], died[keep]
    n, d = r.sum(1), died.sum(1)
    f = np.where(n > 1, (n - d) * d / np.maximum(n - 1, 1) / n**2, 0.0)
    o_minus_e = died.sum(0) - (r * (d / n)[:, None]).sum(0)
    v = np.diag((f * n) @ r) - r.T @ (r * f[:, None])
    return o_minus_e, v


def _log_rank_by_matrices(times, events, groups):
    o_minus_e, v = _log_rank_parts(times, events, groups)
    return float(o_minus_e[:-1] @ np.linalg.solve(v[:-1, :-1], o_minus_e[:-1]))


@pytest.mark.parametrize("n_groups", [60, 1024])
def test_log_rank_with_many_groups_equals_lifelines(n_groups):
    # Up to the cap of 1024 groups, ties and censoring, groups that leave the risk set
    # early: every row of the k x k variance is met. lifelines takes a minute at the cap,
    # so there the oracle is the textbook form above, itself checked against lifelines.
    rng = np.random.default_rng(1)
    n = 2 * n_groups + 40
    groups = rng.permutation(np.arange(n) % n_groups)
    times = np.round(rng.exponential(1 + 0.01 * groups), 1) + 0.1  # ties: some 40 times
    events = rng.random(n) < 0.7
    got = kr.log_rank_test(times, events, groups)
    assert got["df"] == n_groups - 1
    ref = _log_rank_by_matrices(times, events, groups)
    assert got["chi_squared"] == pytest.approx(ref, rel=1e-10)
    assert got["p_value"] == pytest.approx(stats.chi2.sf(ref, n_groups - 1), rel=1e-8)
    if n_groups < 100:
        peer = lifelines.statistics.multivariate_logrank_test(times, groups, events).test_statistic
        assert ref == pytest.approx(peer, rel=1e-10)


# Groups whose members all leave before the first event carry no information: their row and
# column of V are zero and V's head was singular, so the test gave chi-squared 0 and p 1 with
# k - 1 degrees of freedom whatever the other groups showed. The statistic takes a generalised
# inverse (lifelines' pinv of V's head) and has as many degrees of freedom as V has rank (R's
# survdiff: the groups of positive expected count, less one; lifelines keeps k - 1, which
# understates the evidence). It equals the test on the rows without those groups.
@pytest.mark.parametrize("empty_ids, n_groups", [
    ([0], 3), ([2], 3), ([0, 3], 4), ([1], 2), ([5, 6, 9], 12),
])
def test_log_rank_with_groups_of_no_information(empty_ids, n_groups):
    times, events = _right_censored(7, n=80, ties=True)
    groups = [i % n_groups for i in range(len(times))]
    times = [t * (1 + 0.6 * g) for t, g in zip(times, groups)]  # groups that differ
    first = min(t for t, e in zip(times, events) if e)
    informative = [g not in empty_ids for g in groups]
    # The rows of the empty groups leave (censored) before the first event time.
    times = [t if keep else first * (0.25 + 0.5 * i / len(times)) for i, (t, keep) in enumerate(zip(times, informative))]
    events = [e and keep for e, keep in zip(events, informative)]
    got = kr.log_rank_test(times, events, groups)
    o_minus_e, v = _log_rank_parts(np.array(times), np.array(events), np.array(groups))
    rank = np.linalg.matrix_rank(v, tol=1e-9)  # V's entries are of the order of the counts
    assert rank == n_groups - len(empty_ids) - 1
    assert got["df"] == rank
    assert [e for e, g in zip(got["expected"], got["group_ids"]) if g in empty_ids] == [0.0] * len(empty_ids)
    if rank == 0:
        assert got["chi_squared"] == 0.0 and got["p_value"] == 1.0
        return
    ref = lifelines.statistics.multivariate_logrank_test(times, groups, events)
    assert got["chi_squared"] > 0.1
    assert got["chi_squared"] == pytest.approx(ref.test_statistic, rel=1e-10)
    assert got["p_value"] == pytest.approx(stats.chi2.sf(ref.test_statistic, rank), rel=1e-10)
    keep = [i for i, k in enumerate(informative) if k]
    alone = kr.log_rank_test([times[i] for i in keep], [events[i] for i in keep], [groups[i] for i in keep])
    assert (alone["chi_squared"], alone["df"]) == (pytest.approx(got["chi_squared"], rel=1e-12), got["df"])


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


def test_fine_gray_without_competing_events_equals_breslow_cox(oracle):
    times, codes, x = _competing(41, causes=1)
    got = kr.fine_gray_fit(times.tolist(), codes.tolist(), x.ravel().tolist(), 2, 1)
    ref = sm_phreg.PHReg(times, x, status=(codes == 1).astype(float), ties="breslow")

    def phreg():
        fit = ref.fit()
        return fit.params, fit

    def nll(b):
        return -ref.loglike(np.asarray(b))

    def grad(b):
        return -ref.score(np.asarray(b))

    name, _, best = oracle([point_outcome("statsmodels PHReg", phreg, nll, grad),
                            migrad_point_outcome(None, nll, grad, np.zeros(2), [(-math.inf, math.inf)] * 2)], tie=1e-9)
    if name == "statsmodels PHReg":
        np.testing.assert_allclose(got["coefficients"], best.payload.params, rtol=1e-7)
        np.testing.assert_allclose(got["se"], best.payload.bse, rtol=1e-6)
    else:
        best.assert_near(got["coefficients"], 1e-7)
        np.testing.assert_allclose(got["se"], best.payload.errors, rtol=1e-4)  # HESSE's second differences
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


@pytest.mark.parametrize("c", [1e-300, 1e-200, 1e-6, 1e3, 1e200, 1e300])
def test_fine_gray_with_a_covariate_in_any_unit(c):
    # The fit runs on standardised columns, so a covariate in any unit gives its coefficient
    # and error over the unit and the rest unchanged. The squares of a column in units of
    # 1e-200 or 1e200 left the doubles, and the column was refused as constant.
    times, codes, x = _competing(41)
    base = kr.fine_gray_fit(times.tolist(), codes.tolist(), x.ravel().tolist(), 2, 1)
    unit = np.array([c, 1.0])
    got = kr.fine_gray_fit(times.tolist(), codes.tolist(), (x * unit).ravel().tolist(), 2, 1)
    np.testing.assert_allclose(np.array(got["coefficients"]) * unit, base["coefficients"], rtol=1e-12)
    np.testing.assert_allclose(np.array(got["se"]) * unit, base["se"], rtol=1e-12)
    np.testing.assert_allclose(got["z"], base["z"], rtol=1e-12)
    assert got["log_likelihood"] == pytest.approx(base["log_likelihood"], rel=1e-12)


@pytest.mark.parametrize("big", [1e4, 1e6])
def test_fine_gray_beside_a_row_whose_weight_leaves_the_doubles(big):
    # A target event before every other time on a row whose covariate is `big`: at the optimum
    # its eta is about 0.6 big, its weight dwarfs its risk set's, its share of the likelihood
    # is 0 to the last digit, and it is in no later risk set (nor in the censoring's). The fit
    # is the fit without that row. A weight clamped at e^700 made the share rise without end
    # in beta, and the fit was refused as separation.
    times, codes, x = _competing(41)
    base = kr.fine_gray_fit(times.tolist(), codes.tolist(), x.ravel().tolist(), 2, 1)
    times = np.r_[times.min() / 2, times]
    codes = np.r_[1, codes]
    x = np.vstack([[big, 0.0], x])
    got = kr.fine_gray_fit(times.tolist(), codes.tolist(), x.ravel().tolist(), 2, 1)
    np.testing.assert_allclose(got["coefficients"], base["coefficients"], rtol=1e-7)
    np.testing.assert_allclose(got["se"], base["se"], rtol=1e-6)
    assert got["log_likelihood"] == pytest.approx(base["log_likelihood"], rel=1e-12)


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
    assert got["n_events"] == int((codes == 2).sum())
    # The standard errors are the model-based ones, the inverse of the weighted likelihood's
    # curvature with the censoring weights held fixed. cmprsk's crr reports the robust
    # (sandwich) variance of Fine and Gray instead, which also counts the variability of the
    # weights, so it is no oracle for these (survival's coxph on finegray data gives them as
    # its naive variance).
    np.testing.assert_allclose(got["se"], _fine_gray_model_se(times, codes, x, beta, 2), rtol=1e-5)


def _fine_gray_model_se(times, codes, x, beta, cause, h=1e-4):
    """The model-based standard errors: central second differences of the likelihood written
    out above (truncation some 1e-8 relative)."""
    k = len(beta)
    hess = np.empty((k, k))
    for a in range(k):
        for b in range(k):
            ea, eb = np.eye(k)[a] * h, np.eye(k)[b] * h
            f = [_fine_gray_loglik(times, codes, x, beta + sa * ea + sb * eb, cause) for sa, sb in
                 ((1, 1), (1, -1), (-1, 1), (-1, -1))]
            hess[a, b] = (f[0] - f[1] - f[2] + f[3]) / (4 * h * h)
    return np.sqrt(np.diag(np.linalg.inv(-hess)))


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


def _cif_variance(times, codes, cause):
    """The Aalen-Johansen delta-method variance written out term by term (lifelines'
    documented formula), at every time where `cause` fails. The term of a time at which
    everyone at risk fails multiplies F(t) - F(t_i) = 0 and is left out (lifelines divides
    0 by 0 there)."""
    uniq = np.unique(times)
    surv, cif, rows = 1.0, 0.0, []
    for t in uniq:
        r = np.sum(times >= t)
        d = np.sum((times == t) & (codes > 0))
        k = np.sum((times == t) & (codes == cause))
        cif += surv * k / r
        rows.append((t, r, d, k, surv, cif))
        surv *= 1 - d / r
    out_t, out_v = [], []
    for j, (t, _, _, k_j, _, f_t) in enumerate(rows):
        if not k_j:
            continue
        v = 0.0
        for (_, r, d, k, s_prev, f_i) in rows[: j + 1]:
            if d < r:
                v += (f_t - f_i) ** 2 * d / (r * (r - d))
            v += s_prev**2 * k * (r - k) / r**3 - 2 * (f_t - f_i) * s_prev * k / r**2
        out_t.append(t)
        out_v.append(v)
    return np.array(out_t), np.array(out_v)


def _untied_competing(seed, n=150):
    """Ties within a cause and between events and censoring, but none between two causes
    (lifelines moves such ties apart at random)."""
    rng = np.random.default_rng(seed)
    t = rng.exponential(1.0, n)
    c = rng.exponential(2.0, n)
    cause = rng.integers(1, 3, n)
    events = t <= c
    codes = np.where(events, cause, 0)
    times = np.where(events, np.ceil(t * 10) / 10 + 0.001 * cause, np.ceil(c * 10) / 10 + 0.001 * rng.integers(0, 2, n))
    return times, codes


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("cause", [1, 2])
def test_cumulative_incidence_variance_equals_lifelines(seed, cause):
    times, codes = _untied_competing(seed)
    got = kr.cumulative_incidence(times.tolist(), codes.tolist(), cause)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        aj = lifelines.AalenJohansenFitter(calculate_variance=True).fit(times, codes, event_of_interest=cause)
    ref = aj.variance_.loc[got["times"]].to_numpy().ravel()
    var = np.array(got["se"]) ** 2
    finite = np.isfinite(ref)
    assert finite.sum() >= len(ref) - 1
    np.testing.assert_allclose(var[finite], ref[finite], rtol=1e-10, atol=1e-16)
    t, v = _cif_variance(times, codes, cause)
    np.testing.assert_array_equal(got["times"], t)
    np.testing.assert_allclose(var, v, rtol=1e-10, atol=1e-16)
    np.testing.assert_allclose(got["cif"], aj.cumulative_density_.loc[got["times"]].to_numpy().ravel(), rtol=1e-13)


@pytest.mark.parametrize("seed", [51, 52])
def test_cumulative_incidence_variance_with_cross_cause_ties(seed):
    times, codes, _ = _competing(seed, causes=3)
    got = kr.cumulative_incidence(times.tolist(), codes.tolist(), 2, conf_level=0.9)
    t, v = _cif_variance(times, codes, 2)
    np.testing.assert_allclose(np.array(got["se"]) ** 2, v, rtol=1e-10, atol=1e-16)
    z = 1.6452114
    np.testing.assert_allclose(got["ci_lower"], np.maximum(np.array(got["cif"]) - z * np.sqrt(v), 0), atol=1e-7)
    np.testing.assert_allclose(got["ci_upper"], np.minimum(np.array(got["cif"]) + z * np.sqrt(v), 1), atol=1e-7)


def _cmprsk_sets():
    import json
    import pathlib

    with open(pathlib.Path(__file__).parent / "data" / "gray_test_cmprsk.json") as f:
        return json.load(f)


CMPRSK = _cmprsk_sets()
GRAY_CASES = [(name, int(cause)) for name, s in CMPRSK.items() for cause in s["tests"]]


@pytest.mark.parametrize("name, cause", GRAY_CASES)
def test_gray_test_equals_cmprsk(name, cause):
    """R's cmprsk::cuminc (the generator script and its output are in data/): continuous
    times, heavy ties of every cause, three causes, one cause, up to four groups. Its
    p-values are 1 - pchisq, which rounds to 0 for large statistics: ours is the upper tail."""
    s = CMPRSK[name]
    ref = s["tests"][str(cause)]
    got = kr.gray_test(s["times"], s["events"], s["groups"], cause)
    assert got["df"] == ref["df"] == max(s["groups"])
    assert got["statistic"] == pytest.approx(ref["statistic"], rel=1e-10)
    assert got["p_value"] == pytest.approx(stats.chi2.sf(ref["statistic"], ref["df"]), rel=1e-9, abs=1e-300)
    assert got["p_value"] == pytest.approx(ref["p_value"], abs=1e-12)


def test_gray_test_is_not_the_cause_specific_log_rank_test():
    # Equal cause-1 hazards, very different cause-2 hazards: the incidences of cause 1 differ
    # and Gray's test (ours and cmprsk's) sees it; the cause-specific log-rank test cannot.
    s = CMPRSK["equal_cause1_hazard"]
    got = kr.gray_test(s["times"], s["events"], s["groups"], 1)
    cause_specific = lifelines.statistics.multivariate_logrank_test(
        s["times"], s["groups"], np.array(s["events"]) == 1).test_statistic
    assert cause_specific < 1 and got["statistic"] > 10 and s["tests"]["1"]["statistic"] > 10
    assert got["p_value"] < 1e-3


def test_gray_test_gapped_labels_keep_an_empty_group():
    # A label below the largest that no observation carries is a group of its own with an
    # empty risk set: the statistic is that of the compact labels, with one more degree of
    # freedom.
    s = CMPRSK["four_groups_ties"]
    gapped = [2 * g for g in s["groups"]]
    got = kr.gray_test(s["times"], s["events"], gapped, 1)
    assert got["df"] == 2 * max(s["groups"])
    assert got["statistic"] == pytest.approx(s["tests"]["1"]["statistic"], rel=1e-9)


def test_gray_test_size_under_equal_incidences():
    """2,000 data sets whose cause-1 incidences are equal in both groups, whose censoring is
    not: the test rejects at 5 % in 5 % +- 1.5 % of them."""
    rng = np.random.default_rng(2024)
    rejected = 0
    for _ in range(2000):
        times, codes, groups = [], [], []
        for g, rate in enumerate((0.2, 0.6)):
            t1, t2, cens = rng.exponential(1.0, 100), rng.exponential(1.5, 100), rng.exponential(1 / rate, 100)
            t = np.minimum(np.minimum(t1, t2), cens)
            times += t.tolist()
            codes += np.where(t == cens, 0, np.where(t == t1, 1, 2)).tolist()
            groups += [g] * 100
        rejected += kr.gray_test(times, codes, groups, 1)["p_value"] < 0.05
    assert 0.035 <= rejected / 2000 <= 0.065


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
        (lambda: kr.CoxPhModel([1.0], ["1"], [[1.0]]), TypeError, "events"),
        (lambda: kr.CoxPhModel([1.0, 2.0], [1, 2], [[1.0], [2.0]]), ValueError,
         "events must be booleans or 0/1, got 2 at index 1"),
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


HOSTILE = [
    (lambda: kr.log_rank_test([1.0] * 3000, [True] * 3000, list(range(3000))),
     "log_rank_test failed: " + VE + "too many groups: 3000 distinct group ids, at most 1024"),
    (lambda: kr.log_rank_test([1.0] * 50000, [True] * 50000, list(range(50000))),
     "log_rank_test failed: " + VE + "too many groups: 50000 distinct group ids, at most 1024"),
    (lambda: kr.fine_gray_fit([1.0, 2.0, 3.0], [1, 0, 2], [0.5] * 1800, 600, 1),
     "fine_gray_fit: " + VE + "need more observations than covariates: n = 3, p = 600"),
    (lambda: kr.fine_gray_fit([1.0, 2.0], [1, 0], [0.5, 1.0, 2.0, 3.0], 2, 1),
     "fine_gray_fit: " + VE + "need more observations than covariates: n = 2, p = 2"),
    (lambda: kr.IntervalCensoredWeibullModel([0.0, 1.0], [1.0, 2.0], ["left", "interval"]).nll([math.nan, 0]),
     "NLL computation failed: " + VE + "params must be finite"),
    (lambda: kr.IntervalCensoredWeibullAftModel([1.0, 2.0], [1.0, 2.0], ["exact"] * 2, [[0.0], [1.0]])
     .grad_nll([0.0, 0.0, math.inf]), "Gradient computation failed: " + VE + "params must be finite"),
    (lambda: kr.IntervalCensoredExponentialModel([1.0], [1.0], ["exact"]).nll([math.nan]),
     "NLL computation failed: " + VE + "log_rate must be finite"),
    (lambda: kr.IntervalCensoredLogNormalModel([1.0], [-2.0], ["right"]),
     VE + "time_upper must be >= 0 at index 0"),
    (lambda: kr.gray_test([1.0, math.nan], [1, 1], [0, 1], 1),
     "gray_test: " + VE + "times must be finite and >= 0"),
    (lambda: kr.gray_test([1.0, math.inf], [1, 1], [0, 1], 1),
     "gray_test: " + VE + "times must be finite and >= 0"),
    (lambda: kr.gray_test([1.0, -2.0], [1, 1], [0, 1], 1),
     "gray_test: " + VE + "times must be finite and >= 0"),
]


@pytest.mark.parametrize("case", range(len(HOSTILE)))
def test_hostile_inputs_are_refused(case):
    call, text = HOSTILE[case]
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == text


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


def test_fine_gray_risk_set_memory_is_checked_before_the_fit():
    # p covariates over n rows keep (n + 1) p^2 risk-set sums: half a terabyte here, from an
    # x of 128 MB. Refused at once, naming p and n, instead of a failed allocation.
    n, p = 4001, 4000
    rng = np.random.default_rng(3)
    with pytest.raises(ValueError) as info:
        kr.fine_gray_fit(rng.exponential(1.0, n), rng.integers(0, 3, n), rng.normal(size=n * p), p, 1)
    assert re.fullmatch(f"fine_gray_fit: {VE}p = 4000 covariates over n = 4001 rows need 488770 MiB for the "
                        r"risk-set sums, more than the \d+ MiB available", str(info.value)), str(info.value)


def _dummies(v):
    """A covariate beside every level's dummy of a three-level factor (pd.get_dummies without
    drop_first): the dummies sum to the constant that the partial likelihood absorbs."""
    level = np.argsort(np.argsort(v)) % 3
    return [[a, float(g == 0), float(g == 1), float(g == 2)] for a, g in zip(v, level[::-1])]


@pytest.mark.parametrize("columns, kept, named", [
    # a constant covariate, an exact multiple of another, a sum of two, the dummy trap
    (lambda v, w: [[1.5, a] for a in v], [1], "beta1 aliased with the baseline hazard"),
    (lambda v, w: [[a, -2.0 * a] for a in v], [0], "beta2 aliased with beta1"),
    (lambda v, w: [[a, b, a + b] for a, b in zip(v, w)], [0, 1], "beta3 aliased with beta1, beta2"),
    (lambda v, w: _dummies(v), [0, 1, 2], "beta4 aliased with beta2, beta3"),
])
def test_fine_gray_aliased_covariates_have_no_estimate(columns, kept, named):
    """A covariate that is constant or a combination of the others has no estimate: NaN, named
    in a warning, as R's coxph gives NA on the weighted data (cmprsk's crr stops on the singular
    system). Before, the fit was refused ("the information matrix is singular"). The others are
    the maximum of the weighted likelihood over the columns kept, with its curvature's errors."""
    times, codes, x = _competing(7)
    rows = np.array(columns(x[:, 0].tolist(), x[:, 1].tolist()))
    p = rows.shape[1]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = kr.fine_gray_fit(times.tolist(), codes.tolist(), rows.ravel().tolist(), p, 1)
    assert [str(w.message) for w in caught] == [named + ": no estimate"]
    assert all(w.category is RuntimeWarning for w in caught)
    out = [j for j in range(p) if j not in kept]
    for key in ("coefficients", "se", "z", "p_values"):
        assert all(math.isnan(got[key][j]) for j in out), key
        assert all(math.isfinite(got[key][j]) for j in kept), key
    beta = np.array(got["coefficients"])[kept]
    design = rows[:, kept]
    assert got["log_likelihood"] == pytest.approx(_fine_gray_loglik(times, codes, design, beta, 1), rel=1e-10)
    for j in range(len(kept)):
        e = np.eye(len(kept))[j] * 1e-6
        slope = (_fine_gray_loglik(times, codes, design, beta + e, 1) -
                 _fine_gray_loglik(times, codes, design, beta - e, 1)) / 2e-6
        assert abs(slope) < 1e-6
    np.testing.assert_allclose(np.array(got["se"])[kept], _fine_gray_model_se(times, codes, design, beta, 1),
                               rtol=1e-5)
    # Scaled far apart, distinct covariates keep their standard errors.
    scaled = [[a * 1e6, b * 1e-6] for a, b in x.tolist()]
    got = kr.fine_gray_fit(times.tolist(), codes.tolist(), [v for r in scaled for v in r], 2, 1)
    plain = kr.fine_gray_fit(times.tolist(), codes.tolist(), x.ravel().tolist(), 2, 1)
    np.testing.assert_allclose(np.array(got["se"]) * [1e6, 1e-6], plain["se"], rtol=1e-6)


def test_model_surface():
    cox = kr.CoxPhModel([1.0, 2.0, 3.0], np.array([True, False, True]), [[1.0, 0.0], [2.0, 1.0], [0.0, 0.5]],
                        ties="BRESLOW")
    assert cox.n_params() == cox.dim() == 2
    assert cox.parameter_names() == ["beta1", "beta2"]
    assert cox.suggested_bounds() == [(-math.inf, math.inf)] * 2
    aft = kr.IntervalCensoredWeibullAftModel([1.0, 2.0], [1.0, 3.0], ["exact", "interval"], [[1.0], [2.0]])
    assert aft.dim() == 3 and aft.parameter_names() == ["log_k", "log_lambda", "beta1"]
    # log_lambda starts at the mean log time the rows use (ln 1, ln 2, ln 3) and may move 30
    # either side of it.
    centre = math.log(6.0) / 3
    assert aft.suggested_init() == pytest.approx([0.0, centre, 0.0], abs=1e-15)
    # The covariate's spread about its mean is 0.5: its coefficient's guard is 30 / 0.5.
    assert aft.suggested_bounds() == pytest.approx([(-10.0, 10.0), (centre - 30, centre + 30), (-60.0, 60.0)])
    expo = kr.ExponentialSurvivalModel([1.0, 2.0], [True, False])
    assert expo.grad_nll([0.0]) == [2.0]
    assert kr.LogNormalAftModel.__doc__.splitlines() == [
        "LogNormalAftModel(times, events)",
        "Python wrapper for `LogNormalAftModel` (right-censoring).",
    ]
