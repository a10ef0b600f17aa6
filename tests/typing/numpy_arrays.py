"""NumPy arrays where the module takes vectors, as a typed user script writes them.

scripts/check-wheel.sh type-checks this file with mypy against the installed stubs and then runs it
against the installed wheel: the stubs must accept what the module accepts (1-D arrays as vectors,
2-D arrays as lists of vectors, integer arrays as node ids).
"""

import json
import os
import tempfile

import numpy as np
import numpy.typing as npt

import tovik
from tovik import IvfConfig, IvfIndex, IvfPqIndex, PqConfig, PropValue


def manifest(vectors: npt.NDArray[np.float32]) -> str:
    n, dims = vectors.shape
    return json.dumps({
        "config": {"dimensions": dims, "metric": "Euclidean", "row_group_size": n,
                   "fragment_target_size": n, "normalize_on_insert": False},
        "fragments": [{"id": 0, "state": "Active", "total_vectors": n, "deletion_bitmap": [], "deleted_count": 0,
                       "row_groups": [{"id": 0, "count": n, "data": vectors.ravel().tolist()}]}],
        "active_fragment_id": 0, "total_vectors": n, "total_deleted": 0, "next_vector_id": n,
        "node_to_vector": {str(i + 1): i for i in range(n)},
        "vector_to_node": {str(i): i + 1 for i in range(n)},
        "vector_locations": {str(i): {"fragment_id": 0, "local_index": i} for i in range(n)},
    })


def main() -> None:
    rng = np.random.default_rng(7)
    vectors: npt.NDArray[np.float32] = rng.random((64, 8), dtype=np.float32)
    node_ids: npt.NDArray[np.int64] = np.arange(1, 65, dtype=np.int64)

    exact = tovik.brute_force_search(vectors, node_ids, vectors[5], 1, "euclidean")
    assert exact[0].node_id == 6, exact

    text = manifest(vectors)
    for index in (IvfIndex(8, IvfConfig(n_clusters=4, n_probe=4, metric="euclidean")),
                  IvfPqIndex(8, IvfConfig(n_clusters=4, n_probe=4, metric="euclidean"),
                             PqConfig(num_subspaces=2, num_centroids=16))):
        index.add_training_vectors(vectors, len(vectors))
        index.train()
        for i, row in enumerate(vectors):
            index.insert(i, row)
        assert len(index.search(text, vectors[3], 4)) == 4
        assert len(index.search_multi(text, vectors[:2], 4, "min")) == 4

    with tempfile.TemporaryDirectory() as d, tovik.Database(os.path.join(d, "typed")) as db:
        emb = db.get_or_create_propkey("emb")
        raw = db.get_or_create_propkey("raw")
        db.begin()
        node = db.create_node("n")
        db.set_node_vector(node, emb, vectors[0])
        db.set_node_prop(node, raw, PropValue.vector(vectors[1].astype(np.float64)))
        db.commit()
        assert db.has_node_vector(node, emb)
        assert db.get_node_prop(node, raw) is not None
    print("numpy arrays: ok")


if __name__ == "__main__":
    main()
