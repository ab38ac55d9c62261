"""The child of test_binned_interrupts.py (and of the sanitizer step, fuzz/hostile_asan.sh):
runs each long binned call again and again on a model of 265 parameters, and the fit on a
knotted model of 5,000 parameters, with SIGINT at a random moment of the call's own time,
and the fit on a model of 5,022 parameters with the one-sidedness of exported analyses with
SIGINT at shares of each of its stages;
prints per call the count of calls interrupted and finished and the most CPU time a thread
ran after a signal ("-" where the signal came from a timer), then whether the module is
still usable.

    python binned_sigint_child.py TRIALS"""
import hashlib  # noqa: F401  (before the module: see the hostile harness's serve())
import json, os, pathlib, random, signal, sys, threading, time
import numpy as np
import korvalis as k

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from conftest import CPU  # noqa: E402
exec(CPU)  # cpu_seconds, cpu_snapshot, longest_cpu

# A test build raises SIGINT itself at the moment asked, so that the cancel falls anywhere
# in the work; any other build (the sanitizer's) gets it from a timer thread, seen at the
# next tenth of a second of the call's wait.
sigint_after = getattr(k._core, "_test_sigint_after", None)
# Started in the background by a shell without job control, the process inherits an ignored
# SIGINT: no trial would be interrupted, and the step would pass without testing anything.
signal.signal(signal.SIGINT, signal.default_int_handler)


def trial(call, t):
    """(1 when the call ended in KeyboardInterrupt, else 0; the most CPU time a thread ran
    from the signal to the interrupt, None where it is not known)."""
    if sigint_after is not None:
        sigint_after(t)
        try:
            call()
            return 0, None
        except KeyboardInterrupt:
            if not os.path.isdir('/proc/self/task'):
                return 1, None
            now = cpu_snapshot()
            return 1, longest_cpu(cpu_seconds(k._core._test_sigint_raised_cpu()), now)
    timer = threading.Timer(t, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        try:
            call()
            return 0, None
        except KeyboardInterrupt:
            return 1, None
        finally:
            timer.cancel()
            timer.join()
    except KeyboardInterrupt:  # the signal came as the call returned
        return 0, None


def workspace(n_channels=10, n_bins=24, n_syst=12, seed=3):
    # Three samples a channel: a signal, and backgrounds with a StatError per bin and three
    # NormSys/HistoSys pairs each (HistoSys templates on one side of the nominal in part).
    rng = random.Random(seed)
    channels, observations = [], []
    for c in range(n_channels):
        samples, total = [], [0.0] * n_bins
        for s in range(3):
            nominal = [(6.0 if s == 0 else rng.uniform(20, 60)) * rng.uniform(0.5, 1.5) for _ in range(n_bins)]
            total = [t + v for t, v in zip(total, nominal)]
            mods = [{"name": "mu", "type": "normfactor", "data": None}] if s == 0 else [
                {"name": "stat_%d" % c, "type": "staterror", "data": [0.05 * v for v in nominal]}]
            for j in rng.sample(range(n_syst), 3):
                mods.append({"name": "syst_%d" % j, "type": "normsys", "data": {"hi": 1.05, "lo": 0.96}})
                mods.append({"name": "shape_%d" % j, "type": "histosys", "data": {
                    "hi_data": [v * rng.uniform(1.0, 1.04) for v in nominal],
                    "lo_data": [v * rng.uniform(0.97, 1.01) for v in nominal]}})
            samples.append({"name": "s%d" % s, "data": nominal, "modifiers": mods})
        channels.append({"name": "ch%d" % c, "samples": samples})
        observations.append({"name": "ch%d" % c, "data": [float(round(t * rng.uniform(0.9, 1.1))) for t in total]})
    return json.dumps({"channels": channels, "observations": observations,
                       "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}],
                       "version": "1.0.0"})

def knotted_channels(n_channels=238, n_bins=10, own=20, seed=4):
    # The shape of analyses whose channels have systematics of their own, as HS3 with ROOT's
    # knotted codes (HistoSys 0, NormSys 1): per channel a signal (mu) and a background with
    # a NormSys shared by every channel, a NormSys and `own` HistoSys of its own, a third of
    # them with both variations on one side in some bins: n_channels (own + 1) + 2 parameters.
    rng = random.Random(seed)
    dists, data, alphas = [], [], ["alpha_xsec"]
    for c in range(n_channels):
        sig = [rng.uniform(3.0, 8.0) for _ in range(n_bins)]
        bkg = [rng.uniform(40.0, 120.0) for _ in range(n_bins)]
        mods = []
        for name, hi, lo in (("xsec", 1.05, 0.95), ("norm_%d" % c, 1.06, 0.93)):
            if name != "xsec":
                alphas.append("alpha_" + name)
            mods.append({"type": "normsys", "name": name, "parameter": "alpha_" + name, "interpolation": 1,
                         "constraint_name": "alpha_%s_constraint" % name, "data": {"hi": hi, "lo": lo}})
        for j in range(own):
            hi = [v * (1.0 + rng.uniform(0.005, 0.04)) for v in bkg]
            lo = [v * (1.0 - rng.uniform(0.005, 0.04)) for v in bkg]
            if j % 3 == 0:
                for b in rng.sample(range(n_bins), 2):
                    lo[b] = bkg[b] * (1.0 + 0.5 * (hi[b] / bkg[b] - 1.0))
            name = "shape_%d_%d" % (c, j)
            alphas.append("alpha_" + name)
            mods.append({"type": "histosys", "name": name, "parameter": "alpha_" + name, "interpolation": 0,
                         "constraint_name": "alpha_%s_constraint" % name,
                         "data": {"hi": {"contents": hi}, "lo": {"contents": lo}}})
        axes = [{"name": "x_%d" % c, "min": 0, "max": n_bins, "nbins": n_bins}]
        dists.append({"type": "histfactory_dist", "name": "ch%d" % c, "axes": axes, "samples": [
            {"name": "sig", "data": {"contents": sig}, "modifiers": [{"type": "normfactor", "name": "mu", "parameter": "mu"}]},
            {"name": "bkg", "data": {"contents": bkg}, "modifiers": mods}]})
        data.append({"name": "obs_%d" % c, "type": "binned", "axes": axes,
                     "contents": [float(round((a + b) * rng.uniform(0.9, 1.1))) for a, b in zip(sig, bkg)]})
    dists += [{"type": "gaussian_dist", "name": a + "_constraint", "x": a, "mean": "nom_" + a, "sigma": 1} for a in alphas]
    return json.dumps({
        "metadata": {"hs3_version": "0.2", "packages": [{"name": "binned_sigint_child", "version": "1"}]},
        "distributions": dists, "data": data,
        "domains": [{"name": "nuisance_parameters", "type": "product_domain",
                     "axes": [{"name": a, "min": -5, "max": 5} for a in alphas]},
                    {"name": "poi", "type": "product_domain", "axes": [{"name": "mu", "min": 0, "max": 10}]}],
        "parameter_points": [{"name": "default_values", "parameters": [{"name": "mu", "value": 1.0}]}],
        "likelihoods": [{"name": "L", "distributions": ["ch%d" % c for c in range(n_channels)],
                         "data": [d["name"] for d in data]}],
        "analyses": [{"name": "main", "likelihood": "L", "parameters_of_interest": ["mu"],
                      "domains": ["nuisance_parameters", "poi"]}]})


model = k.HistFactoryModel.from_workspace(workspace())
assert len(model.parameter_names()) == 265
obs = np.asarray(model.expected_data(model.suggested_init(), include_auxdata=False))
datasets = [np.random.default_rng(i).poisson(obs).astype(float).tolist() for i in range(8)]
scan = [0.5, 1.0, 1.5, 2.0, 3.0]
calls = {
    "fit": lambda: k.fit(model),
    "hypotest": lambda: k.hypotest(1.0, model),
    "upper_limit": lambda: k.upper_limit(model),
    "upper_limit root": lambda: k.upper_limit(model, method="root"),
    "upper_limits": lambda: k.upper_limits(model, scan),
    "cls_curve": lambda: k.cls_curve(model, scan),
    "ranking": lambda: k.ranking(model),
    "fit_batch": lambda: k.fit_batch(model, datasets),
}
# 5,000 parameters: a fit's Hessian there (channels' own systematics in its blocks) is 200 MB
# as a dense matrix, far below any cap.
large = k.HistFactoryModel.from_hs3(knotted_channels())
assert len(large.parameter_names()) == 5000
calls["fit 5k"] = lambda: k.fit(large)
rng = random.Random(17)
trials = int(sys.argv[1])
# The heavy calls (a ranking refits every parameter twice over; the knotted 5k fit) are timed
# once and take fewer trials (the ranking half, the 5k fit a quarter at even shares of its
# time): their signals fall in as many kinds of step, and the table stays within minutes on
# two cores.
heavy = {"ranking", "fit 5k"}
any_interrupted = False
for name, call in calls.items():
    # The span is the shorter of two calls after the first: the first also builds what
    # later calls reuse (the pool, the reserve thread), and on a busy machine it ran many times
    # as long, so that every signal fell after the calls' end; one call met by a burst of the
    # machine's other work did the same to most signals (upper_limit root: 6 of 40). A heavy
    # call is timed once after its first: a burst that doubles its time still leaves most
    # signals inside it. A ranking follows six calls on its model, which built what it reuses.
    if name != "ranking":
        call()
    spans = []
    for _ in range(1 if name in heavy else 2):
        t0 = time.monotonic()
        call()
        spans.append(time.monotonic() - t0)
    # The first tenth of a ranking (its nominal fit and the refits of its first parameters)
    # reaches every kind of step.
    span = min(spans) * (0.1 if name == "ranking" else 1.0)
    interrupted = finished = 0
    after = []
    if name == "fit 5k":
        # Tens of seconds a call (its searches across knots and turns): a quarter of the trials
        # at even shares of its time reach each of its stages, as half of them at random
        # moments did when it took seconds.
        shares = max(1, trials // 4)
        delays = [(j + 0.5) / shares * span for j in range(shares)]
    else:
        delays = [rng.uniform(0.0, span) for _ in range(max(1, trials // 2) if name in heavy else trials)]
    for delay in delays:
        stopped, cpu = trial(call, delay)
        interrupted += stopped
        finished += 1 - stopped
        if cpu is not None:
            after.append(cpu)
    print(name.replace(" ", "_"), interrupted, finished, "%.3f" % max(after) if after else "-", flush=True)
    any_interrupted = any_interrupted or interrupted > 0
# The fit of 5,022 parameters in the shape of exported analyses (bench/large_models.py's
# generator: a third of the HistoSys bins and 5 % of the NormSys one-sided, 100 systematics
# in every bin): signals at fixed shares of the time of its minimisation and of the
# uncertainties that follow it, so that every stage of the fit is hit whatever its length.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "bench"))
from large_models import generate_realistic  # noqa: E402
exported = k.HistFactoryModel.from_workspace(json.dumps(generate_realistic(82, 30, 100, 10)))
assert exported.dim() == 5022
est = k.MaximumLikelihoodEstimator()
k.fit(exported)


def shortest(call):
    """The shorter of two calls' times (a burst of the machine's other work stretches one)."""
    spans = []
    for _ in range(2):
        t0 = time.monotonic()
        call()
        spans.append(time.monotonic() - t0)
    return min(spans)


t_min = shortest(lambda: est.fit_minimum(exported))
t_fit = shortest(lambda: k.fit(exported))
offsets = [f * t_min for f in (0.02, 0.15, 0.3, 0.45, 0.6, 0.75, 0.9)]
offsets += [t_min + f * max(t_fit - t_min, 0.0) for f in (0.25, 0.5, 0.75)]
after, interrupted = [], 0
for t in offsets:
    stopped, cpu = trial(lambda: k.fit(exported), t)
    interrupted += stopped
    if cpu is not None:
        after.append(cpu)
print("fit_5k_exported", interrupted, len(offsets) - interrupted, "%.3f" % max(after) if after else "-", flush=True)
any_interrupted = any_interrupted or interrupted > 0
if not any_interrupted:
    sys.exit("no trial was interrupted: the signal did not reach the calls")
k.fit(model)
live = getattr(k._core, "_test_live_call_helpers", None)
print("usable", live() if live is not None else "-", flush=True)
