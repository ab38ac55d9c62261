"""The closed-form Hessian of the unbinned NLL (sums of Gaussian, exponential, Crystal Ball
and Chebyshev processes) against jax's automatic second derivatives of the same likelihood written in jax.numpy, the
exponential's variance against mpmath, and the fit's uncertainties against MINUIT's HESSE; double Crystal Ball,
ARGUS and Voigtian against differences of the exact gradient and 34-digit mpmath references."""

import numpy as np
import pytest

import korvalis as kv
import korvalis._core as core

from test_unbinned import HI, LO, events, mixture_events, write_model

jax = pytest.importorskip("jax")
jax.config.update("jax_enable_x64", True)
jnp = jax.numpy
from jax.scipy.special import ndtr  # noqa: E402


def gauss_logpdf(x, mu, sigma):
    z = (x - mu) / sigma
    return -0.5 * z * z - jnp.log(sigma) - 0.5 * jnp.log(2 * jnp.pi) - jnp.log(ndtr((HI - mu) / sigma) - ndtr((LO - mu) / sigma))


def exp_logpdf(x, lam):
    return lam * (x - LO) + jnp.log(lam / jnp.expm1(lam * (HI - LO)))


def cb_logpdf(x, mu, sigma, alpha, n):
    # Gaussian core above -alpha, power-law tail A (B - z)^-n below; normalised on [LO, HI]
    # in closed form (the fixtures keep the lower end in the tail).
    z = (x - mu) / sigma
    ln_a = n * jnp.log(n / alpha) - 0.5 * alpha * alpha
    b = n / alpha - alpha
    core = z > -alpha
    lg = jnp.where(core, -0.5 * z * z, ln_a - n * jnp.log(jnp.where(core, 1.0, b - z)))
    za, zb = (LO - mu) / sigma, (HI - mu) / sigma
    tail = jnp.exp(ln_a) / (n - 1) * ((b + alpha) ** (1 - n) - (b - za) ** (1 - n))
    body = jnp.sqrt(2 * jnp.pi) * (ndtr(zb) - ndtr(-alpha))
    return lg - jnp.log(sigma) - jnp.log(tail + body)


def cheb_logpdf(x, coefs):
    xp = (2 * x - (LO + HI)) / (HI - LO)
    t_prev, t_cur, f, integral = jnp.ones_like(xp), xp, 1.0 + coefs[0] * xp, 1.0
    for k in range(2, len(coefs) + 1):
        t_prev, t_cur = t_cur, 2 * xp * t_cur - t_prev
        f = f + coefs[k - 1] * t_cur
        if k % 2 == 0:
            integral = integral + coefs[k - 1] / (1 - k * k)
    return jnp.log(f) - jnp.log((HI - LO) * integral)


def parameter_lines(rows):
    """The document's parameter lines from (name, init, lower bound, upper bound) rows."""
    return "\n".join(f"    - {{name: {n}, init: {i}, bounds: [{lo}, {hi}]}}" for n, i, lo, hi in rows)


# Each case: the document's parameters and processes, and the same likelihood in jax as
# (nu, log density) per process from the parameter vector p.
CASES = {
    # The three-process model of the benchmark.
    "gauss_gauss_exp": (
        """    - {name: nsig, init: 100, bounds: [0, 100000]}
    - {name: nbkg, init: 600, bounds: [0, 100000]}
    - {name: mu, init: 5, bounds: [2, 8]}
    - {name: sigma, init: 0.6, bounds: [0.05, 3]}
    - {name: lam, init: -0.1, bounds: [-3, 3]}
    - {name: nsig2, init: 100, bounds: [0, 100000]}
    - {name: mu2, init: 7.5, bounds: [6, 9]}
    - {name: sigma2, init: 0.3, bounds: [0.05, 3]}""",
        """      - {name: sig, pdf: {type: gaussian, observable: m, params: [mu, sigma]}, yield: {type: parameter, name: nsig}}
      - {name: bkg, pdf: {type: exponential, observable: m, params: [lam]}, yield: {type: parameter, name: nbkg}}
      - {name: sig2, pdf: {type: gaussian, observable: m, params: [mu2, sigma2]}, yield: {type: parameter, name: nsig2}}""",
        lambda p, x: [(p[0], gauss_logpdf(x, p[2], p[3])), (p[1], exp_logpdf(x, p[4])),
                      (p[5], gauss_logpdf(x, p[6], p[7]))],
        [[180.0, 700.0, 5.1, 0.45, -0.15, 120.0, 7.4, 0.35],
         [350.0, 640.0, 4.6, 0.9, 0.2, 80.0, 7.6, 0.25],
         # a narrow peak against the upper bound: its normalisation's derivatives dominate
         [200.0, 650.0, 5.0, 0.5, -0.3, 60.0, 9.0, 0.6]],
    ),
    # A width shared by two peaks, a yield that is a fixed count times a parameter, a fixed
    # yield, two exponentials and a Gaussian constraint on the scale.
    "shared_scaled_fixed": (
        """    - {name: mu, init: 5, bounds: [2, 8]}
    - {name: sigma, init: 0.6, bounds: [0.05, 3]}
    - {name: scale, init: 1, bounds: [0, 10], constraint: {type: gaussian, mean: 1, sigma: 0.2}}
    - {name: lam, init: -0.1, bounds: [-3, 3]}
    - {name: nbkg, init: 600, bounds: [0, 100000]}
    - {name: lam2, init: -1, bounds: [-5, 5]}""",
        """      - {name: sig, pdf: {type: gaussian, observable: m, params: [mu, sigma]}, yield: {type: scaled, base_yield: 150, scale: scale}}
      - {name: bkg, pdf: {type: exponential, observable: m, params: [lam]}, yield: {type: parameter, name: nbkg}}
      - {name: sig2, pdf: {type: gaussian, observable: m, params: [lam2, sigma]}, yield: {type: fixed, value: 40}}
      - {name: bkg2, pdf: {type: exponential, observable: m, params: [lam2]}, yield: {type: fixed, value: 90}}""",
        lambda p, x: [(150.0 * p[2], gauss_logpdf(x, p[0], p[1])), (p[4], exp_logpdf(x, p[3])),
                      (40.0, gauss_logpdf(x, p[5], p[1])), (90.0, exp_logpdf(x, p[5]))],
        [[5.1, 0.5, 1.2, -0.15, 700.0, 3.0], [4.7, 0.8, 0.7, 0.25, 640.0, 6.0]],
    ),
    # A Crystal Ball whose tail holds a shoulder of the events, beside an exponential: points
    # with a short and a long tail.
    "cb_exp": (
        """    - {name: nsig, init: 100, bounds: [0, 100000]}
    - {name: nbkg, init: 600, bounds: [0, 100000]}
    - {name: mu, init: 5, bounds: [2, 8]}
    - {name: sigma, init: 0.6, bounds: [0.05, 3]}
    - {name: alpha, init: 1.3, bounds: [0.2, 5]}
    - {name: n, init: 3, bounds: [1.1, 20]}
    - {name: lam, init: -0.1, bounds: [-3, 3]}""",
        """      - {name: sig, pdf: {type: crystal_ball, observable: m, params: [mu, sigma, alpha, n]}, yield: {type: parameter, name: nsig}}
      - {name: bkg, pdf: {type: exponential, observable: m, params: [lam]}, yield: {type: parameter, name: nbkg}}""",
        lambda p, x: [(p[0], cb_logpdf(x, p[2], p[3], p[4], p[5])), (p[1], exp_logpdf(x, p[6]))],
        [[280.0, 700.0, 5.1, 0.45, 1.3, 3.0, -0.15], [400.0, 600.0, 4.8, 0.7, 0.6, 1.4, 0.1],
         [300.0, 650.0, 5.0, 0.5, 2.5, 15.0, -0.3]],
    ),
    # Every shape at once: a Gaussian, a Crystal Ball sharing its width, an exponential and a
    # fourth-order Chebyshev series with a fixed count times a parameter as its yield.
    "gauss_cb_exp_cheb": (
        """    - {name: nsig, init: 100, bounds: [0, 100000]}
    - {name: ncb, init: 100, bounds: [0, 100000]}
    - {name: nbkg, init: 300, bounds: [0, 100000]}
    - {name: mu, init: 5, bounds: [2, 8]}
    - {name: sigma, init: 0.5, bounds: [0.05, 3]}
    - {name: mu2, init: 7.5, bounds: [6, 9]}
    - {name: alpha, init: 1.3, bounds: [0.2, 5]}
    - {name: n, init: 3, bounds: [1.1, 20]}
    - {name: lam, init: -0.1, bounds: [-3, 3]}
    - {name: fpoly, init: 1, bounds: [0, 10]}
    - {name: c1, init: 0.1, bounds: [-0.4, 0.4]}
    - {name: c2, init: 0.0, bounds: [-0.3, 0.3]}
    - {name: c3, init: 0.0, bounds: [-0.2, 0.2]}
    - {name: c4, init: 0.0, bounds: [-0.1, 0.1]}""",
        """      - {name: sig, pdf: {type: gaussian, observable: m, params: [mu, sigma]}, yield: {type: parameter, name: nsig}}
      - {name: cb, pdf: {type: crystal_ball, observable: m, params: [mu2, sigma, alpha, n]}, yield: {type: parameter, name: ncb}}
      - {name: bkg, pdf: {type: exponential, observable: m, params: [lam]}, yield: {type: parameter, name: nbkg}}
      - {name: poly, pdf: {type: chebyshev, observable: m, params: [c1, c2, c3, c4]}, yield: {type: scaled, base_yield: 250, scale: fpoly}}""",
        lambda p, x: [(p[0], gauss_logpdf(x, p[3], p[4])), (p[1], cb_logpdf(x, p[5], p[4], p[6], p[7])),
                      (p[2], exp_logpdf(x, p[8])), (250.0 * p[9], cheb_logpdf(x, p[10:14]))],
        [[300.0, 250.0, 200.0, 5.1, 0.45, 7.4, 1.3, 3.0, -0.15, 0.9, 0.1, 0.05, -0.02, 0.01],
         [200.0, 350.0, 150.0, 4.9, 0.4, 7.6, 0.8, 6.0, 0.2, 1.3, -0.3, 0.2, 0.1, 0.05]],
    ),
    # Eight processes, 30 local parameters in blocks of 3, 2, 5 and 4 (rows paired within a
    # block and left alone, rows wider than the widest tile): the pair sums' tiles.
    "eight_processes": (
        parameter_lines([("n1", 100, 0, 100000), ("mu1", 2, 0.5, 3.5), ("s1", 0.5, 0.05, 3),
                         ("n2", 100, 0, 100000), ("mu2", 5, 3.5, 6.5), ("s2", 0.5, 0.05, 3),
                         ("n3", 100, 0, 100000), ("mu3", 7.5, 6.5, 9), ("s3", 0.3, 0.05, 3),
                         ("ne", 300, 0, 100000), ("lam", -0.1, -3, 3)]
                        + [row for name, order in (("a", 4), ("b", 4), ("c", 3))
                           for row in [("n" + name, 100, 0, 100000)]
                           + [(f"{name}{k}", 0.0, -0.5 / k, 0.5 / k) for k in range(1, order + 1)]]
                        + [("ncb", 100, 0, 100000), ("mucb", 7.5, 6, 9), ("scb", 0.4, 0.05, 3),
                           ("alpha", 1.3, 0.2, 5), ("n", 3, 1.1, 20)]),
        "\n".join(f"      - {{name: {name}, pdf: {{type: {pdf}, observable: m, params: [{', '.join(params)}]}}, "
                  f"yield: {{type: parameter, name: {nu}}}}}"
                  for name, pdf, params, nu in [
                      ("g1", "gaussian", ["mu1", "s1"], "n1"), ("g2", "gaussian", ["mu2", "s2"], "n2"),
                      ("g3", "gaussian", ["mu3", "s3"], "n3"), ("bkg", "exponential", ["lam"], "ne"),
                      ("pa", "chebyshev", ["a1", "a2", "a3", "a4"], "na"),
                      ("pb", "chebyshev", ["b1", "b2", "b3", "b4"], "nb"),
                      ("pc", "chebyshev", ["c1", "c2", "c3"], "nc"),
                      ("cb", "crystal_ball", ["mucb", "scb", "alpha", "n"], "ncb")]),
        lambda p, x: [(p[0], gauss_logpdf(x, p[1], p[2])), (p[3], gauss_logpdf(x, p[4], p[5])),
                      (p[6], gauss_logpdf(x, p[7], p[8])), (p[9], exp_logpdf(x, p[10])),
                      (p[11], cheb_logpdf(x, p[12:16])), (p[16], cheb_logpdf(x, p[17:21])),
                      (p[21], cheb_logpdf(x, p[22:25])), (p[25], cb_logpdf(x, p[26], p[27], p[28], p[29]))],
        [[120.0, 2.1, 0.6, 150.0, 4.9, 0.5, 90.0, 7.6, 0.35, 250.0, -0.15, 60.0, 0.2, -0.1, 0.05, 0.02,
          80.0, -0.3, 0.1, -0.05, 0.03, 70.0, 0.15, 0.05, -0.1, 110.0, 7.4, 0.45, 1.2, 4.0]],
    ),
    # Chebyshev series of the first and second order beside an exponential.
    "exp_cheb1_cheb2": (
        """    - {name: nbkg, init: 300, bounds: [0, 100000]}
    - {name: lam, init: -0.1, bounds: [-3, 3]}
    - {name: nlin, init: 200, bounds: [0, 100000]}
    - {name: a1, init: 0.1, bounds: [-0.9, 0.9]}
    - {name: nquad, init: 200, bounds: [0, 100000]}
    - {name: b1, init: 0.0, bounds: [-0.4, 0.4]}
    - {name: b2, init: 0.0, bounds: [-0.4, 0.4]}""",
        """      - {name: bkg, pdf: {type: exponential, observable: m, params: [lam]}, yield: {type: parameter, name: nbkg}}
      - {name: lin, pdf: {type: chebyshev, observable: m, params: [a1]}, yield: {type: parameter, name: nlin}}
      - {name: quad, pdf: {type: chebyshev, observable: m, params: [b1, b2]}, yield: {type: parameter, name: nquad}}""",
        lambda p, x: [(p[0], exp_logpdf(x, p[1])), (p[2], cheb_logpdf(x, p[3:4])), (p[4], cheb_logpdf(x, p[5:7]))],
        [[350.0, -0.2, 250.0, 0.6, 180.0, -0.3, 0.25], [280.0, 0.3, 150.0, -0.8, 300.0, 0.35, -0.1]],
    ),
}


def document(params, processes):
    return f"""schema_version: korvalis_unbinned_spec_v0
model:
  parameters:
{params}
channels:
  - name: SR
    data: {{file: ev.parquet}}
    observables: [{{name: m, bounds: [{LO}, {HI}]}}]
    processes:
{processes}
"""


def jax_hessian(terms, x, w, constraint=None):
    def nll(p):
        parts = terms(p, x)
        logs = jnp.stack([jnp.log(nu) + lp for nu, lp in parts])
        out = sum(nu for nu, _ in parts) - jnp.sum(w * jax.scipy.special.logsumexp(logs, axis=0))
        if constraint is not None:
            i, mean, sigma = constraint
            out = out + 0.5 * ((p[i] - mean) / sigma) ** 2
        return out

    return lambda p: np.asarray(jax.hessian(nll)(jnp.asarray(p)))


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.usefixtures("hooks")
def test_hessian_matches_jax(tmp_path, case, weighted):
    x, w = mixture_events(5, 3, weighted)
    params, processes, terms, points = CASES[case]
    m = write_model(tmp_path, x, weights=w, text=document(params, processes))
    constraint = (2, 1.0, 0.2) if case == "shared_scaled_fixed" else None
    want = jax_hessian(terms, x, np.ones_like(x) if w is None else w, constraint)
    for p in points:
        got = np.asarray(core._test_unbinned_hessian(m, p))
        ref = want(p)
        # entries compared on the scale of their row and column (yields and shapes differ by 1e6)
        scale = np.sqrt(np.outer(np.abs(np.diag(ref)), np.abs(np.diag(ref))))
        np.testing.assert_array_less(np.abs(got - ref), 1e-10 * scale + 1e-300, err_msg=f"{case} {p}")
        assert np.array_equal(got, got.T)


@pytest.mark.usefixtures("hooks")
def test_exponential_variance_through_zero_slope(tmp_path):
    # One exponential process: d2 NLL / d lambda2 = N Var[x](lambda), Var from mpmath, on
    # both sides of the switch between the series and the closed form (|lambda| w = 0.2).
    mpmath = pytest.importorskip("mpmath")
    mpmath.mp.dps = 60
    x = np.linspace(LO + 0.05, HI - 0.05, 401)
    text = document("""    - {name: n, init: 400, bounds: [0, 100000]}
    - {name: lam, init: 0, bounds: [-5, 5]}""",
                    "      - {name: bkg, pdf: {type: exponential, observable: m, params: [lam]}, yield: {type: parameter, name: n}}")
    m = write_model(tmp_path, x, text=text)
    w = HI - LO
    for lam in [0.0, 1e-14, -1e-14, 1e-9, -3e-5, 0.0199, 0.02, -0.0201, 0.2, -1.5, 4.0]:
        s = mpmath.mpf(abs(lam)) * w
        var = w * w / 12 if s == 0 else (1 / s**2 - mpmath.exp(s) / mpmath.expm1(s) ** 2) * w * w
        got = core._test_unbinned_hessian(m, [400.0, lam])[1][1]
        assert got == pytest.approx(float(var * x.size), rel=2e-12), lam


@pytest.mark.usefixtures("hooks")
def test_models_without_a_closed_form_hessian_refuse_it(tmp_path):
    x = events(seed=4)
    coefs = "".join(f"    - {{name: c{k}, init: 0, bounds: [-0.1, 0.1]}}\n" for k in range(1, 6))
    text = document("    - {name: npoly, init: 100, bounds: [0, 100000]}\n" + coefs.rstrip("\n"),
                    "      - {name: poly, pdf: {type: chebyshev, observable: m, params: [c1, c2, c3, c4, c5]}, yield: {type: parameter, name: npoly}}")
    m = write_model(tmp_path, x, text=text)
    with pytest.raises(ValueError, match="no closed-form Hessian for channel 'SR'"):
        core._test_unbinned_hessian(m, [100.0, 0.0, 0.0, 0.0, 0.0, 0.0])


def test_three_process_fit_uncertainties_match_hesse(tmp_path):
    # The fit's covariance comes from the closed form; MINUIT's HESSE takes finite
    # differences of the same likelihood written in numpy/scipy.
    iminuit = pytest.importorskip("iminuit")
    from scipy import stats

    rng = np.random.default_rng(12)
    x = np.concatenate([np.clip(rng.normal(5.0, 0.5, 1500), LO, HI), np.clip(rng.normal(7.5, 0.3, 1000), LO, HI),
                        LO + rng.exponential(5.0, 12000)])
    x = x[x < HI]
    params, processes, _, _ = CASES["gauss_gauss_exp"]
    m = write_model(tmp_path, x, text=document(params, processes))
    r = kv.fit(m)
    assert r.converged

    def nll(a, b, mu, s, lam, c, mu2, s2):
        g1 = stats.norm(mu, s)
        g2 = stats.norm(mu2, s2)
        e = np.exp(lam * (x - LO)) * (lam / np.expm1(lam * (HI - LO)))
        dens = a * g1.pdf(x) / (g1.cdf(HI) - g1.cdf(LO)) + b * e + c * g2.pdf(x) / (g2.cdf(HI) - g2.cdf(LO))
        return a + b + c - np.sum(np.log(dens))

    mi = iminuit.Minuit(nll, *r.parameters)
    mi.errordef = 0.5
    mi.limits = m.suggested_bounds()
    mi.migrad()
    mi.hesse()
    np.testing.assert_allclose(r.parameters, list(mi.values), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(r.uncertainties, list(mi.errors), rtol=2e-3)


@pytest.mark.parametrize("case", ["gauss_gauss_exp", "gauss_cb_exp_cheb"])
def test_hessian_and_fit_do_not_depend_on_the_thread_count(tmp_path, case):
    from conftest import run_fresh

    rng = np.random.default_rng(8)
    x = np.concatenate([events(n_sig=6000, n_bkg=20000, seed=13), np.clip(rng.normal(7.5, 0.3, 4000), LO, HI)])
    params, processes, _, points = CASES[case]
    write_model(tmp_path, x, text=document(params, processes))
    code = f"""
import korvalis as kv, korvalis._core as core
m = kv.UnbinnedModel.from_config({str(tmp_path / "s.yaml")!r})
print(*[repr(v) for row in core._test_unbinned_hessian(m, {points[0]!r}) for v in row])
r = kv.fit(m)
print(*[repr(v) for v in list(r.parameters) + list(r.uncertainties)], r.nll)
"""
    assert run_fresh(code, KORVALIS_NUM_THREADS="1") == run_fresh(code, KORVALIS_NUM_THREADS="4")


def richardson_hessian(grad, p, h=1e-5):
    """Central differences of an exact gradient, Richardson-extrapolated from steps h and h / 2
    of each parameter's size (at least 1)."""
    n = len(p)
    out = np.zeros((n, n))
    for i in range(n):
        cols = []
        for step in (h * max(1.0, abs(p[i])), 0.5 * h * max(1.0, abs(p[i]))):
            up, dn = list(p), list(p)
            up[i] += step
            dn[i] -= step
            cols.append((np.asarray(grad(up)) - np.asarray(grad(dn))) / (2 * step))
        out[:, i] = (4 * cols[1] - cols[0]) / 3
    return out


def shape_mixture_model(tmp_path, kind, weighted):
    from test_unbinned import SHAPE_MIXTURES
    from test_unbinned_compile import write_spec

    procs, shape, other = SHAPE_MIXTURES[kind]
    x, w = mixture_events(34, 12, weighted)
    if len(procs) > 1:
        x[-1] = HI  # the ARGUS end point, where its term is 0 (the others' are not)
    yields = [("n_" + name, 300.0 + 100 * k, (0, 1e5)) for k, (name, _, _) in enumerate(procs)]
    records = [{"name": name, "pdf": {"type": t, "observable": "m", "params": ps},
                "yield": {"type": "parameter", "name": "n_" + name}} for name, t, ps in procs]
    m = kv.UnbinnedModel.from_config(write_spec(tmp_path, yields + shape, records,
                                                {"m": x, **({"_weight": w} if weighted else {})}))
    second = [250.0 + 50 * k for k in range(len(procs))] + other
    return m, [[v for _, v, _ in yields + shape], second]


@pytest.mark.parametrize("kind", ["dcb_argus_cheb", "voigt_gauss_exp", "argus_alone", "voigt_alone"])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.usefixtures("hooks")
def test_hessian_of_the_peak_and_threshold_shapes_matches_differences_of_the_gradient(tmp_path, kind, weighted):
    # Double Crystal Ball, ARGUS and Voigtian beside the other shapes: the closed form against
    # differences of the exact gradient (steps of 1e-5: a wider step lets events cross the
    # Crystal Ball's switch points, where the second derivative jumps).
    m, points = shape_mixture_model(tmp_path, kind, weighted)
    for p in points:
        got = np.asarray(core._test_unbinned_hessian(m, p))
        ref = richardson_hessian(lambda q: core._test_unbinned_nll_grad(m, q, False)[1], p)
        scale = np.sqrt(np.outer(np.abs(np.diag(ref)), np.abs(np.diag(ref))))
        np.testing.assert_array_less(np.abs(got - ref), 1e-7 * scale, err_msg=f"{kind} {p}")
        assert np.array_equal(got, got.T)


@pytest.mark.parametrize("c", [-300.0, -40.0, -2.0, 0.0, 1e-3, 4.0, 2e6])
@pytest.mark.parametrize("p", [0.0, 0.5, 2.7])
@pytest.mark.usefixtures("hooks")
def test_argus_normalisation_curvature_matches_mpmath(tmp_path, c, p):
    # ln f is linear in (c, p), so the NLL's Hessian in them is the events' weight times the
    # covariance of (t, ln t) under t^p e^(c t) on (0, T): every branch of its series (past
    # the end of the incomplete gamma series, the series, c = 0, the positive series, the
    # asymptotic one) against 34-digit quadrature.
    mpmath = pytest.importorskip("mpmath")
    from test_unbinned_compile import write_spec

    x = np.array([3.0, 5.0, 9.0])
    params = [("n", 3.0, (0, 10)), ("c", c, (-1e7, 1e7)), ("p", p, (0, 5))]
    proc = {"name": "thr", "pdf": {"type": "argus", "observable": "m", "params": ["c", "p"]},
            "yield": {"type": "parameter", "name": "n"}}
    m = kv.UnbinnedModel.from_config(write_spec(tmp_path, params, [proc], {"m": x},
                                                observables=[{"name": "m", "bounds": [2.0, 10.0]}]))
    h = np.asarray(core._test_unbinned_hessian(m, [3.0, c, p]))
    with mpmath.workdps(34):
        big_t = 1 - mpmath.mpf(2) ** 2 / 100
        edge = min(big_t / 2, mpmath.mpf(50) / abs(c)) if c != 0 else big_t / 2
        cut = [0, edge, big_t] if c < 0 else [0, big_t - edge, big_t]

        def moment(g):
            return mpmath.quad(lambda t: g(t) * t**p * mpmath.exp(c * (t - big_t)), cut)

        z = moment(lambda t: 1)
        et, el = moment(lambda t: t) / z, moment(mpmath.log) / z
        cov = [moment(lambda t: (t - et) ** 2) / z, moment(lambda t: (t - et) * (mpmath.log(t) - el)) / z,
               moment(lambda t: (mpmath.log(t) - el) ** 2) / z]
    want = 3 * np.array([[float(cov[0]), float(cov[1])], [float(cov[1]), float(cov[2])]])
    np.testing.assert_allclose(h[1:, 1:], want, rtol=1e-10, atol=0)


def mp_dcb_log(x, lo, hi, mu, s, al, nl, ah, nh):
    mp = __import__("mpmath")

    def tail_a(a, n):
        return (n / a) ** n * mp.exp(-a * a / 2)

    def log_g(t):
        if t < -al:
            return mp.log(tail_a(al, nl)) - nl * mp.log(nl / al - al - t)
        if t > ah:
            return mp.log(tail_a(ah, nh)) - nh * mp.log(nh / ah - ah + t)
        return -t * t / 2

    def prim_low(t):  # the low tail's integral from -inf to t
        return tail_a(al, nl) / (nl - 1) * (nl / al - al - t) ** (1 - nl)

    def prim_high(t):  # the high tail's integral from t to inf
        return tail_a(ah, nh) / (nh - 1) * (nh / ah - ah + t) ** (1 - nh)

    def core(a, b):
        return mp.sqrt(2 * mp.pi) * (mp.ncdf(b) - mp.ncdf(a)) if b > a else 0

    tl, th = (lo - mu) / s, (hi - mu) / s
    i = core(max(tl, -al), min(th, ah))
    if tl < -al:
        i += (prim_low(min(th, -al)) if th < mp.inf else prim_low(-al)) - (prim_low(tl) if tl > -mp.inf else 0)
    if th > ah:
        i += (prim_high(max(tl, ah))) - (prim_high(th) if th < mp.inf else 0)
    return log_g((x - mu) / s) - mp.log(s) - mp.log(i)


def mp_voigt_log(x, lo, hi, mu, sigma, gamma):
    mp = __import__("mpmath")
    fg, fl = 2 * sigma * mp.sqrt(2 * mp.log(2)), 2 * gamma
    f = (fg**5 + mp.mpf("2.69269") * fg**4 * fl + mp.mpf("2.42843") * fg**3 * fl**2 + mp.mpf("4.47163") * fg**2 * fl**3
         + mp.mpf("0.07842") * fg * fl**4 + fl**5) ** (mp.mpf(1) / 5)
    r = fl / f
    eta = mp.mpf("1.36603") * r - mp.mpf("0.47719") * r**2 + mp.mpf("0.11116") * r**3
    s, g = f / (2 * mp.sqrt(2 * mp.log(2))), f / 2
    mass = (1 - eta) * (mp.ncdf((hi - mu) / s) - mp.ncdf((lo - mu) / s)) + eta * (mp.atan((hi - mu) / g) - mp.atan((lo - mu) / g)) / mp.pi
    d = x - mu
    v = (1 - eta) * mp.exp(-d * d / (2 * s * s)) / (s * mp.sqrt(2 * mp.pi)) + eta * g / (mp.pi * (g * g + d * d))
    return mp.log(v) - mp.log(mass)


# One process on a few events in its tails and core: (type, shape parameters, values, bounds,
# events, the log density in mpmath).
MP_SHAPES = {
    "dcb": ("double_crystal_ball", ["mu", "sigma", "al", "nl", "ar", "nr"], [5.0, 0.6, 1.2, 3.0, 0.9, 2.5], (0.0, 10.0),
            [0.3, 3.9, 5.0, 5.6, 8.8], mp_dcb_log),
    # both ends of the range in the tails' far reaches, and one with an end in the core
    "dcb_open": ("double_crystal_ball", ["mu", "sigma", "al", "nl", "ar", "nr"], [5.0, 0.6, 1.2, 3.0, 0.9, 2.5],
                 (-np.inf, np.inf), [-40.0, 3.9, 5.0, 5.6, 60.0], mp_dcb_log),
    "dcb_core_end": ("double_crystal_ball", ["mu", "sigma", "al", "nl", "ar", "nr"], [5.0, 0.6, 0.4, 6.0, 2.0, 1.6],
                     (4.0, 6.0), [4.1, 4.7, 5.0, 5.9], mp_dcb_log),
    "voigt": ("voigtian", ["mu", "sigma", "gamma"], [5.0, 0.3, 0.2], (0.0, 10.0), [0.5, 4.6, 5.0, 5.3, 9.0], mp_voigt_log),
    "voigt_narrow": ("voigtian", ["mu", "sigma", "gamma"], [4.0, 0.05, 0.9], (3.5, 7.0), [3.6, 4.0, 4.2, 6.9],
                     mp_voigt_log),
}


@pytest.mark.parametrize("case", list(MP_SHAPES))
@pytest.mark.usefixtures("hooks")
def test_peak_shape_curvature_matches_mpmath(tmp_path, case):
    # The shape block of the NLL's Hessian against 34-digit differences of the log density
    # written in mpmath (closed-form normalisations).
    mpmath = pytest.importorskip("mpmath")
    from test_unbinned_compile import write_spec

    kind, names, values, (lo, hi), x, log_p = MP_SHAPES[case]
    params = [("n", 5.0, (0, 100))] + [(nm, v, (0.7 * v, 1.5 * v)) for nm, v in zip(names, values)]
    proc = {"name": "sig", "pdf": {"type": kind, "observable": "m", "params": names},
            "yield": {"type": "parameter", "name": "n"}}
    m = kv.UnbinnedModel.from_config(write_spec(tmp_path, params, [proc], {"m": np.array(x)},
                                                observables=[{"name": "m", "bounds": [lo, hi]}]))
    h = np.asarray(core._test_unbinned_hessian(m, [5.0] + values))
    k = len(values)
    want = np.zeros((k, k))
    with mpmath.workdps(34):
        lo_mp, hi_mp = (mpmath.mpf(v) if np.isfinite(v) else mpmath.inf * np.sign(v) for v in (lo, hi))

        def nll(*v):
            return -sum(log_p(mpmath.mpf(e), lo_mp, hi_mp, *v) for e in x)

        for i in range(k):
            for j in range(i, k):
                order = [0] * k
                order[i] += 1
                order[j] += 1
                want[i, j] = want[j, i] = float(mpmath.diff(nll, [mpmath.mpf(v) for v in values], order))
    scale = np.sqrt(np.outer(np.abs(np.diag(want)), np.abs(np.diag(want))))
    np.testing.assert_array_less(np.abs(h[1:, 1:] - want), 1e-10 * scale + 1e-300, err_msg=case)


# Fits of the three shapes, alone and in a mixture: (processes, shape parameters (name, true
# value, bounds), shares of the events).
FIT_TOPOLOGIES = {
    "dcb": ([("sig", "double_crystal_ball", ["mu", "sigma", "al", "nl", "ar", "nr"])],
            [("mu", 5.0, (2, 8)), ("sigma", 0.6, (0.05, 3)), ("al", 1.2, (0.2, 5)), ("nl", 3.0, (1.1, 20)),
             ("ar", 0.9, (0.2, 5)), ("nr", 2.5, (1.1, 20))], [1.0]),
    "argus": ([("thr", "argus", ["c", "p"])], [("c", -2.0, (-20, 5)), ("p", 0.5, (0, 3))], [1.0]),
    "voigt_gauss_exp": ([("line", "voigtian", ["mu", "sigma", "gamma"]), ("sig", "gaussian", ["mu2", "sigma2"]),
                         ("bkg", "exponential", ["lam"])],
                        [("mu", 3.0, (1, 5)), ("sigma", 0.3, (0.02, 3)), ("gamma", 0.2, (0.01, 3)), ("mu2", 7.0, (5, 9)),
                         ("sigma2", 0.5, (0.05, 3)), ("lam", -0.2, (-3, 3))], [0.3, 0.3, 0.4]),
}


@pytest.mark.parametrize("case", list(FIT_TOPOLOGIES))
def test_fit_uncertainties_of_the_peak_and_threshold_shapes(tmp_path, case):
    # The fit's uncertainties come from the closed form: equal to those of fine differences of
    # the exact gradient (the wider steps of the difference road let events cross the Crystal
    # Ball's switch points: off by 1e-5 to 2e-3 on the bench's topologies).
    from test_unbinned_compile import argus, double_crystal_ball, voigt, write_spec
    from scipy import stats

    density = {"double_crystal_ball": double_crystal_ball, "argus": argus, "voigtian": voigt,
               "gaussian": lambda v, mu, s: stats.norm.pdf(v, mu, s),
               "exponential": lambda v, lam: np.exp(lam * (v - LO))}
    procs, shape, shares = FIT_TOPOLOGIES[case]
    truth = {n: v for n, v, _ in shape}
    rng = np.random.default_rng(21)
    grid = np.linspace(LO, HI, 200_001)
    parts = []
    for (name, kind, ps), share in zip(procs, shares):
        f = np.nan_to_num(density[kind](grid, *[truth[q] for q in ps]))
        cdf = np.concatenate([[0.0], np.cumsum(0.5 * (f[1:] + f[:-1]))])
        parts.append(np.interp(rng.uniform(size=int(20000 * share)) * cdf[-1], cdf, grid))
    x = np.concatenate(parts)
    yields = [("n_" + name, 20000.0 * share, (0, 1e6)) for (name, _, _), share in zip(procs, shares)]
    records = [{"name": name, "pdf": {"type": t, "observable": "m", "params": ps},
                "yield": {"type": "parameter", "name": "n_" + name}} for name, t, ps in procs]
    m = kv.UnbinnedModel.from_config(write_spec(tmp_path, yields + shape, records, {"m": x}))
    r = kv.fit(m)
    assert r.converged
    # steps of 1e-7: an event crossing a switch point within the step costs the differences
    # about 1e-4 of the curvature per 1e-5 of step here
    ref = np.sqrt(np.diag(np.linalg.inv(richardson_hessian(m.grad_nll, list(r.parameters), h=1e-7))))
    np.testing.assert_allclose(r.uncertainties, ref, rtol=2e-6)
