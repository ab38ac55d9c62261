"""The Newton road of the GLM fits (the default for linear, logistic, Poisson, negative
binomial, Gamma and ordinal models) against statsmodels.

Oracles: statsmodels' Newton fits and their analytic (observed = expected at these optima)
information on landed data sets and on designs whose columns range over 1e-3..1e4; for the
ordinal models, whose statsmodels covariance is itself a finite difference, the second
differences of statsmodels' own log-likelihood (Richardson-extrapolated). Standard errors
to 1e-8 relative; the L-BFGS road (method='lbfgs') reaches them to 1e-7; the results
are the same bits on 1, 2 and 8 threads.
"""

import warnings

import numpy as np
import pytest

import korvalis as kv
from conftest import run_fresh

sm = pytest.importorskip("statsmodels.api")


def _rel(a, b):
    a, b = np.asarray(a, float), np.asarray(b, float)
    return float(np.max(np.abs(a - b) / np.abs(b)))


def _scaled_design(rng, n):
    sizes = np.array([1e-3, 1.0, 30.0, 1e4])
    return rng.normal(size=(n, 4)) * sizes + np.array([0.0, 0.5, 0.0, 2e4]), sizes


def _true_beta(sizes):
    # Effects of 0.005..0.3 per unit of spread; coefficients of 2.5e-5..5 (inside the
    # Gamma model's guard bounds of +-20).
    return np.array([5.0, -0.3, 0.005, 2.5e-5])


def case_logit_spector():
    d = sm.datasets.spector.load_pandas()
    x, y = d.exog.values, d.endog.values.astype(int)
    res = sm.Logit(y, sm.add_constant(x)).fit(method="newton", tol=1e-14, maxiter=100, disp=0)
    return kv.LogisticRegressionModel(x, y), res.params, res.bse


def case_logit_scaled():
    rng = np.random.default_rng(11)
    x, sizes = _scaled_design(rng, 3000)
    eta = -0.2 + (x - x.mean(0)) @ _true_beta(sizes)
    y = (rng.random(3000) < 1 / (1 + np.exp(-eta))).astype(int)
    res = sm.Logit(y, sm.add_constant(x)).fit(method="newton", tol=1e-14, maxiter=100, disp=0)
    return kv.LogisticRegressionModel(x, y), res.params, res.bse


def case_logit_wide():
    # 70 columns of sizes 1e-2..1e3: the fused evaluation takes the pass over the packed
    # design (its widths leave a partial group of columns and a partial panel of rows).
    rng = np.random.default_rng(17)
    n, p = 1501, 70
    sizes = np.logspace(-2, 3, p)
    x = rng.normal(size=(n, p)) * sizes
    eta = 0.3 + x @ (rng.normal(scale=0.15, size=p) / sizes)
    y = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(int)
    res = sm.Logit(y, sm.add_constant(x)).fit(method="newton", tol=1e-14, maxiter=100, disp=0)
    return kv.LogisticRegressionModel(x, y), res.params, res.bse


def case_poisson_scaled_offset():
    rng = np.random.default_rng(12)
    x, sizes = _scaled_design(rng, 3000)
    t = rng.uniform(10, 500, 3000)
    y = rng.poisson(t * np.exp(-4 + (x - x.mean(0)) @ _true_beta(sizes)))
    res = sm.GLM(y, sm.add_constant(x), family=sm.families.Poisson(), offset=np.log(t)).fit(tol=1e-14)
    return kv.PoissonRegressionModel(x, y, offset=np.log(t).tolist()), res.params, res.bse


def case_poisson_cancer():
    d = sm.datasets.cancer.load_pandas().data
    x = d[["population"]].values
    y = d["cancer"].values.astype(int)
    res = sm.GLM(y, sm.add_constant(x), family=sm.families.Poisson()).fit(tol=1e-14)
    return kv.PoissonRegressionModel(x, y), res.params, res.bse


def case_negbin_scaled():
    rng = np.random.default_rng(13)
    x, sizes = _scaled_design(rng, 3000)
    mu = np.exp(1.0 + (x - x.mean(0)) @ _true_beta(sizes))
    y = rng.negative_binomial(1.5, 1.5 / (1.5 + mu))
    xc = sm.add_constant(x)
    nb = sm.NegativeBinomial(y, xc)
    # Newton from the Poisson fit and alpha = 1 (statsmodels' own start diverges on these columns).
    start = np.r_[sm.GLM(y, xc, family=sm.families.Poisson()).fit(tol=1e-14).params, 1.0]
    res = nb.fit(start_params=start, method="newton", tol=1e-14, maxiter=100, disp=0)
    # The peer's point is judged by its value, not by its own flag: a maximum of statsmodels'
    # log-likelihood (negative definite Hessian, Newton decrement g' H^-1 g at rounding level).
    score, hess = nb.score(res.params), nb.hessian(res.params)
    assert np.all(np.linalg.eigvalsh(-hess) > 0)
    assert score @ np.linalg.solve(-hess, score) < 1e-12
    # The coefficients' standard errors do not depend on how the dispersion is parametrised
    # (its gradient is zero at the optimum); alpha itself is compared as a value.
    return kv.NegativeBinomialRegressionModel(x, y), res.params[:-1], res.bse[:-1], ("alpha", res.params[-1])


def _gamma(x, y):
    # statsmodels reports the expected information at its Pearson dispersion; ours is the
    # observed information at the ML shape, which statsmodels gives as GLM.hessian with
    # observed=True at the dispersion 1 / shape (the shape found here from statsmodels'
    # coefficients; the coefficients' block decouples from it at the optimum).
    from scipy import optimize, special

    res = sm.GLM(y, sm.add_constant(x), family=sm.families.Gamma(sm.families.links.Log())).fit(tol=1e-14)
    mu = res.fittedvalues

    def shape_score(a):
        return np.sum(np.log(a * y / mu) + 1.0 - y / mu - special.digamma(a))

    shape = optimize.brentq(shape_score, 1e-3, 1e6, xtol=1e-300, rtol=1e-15)
    h = res.model.hessian(res.params, scale=1.0 / shape, observed=True)
    return res.params, np.sqrt(np.diag(np.linalg.inv(-h)))


def case_gamma_scotland():
    d = sm.datasets.scotland.load_pandas()
    x, y = d.exog.values, d.endog.values
    params, bse = _gamma(x, y)
    return kv.GammaRegressionModel(x.tolist(), y.tolist()), params, bse


def case_gamma_scaled():
    rng = np.random.default_rng(14)
    x, sizes = _scaled_design(rng, 2000)
    mu = np.exp(2.0 + (x - x.mean(0)) @ _true_beta(sizes))
    y = rng.gamma(4.0, mu / 4.0)
    params, bse = _gamma(x, y)
    return kv.GammaRegressionModel(x.tolist(), y.tolist()), params, bse


def case_linear_scaled():
    # sigma fixed to 1: the covariance is (X^T X)^-1, statsmodels' OLS at scale 1.
    rng = np.random.default_rng(15)
    x, sizes = _scaled_design(rng, 500)
    y = 1.0 + (x - x.mean(0)) @ _true_beta(sizes) + rng.normal(size=500)
    res = sm.OLS(y, sm.add_constant(x)).fit()
    return kv.LinearRegressionModel(x.tolist(), y.tolist()), res.params, np.sqrt(np.diag(res.cov_params(scale=1.0)))


CASES = {
    "logit_spector": case_logit_spector,
    "logit_scaled": case_logit_scaled,
    "logit_wide": case_logit_wide,
    "poisson_scaled_offset": case_poisson_scaled_offset,
    "poisson_cancer": case_poisson_cancer,
    "negbin_scaled": case_negbin_scaled,
    "gamma_scotland": case_gamma_scotland,
    "gamma_scaled": case_gamma_scaled,
    "linear_scaled": case_linear_scaled,
}


@pytest.mark.parametrize("name", sorted(CASES))
@pytest.mark.parametrize("method", ["auto", "lbfgs"])
def test_standard_errors_equal_statsmodels(name, method):
    model, params, bse, *extra = CASES[name]()
    r = kv.MaximumLikelihoodEstimator(method=method).fit(model)
    assert r.converged, r.termination_reason
    assert r.edm < 1e-6
    k = len(params)
    # Parameters to 1e-7 relative or 1e-7 of their standard error.
    gap = np.abs(np.asarray(r.parameters[:k]) - params)
    assert np.all(gap <= 1e-7 * np.maximum(np.abs(params), np.abs(bse))), gap
    # The Newton road ends far inside the edm target; L-BFGS ends just inside it, where the
    # dispersion (on which the Gamma and NB errors depend) may still be off by 1e-8.
    assert _rel(r.uncertainties[:k], bse) < (1e-8 if method == "auto" else 1e-7)
    if extra:
        assert abs(np.exp(r.parameters[k]) / extra[0][1] - 1) < 1e-7


def _richardson_hessian(f, x, steps):
    """Second differences of f, each extrapolated from steps h and h/2 (fourth order)."""
    d = len(x)

    def second(h):
        out = np.zeros((d, d))
        for i in range(d):
            for j in range(i, d):
                ei = np.zeros(d)
                ej = np.zeros(d)
                ei[i] = h[i]
                ej[j] = h[j]
                v = (f(x + ei + ej) - f(x + ei - ej) - f(x - ei + ej) + f(x - ei - ej)) / (4 * h[i] * h[j])
                out[i, j] = out[j, i] = v
        return out

    return (4 * second(steps / 2) - second(steps)) / 3


@pytest.mark.parametrize("distr", ["logit", "probit"])
def test_ordinal_standard_errors_equal_the_peer_likelihoods_curvature(distr):
    from statsmodels.miscmodels.ordinal_model import OrderedModel

    rng = np.random.default_rng(16)
    n = 2000
    sizes = np.array([1e-3, 1.0, 1e3])
    x = rng.normal(size=(n, 3)) * sizes
    latent = x @ (np.array([0.8, -0.5, 0.6]) / sizes)
    latent += rng.logistic(size=n) if distr == "logit" else rng.normal(size=n)
    y = np.digitize(latent, [-1.0, 0.2, 1.5])
    om = OrderedModel(y, x, distr=distr)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = om.fit(method="bfgs", disp=0, maxiter=5000, gtol=1e-10)
        res = om.fit(start_params=res.params, method="newton", disp=0, maxiter=100, tol=1e-14)
    steps = np.r_[1e-2 / sizes, [1e-2] * 3]
    cov = np.linalg.inv(-_richardson_hessian(om.loglike, np.asarray(res.params), steps))
    peer_se = np.sqrt(np.diag(cov))[:3]
    cls = kv.OrderedLogitModel if distr == "logit" else kv.OrderedProbitModel
    r = kv.fit(cls(x.tolist(), y.tolist(), n_levels=4))
    assert r.converged, r.termination_reason
    assert r.edm < 1e-6
    np.testing.assert_allclose(r.parameters[:3], res.params[:3], rtol=1e-7)
    # Fourth-order differences of a sum of 2000 terms: about 1e-8 of rounding left.
    assert _rel(r.uncertainties[:3], peer_se) < 1e-6


THREADS_CODE = """
import numpy as np, korvalis as kv
rng = np.random.default_rng(21)
n, p = 120000, 11
x = rng.normal(size=(n, p)) * np.logspace(-3, 4, p)
eta = (x / np.logspace(-3, 4, p)) @ rng.normal(scale=0.3, size=p)
ylog = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(int)
ygam = rng.gamma(3.0, np.exp(1 + 0.5 * eta) / 3.0)
yord = np.digitize(eta + rng.logistic(size=n), [-1.0, 0.5])
ynb = rng.negative_binomial(2.0, 2.0 / (2.0 + np.exp(0.5 + 0.5 * eta)))
ytw = np.where(rng.random(n) < 0.3, 0.0, ygam)
xw = rng.normal(size=(20001, 70))
yw = (rng.random(20001) < 1 / (1 + np.exp(-(xw @ rng.normal(scale=0.1, size=70))))).astype(int)
for m in (kv.LogisticRegressionModel(x, ylog), kv.LogisticRegressionModel(xw, yw),
          kv.GammaRegressionModel(x.tolist(), ygam.tolist()),
          kv.OrderedLogitModel(x.tolist(), yord.tolist(), n_levels=3),
          kv.NegativeBinomialRegressionModel(np.asfortranarray(x), ynb), kv.TweedieRegressionModel(x, ytw, p=1.5)):
    r = kv.fit(m)
    print(r.converged, *[v.hex() for v in r.parameters + r.uncertainties + [r.nll]])
"""


def test_results_are_the_same_bits_on_any_number_of_threads():
    runs = [run_fresh(THREADS_CODE, KORVALIS_NUM_THREADS=str(t)) for t in (1, 2, 8)]
    assert runs[0][0] == "True"
    assert runs[0] == runs[1] == runs[2]


def test_method_is_checked():
    with pytest.raises(ValueError, match="method must be 'auto' or 'lbfgs'"):
        kv.MaximumLikelihoodEstimator(method="newton")
