"""What every class of the module has in common: type identity, documentation, construction,
attribute access, argument matching and conversion errors."""

import weakref

import pytest

import _tovik as t

record = getattr(t, "_record", None)
needs_factory = pytest.mark.skipif(record is None, reason="needs a test build (record factory)")

# name, docstring, text signature (None: no constructor), how to get an object
CLASSES = [
    ("OpenOptions", "Options for opening a database",
     "(read_only=None, create_if_missing=None, lock_file=None, require_locking=None, mvcc=None, "
     "mvcc_gc_interval_ms=None, mvcc_retention_ms=None, mvcc_max_chain_depth=None, page_size=None, "
     "wal_size=None, auto_checkpoint=None, checkpoint_threshold=None, background_checkpoint=None, "
     "cache_snapshot=None, cache_enabled=None, cache_max_node_props=None, cache_max_edge_props=None, "
     "cache_max_traversal_entries=None, cache_max_query_entries=None, cache_query_ttl_ms=None, sync_mode=None)",
     lambda: t.OpenOptions()),
    ("SyncMode",
     "Synchronization mode for WAL writes\n\nControls the durability vs performance trade-off for commits.\n"
     "- \"full\": Fsync on every commit (durable to OS, slowest)\n"
     "- \"normal\": Fsync only on checkpoint (~1000x faster, safe from app crash)\n"
     "- \"off\": No fsync (fastest, data may be lost on any crash)",
     None, lambda: t.SyncMode.full()),
    ("CompressionOptions", "Compression options for database optimization",
     "(enabled=None, compression_type=None, min_size=None, level=None)", lambda: t.CompressionOptions()),
    ("SingleFileOptimizeOptions", "Options for optimizing a single-file database", "(compression=None)",
     lambda: t.SingleFileOptimizeOptions()),
    ("VacuumOptions", "Options for vacuuming a single-file database", "(shrink_wal=None, min_wal_size=None)",
     lambda: t.VacuumOptions()),
    ("ExportOptions", "Options for exporting a database",
     "(include_nodes=None, include_edges=None, include_schema=None, pretty=None)", lambda: t.ExportOptions()),
    ("ImportOptions", "Options for importing into a database", "(skip_existing=None, batch_size=None)",
     lambda: t.ImportOptions()),
    ("StreamOptions", "Options for streaming node/edge batches", "(batch_size=None)", lambda: t.StreamOptions()),
    ("PaginationOptions", "Options for cursor-based pagination", "(limit=None, cursor=None)",
     lambda: t.PaginationOptions()),
    ("BackupOptions", "Options for creating a backup", "(checkpoint=None, overwrite=None)",
     lambda: t.BackupOptions()),
    ("RestoreOptions", "Options for restoring a backup", "(overwrite=None)", lambda: t.RestoreOptions()),
    ("OfflineBackupOptions", "Options for offline backup", "(overwrite=None)", lambda: t.OfflineBackupOptions()),
    ("DbStats", "Database statistics", None, lambda: record("DbStats")),
    ("CheckResult", "Database integrity check result", None, lambda: record("CheckResult")),
    ("CacheStats", "Cache statistics", None, lambda: record("CacheStats")),
    ("CacheLayerMetrics", "Cache layer metrics (single layer - property, traversal, or query)", None,
     lambda: record("CacheLayerMetrics")),
    ("CacheMetrics", "Cache metrics (all cache layers)", None, lambda: record("CacheMetrics")),
    ("DataMetrics", "Data metrics (node/edge counts)", None, lambda: record("DataMetrics")),
    ("MvccMetrics", "MVCC metrics", None, lambda: record("MvccMetrics")),
    ("MvccStats", "MVCC stats (from stats())", None, lambda: record("MvccStats")),
    ("MemoryMetrics", "Memory metrics", None, lambda: record("MemoryMetrics")),
    ("DatabaseMetrics", "Database metrics (complete snapshot)", None, lambda: record("DatabaseMetrics")),
    ("HealthCheckEntry", "Health check entry", None, lambda: record("HealthCheckEntry")),
    ("HealthCheckResult", "Health check result", None, lambda: record("HealthCheckResult")),
    ("PropValue", "Property value wrapper for Python", None, lambda: t.PropValue.null()),
    ("Edge", "Edge representation (neighbor style - used for traversal results)", "(etype, node_id)",
     lambda: t.Edge(1, 2)),
    ("FullEdge", "Full edge representation (src, etype, dst)", "(src, etype, dst)", lambda: t.FullEdge(1, 2, 3)),
    ("NodeProp", "Node property key-value pair", "(key_id, value)", lambda: t.NodeProp(1, t.PropValue.int(1))),
    ("NodeWithProps", "Node entry with properties (used in streaming)", "(id, key=None, props=...)",
     lambda: t.NodeWithProps(1)),
    ("EdgeWithProps", "Edge entry with properties (used in streaming)", "(src, etype, dst, props)",
     lambda: t.EdgeWithProps(1, 2, 3, [])),
    ("NodePage", "Page of node IDs (cursor-based pagination)",
     "(items, next_cursor=None, has_more=False, total=None)", lambda: t.NodePage([1])),
    ("EdgePage", "Page of edges (cursor-based pagination)",
     "(items, next_cursor=None, has_more=False, total=None)", lambda: t.EdgePage([])),
    ("ExportResult", "Export result information", "(node_count, edge_count)", lambda: t.ExportResult(1, 2)),
    ("ImportResult", "Import result information", "(node_count, edge_count, skipped)",
     lambda: t.ImportResult(1, 2, 3)),
    ("BackupResult", "Backup result information", None, lambda: record("BackupResult")),
    ("TraversalResult", "A single result from a traversal", None, lambda: record("TraversalResult")),
    ("PathResult", "Result of a pathfinding query", None, lambda: record("PathResult")),
    ("PathEdge", "An edge in a path result", None, lambda: record("PathEdge")),
]
ITERATOR = ("NodePageIterator", "Iterator for NodePage", None, lambda: iter(t.NodePage([1])))
ALL = CLASSES + [ITERATOR]
OPTION_CLASSES = [c[0] for c in CLASSES[:12] if c[0] != "SyncMode"]

# The registration order of every class of the module (later steps add the ones not built yet).
REGISTRATION_ORDER = [
    "Database", "OpenOptions", "SyncMode", "CompressionOptions", "SingleFileOptimizeOptions", "VacuumOptions",
    "ExportOptions", "ImportOptions", "StreamOptions", "PaginationOptions", "BackupOptions", "RestoreOptions",
    "OfflineBackupOptions", "DbStats", "CheckResult", "CacheStats", "CacheLayerMetrics", "CacheMetrics",
    "DataMetrics", "MvccMetrics", "MvccStats", "MemoryMetrics", "DatabaseMetrics", "HealthCheckEntry",
    "HealthCheckResult", "PropValue", "Edge", "FullEdge", "NodeProp", "NodeWithProps", "EdgeWithProps",
    "NodePage", "EdgePage", "ExportResult", "ImportResult", "BackupResult", "TraversalResult", "PathResult",
    "PathEdge", "IvfIndex", "IvfPqIndex", "IvfConfig", "PqConfig", "SearchOptions", "SearchResult", "IvfStats",
]


def klass(name):
    return getattr(t, name) if name != "NodePageIterator" else type(iter(t.NodePage([])))


def obj_of(entry):
    if entry[3].__code__.co_names and "record" in entry[3].__code__.co_names and record is None:
        pytest.skip("needs a test build (record factory)")
    return entry[3]()


@pytest.mark.parametrize("entry", ALL, ids=[c[0] for c in ALL])
def test_type_identity_and_documentation(entry):
    name, doc, sig, _ = entry
    cls = klass(name)
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == "builtins"
    assert cls.__doc__ == doc
    assert cls.__text_signature__ == sig


@pytest.mark.parametrize("entry", ALL, ids=[c[0] for c in ALL])
def test_cannot_be_subclassed(entry):
    with pytest.raises(TypeError):
        type("Sub", (klass(entry[0]),), {})


@pytest.mark.parametrize("entry", ALL, ids=[c[0] for c in ALL])
def test_objects_take_no_undeclared_attributes_and_no_weak_references(entry):
    obj = obj_of(entry)
    assert type(obj).__name__ == entry[0]
    with pytest.raises(AttributeError):
        obj.undeclared = 1
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(obj)


@pytest.mark.parametrize("entry", [c for c in ALL if c[2] is None], ids=[c[0] for c in ALL if c[2] is None])
def test_classes_without_constructor_refuse_calls(entry):
    cls = klass(entry[0])
    for args, kwargs in [((), {}), ((1,), {}), ((), {"x": 1})]:
        with pytest.raises(TypeError) as e:
            cls(*args, **kwargs)
        assert str(e.value) == "No constructor defined for " + entry[0]


def test_registration_follows_the_order_table():
    classes = [n for n in t.__all__ if n in REGISTRATION_ORDER]
    assert classes == [n for n in REGISTRATION_ORDER if n in classes]
    assert t.__all__[: len(classes)] == classes
    for name, *_ in CLASSES:
        assert name in classes
        assert getattr(t, name) is klass(name)
    assert "NodePageIterator" not in t.__all__
    assert not hasattr(t, "NodePageIterator")


@needs_factory
@pytest.mark.parametrize("entry", [c for c in CLASSES if c[0] not in OPTION_CLASSES],
                         ids=[c[0] for c in CLASSES if c[0] not in OPTION_CLASSES])
def test_attributes_of_other_classes_are_read_only(entry):
    obj = obj_of(entry)
    attrs = [a for a, v in vars(type(obj)).items() if type(v).__name__ == "getset_descriptor"]
    assert attrs or entry[0] == "SyncMode"
    for a in attrs:
        with pytest.raises(AttributeError):
            setattr(obj, a, getattr(obj, a))
        with pytest.raises(AttributeError):
            delattr(obj, a)


# ---- argument matching texts, for constructors and for a method with arguments ----------------

MATCHING = [
    (lambda: t.BackupOptions(1, 2, 3),
     "BackupOptions.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda: t.RestoreOptions(True, False),
     "RestoreOptions.__new__() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: t.FullEdge(1, 2, 3, 4), "FullEdge.__new__() takes 3 positional arguments but 4 were given"),
    (lambda: t.NodeWithProps(1, None, [], 4),
     "NodeWithProps.__new__() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: t.BackupOptions(foo=1), "BackupOptions.__new__() got an unexpected keyword argument 'foo'"),
    (lambda: t.BackupOptions(True, checkpoint=False),
     "BackupOptions.__new__() got multiple values for argument 'checkpoint'"),
    (lambda: t.ExportResult(1), "ExportResult.__new__() missing 1 required positional argument: 'edge_count'"),
    (lambda: t.FullEdge(1),
     "FullEdge.__new__() missing 2 required positional arguments: 'etype' and 'dst'"),
    (lambda: t.ImportResult(),
     "ImportResult.__new__() missing 3 required positional arguments: 'node_count', 'edge_count', and 'skipped'"),
    (lambda: t.EdgeWithProps(),
     "EdgeWithProps.__new__() missing 4 required positional arguments: 'src', 'etype', 'dst', and 'props'"),
    (lambda: t.EdgeWithProps(dst=1),
     "EdgeWithProps.__new__() missing 3 required positional arguments: 'src', 'etype', and 'props'"),
    (lambda: t.PropValue.int(), "PropValue.int() missing 1 required positional argument: 'value'"),
    (lambda: t.PropValue.int(1, 2), "PropValue.int() takes 1 positional arguments but 2 were given"),
    (lambda: t.PropValue.int(1, value=2), "PropValue.int() got multiple values for argument 'value'"),
    (lambda: t.PropValue.string(text="a"), "PropValue.string() got an unexpected keyword argument 'text'"),
    (lambda: t.OpenOptions.__new__(t.OpenOptions, 1, read_only=True),
     "OpenOptions.__new__() got multiple values for argument 'read_only'"),
]


@pytest.mark.parametrize("call,text", MATCHING, ids=range(len(MATCHING)))
def test_argument_matching_texts(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert type(e.value) is TypeError
    assert str(e.value) == text


def test_arguments_by_position_keyword_or_mixed_and_through_new():
    assert repr(t.FullEdge(dst=3, src=1, etype=2)) == "FullEdge(src=1, etype=2, dst=3)"
    assert repr(t.FullEdge(1, dst=3, etype=2)) == "FullEdge(src=1, etype=2, dst=3)"
    assert repr(t.FullEdge.__new__(t.FullEdge, 1, 2, dst=3)) == "FullEdge(src=1, etype=2, dst=3)"
    assert t.PropValue.int(value=4).int_value == 4
    assert t.OpenOptions(True).read_only is True
    o = t.OpenOptions(True, False)
    assert (o.read_only, o.create_if_missing) == (True, False)
    assert t.ExportResult(edge_count=2, node_count=1).edge_count == 2


class MyTypeError(TypeError):
    pass


class IndexRaises:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


def chained_type_error():
    try:
        raise ValueError("root")
    except ValueError as root:
        err = TypeError("inner")
        err.__cause__ = root
        return err


# call, exception class, exact text
CONVERSION = [
    (lambda: t.BackupOptions(checkpoint=1), TypeError,
     "argument 'checkpoint': 'int' object cannot be converted to 'PyBool'"),
    (lambda: t.BackupOptions(overwrite="yes"), TypeError,
     "argument 'overwrite': 'str' object cannot be converted to 'PyBool'"),
    (lambda: t.OpenOptions(read_only=0), TypeError,
     "argument 'read_only': 'int' object cannot be converted to 'PyBool'"),
    (lambda: t.NodePage([], has_more=None), TypeError,
     "argument 'has_more': 'NoneType' object cannot be converted to 'PyBool'"),
    (lambda: t.OpenOptions(page_size=-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: t.OpenOptions(wal_size=4294967296), OverflowError, "out of range integral type conversion attempted"),
    (lambda: t.Edge(-1, 5), OverflowError, "out of range integral type conversion attempted"),
    (lambda: t.Edge(4294967296, 5), OverflowError, "out of range integral type conversion attempted"),
    (lambda: t.CompressionOptions(level=2147483648), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: t.CompressionOptions(level=-2147483649), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: t.CompressionOptions(min_size=-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: t.FullEdge(2**63, 1, 2), OverflowError, None),
    (lambda: t.VacuumOptions(min_wal_size=-1), OverflowError, None),
    (lambda: t.VacuumOptions(min_wal_size=2**64), OverflowError, None),
    (lambda: t.StreamOptions(batch_size=2**63), OverflowError, None),
    (lambda: t.Edge(1.5, 2), TypeError, "argument 'etype': 'float' object cannot be interpreted as an integer"),
    (lambda: t.ImportOptions(batch_size="10"), TypeError,
     "argument 'batch_size': 'str' object cannot be interpreted as an integer"),
    (lambda: t.ExportResult(None, 1), TypeError,
     "argument 'node_count': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: t.VacuumOptions(min_wal_size=1.0), TypeError,
     "argument 'min_wal_size': 'float' object cannot be interpreted as an integer"),
    (lambda: t.OpenOptions(checkpoint_threshold="0.5"), TypeError,
     "argument 'checkpoint_threshold': must be real number, not str"),
    (lambda: t.PaginationOptions(cursor=5), TypeError,
     "argument 'cursor': 'int' object cannot be converted to 'PyString'"),
    (lambda: t.OpenOptions(sync_mode="full"), TypeError,
     "argument 'sync_mode': 'str' object cannot be converted to 'SyncMode'"),
    (lambda: t.SingleFileOptimizeOptions(t.BackupOptions()), TypeError,
     "argument 'compression': 'BackupOptions' object cannot be converted to 'CompressionOptions'"),
    (lambda: t.NodeProp(1, 5), TypeError, "argument 'value': 'int' object cannot be converted to 'PropValue'"),
    (lambda: t.NodePage("abc"), TypeError, "argument 'items': Can't extract `str` to `Vec`"),
    (lambda: t.NodePage(5), TypeError, "argument 'items': 'int' object cannot be converted to 'Sequence'"),
    (lambda: t.NodePage({1: 2}), TypeError, "argument 'items': 'dict' object cannot be converted to 'Sequence'"),
    (lambda: t.NodePage([1, "a"]), TypeError, "argument 'items': 'str' object cannot be interpreted as an integer"),
    (lambda: t.NodeWithProps(7, None, None), TypeError,
     "argument 'props': 'NoneType' object cannot be converted to 'Sequence'"),
    (lambda: t.NodeWithProps(7, props="ab"), TypeError, "argument 'props': Can't extract `str` to `Vec`"),
    (lambda: t.NodeWithProps(7, props=[t.Edge(1, 2)]), TypeError,
     "argument 'props': 'Edge' object cannot be converted to 'NodeProp'"),
    (lambda: t.EdgePage([t.Edge(1, 2)]), TypeError,
     "argument 'items': 'Edge' object cannot be converted to 'FullEdge'"),
    (lambda: t.PropValue.bool(1), TypeError, "argument 'value': 'int' object cannot be converted to 'PyBool'"),
    (lambda: t.PropValue.bool(None), TypeError,
     "argument 'value': 'NoneType' object cannot be converted to 'PyBool'"),
    (lambda: t.PropValue.int(1.5), TypeError, "argument 'value': 'float' object cannot be interpreted as an integer"),
    (lambda: t.PropValue.int(2**63), OverflowError, None),
    (lambda: t.PropValue.float("1"), TypeError, "argument 'value': must be real number, not str"),
    (lambda: t.PropValue.float(None), TypeError, "argument 'value': must be real number, not NoneType"),
    (lambda: t.PropValue.string(b"x"), TypeError, "argument 'value': 'bytes' object cannot be converted to 'PyString'"),
    (lambda: t.PropValue.string("\ud800"), UnicodeEncodeError, None),
    (lambda: t.PropValue.vector("ab"), TypeError, "argument 'value': Can't extract `str` to `Vec`"),
    (lambda: t.PropValue.vector(x for x in [1.0]), TypeError,
     "argument 'value': 'generator' object cannot be converted to 'Sequence'"),
    (lambda: t.PropValue.vector({1.0}), TypeError, "argument 'value': 'set' object cannot be converted to 'Sequence'"),
    (lambda: t.PropValue.vector([1.0, "x"]), TypeError, "argument 'value': must be real number, not str"),
    (lambda: t.Edge(IndexRaises(MyTypeError("boom")), 1), MyTypeError, "boom"),
]


@pytest.mark.parametrize("call,exc,text", CONVERSION, ids=range(len(CONVERSION)))
def test_conversion_texts(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    assert type(e.value) is exc
    if text is not None:
        assert str(e.value) == text


# call, the text of the replaced error (which becomes the cause of the wrapped one)
WRAPPED_CAUSES = [
    (lambda: t.BackupOptions(checkpoint=1), "'int' object cannot be converted to 'PyBool'"),
    (lambda: setattr(t.PaginationOptions(), "cursor", 5), "'int' object cannot be converted to 'PyString'"),
    (lambda: t.PropValue.int(1.5), "'float' object cannot be interpreted as an integer"),
    (lambda: t.Edge(IndexRaises(chained_type_error()), 1), "inner"),
]


@pytest.mark.parametrize("call,inner", WRAPPED_CAUSES, ids=range(len(WRAPPED_CAUSES)))
def test_wrapped_type_error_has_the_replaced_error_as_cause(call, inner):
    with pytest.raises(TypeError) as e:
        call()
    cause = e.value.__cause__
    assert type(cause) is TypeError and str(cause) == inner
    assert str(e.value).endswith("': " + inner)


def test_replaced_error_keeps_its_own_cause():
    with pytest.raises(TypeError) as e:
        t.Edge(IndexRaises(chained_type_error()), 1)
    assert str(e.value) == "argument 'etype': inner"
    assert isinstance(e.value.__cause__.__cause__, ValueError)


def test_numpy_booleans_are_taken_by_truth_value():
    np = pytest.importorskip("numpy")
    assert t.BackupOptions(overwrite=np.True_).overwrite is True
    assert t.PropValue.bool(np.False_).bool_value is False
    with pytest.raises(TypeError):
        t.BackupOptions(overwrite=np.int64(1))


ACCEPTED = [
    (lambda: t.OpenOptions(mvcc_max_chain_depth=4294967295).mvcc_max_chain_depth, 4294967295),
    (lambda: t.OpenOptions(page_size=True).page_size, 1),
    (lambda: t.OpenOptions(checkpoint_threshold=1).checkpoint_threshold, 1.0),
    (lambda: type(t.OpenOptions(checkpoint_threshold=1).checkpoint_threshold), float),
    (lambda: t.OpenOptions(checkpoint_threshold=1.5).checkpoint_threshold, 1.5),
    (lambda: t.OpenOptions(checkpoint_threshold=-0.2).checkpoint_threshold, -0.2),
    (lambda: t.OpenOptions(mvcc_gc_interval_ms=-1).mvcc_gc_interval_ms, -1),
    (lambda: t.OpenOptions(cache_max_node_props=0).cache_max_node_props, 0),
    (lambda: t.VacuumOptions(min_wal_size=2**64 - 1).min_wal_size, 2**64 - 1),
    (lambda: t.CompressionOptions(level=-2147483648).level, -2147483648),
    (lambda: t.CompressionOptions(min_size=4294967295).min_size, 4294967295),
    (lambda: t.ImportOptions(batch_size=-5).batch_size, -5),
    (lambda: t.CompressionOptions(compression_type="lz4").compression_type, "lz4"),
    (lambda: t.FullEdge(-1, 0, 0).src, -1),
    (lambda: t.Edge(True, 2).etype, 1),
    (lambda: t.NodePage((1, 2)).items, [1, 2]),
    (lambda: t.NodePage(range(3)).items, [0, 1, 2]),
    (lambda: t.PropValue.int(True).int_value, 1),
    (lambda: t.PropValue.float(3).float_value, 3.0),
    (lambda: t.PropValue.vector((1, 2)).vector_value, [1.0, 2.0]),
    (lambda: t.ImportResult(True, 2, 3).node_count, 1),
]


@pytest.mark.parametrize("call,value", ACCEPTED, ids=range(len(ACCEPTED)))
def test_accepted_values(call, value):
    got = call()
    assert got == value and type(got) is type(value)


# ---- option attributes: read, write, None, delete -----------------------------------------------

OPTION_FIELDS = {
    "OpenOptions": ["read_only", "create_if_missing", "lock_file", "require_locking", "mvcc", "mvcc_gc_interval_ms",
                    "mvcc_retention_ms", "mvcc_max_chain_depth", "page_size", "wal_size", "auto_checkpoint",
                    "checkpoint_threshold", "background_checkpoint", "cache_snapshot", "cache_enabled",
                    "cache_max_node_props", "cache_max_edge_props", "cache_max_traversal_entries",
                    "cache_max_query_entries", "cache_query_ttl_ms"],
    "CompressionOptions": ["enabled", "compression_type", "min_size", "level"],
    "SingleFileOptimizeOptions": ["compression"],
    "VacuumOptions": ["shrink_wal", "min_wal_size"],
    "ExportOptions": ["include_nodes", "include_edges", "include_schema", "pretty"],
    "ImportOptions": ["skip_existing", "batch_size"],
    "StreamOptions": ["batch_size"],
    "PaginationOptions": ["limit", "cursor"],
    "BackupOptions": ["checkpoint", "overwrite"],
    "RestoreOptions": ["overwrite"],
    "OfflineBackupOptions": ["overwrite"],
}


def sample_value(cls, field):
    for v in (True, 7, 0.25, "text", t.CompressionOptions(level=2)):
        try:
            cls(**{field: v})
            return v
        except (TypeError, OverflowError):
            continue
    raise AssertionError(field)


@pytest.mark.parametrize("name", OPTION_CLASSES)
def test_option_attributes_read_write_and_refuse_deletion(name):
    cls = getattr(t, name)
    fields = OPTION_FIELDS[name]
    attrs = [a for a, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]
    assert attrs == fields
    obj = cls()
    for f in fields:
        assert getattr(obj, f) is None
        v = sample_value(cls, f)
        setattr(obj, f, v)
        got = getattr(obj, f)
        assert got == v or repr(got) == repr(v)
        with pytest.raises(AttributeError) as e:
            delattr(obj, f)
        assert str(e.value) == "can't delete attribute"
        assert getattr(obj, f) is not None
        setattr(obj, f, None)
        assert getattr(obj, f) is None


def test_option_setters_convert_and_keep_the_value_on_failure():
    o = t.BackupOptions(overwrite=True)
    with pytest.raises(TypeError) as e:
        o.overwrite = 1
    assert str(e.value) == "argument 'overwrite': 'int' object cannot be converted to 'PyBool'"
    assert o.overwrite is True
    c = t.CompressionOptions(level=3)
    with pytest.raises(OverflowError) as e:
        c.level = 2**31
    assert str(e.value) == "out of range integral type conversion attempted"
    assert c.level == 3
    o = t.OpenOptions()
    o.checkpoint_threshold = 1
    assert o.checkpoint_threshold == 1.0 and type(o.checkpoint_threshold) is float
    with pytest.raises(AttributeError):
        o.sync_mode = t.SyncMode.full()
    with pytest.raises(AttributeError):
        t.OpenOptions(sync_mode=t.SyncMode.off()).sync_mode


def test_attribute_docstrings():
    assert t.OpenOptions.read_only.__doc__ == "Open in read-only mode"
    assert t.OpenOptions.cache_query_ttl_ms.__doc__ == "Query cache TTL in milliseconds"
    assert t.OpenOptions.checkpoint_threshold.__doc__ == "WAL usage threshold (0.0-1.0) to trigger auto-checkpoint"
    assert t.TraversalResult.node_id.__doc__ == "The node ID that was reached"
    assert t.TraversalResult.edge_type.__doc__ == "Edge type used (if any)"
    assert t.PathResult.edges.__doc__ == "Edges as PathEdge objects"
    assert t.PathResult.found.__doc__ == "Whether a path was found"
    assert t.BackupOptions.overwrite.__doc__ is None
    assert t.FullEdge.src.__doc__ is None


METHOD_DOCS = [
    (t.SyncMode.full, "full", "()", "Full durability: fsync on every commit"),
    (t.SyncMode.normal, "normal", "()",
     "Normal: fsync on checkpoint only (~1000x faster)\nSafe from application crashes, but not OS crashes."),
    (t.SyncMode.off, "off", "()", "No fsync (fastest, for testing only)"),
    (t.PropValue.null, "null", "()", "Create a null value"),
    (t.PropValue.bool, "bool", "(value)", "Create a boolean value"),
    (t.PropValue.int, "int", "(value)", "Create an integer value"),
    (t.PropValue.float, "float", "(value)", "Create a float value"),
    (t.PropValue.string, "string", "(value)", "Create a string value"),
    (t.PropValue.vector, "vector", "(value)", "Create a vector value"),
    (t.PropValue.value, "value", "($self)", "Get the Python value"),
    (t.DbStats.node_count, "node_count", "($self)", "Get the current node count (snapshot + delta)"),
    (t.DbStats.edge_count, "edge_count", "($self)", "Get the current edge count (snapshot + delta)"),
    (t.CheckResult.is_valid, "is_valid", "($self)", "Check if the database is valid (no errors)"),
    (t.CheckResult.has_warnings, "has_warnings", "($self)", "Check if there are any warnings"),
    (t.CheckResult.error_count, "error_count", "($self)", "Get error count"),
    (t.CheckResult.warning_count, "warning_count", "($self)", "Get warning count"),
    (t.CacheStats.property_hit_rate, "property_hit_rate", "($self)", "Get property cache hit rate"),
    (t.CacheStats.traversal_hit_rate, "traversal_hit_rate", "($self)", "Get traversal cache hit rate"),
    (t.CacheStats.query_hit_rate, "query_hit_rate", "($self)", "Get query cache hit rate"),
    (t.MemoryMetrics.human_readable, "human_readable", "($self)", "Get memory in human-readable format"),
    (t.HealthCheckResult.passed_count, "passed_count", "($self)", "Get count of passed checks"),
    (t.HealthCheckResult.failed_count, "failed_count", "($self)", "Get count of failed checks"),
    (t.HealthCheckResult.failed_checks, "failed_checks", "($self)", "Get list of failed checks"),
]


@pytest.mark.parametrize("fn,name,sig,doc", METHOD_DOCS, ids=[m[1] for m in METHOD_DOCS])
def test_method_documentation(fn, name, sig, doc):
    assert fn.__name__ == name
    assert fn.__text_signature__ == sig
    assert fn.__doc__ == doc


def test_methods_without_arguments_refuse_arguments():
    with pytest.raises(TypeError):
        t.PropValue.null(1)
    with pytest.raises(TypeError):
        t.SyncMode.full(1)
    with pytest.raises(TypeError):
        t.PropValue.int(1).value(1)


@pytest.mark.parametrize("entry", ALL, ids=[c[0] for c in ALL])
def test_classes_are_immutable_types(entry):
    cls = klass(entry[0])
    with pytest.raises(TypeError):
        cls.extra = 1
    with pytest.raises(TypeError):
        cls.__new__ = staticmethod(lambda *a: None)


# ---- every constructor parameter lands in the attribute of the same name -----------------------

PV = t.PropValue
# class -> (parameter, a value of its kind); values of one kind differ, so a parameter stored in a
# neighbouring field shows up.
CONSTRUCTOR_VALUES = {
    "OpenOptions": [
        ("read_only", True), ("create_if_missing", False), ("lock_file", True), ("require_locking", False),
        ("mvcc", True), ("mvcc_gc_interval_ms", -6), ("mvcc_retention_ms", 7), ("mvcc_max_chain_depth", 8),
        ("page_size", 9), ("wal_size", 10), ("auto_checkpoint", False), ("checkpoint_threshold", 0.25),
        ("background_checkpoint", True), ("cache_snapshot", False), ("cache_enabled", True),
        ("cache_max_node_props", 11), ("cache_max_edge_props", 12), ("cache_max_traversal_entries", 13),
        ("cache_max_query_entries", 14), ("cache_query_ttl_ms", 15), ("sync_mode", t.SyncMode.normal())],
    "CompressionOptions": [("enabled", True), ("compression_type", "gzip"), ("min_size", 5), ("level", -6)],
    "SingleFileOptimizeOptions": [("compression", t.CompressionOptions(level=2))],
    "VacuumOptions": [("shrink_wal", False), ("min_wal_size", 2**64 - 1)],
    "ExportOptions": [("include_nodes", True), ("include_edges", False), ("include_schema", True),
                      ("pretty", False)],
    "ImportOptions": [("skip_existing", False), ("batch_size", -2)],
    "StreamOptions": [("batch_size", 3)],
    "PaginationOptions": [("limit", 4), ("cursor", "n:9")],
    "BackupOptions": [("checkpoint", False), ("overwrite", True)],
    "RestoreOptions": [("overwrite", False)],
    "OfflineBackupOptions": [("overwrite", True)],
    "Edge": [("etype", 4294967295), ("node_id", -2)],
    "FullEdge": [("src", 1), ("etype", 2), ("dst", -3)],
    "NodeProp": [("key_id", 4), ("value", PV.string("v"))],
    "NodeWithProps": [("id", -5), ("key", "k"), ("props", [t.NodeProp(1, PV.int(2)), t.NodeProp(3, PV.null())])],
    "EdgeWithProps": [("src", 6), ("etype", 7), ("dst", 8), ("props", [t.NodeProp(9, PV.bool(True))])],
    "NodePage": [("items", [3, -1, 2]), ("next_cursor", "n:3"), ("has_more", True), ("total", 12)],
    "EdgePage": [("items", [t.FullEdge(1, 2, 3), t.FullEdge(4, 5, 6)]), ("next_cursor", "e:4:5:6"),
                 ("has_more", True), ("total", -1)],
    "ExportResult": [("node_count", 1), ("edge_count", 2)],
    "ImportResult": [("node_count", 3), ("edge_count", 4), ("skipped", 5)],
}
DEFAULT_OF = {"None": None, "False": False, "...": []}


def signature_params(cls):
    """(name, default text or None when required), from the class's text signature."""
    out = []
    for part in cls.__text_signature__.strip("()").split(", "):
        name, _, default = part.partition("=")
        out.append((name, default or None))
    return out


def assert_reads_back(obj, name, value):
    if name == "sync_mode":  # given to the constructor only
        return
    got = getattr(obj, name)
    assert type(got) is type(value) and repr(got) == repr(value), (name, got, value)


def test_every_constructor_is_in_the_table():
    with_constructor = {c[0] for c in CLASSES if c[2] is not None}
    assert set(CONSTRUCTOR_VALUES) == with_constructor
    for name, values in CONSTRUCTOR_VALUES.items():
        assert [p for p, _ in values] == [p for p, _ in signature_params(getattr(t, name))], name


@pytest.mark.parametrize("name", sorted(CONSTRUCTOR_VALUES))
def test_constructor_parameters_land_in_their_fields(name):
    cls = getattr(t, name)
    values = CONSTRUCTOR_VALUES[name]
    by_position = cls(*[v for _, v in values])
    by_keyword = cls(**{p: v for p, v in reversed(values)})
    for p, v in values:
        assert_reads_back(by_position, p, v)
        assert_reads_back(by_keyword, p, v)
    # One optional parameter at a time: only its field changes, the others keep their defaults.
    params = signature_params(cls)
    required = {p: v for (p, v), (_, d) in zip(values, params) if d is None}
    for (p, v), (_, default) in zip(values, params):
        if default is None:
            continue
        obj = cls(**required, **{p: v})
        assert_reads_back(obj, p, v)
        for (q, _), (_, other_default) in zip(values, params):
            if other_default is not None and q != p and q != "sync_mode":
                assert getattr(obj, q) == DEFAULT_OF[other_default], (p, q)
