"""Ctrl-C never crashes a long binned call: a child runs each call again and again on a model
of 265 parameters (the size from which fits hold their Hessian in block form), and the fit on
a knotted model of 5,000 parameters whose channels have systematics of their own, and a test
build raises SIGINT inside each call at a random moment of its own time, so that the cancel
falls anywhere in the work (a signal from outside is seen only every tenth of a second); the
fit on 5,022 parameters with the one-sidedness of exported analyses is signalled at shares of
its minimisation's and its uncertainties' times, so that each of its stages is hit.
Every call must end in KeyboardInterrupt or its result, and the child must go on working; the
large fit answers within half a second of CPU time in whichever stage the signal falls (the
CPU a thread runs after the signal: a loaded machine stretches the clock, not that). How fast
each call answers on the clock is measured by bench/binned_interrupts.py."""

import pathlib
import subprocess
import sys

import pytest

CHILD = pathlib.Path(__file__).with_name("binned_sigint_child.py")


def test_sigint_at_random_moments_never_crashes(hooks):
    trials = 40
    # The timeout guards against a hang only: on two cores the table takes several times its
    # four minutes on fifteen.
    proc = subprocess.run([sys.executable, str(CHILD), str(trials)], capture_output=True, text=True, timeout=1500)
    # A crash ends the child on a signal (negative return code) part way through the table.
    assert proc.returncode == 0, (proc.returncode, proc.stdout, proc.stderr[-3000:])
    lines = [line.split() for line in proc.stdout.splitlines()]
    counts = {words[0]: (int(words[1]), int(words[2])) for words in lines[:-1]}
    assert sorted(counts) == sorted(["fit", "hypotest", "upper_limit", "upper_limit_root", "upper_limits",
                                     "cls_curve", "ranking", "fit_batch", "fit_5k", "fit_5k_exported"])
    after = {words[0]: words[3] for words in lines[:-1]}
    for name in ("fit_5k", "fit_5k_exported"):
        assert after[name] == "-" or float(after[name]) < 0.5, after
    # Ten signals at shares of the stages of the exported-shape fit: seven in its minimisation,
    # three in its uncertainties. A call that runs faster than the two it was timed on ends
    # before the latest of them (on a busy machine 4 of 10 did).
    interrupted, finished = counts.pop("fit_5k_exported")
    assert interrupted + finished == 10 and interrupted >= 5, (interrupted, finished)
    # The knotted 5k fit: a quarter of the trials at even shares of its time.
    interrupted, finished = counts.pop("fit_5k")
    assert interrupted + finished == trials // 4 and interrupted >= trials // 8, (interrupted, finished)
    for name, (interrupted, finished) in counts.items():
        # The ranking, seconds a call, takes half the trials.
        assert interrupted + finished == (trials // 2 if name == "ranking" else trials)
        # The signals fell inside the calls (on a busy machine some calls end early).
        assert interrupted >= trials // 4, (name, interrupted, finished)
    assert lines[-1] == ["usable", "0"]
