"""How the calls that take NumPy rows copy them, seen through the copy recorder (copy_recorder.c) in
a child process (copy_recorder_child.py); no clock is read.

A row of several kilobytes handed to the C library in one call takes its string-move path, which on
some processors runs ten times slower when the copy's destination starts a few bytes past the row
modulo 4 KiB - where the allocator may well put it - and pieces handed to it one by one cost a call
each. So every call that keeps a row's values as they are (or widened or narrowed between float32
and float64) copies it with the row copy of util/row_copy.h, a loop of vector registers that asks
the library for nothing: the library reads nothing of the row, and the block the values go to is
not filled first. The indexes' own copies of a vector, a query or training vectors go the same
way. A call that can read a row in place (brute-force search over a float32 matrix), or take a value
straight from its object (a PropValue's vector set as a property), makes no block of its size. What
each call costs at each distance is measured by bench/row_copy_bench.py."""

import sys

import pytest

from db_helpers import LAYOUTS, run_copy_recorder_child

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="preloads a copy recorder")

INDEX_CALLS = [f"{index}.{call}" for index in ("IvfIndex", "IvfPqIndex")
               for call in ("add_training_vectors", "insert", "delete", "search", "search_multi", "insert float64")]
# Calls whose every copy of the row and of the values made from it goes through the row copy (the
# database calls' engines copy the values they keep in their own ways).
COPIED_BY_ROW_COPY_ONLY = ["PropValue.vector", "PropValue.vector float32", *INDEX_CALLS, "brute_force_search query"]
COPIED = [*COPIED_BY_ROW_COPY_ONLY,
          *(f"set_node_vector{dtype} {layout}" for dtype in ("", " float64") for layout in LAYOUTS)]
NOT_COPIED = ["brute_force_search matrix",
              *(f"{call} {layout}" for call in ("set_node_prop", "set_edge_prop", "batch_create_nodes")
                for layout in LAYOUTS)]
# Far less than a row (the child's are 16 KiB and more): what the library may copy besides.
SMALL = 1024


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    pytest.importorskip("numpy")
    return run_copy_recorder_child("copy_recorder_child.py", str(tmp_path_factory.mktemp("rows")), "rows")


@pytest.mark.parametrize("case", COPIED)
def test_a_row_is_copied_by_the_row_copy_into_memory_not_filled_first(report, case):
    r = report[case]
    assert r["copies"] == [], "the library read the row"
    # The row's copy is the first block of its values' size the call allocates; nothing filled it.
    size = r["made"]
    block = next(((a, n) for a, n in r["allocs"] if n >= size), None)
    assert block is not None, r["allocs"]
    a, n = block
    assert not any(d < a + n and a < d + m for d, m in r["fills"]), (block, r["fills"])
    if case in COPIED_BY_ROW_COPY_ONLY:
        assert r["largest"] < SMALL, "the library copied the row's values, whole or in pieces"
    if case == "PropValue.vector":
        assert [n for _, n in r["allocs"] if n >= size] == [size], "the row was copied more than once"


@pytest.mark.parametrize("case", NOT_COPIED)
def test_a_row_read_in_place_or_a_value_converted_from_its_object_is_not_copied(report, case):
    r = report[case]
    _, size = r["row"]
    assert r["copies"] == []
    assert size not in [n for _, n in r["allocs"]], r["allocs"]
