"""Graph queries through the Python API against igraph, NetworkX and a plain C++ CSR walk (the
physical floor), all on one random graph in one run.

The graph: N nodes and M random directed edges of one type (self-loops and the odd repeated pair
included). Tovik holds it on a single file and in a directory, each measured twice: with the
last 10 % of the edges still in the delta (not yet checkpointed / optimised), and after a
checkpoint (single file) or optimise (directory) has folded everything into the snapshot.

Work, the same for every system:
  bfs        full breadth-first reach from a few starts (`reachable_nodes`; igraph
             `subcomponent`; NetworkX `descendants`)
  khop2/3    the nodes within 2 (3) hops of many starts, one call per start (`reachable_nodes`;
             igraph one batched `neighborhood` call for all starts, its fastest form)
  multi2     `traverse_multi` with two ("out", None) steps from 100 starts (igraph: one
             `neighborhood` call per step, frontier de-duplicated in first-seen order)
  path       `find_path_bfs` per random pair (igraph `get_shortest_path`; NetworkX
             `shortest_path`)
Each figure is the best of --repeat rounds. Tovik and igraph take turns within every round, and
each row's igraph figure comes from the rounds taken with it, since the machine is shared; the
floor and NetworkX are timed once per run. Ratios are Tovik's time over the peer's (below 1:
Tovik is faster).

The script installs igraph and NetworkX into a virtual environment under build/ on its first run
and re-runs itself there. Run from the repository root after building the module, e.g.
  PYTHONPATH=build/bench/python:python python3 bench/graph_bench.py            # 100k / 1M
  PYTHONPATH=build/bench/python:python python3 bench/graph_bench.py --full     # 1M / 10M
  PYTHONPATH=build/bench/python:python python3 bench/graph_bench.py --pages    # page walks
The page walks (`--pages`, their own section at the end) need no peer: a walk over every node and
every edge by pages, timed against one list call, on each layout and state.
"""

import argparse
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


def best_of(fn, repeat):
    return paired([fn], repeat)[0]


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
    def __init__(self, n, m, seed):
        rnd = random.Random(seed)
        self.n = n
        self.src = [rnd.randrange(n) for _ in range(m)]
        self.dst = [rnd.randrange(n) for _ in range(m)]
        self.bfs_starts = [rnd.randrange(n) for _ in range(3)]
        self.khop2 = [rnd.randrange(n) for _ in range(200)]
        self.khop3 = [rnd.randrange(n) for _ in range(100)]
        self.multi_starts = [rnd.randrange(n) for _ in range(100)]
        self.pairs = [(rnd.randrange(n), rnd.randrange(n)) for _ in range(20)]


# ---- Tovik ----

def load_tovik(tovik, path, w, delta_fraction, directory):
    """Nodes 1..n (vertex v is node v + 1); edges in chunks, each chunk folded into the snapshot
    except the last `delta_fraction` of them, which stay in the delta."""
    if directory:
        os.makedirs(path)
        db = tovik.Database(path)
    else:
        db = tovik.Database(path, tovik.OpenOptions(sync_mode=tovik.SyncMode.off(), wal_size=512 << 20))
    compact = db.optimize if directory else db.checkpoint
    db.begin()
    for _ in range(w.n):
        db.create_node()
    db.commit()
    m = len(w.src)
    kept = m - int(m * delta_fraction)
    chunk = 2_500_000
    bounds = list(range(0, kept, chunk)) + [kept, m]
    for a, b in zip(bounds, bounds[1:]):
        if a == b:
            continue
        db.begin()
        add = db.add_edge
        for s, d in zip(w.src[a:b], w.dst[a:b]):
            add(s + 1, 1, d + 1)
        db.commit()
        if b <= kept:
            compact()
    return db


def tovik_work(db, w):
    big = 2**32 - 1
    return {
        "bfs": lambda: [db.reachable_nodes(s + 1, big) for s in w.bfs_starts],
        "khop2": lambda: [db.reachable_nodes(s + 1, 2) for s in w.khop2],
        "khop3": lambda: [db.reachable_nodes(s + 1, 3) for s in w.khop3],
        "multi2": lambda: db.traverse_multi([s + 1 for s in w.multi_starts], [("out", None), ("out", None)]),
        "path": lambda: [db.find_path_bfs(s + 1, t + 1) for s, t in w.pairs],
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
        "path": lambda: [g.get_shortest_path(s, t, mode="out") for s, t in w.pairs],
    }


def networkx_work(nx, g, w):
    def path(s, t):
        try:
            return nx.shortest_path(g, s, t)
        except nx.NetworkXNoPath:
            return None

    return {
        "bfs": lambda: [nx.descendants(g, s) for s in w.bfs_starts],
        "khop2": lambda: [nx.single_source_shortest_path_length(g, s, cutoff=2) for s in w.khop2],
        "khop3": lambda: [nx.single_source_shortest_path_length(g, s, cutoff=3) for s in w.khop3],
        "path": lambda: [path(s, t) for s, t in w.pairs],
    }


def floor_times(exe, w, repeat):
    with tempfile.TemporaryDirectory(dir=WORK) as tmp:
        edges = os.path.join(tmp, "edges.bin")
        with open(edges, "wb") as f:
            f.write(struct.pack("<II", w.n, len(w.src)))
            pairs = bytearray()
            for s, d in zip(w.src, w.dst):
                pairs += struct.pack("<II", s, d)
            f.write(pairs)
        queries = os.path.join(tmp, "queries.txt")
        with open(queries, "w") as f:
            f.write(f"repeat {repeat}\n")
            for s in w.bfs_starts:
                f.write(f"bfs {s}\n")
            f.write("khop 2 " + " ".join(map(str, w.khop2)) + "\n")
            f.write("khop 3 " + " ".join(map(str, w.khop3)) + "\n")
            f.write("multi 2 " + " ".join(map(str, w.multi_starts)) + "\n")
            for s, t in w.pairs:
                f.write(f"path {s} {t}\n")
        out = subprocess.check_output([exe, edges, queries], text=True)
    names = {"bfs": "bfs", "khop2": "khop2", "khop3": "khop3", "multi2": "multi2", "path": "path"}
    times = {}
    for line in out.splitlines():
        k, v = line.split()
        times[names[k]] = float(v)
    return times


def check_same(tovik_out, igraph_out, w):
    """Tovik and igraph must find the same nodes and path lengths, or the timings compare
    different work. igraph's reach includes the start; Tovik never reports it."""
    for s, got, want in zip(w.bfs_starts, tovik_out["bfs"], igraph_out["bfs"]):
        assert sorted(v - 1 for v in got) == sorted(v for v in want if v != s)
    for got, want in zip(tovik_out["khop2"], igraph_out["khop2"]):
        assert sorted(v - 1 for v in got) == sorted(want)
    for got, want in zip(tovik_out["path"], igraph_out["path"]):
        assert (len(got.path) if got.found else 0) == len(want)


COUNTS = {"bfs": "bfs_starts", "khop2": "khop2", "khop3": "khop3", "multi2": None, "path": "pairs"}


def per_call(kind, seconds, w):
    attr = COUNTS[kind]
    return seconds / (len(getattr(w, attr)) if attr else 1)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--full", action="store_true", help="1M nodes, 10M edges")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--networkx", choices=["auto", "yes", "no"], default="auto",
                    help="auto: only up to 2M edges (NetworkX needs minutes and gigabytes beyond)")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--pages", action="store_true",
                    help="only the page walks against one listing call (no peers needed)")
    ap.add_argument("--page-sizes", type=int, nargs="+", default=list(PAGE_SIZES))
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
    print(f"graph: {args.nodes} nodes, {args.edges} edges; best of {args.repeat}", flush=True)
    t0 = time.perf_counter()
    w = Workload(args.nodes, args.edges, args.seed)
    print(f"workload {time.perf_counter() - t0:.1f} s", flush=True)

    floor = floor_times(exe, w, args.repeat)
    g = igraph.Graph(n=w.n, edges=list(zip(w.src, w.dst)), directed=True)
    gnx = None
    if args.networkx == "yes" or (args.networkx == "auto" and args.edges <= 2_000_000):
        gnx = nx.DiGraph()
        gnx.add_nodes_from(range(w.n))
        gnx.add_edges_from(zip(w.src, w.dst))
    peers = {"igraph": igraph_work(g, w)}
    if gnx is not None:
        peers["networkx"] = networkx_work(nx, gnx, w)
    peer_times = {}
    for name, work in peers.items():
        for kind, fn in work.items():
            peer_times[(name, kind)] = best_of(fn, args.repeat)

    rows = []
    root = tempfile.mkdtemp(prefix="graph_bench_", dir=os.environ.get("TOVIK_BENCH_DIR"))
    try:
        for layout in ("single file", "directory"):
            directory = layout == "directory"
            path = os.path.join(root, "dir" if directory else "db.tovik")
            t0 = time.perf_counter()
            db = load_tovik(tovik, path, w, 0.10, directory)
            print(f"{layout}: loaded in {time.perf_counter() - t0:.1f} s", flush=True)
            for state in ("10% in delta", "checkpointed"):
                if state == "checkpointed":
                    (db.optimize if directory else db.checkpoint)()
                work = tovik_work(db, w)
                for kind in work:
                    work[kind]()  # a first pass: the snapshot's order check and page cache
                kinds = ("bfs", "khop2", "path")
                check_same({k: work[k]() for k in kinds}, {k: peers["igraph"][k]() for k in kinds}, w)
                for kind, fn in work.items():
                    # The ratio to igraph comes from rounds taken in turns with it.
                    t_ig, t = paired([peers["igraph"][kind], fn], args.repeat)
                    rows.append((layout, state, kind, t, t_ig))
            db.close()
            shutil.rmtree(path, ignore_errors=True) if directory else os.remove(path)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    print()
    print("| layout | state | work | Tovik ms/call | igraph ms/call | NetworkX ms/call | CSR floor ms/call "
          "| / igraph | / floor | / NetworkX |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for layout, state, kind, t, ig in rows:
        nxt = peer_times.get(("networkx", kind))
        fl = floor[kind]
        ms = lambda s: f"{per_call(kind, s, w) * 1e3:.3f}"
        print(f"| {layout} | {state} | {kind} | {ms(t)} | {ms(ig)} | {ms(nxt) if nxt else '–'} | {ms(fl)} "
              f"| {t / ig:.2f} | {t / fl:.2f} | {f'{t / nxt:.3f}' if nxt else '–'} |")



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


def add_edges(db, w, a, b):
    """Edges a .. b - 1 of the workload in one transaction (vertex v is node v + 1)."""
    db.begin()
    add = db.add_edge
    for s, d in zip(w.src[a:b], w.dst[a:b]):
        add(s + 1, 1, d + 1)
    db.commit()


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

    w = Workload(args.nodes, args.edges, args.seed)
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
