"""Every callable of korvalis._core refuses careless input: a property-based run over every
function, constructor, method and property the type stub declares (see hostile_engine for the
allowed endings). The number of examples per callable is KORVALIS_HOSTILE_EXAMPLES (default
8, derandomized); KORVALIS_HOSTILE_SEED=N draws another fixed set for a run by hand (seeded by
N and the callable's name). scripts/hostile.py runs a long budget and prints every fault it finds."""
import os
import zlib

import pytest
from hypothesis import HealthCheck, Phase, given, seed, settings

import hostile_engine as engine
from hostile_draw import call_arguments, sound_arguments
from hostile_known import KNOWN_FAILURES, REPRODUCERS

import korvalis._core as core

EXAMPLES = int(os.environ.get("KORVALIS_HOSTILE_EXAMPLES", "8"))
SEED = os.environ.get("KORVALIS_HOSTILE_SEED")
TARGETS = engine.targets()
BY_NAME = {t.name: t for t in TARGETS}


@pytest.fixture(scope="module")
def server():
    s = engine.Server()
    yield s
    s.close()


def _params():
    out = []
    for t in TARGETS:
        marks = []
        if t.name in KNOWN_FAILURES:
            family, outcome, drawn = KNOWN_FAILURES[t.name]
            marks.append(pytest.mark.xfail(reason="%s: %s (%s)" % (family, outcome, drawn), strict=False))
        out.append(pytest.param(t.name, marks=marks, id=t.name))
    return out


def check(server, target, args, kwargs):
    outcome = server.call(target, args, kwargs)
    bad = engine.fault(outcome, target, args, kwargs)
    assert bad is None, "%s(*%r, **%r) -> %s: %s" % (target.name, args, kwargs, bad[0], bad[1])
    return outcome


@pytest.mark.parametrize("name", _params())
def test_hostile_arguments(server, name):
    target = BY_NAME[name]
    sound = sound_arguments(target)
    first = check(server, target, *sound)
    if first[0] == "result":  # once more, in a fresh child: the same result, bit for bit
        bad = engine.repeat_fault(first, server.call(target, *sound), target)
        assert bad is None, "%s(*%r, **%r) -> %s: %s" % ((target.name,) + sound + bad)
    if not target.params:
        return

    # more draws for more parameters: each draw makes one or two of them hostile
    @settings(max_examples=min(EXAMPLES + len(target.params), 5 * EXAMPLES), derandomize=True, database=None, deadline=None,
              phases=[Phase.explicit, Phase.generate], suppress_health_check=list(HealthCheck))
    @given(call_arguments(target))
    def run(drawn):
        check(server, target, *drawn)

    if SEED is not None:
        run = seed(zlib.crc32(("%s:%s" % (SEED, name)).encode()))(run)
    run()


@pytest.mark.parametrize("name,args,kwargs", [
    pytest.param(name, args, kwargs, id=rid,
                 marks=[pytest.mark.xfail(reason="%s mend to land" % family, strict=False)] if family else [])
    for rid, name, args, kwargs, family in REPRODUCERS])
def test_reproducers(server, name, args, kwargs):
    check(server, BY_NAME[name], args, kwargs)


def test_the_stub_covers_every_registered_name():
    """The harness draws from the stub: every name the module registers has its entry there,
    with the same methods and properties."""
    declared = {t.name for t in TARGETS}
    assert set(engine.stub_all()) == set(core.__all__)
    missing = []
    for name in core.__all__:
        if name.startswith("__"):
            continue
        obj = getattr(core, name)
        if isinstance(obj, type):
            if obj.__name__ != name:  # an alias of a class drawn under its own name
                continue
            missing += ["%s.__init__" % name] if "%s.__init__" % name not in declared else []
            for attr, member in vars(obj).items():
                if attr.startswith("_"):
                    continue
                if "%s.%s" % (name, attr) not in declared:
                    missing.append("%s.%s" % (name, attr))
        elif callable(obj) and name not in declared:
            missing.append(name)
    assert not missing, missing


def test_a_class_without_a_constructor_is_drawn_through_its_route(server):
    """Each class that Python cannot construct has a route (the callable that returns it),
    whose parameters its draws take; the object the route returns is put to use, and a fault
    in that use is reported with the use that met it."""
    # (a constructor without parameters would be drawn once, with nothing to vary)
    unroutable = [t.name for t in TARGETS if t.kind == "init" and not t.params]
    assert not unroutable, unroutable
    for cls, route in engine.ROUTES.items():
        target = BY_NAME[cls + ".__init__"]
        assert target.kind == "route" and target.route is BY_NAME[route] and target.params == BY_NAME[route].params
        assert engine.uses(cls), cls
    # a fault met in a use names the use (a stand-in outcome)
    outcome = ("raise", "RuntimeError", True, "boom", ("mu",), "FitResult.parameters")
    assert engine.fault(outcome, BY_NAME["FitResult.__init__"], (), {}) == (
        "unexpected exception", "RuntimeError: boom (at FitResult.parameters)")


@pytest.mark.parametrize("outcome,family", [
    (("raise", "PanicException", False, "internal fault in x: vector::reserve"), "panic"),
    (("raise", "MemoryError", True, ""), "bare MemoryError"),
    (("raise", "RuntimeError", True, "n_toys must be positive"), "unexpected exception"),
    (("raise", "ValueError", True, "bad value"), "unnamed argument"),
    (("signal", "SIGSEGV"), "signal"),
    (("hang",), "hang"),
])
def test_faults_are_told_apart(outcome, family):
    target = engine.Target("f", "function", [engine.Param("n_toys", True, 4), engine.Param("seed", True, 1)])
    assert engine.fault(outcome, target, (), {"n_toys": -1})[0] == family
    assert engine.fault(("raise", "ValueError", True, "n_toys must be positive"), target, (), {}) is None
    # a key of a document argument is named in the singular too
    doc = {"measurements": [], "poi": "mu"}
    assert engine.fault(("raise", "ValueError", True, "requires at least one measurement"), target, (), {"n_toys": doc}) is None
    # running on until the wall clock stops it is what an iteration bound of 2^62 asks for
    assert engine.fault(("hang",), target, (), {"n_toys": 2 ** 62}) is None


def _judged(value, target, args=(), kwargs=None):
    """The judgement of a result as the server would report it (the verdict the child makes)."""
    kwargs = kwargs or {}
    return engine.fault(("result", engine._verdict(value, args, kwargs), 0), target, args, kwargs)


def test_results_are_judged():
    """A returned value is read whole: a NaN or infinity from finite input is a fault unless
    the callable documents it, a record that says it converged carries finite numbers whatever
    the input, and two calls of the same arguments return the same result, bit for bit."""
    import numpy as np
    nan, inf = float("nan"), float("inf")
    f = engine.Target("f", "function", [engine.Param("x", False, engine.REQUIRED)])
    cases = [
        (1.5, (1.0,), None),
        (nan, (1.0,), "non-finite result"),
        ([1.0, [2.0, -inf]], (1.0,), "non-finite result"),
        ({"a": {"b": np.array([1.0, nan])}}, ([1.0],), "non-finite result"),
        ('{"p_value": NaN}', ("{}",), "non-finite result"),  # a JSON text is read as its document
        (nan, (nan,), None),  # from non-finite input
        (inf, (1e308,), None),  # from an input that overflows any arithmetic
        (nan, ('{"x": NaN}',), None),
        ({"converged": True, "parameters": [nan]}, (nan,), "converged at non-finite"),
        ({"status": "ok", "value": inf}, (np.array([inf]),), "converged at non-finite"),
        ({"converged": False, "parameters": [nan]}, (nan,), None),
        ({"converged": True, "edm": nan, "nll": 1.0}, (1.0,), None),  # a diagnostic not formed
    ]
    for value, args, family in cases:
        got = _judged(value, f, args)
        assert (got and got[0]) == family, (value, args, got)
    # the module's result objects are read by their properties
    fit = engine.Target("fit", "function", [engine.Param("model", False, engine.REQUIRED)])
    result = core.fit(core.StdNormalModel())
    assert _judged(result, fit, (1.0,)) is None
    # documented infinities: the bounds of an unbounded parameter
    bounds = engine.Target("StdNormalModel.suggested_bounds", "method", [])
    assert _judged([[-inf, inf]], bounds) is None
    assert _judged([[nan, inf]], bounds)[0] == "non-finite result"
    assert _judged([[-inf, inf]], f, (1.0,))[0] == "non-finite result"

    def ending(value):
        return ("result", engine._verdict(value, (), {}), 0)
    assert engine.repeat_fault(ending([0.1 + 0.2]), ending([0.3]), f)[0] == "not repeatable"
    assert engine.repeat_fault(ending([0.0]), ending([-0.0]), f)[0] == "not repeatable"
    assert engine.repeat_fault(ending([nan]), ending([nan]), f) is None
    # a measured clock is no part of the result compared
    assert engine.repeat_fault(ending({"x": 1.0, "elapsed_s": 0.2}), ending({"x": 1.0, "elapsed_s": 0.3}), f) is None


@pytest.mark.parametrize("params,outcome,family", [
    # one parameter: the text names it all the same
    (["spec"], ("raise", "ValueError", True, "bad value"), "unnamed argument"),
    (["spec"], ("raise", "ValueError", True, "spec must be a document"), None),
    # the verdict of a computation names no argument by itself
    (["x", "y"], ("raise", "ValueError", True, "Computation error: singular matrix"), "unnamed argument"),
    (["x", "y"], ("raise", "ValueError", True, "Computation error: y has zero variance"), None),
])
def test_a_refusal_names_its_argument(params, outcome, family):
    target = engine.Target("f", "function", [engine.Param(p, False, engine.REQUIRED) for p in params])
    got = engine.fault(outcome, target, (), {})
    assert (got and got[0]) == family, got


@pytest.mark.parametrize("message,family", [
    ("PNG encoding error: failed to create pixmap", None),
    ("unknown artifact kind: format: SVG", None),
    ("deserialization error: missing field `entries`", None),
    ("vector::_M_range_check", "unexpected exception"),
    ("", "unexpected exception"),
])
def test_only_the_renderers_own_errors_pass(message, family):
    target = engine.Target("render_viz", "function", [engine.Param(p, False, engine.REQUIRED)
                                                      for p in ("artifact_json", "kind", "format")])
    got = engine.fault(("raise", "RuntimeError", True, message), target, (), {})
    assert (got and got[0]) == family, got


# A write past the end of a heap block, through the C library's memset (which the address
# sanitizer's runtime intercepts when it is loaded).
_OVERFLOW = ("import ctypes; libc = ctypes.CDLL(None); libc.malloc.restype = ctypes.c_void_p; "
             "libc.memset(ctypes.c_void_p(libc.malloc(8)), 0, 64)")
# A read of an interpreter object's memory after the object was freed (its last reference
# dropped behind the interpreter's back): seen only when the interpreter allocates through
# the C library's allocator, as under the sanitizer build.
_FREED = ("import ctypes; x = bytes(range(100)) * 2; a = id(x); api = ctypes.pythonapi; "
          "api.Py_DecRef.argtypes = [ctypes.c_void_p]; api.Py_DecRef(a); ctypes.string_at(a, 64)")
_SANITIZED = pytest.mark.skipif(not engine.REPORTS, reason="needs the sanitizer build (fuzz/hostile_asan.sh)")


@pytest.mark.parametrize("code,family,text", [
    # (the sanitizer runtime reports a segmentation fault and ends the child with SIGABRT)
    ("import os, signal; os.kill(os.getpid(), signal.SIGSEGV)", "signal", "SEGV"),
    ("import time; time.sleep(60)", "hang", ""),
    ("bytearray(8 << 30)", "bare MemoryError", ""),
    ("raise RuntimeError('x')", "unexpected exception", "RuntimeError: x"),
    pytest.param(_OVERFLOW, "signal", "heap-buffer-overflow", marks=_SANITIZED, id="heap-overflow"),
    pytest.param(_FREED, "signal", "heap-use-after-free", marks=_SANITIZED, id="object-use-after-free"),
])
def test_the_server_reports_how_a_child_ended(server, code, family, text):
    """The child's endings as the server sees them, through a stand-in callable: a crash, a hang
    stopped by the wall clock, an allocation past the address-space limit, and under the
    sanitizer build a heap overflow and a use of a freed interpreter object, reported with the
    sanitizer's diagnosis."""
    target = engine.Target("exec", "builtin", [engine.Param("source", False, engine.REQUIRED)])
    outcome = server.call(target, (code,), {})
    found = engine.fault(outcome, target, (code,), {})
    assert found[0] == family and text in found[1], found
    # the server goes on serving after a child's crash
    assert server.call(BY_NAME["get_eval_mode"], (), {})[0] == "result"


# A value whose conversion empties the list a callable returned, while the list is read: a
# crash, or under the sanitizer build a use after free, until every reader held its items.
_SHRINKING = ("import korvalis._core as k; box = []\n"
              "class S:\n    def __float__(self): box.clear(); return 1.0\n"
              "def rhs(t, y, p=None): box[:] = [-y[0], S(), 0.0, 0.0]; return box\n"
              "for call in (lambda: k.lsoda_callback(rhs, [1.0] * 4, 0.0, 1.0), "
              "lambda: k.forward_sensitivity_solve_callback(rhs, [1.0], [1.0] * 4, 0.0, 1.0)):\n"
              "    try: call()\n    except ValueError: pass")
_SHRINKING = "exec(%r, {})" % _SHRINKING  # one namespace, seen by the functions it defines


def test_a_callable_that_changes_its_result_while_read(server):
    target = engine.Target("exec", "builtin", [engine.Param("source", False, engine.REQUIRED)])
    outcome = server.call(target, (_SHRINKING,), {})
    assert engine.fault(outcome, target, (_SHRINKING,), {}) is None, outcome
