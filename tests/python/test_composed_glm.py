"""Composed hierarchical GLM class.

Oracles: statsmodels OLS, Logit and Poisson (no random effects, a coefficient prior so
wide that its pull is below 1e-12 relative); a scipy minimisation of statsmodels'
loglike plus the normal prior term (finite priors); and, for the hierarchical forms, the
joint log density written out with scipy.stats distributions exactly as a numpyro model
would declare it (Normal coefficients and means, LogNormal scales, Normal or standard
Normal group effects, the LKJ(eta) density (1 - rho^2)^(eta - 1) of a 2x2 correlation,
Normal / Bernoulli-logit / Poisson responses). Our nll leaves constants out, so
differences of log densities between points are compared, to 1e-10 relative.
"""

import math

import numpy as np
import pytest
from scipy import optimize, special, stats

import korvalis as kv
import korvalis._core as core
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
    r = core._test_fit_glm(model, tol=1e-12)
    assert r.converged, r.termination_reason
    return np.array(r.parameters)


@pytest.mark.parametrize("kind", ["linear", "logistic", "poisson"])
def test_wide_prior_without_groups_is_the_plain_glm(kind):
    rng, x, g = design()
    offset = rng.normal(0, 0.3, size=len(g)) if kind == "poisson" else None
    y = responses(kind, rng, x, g, offset)
    kw = dict(offset=offset.tolist()) if kind == "poisson" else {}
    model = build(kind, x, y, coef_prior_sigma=WIDE, **kw)
    res = peer(kind, y, sm.add_constant(x), offset).fit(**({} if kind == "linear" else dict(disp=0, tol=1e-12)))
    np.testing.assert_allclose(fit(model), res.params, rtol=1e-7, atol=1e-9)


@pytest.mark.parametrize("kind", ["linear", "logistic", "poisson"])
@pytest.mark.parametrize("penalize", [False, True])
def test_finite_prior_is_penalised_peer_likelihood(kind, penalize):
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

    best = optimize.minimize(objective, np.zeros(3), jac=gradient, method="BFGS", options=dict(gtol=1e-12))
    np.testing.assert_allclose(fit(model), best.x, rtol=1e-7, atol=1e-8)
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


@pytest.mark.parametrize("kind,kw", HIER)
def test_hierarchical_log_density_differences(kind, kw):
    kw = dict(kw)
    rng, x, g = design(seed=11, n=60, groups=4)
    offset = rng.normal(0, 0.3, size=len(g)) if kw.pop("with_offset", False) else None
    y = responses(kind, rng, x, g, offset)
    extra = dict(offset=offset.tolist()) if offset is not None else {}
    model = build(kind, x, y, group_idx=g.tolist(), **kw, **extra)
    names = model.parameter_names()
    bounds = model.suggested_bounds()
    obs = (kw["obs_sigma_prior_m"], kw["obs_sigma_prior_s"]) if "obs_sigma_prior_m" in kw else None

    def draw():
        par = rng.normal(0, 0.5, size=len(names))
        for i, (lo, hi) in enumerate(bounds):
            if lo == 0.0:
                par[i] = math.exp(par[i])
            elif lo == -1.0:
                par[i] = math.tanh(par[i])
        return par

    pts = [draw() for _ in range(3)]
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
