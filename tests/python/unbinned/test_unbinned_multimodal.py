"""Unbinned fits with several minima: a Crystal Ball peak with free tail parameters, a
low-side shoulder and an exponential background, where the peak's width and tail trade the
shoulder between them. From the model's start the fit must reach the minimum that MINUIT
(MIGRAD, strategy 2, on korvalis' own NLL and gradient) reaches from the same start, and
what it calls converged must be a minimum: projected gradient test on the bounds and
g^T H^-1 g over the free parameters with H by central differences."""

import pathlib

import numpy as np
import pytest
from scipy import stats

import korvalis as kv

from test_unbinned import HI, LO, write_model

iminuit = pytest.importorskip("iminuit")


def shoulder_events(seed):
    rng = np.random.default_rng(seed)
    peak = stats.crystalball(1.0, 2.5, loc=5.0, scale=0.4).rvs(size=600, random_state=rng)
    shoulder = rng.normal(3.8, 0.5, 200)
    bkg = LO + rng.exponential(4.0, 3000)
    bkg = bkg[bkg < HI][:1500]
    x = np.concatenate([peak, shoulder, bkg])
    return x[(x > LO) & (x < HI)]


def migrad_from(model, start):
    m = iminuit.Minuit(lambda p: model.nll(list(p)), np.asarray(start, dtype=float),
                       grad=lambda p: np.asarray(model.grad_nll(list(p))))
    m.errordef = 0.5
    m.limits = model.suggested_bounds()
    m.strategy = 2
    m.tol = 1e-6
    m.migrad(ncall=100000)
    return m


def free_edm(model, x):
    """g_F^T H_FF^-1 g_F, F the parameters not held at a bound by their gradient."""
    bounds = model.suggested_bounds()
    g = np.asarray(model.grad_nll(list(x)))
    free = [i for i, (lo, hi) in enumerate(bounds)
            if not ((x[i] <= lo + 1e-10 * max(1.0, abs(lo)) and g[i] > 0) or
                    (x[i] >= hi - 1e-10 * max(1.0, abs(hi)) and g[i] < 0))]
    h = np.zeros((len(free), len(free)))
    for col, i in enumerate(free):
        step = 1e-5 * max(1.0, abs(x[i]))
        up, down = list(x), list(x)
        up[i] += step
        down[i] -= step
        h[:, col] = (np.asarray(model.grad_nll(up))[free] - np.asarray(model.grad_nll(down))[free]) / (2 * step)
    h = 0.5 * (h + h.T)
    assert np.all(np.linalg.eigvalsh(h) > 0), "not a minimum: the Hessian over the free parameters is not positive"
    return float(g[free] @ np.linalg.solve(h, g[free]))


@pytest.mark.parametrize("seed", range(6))
def test_crystal_ball_with_free_tails_reaches_minuits_minimum(tmp_path, seed):
    # Six data sets; on four of them the fit used to stop in another minimum, 13 to 25
    # above MINUIT's, saying "Solver converged" (the one it found is a true minimum, with
    # the tails held at their upper bounds on two: the fault was the basin, not the test).
    model = write_model(pathlib.Path(tmp_path), shoulder_events(seed), peak="crystal_ball")
    start = model.suggested_init()
    r = kv.fit(model)
    m = migrad_from(model, start)
    # MINUIT's value is the oracle, not its own flag of validity.
    assert r.converged, r.termination_reason
    assert r.nll <= m.fval + 1e-6, (r.nll, m.fval, r.parameters, list(m.values))
    assert 0.0 <= r.edm < 1e-6
    assert free_edm(model, r.parameters) < 1e-6


def migrad_held(model, start, index, value):
    """MIGRAD (strategy 2) on the model's NLL with one parameter fixed at value, from start.
    (With the yield held at 0 the peak's shape parameters are undetermined and MINUIT calls
    its minimum invalid; its value still bounds ours.)"""
    s = np.asarray(start, dtype=float).copy()
    s[index] = value
    m = iminuit.Minuit(lambda p: model.nll(list(p)), s, grad=lambda p: np.asarray(model.grad_nll(list(p))))
    m.errordef = 0.5
    m.limits = model.suggested_bounds()
    m.strategy = 2
    m.tol = 1e-6
    m.fixed[index] = True
    m.migrad(ncall=100000)
    return m


@pytest.mark.parametrize("seed", range(6))
def test_conditional_fits_reach_minuits_conditional_minima(tmp_path, seed):
    # The profile scan's conditional fits and the hypotest's fits at mu and at 0 against
    # MIGRAD with the POI fixed, from the model's start values and from the free fit's point.
    # On seed 2 at half the fitted yield the run from the start values used to stop 5.0
    # above MIGRAD's minimum (peak tails held at their upper bounds), "converged".
    model = write_model(pathlib.Path(tmp_path), shoulder_events(seed), peak="crystal_ball")
    free = kv.fit(model)
    assert free.converged, free.termination_reason
    mus = [free.parameters[0] * f for f in (0.5, 0.8, 1.2, 1.5)]

    def best_minuit(mu):
        return min(migrad_held(model, start, 0, mu).fval for start in (model.suggested_init(), free.parameters))

    scan = kv.profile_scan(model, mus)
    for mu, point in zip(mus, scan["points"]):
        assert point["converged"], mu
        assert point["nll_mu"] <= best_minuit(mu) + 1e-6, mu
    h = kv.hypotest(mus[2], model)
    assert h["converged_hat"] and h["converged_mu"]
    assert h["nll_mu"] <= best_minuit(mus[2]) + 1e-6
    assert h["nll_mu0"] <= best_minuit(0.0) + 1e-6
    assert h["q_mu"] == pytest.approx(scan["points"][2]["q_mu"], abs=2e-6)


@pytest.mark.parametrize("seed", [0, 2])
def test_profile_interval_equals_minos(tmp_path, seed):
    # chi2_level 1 is MINOS' interval at errordef 0.5 (strategy 2, EDM goal 2e-11).
    model = write_model(pathlib.Path(tmp_path), shoulder_events(seed), peak="crystal_ball")
    free = kv.fit(model)
    ci = kv.profile_ci_py(model, free, param_idx=0, chi2_level=1.0, tol=1e-6)
    m = migrad_from(model, free.parameters)
    m.tol = 1e-8
    m.migrad(ncall=100000)
    m.minos(0)
    me = m.merrors[m.parameters[0]]
    assert m.fval >= free.nll - 1e-6
    assert ci["ci_lower"] == pytest.approx(m.values[0] + me.lower, rel=2e-6)
    assert ci["ci_upper"] == pytest.approx(m.values[0] + me.upper, rel=2e-6)
