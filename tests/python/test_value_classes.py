"""Behaviour of the value and result classes: property values, edges, pages, copies on read,
truth values, lengths, derived methods."""

import array
import math
import struct
import warnings

import pytest

import _tovik as t
from array_helpers import array_subclasses

record = getattr(t, "_record", None)
needs_factory = pytest.mark.skipif(record is None, reason="needs a test build (record factory)")
PV = t.PropValue

SLOTS = ["bool_value", "int_value", "float_value", "string_value", "vector_value"]

# factory, prop_type, the one present slot, its value, value()
PROP_VALUES = [
    (lambda: PV.null(), "null", None, None, None),
    (lambda: PV.bool(True), "bool", "bool_value", True, True),
    (lambda: PV.bool(False), "bool", "bool_value", False, False),
    (lambda: PV.int(-(2**63)), "int", "int_value", -(2**63), -(2**63)),
    (lambda: PV.int(True), "int", "int_value", 1, 1),
    (lambda: PV.float(3), "float", "float_value", 3.0, 3.0),
    (lambda: PV.float(0.1), "float", "float_value", 0.1, 0.1),
    (lambda: PV.string("héllo"), "string", "string_value", "héllo", "héllo"),
    (lambda: PV.string(""), "string", "string_value", "", ""),
    (lambda: PV.vector([0.1, 1e300]), "vector", "vector_value", [0.1, 1e300], [0.1, 1e300]),
    (lambda: PV.vector(range(3)), "vector", "vector_value", [0.0, 1.0, 2.0], [0.0, 1.0, 2.0]),
    (lambda: PV.vector([]), "vector", "vector_value", [], []),
]


@pytest.mark.parametrize("make,kind,slot,value,native", PROP_VALUES, ids=range(len(PROP_VALUES)))
def test_prop_value_factories_fill_only_their_slot(make, kind, slot, value, native):
    v = make()
    assert v.prop_type == kind
    for s in SLOTS:
        got = getattr(v, s)
        if s == slot:
            assert got == value and type(got) is type(value)
        else:
            assert got is None
    got = v.value()
    assert got == native and type(got) is type(native)


@needs_factory
@pytest.mark.parametrize("kind,native", [("bool", False), ("int", 0), ("float", 0.0), ("string", ""),
                                         ("vector", []), ("null", None), ("other", None)])
def test_prop_value_absent_slot_reads_as_zero(kind, native):
    got = record("PropValue", prop_type=kind).value()
    assert got == native and type(got) is type(native)


def test_prop_value_copies_and_identity():
    v = PV.vector([1.0, 2.0])
    v.vector_value.append(3.0)
    v.value().append(3.0)
    assert v.vector_value == [1.0, 2.0]
    assert v.vector_value is not v.vector_value
    a, b = PV.int(5), PV.int(5)
    assert a != b and not (a == b) and a == a
    assert hash(a) != hash(b) or a is b
    assert {a: 1}[a] == 1
    nan = PV.float(float("nan"))
    assert math.isnan(nan.float_value) and math.isnan(nan.value())
    with pytest.raises(AttributeError):
        a.int_value = 6
    with pytest.raises(AttributeError):
        a.prop_type = "float"


def bits(values):
    return [struct.pack("<d", v) for v in values]


class FloatWithOwnConversion(float):
    """A float subclass is read as the float it is; its own conversion is never called."""

    def __float__(self):
        return 9.0


class Index:
    def __init__(self, value, action=None):
        self.value, self.action = value, action

    def __index__(self):
        if self.action:
            self.action()
        return self.value


class ToFloat:
    def __float__(self):
        return 2.5


class FailingFloat:
    def __float__(self):
        raise ValueError("no float here")


def mutated_list(action):
    """A list whose first element's conversion runs `action` on the list itself."""
    owner = [0.0, 2.0, 3.0]
    owner[0] = Index(4, lambda: action(owner))
    return owner


def not_a_sequence(name):
    return (TypeError, f"argument 'value': '{name}' object cannot be converted to 'Sequence'")


def not_a_number(name):
    return (TypeError, f"argument 'value': must be real number, not {name}")


# What PropValue.vector makes of each input: the stored floats, or the error type and text.
PROP_VECTORS = [
    ([0.1, 1e300, -0.0, math.inf, -math.inf], [0.1, 1e300, -0.0, math.inf, -math.inf]),
    ((1.0, 2, True, False), [1.0, 2.0, 1.0, 0.0]),
    ([2**53 + 1, -(2**63), 2**64 + 3, 2**1023], [2.0**53, -(2.0**63), 2.0**64, 2.0**1023]),
    (range(3), [0.0, 1.0, 2.0]),
    (b"\x01\xff", [1.0, 255.0]),
    (bytearray(b"\x02"), [2.0]),
    ([FloatWithOwnConversion(1.5), Index(7), ToFloat()], [1.5, 7.0, 2.5]),
    (array.array("d", [0.1, -2.0]), [0.1, -2.0]),
    (array.array("f", [0.1, 1e-45]), [float(struct.unpack("f", struct.pack("f", 0.1))[0]), 1.401298464324817e-45]),
    (array.array("q", [2**53 + 1, -(2**63)]), [2.0**53, -(2.0**63)]),
    (array.array("Q", [2**64 - 1, 2**63 + 1025]), [2.0**64, 2.0**63 + 2048]),
    (array.array("b", [-128]), [-128.0]),
    (array.array("H", [65535]), [65535.0]),
    (memoryview(array.array("d", [0.5, 1.0, 2.0]))[::2], [0.5, 2.0]),
    (memoryview(array.array("i", [3, 4]))[::-1], [4.0, 3.0]),
    (memoryview(b"\x05"), [5.0]),
    (mutated_list(lambda owner: owner.clear()), [4.0]),
    (mutated_list(lambda owner: owner.append(8)), [4.0, 2.0, 3.0, 8.0]),
    ([], []),
    ([1.0, 2**1024], (OverflowError, "int too large to convert to float")),
    ([-(2**1100)], (OverflowError, "int too large to convert to float")),
    ([[1.0]], not_a_number("list")),
    ([(1.0,)], not_a_number("tuple")),
    ([1.0, "2"], not_a_number("str")),
    ([None], not_a_number("NoneType")),
    ([1j], not_a_number("complex")),
    ([1.0, FailingFloat()], (ValueError, "no float here")),
    (array.array("u", "a"), not_a_number("str")),
    ("abc", (TypeError, "argument 'value': Can't extract `str` to `Vec`")),
    (None, not_a_sequence("NoneType")),
    (5, not_a_sequence("int")),
    (2.5, not_a_sequence("float")),
    ({1: 2.0}, not_a_sequence("dict")),
    ({1.0}, not_a_sequence("set")),
    (iter([1.0]), not_a_sequence("list_iterator")),
    ((x for x in [1.0]), not_a_sequence("generator")),
]


def vector_outcome(value):
    """The floats PropValue.vector stores for `value`, as bytes, or its error type and text."""
    try:
        made = PV.vector(value)
    except Exception as e:  # noqa: BLE001
        return (type(e), str(e))
    assert made.prop_type == "vector" and bits(made.value()) == bits(made.vector_value)
    return bits(made.vector_value)


@pytest.mark.parametrize("value,want", PROP_VECTORS, ids=range(len(PROP_VECTORS)))
def test_prop_value_vector_inputs(value, want):
    got = vector_outcome(value)
    assert got == (want if isinstance(want, tuple) else bits(want))


def test_prop_value_vector_keeps_nan_bits_and_takes_the_keyword():
    nan = struct.unpack("<d", bytes.fromhex("0100000000c0ff7f"))[0]  # a quiet NaN with a payload
    for value in ([nan], array.array("d", [nan]), memoryview(array.array("d", [nan]))):
        assert bits(PV.vector(value).vector_value) == bits([nan])
        assert bits(PV.vector(value=value).vector_value) == bits([nan])


def numpy_vector_inputs(np):
    ItemOverride, IterOverride, Plain = array_subclasses(np)

    class IterMixin:
        def __iter__(self):
            return iter([7.0] * len(self))

    Deeper = type("Deeper", (IterOverride,), {})  # the override two classes up
    Mixed = type("Mixed", (IterMixin, np.ndarray), {})  # the override in a mixin before the array
    rng = np.random.default_rng(11)
    unaligned = np.frombuffer(b"\0" + np.array([1.5, -2.5]).tobytes(), dtype=np.float64, offset=1)
    inputs = [
        rng.standard_normal(64),
        (rng.standard_normal(64) * 1e30).astype(np.float32),
        np.array([0.1, 3.4e38, -1e-45, np.inf, -np.inf, np.nan, -0.0], dtype=np.float32),
        np.array([0.1, 65504, -0.0], dtype=np.float16),
        np.array([2**53 + 1, -(2**63), 2**63 - 1], dtype=np.int64),
        np.array([2**53 + 1, -(2**63), 2**63 - 1], dtype=np.longlong),
        np.array([2**64 - 1, 2**63 + 1025, 3], dtype=np.uint64),
        np.array([-(2**31), 2**31 - 1], dtype=np.int32),
        np.array([2**32 - 1], dtype=np.uint32),
        np.array([-32768, 300], dtype=np.int16),
        np.array([65535], dtype=np.uint16),
        np.array([-128, 127], dtype=np.int8),
        np.array([0, 255], dtype=np.uint8),
        np.array([True, False]),
        np.array([1.0, 2], dtype=object),
        np.array([0.1], dtype=np.longdouble),
        np.arange(10.0)[::3],
        np.arange(5.0)[::-1],
        np.arange(12, dtype=np.float32).reshape(3, 4)[:, 1],
        np.arange(12, dtype=np.int64).reshape(3, 4)[1],
        np.array([1.5, 2.5], dtype=">f8"),
        np.array([1.5, 2.5], dtype=">f4"),
        np.array([1, -2], dtype=">i4"),
        unaligned,
        np.array([], dtype=np.float64),
        np.arange(3.0).view(ItemOverride),
        np.arange(3.0).view(IterOverride),
        np.arange(3.0).view(Plain),
        np.arange(3.0).view(Deeper),
        np.arange(3.0).view(Mixed),
        np.ma.array([1.0, 2.0, 3.0], mask=[0, 1, 0]),
        [np.float32(0.1), np.float64(0.2), np.int64(3), np.bool_(True)],
        [np.array(1.5)],
    ]
    failing = [
        np.array([[1.0, 2.0], [3.0, 4.0]]),
        np.array([[1.0]]),
        np.array(1.5),
        np.array(["1.5"]),
        np.array([b"1.5"]),
        np.array(["2020-01-01"], dtype="datetime64[D]"),
        np.array([(1.0,)], dtype=[("a", "f8")]),
        np.matrix([[1.0, 2.0]]),
        [np.array([1.5])],
        # Complex numbers, which NumPy would turn into their real parts with a warning.
        np.array([1 + 2j]),
        np.array([1.0], dtype=np.complex64),
    ]
    return inputs, failing


def test_prop_value_vector_from_numpy_takes_the_values_its_elements_give():
    """Every array gives the floats its elements convert to one by one (a subclass that changes
    its items or its iteration, a masked array included); an array of numbers of other dimensions
    than one is refused as every argument taking one vector refuses it, and any other array that
    fails gives the error its elements give."""
    np = pytest.importorskip("numpy")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        inputs, failing = numpy_vector_inputs(np)
        for value in inputs:
            want = bits([float(x) for x in value])
            assert vector_outcome(value) == want, repr(value)
        for value in failing:
            if type(value) is np.ndarray and value.dtype.kind in "biuf" and value.ndim != 1:
                want = (TypeError, f"argument 'value': expected one vector (an array of one dimension), "
                                   f"got an array of {value.ndim} dimensions")
                assert vector_outcome(value) == want, repr(value)
                continue
            try:
                elements = list(value)
            except TypeError as e:  # a 0-d array is not iterable
                want = (TypeError, f"argument 'value': {e}")
            else:
                want = vector_outcome(elements)
            got = vector_outcome(value)
            assert isinstance(got, tuple) and got == want, repr(value)


def test_prop_value_vector_reads_numpy_rows_without_element_objects():
    """A NumPy row (of float64, float32 or integers, with a stride, or of a plain subclass) is read
    through its buffer: the call makes no Python object per element, so the Python memory it takes
    at its peak stays far below one object per element. Read element by element, as a subclass
    that defines its items is, a row of 4096 values takes an object each - which shows that the
    count sees them. The count is tracemalloc's, which traces every allocation of Python memory (the
    module's own arrays are not); what a row costs against a list is timed in bench/vector_bench.py
    (propvec), where a row placed anywhere is timed in bench/row_copy_bench.py."""
    np = pytest.importorskip("numpy")
    import tracemalloc

    def peak(value):
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            PV.vector(value)
            return tracemalloc.get_traced_memory()[1] - before
        finally:
            tracemalloc.stop()

    class Items(np.ndarray):  # read element by element, each item a new float
        def __getitem__(self, i):
            return float(np.ndarray.__getitem__(self, i))

    n = 4096
    plain = array_subclasses(np)[2]
    row = np.random.default_rng(5).standard_normal(2 * n)
    for value in (row[:n], row[:n].astype(np.float32), (row[:n] * 1000).astype(np.int64), row[::2],
                  row[:n].view(plain)):
        assert peak(value) < n, (value.dtype, value.strides)
    assert peak(row[:n].view(Items)) > 16 * n


def test_edge_equality_without_hash():
    assert t.Edge(1, 2) == t.Edge(1, 2)
    assert not (t.Edge(1, 2) != t.Edge(1, 2))
    assert t.Edge(1, 2) != t.Edge(2, 1)
    assert not (t.Edge(1, 2) == t.Edge(2, 1))
    assert not (t.Edge(1, 2) == t.FullEdge(1, 1, 2))
    assert t.Edge(1, 2) != 5
    assert (t.Edge(1, 2) == 5) is False
    assert t.FullEdge(1, 2, 3) == t.FullEdge(1, 2, 3)
    assert t.FullEdge(1, 2, 3) != t.FullEdge(1, 2, 4)
    assert t.FullEdge(-1, 0, 0) == t.FullEdge(-1, 0, 0)
    assert t.Edge(1, 2).__eq__("x") is NotImplemented
    for op in ("__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(t.Edge(1, 2), op)(t.Edge(1, 3)) is NotImplemented
    with pytest.raises(TypeError):
        t.Edge(1, 2) < t.Edge(1, 3)
    with pytest.raises(TypeError):
        t.FullEdge(1, 2, 3) >= t.FullEdge(1, 2, 3)
    for e in (t.Edge(1, 2), t.FullEdge(1, 2, 3)):
        with pytest.raises(TypeError):
            hash(e)
        with pytest.raises(TypeError):
            {e}
    assert type(t.Edge).__hash__ is type.__hash__ and t.Edge.__hash__ is None


def test_edge_equality_follows_the_other_operand():
    class Always:
        def __eq__(self, other):
            return True

        def __ne__(self, other):
            return False

    assert t.Edge(1, 2) == Always()
    assert not (t.Edge(1, 2) != Always())


def test_node_ids_keep_their_bits():
    assert t.FullEdge(-1, 0, -(2**63)).dst == -(2**63)
    assert t.Edge(0, -5).node_id == -5
    assert t.NodePage([-1, 2**63 - 1]).items == [-1, 2**63 - 1]


def test_node_page_length_truth_and_iteration():
    assert bool(t.NodePage([])) is False
    assert len(t.NodePage([])) == 0
    page = t.NodePage([1, 2, 3])
    assert len(page) == 3 and bool(page)
    assert (page.has_more, page.next_cursor, page.total) == (False, None, None)
    it = iter(page)
    assert type(it).__name__ == "NodePageIterator"
    assert iter(it) is it
    assert [next(it), next(it), next(it)] == [1, 2, 3]
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)
    assert list(page) == [1, 2, 3]  # a new iteration starts again at the first id
    it2 = iter(t.NodePage([1, 2]))
    assert list(it2) == [1, 2] and list(it2) == []
    with pytest.raises(TypeError) as e:
        type(it2)()
    assert str(e.value) == "No constructor defined for NodePageIterator"
    items = page.items
    items.append(4)
    assert len(page) == 3 and page.items == [1, 2, 3]
    assert t.NodePage([5], "n:5", True, 9).next_cursor == "n:5"


def test_edge_page():
    page = t.EdgePage([t.FullEdge(1, 2, 3)], None, True, 5)
    assert len(page) == 1 and bool(page) and page.total == 5 and page.has_more is True
    a, b = page.items, page.items
    assert a == b and a is not b and a[0] is not b[0]
    assert bool(t.EdgePage([])) is False
    with pytest.raises(TypeError):
        iter(page)


def test_nested_values_are_copied_in_and_out():
    src = [t.NodeProp(1, PV.int(1))]
    n = t.NodeWithProps(7, None, src)
    src.append(t.NodeProp(2, PV.int(2)))
    assert len(n.props) == 1
    assert n.props[0] is not n.props[0]
    assert repr(n.props[0].value) == "PropValue(1)"
    p = t.NodeProp(3, PV.int(5))
    assert p.value is not p.value
    assert p.value.int_value == 5
    assert t.NodeWithProps(7).key is None and t.NodeWithProps(7).props == []
    e = t.EdgeWithProps(1, 2, 3, (t.NodeProp(9, PV.string("s")),))
    assert [x.key_id for x in e.props] == [9]

    c = t.CompressionOptions(level=1)
    opts = t.SingleFileOptimizeOptions(c)
    c.level = 2
    assert opts.compression.level == 1
    opts.compression.level = 3
    assert opts.compression.level == 1
    read = opts.compression
    read.level = 4
    opts.compression = read
    assert opts.compression.level == 4
    assert opts.compression is not opts.compression


@needs_factory
def test_statistics_and_check_results():
    s = record("DbStats", snapshot_nodes=3, delta_nodes_created=2, delta_nodes_deleted=1, snapshot_edges=4,
               delta_edges_added=1, delta_edges_deleted=5, wal_segment=0)
    assert (s.node_count(), s.edge_count()) == (4, 0)
    assert bool(s) and s.mvcc_stats is None
    wrap = record("DbStats", snapshot_nodes=2**63 - 1, delta_nodes_created=1)
    assert wrap.node_count() == -(2**63)
    s2 = record("DbStats", mvcc_stats=record("MvccStats", gc_runs=3))
    assert s2.mvcc_stats.gc_runs == 3 and s2.mvcc_stats is not s2.mvcc_stats

    bad = record("CheckResult", valid=False, errors=["e1", "e2"])
    assert not bad and bad.is_valid() is False and bad.error_count() == 2 and bad.warning_count() == 0
    warn = record("CheckResult", valid=True, warnings=["w"])
    assert warn and warn.has_warnings() is True
    errs = bad.errors
    errs.append("x")
    assert bad.errors == ["e1", "e2"] and bad.errors is not bad.errors

    c = record("CacheStats", property_cache_hits=3, property_cache_misses=1)
    assert c.property_hit_rate() == 0.75
    assert c.traversal_hit_rate() == 0.0 and c.query_hit_rate() == 0.0
    assert type(c.query_hit_rate()) is float


@needs_factory
def test_metrics_and_health_results():
    m = record("DatabaseMetrics", path="p", cache=record("CacheMetrics", enabled=True))
    assert m.cache is not m.cache
    assert m.cache.property_cache is not m.cache.property_cache
    assert m.mvcc is None
    c = m.cache
    assert c.enabled is True
    m2 = record("DatabaseMetrics", mvcc=record("MvccMetrics", enabled=True, gc_runs=2))
    assert m2.mvcc.enabled is True and m2.mvcc.gc_runs == 2
    layer = record("CacheLayerMetrics", hits=1, misses=3, hit_rate=0.25, utilization_percent=50.0)
    assert (layer.hit_rate, layer.utilization_percent) == (0.25, 50.0)

    entries = [record("HealthCheckEntry", name=n, passed=p, message=n + "!")
               for n, p in [("a", True), ("b", False), ("c", True), ("d", True)]]
    h = record("HealthCheckResult", healthy=False, checks=entries)
    assert not h and h.passed_count() == 3 and h.failed_count() == 1
    failed = h.failed_checks()
    assert [(f.name, f.passed, f.message) for f in failed] == [("b", False, "b!")]
    assert failed[0] is not h.checks[1]
    assert bool(entries[0]) is True and bool(entries[1]) is False
    assert record("HealthCheckResult", healthy=True)


@needs_factory
def test_path_results():
    nf = record("PathResult")
    assert nf.found is False and nf.path == [] and nf.edges == []
    assert nf.total_weight == math.inf and len(nf) == 0 and not nf
    one = record("PathResult", path=[7], total_weight=0.0, found=True)
    assert len(one) == 1 and bool(one) and one.edges == []
    p = record("PathResult", path=[1, 5, 9], found=True, total_weight=2.0,
               edges=[record("PathEdge", src=1, etype=1, dst=5), record("PathEdge", src=9, etype=2, dst=5)])
    assert len(p.edges) == len(p) - 1
    a, b = p.edges, p.edges
    assert a is not b and a[0] is not b[0] and a[0] != b[0]  # identity comparison
    assert (a[1].src, a[1].etype, a[1].dst) == (9, 2, 5)
    tr = record("TraversalResult", node_id=-2, depth=1, edge_src=3, edge_dst=-2, edge_type=4)
    assert (tr.node_id, tr.depth, tr.edge_src, tr.edge_dst, tr.edge_type) == (-2, 1, 3, -2, 4)
    assert record("TraversalResult").edge_type is None
    with pytest.raises(AttributeError):
        p.found = False


@needs_factory
def test_other_objects_compare_and_hash_by_identity():
    a, b = record("DbStats"), record("DbStats")
    assert a != b and a == a
    assert len({a, b, t.OpenOptions(), t.OpenOptions()}) == 4
    m1, m2 = t.SyncMode.full(), t.SyncMode.full()
    assert m1 != m2 and repr(m1) == repr(m2)


roundtrip = getattr(t, "_prop_value_roundtrip", None)

# value in, what reads back after the core conversion
ROUND_TRIPS = [
    (lambda: PV.null(), "null", None),
    (lambda: PV.bool(True), "bool", True),
    (lambda: PV.int(-(2**63)), "int", -(2**63)),
    (lambda: PV.float(0.1), "float", 0.1),
    (lambda: PV.float(1e300), "float", 1e300),
    (lambda: PV.string("h\u00e9\0llo"), "string", "h\u00e9\0llo"),
    (lambda: PV.vector([0.1, 1e300, -1e300, 0.5]), "vector", [0.10000000149011612, math.inf, -math.inf, 0.5]),
    (lambda: PV.vector([]), "vector", []),
]


@pytest.mark.skipif(roundtrip is None, reason="needs a test build")
@pytest.mark.parametrize("make,kind,back", ROUND_TRIPS, ids=range(len(ROUND_TRIPS)))
def test_prop_value_round_trips_through_the_core_value(make, kind, back):
    original = make()
    got = roundtrip(original)
    assert got is not original
    assert got.prop_type == kind
    assert got.value() == back and type(got.value()) is type(back)
    assert repr(got) == repr(original)


@pytest.mark.skipif(roundtrip is None or record is None, reason="needs a test build")
def test_prop_value_round_trip_of_odd_records():
    assert roundtrip(record("PropValue", prop_type="Float", float_value=2.0)).prop_type == "null"
    assert roundtrip(record("PropValue", prop_type="int")).int_value == 0
    nan = roundtrip(PV.vector([float("nan")])).vector_value[0]
    assert math.isnan(nan)
    with pytest.raises(TypeError) as e:
        roundtrip(5)
    assert str(e.value) == "argument 'value': 'int' object cannot be converted to 'PropValue'"
