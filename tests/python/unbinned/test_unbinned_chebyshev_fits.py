"""Fits of Chebyshev backgrounds: the long valley between an exponential and a series (the
fit goes on by Newton steps on the closed-form Hessian), and fits whose path meets
coefficients at which the series is not positive at some event (those trials and
Hessian sides are refused, the fit is not). The fits end at or below MIGRAD's minimum
(strategy 2, on a numpy transcription of the likelihood) from the same start, at a point
from which MIGRAD finds nothing lower: in the valley MIGRAD itself stops short of the
minimum, where the series' first coefficient is on its bound."""

import numpy as np
import pytest
from numpy.polynomial import chebyshev as cheb
from scipy import stats

import korvalis as kv

from test_unbinned_compile import HI, LO, write_spec

iminuit = pytest.importorskip("iminuit")


def series_density(x, coef):
    """1 + sum c_k T_k(x') normalised on (LO, HI); NaN where the series is not positive."""
    xp = (2 * x - (LO + HI)) / (HI - LO)
    f = cheb.chebval(xp, [1.0, *coef])
    anti = cheb.chebint([1.0, *coef])
    z = (cheb.chebval(1.0, anti) - cheb.chebval(-1.0, anti)) * (HI - LO) / 2
    return np.where(f > 0, f, np.nan) / z


def draw_series(rng, coef, n):
    xs = rng.uniform(LO, HI, 4 * n)
    f = cheb.chebval((2 * xs - (LO + HI)) / (HI - LO), [1.0, *coef])
    return xs[rng.uniform(0, f.max(), xs.size) < f][:n]


def cheb_process(name, coefs, yield_name):
    return {"name": name, "pdf": {"type": "chebyshev", "observable": "m", "params": coefs},
            "yield": {"type": "parameter", "name": yield_name}}


def migrad(nll, start, limits, tol=0.1):
    def guarded(*p):  # MIGRAD's trials where the series is not positive count as very unlikely
        v = nll(*p)
        return v if np.isfinite(v) else 1e30

    m = iminuit.Minuit(guarded, *start)
    m.errordef = 0.5
    m.limits = limits
    m.strategy = 2
    m.tol = tol
    m.migrad(ncall=100000)
    # The oracle is the value MIGRAD reaches, valid or not: ours must be at or below it from
    # the same start, and no lower one may be found from our point.
    return m


def assert_at_a_minimum_below_migrads(r, nll, params):
    """Converged at or below MIGRAD's minimum from the same start, and at a minimum: MIGRAD
    started from the fit's point with a tight tolerance finds nothing lower."""
    assert r.converged, r.termination_reason
    limits = [b for _, _, b in params]
    # A parameter left on its bound may be held there for the covariance (NaN uncertainty).
    off_bound = [v not in b for v, b in zip(r.parameters, limits)]
    assert np.all(np.isfinite(np.asarray(r.uncertainties)[off_bound]))
    assert r.nll <= migrad(nll, [v for _, v, _ in params], limits).fval + 1e-6
    # 1e-5 of the NLL is a few thousandths of a standard deviation along any direction (the
    # valley between the backgrounds is that flat over tens of events).
    assert migrad(nll, r.parameters, limits, tol=1e-4).fval >= r.nll - 1e-5


def valley_model(tmp_path, x, n):
    """Gaussian + exponential + third-order series on the events x (about n of them), starts
    near a fifth, two fifths and two fifths of n: the model and its (name, start, bounds)."""
    params = [("nsig", 0.9 * n / 5, (0, 1e8)), ("nbkg", 1.1 * 2 * n / 5, (0, 1e8)), ("npoly", 2 * n / 5, (0, 1e8)),
              ("mu", 5.1, (2, 8)), ("sigma", 0.45, (0.05, 3)), ("lam", -0.15, (-3, 3)),
              ("c1", 0.1, (-0.4, 0.4)), ("c2", 0.02, (-0.3, 0.3)), ("c3", 0.0, (-0.2, 0.2))]
    procs = [
        {"name": "sig", "pdf": {"type": "gaussian", "observable": "m", "params": ["mu", "sigma"]},
         "yield": {"type": "parameter", "name": "nsig"}},
        {"name": "bkg", "pdf": {"type": "exponential", "observable": "m", "params": ["lam"]},
         "yield": {"type": "parameter", "name": "nbkg"}},
        cheb_process("poly", ["c1", "c2", "c3"], "npoly"),
    ]
    return kv.UnbinnedModel.from_config(write_spec(tmp_path, params, procs, {"m": x}, poi="nsig")), params


def assert_valley_fit_below_migrads(tmp_path, x, n):
    """Fits the valley model to the events x and checks the minimum."""
    model, params = valley_model(tmp_path, x, n)
    r = kv.fit(model)

    def nll(nsig, nbkg, npoly, mu, sigma, lam, c1, c2, c3):
        gd = stats.norm(mu, sigma)
        expo = lam * np.exp(lam * x) / (np.exp(lam * HI) - np.exp(lam * LO))
        dens = (nsig * gd.pdf(x) / (gd.cdf(HI) - gd.cdf(LO)) + nbkg * expo
                + npoly * series_density(x, [c1, c2, c3]))
        return nsig + nbkg + npoly - np.sum(np.log(dens))

    assert_at_a_minimum_below_migrads(r, nll, params)


def test_gaussian_exponential_chebyshev_valley(tmp_path):
    rng = np.random.default_rng(3)
    n = 40_000
    g = rng.normal(5.0, 0.5, n // 5)
    e = LO - np.log(1 - rng.uniform(size=2 * n) * (1 - np.exp(-0.2 * (HI - LO)))) / 0.2
    x = np.concatenate([g[(g > LO) & (g < HI)], e[: 2 * n // 5], draw_series(rng, [0.1], 2 * n // 5)])
    assert_valley_fit_below_migrads(tmp_path, x, n)


def draw_by_cdf(rng, density, n):
    """n events of an unnormalised density on (LO, HI), by the inverse of its tabulated CDF."""
    grid = np.linspace(LO, HI, 400_001)
    f = density(grid)
    cdf = np.concatenate([[0.0], np.cumsum(0.5 * (f[1:] + f[:-1]))])
    return np.interp(rng.uniform(size=n) * cdf[-1], cdf, grid)


def valley_events(seed, n):
    """A fifth of n Gaussian events, two fifths exponential, two fifths third-order series."""
    rng = np.random.default_rng(seed)
    return np.concatenate([
        draw_by_cdf(rng, lambda t: np.exp(-0.5 * ((t - 5.0) / 0.5) ** 2), n // 5),
        draw_by_cdf(rng, lambda t: np.exp(-0.2 * t), 2 * n // 5),
        draw_by_cdf(rng, lambda t: cheb.chebval((2 * t - (LO + HI)) / (HI - LO), [1.0, 0.1, 0.02, 0.0]), 2 * n // 5),
    ])


# On 4e5 events the curvatures of yields and shape parameters differ by eleven orders of
# magnitude, and the valley between the backgrounds bends over a hundred thousand events of
# a yield for a few thousandths of the NLL. Seeds 1 and 6: the search used to stop in the
# valley 4.2 and 4.6 above the minimum and call it converged (a Hessian from a few steps
# back, or the rounding of a yield's probe, showed a tiny edm); seed 3: it stalled there.
# The fit converges at or below MIGRAD's minimum (strategy 2 from the same start), at a
# point from which MIGRAD finds nothing lower. MIGRAD runs on the model's own NLL and
# gradient (on a numpy transcription it stops short in this valley): the question is where
# the search stops, and the NLL of this model is checked against numpy above.
#
# Seeds 13 and 14: where the valley is flattest (a curvature along it of 1e-8 or less once
# the Hessian is scaled to a unit diagonal) the fit used to stop 1.7e-3 and 0.026 above the
# minimum, seed 13 not converged (Newton's straight steps leave the bent valley at once),
# seed 14 called converged (L-BFGS's gradient test, run on from a point the polish had
# found to be no minimum, passed at once). Their minima lie 160000 and 105000 events of a
# yield along the valley, seed 13's with the first coefficient on its bound; MIGRAD from the
# fit's point or from the start stops short of seed 13's. The minima below were found with
# MIGRAD (strategy 2, tol 1e-6) on the profile in nbkg, walked along the valley in steps of
# 5000 events and refined by golden section, then freed.
#
# 2e5 events of seed 2: the minimum has the first coefficient on its bound, and Newton's steps
# there, clamped to the box, kept the other parameters off the valley's floor: the fit
# stalled 1e-6 above it (edm 3e-6) after 1162 iterations.
VALLEY_MINIMA = {13: -3873864.649140002, 14: -3873986.044314996}


@pytest.mark.parametrize("n,seed", [(400_000, s) for s in (1, 3, 6, 13, 14)] + [(200_000, 2)])
def test_valley_of_many_events_converges_at_the_minimum(tmp_path, n, seed):
    model, params = valley_model(tmp_path, valley_events(seed, n), n)
    r = kv.fit(model)
    assert r.converged, r.termination_reason

    def minimum(start, tol):
        m = iminuit.Minuit(lambda v: model.nll(list(v)), start, grad=lambda v: np.asarray(model.grad_nll(list(v))))
        m.errordef = 0.5
        m.limits = [b for _, _, b in params]
        m.strategy = 2
        m.tol = tol
        m.migrad(ncall=100000)
        assert m.valid
        return m.fval

    if seed in VALLEY_MINIMA:
        assert r.nll <= VALLEY_MINIMA[seed] + 1e-5
    else:
        assert r.nll <= minimum([v for _, v, _ in params], 0.1) + 1e-6
    assert minimum(list(r.parameters), 1e-4) >= r.nll - 1e-5



# Data sets where the search along the valley used to give way at its first trial (from a
# start off the floor: a trial that found no floor it would take, or one far above it, or one
# whose slope pointed away from the minimum) and Newton walked the valley in 140 to 600 short
# steps; or where floors above the best one shrank a bracket by a twentieth at a time. The
# fits converge at the minima those long walks found (they agree with MIGRAD's from there)
# in a few dozen iterations. On 2e5 events of seed 6 the floors far along the valley each
# used to spend a dozen cuts of their first step, taken on the Hessian of the floor before
# (163 iterations).
VALLEY_WALKS = [(30_000, 1, -212813.892151), (30_000, 6, -212912.086981), (100_000, 3, -829871.307371),
                (200_000, 6, -1798120.999726)]


@pytest.mark.parametrize("n,seed,minimum", VALLEY_WALKS)
def test_valley_walked_in_few_iterations(tmp_path, n, seed, minimum):
    model, _ = valley_model(tmp_path, valley_events(seed, n), n)
    r = kv.fit(model)
    assert r.converged, r.termination_reason
    assert r.nll <= minimum + 1e-5
    assert r.n_iter <= 100, r.n_iter

# Data sets whose first search along the valley went from Newton's end point, off the floor:
# its slope there pointed the first trial the wrong way or into a floor it gave up on, and the
# search spent a dozen cuts and tens of iterations before it went by a slope read on a floor
# (68 and 76 iterations). From the start's own floor the search goes by that slope from its
# first trial. The minima are those the longer searches found; MIGRAD from the fit's point
# finds nothing lower.
VALLEY_FROM_ITS_FLOOR = [(30_000, 4, -212782.506140), (100_000, 2, -829764.301261)]


def assert_valley_fit_within(tmp_path, n, seed, minimum, budget):
    """Fits the valley model to n events of the seed: converged at the minimum (MIGRAD from
    the fit's point finds nothing lower) within `budget` iterations."""
    model, params = valley_model(tmp_path, valley_events(seed, n), n)
    r = kv.fit(model)
    assert r.converged, r.termination_reason
    assert r.nll <= minimum + 1e-5
    assert r.n_iter <= budget, r.n_iter
    m = iminuit.Minuit(lambda v: model.nll(list(v)), list(r.parameters),
                       grad=lambda v: np.asarray(model.grad_nll(list(v))))
    m.errordef = 0.5
    m.limits = [b for _, _, b in params]
    m.strategy = 2
    m.tol = 1e-4
    m.migrad(ncall=100000)
    assert m.fval >= r.nll - 1e-5


@pytest.mark.parametrize("n,seed,minimum", VALLEY_FROM_ITS_FLOOR)
def test_valley_searched_from_the_start_floor(tmp_path, n, seed, minimum):
    assert_valley_fit_within(tmp_path, n, seed, minimum, 50)


# Data sets whose floors along the valley each began far off the floor: the start went along
# the last floor's tangent, bent by a parabola through the floor before, while the series'
# coefficients bend like the ratio of two yields (c ~ a / n_poly), and its first step, on
# the Hessian carried from the last floor, was cut twice and given up before the start's own
# Hessian took it (43, 40, 47 and 42 iterations). The minima are those the longer searches
# found.
VALLEY_BENT_FLOORS = [(100_000, 4, -829940.782752, 38), (100_000, 7, -829957.055401, 34),
                      (200_000, 1, -1798534.873291, 40), (200_000, 4, -1798231.498410, 38)]


@pytest.mark.parametrize("n,seed,minimum,budget", VALLEY_BENT_FLOORS)
def test_valley_floors_follow_the_bend(tmp_path, n, seed, minimum, budget):
    assert_valley_fit_within(tmp_path, n, seed, minimum, budget)


# Data sets whose valley runs onto a bound of a series' coefficient, beyond which the
# backgrounds go on trading events along the bound: the first search along the valley gave
# way (or ended near the bound) and Newton walked the rest in 200 to 1000 short steps (208,
# 290, 1041 and 147 iterations). The Newton run after the search looks for a valley once
# more and a second search walks it. The minima agree with MIGRAD's from the fit's point.
# The counts hold the work of a search that gives way too: on 1e5 events of seed 6 the first
# search, led by the series' first coefficient, spends 41 of the 118 iterations on a start
# floor that does not settle (the yields still trade inside it) before it gives way.
VALLEY_ALONG_A_BOUND = [(50_000, 1, -380210.770206, 100), (50_000, 3, -380202.724403, 120),
                        (200_000, 2, -1798359.989969, 130), (100_000, 6, -829777.052065, 125)]


@pytest.mark.parametrize("n,seed,minimum,budget", VALLEY_ALONG_A_BOUND)
def test_valley_searched_again_along_a_bound(tmp_path, n, seed, minimum, budget):
    assert_valley_fit_within(tmp_path, n, seed, minimum, budget)


# Data sets whose search along the valley held the wrong parameter. Where a shape parameter
# (the series' first coefficient, the exponential's slope) edges the yields out of the largest
# entry of the flat direction, holding it leaves the yields' trade inside every floor (a dozen
# steps and Hessians each) and its steps, sized for a yield, shrink where it crosses zero
# (1e5 of seed 8, 2e5 of seeds 3 and 5: 129, 61 and 1179 iterations); a yield whose entry is
# at least half the largest leads instead. Where the yield that leads is the one that grows,
# steps of half its size ran past where its partner reaches zero, into floors that do not
# settle (1e5 of seed 11, 2e5 of seed 8: 67 and 73 iterations); they now stay within half the
# way there. The minima are those of the longer searches; MIGRAD from the fit's point finds
# nothing lower.
VALLEY_LEADS = [(100_000, 8, -829977.044189, 100), (200_000, 3, -1798330.226884, 40),
                (200_000, 5, -1798227.238387, 120), (100_000, 11, -829835.250808, 40),
                (200_000, 8, -1798432.215916, 50)]


@pytest.mark.parametrize("n,seed,minimum,budget", VALLEY_LEADS)
def test_valley_led_by_the_yield_that_trades(tmp_path, n, seed, minimum, budget):
    assert_valley_fit_within(tmp_path, n, seed, minimum, budget)

# Series whose minimum lies near the events' edge: at the start and on the way, steps in the
# coefficients make it negative at some events. Third order uses the closed-form Hessian,
# fifth order the differences of the gradient.
@pytest.mark.parametrize("order", [3, 5])
def test_fit_beside_coefficients_where_the_series_is_negative(tmp_path, order):
    rng = np.random.default_rng(17 + order)
    truth = [0.85, 0.1] + [0.0] * (order - 2)
    x = draw_series(rng, truth, 10_000)
    names = ["c%d" % (k + 1) for k in range(order)]
    params = [("n", 8_000.0, (0, 1e6))] + [(c, 0.0, (-3.0, 3.0)) for c in names]
    model = kv.UnbinnedModel.from_config(
        write_spec(tmp_path, params, [cheb_process("poly", names, "n")], {"m": x}, poi="n"))
    r = kv.fit(model)

    def nll(n, *coef):
        return n - np.sum(np.log(n * series_density(x, coef)))

    assert_at_a_minimum_below_migrads(r, nll, params)


def test_uncertainties_with_the_first_coefficient_on_its_bound(tmp_path):
    """On 1e5 events of the valley the minimum has c1 on its bound -0.4, where H over all
    parameters is singular to rounding (indefinite along the yields' difference). The fit
    holds c1 there for the covariance: the others' errors are those of the fit with c1
    fixed, the inverse of their block of H. The backgrounds trade over +-2.3e5 events; a
    ridge added where Cholesky failed once made that +-143 (below sqrt(n) of either yield).
    Oracle: Richardson differences of the exact gradient, inverted by mpmath at 50 digits.
    MINUIT is no oracle here: HESSE with c1 fixed gives +-5.1e4 with the limits and +-2.9e3
    without them (its second differences of the NLL, ~8e5, lose the valley's curvature), and
    with c1 free at its limit it forces H positive definite and gives +-1.1e3."""
    mpmath = pytest.importorskip("mpmath")
    n = 100_000
    model, params = valley_model(tmp_path, valley_events(3, n), n)
    names = [p[0] for p in params]
    r = kv.fit(model)
    assert r.converged, r.termination_reason
    c1 = names.index("c1")
    assert r.parameters[c1] == -0.4
    assert np.isnan(r.uncertainties[c1])
    from test_unbinned_hessian import richardson_hessian

    h = richardson_hessian(model.grad_nll, list(r.parameters))
    h = 0.5 * (h + h.T)
    free = [i for i in range(len(names)) if i != c1]
    mpmath.mp.dps = 50
    cov = mpmath.matrix([[mpmath.mpf(h[i, j]) for j in free] for i in free]) ** -1
    want = np.array([float(mpmath.sqrt(cov[k, k])) for k in range(len(free))])
    got = np.asarray(r.uncertainties)[free]
    assert want[names.index("nbkg")] > 1e5
    np.testing.assert_allclose(got, want, rtol=0.02)
    assert any(w.startswith("Hessian condition number = ") for w in r.warnings), r.warnings
    assert "Parameter 'c1': on its bound, held there for the covariance" in r.warnings
