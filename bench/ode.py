"""Stiff ODE solves: korvalis lsoda against scipy solve_ivp (Radau and LSODA), one run.

Two problems: Robertson's chemical kinetics on [0, 40] (Python right-hand side and
Jacobian for every solver) and a 100-equation linear chain with rates spread over four
decades (dy_i/dt = k_{i-1} y_{i-1} - k_i y_i), solved by korvalis both as the linear system
(the right-hand side in C++) and through Python callables. Every solver runs at rtol 1e-6,
atol 1e-10; the error is the largest deviation of the final state from scipy Radau at
rtol 1e-12, relative to the largest component of that reference.

    python bench/ode.py
"""

import os
import time

# One BLAS thread: scipy Radau factors 100x100 complex matrices, and a threaded BLAS on a
# shared machine turns each factorisation into a scheduling contest.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.integrate import solve_ivp  # noqa: E402

import korvalis._core as core  # noqa: E402

RTOL, ATOL = 1e-6, 1e-10


def robertson(t, y):
    return [-0.04 * y[0] + 1e4 * y[1] * y[2],
            0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] ** 2,
            3e7 * y[1] ** 2]


def robertson_jac(t, y):
    return [[-0.04, 1e4 * y[2], 1e4 * y[1]],
            [0.04, -1e4 * y[2] - 6e7 * y[1], -1e4 * y[1]],
            [0.0, 6e7 * y[1], 0.0]]


def chain_matrix(n=100):
    k = np.logspace(0, 4, n)
    a = np.diag(-k)
    a[np.arange(1, n), np.arange(n - 1)] = k[:-1]
    return a


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def deviation(y, ref):
    y, ref = np.asarray(y), np.asarray(ref)
    return float(np.max(np.abs(y - ref)) / np.max(np.abs(ref)))


def report(title, rows):
    print(title)
    base = rows[0][1][0]
    print(f"  {'solver':40s} {'seconds':>9s} {'vs Radau':>9s} {'rel. error':>11s}")
    for name, (seconds, err) in rows:
        print(f"  {name:40s} {seconds:9.4f} {seconds / base:9.3f} {err:11.2e}")


def main():
    y0 = [1.0, 0.0, 0.0]
    ref = solve_ivp(robertson, (0, 40), y0, method="Radau", rtol=1e-12, atol=1e-16, jac=robertson_jac).y[:, -1]
    rows = []
    for method in ("Radau", "LSODA"):
        s, r = timed(lambda: solve_ivp(robertson, (0, 40), y0, method=method, rtol=RTOL, atol=ATOL,
                                       jac=robertson_jac))
        rows.append((f"scipy {method} ({len(r.t) - 1} steps)", (s, deviation(r.y[:, -1], ref))))
    s, r = timed(lambda: core.lsoda_callback(robertson, y0, 0.0, 40.0, jac=robertson_jac, rtol=RTOL, atol=ATOL))
    rows.append((f"korvalis lsoda_callback (jac; {len(r['t']) - 1} steps)", (s, deviation(r["y"][-1], ref))))
    s, r = timed(lambda: core.lsoda_callback(robertson, y0, 0.0, 40.0, rtol=RTOL, atol=ATOL))
    rows.append(("korvalis lsoda_callback (no jac)", (s, deviation(r["y"][-1], ref))))
    report("Robertson, [0, 40]", rows)

    a = chain_matrix()
    n = a.shape[0]
    c0 = np.zeros(n)
    c0[0] = 1.0
    t1 = 10.0
    fun = lambda t, y: a @ y  # noqa: E731
    jac = lambda t, y: a  # noqa: E731
    ref = solve_ivp(fun, (0, t1), c0, method="Radau", rtol=1e-12, atol=1e-16, jac=jac).y[:, -1]
    rows = []
    for method in ("Radau", "LSODA"):
        s, r = timed(lambda: solve_ivp(fun, (0, t1), c0, method=method, rtol=RTOL, atol=ATOL, jac=jac))
        rows.append((f"scipy {method} ({len(r.t) - 1} steps)", (s, deviation(r.y[:, -1], ref))))
    a_rows = a.tolist()
    s, r = timed(lambda: core.lsoda(a_rows, c0.tolist(), 0.0, t1, rtol=RTOL, atol=ATOL))
    rows.append((f"korvalis lsoda (linear; {len(r['t']) - 1} steps)", (s, deviation(r["y"][-1], ref))))
    py_rhs = lambda t, y: (a @ np.asarray(y)).tolist()  # noqa: E731
    py_jac = lambda t, y: a_rows  # noqa: E731
    s, r = timed(lambda: core.lsoda_callback(py_rhs, c0.tolist(), 0.0, t1, jac=py_jac, rtol=RTOL, atol=ATOL))
    rows.append(("korvalis lsoda_callback (jac)", (s, deviation(r["y"][-1], ref))))
    report(f"Stiff chain, {n} equations, rates 1..1e4, [0, {t1:g}]", rows)


if __name__ == "__main__":
    main()
