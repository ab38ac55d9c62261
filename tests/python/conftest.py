import os
import subprocess
import sys
import textwrap

import pytest

import korvalis._core as core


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
