"""Long run of the hostile-input harness (tests/python/hostile) over every callable of the
installed korvalis._core: every fault is collected instead of stopping at the first, and the
run ends with a table per callable (fault family, count, one drawn call).

    python scripts/hostile.py                      # 200 examples per callable
    python scripts/hostile.py --examples 1000 --only nlme_ --json faults.json
    python scripts/hostile.py --random --shard 2/4   # the second of four runs side by side
    python scripts/hostile.py --seed 7               # another fixed set of draws
"""
import argparse
import collections
import json
import pathlib
import sys
import time
import zlib

HERE = pathlib.Path(__file__).resolve().parents[1] / "tests" / "python" / "hostile"
sys.path.insert(0, str(HERE))

from hypothesis import HealthCheck, Phase, given, seed, settings  # noqa: E402

import hostile_engine as engine  # noqa: E402
from hostile_draw import call_arguments, huge_bound_calls, sound_arguments  # noqa: E402
from hostile_known import KNOWN_FAILURES  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--examples", type=int, default=200)
    ap.add_argument("--only", default="", help="run only callables whose name contains this text")
    ap.add_argument("--random", action="store_true", help="new draws each run instead of the fixed ones")
    ap.add_argument("--seed", type=int, help="fixed draws other than the default ones (seeded by this and the callable's name)")
    ap.add_argument("--json", help="write every fault found to this file")
    ap.add_argument("--shard", default="1/1", metavar="K/N",
                    help="run only the K-th of N equal shares of the callables (for runs side by side)")
    ap.add_argument("--sound", action="store_true",
                    help="only make each callable's all-sound call and print the ones that return no result "
                         "(the calls whose draws start from a refused baseline)")
    opts = ap.parse_args()

    server = engine.Server()
    faults = collections.defaultdict(list)  # callable -> [(family, text, call)]
    t0 = time.monotonic()
    k, n = (int(v) for v in opts.shard.split("/"))
    if not 1 <= k <= n:
        ap.error("--shard K/N needs 1 <= K <= N")
    targets = [t for t in engine.targets() if opts.only in t.name][k - 1::n]
    if opts.sound:
        refused = 0
        for target in targets:
            outcome = server.call(target, *sound_arguments(target))
            if outcome[0] != "result":
                refused += 1
                print("%-60s %s" % (target.name, str(outcome)[:300]))
        server.close()
        print("%d of %d sound calls return no result" % (refused, len(targets)))
        return 0
    for i, target in enumerate(targets):
        def record(args, kwargs):
            outcome = server.call(target, args, kwargs)
            bad = engine.fault(outcome, target, args, kwargs)
            if bad is not None:
                faults[target.name].append((bad[0], bad[1], "%s(*%r, **%r)" % (target.name, args, kwargs)))
            return outcome

        sound = sound_arguments(target)
        first = record(*sound)
        again = engine.repeat_fault(first, server.call(target, *sound), target) if first[0] == "result" else None
        if again is not None:
            faults[target.name].append(again + ("%s(*%r, **%r)" % ((target.name,) + sound),))
        for drawn in huge_bound_calls(target):
            record(*drawn)
        if target.params:
            @settings(max_examples=opts.examples, derandomize=not opts.random, database=None, deadline=None,
                      phases=[Phase.generate], suppress_health_check=list(HealthCheck))
            @given(call_arguments(target))
            def run(drawn):
                record(*drawn)

            if opts.seed is not None:
                run = seed(zlib.crc32(("%d:%s" % (opts.seed, target.name)).encode()))(run)
            run()
        found = collections.Counter(f[0] for f in faults.get(target.name, []))
        print("[%3d/%d %6.0f s] %-70s %s" % (i + 1, len(targets), time.monotonic() - t0, target.name,
                                            dict(found) or "ok"), flush=True)
    server.close()

    print("\nfaults per callable (family: count; first drawn call)")
    by_family = collections.Counter()
    for name in sorted(faults):
        seen = collections.OrderedDict()
        for family, text, call in faults[name]:
            seen.setdefault(family, [0, text, call])[0] += 1
        for family, (n, text, call) in seen.items():
            by_family[family] += 1
            known = " [known]" if name in KNOWN_FAILURES else ""
            print("  %s%s  %s x%d: %s\n      %s" % (name, known, family, n, text[:200], call[:400]))
    print("\ncallables with a fault, per family of fault:", dict(by_family))
    print("callables run: %d, with a fault: %d, %.0f s" % (len(targets), len(faults), time.monotonic() - t0))
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(faults, f, indent=1)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
