"""A tour of Tovik on a single-file database: create a file, write nodes, edges, properties,
labels and vectors in one transaction, read them back, list neighbours and run a vector search."""

import math
import os
import tempfile

import tovik
from tovik import PropValue


def unit(v):
    norm = math.sqrt(sum(x * x for x in v))
    return [x / norm for x in v]


with tempfile.TemporaryDirectory() as tmp:
    # "social" has no .tovik extension, so the database file is social.tovik.
    with tovik.Database(os.path.join(tmp, "social")) as db:
        print(f"Tovik {tovik.version()}, database file {os.path.basename(db.path)}")

        # Names of edge types, property keys and labels map to small ids.
        knows = db.get_or_create_etype("KNOWS")
        name = db.get_or_create_propkey("name")
        age = db.get_or_create_propkey("age")
        topic = db.get_or_create_propkey("topic")

        # Every write happens inside a transaction; commit makes it durable.
        people = {
            "alice": (31, [0.9, 0.1, 0.0]),
            "bob": (27, [0.8, 0.3, 0.1]),
            "carol": (45, [0.0, 0.2, 0.9]),
            "dave": (38, [0.1, 0.9, 0.2]),
        }
        db.begin()
        ids = {}
        for who, (years, interests) in people.items():
            n = db.create_node(f"user:{who}")
            ids[who] = n
            db.set_node_prop(n, name, PropValue.string(who.capitalize()))
            db.set_node_prop(n, age, PropValue.int(years))
            db.add_node_label_by_name(n, "Person")
            db.set_node_vector(n, topic, interests)
        for src, dst in [("alice", "bob"), ("alice", "carol"), ("bob", "dave"), ("carol", "dave")]:
            db.add_edge(ids[src], knows, ids[dst])
        db.set_edge_prop_by_name(ids["alice"], knows, ids["bob"], "since", PropValue.int(2019))
        db.commit()

        # Reads: by key, properties, labels, edges.
        alice = db.get_node_by_key("user:alice")  # None when no node has the key
        assert alice is not None
        print("alice:", db.get_node_prop_string(alice, name), db.get_node_prop_int(alice, age),
              [db.get_label_name(label) for label in db.get_node_labels(alice)])
        print("nodes:", db.count_nodes(), "edges:", db.count_edges())
        since = db.get_propkey_id("since")  # created by set_edge_prop_by_name
        assert since is not None
        year = db.get_edge_prop(alice, knows, ids["bob"], since)  # a PropValue, or None
        print("alice knows bob since", year.value() if year is not None else "?")

        # Neighbours, one hop out and in.
        print("alice knows:", [key for _, key in db.traverse_out_with_keys(alice, knows)])
        print("dave is known by:", [key for _, key in db.traverse_in_with_keys(ids["dave"], knows)])

        # Vector search: stored vectors are normalised, so cosine ranks by direction.
        node_ids, vectors = [], []
        for n in db.list_nodes():
            vector = db.get_node_vector(n, topic)  # None for a node without one
            if vector is not None:
                node_ids.append(n)
                vectors.append(vector)
        query = unit([1.0, 0.2, 0.0])
        for hit in tovik.brute_force_search(vectors, node_ids, query, 2, metric="cosine"):
            print(f"similar to the query: {db.get_node_key(hit.node_id)} ({hit.similarity:.3f})")

        # A rolled-back transaction leaves no trace.
        db.begin()
        db.delete_node(alice)
        db.rollback()
        assert db.node_exists(alice)

    # Reopen: everything committed is there.
    with tovik.open_database(os.path.join(tmp, "social.tovik")) as db:
        print("after reopen:", db.count_nodes(), "nodes,", db.count_edges(), "edges")
