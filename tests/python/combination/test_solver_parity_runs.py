"""Solver parity of a scenario study or a calibration campaign run under two solvers.

Oracle: the comparison of two reports produced separately by the study and campaign runs
(its gaps are checked against plain-Python formulas in test_solver_parity_reports); running
and comparing in one call must give the same bytes. One solver on both sides gives exact
zeros, so every digest label is "tight".
"""

import json

import pytest

import korvalis._core as core
from test_combination_studies import SCENARIOS_JSON, SPEC, SPEC_JSON

UNKNOWN = "'. Use 'numerical', 'numerical-paper', 'analytic-perturbative', or 'auto'."
CAMPAIGN_KW = dict(n_toys=4, seeds=[1, 2])


def scenario_pair(lhs, rhs, level=0.68):
    a = core.measurement_combine_scenario_study_json(SPEC_JSON, SCENARIOS_JSON, ci_level=level, solver=lhs)
    b = core.measurement_combine_scenario_study_json(SPEC_JSON, SCENARIOS_JSON, ci_level=level, solver=rhs)
    return core.measurement_combine_solver_parity_scenario_study_reports_json(a, b, lhs_solver=lhs, rhs_solver=rhs)


def campaign_pair(lhs, rhs):
    a = core.measurement_combine_calibration_campaign_json(SPEC_JSON, SCENARIOS_JSON, solver=lhs, **CAMPAIGN_KW)
    b = core.measurement_combine_calibration_campaign_json(SPEC_JSON, SCENARIOS_JSON, solver=rhs, **CAMPAIGN_KW)
    return core.measurement_combine_solver_parity_calibration_campaign_reports_json(a, b, lhs_solver=lhs,
                                                                                   rhs_solver=rhs)


@pytest.mark.parametrize("lhs,rhs", [("numerical-paper", "analytic-perturbative"), ("numerical", "auto"),
                                     ("analytic-perturbative", "numerical")])
def test_run_and_compare_equals_comparing_stored_reports(lhs, rhs):
    run = core.measurement_combine_solver_parity_scenario_study_json(SPEC_JSON, SCENARIOS_JSON, ci_level=0.9,
                                                                    lhs_solver=lhs, rhs_solver=rhs)
    assert run == scenario_pair(lhs, rhs, level=0.9)
    run = core.measurement_combine_solver_parity_calibration_campaign_json(
        SPEC_JSON, SCENARIOS_JSON, lhs_solver=lhs, rhs_solver=rhs, **CAMPAIGN_KW)
    assert run == campaign_pair(lhs, rhs)
    report = json.loads(run)
    assert (report["lhs_solver"], report["rhs_solver"]) == (lhs, rhs)
    assert report["seeds"] == [1, 2] and report["n_toys"] == 4


def test_defaults_compare_numerical_paper_with_analytic_perturbative():
    report = core.measurement_combine_solver_parity_scenario_study_json(SPEC_JSON, SCENARIOS_JSON)
    assert report == scenario_pair("numerical-paper", "analytic-perturbative")
    parsed = json.loads(report)
    assert (parsed["lhs_solver"], parsed["rhs_solver"], parsed["ci_level"]) == \
        ("numerical-paper", "analytic-perturbative", 0.68)
    assert report.startswith("{") and report.endswith("}")
    # Two solvers really differ here, so the identity above is not one of zeros.
    assert parsed["baseline"]["lhs_optimizer_method"] != parsed["baseline"]["rhs_optimizer_method"]


@pytest.mark.parametrize("solver", ["numerical", "numerical-paper", "analytic-perturbative", "auto"])
def test_one_solver_on_both_sides_is_tight(solver):
    scenario = core.measurement_combine_solver_parity_scenario_study_json(
        SPEC_JSON, SCENARIOS_JSON, lhs_solver=solver, rhs_solver=solver)
    report = json.loads(scenario)
    rows = [report["baseline"], *report["scenarios"]]
    gaps = [v for row in rows for key, v in row.items() if key.endswith("_diff")]
    assert len(rows) == 3 and len(gaps) == 15 and all(g == 0.0 for g in gaps)
    agg = report["aggregate"]
    assert (agg["max_mu_abs_diff_scenario"], agg["max_sigma_rel_diff_scenario"],
            agg["max_q_star_abs_diff_scenario"]) == ("baseline",) * 3
    assert all(e["same_supported_systematics"] for e in report["scenarios"])
    digest = json.loads(core.measurement_combine_solver_parity_scenario_study_summary_json(scenario))
    assert [e["label"] for e in digest["scenarios"]] == ["tight", "tight"]

    campaign = core.measurement_combine_solver_parity_calibration_campaign_json(
        SPEC_JSON, SCENARIOS_JSON, lhs_solver=solver, rhs_solver=solver, **CAMPAIGN_KW)
    report = json.loads(campaign)
    gaps = [v for row in [report["baseline"], *report["scenarios"]] for key, v in row.items() if key.endswith("_diff")]
    assert len(gaps) == 5 + 2 * 7 and all(g == 0.0 for g in gaps)
    agg = report["aggregate"]
    assert agg["max_calibration_ratio_center_abs_diff_scenario"] == ""
    assert agg["max_fit_sigma_rel_diff_scenario"] == "baseline"
    digest = json.loads(core.measurement_combine_solver_parity_calibration_campaign_summary_json(campaign))
    assert [e["label"] for e in digest["scenarios"]] == ["tight", "tight"]


RUNS = {
    "scenario": core.measurement_combine_solver_parity_scenario_study_json,
    "campaign": lambda spec, study, **kw: core.measurement_combine_solver_parity_calibration_campaign_json(
        spec, study, **CAMPAIGN_KW, **kw),
}
NO_UNCERTAIN_SIZE = json.dumps({**SPEC, "systematics": [{**s, "error_on_error": 0.0} for s in SPEC["systematics"]]})


@pytest.mark.parametrize("family", sorted(RUNS))
@pytest.mark.parametrize("spec,study,kw,message", [
    (SPEC_JSON, SCENARIOS_JSON, dict(lhs_solver="Auto"), "Unknown solver 'Auto" + UNKNOWN),
    (SPEC_JSON, SCENARIOS_JSON, dict(rhs_solver=" auto"), "Unknown solver ' auto" + UNKNOWN),
    (SPEC_JSON, SCENARIOS_JSON, dict(lhs_solver=""), "Unknown solver '" + UNKNOWN),
    (SPEC_JSON, SCENARIOS_JSON, dict(lhs_solver="x", rhs_solver="y"), "Unknown solver 'x" + UNKNOWN),
    (NO_UNCERTAIN_SIZE, SCENARIOS_JSON, dict(rhs_solver="paper"), "Unknown solver 'paper" + UNKNOWN),
    ("{", SCENARIOS_JSON, dict(rhs_solver="bad"), "Invalid measurement-combination JSON: "),
    (SPEC_JSON, "[1", dict(lhs_solver="bad"), "Invalid scenario-study JSON: "),
    (SPEC_JSON, SCENARIOS_JSON, dict(ci_level=1), "Validation error: ci_level must satisfy 0 < ci_level < 1, got="),
    (SPEC_JSON, SCENARIOS_JSON, dict(ci_level=float("nan")), "Validation error: ci_level must satisfy"),
])
def test_faults_are_reported_in_order(family, spec, study, kw, message):
    with pytest.raises(ValueError) as err:
        RUNS[family](spec, study, **kw)
    assert str(err.value).startswith(message), str(err.value)


def test_a_failing_study_passes_its_error_through():
    bad = json.dumps({"schema_version": "korvalis_measurement_combination_scenarios_v0",
                      "scenarios": [{"name": "x", "error_on_error": [{"systematic": "nope", "value": 0.5}]}]})
    with pytest.raises(ValueError) as direct:
        core.measurement_combine_scenario_study_json(SPEC_JSON, bad, solver="numerical-paper")
    for run in RUNS.values():
        with pytest.raises(ValueError) as parity:
            run(SPEC_JSON, bad)
        assert str(parity.value) == str(direct.value)


def test_argument_faults():
    run = core.measurement_combine_solver_parity_calibration_campaign_json
    with pytest.raises(TypeError, match="^argument 'ci_level'"):
        core.measurement_combine_solver_parity_scenario_study_json(SPEC_JSON, SCENARIOS_JSON, ci_level="0.9")
    with pytest.raises(TypeError, match="spec_json"):
        core.measurement_combine_solver_parity_scenario_study_json(SPEC_JSON.encode(), SCENARIOS_JSON)
    with pytest.raises(TypeError):
        core.measurement_combine_solver_parity_scenario_study_json(SPEC_JSON, SCENARIOS_JSON, 0.9)
    with pytest.raises(TypeError, match="^argument 'seeds'"):
        run(SPEC_JSON, SCENARIOS_JSON, seeds="12")
    with pytest.raises(OverflowError):
        run(SPEC_JSON, SCENARIOS_JSON, n_toys=-1)
    with pytest.raises(TypeError, match="^argument 'lhs_solver'"):
        run(SPEC_JSON, SCENARIOS_JSON, lhs_solver=None)
    # A tuple of seeds is a list of seeds in its order.
    assert run(SPEC_JSON, SCENARIOS_JSON, n_toys=2, seeds=(2, 1)) == \
        run(SPEC_JSON, SCENARIOS_JSON, n_toys=2, seeds=[2, 1])
