#!/usr/bin/env bash
# Installs the system and Python packages korvalis builds and tests against.
# Safe to run again: only what is missing is installed.
set -euo pipefail

APT_PACKAGES=(
  g++ cmake ninja-build ccache pkg-config
  libeigen3-dev nlohmann-json3-dev libyaml-dev libpugixml-dev
  zlib1g-dev liblzma-dev liblz4-dev libzstd-dev libssl-dev
  libdeflate-dev libfftw3-dev
  libcairo2-dev libfreetype-dev libharfbuzz-dev poppler-utils chromium
  libboost-math-dev libtbb-dev libgtest-dev
  clang-19 libclang-rt-19-dev
)
PY_PACKAGES=(
  "scikit-build-core>=0.10" "nanobind>=2.4" "pyarrow==26.0.1" "cmake>=3.26" ninja
  numpy scipy pytest pyhf uproot iminuit jsonpatch arviz statsmodels glum lifelines root
  fonttools fontpkg-inter==4.1.post1 pillow
)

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

PYTHON=${PYTHON:-python3}
if ! "$PYTHON" - "${PY_PACKAGES[@]}" <<'PY'
import sys
from importlib.metadata import version, PackageNotFoundError
import re
missing = []
for spec in sys.argv[1:]:
    name, op, want = re.match(r"([A-Za-z0-9_.-]+)\s*(==|>=)?\s*(.*)", spec).groups()
    try:
        have = version(name)
    except PackageNotFoundError:
        missing.append(spec); continue
    if op == "==" and have != want:
        missing.append(spec)
    elif op == ">=":
        key = lambda v: [int(x) for x in re.findall(r"\d+", v)[:3]]
        if key(have) < key(want):
            missing.append(spec)
sys.exit(1 if missing else 0)
PY
then
  echo "installing Python packages"
  "$PYTHON" -m pip install -q "${PY_PACKAGES[@]}"
fi
