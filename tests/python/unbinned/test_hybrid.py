"""HybridModel: the combined parameter table built by name, its messages, the sum of the two
likelihoods against pyhf's logpdf plus an unbinned NLL written with numpy, and a combined
fit against iminuit minimising that same oracle."""

import copy
import json
import re

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import korvalis as kv

LO, HI = 0.0, 10.0
BASE_YIELD = 200.0

WS = {
    "channels": [{"name": "SR", "samples": [
        {"name": "signal", "data": [5.0, 10.0], "modifiers": [
            {"name": "mu", "type": "normfactor", "data": None},
            {"name": "a", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}}]},
        {"name": "background", "data": [50.0, 60.0], "modifiers": [
            {"name": "b", "type": "normsys", "data": {"hi": 1.05, "lo": 0.95}}]}]}],
    "observations": [{"name": "SR", "data": [58.0, 73.0]}],
    "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": []}}],
    "version": "1.0.0",
}


def binned_model(mu_bounds=None, mu_init=None):
    ws = copy.deepcopy(WS)
    if mu_bounds is not None or mu_init is not None:
        p = {"name": "mu"}
        if mu_bounds is not None:
            p["bounds"] = [list(mu_bounds)]
        if mu_init is not None:
            p["inits"] = [mu_init]
        ws["measurements"][0]["config"]["parameters"] = [p]
    return kv.HistFactoryModel.from_workspace(json.dumps(ws)), ws


def unbinned_text(names=("b", "mu", "c"), mu_bounds=(-5, 5), poi="c"):
    b, mu, c = names
    return f"""schema_version: korvalis_unbinned_spec_v0
model:
  poi: {poi}
  parameters:
    - {{name: {b}, init: 0, bounds: [-5, 5], constraint: {{type: gaussian, mean: 0, sigma: 1}}}}
    - {{name: {mu}, init: {min(max(1, mu_bounds[0]), mu_bounds[1])}, bounds: [{mu_bounds[0]}, {mu_bounds[1]}]}}
    - {{name: {c}, init: -0.2, bounds: [-3, 3]}}
channels:
  - name: U
    data: {{file: ev.parquet}}
    observables: [{{name: m, bounds: [{LO}, {HI}]}}]
    processes:
      - {{name: p, pdf: {{type: exponential, observable: m, params: [{c}]}}, yield: {{type: scaled, base_yield: {BASE_YIELD}, scale: {mu}}}}}
"""


def events():
    rng = np.random.default_rng(5)
    x = rng.exponential(4.0, 600)
    return x[x < HI][:230]


def unbinned_model(tmp_path, **kw):
    pq.write_table(pa.table({"m": events()}), tmp_path / "ev.parquet")
    path = tmp_path / "u.yaml"
    path.write_text(unbinned_text(**kw))
    return kv.UnbinnedModel.from_config(str(path))


def exact(text):
    return "^" + re.escape(text) + "$"


def test_combined_table_by_name(tmp_path):
    binned, _ = binned_model()
    unbinned = unbinned_model(tmp_path)
    assert binned.parameter_names() == ["mu", "a", "b"]
    assert unbinned.parameter_names() == ["b", "mu", "c"]
    h = kv.HybridModel.from_models(binned, unbinned)
    assert h.parameter_names() == ["mu", "a", "b", "c"]
    assert h.n_params() == h.dim() == 4
    assert h.n_shared() == 2
    assert h.poi_index() == 0  # the binned POI mu
    assert kv.HybridModel.from_models(binned, unbinned, poi_from="unbinned").poi_index() == 3  # c
    # Shared mu: (0, 10) with (-5, 5) gives (0, 5); the start value is the binned one.
    assert h.suggested_bounds() == [(0.0, 5.0), (-5.0, 5.0), (-5.0, 5.0), (-3.0, 3.0)]
    assert h.suggested_init() == [1.0, 0.0, 0.0, -0.2]
    binned8, _ = binned_model(mu_init=8.0)
    assert kv.HybridModel.from_models(binned8, unbinned).suggested_init()[0] == 5.0  # clamped


@pytest.mark.parametrize("case", [
    # (binned mu bounds, unbinned mu bounds, combined mu bounds and start or the error's pairs)
    ((0, 5), (5, 9), ((5.0, 5.0), 5.0)),  # touching in one point
    ((-1, 10), (-5, 5), ((-1.0, 5.0), 1.0)),
    ((0, 1), (2, 3), "A=(0.0, 1.0) B=(2.0, 3.0)"),
    ((0, 1e-5), (2e16, 3e16), "A=(0.0, 1e-5) B=(2e16, 3e16)"),
])
def test_shared_bounds_are_intersected(tmp_path, case):
    a_bounds, b_bounds, expected = case
    binned, _ = binned_model(mu_bounds=a_bounds)
    unbinned = unbinned_model(tmp_path, mu_bounds=b_bounds)
    if isinstance(expected, str):
        message = ("SharedParameterMap build failed: Validation error: shared parameter 'mu' has incompatible "
                   "bounds: " + expected + " \u2192 empty intersection")
        for poi_from in ("binned", "neither"):  # the bounds are checked before poi_from
            with pytest.raises(ValueError, match=exact(message)):
                kv.HybridModel.from_models(binned, unbinned, poi_from)
        return
    h = kv.HybridModel.from_models(binned, unbinned)
    assert h.suggested_bounds()[0] == expected[0]
    assert h.suggested_init()[0] == expected[1]


def test_disjoint_names_and_argument_faults(tmp_path):
    binned, _ = binned_model()
    unbinned = unbinned_model(tmp_path, names=("B", "nu", "c"))  # names are compared case-sensitively
    h = kv.HybridModel.from_models(binned, unbinned, poi_from="unbinned")
    assert h.parameter_names() == ["mu", "a", "b", "B", "nu", "c"]
    assert h.n_shared() == 0 and h.poi_index() == 5
    x = [1.2, 0.3, -0.4, 0.5, 0.9, -0.1]
    g = h.grad_nll(x)
    assert g[:3] == binned.grad_nll(x[:3]) and g[3:] == unbinned.grad_nll(x[3:])  # one block per side
    with pytest.raises(ValueError, match=exact("poi_from must be 'binned' or 'unbinned', got 'Binned'")):
        kv.HybridModel.from_models(binned, unbinned, "Binned")
    with pytest.raises(TypeError, match="binned"):
        kv.HybridModel.from_models(unbinned, unbinned)
    with pytest.raises(TypeError, match="unbinned"):
        kv.HybridModel.from_models(binned, binned)
    with pytest.raises(TypeError, match="poi_from"):
        kv.HybridModel.from_models(binned, unbinned, None)
    with pytest.raises(TypeError):
        kv.HybridModel()


def pyhf_binned_nll(ws):
    pyhf = pytest.importorskip("pyhf")
    pyhf.set_backend("numpy")
    w = pyhf.Workspace(ws)
    pm = w.model(modifier_settings={"normsys": {"interpcode": "code4"}, "histosys": {"interpcode": "code4p"}})
    data = np.asarray(w.data(pm), dtype=float)
    order = [pm.config.par_slice(n).start for n in ("mu", "a", "b")]

    def nll(mu, a, b):
        p = np.asarray(pm.config.suggested_init(), dtype=float)
        p[order] = [mu, a, b]
        return -float(pm.logpdf(p, data)[0])

    return nll


def numpy_unbinned_nll(x):
    def nll(b, mu, c):
        nu = BASE_YIELD * mu
        dens = c * np.exp(c * x) / (np.exp(c * HI) - np.exp(c * LO))
        return nu - np.sum(np.log(nu * dens)) + 0.5 * np.log(2 * np.pi) + 0.5 * b * b

    return nll


def oracle(ws):
    binned = pyhf_binned_nll(ws)
    unbinned = numpy_unbinned_nll(events())
    return lambda mu, a, b, c: binned(mu, a, b) + unbinned(b, mu, c)


POINTS = [[1.0, 0.0, 0.0, -0.2], [1.7, -0.6, 1.3, -0.45], [0.4, 2.0, -1.1, 0.3]]


def test_nll_is_the_sum_of_both_likelihoods(tmp_path):
    binned, ws = binned_model()
    unbinned = unbinned_model(tmp_path)
    h = kv.HybridModel.from_models(binned, unbinned)
    f = oracle(ws)
    for x in POINTS:
        mu, a, b, c = x
        assert h.nll(x) == binned.nll([mu, a, b]) + unbinned.nll([b, mu, c])
        assert h.nll(x) == pytest.approx(f(*x), rel=1e-12)
        ga, gb = binned.grad_nll([mu, a, b]), unbinned.grad_nll([b, mu, c])
        g = h.grad_nll(x)
        # Shared parameters receive both sides' derivatives.
        assert g == pytest.approx([ga[0] + gb[1], ga[1], ga[2] + gb[0], gb[2]], rel=1e-12)
        step = 1e-6
        numeric = [(f(*(np.add(x, d))) - f(*(np.subtract(x, d)))) / (2 * step) for d in np.eye(4) * step]
        assert g == pytest.approx(numeric, rel=1e-6, abs=1e-6)
    with pytest.raises(ValueError, match=exact(
            "NLL computation failed: Validation error: HybridLikelihood: parameter length mismatch: expected 4, got 3")):
        h.nll([1.0, 0.0, 0.0])
    with pytest.raises(ValueError, match="^Gradient computation failed: Validation error: HybridLikelihood: "
                                         "parameter length mismatch: expected 4, got 5$"):
        h.grad_nll([1.0, 0.0, 0.0, 0.0, 0.0])
    # A failure inside a component passes through unchanged (a negative yield).
    with pytest.raises(ValueError, match="^NLL computation failed: Validation error: "):
        h.nll([1.0, 0.0, 0.0, float("nan")])


def test_hybrid_keeps_its_own_copies(tmp_path):
    binned, _ = binned_model()
    h = kv.HybridModel.from_models(binned, unbinned_model(tmp_path))
    before, binned_before = h.nll(POINTS[1]), binned.nll(POINTS[1][:3])
    binned.set_sample_nominal(channel="SR", sample="signal", nominal=[50.0, 80.0])
    assert binned.nll(POINTS[1][:3]) != binned_before
    assert h.nll(POINTS[1]) == before


def test_fit_agrees_with_iminuit_on_the_oracle(tmp_path):
    iminuit = pytest.importorskip("iminuit")
    binned, ws = binned_model()
    h = kv.HybridModel.from_models(binned, unbinned_model(tmp_path))
    f = oracle(ws)
    mi = iminuit.Minuit(f, mu=1.0, a=0.0, b=0.0, c=-0.2)
    mi.errordef = 0.5
    mi.limits = h.suggested_bounds()
    mi.strategy = 2
    mi.tol = 1e-8
    mi.migrad()
    assert mi.valid
    for r in (kv.fit(h), kv.MaximumLikelihoodEstimator().fit(h)):
        assert r.converged
        assert r.parameters == pytest.approx(list(mi.values), abs=2e-4)
        assert r.nll <= mi.fval + 1e-7
        assert r.uncertainties == pytest.approx(list(mi.errors), rel=2e-2)


def test_with_fixed_param(tmp_path):
    binned, _ = binned_model()
    h = kv.HybridModel.from_models(binned, unbinned_model(tmp_path))
    fixed = h.with_fixed_param(0, 1.3)  # shared mu: fixed in the map and in both components
    assert fixed.suggested_bounds()[0] == (1.3, 1.3) and fixed.suggested_init()[0] == 1.3
    assert (fixed.n_params(), fixed.n_shared(), fixed.poi_index()) == (4, 2, 0)
    assert h.suggested_bounds()[0] == (0.0, 5.0)  # the receiver is unchanged
    r = kv.fit(fixed)
    assert r.converged and r.parameters[0] == 1.3
    only_b = h.with_fixed_param(3, -0.3)  # the unbinned-only shape parameter
    assert only_b.suggested_bounds() == [(0.0, 5.0), (-5.0, 5.0), (-5.0, 5.0), (-0.3, -0.3)]
    assert only_b.nll(POINTS[0]) == h.nll(POINTS[0])
    with pytest.raises(ValueError):
        h.with_fixed_param(4, 0.0)
    with pytest.raises(OverflowError):
        h.with_fixed_param(-1, 0.0)


def test_model_roads(tmp_path):
    """The generic fit and sampling roads accept a HybridModel; the HEP roads that take
    only the two HEP kinds and the list form of fit_batch do not."""
    binned, _ = binned_model()
    h = kv.HybridModel.from_models(binned, unbinned_model(tmp_path))
    fit = kv.fit(h)
    ci = kv.profile_ci_py(h, fit, param_idx=0)
    assert ci["ci_lower"] < fit.parameters[0] < ci["ci_upper"]
    draws = kv.sample(h, n_chains=1, n_warmup=60, n_samples=40, seed=3)
    assert len(draws["posterior"]["mu"][0]) == 40
    with pytest.raises(TypeError, match=exact("Expected HistFactoryModel or UnbinnedModel")):
        kv.fit_toys(h, fit.parameters, n_toys=1)
    with pytest.raises(ValueError, match="^Unsupported model type"):
        kv.fit_batch([h])
    with pytest.raises(ValueError, match=exact("data= is only supported for HistFactoryModel")):
        kv.fit(h, data=[1.0, 2.0])
