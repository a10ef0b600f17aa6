"""Page walks checked page by page against the listings they page through, on every layout and in
every state: writes still in the log, after a fold, after a reopen, and inside an open transaction.

Each page that get_nodes_page / get_edges_page returns must be the page cut out of the complete
listing (list_nodes() / list_edges() read at the same moment) by these rules:
  - the page starts right after the first listed element equal to the cursor's element;
  - a cursor whose element is not listed (deleted, or never there) resumes where the element would
    stand: nodes at the first greater id of the ascending node listing; edges at the first greater
    edge of the listing's run the edge belongs to. The edge listing is two runs, each ascending by
    (source, type, destination): the snapshot's edges, then those written since the last fold. An
    edge the snapshot holds belongs to the first; one written since the fold (an edge from its
    source to its destination was added since, whatever became of it or of its ends) to the
    second; any other (folded away, or never there, whatever its node ids) to the first run when
    one of its listed edges sorts after it, else to the second;
  - up to `limit` elements (100 when none or 0), `has_more` when more follow, `next_cursor` naming
    the last item then, and `total` the count of the whole database.
The graph has self-loops, several edge types between the same ends, deleted nodes and edges on
both sides of a fold, and an edge deleted from the snapshot and added again.

Then walks that write between their pages (deletions of what they read and of other edges, new
edges and nodes, folds and reopens) against a model of the edges kept by the test alone.
"""

import bisect
import random

import pytest

from db_helpers import LAYOUTS, SEES_OWN_WRITES, difference, fold, layout_path, open_at
from tovik import PaginationOptions

LIMITS = (None, 1, 3, 7, 1000)
CURSOR_LIMIT = 4
MALFORMED = ("n:abc", "n:-1", "n:", "x:1", "e:1:2", "e:1:2:3:4", "e:1:4294967296:3", "e:a:1:1", "")
# No cursor of the method either: the other method's, and numbers out of range.
NOT_ITS_CURSOR = {"nodes": ("e:1:1:2", "n:18446744073709551616", "N:1", " n:1"),
                  "edges": ("n:1", "e:18446744073709551616:1:1", "e:1:1:18446744073709551616", "e:1:1:2 ")}


def node_cursor(n):
    return f"n:{n}"


def edge_cursor(e):
    return "e:{}:{}:{}".format(*e)


def listed_edges(db):
    return [(e.src, e.etype, e.dst) for e in db.list_edges()]


class Since:
    """What tells an edge written since the last fold: the (source, destination) pairs an edge was
    added between since, whatever became of it or of its ends (node ids tell nothing: a directory
    hands the ids of deleted nodes out again after a reopen)."""

    def __init__(self, written=()):
        self.written = set(written)

    def copy(self):
        return Since(self.written)

    def holds(self, edge):
        src, _, dst = edge
        return (src, dst) in self.written


def start_after(listing, after, snapshot_edges, since):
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
    # The listing is the snapshot's run, then the run written since.
    boundary = next((i for i, e in enumerate(listing) if e not in snapshot_edges), len(listing))
    first, second = listing[:boundary], listing[boundary:]
    assert first == sorted(first) and second == sorted(second)
    at = bisect.bisect_right(first, after)
    if after in snapshot_edges or (not since.holds(after) and at < boundary):
        return at
    return boundary + bisect.bisect_right(second, after)


def expected_page(listing, total, after, limit, snapshot_edges, since, cursor_of):
    size = limit or 100
    start = start_after(listing, after, snapshot_edges, since)
    items = listing[start:start + size]
    has_more = len(listing) - start > size
    return items, has_more, cursor_of(items[-1]) if has_more else None, total


class Pages:
    """One kind of page (nodes or edges) of a database, and the model that tells each page."""

    def __init__(self, db, kind, snapshot_edges, since):
        self.db = db
        self.kind = kind
        self.snapshot_edges = snapshot_edges if kind == "edges" else set()
        self.since = since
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
        return expected_page(self.listing, self.total, after, limit, self.snapshot_edges, self.since, self.cursor_of)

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
    every node and edge it ever had, the edges its snapshot holds and what tells an edge written
    since the fold (`since`: committed; `reading`: what the pages read, the open transaction's
    writes too where the writer sees them)."""

    def __init__(self, path, layout, seed):
        self.path, self.layout = path, layout
        self.db = open_at(path, layout)
        self.rnd = random.Random(seed)
        self.nodes, self.edges = [], []  # ever created / added
        self.snapshot_edges = set()
        self.since = Since()
        self.pending = None  # the open transaction's Since, from its begin

    @property
    def reading(self):
        return self.pending if self.pending is not None and SEES_OWN_WRITES[self.layout] else self.since

    def begin(self):
        self.db.begin()
        self.pending = self.since.copy()

    def commit(self):
        self.db.commit()
        self.since, self.pending = self.pending, None

    def rollback(self):
        self.db.rollback()
        self.pending = None

    def write(self, new_nodes, new_edges, deleted_nodes, deleted_edges, readd=0, deleted_last=0):
        db, rnd = self.db, self.rnd
        live_edges = listed_edges(db)
        current = set(live_edges)

        def add(e):
            db.add_edge(*e)
            if e not in current and SEES_OWN_WRITES[self.layout]:
                self.pending.written.add((e[0], e[2]))  # each write reaches the change set as made
            current.add(e)

        fresh = [db.create_node(f"k{len(self.nodes) + i}" if i % 3 else None) for i in range(new_nodes)]
        self.nodes += fresh
        live = (db.list_nodes() if SEES_OWN_WRITES[self.layout] else db.list_nodes() + fresh)
        for _ in range(new_edges):
            src = rnd.choice(live)
            dst = src if rnd.random() < 0.1 else rnd.choice(live)  # self-loops
            for etype in rnd.sample((1, 2, 3), rnd.choice((1, 1, 2, 3))):  # parallel edges of other types
                add((src, etype, dst))
                self.edges.append((src, etype, dst))
        for e in rnd.sample(live_edges, min(deleted_edges, len(live_edges))):
            db.delete_edge(*e)
            current.discard(e)
        for e in rnd.sample(live_edges, min(readd, len(live_edges))):
            add(e)  # deleted from the snapshot above, or a second add of a live edge
        # The nodes of the highest ids, whose ids a directory hands out again after a fold and a
        # reopen, and others at random.
        doomed = sorted(live)[len(live) - min(deleted_last, len(live)):]
        rest = sorted(set(live) - set(doomed))
        for n in doomed + rnd.sample(rest, min(deleted_nodes, len(rest))):
            db.delete_node(n)
            current = {e for e in current if n not in (e[0], e[2])}
        if not SEES_OWN_WRITES[self.layout]:
            # A directory's commit applies what the transaction added, net of its own deletions.
            self.pending.written |= {(e[0], e[2]) for e in current - set(live_edges)}

    def committed(self, *args, **kwargs):
        self.begin()
        self.write(*args, **kwargs)
        self.commit()

    def fold(self):
        fold(self.db)
        self.snapshot_edges = set(listed_edges(self.db))
        self.since = Since()

    def reopen(self):
        self.db.close()
        self.db = open_at(self.path, self.layout)

    def check(self):
        """Every walk and every cursor, each page against the listing."""
        top = max(self.nodes, default=0)
        # Edges that never were, between the newest nodes and ids no node ever had too.
        never = [(0, 1, 0), (1, 99, 1), (2**63 - 1, 1, 1), (1, 1, top + 1), (1, 3, top + 7), (top + 2, 1, 1)]
        never += [(n, 99, n) for n in self.nodes[-3:]] + [(1, 99, n) for n in self.nodes[-3:]]
        for kind, ever, invented in (
            ("nodes", self.nodes, [0, top + 1, 2**63 - 1]),
            ("edges", self.edges, never),
        ):
            pages = Pages(self.db, kind, self.snapshot_edges, self.reading)
            for limit in LIMITS:
                pages.check_walk(limit)
            listed = set(pages.listing)
            missing = sorted(set(ever) - listed)
            for after in pages.listing + missing + invented:
                pages.check_cursor(after)
            for bad in MALFORMED + NOT_ITS_CURSOR[kind]:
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
    g.begin()
    g.write(new_nodes=8, new_edges=20, deleted_nodes=5, deleted_edges=10, readd=3)
    g.check()
    g.rollback()
    g.check()
    # The nodes of the highest ids deleted and folded away: after a reopen a directory hands their
    # ids to new nodes, whose edges say nothing of the cursors naming the old ones' edges.
    g.committed(new_nodes=0, new_edges=0, deleted_nodes=0, deleted_edges=0, deleted_last=15)
    g.fold()
    g.reopen()
    g.committed(new_nodes=20, new_edges=30, deleted_nodes=2, deleted_edges=5)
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
        listing = Pages(db, kind, g.snapshot_edges, g.since).listing
        cursor, after, seen = None, None, []
        while True:
            pages = Pages(db, kind, g.snapshot_edges, g.since)  # the listing as it is now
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
        g.since.written.add((e[0], e[2]))
    db.commit()

    def agree(want):
        assert sorted(listed_edges(g.db)) == sorted(want)
        assert g.db.count_edges() == len(want)
        pages = Pages(g.db, "edges", g.snapshot_edges, g.since)
        for limit in (1, 2, None):
            pages.check_walk(limit)

    agree(back + [(a, 2, c)])
    g.reopen()
    agree(back + [(a, 2, c)])
    g.fold()
    agree([(a, 2, c)])
    g.db.close()


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("between", ["fold", "fold and reopen", "nothing"])
def test_an_edge_walk_that_deletes_what_it_reads_across_folds(tmp_path, layout, between):
    """A folded chain of 11 edges read by pages of 3, each page deleted (and folded away) before the
    next: every edge once, and a cursor naming an edge that never existed goes on where it sorts."""
    path = layout_path(tmp_path, layout)
    db = open_at(path, layout)
    db.begin()
    ids = [db.create_node() for _ in range(12)]
    for a, b in zip(ids, ids[1:]):
        db.add_edge(a, 1, b)
    db.commit()
    fold(db)
    chain = listed_edges(db)
    seen, cursor = [], None
    while True:
        page = db.get_edges_page(PaginationOptions(limit=3, cursor=cursor))
        items = [(e.src, e.etype, e.dst) for e in page.items]
        seen += items
        db.begin()
        for e in items:
            db.delete_edge(*e)
        db.commit()
        if between != "nothing":
            fold(db)
        if between == "fold and reopen":
            db.close()
            db = open_at(path, layout)
        if not page.has_more:
            break
        assert page.total == 11 - len(seen) + len(items)
        cursor = page.next_cursor
    assert seen == chain
    db.begin()
    for a, b in zip(ids, ids[1:]):
        db.add_edge(a, 2, b)
    db.commit()
    if between != "nothing":
        fold(db)
    page = db.get_edges_page(PaginationOptions(limit=3, cursor=f"e:{ids[4]}:1:0"))
    assert [(e.src, e.etype, e.dst) for e in page.items] == [(ids[i], 2, ids[i + 1]) for i in (4, 5, 6)]
    assert page.has_more
    db.close()


@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_cursor_naming_ids_no_node_has_goes_on_where_it_sorts(tmp_path, layout):
    """Node ids tell nothing of where a cursor's edge stood: one naming an edge between ids no node
    has goes on after its place in every state, nodes created since the fold or not."""
    path = layout_path(tmp_path, layout)
    db = open_at(path, layout)
    db.begin()
    n = [db.create_node() for _ in range(6)]
    db.add_edge(n[0], 0, n[1])
    db.add_edge(n[4], 0, n[5])
    db.commit()
    cursor = edge_cursor((n[2], 0, max(n) + 3))

    def after_cursor():
        page = db.get_edges_page(PaginationOptions(limit=5, cursor=cursor))
        return [(e.src, e.etype, e.dst) for e in page.items], page.has_more

    want = ([(n[4], 0, n[5])], False)
    assert after_cursor() == want  # in the log
    fold(db)
    assert after_cursor() == want
    for _ in range(4):  # up to the cursor's destination and beyond
        db.begin()
        db.create_node()
        db.commit()
        assert after_cursor() == want
    db.close()
    db = open_at(path, layout)
    assert after_cursor() == want
    db.close()


@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_walk_that_deletes_what_it_reads_across_a_reopen_that_hands_its_ids_out_again(tmp_path, layout):
    """The walk deletes the node its first edge leads to, a fold and a reopen follow, and a new node
    takes that node's id on a directory: the walk still visits every other edge."""
    path = layout_path(tmp_path, layout)
    db = open_at(path, layout)
    db.begin()
    n = [db.create_node(f"n{i}") for i in range(6)]
    db.add_edge(n[0], 0, n[5])
    for a, b in zip(n[1:4], n[2:5]):
        db.add_edge(a, 0, b)
    db.commit()
    fold(db)
    everything = listed_edges(db)
    page = db.get_edges_page(PaginationOptions(limit=1))
    seen = [(e.src, e.etype, e.dst) for e in page.items]
    assert seen == [(n[0], 0, n[5])]
    db.begin()
    db.delete_node(n[5])
    db.commit()
    fold(db)
    db.close()
    db = open_at(path, layout)
    db.begin()
    assert (db.create_node("new") == n[5]) == difference("reuses_ids_after_reopen")[layout]
    db.commit()
    while page.has_more:
        page = db.get_edges_page(PaginationOptions(limit=1, cursor=page.next_cursor))
        seen += [(e.src, e.etype, e.dst) for e in page.items]
        assert len(seen) < 100
    assert seen == everything
    db.close()


class EdgeModel:
    """The edges of a database as the test alone knows them: which are live, which the snapshot
    holds (written at the last fold) and what tells an edge written since the fold. The listing is
    the snapshot's live edges, then the others, each run ascending."""

    def __init__(self, layout):
        self.layout = layout
        self.nodes, self.live, self.snap, self.since = set(), set(), set(), Since()
        self.began = None

    def listing(self):
        return sorted(self.live & self.snap) + sorted(self.live - self.snap)

    def begin(self):
        self.began = set(self.live)

    def create(self, ids):
        self.nodes |= set(ids)

    def add(self, e):
        if e not in self.live and SEES_OWN_WRITES[self.layout]:
            self.since.written.add((e[0], e[2]))
        self.live.add(e)

    def delete_node(self, n):
        self.nodes.discard(n)
        self.live = {e for e in self.live if n not in (e[0], e[2])}

    def commit(self):
        if not SEES_OWN_WRITES[self.layout]:
            self.since.written |= {(e[0], e[2]) for e in self.live - self.began}

    def fold(self):
        self.snap, self.since = set(self.live), Since()

    def part(self, edge):
        """The run a walk goes on in after `edge`: "snap" or "added"."""
        listing = self.listing()
        if edge in self.live or edge in self.snap:
            return "snap" if edge in self.snap else "added"
        if self.since.holds(edge):
            return "added"
        boundary = len(self.live & self.snap)
        return "snap" if bisect.bisect_right(listing[:boundary], edge) < boundary else "added"


@pytest.mark.parametrize("layout", LAYOUTS)
def test_edge_walks_that_write_between_pages(tmp_path, layout):
    """Walks whose pages are interleaved with deletions (of what they read, and of other edges), new
    edges and nodes, edges added back, folds and reopens, and the nodes of the newest ids deleted,
    folded away and their ids handed out again (a directory does so after a reopen). Every page is
    the model's page, and so is the page after a cursor naming an edge that never was. And the
    walk keeps its promise: unless a fold moved its cursor's edge into the other run (or the edge
    went from one run to the other otherwise), it visits each edge that stays throughout and that
    no fold moved (written since the previous fold) exactly once, and no edge twice unless a fold
    moved it or the walk deleted it meanwhile."""
    rnd = random.Random(LAYOUTS.index(layout) + 100)
    path = layout_path(tmp_path, layout)
    db = open_at(path, layout)
    m = EdgeModel(layout)
    ever = []

    def write(step):
        db.begin()
        m.begin()
        step()
        db.commit()
        m.commit()

    def add_edges(count):
        nodes = sorted(m.nodes)
        for _ in range(count):
            e = (rnd.choice(nodes), rnd.choice((1, 2, 3)), rnd.choice(nodes))
            db.add_edge(*e)
            m.add(e)
            ever.append(e)

    def new_nodes(count):
        ids = [db.create_node() for _ in range(count)]
        m.create(ids)

    def fold_now():
        fold(db)
        m.fold()

    write(lambda: (new_nodes(30), add_edges(60)))
    fold_now()
    write(lambda: (new_nodes(5), add_edges(25)))
    kept = fold_free = retired = 0
    for walk in range(60):
        limit = rnd.choice((1, 2, 3, 5))
        fold_odds = rnd.choice((0, 0.1, 0.4))  # some walks stay in the log
        start = set(m.live)
        deleted, moved, visits = set(), set(), []
        tainted = folded = False
        cursor = after = read_from = None
        while True:
            if after is not None and m.part(after) != read_from:
                tainted = True
            listing = m.listing()
            want = expected_page(listing, len(m.live), after, limit, m.snap, m.since, edge_cursor)
            page = db.get_edges_page(PaginationOptions(limit=limit, cursor=cursor))
            got = ([(e.src, e.etype, e.dst) for e in page.items], page.has_more, page.next_cursor, page.total)
            assert got == want, (walk, cursor)
            assert listed_edges(db) == listing
            if after is not None:
                top = max(m.nodes)
                for never in ((after[0], 99, after[2]), (after[0], after[1], top + 1), (top, 99, top)):
                    g = db.get_edges_page(PaginationOptions(limit=limit, cursor=edge_cursor(never)))
                    ghost = ([(e.src, e.etype, e.dst) for e in g.items], g.has_more, g.next_cursor, g.total)
                    want = expected_page(listing, len(m.live), never, limit, m.snap, m.since, edge_cursor)
                    assert ghost == want, (walk, never)
            visits += got[0]
            if not page.has_more:
                break
            cursor, after = page.next_cursor, got[0][-1]
            read_from = "snap" if after in m.snap else "added"
            assert len(visits) < 10**4

            def between():
                for e in got[0]:
                    if e in m.live and rnd.random() < 0.6:  # what it read
                        db.delete_edge(*e)
                        m.live.discard(e)
                        deleted.add(e)
                for e in rnd.sample(sorted(m.live), min(len(m.live), rnd.choice((0, 0, 1, 2)))):
                    db.delete_edge(*e)  # others, read or not
                    m.live.discard(e)
                    deleted.add(e)
                if rnd.random() < 0.5:
                    add_edges(rnd.choice((1, 2, 4)))
                if rnd.random() < 0.2:
                    new_nodes(1)
                    add_edges(1)
                if rnd.random() < 0.2 and ever:
                    e = rnd.choice(ever)
                    if e[0] in m.nodes and e[2] in m.nodes:
                        db.add_edge(*e)  # added back
                        m.add(e)
                if rnd.random() < 0.05 and len(m.nodes) > 10:
                    n = rnd.choice(sorted(m.nodes))
                    db.delete_node(n)
                    deleted.update(e for e in m.live if n in (e[0], e[2]))
                    m.delete_node(n)

            write(between)
            if rnd.random() < fold_odds:
                moved |= m.live - m.snap
                fold_now()
                folded = True
            if rnd.random() < 0.1:
                db.close()
                db = open_at(path, layout)
            retire_from = max(after[0], after[2])
            if rnd.random() < 0.5 and len(m.nodes) > 10 and retire_from in sorted(m.nodes)[-3:]:
                # The cursor's edge goes with the newest nodes, from its higher end up; once they are
                # folded away, the nodes created after a reopen take their ids on a directory.
                gone = [n for n in m.nodes if n >= retire_from]

                def retire():
                    for n in gone:
                        db.delete_node(n)
                        deleted.update(e for e in m.live if n in (e[0], e[2]))
                        m.delete_node(n)

                write(retire)
                moved |= m.live - m.snap
                fold_now()
                folded = True
                db.close()
                db = open_at(path, layout)
                write(lambda: (new_nodes(len(gone)), add_edges(2 * len(gone))))
                retired += 1
        if not tainted:
            kept += folded
            fold_free += not folded
            stable = start - deleted - moved
            counts = {e: visits.count(e) for e in set(visits)}
            assert all(counts.get(e) == 1 for e in stable), (walk, sorted(e for e in stable if counts.get(e) != 1))
            assert all(n == 1 or e in moved or e in deleted for e, n in counts.items()), walk
        if len(m.live) > 120:
            write(lambda: [(db.delete_edge(*e), m.live.discard(e)) for e in rnd.sample(sorted(m.live), 60)])
        if len(m.live) < 20:
            write(lambda: add_edges(40))
    assert kept >= 5 and fold_free >= 5 and retired >= 2  # walks across folds and in the log were checked
    db.close()
