"""lsoda_callback on the standard test set (Robertson, van der Pol mu=1000, HIRES, the
Oregonator, a 20-dimensional stiff linear chain, Lotka-Volterra, a harmonic oscillator over
32 periods) at rtol 1e-6 and 1e-9, against scipy: final states against Radau at rtol 1e-13
(stored by ode_test_set.py), right-hand-side evaluations against scipy's LSODA with the same
tolerances and Jacobian (counts are deterministic; no timing).
"""

import numpy as np
import pytest
from scipy.integrate import solve_ivp

import korvalis._core as core
from ode_test_set import E5_REFERENCE, E5_SPAN, E5_STORED_AT, E5_Y0, PROBLEMS, Counted, e5, e5_jac, scaled_error, stored_references

REFERENCES = stored_references()

# Oscillating and relaxation solutions over many periods: the final state's error is the
# phase drift summed over all steps, which control of the local error does not bound by the
# tolerance. scipy's LSODA (measured beside ours) is off by 10^2 to 10^5 tolerances on
# these, and only Radau's fifth order at 3-4 times LSODA's evaluations meets 10 tolerances.
# Here the bound is twice scipy LSODA's own error (at least 10 tolerances).
PHASE_DRIFT = {"van der Pol mu=1000", "Oregonator", "Lotka-Volterra", "oscillator"}
NONSTIFF = {"Lotka-Volterra", "oscillator"}


@pytest.mark.parametrize("rtol", [1e-6, 1e-9])
@pytest.mark.parametrize("problem", PROBLEMS, ids=[p[0] for p in PROBLEMS])
def test_standard_problem_is_solved_accurately_with_scipys_economy(problem, rtol):
    name, rhs, jac, y0, (t0, t1), atol_scale = problem
    atol = rtol * atol_scale
    ref = REFERENCES[name]

    scipy_rhs = Counted(rhs)
    lsoda_scipy = solve_ivp(scipy_rhs, (t0, t1), y0, method="LSODA", rtol=rtol, atol=atol, jac=jac)
    # scipy's run is the yardstick of the work and of the phase drift, judged by its value
    # against the reference, not by its own flag.
    assert lsoda_scipy.t[-1] == t1
    scipy_error = scaled_error(lsoda_scipy.y[:, -1], ref, rtol, atol)
    assert scipy_error < 1e6, f"{name}: scipy LSODA {scipy_error:.3g} tolerances off"

    ours = Counted(rhs)
    out = core.lsoda_callback(ours, y0, t0, t1, jac=jac, rtol=rtol, atol=atol)
    assert out["t"][0] == t0 and out["t"][-1] == pytest.approx(t1, rel=1e-15)
    assert np.all(np.diff(out["t"]) > 0)
    error = scaled_error(out["y"][-1], ref, rtol, atol)
    bound = max(10.0, 2.0 * scipy_error) if name in PHASE_DRIFT else 10.0
    assert error <= bound, f"{name}: {error:.2f} tolerances off (scipy LSODA {scipy_error:.2f})"
    assert ours.calls <= 3 * scipy_rhs.calls, f"{name}: {ours.calls} evaluations, scipy LSODA {scipy_rhs.calls}"


def test_long_span_nonstiff_problems_stay_explicit():
    # The harmonic oscillator over [0, 200] and Lotka-Volterra over [0, 150] are never
    # stiff (the stiffness test of old multiplied the span by the Jacobian norm and sent
    # them to the implicit method, which ran out of steps). At most a short trial of the
    # stiff method, abandoned when its steps do not grow, asks for Jacobians.
    for name, rhs, jac, y0, (t0, t1), _ in PROBLEMS:
        if name not in NONSTIFF:
            continue
        jac_calls = Counted(jac)
        core.lsoda_callback(rhs, y0, t0, t1, jac=jac_calls)
        assert jac_calls.calls <= 10, name
    out = core.lsoda([[0.0, 1.0], [-1.0, 0.0]], [1.0, 0.0], 0.0, 200.0)
    assert out["y"][-1] == pytest.approx([np.cos(200.0), -np.sin(200.0)], abs=2e-4)


def test_hostile_inputs_are_refused_at_once():
    nan = float("nan")
    cases = [
        (lambda: core.lsoda([[-1.0]], [nan], 0.0, 1.0), "lsoda failed: Validation error: lsoda: y0 must be finite"),
        (lambda: core.lsoda_callback(lambda t, y: [-y[0]], [nan], 0.0, 1.0),
         "lsoda failed: Validation error: lsoda: y0 must be finite"),
        (lambda: core.forward_sensitivity_solve([[[-1.0]]], [nan], [1.0], 0.0, 1.0),
         "forward_sensitivity_solve failed: Validation error: forward_sensitivity_solve: params must be finite"),
        (lambda: core.forward_sensitivity_solve_callback(lambda t, y, p: [-p[0] * y[0]], [nan], [1.0], 0.0, 1.0),
         "forward_sensitivity_solve failed: Validation error: forward_sensitivity_solve: params must be finite"),
        (lambda: core.rk4_linear([[-1.0]], [1.0], 0.0, 1.0, 1e-9, max_steps=10**10),
         "rk4_linear failed: Validation error: rk4_linear: (t1 - t0)/dt=1e9 steps would record 2.000000002e9 values, "
         "more than the limit of 1e8; use a larger dt or a shorter span"),
        (lambda: core.rk4_linear_dde([[-1.0]], [[0.5]], [1.0], [1.0], 0.0, 1.0, 1.0, 1e-9, max_steps=10**10),
         "rk4_linear_dde failed: Validation error: rk4_linear_dde: (t1 - t0)/dt=1e9 steps would record "
         "2.000000002e9 values, more than the limit of 1e8; use a larger dt or a shorter span"),
        (lambda: core.lsoda([[-1.0]], [1.0], 0.0, 1.0, h_max=1e-12, max_steps=10**12),
         "lsoda failed: Validation error: lsoda: (t1 - t0)/h_max=1e12 steps would record 2.000000000002e12 values, "
         "more than the limit of 1e8; use a larger h_max or dense_output=False"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message

    # Stopping short of t1 is a failure for every solver: h_min = 0.5 with one step on [0, 1]
    # fails its error test, a numerical failure (not a refused input).
    for solver in ("rk45", "esdirk4", "lsoda"):
        with pytest.raises(ValueError, match=rf"^forward_sensitivity_solve failed: Computation error: {solver}: step "
                                             r"size fell below h_min=5e-1 .*before reaching t1=1.000000e0"):
            core.forward_sensitivity_solve([[[-1.0]]], [1.0], [1.0], 0.0, 1.0, solver=solver, h_min=0.5,
                                           max_steps=1)


def test_nonfinite_slopes_away_from_the_solution_only_cut_the_step():
    # Robertson over [0, 4e10] from a first step of 1: Newton iterates of overlong steps
    # leave the positive orthant, where this right-hand side refuses (NaN); the solve goes
    # on. (The default first step is short enough never to meet them.)
    from ode_test_set import robertson, robertson_jac

    refused = [0]

    def guarded(t, y):
        if min(y) < -1e-3:
            refused[0] += 1
            return [float("nan")] * 3
        return robertson(t, y)

    out = core.lsoda_callback(guarded, [1.0, 0.0, 0.0], 0.0, 4e10, jac=robertson_jac, rtol=1e-6, atol=1e-10,
                              h0=1.0)
    assert refused[0] > 0
    ref = solve_ivp(robertson, (0.0, 4e10), [1.0, 0.0, 0.0], method="Radau", rtol=1e-10, atol=1e-14,
                    jac=robertson_jac).y[:, -1]
    assert out["y"][-1] == pytest.approx(ref, rel=1e-3, abs=1e-9)
    # A right-hand side that is NaN everywhere is reported, quickly.
    with pytest.raises(ValueError, match="^lsoda callback error: rhs returned non-finite values$"):
        core.lsoda_callback(lambda t, y: [float("nan")], [1.0], 0.0, 1.0)


@pytest.mark.filterwarnings("ignore:lsoda")
def test_a_step_that_collapses_is_a_numerical_failure():
    # E5 with one absolute tolerance of 1e-9 for components that live far below it: their
    # noise turns negative, where the system grows, and the step collapses. scipy's LSODA
    # stops there too; the failure is the computation's, not a refused input.
    t0, t1 = E5_SPAN
    peer = solve_ivp(e5, E5_SPAN, E5_Y0, method="LSODA", rtol=1e-6, atol=1e-9, jac=e5_jac)
    assert peer.status == -1
    step = r"step size \S+ does not advance t=\S+ before reaching t1=1.000000e13 \(rtol=1e-6, atol=1e-9\): " \
           r"the step collapsed; components far below atol may need a smaller atol$"
    with pytest.raises(ValueError, match=r"^lsoda failed: Computation error: lsoda: " + step):
        core.lsoda_callback(e5, E5_Y0, t0, t1, jac=e5_jac, rtol=1e-6, atol=1e-9)
    with pytest.raises(ValueError, match=r"^forward_sensitivity_solve failed: Computation error: esdirk4: " + step):
        core.forward_sensitivity_solve_callback(lambda t, y, p: e5(t, y), [1.0], E5_Y0, t0, t1, solver="esdirk4",
                                                jac_params=lambda t, y, p: [[0.0]] * 4, rtol=1e-6, atol=1e-9)


E5_ATOL = [1e-9, 1e-20, 1e-20, 1e-20]  # y1 from 1.76e-3 at 1e-6 of itself; the rest live near 1e-12 and below


def e5_lsoda(t1):
    return core.lsoda_callback(e5, E5_Y0, 0.0, t1, jac=e5_jac, rtol=1e-6, atol=E5_ATOL)


def e5_esdirk4(t1):
    return core.forward_sensitivity_solve_callback(lambda t, y, p: e5(t, y), [1.0], E5_Y0, 0.0, t1, solver="esdirk4",
                                                   jac_y=lambda t, y, p: e5_jac(t, y),
                                                   jac_params=lambda t, y, p: [[0.0]] * 4, rtol=1e-6, atol=E5_ATOL)


@pytest.mark.parametrize("solve", [e5_lsoda, e5_esdirk4], ids=["lsoda", "esdirk4"])
def test_stiff_solvers_cross_e5_with_a_tolerance_per_state(solve):
    # Where the one atol of 1e-9 collapses the step (above), one per state carries both
    # stiff methods over the twelve decades. At t = 1e5 the state is within 10 tolerances
    # of Radau's at rtol 1e-13 (scipy's LSODA at these tolerances: 2.1). At the end the
    # true state is below 1e-22 and every solver's is rounding noise: ours is within 1e-18
    # (1e-15 of y1(0)) of scipy's LSODA at the same tolerances.
    ref = REFERENCES[E5_REFERENCE]
    early = solve(E5_STORED_AT)
    assert scaled_error(early["y"][-1], ref, 1e-6, np.array(E5_ATOL)) <= 10.0
    t0, t1 = E5_SPAN
    peer = solve_ivp(e5, E5_SPAN, E5_Y0, method="LSODA", rtol=1e-6, atol=E5_ATOL, jac=e5_jac)
    assert peer.status == 0
    out = solve(t1)
    assert out["t"][-1] == pytest.approx(t1, rel=1e-15) and np.all(np.diff(out["t"]) > 0)
    np.testing.assert_allclose(out["y"][-1], peer.y[:, -1], rtol=0, atol=1e-18)
