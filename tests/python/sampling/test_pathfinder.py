"""The pathfinder start of the samplers: start point = the maximum-likelihood point, metric
from the fit's covariance mapped to the unconstrained scale, against statsmodels (Logit,
Poisson GLM) and lifelines (Weibull, a bounded parametrisation); the NUTS road that uses it.
The fallback of a failed fit is checked in the C++ tests, on a model made to fail."""

import math

import numpy as np
import pytest

import korvalis as kr
import korvalis._core as core

sm = pytest.importorskip("statsmodels.api")

if not hasattr(core, "_test_pathfinder_start"):
    pytest.skip("test hooks not built", allow_module_level=True)


def logit_data(seed=1, n=400, p=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p)) * np.array([1.0, 3.0, 0.2])[:p]
    beta = np.array([0.5, -0.3, 1.5])[:p]
    y = (rng.uniform(size=n) < 1 / (1 + np.exp(-(0.2 + x @ beta)))).astype(int)
    return x, y


def poisson_data(seed=2, n=300):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2))
    y = rng.poisson(np.exp(0.3 + x @ np.array([0.4, -0.2])))
    return x, y


def units_of(model):
    """The unit of each parameter on the unconstrained scale (a coefficient's: the power of two
    nearest its column's inverse spread)."""
    return np.asarray(kr.Posterior(model).to_constrained([1.0] * model.dim()))


def shrunk(cov):
    d = cov.shape[0]
    w = d / (d + 5.0)
    return w * cov + (1 - w) * 0.001 * np.eye(d)


@pytest.mark.parametrize("family", ["logit", "poisson"])
def test_start_point_and_metric_match_statsmodels(family):
    if family == "logit":
        x, y = logit_data()
        model = kr.LogisticRegressionModel(x.tolist(), y.tolist())
        res = sm.Logit(y, sm.add_constant(x)).fit(disp=0, tol=1e-12)
    else:
        x, y = poisson_data()
        model = kr.PoissonRegressionModel(x.tolist(), y.tolist())
        res = sm.GLM(y, sm.add_constant(x), family=sm.families.Poisson()).fit(tol=1e-12)
    unit = units_of(model)
    diag = core._test_pathfinder_start(model, "diagonal")
    assert diag["kind"] == "diagonal"
    np.testing.assert_allclose(diag["z"] * unit, res.params, rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(diag["inv_mass_diag"] * unit**2, np.asarray(res.bse) ** 2, rtol=1e-4)
    dense = core._test_pathfinder_start(model, "dense")
    assert dense["kind"] == "dense"
    d = len(res.params)
    chol = np.linalg.cholesky(shrunk(np.asarray(res.cov_params()) / np.outer(unit, unit)))
    # Row by row: entry (i, j) at i * d + j, zeros above the diagonal. The fit's Hessian is a
    # forward difference of gradients: 1e-4 relative to the factor's scale.
    np.testing.assert_allclose(np.reshape(dense["chol"], (d, d)), chol, rtol=1e-4, atol=1e-4 * np.abs(chol).max())
    assert core._test_pathfinder_start(model, "auto")["kind"] == "dense"


def test_guarded_parameters_metric_on_the_unconstrained_scale():
    # Weibull survival with (log_k, log_lambda) guarded by (-10, 10) and (-30, 30) in its fits:
    # guards are no walls of the posterior, both are sampled on the whole line, and the
    # metric is the fit's variance itself. The oracle sd of log k and log lambda comes from
    # lifelines (rho_ = k, lambda_ = lambda) by the delta method.
    lifelines = pytest.importorskip("lifelines")
    rng = np.random.default_rng(5)
    t = rng.weibull(1.7, size=200) * 2.5
    c = rng.uniform(0, 6, size=200)
    times = np.minimum(t, c)
    events = t <= c
    model = kr.WeibullSurvivalModel(times.tolist(), events.tolist())
    assert model.parameter_names() == ["log_k", "log_lambda"]
    wf = lifelines.WeibullFitter().fit(times, events)
    lam, rho = wf.lambda_, wf.rho_
    cov = wf.variance_matrix_.loc[["lambda_", "rho_"], ["lambda_", "rho_"]].to_numpy()
    sd_log_k = math.sqrt(cov[1, 1]) / rho
    sd_log_lambda = math.sqrt(cov[0, 0]) / lam
    out = core._test_pathfinder_start(model, "diagonal")
    np.testing.assert_allclose(out["inv_mass_diag"], [sd_log_k**2, sd_log_lambda**2], rtol=1e-3)
    # The start point is the fit's mode.
    np.testing.assert_allclose(out["z"], [math.log(rho), math.log(lam)], rtol=1e-4)


def test_fit_pressed_against_a_bound_gets_the_default_variance():
    # Eight schools (non-centred): the mode of the posterior on the parameter scale has tau
    # pressed against its bound 0 (about 1e-10), where the slope of exp is about 1e-10. The
    # fit's uncertainty of tau mapped by that slope would claim a spread of z = log tau near
    # 1e21 in variance, while its posterior sd is about 1 (numpyro: sd(log tau) ~ 1.2): the
    # curvature at a bound says nothing about z. Such a coordinate gets the default unit
    # variance; the others are mapped (identity here).
    model = kr.EightSchoolsModel([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0],
                                 [15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])
    out = core._test_pathfinder_start(model, "diagonal")
    fit = kr.fit(model)
    tau = model.parameter_names().index("tau")
    assert fit.parameters[tau] < 1e-6 and out["z"][tau] < -10
    se = np.asarray(fit.uncertainties)
    assert (se[tau] / fit.parameters[tau]) ** 2 > 400
    assert out["inv_mass_diag"][tau] == 1.0
    others = [i for i in range(len(se)) if i != tau]
    np.testing.assert_allclose(np.asarray(out["inv_mass_diag"])[others], se[others] ** 2, rtol=1e-6)


def test_sample_with_pathfinder_uses_the_shrunk_covariance():
    x, y = logit_data(3, n=300, p=2)
    model = kr.LogisticRegressionModel(x.tolist(), y.tolist())
    res = sm.Logit(y, sm.add_constant(x)).fit(disp=0, tol=1e-12)
    out = kr.sample(model, n_chains=1, n_warmup=0, n_samples=5, seed=3, init_strategy="pathfinder", metric="dense")
    d = len(res.params)
    unit = units_of(model)
    got = np.reshape(out["sample_stats"]["inv_mass_matrix"], (d, d))
    want = shrunk(np.asarray(res.cov_params()) / np.outer(unit, unit))
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4 * np.abs(want).max())
    # ... to 1e-12 against the factor of the pathfinder start itself (a transposed factor fails).
    chol = np.reshape(core._test_pathfinder_start(model, "dense")["chol"], (d, d))
    np.testing.assert_allclose(got, chol @ chol.T, rtol=1e-12, atol=1e-15)
    assert not np.allclose(got, chol.T @ chol, rtol=1e-6)
