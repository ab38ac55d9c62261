"""Poisson toys, Asimov data, toy fits and the nominal-yield losses from Python: the
Poisson draw against scipy, toy fits against pyhf fits of the same toys (the best of pyhf's
optimisers that reached, scipy's or MINUIT's), the seed rule, thread independence, and the
messages."""
import json
import math
import os
import re

import numpy as np
import pytest
from scipy import stats

import korvalis._core as core

from conftest import pyhf_best_fit, run_fresh


def flat_ws(lam, n_bins):
    return {
        "channels": [{"name": "ch", "samples": [
            {"name": "s", "data": [lam] * n_bins, "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
        ]}],
        "observations": [{"name": "ch", "data": [0.0] * n_bins}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}],
        "version": "1.0.0",
    }


WS = {
    "channels": [
        {"name": "a", "samples": [
            {"name": "signal", "data": [6.0, 9.0, 4.0],
             "modifiers": [{"name": "mu", "type": "normfactor", "data": None},
                           {"name": "sig_sys", "type": "normsys", "data": {"hi": 1.05, "lo": 0.95}}]},
            {"name": "background", "data": [40.0, 30.0, 20.0],
             "modifiers": [{"name": "bkg_norm", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}},
                           {"name": "st", "type": "shapesys", "data": [3.0, 2.0, 2.0]}]}]},
        {"name": "b", "samples": [
            {"name": "background", "data": [80.0],
             "modifiers": [{"name": "bkg_norm", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}}]}]}],
    "observations": [{"name": "a", "data": [52.0, 44.0, 21.0]}, {"name": "b", "data": [83.0]}],
    "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": [
        {"name": "mu", "bounds": [[-5.0, 10.0]]}]}}],
    "version": "1.0.0",
}


def model():
    return core.HistFactoryModel.from_workspace(json.dumps(WS))


@pytest.mark.parametrize("lam", [1e-3, 0.5, 5.0, 11.999, 12.0, 40.0, 1e4])
def test_poisson_draw_passes_chi_square_against_scipy(lam):
    m = core.HistFactoryModel.from_workspace(json.dumps(flat_ws(lam, 500)))
    draws = np.array(core.poisson_toys(m, [1.0], n_toys=80, seed=2024)).ravel()
    assert np.all(draws == np.floor(draws)) and np.all(draws >= 0)
    dist = stats.poisson(lam)
    # Categories of at least 5 expected counts each, tails merged.
    n = draws.size
    lo, hi = int(dist.ppf(1e-4)), int(dist.ppf(1 - 1e-4))
    edges, acc, start = [], 0.0, lo
    for k in range(lo, hi + 1):
        acc += dist.pmf(k)
        if acc * n >= 5 and dist.sf(k) * n >= 5:
            edges.append((start, k))
            start, acc = k + 1, 0.0
    edges.append((start, math.inf))
    observed, expected = [], []
    for a, b in edges:
        lo_k = -math.inf if a == edges[0][0] else a
        observed.append(np.count_nonzero((draws >= lo_k) & (draws <= b)))
        expected.append(n * ((1.0 if lo_k == -math.inf else dist.sf(a - 1)) - (0.0 if b == math.inf else dist.sf(b))))
    if len(edges) == 1:  # lam = 1e-3: zero versus at least one
        observed = [np.count_nonzero(draws == 0), np.count_nonzero(draws > 0)]
        expected = [n * dist.pmf(0), n * dist.sf(0)]
        assert abs(observed[1] - expected[1]) < 5 * math.sqrt(expected[1])
        return
    chi2 = sum((o - e) ** 2 / e for o, e in zip(observed, expected))
    assert stats.chi2.sf(chi2, len(edges) - 1) > 1e-4, (chi2, len(edges))


def test_asimov_data_and_poisson_toys_against_pyhf():
    pyhf = pytest.importorskip("pyhf")
    ws = pyhf.Workspace(WS)
    pm = ws.model()
    params = [1.3, 0.2, 1.02, 0.97, 1.1, -0.3]
    names = model().parameter_names()
    pyhf_pars = [0.0] * len(params)
    for name, v in zip(names, params):
        base, _, idx = name.partition("[")
        sl = pm.config.par_slice(base)
        pyhf_pars[sl.start + (int(idx[:-1]) if idx else 0)] = v
    expected = pm.expected_actualdata(pyhf_pars)
    assert core.asimov_data(model(), params) == pytest.approx(list(expected), rel=1e-12)
    with pytest.raises(ValueError, match=r"^asimov_data failed: Validation error: Parameter length mismatch"):
        core.asimov_data(model(), [1.0])
    with pytest.raises(TypeError, match="model"):
        core.asimov_data(None, [1.0])


def test_toy_fits_agree_with_pyhf_fits_of_the_same_toys(oracle):
    pyhf = pytest.importorskip("pyhf")
    m = model()
    init = core.fit(m).parameters
    toys = core.poisson_toys(m, init, n_toys=3, seed=17)
    fits = core.fit_toys(m, init, n_toys=3, seed=17)
    ws = pyhf.Workspace(WS)
    pm = ws.model()
    poi = m.parameter_names().index("mu")
    for toy, fit in zip(toys, fits):
        data = list(toy) + list(pm.config.auxdata)
        best, _ = pyhf_best_fit(oracle, data, pm, tolerance=1e-12)
        assert fit.parameters[poi] == pytest.approx(float(best[pm.config.poi_index]), abs=1e-4)


def test_toy_fit_roads_share_toys_and_seeds():
    m = model()
    p = core.fit(m).parameters
    lean = core.fit_toys(m, p, n_toys=4, seed=5)
    full = core.fit_toys(m, p, n_toys=4, seed=5, batch=False)
    est = core.MaximumLikelihoodEstimator().fit_toys(m, p, n_toys=4, seed=5)
    assert [r.parameters for r in full] == [r.parameters for r in est] == [r.parameters for r in lean]
    assert all(u == 0.0 for r in lean for u in r.uncertainties)
    assert all(any(u > 0.0 for u in r.uncertainties) for r in full)
    # Toy i is keyed (seed, i): a shorter run repeats the first toys, the next seed draws others.
    assert [r.parameters for r in core.fit_toys(m, p, n_toys=2, seed=5)] == [r.parameters for r in lean[:2]]
    assert core.fit_toys(m, p, n_toys=1, seed=6)[0].parameters != lean[1].parameters
    assert core.fit_toys(m, p, n_toys=0) == []


def test_toy_fit_messages():
    m = model()
    bad = [1.0, 2.0]
    with pytest.raises(ValueError, match=r"^Batch toy fit failed: Validation error: Parameter length mismatch: "
                                         r"expected 6, got 2$"):
        core.fit_toys(m, bad, n_toys=0)
    with pytest.raises(ValueError, match=r"^Toy fit failed: Validation error: Parameter length mismatch"):
        core.fit_toys(m, bad, batch=False)
    with pytest.raises(ValueError, match=r"^Toy fit failed: Validation error: Parameter length mismatch"):
        core.MaximumLikelihoodEstimator().fit_toys(m, bad, n_toys=0)
    for device, word in (("cuda", "CUDA"), ("metal", "Metal")):
        for batch in (True, False):
            with pytest.raises(ValueError, match=rf"^GPU batch toy fit failed: Computation error: {word} support "
                                                 r"not compiled in\."):
                core.fit_toys(m, bad, device=device, batch=batch)
    with pytest.raises(ValueError, match=r"^Device 'CPU' not supported for fit_toys\. Use 'cpu', 'cuda', or 'metal'\.$"):
        core.fit_toys(m, bad, device="CPU")
    with pytest.raises(TypeError, match=r"^Expected HistFactoryModel or UnbinnedModel$"):
        core.fit_toys([m], bad)
    with pytest.raises(TypeError, match="model"):
        core.MaximumLikelihoodEstimator().fit_toys(None, bad)


@pytest.mark.parametrize("batch", [True, False])
def test_binned_toy_fits_take_their_start_and_step_limit(batch):
    # Both were once dropped for binned models: a NaN or short start and a step limit of 0
    # gave the fits of the defaults, all converged.
    m = model()
    p = core.fit(m).parameters
    # No retries here: a retry from a jittered start would move the point a fit without
    # steps stops at.
    stopped = core.fit_toys(m, p, n_toys=3, seed=5, batch=batch, max_iter=0, max_retries=0)
    assert [r.converged for r in stopped] == [False] * 3
    assert all(r.parameters == m.suggested_init() for r in stopped)
    start = list(p)
    start[m.parameter_names().index("mu")] = 7.0
    moved = core.fit_toys(m, p, n_toys=3, seed=5, batch=batch, max_iter=0, max_retries=0, init_params=start)
    assert all(r.parameters == start for r in moved)
    plain = core.fit_toys(m, p, n_toys=3, seed=5, batch=batch)
    warm = core.fit_toys(m, p, n_toys=3, seed=5, batch=batch, init_params=start)
    assert all(r.converged for r in plain + warm)
    for a, b in zip(plain, warm):
        assert b.parameters == pytest.approx(a.parameters, abs=1e-4)
    for bad, text in (([0.0], r"^expected init_params length = model\.dim\(\) = 6, got 1$"),
                      ([float("nan")] * 6, r"^init_params must contain only finite values$")):
        with pytest.raises(ValueError, match=text):
            core.fit_toys(m, p, n_toys=1, batch=batch, init_params=bad)


@pytest.mark.parametrize("batch", [True, False])
def test_binned_toy_fits_that_stop_short_are_retried(batch):
    # max_retries was read and dropped for binned models: a toy fit cut off by the step limit
    # came back as it stopped. Now, as for unbinned toys, it is retried from jittered starts:
    # a converged first fit is kept as it is, the others keep the best attempt.
    m = model()
    p = core.fit(m).parameters
    once = core.fit_toys(m, p, n_toys=100, seed=7, batch=batch, max_iter=9, max_retries=0)
    retried = core.fit_toys(m, p, n_toys=100, seed=7, batch=batch, max_iter=9)
    for a, b in zip(once, retried):
        if a.converged:
            assert b.parameters == a.parameters and b.nll == a.nll
        else:
            assert b.nll <= a.nll
    assert sum(r.converged for r in retried) > sum(r.converged for r in once)
    explicit = core.fit_toys(m, p, n_toys=100, seed=7, batch=batch, max_iter=9, max_retries=3)
    assert [r.parameters for r in explicit] == [r.parameters for r in retried]


def test_a_hessian_asked_for_is_computed():
    # compute_hessian=True was dropped for binned models: the fast road came back with zero
    # uncertainties. It now takes the full road, as batch=False does.
    m = model()
    p = core.fit(m).parameters
    asked = core.fit_toys(m, p, n_toys=4, seed=11, compute_hessian=True)
    full = core.fit_toys(m, p, n_toys=4, seed=11, batch=False)
    assert [r.uncertainties for r in asked] == [r.uncertainties for r in full]
    assert all(u > 0.0 for r in asked for u in r.uncertainties)
    assert all(u == 0.0 for r in core.fit_toys(m, p, n_toys=4, seed=11) for u in r.uncertainties)


@pytest.mark.parametrize("call, prefix", [
    (lambda m, p: core.poisson_toys(m, p, n_toys=2), "poisson_toys failed: "),
    (lambda m, p: core.fit_toys(m, p, n_toys=2), "Batch toy fit failed: "),
    (lambda m, p: core.fit_toys(m, p, n_toys=2, batch=False), "Toy fit failed: "),
], ids=["poisson_toys", "fit_toys", "fit_toys_unbatched"])
def test_toys_of_an_infinite_expectation_are_refused(call, prefix):
    # An expected count beyond the doubles made each toy draw 0. (An infinite parameter is
    # refused as such, as every view of the yields refuses it.)
    m = model()
    p = m.suggested_init()
    k = m.parameter_names().index("mu")
    p[k] = 1e308
    with pytest.raises(ValueError, match="^" + prefix + r"Validation error: expected count of main bin 0 is inf; "
                                         r"toys need finite expected counts$"):
        call(m, p)
    p[k] = math.inf
    with pytest.raises(ValueError, match=r"Validation error: parameter %d \('mu'\) is inf$" % k):
        call(m, p)


# Channel 'z' comes first in the workspace but second in the order of the toys (channels by
# name), so a bin named from a flat index of the wrong order names the wrong channel.
NEGATIVE_WS = {
    "channels": [
        {"name": "z", "samples": [
            {"name": "sig", "data": [2.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]}]},
        {"name": "a", "samples": [
            {"name": "sig", "data": [2.0, 3.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "bkg", "data": [10.0, 5.0], "modifiers": [
                {"name": "alpha", "type": "normsys", "data": {"hi": 1.5, "lo": 0.5}},
                {"name": "h", "type": "histosys", "data": {"hi_data": [10.0, 12.0], "lo_data": [10.0, 1.0]}}]}]}],
    "observations": [{"name": "z", "data": [1.0]}, {"name": "a", "data": [12.0, 8.0]}],
    "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": [{"name": "mu", "bounds": [[-10, 10]]}]}}],
    "version": "1.0.0",
}

TOY_CALLS = [
    (lambda m, p: core.poisson_toys(m, p, n_toys=2), "poisson_toys failed: "),
    (lambda m, p: core.fit_toys(m, p, n_toys=2), "Batch toy fit failed: "),
    (lambda m, p: core.fit_toys(m, p, n_toys=2, batch=False), "Toy fit failed: "),
    (lambda m, p: core.MaximumLikelihoodEstimator().fit_toys(m, p, n_toys=2), "Toy fit failed: "),
]
TOY_CALL_IDS = ["poisson_toys", "fit_toys", "fit_toys_unbatched", "estimator_fit_toys"]


@pytest.mark.parametrize("call, prefix", TOY_CALLS, ids=TOY_CALL_IDS)
@pytest.mark.parametrize("point, where", [
    # A negative normfactor: bin 0 of 'a' is exactly 0 (a mean toys can take), bin 1 is not.
    ({"mu": -5.0}, "bin 1 of channel 'a' is -10 at mu=-5, alpha=0, h=0"),
    # A histosys extrapolated far below its down template: 3 + (5 + 3 * (1 - 5)).
    ({"h": -3.0}, "bin 1 of channel 'a' is -4 at mu=1, alpha=0, h=-3"),
    # The point names only the parameters the bin depends on.
    ({"mu": -1.0}, "bin 0 of channel 'z' is -2 at mu=-1"),
], ids=["normfactor", "histosys", "other_channel"])
def test_toys_of_a_negative_expectation_are_refused(call, prefix, point, where):
    # Every toy generator floored the mean and drew 0 there, silently; pyhf refuses to sample.
    pyhf = pytest.importorskip("pyhf")
    m = core.HistFactoryModel.from_workspace(json.dumps(NEGATIVE_WS))
    names = m.parameter_names()
    p = m.suggested_init()
    for k, v in point.items():
        p[names.index(k)] = v
    with pytest.raises(ValueError) as e:
        call(m, p)
    assert str(e.value) == prefix + "Validation error: expected count of %s; toys need non-negative expected counts" % where
    pm = pyhf.Workspace(NEGATIVE_WS).model()
    pars = pm.config.suggested_init()
    for k, v in point.items():
        pars[pm.config.par_slice(k).start] = v
    assert min(pm.expected_actualdata(pars)) < 0
    with pytest.raises(ValueError):
        pm.main_model.make_pdf(pyhf.tensorlib.astensor(pars)).sample((2,))


@pytest.mark.parametrize("call, prefix", TOY_CALLS, ids=TOY_CALL_IDS)
def test_toys_of_a_zero_expectation_draw_zero(call, prefix):
    # Poisson(0) is defined: channel 'z' at mu = 0 expects nothing and every toy has 0 there.
    m = core.HistFactoryModel.from_workspace(json.dumps(NEGATIVE_WS))
    p = m.suggested_init()
    p[m.parameter_names().index("mu")] = 0.0
    assert len(call(m, p)) == 2
    assert all(t[2] == 0.0 for t in core.poisson_toys(m, p, n_toys=50, seed=5))


def test_cls_toys_of_a_negative_generation_point_are_refused():
    # The generation point is a fit, which may pass through a negative expected count (floored
    # in the likelihood: bin 1 expects nothing of its 0 observed). Bin 0 pulls h to about
    # -1.4, where bin 1's background is about -1.8. The toys drew 0 there.
    ws = {"channels": [{"name": "b", "samples": [
        {"name": "sig", "data": [1.0, 1.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
        {"name": "bkg", "data": [100.0, 1.0], "modifiers": [
            {"name": "h", "type": "histosys", "data": {"hi_data": [150.0, 3.0], "lo_data": [50.0, -1.0]}}]}]}],
        "observations": [{"name": "b", "data": [30.0, 0.0]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": [{"name": "mu", "bounds": [[0, 10]]}]}}],
        "version": "1.0.0"}
    m = core.HistFactoryModel.from_workspace(json.dumps(ws))
    with pytest.raises(ValueError) as e:
        core.hypotest_toys(1.0, m, n_toys=20)
    assert re.fullmatch(r"Toy-based hypotest failed: Validation error: generation point at mu=1: expected count of "
                        r"bin 1 of channel 'b' is -0\.8\d+ at mu=1, h=-1\.4\d+; toys need non-negative expected "
                        r"counts", str(e.value)), str(e.value)
    # pyhf, which does not floor, puts its generation point deeper still below zero.
    pyhf = pytest.importorskip("pyhf")
    pm = pyhf.Workspace(ws).model()
    fixed = pyhf.infer.mle.fixed_poi_fit(1.0, pyhf.Workspace(ws).data(pm), pm)
    assert pm.expected_actualdata(fixed)[1] < -0.8


@pytest.mark.parametrize("mu", [math.inf, 1e308])
def test_an_asimov_dataset_of_an_infinite_expectation_is_refused(mu):
    # It came back as a list of infinities, which no fit accepts as data.
    m = model()
    p = m.suggested_init()
    k = m.parameter_names().index("mu")
    p[k] = mu
    with pytest.raises(ValueError) as e:
        core.asimov_data(m, p)
    # An infinite parameter is named; a finite one too large gives a count beyond the doubles.
    assert str(e.value) == ("asimov_data failed: Validation error: " +
                            ("parameter %d ('mu') is inf" % k if math.isinf(mu) else
                             "expected count of main bin 0 is inf; an Asimov dataset needs finite expected counts"))


@pytest.mark.parametrize("n_toys", [2**62, 2**40, 2**64 - 1])
@pytest.mark.parametrize(
    "call, prefix",
    [
        (lambda m, n: core.fit_toys(m, [1.0] * 6, n_toys=n), "Batch toy fit failed: "),
        (lambda m, n: core.fit_toys(m, [1.0] * 6, n_toys=n, batch=False), "Toy fit failed: "),
        (lambda m, n: core.MaximumLikelihoodEstimator().fit_toys(m, [1.0] * 6, n_toys=n), "Toy fit failed: "),
        (lambda m, n: core.hypotest_toys(1.0, m, n_toys=n), "Toy-based hypotest failed: "),
        (lambda m, n: core.poisson_toys(m, [1.0] * 6, n_toys=n), "poisson_toys failed: "),
    ],
    ids=["fit_toys", "fit_toys_unbatched", "estimator_fit_toys", "hypotest_toys", "poisson_toys"],
)
def test_toy_counts_beyond_memory_are_refused_before_allocating(call, prefix, n_toys):
    # Such counts used to end in an internal fault (a vector beyond max_size) or an
    # allocation failure.
    with pytest.raises(ValueError, match="^" + prefix + r"Validation error: n_toys must be at most \d+ on this "
                                         r"machine, got %d$" % n_toys):
        call(model(), n_toys)


@pytest.mark.parametrize("call", [
    lambda m, p, n: core.fit_toys(m, p, n_toys=n, batch=False),
    lambda m, p, n: core.fit_toys(m, p, n_toys=n, compute_hessian=True),
    lambda m, p, n: core.MaximumLikelihoodEstimator().fit_toys(m, p, n_toys=n),
], ids=["fit_toys_unbatched", "fit_toys_hessian", "estimator_fit_toys"])
def test_toy_counts_are_bounded_by_what_the_fits_keep(call):
    # A full toy fit kept a dim x dim covariance, which the count check left out: for a model
    # of 1201 parameters it let through about 600 times more toys than memory held (1282498
    # on a 23 GB machine, where 2186 fit), and the fits ran until allocations failed. The
    # results reach Python without a covariance, so the fits keep none now (their count is
    # bounded by the parameters and uncertainties they keep, not by the covariance).
    dim = 1201
    ws = flat_ws(5.0, dim - 1)
    ws["channels"][0]["samples"][0]["modifiers"].append({"name": "st", "type": "shapesys", "data": [1.0] * (dim - 1)})
    m = core.HistFactoryModel.from_workspace(json.dumps(ws))
    assert m.dim() == dim
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    with pytest.raises(ValueError) as e:
        call(m, m.suggested_init(), 10**7)
    limit = int(re.search(r"n_toys must be at most (\d+) on this machine, got 10000000$", str(e.value)).group(1))
    assert memory // (dim * dim * 8) < limit <= memory // (2 * dim * 8)


def test_a_toy_count_memory_cannot_hold_now_is_refused_by_name():
    # 10^8 toys of a hypotest keep 6.4 GB of statistics: under an address-space limit of 1 GiB
    # beyond the start the count passed the check against the physical memory and the
    # allocation ended in a bare MemoryError.
    from conftest import run_limited
    got = run_limited("k.hypotest_toys(1.0, m, n_toys=10**8)",
                      setup="import json; m = k.HistFactoryModel.from_workspace(json.dumps(%r))" % WS)
    assert re.fullmatch(r"ValueError: Toy-based hypotest failed: Validation error: n_toys must be at most \d+ "
                        r"on this machine, got 100000000", got), got


def test_toy_fits_are_identical_for_one_and_eight_threads():
    code = """
        import json, korvalis._core as core
        m = core.HistFactoryModel.from_workspace(json.dumps(%r))
        for r in core.fit_toys(m, m.suggested_init(), n_toys=40, seed=3):
            print(*map(repr, r.parameters), repr(r.nll))
        for r in core.fit_toys(m, m.suggested_init(), n_toys=6, seed=3, batch=False):
            print(*map(repr, r.uncertainties))
        for r in core.fit_toys(m, m.suggested_init(), n_toys=40, seed=7, max_iter=9):
            print(*map(repr, r.parameters), r.converged)
    """ % (WS,)
    assert run_fresh(code, KORVALIS_NUM_THREADS="1") == run_fresh(code, KORVALIS_NUM_THREADS="8")


def nominal_of(m, sample="signal"):
    (ch,) = [c for c in m.expected_main_by_channel_sample(m.suggested_init()) if c["channel_name"] == "a"]
    return next(s["y"] for s in ch["samples"] if s["sample_name"] == sample)


@pytest.mark.parametrize("kind", ["q0", "qmu"])
def test_loss_gradients_match_central_differences(kind):
    est = core.MaximumLikelihoodEstimator(tol=1e-12, max_iter=10000)
    nominal = [6.0, 9.0, 4.0]

    def loss(nom):
        m = model()
        if kind == "q0":
            return est.q0_like_loss_and_grad_nominal(m, channel="a", sample="signal", nominal=nom)
        return est.qmu_like_loss_and_grad_nominal(m, mu_test=0.5, channel="a", sample="signal", nominal=nom)

    if kind == "qmu":  # an excess below mu_test needs a deficit of data
        WS_obs = WS["observations"][0]["data"]
        WS["observations"][0]["data"] = [38.0, 28.0, 19.0]
    try:
        value, grad = loss(nominal)
        assert value > 0.05 and len(grad) == 3
        h = 1e-4
        for k in range(3):
            up, down = list(nominal), list(nominal)
            up[k] += h
            down[k] -= h
            fd = (loss(up)[0] - loss(down)[0]) / (2 * h)
            assert grad[k] == pytest.approx(fd, rel=1e-4, abs=1e-5), k
    finally:
        if kind == "qmu":
            WS["observations"][0]["data"] = WS_obs


def test_loss_messages_and_in_place_override():
    est = core.MaximumLikelihoodEstimator()
    m = model()
    before = nominal_of(m)
    with pytest.raises(ValueError, match=r"^nominal must contain only finite values$"):
        est.q0_like_loss_and_grad_nominal(m, channel="a", sample="signal", nominal=[1.0, math.nan, 1.0])
    assert nominal_of(m) == before
    with pytest.raises(ValueError, match=r"^Failed to set sample nominal: Validation error: Unknown channel: zz$"):
        est.q0_like_loss_and_grad_nominal(m, channel="zz", sample="signal", nominal=[1.0, 1.0, 1.0])
    with pytest.raises(ValueError, match=r"^mu_test must be finite$"):
        est.qmu_like_loss_and_grad_nominal(m, mu_test=math.inf, channel="a", sample="signal", nominal="not read")
    with pytest.raises(ValueError, match=r"^q0_like failed: Validation error: Nominal override is not supported"):
        est.q0_like_loss_and_grad_nominal(m, channel="a", sample="background", nominal=[30.0, 30.0, 30.0])
    assert nominal_of(m, "background") == [30.0, 30.0, 30.0]  # the override stays after the failure
    short = core.MaximumLikelihoodEstimator(max_iter=1)
    with pytest.raises(ValueError, match=r"^qmu_like failed: Validation error: "
                                         r"Free fit at the sample's nominal yields did not converge: "):
        short.qmu_like_loss_and_grad_nominal(m, mu_test=1.0, channel="a", sample="signal", nominal=before)
    # A signal template of negative sign: the free fit puts mu below 0 and q0 is zero.
    value, grad = est.q0_like_loss_and_grad_nominal(model(), channel="a", sample="signal", nominal=[-6.0, -9.0, -4.0])
    assert value == 0.0 and grad == [0.0, 0.0, 0.0]
    with pytest.raises(TypeError, match="model"):
        est.q0_like_loss_and_grad_nominal(None, channel="a", sample="signal", nominal=[1.0])
