"""Pathfinder start vs random start of korvalis.sample (NUTS): warm-up gradient cost (the
warm-up leapfrog steps of every chain plus, for "pathfinder", the fit's gradient
evaluations with its Hessian, once: a run fits once for all its chains) and ESS per
gradient of the kept draws, with the worst R-hat, at n_warmup 150 and 500.

Models: eight schools (non-centred), a 100-D logistic regression (500 rows) and a small
HistFactory workspace (bounded parameters).

    python bench/pathfinder.py [--chains 4] [--draws 1000] [--seed 1]

The fit's gradient count needs a build with KORVALIS_BUILD_TESTS=ON (private hook).
"""
import argparse
import json
import time

import arviz as az
import numpy as np

import korvalis as kr
import korvalis._core as core

Y8 = [28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0]
S8 = [15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0]


def models(seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(500, 99))
    y = (rng.uniform(size=500) < 1 / (1 + np.exp(-(x @ (rng.normal(size=99) * 0.1))))).astype(int)
    ws = {
        "channels": [{"name": "c", "samples": [
            {"name": "sig", "data": [5.0, 8.0, 3.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "bkg", "data": [50.0, 60.0, 40.0], "modifiers": [
                {"name": "u", "type": "shapesys", "data": [5.0, 6.0, 4.0]},
                {"name": "n", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}}]},
        ]}],
        "observations": [{"name": "c", "data": [58.0, 70.0, 41.0]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}],
        "version": "1.0.0",
    }
    return {
        "eight_schools": kr.EightSchoolsModel(Y8, S8),
        "logistic_100": kr.LogisticRegressionModel(x.tolist(), y.tolist()),
        "histfactory": kr.HistFactoryModel.from_workspace(json.dumps(ws)),
    }


def summary(r):
    idata = az.from_dict(posterior={k: np.asarray(v) for k, v in r["posterior"].items()})
    ess = float(az.ess(idata, method="bulk").to_array().min())
    rhat = float(az.rhat(idata).to_array().max())
    st = r["sample_stats"]
    return ess, rhat, float(np.sum(st["n_leapfrog_warmup_total"])), float(np.sum(st["n_leapfrog"]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--chains", type=int, default=4)
    ap.add_argument("--draws", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    for name, model in models(args.seed).items():
        fit_grads = 0.0
        if hasattr(core, "_test_pathfinder_start"):
            try:
                fit_grads = float(core._test_pathfinder_start(model, "diagonal")["n_grad_evals"])
            except ValueError:
                fit_grads = float("nan")
        print(f"\n{name}: fit gradients (Hessian included) {fit_grads:.0f}")
        print(f"  {'warm-up':>7s} {'start':>10s} {'warm-up grads':>14s} {'min ESS':>8s} {'ESS/grad':>9s} "
              f"{'max R-hat':>9s} {'wall s':>7s}")
        for n_warmup in (150, 500):
            base = None
            for start in ("random", "pathfinder"):
                t0 = time.perf_counter()
                r = kr.sample(model, n_chains=args.chains, n_warmup=n_warmup, n_samples=args.draws, seed=args.seed,
                              init_strategy=start)
                wall = time.perf_counter() - t0
                ess, rhat, warm, kept = summary(r)
                if start == "pathfinder":
                    warm += fit_grads
                print(f"  {n_warmup:7d} {start:>10s} {warm:14.0f} {ess:8.0f} {ess / kept:9.4f} {rhat:9.4f} {wall:7.3f}")
                if base is None:
                    base = warm
                else:
                    print(f"  {'':7s} {'':10s} pathfinder/random warm-up gradients {warm / base:.2f}")


if __name__ == "__main__":
    main()
