#!/usr/bin/env bash
# Builds the expression fuzzer with clang (libFuzzer, AddressSanitizer, UBSan) and
# runs it for the given number of seconds (default 60) on the seed corpus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
CXX=${CXX:-$(command -v clang++-19 || command -v clang++)}
out="$root/build/fuzz"
# The language itself, without the tree adapter (which needs the whole reader).
expr_sources=()
for f in "$root"/src/root/expr/*.cpp; do
  case "$f" in *column_source.cpp) ;; *) expr_sources+=("$f") ;; esac
done
mkdir -p "$out/expr_corpus"
"$CXX" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -ffp-contract=off -I"$root/src" \
  "$root/fuzz/expr_fuzz.cpp" "${expr_sources[@]}" \
  "$root/src/root/error.cpp" "$root/src/platform/number_text.cpp" "$root/src/compute/simd.cpp" \
  "$root/src/platform/cancel.cpp" "$root/src/core/error.cpp" \
  -o "$out/expr_fuzz"
seeds=(
  "jet_pt[njet-1] > 30 && abs(eta) < 2.4"
  "a > 0 ? jet_pt[i] : -1"
  "max(a, b, c) + pow(x, 2) / sqrt(y)"
  "!(x == y) || TMath::Log10(z) >= 1e-3"
  "a[0][1] + b[c[d]] * -e"
  "((a + b) * c - 1) / w"
)
i=0
for s in "${seeds[@]}"; do printf '%s' "$s" > "$out/expr_corpus/seed$i"; i=$((i + 1)); done
"$out/expr_fuzz" -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$out/expr_corpus"
