"""ols_fit against numpy's lstsq (LAPACK gelsd) and a QR solve through numpy (LAPACK geqrf),
measured in the same run.

The design is n x p standard normals plus an intercept; every tool gets the same C-order
array. korvalis's pool is sized once per process, so each of its thread counts runs in a fresh
interpreter of its own that reads the same array from a scratch file and times one call (after
one call to warm up); the BLAS under numpy runs at 1 and at 8 threads (threadpoolctl). Rounds
are interleaved, each figure is the fastest round, and each tool's figure is its best thread
count (printed beside it). Printed: seconds per tool, the ratio fastest peer / korvalis and the
largest coefficient difference relative to lstsq's.

    python bench/ols.py [--sizes 20000x500,1000000x10] [--rounds 5] [--threads 1,8,15]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np
from threadpoolctl import threadpool_limits

CHILD = """
import sys, time
import numpy as np
import korvalis as kr
kr.set_threads({threads})
x = np.load({x!r}, mmap_mode="r")
x = np.ascontiguousarray(x)
y = np.load({y!r})
kr.ols_fit(x, y)
t0 = time.perf_counter()
b = kr.ols_fit(x, y)
t = time.perf_counter() - t0
np.save({out!r}, np.asarray(b))
print(t)
"""


def korvalis_time(threads, x_path, y_path, out_path):
    code = CHILD.format(threads=threads, x=x_path, y=y_path, out=out_path)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True)
    return float(done.stdout.split()[-1])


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
    ap.add_argument("--threads", default=f"1,8,{os.cpu_count()}")
    args = ap.parse_args()
    ours_threads = sorted({int(t) for t in args.threads.split(",")})
    print(f"{'case':16s} {'korvalis s (thr)':>17s} {'lstsq s (thr)':>15s} {'qr s (thr)':>13s} {'ratio':>6s} "
          f"{'coef rel':>9s}")
    with tempfile.TemporaryDirectory() as scratch:
        x_path, y_path, out_path = (os.path.join(scratch, f) for f in ("x.npy", "y.npy", "b.npy"))
        for size in args.sizes.split(","):
            n, p = (int(float(v)) for v in size.split("x"))
            rng = np.random.default_rng(1)
            x = rng.normal(size=(n, p))
            y = x @ rng.normal(size=p) + rng.normal(size=n)
            np.save(x_path, x)
            np.save(y_path, y)
            best = {}
            out = {}
            for _ in range(args.rounds):
                for threads in ours_threads:
                    key = ("korvalis", threads)
                    best[key] = min(best.get(key, float("inf")), korvalis_time(threads, x_path, y_path, out_path))
                for name, threads, fn in [("lstsq", 1, lambda: lstsq(x, y)), ("lstsq", 8, lambda: lstsq(x, y)),
                                          ("qr", 1, lambda: qr_solve(x, y)), ("qr", 8, lambda: qr_solve(x, y))]:
                    with threadpool_limits(threads):
                        t0 = time.perf_counter()
                        out[name] = fn()
                        t = time.perf_counter() - t0
                    key = (name, threads)
                    best[key] = min(best.get(key, float("inf")), t)
            out["korvalis"] = np.load(out_path)
            ours = min((best[("korvalis", t)], t) for t in ours_threads)
            peers = {name: min((best[(name, t)], t) for t in (1, 8)) for name in ("lstsq", "qr")}
            rel = np.max(np.abs(out["korvalis"] - out["lstsq"]) / np.maximum(np.abs(out["lstsq"]), 1e-300))
            fastest = min(v[0] for v in peers.values())
            print(f"{size:16s} {ours[0]:11.4f} ({ours[1]:2d}) {peers['lstsq'][0]:11.4f} ({peers['lstsq'][1]}) "
                  f"{peers['qr'][0]:9.4f} ({peers['qr'][1]}) {fastest / ours[0]:6.2f} {rel:9.1e}")


if __name__ == "__main__":
    main()
