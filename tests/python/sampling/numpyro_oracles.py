"""Long numpyro runs behind the constants of test_support.py (run by hand:
`python tests/python/sampling/numpyro_oracles.py`, a few minutes). Each run is NUTS on the
same log density as the model under test, with flat priors, 4 chains of 25,000 draws after
2,000 warm-up steps, in float64; it prints mean, sd, the 5 %/95 % quantiles, R-hat and MCSE
of every parameter."""

import numpy as np
from scipy import stats

import jax
import jax.numpy as jnp

jax.config.update("jax_enable_x64", True)
import arviz as az  # noqa: E402
import numpyro.distributions as dist  # noqa: E402
from numpyro.infer import MCMC, NUTS  # noqa: E402


def gev_maxima():
    return stats.gumbel_r.rvs(size=100, random_state=np.random.default_rng(7))


def gamma_data():
    """A gamma regression whose second column is in thousands."""
    rng = np.random.default_rng(11)
    n = 200
    x1 = rng.normal(size=n)
    x2 = rng.normal(3000.0, 1000.0, size=n)
    eta = 0.5 + 0.3 * x1 + 2e-4 * x2
    y = rng.gamma(3.0, np.exp(eta) / 3.0)
    return np.column_stack([x1, x2]), y


def run(potential, init, key):
    mcmc = MCMC(NUTS(potential_fn=potential, dense_mass=True), num_warmup=2000, num_samples=25000, num_chains=4,
                progress_bar=False, chain_method="sequential")
    mcmc.run(jax.random.PRNGKey(key), init_params=init)
    return {k: np.asarray(v) for k, v in mcmc.get_samples(group_by_chain=True).items()}


def report(name, d):
    q05, q95 = np.quantile(d, [0.05, 0.95])
    print(f"{name}: mean {d.mean():.6g} sd {d.std(ddof=1):.6g} q05 {q05:.6g} q95 {q95:.6g} "
          f"r_hat {float(az.rhat(d)):.5f} mcse {float(az.mcse(d)):.2g}")


def gev():
    x = jnp.asarray(gev_maxima())

    def potential(p):
        mu, log_sigma, xi = p["mu"], p["log_sigma"], p["xi"]
        z = (x - mu) / jnp.exp(log_sigma)
        lt = jnp.log1p(xi * z)
        nll = x.size * log_sigma + jnp.sum(jnp.exp(-lt / xi) + (1 + 1 / xi) * lt)
        return jnp.where(jnp.all(1 + xi * z > 0), nll, jnp.inf)

    init = {"mu": jnp.zeros(4), "log_sigma": jnp.zeros(4), "xi": jnp.full(4, 0.05)}
    for k, d in run(potential, init, 0).items():
        report(k, d)


def gamma():
    X, y = gamma_data()
    # The flat-prior posterior of the user's coefficients is the linear image of the one on
    # standardised columns; the run samples that one.
    m, s = X[:, 1].mean(), X[:, 1].std()
    Z = jnp.asarray(np.column_stack([np.ones(len(y)), X[:, 0], (X[:, 1] - m) / s]))
    Y = jnp.asarray(y)

    def potential(p):
        a = jnp.exp(p["log_alpha"])
        return -jnp.sum(dist.Gamma(a, a / jnp.exp(Z @ p["b"])).log_prob(Y))

    d = run(potential, {"b": jnp.zeros((4, 3)), "log_alpha": jnp.zeros(4)}, 1)
    b = d["b"]
    report("intercept", b[..., 0] - b[..., 2] * m / s)
    report("beta_0", b[..., 1])
    report("beta_1", b[..., 2] / s)
    report("log_alpha", d["log_alpha"])


if __name__ == "__main__":
    gev()
    gamma()
