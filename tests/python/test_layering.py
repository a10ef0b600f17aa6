"""The include-layering check fails on every kind of violation it guards, the bindings included:
a copy of the tree with one planted include must fail, naming the file, where the tree itself
passes."""
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def run_check(tree):
    return subprocess.run(["bash", str(tree / "scripts" / "check-layering.sh")],
                          capture_output=True, text=True)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    copy = tmp_path_factory.mktemp("layering")
    shutil.copytree(ROOT / "src", copy / "src")
    (copy / "scripts").mkdir()
    shutil.copy(ROOT / "scripts" / "check-layering.sh", copy / "scripts")
    return copy


def test_the_tree_passes(tree):
    result = run_check(tree)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("file, include", [
    # A binding sees an engine only through the holder and its public header.
    ("src/bindings/vector.cpp", "engine/single_file/pager.h"),
    ("src/bindings/database_nodes.cpp", "engine/multi_file/manifest.h"),
    # Formats never reach up into an engine.
    ("src/storage/snapshot/reader.cpp", "engine/common/apply.h"),
    # Written once over the read interface: no engine header outside the listed users.
    ("src/query/traversal.cpp", "engine/single_file/db.h"),
    # The engines never include each other.
    ("src/engine/multi_file/db.cpp", "engine/single_file/db.h"),
])
def test_a_planted_include_fails(tree, file, include):
    target = tree / file
    original = target.read_text()
    try:
        target.write_text(original + f'#include "{include}"\n')
        result = run_check(tree)
    finally:
        target.write_text(original)
    assert result.returncode != 0
    assert f'{file} includes "{include}"' in result.stderr
