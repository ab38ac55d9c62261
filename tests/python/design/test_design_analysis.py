"""Interim analysis and specification checks of the two trial-design families."""
import json
import math
from fractions import Fraction
import subprocess
import sys

import numpy as np
import pytest
from scipy import integrate, special, stats

import korvalis._core as core
from design_support import BB, NN, bb_obs, bb_spec, campaign, edited, midpoint_probability, nn_obs, nn_spec, run


def closed_form_p_gt(a_c, b_c, a_t, b_t):
    """P(p_t > p_c) for independent Betas with integer a_t (finite sum over the treatment's alpha)."""
    i = np.arange(int(a_t))
    terms = np.exp(special.betaln(a_c + i, b_c + b_t) - np.log(b_t + i) - special.betaln(1 + i, b_t)
                   - special.betaln(a_c, b_c))
    return float(terms.sum())


BB_CASES = [
    # prior control, prior treatment, n per arm, successes (c, t), margin, level, distance of
    # the 4096-point rule from the exact integral (2e-6; 1e-5 where the rule's own error,
    # checked with 2^20 points, is 5.4e-6 and 4.4e-6: P near 1 with a sharp posterior)
    ((1, 1), (1, 1), (20, 20), (6, 9), 0.0, 0.95, 2e-6),
    ((2.5, 7.5), (0.5, 0.5), (40, 35), (11, 20), 0.05, 0.9, 1e-5),
    ((1, 1), (1, 1), (20, 20), (10, 10), 0.0, 0.95, 2e-6),
    ((1, 1), (3, 2), (30, 30), (30, 0), -0.2, 0.8, 2e-6),
    ((0.7, 3.0), (1, 1), (100, 120), (12, 31), 0.1, 0.99, 2e-6),
    ((1, 1), (1, 1), (15, 15), (0, 15), 0.6, 0.5, 1e-5),
    # a level within 1e-16 of 1: the upper bound from 1 - tail, which rounds to 1, was 1
    ((1, 1), (1, 1), (20, 20), (6, 9), 0.0, 1 - 2 ** -53, 2e-6),
]


@pytest.mark.parametrize("prior_c,prior_t,n,s,margin,level,rule_error", BB_CASES)
def test_beta_binomial_posteriors_and_probability_match_scipy(prior_c, prior_t, n, s, margin, level, rule_error):
    spec = bb_spec(looks=[n], prior_c=prior_c, prior_t=prior_t, margin=margin, level=level, success=0.999,
                   futility=0.001)
    out = run(BB, "analyze_json", spec, bb_obs("L1", *s))
    tail = (1 - level) / 2
    arms = []
    for arm, prior, count, size in (("control", prior_c, s[0], n[0]), ("treatment", prior_t, s[1], n[1])):
        a, b = prior[0] + count, prior[1] + size - count
        got = out["posterior"][arm]
        assert (got["alpha"], got["beta"]) == (a, b)
        assert got["mean"] == pytest.approx(a / (a + b), rel=1e-15)
        assert got["ci_lower"] == pytest.approx(stats.beta.ppf(tail, a, b), rel=1e-12, abs=1e-300)
        assert got["ci_upper"] == pytest.approx(stats.beta.isf(tail, a, b), rel=1e-12)
        arms.append((a, b))
    (a_c, b_c), (a_t, b_t) = arms
    p = out["posterior"]["effect_difference"]["posterior_probability_gt_margin"]
    assert p == pytest.approx(midpoint_probability(a_c, b_c, a_t, b_t, margin), abs=1e-14)
    # The exact integral; the midpoint rule is within its own error of it.
    lo = max(margin, 0.0)
    exact, _ = integrate.quad(lambda x: stats.beta.pdf(x, a_t, b_t) * stats.beta.cdf(x - margin, a_c, b_c), lo, 1,
                              epsabs=1e-13, epsrel=1e-12, limit=200)
    assert p == pytest.approx(exact, abs=rule_error)
    if margin == 0 and float(a_t).is_integer():
        assert p == pytest.approx(closed_form_p_gt(a_c, b_c, a_t, b_t), abs=rule_error)
    eff = out["posterior"]["effect_difference"]
    assert eff["posterior_mean"] == pytest.approx(a_t / (a_t + b_t) - a_c / (a_c + b_c), rel=1e-14, abs=1e-16)
    assert eff["margin"] == margin and out["decision"]["margin"] == margin
    assert out["decision"]["posterior_probability_gt_margin"] == p


def test_symmetric_design_gives_one_half_and_equal_arms():
    out = run(BB, "analyze_json", bb_spec(looks=[(20, 20)]), bb_obs("L1", 10, 10))
    assert out["posterior"]["control"] == out["posterior"]["treatment"]
    assert out["posterior"]["control"]["mean"] == 0.5
    assert out["posterior"]["effect_difference"]["posterior_mean"] == 0.0
    assert out["posterior"]["effect_difference"]["posterior_probability_gt_margin"] == pytest.approx(0.5, abs=1e-6)
    assert out["decision"]["recommended_action"] == "continue"


def p_gt_near_zero(a_c, b_c, a_t, b_t):
    """P(p_t > p_c) as the integral over 1 - p, where the posteriors' mass lies near 0 and
    tanh-sinh quadrature at 40 digits follows it down to 1e-300 (near 1 the same integrand has
    its mass within 1e-300 of the end point, past any quadrature in doubles)."""
    import mpmath as mp
    with mp.workdps(40):
        # p_t > p_c is 1 - p_c > 1 - p_t: the density of 1 - p_c, the distribution of 1 - p_t
        f = lambda s: (mp.betainc(b_t, a_t, 0, s, regularized=True) * s ** (b_c - 1) * (1 - s) ** (a_c - 1)
                       / mp.beta(b_c, a_c))
        return float(mp.quad(f, [0, mp.mpf("1e-300"), mp.mpf("1e-100"), mp.mpf("1e-20"), mp.mpf("1e-5"), 0.5, 1]))


# Priors down to a shape of 0.01 with arms piled against 1 (all successes) or 0. Before, the
# rule ran on quantiles near 1, which round to 1 there: Beta(0.001, 0.001) with 20/20 in both
# arms scored 0.967 and stopped for success, 0/20 in both with Beta(1e-4, 1e-4) 0.066; at the
# bound itself 20/20 gave 0.754 and 19/20 against 20/20 0.993 (0.622).
@pytest.mark.parametrize("shape, counts", [(0.01, (20, 20)), (0.01, (0, 0)), (0.01, (19, 20)), (0.01, (20, 17)),
                                           (0.05, (20, 20)), (0.05, (19, 20)), (0.3, (18, 20))])
def test_small_prior_shapes_with_arms_at_the_ends(shape, counts):
    c, t = counts
    out = run(BB, "analyze_json", bb_spec(looks=[(20, 20)], prior_c=(shape, shape), prior_t=(shape, shape)),
              bb_obs("L1", c, t))
    p = out["posterior"]["effect_difference"]["posterior_probability_gt_margin"]
    a_c, b_c, a_t, b_t = shape + c, shape + 20 - c, shape + t, shape + 20 - t
    # (scipy's quantiles of the lowest midpoints, which underflow, differ from Boost's in the end digits)
    assert p == pytest.approx(midpoint_probability(a_c, b_c, a_t, b_t, 0.0), abs=2e-6)
    # within the rule's own error of the integral: 1e-5 where a posterior keeps the shape 0.01
    assert p == pytest.approx(0.5 if c == t else p_gt_near_zero(a_c, b_c, a_t, b_t), abs=2e-5)
    if c == t:
        assert out["decision"]["recommended_action"] == "continue"


def test_equal_arms_near_one_are_not_scored_as_a_success():
    # Arms at p = 0.98 with a Beta(0.01, 0.01) prior: the success rate is that of the outcome
    # pairs whose probability passes 0.95 (there were 0.667 of them when 20/20 in both arms
    # counted as one). Outcomes below 17 successes have a probability of 6e-4 together.
    shape, n, p0 = 0.01, 20, 0.98
    spec = bb_spec(looks=[(n, n)], prior_c=(shape, shape), prior_t=(shape, shape), replicates=4000,
                   scenarios=(("hi", p0, p0),))
    rate = run(BB, "operating_characteristics_json", spec)["scenarios"][0]["success_rate"]
    exact = 0.0
    for c in range(17, n + 1):
        for t in range(c + 1, n + 1):
            if p_gt_near_zero(shape + c, shape + n - c, shape + t, shape + n - t) > 0.95:
                exact += stats.binom.pmf(c, n, p0) * stats.binom.pmf(t, n, p0)
    assert 0.1 < exact < 0.3
    assert rate == pytest.approx(exact, abs=4 * math.sqrt(exact * (1 - exact) / 4000) + 1e-3)


@pytest.mark.parametrize("margin,p,action", [(-1.0, 1.0, "stop_for_success"), (-3.5, 1.0, "stop_for_success"),
                                             (1.0, 0.0, "stop_for_futility"), (2.0, 0.0, "stop_for_futility")])
def test_beta_binomial_margins_beyond_the_unit_range(margin, p, action):
    spec = bb_spec(looks=[(20, 20)], margin=margin, success=1.0, futility=0.0)
    out = run(BB, "analyze_json", spec, bb_obs("L1", 3, 4))
    assert out["decision"]["posterior_probability_gt_margin"] == p
    assert out["decision"]["recommended_action"] == action
    assert out["decision"]["success"] == (action == "stop_for_success")
    assert out["decision"]["futility"] == (action == "stop_for_futility")


def normal_posterior(prior_mean, prior_sd, known_sd, n, ybar):
    v = 1 / (n / known_sd**2 + 1 / prior_sd**2)
    return v * (prior_mean / prior_sd**2 + n * ybar / known_sd**2), v


@pytest.mark.parametrize("prior_c,prior_t,sd,n,means,margin,level", [
    ((0.0, 10.0), (0.0, 10.0), (1.0, 1.5), (30, 30), (0.1, 0.4), 0.0, 0.9),
    ((1.0, 0.5), (2.0, 0.25), (3.0, 2.0), (12, 40), (1.7, 1.2), -0.3, 0.95),
    ((-5.0, 100.0), (5.0, 1e-3), (0.01, 50.0), (1, 1000), (-4.0, 6.0), 2.5, 0.5),
    # a level within 1e-16 of 1: the upper bounds from 1 - tail, which rounds to 1, were NaN
    ((0.0, 10.0), (0.0, 10.0), (1.0, 1.5), (30, 30), (0.1, 0.4), 0.0, 1 - 2 ** -53),
])
def test_normal_normal_posteriors_and_probability_match_scipy(prior_c, prior_t, sd, n, means, margin, level):
    spec = nn_spec(looks=[n], prior_c=prior_c, prior_t=prior_t, sd=sd, margin=margin, level=level, success=1.0,
                   futility=0.0)
    out = run(NN, "analyze_json", spec, nn_obs("L1", *means))
    tail = (1 - level) / 2
    posts = []
    for arm, prior, k_sd, size, ybar in (("control", prior_c, sd[0], n[0], means[0]),
                                          ("treatment", prior_t, sd[1], n[1], means[1])):
        m, v = normal_posterior(*prior, k_sd, size, ybar)
        got = out["posterior"][arm]
        assert got["posterior_mean"] == pytest.approx(m, rel=1e-13, abs=1e-15)
        assert got["posterior_sd"] == pytest.approx(math.sqrt(v), rel=1e-13)
        assert got["ci_lower"] == pytest.approx(stats.norm.ppf(tail, m, math.sqrt(v)), rel=1e-13, abs=1e-15)
        assert got["ci_upper"] == pytest.approx(stats.norm.isf(tail, m, math.sqrt(v)), rel=1e-13, abs=1e-15)
        posts.append((m, v))
    mean_d = posts[1][0] - posts[0][0]
    sd_d = math.sqrt(posts[0][1] + posts[1][1])
    eff = out["posterior"]["effect_difference"]
    assert eff["posterior_mean"] == pytest.approx(mean_d, rel=1e-13)
    assert eff["posterior_sd"] == pytest.approx(sd_d, rel=1e-13)
    assert eff["ci_lower"] == pytest.approx(stats.norm.ppf(tail, mean_d, sd_d), rel=1e-13)
    assert eff["ci_upper"] == pytest.approx(stats.norm.isf(tail, mean_d, sd_d), rel=1e-13)
    assert eff["posterior_probability_gt_margin"] == pytest.approx(stats.norm.sf(margin, mean_d, sd_d), rel=1e-13,
                                                                   abs=1e-300)


@pytest.mark.parametrize("prior_sd,known_sd", [(1e-155, 1.0), (1e-200, 1.0), (1e-300, 1.0), (10.0, 1e-200)])
def test_sds_whose_squares_underflow_give_point_answers(prior_sd, known_sd):
    # Below 1e-154 an sd's square is no double: the precisions were infinite and the posterior
    # means NaN, refused as leaving the doubles. A prior that tight is a point prior (the
    # posterior is the prior), data that exact fix the mean (the posterior is the data's mean
    # with sd known_sd / sqrt(n)), and the probability of the effect is a step at the margin.
    n = 30
    # prior means and data means of opposite effects, so that the wrong one shows
    for (mc, mt), (yc, yt) in (((0.2, 0.5), (0.4, 0.1)), ((0.5, 0.2), (0.1, 0.4)), ((0.3, 0.3), (0.25, 0.25))):
        effect = mt - mc if prior_sd < known_sd else yt - yc
        p, action = ((1.0, "stop_for_success") if effect > 0 else (0.0, "stop_for_futility") if effect < 0 else
                     (0.5, "continue"))
        spec = nn_spec(looks=[(n, n), (2 * n, 2 * n)], prior_c=(mc, prior_sd), prior_t=(mt, prior_sd),
                       sd=(known_sd, known_sd), replicates=200)
        out = run(NN, "analyze_json", spec, nn_obs("L1", yc, yt))
        point = prior_sd < known_sd
        want_sd = prior_sd if point else known_sd / math.sqrt(n)
        for arm, want_mean in (("control", mc if point else yc), ("treatment", mt if point else yt)):
            got = out["posterior"][arm]
            assert got["posterior_mean"] == want_mean
            assert got["posterior_sd"] == pytest.approx(want_sd, rel=1e-14)
            assert got["ci_lower"] == got["ci_upper"] == want_mean
        eff = out["posterior"]["effect_difference"]
        assert eff["posterior_sd"] == pytest.approx(math.sqrt(2) * want_sd, rel=1e-14)
        assert eff["posterior_probability_gt_margin"] == p
        assert out["decision"]["recommended_action"] == action
        if point:
            # Every simulated trial meets the same point posteriors, whatever its data.
            oc = run(NN, "operating_characteristics_json", spec)
            for sc in oc["scenarios"]:
                assert (sc["success_rate"], sc["futility_rate"]) == ((1.0, 0.0) if p == 1.0 else
                                                                     (0.0, 1.0) if p == 0.0 else (0.0, 0.0))


def test_probability_equal_to_a_threshold_stops():
    # Equal posteriors and margin 0 give exactly one half.
    same = nn_spec(looks=[(10, 10)], sd=(1.0, 1.0), success=0.5, futility=0.2)
    out = run(NN, "analyze_json", same, nn_obs("L1", 0.3, 0.3))
    assert out["posterior"]["effect_difference"]["posterior_probability_gt_margin"] == 0.5
    assert out["decision"]["recommended_action"] == "stop_for_success" and out["decision"]["success"]
    futile = edited(edited(same, ["decision_rules", "success", "posterior_probability_threshold"], 0.6),
                    ["decision_rules", "futility", "posterior_probability_threshold"], 0.5)
    out = run(NN, "analyze_json", futile, nn_obs("L1", 0.3, 0.3))
    assert out["decision"]["recommended_action"] == "stop_for_futility"
    assert out["decision"]["futility"] and not out["decision"]["success"]


def test_analysis_record_layout_and_echoes():
    out = run(BB, "analyze_json", bb_spec(), bb_obs("L2", 12, 18))
    assert list(out) == ["schema_version", "stability", "design_id", "look", "observed", "posterior", "decision"]
    assert out["schema_version"] == "korvalis_beta_binomial_design_analysis_v0"
    assert out["stability"] == "research-grade"
    assert out["look"] == {"id": "L2", "n_control": 40, "n_treatment": 40}
    assert out["observed"] == bb_obs("L2", 12, 18)
    assert list(out["decision"]) == ["success", "futility", "recommended_action", "posterior_probability_gt_margin",
                                     "success_threshold", "futility_threshold", "margin"]
    nn = run(NN, "analyze_json", nn_spec(), nn_obs())
    assert list(nn["posterior"]["effect_difference"]) == ["margin", "posterior_mean", "posterior_sd", "ci_lower",
                                                          "ci_upper", "posterior_probability_gt_margin"]


def looks(*sizes):
    return [{"id": i, "n_control": c, "n_treatment": t} for i, c, t in sizes]


# Each row breaks one rule (and possibly later ones): the first broken rule is reported.
BB_VALIDATION = [
    (["schema_version"], "korvalis_beta_binomial_design_v0 ",
     "schema_version must be 'korvalis_beta_binomial_design_v0', got 'korvalis_beta_binomial_design_v0 '"),
    (["design_id"], " \u3000\t", "design_id must be non-empty"),
    (["control_prior", "alpha"], 0.0, "control_prior.alpha must be finite and > 0"),
    (["control_prior", "beta"], -1.0, "control_prior.beta must be finite and > 0"),
    (["treatment_prior", "alpha"], -0.0, "treatment_prior.alpha must be finite and > 0"),
    (["control_prior", "alpha"], 0.001, "control_prior.alpha must be >= 0.01, got 0.001"),
    (["treatment_prior", "beta"], 5e-324, "treatment_prior.beta must be >= 0.01, got 5e-324"),
    (["looks"], [], "beta-binomial design requires at least one entry in looks"),
    (["decision_rules", "success", "posterior_probability_threshold"], 1.5,
     "decision_rules.success.posterior_probability_threshold must be finite and in [0,1]"),
    (["decision_rules", "futility", "posterior_probability_threshold"], -0.1,
     "decision_rules.futility.posterior_probability_threshold must be finite and in [0,1]"),
    (["decision_rules", "futility", "posterior_probability_threshold"], 0.95,
     "success threshold must be strictly greater than futility threshold"),
    (["decision_rules", "futility", "treatment_effect_margin"], 0.0500001,
     "success and futility rules must share the same treatment_effect_margin in v0"),
    (["analysis", "credible_interval_level"], 1.0, "analysis.credible_interval_level must be finite and in (0,1)"),
    (["analysis", "credible_interval_level"], 0.0, "analysis.credible_interval_level must be finite and in (0,1)"),
    (["looks"], looks(("   ", 10, 10)), "look id must be non-empty"),
    (["looks"], looks(("a", 10, 10), ("a", 0, 10)), "duplicate look id 'a'"),
    (["looks"], looks(("a", 0, 10)), "look 'a' must have n_control > 0"),
    (["looks"], looks(("L2", 10, 0)), "look 'L2' must have n_treatment > 0"),
    (["looks"], looks(("a", 50, 50), ("b", 40, 40)), "looks must be cumulative and non-decreasing for n_control"),
    (["looks"], looks(("a", 50, 50), ("b", 50, 40)),
     "looks must be cumulative and non-decreasing for n_treatment"),
    (["simulation", "n_replicates"], 0, "simulation.n_replicates must be >= 1"),
    (["simulation", "n_replicates"], 10**9 + 1, "simulation.n_replicates must be <= 1000000000"),
    (["simulation", "scenarios"], [], "simulation.scenarios must contain at least one scenario"),
    (["simulation", "scenarios"], [{"id": "\n", "p_control": 0.1, "p_treatment": 0.2}],
     "simulation scenario id must be non-empty"),
    (["simulation", "scenarios"], [{"id": "S", "p_control": 0.1, "p_treatment": 0.2},
                                   {"id": "S", "p_control": 2, "p_treatment": 0.2}],
     "duplicate simulation scenario id 'S'"),
    (["simulation", "scenarios"], [{"id": "S1", "p_control": 0.1, "p_treatment": 1.2}],
     "simulation scenario 'S1' p_treatment must be finite and in [0,1]"),
]


@pytest.mark.parametrize("path,value,message", BB_VALIDATION)
def test_beta_binomial_validation_messages(path, value, message):
    spec = edited(bb_spec(margin=0.05), path, value)
    with pytest.raises(ValueError) as err:
        run(BB, "analyze_json", spec, bb_obs())
    assert str(err.value) == "Validation error: " + message


NN_VALIDATION = [
    (["control_prior", "sd"], -0.0, "control_prior.sd must be finite and > 0"),
    (["treatment_prior", "sd"], 0, "treatment_prior.sd must be finite and > 0"),
    (["likelihood", "known_sd_control"], 0.0, "likelihood.known_sd_control must be finite and > 0"),
    (["likelihood", "known_sd_treatment"], -2.0, "likelihood.known_sd_treatment must be finite and > 0"),
    (["looks"], [], "normal-normal design requires at least one entry in looks"),
    (["simulation", "n_replicates"], 2**62, "simulation.n_replicates must be <= 1000000000"),
    (["simulation", "scenarios"], [{"id": "S", "mean_control": 1.0, "mean_treatment": 2.0},
                                   {"id": "T", "mean_control": 1.0, "mean_treatment": 2.0},
                                   {"id": "T", "mean_control": 1.0, "mean_treatment": 2.0}],
     "duplicate simulation scenario id 'T'"),
]


@pytest.mark.parametrize("path,value,message", NN_VALIDATION)
def test_normal_normal_validation_messages(path, value, message):
    with pytest.raises(ValueError) as err:
        run(NN, "analyze_json", edited(nn_spec(), path, value), nn_obs())
    assert str(err.value) == "Validation error: " + message


def test_validation_accepts_the_edges():
    ok = [
        (["decision_rules", "success", "posterior_probability_threshold"], 1.0),
        (["decision_rules", "futility", "posterior_probability_threshold"], 0.0),
        (["decision_rules", "futility", "treatment_effect_margin"], 0.05 + 1e-13),
        (["looks"], looks(("L1", 20, 20), (" L1", 20, 20), ("L3", 20, 30))),
        (["design_id"], " x "),
        (["simulation"], None),
    ]
    for path, value in ok:
        run(BB, "analyze_json", edited(bb_spec(margin=0.05), path, value), bb_obs())
    spec = bb_spec()
    del spec["simulation"]
    run(BB, "analyze_json", spec, bb_obs())


def test_the_earliest_rule_wins():
    spec = edited(edited(bb_spec(), ["design_id"], ""), ["looks"], [])
    with pytest.raises(ValueError, match="^Validation error: design_id must be non-empty$"):
        run(BB, "analyze_json", spec, bb_obs())
    spec = edited(bb_spec(), ["looks"], looks(("a", 50, 50), ("b", 40, 40)))
    with pytest.raises(ValueError, match="for n_control$"):
        run(BB, "analyze_json", spec, bb_obs("a"))


@pytest.mark.parametrize("family,obs,message", [
    (BB, bb_obs("L1 ", 1, 1), "look_id 'L1 ' was not found in the design"),
    (BB, bb_obs("L1", 21, 30), "control_successes must be <= n_control at look 'L1'"),
    (BB, bb_obs("L1", 20, 21), "treatment_successes must be <= n_treatment at look 'L1'"),
])
def test_observed_data_checks(family, obs, message):
    with pytest.raises(ValueError) as err:
        run(family, "analyze_json", bb_spec(), obs)
    assert str(err.value) == "Validation error: " + message
    assert run(BB, "analyze_json", bb_spec(), bb_obs("L1", 20, 20))["posterior"]["control"]["beta"] == 1.0


def test_non_finite_sample_mean_is_refused_before_any_posterior():
    # JSON has no non-finite literal, so the reader refuses 1e400 first; the analysis
    # check itself is reached through a mean that overflows only after the reading.
    with pytest.raises(ValueError, match="^Invalid JSON: number out of range"):
        core.normal_normal_design_analyze_json(json.dumps(nn_spec()),
                                               '{"look_id": "L1", "control_sample_mean": 1e400, '
                                               '"treatment_sample_mean": 1}')


@pytest.mark.parametrize("spec_kw,means", [
    # n * mean / known_sd^2 overflows, so the precision-weighted sums were inf: the posterior
    # means were written as null and decided on, and then refused; they are weighted means of
    # two doubles, and numbers.
    (dict(sd=(0.5, 1.5)), (5e306, 0.4)),
    # the prior mean over its variance overflows
    (dict(prior_t=(1e306, 0.001)), (0.1, 0.4)),
])
def test_posterior_means_near_the_largest_double_are_exact(spec_kw, means):
    spec = nn_spec(**spec_kw)
    out = run(NN, "analyze_json", spec, nn_obs("L1", *means))
    n = spec["looks"][0]["n_control"]
    for arm, ybar in (("control", means[0]), ("treatment", means[1])):
        prior = spec[arm + "_prior"]
        known = Fraction(spec["likelihood"]["known_sd_" + arm])
        w_prior, w_data = 1 / Fraction(prior["sd"]) ** 2, n / known**2
        exact = (w_prior * Fraction(prior["mean"]) + w_data * Fraction(ybar)) / (w_prior + w_data)
        assert out["posterior"][arm]["posterior_mean"] == pytest.approx(float(exact), rel=1e-14)
    assert out["posterior"]["effect_difference"]["posterior_probability_gt_margin"] in (0.0, 1.0)


@pytest.mark.parametrize("spec_kw,means,op,message", [
    ({}, (1e308, -1e308), "analyze_json", "look 'L1' control_sample_mean 1e308 times n_control leaves the doubles"),
    ({}, (0.1, -1e308), "posterior_predictive_json",
     "look 'L1' treatment_sample_mean -1e308 times n_treatment leaves the doubles"),
    # each posterior mean is a number, their difference is not
    (dict(prior_c=(-1e308, 1.0), prior_t=(1e308, 1.0), sd=(1e3, 1e3)), (0.0, 0.0), "analyze_json",
     "look 'L1' posterior effect difference leaves the doubles (control and treatment means too far apart)"),
])
def test_means_whose_posterior_leaves_the_doubles_are_refused(spec_kw, means, op, message):
    with pytest.raises(ValueError) as err:
        run(NN, op, nn_spec(**spec_kw), nn_obs("L1", *means))
    assert str(err.value) == "Validation error: " + message
    # Inside the doubles: the difference of 2e200 is a number and decided on.
    r = run(NN, "analyze_json", nn_spec(), nn_obs("L1", 1e200, -1e200))
    assert r["posterior"]["effect_difference"]["posterior_mean"] == pytest.approx(-2e200, rel=1e-2)
    assert r["decision"]["recommended_action"] == "stop_for_futility"


def test_argument_types_and_reading_errors():
    spec = json.dumps(bb_spec())
    with pytest.raises(TypeError, match="spec_json"):
        core.beta_binomial_design_analyze_json(1, "{}")
    with pytest.raises(TypeError, match="observed_json"):
        core.beta_binomial_design_analyze_json(spec, b"{}")
    with pytest.raises(ValueError, match="^Invalid JSON: missing field `look_id` at line 1 column 2$"):
        core.beta_binomial_design_analyze_json(spec, "{}")
    # The specification is read first.
    with pytest.raises(ValueError, match="^Invalid JSON: EOF while parsing a value at line 1 column 0$"):
        core.beta_binomial_design_analyze_json("", "{")
    out = core.beta_binomial_design_analyze_json(observed_json=json.dumps(bb_obs()), spec_json=spec)
    assert not out.endswith("\n") and out.startswith('{\n  "schema_version"')


# Beta shapes and arm sizes beyond 2^40 are refused: Boost.Math's incomplete beta loses its
# accuracy there, then aborts the process (1e308), throws from its root finder (1e20) or runs
# for a minute per analysis (1e16, a look of 2^62). Each call runs in a child process, so a
# crash shows as a failed test rather than taking the test run down.
LIMIT = " <= 1099511627776 (2^40)"
TOO_LARGE = [
    ("analyze_json", {"prior_c": (1e308, 1e308)}, None, "control_prior.alpha must be" + LIMIT),
    ("analyze_json", {"prior_c": (1e20, 1.0)}, None, "control_prior.alpha must be" + LIMIT),
    ("analyze_json", {"prior_t": (1.0, 1e16)}, None, "treatment_prior.beta must be" + LIMIT),
    ("analyze_json", {"looks": [(2**60, 2**60)]}, (2**59, 2**59), "look 'L1' must have n_control" + LIMIT),
    ("analyze_json", {"looks": [(20, 2**40 + 1)]}, (6, 9), "look 'L1' must have n_treatment" + LIMIT),
    ("prior_sensitivity_json", {}, None, "variant.control_prior.beta must be" + LIMIT),
]


@pytest.mark.parametrize("op,spec_kw,counts,message", TOO_LARGE)
def test_shapes_and_sizes_beyond_the_accurate_range_are_refused(op, spec_kw, counts, message):
    spec = bb_spec(replicates=10, **spec_kw)
    obs = bb_obs(c=counts[0], t=counts[1]) if counts else bb_obs()
    docs = [json.dumps(spec), json.dumps(obs)]
    if op == "prior_sensitivity_json":
        docs.append(json.dumps(campaign(BB, [("v", (1.0, 2.0**40 + 1), (1.0, 1.0))])))
    code = ("import sys, korvalis._core as core\n"
            f"fn = core.beta_binomial_design_{op}\n"
            "try:\n"
            f"    fn(*{docs!r})\n"
            "except ValueError as e:\n"
            "    print(str(e)); sys.exit(0)\n"
            "print('no error')\n")
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.strip() == "Validation error: " + message


@pytest.mark.parametrize("counts", [(2**39, 2**39), (2**39, 2**39 + 2**21), (2**40 // 3, 2**40 // 3 + 2**20)])
def test_arms_of_2_to_the_40_stay_accurate(counts):
    """At 2^40 subjects per arm both posteriors are normal to about 1e-6 (skewness
    ~ n^-1/2): P(p_t - p_c > 0) and the interval ends agree with the normal limit."""
    n = 2**40
    spec = bb_spec(replicates=None, looks=[(n, n)])
    r = run(BB, "analyze_json", spec, bb_obs(c=counts[0], t=counts[1]))["posterior"]
    # Moments of Beta(1 + s, 1 + n - s) by formula (scipy's beta is not exact at these shapes).
    means, sds = [], []
    for s in counts:
        a, b = 1.0 + s, 1.0 + n - s
        means.append(a / (a + b))
        sds.append(math.sqrt(a * b / ((a + b) ** 2 * (a + b + 1))))
    p = r["effect_difference"]["posterior_probability_gt_margin"]
    assert p == pytest.approx(stats.norm.sf(0.0, means[1] - means[0], math.hypot(*sds)), abs=1e-5)
    # The interval ends within 1e-3 of a posterior sd of the normal quantiles.
    ci = stats.norm.ppf([0.025, 0.975], means[0], sds[0])
    assert [r["control"]["ci_lower"], r["control"]["ci_upper"]] == pytest.approx(ci, abs=1e-3 * sds[0])
