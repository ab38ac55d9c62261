"""MAMS kernel speed: one transition of 16 leapfrog steps, korvalis (C++ driver
bench/mams_kernel_bench.cpp, one thread) vs BlackJAX's adjusted_mclmc kernel with the
isokinetic velocity Verlet (jit, lax.scan over transitions, x64, CPU, one thread), on the
100-D and 1000-D standard normals and a 100-D logistic regression (1000 rows), L = sqrt(d),
eps = L / 16. Also the kernel's own cost beside the gradients it evaluates (transition
minus the posterior evaluations it made, timed at the same points), and the floor of that
cost: the sums the velocity updates form one after the other, each over the coordinates in
index order (see the driver). Our times are the best of repeated runs.

    python bench/mams_kernel.py [--build-dir build/dev] [--seconds 1.0] [--baseline REV]

--baseline REV also times the transition and velocity kernels of git revision REV (their
two source files compiled into a second driver), back to back with the tree's.
Needs jax and blackjax (pip install blackjax); the C++ driver links the static libraries of
a build of the tree (ninja -C build/dev kr_sampling).
"""
import argparse
import json
import os
import subprocess

import cpp_driver
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("MKL_NUM_THREADS", "1")
os.environ.setdefault("KORVALIS_NUM_THREADS", "1")
os.environ["XLA_FLAGS"] = (os.environ.get("XLA_FLAGS", "") +
                           " --xla_cpu_multi_thread_eigen=false intra_op_parallelism_threads=1").strip()

import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBS = ("sampling", "models", "prob", "compute", "ad", "core", "platform")


KERNEL_SOURCES = ("src/sampling/mams/transition.cpp", "src/sampling/mams/kernels.cpp")


def build_driver(build_dir, baseline=None):
    """The driver on the tree's libraries; with `baseline`, the transition and kernel
    sources of that git revision compiled in ahead of them (they take those symbols)."""
    return cpp_driver.build_driver(build_dir, "mams_kernel_bench", LIBS, "kr_sampling", baseline, KERNEL_SOURCES)



def run_driver(exe, seconds):
    out = subprocess.run([exe, str(seconds)], check=True, capture_output=True, text=True).stdout
    return {r["target"]: r for r in map(json.loads, out.strip().splitlines())}


def blackjax_per_transition(logdensity, d, l, n_transitions=2000):
    import jax
    import jax.numpy as jnp
    import blackjax
    jax.config.update("jax_enable_x64", True)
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
    best = float("inf")
    for rep in range(3):  # best of three, as our side takes the best of its runs
        t0 = time.perf_counter()
        out = run(out[0], jax.random.PRNGKey(1 + rep))
        jax.block_until_ready(out)
        best = min(best, time.perf_counter() - t0)
    return best / n_transitions


def logistic_data():
    rng = np.random.default_rng(7)
    x = rng.normal(size=(1000, 99))
    y = (rng.uniform(size=1000) < 1 / (1 + np.exp(-(x @ np.full(99, 0.1))))).astype(float)
    return x, y


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "dev"))
    ap.add_argument("--seconds", type=float, default=1.0)
    ap.add_argument("--baseline", default=None, help="git revision whose kernels to time as well")
    args = ap.parse_args()
    print(f"load average {os.getloadavg()[0]:.2f}")
    exe = build_driver(args.build_dir)
    base = None
    if args.baseline:
        base_exe = build_driver(args.build_dir, args.baseline)
        base = run_driver(base_exe, args.seconds)
    ours = run_driver(exe, args.seconds)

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
        "std_normal_100": (lambda q: -0.5 * jnp.sum(q * q), 100, 10.0),
        "std_normal_1000": (lambda q: -0.5 * jnp.sum(q * q), 1000, float(np.sqrt(1000.0))),
        "logistic_100": (logistic, 100, 10.0),
    }

    def kernel_us(o):
        return (o["transition"] - o["steps"] * o["gradient"]) * 1e6

    print(f"{'target':16s} {'korvalis us':>11s} {'blackjax us':>11s} {'speed-up':>8s} {'steps':>6s} "
          f"{'accept':>6s} {'grad us':>8s} {'kernel us':>9s} {'share':>6s} {'sum floor us':>12s}"
          + (f" {'base us':>8s} {'base kernel':>11s}" if base else ""))
    for name, (logdensity, d, l) in targets.items():
        bj = blackjax_per_transition(logdensity, d, l)
        o = ours[name]
        line = (f"{name:16s} {o['transition'] * 1e6:11.2f} {bj * 1e6:11.2f} {bj / o['transition']:8.2f} "
                f"{o['steps']:6.2f} {o['accept']:6.2f} {o['gradient'] * 1e6:8.2f} {kernel_us(o):9.2f} "
                f"{kernel_us(o) / (o['transition'] * 1e6):6.1%} {o['sums'] * 1e6:12.2f}")
        if base:
            b = base[name]
            line += f" {b['transition'] * 1e6:8.2f} {kernel_us(b):11.2f}"
        print(line)


if __name__ == "__main__":
    main()
