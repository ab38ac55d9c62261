"""The closed-form Hessian of the unbinned NLL (sums of Gaussian, exponential, Crystal Ball
and Chebyshev processes) against jax's automatic second derivatives of the same likelihood written in jax.numpy, the
exponential's variance against mpmath, and the fit's uncertainties against MINUIT's HESSE."""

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
        # (the Crystal Ball's normalisation takes its second derivatives from differences of
        # its closed-form gradient: 1e-9)
        rel = 1e-9 if "cb" in case else 1e-10
        np.testing.assert_array_less(np.abs(got - ref), rel * scale + 1e-300, err_msg=f"{case} {p}")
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
