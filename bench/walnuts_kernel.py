"""WALNUTS kernel speed: time per micro (leapfrog) step inside WALNUTS transitions, korvalis
(C++ driver bench/walnuts_kernel_bench.cpp, one thread, a chain of transitions, halving
limits A = 0 and A = 4) vs BlackJAX's `nuts` kernel per leapfrog step at the same step
size and unit metric (jit, lax.scan over transitions, x64, CPU), on the 100-D standard
normal and a 100-D logistic regression (1000 rows). Also the micro step's cost beside the
model's gradient alone (goal: at most 1.1 x), twice: beside the gradient at one fixed point
repeated ("vs gradient") and beside the gradient over positions the chain drew ("vs grad@draws";
a model whose branches follow the data, as the logistic's do, runs faster on a point it has
just seen). Both sides run on one thread: XLA's CPU
client and any BLAS/OpenMP pool are held to one thread before JAX loads.

Every figure is the fastest of --rounds timed rounds, and the rounds of the two sides take
turns (korvalis first in even rounds, BlackJAX first in odd ones), so a change of the
machine's load during the run weighs on both alike. A korvalis round repeats the same chain
segment, the two halving limits in alternating order (the driver's comment says how); a
BlackJAX round runs the compiled chain again on a fresh key.

    python bench/walnuts_kernel.py [--build-dir build/dev] [--seconds 1.0] [--rounds 5]

Needs jax and blackjax; the C++ driver links the static libraries of a build of the tree
(ninja -C build/dev kr_sampling).
"""
import argparse
import json
import os
import subprocess

import cpp_driver
import time

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"
os.environ["XLA_FLAGS"] = (os.environ.get("XLA_FLAGS", "") +
                           " --xla_cpu_multi_thread_eigen=false").strip()

import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBS = ("sampling", "inference", "optimize", "models", "prob", "compute", "ad", "core", "platform")


def build_driver(build_dir):
    return cpp_driver.build_driver(build_dir, "walnuts_kernel_bench", LIBS, "kr_sampling")



def blackjax_rounds(logdensity, d, eps, n_transitions=2000):
    """A function timing one BlackJAX round: seconds per leapfrog step of a chain of
    n_transitions NUTS transitions (compiled, and settled into the typical set, here)."""
    import jax
    import jax.numpy as jnp
    import blackjax
    jax.config.update("jax_enable_x64", True)
    nuts = blackjax.nuts(logdensity, step_size=eps, inverse_mass_matrix=jnp.ones(d))
    state = nuts.init(jnp.full(d, 0.1, dtype=jnp.float64))

    def step(s, key):
        s, info = nuts.step(key, s)
        return s, info.num_integration_steps

    @jax.jit
    def run(s, key):
        keys = jax.random.split(key, n_transitions)
        return jax.lax.scan(step, s, keys)

    out = run(state, jax.random.PRNGKey(0))  # compiles; settles into the typical set
    jax.block_until_ready(out)
    settled = out[0]

    def one_round(r):
        t0 = time.perf_counter()
        timed = run(settled, jax.random.PRNGKey(1 + r))
        jax.block_until_ready(timed)
        return (time.perf_counter() - t0) / float(np.sum(timed[1]))

    return one_round


def korvalis_round(exe, seconds, r, counts):
    """One korvalis round of the driver: round index r sets which halving limit runs first;
    `counts` (empty in the first round) the transitions each chain times."""
    out = subprocess.run([exe, str(seconds), "", "1", str(r), counts], check=True, capture_output=True,
                         text=True).stdout
    return [json.loads(line) for line in out.strip().splitlines()]


def logistic_data():
    # The same fixed data as the C++ driver draws is not reproducible in numpy; the speed
    # per leapfrog step depends only on the shapes.
    rng = np.random.default_rng(7)
    x = rng.normal(size=(1000, 99))
    y = (rng.uniform(size=1000) < 1 / (1 + np.exp(-(x @ np.full(99, 0.1))))).astype(float)
    return x, y


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "dev"))
    ap.add_argument("--seconds", type=float, default=1.0, help="korvalis: timed seconds per figure")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    exe = build_driver(args.build_dir)

    import jax
    import jax.numpy as jnp
    jax.config.update("jax_enable_x64", True)
    x, y = logistic_data()
    xd = jnp.asarray(np.column_stack([np.ones(1000), x]))
    yd = jnp.asarray(y)

    def logistic(beta):
        eta = xd @ beta
        return jnp.sum(yd * eta - jnp.logaddexp(0.0, eta))

    targets = {"std_normal_100": (lambda q: -0.5 * jnp.sum(q * q), 100), "logistic_100": (logistic, 100)}
    ours = {}  # (target, halvings) -> the row with the fastest figures of the rounds
    bj = {}
    bj_round = {}
    counts = ""
    for r in range(args.rounds):
        sides = ["korvalis", "blackjax"] if r % 2 == 0 else ["blackjax", "korvalis"]
        for side in sides:
            if side == "korvalis":
                for o in korvalis_round(exe, args.seconds / args.rounds, r, counts):
                    key = (o["target"], o["halvings"])
                    if key not in ours:
                        ours[key] = o
                    else:
                        for f in ("micro_step", "gradient", "gradient_visited"):
                            ours[key][f] = min(ours[key][f], o[f])
                counts = ",".join(f"{t}:{a}={o['transitions']}" for (t, a), o in ours.items())
                continue
            for name, (logdensity, d) in targets.items():
                if name not in bj_round:  # at the step size of the korvalis rows (round 0 ran them)
                    bj_round[name] = blackjax_rounds(logdensity, d, ours[(name, 0)]["eps"])
                bj[name] = min(bj.get(name, float("inf")), bj_round[name](r))

    print(f"{'target':16s} {'A':>2s} {'eps':>6s} {'steps/tr':>9s} {'korvalis us':>12s} {'blackjax us':>12s} "
          f"{'ours/bj':>8s} {'vs gradient':>12s} {'vs grad@draws':>14s}")
    for (name, _), o in ours.items():
        print(f"{name:16s} {o['halvings']:2d} {o['eps']:6.3f} {o['steps_per_transition']:9.1f} "
              f"{o['micro_step'] * 1e6:12.3f} {bj[name] * 1e6:12.3f} {o['micro_step'] / bj[name]:8.2f} "
              f"{o['micro_step'] / o['gradient']:12.2f} {o['micro_step'] / o['gradient_visited']:14.2f}")

if __name__ == "__main__":
    main()
