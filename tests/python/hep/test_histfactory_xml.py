"""HistFactory XML exports: models and bin edges from combination files with ROOT histograms,
checked against pyhf's XML reader on the shared validation exports, and the XML writer.

The shared exports name their files relative to the export's root folder, where
hist2workspace runs: one test reads them from there; the others stage each one in a
temporary folder (links to the export's folders, the combination file at the top), which
reads them through the top file's folder, the fallback.
"""

import json
import math
import os
import pathlib
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import korvalis._core as core

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

pyhf = pytest.importorskip("pyhf")
uproot = pytest.importorskip("uproot")
from pyhf import readxml  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parents[3]


def shared_fixtures():
    env = os.environ.get("KORVALIS_FIXTURES")
    path = pathlib.Path(env) if env else REPO.parent / "shared" / "fixtures"
    return path if path.is_dir() else None


def validation_exports():
    root = shared_fixtures()
    if root is None:
        return []
    base = root / "pyhf-validation"
    out = []
    for comb in sorted(base.glob("*/config/**/*.xml")):
        try:
            if ET.parse(comb).getroot().tag != "Combination":
                continue
        except ET.ParseError:
            continue
        out.append(pytest.param(comb, id=str(comb.relative_to(base))))
    return out


def validation_exports_or_skip():
    exports = validation_exports()
    if not exports:
        pytest.skip("shared fixtures folder not found (set KORVALIS_FIXTURES)")
    if not hasattr(core, "_histfactory_xml_workspace"):
        pytest.skip("korvalis._core was built without test hooks")
    return exports


def pyhf_parameter_names(pmodel):
    """pyhf's parameters in its order, one name per bin of a per-bin modifier (name[i])."""
    names = []
    for name in pmodel.config.par_order:
        n = pmodel.config.param_set(name).n_parameters
        names += [name] if n == 1 else [f"{name}[{i}]" for i in range(n)]
    return names


def export_root(comb):
    # The export's top folder: the one holding config/.
    for parent in comb.parents:
        if (parent / "config").is_dir() and (parent / "data").is_dir():
            return parent
    raise AssertionError(comb)


def stage_export(comb, tmp_path):
    for entry in export_root(comb).iterdir():
        (tmp_path / entry.name).symlink_to(entry)
    staged = tmp_path / "_combination.xml"
    staged.write_bytes(comb.read_bytes())
    return staged


def normalise_ours(ws):
    """Our workspace in pyhf's spelling: the luminosity is "lumi"."""
    text = json.dumps(ws).replace('"Lumi"', '"lumi"')
    return json.loads(text)


def params_by_name(measurement):
    return {p["name"]: p for p in measurement["config"]["parameters"]}


def assert_same_workspace(ours, ref):
    """Our workspace (in pyhf's spelling) holds what pyhf's reader made of the same export."""
    assert [c["name"] for c in ours["channels"]] == sorted(c["name"] for c in ref["channels"])
    ref_obs = {o["name"]: o["data"] for o in ref["observations"]}
    for obs in ours["observations"]:
        np.testing.assert_allclose(obs["data"], ref_obs[obs["name"]], rtol=0, atol=0)
    ref_channels = {c["name"]: c for c in ref["channels"]}
    for channel in ours["channels"]:
        ref_samples = ref_channels[channel["name"]]["samples"]
        assert [s["name"] for s in channel["samples"]] == [s["name"] for s in ref_samples]
        for sample, ref_sample in zip(channel["samples"], ref_samples):
            assert sample["data"] == ref_sample["data"]
            ref_mods = {(m["type"], m["name"]): m["data"] for m in ref_sample["modifiers"]}
            ours_mods = {(m["type"], m["name"]): m["data"] for m in sample["modifiers"]}
            assert ours_mods.keys() == ref_mods.keys()
            for key, data in ours_mods.items():
                expect = ref_mods[key]
                if key[0] == "staterror":
                    # pyhf takes sqrt of the single-precision contents; we take it in
                    # double precision.
                    np.testing.assert_allclose(data, expect, rtol=1e-7)
                elif isinstance(data, dict):
                    assert data == expect
                else:
                    assert data == expect
    assert [m["name"] for m in ours["measurements"]] == sorted(m["name"] for m in ref["measurements"])
    ref_meas = {m["name"]: m for m in ref["measurements"]}
    for meas in ours["measurements"]:
        assert meas["config"]["poi"] == ref_meas[meas["name"]]["config"]["poi"]
        mine = params_by_name(meas)
        theirs = params_by_name(ref_meas[meas["name"]])
        for name, p in theirs.items():
            if name not in mine:
                # pyhf strips HistFactory's "alpha_" from a setting whose modifier
                # does not exist; such a setting stays as written here.
                assert "alpha_" + name in mine and not any(
                    m["name"] == name for c in ref["channels"] for s in c["samples"] for m in s["modifiers"])
                continue
            q = mine[name]
            assert q.get("inits", []) == p.get("inits", [])
            assert q.get("fixed", False) == p.get("fixed", False)
            assert q.get("auxdata", []) == p.get("auxdata", [])
            assert q.get("sigmas", []) == p.get("sigmas", [])
            if name != "lumi":  # pyhf adds +-5 sigma bounds to the luminosity
                assert q.get("bounds", []) == p.get("bounds", [])
        # Ours adds only the Poisson-constrained statistical errors and ConstraintTerms.
        for name in mine.keys() - theirs.keys():
            assert "constraint" in mine[name] or name.startswith("alpha_"), name


def test_validation_exports_match_pyhf(tmp_path_factory):
    exports = validation_exports_or_skip()
    compared = 0
    for param in exports:
        comb = param.values[0]
        tmp = tmp_path_factory.mktemp("export")
        staged = stage_export(comb, tmp)
        try:
            ref = readxml.parse(str(staged), str(tmp))
        except Exception:
            # pyhf cannot read it (two-dimensional histograms); we refuse it as well.
            with pytest.raises(ValueError, match="^Failed to parse HistFactory XML: "):
                core.from_histfactory(str(staged))
            continue
        ours = normalise_ours(json.loads(core._histfactory_xml_workspace(str(staged))))
        compared += 1
        assert_same_workspace(ours, ref)
    assert compared >= 10


def pyhf_equivalent(ws):
    """True when no parameter carries a constraint that pyhf's workspace cannot state."""
    return all("constraint" not in p for m in ws["measurements"] for p in m["config"]["parameters"])


def test_validation_models_nll_equal_pyhf(tmp_path_factory):
    exports = validation_exports_or_skip()
    pyhf.set_backend("numpy")
    rng = np.random.default_rng(7)
    checked = 0
    for param in exports:
        comb = param.values[0]
        tmp = tmp_path_factory.mktemp("export")
        staged = stage_export(comb, tmp)
        try:
            ref = readxml.parse(str(staged), str(tmp))
        except Exception:
            continue
        ours_ws = json.loads(core._histfactory_xml_workspace(str(staged)))
        try:
            model = core.from_histfactory(str(staged))
        except ValueError as e:
            # A POI that enters only through an expression: refused, as pyhf refuses it.
            assert "is declared by no modifier of the model" in str(e)
            with pytest.raises(pyhf.exceptions.InvalidModel):
                pyhf.Workspace(ref).model()
            continue
        assert model.parameter_names() == core.HistFactoryModel.from_workspace(json.dumps(ours_ws)).parameter_names()
        if not pyhf_equivalent(ours_ws):
            # Gamma/LogNormal constraints: the same model must come from the JSON road.
            same = core.HistFactoryModel.from_workspace(json.dumps(ours_ws))
            for _ in range(3):
                x = [lo + (hi - lo) * rng.uniform(0.2, 0.8) for lo, hi in model.suggested_bounds()]
                assert model.nll(x) == same.nll(x)
            continue
        ws = pyhf.Workspace(json.loads(json.dumps(normalise_ours(ours_ws))))
        pmodel = ws.model(modifier_settings={
            "normsys": {"interpcode": "code4"}, "histosys": {"interpcode": "code4p"}})
        data = ws.data(pmodel)
        names = model.parameter_names()
        pnames = ["Lumi" if n == "lumi" else n for n in pyhf_parameter_names(pmodel)]
        assert sorted(names) == sorted(pnames)
        for _ in range(5):
            x = {n: lo + (hi - lo) * rng.uniform(0.2, 0.8) for n, (lo, hi) in zip(names, model.suggested_bounds())}
            ours = model.nll([x[n] for n in names])
            theirs = -float(pmodel.logpdf(np.array([x[n] for n in pnames]), data)[0])
            assert math.isclose(ours, theirs, rel_tol=1e-10, abs_tol=1e-9), (comb, ours, theirs)
        checked += 1
    assert checked >= 5


def test_bin_edges_match_root_histograms(tmp_path_factory):
    exports = validation_exports()
    if not exports:
        pytest.skip("shared fixtures folder not found (set KORVALIS_FIXTURES)")
    for param in exports:
        comb = param.values[0]
        tmp = tmp_path_factory.mktemp("export")
        staged = stage_export(comb, tmp)
        try:
            edges = core.histfactory_bin_edges_by_channel(str(staged))
        except ValueError as err:
            assert str(err).startswith("Failed to extract bin edges: ")
            continue
        for chan_file in ET.parse(staged).getroot().findall("Input"):
            channel = ET.parse(tmp / chan_file.text.strip()).getroot()
            data = channel.find("Data")
            infile = data.get("InputFile", channel.get("InputFile"))
            path = data.get("HistoPath", channel.get("HistoPath", ""))
            name = (path.strip("/") + "/" if path.strip("/") else "") + data.get("HistoName")
            with uproot.open(tmp / infile) as f:
                expect = f[name].axis().edges().tolist()
            assert edges[channel.get("Name")] == expect


def write_export(folder, channels, measurement_xml):
    """A small export: one ROOT file per channel with the given histograms."""
    inputs = []
    for cname, (hists, samples_xml) in channels.items():
        with uproot.recreate(folder / f"{cname}.root") as f:
            for hname, values in hists.items():
                f[hname] = (np.asarray(values, dtype=float), np.arange(len(values) + 1, dtype=float))
        (folder / f"{cname}.xml").write_text(
            f'<!DOCTYPE Channel SYSTEM "HistFactorySchema.dtd">\n<Channel Name="{cname}" InputFile="{cname}.root">\n'
            f'  <Data HistoName="obs"/>\n{samples_xml}</Channel>\n')
        inputs.append(f"<Input>{cname}.xml</Input>")
    (folder / "combination.xml").write_text(
        "<!DOCTYPE Combination SYSTEM 'HistFactorySchema.dtd'>\n<Combination>\n" + "\n".join(inputs) +
        f"\n{measurement_xml}\n</Combination>\n")
    return folder / "combination.xml"


def test_errors_and_bare_file_name(tmp_path, monkeypatch):
    comb = write_export(tmp_path, {"SR": ({"obs": [3, 4, 5], "sig": [1, 2, 3]},
                                          '  <Sample Name="s" HistoName="sig"><NormFactor Name="mu"/></Sample>\n')},
                        '<Measurement Name="m"><POI>mu</POI></Measurement>')
    monkeypatch.chdir(tmp_path)
    edges = core.histfactory_bin_edges_by_channel("combination.xml")
    assert edges == {"SR": [0.0, 1.0, 2.0, 3.0]}
    assert core.from_histfactory("combination.xml").parameter_names() == ["mu"]
    assert core.HistFactoryModel.from_xml(str(comb)).n_params() == 1
    with pytest.raises(ValueError, match="^Failed to parse HistFactory XML: XML error: reading "):
        core.from_histfactory(str(tmp_path / "absent.xml"))
    with pytest.raises(ValueError, match="^Failed to extract bin edges: XML error: reading "):
        core.histfactory_bin_edges_by_channel(str(tmp_path / "absent.xml"))
    with pytest.raises(TypeError):
        core.from_histfactory(1)
    (tmp_path / "SR.root").unlink()
    with pytest.raises(ValueError, match="^Failed to parse HistFactory XML: ROOT file error: opening "):
        core.from_histfactory(str(comb))


def test_paths_that_are_not_regular_files(tmp_path, fifo):
    folder = tmp_path / "folder"
    folder.mkdir()
    for path, reason in ((folder, "Is a directory"), (fifo, "not a regular file")):
        for call, phrase in ((core.from_histfactory, "Failed to parse HistFactory XML: "),
                             (core.HistFactoryModel.from_xml, "Failed to parse HistFactory XML: "),
                             (core.histfactory_bin_edges_by_channel, "Failed to extract bin edges: ")):
            with pytest.raises(ValueError) as info:
                call(str(path))
            assert str(info.value) == f"{phrase}XML error: reading {path}: {reason}"
        # The same for a channel file named by the combination.
        (tmp_path / "combination.xml").write_text(
            f"<Combination>\n<Input>{path}</Input>\n<Measurement Name='m'><POI>mu</POI></Measurement>\n"
            "</Combination>\n")
        with pytest.raises(ValueError) as info:
            core.from_histfactory(str(tmp_path / "combination.xml"))
        assert str(info.value) == f"Failed to parse HistFactory XML: XML error: reading {path}: {reason}"


def test_workspace_to_xml_refuses_names_xml_cannot_carry():
    base = {"channels": [{"name": "SR", "samples": [{"name": "s", "data": [1.0], "modifiers": [
        {"name": "mu", "type": "normfactor", "data": None}, {"name": "st", "type": "staterror", "data": [0.1]}]}]}],
        "observations": [{"name": "SR", "data": [3.0]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": [{"name": "mu"}]}}]}

    def with_name(where, value):
        ws = json.loads(json.dumps(base))
        node = ws
        for key in where[:-1]:
            node = node[key]
        node[where[-1]] = value
        if where[:2] == ("channels", 0) and len(where) == 3:
            ws["observations"][0]["name"] = value
        return json.dumps(ws)

    cases = [
        (("channels", 0, "name"), "a\x01b", "channel name 'a<U+0001>b'"),
        (("channels", 0, "samples", 0, "name"), "x\x0by", "sample name 'x<U+000B>y'"),
        (("channels", 0, "samples", 0, "modifiers", 0, "name"), "n\x00", "modifier name 'n<U+0000>'"),
        (("measurements", 0, "name"), "m\ufffe", "measurement name 'm<U+FFFE>'"),
        (("measurements", 0, "config", "poi"), "\uffff", "POI name '<U+FFFF>'"),
        (("measurements", 0, "config", "parameters", 0, "name"), "p\x1f", "parameter name 'p<U+001F>'"),
    ]
    for where, value, shown in cases:
        with pytest.raises(ValueError) as info:
            core.workspace_to_xml(with_name(where, value))
        assert str(info.value) == (f"workspace_to_xml failed: Validation error: {shown} holds a character that XML "
                                   "cannot carry"), where
    with pytest.raises(ValueError, match=r"output prefix 'out<U\+0002>' holds a character"):
        core.workspace_to_xml(json.dumps(base), output_prefix="out\x02")
    # Names XML can carry: tab, line feed and carriage return (as references), any other
    # character; a StatError's name is not written, so it may hold anything.
    ok = json.loads(with_name(("channels", 0, "samples", 0, "name"), "t\tab\n\r\u00e9\U0001F600"))
    ok["channels"][0]["samples"][0]["modifiers"][1]["name"] = "st\x01"
    for _, text in core.workspace_to_xml(json.dumps(ok)):
        root = ET.fromstring(text.split("\n", 2)[2])
    assert root.find("Sample").get("Name") == "t\tab\n\r\u00e9\U0001F600"


def test_written_xml_reads_back_as_the_same_model(tmp_path):
    spec = {
        "channels": [
            {"name": "CR", "samples": [
                {"name": "bkg", "data": [20.0, 30.0], "modifiers": [
                    {"name": "mu_b", "type": "normfactor", "data": None},
                    {"name": "jes", "type": "histosys", "data": {"hi_data": [22.0, 31.0], "lo_data": [18.0, 29.5]}},
                    {"name": "norm", "type": "normsys", "data": {"hi": 1.1, "lo": 0.85}}]}]},
            {"name": "SR", "samples": [
                {"name": "sig", "data": [5.0, 2.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
                {"name": "bkg", "data": [50.0, 40.0], "modifiers": [
                    {"name": "mu_b", "type": "normfactor", "data": None},
                    {"name": "jes", "type": "histosys", "data": {"hi_data": [55.0, 41.0], "lo_data": [46.0, 38.0]}},
                    {"name": "unc", "type": "normsys", "data": {"hi": 1.2, "lo": 0.9}}]}]},
        ],
        "observations": [{"name": "CR", "data": [21.0, 33.0]}, {"name": "SR", "data": [57.0, 41.0]}],
        "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": [
            {"name": "mu", "inits": [1.0], "bounds": [[0.0, 10.0]]},
            {"name": "mu_b", "inits": [1.0], "bounds": [[0.0, 10.0]]},
            {"name": "norm", "inits": [0.5], "fixed": True}]}}],
        "version": "1.0.0",
    }
    files = core.workspace_to_xml(json.dumps(spec), str(tmp_path / "out"))
    assert [name for name, _ in files] == [str(tmp_path / "out" / n) for n in ("combination.xml", "CR.xml", "SR.xml")]
    (tmp_path / "out").mkdir()
    for name, text in files:
        pathlib.Path(name).write_text(text)
    # The histograms the texts name, written from the workspace.
    for channel in spec["channels"]:
        obs = next(o["data"] for o in spec["observations"] if o["name"] == channel["name"])
        edges = np.arange(len(obs) + 1, dtype=float)
        with uproot.recreate(tmp_path / "out" / f"{channel['name']}.root") as f:
            f["obsData"] = (np.asarray(obs), edges)
            for sample in channel["samples"]:
                f[sample["name"]] = (np.asarray(sample["data"]), edges)
                for m in sample["modifiers"]:
                    if m["type"] == "histosys":
                        f[m["name"] + "_Up"] = (np.asarray(m["data"]["hi_data"]), edges)
                        f[m["name"] + "_Down"] = (np.asarray(m["data"]["lo_data"]), edges)
    back = core.from_histfactory(str(tmp_path / "out" / "combination.xml"))
    direct = core.HistFactoryModel.from_workspace(json.dumps(spec))
    names = direct.parameter_names()
    assert sorted(back.parameter_names()) == sorted(names)
    # Settings of the measurement survive: the fixed start value of "norm" included.
    assert dict(zip(back.parameter_names(), back.suggested_init())) == dict(zip(names, direct.suggested_init()))
    assert dict(zip(back.parameter_names(), back.suggested_bounds())) == dict(zip(names, direct.suggested_bounds()))
    rng = np.random.default_rng(3)
    for _ in range(5):
        x = dict(zip(names, rng.uniform(0.5, 1.5, len(names))))
        assert back.nll([x[n] for n in back.parameter_names()]) == pytest.approx(direct.nll([x[n] for n in names]),
                                                                                 rel=1e-12)


def test_workspace_to_xml_texts_and_refusals():
    ws = {"channels": [{"name": "SR", "samples": [{"name": "a&b", "data": [1.0, 2.5, 0.0001], "modifiers": []}]}],
          "observations": [{"name": "SR", "data": [3.0]}],
          "measurements": [{"name": "m<1>", "config": {"poi": "mu", "parameters": [
              {"name": "mu", "inits": [1.0, 2.0], "bounds": [[0, 10], [1, 2]], "fixed": True}, {"name": "x"}]}}]}
    files = core.workspace_to_xml(json.dumps(ws))
    assert [f[0] for f in files] == ["output/combination.xml", "output/SR.xml"]
    assert files[1][1] == (
        "<!DOCTYPE Channel SYSTEM 'HistFactorySchema.dtd'>\n\n"
        '<Channel Name="SR" InputFile="output/SR.root" HistoPath="">\n'
        '  <Data HistoName="obsData" InputFile="output/SR.root" HistoPath="">\n'
        "    <!-- observed: [3] -->\n  </Data>\n\n"
        '  <Sample Name="a&amp;b" HistoName="a&amp;b" InputFile="output/SR.root" HistoPath="">\n'
        "    <!-- nominal: [1, 2.5, 0.0001] -->\n  </Sample>\n\n</Channel>\n")
    assert files[0][1] == (
        "<!DOCTYPE Combination SYSTEM 'HistFactorySchema.dtd'>\n\n"
        '<Combination OutputFilePrefix="./results">\n\n  <Input>output/SR.xml</Input>\n\n'
        '  <Measurement Name="m&lt;1&gt;" Lumi="1" LumiRelErr="0" ExportOnly="True">\n'
        "    <POI>mu</POI>\n"
        '    <ParamSetting Name="mu" Val="1" Low="0" High="10" Const="True"  />\n'
        '    <ParamSetting Name="x"  />\n'
        "  </Measurement>\n\n</Combination>\n")
    for bad in ["../up", "a/b", "a\\b", ".", "..", "nul\x00"]:
        ws["channels"][0]["name"] = bad
        with pytest.raises(ValueError, match="^workspace_to_xml failed: Validation error: channel name "):
            core.workspace_to_xml(json.dumps(ws))
    with pytest.raises(ValueError, match="^Invalid JSON: "):
        core.workspace_to_xml("{")
    with pytest.raises(TypeError):
        core.workspace_to_xml(json.dumps(ws), output_prefix=3)


def test_input_file_that_is_a_fifo_is_refused(tmp_path, fifo):
    # A channel whose ROOT input file is a FIFO: refused at once instead of blocking.
    (tmp_path / "channel.xml").write_text(
        f"<Channel Name='SR' InputFile='{fifo}'>\n<Data HistoName='obs'/>\n"
        "<Sample Name='s' HistoName='nom'><NormFactor Name='mu' Val='1' Low='0' High='10'/></Sample>\n"
        "</Channel>\n")
    (tmp_path / "combination.xml").write_text(
        f"<Combination>\n<Input>{tmp_path / 'channel.xml'}</Input>\n"
        "<Measurement Name='m'><POI>mu</POI></Measurement>\n</Combination>\n")
    with pytest.raises(ValueError) as info:
        core.from_histfactory(str(tmp_path / "combination.xml"))
    assert str(info.value).startswith("Failed to parse HistFactory XML: ROOT file error: opening ")
    assert str(info.value).endswith("not a regular file")


ROOT_LUMI = r'''
import json, os, sys, ROOT
ROOT.gROOT.SetBatch(True)
ROOT.RooMsgService.instance().setGlobalKillBelow(ROOT.RooFit.WARNING)
hf = ROOT.RooStats.HistFactory
out = []
for lumi, err in json.loads(sys.argv[1]):
    meas = hf.Measurement("m", "m")
    meas.SetOutputFilePrefix(sys.argv[2] + "/m")
    meas.SetPOI("mu")
    meas.SetLumi(lumi)
    meas.SetLumiRelErr(err)
    ch = hf.Channel("c")
    obs = ROOT.TH1D("obs%d" % len(out), "", 2, 0, 2)
    sig = ROOT.TH1D("sig%d" % len(out), "", 2, 0, 2)
    for b, (o, s) in enumerate([(12, 5), (9, 6)]):
        obs.SetBinContent(b + 1, o)
        sig.SetBinContent(b + 1, s)
    ch.SetData(obs)
    s = hf.Sample("s")
    s.SetHisto(sig)
    s.SetNormalizeByTheory(True)
    s.AddNormFactor("mu", 1, 0, 10)
    ch.AddSample(s)
    meas.AddChannel(ch)
    w = hf.HistoToWorkspaceFactoryFast(meas).MakeCombinedModel(meas)
    v = w.var("Lumi")
    out.append({"value": v.getVal(), "constant": bool(v.isConstant()), "constraint": bool(w.pdf("lumiConstraint")),
                "factor": w.function("s_c_scaleFactors").getVal()})
print(json.dumps(out), flush=True)
os._exit(0)  # ROOT may crash while it exits
'''


def lumi_export(folder, measurement_attrs):
    return write_export(folder, {"c": ({"obs": [12, 9], "sig": [5, 6], "bkg": [3, 1]},
                                       '  <Sample Name="s" HistoName="sig" NormalizeByTheory="True">'
                                       '<NormFactor Name="mu" Val="1" Low="0" High="10"/></Sample>\n'
                                       '  <Sample Name="b" HistoName="bkg" NormalizeByTheory="False"/>\n')},
                        '<Measurement Name="m" %s><POI>mu</POI></Measurement>' % measurement_attrs)


@pytest.mark.parametrize("lumi, err", [(2.0, 0.0), (1.0, 0.0), (2.0, 0.1)])
def test_a_zero_luminosity_error_holds_the_luminosity_as_root_does(tmp_path, lumi, err):
    # A zero LumiRelErr dropped the luminosity altogether: samples normalised by theory were
    # not scaled by Lumi. ROOT's HistFactory builds the same measurement (its XML attributes
    # set Lumi and LumiRelErr) with Lumi a constant at its value, no constraint, and the
    # sample scaled by it.
    import subprocess
    import sys
    probe = subprocess.run([sys.executable, "-c", ROOT_LUMI, json.dumps([[lumi, err]]), str(tmp_path)],
                           capture_output=True, text=True, timeout=300)
    if probe.returncode != 0 and "No module named 'ROOT'" in probe.stderr:
        pytest.skip("the PyPI package `root` is not installed")
    (root,) = json.loads(probe.stdout.strip().splitlines()[-1])
    assert (root["value"], root["constant"], root["constraint"], root["factor"]) == (lumi, err == 0, err > 0, lumi)
    m = core.from_histfactory(str(lumi_export(tmp_path, 'Lumi="%r" LumiRelErr="%r"' % (lumi, err))))
    names = m.parameter_names()
    k = names.index("Lumi")
    assert m.suggested_init()[k] == lumi
    assert (m.suggested_bounds()[k][0] == m.suggested_bounds()[k][1]) == root["constant"]
    # The same model from a workspace: the sample scaled by the luminosity by hand when it
    # is held (no constraint term, so the two are equal everywhere), else a lumi modifier.
    held = err == 0
    lumi_cfg = [] if held else [{"name": "Lumi", "inits": [lumi], "auxdata": [lumi], "sigmas": [lumi * err]}]
    ws = {"channels": [{"name": "c", "samples": [
        {"name": "b", "data": [3.0, 1.0], "modifiers": []},
        {"name": "s", "data": [5.0 * lumi, 6.0 * lumi] if held else [5.0, 6.0], "modifiers": [
            {"name": "mu", "type": "normfactor", "data": None}] + ([] if held else [
            {"name": "Lumi", "type": "lumi", "data": None}])}]}],
        "observations": [{"name": "c", "data": [12.0, 9.0]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": lumi_cfg}}], "version": "1.0.0"}
    direct = core.HistFactoryModel.from_workspace(json.dumps(ws))
    for mu in (0.3, 1.0, 2.5):
        x = dict(zip(names, m.suggested_init()), mu=mu)
        assert m.nll([x[n] for n in names]) == pytest.approx(direct.nll([x[n] for n in direct.parameter_names()]),
                                                             rel=1e-13)
    assert m.expected_data(m.suggested_init(), include_auxdata=False) == [5.0 * lumi + 3.0, 6.0 * lumi + 1.0]


@pytest.mark.parametrize("attrs, width", [('Lumi="1" LumiRelErr="-0.1"', "-0.1"), ('Lumi="0" LumiRelErr="0.1"', "0")])
def test_a_luminosity_error_that_is_no_width_is_refused_as_in_a_workspace(tmp_path, attrs, width):
    # A negative LumiRelErr was taken for none (ROOT builds a Gaussian of negative width,
    # which is no density); a workspace's sigmas of the same value are refused.
    with pytest.raises(ValueError) as e:
        core.from_histfactory(str(lumi_export(tmp_path, attrs)))
    assert str(e.value) == ("Failed to create model: Validation error: Parameter 'Lumi' has constraint width %s: "
                            "a constraint width must be finite and > 0" % width)


def test_validation_exports_read_from_their_root_folder(monkeypatch):
    # The exports' top files sit in config/ and name "./config/..." channel files and
    # "./data/..." ROOT files, relative to the folder hist2workspace runs in: read from the
    # export's root folder they read as pyhf reads them. They failed with
    # "reading config/./config/example_channel.xml: No such file or directory".
    exports = validation_exports_or_skip()
    compared = 0
    for param in exports:
        comb = param.values[0]
        root = export_root(comb)
        monkeypatch.chdir(root)
        relative = str(comb.relative_to(root))
        try:
            ref = readxml.parse(relative, str(root))
        except Exception:
            continue
        assert_same_workspace(normalise_ours(json.loads(core._histfactory_xml_workspace(relative))), ref)
        compared += 1
    assert compared >= 10


def layout_export(root, n_bins=3):
    """A small export in the standard layout: config/top.xml naming ./config/SR.xml, whose
    histograms are in ./data/hists.root, all relative to `root`."""
    (root / "config").mkdir()
    (root / "data").mkdir()
    edges = np.arange(n_bins + 1, dtype=float)
    rng = np.random.default_rng(4)
    nominal = rng.uniform(50, 60, n_bins)
    with uproot.recreate(root / "data" / "hists.root") as f:
        f["obs"] = (np.round(rng.uniform(55, 70, n_bins)), edges)
        f["sig"] = (rng.uniform(1, 10, n_bins), edges)
        f["bkg"] = (nominal, edges)
        f["bkg_up"] = (nominal * rng.uniform(1.02, 1.1, n_bins), edges)
        f["bkg_dn"] = (nominal * rng.uniform(0.9, 0.98, n_bins), edges)
        f["bkg_err"] = (nominal * 0.05, edges)
    (root / "config" / "SR.xml").write_text(
        "<!DOCTYPE Channel SYSTEM 'HistFactorySchema.dtd'>\n"
        '<Channel Name="SR" InputFile="./data/hists.root">\n  <Data HistoName="obs"/>\n'
        '  <StatErrorConfig RelErrorThreshold="0.0" ConstraintType="Gaussian"/>\n'
        '  <Sample Name="sig" HistoName="sig"><NormFactor Name="mu" Val="1" Low="0" High="10"/></Sample>\n'
        '  <Sample Name="bkg" HistoName="bkg">\n'
        '    <StatError Activate="True" HistoName="bkg_err"/>\n'
        '    <OverallSys Name="norm" Low="0.9" High="1.12"/>\n'
        '    <HistoSys Name="shape" HistoNameHigh="bkg_up" HistoNameLow="bkg_dn"/>\n'
        "  </Sample>\n</Channel>\n")
    (root / "config" / "top.xml").write_text(
        "<!DOCTYPE Combination SYSTEM 'HistFactorySchema.dtd'>\n"
        '<Combination OutputFilePrefix="./results/x">\n  <Input>./config/SR.xml</Input>\n'
        '  <Measurement Name="m" Lumi="1" LumiRelErr="0.1"><POI>mu</POI></Measurement>\n</Combination>\n')
    return root / "config" / "top.xml"


def test_export_layout_reads_from_its_root_folder_as_pyhf_reads_it(tmp_path, monkeypatch):
    layout_export(tmp_path)
    monkeypatch.chdir(tmp_path)
    model = core.from_histfactory("config/top.xml")
    ws = pyhf.Workspace(readxml.parse("config/top.xml", str(tmp_path)))
    pmodel = ws.model(modifier_settings={"normsys": {"interpcode": "code4"}, "histosys": {"interpcode": "code4p"}})
    data = ws.data(pmodel)
    pnames = pyhf_parameter_names(pmodel)
    ours = ["lumi" if n == "Lumi" else n for n in model.parameter_names()]
    assert sorted(ours) == sorted(pnames)
    rng = np.random.default_rng(9)
    for _ in range(4):
        x = {n: lo + (hi - lo) * rng.uniform(0.3, 0.7) for n, (lo, hi) in zip(ours, model.suggested_bounds())}
        theirs = np.array([x[n] for n in pnames])
        assert math.isclose(model.nll([x[n] for n in ours]), -float(pmodel.logpdf(theirs, data)[0]),
                            rel_tol=1e-10, abs_tol=1e-9)
        np.testing.assert_allclose(model.expected_data([x[n] for n in ours], include_auxdata=False),
                                   pmodel.expected_actualdata(theirs), rtol=1e-12)
    # Read from another folder, the paths resolve from neither place: both are named.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    with pytest.raises(ValueError) as info:
        core.from_histfactory(str(tmp_path / "config" / "top.xml"))
    assert str(info.value) == (
        f"Failed to parse HistFactory XML: XML error: reading ./config/SR.xml: found neither from the working "
        f"folder {elsewhere} nor from the top file's folder {tmp_path / 'config'} (looked for ./config/SR.xml, "
        f"{tmp_path / 'config'}/./config/SR.xml)")
    # The working folder wins over the top file's folder, as hist2workspace reads it: a
    # channel file of the same name beside the top file is not the one read.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "config" / "config").mkdir()
    (tmp_path / "config" / "config" / "SR.xml").write_text("<Channel Name='other'><Data HistoName='obs'/></Channel>")
    assert core.from_histfactory("config/top.xml").parameter_names() == model.parameter_names()


SAMPLE_KINDS = ("<StatError>, <HistoSys>, <OverallSys>, <ShapeSys>, <NormFactor> and <ShapeFactor>")


@pytest.mark.parametrize("channel_body, measurement, where, message", [
    # A modifier of the JSON format, and a misspelt one: the model was built without them.
    ('<Sample Name="s" HistoName="sig"><NormSys Name="n" Low="0.9" High="1.1"/></Sample>', "", "SR",
     f"unknown element <NormSys> in <Sample> 's' of <Channel> 'SR', which holds only {SAMPLE_KINDS}"),
    ('<Sample Name="s" HistoName="sig"><Overallsys Name="n" Low="0.9" High="1.1"/></Sample>', "", "SR",
     f"unknown element <Overallsys> in <Sample> 's' of <Channel> 'SR', which holds only {SAMPLE_KINDS}"),
    ('<Sample Name="s" HistoName="sig"><OverallSys Name="n" Low="0.9" High="1.1"><HistoSys/></OverallSys></Sample>',
     "", "SR", "unknown element <HistoSys> in <OverallSys> 'n' of <Sample> 's' of <Channel> 'SR', which holds no "
     "elements"),
    ('<Smple Name="s" HistoName="sig"/>', "", "SR",
     "unknown element <Smple> in <Channel> 'SR', which holds only <Data>, <StatErrorConfig> and <Sample>"),
    ('<Sample Name="s" HistoName="sig"/>', '<ParamSettings Const="True">mu</ParamSettings>', "combination",
     "unknown element <ParamSettings> in <Measurement> 'm' of <Combination>, which holds only <POI>, <ParamSetting> "
     "and <ConstraintTerm>"),
])
def test_elements_the_schema_does_not_have_are_refused_by_name(tmp_path, channel_body, measurement, where, message):
    comb = write_export(tmp_path, {"SR": ({"obs": [3, 4], "sig": [1, 2]}, channel_body + "\n")},
                        f'<Measurement Name="m"><POI>mu</POI>{measurement}</Measurement>')
    path = tmp_path / ("combination.xml" if where == "combination" else f"{where}.xml")
    for call, phrase in ((core.from_histfactory, "Failed to parse HistFactory XML: "),
                         (core.histfactory_bin_edges_by_channel, "Failed to extract bin edges: ")):
        with pytest.raises(ValueError) as info:
            call(str(comb))
        assert str(info.value) == f"{phrase}XML error: parsing {path}: {message}"


def test_wrong_root_elements_and_top_level_children_are_refused(tmp_path):
    comb = write_export(tmp_path, {"SR": ({"obs": [3], "sig": [1]}, '<Sample Name="s" HistoName="sig"/>\n')},
                        '<Measurement Name="m"><POI>mu</POI></Measurement><Asimov Name="a"/>')
    with pytest.raises(ValueError) as info:
        core.from_histfactory(str(comb))
    assert str(info.value) == (f"Failed to parse HistFactory XML: XML error: parsing {comb}: unknown element <Asimov> "
                               "in <Combination>, which holds only <Function>, <Input> and <Measurement>")
    text = comb.read_text()
    comb.write_text(text.replace("<Combination>", "<Combinaton>").replace("</Combination>", "</Combinaton>"))
    with pytest.raises(ValueError) as info:
        core.from_histfactory(str(comb))
    assert str(info.value) == (f"Failed to parse HistFactory XML: XML error: parsing {comb}: the root element is "
                               "<Combinaton>, not <Combination>")


def test_a_channel_of_many_bins_reads(tmp_path):
    # Each bin's Gamma constraint was looked up among all those before it, and the
    # workspace's configuration of each bin among all parameters: 2 x 10^4 bins took 2 s
    # and 2 x 10^5 minutes. The time is measured by bench/histfactory_xml_scaling.py.
    n = 200_000
    rng = np.random.default_rng(2)
    sig, bkg = rng.uniform(1, 10, n), rng.uniform(50, 60, n)
    edges = np.arange(n + 1, dtype=float)
    with uproot.recreate(tmp_path / "h.root") as f:
        f["obs"] = (np.round(bkg), edges)
        f["sig"] = (sig, edges)
        f["bkg"] = (bkg, edges)
    (tmp_path / "SR.xml").write_text(
        '<Channel Name="SR" InputFile="h.root"><Data HistoName="obs"/>'
        '<StatErrorConfig RelErrorThreshold="0" ConstraintType="Poisson"/>'
        '<Sample Name="sig" HistoName="sig"><NormFactor Name="mu" Val="1" Low="0" High="10"/></Sample>'
        '<Sample Name="bkg" HistoName="bkg"><StatError Activate="True"/></Sample></Channel>')
    (tmp_path / "combination.xml").write_text(
        '<Combination><Input>SR.xml</Input><Measurement Name="m"><POI>mu</POI></Measurement></Combination>')
    model = core.from_histfactory(str(tmp_path / "combination.xml"))
    assert model.n_params() == n + 1
    init = model.suggested_init()
    np.testing.assert_allclose(model.expected_data(init, include_auxdata=False), sig + bkg, rtol=1e-12)
