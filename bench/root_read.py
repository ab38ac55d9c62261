"""Column read throughput of the ROOT tree reader against uproot, on one generated tree.

Writes a tree of N entries (default 10^7) with several branches using uproot, then reads
every column once with korvalis (the private test hook `_test_root_columns`, so the module
must be a test build: scripts/test.sh makes one) and once with uproot (`arrays(library="np")`),
and prints the times and the ratio. Usage: python bench/root_read.py [N] [compression]
"""

import os
import sys
import tempfile
import time

import numpy as np
import uproot

import korvalis._core as core

N = int(float(sys.argv[1])) if len(sys.argv) > 1 else 10_000_000
COMP = sys.argv[2] if len(sys.argv) > 2 else "zlib"
compression = {"none": None, "zlib": uproot.ZLIB(1), "lz4": uproot.LZ4(1), "zstd": uproot.ZSTD(1),
               "lzma": uproot.LZMA(1)}[COMP]
if not hasattr(core, "_test_root_columns"):
    sys.exit("korvalis._core was built without KORVALIS_BUILD_TESTS=ON (no test hooks)")

BRANCHES = {"px": np.float64, "py": np.float64, "e": np.float32, "n": np.int32, "flag": np.bool_, "id": np.int64}
names = list(BRANCHES)

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "bench.root")
    rng = np.random.default_rng(1)
    t0 = time.perf_counter()
    with uproot.recreate(path, compression=compression) as f:
        f.mktree("t", BRANCHES)
        step = 500_000
        for start in range(0, N, step):
            m = min(step, N - start)
            f["t"].extend({
                "px": rng.normal(0, 10, m), "py": rng.normal(0, 10, m), "e": rng.exponential(5, m).astype(np.float32),
                "n": rng.integers(0, 20, m, dtype=np.int32), "flag": rng.integers(0, 2, m).astype(bool),
                "id": np.arange(start, start + m, dtype=np.int64),
            })
    size = os.path.getsize(path)
    print(f"wrote {N} entries x {len(names)} branches ({size / 2**20:.1f} MiB, {COMP}) in {time.perf_counter() - t0:.1f} s")

    t0 = time.perf_counter()
    cols = core._test_root_columns(path, "t", names, False)
    t_kr = time.perf_counter() - t0

    t0 = time.perf_counter()
    arrays = uproot.open(path)["t"].arrays(names, library="np")
    t_up = time.perf_counter() - t0

    for name, col in zip(names, cols):
        assert np.array_equal(col, arrays[name].astype(np.float64)), name
    values = N * len(names)
    print(f"korvalis: {t_kr:.3f} s  ({values / t_kr / 1e6:.1f} M values/s, columns as float64)")
    print(f"uproot:   {t_up:.3f} s  ({values / t_up / 1e6:.1f} M values/s, native dtypes)")
    print(f"speed-up: {t_up / t_kr:.2f}x")
