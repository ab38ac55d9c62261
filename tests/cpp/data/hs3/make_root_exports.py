"""Writes HS3 documents exported by ROOT's JSON tool from HistFactory models, each with
its pyhf twin (the same numbers as a pyhf workspace), the map from pyhf parameter names
to the exported ones, and ROOT's own NLL of the model at a few points.

Run by hand with a Python that has the PyPI `root` package:
    python make_root_exports.py
The outputs beside this script are kept in the repository; the tests need only pyhf.
"""

import json
import os
import random
import tempfile

import ROOT
from ROOT.RooStats import HistFactory as HF

HERE = os.path.dirname(os.path.abspath(__file__))
KEEP = []
ROOT.TH1.AddDirectory(False)


def hist(name, values, errors=None):
    h = ROOT.TH1D(name, name, len(values), 0, len(values))
    for i, v in enumerate(values):
        h.SetBinContent(i + 1, v)
        if errors is not None:
            h.SetBinError(i + 1, errors[i])
    KEEP.append(h)
    return h


# Each case: channels with data and samples; a sample lists its modifiers as tuples.
CASES = {
    "single_channel": {
        "lumi_rel_err": 0.02,
        "channels": {
            "ch1": {
                "data": [55.0, 62.0],
                "samples": {
                    "signal": {"nominal": [10.0, 12.0], "mods": [("normfactor", "mu"), ("normsys", "syst1", 0.9, 1.1)]},
                    "bkg": {
                        "nominal": [50.0, 48.0],
                        "mods": [("histosys", "shape1", [47.0, 46.0], [52.0, 49.0]), ("staterror",)],
                    },
                },
            }
        },
    },
    "two_channels": {
        "lumi_rel_err": 0.05,
        # Held at its value: ROOT writes it "const" in the parameter points.
        "constant": {"sig_theory": "alpha_sig_theory"},
        "channels": {
            "sr": {
                "data": [23.0, 15.0, 9.0],
                "samples": {
                    "signal": {
                        "nominal": [4.0, 6.0, 3.0],
                        "mods": [("normfactor", "mu"), ("normsys", "sig_theory", 0.85, 1.2)],
                    },
                    "ttbar": {
                        "nominal": [15.0, 9.0, 4.0],
                        "errors": [1.5, 1.2, 0.9],
                        "mods": [
                            ("normsys", "xsec_tt", 0.9, 1.08),
                            ("histosys", "jes", [14.0, 8.5, 4.4], [16.5, 9.2, 3.8]),
                            ("staterror",),
                        ],
                    },
                    "fakes": {
                        "nominal": [3.0, 2.0, 1.5],
                        "errors": [0.6, 0.5, 0.4],
                        "mods": [("staterror",), ("normfactor", "k_fakes")],
                    },
                },
            },
            "cr": {
                "data": [120.0, 101.0],
                "samples": {
                    "ttbar": {
                        "nominal": [110.0, 95.0],
                        "mods": [("normsys", "xsec_tt", 0.9, 1.08), ("histosys", "jes", [104.0, 92.0], [113.0, 99.0])],
                    },
                    "fakes": {"nominal": [8.0, 6.0], "mods": [("normfactor", "k_fakes")]},
                },
            },
        },
    },
    # ROOT writes a shape factor as a shapesys modifier with all-zero values.
    "shapes": {
        "lumi_rel_err": 0.03,
        "channels": {
            "sr": {
                "data": [31.0, 22.0, 12.0],
                "samples": {
                    "signal": {"nominal": [5.0, 7.0, 4.0], "mods": [("normfactor", "mu")]},
                    "diboson": {"nominal": [14.0, 9.0, 5.0], "mods": [("normsys", "xsec_vv", 0.95, 1.06)]},
                    "zjets": {"nominal": [10.0, 6.0, 3.0], "mods": [("shapefactor", "zshape")]},
                },
            },
            "cr": {
                "data": [52.0, 40.0, 21.0],
                "samples": {"zjets": {"nominal": [50.0, 38.0, 20.0], "mods": [("shapefactor", "zshape")]}},
            },
        },
    },
    # Every modifier kind ROOT writes; ShapeSys values are written relative to the nominal.
    # A ShapeSys bin without uncertainty has its gamma held at 1 by ROOT and pyhf alike.
    "all_kinds": {
        "lumi_rel_err": 0.04,
        "channels": {
            "sr": {
                "data": [41.0, 30.0, 15.0],
                "samples": {
                    "signal": {
                        "nominal": [6.0, 8.0, 4.0],
                        "mods": [("normfactor", "mu"), ("normsys", "sig_theory", 0.9, 1.12)],
                    },
                    "bkg": {
                        "nominal": [20.0, 14.0, 8.0],
                        "errors": [1.2, 1.0, 0.9],
                        "mods": [
                            ("shapesys", "bkg_unc", [2.5, 2.1, 1.6]),
                            ("histosys", "jes", [19.0, 13.5, 8.4], [21.2, 14.3, 7.7]),
                            ("staterror",),
                        ],
                    },
                    "zjets": {"nominal": [10.0, 6.0, 3.0], "mods": [("shapefactor", "zshape")]},
                },
            },
            "cr": {
                "data": [57.0, 43.0, 22.0],
                "samples": {
                    "zjets": {"nominal": [50.0, 38.0, 20.0], "mods": [("shapefactor", "zshape")]},
                    "other": {
                        "nominal": [5.0, 4.0, 3.0],
                        "errors": [0.8, 0.7, 0.6],
                        "mods": [("shapesys", "cr_unc", [1.0, 0.0, 0.9]), ("staterror",)],
                    },
                    # A Gaussian-constrained ShapeSys: in pyhf, a statistical uncertainty of
                    # this sample alone.
                    "vv": {"nominal": [4.0, 3.0, 2.0], "mods": [("shapesys_gauss", "vv_unc", [0.8, 0.9, 0.7])]},
                },
            },
        },
    },
    # Statistical uncertainties with ROOT's Poisson constraint, one sample per channel.
    "poisson_stat": {
        "lumi_rel_err": 0.02,
        "stat_constraint": "Poisson",
        "channels": {
            "sr": {
                "data": [19.0, 14.0, 6.0],
                "samples": {
                    "signal": {"nominal": [4.0, 5.0, 2.0], "mods": [("normfactor", "mu")]},
                    "bkg": {
                        "nominal": [12.0, 8.0, 3.0],
                        "errors": [2.0, 1.8, 1.2],
                        "mods": [("normsys", "bkg_norm", 0.9, 1.1), ("staterror",)],
                    },
                },
            },
            "cr": {
                "data": [44.0, 30.0],
                "samples": {"bkg": {"nominal": [40.0, 31.0], "errors": [3.0, 2.5], "mods": [("staterror",)]}},
            },
        },
    },
}


def build_root(case):
    ws = build_workspace(case)
    doc = json.loads(str(ROOT.RooJSONFactoryWSTool(ws).exportJSONtoString()))
    state_histosys_code(doc, 0)
    return doc, root_nll(ws)


def build_workspace(case):
    """The case's workspace, with NormSys of interpolation code 1 and HistoSys of code 0."""
    meas = HF.Measurement("meas", "meas")
    meas.SetPOI("mu")
    meas.SetLumi(1.0)
    meas.SetLumiRelErr(case["lumi_rel_err"])
    meas.SetOutputFilePrefix(os.path.join(tempfile.mkdtemp(), "hs3"))
    for name in case.get("constant", {}).values():
        meas.AddConstantParam(name)
    for cname, ch in case["channels"].items():
        channel = HF.Channel(cname)
        channel.SetData(hist(cname + "_data", ch["data"]))
        channel.SetStatErrorConfig(0.0, case.get("stat_constraint", "Gaussian"))
        for sname, s in ch["samples"].items():
            sample = HF.Sample(sname)
            errors = s.get("errors")
            if errors is None:
                errors = [v**0.5 for v in s["nominal"]]
            sample.SetHisto(hist(cname + "_" + sname, s["nominal"], errors))
            sample.SetNormalizeByTheory(True)
            for m in s["mods"]:
                if m[0] == "normfactor":
                    sample.AddNormFactor(m[1], 1.0, 0.0, 10.0)
                elif m[0] == "normsys":
                    sample.AddOverallSys(m[1], m[2], m[3])
                elif m[0] == "histosys":
                    hs = HF.HistoSys()
                    hs.SetName(m[1])
                    hs.SetHistoLow(hist(cname + sname + m[1] + "lo", m[2]))
                    hs.SetHistoHigh(hist(cname + sname + m[1] + "hi", m[3]))
                    sample.AddHistoSys(hs)
                elif m[0] == "staterror":
                    sample.ActivateStatError()
                elif m[0] in ("shapesys", "shapesys_gauss"):
                    ss = HF.ShapeSys()
                    ss.SetName(m[1])
                    # ROOT takes relative uncertainties.
                    ss.SetErrorHist(hist(cname + sname + m[1], [u / v for u, v in zip(m[2], s["nominal"])]))
                    ss.SetConstraintType(HF.Constraint.Poisson if m[0] == "shapesys" else HF.Constraint.Gaussian)
                    sample.AddShapeSys(ss)
                elif m[0] == "shapefactor":
                    sample.AddShapeFactor(m[1])
            channel.AddSample(sample)
        meas.AddChannel(channel)
    ws = HF.MakeModelAndMeasurementFast(meas)
    # ROOT builds NormSys with interpolation code 5 and HistoSys with code 4; the models
    # exported here use NormSys code 1 and HistoSys code 0, as their pyhf twins do.
    for func in ws.allFunctions():
        if func.ClassName() == "RooStats::HistFactory::FlexibleInterpVar":
            func.setAllInterpCodes(1)
        elif func.ClassName() == "PiecewiseInterpolation":
            func.setAllInterpCodes(0)
    KEEP.extend((meas, ws))
    return ws


def state_histosys_code(doc, code):
    """ROOT's writer gives a HistoSys no interpolation code, and ROOT reads every HistoSys of a
    document back with code 4: the documents state the code their models were built with."""
    for dist in doc["distributions"]:
        for sample in dist.get("samples", []) if dist["type"] == "histfactory_dist" else []:
            for m in sample["modifiers"]:
                if m["type"] == "histosys":
                    m["interpolation"] = code


def root_nll(ws):
    """ROOT's own NLL of the observed data at the nominal point and at points around it
    (the free parameters moved by up to 20%, or by up to 1.5 from 0), in ROOT's names."""
    mc = ws.obj("ModelConfig")
    nll = mc.GetPdf().createNLL(ws.data("obsData"))
    free = [v for v in list(mc.GetParametersOfInterest()) + list(mc.GetNuisanceParameters()) if not v.isConstant()]
    nominal = {v.GetName(): v.getVal() for v in free}
    rng = random.Random(20251217)
    points, values = [], []
    for k in range(5):
        point = {}
        for v in free:
            x = nominal[v.GetName()]
            if k > 0:
                x = 1.5 * rng.uniform(-1, 1) if x == 0 else x * (1 + 0.2 * rng.uniform(-1, 1))
            x = min(max(x, v.getMin()), v.getMax())
            v.setVal(x)
            point[v.GetName()] = x
        points.append(point)
        values.append(nll.getVal())
    return {"points": points, "nll": values}


def build_pyhf(case, exported):
    """The pyhf twin and the map from pyhf parameter entries to exported names. The
    staterror data are the sample errors as exported: ROOT rewrites them (proportional
    to the nominal yields, same total per bin) with 7 significant digits."""
    channels, observations, names = [], [], {"mu": "mu", "lumi": "Lumi"}
    for cname, ch in case["channels"].items():
        samples = []
        for sname, s in ch["samples"].items():
            mods = [{"name": "lumi", "type": "lumi", "data": None}]
            for m in s["mods"]:
                if m[0] == "normfactor":
                    mods.append({"name": m[1], "type": "normfactor", "data": None})
                    names[m[1]] = m[1]
                elif m[0] == "normsys":
                    mods.append({"name": m[1], "type": "normsys", "data": {"hi": m[3], "lo": m[2]}})
                    names[m[1]] = "alpha_" + m[1]
                elif m[0] == "histosys":
                    mods.append({"name": m[1], "type": "histosys", "data": {"hi_data": m[3], "lo_data": m[2]}})
                    names[m[1]] = "alpha_" + m[1]
                elif m[0] == "staterror":
                    # A Poisson-constrained statistical uncertainty of one sample is a ShapeSys.
                    kind = "shapesys" if case.get("stat_constraint") == "Poisson" else "staterror"
                    mods.append({"name": "staterror_" + cname, "type": kind, "data": exported[(cname, sname)]})
                    for i in range(len(s["nominal"])):
                        names["staterror_%s[%d]" % (cname, i)] = "gamma_stat_%s_bin_%d" % (cname, i)
                elif m[0] in ("shapesys", "shapesys_gauss"):
                    kind = "shapesys" if m[0] == "shapesys" else "staterror"
                    mods.append({"name": m[1], "type": kind, "data": m[2]})
                    for i in range(len(s["nominal"])):
                        names["%s[%d]" % (m[1], i)] = "gamma_%s_bin_%d" % (m[1], i)
                elif m[0] == "shapefactor":
                    mods.append({"name": m[1], "type": "shapefactor", "data": None})
                    for i in range(len(s["nominal"])):
                        names["%s[%d]" % (m[1], i)] = "gamma_%s_bin_%d" % (m[1], i)
            samples.append({"name": sname, "data": s["nominal"], "modifiers": mods})
        channels.append({"name": cname, "samples": samples})
        observations.append({"name": cname, "data": ch["data"]})
    lumi = {"name": "lumi", "auxdata": [1.0], "sigmas": [case["lumi_rel_err"]], "bounds": [[0.5, 1.5]], "inits": [1.0]}
    fixed = [{"name": name, "fixed": True} for name in case.get("constant", {})]
    spec = {
        "channels": channels,
        "observations": observations,
        "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": [lumi] + fixed}}],
        "version": "1.0.0",
    }
    return spec, names


def main():
    for name, case in CASES.items():
        doc, nll = build_root(case)
        exported = {}
        for dist in doc["distributions"]:
            if dist["type"] == "histfactory_dist":
                for sample in dist["samples"]:
                    exported[(dist["name"].removeprefix("model_"), sample["name"])] = sample["data"].get("errors")
        spec, names = build_pyhf(case, exported)
        with open(os.path.join(HERE, name + ".root_export.json"), "w") as f:
            json.dump(doc, f, indent=1, sort_keys=True)
            f.write("\n")
        with open(os.path.join(HERE, name + ".pyhf.json"), "w") as f:
            json.dump({"workspace": spec, "names": names, "root_nll": nll}, f, indent=1, sort_keys=True)
            f.write("\n")


if __name__ == "__main__":
    main()
    os._exit(0)  # skip the interpreter's teardown of ROOT objects
