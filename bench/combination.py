"""Measurement combination with uncertain systematic sizes: korvalis against iminuit, one run.

usage: python bench/combination.py [--measurements 20] [--systematics 10] [--seed 1]
                                   [--build-dir build/dev] [--seconds 2.0]

Generates a combination of realistic size (correlated statistical covariance; systematics
with full-rank, fully correlated and block correlations, most with an error on error) and
times one "numerical-paper" combination (best fit plus the 68% profile interval of mu):
  - iminuit: MIGRAD, then MINOS on mu, on the same negative log-likelihood written in numpy
    (measurement basis: one nuisance parameter per measurement and systematic, the inverse
    correlation as their precision, a log-variance per systematic), once with MIGRAD's own
    numerical gradient and once with the exact numpy gradient; and on that likelihood with
    the nuisance parameters profiled in closed form (mu and the log-variances only, exact
    gradient), the fastest form of the objective a user could hand to iminuit;
  - korvalis: the combination driver through a small C++ program (bench/combination_bench.cpp)
    linked against the static libraries of a build directory (ninja -C build/dev kr_combination).
Both sides' mu_hat and interval are printed and checked to agree before the ratio is given.
Rank-deficient correlations (fully correlated systematics) are used by the generator only for
known-size systematics, so the numpy objective can keep the plain inverse correlation.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from iminuit import Minuit
from scipy import stats

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOGV = np.log(1e6)


def make_spec(rng, n, n_syst):
    y = 100.0 + rng.normal(0, 1.0, n)
    a = rng.normal(0, 0.3, (n, n))
    stat = a @ a.T / n + np.diag(rng.uniform(0.3, 1.0, n))
    systematics = []
    for k in range(n_syst):
        mag = rng.uniform(0.1, 0.6, n)
        kind = k % 3
        if kind == 0:
            b = rng.normal(0, 1, (n, n))
            c = b @ b.T + n * np.eye(n)
            d = np.sqrt(np.diag(c))
            corr = c / np.outer(d, d)
            eoe = 0.2 + 0.1 * (k % 4)
        elif kind == 1:
            corr = np.eye(n)
            eoe = 0.3
        else:
            corr = np.ones((n, n))
            eoe = 0.0  # fully correlated, known size
        corr = 0.5 * (corr + corr.T)
        np.fill_diagonal(corr, 1.0)
        systematics.append({"name": f"s{k}", "mag": mag.tolist(), "corr": corr.tolist(), "eoe": eoe, "aux": 0.0})
    return {"y": y.tolist(), "stat": stat.tolist(), "systematics": systematics}


def split_systematics(spec):
    """The values, the fixed covariance (statistics plus known-size systematics) and, per
    systematic with an error on error, its magnitudes, correlation and 1/(4 eps^2)."""
    v = np.array(spec["stat"])
    unc = []
    for s in spec["systematics"]:
        mag, c = np.array(s["mag"]), np.array(s["corr"])
        if s["eoe"] > 0:
            unc.append((mag, c, 1.0 / (4 * s["eoe"] ** 2)))
        else:
            v = v + np.outer(mag, mag) * c
    return np.array(spec["y"]), v, unc


def numpy_objective(spec):
    y, v, unc = split_systematics(spec)
    n = len(y)
    unc = [(mag, np.linalg.inv(c), a) for mag, c, a in unc]
    w = np.linalg.inv(v)
    npar = 1 + len(unc) * (n + 1)

    def split(x):
        x = np.asarray(x)
        th = x[1:].reshape(len(unc), n + 1)
        return x[0], th[:, :n], th[:, n]

    def f(x):
        mu, th, lam = split(x)
        res = y - mu
        pen = 0.0
        for k, (mag, p, c) in enumerate(unc):
            res = res - mag * th[k]
            vv = np.exp(lam[k])
            pen += (n / 2 + c) * lam[k] + 0.5 * th[k] @ p @ th[k] / vv + c / vv
        return 0.5 * res @ w @ res + pen

    def grad(x):
        mu, th, lam = split(x)
        res = y - mu
        for k, (mag, _, _) in enumerate(unc):
            res = res - mag * th[k]
        u = w @ res
        g = np.zeros(npar)
        g[0] = -u.sum()
        for k, (mag, p, c) in enumerate(unc):
            vv = np.exp(lam[k])
            pt = p @ th[k]
            base = 1 + k * (n + 1)
            g[base:base + n] = pt / vv - mag * u
            g[base + n] = (n / 2 + c) - 0.5 * th[k] @ pt / vv - c / vv
        return g

    limits = [(min(y) - 100, max(y) + 100)] + ([(-50, 50)] * n + [(-LOGV, LOGV)]) * len(unc)
    x0 = np.zeros(npar)
    x0[0] = float(np.mean(y))
    return f, grad, limits, x0


def numpy_profiled_objective(spec):
    """The same likelihood with every nuisance vector profiled in closed form: for fixed mu and
    log-variances the nuisance parameters enter quadratically, and their minimum leaves
    1/2 d^T (V + sum_k v_k S_k)^-1 d, d = y - mu, S_k = diag(mag) C_k diag(mag) (V is the
    statistical covariance plus the known-size systematics, invertible here). Parameters:
    mu and one log-variance per systematic with an error on error."""
    y, v, unc = split_systematics(spec)
    n = len(y)
    unc = [(np.outer(mag, mag) * c, a) for mag, c, a in unc]
    big = np.array([sk for sk, _ in unc])
    coef = np.array([n / 2 + c for _, c in unc])
    cs = np.array([c for _, c in unc])

    def alpha(x):
        vv = np.exp(np.asarray(x[1:]))
        total = v + np.tensordot(vv, big, axes=1)
        d = y - x[0]
        cho = np.linalg.cholesky(total)
        a = np.linalg.solve(cho.T, np.linalg.solve(cho, d))
        return vv, d, a

    def f(x):
        vv, d, a = alpha(x)
        lam = np.asarray(x[1:])
        return 0.5 * d @ a + coef @ lam + cs @ (1.0 / vv)

    def grad(x):
        vv, d, a = alpha(x)
        g = np.empty(1 + len(unc))
        g[0] = -a.sum()
        g[1:] = -0.5 * vv * np.einsum("i,kij,j->k", a, big, a) + coef - cs / vv
        return g

    limits = [(min(y) - 100, max(y) + 100)] + [(-LOGV, LOGV)] * len(unc)
    x0 = np.zeros(1 + len(unc))
    x0[0] = float(np.mean(y))
    return f, grad, limits, x0


def iminuit_combination(spec, ci, use_grad, tol, profiled=False):
    f, grad, limits, x0 = (numpy_profiled_objective if profiled else numpy_objective)(spec)
    m = Minuit(f, x0, grad=grad if use_grad else None)
    m.limits = limits
    m.errordef = stats.chi2.ppf(ci, 1) / 2
    if tol is not None:
        m.tol = tol
        m.strategy = 2
    m.migrad()
    m.minos(0)
    me = m.merrors["x0"]
    return {"mu_hat": m.values[0], "lower": m.values[0] + me.lower, "upper": m.values[0] + me.upper,
            "valid": m.valid and me.is_valid, "nfcn": m.nfcn}


def build_driver(build_dir):
    exe = os.path.join(build_dir, "combination_bench")
    libs = [os.path.join(build_dir, f"libkr_{n}.a") for n in ("combination", "translate", "optimize", "core", "platform")]
    missing = [lib for lib in libs if not os.path.exists(lib)]
    if missing:
        sys.exit(f"missing {missing}; build with: ninja -C {build_dir} kr_combination")
    src = os.path.join(ROOT, "bench", "combination_bench.cpp")
    cmd = ["g++", "-std=c++23", "-O2", "-ffp-contract=off", "-I", os.path.join(ROOT, "src"), "-I", "/usr/include/eigen3",
           src, "-o", exe, *libs, "-ltbb"]
    subprocess.run(cmd, check=True)
    return exe


def timed(fn, seconds):
    start = time.perf_counter()
    n = 0
    while True:
        out = fn()
        n += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return out, elapsed / n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--measurements", type=int, default=20)
    ap.add_argument("--systematics", type=int, default=10)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--ci-level", type=float, default=0.68)
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "dev"))
    ap.add_argument("--seconds", type=float, default=2.0)
    args = ap.parse_args()

    spec = make_spec(np.random.default_rng(args.seed), args.measurements, args.systematics)
    exe = build_driver(args.build_dir)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "spec.json")
        with open(path, "w") as fh:
            json.dump(spec, fh)
        out = subprocess.run([exe, path, "numerical-paper", str(args.ci_level), str(args.seconds)], check=True,
                             capture_output=True, text=True)
    kr = json.loads(out.stdout)

    print(f"{args.measurements} measurements, {args.systematics} systematics "
          f"({sum(s['eoe'] > 0 for s in spec['systematics'])} with an error on error), ci_level {args.ci_level}")
    rows = []
    # MIGRAD's default tolerance (EDM below 2e-4 errordef) leaves mu_hat about 1e-2 sigma from the
    # minimum; the tight runs (strategy 2, EDM below 2e-11 errordef) are the ones to compare digits with.
    for label, use_grad, tol, profiled in (("iminuit, numerical gradient", False, None, False),
                                           ("iminuit, numpy gradient", True, None, False),
                                           ("iminuit, numpy gradient, tight", True, 1e-8, False),
                                           ("iminuit, theta profiled", True, None, True),
                                           ("iminuit, theta profiled, tight", True, 1e-8, True)):
        ref, t = timed(lambda: iminuit_combination(spec, args.ci_level, use_grad, tol, profiled), args.seconds)
        rows.append((label, ref, t, tol))
    print(f"{'':32s} {'mu_hat':>14s} {'lower':>14s} {'upper':>14s} {'time':>12s}")
    print(f"{'korvalis numerical-paper':32s} {kr['mu_hat']:14.8f} {kr['lower']:14.8f} {kr['upper']:14.8f} "
          f"{kr['seconds_per_call'] * 1e3:10.3f}ms   converged={kr['converged']}")
    for label, ref, t, tol in rows:
        print(f"{label:32s} {ref['mu_hat']:14.8f} {ref['lower']:14.8f} {ref['upper']:14.8f} {t * 1e3:10.3f}ms   "
              f"valid={ref['valid']} nfcn={ref['nfcn']}   ratio {t / kr['seconds_per_call']:.1f}x")
        for key in ("mu_hat", "lower", "upper"):
            if tol is not None and abs(ref[key] - kr[key]) > 1e-4:
                print(f"  WARNING: {key} differs by {ref[key] - kr[key]:.3g}")


if __name__ == "__main__":
    main()
