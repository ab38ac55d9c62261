"""The binned fit against ROOT's Minuit2 (strategy 2, six starts: nominal and five jittered) on
generated HistFactory workspaces of the shape analyses export (tests/python/hep/
root_workspaces.py: ~110 parameters, 60 HistoSys a third of them one-sided in some bins,
NormSys some turning, ShapeSys, staterror, lumi, a bin near zero), built and fitted in ROOT
(PyPI `root`) and exported with RooJSONFactoryWSTool, read with HistoSys code 0 stated and as
ROOT reads its export (code 4). Both values are scored in korvalis' NLL: ours at ROOT's best
end point against `fit`'s minimum.

usage: python bench/root_basins.py [N_SEEDS (20)]"""

import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python" / "hep"))

import korvalis._core as core  # noqa: E402
import root_workspaces  # noqa: E402


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    seeds = list(range(1, n + 1))
    with tempfile.TemporaryDirectory() as folder:
        t0 = time.perf_counter()
        workspaces = root_workspaces.generate(folder, seeds, timeout=60 * n)
        print("built and fitted in ROOT: %d seeds in %.1f s" % (len(workspaces), time.perf_counter() - t0))
    print("%5s %6s %14s %14s %11s %9s %7s %8s" % ("seed", "code", "ROOT best", "fit", "fit-ROOT", "converged",
                                                "time s", "agree"))
    above = 0
    for seed, readings in sorted(workspaces.items()):
        for code, reading in sorted(readings.items()):
            model, theirs, spread = root_workspaces.scored(reading, core)
            t = time.perf_counter()
            fit = core.fit(model)
            t = time.perf_counter() - t
            bad = not fit.converged or fit.nll > theirs + 1e-6
            above += bad
            print("%5d %6s %14.6f %14.6f %11.2e %9s %7.2f %8.1e%s" % (seed, code, theirs, fit.nll, fit.nll - theirs,
                                                                     fit.converged, t, spread, "  <--" if bad else ""))
    print("above ROOT's best or not converged: %d of %d" % (above, 2 * len(workspaces)))


if __name__ == "__main__":
    main()
