"""Models from Arrow IPC and Parquet tables, and models exported as Arrow IPC."""
import json
import random

import pytest

import korvalis._core as core

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pyhf = pytest.importorskip("pyhf")


def ipc(table):
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table)
    return sink.getvalue().to_pybytes()


YIELDS = pa.table(
    {
        "channel": ["SR", "SR", "CR"],
        "sample": ["signal", "bkg", "bkg"],
        "yields": [[5.0, 3.0], [50.0, 52.0], [100.0, 90.0]],
        "stat_error": [None, [5.0, 6.0], [8.0, 9.0]],
    }
)
MODIFIERS = pa.table(
    {
        "channel": ["SR", "SR", "SR", "CR", "SR"],
        "sample": ["signal", "bkg", "bkg", "bkg", "bkg"],
        "modifier_name": ["mu", "bkg_norm", "shape", "bkg_norm", "stat_SR"],
        "modifier_type": ["normfactor", "normsys", "histosys", "normsys", "staterror"],
        "data_hi": [None, [1.1], [52.0, 55.0], [1.05], None],
        "data_lo": [None, [0.9], [48.0, 50.0], [0.95], None],
        "data": [None, None, None, None, [5.0, 6.0]],
    }
)

# The pyhf workspaces the two tables stand for (channels sorted by name).
IMPLICIT_WS = {
    "channels": [
        {"name": "CR", "samples": [{"name": "bkg", "data": [100.0, 90.0],
                                    "modifiers": [{"name": "staterror_CR", "type": "staterror", "data": [8.0, 9.0]}]}]},
        {"name": "SR", "samples": [
            {"name": "signal", "data": [5.0, 3.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "bkg", "data": [50.0, 52.0],
             "modifiers": [{"name": "staterror_SR", "type": "staterror", "data": [5.0, 6.0]}]}]},
    ],
    "observations": [{"name": "CR", "data": [100.0, 90.0]}, {"name": "SR", "data": [55.0, 55.0]}],
    "measurements": [{"name": "NormalMeasurement", "config": {"poi": "mu", "parameters": []}}],
    "version": "1.0.0",
}
MODIFIED_WS = {
    "channels": [
        {"name": "CR", "samples": [{"name": "bkg", "data": [100.0, 90.0], "modifiers": [
            {"name": "bkg_norm", "type": "normsys", "data": {"hi": 1.05, "lo": 0.95}}]}]},
        {"name": "SR", "samples": [
            {"name": "signal", "data": [5.0, 3.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "bkg", "data": [50.0, 52.0], "modifiers": [
                {"name": "bkg_norm", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}},
                {"name": "shape", "type": "histosys", "data": {"hi_data": [52.0, 55.0], "lo_data": [48.0, 50.0]}},
                {"name": "stat_SR", "type": "staterror", "data": [5.0, 6.0]}]}]},
    ],
    "observations": [{"name": "CR", "data": [100.0, 90.0]}, {"name": "SR", "data": [55.0, 55.0]}],
    "measurements": [{"name": "NormalMeasurement", "config": {"poi": "mu", "parameters": []}}],
    "version": "1.0.0",
}


def assert_same_nll(model, ws_spec):
    """The model's NLL equals the NLL of the model built from the pyhf JSON, and pyhf's."""
    twin = core.HistFactoryModel.from_workspace(json.dumps(ws_spec))
    assert model.parameter_names() == twin.parameter_names()
    pyhf.set_backend("numpy")
    ws = pyhf.Workspace(ws_spec)
    pm = ws.model(modifier_settings={"normsys": {"interpcode": "code4"}, "histosys": {"interpcode": "code4p"}})
    data = ws.data(pm)
    rng = random.Random(7)
    names = model.parameter_names()
    for _ in range(5):
        pars = [rng.uniform(0.8, 1.2) if "stat" in n else rng.uniform(0.5, 1.5) if n == "mu" else rng.uniform(-1, 1)
                for n in names]
        assert model.nll(pars) == twin.nll(pars)
        by_name = dict(zip(names, pars))
        order = []
        for par in pm.config.par_order:
            n = pm.config.param_set(par).n_parameters
            order += [by_name[par]] if n == 1 else [by_name["%s[%d]" % (par, i)] for i in range(n)]
        assert model.nll(pars) == pytest.approx(-float(pm.logpdf(order, data)[0]), rel=1e-12)


def test_ipc_and_parquet_build_the_model_of_the_equivalent_workspace(tmp_path):
    assert_same_nll(core.from_arrow_ipc(ipc(YIELDS)), IMPLICIT_WS)
    pq.write_table(YIELDS, tmp_path / "yields.parquet")
    pq.write_table(MODIFIERS, tmp_path / "mods.parquet")
    assert_same_nll(core.from_parquet(str(tmp_path / "yields.parquet")), IMPLICIT_WS)
    with_mods = core.from_parquet_with_modifiers(str(tmp_path / "yields.parquet"), str(tmp_path / "mods.parquet"))
    assert_same_nll(with_mods, MODIFIED_WS)


def test_poi_and_observations():
    table = pa.table({"channel": ["A", "A"], "sample": ["sig", "signal"], "yields": [[1.0, 2.0], [3.0, 4.0]]})
    model = core.from_arrow_ipc(ipc(table), poi="sig", observations={"A": [7.0, 8.0], "Z": [1.0]})
    assert model.parameter_names() == ["sig"]
    assert model.observed_main_by_channel()[0]["y"] == [7.0, 8.0]
    assert core.from_arrow_ipc(ipc(table), observations={}).observed_main_by_channel()[0]["y"] == [4.0, 6.0]


def test_parquet_paths_that_are_not_regular_files(tmp_path, fifo):
    good = str(tmp_path / "y.parquet")
    pq.write_table(YIELDS, good)
    zero = tmp_path / "zero.parquet"
    zero.symlink_to("/dev/zero")
    for path, reason in ((tmp_path, "Is a directory"), (fifo, "not a regular file"), (zero, "not a regular file"),
                         ("", "No such file or directory")):
        for call, name in ((lambda p: core.from_parquet(p), "path"),
                           (lambda p: core.from_parquet_with_modifiers(good, p), "modifiers_path"),
                           (lambda p: core.from_parquet_with_modifiers(p, good), "yields_path")):
            with pytest.raises(ValueError) as info:
                call(str(path))
            assert str(info.value) == "Parquet ingest failed: %s '%s': IO error: %s" % (name, path, reason)


@pytest.mark.parametrize("bad", [float("nan"), -2.0, float("inf")])
def test_observations_must_be_finite_counts(tmp_path, bad):
    table = pa.table({"channel": ["A", "B"], "sample": ["s", "s"], "yields": [[1.0, 2.0], [3.0]]})
    path = str(tmp_path / "t.parquet")
    pq.write_table(table, path)
    calls = [lambda obs: core.from_arrow_ipc(ipc(table), observations=obs),
             lambda obs: core.from_parquet(path, observations=obs)]
    for call in calls:
        with pytest.raises(ValueError, match=r"^Model construction failed: Validation error: Observed count of "
                                             r"channel 'A' bin 1 must be finite and >= 0, got "):
            call({"A": [7.0, bad], "B": [1.0]})


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: core.from_arrow_ipc(b""), ValueError, "Arrow ingest failed: Arrow IPC deserialization failed: "),
        (lambda: core.from_arrow_ipc(bytearray(ipc(YIELDS))), TypeError, "ipc_bytes"),
        (lambda: core.from_arrow_ipc(ipc(pa.table({"channel": ["A"], "yields": [[1.0]]}))), ValueError,
         "Arrow ingest failed: missing required column: sample"),
        (lambda: core.from_arrow_ipc(ipc(pa.table({"channel": ["A"], "sample": ["s"], "yields": [[1.0, None]]}))),
         ValueError, "Arrow ingest failed: row 0: yields list holds a null item"),
        (lambda: core.from_parquet("/nonexistent/file.parquet"), ValueError,
         "Parquet ingest failed: path '/nonexistent/file.parquet': IO error: "),
        (lambda: core.from_parquet(123), TypeError, "path"),
        (lambda: core.from_arrow_ipc(ipc(YIELDS), observations=[1]), TypeError, "observations"),
        (lambda: core.from_arrow_ipc(ipc(pa.table({"channel": ["A"], "sample": ["s"], "yields": [[-1.0]],
                                                    "stat_error": [[0.5]]}))),
         None, None),
    ],
)
def test_ingest_failures(call, exc, text):
    if exc is None:
        # Whatever the model build says of a negative yield, it is a clear ValueError or a model.
        try:
            call()
        except ValueError as e:
            assert str(e).startswith("Model construction failed: ")
        return
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)
    if exc is ValueError:
        assert str(info.value).startswith(text)


def test_exports_read_back_in_pyarrow():
    model = core.from_arrow_ipc(ipc(YIELDS))
    init = model.suggested_init()
    reader = pa.ipc.open_stream(core.to_arrow_yields_ipc(model))
    table = reader.read_all()
    assert table.schema.metadata is None
    assert table.schema == pa.schema([pa.field("channel", pa.utf8(), False), pa.field("sample", pa.utf8(), False),
                                      pa.field("yields", pa.list_(pa.field("item", pa.float64(), True)), False)])
    assert table.column("channel").to_pylist() == ["CR", "SR"]
    assert table.column("sample").to_pylist() == ["total", "total"]
    flat = [v for row in table.column("yields").to_pylist() for v in row]
    assert flat == model.expected_data(init, include_auxdata=False) or flat == pytest.approx(
        model.expected_data(init, include_auxdata=False), rel=0, abs=0)

    params = [v + 0.25 for v in init] + [99.0]
    ptable = pa.ipc.open_stream(core.to_arrow_params_ipc(model, params)).read_all()
    assert ptable.schema.names == ["name", "index", "value", "bound_lo", "bound_hi", "init"]
    assert ptable.schema.field("index").type == pa.uint32()
    assert ptable.column("name").to_pylist() == model.parameter_names()
    assert ptable.column("index").to_pylist() == list(range(len(init)))
    assert ptable.column("value").to_pylist() == params[: len(init)]
    assert ptable.column("init").to_pylist() == init
    assert [list(b) for b in zip(ptable.column("bound_lo").to_pylist(), ptable.column("bound_hi").to_pylist())] == [
        list(b) for b in model.suggested_bounds()]
    default = pa.ipc.open_stream(core.to_arrow_params_ipc(model)).read_all()
    assert default.column("value").to_pylist() == init


def message_offsets(stream):
    """(offset of the message, offset of its body) for every message of an IPC stream;
    each message is the continuation marker, the 32-bit metadata length, the metadata
    and the body."""
    out, at = [], 0
    for msg in pa.ipc.MessageReader.open_stream(stream):
        body_at = at + 8 + msg.metadata.size
        out.append((at, body_at))
        at = body_at + (msg.body.size if msg.body is not None else 0)
    return out


def test_exports_align_messages_and_bodies_to_64_bytes():
    model = core.from_arrow_ipc(ipc(YIELDS))
    for stream in (core.to_arrow_params_ipc(model), core.to_arrow_yields_ipc(model, model.suggested_init())):
        offsets = message_offsets(stream)
        assert len(offsets) == 2  # schema, one record batch
        assert all(at % 64 == 0 and body % 64 == 0 for at, body in offsets), offsets
    # The check sees the difference: pyarrow's own writer pads to 8 bytes only.
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, YIELDS.schema) as writer:
        writer.write_table(YIELDS)
    assert any(body % 64 for _, body in message_offsets(sink.getvalue()))


def test_export_failures():
    model = core.from_arrow_ipc(ipc(YIELDS))
    short = model.suggested_init()[:-1]
    for fn in (core.to_arrow_yields_ipc, core.to_arrow_params_ipc):
        with pytest.raises(ValueError) as info:
            fn(model, short)
        assert str(info.value).startswith("Arrow export failed: Arrow error: ")
        assert "Gandiva" not in str(info.value)
    n = len(model.suggested_init())
    with pytest.raises(ValueError) as info:
        core.to_arrow_yields_ipc(model, short)
    assert str(info.value) == ("Arrow export failed: Arrow error: Compute error: Validation error: Parameter length "
                               f"mismatch: expected {n}, got {n - 1}")
    with pytest.raises(TypeError, match="model"):
        core.to_arrow_params_ipc("not a model")
