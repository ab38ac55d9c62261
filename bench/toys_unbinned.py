"""Unbinned toy-fit throughput: korvalis.fit_toys on an UnbinnedModel of 10^4 events
(Gaussian peak on an exponential background, five free parameters) over 1, 2, 4 and all
cores, one fresh process per thread count (the pool is sized once per process), against
a numpy likelihood minimised by iminuit on toys drawn with numpy.

    python bench/toys_unbinned.py [--events 10000] [--toys 200] [--peer-toys 10]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

LO, HI = 0.0, 10.0
SPEC = """schema_version: korvalis_unbinned_spec_v0
model:
  poi: nsig
  parameters:
    - {{name: nsig, init: {nsig}, bounds: [0, {nmax}]}}
    - {{name: nbkg, init: {nbkg}, bounds: [0, {nmax}]}}
    - {{name: mu, init: 5, bounds: [2, 8]}}
    - {{name: sigma, init: 0.5, bounds: [0.05, 3]}}
    - {{name: lam, init: -0.3, bounds: [-3, 3]}}
channels:
  - name: SR
    data: {{file: ev.parquet}}
    observables: [{{name: m, bounds: [0, 10]}}]
    processes:
      - {{name: sig, pdf: {{type: gaussian, observable: m, params: [mu, sigma]}}, yield: {{type: parameter, name: nsig}}}}
      - {{name: bkg, pdf: {{type: exponential, observable: m, params: [lam]}}, yield: {{type: parameter, name: nbkg}}}}
"""

KORVALIS_RUN = """
import sys, time
import korvalis._core as core
path, n = sys.argv[1], int(sys.argv[2])
m = core.UnbinnedModel.from_config(path)
p = m.suggested_init()
core.fit_toys(m, p, n_toys=4, seed=1)
t = time.perf_counter()
fits = core.fit_toys(m, p, n_toys=n, seed=2)
dt = time.perf_counter() - t
print(sum(f.converged for f in fits), n / dt)
"""


def draw(rng, nsig, nbkg):
    sig = rng.normal(5.0, 0.5, 4 * nsig)
    sig = sig[(sig >= LO) & (sig <= HI)][:nsig]
    u = rng.uniform(size=nbkg)
    lam = -0.3
    bkg = np.log(np.exp(lam * LO) + u * (np.exp(lam * HI) - np.exp(lam * LO))) / lam
    return np.concatenate([sig, bkg])


def korvalis_rate(path, n_toys, threads):
    env = dict(os.environ, KORVALIS_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", KORVALIS_RUN, path, str(n_toys)], env=env,
                         capture_output=True, text=True, check=True)
    converged, rate = out.stdout.split()
    return int(converged), float(rate)


def peer_rate(nsig, nbkg, n_toys):
    from iminuit import Minuit
    from scipy import special

    rng = np.random.default_rng(7)
    t = time.perf_counter()
    for _ in range(n_toys):
        x = draw(rng, rng.poisson(nsig), rng.poisson(nbkg))

        def nll(ns, nb, mu, sigma, lam):
            z = np.sqrt(2.0) * sigma
            norm = 0.5 * (special.erf((HI - mu) / z) - special.erf((LO - mu) / z))
            g = np.exp(-0.5 * ((x - mu) / sigma) ** 2) / (np.sqrt(2 * np.pi) * sigma * norm)
            e = lam * np.exp(lam * x) / (np.exp(lam * HI) - np.exp(lam * LO))
            return ns + nb - np.sum(np.log(ns * g + nb * e))

        mi = Minuit(nll, ns=nsig, nb=nbkg, mu=5.0, sigma=0.5, lam=-0.3)
        mi.errordef = 0.5
        mi.limits = [(0, 10 * (nsig + nbkg)), (0, 10 * (nsig + nbkg)), (2, 8), (0.05, 3), (-3, 3)]
        mi.migrad()
    return n_toys / (time.perf_counter() - t)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=10000)
    ap.add_argument("--toys", type=int, default=200)
    ap.add_argument("--peer-toys", type=int, default=10)
    a = ap.parse_args()
    import pyarrow as pa
    import pyarrow.parquet as pq

    nsig = a.events // 5
    nbkg = a.events - nsig
    with tempfile.TemporaryDirectory() as tmp:
        pq.write_table(pa.table({"m": draw(np.random.default_rng(1), nsig, nbkg)}), os.path.join(tmp, "ev.parquet"))
        path = os.path.join(tmp, "s.yaml")
        with open(path, "w") as f:
            f.write(SPEC.format(nsig=nsig, nbkg=nbkg, nmax=10 * a.events))
        print(f"model: {a.events} events (Gaussian {nsig} + exponential {nbkg}), 5 parameters, {a.toys} toys")
        peer = peer_rate(nsig, nbkg, a.peer_toys)
        print(f"numpy + iminuit loop:  {peer:8.2f} toys/s")
        cores = os.cpu_count() or 1
        base = None
        for threads in sorted({1, 2, 4, cores}):
            if threads > cores:
                continue
            converged, r = korvalis_rate(path, a.toys, threads)
            base = base or r
            print(f"korvalis {threads:2d} thread(s): {r:8.2f} toys/s  (x{r / peer:6.1f} peer, speed-up x{r / base:4.2f}, "
                  f"x{r / base / threads:4.2f} per core; {converged}/{a.toys} converged)")


if __name__ == "__main__":
    main()
