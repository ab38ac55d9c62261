"""SAS transport files and NONMEM datasets: our files read by pyreadstat and pandas, files
written by pyreadstat read by us, IBM bytes against the xport package, read_nonmem against
pandas.read_csv, and the argument and message tables."""

import io
import json
import math
import os
import re
import struct
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pyreadstat
import pytest

import korvalis as kv

NAN = float("nan")
INF = float("inf")


def read_pandas(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pd.read_sas(str(path), format="xport", iterator=True) as reader:
            return reader.read(), reader.member_info, reader.fields


def mixed_dataset(n_rows, seed):
    rng = np.random.default_rng(seed)
    scale = 10.0 ** rng.integers(-70, 70, n_rows)
    x = rng.normal(size=n_rows) * scale
    y = rng.integers(-1000, 1000, n_rows).astype(float)
    y[::7] = NAN
    ids = [f"SUBJ-{i:05d}-{'x' * (i % 30)}" for i in range(n_rows)]
    return {
        "name": "ADPC",
        "label": "Pharmacokinetic concentrations",
        "variables": [
            {"name": "USUBJID", "label": "Unique subject", "var_type": "character", "length": 64, "format": "$64."},
            {"name": "AVAL", "label": "Analysis value", "var_type": "numeric", "length": 8, "format": "BEST12."},
            {"name": "ATPTN", "label": "Time point", "var_type": "numeric", "length": 8, "format": ""},
            {"name": "ZERO", "label": "Zeros and signs", "var_type": "numeric", "length": 8, "format": ""},
        ],
        "data": [[ids[i], float(x[i]), None if math.isnan(y[i]) else float(y[i]), [0.0, -0.0, 1.0][i % 3]]
                 for i in range(n_rows)],
    }


def assert_frame_matches(df, ds, atol):
    assert list(df.columns) == [v["name"] for v in ds["variables"]]
    for j, v in enumerate(ds["variables"]):
        col = df.iloc[:, j].tolist()
        want = [row[j] for row in ds["data"]]
        if v["var_type"] == "character":
            got = [c.decode() if isinstance(c, bytes) else c for c in col]
            assert got == [w or "" for w in want]
        else:
            want = np.array([NAN if w is None else w for w in want], dtype=float)
            np.testing.assert_allclose(np.asarray(col, dtype=float), want, rtol=1e-15, atol=atol)


@pytest.mark.parametrize("n_rows", [1, 3, 250])
def test_our_files_read_by_pyreadstat_and_pandas(tmp_path, n_rows):
    ds = mixed_dataset(n_rows, n_rows)
    path = tmp_path / "adpc.xpt"
    assert kv.write_xpt(str(path), [ds]) is None

    df, meta = pyreadstat.read_xport(str(path))
    assert meta.table_name == "ADPC"
    assert meta.file_label == "Pharmacokinetic concentrations"
    assert meta.column_labels == [v["label"] for v in ds["variables"]]
    assert_frame_matches(df, ds, atol=0.0)

    # Rows wider than a record: pandas counts the rows of narrower ones by taking every blank
    # 8-byte word of the last record for padding, blanks inside a text included.
    frame, member, fields = read_pandas(path)
    assert member["set_name"] == "ADPC"
    assert member["label"] == "Pharmacokinetic concentrations"
    assert [f["label"] for f in fields] == [v["label"].encode() for v in ds["variables"]]
    # pandas decodes the IBM zero as 16**-65 (5.4e-79).
    assert_frame_matches(frame, ds, atol=1e-70)


def test_numeric_only_file_and_special_values(tmp_path):
    vals = [1.0, -0.0, 0.0, NAN, INF, -INF, 1e76, -1e76, 1e-80, -1e-80, 2.0**-259, 7.2e75]
    ds = {"name": "N", "label": "", "variables": [{"name": "X", "var_type": "numeric", "length": 8}],
          "data": [[v] for v in vals] + [[0.0], [0.0]]}
    path = tmp_path / "n.xpt"
    kv.write_xpt(str(path), [ds])
    df, _ = pyreadstat.read_xport(str(path))
    expected = [1.0, 0.0, 0.0] + [NAN] * 7 + [2.0**-259, 7.2e75, 0.0, 0.0]
    np.testing.assert_array_equal(df["X"].to_numpy(), expected)
    frame, _, _ = read_pandas(path)
    np.testing.assert_allclose(frame["X"].to_numpy(), expected, rtol=1e-15, atol=1e-70)
    back = kv.read_xpt(str(path))[0]["data"]
    assert [r[0] for r in back] == [1.0, 0.0, 0.0] + [None] * 7 + [2.0**-259, 7.2e75, 0.0, 0.0]


def test_pyreadstat_files_read_exactly(tmp_path):
    rng = np.random.default_rng(3)
    n = 500
    df = pd.DataFrame({
        "STUDYID": ["S1"] * n,
        "USUBJID": [f"S1-{i % 37:03d}" for i in range(n)],
        "AVAL": rng.lognormal(size=n) * 10.0 ** rng.integers(-60, 60, n),
        "ATPTN": rng.uniform(0, 48, n),
        "NOTE": ["" if i % 5 == 0 else "  lead" if i % 5 == 1 else "é ü" for i in range(n)],
    })
    df.loc[::11, "AVAL"] = np.nan
    path = tmp_path / "pc.xpt"
    pyreadstat.write_xport(df, str(path), file_format_version=5, table_name="PC", file_label="Concentrations",
                           column_labels=["Study", "Subject", "Value", "Time", "Note"])
    ds = kv.read_xpt(str(path))
    assert len(ds) == 1
    ds = ds[0]
    assert (ds["name"], ds["label"]) == ("PC", "Concentrations")
    assert [v["name"] for v in ds["variables"]] == list(df.columns)
    assert [v["label"] for v in ds["variables"]] == ["Study", "Subject", "Value", "Time", "Note"]
    assert [v["var_type"] for v in ds["variables"]] == ["character", "character", "numeric", "numeric", "character"]
    assert len(ds["data"]) == n
    for j, col in enumerate(df.columns):
        got = [row[j] for row in ds["data"]]
        if df[col].dtype == object:
            assert got == [s.rstrip() for s in df[col]]
        else:
            want = [None if math.isnan(v) else v for v in df[col]]
            assert got == want  # exact: IBM holds every double of this range


def test_repeated_and_distinct_texts_read_exactly(tmp_path):
    # Values met again share one str; these columns mix repeats with far more distinct values
    # than are remembered, values equal in their first eight or sixteen bytes or differing only
    # in the middle, values equal only after trimming, and non-ASCII text, in a file of several
    # hundred kilobytes.
    n = 20_000
    df = pd.DataFrame({
        "MANY": [f"ID-{(i * 7919) % 6007:05d}" for i in range(n)],
        "PREFIX": [f"ABCDEFGH{i % 3}" if i % 4 else "ABCDEFGH" for i in range(n)],
        "TRIM": [["A", "A  ", "  A", "\u00e4", "\u00e4 ", ""][i % 6] for i in range(n)],
        "LONG": ["X" * 20 + str(i % 5) if i % 2 else "X" * 10 + str(i % 3) + "X" * 10 for i in range(n)],
        "CYCLE": [f"SUBJ-{i % 997:04d}" for i in range(n)],
    })
    path = tmp_path / "texts.xpt"
    pyreadstat.write_xport(df, str(path), file_format_version=5)
    assert path.stat().st_size > 1 << 18
    data = kv.read_xpt(str(path))[0]["data"]
    for j, col in enumerate(df.columns):
        assert [row[j] for row in data] == [s.rstrip() for s in df[col]], col
    # Ids numbered in their last characters, met in turn: a few objects per distinct value at
    # most, not one per row.
    assert len({id(row[4]) for row in data}) < 2 * 997


# The resident memory of a fresh interpreter around one read of `path` and after its result
# is dropped: the test process itself has a heap shaped by every test before it, whose
# fragments a freed result can leave held.
MEMORY_CHILD = """
import gc, os, sys
import korvalis as kv
def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
gc.collect()
before = resident_bytes()
data = kv.read_xpt(sys.argv[1])[0]["data"]
grown = resident_bytes() - before
del data
gc.collect()
print(grown, resident_bytes() - before)
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_large_read_exact_and_memory_given_back(tmp_path):
    # Tens of megabytes of objects: the memory taken while reading goes back to the system
    # once the result is dropped, and the values are those written.
    rng = np.random.default_rng(21)
    n = 200_000
    df = pd.DataFrame({f"X{i}": rng.normal(size=n) * 10.0 ** rng.integers(-60, 60, n) for i in range(4)})
    df.loc[::13, "X1"] = np.nan
    df["DOSE"] = np.repeat(rng.choice([0.0, 2.5, 5.0, np.nan], n // 40), 40)
    df["S"] = [f"S{i % 50}" for i in range(n)]
    path = tmp_path / "big.xpt"
    pyreadstat.write_xport(df, str(path), file_format_version=5)
    data = kv.read_xpt(str(path))[0]["data"]
    assert all(isinstance(r, list) for r in data)
    for j, col in enumerate(df.columns[:5]):
        assert [r[j] for r in data] == [None if math.isnan(v) else v for v in df[col]]
    assert [r[5] for r in data] == list(df["S"])
    # A number equal to the one above it is the same object: one per run of the column.
    runs = 1 + sum(a != b and not (math.isnan(a) and math.isnan(b)) for a, b in zip(df["DOSE"], df["DOSE"][1:]))
    assert len({id(r[4]) for r in data}) <= runs
    del data
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(path)], capture_output=True, text=True, check=True)
    grown, kept = (int(v) for v in out.stdout.split())
    assert grown > 20 << 20
    assert kept < grown // 5


def our_ibm_bytes(values, tmp_path):
    ds = {"name": "B", "label": "", "variables": [{"name": "X", "var_type": "numeric", "length": 8}],
          "data": [[v] for v in values]}
    path = tmp_path / "b.xpt"
    kv.write_xpt(str(path), [ds])
    raw = path.read_bytes()
    start = 240 + 4 * 80 + 80 + 160 + 80
    return [raw[start + 8 * i:start + 8 * i + 8] for i in range(len(values))]


def test_ieee_to_ibm_matches_xport_package(tmp_path):
    xport_v56 = pytest.importorskip("xport.v56")
    rng = np.random.default_rng(11)
    values = []
    for b in range(-260, 249):  # binary exponent of the double
        for frac in rng.uniform(0.5, 1.0, 4):
            f = math.ldexp(frac, b + 1)
            values += [f, -f]
    values += [1.0, 0.5, -2.5, 100.0, 0.0]
    ours = our_ibm_bytes(values, tmp_path)
    for v, got in zip(values, ours):
        assert got == xport_v56.ieee_to_ibm(v), v
    back = [row[0] for row in kv.read_xpt(str(tmp_path / "b.xpt"))[0]["data"]]
    assert back == values
    assert ours[-5:] == [bytes.fromhex(h) for h in
                         ["4110000000000000", "4080000000000000", "C128000000000000", "4264000000000000",
                          "0000000000000000"]]


def test_round_trip_and_multi_member(tmp_path):
    a = {"name": "A_LONG_NAME", "label": "x" * 50,
         "variables": [{"name": "S", "var_type": "character", "length": 3},
                       {"name": "N", "var_type": "numeric", "length": 8}],
         "data": [["  abcdef", 1], ["   ", None], [None, 2.5]]}
    b = {"name": "B", "label": "second", "variables": [], "data": []}
    path = tmp_path / "m.xpt"
    kv.write_xpt(str(path), [a, b])
    got = kv.read_xpt(str(path))
    assert [d["name"] for d in got] == ["A_LONG_N", "B"]
    assert got[0]["label"] == "x" * 40
    assert got[0]["data"] == [["  a", 1.0], ["", None], ["", 2.5]]
    assert got[0]["variables"][0] == {"name": "S", "label": "", "var_type": "character", "length": 3, "format": ""}
    assert got[1]["variables"] == [] and got[1]["data"] == []


def test_xpt_argument_and_message_table(tmp_path):
    p = str(tmp_path / "e.xpt")
    kv.write_xpt(p, [])
    assert (tmp_path / "e.xpt").stat().st_size == 240
    assert kv.read_xpt(p) == []
    var = {"name": "X", "var_type": "numeric", "length": 8}
    cases = [
        ({"label": "", "variables": [], "data": []}, "missing 'name' key"),
        ({"name": "", "variables": [], "data": []}, "missing 'label' key"),
        ({"name": "", "label": "", "data": []}, "missing 'variables' key"),
        ({"name": "", "label": "", "variables": (), "data": []}, "'variables' must be a list"),
        ({"name": "", "label": "", "variables": [1], "data": []}, "each variable must be a dict"),
        ({"name": "", "label": "", "variables": [{"var_type": "numeric", "length": 8}], "data": []},
         "variable missing 'name'"),
        ({"name": "", "label": "", "variables": [{"name": "X", "length": 8}], "data": []},
         "variable missing 'var_type'"),
        ({"name": "", "label": "", "variables": [{"name": "X", "var_type": "Numeric", "length": 8}], "data": []},
         "unknown var_type: Numeric"),
        ({"name": "", "label": "", "variables": [{"name": "X", "var_type": "numeric"}], "data": []},
         "variable missing 'length'"),
        ({"name": "", "label": "", "variables": [var]}, "missing 'data' key"),
        ({"name": "", "label": "", "variables": [var], "data": ()}, "'data' must be a list"),
        ({"name": "", "label": "", "variables": [var], "data": [(1.0,)]}, "each data row must be a list"),
        ({"name": "", "label": "", "variables": [var], "data": [["1.0"]]}, "cannot convert value to float at column 0"),
        ({"name": "", "label": "", "variables": [{"name": "S", "var_type": "character", "length": 2}],
          "data": [[1.0]]}, "cannot convert value to string at column 0"),
        ({"name": "", "label": "", "variables": [var], "data": [[1.0, 2.0]]},
         "Validation error: row 0 has 2 values but 1 variables defined"),
        ({"name": "", "label": "", "variables": [var], "data": [[1.0, "x"]]},
         "cannot convert value to float at column 1"),
    ]
    for ds, message in cases:
        with pytest.raises(ValueError) as err:
            kv.write_xpt(p, [ds])
        if not message.startswith("Validation error"):  # the writer's own checks, after conversion
            message = "datasets[0]: " + message
        assert str(err.value) == message
    with pytest.raises(ValueError, match=r"^datasets\[1\]: missing 'name' key$"):
        kv.write_xpt(p, [{"name": "A", "label": "", "variables": [], "data": []}, {}])
    with pytest.raises(ValueError, match="^dataset: missing 'label' key$"):
        kv.xpt_to_nonmem({"name": ""})
    with pytest.raises(ValueError, match="^each dataset must be a dict$"):
        kv.write_xpt(p, [1])
    with pytest.raises(TypeError, match="datasets"):
        kv.write_xpt(p, ())
    with pytest.raises(TypeError, match=r"^argument 'path': expected str or os\.PathLike, got bytes$"):
        kv.read_xpt(str(tmp_path / "e.xpt").encode())
    with pytest.raises(OverflowError):
        kv.write_xpt(p, [{"name": "", "label": "", "variables": [dict(var, length=-1)], "data": []}])
    missing = str(tmp_path / "nope.xpt")
    with pytest.raises(ValueError) as err:
        kv.read_xpt(missing)
    assert str(err.value).startswith("I/O error: " + missing + ": ")
    (tmp_path / "bad.xpt").write_bytes(b"HEADER RECORD" + b" " * 67)
    with pytest.raises(ValueError, match="^Validation error: not a valid SAS Transport file: expected library"):
        kv.read_xpt(str(tmp_path / "bad.xpt"))
    assert kv.read_xpt.__doc__.splitlines()[0] == "read_xpt(path: str | PathLike[str]) -> list[dict]"


def nonmem_oracle(text):
    """The observations of NONMEM CSV text computed with pandas."""
    # pandas' default float parser can be off by an ulp; round_trip is correctly rounded.
    df = pd.read_csv(io.StringIO(text), dtype={"ID": str}, float_precision="round_trip")
    order = list(dict.fromkeys(df["ID"]))
    df["SUBJ"] = df["ID"].map({s: i for i, s in enumerate(order)})
    df = df.sort_values(["SUBJ", "TIME"], kind="stable")
    obs = df[(df["EVID"] == 0) & (df["MDV"] == 0)]
    return order, obs["TIME"].tolist(), obs["DV"].tolist(), obs["SUBJ"].tolist()


def test_read_nonmem_matches_pandas():
    rng = np.random.default_rng(5)
    lines = ["ID,TIME,DV,AMT,EVID,MDV,CMT,RATE"]
    for _ in range(400):
        sid = str(rng.choice([101, 7, 33, 2, 1000]))
        dose = rng.random() < 0.2
        t = float(np.round(rng.uniform(0, 48), 3))
        dv = 0.0 if dose else float(rng.lognormal())
        mdv = int(dose or rng.random() < 0.1)
        lines.append(f"{sid},{t!r},{dv!r},{100.0 if dose else 0.0},{int(dose)},{mdv},{1 if dose else 2},0")
    text = "\n".join(lines) + "\n"
    got = kv.read_nonmem(text)
    ids, times, dv, idx = nonmem_oracle(text)
    assert list(got) == ["n_subjects", "subject_ids", "times", "dv", "subject_idx"]
    assert got["n_subjects"] == len(ids)
    assert got["subject_ids"] == ids
    assert got["times"] == times
    assert got["dv"] == dv
    assert got["subject_idx"] == idx


def test_read_nonmem_messages():
    assert kv.read_nonmem("ID,TIME,DV\n1,0.5,2.3") == {
        "n_subjects": 1, "subject_ids": ["1"], "times": [0.5], "dv": [2.3], "subject_idx": [0]}
    # Values no fit can use were read and passed on: a NaN time, an infinite observation,
    # an event id NONMEM does not define, a negative dose or dosing interval.
    for text, message in [("", "empty CSV"), ("ID,DV\n1,2", "missing TIME column"),
                          ("ID,TIME,DV\n\n1,x,2", "line 3: cannot parse TIME 'x' as f64"),
                          ("ID,TIME,DV\n1,0,1\n1,nan,2", "line 3: TIME must be finite, got NaN"),
                          # A missing time was read as time 0, an observation before the dose.
                          ("ID,TIME,DV\n1,0,1\n1,.,2", "line 3: TIME is missing (an empty field or '.')"),
                          ("ID,TIME,DV,AMT\n1,,.,100", "line 2: TIME is missing (an empty field or '.')"),
                          ("ID,DV,TIME\n1,2", "line 2: TIME is missing (an empty field or '.')"),
                          ("ID,TIME,DV\n1,1,inf", "line 2: DV must be finite, got inf"),
                          ("ID,TIME,DV,EVID\n1,0,1,9", "line 2: EVID must be 0 to 4, got 9"),
                          ("ID,TIME,DV,AMT,EVID,II\n1,0,.,100,1,-12", "line 2: II must be finite and >= 0, got -12"),
                          ("ID,TIME,DV,AMT,EVID\n1,0,.,-100,1", "line 2: AMT must be finite and >= 0, got -100")]:
        with pytest.raises(ValueError) as err:
            kv.read_nonmem(text)
        assert str(err.value) == "Validation error: " + message
    # '.' and NaN DV on records that observe nothing stay legitimate.
    got = kv.read_nonmem("ID,TIME,DV,AMT,EVID,MDV\n1,0,nan,100,1,1\n1,1,.,0,0,1\n1,2,3.5,0,0,0\n1,3,nan,0,2,1")
    assert (got["times"], got["dv"]) == ([2.0], [3.5])


def test_xpt_to_nonmem_of_a_pyreadstat_file(tmp_path):
    rng = np.random.default_rng(9)
    rows = []
    for s in ["STUDY1-003", "STUDY1-001", "STUDY1-002"]:
        rows.append((s, "DOSE", 0.0, np.nan, 100.0))
        for t in [0.5, 1.0, 2.0, 8.0]:
            rows.append((s, f"{t} h", t, float(rng.lognormal()), np.nan))
    df = pd.DataFrame(rows, columns=["USUBJID", "ATPT", "ATPTN", "AVAL", "EXDOSE"])
    path = tmp_path / "adpc.xpt"
    pyreadstat.write_xport(df, str(path), file_format_version=5, table_name="ADPC")
    got = kv.xpt_to_nonmem(kv.read_xpt(str(path))[0])
    assert got["subject_ids"] == ["STUDY1-003", "STUDY1-001", "STUDY1-002"]
    obs = df[df["EXDOSE"].isna()]
    assert got["times"] == obs["ATPTN"].tolist()
    assert got["dv"] == obs["AVAL"].tolist()
    assert got["subject_idx"] == [0] * 4 + [1] * 4 + [2] * 4
    # A time that SAS stores as missing is refused by the CSV reader's line (row 6 of the data).
    df.loc[6, "ATPTN"] = np.nan
    pyreadstat.write_xport(df, str(path), file_format_version=5, table_name="ADPC")
    with pytest.raises(ValueError, match=r"^Validation error: line 8: TIME is missing \(an empty field or '\.'\)$"):
        kv.xpt_to_nonmem(kv.read_xpt(str(path))[0])


def test_xpt_to_nonmem_messages():
    def ds(names, data):
        return {"name": "X", "label": "", "data": data,
                "variables": [{"name": n, "var_type": "numeric", "length": 8} for n in names]}

    for d, message in [
        (ds(["ID", "DV", "TIME"], []), "Validation error: no data records found"),
        (ds(["ID", "DV"], [[1.0, 2.0]]), "Validation error: no time column found "
                                         "(expected TIME, ATPT, ATPTN, or VISITNUM)"),
        (ds(["ID", "DV", "TIME"], [[1.0, 2.0]]), "Validation error: row 0 has 2 values but column 'TIME' "
                                                 "is at position 2"),
        # A NaN or infinite time and an infinite observation were passed on to the fits.
        (ds(["ID", "DV", "TIME"], [[1.0, 2.0, 0.5], [1.0, 2.0, float("nan")]]),
         "Validation error: line 3: TIME must be finite, got NaN"),
        (ds(["ID", "DV", "TIME"], [[1.0, 2.0, float("inf")]]),
         "Validation error: line 2: TIME must be finite, got inf"),
        # A missing time became an observation at t = 0.
        (ds(["ID", "DV", "TIME"], [[1.0, 1.0, 0.5], [1.0, 2.0, None]]),
         "Validation error: line 3: TIME is missing (an empty field or '.')"),
        (ds(["ID", "DV", "TIME"], [[1.0, float("-inf"), 0.5]]),
         "Validation error: line 2: DV must be finite, got -inf"),
    ]:
        with pytest.raises(ValueError) as err:
            kv.xpt_to_nonmem(d)
        assert str(err.value) == message
    with pytest.raises(TypeError, match="dataset"):
        kv.xpt_to_nonmem([])


# A missing observation on an observation record (EVID 0), whatever MDV says: read_nonmem took
# ".", an empty field and a short row as an observed 0.0, while the transport road marked the
# same value MDV 1. Both roads now read the one CSV text with one set of rules.
MISSING_DV_ROWS = [
    ("1,0,.,100,1,1", ("1", 0.0, None, 100.0, 1, 1)),
    ("1,0.5,.,0,0,0", ("1", 0.5, None, 0.0, 0, 0)),
    ("1,1,,0,0,0", ("1", 1.0, "", 0.0, 0, 0)),
    ("1,2", ("1", 2.0, None, None, None, None)),
    ("1,3,4.5,0,0,0", ("1", 3.0, 4.5, 0.0, 0, 0)),
    ("2,-1,.,0,0", ("2", -1.0, None, 0.0, 0, None)),
    ("2,-0.5,0.25,0,0,0", ("2", -0.5, 0.25, 0.0, 0, 0)),
    ("2,6,1e-3,0,0,0", ("2", 6.0, 1e-3, 0.0, 0, 0)),
]


def test_a_missing_observation_is_no_observation_on_either_road():
    text = "ID,TIME,DV,AMT,EVID,MDV\n" + "\n".join(line for line, _ in MISSING_DV_ROWS)
    got = kv.read_nonmem(text)
    want = {"n_subjects": 2, "subject_ids": ["1", "2"], "times": [3.0, -0.5, 6.0], "dv": [4.5, 0.25, 1e-3],
            "subject_idx": [0, 1, 1]}
    assert got == want
    names = ["ID", "TIME", "DV", "AMT", "EVID", "MDV"]
    variables = [{"name": n, "var_type": "character" if n == "ID" else "numeric", "length": 8} for n in names]
    data = [[None if v is None or v == "" else v for v in row] for _, row in MISSING_DV_ROWS]
    assert kv.xpt_to_nonmem({"name": "PC", "label": "", "variables": variables, "data": data}) == want


def test_write_xpt_refuses_what_is_not_a_regular_file(tmp_path):
    """A FIFO without a reader once blocked the writer (with the interpreter lock held); now it
    is refused at once, as the readers refuse it (a directory too). The call runs in a child
    process so that a writer that blocks fails the test instead of hanging it."""
    import subprocess
    import sys
    ds = [{"name": "A", "label": "", "variables": [{"name": "X", "var_type": "numeric", "length": 8}],
           "data": [[1.0]]}]
    fifo = tmp_path / "pipe.xpt"
    os.mkfifo(fifo)
    code = ("import korvalis as kv, sys\n"
            "try:\n    kv.write_xpt(sys.argv[1], %r)\nexcept ValueError as e:\n    print(e)\n" % ds)
    try:
        child = subprocess.run([sys.executable, "-c", code, str(fifo)], capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("write_xpt blocked on a FIFO")
    assert child.stdout.strip() == f"I/O error: {fifo}: not a regular file", child.stderr
    with pytest.raises(ValueError, match=f"^I/O error: {tmp_path}: Is a directory$"):
        kv.write_xpt(str(tmp_path), ds)
    # A regular file is still replaced whole.
    path = tmp_path / "ok.xpt"
    path.write_bytes(b"x" * 5000)
    kv.write_xpt(str(path), ds)
    kv.write_xpt(str(tmp_path / "fresh.xpt"), ds)
    assert path.read_bytes() == (tmp_path / "fresh.xpt").read_bytes()


def member_bytes(tmp_path, ds):
    """The bytes of one member as a transport file holds them (after the library records)."""
    path = tmp_path / "member.xpt"
    kv.write_xpt(str(path), [ds])
    return path.read_bytes()[240:]


def test_values_cannot_forge_a_member(tmp_path):
    """Another member's bytes given as 7-byte character values (no single value holds the
    header text) once read back as the honest dataset with 0 rows plus the forged member.
    A transport file has no row count, so those bytes are a genuine two-member file: the
    writer refuses them."""
    forged = {"name": "FORGED", "label": "", "data": [[666.0]],
              "variables": [{"name": "DOSE", "var_type": "numeric", "length": 8}]}
    raw = member_bytes(tmp_path, forged).decode("latin-1")
    chunks = [raw[i:i + 7] for i in range(0, len(raw), 7)]
    honest = {"name": "HONEST", "label": "", "data": [[c] for c in chunks],
              "variables": [{"name": "S", "var_type": "character", "length": 7}]}
    assert not any("HEADER RECORD" in c for c in chunks)
    with pytest.raises(ValueError, match=r"^Validation error: the values of dataset 'HONEST' from row 0 spell "
                                         r"\"HEADER RECORD\*{7}\" at the start of a record"):
        kv.write_xpt(str(tmp_path / "forged.xpt"), [honest])
    # Shifted by three bytes the same values lie inside the rows and are kept as values.
    honest["data"] = [["abc"]] + honest["data"]
    path = tmp_path / "kept.xpt"
    kv.write_xpt(str(path), [honest])
    got = kv.read_xpt(str(path))
    while not chunks[-1].strip():
        chunks.pop()  # rows of blanks at the end read as padding
    assert [d["name"] for d in got] == ["HONEST"] and len(got[0]["data"]) == len(chunks) + 1
    assert got[0]["data"][:4] == [["abc"], ["HEADER"], ["RECORD*"], ["******M"]]


def test_a_member_ends_only_where_rows_end(tmp_path):
    """A member header spelled at an 80-byte record boundary inside a row (here by bytes
    patched into a file) is part of the values: the member goes on."""
    rows = [["ABCDEFG"] for _ in range(40)]
    ds = {"name": "ONE", "label": "", "data": rows, "variables": [{"name": "S", "var_type": "character", "length": 7}]}
    path = tmp_path / "one.xpt"
    kv.write_xpt(str(path), [ds])
    data = bytearray(path.read_bytes())
    obs_at = data.index(b"HEADER RECORD*******OBS") + 80
    header = b"HEADER RECORD*******MEMBER  HEADER RECORD!!!!!!!000000000000000001600000000140  "
    at = obs_at + 80  # 80 = 11 rows of 7 and 3 bytes of the 12th
    data[at:at + 80] = header
    path.write_bytes(bytes(data))
    got = kv.read_xpt(str(path))
    assert [d["name"] for d in got] == ["ONE"] and len(got[0]["data"]) == 40
    # At a row boundary followed by a whole member, the same record does start one.
    (tmp_path / "two.xpt").write_bytes(bytes(data[:obs_at + 77]) + b"   " + member_bytes(tmp_path, ds))
    assert [d["name"] for d in kv.read_xpt(str(tmp_path / "two.xpt"))] == ["ONE", "ONE"]


def test_xpt_to_nonmem_missing_dv_is_lost_data():
    """A missing AVAL was an observed 0; it is a lost-data record (MDV 1) now, whatever an MDV
    column says, and so is a text that is not a number or a NaN (once an observed NaN)."""
    ds = {"name": "X", "label": "", "data": [["S1", 0.5, 3.0, 0.0], ["S1", 1.0, None, 0.0], ["S1", 2.0, 2.0, None],
                                              ["S2", 1.0, None, None], ["S2", 2.0, 1.5, 0.0]],
          "variables": [{"name": "USUBJID", "var_type": "character", "length": 8},
                        {"name": "TIME", "var_type": "numeric", "length": 8},
                        {"name": "AVAL", "var_type": "numeric", "length": 8},
                        {"name": "MDV", "var_type": "numeric", "length": 8}]}
    got = kv.xpt_to_nonmem(ds)
    assert got["times"] == [0.5, 2.0, 2.0] and got["dv"] == [3.0, 2.0, 1.5] and got["subject_idx"] == [0, 0, 1]
    ds["variables"][2]["var_type"] = "character"
    ds["variables"][2]["length"] = 8
    ds["data"] = [["S1", 0.5, "3.0", 0.0], ["S1", 1.0, "<LLOQ", 0.0], ["S1", 2.0, "", 0.0]]
    got = kv.xpt_to_nonmem(ds)
    assert got["times"] == [0.5] and got["dv"] == [3.0]
    ds["variables"][2]["var_type"] = "numeric"
    ds["data"] = [["S1", 0.5, 3.0, 0.0], ["S1", 1.0, float("nan"), 0.0]]
    got = kv.xpt_to_nonmem(ds)
    assert got["times"] == [0.5] and got["dv"] == [3.0]


# A file longer than memory can hold (a sparse file of 4 GiB under an address-space limit of
# 1 GiB more than the interpreter has): refused by name before a byte is read, where the
# readers allocated the whole length and ended in a bare MemoryError. The transport-file, the
# HistFactory-document, the table and the unbinned-document readers share the one file reader;
# the unbinned reader's refusal is the cause of its error, shown after " | ".
CHAINED = """
def chained(f, *args):
    try:
        return f(*args)
    except ValueError as e:
        parts, c = [str(e)], e.__cause__
        while c is not None:
            parts.append(str(c))
            c = c.__cause__
        raise ValueError(" | ".join(parts)) from None
"""


@pytest.mark.parametrize("call, prefix", [
    ("k.read_xpt(path)", "ValueError: I/O error: {path}: "),
    ("k.HistFactoryModel.from_xml(path)", "ValueError: Failed to parse HistFactory XML: XML error: reading {path}: "),
    ("k.measurement_combine_build_spec_from_manifest_json(path)",
     "ValueError: Validation error: failed to read measurement-combination manifest '{path}': "),
    ("chained(k.UnbinnedModel.from_config, path)", "ValueError: Failed to read unbinned spec: failed to read {path} | "),
])
def test_a_file_longer_than_memory_is_refused_by_name(tmp_path, call, prefix):
    from conftest import run_limited
    path = tmp_path / "big.dat"
    with open(path, "wb") as f:
        f.truncate(4 << 30)
    got = run_limited(call, setup=CHAINED + "path = %r" % str(path))
    assert got.startswith(prefix.format(path=path)), got
    # Readers that hold more than the text say what they need.
    assert re.search(r"the file holds 4294967296 bytes(, and reading it needs about \d+ bytes)?, more than the \d+ "
                     r"bytes of memory available$", got), got


# A file that memory holds once but not together with the copies its reader makes (the
# HistFactory reader parses the text into a tree of about its size, the YAML reader of the
# unbinned documents and combination manifests copies its scalars' texts): refused by name
# before it is read. The HistFactory reader made a second full copy of the text that the
# check did not count, and the manifest's read counted the text alone: both ended in a bare
# MemoryError.
@pytest.mark.parametrize("call, prefix", [
    ("k.HistFactoryModel.from_xml(path)", "ValueError: Failed to parse HistFactory XML: XML error: reading {path}: "),
    ("chained(k.UnbinnedModel.from_config, path)", "ValueError: Failed to read unbinned spec: failed to read {path} | "),
    ("k.measurement_combine_build_spec_from_manifest_json(path)",
     "ValueError: Validation error: failed to read measurement-combination manifest '{path}': "),
])
def test_a_file_whose_copies_memory_cannot_hold_is_refused_by_name(tmp_path, call, prefix):
    from conftest import run_limited
    headroom = 1 << 30
    size = headroom * 6 // 10
    path = tmp_path / "big.dat"
    with open(path, "wb") as f:
        f.truncate(size)
    got = run_limited(call, setup=CHAINED + "path = %r" % str(path), headroom=headroom)
    assert got.startswith(prefix.format(path=path)), got
    need = re.search(r"the file holds %d bytes, and reading it needs about (\d+) bytes, more than the (\d+) bytes "
                     r"of memory available$" % size, got)
    assert need and int(need.group(1)) == 2 * size and int(need.group(2)) < 2 * size, got


# A YAML document of few nodes and many bytes (a long comment) under an address-space limit
# that holds its text and its scalars' arena: read, and the model built. Room for an event
# per two bytes of text (48 bytes each) was taken before the first event, 24 bytes a byte that
# no check counted, and the read ended in a bare MemoryError.
def test_a_yaml_document_of_few_nodes_is_read_within_its_count(tmp_path):
    from conftest import run_limited
    headroom = 1 << 30
    rng = np.random.default_rng(1)
    pq.write_table(pa.table({"m": rng.uniform(0, 10, 200)}), tmp_path / "ev.parquet")
    doc = {"schema_version": "korvalis_unbinned_spec_v0",
           "model": {"poi": "nb", "parameters": [{"name": "nb", "init": 200, "bounds": [0, 1e4]},
                                                 {"name": "lam", "init": -0.1, "bounds": [-3, 3]}]},
           "channels": [{"name": "SR", "data": {"file": "ev.parquet"},
                         "observables": [{"name": "m", "bounds": [0, 10]}],
                         "processes": [{"name": "b", "pdf": {"type": "exponential", "observable": "m",
                                                             "params": ["lam"]},
                                        "yield": {"type": "parameter", "name": "nb"}}]}]}
    path = tmp_path / "s.yaml"
    with open(path, "w") as f:
        f.write(json.dumps(doc) + "\n# " + "x" * (headroom // 10) + "\n")
    assert run_limited("k.UnbinnedModel.from_config(path)", setup="path = %r" % str(path),
                       headroom=headroom) == "ok"
