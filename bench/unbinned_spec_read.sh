#!/usr/bin/env bash
# Builds bench/unbinned_spec_read.cpp (optimised) and times reading ~10 MB specifications,
# then the Python peers on the same documents. Usage: bench/unbinned_spec_read.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/bench"
mkdir -p "$out"
${CXX:-g++} -std=c++23 -O2 -ffp-contract=off -I"$root/src" "$root/bench/unbinned_spec_read.cpp" \
  "$root"/src/unbinned/spec/*.cpp "$root"/src/translate/json/*.cpp "$root/src/platform/number_text.cpp" \
  "$root/src/core/error.cpp" -lyaml -o "$out/unbinned_spec_read"
"$out/unbinned_spec_read" "$out"
${PYTHON:-python3} "$root/bench/unbinned_spec_read.py" "$out"
