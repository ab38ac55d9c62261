"""The child of test_binned_interrupts.py (and of the sanitizer step, fuzz/hostile_asan.sh):
runs each long binned call again and again on a model of 265 parameters with SIGINT at a
random moment of the call's own time; prints per call the count of calls interrupted and
finished, then whether the module is still usable.

    python binned_sigint_child.py TRIALS"""
import hashlib  # noqa: F401  (before the module: see the hostile harness's serve())
import json, os, random, signal, sys, threading, time
import numpy as np
import korvalis as k

# A test build raises SIGINT itself at the moment asked, so that the cancel falls anywhere
# in the work; any other build (the sanitizer's) gets it from a timer thread, seen at the
# next tenth of a second of the call's wait.
sigint_after = getattr(k._core, "_test_sigint_after", None)
# Started in the background by a shell without job control, the process inherits an ignored
# SIGINT: no trial would be interrupted, and the step would pass without testing anything.
signal.signal(signal.SIGINT, signal.default_int_handler)


def trial(call, t):
    """1 when the call ended in KeyboardInterrupt, 0 when it returned its result."""
    if sigint_after is not None:
        sigint_after(t)
        try:
            call()
            return 0
        except KeyboardInterrupt:
            return 1
    timer = threading.Timer(t, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        try:
            call()
            return 0
        except KeyboardInterrupt:
            return 1
        finally:
            timer.cancel()
            timer.join()
    except KeyboardInterrupt:  # the signal came as the call returned
        return 0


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
rng = random.Random(17)
any_interrupted = False
for name, call in calls.items():
    # The span is the shorter of two calls after the first: the first also builds what
    # later calls reuse (the pool, the reserve thread), and on a busy machine it ran many times
    # as long, so that every signal fell after the calls' end; one call met by a burst of the
    # machine's other work did the same to most signals (upper_limit root: 6 of 40).
    call()
    spans = []
    for _ in range(2):
        t0 = time.monotonic()
        call()
        spans.append(time.monotonic() - t0)
    # The first third of a ranking (its first refits) is enough to reach every kind of step.
    span = min(spans) * (0.3 if name == "ranking" else 1.0)
    interrupted = finished = 0
    for _ in range(int(sys.argv[1])):
        stopped = trial(call, rng.uniform(0.0, span))
        interrupted += stopped
        finished += 1 - stopped
    print(name.replace(" ", "_"), interrupted, finished, flush=True)
    any_interrupted = any_interrupted or interrupted > 0
if not any_interrupted:
    sys.exit("no trial was interrupted: the signal did not reach the calls")
k.fit(model)
live = getattr(k._core, "_test_live_call_helpers", None)
print("usable", live() if live is not None else "-", flush=True)
