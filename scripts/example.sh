#!/usr/bin/env bash
# Installs what building and running korvalis needs (the test stack comes with scripts/test.sh),
# builds and installs korvalis, and runs the quick-start example.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
PYTHON=${PYTHON:-python3}
bash scripts/install_deps.sh --build
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
"$PYTHON" -m pip install --no-build-isolation --no-deps -q . -Cbuild-dir=build/example
cd examples && "$PYTHON" quickstart.py
