"""The argument and result conversion kit, reached through the module's test hooks."""
import array
import json
import math

import numpy as np
import pytest

import korvalis._core as core

pytestmark = pytest.mark.usefixtures("hooks")

ONE_D = "params buffer must be 1D (or scalar), got ndim > 1"
A = np.arange(6.0)


class FakeSeq:
    """A sequence by protocol whose length hint is a lie."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.items[i]


class BadFloat:
    def __float__(self):
        raise ZeroDivisionError("no float here")


@pytest.mark.parametrize(
    "value, expected",
    [
        ([1, 2.5, True], [1.0, 2.5, 1.0]),
        ((1, 2.5, True), [1.0, 2.5, 1.0]),
        (range(3), [0.0, 1.0, 2.0]),
        ([], []),
        (A, list(A)),
        (A[::2], [0.0, 2.0, 4.0]),
        (A[::-1], [5.0, 4.0, 3.0, 2.0, 1.0, 0.0]),
        (np.asfortranarray(A), list(A)),
        (np.array(3.5), [3.5]),
        (np.float64(2.5), [2.5]),
        (np.array([], dtype=np.float64), []),
        (A.astype(np.float32), list(A)),
        (A.astype(np.int64), list(A)),
        (A.astype(">f8"), list(A)),
        (np.frombuffer(b"\0" * 17, dtype=np.float64, offset=1), [0.0, 0.0]),  # unaligned
        (b"ab", [97.0, 98.0]),
        (bytearray(b"\x01"), [1.0]),
        (memoryview(array.array("d", [1.0, -2.0])), [1.0, -2.0]),
        ([np.float32(0.5), np.int8(-3), np.True_], [0.5, -3.0, 1.0]),
        ([math.inf, math.nan], [math.inf, math.nan]),
        (FakeSeq([1.0, 2.0], 10**18), [1.0, 2.0]),
    ],
)
def test_extract_f64_vec_accepts(value, expected):
    got = core._test_extract_f64_vec(value)
    assert len(got) == len(expected)
    assert all(a == b or (math.isnan(a) and math.isnan(b)) for a, b in zip(got, expected))


@pytest.mark.parametrize(
    "value, error, message",
    [
        (np.zeros((2, 2)), ValueError, ONE_D),
        (np.zeros((1, 1, 1)), ValueError, ONE_D),
        (np.zeros((0, 3)), ValueError, ONE_D),
        (3.0, TypeError, "argument 'params': expected a sequence, got float"),
        (3, TypeError, "argument 'params': expected a sequence, got int"),
        ("abc", TypeError, "argument 'params': expected a sequence, got str"),
        (None, TypeError, "argument 'params': expected a sequence, got NoneType"),
        ({"a": 1.0}, TypeError, "argument 'params': expected a sequence, got dict"),
        ({1.0}, TypeError, "argument 'params': expected a sequence, got set"),
        ((x for x in [1.0]), TypeError, "argument 'params': expected a sequence, got generator"),
        ([1.0, "x"], TypeError, "argument 'params': item 1: must be real number, not str"),
        ([1.0, None], TypeError, "argument 'params': item 1: must be real number, not NoneType"),
        ([[1.0]], TypeError, "argument 'params': item 0: must be real number, not list"),
        ([1, 10**400], OverflowError, None),
        ([BadFloat()], ZeroDivisionError, "no float here"),
    ],
)
def test_extract_f64_vec_refuses(value, error, message):
    with pytest.raises(error) as err:
        core._test_extract_f64_vec(value)
    if message is not None:
        assert str(err.value) == message


@pytest.mark.parametrize("call, arg", [
    (lambda m: m.nll(np.ones((1, 5))), "params"),
    (lambda m: m.set_sample_nominal(channel="ch", sample="sig", nominal=np.ones((3, 1))), "nominal"),
    (lambda m: core.MaximumLikelihoodEstimator().q0_like_loss_and_grad_nominal(
        m, channel="ch", sample="sig", nominal=np.ones((1, 3))), "nominal"),
    (lambda m: core.Posterior(m).logpdf(np.zeros((5, 1))), "theta"),
])
def test_float_buffers_of_two_dimensions_are_refused_under_their_argument(call, arg):
    m = core.HistFactoryModel.from_workspace(json.dumps({
        "channels": [{"name": "ch", "samples": [
            {"name": "sig", "data": [5.0, 10.0, 3.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "bkg", "data": [50.0, 60.0, 40.0], "modifiers": [
                {"name": "bn", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}}]}]}],
        "observations": [{"name": "ch", "data": [53.0, 66.0, 42.0]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}], "version": "1.0.0"}))
    with pytest.raises(ValueError, match=r"^%s buffer must be 1D \(or scalar\), got ndim > 1$" % arg):
        call(m)


def test_extract_f64_vec_copies_its_input():
    a = np.arange(3.0)
    got = core._test_extract_f64_vec(a)
    a[0] = 42.0
    assert got == [0.0, 1.0, 2.0]


def test_extract_f64_vec_large_buffer():
    a = np.linspace(0.0, 1.0, 1_000_003)[::3]
    assert core._test_extract_f64_vec(a) == a.tolist()


@pytest.mark.parametrize(
    "values, expected, message",
    [
        ([1.0, 2.0], 3, "expected params length = model.dim() = 3, got 2"),
        ([1.0, math.nan], 3, "expected params length = model.dim() = 3, got 2"),  # length first
        ([], 1, "expected params length = model.dim() = 1, got 0"),
        ([1.0, math.nan], 2, "params must contain only finite values"),
        ([-math.inf], 1, "params must contain only finite values"),
        ([1.0, 2.0], 2, None),
        ([], 0, None),
    ],
)
def test_validate_f64_vec(values, expected, message):
    if message is None:
        core._test_validate_f64_vec("params", values, expected)
        return
    with pytest.raises(ValueError) as err:
        core._test_validate_f64_vec("params", values, expected)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "values, message",
    [([], "x must be non-empty"), ([1.0, math.inf], "x must contain only finite values")],
)
def test_dvector_from_vec_refuses(values, message):
    with pytest.raises(ValueError) as err:
        core._test_dvector_from_vec("x", values)
    assert str(err.value) == message
    assert core._test_dvector_from_vec("x", np.array([1.0, -2.0])) == [1.0, -2.0]


def test_dvector_from_opt_vec():
    got = core._test_dvector_from_opt_vec("y[0]", [1.0, None, 3])
    assert got[0] == 1.0 and math.isnan(got[1]) and got[2] == 3.0
    for values, message in (([math.inf], "y[0] must contain only finite values or None"),
                            ([None, math.nan], "y[0] must contain only finite values or None"),
                            ([], "y[0] must be non-empty")):
        with pytest.raises(ValueError) as err:
            core._test_dvector_from_opt_vec("y[0]", values)
        assert str(err.value) == message


@pytest.mark.parametrize(
    "rows, message",
    [
        ([], "m must be non-empty"),
        ([[]], "m rows must be non-empty"),
        ([[], [1.0]], "m rows must be non-empty"),
        ([[1, 2], [3]], "m must be rectangular: row 1 has len 1, expected 2"),
        ([[1, 2], []], "m must be rectangular: row 1 has len 0, expected 2"),
        ([[1, math.nan], [3]], "m must contain only finite values"),  # row 0 judged first
        ([[1, 2], [3, math.inf], [5]], "m must contain only finite values"),
        ([[1, 2], [3, 4], [5, 6, 7]], "m must be rectangular: row 2 has len 3, expected 2"),
    ],
)
def test_dmatrix_from_nested_refuses(rows, message):
    with pytest.raises(ValueError) as err:
        core._test_dmatrix_from_nested("m", rows)
    assert str(err.value) == message


def test_dmatrix_round_trip():
    rows = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
    assert core._test_dmatrix_from_nested("m", rows) == rows
    assert core._test_dmatrix_from_nested("m", np.array(rows)) == rows
    assert core._test_dmatrix_from_nested("m", ((1, 2),)) == [[1.0, 2.0]]
    with pytest.raises(TypeError, match=r"^argument 'rows': row 1: expected a sequence, got float"):
        core._test_dmatrix_from_nested("m", [[1.0], 2.0])
    with pytest.raises(TypeError, match=r"^argument 'rows': expected a sequence, got str"):
        core._test_dmatrix_from_nested("m", "12")


def test_dmatrix_to_nested_shapes():
    assert core._test_dmatrix_to_nested(0, 0) == []
    assert core._test_dmatrix_to_nested(0, 3) == []
    assert core._test_dmatrix_to_nested(2, 0) == [[], []]
    assert core._test_dmatrix_to_nested(2, 3) == [[0.0, 1.0, 2.0], [10.0, 11.0, 12.0]]
    rows = core._test_dmatrix_to_nested(2, 2)
    assert rows[0] is not rows[1] and all(type(v) is float for r in rows for v in r)


@pytest.mark.parametrize(
    "rows, n_rows, n_cols, message",
    [
        ([[1.0, 2.0]], 2, 2, "jac returned 1 rows, expected 2"),
        ([[1.0, 2.0], [3.0]], 2, 2, "jac row 1 has length 1, expected 2"),
        ([[1.0, math.nan], [3.0]], 2, 2, "jac row 0 contains non-finite values"),
        ([[1.0, 2.0], [3.0, -math.inf]], 2, 2, "jac row 1 contains non-finite values"),
        ([[1.0, 2.0], [3.0, 4.0]], 2, 2, None),
        ([], 0, 5, None),
    ],
)
def test_validate_mat_finite(rows, n_rows, n_cols, message):
    assert core._test_validate_mat_finite("jac", rows, n_rows, n_cols) == message


@pytest.mark.parametrize("ordered", [False, True])
def test_json_value_to_py(ordered):
    got = core._test_json_value_to_py('{"b": 1, "a": 18446744073709551615, "c": -5}', ordered)
    assert list(got) == ["a", "b", "c"]
    assert type(got["a"]) is float and got["a"] == 18446744073709551615.0
    assert type(got["b"]) is int and type(got["c"]) is int and got["c"] == -5
    doc = ('{"z": [null, true, false, 1.5, "t\\u00e9xt", [], {}], "\\u00e9": 0, "Z": '
           '{"y": 9223372036854775807, "x": 9223372036854775808, "w": -9223372036854775808}}')
    got = core._test_json_value_to_py(doc, ordered)
    assert list(got) == ["Z", "z", "\u00e9"]  # ascending UTF-8 byte order
    assert got["z"] == [None, True, False, 1.5, "t\u00e9xt", [], {}]
    assert list(got["Z"]) == ["w", "x", "y"]
    assert type(got["Z"]["y"]) is int and type(got["Z"]["x"]) is float
    assert got["Z"]["w"] == -(2**63)
    assert got == json.loads(doc) | {"Z": {"w": -(2**63), "x": 2.0**63, "y": 2**63 - 1}}


def test_json_value_to_py_deep_nesting():
    depth = 100_000
    got = core._test_json_value_to_py("[" * depth + "]" * depth)
    for _ in range(depth - 1):
        assert len(got) == 1
        got = got[0]
    assert got == []
    got = core._test_json_value_to_py('{"a":' * 50_000 + "1" + "}" * 50_000, True)
    for _ in range(50_000):
        got = got["a"]
    assert got == 1


def test_json_value_to_py_scalars():
    assert core._test_json_value_to_py("null") is None
    assert core._test_json_value_to_py("true") is True
    assert core._test_json_value_to_py('"x"') == "x"
    assert core._test_json_value_to_py("1e308") == 1e308


@pytest.mark.parametrize(
    "kind, value, expected",
    [
        ("str", "h\u00e9", "h\u00e9"),
        ("str", "a\x00b", "a\x00b"),
        ("bool", True, True),
        ("bool", np.False_, False),
        ("u64", 2**64 - 1, 2**64 - 1),
        ("u64", np.int64(7), 7),
        ("u64", True, 1),
        ("u32", 2**32 - 1, 2**32 - 1),
        ("f64", 3, 3.0),
        ("f64", np.float32(0.5), 0.5),
        ("opt_f64", None, None),
        ("f64_seq", np.arange(3.0)[::-1], [2.0, 1.0, 0.0]),
        ("opt_f64_seq", [None, 1], [None, 1.0]),
        ("str_seq", ("a", "b"), ["a", "b"]),
        ("bool_seq", [True, np.False_], [True, False]),
        ("bool_seq", (False, True), [False, True]),
        ("bool_seq", np.array([True, False, True, True])[::-2], [True, False]),
        ("bool_seq", np.array([], dtype=bool), []),
        ("bool_seq", memoryview(b"\x00\x01").cast("?"), [False, True]),
        ("i64_seq", [3, -(2**63), True, np.int8(-4)], [3, -(2**63), 1, -4]),
        ("i64_seq", (2**63 - 1,), [2**63 - 1]),
        ("i64_seq", np.array([5, -6], dtype=np.int32)[::-1], [-6, 5]),
        ("u64_seq", np.array([1, 2, 3], dtype=np.int16)[::-1], [3, 2, 1]),
        ("u64_seq", np.array([2**64 - 1, 0, 5], dtype=np.uint64)[::2], [2**64 - 1, 5]),
        ("u64_seq", np.frombuffer(b"\x07" + b"\0" * 16, dtype=np.int64, offset=1), [0, 0]),  # unaligned
        ("u8_seq", np.array([0, 255, 7], dtype=np.int64), [0, 255, 7]),
        ("u8_seq", memoryview(b"\x01\x02\x03"), [1, 2, 3]),
    ],
)
def test_argument_converters_accept(kind, value, expected):
    assert core._test_convert_arg(kind, value) == expected


@pytest.mark.parametrize(
    "kind, value, error, message",
    [
        ("str", None, TypeError, "argument 'value': expected str, got NoneType"),
        ("str", b"x", TypeError, "argument 'value': expected str, got bytes"),
        # a lone surrogate, which UTF-8 cannot hold: the codec's error, naming the argument
        ("str", "a\ud800", UnicodeEncodeError,
         "'utf-8' codec can't encode character '\\ud800' in position 1: surrogates not allowed in argument 'value'"),
        ("str_seq", ["a", "\udc80"], UnicodeEncodeError, "'utf-8' codec can't encode character '\\udc80' in "
                                                       "position 0: surrogates not allowed in argument 'value' (item 1)"),
        ("bool", 1, TypeError, "argument 'value': expected bool, got int"),
        ("bool", None, TypeError, "argument 'value': expected bool, got NoneType"),
        ("u64", 2.0, TypeError, "argument 'value': 'float' object cannot be interpreted as an integer"),
        ("u64", "3", TypeError, "argument 'value': 'str' object cannot be interpreted as an integer"),
        ("u64", -1, OverflowError, None),
        ("u64", 2**64, OverflowError, None),
        ("u32", 2**32, OverflowError, None),
        ("f64", "1.0", TypeError, "argument 'value': must be real number, not str"),
        ("f64", None, TypeError, "argument 'value': must be real number, not NoneType"),
        ("f64", 10**400, OverflowError, None),
        ("f64_seq", np.array(1.0), TypeError, None),  # a 0-d array is no sequence
        ("f64_seq", "1", TypeError, "argument 'value': expected a sequence, got str"),
        ("opt_f64_seq", [None, "x"], TypeError, "argument 'value': item 1: must be real number, not str"),
        ("str_seq", "ab", TypeError, "argument 'value': expected a sequence, got str"),
        ("str_seq", ["a", 1], TypeError, "argument 'value': item 1: expected str, got int"),
        ("f64_rows", [[1.0], ["x"]], TypeError, "argument 'value': row 1: item 0: must be real number, not str"),
        ("bool_seq", [True, 1], TypeError, "argument 'value': item 1: expected bool, got int"),
        ("bool_seq", np.array([1, 0]), TypeError, "argument 'value': item 0: expected bool, got int64"),
        ("bool_seq", np.zeros((2, 2), dtype=bool), TypeError, "argument 'value': item 0: expected bool, got ndarray"),
        ("i64_seq", (1, 2.0), TypeError, "argument 'value': item 1: 'float' object cannot be interpreted as an integer"),
        ("i64_seq", [0, 2**63], OverflowError, None),
        ("i64_seq", [-(2**63) - 1], OverflowError, None),
        ("i64_seq", np.array([0, 2**63], dtype=np.uint64), OverflowError, None),
        ("u64_seq", np.array([3, -1], dtype=np.int8), OverflowError, None),
        ("u8_seq", np.array([0, 256], dtype=np.int32), OverflowError,
         "argument 'value': item 1: out of range integral type conversion attempted"),
    ],
)
def test_argument_converters_refuse(kind, value, error, message):
    with pytest.raises(error) as err:
        core._test_convert_arg(kind, value)
    if message is not None:
        assert str(err.value) == message


def test_long_buffers_read_in_slices():
    """Buffers of millions of items are copied slice by slice without the interpreter lock: every
    slice arrives, in order, and a value out of range in the last slice is still refused."""
    n = 3 * 2**21 + 5
    f = np.random.default_rng(1).normal(size=n)
    np.testing.assert_array_equal(core._test_convert_arg("f64_seq", f), f)
    ids = np.arange(n, dtype=np.int64)
    np.testing.assert_array_equal(core._test_convert_arg("u64_seq", ids), ids)
    np.testing.assert_array_equal(core._test_convert_arg("u8_seq", ids % 256), ids % 256)
    ids[-1] = -1
    with pytest.raises(OverflowError):
        core._test_convert_arg("u64_seq", ids)
    ids[-1] = 256
    with pytest.raises(OverflowError):
        core._test_convert_arg("u8_seq", ids)


def test_sequence_changed_while_read():
    # Reading an item may run code that changes the list: the read then follows the list
    # as a Python loop over it would, and never touches a freed item.
    items = []

    class Clears:
        def __float__(self):
            items.clear()
            return 1.5

    class Grows:
        def __index__(self):
            items.append(7)
            return 4

    items.extend([Clears(), 2.0, 3.0])
    assert core._test_convert_arg("f64_seq", items) == [1.5]
    items[:] = [1, Grows()]
    assert core._test_convert_arg("i64_seq", items) == [1, 4, 7]


def test_observation_rows_step():
    assert core._test_observation_rows([]) == []
    got = core._test_observation_rows([[1.0, None], [2.0, 3.0]])
    assert got[0][0] == 1.0 and math.isnan(got[0][1]) and got[1] == [2.0, 3.0]
    for ys, message in (([[1.0], [2.0], [math.inf]], "y[2] must contain only finite values or None"),
                        ([[1.0], [], [math.inf]], "y[1] must be non-empty")):
        with pytest.raises(ValueError) as err:
            core._test_observation_rows(ys)
        assert str(err.value) == message
    with pytest.raises(TypeError, match=r"^argument 'ys': row 1: item 0: "):
        core._test_observation_rows([[1.0], ["a"], [math.inf]])


def test_matrix_list_step():
    assert core._test_matrix_list([]) == []
    assert core._test_matrix_list([[[1, 2]], [[3], [4]]]) == [[[1.0, 2.0]], [[3.0], [4.0]]]
    with pytest.raises(ValueError) as err:
        core._test_matrix_list([[[1.0]], [[1, 2], [3]], [[]]])
    assert str(err.value) == "a_params[1] must be rectangular: row 1 has len 1, expected 2"
    with pytest.raises(ValueError) as err:
        core._test_matrix_list([[[1.0]], [[]]])
    assert str(err.value) == "a_params[1] rows must be non-empty"


def test_core_error_text():
    with pytest.raises(ValueError) as err:
        core._test_raise_core_error("Fit failed: ", "x must be finite and > 0, got NaN")
    assert str(err.value) == "Fit failed: Validation error: x must be finite and > 0, got NaN"


def test_result_dicts_keep_field_order():
    assert core._test_scan_points(0) == []
    points = core._test_scan_points(3)
    assert [list(p) for p in points] == [["mu", "q_mu", "nll_mu", "converged", "n_iter"]] * 3
    assert points[1] == {"mu": 0.5, "q_mu": 1.0, "nll_mu": 2.0, "converged": False, "n_iter": 1}
