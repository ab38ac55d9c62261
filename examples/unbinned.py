"""Unbinned (event-level) likelihood: a Gaussian peak over an exponential background, described
by a YAML document that reads its events from a Parquet file. Both are written into a
temporary directory, then the model is built and fitted.

The same nll from scipy at any parameter point (an extended likelihood):
    nsig + nbkg - sum(log(nsig * norm(mu, sigma).pdf(m) / (its mass in [0, 10])
                          + nbkg * lam * exp(lam * m) / (exp(10 * lam) - 1)))
"""
import pathlib
import tempfile

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import korvalis

DOCUMENT = """schema_version: korvalis_unbinned_spec_v0
model:
  poi: nsig
  parameters:
    - {name: nsig, init: 100, bounds: [0, 100000]}
    - {name: nbkg, init: 600, bounds: [0, 100000]}
    - {name: mu, init: 5, bounds: [2, 8]}
    - {name: sigma, init: 0.6, bounds: [0.05, 3]}
    - {name: lam, init: -0.1, bounds: [-3, 3]}
channels:
  - name: SR
    data: {file: events.parquet}
    observables: [{name: m, bounds: [0, 10]}]
    processes:
      - {name: sig, pdf: {type: gaussian, observable: m, params: [mu, sigma]}, yield: {type: parameter, name: nsig}}
      - {name: bkg, pdf: {type: exponential, observable: m, params: [lam]}, yield: {type: parameter, name: nbkg}}
"""

rng = np.random.default_rng(1)
signal = rng.normal(5.0, 0.5, 300)
background = rng.exponential(4.0, 3000)
m = np.concatenate([signal, background[background < 10.0][:700]])

with tempfile.TemporaryDirectory() as tmp:
    folder = pathlib.Path(tmp)
    pq.write_table(pa.table({"m": m}), folder / "events.parquet")
    (folder / "model.yaml").write_text(DOCUMENT)
    model = korvalis.UnbinnedModel.from_config(str(folder / "model.yaml"))  # events are read here

print(f"{len(m)} events, parameters {model.parameter_names()}")
fit = korvalis.fit(model)
print("fit converged:", fit.converged)
for name, value, error in zip(model.parameter_names(), fit.parameters, fit.uncertainties):
    print(f"  {name:6s} {value:9.4f} +/- {error:.4f}")
# nsig + nbkg equals the number of events at the best fit of an extended likelihood.
print(f"nsig + nbkg = {fit.parameters[0] + fit.parameters[1]:.4f}")
# The model takes part in upper_limit, profile_scan, sample, ... like a binned one;
# HybridModel.from_models(binned, unbinned) joins it with a HistFactory model.
