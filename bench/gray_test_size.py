"""Size of Gray's test: rejection rate at the 5 % level over 2,000 simulated data sets in
which the cumulative incidence of cause 1 is the same in every group. The groups differ in
their censoring (and, in the second scenario, in their group sizes and number), which the
test must not mistake for a difference.

    python bench/gray_test_size.py [n_sets]
"""

import sys
import time

import numpy as np

import korvalis as kr


def null_set(rng, sizes, censor_rates):
    times, codes, groups = [], [], []
    for g, (n, c) in enumerate(zip(sizes, censor_rates)):
        t1 = rng.exponential(1.0, n)
        t2 = rng.exponential(1.5, n)
        cens = rng.exponential(1.0 / c, n)
        t = np.minimum(np.minimum(t1, t2), cens)
        code = np.where(t == cens, 0, np.where(t == t1, 1, 2))
        times.append(t)
        codes.append(code)
        groups.append(np.full(n, g))
    return np.concatenate(times).tolist(), np.concatenate(codes).tolist(), np.concatenate(groups).tolist()


def main(n_sets=2000):
    scenarios = {
        "2 groups of 100, censoring rates 0.2 / 0.6": ([100, 100], [0.2, 0.6]),
        "3 groups of 60 / 90 / 150, censoring 0.1 / 0.3 / 0.5": ([60, 90, 150], [0.1, 0.3, 0.5]),
    }
    for name, (sizes, rates) in scenarios.items():
        rng = np.random.default_rng(2024)
        t0 = time.perf_counter()
        rejected = sum(kr.gray_test(*null_set(rng, sizes, rates), 1)["p_value"] < 0.05 for _ in range(n_sets))
        elapsed = time.perf_counter() - t0
        rate = rejected / n_sets
        se = (0.05 * 0.95 / n_sets) ** 0.5
        print(f"{name}: rejection rate {rate:.4f} (5 % +- {1.96 * se:.4f} by chance), {elapsed:.2f} s")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 2000)
