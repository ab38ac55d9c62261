"""Standard errors of the parametric survival models against lifelines on its bundled data
(waltons, rossi) and on the data of the Weibull AFT tests.

lifelines takes the exact Hessian of its negative log-likelihood by autograd. Its
minimiser stops with a gradient of up to about 1e-3 left, and standard errors move with
the point to first order, so lifelines is started at our optimum (in its own parameters)
and left to stop there; its standard errors are then compared with ours carried to its
parameters by the delta method, which is exact at a stationary point for a map that acts
on each parameter alone (lambda = exp(log_lambda), rho = exp(log_k), sigma = exp(log_sigma),
lambda = exp(-log_rate)). The exponential model has a closed form besides: the standard
error of log_rate is 1/sqrt(number of events).
"""

import math
import warnings

import numpy as np
import pytest

import korvalis as kr
from test_survival import TIGHT, _aft_data, _interval_sample, _lifelines_encoding

lifelines = pytest.importorskip("lifelines")


def _bundled(name):
    if name == "waltons":
        df = lifelines.datasets.load_waltons()
        return df["T"].to_numpy(float), df["E"].to_numpy(bool)
    df = lifelines.datasets.load_rossi()
    return df["week"].to_numpy(float), df["arrest"].to_numpy(bool)


# (model, lifelines fitter, lifelines' parameters from ours, d lifelines / d ours per parameter
# in lifelines' order, index of our parameter behind each of lifelines')
FAMILIES = {
    "exponential": (kr.ExponentialSurvivalModel, lifelines.ExponentialFitter,
                    lambda p: [math.exp(-p[0])], lambda p: [math.exp(-p[0])], [0]),
    "weibull": (kr.WeibullSurvivalModel, lifelines.WeibullFitter,
                lambda p: [math.exp(p[1]), math.exp(p[0])], lambda p: [math.exp(p[1]), math.exp(p[0])], [1, 0]),
    "lognormal": (kr.LogNormalAftModel, lifelines.LogNormalFitter,
                  lambda p: [p[0], math.exp(p[1])], lambda p: [1.0, math.exp(p[1])], [0, 1]),
}


@pytest.mark.parametrize("data", ["waltons", "rossi"])
@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_right_censored_standard_errors_equal_lifelines(data, family):
    times, events = _bundled(data)
    cls, fitter, to_theirs, slopes, order = FAMILIES[family]
    model = cls(times.tolist(), events.tolist())
    fit = kr.MaximumLikelihoodEstimator(tol=1e-12).fit(model)
    assert fit.converged, fit.termination_reason
    assert fit.edm < 1e-6
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = fitter().fit(times, events, initial_point=np.array(to_theirs(fit.parameters)), fit_options=TIGHT)
    assert fit.nll == pytest.approx(-ref.log_likelihood_, rel=1e-12)
    ours = np.abs(slopes(fit.parameters)) * np.array(fit.uncertainties)[order]
    np.testing.assert_allclose(ours, ref.summary["se(coef)"].to_numpy(), rtol=1e-6)
    if family == "exponential":
        # (to the accuracy of the point: an edm of 1e-14 leaves log_rate 1e-8 from the optimum)
        assert fit.uncertainties[0] == pytest.approx(1.0 / math.sqrt(events.sum()), rel=1e-7)


INTERVAL = {"exponential": kr.IntervalCensoredExponentialModel, "weibull": kr.IntervalCensoredWeibullModel,
            "lognormal": kr.IntervalCensoredLogNormalModel}


@pytest.mark.parametrize("family", sorted(INTERVAL))
def test_interval_censored_standard_errors_equal_lifelines(family):
    # Exact, right-, left- and interval-censored rows; our Hessian here is central
    # differences of the exact gradient with scaled steps.
    lower, lf_upper, upper, kinds = _interval_sample(11, n=80)
    _, fitter, to_theirs, slopes, order = FAMILIES[family]
    model = INTERVAL[family](lower, upper, kinds)
    fit = kr.MaximumLikelihoodEstimator(tol=1e-12).fit(model)
    assert fit.converged, fit.termination_reason
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = fitter().fit_interval_censoring(lower, lf_upper, initial_point=np.array(to_theirs(fit.parameters)),
                                              fit_options=TIGHT)
    assert fit.nll == pytest.approx(-ref.log_likelihood_, rel=1e-12)
    ours = np.abs(slopes(fit.parameters)) * np.array(fit.uncertainties)[order]
    np.testing.assert_allclose(ours, ref.summary["se(coef)"].to_numpy(), rtol=1e-6)


@pytest.mark.parametrize("name", ["diabetes", "simulated"])
def test_weibull_aft_standard_errors_equal_lifelines(name):
    """Covariate effects and log_k are the same parameters in both (lifelines' rho_
    intercept is log_k); lifelines' lambda_ intercept is ours less beta . (column means)."""
    df, cols = _aft_data(name)
    lower, upper = df["left"].tolist(), df["right"].tolist()
    kinds, ours_upper = _lifelines_encoding(lower, upper)
    x = df[cols].to_numpy(float)
    model = kr.IntervalCensoredWeibullAftModel(lower, ours_upper, kinds, x.tolist())
    fit = kr.MaximumLikelihoodEstimator(tol=1e-12).fit(model)
    assert fit.converged, fit.termination_reason
    par = np.array(fit.parameters)
    start = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        first = lifelines.WeibullAFTFitter().fit_interval_censoring(df, "left", "right", fit_options=TIGHT)
        for parameter, covariate in first.params_.index:
            if parameter == "rho_":
                start.append(par[0])
            elif covariate == "Intercept":
                start.append(par[1] - par[2:] @ x.mean(axis=0))
            else:
                start.append(par[2 + cols.index(covariate)])
        ref = lifelines.WeibullAFTFitter().fit_interval_censoring(df, "left", "right", fit_options=TIGHT,
                                                                  initial_point=np.array(start))
    np.testing.assert_allclose(ref.params_.to_numpy(), start, rtol=1e-6, atol=1e-7)
    se = ref.standard_errors_
    np.testing.assert_allclose(fit.uncertainties[0], se[("rho_", "Intercept")], rtol=1e-6)
    np.testing.assert_allclose(fit.uncertainties[2:], [se[("lambda_", c)] for c in cols], rtol=1e-6)


def test_weibull_profile_interval_equals_the_closed_form_profile():
    # With the shape k held, the Weibull likelihood's best scale is closed:
    # lambda^k = sum t^k / D, so the profile of log_k is a function of one variable whose
    # level crossings scipy's brentq finds to 1e-14.
    from scipy import optimize

    times, events = _bundled("rossi")
    model = kr.WeibullSurvivalModel(times.tolist(), events.tolist())
    fit = kr.fit(model)
    log_t, d = np.log(times), events.sum()

    def profile(log_k):
        k = math.exp(log_k)
        return model.nll([log_k, math.log(np.exp(k * log_t).sum() / d) / k])

    level = 3.841
    want = [optimize.brentq(lambda v: 2 * (profile(v) - fit.nll) - level, a, b, xtol=1e-14)
            for a, b in ((-2.0, fit.parameters[0]), (fit.parameters[0], 3.0))]
    ci = kr.profile_ci_py(model, fit, param_idx=0, chi2_level=level, tol=1e-10)
    np.testing.assert_allclose([ci["ci_lower"], ci["ci_upper"]], want, rtol=1e-9)
