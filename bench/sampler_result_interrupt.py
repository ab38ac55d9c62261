"""Ctrl-C while a sampler's result is built, at a size where building takes seconds: 4 chains
of N draws (default 400,000) of a 50-D standard normal. A child interpreter runs the call with
a thread that prints a tick every 10 ms (the test's child); once the ticks stop (the draws are being made Python
objects under the interpreter lock) it is sent SIGINT, a little later each round. Printed per
sampler and round: the wall-clock latency to the KeyboardInterrupt, the most CPU time one
thread of the child ran after the signal (the figure tests/python/sampling/
test_interrupt_result.py bounds at a quarter of this size) and the whole process's.

    python bench/sampler_result_interrupt.py [--draws 400000] [--repeat 4] [sampler ...]

The wall-clock figures mean something only on an idle machine: the load average is printed.
"""
import argparse
import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

sys.path[:0] = [str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python" / sub) for sub in ("sampling", "")]
from conftest import CPU, TICKER, Lines  # noqa: E402
from test_interrupt_result import CHILD  # noqa: E402

exec(CPU)

def one(sampler, draws, delay):
    code = textwrap.dedent(CHILD.format(ticker=TICKER, cpu=CPU, sampler=sampler, draws=draws))
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = Lines(proc)
    try:
        assert out.next_not_tick(300) == ["go"]
        while out.next(0.3) is not None:
            pass
        time.sleep(delay)
        before = cpu_snapshot(proc.pid)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        words = out.next_not_tick(120)
        latency = time.monotonic() - sent
        if not words or words[0] != "interrupted":
            return None
        after = json.loads(words[2])
        return latency, longest_cpu(before, after), after["total"] - before["total"]
    finally:
        proc.kill()
        proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--draws", type=int, default=400_000)
    ap.add_argument("--repeat", type=int, default=4)
    ap.add_argument("samplers", nargs="*", default=["sample", "sample_mams", "sample_walnuts"])
    args = ap.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} logical processors; 4 chains x {args.draws} "
          f"draws x 50 parameters")
    for sampler in args.samplers:
        for r in range(args.repeat):
            got = one(sampler, args.draws, 0.05 * r)
            if got is None:
                print(f"  {sampler:15s} round {r}: the call ended before the signal")
                continue
            latency, longest, total = got
            print(f"  {sampler:15s} round {r}: latency {latency:.3f} s, longest thread {longest:.3f} s CPU, "
                  f"process {total:.3f} s CPU")


if __name__ == "__main__":
    main()
