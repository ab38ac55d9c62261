"""ODE-based PK: transit chains against the bolus and first-order absorption closed forms,
saturable elimination after a bolus against its Lambert-W closed form, mixed bolus and
infusion histories of the two-compartment Michaelis-Menten and TMDD systems against the
same history run piecewise with scipy's Radau (rtol 1e-12), the likelihood against
scipy.stats.norm, and the edge-case and message tables."""

import math

import numpy as np
import pytest
from scipy import stats
from scipy.integrate import solve_ivp
from scipy.special import lambertw

import korvalis as kv

# Tolerances per solver for the 1e-7 comparisons: rk45 and esdirk4 at the defaults; the
# global error of the variable-order lsoda runs about ten times its rtol.
TOL = {"rk45": {"rtol": 1e-8, "atol": 1e-10}, "esdirk4": {"rtol": 1e-8, "atol": 1e-10},
       "lsoda": {"rtol": 1e-9, "atol": 1e-11}}
SOLVERS = list(TOL)
NAN = float("nan")
INF = float("inf")
V = "Validation error: "


def piecewise_reference(rhs, n, doses, obs_times, dose_cmt=0):
    """The history run interval by interval with Radau: doses (time, amount, route) with
    route 'iv', ('oral', f) or ('inf', duration); events applied before observations."""
    events = []  # (time, kind, value)
    for t, amount, route in doses:
        if route == "iv":
            events.append((t, "add", amount))
        elif route[0] == "oral":
            events.append((t, "add", route[1] * amount))
        else:
            events.append((t, "on", amount / route[1]))
            events.append((t + route[1], "off", amount / route[1]))
    events.sort(key=lambda e: e[0])
    grid = sorted(set([0.0] + [e[0] for e in events] + list(obs_times)))
    y = np.zeros(n)
    rate = 0.0
    out = {}
    tc, k = 0.0, 0
    for g in grid:
        if g > tc:
            r = rate

            def f(t, s, r=r):
                d = np.array(rhs(s), dtype=float)
                d[dose_cmt] += r
                return d

            sol = solve_ivp(f, (tc, g), y, method="Radau", rtol=1e-12, atol=1e-14)
            assert sol.success
            y = sol.y[:, -1].copy()
            tc = g
        while k < len(events) and events[k][0] <= g:
            _, kind, value = events[k]
            if kind == "add":
                y[dose_cmt] += value
            elif kind == "on":
                rate += value
            else:
                rate -= value
            k += 1
        out[g] = y.copy()
    return np.array([out[t] for t in obs_times])


OBS = [0.25, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0, 8.0, 12.0, 16.0, 24.0]


@pytest.mark.parametrize("solver", SOLVERS)
def test_transit_chains_equal_bolus_and_absorption_closed_forms(solver):
    cl, v1, ktr, dose = 2.0, 10.0, 1.3, 100.0
    k = cl / v1
    t = np.array(OBS)
    # no chain: a bolus into the central compartment
    got = kv.ode_pk_solve("transit_1cpt", [0, ktr, cl, v1], [0.0], [dose], ["iv"], OBS, solver=solver, **TOL[solver])
    assert got["concentrations"] == pytest.approx(dose * np.exp(-k * t), rel=1e-7)
    # one transit compartment is first-order absorption at rate ktr
    got = kv.ode_pk_solve("transit_1cpt", [1, ktr, cl, v1], [0.0], [dose], ["oral_f0.7"], OBS, solver=solver,
                          **TOL[solver])
    want = 0.7 * dose * ktr / (ktr - k) * (np.exp(-k * t) - np.exp(-ktr * t))
    assert got["concentrations"] == pytest.approx(want, rel=1e-7)
    assert got["cmax"] == max(got["concentrations"])


@pytest.mark.parametrize("solver", SOLVERS)
def test_michaelis_menten_bolus_equals_lambert_w(solver):
    vmax, km, v1, dose = 8.0, 2.5, 5.0, 100.0
    c0 = dose / v1
    t = np.array(OBS)
    # km ln(C/C0) + C - C0 = -(vmax/v1) t
    want = v1 * km * lambertw(c0 / km * np.exp((c0 - vmax / v1 * t) / km)).real
    got = kv.ode_pk_solve("mm_1cpt", [vmax, km, v1], [0.0], [dose], ["IV"], OBS, solver=solver, **TOL[solver])
    assert got["concentrations"] == pytest.approx(want, rel=1e-7)


MM2 = [6.0, 1.5, 8.0, 3.0, 20.0]
TMDD = [0.8, 0.05, 0.12, 1.0, 0.25, 0.4, 3.0]


def mm2_rhs(s):
    vmax, km, v1, q, v2 = MM2
    c1 = max(s[0], 0.0) / v1
    flow = q * (c1 - max(s[1], 0.0) / v2)
    return [-vmax * c1 / (km + c1) - flow, flow]


def tmdd_rhs(s):
    kon, koff, kel, ksyn, kdeg, kint, _ = TMDD
    c, r, rc = (max(x, 0.0) for x in s)
    b, u = kon * c * r, koff * rc
    return [u - b - kel * c, ksyn - kdeg * r - b + u, b - u - kint * rc]


HISTORY = [(0.0, 50.0, "iv"), (2.0, 30.0, ("inf", 1.5)), (3.0, 20.0, ("inf", 2.0)), (6.0, 40.0, ("oral", 0.8)),
           (6.0, 10.0, "iv"), (10.0, 25.0, ("inf", 0.5))]
HIST_TIMES = [t for t, _, _ in HISTORY]
HIST_AMOUNTS = [a for _, a, _ in HISTORY]
HIST_ROUTES = ["iv", "infusion_1.5h", "Infusion_2", "oral_f0.8", "iv_bolus", "infusion_0.5"]
HIST_OBS = [0.0, 0.5, 1.0, 2.0, 2.5, 3.0, 3.5, 4.0, 5.0, 6.0, 7.0, 9.0, 10.25, 11.0, 14.0, 20.0]


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("model, params, rhs, n", [("mm_2cpt", MM2, mm2_rhs, 2), ("tmdd", TMDD, tmdd_rhs, 3)])
def test_mixed_histories_equal_piecewise_radau(solver, model, params, rhs, n):
    want = piecewise_reference(rhs, n, HISTORY, HIST_OBS)
    for cmt in range(n):
        got = kv.ode_pk_solve(model, params, HIST_TIMES, HIST_AMOUNTS, HIST_ROUTES, HIST_OBS, solver=solver,
                              obs_compartment=cmt, **TOL[solver])
        assert got["concentrations"] == pytest.approx(want[:, cmt], rel=1e-6, abs=1e-9)
    assert got["times"] == HIST_OBS


# Day-long intervals: the implicit solver at its default tolerances (rtol 1e-8, atol 1e-10)
# and 10000 steps per interval, a long chain with slow and fast transit, a stiff binding.
DEFAULT_CASES = [
    ("transit_1cpt", [8, 2.5, 2.0, 10.0], [(0.0, 100.0, "iv")], 8),
    ("transit_2cpt", [4, 1.3, 2.0, 10.0, 0.5, 7.0], [(0.0, 100.0, ("oral", 0.8)), (24.0, 50.0, "iv")], 4),
    ("tmdd", [40.0, 0.05, 0.12, 1.0, 0.25, 0.4, 3.0], [(0.0, 50.0, "iv"), (30.0, 20.0, ("inf", 6.0))], 0),
]


@pytest.mark.parametrize("model, params, history, obs_cmt", DEFAULT_CASES)
def test_implicit_solver_at_its_defaults_equals_radau(model, params, history, obs_cmt):
    n = len(params) - 4 if model == "tmdd" else int(params[0]) + (2 if model == "transit_2cpt" else 1)
    if model == "tmdd":
        kon, koff, kel, ksyn, kdeg, kint, _ = params

        def rhs(s):
            c, r, rc = (max(x, 0.0) for x in s)
            b, u = kon * c * r, koff * rc
            return [u - b - kel * c, ksyn - kdeg * r - b + u, b - u - kint * rc]
    else:
        a = transit_matrix(int(params[0]), *params[1:4], *(params[4:] or [0.0, 1.0]))
        if model == "transit_1cpt":
            a = a[:-1, :-1]

        def rhs(s):
            return a @ s
    obs = [1.0, 6.0, 24.0, 30.0, 36.0, 48.0]
    want = piecewise_reference(rhs, n, history, obs)[:, obs_cmt]
    routes = ["iv" if r == "iv" else "oral_f0.8" if r[0] == "oral" else "infusion_6h" for _, _, r in history]
    got = kv.ode_pk_solve(model, params, [t for t, _, _ in history], [a for _, a, _ in history], routes, obs,
                          solver="esdirk4", obs_compartment=obs_cmt)
    assert got["concentrations"] == pytest.approx(want, rel=1e-6)


def test_tmdd_target_rises_from_zero_to_its_baseline():
    t = np.array([0.0, 1.0, 4.0, 10.0, 40.0])
    ksyn, kdeg = TMDD[3], TMDD[4]
    got = kv.ode_pk_solve("tmdd", TMDD, [0.0], [0.0], ["iv"], list(t), obs_compartment=1)
    assert got["concentrations"] == pytest.approx(ksyn / kdeg * (1 - np.exp(-kdeg * t)), rel=1e-7, abs=1e-12)


def test_nll_equals_minus_the_normal_log_density():
    obs = [0.5, 1.0, 2.0, 4.0, 8.0]
    pred = kv.ode_pk_solve("mm_2cpt", MM2, [0.0], [100.0], ["iv"], obs)["concentrations"]
    y = [p * (1 + 0.1 * (-1) ** i) for i, p in enumerate(pred)]
    for sigma in (0.05, 2.0):
        got = kv.ode_pk_nll_py("mm_2cpt", MM2, [0.0], [100.0], ["iv"], obs, y, sigma=sigma)
        assert got == pytest.approx(-np.sum(stats.norm.logpdf(y, pred, sigma)), rel=1e-12)
    exact = kv.ode_pk_nll_py("mm_2cpt", MM2, [0.0], [100.0], ["iv"], obs, pred, sigma=0.3)
    assert exact == pytest.approx(5 * 0.5 * math.log(2 * math.pi * 0.09), rel=1e-12)
    # Scales whose square leaves the doubles: sigma^2 of 0 gave 0 / 0 (NaN), of inf gave
    # 0 + inf. The least positive double is a scale as any other.
    for data, sigma in ((pred, 5e-324), (pred, 1e-200), (y, 1e200), (y, 1e-150)):
        got = kv.ode_pk_nll_py("mm_2cpt", MM2, [0.0], [100.0], ["iv"], obs, data, sigma=sigma)
        assert got == pytest.approx(-np.sum(stats.norm.logpdf(data, pred, sigma)), rel=1e-12), sigma


# A system whose own right-hand side is zero: one central compartment without clearance.
STILL = ("transit_1cpt", [0, 1.0, 0.0, 1.0])


@pytest.mark.parametrize(
    "doses, obs, want",
    [
        (([0.0], [100.0], ["iv"]), [0.0], [100.0]),  # the dose is applied before the observation
        (([2.0], [100.0], ["iv"]), [1.0], [0.0]),
        (([1.0, 1.0], [30.0, 20.0], ["iv", "IV"]), [1.0, 2.0], [50.0, 50.0]),
        (([0.0], [100.0], ["Oral_F0.8"]), [0.0], [80.0]),
        (([0.0], [100.0], ["oral"]), [0.0], [100.0]),
        (([0.0], [10.0], ["oral_f1e-1"]), [0.5], [1.0]),
        (([1.0], [10.0], ["infusion_2"]), [2.0, 3.0, 5.0], [5.0, 10.0, 10.0]),
        (([1.0], [10.0], ["infusion_2h"]), [1.0, 3.0], [0.0, 10.0]),
        (([0.0, 0.5], [6.0, 4.0], ["infusion_1.5h", "infusion_0.5hh"]), [0.5, 1.0, 1.5], [2.0, 8.0, 10.0]),
        (([-1.0], [7.0], ["iv"]), [-1.0, 0.0, 2.0], [7.0, 7.0, 7.0]),  # nothing evolves before 0
    ],
)
def test_history_edge_cases(doses, obs, want):
    got = kv.ode_pk_solve(*STILL, *doses, obs)
    assert got["concentrations"] == pytest.approx(want, rel=1e-12, abs=1e-12)


def test_summaries_are_taken_in_time_order():
    """The concentrations stay in the caller's order, but AUC is an integral over time: it was
    the trapezoidal sum over the pairs as given, so [4, 1, 2, 1] gave intervals of negative
    width (AUC -19.02 where the integral is +18.64), and tmax was the first in the given order
    among equal maxima (4 where 1 comes first in time)."""
    k = 0.2
    got = kv.ode_pk_solve("mm_1cpt", [1e-9, 1e9, 1.0], [0.0], [10.0], ["iv"], [4.0, 1.0, 2.0])
    c = got["concentrations"]
    assert c == pytest.approx([10.0] * 3, rel=1e-6) and got["times"] == [4.0, 1.0, 2.0]
    assert got["tmax"] == 1.0 and got["auc"] == pytest.approx(30.0, rel=1e-6)
    times = [4.0, 1.0, 2.0, 1.0]
    got = kv.ode_pk_solve("transit_1cpt", [0, 1.0, k, 1.0], [0.0], [10.0], ["iv"], times)
    c = 10.0 * np.exp(-k * np.array(times))
    assert got["concentrations"] == pytest.approx(c, rel=1e-7)
    order = np.argsort(times, kind="stable")
    assert got["auc"] == pytest.approx(np.trapezoid(c[order], np.array(times)[order]), rel=1e-7)
    ordered = kv.ode_pk_solve("transit_1cpt", [0, 1.0, k, 1.0], [0.0], [10.0], ["iv"], sorted(times))
    assert (got["auc"], got["cmax"], got["tmax"]) == pytest.approx((ordered["auc"], ordered["cmax"], ordered["tmax"]))
    assert (got["cmax"], got["tmax"]) == (got["concentrations"][1], 1.0)
    single = kv.ode_pk_solve("transit_1cpt", [0, 1.0, k, 1.0], [0.0], [10.0], ["iv"], [3.0])
    assert single["auc"] == 0.0 and single["tmax"] == 3.0 and single["cmax"] == single["concentrations"][0]


def transit_matrix(n, ktr, cl, v1, q, v2):
    a = np.zeros((n + 2, n + 2))
    for i in range(n):
        a[i, i] = -ktr
        a[i + 1, i] = ktr
    a[n, n] = -(cl + q) / v1
    a[n, n + 1] = q / v2
    a[n + 1, n] = q / v1
    a[n + 1, n + 1] = -q / v2
    return a


def test_transit_count_defaults_and_truncation():
    ktr, cl, v1 = 2.0, 1.0, 4.0
    three = kv.ode_pk_solve("transit_1cpt", [3, ktr, cl, v1], [0.0], [100.0], ["iv"], [1.0, 5.0])
    explicit = kv.ode_pk_solve("transit_1cpt", [3, ktr, cl, v1], [0.0], [100.0], ["iv"], [1.0, 5.0],
                               obs_compartment=3, dose_compartment=0)
    assert three == explicit
    assert kv.ode_pk_solve("transit_1cpt", [2.9, ktr, cl, v1], [0.0], [100.0], ["iv"], [1.0, 5.0]) == \
        kv.ode_pk_solve("transit_1cpt", [2, ktr, cl, v1], [0.0], [100.0], ["iv"], [1.0, 5.0])
    for n in (-1, NAN):  # no chain: the dose lands in the observed central compartment
        got = kv.ode_pk_solve("transit_1cpt", [n, ktr, cl, v1], [0.0], [100.0], ["iv"], [0.0, 2.0])
        assert got["concentrations"] == pytest.approx([100.0, 100.0 * math.exp(-cl / v1 * 2.0)], rel=1e-7)
    # a chain of five: Erlang input into the central compartment, central amount by expm
    n = 5
    a = transit_matrix(n, ktr, cl, v1, 0.5, 7.0)
    from scipy.linalg import expm
    y0 = np.zeros(n + 2)
    y0[0] = 100.0
    want = [(expm(a * t) @ y0)[n] for t in OBS]
    got = kv.ode_pk_solve("transit_2cpt", [n, ktr, cl, v1, 0.5, 7.0], [0.0], [100.0], ["iv"], OBS)
    assert got["concentrations"] == pytest.approx(want, rel=1e-7)


@pytest.mark.parametrize("solver", SOLVERS)
def test_long_history_equals_the_matrix_exponential(solver):
    # 20 doses over 240 h (oral and two-hour infusions alternating) and 200 observations:
    # the linear transit system between breakpoints is exp(A dt) y plus, while infusing,
    # A^-1 (exp(A dt) - I) r. Most breakpoints carry observations only.
    from scipy.linalg import expm
    n, params = 5, [1.5, 3.0, 20.0, 2.0, 50.0]
    a = transit_matrix(n, *params)
    times = [12.0 * i for i in range(20)]
    amounts = [100.0 if i % 2 == 0 else 80.0 for i in range(20)]
    routes = ["oral_f0.9" if i % 2 == 0 else "infusion_2h" for i in range(20)]
    obs = list(np.linspace(0.6, 240.0, 200))
    events = []
    for t, amount, route in zip(times, amounts, routes):
        if route.startswith("oral"):
            events.append((t, "add", 0.9 * amount))
        else:
            events.append((t, "rate", amount / 2.0))
            events.append((t + 2.0, "rate", -amount / 2.0))
    grid = sorted(set([0.0] + [e[0] for e in events] + obs))
    y, rate, tc, k, want = np.zeros(n + 2), 0.0, 0.0, 0, {}
    for g in grid:
        e = expm(a * (g - tc))
        y = e @ y + (np.linalg.solve(a, (e - np.eye(n + 2))[:, 0] * rate) if rate else 0.0)
        tc = g
        while k < len(events) and events[k][0] <= g:
            if events[k][1] == "add":
                y[0] += events[k][2]
            else:
                rate += events[k][2]
            k += 1
        want[g] = y[n]
    got = kv.ode_pk_solve("transit_2cpt", [n, *params], times, amounts, routes, obs, solver=solver, **TOL[solver])
    assert got["concentrations"] == pytest.approx([want[t] for t in obs], rel=1e-6)


MODEL_WORDS = "model_type must be 'transit_1cpt', 'transit_2cpt', 'mm_1cpt', 'mm_2cpt', or 'tmdd', got '{}'"
ROUTE_WORDS = "dose_route must be 'iv', 'oral', 'oral_f0.8', or 'infusion_1h', got '{}'"
SOLVE = "ode_pk_solve: " + V
NLL = "ode_pk_nll: " + V


def solve(model="mm_1cpt", params=(1, 1, 1), times=(0.0,), amounts=(10.0,), routes=("iv",), obs=(1.0,), **kw):
    return kv.ode_pk_solve(model, list(params), list(times), list(amounts), list(routes), list(obs), **kw)


def nll(values=(1.0,), obs=(1.0,), **kw):
    return kv.ode_pk_nll_py("mm_1cpt", [1, 1, 1], [0.0], [10.0], ["iv"], list(obs), list(values), **kw)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: solve("TMDD", TMDD), MODEL_WORDS.format("TMDD")),
        (lambda: solve("pbpk", []), MODEL_WORDS.format("pbpk")),
        (lambda: solve("mm_1cpt", [1, 1, 1, 1]), "mm_1cpt needs 3 params: [vmax, km, v1]"),
        (lambda: solve("mm_2cpt", [1]), "mm_2cpt needs 5 params: [vmax, km, v1, q, v2]"),
        (lambda: solve("transit_1cpt", [1, 1, 1]), "transit_1cpt needs 4 params: [n_transit, ktr, cl, v1]"),
        (lambda: solve("transit_2cpt", [1, 1, 1, 1]), "transit_2cpt needs 6 params: [n_transit, ktr, cl, v1, q, v2]"),
        (lambda: solve("tmdd", [1] * 6), "tmdd needs 7 params: [kon, koff, kel, ksyn, kdeg, kint, v]"),
        (lambda: solve(times=[0.0, 1.0]), "dose_times, dose_amounts, dose_routes must have the same length"),
        (lambda: solve(routes=["bolus"]), ROUTE_WORDS.format("bolus")),
        (lambda: solve(routes=["infusion"]), ROUTE_WORDS.format("infusion")),
        (lambda: solve(routes=["iv bolus"]), ROUTE_WORDS.format("iv bolus")),
        (lambda: solve(routes=["Oral_F"]), "invalid oral bioavailability: Oral_F"),
        (lambda: solve(routes=["oral_fx"]), "invalid oral bioavailability: oral_fx"),
        (lambda: solve(routes=["infusion_xh"]), "invalid infusion duration: infusion_xh"),
        (lambda: solve(routes=["infusion_h"]), "invalid infusion duration: infusion_h"),
        (lambda: solve(solver="bdf"), "solver must be 'rk45', 'esdirk4', or 'lsoda'"),
        (lambda: solve(times=[], amounts=[], routes=[]), SOLVE + "ode_pk: doses must be non-empty"),
        (lambda: solve(times=[], amounts=[], routes=[], obs=[]), SOLVE + "ode_pk: doses must be non-empty"),
        (lambda: solve(obs=[]), SOLVE + "ode_pk: obs_times must be non-empty"),
        (lambda: solve("mm_2cpt", MM2, obs_compartment=5), SOLVE + "ode_pk: obs_compartment=5 >= ndim=2"),
        (lambda: solve("mm_2cpt", MM2, obs_compartment=5, dose_compartment=2),
         SOLVE + "ode_pk: dose_compartment=2 >= ndim=2"),
        (lambda: solve("transit_1cpt", [3, 1, 1, 1], dose_compartment=4), SOLVE + "ode_pk: dose_compartment=4 >= ndim=4"),
        (lambda: solve(rtol=0.0), SOLVE + "rtol must be finite and > 0"),
        (lambda: solve(atol=NAN), SOLVE + "atol must be finite and > 0"),
        (lambda: nll(sigma=0.0), NLL + "ode_pk_nll: sigma must be finite and > 0"),
        (lambda: nll(sigma=INF, values=[]), NLL + "ode_pk_nll: obs_times.len()=1 != obs_values.len()=0"),
        (lambda: kv.ode_pk_nll_py("mm_1cpt", [1, 1, 1], [], [], [], [1.0], [1.0], sigma=0.0),
         NLL + "ode_pk_nll: sigma must be finite and > 0"),
        (lambda: kv.ode_pk_nll_py("mm_1cpt", [1, 1, 1], [], [], [], [1.0], [1.0]), NLL + "ode_pk: doses must be non-empty"),
        # mended: a duration of 0 would start and stop the infusion at one point and lose the
        # dose, a negative one would never stop, NaN would stop last
        (lambda: solve(routes=["infusion_0"]), SOLVE + "ode_pk: event 0: infusion duration must be finite and > 0"),
        (lambda: solve(times=[0, 1], amounts=[1, 1], routes=["iv", "infusion_-2"]),
         SOLVE + "ode_pk: event 1: infusion duration must be finite and > 0"),
        (lambda: solve(routes=["infusion_nan"]), SOLVE + "ode_pk: event 0: infusion duration must be finite and > 0"),
        (lambda: solve(routes=["infusion_inf"]), SOLVE + "ode_pk: event 0: infusion duration must be finite and > 0"),
        (lambda: nll(values=[1.0], obs=[1.0]) and kv.ode_pk_nll_py(
            "mm_1cpt", [1, 1, 1], [0.0], [10.0], ["infusion_0h"], [1.0], [1.0]),
         NLL + "ode_pk: event 0: infusion duration must be finite and > 0"),
        # mended: non-finite times are refused before the walk
        (lambda: solve(times=[NAN]), SOLVE + "ode_pk: event 0: time must be finite"),
        (lambda: solve(times=[0.0, INF], amounts=[1, 1], routes=["iv", "iv"]), SOLVE + "ode_pk: event 1: time must be finite"),
        (lambda: solve(times=[0.0, 1.0], amounts=[1.0, NAN], routes=["iv", "iv"]),
         SOLVE + "ode_pk: dose_amounts[1] must be finite"),
        (lambda: kv.ode_pk_nll_py("transit_1cpt", [1, 2.0, 3.0, 20.0], [0.0], [NAN], ["iv"], [1.0], [1.0]),
         NLL + "ode_pk: dose_amounts[0] must be finite"),
        (lambda: solve(routes=["oral_fnan"]), SOLVE + "ode_pk: event 0: oral bioavailability must be finite"),
        (lambda: solve(obs=[1.0, NAN, 2.0]), SOLVE + "ode_pk: obs_times[1] must be finite"),
        (lambda: solve(obs=[-INF]), SOLVE + "ode_pk: obs_times[0] must be finite"),
        (lambda: nll(obs=[INF]), NLL + "ode_pk: obs_times[0] must be finite"),
        # mended: an oversized chain is refused before its state is allocated
        (lambda: solve("transit_1cpt", [1e18, 1, 1, 1]), "params[0] (n_transit) must be <= 10000, got 1000000000000000000"),
        (lambda: solve("transit_2cpt", [INF, 1, 1, 1, 1, 1]), "params[0] (n_transit) must be <= 10000, got inf"),
        # mended: a rate or volume that is not a number is refused under its name, not met by the integrator
        (lambda: solve("transit_1cpt", [1, NAN, 1, 1]), "params[1] (ktr) must be finite, got NaN"),
        (lambda: solve("tmdd", [1, 1, 1, 1, 1, 1, INF]), "params[6] (v) must be finite, got inf"),
        (lambda: kv.ode_pk_nll_py("mm_2cpt", [1, 1, 1, 1, -INF], [0.0], [1.0], ["iv"], [1.0], [1.0]),
         "params[4] (v2) must be finite, got -inf"),
    ],
)
def test_message_table(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_accepted_words_and_types():
    for route in ["iv", "IV_BOLUS", "oral", "Oral_F0.5", "oral_f1e-1", "oral_f+0.5", "infusion_2", "infusion_1.5h"]:
        assert len(solve(routes=[route])["concentrations"]) == 1
    for word in ["RK45", "Esdirk4", "LSODA"]:
        assert solve(solver=word)["concentrations"] == pytest.approx(solve()["concentrations"], rel=1e-6)
    # no integration is needed when everything lies at 0, so the tolerances are not read
    assert solve(obs=[0.0], rtol=0.0)["concentrations"] == [10.0]
    assert solve("transit_1cpt", [10000, 1, 1, 1], obs=[0.0])["concentrations"] == [0.0]
    with pytest.raises(OverflowError):
        solve(obs_compartment=-1)
    with pytest.raises(TypeError, match="dose_routes"):
        solve(routes=[1])
    with pytest.raises(TypeError, match="obs_times"):
        solve(obs="1")
    with pytest.raises(TypeError, match="model_type"):
        solve(None)


def test_an_exhausted_step_budget_is_an_error_not_a_partial_result():
    # a stiff absorption holds the explicit solver at its stability limit; 10000 steps per interval
    stiff = ("transit_1cpt", [1, 1e6, 1.0, 1.0])
    with pytest.raises(ValueError, match=r"^ode_pk_solve: Computation error: rk45: exceeded max_steps=10000 at ") as info:
        solve(*stiff, obs=[1.0])
    assert str(info.value).endswith(" (the system that params set up, up to the last of obs_times; another solver or "
                                    "looser rtol/atol may integrate it)")
    want = [10.0 * 1e6 / (1e6 - 1) * (math.exp(-1.0) - math.exp(-1e6))]
    # The implicit solvers take it: global errors of a few times the local tolerance (scipy's
    # LSODA lands 2.7e-6 off on the same system at this tolerance).
    for solver in ("lsoda", "esdirk4"):
        assert solve(*stiff, obs=[1.0], solver=solver, rtol=1e-6)["concentrations"] == pytest.approx(want, rel=1e-5)


@pytest.mark.parametrize("solver", ["esdirk4", "lsoda"])
def test_a_failed_step_is_a_computation_error_that_names_the_system(solver):
    # atol 1e-300 asks for more than the doubles hold near a dose of 10: the first step fails
    # down to h_min, a numerical failure (not a refused input) with the same hint as the budget.
    with pytest.raises(ValueError, match=rf"^ode_pk_solve: Computation error: {solver}: step size fell below h_min="
                                         r".* \(rtol=1e-6, atol=1e-300\) \(the system that params set up, up to "
                                         r"the last of obs_times; another solver or looser rtol/atol may integrate "
                                         r"it\)$"):
        solve("transit_1cpt", [1, 1e6, 1.0, 1.0], obs=[1.0], solver=solver, rtol=1e-6, atol=1e-300)


@pytest.mark.parametrize("solver", ["esdirk4", "lsoda"])
def test_atol_takes_one_tolerance_per_state(solver):
    # The dosed state starts at 10, the other at 0, where an atol of 1e-300 weighs the first
    # step's error by 1e300: only a tolerance held by the second state fails, so each state
    # is held to its own (the result as in the closed form of the stiff absorption above).
    stiff = ("transit_1cpt", [1, 1e6, 1.0, 1.0])
    want = [10.0 * 1e6 / (1e6 - 1) * (math.exp(-1.0) - math.exp(-1e6))]
    assert solve(*stiff, obs=[1.0], solver=solver, rtol=1e-6, atol=np.array([1e-300, 1e-10]))["concentrations"] == \
        pytest.approx(want, rel=1e-5)
    with pytest.raises(ValueError, match=rf"^ode_pk_solve: Computation error: {solver}: step size fell below h_min="
                                         r".*\(rtol=1e-6, atol=\[1e-10, 1e-300\]\)"):
        solve(*stiff, obs=[1.0], solver=solver, rtol=1e-6, atol=[1e-10, 1e-300])
    with pytest.raises(ValueError, match=r"^atol has 3 entries for the 2 states of model_type 'transit_1cpt'$"):
        solve(*stiff, obs=[1.0], solver=solver, atol=[1e-10] * 3)
    with pytest.raises(ValueError, match=r"^atol must be a number or one number per state, got an empty sequence$"):
        solve(*stiff, obs=[1.0], solver=solver, atol=[])
