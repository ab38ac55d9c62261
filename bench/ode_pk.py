"""ODE PK through a dosing history: korvalis ode_pk_solve against the same history run
piecewise with scipy solve_ivp (LSODA and Radau, same rtol and atol), one run.

Two problems, each 20 doses (oral doses and infusions alternating every 12 h) and 200
observations over 240 h:
  transit_2cpt  five transit compartments feeding a two-compartment disposition (7 states)
  tmdd          target-mediated disposition (3 states), IV boluses and infusions
scipy gets the right-hand side as a Python function and integrates every interval between
dose, infusion-stop and observation times afresh, applying the doses between intervals, as
a user would write it. Printed per run: seconds, the speed-up of each korvalis solver over
each scipy method, and the largest relative difference of korvalis from scipy Radau at
rtol 1e-12 (the accuracy check), at rtol 1e-8 / atol 1e-10 and at rtol 1e-6 / atol 1e-9.

    python bench/ode_pk.py
"""

import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.integrate import solve_ivp  # noqa: E402

import korvalis._core as core  # noqa: E402

# Both tolerance pairs; esdirk4 (order 2) cannot reach the tighter one within the 10000
# steps each interval is given.
TOLERANCES = [(1e-8, 1e-10), (1e-6, 1e-9)]
OBS = list(np.linspace(0.6, 240.0, 200))


def history(infusion_hours):
    times, amounts, routes = [], [], []
    for i in range(20):
        times.append(12.0 * i)
        if i % 2 == 0:
            amounts.append(100.0)
            routes.append("oral_f0.9")
        else:
            amounts.append(80.0)
            routes.append(f"infusion_{infusion_hours}h")
    return times, amounts, routes


def transit_rhs(params):
    n, ktr, cl, v1, q, v2 = params
    n = int(n)

    def f(t, y, rate=0.0):
        d = np.empty_like(y)
        d[0] = -ktr * y[0] + rate
        d[1:n] = ktr * (y[0:n - 1] - y[1:n])
        ac, ap = y[n], y[n + 1]
        d[n] = ktr * y[n - 1] - (cl / v1) * ac - (q / v1) * ac + (q / v2) * ap
        d[n + 1] = (q / v1) * ac - (q / v2) * ap
        return d

    return f, n + 2


def tmdd_rhs(params):
    kon, koff, kel, ksyn, kdeg, kint, _ = params

    def f(t, y, rate=0.0):
        c, r, rc = max(y[0], 0.0), max(y[1], 0.0), max(y[2], 0.0)
        b, u = kon * c * r, koff * rc
        return np.array([u - b - kel * c + rate, ksyn - kdeg * r - b + u, b - u - kint * rc])

    return f, 3


def route_parts(route):
    if route.startswith("oral_f"):
        return "add", float(route[6:])
    if route.startswith("infusion_"):
        return "inf", float(route[9:].rstrip("h"))
    return "add", 1.0


def piecewise_scipy(rhs, n, times, amounts, routes, obs, method, rtol, atol):
    events = []
    for t, a, r in zip(times, amounts, routes):
        kind, v = route_parts(r)
        if kind == "add":
            events.append((t, 0, v * a))
        else:
            events.append((t, 1, a / v))
            events.append((t + v, 2, a / v))
    events.sort(key=lambda e: e[0])
    grid = sorted(set([0.0] + [e[0] for e in events] + list(obs)))
    y, rate, tc, k, out = np.zeros(n), 0.0, 0.0, 0, {}
    for g in grid:
        if g > tc:
            sol = solve_ivp(lambda t, s: rhs(t, s, rate), (tc, g), y, method=method, rtol=rtol, atol=atol)
            y = sol.y[:, -1].copy()
            tc = g
        while k < len(events) and events[k][0] <= g:
            _, kind, v = events[k]
            if kind == 0:
                y[0] += v
            else:
                rate += v if kind == 1 else -v
            k += 1
        out[g] = y.copy()
    return np.array([out[t] for t in obs])


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


PROBLEMS = [
    ("transit_2cpt", [5, 1.5, 3.0, 20.0, 2.0, 50.0], transit_rhs, 2.0, 5),
    ("tmdd", [0.5, 0.02, 0.1, 1.2, 0.3, 0.15, 3.0], tmdd_rhs, 1.0, 0),
]


def main():
    print("load average (1, 5, 15 min): " + ", ".join(f"{x:.1f}" for x in os.getloadavg()))
    for name, params, make_rhs, hours, obs_cmt in PROBLEMS:
        rhs, n = make_rhs(params)
        times, amounts, routes = history(hours)
        reference = piecewise_scipy(rhs, n, times, amounts, routes, OBS, "Radau", 1e-12, 1e-14)[:, obs_cmt]
        for rtol, atol in TOLERANCES:
            tag = f"{name} rtol={rtol:g}"
            scipy_runs = {}
            for method in ("LSODA", "Radau"):
                s, y = timed(lambda: piecewise_scipy(rhs, n, times, amounts, routes, OBS, method, rtol, atol))
                scipy_runs[method] = s
                err = np.max(np.abs(y[:, obs_cmt] - reference) / (np.abs(reference) + atol))
                print(f"{tag:24s} scipy {method:7s} {s:9.4f} s   max rel diff from Radau 1e-12: {err:.2e}")
            for solver in ("rk45", "esdirk4", "lsoda"):
                try:
                    s, r = timed(lambda: core.ode_pk_solve(name, params, times, amounts, routes, OBS,
                                                           solver=solver, rtol=rtol, atol=atol))
                except ValueError as e:
                    print(f"{tag:24s} korvalis {solver:7s} failed: {e}")
                    continue
                err = np.max(np.abs(np.array(r["concentrations"]) - reference) / (np.abs(reference) + atol))
                ratios = "  ".join(f"{scipy_runs[m] / s:7.1f}x vs {m}" for m in scipy_runs)
                print(f"{tag:24s} korvalis {solver:7s} {s:9.4f} s   {ratios}   max rel diff: {err:.2e}")


if __name__ == "__main__":
    main()
