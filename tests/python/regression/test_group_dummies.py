"""GLMs with a one-hot factor of hundreds of levels beside a few continuous columns.

The levels never share a row, so their block of X^T W X is diagonal: from 256 parameters
such a model takes its Hessian in the arrow shape of its design (each level a block, the rest
global) for its Newton steps and its uncertainties. The uncertainties must equal the square
roots of the diagonal of the dense inverse of X^T W X (numpy, from the fitted point) and the
fit statsmodels' GLM; a level whose rows all fall on one side still makes a logistic fit say
it has no finite maximum, named by the level's coefficient.
"""
import numpy as np
import pytest
from scipy.special import gammaln
from threadpoolctl import threadpool_limits

import korvalis as kv

LEVELS = 300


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


def weights(kind, xi, beta):
    eta = xi @ beta
    if kind == "poisson":
        return np.exp(eta)
    p = 1.0 / (1.0 + np.exp(-eta))
    return p * (1.0 - p)


@pytest.fixture(scope="module", params=["poisson", "logistic"])
def case(request):
    kind = request.param
    x, eta, rng = design(LEVELS, 5 if kind == "poisson" else 12, seed=3)
    if kind == "poisson":
        y = rng.poisson(np.exp(eta + 1.5))
        model = kv.PoissonRegressionModel(x, y)
    else:
        y = (rng.random(eta.size) < 1.0 / (1.0 + np.exp(-eta))).astype(np.int64)
        model = kv.LogisticRegressionModel(x, y)
    return kind, x, y, model, kv.fit(model)


def test_uncertainties_equal_the_dense_inverse(case):
    kind, x, _, model, fit = case
    assert model.dim() == LEVELS + 3
    assert fit.converged, fit.termination_reason
    xi = np.column_stack([np.ones(x.shape[0]), x])
    beta = np.asarray(fit.parameters)
    w = weights(kind, xi, beta)
    with threadpool_limits(1):
        covariance = np.linalg.inv(xi.T @ (w[:, None] * xi))
    np.testing.assert_allclose(fit.uncertainties, np.sqrt(np.diag(covariance)), rtol=1e-9, atol=0)
    assert fit.warnings == []


def test_fit_equals_statsmodels(case):
    sm = pytest.importorskip("statsmodels.api")
    kind, x, y, _, fit = case
    family = sm.families.Poisson() if kind == "poisson" else sm.families.Binomial()
    with threadpool_limits(1):
        ref = sm.GLM(y, sm.add_constant(x, has_constant="add"), family=family).fit(tol=1e-12)
    np.testing.assert_allclose(fit.parameters, ref.params, rtol=1e-7, atol=1e-8)
    np.testing.assert_allclose(fit.uncertainties, ref.bse, rtol=1e-6, atol=0)
    # Our Poisson nll leaves out sum(ln y!).
    assert fit.nll == pytest.approx(-ref.llf - (gammaln(y + 1.0).sum() if kind == "poisson" else 0.0), rel=1e-10)


def test_a_level_on_one_side_has_no_finite_maximum():
    x, eta, rng = design(LEVELS, 8, seed=5)
    y = (rng.random(eta.size) < 1.0 / (1.0 + np.exp(-eta))).astype(np.int64)
    y[np.nonzero(x[:, 41])[0]] = 1  # every row of level 42 (coefficient beta42) is a success
    fit = kv.fit(kv.LogisticRegressionModel(x, y))
    assert not fit.converged
    assert fit.termination_reason == "no finite maximum: beta42 grows without bound (separation)"
