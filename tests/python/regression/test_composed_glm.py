"""Composed hierarchical GLM class.

Oracles: statsmodels OLS, Logit and Poisson (no random effects, a coefficient prior so
wide that its pull is below 1e-12 relative); a minimisation of statsmodels' loglike plus
the normal prior term (finite priors) by scipy's BFGS or, where that stops short, by
MIGRAD; and, for the hierarchical forms, the
joint log density written out with scipy.stats distributions exactly as a numpyro model
would declare it (Normal coefficients and means, LogNormal scales, Normal or standard
Normal group effects, the LKJ(eta) density (1 - rho^2)^(eta - 1) of a 2x2 correlation,
Normal / Bernoulli-logit / Poisson responses), and numpyro's log_density of the same
hierarchy when numpyro is installed. Our nll leaves constants out, so differences of log
densities between points are compared, to 1e-10 relative.
"""

import math
import os

import numpy as np
import pytest
from scipy import optimize, special, stats

import korvalis as kv
from conftest import migrad_point_outcome, point_outcome, run_fresh
from glm_support import gradient_matches_differences

sm = pytest.importorskip("statsmodels.api")

V = "Validation error: "
C = kv.ComposedGlmModel
WIDE = 1e8


def design(seed=5, n=300, p=2, groups=6):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    g = rng.integers(0, groups, size=n)
    return rng, x, g


def responses(kind, rng, x, g, offset=None):
    eta = 0.3 + x @ np.array([0.7, -0.4]) + rng.normal(0, 0.5, size=g.max() + 1)[g]
    if kind == "linear":
        return eta + rng.normal(0, 0.8, size=len(eta))
    if kind == "logistic":
        return (rng.random(len(eta)) < special.expit(eta)).astype(int)
    return rng.poisson(np.exp(eta + (0 if offset is None else offset)))


def peer(kind, y, xt, offset=None):
    if kind == "linear":
        return sm.OLS(y, xt)
    if kind == "logistic":
        return sm.Logit(y, xt)
    return sm.Poisson(y, xt, offset=offset)


def build(kind, x, y, **kw):
    return getattr(C, kind + "_regression")(x.tolist(), y.tolist(), **kw)


def fit(model):
    r = kv.MaximumLikelihoodEstimator(tol=1e-12).fit(model)
    assert r.converged, r.termination_reason
    return np.array(r.parameters)


@pytest.mark.parametrize("kind", ["linear", "logistic", "poisson"])
def test_wide_prior_without_groups_is_the_plain_glm(kind, oracle):
    # Least squares is closed-form; Logit's and Poisson's Newton fits are taken where they
    # reach the minimum, else MIGRAD's on the model's own nll.
    rng, x, g = design()
    offset = rng.normal(0, 0.3, size=len(g)) if kind == "poisson" else None
    y = responses(kind, rng, x, g, offset)
    kw = dict(offset=offset.tolist()) if kind == "poisson" else {}
    model = build(kind, x, y, coef_prior_sigma=WIDE, **kw)
    ours = fit(model)

    def statsmodels_fit():
        return peer(kind, y, sm.add_constant(x), offset).fit(**({} if kind == "linear" else dict(disp=0, tol=1e-12))
                                                              ).params, None

    if kind == "linear":
        np.testing.assert_allclose(ours, statsmodels_fit()[0], rtol=1e-7, atol=1e-9)
        return
    found, _, ref = oracle([point_outcome("statsmodels", statsmodels_fit, model.nll, model.grad_nll),
                            migrad_point_outcome(model)], tie=1e-9)
    if found == "statsmodels":
        np.testing.assert_allclose(ours, ref.point, rtol=1e-7, atol=1e-9)
    else:
        ref.assert_near(ours, 1e-7, 1e-9)


@pytest.mark.parametrize("kind", ["linear", "logistic", "poisson"])
@pytest.mark.parametrize("unit", [1e4, 1e6, 1e7])
def test_covariates_in_large_units_are_the_same_model(kind, unit):
    """Columns in units of 1e4 to 1e7 under a coefficient prior narrower by the same unit
    are the model of the unit-size columns in other coordinates (a random intercept's
    priors do not depend on the columns): the fit converges to its point, each slope
    coefficient divided by the unit, the other parameters unchanged."""
    rng, x, g = design()
    y = responses(kind, rng, x, g)
    ref = fit(build(kind, x, y, group_idx=g.tolist(), coef_prior_sigma=10.0 * unit))
    got = fit(build(kind, x * unit, y, group_idx=g.tolist(), coef_prior_sigma=10.0))
    got[1:3] *= unit
    np.testing.assert_allclose(got, ref, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("kind", ["linear", "logistic", "poisson"])
@pytest.mark.parametrize("penalize", [False, True])
def test_finite_prior_is_penalised_peer_likelihood(kind, penalize, oracle):
    rng, x, g = design(seed=9, n=80)
    y = responses(kind, rng, x, g)
    mu, sigma = 0.2, 0.3
    model = build(kind, x, y, coef_prior_mu=mu, coef_prior_sigma=sigma, penalize_intercept=penalize)
    base = peer(kind, y, sm.add_constant(x))
    # OLS' loglike carries a profiled variance; the unit-sigma Gaussian is 0.5 * RSS.
    xt = sm.add_constant(x)
    loglike = (lambda b: -0.5 * np.sum((y - xt @ b) ** 2)) if kind == "linear" else base.loglike
    score = (lambda b: xt.T @ (y - xt @ b)) if kind == "linear" else base.score
    first = 0 if penalize else 1

    def objective(b):
        return -loglike(b) + 0.5 * np.sum(((b[first:] - mu) / sigma) ** 2)

    def gradient(b):
        g = -score(b)
        g[first:] += (b[first:] - mu) / sigma**2
        return g

    def bfgs():
        r = optimize.minimize(objective, np.zeros(3), jac=gradient, method="BFGS", options=dict(gtol=1e-12))
        return r.x, r

    wide = [(-math.inf, math.inf)] * 3
    found, _, ref = oracle([point_outcome("scipy BFGS", bfgs, objective, gradient),
                            migrad_point_outcome(None, objective, gradient, np.zeros(3), wide)], tie=1e-9)
    if found == "scipy BFGS":
        np.testing.assert_allclose(fit(model), ref.point, rtol=1e-7, atol=1e-8)
    else:
        ref.assert_near(fit(model), 1e-7, 1e-8)
    pts = np.random.default_rng(2).normal(0, 0.5, size=(3, 3))
    np.testing.assert_allclose(np.diff([model.nll(list(b)) for b in pts]), np.diff([objective(b) for b in pts]),
                               rtol=1e-10)


# --- the joint density written out as a numpyro model declares it --------------------


def log_joint(kind, x, y, g, names, par, *, intercept=True, offset=None, penalize=False, mu=0.0, sigma=10.0,
              obs=None, slope=None, lkj=1.0):
    v = dict(zip(names, par))
    lp = 0.0
    p = x.shape[1]
    beta = np.array([v[f"beta{j + 1}"] for j in range(p)])
    lp += stats.norm.logpdf(beta, mu, sigma).sum()
    b0 = v.get("intercept", 0.0)
    if intercept and penalize:
        lp += stats.norm.logpdf(b0, mu, sigma)
    eta = b0 + x @ beta
    groups = g.max() + 1
    if "sigma_alpha" in v:
        m_a, s_a = v["mu_alpha"], v["sigma_alpha"]
        lp += stats.norm.logpdf(m_a, 0, 1) + stats.lognorm.logpdf(s_a, 0.5)
        if "z_alpha1" in v:
            z = np.array([v[f"z_alpha{k + 1}"] for k in range(groups)])
            lp += stats.norm.logpdf(z).sum()
            eta = eta + (m_a + s_a * z)[g]
        else:
            a = np.array([v[f"alpha{k + 1}"] for k in range(groups)])
            lp += stats.norm.logpdf(a, m_a, s_a).sum()
            eta = eta + a[g]
    if slope is not None and "tau_alpha" not in v:
        c = slope + 1
        m_u, s_u = v[f"mu_u_beta{c}"], v[f"sigma_u_beta{c}"]
        lp += stats.norm.logpdf(m_u, 0, 1) + stats.lognorm.logpdf(s_u, 0.5)
        if f"z_u_beta{c}_1" in v:
            z = np.array([v[f"z_u_beta{c}_{k + 1}"] for k in range(groups)])
            lp += stats.norm.logpdf(z).sum()
            eta = eta + x[:, slope] * (m_u + s_u * z)[g]
        else:
            u = np.array([v[f"u_beta{c}_{k + 1}"] for k in range(groups)])
            lp += stats.norm.logpdf(u, m_u, s_u).sum()
            eta = eta + x[:, slope] * u[g]
    if "tau_alpha" in v:
        c = slope + 1
        m_a, m_u = v["mu_alpha"], v[f"mu_u_beta{c}"]
        t_a, t_u, rho = v["tau_alpha"], v[f"tau_u_beta{c}"], v[f"rho_alpha_u_beta{c}"]
        lp += stats.norm.logpdf([m_a, m_u], 0, 1).sum()
        lp += stats.lognorm.logpdf(t_a, 0.5) + stats.lognorm.logpdf(t_u, 0.5)
        lp += (lkj - 1) * math.log(1 - rho**2)  # LKJ(eta) on a 2x2 correlation, unnormalised
        za = np.array([v[f"z_alpha_g{k + 1}"] for k in range(groups)])
        zu = np.array([v[f"z_u_beta{c}_g{k + 1}"] for k in range(groups)])
        lp += stats.norm.logpdf(za).sum() + stats.norm.logpdf(zu).sum()
        # L = chol([[1, rho], [rho, 1]]); effects = diag(tau) L z
        a = t_a * za
        u = t_u * (rho * za + math.sqrt(1 - rho**2) * zu)
        eta = eta + (m_a + a)[g] + x[:, slope] * (m_u + u)[g]
    if kind == "linear":
        s_y = 1.0
        if obs is not None:
            s_y = v["sigma_y"]
            lp += stats.lognorm.logpdf(s_y, obs[1], scale=math.exp(obs[0]))
        lp += stats.norm.logpdf(y, eta, s_y).sum()
    elif kind == "logistic":
        lp += stats.bernoulli.logpmf(y, special.expit(eta)).sum()
    else:
        lp += stats.poisson.logpmf(y, np.exp(eta + (0 if offset is None else offset))).sum()
    return lp


HIER = [
    ("linear", dict(obs_sigma_prior_m=0.2, obs_sigma_prior_s=0.7)),
    ("linear", dict(random_slope_feature_idx=1, random_intercept_non_centered=True)),
    ("linear", dict(include_intercept=False, penalize_intercept=True, coef_prior_mu=0.3, coef_prior_sigma=2.0)),
    ("logistic", dict(random_slope_feature_idx=0, random_slope_non_centered=True, penalize_intercept=True)),
    ("logistic", dict(correlated_feature_idx=1, lkj_eta=2.5)),
    ("poisson", dict(random_slope_feature_idx=1)),
    ("poisson", dict(correlated_feature_idx=0, lkj_eta=0.7, with_offset=True)),
    ("linear", dict(correlated_feature_idx=1, lkj_eta=1.0, obs_sigma_prior_m=0.0, obs_sigma_prior_s=1.0)),
]


def hier_case(kind, kw):
    """The model, its data and three points inside the bounds."""
    kw = dict(kw)
    rng, x, g = design(seed=11, n=60, groups=4)
    offset = rng.normal(0, 0.3, size=len(g)) if kw.pop("with_offset", False) else None
    y = responses(kind, rng, x, g, offset)
    extra = dict(offset=offset.tolist()) if offset is not None else {}
    model = build(kind, x, y, group_idx=g.tolist(), **kw, **extra)
    bounds = model.suggested_bounds()

    def draw():
        par = rng.normal(0, 0.5, size=len(bounds))
        for i, (lo, hi) in enumerate(bounds):
            if lo == 0.0:
                par[i] = math.exp(par[i])
            elif lo == -1.0:
                par[i] = math.tanh(par[i])
        return par

    return model, kw, x, y, g, offset, [draw() for _ in range(3)]


@pytest.mark.parametrize("kind,kw", HIER)
def test_hierarchical_log_density_differences(kind, kw):
    model, kw, x, y, g, offset, pts = hier_case(kind, kw)
    names = model.parameter_names()
    obs = (kw["obs_sigma_prior_m"], kw["obs_sigma_prior_s"]) if "obs_sigma_prior_m" in kw else None
    ours = [-model.nll(list(p)) for p in pts]
    theirs = [
        log_joint(kind, x, y, g, names, p, intercept=kw.get("include_intercept", True), offset=offset,
                  penalize=kw.get("penalize_intercept", False), mu=kw.get("coef_prior_mu", 0.0),
                  sigma=kw.get("coef_prior_sigma", 10.0), obs=obs,
                  slope=kw.get("random_slope_feature_idx", kw.get("correlated_feature_idx")),
                  lkj=kw.get("lkj_eta", 1.0))
        for p in pts
    ]
    np.testing.assert_allclose(np.diff(ours), np.diff(theirs), rtol=1e-10, atol=1e-9)
    for p in pts:
        gradient_matches_differences(model, list(p), rtol=1e-5, atol=1e-5)


def numpyro_model(kind, x, y, g, groups, kw, offset):
    """The same hierarchy declared in numpyro (an unpenalised intercept is flat)."""
    import jax.numpy as jnp
    import numpyro
    import numpyro.distributions as dist
    from numpyro.distributions import constraints

    mu, sigma = kw.get("coef_prior_mu", 0.0), kw.get("coef_prior_sigma", 10.0)
    beta = numpyro.sample("beta", dist.Normal(mu, sigma).expand([x.shape[1]]))
    eta = jnp.asarray(x) @ beta
    if kw.get("include_intercept", True):
        prior = dist.Normal(mu, sigma) if kw.get("penalize_intercept") else dist.ImproperUniform(constraints.real, (), ())
        eta = eta + numpyro.sample("intercept", prior)
    if "correlated_feature_idx" in kw:
        c = kw["correlated_feature_idx"]
        m = numpyro.sample("mu", dist.Normal(0.0, 1.0).expand([2]))
        tau = numpyro.sample("tau", dist.LogNormal(0.0, 0.5).expand([2]))
        corr = numpyro.sample("corr", dist.LKJ(2, kw["lkj_eta"]))
        z = numpyro.sample("z", dist.Normal(0.0, 1.0).expand([groups, 2]))
        effects = (jnp.linalg.cholesky(corr) @ z.T).T * tau
        eta = eta + (m[0] + effects[:, 0])[g] + x[:, c] * (m[1] + effects[:, 1])[g]
    else:
        blocks = [("alpha", None, kw.get("random_intercept_non_centered", False))]
        if "random_slope_feature_idx" in kw:
            blocks.append(("u", kw["random_slope_feature_idx"], kw.get("random_slope_non_centered", False)))
        for name, col, non_centered in blocks:
            m = numpyro.sample("mu_" + name, dist.Normal(0.0, 1.0))
            s = numpyro.sample("sigma_" + name, dist.LogNormal(0.0, 0.5))
            if non_centered:
                e = m + s * numpyro.sample("z_" + name, dist.Normal(0.0, 1.0).expand([groups]))
            else:
                e = numpyro.sample(name, dist.Normal(m, s).expand([groups]))
            eta = eta + (e[g] if col is None else x[:, col] * e[g])
    if kind == "linear":
        s_y = 1.0
        if "obs_sigma_prior_m" in kw:
            s_y = numpyro.sample("sigma_y", dist.LogNormal(kw["obs_sigma_prior_m"], kw["obs_sigma_prior_s"]))
        numpyro.sample("y", dist.Normal(eta, s_y), obs=y)
    elif kind == "logistic":
        numpyro.sample("y", dist.Bernoulli(logits=eta), obs=y)
    else:
        numpyro.sample("y", dist.Poisson(jnp.exp(eta + (0.0 if offset is None else offset))), obs=y)


def numpyro_params(names, par, groups):
    v = dict(zip(names, par))
    out = {"beta": np.array([v[n] for n in names if n.startswith("beta")])}
    for name in ("intercept", "sigma_y"):
        if name in v:
            out[name] = v[name]
    if "tau_alpha" in v:
        k = names[names.index("tau_alpha") + 1][len("tau_u_beta"):]
        rho = v["rho_alpha_u_beta" + k]
        out["mu"] = np.array([v["mu_alpha"], v["mu_u_beta" + k]])
        out["tau"] = np.array([v["tau_alpha"], v["tau_u_beta" + k]])
        out["corr"] = np.array([[1.0, rho], [rho, 1.0]])
        out["z"] = np.array([[v[f"z_alpha_g{i}"], v[f"z_u_beta{k}_g{i}"]] for i in range(1, groups + 1)])
        return out
    for name in names:
        if name in ("mu_alpha", "sigma_alpha"):
            out[name] = v[name]
        elif name.startswith(("mu_u_beta", "sigma_u_beta")):
            out[name.split("_beta")[0]] = v[name]
    for prefix, key in (("alpha", "alpha"), ("z_alpha", "z_alpha"), ("u_beta", "u"), ("z_u_beta", "z_u")):
        vals = [v[n] for n in names if n.startswith(prefix) and n[len(prefix)].isdigit()
                and (prefix != "alpha" or not n.startswith("alpha_"))]
        if vals:
            out[key] = np.array(vals)
    return out


@pytest.mark.parametrize("kind,kw", HIER)
def test_hierarchical_log_density_matches_numpyro(kind, kw):
    pytest.importorskip("numpyro")
    import jax
    from numpyro.infer.util import log_density

    jax.config.update("jax_enable_x64", True)
    model, kw, x, y, g, offset, pts = hier_case(kind, kw)
    names = model.parameter_names()
    groups = int(g.max()) + 1
    ours = [-model.nll(list(p)) for p in pts]
    theirs = [
        float(log_density(numpyro_model, (kind, x, y, g, groups, kw, offset), {}, numpyro_params(names, p, groups))[0])
        for p in pts
    ]
    np.testing.assert_allclose(np.diff(ours), np.diff(theirs), rtol=1e-10, atol=1e-9)


# --- keywords, the random-effects decision table and the messages ---------------------

X3 = [[1.0, 0.5], [2.0, -1.0], [0.0, 2.0]]
Y3 = [1.0, 0.0, 1.0]
COMBINE = "correlated_feature_idx cannot be combined with random_slope_feature_idx or non-centered toggles"
NEED_GROUPS = "random slopes / correlated effects require group_idx"
G = [0, 1, 1]


@pytest.mark.parametrize(
    "kw,outcome",
    [
        (dict(correlated_feature_idx=0, group_idx=G, random_slope_feature_idx=1), COMBINE),
        (dict(correlated_feature_idx=0, random_intercept_non_centered=True), COMBINE),
        (dict(correlated_feature_idx=0, group_idx=G, random_slope_non_centered=True), COMBINE),
        (dict(correlated_feature_idx=0), NEED_GROUPS),
        (dict(correlated_feature_idx=1, group_idx=G), ["mu_alpha", "mu_u_beta2", "tau_alpha", "tau_u_beta2",
                                                      "rho_alpha_u_beta2", "z_alpha_g1", "z_u_beta2_g1",
                                                      "z_alpha_g2", "z_u_beta2_g2"]),
        (dict(random_slope_feature_idx=0, random_slope_non_centered=True), NEED_GROUPS),
        (dict(random_intercept_non_centered=True, random_slope_non_centered=True, lkj_eta=0.0), []),
        (dict(group_idx=G, random_slope_non_centered=True, lkj_eta=-1.0), ["mu_alpha", "sigma_alpha", "alpha1",
                                                                            "alpha2"]),
        (dict(group_idx=[0, 2, 2], random_intercept_non_centered=True, random_slope_feature_idx=1,
              random_slope_non_centered=True),
         ["mu_alpha", "sigma_alpha", "z_alpha1", "z_alpha2", "z_alpha3", "mu_u_beta2", "sigma_u_beta2",
          "z_u_beta2_1", "z_u_beta2_2", "z_u_beta2_3"]),
        (dict(group_idx=G, n_groups=3, random_slope_feature_idx=0),
         ["mu_alpha", "sigma_alpha", "alpha1", "alpha2", "alpha3", "mu_u_beta1", "sigma_u_beta1", "u_beta1_1",
          "u_beta1_2", "u_beta1_3"]),
    ],
)
@pytest.mark.parametrize("kind", ["linear", "logistic", "poisson"])
def test_random_effects_decision_table(kind, kw, outcome):
    make = getattr(C, kind + "_regression")
    y = Y3 if kind == "linear" else [1, 0, 1]
    if isinstance(outcome, str):
        with pytest.raises(ValueError) as e:
            make(X3, y, **kw)
        assert str(e.value) == outcome
        return
    m = make(X3, y, **kw)
    assert m.parameter_names() == ["intercept", "beta1", "beta2", *outcome]
    assert m.dim() == m.n_params() == 3 + len(outcome)
    init = dict(zip(m.parameter_names(), m.suggested_init()))
    bounds = dict(zip(m.parameter_names(), m.suggested_bounds()))
    # A Poisson intercept starts at ln(mean y), the intercept-only fit's.
    start = dict(intercept=math.log(sum(y) / len(y))) if kind == "poisson" else {}
    for name, v in init.items():
        scale = name.startswith(("sigma_", "tau_"))
        assert v == (1.0 if scale else start.get(name, 0.0))
        assert bounds[name] == ((0.0, math.inf) if scale else (-1.0, 1.0) if name.startswith("rho") else
                                (-math.inf, math.inf))


def test_observation_scale_layout():
    m = C.linear_regression(X3, Y3, group_idx=G, obs_sigma_prior_m=0.0, obs_sigma_prior_s=1.0)
    assert m.parameter_names() == ["intercept", "beta1", "beta2", "sigma_y", "mu_alpha", "sigma_alpha", "alpha1",
                                   "alpha2"]
    assert m.suggested_init()[3] == 1.0 and m.suggested_bounds()[3] == (0.0, math.inf)
    assert C.linear_regression(X3, Y3, include_intercept=False).parameter_names() == ["beta1", "beta2"]


@pytest.mark.parametrize(
    "make,kw,message",
    [
        # the class's own checks, raised with their text alone
        (C.linear_regression, dict(x=[[1.0]], y=[1.0], n_groups=2), "n_groups requires group_idx"),
        (C.linear_regression, dict(x=[], y=[], n_groups=2), "n_groups requires group_idx"),
        (C.linear_regression, dict(x=X3, y=[1.0, math.nan, 2.0], obs_sigma_prior_m=0.0),
         "obs_sigma_prior_m and obs_sigma_prior_s must be set together"),
        (C.linear_regression, dict(x=X3, y=Y3, obs_sigma_prior_s=1.0),
         "obs_sigma_prior_m and obs_sigma_prior_s must be set together"),
        # builder and model checks, as "Validation error: " + message
        (C.linear_regression, dict(x=[], y=[]), V + "X must be non-empty (n>0)"),
        (C.linear_regression, dict(x=[[]], y=[1.0]), V + "X must have at least 1 feature column"),
        (C.linear_regression, dict(x=[[1.0], [1.0, 2.0]], y=[1.0, 2.0]),
         V + "X must be rectangular: row 1 has len 2, expected 1"),
        (C.linear_regression, dict(x=[[math.inf]], y=[1.0]), V + "X must contain only finite values"),
        (C.linear_regression, dict(x=X3, y=[1.0]), V + "y length must match n: expected 3, got 1"),
        (C.linear_regression, dict(x=X3, y=Y3, coef_prior_mu=math.nan), V + "prior mu must be finite"),
        (C.linear_regression, dict(x=X3, y=Y3, coef_prior_sigma=-0.0), V + "prior sigma must be finite and > 0"),
        (C.linear_regression, dict(x=[[1.0]], y=[1.0, 2.0], coef_prior_sigma=0.0),
         V + "y length must match n: expected 1, got 2"),
        (C.linear_regression, dict(x=X3, y=[1.0, math.nan, 2.0], group_idx=G, coef_prior_sigma=1.0),
         V + "y must contain only finite values"),
        (C.linear_regression, dict(x=X3, y=Y3, obs_sigma_prior_m=math.nan, obs_sigma_prior_s=1.0),
         V + "logsigma_y_prior_m must be finite"),
        (C.linear_regression, dict(x=X3, y=Y3, obs_sigma_prior_m=0.0, obs_sigma_prior_s=0.0),
         V + "logsigma_y_prior_s must be finite and > 0"),
        (C.linear_regression, dict(x=X3, y=Y3, group_idx=[]), V + "group_idx length must match n: expected 3, got 0"),
        (C.linear_regression, dict(x=X3, y=Y3, group_idx=[0, 2, 2], n_groups=2), V + "group_idx must be in [0, n_groups)"),
        (C.linear_regression, dict(x=X3, y=Y3, group_idx=G, n_groups=0), V + "n_groups must be > 0"),
        (C.linear_regression, dict(x=X3, y=Y3, group_idx=G, random_slope_feature_idx=2),
         V + "random slope feature_idx must be in [0, p), got 2 (p=2)"),
        (C.linear_regression, dict(x=X3, y=Y3, group_idx=G, correlated_feature_idx=2),
         V + "correlated slope feature_idx must be in [0, p), got 2 (p=2)"),
        (C.linear_regression, dict(x=X3, y=Y3, group_idx=G, correlated_feature_idx=0, lkj_eta=0.0),
         V + "lkj_eta must be finite and > 0"),
        (C.logistic_regression, dict(x=X3, y=[0, 2, 1]), V + "y must contain only 0/1"),
        (C.poisson_regression, dict(x=X3, y=[1, 2, 3], offset=[0.0, math.inf, 0.0]),
         V + "offset must contain only finite values"),
        (C.poisson_regression, dict(x=X3, y=[1, 2, 3], offset=[0.0]), V + "offset length must match n: expected 3, got 1"),
    ],
)
def test_construction_messages(make, kw, message):
    with pytest.raises(ValueError) as e:
        make(**kw)
    assert str(e.value) == message


def test_argument_conversion_errors():
    with pytest.raises(OverflowError):
        C.logistic_regression(X3, [0, 256, 1])
    with pytest.raises(OverflowError):
        C.logistic_regression(X3, [0, -1, 1])
    with pytest.raises(OverflowError):
        C.poisson_regression(X3, [0, -1, 1])
    with pytest.raises(TypeError, match="argument 'group_idx'"):
        C.linear_regression(X3, Y3, group_idx=[0.0, 1.0, 1.0])
    with pytest.raises(TypeError, match="argument 'include_intercept'"):
        C.linear_regression(X3, Y3, include_intercept=1)
    with pytest.raises(TypeError):
        C(X3, Y3)


def test_evaluation_errors():
    m = C.linear_regression(X3, Y3, group_idx=G, obs_sigma_prior_m=0.0, obs_sigma_prior_s=1.0)
    good = m.suggested_init()
    corr = C.poisson_regression(X3, [1, 0, 2], group_idx=G, correlated_feature_idx=0)
    cgood = corr.suggested_init()
    rs = C.logistic_regression(X3, [1, 0, 1], group_idx=G, random_slope_feature_idx=0)
    cases = [
        (m, good[:-1], "expected 8 parameters, got 7"),
        (m, good[:6] + [math.nan, 0.0], "params must contain only finite values"),
        (m, good[:3] + [0.0] + good[4:], "sigma_y must be finite and > 0, got 0"),
        (m, good[:5] + [-0.5] + good[6:], "sigma_alpha must be finite and > 0, got -0.5"),
        (rs, rs.suggested_init()[:-3] + [-2.0, 0.0, 0.0], "sigma_u_beta must be finite and > 0, got -2"),
        (corr, cgood[:5] + [0.0] + cgood[6:], "tau_alpha must be finite and > 0, got 0"),
        (corr, cgood[:6] + [1e-320] + cgood[7:], None),
        (corr, cgood[:7] + [1.0] + cgood[8:], "rho must be finite and in (-1, 1), got 1"),
        (corr, cgood[:7] + [-1.5] + cgood[8:], "rho must be finite and in (-1, 1), got -1.5"),
    ]
    for model, par, msg in cases:
        if msg is None:
            assert math.isfinite(model.nll(par))
            continue
        for method, phrase in ((model.nll, "NLL computation failed: "), (model.grad_nll, "Gradient computation failed: ")):
            with pytest.raises(ValueError) as e:
                method(par)
            assert str(e.value) == phrase + V + msg


def test_guards_at_extreme_linear_predictors():
    # eta = 1000 in the logistic row term: 1000 (1 - y), gradient 1 - y, no overflow.
    lg = C.logistic_regression([[1.0]], [0], include_intercept=False, coef_prior_sigma=WIDE)
    assert lg.nll([1000.0]) == pytest.approx(1000.0 + 0.5 * (1000.0 / WIDE) ** 2)
    assert lg.grad_nll([1000.0])[0] == pytest.approx(1.0)
    # eta + offset = 800: beyond eta = 50 the mean term continues as its second-order Taylor
    # expansion there, e^50 (1 + d + d^2 / 2) at d = eta - 50, the count models' own, and the
    # gradient is its slope. A mean clamped at e^700 was flat in value while its gradient
    # said e^700: the row's value fell without end as eta grew.
    ps = C.poisson_regression([[1.0]], [3], include_intercept=False, offset=[300.0], coef_prior_sigma=WIDE)
    for b in (500.0, 650.0):
        d = b + 300.0 - 50.0
        assert ps.nll([b]) == pytest.approx(math.exp(50) * (1 + d + d * d / 2) - 3 * (b + 300.0), rel=1e-12)
        assert ps.grad_nll([b])[0] == pytest.approx(math.exp(50) * (1 + d) - 3, rel=1e-12)
        gradient_matches_differences(ps, [b], h=1e-3, rtol=1e-7, atol=0.0)


# A log-link fit beside an offset starts its intercept at ln(sum y / sum exp(offset)): from 0 the
# first steps overflowed and offsets of 50 and more ended not converged, 1e16 from the optimum.
# The oracle is statsmodels' GLM with the same offset (its intercept moves with the offset).
@pytest.mark.parametrize("shift", [50.0, 300.0, -300.0, 800.0])
def test_poisson_with_a_large_offset_is_the_peer_glm(shift):
    rng, x, g = design(seed=3, n=200)
    base = rng.normal(0, 0.3, size=len(g))
    y = responses("poisson", rng, x, g, base)
    offset = base + shift
    ours = fit(build("poisson", x, y, offset=offset.tolist(), coef_prior_sigma=WIDE))
    ref = sm.GLM(y, sm.add_constant(x), family=sm.families.Poisson(), offset=offset).fit(tol=1e-13)
    np.testing.assert_allclose(ours, ref.params, rtol=1e-10, atol=1e-9)


# Without a fixed intercept the random intercept's mean carries the offset's rate: from 0 beside
# an offset of 300 no step decreased (nll 1.7e16, not converged). The oracle is scipy's L-BFGS-B
# on the log joint density written with scipy.stats, from the start of the intercept-only rate.
def test_poisson_random_intercept_without_a_fixed_one_beside_a_large_offset():
    rng, x, g = design(seed=3, n=200)
    base = rng.normal(0, 0.3, size=len(g))
    y = responses("poisson", rng, x, g, base)
    offset = base + 300.0
    model = build("poisson", x, y, offset=offset.tolist(), group_idx=g.tolist(), include_intercept=False)
    ours = fit(model)
    names = model.parameter_names()
    rate = math.log(y.sum() / np.exp(offset).sum())
    start = [1.0 if n == "sigma_alpha" else rate if n == "mu_alpha" or n.startswith("alpha") else 0.0 for n in names]
    ref = optimize.minimize(lambda p: -log_joint("poisson", x, y, g, names, p, intercept=False, offset=offset), start,
                            method="L-BFGS-B", bounds=[(1e-6, None) if n == "sigma_alpha" else (None, None) for n in names],
                            options=dict(ftol=1e-15, gtol=1e-9, maxiter=10000))
    np.testing.assert_allclose(ours, ref.x, rtol=1e-5, atol=1e-5)


START_CALLS = {
    "fit": (lambda m, p: kv.fit(m, init_pars=p), "Fit failed: " + V + "init_pars"),
    "estimator.fit": (lambda m, p: kv.MaximumLikelihoodEstimator().fit(m, init_pars=p), "Fit failed: " + V + "init_pars"),
    "fit_minimum": (lambda m, p: kv.MaximumLikelihoodEstimator().fit_minimum(m, init_pars=p),
                    "Fit failed: " + V + "init_pars"),
    "map_estimate": (lambda m, p: kv.map_estimate(m, [(0.0, 1.0)] * m.dim(), init=p),
                     "MAP estimation failed: " + V + "map_estimate: init"),
}


@pytest.mark.parametrize("call", sorted(START_CALLS))
@pytest.mark.parametrize("name,value,refusal", [
    ("sigma_alpha", -0.5, "sigma_alpha must be finite and > 0, got -0.5"),
    ("sigma_y", -2.0, "sigma_y must be finite and > 0, got -2"),
    ("rho_alpha_u_beta1", 1.5, "rho must be finite and in (-1, 1), got 1.5"),
])
def test_a_start_outside_the_bounds_is_refused_as_given(call, name, value, refusal):
    """A start the caller gives outside a scale's bounds is clamped onto them, where the model
    refused it with the clamped value ("sigma_alpha ... got 0", "rho ... got 1"): the refusal
    names the argument and the value given."""
    if name.startswith("rho"):
        m = C.poisson_regression(X3, [1, 0, 2], group_idx=G, correlated_feature_idx=0)
    else:
        m = C.linear_regression(X3, Y3, group_idx=G, obs_sigma_prior_m=0.0, obs_sigma_prior_s=1.0)
    start = m.suggested_init()
    start[m.parameter_names().index(name)] = value
    run, prefix = START_CALLS[call]
    with pytest.raises(ValueError) as e:
        run(m, start)
    assert str(e.value) == prefix + " is refused by the model: " + refusal


@pytest.mark.parametrize("value,text", [(math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")])
def test_a_non_finite_map_start_is_named_by_its_argument(value, text):
    m = C.linear_regression(X3, Y3, group_idx=G, obs_sigma_prior_m=0.0, obs_sigma_prior_s=1.0)
    start = m.suggested_init()
    start[5] = value
    with pytest.raises(ValueError) as e:
        kv.map_estimate(m, [(0.0, 1.0)] * m.dim(), init=start)
    assert str(e.value) == "MAP estimation failed: " + V + "map_estimate: init[5] must be finite, got " + text


def test_group_count_that_would_wrap_parameter_positions_is_refused():
    for n_groups in (2**64 - 1, 2**41):
        with pytest.raises(ValueError) as e:
            C.linear_regression(X3, Y3, group_idx=G, n_groups=n_groups, random_slope_feature_idx=0)
        assert str(e.value) == V + "n_groups must be <= 1099511627776"
        with pytest.raises(ValueError) as e:
            kv.LmmMarginalModel(X3, Y3, group_idx=G, n_groups=n_groups)
        assert str(e.value) == V + "n_groups must be <= 1099511627776"
    # Below that bound, a count whose group records the memory cannot hold is refused with its
    # size (it ended in a bare MemoryError from the allocator).
    with pytest.raises(ValueError, match=r"^" + V + r"n_groups = 1099511627776 needs about \d+ bytes, more than the "):
        kv.LmmMarginalModel(X3, Y3, group_idx=G, n_groups=2**40)


@pytest.mark.parametrize("build", [
    lambda n: C.linear_regression(X3, Y3, group_idx=G, n_groups=n),
    lambda n: C.logistic_regression(X3, [1, 0, 1], group_idx=G, n_groups=n, random_slope_feature_idx=0),
    lambda n: C.poisson_regression(X3, [1, 0, 2], group_idx=G, n_groups=n, correlated_feature_idx=1),
])
def test_group_counts_whose_parameters_the_memory_cannot_hold_are_refused(build):
    # Each group has parameters of its own: 2^31 groups are billions of parameters, whose
    # start values, names or fit ended in a bare MemoryError or the process being killed.
    for n_groups in (2**31, 2**40):
        with pytest.raises(ValueError, match=r"^" + V + f"n_groups = {n_groups} needs about " +
                           r"\d+ bytes, more than the \d+ bytes of memory available \(\d+ parameters\)$"):
            build(n_groups)
    assert build(2).dim() > 0


def test_mixed_model_keeps_only_the_groups_in_use():
    # An n_groups far above the labels in use: empty groups add nothing to the likelihood
    # and take no memory (2^28 records of the groups were allocated, and copied by each fit).
    # The count is sized from the memory free, so that its records (48 bytes each) would take
    # half of it, and the fit's resident peak must stay far below them.
    from conftest import CAP

    scope = {}
    exec(CAP, scope)
    n_groups = min(2**28, scope["memory_free"]() // 96)
    code = """
        import resource, korvalis as kv
        x = [[v] for v in (0.1, 0.5, -0.3, 1.2, 0.7, -1.0, 0.2, 0.9)]
        y = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]
        g = [0, 0, 1, 1, 2, 2, 3, 3]
        tight = kv.fit(kv.LmmMarginalModel(x, y, group_idx=g))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        wide = kv.fit(kv.LmmMarginalModel(x, y, group_idx=g, n_groups=%d))
        grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
        print(wide.converged, wide.parameters == tight.parameters and wide.nll == tight.nll, grown)
    """ % n_groups
    converged, same, grown = run_fresh(code)
    assert converged == "True" and same == "True"
    assert int(grown) < n_groups * 48 / 8, (n_groups, grown)


def spector():
    data = pytest.importorskip("statsmodels.datasets.spector").load_pandas().data
    return data[["GPA", "TUCE", "PSI"]].to_numpy().tolist(), data["GRADE"].astype(int).tolist()


@pytest.mark.parametrize("non_centered", [False, True])
@pytest.mark.parametrize("sigma_start", [1e-8, 1e-6, 1e-4, 1.0, 30.0])
def test_a_tiny_group_scale_at_the_start_never_ends_converged_on_a_slope(non_centered, sigma_start):
    """Spector's grades in four groups, the group scale started near 0 with the rest at the
    fit: the first step (a gradient of -5e22 there) flung sigma_alpha to 7e14, where the
    objective falls as 4 ln(sigma) does with a gradient of 2e-13, and the fit said converged
    2513 above the minimum. A converged run is at the minimum that MIGRAD (from the model's
    own start) reaches; any other says it did not converge."""
    x, y = spector()
    g = [i % 4 for i in range(len(y))]
    m = C.logistic_regression(x, y, group_idx=g, n_groups=4, random_intercept_non_centered=non_centered)
    _, best_nll, reached = migrad_point_outcome(m)
    assert reached is not None
    names = m.parameter_names()
    # From MIGRAD's point and from our own fit's (1e-7 apart): either flings sigma_alpha far.
    for point in (reached.point, kv.fit(m).parameters):
        start = list(point)
        start[names.index("sigma_alpha")] = sigma_start
        r = kv.fit(m, init_pars=start)
        if r.converged:
            assert r.nll == pytest.approx(best_nll, abs=1e-6)
        else:
            assert r.nll > best_nll
