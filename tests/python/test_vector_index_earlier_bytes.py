"""Index bytes that earlier builds wrote load and answer as those builds answered.

Each file of fixtures/earlier_indexes holds the bytes an earlier build serialised (its commit under
"made_by") and what that build answered, after loading them, for searches, statistics, an insert
and a training; `make.py` there made them. Among them are indexes that build's constructor and
training could make and today's refuse: `n_probe` 0, zero dimensions or clusters, centroids and
codewords trained from data holding a NaN.
"""

import json
import math
import os
import struct

import pytest

import _tovik as t

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "earlier_indexes")
with open(os.path.join(FIXTURES, "manifest.json")) as f:
    MANIFEST = f.read()
CASES = sorted(name[:-5] for name in os.listdir(FIXTURES) if name.endswith(".json") and name != "manifest.json")


def same_f32(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return struct.pack("<f", a) == struct.pack("<f", b)


def runs(hits):
    """The hits in runs of equal distance: (distance, similarity, sorted (vector id, node id) pairs)."""
    out = []
    for vector_id, node_id, distance, similarity in hits:
        if out and same_f32(out[-1][0], distance):
            out[-1][2].append((vector_id, node_id))
        else:
            out.append((distance, similarity, [(vector_id, node_id)]))
    return [(d, s, sorted(ids)) for d, s, ids in out]


def assert_same_answer(results, expected, k):
    # Distances and similarities bit for bit, in order. Hits of equal distance come in no fixed order,
    # so each run of them is compared as a set; when k cut the last run, which of its equal
    # candidates a search keeps is not fixed either, and only their number is compared.
    got = runs([[r.vector_id, r.node_id, r.distance, r.similarity] for r in results])
    want = runs(expected)
    assert len(got) == len(want), (got, want)
    cut = len(results) == k
    for i, ((gd, gs, gids), (wd, ws, wids)) in enumerate(zip(got, want)):
        assert same_f32(gd, wd) and same_f32(gs, ws), (got, want)
        if cut and i == len(want) - 1:
            assert len(gids) == len(wids), (got, want)
        else:
            assert gids == wids, (got, want)


def options(n_probe):
    return None if n_probe is None else t.SearchOptions(n_probe=n_probe)


def outcome(call):
    try:
        call()
    except RuntimeError as e:
        return str(e)
    return None


def stats(index):
    s = index.stats()
    return [s.trained, s.n_clusters, s.total_vectors, s.avg_vectors_per_cluster, s.empty_cluster_count,
            s.min_cluster_size, s.max_cluster_size]


@pytest.mark.parametrize("name", CASES)
def test_bytes_an_earlier_build_wrote_load_and_answer_as_it_did(name):
    with open(os.path.join(FIXTURES, name + ".json")) as f:
        case = json.load(f)
    cls = t.IvfIndex if case["kind"] == "ivf" else t.IvfPqIndex
    index = cls.deserialize(bytes.fromhex(case["bytes"]))
    assert index.dimensions == case["dimensions"]
    assert stats(index) == case["stats"]
    # The loaded index writes what it holds, n_probe 0 and NaN included, and that loads again alike.
    for idx in (index, cls.deserialize(index.serialize())):
        for query, k, n_probe, expected in case["searches"]:
            assert_same_answer(idx.search(MANIFEST, query, k, options(n_probe)), expected, k)
        for queries, k, aggregation, n_probe, expected in case["multi"]:
            assert_same_answer(idx.search_multi(MANIFEST, queries, k, aggregation, options(n_probe)), expected, k)
    if "after_insert" in case:
        vector, counts, expected = case["after_insert"]
        index.insert(8, vector)
        s = index.stats()
        assert [s.total_vectors, s.empty_cluster_count, s.min_cluster_size, s.max_cluster_size] == counts
        assert_same_answer(index.search(MANIFEST, case["searches"][0][0], -1, options(2)), expected, -1)
    else:
        assert outcome(index.train) == case["train_error"]
        index.add_training_vectors([0.5] * (16 * index.dimensions), 16)
        assert outcome(index.train) == case["train_after_adding"]
        if index.trained:
            assert_same_answer(index.search(MANIFEST, case["searches"][0][0], -1), case["search_after_training"], -1)
