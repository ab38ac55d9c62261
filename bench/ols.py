"""ols_fit against numpy's lstsq (LAPACK gelsd) and a QR solve through numpy (LAPACK geqrf),
measured in the same run.

The design is n x p standard normals plus an intercept; every tool gets the same C-order
array. korvalis runs on one thread (ols_fit is serial); the BLAS under numpy runs at 1 and at
8 threads (threadpoolctl), and the best of its counts is the peer's figure. Rounds are
interleaved and each figure is the fastest round. Printed: seconds per tool, the ratio
peer / korvalis and the largest coefficient difference relative to lstsq's.

    python bench/ols.py [--sizes 20000x500,1000000x10] [--rounds 5]
"""
import argparse
import time

import numpy as np
from threadpoolctl import threadpool_limits

import korvalis as kr


def lstsq(x, y):
    a = np.column_stack([np.ones(len(y)), x])
    return np.linalg.lstsq(a, y, rcond=None)[0]


def qr_solve(x, y):
    a = np.column_stack([np.ones(len(y)), x])
    q, r = np.linalg.qr(a)
    return np.linalg.solve(r, q.T @ y)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="20000x500,1000000x10")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    kr.set_threads(1)
    print(f"{'case':16s} {'korvalis s':>11s} {'lstsq s (thr)':>15s} {'qr s (thr)':>13s} {'ratio':>6s} {'coef rel':>9s}")
    for size in args.sizes.split(","):
        n, p = (int(float(v)) for v in size.split("x"))
        rng = np.random.default_rng(1)
        x = rng.normal(size=(n, p))
        y = x @ rng.normal(size=p) + rng.normal(size=n)
        best = {}
        out = {}
        for _ in range(args.rounds):
            for name, threads, fn in [("korvalis", 1, lambda: kr.ols_fit(x, y)),
                                      ("lstsq", 1, lambda: lstsq(x, y)), ("lstsq", 8, lambda: lstsq(x, y)),
                                      ("qr", 1, lambda: qr_solve(x, y)), ("qr", 8, lambda: qr_solve(x, y))]:
                with threadpool_limits(threads):
                    t0 = time.perf_counter()
                    out[name] = fn()
                    t = time.perf_counter() - t0
                key = (name, threads)
                best[key] = min(best.get(key, float("inf")), t)
        ours = best[("korvalis", 1)]
        peers = {name: min((best[(name, t)], t) for t in (1, 8)) for name in ("lstsq", "qr")}
        rel = np.max(np.abs(np.asarray(out["korvalis"]) - out["lstsq"]) / np.maximum(np.abs(out["lstsq"]), 1e-300))
        fastest = min(v[0] for v in peers.values())
        print(f"{size:16s} {ours:11.4f} {peers['lstsq'][0]:11.4f} ({peers['lstsq'][1]}) "
              f"{peers['qr'][0]:9.4f} ({peers['qr'][1]}) {fastest / ours:6.2f} {rel:9.1e}")


if __name__ == "__main__":
    main()
