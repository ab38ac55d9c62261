"""Calibration-campaign chain: summary, brief, family report, family matrix, portfolio and
portfolio stability, each JSON document and its Markdown.

Oracles: the ranking rule written out below in plain Python (IEEE 754 total order from the
packed bits, then name bytes, stable), the closed-form centre/span/dominance rules, and
Markdown goldens written by hand from the document rules (not copied from our output).
"""

import collections
import copy
import json
import math
import pathlib
import random
import struct

import pytest

import korvalis

HERE = pathlib.Path(__file__).parent / "campaign_chain"
K = korvalis
INF = float("inf")
NAN = float("nan")

SUMMARY_SCHEMA = "korvalis_measurement_combination_calibration_campaign_summary_v0"
BRIEF_SCHEMA = "korvalis_measurement_combination_calibration_campaign_brief_v0"
FAMILY_SCHEMA = "korvalis_measurement_combination_calibration_campaign_family_report_v0"
MATRIX_SCHEMA = "korvalis_measurement_combination_calibration_campaign_family_matrix_v0"
PORTFOLIO_SCHEMA = "korvalis_measurement_combination_calibration_campaign_portfolio_v0"
STABILITY_SCHEMA = "korvalis_measurement_combination_calibration_campaign_portfolio_stability_v0"


# --------------------------------------------------------------------------------------
# The oracle: ranks, leaders, labels and dominance in plain Python.

def total_order_key(v):
    bits = struct.unpack("<Q", struct.pack("<d", v))[0]
    return (~bits) & (2**64 - 1) if bits >> 63 else bits | (1 << 63)


def rank_order(pairs):
    """Positions of (name, value) pairs: larger value first, equal values by name bytes."""
    return sorted(range(len(pairs)), key=lambda i: (-total_order_key(pairs[i][1]), pairs[i][0].encode()))


def ranks(pairs):
    out = [0] * len(pairs)
    for pos, i in enumerate(rank_order(pairs)):
        out[i] = pos + 1
    return out


def order_names(pairs):
    return [pairs[i][0] for i in rank_order(pairs)]


def dominance(x, y):
    d = x - y
    return "tie" if abs(d) <= 1e-12 else ("lhs_higher" if x > y else "rhs_higher")


def nan_max(values):
    best = -INF
    for v in values:
        if v > best:
            best = v
    return best


def summary_oracle(report):
    """Ranks, labels and the near-neutral list of a campaign summary."""
    sc = report["scenarios"]
    fit = ranks([(s["name"], dec(s["comparison"]["fit_sigma_ratio_to_baseline"])) for s in sc])
    cal = ranks([(s["name"], dec(s["comparison"]["calibration_max_mean_sigma_star_to_sigma_ratio"])) for s in sc])
    rows, neutral = [], []
    for s, rf, rc in zip(sc, fit, cal):
        c = s["comparison"]
        centre = (dec(c["calibration_min_mean_sigma_star_to_sigma_ratio"])
                  + dec(c["calibration_max_mean_sigma_star_to_sigma_ratio"])) * 0.5
        near = abs(centre - 1.0) <= 0.001
        if rf == 1 and rc == 1:
            label = "dominant-fit-and-calibration"
        elif rf == 1:
            label = "dominant-fit"
        elif rc == 1:
            label = "dominant-calibration"
        elif near:
            label = "calibration-neutral"
        else:
            label = "secondary:" + s["name"]
        rows.append((rf, rc, label))
        if near:
            neutral.append(s["name"])
    return rows, neutral


# --------------------------------------------------------------------------------------
# Documents as dictionaries; non-finite floats travel as the strings "NaN", "inf", "-inf".

def enc(v):
    if isinstance(v, float) and not math.isfinite(v):
        return "NaN" if math.isnan(v) else ("inf" if v > 0 else "-inf")
    return v


def dec(v):
    return {"NaN": NAN, "inf": INF, "-inf": -INF}[v] if isinstance(v, str) else float(v)


def same_float(a, b):
    a, b = dec(a), dec(b)
    return (math.isnan(a) and math.isnan(b)) or struct.pack("<d", a) == struct.pack("<d", b)


def text(doc):
    return json.dumps(doc)


def campaign_report():
    return json.loads((HERE / "campaign_report.json").read_text())


def report_with(scenarios):
    """The golden report with its scenarios replaced by (name, fit ratio, cal min, cal max)."""
    r = campaign_report()
    template = r["scenarios"][0]
    r["scenarios"] = []
    for name, fit, lo, hi in scenarios:
        s = copy.deepcopy(template)
        s["name"] = name
        s["comparison"]["fit_sigma_ratio_to_baseline"] = enc(fit)
        s["comparison"]["calibration_min_mean_sigma_star_to_sigma_ratio"] = enc(lo)
        s["comparison"]["calibration_max_mean_sigma_star_to_sigma_ratio"] = enc(hi)
        r["scenarios"].append(s)
    return r


def summarize(report):
    return json.loads(K.measurement_combine_calibration_campaign_summary_json(text(report)))


def family_report(families, shared_poi="mu", pois=("mu",)):
    """A family report holding (label, fit value, calibration value, pois) families."""
    fams = [{"label": lab, "shared_poi": None, "pois": list(p), "n_artifacts": 1, "artifact_labels": ["x"],
             "highest_fit_inflation_artifact": "x", "highest_fit_inflation_value": enc(f),
             "highest_calibration_inflation_artifact": "x", "highest_calibration_inflation_value": enc(c),
             "labels_with_near_neutral_calibration": [], "has_mixed_pois": False} for lab, f, c, p in families]
    return {"schema_version": FAMILY_SCHEMA, "source_schema_version": BRIEF_SCHEMA, "stability": "research-grade",
            "shared_poi": shared_poi, "pois": list(pois), "families": fams,
            "aggregate": {"n_families": len(fams), "n_total_artifacts": len(fams),
                          "family_labels": [f[0] for f in families], "family_with_highest_fit_inflation": "",
                          "family_with_highest_calibration_inflation": "", "families_with_mixed_pois": [],
                          "families_with_near_neutral_calibration": []}}


def matrix(families):
    return json.loads(K.measurement_combine_calibration_campaign_family_matrix_json(text(family_report(families))))


def portfolio_report(entries, shared_poi=None, pois=()):
    """A portfolio report holding (label, fit, calibration, joint) entries."""
    es = [{"label": lab, "shared_poi": None, "pois": [], "n_families": 0, "family_leader": "",
           "max_fit_inflation": enc(f), "max_calibration_inflation": enc(c), "max_joint_severity": enc(j),
           "fit_order": [], "calibration_order": [], "joint_order": [], "has_mixed_pois": False}
          for lab, f, c, j in entries]
    return {"schema_version": PORTFOLIO_SCHEMA, "source_schema_version": MATRIX_SCHEMA, "stability": "research-grade",
            "shared_poi": shared_poi, "pois": list(pois), "entries": es, "pairwise": [],
            "aggregate": {"n_portfolios": len(es), "portfolio_labels": [e[0] for e in entries],
                          "portfolio_with_highest_fit_inflation": "f", "portfolio_with_highest_calibration_inflation": "c",
                          "portfolio_with_highest_joint_severity": "j", "portfolios_with_mixed_pois": []}}


# --------------------------------------------------------------------------------------
# The golden chain.

def run_chain():
    report = (HERE / "campaign_report.json").read_text()
    out = {}
    out["summary.json"] = K.measurement_combine_calibration_campaign_summary_json(report)
    out["summary.md"] = K.measurement_combine_calibration_campaign_summary_markdown(out["summary.json"])
    s = out["summary.json"]
    out["brief.json"] = K.measurement_combine_calibration_campaign_brief_json([("beta", s), ("alpha", s)])
    out["brief.md"] = K.measurement_combine_calibration_campaign_brief_markdown(out["brief.json"])
    b = out["brief.json"]
    out["family_report.json"] = K.measurement_combine_calibration_campaign_family_report_json(
        [("fam-b", b), ("fam-a", b)])
    out["family_report.md"] = K.measurement_combine_calibration_campaign_family_report_markdown(
        out["family_report.json"])
    out["family_matrix.json"] = K.measurement_combine_calibration_campaign_family_matrix_json(
        out["family_report.json"])
    out["family_matrix.md"] = K.measurement_combine_calibration_campaign_family_matrix_markdown(
        out["family_matrix.json"])
    m = out["family_matrix.json"]
    out["portfolio.json"] = K.measurement_combine_calibration_campaign_portfolio_json([("p2", m), ("p1", m)])
    out["portfolio.md"] = K.measurement_combine_calibration_campaign_portfolio_markdown(out["portfolio.json"])
    p = out["portfolio.json"]
    out["stability.json"] = K.measurement_combine_calibration_campaign_portfolio_stability_json(
        [("run-1", p), ("run-2", p)])
    out["stability.md"] = K.measurement_combine_calibration_campaign_portfolio_stability_markdown(
        out["stability.json"])
    return out


@pytest.mark.parametrize("mark", ["p", "\u00e9", "\u6f22\u00e9", "\U0001F600\u6f22\u00e9"],
                         ids=["ascii", "latin-1", "bmp", "astral"])
def test_large_text_is_the_str_of_its_utf8(mark):
    # 450 documents write about 30 MB, made a str in slices: every code point whole, and the
    # str in its canonical width (a wider one compares unequal to the same text).
    m = run_chain()["family_matrix.json"]
    labels = ["%s%s%d" % (mark, mark, i) for i in range(450)]
    out = K.measurement_combine_calibration_campaign_portfolio_json([(lab, m) for lab in labels])
    assert len(out.encode("utf-8")) > 2 ** 24
    assert out == out.encode("utf-8").decode("utf-8")
    doc = json.loads(out)
    assert [e["label"] for e in doc["entries"]] == labels
    n = len(labels)
    assert [(r["lhs"], r["rhs"]) for r in doc["pairwise"]] == [
        (labels[i], labels[j]) for i in range(n) for j in range(i + 1, n)]


@pytest.mark.parametrize("function, doc, what", [
    ("portfolio_json", "family_matrix.json", "portfolio report"),
    ("portfolio_stability_json", "portfolio.json", "portfolio stability report"),
])
def test_pairwise_relations_beyond_memory_are_refused_by_size(function, doc, what):
    # 3000 documents make 4498500 pairwise relations, gigabytes of records and JSON text:
    # under an address-space limit of 1 GB they were met by the allocator (a bare MemoryError,
    # and 6000 documents built 5.2 GB on a machine with room). Refused before the first.
    from conftest import run_limited
    text = run_chain()[doc]
    got = run_limited("k.measurement_combine_calibration_campaign_%s([(str(i), d) for i in range(3000)])" % function,
                      setup="d = %r" % text)
    # (the estimate depends on the records' layout: its size is read, not fixed)
    head = "ValueError: Validation error: calibration campaign %s: 3000 entries make 4498500 pairwise relations, about " % what
    assert got.startswith(head) and got.endswith(" bytes, more than the memory available"), got
    assert int(got[len(head):].split()[0]) > 2 ** 31


def test_golden_chain_is_byte_identical():
    out = run_chain()
    for name, produced in out.items():
        expected = (HERE / name).read_text()
        assert produced == expected, name
    for name in out:
        if name.endswith(".json"):
            assert out[name].startswith('{\n  "schema_version": ') and out[name].endswith("}")


def test_golden_summary_matches_the_oracle():
    report = campaign_report()
    summary = json.loads(run_chain()["summary.json"])
    rows, neutral = summary_oracle(report)
    got = [(r["fit_rank_by_sigma"], r["calibration_rank_by_sigma_ratio"], r["label"]) for r in summary["scenarios"]]
    # s_b ties s_a on the fit ratio and loses by name; s_a is near neutral; s_c (centre 0.9985) is not.
    assert got == rows == [(2, 1, "dominant-calibration"), (1, 2, "dominant-fit"), (3, 3, "secondary:s_c")]
    assert summary["aggregate"]["near_neutral_calibration_scenarios"] == neutral == ["s_a"]
    assert summary["aggregate"]["n_calibration_neutral_scenarios"] == 1
    for row, s in zip(summary["scenarios"], report["scenarios"]):
        c = s["comparison"]
        lo, hi = c["calibration_min_mean_sigma_star_to_sigma_ratio"], c["calibration_max_mean_sigma_star_to_sigma_ratio"]
        assert same_float(row["calibration_mean_sigma_star_to_sigma_ratio_center"], (lo + hi) * 0.5)
        assert same_float(row["calibration_mean_sigma_star_to_sigma_ratio_span"], hi - lo)
        assert same_float(row["fit_sigma_delta_from_baseline"], c["fit_sigma_ratio_to_baseline"] - 1.0)
        assert row["n_assignments"] == len(s["assignments"])
        assert row["supported_systematics"] == s["fit"]["diagnostics"]["bartlett"]["supported_systematics"]
    assert (summary["dominant_fit_scenario"], summary["dominant_calibration_scenario"]) == ("s_a", "s_b")
    assert (summary["baseline_mu_hat"], summary["baseline_sigma"]) == (1.02, 0.1)


# --------------------------------------------------------------------------------------
# Ranks and labels against the oracle on random inputs with ties, signed zeros and NaN.

POOL = [0.0, -0.0, 1.0, 1.0, 1.25, 2.0, NAN, INF, -INF, 0.999, 1.0005, 1e-13]


def random_name(rng):
    return rng.choice(["a", "b", "ab", "B", "a\u00e9", "", "z"])


@pytest.mark.parametrize("seed", range(40))
def test_summary_ranks_and_labels_equal_the_oracle(seed):
    rng = random.Random(seed)
    n = rng.randint(1, 9)
    report = report_with([(random_name(rng), rng.choice(POOL), rng.choice(POOL), rng.choice(POOL))
                          for _ in range(n)])
    summary = summarize(report)
    rows, neutral = summary_oracle(report)
    assert [(r["fit_rank_by_sigma"], r["calibration_rank_by_sigma_ratio"], r["label"])
            for r in summary["scenarios"]] == rows
    assert summary["aggregate"]["near_neutral_calibration_scenarios"] == neutral
    # A rank column always holds 1..n, repeated names included.
    assert sorted(r["fit_rank_by_sigma"] for r in summary["scenarios"]) == list(range(1, n + 1))


@pytest.mark.parametrize("seed", range(40))
def test_matrix_and_portfolio_rankings_equal_the_oracle(seed):
    rng = random.Random(1000 + seed)
    n = rng.randint(0, 6)
    fams = [(random_name(rng), rng.choice(POOL), rng.choice(POOL), rng.choice([("mu",), ("mu", "nu"), ()]))
            for _ in range(n)]
    m = matrix(fams)
    joint = [f * c for _, f, c, _ in fams]
    fit_pairs = [(lab, f) for lab, f, _, _ in fams]
    cal_pairs = [(lab, c) for lab, _, c, _ in fams]
    joint_pairs = [(lab, j) for (lab, _, _, _), j in zip(fams, joint)]
    got = [(e["fit_rank"], e["calibration_rank"], e["joint_rank"]) for e in m["families"]]
    assert got == list(zip(ranks(fit_pairs), ranks(cal_pairs), ranks(joint_pairs)))
    agg = m["aggregate"]
    assert agg["fit_order"] == order_names(fit_pairs)
    assert agg["calibration_order"] == order_names(cal_pairs)
    assert agg["joint_order"] == order_names(joint_pairs)
    assert agg["family_with_highest_joint_severity"] == (order_names(joint_pairs) or [""])[0]
    pairs = [(i, j) for i in range(n) for j in range(i + 1, n)]
    assert [(r["lhs"], r["rhs"]) for r in m["pairwise"]] == [(fams[i][0], fams[j][0]) for i, j in pairs]
    for r, (i, j) in zip(m["pairwise"], pairs):
        assert r["fit_dominance"] == dominance(fams[i][1], fams[j][1])
        assert r["joint_dominance"] == dominance(joint[i], joint[j])
        assert same_float(r["lhs_calibration_minus_rhs"], fams[i][2] - fams[j][2])
        assert r["same_poi_coverage"] == (list(fams[i][3]) == list(fams[j][3]))

    # The matrix goes on unchanged: the portfolio's maxima ignore NaN, its leader follows the ranking.
    p = json.loads(K.measurement_combine_calibration_campaign_portfolio_json([("m", json.dumps(m)), ("n", json.dumps(m))]))
    e = p["entries"][0]
    assert same_float(e["max_fit_inflation"], nan_max([f for _, f, _, _ in fams]))
    assert same_float(e["max_joint_severity"], nan_max(joint))
    assert p["aggregate"]["portfolio_with_highest_fit_inflation"] == "m"


@pytest.mark.parametrize("seed", range(20))
def test_stability_orders_equal_the_oracle(seed):
    rng = random.Random(2000 + seed)
    entries = [(random_name(rng), rng.choice(POOL), rng.choice(POOL), rng.choice(POOL))
               for _ in range(rng.randint(0, 6))]
    s = json.loads(K.measurement_combine_calibration_campaign_portfolio_stability_json(
        [("r", text(portfolio_report(entries)))]))
    run = s["runs"][0]
    assert run["fit_order"] == order_names([(e[0], e[1]) for e in entries])
    assert run["calibration_order"] == order_names([(e[0], e[2]) for e in entries])
    assert run["joint_order"] == order_names([(e[0], e[3]) for e in entries])
    # The leaders are copied from the report's summary, not recomputed.
    assert (run["fit_leader"], run["calibration_leader"], run["joint_leader"]) == ("f", "c", "j")


def test_total_order_key_orders_signed_zeros_infinities_and_nans():
    neg_nan = struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000000))[0]
    values = [neg_nan, -INF, -1.0, -0.0, 0.0, 1e-300, INF, NAN]
    assert all(total_order_key(a) < total_order_key(b) for a, b in zip(values, values[1:]))


# --------------------------------------------------------------------------------------
# The numeric cases of the document rules.

@pytest.mark.parametrize("lo, hi, neutral", [(0.9985, 1.0015, True), (0.997, 1.0, False)])
def test_near_neutral_from_min_and_max_ratios(lo, hi, neutral):
    # Three scenarios so that the case holds no rank 1 and shows its label.
    s = summarize(report_with([("top", 5.0, 5.0, 5.0), ("x", 1.0, lo, hi), ("low", 0.0, 0.0, 0.0)]))
    row = s["scenarios"][1]
    assert (row["label"] == "calibration-neutral") is neutral
    assert ("x" in s["aggregate"]["near_neutral_calibration_scenarios"]) is neutral
    assert row["calibration_mean_sigma_star_to_sigma_ratio_span"] == pytest.approx(hi - lo, abs=1e-15)


@pytest.mark.parametrize("centre, neutral", [(1.0009, True), (0.9991, True), (1.001, True), (0.999, False),
                                             (1.0011, False)])
def test_near_neutral_centres(centre, neutral):
    s = summarize(report_with([("x", 1.0, centre, centre)]))
    assert (s["aggregate"]["near_neutral_calibration_scenarios"] == ["x"]) is neutral
    assert s["scenarios"][0]["label"] == "dominant-fit-and-calibration"  # a single scenario leads both


def test_two_families_rank_and_dominate_as_the_closed_form_says():
    m = matrix([("A", 2.0, 1.0, ("mu",)), ("B", 1.5, 1.5, ("mu",))])
    a, b = m["families"]
    assert (a["fit_rank"], a["calibration_rank"], a["joint_rank"]) == (1, 2, 2)
    assert (b["fit_rank"], b["calibration_rank"], b["joint_rank"]) == (2, 1, 1)
    assert (a["joint_severity_score"], b["joint_severity_score"]) == (2.0, 2.25)
    rel = m["pairwise"][0]
    assert (rel["lhs_fit_minus_rhs"], rel["lhs_calibration_minus_rhs"], rel["lhs_joint_minus_rhs"]) == (0.5, -0.5, -0.25)
    assert (rel["fit_dominance"], rel["calibration_dominance"], rel["joint_dominance"]) == (
        "lhs_higher", "rhs_higher", "rhs_higher")
    assert m["aggregate"]["family_with_highest_joint_severity"] == "B"


@pytest.mark.parametrize("y, word", [(1e-12, "tie"), (2e-12, "rhs_higher"), (-1e-12, "tie"), (5e-13, "tie")])
def test_dominance_tolerance_is_absolute_and_inclusive(y, word):
    m = matrix([("a", 0.0, 1.0, ()), ("b", y, 1.0, ())])
    assert m["pairwise"][0]["fit_dominance"] == word
    p = json.loads(K.measurement_combine_calibration_campaign_portfolio_json(
        [("a", json.dumps(matrix([("f", 0.0, 1.0, ())]))), ("b", json.dumps(matrix([("f", y, 1.0, ())])))]))
    assert p["pairwise"][0]["fit_dominance"] == word


def test_repeated_labels_are_ranked_by_position():
    m = matrix([("same", 1.0, 1.0, ()), ("same", 1.0, 1.0, ())])
    assert [(e["fit_rank"], e["joint_rank"]) for e in m["families"]] == [(1, 1), (2, 2)]
    assert m["aggregate"]["fit_order"] == ["same", "same"]
    assert m["aggregate"]["family_with_highest_joint_severity"] == "same"
    s = summarize(report_with([("x", 1.0, 1.0, 1.0), ("x", 1.0, 1.0, 1.0)]))
    assert [r["fit_rank_by_sigma"] for r in s["scenarios"]] == [1, 2]


def test_family_without_entries_keeps_minus_infinity_and_ranks_last():
    s = K.measurement_combine_calibration_campaign_summary_json((HERE / "campaign_report.json").read_text())
    brief = json.loads(K.measurement_combine_calibration_campaign_brief_json([("only", s)]))
    empty = copy.deepcopy(brief)
    empty["entries"] = []
    fr_text = K.measurement_combine_calibration_campaign_family_report_json(
        [("empty", json.dumps(empty)), ("full", json.dumps(brief))])
    fr = json.loads(fr_text)
    fam = fr["families"][0]
    assert fam["highest_fit_inflation_value"] == "-inf"
    assert fam["highest_fit_inflation_artifact"] == "only"  # the brief summary's own leader
    assert fr["aggregate"]["family_with_highest_fit_inflation"] == "full"
    assert "| empty | mu | only | only | -inf | only | -inf | no | only |" in (
        K.measurement_combine_calibration_campaign_family_report_markdown(fr_text))
    m_text = K.measurement_combine_calibration_campaign_family_matrix_json(fr_text)
    m = json.loads(m_text)
    assert m["aggregate"]["fit_order"] == ["full", "empty"]
    assert m["families"][0]["joint_severity_score"] == "inf"  # -inf * -inf
    assert m["aggregate"]["joint_order"] == ["empty", "full"]
    p = json.loads(K.measurement_combine_calibration_campaign_portfolio_json([("p", m_text)]))
    assert p["entries"][0]["max_fit_inflation"] == 1.25


# --------------------------------------------------------------------------------------
# Markdown layouts beyond the golden chain.

def test_markdown_of_small_and_empty_documents():
    one = matrix([("solo", 1.5, 2.0, ("mu", "theta"))])
    md = K.measurement_combine_calibration_campaign_family_matrix_markdown(json.dumps(one))
    assert md.endswith("| solo | 1 | 1 | 1 | 1.500000 | 2.000000 | 3.000000 | 1 | no |\n")
    none = family_report([], shared_poi=None, pois=())
    md = K.measurement_combine_calibration_campaign_family_matrix_markdown(
        K.measurement_combine_calibration_campaign_family_matrix_json(json.dumps(none)))
    assert md == ("# Measurement Combination Calibration Campaign Family Matrix\n\n- POIs: ``\n- Fit order: ``\n"
                  "- Calibration order: ``\n- Joint severity leader: ``\n\n"
                  "| Family | Fit rank | Calibration rank | Joint rank | Fit sigma ratio | Calibration ratio | "
                  "Joint severity | Artifacts | Mixed POIs |\n"
                  "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |\n")
    mixed = family_report([("a", 1.0, 1.0, ())], shared_poi=None, pois=("mu", "theta"))
    md = K.measurement_combine_calibration_campaign_family_matrix_markdown(
        K.measurement_combine_calibration_campaign_family_matrix_json(json.dumps(mixed)))
    assert "\n- POIs: `mu`, `theta`\n" in md


def test_summary_markdown_without_near_neutral_scenarios_and_rounding():
    s = summarize(report_with([("x", 1.0, 2.0, 2.0)]))
    s["baseline_sigma"] = 0.1234567
    s["baseline_mu_hat"] = -0.0000004
    md = K.measurement_combine_calibration_campaign_summary_markdown(json.dumps(s))
    assert "- Baseline: `mu_hat = -0.000000` and `sigma = 0.123457`\n" in md
    assert "- Near-neutral calibration scenarios: none\n\n| Scenario" in md
    s["scenarios"] = []
    md = K.measurement_combine_calibration_campaign_summary_markdown(json.dumps(s))
    assert md.endswith("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |\n")


def test_brief_and_family_report_mixed_pois():
    s = json.loads(K.measurement_combine_calibration_campaign_summary_json(
        (HERE / "campaign_report.json").read_text()))
    theta = dict(s, poi="theta")
    brief_text = K.measurement_combine_calibration_campaign_brief_json(
        [("m1", json.dumps(s)), ("t", json.dumps(theta)), ("m2", json.dumps(s))])
    brief = json.loads(brief_text)
    assert brief["shared_poi"] is None and brief["pois"] == ["mu", "theta"]
    assert "\n- POIs: `mu`, `theta`\n" in K.measurement_combine_calibration_campaign_brief_markdown(brief_text)
    fr = K.measurement_combine_calibration_campaign_family_report_markdown(
        K.measurement_combine_calibration_campaign_family_report_json([("mixed", brief_text)]))
    # No empty line after the mixed-POI line.
    assert ("- Families with mixed POIs: `mixed`\n- Families with near-neutral calibration: `mixed`\n\n"
            "| Family |") in fr
    assert "| mixed | mu, theta | m1, t, m2 | m1 |" in fr


def test_stability_shows_three_flags_and_compares_every_pair():
    p1 = portfolio_report([("x", 2.0, 1.0, 1.0), ("y", 1.0, 2.0, 2.0)], pois=("mu",), shared_poi="mu")
    p2 = portfolio_report([("x", 1.0, 1.0, 1.0), ("y", 2.0, 2.0, 2.0)], pois=("mu",), shared_poi="mu")
    p2["aggregate"]["portfolio_with_highest_joint_severity"] = "other"
    s_text = K.measurement_combine_calibration_campaign_portfolio_stability_json(
        [("A", text(p1)), ("B", text(p2)), ("C", text(p1))])
    s = json.loads(s_text)
    assert [(r["lhs"], r["rhs"]) for r in s["pairwise"]] == [("A", "B"), ("A", "C"), ("B", "C")]
    ab = s["pairwise"][0]
    assert ab["same_portfolio_labels"] and not ab["same_fit_order"] and ab["same_calibration_order"]
    agg = s["aggregate"]
    assert (agg["stable_fit_order"], agg["stable_calibration_order"], agg["stable_joint_leader"]) == (False, True, False)
    md = K.measurement_combine_calibration_campaign_portfolio_stability_markdown(s_text)
    assert "- Stable fit leader: `yes`\n- Stable calibration leader: `yes`\n- Stable joint order: `yes`\n\n" in md
    assert "joint leader:" not in md.lower().split("| run |")[0]


# --------------------------------------------------------------------------------------
# Argument conversion and messages.

LABELLED = [
    (K.measurement_combine_calibration_campaign_brief_json, "labeled_summary_jsons"),
    (K.measurement_combine_calibration_campaign_family_report_json, "labeled_brief_jsons"),
    (K.measurement_combine_calibration_campaign_portfolio_json, "labeled_matrix_jsons"),
    (K.measurement_combine_calibration_campaign_portfolio_stability_json, "labeled_portfolio_jsons"),
]


def _iter_raising(exc):
    class Seq(collections.abc.Sequence):
        def __len__(self):
            raise RuntimeError("no length")

        def __getitem__(self, i):
            raise exc

    return Seq()


@pytest.mark.parametrize("fn, arg", LABELLED)
def test_labelled_list_type_errors(fn, arg):
    cases = [
        ("[]", "a str cannot be taken as a list of (label, JSON text) pairs"),
        ({"a": "{}"}, "'dict' object is not an instance of 'Sequence'"),
        (None, "'None' is not an instance of 'Sequence'"),
        ((x for x in []), "'generator' object is not an instance of 'Sequence'"),
        ([["a", "{}"]], "'list' object is not an instance of 'tuple'"),
        ([("a", "{}", "x")], "expected tuple of length 2, but got tuple of length 3"),
        ([("a", b"{}")], "'bytes' object is not an instance of 'str'"),
        ([(1, "{}")], "'int' object is not an instance of 'str'"),
        # The whole list is converted before any text is read.
        ([("bad", "{"), ("ok", "{}"), ("one",)], "expected tuple of length 2, but got tuple of length 1"),
        (_iter_raising(TypeError("boom")), "boom"),
    ]
    for value, message in cases:
        with pytest.raises(TypeError) as info:
            fn(value)
        assert str(info.value) == f"argument '{arg}': {message}"
    with pytest.raises(KeyError):
        fn(_iter_raising(KeyError("k")))
    with pytest.raises(UnicodeEncodeError):
        fn([("\ud800", "{}")])


def test_text_arguments_and_keywords():
    with pytest.raises(TypeError) as info:
        K.measurement_combine_calibration_campaign_portfolio_markdown(None)
    assert str(info.value) == "argument 'report_json': 'None' is not an instance of 'str'"
    with pytest.raises(TypeError) as info:
        K.measurement_combine_calibration_campaign_summary_json(b"{}")
    assert str(info.value) == "argument 'report_json': 'bytes' object is not an instance of 'str'"
    out = run_chain()
    assert K.measurement_combine_calibration_campaign_portfolio_markdown(report_json=out["portfolio.json"]) == \
        out["portfolio.md"]
    Pair = collections.namedtuple("Pair", "label text")
    assert K.measurement_combine_calibration_campaign_brief_json((Pair("beta", out["summary.json"]),
                                                                   Pair("alpha", out["summary.json"]))) == out["brief.json"]


@pytest.mark.parametrize("fn, arg", LABELLED)
def test_empty_labelled_lists_are_refused_by_the_engine(fn, arg):
    words = {"labeled_summary_jsons": "calibration campaign brief requires at least one digest",
             "labeled_brief_jsons": "calibration campaign family report requires at least one brief",
             "labeled_matrix_jsons": "calibration campaign portfolio report requires at least one family matrix",
             "labeled_portfolio_jsons": "calibration campaign portfolio stability report requires at least one portfolio"}
    with pytest.raises(ValueError) as info:
        fn(())
    assert str(info.value) == "Validation error: " + words[arg]


def test_schema_and_reading_errors_name_the_label():
    out = run_chain()
    cases = [
        (K.measurement_combine_calibration_campaign_brief_json, "summary.json", SUMMARY_SCHEMA,
         "calibration campaign summary", "Invalid calibration-campaign summary JSON for '"),
        (K.measurement_combine_calibration_campaign_family_report_json, "brief.json", BRIEF_SCHEMA,
         "calibration campaign brief", "Invalid calibration-campaign brief JSON for '"),
        (K.measurement_combine_calibration_campaign_portfolio_json, "family_matrix.json", MATRIX_SCHEMA,
         "calibration campaign family matrix", "Invalid calibration-campaign family matrix JSON for '"),
        (K.measurement_combine_calibration_campaign_portfolio_stability_json, "portfolio.json", PORTFOLIO_SCHEMA,
         "calibration campaign portfolio", "Invalid calibration-campaign portfolio JSON for '"),
    ]
    for fn, name, schema, kind, read_prefix in cases:
        good = out[name]
        wrong = good.replace(schema, schema[:-1] + "1", 1)
        with pytest.raises(ValueError) as info:
            fn([("first", good), ("second", wrong)])
        assert str(info.value) == (f"Validation error: unsupported {kind} schema_version '{schema[:-1]}1' "
                                   f"for 'second'")
        # Reading comes first: a broken text later in the list wins over a wrong schema earlier.
        with pytest.raises(ValueError) as info:
            fn([("first", wrong), ("third", good + " x")])
        assert str(info.value).startswith(read_prefix + "third': trailing characters at line ")


def test_single_document_errors():
    out = run_chain()
    cases = [
        (K.measurement_combine_calibration_campaign_summary_json, out["summary.json"], "Invalid calibration-campaign JSON: ",
         None),
        (K.measurement_combine_calibration_campaign_summary_markdown, out["brief.json"],
         "Invalid calibration-campaign summary JSON: ", None),
        (K.measurement_combine_calibration_campaign_brief_markdown, out["summary.json"],
         "Invalid calibration-campaign brief JSON: ", None),
        (K.measurement_combine_calibration_campaign_family_report_markdown, out["brief.json"],
         "Invalid calibration-campaign family report JSON: ", None),
        (K.measurement_combine_calibration_campaign_family_matrix_json, out["family_matrix.json"],
         "Invalid calibration-campaign family report JSON: ", None),
        (K.measurement_combine_calibration_campaign_family_matrix_markdown, out["portfolio.json"],
         "Invalid calibration-campaign family matrix JSON: ", None),
        (K.measurement_combine_calibration_campaign_portfolio_markdown, out["stability.json"],
         "Invalid calibration-campaign portfolio JSON: ", None),
        (K.measurement_combine_calibration_campaign_portfolio_stability_markdown, out["portfolio.json"],
         "Invalid calibration-campaign portfolio stability JSON: ", None),
    ]
    for fn, wrong_doc, prefix, _ in cases:
        with pytest.raises(ValueError) as info:
            fn(wrong_doc)
        assert str(info.value).startswith(prefix + "missing field `")
        for broken in ["", "{", "[1,", "{\"schema_version\": 5}", "nul"]:
            with pytest.raises(ValueError) as info:
                fn(broken)
            assert str(info.value).startswith(prefix)


def test_wrong_schema_at_each_single_document_step():
    out = run_chain()
    report = campaign_report()
    report["schema_version"] = "korvalis_measurement_combination_calibration_campaign_v1"
    with pytest.raises(ValueError) as info:
        summarize(report)
    assert str(info.value) == ("Validation error: unsupported calibration campaign schema_version "
                               "'korvalis_measurement_combination_calibration_campaign_v1'")
    report = campaign_report()
    report["scenarios"] = []
    with pytest.raises(ValueError, match="^Validation error: calibration campaign summary requires at least one "
                                         "scenario$"):
        summarize(report)
    renders = [
        (K.measurement_combine_calibration_campaign_summary_markdown, "summary.json", SUMMARY_SCHEMA,
         "calibration campaign summary"),
        (K.measurement_combine_calibration_campaign_brief_markdown, "brief.json", BRIEF_SCHEMA,
         "calibration campaign brief"),
        (K.measurement_combine_calibration_campaign_family_report_markdown, "family_report.json", FAMILY_SCHEMA,
         "calibration campaign family report"),
        (K.measurement_combine_calibration_campaign_family_matrix_json, "family_report.json", FAMILY_SCHEMA,
         "calibration campaign family report"),
        (K.measurement_combine_calibration_campaign_family_matrix_markdown, "family_matrix.json", MATRIX_SCHEMA,
         "calibration campaign family matrix"),
        (K.measurement_combine_calibration_campaign_portfolio_markdown, "portfolio.json", PORTFOLIO_SCHEMA,
         "calibration campaign portfolio"),
        (K.measurement_combine_calibration_campaign_portfolio_stability_markdown, "stability.json",
         STABILITY_SCHEMA, "calibration campaign portfolio stability"),
    ]
    for fn, name, schema, kind in renders:
        doc = json.loads(out[name])
        doc["schema_version"] = BRIEF_SCHEMA if schema != BRIEF_SCHEMA else SUMMARY_SCHEMA
        with pytest.raises(ValueError) as info:
            fn(json.dumps(doc))
        assert str(info.value) == f"Validation error: unsupported {kind} schema_version '{doc['schema_version']}'"


def test_hostile_documents_read_or_fail_cleanly():
    out = run_chain()
    # Array forms, null shared_poi, unknown keys and a pois-only report all read.
    m = json.loads(out["family_matrix.json"])
    m["note"] = [1, {"deep": [[[]]]}]
    arr = [m["schema_version"], m["source_schema_version"], m["stability"], None, m["pois"], m["families"],
           m["pairwise"], m["aggregate"]]
    md = K.measurement_combine_calibration_campaign_family_matrix_markdown(json.dumps(arr))
    assert "- POIs: `mu`\n" in md
    with pytest.raises(ValueError) as info:
        K.measurement_combine_calibration_campaign_family_matrix_markdown(json.dumps(arr[:7]))
    assert "invalid length 7, expected struct MeasurementCombinationCalibrationCampaignFamilyMatrix with 8 elements" \
        in str(info.value)
    # null in a required float, negative counts, deep nesting and a huge list never crash.
    r = campaign_report()
    r["scenarios"][0]["comparison"]["fit_sigma_ratio_to_baseline"] = None
    with pytest.raises(ValueError, match="invalid type: null, expected f64"):
        summarize(r)
    r = campaign_report()
    r["n_toys"] = -1
    with pytest.raises(ValueError, match="invalid value: integer `-1`, expected usize"):
        summarize(r)
    r = campaign_report()
    r["seeds"] = [-1]
    with pytest.raises(ValueError, match="expected u64"):
        summarize(r)
    with pytest.raises(ValueError, match="^Invalid calibration-campaign portfolio JSON: invalid type: sequence"):
        K.measurement_combine_calibration_campaign_portfolio_markdown("[" * 200 + "]" * 200)
    deep = '{"x": ' + "[" * 100000 + "]" * 100000 + "}"
    with pytest.raises(ValueError, match="^Invalid calibration-campaign portfolio JSON: missing field `schema_version`"):
        K.measurement_combine_calibration_campaign_portfolio_markdown(deep)
    # A report whose count disagrees with its scenarios passes its own count on.
    r = campaign_report()
    r["aggregate"]["n_scenarios"] = 17
    assert summarize(r)["aggregate"]["n_scenarios"] == 17
