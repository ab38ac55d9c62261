"""Linear model speed: one value and gradient (nll_grad_prepared) and one value (nll) on
one thread, on bench/mams.py's Gaussians (dense diagonal 100 x 100 and 1000 x 1000 designs)
and on dense random designs. The C++ driver bench/linear_grad_bench.cpp links the static
libraries of a build of the tree (ninja -C build/dev kr_models); times are the best of
repeated calls.

    python bench/linear_grad.py [--build-dir build/dev] [--seconds 1.0] [--baseline REV]

--baseline REV also times the model of git revision REV (its linear.cpp compiled into a
second driver), back to back with the tree's.
"""
import argparse
import json
import os
import subprocess

import cpp_driver

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBS = ("models", "compute", "ad", "ode", "core", "platform")
MODEL_SOURCES = ("src/models/regression/linear.cpp",)


def build_driver(build_dir, baseline=None):
    return cpp_driver.build_driver(build_dir, "linear_grad_bench", LIBS, "kr_models", baseline, MODEL_SOURCES)



def run_driver(exe, seconds):
    out = subprocess.run([exe, str(seconds)], check=True, capture_output=True, text=True).stdout
    return {r["design"]: r for r in map(json.loads, out.strip().splitlines())}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "dev"))
    ap.add_argument("--seconds", type=float, default=1.0)
    ap.add_argument("--baseline", default=None)
    args = ap.parse_args()
    rows = {"tree": run_driver(build_driver(args.build_dir), args.seconds)}
    if args.baseline:
        rows[args.baseline] = run_driver(build_driver(args.build_dir, args.baseline), args.seconds)
    print(f"{'design':26s} {'build':10s} {'value+grad us':>14s} {'value us':>10s}")
    for design in rows["tree"]:
        for label, r in rows.items():
            print(f"{design:26s} {label:10s} {r[design]['value_grad_us']:14.3f} {r[design]['value_us']:10.3f}")


if __name__ == "__main__":
    main()
