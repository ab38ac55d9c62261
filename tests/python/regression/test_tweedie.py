"""Gamma and Tweedie regression classes.

Fits are compared with statsmodels' GLM(Gamma(Log())) and GLM(Tweedie(var_power=p,
link=Log())) evaluated at the fitted dispersion (scale = 1/alpha for Gamma, phi for
Tweedie) with its observed-information ('newton') covariance. The Gamma nll is the full
negative log density, equal to -llf. The Tweedie nll uses the saddle-point density for
y > 0, which is statsmodels' extended quasi-likelihood (eql=True), and the exact mass
exp(-mu^(2-p) / ((2-p) phi)) at y = 0, which is statsmodels' series density there
(eql=False); statsmodels' EQL itself is -inf at y = 0. Where statsmodels' fitter does not
reach the minimum, MIGRAD on the model's own nll is the reference
(glm_support.compare_with_best_peer).
"""

import math

import numpy as np
import pytest

import korvalis as kv
from glm_support import check_se, close, compare_with_best_peer, fit, gradient_matches_differences

sm = pytest.importorskip("statsmodels.api")

V = "Validation error: "


def data(rng, n):
    x = rng.normal(size=(n, 2))
    return x, sm.add_constant(x)


@pytest.mark.parametrize("shape", [3.0, 0.4], ids=["shape-3", "skewed"])
def test_gamma_matches_statsmodels(shape, oracle):
    rng = np.random.default_rng(4)
    x, xc = data(rng, 500)
    mu = np.exp(0.5 + x @ np.array([0.3, -0.2]))
    y = rng.gamma(shape, mu / shape)
    model = kv.GammaRegressionModel(x.tolist(), y.tolist())
    par, se, nll = fit(model)
    alpha = math.exp(par[-1])
    fam = sm.families.Gamma(sm.families.links.Log())

    def glm():
        res = sm.GLM(y, xc, family=fam).fit(method="newton", scale=1.0 / alpha, maxiter=200)
        return np.r_[res.params, par[-1]], res

    def glm_checks(res):
        close(par[:-1], res.params)
        check_se(model, par, se, res.bse, select=slice(0, 3))
        close(-nll, res.llf)

    compare_with_best_peer(oracle, model, par, se, "statsmodels GLM", glm, glm_checks)


@pytest.mark.parametrize("power", [1.2, 1.5, 1.8])
def test_tweedie_matches_statsmodels(power, oracle):
    rng = np.random.default_rng(6)
    x, xc = data(rng, 500)
    lam = np.exp(0.2 + x @ np.array([0.4, -0.3]))
    counts = rng.poisson(1.0, size=500)
    y = np.array([rng.gamma(2.0, m / 2.0, size=k).sum() for k, m in zip(counts, lam)])
    assert (y == 0).sum() > 100  # exact zeros take the zero-mass term
    model = kv.TweedieRegressionModel(x.tolist(), y.tolist(), p=power)
    par, se, nll = fit(model)
    phi = math.exp(par[-1])
    link = sm.families.links.Log()

    def glm():
        res = sm.GLM(y, xc, family=sm.families.Tweedie(var_power=power, link=link)).fit(
            method="newton", scale=phi, maxiter=200
        )
        return np.r_[res.params, par[-1]], res

    def glm_checks(res):
        close(par[:-1], res.params)
        check_se(model, par, se, res.bse, select=slice(0, 3))
        mu = res.fittedvalues
        pos = y > 0
        eql = sm.families.Tweedie(var_power=power, link=link, eql=True)
        series = sm.families.Tweedie(var_power=power, link=link, eql=False)
        llf = (eql.loglike_obs(y[pos], mu[pos], scale=phi).sum()
               + series.loglike_obs(y[~pos], mu[~pos], scale=phi).sum())
        close(-nll, llf)

    compare_with_best_peer(oracle, model, par, se, "statsmodels GLM", glm, glm_checks)


def test_gradients_and_non_finite_parameters():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(30, 2)).tolist()
    yg = rng.gamma(2.0, 1.0, size=30).tolist()
    yt = [0.0] * 10 + yg[10:]
    gamma = kv.GammaRegressionModel(x, yg)
    tweedie = kv.TweedieRegressionModel(x, yt, p=1.4)
    for model in (gamma, tweedie):
        gradient_matches_differences(model, [0.2, -0.1, 0.3, 0.4])
        # A NaN coefficient makes every mean unusable: the largest float, a zero gradient.
        assert model.nll([float("nan"), 0.0, 0.0, 0.0]) == 1.7976931348623157e308
        assert model.grad_nll([float("nan"), 0.0, 0.0, 0.0]) == [0.0] * 4


def test_surface():
    # Three rows: two would leave one of the three coefficients aliased (held at 0).
    g = kv.GammaRegressionModel([[1.0, 2.0], [3.0, 5.0], [2.0, 2.0]], [2.0, 4.0, 3.0])
    assert g.parameter_names() == ["intercept", "beta_0", "beta_1", "log_alpha"]
    assert g.suggested_init() == [pytest.approx(math.log(3.0)), 0.0, 0.0, 0.0]
    # The intercept's guards sit about the log of the response's geometric mean, 20 beside
    # it and wider by each column's mean (2 and 3) times its coefficient's guard (20).
    unit = float(np.mean(np.log([2.0, 4.0, 3.0])))
    assert g.suggested_bounds()[1:] == [(-20.0, 20.0)] * 2 + [(-10.0, 10.0)]
    assert g.suggested_bounds()[0] == (pytest.approx(unit - 120.0), pytest.approx(unit + 120.0))
    t = kv.TweedieRegressionModel([[1.0, 2.0], [3.0, 5.0]], [0.0, 0.0])
    assert t.parameter_names()[-1] == "log_phi"
    assert t.suggested_init()[0] == 0.0
    assert t.power() == 1.5
    assert kv.TweedieRegressionModel([[1.0], [2.0]], [0.0, 2.5], p=1.3).power() == 1.3
    rows3 = [[1.0, 2.0, 3.0]] * 2
    for intercept, dim in ((True, 5), (False, 4)):
        m = kv.GammaRegressionModel(rows3, [1.0, 2.0], include_intercept=intercept)
        assert (m.dim(), m.n_params()) == (dim, dim)
    assert kv.GammaRegressionModel([[], []], [1.0, 2.0]).dim() == 2


NAN = float("nan")
CONSTRUCTOR_ERRORS = [
    ("GammaRegressionModel", ([[1.0], [2.0]], [1.0, 0.0]), {}, V + "Gamma GLM: y must be strictly positive and finite"),
    ("GammaRegressionModel", ([], [0.0]), {}, V + "Gamma GLM: y must be strictly positive and finite"),
    ("GammaRegressionModel", ([], []), {}, V + "X/y must be non-empty"),
    ("GammaRegressionModel", ([[], []], [1.0, 2.0]), {"include_intercept": False},
     V + "X must have at least 1 feature column"),
    ("GammaRegressionModel", ([[1.0, 2.0], [3.0]], [1.0, 2.0]), {},
     V + "X must be rectangular: row 1 has len 2, expected 3"),
    ("GammaRegressionModel", ([[1.0, 2.0], [3.0]], [1.0, 2.0]), {"include_intercept": False},
     V + "X must be rectangular: row 1 has len 1, expected 2"),
    ("GammaRegressionModel", ([[1.0], [2.0]], [1.0]), {}, V + "y has wrong length: expected n=2, got 1"),
    ("GammaRegressionModel", ([[NAN], [2.0]], [1.0, 2.0]), {}, V + "X must contain only finite values"),
    ("TweedieRegressionModel", ([[1.0]], [-1.0]), {}, V + "Tweedie GLM: y must be non-negative and finite"),
    ("TweedieRegressionModel", ([[1.0]], [math.inf]), {}, V + "Tweedie GLM: y must be non-negative and finite"),
    ("TweedieRegressionModel", ([[1.0]], [-1.0]), {"p": 1.0}, V + "Tweedie power p must be in (1, 2)"),
    ("TweedieRegressionModel", ([[1.0]], [1.0]), {"p": 2}, V + "Tweedie power p must be in (1, 2)"),
    ("TweedieRegressionModel", ([[1.0]], [1.0]), {"p": NAN}, V + "Tweedie power p must be in (1, 2)"),
]


@pytest.mark.parametrize("cls,args,kwargs,text", CONSTRUCTOR_ERRORS)
def test_constructor_errors(cls, args, kwargs, text):
    with pytest.raises(ValueError) as info:
        getattr(kv, cls)(*args, **kwargs)
    assert str(info.value) == text


def test_argument_and_evaluation_errors():
    with pytest.raises(TypeError, match="^argument 'p': "):
        kv.TweedieRegressionModel([[1.0]], [1.0], p="1.5")
    with pytest.raises(TypeError, match="^argument 'include_intercept': "):
        kv.GammaRegressionModel([[1.0]], [1.0], include_intercept=1)
    with pytest.raises(TypeError, match="^argument 'y': "):
        kv.GammaRegressionModel([[1.0]], "1")
    for m in (kv.GammaRegressionModel([[1.0]], [1.0]), kv.TweedieRegressionModel([[1.0]], [1.0])):
        for call in (m.nll, m.grad_nll):
            with pytest.raises(ValueError) as info:
                call([0.0, 0.0])
            assert str(info.value) == V + "params length mismatch"


def responses(power, rng, x):
    mu = np.exp(0.5 + x @ np.array([0.3, -0.2]))
    if power is None:
        return rng.gamma(3.0, mu / 3.0)
    counts = rng.poisson(1.0, size=len(mu))
    return np.array([rng.gamma(2.0, m / 2.0, size=k).sum() for k, m in zip(counts, mu)])


def model_of(power, x, y):
    if power is None:
        return kv.GammaRegressionModel(x, y)
    return kv.TweedieRegressionModel(x, y, p=power)


# A log-link fit of y c is the fit of y with the intercept moved by ln c and the Tweedie
# dispersion by (2 - p) ln c (phi is in units of y^(2 - p)); the slopes and the Gamma shape stay,
# and the nll moves by ln c per positive response (the density of y c is that of y over c). The
# oracle is the fit at unit scale, itself statsmodels' GLM (the tests above). At c = 1e305 and
# 1e-305 the means lie beyond e^+-700, where a mean clamped there was flat in value while its
# slope went on: fits ended 4 to 21 from the optimum, and the Gamma fit at 1e300 ended not
# converged.
@pytest.mark.parametrize("power", [None, 1.2, 1.5, 1.8], ids=["gamma", "tweedie-1.2", "tweedie-1.5", "tweedie-1.8"])
def test_rescaled_responses_move_only_the_intercept_and_dispersion(power):
    rng = np.random.default_rng(4)
    x = rng.normal(size=(300, 2))
    y = responses(power, rng, x)
    base, _, nll = fit(model_of(power, x.tolist(), y.tolist()))
    for c in (1e300, 1e-300, 1e305, 1e-305):
        par, _, nll_c = fit(model_of(power, x.tolist(), (y * c).tolist()))
        shift = np.zeros(4)
        shift[0] = math.log(c)
        if power is not None:
            shift[-1] = (2.0 - power) * math.log(c)
        close(par, base + shift, rtol=0.0, atol=1e-9)
        assert nll_c == pytest.approx(nll + np.count_nonzero(y) * math.log(c), rel=1e-12, abs=1e-9)


# Value and gradient are one function where the mean lies beyond e^+-700 (a clamped mean held
# the value flat in eta while the gradient went on) and beyond the exponential term's guard,
# where y / mu, mu^(2-p) / phi or y mu^(1-p) / phi passes e^50.
SLOPE_CASES = [
    (None, [1e-300, 3e-300], [-720.0, 0.5, 0.3]),
    (None, [1e-300, 3e-300], [-800.0, 0.5, 0.3]),
    (None, [1e300, 3e300], [720.0, 0.5, 0.3]),
    (1.5, [0.0, 2e-300], [-720.0, 0.5, -350.0]),
    (1.5, [0.0, 2e300], [720.0, 0.5, 350.0]),
    (1.5, [0.0, 2e300], [720.0, 0.5, 200.0]),
    (1.3, [0.5, 2e-300], [-720.0, -0.5, -250.0]),
]


@pytest.mark.parametrize("power,y,at", SLOPE_CASES,
                         ids=["gamma-tiny", "gamma-past-guard", "gamma-huge", "tweedie-tiny", "tweedie-huge",
                              "tweedie-past-guard", "tweedie-1.3-tiny"])
def test_gradient_is_the_slope_at_extreme_means(power, y, at):
    model = model_of(power, [[0.0], [1.0]], y)
    assert math.isfinite(model.nll(at)) and model.nll(at) < 1.7976931348623157e308
    gradient_matches_differences(model, at, h=1e-5, rtol=1e-7, atol=1e-6)
