"""Average bioequivalence: TOST against statsmodels (ttost_paired, ttost_ind with Welch's
variance, DescrStatsW / CompareMeans confidence intervals), the study power against
scipy.integrate.quad of the same integral, the published sample sizes, and the message
tables."""

import math

import numpy as np
import pytest
from scipy import integrate, special, stats
from statsmodels.stats.weightstats import CompareMeans, DescrStatsW, ttost_ind, ttost_paired

import korvalis as kv
from korvalis import _core

LN_LO, LN_HI = math.log(0.8), math.log(1.25)
KEYS = ["geometric_mean_ratio", "ci_lower", "ci_upper", "pe_log", "se_log", "df", "t_lower", "t_upper",
        "p_lower", "p_upper", "conclusion"]


def log_pairs(n, seed, shift=0.03, sd=0.2):
    rng = np.random.default_rng(seed)
    subj = rng.normal(4.0, 0.5, n)  # ln AUC of each subject: wide between-subject spread
    ref = subj + rng.normal(0.0, sd, n)
    test = subj + shift + rng.normal(0.0, sd, n)
    return test, ref


@pytest.mark.parametrize("n,seed,alpha", [(12, 1, 0.05), (24, 2, 0.05), (7, 3, 0.1), (40, 4, 0.025)])
@pytest.mark.parametrize("design", ["2x2", "3x3"])
def test_paired_designs_equal_statsmodels(n, seed, alpha, design):
    test, ref = log_pairs(n, seed)
    r = kv.average_be(list(test), list(ref), alpha=alpha, design=design)
    assert list(r) == KEYS
    _, (t1, p1, df1), (t2, p2, df2) = ttost_paired(test, ref, LN_LO, LN_HI)
    d = test - ref
    lo, hi = DescrStatsW(d).tconfint_mean(alpha=2 * alpha)
    assert r["df"] == df1 == n - 1
    for key, want in [("t_lower", t1), ("p_lower", p1), ("t_upper", t2), ("p_upper", p2),
                      ("pe_log", d.mean()), ("se_log", d.std(ddof=1) / math.sqrt(n))]:
        assert r[key] == pytest.approx(want, rel=1e-10, abs=1e-13), key
    assert r["ci_lower"] == pytest.approx(math.exp(lo), rel=1e-10)
    assert r["ci_upper"] == pytest.approx(math.exp(hi), rel=1e-10)
    assert r["geometric_mean_ratio"] == pytest.approx(math.exp(d.mean()), rel=1e-12)


@pytest.mark.parametrize("n,seed", [(10, 5), (31, 6)])
def test_parallel_is_welch_as_statsmodels(n, seed):
    rng = np.random.default_rng(seed)
    test = rng.normal(4.05, 0.3, n)
    ref = rng.normal(4.0, 0.15, n)  # unequal variances: the Welch degrees of freedom matter
    r = kv.average_be(test, ref, design="parallel", alpha=0.05)
    _, (t1, p1, df1), (t2, p2, df2) = ttost_ind(test, ref, LN_LO, LN_HI, usevar="unequal")
    for key, want in [("t_lower", t1), ("p_lower", p1), ("t_upper", t2), ("p_upper", p2), ("df", df1)]:
        assert r[key] == pytest.approx(want, rel=1e-10), key
    assert df1 != int(df1)
    lo, hi = CompareMeans(DescrStatsW(test), DescrStatsW(ref)).tconfint_diff(alpha=0.1, usevar="unequal")
    assert (r["ci_lower"], r["ci_upper"]) == pytest.approx((math.exp(lo), math.exp(hi)), rel=1e-10)


@pytest.mark.parametrize("shift,sd,n,want", [
    (0.0, 0.1, 24, "Bioequivalent"),
    (0.6, 0.1, 24, "NotBioequivalent"),    # interval wholly above 1.25
    (-0.6, 0.1, 24, "NotBioequivalent"),   # wholly below 0.8
    (0.15, 0.4, 8, "Inconclusive"),         # straddles the upper limit
])
def test_conclusions(shift, sd, n, want):
    test, ref = log_pairs(n, 11, shift=shift, sd=sd)
    r = kv.average_be(test, ref)
    assert r["conclusion"] == want
    inside = r["ci_lower"] >= 0.8 and r["ci_upper"] <= 1.25
    assert inside == (want == "Bioequivalent")


def test_argument_and_core_messages():
    with pytest.raises(ValueError) as e:
        kv.average_be([], [])
    assert str(e.value) == "Validation error: BeData must be non-empty"
    with pytest.raises(ValueError, match="^design must be '2x2', '3x3', or 'parallel'$"):
        kv.average_be([1.0, 2.0], [1.0], design="crossover")  # design checked before lengths
    with pytest.raises(ValueError, match="^design must be"):
        kv.average_be([1.0], [1.0], design="2X2")
    with pytest.raises(ValueError, match="^test_values and ref_values must have the same length$"):
        kv.average_be([1.0, 2.0], [1.0])
    with pytest.raises(ValueError) as e:
        kv.average_be([1.0], [1.1])
    assert str(e.value) == "Computation error: standard error is zero or non-finite; cannot perform TOST"
    with pytest.raises(ValueError, match="^Computation error: standard error is zero"):
        kv.average_be([1.1, 2.1, 3.1], [1.0, 2.0, 3.0])  # identical differences
    # Differences equal up to their rounding (1e-16 apart) once gave a standard error of 7e-17,
    # an interval of zero width and "Bioequivalent"; the 3x3 contrasts come the same way.
    for design in ("2x2", "3x3"):
        with pytest.raises(ValueError, match="^Computation error: standard error is zero"):
            kv.average_be([1.1, 1.2, 1.3], [1.0, 1.1, 1.2], design=design)
    assert kv.average_be([1.1, 1.2, 1.3 + 1e-13], [1.0, 1.1, 1.2])["se_log"] > 0.0
    test, ref = log_pairs(6, 1)
    # At alpha >= 0.5 the 1 - 2 alpha interval turns inside out (lower above upper) and both
    # one-sided tests pass on any data.
    for alpha in (0.0, 0.5, 0.6, 1.0, float("nan"), -0.1):
        with pytest.raises(ValueError, match=r"^Validation error: alpha must be in \(0, 0.5\)$"):
            kv.average_be(test, ref, alpha=alpha)
    with pytest.raises(ValueError, match=r"alpha must be in \(0, 0.5\)"):
        kv.average_be([1.0, 2.0, 3.0], [1.1, 2.2, 2.9], alpha=0.6)
    for limits in ((0.8, 0.8), (0.0, 1.25), (float("nan"), 1.25), (1.25, 0.8)):
        with pytest.raises(ValueError, match="^Validation error: limits must satisfy 0 < lower < upper$"):
            kv.average_be(test, ref, limits=limits)
    with pytest.raises(ValueError, match="log_value must contain only finite values"):
        kv.average_be([1.0, float("inf")], [1.0, 2.0])
    with pytest.raises(TypeError, match="limits"):
        kv.average_be(test, ref, limits=[0.8, 1.25])
    with pytest.raises(TypeError, match="test_values"):
        kv.average_be("abc", "abd")
    # 3x3 on pairs gives the 2x2 numbers; odd n puts the extra pair into sequence 1.
    a = kv.average_be(test[:5], ref[:5], design="2x2")
    b = kv.average_be(test[:5], ref[:5], design="3x3")
    assert a == b


def H(subject, treatment, values, design="2x2", alpha=0.05):
    n = len(subject)
    return _core._test_average_be_data(subject, [0] * n, [1] * n, treatment, values, alpha, design)


@pytest.mark.usefixtures("hooks")
def test_long_form_rules():
    # 2x2: a later observation of the same subject and treatment replaces the earlier one.
    r = H([1, 1, 1, 2, 2, 3, 3], [1, 0, 1, 1, 0, 1, 0], [9.0, 1.0, 1.5, 2.2, 2.0, 3.1, 3.0])
    d = np.array([0.5, 0.2, 0.1])
    assert r["pe_log"] == pytest.approx(d.mean(), rel=1e-14)
    # 3x3: all values of a subject are averaged; Reference-only subjects are skipped.
    r = H([1, 1, 1, 2, 2, 3, 3, 4], [1, 0, 1, 1, 0, 1, 0, 0], [9.0, 1.0, 1.5, 2.2, 2.0, 3.1, 3.0, 7.0], "3x3")
    d = np.array([(9.0 + 1.5) / 2 - 1.0, 0.2, 0.1])
    assert r["pe_log"] == pytest.approx(d.mean(), rel=1e-14) and r["df"] == 2.0
    # The first incomplete subject in data order is named (deterministic, whatever the ids).
    for design, text in [("2x2", "subject 7 does not have both Test and Reference observations"),
                         ("3x3", "subject 7 has Test but no Reference observations")]:
        with pytest.raises(ValueError) as e:
            H([9, 7, 9, 3, 5, 5], [1, 1, 0, 1, 1, 0], [1, 2, 3, 4, 5, 6.0], design)
        assert str(e.value) == "Validation error: " + text
    with pytest.raises(ValueError, match="no valid within-subject contrasts for 3x3 design"):
        H([1, 2], [0, 0], [1.0, 2.0], "3x3")
    with pytest.raises(ValueError, match="each treatment group must have at least 2 observations in parallel"):
        H([1, 2, 3, 4], [1, 0, 0, 0], [1.0, 2.0, 3.0, 4.0], "parallel")
    with pytest.raises(ValueError, match=r"treatment must be 0 \(Reference\) or 1 \(Test\)"):
        H([1, 1], [0, 2], [1.0, 2.0])
    with pytest.raises(ValueError, match="All BeData vectors must have the same length"):
        _core._test_average_be_data([1, 1], [0], [1, 2], [0, 1], [1.0, 2.0], 0.05, "2x2")


@pytest.mark.usefixtures("hooks")
def test_tost_from_pe_se_refuses_bad_configuration():
    ok = _core._test_tost_from_pe_se(0.02, 0.05, 10.0, 0.05, 0.8, 1.25)
    assert ok["p_lower"] == pytest.approx(stats.t.sf((0.02 - LN_LO) / 0.05, 10), rel=1e-10)
    for alpha in (0.0, 0.5, 1.5, float("nan")):
        with pytest.raises(ValueError, match=r"alpha must be in \(0, 0.5\)"):
            _core._test_tost_from_pe_se(0.02, 0.05, 10.0, alpha, 0.8, 1.25)
    for lo, hi in ((0.8, 0.8), (-1.0, 1.25), (0.8, float("nan"))):
        with pytest.raises(ValueError, match="limits must satisfy 0 < lower < upper"):
            _core._test_tost_from_pe_se(0.02, 0.05, 10.0, 0.05, lo, hi)
    for df in (0.0, float("inf"), float("nan")):
        with pytest.raises(ValueError, match="^Computation error: degrees of freedom must be positive and finite$"):
            _core._test_tost_from_pe_se(0.02, 0.05, df, 0.05, 0.8, 1.25)


def power_by_quad(n, cv, gmr, alpha, design, lower=0.8, upper=1.25):
    f, df = {"2x2": (math.sqrt(2 / n), n - 2), "3x3": (math.sqrt(4 / (3 * n)), n - 3),
             "parallel": (math.sqrt(4 / n), n - 2)}[design]
    se = math.sqrt(math.log1p(cv * cv)) * f
    a = (math.log(upper) - math.log(gmr)) / se
    b = (math.log(lower) - math.log(gmr)) / se
    t = stats.t.ppf(1 - alpha, df)
    h = df / 2

    def integrand(s):
        g = math.exp(math.log(2) + h * math.log(h) - special.gammaln(h) + (df - 1) * math.log(s) - df * s * s / 2)
        return g * max(0.0, stats.norm.cdf(a - t * s) - stats.norm.cdf(b + t * s))

    # Beyond s = (a - b) / (2 t) the acceptance region is empty; outside the central 1 - 2e-15
    # of the distribution of S the density is negligible (and quad would miss its narrow peak).
    lo = math.sqrt(stats.chi2.ppf(1e-15, df) / df)
    hi = min(math.sqrt(stats.chi2.isf(1e-15, df) / df), (a - b) / (2 * t))
    return integrate.quad(integrand, lo, hi, limit=500, epsabs=1e-13)[0] if hi > lo else 0.0


@pytest.mark.parametrize("n,cv,gmr,alpha,design", [
    (12, 0.30, 0.95, 0.05, "2x2"), (24, 0.25, 1.05, 0.05, "2x2"), (40, 0.30, 0.95, 0.05, "2x2"),
    (3, 0.30, 0.95, 0.05, "2x2"), (30, 0.30, 0.95, 0.05, "3x3"), (74, 0.30, 0.95, 0.05, "parallel"),
    (60, 0.45, 0.90, 0.10, "parallel"), (200, 0.60, 1.10, 0.05, "2x2"), (5000, 0.9, 0.97, 0.05, "3x3"),
    (38, 0.30, 0.95, 0.05, "2x2"), (6, 0.05, 1.0, 0.05, "2x2"), (20, 0.30, 0.80, 0.05, "parallel"),
])
def test_power_equals_quadrature(n, cv, gmr, alpha, design):
    # A single 32-point rule on a fixed span of s (as first drafted) is off by 0.006 at n = 12
    # (0.143), by 0.012 for the parallel design at n = 74 and by 0.23 at n = 200, cv = 0.6:
    # it misses the kink where the acceptance region closes and the narrow peak of the density
    # at large df. Quadrature and the known exact 2x2 power at n = 40 (0.815845) agree with ours.
    got = kv.be_power(n, cv=cv, gmr=gmr, alpha=alpha, design=design)
    assert got == pytest.approx(power_by_quad(n, cv, gmr, alpha, design), abs=1e-7)
    assert 0.0 <= got <= 1.0


def test_power_at_very_large_studies():
    # The density of S is evaluated about s = 1, so it stays a density at any df (the plain
    # normalising constant h ln h - ln Gamma(h) cancels to noise beyond df of about 1e12).
    for n in (10**6, 2**40, 2**63, 2**64 - 1):
        assert kv.be_power(n) == pytest.approx(1.0, abs=1e-12)
        assert kv.be_power(n, gmr=0.7) == 0.0
    assert kv.be_power(10**4, cv=3.0) == pytest.approx(power_by_quad(10**4, 3.0, 0.95, 0.05, "2x2"), abs=1e-7)


def test_sample_sizes_and_power_messages():
    assert kv.be_power(12) == pytest.approx(0.1485, abs=1e-4)
    # The parallel design needs 78: the power at 74 is 0.7924 by quadrature (0.805 only by the
    # coarse single-span rule).
    for design, want in [("2x2", (20, 40, 0.815845)), ("3x3", (10, 30, 0.851984)), ("parallel", (39, 78, 0.813232))]:
        r = kv.be_sample_size(design=design)
        assert list(r) == ["n_per_sequence", "n_total", "achieved_power"]
        assert (r["n_per_sequence"], r["n_total"]) == want[:2]
        assert r["achieved_power"] == pytest.approx(want[2], abs=1e-6)
        assert r["achieved_power"] == kv.be_power(r["n_total"], design=design)
    with pytest.raises(ValueError) as e:
        kv.be_sample_size(gmr=0.75)
    assert str(e.value) == ("Computation error: sample size exceeds 100000 without reaching target power 0.8; "
                            "the design may be infeasible with CV=0.30 and GMR=0.7500")
    for n, design, text in [(1, "3x3", "n_total must be at least 2"), (2, "2x2", "2x2 crossover requires n_total >= 3"),
                            (3, "3x3", "3x3 crossover requires n_total >= 4"),
                            (3, "parallel", "parallel design requires n_total >= 4")]:
        with pytest.raises(ValueError) as e:
            kv.be_power(n, design=design)
        assert str(e.value) == "Validation error: " + text
    assert isinstance(kv.be_power(3), float)
    with pytest.raises((OverflowError, TypeError)):
        kv.be_power(-1)
    for kw, text in [({"alpha": 1.0}, r"alpha must be in \(0, 0.5\)"), ({"alpha": 0.5}, r"alpha must be in \(0, 0.5\)"), ({"cv": 0.0}, "cv must be positive"),
                     ({"gmr": float("nan")}, "gmr must be positive"),
                     ({"target_power": 1.0}, r"target_power must be in \(0, 1\)")]:
        with pytest.raises(ValueError, match="^Validation error: " + text + "$"):
            kv.be_sample_size(**kw)
    with pytest.raises(ValueError, match="^design must be"):
        kv.be_power(10, design="3X3")
