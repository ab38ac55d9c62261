"""The converged results of the population fits, over simulated studies and several starts
(poor ones included): every FOCEI result that says converged has each subject's eta at a
stationary point of its joint objective, and every result that says converged has an objective
within reach of the best that any start found for the same model on the same branch.

The one-compartment oral model has two genuine optima, the usual one (ka > CL / V) and the
flip-flop one (ka < CL / V); a fit is compared with the best fit on its own branch. The oracle
is the Laplace objective written here in numpy (test_nlme_api.laplace_at_modes: each subject's
mode by scipy), at each result's own estimates. SAEM estimates a correlated Omega and reports
its chains' last states as the etas, not modes: its objective is compared with the
correlated FOCEI fits and its own runs, within the Monte Carlo reach of a run (5). Two studies
run here; bench/nlme_property.py runs 24 of 40 subjects with a fourth start."""

import warnings

import numpy as np

import korvalis._core as core
from test_nlme_api import laplace_at_modes, one_cpt_oral, simulated_oral_study

STARTS = [([3.0, 35.0, 1.0], 0.3), ([8.0, 10.0, 0.3], 0.3), ([3.0, 35.0, 1.0], 0.05)]
POOR_START = ([1.0, 60.0, 4.0], 0.3)


def newton_decrement(t, y, idx, r):
    """The largest over subjects of g^T H^-1 g / 2 of the joint objective at the reported eta
    (central differences), a measure no scale of the effects changes; inf where the Hessian is
    not positive definite."""
    theta, oi, s2 = np.asarray(r["theta"]), np.linalg.inv(np.asarray(r["omega_matrix"])), r["sigma"] ** 2
    basis, worst = np.eye(3), 0.0
    for s, eta in enumerate(r["eta"]):
        ts, ys = t[idx == s], y[idx == s]

        def f(e):
            c = one_cpt_oral(theta, e, 100.0, ts)
            v = s2 * c * c
            return 0.5 * np.sum(np.log(v) + (ys - c) ** 2 / v) + 0.5 * e @ oi @ e

        e = np.asarray(eta)
        g = np.array([(f(e + 1e-6 * b) - f(e - 1e-6 * b)) / 2e-6 for b in basis])
        h = np.array([[(f(e + 1e-4 * (a + b)) - f(e + 1e-4 * (a - b)) - f(e - 1e-4 * (a - b)) + f(e - 1e-4 * (a + b)))
                       / 4e-8 for b in basis] for a in basis])
        worst = max(worst, 0.5 * g @ np.linalg.solve(h, g) if np.linalg.eigvalsh(h).min() > 0 else np.inf)
    return worst


def study_results(seed, n, starts):
    """Every fit of one study: (model, branch, converged, Laplace objective, decrement, label)."""
    t, y, idx = simulated_oral_study(seed, n=n)
    args = (t.tolist(), y.tolist(), idx.tolist(), n)
    out = []
    for theta, om in starts:
        kw = dict(doses=[100.0] * n, error_model="proportional", sigma=0.2, theta_init=theta, omega_init=[om] * 3)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            fits = [("diagonal", core.nlme_foce(*args, diagonal_omega=True, **kw)),
                    ("correlated", core.nlme_foce(*args, **kw)),
                    ("saem", core.nlme_saem(*args, seed=seed + 1, **kw))]
        for kind, r in fits:
            ofv, _ = laplace_at_modes(t, y, idx, [100.0] * n, r["theta"], r["omega_matrix"],
                                      lambda c, s=r["sigma"]: (s * c) ** 2, r["eta"])
            branch = "usual" if r["theta"][2] > r["theta"][0] / r["theta"][1] else "flip-flop"
            decrement = newton_decrement(t, y, idx, r) if kind != "saem" and r["converged"] else 0.0
            out.append((kind, branch, r["converged"], ofv, decrement, (seed, theta, om, kind)))
    return out


def violations(results):
    """What breaks the property in one study's results."""
    best = {}
    for kind, branch, _, ofv, _, _ in results:
        model = "diagonal" if kind == "diagonal" else "correlated"
        best[model, branch] = min(best.get((model, branch), np.inf), ofv)
    found = []
    for kind, branch, converged, ofv, decrement, label in results:
        if not converged:
            continue
        if decrement > 1e-6:
            found.append((label, "eta not stationary", decrement))
        model = "diagonal" if kind == "diagonal" else "correlated"
        reach = 5.0 if kind == "saem" else 0.05
        if ofv > best[model, branch] + reach:
            found.append((label, "objective above the best on its branch", ofv - best[model, branch]))
    return found


def test_converged_fits_are_at_their_branch_optimum():
    saem_converged = 0
    for seed in (0, 1):
        results = study_results(seed, 20, STARTS)
        assert violations(results) == []
        # The poor start ends on the flip-flop branch, at a diagonal optimum of its own (35-46
        # above the usual one; a correlated Omega holds the mirror of the usual optimum).
        assert {branch for kind, branch, converged, *_ in results if converged} == {"usual", "flip-flop"}
        saem_converged += sum(r[0] == "saem" and r[2] for r in results)
    assert saem_converged >= 1
