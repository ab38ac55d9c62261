"""Compiling every pdf kind of an unbinned specification: the NLL and gradient of each compiled
density against a numpy/scipy transcription of it, the densities trained on ROOT trees (written
with uproot) with their weight and horizontal systematics, fits against iminuit, and the
compiler's refusals."""

import json
import math

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from scipy import integrate, stats
from numpy.polynomial import chebyshev as cheb

import korvalis as kv

from conftest import numeric_grad

LO, HI = 0.0, 10.0


def write_spec(tmp_path, params, processes, columns=None, observables=None, data=None, poi=None, name="s.json"):
    """A one-channel document as JSON, its events in ev.parquet."""
    if columns is not None:
        pq.write_table(pa.table(columns), tmp_path / "ev.parquet")
    doc = {
        "schema_version": "korvalis_unbinned_spec_v0",
        "model": {"parameters": [{"name": n, "init": v, "bounds": list(b)} for n, v, b in params]},
        "channels": [{
            "name": "SR",
            "data": data or {"file": "ev.parquet"},
            "observables": observables or [{"name": "m", "bounds": [LO, HI]}],
            "processes": processes,
        }],
    }
    if poi:
        doc["model"]["poi"] = poi
    # JSON has no infinity; the document is read as YAML, whose `.inf` it is.
    (tmp_path / name).write_text(json.dumps(doc).replace("Infinity", ".inf"))
    return str(tmp_path / name)


def argus(x, c, p):
    def f(v):
        t = np.clip(1.0 - (np.asarray(v) / HI) ** 2, 0.0, None)
        return v * t**p * np.exp(c * t)

    z = integrate.quad(f, LO, HI, limit=200, epsabs=0, epsrel=1e-13)[0]
    return f(x) / z


def voigt(x, mu, sigma, gamma):
    # Pseudo-Voigt of Thompson, Cox and Hastings with one combined FWHM, truncated to the range.
    fg, fl = 2 * sigma * math.sqrt(2 * math.log(2)), 2 * gamma
    f = (fg**5 + 2.69269 * fg**4 * fl + 2.42843 * fg**3 * fl**2 + 4.47163 * fg**2 * fl**3
         + 0.07842 * fg * fl**4 + fl**5) ** 0.2
    r = fl / f
    eta = 1.36603 * r - 0.47719 * r**2 + 0.11116 * r**3
    g = stats.norm(mu, f / (2 * math.sqrt(2 * math.log(2))))
    c = stats.cauchy(mu, f / 2)
    mass = (1 - eta) * (g.cdf(HI) - g.cdf(LO)) + eta * (c.cdf(HI) - c.cdf(LO))
    return ((1 - eta) * g.pdf(x) + eta * c.pdf(x)) / mass


def double_crystal_ball(x, mu, sigma, al, nl, ar, nr):
    def tail(t, a, n):  # evaluated on the whole range by np.where; only t >= a is used
        return (n / a) ** n * np.exp(-a * a / 2) * np.abs(n / a - a + t) ** -n

    def f(v):
        t = (np.asarray(v, float) - mu) / sigma
        return np.where(t < -al, tail(-t, al, nl), np.where(t > ar, tail(t, ar, nr), np.exp(-t * t / 2)))

    z = integrate.quad(f, LO, HI, points=[mu - al * sigma, mu + ar * sigma], limit=200, epsabs=0, epsrel=1e-13)[0]
    return f(x) / z


def chebyshev(x, *coef):
    xp = (2 * x - (LO + HI)) / (HI - LO)
    anti = cheb.chebint([1.0, *coef])
    z = (cheb.chebval(1.0, anti) - cheb.chebval(-1.0, anti)) * (HI - LO) / 2
    return cheb.chebval(xp, [1.0, *coef]) / z


def kde(x, centers, weights, h, lo=LO, hi=HI):
    centers, weights = np.asarray(centers, float), np.asarray(weights, float)
    mass = stats.norm.cdf((hi - centers) / h) - stats.norm.cdf((lo - centers) / h)
    k = stats.norm.pdf((np.asarray(x)[:, None] - centers) / h) / (h * mass)
    return k @ weights / weights.sum()


def hist(x, edges, content):
    content = np.asarray(content, float)
    dens = content / content.sum() / np.diff(edges)
    k = np.clip(np.searchsorted(edges, x, side="right") - 1, 0, len(content) - 1)
    return dens[k]


def extended_nll(x, n, dens, w=None):
    w = np.ones_like(x) if w is None else w
    return n - np.sum(w * np.log(n * dens))


X = np.random.default_rng(11).uniform(0.2, 9.8, 400)
EDGES = [0.0, 2.0, 5.0, 10.0]
CENTERS, KW = [1.0, 4.0, 4.5, 8.0], [1.0, 2.0, 1.0, 0.5]

# kind, pdf record (besides type/observable), shape parameters (name, init, bounds), density.
KINDS = [
    ("argus", {"params": ["c", "p"]}, [("c", -2.0, (-10, 5)), ("p", 0.5, (0, 3))], argus),
    ("voigtian", {"params": ["mu", "sigma", "gamma"]},
     [("mu", 5.0, (2, 8)), ("sigma", 0.8, (0.1, 3)), ("gamma", 0.6, (0.05, 3))], voigt),
    ("double_crystal_ball", {"params": ["mu", "sigma", "al", "nl", "ar", "nr"]},
     [("mu", 5.0, (2, 8)), ("sigma", 0.9, (0.1, 3)), ("al", 1.2, (0.1, 5)), ("nl", 3.0, (1.01, 10)),
      ("ar", 0.8, (0.1, 5)), ("nr", 2.0, (1.01, 10))], double_crystal_ball),
    ("chebyshev", {"params": ["c1", "c2", "c3"]},
     [("c1", 0.3, (-1, 1)), ("c2", 0.1, (-1, 1)), ("c3", -0.05, (-1, 1))], chebyshev),
    ("histogram", {"bin_edges": EDGES, "bin_content": [3.0, 1.0, 4.0], "pseudo_count": 0.5}, [],
     lambda x: hist(x, EDGES, np.array([3.0, 1.0, 4.0]) + 0.5)),
    ("kde", {"centers": CENTERS, "weights": KW, "bandwidth": 0.8}, [], lambda x: kde(x, CENTERS, KW, 0.8)),
    # Knots on a line: the monotone Hermite interpolant is that line.
    ("spline", {"knots_x": [0.0, 4.0, 10.0], "knots_y": [1.0, 1.8, 3.0]}, [], lambda x: (1.0 + 0.2 * x) / 20.0),
]


@pytest.mark.parametrize("kind, record, shape, density", KINDS, ids=[k[0] for k in KINDS])
def test_each_kind_matches_its_density(tmp_path, kind, record, shape, density):
    params = [("n", 350.0, (0, 1e4))] + shape
    proc = {"name": "p", "pdf": {"type": kind, "observable": "m", **record}, "yield": {"type": "parameter", "name": "n"}}
    m = kv.UnbinnedModel.from_config(write_spec(tmp_path, params, [proc], {"m": X}))
    assert m.parameter_names() == [p[0] for p in params]

    def ref(p):
        return extended_nll(X, p[0], density(X, *p[1:]))

    start = [v for _, v, _ in params]
    moved = [400.0] + [v + 0.1 * (b[1] - v) for _, v, b in shape]
    for point in (start, moved):
        assert m.nll(point) == pytest.approx(ref(point), rel=1e-10)
        assert m.grad_nll(point) == pytest.approx(numeric_grad(ref, point, h=1e-5), rel=2e-5, abs=2e-5)


def test_product_of_components_on_two_observables(tmp_path):
    rng = np.random.default_rng(3)
    x, y = rng.normal(5, 1, 300).clip(0.1, 9.9), rng.uniform(-1, 1, 300)
    params = [("n", 300.0, (0, 1e4)), ("mu", 5.0, (2, 8)), ("sigma", 1.0, (0.1, 3)), ("lam", 0.4, (-3, 3))]
    proc = {"name": "p", "yield": {"type": "parameter", "name": "n"},
            "pdf": {"type": "product", "components": [
                {"type": "gaussian", "observable": "m", "params": ["mu", "sigma"]},
                {"type": "exponential", "observable": "y", "params": ["lam"]}]}}
    obs = [{"name": "m", "bounds": [LO, HI]}, {"name": "y", "bounds": [-1, 1]}]
    m = kv.UnbinnedModel.from_config(write_spec(tmp_path, params, [proc], {"m": x, "y": y}, observables=obs))

    def ref(p):
        n, mu, sigma, lam = p
        g = stats.norm(mu, sigma)
        e = lam * np.exp(lam * y) / (np.exp(lam) - np.exp(-lam))
        return extended_nll(x, n, g.pdf(x) / (g.cdf(HI) - g.cdf(LO)) * e)

    for p in ([300.0, 5.0, 1.0, 0.4], [280.0, 4.7, 1.3, -0.6]):
        assert m.nll(p) == pytest.approx(ref(p), rel=1e-11)
        assert m.grad_nll(p) == pytest.approx(numeric_grad(ref, p, h=1e-5), rel=1e-6, abs=1e-6)


# ---- densities trained on a ROOT tree -------------------------------------------------------


@pytest.fixture
def training(tmp_path):
    uproot = pytest.importorskip("uproot")
    rng = np.random.default_rng(17)
    n = 600
    t = {
        "m": np.concatenate([rng.normal(4.0, 1.2, n // 2), rng.uniform(0.5, 9.5, n // 2)]).clip(0.5, 9.5),
        "w": rng.uniform(0.5, 1.5, n),
        "wu": rng.uniform(0.9, 1.4, n),
        "wd": rng.uniform(0.6, 1.1, n),
        "sel": rng.uniform(0, 1, n),
    }
    with uproot.recreate(tmp_path / "train.root") as f:
        f.mktree("train", {k: np.float64 for k in t})
        f["train"].extend(t)
    return t


def tree_spec(tmp_path, pdf, params=(), yield_=None):
    all_params = [("n", 500.0, (0, 1e4)), ("a", 0.0, (-5, 5)), ("b", 0.0, (-5, 5)), ("h", 0.0, (-5, 5))] + list(params)
    proc = {"name": "t", "pdf": pdf, "yield": yield_ or {"type": "parameter", "name": "n"}}
    return write_spec(tmp_path, all_params, [proc], {"m": X})


def code0(alpha, down, nom, up):
    return nom + alpha * (up - nom) if alpha >= 0 else nom + alpha * (nom - down)


SOURCE = {"file": "train.root", "tree": "train", "selection": "sel < 0.8", "weight": "w"}


def test_histogram_from_tree_with_weight_and_horizontal_systematics(tmp_path, training):
    t = training
    keep = t["sel"] < 0.8
    x, w, wu, wd = t["m"][keep][:450], t["w"][keep][:450], t["wu"][keep][:450], t["wd"][keep][:450]
    edges = [0.0, 1.5, 3.0, 4.0, 5.0, 6.5, 10.0]
    pdf = {"type": "histogram_from_tree", "observable": "m", "bin_edges": edges, "source": SOURCE, "max_events": 450,
           "weight_systematics": [
               {"param": "a", "up": "wu", "down": "wd"},  # shape and yield
               {"param": "b", "up": "wd", "down": "wu", "apply_to_shape": False}],  # yield only
           "horizontal_systematics": [{"param": "h", "up": "m + 0.3", "down": "m - 0.3"}]}
    m = kv.UnbinnedModel.from_config(tree_spec(tmp_path, pdf))
    nom = np.histogram(x, edges, weights=w)[0]
    a_up, a_dn = np.histogram(x, edges, weights=w * wu)[0], np.histogram(x, edges, weights=w * wd)[0]
    h_up, h_dn = np.histogram(x + 0.3, edges, weights=w)[0], np.histogram(x - 0.3, edges, weights=w)[0]
    total = w.sum()
    lo_a, hi_a = (w * wd).sum() / total, (w * wu).sum() / total
    lo_b, hi_b = hi_a, lo_a

    def ref(p):
        n, a, b, h = p
        masses = nom + (code0(a, a_dn, nom, a_up) - nom) + (code0(h, h_dn, nom, h_up) - nom)
        nu = n * code0(a, lo_a, 1.0, hi_a) * code0(b, lo_b, 1.0, hi_b)
        return extended_nll(X, nu, hist(X, edges, masses))

    for p in ([500.0, 0.0, 0.0, 0.0], [480.0, 1.0, -1.0, 1.0], [520.0, -0.6, 0.3, -0.45]):
        assert m.nll(p) == pytest.approx(ref(p), rel=1e-11)


def test_kde_from_tree_kinds(tmp_path, training):
    t = training
    keep = t["sel"] < 0.8
    x, w, wu, wd = t["m"][keep], t["w"][keep], t["wu"][keep], t["wd"][keep]
    base = {"type": "kde_from_tree", "observable": "m", "bandwidth": 0.6, "source": SOURCE}
    # Plain, without a source weight: every kernel weighs 1.
    plain = dict(base, source={"file": "train.root", "tree": "train", "selection": "sel < 0.8"})
    m = kv.UnbinnedModel.from_config(tree_spec(tmp_path, plain))
    assert m.nll([500.0, 0, 0, 0]) == pytest.approx(extended_nll(X, 500.0, kde(X, x, np.ones_like(x), 0.6)), rel=1e-11)
    # Weight systematic on the shape and the yield, and a horizontal systematic.
    pdf = dict(base, weight_systematics=[{"param": "a", "up": "wu", "down": "wd", "interp": "code0"}],
               horizontal_systematics=[{"param": "h", "up": "m + 0.3", "down": "m - 0.3"}])
    m = kv.UnbinnedModel.from_config(tree_spec(tmp_path, pdf))
    lo_a, hi_a = (w * wd).sum() / w.sum(), (w * wu).sum() / w.sum()

    def ref(p):
        n, a, _, h = p
        weights = code0(a, w * wd, w, w * wu)
        centers = code0(h, x - 0.3, x, x + 0.3)
        return extended_nll(X, n * code0(a, lo_a, 1.0, hi_a), kde(X, centers, weights, 0.6))

    for p in ([500.0, 0.0, 0.0, 0.0], [450.0, 0.7, 0.0, -0.4], [510.0, -1.0, 0.0, 1.0]):
        assert m.nll(p) == pytest.approx(ref(p), rel=1e-10)
    p = [470.0, 0.3, 0.0, 0.5]
    assert m.grad_nll(p) == pytest.approx(numeric_grad(ref, p, h=1e-5), rel=1e-5, abs=1e-5)
    # Code 4p meets code 0 at -1, 0 and +1 and differs between (for unequal up and down shifts).
    def coded(code):
        return kv.UnbinnedModel.from_config(tree_spec(tmp_path, dict(
            pdf, weight_systematics=[{"param": "a", "up": "wu", "down": "wd", "interp": code}],
            horizontal_systematics=[{"param": "h", "up": "m + 0.3", "down": "m - 0.1", "interp": code}])))

    m0, m4 = coded("code0"), coded("code4p")
    for p in ([500.0, 1.0, 0.0, -1.0], [500.0, -1.0, 0.0, 0.0], [500.0, 0.0, 0.0, 1.0]):
        assert m4.nll(p) == pytest.approx(m0.nll(p), rel=1e-12)
    for p in ([500.0, 0.5, 0.0, 0.0], [500.0, 0.0, 0.0, 0.5]):
        assert m4.nll(p) != pytest.approx(m0.nll(p), rel=1e-9)
    # Weight shape systematic alone: the kernels' weights morph, the centres stay.
    m = kv.UnbinnedModel.from_config(tree_spec(tmp_path, dict(base, weight_systematics=[
        {"param": "a", "up": "wu", "down": "wd", "apply_to_yield": False}])))
    assert m.nll([500.0, -0.5, 0, 0]) == pytest.approx(
        extended_nll(X, 500.0, kde(X, x, code0(-0.5, w * wd, w, w * wu), 0.6)), rel=1e-10)


def test_yield_only_weight_systematic_keeps_a_plain_histogram(tmp_path, training):
    t = training
    keep = t["sel"] < 0.8
    edges = [0.0, 5.0, 10.0]
    pdf = {"type": "histogram_from_tree", "observable": "m", "bin_edges": edges, "source": SOURCE,
           "weight_systematics": [{"param": "a", "up": "wu", "down": "wd", "apply_to_shape": False}]}
    # A fixed yield becomes a modified yield around the fixed value with the derived factor.
    m = kv.UnbinnedModel.from_config(tree_spec(tmp_path, pdf, yield_={"type": "fixed", "value": 300.0}))
    w = t["w"][keep]
    hi = (w * t["wu"][keep]).sum() / w.sum()
    dens = hist(X, edges, np.histogram(t["m"][keep], edges, weights=w)[0])
    assert m.nll([500.0, 1.0, 0, 0]) == pytest.approx(extended_nll(X, 300.0 * hi, dens), rel=1e-11)
    assert m.grad_nll([500.0, 1.0, 0, 0])[2:] == [0.0, 0.0]  # no shape parameter


# ---- fits -----------------------------------------------------------------------------------


# Start yields: near the truth, and far off either way (the fit starts from the yields scaled
# to the event count, a point only the start of the yields' ray has in common with these).
@pytest.mark.parametrize("start_yields", [(200.0, 2000.0), (30.0, 20000.0), (2500.0, 300.0)])
def test_gaussian_on_chebyshev_fit_matches_iminuit(tmp_path, start_yields):
    iminuit = pytest.importorskip("iminuit")
    rng = np.random.default_rng(29)
    bkg = rng.uniform(LO, HI, 4000)
    bkg = bkg[rng.uniform(0, 1.6, bkg.size) < 1.0 + 0.5 * (2 * bkg / HI - 1)]  # a rising slope
    x = np.concatenate([rng.normal(6.0, 0.4, 300), bkg])
    x = x[(x > LO) & (x < HI)]
    params = [("nsig", 200.0, (0, 1e5)), ("nbkg", 2000.0, (0, 1e5)), ("mu", 5.5, (3, 8)), ("sigma", 0.6, (0.1, 3)),
              ("c1", 0.0, (-0.9, 0.9)), ("c2", 0.0, (-0.9, 0.9))]
    procs = [
        {"name": "sig", "pdf": {"type": "gaussian", "observable": "m", "params": ["mu", "sigma"]},
         "yield": {"type": "parameter", "name": "nsig"}},
        {"name": "bkg", "pdf": {"type": "chebyshev", "observable": "m", "params": ["c1", "c2"]},
         "yield": {"type": "parameter", "name": "nbkg"}},
    ]
    fit_params = [(n, v, b) for (n, _, b), v in zip(params, list(start_yields) + [p[1] for p in params[2:]])]
    m = kv.UnbinnedModel.from_config(write_spec(tmp_path, fit_params, procs, {"m": x}, poi="nsig"))
    r = kv.fit(m)
    assert r.converged
    assert r.initial_nll == pytest.approx(m.nll(m.suggested_init()), rel=1e-14)
    assert sum(r.parameters[:2]) == pytest.approx(x.size, rel=1e-9)  # extended fit: the yields add up

    def nll(nsig, nbkg, mu, sigma, c1, c2):
        g = stats.norm(mu, sigma)
        dens = nsig * g.pdf(x) / (g.cdf(HI) - g.cdf(LO)) + nbkg * chebyshev(x, c1, c2)
        return nsig + nbkg - np.sum(np.log(dens))

    mi = iminuit.Minuit(nll, *[v for _, v, _ in params])
    mi.errordef = 0.5
    mi.limits = [b for _, _, b in params]
    mi.strategy = 2
    mi.tol = 1e-6
    mi.migrad()
    assert mi.valid
    assert r.nll == pytest.approx(mi.fval, abs=1e-6)
    assert r.parameters == pytest.approx(list(mi.values), rel=1e-4, abs=1e-4)


def test_horizontal_kde_shift_fit_matches_iminuit(tmp_path, training):
    iminuit = pytest.importorskip("iminuit")
    t = training
    keep = t["sel"] < 0.8
    xt = t["m"][keep]
    # Data drawn from the training shape moved up by 0.15.
    rng = np.random.default_rng(5)
    data = (rng.choice(xt, 800) + 0.15 + rng.normal(0, 0.6, 800))
    data = data[(data > LO) & (data < HI)]
    pdf = {"type": "kde_from_tree", "observable": "m", "bandwidth": 0.6,
           "source": {"file": "train.root", "tree": "train", "selection": "sel < 0.8"},
           "horizontal_systematics": [{"param": "h", "up": "m + 0.3", "down": "m - 0.3"}]}
    params = [("n", 700.0, (0, 1e4)), ("h", 0.0, (-3, 3))]
    proc = {"name": "t", "pdf": pdf, "yield": {"type": "parameter", "name": "n"}}
    m = kv.UnbinnedModel.from_config(write_spec(tmp_path, params, [proc], {"m": data}, poi="n"))
    r = kv.fit(m)
    assert r.converged

    def nll(n, h):
        centers = xt + h * 0.3  # code 0 with symmetric shifts is one line
        return extended_nll(data, n, kde(data, centers, np.ones_like(xt), 0.6))

    mi = iminuit.Minuit(nll, n=700.0, h=0.0)
    mi.errordef = 0.5
    mi.limits = [(0, 1e4), (-3, 3)]
    mi.strategy = 2
    mi.tol = 1e-7  # the default stops about 2e-7 above the minimum here
    mi.migrad()
    assert mi.valid
    assert r.nll == pytest.approx(mi.fval, abs=1e-6)
    assert r.parameters == pytest.approx(list(mi.values), rel=1e-5, abs=1e-5)
    assert 0.0 < r.parameters[1] < 2.0  # a shift of 0.15 is h = 0.5, within the fit's uncertainty


# ---- refusals -------------------------------------------------------------------------------

P2 = [("n", 1.0, (0, 10)), ("mu", 5.0, (0, 10)), ("sigma", 1.0, (0.1, 5)), ("lam", 0.1, (-1, 1)),
      ("alpha", 1.5, (0.001, 5)), ("nn", 1.5, (1.0, 5.0)), ("inf_n", 1.5, (1.01, math.inf))]


def one(pdf):
    return [{"name": "p", "pdf": pdf, "yield": {"type": "parameter", "name": "n"}}]


G = {"type": "gaussian", "observable": "m", "params": ["mu", "sigma"]}
E = {"type": "exponential", "observable": "m", "params": ["lam"]}
TREE = {"type": "histogram_from_tree", "observable": "m", "bin_edges": [0.0, 5.0, 10.0], "source": SOURCE}


def tree_with(**kw):
    return dict(TREE, **kw)


REFUSALS = [
    (dict(G, params=["mu", "sigma", "lam"]), "process 'p' gaussian params must have length 2 (mu,sigma), got 3"),
    (dict(G, params=["mu", "sig"]), "process 'p' references unknown shape parameter 'sig'"),
    (dict(G, observable="q"), "process 'p' references unknown observable 'q' (channel 'SR')"),
    ({"type": "argus", "observable": "m", "params": ["mu"]}, "process 'p' argus params must have length 2 (c,p), got 1"),
    ({"type": "voigtian", "observable": "m", "params": []},
     "process 'p' voigtian params must have length 3 (mu,sigma,gamma), got 0"),
    ({"type": "chebyshev", "observable": "m", "params": []},
     "process 'p' chebyshev params must be non-empty (c_1..c_order), got 0"),
    ({"type": "double_crystal_ball", "observable": "m", "params": ["mu", "sigma", "alpha", "nn", "alpha", "inf_n"]},
     "process 'p' parameter 'nn' bounds (1.0, 5.0) violate DoubleCrystalBall requires n_l > 1 (strictly, e.g. "
     "lower bound 1.01) (channel 'SR')"),
    ({"type": "crystal_ball", "observable": "m", "params": ["mu", "sigma", "alpha", "inf_n"]},
     "process 'p' parameter 'inf_n' bounds (1.01, inf) violate CrystalBall requires n > 1 (strictly, e.g. lower "
     "bound 1.01) (channel 'SR')"),
    ({"type": "histogram", "observable": "q", "bin_edges": [0, 1], "bin_content": [1]},
     "process 'p' references unknown observable 'q' (channel 'SR')"),
    ({"type": "histogram", "observable": "m", "bin_edges": [0], "bin_content": []},
     "HistogramPdf requires at least 2 bin edges, got 1"),
    ({"type": "kde", "observable": "m", "centers": [1.0], "bandwidth": 0.0},
     "KdePdf bandwidth must be finite and > 0, got 0"),
    ({"type": "spline", "observable": "m", "knots_x": [1e-11, 10.0], "knots_y": [1.0, 1.0]},
     "process 'p' spline support [0.00000000001, 10] must match observable 'm' bounds (0.0, 10.0) (channel 'SR')"),
    ({"type": "product", "components": []}, "process 'p' product requires a non-empty components list (channel 'SR')"),
    ({"type": "product", "components": [G, E]},
     "process 'p' product requires disjoint observables, but 'm' is used more than once (channel 'SR')"),
    ({"type": "product", "components": [G, {"type": "product", "components": [E]}]},
     "process 'p' product component 1: nested product is not supported (channel 'SR')"),
    ({"type": "product", "components": [dict(E, params=[])]},
     "process 'p' product component 0 exponential params must have length 1 (lambda), got 0 (channel 'SR')"),
    ({"type": "product", "components": [dict(G, observable="q")]},
     "process 'p' product component 0 references unknown observable 'q' (channel 'SR')"),
    ({"type": "flow", "manifest": "f.json"}, "process 'p': flow/conditional_flow/dcr_surrogate PDFs require the "
     "'neural' feature"),
    (tree_with(source={"file": "train.parquet"}),
     "process 'p' histogram_from_tree requires a ROOT source (got Parquet): source.file=train.parquet"),
    (tree_with(source=dict(SOURCE, channel="c")),
     "process 'p' histogram_from_tree: source.channel is not supported (ROOT sources do not have channels)"),
    (tree_with(bin_edges=[0.0, 9.0]),
     "process 'p' histogram_from_tree bin_edges support [0, 9] must match observable 'm' bounds (0.0, 10.0) "
     "(channel 'SR')"),
    (tree_with(source={"file": "missing.root", "tree": "train"}), "failed to open ROOT file {dir}/missing.root"),
    (tree_with(source={"file": "train.root"}), "process 'p' histogram_from_tree source requires tree name"),
    (tree_with(weight_systematics=[{"param": "  ", "up": "wu", "down": "wd"}]),
     "process 'p' histogram_from_tree: weight systematic param name must be non-empty"),
    (tree_with(weight_systematics=[{"param": "mu", "up": "wu", "down": "wd"}, {"param": "mu", "up": "wu", "down": "wd"}]),
     "process 'p' histogram_from_tree: duplicate weight systematic param 'mu'"),
    (tree_with(weight_systematics=[{"param": "mu", "up": " ", "down": "wd"}]),
     "process 'p' histogram_from_tree: weight systematic 'mu' requires non-empty up/down expressions"),
    (tree_with(weight_systematics=[{"param": "mu", "up": "wu", "down": "wd", "apply_to_shape": False,
                                    "apply_to_yield": False}]),
     "process 'p' histogram_from_tree: weight systematic 'mu' is a no-op (apply_to_shape=false and "
     "apply_to_yield=false)"),
    (tree_with(weight_systematics=[{"param": "zz", "up": "wu", "down": "wd"}]),
     "process 'p' references unknown weight systematic nuisance parameter 'zz'"),
    (tree_with(weight_systematics=[{"param": "zz", "up": "wu", "down": "wd", "apply_to_yield": False}]),
     "process 'p' references unknown shape parameter 'zz'"),
    (tree_with(weight_systematics=[{"param": "mu", "up": "0 * wu", "down": "wd"}]),
     "process 'p' histogram_from_tree: weight systematic 'mu' totals must be finite and > 0, got up=0 down="),
    (tree_with(horizontal_systematics=[{"param": "zz", "up": "m", "down": "m"}]),
     "process 'p' histogram_from_tree references unknown horizontal systematic nuisance parameter 'zz'"),
    (tree_with(weight_systematics=[{"param": "mu", "up": "wu", "down": "wd"}],
               horizontal_systematics=[{"param": "mu", "up": "m", "down": "m"}]),
     "process 'p' histogram_from_tree: horizontal systematic 'mu' conflicts with weight_systematics shape modifier "
     "of the same param (choose one shape source for this nuisance)"),
    (tree_with(horizontal_systematics=[{"param": "mu", "up": "m + 1", "down": "m"}]),
     "failed to load histogram training data for process 'p' (channel 'SR') from {dir}/train.root"),
    (tree_with(max_events=0), "process 'p' histogram_from_tree max_events must be > 0"),
    (tree_with(bin_edges=[]), "process 'p' histogram_from_tree requires at least 2 bin_edges"),
    ({"type": "kde_from_tree", "observable": "m", "bandwidth": 0.5, "source": dict(SOURCE, weight="0 * w")},
     "process 'p' kde_from_tree: nominal sum of weights must be finite and > 0, got 0"),
    ({"type": "kde_from_tree", "observable": "m", "bandwidth": 0.5, "source": SOURCE,
      "horizontal_systematics": [{"param": "mu", "up": "m", "down": ""}]},
     "process 'p' kde_from_tree: horizontal systematic 'mu' requires non-empty up/down expressions"),
    ({"type": "product", "components": [G, {"type": "kde_from_tree", "observable": "y", "bandwidth": 0.5,
                                            "source": SOURCE}]},
     "process 'p' product component 1: unsupported pdf KdeFromTree"),
]


@pytest.mark.parametrize("pdf, message", REFUSALS, ids=range(len(REFUSALS)))
def test_compile_refusals(tmp_path, training, pdf, message):
    path = write_spec(tmp_path, P2, one(pdf), {"m": X})
    keep = training["sel"] < 0.8
    message = message.format(dir=str(tmp_path), down=repr(float((training["w"] * training["wd"])[keep].sum())))
    with pytest.raises(ValueError) as e:
        kv.UnbinnedModel.from_config(path)
    assert str(e.value).startswith("Failed to compile unbinned model: " + message)


def test_what_the_checks_let_through(tmp_path):
    obs = [{"name": "m", "bounds": [LO, HI]}, {"name": "y", "bounds": [-1, 1]}]
    cols = {"m": X, "y": np.linspace(-0.9, 0.9, X.size)}
    accepted = [
        # Product components skip the Crystal Ball tail checks (n's lower bound 1.0 is refused at top level).
        {"type": "product", "components": [
            {"type": "crystal_ball", "observable": "m", "params": ["mu", "sigma", "alpha", "nn"]},
            {"type": "exponential", "observable": "y", "params": ["lam"]}]},
        # The spline's ends match the bounds to 1e-12, absolutely.
        {"type": "spline", "observable": "m", "knots_x": [1e-13, 5.0, HI], "knots_y": [1.0, 2.0, 1.0]},
    ]
    for i, pdf in enumerate(accepted):
        m = kv.UnbinnedModel.from_config(write_spec(tmp_path, P2, one(pdf), cols, observables=obs, name=f"{i}.json"))
        assert math.isfinite(m.nll([v for _, v, _ in P2]))
