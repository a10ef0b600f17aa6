#!/usr/bin/env bash
# Installs the system libraries and Python tools the build and the tests need.
# Safe to run again: packages already present are skipped.
set -euo pipefail

pkgs=(cmake ninja-build g++ pkg-config libzstd-dev libdeflate-dev libxxhash-dev libgtest-dev clang libclang-rt-14-dev
      python3-venv binutils)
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

python3 -m pip install -q --disable-pip-version-check "scikit-build-core>=0.9" pytest numpy
