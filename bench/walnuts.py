"""WALNUTS efficiency: korvalis.sample_walnuts and korvalis.sample (NUTS) vs numpyro's NUTS
and BlackJAX's `nuts` tuned by `window_adaptation` (jit, x64, CPU) on the same densities.

Per sampler: wall time of the whole call, warm-up included (BlackJAX and numpyro: second run,
after compilation; numpyro's first run, which compiles, is shown beside it), the smallest
bulk ESS over the parameters (ArviZ for all), the gradients of the kept draws and of the
warm-up, ESS per second and per gradient of the kept draws, and the divergent kept draws.
The processor seconds of each call (all its threads) are shown too: on a loaded machine ESS per
processor second compares the samplers' work where wall times do not. Models: eight schools
(non-centred), the 10-D centred funnel and a 100-D logistic regression (1000 rows, flat
priors). Goals: ESS/gradient of sample_walnuts >= BlackJAX NUTS, ESS/second >= 3 x numpyro,
fewer divergences than our NUTS on the centred funnel.

    python bench/walnuts.py [--chains 4] [--warmup 1000] [--draws 1000] [--seed 1] [--only NAME]

jax, blackjax and numpyro are bench-only dependencies here. Threads: korvalis runs its chains
on KORVALIS_NUM_THREADS = chains workers, numpyro one chain per XLA host device; every XLA
device and BLAS/OpenMP pool is held to one thread (so BlackJAX's vmapped chains share one
thread: compare it by ESS per gradient, not per second).
"""
import argparse
import os
import sys
import time

_CHAINS = next((a.split("=", 1)[1] for a in sys.argv if a.startswith("--chains=")),
               sys.argv[sys.argv.index("--chains") + 1] if "--chains" in sys.argv else "4")
os.environ.setdefault("KORVALIS_NUM_THREADS", _CHAINS)
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"
os.environ["XLA_FLAGS"] = "--xla_force_host_platform_device_count=8 --xla_cpu_multi_thread_eigen=false"

from sampler_targets import (cpu_seconds, eight_schools_target, jax, jnp, kr, logistic_target, min_ess,  # noqa: E402
                             np, run_korvalis, run_numpyro)


def targets(seed):
    rng = np.random.default_rng(seed)
    out = {"eight_schools": eight_schools_target()}

    def funnel(q):
        # v ~ N(0, 3), x_i | v ~ N(0, e^v) (variance), centred.
        v, x = q[0], q[1:]
        return -(v * v / 18.0 + 0.5 * (q.shape[0] - 1) * v + 0.5 * jnp.exp(-v) * jnp.sum(x * x))

    out["funnel_centred_10"] = (kr.FunnelModel(10), funnel, 10)
    out["logistic_100"] = logistic_target(rng)
    return out


def run_blackjax(logdensity, d, args):
    import blackjax

    def one_chain(key):
        init_key, tune_key, run_key = jax.random.split(key, 3)
        pos0 = jax.random.uniform(init_key, (d,), minval=-2.0, maxval=2.0)
        warm = blackjax.window_adaptation(blackjax.nuts, logdensity, target_acceptance_rate=0.8)
        (state, params), warm_info = warm.run(tune_key, pos0, num_steps=args.warmup)
        nuts = blackjax.nuts(logdensity, **params)

        def step(s, k):
            s, info = nuts.step(k, s)
            return s, (s.position, info.num_integration_steps, info.is_divergent)

        _, out = jax.lax.scan(step, state, jax.random.split(run_key, args.draws))
        return out + (jnp.sum(warm_info.info.num_integration_steps),)

    run = jax.jit(jax.vmap(one_chain))
    keys = jax.random.split(jax.random.PRNGKey(args.seed), args.chains)
    jax.block_until_ready(run(keys))
    c0, t0 = cpu_seconds(), time.perf_counter()
    pos, n, div, n_warm = jax.block_until_ready(run(keys))
    wall, cpu = time.perf_counter() - t0, cpu_seconds() - c0
    pos = np.asarray(pos)
    post = {f"p{i}": pos[..., i] for i in range(d)}
    return {"wall": wall, "cpu": cpu, "ess": min_ess(post), "grads": float(np.sum(np.asarray(n))),
            "warmup_grads": float(np.sum(np.asarray(n_warm))), "div": int(np.sum(div))}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--chains", type=int, default=4)
    ap.add_argument("--warmup", type=int, default=1000)
    ap.add_argument("--draws", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--only", default=None)
    args = ap.parse_args()
    print(f"chains {args.chains}, warm-up {args.warmup}, draws {args.draws}, seed {args.seed}; "
          f"load average at start {os.getloadavg()[0]:.2f} on {os.cpu_count()} logical processors")
    kr.sample(kr.StdNormalModel(2), n_chains=args.chains, n_warmup=10, n_samples=10, seed=args.seed)  # builds the pool
    for name, (model, logdensity, d) in targets(args.seed).items():
        if args.only and args.only != name:
            continue
        rows = {"korvalis WALNUTS": run_korvalis(kr.sample_walnuts, model, args),
                "korvalis NUTS": run_korvalis(kr.sample, model, args)}
        for label, fn in (("blackjax NUTS", run_blackjax), ("numpyro NUTS", run_numpyro)):
            try:
                rows[label] = fn(logdensity, d, args)
            except Exception as e:  # a peer that fails is reported, the others still run
                rows[label] = {"error": f"{type(e).__name__}: {e}"[:120]}
        print(f"\n{name} (d = {d})")
        print(f"  {'':16s} {'wall s':>8s} {'cpu s':>7s} {'min ESS':>9s} {'grads':>11s} {'warm-up':>11s} {'ESS/s':>10s} "
              f"{'ESS/grad':>9s} {'div':>5s}")
        for label, r in rows.items():
            if "error" in r:
                print(f"  {label:16s} failed: {r['error']}")
                continue
            warm = f"{r['warmup_grads']:11.0f}" if "warmup_grads" in r else f"{'-':>11s}"
            print(f"  {label:16s} {r['wall']:8.3f} {r['cpu']:7.2f} {r['ess']:9.0f} {r['grads']:11.0f} {warm} {r['ess'] / r['wall']:10.0f} "
                  f"{r['ess'] / r['grads']:9.5f} {r['div']:5d}")
        n = rows.get("numpyro NUTS", {})
        if "first_wall" in n:
            print(f"  {'numpyro 1st run':16s} {n['first_wall']:8.3f} (compiles; ESS/s {n['ess'] / n['first_wall']:.0f})")
        w, b = rows["korvalis WALNUTS"], rows.get("blackjax NUTS", {})
        ratios = []
        if "wall" in n:
            ratios.append(f"ESS/s over numpyro {(w['ess'] / w['wall']) / (n['ess'] / n['wall']):.2f} (goal 3; "
                          f"per processor second {(w['ess'] / w['cpu']) / (n['ess'] / n['cpu']):.2f})")
        if "grads" in b:
            ratios.append(f"ESS/grad over BlackJAX {(w['ess'] / w['grads']) / (b['ess'] / b['grads']):.2f} (goal 1)")
        if ratios:
            print("  WALNUTS: " + ", ".join(ratios))


if __name__ == "__main__":
    main()
