#!/usr/bin/env python3
"""Checks that the libraries under src/ include only their own floor and the floors below.

The floors, bottom first (a library may include headers of its own floor and of lower
floors, never of a higher one; within a floor the libraries must not include each other
in a cycle):

    ground      core, ad, compute, prob, platform
    numerics    optimize, ode
    models      models
    formats     root, translate, unbinned
    estimators  inference, sampling
    families    pharma, timeseries, econometrics, churn, applied, combination, design
    plots       viz, viz_render

A top-level folder of src/ that is not listed fails the check, so a new family is placed on
its floor here when it lands. Prints every offending #include and exits 1 when there is one.
"""
import pathlib
import re
import sys

FLOORS = [
    ("ground", ["core", "ad", "compute", "prob", "platform"]),
    ("numerics", ["optimize", "ode"]),
    ("models", ["models"]),
    ("formats", ["root", "translate", "unbinned"]),
    ("estimators", ["inference", "sampling"]),
    ("families", ["pharma", "timeseries", "econometrics", "churn", "applied", "combination", "design"]),
    ("plots", ["viz", "viz_render"]),
]
LEVEL = {lib: i for i, (_, libs) in enumerate(FLOORS) for lib in libs}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/')


def main() -> int:
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    problems = []
    edges: dict[str, set[str]] = {}
    for lib_dir in sorted(p for p in src.iterdir() if p.is_dir()):
        lib = lib_dir.name
        if lib not in LEVEL:
            problems.append(f"src/{lib}: not on any floor (add it to scripts/check_floors.py)")
            continue
        for path in sorted(lib_dir.rglob("*")):
            if path.suffix not in (".hpp", ".cpp", ".inc", ".h"):
                continue
            for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m or m.group(1) not in LEVEL or m.group(1) == lib:
                    continue
                target = m.group(1)
                where = f"{path.relative_to(src.parent)}:{n}"
                if LEVEL[target] > LEVEL[lib]:
                    problems.append(f"{where}: {lib} ({FLOORS[LEVEL[lib]][0]}) includes {target} "
                                    f"({FLOORS[LEVEL[target]][0]}): {line.strip()}")
                else:
                    edges.setdefault(lib, set()).add(target)

    # Cycles between libraries (possible only within one floor).
    state: dict[str, int] = {}
    stack: list[str] = []

    def visit(lib: str) -> None:
        state[lib] = 1
        stack.append(lib)
        for nxt in sorted(edges.get(lib, ())):
            if state.get(nxt) == 1:
                cycle = stack[stack.index(nxt):] + [nxt]
                problems.append("include cycle between libraries: " + " -> ".join(cycle))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[lib] = 2

    for lib in sorted(edges):
        if lib not in state:
            visit(lib)

    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) break the floors")
        return 1
    print("includes follow the floors")
    return 0


if __name__ == "__main__":
    sys.exit(main())
