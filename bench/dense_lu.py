"""One factorisation of the stiff method's dense iteration matrix (lsoda's BDF mode): SUNDIALS'
own dense LU against ours (blocked, looking for Ctrl-C, the same bits), at 2000 and 4000
states by default, on one thread; --diagonal: a diagonal Jacobian instead (every update
skipped, O(n^2) work), as the 16384 stiff states of the interrupt table give. The C++ driver bench/dense_lu_bench.cpp links the static
libraries of a build of the tree; each time is the best of --rounds interleaved calls.
Also printed: the longest matrix operation CVODE runs around a factorisation (clear, copy,
I - gamma J), none of which looks for a cancel.

    python bench/dense_lu.py [--build-dir build/test] [--rounds 2] [--diagonal] [N ...]
"""
import argparse
import json
import os
import subprocess

import cpp_driver

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUNDIALS = ("-lsundials_sunlinsoldense", "-lsundials_sunmatrixdense", "-lsundials_nvecserial", "-lsundials_cvode")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "test"))
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--diagonal", action="store_true")
    ap.add_argument("sizes", nargs="*", type=int, default=[2000, 4000])
    args = ap.parse_args()
    exe = cpp_driver.build_driver(args.build_dir, "dense_lu_bench", ("ode", "compute", "core", "platform"), "kr_ode",
                                  system_libs=SUNDIALS)
    print("%6s %12s %12s %8s %10s %14s" % ("n", "sundials s", "ours s", "ratio", "same bits", "matrix op s"))
    for n in args.sizes:
        out = subprocess.run([exe, str(args.rounds), "diagonal" if args.diagonal else "dense", str(n)], check=True, capture_output=True, text=True).stdout
        r = json.loads(out)
        print("%6d %12.3f %12.3f %8.1f %10s %14.3f" % (r["n"], r["sundials_s"], r["ours_s"],
                                                      r["sundials_s"] / r["ours_s"], r["same_bits"], r["matrix_op_s"]),
              flush=True)


if __name__ == "__main__":
    main()
