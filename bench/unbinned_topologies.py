"""Unbinned extended likelihoods of every parametric pdf, alone and in mixtures, on 10^6
events, korvalis on one thread against RooFit (PyPI `root`, the same model, its CPU
evaluation backend, NumCPU(1)).

Topologies: each pdf alone (Gaussian, exponential, Crystal Ball, double-sided Crystal Ball,
ARGUS, Voigtian, Chebyshev), Crystal Ball + exponential, and mixtures of three that between
them hold every pdf: Gaussian + Crystal Ball + exponential, Gaussian + exponential +
Chebyshev (third order, coefficients bounded so that the series stays positive:
1 - 0.4 - 0.3 - 0.2 > 0), double Crystal Ball + ARGUS + Chebyshev, Voigtian + Gaussian +
exponential.

RooFit's counterparts: RooGaussian, RooExponential, RooCBShape, RooCrystalBall (one width,
two tails), RooArgusBG (m0 the observable's upper end, as korvalis's ARGUS), RooVoigtian and
RooChebychev. korvalis's Voigtian is the pseudo-Voigt line shape, RooVoigtian the exact
convolution: that row compares speed on models that differ by about 1 % of the peak, and its
NLLs differ accordingly. RooArgusBG is normalised by RooIntegrator1D, whose integral is off by
about 1e-5 of itself: at equal parameters its NLL lies 2-10 below the closed form (numpy with
scipy's quad on the same events gives korvalis's NLL to 1e-12), so the ARGUS rows' NLLs differ
by that much too.

Per topology: one NLL evaluation (korvalis: NLL and gradient together, RooFit: NLL alone),
fastest of interleaved rounds, and one full fit from the same start (korvalis `fit` with
uncertainties, RooFit `fitTo` with Migrad and Hesse). The fitted NLLs are printed beside each
other (RooFit's minNll leaves out the constant sum of ln(n!) terms, as korvalis does).

Each topology on the data sets of --seeds (default 1, 2, 3): how long a fit takes depends on
the data set where two backgrounds trade events along a flat valley. Then, unless --threads is
empty, the same fit (first seed) of each peer at its best thread count: korvalis
with KORVALIS_NUM_THREADS and RooFit with NumCPU (its CPU backend splits the events over that
many processes) at each count of the list, the fastest of each beside the other.

    python bench/unbinned_topologies.py [--events 1000000] [--rounds 5] [--only SUBSTRING]
                                        [--seeds 1,2,3] [--threads 1,2,4,8,CORES]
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


def _cb_tail(t, a, n):  # the power-law tail at t = |z| >= a
    return (n / a) ** n * np.exp(-a * a / 2) * np.abs(n / a - a + t) ** -n


def _gauss(x, mu, sigma):
    return np.exp(-0.5 * ((x - mu) / sigma) ** 2)


def _crystal_ball(x, mu, sigma, alpha, n):
    z = (x - mu) / sigma
    return np.where(z < -alpha, _cb_tail(-z, alpha, n), np.exp(-z * z / 2))


def _double_crystal_ball(x, mu, sigma, al, nl, ar, nr):
    z = (x - mu) / sigma
    return np.where(z < -al, _cb_tail(-z, al, nl), np.where(z > ar, _cb_tail(z, ar, nr), np.exp(-z * z / 2)))


def _argus(x, c, p):
    t = np.clip(1.0 - (x / HI) ** 2, 0.0, None)
    return x * t**p * np.exp(c * t)


def _voigt(x, mu, sigma, gamma):
    from scipy.special import voigt_profile

    return voigt_profile(x - mu, sigma, gamma)


def _chebyshev(x, *c):
    return np.polynomial.chebyshev.chebval((2 * x - (LO + HI)) / (HI - LO), [1.0, *c])


# pdf type: (shape parameters (name, true value, start, lo, hi), density for the events)
PDFS = {
    "gaussian": ([("mu", 5.0, 5.1, 2, 8), ("sigma", 0.5, 0.45, 0.05, 3)], _gauss),
    "exponential": ([("lam", -0.2, -0.15, -3, 3)], lambda x, lam: np.exp(lam * x)),
    "crystal_ball": ([("mu", 5.0, 5.1, 2, 8), ("sigma", 0.5, 0.45, 0.05, 3), ("alpha", 1.5, 1.3, 0.2, 5),
                      ("n", 3.0, 3.0, 1.1, 20)], _crystal_ball),
    "double_crystal_ball": ([("mu", 5.0, 5.1, 2, 8), ("sigma", 0.5, 0.45, 0.05, 3), ("al", 1.5, 1.3, 0.2, 5),
                             ("nl", 3.0, 3.0, 1.1, 20), ("ar", 2.0, 1.8, 0.2, 5), ("nr", 5.0, 4.0, 1.1, 20)],
                            _double_crystal_ball),
    "argus": ([("c", -2.0, -1.5, -20, 5), ("p", 0.5, 0.7, 0, 3)], _argus),
    "voigtian": ([("mu", 5.0, 5.1, 2, 8), ("sigma", 0.3, 0.35, 0.02, 3), ("gamma", 0.2, 0.25, 0.01, 3)], _voigt),
    "chebyshev": ([("c1", 0.1, 0.1, -0.4, 0.4), ("c2", 0.02, 0.02, -0.3, 0.3), ("c3", 0.0, 0.0, -0.2, 0.2)],
                  _chebyshev),
}

LABEL = {"gaussian": "Gaussian", "exponential": "exponential", "crystal_ball": "Crystal Ball",
         "double_crystal_ball": "double Crystal Ball", "argus": "ARGUS", "voigtian": "Voigtian",
         "chebyshev": "Chebyshev"}

# A process: (name, pdf type, share of the events, shape overrides {param: (true, start, lo, hi)}).
# Two peaks in one topology sit apart, each mean bounded to its own side.
TOPOLOGIES = [[(k, k, 1.0, {})] for k in PDFS] + [
    [("sig", "crystal_ball", 0.2, {}), ("bkg", "exponential", 0.8, {})],
    [("sig", "gaussian", 0.2, {"mu": (5.0, 5.1, 2, 6.5)}),
     ("cb", "crystal_ball", 0.2, {"mu": (7.5, 7.4, 6.5, 9), "sigma": (0.3, 0.35, 0.05, 3)}),
     ("bkg", "exponential", 0.6, {})],
    [("sig", "gaussian", 0.2, {}), ("bkg", "exponential", 0.4, {}), ("poly", "chebyshev", 0.4, {})],
    [("sig", "double_crystal_ball", 0.2, {}), ("thr", "argus", 0.4, {}), ("poly", "chebyshev", 0.4, {})],
    [("line", "voigtian", 0.2, {"mu": (3.0, 3.1, 1, 5)}), ("sig", "gaussian", 0.2, {"mu": (7.0, 7.1, 5, 9)}),
     ("bkg", "exponential", 0.6, {})],
]


def title(topology):
    return " + ".join(LABEL[pdf] for _, pdf, _, _ in topology)


def shape_rows(process):
    """The process's shape parameters: (full name, true value, start, lo, hi)."""
    name, pdf, _, over = process
    rows = []
    for p, true, start, lo, hi in PDFS[pdf][0]:
        true, start, lo, hi = over.get(p, (true, start, lo, hi))
        rows.append(("%s_%s" % (name, p), true, start, lo, hi))
    return rows


def draw(density, n, rng):
    """n events of an unnormalised density on (LO, HI), by the inverse of its tabulated CDF."""
    grid = np.linspace(LO, HI, 400_001)
    with np.errstate(divide="ignore", over="ignore"):
        f = np.maximum(np.nan_to_num(density(grid)), 0.0)
    cdf = np.concatenate([[0.0], np.cumsum(0.5 * (f[1:] + f[:-1]))])
    return np.interp(rng.uniform(size=n) * cdf[-1], cdf, grid)


def make_events(topology, n, seed=3):
    """The events of a topology and the start of every parameter, (name, start, lo, hi): yields
    start 0.9, 1.1, 1.0 times their counts, shapes at the table's starts."""
    rng = np.random.default_rng(seed)
    parts, start = [], []
    counts = [int(round(share * n)) for _, _, share, _ in topology]
    counts[-1] = n - sum(counts[:-1])
    for k, (process, count) in enumerate(zip(topology, counts)):
        rows = shape_rows(process)
        density = PDFS[process[1]][1]
        truth = [r[1] for r in rows]
        parts.append(draw(lambda x: density(x, *truth), count, rng))
        start.append(("n_%s" % process[0], (0.9, 1.1, 1.0)[k % 3] * count, 0, 1e8))
    for process in topology:
        start += [(name, s, lo, hi) for name, _, s, lo, hi in shape_rows(process)]
    return np.concatenate(parts), start


def spec_text(topology, data, start):
    lines = ["schema_version: korvalis_unbinned_spec_v0", "model:", "  poi: %s" % start[0][0], "  parameters:"]
    lines += ["    - {name: %s, init: %r, bounds: [%r, %r]}" % row for row in start]
    lines += ["channels:", "  - name: SR", "    data: {file: %s}" % data,
              "    observables: [{name: m, bounds: [%r, %r]}]" % (LO, HI), "    processes:"]
    for process in topology:
        params = [r[0] for r in shape_rows(process)]
        lines.append("      - {name: %s, pdf: {type: %s, observable: m, params: [%s]}, yield: {type: parameter, "
                     "name: n_%s}}" % (process[0], process[1], ", ".join(params), process[0]))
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
print(json.dumps({"eval": best, "fit": fit_s, "nll": r.nll, "converged": r.converged, "n_iter": r.n_iter,
                  "message": r.termination_reason}))
"""


def run_korvalis(spec_path, rounds, threads=1):
    env = dict(os.environ, KORVALIS_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", KORVALIS_CHILD, spec_path, str(rounds)], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        return {"error": out.stderr.strip().splitlines()[-1]}
    return json.loads(out.stdout)


def roofit_pdf(ROOT, name, pdf, m, ps, keep):
    if pdf == "gaussian":
        return ROOT.RooGaussian(name, name, m, *ps)
    if pdf == "exponential":
        return ROOT.RooExponential(name, name, m, *ps)
    if pdf == "crystal_ball":
        return ROOT.RooCBShape(name, name, m, *ps)
    if pdf == "double_crystal_ball":
        return ROOT.RooCrystalBall(name, name, m, *ps)
    if pdf == "argus":
        m0 = ROOT.RooRealVar(name + "_m0", "m0", HI)
        keep.append(m0)
        return ROOT.RooArgusBG(name, name, m, m0, *ps)
    if pdf == "voigtian":
        return ROOT.RooVoigtian(name, name, m, ps[0], ps[2], ps[1])  # (mean, width gamma, sigma)
    return ROOT.RooChebychev(name, name, m, ROOT.RooArgList(*ps))


def run_roofit(topology, x, start, rounds, threads=1):
    import ROOT

    ROOT.gErrorIgnoreLevel = ROOT.kWarning
    ROOT.RooMsgService.instance().setGlobalKillBelow(ROOT.RooFit.WARNING)
    m = ROOT.RooRealVar("m", "m", LO, HI)
    v = {name: ROOT.RooRealVar(name, name, val, lo, hi) for name, val, lo, hi in start}
    pdfs, yields, keep = [], [], []
    for process in topology:
        ps = [v[r[0]] for r in shape_rows(process)]
        pdfs.append(roofit_pdf(ROOT, process[0], process[1], m, ps, keep))
        yields.append(v["n_%s" % process[0]])
    model = ROOT.RooAddPdf("model", "model", ROOT.RooArgList(*pdfs), ROOT.RooArgList(*yields))
    data = ROOT.RooDataSet.from_numpy({"m": x}, ROOT.RooArgSet(m))
    nll = model.createNLL(data, ROOT.RooFit.Extended(True), ROOT.RooFit.EvalBackend("cpu"))
    nll.getVal()
    best = float("inf")
    shape = v[start[len(topology)][0]]  # the first shape parameter
    for i in range(rounds):
        shape.setVal(start[len(topology)][1] + 1e-9 * (i + 1))  # a changed parameter forces a new evaluation
        t = time.perf_counter()
        nll.getVal()
        best = min(best, time.perf_counter() - t)
    for name, val, _, _ in start:
        v[name].setVal(val)
    t = time.perf_counter()
    r = model.fitTo(data, ROOT.RooFit.Extended(True), ROOT.RooFit.EvalBackend("cpu"), ROOT.RooFit.Save(True),
                    ROOT.RooFit.PrintLevel(-1), ROOT.RooFit.NumCPU(threads))
    fit_s = time.perf_counter() - t
    return {"eval": best, "fit": fit_s, "nll": r.minNll(), "converged": r.status() == 0}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--only", default="", help="run the topologies whose title holds this text")
    ap.add_argument("--verbose", action="store_true", help="also print korvalis's iterations and message")
    ap.add_argument("--seeds", default="1,2,3", help="the data sets of each topology (seeds of make_events)")
    ap.add_argument("--threads", default="1,2,4,8,%d" % os.cpu_count(),
                    help="thread counts tried for each peer's best (empty: one thread only)")
    a = ap.parse_args()
    counts = sorted({int(c) for c in a.threads.split(",") if c.strip()})
    seeds = [int(c) for c in a.seeds.split(",")]
    import pyarrow as pa
    import pyarrow.parquet as pq

    d = tempfile.mkdtemp()
    print("load average %.1f %.1f %.1f" % os.getloadavg())
    print("%-52s %10s %10s %7s %9s %9s %7s  %s" % ("topology (%d events)" % a.events, "kv eval ms", "RooFit ms",
                                                "ratio", "kv fit s", "RooFit s", "ratio", "nll korvalis / RooFit"))
    jobs = []
    for i, topology in enumerate(TOPOLOGIES):
        kind = title(topology)
        if a.only and a.only not in kind:
            continue
        for seed in seeds:
            x, start = make_events(topology, a.events, seed)
            name = "ev%d_%d.parquet" % (i, seed)
            pq.write_table(pa.table({"m": x}), os.path.join(d, name))
            spec = os.path.join(d, "s%d_%d.yaml" % (i, seed))
            with open(spec, "w") as f:
                f.write(spec_text(topology, name, start))
            ours = run_korvalis(spec, a.rounds)
            theirs = run_roofit(topology, x, start, a.rounds)
            row = "%s (seed %d)" % (kind, seed)
            if "error" in ours:
                print("%-52s korvalis failed: %s" % (row, ours["error"]))
                continue
            print("%-52s %10.2f %10.2f %6.1fx %9.3f %9.3f %6.1fx  %.4f / %.4f %s/%s" % (
                row, 1e3 * ours["eval"], 1e3 * theirs["eval"], theirs["eval"] / ours["eval"], ours["fit"],
                theirs["fit"], theirs["fit"] / ours["fit"], ours["nll"], theirs["nll"], ours["converged"],
                theirs["converged"]))
            if a.verbose:
                print("    korvalis: %d iterations, %s" % (ours["n_iter"], ours["message"]))
            if seed == seeds[0]:
                jobs.append((row, spec, topology, x, start))
    if counts:
        print("\nat each peer's best thread count of %s" % counts)
        print("%-52s %9s %8s %9s %8s %7s" % ("topology", "kv fit s", "threads", "RooFit s", "NumCPU", "ratio"))
    for kind, spec, topology, x, start in jobs if counts else []:
        ours = min((run_korvalis(spec, 1, c)["fit"], c) for c in counts)
        theirs = min((run_roofit(topology, x, start, 1, c)["fit"], c) for c in counts)
        print("%-52s %9.3f %8d %9.3f %8d %6.1fx" % (kind, ours[0], ours[1], theirs[0], theirs[1], theirs[0] / ours[0]))
    print("load average %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
