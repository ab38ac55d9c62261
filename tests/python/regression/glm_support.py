"""Shared helpers of the regression and GLM tests: fits through the maximum-likelihood
driver and standard errors compared with a peer.

The driver's standard errors come from its forward-difference Hessian (step
1e-4 * max(1, |x|)), whose truncation error reaches a few 1e-4 relative where the
curvature changes fast (intercept -5, counts near 3000), so they are compared to 1e-3;
standard errors from a central-difference Hessian of the model's own gradient at the
fitted point are compared to 1e-6.
"""

import numpy as np

import korvalis as kv

SE_RTOL = 1e-3  # the driver's forward-difference Hessian
RTOL = 1e-6


def fit(model):
    r = kv.MaximumLikelihoodEstimator(tol=1e-12).fit(model)
    assert r.converged, r.termination_reason
    return np.array(r.parameters), np.array(r.uncertainties), r.nll


def close(a, b, rtol=RTOL, atol=1e-9):
    np.testing.assert_allclose(np.asarray(a), np.asarray(b), rtol=rtol, atol=atol)


def central_se(model, at):
    """Standard errors from a central-difference Hessian of grad_nll at `at`."""
    at = np.asarray(at, dtype=float)
    k = len(at)
    hess = np.empty((k, k))
    for i in range(k):
        h = 1e-5 * max(1.0, abs(at[i]))
        up, dn = at.copy(), at.copy()
        up[i] += h
        dn[i] -= h
        hess[i] = (np.array(model.grad_nll(up.tolist())) - np.array(model.grad_nll(dn.tolist()))) / (2 * h)
    hess = 0.5 * (hess + hess.T)
    return np.sqrt(np.diag(np.linalg.inv(hess)))


def check_se(model, par, se, expected, transform=lambda p, s: s, select=slice(None)):
    """The driver's errors to SE_RTOL and central-difference errors to RTOL, both through
    `transform` (to the peer's parameterisation) and `select` (the entries the peer has)."""
    close(transform(par, se)[select], expected, rtol=SE_RTOL)
    close(transform(par, central_se(model, par))[select], expected, rtol=RTOL)


def gradient_matches_differences(model, at, h=1e-6, rtol=1e-6, atol=1e-6):
    g = np.array(model.grad_nll(at))
    fd = []
    for i in range(len(at)):
        up, dn = list(at), list(at)
        up[i] += h
        dn[i] -= h
        fd.append((model.nll(up) - model.nll(dn)) / (2 * h))
    close(g, fd, rtol=rtol, atol=atol)
