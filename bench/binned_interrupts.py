"""Ctrl-C inside the long binned calls of a large model: how often the process dies, and how
long the call takes to raise KeyboardInterrupt after SIGINT.

A child process builds the generated workspace of bench/large_models.py (C channels x 20
bins, 40 systematics: 2 C 20 + 42 parameters) and runs the entry again and again; its first
call, untouched, gives the call's time T, and the parent sends SIGINT at a random moment
inside each later call (uniform over the first min(T, --longest) seconds) and reads how long
the call took to stop. A child
that dies (a signal, or no answer within 30 s) counts as a crash and is started again.

    python bench/binned_interrupts.py [--size 4842] [--trials 100] [--calls fit,hypotest,...]
                                      [--threads 0] [--longest 10] [--stacks]
"""
import argparse
import json
import os
import random
import select
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "python"))
from conftest import Lines  # noqa: E402  (a child's lines read without Python's buffering)
from large_models import generate  # noqa: E402

CALLS = {
    "fit": "k.fit(model)",
    "hypotest": "k.hypotest(1.0, model)",
    "upper_limit": "k.upper_limit(model)",
    "upper_limits": "k.upper_limits(model, [0.5, 1.0, 1.5, 2.0])",
    "cls_curve": "k.cls_curve(model, [0.5, 1.0, 1.5, 2.0])",
    "ranking": "k.ranking(model)",
    "fit_batch": "k.fit_batch(model, datasets)",
}

CHILD = r"""
import json, os, sys, time
import numpy as np
import korvalis as k
if int(sys.argv[2]) > 0:
    k.set_threads(int(sys.argv[2]))
model = k.HistFactoryModel.from_workspace(open(sys.argv[1]).read())
obs = np.asarray(model.expected_data(model.suggested_init(), include_auxdata=False))
rng = np.random.default_rng(1)
datasets = [rng.poisson(obs).astype(float).tolist() for _ in range(64)]
call = lambda: {call}
say = lambda *w: os.write(1, (' '.join(map(str, w)) + '\n').encode())
say('ready')
while True:
    # A signal between two calls is caught as well (also one that lands as the loop goes
    # round, outside the inner try): only a dead process is a crash.
    try:
        while True:
            try:
                say('start')
                call()
                say('finished', time.monotonic())
            except KeyboardInterrupt:
                say('interrupted', time.monotonic())
    except KeyboardInterrupt:
        say('interrupted', time.monotonic())
"""


STACKS = False


def spawn(path, call, threads):
    code = CHILD.replace("{call}", CALLS[call])
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    proc = subprocess.Popen([sys.executable, "-c", code, path, str(threads)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    return proc, Lines(proc)


def run(path, call, trials, threads, rng, longest):
    """The call's duration, the crashes (the child killed by a signal, or silent for 30 s,
    with their return codes), the calls that ended before the signal was sent, those that
    ended after it without raising (a signal lost), and the latencies."""
    crashes, latencies, finished, lost = [], [], 0, 0
    proc, lines = spawn(path, call, threads)
    if lines.next(600) != ["ready"]:
        raise SystemExit("%s: the child did not start: %s" % (call, proc.stderr.read().decode()))
    # The first call untouched gives the span the signals are spread over (a call longer
    # than `longest` is stopped there, and its signals spread over that much).
    words = lines.next(30)
    t0 = time.monotonic()
    words = lines.next(longest)
    duration = time.monotonic() - t0
    if not words or words[0] != "finished":
        proc.send_signal(signal.SIGINT)
        words = lines.next(60)
        if not (words and words[0] == "interrupted"):
            raise SystemExit("%s: the first call did not stop: %s" % (call, words))

    def died():
        nonlocal proc, lines
        rc = proc.poll()
        if rc is None:
            if STACKS:  # a silent child: where its threads are
                dump = subprocess.run(["gdb", "-p", str(proc.pid), "-batch", "-ex", "thread apply all bt 30"],
                                      capture_output=True, text=True)
                sys.stderr.write(dump.stdout[-20000:])
            proc.kill()
        proc.wait()
        crashes.append(rc)
        sys.stderr.write("%s: child died (%s): %s\n" % (call, rc, proc.stderr.read().decode()[-1500:]))
        proc, lines = spawn(path, call, threads)
        lines.next(600)  # ready

    done = 0
    while done < trials:
        words = lines.next(300)
        if not words or words[0] != "start":
            died()
            continue
        time.sleep(rng.uniform(0.0, duration))
        sent = time.monotonic()
        try:
            proc.send_signal(signal.SIGINT)
        except ProcessLookupError:
            pass
        delivered = time.monotonic()  # the signal is in the child's queue by now
        done += 1
        words = lines.next(30)
        if words and words[0] == "finished":
            # The call ended before the signal was sent: the next one takes it. One that ended
            # after it without raising, or a next call that ends as well, lost the signal (the
            # child's clock is the parent's).
            ended_before = float(words[1]) < delivered
            words = lines.next(30)
            if words and words[0] == "start":
                words = lines.next(30)
            if words and words[0] in ("interrupted", "finished"):
                if ended_before and words[0] == "interrupted":
                    finished += 1
                else:
                    lost += 1
                continue
        if words and words[0] == "interrupted":
            latencies.append(float(words[1]) - sent)
        else:
            died()
    proc.kill()
    proc.wait()
    return duration, crashes, finished, lost, latencies


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=4842)
    ap.add_argument("--bins", type=int, default=20)
    ap.add_argument("--systematics", type=int, default=40)
    ap.add_argument("--trials", type=int, default=100)
    ap.add_argument("--calls", default=",".join(CALLS))
    ap.add_argument("--threads", type=int, default=0, help="set_threads in the child (0: the default)")
    ap.add_argument("--longest", type=float, default=10.0,
                    help="signals fall within the first this many seconds of a longer call")
    ap.add_argument("--stacks", action="store_true", help="print the threads of a child that stops answering (gdb)")
    args = ap.parse_args()
    global STACKS
    STACKS = args.stacks
    n_channels = max(1, round((args.size - args.systematics - 2) / (2 * args.bins)))
    ws = generate(n_channels, args.bins, args.systematics)
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(ws, f)
    rng = random.Random(11)
    print("load average before: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    print("%d parameters (%d channels x %d bins, %d systematics), %d SIGINTs per call" %
          (2 * n_channels * args.bins + args.systematics + 2, n_channels, args.bins, args.systematics, args.trials))
    print("%-13s %9s %8s %9s %6s %9s %9s %9s" % ("call", "call [s]", "crashes", "finished", "lost", "median", "p95",
                                                "max"))
    try:
        for call in args.calls.split(","):
            duration, crashes, finished, lost, lat = run(f.name, call, args.trials, args.threads, rng, args.longest)
            lat.sort()
            pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] if lat else float("nan")
            print("%-13s %9.3f %8d %9d %6d %9.3f %9.3f %9.3f  %s" % (
                call, duration, len(crashes), finished, lost, pick(0.5), pick(0.95), lat[-1] if lat else float("nan"),
                "return codes %s" % crashes if crashes else ""), flush=True)
    finally:
        os.unlink(f.name)


if __name__ == "__main__":
    main()
