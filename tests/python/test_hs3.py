"""HS3 documents as HistFactory models: from_hs3 and the HS3 road of from_workspace,
against pyhf on the documents' pyhf twins (NormSys code 1, HistoSys code 0)."""

import json
import math
import pathlib

import numpy as np
import pytest

import korvalis._core as core

pyhf = pytest.importorskip("pyhf")

DATA = pathlib.Path(__file__).resolve().parents[1] / "cpp" / "data" / "hs3"

DOCS = [
    ("handwritten.hs3.json", "handwritten.pyhf.json", None, {}),
    ("single_channel.root_export.json", "single_channel.pyhf.json", "simPdf_obsData", {}),
    ("two_channels.root_export.json", "two_channels.pyhf.json", "simPdf_obsData", {}),
    # ROOT writes shape factors as all-zero shapesys modifiers, which the import drops.
    ("shapes.root_export.json", "shapes.pyhf.json", "simPdf_obsData", {"zshape[0]": 1.0, "zshape[1]": 1.0, "zshape[2]": 1.0}),
]

EMPTY = (
    '{"distributions": [], "data": [], "domains": [], "parameter_points": [], "analyses": [], '
    '"likelihoods": [], "metadata": {"hs3_version": "0.2"}}'
)


def pyhf_nll(twin, fixed, names):
    """The pyhf NLL of the twin as a function of the korvalis parameter vector."""
    ws = pyhf.Workspace(twin["workspace"])
    model = ws.model(modifier_settings={"normsys": {"interpcode": "code1"}, "histosys": {"interpcode": "code0"}})
    data = ws.data(model)
    index = {n: i for i, n in enumerate(names)}

    def nll(x):
        pars = []
        for name in model.config.par_names:
            key = name if name in twin["names"] or name in fixed else name.removesuffix("[0]")
            pars.append(fixed[key] if key in fixed else x[index[twin["names"][key]]])
        return -float(model.logpdf(pars, data)[0])

    return nll


@pytest.mark.parametrize("doc,twin,analysis,fixed", DOCS)
def test_nll_matches_pyhf_twin(doc, twin, analysis, fixed):
    text = (DATA / doc).read_text()
    twin = json.loads((DATA / twin).read_text())
    model = core.HistFactoryModel.from_hs3(text, analysis=analysis)
    expected = pyhf_nll(twin, fixed, model.parameter_names())
    rng = np.random.default_rng(7)
    for _ in range(4):
        x = [v * (1 + 0.2 * rng.uniform(-1, 1)) if v != 0 else 1.5 * rng.uniform(-1, 1) for v in model.suggested_init()]
        assert math.isclose(model.nll(x), expected(x), rel_tol=1e-11, abs_tol=1e-9)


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


def test_argument_types():
    text = (DATA / "handwritten.hs3.json").read_text()
    with pytest.raises(TypeError, match="analysis"):
        core.HistFactoryModel.from_hs3(text, analysis=3)
    with pytest.raises(TypeError, match="param_points"):
        core.HistFactoryModel.from_hs3(text, param_points=b"default_values")
    with pytest.raises(TypeError, match="json_str"):
        core.HistFactoryModel.from_hs3(text.encode())


def test_dropped_shapesys_warns_on_stderr(capfd):
    core.HistFactoryModel.from_hs3((DATA / "shapes.root_export.json").read_text(), "simPdf_obsData")
    err = capfd.readouterr().err
    line = ("WARNING: skipping shapesys modifier with all-zero uncertainties "
            "(likely a template morphing formula lost during HS3 export)\n")
    assert err == line * 2
