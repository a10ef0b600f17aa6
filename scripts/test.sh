#!/usr/bin/env bash
# Builds once and runs every test: the C++ tests (ctest) and the Python tests (pytest) against the
# same build tree. Python runs from the virtual environment .venv that the README's set-up command
# makes; the test tools are added to it, nothing goes into the system's Python.
#
# Knobs: TOVIK_BUILD_DIR (build/test), TOVIK_JOBS (all cores), and TOVIK_SKIP_SETUP,
# TOVIK_SKIP_FUZZ, TOVIK_SKIP_WHEEL (1 leaves out that step).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/install-deps.sh
# Includes point down the layers; a violation fails before anything is built.
bash scripts/check-layering.sh
BUILD=${TOVIK_BUILD_DIR:-build/test}
JOBS=${TOVIK_JOBS:-$(nproc)}
# The set-up's build and the test build compile the same sources with the same flags: through
# ccache the second takes the first's objects.
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
fi
# The README's first command, taken from the README, as a user runs it (it makes .venv on a clean
# checkout and installs the package into it).
if [ "${TOVIK_SKIP_SETUP:-0}" != 1 ]; then
  CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" bash scripts/check-setup.sh
fi
PYTHON=$ROOT/.venv/bin/python
# Made again over one without pip (python3 -m venv run before python3-venv was installed).
"$PYTHON" -m pip --version >/dev/null 2>&1 || python3 -m venv .venv
"$PYTHON" -c 'import pytest, numpy' 2>/dev/null ||
  "$PYTHON" -m pip install -q --disable-pip-version-check pytest numpy

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVIK_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$PYTHON" >/dev/null
cmake --build "$BUILD" -j"$JOBS"
ctest --test-dir "$BUILD" --output-on-failure -j"$JOBS"
# The fuzz targets (a separate clang build with sanitizers) run for a bounded time.
if [ -f scripts/fuzz.sh ] && [ "${TOVIK_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz.sh
fi
PYTHONPATH="$BUILD/python:python" "$PYTHON" -m pytest -q tests/python
# The wheel, built from the same tree, installed into a new environment: quick start, examples, stubs.
if [ "${TOVIK_SKIP_WHEEL:-0}" != 1 ]; then
  TOVIK_BUILD_DIR="$BUILD" TOVIK_JOBS="$JOBS" bash scripts/check-wheel.sh
fi
