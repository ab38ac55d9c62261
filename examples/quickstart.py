"""Smallest end-to-end use of korvalis: build a HistFactory model from a pyhf workspace,
fit it by maximum likelihood, print the best fit with its uncertainty."""
import pathlib

import korvalis

print("korvalis", korvalis.__version__)

text = (pathlib.Path(__file__).parent / "simple_workspace.json").read_text()
model = korvalis.HistFactoryModel.from_workspace(text)
result = korvalis.fit(model)

print("converged:", result.converged, "| twice_nll = %.6f" % result.twice_nll)
for name, value, error in zip(model.parameter_names(), result.bestfit, result.uncertainties):
    print("  %-16s %9.4f +/- %.4f" % (name, value, error))
