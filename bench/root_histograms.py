"""Reading a HistFactory export whose channel draws many histograms from one ROOT file:
korvalis `HistFactoryModel.from_xml` against pyhf's `readxml.parse` (uproot underneath).

Writes one file of N histograms of ten bins (default N = 500, 2000, 4000) with uproot and
a channel with one sample per histogram, then times each reader in its own process on the
same export, best of R reads; the readers run one after the other in interleaved rounds
and the best over the rounds is reported. Both read on one thread (pyhf has no threads
here; korvalis reads histograms under the interpreter lock). The time of an export should
grow with N, not N^2: every lookup of a name used to parse the whole key list again.

Usage: python bench/root_histograms.py [--sizes 500,2000,4000] [--rounds K] [--repeats R]
"""

import argparse
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

READERS = {
    "korvalis": "import korvalis as k\ndef read():\n    k.HistFactoryModel.from_xml(xml)\n",
    "pyhf": "import pyhf.readxml\ndef read():\n    pyhf.readxml.parse(xml, root, track_progress=False)\n",
}

CHILD = """
import time
xml, root, repeats = {xml!r}, {root!r}, {repeats}
{reader}
best = float("inf")
for _ in range(repeats):
    t = time.perf_counter()
    read()
    best = min(best, time.perf_counter() - t)
print(best)
"""


def write_export(folder, n):
    import uproot

    edges = np.arange(11.0)
    with uproot.recreate(folder / "SR.root") as f:
        f["obs"] = (np.full(10, 50.0), edges)
        for i in range(n):
            f[f"s{i}"] = (np.full(10, 1.0), edges)
    samples = "".join(f'  <Sample Name="s{i}" HistoName="s{i}">'
                      f'<NormFactor Name="mu" Val="1" Low="0" High="10"/></Sample>\n' for i in range(n))
    (folder / "SR.xml").write_text(f'<Channel Name="SR" InputFile="{folder}/SR.root">\n'
                                   f'  <Data HistoName="obs"/>\n{samples}</Channel>\n')
    (folder / "c.xml").write_text(f"<Combination>\n<Input>{folder}/SR.xml</Input>\n"
                                  "<Measurement Name='m' Lumi='1' LumiRelErr='0.1'><POI>mu</POI></Measurement>\n"
                                  "</Combination>\n")
    return folder / "c.xml"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="500,2000,4000")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        for n in [int(s) for s in args.sizes.split(",")]:
            folder = pathlib.Path(tmp) / str(n)
            folder.mkdir()
            xml = write_export(folder, n)
            best = {name: float("inf") for name in READERS}
            for _ in range(args.rounds):
                for name, reader in READERS.items():
                    code = CHILD.format(xml=str(xml), root=str(folder), repeats=args.repeats, reader=reader)
                    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
                    best[name] = min(best[name], float(out.stdout.split()[-1]))
            print(f"N={n:6d}  korvalis {best['korvalis'] * 1e3:9.1f} ms  pyhf {best['pyhf'] * 1e3:9.1f} ms  "
                  f"pyhf/korvalis {best['pyhf'] / best['korvalis']:6.1f}", flush=True)


if __name__ == "__main__":
    main()
