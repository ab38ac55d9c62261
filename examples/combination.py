"""Measurement combination: three measurements of one quantity with correlated statistical
errors and a shared systematic, combined by the best linear unbiased estimate, then again
with an uncertain size of the systematic (error on error 0.3, the gamma-variance model).

With no uncertain sizes the answer is the closed form (numpy, printed beside it):
    V = C_stat + sum_s m_s m_s^T * corr_s,  w = V^-1 1 / (1^T V^-1 1),  mu = w . y,
    sigma = (1^T V^-1 1)^-1/2,  chi2 = r^T V^-1 r,  p = scipy.stats.chi2.sf(chi2, n - 1)
"""
import json

import numpy as np
from scipy import stats

import korvalis

values = [172.5, 173.4, 171.9]
stat = [[0.25, 0.05, 0.0], [0.05, 0.49, 0.1], [0.0, 0.1, 0.81]]
jes = {"name": "jes", "magnitudes": [0.6, 0.5, 0.8], "corr": [[1, 0.5, 0.3], [0.5, 1, 0.4], [0.3, 0.4, 1]]}
spec = {"schema_version": "korvalis_measurement_combination_v0", "poi": "mt",
        "measurements": [{"name": f"m{i}", "value": v} for i, v in enumerate(values)],
        "stat_covariance": stat, "systematics": [jes]}

result = json.loads(korvalis.measurement_combine_json(json.dumps(spec), ci_level=0.68))
cov = np.array(stat) + np.outer(jes["magnitudes"], jes["magnitudes"]) * np.array(jes["corr"], float)
vinv = np.linalg.inv(cov)
one = np.ones(3)
mu = one @ vinv @ np.array(values) / (one @ vinv @ one)
print(f"BLUE: mt = {result['mu_hat']:.6f} +- {1.0 / np.sqrt(one @ vinv @ one):.6f}   (numpy {mu:.6f})")
chi2 = float((np.array(values) - mu) @ vinv @ (np.array(values) - mu))
print(f"chi2 = {chi2:.4f}, p = {stats.chi2.sf(chi2, 2):.4f}")

# The same systematic with a 30 % uncertain size: the numerical profile-likelihood fit and
# its interval ("auto" chooses the solver).
spec["systematics"] = [dict(jes, error_on_error=0.3)]
uncertain = json.loads(korvalis.measurement_combine_json(json.dumps(spec), ci_level=0.68, solver="auto"))
ci = uncertain["confidence_interval"]
print(f"uncertain size: mt = {uncertain['mu_hat']:.4f}, 68% interval [{ci['lower']:.4f}, {ci['upper']:.4f}] "
      f"({uncertain['optimizer']['method']}, converged {uncertain['converged']})")

# How well do the asymptotic statements hold here? 64 pseudo-experiments refitted like the
# data: the mean goodness of fit q against its n - 1 degrees of freedom, and the Bartlett-
# corrected q*; then the interval under another size of the uncertainty (a scenario study).
summary = json.loads(korvalis.measurement_combine_calibrate_json(json.dumps(spec), n_toys=64, seed=1))["summary"]
print(f"toys: mean q = {summary['mean_q']:.3f} +- {summary['sem_q']:.3f} (df {summary['df']}), "
      f"mean q* = {summary['mean_q_star']:.3f}")
scenarios = {"schema_version": "korvalis_measurement_combination_scenarios_v0",
             "scenarios": [{"name": "eoe_0.6", "error_on_error": [{"systematic": "jes", "value": 0.6}]}]}
study = json.loads(korvalis.measurement_combine_scenario_study_json(json.dumps(spec), json.dumps(scenarios)))
print(f"error on error 0.6: sigma ratio to 0.3 = {study['scenarios'][0]['comparison']['sigma_ratio_to_baseline']:.4f}")
