"""Generated HistFactory workspaces of the shape analyses export, built and fitted in ROOT
(PyPI `root`): about 110 parameters, of them some 60 HistoSys (a third with both variations
on one side of the nominal in some bins), NormSys (a few with lo and hi on one side of 1),
a ShapeSys, statistical uncertainties, the lumi, and a bin whose yield is near zero.

For each seed the workspace is built with ROOT's HistFactory classes, with NormSys of
interpolation code 1 and HistoSys of code 0, and exported with RooJSONFactoryWSTool twice:
as "code0", with the HistoSys code stated in the document, and as "code4", the export as
ROOT writes it (no HistoSys code), which ROOT's importer reads with HistoSys code 4. ROOT's
Minuit2 (strategy 2) fits each from six starts (the nominal point and five jittered ones);
for "code4" it fits the workspace with its HistoSys switched to code 4. Per reading it writes the minima:
ROOT's NLL and point (in the exported names) of each start.

usage: python root_workspaces.py OUT_FOLDER SEED [SEED ...]

Writes ws_SEED.json into OUT_FOLDER: {"code0": {"doc": ..., "fits": [...]}, "code4": {...}}.
Each fit is {"nll": ROOT's value, "status": Minuit2's status, "point": {name: value}}. Run it in
a process of its own (ROOT may crash while it exits, after the files are written)."""

import json
import os
import pathlib
import random
import sys

from hs3_documents import exporter, variations

N_HISTOSYS = 60
STARTS = 6
# ROOT objects held to the end of the process: ROOT may delete what Python still holds.
KEEP = []


def case(seed):
    """Three signal regions and two control regions of six bins, three backgrounds. Each
    HistoSys acts on one to three (channel, background) pairs; a third of them have both
    variations on one side of the nominal in some of their bins. Last signal-region bin:
    a yield of a few hundredths."""
    rng = random.Random(seed)
    n_bins = 6
    names = ["sr%d" % k for k in range(3)] + ["cr%d" % k for k in range(2)]
    pairs = [(c, b) for c in range(len(names)) for b in range(3)]
    shapes = {}
    for k in range(N_HISTOSYS):
        one_sided = rng.random() < 1.0 / 3.0
        for pair in rng.sample(pairs, rng.choice((1, 2, 3))):
            shapes.setdefault(pair, []).append(("shape%02d" % k, one_sided))
    turning = set(rng.sample(range(3), 1))
    channels = {}
    for c, cname in enumerate(names):
        control = cname.startswith("cr")
        samples, total = {}, [0.0] * n_bins
        if not control:
            nominal = [rng.uniform(1.0, 6.0) for _ in range(n_bins)]
            samples["signal"] = {"nominal": nominal,
                                 "mods": [("normfactor", "mu"), ("normsys", "sig_theory", 0.9, 1.08)]}
            total = [t + v for t, v in zip(total, nominal)]
        for b in range(3):
            nominal = [rng.uniform(5.0, 40.0) * (4.0 if control else 1.0) for _ in range(n_bins)]
            if c == 2 and b > 0:
                nominal[-1] = rng.uniform(0.005, 0.02)
            total = [t + v for t, v in zip(total, nominal)]
            if b in turning:
                lo, hi = 1.0 + rng.uniform(0.02, 0.05), 1.0 + rng.uniform(0.06, 0.12)
            else:
                lo, hi = 1.0 - rng.uniform(0.04, 0.12), 1.0 + rng.uniform(0.04, 0.12)
            mods = [("normsys", "xs_bkg%d" % b, lo, hi)]
            if b == 0:
                mods.append(("normsys", "eff_%s" % ("cr" if control else "sr"), 0.96, 1.05))
                mods.append(("staterror",))
            if b == 1 and c == 0:
                mods.append(("shapesys", "bkg1_shape", [0.1 * v for v in nominal]))
            if b == 2:
                mods.append(("normsys", "fake_%s" % cname, 0.8, 1.25))
            for name, one_sided in shapes.get((c, b), []):
                mods.append(("histosys", name, *variations(rng, nominal, 0.5 if one_sided else 0.0)))
            samples["bkg%d" % b] = {"nominal": nominal, "mods": mods}
        data = [float(round(t * rng.uniform(0.8, 1.2))) for t in total]
        channels[cname] = {"data": data, "samples": samples}
    return {"lumi_rel_err": 0.017, "channels": channels}


def minima(ws, seed):
    """Minuit2 (strategy 2) from the nominal point and five jittered ones: per start ROOT's
    NLL at the end, Minuit2's status and the point."""
    import ROOT

    ROOT.RooMsgService.instance().setGlobalKillBelow(ROOT.RooFit.FATAL)
    mc = ws.obj("ModelConfig")
    nll = mc.GetPdf().createNLL(ws.data("obsData"))
    KEEP.append(nll)
    free = [v for v in list(mc.GetParametersOfInterest()) + list(mc.GetNuisanceParameters()) if not v.isConstant()]
    nominal = {v.GetName(): v.getVal() for v in free}
    rng = random.Random(1000 + seed)
    out = []
    for start in range(STARTS):
        for v in free:
            x = nominal[v.GetName()]
            if start > 0:
                x = x + rng.gauss(0.0, 0.5) if x == 0.0 else x * (1.0 + rng.gauss(0.0, 0.05))
            v.setVal(min(max(x, v.getMin()), v.getMax()))
        m = ROOT.RooMinimizer(nll)
        KEEP.append(m)
        m.setPrintLevel(-1)
        m.setStrategy(2)
        m.setEps(1e-3)
        status = m.minimize("Minuit2", "Migrad")
        out.append({"nll": nll.getVal(), "status": int(status), "point": {v.GetName(): v.getVal() for v in free}})
    return out


def generate(folder, seeds, timeout=600):
    """Runs this script for `seeds` in a process of its own and reads what it wrote:
    {seed: {"code0": ..., "code4": ...}}; a seed whose file is missing is left out."""
    import subprocess

    folder = pathlib.Path(folder)
    subprocess.run([sys.executable, __file__, str(folder)] + [str(s) for s in seeds],
                   capture_output=True, timeout=timeout)
    out = {}
    for s in seeds:
        path = folder / ("ws_%d.json" % s)
        if path.is_file():
            out[s] = json.loads(path.read_text())
    return out


def scored(reading, core):
    """korvalis' model of one reading, its NLL at ROOT's best point of the six starts, and
    the spread of (ours - ROOT's) over the six end points: ROOT's NLL carries an offset of
    its own, so the two likelihoods agree where that spread is at rounding level."""
    model = core.HistFactoryModel.from_hs3(json.dumps(reading["doc"]), analysis="simPdf_obsData")
    names = model.parameter_names()
    init = list(model.suggested_init())

    def ours(point):
        return model.nll([point.get(n, v) for n, v in zip(names, init)])

    values = [ours(f["point"]) for f in reading["fits"]]
    offsets = [v - f["nll"] for v, f in zip(values, reading["fits"])]
    return model, min(values), max(offsets) - min(offsets)


def write(folder, seed):
    import ROOT

    make = exporter()
    ws = make.build_workspace(case(seed))
    stated = json.loads(str(ROOT.RooJSONFactoryWSTool(ws).exportJSONtoString()))
    as_written = json.loads(json.dumps(stated))
    make.state_histosys_code(stated, 0)
    out = {"code0": {"doc": stated, "fits": minima(ws, seed)}}
    # The export as ROOT's importer reads it: every HistoSys of code 4.
    for func in ws.allFunctions():
        if func.ClassName() == "PiecewiseInterpolation":
            func.setAllInterpCodes(4)
    out["code4"] = {"doc": as_written, "fits": minima(ws, seed)}
    with open(folder / ("ws_%d.json" % seed), "w") as f:
        json.dump(out, f)


if __name__ == "__main__":
    target = pathlib.Path(sys.argv[1])
    target.mkdir(parents=True, exist_ok=True)
    for s in sys.argv[2:]:
        write(target, int(s))
    sys.stdout.flush()
    os._exit(0)  # skip the interpreter's teardown of ROOT objects
