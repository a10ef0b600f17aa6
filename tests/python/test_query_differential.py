"""The graph walks against plain reference walks, through the public methods, on every layout and
in every state a graph goes through: all writes in the log, folded, folded and then changed (the
log holding some of every node's edges: hubs split between snapshot and log, edges and nodes
deleted on both sides), and reopened.

The references are the walks as their contract states them (breadth-first with a discovered set,
the priority search with its lazy-deletion binary heap, the multi-step frontier), run over the
engine's own neighbour lists as `traverse_out` / `traverse_in` hand them out. So the walks, which
read the snapshot and the log in place, must give exactly the answers the lists give: the same
nodes, depths, edges, orders and paths.

The lists show neighbour ids only; a list's edge types come from the lists filtered by each type,
placed in the list's order: a single file lists a node's edges by (type, neighbour), a directory
its snapshot edges by (type, neighbour) and then those added since, ordered alike. Which part an
edge is in is the one thing the test keeps itself (the edges a fold took in), and every list it
rebuilds must give back the engine's own order of ids, so a wrong guess fails loudly.

The graphs: a random one (self-loops, parallel edges of other types, an edge to an id no node
holds) and a hub-heavy one whose in-degrees follow a power law and whose largest hubs hold
hundreds of in-edges, with one node of hundreds of out-edges."""

import math
import random
from collections import deque

import pytest

import tovik
from db_helpers import LAYOUTS, SORTED_NEIGHBOURS, fold, open_at, layout_path

TYPES = (1, 2, 3)
ABSENT = 10**12  # an id no node holds
EPSILON = 2.220446049250313e-16


# ---------------------------------------------------------------- the engine's lists, with types

class Lists:
    """Typed neighbour lists of one database state, read once per node and direction."""

    def __init__(self, db, sorted_lists, snapshot_edges):
        self.db = db
        self.sorted_lists = sorted_lists
        self.snapshot_edges = snapshot_edges
        self.cache = {}

    def get(self, node, outgoing):
        key = (node, outgoing)
        if key not in self.cache:
            self.cache[key] = self._read(node, outgoing)
        return self.cache[key]

    def _read(self, node, outgoing):
        read = self.db.traverse_out if outgoing else self.db.traverse_in
        ids = read(node)
        typed = [(t, x) for t in TYPES for x in read(node, t)]
        assert sorted(x for _, x in typed) == sorted(ids), (node, outgoing)

        def part(entry):
            t, x = entry
            edge = (node, t, x) if outgoing else (x, t, node)
            return 0 if self.sorted_lists or edge in self.snapshot_edges else 1

        typed.sort(key=lambda e: (part(e), e[0], e[1] % 2**64))
        assert [x for _, x in typed] == ids, f"list of {node} (out={outgoing}) is not in the expected order"
        return typed

    def every_edge(self, nodes):
        return {(n, t, x) for n in nodes for t, x in self.get(n, True)}


# ---------------------------------------------------------------- references

def parse_direction(text):
    return {"in": (False,), "both": (True, False)}.get(text, (True,))


def parse_step_direction(text):
    return {"in": (False,), "out": (True,)}.get(text, (True, False))


def ref_traverse(lists, start, max_depth, etype, min_depth, direction):
    min_depth = 1 if min_depth is None else min_depth
    discovered = {start}
    work = deque([(start, 0)])
    out = []
    while work:
        u, d = work.popleft()
        if d >= max_depth:
            continue
        for outgoing in parse_direction(direction):
            for t, v in lists.get(u, outgoing):
                if (etype is not None and t != etype) or v in discovered:
                    continue
                discovered.add(v)
                if d + 1 >= min_depth:
                    out.append((v, d + 1, u if outgoing else v, v if outgoing else u, t))
                if d + 1 < max_depth:
                    work.append((v, d + 1))
    return out


class PathQueue:
    """The search's queue: a binary heap ordered by cost alone, with lazy deletion."""

    def __init__(self):
        self.heap = []
        self.best = {}

    def push(self, node, cost):
        self.best[node] = cost
        heap = self.heap
        heap.append((node, cost))
        i = len(heap) - 1
        while i > 0 and heap[(i - 1) // 2][1] > cost:
            heap[i] = heap[(i - 1) // 2]
            i = (i - 1) // 2
        heap[i] = (node, cost)

    def _take(self):
        heap = self.heap
        last = heap.pop()
        if not heap:
            return last
        top, n, hole = heap[0], len(heap), 0
        # The hole sinks to a leaf along the cheaper child (the right one on a tie).
        while 2 * hole + 2 < n:
            child = 2 * hole + 2
            if heap[child - 1][1] < heap[child][1]:
                child -= 1
            heap[hole] = heap[child]
            hole = child
        if 2 * hole + 1 < n:
            heap[hole] = heap[2 * hole + 1]
            hole = 2 * hole + 1
        while hole > 0 and heap[(hole - 1) // 2][1] > last[1]:
            heap[hole] = heap[(hole - 1) // 2]
            hole = (hole - 1) // 2
        heap[hole] = last
        return top

    def pop(self):
        while self.heap:
            node, cost = self._take()
            if node in self.best and abs(cost - self.best[node]) < EPSILON:
                del self.best[node]
                return node
        return None


def ref_path(lists, source, target, etype, max_depth, direction):
    limit = 100 if max_depth is None else max_depth
    states = {source: (None, None, 0.0, 0)}  # node: (parent, edge, cost, depth)
    visited = set()
    queue = PathQueue()
    queue.push(source, 0.0)
    while (u := queue.pop()) is not None:
        if u in visited:
            continue
        visited.add(u)
        if u == target:
            path, edges = [u], []
            while states[path[-1]][0] is not None:
                edges.append(states[path[-1]][1])
                path.append(states[path[-1]][0])
            return (path[::-1], edges[::-1], float(len(edges)), True)
        _, _, cost, depth = states[u]
        if depth >= limit:
            continue
        for outgoing in parse_direction(direction):
            for t, v in lists.get(u, outgoing):
                if (etype is not None and t != etype) or v in visited:
                    continue
                if v in states and not cost + 1.0 < states[v][2]:
                    continue
                states[v] = (u, (u, t, v) if outgoing else (v, t, u), cost + 1.0, depth + 1)
                queue.push(v, cost + 1.0)
    return ([], [], math.inf, False)


def ref_multi(lists, start_ids, steps):
    frontier = list(start_ids)
    for direction, etype in steps:
        seen, nxt = set(), []
        for u in frontier:
            for outgoing in parse_step_direction(direction):
                for t, v in lists.get(u, outgoing):
                    if (etype is None or t == etype) and v not in seen:
                        seen.add(v)
                        nxt.append(v)
        frontier = nxt
    return frontier


def got_path(r):
    return (list(r.path), [(e.src, e.etype, e.dst) for e in r.edges], r.total_weight, r.found)


def got_records(records):
    return [(r.node_id, r.depth, r.edge_src, r.edge_dst, r.edge_type) for r in records]


# ---------------------------------------------------------------- graphs

class Graph:
    """Writes a graph through the public methods and remembers what it wrote."""

    def __init__(self, db, rnd):
        self.db = db
        self.rnd = rnd
        self.nodes = []
        self.edges = []

    def node(self):
        n = self.db.create_node()
        self.nodes.append(n)
        return n

    def edge(self, s, t, d):
        self.db.add_edge(s, t, d)
        self.edges.append((s, t, d))

    def any_node(self):
        return self.rnd.choice(self.nodes)


def random_graph(g, nodes, edges):
    rnd = g.rnd
    for _ in range(nodes):
        g.node()
    for _ in range(edges):
        s = g.any_node()
        d = s if rnd.random() < 0.04 else g.any_node()
        t = rnd.choice(TYPES)
        g.edge(s, t, d)
        if rnd.random() < 0.1:
            g.edge(s, t % 3 + 1, d)  # a parallel edge of another type
    g.edge(g.any_node(), 1, ABSENT)


def hub_graph(g, nodes, edges):
    """In-degrees by a power law (the k-th most popular node drawn with weight 1 / k), and one
    node with an out-edge to most others."""
    rnd = g.rnd
    for _ in range(nodes):
        g.node()
    popular = g.nodes[:]
    rnd.shuffle(popular)
    weights = [1.0 / (k + 1) for k in range(len(popular))]
    for d in rnd.choices(popular, weights, k=edges):
        s = g.any_node()
        g.edge(s, rnd.choice(TYPES), d)
        if rnd.random() < 0.05:
            g.edge(s, rnd.choice(TYPES), s)
    spreader = g.any_node()
    for d in rnd.sample(g.nodes, 300):
        g.edge(spreader, rnd.choice(TYPES), d)
    g.hubs = popular[:3] + [spreader]


def change(g, share):
    """Adds edges (to the hubs too, so their lists span snapshot and log), deletes edges and
    nodes, creates nodes with edges both ways."""
    rnd = g.rnd
    for _ in range(int(len(g.edges) * share)):
        d = rnd.choice(getattr(g, "hubs", g.nodes)) if rnd.random() < 0.3 else g.any_node()
        g.edge(g.any_node(), rnd.choice(TYPES), d)
    for _ in range(len(g.edges) // 25):
        s, t, d = g.edges.pop(rnd.randrange(len(g.edges)))
        g.db.delete_edge(s, t, d)
    for _ in range(len(g.nodes) // 20):
        n = g.node()
        g.edge(n, rnd.choice(TYPES), g.any_node())
        g.edge(g.any_node(), rnd.choice(TYPES), n)
    for _ in range(len(g.nodes) // 40):
        n = g.nodes.pop(rnd.randrange(len(g.nodes)))
        g.db.delete_node(n)
        g.edges = [e for e in g.edges if n not in (e[0], e[2])]


# ---------------------------------------------------------------- queries

def some_node(g, rnd):
    r = rnd.random()
    if r < 0.03:
        return -1
    if r < 0.06:
        return ABSENT
    if r < 0.25 and hasattr(g, "hubs"):
        return rnd.choice(g.hubs)
    return g.any_node()


def check_queries(db, g, lists, rnd, count, where):
    big = 2**32 - 1
    for q in range(count):
        ctx = f"{where}, query {q}"
        a = some_node(g, rnd)
        etype = rnd.choice([None, None, 1, 2, 4])
        direction = rnd.choice([None, "out", "in", "both", "IN", ""])
        depth = rnd.choice([0, 1, 2, 3, 5, big])
        min_depth = rnd.choice([None, 0, 1, 2, 3])

        want = ref_traverse(lists, a, depth, etype, min_depth, direction)
        assert got_records(db.traverse(a, depth, etype, min_depth, direction)) == want, f"{ctx}: traverse"
        want = [r[0] for r in ref_traverse(lists, a, depth, etype, 1, "out")]
        assert db.reachable_nodes(a, depth, etype) == want, f"{ctx}: reachable_nodes"

        # Targets: anywhere, the source, an id no node holds, the farthest node reached, and the
        # nodes just within and just beyond the hop limit (reachable there, not within it).
        limit = rnd.choice([None, None, 0, 1, 2, 3, 4, 6])
        hops = 100 if limit is None else limit
        by_depth = {}
        for node, d, *_ in ref_traverse(lists, a, hops + 1, etype, 1, direction):
            by_depth.setdefault(d, []).append(node)
        targets = [some_node(g, rnd), some_node(g, rnd), a, ABSENT]
        for d in {hops, hops + 1, max(by_depth, default=0)}:
            if by_depth.get(d):
                targets.append(rnd.choice(by_depth[d]))
        for b in targets:
            want = ref_path(lists, a, b, etype, limit, direction)
            assert got_path(db.find_path_bfs(a, b, etype, limit, direction)) == want, f"{ctx}: path {a} -> {b}"
            assert got_path(db.find_path_dijkstra(a, b, etype, limit, direction)) == want, f"{ctx}: dijkstra"
            assert db.has_path(a, b, etype, limit, direction) == want[3], f"{ctx}: has_path {a} -> {b}"

        starts = [some_node(g, rnd) for _ in range(rnd.randrange(5))]
        if starts and rnd.random() < 0.5:
            starts.append(starts[0])
        steps = [(rnd.choice(["out", "in", "both", "Out", ""]), rnd.choice([None, None, 1, 3]))
                 for _ in range(rnd.randrange(4))]
        want = ref_multi(lists, starts, steps)
        assert [n for n, _ in db.traverse_multi(starts, steps)] == want, f"{ctx}: traverse_multi {starts} {steps}"
        assert db.traverse_multi_count(starts, steps) == len(want), f"{ctx}: traverse_multi_count"


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("shape", ["random", "hubs"])
def test_walks_match_the_lists_in_every_state(tmp_path, layout, shape):
    rnd = random.Random(f"{layout}/{shape}")
    path = layout_path(tmp_path, layout)
    db = open_at(path, layout)
    g = Graph(db, rnd)
    sorted_lists = SORTED_NEIGHBOURS[layout]
    snapshot_edges = set()

    def check(state, count=40):
        lists = Lists(db, sorted_lists, snapshot_edges)
        check_queries(db, g, lists, rnd, count, f"{layout}, {shape}, {state}")

    db.begin()
    if shape == "random":
        random_graph(g, 150, 500)
    else:
        hub_graph(g, 700, 3000)
    db.commit()
    check("all in the log")

    fold(db)
    snapshot_edges = Lists(db, True, set()).every_edge(g.nodes + [ABSENT])
    check("folded")

    db.begin()
    change(g, 0.1)
    db.commit()
    check("folded, then changed")

    db.close()
    db = open_at(path, layout)
    g.db = db
    check("reopened")

    fold(db)
    snapshot_edges = Lists(db, True, set()).every_edge(g.nodes + [ABSENT])
    db.begin()
    change(g, 0.5)
    db.commit()
    check("folded again, then changed more")
    db.close()
