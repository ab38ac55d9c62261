"""The binned fit on HistFactory workspaces built and fitted in ROOT (PyPI `root`), of the shape
analyses export (root_workspaces.py: ~110 parameters, 60 HistoSys a third of them one-sided
in some bins, NormSys some turning, ShapeSys, staterror, lumi, a bin near zero), exported
with RooJSONFactoryWSTool. Read with HistoSys code 0 stated and as ROOT reads its own export
(code 4), `fit` must end converged at or below the best minimum of ROOT's Minuit2 (strategy
2) from six starts, both scored in korvalis' NLL (ROOT's carries an offset of its own).

On these seeds the fit stopped converged above ROOT's best before it started the knotted run
from the minimum of the smooth twin too: several knotted parameters had to cross at once."""

import importlib.util

import pytest

import korvalis._core as core

if importlib.util.find_spec("ROOT") is None:
    pytest.skip("ROOT (PyPI root) is not installed: no workspaces to build", allow_module_level=True)

import root_workspaces  # noqa: E402

SEEDS = (1, 2, 8, 12)


@pytest.fixture(scope="module")
def workspaces(tmp_path_factory):
    out = root_workspaces.generate(tmp_path_factory.mktemp("root_basins"), SEEDS)
    missing = [s for s in SEEDS if s not in out]
    if missing:
        pytest.fail("ROOT wrote no workspace for seeds %s" % missing)
    return out


@pytest.mark.parametrize("code", ["code0", "code4"])
@pytest.mark.parametrize("seed", SEEDS)
def test_fit_is_at_or_below_root_best_of_six_starts(workspaces, seed, code):
    model, theirs, spread = root_workspaces.scored(workspaces[seed][code], core)
    # The same likelihood: ours less ROOT's is one constant over ROOT's six end points.
    assert spread < 1e-5, (seed, code, spread)
    fit = core.fit(model)
    assert fit.converged, (seed, code, fit.termination_reason)
    assert fit.nll <= theirs + 1e-6, (seed, code, fit.nll, theirs)


# Seed 8 read with code 0 holds a basin at mu = 1 beyond a turning centre that a conditional
# fit from the free minimum does not reach by itself (2 NLL 0.147 higher): the scan's held
# fits stayed there while the test's were searched across the turns.
@pytest.mark.parametrize("seed, code", [(8, "code0"), (8, "code4"), (1, "code0")])
def test_scan_and_hypotest_read_one_conditional_minimum(workspaces, seed, code):
    np = pytest.importorskip("numpy")
    optimize = pytest.importorskip("scipy.optimize")
    stats = pytest.importorskip("scipy.stats")
    model, _, _ = root_workspaces.scored(workspaces[seed][code], core)
    poi = model.poi_index()
    scan = core.profile_scan(model, [1.0], return_params=True)
    point = scan["points"][0]
    assert point["converged"], (seed, code)
    # The asymptotic test's q(1), read back from its tail probabilities: with a = isf(CLs+b)
    # and b = isf(CLb), q = a^2 where b <= 0 (q at most q_A), else q = (a + b)(a - b).
    _, (clsb, clb) = core.hypotest(1.0, model, return_tail_probs=True)
    a, b = stats.norm.isf(clsb), stats.norm.isf(clb)
    q = a * a if b <= 0.0 else (a + b) * (a - b)
    assert q == pytest.approx(point["q_mu"], abs=1e-6), (seed, code, q, point["q_mu"])
    # scipy's L-BFGS-B with the POI held at 1 does not leave the scan's point downwards.
    bounds = list(model.suggested_bounds())
    bounds[poi] = (1.0, 1.0)
    r = optimize.minimize(lambda x: model.nll(list(x)), point["params"],
                          jac=lambda x: np.asarray(model.grad_nll(list(x))), bounds=bounds, method="L-BFGS-B",
                          options={"ftol": 1e-15, "gtol": 1e-10, "maxiter": 5000})
    assert r.fun >= point["nll_mu"] - 1e-7, (seed, code, r.fun, point["nll_mu"])
