"""Column read throughput of the ROOT tree reader against uproot and ROOT's own reader.

Writes one tree of N entries (default 10^7) with six branches (float64, float32, int32,
bool, int64) per compression with uproot, then reads every column of it with

  korvalis  the private test hook `_test_root_columns` (the six columns of one call read
            together, as float64), one pool thread (KORVALIS_NUM_THREADS=1) and every core;
  uproot    `arrays(library="np")`, without executors and with thread-pool executors
            for decompression and interpretation;
  ROOT      `RDataFrame(...).AsNumpy` (PyPI `root`), implicit multithreading off and on
            (skipped when ROOT is not importable).

Every reader runs in its own process (the pool size and ROOT's implicit MT are fixed per
process), reads the file R times and keeps its best time; the readers are run one after
the other in rounds (interleaved) and the best over the rounds is reported, so a busy
moment of the shared machine hits every reader alike. The module must be a test build
(scripts/test.sh makes one).

Usage: python bench/root_read.py [--entries N] [--rounds K] [--repeats R]
                                 [--compressions none,zlib,lz4,zstd,lzma] [--keep DIR]
                                 [--readers korvalis,uproot,ROOT]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

BRANCHES = {"px": "f8", "py": "f8", "e": "f4", "n": "i4", "flag": "?", "id": "i8"}
CORES = os.cpu_count() or 1

READERS = {
    "korvalis": r"""
import korvalis._core as core
if not hasattr(core, "_test_root_columns"):
    raise SystemExit("korvalis._core was built without KORVALIS_BUILD_TESTS=ON (no test hooks)")
def read():
    return core._test_root_columns(path, "t", names, False)
""",
    "uproot": r"""
import uproot
from concurrent.futures import ThreadPoolExecutor
ex = ThreadPoolExecutor(threads) if threads > 1 else None
def read():
    with uproot.open(path) as f:
        kw = {"decompression_executor": ex, "interpretation_executor": ex} if ex else {}
        a = f["t"].arrays(names, library="np", **kw)
    return [a[n] for n in names]
""",
    "ROOT": r"""
import ROOT
if threads > 1:
    ROOT.EnableImplicitMT(threads)
def read():
    a = ROOT.RDataFrame("t", path).AsNumpy(names)
    return [a[n] for n in names]
""",
}

CHILD = r"""
import json, sys, time
path, threads, repeats, check = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
names = json.loads(sys.argv[5])
{reader}
best = float("inf")
for _ in range(repeats):
    t0 = time.perf_counter()
    cols = read()
    best = min(best, time.perf_counter() - t0)
import numpy as np
sums = [float(np.asarray(c, dtype=np.float64).sum()) for c in cols]
print(json.dumps({{"best": best, "sums": sums}}))
"""


def write_tree(path, n, comp):
    import uproot

    compression = {"none": None, "zlib": uproot.ZLIB(1), "lz4": uproot.LZ4(1), "zstd": uproot.ZSTD(1),
                   "lzma": uproot.LZMA(1)}[comp]
    rng = np.random.default_rng(1)
    with uproot.recreate(path, compression=compression) as f:
        f.mktree("t", {k: np.dtype(v) for k, v in BRANCHES.items()})
        step = 500_000
        for start in range(0, n, step):
            m = min(step, n - start)
            f["t"].extend({
                "px": rng.normal(0, 10, m), "py": rng.normal(0, 10, m), "e": rng.exponential(5, m).astype(np.float32),
                "n": rng.integers(0, 20, m, dtype=np.int32), "flag": rng.integers(0, 2, m).astype(bool),
                "id": np.arange(start, start + m, dtype=np.int64),
            })


def run(reader, path, threads, repeats):
    env = dict(os.environ, KORVALIS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    code = CHILD.format(reader=READERS[reader])
    proc = subprocess.run([sys.executable, "-c", code, path, str(threads), str(repeats), "", json.dumps(list(BRANCHES))],
                          capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise RuntimeError(f"{reader} failed:\n{proc.stderr[-2000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--entries", type=float, default=1e7)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--repeats", type=int, default=2)
    ap.add_argument("--compressions", default="none,zlib,lz4,zstd,lzma")
    ap.add_argument("--keep", default=None, help="folder in which the written files are kept and reused")
    ap.add_argument("--readers", default="korvalis,uproot,ROOT")
    args = ap.parse_args()
    n = int(args.entries)
    readers = [r for r in args.readers.split(",") if r != "ROOT"]
    if "ROOT" in args.readers.split(","):
        if subprocess.run([sys.executable, "-c", "import ROOT"], capture_output=True).returncode == 0:
            readers.append("ROOT")
        else:
            print("ROOT is not importable: its reader is left out")
    settings = [(r, t) for r in readers for t in (1, CORES)]
    tmp = None
    folder = args.keep
    if folder is None:
        tmp = tempfile.TemporaryDirectory()
        folder = tmp.name
    os.makedirs(folder, exist_ok=True)
    print(f"{n} entries x {len(BRANCHES)} branches; {CORES} cores; load {os.getloadavg()[0]:.1f} at start")
    for comp in args.compressions.split(","):
        path = os.path.join(folder, f"bench_{n}_{comp}.root")
        if not os.path.exists(path):
            t0 = time.perf_counter()
            write_tree(path, n, comp)
            print(f"wrote {path} ({os.path.getsize(path) / 2**20:.1f} MiB) in {time.perf_counter() - t0:.1f} s")
        best = {s: float("inf") for s in settings}
        sums = {}
        for _ in range(args.rounds):
            for s in settings:
                out = run(s[0], path, s[1], args.repeats)
                best[s] = min(best[s], out["best"])
                sums[s] = out["sums"]
        ref = sums[settings[0]]
        for s, v in sums.items():
            assert np.allclose(v, ref, rtol=1e-12, atol=0), (s, v, ref)
        values = n * len(BRANCHES)
        print(f"\n{comp} (load {os.getloadavg()[0]:.1f})")
        for s in settings:
            print(f"  {s[0]:9s} {s[1]:2d} thr  {best[s]:7.3f} s  {values / best[s] / 1e6:7.1f} M values/s")
        for t in (1, CORES):
            if ("korvalis", t) not in best:
                continue
            k = best[("korvalis", t)]
            line = f"  {t:2d} thr:"
            for other in ("uproot", "ROOT"):
                if (other, t) in best:
                    line += f"  korvalis/{other} {best[(other, t)] / k:5.2f}x"
            print(line)
        if "ROOT" in readers and "korvalis" in readers:
            print(f"  korvalis {CORES} thr vs ROOT implicit MT: {best[('ROOT', CORES)] / best[('korvalis', CORES)]:5.2f}x")
    if tmp is not None:
        tmp.cleanup()


if __name__ == "__main__":
    main()
