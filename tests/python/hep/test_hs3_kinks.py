"""Fits of HS3 exports written by ROOT (its HistFactory and JSON writer, PyPI `root`), whose
HistoSys modifiers are piecewise linear (code 0): published-style workspaces with
templates on one side of the nominal in some bins, so the NLL has ridges where those
parameters cross 0. The reference minimises korvalis' own NLL with scipy (L-BFGS-B,
tolerances far below the fit's) on every side of every kink, so no ridge lies in its way;
the fit must reach the best of those minima and say converged only there."""

import importlib.util
import itertools
import json
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import korvalis._core as core

scipy_optimize = pytest.importorskip("scipy.optimize")
if importlib.util.find_spec("ROOT") is None:
    pytest.skip("ROOT (PyPI root) is not installed: no HS3 exports to read", allow_module_level=True)

GENERATOR = pathlib.Path(__file__).with_name("hs3_kink_export.py")
KINKED = ("alpha_jes", "alpha_jer", "alpha_model")


def export(seed, folder):
    out = folder / ("kinks_%d.json" % seed)
    # ROOT may crash on its way out after writing the file; the file is what counts.
    subprocess.run([sys.executable, str(GENERATOR), str(seed), str(out)], cwd=folder, capture_output=True,
                   timeout=600)
    if not out.is_file():
        pytest.fail("the HS3 export of seed %d was not written" % seed)
    return out.read_text()


def best_over_sides(model, kinked):
    best = np.inf
    for signs in itertools.product((-1.0, 1.0), repeat=len(kinked)):
        bounds = list(model.suggested_bounds())
        x0 = list(model.suggested_init())
        for i, sign in zip(kinked, signs):
            bounds[i] = (0.0, 5.0) if sign > 0 else (-5.0, 0.0)
            x0[i] = 0.5 * sign
        res = scipy_optimize.minimize(lambda x: model.nll(list(x)), x0,
                                      jac=lambda x: np.asarray(model.grad_nll(list(x))), bounds=bounds,
                                      method="L-BFGS-B", options={"ftol": 1e-15, "gtol": 1e-12, "maxiter": 5000})
        best = min(best, 2.0 * res.fun)
    return best


@pytest.mark.parametrize("seed", [1, 2, 3, 6])
def test_root_hs3_export_with_ridges_reaches_the_best_side(tmp_path, seed):
    # Before the fit tried the other side of a kink it stopped beside, seeds 1, 3 and 6
    # ended "Solver converged" 0.53, 0.068 and 0.61 above in 2 NLL, and seed 2 stalled
    # (edm 8e-5) 0.016 above.
    text = export(seed, tmp_path)
    doc = json.loads(text)
    assert all(m["interpolation"] == 0 for d in doc["distributions"] if d.get("type") == "histfactory_dist"
               for s in d["samples"] for m in s["modifiers"] if m["type"] == "histosys")
    model = core.HistFactoryModel.from_hs3(text, analysis="simPdf_obsData")
    names = model.parameter_names()
    kinked = [names.index(n) for n in KINKED]
    r = core.fit(model)
    assert r.converged, r.termination_reason
    assert 0.0 <= r.edm < 1e-6
    assert r.twice_nll <= best_over_sides(model, kinked) + 1e-6
