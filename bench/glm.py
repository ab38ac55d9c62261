"""Logistic and Poisson regression fit time: korvalis vs statsmodels (and glum when installed).

One generated data set per model (default n = 10^6 rows, p = 50 columns plus an
intercept) is fitted once by each tool in the same run. korvalis runs the full
maximum-likelihood fit (minimum, Hessian, standard errors) with `kv.fit`; statsmodels runs Logit / GLM(Poisson) with its own
covariance; glum fits the unpenalised GLM without standard errors. Model construction is
timed apart. Figures printed: seconds and the ratio statsmodels / korvalis, and the
largest parameter difference against statsmodels.

    python bench/glm.py [--n 1000000] [--p 50] [--seed 1]
"""
import argparse
import time

import numpy as np

import korvalis as kv
import korvalis._core as core


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--p", type=int, default=50)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    import statsmodels.api as sm

    try:
        import glum
    except ImportError:
        glum = None

    rng = np.random.default_rng(args.seed)
    n, p = args.n, args.p
    x = rng.normal(size=(n, p))
    beta = rng.normal(scale=0.5 / np.sqrt(p), size=p)
    xc = sm.add_constant(x)
    print(f"n={n} p={p} threads={core.current_num_threads() if hasattr(core, 'current_num_threads') else '?'}")

    cases = {
        "logistic": (
            (rng.random(n) < 1.0 / (1.0 + np.exp(-(0.3 + x @ beta)))).astype(np.int64),
            kv.LogisticRegressionModel,
            lambda y: sm.Logit(y, xc).fit(disp=0),
            "binomial",
        ),
        "poisson": (
            rng.poisson(np.exp(0.5 + x @ beta)),
            kv.PoissonRegressionModel,
            lambda y: sm.GLM(y, xc, family=sm.families.Poisson()).fit(),
            "poisson",
        ),
    }
    for name, (y, cls, sm_fit, glum_family) in cases.items():
        model, t_build = timed(lambda: cls(x, y.tolist()))
        fit, t_kv = timed(lambda: kv.fit(model))
        res, t_sm = timed(lambda: sm_fit(y))
        diff = float(np.max(np.abs(np.array(fit.parameters) - res.params)))
        line = (f"{name:9s} korvalis {t_kv:7.2f} s (build {t_build:5.1f} s, converged={fit.converged}, "
                f"iter={fit.n_iter})  statsmodels {t_sm:7.2f} s  ratio {t_sm / t_kv:5.1f}x  max|dparam| {diff:.1e}")
        if glum is not None:
            reg = glum.GeneralizedLinearRegressor(family=glum_family, alpha=0.0, fit_intercept=True)
            _, t_glum = timed(lambda: reg.fit(x, y))
            line += f"  glum {t_glum:6.2f} s (ratio {t_glum / t_kv:4.1f}x)"
        print(line, flush=True)


if __name__ == "__main__":
    main()
