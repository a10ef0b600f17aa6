"""Instructions per call with its share of the commit, for two builds: callgrind counts of the
whole process (the Python side counted alike in both), so the figures do not move with the
machine's load and one run of each is enough. The writes whose cost the vector-length rule and the
batch's refusals touch, beside `vector_set_instructions.py`, and the reads and folds that the
stored form of vectors touches:

  prop_vec_new   set_node_prop of a vector value under a key the nodes never held (D dimensions)
  prop_vec_over  set_node_prop of a vector value over a folded vector value of the same length
                 (which the fold made the node's vector too)
  create2        create_node with two properties (an int and a string), N in one transaction
  batch100       batch_create_nodes of 100 nodes with those two properties each (a figure per
                 batch of 100; on a directory inside one transaction)
  delete_node    delete_node of a folded node with an int property and two edges, where other
                 nodes (one in ten) hold a vector
  import         import_from_json of a document of N nodes with four properties each and two edges
                 a node (a figure per node)
  fold           checkpoint() or optimize() of N nodes each with an int property and a vector of
                 D dimensions in the log (a figure per node)
  read_vec       get_node_prop and get_node_vector of a folded node's vector (a figure per node)
  node_exists, get_node_prop, get_node_prop_int, get_out_edges, traverse_out
                 the point read at a random id of N folded nodes with an int property each and 5N
                 edges
  commit1        begin, add_edge between two random nodes of N folded ones, and commit
  traverse, reachable_nodes, find_path_bfs, has_path
                 a walk of two hops from (or a path of at most three between) random ids of N
                 folded nodes with 5N edges, N/2 more edges in the log
  traverse_all, reachable_all, path_far
                 the same walks without a depth bound (1 000 hops) over that graph, most of which
                 they cover: 20 calls, the figure per call
  ivf_search, ivfpq_search
                 a search of 10 hits over P of C lists of an index of V vectors of D dimensions
                 (the IVF-PQ one with D/4 subspaces of 16 codewords), trained once with the
                 second build and read from its bytes by every run; N searches

Each figure is the difference of two runs of a child under callgrind: the same database built the
same way, once with the counted writes and their commit, once without, divided by their number.
Kinds without dimensions run once, at the first of --dims.

  PYTHONPATH=python python3 bench/call_instructions.py BEFORE_MODULE_DIR AFTER_MODULE_DIR
      [--kinds prop_vec_new,...,ivfpq_search (every kind above)] [--dims 16,128]
      [--layouts file,dir,mvcc] [--nodes 10000] [--vectors 2000] [--clusters 16] [--probes 4]
      [--jobs 4] [--dir DIR]

A module directory holds the built `_tovik` (build/bench/python of each checkout). Needs valgrind.
The children run --jobs at a time; files go to /dev/shm when it exists (--dir or TOVIK_BENCH_DIR).

With a C compiler at hand (`cc`), the children draw one fixed hash seed (bench/callgrind_runs.py),
so that the counts of one build repeat to a few instructions a call.
"""

import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile

import callgrind_runs

CHILD = r"""
import os, sys
WALKS = ("traverse", "reachable_nodes", "find_path_bfs", "has_path", "traverse_all", "reachable_all", "path_far")
WHOLE_GRAPH, WHOLE_GRAPH_CALLS = ("traverse_all", "reachable_all", "path_far"), 20
SEARCHES = ("ivf_search", "ivfpq_search")
import tovik
from tovik import OpenOptions, PropValue

path, layout, kind, dims, n, counted = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6] == "1"
work = os.path.dirname(path)
if layout == "file":
    path += ".tovik"
    opts = OpenOptions(wal_size=512 << 20)
else:
    os.makedirs(path)
    opts = OpenOptions(mvcc=layout == "mvcc")
db = tovik.Database(path, opts)
directory = layout != "file"
emb = db.get_or_create_propkey("emb")
age = db.get_or_create_propkey("age")
name = db.get_or_create_propkey("name")
knows = db.get_or_create_etype("KNOWS")
shapes = [[float((i * 7 + j) % 13) - 6.0 + 0.25 * i for j in range(dims)] for i in range(16)]
values = [PropValue.vector(s) for s in shapes]

def fold():
    db.checkpoint() if layout == "file" else db.optimize()

if kind == "import":
    # The document: an export of a directory holding the nodes and edges, made in both runs.
    os.makedirs(os.path.join(work, "src"))
    src = tovik.Database(os.path.join(work, "src"))
    src.begin()
    made = [src.create_node(f"user:{i}") for i in range(n)]
    keys = [src.get_or_create_propkey(k) for k in ("name", "age", "score", "active")]
    for i, node in enumerate(made):
        src.set_node_prop(node, keys[0], PropValue.string(f"Person number {i}"))
        src.set_node_prop(node, keys[1], PropValue.int(i % 100))
        src.set_node_prop(node, keys[2], PropValue.float(i / 7.0))
        src.set_node_prop(node, keys[3], PropValue.bool(i % 2 == 0))
        src.add_edge(node, knows, made[(i * 7 + 1) % n])
        src.add_edge(node, knows, made[(i * 13 + 5) % n])
    src.commit()
    doc = os.path.join(work, "doc.json")
    src.export_to_json(doc)
    src.close()
    if counted:
        db.import_from_json(doc)
elif kind == "fold":
    db.begin()
    for i in range(n):
        node = db.create_node()
        db.set_node_prop(node, age, PropValue.int(i))
        db.set_node_vector(node, emb, shapes[i % 16])
    db.commit()
    if counted:
        fold()
elif kind == "read_vec":
    db.begin()
    nodes = [db.create_node() for _ in range(n)]
    for i, node in enumerate(nodes):
        db.set_node_vector(node, emb, shapes[i % 16])
    db.commit()
    fold()
    if counted:
        for node in nodes:
            db.get_node_prop(node, emb)
            db.get_node_vector(node, emb)
elif kind in ("node_exists", "get_node_prop", "get_node_prop_int", "get_out_edges", "traverse_out"):
    # Folded nodes with an integer property each and five edges a node, read at ids drawn at random.
    import random
    rng = random.Random(7)
    rel = db.get_or_create_etype("REL")
    db.begin()
    for i in range(n):
        db.set_node_prop(db.create_node(), age, PropValue.int(i))
    for _ in range(5 * n):
        db.add_edge(rng.randrange(n) + 1, rel, rng.randrange(n) + 1)
    db.commit()
    fold()
    ids = [rng.randrange(n) + 1 for _ in range(n)]
    call = {
        "node_exists": db.node_exists,
        "get_node_prop": lambda node: db.get_node_prop(node, age),
        "get_node_prop_int": lambda node: db.get_node_prop_int(node, age),
        "get_out_edges": db.get_out_edges,
        "traverse_out": lambda node: db.traverse_out(node, rel),
    }[kind]
    if counted:
        for node in ids:
            call(node)
elif kind in WALKS:
    # Folded nodes with five random edges each (a tenth of the edges since in the log), walked from
    # (or between) ids drawn at random: the leased marks and work lists of every walk.
    import random
    rng = random.Random(7)
    rel = db.get_or_create_etype("REL")
    db.begin()
    for _ in range(n):
        db.create_node()
    for _ in range(5 * n):
        db.add_edge(rng.randrange(n) + 1, rel, rng.randrange(n) + 1)
    db.commit()
    fold()
    db.begin()
    for _ in range(n // 2):
        db.add_edge(rng.randrange(n) + 1, rel, rng.randrange(n) + 1)
    db.commit()
    pairs = [(rng.randrange(n) + 1, rng.randrange(n) + 1) for _ in range(n)]
    call = {
        "traverse": lambda a, b: db.traverse(a, 2),
        "reachable_nodes": lambda a, b: db.reachable_nodes(a, 2),
        "find_path_bfs": lambda a, b: db.find_path_bfs(a, b, max_depth=3),
        "has_path": lambda a, b: db.has_path(a, b, max_depth=3),
        "traverse_all": lambda a, b: db.traverse(a, 1000),
        "reachable_all": lambda a, b: db.reachable_nodes(a, 1000),
        "path_far": lambda a, b: db.find_path_bfs(a, b, max_depth=1000),
    }[kind]
    if kind in WHOLE_GRAPH:
        pairs = pairs[:WHOLE_GRAPH_CALLS]
    if counted:
        for a, b in pairs:
            call(a, b)
elif kind in SEARCHES:
    # An index of V vectors of D dimensions in C clusters, trained once (`make`, outside the counted
    # runs: a training draws fresh entropy, and another index would search other lists) and read
    # from its bytes by every run, beside the manifest of its vectors made then too; one search of
    # 10 hits over P lists a call.
    import json, random
    count, clusters, probes = (int(a) for a in sys.argv[7:10])
    cls = tovik.IvfIndex if kind == "ivf_search" else tovik.IvfPqIndex
    made = os.path.join(os.environ["TOVIK_BENCH_INDEXES"], f"{kind}-{dims}")
    if sys.argv[6] == "make":
        rng = random.Random(7)
        rows = [[rng.uniform(-1, 1) for _ in range(dims)] for _ in range(count)]
        ivf = tovik.IvfConfig(n_clusters=clusters, n_probe=probes, metric="euclidean")
        if kind == "ivf_search":
            index = tovik.IvfIndex(dims, ivf)
        else:
            index = tovik.IvfPqIndex(dims, ivf, tovik.PqConfig(num_subspaces=dims // 4, num_centroids=16))
        index.add_training_vectors([x for r in rows for x in r], count)
        index.train()
        for i, r in enumerate(rows):
            index.insert(i, r)
        with open(made + ".bin", "wb") as f:
            f.write(index.serialize())
        with open(made + ".json", "w") as f:
            json.dump({
                "config": {"dimensions": dims, "metric": "Euclidean", "row_group_size": count,
                           "fragment_target_size": count, "normalize_on_insert": False},
                "fragments": [{"id": 0, "state": "Active",
                               "row_groups": [{"id": 0, "count": count, "data": [x for r in rows for x in r]}],
                               "total_vectors": count, "deletion_bitmap": [], "deleted_count": 0}],
                "active_fragment_id": 0, "total_vectors": count, "total_deleted": 0, "next_vector_id": count,
                "node_to_vector": {str(i): i for i in range(count)}, "vector_to_node": {str(i): i for i in range(count)},
                "vector_locations": {str(i): {"fragment_id": 0, "local_index": i} for i in range(count)},
            }, f)
        os._exit(0)
    with open(made + ".bin", "rb") as f:
        index = cls.deserialize(f.read())
    with open(made + ".json") as f:
        manifest = f.read()
    rng = random.Random(11)
    queries = [[rng.uniform(-1, 1) for _ in range(dims)] for _ in range(n)]
    # The manifest is parsed once, by a first search in both runs.
    index.search(manifest, queries[0], 10)
    if counted:
        for q in queries:
            index.search(manifest, q, 10)
elif kind == "commit1":
    # One edge a transaction between random nodes of folded ones, each committed.
    import random
    rng = random.Random(7)
    db.begin()
    for _ in range(n):
        db.create_node()
    db.commit()
    fold()
    pairs = [(rng.randrange(n) + 1, rng.randrange(n) + 1) for _ in range(n)]
    if counted:
        for a, b in pairs:
            db.begin()
            db.add_edge(a, knows, b)
            db.commit()
elif kind == "create2":
    if counted:
        db.begin()
        for i in range(n):
            node = db.create_node(f"user:{i}")
            db.set_node_prop(node, age, PropValue.int(i))
            db.set_node_prop(node, name, PropValue.string("Person"))
        db.commit()
elif kind == "batch100":
    entries = [[(f"user:{b}:{i}", [(age, PropValue.int(i)), (name, PropValue.string("Person"))]) for i in range(100)]
               for b in range(n // 100)]
    if counted:
        for entry in entries:
            if directory:
                db.begin()
            db.batch_create_nodes(entry)
            if directory:
                db.commit()
else:
    db.begin()
    nodes = [db.create_node() for _ in range(n)]
    if kind == "delete_node":
        for i, node in enumerate(nodes):
            db.set_node_prop(node, age, PropValue.int(i))
            db.add_edge(node, knows, nodes[(i + 1) % n])
            db.add_edge(nodes[(i + 7) % n], knows, node)
        # Vectors on other nodes: the key's values count, so each deletion asks what the node held.
        for i in range(n // 10):
            db.set_node_vector(db.create_node(), emb, shapes[i % 16])
    elif kind == "prop_vec_over":
        for i, node in enumerate(nodes):
            db.set_node_prop(node, emb, values[i % 16])
    db.commit()
    fold()
    if counted:
        db.begin()
        if kind == "delete_node":
            for node in nodes:
                db.delete_node(node)
        else:
            for i, node in enumerate(nodes):
                db.set_node_prop(node, emb, PropValue.vector(shapes[(i + 1) % 16]))
        db.commit()
sys.stdout.flush()
os._exit(0)  # no close: what it costs is no part of a call
"""

READS = ("node_exists", "get_node_prop", "get_node_prop_int", "get_out_edges", "traverse_out")
WALKS = ("traverse", "reachable_nodes", "find_path_bfs", "has_path", "traverse_all", "reachable_all", "path_far")
WHOLE_GRAPH, WHOLE_GRAPH_CALLS = ("traverse_all", "reachable_all", "path_far"), 20
SEARCHES = ("ivf_search", "ivfpq_search")
KINDS = ("prop_vec_new", "prop_vec_over", "create2", "batch100", "delete_node", "import", "fold", "read_vec", *READS,
         "commit1", *WALKS, *SEARCHES)
WITH_DIMS = ("prop_vec_new", "prop_vec_over", "fold", "read_vec", *SEARCHES)


def main():
    args = callgrind_runs.arguments(__doc__, "call_instructions", KINDS,
                                    {"vectors": 2000, "clusters": 16, "probes": 4})
    if args is None:
        return
    index_shape = [args.vectors, args.clusters, args.probes]
    kinds = args.kinds
    dims = [int(d) for d in args.dims.split(",")]
    builds = {"before": args.before, "after": args.after}
    layouts = args.layouts.split(",")
    # A search reads no database: it runs on the first layout only.
    rows = [(layout, d, kind) for layout in layouts for kind in kinds if kind not in SEARCHES or layout == layouts[0]
            for d in (dims if kind in WITH_DIMS else dims[:1])]
    runs = [(build, layout, kind, d, counted) for layout, d, kind in rows for build in builds for counted in (0, 1)]
    indexes = tempfile.mkdtemp(prefix="tovik-indexes-", dir=args.dir)
    os.environ["TOVIK_BENCH_INDEXES"] = indexes
    python_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python")
    for kind, d in sorted({(kind, d) for _, d, kind in rows if kind in SEARCHES}):
        subprocess.run([sys.executable, "-c", CHILD, os.path.join(indexes, f"db-{kind}-{d}"), "file", kind, str(d),
                        str(args.nodes), "make", *map(str, index_shape)], env=dict(os.environ, PYTHONPATH=os.pathsep.join([args.after, python_dir])),
                       check=True)
    with callgrind_runs.fixed_seed(args.dir) as shim, concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = {run: pool.submit(callgrind_runs.instructions, builds[run[0]], CHILD,
                                    [run[1], run[2], run[3], args.nodes, run[4], *index_shape], args.dir, shim,
                                    "tovik-calls-")
                   for run in runs}
        counts = {run: f.result() for run, f in futures.items()}
    shutil.rmtree(indexes, ignore_errors=True)
    print(f"Instructions per call with its share of the commit, N = {args.nodes}"
          + (f"; indexes of {args.vectors} vectors in {args.clusters} lists, {args.probes} probed"
             if any(kind in SEARCHES for kind in kinds) else "") + "\n")
    print("| layout | call | dims | before | after | after / before |")
    print("| --- | --- | ---: | ---: | ---: | ---: |")
    for layout, d, kind in rows:
        per = args.nodes // 100 if kind == "batch100" else WHOLE_GRAPH_CALLS if kind in WHOLE_GRAPH else args.nodes
        each = {b: (counts[(b, layout, kind, d, 1)] - counts[(b, layout, kind, d, 0)]) / per for b in builds}
        shown = d if kind in WITH_DIMS else ""
        print(f"| {layout} | {kind} | {shown} | {each['before']:,.0f} | {each['after']:,.0f} | "
              f"{each['after'] / each['before']:.3f} |".replace(",", " "), flush=True)


if __name__ == "__main__":
    main()
