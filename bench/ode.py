"""ODE solves on the standard test set: korvalis lsoda against scipy solve_ivp (LSODA, BDF,
Radau), one run.

The problems (tests/python/ode/ode_test_set.py): Robertson, van der Pol mu=1000, HIRES,
the Oregonator, a 20-equation stiff linear chain, Lotka-Volterra and a harmonic oscillator
over 32 periods, each at rtol 1e-6 and 1e-9 with its usual atol. Every solver gets the
Python right-hand side and Jacobian; korvalis also solves the linear chain and the
oscillator as linear systems (right-hand side in C++). Printed per solver: right-hand-side
evaluations, the ratio to scipy LSODA's, seconds, and the final-state error in tolerances
(max |y - ref| / (rtol |ref| + atol)) against scipy Radau at rtol 1e-13 (stored beside the
test set).

    python bench/ode.py
"""

import os
import sys
import time

# One BLAS thread: the implicit scipy solvers factor small matrices, and a threaded BLAS on
# a shared machine turns each factorisation into a scheduling contest.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python", "ode"))

import numpy as np  # noqa: E402
from scipy.integrate import solve_ivp  # noqa: E402

import korvalis._core as core  # noqa: E402
from ode_test_set import LINEAR, PROBLEMS, Counted, scaled_error, stored_references  # noqa: E402


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def main():
    refs = stored_references()
    print(f"{'problem':22s} {'rtol':>6s} {'solver':28s} {'rhs evals':>10s} {'vs LSODA':>9s} "
          f"{'seconds':>9s} {'error/tol':>10s}")
    for name, rhs, jac, y0, span, atol_scale in PROBLEMS:
        ref = refs[name]
        for rtol in (1e-6, 1e-9):
            atol = rtol * atol_scale
            rows = []
            for method in ("LSODA", "BDF", "Radau"):
                f = Counted(rhs)
                s, r = timed(lambda: solve_ivp(f, span, y0, method=method, rtol=rtol, atol=atol, jac=jac))
                err = scaled_error(r.y[:, -1], ref, rtol, atol) if r.success else float("nan")
                rows.append((f"scipy {method}", f.calls, s, err))
            f = Counted(rhs)
            s, r = timed(lambda: core.lsoda_callback(f, y0, span[0], span[1], jac=jac, rtol=rtol, atol=atol))
            rows.append(("korvalis lsoda_callback", f.calls, s, scaled_error(r["y"][-1], ref, rtol, atol)))
            if name in ("stiff linear 20", "oscillator"):
                a = LINEAR.tolist() if name == "stiff linear 20" else [[0.0, 1.0], [-1.0, 0.0]]
                s, r = timed(lambda: core.lsoda(a, y0, span[0], span[1], rtol=rtol, atol=atol))
                rows.append(("korvalis lsoda (C++ rhs)", None, s, scaled_error(r["y"][-1], ref, rtol, atol)))
            base = rows[0][1]
            for solver, evals, seconds, err in rows:
                ev = f"{evals:10d}" if evals is not None else f"{'-':>10s}"
                ratio = f"{evals / base:9.2f}" if evals is not None else f"{'-':>9s}"
                print(f"{name:22s} {rtol:6.0e} {solver:28s} {ev} {ratio} {seconds:9.4f} {err:10.2f}")
            print()


if __name__ == "__main__":
    main()
