#!/usr/bin/env bash
# Builds the benchmarks and runs every one of them.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=build/bench
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVIK_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
for b in "$BUILD"/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
for b in bench/*_bench.py; do
  [ -f "$b" ] || continue
  echo "== $(basename "$b")"
  PYTHONPATH="$BUILD/python:python" python3 "$b"
done
