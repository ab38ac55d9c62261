"""Pharmacometric tools: korvalis pk_npde, pk_vpc and scm against numpy references of the same
computations written here, one run.

  npde  one-compartment oral model, 200 subjects x 5 observations = 1000 observations,
        1000 simulations per observation (10^6 model evaluations, 4 x 10^6 normal draws, no
        decorrelation on either side); numpy vectorised over the simulations of ten
        observations at a time (about a fifth faster than one observation at a time)
  vpc   the same data, 200 replicates, 10 bins, quantiles 0.05 / 0.5 / 0.95; numpy vectorised
        over the observations of each replicate
  scm   24 subjects x 6 observations, weight and age on CL and V (four candidates), fits of at
        most 20 outer iterations; numpy runs the same finite-difference FOCE fits vectorised
        over the subjects

korvalis runs on its pool (KORVALIS_NUM_THREADS, else every processor), numpy on one thread.
npde and vpc take the fastest of five calls on each side (after one small call that builds
korvalis' pool); scm one call. numpy draws its own random numbers (the two differ in their streams, not their work), so the
check printed beside the NPDE and VPC times is statistical: both NPDE means and variances near
0 and 1, and the VPC median intervals overlapping. The scm check is exact: both give the same
OFVs and selections.

    python bench/pk_tools.py
"""

import math
import os
import time

# numpy's side is one thread, whatever the environment says.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import numpy as np  # noqa: E402
from scipy.special import ndtri  # noqa: E402

import korvalis._core as core  # noqa: E402

THETA = np.array([2.0, 20.0, 1.3])
OMEGA = np.array([[0.09, 0.02, 0.0], [0.02, 0.04, 0.0], [0.0, 0.0, 0.16]])
SIGMA = 0.15
GRID = [0.5, 1.0, 2.0, 8.0, 24.0]
N_SUBJ = 200


def conc(p, dose, t):
    cl, v, ka = p[..., 0], p[..., 1], p[..., 2]
    ke = cl / v
    d = ka - ke
    return dose / v * ka * np.exp(-ke * t) * (-np.expm1(-d * t) / d)


def data(seed=1):
    rng = np.random.default_rng(seed)
    chol = np.linalg.cholesky(OMEGA)
    times, y, subj = [], [], []
    for s in range(N_SUBJ):
        p = THETA * np.exp(chol @ rng.normal(size=3))
        for t in GRID:
            times.append(t)
            y.append(float(conc(p, 100.0, t)) * (1 + SIGMA * rng.normal()))
            subj.append(s)
    return times, y, subj


def npde_numpy(times, y, n_sim, seed, block=10):
    """The NPDE of every observation (no decorrelation, as korvalis), vectorised over the
    simulations of `block` observations at a time (10 x n_sim values: faster than one
    observation or hundreds at a time)."""
    rng = np.random.default_rng(seed)
    chol = np.linalg.cholesky(OMEGA)
    times, y = np.asarray(times), np.asarray(y)
    out = np.empty(len(times))
    for i0 in range(0, len(times), block):
        t, yi = times[i0:i0 + block, None], y[i0:i0 + block, None]
        nb = t.shape[0]
        eta = (rng.normal(size=(nb * n_sim, 3)) @ chol.T).reshape(nb, n_sim, 3)
        ipred = conc(THETA * np.exp(eta), 100.0, t)
        sim = ipred + SIGMA * np.maximum(ipred, 1e-30) * rng.normal(size=(nb, n_sim))
        pd = np.clip((np.count_nonzero(sim <= yi, axis=1) + 0.5) / (n_sim + 1), 1e-12, 1 - 1e-12)
        out[i0:i0 + nb] = ndtri(pd)
    return out


def vpc_numpy(times, y, subj, n_sim, n_bins, seed):
    rng = np.random.default_rng(seed)
    chol = np.linalg.cholesky(OMEGA)
    times, subj = np.asarray(times), np.asarray(subj)
    width = (times.max() - times.min()) / n_bins
    b_of = np.minimum(np.floor((times - times.min()) / width).astype(int), n_bins - 1)
    q = np.array([0.05, 0.5, 0.95])
    rep = np.zeros((n_sim, n_bins, 3))
    for r in range(n_sim):
        eta = rng.normal(size=(N_SUBJ, 3)) @ chol.T
        ipred = conc(THETA * np.exp(eta[subj]), 100.0, times)
        sim = np.maximum(0.0, ipred + SIGMA * np.maximum(ipred, 1e-30) * rng.normal(size=len(times)))
        for b in range(n_bins):
            vals = sim[b_of == b]
            if vals.size:
                rep[r, b] = np.quantile(vals, q)
    return np.quantile(rep, [0.05, 0.5, 0.95], axis=0)


# ---- scm ------------------------------------------------------------------------------------

LN2PI = math.log(2 * math.pi)
MAXD = np.finfo(float).max


def scm_study(n_subj, seed):
    rng = np.random.default_rng(seed)
    wt, age = rng.uniform(45, 110, n_subj), rng.uniform(20, 70, n_subj)
    grid = np.array([0.5, 1.0, 2.0, 4.0, 8.0, 12.0])
    eta = rng.normal(0, 0.15, (n_subj, 3))
    p = THETA * np.exp(eta)
    p[:, 0] *= (wt / 70) ** 0.75
    c = conc(p[:, None, :], 100.0, grid[None, :])
    y = c * (1 + 0.1 * rng.normal(size=c.shape))
    t = np.broadcast_to(grid, y.shape)
    return t, y, wt, age


class NumpyCovFit:
    """The finite-difference FOCE fit of scm, vectorised over subjects (proportional error)."""

    def __init__(self, t, y, relations, sigma):
        self.t, self.y, self.rel, self.sigma = t, y, relations, sigma

    def conc(self, theta, eta):
        tv = np.tile(np.asarray(theta[:3], float), (self.t.shape[0], 1))
        for k, (pi, vals, ref) in enumerate(self.rel):
            tv[:, pi] *= np.maximum(np.abs(vals / ref), 1e-10) ** theta[3 + k]
        p = tv * np.exp(eta)
        cl, v, ka = p[:, 0:1], p[:, 1:2], p[:, 2:3]
        ke = cl / v
        d = ka - ke
        g = np.where(np.abs(d) < 1e-10, self.t, -np.expm1(-d * self.t) / np.where(d == 0, 1, d))
        return 100.0 * ka / v * np.exp(-ke * self.t) * g

    def data_term(self, theta, eta):
        c = np.maximum(self.conc(theta, eta), 1e-30)
        var = (self.sigma * c) ** 2
        return (0.5 * np.log(var) + 0.5 * (self.y - c) ** 2 / var).sum(axis=1)

    def f(self, theta, chol, eta):
        z = np.linalg.solve(chol, eta.T)
        return self.data_term(theta, eta) + 0.5 * (z * z).sum(axis=0)

    def fit(self, theta, chol, max_outer=20, max_inner=20, tol=1e-4):
        theta = np.array(theta, float)
        n = self.t.shape[0]
        eta = np.zeros((n, 3))
        eye = np.eye(3)
        prev = None
        ofv = MAXD
        for _ in range(max_outer):
            fi = lambda e: self.f(theta, chol, e)  # noqa: E731
            active = np.ones(n, bool)
            for _ in range(max_inner):
                g = np.stack([(fi(eta + 1e-7 * eye[k]) - fi(eta - 1e-7 * eye[k])) / 2e-7 for k in range(3)], 1)
                active &= np.sqrt((g * g).sum(1)) >= 1e-6
                if not active.any():
                    break
                f0 = fi(eta)
                d = np.stack([np.maximum((fi(eta + 1e-5 * eye[k]) + fi(eta - 1e-5 * eye[k]) - 2 * f0) / 1e-10,
                                         1e-6) for k in range(3)], 1)
                todo = active.copy()
                alpha = 1.0
                for _ in range(5):
                    trial = eta - alpha * g / d
                    ok = todo & (fi(trial) < f0)
                    eta[ok] = trial[ok]
                    todo &= ~ok
                    alpha /= 2
            f0 = fi(eta)
            h = 1e-5
            hess = np.empty((n, 3, 3))
            for j in range(3):
                hess[:, j, j] = (fi(eta + h * eye[j]) - 2 * f0 + fi(eta - h * eye[j])) / 1e-10
                for k in range(j + 1, 3):
                    v = (fi(eta + h * eye[j] + h * eye[k]) - fi(eta + h * eye[j] - h * eye[k])
                         - fi(eta - h * eye[j] + h * eye[k]) + fi(eta - h * eye[j] - h * eye[k])) / 4e-10
                    hess[:, j, k] = hess[:, k, j] = v
            hess += 1e-8 * eye
            ldh = np.empty(n)
            for i in range(n):
                try:
                    ldh[i] = 2 * np.log(np.diag(np.linalg.cholesky(hess[i]))).sum()
                except np.linalg.LinAlgError:
                    ldh[i] = np.log(np.maximum(np.diag(hess[i]), 1e-20)).sum()
            ofv = (2 * f0 + ldh).sum() + n * 2 * np.log(np.diag(chol)).sum() + self.t.size * LN2PI
            if prev is not None and abs(prev - ofv) < tol:
                return theta, chol, ofv
            big = lambda th: MAXD if not all(np.isfinite(th[:3]) & (th[:3] > 0)) else self.data_term(th, eta).sum()  # noqa: E731,E501
            p = theta.size
            grad = np.array([(big(theta + 1e-7 * np.eye(p)[k]) - big(theta - 1e-7 * np.eye(p)[k])) / 2e-7
                             for k in range(p)])
            s = 0.01 * np.abs(theta).sum() / (max(np.linalg.norm(grad), 1e-12) * p)
            f_now = big(theta)
            for _ in range(15):
                cand = theta - s * grad
                cand[:3] = np.maximum(cand[:3], 1e-6)
                if big(cand) < f_now:
                    theta = cand
                    break
                s /= 2
            m = eta.T @ eta / n + 1e-4 * eye
            lim = 0.999 * np.sqrt(np.outer(np.diag(m), np.diag(m)))
            m = np.where(eye > 0, m, np.clip(m, -lim, lim))
            chol = np.linalg.cholesky(m)
            prev = ofv
        return theta, chol, ofv


def chi2_crit(alpha):
    lo, hi = 0.0, 30.0
    for _ in range(60):
        mid = (lo + hi) / 2
        z = math.sqrt(mid / 2)
        t = 1 / (1 + 0.47047 * z)
        cdf = 0.0 if mid <= 0 else 1 - t * (0.3480242 + t * (-0.0958798 + t * 0.7478556)) * math.exp(-z * z)
        lo, hi = (mid, hi) if cdf < 1 - alpha else (lo, mid)
    return (lo + hi) / 2


def scm_numpy(t, y, cands, omega_sd, max_outer):
    def fit(rel_idx, theta, chol):
        return NumpyCovFit(t, y, [cands[k] for k in rel_idx], 0.1).fit(theta, chol, max_outer=max_outer)

    theta, chol, ofv = fit([], THETA, np.diag(omega_sd))
    base, inc = ofv, []
    while True:
        best, pick = 0.0, None
        for k in range(len(cands)):
            if k in inc:
                continue
            r = fit(inc + [k], list(theta[: 3 + len(inc)]) + [0.75], chol)
            if ofv - r[2] > best:
                best, pick = ofv - r[2], (k, r)
        if pick is None or best <= chi2_crit(0.05):
            break
        inc.append(pick[0])
        theta, chol, ofv = pick[1]
    while inc:
        least, pick = MAXD, None
        for j in range(len(inc)):
            rest = inc[:j] + inc[j + 1:]
            r = fit(rest, list(theta[:3]) + [0.75] * len(rest), chol)
            if r[2] - ofv < least:
                least, pick = r[2] - ofv, (j, r)
        if not least < chi2_crit(0.01):
            break
        inc.pop(pick[0])
        theta, chol, ofv = pick[1]
    return base, ofv, inc


def timed(fn, repeats=1):
    """Seconds of the fastest of `repeats` calls (a busy machine's preemptions do not
    count), and the last call's result."""
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    np.seterr(all="ignore")  # trial points of the fits may overflow, as in the C++ fit
    times, y, subj = data()
    kw = dict(doses=[100.0], theta=list(THETA), omega_matrix=OMEGA.tolist(), sigma=SIGMA)
    core.pk_npde(times[:10], y[:10], subj[:10], N_SUBJ, n_sim=1000, seed=3, **kw)  # the pool is built once
    t_kv, r = timed(lambda: core.pk_npde(times, y, subj, N_SUBJ, n_sim=1000, seed=3, **kw), 5)
    t_np, npde = timed(lambda: npde_numpy(times, y, 1000, 3), 5)
    print(f"npde  korvalis {t_kv:.3f}s  numpy {t_np:.3f}s  speed-up {t_np / t_kv:.1f}x  "
          f"mean/var korvalis {r['mean']:+.3f}/{r['variance']:.3f} numpy {npde.mean():+.3f}/{npde.var(ddof=1):.3f}")
    t_kv, v = timed(lambda: core.pk_vpc(times, y, subj, N_SUBJ, n_sim=200, n_bins=10, seed=3, **kw), 5)
    t_np, pi = timed(lambda: vpc_numpy(times, y, subj, 200, 10, 3), 5)
    med_kv = [b["sim_pi_median"][1] for b in v["bins"] if b["n_obs"]]
    med_np = [pi[1, b, 1] for b in range(10) if v["bins"][b]["n_obs"]]
    dev = max(abs(a / b - 1) for a, b in zip(med_kv, med_np))
    print(f"vpc   korvalis {t_kv:.3f}s  numpy {t_np:.3f}s  speed-up {t_np / t_kv:.1f}x  "
          f"largest relative gap of the median PI centres {dev:.3f}")

    t, y, wt, age = scm_study(24, 7)
    names = ["WT_on_CL", "WT_on_V", "AGE_on_CL", "AGE_on_V"]
    cands = [(p, x, float(np.median(x))) for x in (wt, age) for p in (0, 1)]
    n, j = t.shape
    subj = np.repeat(np.arange(n), j)
    t_kv, r = timed(lambda: core.scm(t.ravel().tolist(), y.ravel().tolist(), subj.tolist(), n,
                                      [np.repeat(wt, j).tolist(), np.repeat(age, j).tolist()], ["WT", "AGE"],
                                      dose=100.0, sigma=0.1, theta_init=list(THETA), omega_init=[0.3] * 3,
                                      param_names=["CL", "V"], max_outer_iter=20))
    t_np, (base, final, inc) = timed(lambda: scm_numpy(t, y, cands, [0.3] * 3, 20))
    print(f"scm   korvalis {t_kv:.3f}s  numpy {t_np:.3f}s  speed-up {t_np / t_kv:.1f}x  "
          f"base OFV {r['base_ofv']:.6f} / {base:.6f}  final {r['final_ofv']:.6f} / {final:.6f}  "
          f"selected {[s['name'] for s in r['selected']]} / {[names[k] for k in inc]}")


if __name__ == "__main__":
    main()
