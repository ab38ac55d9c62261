#!/usr/bin/env bash
# Builds bench/expr_eval.cpp (optimised, no FMA contraction) and prints the row
# path, the column path and numpy on the same formulas. Usage: bench/expr_eval.sh [rows]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rows=${1:-10000000}
# The language itself, without the tree adapter (which needs the whole reader).
expr_sources=()
for f in "$root"/src/root/expr/*.cpp; do
  case "$f" in *column_source.cpp) ;; *) expr_sources+=("$f") ;; esac
done
mkdir -p "$root/build/bench"
${CXX:-g++} -std=c++23 -O2 -ffp-contract=off -I"$root/src" "$root/bench/expr_eval.cpp" \
  "${expr_sources[@]}" "$root/src/root/error.cpp" "$root/src/platform/number_text.cpp" "$root/src/compute/simd.cpp" \
  -o "$root/build/bench/expr_eval"
"$root/build/bench/expr_eval" "$rows"
${PYTHON:-python3} "$root/bench/expr_eval.py" "$rows"
