#!/usr/bin/env bash
# Builds a self-contained manylinux wheel of tovik into dist/ (TOVIK_WHEEL_DIR) and prints its path.
#
# The module links zstd, libdeflate and xxHash from their static archives and exports nothing but
# its entry point, so it needs no shared library beyond libc, libm and the C++ runtime. auditwheel
# (from build/tools, see scripts/tools-venv.sh) checks that and gives the wheel its manylinux tag.
#
# TOVIK_BUILD_DIR names the CMake build tree (default build/wheel, configured here when new). A test
# tree (TOVIK_BUILD_TESTS=ON, as scripts/test.sh makes) is reused as it is: it builds the wheel's
# module beside the test module, from the same objects.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${TOVIK_BUILD_DIR:-build/wheel}
JOBS=${TOVIK_JOBS:-$(nproc)}
OUT=${TOVIK_WHEEL_DIR:-dist}

[ "${TOVIK_SKIP_DEPS:-0}" = 1 ] || bash scripts/install-deps.sh --build
TOOLS=$(bash scripts/tools-venv.sh)

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
fi
if grep -q '^TOVIK_BUILD_TESTS:BOOL=ON' "$BUILD/CMakeCache.txt"; then
  target=_tovik_dist
  moddir="$BUILD/dist"
else
  target=_tovik
  moddir="$BUILD/python"
fi
cmake --build "$BUILD" -j"$JOBS" --target "$target" >&2
module=$(ls "$moddir"/_tovik.cpython-*.so)

raw=$(mktemp -d)
trap 'rm -rf "$raw"' EXIT
# The build tree's module keeps its symbol table, of no use to a user (pip install . strips it too).
cp "$module" "$raw/"
strip --strip-unneeded "$raw/$(basename "$module")"
python3 scripts/make_wheel.py "$raw/$(basename "$module")" "$raw/wheel" >/dev/null
mkdir -p "$OUT"
# auditwheel gives the lowest manylinux tag the symbol versions of the module allow (and would copy
# into the wheel any library it needed from outside the manylinux set).
if ! PATH="$PWD/$TOOLS/bin:$PATH" "$TOOLS/bin/auditwheel" repair -w "$OUT" "$raw"/wheel/*.whl \
    >"$raw/auditwheel.log" 2>&1; then
  cat "$raw/auditwheel.log" >&2
  exit 1
fi
ls -t "$OUT"/tovik-*manylinux*.whl | head -n 1
