"""Toy-based CLs against exact Poisson sums, its result shapes and its independence of
the number of threads; Poisson toys of the main bins; the unbinned model's toy-based CLs
against the asymptotic formulas."""
import json
import math

import pytest
from scipy.stats import poisson

import korvalis._core as core

from conftest import pyhf_first_reached, run_fresh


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
def test_toy_expected_band_agrees_with_exact_sums_and_pyhf(mu, oracle):
    n_toys = 4000
    _, band = core.hypotest_toys(mu, model(), n_toys=n_toys, seed=21, expected_set=True)
    for value, (lo, hi) in zip(band, exact_band_range(mu, n_toys)):
        assert lo <= value <= hi, (band, exact_band_range(mu, n_toys))
    if mu != 1.0:
        return
    # pyhf's toy calculator on the same model (fewer toys: it fits in Python), with scipy's
    # optimiser or, where one of its fits fails, MINUIT's. pyhf 0.7 passes numpy's removed
    # `interpolation` keyword to np.percentile; the patch below forwards it as `method`.
    pyhf = pytest.importorskip("pyhf")
    import numpy as np

    def percentile(self, tensor_in, q, axis=None, interpolation="linear"):
        return np.percentile(tensor_in, q, axis=axis, method=interpolation)

    saved = pyhf.tensor.numpy_backend.percentile
    pyhf.tensor.numpy_backend.percentile = percentile
    try:
        ws = pyhf.Workspace(counting_ws())
        pm = ws.model()
        name, (_, peer) = pyhf_first_reached(
            lambda: pyhf.infer.hypotest(mu, ws.data(pm), pm, test_stat="qtilde", calctype="toybased", ntoys=400,
                                        return_expected_set=True, track_progress=False), tolerance=None)
        oracle.record(name)
    finally:
        pyhf.tensor.numpy_backend.percentile = saved
    for value, (lo, hi) in zip([float(v) for v in peer], exact_band_range(mu, 400)):
        assert lo <= value <= hi, ([float(v) for v in peer], exact_band_range(mu, 400))


def test_seeds_draw_disjoint_toys_and_pooled_runs_add_statistics():
    # Toy i of a run is keyed (seed, i): 100 seeds x 100 toys of ten bins of mean 1000 share no
    # toy (with toy i drawn from seed + i, seeds s and s + 1 shared 99 of their toys).
    ws = counting_ws()
    ws["channels"][0]["samples"][1]["data"] = [1000.0 + 10 * k for k in range(10)]
    ws["channels"][0]["samples"][0]["data"] = [5.0] * 10
    ws["observations"][0]["data"] = [1000.0] * 10
    wide = core.HistFactoryModel.from_workspace(json.dumps(ws))
    seen = set()
    for seed in range(100):
        for toy in core.poisson_toys(wide, [1.0], n_toys=100, seed=seed):
            seen.add(tuple(toy))
    assert len(seen) == 100 * 100
    # CLs+b of seeds 1..20 (100 toys each) pooled agrees with one run of 2000 toys and with the
    # exact Poisson sums; the per-seed values scatter as 20 independent binomial estimates do.
    mu, n = 1.0, 100
    counts = []
    for seed in range(1, 21):
        meta = core.hypotest_toys(mu, model(), n_toys=n, seed=seed, return_meta=True)
        counts.append(round(meta["clsb"] * (n + 1) - 1))
    one = core.hypotest_toys(mu, model(), n_toys=2000, seed=1234, return_meta=True)
    pooled = sum(counts) / 2000.0
    single = (one["clsb"] * 2001 - 1) / 2000.0
    lo, hi = exact_tails(mu * SIG + BKG, qtilde(N_OBS, mu), mu)
    p = 0.5 * (lo + hi)
    sigma = math.sqrt(p * (1 - p) / 2000)
    assert abs(pooled - single) < 4 * math.sqrt(2) * sigma
    assert lo - 4 * sigma <= pooled <= hi + 4 * sigma
    per_seed = [c / n for c in counts]
    mean = sum(per_seed) / 20
    scatter = sum((v - mean) ** 2 for v in per_seed) / 19
    assert scatter > 0.25 * p * (1 - p) / n, per_seed  # P(chi2_19 < 4.75) = 2e-4 for independent seeds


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
    assert core.poisson_toys(m, [1.0], n_toys=2, seed=5) == toys[:2]  # toy i is keyed (seed, i)
    assert core.poisson_toys(m, [1.0], n_toys=0, seed=5) == []
    with pytest.raises(ValueError, match="^poisson_toys failed: "):
        core.poisson_toys(m, [1.0, 2.0], n_toys=0)


# ---- the unbinned model: toys from its own Poisson event sampler ------------------------------

U_LO, U_HI, U_S, U_B, U_M0, U_SIG, U_LAM = 0.0, 10.0, 20.0, 400.0, 5.0, 0.5, -0.2


def unbinned_spec(tmp_path, poi_bounds="[0, 5]", poi="mu"):
    """A Gaussian signal (yield 20 mu) on an exponential background of free yield, shapes fixed."""
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    import numpy as np
    from scipy import stats

    tmp_path.mkdir(exist_ok=True)
    rng = np.random.default_rng(2)
    x = np.concatenate([stats.norm(U_M0, U_SIG).rvs(10, random_state=rng),
                        stats.truncexpon(b=2.0, scale=5.0).rvs(rng.poisson(U_B), random_state=rng)])
    pq.write_table(pa.table({"m": x}), tmp_path / "ev.parquet")
    text = f"""schema_version: korvalis_unbinned_spec_v0
model:
  {"poi: " + poi if poi else ""}
  parameters:
    - {{name: mu, init: 1, bounds: {poi_bounds}}}
    - {{name: nbkg, init: {U_B}, bounds: [0, 5000]}}
    - {{name: m0, init: {U_M0}, bounds: [{U_M0}, {U_M0}]}}
    - {{name: s, init: {U_SIG}, bounds: [{U_SIG}, {U_SIG}]}}
    - {{name: lam, init: {U_LAM}, bounds: [{U_LAM}, {U_LAM}]}}
channels:
  - name: SR
    data: {{file: ev.parquet}}
    observables: [{{name: m, bounds: [{U_LO}, {U_HI}]}}]
    processes:
      - {{name: sig, pdf: {{type: gaussian, observable: m, params: [m0, s]}},
          yield: {{type: scaled, base_yield: {U_S}, scale: mu}}}}
      - {{name: bkg, pdf: {{type: exponential, observable: m, params: [lam]}}, yield: {{type: parameter, name: nbkg}}}}
"""
    (tmp_path / "s.yaml").write_text(text)
    return str(tmp_path / "s.yaml")


def unbinned_asimov_q(mu):
    """q-tilde of the b-only Asimov data set at mu, the background yield profiled: integrals
    of the model's densities with scipy."""
    import numpy as np
    from scipy import integrate, optimize, stats

    g = stats.norm(U_M0, U_SIG)

    def fs(x):
        return g.pdf(x) / (g.cdf(U_HI) - g.cdf(U_LO))

    def fb(x):
        return U_LAM * np.exp(U_LAM * x) / (np.exp(U_LAM * U_HI) - np.exp(U_LAM * U_LO))

    def nll(m, nb):
        inner = integrate.quad(lambda x: U_B * fb(x) * np.log(m * U_S * fs(x) + nb * fb(x)), U_LO, U_HI,
                               points=[U_M0], limit=200)[0]
        return m * U_S + nb - inner

    best = optimize.minimize_scalar(lambda nb: nll(mu, nb), bounds=(U_B - 100, U_B + 100), method="bounded",
                                    options={"xatol": 1e-9})
    return 2 * (best.fun - nll(0.0, U_B))


def test_unbinned_toy_statistic_follows_the_asymptotic_formulas(tmp_path):
    """With 400 background and 20 signal events the q-tilde distributions are close to their
    asymptotic forms: under s+b P(q >= q_obs) = 1 - Phi(sqrt(q_obs)), under b-only
    1 - Phi(sqrt(q_obs) - sqrt(q_A)), and the expected band is CLs at the b-only quantiles."""
    from scipy.stats import norm

    m = core.UnbinnedModel.from_config(unbinned_spec(tmp_path))
    mu, n_toys = 1.0, 2000
    r = core.hypotest_toys(mu, m, n_toys=n_toys, seed=3, expected_set=True, return_meta=True)
    asym = core.hypotest(mu, m)
    assert r["q_obs"] == pytest.approx(asym["q_mu"], abs=1e-9) and r["mu_hat"] == pytest.approx(asym["mu_hat"])
    assert r["n_error_b"] == r["n_error_sb"] == r["n_nonconverged_b"] == r["n_nonconverged_sb"] == 0
    sqrt_qa = math.sqrt(unbinned_asimov_q(mu))
    root_q = math.sqrt(r["q_obs"])
    for key, expect in (("clsb", norm.sf(root_q)), ("clb", norm.sf(root_q - sqrt_qa))):
        sigma = math.sqrt(expect * (1 - expect) / n_toys)
        assert abs(r[key] - expect) < 4 * sigma + 0.01, (key, r[key], expect)

    def cls_at(t):  # b-only mu_hat = t sigma
        return norm.sf(sqrt_qa - t) / norm.cdf(t)

    # The entries at -2 and -1 sigma need CLs+b below 1e-3, under the resolution of the toys.
    for value, z in zip(r["expected"][2:], (0.0, 1.0, 2.0)):
        p = norm.cdf(z)
        dz = 4 * math.sqrt(p * (1 - p) / n_toys) / norm.pdf(z)  # 4 sigma of the toy quantile
        lo, hi = cls_at(z - dz), cls_at(z + dz)
        noise = 4 * math.sqrt(1.0 / (n_toys * norm.sf(sqrt_qa - z)))  # relative, of the CLs+b tail
        assert lo * (1 - noise) - 0.01 <= value <= hi * (1 + noise) + 0.01, (value, lo, hi)
    assert r["expected"] == sorted(r["expected"])


UNBINNED_TOYS = """
import korvalis._core as core
m = core.UnbinnedModel.from_config({path!r})
r = core.hypotest_toys(1.0, m, n_toys=150, seed=9, expected_set=True, return_meta=True)
print(*[repr(v) for v in r.values()])
"""


def test_unbinned_toys_are_reproducible_and_thread_independent(tmp_path):
    path = unbinned_spec(tmp_path)
    code = UNBINNED_TOYS.format(path=path)
    assert run_fresh(code, KORVALIS_NUM_THREADS="1") == run_fresh(code, KORVALIS_NUM_THREADS="4")
    m = core.UnbinnedModel.from_config(path)
    a = core.hypotest_toys(1.0, m, n_toys=100, seed=4, return_tail_probs=True)
    assert core.hypotest_toys(1.0, m, n_toys=100, seed=4, return_tail_probs=True) == a
    assert core.hypotest_toys(1.0, m, n_toys=100, seed=5, return_tail_probs=True) != a
    cls, band = core.hypotest_toys(1.0, m, n_toys=100, seed=4, expected_set=True)
    assert cls == a[0] and len(band) == 5


def test_unbinned_toy_messages(tmp_path):
    m = core.UnbinnedModel.from_config(unbinned_spec(tmp_path))
    prefix = "Toy-based hypotest failed: Validation error: "
    cases = [
        (m, 1.0, {"n_toys": 0}, prefix + "n_toys must be > 0"),
        (m, 7.0, {}, prefix + "mu_test out of POI bounds: mu_test=7 not in [0, 5]"),
        (m, -0.5, {}, prefix + "mu_test out of POI bounds: mu_test=-0.5 not in [0, 5]"),
        (core.UnbinnedModel.from_config(unbinned_spec(tmp_path / "b", poi_bounds="[0.5, 5.5]")), 1.0, {},
         prefix + "toy-based CLs requires mu=0 within POI bounds, got POI bounds [0.5, 5.5]"),
        (core.UnbinnedModel.from_config(unbinned_spec(tmp_path / "c", poi=None)), 1.0, {}, prefix + "No POI defined"),
        (m, 1.0, {"data": [1.0]}, "data override is not supported for UnbinnedModel (data is in the model spec)"),
    ]
    for model, mu, kw, message in cases:
        with pytest.raises(ValueError) as e:
            core.hypotest_toys(mu, model, n_toys=kw.pop("n_toys", 10), **kw)
        assert str(e.value) == message
