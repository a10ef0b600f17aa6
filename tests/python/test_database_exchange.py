"""Export to a JSON document or a JSON Lines stream and import from a document, as a Python user
calls them, on every layout (single file; directory; directory with MVCC): what holds whatever the
layout, before and after the graph is folded into a snapshot (a checkpoint of the single file, an
optimise of a directory), and between layouts."""

import json
import math
import os
import re
import stat
import struct
import subprocess
import time

import pytest

import tovik
from db_helpers import (DIRECTORIES, LAYOUTS, finish_child, fold, interrupt_waiting_call, layout,  # noqa: F401
                        layout_path, ldb, ldb_path, open_at, open_layout, plain, preloaded_env, pv, run_in_child,
                        run_in_removed_directory, run_watched, seen, start_child)
from tovik import ExportOptions, ImportOptions, ImportResult, PaginationOptions

# An import runs transactions of its own. Beside the handle's open transaction only MVCC lets them
# run (a conflict between the two is found at commit); without it the import is refused.
IMPORTS_BESIDE_A_TRANSACTION = {"file": False, "dir": False, "mvcc": True}


@pytest.fixture
def db(ldb):
    """Every test of this file that takes `db` runs on each layout."""
    return ldb


@pytest.fixture
def db_path(ldb_path):
    return ldb_path


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def image(d):
    """What a reader sees, by keys and names: {key: {prop name: (type, value)}} and the edges
    as (source key, edge type name, destination key)."""
    nodes = {}
    for n in d.list_nodes():
        props = {d.get_propkey_name(p.key_id): plain(p.value) for p in d.get_node_props(n)}
        nodes[d.get_node_key(n)] = props
    edges = sorted((d.get_node_key(e.src), d.get_etype_name(e.etype), d.get_node_key(e.dst)) for e in d.list_edges())
    return nodes, edges


def fill(d):
    """Every kind of property under get-or-create names, keyless nodes, edges of two types, and a
    label defined in the transaction; half of it folded into the snapshot."""
    d.begin()
    a = d.create_node("alice")
    b = d.create_node("bob")
    d.set_node_prop_by_name(a, "name", pv('Alice "A"\t\x01/é'))
    d.set_node_prop_by_name(a, "age", pv(-(2**63)))
    d.set_node_prop_by_name(a, "ok", pv(True))
    d.set_node_prop_by_name(b, "ratio", pv(1e-300))
    d.set_node_prop_by_name(b, "emb", pv([0.1, -2.5, 3e38]))
    d.set_node_prop_by_name(b, "nothing", pv(None))
    d.add_edge_by_name(a, "KNOWS", b)
    d.commit()
    fold(d)
    d.begin()
    c = d.create_node("carol")
    d.create_node(None)
    d.define_label("Person")
    d.set_node_prop_by_name(c, "ratio", pv(-0.5))
    d.add_edge_by_name(c, "LIKES", a)
    d.add_edge_by_name(b, "KNOWS", c)
    d.commit()


def other_db(tmp_path, layout, name="other"):
    return open_layout(tmp_path, layout, name)


# ---------------------------------------------------------------- round trip


@pytest.mark.parametrize("options", [None, ExportOptions(pretty=True)])
def test_round_trip_gives_identical_graph(db, layout, tmp_path, options):
    fill(db)
    out = str(tmp_path / "out.json")
    assert repr(db.export_to_json(out, options)) == "ExportResult(node_count=4, edge_count=3)"
    target = other_db(tmp_path, layout)
    result = target.import_from_json(out)
    assert isinstance(result, ImportResult)
    assert (result.node_count, result.edge_count, result.skipped) == (4, 3, 0)
    assert image(target) == image(db)
    nodes, _ = image(target)
    assert nodes["alice"]["name"] == ("string", 'Alice "A"\t\x01/é')
    assert nodes["alice"]["age"] == ("int", -(2**63))
    assert nodes["bob"]["emb"] == ("vector", [f32(0.1), -2.5, f32(3e38)])
    assert target.get_label_id("Person") is not None
    assert target.has_transaction() is False
    # Importing again creates only the keyless node; the keyed ones are found and skipped.
    again = target.import_from_json(out)
    assert (again.node_count, again.edge_count, again.skipped) == (1, 3, 3)
    target.close()


def test_document_text(db, tmp_path):
    fill(db)
    out = str(tmp_path / "out.json")
    db.export_to_json(out)
    text = open(out, encoding="utf-8").read()
    assert not text.endswith("\n") and "\n" not in text and " " not in text.replace('Alice \\"A\\"', "")
    doc = json.loads(text)
    assert list(doc) == ["version", "exported_at", "schema", "nodes", "edges", "stats"]
    assert doc["version"] == 1 and re.fullmatch(r"[1-9][0-9]*", doc["exported_at"])
    assert sorted(doc["schema"]["prop_keys"].values()) == ["age", "emb", "name", "nothing", "ok", "ratio"]
    assert sorted(doc["schema"]["etypes"].values()) == ["KNOWS", "LIKES"]
    assert list(doc["schema"]["labels"].values()) == ["Person"]
    assert [n["key"] for n in doc["nodes"]] == ["alice", "bob", "carol", None]  # ascending ids
    bob = doc["nodes"][1]["props"]
    assert bob["emb"] == {"type": "vector", "value": [0.10000000149011612, -2.5, f32(3e38)]}
    assert '"value":1e-300' in text
    assert doc["stats"] == {"node_count": 4, "edge_count": 3}
    assert all(set(e) == {"src", "dst", "etype", "etype_name", "props"} for e in doc["edges"])
    # The escapes: quotation mark, tab and U+0001; the slash and é as they are.
    assert '"Alice \\"A\\"\\t\\u0001/é"' in text


def test_special_floats_are_written_as_zero(db, layout, tmp_path):
    db.begin()
    n = db.create_node("n")
    db.set_node_prop_by_name(n, "nan", pv(math.nan))
    db.set_node_prop_by_name(n, "big", pv(1e16))
    db.set_node_prop_by_name(n, "tiny", pv(1e-6))
    db.commit()
    out = str(tmp_path / "out.json")
    db.export_to_json(out)
    text = open(out).read()
    assert '"nan":{"type":"float","value":0}' in text
    assert '"big":{"type":"float","value":1e+16}' in text
    assert '"tiny":{"type":"float","value":1e-6}' in text
    target = other_db(tmp_path, layout)
    target.import_from_json(out)
    nodes, _ = image(target)
    assert nodes["n"]["nan"] == ("float", 0.0)
    assert nodes["n"]["big"] == ("float", 1e16)


# ---------------------------------------------------------------- JSON Lines


def test_jsonl_stream(db, tmp_path):
    fill(db)
    plain_out, pretty_out = str(tmp_path / "a.jsonl"), str(tmp_path / "b.jsonl")
    assert repr(db.export_to_jsonl(plain_out)) == "ExportResult(node_count=4, edge_count=3)"
    db.export_to_jsonl(pretty_out, ExportOptions(pretty=True))
    text = open(plain_out, encoding="utf-8").read()
    # Only the timestamp may differ between the two.
    strip = lambda t: re.sub(r'"exportedAt":"[0-9]+"', "", t)  # noqa: E731
    assert strip(text) == strip(open(pretty_out, encoding="utf-8").read())
    assert text.endswith("\n") and "\n\n" not in text
    lines = text.split("\n")[:-1]
    assert [json.loads(l)["type"] for l in lines] == ["header", "schema", "node", "node", "node", "node",
                                                      "edge", "edge", "edge"]
    assert re.fullmatch(r'\{"type":"header","data":\{"exportedAt":"[0-9]+","version":1\}\}', lines[0])
    assert lines[1].startswith('{"type":"schema","data":{"etypes":{')
    # Every object inside data has its members sorted by name.
    for line in lines:
        def check(v):
            if isinstance(v, dict):
                assert list(v) == sorted(v, key=lambda k: k.encode()), line
                for x in v.values():
                    check(x)
        check(json.loads(line)["data"])
    assert list(json.loads(lines[-1])["data"]) == ["dst", "etype", "etype_name", "props", "src"]


def test_jsonl_cannot_be_imported(db, tmp_path):
    out = str(tmp_path / "a.jsonl")
    db.export_to_jsonl(out)
    first = open(out).read().split("\n")[0]
    with pytest.raises(RuntimeError) as e:
        db.import_from_json(out)
    assert str(e.value) == "Serialization error: missing field `version` at line 1 column %d" % len(first)


def test_empty_database(db, tmp_path):
    out = str(tmp_path / "e.json")
    assert repr(db.export_to_json(out)) == "ExportResult(node_count=0, edge_count=0)"
    assert re.fullmatch(
        r'\{"version":1,"exported_at":"[0-9]+","schema":\{"labels":\{\},"etypes":\{\},"prop_keys":\{\}\},'
        r'"nodes":\[\],"edges":\[\],"stats":\{"node_count":0,"edge_count":0\}\}', open(out).read())
    db.export_to_json(out, ExportOptions(pretty=True))
    lines = open(out).read().split("\n")
    assert lines[1] == '  "version": 1,' and lines[4] == '    "labels": {},' and lines[-1] == "}"
    assert repr(db.import_from_json(out)) == "ImportResult(node_count=0, edge_count=0, skipped=0)"
    db.export_to_jsonl(out)
    assert len(open(out).read().split("\n")) == 3  # header, schema, and the final line feed


# ---------------------------------------------------------------- export options


def test_export_switches(db, tmp_path):
    fill(db)
    out = str(tmp_path / "o.json")

    def export(options):
        r = db.export_to_json(out, options)
        doc = json.loads(open(out).read())
        doc.pop("exported_at")
        return (r.node_count, r.edge_count), doc

    base = export(None)
    assert export(ExportOptions()) == base
    assert export(ExportOptions(pretty=True)) == base
    counts, doc = export(ExportOptions(include_nodes=False))
    assert counts == (0, 3) and doc["nodes"] == [] and len(doc["edges"]) == 3
    counts, doc = export(ExportOptions(include_edges=False))
    assert counts == (4, 0) and doc["edges"] == []
    counts, doc = export(ExportOptions(include_schema=False))
    assert doc["schema"] == {"labels": {}, "etypes": {}, "prop_keys": {}}
    assert doc["nodes"] == base[1]["nodes"] and doc["edges"] == base[1]["edges"]
    # Options are copied at the call.
    o = ExportOptions(include_nodes=False)
    assert db.export_to_json(out, o).node_count == 0
    o.include_nodes = None
    assert db.export_to_json(out, o).node_count == 4


@pytest.mark.parametrize("layout", DIRECTORIES)
def test_schema_lists_names_after_an_unused_id(tmp_path, layout):
    # A directory's transaction that defined a name and was rolled back leaves its id unused; the
    # names defined after it must still reach the schema (and so the import) once the delta that
    # recorded them has been folded into a snapshot.
    d = open_layout(tmp_path, layout, "m")
    d.begin()
    d.define_label("Dropped")
    d.rollback()
    d.begin()
    d.define_label("Kept")
    d.commit()
    d.optimize()
    out = str(tmp_path / "o.json")
    d.export_to_json(out)
    d.close()
    assert list(json.loads(open(out).read())["schema"]["labels"].values()) == ["Kept"]
    target = other_db(tmp_path, "file")
    target.import_from_json(out)
    assert target.get_label_id("Kept") is not None
    target.close()


def test_export_file_handling(db, tmp_path):
    fill(db)
    missing = str(tmp_path / "no" / "such.json")
    with pytest.raises(RuntimeError) as e:
        db.export_to_json(missing)
    assert str(e.value) == "IO error: No such file or directory (os error 2)"
    assert not os.path.exists(os.path.dirname(missing))
    with pytest.raises(RuntimeError) as e:
        db.export_to_jsonl(str(tmp_path))
    assert str(e.value) == "IO error: Is a directory (os error 21)"
    out = str(tmp_path / "o.json")
    open(out, "w").write("x" * 100000)
    db.export_to_json(out)
    json.loads(open(out).read())  # nothing of the old content is left
    assert sorted(os.listdir(tmp_path)) == sorted([os.path.basename(db.path), "o.json"])


def test_export_writes_through_a_link(db, tmp_path):
    # The name is a symbolic link: the export lands in the file it points to and the link stays.
    fill(db)
    (tmp_path / "real").mkdir()
    real = tmp_path / "real" / "data.json"
    real.write_text("old")
    link = tmp_path / "link.json"
    link.symlink_to(real)
    for method in (db.export_to_json, db.export_to_jsonl):
        assert method(str(link)).node_count == 4
        assert link.is_symlink() and os.readlink(link) == str(real)
        assert real.read_text().startswith('{"')
    assert sorted(os.listdir(tmp_path / "real")) == ["data.json"]
    # A link whose file does not exist yet: the file is created where the link points.
    real.unlink()
    assert db.export_to_json(str(link)).edge_count == 3
    assert link.is_symlink() and json.loads(real.read_text())["stats"]["node_count"] == 4


def test_export_to_a_device_writes_into_it(db, tmp_path):
    # A private null device: renaming over it would turn it into a regular file.
    null = str(tmp_path / "null")
    try:
        os.mknod(null, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except OSError:
        pytest.skip("cannot make a device node here")
    fill(db)
    assert db.export_to_json(null).node_count == 4
    assert db.export_to_jsonl(null).edge_count == 3
    assert stat.S_ISCHR(os.lstat(null).st_mode)
    assert sorted(os.listdir(tmp_path)) == sorted([os.path.basename(db.path), "null"])


# ---------------------------------------------------------------- import


def write(tmp_path, text, name="in.json"):
    p = str(tmp_path / name)
    with open(p, "w", encoding="utf-8") as f:
        f.write(text)
    return p


DOC_HEAD = '{"version":1,"exported_at":"0","schema":{"labels":{},"etypes":{},"prop_keys":{}},'
DOC_TAIL = '"stats":{"node_count":0,"edge_count":0}}'

MALFORMED = [
    ("", "Serialization error: EOF while parsing a value at line 1 column 0"),
    ("not json", "Serialization error: expected ident at line 1 column 2"),
    ("[1,2", "Serialization error: invalid type: integer `2`, expected a string at line 1 column 4"),
    ('{"version":1}', "Serialization error: missing field `exported_at` at line 1 column 13"),
    ('{"version":-1}', "Serialization error: invalid value: integer `-1`, expected u32 at line 1 column 13"),
    ('{"version":1,"version":1}', "Serialization error: duplicate field `version` at line 1 column 22"),
    ('[1,"0"]', "Serialization error: invalid length 2, expected struct ExportedDatabase with 6 elements "
                "at line 1 column 7"),
    (DOC_HEAD + '"nodes":[{"id":1}],"edges":[],' + DOC_TAIL,
     "Serialization error: missing field `props` at line 1 column 98"),
    (DOC_HEAD + '"nodes":[],"edges":[],' + DOC_TAIL + "\n{}",
     "Serialization error: trailing characters at line 2 column 1"),
    # 128 nested containers, the document's own object counting as the first.
    ('{"extra":' + "[" * 127 + "]" * 127 + "}", "Serialization error: recursion limit exceeded at line 1 column 136"),
    ('{"extra":' + "[" * 126 + "]" * 126 + "}", "Serialization error: missing field `version` at line 1 column 262"),
]


@pytest.mark.parametrize("text,message", MALFORMED)
def test_malformed_files(db, tmp_path, text, message):
    with pytest.raises(RuntimeError) as e:
        db.import_from_json(write(tmp_path, text))
    assert str(e.value) == message
    assert db.count_nodes() == 0 and db.has_transaction() is False


def test_import_file_errors(db, tmp_path):
    with pytest.raises(RuntimeError) as e:
        db.import_from_json(str(tmp_path / "missing.json"))
    assert str(e.value) == "IO error: No such file or directory (os error 2)"


def test_import_rules_and_options(db, layout, tmp_path):
    doc = (DOC_HEAD.replace('"prop_keys":{}', '"prop_keys":{"9":"age"}').replace('"etypes":{}', '"etypes":{"5":"R"}')
           + '"nodes":[{"id":1,"key":"a","props":{"age":{"type":"int","value":3},"x":{"type":"int","value":4}}},'
           '{"id":2,"key":"b","props":{}},{"id":3,"props":{}}],'
           '"edges":[{"src":1,"dst":2,"etype":5,"etype_name":"R","props":{}},{"src":2,"dst":3,"etype":77,"props":{}},'
           '{"src":1,"dst":99,"etype":5,"props":{}}],' + DOC_TAIL)
    path = write(tmp_path, doc)
    for batch in (None, 0, -5, 1, 2, 3):
        d = other_db(tmp_path, layout, "b%s" % batch)
        r = d.import_from_json(path, ImportOptions(batch_size=batch))
        assert (r.node_count, r.edge_count, r.skipped) == (3, 2, 0)
        a, b = d.get_node_by_key("a"), d.get_node_by_key("b")
        assert d.get_node_prop_int(a, d.get_propkey_id("age")) == 3
        assert len(d.get_node_props(a)) == 1  # "x" is outside the schema
        assert d.edge_exists(a, d.get_etype_id("R"), b)
        assert [e.etype for e in d.get_out_edges(b)] == [77]  # no name: the number as written
        d.close()
    r = db.import_from_json(path)
    assert (r.node_count, r.skipped) == (3, 0)
    r = db.import_from_json(path, ImportOptions(skip_existing=True))
    assert (r.node_count, r.edge_count, r.skipped) == (1, 2, 2)
    r = db.import_from_json(path, ImportOptions(skip_existing=False))
    assert (r.node_count, r.skipped) == (3, 0)
    assert db.count_nodes_with_prefix("a") == 2


def test_import_refusals(db, db_path, layout, tmp_path):
    path = write(tmp_path, DOC_HEAD + '"nodes":[{"id":1,"key":"k","props":{}}],"edges":[],' + DOC_TAIL)
    db.begin()
    if IMPORTS_BESIDE_A_TRANSACTION[layout]:
        assert db.import_from_json(path).node_count == 1
    else:
        with pytest.raises(RuntimeError) as e:
            db.import_from_json(path)
        assert str(e.value) == "Transaction already in progress"
    db.rollback()
    db.close()
    ro = open_at(db_path, layout, read_only=True)
    with pytest.raises(RuntimeError) as e:
        ro.import_from_json(path)
    assert str(e.value) == "Database is read-only"
    assert ro.count_nodes() == (1 if IMPORTS_BESIDE_A_TRANSACTION[layout] else 0)
    ro.close()


def test_an_import_beside_an_open_mvcc_transaction_can_make_its_commit_conflict(tmp_path):
    """With MVCC the import commits its batches beside the handle's open transaction; that
    transaction's commit then fails with the conflict, and ends, when it wrote what the import
    wrote. One that wrote nothing of the kind commits."""
    db = open_layout(tmp_path, "mvcc")
    db.begin()
    a, b = db.create_node("a"), db.create_node("b")
    t = db.get_or_create_etype("T")
    db.commit()
    doc = {"version": 1, "exported_at": "0", "schema": {"labels": {}, "etypes": {"1": "T"}, "prop_keys": {}},
           "nodes": [{"id": 1, "key": "a", "props": {}}, {"id": 2, "key": "b", "props": {}},
                     {"id": 3, "key": "c", "props": {}}],
           "edges": [{"src": 1, "dst": 2, "etype": 1, "etype_name": "T", "props": {}}],
           "stats": {"node_count": 3, "edge_count": 1}}
    path = write(tmp_path, json.dumps(doc))
    db.begin()
    db.add_edge(a, t, b)
    r = db.import_from_json(path)
    assert (r.node_count, r.edge_count, r.skipped) == (1, 1, 2)
    with pytest.raises(RuntimeError) as e:
        db.commit()
    assert re.fullmatch(r'Failed to commit: Transaction \d+ conflict on keys: \["edge:%d:%d:%d"\]' % (a, t, b),
                        str(e.value)), str(e.value)
    assert not db.has_transaction()
    assert db.count_nodes() == 3 and db.edge_exists(a, t, b)  # the import's batches
    db.begin()
    d = db.create_node("d")
    r = db.import_from_json(path)
    assert (r.node_count, r.edge_count, r.skipped) == (0, 1, 3)
    db.commit()
    assert db.node_exists(d) and db.count_nodes() == 4 and db.count_edges() == 1
    db.close()


@pytest.mark.skipif(not hasattr(__import__("_tovik"), "_change_file_during_import"), reason="needs a test build")
@pytest.mark.parametrize("step, node, committed", [(0, 2999, (0, 0)), (3, 2500, (200, 2500))])
def test_an_import_commits_only_what_its_check_read(db, db_path, layout, tmp_path, step, node, committed):
    """Another process rewrites a value in place (same length) between the check and the first
    write (step 0), or after two batches, ahead of the reading: the import fails naming the file,
    no node is committed from the changed bytes, and the batches committed before stay."""
    import _tovik

    doc = (DOC_HEAD.replace('"prop_keys":{}', '"prop_keys":{"1":"v"}') + '"nodes":['
           + ",".join('{"id":%d,"key":"n%04d","props":{"v":{"type":"string","value":"old-%04d"}}}' % (i, i, i)
                      for i in range(3000))
           + '],"edges":[],' + DOC_TAIL)
    path = write(tmp_path, doc)
    past = time.time() - 3600  # so that the rewrite sets new times however coarse the clock
    os.utime(path, (past, past))
    _tovik._change_file_during_import(step, doc.index("old-%04d" % node), b"new-%04d" % node)
    with pytest.raises(RuntimeError) as e:
        db.import_from_json(path, ImportOptions(batch_size=100))
    assert str(e.value) == "IO error: %s changed while it was being imported" % path
    assert db.has_transaction() is False
    low, high = committed
    for state in ("now", "reopened"):
        if state == "reopened":
            db.close()
            db = open_at(db_path, layout)
        n = db.count_nodes()
        assert low <= n <= high and n % 100 == 0, state
        if step == 0:
            assert db.get_propkey_id("v") is None  # nothing written, not even the names
        if n:
            v = db.get_propkey_id("v")
            for i in range(n):
                assert db.get_node_prop_string(db.get_node_by_key("n%04d" % i), v) == "old-%04d" % i
    db.close()


def test_frame(db, tmp_path):
    with pytest.raises(TypeError) as e:
        db.export_to_json(str(tmp_path / "x"), ImportOptions())
    assert str(e.value) == "argument 'options': 'ImportOptions' object cannot be converted to 'ExportOptions'"
    with pytest.raises(TypeError) as e:
        db.import_from_json(tmp_path / "x")
    assert str(e.value).startswith("argument 'path': ")
    assert db.export_to_json(path=str(tmp_path / "k.json"), options=None).node_count == 0
    assert db.export_to_jsonl.__text_signature__ == "($self, path, options=None)"
    assert db.import_from_json.__text_signature__ == "($self, path, options=None)"
    db.close()
    for method in (db.export_to_json, db.export_to_jsonl, db.import_from_json):
        with pytest.raises(RuntimeError) as e:
            method(str(tmp_path / "x"))
        assert str(e.value) == "Database is closed"
        with pytest.raises(TypeError):
            method(str(tmp_path / "x"), 5)  # conversion first, even when closed
    assert not os.path.exists(str(tmp_path / "x"))


# ---------------------------------------------------------------- folding, and between layouts

def export_doc(db, path):
    db.export_to_json(path)
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    doc.pop("exported_at")
    return doc


def fill_with_vectors(db):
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


# ---------------------------------------------------------------- round trips between layouts


@pytest.mark.parametrize("target_layout", LAYOUTS)
def test_round_trip_before_and_after_folding(db, tmp_path, target_layout):
    fill_with_vectors(db)
    before = export_doc(db, str(tmp_path / "before.json"))
    fold(db)
    after = export_doc(db, str(tmp_path / "after.json"))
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
    fill_with_vectors(d)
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


@pytest.mark.parametrize("layout", DIRECTORIES)
def test_export_refuses_the_database_directory(tmp_path, layout):
    d = open_layout(tmp_path, layout)
    fill_with_vectors(d)
    fold(d)
    root = d.path
    contents = sorted(os.listdir(root))
    wal = sorted(os.listdir(os.path.join(root, "wal")))
    os.symlink(root, str(tmp_path / "alias"))
    # Dangling links: writing through them would create the file they name inside the directory.
    os.symlink(os.path.join(root, "new.json"), str(tmp_path / "dangling.json"))
    os.symlink(os.path.join(root, "wal", "wal_9999999999999999.gdw"), str(tmp_path / "dangling_segment"))
    os.symlink("dangling.json", str(tmp_path / "chained.json"))
    targets = [root, os.path.join(root, "manifest.gdm"), os.path.join(root, "new.json"),
               os.path.join(root, "snapshots", "x.json"), os.path.join(root, "..", "graph", "manifest.gdm"),
               str(tmp_path / "alias" / "manifest.gdm"), os.path.join(root, "missing", "..", "x.json"),
               str(tmp_path / "dangling.json"), str(tmp_path / "dangling_segment"), str(tmp_path / "chained.json")]
    before = export_doc(d, str(tmp_path / "ok.json"))
    for target in targets:
        for method in (d.export_to_json, d.export_to_jsonl):
            with pytest.raises(RuntimeError) as e:
                method(target)
            assert str(e.value) == "IO error: the export target lies inside the open database's directory", target
    assert sorted(os.listdir(root)) == contents
    assert sorted(os.listdir(os.path.join(root, "wal"))) == wal
    # A sibling whose name begins with the directory's is outside it.
    (tmp_path / "graph2").mkdir()
    assert d.export_to_jsonl(str(tmp_path / "graph2" / "x.jsonl")).node_count == 4
    d.close()
    d = open_layout(tmp_path, layout)
    assert export_doc(d, str(tmp_path / "ok.json")) == before
    d.close()


@pytest.mark.parametrize("layout", DIRECTORIES)
def test_export_refuses_the_folders_the_open_found_wherever_they_lie(tmp_path, layout):
    """The refusal compares with the folders the handle holds, not with its path: `wal/`,
    `snapshots/` and `trash/` kept on another disk behind links (the layout allows it), a segment
    kept elsewhere and linked back, and the whole directory moved while open are all still the
    database's, reached by any name."""
    root = layout_path(tmp_path, layout)
    d = open_at(root, layout)
    fill_with_vectors(d)
    fold(d)
    d.close()
    disk = tmp_path / "disk"
    disk.mkdir()
    os.makedirs(os.path.join(root, "trash"), exist_ok=True)
    for sub in ("wal", "snapshots", "trash"):
        os.rename(os.path.join(root, sub), disk / sub)
        os.symlink(disk / sub, os.path.join(root, sub))
    segment = max(os.listdir(disk / "wal"))
    os.rename(disk / "wal" / segment, disk / segment)
    os.symlink(disk / segment, disk / "wal" / segment)
    d = open_at(root, layout)
    before = export_doc(d, str(tmp_path / "ok.json"))
    moved = tmp_path / "moved"
    os.rename(root, moved)
    held = {p: sorted(os.listdir(p)) for p in (moved, disk, disk / "wal", disk / "snapshots", disk / "trash")}
    targets = [moved / "manifest.gdm", moved / "new.json", moved / "wal" / segment, disk / "wal" / "x.json",
               disk / "snapshots" / "x.json", disk / "trash" / "x.json", disk / segment]
    for target in targets:
        for method in (d.export_to_json, d.export_to_jsonl):
            with pytest.raises(RuntimeError) as e:
                method(str(target))
            assert str(e.value) == "IO error: the export target lies inside the open database's directory", target
    assert {p: sorted(os.listdir(p)) for p in held} == held
    # Nothing at its old path is the database any more.
    os.mkdir(root)
    assert d.export_to_jsonl(os.path.join(root, "x.jsonl")).node_count == 4
    d.close()
    d = open_at(str(moved), layout)
    assert export_doc(d, str(tmp_path / "ok.json")) == before
    d.close()


def test_export_to_a_relative_path_without_a_working_directory(tmp_path, layout):
    # The relative name resolves against nothing: an error, not a search that never ends.
    d = open_layout(tmp_path, layout)
    fill(d)
    path = d.path
    d.close()
    outcome = run_in_removed_directory(tmp_path, layout, path, """[
        ("json", lambda: db.export_to_json("x.json")),
        ("jsonl", lambda: db.export_to_jsonl("x.jsonl")),
    ]""")
    gone = "RuntimeError IO error: No such file or directory (os error 2)"
    assert outcome == {"json": gone, "jsonl": gone}


def test_export_to_a_name_at_the_length_limit(db, tmp_path):
    # A name of 255 bytes is a valid target: the temporary file beside it must not be too long.
    fill(db)
    for name in ("x" * 250 + ".json", "é" * 125 + ".json"):
        for method in (db.export_to_json, db.export_to_jsonl):
            out = tmp_path / name
            assert method(str(out)).node_count == 4
            assert len(os.fsencode(out.name)) <= 255 and out.read_text(encoding="utf-8").startswith('{"')
    assert sorted(os.listdir(tmp_path)) == sorted([os.path.basename(db.path), "x" * 250 + ".json", "é" * 125 + ".json"])


# ---------------------------------------------------------------- import source


def test_import_refuses_files_that_are_not_regular_or_pipes(db, tmp_path):
    start = time.monotonic()
    for path, what in (("/dev/zero", "a character device"), ("/dev/null", "a character device")):
        with pytest.raises(RuntimeError) as e:
            db.import_from_json(path)
        assert str(e.value) == f"IO error: cannot import from {what}: only regular files and pipes are read"
    with pytest.raises(RuntimeError) as e:
        db.import_from_json(str(tmp_path))
    assert str(e.value) == "IO error: Is a directory (os error 21)"
    assert time.monotonic() - start < 10  # refused, not read
    assert db.count_nodes() == 0


def test_import_reads_a_pipe(db, tmp_path):
    source = open_layout(tmp_path, "file", "source")
    fill_with_vectors(source)
    text_path = str(tmp_path / "doc.json")
    source.export_to_json(text_path)
    source.close()
    fifo = str(tmp_path / "pipe")
    os.mkfifo(fifo)
    # Another process writes (a thread of this one could too: the import lets other threads run
    # while it waits for the writer).
    writer = subprocess.Popen(["cp", text_path, fifo])
    result = db.import_from_json(fifo)
    assert writer.wait(timeout=60) == 0
    assert (result.node_count, result.edge_count) == (4, 4)


def test_a_long_document_through_a_pipe_reads_as_from_its_file(db, tmp_path):
    # What has arrived of a pipe is checked as it grows: a document cut there in the middle of a
    # number, a character or an escape is not an error. Leading spaces move the cuts about.
    nodes = [{"id": i, "key": "k%d \u00e9\U0001F600" % i,
              "props": {"n": {"type": "int", "value": -(10**18) - i}, "f": {"type": "float", "value": 1.25e-300 * i},
                        "s": {"type": "string", "value": "\"\\é\U0001F600" * (i % 4)}}} for i in range(120)]
    doc = {"version": 1, "exported_at": "0", "schema": {"labels": {}, "etypes": {}, "prop_keys": {"1": "n", "2": "f", "3": "s"}},
           "nodes": nodes, "edges": [], "stats": {"node_count": 120, "edge_count": 0}}
    text = json.dumps(doc)  # non-ASCII as escapes, the emoji as a surrogate pair
    assert 16384 < len(text) < 32768
    fifo = str(tmp_path / "pipe")
    os.mkfifo(fifo)
    seen = set()
    for pad in range(0, 64, 9):
        (tmp_path / "doc.json").write_text(" " * pad + text)
        writer = subprocess.Popen(["cp", str(tmp_path / "doc.json"), fifo])
        result = db.import_from_json(fifo, ImportOptions(skip_existing=False))
        assert writer.wait(timeout=60) == 0
        assert (result.node_count, result.edge_count) == (120, 0)
        seen.add(tuple(sorted((db.get_node_key(n), tuple(sorted((db.get_propkey_name(p.key_id), p.value.value())
                                                                for p in db.get_node_props(n)))) for n in db.list_nodes())))
        for n in db.list_nodes():
            db.begin()
            db.delete_node(n)
            db.commit()
    assert len(seen) == 1
    imported = dict(next(iter(seen)))
    assert dict(imported["k7 é\U0001F600"]) == {"n": -(10**18) - 7, "f": 1.25e-300 * 7, "s": "\"\\é\U0001F600" * 3}


def test_import_refuses_a_pipe_that_never_ends_once_its_text_is_wrong(tmp_path, layout):
    # A writer that never stops: the import must fail on what it has read, not read until memory
    # runs out (the child's memory is bounded, so a reading without end fails there).
    d = open_layout(tmp_path, layout)
    path = d.path
    d.export_to_json(str(tmp_path / "doc.json"))
    d.close()
    size = os.path.getsize(tmp_path / "doc.json")
    feeds = {"zeros": "cat /dev/zero", "lines": "yes", "document_then_zeros": "cat doc.json /dev/zero"}
    calls = ",\n".join(f"({name!r}, lambda: (os.mkfifo({name!r} + '.fifo'), "
                       f"subprocess.Popen(['sh', '-c', {feed!r} + ' > \"' + {name!r} + '.fifo\"']), "
                       f"db.import_from_json({name!r} + '.fifo')))" for name, feed in feeds.items())
    outcome = run_in_child(layout, path, "[" + calls + "]", tmp_path)
    assert outcome == {
        "zeros": "RuntimeError Serialization error: expected value at line 1 column 1",
        "lines": "RuntimeError Serialization error: expected value at line 1 column 1",
        "document_then_zeros": f"RuntimeError Serialization error: trailing characters at line 1 column {size + 1}",
    }


# An import in a child's main thread, from a file or a FIFO. Another thread prints "waiting" once
# the import is under way, which it can do only while the import lets go of the interpreter lock;
# the child then reports how the import ended, how much its peak memory grew meanwhile, and the
# database's state after it.
_IMPORT_CHILD = r"""
import os, signal, sys, threading, time
# SIGINT must raise KeyboardInterrupt here. A shell that runs the tests as a background job
# (`cmd &`) passes SIGINT on ignored, and an interpreter started so keeps ignoring it.
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, sys.argv[1])
from db_helpers import open_at
layout, path, source = sys.argv[2:5]
db = open_at(path, layout)
main = threading.main_thread().ident

def announce():
    while sys._current_frames()[main].f_lineno != CALL_LINE:
        time.sleep(0.01)
    time.sleep(0.2)
    print("waiting", flush=True)

def peak_kib():
    # This process's own peak (ru_maxrss would start from the parent's at the fork).
    with open("/proc/self/status") as f:
        return int(next(line for line in f if line.startswith("VmHWM:")).split()[1])

threading.Thread(target=announce, daemon=True).start()
before = peak_kib()
try:
    result = db.import_from_json(source)  # the call
    outcome = "imported %d" % result.node_count
except KeyboardInterrupt:
    outcome = "interrupted"
except Exception as e:
    outcome = "%s %s" % (type(e).__name__, e)
grown = (peak_kib() - before) // 1024
print(outcome, flush=True)
print("grown_mib", grown, flush=True)
print("after", db.count_nodes(), db.has_transaction(), flush=True)
"""
_IMPORT_CHILD = _IMPORT_CHILD.replace(
    "CALL_LINE", str(next(i for i, line in enumerate(_IMPORT_CHILD.splitlines(), 1) if "# the call" in line)))


def import_in_child(tmp_path, layout, source, feed=None, interrupt_after=None):
    """Imports `source` in a child (a FIFO fed by the shell command `feed`, run with the FIFO as
    $0, when one is given; none: no writer ever comes) and returns its report as a dict. With
    `interrupt_after`, the child gets SIGINT that many seconds after it reported "waiting". A child
    that neither reports nor ends in time fails the test instead of hanging it."""
    import select
    import signal
    import sys

    d = open_layout(tmp_path, layout, "target")
    path = d.path
    d.close()
    helpers = os.path.dirname(os.path.abspath(__file__))
    # Started with SIGINT ignored, as by a shell running the tests as a background job: the child
    # must stop on it all the same.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        child = start_child([sys.executable, "-c", _IMPORT_CHILD, helpers, layout, path, source],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
    writer = subprocess.Popen(["sh", "-c", feed + ' > "$0"', source], cwd=tmp_path) if feed else None
    try:
        if interrupt_after is not None:
            ready, _, _ = select.select([child.stdout], [], [], 60)
            assert ready, "the import holds the interpreter lock"
            assert child.stdout.readline() == "waiting\n"
            time.sleep(interrupt_after)
            child.send_signal(signal.SIGINT)
        out, err = finish_child(child, 120, "the importing child")
    finally:
        for p in (child, writer):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
    assert child.returncode == 0, out + err
    report = {key: rest for key, _, rest in (line.partition(" ") for line in out.splitlines()) if key != "waiting"}
    report["grown_mib"] = int(report["grown_mib"])
    return report


def test_an_import_waiting_on_a_pipe_lets_other_threads_run_and_stops_on_a_signal(tmp_path, layout):
    # No writer ever; then a writer that sends whitespace and never ends: neither may freeze the
    # process, and the whitespace is never kept.
    fifo = str(tmp_path / "pipe")
    os.mkfifo(fifo)
    for feed, wait in ((None, 0.2), ("yes '                                                               '", 1.5)):
        report = import_in_child(tmp_path, layout, fifo, feed, interrupt_after=wait)
        assert "interrupted" in report, report
        assert report["after"] == "0 False", report
        assert report["grown_mib"] < 64, report


# An import from a regular file in a child, with SIGINT (Ctrl-C) sent to the child once it has
# spent 5 ms of processor time from just before the call: inside the import, which takes far more,
# however fast or busy the machine (a clock of processor time does not run while it waits).
_INTERRUPTED_IMPORT_CHILD = r"""
import ctypes, os, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)  # as an interactive interpreter has it
sys.path.insert(0, sys.argv[1])
from db_helpers import open_at
layout, path, source = sys.argv[2:5]
# A single file's log takes the batches with automatic checkpoints between them.
db = open_at(path, layout, **({"auto_checkpoint": True, "checkpoint_threshold": 0.5} if layout == "file" else {}))
# The Ctrl-C comes as the import's first sync begins (signal_at_sync.c), wherever the machine's
# clock stands: the import has written its first batch and has more to write.
ctrl_c = ctypes.CDLL(os.environ["TOVIK_SIGNAL_AT_SYNC"])
ctrl_c.signal_at_sync_disarm.restype = ctypes.c_long
ctrl_c.signal_at_sync_arm()
try:
    try:
        result = db.import_from_json(source)
        outcome = "imported %d" % result.node_count
    finally:
        syncs = ctrl_c.signal_at_sync_disarm()
except KeyboardInterrupt:
    outcome = "interrupted"
print(outcome, db.count_nodes(), db.count_edges(), db.has_transaction(), flush=True)
print(syncs, flush=True)
"""


def test_ctrl_c_during_the_import_of_a_regular_file_comes_once_all_of_it_is_committed(tmp_path, layout):
    """The import of a regular file does not stop for Ctrl-C: the signal is held until the import
    has committed the whole document, and KeyboardInterrupt then takes the place of its result."""
    import sys

    n = 20_000
    doc = {"version": 1, "exported_at": "0", "schema": {"labels": {}, "etypes": {"1": "E"}, "prop_keys": {"1": "p"}},
           "nodes": [{"id": i, "key": "n%d" % i, "props": {"p": {"type": "int", "value": i}}} for i in range(n)],
           "edges": [{"src": i, "dst": (i + 1) % n, "etype": 1, "etype_name": "E", "props": {}} for i in range(n)],
           "stats": {"node_count": n, "edge_count": n}}
    source = write(tmp_path, json.dumps(doc), "big.json")
    target = open_layout(tmp_path, layout, "target")
    path = target.path
    target.close()
    helpers = os.path.dirname(os.path.abspath(__file__))
    env = preloaded_env("libtovik_signal_at_sync.so", "TOVIK_SIGNAL_AT_SYNC")
    child = start_child([sys.executable, "-c", _INTERRUPTED_IMPORT_CHILD, helpers, layout, path, source],
                        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = finish_child(child, 300, "the importing child")
    assert child.returncode == 0, out + err
    outcome, syncs = out.splitlines()
    assert outcome == "interrupted %d %d False" % (n, n), out + err
    assert int(syncs) > 1, out + err  # the import went on writing after the signal came


def test_whitespace_around_a_document_in_a_pipe_is_not_kept(tmp_path, layout):
    source = open_layout(tmp_path, "file", "source")
    fill_with_vectors(source)
    source.export_to_json(str(tmp_path / "doc.json"))
    source.close()
    fifo = str(tmp_path / "pipe")
    os.mkfifo(fifo)
    spaces = "head -c 200000000 /dev/zero | tr '\\0' ' '"
    report = import_in_child(tmp_path, layout, fifo, f"{{ {spaces}; cat doc.json; {spaces}; }}")
    assert report.get("imported") == "4", report
    assert report["grown_mib"] < 64, report


def test_the_imports_memory_does_not_grow_with_the_document(tmp_path, layout):
    # 100 MB of text, nearly all of it what the import reads but does not keep: edge properties,
    # node properties outside the schema, members the format does not know.
    junk = {"type": "string", "value": "x" * 50_000}
    nodes = [{"id": i, "key": "n%d" % i, "props": {"kept": {"type": "int", "value": i}, "dropped": junk}, "extra": junk}
             for i in range(1, 1001)]
    edges = [{"src": i, "dst": i % 1000 + 1, "etype": 1, "etype_name": "E", "props": {"w": junk}} for i in range(1, 1001)]
    doc = {"version": 1, "exported_at": "0", "schema": {"labels": {}, "etypes": {"1": "E"}, "prop_keys": {"1": "kept"}},
           "nodes": nodes, "edges": edges, "stats": {"node_count": 1000, "edge_count": 1000}}
    path = tmp_path / "big.json"
    path.write_text(json.dumps(doc))
    assert path.stat().st_size > 100_000_000
    report = import_in_child(tmp_path, layout, str(path))
    assert report.get("imported") == "1000", report
    assert report["after"] == "1000 False"
    assert report["grown_mib"] < 32, report


# ---------------------------------------------------------------- exports into pipes


def fill_beyond_a_pipe(db):
    """Nodes whose export (either form) is several times what a pipe holds; returns their count."""
    n = 1500
    db.begin()
    for i in range(n):
        db.set_node_prop_by_name(db.create_node("n%d" % i), "text", pv("x" * 60))
    db.commit()
    return n


def closed_database_and_fifo(tmp_path, layout):
    """A closed database of the layout filled beyond a pipe and a FIFO beside it: their paths, and
    the count of nodes."""
    d = open_layout(tmp_path, layout)
    n = fill_beyond_a_pipe(d)
    path = d.path
    d.close()
    fifo = str(tmp_path / "pipe")
    os.mkfifo(fifo)
    return path, n, fifo


@pytest.mark.parametrize("reader", ["one that does not read", "none yet"])
@pytest.mark.parametrize("method", ["export_to_json", "export_to_jsonl"])
def test_ctrl_c_ends_an_export_waiting_for_its_reader(tmp_path, layout, method, reader):
    """An export into a FIFO waits for a reader to open it and for room while its reader does not
    read. The other threads run meanwhile, and SIGINT ends the export with KeyboardInterrupt: the
    handle is as before (it reads, exports and commits), and nothing is left beside the FIFO."""
    path, n, fifo = closed_database_and_fifo(tmp_path, layout)
    held = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK) if reader == "one that does not read" else None
    copy = str(tmp_path / "copy")
    try:
        outcome, ticks, child, lines = interrupt_waiting_call(
            layout, path, f"db.{method}({fifo!r})",
            after=f"print(db.count_nodes(), db.{method}({copy!r}).node_count, flush=True)\n"
                  "db.begin()\ndb.create_node('later')\ndb.commit()\nprint(db.count_nodes(), flush=True)",
            watched=fifo if held is not None else "")
        assert (outcome, ticks >= 20) == ("KeyboardInterrupt", True), (outcome, ticks)
        assert lines.next() == f"{n} {n}"
        assert lines.next() == str(n + 1)
        _, err = finish_child(child, 60, "the exporting child")
        assert child.returncode == 0, err
    finally:
        if held is not None:
            os.close(held)
    assert sorted(os.listdir(tmp_path)) == sorted([os.path.basename(path), "copy", "pipe"])


# Exports into a FIFO whose reader goes once the export has opened it, with SIGPIPE's default
# action (which ends the process) in force.
_BROKEN_PIPE_CHILD = r"""
import os, signal, sys, threading, time
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
sys.path.insert(0, sys.argv[1])
from db_helpers import open_at, opens_of
layout, path, fifo = sys.argv[2:5]
db = open_at(path, layout)
for method in ("export_to_json", "export_to_jsonl"):
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    def leave():
        while opens_of(os.getpid(), fifo) < 2:
            time.sleep(0.001)
        os.close(reader)
    leaving = threading.Thread(target=leave)
    leaving.start()
    try:
        getattr(db, method)(fifo)
        print(method, "returned", flush=True)
    except Exception as e:
        print(method, type(e).__name__, e, flush=True)
    leaving.join()
print("alive", db.count_nodes(), flush=True)
"""


def test_an_export_whose_reader_goes_fails_with_a_broken_pipe(tmp_path, layout):
    """No SIGPIPE ends the process: the export fails as a failed write does."""
    import sys

    path, n, fifo = closed_database_and_fifo(tmp_path, layout)
    out = run_watched([sys.executable, "-c", _BROKEN_PIPE_CHILD, os.path.dirname(os.path.abspath(__file__)), layout,
                       path, fifo], timeout=120)
    assert (out.returncode, out.stdout.splitlines()) == (0, [
        "export_to_json RuntimeError Serialization error: Broken pipe (os error 32)",
        "export_to_jsonl RuntimeError IO error: Broken pipe (os error 32)",
        f"alive {n}",
    ]), out.stderr


# Another thread closes the Database while an export into a FIFO waits for its reader; the reader
# then reads all, or goes.
_CLOSE_BESIDE_CHILD = r"""
import os, select, sys, threading, time
sys.path.insert(0, sys.argv[1])
from db_helpers import open_at, opens_of
layout, path, fifo, ending = sys.argv[2:6]
db = open_at(path, layout)
reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
outcome = []

def export():
    try:
        outcome.append("returned %d" % db.export_to_jsonl(fifo).node_count)
    except Exception as e:
        outcome.append("%s %s" % (type(e).__name__, e))

exporter = threading.Thread(target=export)
exporter.start()
while opens_of(os.getpid(), fifo) < 2:  # the export has its FIFO open, under the Database lock
    time.sleep(0.001)
closer = threading.Thread(target=db.close)
closer.start()
closer.join(0.2)
print("close waits" if closer.is_alive() else "close went first", flush=True)
lines = 0
if ending == "reads":
    text = b""
    while True:
        select.select([reader], [], [])
        try:
            chunk = os.read(reader, 65536)
        except BlockingIOError:
            continue
        if not chunk:
            break
        text += chunk
    lines = text.count(b"\n")
else:
    os.close(reader)
exporter.join()
closer.join()
print(outcome[0], flush=True)
print(lines, flush=True)
try:
    db.count_nodes()
except RuntimeError as e:
    print(e, flush=True)
"""


@pytest.mark.parametrize("ending", ["reads", "goes"])
def test_close_beside_an_export_waiting_for_its_reader(tmp_path, layout, ending):
    """close() from another thread waits for the export (which holds the Database lock while it
    waits for its reader, letting the interpreter go), and neither stops the other: the export then
    ends as its reader lets it, and the close after it."""
    import sys

    path, n, fifo = closed_database_and_fifo(tmp_path, layout)
    out = run_watched([sys.executable, "-c", _CLOSE_BESIDE_CHILD, os.path.dirname(os.path.abspath(__file__)),
                       layout, path, fifo, ending], timeout=120)
    ended = {"reads": [f"returned {n}", str(n + 2)],  # the header, the schema and a line per node
             "goes": ["RuntimeError IO error: Broken pipe (os error 32)", "0"]}[ending]
    assert (out.returncode, out.stdout.splitlines()) == (0, ["close waits"] + ended + ["Database is closed"]), out.stderr


# ---------------------------------------------------------------- node vectors as properties


def test_vectors_read_the_same_before_and_after_folding(db, tmp_path):
    emb = db.get_or_create_propkey("emb")
    db.begin()
    a = db.create_node("a")
    b = db.create_node("b")
    db.set_node_prop(b, emb, pv("text"))  # a vector set later replaces it, as a fold would
    db.commit()
    db.begin()
    db.set_node_vector(a, emb, [3.0, 4.0])
    db.set_node_vector(b, emb, [0.0, 5.0])
    db.commit()

    def reads():
        return ([plain(db.get_node_prop(n, emb)) for n in (a, b)],
                [sorted((p.key_id, plain(p.value)) for p in db.get_node_props(n)) for n in (a, b)],
                export_doc(db, str(tmp_path / "x.json")))

    set_state = reads()
    assert set_state[0] == [("vector", [0.6000000238418579, 0.800000011920929]), ("vector", [0.0, 1.0])]
    fold(db)
    assert reads() == set_state
    # A deleted vector stops reading at once, whether the snapshot holds it or not.
    db.begin()
    db.delete_node_vector(a, emb)
    db.commit()
    deleted_state = reads()
    assert deleted_state[0] == [None, ("vector", [0.0, 1.0])]
    assert deleted_state[2]["nodes"][0]["props"] == {}
    fold(db)
    assert reads() == deleted_state


def test_an_open_transactions_vectors_read_where_the_writer_reads_them(db, layout):
    emb = db.get_or_create_propkey("emb")
    vector = ("vector", [0.6000000238418579, 0.800000011920929])
    db.begin()
    a = db.create_node("a")
    db.set_node_vector(a, emb, [3.0, 4.0])
    # Read before its commit, the vector is in the form its store keeps.
    assert plain(db.get_node_prop(a, emb)) == seen(layout, vector, None)
    db.commit()
    fold(db)
    db.begin()
    db.delete_node_vector(a, emb)
    assert plain(db.get_node_prop(a, emb)) == seen(layout, None, vector)
    assert [plain(p.value) for p in db.get_node_props(a)] == seen(layout, [], [vector])
    db.rollback()
    assert plain(db.get_node_prop(a, emb)) == vector


# ---------------------------------------------------------------- listing order and page walks


def make_nodes(db, n):
    db.begin()
    ids = [db.create_node(None) for _ in range(n)]
    db.commit()
    return ids


def test_listing_keeps_its_order_when_something_is_deleted(db):
    ids = make_nodes(db, 40)
    db.begin()
    for a, b in zip(ids, ids[1:]):
        db.add_edge(a, 1 + a % 3, b)
    db.commit()
    edges = [(e.src, e.etype, e.dst) for e in db.list_edges()]
    assert db.list_nodes() == ids and edges == sorted(edges)
    db.begin()
    db.delete_node(ids[0])
    db.commit()
    assert db.list_nodes() == ids[1:]
    assert [(e.src, e.etype, e.dst) for e in db.list_edges()] == edges[1:]
    assert [n for batch in db.stream_nodes() for n in batch] == ids[1:]
    pages = []
    cursor = None
    while True:
        page = db.get_nodes_page(PaginationOptions(limit=7, cursor=cursor))
        pages += page.items
        if not page.has_more:
            break
        cursor = page.next_cursor
    assert pages == ids[1:]


@pytest.mark.parametrize("folded", [0, 50, 100], ids=["delta", "half", "snapshot"])
def test_walk_that_deletes_each_page(db, folded):
    ids = make_nodes(db, folded)
    if folded:
        fold(db)
    ids += make_nodes(db, 100 - folded)
    db.begin()
    for a, b in zip(ids, ids[1:]):
        db.add_edge(a, 1, b)
    for a in ids[50:60]:  # edges added from old nodes: they list after every snapshot edge
        db.add_edge(ids[0], 2, a)
    db.commit()
    all_edges = [(e.src, e.etype, e.dst) for e in db.list_edges()]

    def walk(page_of, delete, key):
        seen, cursor = [], None
        while True:
            page = page_of(PaginationOptions(limit=10, cursor=cursor))
            db.begin()
            for item in page.items:
                seen.append(key(item))
                delete(item)
            db.commit()
            if not page.has_more:
                return seen
            cursor = page.next_cursor
            assert len(seen) <= 1000

    edges = walk(db.get_edges_page, lambda e: db.delete_edge(e.src, e.etype, e.dst), lambda e: (e.src, e.etype, e.dst))
    assert edges == all_edges and db.count_edges() == 0
    nodes = walk(db.get_nodes_page, db.delete_node, lambda n: n)
    assert nodes == ids and db.count_nodes() == 0


def test_import_keeps_document_order(db, tmp_path):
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
    db.import_from_json(path, ImportOptions(batch_size=7))
    new = db.list_nodes()
    assert len(new) == 30 and new == sorted(new)
    assert [(e.src, e.dst) for e in db.list_edges()] == [(n, new[0]) for n in new]
