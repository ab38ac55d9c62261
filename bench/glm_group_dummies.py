"""GLM fits with one one-hot factor of many levels beside three continuous columns, on one core.

The design holds L - 1 dummy columns (level 0 the reference, R rows per level) and three
normal columns, plus the intercept: L + 3 parameters. Printed per model: the full fit's time
(minimum, Hessian, uncertainties and warnings), whether it converged, and the process's peak
resident memory (the design's copies included). Each run is a fresh process.

    python bench/glm_group_dummies.py [--models poisson:3000:5,logistic:2000:20,gamma:1000:5,tweedie:1000:5]
"""
import argparse
import os
import resource
import subprocess
import sys
import time

import numpy as np


def tweedie_draws(rng, mu, power, phi):
    """Compound Poisson-gamma draws of mean mu and variance phi mu^power."""
    counts = rng.poisson(mu ** (2 - power) / (phi * (2 - power)))
    shape = (2 - power) / (power - 1)
    scale = phi * (power - 1) * mu ** (power - 1)
    return np.where(counts > 0, rng.gamma(np.maximum(counts, 1) * shape, scale), 0.0)


def run(kind, levels, per_level):
    import korvalis as kv
    kv.set_threads(1)
    rng = np.random.default_rng(1)
    n = levels * per_level
    g = np.repeat(np.arange(levels), per_level)
    x = np.zeros((n, levels - 1 + 3))
    rows = np.nonzero(g > 0)[0]
    x[rows, g[rows] - 1] = 1.0
    x[:, levels - 1:] = rng.normal(size=(n, 3))
    eta = 0.2 + rng.normal(scale=0.3, size=levels)[g] + x[:, levels - 1:] @ np.array([0.3, -0.2, 0.1])
    if kind == "logistic":
        model = kv.LogisticRegressionModel(x, (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(np.int64))
    elif kind == "gamma":
        model = kv.GammaRegressionModel(x, rng.gamma(4.0, np.exp(eta) / 4.0))
    elif kind == "tweedie":
        model = kv.TweedieRegressionModel(x, tweedie_draws(rng, np.exp(eta + 0.5), 1.5, 0.8), p=1.5)
    else:
        model = kv.PoissonRegressionModel(x, rng.poisson(np.exp(eta + 1.5)))
    t = time.perf_counter()
    fit = kv.fit(model)
    took = time.perf_counter() - t
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"{kind:9s} {model.dim():6d} parameters {n:7d} rows  fit {took:7.2f} s  converged {fit.converged}  "
          f"peak {peak:6.0f} MB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", default="poisson:1000:5,logistic:1000:20,poisson:3000:5,logistic:2000:20")
    ap.add_argument("--worker", default=None)
    args = ap.parse_args()
    if args.worker:
        kind, levels, per_level = args.worker.split(":")
        run(kind, int(levels), int(per_level))
        return
    env = dict(os.environ, KORVALIS_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    for spec in args.models.split(","):
        subprocess.run([sys.executable, __file__, "--worker", spec], env=env, check=False)


if __name__ == "__main__":
    main()
