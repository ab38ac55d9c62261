"""Random well- and badly-scaled problems per model family: does a fit that says converged sit
at the best minimum that MINUIT (iminuit's MIGRAD on our own nll and gradient, from the
same start and from the peer's optimum) finds on the same function?

For each family, N problems (default 240) with column scales drawn log-uniformly from
1e-3 to 1e4 and random starts. Printed per family: converged runs, converged runs above the
best minimum (by more than 1e-6 max(1, |nll|): should be 0), runs not converged, and the
time of our fits against MIGRAD's.

    PYTHONPATH=build/pyroot python3 bench/fit_random_problems.py [N]
"""

import sys
import time
import warnings

import numpy as np
from iminuit import Minuit

import korvalis as kv

N = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 240


def problem(family, rng):
    n, p = int(rng.integers(40, 300)), int(rng.integers(1, 4))
    scales = 10.0 ** rng.uniform(-3, 4, p)
    z = rng.normal(size=(n, p))
    x = z * scales + rng.normal(0, 2, p) * scales * (rng.random(p) < 0.5)
    beta = rng.normal(0, 0.5, p)
    eta = 0.2 + (x - x.mean(0)) / scales @ beta
    if family == "logistic":
        y = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(int)
        return kv.LogisticRegressionModel(x.tolist(), y.tolist()), x
    if family == "poisson":
        return kv.PoissonRegressionModel(x.tolist(), rng.poisson(np.exp(eta)).tolist()), x
    if family == "gamma":
        return kv.GammaRegressionModel(x.tolist(), rng.gamma(3.0, np.exp(eta) / 3.0).tolist()), x
    if family == "cox":
        t = rng.exponential(np.exp(-eta))
        c = rng.exponential(2.0, n)
        return kv.CoxPhModel(np.minimum(t, c).tolist(), (t <= c).tolist(), x.tolist()), x
    raise ValueError(family)


def migrad(model, start):
    m = Minuit(lambda v: model.nll(list(v)), np.asarray(start, float), grad=lambda v: model.grad_nll(list(v)))
    m.errordef = Minuit.LIKELIHOOD
    bounds = model.suggested_bounds()
    m.limits = [(lo if np.isfinite(lo) else None, hi if np.isfinite(hi) else None) for lo, hi in bounds]
    m.strategy = 2
    m.migrad(ncall=100000)
    return m.fmin.fval


def main():
    est = kv.MaximumLikelihoodEstimator()
    for family in ("logistic", "poisson", "gamma", "cox"):
        rng = np.random.default_rng(2026)
        converged = away = failed = 0
        t_ours = t_migrad = 0.0
        for _ in range(N):
            model, *model_x = problem(family, rng)
            # Random starts in each parameter's own units: a coefficient moves by about 0.3
            # over its column's spread, the intercept and dispersion by about 0.5.
            start = np.asarray(model.suggested_init(), float)
            unit = np.ones(len(start))
            col = 1 / np.sqrt((model_x[0] ** 2).mean(0))
            first = 0 if family == "cox" else 1
            unit[first:first + len(col)] = 0.6 * col
            start = start + rng.normal(0, 0.5, len(start)) * unit
            lo, hi = np.array(model.suggested_bounds()).T
            start = np.clip(start, lo, hi)
            t0 = time.perf_counter()
            r = est.fit(model, init_pars=start.tolist())
            t_ours += time.perf_counter() - t0
            t0 = time.perf_counter()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                best = min(migrad(model, start), migrad(model, r.parameters))
            t_migrad += time.perf_counter() - t0
            best = min(best, r.nll)
            if r.converged:
                converged += 1
                if r.nll > best + 1e-6 * max(1.0, abs(best)):
                    away += 1
            else:
                failed += 1
                if "-v" in sys.argv:
                    print("  ", family, r.termination_reason, r.nll, best)
        print(f"{family:9s} converged {converged:4d}/{N}  converged-but-away {away:3d}  not-converged {failed:3d}  "
              f"ours {t_ours:6.2f}s  migrad(x2) {t_migrad:6.2f}s")


if __name__ == "__main__":
    main()
