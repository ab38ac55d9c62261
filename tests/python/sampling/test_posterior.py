"""MAP estimates of HistFactory models with normal priors.

The oracle is pyhf's own log-likelihood (numpy backend) plus the prior kernels, minimised
by iminuit MIGRAD under the model's bounds; the standard errors are compared with HESSE's
on the same function without limits, so both sides are the plain inverse Hessian of the
negative log posterior at the mode.
"""
import json
import math
import random

import pytest

import korvalis._core as core

pyhf = pytest.importorskip("pyhf")
iminuit = pytest.importorskip("iminuit")


def workspace(seed):
    rng = random.Random(seed)
    sig = [rng.uniform(2.0, 12.0) for _ in range(4)]
    bkg = [rng.uniform(30.0, 90.0) for _ in range(4)]
    obs = [float(round((s + b) * rng.uniform(0.85, 1.2))) for s, b in zip(sig, bkg)]
    return {
        "channels": [{"name": "sr", "samples": [
            {"name": "signal", "data": sig, "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "background", "data": bkg, "modifiers": [
                {"name": "bkg_norm", "type": "normsys", "data": {"hi": 1.12, "lo": 0.9}},
                {"name": "uncorr", "type": "shapesys", "data": [0.08 * b for b in bkg]}]}]}],
        "observations": [{"name": "sr", "data": obs}],
        "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": []}}],
        "version": "1.0.0",
    }


def pyhf_objective(ws_dict, names, priors):
    """-log L of pyhf (parameters in our order) plus 0.5 ((x - c) / w)^2 per prior."""
    pyhf.set_backend("numpy")
    ws = pyhf.Workspace(ws_dict)
    model = ws.model(modifier_settings={"normsys": {"interpcode": "code4"}, "histosys": {"interpcode": "code4p"}})
    data = ws.data(model)
    order = []
    for par in model.config.par_order:
        n = model.config.param_set(par).n_parameters
        order += [par] if n == 1 else ["%s[%d]" % (par, i) for i in range(n)]
    index = [names.index(p) for p in order]

    def f(x):
        pars = [x[i] for i in index]
        prior = sum(0.5 * ((xi - c) / w) ** 2 for xi, (c, w) in zip(x, priors))
        return float(-model.logpdf(pars, data)[0]) + prior

    return f


@pytest.mark.parametrize("seed", [3, 17])
def test_map_estimate_agrees_with_iminuit_on_the_pyhf_posterior(seed):
    ws = workspace(seed)
    model = core.HistFactoryModel.from_workspace(json.dumps(ws))
    names = model.parameter_names()
    rng = random.Random(seed + 100)
    # A strong prior pulling mu away from its best fit, weaker ones on the nuisances.
    priors = [(0.3, 0.2) if n == "mu" else (rng.uniform(0.9, 1.1), rng.uniform(0.05, 0.5)) if n.startswith("uncorr")
              else (0.2, 0.7) for n in names]
    r = core.map_estimate(model, priors)
    assert list(r) == ["params", "se", "nll_posterior", "nll", "log_prior", "n_iter", "converged", "param_names",
                       "shrinkage"]
    assert r["converged"]
    assert r["param_names"] == names

    f = pyhf_objective(ws, names, priors)
    m = iminuit.Minuit(f, model.suggested_init(), name=names)
    m.errordef = iminuit.Minuit.LIKELIHOOD
    m.strategy = 2
    m.tol = 1e-8
    for i, (lo, hi) in enumerate(model.suggested_bounds()):
        m.limits[i] = (lo, hi)
    m.migrad()
    assert m.valid
    assert r["params"] == pytest.approx(list(m.values), abs=2e-5)
    h = iminuit.Minuit(f, list(m.values), name=names)
    h.errordef = iminuit.Minuit.LIKELIHOOD
    h.strategy = 2
    h.errors = list(m.errors)
    h.hesse()
    assert r["se"] == pytest.approx(list(h.errors), rel=5e-4)

    # The split of the objective, and the shrinkage against the plain fit.
    assert r["nll"] == pytest.approx(model.nll(r["params"]), rel=1e-14)
    log_prior = sum(-0.5 * ((x - c) / w) ** 2 for x, (c, w) in zip(r["params"], priors))
    assert r["log_prior"] == pytest.approx(log_prior, rel=1e-12)
    assert r["nll_posterior"] == pytest.approx(r["nll"] - r["log_prior"], rel=1e-12)
    mle = core.fit(model).parameters
    want = [(a - b) / b if abs(b) >= 1e-15 else a - b for a, b in zip(r["params"], mle)]
    assert r["shrinkage"] == pytest.approx(want, rel=1e-3, abs=1e-6)
    mu = names.index("mu")
    assert abs(r["params"][mu] - 0.3) < abs(mle[mu] - 0.3)


def test_map_estimate_options_and_start():
    model = core.HistFactoryModel.from_workspace(json.dumps(workspace(5)))
    n = model.n_params()
    priors = [(1.0, 0.5)] * n
    r = core.map_estimate(model, priors, compute_se=False)
    assert r["se"] is None
    assert len(r["shrinkage"]) == n
    s = core.map_estimate(model, tuple(priors), init=[1.1] * n, tol=1e-10, max_iter=500)
    assert s["params"] == pytest.approx(r["params"], abs=1e-5)
    # A start outside the bounds that the model takes is moved onto them.
    mu = model.parameter_names().index("mu")
    assert model.suggested_bounds()[mu][0] == 0.0
    below = [1.1] * n
    below[mu] = -0.5
    t = core.map_estimate(model, priors, init=below, tol=1e-10, max_iter=500)
    assert t["params"] == pytest.approx(r["params"], abs=1e-5)
    stopped = core.map_estimate(model, priors, max_iter=1)
    assert stopped["converged"] is False and stopped["n_iter"] == 1
    assert len(stopped["se"]) == n


def test_map_estimate_messages():
    model = core.HistFactoryModel.from_workspace(json.dumps(workspace(5)))
    n = model.n_params()
    priors = [(1.0, 0.5)] * n
    with pytest.raises(ValueError) as e:
        core.map_estimate(model, priors[:-1])
    assert str(e.value) == ("MAP estimation failed: Validation error: priors length must match model.dim(): %d != %d"
                            % (n - 1, n))
    with pytest.raises(ValueError) as e:
        core.map_estimate(model, priors, init=[1.0] * (n + 1))
    assert str(e.value) == "MAP estimation failed: Validation error: map_estimate: init length %d != model.dim() %d" % (
        n + 1, n)
    with pytest.raises(ValueError) as e:
        core.map_estimate(model, [(1.0, 0.0)] * n)
    assert str(e.value) == "MAP estimation failed: Validation error: Normal prior width must be finite and > 0, got 0"
    # Every gradient passes an infinite tolerance: the start came back as converged.
    with pytest.raises(ValueError) as e:
        core.map_estimate(model, priors, tol=math.inf)
    assert str(e.value) == "MAP estimation failed: Validation error: map_estimate: tol must be finite, got inf"
    with pytest.raises(TypeError, match="priors"):
        core.map_estimate(model, [[1.0, 0.5]] * n)
    with pytest.raises(TypeError, match="priors"):
        core.map_estimate(model, [(1.0, "wide")] * n)
    with pytest.raises(TypeError, match="max_iter"):
        core.map_estimate(model, priors, max_iter="many")
    with pytest.raises(ValueError, match="^Unsupported model type"):
        core.map_estimate(object(), priors)
    assert core.map_estimate.__doc__.splitlines()[0] == (
        "map_estimate(model, priors, *, max_iter=1000, tol=1e-8, compute_se=True, init=None)")
    assert math.isfinite(core.map_estimate(model, priors)["nll"])
