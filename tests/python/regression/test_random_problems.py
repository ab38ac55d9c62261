"""A few random problems of every fitted family (random_problems.py has the full check):
a fit that says converged sits at the best minimum MIGRAD finds on the same function from
the same start and from our end point, and a problem with a rare category whose rows all
fall on one side (no finite optimum) is never called converged."""

import pytest

pytest.importorskip("iminuit")
from random_problems import CHECKS, run  # noqa: E402


@pytest.mark.parametrize("family, separated", CHECKS, ids=[f + "-separated" * s for f, s in CHECKS])
def test_no_converged_run_away_from_the_best_minimum(family, separated):
    converged, away, failed, _ = run(family, separated, 8)
    assert away == 0, (converged, away, failed)
    if not separated:
        assert converged >= 6, (converged, away, failed)
