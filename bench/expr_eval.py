"""numpy on the formulas of bench/expr_eval.cpp, 10^7 rows, best of three (ms)."""
import sys
import time

import numpy as np

n = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
rng = np.random.default_rng(1)
x, y, z, w, eta = (rng.normal(size=n) * 2.0 for _ in range(5))
pt = 40.0 * np.abs(rng.normal(size=n))
forms = {
    "((x + y) * z - 1) / w": lambda: ((x + y) * z - 1) / w,
    "pt > 30 && abs(eta) < 2.4": lambda: ((pt > 30) & (np.abs(eta) < 2.4)).astype(np.float64),
    "(pt > 20 ? 1.1 : 0.9) * max(x, 0) + min(y, z)":
        lambda: np.where(pt > 20, 1.1, 0.9) * np.where(np.isnan(x), 0.0, np.where(0 > x, 0.0, x))
        + np.where(np.isnan(y), z, np.where(z < y, z, y)),
    "sqrt(x*x + y*y) * exp(-0.5 * eta * eta)": lambda: np.sqrt(x * x + y * y) * np.exp(-0.5 * eta * eta),
}
print(f"{'expression':46s} {'numpy ms':>10s}")
with np.errstate(all="ignore"):
    for text, f in forms.items():
        best = 1e300
        for _ in range(3):
            t0 = time.perf_counter()
            f()
            best = min(best, (time.perf_counter() - t0) * 1e3)
        print(f"{text:46s} {best:10.1f}")
