"""Random well- and badly-scaled problems of every fitted family, rare-category separation
and far starts of the mixed model included: converged runs, converged runs away from the
best minimum MIGRAD finds (should be 0; for a problem with no finite optimum, any converged
run), runs not converged, and the time of our fits. The problems and the check live with
the tests (tests/python/regression/random_problems.py), which run a few of them in CI.

    python3 bench/fit_random_problems.py [N] [-v]      # N problems per family, default 240
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python", "regression"))

from random_problems import main  # noqa: E402

if __name__ == "__main__":
    main()
