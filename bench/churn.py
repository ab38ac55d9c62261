"""Churn analytics against their peers, measured in the same run.

- churn_risk_model on n = 10^5 customers and 4 covariates vs lifelines CoxPHFitter;
- churn_bootstrap_hr (B = 200, one thread) vs a loop of 200 lifelines fits on the same
  resample sizes (n = 2000);
- churn_retention (overall and per-segment Kaplan-Meier and the log-rank test) vs lifelines
  KaplanMeierFitter per segment plus multivariate_logrank_test (n = 10^5).
Prints time per call and the ratio peer / korvalis. The bootstrap runs in a fresh
interpreter with set_threads(1), so its figure is single-threaded. The peers' BLAS and OpenMP
pools are held to one thread (threadpoolctl).

    python bench/churn.py
"""

import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pandas as pd
from threadpoolctl import threadpool_limits
from lifelines import CoxPHFitter, KaplanMeierFitter
from lifelines.statistics import multivariate_logrank_test

import korvalis as kr


CPU = {}  # case -> (korvalis, peer) CPU seconds of the best runs, where measured


def best_of(fn, repeat=3, cpu=None):
    best = float("inf")
    best_cpu = float("inf")
    for _ in range(repeat):
        t0, c0 = time.perf_counter(), time.process_time()
        fn()
        best = min(best, time.perf_counter() - t0)
        best_cpu = min(best_cpu, time.process_time() - c0)
    if cpu is not None:
        cpu.append(best_cpu)
    return best


def frame(d, cols):
    x = np.asarray(d["covariates"])[:, cols]
    df = pd.DataFrame(x, columns=[f"x{j}" for j in cols])
    df["T"] = d["times"]
    df["E"] = d["events"]
    return df


def bootstrap_single_thread(n, b):
    code = f"""
        import time, korvalis as kr
        kr.set_threads(1)
        d = kr.churn_generate_data(n_customers={n}, seed=3)
        t0 = time.perf_counter()
        kr.churn_bootstrap_hr(d["times"], d["events"], d["covariates"], ["a", "b", "c", "d"], n_bootstrap={b})
        print(time.perf_counter() - t0)
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True)
    return float(out.stdout.split()[-1])


def main():
    rows = []
    d = kr.churn_generate_data(n_customers=100_000, seed=1)
    names = ["plan_basic", "plan_premium", "usage_score", "support_tickets"]
    ours = best_of(lambda: kr.churn_risk_model(d["times"], d["events"], d["covariates"], names))
    df = frame(d, [0, 1, 2, 3])
    peer = best_of(lambda: CoxPHFitter().fit(df, "T", "E"))
    rows.append(("churn_risk_model n=1e5 p=4", ours, peer))

    n, b = 2000, 200
    ours = bootstrap_single_thread(n, b)
    small = kr.churn_generate_data(n_customers=n, seed=3)
    sdf = frame(small, [0, 1, 2, 3])
    rng = np.random.default_rng(0)

    def lifelines_loop():
        for _ in range(b):
            CoxPHFitter().fit(sdf.iloc[rng.integers(0, n, n)], "T", "E")

    peer = best_of(lifelines_loop, repeat=1)
    rows.append((f"churn_bootstrap_hr B={b} n={n} (1 thread)", ours, peer))

    t, e, g = d["times"], d["events"], d["groups"]
    cpu = []
    ours = best_of(lambda: kr.churn_retention(t, e, g), repeat=10, cpu=cpu)
    ta, ea, ga = np.asarray(t), np.asarray(e), np.asarray(g)

    def lifelines_retention():
        KaplanMeierFitter().fit(ta, ea)
        for label in np.unique(ga):
            m = ga == label
            KaplanMeierFitter().fit(ta[m], ea[m])
        multivariate_logrank_test(ta, ga, ea)

    peer = best_of(lifelines_retention, cpu=cpu)
    rows.append(("churn_retention n=1e5, 3 segments", ours, peer))
    CPU[rows[-1][0]] = tuple(cpu)

    print(f"{'case':45s} {'korvalis':>12s} {'peer':>12s} {'ratio':>8s}")
    for name, a, p in rows:
        print(f"{name:45s} {a * 1e3:10.2f}ms {p * 1e3:10.2f}ms {p / a:8.1f}x")
        if name in CPU:
            ca, cp = CPU[name]
            print(f"{'  CPU time':45s} {ca * 1e3:10.2f}ms {cp * 1e3:10.2f}ms {cp / ca:8.1f}x")
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    with threadpool_limits(1):
        main()
