"""Render time of every plot kind, korvalis (render_viz: SVG, and PNG at 144 dpi) beside
matplotlib drawing the same figure from the same artifact (bench/viz_matplotlib.py: SVG,
and PNG at 144 dpi), one run each, on the realistic figures of the layout test (a fitted
57-parameter model of 25 bins, 300-parameter pulls, ...).

Usage: PYTHONPATH=build/pyroot python bench/viz.py
"""
import os

# One thread for every peer's BLAS and OpenMP pools (numpy under matplotlib), set before
# they load.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[_var] = "1"

import io  # noqa: E402
import json  # noqa: E402
import pathlib  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python" / "viz"))
sys.path.insert(0, str(ROOT / "bench"))

import korvalis._core as core  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
from viz_gallery import KINDS, realistic_gallery  # noqa: E402
from viz_matplotlib import DRAW  # noqa: E402


def timed(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def ours(kind, text, fmt):
    return timed(lambda: core.render_viz(text, kind, fmt, dpi=144))


def theirs(kind, artifact, fmt):
    def run():
        fig = DRAW[kind](artifact)
        fig.savefig(io.BytesIO(), format=fmt, dpi=144)
        plt.close(fig)
    return timed(run)


def main():
    figures = realistic_gallery()
    print(f"load average {os.getloadavg()[0]:.2f}")
    print(f"{'kind':<16} {'ours svg':>9} {'mpl svg':>9} {'x':>6} {'ours png':>9} {'mpl png':>9} {'x':>6}  (ms)")
    for name in KINDS + ["pulls300"]:
        kind = "pulls" if name == "pulls300" else name
        artifact = figures[name]
        text = json.dumps(artifact)
        row = []
        for fmt in ("svg", "png"):
            a, b = ours(kind, text, fmt), theirs(kind, artifact, fmt)
            row += [1e3 * a, 1e3 * b, b / a]
        print(f"{name:<16} {row[0]:9.1f} {row[1]:9.1f} {row[2]:6.1f} {row[3]:9.1f} {row[4]:9.1f} {row[5]:6.1f}")


if __name__ == "__main__":
    main()
