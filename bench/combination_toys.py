"""Toy calibration of a measurement combination: korvalis against an iminuit loop, one run.

usage: PYTHONPATH=$PWD/build/pyroot python bench/combination_toys.py [--measurements 10]
           [--systematics 4] [--toys 128] [--seed 1] [--threads 8]

A combination of realistic shape (bench/combination.py's generator: correlated statistics,
full-rank, diagonal and fully correlated systematics, most with an error on error) is
calibrated with 128 "numerical-paper" toys:
  - korvalis: measurement_combine_calibrate_json (reference fit, generating fit, then per toy
    the warm-started paper fit and its 68% profile interval and the Bartlett correction), in a
    fresh process with set_threads(1) and with set_threads(N);
  - iminuit: the same loop in Python on the numpy objective of bench/combination.py with its
    exact gradient: toys drawn around the fitted mu from the nominal covariance, then per toy
    MIGRAD and MINOS on mu (no Bartlett correction, so the peer does less work per toy).
Prints the seconds of each run, the ratio on one thread, the speed-up on N threads with the
CPU seconds of both korvalis runs, and the mean goodness-of-fit statistic of both against the
degrees of freedom.
"""

import argparse
import json
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
from iminuit import Minuit
from scipy import stats

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from combination import make_spec, numpy_objective  # noqa: E402


def korvalis_spec(spec):
    return {
        "schema_version": "korvalis_measurement_combination_v0",
        "poi": "mu",
        "measurements": [{"name": f"m{i}", "value": v} for i, v in enumerate(spec["y"])],
        "stat_covariance": spec["stat"],
        "systematics": [{"name": s["name"], "magnitudes": s["mag"], "corr": s["corr"], "error_on_error": s["eoe"],
                         "aux_mean": s["aux"]} for s in spec["systematics"]],
    }


def korvalis_run(spec_json, toys, seed, threads):
    code = textwrap.dedent(f"""
        import json, resource, time
        import korvalis._core as core
        core.set_threads({threads})
        spec = {spec_json!r}
        def cpu():
            r = resource.getrusage(resource.RUSAGE_SELF)
            return r.ru_utime + r.ru_stime
        start, cpu0 = time.perf_counter(), cpu()
        out = core.measurement_combine_calibrate_json(spec, solver="numerical-paper", n_toys={toys}, seed={seed})
        print(time.perf_counter() - start, cpu() - cpu0)
        print(json.dumps(json.loads(out)["summary"]))
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    times, summary = proc.stdout.strip().split("\n", 1)
    wall, cpu = map(float, times.split())
    return wall, cpu, json.loads(summary)


def iminuit_loop(spec, toys, seed, ci):
    y_obs = np.array(spec["y"])
    f, grad, limits, x0 = numpy_objective(spec)
    m = Minuit(f, x0, grad=grad)
    m.limits = limits
    m.errordef = 0.5
    m.migrad()
    mu_hat = m.values[0]
    cov = np.array(spec["stat"])
    for s in spec["systematics"]:
        mag = np.array(s["mag"])
        cov = cov + np.outer(mag, mag) * np.array(s["corr"])
    # The objective keeps the gamma-variance constants; its value at perfect agreement
    # (every theta 0, each log-variance at its optimum) is subtracted to give q.
    n = len(y_obs)
    offset = 0.0
    for s in spec["systematics"]:
        if s["eoe"] > 0:
            c = 1.0 / (4 * s["eoe"] ** 2)
            a = n / 2 + c
            offset += a * np.log(c / a) + a
    rng = np.random.default_rng(seed)
    draws = rng.multivariate_normal(np.full(len(y_obs), mu_hat), cov, size=toys)
    qs, valid = [], 0
    start = time.perf_counter()
    for y in draws:
        toy = dict(spec, y=y.tolist())
        tf, tg, tl, tx0 = numpy_objective(toy)
        tm = Minuit(tf, tx0, grad=tg)
        tm.limits = tl
        tm.errordef = stats.chi2.ppf(ci, 1) / 2
        tm.migrad()
        tm.minos(0)
        valid += tm.valid and tm.merrors["x0"].is_valid
        qs.append(2 * max(tm.fval - offset, 0.0))
    return time.perf_counter() - start, qs, valid


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--measurements", type=int, default=10)
    ap.add_argument("--systematics", type=int, default=4)
    ap.add_argument("--toys", type=int, default=128)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--ci-level", type=float, default=0.68)
    args = ap.parse_args()

    spec = make_spec(np.random.default_rng(args.seed), args.measurements, args.systematics)
    spec_json = json.dumps(korvalis_spec(spec))
    n_unc = sum(s["eoe"] > 0 for s in spec["systematics"])
    print(f"{args.measurements} measurements, {args.systematics} systematics ({n_unc} with an error on error), "
          f"{args.toys} numerical-paper toys")

    t1, c1, summary = korvalis_run(spec_json, args.toys, args.seed, 1)
    tn, cn, summary_n = korvalis_run(spec_json, args.toys, args.seed, args.threads)
    assert summary == summary_n, "the report depends on the thread count"
    ti, qs, valid = iminuit_loop(spec, args.toys, args.seed, args.ci_level)

    df = args.measurements - 1
    print(f"korvalis, 1 thread       {t1:9.3f} s   mean q {summary['mean_q']:.3f} +- {summary['sem_q']:.3f} "
          f"(df {summary['df']}), mean q* {summary['mean_q_star']:.3f}")
    print(f"korvalis, {args.threads} threads      {tn:9.3f} s   speed-up {t1 / tn:.2f} "
          f"({t1 / tn / args.threads:.2f} x threads); CPU seconds {c1:.3f} on 1 thread, {cn:.3f} on {args.threads} "
          f"(a shared machine shows the wall-clock speed-up only when {args.threads} cores are free)")
    print(f"iminuit loop (1 thread)  {ti:9.3f} s   mean q {np.mean(qs):.3f} +- "
          f"{np.std(qs, ddof=1) / np.sqrt(len(qs)):.3f} (df {df}), "
          f"{valid}/{args.toys} valid")
    print(f"ratio iminuit / korvalis on one thread: {ti / t1:.1f}x")


if __name__ == "__main__":
    main()
