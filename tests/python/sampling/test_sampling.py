"""sample(): option checks, the result dictionary against ArviZ, parallel chains, and
posteriors known in closed form (means, sds and 5 %/95 % quantiles within 4 MCSE, the
MCSE from ArviZ)."""

import json
import math
import re
import threading
import time

import numpy as np
import pytest
from scipy import integrate, stats

import korvalis as kr
from conftest import run_fresh, shared_fixtures_dir

az = pytest.importorskip("arviz")


def small(model, **kw):
    opts = dict(n_chains=2, n_warmup=30, n_samples=20, seed=1)
    opts.update(kw)
    return kr.sample(model, **opts)


# --------------------------------------------------------------------------------------
# Options


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(n_chains=0, max_treedepth=0), "n_chains must be >= 1"),
        (dict(n_samples=0), "n_samples must be >= 1"),
        (dict(target_accept=1.0), "target_accept must be finite and in (0,1)"),
        (dict(target_accept=0.0), "target_accept must be finite and in (0,1)"),
        (dict(target_accept=-0.5), "target_accept must be finite and in (0,1)"),
        (dict(target_accept=float("nan")), "target_accept must be finite and in (0,1)"),
        (dict(init_jitter=-1e-9), "init_jitter must be finite and >= 0"),
        (dict(init_jitter=float("inf")), "init_jitter must be finite and >= 0"),
        (dict(init_jitter_rel=0.0), "init_jitter_rel must be finite and > 0"),
        (dict(init_overdispersed_rel=float("nan")), "init_overdispersed_rel must be finite and > 0"),
        (dict(init_jitter=0.5, init_jitter_rel=0.1), "init_jitter, init_jitter_rel, init_overdispersed_rel are mutually exclusive"),
        (dict(init_jitter_rel=0.1, init_overdispersed_rel=0.2), "init_jitter, init_jitter_rel, init_overdispersed_rel are mutually exclusive"),
        (dict(max_treedepth=0), "max_treedepth must be >= 1"),
        (dict(max_treedepth=33), "max_treedepth must be <= 32"),
        (dict(stepsize_jitter=float("nan")), "stepsize_jitter must be finite and in [0,1]"),
        (dict(stepsize_jitter=float("inf")), "stepsize_jitter must be finite and in [0,1]"),
        (dict(stepsize_jitter=-1.0), "stepsize_jitter must be finite and in [0,1]"),
        (dict(stepsize_jitter=5.0), "stepsize_jitter must be finite and in [0,1]"),
        (dict(init_strategy="MLE"), "init_strategy must be 'random', 'mle', or 'pathfinder', got 'MLE'"),
        (dict(metric="Dense"), "metric must be 'diagonal', 'dense', or 'auto', got 'Dense'"),
        (dict(data=[1.0]), "data= is only supported for HistFactoryModel"),
    ],
)
def test_refused_options(kwargs, message):
    with pytest.raises(ValueError) as err:
        small(kr.StdNormalModel(2), **kwargs)
    assert str(err.value) == message


def test_accepted_edges_and_unsupported_model():
    for kwargs in [
        dict(target_accept=0.999),
        dict(init_jitter=-0.0),
        dict(init_jitter=0.0, init_jitter_rel=0.1),
        dict(metric="diag_e"),
        dict(metric="dense_e"),
        dict(init_strategy="mle", init_jitter=0.5),
        dict(n_warmup=0),
        dict(stepsize_jitter=1.0),
        dict(max_treedepth=32),
    ]:
        small(kr.StdNormalModel(2), **kwargs)
    with pytest.raises(ValueError, match="^Unsupported model type. Expected HistFactoryModel"):
        small(object())
    with pytest.raises(TypeError):
        small(kr.StdNormalModel(2), n_chains="4")
    with pytest.raises(OverflowError):
        small(kr.StdNormalModel(2), seed=-1)
    # Records that cannot fit in memory are refused before any chain allocates them.
    with pytest.raises(ValueError, match=r"^Sampling failed: Validation error: n_samples must be at most \d+ for 2 chains on this machine, got 1152921504606846976$"):
        small(kr.StdNormalModel(2), n_samples=2**60)


def test_memory_check_is_near_the_measured_peak_and_names_the_argument():
    # A run of 10 parameters on 4 chains peaks at ~1.3 kB per draw (measured with
    # ru_maxrss); a request 30 % beyond the available memory at that rate is refused, where a
    # budget of 352 bytes per draw against the physical memory let it through. The memory
    # available is the address space a child may still take (1 GiB, far below what the
    # machine has free), so the limit does not move with what other processes take meanwhile.
    from conftest import run_limited

    headroom = 1 << 30
    n = int(headroom / (4 * 1300) * 1.3)
    got = run_limited("k.sample(k.StdNormalModel(10), n_chains=4, n_warmup=1, n_samples=%d)" % n, headroom=headroom)
    m = re.fullmatch(r"ValueError: Sampling failed: Validation error: n_samples must be at most (\d+) for 4 chains on "
                     r"this machine, got %d" % n, got)
    assert m, got
    assert 0.5 * n / 1.3 < int(m.group(1)) < n
    # More chains than one draw each fits: the message blames n_chains.
    with pytest.raises(ValueError, match=r"^Sampling failed: Validation error: n_chains must be at most \d+ on this machine \(one draw each\), got 1099511627776$"):
        kr.sample(kr.StdNormalModel(10), n_chains=2**40, n_warmup=1, n_samples=1)


# Resident peak in bytes per parameter of one chain of one draw on StdNormalModel(5e5)
# (VmHWM; trees of depth 6): the chain's working states and the result's objects of each
# parameter, which a budget of 192 bytes a parameter left out.
PEAK_PER_PARAM = {"sample": 1495, "sample_walnuts": 1526, "sample_mams": 887}


@pytest.mark.parametrize("sampler", sorted(PEAK_PER_PARAM))
def test_runs_beyond_memory_by_their_working_states_are_refused(sampler):
    from conftest import run_limited

    headroom = 1 << 30
    call = "k.{}(k.StdNormalModel({}), n_chains={}, n_warmup=20, n_samples=1, seed=1)"
    # One chain whose peak is 30 % beyond the address space left was accepted (and most often
    # ended in a MemoryError); it is refused with an estimate between the peak measured at
    # depth 6 and 1.5 times it (the trees may grow to depth 10).
    d = int(headroom / (PEAK_PER_PARAM[sampler] / 1.3))
    got = run_limited(call.format(sampler, d, 1), headroom=headroom)
    m = re.search(r"Validation error: one chain of %d parameters needs about (\d+) bytes at its peak, more than the "
                  r"(\d+) available on this machine$" % d, got)
    assert m, got
    assert PEAK_PER_PARAM[sampler] <= int(m.group(1)) / d <= 1.5 * PEAK_PER_PARAM[sampler]
    # Four chains on four threads hold four sets of working states at once; the bound names
    # n_chains.
    if sampler != "sample_mams":
        d = headroom // 4000
        got = run_limited(call.format(sampler, d, 4), setup="k.set_threads(4)", headroom=headroom)
        m = re.search(r"Validation error: n_chains must be at most (\d+) on this machine \(one draw each\), got 4$",
                      got)
        assert m and 1 <= int(m.group(1)) <= 3, got


def test_jitter_is_ignored_by_random_start_and_stepsize_jitter_only_touches_draws():
    m = kr.FunnelNcpModel(3)
    base = small(m)
    assert small(m, init_jitter_rel=0.1)["posterior"] == base["posterior"]
    big = small(m, stepsize_jitter=1.0)
    assert big["sample_stats"]["step_size"] == base["sample_stats"]["step_size"]
    assert big["posterior"] != base["posterior"]
    assert small(m, stepsize_jitter=0.0)["posterior"] == base["posterior"]


def _narrow_prior():
    # A prior 1e-150 wide on x0: the log density and its gradient are finite for |x0| below
    # about 1.9e4 only, so a jitter of 1e5 puts about 85 % of moved starts where they are not.
    p = kr.Posterior(kr.StdNormalModel(2))
    p.set_prior_normal("x0", 0.0, 1e-150)
    return p


@pytest.mark.parametrize("sampler", [kr.sample, kr.sample_walnuts], ids=["nuts", "walnuts"])
@pytest.mark.parametrize("model, jitter, message", [
    # Moves off the density are drawn again: every chain starts where the density is finite.
    pytest.param(_narrow_prior, 1e5, None, id="narrow-prior-drawn-again"),
    # No move lands on it: refused naming the option (it used to end in "non-finite initial
    # Hamiltonian" from the first transition).
    pytest.param(lambda: kr.StdNormalModel(2), 1e300, "init_jitter = 1e300", id="normal-refused"),
    pytest.param(lambda: kr.GaussianMeanModel([1.0], 1e-150), 1e10, "init_jitter = 1e10", id="narrow-mean-refused"),
])
def test_a_jittered_start_off_the_density_is_drawn_again_or_refused(sampler, model, jitter, message):
    run = lambda: sampler(model(), n_chains=4, n_warmup=50, n_samples=50, seed=3, init_strategy="mle",
                          init_jitter=jitter)
    if message is None:
        r = run()
        for name in r["param_names"]:
            assert all(math.isfinite(v) for chain in r["posterior"][name] for v in chain)
        # 50 warm-up draws cannot bring chains 1e4 posterior widths away to the posterior.
        assert r["diagnostics"]["quality"]["status"] == "fail"
        return
    with pytest.raises(ValueError) as err:
        run()
    assert str(err.value) == ("Sampling failed: Validation error: %s moves the maximum-likelihood start to no point "
                              "with a finite log density and gradient in 100 draws; choose a smaller init_jitter"
                              % message)


def test_metric_auto_switches_at_32_parameters():
    dense = small(kr.StdNormalModel(32), metric="auto", n_warmup=120, n_samples=5)
    diag = small(kr.StdNormalModel(33), metric="auto", n_warmup=120, n_samples=5)
    assert dense["sample_stats"]["metric_type"] == "dense"
    assert len(dense["sample_stats"]["inv_mass_matrix"]) == 32 * 32
    assert diag["sample_stats"]["metric_type"] == "diagonal"
    assert "inv_mass_matrix" not in diag["sample_stats"]


def test_seed_wraps_and_chain_i_equals_one_chain_with_seed_plus_i():
    m = kr.StdNormalModel(3)
    top = 2**64 - 1
    two = small(m, n_chains=2, seed=top)
    zero = small(m, n_chains=1, seed=0)
    assert two["posterior"]["x0"][1] == zero["posterior"]["x0"][0]
    four = small(m, n_chains=4, seed=7)
    for i in range(4):
        assert four["posterior"]["x1"][i] == small(m, n_chains=1, seed=7 + i)["posterior"]["x1"][0]


def _validation_workspace():
    root = shared_fixtures_dir()
    found = sorted((root / "pyhf-validation").rglob("xmlimport_input_bkg.json")) if root else []
    if not found:
        pytest.skip("pyhf's validation workspaces are not available")
    return found[0]


# The runs below fit the model before any chain moves (the start fit of an mle start, and
# MAMS' check of a far random start against the fit point); the workspace fixes a parameter,
# so the chains run on a view of the free ones.
WORKSPACE_RUNS = {
    "mams": "kr.sample_mams(m, n_chains={n}, n_warmup=200, n_samples=20, seed={seed})",
    "nuts_mle": "kr.sample(m, n_chains={n}, n_warmup=50, n_samples=20, seed={seed}, init_strategy='mle')",
    "walnuts_mle": "kr.sample_walnuts(m, n_chains={n}, n_warmup=50, n_samples=20, seed={seed}, init_strategy='mle')",
}


@pytest.mark.parametrize("run", WORKSPACE_RUNS)
def test_chain_seeds_and_threads_on_a_model_that_is_fitted_first(run):
    """Chain i of a 4-chain run equals a 1-chain run with seed + i, and neither depends on the
    thread count. The start fit's Hessian asked for its gradients from the pool's threads at
    once, and the view of the free parameters gave them one shared buffer: the fit's end
    point changed with the timing (up to 1.3e-7), and with it 8 of 20 MAMS chains and 18 of 20
    NUTS chains of this test."""
    path = _validation_workspace()
    m = kr.HistFactoryModel.from_workspace(path.read_text())
    name = m.parameter_names()[0]
    call = WORKSPACE_RUNS[run]
    for seed in (1, 5, 9):
        four = eval(call.format(n=4, seed=seed))["posterior"][name]
        for i in range(4):
            assert four[i] == eval(call.format(n=1, seed=seed + i))["posterior"][name][0], (seed, i)
    code = f"""
        import json, pathlib, korvalis as kr
        m = kr.HistFactoryModel.from_workspace(pathlib.Path({str(path)!r}).read_text())
        print(json.dumps({call.format(n=4, seed=3)}["posterior"][{name!r}]).replace(" ", ""))
    """
    assert run_fresh(code, KORVALIS_NUM_THREADS="1") == run_fresh(code, KORVALIS_NUM_THREADS="4")


# --------------------------------------------------------------------------------------
# Result dictionary


def test_result_dictionary_layout_and_short_run_gates():
    r = kr.sample(kr.StdNormalModel(2), n_chains=3, n_warmup=10, n_samples=3, seed=5)
    assert list(r) == ["posterior", "sample_stats", "diagnostics", "param_names", "n_chains", "n_warmup", "n_samples"]
    assert list(r["sample_stats"]) == [
        "diverging", "tree_depth", "accept_prob", "energy", "step_size", "n_leapfrog",
        "n_leapfrog_warmup_total", "metric_type", "mass_diag",
    ]
    assert (r["n_chains"], r["n_warmup"], r["n_samples"], r["param_names"]) == (3, 10, 3, ["x0", "x1"])
    assert np.shape(r["posterior"]["x1"]) == (3, 3)
    assert all(isinstance(v, bool) for row in r["sample_stats"]["diverging"] for v in row)
    d = r["diagnostics"]
    assert all(math.isnan(v) for v in d["r_hat"].values())
    assert all(math.isnan(v) for v in d["ebfmi"])
    q = d["quality"]
    assert q["status"] == "fail" and q["enabled"] is False and q["total_draws"] == 9
    assert q["failures"][:7] == [
        "r_hat_missing", "r_hat_not_finite", "ess_bulk_missing", "ess_bulk_not_finite",
        "ess_tail_missing", "ess_tail_not_finite", "ebfmi_missing",
    ]
    assert q["warnings"][0] == "ebfmi_not_finite" and q["warnings"][-1] == "gates_disabled_short_run"
    assert q["max_r_hat"] == -math.inf and q["min_ess_bulk"] == math.inf


def test_result_converts_to_arviz_and_matches_its_summary():
    r = kr.sample(kr.EightSchoolsModel([28, 8, -3, 7, -1, 1, 18, 12], [15, 10, 16, 11, 9, 11, 10, 18]),
                  n_chains=4, n_warmup=300, n_samples=300, seed=11)
    stats_ = {k: np.asarray(v) for k, v in r["sample_stats"].items()
              if k in ("diverging", "tree_depth", "accept_prob", "energy", "n_leapfrog")}
    idata = az.from_dict(posterior={k: np.asarray(v) for k, v in r["posterior"].items()}, sample_stats=stats_)
    assert idata.posterior.sizes["chain"] == 4 and idata.posterior.sizes["draw"] == 300
    summary = az.summary(idata, round_to="none")
    # R-hat, bulk and tail ESS are ArviZ's own statistics (Blom's offsets, Geyer's truncation,
    # the antithetic correction): equal to the last few ulps for every parameter.
    for name in r["param_names"]:
        for key in ("r_hat", "ess_bulk", "ess_tail"):
            assert summary.loc[name, key] == pytest.approx(r["diagnostics"][key][name], rel=1e-13), (name, key)
    assert np.allclose(r["diagnostics"]["ebfmi"], az.bfmi(idata), rtol=1e-10)
    q = r["diagnostics"]["quality"]
    assert q["enabled"] and q["total_draws"] == 1200
    assert q["min_ess_bulk"] == min(r["diagnostics"]["ess_bulk"].values())
    assert r["diagnostics"]["divergence_rate"] == np.mean(stats_["diverging"])


# --------------------------------------------------------------------------------------
# Parallel chains


def test_draws_do_not_depend_on_the_thread_count():
    code = """
        import json, korvalis as kr
        r = kr.sample(kr.FunnelNcpModel(5), n_chains=4, n_warmup=100, n_samples=50, seed=3)
        print(json.dumps(r["posterior"]["v"]).replace(" ", ""))
    """
    one = run_fresh(code, KORVALIS_NUM_THREADS="1")
    four = run_fresh(code, KORVALIS_NUM_THREADS="4")
    assert one == four
    assert len(json.loads(one[0])) == 4


def test_interpreter_lock_is_released_while_chains_run():
    # A thread that ticks every millisecond while the chains run: with the lock held for the
    # call it could tick at neither end of it. The call is made longer until it spans a fifth
    # of a second, so that a fast machine's call is not too short to show it (a fixed lower
    # bound on its length failed there) and a loaded one's ticker, woken late, still ticks.
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        for n_samples in (2000, 8000, 32000, 128000):
            start = time.perf_counter()
            kr.sample(kr.StdNormalModel(200), n_chains=2, n_warmup=1000, n_samples=n_samples, seed=2)
            end = time.perf_counter()
            if end - start > 0.2:
                break
    finally:
        stop.set()
        t.join()
    during = [x for x in ticks if start < x < end]
    assert len(during) >= 10


@pytest.mark.parametrize("sampler", ["sample", "sample_mams"])
def test_large_result_is_the_same_while_another_thread_allocates(sampler):
    # Some 4 x 10^5 floats: the result is built while the diagnostics run and its memory is mapped
    # ahead; a Python thread making and dropping floats meanwhile (it runs while the call waits
    # without the interpreter lock) must change nothing in it.
    def run():
        return getattr(kr, sampler)(kr.StdNormalModel(60), n_chains=4, n_warmup=200, n_samples=1500, seed=5)

    quiet = json.dumps(run())
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            junk = [float(i) * 0.5 for i in range(50000)]
            del junk

    t = threading.Thread(target=churn)
    t.start()
    try:
        busy = [json.dumps(run()) for _ in range(2)]
    finally:
        stop.set()
        t.join()
    assert busy == [quiet, quiet]
    r = json.loads(quiet)
    assert list(r) == ["posterior", "sample_stats", "diagnostics", "param_names", "n_chains", "n_warmup", "n_samples"]
    assert [len(c) for c in r["posterior"]["x59"]] == [1500] * 4


# --------------------------------------------------------------------------------------
# Posteriors in closed form


def check_posterior(r, name, dist, label):
    """Mean, sd and the 5 %/95 % quantiles within 4 MCSE of their exact values."""
    draws = np.asarray(r["posterior"][name])
    idata = az.from_dict(posterior={name: draws})
    mean = draws.mean()
    assert abs(mean - dist.mean()) < 4 * float(az.mcse(idata, method="mean")[name]), (label, "mean")
    assert abs(draws.std(ddof=1) - dist.std()) < 4 * float(az.mcse(idata, method="sd")[name]), (label, "sd")
    for p in (0.05, 0.95):
        est = np.quantile(draws, p)
        mcse = float(az.mcse(idata, method="quantile", prob=p)[name])
        assert abs(est - dist.ppf(p)) < 4 * mcse, (label, p)


@pytest.mark.parametrize("dim", [1, 100])
def test_standard_normal(dim):
    r = kr.sample(kr.StdNormalModel(dim), n_chains=4, n_warmup=300, n_samples=500, seed=13)
    for name in ["x0", f"x{dim - 1}"]:
        check_posterior(r, name, stats.norm(), f"std normal {dim}-D {name}")


def test_draws_meet_the_target_acceptance_on_smooth_targets():
    """The mean acceptance statistic of the kept draws is the target_accept asked for (within
    0.025; seeds 1-8 lie within 0.019) on targets without a divergent region: the averaged
    step size of dual averaging gave 0.84 to 0.86 for 0.8 on a 100-D Gaussian (sds 0.1 to 10)
    and a 1000 x 100 logistic regression, a step 12 % shorter than the target asks and ESS
    per gradient 0.137 for 0.19. Each Gaussian's coordinates stay exact (4 MCSE)."""
    sd = np.exp(np.linspace(np.log(0.1), np.log(10.0), 100))
    gaussian = kr.LinearRegressionModel(np.diag(1 / sd).tolist(), [0.0] * 100, include_intercept=False)
    rng = np.random.default_rng(0)
    x = rng.normal(size=(1000, 99))
    y = (rng.uniform(size=1000) < 1 / (1 + np.exp(-(0.3 + x @ rng.normal(size=99) * 0.1)))).astype(np.int64)
    logistic = kr.LogisticRegressionModel(x.tolist(), y.tolist())
    for label, model, target in (("gaussian", gaussian, 0.8), ("gaussian", gaussian, 0.9), ("logistic", logistic, 0.8)):
        r = kr.sample(model, n_chains=4, n_warmup=1000, n_samples=500, seed=7, target_accept=target)
        accept = np.asarray(r["sample_stats"]["accept_prob"])
        assert abs(accept.mean() - target) < 0.025, (label, target, accept.mean())
        assert r["diagnostics"]["quality"]["status"] == "ok", (label, target)
        if label == "gaussian":
            names = list(r["posterior"])
            for name, scale in ((names[0], sd[0]), (names[-1], sd[-1])):
                check_posterior(r, name, stats.norm(0, scale), f"gaussian {name}")


def test_non_centred_funnel():
    r = kr.sample(kr.FunnelNcpModel(10), n_chains=4, n_warmup=300, n_samples=500, seed=18)
    check_posterior(r, "v", stats.norm(0, 3), "funnel v")
    check_posterior(r, "z[9]", stats.norm(), "funnel z[9]")
    assert r["diagnostics"]["divergence_rate"] == 0.0


def test_gaussian_mean_flat_prior():
    y = [2.1, 3.4, 1.7, 2.9, 4.0, 0.8]
    r = kr.sample(kr.GaussianMeanModel(y, 1.5), n_chains=4, n_warmup=300, n_samples=500, seed=19)
    check_posterior(r, "mu", stats.norm(np.mean(y), 1.5 / math.sqrt(len(y))), "gaussian mean")


def test_histfactory_poi_posterior_mean_matches_quadrature():
    # One bin, signal + background with an uncorrelated uncertainty: two parameters (mu,
    # gamma) under flat priors inside their bounds. The exact POI mean comes from
    # two-dimensional quadrature of exp(-nll) over the same box.
    ws = {
        "channels": [{"name": "c", "samples": [
            {"name": "sig", "data": [5.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "bkg", "data": [10.0], "modifiers": [{"name": "u", "type": "shapesys", "data": [3.0]}]},
        ]}],
        "observations": [{"name": "c", "data": [17.0]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}],
        "version": "1.0.0",
    }
    model = kr.HistFactoryModel.from_workspace(json.dumps(ws))
    names = model.parameter_names()
    bounds = model.suggested_bounds()
    r = kr.sample(model, n_chains=4, n_warmup=300, n_samples=500, seed=23)
    assert r["param_names"] == names
    i_mu = names.index("mu")

    def density(a, b):
        x = [0.0, 0.0]
        x[i_mu], x[1 - i_mu] = a, b
        return math.exp(-(model.nll(x) - nll0))

    nll0 = min(model.nll([m, g] if i_mu == 0 else [g, m]) for m in np.linspace(0.1, 5, 30) for g in np.linspace(0.5, 1.5, 30))
    (lo_mu, hi_mu), (lo_g, hi_g) = bounds[i_mu], bounds[1 - i_mu]
    hi_mu = min(hi_mu, 10.0)
    lo_g, hi_g = max(lo_g, 0.2), min(hi_g, 2.5)
    z = integrate.dblquad(lambda g, m: density(m, g), lo_mu, hi_mu, lo_g, hi_g, epsabs=1e-10)[0]
    m1 = integrate.dblquad(lambda g, m: m * density(m, g), lo_mu, hi_mu, lo_g, hi_g, epsabs=1e-10)[0]
    exact = m1 / z
    draws = np.asarray(r["posterior"]["mu"])
    mcse = float(az.mcse(az.from_dict(posterior={"mu": draws}), method="mean")["mu"])
    assert abs(draws.mean() - exact) < 4 * mcse
    assert r["diagnostics"]["quality"]["status"] in ("ok", "warn")
    # data= replaces the observed main counts of the copy: more events, a larger signal.
    more = kr.sample(model, n_chains=2, n_warmup=200, n_samples=200, seed=23, data=[40.0])
    assert np.mean(more["posterior"]["mu"]) > draws.mean() + 2.0


def test_chains_started_far_in_the_tails_move_and_pass_the_gates():
    """A gamma regression whose random starts lie where the potential is ~1e18: an energy
    drop is no divergence, so every chain walks down to the typical set. Over 20 seeds every
    run passes the gates, every chain moves, and the pooled posterior means of the
    coefficients sit at statsmodels' maximum-likelihood fit (flat priors, n = 100: the two
    differ by far less than a tenth of a posterior sd)."""
    sm = pytest.importorskip("statsmodels.api")
    rng = np.random.default_rng(2)
    X = rng.normal(size=(100, 2))
    y = rng.gamma(2, 1, 100)
    model = kr.GammaRegressionModel(X.tolist(), y.tolist())
    ref = sm.GLM(y, sm.add_constant(X), family=sm.families.Gamma(sm.families.links.Log())).fit().params
    names = ["intercept", "beta_0", "beta_1"]
    pooled = {n: [] for n in names}
    for seed in range(1, 21):
        r = kr.sample(model, n_chains=4, n_warmup=1000, n_samples=100, seed=seed)
        q = r["diagnostics"]["quality"]
        assert q["status"] != "fail", (seed, q["failures"])
        assert min(r["sample_stats"]["step_size"]) > 0.05, (seed, r["sample_stats"]["step_size"])
        assert not any(any(c) for c in r["sample_stats"]["diverging"]), seed
        for n in names:
            for chain in r["posterior"][n]:
                assert len(set(chain)) > 50, (seed, n)  # the chain moves
            pooled[n].extend(v for chain in r["posterior"][n] for v in chain)
    for n, exact in zip(names, ref):
        draws = np.asarray(pooled[n])
        # 20 independent runs: the standard error of the pooled mean from the run means.
        run_means = draws.reshape(20, -1).mean(axis=1)
        se = run_means.std(ddof=1) / math.sqrt(20)
        assert abs(draws.mean() - exact) < 4 * se + 0.1 * draws.std(), (n, draws.mean(), exact, se)

