"""PK model classes: concentrations against the matrix exponential of the compartment
rate matrix (scipy.linalg.expm), likelihoods against scipy.stats.norm, gradients against
central differences, a fit against scipy.optimize on a numpy NLL, the argument and
message tables, and the population model through the samplers."""

import math

import mpmath

import numpy as np
import pytest
from scipy import linalg, optimize, stats

import korvalis as kv
from conftest import numeric_grad

HALF_LN_2PI = 0.5 * math.log(2 * math.pi)

TIMES = [0.25, 0.5, 1.0, 2.0, 4.0, 8.0, 12.0, 24.0, 48.0]
Y = [1.9, 3.1, 4.2, 4.0, 3.1, 1.9, 1.2, 0.3, 0.05]


def rate_matrix(cl, v1, periph=(), ka=None):
    """Amount rates: central, then peripherals (v, q) pairs, then the depot."""
    n = 1 + len(periph) + (ka is not None)
    k = np.zeros((n, n))
    k[0, 0] = -cl / v1
    for i, (v, q) in enumerate(periph, start=1):
        k[0, 0] -= q / v1
        k[0, i] = q / v
        k[i, 0] = q / v1
        k[i, i] = -q / v
    if ka is not None:
        k[-1, -1] = -ka
        k[0, -1] = ka
    return k


def expm_conc(t, dose, cl, v1, periph=(), ka=None, f=1.0):
    k = rate_matrix(cl, v1, periph, ka)
    x0 = np.zeros(k.shape[0])
    x0[-1 if ka is not None else 0] = dose * f
    return (linalg.expm(k * t) @ x0)[0] / v1


# (class, params, expm reference, oral) with every peripheral volume != its clearance.
CASES = {
    "1cpt_oral": (kv.OneCompartmentOralPkModel, [2.0, 15.0, 1.7],
                  lambda t, p, d, f: expm_conc(t, d, p[0], p[1], ka=p[2], f=f), True),
    "2cpt_iv": (kv.TwoCompartmentIvPkModel, [1.3, 9.0, 31.0, 2.7],
                lambda t, p, d, f: expm_conc(t, d, p[0], p[1], [(p[2], p[3])]), False),
    "2cpt_oral": (kv.TwoCompartmentOralPkModel, [1.3, 9.0, 31.0, 2.7, 1.7],
                  lambda t, p, d, f: expm_conc(t, d, p[0], p[1], [(p[2], p[3])], ka=p[4], f=f), True),
    "3cpt_iv": (kv.ThreeCompartmentIvPkModel, [1.1, 8.0, 3.1, 25.0, 0.45, 70.0],
                lambda t, p, d, f: expm_conc(t, d, p[0], p[1], [(p[3], p[2]), (p[5], p[4])]), False),
    "3cpt_oral": (kv.ThreeCompartmentOralPkModel, [1.1, 8.0, 3.1, 25.0, 0.45, 70.0, 1.7],
                  lambda t, p, d, f: expm_conc(t, d, p[0], p[1], [(p[3], p[2]), (p[5], p[4])], ka=p[6], f=f), True),
}


def make(name, times=TIMES, y=Y, dose=320.0, f=0.8, **kw):
    cls, _, _, oral = CASES[name]
    if oral:
        kw["bioavailability"] = f
    return cls(times, y, dose=dose, **kw)


@pytest.mark.parametrize("name", sorted(CASES))
def test_predict_equals_the_matrix_exponential(name):
    _, p, ref, oral = CASES[name]
    times = [0.0, 1e-9, 1e-4, 0.05, 0.5, 1.0, 3.0, 10.0, 24.0, 72.0, 240.0]
    model = make(name, times=times, y=[1.0] * len(times))
    got = model.predict(p)
    want = [ref(t, p, 320.0, 0.8) for t in times]
    assert len(got) == len(times)
    if oral:
        assert got[0] == pytest.approx(0.0, abs=1e-12)
    else:
        assert got[0] == pytest.approx(320.0 / p[1], rel=1e-14)
    np.testing.assert_allclose(got[1:], want[1:], rtol=1e-10)


def mp_conc(t, dose, cl, v1, periph=(), ka=None):
    """expm of the rate matrix in 40-digit arithmetic: scipy.linalg.expm (1.17) loses up to
    5e-4 of relative precision on the nearly defective matrix of ka within 1e-13 of k."""
    with mpmath.workdps(40):
        k = mpmath.matrix(rate_matrix(cl, v1, periph, ka).tolist())
        x0 = mpmath.matrix([0] * k.rows)
        x0[k.rows - 1 if ka is not None else 0] = dose
        return float((mpmath.expm(k * t) * x0)[0] / v1)


def test_coincident_rates_stay_accurate():
    # ka at, and near, k = cl / v (the flip-flop limit) and at the two-compartment rates.
    m = kv.OneCompartmentOralPkModel([0.5, 5.0, 40.0], [1.0, 1.0, 1.0], dose=100.0)
    for rel in [0.0, 1e-13, 1e-11, 1e-9, 1e-7]:
        ka = 0.1 * (1 + rel)
        want = [mp_conc(t, 100.0, 1.0, 10.0, ka=ka) for t in [0.5, 5.0, 40.0]]
        np.testing.assert_allclose(m.predict([1.0, 10.0, ka]), want, rtol=1e-9)
        assert all(np.isfinite(m.grad_nll([1.0, 10.0, ka])))
    cl, v1, v2, q = 1.3, 9.0, 31.0, 2.7
    lam = np.sort(-np.linalg.eigvals(rate_matrix(cl, v1, [(v2, q)])))
    m = kv.TwoCompartmentOralPkModel([0.5, 3.0, 30.0], [1.0] * 3, dose=100.0)
    for ka in lam:  # the bracket takes ka * 1.00000001
        want = [mp_conc(t, 100.0, cl, v1, [(v2, q)], ka=ka) for t in [0.5, 3.0, 30.0]]
        np.testing.assert_allclose(m.predict([cl, v1, v2, q, ka]), want, rtol=1e-7)


@pytest.mark.parametrize("c", [1e100, 1e-100])
@pytest.mark.parametrize("name", sorted(CASES))
def test_single_dose_models_in_far_time_units(name, c):
    """With the times times 1e100 the rates are 1e-100 per unit, below the 1e-10 and 1e-12
    at which the kernels take two rates as equal: every prediction took the equal-rate limit
    (off by a factor 74 for one compartment), and the lower bounds of 1e-12 held the rates
    1e88 above the data's (the fit stopped on the plateau); with the times times 1e-100 the
    fit said it stopped on a slope at its start. Now the concentrations, likelihood and
    gradient at the mapped parameters are those at unit scale (the predictions the matrix
    exponential's), and the fit from the mapped start is the unit fit mapped back:
    clearances and ka over c, volumes kept. (The 3-compartment IV model is not identified by
    these 9 points: its unit fit ends with q2 on its guard, and only its evaluations are
    compared.)"""
    cls, p, ref, _ = CASES[name]
    want = np.array([ref(t, p, 320.0, 0.8) for t in TIMES])
    y = (want * np.exp(np.random.default_rng(3).normal(0.0, 0.05, want.size))).tolist()
    unit, far = make(name, y=y), make(name, times=(np.array(TIMES) * c).tolist(), y=y)
    per_time = np.array([n[0] != "v" for n in unit.parameter_names()])
    scale = np.where(per_time, c, 1.0)
    np.testing.assert_allclose(far.predict((np.array(p) / scale).tolist()), want, rtol=1e-9)
    assert far.nll((np.array(p) / scale).tolist()) == pytest.approx(unit.nll(p), rel=1e-12)
    np.testing.assert_allclose(np.array(far.grad_nll((np.array(p) / scale).tolist())) / scale, unit.grad_nll(p),
                               rtol=1e-8, atol=1e-10)
    if name == "3cpt_iv":
        return
    base = kv.fit(unit)
    r = kv.fit(far, init_pars=(np.array(unit.suggested_init()) / scale).tolist())
    assert base.converged and r.converged, (base.termination_reason, r.termination_reason)
    np.testing.assert_allclose(np.array(r.parameters) * scale, base.parameters, rtol=1e-5)
    assert r.nll == pytest.approx(base.nll, abs=1e-8)


def scipy_nll(pred, y, kind, sigma, sigma_add, lloq, policy):
    """Sum of -log densities (plus 0.5 ln 2 pi each) from scipy.stats."""
    total = 0.0
    for f, obs in zip(pred, y):
        below = lloq is not None and obs < lloq
        if below and policy == "ignore":
            continue
        if below and policy == "replace_half":
            obs = lloq / 2
        if kind == "exponential":
            if below and policy == "censored":
                z = (math.log(max(lloq, 1e-30)) - math.log(max(f, 1e-30))) / sigma
                total -= max(stats.norm.logcdf(z), math.log(1e-300))
            else:
                total -= stats.norm.logpdf(math.log(obs), math.log(f), sigma) + HALF_LN_2PI - math.log(obs)
            continue
        sd = {"additive": lambda: sigma, "proportional": lambda: sigma * f,
              "combined": lambda: math.hypot(sigma_add, sigma * f),
              "power": lambda: sigma * max(f, 1e-30) ** sigma_add}[kind]()
        if below and policy == "censored":
            total -= max(stats.norm.logcdf((lloq - f) / sd), math.log(1e-300))
        else:
            total -= stats.norm.logpdf(obs, f, sd) + HALF_LN_2PI
    return total


ERRORS = [("additive", 0.4, None), ("proportional", 0.15, None), ("combined", 0.1, 0.2),
          ("exponential", 0.2, None), ("power", 0.3, 0.7)]


@pytest.mark.parametrize("kind,sigma,sigma_add", ERRORS)
@pytest.mark.parametrize("policy", ["ignore", "replace_half", "censored"])
def test_nll_equals_scipy_and_gradient_central_differences(kind, sigma, sigma_add, policy):
    for name in sorted(CASES):
        if name == "1cpt_oral" and kind != "additive":
            continue  # this class is always additive
        _, p, _, _ = CASES[name]
        kw = {} if name == "1cpt_oral" else {"error_model": kind, "sigma_add": sigma_add}
        model = make(name, sigma=sigma, lloq=0.5, lloq_policy=policy, **kw)
        want = scipy_nll(model.predict(p), Y, kind, sigma, sigma_add, 0.5, policy)
        assert model.nll(p) == pytest.approx(want, rel=1e-12, abs=1e-12)
        g = np.asarray(model.grad_nll(p))
        fd = numeric_grad(model.nll, p)
        np.testing.assert_allclose(g, fd, rtol=1e-5, atol=1e-6)


def test_population_nll_and_gradient():
    subj = [0, 0, 0, 1, 1, 1, 2, 2]
    times = [0.5, 2.0, 8.0, 0.5, 2.0, 8.0, 1.0, 24.0]
    y = [2.0, 4.1, 2.2, 1.4, 3.3, 1.8, 3.0, 0.2]
    m = kv.OneCompartmentOralPkNlmeModel(times, y, subj, 3, dose=100.0, bioavailability=0.9, sigma=0.3,
                                         lloq=0.5, lloq_policy="censored")
    x = [3.0, 30.0, 1.1, 0.3, 0.25, 0.4, 0.2, -0.1, 0.0, 0.05, -0.3, 0.1, 0.4, 0.0, -0.2]
    pred = []
    for j, s in enumerate(subj):
        cl, v, ka = 3.0 * math.exp(x[6 + s]), 30.0 * math.exp(x[9 + s]), 1.1 * math.exp(x[12 + s])
        pred.append(expm_conc(times[j], 100.0, cl, v, ka=ka, f=0.9))
    want = scipy_nll(pred, y, "additive", 0.3, None, 0.5, "censored")
    for e in range(3):
        want -= sum(stats.norm.logpdf(x[6 + 3 * e + i], 0, x[3 + e]) + HALF_LN_2PI for i in range(3))
    assert m.nll(x) == pytest.approx(want, rel=1e-10)
    np.testing.assert_allclose(m.grad_nll(x), numeric_grad(m.nll, x), rtol=1e-5, atol=1e-6)
    assert m.dim() == m.n_params() == 15
    assert m.parameter_names()[:7] == ["cl_pop", "v_pop", "ka_pop", "omega_cl", "omega_v", "omega_ka", "eta_cl[0]"]
    assert m.suggested_bounds()[5] == (1e-12, math.inf)
    assert m.suggested_bounds()[6] == (-math.inf, math.inf)


@pytest.mark.parametrize("dose_c, time_c", [(1.0, 1e100), (1.0, 1e300), (1e100, 1e100), (1e-100, 1e-100)])
def test_population_nll_in_other_units(dose_c, time_c):
    """With the times times 1e100 the rates are 1e-100 per unit, below the 1e-10 at which the
    kernel takes ka and cl / v as equal: every prediction was that limit's (nll 2564.6 against
    9.72 at the mapped point). The predictions are now taken in the times' unit: the density
    and its log-gradient at the mapped point are those in mg and h."""
    subj = [0, 0, 0, 1, 1, 1, 2, 2]
    times = [0.5, 2.0, 8.0, 0.5, 2.0, 8.0, 1.0, 24.0]
    y = [2.0, 4.1, 2.2, 1.4, 3.3, 1.8, 3.0, 0.2]
    x = [3.0, 30.0, 1.1, 0.3, 0.25, 0.4, 0.2, -0.1, 0.0, 0.05, -0.3, 0.1, 0.4, 0.0, -0.2]
    units = np.r_[dose_c / time_c, dose_c, 1.0 / time_c, np.ones(12)]
    base = kv.OneCompartmentOralPkNlmeModel(times, y, subj, 3, dose=100.0, sigma=0.3)
    m = kv.OneCompartmentOralPkNlmeModel([t * time_c for t in times], y, subj, 3, dose=100.0 * dose_c, sigma=0.3)
    assert m.nll((np.array(x) * units).tolist()) == pytest.approx(base.nll(x), rel=1e-12)
    np.testing.assert_allclose(np.array(m.grad_nll((np.array(x) * units).tolist())) * units, base.grad_nll(x),
                               rtol=1e-10, atol=1e-12)


def two_cpt_oral_np(p, t, dose, f):
    """The textbook tri-exponential of the two-compartment oral model."""
    cl, v1, v2, q, ka = p
    k10, k12, k21 = cl / v1, q / v1, q / v2
    s = k10 + k12 + k21
    r = np.sqrt(s * s - 4 * k10 * k21)
    a, b = (s + r) / 2, (s - r) / 2
    return f * dose * ka / v1 * ((k21 - a) / ((ka - a) * (b - a)) * np.exp(-a * t)
                                 + (k21 - b) / ((ka - b) * (a - b)) * np.exp(-b * t)
                                 + (k21 - ka) / ((a - ka) * (b - ka)) * np.exp(-ka * t))


def test_fit_of_a_simulated_two_compartment_oral_subject_matches_scipy():
    rng = np.random.default_rng(5)
    t = np.array([0.25, 0.5, 1, 1.5, 2, 3, 4, 6, 8, 12, 16, 24, 36, 48, 72])
    # (With ka = 1.2 the optimum lands within 2e-7 of ka = alpha, where this numpy form loses
    # 7e-9 of relative precision and the oracle would be the weaker side.)
    truth = [2.0, 12.0, 40.0, 3.5, 2.5]
    y = np.maximum(two_cpt_oral_np(truth, t, 500.0, 0.9) * (1 + 0.1 * rng.normal(size=t.size)), 0.0)
    want = [expm_conc(x, 500.0, 2.0, 12.0, [(40.0, 3.5)], ka=2.5, f=0.9) for x in t]
    np.testing.assert_allclose(two_cpt_oral_np(truth, t, 500.0, 0.9), want, rtol=1e-10)  # the numpy oracle
    sigma = 0.1
    model = kv.TwoCompartmentOralPkModel(t.tolist(), y.tolist(), dose=500.0, bioavailability=0.9,
                                         error_model="proportional", sigma=sigma)

    def nll(logp):
        f = two_cpt_oral_np(np.exp(logp), t, 500.0, 0.9)
        sd = sigma * f
        return np.sum(np.log(sd) + 0.5 * ((y - f) / sd) ** 2)

    start = np.log([1.5, 10.0, 30.0, 2.0, 1.0])
    ref = optimize.minimize(nll, start, method="Nelder-Mead",
                            options={"xatol": 1e-10, "fatol": 1e-12, "maxiter": 20000, "maxfev": 40000})
    ref = optimize.minimize(nll, ref.x, method="BFGS", options={"gtol": 1e-10})
    r = kv.fit(model, init_pars=np.exp(start).tolist())
    assert r.converged
    # Absorption and the fast disposition rate are interchangeable (flip-flop): the two
    # optima give one curve and one likelihood; compare those, and the rates as a set.
    assert r.nll == pytest.approx(ref.fun, rel=1e-9)
    np.testing.assert_allclose(model.predict(r.parameters), two_cpt_oral_np(np.exp(ref.x), t, 500.0, 0.9), rtol=1e-5)

    def rates(p):
        cl, v1, v2, q, ka = p
        k10, k12, k21 = cl / v1, q / v1, q / v2
        s = k10 + k12 + k21
        r = math.sqrt(s * s - 4 * k10 * k21)
        return sorted([ka, (s + r) / 2, (s - r) / 2])

    np.testing.assert_allclose(rates(r.parameters), rates(np.exp(ref.x)), rtol=1e-5)
    assert r.nll == pytest.approx(model.nll(r.parameters), rel=1e-14)


# A dose in units far from the concentrations' (mg against ng/mL): volume and clearance move
# by the unit, ka and the likelihood stay, at scipy's optimum of the closed-form likelihood.
# From the fixed start values a dose in units of 1e-3 ran the clearance onto its 1e-12
# guard, and one in units of 1e6 said converged at an nll of 15869 against the optimum's -8.5.
@pytest.mark.parametrize("c", [1e-6, 1e-3, 1e3, 1e6])
def test_one_compartment_fit_with_the_dose_in_any_unit(c):
    t = np.array([0.25, 0.5, 1, 2, 3, 4, 6, 8, 12, 16, 24.0])
    dose, sigma = 100.0, 0.05

    def conc(p, d):
        cl, v, ka = p
        ke = cl / v
        return d * ka / (v * (ka - ke)) * (np.exp(-ke * t) - np.exp(-ka * t))

    y = conc([2.0, 20.0, 1.2], dose) * np.exp(np.random.default_rng(1).normal(0, sigma, t.size))

    def nll(logp):
        return 0.5 * np.sum(((y - conc(np.exp(logp), dose)) / sigma) ** 2)

    ref = optimize.minimize(nll, np.log([1.0, 10.0, 1.0]), method="BFGS", options={"gtol": 1e-10})
    model = kv.OneCompartmentOralPkModel(t.tolist(), y.tolist(), dose=dose * c, sigma=sigma)
    r = kv.fit(model)
    assert r.converged, r.termination_reason
    at_ref = np.exp(ref.x) * [c, c, 1.0]
    np.testing.assert_allclose(np.array(r.parameters) / [c, c, 1.0], np.exp(ref.x), rtol=1e-6)
    assert r.nll == pytest.approx(model.nll(at_ref.tolist()), abs=1e-9)


@pytest.mark.parametrize("start", [
    # Rates and volumes at their 1e-12 floor: the first step flung the volume to 5e10, where
    # every prediction is 1e-9 of the data and the likelihood flat, and the fit said converged
    # 1.6e4 above the optimum; from 1e9 and 1e6 it said so at its start, with no step at all.
    [1e-12, 1e-12, 1e-12],
    [1e9, 1e9, 1e9],
    [1e6, 1e6, 1e6],
    [1e9, 1.0, 1.0],
    # Not converged, but for a false reason: a clearance run onto its floor read as no optimum
    # inside the guards, ka running off as separation; from 1e3 a stall 1.6e3 above.
    [1.0, 1e9, 1.0],
    [1e-6, 1e-6, 1e-6],
    [1e3, 1e3, 1e3],
    [1e-12, 1e-12, 1.0],
    [1.0, 1.0, 1e9],
])
def test_one_compartment_fit_from_far_starts_reaches_the_optimum(start):
    t = np.array([0.25, 0.5, 1, 2, 3, 4, 6, 8, 12, 24.0])
    dose, sigma = 100.0, 0.05

    def conc(p):
        cl, v, ka = p
        ke = cl / v
        return dose * ka / (v * (ka - ke)) * (np.exp(-ke * t) - np.exp(-ka * t))

    y = conc([2.0, 20.0, 1.2]) * np.exp(np.random.default_rng(1).normal(0, sigma, t.size))
    ref = optimize.minimize(lambda logp: 0.5 * np.sum(((y - conc(np.exp(logp))) / sigma) ** 2),
                            np.log([1.0, 10.0, 1.0]), method="BFGS", options={"gtol": 1e-10})
    model = kv.OneCompartmentOralPkModel(t.tolist(), y.tolist(), dose=dose, sigma=sigma)
    r = kv.fit(model, init_pars=start)
    assert r.converged, r.termination_reason
    np.testing.assert_allclose(r.parameters, np.exp(ref.x), rtol=1e-6)


@pytest.mark.parametrize("start", [
    # The run ended 303 above the minimum with slopes of 0.08 and a saddle's curvature: each
    # parameter alone was at a minimum along its axis (curvatures up to 1e9), which the polish
    # took for four kinks, held them all and said converged with an edm of 0.
    [2.3928851875290076, 6011.613590411972, 553.9481456355155, 4.795583874926788e-05],
    [1e-12, 1e-12, 1e-12, 1e-12],
    [1e3, 1e3, 1e3, 1e3],
    [1e9, 1e9, 1e9, 1e9],
    [0.01, 1e3, 0.01, 10.0],
])
def test_two_compartment_fit_never_says_converged_away_from_the_minimum(start):
    t = np.array([0.25, 0.5, 1, 2, 3, 4, 6, 8, 12, 24.0])
    p_true = [2.0, 10.0, 30.0, 3.0]  # cl, v1, v2, q
    # The biexponential of the textbooks (Gibaldi and Perrier), alpha > beta the roots of
    # s^2 - (k10 + k12 + k21) s + k10 k21.
    k10, k12, k21 = p_true[0] / p_true[1], p_true[3] / p_true[1], p_true[3] / p_true[2]
    a, b = k10 + k12 + k21, k10 * k21
    alpha, beta = (a + math.sqrt(a * a - 4 * b)) / 2, (a - math.sqrt(a * a - 4 * b)) / 2
    y = 100.0 / p_true[1] * ((alpha - k21) / (alpha - beta) * np.exp(-alpha * t)
                             + (k21 - beta) / (alpha - beta) * np.exp(-beta * t))
    y = y * np.exp(np.random.default_rng(2).normal(0, 0.05, t.size))
    model = kv.TwoCompartmentIvPkModel(t.tolist(), y.tolist(), dose=100.0)
    ref = optimize.minimize(lambda logp: model.nll(np.exp(logp).tolist()), np.log(p_true), method="Nelder-Mead",
                            options={"xatol": 1e-10, "fatol": 1e-13, "maxiter": 20000})
    r = kv.fit(model, init_pars=start)
    if r.converged:
        assert r.nll == pytest.approx(ref.fun, abs=1e-7)
    else:
        assert r.nll > ref.fun


def test_two_compartment_fit_leaves_a_vanishing_peripheral_compartment():
    """From this start the run shrank v2 to 7.9e-6 (6.9e-7 of v1) with q at 17 and said converged
    at an nll of 301.67: the likelihood there is the one-compartment fit's, flat in q (Hessian
    eigenvalues of 1e-7 and 1e-5 in the logs) and falling as v2 grows with q, down to -16.27 at
    the two-compartment optimum that scipy and every other start reach. The ridge now sends the
    run back to the table's start."""
    t = np.array([0.25, 0.5, 1, 2, 3, 4, 6, 8, 12, 24.0])
    cl, v1, v2, q = 2.0, 10.0, 30.0, 3.0
    k10, k12, k21 = cl / v1, q / v1, q / v2
    a, b = k10 + k12 + k21, k10 * k21
    alpha, beta = (a + math.sqrt(a * a - 4 * b)) / 2, (a - math.sqrt(a * a - 4 * b)) / 2
    y = 100.0 / v1 * ((alpha - k21) / (alpha - beta) * np.exp(-alpha * t)
                      + (k21 - beta) / (alpha - beta) * np.exp(-beta * t))
    y = y * np.exp(np.random.default_rng(8).normal(0, 0.05, t.size))
    model = kv.TwoCompartmentIvPkModel(t.tolist(), y.tolist(), dose=100.0)
    lower = np.log([lo for lo, _ in model.suggested_bounds()])
    ref = min((optimize.minimize(lambda lp: model.nll(np.exp(lp).tolist()), np.log(x0), method="L-BFGS-B",
                                 bounds=[(lo, 30.0) for lo in lower], options={"ftol": 1e-15, "gtol": 1e-10})
               for x0 in ([cl, v1, v2, q], [1.0, 10.0, 20.0, 0.5], [4.0, 3.0, 5.0, 0.5])), key=lambda r: r.fun)
    r = kv.fit(model, init_pars=[8.342623895119207, 2.7607834672532885, 4.762538209660648, 0.5315755734263793])
    assert r.converged, r.termination_reason
    assert r.nll == pytest.approx(ref.fun, abs=1e-7)
    np.testing.assert_allclose(r.parameters, np.exp(ref.x), rtol=1e-5)


@pytest.mark.parametrize("oral", [False, True], ids=["2cpt_iv", "2cpt_oral"])
@pytest.mark.parametrize("v2", [1e12, 1e15])
def test_two_compartment_fit_leaves_a_sink_peripheral_compartment(oral, v2):
    """From a peripheral volume far beside its exchange (q / v2 of 3e-12 an hour or less) the run
    stayed there and said converged, 5644 above the optimum (2cpt IV, nll 10022.6 against scipy's
    4378.1): what enters such a compartment never comes back within the observations, so the
    likelihood is that of one compartment with clearance cl + q, flat in v2. That end of the ridge
    is named as its vanishing end is, and the run goes back to the default start."""
    t = np.array([0.25, 0.5, 1, 2, 4, 8, 12, 24, 48.0])
    p_true = [1.3, 9.0, 31.0, 2.7] + ([1.7] if oral else [])
    cls = kv.TwoCompartmentOralPkModel if oral else kv.TwoCompartmentIvPkModel
    kw = {"bioavailability": 0.8} if oral else {}
    y = np.array(cls(t.tolist(), [1.0] * t.size, dose=320.0, **kw).predict(p_true))
    y = (y * np.exp(np.random.default_rng(3).normal(0, 0.05, t.size))).tolist()
    model = cls(t.tolist(), y, dose=320.0, **kw)
    ref = optimize.minimize(lambda lp: model.nll(np.exp(lp).tolist()), np.log(p_true), method="Nelder-Mead",
                            options={"xatol": 1e-10, "fatol": 1e-13, "maxiter": 40000, "maxfev": 40000})
    start = list(p_true)
    start[2] = v2
    r = kv.fit(model, init_pars=start)
    assert r.converged, r.termination_reason
    assert r.nll == pytest.approx(ref.fun, abs=1e-6)
    np.testing.assert_allclose(r.parameters, np.exp(ref.x), rtol=1e-4)


# A subject whose every concentration is 0 is fitted exactly by no absorption at all: the fit
# runs an absorption rate (one-compartment) or a clearance onto the floor 1e-12 that only keeps
# it above 0, where no optimum exists, and must not say it converged.
@pytest.mark.parametrize("cls", [kv.OneCompartmentOralPkModel, kv.TwoCompartmentIvPkModel],
                         ids=["1cpt_oral", "2cpt_iv"])
def test_fit_of_a_zero_series_ends_on_a_guard_and_is_not_converged(cls):
    model = cls([0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0, 8.0], [0.0] * 8, dose=100.0)
    r = kv.fit(model)
    assert not r.converged
    assert min(r.parameters) < 1e-9
    assert r.nll <= model.nll(model.suggested_init())


def test_fit_map_and_sample_take_every_class():
    for name in sorted(CASES):
        model = make(name, sigma=0.3, lloq=0.1, lloq_policy="censored")
        r = kv.fit(model, init_pars=CASES[name][1])
        assert len(r.parameters) == model.dim()
        assert r.nll <= model.nll(CASES[name][1]) + 1e-9
    one = make("1cpt_oral", sigma=0.3)
    out = kv.fit_batch([one, one])
    assert out[0].parameters == kv.fit(one).parameters
    m = kv.map_estimate(one, [(2.0, 1.0), (15.0, 5.0), (1.0, 1.0)])
    assert m["converged"] and m["param_names"] == ["cl", "v", "ka"]
    s = kv.sample(one, n_chains=2, n_warmup=200, n_samples=200, seed=4)
    assert s["param_names"] == ["cl", "v", "ka"]
    post = kv.Posterior(one)
    assert post.dim() == 3


def theoph_like_study(seed=12, n=12):
    """Theoph's design (12 subjects, one oral dose of 320, samples over 24 h), simulated."""
    rng = np.random.default_rng(seed)
    design = [0.25, 0.5, 1.0, 2.0, 3.5, 5.0, 7.0, 9.0, 12.0, 24.0]
    cl = 2.8 * np.exp(0.2 * rng.normal(size=n))
    v = 32.0 * np.exp(0.15 * rng.normal(size=n))
    ka = 1.5 * np.exp(0.3 * rng.normal(size=n))
    times, y, subj = [], [], []
    for i in range(n):
        for t in design:
            times.append(t)
            y.append(max(expm_conc(t, 320.0, cl[i], v[i], ka=ka[i]) + 0.3 * rng.normal(), 0.0))
            subj.append(i)
    return times, y, subj, n


def test_population_model_samples():
    times, y, subj, n = theoph_like_study()
    m = kv.OneCompartmentOralPkNlmeModel(times, y, subj, n, dose=320.0, sigma=0.3)
    r = kv.sample(m, n_chains=2, n_warmup=300, n_samples=300, seed=8, init_strategy="mle")
    assert r["diagnostics"]["divergence_rate"] < 0.05
    post = {k: np.asarray(v) for k, v in r["posterior"].items()}
    # Clearance is identified; absorption and elimination rates only as a pair (flip-flop:
    # the posterior has a mode with ka and cl / v exchanged).
    assert post["cl_pop"].mean() == pytest.approx(2.8, rel=0.15)
    rates = sorted([post["ka_pop"].mean(), (post["cl_pop"] / post["v_pop"]).mean()])
    np.testing.assert_allclose(rates, [2.8 / 32.0, 1.5], rtol=0.25)
    for name in ["omega_cl", "omega_v", "omega_ka"]:
        assert 0.02 < post[name].mean() < 1.0


# Doses and times in other units: the population model's start and bounds move with them,
# so the sampler finds the same posterior, mapped (cl_pop by dose / time, v_pop by dose,
# ka_pop by 1 / time; the omegas stay). From the fixed start (1, 10, 1) and the fixed 1e-12
# bounds the chains settled on omegas of 2e-9 for doses or times times 1e-100, and the fit
# there said converged with every omega on its 1e-12 bound, which only keeps it above 0.
# With the times times 1e100 or 1e300 every transition diverged (the predictions took the
# kernel's equal-rate limit, see test_population_nll_in_other_units).
@pytest.mark.parametrize("dose_c, time_c", [(1e6, 1.0), (1e-100, 1.0), (1.0, 1e-100), (1e-300, 1e-6), (1e100, 1.0),
                                            (1.0, 1e100), (1.0, 1e300), (1e100, 1e100)])
def test_population_model_in_other_units(dose_c, time_c):
    times, y, subj, n = theoph_like_study()

    def posterior_means(dose_c, time_c):
        m = kv.OneCompartmentOralPkNlmeModel([t * time_c for t in times], y, subj, n, dose=320.0 * dose_c, sigma=0.3)
        fit = kv.fit(m)
        assert not (fit.converged and fit.n_active_bounds), fit.termination_reason
        r = kv.sample(m, n_chains=2, n_warmup=300, n_samples=300, seed=8, init_strategy="mle")
        assert r["diagnostics"]["divergence_rate"] < 0.05
        units = {"cl_pop": dose_c / time_c, "v_pop": dose_c, "ka_pop": 1.0 / time_c}
        return {k: np.mean(v) / units.get(k, 1.0) for k, v in r["posterior"].items() if k in POP_NAMES}

    base = posterior_means(1.0, 1.0)
    other = posterior_means(dose_c, time_c)
    for k in POP_NAMES:
        # Monte Carlo error of 600 draws of chains that differ from the first rounding on.
        assert other[k] == pytest.approx(base[k], rel=0.1), k


POP_NAMES = ["cl_pop", "v_pop", "ka_pop", "omega_cl", "omega_v", "omega_ka"]


@pytest.mark.parametrize("dose_c, time_c", [(1e100, 1.0), (1.0, 1e100), (1e100, 1e100), (1e-100, 1e-100)])
def test_population_model_random_starts_in_other_units(dose_c, time_c):
    """The sampler's random starts are drawn in its unconstrained coordinates, ln(x - lo):
    with the doses times 1e100 they put V near 1 against 3e101 (40% of the transitions
    diverged and cl_pop went to 0), and with the times times 1e100 every transition diverged.
    The transforms now work on x over the model's units, so the starts lie where those in mg
    and h do. Only CL and its SD are compared: from random starts the chains of either run
    split between the two flip-flop modes of V and Ka."""
    times, y, subj, n = theoph_like_study()

    def run(dose_c, time_c):
        m = kv.OneCompartmentOralPkNlmeModel([t * time_c for t in times], y, subj, n, dose=320.0 * dose_c, sigma=0.3)
        r = kv.sample(m, n_chains=2, n_warmup=300, n_samples=300, seed=8)
        assert r["diagnostics"]["divergence_rate"] < 0.05
        post = r["posterior"]
        return np.mean(post["cl_pop"]) * time_c / dose_c, np.mean(post["omega_cl"])

    base = run(1.0, 1.0)
    np.testing.assert_allclose(run(dose_c, time_c), base, rtol=0.05)


def test_population_posterior_means_match_numpyro():
    numpyro = pytest.importorskip("numpyro")
    import arviz
    import jax
    import jax.numpy as jnp
    from numpyro import distributions as dist
    from numpyro.distributions import constraints

    jax.config.update("jax_enable_x64", True)
    times, y, subj, n = theoph_like_study()
    m = kv.OneCompartmentOralPkNlmeModel(times, y, subj, n, dose=320.0, sigma=0.3)
    r = kv.sample(m, n_chains=2, n_warmup=300, n_samples=600, seed=21, init_strategy="mle")
    ours = {k: np.asarray(v) for k, v in r["posterior"].items()}

    t, obs, s = jnp.asarray(times), jnp.asarray(y), jnp.asarray(subj)

    def model():
        # Flat priors on the positive population values and omegas, flat etas: the
        # density exp(-nll) with the log transform's Jacobian, as korvalis samples it.
        pop = {k: numpyro.sample(k, dist.ImproperUniform(constraints.positive, (), ()))
               for k in ["cl_pop", "v_pop", "ka_pop", "omega_cl", "omega_v", "omega_ka"]}
        eta = {k: numpyro.sample(k, dist.ImproperUniform(constraints.real, (), (n,))) for k in ["cl", "v", "ka"]}
        cl = pop["cl_pop"] * jnp.exp(eta["cl"][s])
        v = pop["v_pop"] * jnp.exp(eta["v"][s])
        ka = pop["ka_pop"] * jnp.exp(eta["ka"][s])
        k = cl / v
        pred = ka * 320.0 / v * jnp.exp(-k * t) * (-jnp.expm1(-(ka - k) * t)) / (ka - k)
        nll = jnp.sum(0.5 * ((obs - pred) / 0.3) ** 2)
        for e in ["cl", "v", "ka"]:
            w = pop["omega_" + e]
            nll += jnp.sum(0.5 * eta[e] ** 2 / w**2) + n * jnp.log(w)
        numpyro.factor("loglik", -nll)

    # Both samplers in the same flip-flop mode: numpyro starts at the korvalis means.
    start = {k: float(ours[k].mean()) for k in ["cl_pop", "v_pop", "ka_pop", "omega_cl", "omega_v", "omega_ka"]}
    for e in ["cl", "v", "ka"]:
        start[e] = np.array([ours[f"eta_{e}[{i}]"].mean() for i in range(n)])
    mcmc = numpyro.infer.MCMC(numpyro.infer.NUTS(model, init_strategy=numpyro.infer.init_to_value(values=start)),
                              num_warmup=300, num_samples=600, num_chains=2, chain_method="sequential",
                              progress_bar=False)
    mcmc.run(jax.random.PRNGKey(0))
    peer = {k: np.asarray(v).reshape(2, -1) for k, v in mcmc.get_samples(group_by_chain=True).items()}
    for name in ["cl_pop", "v_pop", "ka_pop"]:
        a, b = ours[name], peer[name]
        mcse = math.hypot(float(arviz.mcse(a)), float(arviz.mcse(b)))
        assert abs(a.mean() - b.mean()) < 4 * mcse, (name, a.mean(), b.mean(), mcse)


@pytest.mark.parametrize("error_model,sigma,sigma_add,message", [
    ("Additive", 0.0, None, "Validation error: sigma must be finite and > 0"),
    # the model's names for sigma and sigma_add follow the argument's (they came alone)
    ("PROPORTIONAL", -1.0, None,
     "Validation error: sigma must be finite and > 0 (the proportional error model's sigma_prop), got -1"),
    ("combined", 0.1, 0.0, "Validation error: sigma_add must be finite and > 0"),
    ("combined", math.nan, 0.5,
     "Validation error: sigma must be finite and > 0 (the combined error model's sigma_prop), got NaN"),
    ("exponential", math.inf, None,
     "Validation error: sigma must be finite and > 0 (the exponential error model's sigma_exp), got inf"),
    ("power", 0.0, None, "Validation error: sigma must be finite and > 0 (the power error model's sigma_power), got 0"),
    ("power", 0.1, math.inf, "Validation error: sigma_add must be finite (the power error model's exponent), got inf"),
    ("combined", 0.1, None, "sigma_add is required for combined error model"),
    (" additive", 0.1, None,
     "error_model must be 'additive', 'proportional', 'combined', 'exponential', or 'power'"),
    ("", 0.1, None, "error_model must be 'additive', 'proportional', 'combined', 'exponential', or 'power'"),
])
def test_error_model_keywords(error_model, sigma, sigma_add, message):
    with pytest.raises(ValueError) as err:
        kv.TwoCompartmentIvPkModel(TIMES, Y, dose=100.0, error_model=error_model, sigma=sigma, sigma_add=sigma_add)
    assert str(err.value) == message


def test_keyword_meanings():
    # additive ignores sigma_add; power without sigma_add has exponent 1; Replace_Half parses.
    base = kv.TwoCompartmentIvPkModel(TIMES, Y, dose=100.0, sigma=0.4)
    same = kv.TwoCompartmentIvPkModel(TIMES, Y, dose=100.0, sigma=0.4, sigma_add=-5.0)
    p = [1.0, 10.0, 20.0, 0.5]
    assert base.nll(p) == same.nll(p)
    power = kv.TwoCompartmentIvPkModel(TIMES, Y, dose=100.0, error_model="power", sigma=0.1)
    prop = kv.TwoCompartmentIvPkModel(TIMES, Y, dose=100.0, error_model="proportional", sigma=0.1)
    assert power.nll(p) == pytest.approx(prop.nll(p), rel=1e-13)
    const = kv.TwoCompartmentIvPkModel(TIMES, Y, dose=100.0, error_model="power", sigma=0.4, sigma_add=0.0)
    assert const.nll(p) == pytest.approx(base.nll(p), rel=1e-13)
    half = kv.TwoCompartmentIvPkModel(TIMES, Y, dose=100.0, lloq=0.5, lloq_policy="Replace_Half")
    assert half.nll(p) != kv.TwoCompartmentIvPkModel(TIMES, Y, dose=100.0, lloq=0.5).nll(p)
    for bad in ["replace-half", "censor", ""]:
        with pytest.raises(ValueError, match=r"^Invalid lloq_policy: expected 'ignore', 'replace_half', or 'censored'$"):
            kv.TwoCompartmentIvPkModel(TIMES, Y, dose=100.0, lloq_policy=bad)
    # Without an lloq the policy has no effect.
    assert kv.TwoCompartmentIvPkModel(TIMES, Y, dose=100.0, sigma=0.4, lloq_policy="ignore").nll(p) == base.nll(p)


def test_construction_and_evaluation_messages():
    def value_error(fn):
        with pytest.raises(ValueError) as err:
            fn()
        return str(err.value)

    iv = kv.TwoCompartmentIvPkModel
    assert value_error(lambda: iv([], [], dose=1.0)) == "Validation error: times must be non-empty"
    assert value_error(lambda: iv([1, 2, 3], [1, 2], dose=1.0)) == "Validation error: times/y length mismatch: 3 vs 2"
    assert value_error(lambda: iv([-1.0], [1], dose=1.0)) == "Validation error: times must be finite and >= 0"
    assert value_error(lambda: iv([math.nan], [1], dose=1.0)) == "Validation error: times must be finite and >= 0"
    assert value_error(lambda: iv([1.0], [-1], dose=1.0)) == "Validation error: y must be finite and >= 0"
    assert value_error(lambda: iv([1.0], [1], dose=math.nan)) == "Validation error: dose must be finite and > 0"
    assert value_error(lambda: iv([1.0], [1], dose=1.0, lloq=-1.0)) == "Validation error: lloq must be finite and >= 0"
    assert value_error(lambda: kv.TwoCompartmentOralPkModel([1.0], [1], dose=1.0, bioavailability=-0.5)) == \
        "Validation error: bioavailability must be finite and > 0"
    assert value_error(lambda: kv.OneCompartmentOralPkModel([1.0], [1], dose=1.0, sigma=0.0)) == \
        "Validation error: sigma must be finite and > 0"
    iv([-0.0], [1], dose=1.0)
    kv.ThreeCompartmentOralPkModel([1.0], [1], dose=1.0, bioavailability=1.5)

    m = iv([0.0, 1.0, 2.0], [10.0, 8.0, 6.0], dose=100.0)
    assert m.dim() == m.n_params() == 4
    assert m.predict([1, 10, 20, 0.5])[0] == pytest.approx(10.0, rel=1e-15)
    assert value_error(lambda: m.predict([1, 10, 20])) == "expected 4 parameters (CL, V1, V2, Q), got 3"
    assert value_error(lambda: m.predict([1, 10, 0.0, 0.5])) == "params must be finite and > 0"
    assert value_error(lambda: m.nll([1, 10, 20])) == \
        "NLL computation failed: Validation error: expected 4 parameters, got 3"
    assert value_error(lambda: m.grad_nll([1, 10, -20, 0.5])) == \
        "Gradient computation failed: Validation error: params must be finite and > 0"
    assert kv.TwoCompartmentOralPkModel([1.0], [1], dose=1.0).suggested_bounds() == \
        [(1e-12, math.inf), (1e-12, math.inf), (1e-12, math.inf), (0.01, math.inf), (1e-12, math.inf)]
    assert kv.ThreeCompartmentIvPkModel([1.0], [1], dose=1.0).suggested_init() == [1.0, 10.0, 0.5, 20.0, 0.3, 30.0]
    one = kv.OneCompartmentOralPkModel([0.0, 2.0], [0.0, 1.0], dose=100.0)
    assert one.predict([1.0, 10.0, 1.0])[0] == 0.0
    assert one.parameter_names() == ["cl", "v", "ka"]
    for name, count in [("3cpt_iv", "expected 6 parameters (CL, V1, Q2, V2, Q3, V3), got 2"),
                        ("2cpt_oral", "expected 5 parameters (CL, V1, V2, Q, Ka), got 2"),
                        ("3cpt_oral", "expected 7 parameters (CL, V1, Q2, V2, Q3, V3, Ka), got 2"),
                        ("1cpt_oral", "expected 3 parameters, got 2")]:
        assert value_error(lambda: make(name).predict([1.0, 2.0])) == count


def test_hostile_arguments():
    iv = kv.TwoCompartmentIvPkModel
    with pytest.raises(TypeError):
        iv("123", Y, dose=1.0)
    with pytest.raises(TypeError):
        iv(TIMES, Y, 1.0)  # dose is keyword-only
    with pytest.raises(TypeError):
        iv(TIMES, Y)
    with pytest.raises(TypeError):
        kv.OneCompartmentOralPkModel(TIMES, Y, dose=1.0, error_model="additive")
    with pytest.raises(TypeError):
        iv(TIMES, Y, dose=1.0, error_model=3)
    m = iv(np.array(TIMES), tuple(Y), dose=100)
    with pytest.raises(TypeError):
        m.nll("1234")
    assert m.nll(np.array([1.0, 10.0, 20.0, 0.5])) == m.nll([1, 10, 20, 0.5])

    pop = kv.OneCompartmentOralPkNlmeModel
    with pytest.raises(ValueError) as err:
        pop([1.0], [1.0], [0], 2**62, dose=1.0)
    assert str(err.value) == "Validation error: n_subjects must be <= 1000000"
    with pytest.raises(ValueError, match=r"^Validation error: n_subjects must be > 0$"):
        pop([1.0], [1.0], [0], 0, dose=1.0)
    with pytest.raises(ValueError, match=r"^Validation error: times must be non-empty$"):
        pop([], [], [], 1, dose=1.0)
    with pytest.raises(ValueError, match=r"^Validation error: times/y/subject_idx length mismatch: 3, 3, 2$"):
        pop([1, 2, 3], [1, 2, 3], [0, 1], 2, dose=1.0)
    with pytest.raises(ValueError, match=r"^Validation error: subject_idx must be in \[0, n_subjects\)$"):
        pop([1.0], [1.0], [2], 2, dose=1.0)
    with pytest.raises(ValueError, match=r"^Invalid lloq_policy"):
        pop([], [], [], 0, dose=1.0, lloq_policy="bad")
    with pytest.raises((TypeError, OverflowError)):
        pop([1.0], [1.0], [-1], 1, dose=1.0)
    with pytest.raises(TypeError):
        pop("1", [1.0], [0], 1, dose=1.0)
    p = pop([1.0, 2.0], [1.0, 0.0], [0, 1], 2, dose=1.0, lloq=0.0, lloq_policy="CENSORED")
    with pytest.raises(ValueError) as err:
        p.nll([1.0] * 11)
    assert str(err.value) == "NLL computation failed: Validation error: expected 12 parameters, got 11"
    x = p.suggested_init()
    x[4] = 0.0
    with pytest.raises(ValueError) as err:
        p.grad_nll(x)
    assert str(err.value) == "Gradient computation failed: Validation error: population/omega params must be finite and > 0"
    x = p.suggested_init()
    x[7] = math.nan  # random effects are not checked
    assert math.isnan(p.nll(x))
