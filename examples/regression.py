"""Logistic and Poisson regression: fit, coefficients and standard errors.

The same numbers from statsmodels (to the digits printed):
    sm.Logit(y, sm.add_constant(x)).fit().params / .bse
    sm.GLM(counts, sm.add_constant(x), family=sm.families.Poisson()).fit().params / .bse
"""
import numpy as np

import korvalis

rng = np.random.default_rng(7)
n = 500
x = rng.normal(size=(n, 2))

# Logistic regression: y is 0/1, the model adds an intercept unless include_intercept=False.
eta = 0.3 + x @ np.array([1.0, -0.6])
y = (rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-eta))).astype(int)
logit = korvalis.LogisticRegressionModel(x.tolist(), y.tolist())
fit = korvalis.fit(logit)
print("logistic regression, converged:", fit.converged)
for name, value, se in zip(logit.parameter_names(), fit.parameters, fit.uncertainties):
    print(f"  {name:10s} {value:8.4f}  (se {se:.4f})")

# Poisson regression of counts with a log link.
counts = rng.poisson(np.exp(0.5 + x @ np.array([0.4, 0.2])))
pois = korvalis.PoissonRegressionModel(x.tolist(), counts.tolist())
fit = korvalis.fit(pois)
print("Poisson regression, converged:", fit.converged)
for name, value, se in zip(pois.parameter_names(), fit.parameters, fit.uncertainties):
    print(f"  {name:10s} {value:8.4f}  (se {se:.4f})")

# korvalis.LinearRegressionModel, NegativeBinomialRegressionModel, GammaRegressionModel,
# TweedieRegressionModel, OrderedLogitModel and OrderedProbitModel are fitted the same way.
