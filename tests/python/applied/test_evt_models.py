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
                                    (10.0, 0.6, -1e-8), (11.0, 1.2, 0.4)])
def test_gev_nll_grad_and_return_level(params):
    x = _gev_data()
    m = kv.GevModel(x.tolist())
    mu, ls, xi = params
    # Below |xi| = 1e-8 the model takes the Gumbel form (scipy's c = 0).
    c = -xi if abs(xi) >= 1e-8 else 0.0
    ref = -stats.genextreme.logpdf(x, c, loc=mu, scale=math.exp(ls)).sum()
    if not math.isfinite(ref):  # a point outside the support
        assert m.nll(list(params)) == BIG and m.grad_nll(list(params)) == [0.0, 0.0, 0.0]
        return
    assert m.nll(list(params)) == pytest.approx(ref, rel=1e-12)
    grad, num = np.array(m.grad_nll(list(params))), numeric_grad(m.nll, list(params))
    np.testing.assert_allclose(grad[:2], num[:2], rtol=1e-6, atol=1e-6)
    if abs(xi) >= 1e-8:
        np.testing.assert_allclose(grad[2], num[2], rtol=1e-6, atol=1e-5)
    for period in (1.5, 10.0, 100.0, 1e4):
        assert kv.GevModel.return_level(list(params), period) == pytest.approx(
            stats.genextreme.ppf(1 - 1 / period, c, loc=mu, scale=math.exp(ls)), rel=1e-12)


@pytest.mark.parametrize("params", [(0.3, 0.2), (0.0, -0.3), (0.1, 0.0), (0.2, 5e-9), (-0.5, 1.3)])
def test_gpd_nll_grad_and_quantile(params):
    y = stats.genpareto.rvs(0.2, scale=1.3, size=250, random_state=np.random.default_rng(4))
    m = kv.GpdModel(y.tolist())
    ls, xi = params
    c = xi if abs(xi) >= 1e-8 else 0.0  # the exponential form below 1e-8
    logpdf = stats.genpareto.logpdf(y, c, scale=math.exp(ls))
    if np.all(np.isfinite(logpdf)):
        assert m.nll(list(params)) == pytest.approx(-logpdf.sum(), rel=1e-12)
    else:
        assert m.nll(list(params)) == BIG and m.grad_nll(list(params)) == [0.0, 0.0]
        return
    if abs(xi) >= 1e-8:
        np.testing.assert_allclose(m.grad_nll(list(params)), numeric_grad(m.nll, list(params)), rtol=1e-6, atol=1e-6)
    for p in (1e-6, 0.5, 0.99, 0.999999):
        assert kv.GpdModel.quantile(list(params), p) == pytest.approx(
            stats.genpareto.ppf(p, c, scale=math.exp(ls)), rel=1e-11)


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
    if r.converged:
        assert max(abs(g) for g in m.grad_nll(r.parameters)) < 1e-3


def test_surface_and_errors():
    m = kv.GevModel([1.0, 2.0, 3.0])
    assert m.n_params() == m.dim() == 3
    assert m.parameter_names() == ["mu", "log_sigma", "xi"]
    assert m.suggested_bounds() == [(-1000000.0, 1000000.0), (-10.0, 10.0), (-5.0, 5.0)]
    assert kv.GpdModel([1.0]).parameter_names() == ["log_sigma", "xi"]
    assert kv.GevModel.return_level(params=[0.0, 0.0, 0.0], return_period=2.0) == pytest.approx(0.3665129205816643)
    assert kv.GpdModel.quantile([0.0, 0.0], 0.5) == pytest.approx(math.log(2))
    cases = [
        (lambda: kv.GevModel([]), V + "data must be non-empty"),
        (lambda: kv.GevModel([1.0, math.nan]), V + "data must be finite"),
        (lambda: kv.GpdModel([0.5, 0.0]), V + "exceedances must be strictly positive and finite"),
        (lambda: m.nll([0.0, 0.0]), V + "params length mismatch"),
        (lambda: m.grad_nll([0.0, 0.0]), V + "params length mismatch"),
        (lambda: kv.GevModel.return_level([0.0, 0.0, 0.0], 1.0), V + "return_period must be > 1"),
        (lambda: kv.GevModel.return_level([0.0, 0.0], 10.0), V + "params must have length 3"),
        (lambda: kv.GpdModel.quantile([0.0, 0.0], 1.0), V + "p must be in (0, 1)"),
        (lambda: kv.GpdModel.quantile([0.0, 0.0, 1.0], 0.5), V + "params must have length 2"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    with pytest.raises(TypeError, match="data"):
        kv.GevModel("abc")
