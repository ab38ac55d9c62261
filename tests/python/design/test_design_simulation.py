"""Operating characteristics and posterior-predictive projections against exact
calculations: dynamic programmes over scipy's binomial and beta-binomial masses for the
beta-binomial family, normal closed forms and multivariate-normal rectangles for the
normal-normal family. Monte Carlo results must lie within 4.5 standard errors."""
import json
import math
import pathlib

import numpy as np
import pytest
from scipy import stats

import korvalis._core as core
from design_support import (BB, NN, bb_obs, bb_spec, call, edited, midpoint_probability_grid, nn_obs, nn_spec,
                            run)

Z = 4.5


def within(mc, exact, n, label=""):
    se = math.sqrt(max(exact * (1 - exact), 1.0 / n) / n)
    assert abs(mc - exact) <= Z * se, f"{label}: {mc} vs {exact} (se {se})"


def bb_decisions(spec, k):
    """Stop decisions at look k for every (control, treatment) count: 1 success, 2 futility."""
    look = spec["looks"][k]
    n_c, n_t = look["n_control"], look["n_treatment"]
    pc, pt = spec["control_prior"], spec["treatment_prior"]
    rules = spec["decision_rules"]
    margin = rules["success"]["treatment_effect_margin"]
    out = np.zeros((n_c + 1, n_t + 1), dtype=int)
    for s_t in range(n_t + 1):
        p = midpoint_probability_grid(np.arange(n_c + 1), n_c, pc["alpha"], pc["beta"], pt["alpha"] + s_t,
                                      pt["beta"] + n_t - s_t, margin)
        out[:, s_t] = np.where(p >= rules["success"]["posterior_probability_threshold"], 1,
                               np.where(p <= rules["futility"]["posterior_probability_threshold"], 2, 0))
    return out


def grow(mass, inc_c, inc_t, pmf_c, pmf_t):
    """Adds independent increments (given by their mass functions) to a count distribution."""
    out = np.zeros((mass.shape[0] + inc_c, mass.shape[1] + inc_t))
    for i, wc in enumerate(pmf_c):
        for j, wt in enumerate(pmf_t):
            out[i:i + mass.shape[0], j:j + mass.shape[1]] += mass * (wc * wt)
    return out


def bb_exact_oc(spec, p_c, p_t):
    """Per-look success and futility probabilities and the expected total size, exactly."""
    mass = np.ones((1, 1))
    prev = (0, 0)
    rows = []
    size_mean = 0.0
    for k, look in enumerate(spec["looks"]):
        inc_c, inc_t = look["n_control"] - prev[0], look["n_treatment"] - prev[1]
        mass = grow(mass, inc_c, inc_t, stats.binom.pmf(np.arange(inc_c + 1), inc_c, p_c),
                    stats.binom.pmf(np.arange(inc_t + 1), inc_t, p_t))
        d = bb_decisions(spec, k)
        success, futility = mass[d == 1].sum(), mass[d == 2].sum()
        rows.append((success, futility))
        size_mean += (success + futility) * (look["n_control"] + look["n_treatment"])
        mass = np.where(d == 0, mass, 0.0)
        prev = (look["n_control"], look["n_treatment"])
    last = spec["looks"][-1]
    size_mean += mass.sum() * (last["n_control"] + last["n_treatment"])
    return rows, mass.sum(), size_mean


def test_beta_binomial_operating_characteristics_match_the_exact_programme():
    scenarios = (("null", 0.3, 0.3), ("alt", 0.25, 0.55), ("edge", 0.0, 1.0))
    spec = bb_spec(looks=[(10, 10), (20, 20), (30, 30)], success=0.9, futility=0.15, margin=0.05,
                   prior_c=(1.0, 2.0), replicates=20000, scenarios=scenarios)
    n = spec["simulation"]["n_replicates"]
    out = run(BB, "operating_characteristics_json", spec)
    assert [s["scenario_id"] for s in out["scenarios"]] == ["null", "alt", "edge"]
    for scen, (_, p_c, p_t) in zip(out["scenarios"], scenarios):
        rows, none, size_mean = bb_exact_oc(spec, p_c, p_t)
        for look, (success, futility) in zip(scen["look_summaries"], rows):
            within(look["success_probability"], success, n, f"{scen['scenario_id']} {look['look_id']} success")
            within(look["futility_probability"], futility, n, f"{scen['scenario_id']} {look['look_id']} futility")
            assert look["stop_probability"] == pytest.approx(look["success_probability"]
                                                             + look["futility_probability"], abs=1e-15)
        within(scen["success_rate"], sum(r[0] for r in rows), n, "success")
        within(scen["futility_rate"], sum(r[1] for r in rows), n, "futility")
        within(scen["no_decision_rate"], none, n, "no decision")
        assert scen["success_rate"] + scen["futility_rate"] + scen["no_decision_rate"] == pytest.approx(1, abs=1e-12)
        # Sizes lie in [20, 60]: their standard deviation is at most 20.
        assert abs(scen["expected_total_sample_size"] - size_mean) <= Z * 20 / math.sqrt(n)
    # Probabilities 0 and 1 give whole increments: the edge scenario is exact.
    edge = out["scenarios"][2]
    rows, _, _ = bb_exact_oc(spec, 0.0, 1.0)
    assert edge["success_rate"] == 1.0 and edge["look_summaries"][0]["success_probability"] == rows[0][0] == 1.0


def nn_effect_moments(spec, mean_c, mean_t):
    """The effect's posterior mean at every look is linear in the cumulative sums: its mean,
    covariance across looks, and the posterior sd (fixed) at each look."""
    pc, pt, lk = spec["control_prior"], spec["treatment_prior"], spec["likelihood"]
    sd_c, sd_t = lk["known_sd_control"], lk["known_sd_treatment"]
    looks = spec["looks"]
    a, b_c, b_t, sds = [], [], [], []
    for look in looks:
        n_c, n_t = look["n_control"], look["n_treatment"]
        v_c = 1 / (n_c / sd_c**2 + 1 / pc["sd"]**2)
        v_t = 1 / (n_t / sd_t**2 + 1 / pt["sd"]**2)
        a.append(v_t * pt["mean"] / pt["sd"]**2 - v_c * pc["mean"] / pc["sd"]**2)
        b_c.append(v_c / sd_c**2)
        b_t.append(v_t / sd_t**2)
        sds.append(math.sqrt(v_c + v_t))
    nc = np.array([lk_["n_control"] for lk_ in looks], float)
    nt = np.array([lk_["n_treatment"] for lk_ in looks], float)
    b_c, b_t = np.array(b_c), np.array(b_t)
    mean = np.array(a) + b_t * nt * mean_t - b_c * nc * mean_c
    cov = (np.outer(b_t, b_t) * np.minimum.outer(nt, nt) * sd_t**2
           + np.outer(b_c, b_c) * np.minimum.outer(nc, nc) * sd_c**2)
    return mean, cov, np.array(sds)


def nn_exact_oc(spec, mean_c, mean_t):
    mean, cov, sds = nn_effect_moments(spec, mean_c, mean_t)
    rules = spec["decision_rules"]
    margin = rules["success"]["treatment_effect_margin"]
    # P >= s  <=>  effect mean >= margin + sd * z(s); P <= f  <=>  effect mean <= margin + sd * z(f).
    hi = margin + sds * stats.norm.ppf(rules["success"]["posterior_probability_threshold"])
    lo = margin + sds * stats.norm.ppf(rules["futility"]["posterior_probability_threshold"])
    rows = []
    for k in range(len(sds)):
        def box(last_lo, last_hi):
            lower = np.append(lo[:k], last_lo)
            upper = np.append(hi[:k], last_hi)
            if k == 0:
                return stats.norm.cdf(last_hi, mean[0], math.sqrt(cov[0, 0])) - stats.norm.cdf(
                    last_lo, mean[0], math.sqrt(cov[0, 0]))
            return stats.multivariate_normal(mean[:k + 1], cov[:k + 1, :k + 1], abseps=1e-7, releps=1e-7).cdf(
                upper, lower_limit=lower)
        rows.append((box(hi[k], np.inf), box(-np.inf, lo[k])))
    return rows


@pytest.mark.parametrize("looks", [[(40, 30)], [(20, 20), (45, 40)], [(15, 20), (30, 40), (60, 60)]])
def test_normal_normal_operating_characteristics_match_normal_rectangles(looks):
    scenarios = (("null", 0.0, 0.0), ("alt", 0.1, 0.6), ("harm", 0.2, -0.3))
    spec = nn_spec(looks=looks, prior_c=(0.2, 2.0), prior_t=(0.0, 1.0), sd=(1.0, 1.4), success=0.95, futility=0.2,
                   margin=0.05, replicates=20000, scenarios=scenarios)
    n = spec["simulation"]["n_replicates"]
    out = run(NN, "operating_characteristics_json", spec)
    for scen, (_, m_c, m_t) in zip(out["scenarios"], scenarios):
        rows = nn_exact_oc(spec, m_c, m_t)
        for look, (success, futility) in zip(scen["look_summaries"], rows):
            within(look["success_probability"], success, n, f"{scen['scenario_id']} {look['look_id']} success")
            within(look["futility_probability"], futility, n, f"{scen['scenario_id']} {look['look_id']} futility")
        if len(looks) == 1:
            assert scen["expected_total_sample_size"] == sum(looks[0])
            assert scen["look_summaries"][0]["stop_probability"] == pytest.approx(
                scen["success_rate"] + scen["futility_rate"], abs=1e-15)


def test_beta_binomial_projection_matches_beta_binomial_enumeration():
    spec = bb_spec(looks=[(20, 20), (45, 40)], prior_c=(1.0, 1.0), prior_t=(2.0, 2.0), success=0.9, futility=0.2,
                   replicates=20000, seed=3)
    obs = bb_obs("L1", 7, 11)
    out = run(BB, "posterior_predictive_json", spec, obs)
    a_c, b_c = 1 + 7, 1 + 13
    a_t, b_t = 2 + 11, 2 + 9
    inc_c, inc_t = 25, 20
    d = bb_decisions(spec, 1)
    pmf_c = stats.betabinom.pmf(np.arange(inc_c + 1), inc_c, a_c, b_c)
    pmf_t = stats.betabinom.pmf(np.arange(inc_t + 1), inc_t, a_t, b_t)
    joint = np.zeros_like(d, dtype=float)
    joint[7:7 + inc_c + 1, 11:11 + inc_t + 1] = np.outer(pmf_c, pmf_t)
    success, futility = joint[d == 1].sum(), joint[d == 2].sum()
    n = 20000
    within(out["eventual_success_probability"], success, n, "success")
    within(out["eventual_futility_probability"], futility, n, "futility")
    within(out["eventual_no_decision_probability"], 1 - success - futility, n, "none")
    assert out["current_total_sample_size"] == 40.0
    assert out["expected_total_sample_size"] == 85.0 and out["expected_remaining_sample_size"] == 45.0
    [summary] = out["future_look_summaries"]
    assert summary["look_id"] == "L2"
    assert summary["conditional_success_probability"] == out["eventual_success_probability"]
    assert out["current_analysis"] == run(BB, "analyze_json", spec, obs)
    assert (out["n_replicates"], out["seed"]) == (20000, 3)


def test_normal_normal_projection_matches_the_normal_closed_form():
    spec = nn_spec(looks=[(30, 30), (70, 80)], prior_c=(0.0, 2.0), prior_t=(0.5, 1.0), sd=(1.0, 1.5), success=0.95,
                   futility=0.3, margin=0.1, replicates=20000)
    obs = nn_obs("L1", 0.2, 0.55)
    out = run(NN, "posterior_predictive_json", spec, obs)
    lk = spec["likelihood"]
    moments = []
    for prior, sd, n1, n2, ybar in ((spec["control_prior"], lk["known_sd_control"], 30, 70, 0.2),
                                    (spec["treatment_prior"], lk["known_sd_treatment"], 30, 80, 0.55)):
        v1 = 1 / (n1 / sd**2 + 1 / prior["sd"]**2)
        m1 = v1 * (prior["mean"] / prior["sd"]**2 + n1 * ybar / sd**2)
        inc = n2 - n1
        # Cumulative sum at the next look: observed part plus inc draws around a drawn mean.
        s_mean, s_var = n1 * ybar + inc * m1, inc * sd**2 + inc**2 * v1
        v2 = 1 / (n2 / sd**2 + 1 / prior["sd"]**2)
        post_mean_mean = v2 * (prior["mean"] / prior["sd"]**2 + s_mean / sd**2)
        post_mean_var = (v2 / sd**2) ** 2 * s_var
        moments.append((post_mean_mean, post_mean_var, v2))
    e_mean = moments[1][0] - moments[0][0]
    e_sd = math.sqrt(moments[1][1] + moments[0][1])
    sd_d = math.sqrt(moments[0][2] + moments[1][2])
    success = stats.norm.sf(0.1 + sd_d * stats.norm.ppf(0.95), e_mean, e_sd)
    futility = stats.norm.cdf(0.1 + sd_d * stats.norm.ppf(0.3), e_mean, e_sd)
    within(out["eventual_success_probability"], success, 20000, "success")
    within(out["eventual_futility_probability"], futility, 20000, "futility")


@pytest.mark.parametrize("family,spec,obs,expected", [
    # last look, no stop
    (BB, bb_spec(success=0.999, futility=0.001), bb_obs("L3", 20, 22), (0.0, 0.0, 1.0)),
    # stops for success at the current look although looks remain
    (BB, bb_spec(), bb_obs("L1", 2, 18), (1.0, 0.0, 0.0)),
    # stops for futility
    (NN, nn_spec(), nn_obs("L1", 1.0, -1.0), (0.0, 1.0, 0.0)),
])
def test_projection_without_simulation(family, spec, obs, expected):
    out = run(family, "posterior_predictive_json", spec, obs)
    assert (out["eventual_success_probability"], out["eventual_futility_probability"],
            out["eventual_no_decision_probability"]) == expected
    assert out["future_look_summaries"] == []
    assert out["expected_total_sample_size"] == out["current_total_sample_size"]
    assert out["expected_remaining_sample_size"] == 0.0
    assert out["n_replicates"] == spec["simulation"]["n_replicates"]


def test_same_seed_same_bytes_and_one_shared_stream():
    spec = bb_spec(replicates=500)
    first = call(BB, "operating_characteristics_json", spec)
    assert call(BB, "operating_characteristics_json", spec) == first
    longer = edited(spec, ["simulation", "scenarios"],
                    spec["simulation"]["scenarios"] + [{"id": "late", "p_control": 0.5, "p_treatment": 0.5}])
    out = json.loads(call(BB, "operating_characteristics_json", longer))
    assert out["scenarios"][:2] == json.loads(first)["scenarios"]
    obs = bb_obs("L1", 6, 9)
    assert call(BB, "posterior_predictive_json", spec, obs) == call(BB, "posterior_predictive_json", spec, obs)
    nn = nn_spec(replicates=300)
    assert call(NN, "operating_characteristics_json", nn) == call(NN, "operating_characteristics_json", nn)
    reseeded = json.loads(call(BB, "operating_characteristics_json", edited(spec, ["simulation", "seed"], 8)))
    assert reseeded["scenarios"] != json.loads(first)["scenarios"]


def test_one_replicate_and_repeated_sizes():
    spec = bb_spec(looks=[(10, 10), (10, 10), (20, 25)], replicates=1)
    out = run(BB, "operating_characteristics_json", spec)
    for scen in out["scenarios"]:
        values = [scen["success_rate"], scen["futility_rate"], scen["no_decision_rate"]]
        assert sorted(values) == [0.0, 0.0, 1.0]
        assert len(scen["look_summaries"]) == 3
    # A look that repeats the previous sizes draws nothing and repeats the same analysis:
    # no replicate can stop at it.
    big = run(BB, "operating_characteristics_json", edited(spec, ["simulation", "n_replicates"], 3000))
    for scen in big["scenarios"]:
        assert scen["look_summaries"][1]["stop_probability"] == 0.0
    nn = run(NN, "operating_characteristics_json",
             nn_spec(looks=[(10, 10), (10, 10)], replicates=2000))
    for scen in nn["scenarios"]:
        assert scen["look_summaries"][1]["stop_probability"] == 0.0


def test_no_stop_anywhere():
    spec = bb_spec(success=1.0, futility=0.0, replicates=50)
    out = run(BB, "operating_characteristics_json", spec)
    for scen in out["scenarios"]:
        assert scen["no_decision_rate"] == 1.0 and scen["expected_total_sample_size"] == 120.0
        assert all(lk["stop_probability"] == 0.0 for lk in scen["look_summaries"])


@pytest.mark.parametrize("family,op,docs,message", [
    (BB, "operating_characteristics_json", (bb_spec(replicates=None),),
     "simulation block is required for beta-binomial operating characteristics"),
    (NN, "operating_characteristics_json", (nn_spec(replicates=None),),
     "simulation block is required for normal-normal operating characteristics"),
    (BB, "posterior_predictive_json", (bb_spec(replicates=None), bb_obs("nowhere")),
     "simulation block is required for beta-binomial posterior predictive forecast"),
    (NN, "posterior_predictive_json", (nn_spec(replicates=None), nn_obs()),
     "simulation block is required for normal-normal posterior predictive forecast"),
    (BB, "posterior_predictive_json", (bb_spec(), bb_obs("nowhere")), "look_id 'nowhere' was not found in the design"),
    (BB, "posterior_predictive_json", (bb_spec(), bb_obs("L2", 41, 0)),
     "control_successes must be <= n_control at look 'L2'"),
])
def test_simulation_refusals(family, op, docs, message):
    with pytest.raises(ValueError) as err:
        call(family, op, *docs)
    assert str(err.value) == "Validation error: " + message


def test_looks_beyond_the_accurate_range_are_refused_before_simulating():
    # Arms beyond 2^40 (and so every increment the binomial method could not take) are
    # refused by the design document's own check, before any replicate is drawn.
    huge = 2**60
    spec = bb_spec(looks=[(huge, 10)], replicates=3, scenarios=(("S", 0.5, 0.5),))
    with pytest.raises(ValueError) as err:
        call(BB, "operating_characteristics_json", spec)
    assert str(err.value) == "Validation error: look 'L1' must have n_control <= 1099511627776 (2^40)"
    spec = bb_spec(looks=[(10, 10), (10, huge)], replicates=3)
    with pytest.raises(ValueError) as err:
        call(BB, "posterior_predictive_json", spec, bb_obs("L1", 5, 5))
    assert str(err.value) == "Validation error: look 'L2' must have n_treatment <= 1099511627776 (2^40)"
    # At the limit the analysis runs, and the sizes are summed as floats.
    out = run(BB, "posterior_predictive_json", bb_spec(looks=[(2**40, 2**40)]), bb_obs("L1", 0, 2**40))
    assert out["current_total_sample_size"] == 2.0**41


def test_normal_sum_overflow_is_reported():
    spec = nn_spec(looks=[(2**62, 2**62)], sd=(1e300, 1.0), replicates=2, scenarios=(("S", 1.5, 0.0),))
    with pytest.raises(ValueError) as err:
        call(NN, "operating_characteristics_json", spec)
    assert str(err.value) == ("Computation error: failed to construct simulation normal(mean=6917529027641082000, "
                              "sd=inf): variation parameter is non-finite in (log)normal distribution")


def test_flat_prior_design_matches_rpact_group_sequential_power():
    # Flat priors turn the posterior rule into a z-test with constant boundaries: rpact's
    # per-stage rejection and futility probabilities (rpact_power.R, stored output).
    fixture = json.loads(pathlib.Path(__file__).with_name("rpact_power.json").read_text())
    scenarios = [(f"d{i}", 0.0, s["delta"]) for i, s in enumerate(fixture["scenarios"])]
    spec = nn_spec(looks=[(20, 20), (40, 40), (60, 60)], prior_c=(0.0, 1e4), prior_t=(0.0, 1e4), sd=(1.0, 1.0),
                   success=0.975, futility=0.2, margin=0.0, replicates=20000, seed=5, scenarios=scenarios)
    out = run(NN, "operating_characteristics_json", spec)
    for scen, ref in zip(out["scenarios"], fixture["scenarios"]):
        for k, look in enumerate(scen["look_summaries"]):
            within(look["success_probability"], ref["success"][k], 20000, f"delta {ref['delta']} look {k + 1}")
            if k < 2:
                within(look["futility_probability"], ref["futility"][k], 20000, f"delta {ref['delta']} look {k + 1}")


def test_simulated_looks_decide_as_the_analysis_does_near_the_thresholds():
    # A look that repeats the current sizes sees the current data again: every simulated
    # replicate must reach the same decision as the analysis, also for states whose
    # probability lies just beside a threshold.
    spec = bb_spec(looks=[(30, 30), (30, 30)], success=0.9, futility=0.2, margin=0.05, prior_c=(1.5, 2.0),
                   replicates=1)
    checked = 0
    for s_c in range(31):
        for s_t in range(31):
            analysis = run(BB, "analyze_json", spec, bb_obs("L1", s_c, s_t))
            p = analysis["decision"]["posterior_probability_gt_margin"]
            if analysis["decision"]["recommended_action"] != "continue" or min(abs(p - 0.9), abs(p - 0.2)) > 0.03:
                continue
            out = run(BB, "posterior_predictive_json", spec, bb_obs("L1", s_c, s_t))
            assert out["eventual_no_decision_probability"] == 1.0, (s_c, s_t, p)
            checked += 1
    assert checked >= 10
