"""Ctrl-C never crashes a long binned call: a child runs each call again and again on a model
of 265 parameters (the size from which fits hold their Hessian in block form), and a test
build raises SIGINT inside each call at a random moment of its own time, so that the cancel
falls anywhere in the work (a signal from outside is seen only every tenth of a second).
Every call must end in KeyboardInterrupt or its result, and the child must go on working.
How fast each call answers is measured by bench/binned_interrupts.py."""

import subprocess
import sys
import textwrap

import pytest

CHILD = r"""
import json, random, time
import numpy as np
import korvalis as k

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
for name, call in calls.items():
    t0 = time.monotonic()
    call()
    # The first third of a ranking (its first refits) is enough to reach every kind of step.
    span = (time.monotonic() - t0) * (0.3 if name == "ranking" else 1.0)
    interrupted = finished = 0
    for _ in range({trials}):
        k._core._test_sigint_after(rng.uniform(0.0, span))
        try:
            call()
            finished += 1
        except KeyboardInterrupt:
            interrupted += 1
    print(name.replace(" ", "_"), interrupted, finished, flush=True)
k.fit(model)
print("usable", k._core._test_live_call_helpers(), flush=True)
"""


def test_sigint_at_random_moments_never_crashes(hooks):
    trials = 40
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD).replace("{trials}", str(trials))],
                          capture_output=True, text=True, timeout=600)
    # A crash ends the child on a signal (negative return code) part way through the table.
    assert proc.returncode == 0, (proc.returncode, proc.stdout, proc.stderr[-3000:])
    lines = [line.split() for line in proc.stdout.splitlines()]
    counts = {words[0]: (int(words[1]), int(words[2])) for words in lines[:-1]}
    assert sorted(counts) == sorted(["fit", "hypotest", "upper_limit", "upper_limit_root", "upper_limits",
                                     "cls_curve", "ranking", "fit_batch"])
    for name, (interrupted, finished) in counts.items():
        assert interrupted + finished == trials
        # The signals fell inside the calls (on a busy machine some calls end early).
        assert interrupted >= trials // 4, (name, interrupted, finished)
    assert lines[-1] == ["usable", "0"]
