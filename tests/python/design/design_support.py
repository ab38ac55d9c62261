"""Documents and independent reference computations for the trial-design tests."""
import copy
import json

import numpy as np
from scipy import stats

import korvalis._core as core

BB = "beta_binomial"
NN = "normal_normal"


def bb_spec(looks=((20, 20), (40, 40), (60, 60)), prior_c=(1.0, 1.0), prior_t=(1.0, 1.0), success=0.95,
            futility=0.1, margin=0.0, level=0.95, replicates=2000, seed=7,
            scenarios=(("null", 0.3, 0.3), ("alt", 0.3, 0.5))):
    spec = {
        "schema_version": "korvalis_beta_binomial_design_v0",
        "design_id": "trial-bb",
        "control_prior": {"alpha": prior_c[0], "beta": prior_c[1]},
        "treatment_prior": {"alpha": prior_t[0], "beta": prior_t[1]},
        "looks": [{"id": f"L{i + 1}", "n_control": c, "n_treatment": t} for i, (c, t) in enumerate(looks)],
        "decision_rules": {
            "success": {"posterior_probability_threshold": success, "treatment_effect_margin": margin},
            "futility": {"posterior_probability_threshold": futility, "treatment_effect_margin": margin},
        },
        "analysis": {"credible_interval_level": level},
        "simulation": None,
    }
    if replicates is not None:
        spec["simulation"] = {"n_replicates": replicates, "seed": seed,
                              "scenarios": [{"id": i, "p_control": c, "p_treatment": t} for i, c, t in scenarios]}
    return spec


def nn_spec(looks=((30, 30), (60, 60)), prior_c=(0.0, 10.0), prior_t=(0.0, 10.0), sd=(1.0, 1.5), success=0.975,
            futility=0.2, margin=0.0, level=0.9, replicates=2000, seed=11,
            scenarios=(("null", 0.0, 0.0), ("alt", 0.0, 0.6))):
    spec = {
        "schema_version": "korvalis_normal_normal_design_v0",
        "design_id": "trial-nn",
        "control_prior": {"mean": prior_c[0], "sd": prior_c[1]},
        "treatment_prior": {"mean": prior_t[0], "sd": prior_t[1]},
        "likelihood": {"known_sd_control": sd[0], "known_sd_treatment": sd[1]},
        "looks": [{"id": f"L{i + 1}", "n_control": c, "n_treatment": t} for i, (c, t) in enumerate(looks)],
        "decision_rules": {
            "success": {"posterior_probability_threshold": success, "treatment_effect_margin": margin},
            "futility": {"posterior_probability_threshold": futility, "treatment_effect_margin": margin},
        },
        "analysis": {"credible_interval_level": level},
        "simulation": None,
    }
    if replicates is not None:
        spec["simulation"] = {"n_replicates": replicates, "seed": seed,
                              "scenarios": [{"id": i, "mean_control": c, "mean_treatment": t}
                                            for i, c, t in scenarios]}
    return spec


def bb_obs(look="L1", c=6, t=9):
    return {"look_id": look, "control_successes": c, "treatment_successes": t}


def nn_obs(look="L1", c=0.1, t=0.4):
    return {"look_id": look, "control_sample_mean": c, "treatment_sample_mean": t}


def campaign(family, variants):
    out = {"schema_version": f"korvalis_{family}_prior_sensitivity_campaign_v0", "variants": []}
    for vid, pc, pt in variants:
        keys = ("alpha", "beta") if family == BB else ("mean", "sd")
        out["variants"].append({"id": vid, "control_prior": dict(zip(keys, pc)),
                                "treatment_prior": dict(zip(keys, pt))})
    return out


def call(family, op, *docs):
    fn = getattr(core, f"{family}_design_{op}")
    return fn(*[d if isinstance(d, str) else json.dumps(d) for d in docs])


def run(family, op, *docs):
    return json.loads(call(family, op, *docs))


def edited(doc, path, value):
    """A copy of doc with the value at path (keys and indices) replaced."""
    out = copy.deepcopy(doc)
    node = out
    for key in path[:-1]:
        node = node[key]
    node[path[-1]] = value
    return out


# --- the beta-binomial probability rule, replicated ---------------------------------------

def midpoint_probability(a_c, b_c, a_t, b_t, margin):
    """P(p_t - p_c > margin) by the 4096-point midpoint rule over treatment quantiles,
    summed left to right. Where the two posterior means add up to more than 1 the rule runs
    on 1 - p (the quantiles of 1 - p_c against the distribution of 1 - p_t), where doubles
    keep their digits."""
    if margin <= -1:
        return 1.0
    if margin >= 1:
        return 0.0
    if a_t / (a_t + b_t) + a_c / (a_c + b_c) > 1:
        a_c, b_c, a_t, b_t = b_t, a_t, b_c, a_c
    u = (np.arange(4096) + 0.5) / 4096
    d = stats.beta.ppf(u, a_t, b_t) - margin
    terms = np.where(d <= 0, 0.0, np.where(d >= 1, 1.0, stats.beta.cdf(np.clip(d, 0, 1), a_c, b_c)))
    total = 0.0
    for v in terms.tolist():
        total += v
    return min(max(total / 4096, 0.0), 1.0)


def midpoint_probability_grid(s_c_values, n_c, a_c0, b_c0, a_t, b_t, margin):
    """The same rule for every control count at once (vectorised, summed with cumsum order;
    the counts whose rule runs on 1 - p one by one)."""
    s_c_values = np.asarray(s_c_values)
    a_c = a_c0 + s_c_values
    mirrored = a_t / (a_t + b_t) + a_c / (a_c0 + b_c0 + n_c) > 1
    if mirrored.any():
        out = np.empty(len(s_c_values))
        plain = ~mirrored
        if plain.any():
            out[plain] = midpoint_probability_grid(s_c_values[plain], n_c, a_c0, b_c0, a_t, b_t, margin)
        out[mirrored] = [midpoint_probability(a_c0 + s, b_c0 + n_c - s, a_t, b_t, margin)
                         for s in s_c_values[mirrored].tolist()]
        return out
    u = (np.arange(4096) + 0.5) / 4096
    d = stats.beta.ppf(u, a_t, b_t) - margin
    s = np.asarray(s_c_values, dtype=float)[:, None]
    terms = np.where(d <= 0, 0.0, np.where(d >= 1, 1.0,
                                           stats.beta.cdf(np.clip(d, 0, 1), a_c0 + s, b_c0 + n_c - s)))
    return np.clip(terms.sum(axis=1) / 4096, 0.0, 1.0)
