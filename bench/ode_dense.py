"""Dense stiff linear systems y' = A y (A = Q diag(-logspace(0, 4, n)) Q^T, Q a random
orthogonal matrix, y0 = 1, t in [0, 1], rtol 1e-6, atol 1e-9): korvalis lsoda (the matrix
handed over, right-hand side in C++) and lsoda_callback (Python right-hand side and
Jacobian) against scipy solve_ivp's BDF, LSODA and Radau given the same Jacobian. Each time
is the best of --rounds interleaved runs, in wall-clock seconds and in CPU seconds of the
process (on a loaded machine the latter moves less, and with one thread each it is the
same work); printed with the largest error against the exact solution Q exp(t Lambda) Q^T y0. BLAS threads: OPENBLAS_NUM_THREADS as set (scipy's best
here is usually 1 at these sizes; try both), KORVALIS_NUM_THREADS likewise.

    python bench/ode_dense.py [--rounds 2] [N ...]
"""
import argparse
import os
import time

import numpy as np
from scipy.integrate import solve_ivp

import korvalis._core as core


def problem(n, seed=0):
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.normal(size=(n, n)))
    lam = -np.logspace(0, 4, n)
    a = (q * lam) @ q.T
    y0 = np.ones(n)
    exact = q @ (np.exp(lam) * (q.T @ y0))
    return a, y0, exact


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("sizes", nargs="*", type=int, default=[300, 1000])
    args = ap.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f}; OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS', '(all)')}"
          f" KORVALIS_NUM_THREADS={os.environ.get('KORVALIS_NUM_THREADS', '(all)')}")
    print(f"{'n':>6s} {'solver':26s} {'seconds':>9s} {'cpu s':>9s} {'max error':>10s}")
    for n in args.sizes:
        a, y0, exact = problem(n)
        a_rows, y0_list = a.tolist(), y0.tolist()
        solvers = {
            "korvalis lsoda": lambda: core.lsoda(a_rows, y0_list, 0.0, 1.0, rtol=1e-6, atol=1e-9)["y"][-1],
            "korvalis lsoda_callback": lambda: core.lsoda_callback(
                lambda t, y: (a @ np.asarray(y)).tolist(), y0_list, 0.0, 1.0, jac=lambda t, y: a,
                rtol=1e-6, atol=1e-9)["y"][-1],
        }
        for method in ("BDF", "LSODA", "Radau"):
            solvers[f"scipy {method}"] = (lambda m: lambda: solve_ivp(
                lambda t, y: a @ y, (0.0, 1.0), y0, method=m, jac=lambda t, y: a, rtol=1e-6, atol=1e-9).y[:, -1])(method)
        best = {name: float("inf") for name in solvers}
        best_cpu = dict(best)
        error = {}
        for _ in range(args.rounds):
            for name, run in solvers.items():
                start, start_cpu = time.perf_counter(), time.process_time()
                y = run()
                best_cpu[name] = min(best_cpu[name], time.process_time() - start_cpu)
                best[name] = min(best[name], time.perf_counter() - start)
                error[name] = float(np.max(np.abs(np.asarray(y) - exact)))
        for name in solvers:
            print(f"{n:6d} {name:26s} {best[name]:9.3f} {best_cpu[name]:9.3f} {error[name]:10.2e}")


if __name__ == "__main__":
    main()
