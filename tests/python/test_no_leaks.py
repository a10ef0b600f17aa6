"""A million constructions, attribute reads and representations keep memory and reference
counts flat."""

import gc
import sys

import _tovik as t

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
