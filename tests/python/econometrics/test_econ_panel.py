"""panel_fe, did and event_study against linearmodels PanelOLS and statsmodels dummy-variable
OLS. Panel data: the Vella and Verbeek (1998) wage panel shipped with linearmodels (the first
150 of its 545 men, 1980-1987, so that the dummy regressions stay small)."""
import math

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm
from scipy import sparse
from scipy.sparse import linalg as sparse_linalg
from threadpoolctl import threadpool_limits
from linearmodels.datasets import wage_panel
from linearmodels.iv.absorbing import AbsorbingLS
from linearmodels.panel import PanelOLS

import korvalis._core as core
from exact_least_squares import exact_ols, ill_conditioned_designs

REGRESSORS = ["expersq", "married", "union", "hours"]


@pytest.fixture(autouse=True, scope="module")
def one_blas_thread():
    # The dummy-variable regressions are small; threaded BLAS on a busy machine only slows them.
    with threadpool_limits(1):
        yield


@pytest.fixture(scope="module")
def panel():
    d = wage_panel.load()
    d = d[d.nr.isin(d.nr.unique()[:150])].copy()
    d["hours"] = d["hours"] / 1000.0
    return d


def dummies(ids):
    codes = pd.factorize(np.asarray(ids))[0]
    return np.eye(codes.max() + 1)[codes]


def dummy_ols(d, two_way):
    """y on the regressors, one dummy per entity and (two-way) one per period but the first."""
    parts = [d[REGRESSORS].to_numpy(float), dummies(d.nr)]
    if two_way:
        parts.append(dummies(d.year)[:, 1:])
    return sm.OLS(d.lwage.to_numpy(), np.column_stack(parts))


def ours(d, two_way, **kw):
    return core.panel_fe(d.lwage.to_numpy(), d[REGRESSORS].to_numpy(float).ravel(), d.nr.to_numpy(np.uint64),
                         len(REGRESSORS), time_ids=d.year.to_numpy(np.uint64) if two_way else None, **kw)


def peer(d, two_way):
    p = d.set_index(["nr", "year"])
    return PanelOLS(p.lwage, p[REGRESSORS], entity_effects=True, time_effects=two_way).fit()


@pytest.mark.parametrize("two_way, unbalanced", [(False, False), (True, False), (False, True), (True, True)])
def test_panel_fe_matches_panelols_and_dummy_ols(panel, two_way, unbalanced):
    d = panel
    if unbalanced:
        d = d.sample(frac=0.8, random_state=7).sort_index()
    r = ours(d, two_way)
    rtol = 1e-6 if (two_way and unbalanced) else 1e-8
    np.testing.assert_allclose(r["coefficients"], peer(d, two_way).params, rtol=rtol)

    n, p = len(d), len(REGRESSORS)
    n_ent, n_per = d.nr.nunique(), d.year.nunique()
    assert (r["n_obs"], r["n_entities"], r["n_regressors"]) == (n, n_ent, p)
    assert r["n_time_periods"] == (n_per if two_way else 0)
    assert r["df_absorbed"] == (n_ent + n_per - 1 if two_way else n_ent)
    m = dummy_ols(d, two_way)
    plain = m.fit()
    clus = m.fit(cov_type="cluster", cov_kwds={"groups": pd.factorize(d.nr)[0]})
    # One factor spends L parameters, as the dummy regression and PanelOLS do (n - L - p residual
    # degrees of freedom); L - 1 gave errors sqrt((n - L - p) / (n - L + 1 - p)) of theirs.
    np.testing.assert_allclose(r["se_ols"], plain.bse[:p], rtol=rtol if two_way else 1e-8)
    np.testing.assert_allclose(r["se_cluster"], clus.bse[:p], rtol=rtol if two_way else 1e-8)
    np.testing.assert_allclose(r["se_ols"], peer(d, two_way).std_errors.to_numpy(), rtol=rtol if two_way else 1e-8)
    np.testing.assert_allclose(r["rss"], plain.ssr, rtol=1e-8)


def chain_panel(n_links, seed=2):
    """Entity i is seen twice in period i and twice in period i + 1: the two factors connect
    only along a chain, so demeaning by alternating projections crawls."""
    rng = np.random.default_rng(seed)
    n = 4 * n_links
    ent = np.repeat(np.arange(n_links), 4)
    tim = ent + np.tile([0, 0, 1, 1], n_links)
    b = np.cumsum(rng.normal(size=n_links + 1)) * 5
    x = rng.normal(size=n) + 0.3 * b[tim]
    y = 1.5 * x + 5 * rng.normal(size=n_links)[ent] + b[tim] + rng.normal(size=n)
    return ent, tim, x, y


def sparse_dummy_solve(y, regressors, ent, tim):
    """The exact dummy-variable fit: sparse normal equations solved directly."""
    n = len(y)
    rows = np.arange(n)
    e = sparse.csr_matrix((np.ones(n), (rows, ent)))
    t = sparse.csr_matrix((np.ones(n), (rows, tim)))[:, 1:]
    d = sparse.hstack([sparse.csr_matrix(regressors), e, t]).tocsc()
    beta = sparse_linalg.spsolve((d.T @ d).tocsc(), d.T @ y)
    return beta[: regressors.shape[1]], float(np.sum((y - d @ beta) ** 2))


def test_panel_fe_exact_on_a_weakly_connected_panel():
    ent, tim, x, y = chain_panel(1000)
    r = core.panel_fe(y, x, ent.astype(np.uint64), 1, time_ids=tim.astype(np.uint64))
    beta, rss = sparse_dummy_solve(y, x[:, None], ent, tim)
    np.testing.assert_allclose(r["coefficients"], beta, rtol=1e-9)
    np.testing.assert_allclose(r["rss"], rss, rtol=1e-9)
    frame = pd.DataFrame({"e": pd.Categorical(ent), "t": pd.Categorical(tim)})
    absorbed = AbsorbingLS(y, x[:, None], absorb=frame).fit(method="lsmr")
    np.testing.assert_allclose(r["coefficients"], absorbed.params, rtol=1e-7)


def hub_panel(hub_periods, seed=3):
    """Entity 0 is seen once in each of `hub_periods` periods, and more entities than periods
    twice each: every pair of periods meets in entity 0, so the periods' normal equations are dense."""
    rng = np.random.default_rng(seed)
    others = hub_periods + 1
    ent = np.concatenate([np.zeros(hub_periods, int), np.repeat(1 + np.arange(others), 2)])
    tim = np.concatenate([np.arange(hub_periods), rng.integers(0, hub_periods, 2 * others)])
    x = rng.normal(size=len(ent)) + 0.01 * tim
    y = 0.7 * x + rng.normal(size=len(ent))
    return ent, tim, x, y


@pytest.mark.parametrize("shape, two_way, road", [
    ("chain", False, "exact"),
    ("chain", True, "direct"),
    # 4200 periods met in one entity: 8.8e6 terms in the periods' normal equations, past what
    # the direct factor takes.
    ("hub", True, "iterative"),
])
def test_panel_fe_says_how_it_absorbed(shape, two_way, road):
    ent, tim, x, y = chain_panel(300) if shape == "chain" else hub_panel(4200)
    r = core.panel_fe(y, x, ent.astype(np.uint64), 1, time_ids=tim.astype(np.uint64) if two_way else None)
    assert r["absorption"] == road
    if two_way:
        beta, rss = sparse_dummy_solve(y, x[:, None], ent, tim)
        np.testing.assert_allclose(r["coefficients"], beta, rtol=1e-8)
        np.testing.assert_allclose(r["rss"], rss, rtol=1e-8)
    if shape == "hub":
        rel = np.random.default_rng(4).integers(-1, 2, len(y)).astype(np.int64)
        es = core.event_study(y, ent.astype(np.uint64), tim.astype(np.uint64), rel, -1, 1, -1, ent.astype(np.uint64))
        assert es["absorption"] == "iterative"


def test_panel_fe_within_r_squared_and_explicit_clusters(panel):
    r = ours(panel, False, cluster_ids=panel.year.to_numpy(np.uint64))
    pe = peer(panel, False)
    np.testing.assert_allclose(r["r_squared_within"], pe.rsquared_within, rtol=1e-10)
    m = dummy_ols(panel, False)
    clus = m.fit(cov_type="cluster", cov_kwds={"groups": pd.factorize(panel.year)[0]})
    np.testing.assert_allclose(r["se_cluster"], clus.bse[:len(REGRESSORS)], rtol=1e-8)
    # Default clusters are the entity ids; time_ids omitted and None agree.
    base = ours(panel, False)
    assert base == ours(panel, False, cluster_ids=panel.nr.to_numpy(np.uint64))
    y, x, ids = panel.lwage.to_numpy(), panel[REGRESSORS].to_numpy(float).ravel(), panel.nr.to_numpy(np.uint64)
    assert core.panel_fe(y, x, ids, 4) == core.panel_fe(y, x, ids, 4, time_ids=None) == base


def test_panel_fe_raw_ids_and_exact_fit():
    # Ids 1000 and 7 behave as 0 and 1; an outcome exactly explained leaves rss 0 and R^2 1.
    ent = [1000, 1000, 1000, 7, 7, 7]
    x = [0.0, 1.0, 3.0, 2.0, 5.0, 4.0]
    y = [2.0 * v + (10.0 if e == 7 else -3.0) for v, e in zip(x, ent)]
    a = core.panel_fe(y, x, ent, 1)
    b = core.panel_fe(y, x, [0, 0, 0, 1, 1, 1], 1)
    assert a == b
    assert a["coefficients"][0] == pytest.approx(2.0, rel=1e-14)
    assert a["rss"] < 1e-25 and a["r_squared_within"] == pytest.approx(1.0)
    assert a["se_ols"][0] < 1e-12
    # An outcome constant within entities has no within variation.
    c = core.panel_fe([1.0, 1.0, 1.0, 4.0, 4.0, 4.0], x, ent, 1)
    assert c["r_squared_within"] == 0.0


def test_panel_fe_too_few_degrees_of_freedom():
    r = core.panel_fe([1.0, 2.0, 0.5, 3.0], [0.1, 0.7, 0.2, 0.4], [0, 0, 1, 1], 1, time_ids=[0, 1, 0, 1])
    # n - df_absorbed - p = 4 - 3 - 1 = 0: the residuals are zero by construction, so both the
    # classical and the clustered errors are NaN (statsmodels' small-sample factor divides by
    # zero there), not a clustered error of 0.
    assert math.isnan(r["se_ols"][0]) and math.isnan(r["se_cluster"][0])


@pytest.mark.parametrize("design", list(ill_conditioned_designs()))
@pytest.mark.parametrize("entities", [1, 4])
def test_panel_fe_on_ill_conditioned_designs(design, entities):
    """Against the dummy-variable fit of the same doubles in 50 digits, with one entity (the
    intercept) and with four whose regressors sit 1e3 standard deviations apart. Solved by the
    normal equations after demeaning, Longley came out 1.4e-11 off, the polynomial 1e-9 (9e-9
    over four entities) and the scaled columns 3e-10."""
    x, y = ill_conditioned_designs()[design]
    n, p = x.shape
    ent = np.arange(n) * entities // n
    x = x + 1e3 * ent[:, None] * np.std(x, axis=0)
    r = core.panel_fe(y, x.ravel(), ent.astype(np.uint64), p, cluster_ids=np.arange(n, dtype=np.uint64))
    d = dummies(ent)
    assert r["df_absorbed"] == entities
    b, se = exact_ols(np.column_stack([x, d]), y)
    np.testing.assert_allclose(r["coefficients"], b[:p], rtol=2e-12)
    np.testing.assert_allclose(r["se_ols"], se[:p], rtol=2e-12)


def verr(fn, *a, **kw):
    with pytest.raises(ValueError) as e:
        fn(*a, **kw)
    return str(e.value)


@pytest.mark.parametrize("columns, two_way", [
    (["black"], False), (["educ"], False), (["expersq", "black"], False),  # constant within each man
    (["exper"], True), (["exper", "union"], True),  # a man's start plus the year: both effects span it
    (["black"], True),
])
def test_panel_fe_refuses_regressors_the_effects_absorb(panel, columns, two_way):
    """PanelOLS refuses a regressor that the fixed effects span. Its demeaned column is rounding,
    and the two-way fits returned a coefficient of that noise with a standard error of order 1e14."""
    p = panel.set_index(["nr", "year"])
    with pytest.raises(Exception, match="absorbed"):
        PanelOLS(p.lwage, p[columns], entity_effects=True, time_effects=two_way).fit()
    with pytest.raises(ValueError, match=r"^panel_fe failed: Computation error: X'X is singular after demeaning$"):
        core.panel_fe(panel.lwage.to_numpy(), panel[columns].to_numpy(float).ravel(), panel.nr.to_numpy(np.uint64),
                      len(columns), time_ids=panel.year.to_numpy(np.uint64) if two_way else None)


def test_panel_fe_refuses_a_regressor_that_another_spans_with_the_effects():
    """x2 is x1 plus entity and period terms on an unbalanced panel, where the two-way demeaning
    runs conjugate gradients: the demeaned x2 - x1 is the solve's residue, 1e-12 of the columns'
    size. A rank test on the factor of the demeaned columns takes that residue for a true
    1 - R^2 of 1e-24 and returned coefficients of -1.9e7 and 1.9e7 with standard errors of 1e10;
    the test on X'X, whose rounding sits above the residue, refuses the design."""
    rng = np.random.default_rng(4)
    ent, per = np.repeat(np.arange(2000), 50), np.tile(np.arange(50), 2000)
    keep = rng.random(len(ent)) > 0.2
    ent, per = ent[keep], per[keep]
    a, g, x1 = rng.normal(size=2000), rng.normal(size=50), rng.normal(size=len(ent))
    x2 = x1 + a[ent] + g[per]
    y = x1 + a[ent] + g[per] + rng.normal(size=len(ent))
    assert verr(core.panel_fe, y, np.column_stack([x1, x2]).ravel(), ent.astype(np.uint64), 2,
                time_ids=per.astype(np.uint64)) == "panel_fe failed: Computation error: X'X is singular after demeaning"


def test_panel_fe_refusals():
    pre = "panel_fe failed: Validation error: "
    y, x, e = [1.0, 2.0, 3.0], [1.0, 4.0, 2.0], [0, 0, 1]
    assert verr(core.panel_fe, [], [], [], 1) == pre + "y must be non-empty"
    assert verr(core.panel_fe, y, x, [0, 0], 1) == pre + "entity_ids length (2) != n (3)"
    assert verr(core.panel_fe, y, x[:2], e, 1) == pre + "x length (2) != n*p (3)"
    assert verr(core.panel_fe, y, [], e, 0) == pre + "p must be >= 1"
    assert verr(core.panel_fe, y, x, e, 0) == pre + "x length (3) != n*p (0)"
    assert verr(core.panel_fe, y, x, e, 1, time_ids=[0]) == pre + "time_ids length (1) != n (3)"
    assert verr(core.panel_fe, y, x, e, 1, cluster_ids=[0, 1]) == pre + "cluster_ids length (2) != n (3)"
    # The singular design is reported before the cluster length.
    assert verr(core.panel_fe, y, [1.0] * 3, e, 1, cluster_ids=[0]) == (
        "panel_fe failed: Computation error: X'X is singular after demeaning")
    assert verr(core.panel_fe, [1.0, 2.0], [0.5] * 400_000, [0, 1], 200_000) == (
        "panel_fe failed: Computation error: X'X is singular after demeaning")
    with pytest.raises(TypeError, match="'x'"):
        core.panel_fe(y, [[1.0], [4.0], [2.0]], e, 1)
    with pytest.raises(TypeError, match="'x'"):
        core.panel_fe(y, np.array([[1.0], [4.0], [2.0]]), e, 1)
    with pytest.raises(OverflowError):
        core.panel_fe(y, x, [0, -1, 1], 1)


# Difference in differences -----------------------------------------------------------


@pytest.fixture(scope="module")
def did_data():
    rng = np.random.default_rng(11)
    n = 400
    treat = rng.integers(0, 2, n)
    post = rng.integers(0, 2, n)
    cl = rng.integers(0, 25, n)
    y = 1.0 + 0.5 * treat + 0.3 * post + 1.25 * treat * post + rng.normal(size=n) + 0.4 * rng.normal(size=25)[cl]
    return y, treat, post, cl


def test_did_matches_statsmodels(did_data):
    y, t, p, cl = did_data
    r = core.did(y, t.tolist(), p.tolist(), cl.tolist())
    x = np.column_stack([np.ones_like(y), t, p, t * p])
    plain = sm.OLS(y, x).fit()
    clus = sm.OLS(y, x).fit(cov_type="cluster", cov_kwds={"groups": cl})
    np.testing.assert_allclose(r["att"], plain.params[3], rtol=1e-10)
    np.testing.assert_allclose(r["se"], plain.bse[3], rtol=1e-10)
    np.testing.assert_allclose(r["se_cluster"], clus.bse[3], rtol=1e-10)
    np.testing.assert_allclose(r["t_stat"], r["att"] / r["se_cluster"], rtol=1e-15)
    cells = {(a, b): y[(t == a) & (p == b)].mean() for a in (0, 1) for b in (0, 1)}
    np.testing.assert_allclose([r["mean_treated_post"], r["mean_treated_pre"], r["mean_control_post"],
                                r["mean_control_pre"]], [cells[1, 1], cells[1, 0], cells[0, 1], cells[0, 0]],
                               rtol=1e-14)
    np.testing.assert_allclose(r["att"], (cells[1, 1] - cells[1, 0]) - (cells[0, 1] - cells[0, 0]), rtol=1e-10)
    assert r["n_obs"] == len(y)
    # bytes stand for lists of 0/1 values.
    assert core.did(y, bytes(t.astype(np.uint8)), bytearray(p.astype(np.uint8)), cl.tolist()) == r


def test_did_small_cases():
    # One observation per cell: att is the difference of differences, n - 4 = 0 gives NaN se,
    # the plain and the cluster-robust one (the residuals are zero by construction).
    r = core.did([1.0, 2.0, 4.0, 7.0], [0, 0, 1, 1], [0, 1, 0, 1], [0, 1, 2, 3])
    assert r["att"] == pytest.approx((7.0 - 4.0) - (2.0 - 1.0), rel=1e-14)
    assert math.isnan(r["se"]) and math.isnan(r["se_cluster"]) and math.isnan(r["t_stat"])
    # Two clusters: G/(G-1) * (n-1)/(n-k) times the plain sandwich.
    y = np.array([1.0, 2.0, 4.0, 7.0, 1.5, 2.5, 3.0, 8.0])
    t, p = np.array([0, 0, 1, 1] * 2), np.array([0, 1, 0, 1] * 2)
    cl = [5, 5, 5, 5, 9, 9, 9, 9]
    r = core.did(y, t.tolist(), p.tolist(), cl)
    x = np.column_stack([np.ones(8), t, p, t * p])
    bread = np.linalg.inv(x.T @ x)
    e = y - x @ (bread @ x.T @ y)
    meat = sum(np.outer(s, s) for s in (x[:4].T @ e[:4], x[4:].T @ e[4:]))
    np.testing.assert_allclose(r["se_cluster"], math.sqrt((bread @ meat @ bread)[3, 3] * 2 * 7 / 4), rtol=1e-10)


def test_did_refusals():
    pre = "did failed: Validation error: "
    assert verr(core.did, [], [], [], []) == pre + "y must be non-empty"
    assert verr(core.did, [1.0, 2.0], [0, 1], [0], [0, 0]) == pre + "treat, post, cluster_ids must have same length as y"
    # A bad indicator is reported even though a cell is also empty.
    assert verr(core.did, [1.0, 2.0], [2, 0], [0, 0], [0, 0]) == pre + "treat and post must be 0 or 1"
    msg = verr(core.did, [1.0, 2.0, 3.0], [0, 1, 1], [0, 0, 1], [0, 0, 0])
    assert msg == pre + "All four cells (treat\u00d7post) must have observations"
    assert len(msg.removeprefix(pre).encode()) == 51
    with pytest.raises(OverflowError):
        core.did([1.0], [256], [0], [0])
    with pytest.raises(TypeError, match="'treat'"):
        core.did([1.0], "0", [0], [0])


# Event study --------------------------------------------------------------------------


def staggered_panel(balanced, seed=5):
    rng = np.random.default_rng(seed)
    rows = []
    for e in range(60):
        event = rng.integers(3, 9) if e % 4 else 100  # a quarter never treated
        fe = rng.normal()
        for t in range(12):
            if not balanced and rng.random() < 0.15:
                continue
            rel = t - event
            effect = 0.4 * (rel + 1) if 0 <= rel <= 3 else 0.0
            rows.append((e, 1990 + t, rel, fe + 0.1 * t + effect + rng.normal(scale=0.5), e // 3))
    return pd.DataFrame(rows, columns=["e", "t", "rel", "y", "cl"])


@pytest.mark.parametrize("balanced, rtol", [(True, 1e-10), (False, 1e-7)])
def test_event_study_matches_two_way_dummy_ols(balanced, rtol):
    d = staggered_panel(balanced)
    lo, hi, ref = -3, 3, -1
    r = core.event_study(d.y.to_numpy(), d.e.to_numpy(np.uint64), d.t.to_numpy(np.uint64),
                         d.rel.to_numpy(np.int64), lo, hi, ref, d.cl.to_numpy(np.uint64))
    periods = [k for k in range(lo, hi + 1) if k != ref]
    assert r["relative_times"] == periods
    ind = np.column_stack([(d.rel == k).to_numpy(float) for k in periods])
    x = np.column_stack([ind, dummies(d.e), dummies(d.t)[:, 1:]])
    fit = sm.OLS(d.y.to_numpy(), x).fit(cov_type="cluster", cov_kwds={"groups": d.cl.to_numpy()})
    k = len(periods)
    np.testing.assert_allclose(r["coefficients"], fit.params[:k], rtol=rtol)
    np.testing.assert_allclose(r["se_cluster"], fit.bse[:k], rtol=rtol)
    np.testing.assert_allclose(np.subtract(r["ci_upper"], r["ci_lower"]), 3.92 * np.array(r["se_cluster"]),
                               rtol=1e-14)
    assert r["n_obs"] == len(d) and r["reference_period"] == ref


def test_event_study_exact_on_a_weakly_connected_panel():
    ent, tim, _, y = chain_panel(600, seed=4)
    rel = np.random.default_rng(5).integers(-1, 2, len(y))
    lo, hi, ref = -1, 1, -1
    r = core.event_study(y, ent.astype(np.uint64), tim.astype(np.uint64), rel.astype(np.int64), lo, hi, ref,
                         (ent // 10).astype(np.uint64))
    ind = np.column_stack([(rel == k).astype(float) for k in (0, 1)])
    beta, _ = sparse_dummy_solve(y, ind, ent, tim)
    np.testing.assert_allclose(r["coefficients"], beta, rtol=1e-9)


def test_event_study_edges_and_refusals():
    d = staggered_panel(True)
    args = [d.y.tolist(), d.e.tolist(), d.t.tolist(), d.rel.tolist()]
    r = core.event_study(*args, 0, 0, 0, d.cl.tolist())
    assert r == {"relative_times": [], "coefficients": [], "se_cluster": [], "ci_lower": [], "ci_upper": [],
                 "n_obs": len(d), "reference_period": 0, "absorption": "direct"}
    pre = "event_study failed: Validation error: "
    assert verr(core.event_study, *args, -2, 2, 3, d.cl.tolist()) == (
        pre + "reference_period must be within [min_lag, max_lag]")
    assert verr(core.event_study, *args, 2, -2, 0, d.cl.tolist()) == pre + "min_lag must be <= max_lag"
    assert verr(core.event_study, *args, -2, 2, 0, d.cl.tolist()[:-1]) == pre + "All input arrays must have length n"
    assert verr(core.event_study, [], [], [], [], 0, 0, 0, []) == pre + "y must be non-empty"
    # A period no observation has, and a window wider than the data: singular, nothing huge
    # allocated.
    sing = "event_study failed: Computation error: X'X singular in event study OLS"
    assert verr(core.event_study, *args, -3, 40, -1, d.cl.tolist()) == sing
    assert verr(core.event_study, *args, -2**63, 2**63 - 1, 0, d.cl.tolist()) == sing
    with pytest.raises(TypeError, match="min_lag"):
        core.event_study(*args, 1.0, 2, 1, d.cl.tolist())
    with pytest.raises(OverflowError):
        core.event_study(*args, -2**63 - 1, 2, 1, d.cl.tolist())
    with pytest.raises(TypeError, match="relative_time"):
        core.event_study(d.y.tolist(), d.e.tolist(), d.t.tolist(), [0.5] * len(d), -1, 1, 0, d.cl.tolist())


def wide_window(n, per_period):
    """Two entities over n / 2 periods (n / 2 absorbed), relative times 0 .. n / per_period - 1."""
    i = np.arange(n)
    return (np.random.default_rng(0).normal(size=n), (i % 2).astype(np.uint64), (i // 2).astype(np.uint64),
            (i // per_period).astype(np.int64), n // per_period - 1)


# Windows whose n x k indicator columns should not be allocated: more periods than the
# n - (absorbed) dimensions the fixed effects leave are dependent, and a design past memory
# (10^12 entries here; it reached std::bad_alloc) is refused by its size.
@pytest.mark.parametrize("n, per_period, message", [
    (4000, 1, "Computation error: X'X singular in event study OLS"),
    (2 * 10**6, 4, "Validation error: an event-time window of 499999 periods over 2000000 observations needs about "
                   "7999984000000 bytes, more than the "),
])
def test_event_study_refuses_windows_it_cannot_fit(n, per_period, message):
    y, e, t, rel, hi = wide_window(n, per_period)
    with pytest.raises(ValueError) as err:
        core.event_study(y, e, t, rel, 0, hi, 0, e)
    assert str(err.value).startswith("event_study failed: " + message)


@pytest.mark.parametrize("dtype", [np.int8, np.uint16, np.int32, np.int64, np.uint64])
def test_integer_arrays_read_as_lists(panel, dtype):
    # Integer arrays of any width (strided too) give what their lists give; a negative id
    # raises the interpreter's OverflowError either way.
    d = panel.iloc[:400]
    y, x = d.lwage.to_numpy(), d[REGRESSORS].to_numpy(float).ravel()
    ent = (d.nr.to_numpy() % 100).astype(dtype)
    per = np.repeat((d.year.to_numpy() - 1980).astype(dtype), 2)[::2]
    want = core.panel_fe(y, x, ent.tolist(), 4, time_ids=per.tolist())
    assert core.panel_fe(y, x, ent, 4, time_ids=per) == want
    if np.issubdtype(dtype, np.signedinteger):
        bad = ent.copy()
        bad[3] = -1
        with pytest.raises(OverflowError):
            core.panel_fe(y, x, bad, 4)
    t, p = [0, 0, 1, 1, 0, 1, 1, 0], [0, 1, 0, 1, 1, 1, 0, 0]
    yy = [1.0, 2.0, 4.0, 7.0, 2.5, 6.0, 3.0, 0.5]
    cl = [0, 1, 2, 3, 0, 1, 2, 3]
    r = core.did(yy, np.array(t, dtype=dtype), np.array(p, dtype=dtype), np.array(cl, dtype=dtype))
    assert r == core.did(yy, t, p, cl) and not math.isnan(r["t_stat"])
    with pytest.raises(OverflowError):
        core.did([1.0], np.array([256], dtype=np.int64), [0], [0])


# Scale --------------------------------------------------------------------------------


def scaled_fits(c):
    """panel_fe (two-way, with y scaled), event_study and did on y times c: every estimate and
    error in one flat list."""
    d = staggered_panel(True)
    x = np.random.default_rng(1).normal(size=len(d))
    e, t = d.e.to_numpy(np.uint64), d.t.to_numpy(np.uint64)
    y = d.y.to_numpy() * c
    pf = core.panel_fe(y, x, e, 1, time_ids=t)
    es = core.event_study(y, e, t, d.rel.to_numpy(np.int64), -3, 3, -1, d.cl.to_numpy(np.uint64))
    treat, post = (d.rel > -50).to_numpy(np.uint8), (d.t >= 1996).to_numpy(np.uint8)  # ever treated, late
    dd = core.did(y, treat, post, d.cl.to_numpy(np.uint64))
    values = (pf["coefficients"] + pf["se_ols"] + pf["se_cluster"] + es["coefficients"] + es["se_cluster"] +
              [dd["att"], dd["se"], dd["se_cluster"]])
    return np.array(values) / c, [pf["r_squared_within"], dd["t_stat"]]


# Estimates and errors scale with y. Squares of values near 1e±160 leave the doubles: at 1e-200
# the absorption's norms were 0, it stopped at once and left the effects in y (se_cluster of
# panel_fe 26% and of event_study 40% too large, se_ols 0); from 1e160 up it refused y as
# non-finite; did's plain and clustered errors at 1e300 were inf with a t-statistic of -0.0.
# The oracle is the fit at unit scale (against statsmodels above).
@pytest.mark.parametrize("c", [2.0**-700, 1e-300, 1e-200, 1e200, 1e300, 2.0**1000])
def test_fits_scale_with_y(c):
    want, want_ratios = scaled_fits(1.0)
    got, ratios = scaled_fits(c)
    np.testing.assert_allclose(got, want, rtol=1e-12)
    np.testing.assert_allclose(ratios, want_ratios, rtol=1e-9)
    if math.log2(c).is_integer():
        assert got.tolist() == want.tolist() and ratios == want_ratios  # exact: c is a power of two


# A regressor far from unit size: its coefficient and errors scale inversely. Its demeaned
# column near 1e-200 had a zero diagonal in the rank test (refused as singular), and
# (X'X)^-1 of it, near 1e400, gave a plain error of inf.
@pytest.mark.parametrize("c", [2.0**-700, 1e-200, 1e200, 2.0**700])
@pytest.mark.parametrize("two_way", [False, True])
def test_panel_fe_scales_with_a_regressor(c, two_way):
    d = staggered_panel(True)
    x = np.random.default_rng(1).normal(size=(len(d), 2))
    e, t = d.e.to_numpy(np.uint64), d.t.to_numpy(np.uint64)

    def values(scale):
        r = core.panel_fe(d.y.to_numpy(), (x * [scale, 1.0]).ravel(), e, 2, time_ids=t if two_way else None)
        return np.array([r[k][j] for k in ("coefficients", "se_ols", "se_cluster") for j in (0, 1)]) * np.tile([scale, 1.0], 3)

    want, got = values(1.0), values(c)
    np.testing.assert_allclose(got, want, rtol=1e-12)
    if math.log2(c).is_integer():
        assert got.tolist() == want.tolist()


@pytest.mark.parametrize("y_scale, x_scale", [(2.0**-1030, 2.0**-1030), (1.0, 2.0**-1023), (2.0**-1000, 2.0**-1074 * 2**40)])
def test_panel_fe_regressors_of_subnormal_size(panel, y_scale, x_scale):
    # A regressor whose entries are subnormal has no power of two whose inverse is a double: its
    # coefficient and errors came out inf (se_cluster NaN) where they are doubles. Subnormals
    # keep fewer digits, so the comparison is to 1e-7.
    d = panel.copy()
    d["lwage"] = d["lwage"] * y_scale
    d["hours"] = d["hours"] * x_scale
    r = ours(d, False)
    ref = peer(panel, False)
    units = np.array([y_scale if c != "hours" else y_scale / x_scale for c in REGRESSORS])
    np.testing.assert_allclose(r["coefficients"], ref.params.to_numpy() * units, rtol=1e-7)
    np.testing.assert_allclose(r["se_ols"], ref.std_errors.to_numpy() * units, rtol=1e-7)
    clus = dummy_ols(panel, False).fit(cov_type="cluster", cov_kwds={"groups": pd.factorize(panel.nr)[0]})
    np.testing.assert_allclose(r["se_cluster"], clus.bse[:len(REGRESSORS)] * units, rtol=1e-7)


def test_panel_fe_refuses_a_coefficient_beyond_the_doubles(panel):
    # hours at 1e-310 beside a response of unit size: a coefficient near 1e309 (it came out inf,
    # the errors inf and NaN).
    d = panel.copy()
    d["hours"] = d["hours"] * 1e-310
    with pytest.raises(ValueError, match=r"^panel_fe failed: Computation error: the coefficient of column 3 lies "
                                         r"beyond the double range: rescale its regressor$"):
        ours(d, False)
