"""Nuisance-parameter ranking of binned models: impacts against refits done by hand in
pyhf (each fit the best of pyhf's optimisers that reached, scipy's or MINUIT's), the row
shape, the dispatch messages and the independence of the thread count."""
import json
import warnings

import pytest

import korvalis._core as core

from conftest import pyhf_best_fit, run_fresh

WS = {
    "channels": [
        {"name": "sr", "samples": [
            {"name": "signal", "data": [5.0, 10.0, 3.0],
             "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "background", "data": [50.0, 60.0, 40.0],
             "modifiers": [{"name": "bkg_norm", "type": "normsys", "data": {"hi": 1.1, "lo": 0.85}},
                           {"name": "uncorr", "type": "shapesys", "data": [5.0, 6.0, 4.0]}]}]},
        {"name": "cr", "samples": [
            {"name": "background", "data": [100.0, 120.0],
             "modifiers": [{"name": "bkg_norm", "type": "normsys", "data": {"hi": 1.1, "lo": 0.85}},
                           {"name": "lumi", "type": "lumi", "data": None}]}]}],
    "observations": [{"name": "sr", "data": [58.0, 75.0, 41.0]}, {"name": "cr", "data": [104.0, 117.0]}],
    "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": [
        {"name": "lumi", "auxdata": [1.0], "sigmas": [0.02], "bounds": [[0.9, 1.1]], "inits": [1.0]}]}}],
    "version": "1.0.0",
}


def model():
    return core.HistFactoryModel.from_workspace(json.dumps(WS))


def pyhf_impacts(oracle):
    """Refits by hand in pyhf: each constrained parameter fixed at centre +- width."""
    pyhf = pytest.importorskip("pyhf")
    ws = pyhf.Workspace(WS)
    m = ws.model()
    data = ws.data(m)
    best, _ = pyhf_best_fit(oracle, data, m, tolerance=1e-12)
    poi = m.config.poi_index
    out = {}
    for name in m.config.parameters:
        if name == "mu":
            continue
        sl = m.config.par_slice(name)
        ps = m.config.param_set(name)
        if name == "bkg_norm":
            centres, widths = [0.0], [1.0]
        else:
            centres, widths = list(ps.suggested_init), list(ps.width())
        for k, (c, w) in enumerate(zip(centres, widths)):
            idx = sl.start + k
            label = name if len(centres) == 1 and name != "uncorr" else f"{name}[{k}]"
            lo, hi = m.config.suggested_bounds()[idx]
            deltas = []
            for v in (min(c + w, hi), max(c - w, lo)):
                init = list(m.config.suggested_init())
                init[idx] = v
                fixed = list(m.config.suggested_fixed())
                fixed[idx] = True
                fit, _ = pyhf_best_fit(oracle, data, m, tolerance=1e-12, init_pars=init, fixed_params=fixed)
                deltas.append(float(fit[poi] - best[poi]))
            out[label] = deltas
    return out


def test_ranking_agrees_with_refits_in_pyhf(oracle):
    # Both sides minimise to a tight tolerance: the default one (1e-6 on the relative nll
    # change) leaves the POI about 1e-3 from the minimum along flat directions.
    rows = core.MaximumLikelihoodEstimator(tol=1e-10, max_iter=10000).ranking(model())
    ref = pyhf_impacts(oracle)
    assert sorted(r["name"] for r in rows) == sorted(ref)
    for r in rows:
        up, down = ref[r["name"]]
        assert r["delta_mu_up"] == pytest.approx(up, abs=1e-4), r["name"]
        assert r["delta_mu_down"] == pytest.approx(down, abs=1e-4), r["name"]
    impacts = [max(abs(r["delta_mu_up"]), abs(r["delta_mu_down"])) for r in rows]
    assert impacts == sorted(impacts, reverse=True)


def test_rows_and_estimator_method():
    est = core.MaximumLikelihoodEstimator(max_iter=2000)
    rows = est.ranking(model())
    assert rows == core.ranking(model(), device="cpu")
    for r in rows:
        assert list(r) == ["name", "delta_mu_up", "delta_mu_down", "pull", "constraint"]
        assert isinstance(r["name"], str) and all(isinstance(r[k], float) for k in list(r)[1:])
    lumi = next(r for r in rows if r["name"] == "lumi")
    fit = core.fit(model())
    i = model().parameter_names().index("lumi")
    assert lumi["pull"] == pytest.approx((fit.parameters[i] - 1.0) / 0.02, rel=1e-6)
    assert lumi["constraint"] == pytest.approx(fit.uncertainties[i] / 0.02, rel=1e-6)


def test_ranking_messages():
    m = model()
    with pytest.raises(TypeError, match="model"):
        core.MaximumLikelihoodEstimator().ranking(None)
    for bad in (None, [1.0], "x"):
        with pytest.raises(TypeError, match=r"^Expected HistFactoryModel or UnbinnedModel$"):
            core.ranking(bad)
    with pytest.raises(ValueError, match=r"^Device 'cuda' not available\. "):
        core.ranking(m, device="cuda")
    with pytest.raises(ValueError, match=r"^Device 'CPU' not supported for ranking\. Use 'cpu' or 'cuda'\.$"):
        core.ranking(m, device="CPU")
    with pytest.raises(TypeError, match="device"):
        core.ranking(m, device=1)


def test_ranking_is_identical_for_one_and_eight_threads():
    code = """
        import json, korvalis._core as core
        m = core.HistFactoryModel.from_workspace(json.dumps(%r))
        for r in core.ranking(m):
            print(r["name"], *(repr(r[k]) for k in ("delta_mu_up", "delta_mu_down", "pull", "constraint")))
    """ % (WS,)
    assert run_fresh(code, KORVALIS_NUM_THREADS="1") == run_fresh(code, KORVALIS_NUM_THREADS="8")


def test_ranking_from_a_fit_that_did_not_converge_is_refused():
    # Impacts were taken as shifts from the point where the nominal fit stopped.
    with pytest.raises(ValueError, match=r"^Ranking failed: Validation error: Nominal fit did not converge: "):
        core.MaximumLikelihoodEstimator(max_iter=1).ranking(model())


def asimov_ws():
    """Observations equal to the expectation at the start point: the nominal fit converges
    where it starts, and each held refit has a real way to go."""
    return {
        "channels": [{"name": "sr", "samples": [
            {"name": "signal", "data": [5.0, 10.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "bkg", "data": [50.0, 60.0], "modifiers": [
                {"name": "bn", "type": "normsys", "data": {"hi": 1.3, "lo": 0.7}},
                {"name": "hs", "type": "histosys", "data": {"hi_data": [60.0, 50.0], "lo_data": [40.0, 70.0]}}]}]}],
        "observations": [{"name": "sr", "data": [55.0, 70.0]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}],
        "version": "1.0.0",
    }


@pytest.mark.parametrize("max_iter, named", [(1, {"bn", "hs"}), (2, {"bn", "hs"}), (5, {"hs"})])
def test_refits_that_stop_short_are_named_and_kept(max_iter, named):
    # The rows of refits cut off by the step limit came back as numbers like the others,
    # silently (hs moved its downward impact from -1.0 to -0.906 between 2 and 5 steps).
    m = core.HistFactoryModel.from_workspace(json.dumps(asimov_ws()))
    with pytest.warns(RuntimeWarning) as record:
        rows = core.MaximumLikelihoodEstimator(max_iter=max_iter).ranking(m)
    texts = [str(w.message) for w in record if "ranking" in str(w.message)]
    assert len(texts) == 1
    listed = texts[0].removeprefix("ranking: the held refits of ").split(" did not converge; ")[0]
    assert set(listed.split(", ")) == named
    assert texts[0].endswith("their impacts are where those fits stopped, not shifts between minima")
    assert sorted(r["name"] for r in rows) == ["bn", "hs"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        full = core.MaximumLikelihoodEstimator(max_iter=2000).ranking(m)
    assert [r["name"] for r in full] == ["bn", "hs"]


@pytest.mark.parametrize("config", [{"name": "mu", "fixed": True}, {"name": "mu", "bounds": [[1.0, 1.0]]}],
                         ids=["fixed", "equal_bounds"])
def test_ranking_of_a_fixed_poi_is_refused(config):
    # Every impact came back 0.0, as if no parameter mattered.
    ws = asimov_ws()
    ws["measurements"][0]["config"]["parameters"] = [config]
    m = core.HistFactoryModel.from_workspace(json.dumps(ws))
    for call in (core.ranking, core.MaximumLikelihoodEstimator().ranking):
        with pytest.raises(ValueError) as e:
            call(m)
        assert str(e.value) == ("Ranking failed: Validation error: POI 'mu' is fixed (bounds [1, 1]): its impacts "
                                "are 0 by construction, a ranking needs it free")
