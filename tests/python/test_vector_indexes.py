"""The IvfIndex and IvfPqIndex classes: building, training, filling, searching, serialising."""

import ast
import json
import math
import os
import random
import re
import struct
import sys
import textwrap

import pytest

import _tovik as t
from db_helpers import fold, layout, ldb_path, open_at, run_copy_recorder_child, run_watched  # noqa: F401

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


# A vector store of 2 dimensions with one fragment and one row group of 4 vectors:
#   vector 0 = (3, 4) of node 100, vector 1 = (1, 0) of node 101, vector 2 = (0, 2) without node,
#   vector 3 = (0, 0.5) deleted (bit 3 of the bitmap), vector 4 located beyond the row group's count.
STORE = {
    "config": {"dimensions": 2, "metric": "Euclidean", "row_group_size": 4, "fragment_target_size": 100,
               "normalize_on_insert": False},
    "fragments": [{"id": 0, "state": "Active",
                   "row_groups": [{"id": 0, "count": 4, "data": [3, 4, 1, 0, 0, 2, 0, 0.5]}],
                   "total_vectors": 4, "deletion_bitmap": [8], "deleted_count": 1}],
    "active_fragment_id": 0, "total_vectors": 4, "total_deleted": 1, "next_vector_id": 5,
    "node_to_vector": {"100": 0, "101": 1},
    "vector_to_node": {"0": 100, "1": 101},
    "vector_locations": {"0": {"fragment_id": 0, "local_index": 0}, "1": {"fragment_id": 0, "local_index": 1},
                         "2": {"fragment_id": 0, "local_index": 2}, "3": {"fragment_id": 0, "local_index": 3},
                         "4": {"fragment_id": 0, "local_index": 5}},
}
MANIFEST = json.dumps(STORE)


def array_form(store):
    """The same manifest with every record written as an array of its field values."""
    cfg = store["config"]
    config = [cfg["dimensions"], cfg["metric"], cfg["row_group_size"], cfg["fragment_target_size"],
              cfg["normalize_on_insert"]]
    fragments = [[f["id"], f["state"], [[g["id"], g["count"], g["data"]] for g in f["row_groups"]],
                  f["total_vectors"], f["deletion_bitmap"], f["deleted_count"]] for f in store["fragments"]]
    locations = {k: [v["fragment_id"], v["local_index"]] for k, v in store["vector_locations"].items()}
    return json.dumps([config, fragments, store["active_fragment_id"], store["total_vectors"],
                       store["total_deleted"], store["next_vector_id"], store["node_to_vector"],
                       store["vector_to_node"], locations])


def hits(results):
    return [(r.vector_id, r.node_id, r.distance, r.similarity) for r in results]


def one_cluster_ivf():
    idx = t.IvfIndex(2, t.IvfConfig(n_clusters=1, metric="euclidean"))
    idx.add_training_vectors([0.0, 0.0, 2.0, 2.0], 2)
    idx.train()
    for vid, vec in enumerate([[3, 4], [1, 0], [0, 2], [0, 0.5], [9, 9]]):
        idx.insert(vid, vec)
    return idx


# ---- IVF -----------------------------------------------------------------------------------------

def test_ivf_one_cluster_hand_computed():
    idx = one_cluster_ivf()
    assert idx.trained and idx.dimensions == 2
    assert repr(idx) == "IvfIndex(dimensions=2, trained=true)"
    # Query (0, 0): Euclidean distances 5, 1 and 2; vector 3 is deleted and vector 4 lies beyond
    # its row group, so neither is a candidate; vector 2 has no node.
    expected = [(1, 101, 1.0, 0.5), (2, 0, 2.0, f32(1 / 3)), (0, 100, 5.0, f32(1 / 6))]
    for manifest in (MANIFEST, array_form(STORE)):
        assert hits(idx.search(manifest, [0.0, 0.0], 10)) == expected
        assert hits(idx.search(manifest, [0.0, 0.0], -1)) == expected
        assert hits(idx.search(manifest, [0.0, 0.0], 2)) == expected[:2]
        assert idx.search(manifest, [0.0, 0.0], 0) == []
        assert idx.search(manifest, [0.0, 0.0], 5, t.SearchOptions(n_probe=0)) == []
        # Threshold 0.4 on 1 / (1 + d) keeps only d <= 1.5.
        assert hits(idx.search(manifest, [0.0, 0.0], 5, t.SearchOptions(threshold=0.4))) == expected[:1]
    r = idx.search(MANIFEST, [0.0, 0.0], 1)[0]
    assert repr(r) == "SearchResult(node_id=101, distance=1.0000, similarity=0.5000)"
    s = idx.stats()
    assert (s.trained, s.n_clusters, s.total_vectors, s.empty_cluster_count, s.min_cluster_size,
            s.max_cluster_size, s.avg_vectors_per_cluster) == (True, 1, 5, 0, 5, 5, 5.0)
    assert repr(s) == "IvfStats(trained=true, n_clusters=1, total_vectors=5)"


def test_ivf_multi_query_and_delete():
    idx = one_cluster_ivf()
    # Sum over two queries: node 101 at (1,0): 1 + 1; node 100 at (3,4): 5 + sqrt(8)...
    r = idx.search_multi(MANIFEST, [[0.0, 0.0], [2.0, 0.0]], 1, "SUM")
    assert [(x.vector_id, x.node_id, x.distance) for x in r] == [(1, 101, 2.0)]
    assert idx.search_multi(MANIFEST, [], 3, "min") == []
    assert idx.delete(1, [1.0, 0.0]) is True
    assert idx.delete(1, [1.0, 0.0]) is False
    assert idx.delete(77, [1.0, 0.0]) is False
    assert [x.vector_id for x in idx.search(MANIFEST, [0.0, 0.0], 10)] == [2, 0]
    idx.clear()
    assert not idx.trained and idx.search(MANIFEST, [0.0, 0.0], 10) == []


def test_searches_keep_the_last_manifest_only_while_its_text_is_the_same():
    """A search keeps the manifest it parsed with its text and reuses it for the same text; any
    other text, equal or not, gives exactly what parsing it gives."""
    ivf, pq = one_cluster_ivf(), one_cluster_pq()
    pq_manifest = json.dumps(PQ_STORE)
    expected = hits(ivf.search(MANIFEST, [0.0, 0.0], 10))
    assert hits(ivf.search(MANIFEST, [0.0, 0.0], 10)) == expected                # the same object
    assert hits(ivf.search("".join(list(MANIFEST)), [0.0, 0.0], 10)) == expected  # an equal one
    moved = json.loads(MANIFEST)
    moved["fragments"][0]["row_groups"][0]["data"][2] = 7                            # vector 1 -> (7, 0)
    moved["vector_to_node"]["1"] = 555
    moved_text = json.dumps(moved)
    assert len(moved_text) == len(MANIFEST)                                          # same length, other text
    assert hits(ivf.search(moved_text, [0.0, 0.0], 10))[-1] == (1, 555, 7.0, 0.125)
    assert hits(ivf.search(MANIFEST, [0.0, 0.0], 10)) == expected
    # A text that does not parse fails every time, whatever was kept before, and keeps nothing.
    for idx, good in ((ivf, MANIFEST), (pq, pq_manifest)):
        for _ in range(2):
            with pytest.raises(RuntimeError) as e:
                idx.search(good[:-1], [0.0] * idx.dimensions, 3)
            assert str(e.value).startswith("Failed to parse manifest: EOF while parsing an object")
            with pytest.raises(RuntimeError):
                idx.search_multi(good[:-1], [], 3, "min")
        assert idx.search(good, [0.0] * idx.dimensions, 3)
    # IVF-PQ keeps only the node map, yet a vector element of the wrong type still fails the read.
    bad = dict(PQ_STORE, fragments=[dict(STORE["fragments"][0], row_groups=[{"id": 0, "count": 1, "data": ["x"]}])])
    with pytest.raises(RuntimeError) as e:
        pq.search(json.dumps(bad), A, 3)
    assert 'invalid type: string "x", expected f32' in str(e.value)
    assert [h.node_id for h in pq.search(json.dumps(dict(PQ_STORE, vector_to_node={"10": 9})), A, 1)] == [9]
    with pytest.raises(TypeError):
        ivf.search(MANIFEST.encode(), [0.0, 0.0], 1)


def test_repeated_searches_find_the_same_whichever_way_the_vectors_are_read():
    """Searches of one manifest and one index state switch, once they have probed every list, to a
    list-ordered copy of the vectors; results stay the same, and any change of the index is seen."""
    rng = __import__("random").Random(4)
    points = [[rng.uniform(-5, 5), rng.uniform(-5, 5)] for _ in range(60)]
    store = dict(STORE, fragments=[dict(STORE["fragments"][0], deletion_bitmap=[],
                                        row_groups=[{"id": 0, "count": 60, "data": [x for p in points for x in p]}])],
                 config=dict(STORE["config"], row_group_size=64),
                 vector_to_node={str(i): 100 + i for i in range(60)},
                 vector_locations={str(i): {"fragment_id": 0, "local_index": i} for i in range(60)})
    text = json.dumps(store)
    idx = t.IvfIndex(2, t.IvfConfig(n_clusters=4, n_probe=1, metric="euclidean"))
    idx.add_training_vectors([x for p in points for x in p], 60)
    idx.train()
    for i, p in enumerate(points):
        idx.insert(i, p)
    queries = [[rng.uniform(-5, 5), rng.uniform(-5, 5)] for _ in range(12)]
    first = [hits(idx.search(text, q, 5)) for q in queries]
    for _ in range(3):
        assert [hits(idx.search(text, q, 5)) for q in queries] == first
        assert hits(idx.search_multi(text, queries[:3], 4, "sum")) == hits(idx.search_multi(text, queries[:3], 4, "sum"))
    target = first[0][0][0]
    assert idx.delete(target, points[target])
    assert target not in [h[0] for h in hits(idx.search(text, queries[0], 5))]
    idx.insert(target, points[target])
    assert hits(idx.search(text, queries[0], 5)) == first[0]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="preloads a copy recorder")
def test_a_manifest_passed_again_is_not_parsed_again(tmp_path):
    """A search given the text of 20 000 vectors it searched before does not parse it again: the
    parse copies hundreds of kilobytes as it builds the lookup (the vectors' values, the maps), the
    second search next to nothing. Every copy is counted by the copy recorder in a child process
    (copy_recorder_child.py, group "manifest"), so no clock is read."""
    report = run_copy_recorder_child("copy_recorder_child.py", str(tmp_path), "manifest")
    first, again = report["manifest first"]["copied"], report["manifest again"]["copied"]
    assert first > 20_000 * 8 and again < first / 100, (first, again)


# ---- IVF-PQ --------------------------------------------------------------------------------------

# Four vectors of 4 dimensions whose sub-vectors take two values per subspace; trained on the two
# points A and B, each subspace's two codewords are exactly those values, so codes reconstruct the
# vectors and ADC distances are exact squared Euclidean distances.
A = [1.0, 0.0, 2.0, 0.0]
B = [0.0, 1.0, 0.0, 2.0]
PQ_VECTORS = {10: A, 11: B, 12: [1.0, 0.0, 0.0, 2.0], 13: [0.0, 1.0, 2.0, 0.0]}
PQ_STORE = dict(STORE, config=dict(STORE["config"], dimensions=4),
                vector_to_node={"10": 1000, "11": 1001, "12": 1002}, vector_locations={})


def one_cluster_pq(residuals=False):
    idx = t.IvfPqIndex(4, ivf_config=t.IvfConfig(n_clusters=1, metric="euclidean"),
                       pq_config=t.PqConfig(num_subspaces=2, num_centroids=2, max_iterations=3),
                       use_residuals=residuals)
    idx.add_training_vectors((A + B) * 5, 10)
    idx.train()
    for vid, vec in PQ_VECTORS.items():
        idx.insert(vid, vec)
    return idx


def test_ivf_pq_one_cluster_without_residuals_hand_computed():
    idx = one_cluster_pq()
    assert repr(idx) == "IvfPqIndex(dimensions=4, trained=true)"
    # Query (1, 0, 2, 1): subspace 0 against (1,0)/(0,1) gives 0/2, subspace 1 against (2,0)/(0,2)
    # gives 1/5; so 10 -> 1, 13 -> 3, 12 -> 5, 11 -> 7; similarity 1 / (1 + d).
    expected = [(10, 1000, 1.0, 0.5), (13, 0, 3.0, 0.25), (12, 1002, 5.0, f32(1 / 6)), (11, 1001, 7.0, 0.125)]
    for manifest in (json.dumps(PQ_STORE), array_form(PQ_STORE)):
        assert hits(idx.search(manifest, [1.0, 0.0, 2.0, 1.0], 10)) == expected
        assert hits(idx.search(manifest, [1.0, 0.0, 2.0, 1.0], 2)) == expected[:2]
        assert hits(idx.search(manifest, [1.0, 0.0, 2.0, 1.0], 9, t.SearchOptions(threshold=0.2))) == expected[:2]
        assert idx.search(manifest, [1.0, 0.0, 2.0, 1.0], 9, t.SearchOptions(n_probe=0)) == []
        # Max over two queries: 10 -> max(1, 0) ... both queries find every node.
        multi = idx.search_multi(manifest, [[1.0, 0.0, 2.0, 1.0], A], 2, "max")
        assert [(x.vector_id, x.distance) for x in multi] == [(10, 1.0), (13, 3.0)]
    s = idx.stats()
    assert (s.total_vectors, s.n_clusters, s.empty_cluster_count) == (4, 1, 0)


def test_ivf_pq_residuals_round_trip_and_delete():
    idx = one_cluster_pq(residuals=True)
    manifest = json.dumps(PQ_STORE)
    before = hits(idx.search(manifest, A, 10))
    assert [h[0] for h in before][:1] == [10]
    restored = t.IvfPqIndex.deserialize(idx.serialize())
    assert hits(restored.search(manifest, A, 10)) == before
    assert restored.serialize() == idx.serialize() or len(restored.serialize()) == len(idx.serialize())
    assert idx.delete(10, A) is True
    assert idx.delete(10, A) is False
    assert 10 not in [h.vector_id for h in idx.search(manifest, A, 10)]


def test_ivf_pq_defaults_and_configuration():
    idx = t.IvfPqIndex(96)
    assert repr(idx) == "IvfPqIndex(dimensions=96, trained=false)"
    data = idx.serialize()
    assert len(data) == 65 + 48 * (4 + 4 * 256 * 2)
    header = struct.unpack_from("<IIIIIIIBBB", data)
    assert header == (0x49565051, 96, 100, 10, 48, 256, 20, 0, 0, 1)
    assert data[31:48] == bytes(17)
    ok = t.IvfPqIndex(100, pq_config=t.PqConfig(num_subspaces=10))
    assert struct.unpack_from("<I", ok.serialize(), 16)[0] == 10
    assert t.IvfPqIndex(8, ivf_config=t.IvfConfig(n_clusters=2, metric="DOT"),
                        pq_config=t.PqConfig(num_subspaces=2, num_centroids=4),
                        use_residuals=False).serialize()[28:31] == bytes([2, 0, 0])
    np = pytest.importorskip("numpy")
    assert t.IvfPqIndex(8, pq_config=t.PqConfig(num_subspaces=2), use_residuals=np.bool_(False)).serialize()[30] == 0


# Four 2-d vectors whose sub-vectors take at most three values per subspace: with one cluster and
# four codewords per subspace every code is exact, with or without residuals.
DOT_VECTORS = [[1.0, 0.0], [10.0, 0.0], [0.0, 1.0], [0.0, 10.0]]
DOT_STORE = dict(STORE, vector_to_node={str(i): 100 + i for i in range(4)}, vector_locations={})


def exact_pq(metric, residuals):
    idx = t.IvfPqIndex(2, t.IvfConfig(n_clusters=1, metric=metric), t.PqConfig(num_subspaces=2, num_centroids=4),
                       use_residuals=residuals)
    idx.add_training_vectors([x for v in DOT_VECTORS for x in v], 4)
    idx.train()
    for vid, v in enumerate(DOT_VECTORS):
        idx.insert(vid, v)
    return idx


@pytest.mark.parametrize("residuals", [False, True])
def test_ivf_pq_with_exact_codes_ranks_by_inner_product_under_dot(residuals):
    idx = exact_pq("dot", residuals)
    manifest = json.dumps(DOT_STORE)
    for query in ([1.0, 0.0], [0.0, -1.0], [2.0, 3.0], [-1.0, 0.5]):
        exact = t.brute_force_search(DOT_VECTORS, [100, 101, 102, 103], query, -1, "dot")
        got = idx.search(manifest, query, -1)
        # Equal distances (the two vectors the query is orthogonal to) may come in either order.
        assert sorted((h.distance, h.node_id) for h in got) == sorted((h.distance, h.node_id) for h in exact)
        assert [h.distance for h in got] == [h.distance for h in exact]
        assert all(h.similarity == -h.distance for h in got)
    # [10, 0] first at -10, similarity 10; a threshold keeps the inner products at least it.
    assert hits(idx.search(manifest, [1.0, 0.0], 1)) == [(1, 101, -10.0, 10.0)]
    assert [h.vector_id for h in idx.search(manifest, [1.0, 0.0], 4, t.SearchOptions(threshold=1.0))] == [1, 0]
    multi = idx.search_multi(manifest, [[1.0, 0.0], [0.0, 1.0]], 2, "sum")
    assert sorted((h.node_id, h.distance) for h in multi) == [(101, -10.0), (103, -10.0)]
    back = t.IvfPqIndex.deserialize(idx.serialize())
    assert hits(back.search(manifest, [2.0, 3.0], -1)) == hits(idx.search(manifest, [2.0, 3.0], -1))


def test_ivf_pq_distances_are_squared_under_euclidean_and_cosine():
    manifest = json.dumps(DOT_STORE)
    euclidean = exact_pq("euclidean", False).search(manifest, [1.0, 0.0], -1)
    assert [(h.vector_id, h.distance, h.similarity) for h in euclidean][-1] == (3, 101.0, f32(1 / 102))
    assert (1, 81.0, f32(1 / 82)) in [(h.vector_id, h.distance, h.similarity) for h in euclidean]
    # Cosine: unit vectors [1, 0] and [0, 1] are 2 apart squared (cosine distance 1), similarity -1.
    cosine = exact_pq("cosine", False).search(manifest, [0.0, 3.0], -1)
    assert [(h.distance, h.similarity) for h in cosine] == [(0.0, 1.0), (0.0, 1.0), (2.0, -1.0), (2.0, -1.0)]


# ---- The worked example's update path ---------------------------------------------------------------

def worked_example_helpers():
    """The functions of the worked example in docs/vectors.md, as the page defines them."""
    with open(os.path.join(ROOT, "docs", "vectors.md"), encoding="utf-8") as f:
        text = f.read()
    code = re.search(r"^## Worked example.*?^```python\n(.*?)^```", text, re.M | re.S).group(1)
    body = [n for n in ast.parse(code).body if isinstance(n, (ast.Import, ast.ImportFrom, ast.FunctionDef))]
    helpers = {}
    exec(compile(ast.Module(body=body, type_ignores=[]), "docs/vectors.md", "exec"), helpers)
    return helpers


def test_the_worked_examples_update_path_keeps_indexes_as_exact_search(ldb_path, layout):
    # Rounds of deleted nodes, deleted, changed and new vectors, in the log, after a fold and after a
    # reopen; after each, both indexes are brought in step by the example's `update` and searched with
    # the example's manifest of the new vectors, every cluster probed: the IVF index finds what exact
    # search finds, and the IVF-PQ index every live vector once.
    h = worked_example_helpers()
    rng = random.Random(11)
    db = open_at(ldb_path, layout)
    emb = db.get_or_create_propkey("embedding")

    def vector():
        return [rng.gauss(0, 1) for _ in range(8)]

    db.begin()
    for i in range(150):
        db.set_node_vector(db.create_node(f"doc:{i}"), emb, vector())
    db.commit()
    vectors = h["read_vectors"](db, emb)
    config = t.IvfConfig(n_clusters=6, n_probe=6, metric="euclidean")
    ivf = h["build"](t.IvfIndex(8, config), vectors)
    pq = h["build"](t.IvfPqIndex(8, config, t.PqConfig(num_subspaces=4, num_centroids=16)), vectors)
    queries = [vector() for _ in range(5)]
    for step in ("log", "fold", "reopen", "log"):
        live = list(vectors)
        rng.shuffle(live)
        db.begin()
        for node in live[:8]:
            db.delete_node(node)
        for node in live[8:16]:
            db.delete_node_vector(node, emb)
        for node in live[16:24]:
            db.set_node_vector(node, emb, vector())
        for i in range(8):
            db.set_node_vector(db.create_node(f"new:{step}:{i}"), emb, vector())
        db.commit()
        if step == "fold":
            fold(db)
        elif step == "reopen":
            db.close()
            db = open_at(ldb_path, layout)
        before, vectors = vectors, h["read_vectors"](db, emb)
        assert len(vectors) == len(before) - 8
        manifest = h["manifest_json"](vectors)
        h["update"](ivf, before, vectors)
        h["update"](pq, before, vectors)
        assert ivf.stats().total_vectors == pq.stats().total_vectors == len(vectors)
        for q in queries:
            exact = t.brute_force_search(list(vectors.values()), list(vectors), q, -1, "euclidean")
            found = ivf.search(manifest, q, -1)
            assert sorted((r.distance, r.node_id) for r in found) == sorted((r.distance, r.node_id) for r in exact)
            assert [r.distance for r in ivf.search(manifest, q, 5)] == [r.distance for r in exact[:5]]
            assert all(r.vector_id == r.node_id for r in found)
            assert sorted(r.node_id for r in pq.search(manifest, q, -1)) == sorted(vectors)
    db.close()


# ---- Serialisation ---------------------------------------------------------------------------------

def test_fresh_ivf_serialises_to_forty_bytes():
    data = t.IvfIndex(4).serialize()
    expected = struct.pack("<IIIIBBB13xII", 0x49564631, 100, 4, 10, 0, 0, 0, 0, 0)
    assert data == expected and len(data) == 40
    back = t.IvfIndex.deserialize(data)
    assert repr(back) == "IvfIndex(dimensions=4, trained=false)"
    assert back.stats().total_vectors == 0


def test_trained_ivf_restores_and_searches_identically():
    idx = one_cluster_ivf()
    data = idx.serialize()
    back = t.IvfIndex.deserialize(data + b"ignored tail")
    assert back.trained
    assert hits(back.search(MANIFEST, [0.5, 0.5], -1)) == hits(idx.search(MANIFEST, [0.5, 0.5], -1))
    assert back.serialize() == data
    # Restored indexes hold no training vectors.
    with pytest.raises(RuntimeError, match="Failed to train index: No training vectors provided"):
        t.IvfIndex.deserialize(t.IvfIndex(4).serialize()).train()


def test_reader_errors_reach_python():
    pq = t.IvfPqIndex(8, pq_config=t.PqConfig(num_subspaces=2)).serialize()
    ivf = t.IvfIndex(4).serialize()
    cases = [
        (t.IvfIndex, b"\0" * 10, "Buffer underflow in IVF header: need 32 bytes at offset 0, but only 10 available"),
        (t.IvfIndex, ivf[:32], "Buffer underflow in IVF centroid count: need 4 bytes at offset 32, but only 0 available"),
        (t.IvfIndex, pq, "Invalid magic: expected 0x49564631, got 0x49565051"),
        (t.IvfPqIndex, ivf + bytes(16), "Invalid magic: expected 0x49565051, got 0x49564631"),
        (t.IvfIndex, ivf[:18] + b"\x03" + ivf[19:32],
         "Invalid metric value: 3. Expected 0 (cosine), 1 (euclidean), or 2 (dot)"),
        (t.IvfPqIndex, pq[:16] + struct.pack("<I", 3) + pq[20:],
         "Buffer underflow in IVF-PQ index construction: Dimensions (8) must be divisible by num_subspaces (3): "
         "need 0 bytes at offset 0, but only 0 available"),
        (t.IvfPqIndex, pq[:20] + struct.pack("<I", 300) + pq[24:],
         "Invalid IVF-PQ index: num_centroids must be between 1 and 256, got 300"),
        (t.IvfPqIndex, pq[:60], "Buffer underflow in IVF-PQ PQ subspace 0 centroid count: need 4 bytes at offset 60, "
                                "but only 0 available"),
        (t.IvfPqIndex, pq[:70], "Buffer underflow in IVF-PQ PQ subspace 0 centroids: need 4096 bytes at offset 64, "
                                "but only 6 available"),
    ]
    for cls, data, message in cases:
        with pytest.raises(RuntimeError) as info:
            cls.deserialize(data)
        assert str(info.value) == "Failed to deserialize: " + message
    with pytest.raises(TypeError, match="argument 'data': 'bytearray' object cannot be converted to 'PyBytes'"):
        t.IvfIndex.deserialize(bytearray(ivf))
    with pytest.raises(TypeError, match="argument 'data'"):
        t.IvfPqIndex.deserialize(memoryview(pq))


def test_bytes_no_build_could_have_written_are_refused_saying_what_is_wrong():
    ivf = one_cluster_ivf().serialize()
    pq = one_cluster_pq(residuals=True).serialize()

    def u32(v):
        return struct.pack("<I", v)

    cases = [
        (t.IvfIndex, ivf[:4] + u32(0) + ivf[8:], "Invalid IVF index: trained with 0 clusters"),
        (t.IvfIndex, ivf[:8] + u32(0) + ivf[12:], "Invalid IVF index: trained with 0 dimensions"),
        (t.IvfIndex, ivf[:8] + u32(3) + ivf[12:], "Invalid IVF index: 2 centroid values for 1 clusters of 3 dimensions"),
        (t.IvfPqIndex, pq[:8] + u32(0) + pq[12:], "Invalid IVF-PQ index: n_clusters must be between 1 and 4294967295, got 0"),
        (t.IvfPqIndex, pq[:20] + u32(0) + pq[24:], "Invalid IVF-PQ index: num_centroids must be between 1 and 256, got 0"),
    ]
    for cls, data, message in cases:
        with pytest.raises(RuntimeError) as info:
            cls.deserialize(data)
        assert str(info.value) == "Failed to deserialize: " + message
    # What earlier builds made loads (test_vector_index_earlier_bytes.py), and so does what the format
    # allows: a trained byte other than 1 is untrained.
    assert t.IvfIndex.deserialize(ivf[:16] + b"\x02" + ivf[17:]).trained is False


@pytest.mark.parametrize("make", [
    lambda: t.IvfIndex(2, t.IvfConfig(n_clusters=1)),
    lambda: t.IvfPqIndex(2, t.IvfConfig(n_clusters=1), t.PqConfig(num_subspaces=1, num_centroids=1)),
])
@pytest.mark.parametrize("first", [[float("nan"), 0.0], [float("inf"), 0.0], [3e38, 0.0]])
def test_training_refuses_centroids_that_are_not_finite(make, first):
    # 3e38 is finite, but two of them are not; the refused index keeps its training vectors.
    idx = make()
    idx.add_training_vectors(first + [3e38, 0.0, 1.0, 1.0], 3)
    with pytest.raises(RuntimeError) as info:
        idx.train()
    assert str(info.value).startswith("Failed to train index: Training failed: a centroid is not finite")
    assert idx.trained is False
    idx.clear()
    idx.add_training_vectors([1.0, 0.0, 0.0, 1.0, 1.0, 1.0], 3)
    idx.train()
    assert idx.trained


def test_a_nan_query_is_kept_past_a_threshold_by_search_and_dropped_by_search_multi():
    # What the reference says beside SearchOptions.threshold.
    nan = float("nan")
    ivf, pq = one_cluster_ivf(), one_cluster_pq()
    for idx, manifest, query in ((ivf, MANIFEST, [nan, 0.0]), (pq, json.dumps(PQ_STORE), [nan, 0.0, 0.0, 0.0])):
        kept = idx.search(manifest, query, 5, t.SearchOptions(threshold=0.5))
        assert kept and all(math.isnan(h.distance) and math.isnan(h.similarity) for h in kept)
        assert idx.search_multi(manifest, [query], 5, "avg", t.SearchOptions(threshold=0.5)) == []
        assert {h.distance for h in idx.search_multi(manifest, [query], 5, "min")} == {math.inf}
        assert {h.distance for h in idx.search_multi(manifest, [query], 5, "max")} == {-math.inf}


def test_damaged_bytes_never_crash():
    idx = one_cluster_pq(residuals=True)
    data = idx.serialize()
    query = [1.0, 0.0, 2.0, 1.0]
    manifest = json.dumps(PQ_STORE)
    for cut in range(0, len(data), 3):
        try:
            t.IvfPqIndex.deserialize(data[:cut]).search(manifest, query, 5)
        except RuntimeError:
            pass
    for i in range(len(data)):
        damaged = bytearray(data)
        damaged[i] ^= 0xFF
        try:
            back = t.IvfPqIndex.deserialize(bytes(damaged))
        except RuntimeError:
            continue
        try:
            back.search(manifest, query, 5)
            back.insert(99, query)
            back.stats()
        except RuntimeError:
            pass


# ---- Errors ----------------------------------------------------------------------------------------

def trained_ivf8():
    idx = t.IvfIndex(8, t.IvfConfig(n_clusters=2))
    idx.add_training_vectors([float(i % 7) for i in range(8 * 4)], 4)
    idx.train()
    return idx


ERRORS = [
    (lambda: t.IvfIndex(8).insert(1, [0.0] * 8), RuntimeError, "Failed to insert vector: Index not trained"),
    (lambda: t.IvfIndex(8).train(), RuntimeError, "Failed to train index: Not enough training vectors: 0 < 100 clusters"),
    (lambda: t.IvfPqIndex(100), RuntimeError,
     "Failed to create index: Dimensions (100) must be divisible by num_subspaces (48)"),
    (lambda: t.IvfPqIndex(8, pq_config=t.PqConfig(num_subspaces=2, num_centroids=257)), RuntimeError,
     "Failed to create index: num_centroids must be between 1 and 256, got 257"),
    (lambda: t.IvfPqIndex(2**28 // 256 + 1, pq_config=t.PqConfig(num_subspaces=1)), RuntimeError,
     "Failed to create index: codebooks of 1048577 dimensions x 256 centroids exceed 268435456 values"),
    (lambda: t.IvfPqIndex(96).train(), RuntimeError,
     "Failed to train index: Not enough training vectors: 0 < 100 required"),
    (lambda: t.IvfPqIndex(96).insert(1, [0.0] * 96), RuntimeError, "Failed to insert vector: Index not trained"),
    (lambda: trained_ivf8().insert(1, [0.0] * 7), RuntimeError,
     "Failed to insert vector: Dimension mismatch: expected 8, got 7"),
    (lambda: trained_ivf8().add_training_vectors([0.0] * 8, 1), RuntimeError,
     "Failed to add training vectors: Index already trained"),
    (lambda: t.IvfIndex(4).add_training_vectors([0.0] * 10, 3), RuntimeError,
     "Failed to add training vectors: Dimension mismatch: expected 12, got 10"),
    (lambda: t.IvfPqIndex(4, pq_config=t.PqConfig(num_subspaces=2)).add_training_vectors([0.0] * 11, 3), RuntimeError,
     "Failed to add training vectors: Dimension mismatch: expected 12, got 11"),
    (lambda: t.IvfIndex(4).add_training_vectors([0.0] * 8, -1), RuntimeError,
     "Failed to add training vectors: Dimension mismatch: expected 18446744073709551615, got 8"),
    (lambda: t.IvfIndex(4).search("not json", [0.0] * 4, 3), RuntimeError, "Failed to parse manifest: "),
    (lambda: t.IvfPqIndex(96).search("", [0.0] * 96, 3), RuntimeError,
     "Failed to parse manifest: EOF while parsing a value"),
    (lambda: t.IvfIndex(4).search_multi("{}", [], 3, "min"), RuntimeError,
     "Failed to parse manifest: missing field `config`"),
    (lambda: t.IvfPqIndex(96).search_multi("[", [], 3, "min"), RuntimeError, "Failed to parse manifest: "),
    (lambda: trained_ivf8().search(json.dumps(dict(STORE, config=dict(STORE["config"], dimensions=8))), [0.0] * 7, 3),
     RuntimeError, "Failed to search: Dimension mismatch: expected 8, got 7"),
    (lambda: one_cluster_pq().search(json.dumps(PQ_STORE), [0.0] * 3, 3), RuntimeError,
     "Failed to search: Dimension mismatch: expected 4, got 3"),
    (lambda: t.IvfIndex(4).add_training_vectors([0.0] * 8, 2**31), OverflowError, None),
    (lambda: t.IvfPqIndex(4, pq_config=t.PqConfig(num_subspaces=2)).add_training_vectors([0.0] * 8, 2**31),
     OverflowError, None),
    (lambda: t.IvfIndex(4).insert(2**63, [0.0] * 4), OverflowError, None),
    (lambda: t.IvfIndex(8, config={}), TypeError, "argument 'config': 'dict' object cannot be converted to 'IvfConfig'"),
    (lambda: t.IvfPqIndex(8, ivf_config={}), TypeError, "argument 'ivf_config'"),
    (lambda: t.IvfPqIndex(8, pq_config={}), TypeError, "argument 'pq_config'"),
    (lambda: t.IvfPqIndex(8, use_residuals=1), TypeError,
     "argument 'use_residuals': 'int' object cannot be converted to 'PyBool'"),
    (lambda: t.IvfIndex(4).search_multi("{}", [], 3, "min", 1), TypeError, "argument 'options'"),
    (lambda: t.IvfIndex(4).search("{}", "abcd", 3), TypeError, "argument 'query': Can't extract `str` to `Vec`"),
    (lambda: t.IvfIndex(4).train(1), TypeError, None),
    (lambda: t.IvfIndex(), TypeError, "IvfIndex.__new__() missing 1 required positional argument: 'dimensions'"),
    (lambda: t.IvfIndex(4).insert(vector=[0.0] * 4), TypeError,
     "IvfIndex.insert() missing 1 required positional argument: 'vector_id'"),
]


@pytest.mark.parametrize("call,exc,text", ERRORS)
def test_error_texts(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert str(info.value).startswith(text), str(info.value)


def test_untrained_and_sign_extended_counts():
    assert repr(t.IvfIndex(8)) == "IvfIndex(dimensions=8, trained=false)"
    assert t.IvfIndex(8).trained is False
    idx = t.IvfPqIndex(96)
    assert idx.search(json.dumps(PQ_STORE), [0.0] * 96, 5) == []
    assert idx.delete(1, [0.0] * 96) is False
    # A negative count is refused without allocating, and the index stays usable.
    with pytest.raises(RuntimeError):
        idx.add_training_vectors([0.0] * 96, -1)
    idx.add_training_vectors([0.0] * 96, 1)
    # The option classes keep what they are given; a negative count reads back as given.
    assert t.IvfConfig(n_clusters=-1, n_probe=-1).n_clusters == -1


# Every count an index is built with is refused below 1 at construction, by name, as it was given.
# (From Python nothing beyond 2**31 - 1 gets that far: the conversion raises OverflowError.)
COUNT_REFUSALS = [
    (lambda: t.IvfIndex(-1), "dimensions must be between 1 and 4294967295, got -1"),
    (lambda: t.IvfIndex(0), "dimensions must be between 1 and 4294967295, got 0"),
    (lambda: t.IvfIndex(4, t.IvfConfig(n_clusters=-1, n_probe=-1)), "n_clusters must be between 1 and 4294967295, got -1"),
    (lambda: t.IvfIndex(4, t.IvfConfig(n_clusters=0)), "n_clusters must be between 1 and 4294967295, got 0"),
    (lambda: t.IvfIndex(4, t.IvfConfig(n_probe=0)), "n_probe must be between 1 and 4294967295, got 0"),
    (lambda: t.IvfIndex(4, t.IvfConfig(n_probe=-3)), "n_probe must be between 1 and 4294967295, got -3"),
    (lambda: t.IvfPqIndex(-1, pq_config=t.PqConfig(num_subspaces=1)), "dimensions must be between 1 and 4294967295, got -1"),
    (lambda: t.IvfPqIndex(0), "dimensions must be between 1 and 4294967295, got 0"),
    (lambda: t.IvfPqIndex(8, t.IvfConfig(n_clusters=-2), t.PqConfig(num_subspaces=2)),
     "n_clusters must be between 1 and 4294967295, got -2"),
    (lambda: t.IvfPqIndex(8, t.IvfConfig(n_clusters=0), t.PqConfig(num_subspaces=2)),
     "n_clusters must be between 1 and 4294967295, got 0"),
    (lambda: t.IvfPqIndex(8, t.IvfConfig(n_probe=0), t.PqConfig(num_subspaces=2)),
     "n_probe must be between 1 and 4294967295, got 0"),
    (lambda: t.IvfPqIndex(8, t.IvfConfig(n_probe=-1), t.PqConfig(num_subspaces=2)),
     "n_probe must be between 1 and 4294967295, got -1"),
    (lambda: t.IvfPqIndex(8, pq_config=t.PqConfig(num_subspaces=-1)), "num_subspaces must be between 1 and 1048576, got -1"),
    (lambda: t.IvfPqIndex(8, pq_config=t.PqConfig(num_subspaces=0)), "num_subspaces must be between 1 and 1048576, got 0"),
    (lambda: t.IvfPqIndex(8, pq_config=t.PqConfig(num_subspaces=2, num_centroids=0)),
     "num_centroids must be between 1 and 256, got 0"),
    (lambda: t.IvfPqIndex(8, pq_config=t.PqConfig(num_subspaces=2, num_centroids=-1)),
     "num_centroids must be between 1 and 256, got -1"),
    (lambda: t.IvfPqIndex(8, pq_config=t.PqConfig(num_subspaces=2, max_iterations=-1)),
     "max_iterations must be between 0 and 2147483647, got -1"),
]


@pytest.mark.parametrize("call,text", COUNT_REFUSALS)
def test_counts_below_one_are_refused_at_construction(call, text):
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value) == "Failed to create index: " + text


def test_counts_at_their_limits_are_taken_and_read_back():
    idx = t.IvfIndex(2**31 - 1, t.IvfConfig(n_clusters=2**31 - 1, n_probe=2**31 - 1))
    assert idx.dimensions == 2**31 - 1
    back = t.IvfIndex.deserialize(idx.serialize())
    assert back.dimensions == 2**31 - 1 and back.stats().n_clusters == 2**31 - 1
    pq = t.IvfPqIndex(1, t.IvfConfig(n_clusters=1, n_probe=1), t.PqConfig(num_subspaces=1, num_centroids=1,
                                                                         max_iterations=0))
    assert t.IvfPqIndex.deserialize(pq.serialize()).dimensions == 1
    for call in (lambda: t.IvfIndex(2**31), lambda: t.IvfIndex(4, t.IvfConfig(n_probe=2**31))):
        with pytest.raises(OverflowError):
            call()


def test_vector_ids_are_signed_64_bit_bit_patterns():
    # A negative id is the id of the same 64 bits (2**64 - 5 here) and comes back as given; an int
    # of 2**63 or more does not fit and raises OverflowError.
    store = dict(STORE, vector_to_node={"18446744073709551611": 7, "1": 101},
                 vector_locations={"18446744073709551611": {"fragment_id": 0, "local_index": 0},
                                   "1": {"fragment_id": 0, "local_index": 1}})
    idx = t.IvfIndex(2, t.IvfConfig(n_clusters=1, metric="euclidean"))
    idx.add_training_vectors([0.0, 0.0], 1)
    idx.train()
    idx.insert(-5, [3.0, 4.0])
    idx.insert(1, [1.0, 0.0])
    assert [(h.vector_id, h.node_id) for h in idx.search(json.dumps(store), [3.0, 4.0], 2)] == [(-5, 7), (1, 101)]
    assert idx.delete(-5, [3.0, 4.0]) is True
    for bad in (2**63, -(2**63) - 1):
        with pytest.raises(OverflowError):
            idx.insert(bad, [1.0, 0.0])


def test_training_twice_and_keyword_arguments():
    idx = one_cluster_pq()
    before = idx.serialize()
    assert idx.train() is None
    assert idx.serialize() == before
    with pytest.raises(RuntimeError, match="Failed to add training vectors: Index already trained"):
        idx.add_training_vectors(vectors=A, num_vectors=1)
    idx.insert(vector_id=-5, vector=A)
    r = idx.search(manifest_json=json.dumps(PQ_STORE), query=A, k=1, options=t.SearchOptions(n_probe=1))
    assert r[0].distance == 0.0 and r[0].vector_id in (10, -5)


def test_a_training_short_of_memory_raises_memory_error_and_leaves_the_index_usable():
    # A training whose cluster distance table (n_clusters² values: 64 MB for 4000 clusters) cannot
    # be had raises MemoryError and leaves the index untrained with its training vectors; every
    # later call on that object works, the same training too once there is room. Run in a child
    # whose address space is capped just before the failing call.
    code = textwrap.dedent(
        """
        import json, resource
        import _tovik as t
        warm = t.IvfIndex(1, t.IvfConfig(n_clusters=2))
        warm.add_training_vectors([float(i) for i in range(2000)], 2000)
        warm.train()  # starts the worker pool before the cap
        idx = t.IvfPqIndex(1, ivf_config=t.IvfConfig(n_clusters=4000, metric="euclidean"),
                           pq_config=t.PqConfig(num_subspaces=1, num_centroids=1, max_iterations=0))
        idx.add_training_vectors([float(i) for i in range(4000)], 4000)
        before = idx.serialize()
        with open("/proc/self/statm") as f:
            pages = int(f.read().split()[0])
        cap = pages * resource.getpagesize() + (16 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (cap, resource.RLIM_INFINITY))
        try:
            idx.train()
            print("train: returned")
        except BaseException as e:
            print("train:", type(e).__name__, e)
        print("after:", repr(idx), idx.stats().total_vectors, idx.serialize() == before)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        idx.train()  # the training vectors are still there
        idx.insert(7, [7.0])
        manifest = json.dumps({
            "config": {"dimensions": 1, "metric": "Euclidean", "row_group_size": 4, "fragment_target_size": 4,
                       "normalize_on_insert": False},
            "fragments": [], "active_fragment_id": 0, "total_vectors": 0, "total_deleted": 0, "next_vector_id": 8,
            "node_to_vector": {"70": 7}, "vector_to_node": {"7": 70}, "vector_locations": {}})
        found = idx.search(manifest, [7.0], 1)
        print("trained:", repr(idx), [(r.vector_id, r.node_id, r.distance) for r in found])
        """
    )
    out = run_watched([sys.executable, "-c", code], timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "train: MemoryError ",
        "after: IvfPqIndex(dimensions=1, trained=false) 0 True",
        "trained: IvfPqIndex(dimensions=1, trained=true) [(7, 70, 0.0)]",
    ]


# ---- Arrays of two dimensions --------------------------------------------------------------------

def one_vector_refusal(argument, ndim):
    return f"argument '{argument}': expected one vector (an array of one dimension), got an array of {ndim} dimensions"


def many_vectors_refusal(argument, dimensions):
    return (f"argument '{argument}': expected vectors (an array of two dimensions, one vector per row), "
            f"got an array of {dimensions}")


def test_a_two_dimensional_array_is_a_list_of_vectors_wherever_one_is_taken(tmp_path):
    """Training takes the rows of a 2-D array as its vectors, in order, as it takes them written out
    flat (float32 rows in place, other layouts and number types converted row by row); searches of
    several queries and brute force took such arrays already."""
    np = pytest.importorskip("numpy")
    rows = np.array([[0.0, 0.0], [2.0, 2.0], [4.0, 1.0], [1.0, 3.0]], dtype=np.float32)

    def trained(make, vectors):
        idx = make()
        idx.add_training_vectors(vectors, len(rows))
        idx.train()
        return idx.serialize()

    # With one cluster and one codeword, training ends at the mean of its vectors whatever its random
    # draws, so the bytes show which vectors it was given.
    makers = (lambda: t.IvfIndex(2, t.IvfConfig(n_clusters=1, metric="euclidean")),
              lambda: t.IvfPqIndex(2, t.IvfConfig(n_clusters=1, metric="euclidean"),
                                   t.PqConfig(num_subspaces=1, num_centroids=1), False))
    for make in makers:
        want = trained(make, rows.reshape(-1).tolist())
        for form in (rows, np.asfortranarray(rows), rows.astype(np.float64), (rows * 1).astype(np.int32),
                     np.repeat(rows, 2, axis=1)[:, ::2]):
            assert trained(make, form) == want, form.dtype
    with pytest.raises(RuntimeError, match="Failed to add training vectors"):
        t.IvfIndex(3).add_training_vectors(rows, 4)  # 8 values are not 4 vectors of 3


def test_an_array_of_other_dimensions_is_refused_with_the_modules_message(tmp_path):
    np = pytest.importorskip("numpy")
    matrix = np.ones((2, 2), dtype=np.float32)
    idx = one_cluster_ivf()
    db = t.Database(str(tmp_path / "vectors"))
    key = db.get_or_create_propkey("emb")
    db.begin()
    node = db.create_node()
    cases = [
        (lambda: idx.insert(9, matrix), one_vector_refusal("vector", 2)),
        (lambda: idx.delete(0, matrix), one_vector_refusal("vector", 2)),
        (lambda: idx.search(MANIFEST, matrix, 1), one_vector_refusal("query", 2)),
        (lambda: idx.search(MANIFEST, np.array(1.0, dtype=np.float32), 1), one_vector_refusal("query", 0)),
        (lambda: idx.search_multi(MANIFEST, [matrix], 1, "min"), one_vector_refusal("queries", 2)),
        (lambda: t.brute_force_search(matrix, [1, 2], matrix, 1), one_vector_refusal("query", 2)),
        (lambda: t.brute_force_search([matrix], [1], [1.0, 1.0], 1), one_vector_refusal("vectors", 2)),
        # Where vectors are taken, an array of other than two dimensions is refused whole, for what it
        # is, not through the first of its rows.
        (lambda: idx.search_multi(MANIFEST, np.ones((1, 2, 2)), 1, "min"), many_vectors_refusal("queries", "3 dimensions")),
        (lambda: idx.search_multi(MANIFEST, np.ones(2), 1, "min"), many_vectors_refusal("queries", "1 dimension")),
        (lambda: t.brute_force_search(np.ones((2, 2, 2)), [1, 2], [1.0, 1.0], 1),
         many_vectors_refusal("vectors", "3 dimensions")),
        (lambda: t.brute_force_search(np.ones(2), [1, 2], [1.0, 1.0], 1), many_vectors_refusal("vectors", "1 dimension")),
        (lambda: db.set_node_vector(node, key, matrix), one_vector_refusal("vector", 2)),
        (lambda: t.PropValue.vector(matrix), one_vector_refusal("value", 2)),
        (lambda: t.PropValue.vector(np.ones((1, 2, 2))), one_vector_refusal("value", 3)),
        (lambda: t.IvfIndex(2).add_training_vectors(np.ones((2, 2, 2)), 4),
         "argument 'vectors': expected vectors as an array of one or two dimensions, got an array of 3 dimensions"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == text
    db.rollback()
    db.close()


def test_complex_numbers_are_refused_as_a_python_complex_is():
    """NumPy turns a complex number into its real part with only a ComplexWarning: every argument
    that takes vectors refuses NumPy's complex numbers (arrays of every width, or their scalars in a
    list) with the TypeError a Python complex gets in the same place, before anything changes."""
    import warnings
    np = pytest.importorskip("numpy")
    idx = one_cluster_ivf()
    before = idx.serialize()
    complex_types = (np.complex64, np.complex128, np.clongdouble)
    row = np.array([1.0, 0.0])
    one = [row.astype(c) for c in complex_types] + [list(row.astype(c)) for c in complex_types]
    matrices = [np.array([row], dtype=c) for c in complex_types]
    many = [[form] for form in one] + matrices
    # (argument, call, the NumPy forms to refuse, the Python form)
    cases = [
        ("query", lambda v: idx.search(MANIFEST, v, 1), one, [1j, 0.0]),
        ("query", lambda v: t.brute_force_search([[1.0, 0.0]], [1], v, 1), one, [1j, 0.0]),
        ("vector", lambda v: idx.insert(9, v), one, [1j, 0.0]),
        ("vector", lambda v: idx.delete(0, v), one, [1j, 0.0]),
        ("value", lambda v: t.PropValue.vector(v), one, [1j, 0.0]),
        ("vectors", lambda v: t.brute_force_search(v, [1], [1.0, 0.0], 1), many, [[1j, 0.0]]),
        ("queries", lambda v: idx.search_multi(MANIFEST, v, 1, "min"), many, [[1j, 0.0]]),
        ("vectors", lambda v: t.IvfIndex(2).add_training_vectors(v, 1), one + matrices, [1j, 0.0]),
    ]
    for argument, call, forms, python_form in cases:
        with pytest.raises(TypeError) as python_refusal:
            call(python_form)
        assert str(python_refusal.value).startswith(f"argument '{argument}': ")
        for form in forms:
            with warnings.catch_warnings(record=True) as warned:
                warnings.simplefilter("always")
                with pytest.raises(TypeError) as e:
                    call(form)
            assert str(e.value) == str(python_refusal.value), (argument, form)
            assert warned == [], (argument, form)
    assert idx.serialize() == before
