"""Products of one-observable densities over several observables: the channel takes the
fused product pass, whose NLL and gradient equal the per-event path's to rounding (shared
shape parameters, a plain one-observable process beside the products, weights some of
which are 0, a yield at 0), and a fit of a 2-D model reaches RooFit's minimum (or scipy's
minimum of our per-event NLL where ROOT is missing)."""

import json

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import korvalis as kv

M_LO, M_HI, T_LO, T_HI = 0.0, 10.0, 0.0, 5.0
OBS = [{"name": "m", "bounds": [M_LO, M_HI]}, {"name": "t", "bounds": [T_LO, T_HI]}]


def pdf(kind, obs, *params):
    return {"type": kind, "observable": obs, "params": list(params)}


def proc(name, yield_name, *components):
    body = components[0] if len(components) == 1 else {"type": "product", "components": list(components)}
    return {"name": name, "yield": {"type": "parameter", "name": yield_name}, "pdf": body}


def write(tmp_path, params, processes, n=4000, weighted=False, seed=11):
    rng = np.random.default_rng(seed)
    half = n // 2
    m = np.concatenate([rng.normal(5.0, 0.6, half), rng.uniform(M_LO, M_HI, n - half)]).clip(M_LO, M_HI)
    t = np.concatenate([rng.normal(2.5, 0.7, half), rng.uniform(T_LO, 4.9, n - half)]).clip(T_LO, 4.9)
    cols = {"m": m, "t": t}
    if weighted:
        cols["_weight"] = rng.uniform(0.2, 1.8, n) * (np.arange(n) % 50 != 0)  # some events of weight 0
    pq.write_table(pa.table(cols), tmp_path / "ev.parquet")
    doc = {"schema_version": "korvalis_unbinned_spec_v0",
           "model": {"parameters": [{"name": k, "init": v, "bounds": list(b)} for k, v, b in params]},
           "channels": [{"name": "SR", "data": {"file": "ev.parquet"}, "observables": OBS, "processes": processes}]}
    (tmp_path / "s.json").write_text(json.dumps(doc))
    return kv.UnbinnedModel.from_config(str(tmp_path / "s.json"))


YIELDS = [("ns", 1900.0, (0, 1e5)), ("nb", 2100.0, (0, 1e5)), ("n3", 300.0, (0, 1e5))]
GAUSS_EXP = (
    [("mu", 5.0, (2, 8)), ("sigma", 0.6, (0.05, 3)), ("lam", -0.1, (-3, 3)),
     ("mt", 2.5, (0.5, 4.5)), ("st", 0.7, (0.05, 3)), ("lt", -0.3, (-3, 3))],
    [proc("sig", "ns", pdf("gaussian", "m", "mu", "sigma"), pdf("gaussian", "t", "mt", "st")),
     proc("bkg", "nb", pdf("exponential", "m", "lam"), pdf("exponential", "t", "lt"))],
)
# Every shape the pass computes inline; mu and sigma shared by two processes, and a plain
# one-observable process beside the products.
SHAPES = (
    [("mu", 5.0, (2, 8)), ("sigma", 0.6, (0.05, 3)), ("al", 1.4, (0.2, 5)), ("nl", 3.0, (1.1, 20)),
     ("mt", 2.5, (0.5, 4.5)), ("st", 0.5, (0.05, 3)), ("gam", 0.3, (0.01, 3)),
     ("c1", 0.1, (-1, 1)), ("c2", -0.05, (-1, 1)), ("ac", -2.0, (-10, 5)), ("ap", 0.5, (0, 3)),
     ("ar", 0.8, (0.1, 5)), ("nr", 2.0, (1.01, 10)), ("lt", -0.4, (-3, 3))],
    [proc("sig", "ns", pdf("crystal_ball", "m", "mu", "sigma", "al", "nl"), pdf("voigtian", "t", "mt", "st", "gam")),
     proc("bkg", "nb", pdf("chebyshev", "m", "c1", "c2"), pdf("argus", "t", "ac", "ap")),
     proc("third", "n3", pdf("double_crystal_ball", "m", "mu", "sigma", "al", "nl", "ar", "nr")),
     proc("fourth", "n3", pdf("exponential", "t", "lt"), pdf("gaussian", "m", "mu", "sigma"))],
)


def moved(params, frac):
    return [v + frac * (b[1] - v) for _, v, b in params]


@pytest.mark.usefixtures("hooks")
@pytest.mark.parametrize("model, weighted", [(GAUSS_EXP, False), (GAUSS_EXP, True), (SHAPES, False), (SHAPES, True)])
def test_product_pass_equals_per_event_path(tmp_path, model, weighted):
    import korvalis._core as core

    shapes, processes = model
    n_yields = len({p["yield"]["name"] for p in processes})
    params = YIELDS[:n_yields] + shapes
    m = write(tmp_path, params, processes, weighted=weighted)
    assert core._test_unbinned_kernels(m) == ["product"]
    start = [v for _, v, _ in params]
    at_zero = list(start)
    at_zero[0] = 0.0  # a yield at 0: the derivative by it is sum w p / f, not 0
    for point in (start, moved(params, 0.07), at_zero):
        fused = core._test_unbinned_nll_grad(m, point, True)
        generic = core._test_unbinned_nll_grad(m, point, False)
        assert fused[0] == pytest.approx(generic[0], rel=1e-12, abs=0)
        g = np.array(generic[1])
        np.testing.assert_allclose(fused[1], g, rtol=1e-12, atol=1e-12 * np.abs(g).max())


@pytest.mark.usefixtures("hooks")
def test_a_factor_without_inline_form_keeps_the_per_event_path(tmp_path):
    import korvalis._core as core

    shapes, processes = GAUSS_EXP
    kde = {"type": "kde", "observable": "t", "centers": [1.0, 2.0, 3.5], "weights": [1.0, 2.0, 1.0], "bandwidth": 0.8}
    bkg = proc("bkg", "nb", pdf("exponential", "m", "lam"), kde)
    m = write(tmp_path, YIELDS[:2] + shapes, [processes[0], bkg])
    assert core._test_unbinned_kernels(m) == [None]


def test_fit_of_a_2d_product_reaches_the_peer_minimum(tmp_path):
    shapes, processes = GAUSS_EXP
    params = YIELDS[:2] + shapes
    m = write(tmp_path, params, processes, n=3000)
    r = kv.fit(m)
    assert r.converged
    try:
        import ROOT
    except ImportError:
        ROOT = None
    if ROOT is not None:
        ROOT.gErrorIgnoreLevel = ROOT.kWarning
        ROOT.RooMsgService.instance().setGlobalKillBelow(ROOT.RooFit.WARNING)
        ev = pq.read_table(tmp_path / "ev.parquet").to_pydict()
        xm, xt = ROOT.RooRealVar("m", "m", M_LO, M_HI), ROOT.RooRealVar("t", "t", T_LO, T_HI)
        v = {k: ROOT.RooRealVar(k, k, val, *b) for k, val, b in params}
        parts = [ROOT.RooGaussian("gm", "gm", xm, v["mu"], v["sigma"]), ROOT.RooGaussian("gt", "gt", xt, v["mt"], v["st"]),
                 ROOT.RooExponential("em", "em", xm, v["lam"]), ROOT.RooExponential("et", "et", xt, v["lt"])]
        sig = ROOT.RooProdPdf("sig", "sig", ROOT.RooArgList(parts[0], parts[1]))
        bkg = ROOT.RooProdPdf("bkg", "bkg", ROOT.RooArgList(parts[2], parts[3]))
        model = ROOT.RooAddPdf("model", "model", ROOT.RooArgList(sig, bkg), ROOT.RooArgList(v["ns"], v["nb"]))
        data = ROOT.RooDataSet.from_numpy({"m": np.array(ev["m"]), "t": np.array(ev["t"])}, ROOT.RooArgSet(xm, xt))
        fr = model.fitTo(data, ROOT.RooFit.Extended(True), ROOT.RooFit.Save(True), ROOT.RooFit.PrintLevel(-1),
                         ROOT.RooFit.Strategy(2))
        assert fr.status() == 0
        want_nll, want = fr.minNll(), [v[k].getVal() for k, _, _ in params]
        errors = [v[k].getError() for k, _, _ in params]
    else:
        from scipy import optimize

        res = optimize.minimize(m.nll, m.suggested_init(), jac=m.grad_nll, method="L-BFGS-B",
                                bounds=[b for _, _, b in params], options={"ftol": 1e-15, "gtol": 1e-10})
        want_nll, want = res.fun, list(res.x)
        errors = [1e-3 * max(abs(w), 1.0) for w in want]
    # Our minimum is RooFit's (it prints the same extended NLL), to its tolerance.
    assert r.nll <= want_nll + 1e-5
    assert r.nll == pytest.approx(want_nll, abs=1e-3)
    for got, w, e in zip(r.parameters, want, errors):
        assert abs(got - w) < 0.02 * e
