"""HS3 documents as HistFactory models: from_hs3 and the HS3 road of from_workspace,
against pyhf on the documents' pyhf twins (NormSys code 1, HistoSys code 0)."""

import json
import math
import pathlib

import numpy as np
import pytest

import korvalis._core as core
from conftest import pyhf_best_fit, pyhf_first_reached, root_nll_differences

pyhf = pytest.importorskip("pyhf")

DATA = pathlib.Path(__file__).resolve().parents[2] / "cpp" / "data" / "hs3"

DOCS = [
    ("handwritten.hs3.json", "handwritten.pyhf.json", None),
    ("single_channel.root_export.json", "single_channel.pyhf.json", "simPdf_obsData"),
    ("two_channels.root_export.json", "two_channels.pyhf.json", "simPdf_obsData"),
    # ROOT writes shape factors as all-zero shapesys modifiers and ShapeSys values relative
    # to the nominal yields.
    ("shapes.root_export.json", "shapes.pyhf.json", "simPdf_obsData"),
    ("all_kinds.root_export.json", "all_kinds.pyhf.json", "simPdf_obsData"),
    # ROOT's Poisson-constrained statistical uncertainties: Poisson auxiliary terms.
    ("poisson_stat.root_export.json", "poisson_stat.pyhf.json", "simPdf_obsData"),
]
ROOT_EXPORTS = [(doc, twin) for doc, twin, analysis in DOCS if analysis == "simPdf_obsData"]
CODES = {"normsys": {"interpcode": "code1"}, "histosys": {"interpcode": "code0"}}

EMPTY = (
    '{"distributions": [], "data": [], "domains": [], "parameter_points": [], "analyses": [], '
    '"likelihoods": [], "metadata": {"hs3_version": "0.2"}}'
)


def pyhf_nll(twin, names):
    """The pyhf NLL of the twin as a function of the korvalis parameter vector."""
    ws = pyhf.Workspace(twin["workspace"])
    model = ws.model(modifier_settings=CODES)
    data = ws.data(model)
    index = {n: i for i, n in enumerate(names)}

    def nll(x):
        pars = []
        for name in model.config.par_names:
            key = name if name in twin["names"] else name.removesuffix("[0]")
            pars.append(x[index[twin["names"][key]]])
        return -float(model.logpdf(pars, data)[0]) - held_bins_offset(model)

    return nll


def held_bins_offset(model):
    """pyhf keeps a Poisson term for a ShapeSys bin without uncertainty (gamma held at 1,
    tau 1, one auxiliary count), -log Poisson(1 | 1) = 1 in the NLL; ROOT and the import keep
    none."""
    fixed = model.config.suggested_fixed()
    return sum(sum(fixed[model.config.par_slice(name)]) for name, kind in model.config.modifiers if kind == "shapesys")


@pytest.mark.parametrize("doc,twin,analysis", DOCS)
def test_nll_matches_pyhf_twin(doc, twin, analysis):
    text = (DATA / doc).read_text()
    twin = json.loads((DATA / twin).read_text())
    model = core.HistFactoryModel.from_hs3(text, analysis=analysis)
    expected = pyhf_nll(twin, model.parameter_names())
    rng = np.random.default_rng(7)
    for _ in range(4):
        # Parameters held by their bounds (a ShapeSys bin without uncertainty) stay there.
        x = [lo if lo == hi else v * (1 + 0.2 * rng.uniform(-1, 1)) if v != 0 else 1.5 * rng.uniform(-1, 1)
             for v, (lo, hi) in zip(model.suggested_init(), model.suggested_bounds())]
        assert math.isclose(model.nll(x), expected(x), rel_tol=1e-11, abs_tol=1e-9)


@pytest.mark.parametrize("doc,twin", ROOT_EXPORTS)
def test_nll_differences_equal_roots_own(doc, twin):
    """ROOT's own NLL of each exported model, stored by the generator at points around the
    nominal one (ROOT's constants differ: differences are compared). ROOT's export writes the
    sample errors behind Gaussian statistical uncertainties with 7 significant digits, which
    moves the NLL differences of the two documents with such errors by up to about 1e-6; the
    others agree to rounding."""
    tolerance = {"single_channel.root_export.json": 1e-7, "two_channels.root_export.json": 2e-6}.get(doc, 1e-10)
    model = core.HistFactoryModel.from_hs3((DATA / doc).read_text(), analysis="simPdf_obsData")
    ours, roots = root_nll_differences(model, json.loads((DATA / twin).read_text())["root_nll"])
    for mine, root in zip(ours, roots):
        assert mine == pytest.approx(root, abs=tolerance)


def test_defaults_and_from_workspace_road():
    text = (DATA / "handwritten.hs3.json").read_text()
    a = core.HistFactoryModel.from_hs3(text)
    b = core.HistFactoryModel.from_hs3(text, analysis=None, param_points=None)
    c = core.HistFactoryModel.from_workspace(text)
    x = [1.1 if v != 0 else 0.3 for v in a.suggested_init()]
    assert a.parameter_names() == b.parameter_names() == c.parameter_names()
    assert a.nll(x) == b.nll(x) == c.nll(x)
    # Parameters in order of first use, the parameter of interest first.
    assert a.parameter_names()[:3] == ["mu", "lumi", "alpha_theo"]
    assert a.suggested_bounds()[0] == (0.0, 5.0)

    # ROOT's export lists the Asimov analysis first.
    root = (DATA / "single_channel.root_export.json").read_text()
    asimov = core.HistFactoryModel.from_hs3(root)
    observed = core.HistFactoryModel.from_hs3(root, "simPdf_obsData", "default_values")
    x = observed.suggested_init()
    assert asimov.nll(x) != observed.nll(x)


def test_observed_channels_name_their_observable():
    # ROOT's export names each channel's axis; a pyhf workspace names none (and its
    # records keep their two keys).
    model = core.HistFactoryModel.from_hs3((DATA / "two_channels.root_export.json").read_text(), "simPdf_obsData")
    assert {c["channel_name"]: c["observable"] for c in model.observed_main_by_channel()} == {
        "model_cr": "obs_x_cr", "model_sr": "obs_x_sr"}
    twin = json.loads((DATA / "two_channels.pyhf.json").read_text())["workspace"]
    plain = core.HistFactoryModel.from_workspace(json.dumps(twin))
    assert [list(c) for c in plain.observed_main_by_channel()] == [["channel_name", "y"]] * 2


@pytest.mark.parametrize(
    "text,analysis,message",
    [
        ("", None, "JSON parse error: EOF while parsing a value at line 1 column 0"),
        ('{"channels": [], "observations": [], "measurements": [], "version": "1.0.0"}', None,
         "JSON parse error: missing field `distributions` at line 1 column 76"),
        (EMPTY, None, "HS3 resolve error: analysis not found: (empty)"),
        (EMPTY, "fit", "HS3 resolve error: analysis not found: fit"),
        (EMPTY[:-1] + ', "distributions": []}', None, "JSON parse error: duplicate field `distributions` at line 1 column 159"),
    ],
)
def test_errors(text, analysis, message):
    with pytest.raises(ValueError) as err:
        core.HistFactoryModel.from_hs3(text, analysis)
    assert str(err.value) == "Failed to load HS3: " + message


def test_from_workspace_reports_hs3_errors():
    doc = json.loads((DATA / "handwritten.hs3.json").read_text())
    doc["likelihoods"][0]["data"][0] = "missing_data"
    with pytest.raises(ValueError, match="^Failed to load HS3: HS3 resolve error: data not found: missing_data$"):
        core.HistFactoryModel.from_workspace(json.dumps(doc))
    with pytest.raises(ValueError, match="^Failed to load HS3: HS3 resolve error: data not found: missing_data$"):
        core.HistFactoryModel.from_hs3(json.dumps(doc))


@pytest.mark.parametrize("pois", [["nope"], ["mu", "nope"], ["MU"]], ids=["unknown", "second", "other_case"])
def test_a_poi_that_no_modifier_names_is_refused(pois):
    # It was added as a free parameter the likelihood does not depend on: its hypotest gave
    # CLs = 1 and its fits a flat direction. pyhf refuses the same POI in its twin workspace.
    doc = json.loads((DATA / "handwritten.hs3.json").read_text())
    for analysis in doc["analyses"]:
        analysis["parameters_of_interest"] = pois
    bad = next(p for p in pois if p != "mu")
    for call in (core.HistFactoryModel.from_hs3, core.HistFactoryModel.from_workspace):
        with pytest.raises(ValueError) as e:
            call(json.dumps(doc))
        assert str(e.value) == ("Failed to load HS3: HS3 resolve error: the parameter of interest '%s' is declared "
                                "by no modifier of the likelihood, so it cannot be fitted" % bad)
    twin = json.loads((DATA / "handwritten.pyhf.json").read_text())["workspace"]
    twin["measurements"][0]["config"]["poi"] = bad
    with pytest.raises(pyhf.exceptions.InvalidModel, match="not declared in the model specification"):
        pyhf.Workspace(twin).model()


def test_argument_types():
    text = (DATA / "handwritten.hs3.json").read_text()
    with pytest.raises(TypeError, match="analysis"):
        core.HistFactoryModel.from_hs3(text, analysis=3)
    with pytest.raises(TypeError, match="param_points"):
        core.HistFactoryModel.from_hs3(text, param_points=b"default_values")
    with pytest.raises(TypeError, match="json_str"):
        core.HistFactoryModel.from_hs3(text.encode())


WARNING = ("WARNING: skipping shapesys modifier with all-zero uncertainties "
           "(likely a template morphing formula lost during HS3 export)\n")


@pytest.mark.parametrize(
    "packages,by_root",
    [
        ([{"name": "ROOT", "version": "6.40.00"}], True),
        ([{"name": "pyhf", "version": "0.7.6"}, {"name": "ROOT", "version": "6.30.02"}], True),
        ([{"name": "pyhf", "version": "0.7.6"}], False),
        ([], False),
        (None, False),
    ],
)
def test_shapesys_read_the_way_the_writer_means_it(capfd, packages, by_root):
    """ROOT writes ShapeSys values relative to the nominal yields, a shape factor as an
    all-zero ShapeSys, and the constraint type it means; other writers give absolute values,
    an all-zero ShapeSys is dropped and every ShapeSys has a Poisson term."""
    doc = json.loads((DATA / "all_kinds.root_export.json").read_text())
    if packages is None:
        del doc["metadata"]["packages"]
    else:
        doc["metadata"]["packages"] = packages
    model = core.HistFactoryModel.from_hs3(json.dumps(doc), "simPdf_obsData")
    assert capfd.readouterr().err == ("" if by_root else WARNING * 2)
    assert ("gamma_zshape_bin_0" in model.parameter_names()) == by_root

    # The auxiliary data of a Poisson-constrained ShapeSys are its taus, (nominal / absolute
    # uncertainty)^2. ROOT's Gaussian-constrained ShapeSys has none: it is read as Poisson-
    # constrained only by the writer-blind reading.
    shapesys = [(sample["data"]["contents"], m["data"]["vals"], m["constraint_type"])
                for dist in doc["distributions"] for sample in dist.get("samples", [])
                for m in sample["modifiers"] if m["type"] == "shapesys" and any(m["data"]["vals"])]
    assert sorted(kind for _, _, kind in shapesys) == ["Gauss", "Poisson", "Poisson"]
    taus_by_root = [1 / v**2 for _, vals, kind in shapesys for v in vals if kind == "Poisson" and v > 0]
    taus_absolute = [(c / v) ** 2 for contents, vals, _ in shapesys for c, v in zip(contents, vals) if v > 0]
    expected = taus_by_root if by_root else taus_absolute
    other = [t for t in taus_by_root + taus_absolute if t not in expected]
    aux = model.expected_data(model.suggested_init())[sum(len(o) for o in model.observed_main_by_channel()):]
    for tau in expected:
        assert any(math.isclose(a, tau, rel_tol=1e-12) for a in aux), tau
    for tau in other:
        assert not any(math.isclose(a, tau, rel_tol=1e-6) for a in aux), tau


def edited(change):
    doc = json.loads((DATA / "handwritten.hs3.json").read_text())
    sr, cr = doc["distributions"][0]["samples"], doc["distributions"][1]["samples"]
    change(sr, cr)
    return json.dumps(doc)


@pytest.mark.parametrize(
    "change,message",
    [
        (lambda sr, cr: sr[1]["modifiers"][2].update(parameters=["gamma_uncorr_0"]),
         "shapesys modifier 'uncorr' of sample 'bkg' in channel 'SR' lists 1 parameters for 2 bins"),
        (lambda sr, cr: sr[1]["modifiers"][0]["parameters"].append("gamma_stat_SR_2"),
         "staterror modifier 'stat' of sample 'bkg' in channel 'SR' lists 3 parameters for 2 bins"),
        # Values per bin that do not match the bins: a template, the data of a shapesys, the
        # errors a staterror reads (the pyhf road refuses such templates and data as well).
        (lambda sr, cr: sr[1]["modifiers"][1]["data"]["hi"].update(contents=[42]),
         "histosys modifier 'jes' of sample 'bkg' in channel 'SR': the hi template has 1 values for 2 bins"),
        (lambda sr, cr: sr[1]["modifiers"][1]["data"]["lo"].update(contents=[39, 33.5, 1]),
         "histosys modifier 'jes' of sample 'bkg' in channel 'SR': the lo template has 3 values for 2 bins"),
        (lambda sr, cr: sr[1]["modifiers"][2]["data"].update(vals=[4.0]),
         "shapesys modifier 'uncorr' of sample 'bkg' in channel 'SR': its data has 1 values for 2 bins"),
        (lambda sr, cr: sr[2]["data"].update(errors=[1.0, 0.8, 0.1]),
         "staterror modifier 'stat' of sample 'other' in channel 'SR': the sample's errors have 3 values for 2 bins"),
        # The one-bin control region's statistical term borrows a parameter of the signal region's.
        (lambda sr, cr: cr[0].update(
            data={"contents": [90], "errors": [4.0]},
            modifiers=[{"type": "staterror", "name": "stat_cr", "parameters": ["gamma_stat_SR_1"],
                        "constraint_type": "Gauss"}]),
         "staterror modifier 'stat_cr' of sample 'bkg' in channel 'CR' shares parameter 'gamma_stat_SR_1' with "
         "staterror modifier 'stat' of sample 'bkg' in channel 'SR', which lists other parameters"),
    ],
)
def test_inconsistent_per_bin_modifiers_are_refused(change, message):
    text = edited(change)
    for build in (core.HistFactoryModel.from_hs3, core.HistFactoryModel.from_workspace):
        with pytest.raises(ValueError) as err:
            build(text)
        assert str(err.value) == "Failed to load HS3: HS3 resolve error: " + message


def twin_model(twin):
    """The pyhf twin (code1/code0), its data, and the korvalis name of each pyhf parameter entry."""
    ws = pyhf.Workspace(twin["workspace"])
    model = ws.model(modifier_settings=CODES)
    labels = []
    for name in model.config.par_order:
        n = model.config.param_set(name).n_parameters
        for k in range(n):
            label = f"{name}[{k}]"
            labels.append(twin["names"][label if label in twin["names"] else name])
    return model, ws.data(model), labels


@pytest.mark.parametrize("doc,twin", ROOT_EXPORTS)
def test_root_exports_fit_and_test_like_pyhf(doc, twin, oracle):
    """Best fit and CLs of ROOT's exports against the pyhf twins. Both minimisers stop at
    their tolerance: 2*NLL agrees to about 1e-10, while the parameters (beside a HistoSys
    code-0 kink at alpha = 0, along the flat directions of shape factors) and with them the
    CLs values differ by a few 1e-6. pyhf minimises with scipy's optimiser, or with MINUIT's
    where scipy's stops short or fails."""
    model = core.HistFactoryModel.from_hs3((DATA / doc).read_text(), analysis="simPdf_obsData")
    pm, data, labels = twin_model(json.loads((DATA / twin).read_text()))
    best, twice_nll = pyhf_best_fit(oracle, data, pm, tolerance=1e-12)
    fit = core.MaximumLikelihoodEstimator(tol=1e-10, max_iter=10000).fit(model)
    assert fit.converged
    assert 2 * fit.nll == pytest.approx(float(twice_nll) - 2 * held_bins_offset(pm), abs=1e-8)
    index = {n: i for i, n in enumerate(model.parameter_names())}
    for label, value in zip(labels, best):
        assert fit.parameters[index[label]] == pytest.approx(float(value), abs=1e-4), label
    for mu in (1.0, 2.0):
        name, ref = pyhf_first_reached(lambda: float(pyhf.infer.hypotest(mu, data, pm, test_stat="qtilde")),
                                       tolerance=1e-12)
        oracle.record(name)
        assert core.hypotest(mu, model) == pytest.approx(ref, abs=2e-5), (mu, name)


def test_ranking_equals_pyhf_refits(oracle):
    """Ranking of ROOT's export with every modifier kind against pyhf: every row finite with
    pyhf's pull (a Poisson-constrained gamma has width 1/sqrt(tau)), and the impacts of one
    parameter of each kind (held at centre +- width) equal to refits by hand in pyhf. The
    gammas of one ShapeSys also get the poisson_dist constraints that other ROOT versions and
    hand-written documents carry; those of the other have none. Each pyhf fit is the best of
    its optimisers that reached (scipy's, MINUIT's)."""
    doc = json.loads((DATA / "all_kinds.root_export.json").read_text())
    doc["distributions"] += [
        {"type": "poisson_dist", "name": f"gamma_bkg_unc_bin_{i}_constraint", "x": f"gamma_bkg_unc_bin_{i}",
         "mean": f"gamma_bkg_unc_bin_{i}_poisMean"} for i in range(3)]
    refitted = ["gamma_bkg_unc_bin_0", "gamma_cr_unc_bin_2", "gamma_vv_unc_bin_2", "gamma_stat_sr_bin_1",
                "alpha_jes", "alpha_sig_theory", "Lumi"]
    model = core.HistFactoryModel.from_hs3(json.dumps(doc), analysis="simPdf_obsData")
    pm, data, labels = twin_model(json.loads((DATA / "all_kinds.pyhf.json").read_text()))
    best, _ = pyhf_best_fit(oracle, data, pm, tolerance=1e-12)
    poi = pm.config.poi_index
    bounds = pm.config.suggested_bounds()
    pulls, impacts, pos = {}, {}, 0
    for name in pm.config.par_order:
        ps = pm.config.param_set(name)
        if ps.constrained and name != pm.config.poi_name:
            for k, (c, w) in enumerate(zip(ps.suggested_init, ps.width())):
                i = pos + k
                if pm.config.suggested_fixed()[i]:
                    continue  # a ShapeSys bin without uncertainty, held at 1 on both sides
                pulls[labels[i]] = (float(best[i]) - c) / w
                if labels[i] not in refitted:
                    continue
                deltas = []
                for v in (min(c + w, bounds[i][1]), max(c - w, bounds[i][0])):
                    init = list(best)  # a warm start keeps pyhf's refits quick
                    init[i] = v
                    fixed = list(pm.config.suggested_fixed())
                    fixed[i] = True
                    refit, _ = pyhf_best_fit(oracle, data, pm, tolerance=1e-12, init_pars=init, fixed_params=fixed)
                    deltas.append(float(refit[poi] - best[poi]))
                impacts[labels[i]] = deltas
        pos += ps.n_parameters
    assert sorted(impacts) == sorted(refitted)
    rows = core.MaximumLikelihoodEstimator(tol=1e-10, max_iter=10000).ranking(model)
    assert sorted(r["name"] for r in rows) == sorted(pulls)
    for r in rows:
        assert all(math.isfinite(r[k]) for k in ("delta_mu_up", "delta_mu_down", "pull", "constraint")), r
        assert r["pull"] == pytest.approx(pulls[r["name"]], abs=1e-3), r["name"]
        if r["name"] in impacts:
            up, down = impacts[r["name"]]
            assert r["delta_mu_up"] == pytest.approx(up, abs=1e-4), r["name"]
            assert r["delta_mu_down"] == pytest.approx(down, abs=1e-4), r["name"]


@pytest.mark.parametrize("value,shown", [(-1.0, "-1"), (-0.5, "-0.5")])
def test_observed_counts_that_are_no_counts_are_refused(value, shown):
    doc = json.loads((DATA / "handwritten.hs3.json").read_text())
    doc["data"][0]["contents"][1] = value
    text = json.dumps(doc)
    for build in (core.HistFactoryModel.from_hs3, core.HistFactoryModel.from_workspace):
        with pytest.raises(ValueError) as err:
            build(text)
        assert str(err.value) == ("Failed to load HS3: HS3 resolve error: Observed count of channel 'SR' bin 1 "
                                  f"must be finite and >= 0, got {shown}")


@pytest.mark.parametrize("constraint, parameter, sigma, shown", [
    ("lumi_constraint", "lumi", 0, "0"), ("lumi_constraint", "lumi", -0.04, "-0.04"),
    ("theo_constraint", "alpha_theo", 0, "0"), ("jes_constraint", "alpha_jes", -1, "-1"),
])
def test_a_gaussian_constraint_without_width_is_refused(constraint, parameter, sigma, shown):
    # Such a width was taken as given, and the fit said converged.
    doc = json.loads((DATA / "handwritten.hs3.json").read_text())
    next(d for d in doc["distributions"] if d["name"] == constraint)["sigma"] = sigma
    for build in (core.HistFactoryModel.from_hs3, core.HistFactoryModel.from_workspace):
        with pytest.raises(ValueError) as err:
            build(json.dumps(doc))
        assert str(err.value) == ("Failed to load HS3: HS3 resolve error: Parameter '%s' has constraint width %s: "
                                  "a constraint width must be finite and > 0" % (parameter, shown))


def test_a_gaussian_constraint_is_centred_on_its_mean_without_its_domain():
    # ROOT centres the constraint on the value of the global observable its mean names,
    # whatever domain lists it: with the global observables' domain left out, the lumi term
    # sat at 0 (the slope along lumi at the start 625.8 instead of 0.84).
    doc = json.loads((DATA / "handwritten.hs3.json").read_text())
    doc["domains"] = [d for d in doc["domains"] if d["name"] != "my_global_observables"]
    for analysis in doc["analyses"]:
        analysis["domains"].remove("my_global_observables")
    model = core.HistFactoryModel.from_hs3(json.dumps(doc))
    expected = pyhf_nll(json.loads((DATA / "handwritten.pyhf.json").read_text()), model.parameter_names())
    rng = np.random.default_rng(3)
    for _ in range(3):
        x = [v * (1 + 0.2 * rng.uniform(-1, 1)) if v != 0 else rng.uniform(-1, 1) for v in model.suggested_init()]
        assert math.isclose(model.nll(x), expected(x), rel_tol=1e-11, abs_tol=1e-9)


@pytest.mark.parametrize("lo,hi", [(3.0, 1.0), (2.0, 2.0)], ids=["max_below_min", "one_value"])
def test_a_poi_domain_is_read_as_root_reads_it(lo, hi):
    # ROOT's importer holds a parameter whose range is one value there; a max below the min
    # it makes [min, min] and refuses every value. Both became (min, min + 10) and free.
    doc = json.loads((DATA / "handwritten.hs3.json").read_text())
    axis = next(a for d in doc["domains"] for a in d["axes"] if a["name"] == "mu")
    axis["min"], axis["max"] = lo, hi
    if lo > hi:
        with pytest.raises(ValueError) as e:
            core.HistFactoryModel.from_hs3(json.dumps(doc))
        assert str(e.value) == ("Failed to load HS3: HS3 resolve error: the domain 'poi' gives parameter 'mu' "
                                "a max 1 below its min 3")
        return
    model = core.HistFactoryModel.from_hs3(json.dumps(doc))
    poi = model.poi_index()
    assert model.suggested_bounds()[poi] == (2.0, 2.0)
    assert core.fit(model).parameters[poi] == 2.0
    with pytest.raises(ValueError, match="POI 'mu' is fixed"):
        core.hypotest(1.0, model)
