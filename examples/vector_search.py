"""Vector search over a database's node vectors: exact brute force, then the approximate IVF and
IVF-PQ indexes, fed from the same vectors.

The indexes keep centroids and vector ids, not the vectors: each search is handed a manifest, a
JSON text holding the vectors, their ids and their nodes. `manifest_json` below builds it from the
vectors read out of the database (vector id i is the i-th vector of the list)."""

import json
import math
import os
import random
import tempfile

import tovik
from tovik import IvfConfig, IvfIndex, IvfPqIndex, PqConfig, SearchOptions

DIMENSIONS = 16
TOPICS = ["databases", "compilers", "gardening", "astronomy"]


def manifest_json(node_ids, vectors, metric="Cosine", row_group_size=1024):
    """The manifest text the index searches read: one fragment holding every vector, in row groups
    of row_group_size vectors; vector id i is vectors[i] and belongs to node_ids[i]."""
    n = len(vectors)
    row_groups = [
        {"id": g, "count": len(chunk), "data": [x for vector in chunk for x in vector]}
        for g, chunk in enumerate(vectors[i:i + row_group_size] for i in range(0, n, row_group_size))
    ]
    return json.dumps({
        "config": {"dimensions": len(vectors[0]) if n else 0, "metric": metric,
                   "row_group_size": row_group_size, "fragment_target_size": max(n, 1),
                   "normalize_on_insert": metric == "Cosine"},
        "fragments": [{"id": 0, "state": "Active", "row_groups": row_groups, "total_vectors": n,
                       "deletion_bitmap": [], "deleted_count": 0}],
        "active_fragment_id": 0, "total_vectors": n, "total_deleted": 0, "next_vector_id": n,
        "node_to_vector": {str(node): i for i, node in enumerate(node_ids)},
        "vector_to_node": {str(i): node for i, node in enumerate(node_ids)},
        "vector_locations": {str(i): {"fragment_id": 0, "local_index": i} for i in range(n)},
    })


def build(index, vectors):
    """Trains the index on the vectors (k-means) and inserts each under its vector id, its position
    in the list and so in the manifest."""
    index.add_training_vectors([x for v in vectors for x in v], len(vectors))
    index.train()
    for vector_id, vector in enumerate(vectors):
        index.insert(vector_id, vector)
    return index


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

    # The vectors as the database holds them, with their nodes.
    node_ids, vectors = [], []
    for node in db.list_nodes():
        vector = db.get_node_vector(node, embedding)
        if vector is not None:
            node_ids.append(node)
            vectors.append(vector)
    print(f"{len(vectors)} vectors of {len(vectors[0])} dimensions")

    # The query: a new article about astronomy. Brute force does not normalise, so for the cosine
    # metric the query is made a unit vector here (the stored vectors already are).
    query = unit([c + rng.gauss(0, 0.35) for c in centres[3]])

    exact = tovik.brute_force_search(vectors, node_ids, query, 5, metric="cosine")
    print("brute force:", [db.get_node_key(hit.node_id) for hit in exact])
    exact_ids = {hit.node_id for hit in exact}

    manifest = manifest_json(node_ids, vectors)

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
