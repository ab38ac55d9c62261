"""The three samplers on starts that used to stop their chains, each over 20 independent runs
(run k uses seeds 1 + 4k .. 4 + 4k, so no two runs share a chain): a gamma regression whose
random starts lie where the potential is ~1e18, pyhf's validation workspace from the default
random start (with its two fixed parameters), and a 10-D Gaussian 1000 away from every
start. Every run must pass the gates with every chain moving, and the pooled draws must sit
at an outside answer: statsmodels' fit, importance sampling of pyhf's own log density, the
closed form."""
import glob
import json
import math
import pathlib

import numpy as np
import pytest
from scipy import stats

import korvalis as kr
from conftest import shared_fixtures_dir

az = pytest.importorskip("arviz")

RUNS = 20
SEEDS = [1 + 4 * k for k in range(RUNS)]

# The smallest warm-ups that show each fault on the old code and converge on the new one.
SAMPLERS = {
    "sample": lambda model, seed, warmup: kr.sample(model, n_chains=4, n_warmup=warmup, n_samples=100, seed=seed),
    "sample_mams": lambda model, seed, warmup: kr.sample_mams(model, n_chains=4, n_warmup=warmup, n_samples=100,
                                                              seed=seed),
    "sample_walnuts": lambda model, seed, warmup: kr.sample_walnuts(model, n_chains=4, n_warmup=warmup,
                                                                    n_samples=100, seed=seed),
}


def pooled_mean_agrees(draws, exact, label):
    """The pooled mean within 4 standard errors (from the 20 run means) plus a tenth of a
    posterior sd of the exact value."""
    draws = np.asarray(draws)
    run_means = draws.reshape(RUNS, -1).mean(axis=1)
    se = run_means.std(ddof=1) / math.sqrt(RUNS)
    assert abs(draws.mean() - exact) < 4 * se + 0.1 * draws.std(), (label, draws.mean(), exact, se)


def check_run(r, label, held=()):
    """The run passes the gates and every chain of every parameter not held fixed moves."""
    q = r["diagnostics"]["quality"]
    assert q["status"] != "fail", (label, q["failures"])
    for name in r["param_names"]:
        if name in held:
            continue
        for chain in r["posterior"][name]:
            assert len(set(chain)) > 50, (label, name)


# --------------------------------------------------------------------------------------
# Gamma regression: starts where the potential is ~1e18


@pytest.fixture(scope="module")
def gamma():
    sm = pytest.importorskip("statsmodels.api")
    rng = np.random.default_rng(2)
    X = rng.normal(size=(100, 2))
    y = rng.gamma(2, 1, 100)
    ref = sm.GLM(y, sm.add_constant(X), family=sm.families.Gamma(sm.families.links.Log())).fit().params
    return kr.GammaRegressionModel(X.tolist(), y.tolist()), ref


@pytest.mark.parametrize("sampler, warmup", [("sample", 300), ("sample_mams", 300), ("sample_walnuts", 300)])
def test_gamma_regression_chains_do_not_freeze(gamma, sampler, warmup):
    """Flat priors, n = 100: the posterior means of the coefficients lie within a tenth of a
    posterior sd of statsmodels' maximum-likelihood fit."""
    model, ref = gamma
    names = ["intercept", "beta_0", "beta_1"]
    pooled = {n: [] for n in names}
    for seed in SEEDS:
        r = SAMPLERS[sampler](model, seed, warmup)
        check_run(r, (sampler, seed))
        assert min(r["sample_stats"]["step_size"]) > 0.05, (seed, r["sample_stats"]["step_size"])
        for n in names:
            pooled[n].extend(v for chain in r["posterior"][n] for v in chain)
    for n, exact in zip(names, ref):
        pooled_mean_agrees(pooled[n], exact, (sampler, n))


# --------------------------------------------------------------------------------------
# pyhf's validation workspace from the default random start


def _workspace_path():
    root = shared_fixtures_dir()
    found = sorted(glob.glob(str(root / "pyhf-validation" / "**" / "xmlimport_input_bkg.json"), recursive=True)) \
        if root else []
    if not found:
        pytest.skip("pyhf's validation workspaces are not available")
    return found[0]


@pytest.fixture(scope="module")
def workspace():
    """The model and the posterior means and sds of its free parameters by importance
    sampling of pyhf's log density (flat priors inside the bounds, the fixed parameters at
    their values): a Student-t proposal around the start values, then one around the first
    stage's moments (effective sample size ~20k)."""
    pyhf = pytest.importorskip("pyhf")
    spec = json.loads(pathlib.Path(_workspace_path()).read_text())
    ws = pyhf.Workspace(spec)
    pyhf.set_backend("numpy")
    pm = ws.model()
    data = ws.data(pm)
    names = pm.config.par_names
    fixed = np.array(pm.config.suggested_fixed())
    free = ~fixed
    lo, hi = np.array(pm.config.suggested_bounds(), dtype=float).T
    init = np.array(pm.config.suggested_init(), dtype=float)
    rng = np.random.default_rng(7)

    def stage(center, scale, n):
        x = np.tile(init, (n, 1))
        z = rng.standard_t(5, size=(n, free.sum()))
        x[:, free] = center + scale * z
        logq = np.sum(stats.t(5).logpdf(z) - np.log(scale), axis=1)
        inside = np.all((x[:, free] >= lo[free]) & (x[:, free] <= hi[free]), axis=1)
        lp = ws.model(batch_size=n).logpdf(np.where(inside[:, None], x, init), data)
        lw = np.where(inside, lp - logq, -np.inf)
        w = np.exp(lw - lw.max())
        w /= w.sum()
        mean = w @ x[:, free]
        return mean, np.sqrt(w @ (x[:, free] - mean) ** 2), 1 / np.sum(w**2)

    mean, sd, _ = stage(init[free], np.array([0.5, 1.0, 1.0, 0.1, 0.1]), 50000)
    mean, sd, ess = stage(mean, 1.5 * sd, 100000)
    assert ess > 5000
    free_names = [n for n, f in zip(names, free) if f]
    model = kr.HistFactoryModel.from_workspace(json.dumps(spec))
    fixed_values = {n: v for n, v, f in zip(names, init, fixed) if f}
    return model, dict(zip(free_names, mean)), dict(zip(free_names, sd)), fixed_values


@pytest.mark.parametrize("sampler", ["sample", "sample_mams", "sample_walnuts"])
def test_workspace_from_the_random_start_with_fixed_parameters_held(workspace, sampler):
    model, means, sds, fixed = workspace
    assert sorted(fixed) == ["lumi", "syst1"]
    bounds = dict(zip(model.parameter_names(), model.suggested_bounds()))
    assert {n: bounds[n] for n in fixed} == {n: (v, v) for n, v in fixed.items()}
    pooled = {n: [] for n in means}
    for seed in SEEDS:
        r = SAMPLERS[sampler](model, seed, 300)
        check_run(r, (sampler, seed), held=fixed)
        assert r["diagnostics"]["divergence_rate"] < 0.05, (seed, r["diagnostics"]["divergence_rate"])
        for n, v in fixed.items():
            assert np.all(np.asarray(r["posterior"][n]) == v), (seed, n)
        for n in means:
            pooled[n].extend(v for chain in r["posterior"][n] for v in chain)
    for n in means:
        pooled_mean_agrees(pooled[n], means[n], (sampler, n))
        assert abs(np.std(pooled[n]) - sds[n]) < 0.15 * sds[n], (sampler, n, np.std(pooled[n]), sds[n])
    # A constant column's diagnostics are ArviZ's: R-hat not a number, both ESS the draw count;
    # the free parameters' are untouched by it, and the gates ignore it.
    d = r["diagnostics"]
    for n in r["param_names"]:
        idata = az.from_dict(posterior={n: np.asarray(r["posterior"][n])})
        for key, ref in (("r_hat", az.rhat(idata)[n]), ("ess_bulk", az.ess(idata, method="bulk")[n]),
                         ("ess_tail", az.ess(idata, method="tail")[n])):
            ref = float(ref)
            assert (math.isnan(d[key][n]) and math.isnan(ref)) or d[key][n] == pytest.approx(ref, rel=1e-12), \
                (n, key, d[key][n], ref)
    assert math.isnan(d["r_hat"]["lumi"]) and d["ess_bulk"]["lumi"] == 400.0
    assert math.isinf(r["sample_stats"]["mass_diag"][r["param_names"].index("lumi")])


# --------------------------------------------------------------------------------------
# A Gaussian 1000 away from every start: mean 1000, variances 1 ... 1e-4, 10-D


@pytest.fixture(scope="module")
def far_gaussian():
    sd = np.sqrt(np.logspace(0, -4, 10))
    X = np.diag(1 / sd)
    return kr.LinearRegressionModel(X.tolist(), (1000.0 / sd).tolist(), include_intercept=False), sd


@pytest.mark.parametrize("sampler, warmup", [("sample", 1000), ("sample_mams", 500), ("sample_walnuts", 500)])
def test_chains_started_far_away_converge(far_gaussian, sampler, warmup):
    """WALNUTS at its default warm-up: it failed 20 of 20 runs at 500 (17 of 20 at 1000) while
    its unconstrained coordinates were the coefficients themselves, with widths from 1 to
    0.01; in the units of their columns' spread every run converges."""
    model, sd = far_gaussian
    names = model.parameter_names()
    pooled = {n: [] for n in names}
    for seed in SEEDS:
        r = SAMPLERS[sampler](model, seed, warmup)
        check_run(r, (sampler, seed))
        for n in names:
            pooled[n].extend(v for chain in r["posterior"][n] for v in chain)
    for n, s in zip(names, sd):
        pooled_mean_agrees(pooled[n], 1000.0, (sampler, n))
        assert abs(np.std(pooled[n]) - s) < 0.1 * s, (sampler, n, np.std(pooled[n]), s)


def test_fixed_parameter_held_under_priors_and_a_dense_metric():
    """A workspace that fixes k at 1.5, sampled as a Posterior with normal priors (the one on
    k has nothing to act on): k is 1.5 in every draw, its row and column of a dense inverse
    mass matrix are zero and its mass infinite, and the free parameters' matrix is a
    covariance (symmetric, positive diagonal)."""
    ws = {"channels": [{"name": "c", "samples": [
        {"name": "sig", "data": [5.0, 6.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
        {"name": "bkg", "data": [10.0, 12.0], "modifiers": [
            {"name": "bn", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}},
            {"name": "k", "type": "normfactor", "data": None}]}]}],
        "observations": [{"name": "c", "data": [17.0, 15.0]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": [
            {"name": "k", "fixed": True, "inits": [1.5]}]}}],
        "version": "1.0.0"}
    model = kr.HistFactoryModel.from_workspace(json.dumps(ws))
    assert model.parameter_names() == ["mu", "bn", "k"] and model.suggested_bounds()[2] == (1.5, 1.5)
    post = kr.Posterior(model)
    post.set_prior_normal("mu", 1.0, 2.0)
    post.set_prior_normal("k", 0.0, 1.0)
    runs = {"sample": kr.sample(post, n_chains=2, n_warmup=150, n_samples=50, metric="dense", seed=3),
            "sample_walnuts": kr.sample_walnuts(post, n_chains=2, n_warmup=150, n_samples=50, metric="dense",
                                                seed=3),
            "sample_mams": kr.sample_mams(post, n_chains=2, n_warmup=150, n_samples=50, seed=3)}
    for name, r in runs.items():
        assert np.all(np.asarray(r["posterior"]["k"]) == 1.5), name
        assert len(set(np.ravel(r["posterior"]["mu"]))) > 20, name
        assert math.isinf(r["sample_stats"]["mass_diag"][2]) and r["sample_stats"]["mass_diag"][0] > 0, name
        if "inv_mass_matrix" in r["sample_stats"]:
            inv = np.asarray(r["sample_stats"]["inv_mass_matrix"]).reshape(3, 3)
            assert np.all(inv[2] == 0) and np.all(inv[:, 2] == 0), name
            assert np.allclose(inv[:2, :2], inv[:2, :2].T) and np.all(np.diag(inv)[:2] > 0), name


@pytest.mark.parametrize("sampler", ["sample", "sample_walnuts", "sample_mams"])
@pytest.mark.parametrize("as_posterior", [False, True])
def test_a_model_with_every_parameter_fixed_is_refused(sampler, as_posterior):
    """Nothing is free to move: NUTS and WALNUTS grew every tree to the depth limit (1023
    gradients per draw, a max_treedepth failure) and MAMS blamed an init_l never given."""
    ws = {"channels": [{"name": "c", "samples": [
        {"name": "bkg", "data": [50.0, 60.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]}]}],
        "observations": [{"name": "c", "data": [55.0, 70.0]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": [{"name": "mu", "fixed": True}]}}],
        "version": "1.0.0"}
    model = kr.HistFactoryModel.from_workspace(json.dumps(ws))
    assert model.suggested_bounds() == [(1.0, 1.0)]
    target = kr.Posterior(model) if as_posterior else model
    prefix = "MAMS sampling failed: " if sampler == "sample_mams" else "Sampling failed: "
    with pytest.raises(ValueError) as e:
        getattr(kr, sampler)(target, n_chains=2, n_warmup=10, n_samples=10)
    assert str(e.value) == prefix + ("Validation error: every parameter of the model is fixed (its bounds are equal): "
                                     "there is nothing to sample")


# --------------------------------------------------------------------------------------
# Starts a chain cannot leave


def _off_the_density():
    # sigma**2 underflows to 0: the log density is -inf everywhere, its gradient NaN.
    return kr.GaussianMeanModel([1.0, 2.0], 1e-320)


def _nan_gradient_at_the_fit():
    # A prior 1e-170 wide on x0: at its centre, the fit's point, the log density is finite
    # and its gradient 0 / 0 (the squared width underflows); a step away it is -inf.
    p = kr.Posterior(kr.StdNormalModel(2))
    p.set_prior_normal("x0", 0.0, 1e-170)
    return p


UNUSABLE = "the log density or its gradient is not finite at the chain's start; check the data and the priors"


@pytest.mark.parametrize("sampler", ["sample", "sample_walnuts", "sample_mams"])
@pytest.mark.parametrize("init_strategy", ["random", "mle", "pathfinder"])
@pytest.mark.parametrize("target", [
    _off_the_density,
    _nan_gradient_at_the_fit,
    lambda: kr.GaussianMeanModel([1e308, 1e308], 1.0),  # the squared residuals overflow
], ids=["off-the-density", "nan-gradient", "overflowing-data"])
def test_a_start_the_chain_cannot_leave_is_refused(sampler, init_strategy, target):
    """MAMS ran from a point off the density (the random start's fallback, or the fit's
    point) with a made-up potential, and every chain's 100 draws were that point; all three
    ran from a start whose gradient is not a number, every transition divergent and every
    draw the start. Each sampler refuses such a start in one text that names it (NUTS and
    WALNUTS spoke of a non-finite Hamiltonian in a transition, or of random draws)."""
    with pytest.raises(ValueError) as e:
        getattr(kr, sampler)(target(), n_chains=2, n_warmup=50, n_samples=50, seed=1, init_strategy=init_strategy)
    prefix = "MAMS sampling failed" if sampler == "sample_mams" else "Sampling failed"
    assert str(e.value) == prefix + ": Validation error: " + UNUSABLE


# --------------------------------------------------------------------------------------
# An improper posterior: a logistic regression whose first column separates the classes


@pytest.mark.parametrize("sampler", ["sample", "sample_walnuts", "sample_mams"])
def test_a_separated_logistic_regression_without_prior_fails_the_gates(sampler):
    """No maximum-likelihood point exists and, without a prior, the posterior has infinite
    mass along the separating direction: the chains drift apart along it. Every run must say
    so through its mixing diagnostics (not only through divergences, which MAMS does not
    make here), and those diagnostics are ArviZ's on the same draws."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(50, 2))
    model = kr.LogisticRegressionModel(X.tolist(), (X[:, 0] > 0).astype(int).tolist())
    for seed in (1, 2, 3):
        r = SAMPLERS[sampler](model, seed, 200)
        q = r["diagnostics"]["quality"]
        assert q["status"] == "fail" and {"r_hat_high", "ess_bulk_low"} & set(q["failures"]), (seed, q)
        d = r["diagnostics"]
        for n in r["param_names"]:
            idata = az.from_dict(posterior={n: np.asarray(r["posterior"][n])})
            for key, ref in (("r_hat", az.rhat(idata)[n]), ("ess_bulk", az.ess(idata, method="bulk")[n]),
                             ("ess_tail", az.ess(idata, method="tail")[n])):
                assert d[key][n] == pytest.approx(float(ref), rel=1e-9), (seed, n, key, d[key][n], float(ref))
