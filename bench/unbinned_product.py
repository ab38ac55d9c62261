"""Unbinned extended likelihood of a 2-D product model: a Gaussian signal in m times a
Gaussian in t on an exponential background in m times an exponential in t, korvalis against
RooFit (PyPI `root`: RooProdPdf of the same factors in a RooAddPdf, its CPU evaluation
backend), one thread each. Rounds interleave the two (each in a fresh process); the figures
are the best of the rounds: one NLL, one NLL + gradient (korvalis), and one whole fit from
the same start, with both minima printed.

    python bench/unbinned_product.py [--events 100000] [--rounds 3] [--repeat 20]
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

M_LO, M_HI = 0.0, 10.0
T_LO, T_HI = 0.0, 5.0
# (name, start, low, high); the yields' starts are set from the event counts.
SHAPES = [("mu", 5.1, 2.0, 8.0), ("sigma", 0.45, 0.05, 3.0), ("lam", -0.15, -3.0, 3.0),
          ("mt", 2.4, 0.5, 4.5), ("st", 0.7, 0.05, 3.0), ("lt", -0.5, -3.0, 3.0)]


def make_events(n, seed=5):
    rng = np.random.default_rng(seed)
    n_sig = n // 4

    def truncated_normal(mu, sigma, lo, hi, count):
        out = np.empty(0)
        while out.size < count:
            g = rng.normal(mu, sigma, 2 * count)
            out = np.concatenate([out, g[(g >= lo) & (g <= hi)]])
        return out[:count]

    def truncated_exp(lam, lo, hi, count):
        u = rng.uniform(size=count)
        return np.log(np.exp(lam * lo) + u * (np.exp(lam * hi) - np.exp(lam * lo))) / lam

    m = np.concatenate([truncated_normal(5.0, 0.5, M_LO, M_HI, n_sig), truncated_exp(-0.2, M_LO, M_HI, n - n_sig)])
    t = np.concatenate([truncated_normal(2.5, 0.6, T_LO, T_HI, n_sig), truncated_exp(-0.4, T_LO, T_HI, n - n_sig)])
    return m, t, n_sig, n - n_sig


def start_values(n_sig, n_bkg):
    return [("nsig", 0.9 * n_sig, 0.0, 1e8), ("nbkg", 1.1 * n_bkg, 0.0, 1e8)] + SHAPES


def spec_text(data, start):
    params = "\n".join("    - {name: %s, init: %r, bounds: [%r, %r]}" % s for s in start)
    return f"""schema_version: korvalis_unbinned_spec_v0
model:
  poi: nsig
  parameters:
{params}
channels:
  - name: SR
    data: {{file: {data}}}
    observables: [{{name: m, bounds: [{M_LO}, {M_HI}]}}, {{name: t, bounds: [{T_LO}, {T_HI}]}}]
    processes:
      - {{name: sig, yield: {{type: parameter, name: nsig}}, pdf: {{type: product, components: [
          {{type: gaussian, observable: m, params: [mu, sigma]}}, {{type: gaussian, observable: t, params: [mt, st]}}]}}}}
      - {{name: bkg, yield: {{type: parameter, name: nbkg}}, pdf: {{type: product, components: [
          {{type: exponential, observable: m, params: [lam]}}, {{type: exponential, observable: t, params: [lt]}}]}}}}
"""


def child_korvalis(spec, repeat):
    import korvalis as kv

    model = kv.UnbinnedModel.from_config(spec)
    p = model.suggested_init()
    model.nll(p)
    model.grad_nll(p)
    t0 = time.perf_counter()
    for _ in range(repeat):
        model.nll(p)
    nll_s = (time.perf_counter() - t0) / repeat
    t0 = time.perf_counter()
    for _ in range(repeat):
        model.grad_nll(p)
    grad_s = (time.perf_counter() - t0) / repeat
    t0 = time.perf_counter()
    r = kv.fit(model)
    fit_s = time.perf_counter() - t0
    return {"nll": nll_s, "grad": grad_s, "fit": fit_s, "min": r.nll, "params": list(r.parameters),
            "converged": bool(r.converged)}


def child_roofit(events, start, repeat):
    import ROOT

    ROOT.gErrorIgnoreLevel = ROOT.kWarning
    ROOT.RooMsgService.instance().setGlobalKillBelow(ROOT.RooFit.WARNING)
    d = np.load(events)
    m = ROOT.RooRealVar("m", "m", M_LO, M_HI)
    t = ROOT.RooRealVar("t", "t", T_LO, T_HI)
    v = {name: ROOT.RooRealVar(name, name, val, lo, hi) for name, val, lo, hi in start}
    gm = ROOT.RooGaussian("gm", "gm", m, v["mu"], v["sigma"])
    gt = ROOT.RooGaussian("gt", "gt", t, v["mt"], v["st"])
    em = ROOT.RooExponential("em", "em", m, v["lam"])
    et = ROOT.RooExponential("et", "et", t, v["lt"])
    sig = ROOT.RooProdPdf("sig", "sig", ROOT.RooArgList(gm, gt))
    bkg = ROOT.RooProdPdf("bkg", "bkg", ROOT.RooArgList(em, et))
    model = ROOT.RooAddPdf("model", "model", ROOT.RooArgList(sig, bkg), ROOT.RooArgList(v["nsig"], v["nbkg"]))
    data = ROOT.RooDataSet.from_numpy({"m": d["m"], "t": d["t"]}, ROOT.RooArgSet(m, t))
    nll = model.createNLL(data, ROOT.RooFit.Extended(True), ROOT.RooFit.EvalBackend("cpu"))
    nll.getVal()
    t0 = time.perf_counter()
    for i in range(repeat):
        v["mu"].setVal(5.1 + 1e-9 * (i + 1))  # a changed parameter forces a new evaluation
        nll.getVal()
    nll_s = (time.perf_counter() - t0) / repeat
    for name, val, _, _ in start:
        v[name].setVal(val)
    t0 = time.perf_counter()
    r = model.fitTo(data, ROOT.RooFit.Extended(True), ROOT.RooFit.EvalBackend("cpu"), ROOT.RooFit.Save(True),
                    ROOT.RooFit.PrintLevel(-1), ROOT.RooFit.NumCPU(1))
    fit_s = time.perf_counter() - t0
    return {"nll": nll_s, "grad": None, "fit": fit_s, "min": r.minNll(),
            "params": [v[name].getVal() for name, _, _, _ in start], "converged": r.status() == 0}


def run_child(args):
    env = dict(os.environ, KORVALIS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, __file__, "--child"] + args, env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.stderr.write(out.stderr)
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--repeat", type=int, default=20)
    ap.add_argument("--child", nargs="+")
    a = ap.parse_args()
    if a.child:
        kind, path, repeat = a.child[0], a.child[1], int(a.child[2])
        if kind == "korvalis":
            print(json.dumps(child_korvalis(path, repeat)))
        else:
            print(json.dumps(child_roofit(path, json.loads(a.child[3]), repeat)))
        return
    m, t, n_sig, n_bkg = make_events(a.events)
    start = start_values(n_sig, n_bkg)
    import pyarrow as pa
    import pyarrow.parquet as pq

    d = tempfile.mkdtemp()
    pq.write_table(pa.table({"m": m, "t": t}), os.path.join(d, "ev.parquet"))
    np.savez(os.path.join(d, "ev.npz"), m=m, t=t)
    spec = os.path.join(d, "s.yaml")
    with open(spec, "w") as f:
        f.write(spec_text("ev.parquet", start))
    runs = {"korvalis": [], "RooFit": []}
    for _ in range(a.rounds):
        runs["korvalis"].append(run_child(["korvalis", spec, str(a.repeat)]))
        r = run_child(["roofit", os.path.join(d, "ev.npz"), str(a.repeat), json.dumps(start)])
        if r is not None:
            runs["RooFit"].append(r)
    print("events: %d (Gaussian x Gaussian + exponential x exponential, one thread each, best of %d rounds)"
          % (a.events, a.rounds))
    print("%-10s %10s %14s %10s %18s %s" % ("", "NLL [ms]", "NLL+grad [ms]", "fit [s]", "min NLL", "converged"))
    best = {}
    for name, rs in runs.items():
        if not rs:
            continue
        b = {k: min(r[k] for r in rs) if rs[0][k] is not None else None for k in ("nll", "grad", "fit")}
        best[name] = b
        grad = "%14.3f" % (1e3 * b["grad"]) if b["grad"] is not None else "%14s" % "-"
        print("%-10s %10.3f %s %10.3f %18.6f %s" % (name, 1e3 * b["nll"], grad, b["fit"], rs[-1]["min"],
                                                   rs[-1]["converged"]))
    if len(best) == 2:
        print("korvalis vs RooFit: NLL %.2fx, fit %.2fx faster" % (best["RooFit"]["nll"] / best["korvalis"]["nll"],
                                                                  best["RooFit"]["fit"] / best["korvalis"]["fit"]))
    for name, rs in runs.items():
        if rs:
            print("  %-10s %s" % (name, " ".join("%.7g" % v for v in rs[-1]["params"])))


if __name__ == "__main__":
    main()
