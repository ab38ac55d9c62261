"""The HistFactoryModel class: construction from workspace text, evaluation against pyhf,
views, the observed-data copy and the in-place nominal override."""
import json
import math

import pytest

import korvalis._core as core

pyhf = pytest.importorskip("pyhf")

WS = {
    "channels": [
        {"name": "sr", "samples": [
            {"name": "signal", "data": [5.0, 10.0, 3.0],
             "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "background", "data": [50.0, 60.0, 40.0],
             "modifiers": [{"name": "bkg_norm", "type": "normsys", "data": {"hi": 1.1, "lo": 0.85}},
                           {"name": "uncorr", "type": "shapesys", "data": [5.0, 6.0, 4.0]}]},
        ]},
        {"name": "cr", "samples": [
            {"name": "background", "data": [100.0, 120.0],
             "modifiers": [{"name": "bkg_norm", "type": "normsys", "data": {"hi": 1.1, "lo": 0.85}}]},
        ]},
    ],
    "observations": [{"name": "sr", "data": [58.0, 75.0, 41.0]}, {"name": "cr", "data": [104.0, 117.0]}],
    "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": []}}],
    "version": "1.0.0",
}


@pytest.fixture
def model():
    return core.HistFactoryModel.from_workspace(json.dumps(WS))


def pyhf_model():
    pyhf.set_backend("numpy")
    ws = pyhf.Workspace(WS)
    m = ws.model(modifier_settings={"normsys": {"interpcode": "code4"}, "histosys": {"interpcode": "code4p"}})
    return m, ws.data(m)


def to_pyhf_order(model, pm, values):
    """Our parameter vector rearranged into pyhf's order (names `par` or `par[i]`)."""
    by_name = dict(zip(model.parameter_names(), values))
    out = []
    for par in pm.config.par_order:
        n = pm.config.param_set(par).n_parameters
        out += [by_name[par]] if n == 1 else [by_name["%s[%d]" % (par, i)] for i in range(n)]
    return out


def test_construction_and_common_surface(model):
    n = model.n_params()
    assert n == model.dim() == len(model.parameter_names()) == len(model.suggested_init())
    assert len(model.suggested_bounds()) == n
    assert all(isinstance(b, tuple) and len(b) == 2 for b in model.suggested_bounds())
    assert model.parameter_names()[model.poi_index()] == "mu"
    assert core.from_pyhf(json.dumps(WS)).parameter_names() == model.parameter_names()
    assert core.PyModel is core.HistFactoryModel
    with pytest.raises(TypeError):
        core.HistFactoryModel()
    with pytest.raises(TypeError):
        core.HistFactoryModel.from_workspace(json.dumps(WS).encode())


@pytest.mark.parametrize("text", ["", "[]", "{}", "not json", '{"channels": []}'])
def test_unreadable_text(text):
    with pytest.raises(ValueError, match=r"^Failed to parse workspace: "):
        core.HistFactoryModel.from_workspace(text)


def test_nll_grad_and_expected_data_match_pyhf(model):
    pm, data = pyhf_model()
    rng = [0.9, 1.1, 0.95, 1.2, 0.3]
    x = list(model.suggested_init())
    for i in range(len(x)):
        x[i] = x[i] * rng[i % len(rng)] + (0.1 if x[i] == 0 else 0.0)
    xp = to_pyhf_order(model, pm, x)
    assert model.nll(x) == pytest.approx(-float(pm.logpdf(xp, data)[0]), rel=1e-12)
    exp = model.expected_data(x)
    assert exp == pytest.approx(list(pm.expected_data(xp)), rel=1e-12)
    main = model.expected_data(x, include_auxdata=False)
    assert main == exp[: len(main)] and len(main) == 5
    # Gradient against central differences of nll.
    g = model.grad_nll(x)
    for i in range(len(x)):
        h = 1e-6 * max(1.0, abs(x[i]))
        up, dn = list(x), list(x)
        up[i] += h
        dn[i] -= h
        fd = (model.nll(up) - model.nll(dn)) / (2 * h)
        assert g[i] == pytest.approx(fd, rel=1e-5, abs=1e-6)


def test_gradient_of_every_modifier_kind_against_pyhf():
    """grad_nll on a model with every modifier pyhf knows (shared NormSys and HistoSys beyond
    |alpha| = 1, StatError, ShapeSys, ShapeFactor, Lumi) against a five-point central
    difference of pyhf's own negative log-likelihood."""
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(3)
    channels, observations = [], []
    for c in range(3):
        samples, total = [], np.zeros(5)
        for s in range(3):
            nom = rng.uniform(5.0, 30.0, 5)
            mods = [{"name": f"n{(c + s) % 4}", "type": "normsys", "data": {"hi": 1.08, "lo": 0.93}},
                    {"name": f"h{(c * s) % 3}", "type": "histosys",
                     "data": {"hi_data": (nom * rng.uniform(1.0, 1.1, 5)).tolist(),
                              "lo_data": (nom * rng.uniform(0.9, 1.0, 5)).tolist()}},
                    {"name": f"stat_{c}", "type": "staterror", "data": (nom * 0.04).tolist()}]
            if s == 0:
                mods += [{"name": "mu", "type": "normfactor", "data": None},
                         {"name": "lumi", "type": "lumi", "data": None}]
            if s == 1:
                mods.append({"name": f"sys_{c}", "type": "shapesys", "data": (nom * 0.1).tolist()})
            if s == 2 and c == 0:
                mods.append({"name": "free", "type": "shapefactor", "data": None})
            samples.append({"name": f"s{s}", "data": nom.tolist(), "modifiers": mods})
            total += nom
        channels.append({"name": f"c{c}", "samples": samples})
        observations.append({"name": f"c{c}", "data": rng.poisson(total).astype(float).tolist()})
    ws = {"channels": channels, "observations": observations, "version": "1.0.0",
          "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": [
              {"name": "lumi", "auxdata": [1.0], "sigmas": [0.02], "bounds": [[0.9, 1.1]], "inits": [1.0]}]}}]}
    ours = core.HistFactoryModel.from_workspace(json.dumps(ws))
    pyhf.set_backend("numpy")
    pw = pyhf.Workspace(ws)
    pm = pw.model(modifier_settings={"normsys": {"interpcode": "code4"}, "histosys": {"interpcode": "code4p"}})
    data = pw.data(pm)
    names = ours.parameter_names()
    x = np.asarray(ours.suggested_init(), dtype=float)
    for i, n in enumerate(names):
        x[i] = rng.normal(0.0, 1.2) if x[i] == 0.0 else x[i] * rng.uniform(0.9, 1.1)

    def nll(v):
        return -float(pm.logpdf(np.asarray(to_pyhf_order(ours, pm, list(v))), data)[0])

    g = ours.grad_nll(x)
    assert ours.nll(x) == pytest.approx(nll(x), rel=1e-12)
    for i in range(len(x)):
        h = 1e-3 * max(1.0, abs(x[i]))
        pts = [x.copy() for _ in range(4)]
        for p, k in zip(pts, (-2, -1, 1, 2)):
            p[i] += k * h
        fd = (nll(pts[0]) - 8 * nll(pts[1]) + 8 * nll(pts[2]) - nll(pts[3])) / (12 * h)
        assert g[i] == pytest.approx(fd, rel=1e-6, abs=1e-6), names[i]


def test_parameter_vectors_of_every_layout(model):
    """Float64 arrays are read in place, other layouts copied: every road gives pyhf's value
    and one gradient."""
    np = pytest.importorskip("numpy")
    pm, data = pyhf_model()
    x = [v * 1.07 + 0.05 for v in model.suggested_init()]
    want = -float(pm.logpdf(to_pyhf_order(model, pm, x), data)[0])
    base = np.asarray(x, dtype=np.float64)
    wide = np.zeros((len(x), 2))
    wide[:, 0] = x
    roads = [x, tuple(x), base, wide[:, 0], base[::-1].copy()[::-1], np.asarray(x, dtype=">f8"),
             np.asarray(x, dtype=np.float32).astype(np.float64)]
    g = model.grad_nll(x)
    for p in roads[:-1]:
        assert model.nll(p) == pytest.approx(want, rel=1e-12)
        assert model.grad_nll(p) == g
    assert model.nll(roads[-1]) == pytest.approx(want, rel=1e-6)
    with pytest.raises(ValueError, match=r"1D"):
        model.nll(base.reshape(1, -1))
    # A read-only array is read like any other.
    ro = base.copy()
    ro.setflags(write=False)
    assert model.nll(ro) == model.nll(base)


def test_evaluation_messages(model):
    n = model.n_params()
    with pytest.raises(ValueError) as e:
        model.nll([1.0] * (n - 1))
    assert str(e.value) == "NLL computation failed: Validation error: Parameter length mismatch: expected %d, got %d" % (n, n - 1)
    with pytest.raises(ValueError, match=r"^Gradient computation failed: "):
        model.grad_nll([1.0])
    with pytest.raises(ValueError, match=r"^expected_data failed: "):
        model.expected_data([1.0])
    with pytest.raises(ValueError, match=r"^expected_main_by_channel_sample failed: "):
        model.expected_main_by_channel_sample([1.0])
    with pytest.raises(TypeError):
        model.expected_data(model.suggested_init(), False)
    with pytest.raises(TypeError, match="include_auxdata"):
        model.expected_data(model.suggested_init(), include_auxdata=1)


def test_views_and_observed_copy(model):
    obs = model.observed_main_by_channel()
    assert [list(d) for d in obs] == [["channel_name", "y"]] * 2
    flat = [y for d in obs for y in d["y"]]
    assert sorted(flat) == sorted([58.0, 75.0, 41.0, 104.0, 117.0])
    per = model.expected_main_by_channel_sample(model.suggested_init())
    for ch in per:
        assert list(ch) == ["channel_name", "samples", "total"]
        for s in ch["samples"]:
            assert list(s) == ["sample_name", "y"] and len(s["y"]) == len(ch["total"])
    new = [v + 1.0 for v in flat]
    copy = model.with_observed_main(new)
    assert [y for d in copy.observed_main_by_channel() for y in d["y"]] == new
    assert model.observed_main_by_channel() == obs
    with pytest.raises(ValueError) as e:
        model.with_observed_main(new + [1.0])
    assert str(e.value) == ("Failed to set observed data: Validation error: Observed main data length mismatch: "
                            "expected 5, got 6")
    with pytest.raises(TypeError, match="observed_main"):
        model.with_observed_main("12345")


def with_observation(channel, data):
    ws = json.loads(json.dumps(WS))
    for o in ws["observations"]:
        if o["name"] == channel:
            o["data"] = data
    return json.dumps(ws)


# Main bins in model order: cr (2 bins), then sr (3 bins); index 3 is sr bin 1.
BAD_COUNTS = [(math.nan, "NaN"), (-1.0, "-1"), (math.inf, "inf"), (-math.inf, "-inf"), (-1e-300, "-0.000")]


@pytest.mark.parametrize("value, shown", BAD_COUNTS)
@pytest.mark.parametrize(
    "entry, prefix",
    [
        (lambda m, d: core.HistFactoryModel.from_workspace(with_observation("sr", d[2:])), "Failed to create model: "),
        (lambda m, d: m.with_observed_main(d), "Failed to set observed data: "),
        (lambda m, d: core.fit(m, data=d), "Failed to set observed data: "),
        (lambda m, d: core.MaximumLikelihoodEstimator().fit_minimum(m, data=d), "Failed to set observed data: "),
        (lambda m, d: core.MaximumLikelihoodEstimator().fit_batch(m, [d]), None),
        (lambda m, d: core.hypotest(1.0, m, data=d), "Failed to set observed data: "),
        (lambda m, d: core.profile_scan(m, [1.0], data=d), "Failed to set observed data: "),
    ],
    ids=["workspace", "with_observed_main", "fit", "fit_minimum", "fit_batch", "hypotest", "profile_scan"],
)
def test_non_finite_or_negative_observed_counts_are_refused(model, entry, prefix, value, shown):
    # Such a count used to be read as 0: the fit said converged and the test gave a CLs.
    data = [104.0, 117.0, 58.0, value, 41.0]
    if prefix == "Failed to create model: " and not math.isfinite(value):
        pytest.skip("JSON text holds no NaN or infinity")
    with pytest.raises(ValueError) as e:
        entry(model, data)
    text = str(e.value)
    if prefix is not None:
        assert text.startswith(prefix + "Validation error: ")
    assert "Observed count of channel 'sr' bin 1 must be finite and >= 0, got " in text
    if shown != "-0.000":
        assert text.endswith(", got " + shown)


def test_set_sample_nominal(model):
    init = model.suggested_init()
    before = model.nll(init)
    with pytest.raises(ValueError, match=r"^nominal must contain only finite values$"):
        model.set_sample_nominal(channel="sr", sample="signal", nominal=[1.0, math.nan, 1.0])
    assert model.nll(init) == before
    with pytest.raises(ValueError) as e:
        model.set_sample_nominal(channel="sr", sample="nope", nominal=[1.0, 1.0, 1.0])
    assert str(e.value) == "Failed to set sample nominal: Validation error: Unknown sample: nope (channel=sr)"
    with pytest.raises(ValueError) as e:
        model.set_sample_nominal(channel="xx", sample="signal", nominal=[1.0])
    assert str(e.value) == "Failed to set sample nominal: Validation error: Unknown channel: xx"
    with pytest.raises(TypeError):
        model.set_sample_nominal("sr", "signal", [1.0, 1.0, 1.0])
    assert model.set_sample_nominal(channel="sr", sample="signal", nominal=[7.0, 8.0, 9.0]) is None
    per = {ch["channel_name"]: ch for ch in model.expected_main_by_channel_sample(init)}
    assert per["sr"]["samples"][0]["y"] == pytest.approx([7.0, 8.0, 9.0])
    assert model.nll(init) != before


def test_gradient_pass_value_serves_the_next_nll(model):
    """nll right after grad_nll at the same point answers with that pass's value, which is
    pyhf's; another point, another evaluation mode and new nominal yields are evaluated afresh."""
    def pyhf_nll(ws, values):
        pm = pyhf.Workspace(ws).model(modifier_settings={"normsys": {"interpcode": "code4"},
                                                         "histosys": {"interpcode": "code4p"}})
        return -float(pm.logpdf(to_pyhf_order(model, pm, values), pyhf.Workspace(ws).data(pm))[0])

    pyhf.set_backend("numpy")
    x = [v * 1.05 + 0.02 for v in model.suggested_init()]
    y = [x[0] + 0.5] + x[1:]
    model.grad_nll(x)
    assert model.nll(x) == pytest.approx(pyhf_nll(WS, x), rel=1e-12)
    assert model.nll(y) == pytest.approx(pyhf_nll(WS, y), rel=1e-12)
    mode = core.get_eval_mode()
    try:
        model.grad_nll(x)
        core.set_eval_mode("parity")
        fresh = core.HistFactoryModel.from_workspace(json.dumps(WS))
        assert model.nll(x) == fresh.nll(x)
    finally:
        core.set_eval_mode(mode)
    model.grad_nll(x)
    model.set_sample_nominal(channel="sr", sample="signal", nominal=[7.0, 8.0, 9.0])
    changed = json.loads(json.dumps(WS))
    changed["channels"][0]["samples"][0]["data"] = [7.0, 8.0, 9.0]
    assert model.nll(x) == pytest.approx(pyhf_nll(changed, x), rel=1e-12)
    g = model.grad_nll(x)
    assert g == core.HistFactoryModel.from_workspace(json.dumps(changed)).grad_nll(x)


def test_borrow_conflict_while_converting(model):
    class Sneaky:
        def __float__(self):
            model.nll(model.suggested_init())
            return 1.0

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        model.set_sample_nominal(channel="sr", sample="signal", nominal=[Sneaky(), 1.0, 1.0])


SIMPLIFIED = """{
  "schema_version": "korvalis_simplified_likelihood_v0",
  "metadata": {"experiment": "E", "analysis_id": "A", "source_format": "covariance", "reference": "R"},
  "poi": {"name": "mu", "init": 1, "bounds": [0, 10]},
  "bins": [{"channel": "SR", "name": "b0"}, {"channel": "SR", "name": "b1"}],
  "observed": [3, 0],
  "background_nominal": [2.5, 1],
  "signal_nominal": [1.0, 0.5],
  "uncertainty_model": {"kind": "covariance", "total_covariance": [[1, 0], [0, 1]]}
}"""


def test_simplified_likelihood_text_through_from_workspace():
    m = core.HistFactoryModel.from_workspace(SIMPLIFIED + "\n  \n")
    assert "mu" in m.parameter_names()
    assert core.fit(m).converged
    with pytest.raises(ValueError, match=r"^Failed to parse simplified-likelihood workspace: "):
        core.HistFactoryModel.from_workspace(SIMPLIFIED + " x")
    bad = SIMPLIFIED.replace('"observed": [3, 0]', '"observed": [3]')
    with pytest.raises(ValueError, match=r"^Failed to create model from simplified likelihood: "):
        core.HistFactoryModel.from_workspace(bad)


@pytest.mark.parametrize("poi, parameters", [
    ("nope", []),
    ("Mu", []),
    ("extra", [{"name": "extra", "inits": [1.0], "bounds": [[0.0, 5.0]]}]),
], ids=["unknown", "other_case", "configured_only"])
def test_a_poi_that_no_modifier_declares_is_refused(poi, parameters):
    # The model was built with the POI as a free parameter the likelihood does not depend
    # on: fits, limits and rankings of a flat direction. pyhf refuses it as undeclared.
    ws = json.loads(json.dumps(WS))
    ws["measurements"][0]["config"].update(poi=poi, parameters=parameters)
    with pytest.raises(pyhf.exceptions.InvalidModel, match="not declared in the model specification"):
        pyhf.Workspace(ws).model()
    with pytest.raises(ValueError) as e:
        core.HistFactoryModel.from_workspace(json.dumps(ws))
    assert str(e.value) == ("Failed to create model: Validation error: The parameter of interest '%s' is declared "
                            "by no modifier of the model, so it cannot be fitted" % poi)


def per_bin_poi_workspace(kind, n_bins):
    data = None if kind == "shapefactor" else [3.0] * n_bins
    return {
        "channels": [
            {"name": "sr", "samples": [
                {"name": "signal", "data": [6.0] * n_bins, "modifiers": [{"name": "t", "type": kind, "data": data}]},
                {"name": "background", "data": [20.0] * n_bins,
                 "modifiers": [{"name": "bkg_norm", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}}]}]},
            {"name": "cr", "samples": [
                {"name": "background", "data": [100.0, 80.0],
                 "modifiers": [{"name": "bkg_norm", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}}]}]},
        ],
        "observations": [{"name": "sr", "data": [31.0] * n_bins}, {"name": "cr", "data": [104.0, 85.0]}],
        "measurements": [{"name": "meas", "config": {"poi": "t", "parameters": []}}],
        "version": "1.0.0",
    }


@pytest.mark.parametrize("kind", ["shapefactor", "staterror", "shapesys"])
def test_a_poi_named_by_a_per_bin_modifier(kind):
    # The POI was added as a parameter of its own beside the modifier's bin parameters t[0],
    # t[1], ...: a free direction nothing depended on, fitted, tested and limited as if it
    # were the signal strength. Of one bin it is that bin's parameter, as pyhf reads it; of
    # more bins it is several parameters, refused as pyhf refuses it.
    pyhf.set_backend("numpy", pyhf.optimize.scipy_optimizer(tolerance=1e-12))
    one = per_bin_poi_workspace(kind, 1)
    theirs = pyhf.Workspace(one).model(modifier_settings={"normsys": {"interpcode": "code4"}})
    ours = core.HistFactoryModel.from_workspace(json.dumps(one))
    names = ours.parameter_names()
    assert names[0] == "t[0]" and len(names) == theirs.config.npars == 2
    assert theirs.config.par_names[theirs.config.poi_index] == "t[0]"
    data = pyhf.Workspace(one).data(theirs)
    best, twice = pyhf.infer.mle.fit(data, theirs, return_fitted_val=True)
    result = core.fit(ours)
    assert result.converged
    assert result.nll == pytest.approx(float(twice) / 2, abs=1e-7)
    order = [names.index(n) for n in theirs.config.par_names]
    assert [result.parameters[i] for i in order] == pytest.approx(list(best), abs=2e-4)
    assert result.parameters[0] > 1.1  # the signal-bin excess moved it, not a flat direction
    if kind == "shapefactor":
        cls = float(pyhf.infer.hypotest(1.0, data, theirs, test_stat="qtilde"))
        assert core.hypotest(1.0, ours) == pytest.approx(cls, abs=1e-5)

    several = per_bin_poi_workspace(kind, 2)
    with pytest.raises(pyhf.exceptions.InvalidModel, match="multiple components"):
        pyhf.Workspace(several).model()
    with pytest.raises(ValueError) as e:
        core.HistFactoryModel.from_workspace(json.dumps(several))
    assert str(e.value) == ("Failed to create model: Validation error: The parameter of interest 't' is a %s "
                            "modifier of 2 bins, one parameter per bin; a parameter of interest must be one "
                            "parameter" % kind)


@pytest.mark.parametrize("sigma, shown", [(0.0, "0"), (-0.1, "-0.1"), (-0.0, "-0")])
def test_a_constraint_width_that_is_no_width_is_refused(sigma, shown):
    # A lumi width of 0 or below was taken as given: the fit said converged at a point pyhf's
    # minimiser cannot even start from.
    ws = json.loads(json.dumps(WS))
    ws["channels"][0]["samples"][1]["modifiers"].append({"name": "lumi", "type": "lumi", "data": None})
    ws["measurements"][0]["config"]["parameters"] = [
        {"name": "lumi", "auxdata": [1.0], "sigmas": [sigma], "bounds": [[0.5, 1.5]], "inits": [1.0]}]
    with pytest.raises(ValueError) as e:
        core.HistFactoryModel.from_workspace(json.dumps(ws))
    assert str(e.value) == ("Failed to create model: Validation error: Parameter 'lumi' has constraint width %s: "
                            "a constraint width must be finite and > 0" % shown)
    ws["measurements"][0]["config"]["parameters"][0]["sigmas"] = [0.02]
    assert core.fit(core.HistFactoryModel.from_workspace(json.dumps(ws))).converged


@pytest.mark.parametrize("config", [
    [{"name": "bkg_norm", "auxdata": [0.5]}],
    [{"name": "bkg_norm", "auxdata": [-1.0]}, {"name": "stat", "auxdata": [0.9, 1.0, 1.1]}],
    [{"name": "jes", "auxdata": [0.3]}],
], ids=["normsys", "normsys_and_staterror", "histosys"])
def test_auxdata_alone_moves_the_constraint_centre_as_in_pyhf(config):
    # Without sigmas beside it an auxdata override was dropped: the fit ran on the default
    # centres while pyhf moved them.
    ws = json.loads(json.dumps(WS))
    bkg = ws["channels"][0]["samples"][1]
    bkg["modifiers"] += [{"name": "stat", "type": "staterror", "data": [2.0, 2.5, 1.5]},
                         {"name": "jes", "type": "histosys", "data": {"hi_data": [55.0, 66.0, 44.0],
                                                                      "lo_data": [45.0, 54.0, 36.0]}}]
    ws["measurements"][0]["config"]["parameters"] = config
    pyhf.set_backend("numpy")
    pws = pyhf.Workspace(ws)
    pm = pws.model(modifier_settings={"normsys": {"interpcode": "code4"}, "histosys": {"interpcode": "code4p"}})
    data = pws.data(pm)
    model = core.HistFactoryModel.from_workspace(json.dumps(ws))
    for shift in (0.0, 0.2, -0.3):
        x = [v + shift for v in model.suggested_init()]
        assert model.nll(x) == pytest.approx(-float(pm.logpdf(to_pyhf_order(model, pm, x), data)[0]), rel=1e-12)
