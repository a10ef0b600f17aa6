"""Batch streaming (stream_nodes, stream_nodes_with_props, stream_edges, stream_edges_with_props)
and cursor pagination (get_nodes_page, get_edges_page) on every layout (single file; directory;
directory with MVCC), as a Python user calls them."""

import pytest

import tovik
from db_helpers import db_path, fold, layout, ldb, ldb_path, plain, pv, seen  # noqa: F401  (fixtures)
from tovik import FullEdge, PaginationOptions, StreamOptions

STREAMS = ["stream_nodes", "stream_nodes_with_props", "stream_edges", "stream_edges_with_props"]
PAGES = ["get_nodes_page", "get_edges_page"]


def make_nodes(db, n, keyed=False):
    db.begin()
    ids = [db.create_node(f"k{i}" if keyed else None) for i in range(n)]
    db.commit()
    return ids


def chain(db, ids, etype=1):
    """Edges ids[i] -> ids[i + 1]."""
    db.begin()
    for a, b in zip(ids, ids[1:]):
        db.add_edge(a, etype, b)
    db.commit()


def walk(method, limit=None):
    """Every page of a walk that follows next_cursor until has_more is false."""
    pages, cursor = [], None
    while True:
        page = method(PaginationOptions(limit=limit, cursor=cursor))
        pages.append(page)
        assert (page.next_cursor is not None) == page.has_more
        if not page.has_more:
            return pages
        cursor = page.next_cursor
        assert len(pages) < 10000, "the walk does not end"


@pytest.fixture
def db(ldb):
    """Every test of this file that takes `db` runs on each layout."""
    return ldb


def edge_tuples(edges):
    return [(e.src, e.etype, e.dst) for e in edges]


# ---------------------------------------------------------------- streaming

def test_empty_database(db):
    for name in STREAMS:
        assert getattr(db, name)() == []  # no batch at all, not one empty batch
    for name in PAGES:
        page = getattr(db, name)()
        assert (page.items, page.has_more, page.next_cursor, page.total) == ([], False, None, 0)


def test_default_batch_size_is_1000(db):
    make_nodes(db, 2500)
    for options in (None, StreamOptions(), StreamOptions(batch_size=0), StreamOptions(batch_size=None)):
        batches = db.stream_nodes(options)
        assert [len(b) for b in batches] == [1000, 1000, 500]
    assert db.stream_nodes(options=StreamOptions(batch_size=1000)) == db.stream_nodes()


@pytest.mark.parametrize(
    "batch_size, sizes",
    [(1, [1, 1, 1, 1, 1]), (2, [2, 2, 1]), (5, [5]), (7, [5]), (10**15, [5]), (2**63 - 1, [5])],
)
def test_batch_sizes(db, batch_size, sizes):
    ids = make_nodes(db, 5, keyed=True)
    chain(db, ids + [ids[0]])  # five edges
    options = StreamOptions(batch_size=batch_size)
    for name in STREAMS:
        assert [len(b) for b in getattr(db, name)(options)] == sizes, name


def test_streams_follow_the_listings_over_snapshot_and_delta(db):
    ids = make_nodes(db, 12)
    chain(db, ids)
    fold(db)
    db.begin()
    db.delete_node(ids[3])  # a snapshot node, with its edges
    db.delete_edge(ids[7], 1, ids[8])  # a snapshot edge
    late = db.create_node()
    db.add_edge(late, 2, ids[0])
    db.delete_node(ids[10])
    db.commit()
    nodes = [n for batch in db.stream_nodes(StreamOptions(batch_size=4)) for n in batch]
    assert nodes == db.list_nodes() == sorted(nodes)  # ascending across batches
    assert ids[3] not in nodes and ids[10] not in nodes and late in nodes
    edges = [e for batch in db.stream_edges(StreamOptions(batch_size=3)) for e in batch]
    assert edges == db.list_edges()
    assert all(type(e) is FullEdge for e in edges)
    listed = edge_tuples(edges)
    assert (ids[7], 1, ids[8]) not in listed and (late, 2, ids[0]) in listed
    assert not any(ids[3] in (s, d) for s, _, d in listed)


def test_uncommitted_writes_are_streamed_where_the_writer_reads_them(db, layout):
    make_nodes(db, 2)
    db.begin()
    n = db.create_node("open")
    assert (n in db.stream_nodes()[0]) is seen(layout, True, False)
    assert db.get_nodes_page().total == seen(layout, 3, 2)
    db.rollback()
    assert n not in db.stream_nodes()[0]


def test_with_props(db):
    db.begin()
    a = db.create_node("alpha")
    b = db.create_node()  # no key, no properties
    c = db.create_node("gamma")
    db.set_node_prop(a, 1, pv(7))
    db.set_node_prop(a, 2, pv("x"))
    db.set_node_prop(c, 3, pv([1.0, 2.0]))
    db.add_edge(a, 1, b)
    db.add_edge(b, 2, c)
    db.set_edge_prop(a, 1, b, 4, pv(2.5))
    db.commit()

    batches = db.stream_nodes_with_props(StreamOptions(batch_size=2))
    assert [[n.id for n in batch] for batch in batches] == db.stream_nodes(StreamOptions(batch_size=2))
    nodes = {n.id: n for batch in batches for n in batch}
    assert nodes[a].key == "alpha" and nodes[b].key is None and nodes[c].key == "gamma"
    assert {p.key_id: plain(p.value) for p in nodes[a].props} == {1: ("int", 7), 2: ("string", "x")}
    assert nodes[b].props == []
    assert {p.key_id: plain(p.value) for p in nodes[c].props} == {3: ("vector", [1.0, 2.0])}

    [edges] = db.stream_edges_with_props()
    assert edge_tuples(edges) == [(a, 1, b), (b, 2, c)]
    assert [(p.key_id, plain(p.value)) for p in edges[0].props] == [(4, ("float", 2.5))]
    assert edges[1].props == []


# ---------------------------------------------------------------- pagination

def test_paging_250_nodes(db):
    ids = make_nodes(db, 250)
    pages = walk(db.get_nodes_page)
    assert [len(p.items) for p in pages] == [100, 100, 50]
    assert [p.has_more for p in pages] == [True, True, False]
    assert [p.next_cursor for p in pages] == [f"n:{ids[99]}", f"n:{ids[199]}", None]
    assert all(p.total == 250 for p in pages)
    assert [n for p in pages for n in p.items] == db.list_nodes()
    assert [len(p.items) for p in walk(db.get_nodes_page, limit=0)] == [100, 100, 50]
    assert [len(p.items) for p in walk(db.get_nodes_page, limit=7)] == [7] * 35 + [5]
    assert [len(p.items) for p in walk(db.get_nodes_page, limit=2**63 - 1)] == [250]


def test_limit_equal_to_count_needs_no_empty_follow_up(db):
    make_nodes(db, 100)
    page = db.get_nodes_page(PaginationOptions(limit=100))
    assert (len(page.items), page.has_more, page.next_cursor) == (100, False, None)
    page = db.get_nodes_page()
    assert (len(page.items), page.has_more, page.next_cursor) == (100, False, None)


def test_paging_edges(db):
    ids = make_nodes(db, 30)
    chain(db, ids)
    fold(db)
    db.begin()
    db.delete_edge(ids[4], 1, ids[5])
    db.add_edge(ids[0], 3, ids[29])
    db.add_edge(ids[29], 3, ids[0])
    db.commit()
    listing = edge_tuples(db.list_edges())
    assert len(listing) == 30
    for limit in (None, 1, 4, 30):
        pages = walk(db.get_edges_page, limit)
        assert all(p.total == 30 and p.items for p in pages)
        assert [e for p in pages for e in edge_tuples(p.items)] == listing
        for p in pages[:-1]:
            last = p.items[-1]
            assert p.next_cursor == f"e:{last.src}:{last.etype}:{last.dst}"


def test_node_cursor_rules(db):
    ids = make_nodes(db, 10)
    first = db.get_nodes_page(PaginationOptions(limit=3)).items
    assert first == ids[:3]

    def items(cursor):
        return db.get_nodes_page(PaginationOptions(limit=3, cursor=cursor)).items

    for bad in ["n:abc", "x:5", "n:", "n:-3", "n: 3", "n:3x", "n:18446744073709551616", "e:1:1:2", ""]:
        assert items(bad) == first, bad
    assert items(f"n:+{ids[2]}") == items(f"n:{ids[2]}") == ids[3:6]
    assert items(f"n:{ids[4]}")[0] == ids[5]
    # ids are ascending: after n:k comes the smallest id above k
    last = db.get_nodes_page(PaginationOptions(cursor=f"n:{ids[-1]}"))
    assert (last.items, last.has_more, last.next_cursor, last.total) == ([], False, None, 10)
    assert items(f"n:{ids[-1] + 1000}") == []


def test_edge_cursor_rules(db):
    ids = make_nodes(db, 6)
    chain(db, ids)
    listing = edge_tuples(db.list_edges())

    def items(cursor):
        return edge_tuples(db.get_edges_page(PaginationOptions(limit=2, cursor=cursor)).items)

    for bad in ["e:1:2", "e:1:2:3:4", "e:1:4294967296:3", "e:a:2:3", "e:1:2:3:", f"n:{ids[0]}"]:
        assert items(bad) == listing[:2], bad
    s, t, d = listing[1]
    assert items(f"e:{s}:{t}:{d}") == listing[2:4]
    assert items(f"e:+{s}:+{t}:+{d}") == listing[2:4]
    s, t, d = listing[-1]
    page = db.get_edges_page(PaginationOptions(cursor=f"e:{s}:{t}:{d}"))
    assert (page.items, page.has_more, page.next_cursor, page.total) == ([], False, None, 5)


def test_cursor_after_writes(db):
    ids = make_nodes(db, 8)
    chain(db, ids)
    fold(db)
    page = db.get_nodes_page(PaginationOptions(limit=3))
    cursor = page.next_cursor
    # Another node deleted and one created: the walk goes on after the cursor's node.
    db.begin()
    db.delete_node(ids[5])
    new = db.create_node()
    db.commit()
    rest = db.get_nodes_page(PaginationOptions(limit=100, cursor=cursor))
    assert rest.items == [ids[3], ids[4], ids[6], ids[7], new]
    assert rest.total == 8
    # The cursor's own node deleted (from the snapshot): the walk goes on from where it stood.
    db.begin()
    db.delete_node(ids[2])
    db.commit()
    gone = db.get_nodes_page(PaginationOptions(limit=100, cursor=cursor))
    assert (gone.items, gone.has_more, gone.next_cursor, gone.total) == (rest.items, False, None, 7)
    # A node created in the delta, then deleted: it was the last one, so the walk is over.
    delta_cursor = f"n:{new}"
    db.begin()
    db.delete_node(new)
    db.commit()
    assert db.get_nodes_page(PaginationOptions(cursor=delta_cursor)).items == []
    # An edge cursor whose edge was deleted.
    edges = db.list_edges()
    e = edges[0]
    edge_cursor = f"e:{e.src}:{e.etype}:{e.dst}"
    assert db.get_edges_page(PaginationOptions(cursor=edge_cursor)).items == edges[1:]
    db.begin()
    db.delete_edge(e.src, e.etype, e.dst)
    db.commit()
    page = db.get_edges_page(PaginationOptions(cursor=edge_cursor))
    assert (page.items, page.has_more, page.total) == (edges[1:], False, len(edges) - 1)


def test_options_are_copied_at_the_call(db):
    make_nodes(db, 5)
    options = PaginationOptions(limit=2)
    page = db.get_nodes_page(options)
    options.limit = 4
    options.cursor = page.next_cursor
    assert len(page.items) == 2 and len(db.get_nodes_page(options).items) == 3


# ---------------------------------------------------------------- arguments and frame

def test_signatures():
    for name in STREAMS + PAGES:
        method = getattr(tovik.Database, name)
        assert method.__text_signature__ == "($self, options=None)"


@pytest.mark.parametrize("name", STREAMS)
def test_stream_argument_errors(db, name):
    method = getattr(db, name)
    with pytest.raises(TypeError, match=r"^argument 'options': 'OpenOptions' object cannot be converted to 'StreamOptions'$"):
        method(tovik.OpenOptions())
    with pytest.raises(TypeError, match=r"'PaginationOptions' object cannot be converted to 'StreamOptions'"):
        method(PaginationOptions())
    with pytest.raises(RuntimeError, match=r"^batch_size must be non-negative$"):
        method(StreamOptions(batch_size=-1))
    with pytest.raises(TypeError, match=rf"Database.{name}\(\) got an unexpected keyword argument 'batch_size'"):
        method(batch_size=2)
    with pytest.raises(TypeError):
        method(None, None)
    assert method(options=None) == []


@pytest.mark.parametrize("name", PAGES)
def test_page_argument_errors(db, name):
    method = getattr(db, name)
    with pytest.raises(TypeError, match=r"^argument 'options': 'StreamOptions' object cannot be converted to 'PaginationOptions'$"):
        method(StreamOptions())
    with pytest.raises(RuntimeError, match=r"^limit must be non-negative$"):
        method(PaginationOptions(limit=-1))
    assert method(options=PaginationOptions(limit=0)).items == []


def test_closed_database(db_path):
    db = tovik.Database(db_path)
    db.close()
    # The option checks come before the lock, so they win over "Database is closed".
    for name in STREAMS:
        with pytest.raises(RuntimeError, match=r"^batch_size must be non-negative$"):
            getattr(db, name)(StreamOptions(batch_size=-1))
        for options in (None, StreamOptions(batch_size=3)):
            with pytest.raises(RuntimeError, match=r"^Database is closed$"):
                getattr(db, name)(options)
    for name in PAGES:
        with pytest.raises(RuntimeError, match=r"^limit must be non-negative$"):
            getattr(db, name)(PaginationOptions(limit=-1))
        with pytest.raises(RuntimeError, match=r"^Database is closed$"):
            getattr(db, name)(PaginationOptions(limit=3, cursor="n:1"))
