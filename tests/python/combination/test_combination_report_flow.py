"""Reports written by the study and campaign runs are read unchanged by the condensing and parity steps."""
import json

import korvalis._core as core
from test_combination_studies import SCENARIOS_JSON, SPEC_JSON


def test_a_run_campaign_goes_through_the_whole_chain():
    campaign = core.measurement_combine_calibration_campaign_json(SPEC_JSON, SCENARIOS_JSON, n_toys=4, seeds=[1, 2])
    summary = core.measurement_combine_calibration_campaign_summary_json(campaign)
    brief = core.measurement_combine_calibration_campaign_brief_json([("x", summary), ("y", summary)])
    family = core.measurement_combine_calibration_campaign_family_report_json([("f", brief), ("g", brief)])
    assert json.loads(family)["schema_version"].endswith("family_report_v0")
    assert "`mu`" in core.measurement_combine_calibration_campaign_summary_markdown(summary)


def test_parity_of_two_run_studies_of_one_solver_is_tight():
    lhs = core.measurement_combine_scenario_study_json(SPEC_JSON, SCENARIOS_JSON, solver="numerical-paper")
    parity = json.loads(core.measurement_combine_solver_parity_scenario_study_reports_json(
        lhs, lhs, lhs_solver="numerical-paper", rhs_solver="numerical-paper"))
    rows = [parity["baseline"], *parity["scenarios"]]
    gaps = [v for row in rows for key, v in row.items() if key.endswith("_diff")]
    assert len(rows) == 3 and len(gaps) == 15 and all(g == 0.0 for g in gaps)


def test_parity_of_two_run_campaigns():
    a = core.measurement_combine_calibration_campaign_json(SPEC_JSON, SCENARIOS_JSON, n_toys=4, seeds=[1],
                                                           solver="numerical-paper")
    b = core.measurement_combine_calibration_campaign_json(SPEC_JSON, SCENARIOS_JSON, n_toys=4, seeds=[1],
                                                           solver="analytic-perturbative")
    parity = json.loads(core.measurement_combine_solver_parity_calibration_campaign_reports_json(a, b))
    assert parity["lhs_solver"] == "numerical-paper" and parity["rhs_solver"] == "analytic-perturbative"
    assert [s["name"] for s in parity["scenarios"]] == ["a_only", "both"]
