"""Ctrl-C latency of every long call, on the clock: the time from SIGINT to the
KeyboardInterrupt in the caller's code should stay under half a second on an idle machine.

Each entry of the interrupt table (tests/python/core/test_interrupt.py) runs in a child
interpreter, which is sent SIGINT 0.6 s into its long call. Printed per entry: the wall-clock
latency and the most CPU time one thread of the child ran after the signal (the figure the
tests bound, as it does not grow with the machine's load), the worst of --repeat runs.

    python bench/interrupts.py [--repeat 2] [--budget 0.5] [-k SUBSTRING ...]

Exits 1 when an entry's wall-clock latency is over the budget. The figures mean something
only on an idle machine: the load average is printed first.
"""
import argparse
import os
import pathlib
import sys

sys.path[:0] = [str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python" / sub) for sub in ("core", "")]
import test_interrupt as table  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--budget", type=float, default=0.5)
    ap.add_argument("-k", action="append", default=[], help="only entries whose name holds this text")
    args = ap.parse_args()
    names = [n for n in sorted(table.CASES) if not args.k or any(k in n for k in args.k)]
    load = os.getloadavg()[0]
    print("load average %.1f on %d cores%s" % (load, os.cpu_count(),
                                               "  (not idle: wall-clock figures are stretched)"
                                               if load > 0.5 * os.cpu_count() else ""))
    print("%-55s %8s %8s" % ("entry", "wall s", "cpu s"))
    over = []
    for name in names:
        try:
            runs = [table.interrupt_latency(*table.CASES[name], 30) for _ in range(args.repeat)]
        except AssertionError as e:  # the child did not answer as the tests want
            print("%-55s  failed: %s" % (name, str(e).splitlines()[0][:60]), flush=True)
            over.append(name)
            continue
        wall = max(r[1] for r in runs)
        cpu = max(r[0] for r in runs)
        print("%-55s %8.3f %8.3f%s" % (name, wall, cpu, "  OVER" if wall > args.budget else ""), flush=True)
        if wall > args.budget:
            over.append(name)
    print("%d of %d entries answered within %.2f s" % (len(names) - len(over), len(names), args.budget))
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
