"""How the calls that take NumPy rows copy them, seen through the copy recorder (copy_recorder.c) in
a child process (copy_recorder_child.py); no clock is read.

A row of several kilobytes handed to the C library in one call takes its string-move path, which on
some processors runs ten times slower when the copy's destination starts a few bytes past the row
modulo 4 KiB - where the allocator may well put it. So every call that keeps a row's values as they
are gives the library pieces of at most 1 KiB, reads the row once and writes each value once (the
memory is not filled first), and so do the indexes' own copies of a vector or query; a call that
can read a row in place (brute-force search over a float32 matrix), or take a value straight from
its object (a PropValue's vector set as a property), copies nothing. What each call costs at each
distance is measured by bench/row_copy_bench.py."""

import sys

import pytest

from db_helpers import LAYOUTS, run_copy_recorder_child

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="preloads a copy recorder")

PIECE = 1024
INDEX_CALLS = [f"{index}.{call}" for index in ("IvfIndex", "IvfPqIndex")
               for call in ("add_training_vectors", "insert", "delete", "search", "search_multi")]
# Calls whose every copy, the row's and any other, is in pieces (the database calls' engines copy
# the values they keep in their own ways).
COPIED_IN_PIECES_ONLY = ["PropValue.vector", *INDEX_CALLS, "brute_force_search query"]
COPIED = [*COPIED_IN_PIECES_ONLY, *(f"set_node_vector {layout}" for layout in LAYOUTS)]
NOT_COPIED = ["brute_force_search matrix",
              *(f"{call} {layout}" for call in ("set_node_prop", "set_edge_prop", "batch_create_nodes")
                for layout in LAYOUTS)]


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    pytest.importorskip("numpy")
    return run_copy_recorder_child("copy_recorder_child.py", str(tmp_path_factory.mktemp("rows")), "rows")


@pytest.mark.parametrize("case", COPIED)
def test_a_row_is_copied_once_in_pieces_into_memory_not_filled_first(report, case):
    r = report[case]
    start, size = r["row"]
    copies = sorted(r["copies"], key=lambda c: c[1])
    # The pieces read the row end to end, each byte once.
    assert [src for _, src, _ in copies] == [start + sum(n for _, _, n in copies[:i]) for i in range(len(copies))]
    assert sum(n for _, _, n in copies) == size, copies
    assert max(n for _, _, n in copies) <= PIECE, copies
    for dst, n in r["fills"]:
        assert not any(d < dst + n and dst < d + m for d, _, m in copies), (dst, n, copies)
    if case in COPIED_IN_PIECES_ONLY:
        assert r["largest"] <= PIECE


@pytest.mark.parametrize("case", NOT_COPIED)
def test_a_row_read_in_place_or_a_value_converted_from_its_object_is_not_copied(report, case):
    assert report[case]["copies"] == []
