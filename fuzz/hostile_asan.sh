#!/usr/bin/env bash
# Builds the extension module under AddressSanitizer and UndefinedBehaviorSanitizer and runs
# the hostile-input harness (tests/python/hostile) against it, the sanitizer runtime preloaded
# into the interpreter. A heap over-read, a use after free or undefined behaviour in a call
# stops its child process, and the harness reports the call with the sanitizer's diagnosis.
# Then SIGINTs at random moments of the long binned calls run under the runtime as well
# (tests/python/hep/binned_sigint_child.py, KORVALIS_SIGINT_TRIALS a call, default 3).
#   bash fuzz/hostile_asan.sh [examples per callable]   (default 1: a short run)
# The build is the project's ordinary CMake build with KORVALIS_SANITIZE=ON, g++ at -O1, in
# build/asan, through the compiler cache as the main build (a clone whose objects are in the
# cache pays only the link). Extra pytest arguments go in HOSTILE_PYTEST_ARGS.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
PYTHON=${PYTHON:-python3}
examples=${1:-1}
build="$root/build/asan"
python_exe=$(command -v "$PYTHON")

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVALIS_SANITIZE=ON \
  -DKORVALIS_BUILD_TESTS=OFF -DPython_EXECUTABLE="$python_exe" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target _core >"$build.build.log" 2>&1 || { tail -60 "$build.build.log"; exit 1; }

# The package as an install lays it out: the sources of python/korvalis and the built module.
module=$(find "$build/bindings" -maxdepth 1 -name '_core*.so' | head -1)
site="$build/site"
rm -rf "$site" && mkdir -p "$site/korvalis"
ln -s "$root"/python/korvalis/* "$site/korvalis/"
ln -s "$module" "$site/korvalis/"

# The runtime comes first; the C++ library is loaded with it so that the runtime finds the
# exception machinery it wraps (the interpreter itself does not link it).
libasan=$(ldd "$module" | awk '/libasan/ {print $3}')
[ -n "$libasan" ] || { echo "hostile_asan: $module is not linked against libasan"; exit 1; }
preload="$libasan:$(ldd "$module" | awk '/libstdc\+\+/ {print $3}')"
reports="$build/reports"
rm -rf "$reports" && mkdir -p "$reports"

# detect_leaks=0: the interpreter keeps its objects to the end. allocator_may_return_null=1:
# an allocation past the harness's address-space limit fails as std::bad_alloc, the module's
# MemoryError, instead of an allocator report. abort_on_error=1: a report ends the child with
# SIGABRT, which the harness tells from an exit.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:quarantine_size_mb=64:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
# Only the harness's server process (which imports the module and forks a child per call)
# runs under the runtime; pytest itself imports the installed module.
export KORVALIS_HOSTILE_SITE="$site" KORVALIS_HOSTILE_PRELOAD="$preload" KORVALIS_HOSTILE_REPORTS="$reports"
export KORVALIS_HOSTILE_EXAMPLES="$examples" KORVALIS_HOSTILE_WALL_S=${KORVALIS_HOSTILE_WALL_S:-20}

PYTHONPATH="$site" LD_PRELOAD="$preload" "$python_exe" -c '
import korvalis._core, sys
maps = open("/proc/self/maps").read()
sys.exit(0 if "libasan" in maps and "/build/asan/" in korvalis._core.__file__ else "not the sanitizer build")'

set +e
# shellcheck disable=SC2086
"$python_exe" -m pytest -q -p no:cacheprovider tests/python/hostile ${HOSTILE_PYTEST_ARGS:-}
rc=$?
# Ctrl-C inside the long binned calls (fit, hypotest, the limits, cls_curve, ranking,
# fit_batch) at 265 parameters: a few SIGINTs at random moments of each call, in a process
# under the runtime, so that what a cancelled call leaves behind (a helper thread still at
# work, a matrix freed under it) is reported. Every call must end in KeyboardInterrupt or
# its result, and the process must live on. The interpreter allocates with malloc, as in the
# harness's children, so that the runtime sees every object a cancelled call frees.
sigint_trials=${KORVALIS_SIGINT_TRIALS:-3}
PYTHONMALLOC=malloc PYTHONPATH="$site" LD_PRELOAD="$preload" "$python_exe" tests/python/hep/binned_sigint_child.py "$sigint_trials" \
  >"$build/sigint.log" 2>"$build/sigint.err"
sigint_rc=$?
if [ "$sigint_rc" -ne 0 ] || [ "$(tail -1 "$build/sigint.log")" != "usable -" ]; then
  echo "hostile_asan: SIGINT into the binned calls under the sanitizers failed (rc $sigint_rc):"
  cat "$build/sigint.log"
  tail -40 "$build/sigint.err"
  rc=1
else
  echo "SIGINT under the sanitizers: $(head -n -1 "$build/sigint.log" | tr '\n' ' ')"
fi
set -e
if [ "$rc" -ne 0 ] && compgen -G "$reports/*" >/dev/null; then
  echo "sanitizer reports in $reports:"
  for f in "$reports"/*; do echo "== $f"; head -60 "$f"; done
fi
exit "$rc"
