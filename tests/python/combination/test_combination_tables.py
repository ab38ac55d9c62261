"""Specifications built from delimited tables and from manifests."""

import csv
import io
import json
import os

import numpy as np
import pytest

import korvalis._core as core

build = core.measurement_combine_build_spec_json
from_manifest = core.measurement_combine_build_spec_from_manifest_json

MEAS = "name,value\na,1.5\nb,2.0\nc,1.8\n"
COV = ",a,b,c\na,0.04,0.01,0\nb,0.01,0.09,0\nc,0,0,0.16\n"
SYST = ("systematic,measurement,magnitude,error_on_error,aux_mean\n"
        "jes,a,0.1,0.2,\njes,b,0.2,,\njes,c,0.3,0.2,\n"
        "lumi,a,0.05,,\nlumi,b,0.05,,\nlumi,c,0.05,,\n")
CORR = ("systematic,row_measurement,col_measurement,corr\n"
        "jes,a,b,0.3\njes,c,b,0.2\njes,a,c,0.1\nlumi,a,b,1\nlumi,b,c,1\nlumi,c,a,1\n")

HAND = {
    "schema_version": "korvalis_measurement_combination_v0",
    "poi": "mu",
    "measurements": [{"name": "a", "value": 1.5}, {"name": "b", "value": 2.0}, {"name": "c", "value": 1.8}],
    "stat_covariance": [[0.04, 0.01, 0.0], [0.01, 0.09, 0.0], [0.0, 0.0, 0.16]],
    "systematics": [
        {"name": "jes", "magnitudes": [0.1, 0.2, 0.3], "corr": [[1.0, 0.3, 0.1], [0.3, 1.0, 0.2], [0.1, 0.2, 1.0]],
         "error_on_error": 0.2, "aux_mean": 0.0},
        {"name": "lumi", "magnitudes": [0.05, 0.05, 0.05], "corr": [[1.0] * 3] * 3,
         "error_on_error": 0.0, "aux_mean": 0.0},
    ],
}


def test_tables_give_the_hand_written_spec_and_the_same_combination():
    text = build(MEAS, COV, systematics_table=SYST, correlations_table=CORR)
    assert json.loads(text) == HAND
    # Tabs, CR LF, blank lines first, shuffled columns and rows, an extra column.
    tabbed = "\r\n\r\nvalue\tnote\tname\r\n1.5\tx\ta\r\n2.0\t\tb\r\n1.8\ty\tc\r\n"
    cov = ",c,a,b\nb,0,0.01,0.09\nc,0.16,0,0\na,0,0.04,0.01\n"
    assert build(tabbed, cov, poi=" mu\t", systematics_table=SYST, correlations_table=CORR) == text
    assert core.measurement_combine_json(text) == core.measurement_combine_json(json.dumps(HAND))
    # None for an optional table is the same as leaving it out.
    assert build(MEAS, COV, systematics_table=None, correlations_table=None) == build(MEAS, COV)
    with pytest.raises(TypeError, match="poi"):
        build(MEAS, COV, poi=None)


def test_column_order_of_the_covariance_table():
    spec = json.loads(build("name,value\na,1\nb,2\n", ",b,a\na,0.1,1.0\nb,2.0,0.1\n"))
    assert spec["stat_covariance"] == [[1.0, 0.1], [0.1, 2.0]]
    # A repeated column: the last one counts.
    spec = json.loads(build("name,value\na,1\nb,2\n", ",a,b,b\na,1,9,0.1\nb,0.1,9,2\n"))
    assert spec["stat_covariance"] == [[1.0, 0.1], [0.1, 2.0]]


V = "Validation error: "


@pytest.mark.parametrize("args,message", [
    (("name,value\n", COV), "measurements table must contain at least one row"),
    (("name,value\na,1\na,2\n", COV), "measurements table contains duplicate measurement 'a'"),
    (("name,value\n ,1\n", COV), "measurements table contains an empty measurement name"),
    (("Name,Value\na,1\n", COV), "invalid measurements table: line 2 (byte 11): missing field `name`"),
    (("name,value\na,\n", COV),
     "invalid measurements table: line 2 (byte 11): field `value`: cannot parse float from empty string"),
    (("name,value\na,1.0.0\n", COV), "invalid measurements table: line 2 (byte 11): field `value`: invalid float literal"),
    (("name,value\na,1,5\n", COV),
     "invalid measurements table: line 2 (byte 11): found record with 3 fields, but the header has 2 fields"),
    ((MEAS, ""), "stat_covariance table is empty"),
    ((MEAS, "a\nb\n"), "stat_covariance table must have a leading row-name column and at least one data column"),
    ((MEAS, ",a,,c\n"), "stat_covariance header contains an empty measurement name"),
    ((MEAS, ",a,b\n"), "stat_covariance columns must match measurement names exactly"),
    ((MEAS, ",a,b,c\n"), "stat_covariance must contain exactly one row for each measurement"),
    ((MEAS, COV + "d,1,1,1\n"), "stat_covariance row 'd' does not match any measurement name"),
    ((MEAS, COV + "a,1,1,1\n"), "stat_covariance row 'a' appears more than once"),
    ((MEAS, ",a,b,c\na,1,x,0\n"), "stat_covariance contains a non-numeric entry: invalid float literal"),
    ((MEAS, ",a,b,c\na,1,,0\n"), "stat_covariance contains a non-numeric entry: cannot parse float from empty string"),
    ((MEAS, ",a,b,c\na,1,1,1\nb,1,1\n"),
     "invalid stat_covariance table: line 3 (byte 15): found record with 3 fields, but the header has 4 fields"),
    ((MEAS, COV.replace("0.16", "nan")), "stat_covariance contains non-finite values"),
])
def test_table_messages(args, message):
    with pytest.raises(ValueError) as e:
        build(*args)
    assert str(e.value).startswith(V + message), str(e.value)


def test_poi_and_float_grammar():
    with pytest.raises(ValueError, match="^Validation error: poi must be non-empty$"):
        build("not even a table", "", poi=" \t\u3000")
    spec = json.loads(build("name,value\na,+1e-3\nb,.5\nc,5.\n", ",a,b,c\na,1,0,0\nb,0,1,0\nc,0,0,1\n"))
    assert [m["value"] for m in spec["measurements"]] == [0.001, 0.5, 5.0]
    for cell in ["0x10", "1e", "e5", "1_0", "--1", "inf1", "١"]:
        with pytest.raises(ValueError, match="invalid float literal"):
            build(f"name,value\na,{cell}\n", ",a\na,1\n")
    with pytest.raises(ValueError, match=r"measurements\[0\].value must be finite"):
        build("name,value\na,-Infinity\n", ",a\na,1\n")


@pytest.mark.parametrize("syst,corr,message", [
    (None, CORR, "correlations table requires a systematics table"),
    ("systematic,measurement,magnitude\njes,a,0.1\njes,b,0.1\n", None,
     "systematics table must define a magnitude for every measurement in systematic 'jes'"),
    ("systematic,measurement,magnitude\njes,a,0.1\njes,a,0.1\n", None,
     "systematics table repeats systematic 'jes' for measurement 'a'"),
    ("systematic,measurement,magnitude\njes,d,0.1\n", None, "systematics table references unknown measurement 'd'"),
    ("systematic,measurement,magnitude\n,a,0.1\n", None, "systematics table contains an empty systematic name"),
    ("systematic,measurement,magnitude,error_on_error\ns,a,1,0.5\ns,b,1,0.6\ns,c,1,\n", None,
     "systematics table has inconsistent error_on_error for systematic 's'"),
    ("systematic,measurement,magnitude,aux_mean\ns,a,1,0.5\ns,b,1,0.6\ns,c,1,\n", None,
     "systematics table has inconsistent aux_mean for systematic 's'"),
    ("systematic,measurement\ns,a\n", None, "invalid systematics table: line 2 (byte 23): missing field `magnitude`"),
    (SYST, CORR.replace("jes,c,b,0.2\n", ""), "correlations table is incomplete for systematic 'jes' pair ('b', 'c')"),
    (SYST, CORR + "jes,b,a,0.4\n", "correlations table contains asymmetric entries for systematic 'jes' pair ('a', 'b')"),
    (SYST, CORR + "jes,a,b,0.35\n",
     "correlations table contains conflicting entries for systematic 'jes' pair ('a', 'b')"),
    (SYST, CORR + "jes,a,d,0.1\n", "correlations table references unknown measurement 'd' in systematic 'jes'"),
    (SYST, CORR + "jes,,b,0.1\n", "correlations table contains an empty systematic or measurement name"),
])
def test_systematics_messages(syst, corr, message):
    with pytest.raises(ValueError) as e:
        build(MEAS, COV, systematics_table=syst, correlations_table=corr)
    assert str(e.value) == V + message


def test_systematics_rules():
    # Name order is byte order; identity without correlation rows; 1e-13 is no difference.
    syst = ("systematic,measurement,magnitude,error_on_error\n"
            "zeta,a,1,0.5\nzeta,b,1,0.5000000000001\nzeta,c,1,\nB,a,1,\nB,b,1,\nB,c,1,\n")
    spec = json.loads(build(MEAS, COV, systematics_table=syst))
    assert [s["name"] for s in spec["systematics"]] == ["B", "zeta"]
    assert spec["systematics"][1]["error_on_error"] == 0.5
    assert spec["systematics"][0]["corr"] == np.eye(3).tolist()
    # A header-only systematics table gives none, and the correlations table is not read.
    spec = json.loads(build(MEAS, COV, systematics_table="systematic,measurement,magnitude\n",
                            correlations_table="garbage,\"\n"))
    assert spec["systematics"] == []
    # Rows of systematics the systematics table does not know are ignored.
    spec = json.loads(build(MEAS, COV, systematics_table=SYST, correlations_table=CORR + "other,a,z,0.5\n"))
    assert len(spec["systematics"]) == 2


def csv_names(text, delimiter):
    rows = [r for r in csv.reader(io.StringIO(text, newline=""), delimiter=delimiter, doublequote=True) if r]
    header = [h.strip() for h in rows[0]]
    return [r[header.index("name")].strip() for r in rows[1:]]


def test_record_splitting_matches_python_csv():
    rng = np.random.default_rng(3)
    alphabet = ['a', 'b', ' ', '"', ',', '\t', '\n', '\r\n', 'é', '€', 'x']
    for trial in range(300):
        delimiter = "," if trial % 2 == 0 else "\t"
        names, lines = set(), []
        for i in range(int(rng.integers(1, 6))):
            raw = "".join(rng.choice(alphabet, size=int(rng.integers(1, 8)))) + f"#{trial}.{i}"
            quoted = '"' + raw.replace('"', '""') + '"'
            lines.append(f"{quoted}{delimiter}{i}.5")
        nl = "\r\n" if trial % 3 == 0 else ("\r" if trial % 3 == 1 else "\n")
        header = f"name{delimiter}value" if delimiter == "," else f"name\tvalue"
        text = nl.join([header] + lines) + nl
        # The delimiter is inferred from the first non-blank line split at LF only: with CR
        # line ends a comma anywhere in the text chooses the comma. Compare where it is ours.
        first = next((ln.strip() for ln in text.split("\n") if ln.strip()), "")
        if ("\t" in first and "," not in first) != (delimiter == "\t"):
            continue
        expected = csv_names(text, delimiter)
        if len(set(expected)) != len(expected) or any(not e for e in expected):
            continue
        cov = ",".join([""] + [f'"{n.replace(chr(34), chr(34) * 2)}"' for n in expected]) + "\n"
        for k, n in enumerate(expected):
            cov += f'"{n.replace(chr(34), chr(34) * 2)}",' + ",".join("1" if j == k else "0" for j in range(len(expected))) + "\n"
        spec = json.loads(build(text, cov))
        assert [m["name"] for m in spec["measurements"]] == expected


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return str(path)


MANIFEST = {"schema_version": "korvalis_measurement_combination_manifest_v0",
            "measurements_table": "tables/m.csv", "stat_covariance_table": "tables/cov.csv"}


@pytest.fixture
def tables(tmp_path):
    write(tmp_path / "tables" / "m.csv", MEAS)
    write(tmp_path / "tables" / "cov.csv", COV)
    write(tmp_path / "tables" / "s.csv", SYST)
    write(tmp_path / "tables" / "c.csv", CORR)
    return tmp_path


def test_manifest_yaml_and_json(tables, monkeypatch):
    yaml_text = ("schema_version: '  korvalis_measurement_combination_manifest_v0 '\nnotes: ignored\n"
                 "measurements_table: tables/m.csv\nstat_covariance_table: tables/cov.csv\n"
                 "systematics_table: tables/s.csv\ncorrelations_table: '  tables/c.csv  '\n")
    spec = json.loads(from_manifest(write(tables / "run" / ".." / "manifest.yaml", yaml_text)))
    assert spec == HAND
    # A .yaml file holding JSON reads; no poi gives "mu"; ~ means no table.
    assert json.loads(from_manifest(write(tables / "m.yaml", json.dumps(MANIFEST))))["poi"] == "mu"
    no_syst = json.loads(from_manifest(write(tables / "m2.yml", yaml_text.replace(
        "systematics_table: tables/s.csv\ncorrelations_table: '  tables/c.csv  '\n", "systematics_table: ~\n"))))
    assert no_syst["systematics"] == []
    # Absolute paths are used as they are; a bare file name resolves from the working directory.
    absolute = dict(MANIFEST, measurements_table="  " + str(tables / "tables" / "m.csv") + "  ", poi="p",
                    stat_covariance_table=str(tables / "tables" / "cov.csv"))
    assert json.loads(from_manifest(write(tables / "elsewhere" / "x.json", json.dumps(absolute))))["poi"] == "p"
    monkeypatch.chdir(tables)
    assert json.loads(from_manifest("m.yaml"))["poi"] == "mu"


def test_manifest_failures(tables):
    path = write(tables / "spec.JSON", "schema_version: x\n")
    with pytest.raises(ValueError) as e:
        from_manifest(path)
    assert str(e.value).startswith(f"Validation error: invalid measurement-combination manifest JSON '{path}': ")
    assert "yaml=" not in str(e.value)
    two = write(tables / "two.yaml", "a: 1\n---\nb: 2\n")
    with pytest.raises(ValueError) as e:
        from_manifest(two)
    msg = str(e.value)
    assert msg.startswith(f"Validation error: invalid measurement-combination manifest '{two}': yaml=")
    assert "more than one document" in msg and "; json=" in msg
    empty = write(tables / "empty.yaml", "")
    with pytest.raises(ValueError, match="yaml=.*; json=EOF while parsing a value"):
        from_manifest(empty)
    marker = write(tables / "marker.yaml", "---\n")
    with pytest.raises(ValueError, match="yaml=.*missing field `schema_version`"):
        from_manifest(marker)
    with pytest.raises(ValueError, match=f"^Validation error: failed to read measurement-combination manifest '{tables}': "):
        from_manifest(str(tables))
    missing = dict(MANIFEST, correlations_table="tables/none.csv", systematics_table="tables/s.csv")
    with pytest.raises(ValueError) as e:
        from_manifest(write(tables / "miss.json", json.dumps(missing)))
    assert str(e.value).startswith(
        f"Validation error: failed to read manifest correlations table '{tables}/tables/none.csv': ")
    both = dict(missing, measurements_table="nope.csv")
    with pytest.raises(ValueError, match="failed to read manifest measurements table"):
        from_manifest(write(tables / "both.json", json.dumps(both)))
    for field, value, message in [
        ("schema_version", "korvalis_measurement_combination_manifest_v1",
         "schema_version must be 'korvalis_measurement_combination_manifest_v0'"),
        ("poi", "  ", "poi must be non-empty"),
        ("systematics_table", "", "systematics_table must be non-empty when provided"),
        ("correlations_table", " ", "correlations_table must be non-empty when provided"),
    ]:
        with pytest.raises(ValueError) as e:
            from_manifest(write(tables / "bad.json", json.dumps(dict(MANIFEST, **{field: value}))))
        assert str(e.value) == "Validation error: " + message
    latin1 = tables / "latin1.yaml"
    latin1.write_bytes(b"schema_version: caf\xe9\n")
    with pytest.raises(ValueError, match="^Validation error: failed to read measurement-combination manifest .*UTF-8"):
        from_manifest(str(latin1))
    bad_cell = write(tables / "tables" / "bad.csv", MEAS.replace("1.5", "nan"))
    with pytest.raises(ValueError, match=r"measurements\[0\].value must be finite"):
        from_manifest(write(tables / "nan.json", json.dumps(dict(MANIFEST, measurements_table=bad_cell))))


def test_manifest_reads_regular_files_only(tables):
    """A FIFO would block until Ctrl-C, /dev/zero would fill memory, and a NUL would cut the
    path short: each is refused at once with the reason."""
    fifo = tables / "tables" / "fifo.csv"
    os.mkfifo(fifo)
    (tables / "tables" / "zero.csv").symlink_to("/dev/zero")
    for entry, name in [("stat_covariance_table", "fifo.csv"), ("measurements_table", "zero.csv")]:
        label = entry[: -len("_table")]
        with pytest.raises(ValueError) as e:
            from_manifest(write(tables / f"{name}.json", json.dumps(dict(MANIFEST, **{entry: f"tables/{name}"}))))
        assert str(e.value) == (f"Validation error: failed to read manifest {label} table "
                                f"'{tables}/tables/{name}': not a regular file")
    # The manifest itself: a FIFO, and a path that reads as manifest.json up to its NUL.
    os.mkfifo(tables / "m.json")
    with pytest.raises(ValueError, match="manifest .*m.json': not a regular file$"):
        from_manifest(str(tables / "m.json"))
    good = write(tables / "good.json", json.dumps(MANIFEST))
    with pytest.raises(ValueError, match="': the path holds a NUL byte$"):
        from_manifest(good + "\x00x")
    with pytest.raises(ValueError, match="failed to read manifest measurements table .*: the path holds a NUL byte$"):
        from_manifest(write(tables / "nul.json", json.dumps(dict(MANIFEST, measurements_table="tables/m.csv\x00x"))))
