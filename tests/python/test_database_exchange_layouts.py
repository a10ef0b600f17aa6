"""Export, import, streaming and pages on all three layouts (single file; directory; directory with
MVCC): what must hold whatever the layout, before and after the graph is folded into a snapshot
(a checkpoint of the single file, an optimise of a directory)."""

import json
import os
import subprocess
import time

import pytest

import tovik
from db_helpers import LAYOUTS, fold, layout, ldb, ldb_path, open_layout, plain, pv  # noqa: F401  (fixtures)
from tovik import ImportOptions, PaginationOptions

def export_doc(db, path):
    db.export_to_json(path)
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    doc.pop("exported_at")
    return doc


def fill(db):
    """Every kind of property, keyless nodes, edges of two types with properties, labels, node
    vectors; part of it folded into a snapshot, the rest in the delta."""
    emb = db.get_or_create_propkey("emb")
    db.begin()
    a = db.create_node("alice")
    b = db.create_node("bob")
    db.define_label("Person")
    db.set_node_prop_by_name(a, "name", pv('Alice "A"\t\x01/é'))
    db.set_node_prop_by_name(a, "age", pv(-(2**63)))
    db.set_node_prop_by_name(b, "ratio", pv(1e-300))
    db.set_node_prop_by_name(b, "raw", pv([0.1, -2.5, 3e38]))
    db.set_node_prop_by_name(b, "nothing", pv(None))
    db.add_edge_by_name(a, "KNOWS", b)
    db.set_edge_prop_by_name(a, db.get_etype_id("KNOWS"), b, "since", pv(2001))
    db.set_node_vector(a, emb, [3.0, 4.0])
    db.commit()
    fold(db)
    db.begin()
    c = db.create_node("carol")
    d = db.create_node(None)
    db.add_node_label_by_name(c, "Person")
    db.set_node_prop_by_name(c, "ratio", pv(-0.5))
    db.set_node_prop_by_name(d, "ok", pv(True))
    db.add_edge_by_name(c, "LIKES", a)
    db.add_edge_by_name(b, "KNOWS", c)
    db.add_edge_by_name(d, "LIKES", d)
    db.set_node_vector(c, emb, [0.0, 2.0])
    db.commit()


def normalised(doc):
    """The document less what is free to differ between databases holding the same graph: node ids
    (edges name their ends by position in the node list), schema ids, and the edge properties and
    labels the import leaves out."""
    position = {n["id"]: i for i, n in enumerate(doc["nodes"])}
    nodes = [(n["key"], n["props"]) for n in doc["nodes"]]
    edges = sorted((position[e["src"]], e["etype_name"], position[e["dst"]]) for e in doc["edges"])
    schema = {part: sorted(names.values()) for part, names in doc["schema"].items()}
    return nodes, edges, schema, doc["stats"], doc["version"]


# ---------------------------------------------------------------- round trips


@pytest.mark.parametrize("target_layout", LAYOUTS)
def test_round_trip_before_and_after_folding(ldb, tmp_path, target_layout):
    fill(ldb)
    before = export_doc(ldb, str(tmp_path / "before.json"))
    fold(ldb)
    after = export_doc(ldb, str(tmp_path / "after.json"))
    # One graph, one document: a fold changes neither ids nor anything else.
    assert before == after
    assert before["stats"] == {"node_count": 4, "edge_count": 4}
    alice, carol = before["nodes"][0]["props"], before["nodes"][2]["props"]
    assert alice["emb"] == {"type": "vector", "value": [0.6000000238418579, 0.800000011920929]}
    assert carol["emb"] == {"type": "vector", "value": [0.0, 1.0]}

    target = open_layout(tmp_path, target_layout, "target")
    result = target.import_from_json(str(tmp_path / "before.json"))
    assert (result.node_count, result.edge_count, result.skipped) == (4, 4, 0)
    copied = export_doc(target, str(tmp_path / "copy.json"))
    fold(target)
    copied_folded = export_doc(target, str(tmp_path / "copy-folded.json"))
    target.close()
    expected = normalised(before)
    for e in before["edges"]:
        e["props"] = {}
    assert normalised(copied) == expected
    assert normalised(copied_folded) == expected
    assert copied == copied_folded


# ---------------------------------------------------------------- export target


def test_export_refuses_the_database_file(tmp_path):
    d = open_layout(tmp_path, "file")
    fill(d)
    path = d.path
    os.link(path, str(tmp_path / "hard.tovik"))
    os.symlink(path, str(tmp_path / "soft.tovik"))
    spellings = [path, os.path.join(str(tmp_path), ".", "graph.tovik"), str(tmp_path / "hard.tovik"),
                 str(tmp_path / "soft.tovik")]
    before = export_doc(d, str(tmp_path / "ok.json"))
    for target in spellings:
        for method in (d.export_to_json, d.export_to_jsonl):
            with pytest.raises(RuntimeError) as e:
                method(target)
            assert str(e.value) == "IO error: the export target is the open database's own file"
    assert sorted(os.listdir(tmp_path)) == ["graph.tovik", "hard.tovik", "ok.json", "soft.tovik"]
    d.close()
    d = tovik.Database(path)
    assert export_doc(d, str(tmp_path / "ok.json")) == before
    d.close()


@pytest.mark.parametrize("layout", ["dir", "mvcc"])
def test_export_refuses_the_database_directory(tmp_path, layout):
    d = open_layout(tmp_path, layout)
    fill(d)
    fold(d)
    root = d.path
    contents = sorted(os.listdir(root))
    os.symlink(root, str(tmp_path / "alias"))
    targets = [root, os.path.join(root, "manifest.gdm"), os.path.join(root, "new.json"),
               os.path.join(root, "snapshots", "x.json"), os.path.join(root, "..", "graph", "manifest.gdm"),
               str(tmp_path / "alias" / "manifest.gdm"), os.path.join(root, "missing", "..", "x.json")]
    before = export_doc(d, str(tmp_path / "ok.json"))
    for target in targets:
        for method in (d.export_to_json, d.export_to_jsonl):
            with pytest.raises(RuntimeError) as e:
                method(target)
            assert str(e.value) == "IO error: the export target lies inside the open database's directory", target
    assert sorted(os.listdir(root)) == contents
    # A sibling whose name begins with the directory's is outside it.
    (tmp_path / "graph2").mkdir()
    assert d.export_to_jsonl(str(tmp_path / "graph2" / "x.jsonl")).node_count == 4
    d.close()
    d = open_layout(tmp_path, layout)
    assert export_doc(d, str(tmp_path / "ok.json")) == before
    d.close()


# ---------------------------------------------------------------- import source


def test_import_refuses_files_that_are_not_regular_or_pipes(ldb, tmp_path):
    start = time.monotonic()
    for path, what in (("/dev/zero", "a character device"), ("/dev/null", "a character device")):
        with pytest.raises(RuntimeError) as e:
            ldb.import_from_json(path)
        assert str(e.value) == f"IO error: cannot import from {what}: only regular files and pipes are read"
    with pytest.raises(RuntimeError) as e:
        ldb.import_from_json(str(tmp_path))
    assert str(e.value) == "IO error: Is a directory (os error 21)"
    assert time.monotonic() - start < 10  # refused, not read
    assert ldb.count_nodes() == 0


def test_import_reads_a_pipe(ldb, tmp_path):
    source = open_layout(tmp_path, "file", "source")
    fill(source)
    text_path = str(tmp_path / "doc.json")
    source.export_to_json(text_path)
    source.close()
    fifo = str(tmp_path / "pipe")
    os.mkfifo(fifo)
    # Another process writes: the import holds the interpreter lock while it waits for a writer.
    writer = subprocess.Popen(["cp", text_path, fifo])
    result = ldb.import_from_json(fifo)
    assert writer.wait(timeout=60) == 0
    assert (result.node_count, result.edge_count) == (4, 4)


# ---------------------------------------------------------------- node vectors as properties


def test_vectors_read_the_same_before_and_after_folding(ldb, tmp_path):
    emb = ldb.get_or_create_propkey("emb")
    ldb.begin()
    a = ldb.create_node("a")
    b = ldb.create_node("b")
    ldb.set_node_prop(b, emb, pv("text"))  # a vector set later replaces it, as a fold would
    ldb.commit()
    ldb.begin()
    ldb.set_node_vector(a, emb, [3.0, 4.0])
    ldb.set_node_vector(b, emb, [0.0, 5.0])
    ldb.commit()

    def reads():
        return ([plain(ldb.get_node_prop(n, emb)) for n in (a, b)],
                [sorted((p.key_id, plain(p.value)) for p in ldb.get_node_props(n)) for n in (a, b)],
                export_doc(ldb, str(tmp_path / "x.json")))

    set_state = reads()
    assert set_state[0] == [("vector", [0.6000000238418579, 0.800000011920929]), ("vector", [0.0, 1.0])]
    fold(ldb)
    assert reads() == set_state
    # A deleted vector stops reading at once, whether the snapshot holds it or not.
    ldb.begin()
    ldb.delete_node_vector(a, emb)
    ldb.commit()
    deleted_state = reads()
    assert deleted_state[0] == [None, ("vector", [0.0, 1.0])]
    assert deleted_state[2]["nodes"][0]["props"] == {}
    fold(ldb)
    assert reads() == deleted_state


def test_single_file_reads_an_open_transactions_vectors(tmp_path):
    d = open_layout(tmp_path, "file")
    emb = d.get_or_create_propkey("emb")
    d.begin()
    a = d.create_node("a")
    d.set_node_vector(a, emb, [3.0, 4.0])
    # Single-file writes are read before their commit: the vector in the form its store keeps.
    assert plain(d.get_node_prop(a, emb)) == ("vector", [0.6000000238418579, 0.800000011920929])
    d.commit()
    d.checkpoint()
    d.begin()
    d.delete_node_vector(a, emb)
    assert d.get_node_prop(a, emb) is None and d.get_node_props(a) == []
    d.rollback()
    assert plain(d.get_node_prop(a, emb)) == ("vector", [0.6000000238418579, 0.800000011920929])
    d.close()


# ---------------------------------------------------------------- listing order and page walks


def make_nodes(db, n):
    db.begin()
    ids = [db.create_node(None) for _ in range(n)]
    db.commit()
    return ids


def test_listing_keeps_its_order_when_something_is_deleted(ldb):
    ids = make_nodes(ldb, 40)
    ldb.begin()
    for a, b in zip(ids, ids[1:]):
        ldb.add_edge(a, 1 + a % 3, b)
    ldb.commit()
    edges = [(e.src, e.etype, e.dst) for e in ldb.list_edges()]
    assert ldb.list_nodes() == ids and edges == sorted(edges)
    ldb.begin()
    ldb.delete_node(ids[0])
    ldb.commit()
    assert ldb.list_nodes() == ids[1:]
    assert [(e.src, e.etype, e.dst) for e in ldb.list_edges()] == edges[1:]
    assert [n for batch in ldb.stream_nodes() for n in batch] == ids[1:]
    pages = []
    cursor = None
    while True:
        page = ldb.get_nodes_page(PaginationOptions(limit=7, cursor=cursor))
        pages += page.items
        if not page.has_more:
            break
        cursor = page.next_cursor
    assert pages == ids[1:]


@pytest.mark.parametrize("folded", [0, 50, 100], ids=["delta", "half", "snapshot"])
def test_walk_that_deletes_each_page(ldb, folded):
    ids = make_nodes(ldb, folded)
    if folded:
        fold(ldb)
    ids += make_nodes(ldb, 100 - folded)
    ldb.begin()
    for a, b in zip(ids, ids[1:]):
        ldb.add_edge(a, 1, b)
    for a in ids[50:60]:  # edges added from old nodes: they list after every snapshot edge
        ldb.add_edge(ids[0], 2, a)
    ldb.commit()
    all_edges = [(e.src, e.etype, e.dst) for e in ldb.list_edges()]

    def walk(page_of, delete, key):
        seen, cursor = [], None
        while True:
            page = page_of(PaginationOptions(limit=10, cursor=cursor))
            ldb.begin()
            for item in page.items:
                seen.append(key(item))
                delete(item)
            ldb.commit()
            if not page.has_more:
                return seen
            cursor = page.next_cursor
            assert len(seen) <= 1000

    edges = walk(ldb.get_edges_page, lambda e: ldb.delete_edge(e.src, e.etype, e.dst), lambda e: (e.src, e.etype, e.dst))
    assert edges == all_edges and ldb.count_edges() == 0
    nodes = walk(ldb.get_nodes_page, ldb.delete_node, lambda n: n)
    assert nodes == ids and ldb.count_nodes() == 0


def test_import_keeps_document_order(ldb, tmp_path):
    # Nodes of a document come back in document order, and edges in the order of their sources.
    source = open_layout(tmp_path, "file", "source")
    ids = make_nodes(source, 30)
    source.begin()
    for a in reversed(ids):
        source.add_edge(a, 1, ids[0])
    source.commit()
    path = str(tmp_path / "doc.json")
    source.export_to_json(path)
    source.close()
    ldb.import_from_json(path, ImportOptions(batch_size=7))
    new = ldb.list_nodes()
    assert len(new) == 30 and new == sorted(new)
    assert [(e.src, e.dst) for e in ldb.list_edges()] == [(n, new[0]) for n in new]
