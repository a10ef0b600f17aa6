#!/usr/bin/env bash
# Builds the benchmarks and runs every one of them.
#
#   bash bench/run.sh                      this tree's build/bench, every benchmark once
#   bash bench/run.sh BEFORE AFTER [...]   several build directories (each configured with
#                                          -DTOVIK_BUILD_BENCH=ON, from any checkout), every
#                                          benchmark run on each in turn, TOVIK_BENCH_ROUNDS times
#                                          (default 1), so the figures of one benchmark are taken
#                                          side by side on the same machine state; then
#                                          pair_bench.py, ivfpq_pair_bench.py, hot_pairs.py,
#                                          vector_set_instructions.py, call_instructions.py and
#                                          row_copy_bench.py --pair and --instructions and
#                                          copy_pairs.py on the first two, and open_close_pairs.py
#                                          on all of them (against the first)
#
# The Python benchmarks of this tree run against each build's module; the C++ ones are each
# build's own programs. TOVIK_JOBS caps the build's parallel jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${TOVIK_JOBS:-$(nproc)}
ROUNDS=${TOVIK_BENCH_ROUNDS:-1}
if [ $# -eq 0 ]; then
  set -- build/bench
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVIK_BUILD_BENCH=ON >/dev/null
fi
for build in "$@"; do
  [ -f "$build/CMakeCache.txt" ] || { echo "not a configured build directory: $build" >&2; exit 1; }
  cmake --build "$build" -j"$JOBS"
done
# With more than one build, each heading names the build it ran.
label() { if [ "$NBUILDS" -gt 1 ]; then echo " [$1]"; fi; }
NBUILDS=$#

# C++: every program any of the builds has, each run from every build that has it.
names=$(for build in "$@"; do for b in "$build"/*_bench; do if [ -x "$b" ]; then basename "$b"; fi; done; done | sort -u)
for name in $names; do
  for ((round = 1; round <= ROUNDS; round++)); do
    for build in "$@"; do
      [ -x "$build/$name" ] || continue
      echo "== $name$(label "$build")"
      "$build/$name"
    done
  done
done
for b in bench/*_bench.py; do
  [ -f "$b" ] || continue
  # Take two builds of their own, below.
  case "$(basename "$b")" in pair_bench.py | ivfpq_pair_bench.py) continue ;; esac
  for ((round = 1; round <= ROUNDS; round++)); do
    for build in "$@"; do
      echo "== $(basename "$b")$(label "$build")"
      PYTHONPATH="$build/python:python" python3 "$b"
    done
  done
done
# Commits, folds and backups, and IVF-PQ inserts and searches, of the first two builds side by side,
# each round a child per build.
if [ "$NBUILDS" -ge 2 ]; then
  echo "== pair_bench.py [$1 / $2]"
  PYTHONPATH=python python3 bench/pair_bench.py "$1/python" "$2/python" --rounds "$(( ROUNDS > 3 ? ROUNDS : 3 ))"
  echo "== ivfpq_pair_bench.py [$1 / $2]"
  python3 bench/ivfpq_pair_bench.py "$1/python" "$2/python" --rounds "$(( ROUNDS > 3 ? ROUNDS : 3 ))"
  # Point reads and vector sets of the first two builds in turns on one processor.
  echo "== hot_pairs.py [$1 / $2]"
  PYTHONPATH=python python3 bench/hot_pairs.py "$1/python" "$2/python"
  # Instructions per vector set of the first two builds, by what it writes over (callgrind).
  echo "== vector_set_instructions.py [$1 / $2]"
  PYTHONPATH=python python3 bench/vector_set_instructions.py "$1/python" "$2/python" --jobs "$(( JOBS < 4 ? JOBS : 4 ))"
  # Instructions per write, read and fold the vector rules touch, of the first two builds (callgrind).
  echo "== call_instructions.py [$1 / $2]"
  PYTHONPATH=python python3 bench/call_instructions.py "$1/python" "$2/python" --jobs "$(( JOBS < 4 ? JOBS : 4 ))"
  # Row copies of the first two builds in turns on one processor, then their instructions (callgrind).
  echo "== row_copy_bench.py --pair [$1 / $2]"
  PYTHONPATH=python python3 bench/row_copy_bench.py --pair "$1/python" "$2/python"
  echo "== row_copy_bench.py --instructions [$1 / $2]"
  PYTHONPATH=python python3 bench/row_copy_bench.py --instructions "$1/python" "$2/python"
  # Restores and offline backups of directories of the first two builds, in instructions, system
  # calls and elapsed time (on /dev/shm and on disk).
  echo "== copy_pairs.py [$1 / $2]"
  PYTHONPATH=python python3 bench/copy_pairs.py "$1/python" "$2/python" --jobs "$(( JOBS < 4 ? JOBS : 4 ))"
  # Opens and closes of every build in turns, in elapsed and processor time, on /dev/shm and on
  # disk, on a quiet machine and beside a busy loop on every processor.
  echo "== open_close_pairs.py [$*]"
  modules=()
  for build in "$@"; do modules+=("$build/python"); done
  PYTHONPATH=python python3 bench/open_close_pairs.py "${modules[@]}"
fi
