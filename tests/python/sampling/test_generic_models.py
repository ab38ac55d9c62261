"""The generic fitting, MAP, profile and sampling functions on regression, GLM, mixed and
survival models: every class is accepted, the answers equal a peer's fit (the best of the
peer's fitter and MIGRAD on the same function that reached the minimum) or a closed form,
and the batch fit takes exactly its own list of classes."""

import math

import numpy as np
import pytest
from scipy import optimize, special

import korvalis as kv
from conftest import migrad_point_outcome, point_outcome

sm = pytest.importorskip("statsmodels.api")
sm_phreg = pytest.importorskip("statsmodels.duration.hazard_regression")

RNG = np.random.default_rng(7)
N = 120
X = RNG.normal(size=(N, 2))
XC = np.column_stack([np.ones(N), X])
BETA = np.array([0.4, 0.8, -0.6])
Y_LIN = XC @ BETA + RNG.normal(size=N)
Y_BIN = (RNG.random(N) < 1.0 / (1.0 + np.exp(-(XC @ BETA)))).astype(int)
Y_CNT = RNG.poisson(np.exp(XC @ BETA * 0.5))
Y_POS = RNG.gamma(3.0, np.exp(XC @ BETA * 0.3) / 3.0)
Y_ORD = np.digitize(X @ BETA[1:] + RNG.logistic(size=N), [-0.5, 0.7])
GROUPS = np.arange(N) % 6
Y_GRP = Y_LIN + RNG.normal(0.0, 0.8, size=6)[GROUPS]
T = RNG.weibull(1.5, N) * np.exp(0.3 * X[:, 0])
C = RNG.exponential(2.0, N)
TIMES = np.minimum(T, C)
EVENTS = T <= C
# Overdispersed counts for the negative binomial (on Poisson counts its dispersion's maximum
# lies at alpha = 0, beyond the guard of log_alpha: no optimum to reach).
Y_NB = np.random.default_rng(8).negative_binomial(2.0, 2.0 / (2.0 + np.exp(XC @ BETA * 0.5)))


def interval_data():
    kinds = ["exact", "right", "left", "interval"]
    lower, upper = [], []
    for i, t in enumerate(TIMES):
        k = kinds[i % 4]
        lower.append(0.0 if k == "left" else t)
        upper.append(t * 1.5 if k in ("left", "interval") else t)
    return lower, upper, [kinds[i % 4] for i in range(N)]


LOWER, UPPER, KINDS = interval_data()

MODELS = {
    "linear": lambda: kv.LinearRegressionModel(X.tolist(), Y_LIN.tolist()),
    "logistic": lambda: kv.LogisticRegressionModel(X.tolist(), Y_BIN.tolist()),
    "poisson": lambda: kv.PoissonRegressionModel(X.tolist(), Y_CNT.tolist()),
    "negbin": lambda: kv.NegativeBinomialRegressionModel(X.tolist(), Y_NB.tolist()),
    "ordered_logit": lambda: kv.OrderedLogitModel(X.tolist(), Y_ORD.tolist(), n_levels=3),
    "ordered_probit": lambda: kv.OrderedProbitModel(X.tolist(), Y_ORD.tolist(), n_levels=3),
    "gamma": lambda: kv.GammaRegressionModel(X.tolist(), Y_POS.tolist()),
    "tweedie": lambda: kv.TweedieRegressionModel(X.tolist(), Y_POS.tolist(), p=1.5),
    "composed_glm": lambda: kv.ComposedGlmModel.linear_regression(X.tolist(), Y_GRP.tolist(), group_idx=GROUPS.tolist()),
    "lmm": lambda: kv.LmmMarginalModel(X.tolist(), Y_GRP.tolist(), group_idx=GROUPS.tolist(), use_reml=True),
    "exponential": lambda: kv.ExponentialSurvivalModel(TIMES.tolist(), EVENTS.tolist()),
    "weibull": lambda: kv.WeibullSurvivalModel(TIMES.tolist(), EVENTS.tolist()),
    "lognormal_aft": lambda: kv.LogNormalAftModel(TIMES.tolist(), EVENTS.tolist()),
    "cox": lambda: kv.CoxPhModel(TIMES.tolist(), EVENTS.tolist(), X.tolist()),
    "ic_exponential": lambda: kv.IntervalCensoredExponentialModel(LOWER, UPPER, KINDS),
    "ic_weibull": lambda: kv.IntervalCensoredWeibullModel(LOWER, UPPER, KINDS),
    "ic_lognormal": lambda: kv.IntervalCensoredLogNormalModel(LOWER, UPPER, KINDS),
    "ic_weibull_aft": lambda: kv.IntervalCensoredWeibullAftModel(LOWER, UPPER, KINDS, X.tolist()),
}

# The classes the list form of fit_batch accepts among these.
BATCH = {"linear", "logistic", "poisson", "negbin", "ordered_logit", "ordered_probit", "composed_glm", "lmm",
         "exponential", "weibull", "lognormal_aft", "cox"}


# The peers' fitters of the maximum-likelihood point, in the model's parameters.
PEER_FITS = {
    "logistic": ("statsmodels Logit", lambda: sm.Logit(Y_BIN, XC).fit(disp=0, tol=1e-12).params),
    "poisson": ("statsmodels GLM", lambda: sm.GLM(Y_CNT, XC, family=sm.families.Poisson()).fit(tol=1e-12).params),
    "cox": ("statsmodels PHReg",
            lambda: sm_phreg.PHReg(TIMES, X, status=EVENTS.astype(float), ties="efron").fit().params),
}


def closed_form(name):
    """The maximum-likelihood point in closed form, in the model's parameters."""
    if name == "linear":
        return np.linalg.lstsq(XC, Y_LIN, rcond=None)[0]
    if name == "exponential":
        return [math.log(EVENTS.sum() / TIMES.sum())]
    return None


# The Weibull likelihoods overflow to +inf at the corners of their boxes, where the first
# line search from the start point lands: the fit must back off from there.
@pytest.mark.parametrize("name", sorted(MODELS))
def test_fit_and_estimator_fit_reach_the_minimum(name, oracle):
    model = MODELS[name]()
    r = kv.fit(model)
    assert r.converged, r.termination_reason
    assert len(r.parameters) == model.dim()
    g = np.asarray(model.grad_nll(r.parameters))
    assert np.max(np.abs(g)) < 1e-3 * max(1.0, abs(r.nll))
    assert r.nll == pytest.approx(model.nll(r.parameters), rel=1e-14)
    est = kv.MaximumLikelihoodEstimator(tol=1e-12)
    tight = est.fit(model, init_pars=model.suggested_init())
    assert tight.nll <= r.nll + 1e-9
    minimum = est.fit_minimum(model)
    assert minimum.parameters == tight.parameters
    with pytest.raises(ValueError, match="^bounds= is currently only supported for HistFactoryModel$"):
        est.fit_minimum(model, bounds=[(-5.0, 5.0)] * model.dim())
    want = closed_form(name)
    if want is not None:
        np.testing.assert_allclose(tight.parameters, want, rtol=1e-6, atol=1e-7)
    if name in PEER_FITS:
        peer, run = PEER_FITS[name]
        found, _, ref = oracle([point_outcome(peer, lambda: (run(), None), model.nll, model.grad_nll),
                                migrad_point_outcome(model)], tie=1e-9 + 1e-12 * abs(tight.nll))
        if found == peer:
            np.testing.assert_allclose(tight.parameters, ref.point, rtol=1e-6, atol=1e-7)
        else:
            assert tight.nll <= model.nll(ref.point) + 1e-9 + 1e-12 * abs(tight.nll)
            ref.assert_near(tight.parameters, 1e-6, 1e-7)


def test_fit_batch_equals_single_fits_and_refuses_foreign_lists():
    names = sorted(BATCH)
    for name in names:
        model = MODELS[name]()
        out = kv.fit_batch([model, model])
        single = kv.fit(model)
        assert [o.parameters for o in out] == [single.parameters, single.parameters]
    with pytest.raises(ValueError, match="^All items in the list must be LogisticRegressionModel$"):
        kv.fit_batch([MODELS["logistic"](), MODELS["poisson"]()])
    with pytest.raises(ValueError, match="^All items in the list must be LmmMarginalModel$"):
        kv.fit_batch([MODELS["lmm"](), MODELS["composed_glm"]()])
    with pytest.raises(ValueError, match="^All items in the list must be CoxPhModel$"):
        kv.fit_batch([MODELS["cox"](), MODELS["weibull"]()])
    batch_text = ("Unsupported model type. Expected HistFactoryModel, GaussianMeanModel, a regression model, "
                  "ComposedGlmModel, LmmMarginalModel, a survival model, or a PK model.")
    for name in sorted(set(MODELS) - BATCH):
        with pytest.raises(ValueError) as err:
            kv.fit_batch([MODELS[name]()])
        assert str(err.value) == batch_text


def test_map_estimate_of_linear_regression_is_the_ridge_solution():
    # nll = RSS / 2 with normal priors: the posterior mode solves (X'X + W) b = X'y + W c.
    model = MODELS["linear"]()
    centers, widths = np.array([0.0, 1.0, -1.0]), np.array([0.5, 0.2, 2.0])
    w = np.diag(1.0 / widths**2)
    a = XC.T @ XC + w
    want = np.linalg.solve(a, XC.T @ Y_LIN + w @ centers)
    r = kv.map_estimate(model, list(zip(centers, widths)), tol=1e-12)
    assert r["converged"]
    np.testing.assert_allclose(r["params"], want, rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(r["se"], np.sqrt(np.diag(np.linalg.inv(a))), rtol=1e-3)


def test_map_estimate_of_a_survival_model_with_a_wide_prior_is_the_mle():
    model = MODELS["weibull"]()
    mle = kv.MaximumLikelihoodEstimator(tol=1e-12).fit(model)
    r = kv.map_estimate(model, [(0.0, 1e4), (0.0, 1e4)], tol=1e-12)
    np.testing.assert_allclose(r["params"], mle.parameters, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("name", ["lmm", "composed_glm"])
def test_map_and_profile_of_the_mixed_models(name, oracle):
    # A very wide prior leaves the mode at the maximum-likelihood point; the slope's profile
    # interval at level 1 is close to the Wald interval, and the profile (the other
    # parameters minimised with the slope held, by scipy's L-BFGS-B or, where that stops
    # short, by MIGRAD) crosses the level at both ends.
    model = MODELS[name]()
    fit = kv.MaximumLikelihoodEstimator(tol=1e-12).fit(model)
    r = kv.map_estimate(model, [(0.0, 1e4)] * model.dim(), tol=1e-12)
    np.testing.assert_allclose(r["params"], fit.parameters, rtol=1e-6, atol=1e-6)
    c = kv.profile_ci_py(model, fit, param_idx=1, chi2_level=1.0, tol=1e-10)
    b, se = fit.parameters[1], fit.uncertainties[1]
    assert (c["ci_lower"], c["ci_upper"]) == pytest.approx((b - se, b + se), rel=0.05)
    rest = [i for i in range(model.dim()) if i != 1]
    box = [(None if math.isinf(lo) else lo, None if math.isinf(hi) else hi)
           for lo, hi in (model.suggested_bounds()[i] for i in rest)]
    for end in (c["ci_lower"], c["ci_upper"]):
        def full(z, end=end):
            return np.insert(z, 1, end).tolist()

        def held_nll(z):
            return model.nll(full(z))

        def held_grad(z):
            return np.delete(model.grad_nll(full(z)), 1)

        start = np.delete(fit.parameters, 1)

        def lbfgsb():
            r = optimize.minimize(held_nll, start, jac=held_grad, method="L-BFGS-B", bounds=box,
                                  options=dict(ftol=1e-15, gtol=1e-10))
            return r.x, r

        _, held, _ = oracle([point_outcome("scipy L-BFGS-B", lbfgsb, held_nll, held_grad),
                             migrad_point_outcome(None, held_nll, held_grad, start, box)], tie=1e-9)
        assert 2.0 * (held - fit.nll) == pytest.approx(1.0, abs=1e-5)


def test_profile_ci_of_linear_regression_is_the_quadratic_interval():
    # RSS / 2 is exactly quadratic, so the profile interval is b +- sqrt(level) * se.
    model = MODELS["linear"]()
    fit = kv.MaximumLikelihoodEstimator(tol=1e-12).fit(model)
    se = np.sqrt(np.diag(np.linalg.inv(XC.T @ XC)))
    cis = kv.profile_ci_py(model, fit, chi2_level=1.0, tol=1e-8)
    assert [c["param_idx"] for c in cis] == [0, 1, 2]
    for c, b, s in zip(cis, fit.parameters, se):
        assert (c["ci_lower"], c["ci_upper"]) == pytest.approx((b - s, b + s), abs=1e-6)


def test_profile_ci_of_the_exponential_model_crosses_the_level():
    model = MODELS["exponential"]()
    fit = kv.fit(model)
    c = kv.profile_ci_py(model, fit, param_idx=0, chi2_level=3.841, tol=1e-10)
    for end in (c["ci_lower"], c["ci_upper"]):
        assert 2.0 * (model.nll([end]) - fit.nll) == pytest.approx(3.841, abs=1e-6)
    assert c["ci_lower"] < fit.parameters[0] < c["ci_upper"]


def test_sample_exponential_posterior_mean_matches_the_gamma_law():
    # Flat prior on the log rate: exp(x d - e^x T), so the rate is Gamma(d, T) and
    # E[log rate] = digamma(d) - log T, sd = sqrt(trigamma(d)).
    model = MODELS["exponential"]()
    r = kv.sample(model, n_chains=2, n_warmup=300, n_samples=1000, seed=3)
    draws = np.asarray(r["posterior"][model.parameter_names()[0]]).ravel()
    d, t = EVENTS.sum(), TIMES.sum()
    sd = math.sqrt(special.polygamma(1, d))
    assert draws.mean() == pytest.approx(special.digamma(d) - math.log(t), abs=5 * sd / math.sqrt(400))
    assert draws.std() == pytest.approx(sd, rel=0.15)


@pytest.mark.parametrize("name", ["logistic", "cox", "ordered_probit", "ic_lognormal", "lmm"])
def test_sample_centres_on_the_fit(name):
    model = MODELS[name]()
    fit = kv.fit(model)
    r = kv.sample(model, n_chains=2, n_warmup=200, n_samples=200, seed=11)
    means = [np.mean(r["posterior"][p]) for p in model.parameter_names()]
    np.testing.assert_allclose(means, fit.parameters, atol=1.0 * max(fit.uncertainties))
    assert r["param_names"] == model.parameter_names()


@pytest.mark.parametrize("name", ["poisson", "lognormal_aft", "composed_glm"])
def test_posterior_with_flat_priors_fits_and_samples_the_model(name):
    model = MODELS[name]()
    post = kv.Posterior(model)
    assert post.parameter_names() == model.parameter_names()
    # map_fit runs under the MAP estimate's configuration (tolerance 1e-8, memory 20).
    mle = kv.MaximumLikelihoodEstimator(tol=1e-8, m=20).fit(model)
    np.testing.assert_allclose(kv.map_fit(post).parameters, mle.parameters, rtol=1e-9, atol=1e-12)
    r = kv.sample(post, n_chains=1, n_warmup=100, n_samples=50, seed=2)
    assert r["param_names"] == model.parameter_names()
