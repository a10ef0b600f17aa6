#!/usr/bin/env bash
# Makes (or reuses) the virtual environment build/tools holding the tools of
# scripts/tools-requirements.txt, and prints its path. It is made again when the list changes.
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=${TOVIK_TOOLS_VENV:-build/tools}
REQ=scripts/tools-requirements.txt
if ! cmp -s "$REQ" "$VENV/requirements.txt" 2>/dev/null; then
  rm -rf "$VENV"
  python3 -m venv "$VENV"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r "$REQ" >&2
  cp "$REQ" "$VENV/requirements.txt"
fi
echo "$VENV"
