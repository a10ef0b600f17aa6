"""Vector search over a database's node vectors: exact brute force, then the approximate IVF and
IVF-PQ indexes, fed from the same vectors, and kept in step when the vectors change.

The indexes keep centroids and vector ids, not the vectors: each search is handed a manifest, a
JSON text holding the vectors, their ids and their nodes. `manifest_json` below builds it from the
vectors read out of the database; a vector's id is its node's id, so it names the same vector in
every later manifest."""

import json
import math
import os
import random
import tempfile

import tovik
from tovik import IvfConfig, IvfIndex, IvfPqIndex, PqConfig, SearchOptions

DIMENSIONS = 16
TOPICS = ["databases", "compilers", "gardening", "astronomy"]


def read_vectors(db, key):
    """{node id: vector} for every node holding a vector under the key."""
    return {node: v for node in db.list_nodes() if (v := db.get_node_vector(node, key)) is not None}


def manifest_json(vectors, metric="Cosine", row_group_size=1024):
    """The manifest text the index searches read, from {node id: vector}: one fragment holding every
    vector, in row groups of row_group_size vectors. Each vector's id is its node's id."""
    ids, rows = list(vectors), list(vectors.values())
    row_groups = [
        {"id": g, "count": len(chunk), "data": [x for vector in chunk for x in vector]}
        for g, chunk in enumerate(rows[i:i + row_group_size] for i in range(0, len(rows), row_group_size))
    ]
    return json.dumps({
        "config": {"dimensions": len(rows[0]) if rows else 0, "metric": metric,
                   "row_group_size": row_group_size, "fragment_target_size": max(len(rows), 1),
                   "normalize_on_insert": metric == "Cosine"},
        "fragments": [{"id": 0, "state": "Active", "row_groups": row_groups, "total_vectors": len(rows),
                       "deletion_bitmap": [], "deleted_count": 0}],
        "active_fragment_id": 0, "total_vectors": len(rows), "total_deleted": 0,
        "next_vector_id": max(ids, default=-1) + 1,
        "node_to_vector": {str(node): node for node in ids},
        "vector_to_node": {str(node): node for node in ids},
        "vector_locations": {str(node): {"fragment_id": 0, "local_index": i} for i, node in enumerate(ids)},
    })


def build(index, vectors):
    """Trains the index on the vectors (k-means) and inserts each under its vector id, its node's
    id."""
    rows = list(vectors.values())
    index.add_training_vectors([x for v in rows for x in v], len(rows))
    index.train()
    for node, vector in vectors.items():
        index.insert(node, vector)
    return index


def update(index, old, new):
    """Brings an index filled from the vectors `old` in step with `new` (both {node id: vector}): a
    vector gone or changed is deleted with the values it was inserted with, a new or changed one is
    inserted."""
    for node, vector in old.items():
        if new.get(node) != vector:
            index.delete(node, vector)
    for node, vector in new.items():
        if old.get(node) != vector:
            index.insert(node, vector)


def unit(v):
    norm = math.sqrt(sum(x * x for x in v))
    return [x / norm for x in v]


rng = random.Random(7)
centres = [[rng.gauss(0, 1) for _ in range(DIMENSIONS)] for _ in TOPICS]

with tempfile.TemporaryDirectory() as tmp, tovik.Database(os.path.join(tmp, "articles")) as db:
    embedding = db.get_or_create_propkey("embedding")

    # 400 articles, 100 per topic, each vector near its topic's centre. Vectors are stored
    # normalised, one store per property key; all vectors of a key have one dimension count.
    db.begin()
    for i in range(400):
        topic = i % len(TOPICS)
        node = db.create_node(f"article:{i}:{TOPICS[topic]}")
        db.set_node_vector(node, embedding, [c + rng.gauss(0, 0.35) for c in centres[topic]])
    db.commit()

    # The vectors as the database holds them, by node.
    vectors = read_vectors(db, embedding)
    print(f"{len(vectors)} vectors of {DIMENSIONS} dimensions")

    # The query: a new article about astronomy. Brute force does not normalise, so for the cosine
    # metric the query is made a unit vector here (the stored vectors already are).
    query = unit([c + rng.gauss(0, 0.35) for c in centres[3]])

    exact = tovik.brute_force_search(list(vectors.values()), list(vectors), query, 5, metric="cosine")
    print("brute force:", [db.get_node_key(hit.node_id) for hit in exact])
    exact_ids = {hit.node_id for hit in exact}

    manifest = manifest_json(vectors)

    # IVF: 8 clusters, of which a search probes the 3 nearest to the query.
    ivf = build(IvfIndex(DIMENSIONS, IvfConfig(n_clusters=8, n_probe=3, metric="cosine")), vectors)
    hits = ivf.search(manifest, query, 5)
    print("IVF:        ", [db.get_node_key(hit.node_id) for hit in hits],
          f"recall {len(exact_ids & {h.node_id for h in hits})}/5")
    print("           ", ivf.stats())

    # Probing more clusters costs more and finds more; a threshold drops weak hits.
    wide = ivf.search(manifest, query, 5, SearchOptions(n_probe=8, threshold=0.5))
    print("IVF, all clusters, similarity >= 0.5:", [f"{h.similarity:.3f}" for h in wide])

    # Several queries at once: one score per node from its distances to all queries.
    mixed = ivf.search_multi(manifest, [query, unit(centres[0])], 3, "avg")
    print("IVF, two queries, average:", [db.get_node_key(h.node_id) for h in mixed])

    # IVF-PQ: vectors are also compressed to 4 codes of 16 centroids each; distances are
    # approximated from the codes, so the manifest is read only for the hits' nodes.
    pq = build(IvfPqIndex(DIMENSIONS, IvfConfig(n_clusters=8, n_probe=3),
                          PqConfig(num_subspaces=4, num_centroids=16)), vectors)
    hits = pq.search(manifest, query, 5)
    print("IVF-PQ:     ", [db.get_node_key(hit.node_id) for hit in hits],
          f"recall {len(exact_ids & {h.node_id for h in hits})}/5")

    # An index is saved as bytes and restored without training again.
    restored = IvfIndex.deserialize(ivf.serialize())
    assert [h.node_id for h in restored.search(manifest, query, 5)] == \
        [h.node_id for h in ivf.search(manifest, query, 5)]
    print("restored:   ", restored)

    # The vectors change: ten astronomy articles go, ten are rewritten, ten are new. The indexes
    # follow (or are built again); the manifest is made from the new vectors.
    astronomy = [node for node in vectors if str(db.get_node_key(node)).endswith(TOPICS[3])]
    db.begin()
    for node in astronomy[:10]:
        db.delete_node(node)
    for node in astronomy[10:20]:
        db.set_node_vector(node, embedding, [c + rng.gauss(0, 0.35) for c in centres[3]])
    for i in range(400, 410):
        db.set_node_vector(db.create_node(f"article:{i}:{TOPICS[3]}"), embedding,
                           [c + rng.gauss(0, 0.35) for c in centres[3]])
    db.commit()
    before, vectors = vectors, read_vectors(db, embedding)
    manifest = manifest_json(vectors)
    update(ivf, before, vectors)
    update(pq, before, vectors)
    exact = tovik.brute_force_search(list(vectors.values()), list(vectors), query, 5, metric="cosine")
    exact_ids = {hit.node_id for hit in exact}
    wide = ivf.search(manifest, query, 5, SearchOptions(n_probe=8))
    print("after the changes, brute force:", [db.get_node_key(hit.node_id) for hit in exact])
    print("IVF, all clusters:             ", [db.get_node_key(hit.node_id) for hit in wide])
    print("IVF-PQ recall:", f"{len(exact_ids & {h.node_id for h in pq.search(manifest, query, 5)})}/5",
          pq.stats().total_vectors, "vectors")
