"""Fits that must reach the minimum: stiff workspaces (per-bin parameters of widths 1e-1 to
1e-5 beside width-1 nuisance parameters and free normalisations far from 1), wide boxes and
kinks, against pyhf (scipy, tolerance 1e-10) and MIGRAD on korvalis' own function. Every
verdict `converged` is checked against an independent estimate of the distance to the
minimum, g^T H^-1 g over the parameters not held at a bound, with H by central differences
of the gradient. Whether a peer reaches these minima depends on its version and even on the
CPU (scipy's SLSQP stops at once on one of them where OpenBLAS takes its generic kernels):
the reference is the best peer that reached, never one assumed to."""

import json
import math
import random

import numpy as np
import pytest

import korvalis._core as core
from conftest import pyhf_first_reached, pyhf_outcomes

pyhf = pytest.importorskip("pyhf")
iminuit = pytest.importorskip("iminuit")

CODES = {"normsys": {"interpcode": "code4"}, "histosys": {"interpcode": "code4p"}}


def stiff_workspace(rel, norm_scale=1.0, fixed=(), seed=3, n_channels=2, n_bins=3):
    """Signal (mu), a background with a free normalisation whose nominal is scaled by
    norm_scale (so its best fit is near 1 / norm_scale), a background with a ShapeSys, all
    backgrounds with StatError and lumi; per-bin widths rel times the yields."""
    rng = random.Random(seed)
    channels, observations = [], []
    for c in range(n_channels):
        samples, total = [], [0.0] * n_bins
        for s in range(3):
            nominal = [rng.uniform(5.0, 50.0) * (0.3 if s == 0 else 1.0) for _ in range(n_bins)]
            total = [t + v for t, v in zip(total, nominal)]
            mods = []
            if s == 0:
                mods.append({"name": "mu", "type": "normfactor", "data": None})
            for k in rng.sample(range(6), 2):
                if k % 2 == 0:
                    data = {"hi": 1 + rng.uniform(0.02, 0.1), "lo": 1 - rng.uniform(0.02, 0.1)}
                    mods.append({"name": "sys%d" % k, "type": "normsys", "data": data})
                else:
                    data = {"hi_data": [v * (1 + rng.uniform(0.01, 0.08)) for v in nominal],
                            "lo_data": [v * (1 - rng.uniform(0.01, 0.08)) for v in nominal]}
                    mods.append({"name": "sys%d" % k, "type": "histosys", "data": data})
            if s >= 1:
                mods.append({"name": "staterror_ch%d" % c, "type": "staterror", "data": [v * rel for v in nominal]})
                mods.append({"name": "lumi", "type": "lumi", "data": None})
            if s == 2:
                mods.append({"name": "shape_ch%d" % c, "type": "shapesys", "data": [v * rel for v in nominal]})
            if s == 1:
                mods.append({"name": "bkgnorm", "type": "normfactor", "data": None})
                # Histosys templates scale with the nominal.
                for mod in mods:
                    if mod["type"] == "histosys":
                        mod["data"] = {key: [v * norm_scale for v in vals] for key, vals in mod["data"].items()}
                nominal = [v * norm_scale for v in nominal]
            samples.append({"name": "s%d" % s, "data": nominal, "modifiers": mods})
        channels.append({"name": "ch%d" % c, "samples": samples})
        observations.append({"name": "ch%d" % c, "data": [float(round(t * rng.uniform(0.85, 1.2))) for t in total]})
    parameters = [
        {"name": "lumi", "auxdata": [1.0], "sigmas": [0.02], "bounds": [[0.5, 1.5]], "inits": [1.0]},
        {"name": "bkgnorm", "bounds": [[0.0, 1e4]], "inits": [1.0]},
    ]
    for name, value in fixed:
        entry = next((p for p in parameters if p["name"] == name), None)
        if entry is None:
            entry = {"name": name}
            parameters.append(entry)
        entry.update({"fixed": True, "inits": [value]})
    return {"channels": channels, "observations": observations, "version": "1.0.0",
            "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": parameters}}]}


def both(ws):
    model = core.HistFactoryModel.from_workspace(json.dumps(ws))
    pyhf.set_backend("numpy", pyhf.optimize.scipy_optimizer(tolerance=1e-10))
    pws = pyhf.Workspace(ws)
    pm = pws.model(modifier_settings=CODES)
    return model, pm, pws.data(pm)


def to_korvalis_order(model, pm, pyhf_pars):
    """A pyhf parameter vector in korvalis' order (matched by name)."""
    by_name = {}
    for name in pm.config.par_order:
        sl = pm.config.par_slice(name)
        values = list(np.asarray(pyhf_pars)[sl])
        if len(values) == 1 and name in model.parameter_names():
            by_name[name] = values[0]
        for i, v in enumerate(values):
            by_name["%s[%d]" % (name, i)] = v
    return [float(by_name[n]) for n in model.parameter_names()]


def independent_edm(model, x, widths):
    """g_F^T H_FF^-1 g_F at x over the parameters that are neither fixed nor held at a
    bound by their gradient; H by central differences of grad_nll with steps of 1e-3 of
    each parameter's width."""
    bounds = model.suggested_bounds()
    g = np.asarray(model.grad_nll(x))
    free = []
    for i, (lo, hi) in enumerate(bounds):
        if lo == hi:
            continue
        if (x[i] <= lo + 1e-12 * max(1.0, abs(lo)) and g[i] > 0) or (x[i] >= hi - 1e-12 * max(1.0, abs(hi)) and g[i] < 0):
            continue
        free.append(i)
    n = len(free)
    h = np.zeros((n, n))
    for col, i in enumerate(free):
        step = 1e-3 * widths[i]
        up, down = list(x), list(x)
        up[i] += step
        down[i] -= step
        h[:, col] = (np.asarray(model.grad_nll(up))[free] - np.asarray(model.grad_nll(down))[free]) / (2 * step)
    h = 0.5 * (h + h.T)
    gf = g[free]
    return float(gf @ np.linalg.solve(h, gf))


def natural_widths(model, fit):
    return [u if u > 0 and math.isfinite(u) else 1.0 for u in fit.uncertainties]


def twice_nll_noise(model, x, widths, n=16):
    """Spread of 2 NLL over points 1e-6 widths from x (parameters away from their bounds
    only), where the change of a smooth function is below 1e-10: what remains is the
    rounding of the NLL itself. Poisson constraints with tau up to 1e10 add terms of order
    tau that cancel, so for widths of 1e-4 and below this noise reaches 1e-6 and a peer can
    land on a point that merely rounds lower."""
    rng = np.random.default_rng(3)
    bounds = model.suggested_bounds()
    movable = np.array([0.0 if (x[i] - lo < 1e-6 * widths[i] or hi - x[i] < 1e-6 * widths[i]) else 1.0
                        for i, (lo, hi) in enumerate(bounds)])
    step = 1e-6 * np.asarray(widths) * movable
    values = [2.0 * model.nll(list(np.asarray(x) + step * rng.choice([-1.0, 1.0], len(x)))) for _ in range(n)]
    return max(values) - min(values)


def migrad_minimum(model, start, tol=0.1):
    """MIGRAD (strategy 2) on 2 NLL from start: (2 NLL at its end, its point, valid). The
    EDM goal is 2e-3 * tol; MINUIT's default tol = 0.1 leaves up to 2e-4 above the minimum."""
    m = iminuit.Minuit(lambda x: 2.0 * model.nll(list(x)), np.asarray(start, dtype=float),
                       grad=lambda x: 2.0 * np.asarray(model.grad_nll(list(x))))
    m.errordef = iminuit.Minuit.LEAST_SQUARES
    bounds = model.suggested_bounds()
    m.limits = bounds
    for i, (lo, hi) in enumerate(bounds):
        if lo == hi:
            m.fixed[i] = True
    m.strategy = 2
    m.tol = tol
    m.migrad(ncall=100000)
    return 2.0 * model.nll(list(m.values)), list(m.values), m.valid


def migrad_twice_nll(model, start):
    return migrad_minimum(model, start)[0]


STIFF_CASES = [
    # rel, norm_scale, start, fixed parameters. With the pinned versions pyhf reaches the
    # minimum of rel1e-1, rel1e-3, rel1e-3-norm-x1e-3 and (on most CPUs) the fixed-near-bounds
    # case, stops well above it on rel1e-5 and norm-x1e3, and fails at once from the bounds.
    pytest.param(1e-1, 1.0, "init", (), id="rel1e-1"),
    pytest.param(1e-3, 1.0, "init", (), id="rel1e-3"),
    pytest.param(1e-5, 1.0, "init", (), id="rel1e-5"),
    pytest.param(1e-3, 1e-3, "init", (), id="rel1e-3-norm-x1e-3"),
    pytest.param(1e-3, 1e3, "init", (), id="rel1e-3-norm-x1e3"),
    pytest.param(1e-4, 1.0, "bounds", (), id="rel1e-4-start-at-bounds"),
    pytest.param(1e-2, 1.0, "near-bounds", (("sys0", 0.5), ("lumi", 1.0)), id="rel1e-2-fixed-near-bounds"),
]


def start_point(model, how):
    init = model.suggested_init()
    if how == "init":
        return init
    bounds = model.suggested_bounds()
    rng = random.Random(11)
    out = []
    for x0, (lo, hi) in zip(init, bounds):
        if lo == hi:
            out.append(lo)
        elif how == "bounds":
            out.append(lo if rng.random() < 0.5 else min(hi, max(lo, 3.0 * max(abs(x0), 1.0))))
        else:
            out.append(lo + 1e-6 * (min(hi, 10.0) - lo))
    return out


def pyhf_minimum(model, pm, data, x0):
    """pyhf's fit (scipy's SLSQP) from x0 (korvalis order): (korvalis' 2 NLL at pyhf's best
    fit, that point in korvalis order), or None when the fit raises (scipy reports a
    failure)."""
    names = model.parameter_names()
    init = np.asarray(pm.config.suggested_init(), dtype=float)
    for name in pm.config.par_order:
        sl = pm.config.par_slice(name)
        for k, j in enumerate(range(sl.start, sl.stop)):
            key = name if (sl.stop - sl.start == 1 and name in names) else "%s[%d]" % (name, k)
            init[j] = x0[names.index(key)]
    try:
        best = pyhf.infer.mle.fit(data, pm, init_pars=list(init))
    except Exception:
        return None
    point = to_korvalis_order(model, pm, best)
    return 2.0 * model.nll(point), point


@pytest.mark.parametrize("rel,norm_scale,start,fixed", STIFF_CASES)
def test_stiff_workspaces_reach_the_best_minimum(rel, norm_scale, start, fixed, oracle):
    ws = stiff_workspace(rel, norm_scale, fixed)
    model, pm, data = both(ws)
    x0 = start_point(model, start)
    fit = core.fit(model, init_pars=x0)
    assert fit.converged, fit.termination_reason
    assert fit.termination_reason.endswith("Solver converged")
    assert 0.0 <= fit.edm < 1e-6
    widths = natural_widths(model, fit)
    assert independent_edm(model, fit.parameters, widths) < 1e-5
    noise = twice_nll_noise(model, fit.parameters, widths)
    if rel >= 1e-3:
        assert noise < 1e-7

    # The peers from the same start: pyhf, and MIGRAD on the same function with an EDM goal
    # of 2e-7. Whatever each reports, korvalis must not end above where it ended.
    peers = []
    found = pyhf_minimum(model, pm, data, x0)
    peers.append(("pyhf (scipy SLSQP)",) + (found if found else (math.inf, None)) + (found is not None,))
    twice, point, valid = migrad_minimum(model, x0, tol=1e-4)
    peers.append(("MIGRAD", twice, point, valid))
    lowest = min(p[1] for p in peers)
    values = {p[0]: p[1] for p in peers}
    assert fit.twice_nll <= lowest + 1e-6 + noise, (fit.twice_nll, values, noise)

    # A peer reached the minimum when it reported success and its point passes the same
    # independent test as korvalis' own; korvalis lands on the best of those (within 1e-5:
    # SLSQP stops up to some 1e-6 above), and where none did, the checks above stand alone.
    reached = [(name, twice if ok and independent_edm(model, point, widths) < 1e-5 else None, point)
               for name, twice, point, ok in peers]
    name, best, _ = oracle(reached, tie=1e-6 + noise, skip_if_none=False)
    if name is not None:
        assert fit.twice_nll == pytest.approx(best, abs=1e-5 + noise), (name, fit.twice_nll, values)


@pytest.mark.parametrize("n_channels,n_bins,seed", [(2, 325, 3), (5, 130, 7)])
def test_stiff_shapesys_model_of_1300_parameters_converges(n_channels, n_bins, seed):
    # Per-bin ShapeSys of rel 1e-5 (tau = 1e10) on 650 bins. Written as tau g - o ln(tau g)
    # + lnGamma(o + 1), each Poisson constraint cancels terms of 2e11 down to its change,
    # and the noise of 2 NLL (2e-3) stalled the fit with an edm of 1e-4..1e-3.
    model = core.HistFactoryModel.from_workspace(
        json.dumps(stiff_workspace(1e-5, 1.0, seed=seed, n_channels=n_channels, n_bins=n_bins)))
    assert model.dim() > 1300
    fit = core.fit(model)
    assert fit.converged and fit.termination_reason == "Solver converged", fit.termination_reason
    assert 0.0 <= fit.edm < 1e-6
    widths = natural_widths(model, fit)
    assert twice_nll_noise(model, fit.parameters, widths) < 1e-8
    assert independent_edm(model, fit.parameters, widths) < 1e-6


@pytest.mark.parametrize("rel", [1e-1, 1e-3, 1e-5, 1e-7])
def test_shapesys_constraint_value_against_exact_arithmetic(rel):
    # One bin: signal (mu) plus a background with a ShapeSys of width rel * nominal. The NLL
    # in 50-digit arithmetic from the same tau (as the model computes it, (b / sigma)^2):
    #   lam - n ln lam + lnGamma(n + 1) + tau g - tau ln(tau g) + lnGamma(tau + 1).
    # pyhf sums the constraint term as written, whose rounding grows with tau (1e-5 per bin
    # and a bias of the same size at tau = 1e10), so it is an oracle only up to that; where
    # tau is small, the NLL equals pyhf's to 1e-12.
    mpmath = pytest.importorskip("mpmath")
    mpmath.mp.dps = 50
    s_nom, b_nom, n = 6.0, 43.0, 51.0
    sigma = b_nom * rel
    ws = {"channels": [{"name": "c", "samples": [
              {"name": "s", "data": [s_nom], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
              {"name": "b", "data": [b_nom], "modifiers": [{"name": "g", "type": "shapesys", "data": [sigma]}]}]}],
          "observations": [{"name": "c", "data": [n]}], "version": "1.0.0",
          "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}]}
    model, pm, data = both(ws)
    tau = (b_nom / sigma) * (b_nom / sigma)
    names = model.parameter_names()
    for mu, dg in ((1.0, 0.0), (0.3, 3.0), (2.0, -1.0), (1.5, 40.0)):
        g = 1.0 + dg * rel
        x = [0.0, 0.0]
        x[names.index("mu")], x[names.index("g[0]")] = mu, g
        lam = mpmath.mpf(mu) * s_nom + mpmath.mpf(g) * b_nom
        t, tg = mpmath.mpf(tau), mpmath.mpf(tau) * mpmath.mpf(g)
        exact = (lam - n * mpmath.log(lam) + mpmath.loggamma(n + 1) + tg - t * mpmath.log(tg)
                 + mpmath.loggamma(t + 1))
        # (g - 1) - ln g is exact up to the rounding of ln g, some 1e-16 |g - 1|, times tau.
        assert model.nll(x) == pytest.approx(float(exact), rel=1e-14, abs=1e-12 + 4e-16 * tau * abs(g - 1.0)), (mu, g)
        pyhf_nll = -float(pm.logpdf(to_pyhf_order(model, pm, x), data)[0])
        assert model.nll(x) == pytest.approx(pyhf_nll, rel=1e-12, abs=1e-16 * (tau * math.log(tau) + 1.0) * 64)
        # The prepared one-pass gradient against the exact derivative in g.
        grad_g = (mpmath.mpf(b_nom) * (1 - n / lam) + t - t / mpmath.mpf(g))
        assert model.grad_nll(x)[names.index("g[0]")] == pytest.approx(float(grad_g), rel=1e-9, abs=1e-9 * tau * rel)


def to_pyhf_order(model, pm, x):
    names = model.parameter_names()
    out = list(pm.config.suggested_init())
    for name in pm.config.par_order:
        sl = pm.config.par_slice(name)
        for k, j in enumerate(range(sl.start, sl.stop)):
            key = name if (sl.stop - sl.start == 1 and name in names) else "%s[%d]" % (name, k)
            out[j] = x[names.index(key)]
    return out


def test_converged_runs_are_at_a_minimum_from_random_starts():
    # Random starts across the box (per-bin gammas thousands of widths away) on every road
    # that minimises: whatever the outcome, a run that says converged is at a minimum.
    model = core.HistFactoryModel.from_workspace(json.dumps(stiff_workspace(1e-4, 1.0, seed=5)))
    reference = core.fit(model)
    assert reference.converged
    widths = natural_widths(model, reference)
    bounds = model.suggested_bounds()
    rng = random.Random(2)
    roads = [
        ("fit", lambda x: core.fit(model, init_pars=x)),
        ("fit_minimum", lambda x: core.MaximumLikelihoodEstimator().fit_minimum(model, init_pars=x)),
        ("smooth_bounds", lambda x: core.MaximumLikelihoodEstimator(smooth_bounds=True).fit_minimum(model, init_pars=x)),
        ("tol1e-8", lambda x: core.MaximumLikelihoodEstimator(tol=1e-8).fit_minimum(model, init_pars=x)),
    ]
    n_converged = 0
    for _ in range(6):
        x0 = [lo if lo == hi else rng.uniform(max(lo, -3.0), min(hi, 3.0)) for lo, hi in bounds]
        for road, run in roads:
            r = run(x0)
            if not r.converged:
                continue
            n_converged += 1
            edm = independent_edm(model, r.parameters, widths)
            assert edm < 1e-5, (road, edm, r.termination_reason if hasattr(r, "termination_reason") else r.message)
            assert 2.0 * r.nll == pytest.approx(reference.twice_nll, abs=1e-5), road
    assert n_converged >= 18


@pytest.mark.parametrize("rel", [1e-1, 1e-3])
def test_hypotest_cls_equals_pyhf_where_pyhf_reaches_the_minima(rel, oracle):
    # pyhf with scipy's optimiser, or with MINUIT's where scipy's stops short or fails.
    model, pm, data = both(stiff_workspace(rel, 1.0, seed=4, n_channels=1, n_bins=3))
    name, twice, _ = oracle(pyhf_outcomes(lambda: pyhf.infer.mle.fit(data, pm, return_fitted_val=True)), tie=1e-6)
    assert core.fit(model).twice_nll == pytest.approx(twice, abs=1e-6), name
    for mu in (0.5, 2.0):
        ours = core.hypotest(mu, model)
        name, theirs = pyhf_first_reached(lambda: float(pyhf.infer.hypotest(mu, data, pm, test_stat="qtilde")))
        oracle.record(name)
        assert ours == pytest.approx(theirs, abs=1e-5), (mu, name)


def test_smooth_bounds_reaches_the_minimum_near_a_bound(oracle):
    # From mu = 0 the logistic map flattens at the bound, and the gradient test in the
    # unbounded coordinates used to call mu = 1e-11 a minimum.
    ws = pyhf.simplemodels.uncorrelated_background([5.0, 10.0], [50.0, 60.0], [5.0, 12.0])
    spec = {"channels": ws.spec["channels"], "version": "1.0.0",
            "observations": [{"name": "singlechannel", "data": [55.0, 70.0]}],
            "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}]}
    model, pm, data = both(spec)
    name, twice, _ = oracle(pyhf_outcomes(lambda: pyhf.infer.mle.fit(data, pm, return_fitted_val=True)), tie=1e-7)
    for start in ([0.0, 1.0, 1.0], [10.0, 1e-10, 10.0], [0.0, 10.0, 1e-10]):
        r = core.MaximumLikelihoodEstimator(smooth_bounds=True).fit_minimum(model, init_pars=start)
        assert r.converged, (start, r.message)
        assert 2.0 * r.nll == pytest.approx(float(twice), abs=1e-6), start
        assert r.message == "smooth-bounds: Solver converged"


def test_one_parameter_on_a_wide_box_finds_the_minimum_off_the_yield_floor():
    # 5 expected, 45 observed: mu = 9. On [-1e30, 1e30] the whole-box search settled on
    # the flat region where the yield is floored, far below zero.
    ws = {"channels": [{"name": "c", "samples": [{"name": "s", "data": [5.0],
                                                   "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]}]}],
          "observations": [{"name": "c", "data": [45.0]}], "version": "1.0.0",
          "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": [
              {"name": "mu", "bounds": [[-1e30, 1e30]]}]}}]}
    model = core.HistFactoryModel.from_workspace(json.dumps(ws))
    for start in (1.0, 0.0, 100.0, 1e6):
        r = core.fit(model, init_pars=[start])
        assert r.converged, r.termination_reason
        assert r.parameters[0] == pytest.approx(9.0, rel=1e-6), start
        assert r.uncertainties[0] == pytest.approx(3.0 / 5.0 * math.sqrt(5.0), rel=1e-3)


KINK_DOC = {
    "metadata": {"hs3_version": "0.2", "packages": [{"name": "by hand", "version": "1"}]},
    "distributions": [
        {"type": "histfactory_dist", "name": "SR", "axes": [{"name": "x", "min": 0, "max": 3, "nbins": 3}],
         "samples": [
             {"name": "sig", "data": {"contents": [6.0, 9.0, 4.0]},
              "modifiers": [{"type": "normfactor", "name": "mu", "parameter": "mu"}]},
             {"name": "bkg", "data": {"contents": [40.0, 30.0, 20.0]},
              "modifiers": [{"type": "histosys", "name": "jes", "parameter": "alpha_jes",
                             "constraint_name": "jes_constraint",
                             "data": {"hi": {"contents": [52.0, 36.0, 21.0]},
                                      "lo": {"contents": [39.0, 29.5, 19.8]}}},
                            {"type": "normsys", "name": "xs", "parameter": "alpha_xs",
                             "data": {"hi": 1.05, "lo": 0.9}}]}]},
        {"type": "gaussian_dist", "name": "jes_constraint", "x": "alpha_jes", "mean": "nom_alpha_jes", "sigma": 1},
        {"type": "gaussian_dist", "name": "xs_constraint", "x": "alpha_xs", "mean": "nom_alpha_xs", "sigma": 1},
    ],
    "data": [{"name": "obs", "type": "binned", "axes": [{"name": "x", "min": 0, "max": 3, "nbins": 3}],
              "contents": [50.0, 40.0, 23.0]}],
    "domains": [{"name": "d", "type": "product_domain", "axes": [
        {"name": "alpha_jes", "min": -5, "max": 5}, {"name": "alpha_xs", "min": -5, "max": 5},
        {"name": "mu", "min": 0, "max": 10}]}],
    "parameter_points": [{"name": "default_values", "parameters": [
        {"name": "mu", "value": 1.0}, {"name": "nom_alpha_jes", "value": 0.0}, {"name": "nom_alpha_xs", "value": 0.0}]}],
    "analyses": [{"name": "a", "likelihood": "L", "parameters_of_interest": ["mu"], "domains": ["d"]}],
    "likelihoods": [{"name": "L", "distributions": ["SR", "jes_constraint", "xs_constraint"], "data": ["obs"]}],
}


@pytest.mark.parametrize("templates,observed", [
    # The minimum just beside the kink, which the start sits on.
    (None, None),
    # Both templates above the nominal and data below it: the yield rises on both sides of
    # alpha = 0, so the minimum is the kink itself, where the gradient is not zero.
    (([44.0, 33.0, 22.0], [43.0, 32.0, 21.5]), [38.0, 28.0, 19.0]),
    # Both templates below the nominal and data below it: the yield falls on either side,
    # a ridge at alpha = 0 parts a minimum on each side; from alpha = 0 the run went up the
    # hi side (2 NLL 19.3793) while the lo side, which falls faster, holds 19.2254.
    (([37.0, 28.0, 19.0], [34.0, 25.5, 17.5]), [36.0, 27.0, 18.0]),
], ids=["beside", "on", "ridge"])
def test_fit_at_a_piecewise_linear_kink_reaches_the_minimum(templates, observed):
    # HistoSys code 0 (piecewise linear in alpha, the slope changing at 0). The reference
    # minimises the same function with scipy on each side of the kink, from several starts.
    scipy_optimize = pytest.importorskip("scipy.optimize")
    doc = json.loads(json.dumps(KINK_DOC))
    if templates:
        hi, lo = templates
        doc["distributions"][0]["samples"][1]["modifiers"][0]["data"] = {"hi": {"contents": hi},
                                                                        "lo": {"contents": lo}}
        doc["data"][0]["contents"] = observed
    model = core.HistFactoryModel.from_hs3(json.dumps(doc))
    names = model.parameter_names()

    def point(mu, jes, xs):
        x = list(model.suggested_init())
        x[names.index("mu")], x[names.index("alpha_jes")], x[names.index("alpha_xs")] = mu, jes, xs
        return x

    best = math.inf
    for side in ((-5.0, 0.0), (0.0, 5.0)):
        b = list(model.suggested_bounds())
        b[names.index("alpha_jes")] = side
        for mu, xs in ((1.0, 0.0), (2.0, 0.5), (0.5, -0.5)):
            x0 = point(mu, 0.5 * (side[0] + side[1]) / 5.0, xs)
            res = scipy_optimize.minimize(lambda x: model.nll(list(x)), x0,
                                          jac=lambda x: np.asarray(model.grad_nll(list(x))), bounds=b,
                                          method="L-BFGS-B", options={"ftol": 1e-15, "gtol": 1e-12})
            best = min(best, 2.0 * res.fun)
    for x0 in (model.suggested_init(), point(0.0, 0.0, 0.0), point(3.0, -1.0, 1.0)):
        r = core.fit(model, init_pars=x0)
        assert r.converged, r.termination_reason
        assert r.twice_nll <= best + 1e-6, (r.twice_nll, best)
        assert r.edm < 1e-6


def test_smooth_bounds_against_migrad_on_random_bounded_problems():
    # Random two-bin problems (yields up to 1e4, so some are steep) from random starts in
    # the box: the smooth-bounds road used to end above scipy's minimum, often saying
    # "Solver converged", or to stop at once on a non-finite trial point. The reference is
    # MIGRAD (strategy 2) from the model's start and from the same start.
    rng = random.Random(17)
    n_converged = 0
    for _ in range(40):
        scale = 10.0 ** rng.uniform(0, 4)
        sig = [rng.uniform(0.05, 0.3) * scale for _ in range(2)]
        bkg = [rng.uniform(0.5, 1.5) * scale for _ in range(2)]
        unc = [b * rng.uniform(0.01, 0.3) for b in bkg]
        obs = [float(round(b + s * rng.uniform(0.0, 2.0))) for b, s in zip(bkg, sig)]
        spec = {"channels": [{"name": "singlechannel", "samples": [
                    {"name": "signal", "data": sig, "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
                    {"name": "background", "data": bkg,
                     "modifiers": [{"name": "uncorr_bkguncrt", "type": "shapesys", "data": unc}]}]}],
                "version": "1.0.0",
                "observations": [{"name": "singlechannel", "data": obs}],
                "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}]}
        model = core.HistFactoryModel.from_workspace(json.dumps(spec))
        bounds = model.suggested_bounds()
        start = [rng.uniform(lo, min(hi, 5.0)) for lo, hi in bounds]
        best = 0.5 * min(migrad_twice_nll(model, x0) for x0 in (model.suggested_init(), start))
        r = core.MaximumLikelihoodEstimator(smooth_bounds=True).fit_minimum(model, init_pars=start)
        if r.converged:
            n_converged += 1
            assert r.nll <= best + 5e-7, (r.message, r.nll, best)
    assert n_converged == 40


def test_fits_do_not_depend_on_the_number_of_threads():
    # The Newton check and the full fit spread the Hessian's gradients over the pool; the
    # pool is sized once per process, so each count runs in a process of its own.
    import subprocess
    import sys

    script = (
        "import json, sys, korvalis._core as core\n"
        "core.set_threads(int(sys.argv[1]))\n"
        "m = core.HistFactoryModel.from_workspace(sys.stdin.read())\n"
        "r = core.fit(m)\n"
        "q = core.MaximumLikelihoodEstimator().fit_minimum(m)\n"
        "print(repr((r.parameters, r.uncertainties, r.twice_nll, r.edm, q.parameters, q.nll, q.n_gev)))\n"
    )
    text = json.dumps(stiff_workspace(1e-3, 1.0, seed=8))
    outputs = {subprocess.run([sys.executable, "-c", script, str(t)], input=text, capture_output=True, text=True,
                              check=True).stdout for t in (1, 3)}
    assert len(outputs) == 1


@pytest.mark.parametrize("rel", [1e-1, 1e-3, 1e-5, 1e-7])
def test_gamma_constraint_value_and_fit_at_small_uncertainty(rel):
    # A normfactor-scaled background tied to a Gamma constraint of relative uncertainty rel:
    # shape tau + 1 and scale 1/tau with tau = 1/rel^2, the term tau g - tau ln g +
    # ln(1/tau)(tau + 1) + lnGamma(tau + 1). At rel 1e-5 the written-out terms are 2e11 and
    # their sum is rounding; the centred form keeps the digits, so the fit converges.
    mpmath = pytest.importorskip("mpmath")
    mpmath.mp.dps = 50
    s_nom, b_nom, n = 6.0, 43.0, 51.0
    ws = {"channels": [{"name": "c", "samples": [
              {"name": "s", "data": [s_nom], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
              {"name": "b", "data": [b_nom], "modifiers": [{"name": "g", "type": "normfactor", "data": None}]}]}],
          "observations": [{"name": "c", "data": [n]}], "version": "1.0.0",
          "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": [
              {"name": "g", "bounds": [[1e-3, 5.0]], "inits": [1.0],
               "constraint": {"type": "Gamma", "rel_uncertainty": rel}}]}}]}
    model = core.HistFactoryModel.from_workspace(json.dumps(ws))
    names = model.parameter_names()
    tau = 1.0 / (rel * rel)
    t = mpmath.mpf(tau)
    for mu, dg in ((1.0, 0.0), (0.3, 3.0), (2.0, -1.0), (1.5, 40.0)):
        g = 1.0 + dg * rel
        x = [0.0, 0.0]
        x[names.index("mu")], x[names.index("g")] = mu, g
        lam = mpmath.mpf(mu) * s_nom + mpmath.mpf(g) * b_nom
        exact = (lam - n * mpmath.log(lam) + mpmath.loggamma(n + 1)
                 + t * mpmath.mpf(g) - t * mpmath.log(mpmath.mpf(g)) - mpmath.log(t) * (t + 1) + mpmath.loggamma(t + 1))
        assert model.nll(x) == pytest.approx(float(exact), rel=1e-14, abs=1e-12 + 4e-16 * tau * abs(g - 1.0)), (mu, g)
        grad_g = mpmath.mpf(b_nom) * (1 - n / lam) + t - t / mpmath.mpf(g)
        assert model.grad_nll(x)[names.index("g")] == pytest.approx(float(grad_g), rel=1e-9, abs=1e-9 * tau * rel)
    fit = core.fit(model)
    assert fit.converged and 0.0 <= fit.edm < 1e-6, (fit.termination_reason, fit.edm)
    # The minimum in closed form: d/dg = 0 and d/dmu = 0 give lam = n and g = 1 exactly
    # (the constraint's mode), so mu = (n - b) / s.
    # An edm below 1e-6 leaves each parameter within some 1e-3 of its width (rel for g).
    assert fit.parameters[names.index("g")] == pytest.approx(1.0, abs=1e-3 * rel)
    assert fit.parameters[names.index("mu")] == pytest.approx((n - b_nom) / s_nom, abs=1e-3 * math.sqrt(n) / s_nom)
