"""aipw_ate against its closed form in numpy; rosenbaum_bounds against scipy's signed-rank
test, an enumeration of its exact bound and the bound's normal approximation."""
import itertools
import math

import numpy as np
import pytest
from scipy.stats import norm, rankdata, wilcoxon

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


# The effect and its error scale with the outcome: squared deviations of scores near 1e±160 in
# size left the doubles (an error of 0 at 1e-200, inf at 1e200 with an interval of +-inf).
@pytest.mark.parametrize("c", [2.0**-700, 1e-200, 1e200, 1e300, 2.0**1000])
def test_aipw_scales_with_the_outcome(c):
    rng = np.random.default_rng(0)
    n = 300
    e = np.clip(rng.uniform(size=n), 0.05, 0.95)
    t = (rng.uniform(size=n) < e).astype(int).tolist()
    y = rng.normal(size=n) + t
    mu1, mu0 = y + 0.1 * rng.normal(size=n), y - 1 + 0.1 * rng.normal(size=n)

    def values(scale):
        r = core.aipw_ate((y * scale).tolist(), t, e.tolist(), (mu1 * scale).tolist(), (mu0 * scale).tolist())
        return np.array([r["ate"], r["se"], r["ci_lower"], r["ci_upper"]]) / scale

    want, got = values(1.0), values(c)
    np.testing.assert_allclose(got, want, rtol=1e-12)
    if math.log2(c).is_integer():
        assert got.tolist() == want.tolist()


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


def normal_bounds(yt, yc, gammas):
    """The bounds' normal approximation: zero differences dropped, midranks for ties (whose
    squares give the tie-corrected variance), no continuity correction."""
    d = np.asarray(yt, dtype=float) - np.asarray(yc, dtype=float)
    d = d[(d != 0) & ~np.isnan(d)]
    ranks = rankdata(np.abs(d))
    tp, s, q = ranks[d > 0].sum(), ranks.sum(), (ranks**2).sum()
    up, lo = [], []
    for g in gammas:
        pp, pm = g / (1 + g), 1 / (1 + g)
        up.append(norm.sf((tp - pp * s) / math.sqrt(q * pp * pm)))
        lo.append(norm.sf((tp - pm * s) / math.sqrt(q * pp * pm)))
    return up, lo


def enumerated_bounds(d, gammas):
    """P(T+ >= t) over all 2^N sign patterns of the nonzero differences' midranks, each rank
    counted with probability gamma / (1 + gamma) (upper) or 1 / (1 + gamma) (lower)."""
    d = np.asarray(d, dtype=float)
    d = d[d != 0]
    ranks = rankdata(np.abs(d))
    t = ranks[d > 0].sum()
    signs = np.array(list(itertools.product([0, 1], repeat=len(d))))
    totals, counts = signs @ ranks, signs.sum(axis=1)
    out = []
    for g in gammas:
        pair = []
        for p in (g / (1 + g), 1 / (1 + g)):
            probability = p**counts * (1 - p) ** (len(d) - counts)
            pair.append(probability[totals >= t - 1e-9].sum())
        out.append(pair)
    return np.array(out)


def test_rosenbaum_large_samples_take_the_tie_corrected_normal_bound():
    rng = np.random.default_rng(4)
    yc = rng.normal(size=80)
    yt = yc + 0.45 + rng.normal(size=80)
    yt[::9] = yc[::9]  # zero differences are dropped
    yt[1:40:5] = yc[1:40:5] + 0.5  # and tied ones share their midrank
    gammas = [1.0 + 0.1 * i for i in range(21)]
    r = core.rosenbaum_bounds(yt, yc, gammas)
    up, lo = normal_bounds(yt, yc, gammas)
    assert list(r) == ["gammas", "p_upper", "p_lower", "gamma_critical"]
    assert r["gammas"] == gammas
    np.testing.assert_allclose(r["p_upper"], up, rtol=1e-12)
    np.testing.assert_allclose(r["p_lower"], lo, rtol=1e-12)
    assert r["p_upper"][0] == r["p_lower"][0]
    assert r["gamma_critical"] == next(g for g, p in zip(gammas, up) if p > 0.05)


TIES = [0.5, -0.5, 1.5, 0.5, 2.0, -1.5, 3.0, 0.0, 0.5, 2.5]
RNG = np.random.default_rng(8)


@pytest.mark.parametrize("d,exact", [
    ([1.0], True),  # one pair: 1/2, where the normal tail of z = 1 gave 0.159
    ([1.0, -1.0, 1.0], True),  # three tied pairs, midrank 2 each (they took ranks 1, 2, 3)
    (TIES, True),
    (list(RNG.normal(0.3, 1.0, 12)), True),
    (list(RNG.normal(0.3, 1.0, 50)), True),
    (list(RNG.normal(0.3, 1.0, 51)), False),
    (list(np.round(RNG.normal(0.3, 1.0, 120), 1)), False),  # ties and zeros at large n
])
def test_rosenbaum_at_gamma_one_is_the_signed_rank_test(d, exact):
    """Without hidden bias both bounds are the one-sided signed-rank test's p-value: exact up
    to 50 pairs (scipy's exact distribution, or its exact permutation test where there are
    ties), the tie-corrected normal approximation beyond (scipy's asymptotic one)."""
    r = core.rosenbaum_bounds(d, [0.0] * len(d), [1.0])
    method = "auto" if exact else "asymptotic"
    p = wilcoxon(d, alternative="greater", method=method, zero_method="wilcox").pvalue
    assert r["p_upper"][0] == pytest.approx(p, rel=1e-12)
    assert r["p_lower"][0] == r["p_upper"][0]


@pytest.mark.parametrize("d", [[1.0], [1.0, -1.0, 1.0], TIES, [-0.3, 1.2, 0.4, -2.0, 0.9, 1.7, 0.1, 2.2, -0.6, 1.1,
                                                                 0.8, 1.4, 3.1, -0.2]])
def test_rosenbaum_small_samples_take_the_exact_bound(d):
    """Up to 50 pairs each bound is the exact tail of T+ when every rank counts with
    probability gamma / (1 + gamma) (upper) or 1 / (1 + gamma) (lower), here enumerated."""
    gammas = [1.0, 1.3, 2.0, 4.5, 30.0]
    r = core.rosenbaum_bounds(d, [0.0] * len(d), gammas)
    want = enumerated_bounds(d, gammas)
    np.testing.assert_allclose(r["p_upper"], want[:, 0], rtol=1e-12)
    np.testing.assert_allclose(r["p_lower"], want[:, 1], rtol=1e-12)
    if d == [1.0]:
        assert r["p_upper"] == pytest.approx([g / (1 + g) for g in gammas], rel=1e-15)
        assert r["p_lower"] == pytest.approx([1 / (1 + g) for g in gammas], rel=1e-15)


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
