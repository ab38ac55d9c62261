"""FOCEI against R's nlme on the simulated 200-subject one-compartment oral study of
bench/nlme_foce.py (10 observations each, additive error, diagonal Omega on log CL, log V,
log ka, start (3, 30, 1.5)), both in one run.

nlme (Lindstrom-Bates, maximum likelihood) is timed inside R around the nlme() call alone;
korvalis's public nlme_foce (method 'focei', diagonal_omega) around the call. The two sides
run in REPEATS interleaved rounds (one R process per round, BLAS pinned to one thread on both
sides) and each reports its fastest run (the machine is often shared). Both optima are
scored with the numpy FOCEI Laplace objective of bench/nlme_foce.py (its Reference class), so
that the two are compared on the same objective. Needs Rscript with the nlme package (Debian:
r-base-core, r-cran-nlme); never run by CI.

    KORVALIS_NUM_THREADS=1 python bench/nlme_vs_r.py   # one core on both sides
    python bench/nlme_vs_r.py                          # korvalis on all processors
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

REPEATS = int(os.environ.get("REPEATS", "12"))
for _blas in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_blas, "1")

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import nlme_foce as nb  # noqa: E402

import korvalis as kv  # noqa: E402

R_SCRIPT = r"""
suppressMessages(library(nlme))
d <- read.csv(commandArgs(TRUE)[1])
f <- function(dose, time, lcl, lv, lka) {
  ke <- exp(lcl - lv); ka <- exp(lka)
  dose * ka / (exp(lv) * (ka - ke)) * (exp(-ke * time) - exp(-ka * time))
}
ctl <- nlmeControl(maxIter = 200, msMaxIter = 200, pnlsMaxIter = 20)
secs <- Inf
for (rep in seq_len(as.integer(commandArgs(TRUE)[2]))) {
  secs <- min(secs, system.time(m <- nlme(conc ~ f(dose, time, lcl, lv, lka), data = d, fixed = lcl + lv + lka ~ 1,
                                          random = pdDiag(lcl + lv + lka ~ 1), groups = ~ id,
                                          start = log(c(3, 30, 1.5)), method = "ML", control = ctl))[["elapsed"]])
}
sd <- as.numeric(VarCorr(m)[1:3, "StdDev"])
cat(sprintf('{"seconds": %.6f, "m2ll": %.6f, "ln_theta": [%s], "omega_sd": [%s], "sigma": %.10f}\n', secs,
            -2 * as.numeric(logLik(m)), paste(sprintf("%.10f", fixef(m)), collapse = ","),
            paste(sprintf("%.10f", sd), collapse = ","), m$sigma))
"""


def main():
    times, y, idx, doses = nb.problem_sim()
    ns = len(doses)
    with tempfile.TemporaryDirectory() as tmp:
        csv = pathlib.Path(tmp) / "sim200.csv"
        rows = ["id,time,conc,dose"] + [f"{i},{float(t)!r},{float(c)!r},{float(doses[i])!r}"
                                        for i, t, c in zip(idx, times, y)]
        csv.write_text("\n".join(rows) + "\n")
        script = pathlib.Path(tmp) / "fit.R"
        script.write_text(R_SCRIPT)
        t_kv, r_fit = float("inf"), None
        args = (times.tolist(), y.tolist(), idx.tolist(), ns)
        for _ in range(REPEATS):
            out = subprocess.run(["Rscript", str(script), str(csv), "1"], capture_output=True, text=True)
            if out.returncode != 0:
                sys.exit("Rscript failed:\n" + out.stderr)
            fit = json.loads(out.stdout.strip().splitlines()[-1])
            if r_fit is None or fit["seconds"] < r_fit["seconds"]:
                r_fit = fit
            t0 = time.perf_counter()
            ours = kv.nlme_foce(*args, doses=doses.tolist(), error_model="additive", sigma=1.0,
                                theta_init=[3.0, 30.0, 1.5], omega_init=[0.3, 0.3, 0.3], method="focei",
                                diagonal_omega=True)
            t_kv = min(t_kv, time.perf_counter() - t0)

    t, yy, mask = nb.padded(times, y, idx, ns)
    ref = nb.Reference(t, yy, mask, doses)
    at_r = ref.ofv(np.array(r_fit["ln_theta"] + list(np.log(r_fit["omega_sd"])) + [np.log(r_fit["sigma"])]))
    at_kv = ref.ofv(np.log(list(ours["theta"]) + list(ours["omega"]) + [ours["sigma"]]))
    threads = os.environ.get("KORVALIS_NUM_THREADS", "all")
    print(f"load average {os.getloadavg()[0]:.1f}")
    print(f"fastest of {REPEATS} interleaved runs each")
    print(f"nlme: {r_fit['seconds']:.3f} s, -2LL {r_fit['m2ll']:.4f}, FOCEI objective at its optimum {at_r:.4f}")
    print(f"korvalis focei ({threads} threads): {t_kv:.3f} s, ofv {ours['ofv']!r} (numpy {at_kv:.4f}), "
          f"converged {ours['converged']}")
    print(f"  theta nlme {np.round(np.exp(r_fit['ln_theta']), 4).tolist()}  "
          f"korvalis {np.round(ours['theta'], 4).tolist()}")
    print(f"speed: korvalis / nlme time {t_kv / r_fit['seconds']:.2f}")


if __name__ == "__main__":
    main()
