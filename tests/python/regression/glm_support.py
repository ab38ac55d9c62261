"""Shared helpers of the regression and GLM tests: fits through the maximum-likelihood
driver, and the fit compared with the best peer that reached the minimum (the peer's
fitter, else MIGRAD on the model's own function) with its standard errors.

The driver's standard errors come from its forward-difference Hessian (step
1e-4 * max(1, |x|)), whose truncation error reaches a few 1e-4 relative where the
curvature changes fast (intercept -5, counts near 3000), so they are compared to 1e-3;
standard errors from a central-difference Hessian of the model's own gradient at the
fitted point are compared to 1e-6.
"""

import numpy as np

import korvalis as kv
from conftest import migrad_point_outcome, point_outcome

SE_RTOL = 1e-3  # the peers' errors: some take numerical Hessians (HESSE's second differences are good to ~5e-4)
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


def tie(nll):
    """Minima closer than this are the same: rounding of an nll summed over the data."""
    return 1e-9 + 1e-12 * abs(nll)


def compare_with_best_peer(oracle, model, par, se, peer, run, peer_checks, rtol=RTOL, atol=1e-9):
    """Our fit (par, se) against the best of the peer's fitter (named `peer`; run() returns
    its point in the model's parameters and its result, or raises) and MIGRAD on the model's
    own nll, whichever reached the minimum (conftest.point_outcome), recorded as the oracle.
    Where the peer is the oracle, peer_checks(result) compares parameters, errors and
    log-likelihood with the peer's; where MIGRAD is, the parameters agree to rtol/atol
    widened by MIGRAD's own distance to the minimum, and the errors with HESSE's to
    SE_RTOL (its second differences are good to some 5e-4)."""
    name, _, ref = oracle([point_outcome(peer, run, model.nll, model.grad_nll), migrad_point_outcome(model)],
                          tie=tie(model.nll(list(par))))
    if name == peer:
        peer_checks(ref.payload)
    else:
        ref.assert_near(par, rtol, atol)
        close(se, ref.payload.errors, rtol=SE_RTOL)
        close(central_se(model, par), ref.payload.errors, rtol=SE_RTOL)
