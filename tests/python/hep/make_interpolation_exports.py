"""Writes HS3 documents exported by ROOT's JSON tool (RooJSONFactoryWSTool, PyPI `root`) from
one small HistFactory model built with several pairs of interpolation codes, each with ROOT's
own NLL at points that reach past +-1 on every NormSys and HistoSys parameter, into
root_interpolation_exports.json beside this script (kept in the repository: the tests need
no ROOT).

Cases (NormSys code, HistoSys code, as ROOT builds the model):
- "defaults": as ROOT's HistFactory builds it (5, 4), the document as ROOT writes it; the NLL
  is ROOT's on the workspace ROOT reads back from the document.
- "4_4": codes 4 and 4, as written (ROOT leaves out NormSys code 4 and every HistoSys
  code); the NLL is ROOT's on the workspace read back.
- "1_0" and "4_2": the document is given the HistoSys code (which ROOT's writer leaves out
  and ROOT's reader ignores); the NLL is ROOT's on the model it exported.

usage: python make_interpolation_exports.py
Run in a process of its own: ROOT may crash while it exits, after the file is written."""

import json
import os
import pathlib
import random
import tempfile

import ROOT
from ROOT.RooStats import HistFactory as HF

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE / "root_interpolation_exports.json"
KEEP = []
ROOT.gROOT.SetBatch(True)
ROOT.RooMsgService.instance().setGlobalKillBelow(ROOT.RooFit.WARNING)
ROOT.TH1.AddDirectory(False)

CASES = {"defaults": None, "4_4": (4, 4), "1_0": (1, 0), "4_2": (4, 2)}


def hist(name, values):
    h = ROOT.TH1D(name, name, len(values), 0, len(values))
    for i, v in enumerate(values):
        h.SetBinContent(i + 1, v)
    KEEP.append(h)
    return h


def build():
    """Two channels of three bins; NormSys with asymmetric factors and with both on one side
    of 1; HistoSys with variations on both sides and, in some bins, on one side."""
    meas = HF.Measurement("meas", "meas")
    meas.SetPOI("mu")
    meas.SetLumi(1.0)
    meas.SetLumiRelErr(0.02)
    meas.AddConstantParam("Lumi")
    meas.SetOutputFilePrefix(os.path.join(tempfile.mkdtemp(), "hs3"))
    channels = {
        "sr": {"data": [41.0, 37.0, 20.0], "sig": [6.0, 9.0, 4.0], "bkg": [30.0, 25.0, 15.0],
               "shape_hi": [33.0, 26.0, 14.0], "shape_lo": [28.5, 25.8, 13.5]},
        "cr": {"data": [118.0, 96.0, 60.0], "sig": None, "bkg": [110.0, 100.0, 55.0],
               "shape_hi": [115.0, 103.0, 57.5], "shape_lo": [104.0, 98.0, 53.0]},
    }
    for cname, c in channels.items():
        ch = HF.Channel(cname)
        ch.SetData(hist(cname + "_data", c["data"]))
        if c["sig"] is not None:
            s = HF.Sample("sig")
            s.SetHisto(hist(cname + "_sig", c["sig"]))
            s.SetNormalizeByTheory(False)
            s.AddNormFactor("mu", 1.0, 0.0, 10.0)
            s.AddOverallSys("theory", 0.8, 1.25)
            ch.AddSample(s)
        b = HF.Sample("bkg")
        b.SetHisto(hist(cname + "_bkg", c["bkg"]))
        b.SetNormalizeByTheory(False)
        b.AddOverallSys("xsec", 0.9, 1.15)
        b.AddOverallSys("eff", 1.03, 1.08)  # both factors above 1
        for name, hi, lo in (("jes", c["shape_hi"], c["shape_lo"]),
                             ("res", [v * 1.04 for v in c["bkg"]], [v * 0.97 for v in c["bkg"]])):
            hs = HF.HistoSys()
            hs.SetName(name)
            hs.SetHistoHigh(hist(cname + name + "hi", hi))
            hs.SetHistoLow(hist(cname + name + "lo", lo))
            b.AddHistoSys(hs)
        ch.AddSample(b)
        meas.AddChannel(ch)
    return HF.MakeModelAndMeasurementFast(meas)


def codes_of(ws):
    out = {}
    for func in ws.allFunctions():
        if func.ClassName() == "RooStats::HistFactory::FlexibleInterpVar":
            out.setdefault("normsys", set()).update(func.interpolationCodes())
        elif func.ClassName() == "PiecewiseInterpolation":
            out.setdefault("histosys", set()).update(func.interpolationCodes())
    return {k: sorted(v) for k, v in out.items()}


def set_codes(ws, normsys, histosys):
    for func in ws.allFunctions():
        if func.ClassName() == "RooStats::HistFactory::FlexibleInterpVar":
            func.setAllInterpCodes(normsys)
        elif func.ClassName() == "PiecewiseInterpolation":
            func.setAllInterpCodes(histosys)


def points_for(ws, seed):
    """The nominal point and points with every NormSys and HistoSys parameter drawn in
    [-2.5, 2.5] (past the knots at +-1) and mu in [0.2, 2.5], in ROOT's names."""
    mc = ws.obj("ModelConfig")
    free = [v for v in list(mc.GetParametersOfInterest()) + list(mc.GetNuisanceParameters()) if not v.isConstant()]
    rng = random.Random(seed)
    points = [{v.GetName(): v.getVal() for v in free}]
    for _ in range(6):
        points.append({v.GetName(): rng.uniform(0.2, 2.5) if v.GetName() == "mu" else rng.uniform(-2.5, 2.5)
                       for v in free})
    return points


def nll_at(ws, points):
    mc = ws.obj("ModelConfig")
    nll = mc.GetPdf().createNLL(ws.data("obsData"))
    values = []
    for point in points:
        for name, value in point.items():
            ws.var(name).setVal(value)
        values.append(nll.getVal())
    return values


def main():
    out = {}
    for k, (case, codes) in enumerate(CASES.items()):
        ws = build()
        if codes is not None:
            set_codes(ws, *codes)
        built = codes_of(ws)
        doc = json.loads(str(ROOT.RooJSONFactoryWSTool(ws).exportJSONtoString()))
        back = ROOT.RooWorkspace("back_" + case)
        if not ROOT.RooJSONFactoryWSTool(back).importJSONfromString(json.dumps(doc)):
            raise SystemExit("ROOT could not read back its export of " + case)
        points = points_for(ws, 20261229 + k)
        read_back = codes_of(back) == built
        if codes in (None, (4, 4)):
            assert read_back, (case, built, codes_of(back))
            nll = nll_at(back, points)
        else:
            # ROOT reads every HistoSys back with code 4: the document states the code.
            for dist in doc["distributions"]:
                for sample in dist.get("samples", []) if dist["type"] == "histfactory_dist" else []:
                    for m in sample["modifiers"]:
                        if m["type"] == "histosys":
                            m["interpolation"] = codes[1]
            nll = nll_at(ws, points)
        out[case] = {"root_codes": built, "read_back_alike": read_back, "document": doc,
                     "root_nll": {"points": points, "nll": nll}}
    with open(OUT, "w") as f:
        json.dump(out, f, indent=1, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
    os._exit(0)  # skip the interpreter's teardown of ROOT objects
