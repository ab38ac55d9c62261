"""A few random problems of every fitted family (random_problems.py has the full check):
a fit that says converged sits at the best minimum MIGRAD finds on the same function from
the same start and from our end point, and a problem with a rare category whose rows all
fall on one side (no finite optimum) is never called converged; with an aliased column, the
fit is the full-rank one and the aliased coefficient NaN."""

import pytest

pytest.importorskip("iminuit")
import korvalis as kv  # noqa: E402
from random_problems import CHECKS, best_minimum, nth_problem, run  # noqa: E402


@pytest.mark.parametrize("family, separated", CHECKS,
                         ids=[f + {False: "", True: "-separated", "aliased": "-aliased"}[s] for f, s in CHECKS])
def test_no_converged_run_away_from_the_best_minimum(family, separated):
    converged, away, failed, _ = run(family, separated, 8)
    assert away == 0, (converged, away, failed)
    if separated is not True:
        assert converged >= 6, (converged, away, failed)


# Far random starts that once ended not converged far from the optimum: mixed-model runs
# whose random-effect scales went far above sigma_y, where the gradient lost its digits
# (3, 12: a line search refused at every trial, the iteration limit on a wrong gradient),
# and Weibull AFT runs with covariates of spread 1e-3 and 1e3 (189: a stall 57 above the
# optimum that the check of a finite optimum took for separation; 224: an indefinite
# stall 684 above it).
@pytest.mark.parametrize("family, index", [("mixed", 3), ("mixed", 12), ("weibull_aft", 189), ("weibull_aft", 224)])
def test_far_start_ends_at_the_best_minimum(family, index):
    model, start = nth_problem(family, False, index)
    r = kv.fit(model, init_pars=start.tolist())
    best = best_minimum(family, model, start, r)
    assert r.converged, r.termination_reason
    assert r.nll <= best + 1e-6 * max(1.0, abs(best)), (r.nll, best)
