"""MAP fits against closed forms: a linear model with normal priors is ridge regression,
mode (X'X + D)^-1 (X'y + D c) and curvature X'X + D (D = diag 1 / width^2), so the MAP
standard errors are the square roots of the diagonal of (X'X + D)^-1. Columns of sizes
1e3 and 1e-2, so the closed-form Hessian (the model's X'X plus the priors' D) and the
column scales must reach the fit for its point and errors to hold to 1e-9."""

import numpy as np

import korvalis as kv


def test_linear_model_with_normal_priors_is_ridge_regression():
    rng = np.random.default_rng(4)
    n = 60
    x = np.c_[rng.uniform(500, 1500, n), rng.normal(0, 0.01, n)]
    y = 2.0 + 1e-3 * x[:, 0] + 30.0 * x[:, 1] + rng.normal(0, 1.0, n)
    model = kv.LinearRegressionModel(x.tolist(), y.tolist())
    names = model.parameter_names()
    post = kv.Posterior(model)
    centre = np.array([0.5, 0.0, 10.0])
    width = np.array([2.0, 1e-3, 5.0])
    for name, c, w in zip(names, centre, width):
        post.set_prior_normal(name, c, w)
    r = kv.map_fit(post)
    assert r.converged, r.termination_reason

    xt = np.c_[np.ones(n), x]
    d = np.diag(1.0 / width**2)
    a = xt.T @ xt + d
    mode = np.linalg.solve(a, xt.T @ y + d @ centre)
    np.testing.assert_allclose(r.parameters, mode, rtol=1e-9)
    np.testing.assert_allclose(r.uncertainties, np.sqrt(np.diag(np.linalg.inv(a))), rtol=1e-9)
