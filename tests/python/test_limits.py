"""Toy-based CLs against exact Poisson sums, its result shapes and its independence of
the number of threads; Poisson toys of the main bins."""
import json
import math

import pytest
from scipy.stats import poisson

import korvalis._core as core

from conftest import run_fresh


SIG, BKG, N_OBS = 6.0, 10.0, 9.0


def counting_ws(observed=N_OBS):
    return {
        "channels": [{"name": "ch", "samples": [
            {"name": "sig", "data": [SIG], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "bkg", "data": [BKG], "modifiers": []},
        ]}],
        "observations": [{"name": "ch", "data": [observed]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}],
        "version": "1.0.0",
    }


def model(observed=N_OBS):
    return core.HistFactoryModel.from_workspace(json.dumps(counting_ws(observed)))


def qtilde(n, mu):
    """Closed-form q-tilde of one Poisson bin n ~ Pois(mu * s + b), mu in [0, 10]."""
    def nll(m):
        lam = m * SIG + BKG
        return lam - n * math.log(lam)
    mu_hat = min(max((n - BKG) / SIG, 0.0), 10.0)
    if mu_hat > mu:
        return 0.0
    return max(2.0 * (nll(mu) - nll(mu_hat)), 0.0)


def exact_tails(mean, q_obs, mu):
    """P(q >= q_obs) under Pois(mean), counted with and without the ties at q_obs."""
    incl = excl = 0.0
    for n in range(0, 200):
        q = qtilde(n, mu)
        p = poisson.pmf(n, mean)
        if q >= q_obs - 1e-6:
            incl += p
        if q > q_obs + 1e-6:
            excl += p
    return excl, incl


@pytest.mark.parametrize("mu", [1.0, 2.0])
def test_toy_cls_agrees_with_exact_poisson_sums(mu):
    n_toys = 2000
    meta = core.hypotest_toys(mu, model(), n_toys=n_toys, seed=7, return_meta=True)
    q_obs = qtilde(N_OBS, mu)
    assert meta["q_obs"] == pytest.approx(q_obs, abs=1e-6)
    for key, mean in (("clsb", mu * SIG + BKG), ("clb", BKG)):
        lo, hi = exact_tails(mean, q_obs, mu)
        sigma = math.sqrt(max(hi * (1 - hi), lo * (1 - lo), 1e-4) / n_toys)
        assert lo - 4 * sigma <= meta[key] <= hi + 4 * sigma, (key, meta[key], lo, hi)
    assert meta["n_error_b"] == meta["n_error_sb"] == 0


def exact_band_range(mu, n_toys):
    """Where a toy estimate of each of the five expected-CLs entries may lie.

    The band is the distribution of CLs(q(n)) over background-only counts n ~ Pois(b),
    read at the normal quantiles -2..2; each CLs is a ratio of two tail probabilities,
    here summed exactly. Allowed: the values of every count whose cumulative weight lies
    within 4 sigma of the quantile, each widened by 4 binomial sigmas of its two tails
    and by the 1/(N+1) of the tail estimate."""
    ns = range(0, 200)
    q = [qtilde(n, mu) for n in ns]

    def tail(mean, thr):
        return sum(poisson.pmf(n, mean) for n in ns if q[n] >= thr - 1e-9)

    rows = []
    for n in ns:
        w = poisson.pmf(n, BKG)
        if w < 1e-12:
            continue
        a, b = tail(mu * SIG + BKG, q[n]), tail(BKG, q[n])
        a, b = min(a, 1.0), min(b, 1.0)
        rel = 4.0 * (math.sqrt((1 - a) / (n_toys * a)) + math.sqrt((1 - b) / (n_toys * b)))
        rows.append((a / b, w, rel))
    rows.sort()
    out = []
    for z in (-2.0, -1.0, 0.0, 1.0, 2.0):
        p = 0.5 * math.erfc(-z / math.sqrt(2.0))
        margin = 4.0 * math.sqrt(p * (1 - p) / n_toys)
        cum, near = 0.0, []
        for cls, w, rel in rows:
            if cum - margin <= p <= cum + w + margin:
                near.append((cls, rel))
            cum += w
        out.append((min(c * (1 - r) for c, r in near) - 2.0 / n_toys,
                    max(c * (1 + r) for c, r in near) + 2.0 / n_toys))
    return out


@pytest.mark.parametrize("mu", [1.0, 2.0])
def test_toy_expected_band_agrees_with_exact_sums_and_pyhf(mu):
    n_toys = 4000
    _, band = core.hypotest_toys(mu, model(), n_toys=n_toys, seed=21, expected_set=True)
    for value, (lo, hi) in zip(band, exact_band_range(mu, n_toys)):
        assert lo <= value <= hi, (band, exact_band_range(mu, n_toys))
    if mu != 1.0:
        return
    # pyhf's toy calculator on the same model (fewer toys: it fits in Python). pyhf 0.7
    # passes numpy's removed `interpolation` keyword to np.percentile; the patch below
    # forwards it as `method`.
    pyhf = pytest.importorskip("pyhf")
    import numpy as np

    def percentile(self, tensor_in, q, axis=None, interpolation="linear"):
        return np.percentile(tensor_in, q, axis=axis, method=interpolation)

    saved = pyhf.tensor.numpy_backend.percentile
    pyhf.tensor.numpy_backend.percentile = percentile
    try:
        pyhf.set_backend("numpy")
        ws = pyhf.Workspace(counting_ws())
        pm = ws.model()
        _, peer = pyhf.infer.hypotest(mu, ws.data(pm), pm, test_stat="qtilde", calctype="toybased", ntoys=400,
                                      return_expected_set=True, track_progress=False)
    finally:
        pyhf.tensor.numpy_backend.percentile = saved
    for value, (lo, hi) in zip([float(v) for v in peer], exact_band_range(mu, 400)):
        assert lo <= value <= hi, ([float(v) for v in peer], exact_band_range(mu, 400))


def test_toy_result_shapes_and_reproducibility():
    m = model()
    cls = core.hypotest_toys(1.5, m, n_toys=200, seed=3)
    assert 0.0 <= cls <= 1.0
    assert core.hypotest_toys(1.5, m, n_toys=200, seed=3) == cls
    c2, tails = core.hypotest_toys(1.5, m, n_toys=200, seed=3, return_tail_probs=True)
    assert c2 == cls and len(tails) == 2
    c3, band, tails3 = core.hypotest_toys(1.5, m, n_toys=200, seed=3, expected_set=True, return_tail_probs=True)
    assert c3 == cls and tails3 == tails
    assert len(band) == 5 and band == sorted(band)
    meta = core.hypotest_toys(1.5, m, n_toys=200, seed=3, expected_set=True, return_meta=True)
    assert list(meta) == ["mu_test", "cls", "clsb", "clb", "q_obs", "mu_hat", "n_toys_b", "n_toys_sb", "n_error_b",
                          "n_error_sb", "n_nonconverged_b", "n_nonconverged_sb", "expected"]
    assert meta["n_toys_b"] == meta["n_toys_sb"] == 200 and meta["expected"] == band
    with pytest.raises(ValueError, match=r"^Toy-based hypotest failed: Validation error: n_toys must be > 0$"):
        core.hypotest_toys(1.0, m, n_toys=0)
    with pytest.raises(TypeError, match="Expected HistFactoryModel or UnbinnedModel"):
        core.hypotest_toys(1.0, None)


def test_toy_results_do_not_depend_on_the_thread_count():
    code = """
        import json, korvalis._core as core
        ws = %s
        m = core.HistFactoryModel.from_workspace(json.dumps(ws))
        r = core.hypotest_toys(1.5, m, n_toys=300, seed=11, expected_set=True, return_meta=True)
        print(repr(r["cls"]), repr(r["clsb"]), repr(r["clb"]), *map(repr, r["expected"]))
    """ % repr(counting_ws())
    assert run_fresh(code, KORVALIS_NUM_THREADS="1") == run_fresh(code, KORVALIS_NUM_THREADS="4")


def test_poisson_toys_follow_their_seeds():
    m = model()
    toys = core.poisson_toys(m, [1.0], n_toys=3, seed=5)
    assert len(toys) == 3 and all(len(t) == 1 and t[0] == int(t[0]) >= 0 for t in toys)
    assert core.poisson_toys(m, [1.0], n_toys=1, seed=6)[0] == toys[1]
    assert core.poisson_toys(m, [1.0], n_toys=0, seed=5) == []
    with pytest.raises(ValueError, match="^poisson_toys failed: "):
        core.poisson_toys(m, [1.0, 2.0], n_toys=0)
