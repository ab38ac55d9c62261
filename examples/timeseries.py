"""Time series: a Kalman filter, smoother and forecast of a local-level model, and a GARCH(1,1)
volatility fit.

The same numbers from the peers:
    Kalman: statsmodels' state-space model with the same matrices and a known start,
        mod = statsmodels.tsa.statespace.mlemodel.MLEModel(y, k_states=1)
        mod["design"], mod["obs_cov"], mod["transition"], mod["selection"], mod["state_cov"] = H, R, F, 1, Q
        mod.ssm.initialize_known(m0, p0); mod.ssm.loglikelihood_burn = 0
        mod.ssm.filter().llf                              -> log_likelihood
    GARCH: arch.arch_model(y, mean="Constant", vol="GARCH", p=1, q=1).fit()
        the same estimates to about 1e-3 (arch starts the variance at a backcast, we at the
        unconditional variance of the parameters)
"""
import math

import numpy as np

import korvalis

# Local level: x(t+1) = x(t) + N(0, q), y(t) = x(t) + N(0, r); None marks a missing value.
rng = np.random.default_rng(2)
level = np.cumsum(rng.normal(0.0, 0.3, 100))
y = level + rng.normal(0.0, 1.0, 100)
rows = [[float(v)] for v in y]
rows[40] = [None]
model = korvalis.KalmanModel([[1.0]], [[0.09]], [[1.0]], [[1.0]], [0.0], [[10.0]])
filtered = korvalis.kalman_filter(model, rows)
smoothed = korvalis.kalman_smooth(model, rows)
print(f"Kalman filter: log-likelihood {filtered['log_likelihood']:.6f}")
print(f"  level at t = 40 (missing): filtered {filtered['filtered_means'][40][0]:.4f}, "
      f"smoothed {smoothed['smoothed_means'][40][0]:.4f}, true {level[40]:.4f}")
forecast = korvalis.kalman_forecast(model, rows, steps=3, alpha=0.05)
print("  3-step forecast with 95% interval: " + ", ".join(
    f"{m[0]:.3f} [{lo[0]:.3f}, {hi[0]:.3f}]"
    for m, lo, hi in zip(forecast["obs_means"], forecast["obs_lower"], forecast["obs_upper"])))

# kalman_em re-estimates Q and R from the data (and returns the updated model).
em = korvalis.kalman_em(korvalis.KalmanModel([[1.0]], [[1.0]], [[1.0]], [[1.0]], [0.0], [[10.0]]), rows,
                        max_iter=50)
print(f"  EM after {em['n_iter']} iterations: q {em['q'][0][0]:.4f}, r {em['r'][0][0]:.4f}, "
      f"log-likelihood {em['loglik_trace'][-1]:.4f}")

# GARCH(1,1) on simulated returns.
n, omega, alpha, beta = 3000, 0.05, 0.08, 0.9
returns = np.empty(n)
h = omega / (1.0 - alpha - beta)
for t in range(n):
    returns[t] = 0.05 + math.sqrt(h) * rng.standard_normal()
    h = omega + alpha * (returns[t] - 0.05) ** 2 + beta * h
fit = korvalis.garch11_fit(returns.tolist())
print("GARCH(1,1), converged:", fit["converged"])
print("  " + ", ".join(f"{k} {v:.4f}" for k, v in fit["params"].items()))
print(f"  log-likelihood {fit['log_likelihood']:.4f}")
