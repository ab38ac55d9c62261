"""Tree branch columns, checked against uproot reading the same files.

Trees are written at test time by uproot (every compression, several baskets per branch,
flat branches of every numeric type, jagged branches of several sizes) and, when the PyPI
package `root` is importable, by ROOT itself (flat, counted arrays, std::vector of every
element type, a split object). Columns are read through the private test hooks.
"""

import os
import re
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

uproot = pytest.importorskip("uproot")
ak = pytest.importorskip("awkward")

COMPRESSIONS = {
    "none": None,
    "zlib": uproot.ZLIB(1),
    "lzma": uproot.LZMA(1),
    "lz4": uproot.LZ4(1),
    "zstd": uproot.ZSTD(1),
}

FLAT = {"f4": np.float32, "f8": np.float64, "i4": np.int32, "i8": np.int64, "u4": np.uint32,
        "u8": np.uint64, "i2": np.int16, "u2": np.uint16, "i1": np.int8, "u1": np.uint8, "b": np.bool_}
JAGGED = ["f8", "f4", "i8", "i4", "i2", "i1", "b"]


def chunk(rng, n, max_len):
    out = {}
    for name, t in FLAT.items():
        if t is np.bool_:
            out[name] = rng.integers(0, 2, n).astype(bool)
        elif np.issubdtype(t, np.integer):
            info = np.iinfo(t)
            out[name] = rng.integers(info.min, info.max, n, dtype=t, endpoint=True)
        else:
            out[name] = rng.normal(0.0, 1e3, n).astype(t)
    counts = rng.integers(0, max_len + 1, n)
    for name in JAGGED:
        pool = out[name]
        out["j" + name] = ak.unflatten(np.resize(pool, int(counts.sum())), counts)
    return out


def write_uproot_tree(path, compression, max_len):
    rng = np.random.default_rng(max_len)
    chunks = [chunk(rng, n, max_len) for n in (500, 1, 333, 0, 900)]
    with uproot.recreate(path, compression=compression) as f:
        first = chunks[0]
        f.mktree("t", {k: (v.type if isinstance(v, ak.Array) else v.dtype) for k, v in first.items()})
        for c in chunks:
            if len(c["f8"]):
                f["t"].extend(c)


def assert_tree_matches_uproot(hooks, path, tree="t", skip=()):
    info = hooks._test_root_tree(path, tree)
    up = uproot.open(path)[tree]
    assert info["entries"] == up.num_entries
    seen = 0
    for b in info["branches"]:
        name = b["name"]
        if name in skip or name not in up:
            continue
        want = up[name].array(library="ak")
        if want.ndim == 1:
            (raw,) = hooks._test_root_columns(path, tree, [name], False)
            got = raw
            np.testing.assert_array_equal(got, ak.to_numpy(want).astype(np.float64), err_msg=f"{path}:{name}")
        else:
            ((values, offsets),) = hooks._test_root_columns(path, tree, [name], True)
            np.testing.assert_array_equal(values, ak.to_numpy(ak.flatten(want)).astype(np.float64), err_msg=name)
            np.testing.assert_array_equal(np.diff(offsets), ak.to_numpy(ak.num(want)), err_msg=name)
            assert offsets[0] == 0
        seen += 1
    return info, seen


@pytest.mark.parametrize("label", list(COMPRESSIONS))
def test_uproot_trees(hooks, tmp_path, label):
    for max_len in (1, 4, 40):
        path = str(tmp_path / f"t_{label}_{max_len}.root")
        write_uproot_tree(path, COMPRESSIONS[label], max_len)
        info, seen = assert_tree_matches_uproot(hooks, path)
        assert seen == len(FLAT) + 2 * len(JAGGED)  # jagged branches come with their counters
        types = {b["name"]: b["leaf_type"] for b in info["branches"]}
        assert types["u4"] == "U32" and types["u8"] == "U64" and types["u2"] == "U16" and types["u1"] == "U8"
        assert min(b["basket_count"] for b in info["branches"]) == 4


def test_indexed_columns_and_errors(hooks, tmp_path):
    path = str(tmp_path / "idx.root")
    write_uproot_tree(path, uproot.ZLIB(1), 4)
    up = uproot.open(path)["t"]
    want = up["jf8"].array(library="ak")
    (raw,) = hooks._test_root_columns(path, "t", ["jf8[2]"], False)
    got = raw
    expect = ak.to_numpy(ak.fill_none(ak.pad_none(want, 3)[:, 2], 0.0))
    np.testing.assert_array_equal(got, expect)
    with pytest.raises(ValueError, match="^branch not found: nope$"):
        hooks._test_root_columns(path, "t", ["nope"], False)
    with pytest.raises(ValueError, match="^tree not found: zz$"):
        hooks._test_root_tree(path, "zz")
    with pytest.raises(ValueError, match="^type mismatch: indexed access \\[1\\] requested for scalar branch 'f8'$"):
        hooks._test_root_columns(path, "t", ["f8[1]"], False)


def test_one_byte_counted_arrays_that_look_like_vector_headers(hooks, tmp_path):
    # First entries of 0,0,0,k followed by k values (or four zero bytes) are what a
    # streamed std::vector header looks like; a counted array stays an array.
    looks_like_header = [[0, 0, 0, 2, 5, 6], [0, 0, 0, 0], [0, 0, 0, 1, -7], [], [3]]
    columns = {
        "jc": ak.values_astype(ak.Array(looks_like_header), np.int8),
        "ju": ak.values_astype(ak.Array([[0, 0, 0, 2, 5, 6], [0, 0, 0, 0], [0, 0, 0, 1, 250], [], [3]]), np.uint8),
        "jb": ak.Array([[False] * 4, [False] * 4 + [True], [True], [], [False, True]]),
    }
    path = str(tmp_path / "one_byte.root")
    with uproot.recreate(path) as f:
        f.mktree("t", {k: v.type for k, v in columns.items()})
        f["t"].extend(columns)
    assert_tree_matches_uproot(hooks, path)
    for name, want in columns.items():
        (fifth,) = hooks._test_root_columns(path, "t", [name + "[4]"], False)
        np.testing.assert_array_equal(fifth, ak.to_numpy(ak.fill_none(ak.pad_none(want, 5)[:, 4], 0)), err_msg=name)


THREADED_READ = r"""
import sys, numpy as np, korvalis._core as core
path, out = sys.argv[1], sys.argv[2]
cols = {}
for name in ("x", "b", "i"):
    (cols[name],) = core._test_root_columns(path, "t", [name], False)
((cols["jv"], cols["jo"]),) = core._test_root_columns(path, "t", ["j"], True)
(cols["j1"],) = core._test_root_columns(path, "t", ["j[1]"], False)
together = core._test_root_columns(path, "t", ["x", "j[1]", "b", "i"], False)
for name, col in zip(("x", "j1", "b", "i"), together):
    cols["together_" + name] = col
for key, names in (("error", ["bad"]), ("together_error", ["x", "i", "bad", "b"])):
    try:
        core._test_root_columns(path, "t", names, False)
        cols[key] = np.array("")
    except ValueError as e:
        cols[key] = np.array(str(e))
np.savez(out, **cols)
"""


@pytest.mark.parametrize("label", list(COMPRESSIONS))
def test_columns_identical_on_one_and_many_threads(hooks, tmp_path, label):
    # Columns large enough to be read and converted on the pool, several baskets each;
    # a branch with two damaged baskets must report the first of them whatever the
    # thread count.
    rng = np.random.default_rng(7)
    path = tmp_path / f"threads_{label}.root"
    with uproot.recreate(path, compression=COMPRESSIONS[label]) as f:
        f.mktree("t", {"x": np.float64, "b": np.bool_, "i": np.int16, "j": "var * float32", "bad": np.float64})
        for _ in range(4):
            m = 40_000
            counts = rng.integers(0, 4, m)
            f["t"].extend({"x": rng.normal(size=m), "b": rng.integers(0, 2, m).astype(bool),
                           "i": rng.integers(-3000, 3000, m).astype(np.int16),
                           "j": ak.unflatten(rng.normal(size=int(counts.sum())).astype(np.float32), counts),
                           "bad": rng.normal(size=m)})
    seeks = uproot.open(path)["t"]["bad"].member("fBasketSeek")
    data = bytearray(path.read_bytes())
    expected_error = None
    for basket in (1, 3):
        at = int(seeks[basket])
        nbytes, obj_len = int.from_bytes(data[at:at + 4], "big"), int.from_bytes(data[at + 6:at + 10], "big")
        key_len = int.from_bytes(data[at + 14:at + 16], "big")
        if nbytes - key_len != obj_len:  # compressed: an unknown algorithm tag
            data[at + key_len:at + key_len + 2] = b"QQ"
            error = 'decompression error: unsupported compression algorithm: "QQ"'
        else:  # stored as it is: a record running past the end of the file
            data[at:at + 4] = (2**31 - 1).to_bytes(4, "big")
            error = f"unexpected end of buffer at offset {at}, need {2**31 - 1} bytes"
        expected_error = expected_error or error
    path.write_bytes(bytes(data))
    results = {}
    for threads in (1, 4):
        out = tmp_path / f"cols_{threads}.npz"
        env = dict(os.environ, KORVALIS_NUM_THREADS=str(threads))
        proc = subprocess.run([sys.executable, "-c", THREADED_READ, str(path), str(out)], env=env,
                              capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
        results[threads] = dict(np.load(out))
    one, many = results[1], results[4]
    assert set(one) == set(many)
    for name in one:
        assert one[name].dtype == many[name].dtype
        np.testing.assert_array_equal(one[name], many[name], err_msg=name)
    up = uproot.open(path)["t"]
    np.testing.assert_array_equal(one["x"], up["x"].array(library="np"))
    np.testing.assert_array_equal(one["jv"], ak.to_numpy(ak.flatten(up["j"].array())).astype(np.float64))
    assert str(one["error"]).startswith(expected_error), str(one["error"])
    # Several columns read together are the columns read one by one, and the failing one
    # among them reports the same error.
    for name in ("x", "j1", "b", "i"):
        np.testing.assert_array_equal(one["together_" + name], one[name], err_msg=name)
    assert str(one["together_error"]) == str(one["error"])


def test_file_over_2_gib_mixes_key_widths(hooks, tmp_path):
    # Keys written before the 2 GiB mark keep 4-byte seeks, later ones have 8-byte seeks;
    # every key of such a file must be found, and the baskets past the mark read.
    import shutil

    if shutil.disk_usage(tmp_path).free < 4 * 2**30:
        pytest.skip("not enough free disk for a file over 2 GiB")
    import korvalis._core as core

    path = tmp_path / "big.root"
    try:
        with uproot.recreate(path, compression=None) as f:
            f["early"] = (np.array([1.0, 2.0, 3.0]), np.array([0.0, 1.0, 2.0, 3.0]))
            f.mktree("filler", {"z": np.float64})
            zeros = np.zeros(1 << 24, dtype=">f8")
            for _ in range(17):
                f["filler"].extend({"z": zeros})
            f.mktree("late", {"x": np.float64, "j": "var * int8"})
            f["late"].extend({"x": np.arange(5.0), "j": ak.values_astype(ak.Array([[1, 2], [], [3], [4, 5, 6], [-1]]), np.int8)})
            f["late_h"] = (np.array([4.0, 5.0]), np.array([0.0, 1.0, 2.0]))
        assert path.stat().st_size > 2**31
        assert core.read_root_histogram(str(path), "early")["bin_content"] == [1.0, 2.0, 3.0]
        assert core.read_root_histogram(str(path), "late_h")["bin_content"] == [4.0, 5.0]
        info = hooks._test_root_tree(str(path), "filler")
        assert info["entries"] == 17 << 24
        assert_tree_matches_uproot(hooks, str(path), tree="late")
    finally:
        path.unlink(missing_ok=True)


ROOT_WRITER = r'''
import sys, ROOT
ROOT.gInterpreter.Declare(r"""
#include <vector>
#include "TFile.h"
#include "TTree.h"
#include "TH1D.h"
#include "TH1F.h"
#include "TDirectory.h"
struct KrPoint { float x; double y; int n; short s; };
void kr_write(const char* path, int algo, int nentries, int basket) {
  TFile f(path, "RECREATE");
  f.SetCompressionSettings(algo);
  TTree t("t", "tree");
  Float_t f4; Double_t f8; Int_t i4; Long64_t i8; UInt_t u4; ULong64_t u8; Short_t i2; UShort_t u2;
  Char_t i1; UChar_t u1; Bool_t b; Int_t n; Float_t arr[20]; Double_t fixed3[3];
  Int_t nc; Char_t ac[8]; UChar_t auc[8]; Bool_t ao[8];
  std::vector<float> vf; std::vector<double> vd; std::vector<int> vi; std::vector<short> vs;
  std::vector<char> vc; std::vector<bool> vb; std::vector<unsigned int> vu; std::vector<Long64_t> vl;
  std::vector<unsigned short> vus;
  KrPoint pt;
  t.Branch("f4", &f4, "f4/F"); t.Branch("f8", &f8, "f8/D"); t.Branch("i4", &i4, "i4/I");
  t.Branch("i8", &i8, "i8/L"); t.Branch("u4", &u4, "u4/i"); t.Branch("u8", &u8, "u8/l");
  t.Branch("i2", &i2, "i2/S"); t.Branch("u2", &u2, "u2/s"); t.Branch("i1", &i1, "i1/B");
  t.Branch("u1", &u1, "u1/b"); t.Branch("b", &b, "b/O"); t.Branch("n", &n, "n/I");
  t.Branch("arr", arr, "arr[n]/F"); t.Branch("fixed3", fixed3, "fixed3[3]/D");
  t.Branch("nc", &nc, "nc/I"); t.Branch("ac", ac, "ac[nc]/B"); t.Branch("auc", auc, "auc[nc]/b");
  t.Branch("ao", ao, "ao[nc]/O");
  t.Branch("vf", &vf); t.Branch("vd", &vd); t.Branch("vi", &vi); t.Branch("vs", &vs);
  t.Branch("vc", &vc); t.Branch("vb", &vb); t.Branch("vu", &vu); t.Branch("vl", &vl);
  t.Branch("vus", &vus);
  t.Branch("pt", &pt, 32000, 99);
  for (auto* br : *t.GetListOfBranches()) static_cast<TBranch*>(br)->SetBasketSize(basket);
  for (int e = 0; e < nentries; ++e) {
    f4 = 0.5f * e - 3; f8 = 1e-3 * e * e - 7; i4 = -e * 1001; i8 = -(Long64_t)e * 3000000000LL;
    u4 = 4000000000u - e; u8 = 18000000000000000000ULL - e; i2 = (short)(-e * 7);
    u2 = (unsigned short)(60000 - e); i1 = (char)(e % 200 - 100); u1 = (unsigned char)(250 - e % 250);
    b = (e % 3) == 0; n = e % 7;
    for (int k = 0; k < n; ++k) arr[k] = e + 0.25f * k;
    for (int k = 0; k < 3; ++k) fixed3[k] = e * 10 + k;
    // Every entry starts like a streamed vector header: 0,0,0,k and then k values.
    const Char_t shapes[3][6] = {{0, 0, 0, 2, 5, 6}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 1, -7, 0}};
    nc = 6 - 2 * (e % 3 == 1) - (e % 3 == 2);
    for (int k = 0; k < nc; ++k) {
      ac[k] = shapes[e % 3][k]; auc[k] = (UChar_t)shapes[e % 3][k]; ao[k] = shapes[e % 3][k] != 0;
    }
    int m = (e * 5) % 9;
    vf.clear(); vd.clear(); vi.clear(); vs.clear(); vc.clear(); vb.clear(); vu.clear(); vl.clear(); vus.clear();
    for (int k = 0; k < m; ++k) {
      vf.push_back(e + 0.5f * k); vd.push_back(-e - 0.125 * k); vi.push_back(e * k - 50);
      vs.push_back((short)(k - e)); vc.push_back((char)(k * 3 - 5)); vb.push_back((k + e) % 2);
      vu.push_back(4000000000u - k); vl.push_back(-(Long64_t)k * 5000000000LL);
      vus.push_back((unsigned short)(65000 - k * e));
    }
    pt.x = 0.25f * e; pt.y = -1.5 * e; pt.n = e * 3; pt.s = (short)(-e);
    t.Fill();
  }
  t.Write();
  TH1D hd("hd", "weighted TH1D", 40, -2.0, 2.1);
  hd.Sumw2();
  for (int e = 0; e < 5000; ++e) hd.Fill(((e * 7919) % 4400) / 1000.0 - 2.2, 0.5 + (e % 5) * 0.25);
  hd.Write();
  TDirectory* sub = f.mkdir("sub");
  sub->cd();
  const double edges[] = {0.0, 0.5, 2.0, 3.5, 10.0};
  TH1F hf("hf", "variable bins", 4, edges);
  for (int e = 0; e < 300; ++e) hf.Fill((e % 120) * 0.1 - 1.0);
  hf.Write();
  f.Close();
}
""")
for algo, label in [(0, "none"), (101, "zlib"), (207, "lzma"), (404, "lz4"), (505, "zstd")]:
    ROOT.kr_write(f"{sys.argv[1]}/root_{label}.root", algo, 2000, 2000)
'''


@pytest.fixture(scope="module")
def root_written(tmp_path_factory):
    probe = subprocess.run([sys.executable, "-c", "import ROOT"], capture_output=True, timeout=120)
    if probe.returncode != 0:
        pytest.skip("the PyPI package `root` is not installed; ROOT-written trees are not checked")
    out = tmp_path_factory.mktemp("root_trees")
    proc = subprocess.run([sys.executable, "-c", ROOT_WRITER, str(out)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return out


@pytest.mark.parametrize("label", list(COMPRESSIONS))
def test_root_written_trees(hooks, root_written, label):
    path = str(root_written / f"root_{label}.root")
    info, seen = assert_tree_matches_uproot(hooks, path, skip=("n",))
    types = {b["name"]: b["leaf_type"] for b in info["branches"]}
    # Split object members come in place of their parent, typed by their leaves.
    assert "pt" not in types and types["x"] == "F32" and types["y"] == "F64" and types["s"] == "I16"
    assert types["u2"] == "U16" and types["vus"] == "U16" and types["vs"] == "I16"
    # Entry layouts come from the records: std::vector classes against leaves and members.
    layouts = {b["name"]: b["layout"] for b in info["branches"]}
    assert {layouts[v] for v in ("vf", "vd", "vi", "vs", "vc", "vb", "vu", "vl", "vus")} == {"vector"}
    assert {layouts[v] for v in ("arr", "fixed3", "ac", "auc", "ao", "i1", "b", "x", "y", "s")} == {"packed"}
    up = uproot.open(path)["t"]
    for member in ("x", "y", "s"):
        (raw,) = hooks._test_root_columns(path, "t", [member], False)
        np.testing.assert_array_equal(raw, up["pt/" + member].array(library="np").astype(np.float64))
    assert seen >= 22
    assert max(b["basket_count"] for b in info["branches"]) > 10


@pytest.mark.parametrize("label", list(COMPRESSIONS))
def test_root_written_histograms(root_written, label):
    import korvalis._core as core

    path = str(root_written / f"root_{label}.root")
    f = uproot.open(path)
    for key in ("hd", "sub/hf"):
        got = core.read_root_histogram(path, key)
        h = f[key]
        values = h.values(flow=True)
        assert got["bin_content"] == list(values[1:-1]) and got["underflow"] == values[0]
        assert got["overflow"] == values[-1]
        sumw2 = np.asarray(h.member("fSumw2"))
        if len(sumw2):
            assert got["sumw2"] == list(sumw2[1:-1]) and got["overflow_sumw2"] == sumw2[-1]
        else:
            assert got["sumw2"] is None
        np.testing.assert_allclose(got["bin_edges"], h.axis().edges(), rtol=1e-15)
    assert core.read_root_histogram(path, "hd")["sumw2"] is not None


# The first entry of each basket of a branch as it is stored (fBasketEntry), ending with the
# branch's entry count; a patch of one of them, and the error that names it.
BASKET_ENTRY_PATCHES = [
    (3, -1, "basket 2 has an entry range 2000..-1 that runs backwards"),
    (3, 2500, "baskets hold 2500 entries, the branch has 3000"),
    (3, 3500, "baskets hold 3500 entries, the branch has 3000"),
    (2, 500, "basket 1 has an entry range 1000..500 that runs backwards"),
    (1, -5, "basket 0 has an entry range 0..-5 that runs backwards"),
]


@pytest.mark.parametrize("slot,value,message", BASKET_ENTRY_PATCHES)
def test_basket_entry_ranges_that_do_not_cover_the_branch_are_refused(hooks, tmp_path, slot, value, message):
    # Three baskets of 1000 entries of a jagged branch. Its stored basket starts must run
    # from 0 up to the branch's entry count: a patched one would drop a basket's entries (or
    # read past them) without a word. uproot refuses every patched file too.
    path = tmp_path / "jagged.root"
    rng = np.random.default_rng(0)
    with uproot.recreate(path, compression=None) as f:
        f.mktree("t", {"v": "var * float64"})
        for _ in range(3):
            counts = rng.integers(0, 4, 1000)
            f["t"].extend({"v": ak.unflatten(rng.normal(size=int(counts.sum())), counts)})
    assert list(uproot.open(path)["t"]["v"].member("fBasketEntry")[:4]) == [0, 1000, 2000, 3000]
    assert_tree_matches_uproot(hooks, str(path))
    stored = struct.pack(">4q", 0, 1000, 2000, 3000)
    starts = [0, 1000, 2000, 3000]
    starts[slot] = value
    data = path.read_bytes()
    assert stored in data  # the arrays of the branch and of its counter, written uncompressed
    patched = tmp_path / "patched.root"
    patched.write_bytes(data.replace(stored, struct.pack(">4q", *starts)))
    with pytest.raises(ValueError, match="^deserialization error: branch 'v' " + re.escape(message) + "$"):
        hooks._test_root_columns(str(patched), "t", ["v"], True)
    with pytest.raises(ValueError):
        uproot.open(patched)["t"]["v"].array()
