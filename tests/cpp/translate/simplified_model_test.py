"""pyhf oracle for the simplified-likelihood model test.

usage: simplified_model_test.py INPUT OUTPUT

INPUT holds the simplified-likelihood document, its uncertainty components (name, hi, lo;
for a covariance document the factorised ones), parameter names and points. The pyhf
workspace is written out here by hand from the document (channels in order of first
appearance, a signal sample scaled by the POI, a background sample with one histosys per
component), built with NormSys code 1 and HistoSys code 0, and -logpdf is written to
OUTPUT for every point."""

import json
import sys

import numpy as np
import pyhf


def spec_of(doc, components):
    groups = {}
    for i, b in enumerate(doc["bins"]):
        groups.setdefault(b["channel"], []).append(i)
    spec = {"channels": [], "observations": [], "version": "1.0.0"}
    for name, idx in groups.items():
        pick = lambda v: [float(v[i]) for i in idx]
        samples = []
        if doc.get("signal_nominal") is not None:
            samples.append({"name": "signal", "data": pick(doc["signal_nominal"]),
                            "modifiers": [{"name": doc["poi"]["name"], "type": "normfactor", "data": None}]})
        samples.append({"name": "total_background", "data": pick(doc["background_nominal"]),
                        "modifiers": [{"name": c["name"], "type": "histosys",
                                       "data": {"hi_data": pick(c["hi"]), "lo_data": pick(c["lo"])}}
                                      for c in components]})
        spec["channels"].append({"name": name, "samples": samples})
        spec["observations"].append({"name": name, "data": pick(doc["observed"])})
    poi = doc["poi"]
    spec["measurements"] = [{"name": "SimplifiedLikelihood", "config": {
        "poi": poi["name"],
        "parameters": [{"name": poi["name"], "inits": [poi["init"]], "bounds": [poi["bounds"]]}]}}]
    return spec


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    out = []
    for case in cases:
        ws = pyhf.Workspace(spec_of(case["doc"], case["components"]))
        settings = {"normsys": {"interpcode": "code1"}, "histosys": {"interpcode": "code0"}}
        if case["doc"].get("signal_nominal") is None:
            # pyhf refuses a POI that no modifier uses; the model is the same without it.
            model = ws.model(modifier_settings=settings, poi_name=None)
        else:
            model = ws.model(modifier_settings=settings)
        data = np.asarray(ws.data(model), dtype=float)
        # Without a signal the POI is a parameter of no modifier: ours keeps it, pyhf has none.
        extra = sorted(set(case["names"]) - set(model.config.par_names))
        assert set(model.config.par_names) <= set(case["names"]), (model.config.par_names, case["names"])
        assert extra == ([] if case["doc"].get("signal_nominal") is not None else [case["doc"]["poi"]["name"]])
        pos = [case["names"].index(n) for n in model.config.par_names]
        out.append([float(-model.logpdf(np.asarray([p[i] for i in pos]), data)[0]) for p in case["points"]])
    with open(sys.argv[2], "w") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main()
