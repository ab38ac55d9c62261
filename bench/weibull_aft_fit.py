"""Weibull accelerated-failure-time fit: korvalis beside lifelines' WeibullAFTFitter, measured
in the same run.

Right-censored times from a Weibull of shape 1.5 whose log scale is linear in three
covariates of spread 1e-3, 1 and 1e3 (the units a data set may come in), n rows. Both fit
the same model (log scale linear in the covariates, one shape). korvalis runs the full fit
(minimum, Hessian, standard errors) with 1 thread and with all threads; lifelines its
default fit (with its own standard errors), BLAS and OpenMP pinned to 1 thread (its
Newton steps are small dense solves). Each side is timed as the fastest of interleaved
rounds, each in its own process. Printed: seconds per side, the ratio lifelines / korvalis,
and the largest difference of the coefficients in units of lifelines' standard errors.

    python bench/weibull_aft_fit.py [--n 20000] [--rounds 5]
"""
import argparse
import json
import os
import subprocess
import sys

WORKER = r"""
import json, sys, time, warnings
import numpy as np
n, tool, threads = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
rng = np.random.default_rng(1)
x = np.column_stack([rng.normal(0, 1e-3, n), rng.normal(0, 1, n), rng.normal(5, 1e3, n)])
eta = 0.5 + 200 * x[:, 0] + 0.3 * x[:, 1] + 2e-4 * x[:, 2]
t = rng.weibull(1.5, n) * np.exp(eta)
c = rng.exponential(3 * np.exp(eta).mean(), n)
event = t <= c
time_ = np.minimum(t, c)
if tool == "korvalis":
    import korvalis as kv
    kv.set_threads(threads)
    kinds = np.where(event, "exact", "right").tolist()
    t0 = time.perf_counter()
    m = kv.IntervalCensoredWeibullAftModel(time_, time_, kinds, x)
    r = kv.fit(m)
    seconds = time.perf_counter() - t0
    out = {"seconds": seconds, "beta": list(r.parameters[2:]), "converged": bool(r.converged)}
else:
    import pandas as pd
    from lifelines import WeibullAFTFitter
    df = pd.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "x3": x[:, 2], "T": time_, "E": event.astype(int)})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t0 = time.perf_counter()
        f = WeibullAFTFitter().fit(df, "T", "E")
        seconds = time.perf_counter() - t0
    p = f.params_["lambda_"]
    s = f.standard_errors_["lambda_"]
    out = {"seconds": seconds, "beta": [p["x1"], p["x2"], p["x3"]], "se": [s["x1"], s["x2"], s["x3"]],
           "converged": True}
print(json.dumps(out))
"""


def run(n, tool, threads):
    env = dict(os.environ)
    if tool == "lifelines":
        for k in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
            env[k] = "1"
    res = subprocess.run([sys.executable, "-c", WORKER, str(n), tool, str(threads)], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    sides = [("korvalis", 1), ("korvalis", os.cpu_count() or 1), ("lifelines", 1)]
    best = {}
    for _ in range(a.rounds):
        for side in sides:
            r = run(a.n, *side)
            if side not in best or r["seconds"] < best[side]["seconds"]:
                best[side] = r
    peer = best[("lifelines", 1)]
    for (tool, threads), r in best.items():
        dev = max(abs(b - p) / s for b, p, s in zip(r["beta"], peer["beta"], peer["se"]))
        ratio = peer["seconds"] / r["seconds"]
        print(f"{tool:10s} threads {threads:3d}  {r['seconds']:8.4f} s  lifelines/this {ratio:6.2f}  "
              f"max |beta - lifelines| / se {dev:.2e}  converged {r['converged']}")


if __name__ == "__main__":
    main()
