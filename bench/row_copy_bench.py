"""NumPy rows copied as they are, wherever the allocator puts the copy.

    PYTHONPATH=build/bench/python:python python3 bench/row_copy_bench.py [--values 4096] [--rounds 7]
        [--calls 100] [--only propvec,setvec,insert,...] [--distances 8,16,24,32,256,2056]

Every entry that keeps a row's values as they are copies the row into memory the allocator
chooses: `PropValue.vector` a float64 row, the others a float32 row (node vectors, the index
classes' inserts, deletes and training vectors, the queries of both searches and of brute-force
search). Each entry is timed with the row placed so that the copy's destination starts 8, 16, 24,
32, 256 and 2056 bytes (modulo 4 KiB) past the row: just before the calls, the C library is asked
for a block of the destination's size, which it gives back, so the entry's own request receives
that block again; the row is then taken from a longer array at the offset that puts the block at
the distance asked for. A build that copies a row with one library call shows about ten times the
time at 8, 16 and 24, which also shows that the placement took. 2056 lies far off, with the
alignment of 8: a row that does not share the copy's alignment modulo 32 bytes costs a few
percent more to copy at every distance (32 and 256 share it), whatever copies it.

Figures: per entry and distance, the median over rounds of the time per call (each round --calls
calls), and that time over the fastest distance's of the same entry (1.00 for the fastest). The
machine is shared and noisy; compare distances within one entry, and builds through their ratios.

  propvec     PropValue.vector(row), float64
  setvec      set_node_vector in a transaction on a directory, rolled back after each call (which
              frees the vector, so the next call's copy lands in the same block)
  insert      IvfIndex.insert then IvfIndex.delete of the same row (two copies per call)
  pqinsert    IvfPqIndex.insert then delete
  search      IvfIndex.search(manifest, row, 10) over an index of 16 vectors
  pqsearch    IvfPqIndex.search over 16 vectors
  multi       IvfIndex.search_multi(manifest, matrix of 4 rows, 10, "max"), the matrix placed as
              one block
  training    IvfIndex.add_training_vectors(matrix of 4 rows, 4) on a new index each call
  brute       brute_force_search(matrix of 16 float32 rows, which it reads in place, ids, row, 10)
"""

import argparse
import ctypes
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

try:
    import numpy as np
except ImportError:
    print("row_copy_bench: numpy is needed for NumPy rows; skipped")
    sys.exit(0)

import tovik

LIBC = ctypes.CDLL(None)
LIBC.malloc.restype = ctypes.c_void_p
LIBC.malloc.argtypes = [ctypes.c_size_t]
LIBC.free.argtypes = [ctypes.c_void_p]

MANIFEST_EMPTY = {"config": {"dimensions": 0, "metric": "Euclidean", "row_group_size": 1024,
                             "fragment_target_size": 1024, "normalize_on_insert": False},
                  "fragments": [], "active_fragment_id": 0, "total_vectors": 0, "total_deleted": 0,
                  "next_vector_id": 0, "node_to_vector": {}, "vector_to_node": {}, "vector_locations": {}}


def place(source, rows, dim, distance):
    """`rows` x `dim` values of `source` (a long 1-D array) placed so that the block the next request
    for their bytes receives starts `distance` bytes past them, modulo 4 KiB: one row (1-D) when
    `rows` is 0."""
    size = max(rows, 1) * dim * source.itemsize
    block = LIBC.malloc(size)
    LIBC.free(block)
    offset = (block - distance - source.ctypes.data) % 4096
    start = offset // source.itemsize
    assert offset % source.itemsize == 0
    values = source[start:start + max(rows, 1) * dim]
    return values.reshape(rows, dim) if rows else values


def index_manifest(idx, vectors, dim):
    """Inserts `vectors` (ids 0..) and returns a manifest text mapping vector i to node 1000 + i."""
    for i, v in enumerate(vectors):
        idx.insert(i, v)
    m = dict(MANIFEST_EMPTY)
    m["config"] = dict(MANIFEST_EMPTY["config"], dimensions=dim)
    m["vector_to_node"] = {str(i): 1000 + i for i in range(len(vectors))}
    m["node_to_vector"] = {str(1000 + i): i for i in range(len(vectors))}
    return json.dumps(m)


def entries(dim, workdir):
    """name -> (dtype, rows, make(): call(values)) for every entry; rows 0 is one row."""
    rng = np.random.default_rng(7)
    base = rng.standard_normal((16, dim)).astype(np.float32)

    def propvec():
        return tovik.PropValue.vector

    def setvec():
        path = os.path.join(workdir, f"setvec-{len(os.listdir(workdir))}")
        os.makedirs(path)
        db = tovik.Database(path, tovik.OpenOptions())
        db.begin()
        node = db.create_node("n")
        key = db.get_or_create_propkey("v")
        db.commit()

        def call(row):
            db.begin()
            db.set_node_vector(node, key, row)
            db.rollback()
        return call

    def ivf():
        idx = tovik.IvfIndex(dim, tovik.IvfConfig(n_clusters=1, metric="euclidean"))
        idx.add_training_vectors(base, 16)
        idx.train()
        return idx

    def pq():
        idx = tovik.IvfPqIndex(dim, ivf_config=tovik.IvfConfig(n_clusters=1, metric="euclidean"),
                               pq_config=tovik.PqConfig(num_subspaces=4, num_centroids=4, max_iterations=2))
        idx.add_training_vectors(base, 16)
        idx.train()
        return idx

    def insert_of(make_index):
        def make():
            idx = make_index()

            def call(row):
                idx.insert(99, row)
                idx.delete(99, row)
            return call
        return make

    def search_of(make_index):
        def make():
            idx = make_index()
            text = index_manifest(idx, base, dim)
            return lambda row: idx.search(text, row, 10)
        return make

    def multi():
        idx = ivf()
        text = index_manifest(idx, base, dim)
        return lambda rows: idx.search_multi(text, rows, 10, "max")

    def training():
        config = tovik.IvfConfig(n_clusters=1, metric="euclidean")
        return lambda rows: tovik.IvfIndex(dim, config).add_training_vectors(rows, 4)

    def brute():
        ids = list(range(16))
        return lambda row: tovik.brute_force_search(base, ids, row, 10)

    return {
        "propvec": (np.float64, 0, propvec),
        "setvec": (np.float32, 0, setvec),
        "insert": (np.float32, 0, insert_of(ivf)),
        "pqinsert": (np.float32, 0, insert_of(pq)),
        "search": (np.float32, 0, search_of(ivf)),
        "pqsearch": (np.float32, 0, search_of(pq)),
        "multi": (np.float32, 4, multi),
        "training": (np.float32, 4, training),
        "brute": (np.float32, 0, brute),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--values", type=int, default=4096, help="values per row")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--calls", type=int, default=100, help="calls per round")
    ap.add_argument("--only", default="", help="comma-separated entries")
    ap.add_argument("--distances", default="8,16,24,32,256,2056")
    args = ap.parse_args()
    dim = args.values
    distances = [int(d) for d in args.distances.split(",")]
    source = {np.float64: np.random.default_rng(5).standard_normal(dim * 4 + 4096)}
    source[np.float32] = source[np.float64].astype(np.float32)
    workdir = tempfile.mkdtemp(prefix="tovik-row-copy-")
    try:
        table = entries(dim, workdir)
        names = [n for n in args.only.split(",") if n] or list(table)
        print(f"row copies: {dim} values a row, median of {args.rounds} rounds of {args.calls} calls; "
              f"us per call at each distance (bytes past the row, modulo 4 KiB) / fastest distance")
        print(f"{'entry':10s} " + " ".join(f"{d:>13d}" for d in distances))
        for name in names:
            dtype, rows, make = table[name]
            call = make()
            for _ in range(3):  # warm-up: the entry's own buffers and the index's lists reach their sizes
                call(place(source[dtype], rows, dim, distances[-1]))
            times = {d: [] for d in distances}
            for _ in range(args.rounds):
                for d in distances:
                    values = place(source[dtype], rows, dim, d)
                    start = time.perf_counter()
                    for _ in range(args.calls):
                        call(values)
                    times[d].append((time.perf_counter() - start) / args.calls * 1e6)
            med = {d: statistics.median(t) for d, t in times.items()}
            fastest = min(med.values())
            print(f"{name:10s} " + " ".join(f"{med[d]:7.2f} {med[d] / fastest:5.2f}" for d in distances), flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
