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

numpyro and jax are bench-only dependencies (pip install numpyro); nutpie runs beside them
when nutpie and numba are installed (pip install nutpie numba), through its compiled-model
class on a numba density (neither PyMC nor Stan needed): its default adaptation, one core
per chain, the warm-up not stored, numba's compilation before the clock starts, and the
second of two runs timed (numpyro likewise times its second run; korvalis builds its pool
before the first model). BLAS and OpenMP run one thread per caller for every peer.
"""
import argparse
import json
import math
import os
import time

# One XLA host device per chain, each on one Eigen thread, like every other peer.
os.environ.setdefault("XLA_FLAGS", "--xla_force_host_platform_device_count=8 --xla_cpu_multi_thread_eigen=false")
# One BLAS/OpenMP thread per caller for every peer: the chains are the parallel unit (numba's
# np.dot in nutpie's densities calls the BLAS that numpy/scipy ship).
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[_var] = "1"

import arviz as az  # noqa: E402
import numpy as np  # noqa: E402

import korvalis as kr  # noqa: E402

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import numpyro  # noqa: E402
import numpyro.distributions as dist  # noqa: E402
from numpyro.infer import MCMC, NUTS  # noqa: E402
from sampler_targets import _PmapOnce  # noqa: E402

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
                chain_method=_PmapOnce(), progress_bar=False)
    # The first run compiles; the pmap it made is kept, so the timed second run does not
    # compile again (numpyro's own "parallel" method would).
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


def eight_schools_centred(y, sigma):
    mu = numpyro.sample("mu", dist.Normal(0.0, 5.0))
    tau = numpyro.sample("tau", dist.HalfCauchy(5.0))
    with numpyro.plate("J", len(sigma)):
        theta = numpyro.sample("theta", dist.Normal(mu, tau))
        numpyro.sample("y", dist.Normal(theta, sigma), obs=y)


def std_normal(d):
    numpyro.sample("x", dist.Normal(0.0, 1.0).expand([d]))


def gaussian_dense(xd):
    # N(0, (xd' xd)^-1) through its design, as korvalis evaluates it.
    q = numpyro.sample("x", dist.ImproperUniform(dist.constraints.real, (), event_shape=(xd.shape[1],)))
    numpyro.factor("lp", -0.5 * jnp.sum((xd @ q) ** 2))


def funnel_ncp(d):
    numpyro.sample("v", dist.Normal(0.0, 3.0))
    numpyro.sample("z", dist.Normal(0.0, 1.0).expand([d - 1]))


def logistic(x, y):
    beta = numpyro.sample("beta", dist.Normal(0.0, 10.0).expand([x.shape[1]]))
    numpyro.sample("y", dist.Bernoulli(logits=x @ beta), obs=y)


def logistic_flat(x, y):
    beta = numpyro.sample("beta", dist.ImproperUniform(dist.constraints.real, (), event_shape=(x.shape[1],)))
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


def nutpie_compiled(n_dim, logp_grad, names_shapes):
    """nutpie's compiled-model class driven by a numba C callback (`logp_grad(x)` gives the log
    density and its gradient, jitted by numba): neither PyMC nor Stan is needed, and no
    gradient crosses into Python. None when nutpie or numba is not installed."""
    try:
        import numba
        from nutpie.compile_pymc import CompiledPyMCModel, _make_c_expand_func, _make_c_logp_func, make_user_data
    except ImportError:
        return None
    user_data = make_user_data({}, {})
    jitted = numba.njit(logp_grad)
    raw, sig = _make_c_logp_func(n_dim, jitted, user_data, [], {})
    logp_c = numba.cfunc(sig)(raw)
    identity = numba.njit(lambda x: (x.copy(),))
    raw_e, sig_e = _make_c_expand_func(n_dim, n_dim, identity, user_data, [], {})
    expand_c = numba.cfunc(sig_e)(raw_e)
    names = [n for n, _ in names_shapes]
    shapes = [tuple(sh) for _, sh in names_shapes]
    offsets = np.cumsum([0] + [int(np.prod(sh)) for sh in shapes])
    shape_info = (names, [slice(offsets[i], offsets[i + 1]) for i in range(len(names))], shapes)
    return CompiledPyMCModel(
        _n_dim=n_dim, dims={}, _coords={}, _shapes=dict(zip(names, shapes)),
        compiled_logp_func=logp_c, compiled_expand_func=expand_c,
        initial_point_func=lambda seed: np.random.default_rng(seed).uniform(-2, 2, size=n_dim),
        shared_data={}, user_data=user_data, n_expanded=n_dim, shape_info=shape_info,
        logp_func=None, expand_func=None)


def run_nutpie(model, args):
    """nutpie at its defaults (its own diagonal mass-matrix adaptation), one core per chain, the
    warm-up not stored; the second of two runs is timed (the first pays one-time set-up)."""
    import nutpie

    def once(seed):
        return nutpie.sample(model, draws=args.draws, tune=args.warmup, chains=args.chains, cores=args.chains,
                             seed=seed, progress_bar=False, save_warmup=False)

    once(args.seed + 1)
    t0 = time.perf_counter()
    trace = once(args.seed)
    wall = time.perf_counter() - t0
    st = trace.sample_stats
    return {
        "wall": wall,
        "ess": float(az.ess(trace, method="bulk").to_array().min()),
        "grads": float(st["n_steps"].sum()),
        "step": float(st["step_size"].mean()),
        "accept": float(st["mean_tree_accept"].mean()),
        "leapfrog": float(st["n_steps"].mean()),
        "div": float(st["diverging"].mean()),
    }


def std_normal_lp(x):
    return -0.5 * np.dot(x, x), -x


def funnel_ncp_lp(x):
    # v ~ N(0, 3), z ~ N(0, 1): the non-centred funnel's density.
    v = x[0]
    g = -x.copy()
    g[0] = -v / 9.0
    return -v * v / 18.0 - 0.5 * np.dot(x[1:], x[1:]), g


Y8A = np.array(Y8)
PREC8 = 1.0 / np.array(S8) ** 2


def eight_schools_lp(x):
    # The unconstrained density (tau = exp(u), Jacobian u) of the non-centred model.
    mu, u, th = x[0], x[1], x[2:]
    tau = np.exp(u)
    r = Y8A - (tau * th + mu)
    nll = 0.5 * np.sum(r * r * PREC8) + 0.5 * np.sum(th * th) + 0.5 * (mu / 5) ** 2 + np.log1p((tau / 5) ** 2)
    g = np.empty(10)
    g[0] = mu / 25 - np.sum(r * PREC8)
    g[1] = (2 * tau / (tau * tau + 25) - np.sum(r * th * PREC8)) * tau - 1.0
    g[2:] = th - r * tau * PREC8
    return -nll + u, -g


def eight_schools_centred_lp(x):
    # The unconstrained density (tau = exp(u), Jacobian u) of the centred model.
    mu, u, th = x[0], x[1], x[2:]
    tau = np.exp(u)
    d = th - mu
    r = Y8A - th
    lp = -0.5 * (mu / 5) ** 2 - np.log1p((tau / 5) ** 2) + u - 0.5 * np.sum(d * d) / (tau * tau) - th.size * u
    lp = lp - 0.5 * np.sum(r * r * PREC8)
    g = np.empty(10)
    g[0] = -mu / 25 + np.sum(d) / (tau * tau)
    g[1] = -2 * tau * tau / (tau * tau + 25) + np.sum(d * d) / (tau * tau) + 1.0 - th.size
    g[2:] = -d / (tau * tau) + r * PREC8
    return lp, g


def gaussian_lp_factory(x_data):
    def lp(q):
        z = x_data @ q
        return -0.5 * np.dot(z, z), -(x_data.T @ z)
    return lp


def logistic_flat_lp_factory(x_data, y_data):
    def lp(beta):
        eta = x_data @ beta
        p = 1.0 / (1.0 + np.exp(-eta))
        return np.sum(y_data * eta - np.logaddexp(0.0, eta)), x_data.T @ (y_data - p)
    return lp


def logistic_lp_factory(x_data, y_data):
    def lp(beta):
        eta = x_data @ beta
        # log sigmoid(eta) y + log sigmoid(-eta) (1 - y), stably
        ll = np.sum(y_data * eta - np.logaddexp(0.0, eta))
        p = 1.0 / (1.0 + np.exp(-eta))
        g = x_data.T @ (y_data - p) - beta / 100.0
        return ll - 0.5 * np.dot(beta, beta) / 100.0, g
    return lp


def report_nutpie(k, nutpie_run):
    if nutpie_run is None:
        print("  nutpie: not installed (pip install nutpie numba); skipped")
        return
    r = nutpie_run
    print(f"  {'nutpie':10s} {r['wall']:8.3f} {r['ess']:9.0f} {r['grads']:10.0f} {r['ess'] / r['wall']:10.0f} "
          f"{r['ess'] / r['grads']:9.4f}")
    print(f"  ratio korvalis/nutpie: ESS/s {(k['ess'] / k['wall']) / (r['ess'] / r['wall']):.2f}")


def nutpie_run(n_dim, lp, names_shapes, args):
    model = nutpie_compiled(n_dim, lp, names_shapes)
    return None if model is None else run_nutpie(model, args)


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
    print(f"load average at start {os.getloadavg()[0]:.2f} on {os.cpu_count()} logical processors")
    kr.sample(kr.StdNormalModel(2), n_chains=args.chains, n_warmup=10, n_samples=10, seed=args.seed)  # builds the pool

    k = run_korvalis(kr.StdNormalModel(100), args)
    n = run_numpyro(std_normal, (100,), args)
    report("standard normal, 100-D", k, n)
    report_nutpie(k, nutpie_run(100, std_normal_lp, [("x", (100,))], args))

    k = run_korvalis(kr.EightSchoolsModel(Y8, S8), args)
    n = run_numpyro(eight_schools, (np.array(Y8), np.array(S8)), args)
    report("eight schools (non-centred, 10 parameters)", k, n)
    report_nutpie(k, nutpie_run(10, eight_schools_lp, [("mu", (1,)), ("log_tau", (1,)), ("theta_raw", (8,))], args))

    k = run_korvalis(kr.FunnelNcpModel(10), args)
    n = run_numpyro(funnel_ncp, (10,), args)
    report("funnel, non-centred, 10-D", k, n)
    report_nutpie(k, nutpie_run(10, funnel_ncp_lp, [("v", (1,)), ("z", (9,))], args))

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
    report_nutpie(k, nutpie_run(100, logistic_lp_factory(x, y.astype(float)), [("beta", (100,))], args))

    # The four targets NUTS is compared with nutpie on: an anisotropic 100-D Gaussian (sds
    # from 0.1 to 10, every sampler evaluating it through the same dense diagonal design),
    # eight schools in both forms and a 1000 x 100 logistic regression with flat priors.
    sd = np.exp(np.linspace(np.log(0.1), np.log(10.0), 100))
    design = np.diag(1 / sd)
    gaussian = kr.LinearRegressionModel(design.tolist(), [0.0] * 100, include_intercept=False)
    k = run_korvalis(gaussian, args)
    n = run_numpyro(gaussian_dense, (jnp.asarray(design),), args)
    report("gaussian_100 (sds 0.1 to 10)", k, n)
    report_nutpie(k, nutpie_run(100, gaussian_lp_factory(design), [("x", (100,))], args))

    k = run_korvalis(kr.EightSchoolsModel(Y8, S8, centred=True), args)
    n = run_numpyro(eight_schools_centred, (np.array(Y8), np.array(S8)), args)
    report("eight schools (centred, 10 parameters)", k, n)
    report_nutpie(k, nutpie_run(10, eight_schools_centred_lp, [("mu", (1,)), ("log_tau", (1,)), ("theta", (8,))],
                                args))

    rng = np.random.default_rng(0)
    x = rng.normal(size=(1000, 99))
    y = (rng.uniform(size=1000) < 1 / (1 + np.exp(-(0.3 + x @ rng.normal(size=99) * 0.1)))).astype(np.int64)
    xd = np.column_stack([np.ones(1000), x])
    k = run_korvalis(kr.LogisticRegressionModel(x.tolist(), y.tolist()), args)
    n = run_numpyro(logistic_flat, (xd, y.astype(float)), args)
    report("logistic regression, 1000 x 100 (flat priors)", k, n)
    report_nutpie(k, nutpie_run(100, logistic_flat_lp_factory(xd, y.astype(float)), [("beta", (100,))], args))

    sampler_overhead(args)
    if not args.skip_hf:
        histfactory_comparison(args)


if __name__ == "__main__":
    main()
