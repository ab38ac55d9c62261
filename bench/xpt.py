"""SAS transport files: write and read rows x 20 columns (16 numeric, 4 character) with
korvalis, pyreadstat and pandas.read_sas (read only; pandas writes no transport files).
One run each, each after a full collection of the garbage before it; the cyclic collector's
first full pass over korvalis' rows (lists, which it tracks) is timed on its own.
Usage: python bench/xpt.py [rows]"""
import gc
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd
import pyreadstat
from threadpoolctl import threadpool_limits

import korvalis as kv


def timed(f):
    gc.collect()
    t = time.perf_counter()
    out = f()
    return time.perf_counter() - t, out


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rng = np.random.default_rng(1)
    num = {f"X{i:02d}": rng.normal(size=rows) * 10.0 ** rng.integers(-5, 5, rows) for i in range(16)}
    chars = {f"C{i}": [f"SUBJ-{k % 997:04d}" for k in range(rows)] for i in range(4)}
    df = pd.DataFrame({**num, **chars})
    ds = {"name": "BENCH", "label": "benchmark",
          "variables": [{"name": c, "var_type": "numeric", "length": 8} for c in num]
          + [{"name": c, "var_type": "character", "length": 12} for c in chars],
          "data": [list(r) for r in zip(*num.values(), *chars.values())]}
    ds["data"] = [[float(v) if i < 16 else v for i, v in enumerate(r)] for r in ds["data"]]
    with tempfile.TemporaryDirectory() as d:
        ours, theirs = f"{d}/ours.xpt", f"{d}/theirs.xpt"
        t_kw, _ = timed(lambda: kv.write_xpt(ours, [ds]))
        t_pw, _ = timed(lambda: pyreadstat.write_xport(df, theirs, file_format_version=5))
        t_kr, got = timed(lambda: kv.read_xpt(theirs))
        t = time.perf_counter()
        gc.collect()
        t_gc = time.perf_counter() - t
        t_pr, _ = timed(lambda: pyreadstat.read_xport(ours))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t_pd, _ = timed(lambda: pd.read_sas(ours, format="xport"))
        assert len(got[0]["data"]) == rows
    print(f"{rows} rows x 20 columns")
    print(f"write  korvalis {t_kw:7.2f} s   pyreadstat {t_pw:7.2f} s")
    print(f"read   korvalis {t_kr:7.2f} s   pyreadstat {t_pr:7.2f} s   pandas.read_sas {t_pd:7.2f} s")
    print(f"       (a full collection over korvalis' rows after the read: {t_gc:.2f} s)")


if __name__ == "__main__":
    with threadpool_limits(1):  # the peers' BLAS and OpenMP pools, one thread
        main()
