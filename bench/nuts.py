"""NUTS efficiency: korvalis.sample vs numpyro's NUTS (CPU) on the same densities.

For each model both samplers run the same chains, warm-up and draws; reported per sampler:
wall time of the run (numpyro's second run, after its JIT compilation), the smallest bulk
ESS over the parameters (ArviZ's estimator for both, so the figures compare), the
leapfrog steps of the kept draws, ESS per second and ESS per gradient, the mean adapted
step size, acceptance statistic and leapfrog count per draw. Models: eight schools
(non-centred), the 10-D non-centred funnel, a 100-D logistic regression with Normal(0, 10)
priors, and a one-bin HistFactory model whose POI posterior mean is compared with a long
numpyro run on the same density.

    python bench/nuts.py [--chains 4] [--warmup 1000] [--draws 1000] [--seed 1] [--skip-hf]

numpyro and jax are bench-only dependencies (pip install numpyro).
"""
import argparse
import json
import math
import os
import time

os.environ.setdefault("XLA_FLAGS", "--xla_force_host_platform_device_count=8")

import arviz as az  # noqa: E402
import numpy as np  # noqa: E402

import korvalis as kr  # noqa: E402

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import numpyro  # noqa: E402
import numpyro.distributions as dist  # noqa: E402
from numpyro.infer import MCMC, NUTS  # noqa: E402

jax.config.update("jax_enable_x64", True)

Y8 = [28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0]
S8 = [15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0]


def min_ess(posterior):
    idata = az.from_dict(posterior={k: np.asarray(v) for k, v in posterior.items()})
    return float(az.ess(idata, method="bulk").to_array().min())


def run_korvalis(model, args):
    t0 = time.perf_counter()
    r = kr.sample(model, n_chains=args.chains, n_warmup=args.warmup, n_samples=args.draws, seed=args.seed)
    wall = time.perf_counter() - t0
    st = r["sample_stats"]
    return {
        "wall": wall,
        "ess": min_ess(r["posterior"]),
        "grads": float(np.sum(st["n_leapfrog"])),
        "step": float(np.mean(st["step_size"])),
        "accept": float(np.mean(st["accept_prob"])),
        "leapfrog": float(np.mean(st["n_leapfrog"])),
        "div": r["diagnostics"]["divergence_rate"],
        "posterior": r["posterior"],
    }


def run_numpyro(model_fn, model_args, args, sites=None):
    kernel = NUTS(model_fn, target_accept_prob=0.8, max_tree_depth=10)
    mcmc = MCMC(kernel, num_warmup=args.warmup, num_samples=args.draws, num_chains=args.chains,
                chain_method="parallel", progress_bar=False)
    key = jax.random.PRNGKey(args.seed)
    mcmc.run(key, *model_args, extra_fields=("num_steps", "accept_prob", "adapt_state.step_size"))  # compile
    t0 = time.perf_counter()
    mcmc.run(jax.random.PRNGKey(args.seed + 1), *model_args,
             extra_fields=("num_steps", "accept_prob", "adapt_state.step_size"))
    jax.block_until_ready(mcmc.get_samples())
    wall = time.perf_counter() - t0
    samples = mcmc.get_samples(group_by_chain=True)
    post = {}
    for k, v in samples.items():
        v = np.asarray(v)
        if v.ndim == 2:
            post[k] = v
        else:
            for j in range(v.shape[-1]):
                post[f"{k}[{j}]"] = v[..., j]
    extra = mcmc.get_extra_fields(group_by_chain=True)
    return {
        "wall": wall,
        "ess": min_ess(post),
        "grads": float(np.sum(extra["num_steps"])),
        "step": float(np.mean(extra["adapt_state.step_size"])),
        "accept": float(np.mean(extra["accept_prob"])),
        "leapfrog": float(np.mean(extra["num_steps"])),
        "div": float("nan"),
        "posterior": post,
    }


def eight_schools(y, sigma):
    mu = numpyro.sample("mu", dist.Normal(0.0, 5.0))
    tau = numpyro.sample("tau", dist.HalfCauchy(5.0))
    with numpyro.plate("J", len(sigma)):
        theta_raw = numpyro.sample("theta_raw", dist.Normal(0.0, 1.0))
        numpyro.sample("y", dist.Normal(mu + tau * theta_raw, sigma), obs=y)


def funnel_ncp(d):
    numpyro.sample("v", dist.Normal(0.0, 3.0))
    numpyro.sample("z", dist.Normal(0.0, 1.0).expand([d - 1]))


def logistic(x, y):
    beta = numpyro.sample("beta", dist.Normal(0.0, 10.0).expand([x.shape[1]]))
    numpyro.sample("y", dist.Bernoulli(logits=x @ beta), obs=y)


def report(name, k, n):
    print(f"\n{name}")
    print(f"  {'':10s} {'wall s':>8s} {'min ESS':>9s} {'grads':>10s} {'ESS/s':>10s} {'ESS/grad':>9s} "
          f"{'step':>7s} {'accept':>7s} {'leapfrog':>8s}")
    for label, r in (("korvalis", k), ("numpyro", n)):
        print(f"  {label:10s} {r['wall']:8.3f} {r['ess']:9.0f} {r['grads']:10.0f} {r['ess'] / r['wall']:10.0f} "
              f"{r['ess'] / r['grads']:9.4f} {r['step']:7.3f} {r['accept']:7.3f} {r['leapfrog']:8.2f}")
    print(f"  ratios korvalis/numpyro: ESS/s {(k['ess'] / k['wall']) / (n['ess'] / n['wall']):.2f}, "
          f"ESS/grad {(k['ess'] / k['grads']) / (n['ess'] / n['grads']):.2f}")


def histfactory_comparison(args):
    ws = {
        "channels": [{"name": "c", "samples": [
            {"name": "sig", "data": [5.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "bkg", "data": [10.0], "modifiers": [{"name": "u", "type": "shapesys", "data": [3.0]}]},
        ]}],
        "observations": [{"name": "c", "data": [17.0]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}],
        "version": "1.0.0",
    }
    model = kr.HistFactoryModel.from_workspace(json.dumps(ws))
    names = model.parameter_names()
    bounds = model.suggested_bounds()
    i_mu = names.index("mu")
    i_g = 1 - i_mu
    tau = (10.0 / 3.0) ** 2  # shapesys: Poisson constraint with tau = (nominal / uncertainty)^2

    def potential(z):
        # Same density: main Poisson(17 | mu*5 + gamma*10) x constraint Poisson(tau | gamma*tau),
        # flat in the bounded parameters; z -> theta through the logistic map with its Jacobian.
        out = 0.0
        theta = []
        for i, (lo, hi) in enumerate(bounds):
            s = jax.nn.sigmoid(z[i])
            theta.append(lo + (hi - lo) * s)
            out = out - (jnp.log(hi - lo) + jnp.log(s) + jnp.log1p(-s))
        mu, g = theta[i_mu], theta[i_g]
        lam = mu * 5.0 + g * 10.0
        aux = g * tau
        nll = lam - 17.0 * jnp.log(lam) + aux - tau * jnp.log(aux)
        return nll + out

    r = kr.sample(model, n_chains=4, n_warmup=1000, n_samples=5000, seed=args.seed)
    k_mu = np.asarray(r["posterior"]["mu"])
    k_se = float(az.mcse(az.from_dict(posterior={"mu": k_mu}), method="mean")["mu"])
    mcmc = MCMC(NUTS(potential_fn=potential), num_warmup=2000, num_samples=50000, num_chains=4,
                chain_method="parallel", progress_bar=False)
    mcmc.run(jax.random.PRNGKey(3), init_params=jnp.zeros((4, 2)))
    z = np.asarray(mcmc.get_samples(group_by_chain=True))
    lo, hi = bounds[i_mu]
    n_mu = lo + (hi - lo) / (1.0 + np.exp(-z[..., i_mu]))
    n_se = float(az.mcse(az.from_dict(posterior={"mu": n_mu}), method="mean")["mu"])
    diff = k_mu.mean() - n_mu.mean()
    print("\nHistFactory one-bin POI posterior mean (flat priors in the bounds)")
    print(f"  korvalis {k_mu.mean():.4f} +- {k_se:.4f}   numpyro (4 x 50000) {n_mu.mean():.4f} +- {n_se:.4f}   "
          f"difference {diff:+.4f} = {diff / math.hypot(k_se, n_se):+.2f} combined MCSE")


def sampler_overhead(args):
    """Time per leapfrog step inside the sampler against one posterior gradient alone."""
    import korvalis._core as core

    if not hasattr(core, "_test_posterior_gradient_seconds"):
        print("\nsampler overhead: needs a build with KORVALIS_BUILD_TESTS=ON (private timing hook); skipped")
        return
    print("\nsampler overhead per gradient (one chain of 20000 warm-up transitions, so that the draws'"
          " diagnostics and conversion do not count)")
    kr.sample(kr.StdNormalModel(1), n_chains=1, n_warmup=10, n_samples=4, seed=args.seed)  # builds the pool
    for d in (1, 100):
        model = kr.StdNormalModel(d)
        t0 = time.perf_counter()
        r = kr.sample(model, n_chains=1, n_warmup=20000, n_samples=4, seed=args.seed)
        wall = time.perf_counter() - t0
        steps = r["sample_stats"]["n_leapfrog_warmup_total"][0] + sum(r["sample_stats"]["n_leapfrog"][0])
        n = 200000
        alone = core._test_posterior_gradient_seconds(model, n) / n
        inside = wall / steps
        print(f"  {d:3d}-D: {inside * 1e9:7.1f} ns per step in the sampler, {alone * 1e9:7.1f} ns per gradient alone, "
              f"overhead {inside / alone:.2f}x")


def nutpie_eight_schools(args):
    """nutpie on eight schools through its Python-callback road (its fast roads need PyMC or
    Stan): every gradient crosses into Python, so its ESS/s is a lower bound."""
    try:
        import nutpie
        from nutpie.compiled_pyfunc import from_pyfunc
    except ImportError:
        print("\nnutpie: not installed; skipped")
        return
    y, s = np.array(Y8), np.array(S8)
    prec = 1.0 / s**2

    def make_logp():
        def logp(x):
            mu, log_tau, th = x[0], x[1], x[2:]
            tau = np.exp(log_tau)
            r = y - (tau * th + mu)
            nll = 0.5 * np.sum(r * r * prec) + 0.5 * np.sum(th * th) + 0.5 * (mu / 5) ** 2 + np.log1p((tau / 5) ** 2)
            g = np.empty(10)
            g[0] = mu / 25 - np.sum(r * prec)
            g[1] = (2 * tau / (tau * tau + 25) - np.sum(r * th * prec)) * tau - 1.0
            g[2:] = th - r * tau * prec
            return -nll + log_tau, -g
        return logp

    def make_expand(*_a, **_k):
        return lambda x, **_kw: {"mu": x[0:1].copy(), "tau": np.exp(x[1:2]), "theta_raw": x[2:].copy()}

    f64 = np.dtype("float64")
    model = from_pyfunc(10, make_logp, make_expand, [f64] * 3, [(1,), (1,), (8,)], ["mu", "tau", "theta_raw"])
    t0 = time.perf_counter()
    trace = nutpie.sample(model, draws=args.draws, tune=args.warmup, chains=args.chains, seed=args.seed,
                          progress_bar=False)
    wall = time.perf_counter() - t0
    ess = float(az.ess(trace, method="bulk").to_array().min())
    grads = float(trace.sample_stats["n_steps"].sum())
    print(f"  nutpie (Python density callback): wall {wall:.3f} s, min ESS {ess:.0f}, ESS/s {ess / wall:.0f}, "
          f"ESS/grad {ess / grads:.4f}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--chains", type=int, default=4)
    p.add_argument("--warmup", type=int, default=1000)
    p.add_argument("--draws", type=int, default=1000)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--skip-hf", action="store_true")
    args = p.parse_args()
    print(f"chains {args.chains}, warm-up {args.warmup}, draws {args.draws}; ESS is ArviZ's bulk ESS, "
          f"minimum over parameters; gradients are the kept draws' leapfrog steps")

    k = run_korvalis(kr.EightSchoolsModel(Y8, S8), args)
    n = run_numpyro(eight_schools, (np.array(Y8), np.array(S8)), args)
    report("eight schools (non-centred, 10 parameters)", k, n)
    nutpie_eight_schools(args)

    k = run_korvalis(kr.FunnelNcpModel(10), args)
    n = run_numpyro(funnel_ncp, (10,), args)
    report("funnel, non-centred, 10-D", k, n)

    rng = np.random.default_rng(7)
    x = rng.normal(size=(500, 100))
    beta = rng.normal(scale=0.3, size=100)
    y = (rng.uniform(size=500) < 1.0 / (1.0 + np.exp(-x @ beta))).astype(np.int64)
    post = kr.Posterior(kr.LogisticRegressionModel(x.tolist(), y.tolist(), include_intercept=False))
    for name in post.parameter_names():
        post.set_prior_normal(name, 0.0, 10.0)
    k = run_korvalis(post, args)
    n = run_numpyro(logistic, (x, y.astype(float)), args)
    report("logistic regression, 100-D (Normal(0, 10) priors)", k, n)

    sampler_overhead(args)
    if not args.skip_hf:
        histfactory_comparison(args)


if __name__ == "__main__":
    main()
