"""What a sampler's result costs after sampling: `sample_mams`, `sample` and `sample_walnuts` on
bench/mams.py's 100-D Gaussian (dense diagonal design), 4 chains, with 10 and with N kept draws.
The difference of the two calls is the sampling of the N - 10 extra draws plus everything that
follows it (diagnostics, the draws made Python lists); the warm-up is the same in both.

    PYTHONPATH=<korvalis root> python bench/sampler_result.py [--draws 2000] [--repeat 9]
    [--baseline-path DIR]

--baseline-path DIR times a second korvalis (DIR holds a korvalis/ package with another build's _core),
timed back to back in separate processes. Times are the median and
the best of --repeat calls.
"""
import argparse
import json
import os
import subprocess
import sys

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

CHILD = r"""
import json, statistics, sys, time
import numpy as np
import korvalis as kr
draws, repeat = int(sys.argv[1]), int(sys.argv[2])
d = 100
sd = np.exp(np.linspace(np.log(0.1), np.log(10.0), d))
model = kr.LinearRegressionModel(np.diag(1 / sd).tolist(), [0.0] * d, include_intercept=False)
calls = {"sample_mams": lambda n: kr.sample_mams(model, n_chains=4, n_warmup=2000, n_samples=n, seed=1),
         "sample": lambda n: kr.sample(model, n_chains=4, n_warmup=500, n_samples=n, seed=1),
         "sample_walnuts": lambda n: kr.sample_walnuts(model, n_chains=4, n_warmup=500, n_samples=n, seed=1)}
out = {}
for name, call in calls.items():
    for n in (10, draws):
        times = []
        for _ in range(repeat):
            t0 = time.perf_counter()
            r = call(n)
            times.append(time.perf_counter() - t0)
            del r
        out[f"{name} {n}"] = (statistics.median(times), min(times))
print(json.dumps(out))
"""


def measure(path, draws, repeat):
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path
    done = subprocess.run([sys.executable, "-c", CHILD, str(draws), str(repeat)], env=env, check=True,
                          capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--draws", type=int, default=2000)
    ap.add_argument("--repeat", type=int, default=9)
    ap.add_argument("--baseline-path", default=None)
    args = ap.parse_args()
    print(f"load average {os.getloadavg()[0]:.2f}")
    runs = [("tree", os.environ.get("PYTHONPATH"))]
    if args.baseline_path:
        runs.insert(0, ("baseline", os.path.abspath(args.baseline_path)))
    results = {label: measure(path, args.draws, args.repeat) for label, path in runs}
    print(f"{'':10s} {'call':16s} {'n=10 med':>9s} {'n=' + str(args.draws) + ' med':>10s} "
          f"{'min':>7s} {'difference (med/min)':>22s}")
    for label, r in results.items():
        for name in ("sample_mams", "sample", "sample_walnuts"):
            lo, hi = r[f"{name} 10"], r[f"{name} {args.draws}"]
            print(f"{label:10s} {name:16s} {lo[0]:9.4f} {hi[0]:10.4f} {hi[1]:7.4f} "
                  f"{hi[0] - lo[0]:11.4f} / {hi[1] - lo[1]:.4f}")
    print(f"load average {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
