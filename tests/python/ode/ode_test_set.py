"""The standard ODE test set of tests/python/ode/test_ode_test_set.py and bench/ode.py:
right-hand sides, Jacobians, start states, spans and absolute tolerances.

Running this file stores the reference final states (scipy Radau at rtol 1e-13) in
ode_reference.json beside it:

    python tests/python/ode/ode_test_set.py

Each problem is (name, rhs, jac, y0, (t0, t1), atol_scale); the absolute tolerance at a
relative tolerance rtol is rtol * atol_scale, following the usual settings of the stiff
test sets (small atol where components are tiny: Robertson's y2, HIRES).
"""

import json
import os

import numpy as np


def robertson(t, y):
    return [-0.04 * y[0] + 1e4 * y[1] * y[2],
            0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] ** 2,
            3e7 * y[1] ** 2]


def robertson_jac(t, y):
    return [[-0.04, 1e4 * y[2], 1e4 * y[1]],
            [0.04, -1e4 * y[2] - 6e7 * y[1], -1e4 * y[1]],
            [0.0, 6e7 * y[1], 0.0]]


MU = 1000.0


def vdp(t, y):
    return [y[1], MU * (1 - y[0] ** 2) * y[1] - y[0]]


def vdp_jac(t, y):
    return [[0.0, 1.0], [-2 * MU * y[0] * y[1] - 1, MU * (1 - y[0] ** 2)]]


def hires(t, y):
    y1, y2, y3, y4, y5, y6, y7, y8 = y
    return [-1.71 * y1 + 0.43 * y2 + 8.32 * y3 + 0.0007,
            1.71 * y1 - 8.75 * y2,
            -10.03 * y3 + 0.43 * y4 + 0.035 * y5,
            8.32 * y2 + 1.71 * y3 - 1.12 * y4,
            -1.745 * y5 + 0.43 * y6 + 0.43 * y7,
            -280.0 * y6 * y8 + 0.69 * y4 + 1.71 * y5 - 0.43 * y6 + 0.69 * y7,
            280.0 * y6 * y8 - 1.81 * y7,
            -280.0 * y6 * y8 + 1.81 * y7]


def hires_jac(t, y):
    y6, y8 = y[5], y[7]
    j = np.zeros((8, 8))
    j[0, :3] = [-1.71, 0.43, 8.32]
    j[1, :2] = [1.71, -8.75]
    j[2, 2:5] = [-10.03, 0.43, 0.035]
    j[3, 1:4] = [8.32, 1.71, -1.12]
    j[4, 4:7] = [-1.745, 0.43, 0.43]
    j[5, 3:8] = [0.69, 1.71, -0.43 - 280.0 * y8, 0.69, -280.0 * y6]
    j[6, 5:8] = [280.0 * y8, -1.81, 280.0 * y6]
    j[7, 5:8] = [-280.0 * y8, 1.81, -280.0 * y6]
    return j.tolist()


def oregonator(t, y):
    y1, y2, y3 = y
    return [77.27 * (y2 + y1 * (1 - 8.375e-6 * y1 - y2)),
            (y3 - (1 + y1) * y2) / 77.27,
            0.161 * (y1 - y3)]


def oregonator_jac(t, y):
    y1, y2, y3 = y
    return [[77.27 * (1 - 2 * 8.375e-6 * y1 - y2), 77.27 * (1 - y1), 0.0],
            [-y2 / 77.27, -(1 + y1) / 77.27, 1 / 77.27],
            [0.161, 0.0, -0.161]]


def stiff_linear_matrix(n=20):
    """A chain dy_i/dt = k_{i-1} y_{i-1} - k_i y_i with rates spread over four decades."""
    k = np.logspace(0, 4, n)
    a = np.diag(-k)
    a[np.arange(1, n), np.arange(n - 1)] = k[:-1]
    return a


LINEAR = stiff_linear_matrix()


def linear(t, y):
    return (LINEAR @ np.asarray(y)).tolist()


def linear_jac(t, y):
    return LINEAR.tolist()


def lotka_volterra(t, y):
    return [1.5 * y[0] - y[0] * y[1], -3.0 * y[1] + y[0] * y[1]]


def lotka_volterra_jac(t, y):
    return [[1.5 - y[1], -y[0]], [y[1], -3.0 + y[0]]]


def oscillator(t, y):
    return [y[1], -y[0]]


def oscillator_jac(t, y):
    return [[0.0, 1.0], [-1.0, 0.0]]


# E5, the pyrolysis of an organic compound (Hairer and Wanner's stiff set): components from
# 1.76e-3 down to 1e-20 and below over [0, 1e13], beyond the reach of any one absolute
# tolerance of the size of the largest. Not in PROBLEMS: past t = 1e10 every solver's state is
# rounding noise of size 1e-20 (the true y2 = y3 fall as 1/(M C t), 8.9e-23 at the end), so
# there is no final state to store; the stored state is the one at t = 1e5, where every
# component is above 1e-13.
E5_A, E5_B, E5_C, E5_M = 7.89e-10, 1.1e7, 1.13e3, 1e6
E5_Y0 = [1.76e-3, 0.0, 0.0, 0.0]
E5_SPAN = (0.0, 1e13)
E5_STORED_AT = 1e5
E5_REFERENCE = "E5 at t=1e5"


def e5(t, y):
    y1, y2, y3, y4 = y
    p1, p2, p3, p4 = E5_A * y1, E5_B * y1 * y3, E5_C * E5_M * y2 * y3, E5_C * y4
    return [-p1 - p2, p1 - p3, p1 - p2 - p3 + p4, p2 - p4]


def e5_jac(t, y):
    y1, y2, y3, y4 = y
    a, b, mc = E5_A, E5_B, E5_M * E5_C
    return [[-a - b * y3, 0.0, -b * y1, 0.0],
            [a, -mc * y3, -mc * y2, 0.0],
            [a - b * y3, -mc * y3, -b * y1 - mc * y2, E5_C],
            [b * y3, 0.0, b * y1, -E5_C]]


PROBLEMS = [
    ("Robertson", robertson, robertson_jac, [1.0, 0.0, 0.0], (0.0, 40.0), 1e-4),
    ("van der Pol mu=1000", vdp, vdp_jac, [2.0, 0.0], (0.0, 3000.0), 1.0),
    ("HIRES", hires, hires_jac, [1, 0, 0, 0, 0, 0, 0, 0.0057], (0.0, 321.8122), 1e-4),
    ("Oregonator", oregonator, oregonator_jac, [1.0, 2.0, 3.0], (0.0, 360.0), 1.0),
    ("stiff linear 20", linear, linear_jac, [1.0] + [0.0] * 19, (0.0, 10.0), 1e-3),
    ("Lotka-Volterra", lotka_volterra, lotka_volterra_jac, [10.0, 5.0], (0.0, 150.0), 1.0),
    ("oscillator", oscillator, oscillator_jac, [1.0, 0.0], (0.0, 200.0), 1.0),
]


class Counted:
    """A right-hand side that counts its calls."""

    def __init__(self, fn):
        self.fn = fn
        self.calls = 0

    def __call__(self, t, y):
        self.calls += 1
        return self.fn(t, y)


def reference(rhs, jac, y0, span, atol=1e-16):
    """Final state by scipy Radau at rtol 1e-13, confirmed by value: a second method of
    another family (LSODA's multistep methods, at rtol 1e-12) must reach the same state to 1e-6 relative, so a
    run that says success but drifted is not stored."""
    from scipy.integrate import solve_ivp
    r = solve_ivp(rhs, span, y0, method="Radau", rtol=1e-13, atol=atol, jac=jac)
    other = solve_ivp(rhs, span, y0, method="LSODA", rtol=1e-12, atol=atol, jac=jac)
    assert r.t[-1] == span[1] and other.t[-1] == span[1], (r.message, other.message)
    np.testing.assert_allclose(r.y[:, -1], other.y[:, -1], rtol=1e-6, atol=1e-14)
    return r.y[:, -1]


def scaled_error(y, ref, rtol, atol):
    """Largest |y - ref| in units of the tolerance rtol |ref| + atol."""
    y, ref = np.asarray(y), np.asarray(ref)
    return float(np.max(np.abs(y - ref) / (rtol * np.abs(ref) + atol)))


REFERENCE_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ode_reference.json")


def stored_references():
    with open(REFERENCE_FILE) as f:
        return json.load(f)


if __name__ == "__main__":
    refs = {}
    for name, rhs, jac, y0, span, _ in PROBLEMS:
        refs[name] = [float(v) for v in reference(rhs, jac, y0, span)]
        print(name, refs[name], flush=True)
    refs[E5_REFERENCE] = [float(v) for v in reference(e5, e5_jac, E5_Y0, (0.0, E5_STORED_AT), atol=1e-40)]
    print(E5_REFERENCE, refs[E5_REFERENCE], flush=True)
    with open(REFERENCE_FILE, "w") as f:
        json.dump(refs, f, indent=1)
        f.write("\n")
