"""GLMs with a one-hot factor of hundreds of levels beside a few continuous columns.

The levels never share a row, so their block of X^T W X is diagonal: from 256 parameters
such a model takes its Hessian in the arrow shape of its design (each level a block, the rest
global, with the dispersion of the Gamma and Tweedie models) for its Newton steps and its
uncertainties. The uncertainties must equal the square roots of the diagonal of the dense
inverse of the Hessian (numpy, from the fitted point) and the fit statsmodels' GLM; a level
whose rows all fall on one side still makes a logistic fit say it has no finite maximum,
named by the level's coefficient.
"""
import numpy as np
import pytest
from scipy.optimize import brentq
from scipy.special import digamma, gammaln, polygamma
from threadpoolctl import threadpool_limits

import korvalis as kv

LEVELS = 300
POWER = 1.5  # the Tweedie power
DISPERSED = ("gamma", "tweedie")


def design(levels, per_level, seed):
    rng = np.random.default_rng(seed)
    g = np.repeat(np.arange(levels), per_level)
    n = g.size
    x = np.zeros((n, levels - 1 + 3))
    rows = np.nonzero(g > 0)[0]
    x[rows, g[rows] - 1] = 1.0
    x[:, levels - 1:] = rng.normal(size=(n, 3))
    eta = 0.2 + rng.normal(scale=0.3, size=levels)[g] + x[:, levels - 1:] @ np.array([0.3, -0.2, 0.1])
    return x, eta, rng


def dense_hessian(kind, xi, y, params):
    """The Hessian of the nll in the coefficients (and the log dispersion), written out per row."""
    if kind not in DISPERSED:
        eta = xi @ params
        if kind == "poisson":
            w = np.exp(eta)
        else:
            p = 1.0 / (1.0 + np.exp(-eta))
            w = p * (1.0 - p)
        return xi.T @ (w[:, None] * xi)
    eta = xi @ params[:-1]
    mu = np.exp(eta)
    if kind == "gamma":
        # nll_i = -a log a + a eta - (a - 1) log y + a y / mu + lgamma(a), a = exp(log_alpha)
        a = np.exp(params[-1])
        w = a * y / mu
        cross = a * (1.0 - y / mu)
        d_a = -(np.log(a) + 1.0 - eta + np.log(y) - y / mu - digamma(a))
        disp = a * d_a.sum() + a * a * y.size * (polygamma(1, a) - 1.0 / a)
    else:
        # nll_i = log(phi) / 2 + d(y, mu) / (2 phi) + const for y > 0, mu^(2-q) / ((2-q) phi) for y = 0,
        # with d the unit deviance: d/d eta is (mu - y) mu^(1-q) / phi either way.
        q, phi = POWER, np.exp(params[-1])
        w = ((2.0 - q) * mu ** (2.0 - q) - (1.0 - q) * y * mu ** (1.0 - q)) / phi
        cross = -(mu - y) * mu ** (1.0 - q) / phi
        disp = np.where(y > 0, unit_deviance(y, mu) / (2.0 * phi), mu ** (2.0 - q) / ((2.0 - q) * phi)).sum()
    k = xi.shape[1]
    h = np.empty((k + 1, k + 1))
    h[:k, :k] = xi.T @ (w[:, None] * xi)
    h[:k, k] = h[k, :k] = xi.T @ cross
    h[k, k] = disp
    return h


def unit_deviance(y, mu):
    q = POWER
    return 2.0 * (y ** (2.0 - q) / ((1.0 - q) * (2.0 - q)) - y * mu ** (1.0 - q) / (1.0 - q)
                  + mu ** (2.0 - q) / (2.0 - q))


def tweedie_draws(rng, mu, phi):
    counts = rng.poisson(mu ** (2.0 - POWER) / (phi * (2.0 - POWER)))
    shape = (2.0 - POWER) / (POWER - 1.0)
    scale = phi * (POWER - 1.0) * mu ** (POWER - 1.0)
    return np.where(counts > 0, rng.gamma(np.maximum(counts, 1) * shape, scale), 0.0)


@pytest.fixture(scope="module", params=["poisson", "logistic", *DISPERSED])
def case(request):
    kind = request.param
    if kind in DISPERSED:
        x, eta, rng = design(LEVELS, 6, seed=7)
    else:
        x, eta, rng = design(LEVELS, 5 if kind == "poisson" else 12, seed=3)
    if kind == "poisson":
        y = rng.poisson(np.exp(eta + 1.5))
        model = kv.PoissonRegressionModel(x, y)
    elif kind == "logistic":
        y = (rng.random(eta.size) < 1.0 / (1.0 + np.exp(-eta))).astype(np.int64)
        model = kv.LogisticRegressionModel(x, y)
    elif kind == "gamma":
        y = rng.gamma(4.0, np.exp(eta) / 4.0)
        model = kv.GammaRegressionModel(x, y)
    else:
        y = tweedie_draws(rng, np.exp(eta + 0.5), 0.8)
        assert (y == 0).any()
        model = kv.TweedieRegressionModel(x, y, p=POWER)
    return kind, x, y, model, kv.fit(model)


def test_uncertainties_equal_the_dense_inverse(case):
    kind, x, y, model, fit = case
    assert model.dim() == LEVELS + 3 + (kind in DISPERSED)
    assert fit.converged, fit.termination_reason
    xi = np.column_stack([np.ones(x.shape[0]), x])
    h = dense_hessian(kind, xi, y, np.asarray(fit.parameters))
    with threadpool_limits(1):
        covariance = np.linalg.inv(h)
    np.testing.assert_allclose(fit.uncertainties, np.sqrt(np.diag(covariance)), rtol=1e-9, atol=0)
    assert fit.warnings == []


def test_fit_equals_statsmodels(case):
    sm = pytest.importorskip("statsmodels.api")
    kind, x, y, _, fit = case
    families = {"poisson": sm.families.Poisson(), "logistic": sm.families.Binomial(),
                "gamma": sm.families.Gamma(link=sm.families.links.Log()),
                "tweedie": sm.families.Tweedie(var_power=POWER, link=sm.families.links.Log())}
    with threadpool_limits(1):
        ref = sm.GLM(y, sm.add_constant(x, has_constant="add"), family=families[kind]).fit(tol=1e-12)
    if kind not in DISPERSED:
        np.testing.assert_allclose(fit.parameters, ref.params, rtol=1e-7, atol=1e-8)
        np.testing.assert_allclose(fit.uncertainties, ref.bse, rtol=1e-6, atol=0)
        # Our Poisson nll leaves out sum(ln y!).
        assert fit.nll == pytest.approx(-ref.llf - (gammaln(y + 1.0).sum() if kind == "poisson" else 0.0), rel=1e-10)
        return
    np.testing.assert_allclose(fit.parameters[:-1], ref.params, rtol=1e-7, atol=1e-8)
    # statsmodels' scale is Pearson's; the dispersion's maximum is the root of its score at
    # statsmodels' means (Gamma), in closed form (Tweedie).
    mu = ref.fittedvalues
    if kind == "gamma":
        score = lambda a: (np.log(a) + 1.0 - np.log(mu) + np.log(y) - y / mu - digamma(a)).sum()
        expected = np.log(brentq(score, 1e-3, 1e3, xtol=1e-14))
    else:
        zero_mass = mu ** (2.0 - POWER) / (2.0 - POWER)
        expected = np.log((0.5 * unit_deviance(y, mu)[y > 0].sum() + zero_mass[y == 0].sum()) / (0.5 * (y > 0).sum()))
    assert fit.parameters[-1] == pytest.approx(expected, abs=1e-8)


def test_a_level_on_one_side_has_no_finite_maximum():
    x, eta, rng = design(LEVELS, 8, seed=5)
    y = (rng.random(eta.size) < 1.0 / (1.0 + np.exp(-eta))).astype(np.int64)
    y[np.nonzero(x[:, 41])[0]] = 1  # every row of level 42 (coefficient beta42) is a success
    fit = kv.fit(kv.LogisticRegressionModel(x, y))
    assert not fit.converged
    assert fit.termination_reason == "no finite maximum: beta42 grows without bound (separation)"