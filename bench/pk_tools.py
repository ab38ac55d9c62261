"""Population-model diagnostics: korvalis pk_npde and pk_vpc against numpy references of the
same computations written here (vectorised over the simulations), one run.

  npde  one-compartment oral model, 200 subjects x 5 observations = 1000 observations,
        1000 simulations per observation (10^6 model evaluations)
  vpc   the same data, 200 replicates, 10 bins, quantiles 0.05 / 0.5 / 0.95

numpy draws its own random numbers (the two differ in their streams, not their work), so the
check printed beside the times is statistical: both NPDE means and variances near 0 and 1,
and the VPC median intervals overlapping.

    python bench/pk_tools.py
"""

import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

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


def npde_numpy(times, y, n_sim, seed):
    rng = np.random.default_rng(seed)
    chol = np.linalg.cholesky(OMEGA)
    out = np.empty(len(times))
    for i, (t, yi) in enumerate(zip(times, y)):
        eta = rng.normal(size=(n_sim, 3)) @ chol.T
        ipred = conc(THETA * np.exp(eta), 100.0, t)
        sim = ipred + SIGMA * np.maximum(ipred, 1e-30) * rng.normal(size=n_sim)
        pd = np.clip((np.count_nonzero(sim <= yi) + 0.5) / (n_sim + 1), 1e-12, 1 - 1e-12)
        out[i] = ndtri(pd)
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


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    times, y, subj = data()
    kw = dict(doses=[100.0], theta=list(THETA), omega_matrix=OMEGA.tolist(), sigma=SIGMA)
    t_kv, r = timed(lambda: core.pk_npde(times, y, subj, N_SUBJ, n_sim=1000, seed=3, **kw))
    t_np, npde = timed(lambda: npde_numpy(times, y, 1000, 3))
    print(f"npde  korvalis {t_kv:.3f}s  numpy {t_np:.3f}s  speed-up {t_np / t_kv:.1f}x  "
          f"mean/var korvalis {r['mean']:+.3f}/{r['variance']:.3f} numpy {npde.mean():+.3f}/{npde.var(ddof=1):.3f}")
    t_kv, v = timed(lambda: core.pk_vpc(times, y, subj, N_SUBJ, n_sim=200, n_bins=10, seed=3, **kw))
    t_np, pi = timed(lambda: vpc_numpy(times, y, subj, 200, 10, 3))
    med_kv = [b["sim_pi_median"][1] for b in v["bins"] if b["n_obs"]]
    med_np = [pi[1, b, 1] for b in range(10) if v["bins"][b]["n_obs"]]
    dev = max(abs(a / b - 1) for a, b in zip(med_kv, med_np))
    print(f"vpc   korvalis {t_kv:.3f}s  numpy {t_np:.3f}s  speed-up {t_np / t_kv:.1f}x  "
          f"largest relative gap of the median PI centres {dev:.3f}")


if __name__ == "__main__":
    main()
