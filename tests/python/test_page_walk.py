"""Page walks checked page by page against the listings they page through, on every layout and in
every state: writes still in the log, after a fold, after a reopen, and inside an open transaction.

Each page that get_nodes_page / get_edges_page returns must be the page cut out of the complete
listing (list_nodes() / list_edges() read at the same moment) by these rules:
  - the page starts right after the first listed element equal to the cursor's element;
  - a cursor whose element is not listed (deleted, or never there) resumes where the element would
    stand: nodes at the first greater id of the ascending node listing; edges in the listing's run
    the edge belongs to (the snapshot's edges, then those added since the last fold, each run
    ascending by (source, type, destination)) at its first greater edge;
  - up to `limit` elements (100 when none or 0), `has_more` when more follow, `next_cursor` naming
    the last item then, and `total` the count of the whole database.
The graph has self-loops, several edge types between the same ends, deleted nodes and edges on
both sides of a fold, and an edge deleted from the snapshot and added again.
"""

import bisect
import random

import pytest

from db_helpers import LAYOUTS, SEES_OWN_WRITES, fold, layout_path, open_at
from tovik import PaginationOptions

LIMITS = (None, 1, 3, 7, 1000)
CURSOR_LIMIT = 4
MALFORMED = ("n:abc", "n:-1", "n:", "x:1", "e:1:2", "e:1:2:3:4", "e:1:4294967296:3", "e:a:1:1", "")


def node_cursor(n):
    return f"n:{n}"


def edge_cursor(e):
    return "e:{}:{}:{}".format(*e)


def listed_edges(db):
    return [(e.src, e.etype, e.dst) for e in db.list_edges()]


def start_after(listing, after, snapshot_edges):
    """Where the page after the element `after` starts in `listing` (None: from the start)."""
    if after is None:
        return 0
    try:
        return listing.index(after) + 1
    except ValueError:
        pass
    if isinstance(after, int):
        assert listing == sorted(listing), "a node listing out of id order cannot place a missing cursor"
        return bisect.bisect_right(listing, after)
    # The listing is the snapshot's run, then the run added since; the edge goes back into its own.
    boundary = next((i for i, e in enumerate(listing) if e not in snapshot_edges), len(listing))
    lo, hi = (0, boundary) if after in snapshot_edges else (boundary, len(listing))
    run = listing[lo:hi]
    assert run == sorted(run)
    return lo + bisect.bisect_right(run, after)


def expected_page(listing, total, after, limit, snapshot_edges, cursor_of):
    size = limit or 100
    start = start_after(listing, after, snapshot_edges)
    items = listing[start:start + size]
    has_more = len(listing) - start > size
    return items, has_more, cursor_of(items[-1]) if has_more else None, total


class Pages:
    """One kind of page (nodes or edges) of a database, and the model that tells each page."""

    def __init__(self, db, kind, snapshot_edges):
        self.db = db
        self.kind = kind
        self.snapshot_edges = snapshot_edges if kind == "edges" else set()
        if kind == "nodes":
            self.listing, self.total, self.cursor_of = db.list_nodes(), db.count_nodes(), node_cursor
        else:
            self.listing, self.total, self.cursor_of = listed_edges(db), db.count_edges(), edge_cursor

    def got(self, cursor, limit):
        options = PaginationOptions(limit=limit, cursor=cursor)
        if self.kind == "nodes":
            page = self.db.get_nodes_page(options)
            items = page.items
        else:
            page = self.db.get_edges_page(options)
            items = [(e.src, e.etype, e.dst) for e in page.items]
        return items, page.has_more, page.next_cursor, page.total

    def want(self, after, limit):
        return expected_page(self.listing, self.total, after, limit, self.snapshot_edges, self.cursor_of)

    def check_walk(self, limit):
        cursor, after, seen = None, None, []
        while True:
            got = self.got(cursor, limit)
            assert got == self.want(after, limit), (self.kind, limit, cursor)
            seen += got[0]
            if not got[1]:
                break
            cursor, after = got[2], got[0][-1]
        assert seen == self.listing

    def check_cursor(self, after):
        cursor = self.cursor_of(after)
        assert self.got(cursor, CURSOR_LIMIT) == self.want(after, CURSOR_LIMIT), (self.kind, cursor)


class Graph:
    """A database of one layout, written at random, with what a test needs to know of its past:
    every node and edge it ever had, and the edges its snapshot holds."""

    def __init__(self, path, layout, seed):
        self.path, self.layout = path, layout
        self.db = open_at(path, layout)
        self.rnd = random.Random(seed)
        self.nodes, self.edges = [], []  # ever created / added
        self.snapshot_edges = set()

    def write(self, new_nodes, new_edges, deleted_nodes, deleted_edges, readd=0):
        db, rnd = self.db, self.rnd
        live_edges = listed_edges(db)
        fresh = [db.create_node(f"k{len(self.nodes) + i}" if i % 3 else None) for i in range(new_nodes)]
        self.nodes += fresh
        live = (db.list_nodes() if SEES_OWN_WRITES[self.layout] else db.list_nodes() + fresh)
        for _ in range(new_edges):
            src = rnd.choice(live)
            dst = src if rnd.random() < 0.1 else rnd.choice(live)  # self-loops
            for etype in rnd.sample((1, 2, 3), rnd.choice((1, 1, 2, 3))):  # parallel edges of other types
                db.add_edge(src, etype, dst)
                self.edges.append((src, etype, dst))
        for e in rnd.sample(live_edges, min(deleted_edges, len(live_edges))):
            db.delete_edge(*e)
        for e in rnd.sample(live_edges, min(readd, len(live_edges))):
            db.add_edge(*e)  # deleted from the snapshot above, or a second add of a live edge
        for n in rnd.sample(live, min(deleted_nodes, len(live))):
            db.delete_node(n)

    def committed(self, *args, **kwargs):
        self.db.begin()
        self.write(*args, **kwargs)
        self.db.commit()

    def fold(self):
        fold(self.db)
        self.snapshot_edges = set(listed_edges(self.db))

    def reopen(self):
        self.db.close()
        self.db = open_at(self.path, self.layout)

    def check(self):
        """Every walk and every cursor, each page against the listing."""
        for kind, ever, invented in (
            ("nodes", self.nodes, [0, max(self.nodes, default=0) + 1, 2**63 - 1]),
            ("edges", self.edges, [(0, 1, 0), (1, 99, 1), (2**63 - 1, 1, 1)]),
        ):
            pages = Pages(self.db, kind, self.snapshot_edges)
            for limit in LIMITS:
                pages.check_walk(limit)
            listed = set(pages.listing)
            missing = sorted(set(ever) - listed)
            for after in pages.listing + missing + invented:
                pages.check_cursor(after)
            for bad in MALFORMED:
                assert pages.got(bad, CURSOR_LIMIT) == pages.want(None, CURSOR_LIMIT), (kind, bad)
        return self


@pytest.mark.parametrize("layout", LAYOUTS)
def test_every_page_of_every_state(tmp_path, layout):
    g = Graph(layout_path(tmp_path, layout), layout, seed=LAYOUTS.index(layout))
    g.check()  # empty
    # Everything in the log.
    g.committed(new_nodes=120, new_edges=160, deleted_nodes=8, deleted_edges=20)
    g.committed(new_nodes=20, new_edges=40, deleted_nodes=4, deleted_edges=10, readd=5)
    g.check()
    # Everything folded.
    g.fold()
    g.check()
    # The snapshot with writes over it: deletions on both sides, edges added from and to snapshot
    # nodes, snapshot edges deleted and added again.
    g.committed(new_nodes=50, new_edges=120, deleted_nodes=10, deleted_edges=30, readd=15)
    g.committed(new_nodes=10, new_edges=30, deleted_nodes=6, deleted_edges=10, readd=5)
    g.check()
    # The same state read back from the log.
    g.reopen()
    g.check()
    # Inside an open transaction: a single file pages through its own writes, a directory through
    # the committed state only; either way the pages follow the listing read beside them.
    g.db.begin()
    g.write(new_nodes=8, new_edges=20, deleted_nodes=5, deleted_edges=10, readd=3)
    g.check()
    g.db.rollback()
    g.check()
    # A fold of a database whose every node is deleted, then new writes.
    g.committed(new_nodes=0, new_edges=0, deleted_nodes=10**6, deleted_edges=0)
    g.fold()
    g.committed(new_nodes=30, new_edges=40, deleted_nodes=3, deleted_edges=5)
    g.check()
    g.db.close()


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("limit", [1, 5, None])
def test_a_walk_that_deletes_what_it_reads(tmp_path, layout, limit):
    """Each page's elements are deleted before the next page is asked for: the cursor's element is
    gone every time, and the walk still visits every element once, in listing order."""
    g = Graph(layout_path(tmp_path, layout), layout, seed=7)
    g.committed(new_nodes=60, new_edges=80, deleted_nodes=0, deleted_edges=0)
    g.fold()
    g.committed(new_nodes=40, new_edges=80, deleted_nodes=5, deleted_edges=10, readd=5)
    db = g.db
    for kind in ("edges", "nodes"):  # edges first: deleting a node takes its edges along
        listing = Pages(db, kind, g.snapshot_edges).listing
        cursor, after, seen = None, None, []
        while True:
            pages = Pages(db, kind, g.snapshot_edges)  # the listing as it is now
            got = pages.got(cursor, limit)
            assert got == pages.want(after, limit), (kind, cursor)
            seen += got[0]
            db.begin()
            for item in got[0]:
                db.delete_node(item) if kind == "nodes" else db.delete_edge(*item)
            db.commit()
            if not got[1]:
                break
            cursor, after = got[2], got[0][-1]
            assert len(seen) < 10**4
        assert seen == listing
        assert (db.count_nodes() if kind == "nodes" else db.count_edges()) == 0
    db.close()


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("later", [False, True], ids=["same transaction", "later transaction"])
def test_snapshot_edges_added_back_after_an_end_is_deleted(tmp_path, layout, later):
    """A folded node's deletion deletes its edges; those added back afterwards (from it, to it, a
    self-loop) are listed, counted and paged alike until a fold drops them with the node."""
    g = Graph(layout_path(tmp_path, layout), layout, seed=3)
    db = g.db
    db.begin()
    a, b, c = (db.create_node() for _ in range(3))
    back = [(b, 1, a), (a, 1, b), (b, 2, b)]
    for e in back + [(b, 1, c), (a, 2, c)]:
        db.add_edge(*e)
    db.commit()
    g.fold()
    db.begin()
    db.delete_node(b)
    if later:
        db.commit()
        db.begin()
    for e in back:
        db.add_edge(*e)
    db.commit()

    def agree(want):
        assert sorted(listed_edges(g.db)) == sorted(want)
        assert g.db.count_edges() == len(want)
        pages = Pages(g.db, "edges", g.snapshot_edges)
        for limit in (1, 2, None):
            pages.check_walk(limit)

    agree(back + [(a, 2, c)])
    g.reopen()
    agree(back + [(a, 2, c)])
    g.fold()
    agree([(a, 2, c)])
    g.db.close()
