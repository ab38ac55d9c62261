"""Reading a HistFactory export against the size of its channel: from_histfactory (documents,
histograms and the model) and pyhf's XML reader (documents and histograms into a workspace,
no model) on one channel of n bins, a signal with a free normalisation over a background
with a Poisson-constrained statistical error per bin (a parameter and a constraint per bin),
an OverallSys and a HistoSys.

Printed per size: the fastest of --repeat interleaved rounds of each side, our time per bin
(flat when the read is linear in the bins) and pyhf's time over ours. pyhf's reader runs up
to --pyhf-max bins.

    python bench/histfactory_xml_scaling.py [--sizes 10000,20000,50000,100000,200000]
                                            [--repeat 3] [--pyhf-max 200000]
"""
import argparse
import pathlib
import tempfile
import time

import numpy as np
import uproot

import korvalis as k


def export(folder, n):
    folder.mkdir()
    edges = np.arange(n + 1, dtype=float)
    rng = np.random.default_rng(1)
    bkg = rng.uniform(50, 60, n)
    with uproot.recreate(folder / "h.root") as f:
        f["obs"] = (np.round(rng.uniform(50, 70, n)), edges)
        f["sig"] = (rng.uniform(1, 10, n), edges)
        f["bkg"] = (bkg, edges)
        f["up"] = (bkg * rng.uniform(1.01, 1.1, n), edges)
        f["dn"] = (bkg * rng.uniform(0.9, 0.99, n), edges)
    (folder / "SR.xml").write_text(
        '<Channel Name="SR" InputFile="h.root"><Data HistoName="obs"/>'
        '<StatErrorConfig RelErrorThreshold="0" ConstraintType="Poisson"/>'
        '<Sample Name="sig" HistoName="sig"><NormFactor Name="mu" Val="1" Low="0" High="10"/></Sample>'
        '<Sample Name="bkg" HistoName="bkg"><StatError Activate="True"/><OverallSys Name="n" Low="0.9" High="1.1"/>'
        '<HistoSys Name="h" HistoNameHigh="up" HistoNameLow="dn"/></Sample></Channel>')
    (folder / "combination.xml").write_text(
        '<Combination><Input>SR.xml</Input>'
        '<Measurement Name="m" Lumi="1" LumiRelErr="0.02"><POI>mu</POI></Measurement></Combination>')
    return folder / "combination.xml"


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="10000,20000,50000,100000,200000")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--pyhf-max", type=int, default=200000)
    args = ap.parse_args()
    try:
        from pyhf import readxml
    except ImportError:
        readxml = None
    print("%10s %12s %14s %12s %10s" % ("bins", "ours s", "ours us/bin", "pyhf s", "pyhf/ours"))
    with tempfile.TemporaryDirectory() as tmp:
        for n in (int(s) for s in args.sizes.split(",")):
            comb = export(pathlib.Path(tmp) / str(n), n)
            with_pyhf = readxml is not None and n <= args.pyhf_max
            ours, theirs = [], []
            for _ in range(args.repeat):
                ours.append(timed(lambda: k.from_histfactory(str(comb))))
                if with_pyhf:
                    theirs.append(timed(lambda: readxml.parse(str(comb), str(comb.parent))))
            best = min(ours)
            line = "%10d %12.3f %14.2f" % (n, best, 1e6 * best / n)
            if with_pyhf:
                line += " %12.3f %10.1f" % (min(theirs), min(theirs) / best)
            print(line, flush=True)


if __name__ == "__main__":
    main()
