"""Poisson toys of an UnbinnedModel against scipy: per-channel event counts against the
Poisson law (both variate methods: product of uniforms below a mean of 12, Ahrens-Dieter
above), events against each density's truncated CDF, and the toy store's bounds and
weights. Toy fits are tested in test_unbinned.py."""

import re

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from scipy import stats

import korvalis as kv

LO, HI = 0.0, 10.0
N_TOYS = 400

# channel: (pdf record, parameter values, expected yield, scipy distribution before truncation)
CHANNELS = {
    "G": ("{type: gaussian, observable: m, params: [mu, sigma]}", 7.3, stats.norm(5.0, 1.5)),
    "E": ("{type: exponential, observable: m, params: [lam]}", 40.0, stats.expon(scale=1 / 0.3)),
    "C": ("{type: crystal_ball, observable: m, params: [mu, sigma, alpha, n]}", 12.0,
          stats.crystalball(1.2, 2.5, loc=5.0, scale=1.5)),
}
# (mu, sigma, lam, alpha, n): lam = -0.3 is expon(scale=1/0.3).
POINT = [5.0, 1.5, -0.3, 1.2, 2.5]


def spec():
    channels = []
    for name, (pdf, nu, _) in CHANNELS.items():
        channels.append(f"""  - name: {name}
    data: {{file: {name}.parquet}}
    include_in_fit: {"false" if name == "E" else "true"}
    observables: [{{name: m, bounds: [{LO}, {HI}]}}]
    processes:
      - {{name: p{name}, pdf: {pdf}, yield: {{type: fixed, value: {nu}}}}}""")
    return """schema_version: korvalis_unbinned_spec_v0
model:
  parameters:
    - {name: mu, init: 5, bounds: [2, 8]}
    - {name: sigma, init: 1.5, bounds: [0.1, 5]}
    - {name: lam, init: -0.3, bounds: [-3, 3]}
    - {name: alpha, init: 1.2, bounds: [0.2, 5]}
    - {name: n, init: 2.5, bounds: [1.1, 20]}
channels:
""" + "\n".join(channels) + "\n"


@pytest.fixture(scope="module")
def toys(tmp_path_factory):
    import korvalis._core as core

    if not hasattr(core, "_test_unbinned_poisson_toy"):
        pytest.skip("korvalis._core was built without KORVALIS_BUILD_TESTS=ON (no test hooks)")
    tmp = tmp_path_factory.mktemp("toys")
    for name in CHANNELS:
        pq.write_table(pa.table({"m": [1.0, 2.0, 3.0]}), tmp / f"{name}.parquet")
    (tmp / "s.yaml").write_text(spec())
    model = kv.UnbinnedModel.from_config(str(tmp / "s.yaml"))
    return model, [core._test_unbinned_poisson_toy(model, POINT, 1000, i) for i in range(N_TOYS)]


def poisson_chisquare(counts, nu):
    """Chi-square of observed counts against Poisson(nu), tails merged until every class
    expects at least 5."""
    counts = np.asarray(counts)
    lo, hi = int(stats.poisson.ppf(0.005, nu)), int(stats.poisson.isf(0.005, nu))
    edges = list(range(lo, hi + 1))
    observed = [np.sum(counts <= lo)] + [np.sum(counts == k) for k in edges[1:-1]] + [np.sum(counts >= hi)]
    p = [stats.poisson.cdf(lo, nu)] + [stats.poisson.pmf(k, nu) for k in edges[1:-1]] + [stats.poisson.sf(hi - 1, nu)]
    expected = np.asarray(p) * len(counts)
    while expected[0] < 5:
        expected[1] += expected[0]; observed[1] += observed[0]
        expected, observed = expected[1:], observed[1:]
    while expected[-1] < 5:
        expected[-2] += expected[-1]; observed[-2] += observed[-1]
        expected, observed = expected[:-1], observed[:-1]
    expected *= np.sum(observed) / np.sum(expected)
    return stats.chisquare(observed, expected).pvalue


def test_counts_follow_the_poisson_law(toys):
    _, drawn = toys
    for c, (name, (_, nu, _)) in enumerate(CHANNELS.items()):
        counts = [len(t[c][1]["m"]) for t in drawn]
        assert poisson_chisquare(counts, nu) > 1e-3, name
        assert abs(np.mean(counts) - nu) < 4 * np.sqrt(nu / N_TOYS), name


def test_events_follow_each_density(toys):
    _, drawn = toys
    for c, (name, (_, _, dist)) in enumerate(CHANNELS.items()):
        x = np.concatenate([t[c][1]["m"] for t in drawn])
        assert np.all((x >= LO) & (x <= HI))
        lo, hi = dist.cdf(LO), dist.cdf(HI)
        assert stats.kstest(x, lambda v: (dist.cdf(v) - lo) / (hi - lo)).pvalue > 1e-3, name


def test_toy_store_and_stream(toys, tmp_path, hooks):
    model, drawn = toys
    # Every channel is resampled, the one left out of the fit included; bounds as observed.
    for c, name in enumerate(CHANNELS):
        assert drawn[0][c][0] == name
        assert drawn[0][c][3] == {"m": (LO, HI)}
        assert drawn[0][c][2] is False
    again = hooks._test_unbinned_poisson_toy(model, POINT, 1000, 0)
    assert again == drawn[0]
    assert hooks._test_unbinned_poisson_toy(model, POINT, 1000, 1) == drawn[1]
    # Weighted observed data (a "_weight" column): the toy has no weights, and the same events.
    for name in CHANNELS:
        pq.write_table(pa.table({"m": [1.0, 2.0, 3.0], "_weight": [0.5, 1.0, 2.0]}), tmp_path / f"{name}.parquet")
    (tmp_path / "w.yaml").write_text(spec())
    weighted = kv.UnbinnedModel.from_config(str(tmp_path / "w.yaml"))
    toy = hooks._test_unbinned_poisson_toy(weighted, POINT, 1000, 0)
    assert [ch[2] for ch in toy] == [False, False, False]
    assert [ch[1] for ch in toy] == [ch[1] for ch in drawn[0]]
    with pytest.raises(ValueError, match=r"^Toy generation failed: Validation error: parameter length mismatch: "
                                         r"expected 5, got 4$"):
        hooks._test_unbinned_poisson_toy(model, POINT[:4], 1, 0)


def test_seeds_never_share_a_toy(toys, hooks):
    # Toy i of seed s is keyed (s, i): 100 seeds x 100 toys are 10,000 different toys (with
    # toy i drawn from seed + i, seed s + 1 repeated 99 toys of seed s).
    model, _ = toys
    seen = set()
    for seed in range(100):
        for i in range(100):
            toy = hooks._test_unbinned_poisson_toy(model, POINT, seed, i)
            seen.add(tuple(tuple(ch[1]["m"]) for ch in toy))
    assert len(seen) == 100 * 100


FIT_SPEC = """schema_version: korvalis_unbinned_spec_v0
model:
  poi: nsig
  parameters:
    - {name: nsig, init: 100, bounds: [0, 5000]}
    - {name: nbkg, init: 400, bounds: [0, 5000]}
    - {name: mu, init: 5, bounds: [2, 8]}
    - {name: sigma, init: 0.6, bounds: [0.05, 3]}
    - {name: lam, init: -0.2, bounds: [-3, 3]}
channels:
  - name: SR
    data: {file: ev.parquet}
    observables: [{name: m, bounds: [0, 10]}]
    processes:
      - {name: sig, pdf: {type: gaussian, observable: m, params: [mu, sigma]}, yield: {type: parameter, name: nsig}}
      - {name: bkg, pdf: {type: exponential, observable: m, params: [lam]}, yield: {type: parameter, name: nbkg}}
"""


def test_toy_fits_match_iminuit_on_the_same_toys(tmp_path, hooks):
    iminuit = pytest.importorskip("iminuit")
    rng = np.random.default_rng(2)
    x = np.concatenate([rng.normal(5.0, 0.6, 120), rng.uniform(LO, HI, 400)])
    pq.write_table(pa.table({"m": x}), tmp_path / "ev.parquet")
    (tmp_path / "s.yaml").write_text(FIT_SPEC)
    model = kv.UnbinnedModel.from_config(str(tmp_path / "s.yaml"))
    gen = [120.0, 400.0, 5.0, 0.6, -0.2]
    fits = kv.fit_toys(model, gen, n_toys=3, seed=11, compute_hessian=True)
    minimum_only = kv.fit_toys(model, gen, n_toys=3, seed=11)
    for i, (full, fast) in enumerate(zip(fits, minimum_only)):
        events = np.asarray(hooks._test_unbinned_poisson_toy(model, gen, 11, i)[0][1]["m"])

        def nll(nsig, nbkg, mu, sigma, lam):
            g = stats.norm(mu, sigma)
            peak = g.pdf(events) / (g.cdf(HI) - g.cdf(LO))
            expo = lam * np.exp(lam * events) / (np.exp(lam * HI) - np.exp(lam * LO))
            return nsig + nbkg - np.sum(np.log(nsig * peak + nbkg * expo))

        mi = iminuit.Minuit(nll, nsig=100, nbkg=400, mu=5, sigma=0.6, lam=-0.2)
        mi.errordef = 0.5
        mi.limits = [(0, 5000), (0, 5000), (2, 8), (0.05, 3), (-3, 3)]
        mi.strategy = 2
        mi.tol = 1e-8
        mi.migrad()
        assert full.converged and fast.converged
        scale = np.abs(list(mi.errors))
        assert np.all(np.abs(np.subtract(full.parameters, list(mi.values))) < 1e-3 * scale)
        assert np.all(np.abs(np.subtract(fast.parameters, list(mi.values))) < 1e-3 * scale)
        assert full.nll == pytest.approx(mi.fval, abs=1e-6)
        assert full.uncertainties == pytest.approx(list(mi.errors), rel=2e-2)
        assert fast.uncertainties == [0.0] * 5
    assert kv.fit_toys(model, gen, n_toys=0) == []
    with pytest.raises(ValueError, match=re.escape(
            "Unbinned toy fit failed: Validation error: fit_minimum_from: initial_params length 1 != model.dim() 5")):
        kv.fit_toys(model, gen, n_toys=2, init_params=[1.0])
    with pytest.raises(ValueError, match=re.escape("UnbinnedModel fit_toys only supports device='cpu'.")):
        kv.fit_toys(model, gen, n_toys=2, device="CPU")
    # A count beyond the machine's memory is refused before any toy is drawn or fitted.
    for n in (10**13, 2**64 - 1):
        with pytest.raises(ValueError, match=r"^Unbinned toy fit failed: Validation error: n_toys must be at most \d+ "
                                             r"on this machine, got %d$" % n):
            kv.fit_toys(model, gen, n_toys=n)
