"""sample_mams(): the option checks in their order, the result dictionary, posteriors known
in closed form (means, sds and 5 %/95 % quantiles within 4 MCSE from ArviZ), the learned
preconditioner, agreement with numpyro's NUTS and thread-count independence. The borrow of a
Posterior during a run is tested with the Posterior class."""

import math

import numpy as np
import pytest
from scipy import special, stats

import korvalis as kr
from conftest import run_fresh

az = pytest.importorskip("arviz")


def small(model, **kw):
    opts = dict(n_chains=2, n_warmup=100, n_samples=20, seed=1)
    opts.update(kw)
    return kr.sample_mams(model, **opts)


# --------------------------------------------------------------------------------------
# Options


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(n_chains=0, metric="bad"), "n_chains must be >= 1"),
        (dict(n_samples=0, metric="bad"), "n_samples must be >= 1"),
        (dict(target_accept=1.0), "target_accept must be finite and in (0,1)"),
        (dict(target_accept=0.0), "target_accept must be finite and in (0,1)"),
        (dict(target_accept=float("nan")), "target_accept must be finite and in (0,1)"),
        (dict(init_strategy="MLE", metric="bad"), "init_strategy must be 'random', 'mle', or 'pathfinder', got 'MLE'"),
        (dict(metric="dense"),
         "MAMS currently supports only metric='diagonal'; dense/auto are not part of the stable public surface yet"),
        (dict(metric="auto"),
         "MAMS currently supports only metric='diagonal'; dense/auto are not part of the stable public surface yet"),
        (dict(metric="Diagonal"), "metric must be 'diagonal', got 'Diagonal' for MAMS"),
        (dict(max_leapfrog=0), "max_leapfrog must be >= 1"),
        # Settings that would run for hours, or whose steps have no size.
        (dict(max_leapfrog=2**32 + 1), "max_leapfrog must be <= 2^32"),
        (dict(max_leapfrog=2**62, init_step_size=float("inf")), "max_leapfrog must be <= 2^32"),
        (dict(init_step_size=float("inf")), "init_step_size must be finite"),
        (dict(init_step_size=float("nan"), init_l=float("nan")), "init_step_size must be finite"),
        (dict(init_l=float("-inf")), "init_l must be finite"),
        (dict(eps_jitter=float("nan")), "eps_jitter must be finite and in [0,1]"),
        (dict(eps_jitter=float("inf")), "eps_jitter must be finite and in [0,1]"),
        (dict(eps_jitter=-0.5), "eps_jitter must be finite and in [0,1]"),
        (dict(eps_jitter=1.5), "eps_jitter must be finite and in [0,1]"),
    ],
)
def test_option_errors_in_order(kwargs, message):
    with pytest.raises(ValueError) as e:
        small(kr.StdNormalModel(2), **kwargs)
    assert str(e.value) == message


def test_option_values_accepted_and_run_errors():
    for metric in ("diagonal", "diag", "diag_e"):
        small(kr.StdNormalModel(2), metric=metric)
    small(kr.StdNormalModel(2), target_accept=0.999)
    p = kr.Posterior(kr.StdNormalModel(2))
    with pytest.raises(ValueError, match=r"^data= is not supported when sampling a Posterior; build the Posterior"):
        small(p, data=[1.0])
    # A trajectory length too short for the step-size search is refused before the chains run.
    with pytest.raises(ValueError) as e:
        small(kr.StdNormalModel(2), init_l=1e-5)
    assert str(e.value) == ("MAMS sampling failed: Validation error: init_l must be >= 0.0002 when the step size is "
                            "searched; the trajectory length is 0.00001")


def test_extreme_finite_step_settings_run():
    model = kr.StdNormalModel(3)
    # A step size of no use, never searched again, ends in divergent draws that the quality
    # gates report.
    r = small(model, init_step_size=1e300, diagonal_precond=False)
    assert r["diagnostics"]["divergence_rate"] == 1.0
    assert r["diagnostics"]["quality"]["status"] == "fail"
    # The edges of the accepted ranges run; a non-positive start step size is searched.
    small(model, max_leapfrog=2**32, eps_jitter=1.0)
    assert small(model, init_step_size=-1.0)["posterior"] == small(model)["posterior"]


# --------------------------------------------------------------------------------------
# Result and reproducibility


def test_result_dictionary_and_chain_seeds():
    r = small(kr.StdNormalModel(3), n_chains=3, n_warmup=50, n_samples=30, seed=9)
    ss = r["sample_stats"]
    assert r["param_names"] == ["x0", "x1", "x2"]
    assert (r["n_chains"], r["n_warmup"], r["n_samples"]) == (3, 50, 30)
    assert np.asarray(r["posterior"]["x0"]).shape == (3, 30)
    assert np.all(np.asarray(ss["tree_depth"]) == 0)
    assert ss["metric_type"] == "diagonal"
    assert "inv_mass_matrix" not in ss or ss["inv_mass_matrix"] is None
    assert r["diagnostics"]["max_treedepth_rate"] == 0.0
    acc = np.asarray(ss["accept_prob"])
    assert np.all((acc >= 0) & (acc <= 1))
    # Chain i of a run is a one-chain run with seed + i.
    one = small(kr.StdNormalModel(3), n_chains=1, n_warmup=50, n_samples=30, seed=11)
    assert r["posterior"]["x1"][2] == one["posterior"]["x1"][0]
    # ArviZ reads it.
    idata = az.from_dict(posterior=r["posterior"], sample_stats={"diverging": ss["diverging"]})
    assert idata.posterior["x0"].shape == (3, 30)


def test_results_do_not_depend_on_the_thread_count():
    code = """
        import korvalis as kr
        r = kr.sample_mams(kr.FunnelNcpModel(5), n_chains=4, n_warmup=100, n_samples=20, seed=3)
        print(repr(sum(sum(c) for c in r["posterior"]["v"])))
    """
    assert run_fresh(code, KORVALIS_NUM_THREADS="1") == run_fresh(code, KORVALIS_NUM_THREADS="4")


def test_model_that_cannot_be_evaluated_gives_divergent_draws():
    # exp(1e6 + a + b x) overflows almost everywhere (an offset is not rescaled, as a column
    # at 1e308 now is), and counts of zero leave the start at a = 0 (the offset's rate,
    # ln(sum y / sum exp(offset)), does not exist; with counts the chains start at it and
    # sample): every trajectory diverges, the chain stays put and the quality gates fail; no
    # error, no hang.
    model = kr.PoissonRegressionModel([[1.0], [2.0]], [0, 0], offset=[1e6, 1e6])
    r = small(model)
    assert r["diagnostics"]["divergence_rate"] == 1.0
    assert r["diagnostics"]["quality"]["status"] == "fail"


# --------------------------------------------------------------------------------------
# Posteriors in closed form


def batch_mcse(values, batch=100):
    """Batch-means Monte Carlo standard error of the mean of `values` (chains x draws):
    each chain cut into batches of `batch` draws. MAMS draws of one coordinate mix fast in
    sign and slowly in size, and ArviZ's autocorrelation estimate can stop at the fast
    negative lags and miss the slow part; batches longer than the slow part see it."""
    v = np.asarray(values, dtype=float)
    nb = v.shape[1] // batch
    means = v[:, : nb * batch].reshape(v.shape[0] * nb, batch).mean(axis=1)
    return means.std(ddof=1) / math.sqrt(len(means))


def check_posterior(r, name, dist, label):
    """Mean, sd and the 5 %/95 % quantiles within 4 MCSE of their exact values; the MCSE is
    the larger of ArviZ's and the batch-means one."""
    draws = np.asarray(r["posterior"][name])
    idata = az.from_dict(posterior={name: draws})
    se = max(float(az.mcse(idata, method="mean")[name]), batch_mcse(draws))
    assert abs(draws.mean() - dist.mean()) < 4 * se, (label, "mean")
    m = draws.mean()
    se = max(float(az.mcse(idata, method="sd")[name]), batch_mcse((draws - m) ** 2) / (2 * dist.std()))
    assert abs(draws.std(ddof=1) - dist.std()) < 4 * se, (label, "sd")
    for p in (0.05, 0.95):
        q = dist.ppf(p)
        se = max(float(az.mcse(idata, method="quantile", prob=p)[name]), batch_mcse(draws <= q) / dist.pdf(q))
        assert abs(np.quantile(draws, p) - q) < 4 * se, (label, p)


@pytest.mark.parametrize("dim", [10, 100])
def test_standard_normal_and_learned_preconditioner(dim):
    r = kr.sample_mams(kr.StdNormalModel(dim), n_chains=4, n_samples=1000, seed=13)
    for name in ["x0", f"x{dim - 1}"]:
        check_posterior(r, name, stats.norm(), f"std normal {dim}-D {name}")
    # The default warm-up's metric phase has 1400 positions: w = 1400 / 1405 towards 0.001.
    # Each coordinate's size mixes slowly, so one coordinate's estimate is noisy (tens of
    # effective positions); their average is close.
    w = 1400 / 1405
    inv_mass = 1 / np.asarray(r["sample_stats"]["mass_diag"])
    target = w * 1.0 + (1 - w) * 0.001
    assert abs(inv_mass.mean() / target - 1) < 0.2 / math.sqrt(dim) + 0.05
    assert np.all((inv_mass > target / 4) & (inv_mass < target * 4))


def test_coordinate_variances_mix_on_a_100d_standard_normal():
    # Every coordinate's variance is 1. A chain whose velocity barely turns between
    # transitions flips signs fast but mixes sizes over hundreds of draws: its per-coordinate
    # sds spread by 0.07 around 1 (some off by 20 %) while the bulk ESS looks healthy. With
    # 4000 draws of a sampler whose squares have an ESS of a few hundred or more, the spread
    # stays below 0.035 (independent draws: 1 / sqrt(8000) = 0.011).
    d = 100
    r = kr.sample_mams(kr.StdNormalModel(d), n_chains=4, n_warmup=1000, n_samples=1000, seed=5)
    x = np.asarray([r["posterior"][f"x{i}"] for i in range(d)]).reshape(d, -1)
    sds = x.std(axis=1, ddof=1)
    assert math.sqrt(np.mean((sds - 1.0) ** 2)) < 0.035
    assert np.all(np.abs(sds - 1.0) < 0.12)


def test_non_centred_funnel():
    r = kr.sample_mams(kr.FunnelNcpModel(10), n_chains=4, n_warmup=1000, n_samples=1000, seed=18)
    check_posterior(r, "v", stats.norm(0, 3), "funnel v")
    check_posterior(r, "z[9]", stats.norm(), "funnel z[9]")


def test_gaussian_mean_with_a_normal_prior_is_conjugate():
    y = [2.1, 3.4, 1.7, 2.9, 4.0, 0.8]
    sigma, m0, s0 = 1.5, 0.0, 0.8
    p = kr.Posterior(kr.GaussianMeanModel(y, sigma))
    p.set_prior_normal("mu", m0, s0)
    prec = len(y) / sigma**2 + 1 / s0**2
    mean = (sum(y) / sigma**2 + m0 / s0**2) / prec
    r = kr.sample_mams(p, n_chains=4, n_warmup=1000, n_samples=1000, seed=19)
    check_posterior(r, "mu", stats.norm(mean, 1 / math.sqrt(prec)), "conjugate normal")


def test_intercept_only_poisson():
    # Flat prior on beta = log(rate): rate ~ Gamma(sum y, n), so E[beta] = psi(sum y) - ln n
    # and Var[beta] = psi'(sum y); beta itself is the log of a gamma variate.
    y = [3, 1, 4, 1, 5, 9, 2, 6]
    model = kr.PoissonRegressionModel([[1.0] for _ in y], y, include_intercept=False)
    r = kr.sample_mams(model, n_chains=4, n_warmup=1000, n_samples=1000, seed=21)
    name = r["param_names"][0]
    s, n = sum(y), len(y)
    draws = np.asarray(r["posterior"][name])
    idata = az.from_dict(posterior={name: draws})
    mean, sd = special.digamma(s) - math.log(n), math.sqrt(special.polygamma(1, s))
    assert abs(draws.mean() - mean) < 4 * max(float(az.mcse(idata, method="mean")[name]), batch_mcse(draws))
    assert abs(draws.std(ddof=1) - sd) < 4 * float(az.mcse(idata, method="sd")[name])
    gamma = stats.gamma(s, scale=1 / n)
    for q in (0.05, 0.95):
        mcse = float(az.mcse(idata, method="quantile", prob=q)[name])
        assert abs(np.quantile(draws, q) - math.log(gamma.ppf(q))) < 4 * mcse


def test_linear_regression_exact_posterior():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(50, 2)) * [1.0, 5.0]
    y = 0.5 + x @ [1.0, -0.2] + rng.normal(size=50)
    model = kr.LinearRegressionModel(x.tolist(), y.tolist())
    r = kr.sample_mams(model, n_chains=4, n_warmup=1000, n_samples=1000, seed=22)
    xd = np.column_stack([np.ones(50), x])
    cov = np.linalg.inv(xd.T @ xd)
    mean = cov @ xd.T @ y
    for i, name in enumerate(r["param_names"]):
        check_posterior(r, name, stats.norm(mean[i], math.sqrt(cov[i, i])), f"linreg {name}")


# --------------------------------------------------------------------------------------
# Against numpyro's NUTS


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
    r = kr.sample_mams(model, n_chains=4, n_warmup=2000, n_samples=2000, seed=31)

    def np_model():
        mu = numpyro.sample("mu", dist.Normal(0, 5))
        tau = numpyro.sample("tau", dist.HalfCauchy(5))
        theta_t = numpyro.sample("theta_t", dist.Normal(0, 1).expand([8]))
        numpyro.sample("y", dist.Normal(mu + tau * theta_t, jnp.asarray(sigma)), obs=jnp.asarray(y))

    mcmc = MCMC(NUTS(np_model, target_accept_prob=0.9), num_warmup=1000, num_samples=4000, num_chains=1,
                progress_bar=False)
    mcmc.run(jax.random.PRNGKey(0))
    ref = mcmc.get_samples()
    ours = {n: np.asarray(r["posterior"][n]) for n in names}
    mu_name = [n for n in names if n.startswith("mu")][0]
    tau_name = [n for n in names if n.startswith("tau")][0]
    for ours_name, ref_draws in ((mu_name, np.asarray(ref["mu"])), (tau_name, np.asarray(ref["tau"]))):
        d = ours[ours_name]
        se_ours = float(az.mcse(az.from_dict(posterior={"a": d}), method="mean")["a"])
        se_ref = float(az.mcse(az.from_dict(posterior={"a": ref_draws[None, :]}), method="mean")["a"])
        assert abs(d.mean() - ref_draws.mean()) < 4 * math.hypot(se_ours, se_ref), ours_name


# --------------------------------------------------------------------------------------
# Gates on what the draws show


FUNNEL_Y = stats.norm(0, 3)  # y of the funnel; x | y ~ N(0, exp(y / 2))


def quantile_z(draws, p, exact):
    """How many ArviZ quantile MCSE the p-quantile of the draws lies from the exact one."""
    mcse = float(az.mcse(az.from_dict(posterior={"a": draws}), method="quantile", prob=p)["a"])
    return (np.quantile(draws, p) - exact) / mcse


@pytest.mark.parametrize("seeds", [range(4, 84, 4), range(2001, 2081, 4)], ids=["first", "second"])
def test_centred_funnel_is_never_ok_unless_its_tail_is_right(seeds):
    """The centred 10-D funnel: MAMS has no divergences, and its step size is too long for
    the neck, where it mostly rejects its trajectories; the draws under-visit the neck (the 5 %
    quantile of y near -4.6 for the exact 3 Phi^-1(0.05) = -4.93) while every chain does so
    alike. Over two sets of 20 runs whose chains share no seed, a run is "ok" only where both
    tail quantiles of y lie within 4 MCSE of the exact ones."""
    model = kr.FunnelModel(10)
    for seed in seeds:
        r = kr.sample_mams(model, seed=seed)
        y = np.asarray(r["posterior"]["y"])
        z = [quantile_z(y, p, FUNNEL_Y.ppf(p)) for p in (0.05, 0.95)]
        q = r["diagnostics"]["quality"]
        assert q["status"] != "ok" or max(map(abs, z)) < 4, (seed, z, q)


def test_rejections_gathered_in_the_neck_flag_a_run_every_other_gate_passes():
    """Runs whose 5 % quantile of y lies 4.3 to 4.4 MCSE above the exact one with R-hat near
    1.005 and bulk and tail ESS above 100 per chain: their mostly rejected transitions sit at
    the lowest y (the neck), and that alone flags them. The same statistic from the draws:
    per parameter the mean mid-rank of the first draw of each run of transitions accepted
    below 1/10, against the uniform by the normal approximation, Bonferroni over the
    parameters."""
    model = kr.FunnelModel(10)
    for seed in (1195, 3057):
        r = kr.sample_mams(model, seed=seed)
        d = r["diagnostics"]
        y = np.asarray(r["posterior"]["y"])
        assert quantile_z(y, 0.05, FUNNEL_Y.ppf(0.05)) > 4, seed
        assert min(min(d["ess_bulk"].values()), min(d["ess_tail"].values())) > 400, seed
        assert d["quality"]["warnings"] == ["low_accept_concentrated"] and d["quality"]["failures"] == [], (seed, d)
        a = np.asarray(r["sample_stats"]["accept_prob"])
        low = ~(a >= 0.1)
        first = low & ~np.concatenate([np.zeros((a.shape[0], 1), bool), low[:, :-1]], axis=1)
        ps = []
        for name in r["param_names"]:
            x = np.asarray(r["posterior"][name])
            u = (stats.rankdata(x.ravel()).reshape(x.shape) - 0.5) / x.size
            k = first.sum()
            z = (u[first].mean() - 0.5) * math.sqrt(12 * k)
            ps.append(2 * stats.norm.sf(abs(z)))
        expected = min(1.0, min(ps) * len(ps))
        assert d["low_accept_concentration"] == pytest.approx(expected, rel=1e-9), seed
        assert d["low_accept_concentration"] < 1e-3


def correlated_regression():
    """A Gaussian posterior with correlation -0.95 between two slopes (unit noise, flat priors)."""
    rng = np.random.default_rng(7)
    x1 = rng.normal(size=200)
    x = np.column_stack([x1, 0.95 * x1 + math.sqrt(1 - 0.95**2) * rng.normal(size=200)])
    y = 1.0 + x @ [0.5, -0.5] + rng.normal(size=200)
    return kr.LinearRegressionModel(x.tolist(), y.tolist())


@pytest.mark.parametrize(
    "make",
    [lambda: kr.StdNormalModel(10), correlated_regression, lambda: kr.EightSchoolsModel(EIGHT_Y, EIGHT_SIGMA)],
    ids=["std_normal_10", "correlated_gaussian", "eight_schools_non_centred"],
)
def test_no_false_alarm_on_posteriors_the_step_size_suits(make):
    """Posteriors MAMS samples well: every default run over several seeds is "ok"; its largest
    R-hat and smallest ESS agree with ArviZ on the same draws."""
    model = make()
    for seed in (1, 5, 9, 13, 1188, 2072):
        r = kr.sample_mams(model, seed=seed)
        d = r["diagnostics"]
        assert d["quality"]["status"] == "ok", (seed, d["quality"], d["low_accept_concentration"])
        idata = az.from_dict(posterior={n: np.asarray(v) for n, v in r["posterior"].items()})
        for name in r["param_names"]:
            assert d["r_hat"][name] == pytest.approx(float(az.rhat(idata, method="rank")[name]), rel=1e-9)
            assert d["ess_bulk"][name] == pytest.approx(float(az.ess(idata, method="bulk")[name]), rel=1e-9)


def test_energy_error_gates_pass_a_well_posed_target():
    """The non-centred funnel, the same distribution of y: every run is "ok", its energy
    errors within a few times the tuning's target variance, and its 5 % quantile exact."""
    exact = 3.0 * stats.norm.ppf(0.05)
    for seed in (1, 2, 3):
        r = kr.sample_mams(kr.FunnelNcpModel(10), n_warmup=1000, n_samples=500, seed=seed)
        d = r["diagnostics"]
        assert d["quality"]["status"] == "ok", (seed, d["quality"]["warnings"], d["quality"]["failures"])
        assert max(d["energy_error_ratio"]) < 10 and d["low_accept_rate"] == 0.0
        assert d["max_r_hat_unconstrained"] < 1.05
        y = np.asarray(r["posterior"]["v"])
        mcse = float(az.mcse(az.from_dict(posterior={"v": y}), method="quantile", prob=0.05)["v"])
        assert abs(np.quantile(y, 0.05) - exact) < 4 * mcse, seed


EIGHT_Y = [28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0]
EIGHT_SIGMA = [15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0]


@pytest.mark.parametrize("sampler", ["sample_mams", "sample", "sample_walnuts"])
def test_centred_eight_schools_is_never_ok_unless_its_tail_is_right(sampler):
    """The centred eight schools: the funnel between tau and the effects leaves small tau
    unvisited (the 5 % quantile of log tau near -0.8 for -1.367, from a long numpyro run on
    the non-centred form of the same posterior: 4 x 25,000 draws, R-hat 1.0001). A run is
    "ok" only where that quantile lies within 4 MCSE of the oracle."""
    model = kr.EightSchoolsModel(EIGHT_Y, EIGHT_SIGMA, centred=True)
    for seed in range(1, 6):
        r = getattr(kr, sampler)(model, seed=4 * seed)
        log_tau = np.log(np.asarray(r["posterior"]["tau"]))
        mcse = float(az.mcse(az.from_dict(posterior={"t": log_tau}), method="quantile", prob=0.05)["t"])
        q = r["diagnostics"]["quality"]
        assert q["status"] != "ok" or abs(np.quantile(log_tau, 0.05) + 1.36716) < 4 * mcse, (seed, q)


def test_tail_ess_at_a_repeated_draw_counts_every_copy():
    """A rejected MAMS transition repeats its draw, and a tail quantile can fall on it. The tail
    ESS is the smaller ESS of the indicators x <= q at the exact type-7 quantiles (numpy's),
    ties included; ArviZ's az.ess(method="tail") takes its quantile from scipy's mquantiles,
    which can land one ulp below such a draw and leave its copies out (159 for 192 with eight
    copies at q95)."""
    from arviz.stats.diagnostics import _ess, _split_chains

    on_a_repeat = 0
    for seed in range(1, 41):
        r = kr.sample_mams(kr.StdNormalModel(2), n_chains=4, n_warmup=200, n_samples=100, seed=seed,
                           target_accept=0.5)
        for name in ("x0", "x1"):
            d = np.asarray(r["posterior"][name])
            qs = np.quantile(d, [0.05, 0.95])
            on_a_repeat += any(np.sum(d == q) > 1 for q in qs)
            exact = min(_ess(_split_chains(d <= q)) for q in qs)
            assert r["diagnostics"]["ess_tail"][name] == pytest.approx(exact, rel=1e-12), (seed, name)
    assert on_a_repeat > 0


def test_the_gates_tell_the_centred_eight_schools_from_the_non_centred():
    """Centred runs whose 5 % quantile of log tau lies 5 to 7.6 MCSE above the oracle with
    R-hat and ESS that pass (seeds 1044, 5132, 1067, 1110, 1111, 2028), and non-centred runs
    with right draws and a few long energy errors (seeds 1120, 1188, 2072, 2163): on the
    centred form the mostly rejected transitions gather at small tau, on the non-centred they
    are few and spread (p-values of 0.004 and above)."""
    def log_tau_z(r):
        log_tau = np.log(np.asarray(r["posterior"]["tau"]))
        mcse = float(az.mcse(az.from_dict(posterior={"t": log_tau}), method="quantile", prob=0.05)["t"])
        return (np.quantile(log_tau, 0.05) + 1.36716) / mcse

    cases = [(True, s) for s in (1044, 5132, 1067, 1110, 1111, 2028)] + [(False, s) for s in (1120, 1188, 2072, 2163)]
    for centred, seed in cases:
        r = kr.sample_mams(kr.EightSchoolsModel(EIGHT_Y, EIGHT_SIGMA, centred=centred), seed=seed)
        q = r["diagnostics"]["quality"]
        z = log_tau_z(r)
        if centred:
            assert z > 4 and q["status"] != "ok" and "low_accept_concentrated" in q["warnings"], (seed, z, q)
        else:
            assert abs(z) < 4 and q["status"] == "ok", (seed, z, q)
