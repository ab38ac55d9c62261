"""Econometrics: two-stage least squares with an instrument, and a panel regression with
entity fixed effects and cluster-robust standard errors.

The same numbers from linearmodels:
    linearmodels.iv.IV2SLS(y, exog, endog, z).fit(cov_type="unadjusted", debiased=True)
        .params / .std_errors                     -> coefficients / se
    linearmodels.panel.PanelOLS(y, x, entity_effects=True).fit().params, .rsquared_within
and the cluster-robust standard errors from statsmodels' regression on entity dummies,
    sm.OLS(y, [x, dummies]).fit(cov_type="cluster", cov_kwds={"groups": ids}).bse[:2]
which they equal: both take the factor G/(G-1) (n-1)/(n-L-p) (G clusters, L entities, p regressors).
PanelOLS's clustered errors and plm's HC1 leave the L absorbed parameters out of it and come out
smaller (docs/econometrics.md).
"""
import numpy as np

import korvalis

rng = np.random.default_rng(4)
n = 1000
z = rng.normal(size=n)                      # instrument
u = rng.normal(size=n)                      # unobserved confounder
x = 0.8 * z + 0.6 * u + rng.normal(size=n)  # endogenous regressor
y = 1.0 + 0.5 * x + u + rng.normal(size=n)

# Matrices cross as flat row-major lists with their column count: here a constant (1 column),
# one endogenous regressor and one instrument.
iv = korvalis.iv_2sls(y.tolist(), [1.0] * n, 1, x.tolist(), 1, z.tolist(), 1,
                      exog_names=["const"], endog_names=["x"])
print("2SLS (true slope 0.5; least squares is biased by the confounder):")
for name, b, se in zip(iv["names"], iv["coefficients"], iv["se"]):
    print(f"  {name:6s} {b:8.4f}  (se {se:.4f})")
ols_slope = np.polyfit(x, y, 1)[0]
print(f"  OLS slope for comparison: {ols_slope:.4f}")
print("  first stage:", ", ".join(f"{k} {v:.4g}" if isinstance(v, float) else f"{k} {v}"
                                  for k, v in iv["first_stage"][0].items() if not isinstance(v, list)))

# Panel with entity effects correlated with the regressor.
entities, periods = 100, 6
ids = np.repeat(np.arange(entities), periods)
effect = rng.normal(size=entities)[ids]
xp = rng.normal(size=(ids.size, 2)) + effect[:, None]
yp = effect + xp @ np.array([1.5, -0.7]) + rng.normal(size=ids.size)
fe = korvalis.panel_fe(yp.tolist(), xp.ravel().tolist(), ids.tolist(), 2, cluster_ids=ids.tolist())
print("panel fixed effects (true 1.5, -0.7):")
for b, se in zip(fe["coefficients"], fe["se_cluster"]):
    print(f"  {b:8.4f}  (cluster-robust se {se:.4f})")
print(f"  within R^2 {fe['r_squared_within']:.4f}; did() and event_study() take the same inputs")
