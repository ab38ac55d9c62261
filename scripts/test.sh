#!/usr/bin/env bash
# Installs what is missing, builds korvalis with its C++ tests, runs ctest and pytest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
PYTHON=${PYTHON:-python3}

bash scripts/install_deps.sh
"$PYTHON" scripts/check_floors.py  # no library includes a floor above its own

# Compiler cache shared by every clone on this machine.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# The run tests against the pinned Python packages and nothing else: print their versions and
# stop here when one differs from scripts/requirements-pinned.txt or constraints-pinned.txt.
bash scripts/install_deps.sh --check

"$PYTHON" -m pip install --no-build-isolation --no-deps -q . \
  -Cbuild-dir=build/test \
  -Ccmake.define.KORVALIS_BUILD_TESTS=ON

ctest --test-dir build/test --output-on-failure -j "$(nproc)"
bash fuzz/run.sh 5  # a few seconds of each libFuzzer harness under ASan and UBSan
mkdir -p build/fuzz_root
if ! FUZZ_OUT=build/fuzz_root bash fuzz/root_fuzz.sh 5 >build/fuzz_root/run.log 2>&1; then
  tail -40 build/fuzz_root/run.log
  echo "ROOT reader fuzz run failed"
  exit 1
fi
# The hostile-input harness, a short budget, against the module built under ASan and UBSan.
# A cold build of that module costs about three times the CPU time of the ordinary one (some
# 95 CPU minutes), so it runs on machines of 8 cores or more, or with KORVALIS_HOSTILE_ASAN=1
# (=0 skips it); a clone whose objects are in the compiler cache pays only the link.
hostile_asan=${KORVALIS_HOSTILE_ASAN:-auto}
if [ "$hostile_asan" = auto ]; then
  hostile_asan=0
  if [ "$(nproc)" -ge 8 ]; then hostile_asan=1; fi
fi
if [ "$hostile_asan" = 1 ]; then
  if ! bash fuzz/hostile_asan.sh 1 >build/hostile_asan.log 2>&1; then
    tail -80 build/hostile_asan.log
    echo "hostile harness under the sanitizers failed"
    exit 1
  fi
  echo "hostile harness under the sanitizers: $(tail -1 build/hostile_asan.log)"
else
  echo "hostile harness under the sanitizers: skipped on $(nproc) cores (KORVALIS_HOSTILE_ASAN=1 runs it)"
fi

# The peers' BLAS runs one thread (tests/python/conftest.py says why; set here too for the
# children the tests start before numpy is imported).
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1} OMP_NUM_THREADS=${OMP_NUM_THREADS:-1} MKL_NUM_THREADS=${MKL_NUM_THREADS:-1}
# Run pytest outside the source tree's package folder so the installed module is imported.
# Two worker processes (KORVALIS_TEST_WORKERS; 0 runs in this one): many tests wait on
# children or run one thread, and on two cores the suite took 36 minutes in one process and
# 21 in two. Each entry that sizes its input from free memory takes at most a quarter of it,
# so two at once stay within half.
workers=${KORVALIS_TEST_WORKERS:-2}
set +e
if [ "$workers" = 0 ]; then
  "$PYTHON" -m pytest -q tests/python
else
  "$PYTHON" -m pytest -q -n "$workers" tests/python
fi
rc=$?
set -e
if [ "$rc" -eq 5 ]; then rc=0; fi  # no tests collected is not a failure
exit "$rc"
