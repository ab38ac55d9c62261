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

SEEDS = (1, 2, 12)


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
