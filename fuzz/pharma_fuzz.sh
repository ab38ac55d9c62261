#!/usr/bin/env bash
# Builds the transport-file and NONMEM-CSV fuzzers with clang (libFuzzer, AddressSanitizer,
# UBSan) and runs each for the given number of seconds (default 60), side by side.
# Usage: fuzz/pharma_fuzz.sh [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
CXX=${CXX:-$(command -v clang++-19 || command -v clang++)}
out="$root/build/fuzz_pharma"
mkdir -p "$out/xpt_corpus" "$out/csv_corpus"
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -ffp-contract=off -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L -I"$root/src")
sources=("$root"/src/pharma/xpt/*.cpp "$root"/src/pharma/nonmem/*.cpp "$root"/src/platform/text.cpp
         "$root"/src/platform/number_text.cpp "$root"/src/platform/regular_file.cpp "$root"/src/platform/cancel.cpp
         "$root"/src/core/error.cpp)
"$CXX" "${flags[@]}" -DKR_FUZZ_XPT "$root/fuzz/pharma_fuzz.cpp" "${sources[@]}" -o "$out/xpt_fuzz"
"$CXX" "${flags[@]}" "$root/fuzz/pharma_fuzz.cpp" "${sources[@]}" -o "$out/nonmem_csv_fuzz"

# Seeds: files written by pyreadstat and by korvalis when at hand, and a few CSV texts.
PYTHON=${PYTHON:-python3}
"$PYTHON" - "$out/xpt_corpus" <<'PY' || echo "pyreadstat not available: no transport seeds"
import sys, pandas as pd, pyreadstat
df = pd.DataFrame({"USUBJID": ["S-1", "S-2", ""], "AVAL": [1.5, float("nan"), 0.0], "ATPTN": [0.5, 1.0, 2.0]})
pyreadstat.write_xport(df, f"{sys.argv[1]}/pyreadstat.xpt", file_format_version=5, table_name="PC", file_label="x")
pyreadstat.write_xport(df.iloc[:, 1:], f"{sys.argv[1]}/numeric.xpt", file_format_version=5)
PY
printf 'ID,TIME,DV,AMT,EVID,MDV,CMT,RATE\n1,0,.,100,1,1,1,0\n1,0.5,2.3,0,0,0,2,0\n2,1,nan,,,,,\n' > "$out/csv_corpus/full"
printf 'id , time,dv\r\n# c\r\n10,5,1\r\n2,-1e3,inf\n' > "$out/csv_corpus/short"
"$out/xpt_fuzz" "$out/xpt_corpus" -max_total_time="$secs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 > "$out/xpt_fuzz.log" 2>&1 &
xpt=$!
"$out/nonmem_csv_fuzz" "$out/csv_corpus" -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 > "$out/csv_fuzz.log" 2>&1 &
csv=$!
status=0
wait "$xpt" || status=1
wait "$csv" || status=1
tail -n 3 "$out/xpt_fuzz.log" "$out/csv_fuzz.log"
exit "$status"
