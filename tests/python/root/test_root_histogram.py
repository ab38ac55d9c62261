"""ROOT histogram functions, checked against uproot reading the same files.

Files are written at test time with uproot (every compression, TH1D and TH1F, nested
directories, variable bins, sums of squared weights) and, when the shared fixtures are
present, the ROOT-written files of the pyhf validation set are read as well.
"""

import glob
import os
import threading
import time

import numpy as np
import pytest

import korvalis._core as core

uproot = pytest.importorskip("uproot")

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def shared_fixtures():
    """The shared real-world fixtures: $KORVALIS_FIXTURES, else ../shared/fixtures beside the checkout."""
    env = os.environ.get("KORVALIS_FIXTURES")
    path = env if env else os.path.join(os.path.dirname(REPO), "shared", "fixtures")
    return path if os.path.isdir(path) else None


COMPRESSIONS = {
    "none": None,
    "zlib": uproot.ZLIB(4),
    "lzma": uproot.LZMA(4),
    "lz4": uproot.LZ4(4),
    "zstd": uproot.ZSTD(4),
}


def th1(name, title, cells, sumw2, nbins, lo, hi, edges=None, dtype=np.float64):
    cells = np.asarray(cells, dtype=dtype)
    sumw2 = None if sumw2 is None else np.asarray(sumw2, dtype=np.float64)
    inner = cells[1:-1].astype(np.float64)
    mids = np.linspace(lo, hi, nbins) if nbins else np.zeros(0)
    axis = uproot.writing.identify.to_TAxis("xaxis", "", nbins, lo, hi, None if edges is None else np.asarray(edges, dtype=np.float64))
    return uproot.writing.identify.to_TH1x(
        name, title, cells, float(inner.sum()), float(inner.sum()),
        float(sumw2[1:-1].sum()) if sumw2 is not None else float(inner.sum()),
        float((inner * mids).sum()), float((inner * mids * mids).sum()), sumw2, axis,
    )


def histograms():
    rng = np.random.default_rng(7)
    big = rng.poisson(30.0, 200002).astype(np.float64)
    return {
        "uniform_d": th1("uniform_d", "uniform TH1D", rng.normal(5, 2, 12), rng.uniform(1, 3, 12), 10, -1.0, 0.9),
        "uniform_f": th1("uniform_f", "a TH1F", rng.normal(5, 2, 7), rng.uniform(1, 3, 7), 5, 0.0, 0.9, dtype=np.float32),
        "variable": th1("variable", "", [0.5, 1, 2, 3, 0.25], None, 3, 0.0, 10.0, edges=[0, 1, 5, 10]),
        "nosumw2_f": th1("nosumw2_f", "t\u00e9st", [0, 1, 2, 0], None, 2, 0.0, 2.0, dtype=np.float32),
        "dir/sub/deep": th1("deep", "deep one", [1, 2, 3, 4, 5], [1, 4, 9, 16, 25], 3, 0.0, 3.0),
        "dir/mid": th1("mid", "", [0.0, 0.1, 0.2, 0.0], [0.0, 0.01, 0.04, 0.0], 2, 0.0, 1.0, dtype=np.float32),
        "big": th1("big", "large", big, big, 200000, 0.0, 1.0),
    }


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    out = {}
    base = tmp_path_factory.mktemp("root_hist")
    hists = histograms()
    for label, comp in COMPRESSIONS.items():
        path = str(base / f"hist_{label}.root")
        with uproot.recreate(path, compression=comp) as f:
            for key, h in hists.items():
                f[key] = h
            f["numpy_tuple"] = (np.arange(6.0), np.linspace(0.0, 3.0, 7))
            f["h2"] = (np.ones((2, 3)), np.array([0.0, 1, 2]), np.array([0.0, 1, 2, 3]))
        out[label] = path
    return out


def assert_matches_uproot(got, h, where):
    values = h.values(flow=True)
    assert got["name"] == h.member("fName"), where
    assert got["title"] == h.member("fTitle"), where
    assert got["bin_content"] == list(values[1:-1]), where
    assert got["underflow"] == values[0] and got["overflow"] == values[-1], where
    assert isinstance(got["underflow"], float) and isinstance(got["overflow"], float)
    edges = h.axis().edges()
    assert len(got["bin_edges"]) == len(got["bin_content"]) + 1
    if len(h.member("fXaxis").member("fXbins")):
        assert got["bin_edges"] == list(edges), where
    else:
        # uproot spaces uniform edges with linspace (last edge = fXmax); the reader computes
        # each edge as xmin + i * width, which may differ in the last place.
        np.testing.assert_allclose(got["bin_edges"], edges, rtol=4e-16 * 8, atol=1e-300, err_msg=where)
    sumw2 = np.asarray(h.member("fSumw2"))
    if len(sumw2) == 0:
        assert got["sumw2"] is None and got["underflow_sumw2"] is None and got["overflow_sumw2"] is None, where
    elif len(sumw2) == len(values):
        assert got["sumw2"] == list(sumw2[1:-1]), where
        assert got["underflow_sumw2"] == sumw2[0] and got["overflow_sumw2"] == sumw2[-1], where
    else:
        assert got["sumw2"] == list(sumw2), where
        assert got["underflow_sumw2"] is None and got["overflow_sumw2"] is None, where


@pytest.mark.parametrize("label", list(COMPRESSIONS))
def test_uproot_written_files_read_as_uproot_reads_them(written, label):
    path = written[label]
    f = uproot.open(path)
    keys = [k for k, c in f.classnames(cycle=False).items() if c in ("TH1D", "TH1F")]
    assert len(keys) == len(histograms()) + 1
    for key in keys:
        got = core.read_root_histogram(path, key)
        assert list(got) == ["name", "title", "bin_edges", "bin_content", "sumw2", "underflow", "overflow",
                             "underflow_sumw2", "overflow_sumw2"]
        assert_matches_uproot(got, f[key], f"{label}:{key}")


def test_root_written_fixtures_read_as_uproot_reads_them():
    fixtures = shared_fixtures()
    if fixtures is None:
        pytest.skip("shared fixtures not found (set KORVALIS_FIXTURES or place ../shared/fixtures beside the checkout)")
    files = sorted(glob.glob(os.path.join(fixtures, "pyhf-validation", "*", "data", "*.root")))
    assert files
    n = 0
    for path in files:
        f = uproot.open(path)
        for key, cls in f.classnames(cycle=False).items():
            if cls in ("TH1D", "TH1F"):
                got = core.read_root_histogram(path, key)
                assert_matches_uproot(got, f[key], f"{path}:{key}")
                n += 1
            elif cls.startswith("TH2"):
                with pytest.raises(ValueError, match=f"^ROOT histogram read failed: unsupported class: {cls}$"):
                    core.read_root_histogram(path, key)
    assert n > 50


def test_bytes_variant_matches_path_variant(written):
    path = written["zstd"]
    data = open(path, "rb").read()
    want = core.read_root_histogram(path, "dir/sub/deep")
    assert core._read_root_histogram_bytes(data, "dir/sub/deep") == want
    assert core._read_root_histogram_bytes(bytearray(data), "/dir/sub/deep/", filename_hint="x.root") == want
    small = open(written["none"], "rb").read()
    assert core._read_root_histogram_bytes(list(small), "variable") == core.read_root_histogram(written["none"], "variable")


def test_errors(written, tmp_path):
    path = written["zlib"]
    missing = str(tmp_path / "missing.root")
    with pytest.raises(ValueError) as e:
        core.read_root_histogram(missing, "h")
    assert str(e.value) == "ROOT histogram read failed: I/O error: No such file or directory"
    empty = tmp_path / "empty.root"
    empty.write_bytes(b"")
    for call in (lambda: core.read_root_histogram(str(empty), "h"), lambda: core._read_root_histogram_bytes(b"", "h")):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "ROOT histogram read failed: not a ROOT file (bad magic)"
    cases = {
        "nothere": "key not found: nothere",
        "dir/nothere": "key not found: nothere",
        "nodir/h": "key not found: nodir (in path nodir/h)",
        "variable/x": "deserialization error: 'variable' is not a directory (class: TH1D)",
        "h2": "unsupported class: TH2D",
        "": "key not found: ",
    }
    for hist_path, text in cases.items():
        with pytest.raises(ValueError) as e:
            core.read_root_histogram(path, hist_path)
        assert str(e.value) == "ROOT histogram read failed: " + text
    with pytest.raises(ValueError, match="I/O error: file name contained an unexpected NUL byte"):
        core.read_root_histogram(path + "\0", "h")


def test_paths_that_are_not_regular_files(tmp_path, fifo):
    # A FIFO without a writer used to block the reader forever.
    with pytest.raises(ValueError) as e:
        core.read_root_histogram(str(fifo), "h")
    assert str(e.value) == "ROOT histogram read failed: I/O error: not a regular file"
    with pytest.raises(ValueError) as e:
        core.read_root_histogram(str(tmp_path), "h")
    assert str(e.value) == "ROOT histogram read failed: I/O error: Is a directory"


def test_argument_types(written):
    with pytest.raises(TypeError, match="root_bytes"):
        core._read_root_histogram_bytes("root", "h")
    with pytest.raises(TypeError, match="hist_path"):
        core.read_root_histogram(written["none"], 3)
    with pytest.raises(TypeError, match="root_path"):
        core.read_root_histogram(None, "h")
    with pytest.raises(TypeError, match="filename_hint"):
        core._read_root_histogram_bytes(b"", "h", filename_hint=3)
    with pytest.raises(OverflowError):
        core._read_root_histogram_bytes([1, 300], "h")
    with pytest.raises(TypeError):
        core._read_root_histogram_bytes(b"", "h", "positional hint")
    assert core.read_root_histogram.__doc__.splitlines()[0].startswith("read_root_histogram(root_path")
    doc = core.read_root_histogram.__doc__
    assert "Read a TH1 histogram from a ROOT file, including sumw2 and under/overflow bins." in doc
    assert "- underflow, overflow, underflow_sumw2, overflow_sumw2" in doc


def test_reading_releases_the_interpreter_lock(tmp_path):
    # While one read of a million-bin histogram runs, another Python thread keeps taking
    # time stamps; with the lock held for the call none could fall inside it.
    path = str(tmp_path / "large.root")
    n = 1_000_000
    with uproot.recreate(path, compression=uproot.ZLIB(1)) as f:
        f["h"] = th1("h", "", np.ones(n + 2), None, n, 0.0, 1.0)
    data = open(path, "rb").read()
    for attempt in range(5):
        stamps = []
        stop = threading.Event()

        def count():
            while not stop.is_set():
                stamps.append(time.perf_counter())
                time.sleep(0.0002)

        t = threading.Thread(target=count)
        t.start()
        time.sleep(0.005)
        t0 = time.perf_counter()
        if attempt % 2:
            got = core.read_root_histogram(path, "h")
        else:
            got = core._read_root_histogram_bytes(data, "h")
        t1 = time.perf_counter()
        stop.set()
        t.join()
        assert len(got["bin_content"]) == n
        if sum(t0 < s < t1 for s in stamps) >= 3:
            return
    pytest.fail("no other thread ran while the histogram was read")
