"""FOCEI population fits of the one-compartment oral model: korvalis against a numpy/scipy
reference of the same objective, one run.

Two problems, additive residual error, diagonal Omega, start (CL, V, ka) = (3, 30, 1.5):
  theoph     R's theophylline data (12 subjects, 132 observations; dose = Dose x Wt), read
             from the nlme fixture stored beside the pytest suite
  sim200     a numpy-simulated study of 200 subjects, 10 observations each
korvalis runs the engine's one-compartment fit (EM-style phase, then Newton steps on the
nested Laplace objective; covariance step included) through its private test hook, so it
needs a test build (KORVALIS_BUILD_TESTS). The reference is the same FOCEI Laplace objective
written with numpy, vectorised over subjects (conditional modes by Newton with
finite-difference derivatives, shifted Newton steps where the curvature is not positive,
warm-started from the modes of the best point so far), minimised by scipy L-BFGS-B over the
logs of theta, of the random-effect SDs and of sigma; it has no covariance step. Printed:
seconds, speed-up, both objective values at their optima (-2 log-likelihood in Laplace form).
The reference runs on one core; korvalis uses KORVALIS_NUM_THREADS threads (all processors
when unset), so the one-core comparison is

    KORVALIS_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 python bench/nlme_foce.py
"""

import json
import os
import pathlib
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy import optimize  # noqa: E402

import korvalis._core as core  # noqa: E402

LN_2PI = np.log(2 * np.pi)
DATA = pathlib.Path(__file__).resolve().parent.parent / "tests/python/pharma/data/theoph_nlme.json"


def conc(dose, t, theta, eta):
    cl = theta[0] * np.exp(eta[:, 0:1])
    v = theta[1] * np.exp(eta[:, 1:2])
    ka = theta[2] * np.exp(eta[:, 2:3])
    ke = cl / v
    d = ka - ke
    with np.errstate(over="ignore", invalid="ignore"):
        return dose[:, None] * ka / v * np.exp(-ke * t) * (-np.expm1(-d * t) / d)


class Reference:
    """FOCEI Laplace objective over padded subjects (rows) and observations (columns)."""

    def __init__(self, t, y, mask, dose):
        self.t, self.y, self.mask, self.dose = t, y, mask, dose
        self.n = mask.sum(1)
        self.eta = np.zeros((len(dose), 3))
        self.best = np.inf

    def f(self, eta, theta, sd, sigma):
        pred = np.fmax(conc(self.dose, self.t, theta, eta), 1e-30)
        r = np.where(self.mask, self.y - pred, 0.0)
        return 0.5 * (r**2).sum(1) / sigma**2 + self.n * np.log(sigma) + 0.5 * ((eta / sd) ** 2).sum(1)

    def grad_hess(self, eta, theta, sd, sigma, h=1e-5):
        f0 = self.f(eta, theta, sd, sigma)
        g = np.zeros_like(eta)
        hm = np.zeros((len(eta), 3, 3))
        for i in range(3):
            e = np.zeros(3)
            e[i] = h
            fp, fm = self.f(eta + e, theta, sd, sigma), self.f(eta - e, theta, sd, sigma)
            g[:, i] = (fp - fm) / (2 * h)
            hm[:, i, i] = (fp - 2 * f0 + fm) / h**2
            for j in range(i + 1, 3):
                ej = np.zeros(3)
                ej[j] = h
                c = (self.f(eta + e + ej, theta, sd, sigma) - self.f(eta + e - ej, theta, sd, sigma)
                     - self.f(eta - e + ej, theta, sd, sigma) + self.f(eta - e - ej, theta, sd, sigma))
                hm[:, i, j] = hm[:, j, i] = c / (4 * h * h)
        return f0, g, hm

    def ofv(self, x):
        with np.errstate(all="ignore"):
            return self._ofv(x)

    def _ofv(self, x):
        if not np.all(np.isfinite(x)) or np.any(np.abs(x) > 20):
            return 1e300
        theta, sd, sigma = np.exp(x[:3]), np.exp(x[3:6]), np.exp(x[6])
        eta = self.eta.copy()
        for _ in range(20):
            f0, g, hm = self.grad_hess(eta, theta, sd, sigma)
            if np.all(np.linalg.norm(g, axis=1) < 1e-6):
                break
            step = np.linalg.solve(hm + 1e-10 * np.eye(3), g[..., None])[..., 0]
            alpha = np.ones(len(eta))
            for _ in range(5):
                trial = eta - alpha[:, None] * step
                better = self.f(trial, theta, sd, sigma) < f0
                eta = np.where(better[:, None], trial, eta)
                alpha = np.where(better, 0.0, alpha * 0.5)
            # Where the Newton direction gave no decrease (negative curvature), shifted Newton
            # steps that shorten towards steepest descent.
            pending = alpha > 0
            scale = np.fmax(np.abs(np.diagonal(hm, axis1=1, axis2=2)).max(1), 1.0)
            for k in range(16):
                if not pending.any():
                    break
                mu = 1e-4 * scale * 10.0**k
                shifted = np.linalg.solve(hm + mu[:, None, None] * np.eye(3), g[..., None])[..., 0]
                trial = eta - shifted
                better = pending & (self.f(trial, theta, sd, sigma) < f0)
                eta = np.where(better[:, None], trial, eta)
                pending &= ~better
        f0, _, hm = self.grad_hess(eta, theta, sd, sigma)
        sign, ld = np.linalg.slogdet(hm)
        ld = np.where(sign > 0, ld, np.log(np.fmax(np.diagonal(hm, axis1=1, axis2=2), 1e-20)).sum(1))
        total = (2 * f0 + ld + 2 * np.log(sd).sum() + self.n * LN_2PI).sum()
        if not np.isfinite(total):
            return 1e300
        # Warm starts follow the best point so far, so that wild line-search trials cannot
        # leave subjects in poor local modes.
        if total < self.best:
            self.best, self.eta = total, eta
        return total


def padded(times, y, idx, n_subjects):
    n_max = max(np.bincount(idx, minlength=n_subjects))
    t = np.zeros((n_subjects, n_max))
    yy = np.zeros((n_subjects, n_max))
    mask = np.zeros((n_subjects, n_max), bool)
    fill = np.zeros(n_subjects, int)
    for ti, yi, s in zip(times, y, idx):
        t[s, fill[s]], yy[s, fill[s]], mask[s, fill[s]] = ti, yi, True
        fill[s] += 1
    return t, yy, mask


def problem_theoph():
    d = json.loads(DATA.read_text())
    subj = np.array(d["subject"], int)
    ids = sorted(set(subj.tolist()))
    idx = np.array([ids.index(s) for s in subj])
    doses = np.array([d["dose_total"][list(subj).index(s)] for s in ids])
    return np.array(d["time"]), np.array(d["conc"]), idx, doses


def problem_sim(n_subjects=200, seed=3):
    rng = np.random.default_rng(seed)
    times = np.array([0.25, 0.5, 1, 2, 3.5, 5, 7, 9, 12, 24.0])
    eta = rng.normal(0, [0.3, 0.2, 0.5], (n_subjects, 3))
    doses = rng.choice([250.0, 320.0, 400.0], n_subjects)
    c = conc(doses, times[None, :], np.array([2.8, 32.0, 1.6]), eta)
    y = c + rng.normal(0, 0.5, c.shape)
    idx = np.repeat(np.arange(n_subjects), len(times))
    return np.tile(times, n_subjects), y.ravel(), idx, doses


def main():
    omega0 = np.diag([0.09, 0.09, 0.09]).tolist()
    for name, (times, y, idx, doses) in [("theoph", problem_theoph()), ("sim200", problem_sim())]:
        ns = len(doses)
        t0 = time.perf_counter()
        r = core._test_nlme_fit_1cpt(times.tolist(), y.tolist(), idx.tolist(), ns, doses.tolist(), 1.0, "additive",
                                     1.0, 0.0, [3.0, 30.0, 1.5], omega0, {"diagonal_omega": True})
        t_kv = time.perf_counter() - t0
        t, yy, mask = padded(times, y, idx, ns)
        ref = Reference(t, yy, mask, doses)
        x0 = np.log([3.0, 30.0, 1.5, 0.3, 0.3, 0.3, 1.0])
        t0 = time.perf_counter()
        res = optimize.minimize(ref.ofv, x0, method="L-BFGS-B", options={"maxiter": 500, "eps": 1e-4})
        t_ref = time.perf_counter() - t0
        threads = os.environ.get("KORVALIS_NUM_THREADS", "all")
        print(f"{name}: korvalis ({threads} threads) {t_kv:.3f} s (ofv {r['ofv']:.4f}, converged {r['converged']}, "
              f"covariance step {'yes' if r['covariance_step'] else 'no'}); numpy/scipy {t_ref:.3f} s "
              f"(ofv {res.fun:.4f}, nfev {res.nfev}); speed-up {t_ref / t_kv:.1f}x")
        print(f"  theta korvalis {np.round(r['theta'], 4).tolist()}  reference {np.round(np.exp(res.x[:3]), 4).tolist()}")


if __name__ == "__main__":
    main()
