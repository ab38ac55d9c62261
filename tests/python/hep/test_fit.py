"""Maximum-likelihood fits of HistFactory models against pyhf and iminuit.

Best fits and twice_nll are compared with pyhf.infer.mle.fit (numpy backend, scipy
optimiser at a tight tolerance, or MINUIT's where scipy's stops short or fails);
uncertainties with iminuit MIGRAD + HESSE run on the model's own nll and grad_nll, so the
comparison isolates our minimiser, Hessian and inversion from any difference in the
likelihood itself.
"""
import copy
import json
import math
import os
import pathlib
import random
import warnings

import pytest

import korvalis._core as core
from conftest import pyhf_outcomes, run_fresh, shared_fixtures_dir

pyhf = pytest.importorskip("pyhf")
iminuit = pytest.importorskip("iminuit")


VALIDATION = None if shared_fixtures_dir() is None else shared_fixtures_dir() / "pyhf-validation"


def needs_validation():
    if VALIDATION is None or not VALIDATION.is_dir():
        pytest.skip("pyhf validation fixtures not found (set KORVALIS_FIXTURES or place ../shared/fixtures)")


# ---------------------------------------------------------------------------
# Workspaces


def workspace(channels, observations, poi="mu", parameters=()):
    return {
        "channels": channels,
        "observations": observations,
        "measurements": [{"name": "meas", "config": {"poi": poi, "parameters": list(parameters)}}],
        "version": "1.0.0",
    }


def channel_from_bindata(name, bindata, coupled=None):
    """One channel of the pyhf validation inputs: `sig` scaled by mu; each background with
    its uncertainty (`<bkg>err`: shapesys, or staterror when `coupled == "staterror"`),
    its variations (`<bkg>sys_up/_dn` or `<bkg>_up/_dn`: histosys) and, for the coupled
    inputs, a modifier shared between channels."""
    samples = []
    for key, values in bindata.items():
        if key == "data" or key.endswith("err") or key.endswith("_up") or key.endswith("_dn"):
            continue
        mods = []
        if key == "sig":
            mods.append({"name": "mu", "type": "normfactor", "data": None})
        else:
            if key + "err" in bindata:
                if coupled == "staterror":
                    mods.append({"name": "staterror_" + name, "type": "staterror", "data": bindata[key + "err"]})
                else:
                    mods.append({"name": "uncorr_" + name + "_" + key, "type": "shapesys", "data": bindata[key + "err"]})
            for up, dn in ((key + "sys_up", key + "sys_dn"), (key + "_up", key + "_dn")):
                if up in bindata:
                    nm = "coupled_histosys" if coupled == "histosys" else key + "_shape"
                    mods.append({"name": nm, "type": "histosys",
                                 "data": {"hi_data": bindata[up], "lo_data": bindata[dn]}})
            if coupled == "normsys":
                mods.append({"name": "coupled_normsys" if key == "bkg1" else key + "_norm", "type": "normsys",
                             "data": {"hi": 1.1, "lo": 0.9}})
            if coupled == "single_normsys":
                mods.append({"name": "bkg_norm", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}})
            if coupled == "shapefactor" and key == "bkg1":
                mods.append({"name": "coupled_shapefactor", "type": "shapefactor", "data": None})
        if coupled == "lumi":
            mods.append({"name": "lumi", "type": "lumi", "data": None})
        samples.append({"name": key, "data": list(map(float, values)), "modifiers": mods})
    return {"name": name, "samples": samples}, {"name": name, "data": list(map(float, bindata["data"]))}


VALIDATION_INPUTS = {
    "1bin_example1.json": None,
    "2bin_example1.json": None,
    "1bin_histosys.json": None,
    "2bin_histosys.json": None,
    "2bin_histosys_example2.json": None,
    "1bin_normsys.json": "single_normsys",
    "1bin_lumi.json": "lumi",
    "2bin_statex.json": "staterror",
    "2bin_2channel_example1.json": None,
    "2bin_2channel_couplednorm.json": "normsys",
    "2bin_2channel_coupledhisto.json": "histosys",
    "2bin_2channel_coupledshapefactor.json": "shapefactor",
}


def validation_workspace(filename):
    spec = json.loads((VALIDATION / "data" / filename).read_text())
    coupled = VALIDATION_INPUTS[filename]
    chans = spec["channels"] if "channels" in spec else {"singlechannel": spec}
    channels, observations = [], []
    for name, ch in chans.items():
        c, o = channel_from_bindata(name, ch["bindata"], coupled)
        channels.append(c)
        observations.append(o)
    params = []
    if coupled == "lumi":
        params.append({"name": "lumi", "auxdata": [1.0], "sigmas": [0.1], "bounds": [[0.5, 1.5]], "inits": [1.0]})
    return workspace(channels, observations, parameters=params)


def generated_workspace(seed, n_channels=3, n_samples=3, n_bins=4, n_shared=4):
    """A random workspace with several free nuisance parameters: a signal strength, two free
    background normalisations, shared normsys and histosys, staterror and a shapesys."""
    rng = random.Random(seed)
    channels, observations = [], []
    for c in range(n_channels):
        samples = []
        total = [0.0] * n_bins
        for s in range(n_samples):
            nominal = [rng.uniform(5.0, 60.0) for _ in range(n_bins)]
            total = [t + v for t, v in zip(total, nominal)]
            mods = []
            if s == 0:
                mods.append({"name": "mu", "type": "normfactor", "data": None})
            else:
                mods.append({"name": "k_bkg%d" % (s % 2), "type": "normfactor", "data": None})
            for k in range(n_shared):
                if rng.random() < 0.6:
                    if k % 2 == 0:
                        mods.append({"name": "norm_%d" % k, "type": "normsys",
                                     "data": {"hi": 1.0 + rng.uniform(0.02, 0.15), "lo": 1.0 - rng.uniform(0.02, 0.15)}})
                    else:
                        hi = [v * (1.0 + rng.uniform(0.01, 0.1)) for v in nominal]
                        lo = [v * (1.0 - rng.uniform(0.01, 0.1)) for v in nominal]
                        mods.append({"name": "shape_%d" % k, "type": "histosys", "data": {"hi_data": hi, "lo_data": lo}})
            if s == n_samples - 1:
                mods.append({"name": "staterror_ch%d" % c, "type": "staterror",
                             "data": [0.05 * v for v in nominal]})
            if s == 1 and c == 0:
                mods.append({"name": "uncorr_ch0", "type": "shapesys", "data": [0.1 * v for v in nominal]})
            samples.append({"name": "sample%d" % s, "data": nominal, "modifiers": mods})
        channels.append({"name": "ch%d" % c, "samples": samples})
        observations.append({"name": "ch%d" % c, "data": [float(round(t * rng.uniform(0.9, 1.15))) for t in total]})
    params = [{"name": "k_bkg0", "bounds": [[0.2, 5.0]], "inits": [1.0]},
              {"name": "k_bkg1", "bounds": [[0.2, 5.0]], "inits": [1.0]}]
    return workspace(channels, observations, parameters=params)


# ---------------------------------------------------------------------------
# Oracles


def pyhf_fit(ws_dict, oracle):
    """pyhf's best fit by name and its 2 NLL, from the best of its optimisers that reached
    (scipy's at tolerance 1e-12 unless it stopped more than 1e-9 above MINUIT's)."""
    ws = pyhf.Workspace(ws_dict)
    model = ws.model(modifier_settings={"normsys": {"interpcode": "code4"}, "histosys": {"interpcode": "code4p"}})
    data = ws.data(model)
    _, twice_nll, bestfit = oracle(pyhf_outcomes(lambda: pyhf.infer.mle.fit(data, model, return_fitted_val=True),
                                                 tolerance=1e-12), tie=1e-9)
    # From its start pyhf can stop in a basin that is no lowest one (the coupled-HistoSys
    # model: 2 NLL 30.800 at mu = 0.636 against 29.331 at mu = 0.427): its fit from starts
    # along the POI as well, the lowest standing.
    poi = model.config.poi_index
    if poi is not None:
        pyhf.set_backend("numpy", pyhf.optimize.scipy_optimizer(tolerance=1e-12))
        lo, hi = model.config.suggested_bounds()[poi]
        for mu0 in [lo + (min(hi, lo + 5.0) - lo) * k / 5 for k in range(6)]:
            init = list(model.config.suggested_init())
            init[poi] = mu0
            try:
                again, value = pyhf.infer.mle.fit(data, model, init_pars=init, return_fitted_val=True)
            except Exception:  # a start pyhf's scipy fit fails from: the others stand
                continue
            if float(value) < float(twice_nll) - 1e-9:
                twice_nll, bestfit = value, again
    names = []
    for par in model.config.par_order:
        n = model.config.param_set(par).n_parameters
        names += [par] if n == 1 else ["%s[%d]" % (par, i) for i in range(n)]
    return dict(zip(names, map(float, bestfit))), float(twice_nll), model


def minuit_errors(model, init=None):
    """MIGRAD (under the model's bounds) then HESSE without limits at MIGRAD's minimum, on the
    model's own nll and gradient; fixed parameters held fixed. HESSE runs without limits
    because Minuit's errors of a limited parameter come through its internal transform and
    differ from the plain inverse Hessian that a fit result reports. Where MIGRAD does not
    reach a valid minimum the errors are NaN, and the caller's other reference stands. MIGRAD
    starts at `init` (default: the model's start)."""
    init = model.suggested_init() if init is None else init
    bounds = model.suggested_bounds()
    names = model.parameter_names()

    def nll(x):
        return model.nll(list(x))

    def grad(x):
        return model.grad_nll(list(x))

    m = iminuit.Minuit(nll, init, grad=grad, name=names)
    m.errordef = iminuit.Minuit.LIKELIHOOD
    m.strategy = 2
    m.tol = 1e-8
    fixed = [lo == hi for lo, hi in bounds]
    for i, (lo, hi) in enumerate(bounds):
        if fixed[i]:
            m.fixed[i] = True
        else:
            m.limits[i] = (None if math.isinf(lo) else lo, None if math.isinf(hi) else hi)
    m.migrad()
    if not m.valid:
        return list(m.values), [math.nan] * len(names), fixed
    h = iminuit.Minuit(nll, list(m.values), grad=grad, name=names)
    h.errordef = iminuit.Minuit.LIKELIHOOD
    h.strategy = 2
    h.errors = list(m.errors)  # HESSE's first steps from MIGRAD's error estimates
    for i in range(len(names)):
        h.fixed[i] = fixed[i]
    h.hesse()
    return list(m.values), list(h.errors), fixed


def validation_cases():
    if VALIDATION is None or not VALIDATION.is_dir():
        return []
    return sorted(VALIDATION_INPUTS)


def all_workspaces():
    cases = [("gen%d" % s, lambda s=s: generated_workspace(s, n_channels=2, n_bins=3)) for s in range(3)]
    cases += [(f, lambda f=f: validation_workspace(f)) for f in validation_cases()]
    if VALIDATION is not None and (VALIDATION / "xmlimport_input_bkg.json").is_file():
        cases.append(("xmlimport_input_bkg", lambda: json.loads((VALIDATION / "xmlimport_input_bkg.json").read_text())))
    return cases


WORKSPACES = all_workspaces()


def pyhf_value(best, name):
    """pyhf names a one-bin shapesys/staterror/shapefactor without an index."""
    return best[name] if name in best else best[name[: -len("[0]")]]


@pytest.mark.parametrize("name,make", WORKSPACES, ids=[c[0] for c in WORKSPACES])
def test_fit_agrees_with_pyhf_and_iminuit(name, make, oracle):
    ws = make()
    model = core.HistFactoryModel.from_workspace(json.dumps(ws))
    names = model.parameter_names()
    bounds = model.suggested_bounds()
    best, twice_nll, _ = pyhf_fit(ws, oracle)

    # Tight tolerances on both sides: the likelihood is the same, so the minima agree to
    # the precision of the two minimisers.
    tight = core.MaximumLikelihoodEstimator(tol=1e-10).fit(model)
    assert tight.converged, tight.termination_reason
    assert tight.twice_nll == pytest.approx(twice_nll, rel=1e-9, abs=1e-9)
    for n, v in zip(names, tight.bestfit):
        assert v == pytest.approx(pyhf_value(best, n), rel=1e-4, abs=1e-4), n

    # The default fit stops on a relative change of the nll below tol = 1e-6, so it lands
    # within the flat bottom of the same minimum.
    result = core.fit(model)
    assert result.converged, result.termination_reason
    assert result.twice_nll == pytest.approx(twice_nll, rel=1e-5)
    for n, v in zip(names, result.bestfit):
        assert v == pytest.approx(pyhf_value(best, n), rel=5e-3, abs=5e-3), n

    # Uncertainties against MIGRAD + HESSE on the same nll and gradient, 1e-3 relative, for
    # the parameters that are free and not resting on a bound. HESSE steps by about one
    # standard deviation, so where the nll is far from quadratic over that range (a
    # HistoSys crossing |alpha| = 1) its errors move away from the inverse Hessian at the
    # minimum; there the reference is the inverse of a central-difference Hessian of pyhf's
    # logpdf (step 1e-4), against which HESSE is checked first. Parameters held by equal
    # bounds are fixed in MINUIT and left out of both Hessians.
    values, errors, fixed = minuit_errors(model, [pyhf_value(best, n) for n in names])
    reference = pyhf_hessian_errors(ws, names, bounds, tight.bestfit)
    for i, n in enumerate(names):
        lo, hi = bounds[i]
        if fixed[i] or abs(tight.bestfit[i] - lo) < 1e-6 or abs(tight.bestfit[i] - hi) < 1e-6:
            continue
        use_minuit = abs(errors[i] / reference[i] - 1.0) < 5e-4
        oracle = errors[i] if use_minuit else reference[i]
        assert tight.uncertainties[i] == pytest.approx(oracle, rel=1e-3), n
        # The default fit's Hessian is taken at its own, less exact, minimum.
        assert result.uncertainties[i] == pytest.approx(oracle, rel=5e-3), n


def pyhf_hessian_errors(ws_dict, names, bounds, x):
    """Errors from the inverse of a central-difference Hessian of pyhf's -logpdf over the
    free parameters, at our point x: an oracle independent of our own gradient."""
    import numpy as np

    pyhf.set_backend("numpy")
    ws = pyhf.Workspace(ws_dict)
    pm = ws.model(modifier_settings={"normsys": {"interpcode": "code4"}, "histosys": {"interpcode": "code4p"}})
    data = np.asarray(ws.data(pm), dtype=float)
    index = {}
    for par in pm.config.par_order:
        sl = pm.config.par_slice(par)
        n = sl.stop - sl.start
        for k in range(n):
            index["%s[%d]" % (par, k)] = sl.start + k
        if n == 1:
            index[par] = sl.start
    at = [index[n] for n in names]
    base = np.asarray(pm.config.suggested_init(), dtype=float)
    for i, v in enumerate(x):
        base[at[i]] = v

    def f(shift):
        p = base.copy()
        for i, d in shift:
            p[at[i]] += d
        return -float(pm.logpdf(p, data)[0])

    free = [i for i, (lo, hi) in enumerate(bounds) if lo != hi]
    steps = {i: 1e-4 * max(1.0, abs(x[i])) for i in free}
    h = np.zeros((len(free), len(free)))
    for a, i in enumerate(free):
        for b, j in enumerate(free[: a + 1]):
            hi_, hj = steps[i], steps[j]
            if i == j:
                v = (f([(i, hi_)]) - 2.0 * f([]) + f([(i, -hi_)])) / (hi_ * hi_)
            else:
                v = (f([(i, hi_), (j, hj)]) - f([(i, hi_), (j, -hj)]) - f([(i, -hi_), (j, hj)])
                     + f([(i, -hi_), (j, -hj)])) / (4.0 * hi_ * hj)
            h[a, b] = h[b, a] = v
    cov = np.linalg.inv(h)
    out = [0.0] * len(x)
    for a, i in enumerate(free):
        out[i] = float(np.sqrt(cov[a, a]))
    return out


def test_fit_result_fields_and_pyhf_value_at_best_fit():
    ws = generated_workspace(7)
    model = core.HistFactoryModel.from_workspace(json.dumps(ws))
    r = core.fit(model)
    n = model.n_params()
    assert len(r.parameters) == n and len(r.uncertainties) == n
    assert r.bestfit == r.parameters and r.success == r.converged
    assert r.twice_nll == 2.0 * r.nll
    assert r.n_evaluations == r.n_iter
    assert 0.0 <= r.edm < 1e-6  # from the Hessian at the minimum
    assert r.n_fev >= 1 and r.n_gev >= 1
    assert r.initial_nll == pytest.approx(model.nll(model.suggested_init()))
    assert r.final_grad_norm < 1e-2
    assert r.warnings == []
    assert not hasattr(r, "covariance")
    assert r.nll == pytest.approx(model.nll(r.parameters), rel=1e-14)


def test_module_fit_equals_estimator_fit_and_warm_start():
    model = core.HistFactoryModel.from_workspace(json.dumps(generated_workspace(11)))
    a = core.fit(model)
    b = core.MaximumLikelihoodEstimator().fit(model)
    assert a.parameters == b.parameters and a.uncertainties == b.uncertainties and a.n_fev == b.n_fev
    for device in ("cpu", "CUDA", "gpu", ""):
        assert core.fit(model, device=device).parameters == a.parameters
    # A warm start at the model's own start values is the same computation.
    c = core.fit(model, init_pars=model.suggested_init())
    assert c.parameters == a.parameters
    # A warm start near the minimum lands at the same minimum.
    d = core.fit(model, init_pars=[v + 0.01 for v in a.parameters])
    assert d.twice_nll == pytest.approx(a.twice_nll, rel=1e-6)


@pytest.mark.parametrize("road, start, bounds, clamped, warning", [
    ("fit", [-0.5, 1.0, 1.0], None, [0.0, 1.0, 1.0],
     "init_pars[0] ('mu') = -0.5 lies outside its bounds [0, 10]: the fit starts from 0"),
    ("estimator.fit", [1.0, 1.0, 12.0], None, [1.0, 1.0, 10.0],
     "init_pars[2] ('uncorr_bkguncrt[1]') = 12 lies outside its bounds [0.0000000001, 10]: the fit starts from 10"),
    ("fit_minimum", [-0.5, 1.0, 1.0], None, [0.0, 1.0, 1.0],
     "init_pars[0] ('mu') = -0.5 lies outside its bounds [0, 10]: the fit starts from 0"),
    # the caller's own bounds are the ones a start is held to
    ("fit_minimum", [3.0, 1.0, 1.0], [(0.0, 2.0), (0.5, 2.0), (0.5, 2.0)], [2.0, 1.0, 1.0],
     "init_pars[0] ('mu') = 3 lies outside its bounds [0, 2]: the fit starts from 2"),
])
def test_a_start_outside_the_bounds_is_clamped_with_a_warning(road, start, bounds, clamped, warning):
    # The model takes each such start; the fit clamps it onto the bound, as scipy's minimisers
    # do, and now says so (it said nothing): the fit is the one from the clamped start.
    model = core.HistFactoryModel.from_workspace(core.simplemodel_uncorrelated([5.0, 10.0], [50.0, 60.0], [5.0, 12.0]))
    assert math.isfinite(model.nll(start))
    run = {
        "fit": lambda x: core.fit(model, init_pars=x),
        "estimator.fit": lambda x: core.MaximumLikelihoodEstimator().fit(model, init_pars=x),
        "fit_minimum": lambda x: core.MaximumLikelihoodEstimator().fit_minimum(model, init_pars=x, bounds=bounds),
    }[road]
    with pytest.warns(RuntimeWarning) as record:
        r = run(start)
    assert [str(w.message) for w in record] == [warning]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert r.parameters == run(clamped).parameters


def test_fit_with_data_fits_a_copy():
    ws = generated_workspace(3, n_channels=2)
    model = core.HistFactoryModel.from_workspace(json.dumps(ws))
    before = model.observed_main_by_channel()
    data = [y + 5.0 for ch in before for y in ch["y"]]
    r = core.fit(model, data=data)
    expected = core.fit(model.with_observed_main(data))
    assert r.parameters == expected.parameters
    assert model.observed_main_by_channel() == before


def test_fit_messages():
    model = core.HistFactoryModel.from_workspace(json.dumps(generated_workspace(5, n_channels=1)))
    n = model.n_params()
    nbins = sum(len(ch["y"]) for ch in model.observed_main_by_channel())
    cases = [
        (dict(init_pars=[1.0] * (n - 1)), "expected init_pars length = model.dim() = %d, got %d" % (n, n - 1)),
        (dict(init_pars=[1.0] * (n - 1) + [float("nan")]), "init_pars must contain only finite values"),
        (dict(data=[1.0] * (nbins + 1)),
         "Failed to set observed data: Validation error: Observed main data length mismatch: expected %d, got %d"
         % (nbins, nbins + 1)),
        (dict(device="cuda", data=[1.0] * (nbins + 1)),
         "Failed to set data: Validation error: Observed main data length mismatch: expected %d, got %d"
         % (nbins, nbins + 1)),
    ]
    for kwargs, text in cases:
        with pytest.raises(ValueError) as e:
            core.fit(model, **kwargs)
        assert str(e.value) == text
    for bad in (1, {}, "model", None):
        with pytest.raises(ValueError, match=r"^Unsupported model type\. Expected HistFactoryModel, UnbinnedModel, "):
            core.fit(bad)
    with pytest.raises(ValueError, match=r"^data= is only supported for HistFactoryModel$"):
        core.fit(3.0, data=[])
    # The GPU road: model test first, then the data copy, then the build's refusal (even
    # with a start vector of the wrong length, which this road does not check).
    with pytest.raises(ValueError, match=r"^device='cuda' requires a HistFactoryModel$"):
        core.fit(3.0, device="cuda", data=[1.0])
    with pytest.raises(ValueError) as e:
        core.fit(model, device="cuda", init_pars=[1.0])
    assert str(e.value).startswith("GPU fit failed: Computation error: ")
    with pytest.raises(TypeError):
        core.fit(model, device=None)
    with pytest.raises(TypeError):
        core.fit(model, init_pars="1.0")
    with pytest.raises(TypeError):
        core.fit(model, None)  # data is keyword-only


TURNING = json.loads((pathlib.Path(__file__).with_name("turning_histosys_workspaces.json")).read_text())


@pytest.mark.parametrize("case", TURNING, ids=[c["label"] for c in TURNING])
def test_fit_reaches_the_lower_basin_of_shared_turning_histosys(case):
    # Workspaces of a generator the fits were not built on (random channels, shared HistoSys
    # whose two variations lie on one side of the nominal in some bins, ShapeSys, StatError),
    # read with pyhf's codes. The profile along one such parameter has two basins that the
    # line along it with the others held does not show: the fit said converged in the higher
    # one (2 NLL 0.27, 0.014, 0.37 and 0.15 above pyhf's minimum). A restart with that
    # parameter moved across its turn reaches the lower one, where the turn's move was tried
    # (it was only for the move that rose least) and where it lands as far past the centre
    # as the minimum lay before it (along a line that rises all the way from the centre, it
    # landed on the centre and slid back).
    spec = case["workspace"]
    pyhf.set_backend("numpy", pyhf.optimize.scipy_optimizer(tolerance=1e-10))
    theirs = pyhf.Workspace(spec).model(modifier_settings={"normsys": {"interpcode": "code4"},
                                                           "histosys": {"interpcode": "code4p"}})
    best = pyhf.infer.mle.fit(pyhf.Workspace(spec).data(theirs), theirs)
    model = core.HistFactoryModel.from_workspace(json.dumps(spec))
    names = model.parameter_names()
    at_pyhf = [float(best[theirs.config.par_names.index(n)]) for n in names]
    result = core.fit(model)
    assert result.converged
    assert result.nll <= model.nll(at_pyhf) + 1e-7


def exported_one_sidedness(seed, knotted):
    """A workspace of bench/large_models.py's generator of exported one-sidedness (a third of
    the HistoSys bins and 5 % of the NormSys with both variations on one side), 282
    parameters: enough for the fit's Newton steps and uncertainties to take the block shape.
    With pyhf's smooth codes as from_workspace reads pyhf JSON, or as HS3 with the knotted
    ones (NormSys 1, HistoSys 0)."""
    import sys
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "bench"))
    from large_models import generate_realistic, to_hs3
    ws = generate_realistic(13, 10, 20, 2, seed=seed)
    if knotted:
        return core.HistFactoryModel.from_hs3(json.dumps(to_hs3(ws)))
    return core.HistFactoryModel.from_workspace(json.dumps(ws))


@pytest.mark.parametrize("seed, knotted", [(s, k) for s in range(3) for k in (False, True)])
def test_fit_of_exported_one_sidedness_at_scipys_minimum_or_below(seed, knotted):
    # scipy's L-BFGS-B on the model's own nll and gradient from the same start, at a tight
    # tolerance: the fit ends converged at its minimum or below it (the knotted codes' kinks
    # stop scipy 5e-5 to 0.6 above). With the smooth codes, where the Hessian exists at the
    # minimum, the uncertainties are those of the inverse of the gradient's central differences.
    np = pytest.importorskip("numpy")
    optimize = pytest.importorskip("scipy.optimize")
    model = exported_one_sidedness(seed, knotted)
    assert model.dim() == 282
    result = core.fit(model)
    assert result.converged, result.termination_reason
    theirs = optimize.minimize(lambda x: model.nll(x), np.asarray(model.suggested_init()),
                               jac=lambda x: np.asarray(model.grad_nll(x)), method="L-BFGS-B",
                               bounds=model.suggested_bounds(),
                               options=dict(maxiter=100000, maxfun=200000, ftol=1e-15, gtol=1e-10, maxcor=20))
    assert result.nll <= theirs.fun + 1e-9 * abs(theirs.fun), (result.nll, theirs.fun)
    if knotted:
        return
    x = np.asarray(result.parameters)
    steps = 1e-5 * np.maximum(np.abs(x), 0.1)
    hessian = np.empty((x.size, x.size))
    for j, h in enumerate(steps):
        up, down = x.copy(), x.copy()
        up[j] += h
        down[j] -= h
        hessian[:, j] = (np.asarray(model.grad_nll(up)) - np.asarray(model.grad_nll(down))) / (2 * h)
    oracle = np.sqrt(np.diag(np.linalg.inv(0.5 * (hessian + hessian.T))))
    np.testing.assert_allclose(result.uncertainties, oracle, rtol=1e-5)


@pytest.mark.parametrize("generator", ["generate_realistic(9, 10, 100, 10, seed=1)",
                                       "generate_realistic(9, 10, 100, 10, seed=2)",
                                       "generate_channels(24, 10, 20, seed=3)"])
def test_a_search_across_pieces_gives_the_same_answer_on_any_number_of_threads(generator):
    # Knotted codes. 282 parameters with 100 systematics acting in every bin: the search
    # beyond the turning centres prices all 100 moves by short runs; 506 parameters with 20
    # systematics of each channel's own: the search across the knots prices its moves by the
    # values the others reach and by short runs over the terms a move reaches. Those runs
    # and values go side by side on objectives of their own when the pool has threads. Every
    # number of the fit (its counters too), of hypotest and of a scan is the same to the last
    # bit on one thread and on four.
    code = """
        import json, sys
        sys.path.insert(0, %r)
        import korvalis._core as core
        from large_models import generate_channels, generate_realistic, to_hs3
        m = core.HistFactoryModel.from_hs3(json.dumps(to_hs3(%s)))
        f = core.fit(m)
        print(f.converged, repr(f.nll), f.n_iter, f.n_fev, f.n_gev, *map(repr, f.parameters), *map(repr, f.uncertainties))
        print(repr(core.hypotest(1.0, m)))
        for point in core.profile_scan(m, [0.5, 1.5])["points"]:
            print(*map(repr, point.values()))
    """ % (str(pathlib.Path(__file__).resolve().parents[3] / "bench"), generator)
    one = run_fresh(code, KORVALIS_NUM_THREADS="1")
    assert one[0] == "True"
    assert run_fresh(code, KORVALIS_NUM_THREADS="4") == one


def test_a_large_model_gives_the_same_numbers_on_any_number_of_threads():
    # 3,302 parameters, 16 channels x 100 bins x 10 samples with 100 systematics acting in
    # every bin: its passes over the bins go side by side over ranges of channels (inside the
    # search's runs side by side too), the gradient's terms added in the order of one pass.
    # The value and gradient at points off the minimum, and the smooth and knotted fits (their
    # counters and uncertainties), are the same to the last bit on one thread and on four.
    code = """
        import hashlib, json, random, struct, sys
        sys.path.insert(0, %r)
        import korvalis._core as core
        from large_models import generate_realistic, to_hs3
        ws = generate_realistic(16, 100, 100, 10, seed=1)
        for m in (core.HistFactoryModel.from_workspace(json.dumps(ws)), core.HistFactoryModel.from_hs3(json.dumps(to_hs3(ws)))):
            rng = random.Random(5)
            lo_hi = m.suggested_bounds()
            h = hashlib.sha256()
            for k in range(3):
                x = [min(max(v + rng.gauss(0.0, 0.3) * k, lo), hi) for v, (lo, hi) in zip(m.suggested_init(), lo_hi)]
                h.update(struct.pack("d", m.nll(x)))
                h.update(struct.pack("%%dd" %% len(x), *m.grad_nll(x)))
            f = core.fit(m)
            h.update(struct.pack("%%dd" %% m.dim(), *f.parameters))
            h.update(struct.pack("%%dd" %% m.dim(), *f.uncertainties))
            print(m.dim(), f.converged, repr(f.nll), f.n_iter, f.n_fev, f.n_gev, h.hexdigest())
    """ % str(pathlib.Path(__file__).resolve().parents[3] / "bench")
    one = run_fresh(code, KORVALIS_NUM_THREADS="1")
    assert one[0:2] == ["3302", "True"] and one[7:9] == ["3302", "True"]
    assert run_fresh(code, KORVALIS_NUM_THREADS="4") == one


def test_knotted_fit_of_exported_one_sidedness_reaches_the_basin_its_turns_open():
    # The same generator with 40 systematics acting in every bin, read with the knotted codes
    # (282 parameters). The moves past the turning centres were priced by a Newton step of
    # the others that took the parameters resting on their knots as free, stepping each by
    # its one-sided slope across its knot: every move rose, and the fit said converged with
    # mu on its bound, 0.18 above the basin that scipy's L-BFGS-B on the model's nll and
    # gradient reaches from the minimum of the same workspace with pyhf's smooth codes.
    import sys
    np = pytest.importorskip("numpy")
    optimize = pytest.importorskip("scipy.optimize")
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "bench"))
    from large_models import generate_realistic, to_hs3
    ws = generate_realistic(4, 30, 40, 10, seed=23)
    model = core.HistFactoryModel.from_hs3(json.dumps(to_hs3(ws)))
    smooth = core.HistFactoryModel.from_workspace(json.dumps(ws))
    assert model.dim() == 282

    def lbfgsb(m, start):
        return optimize.minimize(lambda x: m.nll(x), np.asarray(start), jac=lambda x: np.asarray(m.grad_nll(x)),
                                 method="L-BFGS-B", bounds=m.suggested_bounds(),
                                 options=dict(maxiter=100000, maxfun=200000, ftol=1e-15, gtol=1e-10, maxcor=20))

    result = core.fit(model)
    assert result.converged, result.termination_reason
    theirs = lbfgsb(model, lbfgsb(smooth, smooth.suggested_init()).x)
    assert result.nll <= theirs.fun + 1e-9 * abs(theirs.fun), (result.nll, theirs.fun)


def test_fit_of_exported_one_sidedness_follows_a_turn_with_the_others():
    # bench/large_models.py's generator of exported one-sidedness with 100 systematics acting
    # in every bin, 502 parameters, pyhf's smooth codes: every systematic turns back in some
    # bins. The fit said converged with syst_014 at +0.55, 0.029 above the basin beyond its
    # centre: with the others held the move there rose (it was the 85th of 100 moves by that
    # rise), and the short runs that price the moves ran out of their budget before reaching
    # it. scipy's L-BFGS-B on the model's nll and gradient, from the fit's point with that
    # parameter as far past its centre as it lies before it, and from the model's start,
    # ends no lower than the fit.
    import sys
    np = pytest.importorskip("numpy")
    optimize = pytest.importorskip("scipy.optimize")
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "bench"))
    from large_models import generate_realistic
    model = core.HistFactoryModel.from_workspace(json.dumps(generate_realistic(10, 20, 100, 10, seed=1)))
    assert model.dim() == 502
    result = core.fit(model)
    assert result.converged, result.termination_reason
    turned = np.asarray(result.parameters)
    k = model.parameter_names().index("syst_014")
    turned[k] = -turned[k]
    for start in (turned, np.asarray(model.suggested_init())):
        theirs = optimize.minimize(lambda x: model.nll(x), start, jac=lambda x: np.asarray(model.grad_nll(x)),
                                   method="L-BFGS-B", bounds=model.suggested_bounds(),
                                   options=dict(maxiter=100000, maxfun=200000, ftol=1e-15, gtol=1e-10, maxcor=20))
        assert result.nll <= theirs.fun + 1e-9 * abs(theirs.fun), (result.nll, theirs.fun)
