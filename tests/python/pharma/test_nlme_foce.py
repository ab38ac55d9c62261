"""FOCE/FOCEI engine through the private test hooks: a random-intercept model against
statsmodels MixedLM and scipy's multivariate normal, linear-Gaussian closed forms of the inner
problem, the theophylline data against R's nlme (tests/python/pharma/data/theoph_nlme.R and
its stored output), and the settings' edge cases and input checks."""

import json
import math
import pathlib

import numpy as np
import pytest
import statsmodels.api as sm
from scipy import optimize, stats

import korvalis._core as core
from conftest import run_fresh

if not hasattr(core, "_test_nlme_ri_fit"):
    pytest.skip("needs a test build (KORVALIS_BUILD_TESTS)", allow_module_level=True)

LN_2PI = math.log(2 * math.pi)
SENTINEL = 1.7976931348623157e308
DATA = pathlib.Path(__file__).parent / "data" / "theoph_nlme.json"


@pytest.fixture(scope="module")
def ri_data():
    rng = np.random.default_rng(7)
    ns, per = 30, 6
    b = rng.normal(0.0, 0.5, ns)
    idx = np.repeat(np.arange(ns), per)
    y = 3.0 + b[idx] + rng.normal(0.0, 0.3, ns * per)
    fit = sm.MixedLM(y, np.ones((len(y), 1)), groups=idx).fit(reml=False)
    return idx, y, fit


def marginal_m2ll(y, idx, mu, tau, sigma):
    """-2 log-likelihood of the random-intercept model, subject by subject."""
    total = 0.0
    for s in np.unique(idx):
        ys = y[idx == s]
        n = len(ys)
        cov = sigma**2 * np.eye(n) + tau**2 * np.ones((n, n))
        total += stats.multivariate_normal(mean=np.full(n, mu), cov=cov).logpdf(ys)
    return -2.0 * total


def conditional_modes(y, idx, mu, tau, sigma):
    out = []
    for s in np.unique(idx):
        ys = y[idx == s]
        out.append((ys - mu).sum() / sigma**2 / (len(ys) / sigma**2 + 1.0 / tau**2))
    return out


def test_random_intercept_matches_mixedlm(ri_data):
    idx, y, fit = ri_data
    sigma = math.sqrt(fit.scale)
    r = core._test_nlme_ri_fit([1.0] * len(y), y.tolist(), idx.tolist(), 30, 10.0, 0.3, sigma,
                               {"estimate_sigma": False})
    assert r["converged"]
    assert math.log(r["theta"][0]) == pytest.approx(np.asarray(fit.fe_params)[0], rel=1e-2)
    assert r["omega"][0] ** 2 == pytest.approx(np.asarray(fit.cov_re)[0, 0], rel=1e-2)
    # The fit's objective is the marginal -2 log-likelihood at its estimates.
    m2ll = marginal_m2ll(y, idx, math.log(r["theta"][0]), r["omega"][0], sigma)
    assert r["ofv"] == pytest.approx(m2ll, rel=1e-6)
    # Standard error of mu = ln theta0 is se(theta0) / theta0 (delta method on the log scale).
    etas = [e[0] for e in r["eta"]]
    cs = core._test_nlme_ri_covariance_step([1.0] * len(y), y.tolist(), idx.tolist(), 30, r["theta"][0],
                                            r["omega"][0], sigma, etas)
    assert cs["parameter_names"] == ["theta_0", "omega_sd_0", "sigma_add"]
    assert cs["se"][0] / r["theta"][0] == pytest.approx(np.asarray(fit.bse_fe)[0], rel=0.1)
    assert cs["rse_pct"][0] == pytest.approx(100 * cs["se"][0] / r["theta"][0])
    # Covariance = 2 R^-1 (R is the Hessian of -2 log-likelihood).
    assert np.allclose(cs["covariance"], 2 * np.linalg.inv(cs["r_matrix"]), rtol=1e-10)


def test_random_intercept_with_free_sigma_reaches_the_optimum(ri_data):
    """With the residual scale estimated, the generic iteration settles on a moment estimate of
    sigma at the modes (shrunk residuals, about 8 % low here) and once reported that as converged,
    2.4 above the optimum. The fit must end at MixedLM's maximum-likelihood estimates, where the
    objective is the exact marginal -2 log-likelihood."""
    idx, y, fit = ri_data
    r = core._test_nlme_ri_fit([1.0] * len(y), y.tolist(), idx.tolist(), 30, 10.0, 0.3, 0.5, {})
    assert r["converged"]
    sigma = math.sqrt(fit.scale)
    optimum = marginal_m2ll(y, idx, np.asarray(fit.fe_params)[0], math.sqrt(np.asarray(fit.cov_re)[0, 0]), sigma)
    assert r["ofv"] == pytest.approx(optimum, abs=1e-4)
    assert r["sigma"] == pytest.approx(sigma, rel=1e-3)
    assert r["omega"][0] ** 2 == pytest.approx(np.asarray(fit.cov_re)[0, 0], rel=1e-2)


def test_correlated_intercept_and_slope_match_mixedlm():
    """Random intercept and slope with a full 2x2 Omega and a free residual scale: the generic fit
    ends at MixedLM's maximum-likelihood estimates, its objective -2 times MixedLM's log-likelihood
    (the Laplace form is exact for a model linear in eta)."""
    rng = np.random.default_rng(11)
    ns, per = 40, 6
    t = np.tile(np.linspace(0, 1.5, per), ns)
    idx = np.repeat(np.arange(ns), per)
    b = rng.multivariate_normal([0, 0], [[0.25, 0.06], [0.06, 0.09]], ns)
    y = 1.2 + b[idx, 0] + t * (0.4 + b[idx, 1]) + rng.normal(0, 0.2, ns * per)
    design = np.column_stack([np.ones_like(t), t])
    fit = sm.MixedLM(y, design, groups=idx, exog_re=design).fit(reml=False)
    r = core._test_nlme_rs_fit(t.tolist(), y.tolist(), idx.tolist(), ns, [3.0, 1.5], [[0.2, 0.0], [0.0, 0.2]], 0.5,
                               {})
    assert r["converged"]
    assert r["ofv"] == pytest.approx(-2 * fit.llf, abs=1e-3)
    assert np.log(r["theta"]) == pytest.approx(np.asarray(fit.fe_params), abs=1e-4)
    assert np.array(r["omega_matrix"]) == pytest.approx(np.asarray(fit.cov_re), rel=1e-2)
    assert r["sigma"] ** 2 == pytest.approx(fit.scale, rel=1e-2)


@pytest.mark.parametrize("interaction", [True, False])
def test_ofv_is_minus_two_loglik(ri_data, interaction):
    """FOCE and FOCEI coincide for additive error, and both equal -2 LL of the exact marginal
    (the Laplace form is exact for a model linear in eta), ln(2 pi) terms included."""
    idx, y, _ = ri_data
    theta, tau, sigma = 20.0, 0.4, 0.35
    mu = math.log(theta)
    etas = conditional_modes(y, idx, mu, tau, sigma)
    ofv = core._test_nlme_ri_ofv([1.0] * len(y), y.tolist(), idx.tolist(), 30, theta, tau, sigma, etas, interaction)
    assert ofv == pytest.approx(marginal_m2ll(y, idx, mu, tau, sigma), rel=1e-6)
    # NONMEM's convention drops the constant: sum of r' V^-1 r + ln det V = ofv - N ln(2 pi).
    nonmem = 0.0
    for s in range(30):
        ys = y[idx == s]
        v = sigma**2 * np.eye(len(ys)) + tau**2 * np.ones((len(ys), len(ys)))
        r = ys - mu
        nonmem += r @ np.linalg.solve(v, r) + np.linalg.slogdet(v)[1]
    assert ofv - len(y) * LN_2PI == pytest.approx(nonmem, rel=1e-6)


@pytest.mark.parametrize("coef", [[1.0, 1.0, 1.0], [0.5, 2.0, -1.5, 3.0], [2.0]])
def test_inner_problem_closed_forms(coef):
    """y_j = mu + b_j eta + e_j: the mode is sum b (y - mu) / s^2 over sum b^2 / s^2 + 1 / w^2,
    which is also the inner Hessian."""
    b = np.array(coef)
    y = 2.0 + 0.7 * b + np.linspace(-0.2, 0.3, len(b))
    theta, w, s = math.exp(2.0), 0.6, 0.25
    out = core._test_nlme_ri_inner(b.tolist(), y.tolist(), theta, w, s, 0.3)
    h = (b**2).sum() / s**2 + 1.0 / w**2
    assert out["mode"] == pytest.approx((b * (y - 2.0)).sum() / s**2 / h, abs=1e-9)
    assert out["hessian"] == pytest.approx(h, rel=1e-6)
    resid = y - 2.0 - b * out["mode"]
    objective = 0.5 * (resid**2).sum() / s**2 + len(b) * math.log(s) + 0.5 * out["mode"] ** 2 / w**2
    assert out["objective"] == pytest.approx(objective, rel=1e-12)


@pytest.mark.parametrize("start", [[0.698, -1.43, -1.078], [1.0, 1.0, 1.0], [0.0, 0.0, 0.0]])
def test_inner_mode_from_negative_curvature(start):
    """One-compartment subject whose objective curves down at the first two starts, so Newton's
    direction can point uphill: the search still ends at the conditional mode, scipy's minimum
    of the same objective written here."""
    t = np.array([0.25, 0.5, 1, 2, 3.5, 5, 7, 9, 12, 24])
    y = np.array([9.02, 12.41, 14.77, 13.03, 9.47, 7.27, 4.14, 3.68, 1.45, 0.05])
    x = np.log([2.86, 32.8, 1.63, 0.295, 0.201, 0.479, 0.499])
    theta, sd, sigma = np.exp(x[:3]), np.exp(x[3:6]), np.exp(x[6])

    def objective(eta):
        cl, v, ka = theta * np.exp(eta)
        ke = cl / v
        c = np.fmax(400 * ka / v * np.exp(-ke * t) * -np.expm1(-(ka - ke) * t) / (ka - ke), 1e-30)
        return (math.log(sigma) + 0.5 * (y - c) ** 2 / sigma**2).sum() + 0.5 * ((eta / sd) ** 2).sum()

    mode = optimize.minimize(objective, np.zeros(3), method="BFGS", options={"gtol": 1e-9})
    out = core._test_nlme_nested_ofv(t.tolist(), y.tolist(), [0] * 10, 1, [400.0], 1.0, "additive", 1.0, 0.0,
                                     x.tolist(), [start], 20, False)
    assert np.allclose(out["eta"][0], mode.x, atol=1e-5)
    assert objective(np.array(out["eta"][0])) == pytest.approx(mode.fun, abs=1e-9)


@pytest.fixture(scope="module")
def theoph():
    d = json.loads(DATA.read_text())
    subj = np.array(d["subject"], dtype=int)
    ids = sorted(set(subj.tolist()))
    idx = [ids.index(s) for s in subj.tolist()]
    doses = [d["dose_total"][subj.tolist().index(s)] for s in ids]
    return d, idx, doses


def fit_theoph(theoph, config, theta=(3.0, 30.0, 1.5), omega=None):
    d, idx, doses = theoph
    omega = omega if omega is not None else np.diag([0.09, 0.09, 0.09]).tolist()
    return core._test_nlme_fit_1cpt(d["time"], d["conc"], idx, 12, doses, 1.0, "additive", 1.0, 0.0, list(theta),
                                    omega, config)


def test_theophylline_matches_nlme(theoph):
    d = theoph[0]
    r = fit_theoph(theoph, {"diagonal_omega": True})
    assert r["converged"]
    cl, v, ka = r["theta"]
    ref = np.exp(d["ln_theta"])
    assert cl == pytest.approx(ref[0], rel=0.05)
    assert v == pytest.approx(ref[1], rel=0.05)
    assert ka == pytest.approx(ref[2], rel=0.15)
    assert r["sigma"] == pytest.approx(d["sigma"], rel=0.10)
    # FOCEI's Laplace -2LL and nlme's linearised -2LL of the same model agree closely.
    assert r["ofv"] == pytest.approx(-2 * d["loglik"], abs=5.0)
    assert np.allclose(r["correlation"], np.eye(3))
    cs = r["covariance_step"]
    assert cs is not None
    assert cs["parameter_names"] == ["theta_0", "theta_1", "theta_2", "omega_sd_0", "omega_sd_1", "omega_sd_2",
                                     "sigma_add"]
    # SE of ln CL and ln V: rse_pct / 100 against nlme's standard errors.
    for k in (0, 1):
        assert cs["rse_pct"][k] / 100 == pytest.approx(d["se_ln_theta"][k], rel=0.30)
    assert all(se > 0 for se in cs["se"])


@pytest.fixture(scope="module")
def theoph_optimum(theoph):
    """scipy's Nelder-Mead on the nested Laplace objective through the hook, started from nlme's
    estimates: the minimum of the objective the fit reports, found without the fit."""
    d, idx, doses = theoph
    args = (d["time"], d["conc"], idx, 12, doses, 1.0, "additive", 1.0, 0.0)
    cache = {"eta": [[0.0] * 3] * 12}

    def nested(x):
        out = core._test_nlme_nested_ofv(*args, list(x), cache["eta"], 20, False)
        cache["eta"] = out["eta"]
        return out["ofv"]

    x0 = np.array(d["ln_theta"] + list(np.log(d["omega_sd"])) + [math.log(d["sigma"])])
    return optimize.minimize(nested, x0, method="Nelder-Mead",
                             options={"xatol": 1e-6, "fatol": 1e-7, "maxfev": 5000, "adaptive": True})


def test_theophylline_converged_fit_is_at_the_optimum(theoph, theoph_optimum):
    """A fit that says converged sits at the minimum of its objective. The objective is noisy at
    about 1e-5 (its inner Hessians are second differences), so a stopping rule on the change of
    the objective once ended 0.11 above the optimum."""
    r = fit_theoph(theoph, {"diagonal_omega": True})
    assert r["converged"]
    assert r["ofv"] == pytest.approx(theoph_optimum.fun, abs=1e-3)
    x_fit = np.log(r["theta"] + r["omega"] + [r["sigma"]])
    assert np.allclose(x_fit, theoph_optimum.x, atol=2e-3)
    # Held variances stay where they are held, and the fit still ends at an optimum.
    held = fit_theoph(theoph, {"diagonal_omega": True, "omega_fixed": [False, False, True]})
    assert held["converged"] and held["omega"][2] == pytest.approx(0.3, rel=1e-12)


def test_settled_first_phase_is_no_optimum(theoph, theoph_optimum):
    """The EM-style first phase settles above the optimum (about 4 above it when its steps were
    not refused; an update that raises the objective now ends it, 0.2 above); at iteration 20 its
    OFV moved by 0.025. With tol 0.03 that settling once ended the fit as converged."""
    short = fit_theoph(theoph, {"diagonal_omega": True, "max_outer_iter": 20, "tol": 0.03})
    assert short["ofv"] > theoph_optimum.fun + 0.1
    assert short["converged"] is False
    full = fit_theoph(theoph, {"diagonal_omega": True, "tol": 0.03})
    assert full["converged"]
    assert full["ofv"] == pytest.approx(theoph_optimum.fun, abs=0.03)


def test_foce_fit_is_at_the_optimum_of_its_own_objective():
    """FOCE (interaction off) with proportional error reports the FOCE objective, so its Newton
    phase must minimise that one: at FOCEI's optimum the FOCE objective is about 0.009 higher.
    Oracle: scipy's Nelder-Mead on the FOCE nested objective through the hook."""
    rng = np.random.default_rng(5)
    ns, times = 40, np.array([0.5, 1, 2, 4, 6, 8, 12, 24.0])
    eta = rng.normal(0, [0.3, 0.2, 0.4], (ns, 3))
    cl, v, ka = (np.array([2.8, 32.0, 1.6]) * np.exp(eta)).T
    ke = (cl / v)[:, None]
    c = 320.0 * (ka / v)[:, None] * np.exp(-ke * times) * -np.expm1(-(ka[:, None] - ke) * times) / (ka[:, None] - ke)
    y = (c * (1 + rng.normal(0, 0.15, c.shape))).ravel()
    args = (np.tile(times, ns).tolist(), y.tolist(), np.repeat(np.arange(ns), len(times)).tolist(), ns, [320.0] * ns,
            1.0, "proportional", 0.3, 0.0)
    r = core._test_nlme_fit_1cpt(*args, [3.0, 30.0, 1.5], np.diag([0.09] * 3).tolist(),
                                 {"diagonal_omega": True, "interaction": False})
    assert r["converged"]
    cache = {"eta": r["eta"]}

    def foce(x):
        out = core._test_nlme_nested_ofv(*args, list(x), cache["eta"], 20, False, False)
        cache["eta"] = out["eta"]
        return out["ofv"]

    x_fit = np.log(r["theta"] + r["omega"] + [r["sigma"]])
    best = optimize.minimize(foce, x_fit + 0.05, method="Nelder-Mead",
                             options={"xatol": 1e-6, "fatol": 1e-7, "maxfev": 4000, "adaptive": True})
    assert r["ofv"] == pytest.approx(best.fun, abs=1e-3)


def _flip_flop_population():
    """16 subjects of a one-compartment oral model whose absorption (ka 0.05) is slower than its
    elimination (CL / V = 0.1), each rate with a 30 % random effect: about half the subjects have
    ka and CL / V within a factor 2 of each other."""
    rng = np.random.default_rng(4)
    t = np.array([0.5, 1, 2, 4, 6, 8, 12, 24, 36, 48, 72, 96.0])
    times, y, idx = [], [], []
    for i in range(16):
        cl, v, ka = np.array([2.0, 20.0, 0.05]) * np.exp(rng.normal(0, 0.3, 3))
        k = cl / v
        c = 100 * ka / (v * (ka - k)) * (np.exp(-k * t) - np.exp(-ka * t)) * (1 + 0.1 * rng.normal(size=t.size))
        times += t.tolist()
        y += c.tolist()
        idx += [i] * t.size
    return times, y, idx


@pytest.mark.parametrize("method", ["foce", "focei"])
def test_flip_flop_subjects_take_the_better_of_their_two_modes(method):
    """The curve of (CL, V, ka) is the curve of (CL, CL / ka, CL / V): every subject has a mode
    on each side of ka = CL / V, and they differ only in their prior terms. From these starts
    one subject's effects stayed on the side they started on, 6.3 in eta' Omega^-1 eta against
    0.84 at its mirror, and the fits said converged at OFVs of -520.34 and -519.28, 9 and 10 above
    the optimum that the other starts reach (-529.361, at either of the two flip-flop modes of
    the population). At the end every subject's mode is the better of the two."""
    times, y, idx = _flip_flop_population()
    kw = dict(model="1cpt_oral", method=method, doses=[100.0] * 16, error_model="proportional", sigma=0.1,
              omega_init=[0.3] * 3)
    best = min(core.nlme_foce(times, y, idx, 16, theta_init=list(s), **kw)["ofv"]
               for s in [(1.0, 10.0, 1.0), (2.0, 20.0, 0.05), (2.0, 40.0, 0.1), (10.0, 100.0, 0.01)])
    for start in [(5.0, 50.0, 0.02), (1.0, 30.0, 0.2)]:
        r = core.nlme_foce(times, y, idx, 16, theta_init=list(start), **kw)
        assert r["converged"]
        assert r["ofv"] == pytest.approx(best, abs=1e-3)
        theta, inv = np.array(r["theta"]), np.linalg.inv(np.array(r["omega_matrix"]))
        for i, eta in enumerate(np.array(r["eta"])):
            cl, v, ka = theta * np.exp(eta)
            mirror = np.log(np.array([cl, cl / ka, cl / v]) / theta)
            t = np.array(times)[np.array(idx) == i]
            curve = []
            for c, w, a in (theta * np.exp(eta), theta * np.exp(mirror)):
                curve.append(100 * a / (w * (a - c / w)) * (np.exp(-c / w * t) - np.exp(-a * t)))
            np.testing.assert_allclose(curve[0], curve[1], rtol=1e-9)
            assert eta @ inv @ eta <= mirror @ inv @ mirror + 1e-9, i


def test_fit_does_not_depend_on_thread_count():
    """Subjects run on the pool; their terms are summed in subject order."""
    code = f"""
        import json, numpy as np, korvalis._core as core
        d = json.load(open({str(DATA)!r}))
        subj = d["subject"]; ids = sorted(set(subj)); idx = [ids.index(s) for s in subj]
        doses = [d["dose_total"][subj.index(s)] for s in ids]
        r = core._test_nlme_fit_1cpt(d["time"], d["conc"], idx, 12, doses, 1.0, "additive", 1.0, 0.0,
                                     [3.0, 30.0, 1.5], np.diag([0.09] * 3).tolist(), {{"diagonal_omega": True}})
        print(*[x.hex() for x in [r["ofv"], *r["theta"], *r["covariance_step"]["se"]]])
    """
    assert run_fresh(code, KORVALIS_NUM_THREADS="1") == run_fresh(code, KORVALIS_NUM_THREADS="4")


def test_max_outer_iter_zero_and_one(theoph):
    # No iteration reported the start with an OFV of the largest double.
    with pytest.raises(ValueError, match=r"^Validation error: max_outer_iter must be >= 1, got 0$"):
        fit_theoph(theoph, {"max_outer_iter": 0})
    r1 = fit_theoph(theoph, {"max_outer_iter": 1})
    assert (r1["n_iter"], r1["converged"]) == (1, False)
    assert r1["ofv"] < SENTINEL and r1["theta"] != [3.0, 30.0, 1.5]
    # Damping 0 in the first iteration: the candidate is taken whole; 0 and 0.035 both run.
    r20 = fit_theoph(theoph, {"max_outer_iter": 20, "omega_damping": 0.0})
    assert r20["n_iter"] <= 20
    assert fit_theoph(theoph, {"max_outer_iter": 5, "omega_damping": 0.035})["n_iter"] <= 5


def test_generic_max_outer_iter(ri_data):
    idx, y, fit = ri_data
    args = ([1.0] * len(y), y.tolist(), idx.tolist(), 30, 10.0, 0.3, 0.3)
    with pytest.raises(ValueError, match=r"max_outer_iter must be >= 1, got 0$"):
        core._test_nlme_ri_fit(*args, {"max_outer_iter": 0})
    r1 = core._test_nlme_ri_fit(*args, {"max_outer_iter": 1})
    assert (r1["n_iter"], r1["converged"]) == (1, False)
    assert r1["theta"][0] != 10.0
    assert r1["covariance_step"] is None
    assert r1["sigma_init"] == 0.3 and r1["sigma"] != 0.3


def test_fixed_and_diagonal_omega(theoph):
    start = [[0.09, 0.01, 0.0], [0.01, 0.04, 0.0], [0.0, 0.0, 0.25]]
    r = fit_theoph(theoph, {"omega_fixed": [False, True, False], "max_outer_iter": 30}, omega=start)
    m = np.array(r["omega_matrix"])
    assert m[1, 1] == pytest.approx(0.04, rel=1e-12)
    assert m[0, 1] == m[1, 0] == m[1, 2] == 0.0
    # The variance is held, not the effects: each subject keeps its mode.
    assert np.std([e[1] for e in r["eta"]]) > 0.01
    r = fit_theoph(theoph, {"diagonal_omega": True, "max_outer_iter": 10}, omega=start)
    assert np.array_equal(np.array(r["correlation"]), np.eye(3))


def test_phase_b_at_sentinel_is_not_converged(theoph):
    """ln CL = 25 is outside the nested objective's box: every evaluation is the sentinel, the
    gradient is 0, and that is no optimum."""
    r = fit_theoph(theoph, {"omega_fixed": [True, True, True], "max_outer_iter": 22, "tol": 0.0, "rel_tol": 0.0},
                   theta=(math.exp(25.0), 30.0, 1.5))
    assert r["converged"] is False
    assert r["n_iter"] == 21


def test_every_observation_censored_is_not_converged(theoph):
    """An LLOQ above every Theoph concentration: the likelihood is a plateau wherever the
    predictions fall far below it, with no optimum, and FOCE(I) said converged on it (at CL 2.8,
    V 34), the generic road (two compartments) and SAEM with an LLOQ of 10^6 too. With 98
    of the 132 observations quantified the fit converges near nlme's optimum."""
    d, idx, doses = theoph
    top = max(d["conc"])
    kw = dict(doses=doses, error_model="additive", sigma=0.7, theta_init=[2.8, 32.0, 1.5], omega_init=[0.3] * 3)
    for method in ("focei", "foce"):
        r = core.nlme_foce(d["time"], d["conc"], idx, 12, method=method, lloq=top * 1.01, **kw)
        assert r["converged"] is False, (method, r["theta"])
    two = dict(kw, theta_init=[2.8, 32.0, 2.0, 40.0, 1.5], omega_init=[0.3] * 5)
    r = core.nlme_foce(d["time"], d["conc"], idx, 12, model="2cpt_oral", lloq=top * 1.01, **two)
    assert r["converged"] is False, r["theta"]
    r = core.nlme_saem(d["time"], d["conc"], idx, 12, lloq=1e6, **kw)
    assert r["converged"] is False, r["theta"]
    r = core.nlme_foce(d["time"], d["conc"], idx, 12, lloq=3.0, **kw)
    assert r["converged"] and np.allclose(r["theta"], np.exp(d["ln_theta"]), rtol=0.1), r["theta"]


@pytest.mark.parametrize(
    "change, message",
    [
        ({"theta": [3.0, 30.0]}, "theta_init must have 3 elements"),
        ({"omega": [[0.09, 0.0], [0.0, 0.09]]}, "omega must be 3×3"),
        ({"doses": [320.0] * 11}, "doses length 11 != n_subjects 12"),
        ({"times": [1.0]}, "times/y/subject_idx length mismatch"),
        ({"sigma": 0.0}, "sigma must be finite and > 0"),
        ({"config": {"lloq": -3.0}}, "config.lloq must be finite and >= 0"),
        ({"subject": 12}, "subject_idx[5] = 12 is not below n_subjects 12"),
        ({"y_nan": 3}, "y[3] must be finite, got NaN"),
        ({"f": 0.0}, "F must be finite and > 0, got 0"),
    ],
)
def test_input_checks(theoph, change, message):
    d, idx, doses = theoph
    times, y, idx = list(d["time"]), list(d["conc"]), list(idx)
    theta = change.get("theta", [3.0, 30.0, 1.5])
    omega = change.get("omega", np.diag([0.09] * 3).tolist())
    if "times" in change:
        times = times[:-1]
    if "subject" in change:
        idx[5] = change["subject"]
    if "y_nan" in change:
        y[change["y_nan"]] = float("nan")
    with pytest.raises(ValueError, match="^Validation error: " + message.replace("[", r"\[").replace("]", r"\]")):
        core._test_nlme_fit_1cpt(times, y, idx, 12, change.get("doses", doses), change.get("f", 1.0), "additive",
                                 change.get("sigma", 1.0), 0.0, theta, omega, change.get("config", {}))


def test_generic_refuses_bad_subject_index(ri_data):
    idx, y, _ = ri_data
    bad = idx.tolist()
    bad[0] = 30
    with pytest.raises(ValueError, match=r"subject_idx\[0\] = 30 is not below n_subjects 30"):
        core._test_nlme_ri_fit([1.0] * len(y), y.tolist(), bad, 30, 10.0, 0.3, 0.3, {})
    with pytest.raises(ValueError, match="config.lloq must be finite and >= 0"):
        core._test_nlme_ri_fit([1.0] * len(y), y.tolist(), idx.tolist(), 30, 10.0, 0.3, 0.3, {"lloq": -3.0})
    r = core._test_nlme_ri_fit([1.0] * len(y), y.tolist(), idx.tolist(), 30, 10.0, 0.3, 0.3,
                               {"lloq": 0.0, "max_outer_iter": 2})
    assert r["n_iter"] == 2
