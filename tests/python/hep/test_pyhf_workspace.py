"""pyhf workspaces read into the records and written back, checked against pyhf itself."""
import copy
import glob
import json
import math
import os
import pathlib
import random

import pytest

import korvalis._core as core

pytestmark = [pytest.mark.usefixtures("hooks"), pytest.mark.filterwarnings("ignore::DeprecationWarning")]
pyhf = pytest.importorskip("pyhf")


def fixtures_dir():
    env = os.environ.get("KORVALIS_FIXTURES")
    path = pathlib.Path(env) if env else pathlib.Path(__file__).resolve().parents[3].parent / "shared" / "fixtures"
    return path if path.is_dir() else None


def roundtrip(spec):
    pretty, compact = core._test_pyhf_workspace_roundtrip(json.dumps(spec))
    assert json.loads(compact) == json.loads(pretty)
    return json.loads(pretty)


def with_written_defaults(spec):
    """The input as the writer gives it back: keys it always writes are filled in."""
    spec = copy.deepcopy(spec)
    spec.setdefault("version", None)
    for measurement in spec["measurements"]:
        config = measurement["config"]
        config.setdefault("parameters", [])
        for parameter in config["parameters"]:
            parameter.setdefault("fixed", False)
    return spec


def real_workspaces():
    found = []
    root = fixtures_dir()
    if root is not None:
        validation = root / "pyhf-validation"
        for path in sorted(validation.glob("**/*.json")):
            spec = json.loads(path.read_text())
            if isinstance(spec, dict) and {"channels", "observations", "measurements"} <= spec.keys():
                found.append((path.name, spec))
        from pyhf import readxml

        for config in sorted(validation.glob("*/config/example.xml")):
            spec = readxml.parse(str(config), str(config.parent.parent), track_progress=False)
            found.append((config.parent.parent.name, spec))
    for name, model in [
        ("uncorrelated", pyhf.simplemodels.uncorrelated_background([5.0, 10.0], [50.0, 60.0], [5.0, 12.0])),
        ("correlated", pyhf.simplemodels.correlated_background([12.0, 11.0], [50.0, 52.0], [45.0, 57.0], [55.0, 47.0])),
    ]:
        data = [51.0, 48.0] + model.config.auxdata
        found.append((name, dict(pyhf.Workspace.build(model, data))))
    return found


def test_real_workspaces_round_trip_and_validate():
    # Without the shared fixtures folder only the simple models are checked.
    for name, spec in real_workspaces():
        written = roundtrip(spec)
        assert written == with_written_defaults(spec), name
        pyhf.schema.validate(written, "workspace.json")
        # pyhf builds the same model from the written text.
        ws = pyhf.Workspace(written)
        assert ws.model().config.par_names == pyhf.Workspace(spec).model().config.par_names, name


def test_numbers_read_back_exactly():
    rng = random.Random(7)
    values = [0.0, -0.0, 1.0, 0.1, 1e-5, 1e-6, 1e15, 1e16, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308]
    for _ in range(2000):
        values.append(rng.uniform(-1, 1) * 10.0 ** rng.randint(-320, 307))
        values.append(struct_double(rng.getrandbits(64)))
    values = [v for v in values if math.isfinite(v)]
    spec = {"channels": [], "observations": [{"name": "o", "data": values}], "measurements": []}
    written = roundtrip(spec)
    got = written["observations"][0]["data"]
    assert [v.hex() for v in got] == [float(v).hex() for v in values]


def struct_double(bits):
    import struct

    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def test_reader_errors_carry_line_and_column():
    with pytest.raises(ValueError, match=r"^missing field `observations` at line 3 column 1$"):
        core._test_pyhf_workspace_roundtrip('{"channels": [],\n "measurements": []\n}')
    with pytest.raises(ValueError, match=r"^trailing characters at line 1 column 53$"):
        core._test_pyhf_workspace_roundtrip('{"channels":[],"observations":[],"measurements":[]} x')
