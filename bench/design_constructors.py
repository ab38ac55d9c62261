"""Model set-up from a NumPy design, against the peers' model objects, in the same run.

LmmMarginalModel against statsmodels MixedLM (random intercept and slope),
ComposedGlmModel.linear_regression against statsmodels GLM, and
IntervalCensoredWeibullAftModel against statsmodels OLS on the log times (no peer builds
an interval-censored AFT model without fitting it; OLS stands for the cost of taking in
the same design), each on n rows of a float64 design of 5 columns. The fastest of
interleaved rounds of each side, korvalis at its default thread count (its set-ups copy
and sort on one thread), the peers' BLAS threads pinned to 1 (their set-ups do no BLAS
work).

    OPENBLAS_NUM_THREADS=1 python bench/design_constructors.py [n]
"""

import sys
import time

import numpy as np

import korvalis as kr
import statsmodels.api as sm


def fastest(calls, rounds=3):
    best = {name: float("inf") for name in calls}
    for _ in range(rounds):
        for name, fn in calls.items():
            t0 = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - t0)
    return best


def main(n):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(n, 5))
    y = x @ np.ones(5) + rng.normal(size=n)
    g = rng.integers(0, 1000, n)
    lo = np.exp(rng.normal(size=n))
    kinds = ["interval"] * n
    rows = [
        ("LMM, random slope", lambda: kr.LmmMarginalModel(x, y, group_idx=g, random_slope_feature_idx=0),
         "statsmodels MixedLM", lambda: sm.MixedLM(y, x, groups=g, exog_re=np.c_[np.ones(n), x[:, 0]])),
        ("composed linear", lambda: kr.ComposedGlmModel.linear_regression(x, y),
         "statsmodels GLM", lambda: sm.GLM(y, sm.add_constant(x))),
        ("interval Weibull AFT", lambda: kr.IntervalCensoredWeibullAftModel(lo, lo * 1.5, kinds, x),
         "statsmodels OLS", lambda: sm.OLS(np.log(lo), sm.add_constant(x))),
    ]
    print(f"n = {n}, p = 5")
    print(f"{'set-up':24s} {'korvalis s':>11s} {'peer':>22s} {'peer s':>8s} {'ratio':>7s}")
    for name, ours, peer_name, peer in rows:
        t = fastest({"ours": ours, "peer": peer})
        print(f"{name:24s} {t['ours']:11.3f} {peer_name:>22s} {t['peer']:8.3f} {t['peer'] / t['ours']:7.2f}")


if __name__ == "__main__":
    main(int(float(sys.argv[1])) if len(sys.argv) > 1 else 10**6)
