"""PK model evaluations and fits against a numpy reference, measured in the same run.

1. Value + gradient of the three-compartment oral model (1000 observations, additive
   error): korvalis vs a vectorised numpy closed form whose gradient is the chain rule
   carried alongside (forward mode over the seven parameters; the rates by implicit
   differentiation of the characteristic cubic).
2. A full fit from the same start: korvalis.fit vs scipy L-BFGS-B on the numpy value and
   gradient.
3. NUTS on OneCompartmentOralPkNlmeModel (12 subjects x 10 samples): ESS/s of korvalis vs
   numpyro on the same density, when numpyro is installed.

    python bench/pk.py
"""

import time

import numpy as np
from scipy import optimize

import korvalis as kr


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


class D:
    """Value (array or scalar) with its gradient over the 7 parameters (leading axis)."""

    def __init__(self, v, g):
        self.v, self.g = v, g

    def __add__(self, o):
        o = lift(o)
        return D(self.v + o.v, self.g + o.g)

    __radd__ = __add__

    def __sub__(self, o):
        o = lift(o)
        return D(self.v - o.v, self.g - o.g)

    def __rsub__(self, o):
        return lift(o) - self

    def __neg__(self):
        return D(-self.v, -self.g)

    def __mul__(self, o):
        o = lift(o)
        return D(self.v * o.v, self.g * o.v + self.v * o.g)

    __rmul__ = __mul__

    def __truediv__(self, o):
        o = lift(o)
        q = self.v / o.v
        return D(q, (self.g - q * o.g) / o.v)


def lift(x):
    return x if isinstance(x, D) else D(x, np.zeros((7, 1)))


def dexp(x):
    e = np.exp(x.v)
    return D(e, x.g * e)


def conc_and_grad(p, t, dose):
    seeds = [D(p[i], np.eye(7)[:, i:i + 1]) for i in range(7)]
    cl, v1, q2, v2, q3, v3, ka = seeds
    k10, k12, k21, k13, k31 = cl / v1, q2 / v1, q2 / v2, q3 / v1, q3 / v3
    a = -(k10 + k12 + k21 + k13 + k31)
    b = k10 * k21 + k10 * k31 + k21 * k31 + k13 * k21 + k12 * k31
    c = -(k10 * k21 * k31)
    lam_v = np.sort(np.roots([1.0, a.v, b.v, c.v]).real)[::-1]
    lam = [D(l, -(a.g * l * l + b.g * l + c.g) / (3 * l * l + 2 * a.v * l + b.v)) for l in lam_v]
    tt = D(t, np.zeros((7, t.size)))
    out = D(np.zeros_like(t), np.zeros((7, t.size)))
    ek = dexp(-(ka * tt))
    for i in range(3):
        j, k = (i + 1) % 3, (i + 2) % 3
        coef = (k21 - lam[i]) * (k31 - lam[i]) / ((lam[j] - lam[i]) * (lam[k] - lam[i]) * (ka - lam[i]))
        out = out + coef * (dexp(-(lam[i] * tt)) - ek)
    return out * (dose * ka / v1)


def numpy_nll_grad(p, t, y, dose, sigma):
    c = conc_and_grad(p, t, dose)
    r = y - c.v
    return 0.5 * np.sum(r * r) / sigma**2 + t.size * np.log(sigma), -(c.g @ r) / sigma**2


def main(n=1000):
    rng = np.random.default_rng(0)
    truth = np.array([1.1, 8.0, 3.1, 25.0, 0.45, 70.0, 1.7])
    t = np.sort(rng.uniform(0.05, 96.0, n))
    dose, sigma = 500.0, 0.05
    y = conc_and_grad(truth, t, dose).v * (1 + 0.05 * rng.normal(size=n))
    y = np.maximum(y, 0.0)
    model = kr.ThreeCompartmentOralPkModel(t.tolist(), y.tolist(), dose=dose, sigma=sigma)
    p = truth.tolist()
    v, g = numpy_nll_grad(truth, t, y, dose, sigma)
    assert abs(v - model.nll(p)) <= 1e-8 * abs(v), (v, model.nll(p))
    assert np.allclose(g, model.grad_nll(p), rtol=1e-6, atol=1e-6 * np.abs(g).max())

    ours = best_of(lambda: (model.nll(p), model.grad_nll(p)), 20)
    peer = best_of(lambda: numpy_nll_grad(truth, t, y, dose, sigma), 20)
    rows = [("3cpt oral nll+grad (n=1000)", ours, peer)]

    start = [1.5, 10.0, 2.0, 20.0, 0.3, 50.0, 1.0]
    lo = [b[0] for b in model.suggested_bounds()]

    def fit_ours():
        return kr.fit(model, init_pars=start)

    def fit_peer():
        return optimize.minimize(lambda x: numpy_nll_grad(x, t, y, dose, sigma), start, jac=True,
                                 method="L-BFGS-B", bounds=[(l, None) for l in lo])

    r_ours, r_peer = fit_ours(), fit_peer()
    print(f"fit nll: korvalis {r_ours.nll:.10g}  scipy {r_peer.fun:.10g}")
    rows.append(("3cpt oral full fit", best_of(fit_ours, 3), best_of(fit_peer, 3)))

    for name, a, b in rows:
        print(f"{name:32s} korvalis {a * 1e3:9.3f} ms   numpy/scipy {b * 1e3:9.3f} ms   ratio {b / a:7.1f}x")

    try:
        import numpyro  # noqa: F401
    except ImportError:
        print("NUTS vs numpyro: skipped (numpyro is not installed)")
        return
    nuts_vs_numpyro()


def population_study(seed=12, n=12):
    rng = np.random.default_rng(seed)
    design = [0.25, 0.5, 1.0, 2.0, 3.5, 5.0, 7.0, 9.0, 12.0, 24.0]
    cl = 2.8 * np.exp(0.2 * rng.normal(size=n))
    v = 32.0 * np.exp(0.15 * rng.normal(size=n))
    ka = 1.5 * np.exp(0.3 * rng.normal(size=n))
    t = np.tile(design, n)
    s = np.repeat(np.arange(n), len(design))
    k = cl[s] / v[s]
    c = ka[s] * 320.0 / v[s] / (ka[s] - k) * (np.exp(-k * t) - np.exp(-ka[s] * t))
    return t, np.maximum(c + 0.3 * rng.normal(size=t.size), 0.0), s, n


def nuts_vs_numpyro(n_warmup=500, n_samples=1000):
    import arviz
    import jax
    import jax.numpy as jnp
    import numpyro
    from numpyro import distributions as dist
    from numpyro.distributions import constraints

    jax.config.update("jax_enable_x64", True)
    t, y, s, n = population_study()
    model = kr.OneCompartmentOralPkNlmeModel(t.tolist(), y.tolist(), s.tolist(), n, dose=320.0, sigma=0.3)
    t0 = time.perf_counter()
    r = kr.sample(model, n_chains=1, n_warmup=n_warmup, n_samples=n_samples, seed=3, init_strategy="mle")
    ours_time = time.perf_counter() - t0
    ours = {k: np.asarray(r["posterior"][k]) for k in ["cl_pop", "v_pop", "ka_pop"]}

    tj, yj, sj = jnp.asarray(t), jnp.asarray(y), jnp.asarray(s)

    def density():
        pop = {k: numpyro.sample(k, dist.ImproperUniform(constraints.positive, (), ()))
               for k in ["cl_pop", "v_pop", "ka_pop", "omega_cl", "omega_v", "omega_ka"]}
        eta = {k: numpyro.sample(k, dist.ImproperUniform(constraints.real, (), (n,))) for k in ["cl", "v", "ka"]}
        cl = pop["cl_pop"] * jnp.exp(eta["cl"][sj])
        v = pop["v_pop"] * jnp.exp(eta["v"][sj])
        ka = pop["ka_pop"] * jnp.exp(eta["ka"][sj])
        k = cl / v
        pred = ka * 320.0 / v * jnp.exp(-k * tj) * (-jnp.expm1(-(ka - k) * tj)) / (ka - k)
        nll = jnp.sum(0.5 * ((yj - pred) / 0.3) ** 2)
        for e in ["cl", "v", "ka"]:
            w = pop["omega_" + e]
            nll += jnp.sum(0.5 * eta[e] ** 2 / w**2) + n * jnp.log(w)
        numpyro.factor("loglik", -nll)

    start = {k: float(np.mean(r["posterior"][k])) for k in ["cl_pop", "v_pop", "ka_pop", "omega_cl", "omega_v",
                                                                "omega_ka"]}
    for e in ["cl", "v", "ka"]:
        start[e] = np.array([np.mean(r["posterior"][f"eta_{e}[{i}]"]) for i in range(n)])
    mcmc = numpyro.infer.MCMC(numpyro.infer.NUTS(density, init_strategy=numpyro.infer.init_to_value(values=start)),
                              num_warmup=n_warmup, num_samples=n_samples, num_chains=1, progress_bar=False)
    mcmc.run(jax.random.PRNGKey(0))  # compiles
    t0 = time.perf_counter()
    mcmc.run(jax.random.PRNGKey(1))
    peer_time = time.perf_counter() - t0
    peer = mcmc.get_samples()
    ess_ours = min(float(arviz.ess(ours[k])) for k in ours)
    ess_peer = min(float(arviz.ess(np.asarray(peer[k])[None, :])) for k in ours)
    a, b = ess_ours / ours_time, ess_peer / peer_time
    print(f"NUTS population model (min ESS/s over cl_pop, v_pop, ka_pop): korvalis {a:9.1f}   numpyro {b:9.1f}"
          f"   ratio {a / b:6.1f}x   (numpyro compiled beforehand; korvalis includes its start fit)")


if __name__ == "__main__":
    main()
