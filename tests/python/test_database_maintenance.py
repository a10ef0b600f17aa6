"""Checkpoint, maintenance, statistics and cache members of Database: signatures, the closed test,
error prefixes and refusals, and what each does to the file and to the data a reader sees; on
every layout (single file; directory; directory with MVCC) where the member has work there, and
the neutral answers where it has none."""

import math
import os

import pytest

import tovik
from db_helpers import (CHECK_EMPTY_WARNING, CHECKS_THE_GRAPH, DIRECTORIES, FOLDS_BESIDE_A_TRANSACTION,  # noqa: F401
                        HAS_WAL_RING, LAYOUTS, OPTIMIZE_READS_OPTIONS, db, db_path, fold, graph_state, layout,
                        layouts_where, ldb, ldb_path, open_at, pv)

PAGE = 4096

# name, text signature, valid arguments
MEMBERS = [
    ("checkpoint", "($self)", ()),
    ("background_checkpoint", "($self)", ()),
    ("should_checkpoint", "($self, threshold=0.5)", (0.5,)),
    ("optimize", "($self, options=None)", (None,)),
    ("vacuum", "($self, shrink_wal=True, min_wal_size=None)", (True, None)),
    ("stats", "($self)", ()),
    ("check", "($self)", ()),
    ("cache_is_enabled", "($self)", ()),
    ("cache_invalidate_node", "($self, node_id)", (1,)),
    ("cache_invalidate_edge", "($self, src, etype, dst)", (1, 2, 3)),
    ("cache_invalidate_key", "($self, key)", ("k",)),
    ("cache_clear", "($self)", ()),
    ("cache_clear_query", "($self)", ()),
    ("cache_clear_key", "($self)", ()),
    ("cache_clear_property", "($self)", ()),
    ("cache_clear_traversal", "($self)", ()),
    ("cache_stats", "($self)", ()),
    ("cache_reset_stats", "($self)", ()),
]
ids = [m[0] for m in MEMBERS]


def fill(db, n=20):
    """n nodes with keys, properties, labels, a chain of edges and vectors, in one transaction."""
    db.begin()
    for i in range(n):
        node = db.create_node(f"k{i}")
        db.set_node_prop_by_name(node, "score", pv(i))
        db.set_node_prop_by_name(node, "name", pv(f"node {i}"))
        db.add_node_label_by_name(node, "Person")
        if i:
            db.add_edge_by_name(node - 1, "NEXT", node)
            db.set_edge_prop_by_name(node - 1, db.get_etype_id("NEXT"), node, "w", pv(i / 2))
        if i % 2 == 0:
            db.set_node_vector(node, db.get_or_create_propkey("emb"), [1.0 + i, 2.0, 3.0])
    db.commit()


def state(db):
    return graph_state(db, probe_ids=range(1, 30), prop_keys=(2, 3, 4), vector_keys=())


def vectors(db):
    key = db.get_propkey_id("emb")
    return {n: db.get_node_vector(n, key) for n in db.list_nodes()}


@pytest.fixture
def closed(db_path):
    d = tovik.Database(db_path)
    d.close()
    return d


@pytest.mark.parametrize("name,sig,args", MEMBERS, ids=ids)
def test_signature_and_closed_database(closed, name, sig, args):
    method = getattr(tovik.Database, name)
    assert method.__text_signature__ == sig
    assert method.__doc__ is None
    with pytest.raises(RuntimeError) as e:
        getattr(closed, name)(*args)
    assert str(e.value) == "Database is closed"


def test_method_table_order():
    present = [n for n in tovik.Database.__dict__ if n in ids]
    assert present == ids


def test_arguments_are_converted_before_the_closed_test(closed):
    cases = [
        (lambda: closed.should_checkpoint(None), TypeError, "argument 'threshold': must be real number, not NoneType"),
        (lambda: closed.should_checkpoint("x"), TypeError, "argument 'threshold': must be real number, not str"),
        (lambda: closed.optimize(42), TypeError,
         "argument 'options': 'int' object cannot be converted to 'SingleFileOptimizeOptions'"),
        (lambda: closed.vacuum(None), TypeError, "argument 'shrink_wal': 'NoneType' object cannot be converted to 'PyBool'"),
        (lambda: closed.vacuum(1), TypeError, "argument 'shrink_wal': 'int' object cannot be converted to 'PyBool'"),
        (lambda: closed.vacuum(True, -1), OverflowError, None),
        (lambda: closed.vacuum(True, 2**64), OverflowError, None),
        (lambda: closed.cache_invalidate_edge(1, -1, 2), OverflowError, "out of range integral type conversion attempted"),
        (lambda: closed.cache_invalidate_key(5), TypeError, "argument 'key': 'int' object cannot be converted to 'PyString'"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as e:
            call()
        if text is not None:
            assert str(e.value) == text
    with pytest.raises(TypeError):
        closed.checkpoint(1)


# A fresh database's (snapshot_gen, snapshot_nodes, wal_segment, wal_bytes): a directory starts its
# first log segment, whose header takes 96 bytes.
FRESH_STATS = {"file": (0, 0, 0, 0), "dir": (0, 0, 1, 96), "mvcc": (0, 0, 1, 96)}


def test_fresh_database_statistics(ldb, layout):
    db, ring = ldb, HAS_WAL_RING[layout]
    assert db.should_checkpoint() is False
    assert db.should_checkpoint(0.0) is ring
    assert db.should_checkpoint(threshold=-1) is ring
    assert db.should_checkpoint(math.nan) is False
    assert db.should_checkpoint(1.5) is False
    s = db.stats()
    assert (s.snapshot_gen, s.snapshot_nodes, s.wal_segment, s.wal_bytes) == FRESH_STATS[layout]
    assert s.recommend_compact is False
    assert (s.mvcc_stats is None) is (layout != "mvcc")
    r = db.check()
    assert (r.valid, r.errors, r.warnings) == (True, [], [CHECK_EMPTY_WARNING[layout]])


FOLDS = {
    "checkpoint": "Failed to checkpoint: ",
    "background_checkpoint": "Failed to background checkpoint: ",
    "optimize": "Failed to optimize: ",
    "vacuum": "Failed to vacuum: ",
}


def test_refusals_inside_a_transaction_and_on_a_read_only_database(ldb_path, layout):
    # A directory has none of the ring's members to refuse (they answer None whatever the state),
    # and its optimise may run beside an open transaction; a read-only optimise is refused
    # everywhere.
    def refused(name, why):
        if name == "optimize":
            return why == "read-only" or not FOLDS_BESIDE_A_TRANSACTION[layout]
        return HAS_WAL_RING[layout]

    d = open_at(ldb_path, layout)
    fill(d, 3)
    for read_only in (False, True):
        d.begin(read_only)
        assert (d.should_checkpoint(), d.cache_is_enabled(), d.cache_stats()) == (False, False, None)
        for name, prefix in FOLDS.items():
            if refused(name, "transaction"):
                with pytest.raises(RuntimeError) as e:
                    getattr(d, name)()
                assert str(e.value) == prefix + "Transaction already in progress"
            else:
                assert getattr(d, name)() is None
        d.rollback()
    d.close()
    ro = open_at(ldb_path, layout, read_only=True)
    for name, prefix in FOLDS.items():
        if refused(name, "read-only"):
            with pytest.raises(RuntimeError) as e:
                getattr(ro, name)()
            assert str(e.value) == prefix + "Database is read-only"
        else:
            assert getattr(ro, name)() is None
    assert ro.should_checkpoint(0.0) is HAS_WAL_RING[layout]
    assert ro.check().valid
    ro.close()


@pytest.mark.parametrize("layout", DIRECTORIES)
def test_members_without_work_on_a_directory(ldb):
    fill(ldb)
    listing = sorted(os.walk(ldb.path))
    for call in ("checkpoint", "background_checkpoint", "vacuum", "cache_clear", "cache_clear_query",
                 "cache_clear_key", "cache_clear_property", "cache_clear_traversal", "cache_reset_stats"):
        assert getattr(ldb, call)() is None
    assert ldb.cache_invalidate_node(1) is None and ldb.cache_invalidate_edge(1, 1, 2) is None
    assert ldb.cache_invalidate_key("k") is None
    assert (ldb.should_checkpoint(0.0), ldb.cache_is_enabled(), ldb.cache_stats()) == (False, False, None)
    assert sorted(os.walk(ldb.path)) == listing


# ---------------------------------------------------------------- folding and checking

# Every compression where the optimise reads its options; one where it reads none.
COMPRESSIONS = [(layout, kind) for layout in LAYOUTS for kind in ("zstd", "gzip", "deflate", "ZSTD", "none")
                if OPTIMIZE_READS_OPTIONS[layout] or kind == "zstd"]


@pytest.mark.parametrize("layout,kind", COMPRESSIONS)
def test_optimize_with_compression_keeps_every_read(ldb_path, layout, kind):
    d = open_at(ldb_path, layout)
    fill(d, 40)
    fold(d)
    d.begin()
    d.set_node_prop_by_name(3, "score", pv(-3))
    d.commit()
    expected = state(d)
    opts = tovik.SingleFileOptimizeOptions(tovik.CompressionOptions(enabled=True, compression_type=kind, min_size=16))
    d.optimize(opts)
    assert state(d) == expected
    assert d.stats().snapshot_gen == 2
    fold(d)  # reads the compressed snapshot back in full
    assert state(d) == expected
    d.close()
    d = open_at(ldb_path, layout)
    assert state(d) == expected
    d.close()


def test_optimize_options(ldb, layout):
    db = ldb
    fill(db, 5)
    brotli = tovik.SingleFileOptimizeOptions(tovik.CompressionOptions(compression_type="Brotli"))
    if OPTIMIZE_READS_OPTIONS[layout]:
        with pytest.raises(RuntimeError) as e:
            db.optimize(brotli)
        assert str(e.value) == "Unknown compression_type: Brotli"
        assert db.stats().snapshot_gen == 0  # nothing changed
    else:
        db.optimize(brotli)
        assert db.stats().snapshot_gen == 1
    before = db.stats().snapshot_gen
    db.optimize()
    db.optimize(None)
    db.optimize(tovik.SingleFileOptimizeOptions())
    db.optimize(options=tovik.SingleFileOptimizeOptions(tovik.CompressionOptions(compression_type="zstd")))
    assert db.stats().snapshot_gen == before + 4
    assert db.count_nodes() == 5


@pytest.mark.parametrize("layout", layouts_where(CHECKS_THE_GRAPH))
def test_check_reports_an_edge_into_a_missing_node(ldb):
    db = ldb
    db.begin()
    a = db.create_node()
    db.add_edge(a, 4, 99)
    db.commit()
    r = db.check()
    assert r.valid is False and not r
    assert r.errors == ["Edge references non-existent destination node: 1 -[4]-> 99"]
    assert repr(r) == "CheckResult(valid=false, errors=1, warnings=0)"
    db.begin()
    db.add_edge(98, 5, 97)  # neither end exists: both messages, source first
    db.commit()
    assert db.check().errors == [
        "Edge references non-existent destination node: 1 -[4]-> 99",
        "Edge references non-existent source node: 98 -[5]-> 97",
        "Edge references non-existent destination node: 98 -[5]-> 97",
    ]


# ---------------------------------------------------------------- a single file's WAL ring and caches
# (a directory has neither: its members answer None or False, above)

def test_checkpoint_keeps_everything_and_reopen_replays_nothing(db_path):
    d = tovik.Database(db_path)
    fill(d)
    before, vecs = state(d), vectors(d)
    d.checkpoint()
    s = d.stats()
    assert (s.snapshot_gen, s.snapshot_nodes, s.delta_nodes_created, s.wal_bytes) == (1, 20, 0, 0)
    assert s.node_count() == 20 and s.edge_count() == 19
    # A checkpoint writes store vectors as vector-valued properties too; compare the rest.
    assert vectors(d) == vecs
    d.begin()
    d.delete_node(5)
    d.commit()
    expected, vecs = state(d), vectors(d)
    d.background_checkpoint()
    assert d.stats().snapshot_gen == 2
    d.close()
    with open(db_path, "rb") as f:
        header = f.read(PAGE)
    assert header[160] == 0 and header[161] == 0
    assert int.from_bytes(header[80:88], "little") == 0  # wal_head: nothing to replay
    d = tovik.Database(db_path)
    assert state(d)["nodes"] == expected["nodes"]
    assert state(d)["edges"] == expected["edges"]
    assert vectors(d) == vecs
    assert d.get_node_by_key("k7") == 8
    assert d.check().valid
    d.close()


def test_vacuum_shrinks_the_wal_and_the_file_follows_the_arithmetic(db_path):
    d = tovik.Database(db_path)
    fill(d, 30)
    d.checkpoint()
    expected = state(d)
    pages = lambda: os.path.getsize(db_path) // PAGE  # noqa: E731
    with open(db_path, "rb") as f:
        header = f.read(PAGE)
    snap_pages = int.from_bytes(header[56:64], "little")
    d.vacuum()
    assert pages() == 1 + 16 + snap_pages
    assert state(d) == expected
    d.vacuum(min_wal_size=8 * PAGE)  # shrinks further to 8 pages
    assert pages() == 1 + 8 + snap_pages
    d.vacuum(True, 100000)  # 25 pages: the WAL never grows
    assert pages() == 1 + 8 + snap_pages
    d.vacuum(shrink_wal=False)
    assert pages() == 1 + 8 + snap_pages
    d.begin()
    d.create_node("after")
    d.commit()
    d.close()
    d = tovik.Database(db_path)
    assert d.get_node_by_key("after") == 31
    d.close()


def test_vacuum_to_zero_keeps_one_page_and_stays_writable(db_path):
    d = tovik.Database(db_path)
    d.vacuum(True, 0)
    assert os.path.getsize(db_path) == 2 * PAGE
    d.begin()
    d.create_node()
    d.commit()
    d.close()
    d = tovik.Database(db_path)
    assert d.count_nodes() == 1
    d.close()


def test_vacuum_with_nothing_to_do_leaves_the_file_alone(db_path):
    d = tovik.Database(db_path)
    fill(d, 3)  # records in the WAL, no snapshot
    with open(db_path, "rb") as f:
        before = f.read()
    d.vacuum(shrink_wal=False)
    d.vacuum()
    with open(db_path, "rb") as f:
        assert f.read() == before
    d.close()


def test_automatic_checkpoints_during_a_bulk_load(db_path):
    opts = tovik.OpenOptions(auto_checkpoint=True, checkpoint_threshold=0.5, wal_size=64 * 1024,
                             sync_mode=tovik.SyncMode.normal())
    d = tovik.Database(db_path, opts)
    key = d.get_or_create_propkey("i")
    for t in range(60):
        d.begin()
        for i in range(50):
            n = d.create_node(f"n{t * 50 + i}")
            d.set_node_prop(n, key, pv(t * 50 + i))
        d.commit()
    s = d.stats()
    assert s.snapshot_gen > 1
    assert d.count_nodes() == 3000
    assert d.should_checkpoint(0.5) is False
    d.close()
    d = tovik.Database(db_path)
    assert d.count_nodes() == 3000
    assert d.get_node_prop(d.get_node_by_key("n2999"), key).value() == 2999
    d.close()


@pytest.mark.parametrize("threshold, checkpointed", [(math.nan, False), (0.9, False), (0.0, True)])
def test_automatic_checkpoint_runs_only_when_the_threshold_is_reached(db_path, threshold, checkpointed):
    opts = tovik.OpenOptions(auto_checkpoint=True, checkpoint_threshold=threshold, background_checkpoint=False)
    d = tovik.Database(db_path, opts)
    d.begin()
    d.create_node("a")
    d.commit()
    assert (d.stats().snapshot_gen > 0) is checkpointed
    d.close()


def test_cache_members_with_and_without_caches(db_path, tmp_path):
    d = tovik.Database(db_path, tovik.OpenOptions(cache_enabled=True))
    assert d.cache_is_enabled() is True
    fill(d, 4)
    for _ in range(3):
        d.get_node_prop(1, 2)
        d.traverse_out(1)
    s = d.cache_stats()
    assert isinstance(s, tovik.CacheStats)
    fields = ["property_cache_hits", "property_cache_misses", "property_cache_size", "traversal_cache_hits",
              "traversal_cache_misses", "traversal_cache_size", "query_cache_hits", "query_cache_misses",
              "query_cache_size"]
    assert [getattr(s, f) for f in fields] == [0] * 9
    assert s.property_hit_rate() == 0.0
    for name in ("cache_clear", "cache_clear_query", "cache_clear_key", "cache_clear_property",
                 "cache_clear_traversal", "cache_reset_stats"):
        assert getattr(d, name)() is None
    assert d.cache_invalidate_node(1) is None
    assert d.cache_invalidate_edge(1, 2, 3) is None
    assert d.cache_invalidate_key("") is None
    assert d.cache_is_enabled() is True
    d.close()

    plain = tovik.Database(str(tmp_path / "plain.tovik"))
    assert plain.cache_is_enabled() is False
    assert plain.cache_stats() is None
    assert plain.cache_clear() is None
    plain.close()

    # Sizes given without cache_enabled change nothing.
    d = tovik.Database(str(tmp_path / "sizes.tovik"), tovik.OpenOptions(cache_max_node_props=0))
    assert d.cache_is_enabled() is False
    d.close()


@pytest.mark.parametrize("field", ["cache_max_node_props", "cache_max_edge_props", "cache_max_traversal_entries",
                                   "cache_max_query_entries"])
def test_a_zero_cache_limit_refuses_the_open(tmp_path, field):
    path = str(tmp_path / "z.tovik")
    with pytest.raises(RuntimeError) as e:
        tovik.Database(path, tovik.OpenOptions(cache_enabled=True, **{field: 0}))
    assert str(e.value) == "Failed to open database: LRU cache max_size must be greater than 0"


def test_huge_cache_limits_reserve_nothing(tmp_path):
    d = tovik.Database(str(tmp_path / "h.tovik"),
                       tovik.OpenOptions(cache_enabled=True, cache_max_node_props=2**62, cache_max_query_entries=2**62))
    assert d.cache_stats().property_cache_size == 0
    d.close()
