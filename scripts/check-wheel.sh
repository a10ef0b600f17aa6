#!/usr/bin/env bash
# Builds the wheel (scripts/build-wheel.sh) and checks it as a user gets it:
#   1. its tag is a manylinux tag, and its size the README's;
#   2. its module exports PyInit__tovik alone and needs no shared library beyond glibc (libc, libm,
#      the loader), the C++ runtime (libstdc++, libgcc_s) and what the wheel itself carries;
#   3. installed with pip into a new virtual environment, without a package index, it runs the
#      quick start and every tour in examples/, from a directory outside the source tree;
#   4. its type stubs agree with the built module (mypy's stubtest), the examples type-check, and
#      so does tests/typing/ (NumPy arrays where vectors are taken), which then runs against the
#      installed wheel.
# TOVIK_BUILD_DIR is handed on to scripts/build-wheel.sh (scripts/test.sh passes its test tree).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

fail() { echo "check-wheel: $*" >&2; exit 1; }

wheel=$(TOVIK_SKIP_DEPS=1 bash scripts/build-wheel.sh)
TOOLS=$ROOT/build/tools
echo "== wheel $(basename "$wheel") ($(du -k "$wheel" | cut -f1) KiB)"

# The README gives the wheel's size ("about 2.0 MB"): it must stay within 5 % of the real one.
readme_mb=$(sed -n 's/.*_x86_64\.whl` (about \([0-9.]*\) MB).*/\1/p' README.md)
size=$(stat -c %s "$wheel")
awk -v mb="$readme_mb" -v size="$size" 'BEGIN { exit !(mb != "" && size >= mb * 950000 && size <= mb * 1050000) }' ||
  fail "the README says the wheel has about ${readme_mb:-?} MB; it has $size bytes"

case "$(basename "$wheel")" in
  *-manylinux_*.whl) ;;
  *) fail "$(basename "$wheel") carries no manylinux tag" ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/unpacked"
python3 -m zipfile -e "$wheel" "$work/unpacked"
module=$(ls "$work"/unpacked/_tovik.cpython-*.so)

exports=$(nm -D --defined-only "$module" | awk '{print $3}')
[ "$exports" = "PyInit__tovik" ] || fail "the module exports more than PyInit__tovik: $(echo "$exports" | head -n 5 | tr '\n' ' ')"

# Libraries the wheel carries itself (auditwheel puts them in a .libs directory), by file name.
bundled=$(find "$work/unpacked" -path '*.libs/*' -name '*.so*' -printf '%f\n')
while read -r lib; do
  case "$lib" in
    libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | librt.so.1 | ld-linux-*.so.*) ;;
    libstdc++.so.6 | libgcc_s.so.1) ;;
    *) echo "$bundled" | grep -qxF "$lib" || fail "the module needs $lib, which neither the system's C and C++ runtimes nor the wheel provide" ;;
  esac
done < <(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')

# A new environment with nothing but the wheel; the examples run from a directory of their own so
# that nothing of the source tree is importable.
python3 -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check --no-index "$wheel"
mkdir "$work/run"
for example in examples/*.py; do
  echo "== $example"
  (cd "$work/run" && "$work/venv/bin/python" "$ROOT/$example" >"$work/example.log" 2>&1) ||
    { cat "$work/example.log" >&2; fail "$example failed in a new environment"; }
done

# The stubs against the module they describe, in the tools environment.
"$TOOLS/bin/python" -m pip install -q --disable-pip-version-check --no-index --force-reinstall --no-deps "$wheel"
echo "== stubtest"
(cd "$work/run" && "$TOOLS/bin/python" -m mypy.stubtest _tovik tovik)
echo "== mypy examples/ tests/typing/"
"$TOOLS/bin/python" -m mypy --no-incremental --python-executable "$TOOLS/bin/python" examples/ tests/typing/
for script in tests/typing/*.py; do
  (cd "$work/run" && "$TOOLS/bin/python" "$ROOT/$script") || fail "$script failed against the installed wheel"
done
echo "check-wheel: $(basename "$wheel") passed"
