"""Fits and CLs of HS3 exports written by ROOT's own writer (RooJSONFactoryWSTool, PyPI
`root`; make_kinked_exports.py builds them at test time) of generated workspaces with 44
piecewise-linear HistoSys (code 0), several with both variations on one side of the nominal
in some bins, and piecewise-exponential NormSys (code 1): the NLL has a kink at 0 along
every one of them, and at the minimum a dozen parameters sit on their knots.

pyhf (interpolation codes 1 and 0) stops above the minimum on these with both of its
optimisers: scipy's SLSQP ends 0.14 above in 2 NLL on one of them, MINUIT ends with an
invalid minimum (edm far above its goal) on both. Its minima, which take minutes, are
stored by the generator (kinked_exports_pyhf_minima.json) and serve as upper bounds: the
fit must end at or below them, with korvalis' NLL at pyhf's points equal to pyhf's."""

import importlib.util
import json
import math
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import korvalis._core as core

pyhf = pytest.importorskip("pyhf")
if importlib.util.find_spec("ROOT") is None:
    pytest.skip("ROOT (PyPI root) is not installed: no HS3 exports to read", allow_module_level=True)

HERE = pathlib.Path(__file__).resolve().parent
GENERATOR = HERE / "make_kinked_exports.py"
PYHF_MINIMA = json.loads((HERE / "kinked_exports_pyhf_minima.json").read_text())
CODES = {"normsys": {"interpcode": "code1"}, "histosys": {"interpcode": "code0"}}
SEEDS = (11, 12)


@pytest.fixture(scope="module")
def exports(tmp_path_factory):
    folder = tmp_path_factory.mktemp("kinked_exports")
    # ROOT may crash on its way out after writing the files; the files are what count.
    subprocess.run([sys.executable, str(GENERATOR), str(folder)], capture_output=True, timeout=600)
    out = {}
    for seed in SEEDS:
        doc = folder / ("kinked_%d.root_export.json" % seed)
        twin = folder / ("kinked_%d.pyhf.json" % seed)
        if not (doc.is_file() and twin.is_file()):
            pytest.fail("the HS3 export of seed %d was not written" % seed)
        model = core.HistFactoryModel.from_hs3(doc.read_text(), analysis="simPdf_obsData")
        out[seed] = (model, json.loads(twin.read_text()))
    return out


def pyhf_twin(twin, names):
    """pyhf's model and data, and the map from a pyhf parameter vector to korvalis' order."""
    ws = pyhf.Workspace(twin["workspace"])
    pm = ws.model(modifier_settings=CODES)
    labels = []
    for name in pm.config.par_order:
        for k in range(pm.config.param_set(name).n_parameters):
            label = "%s[%d]" % (name, k)
            labels.append(twin["names"][label if label in twin["names"] else name])
    index = [names.index(label) for label in labels]
    return pm, ws.data(pm), index


def point(model, values):
    """A korvalis parameter vector from values keyed by the exported names."""
    x = list(model.suggested_init())
    for name, v in values.items():
        x[model.parameter_names().index(name)] = v
    return x


@pytest.mark.parametrize("seed", SEEDS)
def test_fit_reaches_the_minimum_pyhf_misses(exports, seed):
    # Before knots joined the minimiser's active set both fits ended "Solver stalled"
    # (edm 0.14 and 0.11), 0.067 and 0.018 above in 2 NLL, and hypotest refused them.
    model, _ = exports[seed]
    fit = core.fit(model)
    assert fit.converged, fit.termination_reason
    assert 0.0 <= fit.edm < 1e-6
    for name, reached in PYHF_MINIMA[str(seed)].items():
        theirs = 2.0 * model.nll(point(model, reached["point"]))
        assert theirs == pytest.approx(reached["twice_nll"], rel=1e-10), name
        assert fit.twice_nll <= theirs + 1e-9, name

    # The point is a minimum of the piecewise-smooth NLL: along each parameter on a knot
    # neither side descends (one-sided differences), and no side of any parameter beside
    # one does better than the fit's tolerance.
    held = [i for i, _, _ in fit.knot_uncertainties]
    assert len(held) >= 5
    x = np.asarray(fit.parameters)
    f0 = model.nll(list(x))
    h = 1e-6
    for i in range(len(x)):
        for side in (-h, h):
            y = x.copy()
            y[i] += side
            assert model.nll(list(y)) >= f0 - (1e-12 if i in held else 1e-9), (i, side)
    for i in held:
        assert x[i] == 0.0

    # The free fit that a profile scan and hypotest start from (which refused before).
    scan = core.profile_scan(model, [0.5, 1.0, 2.0, 3.0])
    assert scan["nll_hat"] == pytest.approx(fit.nll, abs=1e-9)
    assert all(p["converged"] for p in scan["points"]), [p["message"] for p in scan["points"]]


def test_uncertainties_at_a_knot_come_from_each_side(exports):
    """Each side's standard deviation against the inverse of a Hessian by central
    differences of the gradient (steps 1e-4) about a point 1e-3 to that side of every
    parameter on a knot, so that no step crosses one; the fit's symmetric uncertainty is
    the upper side's (its forward differences start on the knot, on the upper piece)."""
    model, _ = exports[11]
    fit = core.fit(model)
    x = np.asarray(fit.parameters)
    n = len(x)
    sides = {i: (below, above) for i, below, above in fit.knot_uncertainties}
    i = max(sides, key=lambda k: abs(sides[k][0] - sides[k][1]))
    assert abs(sides[i][0] - sides[i][1]) > 0.02 * sides[i][1]

    def sided_hessian(sign):
        base = x.copy()
        for k in sides:
            base[k] = sign * 1e-3
        hess = np.empty((n, n))
        step = 1e-4
        for c in range(n):
            up = base.copy()
            down = base.copy()
            up[c] += step
            down[c] -= step
            hess[:, c] = (np.asarray(model.grad_nll(list(up))) - np.asarray(model.grad_nll(list(down)))) / (2 * step)
        return 0.5 * (hess + hess.T)

    for sign, reported in ((-1.0, sides[i][0]), (1.0, sides[i][1])):
        sigma = math.sqrt(np.linalg.inv(sided_hessian(sign))[i, i])
        assert reported == pytest.approx(sigma, rel=2e-3), sign
    # The symmetric uncertainties come from the closed-form Hessian (the upper piece at a
    # knot), the sides from forward differences of the gradient: equal to their rounding.
    for k, (below, above) in sides.items():
        assert fit.uncertainties[k] == pytest.approx(above, rel=1e-4)


def cls_from_statistics(data, pm, mu, q, q_asimov):
    """pyhf's asymptotic CLs (its q-tilde test statistic and distributions) from q and q_A."""
    calc = pyhf.infer.calculators.AsymptoticCalculator(data, pm, test_stat="qtilde")
    calc.sqrtqmuA_v = math.sqrt(q_asimov)
    sqrt_q = math.sqrt(q)
    stat = sqrt_q - calc.sqrtqmuA_v if sqrt_q <= calc.sqrtqmuA_v else (q - q_asimov) / (2 * calc.sqrtqmuA_v)
    sb, b = calc.distributions(mu)
    return float(calc.pvalues(stat, sb, b)[2])


def test_hypotest_equals_pyhf_at_the_minima(exports):
    """pyhf's CLs at mu = 3 with each of its fits started from korvalis' minimum of the same
    problem: the free and conditional fits to the data, the background fit the Asimov data
    are drawn from (pyhf's expected_data there) and the conditional fit to the Asimov data
    (whose free fit is that background point itself); the last is run again from where it
    stops until it no longer descends. pyhf from its own start stops above these minima
    (CLs 0.1828 against 0.1617, 0.1580 from korvalis' free fit). On the other export pyhf's
    conditional fit to the Asimov data stops 0.08 above korvalis' in 2 NLL even from there,
    with numpy's differences or jax's gradients, so only this one is compared."""
    model, twin = exports[11]
    mu = 3.0
    pyhf.set_backend("numpy", pyhf.optimize.scipy_optimizer(tolerance=1e-12))
    pm, data, index = pyhf_twin(twin, model.parameter_names())

    def to_pyhf(x):
        return [x[k] for k in index]

    def twice_nll(pars, obs):
        return float(-2.0 * pm.logpdf(pm.config.suggested_init() if pars is None else pars, obs)[0])

    scan = core.profile_scan(model, [mu, 0.0], return_params=True)["points"]
    free = to_pyhf(core.fit(model).parameters)
    conditional, background = to_pyhf(scan[0]["params"]), to_pyhf(scan[1]["params"])
    # Each minimum is the lower of korvalis' and pyhf's from there; korvalis' must be within
    # its tolerance (edm 1e-6) of it.
    minima = []
    for start, fixed_mu in ((free, None), (conditional, mu), (background, 0.0)):
        if fixed_mu is None:
            _, reached = pyhf.infer.mle.fit(data, pm, init_pars=start, return_fitted_val=True)
        else:
            _, reached = pyhf.infer.mle.fixed_poi_fit(fixed_mu, data, pm, init_pars=start, return_fitted_val=True)
        ours = twice_nll(start, data)
        assert ours <= float(reached) + 1e-5
        minima.append(min(ours, float(reached)))
    q = max(minima[1] - minima[0], 0.0)

    asimov = pm.expected_data(background)
    best, value = background, math.inf
    for _ in range(20):
        best, reached = pyhf.infer.mle.fixed_poi_fit(mu, asimov, pm, init_pars=list(best), return_fitted_val=True)
        if not float(reached) < value - 1e-9:
            break
        value = float(reached)
    q_asimov = min(value, float(reached)) - twice_nll(background, asimov)

    expected = cls_from_statistics(data, pm, mu, q, q_asimov)
    assert core.hypotest(mu, model) == pytest.approx(expected, rel=1e-4)
