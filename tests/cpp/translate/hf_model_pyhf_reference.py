"""Reference numbers from pyhf for the binned-model tests.

usage: hf_model_pyhf_reference.py GROUP OUTPUT [FIXTURES_DIR]

GROUP "fixtures": the workspaces of the pyhf validation inputs (HistFactory XML read by
pyhf.readxml, and the JSON workspace beside them). GROUP "generated": pyhf's two
simple models and workspaces generated here with every modifier type, names shared
across channels and samples, unsorted channel names, zero yields and uncertainties
and a measurement configuration, under the pyhf defaults (code4/code4p) and the
simplified-likelihood codes (code1/code0). HistoSys code 2 is not compared: pyhf
0.7's code2 does not reproduce the templates at alpha = -1 (it shifts a bin of
nominal 10, up 13, down 8 by -23 there); the C++ tests check it from first principles.

For each case the output holds the workspace, pyhf's parameter names, inits and
bounds (a fixed parameter as (init, init)), random points in pyhf's parameter order,
-logpdf at each point (data = observations + auxdata) and expected_data with and
without the auxiliary data.
"""

import glob
import json
import os
import sys

import numpy as np
import pyhf
import pyhf.readxml

CODES = {
    "code4/code4p": ("code4", "code4p"),
    "code1/code0": ("code1", "code0"),
}


def random_points(model, rng, count):
    names = model.config.par_names
    init = model.config.suggested_init()
    bounds = model.config.suggested_bounds()
    fixed = model.config.suggested_fixed()
    pts = []
    for _ in range(count):
        x = []
        for i, _name in enumerate(names):
            lo, hi = bounds[i]
            if fixed[i]:
                x.append(float(init[i]))
                continue
            if init[i] == 0.0:  # nuisance centred at 0: both interpolation branches
                v = rng.uniform(-2.0, 2.0)
            else:
                v = init[i] * rng.uniform(0.6, 1.5)
            x.append(float(min(max(v, lo), hi)))
        pts.append(x)
    return pts


def case(name, doc, codes, rng, n_points=100, n_expected=5):
    ws = pyhf.Workspace(doc)
    ns, hs = CODES[codes]
    model = ws.model(modifier_settings={"normsys": {"interpcode": ns}, "histosys": {"interpcode": hs}})
    data = np.asarray(ws.data(model), dtype=float)
    init = [float(v) for v in model.config.suggested_init()]
    bounds = [list(map(float, b)) for b in model.config.suggested_bounds()]
    for i, f in enumerate(model.config.suggested_fixed()):
        if f:
            bounds[i] = [init[i], init[i]]
    pts = random_points(model, rng, n_points)
    nll = [float(-model.logpdf(np.asarray(p), data)[0]) for p in pts]
    exp_aux = [model.expected_data(np.asarray(p)).tolist() for p in pts[:n_expected]]
    exp_main = [model.expected_data(np.asarray(p), include_auxdata=False).tolist() for p in pts[:n_expected]]
    return {
        "name": name,
        "codes": codes,
        "workspace": doc,
        "par_names": list(model.config.par_names),
        "init": init,
        "bounds": bounds,
        "points": pts,
        "nll": nll,
        "expected_aux": exp_aux,
        "expected_main": exp_main,
    }


def fixture_cases(root, rng):
    out = []
    base = os.path.join(root, "pyhf-validation")
    for cfg in sorted(glob.glob(os.path.join(base, "*", "config", "example.xml"))):
        top = os.path.dirname(os.path.dirname(cfg))
        doc = pyhf.readxml.parse(cfg, top, track_progress=False)
        out.append(case(os.path.basename(top), doc, "code4/code4p", rng))
    with open(os.path.join(base, "xmlimport_input_bkg.json")) as f:
        out.append(case("xmlimport_input_bkg", json.load(f), "code4/code4p", rng))
    # one fixture with both NormSys and HistoSys under the other codes
    cfg = os.path.join(base, "shared_nuispar_across_types", "config", "example.xml")
    doc = pyhf.readxml.parse(cfg, os.path.dirname(os.path.dirname(cfg)), track_progress=False)
    out.append(case("shared_nuispar_across_types", doc, "code1/code0", rng))
    return out


def generated_workspace(rng, n_channels, n_samples, n_bins, n_shared):
    """A workspace with every pyhf modifier type. Channel names are listed in
    descending order, and so are the samples of a channel; NormSys/HistoSys names
    are shared across channels and samples; StatError is shared by the samples of a
    channel; some yields and uncertainties are zero."""
    channels, observations = [], []
    names = [f"SR_{i}" if i % 2 == 0 else f"CR_{i}" for i in range(n_channels)]
    names.sort(reverse=True)
    for ci, cname in enumerate(names):
        samples = []
        total = np.zeros(n_bins)
        for si in range(n_samples):
            nom = rng.uniform(5.0, 50.0, n_bins)
            if si == 0:
                nom = rng.uniform(0.5, 5.0, n_bins)
            if si == n_samples - 1 and n_bins > 2:
                nom[1] = 0.0  # an empty bin
            mods = []
            if si == 0:
                mods.append({"name": "mu", "type": "normfactor", "data": None})
                mods.append({"name": "lumi", "type": "lumi", "data": None})
            for k in rng.choice(n_shared, size=min(3, n_shared), replace=False):
                lo, hi = sorted(rng.uniform(0.8, 1.2, 2))
                if rng.uniform() < 0.3:
                    lo, hi = hi, lo  # both factors on one side of 1
                mods.append({"name": f"alpha_norm_{k}", "type": "normsys", "data": {"hi": hi, "lo": lo}})
            for k in rng.choice(n_shared, size=min(2, n_shared), replace=False):
                up = nom * rng.uniform(0.9, 1.2, n_bins)
                dn = nom * rng.uniform(0.8, 1.1, n_bins)
                mods.append({"name": f"alpha_shape_{k}", "type": "histosys",
                             "data": {"hi_data": up.tolist(), "lo_data": dn.tolist()}})
            if si >= 1:
                err = nom * rng.uniform(0.02, 0.1, n_bins)
                if n_bins > 3:
                    err[3] = 0.0  # a bin without statistical uncertainty in this sample
                mods.append({"name": f"staterror_{cname}", "type": "staterror", "data": err.tolist()})
            if si == 1:
                unc = nom * rng.uniform(0.05, 0.3, n_bins)
                if n_bins > 2:
                    unc[2] = 0.0  # no usable constraint in this bin
                mods.append({"name": f"shapesys_{cname}_{si}", "type": "shapesys", "data": unc.tolist()})
            if si == 2 and ci == 0:
                mods.append({"name": "sf_shared", "type": "shapefactor", "data": None})
            if si == 2:
                mods.append({"name": "bkg_norm", "type": "normfactor", "data": None})
            # samples listed in descending name order
            samples.append({"name": f"sample_{n_samples - 1 - si}", "data": nom.tolist(), "modifiers": mods})
            total += nom
        channels.append({"name": cname, "samples": samples})
        observations.append({"name": cname, "data": np.round(rng.poisson(total) * 1.0).tolist()})
    params = [
        {"name": "lumi", "auxdata": [1.0], "sigmas": [0.03], "bounds": [[0.8, 1.2]], "inits": [1.0]},
        {"name": "bkg_norm", "inits": [1.1], "bounds": [[0.0, 5.0]]},
    ]
    if n_shared > 1:
        params.append({"name": "alpha_norm_1", "fixed": True, "inits": [0.3]})
    return {
        "channels": channels,
        "observations": observations,
        "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": params}}],
        "version": "1.0.0",
    }


def generated_cases(rng):
    out = []
    sm = pyhf.simplemodels.correlated_background([5.0, 10.0], [50.0, 60.0], [55.0, 65.0], [45.0, 56.0])
    out.append(case("simplemodels.correlated_background", sm.spec | {"observations": [
        {"name": "single_channel", "data": [52.0, 71.0]}], "measurements": [
        {"name": "m", "config": {"poi": "mu", "parameters": []}}], "version": "1.0.0"}, "code4/code4p", rng))
    sm = pyhf.simplemodels.uncorrelated_background([5.0, 10.0, 2.0], [50.0, 60.0, 7.0], [5.0, 12.0, 0.0])
    out.append(case("simplemodels.uncorrelated_background", sm.spec | {"observations": [
        {"name": "singlechannel", "data": [52.0, 71.0, 9.0]}], "measurements": [
        {"name": "m", "config": {"poi": "mu", "parameters": []}}], "version": "1.0.0"}, "code4/code4p", rng))
    small = generated_workspace(rng, 3, 4, 5, 4)
    for codes in CODES:
        out.append(case("generated_small", small, codes, rng))
    large = generated_workspace(rng, 6, 5, 12, 10)
    out.append(case("generated_large", large, "code4/code4p", rng, n_points=100, n_expected=3))
    # pyhf sorts StatError parameters by name but keeps the other families in order of
    # first appearance (channels by name): names crossed against the channel order.
    def crossed(suffix):
        return [
            {"name": "mu", "type": "normfactor", "data": None},
            {"name": f"stat_{suffix}", "type": "staterror", "data": [1.0, 2.0]},
            {"name": f"shape_{suffix}", "type": "shapesys", "data": [2.0, 3.0]},
            {"name": f"norm_{suffix}", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}},
            {"name": f"hist_{suffix}", "type": "histosys", "data": {"hi_data": [11.0, 21.0], "lo_data": [9.0, 18.0]}},
        ]
    out.append(case("families_crossed_against_channels", {
        "channels": [{"name": "B", "samples": [{"name": "s", "data": [10.0, 20.0], "modifiers": crossed("a")}]},
                     {"name": "A", "samples": [{"name": "s", "data": [10.0, 20.0], "modifiers": crossed("z")}]}],
        "observations": [{"name": "A", "data": [12.0, 19.0]}, {"name": "B", "data": [23.0, 28.0]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}], "version": "1.0.0"},
        "code4/code4p", np.random.default_rng(7)))
    return out


def main():
    group, output = sys.argv[1], sys.argv[2]
    rng = np.random.default_rng(20261217)
    if group == "fixtures":
        cases = fixture_cases(sys.argv[3], rng)
    else:
        cases = generated_cases(rng)
    with open(output, "w") as f:
        json.dump(cases, f)


if __name__ == "__main__":
    main()
