import pytest

import korvalis._core as core

from conftest import run_fresh


@pytest.fixture
def fast_mode_after():
    yield
    core.set_eval_mode("fast")


@pytest.mark.parametrize(
    "calls, results",
    [
        ("0 4", "False True"),        # 0 does not build the pool
        ("4 8", "True False"),        # configured once per process
        ("1 1", "True False"),
        ("100000 2", "False True"),   # an absurd count builds nothing
    ],
)
def test_set_threads_configures_once(calls, results):
    out = run_fresh(f"""
        import korvalis._core as c
        print(*[c.set_threads(n) for n in map(int, "{calls}".split())])
    """)
    assert out == results.split()


def test_set_threads_keeps_first_size(hooks):
    out = run_fresh("""
        import korvalis._core as c
        print(c.set_threads(4), c.set_threads(8), c._test_pool_threads(), c._test_parallel_work(1000))
    """)
    assert out == ["True", "False", "4", str(sum(i * i for i in range(1000)))]


def test_parallel_work_builds_the_pool_from_the_environment(hooks):
    out = run_fresh("""
        import korvalis._core as c
        print(c._test_parallel_work(100), c.set_threads(2), c._test_pool_threads())
    """, KORVALIS_NUM_THREADS="3")
    assert out == [str(sum(i * i for i in range(100))), "False", "3"]


def test_set_threads_bad_arguments_build_nothing():
    out = run_fresh("""
        import korvalis._core as c
        for bad in (-1, 2**64, 2.0, None, "2", [2]):
            try:
                c.set_threads(bad)
            except (TypeError, OverflowError) as e:
                print(type(e).__name__)
        print(c.set_threads(3))
    """)
    assert out == ["OverflowError", "OverflowError"] + ["TypeError"] * 4 + ["True"]


def test_set_threads_type_error_names_argument():
    with pytest.raises(TypeError, match=r"^argument 'threads': "):
        core.set_threads(2.0)
    with pytest.raises(TypeError, match=r"^argument 'threads': "):
        core.set_threads(threads=None)
    with pytest.raises(TypeError):
        core.set_threads()
    with pytest.raises(TypeError):
        core.set_threads(1, 2)


def test_set_threads_accepts_integer_like():
    out = run_fresh("""
        import numpy as np
        import korvalis._core as c
        print(c.set_threads(np.int64(0)), c.set_threads(threads=np.uint8(2)))
    """)
    assert out == ["False", "True"]


def test_eval_mode_round_trip(fast_mode_after):
    assert core.get_eval_mode() == "fast"
    assert core.set_eval_mode("parity") is None
    assert core.get_eval_mode() == "parity"
    core.set_eval_mode(mode="fast")
    assert core.get_eval_mode() == "fast"
    core.set_eval_mode("parity")
    core.set_eval_mode("parity")
    assert core.get_eval_mode() == "parity"


@pytest.mark.parametrize("mode", ["Parity", " fast", "fast ", "", "FAST", "par\u00efty", "fast\x00"])
def test_unknown_eval_mode_is_refused(mode, fast_mode_after):
    core.set_eval_mode("parity")
    with pytest.raises(ValueError) as err:
        core.set_eval_mode(mode)
    assert str(err.value) == "Unknown eval mode '" + mode + "'. Use 'fast' or 'parity'."
    assert core.get_eval_mode() == "parity"


@pytest.mark.parametrize("mode", [None, 1, b"fast", ["fast"]])
def test_eval_mode_must_be_str(mode):
    with pytest.raises(TypeError, match=r"^argument 'mode': "):
        core.set_eval_mode(mode)
    assert core.get_eval_mode() == "fast"


def test_eval_mode_unencodable_text():
    with pytest.raises(UnicodeEncodeError):
        core.set_eval_mode("\ud800")
    assert core.get_eval_mode() == "fast"


def test_eval_mode_starts_fast_in_a_fresh_process():
    assert run_fresh("import korvalis._core as c; print(c.get_eval_mode())") == ["fast"]


def test_backend_probes():
    probes = [core.has_cuda, core.has_metal, core.has_accelerate]
    assert [p() for p in probes] == [False, False, False]
    assert len({id(p) for p in probes}) == 3
    assert [p.__name__ for p in probes] == ["has_cuda", "has_metal", "has_accelerate"]
    assert "Check if CUDA GPU batch backend is available." in core.has_cuda.__doc__
    assert "Check if Metal GPU batch backend is available." in core.has_metal.__doc__
    assert "Check if Accelerate backend is available." in core.has_accelerate.__doc__
    with pytest.raises(TypeError):
        core.has_cuda(1)
