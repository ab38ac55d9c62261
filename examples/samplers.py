"""Two more samplers beside NUTS: WALNUTS (NUTS with step sizes adapted within each
trajectory, for funnels) and MAMS (microcanonical adjusted Langevin). Their results are the
same dictionaries as korvalis.sample's.

Checked against closed forms:
    the mean of normal data with known sigma under a flat prior has the posterior
        scipy.stats.norm(mean(y), sigma / sqrt(n))
    in Neal's funnel (non-centred, FunnelNcpModel) the log-scale v is N(0, 3);
    StdNormalModel(d) is d independent N(0, 1).
"""
import math

import numpy as np

import korvalis

y = [2.1, 3.4, 1.7, 2.9, 4.0, 0.8]
r = korvalis.sample_walnuts(korvalis.GaussianMeanModel(y, 1.5), n_chains=4, n_warmup=500, n_samples=1000,
                            seed=7)
mu = np.asarray(r["posterior"]["mu"])
print(f"WALNUTS, mean of normal data: mu mean {mu.mean():.4f}, sd {mu.std(ddof=1):.4f}, "
      f"R-hat {r['diagnostics']['r_hat']['mu']:.3f}")
print(f"  exact posterior:                mean {np.mean(y):.4f}, sd {1.5 / math.sqrt(len(y)):.4f}")

r = korvalis.sample_walnuts(korvalis.FunnelNcpModel(10), n_chains=4, n_warmup=500, n_samples=500, seed=3)
v = np.asarray(r["posterior"]["v"])
print(f"WALNUTS, funnel: v mean {v.mean():.3f}, sd {v.std(ddof=1):.3f} (exact 0, 3)")

# MAMS tunes step size and trajectory length over a long warm-up (3500 by default). Its
# velocity has unit speed, so in one dimension it can only flip sign: use it from d = 2 on.
r = korvalis.sample_mams(korvalis.StdNormalModel(5), n_chains=4, n_samples=1000, seed=7)
draws = np.stack([np.asarray(r["posterior"][n]).ravel() for n in r["param_names"]])
print(f"MAMS, 5-d standard normal: means within {np.abs(draws.mean(axis=1)).max():.3f} of 0, "
      f"sds {draws.std(axis=1, ddof=1).min():.3f} to {draws.std(axis=1, ddof=1).max():.3f}, "
      f"max R-hat {max(r['diagnostics']['r_hat'].values()):.3f}")
