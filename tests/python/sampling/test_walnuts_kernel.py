"""One WALNUTS transition keeps the target: from exact draws, one transition gives exact
draws again (scipy's KS and chi-square tests), across step sizes, micro-step policies,
depth limits and metrics. The micro-step level of a macro step on a Gaussian is checked
against the closed form of the leapfrog map there (it is linear), and the depth-1
transition's acceptance rate against min(1, exp(H0 - H1))."""

import itertools

import numpy as np
import pytest
import scipy.stats as st

import korvalis as kr
import korvalis._core as core

if not hasattr(core, "_test_walnuts_transitions"):
    pytest.skip("test hooks not built", allow_module_level=True)

# Metrics given by M^-1: unit, diagonal (0.25, 4), dense with an asymmetric factor L (row by row).
METRICS = {
    "unit": ("diagonal", [1.0, 1.0]),
    "diag": ("diagonal", [0.25, 4.0]),
    "dense": ("dense", [1.0, 0.0, 0.7, 0.5]),
}
GRID = list(itertools.product([0.3, 1.2, 1.95, 2.5], [1, 3], [0, 4], [1, 3, 10]))


def test_one_transition_keeps_the_gaussian():
    # 144 settings x 3 metrics, 3000 exact N(0, I_2) starts each; two KS tests per setting
    # (one per coordinate) and a chi-square(2) test on |q|^2, Bonferroni over all of them.
    model = kr.StdNormalModel(2)
    rng = np.random.default_rng(1)
    pvalues = []
    for (eps, b, a, depth), (kind, values) in itertools.product(GRID, METRICS.values()):
        q = rng.normal(size=(3000, 2))
        out = np.array(core._test_walnuts_transitions(model, q.tolist(), eps, (depth, a, b, 2.0), kind, values, 7)["q"])
        pvalues += [st.kstest(out[:, j], "norm").pvalue for j in range(2)]
        pvalues.append(st.kstest((out**2).sum(axis=1), st.chi2(2).cdf).pvalue)
    assert min(pvalues) * len(pvalues) > 1e-4


def test_one_transition_keeps_the_funnel():
    # Funnel: v ~ N(0, 3), x | v ~ N(0, e^v) (variance); the marginal of v must stay N(0, 3).
    model = kr.FunnelModel(2)
    rng = np.random.default_rng(2)
    pvalues = []
    for eps, b, a, depth in GRID:
        v = 3.0 * rng.normal(size=4000)
        x = np.exp(v / 2.0) * rng.normal(size=4000)
        q = np.column_stack([v, x])
        out = np.array(core._test_walnuts_transitions(model, q.tolist(), eps, (depth, a, b, 1.0), "diagonal", [1.0, 1.0], 3)["q"])
        pvalues.append(st.kstest(out[:, 0], st.norm(0.0, 3.0).cdf).pvalue)
    assert min(pvalues) * len(pvalues) > 1e-4


def test_the_shortest_reversible_level_keeps_the_target_where_coarser_retraces_would_not():
    # max_treedepth 1, B = 1, A = 4, delta = 2, eps = 1.95 on N(0, 1): a level rule that
    # never retraces to level 0 gives E[q^2] of about 1.36 after one transition.
    model = kr.StdNormalModel(1)
    q = np.random.default_rng(3).normal(size=(40000, 1))
    out = np.array(core._test_walnuts_transitions(model, q.tolist(), 1.95, (1, 4, 1, 2.0), "diagonal", [1.0], 5)["q"])[:, 0]
    assert abs(np.mean(out**2) - 1.0) < 4.0 * np.sqrt(2.0 / len(out))
    assert st.kstest(out, "norm").pvalue > 1e-4


def leapfrog_power(h, n):
    # The leapfrog map of N(0, 1) with unit mass: (q, p) -> A (q, p) per step.
    a = np.array([[1.0 - h * h / 2.0, h], [-h * (1.0 - h * h / 4.0), 1.0 - h * h / 2.0]])
    return np.linalg.matrix_power(a, n)


def predicted_level(q, p, eps, b, a, delta):
    # The first level within delta of the start's -H, kept when no coarser level run
    # backwards from its end is within delta of the end's -H; None when none is kept.
    h0 = 0.5 * (q * q + p * p)
    for k in range(a + 1):
        end = leapfrog_power(eps / 2**k, b << k) @ np.array([q, p])
        h1 = 0.5 * end @ end
        if not abs(h1 - h0) <= delta:
            continue
        for j in range(k):
            back = leapfrog_power(-eps / 2**j, b << j) @ end
            if abs(0.5 * back @ back - h1) <= delta:
                return k, None
        return k, end
    return None, None


@pytest.mark.parametrize("eps,b,a,delta", [(1.95, 1, 4, 2.0), (1.95, 1, 4, 0.1), (2.5, 2, 4, 0.3), (1.2, 1, 3, 0.05)])
def test_macro_step_level_matches_the_closed_form(eps, b, a, delta):
    model = kr.StdNormalModel(1)
    rng = np.random.default_rng(4)
    seen = set()
    for _ in range(400):
        q, p = rng.normal(), rng.normal()
        r = core._test_walnuts_macro_step(model, [q], [p], eps, True, (10, a, b, delta), "diagonal", [1.0])
        level, end = predicted_level(q, p, eps, b, a, delta)
        assert r["accepted"] == (end is not None)
        if level is None:
            assert r["level"] == a + 1 and r["n_leapfrog"] == b * (2 ** (a + 1) - 1)
            continue
        seen.add(level)
        assert r["level"] == level
        if end is not None:
            np.testing.assert_allclose([r["q"][0], r["p"][0]], end, rtol=1e-10, atol=1e-12)
            assert r["n_leapfrog"] == b * (2 ** (level + 1) - 1) + b * (2**level - 1)
        h0 = 0.5 * (q * q + p * p)
        q1, p1 = leapfrog_power(eps, b) @ np.array([q, p])
        assert r["accept_term"] == pytest.approx(np.exp(-abs(0.5 * (q1 * q1 + p1 * p1) - h0)), rel=1e-12)
    assert len(seen) >= 2


def test_depth_one_accepts_with_the_metropolis_rate():
    # With max_treedepth 1 the chain moves to the macro step's end with probability
    # min(1, exp(H0 - H1)), and stays on a divergence. The expected rate comes from macro
    # steps on independent exact draws (both directions are alike on N(0, 1)).
    model = kr.StdNormalModel(1)
    eps, options = 1.7, (1, 4, 1, 1.0)
    rng = np.random.default_rng(6)
    rates = []
    for _ in range(3000):
        q, p = rng.normal(), rng.normal()
        r = core._test_walnuts_macro_step(model, [q], [p], eps, True, options, "diagonal", [1.0])
        if r["accepted"]:
            dh = 0.5 * (r["q"][0] ** 2 + r["p"][0] ** 2) - 0.5 * (q * q + p * p)
            rates.append(min(1.0, np.exp(-dh)))
        else:
            rates.append(0.0)
    expected = float(np.mean(rates))
    q0 = rng.normal(size=(20000, 1))
    out = np.array(core._test_walnuts_transitions(model, q0.tolist(), eps, options, "diagonal", [1.0], 9)["q"])
    moved = int(np.sum(out[:, 0] != q0[:, 0]))
    # The expectation's own error (3000 draws) widens the test; 4 combined sds.
    sd = np.sqrt(expected * (1 - expected) / len(q0) + np.var(rates) / len(rates))
    assert abs(moved / len(q0) - expected) < 4.0 * sd
