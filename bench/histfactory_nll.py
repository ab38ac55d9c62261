"""Binned negative log-likelihood and its gradient: korvalis against pyhf, one run.

usage: python bench/histfactory_nll.py [--channels 20] [--samples 10] [--bins 30]
                                       [--systematics 100] [--build-dir build/dev]
                                       [--seconds 1.0] [--threads N] [--workspace ws.json]
                                       [--xml combination.xml] [--no-roofit]

Generates a workspace of realistic size (every channel has a signal sample with a free
normalisation and luminosity; every sample has NormSys and HistoSys modifiers drawn
from a pool of shared systematics, a StatError per channel and a ShapeSys on one
sample) and times, on the same random points:
  - pyhf (numpy backend): -logpdf;
  - pyhf (JAX backend, jitted), when JAX is installed: -logpdf and its value-and-grad;
  - RooFit (ROOT's CPU evaluation backend, createNLL with EvalBackend("cpu")), when
    ROOT is importable: the same workspace filled into ROOT's HistFactory measurement
    classes and built by HistoToWorkspaceFactoryFast (what hist2workspace does after
    reading XML; the PyPI build of ROOT has no XML reader), interpolation codes and
    thresholds set to pyhf's (see roofit_workspace); the NLL after setting every
    parameter, and the central-difference gradient (two NLLs per parameter, one
    parameter moved at a time, as a minimiser without a gradient gets it; the CPU
    backend has none, and this ROOT build has no clad for the code-generating one),
    both timed in a small compiled loop. Its NLL differences between points (the
    constant offsets of the two differ) and its gradient are checked against
    korvalis' first;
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
--xml reads a HistFactory XML combination through pyhf.readxml instead, e.g. the
published pyhf validation inputs in ../shared/fixtures/pyhf-validation
(multichannel_histfactory, xmlimport_input). Every peer runs on one thread
(BLAS/OpenMP pinned below; ROOT's implicit multithreading is left off).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("MKL_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pyhf  # noqa: E402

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


# ---- RooFit ---------------------------------------------------------------------------------

ROOFIT_LOOP = r"""
#include "RooStats/HistFactory/FlexibleInterpVar.h"
#include "RooStats/HistFactory/HistoToWorkspaceFactoryFast.h"
#include "RooStats/HistFactory/Measurement.h"
#include "RooStats/HistFactory/PiecewiseInterpolation.h"
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>
#include "RooAbsReal.h"
#include "RooArgList.h"
#include "RooRealVar.h"

namespace kr_bench {

inline void set_point(RooArgList& pars, const double* x) {
  for (std::size_t i = 0; i < pars.size(); ++i) static_cast<RooRealVar&>(pars[i]).setVal(x[i]);
}

// The NLL at every point of `flat` (points one after the other, pars.size() values each).
inline std::vector<double> values(RooAbsReal& nll, RooArgList& pars, const std::vector<double>& flat) {
  std::vector<double> out;
  for (std::size_t p = 0; (p + 1) * pars.size() <= flat.size(); ++p) {
    set_point(pars, &flat[p * pars.size()]);
    out.push_back(nll.getVal());
  }
  return out;
}

// Seconds per call: the best round over all points within `seconds`, as bench/histfactory_nll.py.
inline double per_call(RooAbsReal& nll, RooArgList& pars, const std::vector<double>& flat, double seconds) {
  using clock = std::chrono::steady_clock;
  const std::size_t n = flat.size() / pars.size();
  double best = std::numeric_limits<double>::infinity();
  volatile double sink = 0.0;
  values(nll, pars, flat);
  const auto start = clock::now();
  for (;;) {
    const auto t0 = clock::now();
    for (std::size_t p = 0; p < n; ++p) {
      set_point(pars, &flat[p * pars.size()]);
      sink = sink + nll.getVal();
    }
    const auto t1 = clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count() / static_cast<double>(n));
    if (std::chrono::duration<double>(t1 - start).count() >= seconds) return best;
  }
}

// Seconds per central-difference gradient at the first point, as a minimiser without
// an analytic gradient gets it: each parameter moved up and down by h in turn, the
// others held (the best of rounds within `seconds`, at least one); the gradient goes
// to `grad`.
inline double gradient_per_call(RooAbsReal& nll, RooArgList& pars, const std::vector<double>& flat,
                                double seconds, std::vector<double>& grad) {
  using clock = std::chrono::steady_clock;
  const std::size_t n = pars.size();
  set_point(pars, flat.data());
  nll.getVal();
  grad.assign(n, 0.0);
  double best = std::numeric_limits<double>::infinity();
  const auto start = clock::now();
  for (;;) {
    const auto t0 = clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      auto& v = static_cast<RooRealVar&>(pars[i]);
      const double x = flat[i];
      const double h = 1e-5 * std::max(1.0, std::abs(x));
      v.setVal(x + h);
      const double up = nll.getVal();
      v.setVal(x - h);
      const double down = nll.getVal();
      v.setVal(x);
      grad[i] = (up - down) / (2.0 * h);
    }
    const auto t1 = clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    if (std::chrono::duration<double>(t1 - start).count() >= seconds) return best;
  }
}

}  // namespace kr_bench
"""


def roofit_names(doc, model):
    """The RooFit variable HistFactory makes for each entry of pyhf's parameter vector."""
    kinds, channel_of = {}, {}
    for ch in doc["channels"]:
        for sample in ch["samples"]:
            for mod in sample["modifiers"]:
                kinds[mod["name"]] = mod["type"]
                channel_of[mod["name"]] = ch["name"]
    names = [None] * len(model.config.par_names)
    for par in model.config.par_order:
        sl = model.config.par_slice(par)
        kind = kinds.get(par)
        for i, k in enumerate(range(sl.start, sl.stop)):
            if kind in ("normsys", "histosys"):
                names[k] = f"alpha_{par}"
            elif kind == "staterror":
                names[k] = f"gamma_stat_{channel_of[par]}_bin_{i}"
            elif kind in ("shapesys", "shapefactor"):
                names[k] = f"gamma_{par}_bin_{i}"
            else:
                names[k] = par
    return names


class _Quiet:
    """Sends the process' stdout and stderr to /dev/null for a while (HistFactory prints much)."""

    def __enter__(self):
        sys.stdout.flush()
        sys.stderr.flush()
        self.saved = [os.dup(1), os.dup(2)]
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.dup2(null, 2)
        os.close(null)

    def __exit__(self, *exc):
        for fd, saved in zip((1, 2), self.saved):
            os.dup2(saved, fd)
            os.close(saved)


def roofit_workspace(ROOT, doc):
    """ROOT's HistFactory model of the pyhf workspace `doc`, built as hist2workspace builds
    it from XML (the PyPI build of ROOT has no XML parser, so the measurement is filled
    through HistFactory's own classes, with the mapping of pyhf.writexml), with pyhf's
    conventions: every StatError bin free (no relative threshold), and polynomial
    interpolation with exponential (normsys) and linear (histosys) extrapolation (pyhf's
    code4 and code4p, ROOT's code 4 of both). ROOT 6.40's HistFactory scales every sample
    by its Lumi whatever NormalizeByTheory says, so Lumi is held at 1 and pyhf's lumi
    modifier becomes a normalisation factor "lumi" on its samples whose Gaussian
    constraint roofit_column adds as an external one; returns (workspace, constraints)."""
    hf = ROOT.RooStats.HistFactory
    ROOT.TH1.AddDirectory(False)
    keep = []

    def hist(name, values, errors=None):
        h = ROOT.TH1D(name, name, len(values), 0.0, float(len(values)))
        for i, v in enumerate(values):
            h.SetBinContent(i + 1, v)
            h.SetBinError(i + 1, 0.0 if errors is None else errors[i])
        ROOT.SetOwnership(h, False)
        keep.append(h)
        return h

    def relative(a, b):
        return [x / y if y else 0.0 for x, y in zip(a, b)]

    meas_doc = doc["measurements"][0]
    config = {p["name"]: p for p in meas_doc["config"].get("parameters", [])}
    meas = hf.Measurement(meas_doc["name"], meas_doc["name"])
    meas.SetPOI(meas_doc["config"]["poi"])
    meas.SetLumi(1.0)
    meas.SetLumiRelErr(0.1)
    meas.AddConstantParam("Lumi")
    kinds = {}
    observed = {o["name"]: o["data"] for o in doc["observations"]}
    for ch in doc["channels"]:
        cname = ch["name"]
        chan = hf.Channel(cname)
        chan.SetData(hist(f"{cname}_data", observed[cname]))
        chan.SetStatErrorConfig(0.0, hf.Constraint.Gaussian)
        for sd in ch["samples"]:
            nominal = sd["data"]
            mods = sd["modifiers"]
            stat = next((m["data"] for m in mods if m["type"] == "staterror"), None)
            sample = hf.Sample(sd["name"])
            sample.SetHisto(hist(f"{cname}_{sd['name']}", nominal, stat))
            sample.SetNormalizeByTheory(False)
            for m in mods:
                kinds[m["name"]] = m["type"]
                name, kind, data = m["name"], m["type"], m["data"]
                if kind == "normsys":
                    sample.AddOverallSys(name, data["lo"], data["hi"])
                elif kind == "histosys":
                    sys_ = hf.HistoSys()
                    sys_.SetName(name)
                    sys_.SetHistoLow(hist(f"{cname}_{sd['name']}_{name}_lo", data["lo_data"]))
                    sys_.SetHistoHigh(hist(f"{cname}_{sd['name']}_{name}_hi", data["hi_data"]))
                    sample.AddHistoSys(sys_)
                elif kind == "normfactor":
                    par = config.get(name, {})
                    lo, hi = par.get("bounds", [[0.0, 10.0]])[0]
                    sample.AddNormFactor(name, par.get("inits", [1.0])[0], lo, hi)
                elif kind == "staterror":
                    sample.ActivateStatError()
                elif kind == "shapesys":
                    sys_ = hf.ShapeSys()
                    sys_.SetName(name)
                    sys_.SetConstraintType(hf.Constraint.Poisson)
                    sys_.SetErrorHist(hist(f"{cname}_{sd['name']}_{name}_err", relative(data, nominal)))
                    sample.AddShapeSys(sys_)
                elif kind == "shapefactor":
                    sample.AddShapeFactor(name)
                elif kind == "lumi":
                    sample.AddNormFactor(name, 1.0, 0.0, 10.0)
            chan.AddSample(sample)
        meas.AddChannel(chan)
    prefix = {"normsys": "alpha_", "histosys": "alpha_", "shapesys": "gamma_", "staterror": "gamma_"}
    for name, par in config.items():
        if par.get("fixed", False):
            meas.AddConstantParam(prefix.get(kinds.get(name), "") + name)
    with _Quiet():
        ws = hf.HistoToWorkspaceFactoryFast.MakeCombinedModel(meas)
    for arg in ws.components():
        if isinstance(arg, (ROOT.PiecewiseInterpolation, ROOT.RooStats.HistFactory.FlexibleInterpVar)):
            arg.setAllInterpCodes(4)
    constraints = ROOT.RooArgSet()
    for name, kind in kinds.items():
        if kind == "lumi":
            par = config.get(name, {})
            aux = ROOT.RooConstVar(f"{name}_aux", "", par.get("auxdata", [1.0])[0])
            sigma = ROOT.RooConstVar(f"{name}_sigma", "", par.get("sigmas", [0.0])[0])
            gauss = ROOT.RooGaussian(f"{name}_constraint", "", aux, ws.var(name), sigma)
            keep.extend([aux, sigma, gauss])
            constraints.add(gauss)
    return ws, constraints, keep


def roofit_column(doc, model, points, ours, our_grad, seconds):
    """Times RooFit's CPU-backend NLL and its central-difference gradient (the backend has
    no gradient of its own: its minimisers difference the NLL, one parameter at a time);
    {} when ROOT is missing or the two models disagree. `ours`: our NLL at the points;
    `our_grad`: our gradient at the first point in pyhf's order, or None."""
    try:
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the PyPI build's notice
            import ROOT
    except ImportError:
        print("ROOT not importable: RooFit's CPU backend not timed")
        return {}
    ROOT.gErrorIgnoreLevel = ROOT.kWarning
    ROOT.RooMsgService.instance().setGlobalKillBelow(ROOT.RooFit.WARNING)
    if not hasattr(ROOT, "kr_bench"):
        ROOT.gInterpreter.Declare(ROOFIT_LOOP)
    t0 = time.perf_counter()
    ws, constraints, keep = roofit_workspace(ROOT, doc)
    build = time.perf_counter() - t0
    mc = ws.obj("ModelConfig")
    data = ws.data("obsData")
    pdf = mc.GetPdf()
    t0 = time.perf_counter()
    nll = pdf.createNLL(data, ROOT.RooFit.Constrain(mc.GetNuisanceParameters()),
                        ROOT.RooFit.GlobalObservables(mc.GetGlobalObservables()),
                        ROOT.RooFit.ExternalConstraints(constraints), ROOT.RooFit.EvalBackend("cpu"))
    nll.getVal()
    setup = time.perf_counter() - t0
    names = roofit_names(doc, model)
    params = nll.getVariables()
    pars = ROOT.RooArgList()
    missing = []
    for k, name in enumerate(names):
        var = params.find(name)
        if not var:
            missing.append(name)
            continue
        lo, hi = min(p[k] for p in points), max(p[k] for p in points)
        # setVal refuses values outside the range: room for the points and the gradient's steps
        var.setRange(min(var.getMin(), lo - 0.01 * (1 + abs(lo))), max(var.getMax(), hi + 0.01 * (1 + abs(hi))))
        pars.add(var)
    if missing:
        print(f"RooFit's model lacks {missing[:5]}{'...' if len(missing) > 5 else ''}: RooFit not timed")
        return {}
    flat = ROOT.std.vector["double"](np.concatenate(points).tolist())
    got = np.asarray(ROOT.kr_bench.values(nll, pars, flat))
    ours = np.asarray(ours)
    gap = np.abs((got - got[0]) - (ours - ours[0])).max()
    tol = 1e-8 * max(1.0, np.abs(ours).max())
    print(f"RooFit: workspace built in {build:.1f} s, NLL set up in {setup:.2f} s; largest gap of the NLL "
          f"differences to korvalis over {len(points)} points {gap:.2e} (tolerance {tol:.1e})")
    if not gap <= tol:
        print("RooFit and korvalis disagree: RooFit not timed")
        return {}
    out = {"RooFit CPU backend nll": ROOT.kr_bench.per_call(nll, pars, flat, seconds)}
    grad = ROOT.std.vector["double"]()
    out["RooFit CPU backend gradient (central differences)"] = ROOT.kr_bench.gradient_per_call(
        nll, pars, flat, seconds, grad)
    if our_grad is not None:
        g, mine = np.asarray(grad), np.asarray(our_grad)
        worst = np.max(np.abs(g - mine) / np.maximum(1.0, np.abs(mine)))
        print(f"RooFit: largest relative gap of its central-difference gradient to korvalis' {worst:.1e}")
        if not worst <= 1e-4:
            print("RooFit's gradient and korvalis' disagree")
    return out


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
    ap.add_argument("--xml", default=None,
                    help="a HistFactory XML combination file (read by pyhf.readxml) to time instead")
    ap.add_argument("--no-roofit", action="store_true", help="leave RooFit out")
    args = ap.parse_args()
    if args.threads > 0:
        import korvalis
        korvalis.set_threads(args.threads)

    rng = np.random.default_rng(7)
    if args.workspace:
        with open(args.workspace) as fh:
            doc = json.load(fh)
    elif args.xml:
        from pyhf import readxml
        doc = readxml.parse(args.xml, os.path.dirname(os.path.dirname(os.path.abspath(args.xml))),
                                 track_progress=False)
    else:
        doc = make_workspace(rng, args.channels, args.samples, args.bins, args.systematics)
    ws = pyhf.Workspace(doc)
    pyhf.set_backend("numpy")
    model = ws.model()
    data = np.asarray(ws.data(model))
    points = random_points(model, rng, 20)
    names = model.config.par_names
    if args.workspace or args.xml:
        print(f"workspace: {args.workspace or args.xml}; {len(doc['channels'])} channels, "
              f"{model.config.nmaindata} bins, {len(names)} parameters")
    else:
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
        ours = got
        g0 = dict(zip(order, km.grad_nll(kpts[0])))
        our_grad = [g0[n] for n in names]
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
        ours, our_grad = ref_nll, None
        print("korvalis.HistFactoryModel not available: Python-level timings skipped")
    if not args.no_roofit:
        roofit = roofit_column(doc, model, points, ours, our_grad, args.seconds)
        peers = [k for k in results if k.startswith("pyhf")]
        results = {**{k: results[k] for k in peers}, **roofit,
                   **{k: v for k, v in results.items() if k not in peers}}

    print(f"tape nodes per gradient: {cpp['tape_nodes']}, main bins: {cpp['bins']}")
    width = max(map(len, results))
    print(f"{'measurement':{width}s} {'time per call':>14s}  ratio vs pyhf numpy nll")
    base = results["pyhf numpy nll"]
    for k, v in results.items():
        print(f"{k:{width}s} {v * 1e6:11.1f} us  {base / v:8.1f}x")


if __name__ == "__main__":
    main()
