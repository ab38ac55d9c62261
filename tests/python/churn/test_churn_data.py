"""Churn ingestion, synthetic data, retention, cohort tables and segment comparison against
lifelines (Kaplan-Meier, log-rank tests, Cox recovery of the generator's hazard ratios) and
statsmodels' multipletests, plus the hand-worked cases of the life table and corrections."""
import math

import numpy as np
import pytest

import korvalis._core as core

lifelines = pytest.importorskip("lifelines")
from lifelines import CoxPHFitter, KaplanMeierFitter  # noqa: E402
from lifelines.datasets import load_rossi  # noqa: E402
from lifelines.statistics import multivariate_logrank_test, pairwise_logrank_test  # noqa: E402
from statsmodels.stats.multitest import multipletests  # noqa: E402


@pytest.fixture(scope="module")
def rossi():
    df = load_rossi()
    return {
        "times": df["week"].astype(float).tolist(),
        "events": [bool(v) for v in df["arrest"]],
        "groups": (df["prio"].clip(upper=3)).astype(int).tolist(),  # 0, 1, 2, 3+ prior convictions
        "x": df[["fin", "age", "race", "wexp", "mar", "paro", "prio"]].astype(float).values.tolist(),
        "names": ["fin", "age", "race", "wexp", "mar", "paro", "prio"],
        "fin": df["fin"].astype(int).tolist(),
    }


# ---- ingestion -----------------------------------------------------------------------------

def test_ingest_drops_censors_and_warns():
    nan, inf = float("nan"), float("inf")
    times = [1.0, 0.0, -0.0, -1.5, nan, inf, 1e-300, 12.0, 12.5, 2.0, 3.0, 4.0]
    events = [True] * len(times)
    treated = [0] * 9 + [2, 1, 0]
    cov = [[1.0, 2.0]] * len(times)
    cov = [list(r) for r in cov]
    cov[11] = [float("inf"), 0.0]
    r = core.churn_ingest(times, events, groups=list(range(len(times))), treated=bytes(treated), covariates=cov,
                          covariate_names=["a", "b"], observation_end=12.0)
    assert list(r) == ["n", "n_events", "times", "events", "groups", "treated", "covariates", "covariate_names",
                       "n_dropped", "warnings"]
    assert r["times"] == [1.0, 1e-300, 12.0, 12.0, 3.0]
    assert r["events"] == [True, True, True, False, True]
    assert r["groups"] == [0, 6, 7, 8, 10]  # input positions survive the drops
    assert r["treated"] == [0, 0, 0, 0, 1]
    assert r["n"] == 5 and r["n_events"] == 4 and r["n_dropped"] == 7
    assert r["covariates"] == [[1.0, 2.0]] * 5
    assert r["warnings"] == ["7 rows dropped (invalid time, NaN covariate, or bad treated value)"]
    # A NaN observation end censors nothing.
    r = core.churn_ingest([5.0, 50.0], [True, True], observation_end=float("nan"))
    assert r["events"] == [True, True] and r["covariates"] == [] and r["treated"] == [0, 0]


def test_ingest_row_width_is_the_first_rows():
    r = core.churn_ingest([1.0, 2.0, 3.0], [True, True, True], covariates=[[1.0], [1.0, 2.0], [3.0]])
    assert r["times"] == [1.0, 3.0] and r["n_dropped"] == 1


@pytest.mark.parametrize("kwargs, message", [
    (dict(times=[], events=[True, False]), "no rows in input data"),
    (dict(times=[1.0, 2, 3, 4], events=[True] * 3), "mapping config error: events length (3) != times length (4)"),
    (dict(times=[1.0], events=[True], groups=[]), "mapping config error: groups length (0) != times length (1)"),
    (dict(times=[1.0], events=[True], treated=[0, 1]), "mapping config error: treated length (2) != times length (1)"),
    (dict(times=[1.0], events=[True], covariates=[[1.0], [2.0]]),
     "mapping config error: covariates length (2) != times length (1)"),
    (dict(times=[1.0], events=[True], covariate_names=["a", "b"]),
     "mapping config error: covariate_names length (2) != covariate width (0)"),
    (dict(times=[-1.0, float("nan")], events=[True, True]), "no rows in input data"),
    (dict(times=[1.0, 2.0], events=[False, False]),
     "all events are censored \u2014 no churn events found"),
])
def test_ingest_errors(kwargs, message):
    times, events = kwargs.pop("times"), kwargs.pop("events")
    with pytest.raises(ValueError) as info:
        core.churn_ingest(times, events, **kwargs)
    assert str(info.value) == "churn_ingest failed: " + message


def test_ingest_conversions():
    with pytest.raises(TypeError, match="covariates"):
        core.churn_ingest([1.0], [True], covariates=None)
    with pytest.raises(TypeError, match="events"):
        core.churn_ingest([1.0, 2.0], [1, 0])
    with pytest.raises(TypeError, match="times"):
        core.churn_ingest("12", [True, False])
    with pytest.raises(OverflowError, match=r"^argument 'treated': item 0: out of range integral type conversion attempted$"):
        core.churn_ingest([1.0], [True], treated=[256])


# ---- synthetic data ------------------------------------------------------------------------

def test_generate_defaults_and_reproducibility():
    a = core.churn_generate_data()
    assert list(a) == ["n", "n_events", "times", "events", "groups", "treated", "covariates", "covariate_names",
                       "plan", "region", "cohort", "usage_score"]
    assert a["n"] == 2000 and len(a["times"]) == 2000
    assert a["covariate_names"] == ["plan_basic", "plan_premium", "usage_score", "support_tickets"]
    assert a == core.churn_generate_data()
    assert a["groups"] == a["plan"]
    assert set(a["cohort"]) == set(range(6)) and set(a["region"]) == {0, 1, 2}
    for t, e, row, plan in zip(a["times"], a["events"], a["covariates"], a["plan"]):
        assert t <= 24.0 and (e or t == 24.0)
        assert row[:2] == [float(plan == 1), float(plan == 2)] and row[3] in (0.0, 1.0, 2.0, 3.0, 4.0)
    b = core.churn_generate_data(n_customers=50, treatment_fraction=0.0, n_cohorts=1, seed=3)
    assert b["treated"] == [0] * 50 and b["cohort"] == [0] * 50
    assert core.churn_generate_data(n_customers=50, treatment_fraction=1.0, seed=3)["treated"] == [1] * 50


@pytest.mark.parametrize("kwargs, message", [
    (dict(n_customers=0, max_time=-1.0), "n_customers must be > 0"),
    (dict(n_cohorts=0), "n_cohorts must be > 0"),
    (dict(max_time=-1.0), "max_time must be > 0"),
    (dict(max_time=float("nan")), "max_time must be > 0"),
    (dict(treatment_fraction=1.5), "treatment_fraction must be in [0, 1]"),
])
def test_generate_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        core.churn_generate_data(**kwargs)
    assert str(info.value) == "churn_generate_data failed: Validation error: " + message


def test_generate_refuses_impossible_sizes():
    with pytest.raises(ValueError, match=r"^churn_generate_data failed: Validation error: n_customers = "
                                         r"1152921504606846976 needs about"):
        core.churn_generate_data(n_customers=2**60)
    with pytest.raises(OverflowError):
        core.churn_generate_data(n_customers=-1)


def test_generator_recovers_its_hazard_ratios():
    # lifelines' Cox fit of 20,000 generated customers recovers 0.65, 0.40, 0.80 and 0.70.
    d = core.churn_generate_data(n_customers=20000, seed=7)
    import pandas as pd

    x = np.asarray(d["covariates"])
    df = pd.DataFrame({"T": d["times"], "E": d["events"], "plan_basic": x[:, 0], "plan_premium": x[:, 1],
                       "usage_score": x[:, 2], "treated": d["treated"]})
    cph = CoxPHFitter().fit(df, "T", "E")
    truth = {"plan_basic": 0.65, "plan_premium": 0.40, "usage_score": 0.80, "treated": 0.70}
    for name, hr in truth.items():
        beta, se = cph.params_[name], cph.standard_errors_[name]
        assert abs(beta - math.log(hr)) < 3.0 * se, (name, math.exp(beta), hr)


# ---- retention -----------------------------------------------------------------------------

def km_oracle(times, events):
    kmf = KaplanMeierFitter().fit(times, events)
    sf = kmf.survival_function_
    event_times = sorted({t for t, e in zip(times, events) if e})
    surv = [float(sf.loc[t].iloc[0]) for t in event_times]
    median = kmf.median_survival_time_
    return event_times, surv, (None if math.isinf(median) else float(median))


@pytest.mark.parametrize("form", ["lists", "tuples", "arrays", "strided arrays"])
def test_retention_equals_lifelines(rossi, form):
    columns = rossi["times"], rossi["events"], rossi["groups"]
    if form == "tuples":
        columns = tuple(tuple(c) for c in columns)
    elif form == "arrays":
        columns = np.asarray(columns[0], dtype=float), np.asarray(columns[1], dtype=bool), np.asarray(columns[2])
    elif form == "strided arrays":
        columns = tuple(np.repeat(np.asarray(c), 2)[::2] for c in columns)
    r = core.churn_retention(*columns)
    assert list(r) == ["overall", "by_group", "log_rank"]
    t, s, med = km_oracle(rossi["times"], rossi["events"])
    assert r["overall"]["time"] == t
    np.testing.assert_allclose(r["overall"]["survival"], s, rtol=1e-12)
    assert r["overall"]["median"] == med
    assert [g["group"] for g in r["by_group"]] == [0, 1, 2, 3]
    g = np.asarray(rossi["groups"])
    for entry in r["by_group"]:
        idx = g == entry["group"]
        tt = list(np.asarray(rossi["times"])[idx])
        ee = list(np.asarray(rossi["events"])[idx])
        t, s, med = km_oracle(tt, ee)
        assert list(entry) == ["group", "n", "n_events", "median", "time", "survival"]
        assert entry["n"] == len(tt) and entry["n_events"] == sum(ee)
        assert entry["time"] == t
        np.testing.assert_allclose(entry["survival"], s, rtol=1e-12)
        assert entry["median"] == med  # None: these segments never fall to one half
    lr = multivariate_logrank_test(rossi["times"], rossi["groups"], rossi["events"])
    assert r["log_rank"]["df"] == 3
    np.testing.assert_allclose(r["log_rank"]["chi_squared"], lr.test_statistic, rtol=1e-10)
    np.testing.assert_allclose(r["log_rank"]["p_value"], lr.p_value, rtol=1e-8)


@pytest.mark.parametrize("n, n_groups", [(60, 2), (4000, 9), (20000, 300)])
def test_retention_segments_equal_their_own_estimates(n, n_groups):
    # All curves come from one walk over the sorted rows; each must be the estimate of its
    # own rows exactly, with heavy ties and -0.0 tied with 0.0 (a segment whose first row in
    # the tie is 0.0 keeps 0.0).
    rng = np.random.default_rng(n)
    t = np.round(rng.exponential(3.0, n), 1)
    t[rng.random(n) < 0.05] = 0.0
    t[rng.random(n) < 0.05] = -0.0
    e = rng.random(n) < 0.6
    g = rng.integers(-5, n_groups - 5, n)
    r = core.churn_retention(t.tolist(), e.tolist(), g.tolist())
    for entry, label in zip(r["by_group"], np.unique(g)):
        m = g == label
        km = core.kaplan_meier(t[m].tolist(), e[m].tolist())
        assert entry["group"] == label
        assert (entry["n"], entry["n_events"], entry["median"]) == (km["n"], km["n_events"], km["median"])
        assert [math.copysign(1.0, x) for x in entry["time"]] == [math.copysign(1.0, x) for x in km["time"]]
        assert entry["time"] == km["time"] and entry["survival"] == km["survival"]
    km = core.kaplan_meier(t.tolist(), e.tolist())
    assert r["overall"]["time"] == km["time"] and r["overall"]["survival"] == km["survival"]
    lr = core.log_rank_test(t.tolist(), e.tolist(), g.tolist())
    assert r["log_rank"] == {k: lr[k] for k in ("chi_squared", "df", "p_value")}
    # A segment's step times are the overall curve's float objects (a zero of the other
    # sign excepted).
    shared = {id(x) for x in r["overall"]["time"]}
    assert all(id(x) in shared for entry in r["by_group"] for x in entry["time"] if x != 0.0)


def test_retention_errors_and_label_order():
    with pytest.raises(ValueError) as info:
        core.churn_retention([1.0, 2.0], [True, False], [4, 4])
    assert str(info.value) == "churn_retention failed: Validation error: log-rank test requires at least 2 groups"
    with pytest.raises(ValueError, match=r"^churn_retention failed: Validation error: conf_level must be in \(0, 1\)$"):
        core.churn_retention([1.0, 2.0], [True, False], [4, 5], conf_level=1.0)
    with pytest.raises(TypeError) as info:
        core.churn_retention(np.ones(2), np.array([1, 0]), np.array([0, 1]))
    assert str(info.value) == "argument 'events': item 0: expected bool, got int64"
    with pytest.raises(ValueError) as info:
        core.churn_retention(np.array([1.0, np.nan]), np.array([True, False]), np.array([0, 1]))
    assert str(info.value) == "churn_retention failed: Validation error: times must be finite and >= 0"
    r = core.churn_retention([1.0, 2.0, 3.0, 4.0], [True, True, False, True], [10, -3, 2, 10])
    assert [g["group"] for g in r["by_group"]] == [-3, 2, 10]
    assert r["by_group"][1]["median"] is None and r["by_group"][1]["time"] == []


# The cohort table and the diagnostics took a NaN or negative time that every other churn
# call refuses: the cohort table dropped the row from its periods (3 at risk of a cohort of 4)
# while it still counted in the cohort's total and events.
@pytest.mark.parametrize("bad", [math.nan, -1.0, math.inf])
@pytest.mark.parametrize("name, call", [
    ("churn_cohort_matrix", lambda t: core.churn_cohort_matrix(t, [True, False, True, True], [0, 1, 0, 1], [2.0, 4.0])),
    ("churn_diagnostics", lambda t: core.churn_diagnostics(t, [True, False, True, True], [0, 1, 0, 1])),
])
def test_cohort_matrix_and_diagnostics_refuse_a_time_that_is_not_finite_and_nonnegative(name, call, bad):
    with pytest.raises(ValueError) as info:
        call([1.0, 2.0, bad, 3.0])
    assert str(info.value) == name + " failed: Validation error: times must be finite and >= 0"
    call([1.0, 2.0, -0.0, 3.0])


def test_cohort_matrix_life_table():
    r = core.churn_cohort_matrix([3.0, 8.0, 15.0, 4.0], [True, False, False, True], [5, 5, 5, -1], [6.0, 12.0])
    assert list(r) == ["period_boundaries", "cohorts", "overall"]
    assert [c["cohort"] for c in r["cohorts"]] == [-1, 5]
    c5 = r["cohorts"][1]
    assert list(c5) == ["cohort", "n_total", "n_events", "periods"]
    assert (c5["n_total"], c5["n_events"]) == (3, 1)
    p0, p1 = c5["periods"]
    assert list(p0) == ["n_at_risk", "n_events", "n_censored", "retention_rate", "cumulative_retention"]
    assert (p0["n_at_risk"], p0["n_events"], p0["n_censored"]) == (3, 1, 0)
    assert p0["retention_rate"] == pytest.approx(2 / 3, rel=1e-15)
    assert (p1["n_at_risk"], p1["n_events"], p1["n_censored"]) == (2, 0, 1)
    assert p1["retention_rate"] == 1.0 and p1["cumulative_retention"] == pytest.approx(2 / 3, rel=1e-15)
    assert r["overall"]["cohort"] == -1 and r["overall"]["n_total"] == 4
    c_minus = r["cohorts"][0]["periods"]
    assert c_minus[0]["retention_rate"] == 0.0 and math.isnan(c_minus[1]["retention_rate"])
    assert c_minus[1]["cumulative_retention"] == 0.0
    for args, message in [
        (([], [], [], [1.0]), "times must be non-empty"),
        (([1.0], [True, False], [0], []), "all arrays must have the same length"),
        (([1.0], [True], [0], []), "period_boundaries must be non-empty"),
        # A period runs from the boundary before it (0 for the first): out of order, NaN or not
        # above 0, a boundary made periods that count nothing and report a retention of 1.
        (([1.0, 2.0], [True] * 2, [0] * 2, [3.0, 1.0]),
         "period_boundaries must be finite, positive and strictly increasing: entry 1 is 1"),
        (([1.0, 2.0], [True] * 2, [0] * 2, [1.0, 1.0]),
         "period_boundaries must be finite, positive and strictly increasing: entry 1 is 1"),
        (([1.0, 2.0], [True] * 2, [0] * 2, [float("nan")]),
         "period_boundaries must be finite, positive and strictly increasing: entry 0 is NaN"),
        (([1.0, 2.0], [True] * 2, [0] * 2, [0.0, 2.0]),
         "period_boundaries must be finite, positive and strictly increasing: entry 0 is 0"),
        (([1.0, 2.0], [True] * 2, [0] * 2, [1.0, float("inf")]),
         "period_boundaries must be finite, positive and strictly increasing: entry 1 is inf"),
    ]:
        with pytest.raises(ValueError) as info:
            core.churn_cohort_matrix(*args)
        assert str(info.value) == "churn_cohort_matrix failed: Validation error: " + message


def test_cohort_matrix_beyond_memory_is_refused_before_it_is_built():
    # A cell per cohort and period: 10^5 single-customer cohorts over 10^5 boundaries asked
    # for terabytes and met the out-of-memory killer. The child's address space may grow by
    # 1 GiB, so that a build that starts fails there and not on the machine.
    from conftest import run_limited
    got = run_limited("k.churn_cohort_matrix(t, [True] * n, list(range(n)), [0.001 * (i + 1) for i in range(n)])",
                      setup="n = 10**5; t = [1.0 + i / n for i in range(n)]")
    prefix = ("ValueError: churn_cohort_matrix failed: Validation error: (cohorts + 1) x period_boundaries = "
              "10000100000 needs about 3200032000000 bytes, more than the ")
    assert got.startswith(prefix) and got.endswith(" bytes of memory available"), got
    # A matrix that fits is built whole.
    r = core.churn_cohort_matrix([1.0, 2.0, 3.0], [True, False, True], [0, 1, 2], [0.5 * (i + 1) for i in range(1000)])
    assert len(r["cohorts"]) == 3 and all(len(c["periods"]) == 1000 for c in r["cohorts"])


# ---- segment comparison --------------------------------------------------------------------

@pytest.mark.parametrize("correction, sm_method", [("bonferroni", "bonferroni"), ("bh", "fdr_bh"),
                                                   ("benjamini_hochberg", "fdr_bh")])
def test_compare_equals_lifelines_and_statsmodels(rossi, correction, sm_method):
    r = core.churn_compare(rossi["times"], rossi["events"], rossi["groups"], correction=correction)
    assert r["correction_method"] == correction
    assert (r["n"], r["n_events"], r["overall_df"]) == (432, 114, 3)
    lr = multivariate_logrank_test(rossi["times"], rossi["groups"], rossi["events"])
    np.testing.assert_allclose(r["overall_chi_squared"], lr.test_statistic, rtol=1e-10)
    np.testing.assert_allclose(r["overall_p_value"], lr.p_value, rtol=1e-8)
    pw = pairwise_logrank_test(rossi["times"], rossi["groups"], rossi["events"]).summary
    pairs = [(a, b) for a in range(4) for b in range(a + 1, 4)]
    raw = [float(pw.loc[(a, b), "p"]) for a, b in pairs]
    adjusted = multipletests(raw, method=sm_method)[1]
    ours = {(p["group_a"], p["group_b"]): p for p in r["pairwise"]}
    assert sorted(ours) == pairs
    for (a, b), p_raw, p_adj in zip(pairs, raw, adjusted):
        o = ours[(a, b)]
        np.testing.assert_allclose(o["chi_squared"], pw.loc[(a, b), "test_statistic"], rtol=1e-10)
        np.testing.assert_allclose(o["p_value"], p_raw, rtol=1e-8)
        np.testing.assert_allclose(o["p_adjusted"], p_adj, rtol=1e-8, atol=1e-12)
        assert o["significant"] == (o["p_adjusted"] < 0.05)
    adj = [p["p_adjusted"] for p in r["pairwise"]]
    assert adj == sorted(adj)
    seg = r["segments"]
    assert [s["group"] for s in seg] == [0, 1, 2, 3]
    obs = lr.summary  # lifelines gives no per-group counts; observed events are the segment's events
    for s in seg:
        assert s["observed"] == s["n_events"]
    assert sum(s["expected"] for s in seg) == pytest.approx(114, rel=1e-12)


def test_compare_segment_without_events_and_errors():
    times = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0]
    events = [True, True, False, True, True, True, False, False, False]
    groups = [-1, -1, -1, 0, 0, 0, 5, 5, 5]
    r = core.churn_compare(times, events, groups, correction="bonferroni")
    assert sorted((p["group_a"], p["group_b"]) for p in r["pairwise"]) == [(-1, 0), (-1, 5), (0, 5)]
    for p in r["pairwise"]:
        if 5 in (p["group_a"], p["group_b"]):
            assert math.isnan(p["hazard_ratio_proxy"]) and p["median_diff"] is None
    assert r["segments"][2]["median"] is None
    with pytest.raises(ValueError) as info:
        core.churn_compare([1.0], [True], [0], correction="Bonferroni")
    assert str(info.value) == "unknown correction method 'Bonferroni'; use 'bonferroni' or 'benjamini_hochberg'"
    with pytest.raises(ValueError) as info:
        core.churn_compare([1.0, 2.0], [True], [0, 1])
    assert str(info.value) == "churn_compare failed: Validation error: all arrays must have the same length"
    with pytest.raises(ValueError) as info:
        core.churn_compare([1.0, 2.0], [True, True], [0, 0])
    assert str(info.value) == "churn_compare failed: Validation error: log-rank test requires at least 2 groups"
    # Each pairwise test is called significant against alpha: a NaN one called none of them.
    for alpha in (float("nan"), 0.0, 1.0, -0.5):
        with pytest.raises(ValueError) as info:
            core.churn_compare(times, events, groups, alpha=alpha)
        assert str(info.value) == "churn_compare failed: Validation error: alpha must be in (0, 1)"
