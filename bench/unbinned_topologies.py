"""Unbinned extended likelihoods of several topologies on 10^6 events, korvalis on one thread
against RooFit (PyPI `root`, the same model, its CPU evaluation backend, NumCPU(1)):

  Crystal Ball + exponential, Gaussian + Crystal Ball + exponential,
  Gaussian + exponential + Chebyshev (third order, coefficients bounded so that the series
  stays positive: 1 - 0.4 - 0.3 - 0.2 > 0).

Per topology: one NLL evaluation (korvalis: NLL and gradient together, RooFit: NLL alone),
fastest of interleaved rounds, and one full fit from the same start (korvalis `fit` with
uncertainties, RooFit `fitTo` with Migrad and Hesse). The fitted NLLs are printed beside each
other (RooFit's minNll leaves out the constant sum of ln(n!) terms, as korvalis does).

    python bench/unbinned_topologies.py [--events 1000000] [--rounds 5]
"""
import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse
import json
import subprocess
import sys
import tempfile
import time

import numpy as np

LO, HI = 0.0, 10.0

# name: (parameter rows (name, start, lo, hi), processes (name, pdf type, params, yield))
TOPOLOGIES = {
    "Crystal Ball + exponential": (
        [("nsig", 0.9, 0, 1e8), ("nbkg", 1.1, 0, 1e8), ("mu", 5.1, 2, 8), ("sigma", 0.45, 0.05, 3),
         ("alpha", 1.3, 0.2, 5), ("n", 3.0, 1.1, 20), ("lam", -0.15, -3, 3)],
        [("sig", "crystal_ball", ["mu", "sigma", "alpha", "n"], "nsig"), ("bkg", "exponential", ["lam"], "nbkg")]),
    "Gaussian + Crystal Ball + exponential": (
        [("nsig", 0.9, 0, 1e8), ("ncb", 1.1, 0, 1e8), ("nbkg", 1.0, 0, 1e8), ("mu", 5.1, 2, 6.5),
         ("sigma", 0.45, 0.05, 3), ("mu2", 7.4, 6.5, 9), ("sigma2", 0.35, 0.05, 3), ("alpha", 1.3, 0.2, 5),
         ("n", 3.0, 1.1, 20), ("lam", -0.15, -3, 3)],
        [("sig", "gaussian", ["mu", "sigma"], "nsig"), ("cb", "crystal_ball", ["mu2", "sigma2", "alpha", "n"], "ncb"),
         ("bkg", "exponential", ["lam"], "nbkg")]),
    "Gaussian + exponential + Chebyshev": (
        [("nsig", 0.9, 0, 1e8), ("nbkg", 1.1, 0, 1e8), ("npoly", 1.0, 0, 1e8), ("mu", 5.1, 2, 8),
         ("sigma", 0.45, 0.05, 3), ("lam", -0.15, -3, 3), ("c1", 0.1, -0.4, 0.4), ("c2", 0.02, -0.3, 0.3),
         ("c3", 0.0, -0.2, 0.2)],
        [("sig", "gaussian", ["mu", "sigma"], "nsig"), ("bkg", "exponential", ["lam"], "nbkg"),
         ("poly", "chebyshev", ["c1", "c2", "c3"], "npoly")]),
}


def make_events(kind, n, seed=3):
    """Events of the topology: 20 % of each peak, the rest split between the backgrounds."""
    rng = np.random.default_rng(seed)

    def truncated(draw, count):
        out = np.empty(0)
        while out.size < count:
            d = draw(2 * count)
            out = np.concatenate([out, d[(d >= LO) & (d <= HI)]])
        return out[:count]

    def expo(count, lam=-0.2):
        u = rng.uniform(size=count)
        return np.log(np.exp(lam * LO) + u * (np.exp(lam * HI) - np.exp(lam * LO))) / lam

    def cb(count, mu, sigma):  # a Gaussian core with a power-law shoulder below it
        core = truncated(lambda k: rng.normal(mu, sigma, k), count - count // 5)
        tail = mu - sigma * (1.3 + rng.pareto(2.0, count // 5))
        return np.concatenate([core, tail[(tail >= LO)]])

    def poly(count):  # 1 + 0.1 x' by rejection
        xs = truncated(lambda k: rng.uniform(LO, HI, k), 3 * count)
        xp = (2 * xs - (LO + HI)) / (HI - LO)
        return xs[rng.uniform(size=xs.size) * 1.1 < 1 + 0.1 * xp][:count]

    peak = n // 5
    if kind == "Crystal Ball + exponential":
        parts = [cb(peak, 5.0, 0.5), expo(n - peak)]
        yields = {"nsig": parts[0].size, "nbkg": parts[1].size}
    elif kind == "Gaussian + Crystal Ball + exponential":
        parts = [truncated(lambda k: rng.normal(5.0, 0.5, k), peak), cb(peak, 7.5, 0.3), expo(n - 2 * peak)]
        yields = {"nsig": parts[0].size, "ncb": parts[1].size, "nbkg": parts[2].size}
    else:
        parts = [truncated(lambda k: rng.normal(5.0, 0.5, k), peak), expo((n - peak) // 2), poly((n - peak) // 2)]
        yields = {"nsig": parts[0].size, "nbkg": parts[1].size, "npoly": parts[2].size}
    return np.concatenate(parts), yields


def starts(kind, yields):
    rows, _ = TOPOLOGIES[kind]
    return [(name, v * yields[name] if name in yields else v, lo, hi) for name, v, lo, hi in rows]


def spec_text(kind, data, start):
    _, processes = TOPOLOGIES[kind]
    lines = ["schema_version: korvalis_unbinned_spec_v0", "model:", "  poi: %s" % start[0][0], "  parameters:"]
    lines += ["    - {name: %s, init: %r, bounds: [%r, %r]}" % row for row in start]
    lines += ["channels:", "  - name: SR", "    data: {file: %s}" % data,
              "    observables: [{name: m, bounds: [%r, %r]}]" % (LO, HI), "    processes:"]
    for name, pdf, params, y in processes:
        lines.append("      - {name: %s, pdf: {type: %s, observable: m, params: [%s]}, yield: {type: parameter, "
                     "name: %s}}" % (name, pdf, ", ".join(params), y))
    return "\n".join(lines) + "\n"


KORVALIS_CHILD = r"""
import json, sys, time
import korvalis as kv
m = kv.UnbinnedModel.from_config(sys.argv[1])
p = m.suggested_init()
rounds = int(sys.argv[2])
m.nll(p); m.grad_nll(p)
best = float("inf")
for _ in range(rounds):
    t = time.perf_counter()
    m.nll(p)
    m.grad_nll(p)
    best = min(best, time.perf_counter() - t)
t = time.perf_counter()
r = kv.fit(m)
fit_s = time.perf_counter() - t
print(json.dumps({"eval": best, "fit": fit_s, "nll": r.nll, "converged": r.converged}))
"""


def run_korvalis(spec_path, rounds):
    env = dict(os.environ, KORVALIS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", KORVALIS_CHILD, spec_path, str(rounds)], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        return {"error": out.stderr.strip().splitlines()[-1]}
    return json.loads(out.stdout)


def run_roofit(kind, x, start, rounds):
    import ROOT

    ROOT.gErrorIgnoreLevel = ROOT.kWarning
    ROOT.RooMsgService.instance().setGlobalKillBelow(ROOT.RooFit.WARNING)
    m = ROOT.RooRealVar("m", "m", LO, HI)
    v = {name: ROOT.RooRealVar(name, name, val, lo, hi) for name, val, lo, hi in start}
    _, processes = TOPOLOGIES[kind]
    pdfs, yields = [], []
    for name, pdf, params, y in processes:
        ps = [v[p] for p in params]
        if pdf == "gaussian":
            pdfs.append(ROOT.RooGaussian(name, name, m, *ps))
        elif pdf == "exponential":
            pdfs.append(ROOT.RooExponential(name, name, m, *ps))
        elif pdf == "crystal_ball":
            pdfs.append(ROOT.RooCBShape(name, name, m, *ps))
        else:
            pdfs.append(ROOT.RooChebychev(name, name, m, ROOT.RooArgList(*ps)))
        yields.append(v[y])
    model = ROOT.RooAddPdf("model", "model", ROOT.RooArgList(*pdfs), ROOT.RooArgList(*yields))
    data = ROOT.RooDataSet.from_numpy({"m": x}, ROOT.RooArgSet(m))
    nll = model.createNLL(data, ROOT.RooFit.Extended(True), ROOT.RooFit.EvalBackend("cpu"))
    nll.getVal()
    best = float("inf")
    mu = v[start[3][0]]
    for i in range(rounds):
        mu.setVal(start[3][1] + 1e-9 * (i + 1))  # a changed parameter forces a new evaluation
        t = time.perf_counter()
        nll.getVal()
        best = min(best, time.perf_counter() - t)
    for name, val, _, _ in start:
        v[name].setVal(val)
    t = time.perf_counter()
    r = model.fitTo(data, ROOT.RooFit.Extended(True), ROOT.RooFit.EvalBackend("cpu"), ROOT.RooFit.Save(True),
                    ROOT.RooFit.PrintLevel(-1), ROOT.RooFit.NumCPU(1))
    fit_s = time.perf_counter() - t
    return {"eval": best, "fit": fit_s, "nll": r.minNll(), "converged": r.status() == 0}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    import pyarrow as pa
    import pyarrow.parquet as pq

    d = tempfile.mkdtemp()
    print("%-40s %12s %12s %8s %10s %10s %8s  %s" % ("topology (%d events)" % a.events, "kv eval ms", "RooFit ms",
                                                    "ratio", "kv fit s", "RooFit s", "ratio", "nll korvalis / RooFit"))
    for i, kind in enumerate(TOPOLOGIES):
        x, yields = make_events(kind, a.events)
        start = starts(kind, yields)
        pq.write_table(pa.table({"m": x}), os.path.join(d, "ev%d.parquet" % i))
        spec = os.path.join(d, "s%d.yaml" % i)
        with open(spec, "w") as f:
            f.write(spec_text(kind, "ev%d.parquet" % i, start))
        ours = run_korvalis(spec, a.rounds)
        theirs = run_roofit(kind, x, start, a.rounds)
        if "error" in ours:
            print("%-40s korvalis failed: %s" % (kind, ours["error"]))
            continue
        print("%-40s %12.2f %12.2f %7.1fx %10.3f %10.3f %7.1fx  %.4f / %.4f %s/%s" % (
            kind, 1e3 * ours["eval"], 1e3 * theirs["eval"], theirs["eval"] / ours["eval"], ours["fit"],
            theirs["fit"], theirs["fit"] / ours["fit"], ours["nll"], theirs["nll"], ours["converged"],
            theirs["converged"]))


if __name__ == "__main__":
    main()
