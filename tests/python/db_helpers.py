"""Shared fixtures and small helpers of the Database tests."""

import pytest

import tovik


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "graph.tovik")


@pytest.fixture
def db(db_path):
    d = tovik.Database(db_path)
    yield d
    d.close()


def pv(value):
    """A PropValue for a plain Python value (bool before int: bool is an int)."""
    if value is None:
        return tovik.PropValue.null()
    if isinstance(value, bool):
        return tovik.PropValue.bool(value)
    if isinstance(value, int):
        return tovik.PropValue.int(value)
    if isinstance(value, float):
        return tovik.PropValue.float(value)
    if isinstance(value, str):
        return tovik.PropValue.string(value)
    return tovik.PropValue.vector(list(value))


def plain(prop):
    """A PropValue (or None) as a comparable (type, value) pair."""
    if prop is None:
        return None
    return (prop.prop_type, prop.value())


def props_dict(props):
    """A NodeProp list (or None) as a dict key id -> (type, value)."""
    if props is None:
        return None
    return {p.key_id: plain(p.value) for p in props}


def graph_state(db, probe_ids=(), prop_keys=(1, 2, 3), label_ids=(1, 2, 3), vector_keys=(1, 2)):
    """Everything a reader can see of the graph, for "exactly as before" comparisons.

    `probe_ids` adds ids that may not be listed (deleted or never created) so that stray
    properties, labels or vectors recorded on them show up too.
    """
    nodes = sorted(db.list_nodes())
    ids = sorted(set(nodes) | set(probe_ids))
    edges = sorted((e.src, e.etype, e.dst) for e in db.list_edges())
    per_node = {}
    for n in ids:
        per_node[n] = (
            db.node_exists(n),
            db.get_node_key(n),
            props_dict(db.get_node_props(n)),
            tuple(plain(db.get_node_prop(n, k)) for k in prop_keys),
            tuple(db.get_node_labels(n)),
            tuple(db.node_has_label(n, l) for l in label_ids),
            tuple((tuple(db.get_node_vector(n, k) or ()), db.has_node_vector(n, k)) for k in vector_keys),
            tuple((e.etype, e.node_id) for e in db.get_out_edges(n)),
            tuple((e.etype, e.node_id) for e in db.get_in_edges(n)),
        )
    per_edge = {
        e: (props_dict(db.get_edge_props(*e)), tuple(plain(db.get_edge_prop(*e, k)) for k in prop_keys))
        for e in edges
    }
    return {
        "nodes": nodes,
        "count_nodes": db.count_nodes(),
        "edges": edges,
        "count_edges": db.count_edges(),
        "per_node": per_node,
        "per_edge": per_edge,
    }
