"""Test-data generator: a published-style binned workspace built with ROOT's HistFactory
(PyPI `root`) with NormSys code 1 and HistoSys code 0 and written as HS3 JSON by ROOT's own
writer (RooJSONFactoryWSTool). ROOT's writer gives a HistoSys no interpolation code (and ROOT
reads every HistoSys back with code 4): the document is given the code of the model.
Some HistoSys templates lie on one side of the nominal in some bins, as in published
analyses, so the NLL has ridges where those parameters cross 0.

usage: python hs3_kink_export.py SEED OUT.json   (ROOT also leaves its model files, named
after OUT.json, beside it)

Run in a process of its own: ROOT may crash while it exits, after the file is written."""

import json
import random
import sys


def main(seed, out):
    import ROOT

    ROOT.gROOT.SetBatch(True)
    ROOT.RooMsgService.instance().setGlobalKillBelow(ROOT.RooFit.WARNING)
    hf = ROOT.RooStats.HistFactory
    rng = random.Random(seed)
    meas = hf.Measurement("meas", "meas")
    meas.SetPOI("mu")
    meas.SetLumi(1.0)
    meas.SetLumiRelErr(0.02)
    meas.AddConstantParam("Lumi")
    keep = []

    def hist(name, values):
        h = ROOT.TH1D(name, name, len(values), 0, len(values))
        for i, v in enumerate(values):
            h.SetBinContent(i + 1, v)
        h.SetDirectory(0)
        keep.append(h)
        return h

    n_bins = 4
    for c in range(3):
        ch = hf.Channel("ch%d" % c)
        sig = [rng.uniform(1.0, 6.0) for _ in range(n_bins)]
        bkgs = [[rng.uniform(10.0, 60.0) for _ in range(n_bins)] for _ in range(2)]
        total = [sum(b[i] for b in bkgs) for i in range(n_bins)]
        ch.SetData(hist("data_%d" % c, [float(round(t * rng.uniform(0.8, 1.1))) for t in total]))
        ch.SetStatErrorConfig(0.05, "Gaussian")
        s = hf.Sample("sig", "sig_%d" % c, "")
        s.SetHisto(hist("sig_%d" % c, sig))
        s.AddNormFactor("mu", 1.0, 0.0, 10.0)
        s.SetNormalizeByTheory(False)
        ch.AddSample(s)
        for k, nominal in enumerate(bkgs):
            b = hf.Sample("bkg%d" % k, "bkg%d_%d" % (k, c), "")
            b.SetHisto(hist("bkg%d_%d" % (k, c), nominal))
            b.SetNormalizeByTheory(False)
            b.AddOverallSys("xs%d" % k, 1.0 - rng.uniform(0.03, 0.1), 1.0 + rng.uniform(0.03, 0.1))
            for name in ("jes", "jer") if k == 0 else ("model",):
                hi, lo = [], []
                for v in nominal:
                    up, down = rng.uniform(0.02, 0.12), rng.uniform(0.02, 0.12)
                    if rng.random() < 0.5:  # both variations below the nominal
                        hi.append(v * (1.0 - up))
                        lo.append(v * (1.0 - down - 0.02))
                    else:
                        hi.append(v * (1.0 + up))
                        lo.append(v * (1.0 - down))
                h = hf.HistoSys()
                h.SetName(name)
                h.SetHistoHigh(hist("%s_hi_%d_%d" % (name, k, c), hi))
                h.SetHistoLow(hist("%s_lo_%d_%d" % (name, k, c), lo))
                b.AddHistoSys(h)
            b.ActivateStatError()
            ch.AddSample(b)
        meas.AddChannel(ch)
    meas.SetOutputFilePrefix(out + "_root")
    ws = hf.MakeModelAndMeasurementFast(meas)
    for func in ws.allFunctions():
        if func.ClassName() == "RooStats::HistFactory::FlexibleInterpVar":
            func.setAllInterpCodes(1)
        elif func.ClassName() == "PiecewiseInterpolation":
            func.setAllInterpCodes(0)
    if not ROOT.RooJSONFactoryWSTool(ws).exportJSON(out):
        sys.exit("HS3 export failed")
    with open(out) as f:
        doc = json.load(f)
    for dist in doc["distributions"]:
        for sample in dist.get("samples", []) if dist["type"] == "histfactory_dist" else []:
            for m in sample["modifiers"]:
                if m["type"] == "histosys":
                    m["interpolation"] = 0
    with open(out, "w") as f:
        json.dump(doc, f)


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2])
