"""Two-way fixed effects on a chain-shaped panel against a direct sparse solve.

Entity i is seen in periods i and i + 1 only (four rows, two in each), so the levels of the two factors
connect along one chain: the worst connectivity for an iterative absorption (conjugate
gradients on such a chain needed 64 s for 6 * 10^4 rows). panel_fe (entity and time effects, 2
regressors) is timed against the same regression solved directly: the time dummies' normal
equations after demeaning by entity, a sparse system factored by scipy's spsolve (SuperLU), one
period held at 0. Prints seconds per call (best of three), the ratio and the largest relative
difference of the coefficients.

    python bench/hdfe_chain.py [rows]
"""

import sys
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import korvalis as kr
from econometrics import best_of  # bench/ is the script's folder


def chain_panel(rows, rng):
    n_ent = rows // 4
    ent = np.repeat(np.arange(n_ent), 4)
    per = ent + np.tile([0, 0, 1, 1], n_ent)
    walk = np.cumsum(rng.normal(size=n_ent + 1))
    x = rng.normal(size=(4 * n_ent, 2)) + walk[per][:, None]
    y = x @ np.array([0.5, -1.0]) + rng.normal(size=n_ent)[ent] + walk[per] + rng.normal(size=4 * n_ent)
    return ent, per, x, y


def direct(ent, per, x, y):
    n = len(y)
    d_e = sp.csr_matrix((np.ones(n), (np.arange(n), ent)))
    d_t = sp.csr_matrix((np.ones(n), (np.arange(n), per)))[:, 1:]  # one period held at 0
    inv_count = sp.diags(1.0 / np.asarray(d_e.sum(axis=0)).ravel())

    def demean_entity(m):
        return m - d_e @ (inv_count @ (d_e.T @ m))

    mt = demean_entity(d_t.toarray() if d_t.shape[1] < 2000 else d_t)
    mt = sp.csc_matrix(mt)
    schur = (d_t.T @ mt).tocsc()
    cols = np.column_stack([y, x])
    cols = demean_entity(cols)
    resid = cols - mt @ spla.spsolve(schur, d_t.T @ cols)
    yr, xr = resid[:, 0], resid[:, 1:]
    return np.linalg.lstsq(xr, yr, rcond=None)[0]


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 60_000
    ent, per, x, y = chain_panel(rows, np.random.default_rng(0))
    t_ours, ours = best_of(lambda: kr.panel_fe(y, x.ravel(), ent, 2, time_ids=per))
    t_direct, theirs = best_of(lambda: direct(ent, per, x, y))
    diff = float(np.max(np.abs(np.asarray(ours["coefficients"]) - theirs) / np.abs(theirs)))
    print(f"chain panel, {rows} rows: panel_fe {t_ours:.3f} s, direct sparse solve {t_direct:.3f} s, "
          f"ratio {t_direct / t_ours:.1f}, coefficients rel diff {diff:.1e}")


if __name__ == "__main__":
    main()
