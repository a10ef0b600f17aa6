"""The child of the index sweep in test_vector_index_memory.py, run with the failing allocator
preloaded (failing_alloc.c: LD_PRELOAD, PYTHONMALLOC=malloc, its path in TOVIK_FAILING_ALLOC).

Each call of IvfIndex and IvfPqIndex (adding training vectors, training, inserting a new id and an
id again, deleting, clearing, searching, serialising) runs on a fresh index with its k-th
allocation inside the module failing, once or from then on, for k = 1, 2, ... until the call no
longer reaches it. A call may return, and then leave what a call without failures leaves, or raise
MemoryError, and then leave the index as it was; either way the same call made again works. A
failure ends the child with the case named; otherwise it prints, as one JSON line, how many
allocations each call was failed at and the outcomes met.

    python index_alloc_child.py
"""

import json
import random
import sys

import _tovik as t

from failing_alloc import FROM_THEN_ON, MODULE, ONCE, lib

DIMS, COUNT, CLUSTERS = 8, 64, 4
rng = random.Random(11)
VECTORS = [[rng.uniform(-1, 1) for _ in range(DIMS)] for _ in range(COUNT)]
FLAT = [x for v in VECTORS for x in v]
NEW = [rng.uniform(-1, 1) for _ in range(DIMS)]
QUERIES = [VECTORS[5], NEW, [0.0] * DIMS]
MANIFEST = json.dumps({
    "config": {"dimensions": DIMS, "metric": "Euclidean", "row_group_size": COUNT + 1, "fragment_target_size": 1000,
               "normalize_on_insert": False},
    "fragments": [{"id": 0, "state": "Active",
                   "row_groups": [{"id": 0, "count": COUNT + 1, "data": FLAT + NEW}],
                   "total_vectors": COUNT + 1, "deletion_bitmap": [], "deleted_count": 0}],
    "active_fragment_id": 0, "total_vectors": COUNT + 1, "total_deleted": 0, "next_vector_id": COUNT + 1,
    "node_to_vector": {str(1000 + i): i for i in range(COUNT + 1)},
    "vector_to_node": {str(i): 1000 + i for i in range(COUNT + 1)},
    "vector_locations": {str(i): {"fragment_id": 0, "local_index": i} for i in range(COUNT + 1)},
})
ALL = t.SearchOptions(n_probe=CLUSTERS)


def make(kind, metric):
    ivf = t.IvfConfig(n_clusters=CLUSTERS, n_probe=2, metric=metric)
    if kind == "ivf":
        return t.IvfIndex(DIMS, ivf)
    return t.IvfPqIndex(DIMS, ivf, t.PqConfig(num_subspaces=2, num_centroids=4, max_iterations=3))


def filled(kind, metric):
    idx = make(kind, metric)
    idx.add_training_vectors(FLAT, COUNT)
    return idx


def trained(kind, metric):
    idx = filled(kind, metric)
    idx.train()
    # 64 codes: a new one needs room beyond what their arrays hold.
    for i, v in enumerate(VECTORS):
        idx.insert(i, v)
    return idx


def state(idx):
    """What the index shows: trained, statistics, every search's hits, and its bytes."""
    s = idx.stats()
    found = [[(r.vector_id, r.node_id, r.distance) for r in idx.search(MANIFEST, q, -1, ALL)] for q in QUERIES]
    return (idx.trained, s.total_vectors, s.empty_cluster_count, s.min_cluster_size, s.max_cluster_size, found,
            idx.serialize())


def hits(results):
    return [(r.vector_id, r.node_id, r.distance, r.similarity) for r in results]


# (name, the state it starts from, the call). A trained index is copied through its bytes, so every
# attempt starts from the same centroids.
CALLS = [
    ("add_training_vectors", "filled", lambda idx: idx.add_training_vectors(FLAT, COUNT)),
    ("train", "filled", lambda idx: idx.train()),
    ("insert new", "trained", lambda idx: idx.insert(COUNT, NEW)),
    ("insert again", "trained", lambda idx: idx.insert(3, VECTORS[3])),
    ("delete", "trained", lambda idx: idx.delete(3, VECTORS[3])),
    ("clear", "trained", lambda idx: idx.clear()),
    ("search", "trained", lambda idx: hits(idx.search(MANIFEST, NEW, -1, ALL))),
    ("search_multi", "trained", lambda idx: hits(idx.search_multi(MANIFEST, QUERIES, -1, "avg", ALL))),
    ("serialize", "trained", lambda idx: idx.serialize()),
]


def fail(*what):
    print("FAILED:", *what, file=sys.stderr)
    sys.exit(1)


def sweep(kind, metric, name, start, call):
    cls = t.IvfIndex if kind == "ivf" else t.IvfPqIndex
    blob = trained(kind, metric).serialize()

    def fresh():
        return filled(kind, metric) if start == "filled" else cls.deserialize(blob)

    # What a call without failures returns and leaves. Training draws fresh randomness, so after a
    # training only whether it trained is compared.
    clean = fresh()
    expected_result = call(clean)
    expected = clean.trained if name == "train" else state(clean)

    def after(idx):
        return idx.trained if name == "train" else state(idx)

    outcomes = set()
    failed_at = 0
    for mode in (ONCE, FROM_THEN_ON):
        k = 1
        while True:
            idx = fresh()
            before = state(idx)
            result = raised = None
            if lib.failing_alloc_arm(MODULE, k, mode) <= 0:
                fail("the module's code was not found")
            try:
                result = call(idx)
            except BaseException as e:  # noqa: B036 - the internal-failure class derives from it
                raised = e
            fired = lib.failing_alloc_disarm() > 0
            case = (kind, metric, name, "once" if mode == ONCE else "from then on", k)
            if raised is None:
                if name != "train" and result != expected_result:
                    fail(case, "returned", result, "instead of", expected_result)
                if after(idx) != expected:
                    fail(case, "returned but left another state")
                outcomes.add("returned")
            elif type(raised) is MemoryError:
                if state(idx) != before:
                    fail(case, "raised MemoryError but changed the index")
                outcomes.add("MemoryError")
            else:
                fail(case, "raised", type(raised).__name__, raised)
            # The index takes the same call again (after a returned one, from a fresh start).
            if raised is None:
                idx = fresh()
            try:
                again = call(idx)
            except BaseException as e:  # noqa: B036
                fail(case, "the call made again raised", type(e).__name__, e)
            if name != "train" and again != expected_result:
                fail(case, "the call made again returned", again)
            if after(idx) != expected:
                fail(case, "the call made again left another state")
            if not fired:
                break
            failed_at += 1
            k += 1
    return failed_at, sorted(outcomes)


report = {}
for kind in ("ivf", "pq"):
    for metric in ("euclidean", "cosine"):
        for name, start, call in CALLS:
            report[f"{kind} {metric} {name}"] = sweep(kind, metric, name, start, call)
print(json.dumps(report))
