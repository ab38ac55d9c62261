"""Writes raa_chainladder.json: the RAA triangle with chainladder's chain-ladder and Mack results.

Run by hand with chainladder==0.10.1 installed (it brings numba, which changes arviz's
diagnostics in a shared environment, so the tests read the stored output instead):
    python make_raa_reference.py
"""
import json
import pathlib

import chainladder as cl
import numpy as np

tri = cl.load_sample("raa")
values = tri.values[0, 0]
n = values.shape[0]
dev = cl.Development(average="volume").fit(tri)
model = cl.Chainladder().fit(dev.transform(tri))
mdev = cl.Development(average="volume", sigma_interpolation="mack").fit(tri)
mack = cl.MackChainladder().fit(mdev.transform(tri))
out = {
    "chainladder_version": cl.__version__,
    "triangle": [[float(v) for v in values[i, : n - i]] for i in range(n)],
    "development_factors": dev.ldf_.values.ravel().tolist(),
    "cumulative_factors": dev.cdf_.values.ravel().tolist(),
    "ultimates": model.ultimate_.values.ravel().tolist(),
    "ibnr": np.nan_to_num(model.ibnr_.values.ravel()).tolist(),
    "projected": model.full_triangle_.values[0, 0][:, :n].tolist(),
    "mack_se": np.nan_to_num(mack.mack_std_err_.values[0, 0, :, -1]).tolist(),
    "mack_total_se": float(mack.total_mack_std_err_.values.ravel()[0]),
    "sigma_sq": (mdev.sigma_.values.ravel() ** 2).tolist(),
}
pathlib.Path(__file__).with_name("raa_chainladder.json").write_text(json.dumps(out, indent=1) + "\n")
