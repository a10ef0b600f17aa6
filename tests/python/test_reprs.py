"""Representations of every class: one row per documented case."""

import pytest

import _tovik as t

record = getattr(t, "_record", None)
pytestmark = pytest.mark.skipif(record is None, reason="needs a test build (record factory)")

PV = t.PropValue


def r(class_name, /, **fields):
    return record(class_name, **fields)


def layer(hits, misses, size=0, max_size=0):
    rate = hits / (hits + misses) if hits + misses else 0.0
    return r("CacheLayerMetrics", hits=hits, misses=misses, hit_rate=rate, size=size, max_size=max_size)


CASES = [
    # open options and sync mode
    (lambda: t.OpenOptions(), "OpenOptions(read_only=None, create_if_missing=None, cache_enabled=None)"),
    (lambda: t.OpenOptions(read_only=True, cache_enabled=False),
     "OpenOptions(read_only=Some(true), create_if_missing=None, cache_enabled=Some(false))"),
    (lambda: t.OpenOptions(True, False, page_size=8192, sync_mode=t.SyncMode.off()),
     "OpenOptions(read_only=Some(true), create_if_missing=Some(false), cache_enabled=None)"),
    (lambda: t.SyncMode.full(), "SyncMode.full()"),
    (lambda: t.SyncMode.normal(), "SyncMode.normal()"),
    (lambda: t.SyncMode.off(), "SyncMode.off()"),
    # maintenance and streaming options
    (lambda: t.CompressionOptions(enabled=True, compression_type="zstd", level=5, min_size=9),
     'CompressionOptions(enabled=Some(true), type=Some("zstd"), level=Some(5))'),
    (lambda: t.CompressionOptions(), "CompressionOptions(enabled=None, type=None, level=None)"),
    (lambda: t.CompressionOptions(compression_type='a"b\\c\n\t\r\0\x1b', level=-3),
     'CompressionOptions(enabled=None, type=Some("a\\"b\\\\c\\n\\t\\r\\0\\u{1b}"), level=Some(-3))'),
    (lambda: t.CompressionOptions(compression_type="Gzip é"),
     'CompressionOptions(enabled=None, type=Some("Gzip é"), level=None)'),
    (lambda: t.SingleFileOptimizeOptions(), "SingleFileOptimizeOptions(compression=false)"),
    (lambda: t.SingleFileOptimizeOptions(t.CompressionOptions()), "SingleFileOptimizeOptions(compression=true)"),
    (lambda: t.VacuumOptions(), "VacuumOptions(shrink_wal=None, min_wal_size=None)"),
    (lambda: t.VacuumOptions(False, 2**64 - 1),
     "VacuumOptions(shrink_wal=Some(false), min_wal_size=Some(18446744073709551615))"),
    (lambda: t.StreamOptions(batch_size=10), "StreamOptions(batch_size=Some(10))"),
    (lambda: t.StreamOptions(), "StreamOptions(batch_size=None)"),
    (lambda: t.PaginationOptions(cursor="n:5"), 'PaginationOptions(limit=None, cursor=Some("n:5"))'),
    (lambda: t.PaginationOptions(limit=-1), "PaginationOptions(limit=Some(-1), cursor=None)"),
    (lambda: t.PaginationOptions(cursor="'\x7f\x85\u200b\ufeff\u00e9\u4e2d"),
     'PaginationOptions(limit=None, cursor=Some("\'\\u{7f}\\u{85}\\u{200b}\\u{feff}\u00e9\u4e2d"))'),
    # backup and exchange
    (lambda: t.BackupOptions(), "BackupOptions(checkpoint=None, overwrite=None)"),
    (lambda: t.BackupOptions(overwrite=True), "BackupOptions(checkpoint=None, overwrite=Some(true))"),
    (lambda: t.RestoreOptions(False), "RestoreOptions(overwrite=Some(false))"),
    (lambda: t.OfflineBackupOptions(), "OfflineBackupOptions(overwrite=None)"),
    (lambda: t.ExportOptions(include_schema=False),
     "ExportOptions(include_nodes=None, include_edges=None, pretty=None)"),
    (lambda: t.ExportOptions(True, False, True, True),
     "ExportOptions(include_nodes=Some(true), include_edges=Some(false), pretty=Some(true))"),
    (lambda: t.ImportOptions(batch_size=500), "ImportOptions(skip_existing=None, batch_size=Some(500))"),
    (lambda: t.ImportOptions(False, -5), "ImportOptions(skip_existing=Some(false), batch_size=Some(-5))"),
    (lambda: t.ExportResult(3, 4), "ExportResult(node_count=3, edge_count=4)"),
    (lambda: t.ImportResult(1, 2, 3), "ImportResult(node_count=1, edge_count=2, skipped=3)"),
    (lambda: t.ImportResult(-1, 0, 2**63 - 1), "ImportResult(node_count=-1, edge_count=0, skipped=9223372036854775807)"),
    (lambda: r("BackupResult", path="/tmp/it's here", size=2048, timestamp=99, type="single-file"),
     "BackupResult(path='/tmp/it's here', size=2048, type='single-file')"),
    (lambda: r("BackupResult", path="d\n", size=-1, type="multi-file"),
     "BackupResult(path='d\n', size=-1, type='multi-file')"),
    # statistics
    (lambda: r("DbStats", snapshot_nodes=10, snapshot_edges=4, wal_bytes=512),
     "DbStats(nodes=10, edges=4, wal_bytes=512, recommend_compact=false)"),
    (lambda: r("DbStats", snapshot_nodes=5, delta_nodes_created=7, delta_nodes_deleted=2, snapshot_edges=1,
               delta_edges_added=3, delta_edges_deleted=4, recommend_compact=True),
     "DbStats(nodes=10, edges=0, wal_bytes=0, recommend_compact=true)"),
    (lambda: r("MvccStats", active_transactions=2, gc_runs=5, versions_pruned=17),
     "MvccStats(active_tx=2, gc_runs=5, versions_pruned=17)"),
    (lambda: r("CheckResult", valid=True), "CheckResult(valid=true, errors=0, warnings=0)"),
    (lambda: r("CheckResult", valid=False, errors=["a", "b"], warnings=["w"]),
     "CheckResult(valid=false, errors=2, warnings=1)"),
    (lambda: r("CacheStats", property_cache_hits=1, traversal_cache_hits=2, query_cache_hits=3, query_cache_misses=9),
     "CacheStats(property_hits=1, traversal_hits=2, query_hits=3)"),
    # metrics and health
    (lambda: layer(75, 25, 10, 100), "CacheLayerMetrics(hit_rate=75.00%, size=10/100)"),
    (lambda: layer(0, 0), "CacheLayerMetrics(hit_rate=0.00%, size=0/0)"),
    (lambda: layer(1, 2, 3, 4), "CacheLayerMetrics(hit_rate=33.33%, size=3/4)"),
    (lambda: r("CacheMetrics", enabled=True, property_cache=layer(3, 1), traversal_cache=layer(0, 0),
               query_cache=layer(1, 7)),
     "CacheMetrics(enabled=true, property=75.0%, traversal=0.0%, query=12.5%)"),
    (lambda: r("CacheMetrics"), "CacheMetrics(enabled=false, property=0.0%, traversal=0.0%, query=0.0%)"),
    (lambda: r("DataMetrics", node_count=5, edge_count=6, snapshot_generation=2),
     "DataMetrics(nodes=5, edges=6, gen=2)"),
    (lambda: r("MvccMetrics", enabled=True, active_transactions=1, gc_runs=4),
     "MvccMetrics(enabled=true, active_tx=1, gc_runs=4)"),
    (lambda: r("MemoryMetrics", total_estimate_bytes=1536, delta_estimate_bytes=1024, snapshot_bytes=512),
     "MemoryMetrics(total=1.5 KB, delta=1024, cache=0, snapshot=512)"),
    (lambda: r("DatabaseMetrics", path="/db/x.tovik", data=r("DataMetrics", node_count=3, edge_count=2),
               memory=r("MemoryMetrics", total_estimate_bytes=1073741824)),
     "DatabaseMetrics(path='/db/x.tovik', nodes=3, edges=2, memory=1.00 GB)"),
    (lambda: r("HealthCheckEntry", name="database_open", passed=True, message="Database handle is valid"),
     "HealthCheckEntry(PASS: database_open - Database handle is valid)"),
    (lambda: r("HealthCheckEntry", name="delta_size", passed=False, message="Delta is large"),
     "HealthCheckEntry(FAIL: delta_size - Delta is large)"),
    (lambda: r("HealthCheckResult", healthy=False, checks=[
        r("HealthCheckEntry", name=n, passed=p) for n, p in [("a", True), ("b", True), ("c", False), ("d", True)]]),
     "HealthCheckResult(healthy=false, passed=3/4)"),
    (lambda: r("HealthCheckResult", healthy=True), "HealthCheckResult(healthy=true, passed=0/0)"),
    # traversal results
    (lambda: r("TraversalResult", node_id=5, depth=2, edge_src=1, edge_dst=5, edge_type=3),
     "TraversalResult(node_id=5, depth=2)"),
    (lambda: r("TraversalResult", node_id=-1, depth=1), "TraversalResult(node_id=-1, depth=1)"),
    (lambda: r("PathEdge", src=1, etype=3, dst=2), "PathEdge(1 --[3]--> 2)"),
    (lambda: r("PathEdge", src=-2**63, etype=0, dst=-2), "PathEdge(-9223372036854775808 --[0]--> -2)"),
    (lambda: r("PathResult", path=[1, 5, 9], total_weight=2.0, found=True),
     "PathResult(path=[1, 5, 9], total_weight=2.00)"),
    (lambda: r("PathResult", path=[7], total_weight=0.0, found=True), "PathResult(path=[7], total_weight=0.00)"),
    (lambda: r("PathResult", path=[1, 2, 3, 4], total_weight=3.0, found=True),
     "PathResult(path=[1, 2, 3, 4], total_weight=3.00)"),
    (lambda: r("PathResult", path=[-1], total_weight=0.125, found=True), "PathResult(path=[-1], total_weight=0.12)"),
    (lambda: r("PathResult"), "PathResult(found=False)"),
    (lambda: r("PathResult", path=[1, 2], total_weight=1.0, found=False), "PathResult(found=False)"),
    # graph values and pages
    (lambda: t.Edge(1, 2), "Edge(etype=1, node_id=2)"),
    (lambda: t.Edge(4294967295, -7), "Edge(etype=4294967295, node_id=-7)"),
    (lambda: t.FullEdge(1, 2, 3), "FullEdge(src=1, etype=2, dst=3)"),
    (lambda: t.FullEdge(-1, 0, 0), "FullEdge(src=-1, etype=0, dst=0)"),
    (lambda: t.NodeProp(3, PV.int(5)),
     'NodeProp(key_id=3, value=PropValue { prop_type: "int", bool_value: None, int_value: Some(5), '
     'float_value: None, string_value: None, vector_value: None })'),
    (lambda: t.NodeProp(0, PV.null()),
     'NodeProp(key_id=0, value=PropValue { prop_type: "null", bool_value: None, int_value: None, '
     'float_value: None, string_value: None, vector_value: None })'),
    (lambda: t.NodeProp(1, PV.bool(False)),
     'NodeProp(key_id=1, value=PropValue { prop_type: "bool", bool_value: Some(false), int_value: None, '
     'float_value: None, string_value: None, vector_value: None })'),
    (lambda: t.NodeProp(2, PV.float(1.0)),
     'NodeProp(key_id=2, value=PropValue { prop_type: "float", bool_value: None, int_value: None, '
     'float_value: Some(1.0), string_value: None, vector_value: None })'),
    (lambda: t.NodeProp(2, PV.float(1e16)),
     'NodeProp(key_id=2, value=PropValue { prop_type: "float", bool_value: None, int_value: None, '
     'float_value: Some(1e16), string_value: None, vector_value: None })'),
    (lambda: t.NodeProp(2, PV.float(0.00001)),
     'NodeProp(key_id=2, value=PropValue { prop_type: "float", bool_value: None, int_value: None, '
     'float_value: Some(1e-5), string_value: None, vector_value: None })'),
    (lambda: t.NodeProp(4, PV.string('q"\\\t\0\x1b')),
     'NodeProp(key_id=4, value=PropValue { prop_type: "string", bool_value: None, int_value: None, '
     'float_value: None, string_value: Some("q\\"\\\\\\t\\0\\u{1b}"), vector_value: None })'),
    (lambda: t.NodeProp(5, PV.vector([0.5, 0.0, float("nan"), float("-inf")])),
     'NodeProp(key_id=5, value=PropValue { prop_type: "vector", bool_value: None, int_value: None, '
     'float_value: None, string_value: None, vector_value: Some([0.5, 0.0, NaN, -inf]) })'),
    (lambda: t.NodeWithProps(7), "NodeWithProps(id=7, key=None, props_count=0)"),
    (lambda: t.NodeWithProps(7, "a"), 'NodeWithProps(id=7, key=Some("a"), props_count=0)'),
    (lambda: t.NodeWithProps(-3, 'x"y\n', [t.NodeProp(1, PV.null())] * 2),
     'NodeWithProps(id=-3, key=Some("x\\"y\\n"), props_count=2)'),
    (lambda: t.EdgeWithProps(1, 2, 3, [t.NodeProp(1, PV.int(1))]),
     "EdgeWithProps(src=1, etype=2, dst=3, props_count=1)"),
    (lambda: t.NodePage([1, 2, 3]), "NodePage(count=3, has_more=false, total=None)"),
    (lambda: t.NodePage([1, 2, 3], total=10), "NodePage(count=3, has_more=false, total=Some(10))"),
    (lambda: t.NodePage([], "n:4", True, -1), "NodePage(count=0, has_more=true, total=Some(-1))"),
    (lambda: t.EdgePage([t.FullEdge(1, 2, 3)]), "EdgePage(count=1, has_more=false, total=None)"),
    (lambda: t.EdgePage([], has_more=True, total=0), "EdgePage(count=0, has_more=true, total=Some(0))"),
    # property values
    (lambda: PV.null(), "PropValue(null)"),
    (lambda: PV.bool(True), "PropValue(true)"),
    (lambda: PV.bool(False), "PropValue(false)"),
    (lambda: PV.int(-5), "PropValue(-5)"),
    (lambda: PV.int(2**63 - 1), "PropValue(9223372036854775807)"),
    (lambda: PV.float(3), "PropValue(3)"),
    (lambda: PV.float(0.5), "PropValue(0.5)"),
    (lambda: PV.float(float("nan")), "PropValue(NaN)"),
    (lambda: PV.float(-0.0), "PropValue(-0)"),
    (lambda: PV.float(1e20), "PropValue(100000000000000000000)"),
    (lambda: PV.float(1e-7), "PropValue(0.0000001)"),
    (lambda: PV.float(float("inf")), "PropValue(inf)"),
    (lambda: PV.float(float("-inf")), "PropValue(-inf)"),
    (lambda: PV.float(0.1 + 0.2), "PropValue(0.30000000000000004)"),
    (lambda: PV.string(""), 'PropValue("")'),
    (lambda: PV.string('say "hi"\n'), 'PropValue("say "hi"\n")'),
    (lambda: PV.vector([]), "PropValue(vector, len=0)"),
    (lambda: PV.vector((1, 2)), "PropValue(vector, len=2)"),
    (lambda: r("PropValue", prop_type="float"), "PropValue(0)"),
    (lambda: r("PropValue", prop_type="string"), 'PropValue("")'),
    (lambda: r("PropValue", prop_type="vector"), "PropValue(vector, len=0)"),
    (lambda: r("PropValue", prop_type="bool"), "PropValue(false)"),
    (lambda: r("PropValue", prop_type="int"), "PropValue(0)"),
    (lambda: r("PropValue", prop_type="Int", int_value=3), "PropValue(unknown)"),
]


@pytest.mark.parametrize("make,text", CASES, ids=[c[1][:60] for c in CASES])
def test_repr(make, text):
    assert repr(make()) == text


FORMAT_BYTES = [(0, "0 B"), (1023, "1023 B"), (1024, "1.0 KB"), (1536, "1.5 KB"), (1048575, "1024.0 KB"),
                (1048576, "1.0 MB"), (1073741824, "1.00 GB"), (1610612736, "1.50 GB"), (-5, "-5 B")]


@pytest.mark.parametrize("n,text", FORMAT_BYTES)
def test_memory_human_readable(n, text):
    m = r("MemoryMetrics", total_estimate_bytes=n)
    assert m.human_readable() == text
    assert repr(m) == f"MemoryMetrics(total={text}, delta=0, cache=0, snapshot=0)"


def test_iterator_has_the_default_representation():
    it = iter(t.NodePage([1]))
    assert repr(it).startswith("<builtins.NodePageIterator object at 0x")
