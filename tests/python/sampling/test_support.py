"""Posteriors on the model's support: bounds that only guard a fit's arithmetic are no
walls of the sampled space, and a parameter in far units is sampled in those units. The
oracles are long numpyro runs on the same densities (numpyro_oracles.py): their MCSE is a
tenth of ours or less."""

import numpy as np
import pytest

import korvalis as kr
from numpyro_oracles import gamma_data, gev_maxima

az = pytest.importorskip("arviz")

SAMPLERS = {
    "nuts": lambda m, seed: kr.sample(m, n_chains=4, n_warmup=500, n_samples=500, seed=seed),
    "mams": lambda m, seed: kr.sample_mams(m, n_chains=4, n_warmup=1000, n_samples=500, seed=seed),
    "walnuts": lambda m, seed: kr.sample_walnuts(m, n_chains=4, n_warmup=500, n_samples=500, seed=seed),
}

# (mean, sd) of each parameter from numpyro_oracles.py.
GEV = {"mu": (-0.0678244, 0.114523), "log_sigma": (0.0303345, 0.0816465), "xi": (0.000705182, 0.0681884)}
GAMMA = {"intercept": (0.504078, 0.140719), "beta_0": (0.282806, 0.0431416), "beta_1": (2.03061e-4, 4.38202e-5),
         "log_alpha": (1.08710, 0.0961503)}


def agrees(r, oracle, label):
    """The run says ok, and every mean and sd lies within 4 MCSE of the oracle's."""
    q = r["diagnostics"]["quality"]
    assert q["status"] == "ok", (label, q["failures"], q["warnings"])
    for name, (mean, sd) in oracle.items():
        draws = np.asarray(r["posterior"][name])
        idata = az.from_dict(posterior={name: draws})
        se_mean = float(az.mcse(idata, method="mean")[name])
        se_sd = float(az.mcse(idata, method="sd")[name])
        assert abs(draws.mean() - mean) < 4 * se_mean, (label, name, "mean", draws.mean(), mean)
        assert abs(draws.std(ddof=1) - sd) < 4 * se_sd, (label, name, "sd", draws.std(ddof=1), sd)


@pytest.mark.parametrize("sampler", SAMPLERS)
def test_gev_posterior_is_not_held_by_the_fit_guards(sampler):
    """GEV on 100 Gumbel maxima: every bound of the model is a guard of its fits. Mapped as
    the support, the guards of mu and log_sigma (a million spreads and e^10 either side)
    squeezed the unconstrained density into the logistic's flat tails: from the fit and
    pathfinder starts NUTS gave sds 0.007 and 0.001 for 0.08, and every sampler failed."""
    model = kr.GevModel(gev_maxima().tolist())
    for seed in (1, 2):
        agrees(SAMPLERS[sampler](model, seed), GEV, (sampler, seed))


@pytest.mark.parametrize("sampler", SAMPLERS)
def test_gamma_regression_with_a_column_in_thousands(sampler):
    """The coefficient of a column in thousands has a posterior sd of 4e-5. Sampled in the
    unit of the column's inverse spread (as the fits precondition it) every chain mixes;
    on the unit scale NUTS and WALNUTS froze with step sizes of 1e-40 and failed 3 of 3."""
    X, y = gamma_data()
    model = kr.GammaRegressionModel(X.tolist(), y.tolist())
    for seed in (1, 2):
        agrees(SAMPLERS[sampler](model, seed), GAMMA, (sampler, seed))


def test_support_is_the_parameters_domain():
    """What the posterior maps: a guard parameter on the whole line, in the unit of its
    scale; a clearance on (0, inf) below its fit guard of 1e-12; the negative binomial's
    log_alpha inside its box (its likelihood holds log_alpha to it)."""
    gev = kr.Posterior(kr.GevModel(gev_maxima().tolist()))
    theta = [50.0, -30.0, -3.0]  # beyond every guard: mu +-1e6 spreads, log_sigma +-10, xi >= -1
    assert gev.to_constrained(gev.to_unconstrained(theta)) == theta
    assert gev.to_unconstrained(theta) == theta

    X, y = gamma_data()
    gamma = kr.Posterior(kr.GammaRegressionModel(X.tolist(), y.tolist()))
    # The column in thousands: unit 2^-12, the nearest power of two to 1 / rms = 1 / 3160.
    assert gamma.to_constrained([1.0, 1.0, 1.0, 1.0]) == [1.0, 1.0, 2.0**-12, 1.0]

    t = np.array([0.5, 1, 2, 4, 6, 8, 12])
    pk = kr.Posterior(kr.OneCompartmentOralPkModel(t.tolist(), (np.exp(-0.2 * t) * 3).tolist(), dose=100.0))
    assert pk.to_constrained([-40.0, 0.0, 0.0]) == pytest.approx([np.exp(-40.0), 1.0, 1.0], rel=1e-15)

    nb = kr.Posterior(kr.NegativeBinomialRegressionModel([[0.0], [1.0], [2.0]], [1, 3, 2]))
    assert [nb.to_constrained([0.0, 0.0, z])[-1] for z in (-50.0, 50.0)] == [-10.0, 8.0]
