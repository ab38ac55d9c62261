"""Solver parity from stored reports: two scenario-study reports or two campaign reports
compared, the parity report condensed into a ranked digest, and all four Markdown texts.

Oracles: the gap formulas written out in plain Python (absolute differences, the relative
sigma gap over the larger magnitude floored at 1e-12), the ranking of test_campaign_chain
(IEEE 754 total order from the packed bits, then name bytes), and Markdown goldens written by
hand from the document rules.
"""

import copy
import json
import math
import pathlib
import random

import pytest

import korvalis as K
from test_campaign_chain import dec, enc, ranks, same_float

HERE = pathlib.Path(__file__).parent / "solver_parity"
NAN = float("nan")
INF = float("inf")

SCENARIO_PARITY = "korvalis_measurement_combination_scenario_study_solver_parity_v0"
SCENARIO_DIGEST = "korvalis_measurement_combination_scenario_study_solver_parity_digest_v0"
CAMPAIGN_PARITY = "korvalis_measurement_combination_calibration_campaign_solver_parity_v0"
CAMPAIGN_DIGEST = "korvalis_measurement_combination_calibration_campaign_solver_parity_digest_v0"


def load(name):
    return (HERE / name).read_text()


def fit_gaps(l, r):
    """The pair comparison of two fits, as the document rules give it."""
    ls, rs = l["confidence_interval"]["sigma"], r["confidence_interval"]["sigma"]
    big = max(abs(ls), abs(rs)) if not (math.isnan(ls) or math.isnan(rs)) else (abs(rs) if math.isnan(ls) else abs(ls))
    scale = big if big > 1e-12 else 1e-12
    lq, rq = l["diagnostics"]["bartlett"].get("q_star"), r["diagnostics"]["bartlett"].get("q_star")
    return {"mu": abs(l["mu_hat"] - r["mu_hat"]), "sigma_abs": abs(ls - rs), "sigma_rel": abs(ls - rs) / scale,
            "chi2": abs(l["goodness_of_fit"]["chi2"] - r["goodness_of_fit"]["chi2"]),
            "q": abs(lq - rq) if lq is not None and rq is not None else None}


def scenario_parity():
    return K.measurement_combine_solver_parity_scenario_study_reports_json(
        load("scenario_study_lhs.json"), load("scenario_study_rhs.json"))


def campaign_parity():
    return K.measurement_combine_solver_parity_calibration_campaign_reports_json(
        load("campaign_lhs.json"), load("campaign_rhs.json"))


# --------------------------------------------------------------------------------------
# Goldens.

def test_scenario_study_goldens():
    report = scenario_parity()
    digest = K.measurement_combine_solver_parity_scenario_study_summary_json(report)
    produced = {"scenario_parity.json": report, "scenario_parity_digest.json": digest,
                "scenario_parity.md": K.measurement_combine_solver_parity_scenario_study_markdown(report),
                "scenario_parity_digest.md": K.measurement_combine_solver_parity_scenario_study_summary_markdown(digest)}
    for name, text in produced.items():
        assert text == load(name), name

    lhs, rhs, got = json.loads(load("scenario_study_lhs.json")), json.loads(load("scenario_study_rhs.json")), \
        json.loads(report)
    pairs = [(lhs["baseline"], rhs["baseline"], got["baseline"])] + [
        (a["result"], b["result"], e) for a, b, e in zip(lhs["scenarios"], rhs["scenarios"], got["scenarios"])]
    for l, r, e in pairs:
        want = fit_gaps(l, r)
        assert same_float(e.get("mu_abs_diff"), want["mu"]) and same_float(e["sigma_rel_diff"], want["sigma_rel"])
        assert same_float(e["chi2_abs_diff"], want["chi2"]) and same_float(e["sigma_abs_diff"], want["sigma_abs"])
        assert (e["q_star_abs_diff"] is None) == (want["q"] is None)
    # Maxima start from the baseline and keep the earlier holder: b ties c on mu and keeps it.
    agg = got["aggregate"]
    assert (agg["max_mu_abs_diff_scenario"], agg["max_sigma_rel_diff_scenario"], agg["max_q_star_abs_diff_scenario"]) \
        == ("b", "c", "d")
    assert agg["all_scenarios_converged"] is False  # c's right-hand fit did not converge
    assert got["scenarios"][1]["assignments"] == lhs["scenarios"][1]["assignments"]  # rhs assignments not read


def test_campaign_goldens():
    report = campaign_parity()
    digest = K.measurement_combine_solver_parity_calibration_campaign_summary_json(report)
    produced = {"campaign_parity.json": report, "campaign_parity_digest.json": digest,
                "campaign_parity.md": K.measurement_combine_solver_parity_calibration_campaign_markdown(report),
                "campaign_parity_digest.md":
                    K.measurement_combine_solver_parity_calibration_campaign_summary_markdown(digest)}
    for name, text in produced.items():
        assert text == load(name), name
    got, d = json.loads(report), json.loads(digest)
    # Gaps 0.1, 0.3, 0.3 for a, b, c give fit ranks 3, 1, 2; c's toy methods differ only in case.
    assert [e["fit_gap_rank"] for e in d["scenarios"]] == [3, 1, 2]
    assert [e["label"] for e in d["scenarios"]] == ["tight", "dominant-fit-gap", "toy-method-mismatch"]
    assert (d["dominant_fit_gap_scenario"], d["dominant_calibration_gap_scenario"]) == ("b", "c")
    lhs, rhs = json.loads(load("campaign_lhs.json")), json.loads(load("campaign_rhs.json"))
    for a, b, e in zip(lhs["scenarios"], rhs["scenarios"], got["scenarios"]):
        ca, cb = a["calibration"], b["calibration"]
        centre = abs((ca["min_mean_sigma_star_to_sigma_ratio"] + ca["max_mean_sigma_star_to_sigma_ratio"]) * 0.5
                     - (cb["min_mean_sigma_star_to_sigma_ratio"] + cb["max_mean_sigma_star_to_sigma_ratio"]) * 0.5)
        assert same_float(e["mean_sigma_star_to_sigma_ratio_center_abs_diff"], centre)
        assert same_float(e["fit_sigma_rel_diff"], fit_gaps(a["fit"], b["fit"])["sigma_rel"])


@pytest.mark.parametrize("family", ["scenario", "campaign"])
def test_same_solver_on_both_sides_is_tight(family):
    if family == "scenario":
        text = load("scenario_study_lhs.json")
        doc = json.loads(text)
        for s in doc["scenarios"]:  # make both flags agree so that only gaps could move a label
            s["comparison"]["all_perturbative_within_threshold"] = True
        text = json.dumps(doc)
        report = json.loads(K.measurement_combine_solver_parity_scenario_study_reports_json(text, text))
        digest = json.loads(K.measurement_combine_solver_parity_scenario_study_summary_json(json.dumps(report)))
        gaps = ["mu_abs_diff", "sigma_abs_diff", "sigma_rel_diff", "chi2_abs_diff"]
    else:
        text = load("campaign_lhs.json")
        report = json.loads(K.measurement_combine_solver_parity_calibration_campaign_reports_json(text, text))
        digest = json.loads(K.measurement_combine_solver_parity_calibration_campaign_summary_json(json.dumps(report)))
        gaps = ["fit_mu_abs_diff", "fit_sigma_abs_diff", "fit_sigma_rel_diff",
                "mean_sigma_star_to_sigma_ratio_center_abs_diff", "sigma_star_ge_sigma_fraction_abs_diff"]
    for e in report["scenarios"]:
        assert all(e[g] == 0.0 for g in gaps)
    assert all(e["label"] == "tight" for e in digest["scenarios"])
    holders = [v for k, v in report["aggregate"].items() if k.endswith("_scenario")]
    assert set(holders) <= {"baseline", ""}


# --------------------------------------------------------------------------------------
# Digest ranks and labels against the oracle.

POOL = [0.0, -0.0, 0.1, 0.3, 0.3, 1.0, NAN, INF, None]


def random_entries(rng, n):
    names = ["a", "b", "c", "ab", "B", "baseline"]
    return [(rng.choice(names), rng.choice(POOL), rng.choice(POOL), rng.choice(POOL), rng.random() < 0.8,
             rng.random() < 0.8) for _ in range(n)]


@pytest.mark.parametrize("seed", range(30))
def test_scenario_digest_equals_the_oracle(seed):
    rng = random.Random(seed)
    rows = random_entries(rng, rng.randint(1, 7))
    num = lambda v: 0.0 if v is None else v  # noqa: E731
    report = json.loads(scenario_parity())
    template = report["scenarios"][0]
    report["scenarios"] = []
    for name, mu, sig, q, same, pert in rows:
        e = dict(template, name=name, mu_abs_diff=enc(num(mu)), sigma_rel_diff=enc(num(sig)), q_star_abs_diff=enc(q),
                 same_supported_systematics=same, lhs_all_perturbative_within_threshold=pert)
        report["scenarios"].append(e)
    dominant = [rng.choice(["a", "b", "baseline"]) for _ in range(3)]
    agg = report["aggregate"]
    agg["max_mu_abs_diff_scenario"], agg["max_sigma_rel_diff_scenario"], agg["max_q_star_abs_diff_scenario"] = dominant
    d = json.loads(K.measurement_combine_solver_parity_scenario_study_summary_json(json.dumps(report)))
    want_mu = ranks([(r[0], num(r[1])) for r in rows])
    want_sig = ranks([(r[0], num(r[2])) for r in rows])
    want_q = ranks([(r[0], num(r[3])) for r in rows])  # a none q* ranks as 0
    for row, entry, rm, rs, rq in zip(rows, d["scenarios"], want_mu, want_sig, want_q):
        name, _, _, q, same, pert = row
        label = ("supported-systematics-mismatch" if not same else "perturbative-overlap-failure" if not pert
                 else "dominant-gap" if name in dominant else "tight")
        assert (entry["mu_gap_rank"], entry["sigma_gap_rank"], entry["q_star_gap_rank"], entry["label"]) == \
            (rm, rs, rq, label)
        assert (entry["q_star_abs_diff"] is None) == (q is None)


@pytest.mark.parametrize("seed", range(30))
def test_campaign_digest_equals_the_oracle(seed):
    rng = random.Random(100 + seed)
    rows = random_entries(rng, rng.randint(1, 7))
    num = lambda v: 0.0 if v is None else v  # noqa: E731
    report = json.loads(campaign_parity())
    template = report["scenarios"][0]
    report["scenarios"] = []
    for name, fit, cal, q, same, _ in rows:
        report["scenarios"].append(dict(template, name=name, fit_sigma_rel_diff=enc(num(fit)),
                                        mean_sigma_star_to_sigma_ratio_center_abs_diff=enc(num(cal)),
                                        fit_q_star_abs_diff=enc(q),
                                        rhs_toy_generation_method="gaussian" if same else "GAUSSIAN"))
    fit_lead, cal_lead = rng.choice(["a", "b", "baseline"]), rng.choice(["a", "c", ""])
    report["aggregate"]["max_fit_sigma_rel_diff_scenario"] = fit_lead
    report["aggregate"]["max_calibration_ratio_center_abs_diff_scenario"] = cal_lead
    d = json.loads(K.measurement_combine_solver_parity_calibration_campaign_summary_json(json.dumps(report)))
    want_fit = ranks([(r[0], num(r[1])) for r in rows])
    want_cal = ranks([(r[0], num(r[2])) for r in rows])
    for row, entry, rf, rc in zip(rows, d["scenarios"], want_fit, want_cal):
        name, same = row[0], row[4]
        label = ("toy-method-mismatch" if not same else "dominant-fit-and-calibration-gap"
                 if name == fit_lead and name == cal_lead else "dominant-fit-gap" if name == fit_lead
                 else "dominant-calibration-gap" if name == cal_lead else "tight")
        assert (entry["fit_gap_rank"], entry["calibration_gap_rank"], entry["label"]) == (rf, rc, label)
    assert d["aggregate"]["toy_generation_method_mismatch_scenarios"] == [r[0] for r in rows if not r[4]]


# --------------------------------------------------------------------------------------
# The comparison's checks, in order, and its edge values.

def scenario_compare(lhs, rhs, **kw):
    return K.measurement_combine_solver_parity_scenario_study_reports_json(json.dumps(lhs), json.dumps(rhs), **kw)


def campaign_compare(lhs, rhs, **kw):
    return K.measurement_combine_solver_parity_calibration_campaign_reports_json(json.dumps(lhs), json.dumps(rhs), **kw)


def test_scenario_comparison_checks():
    lhs, rhs = json.loads(load("scenario_study_lhs.json")), json.loads(load("scenario_study_rhs.json"))
    cases = []
    a, b = copy.deepcopy(lhs), copy.deepcopy(rhs)
    a["schema_version"] = b["schema_version"] = "x"
    cases.append((a, b, "Validation error: unsupported lhs scenario study schema_version 'x'"))
    b2 = copy.deepcopy(rhs)
    b2["schema_version"] = "y"
    cases.append((lhs, b2, "Validation error: unsupported rhs scenario study schema_version 'y'"))
    b3 = dict(copy.deepcopy(rhs), poi="Mu", ci_level=0.69)
    cases.append((lhs, b3, "Computation error: scenario solver parity requires matching POIs: lhs='mu' rhs='Mu'"))
    b4 = dict(copy.deepcopy(rhs), ci_level=0.69)
    cases.append((lhs, b4, "Computation error: scenario solver parity requires matching ci_level: lhs=0.68 rhs=0.69"))
    b5 = copy.deepcopy(rhs)
    b5["scenarios"].pop()
    cases.append((lhs, b5, "Computation error: scenario solver parity reports produced different scenario counts"))
    b6 = copy.deepcopy(rhs)
    b6["scenarios"][1], b6["scenarios"][2] = b6["scenarios"][2], b6["scenarios"][1]
    cases.append((lhs, b6, "Computation error: scenario solver parity mismatch: lhs='b' rhs='c'"))
    for l, r, message in cases:
        with pytest.raises(ValueError) as info:
            scenario_compare(l, r)
        assert str(info.value) == message
    close = dict(copy.deepcopy(rhs), ci_level=0.68 + 1e-13)
    got = json.loads(scenario_compare(lhs, close, lhs_solver="anything", rhs_solver=""))
    assert (got["lhs_solver"], got["rhs_solver"], got["ci_level"]) == ("anything", "", 0.68)


def test_campaign_comparison_checks():
    lhs, rhs = json.loads(load("campaign_lhs.json")), json.loads(load("campaign_rhs.json"))
    variants = [
        ({"schema_version": "v"}, {"schema_version": "w"},
         "Validation error: unsupported lhs calibration campaign schema_version 'v'"),
        ({}, {"schema_version": "w"}, "Validation error: unsupported rhs calibration campaign schema_version 'w'"),
        ({}, {"poi": "theta", "n_toys": 1},
         "Computation error: campaign solver parity requires matching POIs: lhs='mu' rhs='theta'"),
        ({}, {"ci_level": 0.681, "n_toys": 1},
         "Computation error: campaign solver parity requires matching ci_level: lhs=0.68 rhs=0.681"),
        ({}, {"n_toys": 65, "seeds": []}, "Computation error: campaign solver parity requires matching n_toys: "
                                           "lhs=64 rhs=65"),
        ({}, {"seeds": [44, 43, 42]}, "Computation error: campaign solver parity requires matching seeds"),
        ({}, {"scenarios": []}, "Computation error: campaign solver parity reports produced different scenario counts"),
    ]
    for lhs_change, rhs_change, message in variants:
        with pytest.raises(ValueError) as info:
            campaign_compare(dict(copy.deepcopy(lhs), **lhs_change), dict(copy.deepcopy(rhs), **rhs_change))
        assert str(info.value) == message
    renamed = copy.deepcopy(rhs)
    renamed["scenarios"][2]["name"] = "z"
    with pytest.raises(ValueError, match="^Computation error: campaign solver parity mismatch: lhs='c' rhs='z'$"):
        campaign_compare(lhs, renamed)
    # Both reports without scenarios: the calibration maximum stays 0 with an empty holder.
    empty_l, empty_r = dict(copy.deepcopy(lhs), scenarios=[]), dict(copy.deepcopy(rhs), scenarios=[])
    agg = json.loads(campaign_compare(empty_l, empty_r))["aggregate"]
    assert (agg["max_calibration_ratio_center_abs_diff"], agg["max_calibration_ratio_center_abs_diff_scenario"]) == \
        (0.0, "")
    assert agg["max_fit_mu_abs_diff_scenario"] == "baseline"
    with pytest.raises(ValueError, match="^Validation error: calibration-campaign solver parity digest requires at "
                                         "least one scenario$"):
        K.measurement_combine_solver_parity_calibration_campaign_summary_json(campaign_compare(empty_l, empty_r))


@pytest.mark.parametrize("ls, rs, rel", [(2.0, -2.0, 2.0), (0.0, 0.0, 0.0), (NAN, 0.5, NAN), (1e-13, 0.0, 0.1)])
def test_relative_sigma_gap(ls, rs, rel):
    lhs, rhs = json.loads(load("campaign_lhs.json")), json.loads(load("campaign_lhs.json"))
    lhs["scenarios"][0]["fit"]["confidence_interval"]["sigma"] = enc(ls)
    rhs["scenarios"][0]["fit"]["confidence_interval"]["sigma"] = enc(rs)
    got = json.loads(campaign_compare(lhs, rhs))["scenarios"][0]["fit_sigma_rel_diff"]
    assert same_float(got, rel) if not math.isnan(rel) else dec(got) != dec(got)


def test_reading_errors_name_the_document():
    good_s, good_c = load("scenario_study_lhs.json"), load("campaign_lhs.json")
    cases = [
        (lambda: K.measurement_combine_solver_parity_scenario_study_reports_json("{", good_s),
         "Invalid lhs scenario-study JSON: EOF while parsing"),
        (lambda: K.measurement_combine_solver_parity_scenario_study_reports_json(good_s, good_c),
         "Invalid rhs scenario-study JSON: missing field `"),
        (lambda: K.measurement_combine_solver_parity_calibration_campaign_reports_json(good_c, good_s),
         "Invalid rhs calibration-campaign JSON: missing field `"),
        (lambda: K.measurement_combine_solver_parity_calibration_campaign_reports_json(good_s, "x"),
         "Invalid lhs calibration-campaign JSON: missing field `"),
        (lambda: K.measurement_combine_solver_parity_scenario_study_summary_json(load("scenario_parity_digest.json")),
         "Invalid scenario-study solver parity JSON: "),
        (lambda: K.measurement_combine_solver_parity_scenario_study_markdown(load("scenario_parity_digest.json")),
         "Invalid scenario-study solver parity JSON: "),
        (lambda: K.measurement_combine_solver_parity_scenario_study_summary_markdown(load("scenario_parity.json")),
         "Invalid scenario-study solver parity digest JSON: "),
        (lambda: K.measurement_combine_solver_parity_calibration_campaign_summary_json(load("campaign_parity_digest.json")),
         "Invalid calibration-campaign solver parity JSON: "),
        (lambda: K.measurement_combine_solver_parity_calibration_campaign_markdown(load("campaign_parity.json") + "{}"),
         "Invalid calibration-campaign solver parity JSON: trailing characters"),
        (lambda: K.measurement_combine_solver_parity_calibration_campaign_summary_markdown(load("campaign_parity.json")),
         "Invalid calibration-campaign solver parity digest JSON: "),
    ]
    for call, prefix in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value).startswith(prefix), str(info.value)
    with pytest.raises(TypeError, match="^argument 'rhs_report_json': 'bytes' object is not an instance of 'str'$"):
        K.measurement_combine_solver_parity_scenario_study_reports_json(good_s, b"{}")
    with pytest.raises(TypeError, match="^argument 'lhs_solver': 'None' is not an instance of 'str'$"):
        K.measurement_combine_solver_parity_scenario_study_reports_json(good_s, good_s, lhs_solver=None)


def test_schema_refusals_of_the_digest_and_render_steps():
    steps = [
        (K.measurement_combine_solver_parity_scenario_study_summary_json, "scenario_parity.json", SCENARIO_PARITY,
         "scenario-study solver parity"),
        (K.measurement_combine_solver_parity_scenario_study_markdown, "scenario_parity.json", SCENARIO_PARITY,
         "scenario-study solver parity"),
        (K.measurement_combine_solver_parity_scenario_study_summary_markdown, "scenario_parity_digest.json",
         SCENARIO_DIGEST, "scenario-study solver parity digest"),
        (K.measurement_combine_solver_parity_calibration_campaign_summary_json, "campaign_parity.json",
         CAMPAIGN_PARITY, "calibration-campaign solver parity"),
        (K.measurement_combine_solver_parity_calibration_campaign_markdown, "campaign_parity.json", CAMPAIGN_PARITY,
         "calibration-campaign solver parity"),
        (K.measurement_combine_solver_parity_calibration_campaign_summary_markdown, "campaign_parity_digest.json",
         CAMPAIGN_DIGEST, "calibration-campaign solver parity digest"),
    ]
    for fn, name, schema, kind in steps:
        doc = json.loads(load(name))
        doc["schema_version"] = schema + "x"
        with pytest.raises(ValueError) as info:
            fn(json.dumps(doc))
        assert str(info.value) == f"Validation error: unsupported {kind} schema_version '{schema}x'"


def test_hostile_parity_documents():
    digest = json.loads(load("campaign_parity_digest.json"))
    entry = digest["scenarios"][0]
    digest["scenarios"][0] = list(entry.values())[:11]
    with pytest.raises(ValueError) as info:
        K.measurement_combine_solver_parity_calibration_campaign_summary_markdown(json.dumps(digest))
    assert "invalid length 11, expected struct MeasurementCombinationCalibrationCampaignSolverParityDigestEntry " \
           "with 12 elements" in str(info.value)
    digest["scenarios"][0] = list(entry.values())  # the full array form reads
    md = K.measurement_combine_solver_parity_calibration_campaign_summary_markdown(json.dumps(digest))
    assert md == load("campaign_parity_digest.md")
    report = json.loads(load("scenario_parity.json"))
    report["scenarios"][0]["mu_abs_diff"] = None
    with pytest.raises(ValueError, match="invalid type: null, expected f64"):
        K.measurement_combine_solver_parity_scenario_study_summary_json(json.dumps(report))
    report = json.loads(load("scenario_parity.json"))
    del report["scenarios"][1]["q_star_abs_diff"]  # an optional gap may be left out
    d = json.loads(K.measurement_combine_solver_parity_scenario_study_summary_json(json.dumps(report)))
    assert d["scenarios"][1]["q_star_abs_diff"] is None
    report["aggregate"]["n_scenarios"] = 7
    assert json.loads(K.measurement_combine_solver_parity_scenario_study_summary_json(
        json.dumps(report)))["aggregate"]["n_scenarios"] == 7


def at_end_of(text, token, occurrence=-1):
    """' at line L column C' of the last byte of the chosen occurrence of token (the reader's
    convention: one-based lines, the column counts the bytes of the line up to that byte)."""
    starts = [i for i in range(len(text)) if text.startswith(token, i)]
    end = starts[occurrence] + len(token)
    line_start = text.rfind("\n", 0, end) + 1
    return f" at line {text.count(chr(10), 0, end) + 1} column {end - line_start}"


def test_faults_deep_in_stored_reports_and_summaries_are_placed_exactly():
    # Stored fits are read into a scratch record and summary rows read for a brief are
    # checked and dropped: a fault in the last scenario's fit or in the last row is still
    # reported with the message and position of the value itself.
    def last_value_replaced(text, key, value):
        """text with the value of the last member `key` (up to its comma) replaced."""
        start = text.rindex(f'"{key}": ') + len(key) + 4
        return text[:start] + value + text[text.index(",", start):], f'"{key}": {value}'

    study = load("scenario_study_lhs.json")
    bad, token = last_value_replaced(study, "mu_hat", "null")
    where = at_end_of(bad, token)
    for call, prefix in [
            (lambda: K.measurement_combine_solver_parity_scenario_study_reports_json(bad, study),
             "Invalid lhs scenario-study JSON: "),
            (lambda: K.measurement_combine_solver_parity_scenario_study_reports_json(study, bad),
             "Invalid rhs scenario-study JSON: ")]:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == prefix + "invalid type: null, expected f64" + where

    campaign = load("campaign_lhs.json")
    bad, token = last_value_replaced(campaign, "n_iter", "-1")
    where = at_end_of(bad, token)
    with pytest.raises(ValueError) as info:
        K.measurement_combine_calibration_campaign_summary_json(bad)
    assert str(info.value) == "Invalid calibration-campaign JSON: invalid value: integer `-1`, expected usize" + where
    with pytest.raises(ValueError) as info:
        K.measurement_combine_solver_parity_calibration_campaign_reports_json(campaign, bad)
    assert str(info.value) == ("Invalid rhs calibration-campaign JSON: invalid value: integer `-1`, expected usize"
                               + where)

    summary = K.measurement_combine_calibration_campaign_summary_json(campaign)
    bad, token = last_value_replaced(summary, "fit_rank_by_sigma", "1.5")
    where = at_end_of(bad, token)
    message = "invalid type: floating point `1.5`, expected usize" + where
    with pytest.raises(ValueError) as info:
        K.measurement_combine_calibration_campaign_brief_json([("a", summary), ("b", bad)])
    assert str(info.value) == "Invalid calibration-campaign summary JSON for 'b': " + message
    with pytest.raises(ValueError) as info:
        K.measurement_combine_calibration_campaign_summary_markdown(bad)
    assert str(info.value) == "Invalid calibration-campaign summary JSON: " + message
