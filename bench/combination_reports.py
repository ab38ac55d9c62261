"""Calibration-campaign chain and solver parity: korvalis against pure-Python replicas, one run.

usage: PYTHONPATH=$PWD/build/pyroot python bench/combination_reports.py [--scenarios 10000] [--seed 1]

Builds a campaign report of N scenarios (each with its full fit and calibration block, as a
campaign run writes them), then times
  - korvalis: the whole chain in one run: summary JSON, the brief of two labelled summaries,
    the family report, family matrix, portfolio and stability (the summary and brief alone
    and their Markdown are shown beside it);
  - Python: json.loads of the report, the summary (ranks under the IEEE 754 total order, labels,
    near-neutral list), json.dumps, then the brief of the same two labelled summaries.
The two summaries are checked to agree on ranks, labels and the near-neutral list before the
ratio is printed. Then two stored scenario-study reports of N scenarios are compared (solver
parity from stored reports) by korvalis and by a Python replica (json.loads of both, the gaps,
the running maxima, json.dumps), checked to agree on every gap. Goal: at least 10 times faster
in korvalis for both.
"""

import argparse
import hashlib
import json
import os
import random
import struct
import sys
import time

# Every step on both sides runs on one thread; pin the thread pools anyway so that the
# figures do not depend on the machine's other work.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "KORVALIS_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import korvalis as K  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "..", "tests", "python", "combination", "campaign_chain", "campaign_report.json")
STUDY = os.path.join(HERE, "..", "tests", "python", "combination", "solver_parity", "scenario_study_{}.json")


def make_study(side, n, seed):
    rng = random.Random(seed)
    report = json.load(open(STUDY.format(side)))
    template = report["scenarios"][0]
    scenarios = []
    for i in range(n):
        s = json.loads(json.dumps(template))
        s["name"] = f"s{i:05d}"
        s["result"]["mu_hat"] = 1.0 + rng.gauss(0.0, 1e-3)
        s["result"]["confidence_interval"]["sigma"] = 0.1 + rng.uniform(0.0, 1e-3)
        scenarios.append(s)
    report["scenarios"] = scenarios
    return json.dumps(report, indent=2)


def py_fit_gaps(l, r):
    ls, rs = l["confidence_interval"]["sigma"], r["confidence_interval"]["sigma"]
    scale = max(abs(ls), abs(rs))
    scale = scale if scale > 1e-12 else 1e-12
    lq, rq = l["diagnostics"]["bartlett"].get("q_star"), r["diagnostics"]["bartlett"].get("q_star")
    return {"lhs_optimizer_method": l["optimizer"]["method"], "rhs_optimizer_method": r["optimizer"]["method"],
            "mu_abs_diff": abs(l["mu_hat"] - r["mu_hat"]), "sigma_abs_diff": abs(ls - rs),
            "sigma_rel_diff": abs(ls - rs) / scale,
            "chi2_abs_diff": abs(l["goodness_of_fit"]["chi2"] - r["goodness_of_fit"]["chi2"]),
            "q_star_abs_diff": abs(lq - rq) if lq is not None and rq is not None else None}


def py_scenario_parity(lhs_text, rhs_text):
    lhs, rhs = json.loads(lhs_text), json.loads(rhs_text)
    base = py_fit_gaps(lhs["baseline"], rhs["baseline"])
    best = {"mu": [base["mu_abs_diff"], "baseline"], "sigma": [base["sigma_rel_diff"], "baseline"],
            "q": [base["q_star_abs_diff"] or 0.0, "baseline"]}
    entries, converged = [], lhs["baseline"]["converged"] and rhs["baseline"]["converged"]
    for a, b in zip(lhs["scenarios"], rhs["scenarios"]):
        if a["name"] != b["name"]:
            raise ValueError("mismatch")
        g = py_fit_gaps(a["result"], b["result"])
        ls, rs = a["comparison"]["supported_systematics"], b["comparison"]["supported_systematics"]
        e = {"name": a["name"], "assignments": a["assignments"], **{k: g[k] for k in g},
             "same_supported_systematics": ls == rs, "lhs_supported_systematics": ls, "rhs_supported_systematics": rs,
             "lhs_all_perturbative_within_threshold": a["comparison"]["all_perturbative_within_threshold"],
             "rhs_all_perturbative_within_threshold": b["comparison"]["all_perturbative_within_threshold"]}
        for key, value in (("mu", e["mu_abs_diff"]), ("sigma", e["sigma_rel_diff"]), ("q", e["q_star_abs_diff"] or 0.0)):
            if value > best[key][0]:
                best[key] = [value, e["name"]]
        converged = converged and a["result"]["converged"] and b["result"]["converged"]
        entries.append(e)
    out = {"schema_version": "korvalis_measurement_combination_scenario_study_solver_parity_v0", "poi": lhs["poi"],
           "ci_level": lhs["ci_level"], "lhs_solver": "numerical-paper", "rhs_solver": "analytic-perturbative",
           "stability": "research-grade", "baseline": base, "scenarios": entries,
           "aggregate": {"n_scenarios": len(entries), "max_mu_abs_diff": best["mu"][0],
                         "max_mu_abs_diff_scenario": best["mu"][1], "max_sigma_rel_diff": best["sigma"][0],
                         "max_sigma_rel_diff_scenario": best["sigma"][1], "max_q_star_abs_diff": best["q"][0],
                         "max_q_star_abs_diff_scenario": best["q"][1], "all_scenarios_converged": converged}}
    return json.dumps(out, indent=2)


def make_report(n, seed):
    rng = random.Random(seed)
    report = json.load(open(GOLDEN))
    template = report["scenarios"][0]
    scenarios = []
    for i in range(n):
        s = json.loads(json.dumps(template))
        s["name"] = f"s{i:05d}"
        c = s["comparison"]
        c["fit_sigma_ratio_to_baseline"] = round(rng.uniform(1.0, 1.5), 3)  # rounded: many ties
        lo = rng.uniform(0.99, 1.01)
        c["calibration_min_mean_sigma_star_to_sigma_ratio"] = lo
        c["calibration_max_mean_sigma_star_to_sigma_ratio"] = lo + rng.uniform(0.0, 0.01)
        scenarios.append(s)
    report["scenarios"] = scenarios
    report["aggregate"]["n_scenarios"] = n
    return json.dumps(report, indent=2)


def key(v):
    bits = struct.unpack("<Q", struct.pack("<d", v))[0]
    return (~bits) & (2**64 - 1) if bits >> 63 else bits | (1 << 63)


def ranks(pairs):
    out = [0] * len(pairs)
    for pos, i in enumerate(sorted(range(len(pairs)), key=lambda i: (-key(pairs[i][1]), pairs[i][0].encode()))):
        out[i] = pos + 1
    return out


def py_summary(text):
    r = json.loads(text)
    sc = r["scenarios"]
    fit = ranks([(s["name"], s["comparison"]["fit_sigma_ratio_to_baseline"]) for s in sc])
    cal = ranks([(s["name"], s["comparison"]["calibration_max_mean_sigma_star_to_sigma_ratio"]) for s in sc])
    rows, neutral = [], []
    for s, rf, rc in zip(sc, fit, cal):
        c = s["comparison"]
        lo, hi = c["calibration_min_mean_sigma_star_to_sigma_ratio"], c["calibration_max_mean_sigma_star_to_sigma_ratio"]
        centre = (lo + hi) * 0.5
        near = abs(centre - 1.0) <= 0.001
        label = ("dominant-fit-and-calibration" if rf == 1 and rc == 1 else "dominant-fit" if rf == 1 else
                 "dominant-calibration" if rc == 1 else "calibration-neutral" if near else "secondary:" + s["name"])
        if near:
            neutral.append(s["name"])
        rows.append({"name": s["name"], "n_assignments": len(s["assignments"]), "fit_rank_by_sigma": rf,
                     "calibration_rank_by_sigma_ratio": rc,
                     "fit_sigma_ratio_to_baseline": c["fit_sigma_ratio_to_baseline"],
                     "fit_sigma_delta_from_baseline": c["fit_sigma_ratio_to_baseline"] - 1.0,
                     "fit_interval_width_ratio_to_baseline": c["fit_interval_width_ratio_to_baseline"],
                     "calibration_mean_sigma_star_to_sigma_ratio_center": centre,
                     "calibration_mean_sigma_star_to_sigma_ratio_span": hi - lo,
                     "calibration_min_sigma_star_ge_sigma_fraction": c["calibration_min_sigma_star_ge_sigma_fraction"],
                     "bartlett_improves_mean_q_fraction": c["bartlett_improves_mean_q_fraction"],
                     "supported_systematics": s["fit"]["diagnostics"]["bartlett"]["supported_systematics"],
                     "label": label})
    a = r["aggregate"]
    digest = {"schema_version": "korvalis_measurement_combination_calibration_campaign_summary_v0",
              "source_schema_version": r["schema_version"], "poi": r["poi"], "ci_level": r["ci_level"],
              "stability": r["stability"], "baseline_mu_hat": r["baseline"]["mu_hat"],
              "baseline_sigma": r["baseline"]["confidence_interval"]["sigma"],
              "dominant_fit_scenario": a["widest_fit_interval_scenario"],
              "dominant_calibration_scenario": a["highest_calibration_sigma_ratio_scenario"],
              "aggregate": {"n_scenarios": a["n_scenarios"], "n_calibration_neutral_scenarios": len(neutral),
                            "max_fit_sigma_ratio_to_baseline": a["max_fit_sigma_ratio_to_baseline"],
                            "max_calibration_mean_sigma_star_to_sigma_ratio":
                                a["max_calibration_mean_sigma_star_to_sigma_ratio"],
                            "near_neutral_calibration_scenarios": neutral},
              "scenarios": rows}
    return json.dumps(digest, indent=2)


def py_brief(labelled):
    entries, pois = [], set()
    for label, text in labelled:
        s = json.loads(text)
        pois.add(s["poi"])
        a = s["aggregate"]
        entries.append({"label": label, "poi": s["poi"], "dominant_fit_scenario": s["dominant_fit_scenario"],
                        "dominant_calibration_scenario": s["dominant_calibration_scenario"],
                        "max_fit_sigma_ratio_to_baseline": a["max_fit_sigma_ratio_to_baseline"],
                        "max_calibration_mean_sigma_star_to_sigma_ratio":
                            a["max_calibration_mean_sigma_star_to_sigma_ratio"],
                        "n_near_neutral_calibration_scenarios": a["n_calibration_neutral_scenarios"],
                        "near_neutral_calibration_scenarios": a["near_neutral_calibration_scenarios"]})

    def leader(field):
        return min(entries, key=lambda e: (-key(e[field]), e["label"].encode()))["label"]

    pois = sorted(pois, key=str.encode)
    brief = {"schema_version": "korvalis_measurement_combination_calibration_campaign_brief_v0",
             "source_schema_version": "korvalis_measurement_combination_calibration_campaign_summary_v0",
             "stability": "research-grade", "shared_poi": pois[0] if len(pois) == 1 else None, "pois": pois,
             "entries": entries,
             "aggregate": {"n_artifacts": len(entries), "labels": [e["label"] for e in entries],
                           "highest_fit_inflation_label": leader("max_fit_sigma_ratio_to_baseline"),
                           "highest_calibration_inflation_label":
                               leader("max_calibration_mean_sigma_star_to_sigma_ratio"),
                           "labels_with_near_neutral_calibration":
                               [e["label"] for e in entries if e["n_near_neutral_calibration_scenarios"]]}}
    return json.dumps(brief, indent=2)


def best_of(fn, repeats):
    best = float("inf")
    out = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scenarios", type=int, default=10000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--hashes", action="store_true",
                    help="print the SHA-256 of every korvalis output (to compare two builds)")
    args = ap.parse_args()
    report = make_report(args.scenarios, args.seed)
    print(f"campaign report: {args.scenarios} scenarios, {len(report) / 1e6:.1f} MB of JSON")

    def korvalis_chain():
        s = K.measurement_combine_calibration_campaign_summary_json(report)
        b = K.measurement_combine_calibration_campaign_brief_json([("a", s), ("b", s)])
        f = K.measurement_combine_calibration_campaign_family_report_json([("f1", b), ("f2", b)])
        m = K.measurement_combine_calibration_campaign_family_matrix_json(f)
        p = K.measurement_combine_calibration_campaign_portfolio_json([("p1", m), ("p2", m)])
        return s, b, f, m, p, K.measurement_combine_calibration_campaign_portfolio_stability_json([("r1", p), ("r2", p)])

    def python_replicated():
        s = py_summary(report)
        return s, py_brief([("a", s), ("b", s)])

    t_k, chain_k = best_of(korvalis_chain, args.repeats)
    t_p, (s_p, b_p) = best_of(python_replicated, args.repeats)
    s_k, b_k = chain_k[0], chain_k[1]
    rows_k = [(r["fit_rank_by_sigma"], r["calibration_rank_by_sigma_ratio"], r["label"])
              for r in json.loads(s_k)["scenarios"]]
    rows_p = [(r["fit_rank_by_sigma"], r["calibration_rank_by_sigma_ratio"], r["label"])
              for r in json.loads(s_p)["scenarios"]]
    if rows_k != rows_p or json.loads(b_k)["aggregate"] != json.loads(b_p)["aggregate"]:
        sys.exit("korvalis and the Python replica disagree")

    def korvalis_replicated():
        s = K.measurement_combine_calibration_campaign_summary_json(report)
        return K.measurement_combine_calibration_campaign_brief_json([("a", s), ("b", s)])

    t_sb, _ = best_of(korvalis_replicated, args.repeats)
    t_md, md_k = best_of(lambda: (K.measurement_combine_calibration_campaign_summary_markdown(s_k),
                                  K.measurement_combine_calibration_campaign_brief_markdown(b_k)), args.repeats)
    print(f"summary through stability JSON: korvalis {t_k * 1e3:.1f} ms (summary + brief alone {t_sb * 1e3:.1f} ms); "
          f"Python replica of summary + brief {t_p * 1e3:.1f} ms, ratio {t_p / t_k:.1f}x (goal >= 10x)")
    print(f"summary and brief Markdown: korvalis {t_md * 1e3:.1f} ms")

    lhs, rhs = make_study("lhs", args.scenarios, args.seed), make_study("rhs", args.scenarios, args.seed + 1)
    t_k, parity_k = best_of(lambda: K.measurement_combine_solver_parity_scenario_study_reports_json(lhs, rhs),
                            args.repeats)
    t_p, parity_p = best_of(lambda: py_scenario_parity(lhs, rhs), args.repeats)
    if json.loads(parity_k) != json.loads(parity_p):
        sys.exit("korvalis and the Python replica disagree on the scenario-study parity")
    print(f"scenario-study parity of two stored reports ({2 * len(lhs) / 1e6:.1f} MB): korvalis {t_k * 1e3:.1f} ms, "
          f"Python replica {t_p * 1e3:.1f} ms, ratio {t_p / t_k:.1f}x (goal >= 10x)")

    if args.hashes:
        digest = K.measurement_combine_solver_parity_scenario_study_summary_json(parity_k)
        outputs = {"summary": s_k, "brief": b_k, "family_report": chain_k[2], "family_matrix": chain_k[3],
                   "portfolio": chain_k[4], "stability": chain_k[5], "summary_md": md_k[0], "brief_md": md_k[1],
                   "scenario_parity": parity_k,
                   "scenario_parity_md": K.measurement_combine_solver_parity_scenario_study_markdown(parity_k),
                   "scenario_parity_digest": digest,
                   "scenario_parity_digest_md": K.measurement_combine_solver_parity_scenario_study_summary_markdown(digest)}
        for name, text in outputs.items():
            print(f"sha256 {name}: {hashlib.sha256(text.encode()).hexdigest()}")


if __name__ == "__main__":
    main()
