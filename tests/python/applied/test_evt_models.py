"""GEV and GPD models against scipy.stats.genextreme (c = -xi) and genpareto (c = xi)."""
import math

import numpy as np
import pytest
from scipy import stats

import korvalis as kv
from conftest import numeric_grad

V = "Validation error: "
BIG = 1.7976931348623157e308


def _gev_data(n=300, seed=1, xi=0.15):
    return stats.genextreme.rvs(-xi, loc=10.0, scale=2.0, size=n, random_state=np.random.default_rng(seed))


@pytest.mark.parametrize("params", [(10.0, 0.7, 0.15), (9.5, 0.5, -0.2), (10.0, 0.9, -0.1), (10.0, 0.6, 1e-8), (10.0, 0.6, 0.0),
                                    (10.0, 0.6, -1e-8), (10.0, 0.6, 5e-9), (10.0, 0.6, -3e-10), (11.0, 1.2, 0.4)])
def test_gev_nll_grad_and_return_level(params):
    x = _gev_data()
    m = kv.GevModel(x.tolist())
    mu, ls, xi = params
    # scipy keeps its digits at shapes near 0 (log1p, expm1), and takes the Gumbel form at c = 0.
    c = -xi
    ref = -stats.genextreme.logpdf(x, c, loc=mu, scale=math.exp(ls)).sum()
    if not math.isfinite(ref):  # a point outside the support
        assert m.nll(list(params)) == BIG and m.grad_nll(list(params)) == [0.0, 0.0, 0.0]
        return
    assert m.nll(list(params)) == pytest.approx(ref, rel=1e-12)
    grad, num = np.array(m.grad_nll(list(params))), numeric_grad(m.nll, list(params))
    np.testing.assert_allclose(grad[:2], num[:2], rtol=1e-6, atol=1e-6)
    if xi != 0.0:
        np.testing.assert_allclose(grad[2], num[2], rtol=1e-6, atol=1e-5)
    for period in (1.5, 10.0, 100.0, 1e4):
        assert kv.GevModel.return_level(list(params), period) == pytest.approx(
            stats.genextreme.ppf(1 - 1 / period, c, loc=mu, scale=math.exp(ls)), rel=1e-12)


@pytest.mark.parametrize("params", [(0.3, 0.2), (0.0, -0.3), (0.1, 0.0), (0.2, 5e-9), (0.2, -2e-10), (-0.5, 1.3)])
def test_gpd_nll_grad_and_quantile(params):
    y = stats.genpareto.rvs(0.2, scale=1.3, size=250, random_state=np.random.default_rng(4))
    m = kv.GpdModel(y.tolist())
    ls, xi = params
    c = xi  # scipy's exponential form at c = 0 only
    logpdf = stats.genpareto.logpdf(y, c, scale=math.exp(ls))
    if np.all(np.isfinite(logpdf)):
        assert m.nll(list(params)) == pytest.approx(-logpdf.sum(), rel=1e-12)
    else:
        assert m.nll(list(params)) == BIG and m.grad_nll(list(params)) == [0.0, 0.0]
        return
    if xi != 0.0:
        np.testing.assert_allclose(m.grad_nll(list(params)), numeric_grad(m.nll, list(params)), rtol=1e-6, atol=1e-6)
    for p in (1e-6, 0.5, 0.99, 0.999999):
        assert kv.GpdModel.quantile(list(params), p) == pytest.approx(
            stats.genpareto.ppf(p, c, scale=math.exp(ls)), rel=1e-11)


@pytest.mark.parametrize("xi", [9e-9, 1e-9, -1e-9, 1e-12, -3e-15, 1e-300, -1e-300, 0.0])
def test_levels_of_shapes_near_zero(xi):
    """A shape near 0 gives the level of its own shape: sigma (y^-xi - 1) / xi is sigma a expm1(xi a)
    / (xi a), a = -ln y, to the last digit; the zero limit sigma a is 2e-8 off at xi = 9e-9."""
    import mpmath
    mpmath.mp.dps = 50
    s, x = mpmath.e ** mpmath.mpf(0.4), mpmath.mpf(xi)
    for period in (1.5, 100.0, 1e6):
        a = -mpmath.log(-mpmath.log1p(-1 / mpmath.mpf(period)))
        want = 2.0 + s * (mpmath.expm1(x * a) / x if xi else a)
        assert kv.GevModel.return_level([2.0, 0.4, xi], period) == pytest.approx(float(want), rel=1e-14), period
    for p in (1e-6, 0.5, 0.999, 1 - 1e-12):
        a = -mpmath.log1p(-mpmath.mpf(p))
        want = s * (mpmath.expm1(x * a) / x if xi else a)
        assert kv.GpdModel.quantile([0.4, xi], p) == pytest.approx(float(want), rel=1e-14), p


@pytest.mark.parametrize("kind,params,at", [
    # sigma / xi far below 1 beside (1 - p)^-xi far above: each alone leaves the double range
    # (e^1151 here), their product does not.
    ("gpd", (-575.0, 500.0), 0.9),
    ("gpd", (-690.0, 300.0), 0.99),
    ("gev", (0.0, -575.0, 500.0), 10.0),
    ("gev", (3.0, -650.0, 40.0), 1e12),
])
def test_levels_beyond_the_range_of_their_factors(kind, params, at):
    import mpmath
    mpmath.mp.dps = 50
    sigma, xi = mpmath.e ** params[-2], mpmath.mpf(params[-1])
    if kind == "gpd":
        got, want = kv.GpdModel.quantile(list(params), at), sigma / xi * ((1 - mpmath.mpf(at)) ** -xi - 1)
    else:
        y = -mpmath.log(1 - 1 / mpmath.mpf(at))
        got, want = kv.GevModel.return_level(list(params), at), params[0] + sigma / xi * (y ** -xi - 1)
    # The exponent (about 1150) carries the rounding of its factors: relative 1e-13 at most.
    assert got == pytest.approx(float(want), rel=1e-12)


@pytest.mark.parametrize("xi", [1e-8, -1e-8, 1e-7, -3e-7, 2e-6, 1e-4, 0.04, -0.05])
def test_shape_gradient_near_zero_matches_50_digits(xi):
    """d nll / d xi against mpmath at 50 digits: the two terms of size z / xi that cancel for small
    shapes must not cost digits (they cost eight at xi = 1e-8 in the direct form)."""
    import mpmath as mp
    mp.mp.dps = 50
    x = _gev_data(n=60, seed=2)
    mu, ls = 10.0, 0.6
    sig = mp.e ** mp.mpf(ls)
    zs = [(mp.mpf(v) - mu) / sig for v in x]
    gev = lambda q: mp.fsum((1 + q * z) ** (-1 / q) + (1 + 1 / q) * mp.log1p(q * z) for z in zs)
    want = float(mp.diff(gev, mp.mpf(xi)))
    assert kv.GevModel(x.tolist()).grad_nll([mu, ls, xi])[2] == pytest.approx(want, rel=1e-13)
    y = stats.genpareto.rvs(0.2, scale=1.3, size=60, random_state=np.random.default_rng(4))
    ls = 0.2
    ls_ = [mp.mpf(v) / mp.e ** mp.mpf(ls) for v in y]
    gpd = lambda q: mp.fsum((1 + 1 / q) * mp.log1p(q * l) for l in ls_)
    want = float(mp.diff(gpd, mp.mpf(xi)))
    assert kv.GpdModel(y.tolist()).grad_nll([ls, xi])[1] == pytest.approx(want, rel=1e-13)


def test_gev_fit_matches_scipy_fit():
    x = _gev_data(n=2000, seed=9, xi=0.1)
    m = kv.GevModel(x.tolist())
    r = kv.MaximumLikelihoodEstimator(tol=1e-12).fit(m)
    assert r.converged, r.termination_reason
    c, loc, scale = stats.genextreme.fit(x, -0.1, loc=10.0, scale=2.0)
    theirs = -stats.genextreme.logpdf(x, c, loc=loc, scale=scale).sum()
    # Ours is at least as good as scipy's optimum and at the same place.
    assert r.nll <= theirs + 1e-7
    np.testing.assert_allclose(r.parameters, [loc, math.log(scale), -c], rtol=1e-4, atol=1e-4)


def test_gev_fit_with_low_outlier_starts_inside_support():
    x = _gev_data(n=200, seed=3, xi=0.3).tolist() + [-1000.0]
    m = kv.GevModel(x)
    assert m.suggested_init()[2] == 0.0
    r = kv.MaximumLikelihoodEstimator().fit(m)
    assert r.nll < 1e300
    # The maximum scipy finds (xi = -0.639, sigma = 59) is reached: the shape guard at -1 keeps
    # runs out of the region where the density is unbounded at its end point (they stopped
    # there against the largest value with gradients of 1e8 and were called converged).
    c, loc, scale = stats.genextreme.fit(x)
    assert r.converged and r.nll <= -stats.genextreme.logpdf(x, c, loc=loc, scale=scale).sum() + 1e-7
    # Gradient of an nll of about 1000 at its minimum, in the units of mu, log sigma and xi.
    assert max(abs(g) for g in m.grad_nll(r.parameters)) < 1e-2


@pytest.mark.parametrize("scale", [1e-200, 1e200])
def test_gev_start_and_guards_follow_the_data_scale(scale):
    """Data of size 1e200 (or 1e-200): the moments are taken on scaled terms, so the start and
    the boxes are those of the unit data moved to that scale. Their squares overflowed (or
    underflowed): the start was (-inf, inf), the location's box a single point and the scale's
    box fixed at (-10, 10), and a fit 'converged' on those guards."""
    x = np.random.default_rng(0).gumbel(size=100)
    unit, scaled = kv.GevModel(x.tolist()), kv.GevModel((x * scale).tolist())
    mu, ls, xi = unit.suggested_init()
    got = scaled.suggested_init()
    assert got[0] == pytest.approx(mu * scale, rel=1e-12)
    assert got[1] == pytest.approx(ls + math.log(scale), rel=1e-12) and got[2] == xi
    for (lo, hi), (ulo, uhi), shift in zip(scaled.suggested_bounds(), unit.suggested_bounds(),
                                           (None, math.log(scale), 0.0)):
        if shift is None:
            assert (lo, hi) == (pytest.approx(ulo * scale, rel=1e-9), pytest.approx(uhi * scale, rel=1e-9))
        else:
            assert (lo, hi) == (pytest.approx(ulo + shift, rel=1e-12), pytest.approx(uhi + shift, rel=1e-12))


@pytest.mark.parametrize("scale", [1e-300, 1e-200, 1e-8, 1e-6, 1e-5, 1e100, 1e200, 1e300])
def test_gev_fit_far_from_unit_scale_lands_on_the_optimum(scale):
    """Scale equivariance: the fit of x * s is that of x with the location and its error times s,
    the log-scale plus ln s and the nll plus n ln s. Near 1e200 the location's curvature n / sigma^2
    left the doubles and its gradient (1e-200) passed an absolute test: the fit said converged
    0.002 above the optimum, with a location error of 1e6; near 1e-200 it gave up. Maxima of
    sizes 1e-8 to 1e-5 (a spread of 1.3e-5) stalled or ended in a failed line search after
    about 300 iterations, 156 at 1e-4 against 19 at 1e3."""
    x = np.random.default_rng(0).gumbel(size=100)
    c, loc, sc = stats.genextreme.fit(x)
    best = -stats.genextreme.logpdf(x, c, loc=loc, scale=sc).sum()
    unit = kv.fit(kv.GevModel(x.tolist()))
    r = kv.fit(kv.GevModel((x * scale).tolist()))
    assert r.converged
    assert r.nll - len(x) * math.log(scale) <= best + 1e-7
    np.testing.assert_allclose([r.parameters[0] / scale, r.parameters[1] - math.log(scale), r.parameters[2]],
                               [loc, math.log(sc), -c], rtol=1e-3, atol=1e-3)
    np.testing.assert_allclose([r.uncertainties[0] / scale] + list(r.uncertainties[1:]), unit.uncertainties, rtol=1e-5)
    # The minimum alone, with its gradient in the data's units.
    est = kv.MaximumLikelihoodEstimator()
    mu, mm = est.fit_minimum(kv.GevModel(x.tolist())), est.fit_minimum(kv.GevModel((x * scale).tolist()))
    assert mm.converged and mm.nll - len(x) * math.log(scale) == pytest.approx(mu.nll, abs=1e-9)
    np.testing.assert_allclose(mm.final_gradient[0] * scale, mu.final_gradient[0], atol=1e-4)


@pytest.mark.parametrize("offset", [1e4, 2e4, 1e6])
def test_gev_fit_far_from_zero_is_the_fit_mapped_back(offset):
    """Data of unit spread offset by 1e4 to 1e6 (a level quoted against a far datum): the fit of
    x + d is that of x with the location moved by d. The unit view divided by the spread but did
    not shift, and 15 of 20 fits at 1e4, all 20 at 1e6, said not converged at the optimum; beyond
    1e5 the location's error was off by up to 19-fold."""
    for seed in range(20):
        rng = np.random.default_rng(seed)
        x = stats.genextreme.rvs(-rng.uniform(-0.3, 0.3), size=60, random_state=rng)
        unit, far = kv.fit(kv.GevModel(x.tolist())), kv.fit(kv.GevModel((x + offset).tolist()))
        assert unit.converged and far.converged, (seed, far.termination_reason)
        # The data's own rounding at the offset (ulp 1e-10 at 1e6) is all that separates them.
        assert far.parameters[0] - offset == pytest.approx(unit.parameters[0], abs=1e-6)
        np.testing.assert_allclose(far.parameters[1:], unit.parameters[1:], atol=1e-6)
        np.testing.assert_allclose(far.uncertainties, unit.uncertainties, rtol=1e-5)
        assert far.nll == pytest.approx(unit.nll, abs=1e-6)


def _scipy_gev_nll(p, data):
    return -stats.genextreme.logpdf(data, -p[2], loc=p[0], scale=math.exp(p[1])).sum()


@pytest.mark.parametrize("scale", [1.0, 1e-200, 1e200])
def test_gev_profile_ends_far_from_unit_scale(scale):
    """The profile intervals of x * s, brought back to unit scale, end where scipy's profile of
    the unit data rises by chi2_level / 2. The conditional fits hold one parameter with bounds,
    which ran on the unscaled data: near 1e200 the log-scale's interval came out 0.02 short at
    each end (2 dnll of 2.93 instead of 3.841) and the shape's 0.008."""
    x = np.random.default_rng(0).gumbel(size=100)
    from scipy import optimize
    nm = dict(method="Nelder-Mead", options=dict(xatol=1e-10, fatol=1e-12, maxiter=20000))
    c, loc, sc = stats.genextreme.fit(x)
    best = optimize.minimize(_scipy_gev_nll, [loc, math.log(sc), -c], args=(x,), **nm)

    def profile(k, v):
        free = [i for i in range(3) if i != k]

        def f(q):
            p = np.empty(3)
            p[k], p[free] = v, q
            return _scipy_gev_nll(p, x)
        return optimize.minimize(f, best.x[free], **nm).fun

    model = kv.GevModel((x * scale).tolist())
    fit = kv.fit(model)
    for k, to_unit in enumerate([lambda v: v / scale, lambda v: v - math.log(scale), lambda v: v]):
        # The bisection's tolerance is in the parameter's units: the location's moves with s.
        ci = kv.profile_ci_py(model, fit, param_idx=k, tol=1e-6 * (scale if k == 0 else 1.0))
        for end in (ci["ci_lower"], ci["ci_upper"]):
            assert 2.0 * (profile(k, to_unit(end)) - best.fun) == pytest.approx(3.841, abs=2e-3), (k, end)


def test_surface_and_errors():
    m = kv.GevModel([1.0, 2.0, 3.0])
    assert m.n_params() == m.dim() == 3
    assert m.parameter_names() == ["mu", "log_sigma", "xi"]
    # Guards placed by the data's mean and standard deviation (here 2 and sqrt(2/3)).
    sd = math.sqrt(2 / 3)
    want = [(2 - 1e6 * sd, 2 + 1e6 * sd), (math.log(sd) - 10, math.log(sd) + 10), (-1.0, 5.0)]
    np.testing.assert_allclose(m.suggested_bounds(), want, rtol=1e-15)
    assert kv.GpdModel([1.0]).parameter_names() == ["log_sigma", "xi"]
    assert kv.GevModel.return_level(params=[0.0, 0.0, 0.0], return_period=2.0) == pytest.approx(0.3665129205816643)
    assert kv.GpdModel.quantile([0.0, 0.0], 0.5) == pytest.approx(math.log(2))
    cases = [
        (lambda: kv.GevModel([]), V + "data must be non-empty"),
        (lambda: kv.GevModel([1.0, math.nan]), V + "data must be finite"),
        (lambda: kv.GevModel([1e308, -1e308]), V + "data range overflows the doubles; rescale the data"),
        # A spread the log-scale's clamp at +-700 cannot reach: the fit said converged on the
        # clamp with nll 1.8e308 and a 100-block return level of -2.15e306.
        (lambda: kv.GevModel([1e307, 3e307, 5e307]), V + "the spread of the data (sd 1.6e307) lies beyond the scales "
         "sigma = exp(log_sigma) reaches (exp(-700) to exp(700)); rescale the data"),
        (lambda: kv.GevModel([0.0, 1e-306, 2e-306]), V + "the spread of the data (sd 8.2e-307) lies beyond the scales "
         "sigma = exp(log_sigma) reaches (exp(-700) to exp(700)); rescale the data"),
        (lambda: kv.GpdModel([0.5, 0.0]), V + "exceedances must be strictly positive and finite"),
        (lambda: m.nll([0.0, 0.0]), V + "params length mismatch"),
        (lambda: m.grad_nll([0.0, 0.0]), V + "params length mismatch"),
        (lambda: kv.GevModel.return_level([0.0, 0.0, 0.0], 1.0), V + "return_period must be > 1"),
        (lambda: kv.GevModel.return_level([0.0, 0.0], 10.0), V + "params must have length 3"),
        (lambda: kv.GpdModel.quantile([0.0, 0.0], 1.0), V + "p must be in (0, 1)"),
        (lambda: kv.GpdModel.quantile([0.0, 0.0, 1.0], 0.5), V + "params must have length 2"),
        # Levels no double holds, and non-finite arguments: they came out inf and NaN.
        (lambda: kv.GpdModel.quantile([1.0, 1e20], 0.9), V + "the quantile lies beyond the double range "
         "(log_sigma 1.0, xi 1e20)"),
        (lambda: kv.GevModel.return_level([0.0, 700.0, 400.0], 10.0), V + "the return level lies beyond the double "
         "range (log_sigma 700.0, xi 400.0)"),
        (lambda: kv.GevModel.return_level([0.0, 0.0, 0.0], math.nan), V + "return_period must be > 1"),
        (lambda: kv.GevModel.return_level([0.0, math.nan, 0.1], 10.0), V + "params must be finite"),
        (lambda: kv.GevModel.return_level([math.inf, 0.0, 0.1], 10.0), V + "params must be finite"),
        (lambda: kv.GpdModel.quantile([0.0, math.inf], 0.5), V + "params must be finite"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    with pytest.raises(TypeError, match="data"):
        kv.GevModel("abc")
    # Data whose spread or sum leaves the float range gave a box holding no point of the
    # support, a start at infinity, a fit called converged at nll inf and draws of a plateau:
    # the moments on scaled terms give a finite start with a finite likelihood.
    for wide in (kv.GevModel([1e154, -1e154, 0.0]), kv.GevModel([1e153, -1e153, 0.0]), kv.GpdModel([1.7e308] * 3)):
        assert all(map(math.isfinite, wide.suggested_init())) and math.isfinite(wide.nll(wide.suggested_init()))
        r = kv.MaximumLikelihoodEstimator().fit(wide)
        assert math.isfinite(r.nll)


def _scipy_best_gev(x, starts):
    """The lowest scipy nll over scipy's own fit and fits from the given (c, loc, scale) starts."""
    best = math.inf
    for start in [None] + starts:
        try:
            c, loc, scale = stats.genextreme.fit(x) if start is None else stats.genextreme.fit(
                x, start[0], loc=start[1], scale=start[2])
        except Exception:  # scipy's own optimiser may give up; the other starts stand
            continue
        v = -stats.genextreme.logpdf(x, c, loc=loc, scale=scale).sum()
        if math.isfinite(v):
            best = min(best, v)
    return best


def test_gev_fit_with_a_low_outlier_reaches_the_local_maximum_not_the_shape_guard():
    """One low outlier sent the moment start to the xi = -5 guard (nll 882.24) and the fit said
    converged; scipy's maximum is 527.85 at xi = -0.554."""
    x = stats.genextreme.rvs(0.2, loc=10, scale=2, size=200, random_state=np.random.default_rng(1)).tolist() + [-40.0]
    r = kv.fit(kv.GevModel(x))
    c, loc, scale = stats.genextreme.fit(x)
    theirs = -stats.genextreme.logpdf(x, c, loc=loc, scale=scale).sum()
    assert theirs == pytest.approx(527.85, abs=0.01)
    assert r.converged and r.nll <= theirs + 1e-6
    assert r.parameters[2] == pytest.approx(-c, abs=1e-3)


@pytest.mark.parametrize("kind", ["gev", "gpd"])
def test_fits_do_not_depend_on_units_and_never_claim_a_guard(kind):
    """Random samples with an outlier at scales 1e-3 to 1e7 (and GEV locations far from 0): the fit
    reaches scipy's best optimum or lower, and says converged only at an interior point where the
    gradient vanishes. Bounds fixed in raw units stopped such fits on log_sigma = 10 or mu = 1e6."""
    rng = np.random.default_rng(20)
    for case in range(12):
        scale = 10.0 ** rng.uniform(-3, 7)
        shape = rng.uniform(-0.3, 0.4)
        if kind == "gev":
            loc = scale * rng.uniform(-5, 5) + (3e6 if case % 4 == 0 else 0.0)
            x = stats.genextreme.rvs(-shape, loc=loc, scale=scale, size=150, random_state=rng)
            x = np.append(x, loc - 8 * scale if case % 3 == 0 else loc + 30 * scale)
            m = kv.GevModel(x.tolist())
            theirs = _scipy_best_gev(x, [(-shape, loc, scale)])
            to_nll = lambda p: -stats.genextreme.logpdf(x, -p[2], loc=p[0], scale=math.exp(p[1])).sum()
        else:
            x = stats.genpareto.rvs(shape, scale=scale, size=150, random_state=rng)
            x = np.append(x, 40 * scale)
            m = kv.GpdModel(x.tolist())
            c, _, sc = stats.genpareto.fit(x, floc=0.0)
            c2, _, sc2 = stats.genpareto.fit(x, shape, floc=0.0, scale=scale)
            theirs = min(-stats.genpareto.logpdf(x, c, scale=sc).sum(), -stats.genpareto.logpdf(x, c2, scale=sc2).sum())
            to_nll = lambda p: -stats.genpareto.logpdf(x, p[1], scale=math.exp(p[0])).sum()
        r = kv.fit(m)
        assert r.nll <= theirs + 1e-7 * abs(theirs) + 1e-6, (case, scale, r.nll, theirs)
        assert r.nll == pytest.approx(to_nll(r.parameters), rel=1e-10)
        if r.converged:
            lo, hi = zip(*m.suggested_bounds())
            assert all(a < p < b for a, p, b in zip(lo, r.parameters, hi))
            assert r.nll <= theirs + 1e-6 * abs(theirs)


def _difference_hessian(f, p, h):
    p = np.asarray(p, float)
    e = np.eye(len(p)) * h
    return np.array([[(f(p + a + b) - f(p + a - b) - f(p - a + b) + f(p - a - b)) / (4 * h * h) for b in e] for a in e])


@pytest.mark.parametrize("kind, n, seed", [("gev", 100, 0), ("gev", 100, 6), ("gev", 300, 0), ("gev", 1500, 0),
                                           ("gev", 1500, 3), ("gpd", 300, 1)])
def test_fit_at_a_shape_near_minus_0_8_is_converged_at_the_optimum(kind, n, seed):
    """Near xi = -0.8 the optimum sits within 1e-3 of the support's upper end, where the curvature
    grows as 1 / t^2: the Hessian of differences stepped the end past the largest value and read
    the outside, and 8 of 48 GEV fits said not converged (a stall on a Hessian not positive
    definite, a line search without decrease) at the point Nelder-Mead confirms. The oracle is
    scipy's likelihood: its optimum and its Hessian by differences small enough to stay inside."""
    rng = np.random.default_rng(seed)
    xi = -0.8 + rng.uniform(-0.05, 0.05)
    if kind == "gev":
        x = stats.genextreme.rvs(-xi, loc=10, scale=2, size=n, random_state=rng)
        model = kv.GevModel(x.tolist())
        nll = lambda p: -stats.genextreme.logpdf(x, -p[2], loc=p[0], scale=math.exp(p[1])).sum()
    else:
        x = stats.genpareto.rvs(xi, scale=2, size=n, random_state=rng)
        model = kv.GpdModel(x.tolist())
        nll = lambda p: -stats.genpareto.logpdf(x, p[1], scale=math.exp(p[0])).sum()
    r = kv.fit(model)
    assert r.converged, r.termination_reason
    from scipy import optimize
    nm = optimize.minimize(nll, list(r.parameters), method="Nelder-Mead",
                           options=dict(xatol=1e-12, fatol=1e-12, maxiter=40000))
    assert r.nll <= nm.fun + 1e-9
    se = np.sqrt(np.diag(np.linalg.inv(_difference_hessian(nll, r.parameters, 1e-6))))
    np.testing.assert_allclose(r.uncertainties, se, rtol=2e-3)


@pytest.mark.parametrize("xi", [0.1, -0.2, 0.0])
def test_gev_return_levels_of_long_periods(xi):
    """(T - 1) / T rounds to 1 above T of about 9e15: the level is scipy's inverse survival
    function at 1/T there too, not the inf (or, for xi < 0, the upper end) of y = 0."""
    c = -xi if xi else 0.0
    for period in (1e15, 1e17, 2.0 ** 64, 1e300):
        want = stats.genextreme.isf(1 / period, c, loc=1.0, scale=math.exp(0.3))
        assert kv.GevModel.return_level([1.0, 0.3, xi], period) == pytest.approx(want, rel=1e-12), period
