"""Pathfinder start vs random start of korvalis.sample (NUTS): warm-up gradient cost (the
warm-up leapfrog steps of every chain plus, for "pathfinder", the fit's gradient
evaluations with its Hessian, once: a run fits once for all its chains) and ESS per
gradient of the kept draws, with the worst R-hat, at n_warmup 150 and 500.

Models: eight schools (non-centred), a 100-D logistic regression (500 rows) and a small
HistFactory workspace (bounded parameters).

Beside them, on the two models with a JAX density, BlackJAX's NUTS after
pathfinder_adaptation and after window_adaptation (same n_warmup, target acceptance 0.8,
diagonal metric), chains one after the other: warm-up cost as log-density evaluations
(gradients, plus the value-only evaluations of pathfinder's ELBO), counted by a host
callback inside the density, and ESS per gradient of the kept draws.

    python bench/pathfinder.py [--chains 4] [--draws 1000] [--seed 1] [--seeds 1] [--no-blackjax]

The ESS per gradient of one run varies by 10 to 20 % from seed to seed on these models;
--seeds 5 gives its mean over five runs (warm-up gradients summed over them).

The fit's gradient count needs a build with KORVALIS_BUILD_TESTS=ON (private hook).
"""
import argparse
import json
import time

from sampler_targets import eight_schools_target, jax, jnp  # pins the peers' threads first

import arviz as az  # noqa: E402
import numpy as np  # noqa: E402

import korvalis as kr  # noqa: E402
import korvalis._core as core  # noqa: E402


def models(seed):
    """name -> (korvalis model, JAX log density on the unconstrained scale or None, dim)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(500, 99))
    y = (rng.uniform(size=500) < 1 / (1 + np.exp(-(x @ (rng.normal(size=99) * 0.1))))).astype(int)
    xd, yd = jnp.asarray(np.column_stack([np.ones(500), x])), jnp.asarray(y.astype(float))

    def logistic(beta):
        eta = xd @ beta
        return jnp.sum(yd * eta - jnp.logaddexp(0.0, eta))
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
    eight, eight_density, _ = eight_schools_target()
    return {
        "eight_schools": (eight, eight_density, 10),
        "logistic_100": (kr.LogisticRegressionModel(x.tolist(), y.tolist()), logistic, 100),
        "histfactory": (kr.HistFactoryModel.from_workspace(json.dumps(ws)), None, 0),
    }


def summary(r):
    idata = az.from_dict(posterior={k: np.asarray(v) for k, v in r["posterior"].items()})
    ess = float(az.ess(idata, method="bulk").to_array().min())
    rhat = float(az.rhat(idata).to_array().max())
    st = r["sample_stats"]
    return ess, rhat, float(np.sum(st["n_leapfrog_warmup_total"])), float(np.sum(st["n_leapfrog"]))


def run_blackjax(logdensity, d, n_warmup, adaptation, args):
    """BlackJAX NUTS after its window or pathfinder adaptation: (warm-up evaluations, min
    bulk ESS, max R-hat, kept gradients)."""
    import blackjax

    evals = [0]

    def tick(n):
        evals[0] += int(np.size(n))

    def counted(q):
        jax.debug.callback(tick, jnp.ones(()))
        return logdensity(q)

    warm_evals, draws, kept = 0, [], 0.0
    for c in range(args.chains):
        key = jax.random.PRNGKey(args.seed * 1000 + c)
        init_key, warm_key, run_key = jax.random.split(key, 3)
        q0 = jax.random.uniform(init_key, (d,), minval=-2.0, maxval=2.0)
        if adaptation == "pathfinder":
            warm = blackjax.pathfinder_adaptation(blackjax.nuts, counted, target_acceptance_rate=0.8)
        else:
            warm = blackjax.window_adaptation(blackjax.nuts, counted, target_acceptance_rate=0.8)
        evals[0] = 0
        (state, params), _ = warm.run(warm_key, q0, num_steps=n_warmup)
        jax.block_until_ready(state)
        jax.effects_barrier()
        warm_evals += evals[0]
        nuts = blackjax.nuts(logdensity, **params)

        def step(s, k):
            s, info = nuts.step(k, s)
            return s, (s.position, info.num_integration_steps)

        _, (pos, n) = jax.lax.scan(step, state, jax.random.split(run_key, args.draws))
        draws.append(np.asarray(pos))
        kept += float(np.sum(np.asarray(n)))
    z = np.stack(draws)
    idata = az.from_dict(posterior={f"p{i}": z[..., i] for i in range(d)})
    ess = float(az.ess(idata, method="bulk").to_array().min())
    rhat = float(az.rhat(idata).to_array().max())
    return warm_evals, ess, rhat, kept


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--chains", type=int, default=4)
    ap.add_argument("--draws", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--seeds", type=int, default=1, help="korvalis runs per row, seeds from --seed on")
    ap.add_argument("--no-blackjax", action="store_true")
    args = ap.parse_args()
    for name, (model, density, d) in models(args.seed).items():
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
                # Over --seeds runs: summed warm-up gradients, mean ESS and ESS per gradient,
                # worst R-hat, summed wall time.
                warm, ess, per_grad, rhat, wall = 0.0, 0.0, 0.0, 0.0, 0.0
                for seed in range(args.seed, args.seed + args.seeds):
                    t0 = time.perf_counter()
                    r = kr.sample(model, n_chains=args.chains, n_warmup=n_warmup, n_samples=args.draws, seed=seed,
                                  init_strategy=start)
                    wall += time.perf_counter() - t0
                    e, h, w, kept = summary(r)
                    warm += w + (fit_grads if start == "pathfinder" else 0.0)
                    ess += e / args.seeds
                    per_grad += e / kept / args.seeds
                    rhat = max(rhat, h)
                print(f"  {n_warmup:7d} {start:>10s} {warm:14.0f} {ess:8.0f} {per_grad:9.4f} {rhat:9.4f} {wall:7.3f}")
                if base is None:
                    base = warm
                else:
                    print(f"  {'':7s} {'':10s} pathfinder/random warm-up gradients {warm / base:.2f}")
            if density is None or args.no_blackjax:
                continue
            bj = {}
            for adaptation in ("window", "pathfinder"):
                t0 = time.perf_counter()
                warm, ess, rhat, kept = run_blackjax(density, d, n_warmup, adaptation, args)
                wall = time.perf_counter() - t0
                bj[adaptation] = warm
                print(f"  {n_warmup:7d} {'bj ' + adaptation:>10s} {warm:14.0f} {ess:8.0f} {ess / kept:9.4f} "
                      f"{rhat:9.4f} {wall:7.3f}")
            print(f"  {'':7s} {'':10s} BlackJAX pathfinder/window warm-up evaluations "
                  f"{bj['pathfinder'] / bj['window']:.2f}")


if __name__ == "__main__":
    main()
