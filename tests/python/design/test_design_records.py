"""Design documents: reading rules and messages, prior-sensitivity campaigns, the design
report and its Markdown (every number checked against Python's own '.3f' formatting)."""
import json

import pytest

import korvalis._core as core
from design_support import BB, NN, bb_obs, bb_spec, call, campaign, edited, nn_obs, nn_spec, run

SPEC_KEYS = "`schema_version`, `design_id`, `control_prior`, `treatment_prior`, `looks`, `decision_rules`, " \
            "`analysis`, `simulation`"


def read_error(text, family=BB, observed=None):
    observed = observed or json.dumps(bb_obs() if family == BB else nn_obs())
    with pytest.raises(ValueError) as err:
        getattr(core, f"{family}_design_analyze_json")(text, observed)
    message = str(err.value)
    assert message.startswith("Invalid JSON: ")
    return message[len("Invalid JSON: "):]


def spec_text_with(first_member):
    """A specification text whose first member is given; the rest follows on later lines."""
    rest = json.dumps({k: v for k, v in bb_spec().items() if k not in first_member}, indent=1)
    return "{" + json.dumps(first_member)[1:-1] + ",\n" + rest[1:]


def col(prefix):
    return f"at line 1 column {len(prefix.encode())}"


def test_nested_record_messages_and_positions():
    text = '{"control_prior": {"alpha": 2}'
    assert read_error(text + "}") == "missing field `beta` " + col(text)
    text = '{"control_prior": {"alpha": 2, "gamma"'
    assert read_error(text + ': 1}}') == "unknown field `gamma`, expected `alpha` or `beta` " + col(text)
    text = '{"control_prior": {"alpha": 2, "alpha"'
    assert read_error(text + ': [[[}}') == "duplicate field `alpha` " + col(text)
    text = '{"control_prior": [2]'
    assert read_error(text + "}") == "invalid length 1, expected struct BetaPrior with 2 elements " + col(text)
    assert read_error('{"control_prior": [2, 3, 4]}').startswith("trailing characters at line 1 column ")
    text = '{"control_prior": "x"'
    assert read_error(text + "}") == 'invalid type: string "x", expected struct BetaPrior ' + col(text)
    text = '{"analysis": []'
    assert read_error(text + "}") == ("invalid length 0, expected struct BetaBinomialAnalysisConfig with 1 element "
                                      + col(text))


def test_specification_level_messages():
    spec = bb_spec()
    spec["Looks"] = spec.pop("looks")
    message = read_error(json.dumps(spec))
    assert message.startswith(f"unknown field `Looks`, expected one of {SPEC_KEYS} at line 1 column ")
    values = list(bb_spec().values())
    assert json.loads(call(BB, "analyze_json", json.dumps(values), bb_obs())) == run(BB, "analyze_json", bb_spec(),
                                                                                      bb_obs())
    text = json.dumps(values[:7])
    assert read_error(text) == "invalid length 7, expected struct BetaBinomialDesignSpec with 8 elements " + col(text)
    assert read_error(json.dumps(bb_spec()).replace('"n_control": 20,', '"n_control": 20.0,')).startswith(
        "invalid type: floating point `20.0`, expected u64 at line 1 column ")
    assert read_error(json.dumps(bb_spec()).replace('"n_replicates": 2000', '"n_replicates": -1')).startswith(
        "invalid value: integer `-1`, expected usize at line 1 column ")
    assert read_error(json.dumps(bb_spec()).replace('"alpha": 1.0', '"alpha": NaN', 1)).startswith("expected value")
    assert read_error(json.dumps(bb_spec()).replace('"alpha": 1.0', '"alpha": 1e400', 1)).startswith(
        "number out of range")
    assert read_error(json.dumps(bb_spec()) + " x").startswith("trailing characters at line 1 column ")
    # White space around the document is fine.
    run(BB, "analyze_json", "\n\t " + json.dumps(bb_spec()) + " \r\n", bb_obs())
    obs_text = '{"look_id": "L1", "control_successes": 1, "control_successes"'
    assert read_error(json.dumps(bb_spec()), observed=obs_text + ': 2}') == (
        "duplicate field `control_successes` " + col(obs_text))


def test_hostile_nesting_never_crashes():
    deep = "[" * 1_000_000 + "]" * 1_000_000
    # Input records refuse the unknown key before its value is read.
    message = read_error(json.dumps(bb_spec())[:-1] + ', "extra": ' + deep + "}")
    assert message.startswith("unknown field `extra`")
    # Result records inside a report skip unknown keys: the skipped value obeys the nesting limit.
    report = json.loads(call(BB, "report_json", bb_spec(replicates=50), bb_obs(), campaign(BB, [])
                             | {"variants": [{"id": "v", "control_prior": {"alpha": 1, "beta": 1},
                                              "treatment_prior": {"alpha": 1, "beta": 1}}]}))
    text = json.dumps(report)
    hostile = text.replace('"current_analysis": {', '"current_analysis": {"extra": ' + deep + ", ", 1)
    with pytest.raises(ValueError, match="^Invalid JSON: recursion limit exceeded at line 1 column "):
        core.beta_binomial_design_report_markdown(hostile)
    shallow = text.replace('"current_analysis": {', '"current_analysis": {"extra": [[{"a": 1}]], ', 1)
    assert core.beta_binomial_design_report_markdown(shallow) == core.beta_binomial_design_report_markdown(text)


def variant_rows(family, spec, obs, variants):
    return run(family, "prior_sensitivity_json", spec, obs, campaign(family, variants))


def test_prior_sensitivity_rows_and_baseline():
    spec = bb_spec(replicates=400)
    out = variant_rows(BB, spec, bb_obs(), [("same", (1, 1), (1, 1)), (" baseline", (4, 6), (6, 4))])
    assert out["schema_version"] == "korvalis_beta_binomial_prior_sensitivity_report_v0"
    assert out["look"] == spec["looks"][0] and out["observed"] == bb_obs()
    assert (out["n_replicates"], out["seed"]) == (400, 7)
    base, same, other = out["variants"]
    assert (base["variant_id"], base["is_baseline"]) == ("baseline", True)
    assert (same["is_baseline"], other["variant_id"]) == (False, " baseline")
    keys = list(base)
    assert keys[2:13] == ["control_prior", "treatment_prior", "posterior_mean", "posterior_probability_gt_margin",
                          "recommended_action", "eventual_success_probability", "eventual_futility_probability",
                          "eventual_no_decision_probability", "expected_total_sample_size",
                          "expected_remaining_sample_size", "future_look_summaries"]
    for k in keys[2:13]:
        assert same[k] == base[k]
    for row in (base, same):
        assert row["posterior_probability_delta_vs_baseline"] == 0.0
        assert row["eventual_success_probability_delta_vs_baseline"] == 0.0
        assert row["expected_total_sample_size_delta_vs_baseline"] == 0.0
    assert other["posterior_probability_delta_vs_baseline"] == (other["posterior_probability_gt_margin"]
                                                                - base["posterior_probability_gt_margin"])
    predictive = run(BB, "posterior_predictive_json", spec, bb_obs())
    assert base["eventual_success_probability"] == predictive["eventual_success_probability"]
    assert base["future_look_summaries"] == predictive["future_look_summaries"]
    # A variant whose own analysis stops carries the no-simulation values.
    stopping = variant_rows(NN, nn_spec(replicates=200), nn_obs("L1", 0.0, 0.3),
                            [("sure", (0.0, 10.0), (3.0, 0.01))])["variants"][1]
    assert stopping["recommended_action"] == "stop_for_success"
    assert stopping["future_look_summaries"] == [] and stopping["eventual_success_probability"] == 1.0


PRIOR = {"alpha": 1.0, "beta": 1.0}


@pytest.mark.parametrize("family,mutate,message", [
    (BB, lambda c: c | {"schema_version": "x"},
     "schema_version must be 'korvalis_beta_binomial_prior_sensitivity_campaign_v0', got 'x'"),
    (BB, lambda c: c | {"variants": []}, "prior sensitivity campaign requires at least one variant"),
    (BB, lambda c: edited(c, ["variants", 0, "id"], " \t"), "prior sensitivity variant id must be non-empty"),
    (BB, lambda c: edited(c, ["variants", 1, "id"], "baseline"), "prior sensitivity variant id 'baseline' is reserved"),
    (BB, lambda c: edited(c, ["variants", 1, "id"], "a"), "duplicate prior sensitivity variant id 'a'"),
    (BB, lambda c: edited(c, ["variants", 1, "control_prior", "alpha"], 0),
     "variant.control_prior.alpha must be finite and > 0"),
    (BB, lambda c: edited(c, ["variants", 1, "treatment_prior", "beta"], -1),
     "variant.treatment_prior.beta must be finite and > 0"),
    (NN, lambda c: edited(c, ["variants", 1, "treatment_prior", "sd"], 0.0),
     "variant.treatment_prior.sd must be finite and > 0"),
])
def test_campaign_checks(family, mutate, message):
    keys = ("alpha", "beta") if family == BB else ("mean", "sd")
    base = campaign(family, [("a", (1, 1), (1, 1)), ("b", (1, 1), (1, 1))])
    spec, obs = (bb_spec(), bb_obs()) if family == BB else (nn_spec(), nn_obs())
    assert keys
    with pytest.raises(ValueError) as err:
        call(family, "prior_sensitivity_json", spec, obs, mutate(base))
    assert str(err.value) == "Validation error: " + message


def test_check_order_of_campaign_and_report():
    bad_campaign = campaign(BB, [])
    # Specification errors come before campaign errors, which come before any projection.
    with pytest.raises(ValueError, match="design_id must be non-empty$"):
        call(BB, "prior_sensitivity_json", edited(bb_spec(), ["design_id"], ""), bb_obs(), bad_campaign)
    with pytest.raises(ValueError, match="requires at least one variant$"):
        call(BB, "report_json", bb_spec(replicates=None), bb_obs("nowhere"), bad_campaign)
    good = campaign(BB, [("v", (1, 1), (2, 2))])
    with pytest.raises(ValueError, match="^Validation error: simulation block is required for beta-binomial "
                                         "posterior predictive forecast$"):
        call(BB, "report_json", bb_spec(replicates=None), bb_obs(), good)
    with pytest.raises(ValueError, match="^Validation error: look_id 'nowhere' was not found in the design$"):
        call(BB, "report_json", bb_spec(), bb_obs("nowhere"), good)
    with pytest.raises(TypeError, match="campaign_json"):
        core.beta_binomial_design_report_json(json.dumps(bb_spec()), json.dumps(bb_obs()), None)


def report_docs(family):
    if family == BB:
        spec = bb_spec(prior_c=(2, 3), replicates=300, margin=0.02,
                       scenarios=(("a|b", 0.3, 0.3), ("alt", 0.0625, 0.5)))
        return spec, bb_obs("L2", 12, 19), campaign(BB, [("same", (2, 3), (1, 1)), ("skeptic", (5, 5), (5, 5))])
    spec = nn_spec(replicates=300, scenarios=(("null", 0.0, 0.0), ("alt", -0.0004, 0.5)))
    return spec, nn_obs("L1", 0.1, 0.45), campaign(NN, [("same", (0.0, 10.0), (0.0, 10.0)), ("tight", (0, 0.1),
                                                                                              (0.2, 0.1))])


@pytest.mark.parametrize("family", [BB, NN])
def test_report_assembly_and_round_trip(family):
    spec, obs, camp = report_docs(family)
    text = call(family, "report_json", spec, obs, camp)
    report = json.loads(text)
    assert list(report) == ["schema_version", "stability", "design_family", "design_spec", "current_analysis",
                            "operating_characteristics", "posterior_predictive", "prior_sensitivity", "provenance"]
    assert report["design_family"] == family
    assert report["current_analysis"] == report["posterior_predictive"]["current_analysis"]
    assert report["operating_characteristics"] == run(family, "operating_characteristics_json", spec)
    assert report["posterior_predictive"] == run(family, "posterior_predictive_json", spec, obs)
    assert report["prior_sensitivity"] == run(family, "prior_sensitivity_json", spec, obs, camp)
    base = report["prior_sensitivity"]["variants"][0]
    for key in ("eventual_success_probability", "expected_total_sample_size", "future_look_summaries"):
        assert base[key] == report["posterior_predictive"][key]
    prov = report["provenance"]
    assert prov == {
        "software_name": "korvalis", "software_version": core.__version__,
        "design_schema_version": f"korvalis_{family}_design_v0",
        "analysis_schema_version": f"korvalis_{family}_design_analysis_v0",
        "operating_characteristics_schema_version": f"korvalis_{family}_operating_characteristics_v0",
        "posterior_predictive_schema_version": f"korvalis_{family}_posterior_predictive_v0",
        "prior_sensitivity_campaign_schema_version": f"korvalis_{family}_prior_sensitivity_campaign_v0",
        "prior_sensitivity_report_schema_version": f"korvalis_{family}_prior_sensitivity_report_v0",
        "simulation_seed": spec["simulation"]["seed"], "n_replicates": 300}
    # Floats written back with a point; the embedded specification reads as the input.
    assert '"alpha": 2.0' in text or family == NN
    again = call(family, "report_json", json.dumps(report["design_spec"]), obs, camp)
    assert again == text
    assert call(family, "report_json", spec, obs, camp) == text


def fx(v):
    return format(v, ".3f")


def sfx(v):
    return format(v, "+.3f")


def expected_markdown(family, r):
    spec, ca, pp, prov = r["design_spec"], r["current_analysis"], r["posterior_predictive"], r["provenance"]
    lines = ["# Bayesian Trial Design Report", "", f"- Family: {family}", f"- Design ID: {ca['design_id']}",
             f"- Stability: {r['stability']}", f"- Software: {prov['software_name']} {prov['software_version']}",
             f"- Simulation: {prov['n_replicates']} replicates, seed {prov['simulation_seed']}", "", "## Provenance", "",
             f"- Report schema: {r['schema_version']}", f"- Design schema: {prov['design_schema_version']}",
             f"- Analysis schema: {prov['analysis_schema_version']}",
             f"- Operating characteristics schema: {prov['operating_characteristics_schema_version']}",
             f"- Posterior predictive schema: {prov['posterior_predictive_schema_version']}",
             f"- Prior sensitivity campaign schema: {prov['prior_sensitivity_campaign_schema_version']}",
             f"- Prior sensitivity report schema: {prov['prior_sensitivity_report_schema_version']}", "",
             "## Design Spec", "", "### Priors", ""]
    level = fx(spec["analysis"]["credible_interval_level"])
    if family == BB:
        lines += ["| Arm | Prior | Prior mean |", "| --- | --- | ---: |"]
        for arm, p in (("Control", spec["control_prior"]), ("Treatment", spec["treatment_prior"])):
            lines.append(f"| {arm} | Beta({fx(p['alpha'])}, {fx(p['beta'])}) | {fx(p['alpha'] / (p['alpha'] + p['beta']))} |")
        lines.append("")
    else:
        lines += ["| Arm | Prior |", "| --- | --- |"]
        for arm, p in (("Control", spec["control_prior"]), ("Treatment", spec["treatment_prior"])):
            lines.append(f"| {arm} | Normal(mean={fx(p['mean'])}, sd={fx(p['sd'])}) |")
        lk = spec["likelihood"]
        lines += ["", "### Likelihood", "", "| Control known sd | Treatment known sd | Credible interval level |",
                  "| ---: | ---: | ---: |",
                  f"| {fx(lk['known_sd_control'])} | {fx(lk['known_sd_treatment'])} | {level} |", ""]
    lines += ["### Looks", "", "| Look | N control | N treatment |", "| --- | ---: | ---: |"]
    lines += [f"| {lk['id']} | {lk['n_control']} | {lk['n_treatment']} |" for lk in spec["looks"]]
    lines += ["", "### Decision Criteria", ""]
    rules = spec["decision_rules"]
    if family == BB:
        lines += ["| Rule | Posterior threshold | Margin | Credible interval level |", "| --- | ---: | ---: | ---: |"]
        for name in ("success", "futility"):
            rule = rules[name]
            lines.append(f"| {name.title()} | {fx(rule['posterior_probability_threshold'])} | "
                         f"{fx(rule['treatment_effect_margin'])} | {level} |")
    else:
        lines += ["| Rule | Posterior threshold | Margin |", "| --- | ---: | ---: |"]
        for name in ("success", "futility"):
            rule = rules[name]
            lines.append(f"| {name.title()} | {fx(rule['posterior_probability_threshold'])} | "
                         f"{fx(rule['treatment_effect_margin'])} |")
    scen = r["operating_characteristics"]["scenarios"]
    lines += ["", "### Simulation Scenarios", ""]
    if family == BB:
        lines += ["| Scenario | Control rate | Treatment rate |", "| --- | ---: | ---: |"]
        lines += [f"| {s['scenario_id']} | {fx(s['p_control'])} | {fx(s['p_treatment'])} |" for s in scen]
    else:
        lines += ["| Scenario | Control mean | Treatment mean |", "| --- | ---: | ---: |"]
        lines += [f"| {s['scenario_id']} | {fx(s['mean_control'])} | {fx(s['mean_treatment'])} |" for s in scen]
    look, obs = ca["look"], ca["observed"]
    lines += ["", "## Current Analysis", "",
              f"- Look: {look['id']} (N control = {look['n_control']}, N treatment = {look['n_treatment']})"]
    if family == BB:
        lines.append(f"- Observed successes: control = {obs['control_successes']}, "
                     f"treatment = {obs['treatment_successes']}")
    else:
        lines.append(f"- Observed means: control = {fx(obs['control_sample_mean'])}, "
                     f"treatment = {fx(obs['treatment_sample_mean'])}")
    lines += [f"- Recommended action: {ca['decision']['recommended_action']}",
              f"- Posterior mean treatment effect: {fx(ca['posterior']['effect_difference']['posterior_mean'])}",
              f"- Posterior Pr(effect > margin): {fx(ca['decision']['posterior_probability_gt_margin'])}",
              "", "## Operating Characteristics", "",
              "| Scenario | Success | Futility | No decision | Expected total N |", "| --- | ---: | ---: | ---: | ---: |"]
    lines += [f"| {s['scenario_id']} | {fx(s['success_rate'])} | {fx(s['futility_rate'])} | "
              f"{fx(s['no_decision_rate'])} | {fx(s['expected_total_sample_size'])} |" for s in scen]
    lines += ["", "## Posterior Predictive Forecast", "",
              "| Eventual success | Eventual futility | Eventual no decision | Expected total N | Expected remaining N |",
              "| ---: | ---: | ---: | ---: | ---: |",
              f"| {fx(pp['eventual_success_probability'])} | {fx(pp['eventual_futility_probability'])} | "
              f"{fx(pp['eventual_no_decision_probability'])} | {fx(pp['expected_total_sample_size'])} | "
              f"{fx(pp['expected_remaining_sample_size'])} |", "", "### Future Looks", ""]
    if pp["future_look_summaries"]:
        lines += ["| Future look | Stop | Success | Futility |", "| --- | ---: | ---: | ---: |"]
        lines += [f"| {f['look_id']} | {fx(f['conditional_stop_probability'])} | "
                  f"{fx(f['conditional_success_probability'])} | {fx(f['conditional_futility_probability'])} |"
                  for f in pp["future_look_summaries"]]
    else:
        lines.append("_No future looks remain._")
    lines += ["", "## Prior Sensitivity", "",
              "| Variant | Baseline | Action | Posterior Pr(effect > margin) | Delta vs baseline | Eventual success | "
              "Delta vs baseline | Expected total N | Delta vs baseline |",
              "| --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for v in r["prior_sensitivity"]["variants"]:
        lines.append(f"| {v['variant_id']} | {'yes' if v['is_baseline'] else 'no'} | {v['recommended_action']} | "
                     f"{fx(v['posterior_probability_gt_margin'])} | {sfx(v['posterior_probability_delta_vs_baseline'])} | "
                     f"{fx(v['eventual_success_probability'])} | "
                     f"{sfx(v['eventual_success_probability_delta_vs_baseline'])} | "
                     f"{fx(v['expected_total_sample_size'])} | {sfx(v['expected_total_sample_size_delta_vs_baseline'])} |")
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("family", [BB, NN])
def test_markdown_matches_the_layout_with_python_formatting(family):
    spec, obs, camp = report_docs(family)
    text = call(family, "report_json", spec, obs, camp)
    report = json.loads(text)
    render = getattr(core, f"{family}_design_report_markdown")
    md = render(text)
    assert md == expected_markdown(family, report)
    assert render(report_json=text) == md
    # Values at the rounding edges, a '|' inside an id, another design id and family text.
    edge = json.loads(text)
    edge["design_family"] = "anything"
    edge["current_analysis"]["design_id"] = "other|id"
    edge["posterior_predictive"]["future_look_summaries"] = []
    edge["prior_sensitivity"]["variants"][1]["posterior_probability_delta_vs_baseline"] = -0.0004
    edge["prior_sensitivity"]["variants"][1]["expected_total_sample_size_delta_vs_baseline"] = 0.0625
    edge["operating_characteristics"]["scenarios"] = []
    md = render(json.dumps(edge))
    assert md == expected_markdown(family, edge)
    assert "| -0.000 |" in md and "| +0.062 |" in md and "_No future looks remain._\n\n## Prior" in md
    assert "- Design ID: other|id\n" in md


@pytest.mark.parametrize("family", [BB, NN])
def test_markdown_refusals(family):
    spec, obs, camp = report_docs(family)
    text = call(family, "report_json", spec, obs, camp)
    render = getattr(core, f"{family}_design_report_markdown")
    report = json.loads(text)
    with pytest.raises(ValueError) as err:
        render(json.dumps(report | {"schema_version": "x"}))
    assert str(err.value) == (f"Validation error: schema_version must be 'korvalis_{family}_design_report_v0', "
                              "got 'x'")
    with pytest.raises(ValueError, match="^Validation error: success threshold must be strictly greater"):
        bad = edited(report, ["design_spec", "decision_rules", "futility", "posterior_probability_threshold"], 0.99)
        render(json.dumps(bad))
    with pytest.raises(ValueError, match="^Invalid JSON: unknown field `extra`, expected one of `schema_version`"):
        render(json.dumps(report | {"extra": 1}))
    with pytest.raises(ValueError, match="^Invalid JSON: trailing characters at line"):
        render(text + "}")
    with pytest.raises(TypeError, match="report_json"):
        render(42)
    other = NN if family == BB else BB
    with pytest.raises(ValueError):
        getattr(core, f"{other}_design_report_markdown")(text)


def test_markdown_reads_a_report_holding_non_finite_values():
    """A report whose posterior mean is null (a NaN written by a report of another build, or
    edited): its own Markdown function reads it back, shown as NaN. A control mean of 1e306
    over 1000 subjects, which overflows the posterior mean, is refused before any report."""
    spec = nn_spec(looks=[(1000, 1000)], replicates=20)
    docs = (spec, nn_obs(c=1e306, t=0.0), campaign(NN, [("v", (0.0, 1.0), (0.0, 1.0))]))
    with pytest.raises(ValueError, match="^Validation error: look 'L1' control_sample_mean 1e306 times n_control"):
        call(NN, "report_json", *docs)
    report = json.loads(call(NN, "report_json", spec, nn_obs(c=3.0, t=0.0), *docs[2:]))
    report = edited(report, ["current_analysis", "posterior", "effect_difference", "posterior_mean"], None)
    text = json.dumps(report)
    md = core.normal_normal_design_report_markdown(text)
    assert "- Posterior mean treatment effect: NaN\n" in md
    assert "- Posterior Pr(effect > margin): 0.000\n" in md
    # A null where the record holds a count or a text stays refused.
    with pytest.raises(ValueError, match="^Invalid JSON: invalid type: null, expected"):
        core.normal_normal_design_report_markdown(json.dumps(edited(report, ["design_spec", "design_id"], None)))
