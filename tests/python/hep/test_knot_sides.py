"""Fits of binned models whose NLL has many knots that part basins: HistoSys read as piecewise
linear (code 0) with both variations on the side of the nominal that the data pull the
yield to, in about half of their bins (along such a parameter the value falls away from 0 on
both sides, and its constraint closes a basin on each), and NormSys read as piecewise
exponential (code 1), some with lo and hi on one side of 1. The documents are HS3 (which
reads with those codes) with a pyhf twin of the same numbers.

The fit must end at or below the best of pyhf's SLSQP on the twin (codes 1 and 0), MIGRAD on
korvalis' own NLL and gradient from the same start, and a small multistart over knot sides
(scipy's L-BFGS-B with every knotted parameter confined to one side), with no single move
of one parameter to the other side of its knot lowering the value at the end; the profile
scan's conditional fits are never below its free fit."""

import json
import math
import random

import numpy as np
import pytest

import korvalis._core as core
from hs3_documents import hs3_document

pyhf = pytest.importorskip("pyhf")
iminuit = pytest.importorskip("iminuit")
scipy_optimize = pytest.importorskip("scipy.optimize")
scipy_stats = pytest.importorskip("scipy.stats")

CODES = {"normsys": {"interpcode": "code1"}, "histosys": {"interpcode": "code0"}}
N_BINS = 5
SEEDS = (3, 4, 5, 6)


def ridged(seed, n_channels=3, n_shapes=14, n_norms=4):
    """(HS3 document, pyhf workspace) of one generated model."""
    rng = random.Random(seed)
    pairs = [(c, b) for c in range(n_channels) for b in range(2)]
    shapes, norms = {}, {}
    for k in range(n_shapes):
        for pair in rng.sample(pairs, rng.choice((2, 3))):
            shapes.setdefault(pair, []).append("shape%02d" % k)
    for k in range(n_norms):
        for pair in rng.sample(pairs, 2):
            norms.setdefault(pair, []).append("norm%d" % k)
    dists, channels, observations, data = [], [], [], []
    for c in range(n_channels):
        sig = [rng.uniform(3.0, 9.0) for _ in range(N_BINS)]
        bkgs = [[rng.uniform(15.0, 60.0) for _ in range(N_BINS)] for _ in range(2)]
        total = [s + b0 + b1 for s, b0, b1 in zip(sig, *bkgs)]
        observed = [float(round(t * rng.uniform(0.8, 1.25))) for t in total]
        pull = [1.0 if o > t else -1.0 for o, t in zip(observed, total)]
        hs3_samples = [{"name": "sig", "data": {"contents": sig},
                        "modifiers": [{"type": "normfactor", "name": "mu", "parameter": "mu"}]}]
        pyhf_samples = [{"name": "sig", "data": sig,
                         "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]}]
        for b, nominal in enumerate(bkgs):
            hs3_mods, pyhf_mods = [], []
            for name in shapes.get((c, b), []):
                lo, hi = [], []
                for v, side in zip(nominal, pull):
                    up, down = rng.uniform(0.02, 0.1), rng.uniform(0.02, 0.1)
                    if rng.random() < 0.5:  # both variations on the side the data pull to
                        hi.append(v * (1.0 + side * up))
                        lo.append(v * (1.0 + side * (down + 0.01)))
                    else:
                        hi.append(v * (1.0 + up))
                        lo.append(v * (1.0 - down))
                hs3_mods.append({"type": "histosys", "name": name, "parameter": "alpha_" + name,
                                 "constraint_name": name + "_constraint",
                                 "data": {"hi": {"contents": hi}, "lo": {"contents": lo}}})
                pyhf_mods.append({"name": name, "type": "histosys", "data": {"hi_data": hi, "lo_data": lo}})
            for k, name in enumerate(norms.get((c, b), [])):
                if k % 2:  # lo and hi on one side of 1
                    hi, lo = 1.0 + rng.uniform(0.06, 0.12), 1.0 + rng.uniform(0.01, 0.04)
                else:
                    hi, lo = 1.0 + rng.uniform(0.03, 0.1), 1.0 - rng.uniform(0.03, 0.1)
                hs3_mods.append({"type": "normsys", "name": name, "parameter": "alpha_" + name,
                                 "constraint_name": name + "_constraint", "data": {"hi": hi, "lo": lo}})
                pyhf_mods.append({"name": name, "type": "normsys", "data": {"hi": hi, "lo": lo}})
            hs3_samples.append({"name": "bkg%d" % b, "data": {"contents": nominal}, "modifiers": hs3_mods})
            pyhf_samples.append({"name": "bkg%d" % b, "data": nominal, "modifiers": pyhf_mods})
        axes = [{"name": "x", "min": 0, "max": N_BINS, "nbins": N_BINS}]
        dists.append({"type": "histfactory_dist", "name": "ch%d" % c, "axes": axes, "samples": hs3_samples})
        data.append({"name": "obs_ch%d" % c, "type": "binned", "axes": axes, "contents": observed})
        channels.append({"name": "ch%d" % c, "samples": pyhf_samples})
        observations.append({"name": "ch%d" % c, "data": observed})
    alphas = sorted({m["parameter"] for d in dists for s in d["samples"] for m in s["modifiers"]
                     if m["type"] != "normfactor"})
    doc = hs3_document(dists, data, alphas)
    ws = {"channels": channels, "observations": observations, "version": "1.0.0",
          "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}]}
    return doc, ws


@pytest.fixture(scope="module", params=SEEDS)
def case(request):
    doc, ws = ridged(request.param)
    model = core.HistFactoryModel.from_hs3(json.dumps(doc))
    pyhf.set_backend("numpy", pyhf.optimize.scipy_optimizer(tolerance=1e-10))
    w = pyhf.Workspace(ws)
    pm = w.model(modifier_settings=CODES)
    names = model.parameter_names()
    index = [names.index("mu" if p == "mu" else "alpha_" + p) for p in pm.config.par_order]
    return request.param, model, pm, w.data(pm), index


def knotted(model):
    return [i for i, n in enumerate(model.parameter_names()) if n.startswith("alpha_")]


def twice(model, x):
    return 2.0 * model.nll(list(x))


def best_cross_knot_move(model, x):
    """The lowest 2 NLL reached by moving one knotted parameter to the other side of its knot
    (0), the others held: a bounded scalar search on that piece."""
    best = math.inf
    for i in knotted(model):
        sides = [(-5.0, 0.0), (0.0, 5.0)] if x[i] == 0.0 else [(-5.0, 0.0) if x[i] > 0.0 else (0.0, 5.0)]
        for a, b in sides:
            def along(t, i=i):
                y = list(x)
                y[i] = t
                return model.nll(y)
            r = scipy_optimize.minimize_scalar(along, bounds=(a, b), method="bounded", options={"xatol": 1e-7})
            best = min(best, 2.0 * r.fun)
    return best


def peers(model, pm, data, index):
    """2 NLL of each peer's minimum, on korvalis' NLL at the peer's point."""
    out = {}
    pyhf.set_backend("numpy", pyhf.optimize.scipy_optimizer(tolerance=1e-10))
    try:
        best = pyhf.infer.mle.fit(data, pm)
        x = list(model.suggested_init())
        for k, i in enumerate(index):
            x[i] = float(best[k])
        out["pyhf SLSQP"] = twice(model, x)
    except pyhf.exceptions.FailedMinimization as failure:
        out["pyhf SLSQP (failed)"] = float(failure.result.fun)
    m = iminuit.Minuit(lambda x: model.nll(list(x)), model.suggested_init(),
                       grad=lambda x: np.asarray(model.grad_nll(list(x))))
    m.errordef = 0.5
    m.limits = model.suggested_bounds()
    m.strategy = 1
    m.migrad()
    out["MIGRAD"] = twice(model, m.values)
    rng = random.Random(1)
    ks = knotted(model)
    for start in range(4):
        bounds = list(model.suggested_bounds())
        x0 = list(model.suggested_init())
        for i in ks:
            side = rng.choice((-1.0, 1.0))
            bounds[i] = (0.0, 5.0) if side > 0 else (-5.0, 0.0)
            x0[i] = 0.3 * side
        r = scipy_optimize.minimize(lambda x: model.nll(list(x)), x0, jac=lambda x: np.asarray(model.grad_nll(list(x))),
                                    bounds=bounds, method="L-BFGS-B",
                                    options={"ftol": 1e-15, "gtol": 1e-10, "maxiter": 5000})
        out["sides %d" % start] = 2.0 * r.fun
    return out


def test_twin_is_the_same_likelihood(case):
    _, model, pm, data, index = case
    rng = np.random.default_rng(2)
    for _ in range(3):
        x = [lo + (hi - lo) * rng.uniform(0.3, 0.7) for lo, hi in model.suggested_bounds()]
        theirs = -2.0 * float(pm.logpdf(np.array([x[i] for i in index]), data)[0])
        assert twice(model, x) == pytest.approx(theirs, rel=1e-12)


def test_fit_ends_at_the_best_minimum_across_knots(case):
    seed, model, pm, data, index = case
    fit = core.fit(model)
    assert fit.converged, fit.termination_reason
    reached = peers(model, pm, data, index)
    assert fit.twice_nll <= min(reached.values()) + 1e-6, (seed, fit.twice_nll, reached)
    # No single parameter moved across its knot does better (beyond the search's tolerance).
    assert best_cross_knot_move(model, fit.parameters) >= fit.twice_nll - 1e-6, seed


def test_profile_scan_is_never_below_its_free_fit(case):
    _, model, _, _, _ = case
    fit = core.fit(model)
    mus = [0.0, 0.25, 0.5, 1.0, 1.5, 2.0, 3.0]
    scan = core.profile_scan(model, mus, return_params=True)
    assert scan["nll_hat"] <= fit.nll + 1e-9
    for p in scan["points"]:
        # Within the fits' tolerance (1e-6) of each other at a point near mu_hat.
        assert p["nll_mu"] >= scan["nll_hat"] - 1e-6, (p["mu"], p["nll_mu"], scan["nll_hat"])
        assert p["converged"], p["mu"]
    # Each point is no higher than where its neighbour's minimum, moved to its mu, lies.
    poi = model.poi_index()
    for p, q in zip(scan["points"], scan["points"][1:]):
        for here, there in ((p, q), (q, p)):
            y = list(there["params"])
            y[poi] = here["mu"]
            assert here["nll_mu"] <= model.nll(y) + 1e-9, (here["mu"], there["mu"])


# Generated models on which the free fit from the nominal start stops in a higher basin than
# a conditional fit reaches (2 NLL 131.042 and 123.802 at the nominal start's end, where a
# scan's free minimum lies at 130.947 and 123.751).
TWO_BASIN_SEEDS = (50, 80)


@pytest.fixture(scope="module", params=TWO_BASIN_SEEDS)
def two_basins(request):
    doc, _ = ridged(request.param, n_channels=3, n_shapes=14, n_norms=2)
    return core.HistFactoryModel.from_hs3(json.dumps(doc))


def test_every_call_reads_one_free_minimum_in_any_order(two_basins):
    model = two_basins
    poi = model.poi_index()
    # The toy test first and fit last: no call may depend on what an earlier one found.
    out = core.hypotest_toys(1.0, model, n_toys=8, seed=1, return_meta=True)
    meta = out[-1] if isinstance(out, tuple) else out
    grids = ([1.0, 0.0], [0.0, 1.0], [0.0, 0.5, 1.0, 2.0], [2.0, 1.0, 0.5, 0.0])
    scans = [core.profile_scan(model, g) for g in grids]
    fit = core.fit(model)
    assert fit.converged, fit.termination_reason
    # The oracle: the lowest value any route reached, a minimum that scipy's L-BFGS-B does not
    # leave downwards.
    lowest = min([fit.nll] + [s["nll_hat"] for s in scans])
    r = scipy_optimize.minimize(lambda x: model.nll(list(x)), fit.parameters,
                                jac=lambda x: np.asarray(model.grad_nll(list(x))),
                                bounds=model.suggested_bounds(), method="L-BFGS-B",
                                options={"ftol": 1e-15, "gtol": 1e-10, "maxiter": 5000})
    assert r.fun >= lowest - 1e-7
    assert fit.nll == pytest.approx(lowest, abs=1e-9)
    q_at = {}
    for grid, scan in zip(grids, scans):
        assert scan["nll_hat"] == pytest.approx(fit.nll, abs=1e-9), grid
        assert scan["mu_hat"] == pytest.approx(fit.parameters[poi], abs=1e-6), grid
        for p in scan["points"]:
            q_at.setdefault(p["mu"], []).append(p["q_mu"])
    for mu, qs in q_at.items():
        assert max(qs) - min(qs) <= 1e-9, (mu, qs)
    assert meta["mu_hat"] == pytest.approx(fit.parameters[poi], abs=1e-6)
    assert meta["q_obs"] == pytest.approx(q_at[1.0][0], abs=1e-9)
    # The asymptotic test's q(1), read back from its CLs+b (q below q_A: CLs+b = 1 - Phi(sqrt(q))).
    _, (clsb, _) = core.hypotest(1.0, model, return_tail_probs=True)
    assert scipy_stats.norm.isf(clsb) ** 2 == pytest.approx(q_at[1.0][0], abs=1e-6)


def upper_and_lower(lower_end):
    """Two piecewise-linear shape variations t1 and t2 that both raise the yield of channel A,
    where the data lie above the nominal, on either side of 0 (more below it than above), and
    that channel B holds equal (there they act against each other): two basins, t1 = t2 > 0
    and the lower t1 = t2 < 0, with no move of one of them alone from one to the other.
    `lower_end` bounds both from below (0 keeps a fit in the upper basin)."""
    axes = [{"name": "x", "min": 0, "max": 1, "nbins": 1}]

    def shape(name, nominal, hi, lo):
        return {"type": "histosys", "name": name, "parameter": "alpha_" + name, "constraint_name": name + "_constraint",
                "data": {"hi": {"contents": [hi]}, "lo": {"contents": [lo]}}}

    mu = {"type": "normfactor", "name": "mu", "parameter": "mu"}
    dists = [
        {"type": "histfactory_dist", "name": "A", "axes": axes, "samples": [
            {"name": "sig", "data": {"contents": [10.0]}, "modifiers": [mu]},
            {"name": "bkg", "data": {"contents": [100.0]},
             "modifiers": [shape("t1", 100.0, 105.0, 107.0), shape("t2", 100.0, 105.0, 107.0)]}]},
        {"type": "histfactory_dist", "name": "B", "axes": axes, "samples": [
            {"name": "bkg", "data": {"contents": [200.0]},
             "modifiers": [shape("t1", 200.0, 240.0, 160.0), shape("t2", 200.0, 160.0, 240.0)]}]},
        {"type": "histfactory_dist", "name": "C", "axes": axes, "samples": [
            {"name": "sig", "data": {"contents": [10.0]}, "modifiers": [mu]},
            {"name": "bkg", "data": {"contents": [50.0]}, "modifiers": []}]},
    ]
    data = [{"name": "obs_" + n, "type": "binned", "axes": axes, "contents": [c]}
            for n, c in (("A", 135.0), ("B", 200.0), ("C", 60.0))]
    doc = hs3_document(dists, data, ["alpha_t1", "alpha_t2"])
    for axis in doc["domains"][0]["axes"]:
        if axis["name"].startswith("alpha_"):
            axis["min"] = lower_end
    return core.HistFactoryModel.from_hs3(json.dumps(doc))


def scipy_minimum(model, starts, held=None):
    """The lowest end of scipy's L-BFGS-B over `starts`, with parameter `held` = (index, value)
    held there: (2 NLL, point)."""
    bounds = list(model.suggested_bounds())
    if held is not None:
        bounds[held[0]] = (held[1], held[1])
    best = None
    for x0 in starts:
        x0 = list(x0)
        if held is not None:
            x0[held[0]] = held[1]
        r = scipy_optimize.minimize(lambda x: model.nll(list(x)), x0,
                                    jac=lambda x: np.asarray(model.grad_nll(list(x))), bounds=bounds,
                                    method="L-BFGS-B", options={"ftol": 1e-15, "gtol": 1e-10, "maxiter": 5000})
        if best is None or r.fun < best[0]:
            best = (r.fun, list(r.x))
    return 2.0 * best[0], best[1]


def crossings(values, twice_delta, level):
    """The values where the profile crosses `level`, linear between grid points."""
    out = []
    for (a, fa), (b, fb) in zip(zip(values, twice_delta), zip(values[1:], twice_delta[1:])):
        if (fa - level) * (fb - level) < 0.0:
            out.append(a + (level - fa) * (b - a) / (fb - fa))
    return out


@pytest.mark.parametrize("name", ["mu", "alpha_t1"])
def test_profile_interval_is_measured_from_the_lowest_minimum_in_any_order(name):
    model = upper_and_lower(-5.0)
    names = model.parameter_names()
    k = names.index(name)
    # A fit result of the same parameters in the upper basin, as a user may hold one.
    upper = core.fit(upper_and_lower(0.0))
    assert upper.converged and all(x >= 0.0 for n, x in zip(names, upper.parameters) if n.startswith("alpha_"))
    starts = []
    for sign in (-1.0, 1.0):
        x0 = list(model.suggested_init())
        for i, n in enumerate(names):
            if n.startswith("alpha_"):
                x0[i] = 0.5 * sign
        starts.append(x0)
    twice_hat, lowest = scipy_minimum(model, starts)
    assert twice_hat < 2.0 * upper.nll - 0.2
    level = 3.841
    # The interval before and after a scan of the POI: neither call reads what the other found.
    grid = [i * 0.01 for i in range(401)]
    first = core.profile_ci_py(model, upper, param_idx=k)
    scan = core.profile_scan(model, grid)
    second = core.profile_ci_py(model, upper, param_idx=k)
    assert 2.0 * scan["nll_hat"] == pytest.approx(twice_hat, abs=1e-7)
    if name == "mu":
        profile = [2.0 * (p["nll_mu"] - scan["nll_hat"]) for p in scan["points"]]
        # The POI's range starts at 0: an end inside the level there is that bound.
        ends = crossings(grid, profile, level)
    else:
        def excess(v):
            return scipy_minimum(model, starts, (k, v))[0] - twice_hat - level

        # scipy's profile on a coarse grid, each crossing resolved by Brent's method in its cell.
        grid = [-2.5 + i * 0.1 for i in range(51)]
        coarse = [excess(v) for v in grid]
        ends = [scipy_optimize.brentq(excess, a, b, xtol=1e-7)
                for (a, fa), (b, fb) in zip(zip(grid, coarse), zip(grid[1:], coarse[1:])) if fa * fb < 0.0]
    lo, hi = ends if len(ends) == 2 else [0.0] + ends
    assert first == second
    assert first["mle"] == pytest.approx(lowest[k], abs=1e-4)
    assert first["ci_lower"] == pytest.approx(lo, abs=2e-4)
    assert first["ci_upper"] == pytest.approx(hi, abs=2e-4)


def test_fit_reads_the_free_minimum_past_a_barrier_of_the_profile():
    # The profile in mu falls from the basin of the nominal start (mu 1.377, 2 NLL 134.1016)
    # over a barrier of 0.02 (at mu 1.5) into a lower dip (mu 1.715, 134.0766), within one
    # width of the profile from the first basin, where three shape parameters sit on the
    # other side of their knots.
    doc, _ = ridged(134)
    model = core.HistFactoryModel.from_hs3(json.dumps(doc))
    poi = model.poi_index()
    fit = core.fit(model)
    assert fit.converged, fit.termination_reason
    scan = core.profile_scan(model, [0.0, 1.0, 1.5, 1.7, 2.0, 3.0], return_params=True)
    assert fit.nll == pytest.approx(scan["nll_hat"], abs=1e-9)
    assert fit.parameters[poi] == pytest.approx(scan["mu_hat"], abs=1e-6)
    # scipy's profile on a fine grid, each knotted parameter confined to the side of its knot
    # it takes at the fit's point or at one of the scan's points (on one side of every knot
    # the NLL is smooth, where L-BFGS-B ends at the minimum).
    starts = [fit.parameters] + [p["params"] for p in scan["points"]]
    sides = {tuple(x[i] >= 0.0 for i in knotted(model)): x for x in starts}
    profile = []
    for side, x0 in sides.items():
        bounds = list(model.suggested_bounds())
        for i, up in zip(knotted(model), side):
            bounds[i] = (0.0, 5.0) if up else (-5.0, 0.0)
        for mu in [1.2 + 0.025 * k for k in range(33)]:
            bounds[poi] = (mu, mu)
            x = list(x0)
            x[poi] = mu
            r = scipy_optimize.minimize(lambda y: model.nll(list(y)), x, jac=lambda y: np.asarray(model.grad_nll(list(y))),
                                        bounds=bounds, method="L-BFGS-B",
                                        options={"ftol": 1e-15, "gtol": 1e-10, "maxiter": 5000})
            profile.append(r.fun)
    assert fit.nll <= min(profile) + 1e-7, (fit.nll, min(profile))
