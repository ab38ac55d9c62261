"""State-space and volatility timings against the peers, measured in one run (best of several).

    PYTHONPATH=<tree>/build/pyroot python3 bench/timeseries.py

- Kalman filter, T = 10^5, 3 states, 2 observations: kalman_filter (with the conversion of the
  whole result to nested Python lists; a result is freed before the next call's clock starts) and the filter road alone (kalman_forecast with one
  step: the same input conversion and pass, a short result) vs statsmodels'
  MLEModel.ssm.filter() (statsmodels' KalmanFilter), whose result stays in NumPy arrays; rows
  given as lists and as the NumPy array itself. kalman_smooth vs MLEModel.ssm.smooth() on the
  same model, same log-likelihood. The floor rows time bench/kalman_result_floor.c, a bare
  C-API loop making the same lists and floats, against the same peer times.
- GARCH(1,1), GJR-GARCH(1,1) and EGARCH(1,1) fits, n = 10^4 (EGARCH also on its first 500
  values): garch11_fit / gjr_garch11_fit / egarch11_fit vs arch_model(...).fit().
- Stochastic volatility, n = 2000: sv_logchi2_fit vs SARIMAX(z, (1,0,0), measurement error).fit()
  with the measurement variance fixed at pi^2/2.

Every peer runs with its BLAS and OpenMP pools pinned (threadpoolctl) to each count in
PEER_THREADS, and its best time counts; the column "thr" names that count. The korvalis
functions timed here run on the calling thread, except the volatility fits, whose starts run on
the pool (its default size; KORVALIS_NUM_THREADS=1 gives their one-thread time).
"""
import math
import os
import time

import numpy as np
from arch import arch_model
from statsmodels.tsa.statespace.mlemodel import MLEModel
from statsmodels.tsa.statespace.sarimax import SARIMAX
from threadpoolctl import threadpool_limits

import korvalis._core as kc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def result_floor():
    """bench/kalman_result_floor.c built as an extension module: the bare C-API loop that
    makes the objects of a full filter result (see its header), or None without a compiler."""
    import importlib.util
    import subprocess
    import sysconfig
    out_dir = os.path.join(ROOT, "build", "bench")
    os.makedirs(out_dir, exist_ok=True)
    target = os.path.join(out_dir, "kalman_result_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    cmd = ["gcc", "-O2", "-shared", "-fPIC", "-I", sysconfig.get_paths()["include"],
           os.path.join(ROOT, "bench", "kalman_result_floor.c"), "-o", target]
    if subprocess.run(cmd).returncode != 0:
        return None
    spec = importlib.util.spec_from_file_location("kalman_result_floor", target)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod

PEER_THREADS = sorted({1, 2, os.cpu_count() or 1})


def best_of(f, reps=3):
    best = math.inf
    out = None
    for _ in range(reps):
        out = None  # the previous result is freed before the clock starts
        t0 = time.perf_counter()
        out = f()
        best = min(best, time.perf_counter() - t0)
    return best, out


def peer_best(f, reps=3):
    """The peer's best time over the pinned thread counts: (seconds, threads, last result)."""
    best = (math.inf, 0, None)
    for k in PEER_THREADS:
        with threadpool_limits(limits=k):
            t, out = best_of(f, reps)
        if t < best[0]:
            best = (t, k, out)
    return best


def row(name, ours, peer, threads):
    print(f"{name:44s} {ours * 1e3:10.1f} {peer * 1e3:10.1f} {threads:4d} {peer / ours:8.1f}x")


def main():
    rng = np.random.default_rng(0)
    print(f"load average {os.getloadavg()[0]:.2f}; peer threads tried {PEER_THREADS}")
    print(f"{'case':44s} {'korvalis ms':>10s} {'peer ms':>10s} {'thr':>4s} {'ratio':>9s}")

    f = [[0.9, 0.1, 0.0], [0.0, 0.7, 0.2], [0.05, 0.0, 0.5]]
    q = [[0.3, 0.05, 0.0], [0.05, 0.2, 0.01], [0.0, 0.01, 0.1]]
    h = [[1.0, 0.5, 0.0], [0.0, 1.0, -1.0]]
    r = [[0.5, 0.1], [0.1, 0.4]]
    m0, p0 = [0.0, 0.0, 0.0], [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    model = kc.KalmanModel(f, q, h, r, m0, p0)
    ys = rng.standard_normal((100_000, 2))
    rows = ys.tolist()
    mod = MLEModel(ys, k_states=3)
    mod["design"], mod["obs_cov"], mod["transition"] = np.array(h), np.array(r), np.array(f)
    mod["selection"], mod["state_cov"] = np.eye(3), np.array(q)
    mod.ssm.initialize_known(np.array(m0), np.array(p0))
    t_ours, res = best_of(lambda: kc.kalman_filter(model, rows))
    t_peer, k_peer, ref = peer_best(lambda: mod.ssm.filter())
    assert abs(res["log_likelihood"] - ref.llf) <= 1e-8 * abs(ref.llf)
    row("Kalman filter T=1e5, 3 states (full result)", t_ours, t_peer, k_peer)
    # The filter road alone: the same pass, whose result stays in C++ (a one-step forecast
    # returns four short lists instead of 4 x 10^5 nested lists).
    t_ours, _ = best_of(lambda: kc.kalman_forecast(model, rows, steps=1))
    row("Kalman filter T=1e5, 3 states (filter road)", t_ours, t_peer, k_peer)
    t_ours, _ = best_of(lambda: kc.kalman_forecast(model, ys, steps=1))
    row("  the same from a NumPy array", t_ours, t_peer, k_peer)
    t_ours, _ = best_of(lambda: kc.kalman_filter(model, ys))
    row("  full result from a NumPy array", t_ours, t_peer, k_peer)
    t_filter_peer, k_filter_peer = t_peer, k_peer
    t_ours, res = best_of(lambda: kc.kalman_smooth(model, ys))
    t_peer, k_peer, ref = peer_best(lambda: mod.ssm.smooth())
    assert abs(res["log_likelihood"] - ref.llf) <= 1e-8 * abs(ref.llf)
    row("Kalman smoother T=1e5, 3 states (full result)", t_ours, t_peer, k_peer)
    # The floor of the fixed result types: the same count of lists and floats made by a bare
    # C-API loop (covariance floats shared, as in a steady state) and nothing else. No call
    # that returns them can be faster; the peer's time over it bounds the ratio reachable.
    floor = result_floor()
    if floor is not None:
        t_floor, _ = best_of(lambda: floor.build(100_000, 3))
        row("  floor: objects of the filter result alone", t_floor, t_filter_peer, k_filter_peer)
        row("  floor: objects of the smoother result alone", t_floor, t_peer, k_peer)

    n = 10_000
    e = rng.standard_normal(n)
    y = np.empty(n)
    hv = 0.05 / (1 - 0.08 - 0.9)
    prev = 0.0
    for t in range(n):
        if t:
            hv = 0.05 + 0.08 * prev * prev + 0.9 * hv
        prev = math.sqrt(hv) * e[t]
        y[t] = 0.05 + prev
    ylist = y.tolist()
    for name, ours, vol in [("GARCH(1,1) fit n=1e4", kc.garch11_fit, dict(vol="GARCH", p=1, o=0, q=1)),
                            ("GJR-GARCH(1,1) fit n=1e4", kc.gjr_garch11_fit, dict(vol="GARCH", p=1, o=1, q=1)),
                            ("EGARCH(1,1) fit n=1e4", kc.egarch11_fit, dict(vol="EGARCH", p=1, o=1, q=1))]:
        t_ours, g = best_of(lambda: ours(ylist), 9)
        t_peer, k_peer, p = peer_best(lambda: arch_model(y, mean="Constant", **vol).fit(disp="off"), 5)
        # Fit to fit: both converged, ours at least as high (arch starts its variance
        # recursion from a backcast, so its own log-likelihood is compared only loosely).
        assert g["converged"] and p.convergence_flag == 0
        assert abs(g["log_likelihood"] - p.loglikelihood) < 1.0
        row(name, t_ours, t_peer, k_peer)
    # A short window, where the start rule's short runs from every grid point are most of the
    # fit's work.
    y500 = y[:500]
    l500 = y500.tolist()
    t_ours, g = best_of(lambda: kc.egarch11_fit(l500), 9)
    t_peer, k_peer, p = peer_best(lambda: arch_model(y500, mean="Constant", vol="EGARCH", p=1, o=1, q=1).fit(disp="off"), 5)
    assert g["converged"] and p.convergence_flag == 0
    assert abs(g["log_likelihood"] - p.loglikelihood) < 1.0
    row("EGARCH(1,1) fit n=500", t_ours, t_peer, k_peer)

    m = 2000
    hh = -1.0
    ysv = np.empty(m)
    for t in range(m):
        ysv[t] = math.exp(0.5 * hh) * rng.standard_normal()
        hh = -1.0 + 0.95 * (hh + 1.0) + 0.25 * rng.standard_normal()
    z = np.log(ysv * ysv + 1e-12) + 1.2703628454614782
    svlist = ysv.tolist()
    t_ours, s = best_of(lambda: kc.sv_logchi2_fit(svlist), 9)
    peer = SARIMAX(z, order=(1, 0, 0), measurement_error=True, trend="c")
    t_peer, k_peer, p = peer_best(lambda: peer.fit_constrained({"var.measurement_error": math.pi**2 / 2}, disp=False))
    assert s["log_likelihood"] >= p.llf - 1e-4
    row("SV log-chi2 fit n=2000", t_ours, t_peer, k_peer)


if __name__ == "__main__":
    main()
