"""ODE solving with forward sensitivities (derivatives of the solution in the parameters).

A chain A -> B -> (out) with rates k1, k2 is linear: dy/dt = (k1 * A1 + k2 * A2) y. Its
closed form gives B(t) = k1 / (k2 - k1) * (exp(-k1 t) - exp(-k2 t)), and the same numbers come
from scipy.integrate.solve_ivp(f, (0, 2), y0, method="LSODA", rtol=1e-10, atol=1e-12) on the
system augmented with its sensitivity equations.
"""
import math

import korvalis

k1, k2 = 1.3, 0.4
A1 = [[-1.0, 0.0], [1.0, 0.0]]  # the k1 part: A loses, B gains
A2 = [[0.0, 0.0], [0.0, -1.0]]  # the k2 part: B is eliminated
r = korvalis.forward_sensitivity_solve([A1, A2], [k1, k2], [1.0, 0.0], 0.0, 2.0, rtol=1e-10, atol=1e-12)
t, (a, b), sens = r["t"][-1], r["y"][-1], r["sens"][-1]  # sens[state][parameter]
exact_b = k1 / (k2 - k1) * (math.exp(-k1 * t) - math.exp(-k2 * t))
exact_db_dk2 = (-k1 / (k2 - k1) ** 2 * (math.exp(-k1 * t) - math.exp(-k2 * t))
                + k1 / (k2 - k1) * t * math.exp(-k2 * t))
print(f"linear chain at t = {t:g} ({len(r['t'])} output points)")
print(f"  B(t)      = {b:.8f}   closed form {exact_b:.8f}")
print(f"  dB/dk2    = {sens[1][1]:.8f}   closed form {exact_db_dk2:.8f}")
print(f"  dA/dk1    = {sens[0][0]:.8f}   closed form {-t * math.exp(-k1 * t):.8f}")


# A nonlinear right-hand side from Python: logistic growth dy/dt = r y (1 - y / K).
def rhs(t, y, p):
    return [p[0] * y[0] * (1.0 - y[0] / p[1])]


growth, capacity, y0 = 0.8, 10.0, 0.5
r = korvalis.forward_sensitivity_solve_callback(rhs, [growth, capacity], [y0], 0.0, 5.0,
                                                rtol=1e-10, atol=1e-12)
t, y = r["t"][-1], r["y"][-1][0]
exact = capacity / (1.0 + (capacity / y0 - 1.0) * math.exp(-growth * t))
exact_dy_dr = exact ** 2 / capacity * (capacity / y0 - 1.0) * t * math.exp(-growth * t)
print(f"logistic growth at t = {t:g}")
print(f"  y(t)      = {y:.8f}   closed form {exact:.8f}")
print(f"  dy/dr     = {r['sens'][-1][0][0]:.6f}   closed form {exact_dy_dr:.6f}")
# Without sensitivities: korvalis.lsoda (linear, dy/dt = A y), lsoda_callback, rk4_linear,
# and rk4_linear_dde for a fixed delay.
