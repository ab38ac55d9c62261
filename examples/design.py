"""Bayesian trial design: a two-arm beta-binomial design with three looks, analysed at the
first look and simulated for its operating characteristics.

The posterior probability that treatment beats control is a one-dimensional integral
(checked below with scipy):
    scipy.integrate.quad(lambda p: beta(a_t, b_t).pdf(p) * beta(a_c, b_c).cdf(p), 0, 1)
The credible intervals are beta(a, b).ppf([0.025, 0.975]) of each arm's posterior.
"""
import json

from scipy import integrate, stats

import korvalis

design = {
    "schema_version": "korvalis_beta_binomial_design_v0",
    "design_id": "tour",
    "control_prior": {"alpha": 1.0, "beta": 1.0},
    "treatment_prior": {"alpha": 1.0, "beta": 1.0},
    "looks": [{"id": f"L{i}", "n_control": n, "n_treatment": n} for i, n in ((1, 20), (2, 40), (3, 60))],
    "decision_rules": {
        "success": {"posterior_probability_threshold": 0.95, "treatment_effect_margin": 0.0},
        "futility": {"posterior_probability_threshold": 0.1, "treatment_effect_margin": 0.0},
    },
    "analysis": {"credible_interval_level": 0.95},
    "simulation": {"n_replicates": 2000, "seed": 7, "scenarios": [
        {"id": "null", "p_control": 0.3, "p_treatment": 0.3},
        {"id": "alternative", "p_control": 0.3, "p_treatment": 0.5}]},
}
observed = {"look_id": "L1", "control_successes": 6, "treatment_successes": 9}

analysis = json.loads(korvalis.beta_binomial_design_analyze_json(json.dumps(design), json.dumps(observed)))
post = analysis["posterior"]
c, t = post["control"], post["treatment"]
print(f"look L1: control {c['mean']:.4f} [{c['ci_lower']:.4f}, {c['ci_upper']:.4f}], "
      f"treatment {t['mean']:.4f} [{t['ci_lower']:.4f}, {t['ci_upper']:.4f}]")
prob = post["effect_difference"]["posterior_probability_gt_margin"]
check, _ = integrate.quad(lambda p: stats.beta(t["alpha"], t["beta"]).pdf(p)
                          * stats.beta(c["alpha"], c["beta"]).cdf(p), 0.0, 1.0, epsabs=1e-13)
print(f"P(treatment > control) = {prob:.6f}   (scipy quadrature {check:.6f})")
print("decision:", analysis["decision"]["recommended_action"])

# Simulated with one stream seeded by the design's seed: the same documents give the same numbers.
oc = json.loads(korvalis.beta_binomial_design_operating_characteristics_json(json.dumps(design)))
for s in oc["scenarios"]:
    print(f"scenario {s['scenario_id']:11s}: success rate {s['success_rate']:.4f}, "
          f"futility rate {s['futility_rate']:.4f}, expected sample size {s['expected_total_sample_size']:.2f}")
# ..._posterior_predictive_json, ..._prior_sensitivity_json and ..._report_markdown complete the
# family; normal_normal_design_* take designs with normal endpoints.
