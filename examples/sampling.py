"""NUTS sampling of eight schools and of a HistFactory model, converted to ArviZ.

korvalis.sample returns a plain dictionary ("posterior", "sample_stats", "diagnostics", ...)
that az.from_dict takes as it is; az.summary(idata) then gives the same R-hat as
result["diagnostics"]["r_hat"] (to 1e-3: the rank normalisations differ slightly).
"""
import pathlib

import arviz as az
import numpy as np

import korvalis


def to_arviz(result):
    stats = {k: np.asarray(v) for k, v in result["sample_stats"].items()
             if k in ("diverging", "tree_depth", "accept_prob", "energy", "n_leapfrog")}
    return az.from_dict(posterior={k: np.asarray(v) for k, v in result["posterior"].items()},
                        sample_stats=stats)


# Eight schools (Rubin 1981): a hierarchical normal model, non-centred.
y = [28, 8, -3, 7, -1, 1, 18, 12]
sigma = [15, 10, 16, 11, 9, 11, 10, 18]
schools = korvalis.sample(korvalis.EightSchoolsModel(y, sigma), n_chains=4, n_warmup=500,
                          n_samples=500, seed=1)
idata = to_arviz(schools)
summary = az.summary(idata, var_names=["mu", "tau"], round_to=4)
print("eight schools, NUTS 4 x 500 draws")
print(summary[["mean", "sd", "r_hat", "ess_bulk"]].to_string())
print(f"ArviZ R-hat of tau: {summary.loc['tau', 'r_hat']:.4f}, "
      f"korvalis' own: {schools['diagnostics']['r_hat']['tau']:.4f}")

# A HistFactory model is sampled the same way; korvalis.Posterior(model) adds priors
# (set_prior_normal, set_prior_flat) and map_estimate finds the posterior mode.
text = (pathlib.Path(__file__).parent / "simple_workspace.json").read_text()
hf = korvalis.sample(korvalis.HistFactoryModel.from_workspace(text), n_chains=2, n_warmup=300,
                     n_samples=300, seed=2)
hf_summary = az.summary(to_arviz(hf), var_names=["mu"], hdi_prob=0.95, round_to=4)
row = hf_summary.loc["mu"]
print(f"HistFactory mu: posterior mean {row['mean']:.3f}, 95% HDI [{row['hdi_2.5%']:.3f}, "
      f"{row['hdi_97.5%']:.3f}], R-hat {row['r_hat']:.3f}")
print("divergences:", int(np.asarray(hf["sample_stats"]["diverging"]).sum()))
