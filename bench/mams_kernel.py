"""MAMS kernel speed: one transition of 16 leapfrog steps, korvalis (C++ driver
bench/mams_kernel_bench.cpp, one thread) vs BlackJAX's adjusted_mclmc kernel with the
isokinetic velocity Verlet (jit, lax.scan over transitions, x64, CPU), on the 100-D and
1000-D standard normals and a 100-D logistic regression (1000 rows). Also the kernel's own
cost beside the 16 gradients it needs, at d = 1000.

    python bench/mams_kernel.py [--build-dir build/dev] [--seconds 1.0]

Needs jax and blackjax (pip install blackjax); the C++ driver links the static libraries of
a build of the tree (ninja -C build/dev kr_sampling).
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBS = ("sampling", "models", "prob", "compute", "ad", "core", "platform")


def build_driver(build_dir):
    exe = os.path.join(build_dir, "mams_kernel_bench")
    libs = [os.path.join(build_dir, f"libkr_{n}.a") for n in LIBS]
    missing = [lib for lib in libs if not os.path.exists(lib)]
    if missing:
        sys.exit(f"missing {missing}; build with: ninja -C {build_dir} kr_sampling")
    src = os.path.join(ROOT, "bench", "mams_kernel_bench.cpp")
    cmd = ["g++", "-std=c++23", "-O2", "-ffp-contract=off", "-I", os.path.join(ROOT, "src"),
           "-I", "/usr/include/eigen3", src, "-o", exe, *libs, "-ltbb"]
    subprocess.run(cmd, check=True)
    return exe


def blackjax_per_transition(logdensity, d, n_transitions=2000):
    import jax
    import jax.numpy as jnp
    import blackjax
    jax.config.update("jax_enable_x64", True)
    l = float(np.sqrt(d))
    eps = l / 16.0
    kernel = blackjax.mcmc.adjusted_mclmc.build_kernel(integrator=blackjax.mcmc.integrators.isokinetic_velocity_verlet)
    state = blackjax.mcmc.adjusted_mclmc.init(jnp.full(d, 0.1, dtype=jnp.float64), logdensity)

    def step(s, key):
        s, info = kernel(key, s, logdensity, eps, (16,), 1.0, l / (16 * eps))
        return s, info.acceptance_rate

    @jax.jit
    def run(s, key):
        keys = jax.random.split(key, n_transitions)
        return jax.lax.scan(step, s, keys)

    out = run(state, jax.random.PRNGKey(0))
    jax.block_until_ready(out)
    t0 = time.perf_counter()
    out = run(out[0], jax.random.PRNGKey(1))
    jax.block_until_ready(out)
    return (time.perf_counter() - t0) / n_transitions


def logistic_data():
    rng = np.random.default_rng(7)
    x = rng.normal(size=(1000, 99))
    y = (rng.uniform(size=1000) < 1 / (1 + np.exp(-(x @ np.full(99, 0.1))))).astype(float)
    return x, y


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "dev"))
    ap.add_argument("--seconds", type=float, default=1.0)
    args = ap.parse_args()
    exe = build_driver(args.build_dir)
    out = subprocess.run([exe, str(args.seconds)], check=True, capture_output=True, text=True).stdout
    ours = {r["target"]: r for r in map(json.loads, out.strip().splitlines())}

    import jax
    import jax.numpy as jnp
    jax.config.update("jax_enable_x64", True)
    x, y = logistic_data()
    xd = jnp.asarray(np.column_stack([np.ones(1000), x]))
    yd = jnp.asarray(y)

    def logistic(beta):
        eta = xd @ beta
        return jnp.sum(yd * eta - jnp.logaddexp(0.0, eta))

    targets = {
        "std_normal_100": (lambda q: -0.5 * jnp.sum(q * q), 100),
        "std_normal_1000": (lambda q: -0.5 * jnp.sum(q * q), 1000),
        "logistic_100": (logistic, 100),
    }
    print(f"{'target':18s} {'korvalis us':>12s} {'blackjax us':>12s} {'speed-up':>9s} {'kernel share':>13s}")
    for name, (logdensity, d) in targets.items():
        bj = blackjax_per_transition(logdensity, d)
        o = ours[name]
        share = (o["transition"] - 16 * o["gradient"]) / o["transition"]
        print(f"{name:18s} {o['transition'] * 1e6:12.2f} {bj * 1e6:12.2f} {bj / o['transition']:9.2f} {share:13.1%}")


if __name__ == "__main__":
    main()
