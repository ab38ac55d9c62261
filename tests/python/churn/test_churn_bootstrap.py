"""Churn diagnostics (censoring, events, overlap and balance warnings with their thresholds)
and bootstrap intervals of hazard ratios (reproducible across thread counts, percentile
intervals of the replicates, BCa fallbacks, argument handling)."""
import math
import warnings

import numpy as np
import pytest

import korvalis._core as core
from conftest import run_fresh


# ---- diagnostics ---------------------------------------------------------------------------

def test_diagnostics_single_censored_customer():
    d = core.churn_diagnostics([1.0], [False], [0])
    assert list(d) == ["n", "n_events", "overall_censoring_frac", "trust_gate_passed", "censoring_by_segment",
                       "covariate_balance", "propensity_overlap", "warnings"]
    assert (d["n"], d["n_events"], d["overall_censoring_frac"], d["trust_gate_passed"]) == (1, 0, 1.0, False)
    assert d["propensity_overlap"] is None and d["covariate_balance"] == []
    assert d["censoring_by_segment"] == [dict(group=0, n=1, n_events=0, n_censored=1, frac_censored=1.0)]
    assert d["warnings"] == [
        dict(category="censoring", severity="warning", message="Segment 0 has 100% censoring (1/1)"),
        dict(category="sample_size", severity="warning", message="Segment 0 has only 0 events (< 5)"),
        dict(category="censoring", severity="critical",
             message="Overall censoring is 100% \u2014 survival estimates may be unreliable"),
    ]


def test_diagnostics_thresholds_are_strict():
    # 10 customers, 9 censored (exactly 90%): no critical warning; segment 3 has 4 of 5 censored (80%).
    events = [True] + [False] * 9
    groups = [3, 3, 3, 3, 3, -1, -1, -1, -1, 2]
    d = core.churn_diagnostics([1.0] * 10, events, groups)
    assert d["trust_gate_passed"] is True
    assert [s["group"] for s in d["censoring_by_segment"]] == [-1, 2, 3]
    assert [w["message"] for w in d["warnings"]] == [
        "Segment -1 has 100% censoring (4/4)", "Segment -1 has only 0 events (< 5)",
        "Segment 2 has 100% censoring (1/1)", "Segment 2 has only 0 events (< 5)",
        "Segment 3 has only 1 events (< 5)"]


def test_balance_of_a_covariate_far_from_zero():
    # A covariate near 1e15 (an account number, a time in microseconds): its means were plain
    # sums, whose rounding (128 at 1e18) gave an SMD of 0.060 where it is 0.469.
    rng = np.random.default_rng(1)
    n = 1000
    treated = (rng.random(n) < 0.5).astype(int)
    col = 1e15 + np.round(rng.normal(size=n) * 8 + 4 * treated) / 8  # exact in doubles at 1e15
    d = core.churn_diagnostics([1.0] * n, [True] * n, [0] * n, treated=treated.tolist(),
                               covariates=[[v] for v in col])
    t = treated == 1
    dev = col - 1e15  # exact: the oracle's means and spreads carry no rounding of the offset
    sd = math.sqrt(0.5 * (dev[t].var(ddof=1) + dev[~t].var(ddof=1)))
    b = d["covariate_balance"][0]
    assert b["smd_raw"] == pytest.approx((dev[t].mean() - dev[~t].mean()) / sd, rel=1e-9)


def test_diagnostics_balance_and_overlap():
    rng = np.random.default_rng(3)
    n = 400
    x1 = rng.normal(size=n)
    x2 = rng.normal(size=n)
    treated = (rng.uniform(size=n) < 1 / (1 + np.exp(-1.5 * x1))).astype(int)
    cov = np.column_stack([x1, x2, np.where(treated == 1, 1.0, 0.0)]).tolist()
    cov = [r[:2] + [7.0] for r in cov]  # a constant column: pooled sd 0, SMD 0
    events = list(rng.uniform(size=n) < 0.5)
    d = core.churn_diagnostics([1.0] * n, events, [0] * n, treated=treated, covariates=cov, covariate_names=["x1"],
                               trim=0.5)
    bal = d["covariate_balance"]
    assert [b["name"] for b in bal] == ["x1", "covariate_2", "covariate_3"]
    t = treated == 1
    for j, b in enumerate(bal[:2]):
        col = np.asarray(cov)[:, j]
        sd = math.sqrt(0.5 * (col[t].var(ddof=1) + col[~t].var(ddof=1)))
        np.testing.assert_allclose(b["smd_raw"], (col[t].mean() - col[~t].mean()) / sd, rtol=1e-10)
        np.testing.assert_allclose([b["mean_treated"], b["mean_control"]], [col[t].mean(), col[~t].mean()],
                                   rtol=1e-12)
    assert bal[2]["smd_raw"] == 0.0
    smd = bal[0]["smd_raw"]
    assert d["warnings"] == [dict(category="balance", severity="warning",
                                  message="x1: SMD = %.3f (> 0.25 threshold)" % smd)]
    ov = d["propensity_overlap"]
    assert ov["trim"] == 0.5 and ov["n_trimmed_low"] + ov["n_trimmed_high"] == n
    # All scores equal: range 0, an overlap warning reading 0.000.
    d = core.churn_diagnostics([1.0] * 6, [True] * 6, [0] * 6, treated=b"\x01\x00\x01\x00\x01\x00", covariates=[[]] * 6)
    assert d["propensity_overlap"] is None
    d = core.churn_diagnostics([1.0] * 6, [True] * 6, [0] * 6, treated=[1, 0, 1, 0, 1, 0], covariates=[[1.0]] * 6)
    assert d["warnings"][-1]["message"] == ("Propensity score range is narrow (0.000), may indicate weak confounders "
                                            "or near-deterministic treatment")
    with pytest.raises(ValueError) as info:
        core.churn_diagnostics([1.0] * 2, [True] * 2, [0] * 2, treated=[2, 0], covariates=[[1.0], [2.0]])
    assert str(info.value) == "churn_diagnostics failed: Validation error: y must contain only 0/1 values"
    assert core.churn_diagnostics([1.0] * 2, [True] * 2, [0] * 2, treated=[2, 0])["propensity_overlap"] is None


def test_diagnostics_balance_of_a_covariate_far_from_zero():
    """A covariate of 1.7e9 + N(0, 1) + 0.5 treated: the one-pass variance (sum of squares minus
    the squared sum) cancels to 0 at this offset, which gave an SMD of 0 and no warning."""
    rng = np.random.default_rng(11)
    n = 600
    treated = (np.arange(n) % 2).astype(int)
    x = 1.7e9 + rng.normal(size=n) + 0.5 * treated
    d = core.churn_diagnostics([1.0] * n, [True] * n, [0] * n, treated=treated.tolist(), covariates=x[:, None].tolist(),
                               covariate_names=["signup_epoch"])
    t = treated == 1
    sd = math.sqrt(0.5 * (x[t].var(ddof=1) + x[~t].var(ddof=1)))
    want = (x[t].mean() - x[~t].mean()) / sd
    b = d["covariate_balance"][0]
    assert b["smd_raw"] == pytest.approx(want, rel=1e-6) and b["smd_raw"] > 0.25
    assert any(w["message"].startswith("signup_epoch: SMD = ") for w in d["warnings"])


def test_diagnostics_arguments():
    with pytest.raises(TypeError, match="treated"):
        core.churn_diagnostics([1.0], [True], [0], treated=None)
    with pytest.raises(ValueError) as info:
        core.churn_diagnostics([], [], [])
    assert str(info.value) == "churn_diagnostics failed: Validation error: times must be non-empty"
    with pytest.raises(ValueError) as info:
        core.churn_diagnostics([1.0], [True], [0, 1])
    assert str(info.value) == "churn_diagnostics failed: Validation error: all arrays must have the same length"
    # As in churn_uplift_survival: a NaN trim counted no propensity as trimmed.
    with pytest.raises(ValueError) as info:
        core.churn_diagnostics([1.0, 2.0], [True, True], [0, 1], treated=[0, 1], covariates=[[0.1], [0.9]],
                               trim=float("nan"))
    assert str(info.value) == "churn_diagnostics failed: Validation error: trim must not be NaN"
    assert core.churn_diagnostics.__doc__.splitlines()[0] == (
        "churn_diagnostics(times, events, groups, *, treated=..., covariates=..., covariate_names=..., trim=0.01) "
        "-> dict")


# ---- bootstrap -----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def small():
    d = core.churn_generate_data(n_customers=150, seed=5)
    x = [[row[2], float(t)] for row, t in zip(d["covariates"], d["treated"])]
    return d["times"], d["events"], x


def test_bootstrap_percentile_and_bca(small):
    times, events, x = small
    r = core.churn_bootstrap_hr(times, events, x, ["usage", "treated"], n_bootstrap=50, seed=9)
    assert list(r) == ["names", "hr_point", "hr_ci_lower", "hr_ci_upper", "n_bootstrap", "n_jackknife_requested",
                       "n_jackknife_attempted", "n_converged", "elapsed_s", "ci_method_requested",
                       "ci_method_effective", "ci_diagnostics"]
    assert r["names"] == ["usage", "treated"] and r["n_bootstrap"] == 50 and r["n_converged"] == 50
    assert (r["n_jackknife_requested"], r["n_jackknife_attempted"]) == (0, 0)
    assert r["ci_method_requested"] == "percentile" and r["ci_method_effective"] == ["percentile"] * 2
    point = core.churn_risk_model(times, events, x, ["usage", "treated"])
    assert r["hr_point"] == point["hazard_ratios"]
    dg = r["ci_diagnostics"][0]
    assert list(dg) == ["requested_method", "effective_method", "z0", "acceleration", "alpha_low", "alpha_high",
                        "alpha_low_adj", "alpha_high_adj", "n_bootstrap", "n_jackknife", "fallback_reason"]
    assert dg["z0"] is None and dg["fallback_reason"] is None and dg["n_jackknife"] == 0
    assert dg["alpha_low"] == pytest.approx(0.025, rel=1e-14)
    for lo, hi, p in zip(r["hr_ci_lower"], r["hr_ci_upper"], r["hr_point"]):
        assert lo < p < hi
    b = core.churn_bootstrap_hr(times, events, x, ["usage", "treated"], n_bootstrap=50, seed=9,
                                ci_method="  BCa\u2003", n_jackknife=200)
    assert b["ci_method_requested"] == "bca" and b["ci_method_effective"] == ["bca", "bca"]
    assert (b["n_jackknife_requested"], b["n_jackknife_attempted"]) == (150, 150)
    for dg in b["ci_diagnostics"]:
        assert dg["effective_method"] == "bca" and dg["n_jackknife"] == 150 and dg["z0"] is not None


def test_bootstrap_same_result_on_one_and_eight_threads():
    code = """
        import json, korvalis._core as core
        core.set_threads({threads})
        d = core.churn_generate_data(n_customers=120, seed=2)
        x = [[row[2], row[3]] for row in d["covariates"]]
        r = core.churn_bootstrap_hr(d["times"], d["events"], x, ["u", "s"], n_bootstrap=40, seed=4,
                                    ci_method="bca", n_jackknife=30)
        r.pop("elapsed_s")
        print(json.dumps(r, sort_keys=True).replace(" ", ""))
    """
    one = run_fresh(code.format(threads=1))
    eight = run_fresh(code.format(threads=8))
    assert one == eight


def test_bootstrap_neighbouring_seeds_share_no_replicate(small):
    # Replicate b of seed s was drawn from seed s + b, so seeds 0 and 1 shared 29 of their 30
    # replicates and gave the same percentile intervals; independent replicates move every end.
    times, events, x = small
    ends = [core.churn_bootstrap_hr(times, events, x, ["a", "b"], n_bootstrap=30, seed=seed)
            for seed in (0, 1)]
    for key in ("hr_ci_lower", "hr_ci_upper"):
        for a, b in zip(ends[0][key], ends[1][key]):
            assert a != b


def test_bootstrap_fallbacks(small):
    times, events, x = small
    r = core.churn_bootstrap_hr(times, events, x, ["a", "b"], n_bootstrap=20, ci_method="bca", n_jackknife=2)
    for dg in r["ci_diagnostics"]:
        assert dg["effective_method"] == "percentile" and dg["z0"] is None
        assert dg["fallback_reason"] == "insufficient jackknife convergence for BCa (need >=3, got 2)"
    # A column that is mostly zero: resamples without its non-zero rows cannot be refitted.
    sparse = [[row[0], 1.0 if i == 3 else 0.0] for i, row in enumerate(x)]
    with pytest.warns(RuntimeWarning, match="intervals are NaN"):
        r = core.churn_bootstrap_hr(times, events, sparse, ["a", "b"], n_bootstrap=30, seed=1)
    assert 2 <= r["n_converged"] < 30


@pytest.mark.parametrize("kwargs, message", [
    (dict(conf_level=1.5), "Validation error: conf_level must be in (0,1), got 1.5"),
    (dict(conf_level=0.0, n_bootstrap=1), "Validation error: conf_level must be in (0,1), got 0"),
    (dict(conf_level=float("nan")), "Validation error: conf_level must be in (0,1), got NaN"),
    (dict(n_bootstrap=1), "Validation error: n_bootstrap must be >= 2 for CI estimation, got 1"),
    (dict(covariates=[[]] * 150), "Validation error: covariates must have at least 1 column"),
    (dict(times=[]), "Validation error: times must be non-empty"),
    (dict(events=[False] * 150), "Validation error: need at least one event"),
    (dict(names=["a"]), "Validation error: names length (1) != covariate width (2)"),
    (dict(names=["a", "b", "c"]), "Validation error: names length (3) != covariate width (2)"),
])
def test_bootstrap_errors(small, kwargs, message):
    times, events, x = small
    args = dict(times=times, events=events, covariates=x, names=["a", "b"], n_bootstrap=10)
    args.update(kwargs)
    with pytest.raises(ValueError) as info:
        core.churn_bootstrap_hr(**args)
    assert str(info.value) == "churn_bootstrap_hr failed: " + message


def test_bootstrap_arguments(small):
    times, events, x = small
    with pytest.raises(ValueError) as info:
        core.churn_bootstrap_hr(times, events, x, ["a", "b"], ci_method=" boot ")
    assert str(info.value) == "invalid ci_method 'boot', expected 'percentile' or 'bca'"
    with pytest.raises(ValueError) as info:
        core.churn_bootstrap_hr(times, events, x, ["a", "b"], ci_method="  ")
    assert str(info.value) == "invalid ci_method '', expected 'percentile' or 'bca'"
    # White space is the Unicode White_Space property: U+001C is not, U+3000 is; only ASCII is lowered.
    for text, shown in [("\x1cbca", "\x1cbca"), ("\u3000PERCENTILE\u2029", None), ("BC\u00c1", "bc\u00c1")]:
        if shown is None:
            assert core.churn_bootstrap_hr(times, events, x, ["a", "b"], ci_method=text, n_bootstrap=3)["ci_method_requested"] == "percentile"
        else:
            with pytest.raises(ValueError) as info:
                core.churn_bootstrap_hr(times, events, x, ["a", "b"], ci_method=text)
            assert str(info.value) == "invalid ci_method '%s', expected 'percentile' or 'bca'" % shown
    with pytest.raises(OverflowError):
        core.churn_bootstrap_hr(times, events, x, ["a", "b"], seed=-1)
    with pytest.raises(TypeError, match="ci_method"):
        core.churn_bootstrap_hr(times, events, x, ["a", "b"], ci_method=None)
    with pytest.raises(ValueError, match=r"^churn_bootstrap_hr failed: Validation error: n_bootstrap = "
                                         r"1152921504606846976 needs about"):
        core.churn_bootstrap_hr(times, events, x, ["a", "b"], n_bootstrap=2**60)


# ---- bootstrap replicates that fail to refit -------------------------------------------------

M32 = 0xFFFFFFFF


def _chacha12_words(seed, stream):
    """The words of the resampling stream, written out here: ChaCha with 12 rounds, a 64-bit
    block counter and a 64-bit stream number, its key drawn from PCG32 seeded with `seed`."""
    def rotl(v, c):
        return ((v << c) & M32) | (v >> (32 - c))

    def quarter(x, a, b, c, d):
        x[a] = (x[a] + x[b]) & M32; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & M32; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & M32; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & M32; x[b] = rotl(x[b] ^ x[c], 7)

    key, state = [], seed
    for _ in range(8):
        state = (state * 6364136223846793005 + 11634580027462260723) % 2**64
        word, rot = (((state >> 18) ^ state) >> 27) & M32, state >> 59
        key.append(((word >> rot) | (word << (32 - rot))) & M32)
    block = 0
    while True:
        start = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574, *key, block & M32, block >> 32,
                 stream & M32, stream >> 32]
        x = list(start)
        for _ in range(6):
            for a, b, c, d in ((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15),
                               (0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14)):
                quarter(x, a, b, c, d)
        yield from ((u + v) & M32 for u, v in zip(x, start))
        block += 1


def _resample_rows(seed, b, n):
    """Rows of resample b: unbiased draws from [0, n) by a widening multiply with one correction."""
    words = _chacha12_words(seed, b)
    rows = []
    for _ in range(n):
        m = next(words) * n
        row, low = m >> 32, m & M32
        if low > 2**32 - n and low + ((next(words) * n) >> 32) > M32:
            row += 1
        rows.append(row)
    return rows


def _lifelines_hr(times, events, x, rows, step_size=None):
    """Hazard ratios of lifelines' Cox fit (Efron ties) on the given rows; None when it fails."""
    import pandas as pd
    from lifelines import CoxPHFitter
    from lifelines.exceptions import ConvergenceError
    from lifelines.utils import ConvergenceWarning
    frame = pd.DataFrame([[times[i], events[i], *x[i]] for i in rows],
                         columns=["t", "e"] + ["x%d" % j for j in range(len(x[0]))])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        warnings.simplefilter("error", ConvergenceWarning)
        try:
            fit = CoxPHFitter().fit(frame, "t", "e", fit_options={"step_size": step_size} if step_size else None)
        except (ConvergenceError, ConvergenceWarning):
            return None
    return np.exp(fit.params_.to_numpy())


EIGHT_T = [0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0, 8.0]
EIGHT_E = [True, False, True, True, False, True, True, False]
EIGHT_X = [[0.1, 1.0], [0.5, -0.3], [-0.7, 0.2], [1.1, 0.4], [0.3, -1.2], [-0.2, 0.8], [0.9, 0.1], [-1.0, -0.5]]


def test_bootstrap_of_separated_resamples_is_nan_with_a_warning():
    # Eight customers, ten resamples: eight of them are separated (lifelines stops with a
    # convergence warning at hazard ratios of 1e-8 or 1e10 and beyond), so the ratio's
    # bootstrap distribution runs off to both ends. Only the two resamples that refit were
    # kept, and their percentile interval, [0.64, 0.75], did not even hold the estimate 1.20.
    peer = [_lifelines_hr(EIGHT_T, EIGHT_E, EIGHT_X, _resample_rows(42, b, 8)) for b in range(10)]
    assert sum(v is not None for v in peer) == 2
    with pytest.warns(RuntimeWarning) as caught:
        r = core.churn_bootstrap_hr(EIGHT_T, EIGHT_E, EIGHT_X, ["a", "b"], n_bootstrap=10, seed=42)
    assert r["n_converged"] == 2
    np.testing.assert_allclose(sorted(v[0] for v in peer if v is not None), [0.6350651, 0.7526112], rtol=1e-4)
    assert all(math.isnan(v) for v in r["hr_ci_lower"] + r["hr_ci_upper"])
    assert [str(w.message) for w in caught] == [
        "churn_bootstrap_hr: only 2 of 10 bootstrap resamples converged; a 0.95 interval needs at least 10 "
        "(a failed resample may lie in either tail), so 2 of 2 intervals are NaN"]


@pytest.fixture(scope="module")
def rare():
    # A column that is 1 on five of sixty customers: a resample without any of them leaves its
    # coefficient without information (a closed-form failure), about one resample in sixty.
    d = core.churn_generate_data(n_customers=60, seed=5)
    x = [[row[2], 1.0 if i % 12 == 0 else 0.0] for i, row in enumerate(d["covariates"])]
    return d["times"], d["events"], x


def test_bootstrap_interval_bounds_every_value_of_the_failed_resamples(rare):
    # Seed 10 draws two resamples whose only rare customer churns first: the rare column
    # separates the events, and lifelines stops with a convergence warning. The interval is the
    # percentile interval of all 60 resamples whatever those two would give: lifelines' ratios
    # on the other 58, with the two put below them all for the lower end and above for the
    # upper. Dropping them gave the interval of the 58 alone, narrower at both ends.
    times, events, x = rare
    # lifelines' default step overshoots on some resamples whose maximum exists; a shorter one reaches it.
    fits = [_lifelines_hr(times, events, x, _resample_rows(10, b, len(times)), step_size=0.3) for b in range(60)]
    assert [b for b, v in enumerate(fits) if v is None] == [18, 52]
    peer = np.array([v for v in fits if v is not None])
    for method in ("percentile", "bca"):
        r = core.churn_bootstrap_hr(times, events, x, ["u", "rare"], n_bootstrap=60, seed=10, conf_level=0.9,
                                    ci_method=method)
        assert r["n_converged"] == 58 and r["ci_method_effective"] == ["percentile"] * 2
        for k in range(2):
            lo = np.quantile(np.r_[peer[:, k], [0.0, 0.0]], 0.05)
            hi = np.quantile(np.r_[peer[:, k], [np.inf, np.inf]], 0.95)
            assert r["hr_ci_lower"][k] == pytest.approx(lo, rel=1e-5)
            assert r["hr_ci_upper"][k] == pytest.approx(hi, rel=1e-5)
            assert r["hr_ci_lower"][k] < np.quantile(peer[:, k], 0.05)
            if method == "bca":
                assert r["ci_diagnostics"][k]["fallback_reason"] == (
                    "2 of 60 resamples have no finite positive hazard ratio; BCa needs all of them")
    # A 90% interval of 60 resamples has floor(59 * 0.05) = 2 beyond each end: seed 7 draws
    # three resamples without the rare rows (no information on its coefficient), and one of
    # them could be an end.
    assert sum(not any(x[i][1] for i in _resample_rows(7, b, len(times))) for b in range(60)) == 3
    with pytest.warns(RuntimeWarning, match=r"only 57 of 60 bootstrap resamples converged; a 0\.9 interval "
                                            r"needs at least 58 .*, so 2 of 2 intervals are NaN$"):
        r = core.churn_bootstrap_hr(times, events, x, ["u", "rare"], n_bootstrap=60, seed=7, conf_level=0.9)
    assert all(math.isnan(v) for v in r["hr_ci_lower"] + r["hr_ci_upper"])
