"""Graph queries through the Python API against igraph, NetworkX and plain C++ CSR walks (the
physical floor), on one graph at a time, in one run.

Graphs (--graphs, comma-separated; default random100k,hubs):
  random100k   100 000 nodes, 1 000 000 random directed edges of one type (self-loops and the odd
               repeated pair included)
  random1m     1 000 000 nodes, 10 000 000 edges, the same way
  random10m    10 000 000 nodes, 50 000 000 edges (needs some 20 GB and the better part of an hour)
  hubs         64 000 nodes, 273 000 edges whose destinations follow a power law (the k-th most
               popular node is drawn with weight 1 / k), so the largest hubs hold more than 20 000
               in-edges; sources uniform
Each graph also has 20 sink nodes with three out-edges each and no in-edge: targets no search
can reach.

Tovik holds each graph on a single file and in a directory (--layouts; "mvcc" adds a directory
with MVCC), each in three states: checkpointed (everything folded into the snapshot by a
checkpoint or optimise), 10 % of the edges in the log (the last tenth added after the fold), and
all in the log (nodes and edges written, nothing folded). A single file whose log cannot hold all
the edges (its WAL is at most 1 GiB) has no such state.

Work, the same for every system:
  bfs      full breadth-first reach from 3 starts (`reachable_nodes`; igraph `subcomponent`;
           NetworkX `descendants`)
  khop2/3  the nodes within 2 (3) hops of 200 (100) starts, one call per start (`reachable_nodes`;
           igraph one batched `neighborhood` call for all starts, its fastest form)
  multi2   `traverse_multi` with two ("out", None) steps from 100 starts, keys included (igraph:
           one `neighborhood` call per step, frontier de-duplicated in first-seen order)
  rtrav    unbounded `traverse` against the edges from the largest hub (direction "in"; igraph
           `bfs` in mode "in"; NetworkX `ancestors`)
  path     `find_path_bfs` per random pair (igraph `get_shortest_path`; NetworkX `shortest_path`;
           the floor searches forward until it reaches the target)
  rpath    `find_path_bfs` from the largest hub to 20 random nodes, direction "in"
  has      `has_path` per random pair (igraph `get_shortest_path`; NetworkX `has_path`; the floor
           searches from both ends)
  unreach  `find_path_bfs` from 20 random nodes to the sinks (igraph `get_shortest_path`;
           NetworkX `has_path`; the floor searches from both ends)
Each figure is the best of --repeat rounds. Tovik and igraph take turns within every round, and
each state's figure is set against the igraph figure of the rounds taken with it, since the
machine is shared; the floor and NetworkX are timed once per run. Ratios are Tovik's time over the
peer's (below 1: Tovik is faster).

The script installs igraph and NetworkX into a virtual environment under build/ on its first run
and re-runs itself there. Run from the repository root after building the module, e.g.
  PYTHONPATH=build/bench/python:python python3 bench/graph_bench.py
  PYTHONPATH=build/bench/python:python python3 bench/graph_bench.py --graphs random1m
  PYTHONPATH=build/bench/python:python python3 bench/graph_bench.py --pages            # page walks
  PYTHONPATH=build/bench/python:python python3 bench/graph_bench.py --pages --full     # 1M / 10M
The page walks (`--pages`, their own section at the end) need no peer: a walk over every node and
every edge by pages, timed against one list call, on each layout and state, over a random graph of
--nodes and --edges (100k / 1M by default; --full: 1M / 10M).
"""

import argparse
import array
import gc
import itertools
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(ROOT, "build", "graph_bench")
VENV = os.path.join(WORK, "venv")

GRAPHS = {
    "random100k": ("random", 100_000, 1_000_000),
    "random1m": ("random", 1_000_000, 10_000_000),
    "random10m": ("random", 10_000_000, 50_000_000),
    "hubs": ("hubs", 64_000, 273_000),
}
STATES = ("checkpointed", "10% in log", "all in log")
KINDS = ("bfs", "khop2", "khop3", "multi2", "rtrav", "path", "rpath", "has", "unreach")
SINKS = 20
BIG = 2**32 - 1
# Bytes of WAL a created node and an added edge take in a single file (40 and 48), with room to
# spare, and the largest WAL a single file has.
WAL_BYTES_PER_NODE = 48
WAL_BYTES_PER_EDGE = 56
WAL_MAX = (1 << 30) - (1 << 20)
CHUNK = 2_500_000


def ensure_venv():
    """Re-runs this script inside a venv that has igraph and NetworkX."""
    if os.path.realpath(sys.prefix) == os.path.realpath(VENV):
        return
    py = os.path.join(VENV, "bin", "python")
    if not os.path.exists(py):
        subprocess.check_call([sys.executable, "-m", "venv", VENV])
    if subprocess.call([py, "-c", "import igraph, networkx"], stderr=subprocess.DEVNULL) != 0:
        subprocess.check_call([py, "-m", "pip", "install", "-q", "igraph", "networkx"])
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p)
    os.execve(py, [py, os.path.abspath(__file__)] + sys.argv[1:], env)


def build_floor():
    exe = os.path.join(WORK, "graph_floor")
    src = os.path.join(ROOT, "bench", "graph_floor.cpp")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        cxx = os.environ.get("CXX", "c++")
        subprocess.check_call([cxx, "-std=c++20", "-O2", "-ffp-contract=off", "-o", exe, src])
    return exe


def paired(fns, repeat):
    """Best wall time of each function, the functions taking turns within every round, so a
    machine that slows down for a while slows all of them alike."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            gc.collect()
            t0 = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t0)
    return best


class Workload:
    """Vertex v is node v + 1; the last SINKS vertices are the sinks."""

    def __init__(self, kind, n, m, seed):
        rnd = random.Random(seed)
        self.n = n + SINKS
        # Four bytes a vertex: the 50M-edge graph's lists would take gigabytes as Python ints.
        self.src = array.array("I", (rnd.randrange(n) for _ in range(m)))
        if kind == "random":
            self.dst = array.array("I", (rnd.randrange(n) for _ in range(m)))
        else:
            popular = list(range(n))
            rnd.shuffle(popular)
            cum = list(itertools.accumulate(1.0 / (k + 1) for k in range(n)))
            self.dst = array.array("I", rnd.choices(popular, cum_weights=cum, k=m))
        for s in range(n, n + SINKS):
            for _ in range(3):
                self.src.append(s)
                self.dst.append(rnd.randrange(n))
        indegree = [0] * self.n
        for d in self.dst:
            indegree[d] += 1
        self.hub = max(range(n), key=indegree.__getitem__)
        self.hub_in = indegree[self.hub]
        self.bfs_starts = [rnd.randrange(n) for _ in range(3)]
        self.khop2 = [rnd.randrange(n) for _ in range(200)]
        self.khop3 = [rnd.randrange(n) for _ in range(100)]
        self.multi_starts = [rnd.randrange(n) for _ in range(100)]
        self.pairs = [(rnd.randrange(n), rnd.randrange(n)) for _ in range(20)]
        self.rtargets = [rnd.randrange(n) for _ in range(20)]
        self.unreach = [(rnd.randrange(n), n + i) for i in range(SINKS)]

    def count(self, kind):
        return {"bfs": 3, "khop2": 200, "khop3": 100, "multi2": 1, "rtrav": 1}.get(kind, 20)


# ---- Tovik ----

def open_db(tovik, path, layout, wal_size):
    if layout == "file":
        return tovik.Database(path, tovik.OpenOptions(sync_mode=tovik.SyncMode.off(), wal_size=wal_size))
    os.makedirs(path)
    return tovik.Database(path, tovik.OpenOptions(mvcc=True) if layout == "mvcc" else None)


def add_edges(db, w, a, b):
    """Edges a .. b - 1 of the workload in one transaction (vertex v is node v + 1)."""
    db.begin()
    add = db.add_edge
    for s, d in zip(w.src[a:b], w.dst[a:b]):
        add(s + 1, 1, d + 1)
    db.commit()


def wal_needed(w, folded):
    """The WAL a single file needs for the load: the nodes and one chunk of edges between folds,
    or everything when nothing is folded."""
    edges = min(CHUNK, len(w.src)) if folded else len(w.src)
    # Appends go to the ring's primary region, three quarters of it.
    need = max(64 << 20, (w.n * WAL_BYTES_PER_NODE + edges * WAL_BYTES_PER_EDGE) * 4 // 3)
    return -(-need // (1 << 20)) * (1 << 20)


def load(tovik, path, layout, w, folded):
    """The graph written into a new database. `folded`: every edge but the last tenth folded into
    the snapshot (in chunks, each folded), the last tenth left in the log; otherwise nothing
    folded."""
    m = len(w.src)
    db = open_db(tovik, path, layout, wal_needed(w, folded))
    fold = db.checkpoint if layout == "file" else db.optimize
    db.begin()
    for _ in range(w.n):
        db.create_node()
    db.commit()
    kept = m - m // 10 if folded else 0
    bounds = sorted(set(list(range(0, kept, CHUNK)) + [kept, m] + list(range(kept, m, CHUNK))))
    for a, b in zip(bounds, bounds[1:]):
        add_edges(db, w, a, b)
        if b <= kept:
            fold()
    return db


def tovik_work(db, w):
    hub = w.hub + 1
    return {
        "bfs": lambda: [db.reachable_nodes(s + 1, BIG) for s in w.bfs_starts],
        "khop2": lambda: [db.reachable_nodes(s + 1, 2) for s in w.khop2],
        "khop3": lambda: [db.reachable_nodes(s + 1, 3) for s in w.khop3],
        "multi2": lambda: db.traverse_multi([s + 1 for s in w.multi_starts], [("out", None), ("out", None)]),
        "rtrav": lambda: db.traverse(hub, BIG, direction="in"),
        "path": lambda: [db.find_path_bfs(s + 1, t + 1) for s, t in w.pairs],
        "rpath": lambda: [db.find_path_bfs(hub, t + 1, direction="in") for t in w.rtargets],
        "has": lambda: [db.has_path(s + 1, t + 1) for s, t in w.pairs],
        "unreach": lambda: [db.find_path_bfs(s + 1, t + 1) for s, t in w.unreach],
    }


# ---- Peers ----

def igraph_work(g, w):
    def multi():
        frontier = w.multi_starts
        for _ in range(2):
            nbrs = g.neighborhood(frontier, order=1, mode="out", mindist=1)
            frontier = list(dict.fromkeys(itertools.chain.from_iterable(nbrs)))
        return frontier

    return {
        "bfs": lambda: [g.subcomponent(s, mode="out") for s in w.bfs_starts],
        "khop2": lambda: g.neighborhood(w.khop2, order=2, mode="out", mindist=1),
        "khop3": lambda: g.neighborhood(w.khop3, order=3, mode="out", mindist=1),
        "multi2": multi,
        "rtrav": lambda: g.bfs(w.hub, mode="in"),
        "path": lambda: [g.get_shortest_path(s, t, mode="out") for s, t in w.pairs],
        "rpath": lambda: [g.get_shortest_path(w.hub, t, mode="in") for t in w.rtargets],
        "has": lambda: [len(g.get_shortest_path(s, t, mode="out")) > 0 for s, t in w.pairs],
        "unreach": lambda: [g.get_shortest_path(s, t, mode="out") for s, t in w.unreach],
    }


def networkx_work(nx, g, w):
    rev = g.reverse(copy=False)

    def path(graph, s, t):
        try:
            return nx.shortest_path(graph, s, t)
        except nx.NetworkXNoPath:
            return None

    return {
        "bfs": lambda: [nx.descendants(g, s) for s in w.bfs_starts],
        "khop2": lambda: [nx.single_source_shortest_path_length(g, s, cutoff=2) for s in w.khop2],
        "khop3": lambda: [nx.single_source_shortest_path_length(g, s, cutoff=3) for s in w.khop3],
        "rtrav": lambda: nx.ancestors(g, w.hub),
        "path": lambda: [path(g, s, t) for s, t in w.pairs],
        "rpath": lambda: [path(rev, w.hub, t) for t in w.rtargets],
        "has": lambda: [nx.has_path(g, s, t) for s, t in w.pairs],
        "unreach": lambda: [nx.has_path(g, s, t) for s, t in w.unreach],
    }


def floor_times(exe, w, repeat):
    def flat(pairs):
        return " ".join(f"{s} {t}" for s, t in pairs)

    with tempfile.TemporaryDirectory(dir=WORK) as tmp:
        edges = os.path.join(tmp, "edges.bin")
        with open(edges, "wb") as f:
            f.write(struct.pack("<II", w.n, len(w.src)))
            for a in range(0, len(w.src), CHUNK):
                pairs = array.array("I", bytes(8 * len(w.src[a:a + CHUNK])))
                pairs[0::2] = w.src[a:a + CHUNK]
                pairs[1::2] = w.dst[a:a + CHUNK]
                if sys.byteorder != "little":
                    pairs.byteswap()
                pairs.tofile(f)
        queries = os.path.join(tmp, "queries.txt")
        with open(queries, "w") as f:
            f.write(f"repeat {repeat}\n")
            f.write("bfs bfs out " + " ".join(map(str, w.bfs_starts)) + "\n")
            f.write("khop khop2 2 " + " ".join(map(str, w.khop2)) + "\n")
            f.write("khop khop3 3 " + " ".join(map(str, w.khop3)) + "\n")
            f.write("multi multi2 2 " + " ".join(map(str, w.multi_starts)) + "\n")
            f.write(f"bfs rtrav in {w.hub}\n")
            f.write(f"path path out 100 {flat(w.pairs)}\n")
            f.write(f"path rpath in 100 {flat((w.hub, t) for t in w.rtargets)}\n")
            f.write(f"both has 100 {flat(w.pairs)}\n")
            f.write(f"both unreach 100 {flat(w.unreach)}\n")
        out = subprocess.check_output([exe, edges, queries], text=True)
    return {k: float(v) for k, v in (line.split() for line in out.splitlines())}


def check_same(tovik_out, igraph_out, w):
    """Tovik and igraph must find the same nodes and path lengths, or the timings compare
    different work. igraph's reach includes the start; Tovik never reports it."""
    for s, got, want in zip(w.bfs_starts, tovik_out["bfs"], igraph_out["bfs"]):
        assert sorted(v - 1 for v in got) == sorted(v for v in want if v != s)
    for got, want in zip(tovik_out["khop2"], igraph_out["khop2"]):
        assert sorted(v - 1 for v in got) == sorted(want)
    assert sorted(r.node_id - 1 for r in tovik_out["rtrav"]) == sorted(v for v in igraph_out["rtrav"][0][1:])
    for kind in ("path", "rpath", "unreach"):
        for got, want in zip(tovik_out[kind], igraph_out[kind]):
            assert (len(got.path) if got.found else 0) == len(want), kind
    assert tovik_out["has"] == igraph_out["has"]


def measure_tovik(tovik, root, layout, w, peers, repeat, results):
    """results[(layout, state, kind)] = (Tovik seconds, igraph seconds of the same rounds)."""
    for folded in (True, False):
        path = os.path.join(root, "db.tovik" if layout == "file" else "dir")
        if layout == "file" and wal_needed(w, folded) > WAL_MAX:
            print(f"{layout}: the load does not fit in one log; no {'' if folded else 'all-in-log '}state",
                  flush=True)
            continue
        t0 = time.perf_counter()
        db = load(tovik, path, layout, w, folded)
        print(f"{layout}: loaded ({'folded but a tenth' if folded else 'nothing folded'}) in "
              f"{time.perf_counter() - t0:.1f} s", flush=True)
        for state in (("10% in log", "checkpointed") if folded else ("all in log",)):
            if state == "checkpointed":
                (db.checkpoint if layout == "file" else db.optimize)()
            work = tovik_work(db, w)
            for fn in work.values():
                fn()  # a first pass: the snapshot's order check and page cache
            kinds = ("bfs", "khop2", "rtrav", "path", "rpath", "has", "unreach")
            check_same({k: work[k]() for k in kinds}, {k: peers["igraph"][k]() for k in kinds}, w)
            for kind in KINDS:
                t_ig, t = paired([peers["igraph"][kind], work[kind]], repeat)
                results[(layout, state, kind)] = (t, t_ig)
                # As it comes, so a long run that is cut short still tells what it measured.
                n = w.count(kind)
                print(f"  {layout}, {state}, {kind}: {t / n * 1e3:.3f} ms a call, igraph {t_ig / n * 1e3:.3f}",
                      flush=True)
        db.close()
        shutil.rmtree(path, ignore_errors=True) if layout != "file" else os.remove(path)


def report(name, w, layouts, results, peer_times, floor):
    ms = lambda kind, s: f"{s / w.count(kind) * 1e3:.3f}" if s is not None else "–"
    ratio = lambda a, b: f"{a / b:.2f}" if a is not None and b else "–"
    print(f"\n{name}: {w.n} nodes, {len(w.src)} edges; largest hub {w.hub_in} in-edges. Times in ms per call.")
    print("| layout | work | checkpointed | 10% in log | all in log | igraph | NetworkX | CSR floor "
          "| worst / igraph | worst / floor | 10% / chk | log / chk | worst / NetworkX |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for layout in layouts:
        for kind in KINDS:
            got = {st: results.get((layout, st, kind)) for st in STATES}
            t = {st: (v[0] if v else None) for st, v in got.items()}
            present = [v for v in got.values() if v]
            ig = min(v[1] for v in present)
            worst_ig = max(v[0] / v[1] for v in present)
            worst = max(v[0] for v in present)
            nx_t = peer_times.get(("networkx", kind))
            chk = t["checkpointed"]
            print(f"| {layout} | {kind} | {ms(kind, t['checkpointed'])} | {ms(kind, t['10% in log'])} "
                  f"| {ms(kind, t['all in log'])} | {ms(kind, ig)} | {ms(kind, nx_t)} | {ms(kind, floor[kind])} "
                  f"| {worst_ig:.2f} | {ratio(worst, floor[kind])} | {ratio(t['10% in log'], chk)} "
                  f"| {ratio(t['all in log'], chk)} | {ratio(worst, nx_t)} |")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--graphs", default="random100k,hubs")
    ap.add_argument("--layouts", default="file,dir", help="comma-separated: file, dir, mvcc")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--networkx", choices=["auto", "yes", "no"], default="auto",
                    help="auto: only up to 2M edges (NetworkX needs minutes and gigabytes beyond)")
    ap.add_argument("--networkx-work", default="all",
                    help="comma-separated kinds NetworkX runs (e.g. has,unreach at 1M nodes, where "
                         "its full walks take minutes); default all")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--pages", action="store_true",
                    help="only the page walks against one listing call (no peers needed)")
    ap.add_argument("--page-sizes", type=int, nargs="+", default=list(PAGE_SIZES))
    ap.add_argument("--nodes", type=int, default=100_000, help="the page walks' graph")
    ap.add_argument("--edges", type=int, default=1_000_000, help="the page walks' graph")
    ap.add_argument("--full", action="store_true", help="the page walks at 1M nodes / 10M edges")
    args = ap.parse_args()
    if args.full:
        args.nodes, args.edges = 1_000_000, 10_000_000
    os.makedirs(WORK, exist_ok=True)
    if args.pages:
        return pages_main(args)
    ensure_venv()
    import igraph
    import networkx as nx
    import tovik

    exe = build_floor()
    layouts = args.layouts.split(",")
    for name in args.graphs.split(","):
        kind, n, m = GRAPHS[name]
        print(f"== {name}: best of {args.repeat}", flush=True)
        t0 = time.perf_counter()
        w = Workload(kind, n, m, args.seed)
        print(f"workload {time.perf_counter() - t0:.1f} s; largest hub {w.hub_in} in-edges", flush=True)
        floor = floor_times(exe, w, args.repeat)
        print("floor, ms a call: " + ", ".join(f"{k} {v / w.count(k) * 1e3:.3f}" for k, v in floor.items()),
              flush=True)
        g = igraph.Graph(n=w.n, directed=True)
        for a in range(0, len(w.src), CHUNK):
            g.add_edges(list(zip(w.src[a:a + CHUNK], w.dst[a:a + CHUNK])))
        peers = {"igraph": igraph_work(g, w)}
        peer_times = {}
        if args.networkx == "yes" or (args.networkx == "auto" and len(w.src) <= 2_000_000):
            gnx = nx.DiGraph()
            gnx.add_nodes_from(range(w.n))
            gnx.add_edges_from(zip(w.src, w.dst))
            nx_work = networkx_work(nx, gnx, w)
            for kind in nx_work:
                if args.networkx_work == "all" or kind in args.networkx_work.split(","):
                    peer_times[("networkx", kind)] = paired([nx_work[kind]], args.repeat)[0]
            # Dropped before Tovik is timed: the millions of dicts a large graph holds would make
            # every gc.collect() between timed calls take seconds.
            del gnx, nx_work
        results = {}
        root = tempfile.mkdtemp(prefix="graph_bench_", dir=os.environ.get("TOVIK_BENCH_DIR"))
        try:
            for layout in layouts:
                measure_tovik(tovik, root, layout, w, peers, args.repeat, results)
        finally:
            shutil.rmtree(root, ignore_errors=True)
        report(name, w, layouts, results, peer_times, floor)
        del g, peers



# ---- Pages: a walk over every node and edge by pages against one listing call ----
#
# Separate from the query rows above (`--pages`): no peer library, only Tovik against itself. Each
# layout (single file, directory, directory with MVCC) holds the workload graph in four states:
# everything folded into the snapshot, the last 10 % of the edges in the log, everything in the
# log, and everything folded but every tenth node deleted in the log (with its edges). A walk
# calls get_nodes_page (get_edges_page) from no cursor on, following next_cursor until has_more is
# false, and is timed against one list_nodes() (list_edges()) call in the same round, the two
# taking turns. The ratio is walk / list (the goal: at most 2, whatever the page size).
# "calls alone" is as many calls that each return an empty page (the cursor names the last
# element): what the calls themselves cost, the Python call and its option and result objects.

PAGE_SIZES = (10, 100, 1000, 10000)
PAGE_STATES = ("checkpointed", "10% in log", "all in log", "10% of nodes deleted in log")


def load_pages_graph(tovik, path, w, layout, state):
    """The workload graph in one layout and state: nodes 1..n, then the edges; a fold after the
    nodes and after each chunk of edges kept out of the log."""
    if layout == "single file":
        # The largest ring: with everything in the log, 10M nodes and 4M edges about fill it.
        db = tovik.Database(path, tovik.OpenOptions(sync_mode=tovik.SyncMode.off(), wal_size=1073737728))
        fold = db.checkpoint
    else:
        os.makedirs(path)
        db = tovik.Database(path, tovik.OpenOptions(mvcc=True) if layout == "directory, MVCC" else None)
        fold = db.optimize
    in_log = {"10% in log": 0.1, "all in log": 1.0}.get(state, 0.0)
    db.begin()
    for _ in range(w.n):
        db.create_node()
    db.commit()
    if in_log < 1.0:
        fold()
    m = len(w.src)
    kept = m - int(m * in_log)
    bounds = sorted(set(list(range(0, m, 2_500_000)) + [kept, m]))
    for a, b in zip(bounds, bounds[1:]):
        add_edges(db, w, a, b)
        if b <= kept:
            fold()
    if state == "10% of nodes deleted in log":
        db.begin()
        for v in range(1, w.n + 1, 10):
            db.delete_node(v)
        db.commit()
    return db


def page_walk(get_page, options_class, limit):
    """Every page of a walk, as a user writes it; returns the number of items and of calls."""
    cursor, items, calls = None, 0, 0
    while True:
        page = get_page(options_class(limit=limit, cursor=cursor))
        calls += 1
        items += len(page.items)
        if not page.has_more:
            return items, calls
        cursor = page.next_cursor


def pages_main(args):
    import tovik

    w = Workload("random", args.nodes, args.edges, args.seed)
    print(f"pages: {args.nodes} nodes, {args.edges} edges; best of {args.repeat}", flush=True)
    rows = []
    root = tempfile.mkdtemp(prefix="graph_bench_pages_", dir=os.environ.get("TOVIK_BENCH_DIR"))
    try:
        for layout in ("single file", "directory", "directory, MVCC"):
            for state in PAGE_STATES:
                path = os.path.join(root, "db.tovik" if layout == "single file" else "dir")
                t0 = time.perf_counter()
                try:
                    db = load_pages_graph(tovik, path, w, layout, state)
                except RuntimeError as e:  # the largest WAL ring holds about 1 GiB of records
                    print(f"{layout}, {state}: not loaded ({e})", flush=True)
                    shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
                    continue
                st = db.stats()
                print(f"{layout}, {state}: loaded in {time.perf_counter() - t0:.1f} s; in the log "
                      f"{st.delta_nodes_created} nodes and {st.delta_edges_added} edges added, "
                      f"{st.delta_nodes_deleted} nodes and {st.delta_edges_deleted} edges deleted", flush=True)
                last_node = f"n:{db.list_nodes()[-1]}"
                e = db.list_edges()[-1]
                last_edge = f"e:{e.src}:{e.etype}:{e.dst}"
                for kind, listing, get_page, count, last in (
                    ("nodes", db.list_nodes, db.get_nodes_page, db.count_nodes(), last_node),
                    ("edges", db.list_edges, db.get_edges_page, db.count_edges(), last_edge),
                ):
                    for limit in args.page_sizes:
                        walked = page_walk(get_page, tovik.PaginationOptions, limit)
                        assert walked[0] == count, (kind, walked, count)

                        def calls_alone(calls=walked[1], options=tovik.PaginationOptions):
                            for _ in range(calls):
                                get_page(options(limit=limit, cursor=last)).items

                        t_list, t_walk, t_calls = paired(
                            [listing, lambda: page_walk(get_page, tovik.PaginationOptions, limit), calls_alone],
                            args.repeat)
                        rows.append((layout, state, kind, limit, walked[1], t_walk, t_list, t_calls))
                        print(f"  {kind} by {limit}: {t_walk * 1e3:.1f} ms, list {t_list * 1e3:.1f} ms", flush=True)
                db.close()
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    print()
    print("| layout | state | listing | page size | calls | walk ms | one list call ms | walk / list "
          "| calls alone ms |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|")
    for layout, state, kind, limit, calls, t_walk, t_list, t_calls in rows:
        print(f"| {layout} | {state} | {kind} | {limit} | {calls} | {t_walk * 1e3:.1f} | {t_list * 1e3:.1f} "
              f"| {t_walk / t_list:.2f} | {t_calls * 1e3:.1f} |")


if __name__ == "__main__":
    main()
