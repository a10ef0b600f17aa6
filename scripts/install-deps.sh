#!/usr/bin/env bash
# Installs the system packages the build and the tests need. Safe to run again: packages already
# present are skipped, and then it installs nothing and does not call apt-get.
#
# With --build, only what building the module needs (scripts/build-wheel.sh): no test tools
# (GoogleTest, clang for the fuzz targets, ccache). Nothing goes into any Python interpreter: the
# package and the Python tools go into virtual environments (.venv, build/tools).
set -euo pipefail

build_only=0
[ "${1:-}" = "--build" ] && build_only=1

pkgs=(cmake ninja-build g++ pkg-config libzstd-dev libdeflate-dev libxxhash-dev binutils)
[ "$build_only" = 1 ] || pkgs+=(libgtest-dev clang libclang-rt-14-dev ccache)
# The module is built for the python3 on PATH and installed into a virtual environment made by it.
# Debian's own interpreter keeps what that takes in packages of their own: ensurepip (python3-venv)
# and the C headers CMake's Development.Module looks for (python3-dev). An interpreter built
# elsewhere (pyenv, a container image's) carries both and is left as it is.
python=$(command -v python3 || true)
if [ -z "$python" ]; then
  pkgs+=(python3 python3-venv python3-dev)
elif dpkg -S "$(readlink -f "$python")" >/dev/null 2>&1; then
  pkgs+=(python3-venv python3-dev)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "install-deps: installing ${missing[*]}" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# Said here rather than by CMake or venv halfway through: an interpreter of some other origin that
# lacks either piece.
python3 - <<'PY'
import importlib.util, os, sys, sysconfig
missing = []
if importlib.util.find_spec("ensurepip") is None:
    missing.append("the module ensurepip (python3 -m venv needs it)")
if not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    missing.append("the C headers (Python.h)")
if sys.version_info < (3, 11):
    missing.append("version 3.11 or newer")
if missing:
    sys.exit(f"install-deps: {sys.executable} lacks " + " and ".join(missing))
PY
