"""aipw_ate and rosenbaum_bounds against their closed forms in numpy, the normal tail
against scipy."""
import math

import numpy as np
import pytest
from scipy.stats import norm

import korvalis._core as core


def aipw_reference(y, t, e, mu1, mu0, trim):
    keep = (e >= trim) & (e <= 1 - trim)
    y, t, e, mu1, mu0 = (a[keep] for a in (y, t.astype(float), e, mu1, mu0))
    psi = ((y - mu1) * t / e + (mu1 - mu0)) - (y - mu0) * (1 - t) / (1 - e)
    ate = psi.mean()
    se = math.sqrt(((psi - ate) ** 2).sum() / len(psi) ** 2)
    return dict(ate=ate, se=se, ci_lower=ate - 1.96 * se, ci_upper=ate + 1.96 * se,
                n_treated=int(t.sum()), n_control=int((1 - t).sum()), mean_propensity=e.mean())


@pytest.fixture(scope="module")
def obs():
    rng = np.random.default_rng(21)
    n = 500
    x = rng.normal(size=n)
    e = 1 / (1 + np.exp(-1.5 * x))
    t = (rng.random(n) < e).astype(np.uint8)
    y = 1.0 + 2.0 * t + x + rng.normal(size=n)
    return y, t, e, 3.0 + 0.9 * x, 1.0 + 1.1 * x


@pytest.mark.parametrize("trim", [0.0, 0.01, 0.1, 0.49])
def test_aipw_matches_closed_form(obs, trim):
    y, t, e, mu1, mu0 = obs
    ref = aipw_reference(y, t, e, mu1, mu0, trim)
    r = core.aipw_ate(y, t.tolist(), e, mu1, mu0, trim=trim)
    assert list(r) == list(ref)
    for key, value in ref.items():
        if isinstance(value, int):
            assert r[key] == value
        else:
            np.testing.assert_allclose(r[key], value, rtol=1e-12)


def test_aipw_default_trim_and_bytes(obs):
    y, t, e, mu1, mu0 = obs
    r = core.aipw_ate(y, bytes(t), e, mu1, mu0)
    assert r == core.aipw_ate(y, t.tolist(), e, mu1, mu0, trim=0.01)


def test_aipw_two_rows_with_equal_scores_have_zero_se():
    # Scores: treated (2 - 1)/0.5 + (1 - 0) = 3; control (0 - 0) - (-1.5 - 0)/0.5 = 3.
    r = core.aipw_ate([2.0, -1.5], [1, 0], [0.5, 0.5], [1.0, 0.0], [0.0, 0.0], trim=0.0)
    assert r["ate"] == 3.0 and r["se"] == 0.0


def verr(fn, *a, **kw):
    with pytest.raises(ValueError) as e:
        fn(*a, **kw)
    return str(e.value)


def test_aipw_refusals():
    pre = "aipw_ate failed: "
    v = "Validation error: "
    assert verr(core.aipw_ate, [], [], [], [], []) == pre + v + "y must be non-empty"
    assert verr(core.aipw_ate, [1.0], [1, 0], [0.5], [1.0], [0.0]) == pre + v + "All input arrays must have the same length"
    for trim in (0.5, -0.1, float("nan")):
        assert verr(core.aipw_ate, [1.0], [1], [0.5], [1.0], [0.0], trim=trim) == pre + v + "trim must be in [0, 0.5)"
    # A bad flag fails even on a row the trimming would drop.
    assert verr(core.aipw_ate, [1.0, 2.0], [2, 0], [0.001, 0.5], [1.0, 1.0], [0.0, 0.0]) == (
        pre + v + "treat must be 0 or 1")
    c = "Computation error: "
    assert verr(core.aipw_ate, [1.0, 2.0], [1, 0], [0.001, 0.999], [1.0, 1.0], [0.0, 0.0]) == (
        pre + c + "No observations left after propensity score trimming")
    assert verr(core.aipw_ate, [1.0, 2.0], [1, 1], [0.4, 0.6], [1.0, 1.0], [0.0, 0.0]) == (
        pre + c + "Need both treated and control observations after trimming")
    # With trim 0 a propensity of exactly 0 or 1 stays and its score divides by zero (the
    # effect was NaN or infinite with a standard error of 0): refused by row, in either arm.
    for treat, e, row, shown in (([1, 0], [0.5, 1.0], 1, "1"), ([1, 0], [0.0, 0.5], 0, "0"),
                                 ([1, 1, 0], [0.3, 1.0, 0.6], 1, "1"), ([0, 1], [0.0, 0.4], 0, "0")):
        n = len(treat)
        assert verr(core.aipw_ate, [1.0] * n, treat, e, [1.0] * n, [0.0] * n, trim=0.0) == (
            pre + v + "propensity must lie strictly between 0 and 1 on a kept row: row %d is %s "
                      "(a trim above 0 drops it)" % (row, shown))
    # A propensity outside [0, 1] is no probability: it was dropped as if trimmed.
    for e, shown in ((1.5, "1.5"), (-0.5, "-0.5")):
        assert verr(core.aipw_ate, [1.0, 2.0, 3.0], [1, 1, 0], [0.4, e, 0.6], [1.0] * 3, [0.0] * 3) == (
            pre + v + "propensity must lie in [0, 1]: row 1 is " + shown)
    # trim 1e-300 drops 0 but keeps 1 (1 - 1e-300 rounds to 1).
    assert "row 0 is 1 " in verr(core.aipw_ate, [1.0, 2.0], [1, 0], [1.0, 0.5], [1.0, 1.0], [0.0, 0.0], trim=1e-300)
    for bad in (256, -1):
        with pytest.raises(OverflowError):
            core.aipw_ate([1.0], [bad], [0.5], [1.0], [0.0])
    with pytest.raises(TypeError, match="'trim'"):
        core.aipw_ate([1.0], [1], [0.5], [1.0], [0.0], trim="0.1")


# Rosenbaum bounds ----------------------------------------------------------------------


def as_tail(z):
    """Abramowitz and Stegun 26.2.17, as the bounds define the normal tail."""
    if z > 8:
        return 0.0
    if z < -8:
        return 1.0
    a = abs(z)
    t = 1 / (1 + 0.2316419 * a)
    f = math.exp(-a * a / 2) / 2.5066282746310002
    t2 = t * t
    t3 = t2 * t
    t4 = t3 * t
    t5 = t4 * t
    p = 0.31938153 * t - 0.356563782 * t2 + 1.781477937 * t3 - 1.821255978 * t4 + 1.330274429 * t5
    return f * p if z >= 0 else 1 - f * p


def rosenbaum_reference(yt, yc, gammas):
    d = np.asarray(yt) - np.asarray(yc)
    d = d[(d != 0) & ~np.isnan(d)]
    order = np.argsort(np.abs(d), kind="stable")
    ranks = np.empty(len(d))
    ranks[order] = np.arange(1, len(d) + 1)
    tp, s, q = ranks[d > 0].sum(), ranks.sum(), (ranks**2).sum()
    up, lo, zs = [], [], []
    for g in gammas:
        pp, pm = g / (1 + g), 1 / (1 + g)
        zp = (tp - pp * s) / math.sqrt(q * pp * (1 - pp))
        zm = (tp - pm * s) / math.sqrt(q * pm * (1 - pm))
        up.append(as_tail(zp))
        lo.append(as_tail(zm))
        zs += [zp, zm]
    return up, lo, zs


def test_rosenbaum_matches_closed_form_and_scipy_tail():
    rng = np.random.default_rng(4)
    yc = rng.normal(size=80)
    yt = yc + 0.45 + rng.normal(size=80)
    yt[::9] = yc[::9]  # zero differences are dropped
    gammas = [1.0 + 0.1 * i for i in range(21)]
    r = core.rosenbaum_bounds(yt, yc, gammas)
    up, lo, zs = rosenbaum_reference(yt, yc, gammas)
    assert list(r) == ["gammas", "p_upper", "p_lower", "gamma_critical"]
    assert r["gammas"] == gammas
    np.testing.assert_allclose(r["p_upper"], up, rtol=1e-12)
    np.testing.assert_allclose(r["p_lower"], lo, rtol=1e-12)
    np.testing.assert_allclose(r["p_upper"], norm.sf(zs[0::2]), atol=1e-7)
    np.testing.assert_allclose(r["p_lower"], norm.sf(zs[1::2]), atol=1e-7)
    assert r["p_upper"][0] == r["p_lower"][0]
    first = next(g for g, p in zip(gammas, up) if p > 0.05)
    assert r["gamma_critical"] == first


def test_rosenbaum_ties_take_input_order():
    # Differences (1, -1, 1) rank 1, 2, 3 in input order, so T+ = 4.
    r = core.rosenbaum_bounds([1.0, -1.0, 1.0], [0.0, 0.0, 0.0], [1.0])
    z = (4 - 0.5 * 6) / math.sqrt(14 * 0.25)
    assert r["p_upper"][0] == pytest.approx(as_tail(z), rel=1e-14)


def test_rosenbaum_edges():
    r = core.rosenbaum_bounds([1.0, 2.0], [1.0, 2.0], [1.0, 2.0])
    assert r == {"gammas": [1.0, 2.0], "p_upper": [1.0, 1.0], "p_lower": [1.0, 1.0], "gamma_critical": 1.0}
    # Unsorted gammas: the first qualifying one in the caller's order.
    r = core.rosenbaum_bounds([1.0, 0.5, 2.0], [0.0, 0.0, 0.0], [2.0, 1.0])
    assert r["gamma_critical"] == 2.0
    # Strong effect: no gamma qualifies.
    r = core.rosenbaum_bounds([5.0 + i for i in range(40)], [0.0] * 40, [1.0, 1.5])
    assert r["gamma_critical"] is None


def test_rosenbaum_refusals():
    pre = "rosenbaum_bounds failed: Validation error: "
    assert verr(core.rosenbaum_bounds, [], [], [1.0]) == pre + "Matched pairs must be non-empty"
    assert verr(core.rosenbaum_bounds, [1.0], [1.0, 2.0], [1.0]) == pre + "y_treated and y_control must have the same length"
    assert verr(core.rosenbaum_bounds, [1.0], [0.0], []) == pre + "gammas must be non-empty"
    assert verr(core.rosenbaum_bounds, [1.0], [0.0], [1.0, 0.9]) == pre + "All gamma values must be >= 1.0"
    # A NaN gamma, or an infinite one (whose bound has zero variance: the p-value of all-positive
    # differences is 1 there, not the tail of z = 0/0), is refused rather than given a p-value of 1/2.
    for bad in (float("nan"), float("inf")):
        assert verr(core.rosenbaum_bounds, [1.0, 2.0, 3.0], [0.0] * 3, [1.0, bad]) == pre + "gammas must be finite"
    with pytest.raises(TypeError, match="gammas"):
        core.rosenbaum_bounds([1.0], [0.0], "1")
