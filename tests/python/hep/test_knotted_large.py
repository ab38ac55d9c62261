"""Knotted models of realistic size: 15 channels of 10 bins, each with 20 HistoSys of its own
read as piecewise linear (code 0), a third of them with both variations on one side of the
nominal in some bins, a NormSys per channel and one shared, read as piecewise exponential
(code 1): 317 parameters. The fit must converge at its minimum (a refit from its end and
scipy's L-BFGS-B on korvalis' NLL from there go no lower, and it is no higher than scipy's
from the minimum of the model with smooth HistoSys), and a test must run on the model."""

import json
import random

import numpy as np
import pytest

import korvalis._core as core
from hs3_documents import hs3_document, variations

scipy_optimize = pytest.importorskip("scipy.optimize")

N_CHANNELS = 15
N_BINS = 10
N_SHAPES = 20
SEEDS = (1, 2, 3)


def knotted(seed):
    """The HS3 document of one generated model."""
    rng = random.Random(seed)
    dists, data, alphas = [], [], ["alpha_xs_bkg"]
    xs_hi, xs_lo = 1.0 + rng.uniform(0.04, 0.08), 1.0 - rng.uniform(0.04, 0.08)
    for c in range(N_CHANNELS):
        sig = [rng.uniform(1.0, 6.0) for _ in range(N_BINS)]
        bkg = [rng.uniform(20.0, 80.0) for _ in range(N_BINS)]
        observed = [float(round((s + b) * rng.uniform(0.85, 1.2))) for s, b in zip(sig, bkg)]
        mods = [{"type": "normsys", "name": "norm_ch%d" % c, "parameter": "alpha_norm_ch%d" % c,
                 "constraint_name": "norm_ch%d_constraint" % c,
                 "data": {"hi": 1.0 + rng.uniform(0.03, 0.1), "lo": 1.0 - rng.uniform(0.03, 0.1)}},
                {"type": "normsys", "name": "xs_bkg", "parameter": "alpha_xs_bkg",
                 "constraint_name": "xs_bkg_constraint", "data": {"hi": xs_hi, "lo": xs_lo}}]
        alphas.append("alpha_norm_ch%d" % c)
        for k in range(N_SHAPES):
            name = "shape_ch%d_%02d" % (c, k)
            one_sided = rng.random() < 1.0 / 3.0
            lo, hi = variations(rng, bkg, 0.4 if one_sided else 0.0, size=0.06, gap=0.005)
            mods.append({"type": "histosys", "name": name, "parameter": "alpha_" + name,
                         "constraint_name": name + "_constraint", "interpolation": 0,
                         "data": {"hi": {"contents": hi}, "lo": {"contents": lo}}})
            alphas.append("alpha_" + name)
        axes = [{"name": "x", "min": 0, "max": N_BINS, "nbins": N_BINS}]
        samples = [{"name": "sig", "data": {"contents": sig},
                    "modifiers": [{"type": "normfactor", "name": "mu", "parameter": "mu"}]},
                   {"name": "bkg", "data": {"contents": bkg}, "modifiers": mods}]
        dists.append({"type": "histfactory_dist", "name": "ch%d" % c, "axes": axes, "samples": samples})
        data.append({"name": "obs_ch%d" % c, "type": "binned", "axes": axes, "contents": observed})
    doc = hs3_document(dists, data, alphas)
    return doc


def lbfgsb(model, x0):
    """scipy's L-BFGS-B on korvalis' NLL from x0."""
    return scipy_optimize.minimize(lambda x: model.nll(list(x)), np.asarray(x0),
                                   jac=lambda x: np.asarray(model.grad_nll(list(x))),
                                   bounds=model.suggested_bounds(), method="L-BFGS-B",
                                   options={"ftol": 1e-15, "gtol": 1e-9, "maxiter": 20000})


@pytest.mark.parametrize("seed", SEEDS)
def test_fit_converges_at_its_minimum(seed):
    doc = knotted(seed)
    model = core.HistFactoryModel.from_hs3(json.dumps(doc))
    assert len(model.parameter_names()) == 317
    fit = core.fit(model)
    assert fit.converged, fit.termination_reason
    again = core.fit(model, init_pars=list(fit.parameters))
    assert again.nll >= fit.nll - 1e-6, (fit.nll, again.nll)
    assert lbfgsb(model, fit.parameters).fun >= fit.nll - 1e-6
    # At or below where scipy gets from the minimum of the same model with smooth HistoSys
    # (code 4): the basins of several knotted parameters crossed at once. The fit converged
    # 0.01-0.05 above it before it ran from its smooth twin's minimum too.
    for dist in doc["distributions"]:
        for sample in dist.get("samples", []):
            for m in sample["modifiers"]:
                if m["type"] == "histosys":
                    m["interpolation"] = 4
    smooth = core.HistFactoryModel.from_hs3(json.dumps(doc))
    peer = lbfgsb(model, lbfgsb(smooth, model.suggested_init()).x)
    assert fit.nll <= peer.fun + 1e-6, (seed, fit.nll, peer.fun)
    # The search across the kinks costs some fits of the model, not two whole runs per move
    # tried: moves one at a time, while any lowered the value by its rounding, took 88-106
    # times the iterations of the fit of the smooth model (a 5,000-parameter one past 900 s);
    # its rounds from the direct fit's end before the run from the smooth twin's minimum,
    # 5-12 times (3.6-6.6 from the lower of the two).
    assert fit.n_iter <= 9 * core.fit(smooth).n_iter, (seed, fit.n_iter)


def test_hypotest_runs():
    # The tests refused a model whose free fit did not converge.
    model = core.HistFactoryModel.from_hs3(json.dumps(knotted(SEEDS[0])))
    cls = core.hypotest(1.0, model)
    assert 0.0 < cls < 1.0
