"""Time of a 21-point asymptotic upper-limit scan (observed and expected limits), korvalis
against pyhf (numpy backend, scipy optimiser), one run each on the same workspace.

Usage: python bench/limits.py [n_channels] [n_bins]
"""
import json
import random
import sys
import time

import numpy as np
import pyhf

import korvalis._core as core


def workspace(n_channels, n_bins, seed=1):
    rng = random.Random(seed)
    channels, observations = [], []
    for c in range(n_channels):
        sig = [rng.uniform(2.0, 10.0) for _ in range(n_bins)]
        bkg = [rng.uniform(40.0, 120.0) for _ in range(n_bins)]
        channels.append({"name": "ch%d" % c, "samples": [
            {"name": "sig", "data": sig, "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "bkg", "data": bkg, "modifiers": [
                {"name": "norm_bkg", "type": "normsys", "data": {"hi": 1.05, "lo": 0.95}},
                {"name": "shape_%d" % c, "type": "histosys",
                 "data": {"hi_data": [b * 1.03 for b in bkg], "lo_data": [b * 0.97 for b in bkg]}},
                {"name": "stat_%d" % c, "type": "staterror", "data": [0.04 * b for b in bkg]},
            ]},
        ]})
        observations.append({"name": "ch%d" % c, "data": [float(round(b * rng.uniform(0.95, 1.05))) for b in bkg]})
    return {"channels": channels, "observations": observations,
            "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}], "version": "1.0.0"}


def main():
    n_channels = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    n_bins = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    ws = workspace(n_channels, n_bins)
    scan = np.linspace(0.0, 5.0, 21)

    pyhf.set_backend("numpy", "scipy")
    pws = pyhf.Workspace(ws)
    pmodel = pws.model(modifier_settings={"normsys": {"interpcode": "code4"}, "histosys": {"interpcode": "code4p"}})
    pdata = pws.data(pmodel)
    t0 = time.perf_counter()
    p_obs, p_exp = pyhf.infer.intervals.upper_limits.upper_limit(pdata, pmodel, scan, level=0.05)
    t_pyhf = time.perf_counter() - t0

    model = core.HistFactoryModel.from_workspace(json.dumps(ws))
    t0 = time.perf_counter()
    k_obs, k_exp = core.upper_limits(model, list(scan))
    t_kr = time.perf_counter() - t0

    print("model: %d channels x %d bins, %d parameters" % (n_channels, n_bins, len(pmodel.config.suggested_init())))
    print("pyhf     obs %.6f exp %s  %.3f s" % (float(p_obs), [round(float(e), 6) for e in p_exp], t_pyhf))
    print("korvalis obs %.6f exp %s  %.3f s" % (k_obs, [round(e, 6) for e in k_exp], t_kr))
    print("speed-up: %.1fx" % (t_pyhf / t_kr))


if __name__ == "__main__":
    main()
