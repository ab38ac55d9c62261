"""Combination documents: reading and writing a ~10 MB result document, korvalis against
Python's json module, one run.

usage: PYTHONPATH=build/pyroot python bench/combination_docs.py [--mb 10] [--repeat 5]

Builds one result document of about the requested size (many systematics: long lists of
numbers, names and flags in the diagnostics), then times
  - korvalis: the document read into its record and written back as pretty JSON (the test
    hook _measurement_combine_rewrite_document, present in builds with
    -DKORVALIS_BUILD_TESTS=ON);
  - Python: json.loads followed by json.dumps(indent=2) of the same text.
The best of --repeat runs of each is reported with the ratio.
"""

import argparse
import json
import sys
import time

import numpy as np

import korvalis._core as core


def document(mb):
    spec = {
        "schema_version": "korvalis_measurement_combination_v0",
        "poi": "mu",
        "measurements": [{"name": "a", "value": 1.0}, {"name": "b", "value": 1.4}],
        "stat_covariance": [[0.04, 0.01], [0.01, 0.09]],
        "systematics": [{"name": "s", "magnitudes": [0.1, 0.2], "corr": [[1, 0.3], [0.3, 1]], "error_on_error": 0.1}],
    }
    r = json.loads(core.measurement_combine_json(json.dumps(spec), solver="numerical"))
    rng = np.random.default_rng(1)
    n = int(mb * 1e6 / 120)
    d = r["diagnostics"]
    d["corr_regularization_deltas"] = rng.standard_normal(n).tolist()
    d["profiled_variance_scales"] = rng.uniform(0.5, 1.5, n).tolist()
    d["theta_l2_norms"] = rng.exponential(1.0, n).tolist()
    v = d["perturbative_validity"]
    v["systematic_names"] = [f"syst_{i}" for i in range(n)]
    v["condition_values"] = rng.uniform(0, 0.1, n).tolist()
    v["within_threshold"] = [True] * n
    d["bartlett"]["sigma2_unbiased_estimates"] = rng.uniform(0.5, 1.5, n).tolist()
    return json.dumps(r, indent=2)


def best(f, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mb", type=float, default=10.0)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    rewrite = getattr(core, "_measurement_combine_rewrite_document", None)
    if rewrite is None:
        sys.exit("needs a build with -DKORVALIS_BUILD_TESTS=ON (the rewrite test hook)")
    text = document(args.mb)
    ours = rewrite("result", text)
    assert json.loads(ours) == json.loads(text)
    t_kr = best(lambda: rewrite("result", text), args.repeat)
    t_py = best(lambda: json.dumps(json.loads(text), indent=2), args.repeat)
    print(f"document: {len(text) / 1e6:.1f} MB")
    print(f"korvalis read+write: {t_kr * 1e3:8.1f} ms")
    print(f"json.loads+dumps:    {t_py * 1e3:8.1f} ms")
    print(f"ratio: {t_py / t_kr:.2f}x")


if __name__ == "__main__":
    main()
