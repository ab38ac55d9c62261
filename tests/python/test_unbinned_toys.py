"""Poisson toys of an UnbinnedModel against scipy: per-channel event counts against the
Poisson law (both variate methods: product of uniforms below a mean of 12, Ahrens-Dieter
above), events against each density's truncated CDF, and the toy store's bounds and
weights. Toy fits are tested in test_unbinned.py."""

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
    return model, [core._test_unbinned_poisson_toy(model, POINT, 1000 + i) for i in range(N_TOYS)]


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
    again = hooks._test_unbinned_poisson_toy(model, POINT, 1000)
    assert again == drawn[0]
    assert hooks._test_unbinned_poisson_toy(model, POINT, 1001) == drawn[1]
    # Weighted observed data (a "_weight" column): the toy has no weights, and the same events.
    for name in CHANNELS:
        pq.write_table(pa.table({"m": [1.0, 2.0, 3.0], "_weight": [0.5, 1.0, 2.0]}), tmp_path / f"{name}.parquet")
    (tmp_path / "w.yaml").write_text(spec())
    weighted = kv.UnbinnedModel.from_config(str(tmp_path / "w.yaml"))
    toy = hooks._test_unbinned_poisson_toy(weighted, POINT, 1000)
    assert [ch[2] for ch in toy] == [False, False, False]
    assert [ch[1] for ch in toy] == [ch[1] for ch in drawn[0]]
    with pytest.raises(ValueError, match=r"^Toy generation failed: Validation error: parameter length mismatch: "
                                         r"expected 5, got 4$"):
        hooks._test_unbinned_poisson_toy(model, POINT[:4], 1)
