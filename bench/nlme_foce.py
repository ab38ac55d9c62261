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

A third problem, regimen100: 100 simulated subjects of a two-compartment oral model, each with
an oral dose at 0, an IV bolus at 24 h and a 2-hour infusion at 48 h (15 samples, proportional
error), fitted through the public nlme_foce with regimens= (FOCEI over a full Omega: 5 thetas,
15 Cholesky entries, sigma). Its reference is the same FOCEI objective in numpy with the
superposed closed-form predictions, minimised by scipy L-BFGS-B over the same 21 parameters.
The Python-call overhead is the time of the same call with max_outer_iter=0 (argument
conversion, regimen reading, data checks and the result dict, no iteration) over the fit's.
Run only this problem with `python bench/nlme_foce.py regimen`.
The reference runs on one core; korvalis uses KORVALIS_NUM_THREADS threads (all processors
when unset), so the one-core comparison is

    KORVALIS_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 python bench/nlme_foce.py
"""

import json
import os
import pathlib
import sys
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
    """FOCEI Laplace objective over padded subjects (rows) and observations (columns): the
    one-compartment oral model with a diagonal Omega and additive error, over
    (ln theta, ln SDs, ln sigma)."""

    q = 3

    def __init__(self, t, y, mask, dose):
        self.t, self.y, self.mask, self.dose = t, y, mask, dose
        self.n = mask.sum(1)
        self.eta = np.zeros((len(y), self.q))
        self.best = np.inf

    def unpack(self, x):
        return np.exp(x[:3]), np.exp(x[3:6]), np.exp(x[6])

    def log_det_omega(self, params):
        return 2 * np.log(params[1]).sum()

    def f(self, eta, theta, sd, sigma):
        pred = np.fmax(conc(self.dose, self.t, theta, eta), 1e-30)
        r = np.where(self.mask, self.y - pred, 0.0)
        return 0.5 * (r**2).sum(1) / sigma**2 + self.n * np.log(sigma) + 0.5 * ((eta / sd) ** 2).sum(1)

    def grad_hess(self, eta, params, h=1e-5):
        q = self.q
        f0 = self.f(eta, *params)
        g = np.zeros_like(eta)
        hm = np.zeros((len(eta), q, q))
        for i in range(q):
            e = np.zeros(q)
            e[i] = h
            fp, fm = self.f(eta + e, *params), self.f(eta - e, *params)
            g[:, i] = (fp - fm) / (2 * h)
            hm[:, i, i] = (fp - 2 * f0 + fm) / h**2
            for j in range(i + 1, q):
                ej = np.zeros(q)
                ej[j] = h
                c = (self.f(eta + e + ej, *params) - self.f(eta + e - ej, *params)
                     - self.f(eta - e + ej, *params) + self.f(eta - e - ej, *params))
                hm[:, i, j] = hm[:, j, i] = c / (4 * h * h)
        return f0, g, hm

    def ofv(self, x):
        with np.errstate(all="ignore"):
            return self._ofv(x)

    def _ofv(self, x):
        if not np.all(np.isfinite(x)) or np.any(np.abs(x) > 20):
            return 1e300
        params = self.unpack(x)
        q = self.q
        eta = self.eta.copy()
        for _ in range(20):
            f0, g, hm = self.grad_hess(eta, params)
            if np.all(np.linalg.norm(g, axis=1) < 1e-6):
                break
            step = np.linalg.solve(hm + 1e-10 * np.eye(q), g[..., None])[..., 0]
            alpha = np.ones(len(eta))
            for _ in range(5):
                trial = eta - alpha[:, None] * step
                better = self.f(trial, *params) < f0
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
                shifted = np.linalg.solve(hm + mu[:, None, None] * np.eye(q), g[..., None])[..., 0]
                trial = eta - shifted
                better = pending & (self.f(trial, *params) < f0)
                eta = np.where(better[:, None], trial, eta)
                pending &= ~better
        f0, _, hm = self.grad_hess(eta, params)
        sign, ld = np.linalg.slogdet(hm)
        ld = np.where(sign > 0, ld, np.log(np.fmax(np.diagonal(hm, axis1=1, axis2=2), 1e-20)).sum(1))
        total = (2 * f0 + ld + self.log_det_omega(params) + self.n * LN_2PI).sum()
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


def two_cpt_regimen(amounts, t, theta, eta):
    """Central concentrations (subjects x times) of the oral dose at 0 (F 0.9), the bolus at 24
    and the 2-hour infusion at 48 of each subject's amounts (subjects x 3)."""
    p = theta[None, :] * np.exp(eta)
    cl, v1, q, v2, ka = (p[:, k:k + 1] for k in range(5))
    k10, k12, k21 = cl / v1, q / v1, q / v2
    s = k10 + k12 + k21
    r = np.sqrt(np.fmax(s * s - 4 * k10 * k21, 0.0))
    al, be = (s + r) / 2, (s - r) / 2
    a, b = (al - k21) / (al - be), (k21 - be) / (al - be)
    c = np.zeros(np.broadcast_shapes(t.shape, cl.shape))
    dt = t
    on = dt >= 0
    d = np.where(on, dt, 0.0)
    c += np.where(on, 0.9 * amounts[:, 0:1] * ka / v1 * (
        (k21 - al) / ((ka - al) * (be - al)) * np.exp(-al * d) + (k21 - be) / ((ka - be) * (al - be)) * np.exp(-be * d)
        + (k21 - ka) / ((al - ka) * (be - ka)) * np.exp(-ka * d)), 0.0)
    dt = t - 24.0
    on = dt >= 0
    d = np.where(on, dt, 0.0)
    c += np.where(on, amounts[:, 1:2] / v1 * (a * np.exp(-al * d) + b * np.exp(-be * d)), 0.0)
    dt = t - 48.0
    on = dt >= 0
    d = np.where(on, dt, 0.0)
    tau = np.minimum(d, 2.0)
    c += np.where(on, amounts[:, 2:3] / 2.0 / v1 * (a / al * -np.expm1(-al * tau) * np.exp(-al * (d - tau))
                                                    + b / be * -np.expm1(-be * tau) * np.exp(-be * (d - tau))), 0.0)
    return c


class RegimenReference(Reference):
    """The same objective for the two-compartment regimen study with a full Omega and
    proportional error, over (ln theta, ln L_ii and L_ij of Omega's Cholesky factor row by row,
    ln sigma)."""

    q = 5

    def __init__(self, t, y, amounts):
        super().__init__(t, y, np.ones(y.shape, bool), None)
        self.amounts = amounts

    def unpack(self, x):
        theta = np.exp(x[:5])
        L = np.zeros((5, 5))
        k = 5
        for i in range(5):
            L[i, i] = np.exp(x[k])
            k += 1
            for j in range(i):
                L[i, j] = x[k]
                k += 1
        return theta, np.linalg.inv(L), np.exp(x[k])

    def log_det_omega(self, params):
        return -2 * np.log(np.diag(params[1])).sum()

    def f(self, eta, theta, linv, sigma):
        pred = np.fmax(two_cpt_regimen(self.amounts, self.t, theta, eta), 1e-30)
        sd = sigma * pred
        z = eta @ linv.T
        return (np.log(sd) + 0.5 * ((self.y - pred) / sd) ** 2).sum(1) + 0.5 * (z * z).sum(1)


def regimen_problem(n_subjects=100, seed=11):
    rng = np.random.default_rng(seed)
    times = np.array([0.5, 1, 2, 4, 8, 12, 24.25, 25, 28, 36, 48.5, 49.5, 52, 60, 72.0])
    amounts = np.column_stack([rng.choice([150.0, 200.0, 250.0], n_subjects), np.full(n_subjects, 100.0),
                               np.full(n_subjects, 150.0)])
    eta = rng.normal(0, 0.2, (n_subjects, 5))
    c = two_cpt_regimen(amounts, times[None, :], np.array([4.0, 25.0, 6.0, 50.0, 1.1]), eta)
    y = c * (1 + 0.1 * rng.normal(size=c.shape))
    return times, y, amounts


def minimise(ref, x0):
    """The reference minimised by L-BFGS-B from x0: the result and the seconds it took."""
    t0 = time.perf_counter()
    res = optimize.minimize(ref.ofv, x0, method="L-BFGS-B", options={"maxiter": 500, "eps": 1e-4})
    return res, time.perf_counter() - t0


def regimen_bench():
    times, y, amounts = regimen_problem()
    ns = len(y)
    regs = [{"events": [{"time": 0.0, "amount": a[0], "route": {"type": "oral", "bioavailability": 0.9}},
                        {"time": 24.0, "amount": a[1], "route": "iv_bolus"},
                        {"time": 48.0, "amount": a[2], "route": "infusion", "duration": 2.0}]} for a in amounts]
    args = (np.tile(times, ns).tolist(), y.ravel().tolist(), np.repeat(np.arange(ns), len(times)).tolist(), ns)
    kw = dict(model="2cpt_oral", method="focei", doses=[0.0], theta_init=[3.0, 20.0, 8.0, 40.0, 1.5],
              omega_init=[0.3] * 5, error_model="proportional", sigma=0.2, regimens=regs)
    t0 = time.perf_counter()
    r = core.nlme_foce(*args, **kw)
    t_kv = time.perf_counter() - t0
    reps = 20
    t0 = time.perf_counter()
    for _ in range(reps):
        core.nlme_foce(*args, **dict(kw, max_outer_iter=0))
    t_call = (time.perf_counter() - t0) / reps
    ref = RegimenReference(np.broadcast_to(times, y.shape).copy(), y, amounts)
    x0 = np.concatenate([np.log(kw["theta_init"]), *([np.log(0.3)] + [0.0] * i for i in range(5)), [np.log(0.2)]])
    res, t_ref = minimise(ref, x0)
    threads = os.environ.get("KORVALIS_NUM_THREADS", "all")
    print(f"regimen100: korvalis ({threads} threads) {t_kv:.3f} s (ofv {r['ofv']:.4f}, converged {r['converged']}, "
          f"n_iter {r['n_iter']}); numpy/scipy {t_ref:.3f} s (ofv {res.fun:.4f}, nfev {res.nfev}); "
          f"speed-up {t_ref / t_kv:.1f}x")
    print(f"  theta korvalis {np.round(r['theta'], 4).tolist()}  reference "
          f"{np.round(ref.unpack(res.x)[0], 4).tolist()}")
    print(f"  Python-call overhead: {t_call * 1e3:.2f} ms per call, {100 * t_call / t_kv:.3f}% of the fit")


def main():
    if sys.argv[1:] == ["regimen"]:
        regimen_bench()
        return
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
        res, t_ref = minimise(ref, x0)
        threads = os.environ.get("KORVALIS_NUM_THREADS", "all")
        print(f"{name}: korvalis ({threads} threads) {t_kv:.3f} s (ofv {r['ofv']:.4f}, converged {r['converged']}, "
              f"covariance step {'yes' if r['covariance_step'] else 'no'}); numpy/scipy {t_ref:.3f} s "
              f"(ofv {res.fun:.4f}, nfev {res.nfev}); speed-up {t_ref / t_kv:.1f}x")
        print(f"  theta korvalis {np.round(r['theta'], 4).tolist()}  reference {np.round(np.exp(res.x[:3]), 4).tolist()}")
    regimen_bench()


if __name__ == "__main__":
    main()
