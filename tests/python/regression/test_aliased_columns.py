"""Designs with aliased columns (the dummy-variable trap): every level's dummy beside the
intercept, as pandas' get_dummies gives them without drop_first.

Oracles: the same model fitted by statsmodels on the full-rank design (the last dummy
dropped), whose estimable coefficients and standard errors the rank-deficient fit must give;
and R's rule for the aliased ones (lm, glm, coxph): a column that is a combination of the
columns before it has the coefficient NA, the others are the fit without it.
"""

import math
import warnings

import numpy as np
import pytest

import korvalis as kv

sm = pytest.importorskip("statsmodels.api")
smf = pytest.importorskip("statsmodels.formula.api")
pd = pytest.importorskip("pandas")
from statsmodels.duration.hazard_regression import PHReg  # noqa: E402
from statsmodels.miscmodels.ordinal_model import OrderedModel  # noqa: E402

N = 500


def _design():
    rng = np.random.default_rng(12)
    age = rng.uniform(20, 70, N)
    level = rng.integers(0, 3, N)
    dummies = (level[:, None] == np.arange(3)).astype(float)
    return rng, age, level, dummies


def _eta(age, level):
    return -2.0 + 0.03 * age + np.array([0.0, 0.5, -0.4])[level]


def _peer(kind):
    """The family's model on [age, d0, d1, d2] (rank-deficient beside the intercept), and the
    peer's coefficients and standard errors on [age, d0, d1] in our parameter order."""
    rng, age, level, d = _design()
    full = np.column_stack([age, d])
    reduced = np.column_stack([age, d[:, :2]])
    eta = _eta(age, level)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if kind == "logistic":
            y = (rng.random(N) < 1 / (1 + np.exp(-eta))).astype(int)
            res = sm.Logit(y, sm.add_constant(reduced)).fit(disp=0, tol=1e-13)
            return kv.LogisticRegressionModel(full, y), res.params, res.bse
        if kind == "linear":
            # The model's noise is of unit spread: its errors are OLS's over its residual scale.
            y = eta + rng.normal(0, 1, N)
            res = sm.OLS(y, sm.add_constant(reduced)).fit()
            return kv.LinearRegressionModel(full, y), res.params, res.bse / math.sqrt(res.scale)
        if kind == "poisson":
            y = rng.poisson(np.exp(eta + 2))
            res = sm.GLM(y, sm.add_constant(reduced), family=sm.families.Poisson()).fit(tol=1e-13)
            return kv.PoissonRegressionModel(full, y), res.params, res.bse
        if kind == "negative_binomial":
            mu = np.exp(eta + 2)
            y = rng.negative_binomial(2, 2 / (2 + mu))
            res = sm.NegativeBinomial(y, sm.add_constant(reduced)).fit(disp=0, method="newton", tol=1e-12,
                                                                       maxiter=200)
            return (kv.NegativeBinomialRegressionModel(full, y), np.r_[res.params[:-1], math.log(res.params[-1])],
                    np.r_[res.bse[:-1], res.bse[-1] / res.params[-1]])
        if kind in ("gamma", "tweedie"):
            y = rng.gamma(3.0, np.exp(eta + 2) / 3.0)
            family = (sm.families.Gamma(sm.families.links.Log()) if kind == "gamma"
                      else sm.families.Tweedie(var_power=1.5, link=sm.families.links.Log()))
            res = sm.GLM(y, sm.add_constant(reduced), family=family).fit(tol=1e-14, maxiter=200)
            model = kv.GammaRegressionModel(full, y) if kind == "gamma" else kv.TweedieRegressionModel(full, y, p=1.5)
            return model, res.params, None
        if kind in ("ordered_logit", "ordered_probit"):
            y = np.digitize(eta + rng.logistic(size=N), [-0.5, 0.7])
            distr = "logit" if kind == "ordered_logit" else "probit"
            res = OrderedModel(y, reduced, distr=distr).fit(method="bfgs", disp=0, gtol=1e-10, maxiter=5000)
            cls = kv.OrderedLogitModel if kind == "ordered_logit" else kv.OrderedProbitModel
            return cls(full, y, n_levels=3), res.params[:3], res.bse[:3]
        if kind == "weibull_aft":
            # lifelines' WeibullAFTFitter: log lambda = b0 + x b, our log_lambda is the same at
            # the covariates' means; the coefficients and log rho = log_k compare directly.
            lifelines = pytest.importorskip("lifelines")
            t = rng.weibull(1.5, N) * np.exp(eta + 2)
            c = rng.exponential(np.median(t) * 2, N)
            times, events = np.minimum(t, c), t <= c
            frame = pd.DataFrame(reduced, columns=["age", "d0", "d1"]).assign(T=times, E=events)
            aft = lifelines.WeibullAFTFitter().fit(frame, "T", "E")
            coef = aft.params_["lambda_"][["age", "d0", "d1"]].to_numpy()
            se = aft.standard_errors_["lambda_"][["age", "d0", "d1"]].to_numpy()
            log_k = aft.params_["rho_"]["Intercept"]
            kinds = np.where(events, "exact", "right")
            model = kv.IntervalCensoredWeibullAftModel(times, times, kinds.tolist(), full)
            return model, np.r_[log_k, np.nan, coef], np.r_[aft.standard_errors_["rho_"]["Intercept"], np.nan, se]
        if kind == "lmm":
            g = rng.integers(0, 25, N)
            y = eta + rng.normal(0, 0.5, 25)[g] + rng.normal(0, 0.8, N)
            frame = pd.DataFrame(reduced, columns=["age", "d0", "d1"]).assign(y=y, g=g)
            res = smf.mixedlm("y ~ age + d0 + d1", frame, groups="g").fit(reml=False, method="bfgs", gtol=1e-10)
            return kv.LmmMarginalModel(full, y, group_idx=g), res.fe_params.to_numpy(), res.bse_fe.to_numpy()
        # Cox: no intercept, the baseline takes the constant, so the three dummies are
        # aliased among themselves.
        t = rng.exponential(np.exp(-(eta + 2)))
        c = rng.exponential(np.median(t) * 2, N)
        times, events = np.minimum(t, c), t <= c
        res = PHReg(times, reduced, status=events.astype(float), ties="efron").fit()
        return kv.CoxPhModel(times, events, full), res.params, res.bse


# The aliased coefficient's index in our parameters, and its note.
ALIASED = {
    "linear": (4, "beta4 aliased with intercept, beta2, beta3: no estimate"),
    "logistic": (4, "beta4 aliased with intercept, beta2, beta3: no estimate"),
    "poisson": (4, "beta4 aliased with intercept, beta2, beta3: no estimate"),
    "negative_binomial": (4, "beta4 aliased with intercept, beta2, beta3: no estimate"),
    "gamma": (4, "beta_3 aliased with intercept, beta_1, beta_2: no estimate"),
    "tweedie": (4, "beta_3 aliased with intercept, beta_1, beta_2: no estimate"),
    "ordered_logit": (3, "beta4 aliased with the cut points, beta2, beta3: no estimate"),
    "ordered_probit": (3, "beta4 aliased with the cut points, beta2, beta3: no estimate"),
    "cox": (3, "beta4 aliased with beta2, beta3: no estimate"),
    "weibull_aft": (5, "beta4 aliased with beta2, beta3: no estimate"),
    "lmm": (4, "beta4 aliased with intercept, beta2, beta3: no estimate"),
}
# statsmodels' OrderedModel differentiates numerically (standard errors to 1e-4).
SE_RTOL = {"ordered_logit": 1e-4, "ordered_probit": 1e-4, "weibull_aft": 1e-4, "lmm": 1e-4}
# Where the peer's optimum is reached to its own tolerance: lifelines' BFGS stops 4e-9 of
# the nll above the optimum (a coefficient 1.2e-5 off; Nelder-Mead from its point comes to
# ours), MixedLM's BFGS to its gradient tolerance.
RTOL = {"weibull_aft": 3e-5, "lmm": 1e-6}


@pytest.mark.parametrize("kind", sorted(ALIASED))
def test_aliased_column_is_nan_and_the_rest_is_the_full_rank_fit(kind):
    model, params, se = _peer(kind)
    index, note = ALIASED[kind]
    r = kv.fit(model)
    assert r.converged, r.termination_reason
    assert math.isnan(r.parameters[index]) and math.isnan(r.uncertainties[index])
    assert note in r.warnings
    kept = [i for i in range(len(params) + 1) if i != index]
    # (the AFT's log_lambda is at the covariates' means, lifelines' intercept at 0: not compared)
    kept, params = [i for i, v in zip(kept, params) if not np.isnan(v)], params[~np.isnan(params)]
    if se is not None:
        se = se[~np.isnan(se)]
    np.testing.assert_allclose(np.array(r.parameters)[kept], params, rtol=RTOL.get(kind, 1e-6), atol=1e-9)
    if se is not None:
        np.testing.assert_allclose(np.array(r.uncertainties)[kept], se, rtol=SE_RTOL.get(kind, 1e-6))
    # A start away from 0 in the aliased coefficient changes nothing.
    start = np.array(model.suggested_init())
    start[index] = 3.0
    again = kv.fit(model, init_pars=start.tolist())
    assert again.converged, again.termination_reason
    np.testing.assert_allclose(np.array(again.parameters)[kept], params, rtol=RTOL.get(kind, 1e-6), atol=1e-9)


@pytest.mark.parametrize("columns,notes", [
    # A duplicated column in other units, and one in the middle of the design: R keeps the
    # first of the columns that complete a relation and drops the later one.
    (lambda x, d: np.column_stack([x, 2.54 * x]), ["beta2 aliased with beta1: no estimate"]),
    (lambda x, d: np.column_stack([d, x]), ["beta3 aliased with intercept, beta1, beta2: no estimate"]),
    (lambda x, d: np.column_stack([x, np.zeros_like(x), d[:, 0]]), ["beta2 is a column of zeros: no estimate"]),
    (lambda x, d: np.column_stack([x, np.full_like(x, 7.0)]), ["beta2 aliased with intercept: no estimate"]),
    (lambda x, d: np.column_stack([x, d[:, 0], x + 1e-3 * d[:, 0]]), ["beta3 aliased with beta1, beta2: no estimate"]),
])
def test_aliased_columns_are_named_as_r_names_them(columns, notes):
    rng, age, level, d = _design()
    y = rng.poisson(np.exp(_eta(age, level) + 2))
    r = kv.fit(kv.PoissonRegressionModel(columns(age, d), y))
    assert r.converged, r.termination_reason
    assert [w for w in r.warnings if "aliased" in w or "zeros" in w] == notes


def test_design_of_full_rank_has_no_aliased_coefficient():
    # Nearly collinear but of full rank (a residual of 1e-6 of the column): statsmodels and R's
    # glm keep the column and so do we.
    rng, age, level, d = _design()
    x = np.column_stack([age, age + 1e-6 * age.std() * rng.normal(size=N)])
    y = rng.poisson(np.exp(_eta(age, level) + 2))
    r = kv.fit(kv.PoissonRegressionModel(x, y))
    assert not any("aliased" in w for w in r.warnings)
    assert all(math.isfinite(v) for v in r.parameters)


@pytest.mark.parametrize("order", ["C", "F"])
def test_aliased_columns_of_a_long_design_in_either_memory_order(order):
    # Rows over many blocks of the passes, the relation spread over all of them: the aliased
    # column is named as on the short design, in C order and in Fortran order alike, and a
    # column that differs from a combination by 1e-6 of its spread is kept.
    rng = np.random.default_rng(5)
    n = 40_000 + 17
    a, b = rng.normal(size=n), rng.normal(size=n)
    near = a - b + 1e-6 * rng.normal(size=n)
    for columns, notes in [
        (np.column_stack([a, b, 3.0 * a - 0.5 * b]), ["beta3 aliased with beta1, beta2: no estimate"]),
        (np.column_stack([a, b, near]), []),
        (np.column_stack([1e200 * a, 1e-200 * b, 3e-200 * b]), ["beta3 aliased with beta2: no estimate"]),
    ]:
        x = np.asfortranarray(columns) if order == "F" else np.ascontiguousarray(columns)
        y = rng.poisson(np.exp(0.5 + 0.2 * a - 0.1 * b))
        r = kv.fit(kv.PoissonRegressionModel(x, y))
        assert [w for w in r.warnings if "aliased" in w or "zeros" in w] == notes
