#!/usr/bin/env bash
# Builds the libFuzzer harnesses under AddressSanitizer and UndefinedBehaviorSanitizer
# with clang and runs each for the given number of seconds (default 5).
#   bash fuzz/run.sh [seconds]
# Skips (exit 0) when no clang with libFuzzer is installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-5}
cxx=""
for c in clang++-19 clang++-18 clang++-17 clang++; do
  if command -v "$c" >/dev/null && echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long){return 0;}' |
      "$c" -x c++ -std=c++2b -fsanitize=fuzzer - -o /dev/null 2>/dev/null; then
    cxx=$c
    break
  fi
done
if [ -z "$cxx" ]; then
  echo "fuzz: no clang with libFuzzer found, skipped"
  exit 0
fi
out="$root/build/fuzz"
mkdir -p "$out"
launcher=""
command -v ccache >/dev/null && launcher=ccache
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -fno-omit-frame-pointer -ffp-contract=off -I"$root/src")
sources=("$root"/src/translate/json/*.cpp "$root"/src/translate/pyhf/workspace_reader.cpp
         "$root"/src/translate/pyhf/workspace_writer.cpp "$root"/src/platform/number_text.cpp
         "$root"/src/platform/text.cpp "$root"/src/platform/cancel.cpp "$root"/src/platform/regular_file.cpp
         "$root"/src/platform/memory.cpp
         "$root"/src/core/error.cpp)
objs=()
for s in "${sources[@]}"; do
  o="$out/$(basename "${s%.cpp}").o"
  if [ ! -f "$o" ] || [ "$s" -nt "$o" ] || [ "$root/src/translate/json/reader.hpp" -nt "$o" ]; then
    CCACHE_BASEDIR="$root" $launcher "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$s" -o "$o"
  fi
  objs+=("$o")
done
$launcher "$cxx" "${flags[@]}" -c "$root/fuzz/pyhf_workspace_fuzz.cpp" -o "$out/pyhf_workspace_fuzz.o"
"$cxx" "${flags[@]}" "$out/pyhf_workspace_fuzz.o" "${objs[@]}" -o "$out/pyhf_workspace_fuzz"
work="$out/corpus_pyhf_workspace"
mkdir -p "$work"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$out/pyhf_workspace_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=4096 \
  -print_final_stats=1 -dict="$root/fuzz/json.dict" "$work" "$root/fuzz/corpus/pyhf_workspace"

# The unbinned specification over the YAML event source (libyaml).
yaml_sources=("$root"/src/unbinned/spec/*.cpp)
yaml_objs=()
for s in "${yaml_sources[@]}"; do
  o="$out/unbinned_$(basename "${s%.cpp}").o"
  if [ ! -f "$o" ] || [ "$s" -nt "$o" ] || [ "$root/src/translate/json/reader.hpp" -nt "$o" ] ||
     [ "$root/src/unbinned/spec/records.hpp" -nt "$o" ]; then
    CCACHE_BASEDIR="$root" $launcher "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$s" -o "$o"
  fi
  yaml_objs+=("$o")
done
$launcher "$cxx" "${flags[@]}" -c "$root/fuzz/unbinned_spec_fuzz.cpp" -o "$out/unbinned_spec_fuzz.o"
"$cxx" "${flags[@]}" "$out/unbinned_spec_fuzz.o" "${yaml_objs[@]}" "${objs[@]}" -lyaml -o "$out/unbinned_spec_fuzz"
work="$out/corpus_unbinned_spec"
mkdir -p "$work"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$out/unbinned_spec_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=4096 \
  -print_final_stats=1 -dict="$root/fuzz/yaml.dict" "$work" "$root/fuzz/corpus/unbinned_spec"
