"""Ctrl-C while a sampler's result is built: the draws are turned into Python lists with the
interpreter lock held, for seconds on a large run. A child interpreter runs the call with a
thread that prints a tick every 10 ms; the ticks stop while the lock is held, which is how
the test knows the call has reached the building of its result. The signal sent then must
raise KeyboardInterrupt within half a second of the child's CPU time (a loaded machine
stretches the clock, not the work done after the signal), and the child must go on working."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import CAP, CPU, TICKER, Lines

BUDGET = 0.5  # CPU seconds the child may spend after the signal

exec(CPU)
HAVE_PROC = os.path.isdir("/proc/self/task")

# 10^5 draws of 4 chains of 50 parameters (about a gigabyte as Python floats) where memory
# allows, at least 5 x 10^4.
CHILD = """
import korvalis as k
{ticker}
{cpu}
{cap}
model = k.StdNormalModel(50)
call = lambda n, w: k.{sampler}(model, n_chains=4, n_warmup=w, n_samples=n, seed=3)
draws = within_cap(lambda n: call(n, 100), {draws}, 50000)
call(20, 20)
threading.Thread(target=tick, daemon=True).start()
say('go')
t0 = time.monotonic()
try:
    call(draws, 100)
    say('finished')
except KeyboardInterrupt:
    say('interrupted', time.monotonic() - t0, cpu_line())
r = call(20, 20)
say('usable', len(r['posterior']['x0'][0]))
"""


@pytest.mark.parametrize("sampler", ["sample", "sample_mams", "sample_walnuts"])
def test_sigint_while_the_result_is_built(sampler):
    code = textwrap.dedent(CHILD.format(ticker=TICKER, cpu=CPU, cap=CAP, sampler=sampler, draws=100000))
    env = dict(os.environ)
    env.pop("KORVALIS_NUM_THREADS", None)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=env)
    out = Lines(proc)
    try:
        assert out.next_not_tick(120) == ["go"]
        started = time.monotonic()
        # Wait for the ticks to stop: the sampling itself runs without the lock.
        while True:
            words = out.next(0.3)
            if words is None:
                break
            assert words == ["tick"], words
            assert time.monotonic() - started < 120, "the call never held the lock"
        before = cpu_snapshot(proc.pid) if HAVE_PROC else None
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        words = out.next_not_tick(30)
        latency = time.monotonic() - sent
        assert words and words[0] == "interrupted", words
        spent = longest_cpu(before, json.loads(words[2])) if before is not None else latency
        assert spent < BUDGET, (spent, latency)
        assert out.next_not_tick(60) == ["usable", "20"]
        assert proc.wait(60) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
