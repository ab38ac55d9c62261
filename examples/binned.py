"""Binned likelihood (HistFactory): fit, CLs at mu = 1 and the 95% CL upper limit on mu.

The same numbers from pyhf (its default asymptotic qmu-tilde test statistic):
    model, data = ws.model(), ws.data(model)          # ws = pyhf.Workspace(json.load(...))
    pyhf.infer.mle.fit(data, model, return_uncertainties=True)
    pyhf.infer.hypotest(1.0, data, model, return_tail_probs=True)
    pyhf.infer.intervals.upper_limits.upper_limit(data, model, scan=np.linspace(0, 5, 21))
    pyhf.infer.intervals.upper_limits.toms748_scan(data, model, 0, 5)[0]     (the root: 1.91746)
"""
import pathlib

import numpy as np

import korvalis

text = (pathlib.Path(__file__).parent / "simple_workspace.json").read_text()
model = korvalis.HistFactoryModel.from_workspace(text)

fit = korvalis.fit(model)
print("best fit, converged:", fit.converged)
for name, value, error in zip(model.parameter_names(), fit.bestfit, fit.uncertainties):
    print(f"  {name:12s} {value:8.4f} +/- {error:.4f}")

cls, (clsb, clb) = korvalis.hypotest(1.0, model, return_tail_probs=True)
print(f"CLs(mu = 1) = {cls:.4f}   (CLs+b = {clsb:.4f}, CLb = {clb:.4f})")

observed, expected = korvalis.upper_limits(model, np.linspace(0.0, 5.0, 21).tolist())
print(f"95% CL upper limit on mu: observed {observed:.4f}, expected median {expected[2]:.4f}")
print("  expected band (-2, -1, 0, +1, +2 sigma):", " ".join(f"{v:.4f}" for v in expected))
# The scan interpolates CLs linearly between grid points; upper_limit finds the root of
# CLs(mu) = 0.05 itself.
print(f"  observed, root of CLs = 0.05 (upper_limit): {korvalis.upper_limit(model):.4f}")
