"""Maximum-likelihood fit time: korvalis vs pyhf (numpy + scipy) vs iminuit on pyhf's logpdf.

One generated workspace (default 20 channels x 10 samples x 30 bins, 100 shared
systematics) is fitted by each tool in the same run; then korvalis.fit_batch throughput is
measured over 1, 2 and all cores (one fresh process per thread count, since the worker pool
is sized once per process).

Then a stiff case (StatError, ShapeSys and lumi of relative width --stiff-rel on every
background bin, beside width-1 systematics) is fitted by korvalis, pyhf (scipy, tolerance
1e-10) and MIGRAD (on korvalis' NLL and gradient), printing time and final twice-NLL.
--rel adds the same per-bin parameters to the main workspace (20 x 10 x 30 with --rel:
1302 parameters).

    python bench/fit.py [--channels 20] [--samples 10] [--bins 30] [--systematics 100]
                        [--repeat 5] [--batch 32] [--rel R] [--stiff-rel 1e-4]
"""
import argparse
import json
import os
import random
import subprocess
import sys
import time


def generate_workspace(n_channels, n_samples, n_bins, n_syst, seed=1, rel=None):
    """rel: add a StatError to every background sample, one ShapeSys per channel and a lumi,
    all with relative uncertainty rel (tiny rel: per-bin parameters of very narrow width)."""
    rng = random.Random(seed)
    channels, observations = [], []
    for c in range(n_channels):
        samples = []
        total = [0.0] * n_bins
        for s in range(n_samples):
            nominal = [rng.uniform(2.0, 40.0) for _ in range(n_bins)]
            total = [t + v for t, v in zip(total, nominal)]
            mods = []
            if s == 0:
                mods.append({"name": "mu", "type": "normfactor", "data": None})
            for k in rng.sample(range(n_syst), max(1, n_syst // 10)):
                if k % 2 == 0:
                    mods.append({"name": "syst_%d" % k, "type": "normsys",
                                 "data": {"hi": 1.0 + rng.uniform(0.01, 0.1), "lo": 1.0 - rng.uniform(0.01, 0.1)}})
                else:
                    hi = [v * (1.0 + rng.uniform(0.005, 0.05)) for v in nominal]
                    lo = [v * (1.0 - rng.uniform(0.005, 0.05)) for v in nominal]
                    mods.append({"name": "syst_%d" % k, "type": "histosys", "data": {"hi_data": hi, "lo_data": lo}})
            if rel is not None and s > 0:
                mods.append({"name": "staterror_ch%02d" % c, "type": "staterror", "data": [v * rel for v in nominal]})
                mods.append({"name": "lumi", "type": "lumi", "data": None})
                if s == 1:
                    mods.append({"name": "shapesys_ch%02d" % c, "type": "shapesys", "data": [v * rel for v in nominal]})
            samples.append({"name": "sample%d" % s, "data": nominal, "modifiers": mods})
        channels.append({"name": "ch%02d" % c, "samples": samples})
        observations.append({"name": "ch%02d" % c, "data": [float(round(t * rng.uniform(0.95, 1.1))) for t in total]})
    parameters = []
    if rel is not None:
        parameters.append({"name": "lumi", "auxdata": [1.0], "sigmas": [rel], "bounds": [[0.5, 1.5]], "inits": [1.0]})
    return {
        "channels": channels,
        "observations": observations,
        "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": parameters}}],
        "version": "1.0.0",
    }


def timed(fn, repeat):
    best = float("inf")
    out = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


BATCH_CHILD = """
import json, sys, time
import korvalis._core as core
threads, n, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
assert core.set_threads(threads)
ws = open(path).read()
model = core.HistFactoryModel.from_workspace(ws)
obs = [y for ch in model.observed_main_by_channel() for y in ch["y"]]
datasets = [[v + (i % 7) for v in obs] for i in range(n)]
core.fit_batch(model, datasets[:2])  # warm the pool
t0 = time.perf_counter()
core.fit_batch(model, datasets)
print(time.perf_counter() - t0)
"""


def stiff_case(core, rel):
    import numpy as np
    import iminuit
    import pyhf

    ws = generate_workspace(4, 4, 6, 10, seed=3, rel=rel)
    model = core.HistFactoryModel.from_workspace(json.dumps(ws))
    print("stiff workspace: 4 channels x 4 samples x 6 bins, 10 systematics, per-bin rel %g -> %d parameters"
          % (rel, model.n_params()))
    t_kr, r = timed(lambda: core.fit(model), 3)
    print("korvalis fit:                 %8.4f s   twice_nll=%.10f  converged=%s edm=%.1e"
          % (t_kr, r.twice_nll, r.converged, r.edm))

    pyhf.set_backend("numpy", pyhf.optimize.scipy_optimizer(tolerance=1e-10))
    pws = pyhf.Workspace(ws)
    pm = pws.model(modifier_settings={"normsys": {"interpcode": "code4"}, "histosys": {"interpcode": "code4p"}})
    data = pws.data(pm)

    def pyhf_fit():
        try:
            _, twice = pyhf.infer.mle.fit(data, pm, return_fitted_val=True)
            return float(twice), "ok"
        except Exception as e:  # scipy reports failure
            return float("nan"), type(e).__name__
    t_pyhf, (twice, status) = timed(pyhf_fit, 1)
    print("pyhf mle.fit (numpy+scipy):   %8.4f s   twice_nll=%.10f  (%s)  %+.3g vs korvalis"
          % (t_pyhf, twice, status, twice - r.twice_nll))

    def run_minuit():
        m = iminuit.Minuit(lambda x: 2.0 * model.nll(list(x)), np.asarray(model.suggested_init(), dtype=float),
                           grad=lambda x: 2.0 * np.asarray(model.grad_nll(list(x))))
        m.errordef = iminuit.Minuit.LEAST_SQUARES
        m.limits = model.suggested_bounds()
        m.strategy = 2
        m.migrad(ncall=100000)
        return m
    t_min, m = timed(run_minuit, 1)
    print("iminuit MIGRAD (korvalis f,g):%8.4f s   twice_nll=%.10f  valid=%s  %+.3g vs korvalis"
          % (t_min, m.fval, m.valid, m.fval - r.twice_nll))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--channels", type=int, default=20)
    ap.add_argument("--samples", type=int, default=10)
    ap.add_argument("--bins", type=int, default=30)
    ap.add_argument("--systematics", type=int, default=100)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--skip-peers", action="store_true")
    ap.add_argument("--rel", type=float, default=None)
    ap.add_argument("--stiff-rel", type=float, default=1e-4)
    args = ap.parse_args()

    import korvalis._core as core

    ws = generate_workspace(args.channels, args.samples, args.bins, args.systematics, rel=args.rel)
    text = json.dumps(ws)
    model = core.HistFactoryModel.from_workspace(text)
    print("workspace: %d channels x %d samples x %d bins, %d systematics -> %d parameters"
          % (args.channels, args.samples, args.bins, args.systematics, model.n_params()))

    t_kr, r = timed(lambda: core.fit(model), args.repeat)
    t_min, rm = timed(lambda: core.MaximumLikelihoodEstimator().fit_minimum(model), args.repeat)
    print("korvalis fit (with Hessian):  %8.4f s   twice_nll=%.10f  converged=%s" % (t_kr, r.twice_nll, r.converged))
    print("korvalis fit_minimum:         %8.4f s   twice_nll=%.10f" % (t_min, rm.twice_nll))

    if not args.skip_peers:
        import numpy as np
        import pyhf

        pyhf.set_backend("numpy", pyhf.optimize.scipy_optimizer())
        pws = pyhf.Workspace(ws)
        pm = pws.model(modifier_settings={"normsys": {"interpcode": "code4"}, "histosys": {"interpcode": "code4p"}})
        data = pws.data(pm)
        t_pyhf, (best, twice) = timed(lambda: pyhf.infer.mle.fit(data, pm, return_fitted_val=True), 1)
        print("pyhf mle.fit (numpy+scipy):   %8.4f s   twice_nll=%.10f   ratio %.1fx"
              % (t_pyhf, float(twice), t_pyhf / t_kr))

        import iminuit

        init = np.asarray(pm.config.suggested_init(), dtype=float)
        bounds = pm.config.suggested_bounds()

        def run_minuit():
            m = iminuit.Minuit(lambda x: -2.0 * float(pm.logpdf(x, data)[0]), init)
            m.errordef = iminuit.Minuit.LEAST_SQUARES
            m.limits = bounds
            m.migrad()
            m.hesse()
            return m

        t_min_peer, m = timed(run_minuit, 1)
        print("iminuit MIGRAD+HESSE (pyhf):  %8.4f s   twice_nll=%.10f   ratio %.1fx"
              % (t_min_peer, m.fval, t_min_peer / t_kr))

    if not args.skip_peers:
        stiff_case(core, args.stiff_rel)

    import tempfile

    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        f.write(text)
        path = f.name
    try:
        ncpu = os.cpu_count() or 1
        base = None
        for threads in sorted({1, 2, ncpu}):
            out = subprocess.run([sys.executable, "-c", BATCH_CHILD, str(threads), str(args.batch), path],
                                 capture_output=True, text=True, check=True)
            secs = float(out.stdout.split()[-1])
            base = base or secs
            print("fit_batch %3d fits on %2d threads: %8.3f s  %7.2f fits/s  speed-up %.2fx"
                  % (args.batch, threads, secs, args.batch / secs, base / secs))
    finally:
        os.unlink(path)


if __name__ == "__main__":
    main()
