"""The Ctrl-C census (bench/interrupt_census.py) measures what its figures say: a path is grown
as the file it names, and every figure it keeps is one it measured within the budget."""
import json
import os
import pathlib
import re
import sys

import pytest

HERE = pathlib.Path(__file__).resolve()
sys.path[:0] = [str(HERE.parents[1] / "hostile"), str(HERE.parents[3] / "bench")]

import interrupt_census as census  # noqa: E402

BUDGET = 0.5  # seconds of CPU after the signal, as in test_interrupt.py


GROWTH = {}
exec(census.GROW, GROWTH)


@pytest.fixture(scope="module")
def grow():
    return GROWTH["grow"]


@pytest.fixture(scope="module")
def files():
    import hostile_values
    return hostile_values.FILES


def test_a_path_grows_the_file_it_names(grow, files):
    """The HistFactory export (its histograms, read by uproot), a Parquet table's list column
    (read by pyarrow) and a JSON document, each grown 5 times in a copy of its folder."""
    uproot = pytest.importorskip("uproot")
    pq = pytest.importorskip("pyarrow.parquet")
    top = os.path.join(files, "combination.xml")
    grown = grow(top, 5)
    assert grown != top and os.path.basename(grown) == "combination.xml"
    # The channel file the top file names resolves beside the copy, its histograms grown.
    with uproot.open(os.path.join(files, "output", "ch.root")) as f0, \
            uproot.open(os.path.join(os.path.dirname(grown), "output", "ch.root")) as f1:
        for name in ("obsData", "sig", "bkg"):
            v0, v1 = f0[name].values(), f1[name].values()
            assert list(v1) == list(v0) * 5, name
    y0 = pq.read_table(os.path.join(files, "yields.parquet")).column("yields").to_pylist()
    y1 = pq.read_table(grow(os.path.join(files, "yields.parquet"), 5)).column("yields").to_pylist()
    assert y1 == [v * 5 for v in y0]
    with open(os.path.join(files, "manifest.json")) as f:
        manifest = json.load(f)
    with open(grow(os.path.join(files, "manifest.json"), 5)) as f:
        assert json.load(f) == manifest  # nothing in it grows: its tables do
    m0 = pathlib.Path(files, "tables", "m.csv").read_text().splitlines()
    m1 = pathlib.Path(os.path.dirname(grow(os.path.join(files, "manifest.json"), 5)), "tables",
                      "m.csv").read_text().splitlines()
    assert m1 == m0[:1] + m0[1:] * 5
    # Not a path: a text is left as it is.
    assert grow("combination.xml", 5) == "combination.xml"


FIGURE = re.compile(r"^([0-9.]+) s a call at (?:(\d+) times its size|its size \(nothing in it grows\)), "
                    r"([0-9.]+) s at most after SIGINT$")


def test_every_kept_figure_is_a_measurement_within_the_budget():
    """Each MEASURED_FAST line reads as the census prints it, its worst stretch after the
    signal under the budget; a callable taking a path names the size its file was grown to and
    the time its reader took there."""
    bad = {}
    for name, figure in census.MEASURED_FAST.items():
        m = FIGURE.match(figure)
        if not m or float(m.group(3)) >= BUDGET:
            bad[name] = figure
    assert not bad, bad
    found = {t.name: list(a) + list(k.values()) for t, a, k in census.input_targets()}
    for name, figure in census.MEASURED_FAST.items():
        paths = [v for v in found.get(name, []) if isinstance(v, str) and v.endswith(GROWTH["FILE_SUFFIXES"])]
        if paths:
            # Grown, and read: a file the reader never saw grow takes no time at any factor.
            call, factor, _ = FIGURE.match(figure).groups()
            assert factor and float(call) > 0.0, (name, figure)

