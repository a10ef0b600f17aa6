"""Vector results through the Python surface, pinned bit for bit for one fixed data set.

The digest was taken before any wide kernel existed. Each kernel path is forced in a child
process through TOVIK_VECTOR_KERNELS; a path the processor cannot run falls back to one it can,
whose results must be the same bits anyway.
"""

import os
import sys
import textwrap

import pytest

from db_helpers import run_watched

PINNED = "0x9cd1d2127ff1890"

# The child computes brute-force and IVF results over data made by SplitMix64 (so no random module
# or numpy version can change it), given as lists, as tuples and as float32/float64 buffers.
SCRIPT = textwrap.dedent(r'''
    import array, json, struct
    import _tovik as t

    M = (1 << 64) - 1
    state = [12345]

    def u64():
        state[0] = (state[0] + 0x9E3779B97F4A7C15) & M
        z = state[0]
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
        return z ^ (z >> 31)

    def value():
        r = u64()
        return ((r >> 40) / 16777216.0 * 2.0 - 1.0) * 2.0 ** ((r >> 8) % 13 - 6)

    h = [0xCBF29CE484222325]

    def add_bits(b):
        for byte in b:
            h[0] = ((h[0] ^ byte) * 0x100000001B3) & M

    def add_float(x):
        add_bits(struct.pack("<f", x))

    def add_hits(hits):
        for r in hits:
            add_bits(struct.pack("<q", r.node_id))
            add_float(r.distance)
            add_float(r.similarity)

    for dim in (1, 7, 16, 33, 128):
        n = 45
        rows = [[value() for _ in range(dim)] for _ in range(n)]
        ids = list(range(100, 100 + n))
        q = [value() for _ in range(dim)]
        for metric in ("cosine", "l2", "dot"):
            hits = t.brute_force_search(rows, ids, q, -1, metric)
            add_hits(hits)
            assert [(r.node_id, r.distance) for r in t.brute_force_search(
                [tuple(r) for r in rows], ids, tuple(q), -1, metric)] == [(r.node_id, r.distance) for r in hits]
            f64 = [array.array("d", r) for r in rows]
            assert [(r.node_id, r.distance) for r in t.brute_force_search(
                f64, ids, array.array("d", q), -1, metric)] == [(r.node_id, r.distance) for r in hits]

    dim, n = 24, 600
    data = [[value() for _ in range(dim)] for _ in range(n)]
    store = {"config": {"dimensions": dim, "metric": "Cosine", "row_group_size": 64,
                        "fragment_target_size": 100000, "normalize_on_insert": False},
             "fragments": [{"id": 0, "state": "Active",
                            "row_groups": [{"id": g, "count": len(data[g * 64:(g + 1) * 64]),
                                            "data": [x for r in data[g * 64:(g + 1) * 64] for x in r]}
                                           for g in range((n + 63) // 64)],
                            "total_vectors": n, "deletion_bitmap": [], "deleted_count": 0}],
             "active_fragment_id": 0, "total_vectors": n, "total_deleted": 0, "next_vector_id": n,
             "node_to_vector": {}, "vector_to_node": {str(i): 1000 + i for i in range(n)},
             "vector_locations": {str(i): {"fragment_id": 0, "local_index": i} for i in range(n)}}
    manifest = json.dumps(store)
    # One cluster: the result does not depend on the randomly seeded training.
    for metric in ("cosine", "euclidean", "dot"):
        idx = t.IvfIndex(dim, t.IvfConfig(n_clusters=1, n_probe=1, metric=metric))
        idx.add_training_vectors([x for r in data[:10] for x in r], 10)
        idx.train()
        for i, r in enumerate(data):
            idx.insert(i, r)
        for j in range(5):
            add_hits(idx.search(manifest, data[j * 7], 20))
    print(hex(h[0]))
''')


def digest(path):
    env = dict(os.environ)
    env["TOVIK_VECTOR_KERNELS"] = path
    out = run_watched([sys.executable, "-c", SCRIPT], timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


@pytest.mark.parametrize("path", ["portable", "avx2", "avx512", "auto"])
def test_every_kernel_path_gives_the_pinned_bits(path):
    assert digest(path) == PINNED
