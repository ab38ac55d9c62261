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

# Run pytest outside the source tree's package folder so the installed module is imported.
set +e
"$PYTHON" -m pytest -q tests/python
rc=$?
set -e
if [ "$rc" -eq 5 ]; then rc=0; fi  # no tests collected is not a failure
exit "$rc"
