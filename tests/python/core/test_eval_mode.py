import pytest

import korvalis

_core = korvalis._core
pytestmark = pytest.mark.skipif(
    not hasattr(_core, "set_eval_mode"), reason="eval-mode functions are not registered in this build"
)


@pytest.fixture(autouse=True)
def restore_mode():
    yield
    _core.set_eval_mode("fast")


def test_round_trip_and_default():
    assert _core.get_eval_mode() == "fast"
    assert _core.set_eval_mode("parity") is None
    assert _core.get_eval_mode() == "parity"
    _core.set_eval_mode("fast")
    assert _core.get_eval_mode() == "fast"


@pytest.mark.parametrize("bad", ["Parity", " fast", "fast ", "", "exact"])
def test_unknown_mode_is_rejected_and_mode_kept(bad):
    _core.set_eval_mode("parity")
    with pytest.raises(ValueError) as exc:
        _core.set_eval_mode(bad)
    assert str(exc.value) == f"Unknown eval mode '{bad}'. Use 'fast' or 'parity'."
    assert _core.get_eval_mode() == "parity"


def test_wrong_type_is_type_error():
    with pytest.raises(TypeError):
        _core.set_eval_mode(1)
