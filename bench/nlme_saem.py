"""SAEM and importance-sampling EM population fits: korvalis against numpy references of the
same loops, one run.

Two problems:
  theoph     R's theophylline data, one-compartment oral (12 subjects, 132 observations),
             read from the nlme fixture stored beside the pytest suite
  sim200     a numpy-simulated two-compartment oral study, 200 subjects, 10 observations each
Additive residual error (sigma fixed for SAEM, as the method does), diagonal start Omega.

SAEM: 200 burn-in + 100 averaging iterations, one Metropolis-Hastings step per subject and
iteration, proposal adaptation every 20 burn-in iterations, stochastic-approximation M-step.
korvalis' fit normally ends with its covariance step, which the numpy loop does not have: the
timed fit runs without it, and the step is timed apart at the fit's final estimates and etas.
imp: 15 iterations of 300 importance samples per subject: conditional modes by damped Newton
(finite differences), the weighted E-step, the half-blended Omega update, one steepest-descent
step on theta over the Laplace objective at the modes, the FOCEI objective.
The numpy references vectorise over subjects (and samples). korvalis runs through its private
test hooks, so it needs a test build (KORVALIS_BUILD_TESTS).

    OPENBLAS_NUM_THREADS=1 python bench/nlme_saem.py [--repeat N]

--repeat N times every fit (korvalis and numpy alike) N times and reports the fastest, for a
machine shared with other work.
"""

import argparse
import json
import os
import pathlib
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import korvalis._core as core  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parent.parent / "tests/python/pharma/data/theoph_nlme.json"


# ------------------------------------------------------------------ predictions (numpy)


def conc_1cpt_oral(dose, t, p):
    cl, v, ka = p[..., 0:1], p[..., 1:2], p[..., 2:3]
    ke = cl / v
    d = ka - ke
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        return dose * ka / v * np.exp(-ke * t) * (-np.expm1(-d * t) / d)


def conc_2cpt_oral(dose, t, p):
    cl, v1, q, v2, ka = (p[..., k:k + 1] for k in range(5))
    k10, k12, k21 = cl / v1, q / v1, q / v2
    s = k10 + k12 + k21
    r = np.sqrt(np.maximum(s * s - 4 * k10 * k21, 0.0))
    a, b = (s + r) / 2, (s - r) / 2
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        return dose * ka / v1 * ((k21 - a) * np.exp(-a * t) / ((ka - a) * (b - a))
                                 + (k21 - b) * np.exp(-b * t) / ((ka - b) * (a - b))
                                 + (k21 - ka) * np.exp(-ka * t) / ((a - ka) * (b - ka)))


class Problem:
    """Subjects padded to a rectangle: t, y, mask (n_subjects x n_max), dose (n_subjects x 1)."""

    def __init__(self, kind, times, y, idx, doses):
        self.kind = kind
        self.fn = conc_1cpt_oral if kind == "1cpt_oral" else conc_2cpt_oral
        self.times, self.yl, self.idx, self.doses = times, y, idx, doses
        ns = max(idx) + 1
        n_max = max(np.bincount(idx))
        self.t = np.zeros((ns, n_max))
        self.y = np.zeros((ns, n_max))
        self.mask = np.zeros((ns, n_max), dtype=bool)
        fill = [0] * ns
        for ti, yi, i in zip(times, y, idx):
            self.t[i, fill[i]], self.y[i, fill[i]], self.mask[i, fill[i]] = ti, yi, True
            fill[i] += 1
        self.dose = np.asarray(doses, dtype=float)[:, None]
        self.ns = ns

    def obs_nll(self, theta, eta, sigma, t=None, y=None, mask=None, dose=None):
        """Observation terms per row of eta (rows: subjects, or subjects x samples)."""
        t = self.t if t is None else t
        y = self.y if y is None else y
        mask = self.mask if mask is None else mask
        dose = self.dose if dose is None else dose
        f = np.maximum(self.fn(dose, t, theta * np.exp(eta)), 1e-30)
        r = np.where(mask, y - f, 0.0)
        return (0.5 * r * r / sigma**2).sum(-1) + mask.sum(-1) * np.log(sigma)


# ------------------------------------------------------------------ SAEM (numpy)


def saem_numpy(pb, theta0, sd0, sigma, n_burn=200, n_iter=100, seed=0):
    rng = np.random.default_rng(seed)
    theta = np.array(theta0, dtype=float)
    n = len(theta)
    omega = np.diag(np.square(sd0))
    eta = np.zeros((pb.ns, n))
    scales = 0.5 * np.tile(np.sqrt(np.diag(omega)), (pb.ns, 1))
    acc = np.zeros(pb.ns)
    prop = np.zeros(pb.ns)
    s = np.zeros((n, n))

    def logpost(e, oinv):
        return -pb.obs_nll(theta, e, sigma) - 0.5 * np.einsum("ij,jk,ik->i", e, oinv, e)

    for k in range(n_burn + n_iter):
        gamma = 1.0 if k < n_burn else 1.0 / (k - n_burn + 1)
        oinv = np.linalg.inv(omega)
        lp = logpost(eta, oinv)
        cand = eta + rng.standard_normal(eta.shape) * scales
        lp_new = logpost(cand, oinv)
        u = rng.random(pb.ns)
        take = lp_new - lp > np.log(u)
        eta[take] = cand[take]
        acc += take
        prop += 1
        if k < n_burn and k % 20 == 19:
            rate = acc / prop
            scales[rate < 0.2] *= 0.8
            scales[rate > 0.45] *= 1.2
            np.clip(scales, 1e-6, 5.0, out=scales)
            acc[:] = 0
            prop[:] = 0
        m = eta.mean(0)
        q = eta.T @ eta / pb.ns
        s = gamma * q + (1 - gamma) * s
        d = gamma * m
        theta = np.clip(theta * np.exp(d), 1e-10, 1e6)
        eta -= d
        c = s.copy()
        np.fill_diagonal(c, np.maximum(np.diag(c), 1e-4))
        try:
            np.linalg.cholesky(c)
            omega = c
            scales = 0.5 * np.tile(np.sqrt(np.diag(omega)), (pb.ns, 1))
        except np.linalg.LinAlgError:
            pass
        if k % 10 == 0 or k == n_burn + n_iter - 1:
            _ = 2 * (pb.obs_nll(theta, eta, sigma) + 0.5 * np.einsum("ij,jk,ik->i", eta, oinv, eta)).sum()
    return theta, np.sqrt(np.diag(omega))


# ------------------------------------------------------------------ imp (numpy)


def imp_numpy(pb, theta0, sd0, sigma, n_iter=15, n_samples=300, seed=0):
    rng = np.random.default_rng(seed)
    theta = np.array(theta0, dtype=float)
    n = len(theta)
    omega = np.diag(np.square(sd0))
    modes = np.zeros((pb.ns, n))
    eye = np.eye(n)

    def objective(th, e, oinv):
        return pb.obs_nll(th, e, sigma) + 0.5 * np.einsum("ij,jk,ik->i", e, oinv, e)

    def grad_hess(th, e, oinv, h=1e-5):
        f0 = objective(th, e, oinv)
        g = np.empty((pb.ns, n))
        hm = np.empty((pb.ns, n, n))
        fp = [objective(th, e + h * eye[k], oinv) for k in range(n)]
        fm = [objective(th, e - h * eye[k], oinv) for k in range(n)]
        for k in range(n):
            g[:, k] = (fp[k] - fm[k]) / (2 * h)
            hm[:, k, k] = (fp[k] - 2 * f0 + fm[k]) / h**2
            for j in range(k + 1, n):
                c = [objective(th, e + sa * h * eye[k] + sb * h * eye[j], oinv) for sa, sb in
                     ((1, 1), (1, -1), (-1, 1), (-1, -1))]
                hm[:, k, j] = hm[:, j, k] = (c[0] - c[1] - c[2] + c[3]) / (4 * h * h)
        return f0, g, hm

    def laplace(th, oinv, ld_omega):
        f0, _, hm = grad_hess(th, modes, oinv)
        return (2 * f0 + np.linalg.slogdet(hm)[1]).sum() + pb.ns * ld_omega

    for _ in range(n_iter):
        oinv = np.linalg.inv(omega)
        for _newton in range(20):
            f0, g, hm = grad_hess(theta, modes, oinv)
            if np.all(np.linalg.norm(g, axis=1) < 1e-6):
                break
            step = np.linalg.solve(hm + 1e-9 * eye, g[..., None])[..., 0]
            trial = modes - step
            better = objective(theta, trial, oinv) < f0
            modes[better] = trial[better]
        chol = np.linalg.cholesky(omega)
        z = rng.standard_normal((pb.ns, n_samples, n))
        etas = modes[:, None, :] + z @ chol.T
        big = dict(t=pb.t[:, None, :], y=pb.y[:, None, :], mask=pb.mask[:, None, :], dose=pb.dose[:, None, :])
        f = pb.obs_nll(theta, etas, sigma, **big) + 0.5 * np.einsum("smi,ij,smj->sm", etas, oinv, etas)
        logq = -0.5 * (z * z).sum(-1)
        lw = -f - logq
        w = np.exp(lw - lw.max(1, keepdims=True))
        w /= w.sum(1, keepdims=True)
        s = np.einsum("sm,smi,smj->ij", w, etas, etas) / pb.ns + 1e-4 * eye
        omega = 0.5 * omega + 0.5 * s
        oinv = np.linalg.inv(omega)
        ld = np.linalg.slogdet(omega)[1]
        p0 = laplace(theta, oinv, ld)
        g = np.empty(n)
        for j in range(n):
            e = np.zeros(n)
            e[j] = 1e-7
            g[j] = (laplace(theta + e, oinv, ld) - laplace(theta - e, oinv, ld)) / 2e-7
        a = 0.01 * np.abs(theta).sum() / (n * max(np.linalg.norm(g), 1e-12))
        for _ls in range(15):
            trial = np.maximum(theta - a * g, 1e-6)
            if laplace(trial, oinv, ld) < p0:
                theta = trial
                break
            a *= 0.5
        _ = laplace(theta, oinv, ld)
    return theta, np.sqrt(np.diag(omega))


# ------------------------------------------------------------------ problems


def theoph():
    d = json.loads(DATA.read_text())
    subj = d["subject"]
    ids = sorted(set(subj))
    idx = [ids.index(s) for s in subj]
    doses = [d["dose_total"][subj.index(s)] for s in ids]
    return Problem("1cpt_oral", d["time"], d["conc"], idx, doses), [3.0, 30.0, 1.5], d["sigma"]


def sim200():
    rng = np.random.default_rng(12)
    theta = np.array([5.0, 20.0, 8.0, 60.0, 1.2])
    times = np.array([0.25, 0.5, 1.0, 2.0, 3.0, 5.0, 8.0, 12.0, 18.0, 24.0])
    ts, ys, idx = [], [], []
    for i in range(200):
        p = theta * np.exp(rng.normal(0.0, 0.2, 5))
        c = conc_2cpt_oral(500.0, times, p[None, :])[0]
        ys += (c + 0.2 * rng.standard_normal(len(times))).tolist()
        ts += times.tolist()
        idx += [i] * len(times)
    return Problem("2cpt_oral", ts, ys, idx, [500.0] * 200), (theta * 1.2).tolist(), 0.2


def korvalis_fit(pb, method, theta0, sigma):
    n = len(theta0)
    omega = np.diag([0.09] * n).tolist() if method == "saem" else [0.3] * n
    settings = {"seed": 1, "covariance_step": False} if method == "saem" else {"n_iter": 15, "n_samples": 300, "seed": 1, "tol": 0.0}
    return core._test_nlme_fit_kind(method, pb.kind, pb.times, pb.yl, pb.idx, pb.ns, pb.doses, 1.0, "additive", sigma,
                                    0.0, list(theta0), omega, {"estimate_sigma": False}, settings, [])


def covariance_step_seconds(pb, r, sigma):
    """The covariance step SAEM ends with, repeated at the fit's final estimates and etas."""
    t0 = time.perf_counter()
    core._test_nlme_covariance_step_kind(pb.kind, pb.times, pb.yl, pb.idx, pb.ns, pb.doses, 1.0, "additive", sigma,
                                         0.0, r["theta"], r["omega_matrix"], r["eta"])
    return time.perf_counter() - t0


def best_of(n, fn):
    """(result of the last call, shortest of n timed calls)."""
    best = float("inf")
    for _ in range(n):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return out, best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=1)
    n = max(ap.parse_args().repeat, 1)
    print(f"load average {os.getloadavg()[0]:.2f}; korvalis pool threads {core._test_pool_threads()}; "
          f"numpy single-threaded BLAS")
    print(f"{'problem':8s} {'method':6s} {'korvalis s':>11s} {'numpy s':>9s} {'speed-up':>9s} {'cov. step s':>12s}"
          "   theta (korvalis | numpy)")
    for name, make in (("theoph", theoph), ("sim200", sim200)):
        pb, theta0, sigma = make()
        for method in ("saem", "imp"):
            r, tk = best_of(n, lambda: korvalis_fit(pb, method, theta0, sigma))
            tc = covariance_step_seconds(pb, r, sigma) if method == "saem" else 0.0
            ref, tn = best_of(n, lambda: (saem_numpy if method == "saem" else imp_numpy)(pb, theta0, [0.3] * len(theta0),
                                                                                          sigma))
            th_k = " ".join(f"{v:.3g}" for v in r["theta"])
            th_n = " ".join(f"{v:.3g}" for v in ref[0])
            print(f"{name:8s} {method:6s} {tk:11.3f} {tn:9.3f} {tn / tk:8.1f}x {tc:12.3f}   {th_k} | {th_n}")


if __name__ == "__main__":
    main()
