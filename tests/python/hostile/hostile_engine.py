"""The machinery of the hostile-input harness.

Every callable name of korvalis._core (functions, constructors, methods, static methods and
properties, read from the type stub) is called with arguments drawn from hostile families mixed
with sound values, each call in a child process forked from a server interpreter that has
imported the module and nothing else. The child runs under an address-space limit and a wall
clock limit; the server reports how the call ended.

Allowed endings: a sound result, or ValueError/TypeError/OverflowError/OSError/MemoryError whose
text names the argument. Anything else is a fault: a signal, an internal-fault exception, a bare
MemoryError(), another exception type, a hang, a blow-up past the address-space limit. A result
is read whole in the child (see _Survey): a NaN or infinity in it from finite input is a fault
unless NONFINITE_DOCUMENTED gives its reason, a record in it that says it converged (or is ok)
holds finite numbers whatever the input, and the same call made twice returns the same result,
bit for bit (test_hostile repeats each callable's sound call).

Run as a script, this file is the server (see Server)."""
import ast
import math
import os
import pathlib
import pickle
import select
import signal
import struct
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
STUB = pathlib.Path(__file__).resolve().parents[3] / "python" / "korvalis" / "_core.pyi"

ALLOWED = ("ValueError", "TypeError", "OverflowError", "OSError", "MemoryError", "FileNotFoundError",
           "IsADirectoryError", "PermissionError", "NotADirectoryError", "UnicodeDecodeError",
           "UnicodeEncodeError", "FileExistsError", "BlockingIOError")

# Endings outside ALLOWED that the module documents, as (callable or "*", exception type,
# text pattern): conversion errors of the interpreter pass unchanged (an integer out of range,
# a text that cannot be encoded), and RuntimeError is the plot renderer's failure, the WALNUTS
# device check's and a borrow conflict's.
DOCUMENTED = [
    ("*", "OverflowError", r"can't convert negative int to unsigned|int too big to convert|too large to convert"
                           r"|out of range integral type conversion attempted|cannot convert float infinity"),
    ("*", "UnicodeEncodeError", r"surrogates not allowed"),
    ("render_viz", "RuntimeError", r"^(unknown artifact kind|deserialization error|font error|layout error|io error"
                                   r"|PNG encoding error|PDF conversion error): "),
    ("sample_walnuts", "RuntimeError", r"^WALNUTS device='cuda' requires a CUDA build$"),
    ("*", "RuntimeError", r"^Already (mutably )?borrowed$"),
    # the documented texts of a path that cannot be read show the path, which may be empty
    (r"UnbinnedModel\.(__init__|from_config)", "ValueError", r"^Failed to read unbinned spec: failed to read $"),
    # the documented verdict on the design the arguments build together (no observation in the
    # window of relative times gives an indicator column)
    ("event_study", "ValueError", r"^event_study failed: Computation error: X'X singular in event study OLS$"),
    # an unreadable document is reported with the JSON reader's message alone
    ("apply_patchset", "ValueError", r"at line \d+ column \d+$"),
]

# A call that has not ended within WALL_S seconds is a hang.
WALL_S = float(os.environ.get("KORVALIS_HOSTILE_WALL_S", "5"))
# The sanitizer run (fuzz/hostile_asan.sh): the server alone imports the sanitizer build of the
# module (the package folder KORVALIS_HOSTILE_SITE, the runtime in KORVALIS_HOSTILE_PRELOAD),
# its calls run several times slower (a larger WALL_S), and a child that the runtime stopped
# is reported with the runtime's diagnosis, read from the folder KORVALIS_HOSTILE_REPORTS
# (log_path=<folder>/<tool> in ASAN_OPTIONS and UBSAN_OPTIONS).
SITE = os.environ.get("KORVALIS_HOSTILE_SITE")
PRELOAD = os.environ.get("KORVALIS_HOSTILE_PRELOAD")
REPORTS = os.environ.get("KORVALIS_HOSTILE_REPORTS")
ADDRESS_SPACE = 2 << 30  # bytes a call may map beyond what the server had mapped


# ---------------------------------------------------------------- the stub's signatures

class Param:
    __slots__ = ("name", "keyword_only", "default")

    def __init__(self, name, keyword_only, default):
        self.name, self.keyword_only, self.default = name, keyword_only, default

    @property
    def required(self):
        return self.default is REQUIRED

    def __repr__(self):
        return "Param(%r)" % self.name


REQUIRED = object()
UNKNOWN_DEFAULT = object()  # `...` in the stub: a default the stub does not spell out


class Target:
    """One callable: `name` is 'fit' or 'HistFactoryModel.nll'; kind is function, init,
    method, static, property or route (the constructor of a class that has none: the callable
    of ROUTES that returns the class, drawn with that callable's parameters, and the object
    it returns put to use)."""

    def __init__(self, name, kind, params, route=None):
        self.name, self.kind, self.params, self.route = name, kind, params, route

    @property
    def cls(self):
        return self.name.split(".")[0] if "." in self.name else None

    @property
    def attr(self):
        return self.name.split(".")[-1]

    def __repr__(self):
        return "Target(%s)" % self.name


def _default(node):
    if node is None:
        return REQUIRED
    if isinstance(node, ast.Constant) and node.value is Ellipsis:
        return UNKNOWN_DEFAULT
    try:
        return ast.literal_eval(node)
    except ValueError:
        return UNKNOWN_DEFAULT


def _params(fn, drop_self):
    a = fn.args
    pos = a.posonlyargs + a.args
    defaults = [None] * (len(pos) - len(a.defaults)) + list(a.defaults)
    out = [Param(p.arg, False, _default(d)) for p, d in zip(pos, defaults)]
    out += [Param(p.arg, True, _default(d)) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    if drop_self and out and out[0].name == "self":
        out = out[1:]
    return out


# Names the stub generator leaves out (a leading or trailing underscore), in stub form.
NOT_IN_STUB = """
def _read_root_histogram_bytes(root_bytes: bytes, hist_path: str, *, filename_hint: str | None = None) -> dict: ...
class DelayCorrectionModel:
    def __init__(self, lambda_, lambda_se=None) -> None: ...
    @property
    def lambda_(self) -> float: ...
"""


# Classes that Python cannot construct, and the callable that returns each of them.
ROUTES = {
    "HistFactoryModel": "HistFactoryModel.from_workspace",
    "UnbinnedModel": "UnbinnedModel.from_config",
    "HybridModel": "HybridModel.from_models",
    "ComposedGlmModel": "ComposedGlmModel.linear_regression",
    "FitResult": "fit",
    "FitMinimumResult": "MaximumLikelihoodEstimator.fit_minimum",
}


def targets(stub=STUB):
    """Every callable the stub declares, in its order, and those of NOT_IN_STUB; the
    constructor of a class of ROUTES is its route."""
    out = _targets(pathlib.Path(stub).read_text())
    seen = {t.name for t in out}
    out += [t for t in _targets(NOT_IN_STUB) if t.name not in seen]
    by_name = {t.name: t for t in out}
    for i, t in enumerate(out):
        route = by_name.get(ROUTES.get(t.cls, "")) if t.kind == "init" and not t.params else None
        if route is not None:
            out[i] = Target(t.name, "route", route.params, route)
    return out


def uses(cls, stub=STUB):
    """How an object of `cls` is put to use after its route built it: (attribute, how) for
    every property ("get"), method without arguments ("call") and method whose one required
    argument is a point of the model ("at init", called at its suggested_init())."""
    if cls not in _USES:
        out = []
        for t in targets(stub):
            if t.cls != cls or t.kind not in ("property", "method"):
                continue
            required = [p.name for p in t.params if p.required]
            if t.kind == "property":
                out.append((t.attr, "get"))
            elif not required:
                out.append((t.attr, "call"))
            elif required in (["params"], ["theta"]):
                out.append((t.attr, "at init"))
        _USES[cls] = out
    return _USES[cls]


_USES = {}


def _targets(text):
    tree = ast.parse(text)
    out = []
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            out.append(Target(node.name, "function", _params(node, False)))
        elif isinstance(node, ast.ClassDef):
            has_init = False
            for item in node.body:
                if not isinstance(item, ast.FunctionDef):
                    continue
                decos = {d.id for d in item.decorator_list if isinstance(d, ast.Name)}
                name = "%s.%s" % (node.name, item.name)
                if item.name == "__init__":
                    has_init = True
                    out.append(Target(node.name + ".__init__", "init", _params(item, True)))
                elif "property" in decos:
                    out.append(Target(name, "property", []))
                elif "staticmethod" in decos:
                    out.append(Target(name, "static", _params(item, False)))
                elif not item.name.startswith("_"):
                    out.append(Target(name, "method", _params(item, True)))
            if not has_init:
                out.append(Target(node.name + ".__init__", "init", []))
    return out


def stub_all(stub=STUB):
    tree = ast.parse(pathlib.Path(stub).read_text())
    for node in tree.body:
        if isinstance(node, ast.AnnAssign) and getattr(node.target, "id", "") == "__all__":
            return ast.literal_eval(node.value)
    return []


# ---------------------------------------------------------------- values built in the child

class Recipe:
    """A sound value that only the child can build (a model, a fit result ...): the name of a
    builder in hostile_values.RECIPES."""
    __slots__ = ("name",)

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return "<%s>" % self.name

    def __eq__(self, other):
        return isinstance(other, Recipe) and other.name == self.name

    def __hash__(self):
        return hash(self.name)

    def __getstate__(self):
        return self.name

    def __setstate__(self, state):
        self.name = state


class Opaque:
    """A value of a type no binding accepts (built in the child)."""
    __slots__ = ()

    def __repr__(self):
        return "object()"

    def __reduce__(self):
        return (Opaque, ())


def _build(value, recipes):
    if isinstance(value, Recipe):
        return recipes[value.name]()
    if isinstance(value, Opaque):
        return object()
    if isinstance(value, list):
        return [_build(v, recipes) for v in value]
    if isinstance(value, tuple):
        return tuple(_build(v, recipes) for v in value)
    if isinstance(value, dict):
        return {k: _build(v, recipes) for k, v in value.items()}
    return value


# ---------------------------------------------------------------- the server and its client

def _send(stream, obj):
    data = pickle.dumps(obj)
    stream.write(struct.pack("<Q", len(data)) + data)
    stream.flush()


def _recv(stream):
    head = stream.read(8)
    if len(head) < 8:
        raise EOFError
    (n,) = struct.unpack("<Q", head)
    return pickle.loads(stream.read(n))


def _mapped_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


class _Watcher:
    """A thread that runs whenever the call lets go of the interpreter lock: it counts its
    turns and whether the interruptible helper thread of the module was alive at one."""

    def __init__(self, core):
        import threading
        self.turns, self.helper, self.done = 0, False, False
        live = getattr(core, "_test_live_call_helpers", None)
        sys.setswitchinterval(1e-4)
        started = threading.Event()

        def run():
            started.set()
            while not self.done:
                self.turns += 1
                if live is not None and not self.helper and live() > 0:
                    self.helper = True
                time.sleep(2e-4)

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        started.wait()
        self.turns = 0

    def stop(self):
        turns = self.turns
        self.done = True
        self.thread.join()
        return turns, self.helper


# ---------------------------------------------------------------- a result, read in the child

class _Survey:
    """A walk over a value: every number in it (floats, NumPy arrays, the numbers of a JSON
    text, the properties of the module's objects), the paths of the non-finite ones, the
    records that say they converged (`converged` true, `status` "ok") and a digest of it all,
    bitwise for floats, by which two calls are compared."""

    DEPTH = 12
    KEPT = 8  # paths kept of each kind

    def __init__(self, digest=True, top=math.inf):
        import hashlib
        self.top = top  # numbers larger in size count as non-finite
        self.digest = hashlib.sha256() if digest else None
        self.nonfinite = []   # paths of non-finite numbers
        self.count = 0        # how many non-finite numbers
        self.unsettled = []   # (path of a record that says converged, path of a non-finite number in it)
        self._claims = []     # paths of the converged records the walk is inside
        self._seen = set()

    def _feed(self, *parts):
        if self.digest is not None:
            for part in parts:
                self.digest.update(part if isinstance(part, bytes) else repr(part).encode())

    def _bad(self, path, value):
        path = "%s=%s" % (path, "nan" if value != value else "%+g" % value if math.isinf(value) else "big")
        self.count += 1
        if len(self.nonfinite) < self.KEPT:
            self.nonfinite.append(path)
        for claim in self._claims:
            if len(self.unsettled) < self.KEPT:
                self.unsettled.append((claim, path))

    def walk(self, value, path="result", depth=0):
        if depth > self.DEPTH:
            self._feed("deep")
            return
        if value is None or isinstance(value, (bool, int)):
            self._feed(value)
            return
        if isinstance(value, float):
            self._feed(struct.pack("<d", value))
            if not math.isfinite(value) or abs(value) > self.top:
                self._bad(path, value)
            return
        if isinstance(value, str):
            self._feed("s", value)
            text = value.strip()
            if len(text) > 1 and text[0] + text[-1] in ("{}", "[]"):
                import json
                try:
                    doc = json.loads(value)
                except (ValueError, RecursionError):
                    return
                self.walk(doc, path + "<json>", depth + 1)
            return
        if isinstance(value, (bytes, bytearray, memoryview)):
            self._feed("y", bytes(value))
            return
        if isinstance(value, dict):
            claim = _claims_convergence(value)
            self._enter(claim, path)
            for k, v in value.items():
                self._feed("k", k)
                if k in CLOCK_KEYS and self.digest is not None:
                    digest, self.digest = self.digest, None
                    self.walk(v, "%s.%s" % (path, k), depth + 1)
                    self.digest = digest
                else:
                    self.walk(v, "%s.%s" % (path, k), depth + 1)
            self._leave(claim)
            return
        if isinstance(value, (list, tuple)):
            self._feed("l", len(value))
            for i, v in enumerate(value):
                self.walk(v, "%s[%d]" % (path, i), depth + 1)
            return
        mod = type(value).__module__ or ""
        if hasattr(value, "__array_interface__"):  # NumPy arrays and scalars
            self._array(value, path, depth)
            return
        if mod.startswith("korvalis"):
            self._object(value, path, depth)
            return
        self._feed("t", type(value).__name__)

    def _enter(self, claim, path):
        if claim:
            self._claims.append(path)

    def _leave(self, claim):
        if claim:
            self._claims.pop()

    def _array(self, a, path, depth):
        import numpy as np
        a = np.asarray(a)
        self._feed("a", a.dtype.str, a.shape)
        if a.dtype.kind in "fc":
            self._feed(np.ascontiguousarray(a).tobytes())
            bad = ~(np.abs(a) <= self.top)
            if bad.any():
                for index in np.argwhere(bad)[: self.KEPT]:
                    self._bad("%s[%s]" % (path, ",".join(str(int(i)) for i in index)), complex(a[tuple(index)]).real
                              if a.dtype.kind == "c" else float(a[tuple(index)]))
                self.count += int(bad.sum()) - min(int(bad.sum()), self.KEPT)
        elif a.dtype.kind == "O":
            for i, v in enumerate(a.ravel().tolist()):
                self.walk(v, "%s[%d]" % (path, i), depth + 1)
        else:
            self._feed(np.ascontiguousarray(a).tobytes())

    def _object(self, obj, path, depth):
        """An object of the module: its properties (methods are uses of their own)."""
        if id(obj) in self._seen:
            self._feed("seen")
            return
        self._seen.add(id(obj))
        names = sorted({n for klass in type(obj).__mro__ for n, member in vars(klass).items()
                        if isinstance(member, property) and not n.startswith("_")})
        values = {}
        for n in names:
            try:
                values[n] = getattr(obj, n)
            except Exception as e:
                values[n] = _Raised(type(e).__name__)
        self._feed("o", type(obj).__name__)
        claim = _claims_convergence(values)
        self._enter(claim, path)
        for n, v in values.items():
            self._feed("k", n)
            self.walk(v, "%s.%s" % (path, n), depth + 1)
        self._leave(claim)


def _claims_convergence(fields):
    status = fields.get("status")
    return fields.get("converged") is True or isinstance(status, str) and status == "ok"


class _Raised:
    def __init__(self, name):
        self.name = name


def _verdict(value, args, kwargs):
    """What the harness judges of a returned value: whether the input held only finite
    numbers, the non-finite numbers of the result, the converged records holding one, and the
    digest of the result."""
    given = _Survey(digest=False, top=OVERFLOWING)
    given.walk(list(args) + list(kwargs.values()), "input")
    got = _Survey()
    got.walk(value)
    return {"finite_input": given.count == 0, "nonfinite": got.nonfinite, "n_nonfinite": got.count,
            "unsettled": got.unsettled, "digest": got.digest.hexdigest()}


def _child(request, wfd):
    import resource

    import hostile_values
    import korvalis._core as core

    name, kind, args, kwargs = request[:4]
    probe = len(request) > 4 and request[4]
    stage = [None]  # for a route: the use of the built object under way
    try:
        args = _build(args, hostile_values.RECIPES)
        kwargs = _build(kwargs, hostile_values.RECIPES)
        cls = name.partition(".")[0]
        if kind == "route":
            fn = _route(core, cls, _resolve(core, ROUTES[cls], request[5], hostile_values.RECIPES), stage)
        else:
            fn = _resolve(core, name, kind, hostile_values.RECIPES)
            obj = getattr(fn, "__self__", None)
    except BaseException as e:  # the sound part did not build: a fault of the harness
        os.write(wfd, pickle.dumps(("setup", type(e).__name__, str(e))))
        os._exit(0)
    limit = _mapped_bytes() + ADDRESS_SPACE
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    signal.alarm(int(WALL_S))  # default action: the child ends with SIGALRM
    watch = _Watcher(core) if probe else None
    try:
        value = fn(*args, **kwargs)
        out = ("result",)
    except BaseException as e:  # noqa: B902 -- every ending is reported
        out = ("raise", type(e).__name__, isinstance(e, Exception), str(e)[:2000])
    signal.alarm(0)
    if out[0] == "result" and not probe:
        try:
            out += (_verdict(value, args, kwargs),)
        except BaseException as e:  # noqa: B902 -- a use of the result that fails is a fault of its own
            out = ("raise", type(e).__name__, isinstance(e, Exception), str(e)[:2000], (), "reading the result")
    if watch is not None:
        os.write(wfd, pickle.dumps(("probe",) + watch.stop() + (out[0], str(out[1:])[:300])))
        os._exit(0)
    if out[0] == "raise" and kind == "method":
        try:
            out += (tuple(obj.parameter_names()),)
        except Exception:
            pass
    elif out[0] == "raise" and kind == "route" and stage[0]:
        out += (stage[1], stage[0])
    try:
        os.write(wfd, pickle.dumps(out))
    except BaseException:
        os.write(wfd, pickle.dumps(("raise", "unpicklable", True, "")))
    os._exit(0)


def _resolve(core, name, kind, recipes):
    cls, _, attr = name.partition(".")
    if kind == "function":
        return getattr(core, name)
    if kind == "builtin":  # the harness's own checks of the server
        import builtins
        return getattr(builtins, name)
    if kind == "init":
        return getattr(core, cls)
    if kind == "static":
        return getattr(getattr(core, cls), attr)
    obj = _build(Recipe(cls), recipes)
    if kind == "property":
        return lambda: getattr(obj, attr)
    return getattr(obj, attr)


def _route(core, cls, build, stage):
    """The call of a route: build the object, then put it to use (see uses); `stage` is set
    to the use under way and the object's parameter names."""
    def call(*args, **kwargs):
        obj = build(*args, **kwargs)
        if not isinstance(obj, getattr(core, cls)):
            raise AssertionError("%s returned %r" % (ROUTES[cls], type(obj)))
        try:
            names = tuple(obj.parameter_names())
        except AttributeError:
            names = ()
        used = {}
        for attr, how in uses(cls):
            stage[:] = ["%s.%s" % (cls, attr), names]
            if how == "get":
                used[attr] = getattr(obj, attr)
            elif how == "call":
                used[attr] = getattr(obj, attr)()
            else:
                used[attr] = getattr(obj, attr)(obj.suggested_init())
        stage[:] = [None]
        return used  # judged as the route's result (see _verdict)
    return call


def sanitizer_report(pid):
    """The sanitizer runtime's report on process `pid` (the lines from its ERROR or runtime
    error line on, at most 40), or "" when there is none."""
    if not REPORTS:
        return ""
    import glob
    lines = []
    for path in sorted(glob.glob(os.path.join(REPORTS, "*.%d" % pid))):
        with open(path, errors="replace") as f:
            lines += f.read().splitlines()
    start = next((i for i, line in enumerate(lines) if "ERROR:" in line or "runtime error:" in line), 0)
    return "\n".join(lines[start:start + 40])


def serve():
    # The interpreter's OpenSSL first: the sanitizer build links the system's libcrypto after
    # Parquet's library, whose bundled OpenSSL symbols would then serve libcrypto's own calls
    # (a crash when hashlib is imported later).
    import hashlib  # noqa: F401
    import korvalis._core  # noqa: F401 -- imported once, before any fork

    sys.path.insert(0, str(HERE))
    import hostile_values

    # Relative paths that a drawn call writes to land in the scratch folder, not the checkout.
    os.chdir(hostile_values.FILES)
    for cls in ROUTES:  # read from the stub once, before any fork
        uses(cls)
    inp, out = sys.stdin.buffer, sys.stdout.buffer
    while True:
        try:
            request = _recv(inp)
        except EOFError:
            return
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                _child(request, w)
            finally:
                os._exit(70)
        os.close(w)
        chunks = []
        ready, _, _ = select.select([r], [], [], WALL_S + 3)
        while ready:
            data = os.read(r, 1 << 16)
            if not data:
                break
            chunks.append(data)
            ready, _, _ = select.select([r], [], [], WALL_S + 3)
        os.close(r)
        if not ready:
            os.kill(pid, signal.SIGKILL)
        _, status, usage = os.wait4(pid, 0)
        if os.WIFSIGNALED(status):
            sig = os.WTERMSIG(status)
            result = ("hang",) if sig in (signal.SIGALRM, signal.SIGKILL) else ("signal", signal.Signals(sig).name)
        elif chunks:
            result = pickle.loads(b"".join(chunks))
        else:
            result = ("exit", os.WEXITSTATUS(status))
        if result[0] in ("signal", "exit"):
            result += (sanitizer_report(pid),)
        _send(out, result + (usage.ru_maxrss,) if result[0] == "result" else result)


class Server:
    """The client side: one server interpreter, restarted if it dies."""

    def __init__(self):
        self.proc = None

    def start(self):
        env = dict(os.environ, KORVALIS_NUM_THREADS="2", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
        if SITE:
            env["PYTHONPATH"] = os.pathsep.join(filter(None, [SITE, env.get("PYTHONPATH")]))
        if PRELOAD:
            env["LD_PRELOAD"] = PRELOAD
            # The interpreter's own objects from the C library's allocator, which the runtime
            # watches: a use after free of an interpreter object is reported too (its
            # small-object arenas are invisible to the runtime).
            env["PYTHONMALLOC"] = "malloc"
        self.proc = subprocess.Popen([sys.executable, str(pathlib.Path(__file__).resolve())],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)

    def call(self, target, args, kwargs, probe=False):
        """How the call ended; with `probe`, ("probe", watcher turns, helper seen, ending, text)
        instead: whether the call let go of the interpreter lock while it ran."""
        if self.proc is None or self.proc.poll() is not None:
            self.start()
        try:
            route_kind = target.route.kind if target.route is not None else None
            _send(self.proc.stdin, (target.name, target.kind, args, kwargs, probe, route_kind))
            return _recv(self.proc.stdout)
        except (EOFError, BrokenPipeError):
            self.close()
            return ("server died",)

    def close(self):
        if self.proc is not None:
            try:
                self.proc.stdin.close()
                self.proc.wait(10)
            except Exception:
                self.proc.kill()
                self.proc.wait()
            self.proc = None


# ---------------------------------------------------------------- judging an ending

def _words(value, out):
    """Names a message may use to point at an argument: keys inside a JSON/dict argument, the
    text of a path or of a short string argument."""
    if isinstance(value, dict):
        for k, v in value.items():
            out.add(str(k).lower())
            _words(v, out)
    elif isinstance(value, (list, tuple)):
        for v in value[:20]:
            _words(v, out)
    elif isinstance(value, str) and value.startswith("/"):
        out.add(value.lower())
        out.add(os.path.basename(value).lower())
    elif isinstance(value, str) and value[:1] in "{[":
        import json
        try:
            _words(json.loads(value), out)
        except ValueError:
            pass
    elif isinstance(value, str) and 0 < len(value) <= 40 and value.strip():
        out.add(value.lower())


# Parts of parameter names too common to name anything by themselves.
_GENERIC = {"n", "max", "min", "set", "use", "is", "of", "to", "id", "ids", "idx", "return", "estimate",
            "compute", "include", "with", "on", "off", "level"}
# A message may name a parameter by the thing it holds.
_ALIASES = {"params": ("parameter",), "theta": ("parameter", "theta"), "z": ("parameter",),
            "ys": ("y",), "x": ("covariate", "design matrix", "feature"), "covariates": ("covariate", "x"),
            "models_or_model": ("model",), "json_str": ("workspace", "hs3"),
            "workspace_json": ("workspace",), "path": ("file",), "ipc_bytes": ("arrow", "ipc"),
            # a list of digests, and the columns of a CSV text
            "labeled_summary_jsons": ("digest",), "csv_text": ("csv", "column"),
            # the indirect-response texts call the largest effect by its symbol
            "max_effect": ("imax",)}


# Texts that name the arguments together: lengths that disagree or data that is empty (the
# documented texts name no single array).
COLLECTIVE = ("same length", "have length n", "inconsistent lengths",
              "data must be non-empty", "no rows in input data", "must be non-empty", "need at least")


def _tokens(message):
    import re
    return set(re.findall(r"[a-z0-9_]+", message))


def _stem(word):
    return word[:-1] if len(word) > 3 and word.endswith("s") else word


def names_argument(message, target, args, kwargs, extra=()):
    """Whether an error's text names one of the call's arguments: a parameter's name (or a
    word of it, or a name of what it holds), a key of a document argument, the text of a path,
    or one of the model's own parameter names (for its methods)."""
    m = message.lower()
    if not m.strip():
        return False
    # nanobind's own refusal of the argument types lists the whole signature
    if "incompatible function arguments" in m or "incompatible constructor arguments" in m:
        return True
    if any(phrase in m for phrase in COLLECTIVE):
        return True
    tokens = _tokens(m)
    tokens |= {part for t in tokens for part in t.split("_") if len(part) > 2}
    stems = {_stem(t) for t in tokens}
    words = set(w.lower() for w in extra)
    if any("model" in p.name for p in target.params) and any(t.endswith("model") for t in tokens):
        return True  # a model argument of the wrong kind, named by the kinds it may be
    for p in target.params:
        words.add(p.name.lower())
        name = p.name.lower().rstrip("_")
        words.add(name)
        words.update(_ALIASES.get(name, ()))
        words.update(part for part in name.split("_") if part not in _GENERIC)
    if target.cls:
        words.add(target.cls.lower())
    found = set()
    for v in list(args) + list(kwargs.values()):
        _words(v, found)
    for w in words:
        if (" " in w and w in m) or w in tokens or _stem(w) in stems:
            return True
    # a key named in the singular ("at least one measurement" of "measurements") names it too
    # (a text with other characters than letters and digits, a path with a NUL, is looked for
    # as it is)
    return any(w and (w in m if len(w) > 3 or len(w) == 3 and not w.isalnum() else w in tokens) or _stem(w) in stems
               for w in found)


def documented(name, tname, message):
    import re
    return any((who == "*" or re.fullmatch(who, name)) and tname == t and re.search(pattern, message)
               for who, t, pattern in DOCUMENTED)


def _long_by_request(target, args, kwargs):
    """Whether the call asked for more iterations than could end within the wall clock."""
    from hostile_values import HUGE_BOUNDS, ITERATION_BOUNDS
    given = dict(zip((p.name for p in target.params), args), **kwargs)
    return any(name in ITERATION_BOUNDS and isinstance(v, int) and v >= min(HUGE_BOUNDS) for name, v in given.items())


# Non-finite numbers that a result holds by its documentation, from finite input, as
# (pattern of the callable's name, pattern of "path=value" in the result with indices as [],
# why); the value is nan, +inf or -inf.
NONFINITE_DOCUMENTED = [
    (r".*\.suggested_bounds", r"^result\[\]\[\]=[+-]inf$", "a parameter unbounded on a side has the bound -inf or inf"),
    (r".*", r"\.suggested_bounds\[\]\[\]=[+-]inf$", "a parameter unbounded on a side has the bound -inf or inf"),
    (r".*", r"\.(edm|final_grad_norm|initial_nll)=nan$",
     "a fit diagnostic that the minimiser does not form is NaN (the EDM of the bounded minimiser always)"),
    (r"sample.*", r"\.diagnostics\.((r_hat|ess_bulk|ess_tail)\.|max_r_hat_unconstrained=)",
     "R-hat and ESS where the draws cannot give them (chains each constant, fewer than four draws) are NaN or "
     "inf, as ArviZ gives them"),
    (r"sample.*", r"\.diagnostics\.(ebfmi|energy_error_ratio)\[\]=nan$",
     "the E-BFMI of fewer than four energies or of a constant energy, and the energy-error ratio of a chain "
     "with fewer than two energy errors, cannot be formed: NaN, as documented"),
    (r"sample.*", r"\.diagnostics\.quality\.(max_r_hat=-inf|min_ess_bulk=\+inf|min_ess_tail=\+inf|min_ebfmi=\+inf)$",
     "an extreme over diagnostics of which none is finite stands as -inf (a maximum) or inf (a minimum), "
     "and the quality gate fails on it"),
    (r".*_nll(_py)?", r"^result=\+inf$",
     "a negative log-likelihood beyond the double range (a residual over a scale of 1e-300) rounds to +inf"),
    ("fault_tree_mc_ce_is", r"^result\.coefficient_of_variation=\+inf$",
     "the coefficient of variation of an estimate of 0 (no top event drawn) is +inf"),
    ("churn_bootstrap_hr", r"^result\.hr_ci_(lower|upper)\[\]=nan$",
     "a hazard-ratio interval is NaN, with a warning, when more resamples failed to refit than lie beyond "
     "an end of it (the resamples of eight customers are mostly separated)"),
]

# Keys of a result whose values are measured clocks (seconds, rates): left out of the digest
# by which two calls are compared.
CLOCK_KEYS = {"elapsed_s", "wall_time_s", "scenarios_per_sec"}

# Callables whose two calls with the same arguments may differ, and why.
NOT_REPEATABLE = {
}

# Inputs at the top of the double range overflow in the first product or sum that meets them
# (1e308 * 2 is inf): the result of a call given one is judged by its other endings only.
OVERFLOWING = 1e300


def _path_documented(name, path):
    import re
    path = re.sub(r"\[[\d,]+\]", "[]", path)
    return any(re.fullmatch(who, name) and re.search(pattern, path) for who, pattern, _ in NONFINITE_DOCUMENTED)


def judge_result(verdict, target):
    """None for a sound result, else (family of fault, text): a non-finite number from finite
    input that the callable does not document, or a record that says it converged (or is ok)
    holding a non-finite number."""
    if not verdict:
        return None
    name = target.name
    unsettled = [(claim, path) for claim, path in verdict["unsettled"] if not _path_documented(name, path)]
    if unsettled:
        return ("converged at non-finite", "%s says converged, but %s is not finite" % unsettled[0])
    if verdict["finite_input"]:
        bad = [path for path in verdict["nonfinite"] if not _path_documented(name, path)]
        if bad:
            return ("non-finite result", "%d non-finite numbers from finite input: %s"
                    % (verdict["n_nonfinite"], ", ".join(bad)))
    return None


def repeat_fault(first, second, target):
    """None when two endings of the same call agree (the same result, bitwise), else (family,
    text)."""
    if first[0] != "result" or second[0] != "result" or target.name in NOT_REPEATABLE:
        return None
    a, b = first[1] if len(first) > 2 else None, second[1] if len(second) > 2 else None
    if a and b and a["digest"] != b["digest"]:
        return ("not repeatable", "two calls with the same arguments returned different results")
    return None


def fault(outcome, target, args, kwargs):
    """None for an allowed ending, else (family of fault, text)."""
    kind = outcome[0]
    if kind == "result":
        return judge_result(outcome[1] if len(outcome) > 2 else None, target)
    if kind == "raise":
        _, tname, is_exception, message = outcome[:4]
        extra = outcome[4] if len(outcome) > 4 else ()
        if not is_exception:
            return ("panic" if "Panic" in tname else "base exception", "%s: %s" % (tname, message))
        if documented(target.name, tname, message):
            return None
        at = " (at %s)" % outcome[5] if len(outcome) > 5 else ""
        if tname not in ALLOWED:
            return ("unexpected exception", "%s: %s%s" % (tname, message, at))
        if tname == "MemoryError" and not message:
            return ("bare MemoryError", "MemoryError()" + at)
        if not names_argument(message, target, args, kwargs, extra):
            return ("unnamed argument", "%s: %s%s" % (tname, message, at))
        return None
    if kind == "signal":
        report = outcome[2] if len(outcome) > 2 else ""
        return ("signal", outcome[1] + ("\n" + report if report else ""))
    if kind == "hang":
        if _long_by_request(target, args, kwargs):
            return None
        return ("hang", "no ending within %.0f s" % WALL_S)
    if kind == "setup":
        return ("harness", "sound value failed to build: %s: %s" % outcome[1:])
    return (kind, repr(outcome))


if __name__ == "__main__":
    # Served by the module under its import name, so the Recipes that arrive pickled are
    # instances of the classes the server checks for.
    sys.path.insert(0, str(HERE))
    import hostile_engine
    hostile_engine.serve()
