"""Applied statistics: korvalis against the peers of each field, one run.

usage: PYTHONPATH=build/pyroot python bench/applied_stats.py [--seed 1]

  - GEV fit of 10^5 block maxima: MaximumLikelihoodEstimator on GevModel vs scipy genextreme.fit;
  - Mack chain ladder on a 40 x 40 triangle vs chainladder's MackChainladder (skipped when
    chainladder is not installed);
  - DerSimonian-Laird meta-analysis of 10^5 studies vs statsmodels combine_effects, and vs
    combine_effects followed by its per-study table summary_frame() (our result carries one
    forest row per study, a dict each, which combine_effects alone does not build);
  - plain fault-tree Monte Carlo (10^7 scenarios, OR of two ANDs) vs a vectorised numpy version;
  - CURE regression adjustment of 2 x 2 10^5 units on 100 and 200 covariates vs the same pooled,
    centred least squares by numpy.linalg.lstsq (the fastest of interleaved rounds, numpy at
    its best BLAS thread count of 1 and all cores; the arms are passed as float64 arrays).
Each line prints both times, the ratio and the agreement of the results. Outside the CURE
line the peers' BLAS and OpenMP pools are held to one thread (threadpoolctl), so idle pool
threads do not spin beside ours.
"""

import argparse
import time

import numpy as np
from scipy import stats
from threadpoolctl import threadpool_limits

import korvalis as kv


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def line(name, ours, theirs, note):
    print(f"{name:<28} korvalis {ours:9.4f} s   peer {theirs:9.4f} s   ratio {theirs / ours:8.1f}x   {note}")


def bench_gev(rng):
    x = stats.genextreme.rvs(-0.1, loc=10.0, scale=2.0, size=100_000, random_state=rng)
    model = kv.GevModel(x.tolist())
    fit, ours = timed(lambda: kv.MaximumLikelihoodEstimator().fit(model))
    (c, loc, scale), theirs = timed(lambda: stats.genextreme.fit(x))
    nll_peer = -stats.genextreme.logpdf(x, c, loc=loc, scale=scale).sum()
    line("GEV fit n=1e5", ours, theirs, f"nll ours {fit.nll:.6f} peer {nll_peer:.6f}")


def bench_mack(rng):
    n = 40
    f = 1.0 + 2.0 * np.exp(-0.25 * np.arange(n - 1))
    rows = []
    for i in range(n):
        v = [rng.uniform(500, 1500)]
        for j in range(n - 1 - i):
            v.append(v[-1] * f[j] * rng.lognormal(0, 0.05))
        rows.append(v)
    res, ours = timed(lambda: kv.mack_chain_ladder(rows))
    try:
        import chainladder as cl
        import pandas as pd
    except ImportError:
        print(f"{'Mack 40x40':<28} korvalis {ours:9.4f} s   (chainladder not installed: no peer)")
        return
    recs = [{"origin": 2000 + i, "dev": 2000 + i + j, "v": v} for i, r in enumerate(rows) for j, v in enumerate(r)]
    df = pd.DataFrame(recs)

    def peer():
        tri = cl.Triangle(df, origin="origin", development="dev", columns="v", cumulative=True)
        dev = cl.Development(average="volume", sigma_interpolation="mack").fit_transform(tri)
        return cl.MackChainladder().fit(dev)
    mack, theirs = timed(peer)
    line("Mack 40x40", ours, theirs,
         f"total se ours {res['total_se']:.6f} peer {float(mack.total_mack_std_err_.values.ravel()[0]):.6f}")


def bench_meta(rng):
    from statsmodels.stats.meta_analysis import combine_effects
    k = 100_000
    se = rng.uniform(0.05, 0.5, size=k)
    y = 0.2 + rng.normal(scale=0.1, size=k) + rng.normal(scale=se)
    ys, ses = y.tolist(), se.tolist()
    out, ours = timed(lambda: kv.meta_random(ys, ses))
    res, theirs = timed(lambda: combine_effects(y, se**2, method_re="dl"))
    line("meta DL k=1e5", ours, theirs, f"tau2 ours {out['heterogeneity']['tau_squared']:.10g} peer {res.tau2:.10g}")
    frame, theirs = timed(lambda: combine_effects(y, se**2, method_re="dl").summary_frame())
    line("meta DL k=1e5 + study rows", ours, theirs, f"rows ours {len(out['forest'])} peer {len(frame)}")


def bench_fault_tree(rng):
    n = 10_000_000
    ps = [0.1, 0.2, 0.05, 0.3]
    spec = {"components": [{"type": "bernoulli", "p": p} for p in ps],
            "nodes": [{"type": "component", "index": i} for i in range(4)]
            + [{"type": "and", "children": [0, 1]}, {"type": "and", "children": [2, 3]},
               {"type": "or", "children": [4, 5]}], "top_event": 6}
    out, ours = timed(lambda: kv.fault_tree_mc(spec, n, seed=1))

    def peer():
        hits = 0
        for _ in range(10):
            u = rng.random((n // 10, 4))
            f = u < np.array(ps)
            hits += int(((f[:, 0] & f[:, 1]) | (f[:, 2] & f[:, 3])).sum())
        return hits / n
    p_np, theirs = timed(peer)
    exact = 1 - (1 - 0.02) * (1 - 0.015)
    line("fault tree MC n=1e7", ours, theirs, f"p ours {out['p_failure']:.6f} numpy {p_np:.6f} exact {exact:.6f}")


def bench_cure(rng):
    import os
    for p in (100, 200):
        n = 200_000
        x = rng.normal(size=(2 * n, p)) * rng.uniform(0.5, 2.0, size=p)
        y = x @ rng.normal(size=p) + rng.normal(size=2 * n)

        def peer():
            xc = x - x.mean(axis=0)
            return np.linalg.lstsq(xc, y - y.mean(), rcond=None)[0]
        ours, theirs, threads = [], {}, (1, os.cpu_count())
        for _ in range(3):
            res, t = timed(lambda: kv.ads_cure_adjust(y[:n], x[:n], y[n:], x[n:]))
            ours.append(t)
            for k in threads:
                with threadpool_limits(k):
                    theta, t = timed(peer)
                theirs.setdefault(k, []).append(t)
        best = min(threads, key=lambda k: min(theirs[k]))
        diff = np.max(np.abs(np.asarray(res["theta"]) - theta))
        line(f"CURE n=4e5 p={p}", min(ours), min(theirs[best]),
             f"numpy at {best} BLAS threads; max |theta ours - peer| {diff:.1e}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = np.random.default_rng(args.seed)
    with threadpool_limits(1):
        bench_gev(rng)
        bench_mack(rng)
        bench_meta(rng)
        bench_fault_tree(rng)
    bench_cure(rng)


if __name__ == "__main__":
    main()
