"""Survival evaluations against their peers, measured in the same run.

Cox partial likelihood and gradient (statsmodels PHReg.loglike + score), Kaplan-Meier
(lifelines KaplanMeierFitter) and the log-rank test (lifelines multivariate_logrank_test)
on n = 20000 observations with ties. Prints time per call and the ratio peer / korvalis.

    python bench/survival.py
"""

import time

import numpy as np

import korvalis as kr
from lifelines import KaplanMeierFitter
from lifelines.statistics import multivariate_logrank_test
from statsmodels.duration.hazard_regression import PHReg


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main(n=20000, p=5):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(n, p))
    t = np.ceil(rng.exponential(np.exp(-x @ np.linspace(-0.5, 0.5, p))) * 50) / 50
    c = rng.exponential(1.5, n)
    times = np.minimum(t, c)
    events = t <= c
    groups = rng.integers(0, 3, n)
    beta = np.full(p, 0.1)
    times_l, events_l, x_l = times.tolist(), events.tolist(), x.tolist()

    rows = []
    for ties in ("efron", "breslow"):
        model = kr.CoxPhModel(times_l, events_l, x_l, ties=ties)
        ref = PHReg(times, x, status=events.astype(float), ties=ties)
        ours = best_of(lambda: (model.nll(beta), model.grad_nll(beta)))
        peer = best_of(lambda: (ref.loglike(beta), ref.score(beta)))
        rows.append((f"Cox nll+grad ({ties})", ours, peer))
    ours = best_of(lambda: kr.kaplan_meier(times_l, events_l))
    peer = best_of(lambda: KaplanMeierFitter().fit(times, events))
    rows.append(("Kaplan-Meier", ours, peer))
    g = groups.tolist()
    ours = best_of(lambda: kr.log_rank_test(times_l, events_l, g))
    peer = best_of(lambda: multivariate_logrank_test(times, groups, events))
    rows.append(("log-rank, 3 groups", ours, peer))

    print(f"n = {n}, p = {p}")
    print(f"{'operation':28s} {'korvalis ms':>12s} {'peer ms':>10s} {'ratio':>8s}")
    for name, ours, peer in rows:
        print(f"{name:28s} {ours * 1e3:12.3f} {peer * 1e3:10.3f} {peer / ours:8.1f}")


if __name__ == "__main__":
    main()
