"""Reference minima for the bounded-minimiser tests (optimizer_test.cpp).

Runs scipy.optimize.minimize(method="L-BFGS-B") with tight tolerances on the
same bounded problems as the C++ test and prints each minimum with 17 digits,
ready to paste into the test's table. Run: python3 optimizer_scipy_reference.py
"""
import numpy as np
from scipy.optimize import minimize


def rosenbrock(x):
    x = np.asarray(x)
    return float(np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2))


def rosenbrock_grad(x):
    x = np.asarray(x)
    g = np.zeros_like(x)
    g[:-1] += -400.0 * x[:-1] * (x[1:] - x[:-1] ** 2) - 2.0 * (1.0 - x[:-1])
    g[1:] += 200.0 * (x[1:] - x[:-1] ** 2)
    return g


def beale(p):
    x, y = p
    return ((1.5 - x + x * y) ** 2 + (2.25 - x + x * y * y) ** 2
            + (2.625 - x + x * y ** 3) ** 2)


def beale_grad(p):
    x, y = p
    t1 = 1.5 - x + x * y
    t2 = 2.25 - x + x * y * y
    t3 = 2.625 - x + x * y ** 3
    gx = 2 * t1 * (y - 1) + 2 * t2 * (y * y - 1) + 2 * t3 * (y ** 3 - 1)
    gy = 2 * t1 * x + 2 * t2 * 2 * x * y + 2 * t3 * 3 * x * y * y
    return np.array([gx, gy])


# Quadratic 0.5 (x-c)^T A (x-c) with a coupled positive-definite A.
QA = np.array([[4.0, 1.0, 0.5, 0.0],
               [1.0, 3.0, 0.2, 0.3],
               [0.5, 0.2, 2.0, 0.4],
               [0.0, 0.3, 0.4, 1.0]])
QC = np.array([2.0, -3.0, 0.5, 5.0])


def quad(x):
    d = np.asarray(x) - QC
    return float(0.5 * d @ QA @ d)


def quad_grad(x):
    return QA @ (np.asarray(x) - QC)


PROBLEMS = [
    ("rosenbrock_active", rosenbrock, rosenbrock_grad, [-1.2, 1.0], [(-1.5, 0.5), (-0.5, 2.0)]),
    ("rosenbrock_interior", rosenbrock, rosenbrock_grad, [-1.2, 1.0], [(-2.0, 2.0), (-2.0, 2.0)]),
    ("rosenbrock4_active", rosenbrock, rosenbrock_grad, [0.5, 0.5, 0.5, 0.5],
     [(-2.0, 2.0), (-2.0, 0.8), (0.0, 2.0), (-2.0, 2.0)]),
    ("rosenbrock10_active", rosenbrock, rosenbrock_grad, [0.0] * 10,
     [(-2.0, 2.0) if i % 3 else (-2.0, 0.9) for i in range(10)]),
    ("beale_active", beale, beale_grad, [1.0, 1.0], [(-4.5, 2.5), (-4.5, 4.5)]),
    ("beale_interior", beale, beale_grad, [1.0, 1.0], [(-4.5, 4.5), (-4.5, 4.5)]),
    ("quadratic_active", quad, quad_grad, [0.0, 0.0, 0.0, 0.0],
     [(-1.0, 1.0), (-1.0, 1.0), (-1.0, 1.0), (-1.0, 10.0)]),
]

for name, f, g, x0, bounds in PROBLEMS:
    r = minimize(f, x0, jac=g, method="L-BFGS-B", bounds=bounds,
                 options={"ftol": 1e-15, "gtol": 1e-12, "maxiter": 10000, "maxcor": 10})
    xs = ", ".join(repr(float(v)) for v in r.x)
    print(f"{name}: success={r.success} fun={float(r.fun)!r} x=[{xs}]")
