"""Where SAEM ends at its defaults, against the FOCEI optimum, on R's theophylline data
(one-compartment oral, additive error, correlated Omega).

Starts: the FOCEI optimum itself (theta, Omega and sigma), and (2.8, 32, 1.5) with Omega 0.09 on
the diagonal and sigma 0.7; seeds 1-5 each; `--settings` adds SAEM settings as JSON (for example
'{"n_iter": 1000, "n_chains": 10}'). Printed per run: -2 log-likelihood at SAEM's end above that
at the FOCEI optimum by importance sampling in numpy (bench/nlme_imp.py's oracle: a t(4)
proposal about each subject's mode, 20000 draws, one seed for both points); the same gap from
the verdict's paired importance sampling (1000 draws per subject on common normals, through the
private test hooks: needs a test build) with the error of that difference and the two points'
errors combined; the CL-V correlation; whether the run says converged.

`--simulated` runs instead bench/nlme_imp.py's simulated studies sim30..sim37 (40 subjects,
proportional error), SAEM from (3, 35, 1) with seed 1, against the FOCEI optimum by the numpy
oracle.

`--fixed-point N` first runs N steps of exact EM from the FOCEI optimum, the E-step by that
importance sampling (self-normalised weights; the M-step: ln theta the mean of the weighted
ln theta + eta, Omega their covariance, sigma^2 the mean squared residual), printing -2LL at
each step, and starts SAEM from where it ends. EM's fixed point is the MLE: where EM stays
put, SAEM's limit should too; the numpy gap is then measured from that point.

    python bench/nlme_saem_end.py [--settings JSON] [--seeds N] [--simulated] [--fixed-point N]
"""

import argparse
import json
import math
import pathlib
import sys
import warnings

import numpy as np

import korvalis._core as core

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from nlme_imp import DATA, em_step, m2ll, simulated  # noqa: E402

VERDICT_DRAWS, VERDICT_SEED = 1000, 0x5EED


def own_excess(kind, t, y, idx, n, doses, error_kind, r):
    """SAEM's own Monte Carlo excess of -2LL above the optimum, (mean, sd): 1/2 tr(H S) and
    sqrt(1/2 tr(H S H S)), S the run's batch-means covariance of its estimates and H the covariance
    step's R at its end."""
    s = np.asarray(r["estimate_covariance"])
    cs = core._test_nlme_covariance_step_kind(kind, list(t), list(y), list(idx), n, list(doses), 1.0, error_kind,
                                              r["sigma"], 0.0, list(r["theta"]), r["omega_matrix"], r["eta"])
    if cs is None or s.size == 0:
        return float("nan"), float("nan")
    hs = np.asarray(cs["r_matrix"]) @ s
    return max(0.5 * np.trace(hs), 0.0), math.sqrt(max(0.5 * np.trace(hs @ hs), 0.0))


def verdict_row(kind, t, y, idx, n, doses, error_kind, r, focei):
    """The verdict's figures for run r against the FOCEI optimum: the paired gap, its error, the
    combined error of main's verdict, SAEM's own excess (mean, sd) and the new threshold."""
    p = core._test_nlme_paired_m2ll_kind(kind, list(t), list(y), list(idx), n, list(doses), 1.0, error_kind,
                                         r["sigma"], focei["sigma"], list(r["theta"]), r["omega_matrix"],
                                         list(focei["theta"]), focei["omega_matrix"], VERDICT_DRAWS, VERDICT_SEED)
    mean, sd = own_excess(kind, t, y, idx, n, doses, error_kind, r)
    combined = math.hypot(p["first_error"], p["second_error"])
    threshold = mean + 3.0 * math.hypot(sd, p["difference_error"])
    return (f"{p['first'] - p['second']:+10.3f} {p['difference_error']:10.3f} {3 * combined:9.3f} "
            f"{mean:8.3f} {sd:8.3f} {threshold:9.3f}")


HEADER = (f"{'paired gap':>10s} {'paired err':>10s} {'3x comb.':>9s} {'own mean':>8s} {'own sd':>8s} "
          f"{'new limit':>9s}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--settings", default="{}")
    ap.add_argument("--seeds", type=int, default=5)
    ap.add_argument("--simulated", action="store_true")
    ap.add_argument("--fixed-point", type=int, default=0)
    args = ap.parse_args()
    settings = json.loads(args.settings)
    warnings.simplefilter("ignore", RuntimeWarning)  # the runs' "not converged": the last column says it
    if args.simulated:
        for study in range(30, 38):
            t, y, ix, doses = simulated(study)
            kw = dict(doses=doses, error_model="proportional", sigma=0.1, theta_init=[3.0, 35.0, 1.0],
                      omega_init=[0.3] * 3)
            focei = core.nlme_foce(t.tolist(), y.tolist(), ix.tolist(), 40, method="focei", **kw)
            for seed in range(1, args.seeds + 1):
                r = core._test_nlme_fit_kind("saem", "1cpt_oral", t.tolist(), y.tolist(), ix.tolist(), 40, doses, 1.0,
                                             "proportional", 0.1, 0.0, [3.0, 35.0, 1.0], np.diag([0.3] * 3).tolist(),
                                             {}, dict(settings, seed=seed), [])
                gap = m2ll(t, y, ix, doses, r, True) - m2ll(t, y, ix, doses, focei, True)
                row = verdict_row("1cpt_oral", t, y, ix, 40, doses, "proportional", r, focei)
                print(f"sim{study} {seed:4d} {gap:+10.3f} {row}  {r['converged']}", flush=True)
        return
    d = json.loads(DATA.read_text())
    ids = sorted(set(d["subject"]))
    idx = [ids.index(s) for s in d["subject"]]
    doses = [d["dose_total"][d["subject"].index(s)] for s in ids]
    t, y, ix = np.array(d["time"]), np.array(d["conc"]), np.array(idx)
    focei = core.nlme_foce(d["time"], d["conc"], idx, 12, doses=doses, error_model="additive", sigma=0.7,
                           theta_init=[2.8, 32.0, 1.5], omega_init=[0.3] * 3)
    best = focei
    for step in range(args.fixed_point):
        best, here = em_step(t, y, ix, doses, best, False)
        print(f"EM step {step:3d}  -2LL {here:.4f}  theta {np.round(best['theta'], 4).tolist()}  "
              f"sigma {best['sigma']:.4f}", flush=True)
    at_best = m2ll(t, y, ix, doses, best, False)
    starts = {"optimum": (best["theta"], best["omega_matrix"], best["sigma"]),
              "(2.8, 32, 1.5)": ([2.8, 32.0, 1.5], np.diag([0.09] * 3).tolist(), 0.7)}
    print(f"{'start':16s} {'seed':>4s} {'numpy gap':>10s} {HEADER} {'corr':>6s}  converged")
    for name, (theta, omega, sigma) in starts.items():
        for seed in range(1, args.seeds + 1):
            r = core._test_nlme_fit_kind("saem", "1cpt_oral", d["time"], d["conc"], idx, 12, doses, 1.0, "additive",
                                         sigma, 0.0, list(theta), omega, {}, dict(settings, seed=seed), [])
            gap = m2ll(t, y, ix, doses, r, False) - at_best
            row = verdict_row("1cpt_oral", t, y, ix, 12, doses, "additive", r, focei)
            c = np.asarray(r["omega_matrix"])
            corr = c[0, 1] / math.sqrt(c[0, 0] * c[1, 1])
            print(f"{name:16s} {seed:4d} {gap:+10.3f} {row} {corr:6.3f}  {r['converged']}", flush=True)


if __name__ == "__main__":
    main()
