"""Survival analysis: Kaplan-Meier, log-rank test, Cox regression, competing risks.

The same numbers from the peers:
    lifelines.KaplanMeierFitter().fit(t, e).median_survival_time_
    lifelines.statistics.logrank_test(t[g == 0], t[g == 1], e[g == 0], e[g == 1]).test_statistic
    lifelines.CoxPHFitter().fit(df, "t", "e").params_ / .standard_errors_
    lifelines.AalenJohansenFitter().fit(t, cause, event_of_interest=1).cumulative_density_
    R: cmprsk::cuminc(t, cause, group)$Tests    (Gray's test: stat 8.515828 for cause 1)
"""
import numpy as np

import korvalis

rng = np.random.default_rng(11)
n = 300
group = rng.integers(0, 2, n)
x = np.column_stack([group, rng.normal(size=n)])
hazard = 0.1 * np.exp(x @ np.array([0.7, -0.4]))
event_time = rng.exponential(1.0 / hazard)
censor_time = rng.exponential(15.0, n)
t = np.minimum(event_time, censor_time).round(2)
e = event_time <= censor_time

km = korvalis.kaplan_meier(t.tolist(), e.tolist())
print(f"Kaplan-Meier: {km['n']} subjects, {km['n_events']} events, median survival {km['median']:.2f}")

lr = korvalis.log_rank_test(t.tolist(), e.tolist(), group.tolist())
print(f"log-rank test: chi2 = {lr['chi_squared']:.4f}, p = {lr['p_value']:.3g}")

# Cox proportional hazards: nll is the negative log partial likelihood (Efron's ties).
cox = korvalis.CoxPhModel(t.tolist(), e.tolist(), x.tolist())
fit = korvalis.MaximumLikelihoodEstimator(tol=1e-10).fit(cox)
for name, value, se in zip(["group", "z"], fit.parameters, fit.uncertainties):
    print(f"Cox {name:6s} coef {value:8.4f}  (se {se:.4f})  hazard ratio {np.exp(value):.3f}")

# Competing risks: cause 1 or cause 2, 0 = censored.
cause = np.where(e, 1 + (rng.uniform(size=n) < 0.4 + 0.3 * group), 0)
cif = korvalis.cumulative_incidence(t.tolist(), cause.tolist(), 1)
print(f"cumulative incidence of cause 1 at t = {cif['times'][-1]:.2f}: {cif['cif'][-1]:.4f}")
gray = korvalis.gray_test(t.tolist(), cause.tolist(), group.tolist(), 1)
print(f"Gray's test for cause 1: statistic = {gray['statistic']:.4f}, p = {gray['p_value']:.3g}")
