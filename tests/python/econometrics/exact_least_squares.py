"""Least squares of the given doubles in 50-digit arithmetic: the reference where the designs are
ill-conditioned and the double-precision peers disagree with each other in the leading digits."""
import mpmath as mp
import numpy as np
import statsmodels.api as sm


def _exact(rows):
    return mp.matrix([[mp.mpf(float(v)) for v in row] for row in np.atleast_2d(rows)])


def _fit(x, z, y, residual_dof):
    """Coefficients and standard errors of y on the projection of x on z's columns (z = x: OLS),
    the residuals taken with x itself."""
    with mp.workdps(50):
        xm, zm, ym = _exact(x), _exact(z), _exact(np.reshape(y, (-1, 1)))
        xh = zm * ((zm.T * zm) ** -1 * (zm.T * xm))
        bread = (xh.T * xh) ** -1
        b = bread * (xh.T * ym)
        u = ym - xm * b
        s2 = mp.fsum(e ** 2 for e in u) / residual_dof
        return (np.array([float(v) for v in b]),
                np.array([float(mp.sqrt(s2 * bread[i, i])) for i in range(xm.cols)]))


def exact_cluster_se(x, y, clusters, absorbed=0):
    """Cluster-robust standard errors of the OLS fit of y on x's columns: (X'X)^-1 M (X'X)^-1
    with M the sum over clusters of the outer products of X_g' e_g, times
    G/(G-1) (n-1)/(n-k-absorbed)."""
    x = np.asarray(x, float)
    clusters = np.asarray(clusters)
    with mp.workdps(50):
        xm, ym = _exact(x), _exact(np.reshape(y, (-1, 1)))
        bread = (xm.T * xm) ** -1
        u = ym - xm * (bread * (xm.T * ym))
        meat = mp.zeros(xm.cols, xm.cols)
        levels = np.unique(clusters)
        for g in levels:
            s = mp.zeros(xm.cols, 1)
            for i in np.flatnonzero(clusters == g):
                s += xm[int(i), :].T * u[int(i)]
            meat += s * s.T
        n, k, big_g = xm.rows, xm.cols, len(levels)
        v = bread * meat * bread * (mp.mpf(big_g) / (big_g - 1) * mp.mpf(n - 1) / (n - k - absorbed))
        return np.array([float(mp.sqrt(v[j, j])) for j in range(k)])


def exact_ols(x, y, absorbed=0):
    """OLS of y on x's columns; the residual degrees of freedom leave out `absorbed` more."""
    x = np.asarray(x, float)
    return _fit(x, x, y, x.shape[0] - x.shape[1] - absorbed)


def exact_2sls(x, z, y):
    x = np.asarray(x, float)
    return _fit(x, np.asarray(z, float), y, x.shape[0] - x.shape[1])


def ill_conditioned_designs():
    """Regressors (without the intercept) and outcomes of designs whose X'X squares a large
    condition number."""
    rng = np.random.default_rng(3)
    d = sm.datasets.longley.load_pandas()
    t = np.arange(1.0, 101.0)
    n = 200
    u, a, c = rng.normal(size=(3, n))
    b = a + 1e-3 * rng.normal(size=n)
    return {
        "Longley": (d.exog.values.astype(float), d.endog.values.astype(float)),
        "degree-6 polynomial in 1..100": (np.column_stack([t ** j for j in range(1, 7)]),
                                          np.sin(t / 10) + 0.01 * rng.normal(size=100)),
        "a regressor at 1e6 beside the intercept": (np.column_stack([1e6 + u, c]), 2 * u + c + rng.normal(size=n)),
        "near-collinear columns x 1e6 and x 1e-6": (np.column_stack([a * 1e6, b * 1e-6, c]),
                                                   a + b + rng.normal(size=n)),
        # 1 - R^2 of 1e-16 on the intercept: X'X keeps no digit of it, R keeps all but eight
        "a regressor at 1e8 beside the intercept": (np.column_stack([1e8 + u, c]), 2 * u + c + rng.normal(size=n)),
    }
