"""MAMS efficiency: korvalis.sample_mams vs BlackJAX's adjusted_mclmc_dynamic (tuned by
adjusted_mclmc_find_L_and_step_size, isokinetic velocity Verlet, jit, x64, CPU) and
numpyro's NUTS on the same densities.

Per sampler: wall time (BlackJAX and numpyro: second run, after compilation; warm-up
included for all), the smallest bulk ESS over the parameters (ArviZ for all), the gradients
of the kept draws, ESS per second and per gradient; for korvalis also the warm-up leapfrog
steps, for korvalis and BlackJAX the tuned trajectory length and step size, the mean
acceptance and the smallest ESS of the centred squares (x - mean)^2 over the parameters. The
bulk ESS follows a coordinate's location; a sampler that flips signs fast but mixes sizes
slowly shows a healthy bulk ESS and a small ESS of the squares. Models: 100-D and 1000-D anisotropic Gaussians (sds from 0.1 to 10), the 10-D
non-centred funnel, eight schools (non-centred) and a 100-D logistic regression (1000 rows,
flat priors).

Every sampler gets the same warm-up budget, --warmup transitions per chain: BlackJAX's
tuner runs frac_tune1 + frac_tune2 (its defaults, 0.1 + 0.1) of the num_steps it is given,
so it is given num_steps = warmup / 0.2. Its chains run one per host device (pmap), as
numpyro's (chain_method="parallel") and korvalis's (worker pool) do.

The Gaussians are korvalis linear models with a dense diagonal design matrix; the peers
evaluate the same product X q (a dense matrix-vector product), so that every sampler pays
the same arithmetic per gradient. --diag-peers gives the peers the O(d) form instead.

    python bench/mams.py [--chains 4] [--warmup 2000] [--draws 2000] [--seed 1] [--only NAME] [--diag-peers]
                         [--target-accept A]

--target-accept gives korvalis that acceptance target instead of its default 0.985 (BlackJAX's
tuner gets 0.9 here).

jax, blackjax and numpyro are bench-only dependencies here (pip install blackjax numpyro).
"""
import argparse
import time

from sampler_targets import (eight_schools_centred_target, eight_schools_target, jax, jnp, kr, logistic_target,
                             min_ess, np, run_numpyro)


def targets(seed, diag_peers=False):
    rng = np.random.default_rng(seed)
    out = {}
    for d in (100, 1000):
        sd = np.exp(np.linspace(np.log(0.1), np.log(10.0), d))
        model = kr.LinearRegressionModel(np.diag(1 / sd).tolist(), [0.0] * d, include_intercept=False)
        if diag_peers:
            sdj = jnp.asarray(sd)
            out[f"gaussian_{d}"] = (model, lambda q, sdj=sdj: -0.5 * jnp.sum((q / sdj) ** 2), d)
        else:
            xd = jnp.asarray(np.diag(1 / sd))
            out[f"gaussian_{d}"] = (model, lambda q, xd=xd: -0.5 * jnp.sum((xd @ q) ** 2), d)

    def funnel(q):
        v, z = q[0], q[1:]
        return -(v * v / 18.0 + 0.5 * jnp.sum(z * z))

    out["funnel_ncp_10"] = (kr.FunnelNcpModel(10), funnel, 10)

    out["eight_schools"] = eight_schools_target()
    out["eight_schools_centred"] = eight_schools_centred_target()
    out["logistic_100"] = logistic_target(rng)
    return out


def square_ess(chains_by_param):
    """The smallest ESS of the centred squares (x - mean)^2 over the parameters."""
    return min_ess({k: (np.asarray(v) - np.mean(v)) ** 2 for k, v in chains_by_param.items()})


def run_korvalis(model, args):
    t0 = time.perf_counter()
    options = {} if args.target_accept is None else {"target_accept": args.target_accept}
    r = kr.sample_mams(model, n_chains=args.chains, n_warmup=args.warmup, n_samples=args.draws, seed=args.seed,
                       **options)
    wall = time.perf_counter() - t0
    st = r["sample_stats"]
    d = len(r["param_names"])
    return {"wall": wall, "ess": min_ess(r["posterior"]), "sq_ess": square_ess(r["posterior"]),
            "grads": float(np.sum(st["n_leapfrog"])), "warmup_grads": float(np.sum(st["n_leapfrog_warmup_total"])),
            "div": int(np.sum(st["diverging"])), "L": np.sqrt(d), "eps": float(np.mean(st["step_size"])),
            "acc": float(np.mean(st["accept_prob"])), "status": r["diagnostics"]["quality"]["status"]}


def run_blackjax(logdensity, d, args):
    import blackjax

    def one_chain(key):
        init_key, tune_key, run_key = jax.random.split(key, 3)
        state = blackjax.mcmc.adjusted_mclmc_dynamic.init(
            position=jax.random.uniform(init_key, (d,), minval=-2.0, maxval=2.0),
            logdensity_fn=logdensity, random_generator_arg=init_key)

        def kernel(rng_key, state, logdensity_fn, step_size, inverse_mass_matrix, integration_steps_params):
            (avg,) = integration_steps_params
            return blackjax.mcmc.adjusted_mclmc_dynamic.build_kernel(
                integrator=blackjax.mcmc.integrators.isokinetic_velocity_verlet,
                integration_steps_fn=lambda k, a: jnp.ceil(jax.random.uniform(k) * 2.0 * a),
            )(rng_key=rng_key, state=state, logdensity_fn=logdensity_fn, step_size=step_size,
              inverse_mass_matrix=inverse_mass_matrix, integration_steps_params=(avg,))

        # The tuner spends (frac_tune1 + frac_tune2) * num_steps transitions: args.warmup.
        state, params, _ = blackjax.adjusted_mclmc_find_L_and_step_size(
            mclmc_kernel=kernel, logdensity_fn=logdensity, num_steps=int(round(args.warmup / 0.2)), state=state,
            rng_key=tune_key, target=0.9, frac_tune1=0.1, frac_tune2=0.1, frac_tune3=0.0,
            diagonal_preconditioning=True)
        avg = params.L / params.step_size

        def step(s, k):
            s, info = kernel(k, s, logdensity, params.step_size, params.inverse_mass_matrix, (avg,))
            return s, (s.position, info.num_integration_steps, info.acceptance_rate)

        _, (pos, n, acc) = jax.lax.scan(step, state, jax.random.split(run_key, args.draws))
        return pos, n, acc, params.L, params.step_size

    # One chain per host device, as the other samplers run their chains in parallel.
    run = jax.pmap(one_chain) if args.chains <= jax.local_device_count() else jax.jit(jax.vmap(one_chain))
    keys = jax.random.split(jax.random.PRNGKey(args.seed), args.chains)
    jax.block_until_ready(run(keys))
    t0 = time.perf_counter()
    pos, n, acc, tuned_l, tuned_eps = jax.block_until_ready(run(keys))
    wall = time.perf_counter() - t0
    pos = np.asarray(pos)
    post = {f"p{i}": pos[..., i] for i in range(d)}
    return {"wall": wall, "ess": min_ess(post), "sq_ess": square_ess(post), "grads": float(np.sum(np.asarray(n))),
            "L": float(np.mean(tuned_l)), "eps": float(np.mean(tuned_eps)), "acc": float(np.mean(acc))}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--chains", type=int, default=4)
    ap.add_argument("--warmup", type=int, default=2000)
    ap.add_argument("--draws", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--only", default=None)
    ap.add_argument("--diag-peers", action="store_true")
    ap.add_argument("--target-accept", type=float, default=None)
    args = ap.parse_args()
    for name, (model, logdensity, d) in targets(args.seed, args.diag_peers).items():
        if args.only and args.only != name:
            continue
        rows = {"korvalis MAMS": run_korvalis(model, args)}
        for label, fn in (("blackjax MAMS", run_blackjax), ("numpyro NUTS", run_numpyro)):
            try:
                rows[label] = fn(logdensity, d, args)
            except Exception as e:  # a peer that fails is reported, the others still run
                rows[label] = {"error": f"{type(e).__name__}: {e}"[:120]}
        print(f"\n{name} (d = {d})")
        print(f"  {'':14s} {'wall s':>8s} {'min ESS':>9s} {'grads':>11s} {'ESS/s':>10s} {'ESS/grad':>9s} "
              f"{'sq ESS':>8s} {'L':>7s} {'eps':>7s} {'acc':>6s}")
        for label, r in rows.items():
            if "error" in r:
                print(f"  {label:14s} failed: {r['error']}")
                continue
            extra = (f" {r['sq_ess']:8.0f} {r['L']:7.3f} {r['eps']:7.3f} {r['acc']:6.3f}" if "L" in r else "")
            print(f"  {label:14s} {r['wall']:8.3f} {r['ess']:9.0f} {r['grads']:11.0f} {r['ess'] / r['wall']:10.0f} "
                  f"{r['ess'] / r['grads']:9.5f}{extra}")
        k = rows["korvalis MAMS"]
        print(f"  korvalis warm-up leapfrog steps {k['warmup_grads']:.0f}, divergent draws {k['div']}, "
              f"verdict {k['status']}")


if __name__ == "__main__":
    main()
