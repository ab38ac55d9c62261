"""Econometric fits against linearmodels, measured in the same run.

- Two-way fixed effects: 10^6 rows x 10 regressors, 10^4 entities x 100 periods, clustered by
  entity: panel_fe vs PanelOLS(entity_effects, time_effects).fit(cov_type="clustered"). Run
  balanced and with 10% of the rows dropped at random (unbalanced).
- Event study: 2 * 10^5 rows (2000 entities x 100 periods, staggered events), window
  [-5, 5] with reference -1, clustered by entity: event_study vs PanelOLS on the event dummies.
- Two-stage least squares: 10^5 rows, 5 exogenous, 2 endogenous, 4 instruments:
  iv_2sls vs IV2SLS(...).fit(cov_type="unadjusted", debiased=True).
- Difference in differences: 10^7 rows, 1000 clusters, from int64 and float64 arrays: did vs
  statsmodels OLS on (1, treat, post, treat x post) with cov_type="cluster" (its errors use
  the same G/(G-1) (n-1)/(n-k) factor).

Both sides start from numpy arrays (linearmodels from a pandas frame with its (entity, time)
index built beforehand) and run on one thread (korvalis is single-threaded here; the BLAS
under linearmodels is held to one thread with threadpoolctl so a busy machine does not
inflate its figures); each figure is the best of three calls. Prints seconds per call, the
ratio peer / korvalis and the largest relative differences of the coefficients and of the
standard errors (linearmodels' clustered errors use their own small-sample factor, hence
the 1e-4 differences there).

    python bench/econometrics.py
"""

import time

import numpy as np
import pandas as pd
from linearmodels.iv import IV2SLS
from linearmodels.panel import PanelOLS
from threadpoolctl import threadpool_limits

import korvalis as kr


def best_of(fn, repeat=3):
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def rel_diff(a, b):
    a, b = np.asarray(a, float), np.asarray(b, float)
    return float(np.max(np.abs(a - b) / np.maximum(np.abs(b), 1e-300)))


def two_way_panel(n_ent, n_per, p, drop, rng):
    ent = np.repeat(np.arange(n_ent), n_per)
    per = np.tile(np.arange(n_per), n_ent)
    if drop:
        keep = rng.random(len(ent)) >= drop
        ent, per = ent[keep], per[keep]
    n = len(ent)
    a, g = rng.normal(size=n_ent), rng.normal(size=n_per)
    x = rng.normal(size=(n, p)) + 0.5 * a[ent][:, None] + 0.3 * g[per][:, None]
    y = x @ np.linspace(-1, 1, p) + a[ent] + g[per] + rng.normal(size=n)
    return ent, per, x, y


def bench_two_way(rng, drop):
    ent, per, x, y = two_way_panel(10_000, 100, 10, drop, rng)
    n, p = x.shape
    ent_u, per_u, x_flat = ent.astype(np.uint64), per.astype(np.uint64), x.ravel()
    ours_t, ours = best_of(lambda: kr.panel_fe(y, x_flat, ent_u, p, time_ids=per_u))
    cols = [f"x{j}" for j in range(p)]
    frame = pd.DataFrame(x, columns=cols, index=pd.MultiIndex.from_arrays([ent, per], names=["e", "t"]))
    frame["y"] = y
    peer_t, peer = best_of(lambda: PanelOLS(frame.y, frame[cols], entity_effects=True, time_effects=True).fit(
        cov_type="clustered", cluster_entity=True))
    label = f"two-way FE {n} x {p}" + (" unbalanced" if drop else " balanced")
    return label, ours_t, peer_t, rel_diff(ours["coefficients"], peer.params), rel_diff(
        ours["se_cluster"], peer.std_errors)


def bench_event_study(rng):
    n_ent, n_per = 2000, 100
    ent = np.repeat(np.arange(n_ent), n_per)
    per = np.tile(np.arange(n_per), n_ent)
    event = rng.integers(20, 80, n_ent)
    event[rng.random(n_ent) < 0.3] = 10_000  # never treated
    rel = per - event[ent]
    lo, hi, ref = -5, 5, -1
    periods = [k for k in range(lo, hi + 1) if k != ref]
    y = rng.normal(size=n_ent)[ent] + 0.02 * per + np.where((rel >= 0) & (rel <= hi), 0.1 * (rel + 1), 0.0)
    y = y + rng.normal(size=len(ent))
    args = (y, ent.astype(np.uint64), per.astype(np.uint64), rel.astype(np.int64), lo, hi, ref, ent.astype(np.uint64))
    ours_t, ours = best_of(lambda: kr.event_study(*args))
    dummies = pd.DataFrame({f"r{k}": (rel == k).astype(float) for k in periods},
                           index=pd.MultiIndex.from_arrays([ent, per], names=["e", "t"]))
    dummies["y"] = y
    cols = [f"r{k}" for k in periods]
    peer_t, peer = best_of(lambda: PanelOLS(dummies.y, dummies[cols], entity_effects=True, time_effects=True).fit(
        cov_type="clustered", cluster_entity=True))
    return (f"event study {len(y)} rows, {len(periods)} periods", ours_t, peer_t,
            rel_diff(ours["coefficients"], peer.params), rel_diff(ours["se_cluster"], peer.std_errors))


def bench_iv(rng):
    n, ke, kn, m = 100_000, 5, 2, 4
    exog = np.column_stack([np.ones(n), rng.normal(size=(n, ke - 1))])
    z = rng.normal(size=(n, m))
    u = rng.normal(size=n)
    endog = z @ rng.normal(size=(m, kn)) + exog @ rng.normal(size=(ke, kn)) * 0.2 + u[:, None] + rng.normal(size=(n, kn))
    y = exog @ np.ones(ke) + endog @ np.array([0.5, -0.5]) + u
    flat = (exog.ravel(), endog.ravel(), z.ravel())
    ours_t, ours = best_of(lambda: kr.iv_2sls(y, flat[0], ke, flat[1], kn, flat[2], m))
    peer_t, peer = best_of(lambda: IV2SLS(y, exog, endog, z).fit(cov_type="unadjusted", debiased=True))
    return (f"2SLS {n} rows, k={ke + kn}, m={m}", ours_t, peer_t, rel_diff(ours["coefficients"], peer.params),
            rel_diff(ours["se"], peer.std_errors))


def bench_did(rng):
    import statsmodels.api as sm
    n = 10_000_000
    treat, post = rng.integers(0, 2, n), rng.integers(0, 2, n)
    clusters = rng.integers(0, 1000, n)
    y = 0.3 * treat + 0.2 * post + 0.5 * treat * post + rng.normal(size=n)
    design = np.column_stack([np.ones(n), treat, post, treat * post]).astype(float)
    ours_t, ours = best_of(lambda: kr.did(y, treat, post, clusters))
    peer_t, peer = best_of(lambda: sm.OLS(y, design).fit(cov_type="cluster", cov_kwds={"groups": clusters}))
    return (f"DiD {n} rows, 1000 clusters", ours_t, peer_t, rel_diff([ours["att"]], [peer.params[3]]),
            rel_diff([ours["se_cluster"]], [peer.bse[3]]))


def main():
    rng = np.random.default_rng(2026)
    with threadpool_limits(1):
        rows = [bench_two_way(rng, 0.0), bench_two_way(rng, 0.1), bench_event_study(rng), bench_iv(rng), bench_did(rng)]
    print(f"{'case':44s} {'korvalis s':>11s} {'peer s':>15s} {'ratio':>7s} {'coef rel':>9s} {'se rel':>9s}")
    for label, ours, peer, dc, ds in rows:
        print(f"{label:44s} {ours:11.4f} {peer:15.4f} {peer / ours:7.1f} {dc:9.1e} {ds:9.1e}")


if __name__ == "__main__":
    main()
