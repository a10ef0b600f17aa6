"""A million constructions, attribute reads and representations keep memory and reference
counts flat; and so do reads, refusals and transactions through a Database of every layout."""

import ctypes
import gc
import os
import sys
import textwrap

import pytest

import _tovik as t
from db_helpers import LAYOUTS, open_layout, run_watched

PV = t.PropValue
LOOPS = 1_000_000
GROUPS = 5


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def run(n, key, vec, ids, prop):
    for i in range(n):
        g = i % GROUPS
        if g == 0:
            e = t.FullEdge(i, 7, i + 1)
            e.src, e.etype, e.dst
            repr(e)
            e == e
        elif g == 1:
            node = t.NodeWithProps(i, key, [prop, prop])
            node.key, node.props
            repr(node)
        elif g == 2:
            v = PV.vector(vec)
            v.vector_value, v.value()
            repr(t.NodeProp(3, v))
        elif g == 3:
            p = t.NodePage(ids, key, True, i)
            list(p), p.items, p.next_cursor
            repr(p)
            o = t.OpenOptions(True, cache_max_node_props=i, sync_mode=t.SyncMode.off())
            o.cache_max_node_props = None
            repr(o)
        else:
            s = PV.string(key)
            s.string_value, repr(s)
            try:
                t.FullEdge(i, -1, 0)
            except OverflowError:
                pass
            try:
                t.NodeWithProps(i, key, key)
            except TypeError:
                pass


def test_memory_and_references_stay_flat():
    key = "a-node-key-long-enough-to-live-on-the-heap-" * 2
    vec = [0.5] * 40
    ids = list(range(40))
    prop = t.NodeProp(1, PV.string(key))
    watched = [t.FullEdge, t.NodeWithProps, t.NodeProp, PV, t.NodePage, t.OpenOptions, t.SyncMode,
               type(iter(t.NodePage([]))), key, prop]
    singletons = [None, True, False]
    run(50_000, key, vec, ids, prop)  # warm up the allocators and type caches
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    single_refs = [sys.getrefcount(o) for o in singletons]
    before = rss_bytes()
    run(LOOPS, key, vec, ids, prop)
    gc.collect()
    grown = rss_bytes() - before
    # One leaked small object per loop of a group would be >= 200000 * 32 bytes.
    assert grown < 4 * 1024 * 1024, grown
    after = [sys.getrefcount(o) for o in watched]
    assert after == refs
    # The interpreter itself moves a few references to the singletons around; a leak per loop
    # would show as hundreds of thousands.
    for b, a in zip(single_refs, [sys.getrefcount(o) for o in singletons]):
        assert abs(a - b) < 1000


DB_LOOPS = 100_000


@pytest.mark.parametrize("layout", LAYOUTS)
def test_database_calls_keep_memory_and_references_flat(tmp_path, layout):
    # Reads, a write refused for want of a transaction and one refused by a read-only transaction:
    # on a directory the last two go through the handle's transaction slot and back.
    d = open_layout(tmp_path, layout)
    key = "a-node-key-long-enough-to-live-on-the-heap-" * 2
    d.begin()
    n = d.create_node(key)
    d.set_node_prop(n, 1, PV.string(key))
    d.add_edge(n, 1, n)
    d.commit()

    def loop(count):
        for i in range(count):
            d.get_node_prop(n, 1), d.get_node_props(n), d.get_out_edges(n), d.get_node_key(n)
            try:
                d.create_node(key)
            except RuntimeError:
                pass
            d.begin(read_only=True)
            try:
                d.set_node_prop(n, 2, PV.int(i))
            except RuntimeError:
                pass
            d.commit()

    watched = [key, PV, t.Edge, t.NodeProp, t.Database]
    loop(10_000)
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    before = rss_bytes()
    loop(DB_LOOPS)
    gc.collect()
    grown = rss_bytes() - before
    d.close()
    # One leaked allocation per loop would be >= 100000 * 32 bytes.
    assert grown < 2 * 1024 * 1024, grown
    assert [sys.getrefcount(o) for o in watched] == refs


# What both children start with: a new database of the layout given, and the process's resident
# anonymous memory.
CHILD_START = textwrap.dedent(
    """
    import ctypes, os, sys
    import tovik
    path, layout = sys.argv[1], sys.argv[2]
    libc = ctypes.CDLL(None)
    def resident():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("RssAnon:"))
    if layout != "file":
        os.mkdir(path)
    db = tovik.Database(path, tovik.OpenOptions(mvcc=layout == "mvcc", **({"wal_size": 1 << 29} if layout == "file" else {})))
    """
)

BATCH_CHILD = CHILD_START + textwrap.dedent(
    """
    class Mallinfo2(ctypes.Structure):
        _fields_ = [(f, ctypes.c_size_t) for f in
                    "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]
    libc.mallinfo2.restype = Mallinfo2
    def in_use():
        return libc.mallinfo2().uordblks  # allocated from the heap (mapped blocks go back when freed)
    def heap_resident():
        # The resident part of glibc's heap, the region behind the program break. The interpreter
        # keeps its small objects in regions of its own, which ASLR places differently from run to
        # run, and whose resident part after the batch varies by about a megabyte with it.
        with open("/proc/self/smaps") as f:
            in_heap, total = False, 0
            for line in f:
                fields = line.split()
                if "-" in fields[0] and len(fields) >= 5 and ":" in fields[3]:
                    in_heap = fields[-1] == "[heap]"
                elif in_heap and fields[0] == "Rss:":
                    total += int(fields[1]) * 1024
            return total
    score = db.get_or_create_propkey("score")
    def batch(lo, hi):
        rows = [(f"n{i}", [(score, tovik.PropValue.int(i))]) for i in range(lo, hi)]
        if layout != "file":
            db.begin()
        db.batch_create_nodes(rows)
        if layout != "file":
            db.commit()
    held, heap = in_use(), heap_resident()
    batch(0, 100_000)
    print(heap_resident() - heap - (in_use() - held))
    """
)


def child_output(tmp_path, script, layout, *args):
    """Runs `script` on a new database of `layout` in a process of its own, so that the heap is the
    test's alone, and returns the number it prints."""
    path = str(tmp_path / ("graph.tovik" if layout == "file" else "graph"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = run_watched([sys.executable, "-c", script, path, layout, *args], timeout=120, check=True, env=env)
    return int(out.stdout)


@pytest.mark.skipif(not hasattr(ctypes.CDLL(None), "mallinfo2"), reason="the allocator is not glibc's (2.33+)")
@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_large_batch_leaves_no_free_heap_resident(tmp_path, layout):
    # A batch converts its input into blocks as large as the batch, and a directory's transaction
    # holds maps as large; once they are freed, glibc keeps about as much again resident unless
    # asked for it back (8 MiB here). In a process of its own, so the heap is the batch's alone:
    # what the batch added to the heap's resident memory beyond what stays allocated is the free
    # heap it left (under 1 MiB here on a directory, 2.4 MiB on a single file).
    left = child_output(tmp_path, BATCH_CHILD, layout)
    assert left < 5 * 1024 * 1024, left


EDGES_CHILD = CHILD_START + textwrap.dedent(
    """
    if layout != "file":
        db.begin()
    db.batch_create_nodes([(f"n{i}", []) for i in range(100_000)])
    if layout != "file":
        db.commit()
    link = db.get_or_create_etype("LINK")
    # The first transaction's large blocks, freed, raise glibc's mapping threshold: the second
    # one's blocks then come from the heap.
    for first in (1, 6):
        db.begin()
        for i in range(1, 100_001):
            for k in range(first, first + 5):
                db.add_edge(i, link, 1 + (i * 7919 + k * 4099) % 100_000)
        db.commit() if first == 1 or sys.argv[3] == "commit" else db.rollback()
    before = resident()
    libc.malloc_trim(0)
    print(before - resident())
    """
)


@pytest.mark.skipif(not hasattr(ctypes.CDLL(None), "malloc_trim"), reason="the allocator is not glibc's")
@pytest.mark.parametrize("end", ["commit", "rollback"])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_large_transaction_leaves_no_free_heap_resident(tmp_path, layout, end):
    # Two transactions of half a million edges each: the second one's commit or rollback frees its
    # undo journal or pending records and the blocks its maps outgrew (a rollback, its changes too),
    # and glibc would keep them resident unless asked for them back. What trimming the heap still
    # gives back after it is that free heap.
    left = child_output(tmp_path, EDGES_CHILD, layout, end)
    assert left < 4 * 1024 * 1024, left
