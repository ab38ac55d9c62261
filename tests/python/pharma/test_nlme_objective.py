"""The reported objective of the population fits is -2 log-likelihood (Laplace), checked against a
direct computation in numpy/scipy at each fit's own estimates: with censored rows (an LLOQ) a
row below it contributes -2 ln Phi((LLOQ - f) / sd), a probability with no ln(2 pi), and the
quantified rows their normal densities. The censored rows once brought a ln(2 pi) each as well
(16 rows: 377.412 against 348.006)."""

import json
import math
import pathlib
import warnings

import numpy as np
import pytest
from scipy import optimize, stats

import korvalis._core as kv

DATA = pathlib.Path(__file__).parent / "data" / "theoph_nlme.json"


@pytest.fixture(scope="module")
def theoph():
    d = json.loads(DATA.read_text())
    subj = d["subject"]
    ids = sorted(set(subj))
    idx = np.array([ids.index(s) for s in subj])
    doses = [d["dose_total"][subj.index(s)] for s in ids]
    return np.array(d["time"]), np.array(d["conc"]), idx, doses


def one_cpt_oral(p, dose, t):
    cl, v, ka = p
    ke = cl / v
    return np.where(t < 0, 0.0, dose * ka / (v * (ka - ke)) * (np.exp(-ke * t) - np.exp(-ka * t)))


def laplace_censored(t, y, idx, doses, theta, omega, sd_of, lloq, etas):
    """-2LL by Laplace's method: per subject the mode of F(eta) = sum of the rows' negative log
    terms + eta' Omega^-1 eta / 2 (scipy, from the fit's eta and from 0), H by differences,
    2 F + ln det H + ln det Omega + (quantified rows) ln(2 pi)."""
    omega = np.asarray(omega)
    oi, ld = np.linalg.inv(omega), np.linalg.slogdet(omega)[1]
    total = 0.0
    for s in range(len(etas)):
        ts, ys = t[idx == s], y[idx == s]
        below = ys < lloq

        def f(e):
            c = one_cpt_oral(np.asarray(theta) * np.exp(e), doses[s], ts)
            sd = sd_of(c)
            dens = np.log(sd[~below]) + 0.5 * ((ys[~below] - c[~below]) / sd[~below]) ** 2
            cens = -stats.norm.logcdf((lloq - c[below]) / sd[below])
            return dens.sum() + cens.sum() + 0.5 * e @ oi @ e

        best = min((optimize.minimize(f, e0, method="BFGS", options={"gtol": 1e-9})
                    for e0 in (np.asarray(etas[s]), np.zeros(3))), key=lambda r: r.fun)
        h, hess, basis = 1e-4, np.zeros((3, 3)), np.eye(3) * 1e-4
        for a, b in np.ndindex(3, 3):
            x, ea, eb = best.x, basis[a], basis[b]
            hess[a, b] = (f(x + ea + eb) - f(x + ea - eb) - f(x - ea + eb) + f(x - ea - eb)) / (4 * h * h)
        total += 2 * best.fun + np.linalg.slogdet(hess)[1] + ld + np.sum(~below) * math.log(2 * math.pi)
    return total


@pytest.mark.parametrize("error_model, sigma", [("additive", 0.7), ("proportional", 0.2)])
def test_ofv_with_censored_rows_is_minus_two_log_likelihood(theoph, error_model, sigma):
    t, y, idx, doses = theoph
    # The rows at the dose (concentrations 0 to 0.74) and the last few: 16 of 132 below it.
    lloq = 1.0
    assert np.sum(y < lloq) == 16
    r = kv.nlme_foce(t.tolist(), y.tolist(), idx.tolist(), 12, method="focei", doses=doses, error_model=error_model,
                     sigma=sigma, theta_init=[2.8, 32.0, 1.5], omega_init=[0.3] * 3, diagonal_omega=True,
                     lloq=lloq)
    assert r["converged"]
    s = r["sigma"]
    sd_of = (lambda c: np.full_like(c, s)) if error_model == "additive" else (lambda c: s * np.maximum(c, 1e-30))
    oracle = laplace_censored(t, y, idx, doses, r["theta"], r["omega_matrix"], sd_of, lloq, r["eta"])
    assert r["ofv"] == pytest.approx(oracle, abs=2e-3)


def test_proportional_error_refuses_an_observation_where_nothing_is_predicted(theoph):
    """A concentration above 0 where the model predicts 0 whatever its parameters (at the dose
    of an absorbed dose, before any dose) has no likelihood under a proportional error: Theoph's
    samples at the dose time gave ofv 1.797e308 and sigma 7e28 and no word."""
    t, y, idx, doses = theoph
    kw = dict(doses=doses, error_model="proportional", sigma=0.2, omega_init=[0.3] * 3)
    m = int(np.flatnonzero((t == 0) & (y > 0))[0])
    want = (rf"^Validation error: y\[{m}\] = {y[m]:g} is > 0 at time 0, where the model predicts 0 for any "
            r"parameters \(at its first dose, absorbed or infused\): a proportional error gives it no likelihood")
    for call in (kv.nlme_foce, kv.nlme_saem):
        with pytest.raises(ValueError, match=want):
            call(t.tolist(), y.tolist(), idx.tolist(), 12, theta_init=[2.8, 32.0, 1.5], **kw)
    # Before the dose for an IV kind (whose prediction at the dose is dose / V); after a
    # regimen's first dose nothing is refused.
    one = dict(kw, doses=[100.0], omega_init=[0.3, 0.3])
    before = r"\(before the subject's first dose\)"
    with pytest.raises(ValueError, match=r"^Validation error: y\[0\] = 0.5 is > 0 at time -1, .*" + before):
        kv.nlme_foce([-1.0, 1.0, 4.0], [0.5, 4.0, 2.0], [0, 0, 0], 1, model="1cpt_iv", theta_init=[2.0, 20.0], **one)
    regimen = [{"events": [{"time": 2.0, "amount": 100.0, "route": "iv_bolus"}]}]
    with pytest.raises(ValueError, match=r"^Validation error: y\[0\] = 0.5 is > 0 at time 1, .*" + before):
        kv.nlme_foce([1.0, 3.0, 6.0], [0.5, 4.0, 2.0], [0, 0, 0], 1, model="1cpt_iv", theta_init=[2.0, 20.0],
                     regimens=regimen, **one)
    # What the refusal leaves: an observation of 0 there, a censoring lloq above it, a combined
    # error, the IV kind at its dose time.
    t0 = np.where((t == 0) & (y > 0))[0]
    y0 = y.copy()
    y0[t0] = 0.0
    cases = [(y0, dict(kw)), (y, dict(kw, lloq=1.0)), (y, dict(kw, error_model="combined", sigma_add=0.3))]
    for obs, settings in cases:
        r = kv.nlme_foce(t.tolist(), obs.tolist(), idx.tolist(), 12, theta_init=[2.8, 32.0, 1.5], **settings)
        assert r["ofv"] < 1e300 and r["sigma"] < 10, settings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # one subject does not identify its effects
        r = kv.nlme_foce([0.0, 1.0, 4.0], [5.0, 4.0, 2.0], [0, 0, 0], 1, model="1cpt_iv", theta_init=[2.0, 20.0],
                         **one)
    assert r["ofv"] < 1e300


def marginal_m2ll(t, y, idx, doses, theta, omega, a, b, n=100_000, seed=0):
    """-2 log-likelihood with a combined error by plain Monte Carlo over the random effects (n
    draws from N(0, Omega) per subject: a standard error near 0.02 on Theoph)."""
    rng = np.random.default_rng(seed)
    chol = np.linalg.cholesky(np.asarray(omega))
    total = 0.0
    for s in range(len(doses)):
        ts, ys = t[idx == s], y[idx == s]
        cl, v, ka = (np.asarray(theta) * np.exp(rng.normal(size=(n, 3)) @ chol.T)).T[:, :, None]
        ke = cl / v
        c = doses[s] * ka / (v * (ka - ke)) * (np.exp(-ke * ts) - np.exp(-ka * ts))
        var = a * a + b * b * c * c
        ll = -0.5 * np.sum(np.log(2 * np.pi * var) + (ys - c) ** 2 / var, axis=1)
        top = ll.max()
        total += -2 * (top + np.log(np.mean(np.exp(ll - top))))
    return total


@pytest.mark.parametrize("seed", [42, 7, 123])
def test_imp_with_a_combined_error_reaches_the_laplace_optimum(theoph, seed):
    """imp with a combined error climbed to ofv 859.65 with sigma_prop 5.7e30 and CL 513: its
    M-step set each scale to the whole residual moment on its own (doubling the variance), and a
    prediction of 0 beside Theoph's samples at the dose made r / f about 1e30; the scales came
    from the modes, not the weighted samples. imp reports the Laplace objective at its own
    estimates, which FOCEI minimises: imp lies above FOCEI's optimum by the Monte Carlo error of
    its estimates and the gap between the two optima, and so does the marginal likelihood at
    its estimates (computed here by Monte Carlo)."""
    t, y, idx, doses = theoph
    kw = dict(doses=doses, error_model="combined", sigma=0.5, sigma_add=0.5, theta_init=[2.8, 32.0, 1.5],
              omega_init=[0.3] * 3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        focei = kv.nlme_foce(t.tolist(), y.tolist(), idx.tolist(), 12, method="focei", **kw)
        imp = kv.nlme_foce(t.tolist(), y.tolist(), idx.tolist(), 12, method="imp", imp_seed=seed, **kw)
    assert focei["converged"]
    assert focei["ofv"] - 1e-6 <= imp["ofv"] <= focei["ofv"] + 1.5
    np.testing.assert_allclose(imp["theta"], focei["theta"], rtol=0.05)
    assert imp["sigma_prop"] == pytest.approx(focei["sigma_prop"], rel=0.1)
    assert imp["sigma"] == pytest.approx(focei["sigma"], rel=0.1)
    at = {name: marginal_m2ll(t, y, idx, doses, r["theta"], r["omega_matrix"], r["sigma"], r["sigma_prop"])
          for name, r in (("focei", focei), ("imp", imp))}
    assert abs(at["imp"] - at["focei"]) < 1.5, at
