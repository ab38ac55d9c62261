"""Convergence diagnostics against ArviZ and scipy, through the test-build hook
`_test_convergence` (no public Python surface yet).

Where the definitions agree the values agree to rounding:
- split R-hat of the draws as given equals `arviz.rhat(method="split")` for chains of even
  length (for an odd length ArviZ drops the middle draw, we drop the last one);
- the normal scores are Phi^-1((average rank - 1/2) / S) over the pooled draws (scipy's
  `rankdata` and `norm.ppf` as oracle); ArviZ's rank R-hat uses the offset 3/8 with the
  divisor S + 1/4 instead, and folds about numpy's median (the mean of the two middle values
  for an even pool, where we take the upper one), so the rank-normalised R-hat is checked as
  the larger of ArviZ's split R-hat of our scores and of our folded scores, and only
  approximately against `arviz.rhat(method="rank")`.
The effective sample sizes follow another estimator than ArviZ's (autocorrelations by
variogram, pairs of lags from lag 1, no antithetic term, capped at the number of draws;
ArviZ uses autocovariances, pairs from lag 0 and a final correction), so they agree with
ArviZ's bulk and tail ESS and with the AR(1) theory only up to estimator noise.
"""
import math
import warnings

import pytest

np = pytest.importorskip("numpy")
st = pytest.importorskip("scipy.stats")
az = pytest.importorskip("arviz")


@pytest.fixture
def convergence(hooks):
    return hooks._test_convergence


def ar1(rng, n_chain, n_draw, phi, shift=0.0):
    x = np.zeros((n_chain, n_draw))
    for c in range(n_chain):
        v = rng.normal() / math.sqrt(1.0 - phi * phi)
        e = rng.normal(size=n_draw)
        for i in range(n_draw):
            v = phi * v + e[i]
            x[c, i] = v + shift * c
    return x


def split_rhat(x):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return float(az.rhat(np.asarray(x), method="split"))


CASES = [((4, 200), 0.5, 0.0), ((3, 100), 0.9, 0.3), ((2, 1000), 0.2, 0.0), ((4, 60), 0.95, 1.0)]


@pytest.mark.parametrize("shape,phi,shift", CASES)
def test_split_rhat_and_normal_scores_equal_the_oracles(convergence, shape, phi, shift):
    rng = np.random.default_rng(abs(hash((shape, phi))) % 2**32)
    x = ar1(rng, *shape, phi, shift)
    x[0, 3] = x[1, 5]  # a tie across chains
    r = convergence(x.tolist())
    assert r["r_hat"] == pytest.approx(split_rhat(x), abs=1e-12)

    ranks = st.rankdata(x, method="average").reshape(x.shape)
    z = st.norm.ppf((ranks - 0.5) / x.size)
    assert np.max(np.abs(np.array(r["rank_normalize"]) - z)) < 1e-12

    # Rank-normalised R-hat: bulk and folded about the upper middle value of the pool.
    median = np.sort(x, axis=None, kind="stable")[x.size // 2]
    folded = np.abs(x - median)
    franks = st.rankdata(folded, method="average").reshape(x.shape)
    zf = st.norm.ppf((franks - 0.5) / x.size)
    assert r["diag_r_hat"] == pytest.approx(max(split_rhat(z), split_rhat(zf)), abs=1e-12)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert r["diag_r_hat"] == pytest.approx(float(az.rhat(x, method="rank")), abs=5e-3)


def test_rhat_flags_chains_that_disagree(convergence):
    rng = np.random.default_rng(11)
    x = ar1(rng, 4, 300, 0.3)
    x[2] += 3.0
    r = convergence(x.tolist())
    assert r["diag_r_hat"] > 1.2  # beyond the warning level of the quality gates
    assert r["r_hat"] == pytest.approx(split_rhat(x), abs=1e-12)


@pytest.mark.parametrize("phi", [0.0, 0.5, 0.8])
def test_ess_agrees_with_arviz_and_ar1_theory(convergence, phi):
    rng = np.random.default_rng(int(phi * 100) + 7)
    x = ar1(rng, 4, 2000, phi)
    r = convergence(x.tolist())
    theory = x.size * (1.0 - phi) / (1.0 + phi)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        bulk = float(az.ess(x, method="bulk"))
        tail = float(az.ess(x, method="tail"))
        raw = float(az.ess(x, method="identity"))
    assert r["diag_ess_bulk"] == pytest.approx(bulk, rel=0.06)
    assert r["ess_bulk"] == pytest.approx(raw, rel=0.06)
    assert r["diag_ess_bulk"] == pytest.approx(theory, rel=0.12)
    assert r["diag_ess_tail"] == pytest.approx(tail, rel=0.15)
    assert r["diag_ess_bulk"] <= x.size and r["diag_ess_tail"] <= x.size


def test_short_and_constant_draws(convergence):
    r = convergence([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0, 7.0]])
    assert math.isnan(r["r_hat"]) and math.isnan(r["diag_r_hat"])
    assert r["ess_bulk"] == 0.0 and r["diag_ess_bulk"] == 0.0 and r["diag_ess_tail"] == 0.0
    r = convergence([[2.0] * 10, [2.0] * 10])
    assert math.isnan(r["r_hat"])
    assert r["ess_bulk"] == 0.0
