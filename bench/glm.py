"""GLM fit time: korvalis (1 thread and all threads) beside statsmodels and glum (1 and 8 threads).

Logistic, Poisson, Gamma and ordered-logit regressions on generated data (n rows, p columns
plus an intercept; the ordinal response has 4 levels), one data set per (model, n, p) made
from a fixed seed. Every fit runs in its own process with the thread settings of its tool
(KORVALIS_NUM_THREADS; OMP/OpenBLAS/MKL thread counts for statsmodels and glum), and only
the fit is timed. korvalis runs the full fit (minimum, exact Hessian, standard errors);
statsmodels its GLM/Logit/OrderedModel fit with its covariance; glum the unpenalised GLM
without standard errors (it has no ordinal model). Printed: seconds per tool, the seconds
korvalis takes to build its model from the numpy design (one thread), the memory each tool's
build and fit take beyond the data (peak resident size above the size before them, one
thread), the largest parameter difference to statsmodels in units of its standard errors, and
korvalis's build plus fit beside glum's fit, each at its faster thread count.
With --orders C,F every row is run with the design in C order and in Fortran order (what
pandas' to_numpy often gives), every tool given the same array.

    python bench/glm.py [--sizes 1e5x20,1e5x100,1e6x20,1e6x100] [--models logistic,poisson,gamma,ordinal]
                        [--timeout 600] [--skip-statsmodels-above 2e7] [--tools korvalis,statsmodels,glum]
                        [--repeat 1] [--orders C]
"""
import argparse
import importlib
import json
import os
import subprocess
import sys
import time

import numpy as np


def make_data(model, n, p, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    beta = rng.normal(scale=0.5 / np.sqrt(p), size=p)
    eta = x @ beta
    if model == "logistic":
        y = (rng.random(n) < 1.0 / (1.0 + np.exp(-(0.3 + eta)))).astype(np.int64)
    elif model == "poisson":
        y = rng.poisson(np.exp(0.5 + eta))
    elif model == "gamma":
        y = rng.gamma(3.0, np.exp(1.0 + eta) / 3.0)
    else:
        y = np.digitize(eta + rng.logistic(size=n), [-1.0, 0.0, 1.0]).astype(np.int64)
    return x, y


def rss_mb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def worker(tool, model, n, p, repeat=1, order="C"):
    """The best of `repeat` runs on one data set, each with a fresh model or regressor, and the
    largest peak of resident memory above the size before a run."""
    x, y = make_data(model, n, p)
    x = np.asfortranarray(x) if order == "F" else np.ascontiguousarray(x)
    # Imported first, so that the memory counted is the build's and the fit's.
    importlib.import_module({"korvalis": "korvalis", "statsmodels": "statsmodels.api", "glum": "glum"}[tool])
    if tool == "statsmodels":
        importlib.import_module("statsmodels.miscmodels.ordinal_model")
    runs = []
    for _ in range(repeat):
        with open("/proc/self/clear_refs", "w") as f:  # the peak restarts from the current size
            f.write("5")
        base = rss_mb("VmRSS")
        r = run_once(tool, model, x, y, p)
        r["extra_mb"] = rss_mb("VmHWM") - base
        runs.append(r)
    best = min(runs, key=lambda r: r["seconds"])
    if "build" in best:
        best["build"] = min(r["build"] for r in runs)
    best["extra_mb"] = max(r["extra_mb"] for r in runs)
    return best


def run_once(tool, model, x, y, p):
    if tool == "korvalis":
        import korvalis as kv

        build = {
            "logistic": lambda: kv.LogisticRegressionModel(x, y),
            "poisson": lambda: kv.PoissonRegressionModel(x, y),
            "gamma": lambda: kv.GammaRegressionModel(x, y),
            "ordinal": lambda: kv.OrderedLogitModel(x, y, n_levels=4),
        }[model]
        t0 = time.perf_counter()
        m = build()
        t1 = time.perf_counter()
        r = kv.fit(m)
        dt = time.perf_counter() - t1
        params = list(r.parameters)
        if model == "ordinal":
            params = params[:p]
        elif model == "gamma":
            params = params[:-1]
        return {"seconds": dt, "build": t1 - t0, "params": params, "converged": bool(r.converged)}
    if tool == "statsmodels":
        import warnings

        import statsmodels.api as sm

        xc = sm.add_constant(x)
        t0 = time.perf_counter()
        if model == "logistic":
            res = sm.Logit(y, xc).fit(disp=0, method="newton", tol=1e-10)
        elif model == "poisson":
            res = sm.GLM(y, xc, family=sm.families.Poisson()).fit(tol=1e-10)
        elif model == "gamma":
            res = sm.GLM(y, xc, family=sm.families.Gamma(sm.families.links.Log())).fit(tol=1e-10)
        else:
            from statsmodels.miscmodels.ordinal_model import OrderedModel

            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                res = OrderedModel(y, x, distr="logit").fit(method="bfgs", disp=0, maxiter=2000, gtol=1e-8)
        dt = time.perf_counter() - t0
        params = np.asarray(res.params)[:p] if model == "ordinal" else np.asarray(res.params)
        bse = np.asarray(res.bse)[:p] if model == "ordinal" else np.asarray(res.bse)
        return {"seconds": dt, "params": params.tolist(), "bse": bse.tolist()}
    if tool == "glum":
        import glum

        family = {"logistic": "binomial", "poisson": "poisson", "gamma": "gamma"}[model]
        reg = glum.GeneralizedLinearRegressor(family=family, link="log" if model == "gamma" else "auto",
                                              alpha=0.0, fit_intercept=True, gradient_tol=1e-8)
        t0 = time.perf_counter()
        reg.fit(x, y)
        dt = time.perf_counter() - t0
        return {"seconds": dt, "params": [float(reg.intercept_)] + list(map(float, reg.coef_))}
    raise ValueError(tool)


def run(tool, model, n, p, threads, timeout, repeat=1, order="C"):
    env = dict(os.environ)
    t = str(threads)
    env.update(KORVALIS_NUM_THREADS=t, OMP_NUM_THREADS=t, OPENBLAS_NUM_THREADS=t, MKL_NUM_THREADS=t,
               NUMBA_NUM_THREADS=t)
    cmd = [sys.executable, __file__, "--worker", tool, model, str(n), str(p), str(repeat), order]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return {"seconds": float("inf"), "note": f"> {timeout} s"}
    if out.returncode != 0:
        return {"seconds": float("nan"), "note": out.stderr.strip().splitlines()[-1][:60]}
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        tool, model, n, p, repeat = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
        print(json.dumps(worker(tool, model, n, p, repeat, sys.argv[7])))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1e5x20,1e5x100,1e6x20,1e6x100")
    ap.add_argument("--models", default="logistic,poisson,gamma,ordinal")
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("--skip-statsmodels-above", type=float, default=2e7,
                    help="skip statsmodels' ordinal fit (numerical derivatives) above this n*p")
    ap.add_argument("--tools", default="korvalis,statsmodels,glum",
                    help="the tools to run (the others are shown as skipped)")
    ap.add_argument("--repeat", type=int, default=1,
                    help="fits per process, the best one counted (korvalis and glum; statsmodels runs once)")
    ap.add_argument("--orders", default="C", help="memory orders of the design: C, F or C,F")
    args = ap.parse_args()
    tools = set(args.tools.split(","))
    skipped = {"seconds": float("nan"), "note": "skipped"}
    all_threads = os.cpu_count()
    print(f"load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    print(f"| n, p | order | model | korvalis 1 / {all_threads} threads | korvalis model from numpy | "
          f"statsmodels 1 / {all_threads} | glum 1 / 8 | extra MB korvalis / statsmodels / glum | "
          "max |dparam| / se vs statsmodels | max |dparam| vs glum | "
          "korvalis build + fit / glum fit, each at its best thread count |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for size, model, order in ((z, m, o) for z in args.sizes.split(",") for m in args.models.split(",")
                               for o in args.orders.split(",")):
        n_text, p_text = size.split("x")
        n, p = int(float(n_text)), int(p_text)
        kv1 = kvn = sm1 = smn = gl1 = gl8 = skipped
        if "korvalis" in tools:
            kv1 = run("korvalis", model, n, p, 1, args.timeout, args.repeat, order)
            kvn = run("korvalis", model, n, p, all_threads, args.timeout, args.repeat, order)
        if "statsmodels" in tools and not (model == "ordinal" and n * p > args.skip_statsmodels_above):
            sm1 = run("statsmodels", model, n, p, 1, args.timeout, 1, order)
            smn = run("statsmodels", model, n, p, all_threads, args.timeout, 1, order)
        if model == "ordinal":
            gl1 = gl8 = {"seconds": float("nan"), "note": "no ordinal model"}
        elif "glum" in tools:
            gl1 = run("glum", model, n, p, 1, args.timeout, args.repeat, order)
            gl8 = run("glum", model, n, p, 8, args.timeout, args.repeat, order)
        diff = "-"
        ref = sm1 if "bse" in sm1 else smn
        if "bse" in ref and "params" in kv1:
            d = np.abs(np.asarray(kv1["params"]) - np.asarray(ref["params"])) / np.asarray(ref["bse"])
            diff = f"{float(np.max(d)):.1e}"
        gdiff = "-"
        if "params" in gl1 and "params" in kv1:
            gdiff = f"{float(np.max(np.abs(np.asarray(kv1['params']) - np.asarray(gl1['params'])))):.1e}"

        def s(r):
            return f"{r['seconds']:.2f}" if np.isfinite(r["seconds"]) else r.get("note", "?")

        # What the user waits for: korvalis's model built and fitted, beside glum's fit (which
        # takes the numpy design as it is), each at the better of its thread counts.
        best = "-"
        kv_total = [r["build"] + r["seconds"] for r in (kv1, kvn) if "build" in r and np.isfinite(r["seconds"])]
        gl_best = [r["seconds"] for r in (gl1, gl8) if np.isfinite(r["seconds"])]
        if kv_total and gl_best:
            best = f"{min(kv_total):.2f} / {min(gl_best):.2f} ({min(kv_total) / min(gl_best):.2f}x)"
        conv = "" if kv1.get("converged", True) else " (not converged)"
        build = f"{kv1['build']:.3f}" if "build" in kv1 else "-"
        mem = " / ".join(f"{r['extra_mb']:.0f}" if "extra_mb" in r else "-" for r in (kv1, sm1, gl1))
        print(f"| {n_text}, {p} | {order} | {model} | {s(kv1)} / {s(kvn)}{conv} | {build} | {s(sm1)} / {s(smn)} | "
              f"{s(gl1)} / {s(gl8)} | {mem} | {diff} | {gdiff} | {best} |", flush=True)


if __name__ == "__main__":
    main()
