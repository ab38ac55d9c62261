#!/usr/bin/env bash
# Builds and runs the ROOT reader's libFuzzer target under AddressSanitizer and
# UndefinedBehaviorSanitizer. Usage: fuzz/root_fuzz.sh [seconds] [extra libFuzzer flags...]
# Needs clang >= 16 with its libFuzzer runtime (Debian: clang-16 libclang-rt-16-dev); the
# newest one installed is taken unless CXX names one.
# The seed corpus is the replay driver's hand-built files plus any *.root files found
# under $KORVALIS_FIXTURES (or ../shared/fixtures beside the checkout).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
if [ -z "${CXX:-}" ]; then
  for c in clang++-19 clang++-18 clang++-17 clang++-16; do
    if command -v "$c" >/dev/null; then CXX=$c; break; fi
  done
fi
CXX=${CXX:?no clang >= 16 found}
out=${FUZZ_OUT:-$root/build/fuzz_root}
mkdir -p "$out/corpus"

# libstdc++ gates <expected> on the C++20 concepts level that clang 16 implements but
# does not yet announce.
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -ffp-contract=off
       -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L
       -I"$root/src" -I"$root/tests/cpp")
sources=("$root"/src/root/*.cpp "$root"/src/root/objects/*.cpp "$root"/src/platform/log.cpp
         "$root"/src/platform/pool.cpp "$root"/src/platform/cancel.cpp "$root"/src/platform/text.cpp
         "$root"/src/platform/regular_file.cpp "$root"/src/platform/memory.cpp
         "$root"/src/core/error.cpp)
libs=(-lz -ldeflate -llzma -llz4 -lzstd -ltbb)

"$CXX" "${flags[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "$root/fuzz/root_file_fuzz.cpp" "${sources[@]}" "${libs[@]}" -o "$out/root_file_fuzz"

# Seeds: the replay driver's hand-built files.
"$CXX" "${flags[@]}" "$root/fuzz/root_file_fuzz.cpp" "$root/fuzz/root_fuzz_replay.cpp" "${sources[@]}" "${libs[@]}" \
  -o "$out/root_file_fuzz_replay"
"$out/root_file_fuzz_replay" --write-seeds "$out/corpus"

# Small trees written by uproot (every compression, flat and jagged branches), when at hand.
PYTHON=${PYTHON:-python3}
"$PYTHON" - "$out/corpus" <<'PY' || echo "uproot not available: no tree seeds"
import sys, numpy as np, uproot, awkward as ak
for i, comp in enumerate([None, uproot.ZLIB(1), uproot.LZMA(1), uproot.LZ4(1), uproot.ZSTD(1)]):
    path = f"{sys.argv[1]}/tree_{i}.root"
    with uproot.recreate(path, compression=comp) as f:
        f.mktree("t", {"x": np.float64, "n": np.int32, "u": np.uint16, "j": "var * float32", "b": np.bool_})
        for k in range(3):
            f["t"].extend({"x": np.arange(5.0) + k, "n": np.arange(5, dtype=np.int32), "u": np.arange(5, dtype=np.uint16),
                           "j": ak.Array([[1.0], [], [2.0, 3.0], [], [4.0]]), "b": np.arange(5) % 2 == 0})
    data = open(path, "rb").read()
    open(path, "wb").write(b"\x00" + data)
PY

# And every real ROOT file at hand, with the whole-file mode byte in front.
fixtures=${KORVALIS_FIXTURES:-$root/../shared/fixtures}
if [ -d "$fixtures" ]; then
  i=0
  while IFS= read -r -d '' f; do
    { printf '\x00'; cat "$f"; } > "$out/corpus/fixture_$i"
    i=$((i + 1))
  done < <(find "$fixtures" -name '*.root' -size -2M -print0)
fi

# Inputs that once found a fault, kept so every run replays them.
cp "$root"/fuzz/corpus/root_file/* "$out/corpus/"

"$out/root_file_fuzz" "$out/corpus" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -rss_limit_mb=4096 -print_final_stats=1 "$@"
