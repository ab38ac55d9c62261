"""Distribution checks of the C++ variates against scipy.

Usage: variates_oracle.py SAMPLES_DIR

The folder holds float64 files written by variates_test.cpp: normal.bin, exponential.bin
and poisson_<lambda>.bin. Continuous variates get a Kolmogorov-Smirnov test and moment
checks; Poisson counts a chi-squared test over the pmf (cells merged until each expects
at least 20) and moment checks. The samples come from fixed seeds, so the outcome is
fixed: a fault shows as p-values far below the 1e-4 floor or moments many standard
errors away.
"""
import glob
import math
import os
import sys

import numpy as np
from scipy import stats

P_FLOOR = 1e-4
Z_MAX = 5.0  # standard errors allowed for a moment


def moment_check(name, x, mean, var, skew=None):
    n = len(x)
    bad = []
    z = (x.mean() - mean) / math.sqrt(var / n)
    if abs(z) > Z_MAX:
        bad.append(f"{name}: mean {x.mean()} vs {mean} (z={z:.1f})")
    # The sample variance's standard error needs the fourth moment; 2*var^2/n is the
    # normal-theory value, widened by 3 to cover the heavier tails checked here.
    zv = (x.var(ddof=1) - var) / (3.0 * math.sqrt(2.0 * var * var / n))
    if abs(zv) > Z_MAX:
        bad.append(f"{name}: variance {x.var(ddof=1)} vs {var} (z={zv:.1f})")
    if skew is not None:
        s = stats.skew(x)
        zs = (s - skew) / (3.0 * math.sqrt(6.0 / n))
        if abs(zs) > Z_MAX:
            bad.append(f"{name}: skewness {s} vs {skew} (z={zs:.1f})")
    return bad


def poisson_chi2(x, lam):
    counts = np.bincount(x.astype(np.int64))
    n = len(x)
    lo = int(max(0, math.floor(lam - 10 * math.sqrt(lam) - 10)))
    hi = int(math.ceil(lam + 10 * math.sqrt(lam) + 10))
    ks = np.arange(lo, hi + 1)
    expected = n * stats.poisson.pmf(ks, lam)
    observed = np.array([counts[k] if k < len(counts) else 0 for k in ks], dtype=float)
    # Fold the far tails into the end cells.
    expected[0] += n * stats.poisson.cdf(lo - 1, lam)
    observed[0] += counts[:lo].sum() if lo > 0 else 0
    expected[-1] += n * stats.poisson.sf(hi, lam)
    observed[-1] += counts[hi + 1:].sum()
    # Merge neighbouring cells until each expects at least 20.
    cells_e, cells_o, acc_e, acc_o = [], [], 0.0, 0.0
    for e, o in zip(expected, observed):
        acc_e += e
        acc_o += o
        if acc_e >= 20:
            cells_e.append(acc_e)
            cells_o.append(acc_o)
            acc_e = acc_o = 0.0
    if acc_e > 0:
        cells_e[-1] += acc_e
        cells_o[-1] += acc_o
    cells_e = np.array(cells_e)
    cells_o = np.array(cells_o)
    cells_e *= cells_o.sum() / cells_e.sum()
    return stats.chisquare(cells_o, cells_e).pvalue


def main():
    folder = sys.argv[1]
    problems = []

    x = np.fromfile(os.path.join(folder, "normal.bin"), dtype="<f8")
    p = stats.kstest(x, "norm").pvalue
    print(f"normal: n={len(x)} KS p={p:.4g}")
    if p < P_FLOOR:
        problems.append(f"normal: KS p={p}")
    problems += moment_check("normal", x, 0.0, 1.0, 0.0)

    x = np.fromfile(os.path.join(folder, "exponential.bin"), dtype="<f8")
    p = stats.kstest(x, "expon").pvalue
    print(f"exponential: n={len(x)} KS p={p:.4g}")
    if p < P_FLOOR:
        problems.append(f"exponential: KS p={p}")
    problems += moment_check("exponential", x, 1.0, 1.0, 2.0)

    for path in sorted(glob.glob(os.path.join(folder, "poisson_*.bin"))):
        lam = float(os.path.basename(path)[len("poisson_"):-len(".bin")])
        x = np.fromfile(path, dtype="<f8")
        if np.any(x < 0) or np.any(x != np.floor(x)):
            problems.append(f"poisson {lam}: a draw is negative or not whole")
            continue
        name = f"poisson {lam:g}"
        if lam <= 1e7:
            p = poisson_chi2(x, lam)
            print(f"{name}: n={len(x)} chi2 p={p:.4g}")
            if p < P_FLOOR:
                problems.append(f"{name}: chi2 p={p}")
        else:
            # Far beyond the pmf tables: compare the standardised counts with a normal.
            z = (x - lam) / math.sqrt(lam)
            p = stats.kstest(z, "norm").pvalue
            print(f"{name}: n={len(x)} KS of standardised counts p={p:.4g}")
            if p < P_FLOOR:
                problems.append(f"{name}: KS p={p}")
        problems += moment_check(name, x, lam, lam, 1.0 / math.sqrt(lam))

    for line in problems:
        print("FAIL", line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
