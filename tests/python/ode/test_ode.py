"""ODE solvers from Python: accuracy against closed forms and scipy, sensitivities against
the Frechet derivative of the matrix exponential, argument and callback failures."""

import functools
import gc
import math
import re
import sys

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.linalg import expm, expm_frechet
from threadpoolctl import threadpool_limits

import korvalis._core as core
from ode_test_set import robertson, robertson_jac

SOLVERS = ["rk45", "esdirk4", "lsoda"]


@functools.lru_cache(maxsize=None)
def robertson_reference():
    ref = solve_ivp(robertson, (0.0, 40.0), [1.0, 0.0, 0.0], method="Radau", rtol=1e-12, atol=1e-16,
                    jac=robertson_jac)
    return ref.y[:, -1].tolist()


def assert_times_increase(result):
    t = result["t"]
    assert all(a < b for a, b in zip(t, t[1:]))
    assert len(t) == len(result["y"])


# --- accuracy ---------------------------------------------------------------------------

def test_linear_lsoda_matches_the_matrix_exponential():
    # Decay and the harmonic oscillator: closed forms exp(-t) and (cos t, -sin t).
    decay = core.lsoda([[-1.0]], [1.0], 0.0, 10.0)
    assert decay["t"][0] == 0.0 and decay["y"][0] == [1.0]
    assert_times_increase(decay)
    assert decay["y"][-1][0] == pytest.approx(math.exp(-10.0), rel=1e-5)
    osc = core.lsoda([[0.0, 1.0], [-1.0, 0.0]], [1.0, 0.0], 0.0, 2 * math.pi, rtol=1e-9, atol=1e-12)
    assert_times_increase(osc)
    for t, y in zip(osc["t"], osc["y"]):
        assert y == pytest.approx([math.cos(t), -math.sin(t)], abs=1e-7)
    last = core.lsoda([[-1.0]], [1.0], 0.0, 1.0, dense_output=False)
    assert len(last["t"]) == 1 and last["t"][0] == pytest.approx(1.0)
    assert last["y"][0][0] == pytest.approx(math.exp(-1.0), rel=1e-6)


def test_stiff_scalar_problem_matches_its_closed_form():
    # y' = -1000 (y - cos t), y(0) = 0.
    def exact(t):
        c = 1e6 / (1e6 + 1)
        return c * math.cos(t) + c / 1000 * math.sin(t) - c * math.exp(-1000 * t)

    calls = [0]

    def rhs(t, y):
        calls[0] += 1
        return [-1000.0 * (y[0] - math.cos(t))]

    r = core.lsoda_callback(rhs, [0.0], 0.0, 1.0)
    assert_times_increase(r)
    assert r["y"][-1][0] == pytest.approx(exact(1.0), abs=1e-6)
    assert r["y"][-1][0] - math.cos(1.0) == pytest.approx(8.4e-4, abs=5e-6)
    # Implicit from the start: a few thousand evaluations, not the explicit stability limit.
    assert calls[0] < 20000
    with_jac = core.lsoda_callback(rhs, [0.0], 0.0, 1.0, jac=lambda t, y: [[-1000.0]])
    assert with_jac["y"][-1][0] == pytest.approx(exact(1.0), abs=1e-6)


@pytest.mark.parametrize("jac, rtol, rel", [(robertson_jac, 1e-8, 1e-7), (None, 1e-6, 2e-6)])
def test_robertson_matches_scipy_radau(jac, rtol, rel):
    r = core.lsoda_callback(robertson, [1.0, 0.0, 0.0], 0.0, 40.0, jac=jac, rtol=rtol, atol=1e-12)
    assert r["t"][-1] == pytest.approx(40.0)
    assert r["y"][-1] == pytest.approx(robertson_reference(), rel=rel)
    assert sum(r["y"][-1]) == pytest.approx(1.0, abs=1e-9)


def test_rk4_solvers():
    assert core.rk4_linear([[0]], [1], 0, 1, 0.5) == {"t": [0.0, 0.5, 1.0], "y": [[1.0], [1.0], [1.0]]}
    osc = core.rk4_linear([[0, 1], [-1, 0]], [1, 0], 0, math.pi, 0.001)
    assert osc["y"][-1] == pytest.approx([-1.0, 0.0], abs=1e-10)
    dde = core.rk4_linear_dde([[0]], [[1]], [1], [1], 0, 2, 1, 1)
    assert dde == {"t": [0.0, 1.0, 2.0], "y": [[1.0], [2.0], [3.5]]}
    # y' = -y(t - 1) with y = 1 up to 0: y = 1 - t on [0, 1], 1 - t + (t - 1)^2 / 2 on [1, 2].
    dde = core.rk4_linear_dde([[0]], [[-1]], [1], [1], 0, 2, 1, 0.01)
    for t, y in zip(dde["t"], dde["y"]):
        expected = 1 - t if t <= 1 else 1 - t + (t - 1) ** 2 / 2
        assert y[0] == pytest.approx(expected, abs=1e-4)


# --- sensitivities ----------------------------------------------------------------------

def random_linear_family(seed):
    rng = np.random.default_rng(seed)
    mats = [rng.normal(size=(3, 3)) - 1.5 * np.eye(3) for _ in range(3)]
    params = rng.uniform(0.5, 1.5, size=3)
    y0 = rng.normal(size=3)
    m = sum(p * a for p, a in zip(params, mats))
    return mats, params, y0, m


def frechet_sensitivities(m, mats, y0, t):
    return np.column_stack([expm_frechet(t * m, t * a, compute_expm=False) @ y0 for a in mats])


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_linear_sensitivities_equal_the_frechet_derivative(solver, seed):
    mats, params, y0, m = random_linear_family(seed)
    r = core.forward_sensitivity_solve([a.tolist() for a in mats], params.tolist(), y0.tolist(), 0.0, 1.0,
                                       solver=solver, rtol=1e-8, atol=1e-12)
    assert r["t"][0] == 0.0 and r["y"][0] == y0.tolist()
    assert r["sens"][0] == [[0.0] * 3] * 3
    for t, y, s in list(zip(r["t"], r["y"], r["sens"]))[1::max(1, len(r["t"]) // 7)] + [
            (r["t"][-1], r["y"][-1], r["sens"][-1])]:
        np.testing.assert_allclose(y, expm(t * m) @ y0, rtol=1e-5, atol=1e-9)
        ref = frechet_sensitivities(m, mats, y0, t)
        assert np.max(np.abs(np.array(s) - ref)) <= 1e-5 * np.max(np.abs(ref)) + 1e-12


@pytest.mark.parametrize("atol", [[1e-9, 1e-21], np.array([1e-9, 1e-21])], ids=["list", "array"])
def test_a_tolerance_per_state_follows_a_state_far_below_the_other(atol):
    # y1' = -y1 from 1 and y2' = -50 y2 from 1e-12: with one atol of 1e-9 the small state
    # is not controlled at all (its value at t = 0.2 is off by 10^4 times itself); its own
    # atol holds it to the relative tolerance, and its sensitivity too (closed forms
    # exp(-p1 t), 1e-12 exp(-p2 t) and d y2/d p2 = -t y2).
    t1 = 0.2
    exact = np.array([math.exp(-t1), 1e-12 * math.exp(-50 * t1)])
    scalar = core.lsoda([[-1.0, 0.0], [0.0, -50.0]], [1.0, 1e-12], 0.0, t1, atol=1e-9)
    assert abs(scalar["y"][-1][1] / exact[1] - 1) > 1.0
    runs = [("lsoda", core.lsoda([[-1.0, 0.0], [0.0, -50.0]], [1.0, 1e-12], 0.0, t1, atol=atol)),
            ("lsoda_callback", core.lsoda_callback(lambda t, y: [-y[0], -50 * y[1]], [1.0, 1e-12], 0.0, t1,
                                                   atol=atol))]
    mats = [[[-1.0, 0.0], [0.0, 0.0]], [[0.0, 0.0], [0.0, -1.0]]]
    for solver in SOLVERS:
        runs.append((solver, core.forward_sensitivity_solve(mats, [1.0, 50.0], [1.0, 1e-12], 0.0, t1, solver=solver,
                                                            atol=atol)))
    runs.append(("callback", core.forward_sensitivity_solve_callback(
        lambda t, y, p: [-p[0] * y[0], -p[1] * y[1]], [1.0, 50.0], [1.0, 1e-12], 0.0, t1, solver="esdirk4",
        atol=atol)))
    for name, r in runs:
        np.testing.assert_allclose(r["y"][-1], exact, rtol=3e-5, err_msg=name)
        if "sens" in r:
            np.testing.assert_allclose(np.diag(r["sens"][-1]), -t1 * exact, rtol=3e-5, err_msg=name)


@pytest.mark.parametrize("solver", SOLVERS)
def test_callback_sensitivities_equal_the_frechet_derivative(solver):
    mats, params, y0, m = random_linear_family(7)
    rows = [a.tolist() for a in mats]
    n = 3

    def combined(p):
        return [[sum(p[k] * rows[k][i][j] for k in range(3)) for j in range(n)] for i in range(n)]

    def rhs(t, y, p):
        c = combined(p)
        return [sum(c[i][j] * y[j] for j in range(n)) for i in range(n)]

    def jac_y(t, y, p):
        return combined(p)

    def jac_params(t, y, p):
        return [[sum(rows[k][i][j] * y[j] for j in range(n)) for k in range(3)] for i in range(n)]

    ref = frechet_sensitivities(m, mats, y0, 0.5)
    exact = dict(jac_y=jac_y, jac_params=jac_params)
    for jacs in [exact, {}]:
        r = core.forward_sensitivity_solve_callback(rhs, params.tolist(), y0.tolist(), 0.0, 0.5, solver=solver,
                                                    rtol=1e-8, atol=1e-12,
                                                    dense_output=False, **jacs)
        assert len(r["t"]) == 1
        assert np.max(np.abs(np.array(r["sens"][0]) - ref)) <= 1e-5 * np.max(np.abs(ref))


def test_sensitivity_shapes():
    r = core.forward_sensitivity_solve([[[-1.0]]], [0.5], [1.0], 0.0, 2.0, solver="RK45")
    for t, y, s in zip(r["t"], r["y"], r["sens"]):
        assert y[0] == pytest.approx(math.exp(-0.5 * t), rel=1e-5)
        assert s[0][0] == pytest.approx(-t * math.exp(-0.5 * t), abs=1e-6)
    assert list(r) == ["t", "y", "sens"]
    calls = {"jy": 0, "jp": 0}

    def jy(t, y, p):
        calls["jy"] += 1
        return [[-1.0, 0.0], [0.0, -2.0]]

    def jp(t, y, p):
        calls["jp"] += 1
        return [[], []]

    r = core.forward_sensitivity_solve_callback(lambda t, y, p: [-y[0], -2 * y[1]], [], [1.0, 1.0], 0.0, 1.0,
                                                jac_y=jy, jac_params=jp, solver="rk45")
    assert all(s == [[], []] for s in r["sens"])
    assert calls["jy"] > 0 and calls["jp"] == calls["jy"]
    same = core.forward_sensitivity_solve([[[-1.0]]], [0.5], [1.0], 1.0, 1.0, dense_output=False)
    assert same == {"t": [1.0], "y": [[1.0]], "sens": [[[0.0]]]}


# --- argument failures ------------------------------------------------------------------

@pytest.mark.parametrize("call, message", [
    (lambda: core.rk4_linear([[0]], [1], 0, 1, 0), "rk4_linear failed: Validation error: rk4_linear: dt must be finite and > 0"),
    (lambda: core.rk4_linear([[1, 2], [3, 4]], [1], 0, 1, 0.1),
     "rk4_linear failed: Validation error: rk4_linear: A must be square (n x n) with n=len(y0)=1, got 2x2"),
    (lambda: core.rk4_linear([[-1]], [1], 0, 1, 0.25, max_steps=3),
     "rk4_linear failed: Validation error: rk4_linear: exceeded max_steps=3 before reaching t1=1"),
    (lambda: core.rk4_linear([], [1], 0, 1, 0.1), "A must be non-empty"),
    (lambda: core.rk4_linear([[]], [1], 0, 1, 0.1), "A rows must be non-empty"),
    (lambda: core.rk4_linear([[1, 2], [3]], [1], 0, 1, 0.1), "A must be rectangular: row 1 has len 1, expected 2"),
    (lambda: core.lsoda([[1, 2], [3]], [1], 0, 1), "A must be rectangular: row 1 has len 1, expected 2"),
    (lambda: core.lsoda([[1, float("nan")]], [1], 0, 1), "A must contain only finite values"),
    (lambda: core.rk4_linear_dde([[1, 2], [3]], [], [1], [1], 0, 1, 1, 1),
     "A must be rectangular: row 1 has len 1, expected 2"),
    (lambda: core.rk4_linear_dde([[1]], [[1, 2], [3]], [1], [1], 0, 1, 1, 1),
     "B must be rectangular: row 1 has len 1, expected 2"),
    (lambda: core.rk4_linear_dde([[1]], [[1]], [1], [1], 0, 1, 1, 2),
     "rk4_linear_dde failed: Validation error: rk4_linear_dde: dt (2) must be <= tau (1) for explicit method-of-steps"),
    (lambda: core.lsoda([[1, 2]], [1], 0, 1), "A must be square"),
    (lambda: core.lsoda([[1]], [1, 2], 0, 1), "y0 length (2) must match system dimension (1)"),
    (lambda: core.lsoda([[-1]], [1], 0, 1, rtol=0.0), "lsoda failed: Validation error: rtol must be finite and > 0"),
    (lambda: core.lsoda([[-1]], [1], 1, 0), "lsoda failed: Validation error: lsoda: requires t1 >= t0"),
    (lambda: core.lsoda_callback(3, [], 0, 1), "y0 must not be empty"),
    (lambda: core.lsoda_callback(3, [1], 0, 1), "rhs must be callable"),
    (lambda: core.lsoda_callback(lambda t, y: y, [1], 0, 1, jac=3), "jac must be callable"),
    (lambda: core.forward_sensitivity_solve([], [], [1], 0, 1), "a_params must not be empty"),
    (lambda: core.forward_sensitivity_solve([[[1, 0], [0, 1]]] * 2, [1], [1, 1], 0, 1),
     "params length (1) must equal number of A_p matrices (2)"),
    (lambda: core.forward_sensitivity_solve([[[1, 0, 0], [0, 1, 0]]], [1], [1, 1], 0, 1), "a_params[0] must be square"),
    (lambda: core.forward_sensitivity_solve([[[1, 0, 0], [0, 1, 0]], [[1], []]], [1, 1], [1, 1], 0, 1),
     "a_params[1] must be rectangular: row 1 has len 0, expected 1"),
    (lambda: core.forward_sensitivity_solve([[[1, 0], [0, 1]], [[1, 0, 0]] * 3], [1, 1], [1, 1], 0, 1),
     "a_params[1] must be 2x2, got 3x3"),
    (lambda: core.forward_sensitivity_solve([[[1, 0], [0, 1]]], [1], [1, 1, 1], 0, 1),
     "y0 length (3) must match state dimension (2)"),
    (lambda: core.forward_sensitivity_solve([[[-1]]], [1], [1], 0, 1, solver="Euler"),
     "unknown solver 'euler'; expected 'rk45', 'esdirk4', or 'lsoda'"),
    (lambda: core.forward_sensitivity_solve([[[-1]]], [1], [1], 1, 0),
     "forward_sensitivity_solve failed: Validation error: lsoda: requires t1 >= t0"),
    (lambda: core.forward_sensitivity_solve_callback(5, [], [], 0, 1), "y0 must not be empty"),
    (lambda: core.forward_sensitivity_solve_callback(lambda t, y, p: y, [], [1], 0, 1, jac_y=5),
     "jac_y must be callable"),
    (lambda: core.forward_sensitivity_solve_callback(lambda t, y, p: y, [], [1], 0, 1, jac_params=5),
     "jac_params must be callable"),
    (lambda: core.forward_sensitivity_solve_callback(lambda t, y, p: y, [], [1], 0, 1, solver="x"),
     "unknown solver 'x'; expected 'rk45', 'esdirk4', or 'lsoda'"),
    # atol per state: one for each state, each finite and positive.
    (lambda: core.lsoda([[-1, 0], [0, -1]], [1, 1], 0, 1, atol=[1e-9] * 3),
     "lsoda failed: Validation error: lsoda: atol.len()=3 != ndim()=2"),
    (lambda: core.lsoda_callback(lambda t, y: y, [1, 1], 0, 1, atol=np.array([1e-9])),
     "lsoda failed: Validation error: lsoda: atol.len()=1 != ndim()=2"),
    (lambda: core.forward_sensitivity_solve([[[-1]]], [1], [1], 0, 1, solver="rk45", atol=[1e-9, 1e-9]),
     "forward_sensitivity_solve failed: Validation error: forward_sensitivity_solve: atol.len()=2 != ndim()=1"),
    (lambda: core.forward_sensitivity_solve_callback(lambda t, y, p: y, [1], [1, 1], 0, 1, atol=[1e-9]),
     "forward_sensitivity_solve failed: Validation error: forward_sensitivity_solve: atol.len()=1 != ndim()=2"),
    (lambda: core.lsoda_callback(lambda t, y: y, [1, 1], 0, 1, atol=[1e-9, 0.0]),
     "lsoda failed: Validation error: atol[1] must be finite and > 0"),
    (lambda: core.lsoda([[-1]], [1], 0, 1, atol=[]),
     "atol must be a number or one number per state, got an empty sequence"),
])
def test_argument_failures(call, message):
    with pytest.raises(ValueError) as info:
        call()
    if isinstance(message, re.Pattern):
        assert message.fullmatch(str(info.value)), str(info.value)
    else:
        assert str(info.value) == message


@pytest.mark.parametrize("solver", ["rk45", "esdirk4", "lsoda"])
def test_a_solve_the_method_cannot_get_through_is_a_computation_error(solver):
    # Near t = 1e12 the doubles are 1.2e-4 apart, and a decay at rate 1e9 solved to 1e-10
    # asks for steps far below that: the arguments are valid, the method fails. That was
    # reported as a "Validation error".
    with pytest.raises(ValueError) as info:
        core.forward_sensitivity_solve_callback(lambda t, y, p: [-1e9 * y[0]], [], [1.0], 1e12, 1e12 + 1e2,
                                                solver=solver, h_min=0.0, rtol=1e-10, atol=1e-300)
    text = str(info.value)
    assert "Computation error: " + solver + ": step size" in text, text
    assert "does not advance t=" in text, text


@pytest.mark.parametrize("call, solver, phrase", [
    (lambda: core.lsoda([[-1]], [1], 0, 10, max_steps=1), "lsoda", "lsoda failed"),
    (lambda: core.lsoda_callback(lambda t, y: [-y[0]], [1], 0, 10, max_steps=1), "lsoda", "lsoda failed"),
] + [
    (functools.partial(core.forward_sensitivity_solve, [[[-1.0]]], [1.0], [1.0], 0, 10, solver=s, max_steps=1), s,
     "forward_sensitivity_solve failed") for s in SOLVERS
] + [
    (functools.partial(core.forward_sensitivity_solve_callback, lambda t, y, p: [-p[0] * y[0]], [1.0], [1.0], 0, 10,
                       solver=s, max_steps=1), s, "forward_sensitivity_solve failed") for s in SOLVERS
])
def test_a_run_out_of_steps_is_a_computation_error(call, solver, phrase):
    # The arguments are valid (a budget that h_max makes too small is refused up front); the
    # steps the method needed are what ran out. That was reported as a "Validation error".
    with pytest.raises(ValueError) as info:
        call()
    want = re.escape(phrase + ": Computation error: " + solver + ": exceeded max_steps=1 at t=") + \
        r"\S+" + re.escape(" before reaching t1=1.000000e1")
    assert re.fullmatch(want, str(info.value)), str(info.value)


@pytest.mark.parametrize("call, arg", [
    (lambda: core.lsoda("ab", [1], 0, 1), "a"),
    (lambda: core.lsoda([[1]], "1", 0, 1), "y0"),
    (lambda: core.lsoda([[1]], [1], 0, 1, h_max=None), "h_max"),
    (lambda: core.lsoda([[1]], [1], 0, 1, dense_output=1), "dense_output"),
    (lambda: core.rk4_linear([[1]], [1], 0, 1, 0.1, max_steps=1.5), "max_steps"),
    (lambda: core.forward_sensitivity_solve([[[-1]]], [1], [1], 0, 1, solver=3), "solver"),
    (lambda: core.lsoda([[1]], [1], 0, 1, atol="1e-9"), "atol"),
    (lambda: core.lsoda([[1]], [1], 0, 1, atol=[None]), "atol"),
])
def test_wrong_argument_types_name_the_argument(call, arg):
    with pytest.raises(TypeError, match=f"'{arg}'"):
        call()


def test_integers_out_of_range_name_the_argument():
    with pytest.raises(OverflowError, match=r"^argument 'max_steps': "):
        core.rk4_linear([[1]], [1], 0, 1, 0.1, max_steps=2**64)
    with pytest.raises(OverflowError, match=r"^argument 'max_steps': "):
        core.lsoda([[1]], [1], 0, 1, max_steps=-1)


# --- callbacks that fail ----------------------------------------------------------------

class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def raising(exc):
    calls = [0]

    def f(*args):
        calls[0] += 1
        raise exc
    f.calls = calls
    return f


@pytest.mark.parametrize("rhs, jac, message", [
    (raising(ValueError("boom")), None, "rhs callback failed: ValueError: boom"),
    (raising(Unprintable()), None, "rhs callback failed: Unprintable: <exception str() failed>"),
    (lambda t, y: [1.0], None, "rhs returned length 1, expected 2"),
    (lambda t, y: [float("nan"), 0.0], None, "rhs returned non-finite values"),
    (lambda t, y: "ab", None, "rhs callback failed: TypeError: expected a sequence of floats, got str"),
    (lambda t, y: 3.0, None, "rhs callback failed: TypeError: expected a sequence of floats, got float"),
    # A stiff right-hand side, so that the solver asks for the Jacobian.
    (lambda t, y: [-1e4 * y[0], -y[1]], lambda t, y: [[0.0, 0.0]], "jac returned 1 rows, expected 2"),
    (lambda t, y: [-1e4 * y[0], -y[1]], lambda t, y: [[0, 0, 0], [0, 0]], "jac row 0 has length 3, expected 2"),
    (lambda t, y: [-1e4 * y[0], -y[1]], lambda t, y: [[0, 0], [0, float("inf")]],
     "jac row 1 contains non-finite values"),
    (lambda t, y: [-1e4 * y[0], -y[1]], raising(KeyError("k")), "jac callback failed: KeyError: 'k'"),
])
def test_lsoda_callback_reports_the_first_failure(rhs, jac, message):
    with pytest.raises(ValueError) as info:
        core.lsoda_callback(rhs, [1.0, 1.0], 0.0, 1.0, jac=jac)
    assert str(info.value) == "lsoda callback error: " + message
    # The callable's exception was consumed, not chained to the one raised.
    assert info.value.__context__ is None


def test_a_failing_callable_does_not_stop_the_solve_and_wins_over_solver_errors():
    f = raising(ValueError("boom"))
    with pytest.raises(ValueError, match="^lsoda callback error: rhs callback failed: ValueError: boom$"):
        core.lsoda_callback(f, [1.0], 0.0, 1.0)
    assert f.calls[0] > 5   # every evaluation still calls the callable
    # The step budget would fail too; the callback failure is the one raised.
    count = [0]

    def fails_once(t, y):
        count[0] += 1
        if count[0] == 3:
            raise ArithmeticError("third")
        return [math.cos(50 * t) * 1e3]

    with pytest.raises(ValueError, match="^lsoda callback error: rhs callback failed: ArithmeticError: third$"):
        core.lsoda_callback(fails_once, [1.0], 0.0, 10.0, max_steps=1)
    # A tuple is a sequence like a list.
    r = core.lsoda_callback(lambda t, y: (-y[0],), [1.0], 0.0, 1.0)
    assert r["y"][-1][0] == pytest.approx(math.exp(-1.0), rel=1e-6)


@pytest.mark.parametrize("kwargs, message", [
    (dict(rhs=lambda t, y, p: [1.0, 2.0]), "rhs returned length 2, expected 1"),
    (dict(rhs=raising(ValueError("boom"))), "rhs callback failed: ValueError: boom"),
    (dict(jac_y=lambda t, y, p: [[1.0, 2.0]]), "jac_y row 0 has length 2, expected 1"),
    (dict(jac_params=lambda t, y, p: [[1.0]]), "jac_params row 0 has length 1, expected 2"),
    (dict(jac_params=raising(IndexError("ix"))), "jac_params callback failed: IndexError: ix"),
])
def test_sensitivity_callback_failures(kwargs, message):
    args = dict(rhs=lambda t, y, p: [-p[0] * y[0]])
    args.update(kwargs)
    rhs = args.pop("rhs")
    for solver in SOLVERS:
        with pytest.raises(ValueError) as info:
            core.forward_sensitivity_solve_callback(rhs, [1.0, 2.0], [1.0], 0.0, 1.0, solver=solver, **args)
        assert str(info.value) == "forward_sensitivity_solve callback error: " + message
    with pytest.raises(ValueError, match="^forward_sensitivity_solve callback error: rhs callback failed: "):
        core.forward_sensitivity_solve_callback(raising(ValueError("x")), [1.0], [1.0], 1.0, 0.0 + 2.0, max_steps=1)


# A value that empties the list it was returned in while it is read: each callable's result
# (a vector, and the rows of a Jacobian) is read with its length checked again and every item
# held, so the list read ends short and the call fails with its length (before, the reader
# went on over freed items: a crash, a use-after-free under the sanitizers).
SHRINKING = """
import korvalis as k
box, rows = [], []
class S:
    def __float__(self):
        box.clear()
        rows.clear()
        return 1.0
def rhs(t, y, p=None):
    box[:] = [-y[0], S(), 0.0, 0.0]
    return box
def jac(t, y, p=None):
    rows[:] = [[0.0] * 4, [0.0, S(), 0.0, 0.0], [0.0] * 4, [0.0] * 4]
    return rows
def stiff(t, y, p=None):
    return [-1e4 * v for v in y]
for call in (lambda: k.lsoda_callback(rhs, [1.0] * 4, 0.0, 1.0),
             lambda: k.lsoda_callback(stiff, [1.0] * 4, 0.0, 1.0, jac=jac),
             lambda: k.forward_sensitivity_solve_callback(rhs, [1.0], [1.0] * 4, 0.0, 1.0),
             lambda: k.forward_sensitivity_solve_callback(stiff, [1.0], [1.0] * 4, 0.0, 1.0, solver='esdirk4',
                                                          jac_y=jac)):
    try:
        call()
        print('ok')
    except ValueError as e:
        print(str(e).split(': ', 1)[1].replace(' ', '_'))
"""


def test_a_result_that_changes_while_read_is_read_safely():
    from conftest import run_fresh
    assert run_fresh(SHRINKING) == ["rhs_returned_length_2,_expected_4", "jac_returned_2_rows,_expected_4",
                                    "rhs_returned_length_2,_expected_4", "jac_y_returned_2_rows,_expected_4"]


class Stop(BaseException):
    pass


# MemoryError is an Exception, but the interpreter's and not the callable's: it arrived as a
# ValueError "rhs callback failed: MemoryError: ..." after the solve ran on.
@pytest.mark.parametrize("exc", [SystemExit(3), KeyboardInterrupt(), GeneratorExit(), Stop("own"),
                                 MemoryError("callback out of memory")])
def test_an_exception_that_is_no_callback_error_propagates_as_itself(exc):
    calls = [
        lambda f: core.lsoda_callback(f, [1.0], 0.0, 1.0),
        lambda f: core.lsoda_callback(lambda t, y: [-1e4 * y[0]], [1.0], 0.0, 1.0, jac=f),
        lambda f: core.forward_sensitivity_solve_callback(f, [1.0], [1.0], 0.0, 1.0),
        lambda f: core.forward_sensitivity_solve_callback(lambda t, y, p: [-p[0] * y[0]], [1.0], [1.0], 0.0, 1.0,
                                                          jac_params=f),
    ]
    for call in calls:
        f = raising(exc)
        with pytest.raises(type(exc)) as info:
            call(f)
        assert info.value is exc
        assert f.calls[0] == 1  # the solve stopped at the first raise


def test_a_state_too_long_for_memory_is_named():
    # Under an address-space limit of 1 GB above the start, the dense matrices of 20000 stiff
    # states (3.2 GB each) cannot be had: a MemoryError naming y0, not a bare one. The same
    # states without stiffness need none of them, and are solved.
    from conftest import run_limited
    assert run_limited("k.lsoda_callback(lambda t, y: [-1e4 * v for v in y], [1.0] * 20000, 0.0, 1.0)") == (
        "MemoryError: lsoda_callback failed: out of memory for the dense matrices of a system of 20000 states "
        "(the length of y0)")
    assert run_limited("k.lsoda_callback(lambda t, y: [-v for v in y], [1.0] * 20000, 0.0, 1.0)") == "ok"


@pytest.mark.parametrize("n_params, y0, solver, states, need", [
    # 2 states and 200000 parameters: the implicit solvers' two square matrices over the
    # 400002 augmented states alone take 2.56e12 bytes.
    (200000, [1.0, 0.0], "lsoda", 400002, "2560032000096"),
    (200000, [1.0, 0.0], "esdirk4", 400002, "2560032000096"),
    (1, [1.0] * 20000, "lsoda", 40000, "32000000000"),
    # rk45 keeps no square matrix of the augmented state, but every evaluation forms the
    # n×n Jacobian and the n×p one: 1e6 states give 1.6e13 bytes.
    (1, [1.0] * 10 ** 6, "rk45", 2000000, "16000000000000"),
], ids=["lsoda-params", "esdirk4-params", "lsoda-states", "rk45-states"])
def test_sensitivities_too_large_for_memory_are_refused_by_size(n_params, y0, solver, states, need):
    f = lambda t, y, p: [-p[0] * v for v in y]  # noqa: E731
    with pytest.raises(ValueError) as info:
        core.forward_sensitivity_solve_callback(f, [1.0] * n_params, y0, 0.0, 1.0, solver=solver)
    assert str(info.value) == (
        "forward_sensitivity_solve failed: Validation error: forward_sensitivity_solve: y0 of %d states with params "
        "of %d give %d states with their sensitivities, whose dense matrices need %s bytes, more than the memory "
        "available" % (len(y0), n_params, states, need))


def test_callbacks_leak_no_references():
    def rhs(t, y):
        return [-y[0]]

    def jac(t, y):
        return [[-1.0]]

    def bad(t, y):
        raise ValueError("bad")

    def prhs(t, y, p):
        return [-p[0] * y[0]]

    for f in (rhs, jac, bad, prhs):
        gc.collect()
    before = [sys.getrefcount(f) for f in (rhs, jac, bad, prhs)]
    for _ in range(3):
        core.lsoda_callback(rhs, [1.0], 0.0, 1.0, jac=jac)
        with pytest.raises(ValueError):
            core.lsoda_callback(bad, [1.0], 0.0, 1.0, jac=jac)
        core.forward_sensitivity_solve_callback(prhs, [1.0], [1.0], 0.0, 1.0, jac_y=lambda t, y, p: [[-p[0]]])
    gc.collect()
    assert [sys.getrefcount(f) for f in (rhs, jac, bad, prhs)] == before


def test_signatures_and_numpy_results():
    assert core.lsoda.__doc__.splitlines()[0] == (
        "lsoda(a, y0, t0, t1, *, rtol=1e-6, atol=1e-9, h0=0.0, h_min=1e-14, h_max=..., max_steps=100000, "
        "dense_output=True)")
    assert core.rk4_linear_dde.__doc__.splitlines()[0] == (
        "rk4_linear_dde(a, b, y0, y_history, t0, t1, tau, dt, *, max_steps=100000)")
    # A numpy array is a sequence of numbers like a list.
    r = core.lsoda_callback(lambda t, y: -np.asarray(y), [1.0, 2.0], 0.0, 1.0,
                            jac=lambda t, y: -np.eye(2))
    assert r["y"][-1] == pytest.approx([math.exp(-1.0), 2 * math.exp(-1.0)], rel=1e-6)


@pytest.mark.skipif(not hasattr(core, "_test_callback_slot"), reason="needs a build with the test hooks")
@pytest.mark.parametrize("ops, takes", [
    (["take"], [None]),
    (["set:a", "take", "take"], ["a", None]),
    (["set:first", "set:second", "take", "set:third", "take"], ["first", "third"]),
    # a non-finite value is reported only by a solve that failed, and a failure wins over it
    (["nonfinite:n", "failure:ok", "failure:failed", "failure:failed"], [None, "n", None]),
    (["nonfinite:n", "set:f", "failure:failed"], ["f"]),
    (["set:a", "poison", "take", "set:b", "take", "failure:ok"],
     ["callback adapter internal error: mutex poisoned"] * 3),
])
def test_first_error_slot(ops, takes):
    assert core._test_callback_slot(ops) == takes


@pytest.mark.parametrize("rtol", [1e-6, 1e-7, 1e-8, 1e-9, 1e-10, 1e-11])
def test_lsoda_leaves_an_adams_step_held_at_its_stability_limit(rtol):
    # After the fast transient of -1e6 the Adams corrector stops converging just inside the
    # edge of its stability region and its step stays flat there (at rtol 1e-8 the run used
    # to spend its 10000 steps on the first millisecond). The step budget must reach t = 1.
    a = [[-1e6, 0.0], [1e6, -1.0]]
    r = core.lsoda(a, [10.0, 0.0], 0.0, 1.0, rtol=rtol, atol=rtol * 1e-2, max_steps=10000)
    exact = 10.0 * 1e6 / (1e6 - 1.0) * (math.exp(-1.0) - math.exp(-1e6))
    assert r["t"][-1] == 1.0 and len(r["t"]) < 2000
    assert r["y"][-1][1] == pytest.approx(exact, rel=20 * rtol)


def dense_stiff_run(n):
    # y' = A y with A = Q diag(-logspace(0, 4, n)) Q^T from y0 = 1 over [0, 1]: ours, scipy's
    # LSODA given the same Jacobian, and the exact solution Q exp(Lambda) Q^T y0.
    rng = np.random.default_rng(0)
    q, _ = np.linalg.qr(rng.normal(size=(n, n)))
    lam = -np.logspace(0, 4, n)
    a = (q * lam) @ q.T
    y0 = np.ones(n)
    exact = q @ (np.exp(lam) * (q.T @ y0))
    with threadpool_limits(1):  # its products of n x n off a loaded machine's BLAS threads
        peer = solve_ivp(lambda t, y: a @ y, (0.0, 1.0), y0, method="LSODA", jac=lambda t, y: a, rtol=1e-6,
                         atol=1e-9)
    r = core.lsoda(a.tolist(), y0.tolist(), 0.0, 1.0, rtol=1e-6, atol=1e-9)
    assert r["t"][-1] == 1.0
    assert np.max(np.abs(np.asarray(r["y"][-1]) - exact)) <= 3.0 * np.max(np.abs(peer.y[:, -1] - exact))
    return r, peer


def test_lsoda_stays_with_bdf_on_a_dense_stiff_system():
    # Once the fast modes have decayed the Adams step is held by stability, and the BDF step
    # that replaces it, restarted at order 1, only catches up with it within its first steps.
    # Sent back to Adams for not growing three times beyond it, the run took 891 steps where
    # scipy's LSODA takes 514.
    r, peer = dense_stiff_run(300)
    assert len(r["t"]) <= 1.2 * peer.t.size


@pytest.mark.parametrize("n", [300, 1000])
def test_lsoda_keeps_bdf_while_the_fast_modes_of_a_dense_system_decay(n):
    # The first switch to BDF comes while the fastest modes still decay, and its step, held by
    # accuracy, stays below the Adams step it replaced: judged against that step alone the run
    # went back to Adams for 210 steps at its stability limit and a second restart of BDF
    # (561 steps at 300 states and 548 at 1000, where scipy's LSODA takes 514 and 539).
    r, peer = dense_stiff_run(n)
    assert len(r["t"]) <= peer.t.size
