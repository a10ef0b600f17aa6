#!/usr/bin/env bash
# Installs the system libraries and Python tools the build and the tests need.
# Safe to run again: packages already present are skipped.
#
# With --build, only what building the module needs (scripts/build-wheel.sh): no test tools
# (GoogleTest, clang for the fuzz targets) and nothing installed into the system's Python.
set -euo pipefail

build_only=0
[ "${1:-}" = "--build" ] && build_only=1

pkgs=(cmake ninja-build g++ pkg-config libzstd-dev libdeflate-dev libxxhash-dev python3-venv binutils)
[ "$build_only" = 1 ] || pkgs+=(libgtest-dev clang libclang-rt-14-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

[ "$build_only" = 1 ] || python3 -m pip install -q --disable-pip-version-check "scikit-build-core>=0.9" pytest numpy
