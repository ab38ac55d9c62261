"""Hostile survival inputs must be refused at once: each call below raises ValueError, and
its time is printed (the goal is well under 0.1 s each).

    python bench/survival_hostile.py
"""

import math
import time

import korvalis as kr

CASES = {
    "log_rank_test, 3000 groups": lambda: kr.log_rank_test([1.0] * 3000, [True] * 3000, list(range(3000))),
    "log_rank_test, 50000 groups": lambda: kr.log_rank_test([1.0] * 50000, [True] * 50000, list(range(50000))),
    "gray_test, label 10^6": lambda: kr.gray_test([1.0, 2.0, 3.0], [1, 1, 0], [0, 1, 10**6], 1),
    "fine_gray_fit, p = 600, n = 3": lambda: kr.fine_gray_fit([1.0, 2.0, 3.0], [1, 0, 2], [0.5] * 1800, 600, 1),
    "interval Weibull nll([nan, 0])": lambda: kr.IntervalCensoredWeibullModel(
        [0.0, 1.0], [1.0, 2.0], ["left", "interval"]).nll([math.nan, 0]),
    "gray_test, NaN time": lambda: kr.gray_test([1.0, math.nan], [1, 1], [0, 1], 1),
    "gray_test, inf time": lambda: kr.gray_test([1.0, math.inf], [1, 1], [0, 1], 1),
    "gray_test, negative time": lambda: kr.gray_test([1.0, -2.0], [1, 1], [0, 1], 1),
}


def main():
    for name, call in CASES.items():
        t0 = time.perf_counter()
        try:
            call()
            outcome = "NOT REFUSED"
        except ValueError as exc:
            outcome = str(exc)
        elapsed = time.perf_counter() - t0
        print(f"{name:34s} {elapsed * 1e3:8.2f} ms  {outcome}")


if __name__ == "__main__":
    main()
