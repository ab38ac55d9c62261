import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvalis._core as core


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
