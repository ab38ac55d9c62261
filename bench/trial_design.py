"""Operating characteristics of a three-look beta-binomial design (10^4 replicates x 4
scenarios): korvalis against vectorised numpy/scipy simulations of the same rule (the
4096-point posterior probability), in two forms: the rule evaluated for every replicate at
every look (arrays over replicates), and the rule evaluated once per distinct (look,
successes) state, as korvalis itself does. One run each; the rates are printed side by side.

Usage: python bench/trial_design.py [n_replicates] [n_replicates_of_the_per_replicate_form (500)]
(the per-replicate form is timed on fewer replicates and its time scaled up linearly)
"""
import json
import sys
import time

import numpy as np
from scipy import stats

import korvalis._core as core

LOOKS = [(30, 30), (60, 60), (90, 90)]
SCENARIOS = [("null", 0.3, 0.3), ("small", 0.3, 0.4), ("large", 0.3, 0.5), ("harm", 0.4, 0.3)]
PRIOR = (1.0, 1.0)
SUCCESS, FUTILITY, MARGIN = 0.95, 0.1, 0.0


def spec(n):
    return {
        "schema_version": "korvalis_beta_binomial_design_v0", "design_id": "bench",
        "control_prior": {"alpha": PRIOR[0], "beta": PRIOR[1]},
        "treatment_prior": {"alpha": PRIOR[0], "beta": PRIOR[1]},
        "looks": [{"id": f"L{i + 1}", "n_control": c, "n_treatment": t} for i, (c, t) in enumerate(LOOKS)],
        "decision_rules": {"success": {"posterior_probability_threshold": SUCCESS, "treatment_effect_margin": MARGIN},
                           "futility": {"posterior_probability_threshold": FUTILITY,
                                        "treatment_effect_margin": MARGIN}},
        "analysis": {"credible_interval_level": 0.95},
        "simulation": {"n_replicates": n, "seed": 2026,
                       "scenarios": [{"id": i, "p_control": c, "p_treatment": t} for i, c, t in SCENARIOS]},
    }


U = (np.arange(4096) + 0.5) / 4096


def probabilities_per_replicate(s_c, s_t, n_c, n_t, chunk=256):
    """P(p_t - p_c > margin) for every replicate, in chunks of replicates."""
    out = np.empty(s_c.size)
    for lo in range(0, s_c.size, chunk):
        c = s_c[lo:lo + chunk, None].astype(float)
        t = s_t[lo:lo + chunk, None].astype(float)
        q = stats.beta.ppf(U, PRIOR[0] + t, PRIOR[1] + n_t - t) - MARGIN
        cdf = stats.beta.cdf(np.clip(q, 0, 1), PRIOR[0] + c, PRIOR[1] + n_c - c)
        terms = np.where(q <= 0, 0.0, np.where(q >= 1, 1.0, cdf))
        out[lo:lo + chunk] = np.clip(terms.sum(axis=1) / 4096, 0, 1)
    return out


def probabilities(s_c, s_t, n_c, n_t):
    """P(p_t - p_c > margin) for arrays of states, computed once per distinct state."""
    states, inverse = np.unique(np.stack([s_c, s_t]), axis=1, return_inverse=True)
    out = np.empty(states.shape[1])
    for t in np.unique(states[1]):
        q = stats.beta.ppf(U, PRIOR[0] + t, PRIOR[1] + n_t - t) - MARGIN
        cols = np.nonzero(states[1] == t)[0]
        c = states[0, cols][:, None].astype(float)
        cdf = stats.beta.cdf(np.clip(q, 0, 1), PRIOR[0] + c, PRIOR[1] + n_c - c)
        terms = np.where(q <= 0, 0.0, np.where(q >= 1, 1.0, cdf))
        out[cols] = np.clip(terms.sum(axis=1) / 4096, 0, 1)
    return out[inverse.ravel()]


def numpy_oc(n, rule=probabilities, seed=2026):
    rng = np.random.default_rng(seed)
    rows = []
    for _, p_c, p_t in SCENARIOS:
        s_c = np.zeros(n, dtype=np.int64)
        s_t = np.zeros(n, dtype=np.int64)
        active = np.ones(n, dtype=bool)
        success = futility = 0
        prev = (0, 0)
        for n_c, n_t in LOOKS:
            idx = np.nonzero(active)[0]
            s_c[idx] += rng.binomial(n_c - prev[0], p_c, idx.size)
            s_t[idx] += rng.binomial(n_t - prev[1], p_t, idx.size)
            p = rule(s_c[idx], s_t[idx], n_c, n_t)
            win, lose = p >= SUCCESS, (p < SUCCESS) & (p <= FUTILITY)
            success += int(win.sum())
            futility += int(lose.sum())
            active[idx[win | lose]] = False
            prev = (n_c, n_t)
        rows.append((success / n, futility / n))
    return rows


def timed(f, *args):
    t0 = time.perf_counter()
    out = f(*args)
    return out, time.perf_counter() - t0


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    n_naive = int(sys.argv[2]) if len(sys.argv) > 2 else min(n, 500)
    ours, t_ours = timed(lambda: json.loads(core.beta_binomial_design_operating_characteristics_json(
        json.dumps(spec(n)))))
    ref, t_ref = timed(numpy_oc, n)
    naive, t_naive = timed(numpy_oc, n_naive, probabilities_per_replicate)
    print(f"{n} replicates x {len(SCENARIOS)} scenarios, looks {LOOKS}")
    print(f"{'scenario':>8} {'success':>24} {'futility':>24}   (korvalis / numpy per state / numpy per replicate)")
    for s, (succ, fut), (succ2, fut2) in zip(ours["scenarios"], ref, naive):
        print(f"{s['scenario_id']:>8} {s['success_rate']:7.4f}/{succ:7.4f}/{succ2:7.4f} "
              f"{s['futility_rate']:7.4f}/{fut:7.4f}/{fut2:7.4f}")
    print(f"korvalis {t_ours:.3f} s; numpy/scipy per state {t_ref:.3f} s (ratio {t_ref / t_ours:.1f}x); "
          f"numpy/scipy per replicate {t_naive:.3f} s for {n_naive} replicates "
          f"(ratio {t_naive * n / n_naive / t_ours:.1f}x{'' if n_naive == n else ', scaled to ' + str(n)})")


if __name__ == "__main__":
    main()
