"""The Database member table: signatures, argument matching and conversion, the closed test and
the error prefix of every member, checked row by row from one table."""

import pytest

import tovik
from db_helpers import db, db_path, pv  # noqa: F401  (fixtures)

# Parameter kinds: node id (signed 64-bit), 32-bit id, str, PropValue, a sequence of floats, the
# batch list, bool, any object.
NODE, U32, STR, VALUE, VEC, BATCH, BOOL, ANY = "node", "u32", "str", "value", "vec", "batch", "bool", "any"

VALID = {NODE: 1, U32: 1, STR: "a", VEC: [1.0, 2.0], BATCH: [], BOOL: False, ANY: None}

# (wrong value, message after "argument '<name>': ") for the argument-conversion rows.
WRONG = {
    NODE: ("x", "'str' object cannot be interpreted as an integer"),
    U32: ("x", "'str' object cannot be interpreted as an integer"),
    STR: (5, "'int' object cannot be converted to 'PyString'"),
    VALUE: (5, "'int' object cannot be converted to 'PropValue'"),
    VEC: ("ab", "Can't extract `str` to `Vec`"),
    BATCH: ("ab", "Can't extract `str` to `Vec`"),
    BOOL: (1, "'int' object cannot be converted to 'PyBool'"),
}

NO_TX = "No active transaction"

# name, parameters [(name, kind, optional)], error text of a failing call on a fresh database
# (None: the member has no failing call of its own besides the frame's).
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
]
ATTRIBUTES = ["is_open", "path", "read_only"]
WITH_ARGS = [m for m in MEMBERS if m[1] is not None]
NO_ARGS = [m for m in MEMBERS if m[1] is None]
ids = lambda rows: [r[0] for r in rows]  # noqa: E731


def valid_args(params):
    return [pv(1) if kind == VALUE else VALID[kind] for _, kind, _ in params]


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
    shown = ["$self"] + [p + ("=None" if opt else "") for p, _, opt in (params or [])]
    assert method.__text_signature__ == "(" + ", ".join(shown) + ")"
    assert method.__doc__ is None  # nothing after the signature


def test_method_table_order():
    wanted = ids(MEMBERS)
    present = [n for n in tovik.Database.__dict__ if n in wanted]
    assert present == wanted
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
def test_error_prefix(db, name, params, fail):
    if name in ("begin", "batch_create_nodes"):
        db.begin()
    with pytest.raises(RuntimeError) as e:
        getattr(db, name)(*valid_args(params or []))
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
