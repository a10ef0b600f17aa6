#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer) and runs each
# fuzz/*_fuzz.cpp target for a bounded time. FUZZ_SECONDS (default 60) is split evenly across the
# targets. Each target starts from a copy of fuzz/corpus/<name without _fuzz>/ in a temporary
# directory, so the repository is never modified; a crashing input is kept in the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."

TOTAL=${FUZZ_SECONDS:-60}
BUILD=${TOVIK_FUZZ_BUILD_DIR:-build/fuzz}
JOBS=${FUZZ_BUILD_JOBS:-$(nproc)}

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOVIK_FUZZ=ON -DTOVIK_BUILD_PYTHON=OFF -DTOVIK_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$JOBS"

shopt -s nullglob
targets=("$BUILD"/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets built" >&2
  exit 1
fi
per=$((TOTAL / ${#targets[@]}))
[ "$per" -ge 1 ] || per=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$BUILD/artifacts"
status=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  name=${name%_fuzz}
  corpus="$work/$name"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$name" ]; then cp -R "fuzz/corpus/$name/." "$corpus/"; fi
  echo "== fuzzing $name for ${per}s"
  if ! "$target" -max_total_time="$per" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$BUILD/artifacts/$name-" "$corpus" >"$work/$name.log" 2>&1; then
    tail -n 60 "$work/$name.log" >&2
    echo "fuzz: $name FAILED (inputs in $BUILD/artifacts/)" >&2
    status=1
  else
    grep -E "stat::number_of_executed_units|Done" "$work/$name.log" || true
  fi
done
exit $status
