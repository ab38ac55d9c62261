#!/usr/bin/env bash
# Installs the system and Python packages korvalis builds and tests against.
# Safe to run again: only what is missing is installed.
#
# The Python packages come at the exact versions of scripts/requirements-pinned.txt, with
# everything they pull in held by scripts/constraints-pinned.txt.
#   bash scripts/install_deps.sh           install what is missing or at another version
#   bash scripts/install_deps.sh --build   only what building korvalis and running it needs (the
#                                          compilers and libraries, the build backend, pyarrow and
#                                          the plot fonts)
#   bash scripts/install_deps.sh --check   print the installed versions of every pinned
#                                          package; fail when one differs from its pin
#   bash scripts/install_deps.sh --freeze  rewrite the constraints from what is installed
#                                          (after a deliberate change of the pins)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
PINS="$here/requirements-pinned.txt"
CONSTRAINTS="$here/constraints-pinned.txt"
PYTHON=${PYTHON:-python3}

# Reads the two pin files; modes: quiet (exit 1 on any difference), check (print a table,
# exit 1 on any difference), freeze (write the installed closure of the pinned packages).
pins() {
  "$PYTHON" - "$1" "$PINS" "$CONSTRAINTS" <<'PY'
import re
import sys
from importlib.metadata import PackageNotFoundError, distribution

mode, pins_path, constraints_path = sys.argv[1:]


def canon(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def read(path):
    out = {}
    try:
        lines = open(path).read().splitlines()
    except FileNotFoundError:
        return out
    for line in lines:
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        m = re.fullmatch(r"([A-Za-z0-9][A-Za-z0-9_.-]*)\s*==\s*(\S+)", line)
        if m is None:
            sys.exit("%s: not an exact pin: %r" % (path, line))
        out[canon(m.group(1))] = m.group(2)
    return out


def installed(name):
    try:
        return distribution(name).version
    except PackageNotFoundError:
        return None


direct = read(pins_path)
if mode == "freeze":
    try:
        from packaging.markers import default_environment
        from packaging.requirements import Requirement
    except ImportError:
        from pip._vendor.packaging.markers import default_environment
        from pip._vendor.packaging.requirements import Requirement
    env = dict(default_environment(), extra="")
    found, todo = {}, list(direct)
    while todo:
        name = canon(todo.pop())
        if name in found or name in ("pip", "setuptools", "wheel"):
            continue
        try:
            dist = distribution(name)
        except PackageNotFoundError:
            sys.exit("freeze: %s is pinned but not installed" % name)
        found[name] = dist.version
        for text in dist.requires or []:
            req = Requirement(text)
            if req.marker is None or req.marker.evaluate(env):
                todo.append(req.name)
    with open(constraints_path, "w") as f:
        f.write("# Every package that scripts/requirements-pinned.txt pulls in, at the versions of the\n"
                "# last green run; written by `bash scripts/install_deps.sh --freeze`, not by hand.\n")
        for name in sorted(found):
            f.write("%s==%s\n" % (name, found[name]))
    print("wrote %d pins to %s" % (len(found), constraints_path))
    sys.exit(0)

wanted = dict(read(constraints_path))
for name, version in direct.items():
    if wanted.get(name, version) != version:
        sys.exit("%s pins %s==%s but %s pins %s" % (pins_path, name, version, constraints_path, wanted[name]))
    wanted[name] = version
bad = []
rows = []
for name in sorted(wanted, key=lambda n: (n not in direct, n)):
    have = installed(name)
    ok = have == wanted[name]
    if not ok:
        bad.append(name)
    rows.append((name, have or "(missing)", wanted[name], ok))
if mode == "check":
    print("Python %s; pinned packages (installed, pinned):" % sys.version.split()[0])
    for name, have, want, ok in rows:
        print("  %-26s %-14s %s%s" % (name, have, want, "" if ok else "   <-- differs"))
    if bad:
        print("installed packages differ from the pins: %s" % ", ".join(bad))
sys.exit(1 if bad else 0)
PY
}

build_only=0
case "${1:-}" in
  --check) pins check; exit ;;
  --freeze) pins freeze; exit ;;
  --build) build_only=1 ;;
  "") ;;
  *) echo "usage: $0 [--build | --check | --freeze]" >&2; exit 2 ;;
esac

# What the build and the installed module need.
APT_PACKAGES=(
  g++ cmake ninja-build ccache pkg-config
  libeigen3-dev nlohmann-json3-dev libyaml-dev libpugixml-dev
  zlib1g-dev liblzma-dev liblz4-dev libzstd-dev libssl-dev
  libdeflate-dev libfftw3-dev
  libcairo2-dev libfreetype-dev libharfbuzz-dev
  libboost-math-dev libtbb-dev libsundials-dev
)
# What the tests add: GoogleTest, the fuzzing compiler, the PDF and browser checks of the plots.
TEST_APT_PACKAGES=(libgtest-dev clang-19 libclang-rt-19-dev poppler-utils chromium)
# The Python packages of the build: the backend, pyarrow, and fontTools with the Inter faces
# (the plot fonts are instanced at build time).
BUILD_PYTHON_PACKAGES=(scikit-build-core nanobind cmake ninja pyarrow fonttools fontpkg-inter)
((build_only)) || APT_PACKAGES+=("${TEST_APT_PACKAGES[@]}")

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  echo "installing system packages: ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi

if ((build_only)); then
  wanted=()
  for p in "${BUILD_PYTHON_PACKAGES[@]}"; do
    line=$(grep -E "^${p}==" "$PINS") || { echo "$PINS pins no $p" >&2; exit 1; }
    "$PYTHON" - "$line" <<'PY' || wanted+=("$line")
import sys
from importlib.metadata import PackageNotFoundError, version
name, want = sys.argv[1].split("==")
try:
    sys.exit(0 if version(name) == want else 1)
except PackageNotFoundError:
    sys.exit(1)
PY
  done
  if ((${#wanted[@]})); then
    echo "installing Python packages of the build: ${wanted[*]}"
    "$PYTHON" -m pip install -q "${wanted[@]}" -c "$CONSTRAINTS"
  fi
  exit 0
fi

if ! pins quiet; then
  echo "installing Python packages at their pinned versions"
  "$PYTHON" -m pip install -q -r "$PINS" -c "$CONSTRAINTS"
  pins check >/dev/null || { pins check; exit 1; }
fi
# Test oracle for IBM floating point (only xport.v56 is imported); its metadata pins pandas
# below 1.4, so it comes without dependencies.
"$PYTHON" -c "import xport.v56" 2>/dev/null || "$PYTHON" -m pip install -q --no-deps xport==3.6.1
