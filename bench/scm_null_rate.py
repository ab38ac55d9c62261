"""The stepwise covariate search's rate of false selections on null studies, with the residual
scale held at the truth and below it, against the nominal rates; run by hand, never by CI.

Each study: 40 subjects of the one-compartment oral model (dose 100, CL/V/ka = 3/35/1 with
log-normal SDs 0.25/0.2/0.3, proportional error 0.1, eight samples from 0.5 to 24 h; the design
of tests/python/pharma/test_nlme_api.py) and two covariates that are noise (weight and age),
six candidates in all. scm holds the proportional residual scale at `sigma`. A first forward
step is taken where the largest of six chi-square(1) drops passes 3.84 (about 1 - 0.95^6 of the
studies); a candidate stays where its rise in backward elimination passes 6.63 (about
1 - 0.99^6). Printed per sigma: both rates with their binomial 99 % ranges, the largest drop of
a first step, base fits that did not converge.

    python bench/scm_null_rate.py            # 200 studies per sigma
    STUDIES=50 python bench/scm_null_rate.py
"""

import os
import time

import numpy as np
from scipy import stats

import korvalis as kv

STUDIES = int(os.environ.get("STUDIES", "200"))
GRID = np.array([0.5, 1.0, 2.0, 4.0, 6.0, 8.0, 12.0, 24.0])


def null_study(seed, n=40):
    rng = np.random.default_rng(seed)
    p = np.array([3.0, 35.0, 1.0]) * np.exp(rng.normal(0.0, [0.25, 0.2, 0.3], size=(n, 3)))
    cl, v, ka = p[:, 0:1], p[:, 1:2], p[:, 2:3]
    ke = cl / v
    c = 100.0 * ka / (v * (ka - ke)) * (np.exp(-ke * GRID) - np.exp(-ka * GRID))
    y = c * (1.0 + 0.1 * rng.normal(size=c.shape))
    idx = np.repeat(np.arange(n), GRID.size)
    cov = np.random.default_rng(1000 + seed)
    wt, age = cov.uniform(45, 110, n)[idx], cov.uniform(20, 70, n)[idx]
    return np.tile(GRID, n).tolist(), y.ravel().tolist(), idx.tolist(), [wt.tolist(), age.tolist()]


def main():
    for sigma in (0.1, 0.05):
        first, selected, unconverged, largest = 0, 0, 0, 0.0
        t0 = time.perf_counter()
        for seed in range(STUDIES):
            t, y, idx, covs = null_study(seed)
            r = kv.scm(t, y, idx, 40, covs, ["WT", "AGE"], dose=100.0, sigma=sigma, theta_init=[3.0, 35.0, 1.0],
                       omega_init=[0.3] * 3)
            unconverged += not r["base_converged"]
            if r["forward_trace"]:
                first += 1
                largest = max(largest, -r["forward_trace"][0]["delta_ofv"])
            selected += bool(r["selected"])
        secs = time.perf_counter() - t0
        print(f"sigma held at {sigma} (truth 0.1), {STUDIES} studies, {secs:.1f} s; base fits not converged: "
              f"{unconverged}; largest first-step drop {largest:.2f}")
        for name, count, rate in [("first forward step", first, 1 - 0.95 ** 6), ("selected", selected, 1 - 0.99 ** 6)]:
            lo, hi = stats.binom.ppf(0.005, STUDIES, rate), stats.binom.isf(0.005, STUDIES, rate)
            print(f"  {name}: {count}/{STUDIES} = {count / STUDIES:.3f}, nominal {rate:.3f} "
                  f"(99 % range {int(lo)}-{int(hi)})")


if __name__ == "__main__":
    main()
