"""UnbinnedModel: the extended likelihood against closed forms written with scipy, event data
from Parquet (pyarrow) and ROOT trees (uproot), and the faults of the event readers and of
the fused kernels."""

import math
import os
import pathlib

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from scipy import stats

import korvalis as kv
import korvalis._core as core

from conftest import numeric_grad, run_fresh

LO, HI = 0.0, 10.0


def events(n_sig=300, n_bkg=700, seed=1):
    rng = np.random.default_rng(seed)
    return np.concatenate([rng.normal(5.0, 0.5, n_sig), rng.uniform(LO, HI, n_bkg)])


def spec_text(data, peak="gaussian", extra_processes="", params_extra="", weight_note=""):
    peak_params = "[mu, sigma]" if peak == "gaussian" else "[mu, sigma, alpha, n]"
    return f"""schema_version: korvalis_unbinned_spec_v0
model:
  poi: nsig
  parameters:
    - {{name: nsig, init: 100, bounds: [0, 100000]}}
    - {{name: nbkg, init: 600, bounds: [0, 100000]}}
    - {{name: mu, init: 5, bounds: [2, 8]}}
    - {{name: sigma, init: 0.6, bounds: [0.05, 3]}}
    - {{name: lam, init: -0.1, bounds: [-3, 3]}}
    - {{name: alpha, init: 1.5, bounds: [0.2, 5]}}
    - {{name: n, init: 3, bounds: [1.1, 20]}}
{params_extra}
channels:
  - name: SR
    data: {data}
    observables: [{{name: m, bounds: [{LO}, {HI}]}}]
    processes:
      - {{name: sig, pdf: {{type: {peak}, observable: m, params: {peak_params}}}, yield: {{type: parameter, name: nsig}}}}
      - {{name: bkg, pdf: {{type: exponential, observable: m, params: [lam]}}, yield: {{type: parameter, name: nbkg}}}}
{extra_processes}
"""


def write_model(tmp_path, x, text=None, name="s.yaml", weights=None, **kw):
    cols = {"m": x}
    if weights is not None:
        cols["_weight"] = weights
    pq.write_table(pa.table(cols), tmp_path / "ev.parquet")
    (tmp_path / name).write_text(text if text is not None else spec_text("{file: ev.parquet}", **kw))
    return kv.UnbinnedModel.from_config(str(tmp_path / name))


def peak_pdf(x, peak, mu, sigma, alpha, n):
    if peak == "gaussian":
        d = stats.norm(mu, sigma)
    else:
        d = stats.crystalball(alpha, n, loc=mu, scale=sigma)
    return d.pdf(x) / (d.cdf(HI) - d.cdf(LO))


def scipy_nll(x, p, peak="gaussian", w=None):
    nsig, nbkg, mu, sigma, lam, alpha, n = p
    exp = lam * np.exp(lam * x) / (np.exp(lam * HI) - np.exp(lam * LO))
    dens = nsig * peak_pdf(x, peak, mu, sigma, alpha, n) + nbkg * exp
    w = np.ones_like(x) if w is None else w
    return nsig + nbkg - np.sum(w * np.log(dens))


POINTS = [
    [100.0, 600.0, 5.0, 0.6, -0.1, 1.5, 3.0],
    [350.0, 640.0, 4.6, 0.9, 0.2, 0.7, 1.6],
    [0.0, 900.0, 5.0, 0.6, -0.3, 1.5, 3.0],  # a process with no yield drops out of the mixture
]


@pytest.mark.parametrize("peak", ["gaussian", "crystal_ball"])
@pytest.mark.parametrize("point", POINTS)
def test_nll_and_gradient_match_scipy_closed_form(tmp_path, peak, point):
    x = events()
    m = write_model(tmp_path, x, peak=peak)
    assert m.nll(point) == pytest.approx(scipy_nll(x, point, peak), rel=1e-11)
    g = np.array(m.grad_nll(point))
    num = numeric_grad(lambda q: scipy_nll(x, q, peak), point)
    np.testing.assert_allclose(g, num, rtol=2e-5, atol=2e-4)


@pytest.mark.parametrize("peak", ["gaussian", "crystal_ball"])
@pytest.mark.parametrize("weighted", [False, True])
def test_fused_and_generic_paths_agree(tmp_path, peak, weighted):
    # A third process with no yield keeps the likelihood unchanged but takes the channel off
    # the fused kernel; the process order (exponential first) only permutes the layout.
    # 1003 events: the Gaussian kernel's groups of four and its last events done one by one.
    x = np.concatenate([events(seed=7), [0.01, 5.2, 9.99]])
    w = np.random.default_rng(8).uniform(0.0, 3.0, x.size) if weighted else None
    if weighted:
        w[::7] = 0.0
    fused = write_model(tmp_path, x, peak=peak, weights=w)
    extra = "      - {name: ghost, pdf: {type: gaussian, observable: m, params: [mu, sigma]}, yield: {type: fixed, value: 0}}"
    generic = write_model(tmp_path, x, name="g.yaml", weights=w,
                          text=spec_text("{file: ev.parquet}", peak=peak, extra_processes=extra))
    for p in POINTS:
        assert fused.nll(p) == pytest.approx(generic.nll(p), rel=1e-13)
        np.testing.assert_allclose(fused.grad_nll(p), generic.grad_nll(p), rtol=1e-10, atol=1e-9)


SLOPES = [0.0] + [sign * v for v in (1e-14, 1e-12, 1e-10, 1e-8, 1e-6, 1e-4, 2e-3, 1e-2, 0.1, 1.0, 10.0) for sign in (1, -1)]


def mp_gauss_exp_nll(x, p, lam):
    """(NLL, dNLL/dlambda) of the Gaussian + exponential model at 50 digits (mpmath), from
    ln Z_e = ln((e^(lambda b) - e^(lambda a)) / lambda) and d ln Z_e / d lambda = E[x]."""
    import mpmath as mp

    with mp.workdps(50):
        nsig, nbkg, mu, sigma = (mp.mpf(v) for v in p[:4])
        lam, a, b = mp.mpf(lam), mp.mpf(LO), mp.mpf(HI)
        z_g = sigma * (mp.ncdf((b - mu) / sigma) - mp.ncdf((a - mu) / sigma))
        if lam == 0:
            z_e, mean = b - a, (a + b) / 2
        else:
            z_e = (mp.exp(lam * b) - mp.exp(lam * a)) / lam
            mean = (b * mp.exp(lam * b) - a * mp.exp(lam * a)) / (mp.exp(lam * b) - mp.exp(lam * a)) - 1 / lam
        nll, dlam = nsig + nbkg, mp.mpf(0)
        for v in x:
            v = mp.mpf(v)
            g = nsig * mp.npdf(v, mu, sigma) * sigma / z_g
            e = nbkg * mp.exp(lam * v) / z_e
            nll -= mp.log(g + e)
            dlam -= e / (g + e) * (v - mean)
        return float(nll), float(dlam)


@pytest.mark.usefixtures("hooks")
def test_small_slopes_fused_generic_and_mpmath_agree(tmp_path):
    # The exponential's normalisation through lambda -> 0: the NLL and dNLL/dlambda of the fused
    # kernel and of the per-event path against a 50-digit evaluation, on both sides of the
    # series switch (|lambda| (high - low) = 0.02) and of the flat threshold 1e-12.
    x = events(n_sig=60, n_bkg=140, seed=21)
    m = write_model(tmp_path, x)
    for lam in SLOPES:
        p = [80.0, 150.0, 5.1, 0.55, lam, 1.5, 3.0]
        fused = core._test_unbinned_nll_grad(m, p, True)
        generic = core._test_unbinned_nll_grad(m, p, False)
        want, dwant = mp_gauss_exp_nll(x, p, lam)
        for nll, grad in (fused, generic):
            assert nll == pytest.approx(want, rel=1e-13, abs=0), lam
            assert grad[4] == pytest.approx(dwant, rel=1e-11, abs=1e-11), lam
        assert fused[0] == pytest.approx(generic[0], rel=1e-13, abs=0), lam
        np.testing.assert_allclose(fused[1], generic[1], rtol=1e-12, atol=1e-11, err_msg=str(lam))


@pytest.mark.usefixtures("hooks")
def test_small_slopes_crystal_ball_tails_fused_equals_generic(tmp_path):
    # A Crystal Ball whose low tail holds a third of the events, beside the same slopes.
    rng = np.random.default_rng(22)
    x = np.concatenate([rng.normal(6.0, 0.5, 200), rng.uniform(LO, 5.0, 150), rng.uniform(LO, HI, 250)])
    m = write_model(tmp_path, x, peak="crystal_ball")
    for lam in SLOPES:
        p = [300.0, 300.0, 6.0, 0.5, lam, 0.7, 1.6]
        fused = core._test_unbinned_nll_grad(m, p, True)
        generic = core._test_unbinned_nll_grad(m, p, False)
        assert fused[0] == pytest.approx(generic[0], rel=1e-12, abs=0), lam
        np.testing.assert_allclose(fused[1], generic[1], rtol=1e-12, atol=1e-10, err_msg=str(lam))


MIXTURES = {
    # Two Gaussians on an exponential (the three-process case), a Crystal Ball beside a Gaussian
    # and an exponential, and two exponentials: none is a two-process kernel's topology.
    "gauss_gauss_exp": (
        "      - {name: sig2, pdf: {type: gaussian, observable: m, params: [mu2, sigma2]}, yield: {type: parameter, name: nsig2}}",
        "gaussian"),
    "cb_gauss_exp": (
        "      - {name: sig2, pdf: {type: gaussian, observable: m, params: [mu2, sigma2]}, yield: {type: parameter, name: nsig2}}",
        "crystal_ball"),
    "gauss_exp_exp": (
        "      - {name: bkg2, pdf: {type: exponential, observable: m, params: [lam2]}, yield: {type: parameter, name: nsig2}}",
        "gaussian"),
}
MIX_PARAMS = """    - {name: nsig2, init: 100, bounds: [0, 100000]}
    - {name: mu2, init: 7.5, bounds: [6, 9]}
    - {name: sigma2, init: 0.3, bounds: [0.05, 3]}
    - {name: lam2, init: -1.0, bounds: [-5, 5]}"""


def mixture_nll(x, p, kind, w):
    nsig, nbkg, mu, sigma, lam, alpha, n, nsig2, mu2, sigma2, lam2 = p
    peak = "crystal_ball" if kind == "cb_gauss_exp" else "gaussian"

    def expo(l):  # e^(l (x - LO)) l / (e^(l (HI - LO)) - 1), without the cancellation at small l
        return np.exp(l * (x - LO)) * (l / np.expm1(l * (HI - LO)))

    dens = nsig * peak_pdf(x, peak, mu, sigma, alpha, n) + nbkg * expo(lam)
    if kind == "gauss_exp_exp":
        dens = dens + nsig2 * expo(lam2)
    else:
        dens = dens + nsig2 * peak_pdf(x, "gaussian", mu2, sigma2, 0, 0)
    return nsig + nbkg + nsig2 - np.sum(w * np.log(dens))


def mixture_events(seed, events_seed, weighted):
    """1003 events for the mixture passes: the runs of four, and the last three (a Crystal
    Ball tail event, a core event, one at the upper bound) done one by one; with weighted,
    weights in [0, 3) and every seventh 0."""
    rng = np.random.default_rng(seed)
    x = np.concatenate([events(seed=events_seed)[:700], np.clip(rng.normal(7.5, 0.3, 300), LO, HI), [0.01, 5.2, 9.99]])
    w = rng.uniform(0.0, 3.0, x.size) if weighted else None
    if weighted:
        w[::7] = 0.0
    return x, w


@pytest.mark.parametrize("kind", list(MIXTURES))
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.usefixtures("hooks")
def test_mixture_kernel_matches_scipy_and_the_per_event_path(tmp_path, kind, weighted):
    x, w = mixture_events(31, 9, weighted)
    extra, peak = MIXTURES[kind]
    m = write_model(tmp_path, x, weights=w,
                    text=spec_text("{file: ev.parquet}", peak=peak, extra_processes=extra, params_extra=MIX_PARAMS))
    for point in ([100.0, 600.0, 5.0, 0.6, -0.1, 0.7, 1.6, 250.0, 7.4, 0.35, -1.2],
                  [350.0, 640.0, 4.6, 0.9, 0.2, 1.5, 3.0, 80.0, 7.6, 0.25, 0.4],
                  [30.0, 900.0, 5.2, 0.4, 1e-13, 1.1, 2.2, 10.0, 7.0, 0.5, -1e-9]):
        fused = core._test_unbinned_nll_grad(m, point, True)
        generic = core._test_unbinned_nll_grad(m, point, False)
        ww = np.ones_like(x) if w is None else w
        assert fused[0] == pytest.approx(mixture_nll(x, point, kind, ww), rel=1e-11)
        assert fused[0] == pytest.approx(generic[0], rel=1e-12, abs=0)
        np.testing.assert_allclose(fused[1], generic[1], rtol=1e-11, atol=1e-9)
        num = numeric_grad(lambda q: mixture_nll(x, q, kind, ww), point)
        np.testing.assert_allclose(fused[1], num, rtol=2e-5, atol=2e-4)


@pytest.mark.parametrize("weighted", [False, True])
def test_mixture_with_yields_at_zero(tmp_path, weighted):
    # A process whose yield sits at its bound 0 leaves the mixture, and d nll / d nu there is
    # 1 - sum w p / f with scipy's densities, not 0 (huge where the others' f is tiny beside
    # p): the mixture pass gives it as the per-event path does.
    kind = "cb_gauss_exp"
    x, w = mixture_events(33, 11, weighted)
    ww = np.ones_like(x) if w is None else w
    extra, peak = MIXTURES[kind]
    m = write_model(tmp_path, x, weights=w,
                    text=spec_text("{file: ev.parquet}", peak=peak, extra_processes=extra, params_extra=MIX_PARAMS))
    for point, empty in (([0.0, 600.0, 5.0, 0.6, -0.1, 0.7, 1.6, 250.0, 7.4, 0.35, -1.2], [0]),
                         ([100.0, 0.0, 5.0, 0.6, -0.1, 0.7, 1.6, 0.0, 7.4, 0.35, -1.2], [1, 7])):
        nsig, nbkg, mu, sigma, lam, alpha, n, nsig2, mu2, sigma2, _ = point
        pdfs = {0: peak_pdf(x, "crystal_ball", mu, sigma, alpha, n),
                1: np.exp(lam * (x - LO)) * (lam / np.expm1(lam * (HI - LO))),
                7: peak_pdf(x, "gaussian", mu2, sigma2, 0, 0)}
        dens = nsig * pdfs[0] + nbkg * pdfs[1] + nsig2 * pdfs[7]
        fused = core._test_unbinned_nll_grad(m, point, True)
        generic = core._test_unbinned_nll_grad(m, point, False)
        assert fused[0] == pytest.approx(mixture_nll(x, point, kind, ww), rel=1e-11)
        assert fused[0] == pytest.approx(generic[0], rel=1e-12, abs=0)
        np.testing.assert_allclose(fused[1], generic[1], rtol=1e-11, atol=1e-9)
        for j in empty:
            assert fused[1][j] == pytest.approx(1.0 - np.sum(ww * pdfs[j] / dens), rel=1e-10)


CHEB_PARAMS = """    - {name: nbkg2, init: 300, bounds: [0, 100000]}
    - {name: c1, init: 0.2, bounds: [-1, 1]}
    - {name: c2, init: -0.1, bounds: [-1, 1]}
    - {name: c3, init: 0.05, bounds: [-1, 1]}"""
CHEB_PROCESS = ("      - {name: poly, pdf: {type: chebyshev, observable: m, params: [c1, c2, c3]}, "
                "yield: {type: parameter, name: nbkg2}}")


@pytest.mark.parametrize("weighted", [False, True])
def test_chebyshev_in_the_mixture_kernel(tmp_path, weighted):
    """A Gaussian, an exponential and a third-order Chebyshev series in one mixture pass: equal
    to numpy's Chebyshev series and to the per-event path, and its gradient to differences."""
    from numpy.polynomial import chebyshev as cheb

    x, w = mixture_events(32, 10, weighted)
    ww = np.ones_like(x) if w is None else w
    m = write_model(tmp_path, x, weights=w,
                    text=spec_text("{file: ev.parquet}", extra_processes=CHEB_PROCESS, params_extra=CHEB_PARAMS))

    def nll(p):
        nsig, nbkg, mu, sigma, lam, _, _, npoly, c1, c2, c3 = p
        coef = [1.0, c1, c2, c3]
        poly = cheb.chebval((2 * x - (LO + HI)) / (HI - LO), coef)
        poly_norm = (HI - LO) * (1.0 + c2 / (1 - 4))  # the odd terms integrate to 0
        expo = lam * np.exp(lam * x) / (np.exp(lam * HI) - np.exp(lam * LO))
        dens = nsig * peak_pdf(x, "gaussian", mu, sigma, 0, 0) + nbkg * expo + npoly * poly / poly_norm
        return nsig + nbkg + npoly - np.sum(ww * np.log(dens))

    for point in ([100.0, 600.0, 5.0, 0.6, -0.1, 1.5, 3.0, 300.0, 0.2, -0.1, 0.05],
                  [350.0, 240.0, 4.6, 0.9, 0.2, 1.5, 3.0, 500.0, -0.4, 0.3, -0.2]):
        fused = core._test_unbinned_nll_grad(m, point, True)
        generic = core._test_unbinned_nll_grad(m, point, False)
        assert fused[0] == pytest.approx(nll(point), rel=1e-11)
        assert fused[0] == pytest.approx(generic[0], rel=1e-12, abs=0)
        np.testing.assert_allclose(fused[1], generic[1], rtol=1e-11, atol=1e-9)
        free = [0, 1, 2, 3, 4, 7, 8, 9, 10]  # alpha and n belong to no process here
        num = numeric_grad(nll, point)
        np.testing.assert_allclose(np.asarray(fused[1])[free], np.asarray(num)[free], rtol=2e-5, atol=2e-4)
    # A series negative at an event (not on the guard grid's midpoints) is the per-event error.
    bad = [100.0, 600.0, 5.0, 0.6, -0.1, 1.5, 3.0, 300.0, 1.0, 1.0, 1.0]
    with pytest.raises(ValueError, match="ChebyshevPdf is non-positive"):
        m.nll(bad)


# Mixtures holding the double Crystal Ball, ARGUS and Voigtian: (processes as (name, type,
# shape parameters), parameters (name, value, bounds) after the yields, a second point).
SHAPE_MIXTURES = {
    "dcb_argus_cheb": (
        [("sig", "double_crystal_ball", ["mu", "sigma", "al", "nl", "ar", "nr"]), ("thr", "argus", ["c", "p"]),
         ("poly", "chebyshev", ["c1", "c2", "c3"])],
        [("mu", 5.0, (2, 8)), ("sigma", 0.6, (0.05, 3)), ("al", 1.2, (0.2, 5)), ("nl", 3.0, (1.1, 20)),
         ("ar", 0.9, (0.2, 5)), ("nr", 2.5, (1.1, 20)), ("c", -2.0, (-20, 5)), ("p", 0.5, (0, 3)),
         ("c1", 0.1, (-0.4, 0.4)), ("c2", 0.05, (-0.3, 0.3)), ("c3", -0.02, (-0.2, 0.2))],
        [4.4, 1.1, 0.4, 7.5, 2.1, 1.3, 1.7, 2.2, -0.3, 0.2, -0.1]),
    "voigt_gauss_exp": (
        [("line", "voigtian", ["mu", "sigma", "gamma"]), ("sig", "gaussian", ["mu2", "sigma2"]),
         ("bkg", "exponential", ["lam"])],
        [("mu", 3.0, (1, 5)), ("sigma", 0.3, (0.02, 3)), ("gamma", 0.2, (0.01, 3)), ("mu2", 7.0, (5, 9)),
         ("sigma2", 0.5, (0.05, 3)), ("lam", -0.2, (-3, 3))],
        [3.3, 0.05, 0.9, 6.6, 0.8, 0.3]),
    "argus_alone": ([("thr", "argus", ["c", "p"])], [("c", -2.0, (-20, 5)), ("p", 0.5, (0, 3))], [3.0, 1.3]),
    "voigt_alone": ([("line", "voigtian", ["mu", "sigma", "gamma"])],
                    [("mu", 5.0, (2, 8)), ("sigma", 0.3, (0.02, 3)), ("gamma", 0.2, (0.01, 3))], [4.0, 1.5, 0.02]),
}


@pytest.mark.parametrize("kind", list(SHAPE_MIXTURES))
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.usefixtures("hooks")
def test_peak_and_threshold_shapes_in_the_mixture_kernel(tmp_path, kind, weighted):
    """Double Crystal Ball, ARGUS and Voigtian terms in the mixture pass: its NLL equals the
    densities' closed forms (scipy's quadrature for the normalisations), and its gradient the
    per-event path's to 1e-11 and the central differences of the NLL (exact derivatives of the
    normalisations: the forward differences they replaced were off by about 1e-6)."""
    from test_unbinned_compile import argus, chebyshev, double_crystal_ball, voigt

    procs, shape, other = SHAPE_MIXTURES[kind]
    x, w = mixture_events(34, 12, weighted)
    if len(procs) > 1:
        x[-1] = HI  # the ARGUS end point, where its term is 0 (the others' are not)
    ww = np.ones_like(x) if w is None else w
    yields = [("n_" + name, 300.0 + 100 * k, (0, 1e5)) for k, (name, _, _) in enumerate(procs)]
    params = yields + shape
    names = [p[0] for p in params]
    records = [{"name": name, "pdf": {"type": kind_, "observable": "m", "params": ps},
                "yield": {"type": "parameter", "name": "n_" + name}} for name, kind_, ps in procs]
    from test_unbinned_compile import write_spec
    m = kv.UnbinnedModel.from_config(write_spec(tmp_path, params, records, {"m": x, **({"_weight": w} if weighted else {})}))
    density = {"double_crystal_ball": double_crystal_ball, "argus": argus, "voigtian": voigt, "chebyshev": chebyshev,
               "gaussian": lambda v, mu, s: stats.norm.pdf(v, mu, s) / (stats.norm.cdf(HI, mu, s) - stats.norm.cdf(LO, mu, s)),
               "exponential": lambda v, lam: np.exp(lam * (v - LO)) * (lam / np.expm1(lam * (HI - LO)))}

    def ref(p):
        val = dict(zip(names, p))
        dens = sum(val["n_" + name] * density[t](x, *[val[q] for q in ps]) for name, t, ps in procs)
        with np.errstate(divide="ignore"):
            return sum(val[n] for n, _, _ in yields) - np.sum(ww * np.log(dens))

    first = [v for _, v, _ in params]
    second = [250.0 + 50 * k for k in range(len(procs))] + other
    for point in (first, second):
        fused = core._test_unbinned_nll_grad(m, point, True)
        generic = core._test_unbinned_nll_grad(m, point, False)
        assert np.isfinite(fused[0])
        assert fused[0] == pytest.approx(ref(point), rel=1e-10)
        assert fused[0] == pytest.approx(generic[0], rel=1e-12, abs=0)
        np.testing.assert_allclose(fused[1], generic[1], rtol=1e-11, atol=1e-9)
        num = numeric_grad(lambda q: core._test_unbinned_nll_grad(m, q, False)[0], point, h=1e-5)
        np.testing.assert_allclose(generic[1], num, rtol=1e-7, atol=1e-6)


@pytest.mark.parametrize("c", [-300.0, -40.0, -2.0, 0.0, 1e-3, 4.0, 2e6])
@pytest.mark.parametrize("p", [0.0, 0.5, 2.7])
def test_argus_normalisation_derivatives_match_mpmath(tmp_path, c, p):
    # Every branch of d ln Z / dp (the end of the incomplete gamma series where P = 1, the
    # series, c = 0, the positive series, the asymptotic one) and d ln Z / dc = E[t]: the
    # gradient of one event at x = 5 on (2, 10) against 40-digit differences of
    # ln J = ln int_0^T t^p e^(c (t - T)) dt (central differences of our NLL lose 1e-5 at
    # c = 2e6, where ln f and ln Z are both 2e6).
    mpmath = pytest.importorskip("mpmath")
    from test_unbinned_compile import write_spec

    params = [("n", 1.0, (0, 10)), ("c", c, (-1e7, 1e7)), ("p", p, (0, 5))]
    proc = {"name": "thr", "pdf": {"type": "argus", "observable": "m", "params": ["c", "p"]},
            "yield": {"type": "parameter", "name": "n"}}
    m = kv.UnbinnedModel.from_config(write_spec(tmp_path, params, [proc], {"m": np.array([5.0])},
                                                observables=[{"name": "m", "bounds": [2.0, 10.0]}]))
    g = m.grad_nll([1.0, c, p])
    with mpmath.workdps(40):
        big_t, t_event = 1 - mpmath.mpf(2) ** 2 / 100, mpmath.mpf(1) - mpmath.mpf(25) / 100
        edge = min(big_t / 2, mpmath.mpf(50) / abs(c)) if c != 0 else big_t / 2
        cut = [0, edge, big_t] if c < 0 else [0, big_t - edge, big_t]

        def ln_j(cc, pp):
            return mpmath.log(mpmath.quad(lambda t: t**pp * mpmath.exp(cc * (t - big_t)), cut)) + cc * big_t

        d_c = mpmath.diff(lambda cc: ln_j(cc, p), c)
        d_p = mpmath.diff(lambda pp: ln_j(c, pp), p) if p > 0 else None
    assert g[1] == pytest.approx(float(d_c - t_event), rel=1e-11, abs=1e-13)
    if d_p is not None:
        assert g[2] == pytest.approx(float(d_p - mpmath.log(t_event)), rel=1e-11, abs=1e-13)


def test_weighted_events_and_zero_weights(tmp_path):
    x = events(seed=3)
    w = np.random.default_rng(4).uniform(0.0, 2.0, x.size)
    w[::10] = 0.0
    m = write_model(tmp_path, x, weights=w)
    p = POINTS[1]
    assert m.nll(p) == pytest.approx(scipy_nll(x, p, w=w), rel=1e-11)
    # Zero-weight events leave the likelihood as if they were absent.
    keep = w > 0
    m2 = write_model(tmp_path, x[keep], weights=w[keep], name="k.yaml")
    assert m.nll(p) == pytest.approx(m2.nll(p), rel=1e-14)


def test_constraint_term_is_full_normal_density(tmp_path):
    x = events()
    extra = "    - {name: theta, init: 0.3, bounds: [-5, 5], constraint: {type: gaussian, mean: 0.1, sigma: 0.5}}"
    m = write_model(tmp_path, x, text=spec_text("{file: ev.parquet}", params_extra=extra))
    p = POINTS[0] + [0.3]
    expected = scipy_nll(x, POINTS[0]) - stats.norm(0.1, 0.5).logpdf(0.3)
    assert m.nll(p) == pytest.approx(expected, rel=1e-12)
    assert m.grad_nll(p)[-1] == pytest.approx((0.3 - 0.1) / 0.25, rel=1e-12)


THREADS_CODE = """
import korvalis as kv, sys
m = kv.UnbinnedModel.from_config(sys.argv[1] if len(sys.argv) > 1 else {path!r})
for p in {points!r}:
    print(repr(m.nll(p)), *[repr(v) for v in m.grad_nll(p)])
"""


@pytest.mark.parametrize("peak", ["gaussian", "crystal_ball", "generic"])
def test_one_and_many_threads_agree_bit_for_bit(tmp_path, peak):
    x = events(n_sig=9000, n_bkg=21000, seed=11)  # well above the parallel threshold
    if peak == "generic":
        extra = "      - {name: ghost, pdf: {type: gaussian, observable: m, params: [mu, sigma]}, yield: {type: fixed, value: 5}}"
        write_model(tmp_path, x, text=spec_text("{file: ev.parquet}", extra_processes=extra))
    else:
        write_model(tmp_path, x, peak=peak)
    code = THREADS_CODE.format(path=str(tmp_path / "s.yaml"), points=POINTS[:2])
    one = run_fresh(code, KORVALIS_NUM_THREADS="1")
    many = run_fresh(code, KORVALIS_NUM_THREADS="4")
    assert one == many


def test_root_tree_and_parquet_give_the_same_model(tmp_path):
    uproot = pytest.importorskip("uproot")
    x = events(seed=5)
    other = np.random.default_rng(6).uniform(-1, 1, x.size)
    w = np.random.default_rng(8).uniform(0.5, 1.5, x.size)
    with uproot.recreate(tmp_path / "ev.root") as f:
        f.mktree("events", {"mass": np.float64, "other": np.float64, "w": np.float32})
        for part in np.array_split(np.arange(x.size), 3):  # several baskets
            f["events"].extend({"mass": x[part], "other": other[part], "w": w[part].astype(np.float32)})
    w = w.astype(np.float32).astype(np.float64)
    # The tree source selects events and derives the observable by expressions.
    (tmp_path / "r.yaml").write_text(
        spec_text("{file: ev.root, tree: events, selection: 'other > -0.5', weight: 'w * 2'}")
        .replace("{name: m, bounds", "{name: m, expr: 'mass * 1.0', bounds"))
    root_model = kv.UnbinnedModel.from_config(str(tmp_path / "r.yaml"))
    keep = other > -0.5
    pq_model = write_model(tmp_path, x[keep], weights=2 * w[keep])
    for p in POINTS:
        assert root_model.nll(p) == pq_model.nll(p)
        assert root_model.grad_nll(p) == pq_model.grad_nll(p)
        assert pq_model.nll(p) == pytest.approx(scipy_nll(x[keep], p, w=2 * w[keep]), rel=1e-11)


def write_table(path, table):
    pq.write_table(table, path)


def test_parquet_nulls_are_refused(tmp_path):
    x = pa.array([1.0, 2.0, 3.0, None, 5.0], type=pa.float64())
    write_table(tmp_path / "ev.parquet", pa.table({"m": x}))
    (tmp_path / "s.yaml").write_text(spec_text("{file: ev.parquet}"))
    with pytest.raises(ValueError, match=r"^Failed to compile unbinned model: failed to load channel 'SR' data from Parquet"):
        kv.UnbinnedModel.from_config(str(tmp_path / "s.yaml"))
    from korvalis import _core
    # The cause names the row and the column.
    good = pa.array([1.0, 2.0, 3.0, 4.0, 5.0])
    w = pa.array([1.0, None, 1.0, 1.0, 1.0], type=pa.float64())
    write_table(tmp_path / "ev.parquet", pa.table({"m": good, "_weight": w}))
    with pytest.raises(ValueError, match="failed to load channel 'SR' data"):
        kv.UnbinnedModel.from_config(str(tmp_path / "s.yaml"))


def test_parquet_channel_selection_builds_only_the_requested_channel(tmp_path):
    x = events(seed=2)
    # CR rows lie far outside SR's bounds: checking them would fail a valid read of SR.
    cr = np.full(50, 1e6)
    table = pa.table({"m": np.concatenate([x[:500], cr, x[500:]]),
                      "_channel": ["SR"] * 500 + ["CR"] * 50 + ["SR"] * (x.size - 500)})
    write_table(tmp_path / "multi.parquet", table)
    (tmp_path / "s.yaml").write_text(spec_text("{file: multi.parquet, channel: SR}"))
    m = kv.UnbinnedModel.from_config(str(tmp_path / "s.yaml"))
    assert m.nll(POINTS[0]) == pytest.approx(scipy_nll(x, POINTS[0]), rel=1e-11)
    # A null observable in a CR row is not SR's concern either; an unknown channel is refused.
    (tmp_path / "t.yaml").write_text(spec_text("{file: multi.parquet, channel: VR}"))
    with pytest.raises(ValueError, match=r"failed to load channel 'SR' data from Parquet .* \(channel='VR'\)"):
        kv.UnbinnedModel.from_config(str(tmp_path / "t.yaml"))


@pytest.mark.parametrize("peak", ["gaussian", "crystal_ball"])
@pytest.mark.parametrize("bad", [("sigma", -0.5), ("sigma", 0.0), ("mu", math.nan), ("lam", math.inf)])
def test_fused_kernel_runs_the_densities_checks(tmp_path, peak, bad):
    x = events()
    fused = write_model(tmp_path, x, peak=peak)
    extra = "      - {name: ghost, pdf: {type: gaussian, observable: m, params: [mu, sigma]}, yield: {type: fixed, value: 0}}"
    generic = write_model(tmp_path, x, name="g.yaml",
                          text=spec_text("{file: ev.parquet}", peak=peak, extra_processes=extra))
    names = fused.parameter_names()
    p = list(POINTS[0])
    p[names.index(bad[0])] = bad[1]
    for method in ("nll", "grad_nll"):
        with pytest.raises(ValueError) as fe:
            getattr(fused, method)(p)
        with pytest.raises(ValueError) as ge:
            getattr(generic, method)(p)
        assert str(fe.value) == str(ge.value)
        assert "Validation error" in str(fe.value)


def test_class_surface_and_errors(tmp_path):
    m = write_model(tmp_path, events())
    assert m.n_params() == m.dim() == 7
    assert len(m.suggested_init()) == len(m.parameter_names()) == len(m.suggested_bounds()) == 7
    assert m.schema_version() == "korvalis_unbinned_spec_v0"
    assert m.poi_index() == 0
    f = m.with_fixed_param(2, 1.5)
    assert f.suggested_init()[2] == 1.5 and f.suggested_bounds()[2] == (1.5, 1.5)
    assert m.suggested_init()[2] == 5.0
    # An index past the parameters is refused as HybridModel refuses it, not ignored.
    for idx in (7, 2**40):
        with pytest.raises(ValueError, match=rf"^param_idx {idx} out of range for 7 parameters$"):
            m.with_fixed_param(idx, 1.5)
    with pytest.raises(ValueError, match=r"^NLL computation failed: Validation error: parameter length mismatch: expected 7, got 6"):
        m.nll([1.0] * 6)
    with pytest.raises(TypeError):
        m.nll(3.0)
    assert kv.UnbinnedModel.from_config(pathlib.Path(tmp_path / "s.yaml")).nll(POINTS[0]) == m.nll(POINTS[0])
    with pytest.raises(ValueError, match=r"^Failed to read unbinned spec: failed to read"):
        kv.UnbinnedModel.from_config(str(tmp_path / "missing.yaml"))


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda t: t.replace("{name: n, init: 3", "{name: nsig, init: 3"), "duplicate parameter name: 'nsig'"),
        (lambda t: t.replace("poi: nsig", "poi: nope"), "unknown POI parameter name: 'nope'"),
        (lambda t: t.replace("params: [lam]", "params: [lamb]"), "process 'bkg' references unknown shape parameter 'lamb'"),
        (lambda t: t.replace("name: nbkg}", "name: nb}"), "process 'bkg' references unknown yield parameter 'nb'"),
        (lambda t: t.replace("{name: alpha, init: 1.5", "{name: alpha, init: -1"),
         "process 'sig' parameter 'alpha' init=-1 violates CrystalBall requires alpha > 0 (strictly) (channel 'SR')"),
        (lambda t: t.replace("params: [mu, sigma, alpha, n]", "params: [mu, sigma, alpha, nn]"),
         "process 'sig' references unknown parameter 'nn' (channel 'SR')"),
        (lambda t: t.replace("{name: sigma, init: 0.6, bounds: [0.05, 3]}", "{name: sigma, init: 0.6, bounds: [0.05, 3], constraint: {type: gaussian, mean: 1, sigma: 0}}"),
         "failed to construct UnbinnedModel: parameter 'sigma' has invalid Gaussian constraint sigma 0"),
    ],
)
def test_compile_refusals(tmp_path, edit, message):
    pq.write_table(pa.table({"m": events()}), tmp_path / "ev.parquet")
    (tmp_path / "s.yaml").write_text(edit(spec_text("{file: ev.parquet}", peak="crystal_ball")))
    with pytest.raises(ValueError) as e:
        kv.UnbinnedModel.from_config(str(tmp_path / "s.yaml"))
    assert str(e.value) == "Failed to compile unbinned model: " + message


def cause_chain(exc):
    out = []
    while exc.__cause__ is not None:
        exc = exc.__cause__
        out.append(str(exc))
    return out


@pytest.mark.parametrize(
    "document, data, top, causes",
    [
        # Syntax and record faults of the document: the reader's reason with line and column.
        ("schema_version: korvalis_unbinned_spec_v0\nmodel: [1,\n", None,
         "Failed to read unbinned spec: failed to parse unbinned spec (YAML/JSON) from {spec}", [r" at line 3 column 1$"]),
        ("schema_version: korvalis_unbinned_spec_v0\nmodel:\n  parameters: 7\nchannels: []\n", None,
         "Failed to read unbinned spec: failed to parse unbinned spec (YAML/JSON) from {spec}", [r" at line 3 column \d+$"]),
        ('{"schema_version": "korvalis_unbinned_spec_v0",\n "model": [1, 2}', None,
         "Failed to read unbinned spec: failed to parse unbinned spec (YAML/JSON) from {spec}", [r" at line 2 column \d+$"]),
        # Data files that cannot be event data: the reader's reason under the channel's message.
        (None, b"not a parquet file at all",
         "Failed to compile unbinned model: failed to load channel 'SR' data from Parquet {data}", [r"Parquet"]),
        (None, "directory",
         "Failed to compile unbinned model: failed to load channel 'SR' data from Parquet {data}", [r"Is a directory$"]),
        (None, "fifo",
         "Failed to compile unbinned model: failed to load channel 'SR' data from Parquet {data}", [r"not a regular file$"]),
        (None, "no_column",
         "Failed to compile unbinned model: failed to load channel 'SR' data from Parquet {data}", [r"'m'"]),
    ],
)
def test_errors_carry_their_causes(tmp_path, document, data, top, causes):
    spec = tmp_path / "s.yaml"
    ev = tmp_path / "ev.parquet"
    if data == "directory":
        ev.mkdir()
    elif data == "fifo":
        os.mkfifo(ev)  # never opened for writing: a blocking reader would wait forever
    elif data == "no_column":
        pq.write_table(pa.table({"other": [1.0, 2.0]}), ev)
    elif data is not None:
        ev.write_bytes(data)
    else:
        pq.write_table(pa.table({"m": events()}), ev)
    spec.write_text(document if document is not None else spec_text("{file: ev.parquet}"))
    with pytest.raises(ValueError) as e:
        kv.UnbinnedModel.from_config(str(spec))
    chain = cause_chain(e.value)
    assert len(chain) == len(causes), chain
    # The message says the step and then why: its cause's text.
    assert str(e.value) == top.format(spec=spec, data=ev) + ": " + chain[0]
    for text, pattern in zip(chain, causes):
        assert all(isinstance(c, ValueError) for c in [e.value.__cause__])
        assert __import__("re").search(pattern, text), (text, pattern)


PARQUET_LOAD = "Failed to compile unbinned model: failed to load channel 'SR' data from Parquet {dir}/ev.parquet: "


@pytest.mark.parametrize("table, edit, message", [
    # Each data fault its own cause after the channel's message (all read as that message alone).
    (b"", None, PARQUET_LOAD + "failed to read Parquet: Parquet file size is 0 bytes"),
    (b"PAR1garbagegarbagePAR1", None,
     PARQUET_LOAD + "failed to read Parquet: Parquet file size is 22 bytes, smaller than the size reported by footer's"),
    ({"m": pa.array([], pa.float64())}, None, PARQUET_LOAD + "Parquet file contains no data"),
    ({"m": [1.0, math.nan, 2.0]}, None, PARQUET_LOAD + "observable 'm' contains non-finite values"),
    ({"m": [1.0, -math.inf, 2.0]}, None, PARQUET_LOAD + "observable 'm' contains non-finite values"),
    ({"m": [1.0, 11.0, 2.0]}, None, PARQUET_LOAD + "observable 'm' contains values outside bounds (0, 10)"),
    ({"m": ["a", "b"]}, None, PARQUET_LOAD + "column 'm' has type Utf8, expected Float64"),
    ({"x": [1.0, 2.0]}, None, PARQUET_LOAD + "missing observable column 'm' in RecordBatch"),
    ({"m": [1.0, 2.0]}, ("bounds: [0.0, 10.0]", "bounds: [10.0, 0.0]"),
     PARQUET_LOAD + "invalid bounds for observable 'm': expected low < high, got (10, 0)"),
    ({"m": [1.0, 2.0]}, ("bounds: [0.0, 10.0]", "bounds: [.nan, 10.0]"),
     PARQUET_LOAD + "invalid bounds for observable 'm': expected low < high, got (NaN, 10)"),
    # A parameter's bounds: the model's refusal said only "failed to construct UnbinnedModel".
    ({"m": [1.0, 2.0]}, ("{name: mu, init: 5, bounds: [2, 8]}", "{name: mu, init: 5, bounds: [8, 2]}"),
     "Failed to compile unbinned model: failed to construct UnbinnedModel: parameter 'mu' has invalid bounds (8.0, 2.0)"),
    ({"m": [1.0, 2.0]}, ("{name: mu, init: 5, bounds: [2, 8]}", "{name: mu, init: 5, bounds: [.nan, 8]}"),
     "Failed to compile unbinned model: failed to construct UnbinnedModel: parameter 'mu' has invalid bounds (NaN, 8.0)"),
    # A directory or a FIFO taken for a ROOT file is no regular file, not a source without a tree.
    ("directory", None, "Failed to compile unbinned model: failed to open ROOT file {dir}/ev.root: I/O error: Is a directory"),
    ("fifo", None, "Failed to compile unbinned model: failed to open ROOT file {dir}/ev.root: I/O error: not a regular file"),
])
def test_refusals_name_their_cause(tmp_path, table, edit, message):
    data = "{file: ev.parquet}"
    if table == "directory":
        (tmp_path / "ev.root").mkdir()
        data = "{file: ev.root}"
    elif table == "fifo":
        os.mkfifo(tmp_path / "ev.root")
        data = "{file: ev.root}"
    elif isinstance(table, bytes):
        (tmp_path / "ev.parquet").write_bytes(table)
    else:
        pq.write_table(pa.table(table), tmp_path / "ev.parquet")
    text = spec_text(data)
    if edit is not None:
        assert edit[0] in text
        text = text.replace(*edit)
    (tmp_path / "s.yaml").write_text(text)
    with pytest.raises(ValueError) as e:
        kv.UnbinnedModel.from_config(tmp_path / "s.yaml")
    assert str(e.value).startswith(message.format(dir=tmp_path)), str(e.value)
    assert cause_chain(e.value)[-1] in str(e.value)


def test_root_ntuple_reason_reaches_python(tmp_path):
    # uproot writes an RNTuple for `f[name] = {...}` from 5.7 on; a TTree with mktree.
    uproot = pytest.importorskip("uproot")
    with uproot.recreate(tmp_path / "ev.root") as f:
        try:
            f["t"] = {"m": events()}
        except Exception:
            pytest.skip("this uproot writes no RNTuple")
    (tmp_path / "s.yaml").write_text(spec_text("{file: ev.root, tree: t}"))
    with pytest.raises(ValueError) as e:
        kv.UnbinnedModel.from_config(str(tmp_path / "s.yaml"))
    assert str(e.value).startswith("Failed to compile unbinned model: failed to load channel 'SR' data from ")
    chain = " | ".join(cause_chain(e.value))
    assert "'t'" in chain and "TTree" in chain, chain


def test_paths_with_a_nul_byte_are_refused(tmp_path):
    write_model(tmp_path, events())
    # The document's path: nothing is read up to the NUL.
    with pytest.raises(ValueError) as e:
        kv.UnbinnedModel.from_config(str(tmp_path / "s.yaml") + "\x00/etc/passwd")
    assert str(e.value).startswith("Failed to read unbinned spec: failed to read ")
    assert cause_chain(e.value) == ["the path holds a NUL byte"]
    # A data file named with a NUL in the document (a YAML escape).
    (tmp_path / "n.yaml").write_text(spec_text('{file: "ev.parquet\\0/etc/passwd", format: parquet}'))
    with pytest.raises(ValueError) as e:
        kv.UnbinnedModel.from_config(str(tmp_path / "n.yaml"))
    assert str(e.value).startswith("Failed to compile unbinned model: failed to load channel 'SR' data from Parquet ")
    assert cause_chain(e.value) == [f"failed to open {tmp_path}/ev.parquet\x00/etc/passwd: the path holds a NUL byte"]


@pytest.mark.parametrize(
    "bounds, lam_bounds, message",
    [
        ("[-.inf, .inf]", "[-3, -0.01]",
         "process 'bkg' exponential cannot be normalised on observable 'm' bounds (-inf, inf)"),
        ("[0, .inf]", "[-3, 3]",
         "process 'bkg' exponential cannot be normalised on observable 'm' bounds (0.0, inf) for parameter 'lam' "
         "bounds (-3.0, 3.0): lambda must stay at or below -1e-12"),
        ("[-.inf, 10]", "[-3, -0.01]",
         "process 'bkg' exponential cannot be normalised on observable 'm' bounds (-inf, 10.0) for parameter 'lam' "
         "bounds (-3.0, -0.01): lambda must stay at or above 1e-12"),
        ("[0, .inf]", "[-3, -0.01]", None),  # falls towards the open end: fine
    ],
)
def test_exponential_range_must_be_normalisable(tmp_path, bounds, lam_bounds, message):
    text = spec_text("{file: ev.parquet}").replace(f"bounds: [{LO}, {HI}]", f"bounds: {bounds}")
    text = text.replace("{name: lam, init: -0.1, bounds: [-3, 3]}", f"{{name: lam, init: -0.1, bounds: {lam_bounds}}}")
    if message is None:
        m = write_model(tmp_path, events(), text=text)
        g = m.grad_nll(POINTS[0])
        assert np.all(np.isfinite(g))
        return
    with pytest.raises(ValueError) as e:
        write_model(tmp_path, events(), text=text)
    assert str(e.value) == "Failed to compile unbinned model: " + message


def test_fit_matches_iminuit_on_a_scipy_likelihood(tmp_path):
    iminuit = pytest.importorskip("iminuit")
    x = events(n_sig=400, n_bkg=1600, seed=21)
    m = write_model(tmp_path, x)
    fixed = m.with_fixed_param(5, 1.5).with_fixed_param(6, 3.0)  # the Crystal Ball tails play no part
    r = kv.fit(fixed)
    assert r.converged

    def f(nsig, nbkg, mu, sigma, lam):
        return scipy_nll(x, [nsig, nbkg, mu, sigma, lam, 1.5, 3.0])

    mi = iminuit.Minuit(f, nsig=100, nbkg=600, mu=5, sigma=0.6, lam=-0.1)
    mi.errordef = 0.5
    mi.limits = [(0, 1e5), (0, 1e5), (2, 8), (0.05, 3), (-3, 3)]
    mi.strategy = 2
    mi.tol = 1e-8
    mi.migrad()
    assert mi.valid
    np.testing.assert_allclose(r.parameters[:5], list(mi.values), rtol=1e-5, atol=1e-5)
    assert r.nll == pytest.approx(mi.fval, abs=1e-7)
    # Uncertainties from the Hessian agree with Minuit's to the precision of its numerical one.
    np.testing.assert_allclose(r.uncertainties[:5], list(mi.errors), rtol=2e-3)


def iminuit_min(x, fixed_nsig=None):
    iminuit = pytest.importorskip("iminuit")

    def f(nsig, nbkg, mu, sigma, lam):
        return scipy_nll(x, [nsig, nbkg, mu, sigma, lam, 1.5, 3.0])

    mi = iminuit.Minuit(f, nsig=100 if fixed_nsig is None else fixed_nsig, nbkg=600, mu=5, sigma=0.6, lam=-0.1)
    mi.errordef = 0.5
    mi.limits = [(0, 1e5), (0, 1e5), (2, 8), (0.05, 3), (-3, 3)]
    mi.strategy = 2
    mi.tol = 1e-8
    if fixed_nsig is not None:
        mi.fixed["nsig"] = True
    mi.migrad()
    # With no signal the peak's position and width are unconstrained, so Minuit calls the
    # fit at nsig = 0 invalid (singular Hessian); its minimum value is still the one we need.
    assert mi.valid or (fixed_nsig == 0.0 and mi.fmin.edm < 1e-8)
    return mi.fval, mi.values["nsig"]


def test_hypotest_and_profile_scan_match_iminuit_profiles(tmp_path):
    x = events(n_sig=300, n_bkg=1700, seed=31)
    m = write_model(tmp_path, x).with_fixed_param(5, 1.5).with_fixed_param(6, 3.0)
    nll_hat, mu_hat = iminuit_min(x)
    r = kv.hypotest(400.0, m)
    assert list(r) == ["input_schema_version", "poi_index", "mu_test", "mu_hat", "nll_hat", "nll_mu", "q_mu", "q0",
                       "nll_mu0", "converged_hat", "converged_mu", "n_iter_hat", "n_iter_mu"]
    assert r["converged_hat"] and r["converged_mu"]
    assert r["mu_hat"] == pytest.approx(mu_hat, rel=1e-5)
    nll_400, _ = iminuit_min(x, 400.0)
    nll_0, _ = iminuit_min(x, 0.0)
    assert r["q_mu"] == pytest.approx(2 * (nll_400 - nll_hat), abs=2e-6)
    assert r["q0"] == pytest.approx(2 * (nll_0 - nll_hat), abs=2e-6)
    # A tested value below the best fit gives q_mu = 0 (one-sided).
    assert kv.hypotest(10.0, m)["q_mu"] == 0.0

    scan = kv.profile_scan(m, [400.0, 100.0, 500.0])
    assert scan["input_schema_version"] == "korvalis_unbinned_spec_v0" and scan["poi_index"] == 0
    assert scan["mu_hat"] == pytest.approx(mu_hat, rel=1e-5)
    q = [p["q_mu"] for p in scan["points"]]
    assert q[0] == pytest.approx(r["q_mu"], abs=2e-6)
    assert q[1] == 0.0  # below mu_hat
    nll_500, _ = iminuit_min(x, 500.0)
    assert q[2] == pytest.approx(2 * (nll_500 - nll_hat), abs=2e-6)


def test_hep_roads_refuse_what_the_unbinned_model_cannot_do(tmp_path):
    m = write_model(tmp_path, events())
    msg = "data override is not supported for UnbinnedModel (data is in the model spec)"
    with pytest.raises(ValueError, match=re_escape(msg)):
        kv.hypotest(1.0, m, data=[1.0])
    with pytest.raises(ValueError, match=re_escape(msg)):
        kv.profile_scan(m, [1.0], data=[1.0])
    with pytest.raises(ValueError, match=re_escape("UnbinnedModel profile scan only supports device='cpu'.")):
        kv.profile_scan(m, [1.0], device="cuda")
    text = spec_text("{file: ev.parquet}").replace("  poi: nsig\n", "")
    (tmp_path / "nopoi.yaml").write_text(text)
    nopoi = kv.UnbinnedModel.from_config(str(tmp_path / "nopoi.yaml"))
    assert nopoi.poi_index() is None
    with pytest.raises(ValueError, match=re_escape("UnbinnedModel has no POI (spec.model.poi is required for hypotest)")):
        kv.hypotest(1.0, nopoi)


def re_escape(text):
    import re

    return "^" + re.escape(text) + "$"


TOYS_CODE = """
import korvalis as kv
m = kv.UnbinnedModel.from_config({path!r}).with_fixed_param(5, 1.5).with_fixed_param(6, 3.0)
for r in kv.fit_toys(m, {gen!r}, n_toys=12, seed=7):
    print(int(r.converged), *[repr(v) for v in r.parameters])
"""


def test_fit_toys_are_reproducible_and_unbiased(tmp_path):
    write_model(tmp_path, events(n_sig=300, n_bkg=700, seed=41))
    gen = [300.0, 700.0, 5.0, 0.5, -0.1, 1.5, 3.0]
    code = TOYS_CODE.format(path=str(tmp_path / "s.yaml"), gen=gen)
    one = run_fresh(code, KORVALIS_NUM_THREADS="1")
    many = run_fresh(code, KORVALIS_NUM_THREADS="4")
    assert one == many  # toy i comes from seed + i whatever the scheduling
    m = kv.UnbinnedModel.from_config(str(tmp_path / "s.yaml")).with_fixed_param(5, 1.5).with_fixed_param(6, 3.0)
    fits = kv.fit_toys(m, gen, n_toys=60, seed=3)
    assert all(r.converged for r in fits)
    nsig = np.array([r.parameters[0] for r in fits])
    nbkg = np.array([r.parameters[1] for r in fits])
    # Extended likelihood: the fitted total is the toy's event count, Poisson around 1000.
    total = nsig + nbkg
    assert abs(total.mean() - 1000.0) < 4 * math.sqrt(1000.0 / 60)
    assert abs(nsig.mean() - 300.0) < 4 * nsig.std() / math.sqrt(60)
    with pytest.raises(ValueError, match=re_escape("UnbinnedModel fit_toys only supports device='cpu'.")):
        kv.fit_toys(m, gen, n_toys=2, device="cuda")
    with pytest.raises(ValueError, match=r"^Unbinned toy fit failed: Validation error: parameter length mismatch"):
        kv.fit_toys(m, gen[:-1], n_toys=2)
    # A yield far beyond any dataset is refused before its events are drawn (it ended in
    # "toy fit failed: std::bad_alloc" after filling the memory).
    with pytest.raises(ValueError, match=re_escape(
            "Unbinned toy fit failed: Validation error: process 'sig' (channel 'SR') has expected yield 1000000000: a "
            "toy would hold about 1000000000 events, more than the 50000000 a toy may hold")):
        kv.fit_toys(m, [1e9] + gen[1:], n_toys=2)


def ranking_model(tmp_path):
    x = events(n_sig=300, n_bkg=700, seed=51)
    extra = ("    - {name: theta, init: 0, bounds: [-5, 5], constraint: {type: gaussian, mean: 0, sigma: 1}}\n"
             "    - {name: free_nuis, init: 0, bounds: [-5, 5]}")
    text = spec_text("{file: ev.parquet}", params_extra=extra).replace(
        "{type: parameter, name: nsig}}",
        "{type: parameter, name: nsig, modifiers: [{type: normsys, param: theta, lo: 0.8333333333333334, hi: 1.2}]}}")
    m = write_model(tmp_path, x, text=text).with_fixed_param(5, 1.5).with_fixed_param(6, 3.0).with_fixed_param(8, 0.0)
    return x, m


def iminuit_ranking_fits(x):
    iminuit = pytest.importorskip("iminuit")

    def f(nsig, nbkg, mu, sigma, lam, theta):
        factor = 1.2 ** theta if theta >= 0 else 0.8333333333333334 ** (-theta)
        return scipy_nll(x, [nsig * factor, nbkg, mu, sigma, lam, 1.5, 3.0]) - stats.norm.logpdf(theta)

    def minimise(theta_fixed=None):
        mi = iminuit.Minuit(f, nsig=100, nbkg=600, mu=5, sigma=0.6, lam=-0.1, theta=theta_fixed or 0.0)
        mi.errordef = 0.5
        mi.limits = [(0, 1e5), (0, 1e5), (2, 8), (0.05, 3), (-3, 3), (-5, 5)]
        mi.strategy = 2
        mi.tol = 1e-8
        if theta_fixed is not None:
            mi.fixed["theta"] = True
        mi.migrad()
        return mi

    return minimise(), minimise(1.0), minimise(-1.0)


def test_ranking_rows(tmp_path):
    x, m = ranking_model(tmp_path)
    rows = kv.ranking(m)
    assert [r["name"] for r in rows] == ["theta"]  # unconstrained and fixed parameters are not ranked
    r = rows[0]
    assert list(r) == ["name", "delta_mu_up", "delta_mu_down", "pull", "constraint"]
    nominal, _, _ = iminuit_ranking_fits(x)
    assert r["pull"] == pytest.approx(nominal.values["theta"], abs=1e-4)
    # theta and nsig trade through the normsys factor: theta up pulls the POI down.
    assert r["delta_mu_up"] < -30 and r["delta_mu_down"] > 20
    # The data cannot tell theta from nsig, so only its constraint measures it: u / sigma = 1.
    assert r["constraint"] == pytest.approx(1.0, rel=1e-2)
    with pytest.raises(ValueError, match=re_escape("UnbinnedModel ranking only supports device='cpu'.")):
        kv.ranking(m, device="cuda")


def test_ranking_refits_reach_the_iminuit_minimum(tmp_path):
    x, m = ranking_model(tmp_path)
    r = kv.ranking(m)[0]
    nominal, up, down = iminuit_ranking_fits(x)
    assert r["delta_mu_up"] == pytest.approx(up.values["nsig"] - nominal.values["nsig"], rel=1e-4, abs=1e-3)
    assert r["delta_mu_down"] == pytest.approx(down.values["nsig"] - nominal.values["nsig"], rel=1e-4, abs=1e-3)


def test_fit_of_many_events_reaches_the_iminuit_minimum(tmp_path):
    iminuit = pytest.importorskip("iminuit")
    rng = np.random.default_rng(1)
    sig = rng.normal(5.0, 0.5, 12000)
    sig = sig[(sig >= LO) & (sig <= HI)][:4000]
    u = rng.uniform(size=16000)
    bkg = np.log(1.0 + u * (np.exp(-0.2 * HI) - 1.0)) / -0.2
    x = np.concatenate([sig, bkg])
    text = spec_text("{file: ev.parquet}").replace("{name: nsig, init: 100", "{name: nsig, init: 3600").replace(
        "{name: nbkg, init: 600", "{name: nbkg, init: 17600").replace("{name: mu, init: 5,", "{name: mu, init: 5.1,").replace(
        "{name: sigma, init: 0.6,", "{name: sigma, init: 0.45,").replace("{name: lam, init: -0.1,", "{name: lam, init: -0.15,")
    m = write_model(tmp_path, x, text=text).with_fixed_param(5, 1.5).with_fixed_param(6, 3.0)
    r = kv.fit(m)

    def f(nsig, nbkg, mu, sigma, lam):
        return scipy_nll(x, [nsig, nbkg, mu, sigma, lam, 1.5, 3.0])

    mi = iminuit.Minuit(f, nsig=3600, nbkg=17600, mu=5.1, sigma=0.45, lam=-0.15)
    mi.errordef = 0.5
    mi.limits = [(0, 1e5), (0, 1e5), (2, 8), (0.05, 3), (-3, 3)]
    mi.strategy = 2
    mi.tol = 1e-8
    mi.migrad()
    assert mi.valid
    assert r.converged
    assert r.nll == pytest.approx(mi.fval, abs=1e-5)
    np.testing.assert_allclose(r.parameters[:5], list(mi.values), rtol=1e-5)
