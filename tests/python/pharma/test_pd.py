"""Pharmacodynamic functions: Emax and sigmoid Emax against their closed forms, likelihoods
against the residual-error terms written out in numpy, the indirect-response model against
scipy's solve_ivp driven by numpy.interp of the profile, and the argument and message
tables."""

import math

import numpy as np
import pytest
import scipy.optimize
from scipy import stats
from scipy.integrate import solve_ivp

import korvalis as kv

NAN = float("nan")
INF = float("inf")

CONC_T = [0.0, 0.5, 1.0, 2.0, 4.0, 8.0, 12.0, 24.0]
CONC_V = [0.0, 8.0, 10.0, 7.0, 4.0, 1.5, 0.6, 0.05]


def emax_closed(e0, emax, ec50, c):
    c = np.where(np.asarray(c, dtype=float) > 0, c, 0.0)
    return e0 + emax * c / (c + ec50)


def hill_closed(e0, emax, ec50, gamma, c):
    c = np.where(np.asarray(c, dtype=float) > 0, c, 0.0)
    return e0 + emax * c**gamma / (c**gamma + ec50**gamma)


def error_terms(pred, obs, kind, sigma, sigma_add=None):
    """Per-observation negative log-likelihood without 0.5 ln(2 pi)."""
    f, y = np.asarray(pred, float), np.asarray(obs, float)
    if kind == "exponential":
        return np.sum(0.5 * (np.log(y) - np.log(f)) ** 2 / sigma**2 + np.log(y) + math.log(sigma))
    var = {
        "additive": lambda: np.full_like(f, sigma**2),
        "proportional": lambda: (sigma * f) ** 2,
        "combined": lambda: sigma_add**2 + (sigma * f) ** 2,
        "power": lambda: (sigma * np.maximum(f, 1e-30) ** (1.0 if sigma_add is None else sigma_add)) ** 2,
    }[kind]()
    return np.sum(0.5 * np.log(var) + 0.5 * (y - f) ** 2 / var)


def test_emax_predictions_equal_the_closed_forms():
    conc = [-3.0, NAN, 0.0, 0.1, 2.0, 5.0, 1e3, 1e300]
    got = kv.emax_predict(1.5, -4.0, 2.5, conc)
    assert got["predictions"] == pytest.approx(emax_closed(1.5, -4.0, 2.5, conc), rel=1e-15)
    assert (got["e0"], got["emax"], got["ec50"]) == (1.5, -4.0, 2.5)
    conc = conc[:-1]  # c^gamma of 1e300 overflows: inf / inf
    for gamma in (0.5, 1.0, 2.7):
        pred = kv.sigmoid_emax_predict(0.3, 9.0, 1.7, gamma, conc)["predictions"]
        assert pred == pytest.approx(hill_closed(0.3, 9.0, 1.7, gamma, conc), rel=1e-14)


def test_steep_hill_equals_the_closed_form():
    """c^gamma and EC50^gamma both overflow (or both underflow) for steep curves: inf / inf and
    0 / 0 came back as NaN. The fraction is expit(gamma ln(c / EC50)) at any steepness."""
    from scipy.special import expit

    for ec50, gamma, conc in [(3.0, 1e300, [0.0, 3.0, 4.0, 2.0]), (0.01, 300.0, [0.0, 1e-9, 0.01, 0.0101, 1.0]),
                              (1.0, 50.0, [1e7, 1.0, 0.9, 1e-9]), (2.0, 400.0, [1e-200, 2.0, 1e200])]:
        want = [0.3 + 9.0 * (expit(gamma * math.log(c / ec50)) if c > 0 else 0.0) for c in conc]
        got = kv.sigmoid_emax_predict(0.3, 9.0, ec50, gamma, conc)["predictions"]
        assert got == pytest.approx(want, rel=1e-14, abs=1e-14), (ec50, gamma)
        obs = [w + 0.01 for w in want]
        assert kv.sigmoid_emax_nll(0.3, 9.0, ec50, gamma, conc, obs, sigma=0.1) == pytest.approx(
            error_terms(want, obs, "additive", 0.1), rel=1e-12)


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: kv.emax_predict(1, 10, 5, []), {"predictions": [], "e0": 1.0, "emax": 10.0, "ec50": 5.0}),
        (lambda: kv.emax_predict(2, 10, 5, [-3, 5])["predictions"], [2.0, 7.0]),
        (lambda: kv.emax_predict(1, 10, 2, [0, 2, -3])["predictions"], [1.0, 6.0, 1.0]),
        (lambda: kv.sigmoid_emax_predict(0, 1, 2, 1, [2])["predictions"], [0.5]),
        (lambda: kv.sigmoid_emax_predict(1, 10, 2, 2, [4]),
         {"predictions": [9.0], "e0": 1.0, "emax": 10.0, "ec50": 2.0, "gamma": 2.0}),
        (lambda: kv.emax_predict(0, 1, 1e-310, [1.0])["predictions"], [1.0]),
        (lambda: kv.emax_nll(0, 1, 1, [], []), 0.0),
        (lambda: kv.idr_nll("type1", 1, 1, 0.5, 1, [0], [0], [], []), 0.0),
    ],
)
def test_documented_values(call, expected):
    assert call() == expected


@pytest.mark.parametrize("kind, sigma_add", [("additive", None), ("proportional", None), ("combined", 0.3),
                                             ("exponential", None), ("power", 0.7), ("PoWeR", None)])
def test_emax_likelihoods_equal_the_error_terms(kind, sigma_add):
    conc = [0.2, 1.0, 3.0, 8.0, 20.0]
    obs = [1.4, 2.9, 5.2, 7.7, 9.8]
    sigma = 0.4
    got = kv.emax_nll(1.0, 10.0, 3.0, conc, obs, error_model=kind, sigma=sigma, sigma_add=sigma_add)
    want = error_terms(emax_closed(1.0, 10.0, 3.0, conc), obs, kind.lower(), sigma, sigma_add)
    assert got == pytest.approx(want, rel=1e-13)
    got = kv.sigmoid_emax_nll(1.0, 10.0, 3.0, 1.8, conc, obs, error_model=kind, sigma=sigma, sigma_add=sigma_add)
    want = error_terms(hill_closed(1.0, 10.0, 3.0, 1.8, conc), obs, kind.lower(), sigma, sigma_add)
    assert got == pytest.approx(want, rel=1e-13)
    # gamma 1 is the plain Emax model
    assert kv.sigmoid_emax_nll(1.0, 10.0, 3.0, 1.0, conc, obs, error_model=kind, sigma=sigma,
                               sigma_add=sigma_add) == pytest.approx(
        kv.emax_nll(1.0, 10.0, 3.0, conc, obs, error_model=kind, sigma=sigma, sigma_add=sigma_add), rel=1e-14)


def test_exponential_error_penalises_non_positive_predictions_and_refuses_such_observations():
    """A prediction at or below 0 is a region of the parameters the log scale cannot reach: it
    scores the guard 1e12. An observation at or below 0 has no log at all: it once scored the
    same 1e12 inside a likelihood otherwise sound, and is refused, its row named."""
    assert kv.emax_nll(-0.6, 1, 1, [1.0, 3.0], [0.5, 0.5], error_model="exponential", sigma=0.2) == pytest.approx(
        error_terms([0.15], [0.5], "exponential", 0.2) + 1e12)
    with pytest.raises(ValueError, match=r"^emax_nll: Validation error: obs\[1\] = -1 is not > 0: the exponential "
                                         r"error model takes the log of every observation$"):
        kv.emax_nll(0, 1, 1, [1.0, 1.0], [0.5, -1.0], error_model="exponential", sigma=0.2)


IDR = {
    "inhibit_production": lambda kin, kout, d, r: kin * (1 - d) - kout * r,
    "inhibit_loss": lambda kin, kout, d, r: kin - kout * (1 - d) * r,
    "stimulate_production": lambda kin, kout, d, r: kin * (1 + d) - kout * r,
    "stimulate_loss": lambda kin, kout, d, r: kin - kout * (1 + d) * r,
}


def idr_reference(kind, kin, kout, emax, c50, ct, cv, times, r0=None):
    def rhs(t, r):
        c = max(np.interp(t, ct, cv), 0.0)
        return [IDR[kind](kin, kout, emax * c / (c + c50), r[0])]

    times = np.asarray(times, float)
    order = np.sort(np.unique(times))
    sol = solve_ivp(rhs, (ct[0], order[-1]), [kin / kout if r0 is None else r0], method="RK45", rtol=1e-10,
                    atol=1e-12, t_eval=order)
    return np.interp(times, sol.t, sol.y[0])


@pytest.mark.parametrize("kind", list(IDR))
def test_idr_simulate_equals_solve_ivp(kind):
    max_effect = 0.8 if kind.startswith("inhibit") else 2.5
    times = np.linspace(0.0, 24.0, 49)
    got = kv.idr_simulate(kind, 10.0, 0.5, max_effect, 3.0, CONC_T, CONC_V, list(times))
    want = idr_reference(kind, 10.0, 0.5, max_effect, 3.0, CONC_T, CONC_V, times)
    assert got["response"] == pytest.approx(want, rel=1e-5)
    assert got["times"] == list(times) and got["baseline"] == 20.0
    # a start away from the baseline, output times in no order (read in the caller's order)
    shuffled = [7.5, 0.25, 24.0, 3.0, 3.0, 11.0]
    got = kv.idr_simulate(kind, 10.0, 0.5, max_effect, 3.0, CONC_T, CONC_V, shuffled, r0=5.0)
    assert got["times"] == shuffled
    assert got["response"] == pytest.approx(
        idr_reference(kind, 10.0, 0.5, max_effect, 3.0, CONC_T, CONC_V, shuffled, r0=5.0), rel=1e-5)
    ascending = kv.idr_simulate(kind, 10.0, 0.5, max_effect, 3.0, CONC_T, CONC_V, sorted(shuffled), r0=5.0)
    assert dict(zip(shuffled, got["response"])) == pytest.approx(dict(zip(sorted(shuffled), ascending["response"])))


def test_idr_zero_profile_stays_at_baseline_and_r0_starts_the_curve():
    for kind in IDR:
        got = kv.idr_simulate(kind, 7.0, 0.35, 0.9, 2.0, [0.0, 10.0], [0.0, 0.0], [0.0, 1.0, 5.0, 48.0])
        assert got["response"] == pytest.approx([20.0] * 4, rel=1e-12)
    got = kv.idr_simulate("type3", 10.0, 1.0, 1.5, 1.0, CONC_T, CONC_V, [0.0, 1.0, 2.0], r0=5.0)
    assert got["baseline"] == 10.0 and got["response"][0] == 5.0
    assert kv.idr_simulate("type1", 10.0, 1.0, 0.5, 1.0, CONC_T, CONC_V, []) == {
        "times": [], "response": [], "baseline": 10.0}
    # the profile drives from its first time on: before it the response is the start value
    got = kv.idr_simulate("type1", 10.0, 1.0, 0.5, 1.0, [2.0, 3.0], [5.0, 5.0], [2.0, 2.5])
    assert got["response"][0] == 10.0


def test_idr_nll_scores_the_simulated_response():
    obs_t = [0.5, 2.0, 6.0, 12.0, 24.0]
    obs_y = [9.1, 7.0, 8.2, 9.0, 9.9]
    pred = idr_reference("inhibit_production", 2.0, 0.2, 0.9, 1.5, CONC_T, CONC_V, obs_t)
    simulated = kv.idr_simulate("type1", 2.0, 0.2, 0.9, 1.5, CONC_T, CONC_V, obs_t)["response"]
    assert simulated == pytest.approx(pred, rel=1e-6)
    for kind, sigma_add in (("additive", None), ("combined", 0.2), ("exponential", None)):
        got = kv.idr_nll("Inhibit-Production", 2.0, 0.2, 0.9, 1.5, CONC_T, CONC_V, obs_t, obs_y,
                         error_model=kind, sigma=0.3, sigma_add=sigma_add)
        assert got == pytest.approx(error_terms(simulated, obs_y, kind, 0.3, sigma_add), rel=1e-13)
        assert got == pytest.approx(error_terms(pred, obs_y, kind, 0.3, sigma_add), rel=1e-5)


@pytest.mark.parametrize("word", ["TYPE-I", "Type1", "Inhibit-Production", "type_i", "inhibit_production"])
def test_idr_type_words_select_type_one(word):
    a = kv.idr_simulate(word, 10.0, 1.0, 0.9, 1.0, CONC_T, CONC_V, [3.0])["response"]
    assert a == kv.idr_simulate("type1", 10.0, 1.0, 0.9, 1.0, CONC_T, CONC_V, [3.0])["response"]


@pytest.mark.parametrize("e0, emax", [(NAN, 10.0), (1.0, NAN), (NAN, NAN)])
def test_nan_levels_give_a_nan_likelihood_as_scipy_does(e0, emax):
    """e0 and emax are free levels: a NaN one is no input fault but a point without a value,
    and the likelihood is NaN, as scipy's normal log density with a NaN location is, so that
    an optimiser stepping there sees no number (scipy's BFGS reports "NaN result encountered"
    and no success). A finite stand-in would be taken for a real value."""
    conc, obs = [0.5, 2.0, 6.0], [2.0, 5.0, 8.0]
    oracle = -stats.norm.logpdf(obs, loc=e0 + emax * np.asarray(conc) / (np.asarray(conc) + 3.0), scale=0.4).sum()
    assert math.isnan(oracle)
    assert math.isnan(kv.emax_nll(e0, emax, 3.0, conc, obs, sigma=0.4))
    assert math.isnan(kv.sigmoid_emax_nll(e0, emax, 3.0, 1.5, conc, obs, sigma=0.4))
    fit = scipy.optimize.minimize(lambda p: kv.emax_nll(p[0], p[1], 3.0, conc, obs, sigma=0.4), [e0, emax],
                                  method="BFGS")
    assert not fit.success


IDR_WORDS = ("idr_type must be 'inhibit_production', 'inhibit_loss', 'stimulate_production', or "
             "'stimulate_loss'")
V = "Validation error: "


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: kv.emax_predict(0, 1, 0.0, [1]), "EmaxModel: " + V + "EC50 must be finite and > 0"),
        (lambda: kv.emax_predict(0, 1, -1.0, [1]), "EmaxModel: " + V + "EC50 must be finite and > 0"),
        (lambda: kv.emax_nll(0, 1, INF, [1], [1]), "EmaxModel: " + V + "EC50 must be finite and > 0"),
        (lambda: kv.sigmoid_emax_predict(0, 1, NAN, 1, [1]), "SigmoidEmaxModel: " + V + "EC50 must be finite and > 0"),
        (lambda: kv.sigmoid_emax_nll(0, 1, 0, 0, [1], [1]), "SigmoidEmaxModel: " + V + "EC50 must be finite and > 0"),
        (lambda: kv.sigmoid_emax_predict(0, 1, 1, 0.0, [1]), "SigmoidEmaxModel: " + V + "gamma must be finite and > 0"),
        (lambda: kv.sigmoid_emax_nll(0, 1, 1, INF, [1], [1]), "SigmoidEmaxModel: " + V + "gamma must be finite and > 0"),
        (lambda: kv.emax_nll(0, 1, 1, [1, 2], [1]), "emax_nll: " + V + "conc.len() != obs.len()"),
        (lambda: kv.emax_nll(0, 1, 0, [1, 2], [1]), "EmaxModel: " + V + "EC50 must be finite and > 0"),
        (lambda: kv.sigmoid_emax_nll(0, 1, 1, 1, [1], []), "sigmoid_emax_nll: " + V + "conc.len() != obs.len()"),
        (lambda: kv.emax_nll(0, 1, 1, [1], [1], error_model=" additive"),
         "error_model must be 'additive', 'proportional', 'combined', 'exponential', or 'power'"),
        (lambda: kv.emax_nll(0, 1, 1, [1], [1], error_model="combined"),
         "sigma_add is required for combined error model"),
        (lambda: kv.emax_nll(0, 1, 1, [1], [1], sigma=0.0), V + "sigma must be finite and > 0"),
        (lambda: kv.idr_nll("type1", 1, 1, 0.5, 1, [0], [0], [1], [1], error_model="power", sigma_add=INF),
         V + "sigma_add must be finite (the power error model's exponent), got inf"),
        (lambda: kv.idr_simulate("type_v", 1, 1, 0.5, 1, [0], [0], [1]), IDR_WORDS),
        (lambda: kv.idr_nll("", 1, 1, 0.5, 1, [0], [0], [1], [1]), IDR_WORDS),
        (lambda: kv.idr_simulate("inhibit", 1, 1, 0.5, 1, [0], [0], [1]), IDR_WORDS),
        (lambda: kv.idr_simulate("type1", 0, 1, 0.5, 1, [0], [0], [1]),
         "IndirectResponseModel: " + V + "kin must be finite and > 0"),
        (lambda: kv.idr_simulate("type1", 1, NAN, 0.5, 1, [0], [0], [1]),
         "IndirectResponseModel: " + V + "kout must be finite and > 0"),
        (lambda: kv.idr_simulate("type1", 1, 1, -1, -1, [0], [0], [1]),
         "IndirectResponseModel: " + V + "C50 must be finite and > 0"),
        (lambda: kv.idr_simulate("type4", 1, 1, 0, 1, [0], [0], [1]),
         "IndirectResponseModel: " + V + "max_effect must be finite and > 0"),
        (lambda: kv.idr_simulate("inhibit_loss", 1, 1, 1.5, 1, [0], [0], [1]),
         "IndirectResponseModel: " + V + "Imax must be in (0, 1] for inhibition models"),
        (lambda: kv.idr_simulate("type1", 1, 1, 0.5, 1, [0, 1], [0], [1]),
         "conc_times and conc_values must have the same length"),
        (lambda: kv.idr_simulate("type1", 1, 1, 0.5, 1, [], [], [1]), "idr_simulate: " + V + "conc_profile must be non-empty"),
        (lambda: kv.idr_simulate("type1", 1, 1, 0.5, 1, [], [], []), "idr_simulate: " + V + "conc_profile must be non-empty"),
        (lambda: kv.idr_simulate("type1", 1, 1, 0.5, 1, [5.0], [1.0], [1.0, 2.0]),
         "idr_simulate: " + V + "rk45: requires t1 >= t0"),
        (lambda: kv.idr_simulate("type1", 1, 1, 0.5, 1, [0.0], [1.0], [1.0, NAN]),
         "idr_simulate: " + V + "rk45: t0/t1 must be finite"),
        (lambda: kv.idr_nll("type1", 1, 1, 0.5, 1, [0], [0], [1, 2], [1]),
         "idr_nll: " + V + "obs_times.len() != obs_values.len()"),
        (lambda: kv.idr_nll("type1", 1, 1, 0.5, 1, [], [], [1], [1]), "idr_nll: " + V + "conc_profile must be non-empty"),
        # a profile out of time order would be read from the wrong place by the binary search
        (lambda: kv.idr_simulate("type1", 1, 1, 0.5, 1, [0, 2, 1], [0, 1, 2], [3]),
         "idr_simulate: " + V + "conc_profile times must be ascending"),
        (lambda: kv.idr_nll("type1", 1, 1, 0.5, 1, [0, NAN], [0, 1], [3], [1]),
         "idr_nll: " + V + "conc_profile times must be ascending"),
    ],
)
def test_message_table(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_stimulation_accepts_max_effect_above_one_and_arguments_are_typed():
    assert kv.idr_simulate("stimulate_loss", 1, 1, 1.5, 1, [0], [0], [1])["response"] == pytest.approx([1.0])
    with pytest.raises(TypeError, match="conc"):
        kv.emax_predict(0, 1, 1, "abc")
    with pytest.raises(TypeError, match="idr_type"):
        kv.idr_simulate(1, 1, 1, 0.5, 1, [0], [0], [1])
    with pytest.raises(TypeError, match="sigma"):
        kv.emax_nll(0, 1, 0, [1], [1], sigma="x")  # converted before the model is checked


SCALE_KINDS = ["additive", "exponential", "proportional", "combined"]


def _scale(kind, sigma, pred):
    """The normal density's scale of each observation (the combined error's sigma_add = sigma)."""
    pred = np.asarray(pred)
    if kind in ("additive", "exponential"):
        return np.full(len(pred), sigma)
    return sigma * pred if kind == "proportional" else np.hypot(sigma, sigma * pred)


# The proportional and combined terms took 0.5 ln V + r^2 / (2 V) at every scale: V = (sigma f)^2
# at sigma 1e160 overflowed (1480.44 came out inf), and at 1e-160 the subnormal V kept a few
# digits (-1466.867636 against -1466.867657).
@pytest.mark.parametrize("kind", SCALE_KINDS)
@pytest.mark.parametrize("sigma", [5e-324, 1e-300, 1e-160, 1e160, 1e300])
def test_likelihoods_hold_at_scales_whose_square_leaves_the_double_range(kind, sigma):
    """A scale whose square underflows to 0 or overflows to inf still gives the likelihood
    scipy's normal density gives (of ln y for the log-normal; less 0.5 ln(2 pi) per observation): finite
    where the observations equal the predictions, +inf beside them at a tiny scale; never the
    NaN of 0 / 0 or of -inf + inf."""
    if kind in ("proportional", "combined") and sigma == 5e-324:
        pytest.skip("the scale times a prediction below 1 rounds to 0 or 5e-324")
    conc = [0.2, 1.0, 3.0]
    pred = kv.sigmoid_emax_predict(1.0, 10.0, 3.0, 1.8, conc)["predictions"]
    half_ln_2pi = 0.5 * math.log(2 * math.pi)
    add = {"sigma_add": sigma} if kind == "combined" else {}
    for obs in (pred, [p * 1.25 for p in pred]):
        if kind != "exponential":
            want = -np.sum(stats.norm.logpdf(obs, loc=pred, scale=_scale(kind, sigma, pred))) - len(obs) * half_ln_2pi
        else:
            # the log-normal density: the normal density of ln y, over y
            want = np.sum(np.log(obs) - stats.norm.logpdf(np.log(obs), loc=np.log(pred), scale=sigma)) - (
                len(obs) * half_ln_2pi)
        got = kv.sigmoid_emax_nll(1.0, 10.0, 3.0, 1.8, conc, obs, error_model=kind, sigma=sigma, **add)
        assert not math.isnan(got)
        if math.isinf(want):
            assert got == want
        else:
            assert got == pytest.approx(want, rel=1e-12)
        response = kv.idr_simulate("type1", 2.0, 0.2, 0.9, 1.5, CONC_T, CONC_V, [1.0, 3.0])["response"]
        got = kv.idr_nll("type1", 2.0, 0.2, 0.9, 1.5, CONC_T, CONC_V, [1.0, 3.0], response, error_model=kind,
                         sigma=sigma, **add)
        assert got == pytest.approx(-len(response) * half_ln_2pi - np.sum(
            stats.norm.logpdf(response, loc=response, scale=_scale(kind, sigma, response))) + (
            np.sum(np.log(response)) if kind == "exponential" else 0.0), rel=1e-12)


@pytest.mark.parametrize("kind", ["proportional", "combined"])
@pytest.mark.parametrize("sigma", [1e160, 1e300])
def test_pk_gradient_holds_at_scales_whose_square_leaves_the_double_range(kind, sigma):
    """At such scales the terms are ln s + (r / s)^2 / 2 with s = sigma f (the combined error's
    hypot(sigma, sigma f)): the value and the gradient are those of scipy's normal density over
    the model's predictions, the gradient by central differences (it was NaN: inf / inf). Tiny
    scales leave no differences to take: (r / s)^2 is inf one step off the data."""
    times = [0.5, 1.0, 2.0, 4.0, 8.0, 24.0]
    p = np.array([1.3, 9.0, 31.0, 2.7])
    add = {"sigma_add": sigma} if kind == "combined" else {}
    y = (np.array(kv.TwoCompartmentIvPkModel(times, [1.0] * 6, dose=100.0).predict(p.tolist())) * 1.1).tolist()
    model = kv.TwoCompartmentIvPkModel(times, y, dose=100.0, error_model=kind, sigma=sigma, **add)

    def nll(q):
        pred = np.array(model.predict(q.tolist()))
        return -np.sum(stats.norm.logpdf(y, loc=pred, scale=_scale(kind, sigma, pred))) - 3 * math.log(2 * math.pi)

    assert model.nll(p.tolist()) == pytest.approx(nll(p), rel=1e-12)
    want = [(nll(p + h) - nll(p - h)) / (2 * h[i]) for i, h in enumerate(np.diag(p * 1e-6))]
    got = model.grad_nll(p.tolist())
    assert np.all(np.isfinite(got))
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-9 * np.max(np.abs(want)))
