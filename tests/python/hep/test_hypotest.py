"""Asymptotic q-tilde CLs, upper limits and the profile scan against pyhf.

pyhf runs on the numpy backend with scipy at a tight tolerance, so that the comparison
measures our fits and formulae and not pyhf's stopping point."""
import json
import math
import re
import warnings

import numpy as np
import pytest

import korvalis._core as core
from conftest import pyhf_first_reached, run_limited

pyhf = pytest.importorskip("pyhf")

from test_fit import VALIDATION, VALIDATION_INPUTS, needs_validation, validation_workspace  # noqa: E402


def simple_ws(signal, bkg, bkg_unc, observed):
    return {
        "channels": [{"name": "singlechannel", "samples": [
            {"name": "signal", "data": signal, "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "background", "data": bkg,
             "modifiers": [{"name": "uncorr_bkguncrt", "type": "shapesys", "data": bkg_unc}]},
        ]}],
        "observations": [{"name": "singlechannel", "data": observed}],
        "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": []}}],
        "version": "1.0.0",
    }


SIMPLE = {
    "one_bin": simple_ws([5.0], [50.0], [7.0], [52.0]),
    "two_bin": simple_ws([12.0, 11.0], [50.0, 52.0], [3.0, 7.0], [51.0, 48.0]),
    "excess": simple_ws([10.0, 4.0], [40.0, 30.0], [4.0, 2.0], [55.0, 33.0]),
}


def pyhf_model(ws_dict):
    pyhf.set_backend("numpy", pyhf.optimize.scipy_optimizer(tolerance=1e-12))
    ws = pyhf.Workspace(ws_dict)
    model = ws.model(modifier_settings={"normsys": {"interpcode": "code4"}, "histosys": {"interpcode": "code4p"}})
    return model, ws.data(model)


def both(ws_dict):
    return core.HistFactoryModel.from_workspace(json.dumps(ws_dict)), *pyhf_model(ws_dict)


def cases():
    out = [pytest.param(ws, id=name) for name, ws in SIMPLE.items()]
    for name in ("1bin_example1.json", "2bin_histosys.json", "1bin_normsys.json", "2bin_2channel_couplednorm.json",
                 "2bin_statex.json", "2bin_2channel_coupledhisto.json"):
        out.append(pytest.param(name, id=name))
    return out


def resolve(case):
    if isinstance(case, str):
        needs_validation()
        return validation_workspace(case)
    return case


def consistent_pyhf(mus, pdata, pmodel):
    """pyhf's q-tilde and CLs at each of mus where pyhf's free fit from its own start stops in
    a basin that is no lowest one (the coupled-HistoSys model: 2 NLL 30.800 at mu = 0.636
    against 29.331 at mu = 0.427): pyhf's free fit run from starts along the POI as well,
    the lowest standing, and CLs from pyhf's asymptotic distributions with those q (its
    conditional fits, which are right there). None where pyhf's own free fit is the lowest."""
    pyhf.set_backend("numpy", pyhf.optimize.scipy_optimizer(tolerance=1e-12))
    poi = pmodel.config.poi_index
    best, free = pyhf.infer.mle.fit(pdata, pmodel, return_fitted_val=True)
    free, mu_hat, lowered = float(free), float(best[poi]), False
    lo, hi = pmodel.config.suggested_bounds()[poi]
    for mu0 in np.linspace(lo, min(hi, lo + 5.0), 11):
        init = list(pmodel.config.suggested_init())
        init[poi] = float(mu0)
        again, value = pyhf.infer.mle.fit(pdata, pmodel, init_pars=init, return_fitted_val=True)
        if float(value) < free - 1e-9:
            free, mu_hat, lowered = float(value), float(again[poi]), True
    if not lowered:
        return None
    out = {}
    calc = pyhf.infer.calculators.AsymptoticCalculator(pdata, pmodel, test_stat="qtilde")
    for mu in mus:
        cond = float(pyhf.infer.mle.fixed_poi_fit(mu, pdata, pmodel, return_fitted_val=True)[1])
        q = 0.0 if mu_hat > mu else max(cond - free, 0.0)
        calc.teststatistic(mu)
        sqrt_qa = calc.sqrtqmuA_v
        stat = math.sqrt(q) - sqrt_qa if math.sqrt(q) <= sqrt_qa else (q - sqrt_qa ** 2) / (2 * sqrt_qa)
        sb, b = calc.distributions(mu)
        out[mu] = (q, float(calc.pvalues(stat, sb, b)[2]))
    return out


# pyhf fits with scipy's optimiser, or with MINUIT's where scipy's fails (pyhf_first_reached).
@pytest.mark.parametrize("case", cases())
def test_hypotest_matches_pyhf(case, oracle):
    model, pmodel, pdata = both(resolve(case))
    for mu in (0.5, 1.0, 2.0):
        name, (cls_obs, band) = pyhf_first_reached(
            lambda: pyhf.infer.hypotest(mu, pdata, pmodel, test_stat="qtilde", return_expected_set=True), 1e-12)
        oracle.record(name)
        ours, tails = core.hypotest(mu, model, return_tail_probs=True)
        # On the coupled-HistoSys model pyhf's free fit stops at 2 NLL 30.800 (mu = 0.636),
        # above its own conditional fit at mu = 0.5 (29.374): the free minimum is 29.331 at
        # mu = 0.427 (CLs(0.5) 0.4933 against pyhf's clipped 0.5612, CLs(1) 0.1140 against 0.2119).
        if name == "pyhf+scipy" and (consistent := consistent_pyhf([mu], pdata, pmodel)) is not None:
            cls_obs = consistent[mu][1]
        assert ours == pytest.approx(float(cls_obs), abs=1e-5), name
        assert tails[0] / tails[1] == pytest.approx(ours, abs=1e-12)
        curve = core.cls_curve(model, [mu, mu + 1.0])
        assert curve["points"][0]["cls"] == ours
        assert curve["points"][0]["expected"] == pytest.approx([float(b) for b in band], abs=1e-5)


# pyhf's scan at a tight tolerance is slow: a few models cover the simple and the
# constrained shapes.
@pytest.mark.parametrize("case", [c for c in cases() if c.id in ("two_bin", "excess", "2bin_histosys.json",
                                                                  "2bin_2channel_couplednorm.json",
                                                                  "2bin_2channel_coupledhisto.json")])
def test_upper_limits_scan_matches_pyhf(case, oracle):
    model, pmodel, pdata = both(resolve(case))
    scan = np.linspace(0.0, 5.0, 11)
    name, (obs, exp) = pyhf_first_reached(
        lambda: pyhf.infer.intervals.upper_limits.upper_limit(pdata, pmodel, scan, level=0.05), 1e-12)
    oracle.record(name)
    ours_obs, ours_exp = core.upper_limits(model, list(scan))
    if name == "pyhf+scipy" and (consistent := consistent_pyhf(list(scan), pdata, pmodel)) is not None:
        # pyhf's free fit in a basin that is no lowest one: the limit of the CLs curve with
        # the lowest free minimum (coupled HistoSys: 1.3676 against pyhf's 1.5850).
        obs = np.interp(0.05, [consistent[mu][1] for mu in scan][::-1], scan[::-1])
    assert ours_obs == pytest.approx(float(obs), rel=1e-4), name
    assert ours_exp == pytest.approx([float(e) for e in exp], rel=1e-4)


def coupled_histosys_models():
    """The coupled-HistoSys validation model (one HistoSys shared by three samples, both of
    its variations below the nominal in one bin) from the JSON data and from the two XML
    exports that hold it; at a fixed POI each has one free parameter."""
    out = [pytest.param(("json", "2bin_2channel_coupledhisto.json"), id="2bin_2channel_coupledhisto.json")]
    out += [pytest.param(("xml", name), id=name) for name in ("multichan_coupledhistosys_histfactory",
                                                              "xmlimport_input2")]
    return out


def load_coupled(kind, name, tmp_path):
    needs_validation()
    if kind == "json":
        return both(validation_workspace(name))
    folder = VALIDATION / name
    if not (folder / "config" / "example.xml").is_file():
        pytest.skip("%s is not among the validation fixtures" % name)
    # Our reader takes the paths of the combination file from the export's top folder.
    for entry in folder.iterdir():
        (tmp_path / entry.name).symlink_to(entry)
    staged = tmp_path / "_combination.xml"
    staged.write_bytes((folder / "config" / "example.xml").read_bytes())
    pyhf.set_backend("numpy", pyhf.optimize.scipy_optimizer(tolerance=1e-12))
    from pyhf import readxml

    ws = pyhf.Workspace(readxml.parse(str(staged), str(tmp_path)))
    pmodel = ws.model(modifier_settings={"normsys": {"interpcode": "code4"}, "histosys": {"interpcode": "code4p"}})
    return core.from_histfactory(str(staged)), pmodel, ws.data(pmodel)


@pytest.mark.parametrize("which", coupled_histosys_models())
def test_one_free_parameter_at_a_fixed_poi_follows_its_slope(which, tmp_path):
    # The conditional fits had one free parameter and went through a one-dimensional search
    # that bracketed by the values one scale to either side of the start: at mu = 1.5 it
    # ended at alpha = 0.742 (2 NLL 37.516, converged) where pyhf reaches 33.419 at
    # alpha = -0.626, downhill of the start's slope; CLs(1.5) was 0.00513 against 0.0590 and
    # upper_limit 1.1897 against 1.5429.
    model, pmodel, pdata = load_coupled(*which, tmp_path)
    poi = model.poi_index()
    mu = 1.5
    pinned, twice = pyhf.infer.mle.fixed_poi_fit(mu, pdata, pmodel, return_fitted_val=True)
    init, bounds = list(model.suggested_init()), list(model.suggested_bounds())
    init[poi], bounds[poi] = mu, (mu, mu)
    ours = core.MaximumLikelihoodEstimator().fit_minimum(model, init_pars=init, bounds=bounds)
    assert ours.converged, ours.message
    assert 2.0 * ours.nll == pytest.approx(float(twice), abs=1e-6)
    alpha = [i for i, n in enumerate(model.parameter_names()) if n.endswith("coupled_histosys")][0]
    palpha = pmodel.config.par_slice("coupled_histosys").start
    assert ours.parameters[alpha] == pytest.approx(float(pinned[palpha]), abs=1e-4)


def coupled_point(pmodel, mu, alpha):
    """pyhf's parameters at (mu, alpha) of the coupled-HistoSys model, the others (the
    exports' luminosity, held constant) at their start."""
    p = np.array(pmodel.config.suggested_init(), dtype=float)
    p[pmodel.config.poi_index] = mu
    p[pmodel.config.par_slice("coupled_histosys").start] = alpha
    return p


def brute_force_profile(pmodel, data, mus, polish=True):
    """The profile of the coupled-HistoSys model (free: mu and the shared alpha) at each of
    mus, from pyhf's NLL on a dense grid of alpha (step 0.005 over [-3, 3]), each grid
    minimum polished by scipy's bounded scalar search: (values, alphas). pyhf's free fit is
    no oracle here: from its start it stops in the basin of alpha < 0."""
    from scipy.optimize import minimize_scalar

    alphas = np.linspace(-3.0, 3.0, 1201)
    grid = np.array([coupled_point(pmodel, mu, a) for mu in mus for a in alphas])
    batched = pyhf.Model(pmodel.spec, batch_size=len(grid), poi_name=pmodel.config.poi_name,
                         modifier_settings={"normsys": {"interpcode": "code4"},
                                            "histosys": {"interpcode": "code4p"}})
    values = -np.asarray(batched.logpdf(grid, data)).reshape(len(mus), len(alphas))
    step = alphas[1] - alphas[0]
    profile, at = [], []
    for i, mu in enumerate(mus):
        k = int(np.nanargmin(values[i]))
        profile.append(values[i, k])
        at.append(alphas[k])
        if polish:
            r = minimize_scalar(lambda a: -float(pmodel.logpdf(coupled_point(pmodel, mu, a), data)[0]),
                                bounds=(alphas[k] - step, alphas[k] + step), method="bounded",
                                options={"xatol": 1e-10})
            if r.fun < profile[-1]:
                profile[-1], at[-1] = r.fun, r.x
    return np.array(profile), np.array(at)


def brute_force_minimum(pmodel, data):
    """The global minimum (nll, mu) of the model in the box: the lowest point of the grid
    (mu in steps of 0.02 over [0, 3]), polished by Nelder-Mead over (mu, alpha)."""
    from scipy.optimize import minimize

    mus = np.linspace(0.0, 3.0, 151)
    profile, at = brute_force_profile(pmodel, data, mus, polish=False)
    k = int(np.argmin(profile))
    r = minimize(lambda p: -float(pmodel.logpdf(coupled_point(pmodel, max(p[0], 0.0), p[1]), data)[0]),
                 [mus[k], at[k]], method="Nelder-Mead",
                 options={"xatol": 1e-10, "fatol": 1e-13, "maxiter": 4000})
    assert r.fun <= profile[k]
    return (r.fun, max(r.x[0], 0.0))


def brute_force_cls(pmodel, pdata):
    """CLs (q-tilde, asymptotic) as a function of the POI values, from the brute-force minima
    of the observed and the Asimov data (the latter expected at the conditional minimum at
    mu = 0, its constraint centred there), by the tail formulas of Cowan, Cranmer, Gross and
    Vitells; and the observed free minimum (nll, mu)."""
    from scipy.stats import norm

    nll_hat, mu_hat = brute_force_minimum(pmodel, pdata)
    _, (alpha0,) = brute_force_profile(pmodel, pdata, [0.0])
    asimov = np.asarray(pmodel.expected_data(coupled_point(pmodel, 0.0, alpha0)))
    nll_hat_a, mu_hat_a = brute_force_minimum(pmodel, asimov)

    def cls(mus):
        obs, _ = brute_force_profile(pmodel, pdata, mus)
        asi, _ = brute_force_profile(pmodel, asimov, mus)
        out = []
        for mu, fo, fa in zip(mus, obs, asi):
            q = 0.0 if mu_hat > mu else max(2.0 * (fo - nll_hat), 0.0)
            qa = 0.0 if mu_hat_a > mu else max(2.0 * (fa - nll_hat_a), 0.0)
            s, a = math.sqrt(q), math.sqrt(qa)
            t = s - a if q <= qa else (q - qa) / (2.0 * a)
            out.append(norm.sf(a + t) / norm.sf(t))
        return np.array(out)

    return cls, (nll_hat, mu_hat)


@pytest.mark.parametrize("which", coupled_histosys_models())
def test_free_fit_is_the_lowest_basin_along_the_poi(which, tmp_path):
    # The free fit stayed in the basin of its start (2 NLL 30.800 at mu = 0.636, alpha =
    # -0.303, as pyhf's does), while the minimum is 29.331 at mu = 0.427, alpha = 0.414. It
    # was lowered only where a call happened to run a conditional fit below it, so the
    # answer hung on the call: hypotest(1.5) 0.0590 and the bisection limit 1.5424 with the
    # local free fit, hypotest(0.5) and the 11-point scan (1.3676) with the global one.
    model, pmodel, pdata = load_coupled(*which, tmp_path)
    # The oracle's NLL is ours: the same values to 1e-12 where every yield is positive (pyhf's
    # is NaN beyond, where a variation takes a yield below 0; the grids skip those points).
    alpha = [i for i, n in enumerate(model.parameter_names()) if n.endswith("coupled_histosys")][0]
    rng = np.random.default_rng(5)
    for mu, a in zip(rng.uniform(0.0, 3.0, 40), rng.uniform(-1.5, 1.5, 40)):
        ours = list(model.suggested_init())
        ours[model.poi_index()], ours[alpha] = mu, a
        theirs = -float(pmodel.logpdf(coupled_point(pmodel, mu, a), pdata)[0])
        assert model.nll(ours) == pytest.approx(theirs, rel=1e-12, abs=1e-12)
    mus = [0.5, 1.0, 1.5, 2.0]
    cls_at, (nll_hat, mu_hat) = brute_force_cls(pmodel, pdata)
    for fit in (core.MaximumLikelihoodEstimator().fit_minimum(model), core.fit(model)):
        assert 2.0 * fit.nll == pytest.approx(2.0 * nll_hat, abs=1e-7)
        assert fit.parameters[model.poi_index()] == pytest.approx(mu_hat, abs=1e-4)
    assert core.profile_scan(model, [1.0])["nll_hat"] == pytest.approx(nll_hat, abs=1e-8)
    for mu, expected in zip(mus, cls_at(mus)):
        assert core.hypotest(mu, model) == pytest.approx(expected, abs=1e-6), mu

    limit = core.upper_limit(model, rtol=1e-8)
    root, _ = core.upper_limit(model, method="root", rtol=1e-8)
    assert root == pytest.approx(limit, rel=1e-6)
    assert cls_at([limit])[0] == pytest.approx(0.05, abs=1e-6)
    # A scan's limit is the crossing of its straight segments: on a fine scan beside the
    # limit it meets the bisection's; on the coarse one it is the brute-force curve's.
    fine = list(np.linspace(limit - 0.02, limit + 0.02, 5))
    with pytest.warns(RuntimeWarning, match="expected"):  # the expected band lies off this scan
        assert core.upper_limits(model, fine)[0] == pytest.approx(limit, rel=1e-5)
    coarse = list(np.linspace(0.0, 5.0, 11))
    curve = cls_at(coarse)
    assert core.upper_limits(model, coarse)[0] == pytest.approx(np.interp(0.05, curve[::-1], coarse[::-1]),
                                                                rel=1e-5)


def brute_force_toys(pmodel, aux, toys, mu_test):
    """For each toy (its main counts, the auxiliary data `aux` kept) of the coupled-HistoSys
    model: the free minimum (nll, mu) and q-tilde at mu_test, from pyhf's NLL on the grid of
    brute_force_minimum (the expected counts and the constraint term do not depend on the
    data: pyhf gives them once for the whole grid), each lowest grid point polished by
    Nelder-Mead (free) and by a bounded scalar search (at mu_test)."""
    from scipy.optimize import minimize, minimize_scalar
    from scipy.special import gammaln

    mus, alphas = np.linspace(0.0, 3.0, 151), np.linspace(-3.0, 3.0, 1201)
    row = int(np.argmin(np.abs(mus - mu_test)))
    assert mus[row] == pytest.approx(mu_test, abs=1e-12)
    grid = np.array([coupled_point(pmodel, mu, a) for mu in mus for a in alphas])
    batched = pyhf.Model(pmodel.spec, batch_size=len(grid), poi_name=pmodel.config.poi_name,
                         modifier_settings={"normsys": {"interpcode": "code4"},
                                            "histosys": {"interpcode": "code4p"}})
    lam = np.asarray(batched.expected_actualdata(grid))
    constraint = np.asarray(batched.constraint_logpdf(np.asarray(aux), grid))
    step = alphas[1] - alphas[0]
    out = []
    for counts in toys:
        n = np.asarray(counts, dtype=float)
        data = np.concatenate([n, aux])
        with np.errstate(invalid="ignore", divide="ignore"):
            values = -(np.sum(n * np.log(lam) - lam - gammaln(n + 1.0), axis=1) + constraint)
        values = values.reshape(len(mus), len(alphas))

        def nll(mu, a):
            return -float(pmodel.logpdf(coupled_point(pmodel, mu, a), data)[0])

        i, k = np.unravel_index(np.nanargmin(values), values.shape)
        free = minimize(lambda p: nll(max(p[0], 0.0), p[1]), [mus[i], alphas[k]], method="Nelder-Mead",
                        options={"xatol": 1e-10, "fatol": 1e-13, "maxiter": 4000})
        nll_hat, mu_hat = (free.fun, max(free.x[0], 0.0)) if free.fun < values[i, k] else (values[i, k], mus[i])
        k = int(np.nanargmin(values[row]))
        at = minimize_scalar(lambda a: nll(mu_test, a), bounds=(alphas[k] - step, alphas[k] + step),
                             method="bounded", options={"xatol": 1e-10})
        nll_mu = min(at.fun, values[row, k])
        out.append((nll_hat, mu_hat, 0.0 if mu_hat > mu_test else max(2.0 * (nll_mu - nll_hat), 0.0)))
    return out


def test_toy_statistics_are_those_of_the_lowest_basins(tmp_path):
    # The toys' fits ran once each from the generation point and stayed in the basin they
    # started in, on either side of the shared HistoSys' centre: at mu = 1.5, 83 of 200 toys
    # had a q above the brute-force one (by up to 22.0: a free fit at 2 NLL 36.45 where the
    # minimum is 30.82, a conditional one at 35.35 where it is 34.60); the observed free fit
    # ended at 2 NLL 30.800 (mu 0.636), the minimum being 29.331 (mu 0.427).
    model, pmodel, pdata = load_coupled("json", "2bin_2channel_coupledhisto.json", tmp_path)
    poi, mu_test, n_toys, seed = model.poi_index(), 1.5, 40, 3
    alpha = [i for i, n in enumerate(model.parameter_names()) if n.endswith("coupled_histosys")][0]
    aux = np.asarray(pdata)[pmodel.config.nmaindata:]
    nll_hat, mu_hat = brute_force_minimum(pmodel, pdata)
    (nll_mu, _), (_, alpha_b) = brute_force_profile(pmodel, pdata, [mu_test, 0.0])
    meta = core.hypotest_toys(mu_test, model, n_toys=n_toys, seed=seed, return_meta=True)
    assert meta["mu_hat"] == pytest.approx(mu_hat, abs=1e-4)
    assert meta["q_obs"] == pytest.approx(2.0 * (nll_mu - nll_hat), abs=1e-6)
    # The b-only toys come from the conditional minimum at mu = 0, toy i from stream i of
    # the seed, as poisson_toys draws them.
    gen = list(model.suggested_init())
    gen[poi], gen[alpha] = 0.0, alpha_b
    toys = core.poisson_toys(model, gen, n_toys=n_toys, seed=seed)
    qs = [q for _, _, q in brute_force_toys(pmodel, aux, toys, mu_test)]
    assert meta["clb"] == (sum(q >= meta["q_obs"] for q in qs) + 1) / (n_toys + 1)
    assert meta["n_nonconverged_b"] == meta["n_error_b"] == 0


def test_toy_fits_end_at_the_lowest_basin(tmp_path):
    # Each toy's fit ran once from the model's start and stopped in the basin it began in:
    # of 40 toys drawn at mu = 1.5, alpha = -0.6, 4 ended above the brute-force minimum (2 NLL
    # by up to 2.91), and 6 of 40 drawn at mu = 1, alpha = 0 (by up to 0.75). fit_batch swept
    # its fits along the POI only, which does not cross the ridge at the HistoSys' centre: the
    # same 4 of 40.
    model, pmodel, pdata = load_coupled("json", "2bin_2channel_coupledhisto.json", tmp_path)
    poi = model.poi_index()
    alpha = [i for i, n in enumerate(model.parameter_names()) if n.endswith("coupled_histosys")][0]
    aux = np.asarray(pdata)[pmodel.config.nmaindata:]
    gen = list(model.suggested_init())
    gen[poi], gen[alpha] = 1.5, -0.6
    toys = core.poisson_toys(model, gen, n_toys=40, seed=7)
    minima = brute_force_toys(pmodel, aux, toys, 1.5)
    roads = {"batch": core.fit_toys(model, gen, n_toys=40, seed=7, batch=True),
             "full": core.fit_toys(model, gen, n_toys=40, seed=7, batch=False),
             "fit_batch": core.fit_batch(model, [list(t) for t in toys])}
    for road, fits in roads.items():
        for i, (fit, (nll_hat, mu_hat, _)) in enumerate(zip(fits, minima)):
            assert fit.converged, (road, i)
            assert fit.nll == pytest.approx(nll_hat, abs=1e-7), (road, i)
            assert fit.parameters[poi] == pytest.approx(mu_hat, abs=1e-3), (road, i)


def test_upper_limit_bisection_finds_the_crossing():
    model, _, _ = both(SIMPLE["two_bin"])
    obs = core.upper_limit(model, hi=1.0, rtol=1e-9)
    assert core.hypotest(obs, model) == pytest.approx(0.05, abs=1e-6)
    obs_root, exp = core.upper_limit(model, method="root", rtol=1e-9)
    assert obs_root == pytest.approx(obs, rel=1e-7)
    assert exp == sorted(exp) and len(exp) == 5
    scan_obs, scan_exp = core.upper_limits(model, list(np.linspace(0.0, 5.0, 201)))
    assert scan_obs == pytest.approx(obs, rel=2e-3)
    assert scan_exp == pytest.approx(exp, rel=2e-3)


@pytest.mark.parametrize("case", cases())
def test_profile_scan_matches_pyhf(case, oracle):
    model, pmodel, pdata = both(resolve(case))
    mus = [0.0, 0.5, 1.0, 2.0, 3.0]
    result = core.profile_scan(model, mus)
    assert [p["mu"] for p in result["points"]] == mus
    init, bounds, fixed = pmodel.config.suggested_init(), pmodel.config.suggested_bounds(), \
        pmodel.config.suggested_fixed()
    consistent = consistent_pyhf(mus, pdata, pmodel)
    for p in result["points"]:
        name, q = pyhf_first_reached(
            lambda: pyhf.infer.test_statistics.qmu_tilde(p["mu"], pdata, pmodel, init, bounds, fixed), 1e-12)
        oracle.record(name)
        if name == "pyhf+scipy" and consistent is not None:
            q = consistent[p["mu"]][0]
        assert p["q_mu"] == pytest.approx(float(q), abs=1e-5), name
        assert p["converged"]


def test_profile_scan_shapes_and_diagnostics():
    model, _, _ = both(SIMPLE["excess"])
    r = core.profile_scan(model, [2.0, 0.0], return_params=True)
    assert list(r) == ["poi_index", "mu_hat", "nll_hat", "points"]
    p = r["points"][0]
    assert list(p) == ["mu", "q_mu", "nll_mu", "converged", "n_iter", "params", "message", "n_fev", "n_gev",
                       "initial_cost", "grad_l2"]
    assert p["params"][r["poi_index"]] == 2.0
    assert r["points"][1]["q_mu"] == 0.0  # below mu_hat
    c = core.profile_scan(model, [2.0, 0.0], return_params=True, return_curve=True)
    assert list(c) == ["poi_index", "mu_hat", "nll_hat", "mu_values", "q_mu_values", "twice_delta_nll", "points"]
    assert c["twice_delta_nll"][1] > 0.0 and c["q_mu_values"][1] == 0.0
    assert list(c["points"][0]) == ["mu", "q_mu", "nll_mu", "converged", "n_iter"]


def test_failures_carry_their_phrases():
    model, _, _ = both(SIMPLE["two_bin"])
    cases = [
        (lambda: core.upper_limit(model, alpha=1.0), "Upper limit failed: Validation error: alpha must be in (0,1), got 1"),
        (lambda: core.upper_limits(model, [1.0]),
         "Upper limits failed: Validation error: scan must have at least 2 points"),
        (lambda: core.cls_curve(model, [1.0]), "scan must have at least 2 points"),
        (lambda: core.upper_limit(model, method="Bisect"), "Unknown method 'Bisect'. Use 'bisect' or 'root'."),
        (lambda: core.upper_limit(model, lo=-3.0, hi=-1.0),
         "Upper limit failed: Validation error: Invalid bracket: lo=0 hi=-1"),
        # A tolerance no bracket meets: the bisection ran to max_iter as if it were 0.
        (lambda: core.upper_limit(model, rtol=float("nan")), "rtol must be finite and >= 0, got NaN"),
        (lambda: core.upper_limit(model, method="root", rtol=-1e-3), "rtol must be finite and >= 0, got -0.001"),
        (lambda: core.upper_limit(model, rtol=float("inf")), "rtol must be finite and >= 0, got inf"),
        (lambda: core.hypotest(1.0, model, data=[1.0]), None),
        (lambda: core.profile_scan(model, [1.0], device="cuda", return_params=True),
         "return_params is not supported for device='cuda' yet (cpu-only debug surface)"),
        # A POI held outside its bounds has no profile (an infinite value used to reach the plots as inf).
        (lambda: core.profile_scan(model, [float("inf"), 1.0], return_curve=True),
         "Profile scan failed: Validation error: mu_values must lie within the POI bounds [0, 10], got inf"),
        (lambda: core.profile_scan(model, [1.0, -0.5]),
         "Profile scan failed: Validation error: mu_values must lie within the POI bounds [0, 10], got -0.5"),
        (lambda: core.cls_curve(model, [0.0, 11.0]),
         "CLs curve failed: Validation error: scan must lie within the POI bounds [0, 10], got 11"),
        # Tested values outside the POI's bounds pinned the conditional fits off the model's
        # range and gave limits and CLs values there (pyhf refuses them: see below).
        (lambda: core.upper_limits(model, [0.0, 1.0, 20.0]),
         "Upper limits failed: Validation error: scan must lie within the POI bounds [0, 10], got 20"),
        (lambda: core.upper_limits(model, [-1.0, 1.0, 5.0]),
         "Upper limits failed: Validation error: scan must lie within the POI bounds [0, 10], got -1"),
        (lambda: core.hypotest(20.0, model),
         "Hypotest failed: Validation error: poi_test must lie within the POI bounds [0, 10], got 20"),
        (lambda: core.hypotest(-0.5, model, return_tail_probs=True),
         "Hypotest failed: Validation error: poi_test must lie within the POI bounds [0, 10], got -0.5"),
        (lambda: core.hypotest_toys(20.0, model, n_toys=4),
         "Toy-based hypotest failed: Validation error: poi_test must lie within the POI bounds [0, 10], got 20"),
        # A limit is interpolated between neighbouring scan points: out of order or repeated,
        # they gave a crossing of no curve (4.75 from [5, 0, 1] where the limit is 2.76; pyhf
        # gives 5 there).
        (lambda: core.upper_limits(model, [5.0, 0.0, 1.0]),
         "Upper limits failed: Validation error: scan must be strictly increasing, got scan[1]=0 after scan[0]=5"),
        (lambda: core.cls_curve(model, [0.5, 1.0, 1.0]),
         "CLs curve failed: Validation error: scan must be strictly increasing, got scan[2]=1 after scan[1]=1"),
        # A tested value that is not a number is named (it used to surface as the bounds
        # "(NaN, NaN) for parameter 0" of the conditional fit).
        (lambda: core.hypotest(float("nan"), model), "poi_test must be finite, got NaN"),
        (lambda: core.hypotest_toys(float("inf"), model, n_toys=2), "poi_test must be finite, got inf"),
        (lambda: core.upper_limits(model, [float("nan"), 1.0, 2.0]), "scan[0] must be finite, got NaN"),
        (lambda: core.cls_curve(model, [0.0, float("-inf")]), "scan[1] must be finite, got -inf"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as info:
            call()
        if text is not None:
            assert str(info.value) == text
        else:
            assert str(info.value).startswith("Failed to set observed data: ")
    with pytest.raises(TypeError, match="Expected HistFactoryModel or UnbinnedModel"):
        core.hypotest(1.0, [1, 2])
    with pytest.raises(TypeError):
        core.upper_limit([1, 2])


@pytest.mark.parametrize("call, prefix, arg", [
    ("k.profile_scan(m, mus)", "Profile scan failed: ", "mu_values"),
    ("k.profile_scan(m, mus, return_params=True, return_curve=True)", "Profile scan failed: ", "mu_values"),
    ("k.cls_curve(m, mus)", "CLs curve failed: ", "scan"),
], ids=["profile_scan", "profile_scan_params", "cls_curve"])
def test_scans_beyond_memory_are_refused_by_their_size_before_any_fit(call, prefix, arg):
    # 2e6 points in an address space with 256 MB to spare: the results need several times
    # that. They used to end in a bare MemoryError after 32 s of fits; the last point lies
    # outside the POI's bounds, which the fits' own checks would name first.
    setup = "import json\nm = k.HistFactoryModel.from_workspace(%r)\nmus = [i * 5e-6 for i in range(2000000)] + [20.0]" % (
        json.dumps(SIMPLE["two_bin"]))
    got = run_limited(call, setup=setup, headroom=256 << 20)
    assert re.fullmatch("ValueError: " + prefix + "Validation error: " + arg + r" has 2000001 points: the result needs "
                        r"about (\d+) bytes, more than the (\d+) bytes of memory available", got), got
    need, have = map(int, re.findall(r"(\d+) bytes", got))
    assert need > have and have < 256 << 20


@pytest.mark.parametrize("call", [
    lambda m, d: pyhf.infer.intervals.upper_limits.upper_limit(d, m, np.array([0.0, 1.0, 20.0])),
    lambda m, d: pyhf.infer.hypotest(20.0, d, m),
], ids=["upper_limit_scan", "hypotest"])
def test_pyhf_refuses_tested_values_outside_the_poi_bounds(call):
    # The peer's side of the refusals above: its fits start at the tested value and check it
    # against the bounds.
    model, data = pyhf_model(SIMPLE["two_bin"])
    with pytest.raises(ValueError, match=r"lies outside of its bounds: \(0, 10\)"):
        call(model, data)


def test_profile_ci_ends_sit_on_the_chi2_level():
    model, _, _ = both(SIMPLE["excess"])
    fit = core.fit(model)
    poi = 0
    ci = core.profile_ci_py(model, fit, param_idx=poi, tol=1e-7)
    assert list(ci) == ["param_idx", "mle", "ci_lower", "ci_upper", "n_evals"]
    assert ci["mle"] == fit.parameters[poi] and ci["ci_lower"] < ci["mle"] < ci["ci_upper"]
    # The lower end is the POI's bound 0, where the statistic stays below the level.
    scan = core.profile_scan(model, [ci["ci_lower"], ci["ci_upper"]])
    assert ci["ci_lower"] == 0.0 and 2.0 * (scan["points"][0]["nll_mu"] - fit.nll) < 3.841
    assert 2.0 * (scan["points"][1]["nll_mu"] - fit.nll) == pytest.approx(3.841, abs=1e-4)
    everything = core.profile_ci_py(model, fit)
    assert [d["param_idx"] for d in everything] == list(range(len(fit.parameters)))
    # The largest index wrapped the loop's end to 0 and the call read an empty result (SIGSEGV).
    for idx in (9, 2**64 - 1):
        with pytest.raises(ValueError, match=r"^Validation error: param_idx %d out of range \(dim=3\)$" % idx):
            core.profile_ci_py(model, fit, param_idx=idx)


@pytest.mark.parametrize("sigma, tol, resolved", [
    (1e-6, 1e-4, False),  # the default tol, 25 times the interval's width
    (1e-6, 1e-10, True),
    (1e6, 1e-4, True),    # a tol far below the width costs fits, not soundness
    (1e6, 1e3, True),
    (1.0, 0.6, False),    # above the width, 0.5543
    (1.0, 0.25, True),    # each end within 0.125: at least 0.30 wide, wider than tol
    (1.0, math.inf, False),  # the ends were the first midpoints, 10 from the best fit
    (1.0, math.nan, True),   # never stops early: 100 halvings
])
def test_profile_ci_tolerance_is_absolute_and_must_resolve_the_interval(sigma, tol, resolved):
    # The tolerance is in the parameter's units. For a mean of scale 1e-6 the default one
    # returned (-3.5e-5, 4.1e-5) for the closed form (2.69e-6, 3.24e-6), as a result.
    rng = np.random.default_rng(1)
    y = (rng.normal(0.0, 1.0, 50) * sigma + 3.0 * sigma).tolist()
    model = core.GaussianMeanModel(y, sigma)
    fit = core.fit(model)
    # The closed form: mean +- sqrt(level) sigma / sqrt(n).
    half = math.sqrt(3.841) * sigma / math.sqrt(len(y))
    mean = float(np.mean(y))
    if not resolved:
        with pytest.raises(ValueError) as e:
            core.profile_ci_py(model, fit, param_idx=0, tol=tol)
        assert re.fullmatch(r"Validation error: the profile interval of parameter 0, \[\S+, \S+\], is not wider "
                            r"than tol = %s, so its ends are not resolved; give a tol below the parameter's "
                            r"uncertainty" % re.escape(repr(tol)), str(e.value)), str(e.value)
        return
    ci = core.profile_ci_py(model, fit, param_idx=0, tol=tol)
    # A bisected end lies within tol / 2 of the crossing (plus the fit's own rounding).
    slack = (0.0 if math.isnan(tol) else tol / 2) + 1e-9 * half
    assert ci["ci_lower"] == pytest.approx(mean - half, abs=slack)
    assert ci["ci_upper"] == pytest.approx(mean + half, abs=slack)


def test_profile_ci_of_a_held_parameter_is_its_value():
    # Both ends of a parameter held by equal bounds are exact, however narrow.
    ws = {"channels": [{"name": "c", "samples": [{"name": "s", "data": [5.0, 3.0], "modifiers": [
        {"name": "mu", "type": "normfactor", "data": None},
        {"name": "k", "type": "normfactor", "data": None}]}]}],
        "observations": [{"name": "c", "data": [7.0, 2.0]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": [
            {"name": "k", "inits": [1.5], "fixed": True}]}}], "version": "1.0.0"}
    model = core.HistFactoryModel.from_workspace(json.dumps(ws))
    fit = core.fit(model)
    k = model.parameter_names().index("k")
    ci = core.profile_ci_py(model, fit, param_idx=k)
    assert (ci["ci_lower"], ci["mle"], ci["ci_upper"]) == (1.5, 1.5, 1.5)


def test_profile_ci_refuses_what_it_cannot_profile():
    model, _, _ = both(SIMPLE["excess"])
    fit = core.fit(model)
    one = core.HistFactoryModel.from_workspace(json.dumps({
        "channels": [{"name": "c", "samples": [{"name": "s", "data": [5.0], "modifiers": [
            {"name": "mu", "type": "normfactor", "data": None}]}]}],
        "observations": [{"name": "c", "data": [7.0]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}], "version": "1.0.0"}))
    fit_one = core.fit(one)
    # One parameter: the conditional fits run on an empty vector, and the interval is
    # the Poisson likelihood-ratio interval of 7 observed over 5 expected per unit mu.
    ci = core.profile_ci_py(one, fit_one, param_idx=0, tol=1e-8)
    stat = [2.0 * (5.0 * mu - 7.0 - 7.0 * math.log(5.0 * mu / 7.0)) for mu in (ci["ci_lower"], ci["ci_upper"])]
    assert stat == pytest.approx([3.841, 3.841], abs=1e-5)
    cases = [
        # A fit result of another model used to give [] or a fit_minimum_from message.
        (lambda: core.profile_ci_py(one, fit), ValueError,
         r"^Validation error: fit_result\.parameters length 3 != model\.dim\(\) 1$"),
        (lambda: core.profile_ci_py(model, fit_one, param_idx=0), ValueError,
         r"^Validation error: fit_result\.parameters length 1 != model\.dim\(\) 3$"),
        (lambda: core.profile_ci_py(1.5, fit), ValueError,
         r"^Unsupported model type\. Expected HistFactoryModel, UnbinnedModel, GaussianMeanModel, .*, or "
         r"EightSchoolsModel\.$"),
        # The fit result is read before the model.
        (lambda: core.profile_ci_py(1.5, 2.0), TypeError, "fit_result"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc, match=text):
            call()


def test_parity_scan_restarts_keep_the_profile(tmp_path):
    from conftest import run_fresh

    # Each run prints the q_mu values, then the starting NLL of the fit that won at each
    # point: a jittered restart that wins (by a rounding margin) shows there, so the
    # variables are seen to switch the restarts on and off.
    code = """
        import json, korvalis._core as core
        core.set_eval_mode("parity")
        m = core.HistFactoryModel.from_workspace(json.dumps(%r))
        r = core.profile_scan(m, [0.0, 0.5, 1.0, 1.5, 2.5], return_params=True)
        print(*[repr(p["q_mu"]) for p in r["points"]])
        print(*[repr(p["initial_cost"]) for p in r["points"]])
    """ % SIMPLE["two_bin"]
    plain = core.profile_scan(both(SIMPLE["two_bin"])[0], [0.0, 0.5, 1.0, 1.5, 2.5])
    runs = {}
    for label, env in [("off", {"KORVALIS_PROFILE_SCAN_RESTARTS": "0"}),
                       ("scale 0", {"KORVALIS_PROFILE_SCAN_JITTER_SCALE": "0"}),
                       ("default", {}),
                       ("20", {"KORVALIS_PROFILE_SCAN_RESTARTS": "20"}),
                       ("scale 0.5", {"KORVALIS_PROFILE_SCAN_JITTER_SCALE": "0.5"})]:
        words = run_fresh(code, **env)
        qs, starts = [float(v) for v in words[:5]], words[5:]
        assert qs == pytest.approx([p["q_mu"] for p in plain["points"]], abs=1e-6), label
        runs[label] = starts
    assert runs["scale 0"] == runs["off"]
    for label in ("default", "20", "scale 0.5"):
        assert runs[label] != runs["off"], label + ": no restart ever won, so none ran"
    assert len({tuple(runs[k]) for k in ("default", "20", "scale 0.5")}) == 3
    assert run_fresh(code) == run_fresh(code)


def test_bracket_expansion_and_lower_bracket():
    model, _, _ = both(SIMPLE["two_bin"])
    limit = core.upper_limit(model, rtol=1e-9)
    # A hi below the limit is doubled until CLs(hi) <= alpha; without bisection steps the
    # result is the midpoint of [lo, expanded hi].
    with pytest.warns(RuntimeWarning, match=r"^upper_limit: the bisection stopped after max_iter=0 steps"):
        mid = core.upper_limit(model, hi=0.25, max_iter=0)
    assert math.log2(2 * mid / 0.25) == int(math.log2(2 * mid / 0.25)) and 2 * mid > limit > mid / 2
    assert core.upper_limit(model, hi=0.25, rtol=1e-9) == pytest.approx(limit, rel=1e-7)
    assert core.upper_limit(model, lo=-3.0, hi=5.0, rtol=1e-9) == pytest.approx(limit, rel=1e-7)
    with pytest.raises(ValueError) as info:
        core.upper_limit(model, lo=4.0, hi=5.0)
    cls4 = core.hypotest(4.0, model)
    assert str(info.value) == ("Upper limit failed: Validation error: Lower bracket does not satisfy CLs(lo) >= "
                               "alpha: CLs(4)=%s < 0.05" % np.format_float_positional(cls4, trim="-"))
    with pytest.raises(ValueError, match=r"^Upper limits root failed: Validation error: Lower bracket does not "
                                         r"satisfy f\(lo\) >= alpha: f\(1\)="):
        core.upper_limit(model, method="root", lo=1.0, hi=6.0)


def test_bisection_that_stops_short_says_so():
    model, _, _ = both(SIMPLE["two_bin"])
    limit = core.upper_limit(model, rtol=1e-9)
    short = r"^upper_limit: the bisection stopped after max_iter=%d steps before its bracket met rtol"
    # From hi = 1e300, 80 halvings leave a bracket of 1e276 (its midpoint once came back
    # silently); a step limit of 1 leaves half the first bracket.
    for kwargs, steps in ((dict(hi=1e300), 80), (dict(max_iter=1), 1), (dict(method="root", max_iter=1), 1)):
        with pytest.warns(RuntimeWarning, match=short % steps):
            core.upper_limit(model, **kwargs)
    # rtol = 0 ends where no double lies inside the bracket: the crossing, with no warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert core.upper_limit(model, rtol=0.0) == pytest.approx(limit, rel=1e-8)
        obs, exp = core.upper_limit(model, method="root", rtol=0.0)
    assert obs == pytest.approx(limit, rel=1e-8) and exp == sorted(exp)
    # An infinite hi once gave an infinite limit.
    with pytest.raises(ValueError, match=r"^Upper limit failed: Validation error: Invalid bracket: lo=0 hi=inf$"):
        core.upper_limit(model, hi=math.inf)


@pytest.mark.parametrize("call", [core.upper_limits, lambda m, s: core.cls_curve(m, s)["obs_limit"]],
                         ids=["upper_limits", "cls_curve"])
def test_scans_that_do_not_reach_alpha_say_so(call):
    name = "upper_limits" if call is core.upper_limits else "cls_curve"
    model, _, _ = both(SIMPLE["two_bin"])
    limit = core.upper_limit(model, rtol=1e-9)
    no_signal = core.HistFactoryModel.from_workspace(json.dumps(simple_ws([0.0, 0.0], [50.0, 52.0], [3.0, 7.0],
                                                                          [51.0, 48.0])))
    # The scan's last point once came back as the limit of a curve that never fell to alpha.
    for m, scan, which in ((model, [0.0, 0.5 * limit], r"observed[^)]*"),
                           (no_signal, [0.5, 1.0, 2.0],
                            r"observed, expected\[0\], expected\[1\], expected\[2\], expected\[3\], "
                            r"expected\[4\]")):
        with pytest.warns(RuntimeWarning, match=r"^%s: CLs does not cross alpha=0\.05 within the scan \(%s\); "
                                                r"those limits are a scan point, not a crossing$" % (name, which)):
            call(m, scan)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        call(model, list(np.linspace(0.0, 5.0, 11)))


def test_a_signal_that_changes_nothing_is_never_excluded():
    # With no signal anywhere q_A is 0 and q_mu is the minimiser's noise: both CLs tails
    # underflow, and their ratio, exp(-q_mu / 2) in that limit, was taken as 0 (pyhf gives
    # NaN), so every mu beyond the first tested was excluded and the limit was 1.
    ws = simple_ws([0.0, 0.0], [50.0, 52.0], [3.0, 7.0], [51.0, 48.0])
    model = core.HistFactoryModel.from_workspace(json.dumps(ws))
    for mu in (0.5, 2.0, 5.0):
        assert core.hypotest(mu, model) == pytest.approx(1.0, abs=1e-9), mu
    with pytest.raises(ValueError, match=r"^Upper limit failed: Validation error: Failed to bracket limit: "):
        core.upper_limit(model)



@pytest.mark.parametrize("config", [{"name": "mu", "fixed": True}, {"name": "mu", "bounds": [[1.0, 1.0]]}],
                         ids=["fixed", "equal_bounds"])
@pytest.mark.parametrize("call", [
    lambda m: core.hypotest(1.0, m),
    lambda m: core.upper_limit(m),
    lambda m: core.upper_limits(m, [0.5, 1.0, 2.0]),
    lambda m: core.cls_curve(m, [0.5, 1.0, 2.0]),
    lambda m: core.hypotest_toys(1.0, m, n_toys=5),
    lambda m: core.profile_scan(m, [1.0]),
    lambda m: core.MaximumLikelihoodEstimator().q0_like_loss_and_grad_nominal(
        m, channel="singlechannel", sample="signal", nominal=[12.0, 11.0]),
    lambda m: core.MaximumLikelihoodEstimator().qmu_like_loss_and_grad_nominal(
        m, mu_test=1.0, channel="singlechannel", sample="signal", nominal=[12.0, 11.0]),
], ids=["hypotest", "upper_limit", "upper_limits", "cls_curve", "hypotest_toys", "profile_scan", "q0_like",
        "qmu_like"])
def test_tests_of_a_fixed_poi_are_refused(config, call):
    # The conditional fits overrode the fixed bounds while the free fit kept them: a CLs and
    # a limit came back for a POI the model does not let move (pyhf refuses it too). The
    # q0 and q_mu losses gave a number as well (q0 = 1.05 here: the "free" fit held mu at 1,
    # as pyhf's q0 still does, so it compared mu = 0 with mu = 1, not with a best fit), and
    # a profile scan at the held value gave q_mu = 1e-13 from two fits of one point.
    ws = simple_ws([12.0, 11.0], [50.0, 52.0], [3.0, 7.0], [51.0, 48.0])
    ws["measurements"][0]["config"]["parameters"] = [config]
    model = core.HistFactoryModel.from_workspace(json.dumps(ws))
    with pytest.raises(ValueError, match=r"Validation error: POI 'mu' is fixed \(bounds \[1, 1\]\): a likelihood-ratio "
                                         r"test needs it free$"):
        call(model)


@pytest.mark.parametrize("level, shown", [(math.nan, "NaN"), (0.0, "0"), (-1.0, "-1"), (math.inf, "inf")])
def test_profile_ci_refuses_a_level_that_is_no_level(level, shown):
    # A NaN level compared false at every step and gave ends anywhere in the bracket.
    model, _, _ = both(SIMPLE["two_bin"])
    fit = core.fit(model)
    with pytest.raises(ValueError, match=r"^chi2_level must be finite and > 0, got %s$" % shown):
        core.profile_ci_py(model, fit, param_idx=0, chi2_level=level)
