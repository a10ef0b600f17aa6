"""The child of the tests that count copies instead of reading a clock (test_vector_row_copies.py,
and one test each of test_vector_classes.py, test_vector_indexes.py and test_metrics_backup.py), run
with the copy recorder preloaded (copy_recorder.c: LD_PRELOAD, its path in TOVIK_COPY_RECORDER).

Group "rows": every entry that takes a NumPy row or matrix is called once with the recorder on, on
every layout where it writes to a database. Group "lists": brute-force search over N vectors given
as Python lists, for two N. Group "manifest": an IVF search with a manifest of 20 000 vectors, then
the same search with the same text again. Group "copies": an online and an offline backup and a
restore of a database of each layout. Each case reports what the call did with the row's
memory, as one JSON line keyed by case:
  "row"     the row's (or matrix's) first address and its size in bytes
  "made"    the size in bytes of the values the call makes from it (half or twice the row's for a
            float64 row made float32 or the other way round)
  "copies"  the copies that read from it: destination, source, size
  "fills"   every fill: destination, size
  "allocs"  every block allocated: its address, size
  "copied"  the bytes of every copy the call made, whatever it read
  "largest" the size of its largest copy
The cases "set_node_prop", "set_edge_prop" and "batch_create_nodes" take a PropValue made from a
row: their "row" is the PropValue's own values. The cases of "lists" and "manifest" have no row:
only "copied" and "largest" count.

    python copy_recorder_child.py SCRATCH GROUP...
"""

import json
import pathlib
import sys

import tovik
from tovik import PropValue

from copy_recorder import ALLOC, COPY, FILL, recorded
from db_helpers import LAYOUTS, batch, layout_path, open_at

DIMS = 4096  # rows of 16 and 32 KiB: several pieces each
SCRATCH = pathlib.Path(sys.argv[1])


def report(row, call, made=None):
    """What `call` did with the memory of `row` (an array, or (address, size)); `made`: the size of
    the values the call makes from it, when they are not the row's own type."""
    lo, size = row if isinstance(row, tuple) else (row.ctypes.data, row.nbytes)
    _, notes = recorded(call)
    return {"row": [lo, size],
            "made": size if made is None else made,
            "copies": [[d, s, n] for kind, d, s, n in notes if kind == COPY and s < lo + size and lo < s + n],
            "fills": [[d, n] for kind, d, _, n in notes if kind == FILL],
            "allocs": [[d, n] for kind, d, _, n in notes if kind == ALLOC],
            "copied": sum(n for kind, _, _, n in notes if kind == COPY),
            "largest": max((n for kind, _, _, n in notes if kind == COPY), default=0)}


def index_cases(name, make, matrix):
    """add_training_vectors of a matrix, insert, delete and search of a row, search_multi of a matrix."""
    cases = {}
    idx = make()
    cases[f"{name}.add_training_vectors"] = report(matrix, lambda: idx.add_training_vectors(matrix, len(matrix)))
    idx.train()
    manifest = json.dumps({"config": {"dimensions": DIMS, "metric": "Euclidean", "row_group_size": 1024,
                                      "fragment_target_size": 1024, "normalize_on_insert": False},
                           "fragments": [], "active_fragment_id": 0, "total_vectors": 0, "total_deleted": 0,
                           "next_vector_id": 0, "node_to_vector": {}, "vector_to_node": {}, "vector_locations": {}})
    row = matrix[2].copy()
    cases[f"{name}.insert"] = report(row, lambda: idx.insert(7, row))
    cases[f"{name}.search"] = report(row, lambda: idx.search(manifest, row, 3))
    queries = matrix[:3].copy()
    cases[f"{name}.search_multi"] = report(queries, lambda: idx.search_multi(manifest, queries, 3, "max"))
    cases[f"{name}.delete"] = report(row, lambda: idx.delete(7, row))
    wide = row.astype("float64")
    cases[f"{name}.insert float64"] = report(wide, lambda: idx.insert(8, wide), made=wide.nbytes // 2)
    return cases


def row_cases():
    import numpy as np

    rng = np.random.default_rng(3)
    matrix = rng.standard_normal((8, DIMS)).astype(np.float32)
    cases = {}
    row64 = rng.standard_normal(DIMS)
    cases["PropValue.vector"] = report(row64, lambda: PropValue.vector(row64))
    row32 = matrix[4].copy()
    cases["PropValue.vector float32"] = report(row32, lambda: PropValue.vector(row32), made=row32.nbytes * 2)

    cases.update(index_cases("IvfIndex", lambda: tovik.IvfIndex(DIMS, tovik.IvfConfig(n_clusters=2, metric="euclidean")),
                             matrix))
    cases.update(index_cases("IvfPqIndex", lambda: tovik.IvfPqIndex(
        DIMS, ivf_config=tovik.IvfConfig(n_clusters=2, metric="euclidean"),
        pq_config=tovik.PqConfig(num_subspaces=4, num_centroids=2, max_iterations=2)), matrix))

    query = matrix[5].copy()
    ids = list(range(len(matrix)))
    cases["brute_force_search query"] = report(query, lambda: tovik.brute_force_search(matrix, ids, query, 3))
    cases["brute_force_search matrix"] = report(matrix, lambda: tovik.brute_force_search(matrix, ids, query, 3))

    for layout in LAYOUTS:
        db = open_at(layout_path(SCRATCH, layout, f"rows-{layout}"), layout)
        db.begin()
        a, b = db.create_node("a"), db.create_node("b")
        e = db.get_or_create_etype("E")
        db.add_edge(a, e, b)
        db.commit()
        v, w = db.get_or_create_propkey("v"), db.get_or_create_propkey("w")
        row = matrix[1].copy()
        # A PropValue's values are its own copy of the row, in the one block of the row's size
        # that making it allocates.
        value, notes = recorded(lambda: PropValue.vector(row64))
        blocks = [d for kind, d, _, n in notes if kind == ALLOC and n == row64.nbytes]
        assert len(blocks) == 1, notes
        values = (blocks[0], row64.nbytes)
        db.begin()
        cases[f"set_node_vector {layout}"] = report(row, lambda: db.set_node_vector(a, v, row))
        cases[f"set_node_vector float64 {layout}"] = report(row64, lambda: db.set_node_vector(b, v, row64),
                                                            made=row64.nbytes // 2)
        cases[f"set_node_prop {layout}"] = report(values, lambda: db.set_node_prop(a, w, value))
        cases[f"set_edge_prop {layout}"] = report(values, lambda: db.set_edge_prop(a, e, b, w, value))
        db.commit()
        cases[f"batch_create_nodes {layout}"] = report(values, lambda: batch(db, [("c", [(w, value)])]))
        db.close()
    return cases


def list_cases():
    cases = {}
    for n in (2_000, 64_000):
        rows = [[float(i % 7)] * 16 for i in range(n)]
        ids = list(range(n))
        cases[f"lists {n}"] = report((0, 0), lambda: tovik.brute_force_search(rows, ids, [1.0] * 16, 1))
    return cases


def manifest_cases():
    n, dim = 20_000, 8
    store = {"config": {"dimensions": dim, "metric": "Euclidean", "row_group_size": 1024, "fragment_target_size": n,
                        "normalize_on_insert": False},
             "fragments": [{"id": 0, "state": "Active",
                            "row_groups": [{"id": g, "count": 1024, "data": [0.5] * (1024 * dim)}
                                           for g in range(n // 1024)],
                            "total_vectors": n, "deletion_bitmap": [], "deleted_count": 0}],
             "active_fragment_id": 0, "total_vectors": n, "total_deleted": 0, "next_vector_id": n,
             "node_to_vector": {str(i): i for i in range(n)}, "vector_to_node": {str(i): i for i in range(n)},
             "vector_locations": {str(i): {"fragment_id": 0, "local_index": i} for i in range(n)}}
    text = json.dumps(store)
    idx = tovik.IvfIndex(dim, tovik.IvfConfig(n_clusters=1, metric="euclidean"))
    idx.add_training_vectors([0.0] * dim, 1)
    idx.train()
    idx.insert(3, [0.0] * dim)
    query = [0.0] * dim
    first = report((0, 0), lambda: idx.search(text, query, 1))
    return {"manifest first": first, "manifest again": report((0, 0), lambda: idx.search(text, query, 1))}


def copy_cases():
    """Backups and restores of a database of each layout (files of a few KiB to a few hundred),
    each a case: what it filled is what counts."""
    cases = {}
    for layout in LAYOUTS:
        path = layout_path(SCRATCH, layout, f"copied-{layout}")
        db = open_at(path, layout)
        db.begin()
        for i in range(2_000):
            db.create_node(f"n{i}")
        db.commit()
        at = lambda name: str(SCRATCH / f"{name}-{layout}")
        # Without a checkpoint of its own, which fills pages as every checkpoint does.
        online = lambda: tovik.create_backup(db, at("backup"), tovik.BackupOptions(checkpoint=False))
        cases[f"create_backup {layout}"] = report((0, 0), online)
        db.close()
        backup = at("backup") + (".tovik" if layout == "file" else "")
        offline = lambda: tovik.create_offline_backup(path, at("offline"))
        cases[f"create_offline_backup {layout}"] = report((0, 0), offline)
        cases[f"restore_backup {layout}"] = report((0, 0), lambda: tovik.restore_backup(backup, at("restored")))
    return cases


cases = {}
for group in sys.argv[2:]:
    cases.update({"rows": row_cases, "lists": list_cases, "manifest": manifest_cases, "copies": copy_cases}[group]())
print(json.dumps(cases))
