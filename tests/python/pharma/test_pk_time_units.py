"""PK data in time units far from ordinary size: times times s with every clearance and rate
over s (volumes kept) are the same data. Each PK road must then give the unit-scale
concentrations (to rounding, 1e-12), the exact function where a kernel takes a limit (mpmath at
50 digits, from the very doubles the kernel gets), and fits whose ending is that of the same data
in hours: the same optimum, or the same guard bound, named at its value in the caller's units."""

import mpmath
import numpy as np
import pytest

import korvalis as kv

UNITS = [1e-100, 1e-10, 1e10, 1e100]
TIMES = [0.25, 0.5, 1.0, 2.0, 4.0, 8.0, 12.0, 24.0, 48.0]


def mp_oral_1cpt(dose, cl, v, ka, t):
    """The one-compartment oral concentration of one dose at 0 (bioavailability taken into the
    dose), exact for the given doubles: ka exactly k is the limit D ka / v t e^(-k t)."""
    with mpmath.workdps(50):
        cl, v, ka, t = (mpmath.mpf(x) for x in (cl, v, ka, t))
        k = cl / v
        d = ka - k
        g = t if d == 0 else -mpmath.expm1(-d * t) / d
        return float(dose * ka / v * mpmath.exp(-k * t) * g)


def one_cpt_oral_roads(times, cl, v, ka, dose, f):
    """The one-compartment oral concentrations of one dose at 0 by every road that takes them:
    the single-dose model, the population tools and the dosing regimen of the trial simulator."""
    n = len(times)
    model = kv.OneCompartmentOralPkModel(times, [1.0] * n, dose=dose, bioavailability=f)
    gof = kv.pk_gof(times, [1.0] * n, [0] * n, model="1cpt_oral", doses=[dose], bioavailability=f,
                    theta=[cl, v, ka], eta=[[0.0] * 3])
    trial = kv.simulate_trial(n_subjects=1, dose=dose, obs_times=times, pk_model="1cpt_oral", theta=[cl, v, ka],
                              omega=[0.0] * 3, sigma=0.0, bioavailability=f)
    return {"model": model.predict([cl, v, ka]), "pk_gof": [r["pred"] for r in gof],
            "regimen": trial["concentrations"][0]}


# ka at k (the limit), 1e-9 of k from it (just beyond the equal-rate tests) and far from it. The
# regimen took the exponentials' plain difference, which 1e-9 apart kept 7 digits (3e-8 off in
# hours and in every other unit); and since it tests ka = k in the rates' own unit, ka 3e-12 from
# k took the limit in hours and that difference (5 digits, 3e-5 off) in units of 1e10.
@pytest.mark.parametrize("offset", [0.0, 1e-9, 3e-12, None])
def test_one_compartment_oral_in_far_units_is_the_exact_function(offset):
    cl, v, dose, f = 2.0, 15.0, 320.0, 0.8
    ka = 1.3 if offset is None else cl / v * (1.0 + offset)
    for s in [1.0] + UNITS:
        times = [t * s for t in TIMES]
        far = (cl / s, v, ka / s)
        want = [mp_oral_1cpt(dose * f, *far, t) for t in times]
        for road, got in one_cpt_oral_roads(times, *far, dose, f).items():
            # 3e-12 apart the kernels take the limit where the test is met (in hours the
            # regimen's), which is off by |ka - k| t / 2 at most: 5e-12 at 48 h.
            tol = 1e-11 if offset == 3e-12 else 1e-12
            np.testing.assert_allclose(got, want, rtol=tol, err_msg=f"{road} in time units of {s}")


def _disposition_rates(p):
    """The two-compartment rates of (cl, v1, v2, q), the trial simulator's order."""
    cl, v1, v2, q = p[:4]
    k = np.array([[-(cl + q) / v1, q / v2], [q / v1, -q / v2]])
    return np.sort(-np.linalg.eigvals(k).real)


# The two-compartment regimen (the trial simulator's) with ka off, at and near either rate: the
# same concentrations in every time unit.
@pytest.mark.parametrize("kind, ka_at", [("2cpt_iv", None), ("2cpt_oral", None), ("2cpt_oral", 0),
                                         ("2cpt_oral", 1)])
def test_two_compartment_regimen_in_far_units_equals_hours(kind, ka_at):
    theta = [1.3, 9.0, 31.0, 2.7] + ([] if kind == "2cpt_iv" else [1.7])
    if ka_at is not None:
        theta[4] = float(_disposition_rates(theta)[ka_at])
    per_time = [0, 3, 4]  # cl, q, ka

    def run(s):
        th = [x / s if i in per_time else x for i, x in enumerate(theta)]
        r = kv.simulate_trial(n_subjects=1, dose=100.0, obs_times=[t * s for t in TIMES], pk_model=kind, theta=th,
                              omega=[0.0] * len(th), sigma=0.0, bioavailability=0.8)
        return r["concentrations"][0]

    unit = run(1.0)
    for s in UNITS:
        np.testing.assert_allclose(run(s), unit, rtol=1e-12, err_msg=f"time unit {s}")


# The NPDE draws its one-compartment predictions four at a time, with its own ka = k test: it was
# absolute (1e-10), and with the times times 1e10 or 1e100 every simulated subject took the limit
# (an NPDE 0.6 and 3.4 off those in hours). The IV kinds come from the scalar kernels.
@pytest.mark.parametrize("kind, theta", [("1cpt_oral", [2.0, 20.0, 1.3]), ("1cpt_oral", [2.0, 20.0, 0.1]),
                                         ("2cpt_oral", [3.0, 15.0, 5.0, 40.0, 0.9])])
def test_npde_in_far_units_equals_hours(kind, theta):
    times = [0.25, 1.0, 3.0, 8.0, 24.0]
    subj = [0] * 5 + [1] * 5
    y = [1.8, 4.0, 3.1, 1.5, 0.2, 2.5, 4.4, 2.6, 1.1, 0.1]
    omega = np.diag([0.09] * len(theta)).tolist()
    per_time = range(0, len(theta), 2)

    def npde(s):
        th = [x / s if i in per_time else x for i, x in enumerate(theta)]
        r = kv.pk_npde([t * s for t in times * 2], y, subj, 2, model=kind, doses=[100.0, 80.0], bioavailability=0.8,
                       theta=th, omega_matrix=omega, n_sim=300, seed=5)
        return [rec["npde"] for rec in r["records"]]

    unit = npde(1.0)
    for s in UNITS:
        # The same draws and the same predictions to rounding: the same counts below each value.
        np.testing.assert_allclose(npde(s), unit, rtol=0, atol=1e-12, err_msg=f"time unit {s}")


# (system, params, indices of the parameters per unit of time). A history of a bolus, an infusion
# and an oral dose.
ODE_SYSTEMS = [
    ("transit_1cpt", [3, 1.3, 2.0, 10.0], [1, 2]),
    ("transit_2cpt", [2, 1.3, 2.0, 10.0, 1.5, 30.0], [1, 2, 4]),
    ("mm_2cpt", [8.0, 2.0, 10.0, 1.5, 30.0], [0, 3]),
    ("tmdd", [0.5, 0.1, 0.2, 1.0, 0.25, 0.3, 10.0], [0, 1, 2, 3, 4, 5]),
]


# The ODE road took its times absolutely: breakpoints within 1e-15 were one, the smallest step
# 1e-14 and the first 0.01. In units of 1e-100 every dose fell at 0 and the steps leapt past the
# observations (concentrations off by 100% to 37 times), lsoda refused units of 1e-10 (a step
# below 1e-14 at t = 0), and in units of 1e100 the first step did not advance t. The solvers'
# error is relative, so at rtol 1e-10 the runs agree to a few 1e-10.
@pytest.mark.parametrize("solver", ["rk45", "esdirk4", "lsoda"])
@pytest.mark.parametrize("system, params, per_time", ODE_SYSTEMS, ids=[s[0] for s in ODE_SYSTEMS])
def test_ode_in_far_units_equals_hours(system, params, per_time, solver):
    obs = [0.25, 0.5, 1.0, 2.0, 3.0, 6.0, 12.0, 24.0]

    def run(s):
        p = [x / s if i in per_time else x for i, x in enumerate(params)]
        r = kv.ode_pk_solve(system, p, [0.0, 4.0 * s, 12.0 * s], [100.0, 50.0, 80.0],
                            ["iv", f"infusion_{2.0 * s!r}", "oral"], [t * s for t in obs], solver=solver, rtol=1e-10,
                            atol=1e-12)
        return r

    unit = run(1.0)
    for s in UNITS:
        r = run(s)
        np.testing.assert_allclose(r["concentrations"], unit["concentrations"], rtol=1e-9, err_msg=f"time unit {s}")
        assert r["auc"] == pytest.approx(unit["auc"] * s, rel=1e-9)
        assert r["tmax"] == pytest.approx(unit["tmax"] * s, rel=1e-15)


def test_ode_hours_beside_one_far_observation_keep_their_steps():
    """One observation at 1e20 h puts the spread of the times far from unit size, yet the hours
    before it keep their own smallest step and equal-time test: in the spread's unit (2^65) the
    smallest step was 1.8e5 h, and the first intervals were stepped over (all zeros) or refused."""
    obs = [0.5, 1.0, 2.0, 4.0]
    kw = dict(solver="esdirk4", rtol=1e-10, atol=1e-12)
    args = ("transit_1cpt", [1, 1.3, 2.0, 10.0], [0.0, 1.0], [100.0, 50.0], ["iv", "iv"])
    near = kv.ode_pk_solve(*args, obs, **kw)["concentrations"]
    with_far = kv.ode_pk_solve(*args, obs + [1e20], **kw)["concentrations"]
    np.testing.assert_allclose(with_far[:4], near, rtol=1e-9)


def _fit_case(name):
    """(model class, the parameters the data are simulated at, oral)."""
    cases = {
        "1cpt_oral": (kv.OneCompartmentOralPkModel, [2.0, 15.0, 1.7], True),
        "2cpt_iv": (kv.TwoCompartmentIvPkModel, [1.3, 9.0, 31.0, 2.7], False),
        "3cpt_iv": (kv.ThreeCompartmentIvPkModel, [1.1, 8.0, 3.1, 25.0, 0.45, 70.0], False),
        "3cpt_oral": (kv.ThreeCompartmentOralPkModel, [1.1, 8.0, 3.1, 25.0, 0.45, 70.0, 1.7], True),
    }
    return cases[name]


def _simulated(cls, p, oral, times):
    """Concentrations of the model at p (the unit model's own predictions), with 5% log-normal
    noise of a fixed seed."""
    kw = {"bioavailability": 0.8} if oral else {}
    clean = cls(times, [1.0] * len(times), dose=320.0, **kw).predict(p)
    return (np.array(clean) * np.exp(np.random.default_rng(3).normal(0.0, 0.05, len(times)))).tolist(), kw


# Samples over 48 h (spread 14.9 h) and Theoph's over 24 h (spread 6.9 h).
DESIGNS = {"48h": TIMES, "24h": [0.25, 0.5, 1.0, 2.0, 3.5, 5.0, 7.0, 9.0, 12.0, 24.0]}


def plain(x):
    """A number as the messages print it: shortest digits, never an exponent."""
    return np.format_float_positional(x, trim="-")


# From the default start, data in units of 1e-100 or 1e100 started 8 to 16 times slower than
# the same data in hours do (the table's start in the unit of the times' spread, 1 to 2): the
# one- and two-compartment fits ended on a guard (1cpt oral nll 92575 against 328 at 1e-100, 2cpt
# IV 342194 against 4378 at 1e100) where the fits in hours converge, and the verdict named the
# bound at the view's value ("cl at 0.000000000001" for a cl of 1.1e87). The start now follows
# the data (the table's shape at the data's terminal slope and one-compartment volume, ka from the
# peak time): the same start in every unit. The three-compartment IV model is not identified by 9 points of
# 48 h: in hours it ends on the q2 guard, and in the far units it ends there or, with the guard
# mapped a little lower, stops unconverged no higher. (Theoph's 10 points identify neither
# three-compartment model, whose runs in hours and in far units stall at different places of a
# flat ridge, 0.3 apart.)
@pytest.mark.parametrize("s", [1e-100, 1e-10, 1e10, 1e100])
@pytest.mark.parametrize("start", ["default", "good"])
@pytest.mark.parametrize("design, name", [("48h", "1cpt_oral"), ("48h", "2cpt_iv"), ("48h", "3cpt_iv"),
                                          ("48h", "3cpt_oral"), ("24h", "1cpt_oral"), ("24h", "2cpt_iv")])
def test_fits_in_far_units_end_as_in_hours(design, name, s, start):
    cls, p, oral = _fit_case(name)
    times = DESIGNS[design]
    y, kw = _simulated(cls, p, oral, times)
    unit = cls(times, y, dose=320.0, **kw)
    far = cls([t * s for t in times], y, dose=320.0, **kw)
    per_time = np.array([n[0] != "v" for n in unit.parameter_names()])
    scale = np.where(per_time, s, 1.0)
    if start == "default":
        base, r = kv.fit(unit), kv.fit(far)
        ratio = (np.array(far.suggested_init()) * scale / np.array(unit.suggested_init()))[per_time]
        # The start follows the data (peak time, terminal slope): the same start in any unit.
        np.testing.assert_allclose(ratio, 1.0, rtol=1e-9)
    else:
        base = kv.fit(unit, init_pars=p)
        r = kv.fit(far, init_pars=(np.array(p) / scale).tolist())
    if base.converged:
        assert r.converged, r.termination_reason
        np.testing.assert_allclose(np.array(r.parameters) * scale, base.parameters, rtol=1e-5)
        assert r.nll == pytest.approx(base.nll, abs=1e-7)
        return
    # No optimum inside the bounds: never converged, never worse, and a guard is named at the
    # caller's value of its bound, as the warning of the parameter held there.
    assert not r.converged
    assert r.nll <= base.nll + 1e-6
    prefix = "no finite maximum inside the guard bounds: "
    if r.termination_reason.startswith(prefix):
        names = far.parameter_names()
        for item in r.termination_reason[len(prefix):].split(", "):
            n, at = item.split(" at ")
            i = names.index(n)
            lower = far.suggested_bounds()[i][0]
            assert at == plain(lower), r.termination_reason
            assert r.parameters[i] == pytest.approx(lower, rel=1e-6)
            assert f"{n} at its guard bound {plain(r.parameters[i])}: no standard error" in r.warnings


def _two_cpt_optimum(times, y, dose, f, sigma, p0, oral):
    """The additive-error optimum of the two-compartment model by scipy, the concentrations from
    the matrix exponential of the compartments' rates (a depot for an oral dose), from the
    simulated parameters in ln space (times in hours)."""
    from scipy import linalg, optimize

    times = np.asarray(times)
    y = np.asarray(y)

    def conc(p):
        cl, v1, v2, q = p[:4]
        rates = [[-(cl + q) / v1, q / v2], [q / v1, -q / v2]]
        start = [dose, 0.0]
        if oral:
            ka = p[4]
            rates = [[-ka, 0.0, 0.0], [ka] + rates[0], [0.0] + rates[1]]
            start = [f * dose, 0.0, 0.0]
        k = np.array(rates)
        return np.array([(linalg.expm(k * t) @ start)[-2] / v1 for t in times])

    def nll(x):
        return np.sum(0.5 * np.log(sigma**2) + 0.5 * (y - conc(np.exp(x))) ** 2 / sigma**2)

    run = optimize.minimize(nll, np.log(p0), method="Nelder-Mead",
                            options={"xatol": 1e-10, "fatol": 1e-12, "maxiter": 40000, "maxfev": 40000})
    run = optimize.minimize(nll, run.x, method="BFGS", options={"gtol": 1e-9})
    return run.fun, np.exp(run.x)


# From the table's start (in hours) the two-compartment fits of data in days ended on a volume's
# guard, named "no finite maximum inside the guard bounds: v2 at 0.000000000001" (2cpt oral nll
# 160614 against 783, 2cpt IV 385828 against 4378), and the 24 h design in minutes stopped
# unconverged (13217 against 788): only the one-compartment oral model started from the data.
@pytest.mark.parametrize("design", ["48h", "24h"])
@pytest.mark.parametrize("cls, p, oral", [(kv.TwoCompartmentIvPkModel, [1.3, 9.0, 31.0, 2.7], False),
                                          (kv.TwoCompartmentOralPkModel, [1.3, 9.0, 31.0, 2.7, 1.7], True)],
                         ids=["2cpt_iv", "2cpt_oral"])
def test_two_compartment_default_start_follows_the_data(cls, p, oral, design):
    times = DESIGNS[design]
    y, kw = _simulated(cls, p, oral, times)
    best, at = _two_cpt_optimum(times, y, 320.0, 0.8, 0.05, p, oral)
    per_time = np.array([n[0] != "v" for n in cls(times, y, dose=320.0, **kw).parameter_names()])
    for unit in [1.0, 1 / 24, 1 / 168, 60.0, 3600.0]:
        r = kv.fit(cls([t * unit for t in times], y, dose=320.0, **kw))
        assert r.converged, (unit, r.termination_reason)
        assert r.nll == pytest.approx(best, abs=1e-6), unit
        np.testing.assert_allclose(np.array(r.parameters) * np.where(per_time, unit, 1.0), at, rtol=1e-4,
                                   err_msg=f"time unit {unit}")


def _theoph_subjects():
    import json
    import pathlib
    d = json.loads((pathlib.Path(__file__).parent / "data" / "theoph_nlme.json").read_text())
    subj = np.array(d["subject"])
    for s in sorted(set(d["subject"])):
        m = subj == s
        yield np.array(d["time"])[m], np.array(d["conc"])[m], float(np.array(d["dose_total"])[m][0])


def _oral_optimum(times, y, dose, sigma):
    """The additive-error optimum by scipy in ln (cl, v, ka), the best of starts on both sides of
    the flip-flop (times in hours)."""
    from scipy import optimize

    def nll(x):
        cl, v, ka = np.exp(x)
        k = cl / v
        c = dose * ka / (v * (ka - k)) * (np.exp(-k * times) - np.exp(-ka * times))
        return np.sum(0.5 * np.log(sigma**2) + 0.5 * (y - c) ** 2 / sigma**2)

    with np.errstate(all="ignore"):
        runs = [optimize.minimize(nll, np.log([2.8, 32.0, ka]), method="Nelder-Mead",
                                  options={"xatol": 1e-10, "fatol": 1e-12, "maxiter": 20000}) for ka in (0.3, 1.5, 5.0)]
    return min(r.fun for r in runs)


@pytest.mark.parametrize("unit", [1.0, 60.0, 1 / 24, 3600.0, 1e10])
def test_one_compartment_oral_default_start_follows_the_data(unit):
    """From the default start (the table's, in hours) Theoph's subjects converged in 2 of 12
    (hours), 10 (days), 8 (seconds), and in minutes subject 3 said converged on the ka plateau
    (SE of ka 3.4e6) at nll 40.32 against an optimum of 2.28. The start now follows the data
    (peak time and terminal slope), so every subject reaches scipy's optimum in every unit, and a
    fit left on the ka plateau is never converged."""
    sigma = 0.7
    for times, y, dose in _theoph_subjects():
        best = _oral_optimum(times, y, dose, sigma)
        model = kv.OneCompartmentOralPkModel((times * unit).tolist(), y.tolist(), dose=dose, sigma=sigma)
        r = kv.fit(model)
        assert r.converged, (unit, r.termination_reason, r.parameters)
        assert r.nll == pytest.approx(best, abs=1e-6)
        plateau = kv.fit(model, init_pars=[r.parameters[0], r.parameters[1], 1e4 / unit * r.parameters[2]])
        assert not plateau.converged or plateau.nll == pytest.approx(best, abs=1e-6)
