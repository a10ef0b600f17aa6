"""The Database member table: signatures, argument matching and conversion, the closed test and
the error prefix of every member, checked row by row from one table."""

import os

import pytest

import tovik
from db_helpers import (BATCH_OWN_TRANSACTION, HAS_WAL_RING, LAYOUTS, NO_TX, OPTIMIZE_READS_OPTIONS,  # noqa: F401
                        SLOT_REFUSALS_BARE, already_active, db, db_path, layout, layouts_where, ldb, ldb_path,
                        open_layout, pv)

# Parameter kinds: node id (signed 64-bit), 32-bit id, str, PropValue, a sequence of floats, the
# batch list, bool, any object, a sequence of node ids, the traversal steps, float, unsigned 64-bit.
# An options parameter's kind is the name of its class.
NODE, U32, STR, VALUE, VEC, BATCH, BOOL, ANY = "node", "u32", "str", "value", "vec", "batch", "bool", "any"
IDS, STEPS, FLOAT, U64 = "ids", "steps", "float", "u64"
SFO, STREAM, PAGE, EXPORT, IMPORT = (
    "SingleFileOptimizeOptions", "StreamOptions", "PaginationOptions", "ExportOptions", "ImportOptions")
CLASSES = (SFO, STREAM, PAGE, EXPORT, IMPORT)

VALID = {NODE: 1, U32: 1, STR: "a", VEC: [1.0, 2.0], BATCH: [], BOOL: False, ANY: None, IDS: [1], STEPS: [],
         FLOAT: 0.5, U64: 0}

# (wrong value, message after "argument '<name>': ") for the argument-conversion rows.
WRONG = {
    NODE: ("x", "'str' object cannot be interpreted as an integer"),
    U32: ("x", "'str' object cannot be interpreted as an integer"),
    STR: (5, "'int' object cannot be converted to 'PyString'"),
    VALUE: (5, "'int' object cannot be converted to 'PropValue'"),
    VEC: ("ab", "Can't extract `str` to `Vec`"),
    BATCH: ("ab", "Can't extract `str` to `Vec`"),
    BOOL: (1, "'int' object cannot be converted to 'PyBool'"),
    IDS: (5, "'int' object cannot be converted to 'Sequence'"),
    STEPS: (5, "'int' object cannot be converted to 'Sequence'"),
    FLOAT: ("x", "must be real number, not str"),
    U64: ("x", "'str' object cannot be interpreted as an integer"),
    **{cls: (5, f"'int' object cannot be converted to '{cls}'") for cls in CLASSES},
}

# name, parameters [(name, kind, default)], error text of a failing call on a fresh single-file
# database (None: the member has no such failing call of its own besides the frame's; the members
# from traverse_multi on are covered by FAILURES below). A default of False marks a required
# parameter, True a default of None, a text any other default as the signature shows it.
MEMBERS = [
    ("close", None, None),
    ("__enter__", None, None),
    ("__exit__", [("_exc_type", ANY, True), ("_exc_value", ANY, True), ("_traceback", ANY, True)], None),
    ("begin", [("read_only", BOOL, True)], "Failed to begin transaction: Transaction already in progress"),
    ("commit", None, "Failed to commit: " + NO_TX),
    ("rollback", None, "Failed to rollback: " + NO_TX),
    ("has_transaction", None, None),
    ("create_node", [("key", STR, True)], "Failed to create node: " + NO_TX),
    ("delete_node", [("node_id", NODE, False)], "Failed to delete node: " + NO_TX),
    ("node_exists", [("node_id", NODE, False)], None),
    ("get_node_by_key", [("key", STR, False)], None),
    ("get_node_key", [("node_id", NODE, False)], None),
    ("list_nodes", None, None),
    ("count_nodes", None, None),
    ("list_nodes_with_prefix", [("prefix", STR, False)], None),
    ("count_nodes_with_prefix", [("prefix", STR, False)], None),
    ("batch_create_nodes", [("input_nodes", BATCH, False)], "Failed to begin: Transaction already in progress"),
    ("add_edge", [("src", NODE, False), ("etype", U32, False), ("dst", NODE, False)], "Failed to add edge: " + NO_TX),
    ("add_edge_by_name", [("src", NODE, False), ("etype_name", STR, False), ("dst", NODE, False)],
     "Failed to add edge: " + NO_TX),
    ("delete_edge", [("src", NODE, False), ("etype", U32, False), ("dst", NODE, False)],
     "Failed to delete edge: " + NO_TX),
    ("edge_exists", [("src", NODE, False), ("etype", U32, False), ("dst", NODE, False)], None),
    ("get_out_edges", [("node_id", NODE, False)], None),
    ("get_in_edges", [("node_id", NODE, False)], None),
    ("get_out_degree", [("node_id", NODE, False)], None),
    ("get_in_degree", [("node_id", NODE, False)], None),
    ("count_edges", None, None),
    ("count_edges_by_type", [("etype", U32, False)], None),
    ("list_edges", [("etype", U32, True)], None),
    ("set_node_prop", [("node_id", NODE, False), ("key_id", U32, False), ("value", VALUE, False)],
     "Failed to set property: " + NO_TX),
    ("set_node_prop_by_name", [("node_id", NODE, False), ("key_name", STR, False), ("value", VALUE, False)],
     "Failed to set property: " + NO_TX),
    ("get_node_prop", [("node_id", NODE, False), ("key_id", U32, False)], None),
    ("delete_node_prop", [("node_id", NODE, False), ("key_id", U32, False)], "Failed to delete property: " + NO_TX),
    ("get_node_props", [("node_id", NODE, False)], None),
    ("set_edge_prop", [("src", NODE, False), ("etype", U32, False), ("dst", NODE, False), ("key_id", U32, False),
                       ("value", VALUE, False)], "Failed to set edge property: " + NO_TX),
    ("set_edge_prop_by_name", [("src", NODE, False), ("etype", U32, False), ("dst", NODE, False),
                               ("key_name", STR, False), ("value", VALUE, False)],
     "Failed to set edge property: " + NO_TX),
    ("get_edge_prop", [("src", NODE, False), ("etype", U32, False), ("dst", NODE, False), ("key_id", U32, False)],
     None),
    ("delete_edge_prop", [("src", NODE, False), ("etype", U32, False), ("dst", NODE, False),
                          ("key_id", U32, False)], "Failed to delete edge property: " + NO_TX),
    ("get_edge_props", [("src", NODE, False), ("etype", U32, False), ("dst", NODE, False)], None),
    ("get_node_prop_string", [("node_id", NODE, False), ("key_id", U32, False)], None),
    ("get_node_prop_int", [("node_id", NODE, False), ("key_id", U32, False)], None),
    ("get_node_prop_float", [("node_id", NODE, False), ("key_id", U32, False)], None),
    ("get_node_prop_bool", [("node_id", NODE, False), ("key_id", U32, False)], None),
    ("get_or_create_label", [("name", STR, False)], None),
    ("get_label_id", [("name", STR, False)], None),
    ("get_label_name", [("id", U32, False)], None),
    ("get_or_create_etype", [("name", STR, False)], None),
    ("get_etype_id", [("name", STR, False)], None),
    ("get_etype_name", [("id", U32, False)], None),
    ("get_or_create_propkey", [("name", STR, False)], None),
    ("get_propkey_id", [("name", STR, False)], None),
    ("get_propkey_name", [("id", U32, False)], None),
    ("define_label", [("name", STR, False)], "Failed to define label: " + NO_TX),
    ("add_node_label", [("node_id", NODE, False), ("label_id", U32, False)], "Failed to add label: " + NO_TX),
    ("add_node_label_by_name", [("node_id", NODE, False), ("label_name", STR, False)],
     "Failed to add label: " + NO_TX),
    ("remove_node_label", [("node_id", NODE, False), ("label_id", U32, False)], "Failed to remove label: " + NO_TX),
    ("node_has_label", [("node_id", NODE, False), ("label_id", U32, False)], None),
    ("get_node_labels", [("node_id", NODE, False)], None),
    ("set_node_vector", [("node_id", NODE, False), ("prop_key_id", U32, False), ("vector", VEC, False)],
     "Failed to set vector: " + NO_TX),
    ("get_node_vector", [("node_id", NODE, False), ("prop_key_id", U32, False)], None),
    ("delete_node_vector", [("node_id", NODE, False), ("prop_key_id", U32, False)],
     "Failed to delete vector: " + NO_TX),
    ("has_node_vector", [("node_id", NODE, False), ("prop_key_id", U32, False)], None),
    ("traverse_out", [("node_id", NODE, False), ("etype", U32, True)], None),
    ("traverse_out_with_keys", [("node_id", NODE, False), ("etype", U32, True)], None),
    ("traverse_out_count", [("node_id", NODE, False), ("etype", U32, True)], None),
    ("traverse_in", [("node_id", NODE, False), ("etype", U32, True)], None),
    ("traverse_in_with_keys", [("node_id", NODE, False), ("etype", U32, True)], None),
    ("traverse_in_count", [("node_id", NODE, False), ("etype", U32, True)], None),
    ("traverse_multi", [("start_ids", IDS, False), ("steps", STEPS, False)], None),
    ("traverse_multi_count", [("start_ids", IDS, False), ("steps", STEPS, False)], None),
    ("traverse", [("node_id", NODE, False), ("max_depth", U32, False), ("etype", U32, True),
                  ("min_depth", U32, True), ("direction", STR, True), ("unique", BOOL, True)], None),
    ("find_path_bfs", [("source", NODE, False), ("target", NODE, False), ("etype", U32, True),
                       ("max_depth", U32, True), ("direction", STR, True)], None),
    ("find_path_dijkstra", [("source", NODE, False), ("target", NODE, False), ("etype", U32, True),
                            ("max_depth", U32, True), ("direction", STR, True)], None),
    ("has_path", [("source", NODE, False), ("target", NODE, False), ("etype", U32, True),
                  ("max_depth", U32, True), ("direction", STR, True)], None),
    ("reachable_nodes", [("source", NODE, False), ("max_depth", U32, False), ("etype", U32, True)], None),
    ("checkpoint", None, None),
    ("background_checkpoint", None, None),
    ("should_checkpoint", [("threshold", FLOAT, "0.5")], None),
    ("optimize", [("options", SFO, True)], None),
    ("vacuum", [("shrink_wal", BOOL, "True"), ("min_wal_size", U64, True)], None),
    ("stats", None, None),
    ("check", None, None),
    ("cache_is_enabled", None, None),
    ("cache_invalidate_node", [("node_id", NODE, False)], None),
    ("cache_invalidate_edge", [("src", NODE, False), ("etype", U32, False), ("dst", NODE, False)], None),
    ("cache_invalidate_key", [("key", STR, False)], None),
    ("cache_clear", None, None),
    ("cache_clear_query", None, None),
    ("cache_clear_key", None, None),
    ("cache_clear_property", None, None),
    ("cache_clear_traversal", None, None),
    ("cache_stats", None, None),
    ("cache_reset_stats", None, None),
    ("stream_nodes", [("options", STREAM, True)], None),
    ("stream_nodes_with_props", [("options", STREAM, True)], None),
    ("stream_edges", [("options", STREAM, True)], None),
    ("stream_edges_with_props", [("options", STREAM, True)], None),
    ("get_nodes_page", [("options", PAGE, True)], None),
    ("get_edges_page", [("options", PAGE, True)], None),
    ("export_to_json", [("path", STR, False), ("options", EXPORT, True)], None),
    ("export_to_jsonl", [("path", STR, False), ("options", EXPORT, True)], None),
    ("import_from_json", [("path", STR, False), ("options", IMPORT, True)], None),
]
ATTRIBUTES = ["is_open", "path", "read_only"]
WITH_ARGS = [m for m in MEMBERS if m[1] is not None]
NO_ARGS = [m for m in MEMBERS if m[1] is None]
ids = lambda rows: [r[0] for r in rows]  # noqa: E731


def valid_arg(kind):
    if kind == VALUE:
        return pv(1)
    if kind in CLASSES:
        return getattr(tovik, kind)()
    return VALID[kind]


def valid_args(params):
    return [valid_arg(kind) for _, kind, _ in params]


def shown(param):
    name, _, default = param
    if default is False:
        return name
    return name + "=" + ("None" if default is True else default)


def required(params):
    return [p for p in params if not p[2]]


@pytest.fixture
def closed(db_path):
    d = tovik.Database(db_path)
    d.close()
    return d


def test_class_docstring_and_signature():
    assert tovik.Database.__text_signature__ == "(path, options=None)"
    doc = tovik.Database.__doc__
    assert doc.startswith("Graph database handle (single-file or multi-file).")
    assert "Thread Safety and Concurrent Access" in doc
    assert tovik.Database.__module__ == "builtins"
    assert tovik.open_database.__text_signature__ == "(path, options=None)"


@pytest.mark.parametrize("name,params,_fail", MEMBERS, ids=ids(MEMBERS))
def test_docstring_is_the_text_signature(name, params, _fail):
    method = getattr(tovik.Database, name)
    assert method.__text_signature__ == "(" + ", ".join(["$self"] + [shown(p) for p in params or []]) + ")"
    assert method.__doc__ is None  # nothing after the signature


def test_method_table_order():
    assert len(MEMBERS) + len(ATTRIBUTES) == 104
    wanted = ids(MEMBERS)
    present = [n for n in tovik.Database.__dict__ if n in wanted]
    assert present == wanted
    # Nothing public beyond the table.
    public = {n for n in tovik.Database.__dict__ if not n.startswith("_")}
    assert public == {n for n in wanted + ATTRIBUTES if not n.startswith("_")}
    for attr in ATTRIBUTES:
        descriptor = tovik.Database.__dict__[attr]
        assert descriptor.__doc__ is None


@pytest.mark.parametrize("attr", ATTRIBUTES)
def test_attributes_are_read_only(db, attr):
    with pytest.raises(AttributeError):
        setattr(db, attr, 1)


def test_undeclared_attribute_and_subclassing_refused(db):
    with pytest.raises(AttributeError):
        db.anything = 1
    with pytest.raises(TypeError):
        type("Sub", (tovik.Database,), {})


@pytest.mark.parametrize("name,params,_fail", NO_ARGS, ids=ids(NO_ARGS))
def test_members_without_arguments_refuse_one(db, name, params, _fail):
    with pytest.raises(TypeError):
        getattr(db, name)(1)


@pytest.mark.parametrize("name,params,_fail", WITH_ARGS, ids=ids(WITH_ARGS))
def test_argument_matching_texts(closed, name, params, _fail):
    full = f"Database.{name}()"
    method = getattr(closed, name)
    args = valid_args(params)
    n_req = len(required(params))

    with pytest.raises(TypeError) as e:
        method(*args, None)
    takes = f"{n_req}" if n_req == len(params) else f"from {n_req} to {len(params)}"
    verb = "was" if len(params) + 1 == 1 else "were"
    assert str(e.value) == f"{full} takes {takes} positional arguments but {len(params) + 1} {verb} given"

    with pytest.raises(TypeError) as e:
        method(*args, bogus=1)
    assert str(e.value) == f"{full} got an unexpected keyword argument 'bogus'"

    with pytest.raises(TypeError) as e:
        method(*args, **{params[0][0]: args[0]})
    assert str(e.value) == f"{full} got multiple values for argument '{params[0][0]}'"

    if n_req:
        names = [f"'{p}'" for p, _, _ in required(params)]
        if len(names) == 1:
            listed = names[0]
        elif len(names) == 2:
            listed = " and ".join(names)
        else:
            listed = ", ".join(names[:-1]) + ", and " + names[-1]
        word = "argument" if n_req == 1 else "arguments"
        with pytest.raises(TypeError) as e:
            method()
        assert str(e.value) == f"{full} missing {n_req} required positional {word}: {listed}"


@pytest.mark.parametrize("name,params,_fail", WITH_ARGS, ids=ids(WITH_ARGS))
def test_argument_conversion_comes_before_the_closed_test(closed, name, params, _fail):
    """Every convertible parameter, given a wrong type, names itself even on a closed database."""
    method = getattr(closed, name)
    for i, (pname, kind, _) in enumerate(params):
        if kind == ANY:
            continue
        args = valid_args(params)
        args[i], text = WRONG[kind]
        with pytest.raises(TypeError) as e:
            method(*args)
        assert type(e.value) is TypeError
        assert str(e.value) == f"argument '{pname}': {text}"


@pytest.mark.parametrize("name,params,_fail", WITH_ARGS, ids=ids(WITH_ARGS))
def test_integer_ranges(closed, name, params, _fail):
    method = getattr(closed, name)
    for i, (pname, kind, _) in enumerate(params):
        if kind == U32:
            for bad in (-1, 2**32):
                args = valid_args(params)
                args[i] = bad
                with pytest.raises(OverflowError) as e:
                    method(*args)
                assert str(e.value) == "out of range integral type conversion attempted"
            args = valid_args(params)
            args[i] = 2**32 - 1
            with pytest.raises(RuntimeError, match="^Database is closed$"):
                method(*args)
        elif kind == NODE:
            args = valid_args(params)
            args[i] = 2**63
            with pytest.raises(OverflowError):
                method(*args)
            args[i] = -1  # the id with all 64 bits set: accepted
            with pytest.raises(RuntimeError, match="^Database is closed$"):
                method(*args)
        elif kind == U64:
            for bad in (-1, 2**64):
                args = valid_args(params)
                args[i] = bad
                with pytest.raises(OverflowError):
                    method(*args)
            args = valid_args(params)
            args[i] = 2**64 - 1
            with pytest.raises(RuntimeError, match="^Database is closed$"):
                method(*args)


@pytest.mark.parametrize("name,params,_fail", MEMBERS, ids=ids(MEMBERS))
def test_closed_database(closed, name, params, _fail):
    method = getattr(closed, name)
    if name == "close":
        assert method() is None
    elif name == "__enter__":
        assert method() is closed
    elif name == "__exit__":
        assert method(None, None, None) is False
    else:
        kwargs = dict(zip([p for p, _, _ in params or []], valid_args(params or [])))
        with pytest.raises(RuntimeError) as e:
            method(**kwargs)  # every parameter by keyword
        assert str(e.value) == "Database is closed"


def test_closed_attributes(closed):
    assert closed.is_open is False
    for attr in ("path", "read_only"):
        with pytest.raises(RuntimeError, match="^Database is closed$"):
            getattr(closed, attr)


FAILING = [m for m in MEMBERS if m[2] is not None]


@pytest.mark.parametrize("name,params,fail", FAILING, ids=ids(FAILING))
def test_error_prefix(ldb, layout, name, params, fail):
    # A second begin; a single file's batch beside an open transaction, a directory's batch without
    # one; every other member without a transaction. A directory's refusals carry no prefix.
    if name == "begin" or (name == "batch_create_nodes" and BATCH_OWN_TRANSACTION[layout]):
        ldb.begin()
    with pytest.raises(RuntimeError) as e:
        getattr(ldb, name)(*valid_args(params or []))
    if SLOT_REFUSALS_BARE[layout]:
        fail = already_active(layout) if name == "begin" else NO_TX
    assert str(e.value) == fail
    assert type(e.value) is RuntimeError


def test_conversions(db):
    """The individual conversion rules of the argument kinds."""
    with pytest.raises(TypeError) as e:
        db.create_node(5)
    assert str(e.value) == "argument 'key': 'int' object cannot be converted to 'PyString'"
    assert db.node_exists(-1) is False
    with pytest.raises(OverflowError):
        db.node_exists(2**63)
    assert db.get_label_name(True) is None  # bool is an int: id 1
    with pytest.raises(TypeError):
        db.begin(read_only=1)
    assert isinstance(db.begin(read_only=None), int)  # None: a read-write begin
    db.create_node()  # read-write: creating works
    db.rollback()
    with pytest.raises(TypeError) as e:
        db.set_node_vector(1, 1, 5)
    assert str(e.value) == "argument 'vector': 'int' object cannot be converted to 'Sequence'"
    with pytest.raises(TypeError) as e:
        db.set_node_vector(1, 1, [1.0, "x"])
    assert str(e.value).startswith("argument 'vector': ")
    with pytest.raises(TypeError) as e:
        db.batch_create_nodes(5)
    assert str(e.value) == "argument 'input_nodes': 'int' object cannot be converted to 'Sequence'"
    # A subclass of str is a str.
    class Name(str):
        pass
    assert db.get_or_create_label(Name("x")) == db.get_or_create_label("x")
    # A lone surrogate cannot become UTF-8: the interpreter's encoding error, unwrapped.
    with pytest.raises(UnicodeEncodeError):
        db.get_label_id("\ud800")


def test_exit_accepts_any_objects_by_keyword(db_path):
    d = tovik.Database(db_path)
    assert d.__exit__(_exc_type=1, _exc_value="x", _traceback=[]) is False
    assert d.is_open is False


def test_composite_arguments_before_the_closed_test(closed):
    """Sequences refuse a str; the steps are checked item by item; a negative batch size or page
    limit is refused ahead of the closed test; None is no value for a non-None default."""
    for method in (closed.traverse_multi, closed.traverse_multi_count):
        for args, cls, text in [
            (("ab", []), TypeError, "argument 'start_ids': "),
            (([1], "ab"), TypeError, "argument 'steps': "),
            (([1], [["out", None]]), TypeError, "argument 'steps': 'list' object cannot be converted to 'PyTuple'"),
            (([1], [("out", None, 1)]), ValueError, "expected tuple of length 2, but got tuple of length 3"),
            (([1], [(1, None)]), TypeError, "argument 'steps': "),
            (([1], [("out", -1)]), OverflowError, ""),
            (([1, "x"], []), TypeError, "argument 'start_ids': "),
        ]:
            with pytest.raises(cls) as e:
                method(*args)
            assert type(e.value) is cls
            assert str(e.value).startswith(text)
        with pytest.raises(RuntimeError, match="^Database is closed$"):
            method([1, -1], [("in", None), ("both", 2**32 - 1)])
    for name in ("stream_nodes", "stream_nodes_with_props", "stream_edges", "stream_edges_with_props"):
        with pytest.raises(RuntimeError) as e:
            getattr(closed, name)(tovik.StreamOptions(batch_size=-1))
        assert str(e.value) == "batch_size must be non-negative"
    for name in ("get_nodes_page", "get_edges_page"):
        with pytest.raises(RuntimeError) as e:
            getattr(closed, name)(tovik.PaginationOptions(limit=-1))
        assert str(e.value) == "limit must be non-negative"
    for call in (lambda: closed.should_checkpoint(None), lambda: closed.vacuum(None)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        closed.should_checkpoint(1)  # an int is a float


def read_only_layout(tmp_path, layout):
    d = open_layout(tmp_path, layout)
    d.begin()
    d.create_node("a")
    d.commit()
    d.close()
    return open_layout(tmp_path, layout, read_only=True)


def begun(tmp_path, layout):
    d = open_layout(tmp_path, layout)
    d.begin()
    return d


def not_json(tmp_path):
    path = tmp_path / "bad.json"
    path.write_text("this is not json")
    return str(path)


MISSING = "missing/out.json"
BOGUS_COMPRESSION = lambda: tovik.SingleFileOptimizeOptions(  # noqa: E731
    compression=tovik.CompressionOptions(enabled=True, compression_type="Bogus"))

# name, layout, database, arguments (given tmp_path), expected text, whole text (else a prefix).
# The ring's members have nothing to refuse on a directory, nor its optimise options to read.
FAILURES = [
    (name, layout, begun, lambda t: (), prefix + "Transaction already in progress", True)
    for name, prefix in (("checkpoint", "Failed to checkpoint: "),
                         ("background_checkpoint", "Failed to background checkpoint: "),
                         ("vacuum", "Failed to vacuum: "))
    for layout in layouts_where(HAS_WAL_RING)
] + [
    ("vacuum", layout, read_only_layout, lambda t: (), "Failed to vacuum: Database is read-only", True)
    for layout in layouts_where(HAS_WAL_RING)
] + [
    ("optimize", layout, read_only_layout, lambda t: (), "Failed to optimize: Database is read-only", True)
    for layout in LAYOUTS
] + [
    ("optimize", layout, open_layout, lambda t: (BOGUS_COMPRESSION(),), "Unknown compression_type: Bogus", True)
    for layout in layouts_where(OPTIMIZE_READS_OPTIONS)
] + [
    (name, layout, open_layout, lambda t: (tovik.StreamOptions(batch_size=-1),),
     "batch_size must be non-negative", True)
    for name in ("stream_nodes", "stream_nodes_with_props", "stream_edges", "stream_edges_with_props")
    for layout in LAYOUTS
] + [
    (name, layout, open_layout, lambda t: (tovik.PaginationOptions(limit=-1),), "limit must be non-negative", True)
    for name in ("get_nodes_page", "get_edges_page")
    for layout in LAYOUTS
] + [
    (name, layout, open_layout, lambda t: (str(t / MISSING),), "IO error: ", False)
    for name in ("export_to_json", "export_to_jsonl", "import_from_json")
    for layout in LAYOUTS
] + [
    ("import_from_json", layout, open_layout, lambda t: (not_json(t),), "Serialization error: ", False)
    for layout in LAYOUTS
]


@pytest.mark.parametrize("name,layout,make,args,text,whole", FAILURES,
                         ids=[f"{r[0]}-{r[1]}-{i}" for i, r in enumerate(FAILURES)])
def test_failing_calls_of_the_later_members(tmp_path, name, layout, make, args, text, whole):
    d = make(tmp_path, layout)
    try:
        with pytest.raises(RuntimeError) as e:
            getattr(d, name)(*args(tmp_path))
        assert type(e.value) is RuntimeError
        if whole:
            assert str(e.value) == text
        else:
            assert str(e.value).startswith(text) and len(str(e.value)) > len(text)
        assert not os.path.exists(tmp_path / MISSING)
    finally:
        d.close()


CLASS_NAMES = [
    "Database", "OpenOptions", "SyncMode", "CompressionOptions", "SingleFileOptimizeOptions", "VacuumOptions",
    "ExportOptions", "ImportOptions", "StreamOptions", "PaginationOptions", "BackupOptions", "RestoreOptions",
    "OfflineBackupOptions", "DbStats", "CheckResult", "CacheStats", "CacheLayerMetrics", "CacheMetrics",
    "DataMetrics", "MvccMetrics", "MvccStats", "MemoryMetrics", "DatabaseMetrics", "HealthCheckEntry",
    "HealthCheckResult", "PropValue", "Edge", "FullEdge", "NodeProp", "NodeWithProps", "EdgeWithProps", "NodePage",
    "EdgePage", "ExportResult", "ImportResult", "BackupResult", "TraversalResult", "PathResult", "PathEdge",
    "IvfIndex", "IvfPqIndex", "IvfConfig", "PqConfig", "SearchOptions", "SearchResult", "IvfStats",
]
FUNCTION_NAMES = ["open_database", "collect_metrics", "health_check", "create_backup", "restore_backup",
                  "get_backup_info", "create_offline_backup", "version", "brute_force_search"]


def test_module_all_is_every_class_then_every_function():
    import _tovik

    assert len(CLASS_NAMES) == 46 and len(FUNCTION_NAMES) == 9
    assert _tovik.__all__ == CLASS_NAMES + FUNCTION_NAMES
    for name in CLASS_NAMES:
        assert isinstance(getattr(_tovik, name), type)
    for name in FUNCTION_NAMES:
        assert callable(getattr(_tovik, name)) and not isinstance(getattr(_tovik, name), type)
    for hidden in ("NodePageIterator", "BruteForceResult"):
        assert not hasattr(_tovik, hidden)
        assert hidden not in _tovik.__all__
