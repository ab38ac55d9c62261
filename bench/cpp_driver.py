"""Builds the small C++ drivers of the kernel benches (bench/*_bench.cpp) against the static
libraries of a build of the tree. With a git revision, that revision's copies of some
sources are compiled in ahead of the libraries (they take those symbols), so that old and
new code can be timed back to back."""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build_driver(build_dir, name, libs, ninja_target, baseline=None, baseline_sources=(), system_libs=()):
    """bench/<name>.cpp linked with libkr_<lib>.a of build_dir for each of `libs` (and the
    system libraries `system_libs`, e.g. "-lsundials_cvode"); with `baseline`, also
    `baseline_sources` (paths in the tree) as of that revision."""
    exe = os.path.join(build_dir, name + ("_baseline" if baseline else ""))
    archives = [os.path.join(build_dir, f"libkr_{n}.a") for n in libs]
    missing = [a for a in archives if not os.path.exists(a)]
    if missing:
        sys.exit(f"missing {missing}; build with: ninja -C {build_dir} {ninja_target}")
    sources = [os.path.join(ROOT, "bench", name + ".cpp")]
    if baseline:
        tmp = tempfile.mkdtemp(prefix=name + "_")
        for path in baseline_sources:
            text = subprocess.run(["git", "-C", ROOT, "show", f"{baseline}:{path}"], check=True,
                                  capture_output=True, text=True).stdout
            out = os.path.join(tmp, os.path.basename(path))
            with open(out, "w") as f:
                f.write(text)
            sources.append(out)
    cmd = ["g++", "-std=c++23", "-O2", "-ffp-contract=off", "-I", os.path.join(ROOT, "src"),
           "-I", "/usr/include/eigen3", *sources, "-o", exe, *archives, *system_libs, "-ltbb"]
    subprocess.run(cmd, check=True)
    return exe
