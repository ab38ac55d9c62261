"""Writes HS3 documents exported by ROOT's JSON tool (RooJSONFactoryWSTool, PyPI `root`) from
generated HistFactory models with many kinked parameters: 44 HistoSys with piecewise-linear
interpolation (code 0), several of them with both variations on one side of the nominal in
some bins, and NormSys with piecewise-exponential interpolation (code 1), beside the
statistical uncertainties and lumi. Each document comes with its pyhf twin (the same
numbers as a pyhf workspace) and the map from pyhf parameter names to the exported ones.

usage: python make_kinked_exports.py OUT_FOLDER [--pyhf-minima]

Writes kinked_SEED.root_export.json and kinked_SEED.pyhf.json into OUT_FOLDER (the tests
run it at test time: it takes seconds). With --pyhf-minima it also fits each twin with
pyhf (scipy's and MINUIT's optimisers, interpolation codes 1 and 0) and writes the minima
they reach, in the exported parameter names, to kinked_exports_pyhf_minima.json beside
this script (kept in the repository: those fits take minutes). The models are built by the
HS3 generator of the C++ tests (tests/cpp/data/hs3/make_root_exports.py), which sets the
interpolation codes before the export and states the HistoSys code in the document. Run in a process of its own: ROOT may crash while
it exits, after the files are written."""

import json
import os
import pathlib
import random
import sys

from hs3_documents import exporter, variations

HERE = pathlib.Path(__file__).resolve().parent
PYHF_MINIMA = HERE / "kinked_exports_pyhf_minima.json"
CODES = {"normsys": {"interpcode": "code1"}, "histosys": {"interpcode": "code0"}}
N_HISTOSYS = 44
SEEDS = (11, 12)


def case(seed):
    """Four channels of five bins, a signal and three backgrounds. Each HistoSys acts on two
    or three (channel, background) pairs; in about a third of its bins both variations lie
    on one side of the nominal (the NLL then has a ridge or a valley along it at 0)."""
    rng = random.Random(seed)
    n_bins = 5
    pairs = [(c, b) for c in range(4) for b in range(3)]
    shapes = {}
    for k in range(N_HISTOSYS):
        for pair in rng.sample(pairs, rng.choice((2, 3))):
            shapes.setdefault(pair, []).append("shape%02d" % k)
    channels = {}
    for c in range(4):
        cname = ("sr%d" if c < 2 else "cr%d") % (c % 2)
        samples, total = {}, [0.0] * n_bins
        if c < 2:
            nominal = [rng.uniform(2.0, 8.0) for _ in range(n_bins)]
            samples["signal"] = {"nominal": nominal,
                                 "mods": [("normfactor", "mu"), ("normsys", "sig_theory", 0.88, 1.1)]}
            total = [t + v for t, v in zip(total, nominal)]
        for b in range(3):
            nominal = [rng.uniform(10.0, 60.0) * (3.0 if c >= 2 else 1.0) for _ in range(n_bins)]
            total = [t + v for t, v in zip(total, nominal)]
            mods = [("normsys", "xs_bkg%d" % b, 1.0 - rng.uniform(0.04, 0.12), 1.0 + rng.uniform(0.04, 0.12))]
            if b == 0:
                mods.append(("normsys", "eff", 0.95, 1.04))
                mods.append(("staterror",))
            for name in shapes.get((c, b), []):
                mods.append(("histosys", name, *variations(rng, nominal, 0.35)))
            samples["bkg%d" % b] = {"nominal": nominal, "mods": mods}
        data = [float(round(t * rng.uniform(0.85, 1.15))) for t in total]
        channels[cname] = {"data": data, "samples": samples}
    return {"lumi_rel_err": 0.02, "channels": channels}


def pyhf_minima(twin):
    """The minimum each pyhf optimiser reaches from pyhf's start: twice the NLL, the point in
    the exported names, and whether the optimiser called it a success (MINUIT's invalid
    minimum is kept: it is the point it reached)."""
    import pyhf

    ws = pyhf.Workspace(twin["workspace"])
    pm = ws.model(modifier_settings=CODES)
    data = ws.data(pm)
    labels = []
    for name in pm.config.par_order:
        for k in range(pm.config.param_set(name).n_parameters):
            label = "%s[%d]" % (name, k)
            labels.append(twin["names"][label if label in twin["names"] else name])
    out = {}
    for name, optimizer in (("pyhf+scipy", pyhf.optimize.scipy_optimizer(tolerance=1e-10)),
                            ("pyhf+MINUIT", pyhf.optimize.minuit_optimizer(tolerance=1e-4, strategy=2))):
        pyhf.set_backend("numpy", optimizer)
        try:
            best, twice = pyhf.infer.mle.fit(data, pm, return_fitted_val=True)
            success = True
        except pyhf.exceptions.FailedMinimization as failure:
            best, twice, success = failure.result.x, failure.result.fun, False
        out[name] = {"twice_nll": float(twice), "success": success,
                     "point": {label: float(v) for label, v in zip(labels, best)}}
    return out


def main(folder, with_minima):
    make = exporter()
    folder.mkdir(parents=True, exist_ok=True)
    minima = {}
    for seed in SEEDS:
        c = case(seed)
        doc, _ = make.build_root(c)
        exported = {}
        for dist in doc["distributions"]:
            if dist["type"] == "histfactory_dist":
                for sample in dist["samples"]:
                    exported[(dist["name"].removeprefix("model_"), sample["name"])] = sample["data"].get("errors")
        spec, names = make.build_pyhf(c, exported)
        with open(folder / ("kinked_%d.root_export.json" % seed), "w") as f:
            json.dump(doc, f, sort_keys=True)
            f.write("\n")
        with open(folder / ("kinked_%d.pyhf.json" % seed), "w") as f:
            json.dump({"workspace": spec, "names": names}, f, sort_keys=True)
            f.write("\n")
        if with_minima:
            minima[str(seed)] = pyhf_minima({"workspace": spec, "names": names})
    if with_minima:
        with open(PYHF_MINIMA, "w") as f:
            json.dump(minima, f, indent=1, sort_keys=True)
            f.write("\n")


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]), "--pyhf-minima" in sys.argv[2:])
    os._exit(0)  # skip the interpreter's teardown of ROOT objects
