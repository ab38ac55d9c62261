"""Two-stage least squares and ols_fit against linearmodels and statsmodels.

The oracle data is Mroz (1987) as shipped with linearmodels: log wage of working women on
experience, with education instrumented by the parents' education.
"""
import math
import warnings

import numpy as np
import pytest
import statsmodels.api as sm
from linearmodels.datasets import mroz
from linearmodels.iv import IV2SLS
from statsmodels.sandbox.regression.gmm import IV2SLS as SmIV2SLS

import korvalis._core as core
from exact_least_squares import exact_2sls, exact_cluster_se, exact_ols, ill_conditioned_designs


@pytest.fixture(scope="module")
def wages():
    d = mroz.load().dropna(subset=["lwage"]).reset_index(drop=True)
    n = len(d)
    exog = np.column_stack([np.ones(n), d.exper, d.expersq])
    return dict(y=d.lwage.to_numpy(), exog=exog, endog=d[["educ"]].to_numpy(float),
                z=d[["motheduc", "fatheduc"]].to_numpy(float), clusters=d.age.to_numpy().astype(np.uint64))


def fit(w, exog=None, endog=None, z=None, **kw):
    exog = w["exog"] if exog is None else exog
    endog = w["endog"] if endog is None else endog
    z = w["z"] if z is None else z
    return core.iv_2sls(w["y"], exog.ravel(), exog.shape[1], endog.ravel(), endog.shape[1], z.ravel(),
                        z.shape[1], **kw)


def test_iv_2sls_matches_linearmodels_and_statsmodels(wages):
    r = fit(wages, cluster_ids=wages["clusters"])
    lm = IV2SLS(wages["y"], wages["exog"], wages["endog"], wages["z"])
    plain = lm.fit(cov_type="unadjusted", debiased=True)
    clus = lm.fit(cov_type="clustered", clusters=wages["clusters"].astype(np.int64), debiased=True)
    np.testing.assert_allclose(r["coefficients"], plain.params, rtol=1e-9)
    np.testing.assert_allclose(r["se"], plain.std_errors, rtol=1e-9)
    np.testing.assert_allclose(r["se_cluster"], clus.std_errors, rtol=1e-9)
    x = np.column_stack([wages["exog"], wages["endog"]])
    smr = SmIV2SLS(wages["y"], x, np.column_stack([wages["exog"], wages["z"]])).fit()
    np.testing.assert_allclose(r["coefficients"], smr.params, rtol=1e-9)
    np.testing.assert_allclose(r["se"], smr.bse, rtol=1e-9)
    assert r["names"] == ["exog_0", "exog_1", "exog_2", "endog_0"]
    assert r["n_obs"] == len(wages["y"]) and r["n_instruments"] == 2


def test_iv_2sls_badly_scaled_column(wages):
    # expersq * 1e6 (values up to 2e9) makes X-hat'X-hat very ill-conditioned. The reference
    # is the same estimator in 50-digit arithmetic: linearmodels drifts by 3e-9 in the
    # standard errors here, so it is held to 1e-8 only, and we to 1e-11.
    mp = pytest.importorskip("mpmath")
    exog = wages["exog"].copy()
    exog[:, 2] *= 1e6
    r = fit(wages, exog=exog)
    plain = IV2SLS(wages["y"], exog, wages["endog"], wages["z"]).fit(cov_type="unadjusted", debiased=True)
    np.testing.assert_allclose(r["coefficients"], plain.params, rtol=1e-9)
    np.testing.assert_allclose(r["se"], plain.std_errors, rtol=1e-8)
    with mp.workdps(50):
        zf = mp.matrix(np.column_stack([exog, wages["z"]]).tolist())
        x = mp.matrix(np.column_stack([exog, wages["endog"]]).tolist())
        y = mp.matrix(wages["y"].tolist())
        xhat = zf * (zf.T * zf) ** -1 * (zf.T * x)
        bread = (xhat.T * xhat) ** -1
        b = bread * (xhat.T * y)
        u = y - x * b
        s2 = sum(v**2 for v in u) / (len(wages["y"]) - 4)
        se = [float(mp.sqrt(s2 * bread[i, i])) for i in range(4)]
        coef = [float(v) for v in b]
    np.testing.assert_allclose(r["se"], se, rtol=1e-11)
    np.testing.assert_allclose(r["coefficients"], coef, rtol=1e-11)


# Coefficients and errors scale with y: the squares of residuals near 1e±160 left the doubles,
# so at 1e300 both errors were inf and at 1e-200 both were 0. The oracle is the unit-scale fit
# (against linearmodels above); a power of two scales every bit exactly.
@pytest.mark.parametrize("c", [2.0**-800, 1e-300, 1e-200, 1e200, 1e300, 2.0**1000])
def test_iv_2sls_scales_with_y(wages, c):
    def values(scale):
        r = fit(dict(wages, y=wages["y"] * scale), cluster_ids=wages["clusters"])
        return np.array(r["coefficients"] + r["se"] + r["se_cluster"]) / scale

    want, got = values(1.0), values(c)
    np.testing.assert_allclose(got, want, rtol=1e-12)
    if math.log2(c).is_integer():
        assert got.tolist() == want.tolist()


# A regressor far from unit size: its coefficient and errors scale inversely and the
# first-stage diagnostics, ratios of sums of squares, stay (at 1e-200 those squares were 0 and
# the F statistic NaN, and the plain errors inf; at 1e160 the squares of the fitted column
# were inf and the fit was refused as too large). Two-stage least squares is equivariant
# under the scaling of a column, so the unit-scale fit is the oracle.
@pytest.mark.parametrize("column", ["endog", "exog"])
@pytest.mark.parametrize("c", [2.0**-700, 1e-200, 1e-150, 2.0**400, 1e160, 1e300, 2.0**1000])
def test_iv_2sls_scales_with_a_regressor(wages, column, c):
    def values(scale):
        back = np.r_[np.ones(3), 1.0]
        if column == "endog":
            r = fit(dict(wages, endog=wages["endog"] * scale), cluster_ids=wages["clusters"])
            back[3] = scale
        else:
            exog = wages["exog"].copy()
            exog[:, 2] *= scale
            r = fit(wages, exog=exog, cluster_ids=wages["clusters"])
            back[2] = scale
        stage = r["first_stage"][0]
        return (np.r_[np.multiply(r["coefficients"], back), np.multiply(r["se"], back),
                      np.multiply(r["se_cluster"], back)],
                [stage["f_stat"], stage["r_squared"], stage["partial_r_squared"]])

    (want, want_stage), (got, got_stage) = values(1.0), values(c)
    np.testing.assert_allclose(got, want, rtol=1e-10)
    np.testing.assert_allclose(got_stage, want_stage, rtol=1e-10)


# Instruments near the subnormals: their first-stage coefficients (near 2^1060) leave the
# doubles while the fitted values do not, and the fit was refused as singular. The estimates
# do not depend on the instruments' units, so the unit-scale fit is the oracle; the parents'
# years of schooling are integers, which these scales keep exactly.
@pytest.mark.parametrize("c", [2.0**-1060, 2.0**-1030])
def test_iv_2sls_takes_instruments_near_the_subnormals(wages, c):
    def values(scale):
        r = fit(dict(wages, z=wages["z"] * scale), cluster_ids=wages["clusters"])
        stage = r["first_stage"][0]
        return r["coefficients"] + r["se"] + r["se_cluster"] + [stage["f_stat"], stage["partial_r_squared"]]

    np.testing.assert_allclose(values(c), values(1.0), rtol=1e-12)


def test_first_stage_diagnostics_match_statsmodels(wages):
    # Two endogenous regressors (educ, and experience treated as endogenous) and three
    # instruments; each first stage is the OLS of x_j on Z against the OLS on X_exog.
    exog = wages["exog"][:, [0, 2]]
    endog = np.column_stack([wages["endog"][:, 0], wages["exog"][:, 1]])
    z = np.column_stack([wages["z"], wages["exog"][:, 1] ** 3])
    r = fit(wages, exog=exog, endog=endog, z=z)
    zfull = np.column_stack([exog, z])
    for j, fs in enumerate(r["first_stage"]):
        full = sm.OLS(endog[:, j], zfull).fit()
        restricted = sm.OLS(endog[:, j], exog).fit()
        f, _, _ = full.compare_f_test(restricted)
        np.testing.assert_allclose(fs["f_stat"], f, rtol=1e-10)
        np.testing.assert_allclose(fs["r_squared"], full.rsquared, rtol=1e-10)
        np.testing.assert_allclose(fs["partial_r_squared"], (restricted.ssr - full.ssr) / restricted.ssr, rtol=1e-10)
        assert fs["passes_stock_yogo_10"] == (f > 10.0)
    lm = IV2SLS(wages["y"], exog, endog, z).fit(cov_type="unadjusted", debiased=True)
    np.testing.assert_allclose(r["coefficients"], lm.params, rtol=1e-9)


# An instrument that is the endogenous column itself leaves the first stage no residual: F
# is the limit of its ratio, +inf (statsmodels, on the rounding of its own fit, some 1e32),
# and the instrument passes the weak-instrument test. It was NaN and failed the test.
def test_an_exact_first_stage_has_an_infinite_f_and_passes():
    rng = np.random.default_rng(1)
    y, x = rng.normal(size=12), rng.normal(size=12)
    r = core.iv_2sls(list(y), [1.0] * 12, 1, list(x), 1, list(x), 1)
    (fs,) = r["first_stage"]
    ones = np.ones((12, 1))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        peer, _, _ = sm.OLS(x, np.column_stack([ones, x])).fit().compare_f_test(sm.OLS(x, ones).fit())
    assert peer > 1e30
    assert fs["f_stat"] == math.inf and fs["passes_stock_yogo_10"]
    assert fs["r_squared"] == 1.0 and fs["partial_r_squared"] == 1.0
    np.testing.assert_allclose(r["coefficients"], sm.OLS(y, np.column_stack([ones, x])).fit().params, rtol=1e-12)


def test_first_stage_without_exogenous_columns_uses_centred_total(wages):
    z = np.column_stack([np.ones(len(wages["y"])), wages["z"]])
    r = fit(wages, exog=np.empty((len(wages["y"]), 0)), z=z)
    x = wages["endog"][:, 0]
    full = sm.OLS(x, z).fit()
    tss = ((x - x.mean()) ** 2).sum()
    fs = r["first_stage"][0]
    # The restricted model is the intercept: the F test has 3 - 1 numerator degrees of freedom
    # (it divided by 3).
    f, _, df = full.compare_f_test(sm.OLS(x, np.ones_like(x)).fit())
    assert df == 2
    np.testing.assert_allclose(fs["f_stat"], f, rtol=1e-10)
    np.testing.assert_allclose(fs["partial_r_squared"], (tss - full.ssr) / tss, rtol=1e-10)
    lm = IV2SLS(wages["y"], None, wages["endog"], z).fit(cov_type="unadjusted", debiased=True)
    np.testing.assert_allclose(r["coefficients"], lm.params, rtol=1e-9)


def first_stage_cases():
    rng = np.random.default_rng(5)
    n = 60
    z1, z2, w = rng.normal(size=n) + 2, rng.normal(size=n) + 1, rng.normal(size=n) + 3
    g = (np.arange(n) % 2).astype(float)
    x = 0.8 * z1 + 0.3 * z2 + rng.normal(size=n) + 1.0
    y = 0.5 * x + rng.normal(size=n)
    both = np.column_stack([z1, z2])
    return y, x, {
        "no exogenous columns, no constant": (None, both),
        "no exogenous columns, instrument dummies that add up to one": (None, np.column_stack([g, 1 - g, z1])),
        "an exogenous column, no constant": (w[:, None], both),
        "an intercept": (np.ones((n, 1)), both),
        "exogenous dummies that add up to one": (np.column_stack([g, 1 - g]), both),
    }


@pytest.mark.parametrize("case", list(first_stage_cases()[2]))
def test_first_stage_r_squared_is_uncentred_without_a_constant(case):
    # linearmodels' first stage: the R^2 of the endogenous column on all of Z, centred only
    # where Z spans a constant. It was centred always, which without a constant compares the
    # fit with a model it does not contain (0.23 against 0.86 here).
    y, x, cases = first_stage_cases()
    exog, z = cases[case]
    ke = 0 if exog is None else exog.shape[1]
    r = core.iv_2sls(y, np.empty(0) if exog is None else exog.ravel(), ke, x, 1, z.ravel(), z.shape[1])
    fs = r["first_stage"][0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        d = IV2SLS(y, exog, x[:, None], z).fit(cov_type="unadjusted").first_stage.diagnostics
    np.testing.assert_allclose(fs["r_squared"], d["rsquared"].iloc[0], rtol=1e-10)
    np.testing.assert_allclose(fs["partial_r_squared"], d["partial.rsquared"].iloc[0], rtol=1e-10)


@pytest.mark.parametrize("m, f_bar", [(1, 16.38), (2, 19.93), (3, 10.0)])
def test_stock_yogo_bar_depends_on_instrument_count(m, f_bar):
    rng = np.random.default_rng(m)
    n = 60
    z = rng.normal(size=(n, m))
    # Scale the first instrument's strength so the F statistic lands near the bar.
    for strength in np.linspace(0.05, 1.5, 40):
        x = strength * z.sum(axis=1) + rng.normal(size=n)
        r = core.iv_2sls(x + rng.normal(size=n), np.ones(n), 1, x, 1, z.ravel(), m)
        fs = r["first_stage"][0]
        assert fs["passes_stock_yogo_10"] == (fs["f_stat"] > f_bar)


def test_exactly_identified_small_samples():
    rng = np.random.default_rng(3)
    # n = p_z: the F statistic cannot be formed; n = k: the residuals are zero by construction
    # and no residual variance is left to estimate, so the standard errors are NaN (statsmodels'
    # IV2SLS says NaN too, linearmodels divides by zero), not 0. The same holds for the
    # cluster-robust errors.
    z = rng.normal(size=2)
    x = z + rng.normal(size=2)
    r = core.iv_2sls([1.0, 2.0], [1.0, 1.0], 1, list(x), 1, list(z), 1)
    assert math.isnan(r["first_stage"][0]["f_stat"]) and not r["first_stage"][0]["passes_stock_yogo_10"]
    assert all(map(math.isnan, r["se"]))
    assert r["se_cluster"] is None
    r = core.iv_2sls([1.0, 2.0], [1.0, 1.0], 1, list(x), 1, list(z), 1, cluster_ids=[0, 1])
    assert all(map(math.isnan, r["se"] + r["se_cluster"]))


def test_first_stage_without_any_exogenous_column_matches_linearmodels():
    """No exogenous column and no constant among the instruments: the restricted first stage is
    the empty model, whose residual sum of squares is sum x^2, not the centred total (which
    made F and the partial R^2 negative)."""
    rng = np.random.default_rng(0)
    n = 50
    x, z = rng.normal(size=n), rng.normal(size=n)
    y = 1 + 2 * x + rng.normal(size=n)
    r = core.iv_2sls(y, [], 0, x, 1, z, 1)
    lm = IV2SLS(y, None, x[:, None], z[:, None]).fit(cov_type="unadjusted", debiased=True)
    diag = lm.first_stage.diagnostics.iloc[0]
    fs = r["first_stage"][0]
    np.testing.assert_allclose(fs["f_stat"], diag["f.stat"], rtol=1e-10)
    np.testing.assert_allclose(fs["partial_r_squared"], diag["partial.rsquared"], rtol=1e-10)
    np.testing.assert_allclose(r["coefficients"], lm.params, rtol=1e-10)


def test_long_design_summed_in_blocks_matches_linearmodels():
    """More rows than one block of X'X (65536): the blocks, the last one partial, add up to the
    products of the whole design."""
    rng = np.random.default_rng(7)
    n = 3 * 65536 + 17
    exog = np.column_stack([np.ones(n), rng.normal(size=n)])
    z = rng.normal(size=(n, 2))
    x = z @ [0.7, -0.4] + rng.normal(size=n)
    y = 1.0 + 0.5 * exog[:, 1] + 2.0 * x + rng.normal(size=n)
    r = core.iv_2sls(y, exog.ravel(), 2, x, 1, z.ravel(), 2)
    lm = IV2SLS(y, exog, x[:, None], z).fit(cov_type="unadjusted", debiased=True)
    np.testing.assert_allclose(r["coefficients"], lm.params, rtol=1e-10)
    np.testing.assert_allclose(r["se"], lm.std_errors, rtol=1e-9)
    np.testing.assert_allclose(r["first_stage"][0]["f_stat"], lm.first_stage.diagnostics["f.stat"].iloc[0], rtol=1e-9)


def test_names_used_only_with_the_right_count(wages):
    # A list of the wrong length was dropped unsaid; an empty one names no column.
    pre = "iv_2sls failed: Validation error: "
    assert err(fit, wages, exog_names=["const", "exper"], endog_names=["educ"]) == (
        pre + "exog_names length (2) != k_exog (3)")
    assert err(fit, wages, endog_names=["educ", "x"]) == pre + "endog_names length (2) != k_endog (1)"
    r = fit(wages, exog_names=["const", "exper", "expersq"], endog_names=[])
    assert r["names"] == ["const", "exper", "expersq", "endog_0"]


def test_residual_variance_uses_observed_endogenous_values(wages):
    r = fit(wages)
    x = np.column_stack([wages["exog"], wages["endog"]])
    u = wages["y"] - x @ np.array(r["coefficients"])
    zf = np.column_stack([wages["exog"], wages["z"]])
    xhat = zf @ np.linalg.lstsq(zf, x, rcond=None)[0]
    s2 = u @ u / (len(u) - x.shape[1])
    np.testing.assert_allclose(r["se"], np.sqrt(s2 * np.diag(np.linalg.inv(xhat.T @ xhat))), rtol=1e-9)


def err(fn, *a, **kw):
    with pytest.raises(ValueError) as e:
        fn(*a, **kw)
    return str(e.value)


def test_iv_2sls_refusals():
    y = [1.0, 2.0, 3.0]
    one = [1.0] * 3
    x = [0.5, 1.5, 2.0]
    z = [1.0, 2.0, 4.0]
    pre = "iv_2sls failed: Validation error: "
    assert err(core.iv_2sls, [], [], 0, [], 1, [], 1) == pre + "y must be non-empty"
    assert err(core.iv_2sls, y, one[:2], 1, x, 1, z, 1) == pre + "x_exog length (2) != n*k_exog (3)"
    assert err(core.iv_2sls, y, one, 1, x + [1.0], 1, z, 1) == pre + "x_endog length (4) != n*k_endog (3)"
    assert err(core.iv_2sls, y, one, 1, x, 1, z, 2) == pre + "z length (3) != n*m (6)"
    assert err(core.iv_2sls, y, one, 1, [], 0, [], 0) == pre + "Must have at least 1 endogenous regressor (k_endog = 0)"
    assert err(core.iv_2sls, y, one, 1, x + x, 2, z, 1) == (
        pre + "Under-identified: 1 instruments (m) < 2 endogenous regressors (k_endog)")
    # A product that wraps around 64 bits is still a mismatch.
    assert err(core.iv_2sls, y, [], 2**63 + 1, x, 1, z, 1) == (
        pre + "x_exog length (0) != n*k_exog (27670116110564327427)")
    for ids in ([0, 1], [0, 1, 2, 3], []):
        assert err(core.iv_2sls, y, one, 1, x, 1, z, 1, cluster_ids=ids) == (
            pre + f"cluster_ids length ({len(ids)}) != n (3)")
    assert err(core.iv_2sls, y, one, 1, x, 1, [2.0] * 3, 1) == "iv_2sls failed: Computation error: Z'Z singular in 2SLS"
    # More instruments than rows: singular, said without building a huge Z'Z.
    assert err(core.iv_2sls, [1.0], [], 0, [1.0], 1, [1.0] * 200_000, 200_000) == (
        "iv_2sls failed: Computation error: Z'Z singular in 2SLS")
    # An all-zero instrument column.
    assert err(core.iv_2sls, y, one, 1, x, 1, [0.0, 0.0, 0.0], 1) == (
        "iv_2sls failed: Computation error: Z'Z singular in 2SLS")
    with pytest.raises(OverflowError):
        core.iv_2sls(y, one, -1, x, 1, z, 1)
    with pytest.raises(TypeError, match="x_exog"):
        core.iv_2sls(y, "abc", 1, x, 1, z, 1)
    with pytest.raises(TypeError, match="cluster_ids"):
        core.iv_2sls(y, one, 1, x, 1, z, 1, cluster_ids=[0.5, 1, 2])


def test_second_stage_singular():
    # Z has full rank but its projection of x is a multiple of the exogenous constant.
    y = [1.0, 2.0, 3.0, 4.0]
    z = [1.0, -1.0, 1.0, -1.0]
    x = [2.0, 2.0, 2.0, 2.0]
    assert err(core.iv_2sls, y, [1.0] * 4, 1, x, 1, z, 1) == (
        "iv_2sls failed: Computation error: X'X singular in 2SLS second stage")


def test_ols_fit_matches_statsmodels(wages):
    x = np.column_stack([wages["exog"][:, 1:], wages["endog"], wages["z"] * 1e4])
    r = core.ols_fit(x.tolist(), list(wages["y"]))
    np.testing.assert_allclose(r, sm.OLS(wages["y"], sm.add_constant(x)).fit().params, rtol=1e-9)
    r = core.ols_fit(x.tolist(), list(wages["y"]), include_intercept=False)
    assert len(r) == x.shape[1]
    np.testing.assert_allclose(r, sm.OLS(wages["y"], x).fit().params, rtol=1e-9)


def test_ols_fit_reads_arrays_in_any_order_as_their_rows():
    """A float64 array is read in place (C order, Fortran order, a strided view): the same
    coefficients, bit for bit, as its rows, over enough rows for several blocks of the factor;
    its faults have the rows' messages."""
    rng = np.random.default_rng(12)
    base = rng.normal(size=(2500, 8)) * np.logspace(-2, 2, 8)
    y = base @ rng.normal(size=8) + rng.normal(size=2500)
    x = base[:, ::2]
    want = core.ols_fit(x.tolist(), y.tolist())
    np.testing.assert_allclose(want, sm.OLS(y, sm.add_constant(x)).fit().params, rtol=1e-10)
    for layout in (np.ascontiguousarray(x), np.asfortranarray(x), x):
        assert core.ols_fit(layout, y) == want
    bad = np.ascontiguousarray(x)
    bad[7, 1] = np.nan
    assert err(core.ols_fit, bad, y) == err(core.ols_fit, bad.tolist(), y) == (
        "Validation error: X must contain only finite values")
    assert err(core.ols_fit, np.zeros((0, 2)), []) == "Validation error: X must be non-empty (n>0, p>0)"


def test_ols_fit_errors_are_unprefixed():
    assert err(core.ols_fit, [[1.0, 1.0], [2.0, 2.0], [3.0, 3.0]], [1.0, 2.0, 3.0], include_intercept=False) == (
        "Computation error: OLS solve failed (singular XtX)")
    assert err(core.ols_fit, [[1.0], [2.0]], [1.0, float("nan")]) == (
        "Validation error: y must contain only finite values")
    with pytest.raises(TypeError, match="include_intercept"):
        core.ols_fit([[1.0], [2.0]], [1.0, 2.0], include_intercept=1)


def _designs():
    rng = np.random.default_rng(5)
    n = 40
    x, z, w = rng.normal(size=(3, n))
    return n, x, z, w, rng.normal(size=n)


def rank_deficient_ols():
    n, x, z, w, _ = _designs()
    return {
        # numpy's matrix_rank of [1, X] is below its column count in every case
        "multiple of a column": np.c_[x, 3.1 * x],
        "sum of two columns": np.c_[x, z, 0.37 * x + 1.3 * z],
        "constant beside the intercept": np.c_[np.full(n, 3.3), x],
        "fewer rows than coefficients": np.array([[1.0, 2.0], [3.0, 5.0]]),
    }


@pytest.mark.parametrize("case", list(rank_deficient_ols()))
def test_ols_fit_refuses_a_design_of_deficient_rank(case):
    """The elimination ended on a pivot of rounding instead of an exact zero and returned the
    coefficients of that rounding (the multiple of x gave -0.25 for one of its two columns)."""
    x = rank_deficient_ols()[case]
    assert np.linalg.matrix_rank(np.c_[np.ones(len(x)), x]) < x.shape[1] + 1
    y = np.arange(len(x), dtype=float) ** 1.5
    assert err(core.ols_fit, x.tolist(), y.tolist()) == "Computation error: OLS solve failed (singular XtX)"


def test_ols_fit_keeps_a_regressor_far_from_zero_beside_the_intercept():
    """1 - R^2 of the regressor on the intercept is 1e-10 (and 1e-12), a true value rather
    than rounding: the fit is kept and equals statsmodels' (the normal equations, solved before,
    lost about as many digits as 1 - R^2 has zeros: 1e-3 at the offset 1e6)."""
    n, x, _, _, y = _designs()
    for offset in [1e5, 1e6]:
        xs = (x + offset)[:, None]
        r = core.ols_fit(xs.tolist(), y.tolist())
        np.testing.assert_allclose(r, sm.OLS(y, sm.add_constant(xs)).fit().params, rtol=1e-8)


# NIST StRD certified coefficients (intercept first).
LONGLEY_CERTIFIED = [-3482258.63459582, 15.0618722713733, -0.358191792925910e-01, -2.02022980381683,
                     -1.03322686717359, -0.511041056535807e-01, 1829.15146461355]
LONGLEY_CERTIFIED_SE = [890420.383607373, 84.9149257747669, 0.334910077722432e-01, 0.488399681651699,
                        0.214274163161675, 0.226073200069370, 455.478499142212]


def test_ols_fit_on_ill_conditioned_designs():
    """Longley's data and polynomials: the normal equations square the condition number (Longley
    came out 4e-8 off NIST's certified values, a degree-7 polynomial in 1..100 had no digit
    right). The peers are no oracle here: statsmodels is 1.2e-11 off on Longley, and numpy's
    lstsq (and statsmodels' pinv) on the degree-9 design cut singular values of the unscaled
    columns and stop at a residual 185 times the least one; the test takes the least residual."""
    d = sm.datasets.longley.load_pandas()
    r = core.ols_fit(d.exog.values.tolist(), d.endog.values.tolist())
    np.testing.assert_allclose(r, LONGLEY_CERTIFIED, rtol=1e-12)
    x = np.arange(0.0, 21.0)  # NIST Wampler1: y = 1 + x + ... + x^5
    w = np.column_stack([x ** j for j in range(1, 6)])
    np.testing.assert_allclose(core.ols_fit(w.tolist(), (1 + w.sum(1)).tolist()), np.ones(6), rtol=1e-9)
    x = np.arange(1.0, 101.0)
    for degree in (7, 9):
        a = np.column_stack([x ** j for j in range(degree + 1)])
        y = np.sin(x / 10)
        norms = np.linalg.norm(a, axis=0)
        # the columns in unit norm leave a condition number of 1e5-1e6: lstsq solves that well
        best = np.linalg.lstsq(a / norms, y, rcond=None)[0] / norms
        r = np.array(core.ols_fit(a[:, 1:].tolist(), y.tolist()))
        np.testing.assert_allclose(r, best, rtol=1e-8)
        assert np.linalg.norm(a @ r - y) <= np.linalg.norm(a @ best - y) * (1 + 1e-12)


@pytest.mark.parametrize("design", list(ill_conditioned_designs()))
def test_cluster_errors_on_ill_conditioned_designs(design):
    """The sandwich formed as (X'X)^-1 M (X'X)^-1 squares the condition number: the cluster
    errors came out 2.3e-8 off on Longley, 3.2e-5 at the offset 1e6, and NaN at 1e8 (the test of
    scores that vanish by construction took every real influence there for rounding). They are
    summed as the squares of the influences R^-1 Q_g' e_g, against the same sandwich in 50
    digits; statsmodels is 4e-8 off on Longley, 2e-4 at the offset 1e6 and keeps no digit at 1e8."""
    x, y = ill_conditioned_designs()[design]
    n, p = x.shape
    full = np.column_stack([np.ones(n), x])
    clusters = np.arange(n) * 7 // n if n < 50 else np.arange(n) % 13
    want = exact_cluster_se(full, y, clusters)
    r = core.iv_2sls(y, full[:, :-1].ravel(), p, x[:, -1].copy(), 1, x[:, -1].copy(), 1,
                     cluster_ids=clusters.astype(np.uint64))
    np.testing.assert_allclose(r["se_cluster"], want, rtol=5e-9)
    # Each column times its own power of two (exact): the errors scale by the inverse, to the
    # same digits. (A power of ten rounds the column, which at the offset 1e8 moves the
    # regressor's deviations by 1e-8.)
    scale = 2.0 ** (10 * np.arange(-3, full.shape[1] - 3))
    scaled = full * scale
    r = core.iv_2sls(y, scaled[:, :-1].ravel(), p, scaled[:, -1].copy(), 1, scaled[:, -1].copy(), 1,
                     cluster_ids=clusters.astype(np.uint64))
    np.testing.assert_allclose(np.array(r["se_cluster"]) * scale, want, rtol=5e-9)


def rank_deficient_iv():
    n, x, z, w, _ = _designs()
    xe = x + 0.5 * z
    ones = np.ones(n)
    return {
        # an exogenous column that another spans: Z'Z is singular
        "exogenous multiple": (np.c_[ones, w, 3.0 * w], xe, z, "iv_2sls failed: Computation error: Z'Z singular in 2SLS"),
        # the instrument is a multiple of an exogenous column: not identified
        "instrument spanned by the exogenous columns": (
            np.c_[ones, w], xe, 3.0 * w, "iv_2sls failed: Computation error: Z'Z singular in 2SLS"),
        # the endogenous regressor is a multiple of an exogenous one: its fitted values are too
        "endogenous spanned by the exogenous columns": (
            np.c_[ones, w], 3.0 * w, z, "iv_2sls failed: Computation error: X'X singular in 2SLS second stage"),
    }


@pytest.mark.parametrize("case", list(rank_deficient_iv()))
def test_iv_2sls_refuses_a_model_of_deficient_rank(case):
    """Each came back as a fit: coefficients of 0 with standard errors of 0, or 0.25, -0.0625 and
    2 with standard errors of 1e7 and a negative first-stage F."""
    exog, endog, inst, text = rank_deficient_iv()[case]
    n, *_, y = _designs()
    assert err(core.iv_2sls, y.tolist(), exog.ravel().tolist(), exog.shape[1], endog.tolist(), 1, inst.tolist(), 1) == text


@pytest.mark.parametrize("design", list(ill_conditioned_designs()))
def test_iv_2sls_on_ill_conditioned_designs(design):
    """The last regressor instrumented by itself (2SLS is OLS, and NIST certifies Longley's fit)
    and by a noisy copy of it beside an irrelevant column, against the fit of the same doubles
    in 50 digits. Solved by the normal equations the coefficients were 3e-6 off on Longley (the
    over-identified ones 2e-4), 9e-4 at the offset 1e6 and 1e-6 on the scaled columns; statsmodels
    is 1.2e-11 off on Longley and keeps no digit at an offset of 1e8 (its pinv, as numpy's lstsq,
    takes the design for rank 2). That offset was refused as "Z'Z singular" by a rank test on Z'Z,
    whose rounding keeps nothing of a 1 - R^2 of 1e-16, and its over-identified standard errors
    came out 1.7e-9 off from residuals that kept the rounding of terms near 2e8."""
    x, y = ill_conditioned_designs()[design]
    n, p = x.shape
    exog = np.column_stack([np.ones(n), x[:, :-1]])
    full = np.column_stack([exog, x[:, -1]])
    r = core.iv_2sls(y, exog.ravel(), p, x[:, -1].copy(), 1, x[:, -1].copy(), 1)
    b, se = exact_ols(full, y)
    if design == "Longley":
        np.testing.assert_allclose([b, se], [LONGLEY_CERTIFIED, LONGLEY_CERTIFIED_SE], rtol=1e-13)
    np.testing.assert_allclose(r["coefficients"], b, rtol=1e-9)
    np.testing.assert_allclose(r["se"], se, rtol=1e-9)
    rng = np.random.default_rng(9)
    z = np.column_stack([x[:, -1] + 0.1 * np.std(x[:, -1]) * rng.normal(size=n), rng.normal(size=n)])
    r = core.iv_2sls(y, exog.ravel(), p, x[:, -1].copy(), 1, z.ravel(), 2)
    b, se = exact_2sls(full, np.column_stack([exog, z]), y)
    np.testing.assert_allclose(r["coefficients"], b, rtol=1e-9)
    np.testing.assert_allclose(r["se"], se, rtol=1e-9)
