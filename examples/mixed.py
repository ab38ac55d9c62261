"""Linear mixed model with a random intercept per group, fitted by REML.

statsmodels gives the same numbers (MixedLM parameterises variances, we their log-sds):
    smf.mixedlm("y ~ x1", df, groups="g").fit(reml=True)
    .fe_params                                -> intercept, beta1
    .scale, .cov_re                           -> sigma_y**2, tau_alpha**2
"""
import math

import numpy as np

import korvalis

rng = np.random.default_rng(3)
n_groups, per_group = 20, 15
g = np.repeat(np.arange(n_groups), per_group)
x = rng.normal(size=(g.size, 1))
y = 1.0 + 0.5 * x[:, 0] + rng.normal(0.0, 0.8, n_groups)[g] + rng.normal(0.0, 1.0, g.size)

model = korvalis.LmmMarginalModel(x.tolist(), y.tolist(), group_idx=g.tolist(), n_groups=n_groups,
                                  use_reml=True)
fit = korvalis.MaximumLikelihoodEstimator(tol=1e-10).fit(model)
print("REML fit, converged:", fit.converged)
p = dict(zip(model.parameter_names(), fit.parameters))
print(f"  intercept        {p['intercept']:.4f}")
print(f"  beta1            {p['beta1']:.4f}")
print(f"  residual var     {math.exp(2 * p['log_sigma_y']):.4f}")
print(f"  group var        {math.exp(2 * p['log_tau_alpha']):.4f}")
# random_slope_feature_idx=[0] adds an independent random slope; ComposedGlmModel builds
# Bayesian GLMs with random effects for sample().
