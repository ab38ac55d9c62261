"""The interpolation codes of an HS3 document: exports written by ROOT's JSON tool from one
model built with ROOT's default codes (NormSys 5, HistoSys 4) and with codes set by hand
(make_interpolation_exports.py stores them with ROOT's own NLL), read with the codes they
state or ROOT's reading where they state none; codes the model lacks and modifiers of an
unknown type refused by name (pyhf refuses such modifiers too)."""

import copy
import json
import pathlib

import pytest

import korvalis._core as core
from conftest import root_nll_differences

pyhf = pytest.importorskip("pyhf")

HERE = pathlib.Path(__file__).resolve().parent
EXPORTS = json.loads((HERE / "root_interpolation_exports.json").read_text())
HANDWRITTEN = HERE.parents[1] / "cpp" / "data" / "hs3" / "handwritten.hs3.json"


def modifiers(doc, kind):
    for dist in doc["distributions"]:
        if dist["type"] == "histfactory_dist":
            for sample in dist["samples"]:
                for m in sample["modifiers"]:
                    if m["type"] == kind:
                        yield m


@pytest.mark.parametrize("case", sorted(EXPORTS))
def test_nll_equals_roots_for_each_code(case):
    """ROOT's constants differ from ours: the NLL differences from the nominal point are
    compared, at six points with every NormSys and HistoSys parameter past its knots. The
    documents carry no rounded values, so they agree to the rounding of the sums."""
    export = EXPORTS[case]
    model = core.HistFactoryModel.from_hs3(json.dumps(export["document"]), analysis="simPdf_obsData")
    ours, roots = root_nll_differences(model, export["root_nll"])
    # Each case moves the NLL by more than 1 at some point: the codes are told apart.
    assert max(abs(r) for r in roots) > 1.0
    for mine, root in zip(ours, roots):
        assert mine == pytest.approx(root, abs=1e-9)


def test_the_codes_tell_the_models_apart():
    # Read with any other codes (NormSys 1, HistoSys 0 was the reading of every document),
    # the default export misses ROOT's NLL by more than 0.5 in 2 NLL.
    doc = copy.deepcopy(EXPORTS["defaults"]["document"])
    for m in modifiers(doc, "normsys"):
        m["interpolation"] = 1
    for m in modifiers(doc, "histosys"):
        m["interpolation"] = 0
    model = core.HistFactoryModel.from_hs3(json.dumps(doc), analysis="simPdf_obsData")
    ours, roots = root_nll_differences(model, EXPORTS["defaults"]["root_nll"])
    assert max(abs(2 * (a - b)) for a, b in zip(ours, roots)) > 0.5


def test_without_root_the_callers_codes_hold():
    # A document of another writer that states no code keeps NormSys code 1 and HistoSys
    # code 0, pyhf's defaults, as its pyhf twin has them.
    text = HANDWRITTEN.read_text()
    twin = json.loads((HANDWRITTEN.parent / "handwritten.pyhf.json").read_text())
    model = core.HistFactoryModel.from_hs3(text)
    ws = pyhf.Workspace(twin["workspace"])
    pm = ws.model(modifier_settings={"normsys": {"interpcode": "code1"}, "histosys": {"interpcode": "code0"}})
    index = {n: i for i, n in enumerate(model.parameter_names())}
    x = model.suggested_init()
    x[index["alpha_theo"]], x[index["alpha_jes"]] = -1.7, 1.4
    pars = [x[index[twin["names"][name if name in twin["names"] else name.removesuffix("[0]")]]]
            for name in pm.config.par_names]
    assert model.nll(x) == pytest.approx(-float(pm.logpdf(pars, ws.data(pm))[0]), rel=1e-12)


@pytest.mark.parametrize(
    "kind,code",
    [("normsys", 0), ("normsys", 2), ("normsys", 3), ("normsys", 6), ("histosys", 1), ("histosys", 5),
     ("histosys", 6)],
)
def test_codes_the_model_lacks_are_refused_by_name(kind, code):
    doc = copy.deepcopy(EXPORTS["defaults"]["document"])
    first = next(modifiers(doc, kind))
    first["interpolation"] = code
    label = {"normsys": "NormSys", "histosys": "HistoSys"}[kind]
    for call in (lambda t: core.HistFactoryModel.from_hs3(t, analysis="simPdf_obsData"),
                 core.HistFactoryModel.from_workspace):
        with pytest.raises(ValueError) as err:
            call(json.dumps(doc))
        assert str(err.value) == ("Failed to load HS3: HS3 resolve error: interpolation code %d of %s '%s' is not "
                                  "supported" % (code, label, first["parameter"]))


def test_a_code_that_is_no_count_is_a_read_error():
    doc = copy.deepcopy(EXPORTS["defaults"]["document"])
    next(modifiers(doc, "normsys"))["interpolation"] = "code4"
    with pytest.raises(ValueError, match=r"^Failed to load HS3: JSON parse error: invalid type: string \"code4\", "
                                         r"expected u64 at line"):
        core.HistFactoryModel.from_hs3(json.dumps(doc))


def test_an_unknown_hs3_modifier_is_refused_by_name():
    doc = json.loads(HANDWRITTEN.read_text())
    theo = next(modifiers(doc, "normsys"))
    theo["type"] = "NormSys"
    with pytest.raises(ValueError) as err:
        core.HistFactoryModel.from_hs3(json.dumps(doc))
    assert str(err.value) == ("Failed to load HS3: HS3 resolve error: modifier 'theo' of sample 'signal' in channel "
                              "'SR' has the unknown type 'NormSys'")


def pyhf_workspace(modifier):
    return {
        "channels": [{"name": "sr", "samples": [
            {"name": "sig", "data": [5.0, 6.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "bkg", "data": [50.0, 52.0], "modifiers": [modifier]}]}],
        "observations": [{"name": "sr", "data": [58.0, 55.0]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}],
        "version": "1.0.0",
    }


@pytest.mark.parametrize(
    "modifier,message",
    [
        # Both were skipped, the model built without them.
        ({"name": "syst", "type": "NormSys", "data": {"hi": 1.2, "lo": 0.8}},
         "Unknown modifier type 'NormSys' of modifier 'syst' in sample 'bkg' of channel 'sr'"),
        ({"name": "syst", "type": "normsys", "data": {"hi": 1.2}},
         "Malformed normsys modifier 'syst' in sample 'bkg' of channel 'sr'"),
    ],
)
def test_an_unknown_pyhf_modifier_is_refused_by_name(modifier, message):
    spec = pyhf_workspace(modifier)
    with pytest.raises(pyhf.exceptions.InvalidSpecification):
        pyhf.Workspace(spec)
    with pytest.raises(ValueError) as err:
        core.HistFactoryModel.from_workspace(json.dumps(spec))
    assert str(err.value) == "Failed to create model: Validation error: " + message
