import math
import os
import pathlib
import select
import signal
import subprocess
import sys
import textwrap
import time

# The peers' BLAS runs one thread: scipy's L-BFGS-B calls it for vectors of a few hundred
# entries, and there a pool of spinning BLAS threads beside korvalis' own pool made each
# iteration 10 ms instead of 20 us on a busy machine (set before numpy is first imported;
# a value given from outside stands).
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np
import pytest

# A suite started in the background by a shell without job control inherits an ignored
# SIGINT, and every child it starts would inherit it too: the Ctrl-C tests would see no
# KeyboardInterrupt at all. A handled SIGINT is reset to the default in an exec'd child.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

import korvalis._core as core


def pytest_configure(config):
    # ArviZ takes a numba path whenever numba is installed (some peers pull it in), and
    # there its mcse/ess of one variable come back as shape-(1,) arrays instead of scalars.
    # The oracle is ArviZ's numpy path.
    try:
        import arviz
    except ImportError:
        return
    arviz.Numba.disable_numba()


def numeric_grad(f, p, h=1e-6):
    """Central differences of f at p, steps h * max(1, |p_i|)."""
    out = []
    for i in range(len(p)):
        up, dn = list(p), list(p)
        step = h * max(1.0, abs(p[i]))
        up[i] += step
        dn[i] -= step
        out.append((f(up) - f(dn)) / (2 * step))
    return np.array(out)


def shared_fixtures_dir():
    """The shared fixtures folder: KORVALIS_FIXTURES when set (None when it is not a
    folder), else shared/fixtures beside the repository or one level further up."""
    env = os.environ.get("KORVALIS_FIXTURES")
    if env is not None:
        return pathlib.Path(env) if os.path.isdir(env) else None
    here = pathlib.Path(__file__).resolve().parents[2]
    for base in (here.parent, here.parent.parent):
        d = base / "shared" / "fixtures"
        if d.is_dir():
            return d
    return None


def run_fresh(code, **env):
    """Run `code` in a new interpreter (fresh process-wide state) and return its stdout words.

    Keyword arguments set environment variables of the child (None removes one)."""
    child_env = dict(os.environ)
    child_env.pop("KORVALIS_NUM_THREADS", None)
    for key, value in env.items():
        if value is None:
            child_env.pop(key, None)
        else:
            child_env[key] = value
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        env=child_env,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split()


_LIMITED = """
import resource
import korvalis as k
vm = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + {headroom}, vm + {headroom}))
{setup}
try:
    {call}
    print("ok")
except Exception as e:
    print(type(e).__name__ + ": " + str(e))
"""


def run_limited(call, setup="", headroom=1 << 30):
    """Run `setup` and then the one-line `call` (korvalis imported as k) in a new interpreter
    whose address space may grow by `headroom` bytes beyond what it had mapped at the start;
    return how the call ended: "ok" or "<exception type>: <message>"."""
    code = _LIMITED.format(headroom=headroom, setup=setup, call=call)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout.strip()


@pytest.fixture
def hooks():
    """The private test functions of the module (present in test builds only)."""
    if not hasattr(core, "_test_fit_result"):
        pytest.skip("korvalis._core was built without KORVALIS_BUILD_TESTS=ON (no test hooks)")
    return core


@pytest.fixture
def fifo(tmp_path):
    """A FIFO without a writer. Should a reader block on it, a watchdog opens and closes
    the writing end after 10 s, so that the test fails instead of hanging."""
    import threading

    if not hasattr(os, "mkfifo"):
        pytest.skip("no FIFOs on this system")
    path = tmp_path / "fifo"
    os.mkfifo(path)
    done = threading.Event()

    def watchdog():
        if done.wait(10.0):
            return
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass

    threading.Thread(target=watchdog, daemon=True).start()
    yield path
    done.set()


# --- peers that minimise ---------------------------------------------------------------
# A peer's optimiser (scipy's SLSQP under pyhf, statsmodels' and lifelines' fitters,
# scipy.optimize) may fail or stop short of the minimum with another version, or on another
# CPU, where its BLAS takes other kernels. A test that takes a peer's minimum as its
# reference therefore never asserts that the peer succeeded: it runs the peers that compute
# the same minimum, keeps those that reached one, compares with the best of them and
# records which one that was (user property "oracle" of the test's report).


def best_reached(outcomes, tie=0.0):
    """The oracle among peers run on one problem. `outcomes` lists (name, value, result) in
    order of preference, value being the minimum the peer reached of the function all of
    them share, or None when the peer failed (it raised, or reported no convergence). The
    oracle is the first peer whose value lies within `tie` of the lowest value reached: a
    peer that stopped short yields to one that went further, and where both reached the
    same minimum the preferred one is kept. (None, inf, None) when none reached. (A peer
    that failed may carry its error as its result, for the record.)"""
    reached = [o for o in outcomes if o[1] is not None and math.isfinite(o[1])]
    if not reached:
        return None, math.inf, None
    low = min(o[1] for o in reached)
    return next(o for o in reached if o[1] <= low + tie)


@pytest.fixture
def oracle(record_property):
    """best_reached, recording the oracle's name and every peer's value, and skipping the
    rest of the test when no peer reached (unless skip_if_none is False, where the test's
    own checks stand without a peer); `.record(name)` records an oracle chosen otherwise
    (pyhf_first_reached)."""

    def choose(outcomes, tie=0.0, skip_if_none=True):
        name, value, result = best_reached(outcomes, tie)
        record_property("oracle", name or "none reached")
        record_property("peer minima", {o[0]: o[1] for o in outcomes})
        if name is None and skip_if_none:
            pytest.skip("no peer reached the minimum: %s" % ", ".join(
                o[0] + ("" if o[2] is None else " (%r)" % (o[2],)) for o in outcomes))
        return name, value, result

    choose.record = lambda name: record_property("oracle", name)
    return choose


def newton_decrement(grad, x, h=1e-5):
    """(g^T H^-1 g, sqrt(diag H^-1)) at x, H by central differences of `grad` with steps
    h * max(1, |x_i|): twice the decrease to the minimum of the local quadratic, and the
    standard deviations. sqrt(g^T H^-1 g) bounds the distance to the minimum in standard
    deviations, which is what a peer's point can be trusted to."""
    x = np.asarray(x, dtype=float)
    hess = np.empty((len(x), len(x)))
    for i in range(len(x)):
        step = h * max(1.0, abs(x[i]))
        up, dn = x.copy(), x.copy()
        up[i] += step
        dn[i] -= step
        hess[i] = (np.asarray(grad(up), dtype=float) - np.asarray(grad(dn), dtype=float)) / (2 * step)
    hess = 0.5 * (hess + hess.T)
    g = np.asarray(grad(x), dtype=float)
    cov = np.linalg.inv(hess)
    return float(g @ cov @ g), np.sqrt(np.abs(np.diag(cov)))


class Reached:
    """A peer's point with what it can be trusted to: its Newton decrement and standard
    deviations on the shared function, and the peer's own result (`payload`)."""

    def __init__(self, point, decrement, sigma, payload):
        self.point, self.decrement, self.sigma, self.payload = point, decrement, sigma, payload

    def assert_near(self, ours, rtol, atol=0.0, what="parameters"):
        """ours within rtol * |point| + atol of the point, widened by twice the point's own
        distance to the minimum (2 sqrt(decrement) standard deviations)."""
        ours, point = np.asarray(ours, dtype=float), np.asarray(self.point, dtype=float)
        allowed = rtol * np.abs(point) + atol + 2.0 * math.sqrt(max(self.decrement, 0.0)) * self.sigma
        assert np.all(np.abs(ours - point) <= allowed), (what, ours.tolist(), point.tolist(), allowed.tolist())


def point_outcome(name, run, nll, grad, eps=1e-8):
    """Outcome for best_reached of a peer's fitter on the function `nll` (gradient `grad`,
    both taking a numpy array) that all the peers share. run() returns (point in nll's
    parameters, the peer's result), or None or raises where the peer fails. The point is
    judged, not the peer's report of itself (scipy's BFGS reports a loss of precision at
    the minimum itself): it reached when its Newton decrement is below eps, that is within
    sqrt(eps) standard deviations of the minimum."""
    try:
        found = run()
    except Exception as error:
        return name, None, error
    if found is None:
        return name, None, None
    point, payload = np.asarray(found[0], dtype=float), found[1]
    decrement, sigma = newton_decrement(grad, point)
    if not decrement < eps:
        return name, None, None
    return name, float(nll(point)), Reached(point.tolist(), decrement, sigma, payload)


def migrad_point_outcome(model, nll=None, grad=None, start=None, bounds=None, eps=1e-8):
    """point_outcome of MIGRAD (strategy 2, EDM goal 1e-9, then HESSE) on a model's own
    nll and gradient from its start within its bounds, or on `nll`/`grad` from `start`
    within `bounds` where these are given (model None); the payload is the Minuit object,
    whose errors are HESSE's."""
    import iminuit

    nll = nll or model.nll
    grad = grad or model.grad_nll
    start = model.suggested_init() if start is None else start
    bounds = model.suggested_bounds() if bounds is None else bounds

    m = iminuit.Minuit(lambda x: nll(np.asarray(x)), np.asarray(start, dtype=float),
                       grad=lambda x: np.asarray(grad(np.asarray(x)), dtype=float))
    m.errordef = iminuit.Minuit.LIKELIHOOD
    m.strategy = 2
    m.tol = 1e-6
    m.limits = [(None if lo is None or math.isinf(lo) else lo, None if hi is None or math.isinf(hi) else hi)
                for lo, hi in bounds]

    def run():
        m.migrad(ncall=100000)
        if not m.valid:
            return None
        m.hesse()
        return list(m.values), m

    return point_outcome("MIGRAD", run, nll, grad, eps)


# MINUIT's tolerances under pyhf, tightest first: EDM goals of 2e-9 and 2e-7 on 2 NLL. With
# pyhf's numerical gradients the tight goal is out of reach on some stiff fits.
PYHF_MINUIT_TOLERANCES = (1e-6, 1e-4)


def pyhf_outcomes(call, tolerance=1e-10):
    """Outcomes of `call` (a pyhf.infer.mle fit with return_fitted_val=True) under pyhf's
    numpy backend with scipy's optimiser at `tolerance`, then with MINUIT's (strategy 2, the
    first of PYHF_MINUIT_TOLERANCES that succeeds) on the same likelihood; each is (name,
    twice_nll, bestfit), a run that raises has failed. The scipy optimiser is set again
    afterwards."""
    import pyhf

    out = []
    for name, optimizers in (("pyhf+scipy", [pyhf.optimize.scipy_optimizer(tolerance=tolerance)]),
                             ("pyhf+MINUIT", [pyhf.optimize.minuit_optimizer(tolerance=t, strategy=2)
                                              for t in PYHF_MINUIT_TOLERANCES])):
        found = (name, None, None)
        for optimizer in optimizers:
            pyhf.set_backend("numpy", optimizer)
            try:
                best, twice = call()
            except Exception as error:
                found = (name, None, error)
                continue
            found = (name, float(twice), np.asarray(best, dtype=float))
            break
        out.append(found)
    pyhf.set_backend("numpy", pyhf.optimize.scipy_optimizer(tolerance=tolerance))
    return out


def root_nll_differences(model, table):
    """Our NLL and ROOT's stored one (`table`: "points" in ROOT's parameter names, "nll") as
    differences from the first point (ROOT's constants differ from ours): (ours, ROOT's)."""
    index = {n: i for i, n in enumerate(model.parameter_names())}
    ours = []
    for point in table["points"]:
        x = model.suggested_init()
        for name, value in point.items():
            x[index[name]] = value
        ours.append(model.nll(x))
    return [v - ours[0] for v in ours[1:]], [v - table["nll"][0] for v in table["nll"][1:]]


def pyhf_best_fit(oracle, data, pm, tolerance=1e-10, tie=1e-9, **kwargs):
    """pyhf.infer.mle.fit(data, pm, **kwargs) by the best of pyhf's optimisers that reached
    (pyhf_outcomes, chosen and recorded by the `oracle` fixture): (bestfit, twice_nll)."""
    import pyhf

    _, twice, best = oracle(pyhf_outcomes(lambda: pyhf.infer.mle.fit(data, pm, return_fitted_val=True, **kwargs),
                                          tolerance), tie)
    return best, twice


def pyhf_first_reached(call, tolerance=1e-10):
    """(name, value) of `call` (a pyhf computation that fits inside, as hypotest or
    upper_limit) under scipy's optimiser at `tolerance` (None: scipy's own), or, where that
    raises, under MINUIT's (PYHF_MINUIT_TOLERANCES in turn); skips the rest of the test when
    every optimiser fails. The scipy optimiser is set again afterwards."""
    import pyhf

    optimizers = [("pyhf+scipy", pyhf.optimize.scipy_optimizer(tolerance=tolerance))]
    optimizers += [("pyhf+MINUIT", pyhf.optimize.minuit_optimizer(tolerance=t, strategy=2))
                   for t in PYHF_MINUIT_TOLERANCES]
    errors = []
    try:
        for name, optimizer in optimizers:
            pyhf.set_backend("numpy", optimizer)
            try:
                return name, call()
            except Exception as error:
                errors.append("%s (%r)" % (name, error))
    finally:
        pyhf.set_backend("numpy", pyhf.optimize.scipy_optimizer(tolerance=tolerance))
    pytest.skip("no peer reached the minimum: " + ", ".join(errors))


# Inputs sized from the memory they must stay under, so that no entry fails for want of free
# memory on a smaller or busier machine: an entry takes at most a quarter of the memory free
# when its child starts (what the module itself counts as free: MemAvailable, at most what an
# address-space limit leaves beyond what the process has mapped), and at least the floor that
# still shows the fault.
CAP = r"""
import os, re, resource
def memory_free():
    free = None
    with open('/proc/meminfo') as f:
        for line in f:
            if line.startswith('MemAvailable:'):
                free = int(line.split()[1]) * 1024
    if free is None:
        free = os.sysconf('SC_PAGE_SIZE') * os.sysconf('SC_PHYS_PAGES')
    limit = resource.getrlimit(resource.RLIMIT_AS)[0]
    if limit != resource.RLIM_INFINITY:
        with open('/proc/self/statm') as f:
            mapped = int(f.read().split()[0]) * os.sysconf('SC_PAGE_SIZE')
        free = min(free, max(limit - mapped, 0))
    return free
def memory_share():
    return memory_free() // 4
def within_memory(wanted, bytes_each, floor):
    # The count of units of about `bytes_each` bytes an entry may take: `wanted` where memory
    # allows, never below `floor`.
    return max(floor, min(wanted, int(memory_share() // bytes_each)))
# The largest count of a call's input that memory allows now, from the call's own refusal of
# an absurd count, which states its limit ("at most N", or "N needs about B bytes, more than
# the A bytes"): at most `wanted`, at most a quarter of the memory free (half of N), and never
# below `floor`. A count so absurd that the bytes stated saturate is tried again smaller.
def within_cap(call, wanted, floor=1):
    for huge in (2**62, 2**40):
        try:
            call(huge)
        except ValueError as e:
            text = str(e)
            most = re.search(r'at most (\d+)', text)
            if most:
                return max(floor, min(wanted, int(most.group(1)) // 2))
            need = re.search(r'needs (?:about )?([0-9.e+]+) bytes(?: per level)?, more than the ([0-9.e+]+) bytes',
                             text)
            if need and float(need.group(1)) < 2.0**64 - 2**12:
                each = float(need.group(1)) / huge
                return max(floor, min(wanted, int(min(float(need.group(2)), 4 * memory_share()) / 4 / each)))
            if need:
                continue
        raise AssertionError('no limit stated for an absurd count: %r' % call)
    raise AssertionError('the bytes stated for an absurd count saturate: %r' % call)
"""

# Child-process code: say() writes one line per call, and tick() (to run on a daemon thread)
# prints a tick every 10 ms; the ticks stop while a call holds the interpreter lock.
TICKER = """
import os, threading, time
say = lambda *words: os.write(1, (' '.join(map(str, words)) + '\\n').encode())  # one write per line
def tick():
    while True:
        say('tick')
        time.sleep(0.01)
"""


class Lines:
    """The child's output line by line, read from its pipe without Python's buffering, so
    that a wait for the next line sees exactly what the child has printed so far."""

    def __init__(self, proc):
        self.fd = proc.stdout.fileno()
        self.buffer = b""

    def next(self, timeout):
        """The next line's words, or None when the child printed no whole line in time."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode().split()

    def next_not_tick(self, timeout):
        while True:
            words = self.next(timeout)
            if words != ["tick"]:
                return words


# CPU time by thread from /proc, read in the child and, of the child, in the test. A thread
# that ended after the signal (the helper that ran the call) is gone from the list; its CPU
# is still in the process's total.
CPU = """
import json, os
def cpu_seconds(texts):
    # {'total': the process's CPU seconds, thread id: the thread's} from stat texts of /proc.
    def seconds(stat):
        fields = stat.rsplit(')', 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')  # utime + stime
    return {name: seconds(text) for name, text in texts.items()}
def cpu_snapshot(pid='self'):
    def read(path):
        with open(path) as f:
            return f.read()
    base = '/proc/%s' % pid
    texts = {'total': read(base + '/stat')}
    for tid in os.listdir(base + '/task'):
        try:
            texts[tid] = read('%s/task/%s/stat' % (base, tid))
        except OSError:  # the thread ended meanwhile
            pass
    return cpu_seconds(texts)
def cpu_line():
    # The snapshot as one word of a line.
    return json.dumps(cpu_snapshot(), separators=(',', ':')) if os.path.isdir('/proc/self/task') else '{}'
def longest_cpu(before, after):
    # The most CPU time one thread ran from `before` to `after` (snapshots of one process).
    grown = [cpu - before.get(tid, 0.0) for tid, cpu in after.items() if tid != 'total']
    return max(grown + [after['total'] - before['total'] - sum(grown)])
"""
