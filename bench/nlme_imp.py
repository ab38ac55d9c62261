"""The importance-sampling EM (nlme_foce method='imp') at its defaults against FOCEI and a
numpy importance-sampling oracle, one run per problem.

Problems (one-compartment oral, start Omega 0.3 on the diagonal):
  sim30..sim37   numpy-simulated studies of 40 subjects (dose 100, CL/V/ka 3/35/1, log-normal
                 SDs 0.25/0.2/0.3, proportional error 0.1, 8 samples each), diagonal Omega
  theoph         R's theophylline data, additive error, diagonal Omega
  theoph-full    the same with a correlated Omega (CL and V correlate at 0.98 at the optimum),
                 from three starts, imp_n_iter=300
Printed per problem: imp's iterations and seconds, its ofv above FOCEI's (the Laplace
objective), and -2 log-likelihood at imp's estimates above that at FOCEI's by importance
sampling in numpy (per subject a t(4) proposal about the mode of the joint density with its
Laplace covariance, 20000 draws, one seed for both points).

`--seeds 1,2,3,4,5` runs theoph-full with each of those imp seeds (imp_seed; its default
otherwise). `--em-steps N` takes, after each theoph-full run, N steps of exact EM from imp's
end (the E-step by that importance sampling, `em_step`) and prints the gap after each: the
EM's own progress from where imp stopped, to tell a fault of imp's M-step (the exact step
jumps away) from the EM's slow path along the ridge of the correlation (it crawls too).

    python bench/nlme_imp.py [--seeds LIST] [--em-steps N]
"""

import argparse
import json
import math
import pathlib
import time

import numpy as np
from scipy import optimize, stats

import korvalis._core as core

DATA = pathlib.Path(__file__).resolve().parent.parent / "tests/python/pharma/data/theoph_nlme.json"


def conc(theta, e, dose, t):
    cl, v, ka = (np.asarray(theta) * np.exp(np.atleast_2d(e))).T[:, :, None]
    ke = cl / v
    return dose * ka / (v * (ka - ke)) * (np.exp(-ke * t) - np.exp(-ka * t))


def importance_draws(t, y, idx, doses, fit, proportional, n=20000, seed=1):
    """Per subject: the draws of eta from a t(4) proposal about the subject's mode (Laplace
    covariance), their log weights (log joint density minus the proposal's) and residuals
    (relative ones with a proportional error)."""
    theta, omega, s = fit["theta"], np.asarray(fit["omega_matrix"]), fit["sigma"]
    oi, ld = np.linalg.inv(omega), np.linalg.slogdet(omega)[1]
    rng = np.random.default_rng(seed)
    for i in range(len(doses)):
        ts, ys = t[idx == i], y[idx == i]

        def many(e):
            c = conc(theta, e, doses[i], ts)
            sd = s * c if proportional else np.full_like(c, s)
            e = np.atleast_2d(e)
            return (np.sum(np.log(sd) + 0.5 * ((ys - c) / sd) ** 2, axis=-1) + 0.5 * len(ys) * np.log(2 * np.pi)
                    + 0.5 * np.einsum("ni,ij,nj->n", e, oi, e) + 0.5 * ld + 1.5 * np.log(2 * np.pi))

        f = lambda e: float(many(e)[0])  # noqa: E731
        with np.errstate(all="ignore"):
            m = optimize.minimize(f, np.asarray(fit["eta"][i]), method="BFGS", options={"gtol": 1e-8}).x
        h, hess = 1e-4, np.zeros((3, 3))
        for a, b in np.ndindex(3, 3):
            ea, eb = np.eye(3)[a] * h, np.eye(3)[b] * h
            hess[a, b] = (f(m + ea + eb) - f(m + ea - eb) - f(m - ea + eb) + f(m - ea - eb)) / (4 * h * h)
        prop = stats.multivariate_t(loc=m, shape=np.linalg.inv(hess), df=4)
        e = prop.rvs(size=n, random_state=rng)
        with np.errstate(all="ignore"):
            lw = -many(e) - prop.logpdf(e)
            c = conc(theta, e, doses[i], ts)
        lw[~np.isfinite(lw)] = -np.inf
        yield e, lw, (ys - c) / c if proportional else ys - c


def m2ll(t, y, idx, doses, fit, proportional, n=20000, seed=1):
    return sum(-2 * (np.logaddexp.reduce(lw) - np.log(n))
               for _, lw, _ in importance_draws(t, y, idx, doses, fit, proportional, n, seed))


def em_step(t, y, ix, doses, fit, proportional):
    """One EM step with the importance-sampling E-step; returns the next point and -2LL here."""
    s1, s2, rr, n_obs, total = 0.0, 0.0, 0.0, 0, 0.0
    for e, lw, res in importance_draws(t, y, ix, doses, fit, proportional):
        top = np.logaddexp.reduce(lw)
        w = np.exp(lw - top)
        total += -2 * (top - np.log(lw.size))
        phi = np.log(fit["theta"]) + e
        s1 = s1 + w @ phi
        s2 = s2 + (phi * w[:, None]).T @ phi
        rr += w @ np.sum(res ** 2, axis=-1)
        n_obs += res.shape[-1]
    mu = s1 / len(doses)
    # The modes move with theta, so that the individual parameters at them stay.
    eta = (np.asarray(fit["eta"]) + np.log(fit["theta"]) - mu).tolist()
    nxt = dict(theta=np.exp(mu).tolist(), omega_matrix=(s2 / len(doses) - np.outer(mu, mu)).tolist(),
               sigma=math.sqrt(rr / n_obs), eta=eta)
    return nxt, total


def simulated(seed, n=40):
    rng = np.random.default_rng(seed)
    grid = np.array([0.5, 1.0, 2.0, 4.0, 6.0, 8.0, 12.0, 24.0])
    theta = np.array([3.0, 35.0, 1.0]) * np.exp(rng.normal(0.0, [0.25, 0.2, 0.3], size=(n, 3)))
    c = np.array([conc(th, np.zeros(3), 100.0, grid)[0] for th in theta])
    y = c * (1.0 + 0.1 * rng.normal(size=c.shape))
    return np.tile(grid, n), y.ravel(), np.repeat(np.arange(n), grid.size), [100.0] * n


def problems(seeds=(None,)):
    for seed in range(30, 38):
        yield f"sim{seed}", simulated(seed), dict(error_model="proportional", sigma=0.1, theta_init=[3.0, 35.0, 1.0],
                                                  diagonal_omega=True)
    d = json.loads(DATA.read_text())
    ids = sorted(set(d["subject"]))
    data = (np.array(d["time"]), np.array(d["conc"]), np.array([ids.index(s) for s in d["subject"]]),
            [d["dose_total"][d["subject"].index(s)] for s in ids])
    yield "theoph", data, dict(error_model="additive", sigma=0.7, theta_init=[2.8, 32.0, 1.5], diagonal_omega=True)
    for start in ([8.0, 10.0, 0.3], [2.8, 32.0, 1.5], [1.0, 60.0, 4.0]):
        for seed in seeds:
            yield (f"theoph-full {start}" + ("" if seed is None else f" s{seed}"), data,
                   dict(error_model="additive", sigma=0.7, theta_init=start, imp_n_iter=300,
                        **({} if seed is None else {"imp_seed": seed})))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", default=None)
    ap.add_argument("--em-steps", type=int, default=0)
    opts = ap.parse_args()
    seeds = (None,) if opts.seeds is None else tuple(int(v) for v in opts.seeds.split(","))
    print(f"{'problem':28s} {'iter':>4s} {'seconds':>8s} {'ofv-FOCEI':>10s} {'IS gap':>8s}")
    for name, (t, y, idx, doses), kw in problems(seeds):
        args = (t.tolist(), y.tolist(), idx.tolist(), len(doses))
        common = {k: v for k, v in kw.items() if not k.startswith("imp_")}
        t0 = time.perf_counter()
        r = core.nlme_foce(*args, method="imp", doses=doses, omega_init=[0.3] * 3, **kw)
        seconds = time.perf_counter() - t0
        focei = core.nlme_foce(*args, doses=doses, omega_init=[0.3] * 3, **common)
        proportional = kw["error_model"] == "proportional"
        at_focei = m2ll(t, y, idx, doses, focei, proportional)
        gap = m2ll(t, y, idx, doses, r, proportional) - at_focei
        print(f"{name:28s} {r['n_iter']:4d} {seconds:8.3f} {r['ofv'] - focei['ofv']:+10.3f} {gap:+8.3f}"
              + ("" if r["converged"] else "  (not converged)"), flush=True)
        point = r
        for step in range(opts.em_steps if name.startswith("theoph-full") else 0):
            point, _ = em_step(t, y, idx, doses, point, proportional)
            print(f"{'':28s} exact EM step {step + 1}: IS gap {m2ll(t, y, idx, doses, point, proportional) - at_focei:+.3f}",
                  flush=True)


if __name__ == "__main__":
    main()
