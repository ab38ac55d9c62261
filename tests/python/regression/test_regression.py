"""Linear, logistic, Poisson and negative-binomial regression classes.

Fits run through the maximum-likelihood driver and are compared with statsmodels:
parameters and log-likelihoods to 1e-6 relative, standard errors as glm_support says. Where
a statsmodels fitter does not reach the minimum, MIGRAD on the model's own nll is the
reference (glm_support.compare_with_best_peer); least squares is closed-form.
"""

import math

import numpy as np
import pytest

import korvalis as kv
from glm_support import check_se, close, compare_with_best_peer, fit, gradient_matches_differences

sm = pytest.importorskip("statsmodels.api")


def lgamma_sum(y):
    return sum(math.lgamma(v + 1.0) for v in y)


def design(rng, n, p, cond=None):
    x = rng.normal(size=(n, p))
    if cond is not None:
        # Nearly collinear columns: column j = column 0 + cond * noise.
        for j in range(1, p):
            x[:, j] = x[:, 0] + cond * rng.normal(size=n)
    return x


# ---------------------------------------------------------------- fits vs statsmodels


@pytest.mark.parametrize("cond", [None, 1e-4], ids=["plain", "ill-conditioned"])
def test_linear_matches_ols(cond):
    rng = np.random.default_rng(11)
    x = design(rng, 300, 3, cond)
    y = 1.5 + x @ np.array([0.7, -0.2, 0.4]) + rng.normal(size=300)
    model = kv.LinearRegressionModel(x.tolist(), y.tolist())
    par, se, nll = fit(model)
    res = sm.OLS(y, sm.add_constant(x)).fit()
    close(par, res.params)
    # sigma is fixed to 1 here; statsmodels scales the covariance by RSS / (n - k).
    check_se(model, par, se, res.bse, lambda p, s: s * math.sqrt(res.scale))
    # nll is half the residual sum of squares, without statsmodels' Gaussian constants.
    close(nll, 0.5 * res.ssr)


@pytest.mark.parametrize(
    "case",
    ["plain", "near-separation", "rare-events"],
)
def test_logistic_matches_logit(case, oracle):
    rng = np.random.default_rng(5)
    n = 400
    x = design(rng, n, 3)
    beta = np.array([0.8, -0.5, 0.3])
    b0 = 0.2
    if case == "near-separation":
        beta = np.array([6.0, 0.0, 0.0])
    if case == "rare-events":
        b0 = -5.0
    eta = b0 + x @ beta
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-eta))).astype(int)
    model = kv.LogisticRegressionModel(x.tolist(), y.tolist())
    par, se, nll = fit(model)

    def logit():
        res = sm.Logit(y, sm.add_constant(x)).fit(disp=0, tol=1e-12, maxiter=200)
        return res.params, res

    def glm():
        res = sm.GLM(y, sm.add_constant(x), family=sm.families.Binomial()).fit(tol=1e-12)
        return res.params, res

    def logit_checks(res):
        close(par, res.params)
        check_se(model, par, se, res.bse)
        close(-nll, res.llf)

    compare_with_best_peer(oracle, model, par, se, "statsmodels Logit", logit, logit_checks)
    compare_with_best_peer(oracle, model, par, se, "statsmodels GLM", glm, lambda res: close(par, res.params))


@pytest.mark.parametrize("case", ["plain", "offset", "large-counts"])
def test_poisson_matches_statsmodels(case, oracle):
    rng = np.random.default_rng(7)
    n = 400
    x = design(rng, n, 2)
    b0 = 8.0 if case == "large-counts" else 0.5
    offset = np.log(rng.uniform(0.5, 3.0, size=n)) if case == "offset" else None
    eta = b0 + x @ np.array([0.3, -0.2]) + (offset if offset is not None else 0.0)
    y = rng.poisson(np.exp(eta))
    model = kv.PoissonRegressionModel(
        x.tolist(), y.tolist(), offset=None if offset is None else offset.tolist()
    )
    par, se, nll = fit(model)

    def glm():
        res = sm.GLM(y, sm.add_constant(x), family=sm.families.Poisson(), offset=offset).fit(tol=1e-13)
        return res.params, res

    def glm_checks(res):
        close(par, res.params)
        check_se(model, par, se, res.bse)
        # statsmodels' log-likelihood carries -ln(y!), which the model leaves out.
        close(-nll - lgamma_sum(y), res.llf)

    def discrete():
        res = sm.Poisson(y, sm.add_constant(x)).fit(disp=0, tol=1e-12)
        return res.params, res

    compare_with_best_peer(oracle, model, par, se, "statsmodels GLM", glm, glm_checks)
    if offset is None:
        compare_with_best_peer(oracle, model, par, se, "statsmodels Poisson", discrete,
                               lambda res: close(par, res.params))


@pytest.mark.parametrize("alpha", [0.5, 0.02])
def test_negative_binomial_matches_nb2(alpha, oracle):
    rng = np.random.default_rng(3)
    n = 600
    x = design(rng, n, 2)
    mu = np.exp(1.0 + x @ np.array([0.4, -0.3]))
    y = rng.negative_binomial(1.0 / alpha, 1.0 / (1.0 + alpha * mu))
    model = kv.NegativeBinomialRegressionModel(x.tolist(), y.tolist())
    par, se, nll = fit(model)

    def nb2():
        res = sm.NegativeBinomial(y, sm.add_constant(x), loglike_method="nb2").fit(
            disp=0, method="newton", maxiter=200, tol=1e-12
        )
        # statsmodels reports alpha itself, the model log_alpha.
        return np.r_[res.params[:-1], math.log(res.params[-1])], res

    def nb2_checks(res):
        close(np.r_[par[:-1], math.exp(par[-1])], res.params)
        check_se(model, par, se, res.bse, lambda p, s: np.r_[s[:-1], math.exp(p[-1]) * s[-1]])
        close(-nll - lgamma_sum(y), res.llf)

    compare_with_best_peer(oracle, model, par, se, "statsmodels NegativeBinomial", nb2, nb2_checks)


# ---------------------------------------------------------------- values and edge cases


def test_values_at_zero_and_extreme_predictors():
    rows = [[0.0], [1.0], [2.0]]
    y = [0, 1, 1]
    m = kv.LogisticRegressionModel(rows, y)
    assert m.nll([0.0, 0.0]) == pytest.approx(3 * math.log(2.0), rel=1e-15)
    assert m.grad_nll([0.0, 0.0])[0] == pytest.approx(sum(0.5 - v for v in y), abs=1e-15)
    # eta = +-800: no overflow, exact zero contributions.
    sep = kv.LogisticRegressionModel([[1.0], [-1.0]], [1, 0], include_intercept=False)
    assert sep.nll([800.0]) == 0.0
    assert sep.grad_nll([800.0]) == [0.0]
    lin = kv.LinearRegressionModel([[1.0], [2.0]], [3.0, 4.0])
    assert lin.nll([0.0, 0.0]) == 12.5
    # Above eta = 50 the Poisson mean continues as the second-order Taylor expansion of exp
    # at 50 (no overflow, and the gradient stays the derivative of the value).
    pois = kv.PoissonRegressionModel([[1.0]], [0], include_intercept=False)
    assert pois.nll([60.0]) == pytest.approx(math.exp(50.0) * (1 + 10 + 50), rel=1e-15)
    assert pois.grad_nll([60.0])[0] == pytest.approx(math.exp(50.0) * 11, rel=1e-15)
    assert pois.nll([-60.0]) == pytest.approx(math.exp(-60.0), rel=1e-15)
    # A non-finite parameter is refused, as by every other GLM: a finite stand-in (1e300 with
    # a zero gradient) was read by the fits as a flat minimum, "Solver converged" at -inf.
    for call in (pois.nll, pois.grad_nll):
        with pytest.raises(ValueError, match="params must contain only finite values"):
            call([float("nan")])


def test_start_values():
    assert kv.PoissonRegressionModel([[1.0], [2.0]], [2, 4]).suggested_init()[0] == pytest.approx(math.log(3.0))
    assert kv.PoissonRegressionModel([[1.0], [2.0]], [0, 0]).suggested_init() == [0.0, 0.0]
    cases = [([0, 10], math.log(0.8)), ([2, 4], -10.0), ([0, 0], math.log(0.2))]
    for counts, log_alpha in cases:
        init = kv.NegativeBinomialRegressionModel([[1.0], [2.0]], counts).suggested_init()
        assert init[-1] == pytest.approx(log_alpha, rel=1e-14), counts
    a = kv.NegativeBinomialRegressionModel([[1.0], [2.0]], [2, 4]).suggested_init()
    b = kv.NegativeBinomialRegressionModel([[1.0], [2.0]], [2, 4]).suggested_init()
    a[0] = 99.0
    assert b[0] != 99.0


def test_negative_binomial_non_finite_and_clamp():
    m = kv.NegativeBinomialRegressionModel([[1.0], [2.0], [3.0]], [1, 0, 4])
    for call in (m.nll, m.grad_nll):
        with pytest.raises(ValueError, match="params must contain only finite values"):
            call([0.0, float("nan"), 0.0])
        with pytest.raises(ValueError, match="expected 3 parameters, got 2"):
            call([0.0, float("nan")])
    # Beyond the guards the value is held and its slope is 0; on a guard the slope is the one
    # into the box: the closed form's derivative in 50 digits.
    import mpmath
    mpmath.mp.dps = 50

    def closed_form(la):
        th, total = mpmath.e ** -la, 0
        for x, y in ((1, 1), (2, 0), (3, 4)):
            eta = mpmath.mpf(0.1) + mpmath.mpf(0.1) * x
            lse = mpmath.log(th + mpmath.e ** eta)
            total -= mpmath.loggamma(y + th) - mpmath.loggamma(th) + th * (mpmath.log(th) - lse) + y * (eta - lse)
        return total

    for log_alpha in (9.0, -11.0):
        assert m.grad_nll([0.1, 0.1, log_alpha])[-1] == 0.0
    for log_alpha in (8.0, -10.0):
        want = float(mpmath.diff(closed_form, mpmath.mpf(log_alpha)))
        assert m.grad_nll([0.1, 0.1, log_alpha])[-1] == pytest.approx(want, rel=1e-5)
    assert m.nll([0.1, 0.1, 9.0]) == m.nll([0.1, 0.1, 8.0])


def test_surface_of_the_classes():
    rows = [[1.0, 2.0], [3.0, 4.0], [5.0, 7.0]]
    lin = kv.LinearRegressionModel(rows, [1.0, 2.0, 3.0])
    assert (lin.dim(), lin.n_params()) == (3, 3)
    assert lin.parameter_names() == ["intercept", "beta1", "beta2"]
    assert lin.suggested_init() == [0.0, 0.0, 0.0]
    assert lin.suggested_bounds() == [(-math.inf, math.inf)] * 3
    assert kv.LinearRegressionModel(rows, [1.0, 2.0, 3.0], include_intercept=False).parameter_names() == [
        "beta1",
        "beta2",
    ]
    nb = kv.NegativeBinomialRegressionModel(rows, [1, 0, 4])
    assert nb.dim() == 4 and nb.parameter_names()[-1] == "log_alpha"
    assert nb.suggested_bounds()[-1] == (-10.0, 8.0)
    assert kv.LogisticRegressionModel(rows, [False, True, True]).dim() == 3
    assert kv.PoissonRegressionModel(rows, [1, 2, 3], offset=None).nll([0.1, 0.2, 0.3]) == kv.PoissonRegressionModel(
        rows, [1, 2, 3]
    ).nll([0.1, 0.2, 0.3])
    assert lin.nll((0.1, 0.2, 0.3)) == lin.nll([0.1, 0.2, 0.3])
    assert "Python wrapper for `NegativeBinomialRegressionModel` (NB2 mean/dispersion)." in (
        kv.NegativeBinomialRegressionModel.__doc__
    )


V = "Validation error: "
ROWS3 = [[1.0, 2.0], [3.0, 4.0], [5.0, 7.0]]
NAN = float("nan")

CONSTRUCTOR_ERRORS = [
    # (class, args, kwargs, exception, message or prefix)
    ("LinearRegressionModel", ([], []), {}, ValueError, V + "X must be non-empty (n>0, p>0)"),
    ("LinearRegressionModel", ([[]], [1.0]), {}, ValueError, V + "X must be non-empty (n>0, p>0)"),
    ("LinearRegressionModel", ([[1.0, 2.0], [3.0]], [1.0, 2.0]), {}, ValueError,
     V + "X must be rectangular: row 1 has len 1, expected 2"),
    ("LinearRegressionModel", ([[NAN, 2.0], [3.0]], [1.0, 2.0]), {}, ValueError,
     V + "X must contain only finite values"),
    ("LinearRegressionModel", (ROWS3, [1.0, 2.0]), {}, ValueError, V + "y has wrong length: expected n=3, got 2"),
    ("LinearRegressionModel", (ROWS3, [1.0, math.inf, 2.0]), {}, ValueError,
     V + "y must contain only finite values"),
    ("LogisticRegressionModel", (ROWS3, [0, 1, 2]), {}, ValueError, V + "y must contain only 0/1 values"),
    ("LogisticRegressionModel", (ROWS3, [0, 1, 256]), {}, OverflowError,
     "argument 'y': item 2: out of range integral type conversion attempted"),
    ("LogisticRegressionModel", (ROWS3, [0, 1, -1]), {}, OverflowError,
     "argument 'y': item 2: out of range integral type conversion attempted"),
    ("LogisticRegressionModel", (ROWS3, [0.0, 1.0, 1.0]), {}, TypeError, "argument 'y': "),
    ("PoissonRegressionModel", (ROWS3, [1, -2, 0]), {}, OverflowError,
     "argument 'y': item 1: can't convert negative int to unsigned"),
    ("PoissonRegressionModel", (ROWS3, np.array([1, -2, 0])), {}, OverflowError,
     "argument 'y': item 1: can't convert negative int to unsigned"),
    ("PoissonRegressionModel", (ROWS3, [1, 2, 0]), {"offset": [0.0, 0.0]}, ValueError,
     V + "offset has wrong length: expected n=3, got 2"),
    ("PoissonRegressionModel", (ROWS3, [1, 2, 0]), {"offset": [0.0, math.inf, 0.0]}, ValueError,
     V + "offset must contain only finite values"),
    ("PoissonRegressionModel", (ROWS3, [1.5, 2, 0]), {}, TypeError, "argument 'y': "),
    ("LinearRegressionModel", ("abc", [1.0]), {}, TypeError, "argument 'x': "),
    ("LinearRegressionModel", (["ab"], [1.0]), {}, TypeError, "argument 'x': "),
    ("LinearRegressionModel", (ROWS3, [1.0, 2.0, 3.0]), {"include_intercept": 1}, TypeError,
     "argument 'include_intercept': "),
]


@pytest.mark.parametrize("cls,args,kwargs,exc,text", CONSTRUCTOR_ERRORS)
def test_constructor_errors(cls, args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        getattr(kv, cls)(*args, **kwargs)
    if text is not None:
        msg = str(info.value)
        assert msg == text if not text.endswith(": ") else msg.startswith(text)


@pytest.mark.parametrize(
    "args,kwargs",
    [(c[1], c[2]) for c in CONSTRUCTOR_ERRORS if c[0] == "PoissonRegressionModel"],
)
def test_negative_binomial_refuses_as_poisson(args, kwargs):
    with pytest.raises(Exception) as a:
        kv.PoissonRegressionModel(*args, **kwargs)
    with pytest.raises(Exception) as b:
        kv.NegativeBinomialRegressionModel(*args, **kwargs)
    assert (type(a.value), str(a.value)) == (type(b.value), str(b.value))


def test_evaluation_errors():
    lin = kv.LinearRegressionModel(ROWS3, [1.0, 2.0, 3.0])
    with pytest.raises(ValueError) as e:
        lin.nll([0.0, NAN])
    assert str(e.value) == "NLL computation failed: " + V + "expected 3 parameters, got 2"
    with pytest.raises(ValueError) as e:
        lin.grad_nll([0.0, NAN, 1.0])
    assert str(e.value) == "Gradient computation failed: " + V + "params must contain only finite values"
    with pytest.raises(TypeError, match="^argument 'params': "):
        lin.nll("abc")
    with pytest.raises(TypeError, match="^argument 'params': "):
        lin.nll(1.0)
    pois = kv.PoissonRegressionModel(ROWS3, [1, 2, 3])
    with pytest.raises(ValueError, match="expected 3 parameters, got 2"):
        pois.nll([NAN, 0.0])


def test_gradients_match_central_differences():
    rng = np.random.default_rng(2)
    x = rng.normal(size=(40, 3)).tolist()
    counts = rng.poisson(3.0, size=40).tolist()
    models = [
        (kv.LinearRegressionModel(x, rng.normal(size=40).tolist()), [0.1, -0.2, 0.3, 0.05]),
        (kv.LogisticRegressionModel(x, rng.integers(0, 2, size=40).tolist()), [0.1, -0.2, 0.3, 0.05]),
        (kv.PoissonRegressionModel(x, counts, offset=rng.normal(size=40).tolist()), [0.1, -0.2, 0.3, 0.05]),
        (kv.NegativeBinomialRegressionModel(x, counts), [0.1, -0.2, 0.3, 0.05, -0.7]),
    ]
    for model, at in models:
        gradient_matches_differences(model, at)


def test_large_sums_do_not_depend_on_the_thread_count():
    # 150000 rows x 8 columns are summed in blocks on the worker pool; the value and the
    # gradient must be the same bits with one thread and with three.
    from conftest import run_fresh

    code = """
        import numpy as np, korvalis as kv
        rng = np.random.default_rng(0)
        x = rng.normal(size=(150000, 8))
        y = rng.integers(0, 2, size=150000).tolist()
        m = kv.LogisticRegressionModel(x, y)
        at = [0.01 * k for k in range(9)]
        print(m.nll(at).hex(), *[g.hex() for g in m.grad_nll(at)])
    """
    one = run_fresh(code, KORVALIS_NUM_THREADS="1")
    three = run_fresh(code, KORVALIS_NUM_THREADS="3")
    assert one == three


def test_long_least_squares_do_not_depend_on_the_thread_count():
    # Designs this long are factored in runs of rows on the worker pool, the runs' factors
    # stacked in a fixed tree: ols_fit, a two-way panel and the CURE adjustment give the same
    # bits at 1, 2, 8 and 15 threads, and ols_fit agrees with LAPACK's least squares.
    from conftest import run_fresh

    code = """
        import numpy as np, korvalis as kv
        rng = np.random.default_rng(3)
        n, p = 60001, 24
        x = rng.normal(size=(n, p)) * np.logspace(-2, 2, p)
        y = x @ rng.normal(size=p) + 5.0 + rng.normal(size=n)
        out = list(kv.ols_fit(x, y)) + list(kv.ols_fit(np.asfortranarray(x), y))
        ent = np.repeat(np.arange(3000), 20).astype(np.uint64)[:n - 1]
        per = np.tile(np.arange(20), 3000).astype(np.uint64)[:n - 1]
        fe = kv.panel_fe(y[:n - 1], x[:n - 1].ravel(), ent, p, time_ids=per)
        out += list(fe["coefficients"]) + list(fe["se_cluster"])
        h = (n - 1) // 2
        out += list(kv.ads_cure_adjust(y[:h], x[:h], y[h:2 * h], x[h:2 * h])["theta"])
        print(*[float(v).hex() for v in out])
    """
    runs = {t: run_fresh(code, KORVALIS_NUM_THREADS=str(t)) for t in (1, 2, 8, 15)}
    assert runs[2] == runs[1] and runs[8] == runs[1] and runs[15] == runs[1]
    rng = np.random.default_rng(3)
    n, p = 60001, 24
    x = rng.normal(size=(n, p)) * np.logspace(-2, 2, p)
    y = x @ rng.normal(size=p) + 5.0 + rng.normal(size=n)
    want = np.linalg.lstsq(np.column_stack([np.ones(n), x]), y, rcond=None)[0]
    got = np.array([float.fromhex(v) for v in runs[1][: p + 1]])
    np.testing.assert_allclose(got, want, rtol=1e-11, atol=1e-13 * np.max(np.abs(want)))
