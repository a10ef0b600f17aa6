"""Instructions per `set_node_vector` with its share of the commit, by what the set writes over,
for two builds: callgrind counts of the whole process (the Python side counted alike in both),
so the figures do not move with the machine's load and one run of each is enough.

Each figure is the difference of two runs of a child under callgrind: the same database built the
same way, once with one more transaction of N vector sets and its commit, once without it,
divided by N. The database: N nodes with a vector each of D dimensions, folded (checkpoint or
optimize) so that the vectors are the snapshot's, then, for the kinds over a vector in the log,
a transaction setting every node's vector to another one. The kinds of set, one per node:

  same          the vector the snapshot holds, nothing in the log: each node's vector set again
                unchanged
  back          the vector the snapshot holds, over another one in the log
  new_snapshot  a new vector over the one in the snapshot, nothing in the log
  new_log       a new vector over the one in the log (a third vector; the snapshot's under it)

The vectors are given as the caller has them (not of unit length), each node's from a set of 16.

  PYTHONPATH=python python3 bench/vector_set_instructions.py BEFORE_MODULE_DIR AFTER_MODULE_DIR
      [--kinds same,back,new_snapshot,new_log] [--dims 16,128] [--layouts file,dir,mvcc]
      [--nodes 10000] [--jobs 4] [--dir DIR]

A module directory holds the built `_tovik` (build/bench/python of each checkout). Needs valgrind.
The children run --jobs at a time; files go to /dev/shm when it exists (--dir or TOVIK_BENCH_DIR).
With a C compiler at hand (`cc`), they draw one fixed hash seed (bench/callgrind_runs.py).
"""

import concurrent.futures

import callgrind_runs

CHILD = r"""
import os, sys
import tovik
from tovik import OpenOptions

path, layout, dims, n, logged, extra = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
if layout == "file":
    path += ".tovik"
    opts = OpenOptions(wal_size=256 << 20)
else:
    os.makedirs(path)
    opts = OpenOptions(mvcc=layout == "mvcc")
db = tovik.Database(path, opts)
emb = db.get_or_create_propkey("emb")
shapes = [[float((i * 7 + j) % 13) - 6.0 + 0.25 * i for j in range(dims)] for i in range(16)]

def set_all(nodes, shift):
    db.begin()
    for i, node in enumerate(nodes):
        db.set_node_vector(node, emb, shapes[(i + shift) % 16])
    db.commit()

db.begin()
nodes = [db.create_node() for _ in range(n)]
db.commit()
set_all(nodes, 0)  # the snapshot's vectors, once folded
if layout == "file":
    db.checkpoint()
else:
    db.optimize()
if logged == "log":
    set_all(nodes, 1)  # the log's vectors over them
if extra != "none":
    set_all(nodes, int(extra))
sys.stdout.flush()
os._exit(0)  # no close: what it costs is no part of a set
"""

# kind: (the log's vectors or none, the vectors the counted pass sets: shift from the snapshot's)
KINDS = {
    "same": ("none", "0"),
    "back": ("log", "0"),
    "new_snapshot": ("none", "1"),
    "new_log": ("log", "2"),
}


def main():
    args = callgrind_runs.arguments(__doc__, "vector_set_instructions", KINDS)
    if args is None:
        return
    kinds = args.kinds
    builds = {"before": args.before, "after": args.after}
    rows = [(layout, int(dims), kind) for layout in args.layouts.split(",") for dims in args.dims.split(",")
            for kind in kinds]
    # Every run once: the runs without the counted pass are shared by the kinds that build alike.
    runs = set()
    for layout, dims, kind in rows:
        logged, extra = KINDS[kind]
        for build in builds:
            runs.add((build, layout, dims, logged, extra))
            runs.add((build, layout, dims, logged, "none"))
    with callgrind_runs.fixed_seed(args.dir) as shim, concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = {run: pool.submit(callgrind_runs.instructions, builds[run[0]], CHILD,
                                    [run[1], run[2], args.nodes, run[3], run[4]], args.dir, shim, "tovik-vecset-")
                   for run in sorted(runs)}
        counts = {run: f.result() for run, f in futures.items()}
    print(f"Instructions per set with its share of the commit, N = {args.nodes}\n")
    print("| layout | dims | set | before | after | after / before |")
    print("| --- | ---: | --- | ---: | ---: | ---: |")
    for layout, dims, kind in rows:
        logged, extra = KINDS[kind]
        per_set = {b: (counts[(b, layout, dims, logged, extra)] - counts[(b, layout, dims, logged, "none")]) / args.nodes
                   for b in builds}
        print(f"| {layout} | {dims} | {kind} | {per_set['before']:,.0f} | {per_set['after']:,.0f} | "
              f"{per_set['after'] / per_set['before']:.3f} |".replace(",", " "), flush=True)


if __name__ == "__main__":
    main()
