"""Data the econometric estimators cannot use: NaN and infinite values, and cluster-robust
errors from fewer than two clusters. Oracles: the argument and row where the bad value sits,
and the sandwich identity (one cluster's score X'e vanishes for a least-squares residual)."""
import math
import warnings

import numpy as np
import pytest

import korvalis._core as core

NAN, INF = float("nan"), float("inf")

PANEL = dict(y=[1.0, 2.0, 3.0, 4.0, 2.5, 3.5], x=[1.0, 2.0, 4.0, 3.0, 0.5, 1.5], e=[1, 1, 2, 2, 3, 3],
             t=[0, 1, 0, 1, 0, 1])


def with_value(values, index, value):
    out = list(values)
    out[index] = value
    return out


def iv_args(**bad):
    rng = np.random.default_rng(3)
    n = 30
    args = dict(y=rng.normal(size=n).tolist(), x_exog=np.column_stack([np.ones(n), rng.normal(size=n)]).ravel().tolist(),
                x_endog=rng.normal(size=n).tolist(), z=rng.normal(size=(n, 2)).ravel().tolist())
    for name, (index, value) in bad.items():
        args[name] = with_value(args[name], index, value)
    return (args["y"], args["x_exog"], 2, args["x_endog"], 1, args["z"], 2)


def aipw_args(**bad):
    args = dict(y=[1.0, 2.0, 0.5, 3.0], propensity=[0.4, 0.5, 0.6, 0.3], mu1=[1.5, 2.0, 1.0, 2.5],
                mu0=[0.5, 1.0, 0.0, 1.5])
    for name, (index, value) in bad.items():
        args[name] = with_value(args[name], index, value)
    return (args["y"], [1, 0, 1, 0], args["propensity"], args["mu1"], args["mu0"])


P = PANEL
CASES = [
    ("panel_fe", lambda: core.panel_fe(with_value(P["y"], 0, NAN), P["x"], P["e"], 1), "y must be finite: row 0 is NaN"),
    ("panel_fe two-way", lambda: core.panel_fe(P["y"], with_value(P["x"], 3, -INF), P["e"], 1, time_ids=P["t"]),
     "x must be finite: row 3 is -inf"),
    ("panel_fe two columns", lambda: core.panel_fe(P["y"][:3], with_value(P["x"], 5, INF), P["e"][:3], 2),
     "x must be finite: row 2, column 1 is inf"),
    ("did", lambda: core.did(with_value([1.0, 2.0, 4.0, 7.0], 2, INF), [0, 0, 1, 1], [0, 1, 0, 1], [0, 1, 2, 3]),
     "y must be finite: row 2 is inf"),
    ("event_study", lambda: core.event_study(with_value(P["y"], 4, NAN), P["e"], P["t"], [-1, 0] * 3, -1, 0, -1,
                                             P["e"]), "y must be finite: row 4 is NaN"),
    ("iv_2sls y", lambda: core.iv_2sls(*iv_args(y=(7, NAN))), "y must be finite: row 7 is NaN"),
    ("iv_2sls x_exog", lambda: core.iv_2sls(*iv_args(x_exog=(9, INF))), "x_exog must be finite: row 4, column 1 is inf"),
    ("iv_2sls x_endog", lambda: core.iv_2sls(*iv_args(x_endog=(0, NAN))), "x_endog must be finite: row 0 is NaN"),
    ("iv_2sls z", lambda: core.iv_2sls(*iv_args(z=(10, NAN))), "z must be finite: row 5, column 0 is NaN"),
    ("aipw_ate y", lambda: core.aipw_ate(*aipw_args(y=(1, NAN))), "y must be finite: row 1 is NaN"),
    ("aipw_ate propensity", lambda: core.aipw_ate(*aipw_args(propensity=(3, NAN))),
     "propensity must be finite: row 3 is NaN"),
    ("aipw_ate mu1", lambda: core.aipw_ate(*aipw_args(mu1=(2, INF))), "mu1 must be finite: row 2 is inf"),
    ("aipw_ate mu0", lambda: core.aipw_ate(*aipw_args(mu0=(0, -INF))), "mu0 must be finite: row 0 is -inf"),
    ("rosenbaum_bounds", lambda: core.rosenbaum_bounds([1.0, NAN], [0.5, 0.2], [1.0, 2.0]),
     "y_treated must be finite: row 1 is NaN"),
    ("rosenbaum_bounds control", lambda: core.rosenbaum_bounds([1.0, 2.0], [INF, 0.2], [1.0]),
     "y_control must be finite: row 0 is inf"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_non_finite_data_is_refused_with_argument_and_row(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message


def test_finite_data_of_the_same_calls_is_accepted():
    core.panel_fe(P["y"], P["x"], P["e"], 1, time_ids=P["t"])
    core.iv_2sls(*iv_args())
    core.aipw_ate(*aipw_args())


def one_cluster_calls():
    rng = np.random.default_rng(8)
    n = 40
    ent = np.repeat(np.arange(10), 4)
    tim = np.tile(np.arange(4), 10)
    x = rng.normal(size=n)
    y = 2.0 * x + rng.normal(size=10)[ent] + rng.normal(size=n)
    t, p = (ent % 2).tolist(), (tim % 2).tolist()
    event = np.where(np.arange(10) < 7, 1 + np.arange(10) % 3, 99)  # staggered; three never treated
    one = [7] * n
    return {
        "did": (lambda: core.did(y.tolist(), t, p, one), lambda r: [r["se_cluster"], r["t_stat"]]),
        "panel_fe": (lambda: core.panel_fe(y, x, ent.tolist(), 1, time_ids=tim.tolist(), cluster_ids=one),
                     lambda r: r["se_cluster"]),
        "panel_fe one entity": (lambda: core.panel_fe(y, x, [3] * n, 1), lambda r: r["se_cluster"]),
        "event_study": (lambda: core.event_study(y.tolist(), ent.tolist(), tim.tolist(),
                                                 (tim - event[ent]).tolist(), -1, 1, -1, one),
                        lambda r: r["se_cluster"] + r["ci_lower"] + r["ci_upper"]),
        "iv_2sls": (lambda: core.iv_2sls(*iv_args(), cluster_ids=[5] * 30), lambda r: r["se_cluster"]),
    }


@pytest.mark.parametrize("name", list(one_cluster_calls()))
def test_one_cluster_gives_nan_cluster_errors_with_a_warning(name):
    call, pick = one_cluster_calls()[name]
    with pytest.warns(RuntimeWarning, match="at least 2 clusters"):
        r = call()
    values = pick(r)
    assert values and all(math.isnan(v) for v in values)
    # The rest of the fit stands.
    coef = r["att"] if name == "did" else r["coefficients"][0]
    assert math.isfinite(coef)


def test_two_clusters_give_finite_errors_without_a_warning():
    call, _ = one_cluster_calls()["did"]
    y = [1.0, 2.0, 4.0, 7.0, 1.5, 2.5, 3.0, 8.0]
    t, p = [0, 0, 1, 1] * 2, [0, 1, 0, 1] * 2
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = core.did(y, t, p, [0, 0, 0, 0, 1, 1, 1, 1])
    assert math.isfinite(r["se_cluster"]) and r["se_cluster"] > 0.0
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            call()


def test_finite_data_whose_products_overflow():
    """Values near 1e200: the fits' products leave the doubles, and the coefficients came back
    NaN as a result. Both fits work on each column over a power of two: 2SLS is the closed form
    (Z'X)^-1 Z'y of the exactly identified model at unit size, scaled back (it was refused as
    too large)."""
    y, x, z = np.array([1.0, 2.0, 3.0, 5.0]), np.array([1.0, 2.0, 3.1, 4.0]), np.array([1.0, 2.0, 3.0, 5.0])
    zm, xm = np.column_stack([np.ones(4), z]), np.column_stack([np.ones(4), x])
    b = np.linalg.solve(zm.T @ xm, zm.T @ y)
    u = y - xm @ b
    xhat = zm @ np.linalg.solve(zm.T @ zm, zm.T @ xm)
    se = np.sqrt(u @ u / 2 * np.diag(np.linalg.inv(xhat.T @ xhat)))
    r = core.iv_2sls((y * 1e200).tolist(), [1.0] * 4, 1, (x * 1e200).tolist(), 1, z.tolist(), 1)
    np.testing.assert_allclose(r["coefficients"], b * [1e200, 1.0], rtol=1e-13)
    np.testing.assert_allclose(r["se"], se * [1e200, 1.0], rtol=1e-13)
    # ols_fit works on each column over a power of two: values near 1e200 fit as at unit size,
    # and only coefficients that leave the doubles are refused
    np.testing.assert_allclose(core.ols_fit([[1e200], [2e200], [3e200]], [1.0, 2.0, 3.5]), [-1 / 3, 1.25e-200],
                               rtol=1e-14)
    with pytest.raises(ValueError) as e:
        core.ols_fit([[1e-300], [2e-300], [3e-300]], [1e300, 2e300, 3.5e300])
    assert str(e.value) == ("Computation error: OLS products leave the doubles (data too large in size); rescale "
                            "the data")


def test_subnormal_outcomes_keep_their_errors():
    """Outcomes near 1e-310 (subnormal): the power-of-two unit of the residuals was 1 for them, so
    their squares were 0 and panel_fe's and did's errors 0, did's t NaN. The oracle is statsmodels
    on the same data at unit size, every coefficient and error times the scale."""
    sm = pytest.importorskip("statsmodels.api")
    rng = np.random.default_rng(0)
    ent, per = np.repeat(np.arange(50), 6), np.tile(np.arange(6), 50)
    x = rng.normal(size=(300, 2))
    y = x @ [1.0, -0.5] + rng.normal(size=ent.size)
    dummies = np.column_stack([ent == e for e in range(50)] + [per == t for t in range(1, 6)]).astype(float)
    ols = sm.OLS(y, np.column_stack([x, dummies])).fit()
    fe = core.panel_fe((y * 1e-310).tolist(), x.ravel().tolist(), ent.tolist(), 2, time_ids=per.tolist())
    np.testing.assert_allclose(np.array(fe["coefficients"]) / 1e-310, ols.params[:2], rtol=1e-9)
    np.testing.assert_allclose(np.array(fe["se_ols"]) / 1e-310, ols.bse[:2], rtol=1e-9)
    tr, po, cl = rng.integers(0, 2, 3000), rng.integers(0, 2, 3000), rng.integers(0, 30, 3000)
    yd = 0.5 * tr * po + rng.normal(size=3000)
    design = np.column_stack([np.ones(3000), tr, po, tr * po]).astype(float)
    clustered = sm.OLS(yd, design).fit(cov_type="cluster", cov_kwds={"groups": cl})
    d = core.did((yd * 1e-310).tolist(), tr.tolist(), po.tolist(), cl.tolist())
    assert d["att"] / 1e-310 == pytest.approx(clustered.params[3], rel=1e-9)
    assert d["se_cluster"] / 1e-310 == pytest.approx(clustered.bse[3], rel=1e-9)
    assert d["t_stat"] == pytest.approx(clustered.tvalues[3], rel=1e-9)


# The endogenous column stays at unit size beside y at 1e300: X-hat'X-hat of a column that size
# leaves the doubles, which iv_2sls refuses.
@pytest.mark.parametrize("c, c_endog", [(1e-310, 1e-310), (1e300, 1.0)])
def test_iv_and_aipw_keep_their_errors_far_from_unit_size(c, c_endog):
    """Two-stage least squares with y (and the endogenous column), and the AIPW scores, at
    1e-310 (subnormal) and 1e300 in size, against statsmodels on the same data at unit size. The
    first stage's F and R² are ratios of sums of squares of values that size (in the doubles
    their squares are 0 or inf), the errors roots of such sums."""
    sm = pytest.importorskip("statsmodels.api")
    from statsmodels.sandbox.regression.gmm import IV2SLS
    rng = np.random.default_rng(8)
    n = 200
    exog = np.column_stack([np.ones(n), rng.normal(size=n)])
    z = rng.normal(size=(n, 2))
    endog = z @ [0.8, -0.5] + rng.normal(size=n)
    y = 1.0 + 0.3 * exog[:, 1] + 0.7 * endog + rng.normal(size=n)
    r = core.iv_2sls((y * c).tolist(), exog.ravel().tolist(), 2, (endog * c_endog).tolist(), 1, z.ravel().tolist(), 2)
    peer = IV2SLS(y, np.column_stack([exog, endog]), np.column_stack([exog, z])).fit()
    back = np.array([c, c, c / c_endog])
    np.testing.assert_allclose(np.array(r["coefficients"]) / back, peer.params, rtol=1e-9)
    np.testing.assert_allclose(np.array(r["se"]) / back, peer.bse, rtol=1e-9)
    full, restricted = sm.OLS(endog, np.column_stack([exog, z])).fit(), sm.OLS(endog, exog).fit()
    stage = r["first_stage"][0]
    np.testing.assert_allclose(stage["f_stat"], full.compare_f_test(restricted)[0], rtol=1e-9)
    np.testing.assert_allclose(stage["r_squared"], full.rsquared, rtol=1e-9)
    np.testing.assert_allclose(stage["partial_r_squared"], (restricted.ssr - full.ssr) / restricted.ssr, rtol=1e-9)

    e = np.clip(rng.uniform(size=n), 0.05, 0.95)
    t = (rng.uniform(size=n) < e).astype(int)
    mu1, mu0 = y + 0.1 * rng.normal(size=n), y - 1 + 0.1 * rng.normal(size=n)
    scores = mu1 - mu0 + t * (y - mu1) / e - (1 - t) * (y - mu0) / (1 - e)
    mean = sm.OLS(scores, np.ones(n)).fit()  # the mean and its error sd/sqrt(n), with n - 1
    a = core.aipw_ate((y * c).tolist(), t.tolist(), e.tolist(), (mu1 * c).tolist(), (mu0 * c).tolist())
    assert a["ate"] / c == pytest.approx(mean.params[0], rel=1e-9)
    assert a["se"] / c == pytest.approx(mean.bse[0] * math.sqrt((n - 1) / n), rel=1e-9)


def saturated_cluster_calls():
    """Designs whose residuals sum to zero over every cluster by construction, whatever the data:
    each cluster a union of cells of a saturated design."""
    rng = np.random.default_rng(11)
    t, p = np.array([0, 0, 1, 1] * 6), np.array([0, 1, 0, 1] * 6)
    y = rng.normal(size=24) + t + p
    ent = np.repeat(np.arange(12), 2)
    tim = np.tile([0, 1], 12)
    grp = (ent < 6).astype(int)
    d = (grp * tim).astype(float)
    yp = rng.normal(size=24) + d + 0.1 * ent
    # A binary instrument, just identified: Z'u = 0 makes u sum to zero in each instrument group.
    zb = (np.arange(30) % 2).astype(float)
    xn = zb + rng.normal(size=30)
    yi = 0.5 * xn + rng.normal(size=30)
    iv = lambda ids: core.iv_2sls(yi.tolist(), [1.0] * 30, 1, xn.tolist(), 1, zb.tolist(), 1, cluster_ids=ids)
    return {
        "did, clusters the four cells": lambda: core.did(y.tolist(), t.tolist(), p.tolist(), (2 * t + p).tolist())["se_cluster"],
        "did, clusters the treated and control groups": lambda: core.did(y.tolist(), t.tolist(), p.tolist(), t.tolist())["se_cluster"],
        "did, clusters the two periods": lambda: core.did(y.tolist(), t.tolist(), p.tolist(), p.tolist())["se_cluster"],
        "panel_fe two-way, clusters the group-period cells": lambda: core.panel_fe(
            yp, d, ent.tolist(), 1, time_ids=tim.tolist(), cluster_ids=(2 * grp + tim).tolist())["se_cluster"][0],
        "panel_fe two-way, clusters the groups": lambda: core.panel_fe(
            yp, d, ent.tolist(), 1, time_ids=tim.tolist(), cluster_ids=grp.tolist())["se_cluster"][0],
        "iv_2sls, clusters the instrument groups": lambda: iv(zb.astype(int).tolist())["se_cluster"][1],
    }


@pytest.mark.parametrize("name", list(saturated_cluster_calls()))
def test_cluster_errors_of_scores_zero_by_construction_are_nan(name):
    # The sandwich of scores that vanish by construction is their rounding (statsmodels and
    # linearmodels report about 1e-16 there, a t statistic near 1e15): no variance is identified.
    assert math.isnan(saturated_cluster_calls()[name]())


def test_cluster_errors_with_fewer_clusters_than_columns_stand_where_scores_do_not_vanish():
    sm = pytest.importorskip("statsmodels.api")
    rng = np.random.default_rng(11)
    t, p = np.array([0, 0, 1, 1] * 6), np.array([0, 1, 0, 1] * 6)
    y = rng.normal(size=24) + t + p
    x = np.column_stack([np.ones(24), t, p, t * p])
    for cl in (np.arange(24) % 3, (np.arange(24) // 3) % 2, (np.arange(24) // 4) % 3):
        r = core.did(y.tolist(), t.tolist(), p.tolist(), cl.tolist())
        want = sm.OLS(y, x).fit(cov_type="cluster", cov_kwds={"groups": cl}).bse[3]
        np.testing.assert_allclose(r["se_cluster"], want, rtol=1e-10)
