#!/usr/bin/env bash
# Runs the README's set-up command (the first sh block of its "Set-up" section, taken from the
# README itself so the two cannot drift apart) in the source tree, as a user does, under a python3
# that refuses to install anything outside a virtual environment, as Debian's own interpreter does:
# the set-up must work there and must never install into the system's interpreter.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "check-setup: $*" >&2; exit 1; }

command=$(awk '/^## /{section=$0} section=="## Set-up" && /^```sh$/{inside=1; next}
               inside && /^```$/{exit} inside' README.md)
[ -n "$command" ] || fail "README.md has no sh block under \"## Set-up\""

# The interpreter itself, not a virtual environment that may be active around this script.
real=$(python3 -c 'import sys; print(getattr(sys, "_base_executable", sys.executable))')
guard=$(mktemp -d)
trap 'rm -rf "$guard"' EXIT
printf '#!/bin/sh\nPIP_REQUIRE_VIRTUALENV=1 exec "%s" "$@"\n' "$real" >"$guard/python3"
chmod +x "$guard/python3"
# pip run any other way (pip, pip3, an interpreter by its full path) is refused the same way; pip in
# a virtual environment installs as usual.
echo "== $command"
(unset VIRTUAL_ENV PYTHONPATH PYTHONHOME
 export PATH="$guard:$PATH" PIP_REQUIRE_VIRTUALENV=1
 bash -euo pipefail -c "$command") || fail "the README's set-up command failed"
echo "check-setup: the README's set-up command passed"
