"""Large binned models on one core: fit_minimum against the cost of its own evaluations, the
full fit (uncertainties and identifiability warnings), and the fit's covariance against
central differences of the gradient.

A generated workspace of C channels x B bins (default B = 20) has a signal sample with a
free normalisation, three backgrounds sharing a StatError per bin, a ShapeSys per bin on
the first background, a lumi, and --systematics shared NormSys/HistoSys pairs (each
channel carries a sixth of them): 2 C B + systematics + 2 parameters, C chosen for each
--sizes entry. Every figure is taken in a fresh process with set_threads(1) (--realistic: at each of --threads).

"minimisation alone" is the time of the evaluations the minimum-only fit made (n_fev
values and n_gev gradients, each timed on its own at the best fit): fit_minimum / that
is the overhead of everything else (its convergence test included). Python's nll and
grad_nll prepare the model on every call; the C++ driver also times one value and one
gradient through a prepared state, as the minimiser makes them, and gives the ratio to
those (the stricter figure).

The Hessian check (a C++ driver, bench/large_models_hessian.cpp, built against the static
libraries of --build-dir): the closed-form Hessian at the start values moved off the knots
against central differences of the gradient (steps 1e-5 of each parameter's size) over the
columns of every global parameter and --columns of the per-bin ones, relative to the
largest entry of each column; and the diagonal of its inverse from the block factorisation
(the fit's uncertainties) against that of Eigen's dense inverse (the dense matrix must fit
in memory: --columns 0 leaves the driver out).

With --per-sample K the workspace is built as analyses build theirs (`generate_many`):
C channels x B bins x 10 samples, --systematics shared systematics (a NormSys and a
HistoSys each) of which each sample of a channel carries K, so that 10 K of them act in
every bin (K = 10 with 100 systematics: every one in every bin), a StatError per bin over
all samples and a ShapeSys per bin on the first background: 2 C B + systematics + 2
parameters. The fit's peak memory (the process's maximum resident size after the model is
read) is printed beside its time.

    python bench/large_models.py [--sizes 1400,4400,5000] [--bins 20] [--systematics 40]
                                 [--columns 60] [--repeat 2] [--build-dir build/test]
    python bench/large_models.py --per-sample 10 --systematics 100 --bins 30 --sizes 5000
    python bench/large_models.py --per-sample 10 --systematics 100 --bins 100 --sizes 30000 \
                                 --repeat 1 --columns 0

With --per-channel K the workspace is one whose channels have systematics of their own
(`generate_channels`): C channels x B bins, each a signal (mu) and a background with a NormSys
shared by every channel, a NormSys and K HistoSys of its own (a third of them with both
variations on one side in some bins): C (K + 1) + 2 parameters. With --hs3 it is read as an
HS3 document with ROOT's knotted codes (NormSys 1, HistoSys 0), as analyses export theirs.
The fit's Hessian then has the channels' own systematics in the blocks of their channels.

    python bench/large_models.py --per-channel 20 --bins 10 --hs3 --sizes 3152,5000,10000,30000 --columns 0

With --ranking the sizes are those of a control-region model made for the ranking (`generate_control`):
a signal region of one bin (a free signal norm over a background with a NormSys) and a control
region of n - 2 bins whose background has a ShapeFactor per bin (free, so not ranked) and the
same NormSys: one ranked parameter, two refits. Printed: the nominal fit's and the ranking's
time and the process's peak memory beside the n x n matrix of doubles the ranking never forms.

    python bench/large_models.py --ranking --sizes 30000

With --knots the workspace (either generator) is read with the interpolation codes of ROOT's
exports that have knots (NormSys code 1, HistoSys code 0; from_workspace reads pyhf's smooth
defaults) and minimised by a C++ driver (bench/knot_search.cpp) with the model's knots (the
active set and the search across knots) and without them: seconds, values, gradients, 2 nll.

    python bench/large_models.py --knots --per-sample 10 --systematics 100 --bins 30 --sizes 1500,5000

With --turning SHARE (analysis-like generator) that share of the systematics has a HistoSys whose
two variations lie above the nominal in one bin in ten, with the data above the prediction there:
the fit then searches along each of those parameters on the other side of its centre.

    python bench/large_models.py --per-sample 10 --systematics 100 --bins 30 --sizes 5000 --turning 0.3

With --realistic the workspace has the one-sidedness of exported analyses (`generate_realistic`):
C channels x B bins x 10 samples on a falling spectrum, --systematics shared systematics of which
each sample carries --per-sample (default 10: 100 act in every bin), a third of the HistoSys bins
and 5 % of the NormSys with both variations on one side, a StatError and a ShapeSys per bin, a
lumi: 2 C B + systematics + 2 parameters. Each size is fitted with the smooth codes (pyhf JSON as
from_workspace reads it) and with pyhf's knotted codes (HS3 stating NormSys 1, HistoSys 0), in a
fresh process: fit (its clock and CPU time: a shared machine stretches the first) and
fit_minimum, their ratio, the number of values, peak resident memory, and the NLL beside
scipy's L-BFGS-B on the model's nll and gradient from the same start.

    python bench/large_models.py --realistic --systematics 100 --bins 30 --sizes 3000,5000,10000,30000 --repeat 1

With --threads (a list, default 1) each fit of --realistic runs in a fresh process at each of those
pool sizes (scipy's run, on our nll and gradient, too), and the best of each is printed.
"""
import argparse
import contextlib
import json
import math
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cpp_driver import ROOT, build_driver  # noqa: E402


# The bins (b % 10 == TURN_BIN) in which a turning HistoSys has both variations above the nominal.
TURN_BIN = 3


def add_systematic(mods, name, nominal, rng, norm, shape, turning=False):
    """A NormSys and a HistoSys of one name, their sizes drawn from the ranges given; a turning
    HistoSys has its down variation above the nominal too in one bin in ten."""
    mods.append({"name": name, "type": "normsys",
                 "data": {"hi": 1.0 + rng.uniform(*norm), "lo": 1.0 - rng.uniform(*norm)}})
    hi = [v * (1.0 + rng.uniform(*shape)) for v in nominal]
    lo = [v * (1.0 - rng.uniform(*shape)) for v in nominal]
    if turning:
        lo = [v * (1.0 + 0.5 * (h / v - 1.0)) if b % 10 == TURN_BIN else l
              for b, (v, h, l) in enumerate(zip(nominal, hi, lo))]
    mods.append({"name": name, "type": "histosys", "data": {"hi_data": hi, "lo_data": lo}})


def open_sample(s, signal, background, n_bins, rng, total):
    """Sample s's nominal yields (added to `total`) and its normalisation: the signal's free
    mu for s = 0, else the lumi."""
    scale = signal if s == 0 else rng.uniform(*background)
    nominal = [scale * rng.uniform(0.5, 1.5) for _ in range(n_bins)]
    total[:] = [t + v for t, v in zip(total, nominal)]
    mods = [{"name": "mu", "type": "normfactor", "data": None}] if s == 0 else [
        {"name": "lumi", "type": "lumi", "data": None}]
    return nominal, mods


def add_per_bin(mods, name, kind, nominal, rng, share):
    mods.append({"name": name, "type": kind, "data": [v * rng.uniform(*share) for v in nominal]})


def workspace(channels, observations):
    parameters = [{"name": "lumi", "auxdata": [1.0], "sigmas": [0.02], "bounds": [[0.5, 1.5]], "inits": [1.0]}]
    return {
        "channels": channels,
        "observations": observations,
        "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": parameters}}],
        "version": "1.0.0",
    }


def generate(n_channels, n_bins, n_syst, seed=7):
    rng = random.Random(seed)
    channels, observations = [], []
    for c in range(n_channels):
        samples = []
        total = [0.0] * n_bins
        systs = rng.sample(range(n_syst), max(1, n_syst // 6))
        for s in range(4):
            nominal, mods = open_sample(s, 8.0, (20.0, 80.0), n_bins, rng, total)
            if s > 0:
                add_per_bin(mods, "stat_ch%03d" % c, "staterror", nominal, rng, (0.02, 0.08))
                if s == 1:
                    add_per_bin(mods, "shape_ch%03d" % c, "shapesys", nominal, rng, (0.03, 0.1))
            for k in systs:
                if rng.random() < 0.5:
                    continue
                add_systematic(mods, "syst_%02d" % k, nominal, rng, (0.01, 0.08), (0.005, 0.04))
            samples.append({"name": "s%d" % s, "data": nominal, "modifiers": mods})
        channels.append({"name": "ch%03d" % c, "samples": samples})
        observations.append({"name": "ch%03d" % c, "data": [float(round(t * rng.uniform(0.9, 1.1))) for t in total]})
    return workspace(channels, observations)


def generate_many(n_channels, n_bins, n_syst, per_sample, n_samples=10, seed=11, turning=0.0):
    rng = random.Random(seed)
    # The systematics whose HistoSys turn back (a share of them, drawn apart from the rest).
    turns = set(random.Random(seed + 1).sample(range(n_syst), round(turning * n_syst)))
    channels, observations = [], []
    for c in range(n_channels):
        order = list(range(n_syst))
        rng.shuffle(order)
        samples = []
        total = [0.0] * n_bins
        for s in range(n_samples):
            nominal, mods = open_sample(s, 10.0, (20.0, 120.0), n_bins, rng, total)
            add_per_bin(mods, "stat_ch%03d" % c, "staterror", nominal, rng, (0.01, 0.05))
            if s == 1:
                add_per_bin(mods, "shape_ch%03d" % c, "shapesys", nominal, rng, (0.02, 0.08))
            for j in range(per_sample):
                k = order[(s * per_sample + j) % n_syst]
                add_systematic(mods, "syst_%03d" % k, nominal, rng, (0.005, 0.04), (0.002, 0.02), k in turns)
            samples.append({"name": "s%d" % s, "data": nominal, "modifiers": mods})
        channels.append({"name": "ch%03d" % c, "samples": samples})
        data = [float(round(t * rng.uniform(0.95, 1.05))) for t in total]
        if turns:
            # Data above the prediction where the variations turn back, so that the fit pulls
            # those parameters towards the other basin.
            data = [float(round(t * 1.08)) if b % 10 == TURN_BIN else d for b, (t, d) in enumerate(zip(total, data))]
        observations.append({"name": "ch%03d" % c, "data": data})
    return workspace(channels, observations)


def generate_channels(n_channels, n_bins, per_channel, seed=5):
    """Channels whose systematics are their own: per channel a signal (the free mu) and a
    background with a NormSys shared by every channel, one of the channel's own and
    `per_channel` HistoSys of its own, a third of which have both variations on one side of the
    nominal in some bins (a kink at 0 under code 0): n_channels (per_channel + 1) + 2 parameters."""
    rng = random.Random(seed)
    channels, observations = [], []
    for c in range(n_channels):
        sig = [rng.uniform(3.0, 8.0) for _ in range(n_bins)]
        bkg = [rng.uniform(40.0, 120.0) for _ in range(n_bins)]
        mods = [{"name": "xsec", "type": "normsys", "data": {"hi": 1.05, "lo": 0.95}},
                {"name": "norm_%04d" % c, "type": "normsys",
                 "data": {"hi": 1.0 + rng.uniform(0.02, 0.1), "lo": 1.0 - rng.uniform(0.02, 0.1)}}]
        for j in range(per_channel):
            hi = [v * (1.0 + rng.uniform(0.005, 0.04)) for v in bkg]
            lo = [v * (1.0 - rng.uniform(0.005, 0.04)) for v in bkg]
            if j % 3 == 0:
                for b in rng.sample(range(n_bins), max(1, n_bins // 4)):
                    lo[b] = bkg[b] * (1.0 + 0.5 * (hi[b] / bkg[b] - 1.0))
            mods.append({"name": "shape_%04d_%02d" % (c, j), "type": "histosys",
                         "data": {"hi_data": hi, "lo_data": lo}})
        channels.append({"name": "ch%04d" % c, "samples": [
            {"name": "sig", "data": sig, "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "bkg", "data": bkg, "modifiers": mods}]})
        observations.append({"name": "ch%04d" % c,
                             "data": [float(round((s + b) * rng.uniform(0.9, 1.1))) for s, b in zip(sig, bkg)]})
    return {"channels": channels, "observations": observations,
            "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": []}}], "version": "1.0.0"}


def one_sided(rng, share):
    """True for a drawn share of cases (a variation with both sides on one side of the nominal)."""
    return rng.random() < share


def generate_realistic(n_channels, n_bins, n_syst, per_sample, n_samples=10, seed=23, histo_share=1 / 3,
                       norm_share=0.05):
    """Workspaces with the one-sidedness of exported analyses: C channels x B bins x n_samples
    samples over a falling spectrum, a StatError per bin and a ShapeSys per bin on the first
    background, a lumi, and n_syst shared systematics of which each sample of a channel carries
    per_sample (a NormSys and a HistoSys each; n_samples x per_sample of them act in every bin).
    A HistoSys's shape changes sign across the bins in part, and in a share `histo_share` of its
    bins (drawn bin by bin) both variations lie on one side of the nominal, the smaller one
    anywhere between the nominal and the larger; a share `norm_share` of the NormSys has lo and hi
    on one side of 1. 2 C B + n_syst + 2 parameters."""
    rng = random.Random(seed)
    channels, observations = [], []
    for c in range(n_channels):
        order = list(range(n_syst))
        rng.shuffle(order)
        samples = []
        total = [0.0] * n_bins
        slope = rng.uniform(0.5, 3.0)
        falling = [math.exp(-slope * b / n_bins) for b in range(n_bins)]
        for s in range(n_samples):
            scale = 10.0 if s == 0 else rng.uniform(20.0, 150.0)
            nominal = [scale * f * rng.uniform(0.6, 1.4) for f in falling]
            total = [t + v for t, v in zip(total, nominal)]
            mods = [{"name": "mu", "type": "normfactor", "data": None}] if s == 0 else [
                {"name": "lumi", "type": "lumi", "data": None}]
            add_per_bin(mods, "stat_ch%03d" % c, "staterror", nominal, rng, (0.01, 0.05))
            if s == 1:
                add_per_bin(mods, "shape_ch%03d" % c, "shapesys", nominal, rng, (0.02, 0.08))
            for j in range(per_sample):
                k = order[(s * per_sample + j) % n_syst]
                up, down = 1.0 + rng.uniform(0.005, 0.04), 1.0 - rng.uniform(0.005, 0.04)
                if one_sided(rng, norm_share):
                    down = 1.0 + rng.uniform(0.0, 0.9) * (up - 1.0)
                    if rng.random() < 0.5:
                        up, down = 2.0 - up, 2.0 - down
                mods.append({"name": "syst_%03d" % k, "type": "normsys", "data": {"hi": up, "lo": down}})
                # A size and a tilt across the bins: the variation changes sign where the tilt crosses 0.
                size, tilt, pivot = rng.uniform(0.002, 0.03), rng.uniform(-2.0, 2.0), rng.uniform(0.0, 1.0)
                hi, lo = [], []
                for b, v in enumerate(nominal):
                    d = size * (1.0 + tilt * (b / max(1, n_bins - 1) - pivot)) * rng.uniform(0.7, 1.3)
                    h = d
                    l = -d * rng.uniform(0.6, 1.4)
                    if one_sided(rng, histo_share):
                        l = d * rng.uniform(0.0, 1.0)
                        if rng.random() < 0.5:
                            h, l = -l, -h
                    hi.append(v * (1.0 + h))
                    lo.append(v * (1.0 + l))
                mods.append({"name": "syst_%03d" % k, "type": "histosys", "data": {"hi_data": hi, "lo_data": lo}})
            samples.append({"name": "s%d" % s, "data": nominal, "modifiers": mods})
        channels.append({"name": "ch%03d" % c, "samples": samples})
        observations.append({"name": "ch%03d" % c,
                             "data": [float(max(0, round(t + rng.gauss(0.0, math.sqrt(t))))) for t in total]})
    return workspace(channels, observations)


def one_sided_shares(ws):
    """(share of the HistoSys bins with both variations on one side of the nominal, share of the
    NormSys with lo and hi on one side of 1, the most systematics acting in one bin)."""
    histo = [0, 0]
    norm = [0, 0]
    acting = 0
    for ch in ws["channels"]:
        per_bin = [set() for _ in ch["samples"][0]["data"]]
        for s in ch["samples"]:
            for m in s["modifiers"]:
                if m["type"] == "histosys":
                    for b, (v, h, l) in enumerate(zip(s["data"], m["data"]["hi_data"], m["data"]["lo_data"])):
                        histo[0] += (h - v) * (l - v) > 0.0
                        histo[1] += 1
                        per_bin[b].add(m["name"])
                elif m["type"] == "normsys":
                    norm[0] += (m["data"]["hi"] - 1.0) * (m["data"]["lo"] - 1.0) > 0.0
                    norm[1] += 1
        acting = max(acting, max(len(b) for b in per_bin))
    return histo[0] / histo[1], norm[0] / norm[1], acting


def to_hs3(ws, normsys_code=1, histosys_code=0):
    """A workspace of normfactors, NormSys, HistoSys, StatError, ShapeSys and a lumi as an HS3
    document that states the interpolation codes (by default those with knots: NormSys 1,
    HistoSys 0)."""
    dists, data, constrained, lumi = [], [], {}, False
    for ch, obs in zip(ws["channels"], ws["observations"]):
        n = len(obs["data"])
        samples = []
        for s in ch["samples"]:
            mods, errors = [], None
            for m in s["modifiers"]:
                if m["type"] == "normfactor":
                    mods.append({"type": "normfactor", "name": m["name"], "parameter": m["name"]})
                    continue
                alpha = "alpha_" + m["name"]
                if m["type"] in ("normsys", "histosys"):
                    constrained[alpha] = True
                if m["type"] == "normsys":
                    mods.append({"type": "normsys", "name": m["name"], "parameter": alpha,
                                 "constraint_name": alpha + "_constraint", "interpolation": normsys_code,
                                 "data": dict(m["data"])})
                elif m["type"] == "histosys":
                    mods.append({"type": "histosys", "name": m["name"], "parameter": alpha,
                                 "constraint_name": alpha + "_constraint", "interpolation": histosys_code,
                                 "data": {"hi": {"contents": m["data"]["hi_data"]},
                                          "lo": {"contents": m["data"]["lo_data"]}}})
                elif m["type"] in ("staterror", "shapesys"):
                    gammas = ["%s_%s_bin_%d" % (m["type"], m["name"], b) for b in range(n)]
                    if m["type"] == "staterror":
                        mods.append({"type": "staterror", "name": m["name"], "parameters": gammas,
                                     "constraint_type": "Gauss"})
                        errors = m["data"]
                    else:
                        mods.append({"type": "shapesys", "name": m["name"], "parameters": gammas,
                                     "constraint_type": "Poisson", "data": {"vals": m["data"]}})
                elif m["type"] == "lumi":
                    mods.append({"type": "lumi", "name": "lumi", "parameter": "lumi",
                                 "constraint_name": "lumi_constraint"})
                    lumi = True
                else:
                    raise ValueError("to_hs3 writes no %s" % m["type"])
            data_ = {"contents": s["data"]}
            if errors is not None:
                data_["errors"] = errors
            samples.append({"name": s["name"], "data": data_, "modifiers": mods})
        axes = [{"name": "x_" + ch["name"], "min": 0, "max": n, "nbins": n}]
        dists.append({"type": "histfactory_dist", "name": ch["name"], "axes": axes, "samples": samples})
        data.append({"name": "obs_" + ch["name"], "type": "binned", "axes": axes, "contents": obs["data"]})
    for alpha in constrained:
        dists.append({"type": "gaussian_dist", "name": alpha + "_constraint", "x": alpha, "mean": "nom_" + alpha,
                      "sigma": 1})
    poi = ws["measurements"][0]["config"]["poi"]
    domains = [{"name": "nuisance_parameters", "type": "product_domain",
                "axes": [{"name": a, "min": -5, "max": 5} for a in constrained]},
               {"name": "poi", "type": "product_domain", "axes": [{"name": poi, "min": 0, "max": 10}]}]
    point = [{"name": poi, "value": 1.0}]
    if lumi:
        # The workspace's lumi: a Gaussian of width 0.02 about 1, as workspace() states it.
        dists.append({"type": "gaussian_dist", "name": "lumi_constraint", "x": "lumi", "mean": "nominal_lumi",
                      "sigma": 0.02})
        domains[0]["axes"].append({"name": "lumi", "min": 0.5, "max": 1.5})
        domains.append({"name": "global_observables", "type": "product_domain",
                        "axes": [{"name": "nominal_lumi", "min": 0, "max": 2}]})
        point += [{"name": "nominal_lumi", "value": 1.0}, {"name": "lumi", "value": 1.0}]
    return {
        "metadata": {"hs3_version": "0.2", "packages": [{"name": "large_models.py", "version": "1"}]},
        "distributions": dists,
        "data": data,
        "domains": domains,
        "parameter_points": [{"name": "default_values", "parameters": point}],
        "likelihoods": [{"name": "L", "distributions": [d["name"] for d in dists if d["type"] == "histfactory_dist"],
                         "data": [d["name"] for d in data]}],
        "analyses": [{"name": "main", "likelihood": "L", "parameters_of_interest": [poi],
                      "domains": [d["name"] for d in domains]}],
    }


def generate_control(n_params, seed=2):
    """The ranking's model: n_params - 2 control bins with a ShapeFactor each, a POI and a NormSys."""
    rng = random.Random(seed)
    n_bins = n_params - 2
    cr = [rng.uniform(50.0, 150.0) for _ in range(n_bins)]
    obs = [float(round(v * rng.uniform(0.9, 1.1))) for v in cr]
    return {
        "channels": [
            {"name": "sr", "samples": [
                {"name": "sig", "data": [10.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
                {"name": "bkg", "data": [50.0],
                 "modifiers": [{"name": "alpha", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}}]}]},
            {"name": "cr", "samples": [
                {"name": "bkg", "data": cr,
                 "modifiers": [{"name": "sf", "type": "shapefactor", "data": None},
                               {"name": "alpha", "type": "normsys", "data": {"hi": 1.05, "lo": 0.95}}]}]}],
        "observations": [{"name": "sr", "data": [62.0]}, {"name": "cr", "data": obs}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}],
        "version": "1.0.0",
    }


RANKING = r"""
import json, resource, sys, time
import korvalis as kv
kv.set_threads(1)
with open(sys.argv[1]) as f:
    m = kv.HistFactoryModel.from_workspace(f.read())
rss_model = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
t0 = time.perf_counter(); fit = kv.fit(m); t_fit = time.perf_counter() - t0
t0 = time.perf_counter(); rows = kv.ranking(m); t_rank = time.perf_counter() - t0
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
print(json.dumps(dict(n=m.dim(), t_fit=t_fit, conv=fit.converged, t_rank=t_rank, rows=rows, rss=rss,
                      rss_model=rss_model)))
"""


ENV = dict(os.environ, KORVALIS_NUM_THREADS="1", OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")


@contextlib.contextmanager
def workspace_file(ws):
    """The workspace in a temporary file, removed afterwards."""
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(ws, f)
    try:
        yield f.name
    finally:
        os.unlink(f.name)


def run_json(script, *args):
    """The last line of a fresh interpreter's output, read as JSON (None, its errors printed, when it failed)."""
    proc = subprocess.run([sys.executable, "-c", script, *args], env=ENV, capture_output=True, text=True)
    if proc.returncode != 0:
        print(proc.stderr)
        return None
    return json.loads(proc.stdout.strip().splitlines()[-1])


def ranking_bench(sizes):
    for size in sizes:
        with workspace_file(generate_control(size)) as path:
            r = run_json(RANKING, path)
        if r is None:
            continue
        print("n = %d: fit %.3f s (converged %s), ranking %.3f s, peak resident memory %.0f MB (%.0f MB once the "
              "model was read; n x n doubles: %.0f MB); impact of alpha %+.4f / %+.4f" %
              (r["n"], r["t_fit"], r["conv"], r["t_rank"], r["rss"], r["rss_model"], r["n"] ** 2 * 8 / 2**20,
               r["rows"][0]["delta_mu_up"], r["rows"][0]["delta_mu_down"]))


def knots_bench(args):
    driver = build_driver(args.build_dir, "knot_search", ["inference", "translate", "models", "optimize", "compute",
                                                          "ad", "core", "platform", "prob", "root"], "kr_inference")
    for size in [int(s) for s in args.sizes.split(",")]:
        n_channels = max(1, round((size - args.systematics - 2) / (2 * args.bins)))
        ws = (generate_many(n_channels, args.bins, args.systematics, args.per_sample, turning=args.turning)
              if args.per_sample > 0
              else generate(n_channels, args.bins, args.systematics))
        with workspace_file(ws) as path:
            out = subprocess.run([driver, path], env=ENV, capture_output=True, text=True).stdout.split()
        if len(out) != 12:
            print("driver failed at size %d" % size)
            continue
        print("n = %s (%s knots)" % (out[0], out[1]))
        for label, k in (("with knots", 2), ("as if smooth", 7)):
            print("         %-12s %.3f s, %s values, %s gradients, 2 nll %s, converged %s" %
                  (label, float(out[k]), out[k + 1], out[k + 2], out[k + 3], out[k + 4] == "1"))


# The best time of `repeat` calls (the child scripts' `repeat`).
BEST = r"""
def best(f):
    t = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter(); r = f(); t = min(t, time.perf_counter() - t0)
    return t, r
"""


RUN = r"""
import json, resource, sys, time
import numpy as np
import korvalis as kr
kr.set_threads(1)
ws, repeat = json.load(open(sys.argv[1])), int(sys.argv[2])
m = kr.HistFactoryModel.from_workspace(json.dumps(ws))
n = len(m.parameter_names())
est = kr.MaximumLikelihoodEstimator()
""" + BEST + r"""
rss_model = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
t_min, r = best(lambda: est.fit_minimum(m))
x = list(r.parameters)
xa = np.asarray(x)
k = 20
t0 = time.perf_counter()
for _ in range(k): m.nll(x)
t_nll = (time.perf_counter() - t0) / k
t0 = time.perf_counter()
for _ in range(k): m.grad_nll(xa)
t_grad = (time.perf_counter() - t0) / k
evals = r.n_fev * t_nll + r.n_gev * t_grad
t_fit, f = best(lambda: est.fit(m))
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
out = dict(n=n, rss_model=rss_model, rss=rss, t_min=t_min, n_fev=r.n_fev, n_gev=r.n_gev, evals=evals, conv_min=r.converged,
           msg_min=r.message, t_fit=t_fit, conv_fit=f.converged, warnings=list(f.warnings),
           twice_nll=2 * f.nll, twice_nll_min=2 * r.nll)
print(json.dumps(out))
"""


REALISTIC = r"""
import json, resource, sys, time
import numpy as np
import korvalis as kr
from scipy.optimize import minimize
text, knotted, repeat, threads = open(sys.argv[1]).read(), sys.argv[2] == "1", int(sys.argv[3]), int(sys.argv[4])
kr.set_threads(threads)
m = kr.HistFactoryModel.from_hs3(text) if knotted else kr.HistFactoryModel.from_workspace(text)
est = kr.MaximumLikelihoodEstimator()
""" + BEST + r"""
t_min, r = best(lambda: est.fit_minimum(m))
c0 = time.process_time()
t_fit, f = best(lambda: est.fit(m))
cpu_fit = (time.process_time() - c0) / repeat
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
x0 = np.asarray(m.suggested_init())
t0 = time.perf_counter()
s = minimize(lambda x: m.nll(x), x0, jac=lambda x: np.asarray(m.grad_nll(x)), method="L-BFGS-B",
             bounds=m.suggested_bounds(), options=dict(maxiter=100000, maxfun=200000, ftol=1e-15, gtol=1e-9, maxcor=20))
t_scipy = time.perf_counter() - t0
print(json.dumps(dict(n=m.dim(), t_min=t_min, t_fit=t_fit, cpu_fit=cpu_fit, fev_min=r.n_fev, fev_fit=f.n_fev, gev_fit=f.n_gev,
                      conv_min=r.converged, conv_fit=f.converged, nll_min=r.nll, nll_fit=f.nll, rss=rss,
                      nll_scipy=float(s.fun), nfev_scipy=int(s.nfev), t_scipy=t_scipy, msg_scipy=str(s.message))))
"""


def realistic_bench(args):
    """fit and fit_minimum on the generator of exported one-sidedness, read with the smooth codes
    (pyhf JSON as from_workspace reads it: NormSys 4, HistoSys 4p) and with pyhf's knotted ones (an
    HS3 document stating NormSys 1, HistoSys 0), beside scipy's L-BFGS-B on the model's nll and
    gradient from the same start."""
    print("load average before: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    per_sample = args.per_sample or 10
    for size in [int(s) for s in args.sizes.split(",")]:
        n_channels = max(1, round((size - args.systematics - 2) / (2 * args.bins)))
        ws = generate_realistic(n_channels, args.bins, args.systematics, per_sample)
        histo, norm, acting = one_sided_shares(ws)
        print("n = %d: %d channels x %d bins, one-sided HistoSys bins %.1f %%, NormSys %.1f %%, %d systematics in a bin"
              % (2 * n_channels * args.bins + args.systematics + 2, n_channels, args.bins, 100 * histo, 100 * norm,
                 acting))
        for label, knotted in (("smooth (4/4p)", False), ("knotted (1/0)", True)):
            if args.codes != "both" and args.codes != ("knotted" if knotted else "smooth"):
                continue
            ours, theirs = [], []  # (time, threads) of our fit and of scipy's run
            for threads in [int(t) for t in args.threads.split(",")]:
                with workspace_file(to_hs3(ws) if knotted else ws) as path:
                    r = run_json(REALISTIC, path, "1" if knotted else "0", str(args.repeat), str(threads))
                if r is None:
                    continue
                ours.append((r["t_fit"], threads))
                theirs.append((r["t_scipy"], threads))
                print("   %s %2d threads: fit %.3f s (CPU %.3f s a call), fit_minimum %.3f s, fit / fit_minimum %.2f, "
                      "values %d (fit_minimum %d), gradients %d, converged %s/%s, peak RSS %.0f MB" %
                      (label, threads, r["t_fit"], r["cpu_fit"], r["t_min"], r["t_fit"] / r["t_min"], r["fev_fit"],
                       r["fev_min"], r["gev_fit"], r["conv_fit"], r["conv_min"], r["rss"]))
                print("   %s nll %.6f, scipy L-BFGS-B %.6f (ours - scipy %+.2e; scipy %d values, %.1f s: %s)" %
                      (" " * (len(label) + 11), r["nll_fit"], r["nll_scipy"], r["nll_fit"] - r["nll_scipy"],
                       r["nfev_scipy"], r["t_scipy"], r["msg_scipy"]))
            if len(ours) > 1:
                print("   %s each at its best thread count: fit %.3f s (%d threads), scipy %.1f s (%d threads)" %
                      (label, *min(ours), *min(theirs)))
    print("load average after: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1400,4400,5000")
    ap.add_argument("--bins", type=int, default=20)
    ap.add_argument("--systematics", type=int, default=40)
    ap.add_argument("--columns", type=int, default=60)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--per-sample", type=int, default=0,
                    help="systematics per sample of the analysis-like generator (0: the plain one)")
    ap.add_argument("--per-channel", type=int, default=0,
                    help="systematics of each channel's own (0: the generators above)")
    ap.add_argument("--hs3", action="store_true", help="--per-channel read as HS3 with ROOT's knotted codes")
    ap.add_argument("--turning", type=float, default=0.0,
                    help="share of the systematics whose HistoSys turns back in one bin in ten (--per-sample only)")
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "test"))
    ap.add_argument("--ranking", action="store_true", help="the ranking of a control-region model (see above)")
    ap.add_argument("--knots", action="store_true", help="minimisation with the knots of codes 1 and 0 (see above)")
    ap.add_argument("--realistic", action="store_true",
                    help="the generator of exported one-sidedness with smooth and knotted codes (see above)")
    ap.add_argument("--codes", choices=("both", "smooth", "knotted"), default="both",
                    help="--realistic: the codings to run")
    ap.add_argument("--threads", default="1",
                    help="--realistic: the pool sizes to run each fit at, each in a fresh process (e.g. 1,4,8,15)")
    args = ap.parse_args()
    if args.realistic:
        realistic_bench(args)
        return
    if args.ranking:
        ranking_bench([int(s) for s in args.sizes.split(",")])
        return
    if args.knots:
        knots_bench(args)
        return
    driver = None
    if args.columns > 0:
        driver = build_driver(args.build_dir, "large_models_hessian", ["inference", "translate", "models", "optimize",
                                                                         "compute", "ad", "core", "platform", "prob",
                                                                         "root"], "kr_inference")
    print("load average before: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    for size in [int(s) for s in args.sizes.split(",")]:
        n_channels = max(1, round((size - args.systematics - 2) / (2 * args.bins)))
        if args.per_channel > 0:
            ws = generate_channels(max(1, round((size - 2) / (args.per_channel + 1))), args.bins, args.per_channel)
        elif args.per_sample > 0:
            ws = generate_many(n_channels, args.bins, args.systematics, args.per_sample, turning=args.turning)
        else:
            ws = generate(n_channels, args.bins, args.systematics)
        with workspace_file(ws) as path, workspace_file(to_hs3(ws) if args.hs3 else ws) as read:
            r = run_json(RUN, read, str(args.repeat))
            check = None
            if driver and args.columns > 0:
                check = subprocess.run([driver, path, str(args.columns)], env=ENV, capture_output=True,
                                       text=True).stdout.split()
        if r is None:
            continue
        print("n = %d: fit_minimum %.3f s (%d values, %d gradients; their evaluations %.3f s, ratio %.2f), "
              "converged %s (%s)" % (r["n"], r["t_min"], r["n_fev"], r["n_gev"], r["evals"],
                                     r["t_min"] / r["evals"], r["conv_min"], r["msg_min"]))
        print("         fit %.3f s (%.3f s after the minimum; fit / fit_minimum %.2f), converged %s, 2 nll %.6f, "
              "warnings %s" % (r["t_fit"], r["t_fit"] - r["t_min"], r["t_fit"] / r["t_min"], r["conv_fit"],
                               r["twice_nll"], r["warnings"]))
        print("         peak resident memory %.0f MB (%.0f MB once the model was read)" % (r["rss"], r["rss_model"]))
        if check and len(check) == 9:
            print("         Hessian %.3f s (arrow shape %.3f s); against central differences over %s columns: "
                  "max |H_j - cd_j| / max |H_j| = %s" % (float(check[1]), float(check[4]), check[2], check[3]))
            # The minimiser evaluates through a prepared state; nll and grad_nll from Python
            # each prepare the model first, which the figure above includes.
            prepared = r["n_fev"] * float(check[5]) + r["n_gev"] * float(check[6])
            print("         evaluations through a prepared state %.3f s (value %.2e s, gradient %.2e s): "
                  "fit_minimum / those %.2f" % (prepared, float(check[5]), float(check[6]), r["t_min"] / prepared))
            print("         diagonal of the inverse from the block factorisation %.4f s, largest relative distance "
                  "from Eigen's dense inverse %s" % (float(check[7]), check[8]))
    print("load average after: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))


if __name__ == "__main__":
    main()
