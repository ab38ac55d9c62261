"""Unbinned extended likelihood: NLL + gradient and one full fit on 10^6 events
(Gaussian signal on an exponential background), korvalis on 1 thread and on all cores
vs RooFit (PyPI `root`, the same model, its CPU evaluation backend) and vs a vectorised
numpy/scipy likelihood minimised with iminuit; then the same against RooFit for a
three-process model (two Gaussians on an exponential). One run; figures printed.

    python bench/unbinned.py [--events 1000000] [--repeat 20]
"""
import os

# Peers on one thread each: numpy's BLAS and any OpenMP pool (RooFit runs NumCPU(1)).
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
SIG2_PARAMS = """    - {{name: nsig2, init: {s20}, bounds: [0, 1e8]}}
    - {{name: mu2, init: 7.4, bounds: [6, 9]}}
    - {{name: sigma2, init: 0.35, bounds: [0.05, 3]}}
"""
SIG2_PROCESS = """      - {{name: sig2, pdf: {{type: gaussian, observable: m, params: [mu2, sigma2]}}, yield: {{type: parameter, name: nsig2}}}}
"""


def spec_text(data, second_peak=False):
    """The Gaussian + exponential document; with second_peak, a second Gaussian process too."""
    return """schema_version: korvalis_unbinned_spec_v0
model:
  poi: nsig
  parameters:
    - {{name: nsig, init: {s0}, bounds: [0, 1e8]}}
    - {{name: nbkg, init: {b0}, bounds: [0, 1e8]}}
    - {{name: mu, init: 5.1, bounds: [2, 8]}}
    - {{name: sigma, init: 0.45, bounds: [0.05, 3]}}
    - {{name: lam, init: -0.15, bounds: [-3, 3]}}
""" + (SIG2_PARAMS if second_peak else "") + """channels:
  - name: SR
    data: {{file: """ + data + """}}
    observables: [{{name: m, bounds: [{lo}, {hi}]}}]
    processes:
      - {{name: sig, pdf: {{type: gaussian, observable: m, params: [mu, sigma]}}, yield: {{type: parameter, name: nsig}}}}
      - {{name: bkg, pdf: {{type: exponential, observable: m, params: [lam]}}, yield: {{type: parameter, name: nbkg}}}}
""" + (SIG2_PROCESS if second_peak else "")


KORVALIS_CHILD = r"""
import json, sys, time
import korvalis as kv
m = kv.UnbinnedModel.from_config(sys.argv[1])
p = m.suggested_init()
repeat = int(sys.argv[2])
m.nll(p); m.grad_nll(p)
t = time.perf_counter()
for _ in range(repeat):
    m.nll(p)
    m.grad_nll(p)
eval_s = (time.perf_counter() - t) / repeat
t = time.perf_counter()
r = kv.fit(m)
fit_s = time.perf_counter() - t
print(json.dumps({"eval": eval_s, "fit": fit_s, "nll": r.nll, "params": list(r.parameters), "converged": r.converged}))
"""


def make_events(n, seed=1):
    rng = np.random.default_rng(seed)
    n_sig = n // 5
    sig = rng.normal(5.0, 0.5, 3 * n_sig)
    sig = sig[(sig >= LO) & (sig <= HI)][:n_sig]
    u = rng.uniform(size=n - n_sig)
    lam = -0.2
    bkg = np.log(np.exp(lam * LO) + u * (np.exp(lam * HI) - np.exp(lam * LO))) / lam
    return np.concatenate([sig, bkg]), n_sig, n - n_sig


def make_events3(n, seed=2):
    """15% N(5, 0.5), 10% N(7.5, 0.3), the rest exponential (lambda = -0.2), all on [LO, HI]."""
    rng = np.random.default_rng(seed)
    n1, n2 = 15 * n // 100, 10 * n // 100
    out = []
    for count, mu, sigma in ((n1, 5.0, 0.5), (n2, 7.5, 0.3)):
        g = rng.normal(mu, sigma, 3 * count)
        out.append(g[(g >= LO) & (g <= HI)][:count])
    u = rng.uniform(size=n - n1 - n2)
    lam = -0.2
    out.append(np.log(np.exp(lam * LO) + u * (np.exp(lam * HI) - np.exp(lam * LO))) / lam)
    return np.concatenate(out), n1, n2, n - n1 - n2


def print_rows(rows):
    print("%-32s %14s %10s %16s %s" % ("", "eval [ms]", "fit [s]", "nll", "converged"))
    for k, r in rows.items():
        print("%-32s %14.3f %10.3f %16.6f %s" % (k, 1e3 * r["eval"], r["fit"], r["nll"], r["converged"]))
    one = rows["korvalis 1 thread"]
    peers = {k: v for k, v in rows.items() if not k.startswith("korvalis")}
    if peers:
        best_eval = min(v["eval"] for v in peers.values())
        best_fit = min(v["fit"] for v in peers.values())
        print("korvalis 1 thread vs best peer: eval %.1fx (korvalis NLL+gradient, peers NLL only), fit %.1fx"
              % (best_eval / one["eval"], best_fit / one["fit"]))
    print("fitted parameters:")
    for k, r in rows.items():
        print("  %-30s %s" % (k, " ".join("%.6g" % v for v in r["params"])))


def run_korvalis(spec_path, repeat, threads):
    env = dict(os.environ, KORVALIS_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", KORVALIS_CHILD, spec_path, str(repeat)], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def run_numpy_iminuit(x, s0, b0, repeat):
    from iminuit import Minuit
    from scipy.special import ndtr

    def nll(p):
        nsig, nbkg, mu, sigma, lam = p
        z = (x - mu) / sigma
        norm_g = sigma * np.sqrt(2 * np.pi) * (ndtr((HI - mu) / sigma) - ndtr((LO - mu) / sigma))
        g = np.exp(-0.5 * z * z) / norm_g
        e = lam * np.exp(lam * x) / (np.exp(lam * HI) - np.exp(lam * LO))
        return nsig + nbkg - np.sum(np.log(nsig * g + nbkg * e))

    p0 = [s0, b0, 5.1, 0.45, -0.15]
    nll(p0)
    t = time.perf_counter()
    for _ in range(repeat):
        nll(p0)
    eval_s = (time.perf_counter() - t) / repeat
    mi = Minuit(lambda a, b, c, d, e: nll([a, b, c, d, e]), *p0)
    mi.errordef = 0.5
    mi.limits = [(0, 1e8), (0, 1e8), (2, 8), (0.05, 3), (-3, 3)]
    t = time.perf_counter()
    mi.migrad()
    mi.hesse()
    fit_s = time.perf_counter() - t
    return {"eval": eval_s, "fit": fit_s, "nll": mi.fval, "params": list(mi.values), "converged": mi.valid}


def run_roofit(x, s0, b0, repeat, s20=None):
    """The same model in RooFit; with s20, the second Gaussian process too."""
    try:
        import ROOT
    except ImportError:
        return None
    ROOT.gErrorIgnoreLevel = ROOT.kWarning
    ROOT.RooMsgService.instance().setGlobalKillBelow(ROOT.RooFit.WARNING)
    m = ROOT.RooRealVar("m", "m", LO, HI)
    start = [("nsig", s0, 0, 1e8), ("nbkg", b0, 0, 1e8), ("mu", 5.1, 2, 8), ("sigma", 0.45, 0.05, 3),
             ("lam", -0.15, -3, 3)]
    if s20 is not None:
        start += [("nsig2", s20, 0, 1e8), ("mu2", 7.4, 6, 9), ("sigma2", 0.35, 0.05, 3)]
    v = {name: ROOT.RooRealVar(name, name, val, lo, hi) for name, val, lo, hi in start}
    pdfs = [ROOT.RooGaussian("g", "g", m, v["mu"], v["sigma"]), ROOT.RooExponential("e", "e", m, v["lam"])]
    yields = [v["nsig"], v["nbkg"]]
    if s20 is not None:
        pdfs.append(ROOT.RooGaussian("g2", "g2", m, v["mu2"], v["sigma2"]))
        yields.append(v["nsig2"])
    model = ROOT.RooAddPdf("model", "model", ROOT.RooArgList(*pdfs), ROOT.RooArgList(*yields))
    data = ROOT.RooDataSet.from_numpy({"m": x}, ROOT.RooArgSet(m))
    nll = model.createNLL(data, ROOT.RooFit.Extended(True), ROOT.RooFit.EvalBackend("cpu"))
    nll.getVal()
    t = time.perf_counter()
    for i in range(repeat):
        v["mu"].setVal(5.1 + 1e-9 * (i + 1))  # a changed parameter forces a new evaluation
        nll.getVal()
    eval_s = (time.perf_counter() - t) / repeat
    for name, val, _, _ in start:
        v[name].setVal(val)
    t = time.perf_counter()
    r = model.fitTo(data, ROOT.RooFit.Extended(True), ROOT.RooFit.EvalBackend("cpu"), ROOT.RooFit.Save(True),
                    ROOT.RooFit.PrintLevel(-1), ROOT.RooFit.NumCPU(1))
    fit_s = time.perf_counter() - t
    return {"eval": eval_s, "fit": fit_s, "nll": r.minNll(), "params": [v[name].getVal() for name, _, _, _ in start],
            "converged": r.status() == 0}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=20)
    a = ap.parse_args()
    x, n_sig, n_bkg = make_events(a.events)
    s0, b0 = 0.9 * n_sig, 1.1 * n_bkg
    import pyarrow as pa
    import pyarrow.parquet as pq

    d = tempfile.mkdtemp()
    pq.write_table(pa.table({"m": x}), os.path.join(d, "ev.parquet"))
    spec = os.path.join(d, "s.yaml")
    with open(spec, "w") as f:
        f.write(spec_text("ev.parquet").format(s0=s0, b0=b0, lo=LO, hi=HI))
    rows = {
        "korvalis 1 thread": run_korvalis(spec, a.repeat, 1),
        "korvalis %d threads" % os.cpu_count(): run_korvalis(spec, a.repeat, os.cpu_count()),
        "numpy/scipy + iminuit": run_numpy_iminuit(x, s0, b0, a.repeat),
    }
    roofit = run_roofit(x, s0, b0, a.repeat)
    if roofit is not None:
        rows["RooFit (cpu backend, 1 thread)"] = roofit
    print("events: %d (Gaussian + exponential)" % x.size)
    print_rows(rows)

    x3, n1, n2, nb = make_events3(a.events)
    pq.write_table(pa.table({"m": x3}), os.path.join(d, "ev3.parquet"))
    spec3 = os.path.join(d, "s3.yaml")
    with open(spec3, "w") as f:
        f.write(spec_text("ev3.parquet", True).format(s0=0.9 * n1, s20=1.1 * n2, b0=nb, lo=LO, hi=HI))
    rows3 = {
        "korvalis 1 thread": run_korvalis(spec3, a.repeat, 1),
        "korvalis %d threads" % os.cpu_count(): run_korvalis(spec3, a.repeat, os.cpu_count()),
    }
    roofit3 = run_roofit(x3, 0.9 * n1, nb, a.repeat, s20=1.1 * n2)
    if roofit3 is not None:
        rows3["RooFit (cpu backend, 1 thread)"] = roofit3
    print()
    print("events: %d (two Gaussians + exponential)" % x3.size)
    print_rows(rows3)

if __name__ == "__main__":
    main()
