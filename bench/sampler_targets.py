"""What the sampler benchmarks (bench/mams.py, bench/walnuts.py) share: the eight-schools
and logistic-regression targets as korvalis models beside their JAX log densities, the
smallest bulk ESS, and the korvalis and numpyro runs measured the same way.

Importing it pins every peer's threads (BLAS and OpenMP to one thread; XLA to one thread
per host device, eight host devices so that chains can run one per device) before numpy and
JAX load, and switches on JAX's 64-bit mode.
"""
import os
import resource
import time

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
os.environ.setdefault("XLA_FLAGS", "--xla_force_host_platform_device_count=8 --xla_cpu_multi_thread_eigen=false")

import arviz as az  # noqa: E402
import numpy as np  # noqa: E402

import korvalis as kr  # noqa: E402

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402

jax.config.update("jax_enable_x64", True)

Y8 = [28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0]
S8 = [15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0]


def min_ess(chains_by_param):
    idata = az.from_dict(posterior={k: np.asarray(v) for k, v in chains_by_param.items()})
    return float(az.ess(idata, method="bulk").to_array().min())


def eight_schools_target():
    """Eight schools, non-centred: (korvalis model, JAX log density, dimension)."""
    y8, s8 = jnp.asarray(Y8), jnp.asarray(S8)

    def eight(q):
        # (mu, log tau, theta_raw): half-Cauchy(5) on tau with the Jacobian of tau = exp(.)
        mu, lt, raw = q[0], q[1], q[2:]
        tau = jnp.exp(lt)
        lp = -0.5 * (mu / 5.0) ** 2 - jnp.log1p((tau / 5.0) ** 2) + lt - 0.5 * jnp.sum(raw**2)
        return lp - 0.5 * jnp.sum(((y8 - mu - tau * raw) / s8) ** 2)

    return kr.EightSchoolsModel(Y8, S8), eight, 10


def eight_schools_centred_target():
    """Eight schools, centred (a funnel between tau and the effects, which samplers
    under-visit at small tau): (korvalis model, JAX log density, dimension)."""
    y8, s8 = jnp.asarray(Y8), jnp.asarray(S8)

    def eight(q):
        # (mu, log tau, theta): theta ~ N(mu, tau), half-Cauchy(5) on tau, Jacobian of exp.
        mu, lt, theta = q[0], q[1], q[2:]
        tau = jnp.exp(lt)
        lp = -0.5 * (mu / 5.0) ** 2 - jnp.log1p((tau / 5.0) ** 2) + lt
        lp = lp - 0.5 * jnp.sum(((theta - mu) / tau) ** 2) - theta.size * lt
        return lp - 0.5 * jnp.sum(((y8 - theta) / s8) ** 2)

    return kr.EightSchoolsModel(Y8, S8, centred=True), eight, 10


def logistic_target(rng):
    """A 100-parameter logistic regression on 1000 rows drawn from rng, flat priors."""
    x = rng.normal(size=(1000, 99))
    yb = (rng.uniform(size=1000) < 1 / (1 + np.exp(-(0.3 + x @ rng.normal(size=99) * 0.1)))).astype(int)
    xd = jnp.asarray(np.column_stack([np.ones(1000), x]))
    yd = jnp.asarray(yb.astype(float))

    def logistic(beta):
        eta = xd @ beta
        return jnp.sum(yd * eta - jnp.logaddexp(0.0, eta))

    return kr.LogisticRegressionModel(x.tolist(), yb.tolist()), logistic, 100


def cpu_seconds():
    """User plus system processor time of this process so far (all its threads)."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def run_korvalis(sample, model, args):
    """One korvalis run (sample is kr.sample, kr.sample_mams or kr.sample_walnuts)."""
    c0, t0 = cpu_seconds(), time.perf_counter()
    r = sample(model, n_chains=args.chains, n_warmup=args.warmup, n_samples=args.draws, seed=args.seed)
    wall, cpu = time.perf_counter() - t0, cpu_seconds() - c0
    st = r["sample_stats"]
    return {"wall": wall, "cpu": cpu, "ess": min_ess(r["posterior"]), "grads": float(np.sum(st["n_leapfrog"])),
            "warmup_grads": float(np.sum(st["n_leapfrog_warmup_total"])), "div": int(np.sum(st["diverging"]))}


class _PmapOnce:
    """numpyro's `chain_method` for chains in parallel, one per XLA host device, that keeps
    the pmap of the first run: numpyro's "parallel" method wraps a fresh function object
    in a new pmap on every run, so that each run traces and compiles the whole sampler
    again (~2.5 s for the 100-D logistic) and a second run timed does not leave the
    compilation out. Every run of one MCMC object must pass the same arguments and fields."""

    def __init__(self):
        self.mapped = None

    def __call__(self, per_chain):
        if self.mapped is None:
            self.mapped = jax.pmap(per_chain)
        return self.mapped


def run_numpyro(logdensity, d, args):
    """numpyro NUTS on the same density, timed on its second run (after compilation), and
    the wall time of its first run, which compiles ("first_wall")."""
    from numpyro.infer import MCMC, NUTS

    mcmc = MCMC(NUTS(potential_fn=lambda q: -logdensity(q)), num_warmup=args.warmup, num_samples=args.draws,
                num_chains=args.chains, chain_method=_PmapOnce(), progress_bar=False)
    init = jnp.zeros((args.chains, d))
    fields = ("num_steps", "diverging")
    t0 = time.perf_counter()
    mcmc.run(jax.random.PRNGKey(args.seed), init_params=init, extra_fields=fields)
    jax.block_until_ready(mcmc.get_samples())
    first_wall = time.perf_counter() - t0
    c0, t0 = cpu_seconds(), time.perf_counter()
    mcmc.run(jax.random.PRNGKey(args.seed + 1), init_params=init, extra_fields=fields)
    jax.block_until_ready(mcmc.get_samples())
    wall, cpu = time.perf_counter() - t0, cpu_seconds() - c0
    z = np.asarray(mcmc.get_samples(group_by_chain=True))
    post = {f"p{i}": z[..., i] for i in range(d)}
    extra = mcmc.get_extra_fields(group_by_chain=True)
    return {"wall": wall, "cpu": cpu, "first_wall": first_wall, "ess": min_ess(post), "grads": float(np.sum(extra["num_steps"])),
            "div": int(np.sum(extra["diverging"]))}
