"""Convergence diagnostics equal ArviZ's to 1e-6 relative, through the test-build hook
`_test_convergence` (no public Python surface yet): rank R-hat, split R-hat, bulk, tail and
mean ESS, and the MCSE of the mean and of the sd.

The draw sets are made by the test from fixed seeds: AR(1) chains with positive and
negative lag-1 autocorrelation, chains that disagree, heavy tails (Cauchy, Student t with 2
degrees of freedom), ties, chains of odd length (ArviZ drops the middle draw), a single
chain, and constant chains (R-hat NaN, ESS the number of draws as ArviZ gives it)."""
import math
import warnings

import pytest

np = pytest.importorskip("numpy")
az = pytest.importorskip("arviz")
azd = pytest.importorskip("arviz.stats.diagnostics")


@pytest.fixture
def convergence(hooks):
    return hooks._test_convergence


def ar1(rng, n_chain, n_draw, phi, noise=None):
    x = np.zeros((n_chain, n_draw))
    for c in range(n_chain):
        e = noise(rng, n_draw) if noise else rng.normal(size=n_draw)
        v = e[0]
        for i in range(n_draw):
            v = phi * v + e[i]
            x[c, i] = v
    return x


def draw_set(k):
    """The k-th of 20 draw sets."""
    rng = np.random.default_rng(1000 + k)
    cauchy = lambda r, n: r.standard_cauchy(size=n)
    t2 = lambda r, n: r.standard_t(2, size=n)
    sets = [
        lambda: ar1(rng, 4, 500, 0.0),
        lambda: ar1(rng, 4, 500, 0.6),
        lambda: ar1(rng, 4, 500, 0.95),
        lambda: ar1(rng, 4, 500, -0.3),           # negative lag-1 autocorrelation
        lambda: ar1(rng, 4, 500, -0.8),
        lambda: ar1(rng, 2, 1001, -0.156),        # odd length, the funnel's lag 1
        lambda: ar1(rng, 4, 300, 0.3) + np.array([[0.0], [0.0], [3.0], [0.0]]),  # chains disagree
        lambda: ar1(rng, 4, 400, 0.5, cauchy),    # heavy tails
        lambda: ar1(rng, 3, 250, 0.2, t2),
        lambda: rng.standard_cauchy(size=(4, 1000)),
        lambda: np.round(ar1(rng, 4, 200, 0.4), 0),  # many ties
        lambda: rng.poisson(0.3, size=(4, 100)).astype(float),  # mostly zeros
        lambda: ar1(rng, 1, 800, 0.7),            # a single chain
        lambda: ar1(rng, 8, 50, 0.9),
        lambda: ar1(rng, 4, 7, 0.1),              # just above the minimum length
        lambda: ar1(rng, 4, 4, 0.1),
        lambda: np.exp(ar1(rng, 4, 600, 0.8)),    # skewed
        lambda: ar1(rng, 6, 333, -0.5) * 1e8 + 1e9,  # large offset and scale
        lambda: np.vstack([np.full(100, 2.5), rng.normal(size=100)]),  # one constant chain
        lambda: np.full((4, 100), 2.5),           # all constant
    ]
    return sets[k]()


def arviz_values(x):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return {
            "r_hat_rank": azd._rhat_rank(x),
            "r_hat": azd._rhat_split(x),
            "ess_bulk": azd._ess_bulk(x),
            "ess_tail": azd._ess_tail(x),
            "ess_mean": azd._ess_mean(x),
            "mcse_mean": azd._mcse_mean(x),
            "mcse_sd": azd._mcse_sd(x),
        }


def same(ours, theirs):
    if theirs is None or (isinstance(theirs, float) and math.isnan(theirs)) or np.isnan(theirs):
        return math.isnan(ours)
    if math.isinf(theirs):
        return ours == theirs
    return ours == pytest.approx(float(theirs), rel=1e-6, abs=1e-12)


@pytest.mark.parametrize("k", range(20))
def test_diagnostics_equal_arviz(convergence, k):
    x = draw_set(k)
    ours = convergence(x.tolist())
    theirs = arviz_values(x)
    bad = {key: (ours[key], theirs[key]) for key in theirs if not same(ours[key], theirs[key])}
    assert not bad, bad
    # The run's diagnostics use the rank R-hat, bulk and tail ESS.
    assert same(ours["diag_r_hat"], theirs["r_hat_rank"])
    assert same(ours["diag_ess_bulk"], theirs["ess_bulk"])
    assert same(ours["diag_ess_tail"], theirs["ess_tail"])


def test_public_arviz_functions_agree_on_a_run(convergence):
    # The same numbers through ArviZ's public surface, on a set with negative lag-1
    # autocorrelation where an estimator that pairs lags from 1 overstates the ESS.
    x = draw_set(3)
    ours = convergence(x.tolist())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert ours["ess_bulk"] == pytest.approx(float(az.ess(x, method="bulk")), rel=1e-6)
        assert ours["ess_tail"] == pytest.approx(float(az.ess(x, method="tail")), rel=1e-6)
        assert ours["r_hat_rank"] == pytest.approx(float(az.rhat(x, method="rank")), rel=1e-6)
        assert ours["mcse_mean"] == pytest.approx(float(az.mcse(x, method="mean")), rel=1e-6)
        assert ours["mcse_sd"] == pytest.approx(float(az.mcse(x, method="sd")), rel=1e-6)
    # AR(1) theory for phi = -0.3: ESS = N (1 - phi) / (1 + phi) > N.
    assert ours["ess_mean"] > x.size


def test_short_draws_give_nan(convergence):
    r = convergence([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    for key in ("r_hat", "r_hat_rank", "ess_bulk", "ess_tail", "diag_r_hat", "diag_ess_bulk", "diag_ess_tail"):
        assert math.isnan(r[key]), key
