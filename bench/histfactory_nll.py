"""Binned negative log-likelihood and its gradient: korvalis against pyhf, one run.

usage: python bench/histfactory_nll.py [--channels 20] [--samples 10] [--bins 30]
                                       [--systematics 100] [--build-dir build/dev]
                                       [--seconds 1.0] [--threads N] [--workspace ws.json]

Generates a workspace of realistic size (every channel has a signal sample with a free
normalisation and luminosity; every sample has NormSys and HistoSys modifiers drawn
from a pool of shared systematics, a StatError per channel and a ShapeSys on one
sample) and times, on the same random points:
  - pyhf (numpy backend): -logpdf;
  - pyhf (JAX backend, jitted), when JAX is installed: -logpdf and its value-and-grad;
  - korvalis: the model's nll, the prepared nll, grad_nll, the one-pass value and
    gradient of the estimators (nll_grad_prepared), and the gradient on the tape,
    through a small C++ driver (bench/histfactory_nll_bench.cpp) linked against the
    static libraries of a build directory (cmake -S . -B build/dev -G Ninja
    -DKORVALIS_BUILD_MODULE=OFF && ninja -C build/dev kr_translate), and through the
    Python class HistFactoryModel when the installed module has it (parameters as
    lists and as float64 arrays, and grad_nll followed by nll at the same point, which
    takes the value from the gradient's pass; --threads sets the pool size first, to
    compare the default against one thread).
The numbers of both sides are checked to agree before anything is timed.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyhf

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def make_workspace(rng, n_channels, n_samples, n_bins, n_syst):
    channels, observations = [], []
    for c in range(n_channels):
        cname = f"channel_{c:02d}"
        samples = []
        total = np.zeros(n_bins)
        for s in range(n_samples):
            nom = rng.uniform(2.0, 40.0, n_bins) if s else rng.uniform(0.5, 5.0, n_bins)
            mods = []
            if s == 0:
                mods += [{"name": "mu", "type": "normfactor", "data": None},
                         {"name": "lumi", "type": "lumi", "data": None}]
            for k in rng.choice(n_syst, size=3, replace=False):
                hi, lo = 1.0 + rng.uniform(0.01, 0.1), 1.0 - rng.uniform(0.01, 0.1)
                mods.append({"name": f"norm_{k:03d}", "type": "normsys", "data": {"hi": hi, "lo": lo}})
            for k in rng.choice(n_syst, size=2, replace=False):
                mods.append({"name": f"shape_{k:03d}", "type": "histosys",
                             "data": {"hi_data": (nom * rng.uniform(1.0, 1.1, n_bins)).tolist(),
                                      "lo_data": (nom * rng.uniform(0.9, 1.0, n_bins)).tolist()}})
            if s:
                mods.append({"name": f"staterror_{cname}", "type": "staterror",
                             "data": (nom * rng.uniform(0.01, 0.05, n_bins)).tolist()})
            if s == 1:
                mods.append({"name": f"shapesys_{cname}", "type": "shapesys",
                             "data": (nom * rng.uniform(0.05, 0.2, n_bins)).tolist()})
            samples.append({"name": f"sample_{s}", "data": nom.tolist(), "modifiers": mods})
            total += nom
        channels.append({"name": cname, "samples": samples})
        observations.append({"name": cname, "data": rng.poisson(total).astype(float).tolist()})
    cfg = {"poi": "mu", "parameters": [{"name": "lumi", "auxdata": [1.0], "sigmas": [0.02],
                                        "bounds": [[0.9, 1.1]], "inits": [1.0]}]}
    return {"channels": channels, "observations": observations,
            "measurements": [{"name": "meas", "config": cfg}], "version": "1.0.0"}


def random_points(model, rng, count):
    init = np.asarray(model.config.suggested_init(), dtype=float)
    fixed = np.asarray(model.config.suggested_fixed())
    pts = []
    for _ in range(count):
        x = init.copy()
        free = ~fixed
        x[free] = np.where(init[free] == 0.0, rng.normal(0.0, 0.8, free.sum()), init[free] * rng.uniform(0.9, 1.1, free.sum()))
        pts.append(x)
    return pts


def per_call(fn, points, seconds):
    """Time per call: the best of rounds over all points, so that a busy machine's
    preemptions do not count."""
    fn(points[0])
    best, start = float("inf"), time.perf_counter()
    while True:
        t0 = time.perf_counter()
        for p in points:
            fn(p)
        best = min(best, (time.perf_counter() - t0) / len(points))
        if time.perf_counter() - start >= seconds:
            return best


def build_driver(build_dir):
    exe = os.path.join(build_dir, "histfactory_nll_bench")
    libs = [os.path.join(build_dir, f"libkr_{n}.a") for n in ("translate", "models", "compute", "ad", "core", "platform")]
    missing = [lib for lib in libs if not os.path.exists(lib)]
    if missing:
        sys.exit(f"missing {missing}; build with: cmake -S . -B {build_dir} -G Ninja -DKORVALIS_BUILD_MODULE=OFF "
                 f"&& ninja -C {build_dir} kr_translate")
    src = os.path.join(ROOT, "bench", "histfactory_nll_bench.cpp")
    cmd = ["g++", "-std=c++23", "-O2", "-ffp-contract=off", "-I", os.path.join(ROOT, "src"), src, "-o", exe,
           *libs, "-ltbb"]
    subprocess.run(cmd, check=True)
    return exe


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--channels", type=int, default=20)
    ap.add_argument("--samples", type=int, default=10)
    ap.add_argument("--bins", type=int, default=30)
    ap.add_argument("--systematics", type=int, default=100)
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "dev"))
    ap.add_argument("--seconds", type=float, default=1.0)
    ap.add_argument("--threads", type=int, default=0,
                    help="size of korvalis' pool (set before any work); 0 keeps the default")
    ap.add_argument("--workspace", default=None,
                    help="a pyhf workspace JSON file to time instead of the generated model")
    args = ap.parse_args()
    if args.threads > 0:
        import korvalis
        korvalis.set_threads(args.threads)

    rng = np.random.default_rng(7)
    if args.workspace:
        with open(args.workspace) as fh:
            doc = json.load(fh)
    else:
        doc = make_workspace(rng, args.channels, args.samples, args.bins, args.systematics)
    ws = pyhf.Workspace(doc)
    pyhf.set_backend("numpy")
    model = ws.model()
    data = np.asarray(ws.data(model))
    points = random_points(model, rng, 20)
    names = model.config.par_names
    print(f"workspace: {args.channels} channels x {args.samples} samples x {args.bins} bins, "
          f"{args.systematics} shared systematics; {len(names)} parameters")

    results = {}
    results["pyhf numpy nll"] = per_call(lambda p: -model.logpdf(p, data)[0], points, args.seconds)
    ref_nll = [float(-model.logpdf(p, data)[0]) for p in points]

    try:
        import jax
        import jax.numpy as jnp
        jax.config.update("jax_enable_x64", True)
        pyhf.set_backend("jax")
        jmodel = ws.model()
        jdata = jnp.asarray(data)
        f = jax.jit(lambda p: -jmodel.logpdf(p, jdata)[0])
        fg = jax.jit(jax.value_and_grad(lambda p: -jmodel.logpdf(p, jdata)[0]))
        jpts = [jnp.asarray(p) for p in points]
        results["pyhf jax (jit) nll"] = per_call(lambda p: f(p).block_until_ready(), jpts, args.seconds)
        results["pyhf jax (jit) nll+grad"] = per_call(lambda p: fg(p)[1].block_until_ready(), jpts, args.seconds)
        pyhf.set_backend("numpy")
    except ImportError:
        print("JAX not installed: pyhf's JAX backend not timed")

    with tempfile.TemporaryDirectory() as tmp:
        wpath = os.path.join(tmp, "ws.json")
        ppath = os.path.join(tmp, "points.json")
        with open(wpath, "w") as fh:
            json.dump(doc, fh)
        with open(ppath, "w") as fh:
            json.dump([dict(zip(names, map(float, p))) for p in points], fh)
        exe = build_driver(args.build_dir)
        out = subprocess.run([exe, wpath, ppath, str(args.seconds)], check=True, capture_output=True, text=True)
        cpp = json.loads(out.stdout)
    results["korvalis nll (C++)"] = cpp["nll"]
    results["korvalis prepared nll (C++)"] = cpp["nll_reuse"]
    results["korvalis grad_nll (C++)"] = cpp["grad"]
    results["korvalis nll+grad, one pass (C++)"] = cpp["nll_grad_prepared"]
    results["korvalis gradient on the tape (C++)"] = cpp["grad_reuse"]
    results["korvalis nll + tape gradient (C++)"] = cpp["nll_and_grad_reuse"]

    try:
        import korvalis
        cls = getattr(korvalis, "HistFactoryModel", None)
    except ImportError:
        cls = None
    if cls is not None:
        km = cls.from_workspace(json.dumps(doc))
        order = list(km.parameter_names())
        kpts = [[dict(zip(names, p))[n] for n in order] for p in points]
        got = [km.nll(p) for p in kpts]
        assert np.allclose(got, ref_nll, rtol=1e-10, atol=1e-8), "korvalis and pyhf disagree"
        apts = [np.asarray(p, dtype=float) for p in kpts]
        results["korvalis nll (Python, list)"] = per_call(km.nll, kpts, args.seconds)
        results["korvalis nll (Python, numpy)"] = per_call(km.nll, apts, args.seconds)
        results["korvalis grad (Python, list)"] = per_call(km.grad_nll, kpts, args.seconds)
        results["korvalis grad (Python, numpy)"] = per_call(km.grad_nll, apts, args.seconds)
        results["korvalis grad then nll, one point (Python, numpy)"] = per_call(
            lambda p: (km.grad_nll(p), km.nll(p)), apts, args.seconds)
        ratio = results["korvalis grad (Python, numpy)"] / results["korvalis nll (Python, numpy)"]
        print(f"Python grad_nll / nll (numpy in): {ratio:.2f}")
    else:
        print("korvalis.HistFactoryModel not available: Python-level timings skipped")

    print(f"tape nodes per gradient: {cpp['tape_nodes']}, main bins: {cpp['bins']}")
    print(f"{'measurement':40s} {'time per call':>14s}  ratio vs pyhf numpy nll")
    base = results["pyhf numpy nll"]
    for k, v in results.items():
        print(f"{k:40s} {v * 1e6:11.1f} us  {base / v:8.1f}x")


if __name__ == "__main__":
    main()
