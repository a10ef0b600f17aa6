#!/usr/bin/env bash
# Builds once and runs every test: the C++ tests (ctest) and the Python tests (pytest) against the
# same build tree.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# Includes point down the layers; a violation fails before anything is built.
bash scripts/check-layering.sh
BUILD=${TOVIK_BUILD_DIR:-build/test}
JOBS=${TOVIK_JOBS:-$(nproc)}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVIK_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD" -j"$JOBS"
ctest --test-dir "$BUILD" --output-on-failure -j"$JOBS"
# The fuzz targets (a separate clang build with sanitizers) run for a bounded time.
if [ -f scripts/fuzz.sh ] && [ "${TOVIK_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz.sh
fi
PYTHONPATH="$BUILD/python:python" python3 -m pytest -q tests/python
# The wheel, built from the same tree, installed into a new environment: quick start, examples, stubs.
if [ "${TOVIK_SKIP_WHEEL:-0}" != 1 ]; then
  TOVIK_BUILD_DIR="$BUILD" TOVIK_JOBS="$JOBS" bash scripts/check-wheel.sh
fi
