"""Trial simulation: concentrations without variability against the matrix exponential of the
compartment system (scipy.linalg.expm), exposure summaries against numpy, the spread of the
virtual population against omega, the two random streams, and the message table."""

import math

import numpy as np
import pytest
from scipy.linalg import expm

import korvalis as kv
from korvalis import _core

TIMES = [0.0, 0.25, 0.5, 1.0, 2.0, 4.0, 6.0, 8.0, 12.0, 24.0]


def expm_conc(model, p, dose, f, times):
    """Central concentration of the linear compartment system after one dose at 0."""
    if model == "1cpt_oral":
        cl, v, ka = p
        a = np.array([[-ka, 0.0], [ka, -cl / v]])
        x0, vol, central = np.array([dose * f, 0.0]), v, 1
    else:
        cl, v1, v2, q = p[:4]
        k10, k12, k21 = cl / v1, q / v1, q / v2
        sys = np.array([[-(k10 + k12), k21], [k12, -k21]])
        if model == "2cpt_iv":
            a, x0, central = sys, np.array([dose, 0.0]), 0
        else:
            ka = p[4]
            a = np.zeros((3, 3))
            a[0, 0] = -ka
            a[1, 0] = ka
            a[1:, 1:] = sys
            x0, central = np.array([dose * f, 0.0, 0.0]), 1
        vol = v1
    return np.array([(expm(a * t) @ x0)[central] / vol for t in times])


@pytest.mark.parametrize("model,theta,f", [
    ("1cpt_oral", [2.0, 20.0, 1.3], 0.8),
    ("2cpt_iv", [3.0, 15.0, 40.0, 5.0], 1.0),
    ("2cpt_oral", [3.0, 15.0, 40.0, 5.0, 0.9], 0.6),
])
def test_no_variability_equals_closed_form(model, theta, f):
    r = kv.simulate_trial(n_subjects=3, dose=100.0, obs_times=TIMES, pk_model=model, theta=theta,
                          omega=[0.0] * len(theta), sigma=0.0, bioavailability=f)
    assert list(r) == ["concentrations", "individual_params", "auc", "cmax", "tmax", "ctrough"]
    want = expm_conc(model, theta, 100.0, f, TIMES)
    for conc, params in zip(r["concentrations"], r["individual_params"]):
        assert params == theta
        np.testing.assert_allclose(conc, want, rtol=1e-9, atol=1e-12)


def test_summaries_equal_numpy():
    times = [0.5, 1.0, 2.0, 0.25, 4.0, 8.0]  # out of order: used as given
    r = kv.simulate_trial(n_subjects=20, dose=50.0, obs_times=times, theta=[1.5, 12.0, 1.0],
                          omega=[0.3, 0.2, 0.4], sigma=0.15, error_model="additive", seed=7)
    for j, c in enumerate(r["concentrations"]):
        c = np.asarray(c)
        # numpy.trapz is numpy.trapezoid in numpy 2: the same sum of (x1 - x0)(y0 + y1)/2.
        assert r["auc"][j] == pytest.approx(np.trapezoid(c, times), rel=1e-12, abs=1e-14)
        assert r["cmax"][j] == c.max()
        assert r["tmax"][j] == times[int(np.argmax(c))]
        assert r["ctrough"][j] == c[-1]
        assert (c >= 0).all()
    one = kv.simulate_trial(n_subjects=2, dose=50.0, obs_times=[3.0], theta=[1.5, 12.0, 1.0],
                            omega=[0.3, 0.2, 0.4], sigma=0.1)
    assert one["auc"] == [0.0, 0.0] and one["tmax"] == [3.0, 3.0]
    assert one["cmax"] == one["ctrough"] == [c[0] for c in one["concentrations"]]


def test_population_and_residual_moments():
    theta, omega = [2.0, 20.0, 1.0, 0.5, 0.8], [0.3, 0.1, 0.25, 0.0, 0.4]
    n = 4000
    r = kv.simulate_trial(n_subjects=n, dose=100.0, obs_times=[1.0, 2.0], pk_model="2cpt_oral", theta=theta,
                          omega=omega, sigma=0.2, error_model="additive", seed=123)
    eta = np.log(np.asarray(r["individual_params"]) / theta)
    for k in range(5):
        assert abs(eta[:, k].mean()) < 4 * omega[k] / math.sqrt(n) + 1e-15
        assert eta[:, k].std(ddof=1) == pytest.approx(omega[k], rel=0.05, abs=1e-15)
    # Residuals: the same draws under another omega (independent streams) and normal spread.
    r0 = kv.simulate_trial(n_subjects=n, dose=100.0, obs_times=[1.0, 2.0], pk_model="2cpt_oral", theta=theta,
                           omega=[0.0] * 5, sigma=0.2, error_model="additive", seed=123)
    c0 = expm_conc("2cpt_oral", theta, 100.0, 1.0, [1.0, 2.0])
    z = (np.asarray(r0["concentrations"]) - c0) / 0.2  # c0 is far above 0: nothing floored
    assert abs(z.mean()) < 4 / math.sqrt(z.size) and z.std() == pytest.approx(1.0, rel=0.03)
    pz = kv.simulate_trial(n_subjects=n, dose=100.0, obs_times=[1.0, 2.0], pk_model="2cpt_oral", theta=theta,
                           omega=omega, sigma=0.2, error_model="proportional", seed=123)
    c_pred = np.array([expm_conc("2cpt_oral", p, 100.0, 1.0, [1.0, 2.0]) for p in r["individual_params"][:50]])
    ratio = (np.asarray(pz["concentrations"][:50]) / c_pred - 1) / 0.2
    np.testing.assert_allclose(ratio, z[:50], rtol=1e-8, atol=1e-8)


def test_streams_and_seeds():
    kw = dict(n_subjects=5, dose=10.0, theta=[1.0, 10.0, 2.0], omega=[0.2, 0.2, 0.2], sigma=0.1)
    a = kv.simulate_trial(obs_times=[1.0, 2.0], **kw)
    b = kv.simulate_trial(obs_times=[0.5, 3.0, 9.0], **kw)
    assert a["individual_params"] == b["individual_params"]
    assert kv.simulate_trial(obs_times=[1.0, 2.0], **kw) == a
    top = kv.simulate_trial(obs_times=[1.0], seed=2**64 - 1, **kw)  # residual seed wraps
    assert all(math.isfinite(c[0]) for c in top["concentrations"])
    with pytest.raises(OverflowError):
        kv.simulate_trial(obs_times=[1.0], seed=2**64, **kw)
    first = kv.simulate_trial(obs_times=[1.0], **{**kw, "n_subjects": 2})
    assert first["individual_params"] == a["individual_params"][:2]  # subject i independent of n
    # Times before the dose: proportional stays 0, additive becomes max(sigma z, 0).
    pre = kv.simulate_trial(obs_times=[-1.0], error_model="additive", **{**kw, "n_subjects": 200})
    vals = np.array([c[0] for c in pre["concentrations"]])
    assert (vals >= 0).all() and 0.3 < (vals > 0).mean() < 0.7
    pre = kv.simulate_trial(obs_times=[-1.0], **kw)
    assert all(c == [0.0] for c in pre["concentrations"])


@pytest.mark.usefixtures("hooks")
def test_correlated_population():
    theta, omega = [1.0, 10.0, 2.0], [0.3, 0.2, 0.4]
    corr = [1.0, 0.6, 1.0, -0.3, 0.2, 1.0]
    pop = np.asarray(_core._test_virtual_population(theta, omega, corr, 20000, 5))
    eta = np.log(pop / theta)
    c = np.corrcoef(eta.T)
    assert c[1, 0] == pytest.approx(0.6, abs=0.03) and c[2, 0] == pytest.approx(-0.3, abs=0.03)
    assert c[2, 1] == pytest.approx(0.2, abs=0.03)
    np.testing.assert_allclose(eta.std(axis=0), omega, rtol=0.03)
    with pytest.raises(ValueError, match="omega_correlation must hold 6 values"):
        _core._test_virtual_population(theta, omega, corr[:5], 3, 5)
    # Without a correlation: theta * exp(omega z), the same z for any omega.
    a = np.asarray(_core._test_virtual_population(theta, omega, None, 4, 9))
    b = np.asarray(_core._test_virtual_population(theta, [0.6, 0.4, 0.8], None, 4, 9))
    np.testing.assert_allclose(np.log(b / theta), 2 * np.log(a / theta), rtol=1e-12)


def test_messages():
    base = dict(n_subjects=2, dose=10.0, obs_times=[1.0], theta=[1.0, 10.0, 2.0], omega=[0.1] * 3, sigma=0.1)
    cases = [
        ({"pk_model": "2cpt_iv"}, "Validation error: PK model TwoCompartmentIv requires 4 parameters, got 3"),
        ({"omega": [0.1, 0.1]}, "Validation error: omega length (2) must match theta length (3)"),
        ({"obs_times": []}, "Validation error: obs_times must be non-empty"),
        ({"n_subjects": 0}, "Validation error: n_subjects must be > 0"),
        ({"dose": 0.0}, "Validation error: event 0: amount must be finite and > 0"),
        ({"bioavailability": 5.0}, "Validation error: event 0: bioavailability must be in (0, 1]"),
        ({"pk_model": "3cpt_iv", "error_model": "x"}, "pk_model must be '1cpt_oral', '2cpt_iv', or '2cpt_oral'"),
        ({"pk_model": "1CPT_ORAL"}, "pk_model must be '1cpt_oral', '2cpt_iv', or '2cpt_oral'"),
        ({"error_model": "combined"}, "error_model must be 'additive' or 'proportional'"),
        # Non-finite or negative settings once came back as concentrations and AUCs of zero
        # (NaN), a population that mirrors the positive one (negative SDs) or noise with a
        # negative scale.
        ({"theta": [1.0, float("nan"), 2.0]}, "Validation error: theta[1] must be finite and > 0, got NaN"),
        ({"theta": [-1.0, 10.0, 2.0]}, "Validation error: theta[0] must be finite and > 0, got -1"),
        ({"omega": [0.1, -0.1, 0.1]}, "Validation error: omega[1] must be finite and >= 0, got -0.1"),
        ({"omega": [0.1, 0.1, float("inf")]}, "Validation error: omega[2] must be finite and >= 0, got inf"),
        ({"sigma": float("nan")}, "Validation error: sigma must be finite and >= 0, got NaN"),
        ({"sigma": -0.1}, "Validation error: sigma must be finite and >= 0, got -0.1"),
        ({"obs_times": [1.0, float("nan")]}, "Validation error: obs_times[1] must be finite, got NaN"),
        ({"obs_times": [float("inf")]}, "Validation error: obs_times[0] must be finite, got inf"),
        # theta exp(omega eta) past the doubles came back as individual parameters of inf or
        # 0 and concentrations of NaN or 0.
        ({"omega": [0.1, 500.0, 0.1]}, "Validation error: omega[1] = 500 spreads theta[1] = 10 beyond the range of "
                                       "a double: theta exp(omega eta) leaves it for |eta| <= 8.5"),
        ({"omega": [84.0, 0.1, 0.1]}, "Validation error: omega[0] = 84 spreads theta[0] = 1 beyond the range of "
                                      "a double: theta exp(omega eta) leaves it for |eta| <= 8.5"),
        ({"theta": [1.0, 10.0, 1e308], "omega": [0.1, 0.1, 0.1]},
         "Validation error: omega[2] = 0.1 spreads theta[2] = 1" + "0" * 308 + " beyond the range of a double: "
         "theta exp(omega eta) leaves it for |eta| <= 8.5"),
        ({"theta": [1e-300, 10.0, 2.0], "omega": [10.0, 0.1, 0.1]},
         "Validation error: omega[0] = 10 spreads theta[0] = 0." + "0" * 299 + "1 beyond the range of a double: "
         "theta exp(omega eta) leaves it for |eta| <= 8.5"),
    ]
    for change, text in cases:
        with pytest.raises(ValueError) as e:
            kv.simulate_trial(**{**base, **change})
        assert str(e.value) == text
    ok = kv.simulate_trial(**{**base, "pk_model": "2cpt_iv", "theta": [1.0, 10.0, 20.0, 2.0], "omega": [0.1] * 4,
                              "bioavailability": 5.0})
    assert len(ok["concentrations"]) == 2
    wide = kv.simulate_trial(**{**base, "omega": [80.0, 0.1, 0.1]})
    assert all(math.isfinite(p[0]) and p[0] > 0 for p in wide["individual_params"])
    with pytest.raises(TypeError, match="theta"):
        kv.simulate_trial(**{**base, "theta": "abc"})
    with pytest.raises(TypeError):
        kv.simulate_trial(dose=1.0, obs_times=[1.0], theta=[1.0, 1.0, 1.0], omega=[0.1] * 3, sigma=0.1)


def test_sizes_beyond_memory_refused_before_work():
    """n_subjects 2**62 once raised the internal-fault exception (a BaseException) from an
    allocation; a study that cannot fit is a ValueError before anything is drawn."""
    base = dict(dose=10.0, obs_times=[1.0, 2.0], theta=[1.0, 10.0, 2.0], omega=[0.1] * 3, sigma=0.1)
    for n in (2**62, 2**40):
        with pytest.raises(ValueError, match=rf"^Validation error: n_subjects = {n} with 2 observation times needs "
                                             r"about \d+ bytes, more than the \d+ bytes of memory available$"):
            kv.simulate_trial(n_subjects=n, **base)
