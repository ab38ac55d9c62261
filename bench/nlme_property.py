"""The property test of tests/python/pharma/test_nlme_property.py over 24 simulated studies of
40 subjects from four starts (a poor one on each branch, a small Omega): every FOCEI result that
says converged has each subject's eta stationary, and every converged result (FOCEI diagonal
and correlated, SAEM) has a Laplace objective (numpy) within reach of the best any start found
for its model on its branch. Prints the counts and every violation; run by hand, never by CI
(about a minute per study on a loaded machine).

    python bench/nlme_property.py            # 24 studies
    STUDIES=30 python bench/nlme_property.py
"""

import collections
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests/python/pharma"))
import test_nlme_property as prop  # noqa: E402

STUDIES = int(os.environ.get("STUDIES", "24"))


def main():
    counts = collections.Counter()
    found = []
    for seed in range(STUDIES):
        results = prop.study_results(seed, 40, prop.STARTS + [prop.POOR_START])
        for kind, branch, converged, *_ in results:
            counts[kind, branch, converged] += 1
        found += prop.violations(results)
        print(f"study {seed}: {len(prop.violations(results))} violations", flush=True)
    for (kind, branch, converged), k in sorted(counts.items()):
        print(f"  {kind:10s} {branch:9s} {'converged' if converged else 'not converged':13s} {k}")
    print(f"violations: {len(found)}")
    for v in found:
        print("  ", v)


if __name__ == "__main__":
    main()
