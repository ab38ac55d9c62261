"""Toy-fit throughput: korvalis.fit_toys (batch road) vs pyhf's toy loop on the same workspace.

pyhf draws toys with model.make_pdf(pars).sample and fits each with pyhf.infer.mle.fit
(numpy backend, scipy). korvalis draws and fits on its worker pool; its scaling is measured
over 1, 2, 4 and all cores, one fresh process per thread count (the pool is sized once).

    python bench/toys.py [--channels 4] [--samples 4] [--bins 10] [--systematics 10]
                         [--toys 400] [--pyhf-toys 20]
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from fit import generate_workspace  # noqa: E402

KORVALIS_RUN = """
import json, sys, time
import korvalis._core as core
ws, n = json.loads(sys.argv[1]), int(sys.argv[2])
m = core.HistFactoryModel.from_workspace(json.dumps(ws))
p = m.suggested_init()
core.fit_toys(m, p, n_toys=8, seed=1)
t = time.perf_counter()
core.fit_toys(m, p, n_toys=n, seed=2)
print(n / (time.perf_counter() - t))
"""


def korvalis_rate(ws, n_toys, threads):
    env = dict(os.environ, KORVALIS_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", KORVALIS_RUN, json.dumps(ws), str(n_toys)], env=env,
                         capture_output=True, text=True, check=True)
    return float(out.stdout.split()[-1])


def pyhf_rate(ws, n_toys):
    import numpy as np
    import pyhf
    pyhf.set_backend("numpy", "scipy")
    w = pyhf.Workspace(ws)
    m = w.model()
    pars = m.config.suggested_init()
    toys = m.make_pdf(pyhf.tensorlib.astensor(pars)).sample((n_toys,))
    n_main = m.config.nmaindata
    aux = np.asarray(m.config.auxdata)
    t = time.perf_counter()
    for toy in toys:
        data = np.concatenate([toy[:n_main], aux])  # auxiliary data kept, as korvalis does
        pyhf.infer.mle.fit(data, m)
    return n_toys / (time.perf_counter() - t)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--channels", type=int, default=4)
    ap.add_argument("--samples", type=int, default=4)
    ap.add_argument("--bins", type=int, default=10)
    ap.add_argument("--systematics", type=int, default=10)
    ap.add_argument("--toys", type=int, default=400)
    ap.add_argument("--pyhf-toys", type=int, default=20)
    a = ap.parse_args()
    ws = generate_workspace(a.channels, a.samples, a.bins, a.systematics)
    print(f"workspace: {a.channels} channels x {a.samples} samples x {a.bins} bins, {a.systematics} systematics")
    py = pyhf_rate(ws, a.pyhf_toys)
    print(f"pyhf toy loop: {py:10.1f} toys/s")
    cores = os.cpu_count() or 1
    base = None
    for threads in sorted({1, 2, 4, cores}):
        if threads > cores:
            continue
        r = korvalis_rate(ws, a.toys, threads)
        base = base or r
        print(f"korvalis {threads:2d} thread(s): {r:10.1f} toys/s  (x{r / py:7.1f} pyhf, scaling x{r / base:4.2f})")


if __name__ == "__main__":
    main()
