"""Random well- and badly-scaled problems for every fitted family: does a fit that says
converged sit at the best minimum that MINUIT (iminuit's MIGRAD on our own nll and gradient,
from the same start and from our end point) finds on the same function, and is a problem
with no finite optimum never called converged?

Each family draws problems with column scales log-uniform over 1e-3..1e4 and random starts
(about 0.3 of a column's spread per coefficient, 0.5 for the other parameters). Beside the
finite problems, the families whose likelihood can separate get problems with a rare
category (8 to 20 rows) whose rows all sit on one side of the response, every family but the
mixed model gets aliased problems (a column that is a combination of the others and the
constant: its coefficient has no estimate and must come back NaN, the rest at the best
minimum), and the mixed model gets an uncentred random slope with far random starts (where
runs used to settle on the plateau of a vanishing intercept scale). Fine-Gray regressions
(fine_gray_fit, which starts from zero) are checked against MIGRAD on their weighted
likelihood written out here.

The test file runs a few problems per family; the full check (240 per family) is

    python tests/python/regression/random_problems.py [N] [-v]
"""

import sys
import time
import warnings

import numpy as np

import korvalis as kv

SEPARABLE = ("logistic", "poisson", "negative_binomial", "ordered_logit", "ordered_probit", "cox", "weibull_aft",
             "tweedie", "fine_gray")
# In the order that keys each family's random stream.
FAMILIES = ("logistic", "poisson", "negative_binomial", "ordered_logit", "ordered_probit", "cox", "weibull_aft",
            "gamma", "tweedie", "mixed", "fine_gray")
ALIASED = "aliased"
CHECKS = ([(f, False) for f in FAMILIES] + [(f, True) for f in SEPARABLE] +
          [(f, ALIASED) for f in FAMILIES if f != "mixed"])


def _design(rng):
    n, p = int(rng.integers(60, 300)), int(rng.integers(1, 4))
    scales = 10.0 ** rng.uniform(-3, 4, p)
    z = rng.normal(size=(n, p))
    x = z * scales + rng.normal(0, 2, p) * scales * (rng.random(p) < 0.5)
    beta = rng.normal(0, 0.5, p)
    eta = 0.2 + (x - x.mean(0)) / scales @ beta
    return n, x, eta


def _tweedie_draw(rng, mu, p=1.5, phi=1.0):
    counts = rng.poisson(mu ** (2 - p) / (phi * (2 - p)))
    shape = (2 - p) / (p - 1)
    y = np.zeros(len(mu))
    hit = counts > 0
    y[hit] = rng.gamma(shape * counts[hit], phi * (p - 1) * mu[hit] ** (p - 1))
    return y


def _mixed(rng):
    g = np.repeat(np.arange(27), 4)
    z = rng.uniform(8, 14, len(g))
    y = 1 + 0.2 * z + rng.normal(0, 0.8, 27)[g] + rng.normal(0, 0.15, 27)[g] * z + rng.normal(0, 1, len(g))
    model = kv.LmmMarginalModel(z[:, None], y, group_idx=g, random_slope_feature_idx=0, use_reml=False)
    start = np.array(model.suggested_init()) + rng.normal(0, 3, 5)
    return model, start


class FineGrayProblem:
    """A Fine-Gray regression of cause 1 beside a competing cause 2, fitted by fine_gray_fit
    (from zero coefficients: it takes no start), with minus its weighted log partial
    likelihood written out here for MIGRAD."""

    def __init__(self, times, codes, x):
        self.times, self.codes, self.x = times, codes, x
        order = np.argsort(times, kind="stable")
        t = times[order]
        uniq = np.unique(times)
        # Kaplan-Meier of the censoring just before each distinct time.
        at_risk = len(times) - np.searchsorted(t, uniq, side="left")
        censored = np.array([np.sum((times == u) & (codes == 0)) for u in uniq])
        g = np.concatenate([[1.0], np.cumprod(1 - censored / at_risk)[:-1]])
        self.g_of = dict(zip(uniq, g))
        self.sorted_t = t
        self.xc = x - x.mean(0)

    def nll(self, beta):
        eta = self.xc @ np.asarray(beta, float)
        if not np.all(np.isfinite(eta)) or eta.max() > 700:
            return 1e300
        w = np.exp(eta)
        order = np.argsort(self.times, kind="stable")
        t, ws, cs = self.times[order], w[order], self.codes[order]
        suffix = np.concatenate([np.cumsum(ws[::-1])[::-1], [0.0]])
        g = np.array([self.g_of[v] for v in t])
        comp = np.where((cs == 2) & (g > 1e-15), ws / np.where(g > 0, g, 1.0), 0.0)
        prefix = np.concatenate([[0.0], np.cumsum(comp)])
        ev = cs == 1
        first = np.searchsorted(t, t[ev], side="left")  # the risk set: every time >= t
        risk = suffix[first] + g[ev] * prefix[first]
        return -float(np.sum(np.log(ws[ev]) - np.log(risk)))

    def fit(self):
        """(converged, coefficients, nll, the fit's warnings)."""
        n, p = self.x.shape
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                r = kv.fine_gray_fit(self.times.tolist(), self.codes.tolist(), self.x.ravel().tolist(), p, 1)
            except ValueError:
                return False, None, None, []
        beta = np.array(r["coefficients"])
        return True, beta, -r["log_likelihood"], [str(w.message) for w in caught]


def _fine_gray(rng, n, x, eta, separated):
    t = rng.exponential(np.exp(-eta))
    cause = np.where(rng.random(n) < 0.6, 1, 2)
    c = rng.exponential(2.0 * np.exp(-eta).mean(), n)
    codes = np.where(t <= c, cause, 0)
    if separated is not None:
        codes[separated] = np.where(t[separated] <= c[separated], 2, 0)  # never the target cause
    return FineGrayProblem(np.minimum(t, c), codes, x), np.zeros(x.shape[1])


def problem(family, separated, rng):
    """A model and a start; with `separated` True, the model has a rare category whose
    coefficient has no finite optimum; with ALIASED, a last column that is a combination of
    the others and a constant."""
    if family == "mixed":
        return _mixed(rng)
    n, x, eta = _design(rng)
    aliased, separated = separated == ALIASED, separated is True
    if aliased:
        x = np.column_stack([x, x @ rng.normal(0, 1, x.shape[1]) + rng.normal(0, 2)])
    if separated:
        rare = np.zeros(n)
        rare[rng.choice(n, int(rng.integers(8, 21)), replace=False)] = 1.0
        x = np.column_stack([x, rare])
        low = rare == 1.0
    if family == "logistic":
        y = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(int)
        if separated:
            y[low] = 0
        model = kv.LogisticRegressionModel(x, y)
    elif family in ("poisson", "negative_binomial"):
        mu = np.exp(eta)
        y = rng.poisson(mu) if family == "poisson" else rng.negative_binomial(2, 2 / (2 + mu))
        if separated:
            y[low] = 0
        model = (kv.PoissonRegressionModel if family == "poisson" else kv.NegativeBinomialRegressionModel)(x, y)
    elif family == "fine_gray":
        return _fine_gray(rng, n, x, eta, low if separated else None)
    elif family == "gamma":
        model = kv.GammaRegressionModel(x, rng.gamma(3.0, np.exp(eta) / 3.0))
    elif family == "tweedie":
        y = _tweedie_draw(rng, np.exp(eta))
        if separated:
            y[low] = 0.0  # no claims in the category
        model = kv.TweedieRegressionModel(x, y, p=1.5)
    elif family in ("ordered_logit", "ordered_probit"):
        noise = rng.logistic(size=n) if family == "ordered_logit" else rng.normal(size=n)
        y = np.digitize(eta + noise, [-0.3, 0.9])
        y[np.flatnonzero(~low)[:3] if separated else slice(0, 3)] = [0, 1, 2]  # every level met
        if separated:
            y[low] = 0
        cls = kv.OrderedLogitModel if family == "ordered_logit" else kv.OrderedProbitModel
        model = cls(x, y, n_levels=3)
    elif family == "cox":
        t = rng.exponential(np.exp(-eta))
        c = rng.exponential(2.0, n)
        events = t <= c
        times = np.minimum(t, c)
        if separated:
            # The category's rows are censored after every event: at risk of each, never one.
            events[low] = False
            times[low] = times.max() * rng.uniform(1.5, 3.0, low.sum())
        model = kv.CoxPhModel(times, events, x)
    elif family == "weibull_aft":
        t = rng.weibull(1.5, n) * np.exp(eta)
        c = rng.exponential(3.0 * np.exp(eta).mean(), n)
        kinds = np.where(t <= c, "exact", "right")
        times = np.minimum(t, c)
        if separated:
            # The category's rows are censored after every event time.
            kinds[low] = "right"
            times[low] = times.max() * rng.uniform(1.5, 3.0, low.sum())
        model = kv.IntervalCensoredWeibullAftModel(times, times, kinds.tolist(), x)
    else:
        raise ValueError(family)
    start = np.asarray(model.suggested_init(), float)
    unit = np.ones(len(start))
    first = {"cox": 0, "ordered_logit": 0, "ordered_probit": 0, "weibull_aft": 2}.get(family, 1)
    unit[first:first + x.shape[1]] = 0.6 / np.sqrt((x**2).mean(0))
    if aliased:
        unit[first + x.shape[1] - 1] = 0.0  # the aliased coefficient starts at its held 0
    start = start + rng.normal(0, 0.5, len(start)) * unit
    lo, hi = np.array(model.suggested_bounds()).T
    return model, np.clip(start, lo, hi)


def migrad(model, start):
    from iminuit import Minuit

    def nll(v):
        try:
            value = model.nll(list(v))
        except ValueError:
            return 1e300
        return value if np.isfinite(value) else 1e300

    def grad(v):
        try:
            return np.asarray(model.grad_nll(list(v)))
        except ValueError:
            return np.zeros(len(v))

    m = Minuit(nll, np.asarray(start, float), grad=grad)
    m.errordef = Minuit.LIKELIHOOD
    m.limits = [(lo if np.isfinite(lo) else None, hi if np.isfinite(hi) else None)
                for lo, hi in model.suggested_bounds()]
    m.strategy = 2
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m.migrad(ncall=20000)
    return m.fmin.fval


def draws(family, separated, seed=2026):
    """The random stream of a family's problems."""
    offset = 13 if separated == ALIASED else 7 * separated
    return np.random.default_rng(seed + 1000 * FAMILIES.index(family) + offset)


def nth_problem(family, separated, index, seed=2026):
    """Problem `index` (from 0) of the run of `family`: its model and start."""
    rng = draws(family, separated, seed)
    for _ in range(index):
        problem(family, separated, rng)
    return problem(family, separated, rng)


def best_minimum(family, model, start, reached):
    """The lowest of our end value and MIGRAD's runs from the start, from our end point
    and (for the mixed model) from the model's own start."""
    extra = [model.suggested_init()] if family == "mixed" else []
    return min([reached.nll] + [migrad(model, s) for s in [start, reached.parameters, *extra]])


def _fine_gray_minimum(problem, start, beta, reached):
    """For a Fine-Gray problem: the lowest of our value and MIGRAD's on the likelihood written
    out (numerical gradient) from zero and from our end point, aliased coefficients held at 0."""
    from iminuit import Minuit

    held = np.isnan(beta)
    free = ~held

    def nll(v):
        b = np.zeros(len(beta))
        b[free] = v
        return problem.nll(b)

    values = [reached]
    for s in (start[free], beta[free]):
        m = Minuit(nll, np.asarray(s, float))
        m.errordef = Minuit.LIKELIHOOD
        m.strategy = 2
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            m.migrad(ncall=20000)
        values.append(m.fmin.fval)
    return min(values)


def run(family, separated, n, seed=2026, verbose=False):
    """Counts over n problems: converged, converged away from the best minimum (or, for a
    separated problem, converged at all; for an aliased one, with its last coefficient not
    NaN), not converged; and the seconds of our fits."""
    rng = draws(family, separated, seed)
    converged = away = failed = 0
    seconds = 0.0
    for _ in range(n):
        model, start = problem(family, separated, rng)
        t0 = time.perf_counter()
        if family == "fine_gray":
            ok, beta, value, notes = model.fit()
            seconds += time.perf_counter() - t0
            if not ok:
                failed += 1
                continue
            converged += 1
            bad = separated is True
            if not bad:
                best = _fine_gray_minimum(model, start, beta, value)
                bad = value > best + 1e-6 * max(1.0, abs(best)) or abs(model.nll(np.nan_to_num(beta)) - value) > 1e-8 * max(1.0, abs(value))
                if separated == ALIASED:
                    bad = bad or int(np.isnan(beta).sum()) != 1 or not any("aliased with" in w for w in notes)
            if bad:
                away += 1
                if verbose:
                    print("  away:", family, "separated" * (separated is True), value, beta)
            continue
        r = kv.fit(model, init_pars=start.tolist())
        seconds += time.perf_counter() - t0
        if not r.converged:
            failed += 1
            continue
        converged += 1
        if separated is True:
            bad = True
        else:
            best = best_minimum(family, model, start, r)
            bad = r.nll > best + 1e-6 * max(1.0, abs(best))
            if separated == ALIASED:
                # One coefficient without an estimate, named in a warning.
                bad = bad or int(np.isnan(r.parameters).sum()) != 1 or not any("aliased with" in w for w in r.warnings)
        if bad:
            away += 1
            if verbose:
                print("  away:", family, "separated" * separated, r.nll, r.parameters, list(start))
    return converged, away, failed, seconds


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 240
    for family, separated in CHECKS:
        converged, away, failed, seconds = run(family, separated, n, verbose="-v" in sys.argv)
        label = family + {False: "", True: " (rare category)", ALIASED: " (aliased column)"}[separated]
        print(f"{label:36s} converged {converged:4d}/{n}  converged-but-away {away:3d}  "
              f"not-converged {failed:3d}  ours {seconds:6.2f}s", flush=True)


if __name__ == "__main__":
    main()
