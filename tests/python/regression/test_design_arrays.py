"""NumPy designs given to the GLM classes: float64 arrays in any layout (C order, Fortran
order, strided slices, reversed and transposed views) are read from their memory (C order
and, for the models whose passes read columns, Fortran order viewed in place; the others
copied once), and every layout must give the model the same
matrix as the rows themselves. The value oracle is the closed form computed by NumPy on the logical array; the other models
are held to the list road bit for bit, whose numbers the peer tests check."""

import gc
import math
import sys

import numpy as np
import pytest

import korvalis as kv

V = "Validation error: "


def base(n=40, p=3, seed=3):
    return np.random.default_rng(seed).normal(size=(n, p))


def layouts(x):
    """The same logical matrix in memory layouts that each take a different road."""
    n, p = x.shape
    wide = np.zeros((2 * n, 3 * p))
    wide[::2, ::3] = x
    reversed_rows = np.ascontiguousarray(x[::-1])[::-1]
    return {
        "c-order": np.ascontiguousarray(x),
        "fortran-order": np.asfortranarray(x),
        "strided-slice": wide[::2, ::3],
        "reversed-rows": reversed_rows,
        "transposed-view": np.ascontiguousarray(x.T).T,
        "column-slice": np.ascontiguousarray(np.c_[x, x])[:, :p],
    }


@pytest.mark.parametrize("layout", list(layouts(base()).keys()))
def test_layouts_give_the_closed_form_values(layout):
    x = base()
    arr = layouts(x)[layout]
    assert np.array_equal(arr, x)
    rng = np.random.default_rng(5)
    y = rng.normal(size=len(x))
    beta = np.array([0.3, -0.2, 0.5, 0.1])
    eta = beta[0] + x @ beta[1:]
    lin = kv.LinearRegressionModel(arr, y)
    assert math.isclose(lin.nll(beta.tolist()), 0.5 * np.sum((y - eta) ** 2), rel_tol=1e-13)
    np.testing.assert_allclose(lin.grad_nll(beta.tolist()), -np.c_[np.ones(len(x)), x].T @ (y - eta), rtol=1e-12)
    counts = rng.poisson(2.0, size=len(x))
    pois = kv.PoissonRegressionModel(arr, counts)
    assert math.isclose(pois.nll(beta.tolist()), np.sum(np.exp(eta) - counts * eta), rel_tol=1e-13)


def models(x, rng):
    n = len(x)
    pos = rng.gamma(2.0, 1.0, size=n)
    counts = rng.poisson(2.0, size=n)
    tw = np.where(rng.random(n) < 0.3, 0.0, pos)
    levels = rng.integers(0, 3, size=n)
    k = x.shape[1]
    return [
        (lambda d: kv.LinearRegressionModel(d, pos), k + 1),
        (lambda d: kv.LogisticRegressionModel(d, counts % 2), k + 1),
        (lambda d: kv.PoissonRegressionModel(d, counts, offset=0.1 * pos), k + 1),
        (lambda d: kv.NegativeBinomialRegressionModel(d, counts), k + 2),
        (lambda d: kv.GammaRegressionModel(d, pos), k + 2),
        (lambda d: kv.GammaRegressionModel(d, pos, include_intercept=False), k + 1),
        (lambda d: kv.TweedieRegressionModel(d, tw, p=1.4), k + 2),
        (lambda d: kv.OrderedLogitModel(d, levels, n_levels=3), k + 2),
        (lambda d: kv.OrderedProbitModel(d, levels, n_levels=3), k + 2),
    ]


def test_every_class_reads_every_layout_as_its_rows():
    x = base()
    rng = np.random.default_rng(8)
    for build, dim in models(x, rng):
        ref = build(x.tolist())
        at = list(np.linspace(-0.3, 0.4, dim))
        want = (ref.nll(at), ref.grad_nll(at), ref.suggested_init())
        for name, arr in layouts(x).items():
            got = build(arr)
            assert (got.nll(at), got.grad_nll(at), got.suggested_init()) == want, name


# The models that view Fortran-order designs in place (the others copy them once).
COLUMN_READERS = ("Linear", "Poisson", "Logistic", "Gamma", "Tweedie", "OrderedLogit")


@pytest.mark.parametrize("layout", ["c-order", "fortran-order"])
def test_designs_are_viewed_and_held_for_the_models_lifetime(layout):
    # A C-order float64 design is the model's memory, and so is a Fortran-order one for the
    # models that read columns: writes to it show in the model, the model (and every copy a
    # fit makes) keeps the array alive after the caller drops it, and the last copy gives the
    # array back. Other layouts are copied once.
    x = base(200, 2)
    rng = np.random.default_rng(1)
    pos = rng.gamma(2.0, 1.0, size=len(x))
    counts = rng.poisson(np.exp(0.2 + x @ [0.3, -0.4]))
    builds = [
        lambda d: kv.PoissonRegressionModel(d, counts),
        lambda d: kv.LogisticRegressionModel(d, counts % 2),
        lambda d: kv.LinearRegressionModel(d, pos),
        lambda d: kv.GammaRegressionModel(d, pos),
        lambda d: kv.TweedieRegressionModel(d, pos, p=1.5),
        lambda d: kv.OrderedLogitModel(d, counts % 3, n_levels=3),
    ]
    for build in builds:
        arr = layouts(x)[layout].copy(order="A")
        refs = sys.getrefcount(arr)
        model = build(arr)
        viewed = layout == "c-order" or type(model).__name__.removesuffix("RegressionModel").removesuffix(
            "Model") in COLUMN_READERS
        at = [0.1] * model.dim()
        before = model.nll(at)
        assert sys.getrefcount(arr) == refs + viewed
        arr[:, 0] *= 2.0
        assert (model.nll(at) != before) == viewed, type(model).__name__
        arr[:, 0] /= 2.0
        assert model.nll(at) == before
        kv.fit(model)
        del model
        gc.collect()
        assert sys.getrefcount(arr) == refs

    arr = layouts(x)[layout].copy(order="A")
    model = kv.PoissonRegressionModel(arr, counts)
    fit = kv.fit(model)
    del arr
    gc.collect()
    np.ones((200, 2)) * np.nan  # memory the array gave back would now be reused
    assert kv.fit(model).parameters == fit.parameters

    for copied in ("strided-slice", "reversed-rows", "column-slice"):
        arr = layouts(x)[copied]
        model = kv.PoissonRegressionModel(arr, counts)
        before = model.nll([0.1, 0.2, -0.3])
        arr[:] = np.nan
        assert model.nll([0.1, 0.2, -0.3]) == before, copied


BAD_ARRAYS = [
    # (design, message)
    (np.zeros((0, 3)), V + "X must be non-empty (n>0, p>0)"),
    (np.zeros((3, 0)), V + "X must be non-empty (n>0, p>0)"),
    (np.array([[1.0, np.nan], [2.0, 3.0], [4.0, 5.0]]), V + "X must contain only finite values"),
    (np.asfortranarray([[1.0, 2.0], [2.0, np.inf], [4.0, 5.0]]), V + "X must contain only finite values"),
    (np.array([[1.0, 2.0], [2.0, 3.0]]), V + "y has wrong length: expected n=2, got 3"),
]


@pytest.mark.parametrize("design,message", BAD_ARRAYS)
def test_bad_arrays_get_the_messages_of_rows(design, message):
    y = [1.0, 2.0, 3.0]
    for make in (kv.LinearRegressionModel, lambda d, v: kv.LogisticRegressionModel(d, [0, 1, 1][: len(v)])):
        with pytest.raises(ValueError) as from_array:
            make(design, y)
        with pytest.raises(ValueError) as from_rows:
            make(design.tolist(), y)
        assert str(from_array.value) == str(from_rows.value)
    with pytest.raises(ValueError) as e:
        kv.LinearRegressionModel(design, y)
    assert str(e.value) == message


def copying_models(x, rng):
    """Models whose set-up keeps sums over the rows (per group, per column): they copy the
    design once, whatever its layout, and never keep a view of it."""
    n = len(x)
    y = rng.normal(size=n)
    counts = rng.poisson(2.0, size=n)
    g = rng.integers(0, 4, size=n)
    slope = dict(group_idx=g.tolist(), random_slope_feature_idx=1)
    C = kv.ComposedGlmModel
    return {
        "LmmMarginalModel": lambda d: kv.LmmMarginalModel(d, y, group_idx=g, random_slope_feature_idx=1),
        "LmmMarginalModel REML": lambda d: kv.LmmMarginalModel(d, y, group_idx=g, use_reml=True),
        "ComposedGlmModel linear": lambda d: C.linear_regression(d, y, random_slope_non_centered=True, **slope),
        "ComposedGlmModel logistic": lambda d: C.logistic_regression(d, counts % 2, **slope),
        "ComposedGlmModel poisson": lambda d: C.poisson_regression(d, counts, offset=0.1 * y, group_idx=g.tolist(),
                                                                   correlated_feature_idx=0),
    }


COPYING = sorted(copying_models(base(), np.random.default_rng(0)))


@pytest.mark.parametrize("name", COPYING)
def test_copying_models_read_every_layout_as_their_rows(name):
    x = base()
    build = copying_models(x, np.random.default_rng(8))[name]
    ref = build(x.tolist())
    # Off the start in every coordinate, scales kept positive.
    at = [v + 0.05 * (1 + i % 3) for i, v in enumerate(ref.suggested_init())]
    want = (ref.nll(at), ref.grad_nll(at), ref.suggested_init())
    for layout, arr in layouts(x.copy()).items():
        refs = sys.getrefcount(arr)
        got = build(arr)
        assert (got.nll(at), got.grad_nll(at), got.suggested_init()) == want, layout
        assert sys.getrefcount(arr) == refs, layout
        arr[:] = np.nan
        assert got.nll(at) == want[0], layout


@pytest.mark.parametrize("name", COPYING)
@pytest.mark.parametrize("design", [d for d, _ in BAD_ARRAYS])
def test_copying_models_give_bad_arrays_the_messages_of_rows(name, design):
    build = copying_models(base(3, 2), np.random.default_rng(8))[name]
    if name == "LmmMarginalModel REML" and design.shape == (3, 0):
        # No columns beside the intercept: the intercept-only model y ~ 1 + (1 | g).
        assert build(design).dim() == build(design.tolist()).dim() == 3
        return
    with pytest.raises(ValueError) as from_array:
        build(design)
    with pytest.raises(ValueError) as from_rows:
        build(design.tolist())
    assert str(from_array.value) == str(from_rows.value)


def test_intercept_column_models_take_arrays_without_columns():
    # Gamma and Tweedie keep their intercept as a column of the design: an n x 0 array
    # with the intercept is an intercept-only model, as a list of empty rows is.
    y = [1.0, 2.0, 4.0]
    for make in (kv.GammaRegressionModel, lambda d, v: kv.TweedieRegressionModel(d, v, p=1.5)):
        a, b = make(np.zeros((3, 0)), y), make([[], [], []], y)
        assert a.dim() == b.dim() == 2 and a.nll([0.5, 0.1]) == b.nll([0.5, 0.1])
        with pytest.raises(ValueError, match="X/y must be non-empty"):
            make(np.zeros((0, 2)), [])
    with pytest.raises(ValueError, match="X must have at least 1 feature column"):
        kv.GammaRegressionModel(np.zeros((3, 0)), y, include_intercept=False)


@pytest.mark.parametrize("dtype", [np.float32, np.int64, ">f8"])
def test_other_dtypes_still_read_as_rows(dtype):
    x = np.array([[1, 2], [3, 5], [4, 4], [6, 1]], dtype=dtype)
    y = [0.5, 1.5, 2.0, 0.1]
    at = [0.1, 0.2, -0.1]
    assert kv.LinearRegressionModel(x, y).nll(at) == kv.LinearRegressionModel(x.astype(float).tolist(), y).nll(at)


def test_one_dimensional_array_is_refused_as_before():
    with pytest.raises(TypeError, match="^argument 'x': "):
        kv.LinearRegressionModel(np.array([1.0, 2.0, 3.0]), [1.0, 2.0, 3.0])


def fortran_layouts(x):
    """Fortran-order memory: the array itself, a slice of its columns (viewed too), and a
    slice of its rows (not contiguous down a column: copied)."""
    n, p = x.shape
    cols = np.asfortranarray(np.repeat(x, 2, axis=1))[:, ::2]
    rows = np.asfortranarray(np.repeat(x, 2, axis=0))[::2]
    return {"fortran-order": np.asfortranarray(x), "column-slice": cols, "row-slice": rows}


@pytest.mark.parametrize("name,p", [("linear", 13), ("poisson", 16), ("negbin", 16), ("logistic", 16),
                                    ("logistic", 13), ("logistic", 64), ("gamma", 16), ("tweedie", 16),
                                    ("ordinal-probit", 16)])
def test_fortran_designs_fit_as_c_order_bit_for_bit(name, p):
    # Large enough that the passes run in blocks on the pool and the Hessian in stripes, with
    # a last block shorter than the rest; 64 columns take the logistic model's packed pass,
    # 13 leave the linear pass and the column predictors a tail of columns.
    n = (1 << 20) // p + 37
    rng = np.random.default_rng(11)
    x = rng.normal(size=(n, p)) * rng.uniform(0.2, 2.0, size=p)
    eta = 0.2 + x @ rng.normal(scale=0.3 / np.sqrt(p), size=p)
    build = {
        "linear": lambda d, r: kv.LinearRegressionModel(d, eta + r.normal(size=n)),
        "poisson": lambda d, r: kv.PoissonRegressionModel(d, r.poisson(np.exp(eta)), offset=0.01 * eta),
        "negbin": lambda d, r: kv.NegativeBinomialRegressionModel(d, r.negative_binomial(2.0, 2.0 / (2.0 + np.exp(eta)))),
        "logistic": lambda d, r: kv.LogisticRegressionModel(d, (r.random(n) < 1 / (1 + np.exp(-eta))).astype(int)),
        "gamma": lambda d, r: kv.GammaRegressionModel(d, r.gamma(3.0, np.exp(eta) / 3.0)),
        "tweedie": lambda d, r: kv.TweedieRegressionModel(
            d, np.where(r.random(n) < 0.3, 0.0, r.gamma(2.0, np.exp(eta) / 2.0)), p=1.5, include_intercept=False),
        "ordinal-probit": lambda d, r: kv.OrderedProbitModel(d, np.digitize(eta + r.normal(size=n), [-0.5, 0.4, 1.2]),
                                                             n_levels=4),
    }[name]

    def summary(design):
        model = build(design, np.random.default_rng(12))
        at = list(np.linspace(-0.2, 0.3, model.dim()))
        fit = kv.fit(model)
        return model.nll(at), model.grad_nll(at), fit.parameters, fit.uncertainties, fit.nll, fit.converged

    want = summary(np.ascontiguousarray(x))
    assert want[-1]
    for layout, arr in fortran_layouts(x).items():
        assert np.array_equal(arr, x)
        assert summary(arr) == want, layout


def test_fortran_design_outlives_the_callers_array():
    # The model holds the Fortran-order array it views: dropped by the caller and its memory
    # reused, the fits are unchanged.
    n, p = 50_000, 24
    rng = np.random.default_rng(4)
    arr = np.asfortranarray(rng.normal(size=(n, p)))
    y = (rng.random(n) < 1 / (1 + np.exp(-arr @ rng.normal(scale=0.2, size=p)))).astype(int)
    want = kv.fit(kv.LogisticRegressionModel(arr.copy(order="C"), y))
    model = kv.LogisticRegressionModel(arr, y)
    del arr
    gc.collect()
    junk = [np.full((n, p), np.nan, order="F") for _ in range(3)]  # takes the freed pages
    got = kv.fit(model)
    del junk
    assert (got.parameters, got.uncertainties, got.nll) == (want.parameters, want.uncertainties, want.nll)
