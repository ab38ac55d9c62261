"""Samples taken before the dose (negative times, as real PK data hold them): every road that
predicts a concentration predicts what is in the body then, nothing for a first dose. The
post-dose formulas run backwards gave a negative concentration for the oral kinds and a growing
one for the IV kinds, and the population fits fitted that curve.

Oracles: the closed form (0 before the dose, the matrix-exponential solution after it) and the
FOCEI objective written here in numpy with scipy's subject modes, at each fit's own estimates."""

import math
import warnings

import numpy as np
import pytest
from scipy import optimize

import korvalis._core as kv
from test_pk_diagnostics import KINDS, expm_conc


@pytest.mark.parametrize("kind", list(KINDS))
def test_gof_predicts_nothing_before_the_dose(kind):
    theta = KINDS[kind]
    times = [-5.0, -1.0, -1e-9, 0.5, 4.0]
    y = [0.3, -0.2, 0.1, 2.0, 1.5]
    rows = kv.pk_gof(times, y, [0] * len(times), model=kind, doses=[100.0], bioavailability=0.8, theta=theta,
                     eta=[[0.1] * len(theta)], error_model="additive", sigma=0.5)
    for r, t, obs in zip(rows, times, y):
        if t < 0:
            assert (r["pred"], r["ipred"]) == (0.0, 0.0), (t, r)
            assert r["iwres"] == pytest.approx(obs / 0.5, rel=1e-12)
        else:
            assert r["pred"] == pytest.approx(expm_conc(kind, theta, 100.0, 0.8, t), rel=1e-9)


def test_npde_of_a_pre_dose_sample_is_its_residual():
    # One record before the dose: the simulations are the additive error alone, so the NPDE is
    # Phi^-1(P(sigma e <= y)) = y / sigma (the percentile's Monte Carlo error at 4000 draws is
    # under 0.008, about 0.02 in z). The post-dose curve run backwards gave 3.29.
    sigma = 0.4
    for y in (-0.3, 0.0, 0.2):
        r = kv.pk_npde([-1.0], [y], [0], 1, doses=[320.0], theta=[2.8, 32.0, 1.5], omega_matrix=np.diag([0.1] * 3),
                       error_model="additive", sigma=sigma, n_sim=4000, seed=3)
        assert r["records"][0]["npde"] == pytest.approx(y / sigma, abs=0.08)


def conc(kind, p, dose, t):
    """The closed form of the two one-compartment kinds, 0 before the dose."""
    t = np.asarray(t, dtype=float)
    after = np.maximum(t, 0.0)
    if kind == "1cpt_iv":
        c = dose / p[1] * np.exp(-p[0] / p[1] * after)
    else:
        cl, v, ka = p
        ke = cl / v
        c = dose * ka / (v * (ka - ke)) * (np.exp(-ke * after) - np.exp(-ka * after))
    return np.where(t < 0, 0.0, c)


def study(seed, kind, n=16):
    """A simulated study in which each subject has one to three samples before its dose (at
    random negative times, their values the additive error alone), sampled on an uneven grid."""
    rng = np.random.default_rng(seed)
    theta = [2.0, 20.0] if kind == "1cpt_iv" else [2.0, 20.0, 1.3]
    sd = [0.25, 0.2, 0.3][: len(theta)]
    sigma = 0.15
    t, y, idx = [], [], []
    for s in range(n):
        p = np.asarray(theta) * np.exp(rng.normal(0.0, sd))
        pre = -np.sort(rng.uniform(0.05, 12.0, size=rng.integers(1, 4)))
        grid = np.concatenate([pre, np.sort(rng.uniform(0.2, 24.0, size=6))])
        t += grid.tolist()
        y += (conc(kind, p, 100.0, grid) + sigma * rng.normal(size=grid.size)).tolist()
        idx += [s] * grid.size
    return np.array(t), np.array(y), np.array(idx), theta


def laplace(kind, t, y, idx, theta, omega, sigma, etas):
    """The FOCEI objective with an additive error: each subject's mode by scipy from the fit's
    eta and from 0 (the lower kept), its Hessian by central differences."""
    omega = np.asarray(omega)
    oi, ld = np.linalg.inv(omega), np.linalg.slogdet(omega)[1]
    m = len(theta)
    total = 0.0
    for s in range(len(etas)):
        ts, ys = t[idx == s], y[idx == s]

        def f(e):
            r = ys - conc(kind, np.asarray(theta) * np.exp(e), 100.0, ts)
            return 0.5 * np.sum(r * r) / sigma**2 + len(ys) * math.log(sigma) + 0.5 * e @ oi @ e

        with np.errstate(all="ignore"):
            best = min((optimize.minimize(f, e0, method="BFGS", options={"gtol": 1e-9})
                        for e0 in (np.asarray(etas[s]), np.zeros(m))), key=lambda r: r.fun)
        h, hess, basis = 1e-4, np.zeros((m, m)), np.eye(m) * 1e-4
        for a, b in np.ndindex(m, m):
            ea, eb = basis[a], basis[b]
            x = best.x
            hess[a, b] = (f(x + ea + eb) - f(x + ea - eb) - f(x - ea + eb) + f(x - ea - eb)) / (4 * h * h)
        total += 2 * best.fun + np.linalg.slogdet(hess)[1] + ld + len(ys) * math.log(2 * math.pi)
    return total


@pytest.mark.parametrize("kind, seed", [("1cpt_iv", 0), ("1cpt_iv", 1), ("1cpt_oral", 2)])
def test_fits_with_pre_dose_samples_reach_the_optimum(kind, seed):
    """Each converged fit's objective is the FOCEI objective of the data with nothing in the body
    before the dose, at its own estimates, and no start reaches a lower one. With the curve run
    backwards an IV study's CL was pulled down by the pre-dose samples (1.73 to 0.84)."""
    t, y, idx, theta = study(seed, kind)
    n = int(idx.max()) + 1
    m = len(theta)
    starts = [(theta, 0.3), ([x * 2.0 for x in theta], 0.1), ([x * 0.6 for x in theta], 0.5)]
    results = []
    for start, om in starts:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            r = kv.nlme_foce(t.tolist(), y.tolist(), idx.tolist(), n, model=kind, method="focei", doses=[100.0] * n,
                             error_model="additive", sigma=0.3, theta_init=start, omega_init=[om] * m,
                             diagonal_omega=True)
        oracle = laplace(kind, t, y, idx, r["theta"], r["omega_matrix"], r["sigma"], r["eta"])
        results.append((r, oracle))
    best = min(oracle for _, oracle in results)
    converged = [(r, oracle) for r, oracle in results if r["converged"]]
    assert converged
    for r, oracle in converged:
        assert r["ofv"] == pytest.approx(oracle, abs=2e-3)
        assert oracle <= best + 0.05
        assert r["theta"][0] == pytest.approx(theta[0], rel=0.3)
    # The pre-dose samples' times do not matter, only that they lie before the dose: the same
    # fit from the same start.
    moved = np.where(t < 0, t * 7.0, t)
    (start, om), (r0, _) = starts[0], results[0]
    again = kv.nlme_foce(moved.tolist(), y.tolist(), idx.tolist(), n, model=kind, method="focei",
                         doses=[100.0] * n, error_model="additive", sigma=0.3, theta_init=start, omega_init=[om] * m,
                         diagonal_omega=True)
    assert again["ofv"] == pytest.approx(r0["ofv"], abs=1e-6)
    np.testing.assert_allclose(again["theta"], r0["theta"], rtol=1e-6)

def test_saem_with_pre_dose_samples():
    # SAEM's estimates are Monte Carlo: within a few per cent of the FOCEI optimum of the same
    # data, whose objective is checked in numpy.
    t, y, idx, theta = study(1, "1cpt_iv")
    n = int(idx.max()) + 1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        r = kv.nlme_saem(t.tolist(), y.tolist(), idx.tolist(), n, model="1cpt_iv", doses=[100.0] * n,
                         error_model="additive", sigma=0.3, theta_init=theta, omega_init=[0.3, 0.3], seed=5)
    f = kv.nlme_foce(t.tolist(), y.tolist(), idx.tolist(), n, model="1cpt_iv", method="focei", doses=[100.0] * n,
                     error_model="additive", sigma=0.3, theta_init=theta, omega_init=[0.3, 0.3])
    oracle = laplace("1cpt_iv", t, y, idx, f["theta"], f["omega_matrix"], f["sigma"], f["eta"])
    assert f["converged"] and f["ofv"] == pytest.approx(oracle, abs=2e-3)
    np.testing.assert_allclose(r["theta"], f["theta"], rtol=0.05)
    assert r["sigma"] == pytest.approx(f["sigma"], rel=0.1)
