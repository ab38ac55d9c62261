"""sample_walnuts(): option checks in order (device cases and work bounds included), the
result dictionary, reproducibility across seeds and thread counts, and posteriors known in
closed form or from a long numpyro run (means, sds and 5 %/95 % quantiles within 4 MCSE,
the MCSE from ArviZ)."""

import math

import numpy as np
import pytest
from scipy import stats

import korvalis as kr
from conftest import run_fresh
from test_sampling import check_posterior

az = pytest.importorskip("arviz")


def small(model, **kw):
    opts = dict(n_chains=2, n_warmup=30, n_samples=20, seed=1)
    opts.update(kw)
    return kr.sample_walnuts(model, **opts)


# --------------------------------------------------------------------------------------
# Options


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(n_chains=0, max_treedepth=0, device="gpu"), "n_chains must be >= 1"),
        (dict(n_samples=0), "n_samples must be >= 1"),
        (dict(target_accept=1.0), "target_accept must be finite and in (0,1)"),
        (dict(target_accept=float("nan")), "target_accept must be finite and in (0,1)"),
        (dict(init_jitter=-1e-9), "init_jitter must be finite and >= 0"),
        (dict(init_jitter_rel=0.0), "init_jitter_rel must be finite and > 0"),
        (dict(init_overdispersed_rel=float("inf")), "init_overdispersed_rel must be finite and > 0"),
        (dict(init_jitter=0.1, init_jitter_rel=0.2), "init_jitter, init_jitter_rel, init_overdispersed_rel are mutually exclusive"),
        (dict(max_treedepth=0, min_micro_steps=0), "max_treedepth must be >= 1"),
        (dict(min_micro_steps=0, max_energy_error=0.0), "min_micro_steps must be >= 1"),
        (dict(max_energy_error=-0.0), "max_energy_error must be finite and > 0"),
        (dict(max_energy_error=float("nan")), "max_energy_error must be finite and > 0"),
        (dict(target_tree_depth=0.0, stepsize_jitter=2.0), "target_tree_depth must be finite and > 0"),
        (dict(stepsize_jitter=1.0000001), "stepsize_jitter must be finite and in [0,1]"),
        (dict(stepsize_jitter=float("nan"), init_strategy="x"), "stepsize_jitter must be finite and in [0,1]"),
        (dict(init_strategy="MLE", metric="x"), "init_strategy must be 'random', 'mle', or 'pathfinder', got 'MLE'"),
        (dict(metric="Dense", device="cuda"), "metric must be 'diagonal', 'dense', or 'auto', got 'Dense'"),
        (dict(metric="dense", device="cuda"), "WALNUTS device='cuda' currently supports only metric='diagonal'"),
        (dict(device="CPU"), "device must be 'cpu' or 'cuda', got 'CPU'"),
        # The work bounds, after the checks above.
        (dict(max_treedepth=33, device="CPU"), "device must be 'cpu' or 'cuda', got 'CPU'"),
        (dict(max_treedepth=33), "max_treedepth must be <= 32"),
        (dict(max_step_halvings=33), "min_micro_steps * 2^max_step_halvings must be <= 2^32"),
        (dict(max_step_halvings=2**64 - 1), "min_micro_steps * 2^max_step_halvings must be <= 2^32"),
        (dict(min_micro_steps=2**40, max_step_halvings=0), "min_micro_steps * 2^max_step_halvings must be <= 2^32"),
        (dict(target_tree_depth=1e-300),
         "max(min_micro_steps, floor(max_treedepth / target_tree_depth)) * 2^max_step_halvings must be <= 2^32"),
        (dict(data=[1.0]), "data= is only supported for HistFactoryModel"),
    ],
)
def test_refused_options(kwargs, message):
    with pytest.raises(ValueError) as err:
        small(kr.StdNormalModel(2), **kwargs)
    assert str(err.value) == message


def test_cuda_device_and_accepted_edges():
    with pytest.raises(RuntimeError) as err:
        small(kr.StdNormalModel(2), device="cuda")
    assert str(err.value) == "WALNUTS device='cuda' requires a CUDA build"
    for kwargs in [
        dict(target_accept=0.999), dict(init_jitter=0.0, init_jitter_rel=0.2), dict(init_jitter=-0.0),
        dict(stepsize_jitter=1.0), dict(stepsize_jitter=0.0), dict(max_step_halvings=0),
        dict(max_step_halvings=31), dict(min_micro_steps=3, target_tree_depth=0.7), dict(metric="dense_e"),
        dict(init_strategy="mle", init_jitter_rel=0.1), dict(init_strategy="pathfinder", metric="auto"),
        dict(n_warmup=0), dict(max_treedepth=32, n_warmup=5, n_samples=5),
    ]:
        r = small(kr.StdNormalModel(2), **kwargs)
        assert np.shape(r["posterior"]["x0"]) == (2, r["n_samples"]), kwargs
    p = kr.Posterior(kr.StdNormalModel(2))
    with pytest.raises(ValueError, match=r"^data= is not supported when sampling a Posterior; build the Posterior"):
        small(p, data=[1.0])


def test_huge_n_samples_gets_the_memory_error_before_anything_runs():
    with pytest.raises(ValueError, match=r"^Sampling failed: Validation error: n_samples must be at most \d+ for 4 chains on this machine, got 1099511627776$"):
        kr.sample_walnuts(kr.StdNormalModel(10), n_chains=4, n_warmup=1, n_samples=2**40)


# --------------------------------------------------------------------------------------
# Result and reproducibility


def test_result_dictionary_seeds_and_jitter():
    m = kr.FunnelNcpModel(3)
    r = small(m, n_chains=3, n_warmup=50, n_samples=30, seed=9)
    assert list(r) == ["posterior", "sample_stats", "diagnostics", "param_names", "n_chains", "n_warmup", "n_samples"]
    ss = r["sample_stats"]
    assert list(ss) == ["diverging", "tree_depth", "accept_prob", "energy", "step_size", "n_leapfrog",
                        "n_leapfrog_warmup_total", "metric_type", "mass_diag"]
    depth = np.asarray(ss["tree_depth"])
    assert depth.min() >= 1 and depth.max() <= 10
    assert np.all(np.asarray(ss["n_leapfrog"]) >= 2 ** (depth - 1))
    acc = np.asarray(ss["accept_prob"])
    assert np.all((acc >= 0) & (acc <= 1))
    # Same seed, same chains; chain i of a run is a one-chain run with seed + i (wrapping).
    assert small(m, n_chains=3, n_warmup=50, n_samples=30, seed=9)["posterior"] == r["posterior"]
    one = small(m, n_chains=1, n_warmup=50, n_samples=30, seed=11)
    assert r["posterior"]["v"][2] == one["posterior"]["v"][0]
    top = small(m, n_chains=2, seed=2**64 - 1)
    assert top["posterior"]["v"][1] == small(m, n_chains=1, seed=0)["posterior"]["v"][0]
    # Jitter options do nothing on a random start; the step-size jitter only moves draws.
    assert small(m, init_jitter_rel=0.1)["posterior"] == small(m)["posterior"]
    jit = small(m, stepsize_jitter=0.5)
    assert jit["sample_stats"]["step_size"] == small(m)["sample_stats"]["step_size"]
    assert jit["posterior"] != small(m)["posterior"]


def test_no_warmup_and_metric_kinds():
    r = small(kr.StdNormalModel(4), n_warmup=0, metric="dense")
    ss = r["sample_stats"]
    assert ss["n_leapfrog_warmup_total"] == [0, 0]
    assert ss["metric_type"] == "dense"
    assert ss["inv_mass_matrix"] == np.eye(4).ravel().tolist()
    assert ss["mass_diag"] == [1.0] * 4
    dense = small(kr.StdNormalModel(32), metric="auto", n_warmup=120, n_samples=5)
    diag = small(kr.StdNormalModel(33), metric="auto", n_warmup=120, n_samples=5)
    assert dense["sample_stats"]["metric_type"] == "dense" and len(dense["sample_stats"]["inv_mass_matrix"]) == 1024
    assert diag["sample_stats"]["metric_type"] == "diagonal" and "inv_mass_matrix" not in diag["sample_stats"]


def test_draws_do_not_depend_on_the_thread_count():
    code = """
        import korvalis as kr
        r = kr.sample_walnuts(kr.FunnelNcpModel(5), n_chains=4, n_warmup=100, n_samples=30, seed=3)
        print(repr(r["posterior"]["v"]))
    """
    assert run_fresh(code, KORVALIS_NUM_THREADS="1") == run_fresh(code, KORVALIS_NUM_THREADS="4")


def test_model_that_cannot_be_evaluated_gives_divergent_draws():
    # exp(1e6 + a + b x) overflows almost everywhere (an offset is not rescaled, as a column
    # at 1e308 now is): the chain stays put or wanders off on the flat side, and the gates
    # fail; no error, no hang.
    r = small(kr.PoissonRegressionModel([[1.0], [2.0]], [1, 2], offset=[1e6, 1e6]))
    assert r["diagnostics"]["quality"]["status"] == "fail"


# --------------------------------------------------------------------------------------
# Posteriors in closed form


def run4(model, seed, **kw):
    opts = dict(n_chains=4, n_warmup=500, n_samples=1000, seed=seed)
    opts.update(kw)
    r = kr.sample_walnuts(model, **opts)
    assert max(r["diagnostics"]["r_hat"].values()) < 1.01
    rhat = az.rhat(az.from_dict(posterior={k: np.asarray(v) for k, v in r["posterior"].items()}))
    assert max(float(rhat[k]) for k in r["param_names"]) < 1.01
    return r


@pytest.mark.parametrize("dim", [10, 100])
def test_standard_normal(dim):
    r = run4(kr.StdNormalModel(dim), 13)
    for name in ["x0", f"x{dim - 1}"]:
        check_posterior(r, name, stats.norm(), f"std normal {dim}-D {name}")


def test_non_centred_funnel():
    r = run4(kr.FunnelNcpModel(10), 18)
    check_posterior(r, "v", stats.norm(0, 3), "funnel v")
    check_posterior(r, "z[9]", stats.norm(), "funnel z[9]")


def test_gaussian_mean_with_a_normal_prior_is_conjugate():
    y = [2.1, 3.4, 1.7, 2.9, 4.0, 0.8]
    sigma, m0, s0 = 1.5, 0.0, 0.8
    p = kr.Posterior(kr.GaussianMeanModel(y, sigma))
    p.set_prior_normal("mu", m0, s0)
    prec = len(y) / sigma**2 + 1 / s0**2
    mean = (sum(y) / sigma**2 + m0 / s0**2) / prec
    check_posterior(run4(p, 19), "mu", stats.norm(mean, 1 / math.sqrt(prec)), "conjugate normal")


def test_linear_regression_exact_posterior():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(50, 2)) * [1.0, 5.0]
    y = 0.5 + x @ [1.0, -0.2] + rng.normal(size=50)
    r = run4(kr.LinearRegressionModel(x.tolist(), y.tolist()), 22)
    xd = np.column_stack([np.ones(50), x])
    cov = np.linalg.inv(xd.T @ xd)
    mean = cov @ xd.T @ y
    for i, name in enumerate(r["param_names"]):
        check_posterior(r, name, stats.norm(mean[i], math.sqrt(cov[i, i])), f"linreg {name}")


def test_dense_metric_learns_a_correlated_gaussian():
    # Regression without intercept on 10 strongly correlated columns (sigma 1, flat prior):
    # the posterior is N(beta_hat, (X'X)^-1); the adapted dense inverse mass matrix
    # estimates that covariance on the unconstrained scale (each coefficient in its unit).
    rng = np.random.default_rng(8)
    base = rng.normal(size=(200, 1))
    x = 0.8 * base + 0.6 * rng.normal(size=(200, 10)) * np.linspace(0.5, 2.0, 10)
    y = x @ np.linspace(-1, 1, 10) + rng.normal(size=200)
    model = kr.LinearRegressionModel(x.tolist(), y.tolist(), include_intercept=False)
    r = run4(model, 23, metric="dense", n_warmup=1000)
    cov = np.linalg.inv(x.T @ x)
    assert r["sample_stats"]["metric_type"] == "dense"
    unit = np.asarray(kr.Posterior(model).to_constrained([1.0] * 10))
    inv_mass = np.asarray(r["sample_stats"]["inv_mass_matrix"]).reshape(10, 10) * np.outer(unit, unit)
    assert np.linalg.norm(inv_mass - cov) < 0.3 * np.linalg.norm(cov)
    mean = cov @ x.T @ y
    for i, name in enumerate(r["param_names"][:3]):
        check_posterior(r, name, stats.norm(mean[i], math.sqrt(cov[i, i])), f"dense {name}")


def test_eight_schools_non_centred_agrees_with_numpyro():
    numpyro = pytest.importorskip("numpyro")
    jax = pytest.importorskip("jax")
    jax.config.update("jax_enable_x64", True)
    import jax.numpy as jnp
    import numpyro.distributions as dist
    from numpyro.infer import MCMC, NUTS

    y = [28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0]
    sigma = [15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0]
    model = kr.EightSchoolsModel(y, sigma)
    names = model.parameter_names()
    r = run4(model, 31, target_accept=0.9)

    def np_model():
        mu = numpyro.sample("mu", dist.Normal(0, 5))
        tau = numpyro.sample("tau", dist.HalfCauchy(5))
        theta_t = numpyro.sample("theta_t", dist.Normal(0, 1).expand([8]))
        numpyro.sample("y", dist.Normal(mu + tau * theta_t, jnp.asarray(sigma)), obs=jnp.asarray(y))

    mcmc = MCMC(NUTS(np_model, target_accept_prob=0.9), num_warmup=1000, num_samples=4000, num_chains=1,
                progress_bar=False)
    mcmc.run(jax.random.PRNGKey(0))
    ref = mcmc.get_samples()
    mu_name = [n for n in names if n.startswith("mu")][0]
    tau_name = [n for n in names if n.startswith("tau")][0]
    for ours_name, ref_draws in ((mu_name, np.asarray(ref["mu"])), (tau_name, np.asarray(ref["tau"]))):
        d = np.asarray(r["posterior"][ours_name])
        for method, f in (("mean", np.mean), ("sd", lambda a: np.std(a, ddof=1))):
            se_ours = float(az.mcse(az.from_dict(posterior={"a": d}), method=method)["a"])
            se_ref = float(az.mcse(az.from_dict(posterior={"a": ref_draws[None, :]}), method=method)["a"])
            assert abs(f(d) - f(ref_draws)) < 4 * math.hypot(se_ours, se_ref), (ours_name, method)


def test_gev_on_ten_maxima_agrees_with_numpyro():
    """GEV on ten maxima with flat priors. Its bounds only guard its fits: mapped as walls, the
    logistic's flat tails let the adapted step size run away (to ~1e10) and every run failed.
    On the whole line the draws agree with a long numpyro run on the same density
    (numpyro_oracles.py: mean, sd); the edge of the support, where the density drops to 0,
    leaves divergences, which the verdict reports."""
    x = stats.genextreme(c=0.0, loc=0, scale=1).rvs(size=10, random_state=np.random.default_rng(1))
    model = kr.GevModel(x.tolist())
    oracle = {"mu": (0.0499649, 0.549095), "log_sigma": (0.327309, 0.354922), "xi": (0.00156031, 0.444905)}
    runs = [kr.sample_walnuts(model, seed=seed) for seed in (1, 5, 9, 13)]
    for name, (mean, sd) in oracle.items():
        per_run = np.array([[np.mean(r["posterior"][name]), np.std(r["posterior"][name], ddof=1)] for r in runs])
        se = per_run.std(axis=0, ddof=1) / math.sqrt(len(runs))
        assert abs(per_run[:, 0].mean() - mean) < 4 * se[0] + 0.02 * sd, (name, per_run[:, 0], mean)
        assert abs(per_run[:, 1].mean() - sd) < 4 * se[1] + 0.02 * sd, (name, per_run[:, 1], sd)
