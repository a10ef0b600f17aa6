"""Point reads and vector sets of two builds in turns on one core: one child process per build,
both alive at once and pinned to the same processor, take turns at the same piece of work, so each
turn of one build has its counterpart from the same moments of the machine. Made for the hot paths
whose cost is a few hundred nanoseconds a call, where runs of whole processes one after the other
swing by more than the change being measured.

  reads    a graph of 100 000 nodes (each with one integer property) and 500 000 random edges,
           made by one transaction and folded (checkpoint or optimize), then 200 000 calls a turn of
           each of node_exists, get_node_prop, get_node_prop_int, get_out_edges and traverse_out
           on ids drawn at random (the same ids in both children); ns per call
  vec16    set_node_vector over nodes that have a vector in the snapshot and another in the log,
  vec128   and its commit: each turn folds, sets every node's vector once (untimed; these are the
  vec768   vectors in the log), then sets them all again and commits (timed); ns per set with its
           share of the commit. 10 000 nodes, the vectors differing from one set to the next.
  commit1  2 000 transactions of one edge each between random nodes of 1 000 folded ones (synced
           as each layout syncs by default); ns per transaction with its commit.

  PYTHONPATH=python python3 bench/hot_pairs.py BEFORE_MODULE_DIR AFTER_MODULE_DIR \
      [--work reads,vec16,vec128,vec768] [--layouts file,dir,mvcc] [--sessions 3] [--rounds 10]
      [--only FIGURES] [--cpu N] [--dir DIR] [--clock cpu|wall]

A module directory holds the built `_tovik` (e.g. build/bench/python of each checkout). The
children build their databases on any processor, then pin every thread of theirs to --cpu
(default: the last one) for the turns. A turn is timed in the child's processor time (user and
system, every thread), so that time it spends descheduled on a busy machine does not count, or
with --clock wall in elapsed time (what a caller waits, sleeps and syncs included); files
go to /dev/shm when it exists (--dir or TOVIK_BENCH_DIR to choose), so that a commit's sync does
not stand in for its processor work.

Both children are started anew for each of --sessions sessions: two processes of one build differ
by a few percent from each other (where their memory landed, most likely), which turns taken by
the same two processes cannot show. A session is one warm-up round, not counted, and --rounds
rounds, the builds taking the first turn of a round alternately. Each figure: the median of each
build's turns, the median of the per-round ratios after / before with the lowest and highest of
them, and the median ratio of each session.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

from turn_children import TurnChild, module_env

CHILD = r"""
import os, random, sys, time
import tovik
from tovik import OpenOptions, PropValue, SyncMode

path, layout, work, cpu = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
clock = time.perf_counter if sys.argv[5] == "wall" else time.process_time
if layout == "file":
    path += ".tovik"
    opts = OpenOptions(sync_mode=SyncMode.full(), wal_size=256 << 20)
else:
    os.makedirs(path)
    opts = OpenOptions(mvcc=layout == "mvcc")
db = tovik.Database(path, opts)

def fold():
    if layout == "file":
        db.checkpoint()
    else:
        db.optimize()

turns = {}
if work == "reads":
    n_nodes, n_edges, calls = 100_000, 500_000, 200_000
    rng = random.Random(7)
    key = db.get_or_create_propkey("n")
    rel = db.get_or_create_etype("REL")
    db.begin()
    for _ in range(n_nodes):
        n = db.create_node()
        db.set_node_prop(n, key, PropValue.int(n))
    for _ in range(n_edges):
        db.add_edge(rng.randrange(n_nodes) + 1, rel, rng.randrange(n_nodes) + 1)
    db.commit()
    fold()
    ids = [rng.randrange(n_nodes) + 1 for _ in range(calls)]
    calls_of = {
        "node_exists": db.node_exists,
        "get_node_prop": lambda n: db.get_node_prop(n, key),
        "get_node_prop_int": lambda n: db.get_node_prop_int(n, key),
        "get_out_edges": db.get_out_edges,
        "traverse_out": lambda n: db.traverse_out(n, rel),
    }
    def reads(fn):
        t = clock()
        for n in ids:
            fn(n)
        return (clock() - t) / len(ids) * 1e9
    for name, fn in calls_of.items():
        turns[name] = (lambda fn: lambda: reads(fn))(fn)
elif work == "commit1":
    n_nodes, commits = 1_000, 2_000
    rel = db.get_or_create_etype("REL")
    db.begin()
    for _ in range(n_nodes):
        db.create_node()
    db.commit()
    fold()
    rng = random.Random(7)
    pairs = [(rng.randrange(n_nodes) + 1, rng.randrange(n_nodes) + 1) for _ in range(commits)]
    def commit_turn():
        t = clock()
        for a, b in pairs:
            db.begin()
            db.add_edge(a, rel, b)
            db.commit()
        return (clock() - t) / commits * 1e9
    turns["add_edge_commit"] = commit_turn
else:
    dims, n_nodes = int(work[3:]), 10_000
    emb = db.get_or_create_propkey("emb")
    db.begin()
    nodes = [db.create_node() for _ in range(n_nodes)]
    db.commit()
    shapes = [[float((i * 7 + j) % 13) - 6.0 + 0.25 * i for j in range(dims)] for i in range(16)]
    shift = [0]
    def set_all():
        shift[0] += 1
        db.begin()
        for i, node in enumerate(nodes):
            db.set_node_vector(node, emb, shapes[(i + shift[0]) % 16])
        db.commit()
    set_all()
    def vector_turn():
        fold()      # the vectors now in the snapshot
        set_all()   # and over them, vectors in the log
        t = clock()
        set_all()
        return (clock() - t) / n_nodes * 1e9
    turns["set_node_vector"] = vector_turn

# Every thread of this process (the fold's workers too) on the one processor from here on.
for tid in os.listdir("/proc/self/task"):
    os.sched_setaffinity(int(tid), {cpu})
print("ready " + " ".join(turns), flush=True)
for line in sys.stdin:
    name = line.strip()
    if not name:
        break
    print(f"{turns[name]():.3f}", flush=True)
db.close()
"""


class Child(TurnChild):
    def __init__(self, module_dir, layout, work, cpu, where, clock):
        super().__init__(CHILD, [os.path.join(where, "db"), layout, work, cpu, clock], module_env(module_dir),
                         wait_ready=False)

    def turn(self, name):
        return float(self.ask(name))


def session(args, layout, work, runs):
    """One pair of children, a warm-up round and args.rounds counted rounds; appends each figure's
    turns to runs[name][build] and returns the figures' names."""
    where = {w: tempfile.mkdtemp(dir=args.dir) for w in ("before", "after")}
    try:
        children = {w: Child(getattr(args, w), layout, work, args.cpu, where[w], args.clock) for w in ("before", "after")}
        names = children["before"].ready()
        if children["after"].ready() != names:
            raise RuntimeError("the two children time different work")
        if args.only:
            names = [n for n in names if n in args.only.split(",")]
        for r in range(args.rounds + 1):
            order = ["before", "after"] if r % 2 == 0 else ["after", "before"]
            for name in names:
                for w in order:
                    value = children[w].turn(name)
                    if r > 0:
                        runs.setdefault(name, {"before": [], "after": []})[w].append(value)
        for c in children.values():
            c.close()
        return names
    finally:
        for d in where.values():
            shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--work", default="reads,vec16,vec128,vec768")
    ap.add_argument("--layouts", default="file,dir,mvcc")
    ap.add_argument("--sessions", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--only", help="time only these figures (e.g. get_node_prop_int)")
    ap.add_argument("--clock", choices=("cpu", "wall"), default="cpu")
    ap.add_argument("--cpu", type=int, default=(os.cpu_count() or 1) - 1)
    default_dir = os.environ.get("TOVIK_BENCH_DIR") or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    ap.add_argument("--dir", default=default_dir)
    args = ap.parse_args()
    print(f"{args.sessions} sessions of {args.rounds} rounds on processor {args.cpu}; ns per call (per set with "
          "its share of the commit); medians of all rounds; ratio = median of after / before per round, its "
          "lowest and highest, and its median in each session\n")
    print("| layout | work | figure | before ns | after ns | after / before | lowest - highest | per session |")
    print("| --- | --- | --- | ---: | ---: | ---: | --- | --- |")
    for layout in args.layouts.split(","):
        for work in args.work.split(","):
            runs, per_session = {}, {}
            for k in range(args.sessions):
                for name in session(args, layout, work, runs):
                    r = runs[name]
                    ratios = [a / b for b, a in zip(r["before"][-args.rounds:], r["after"][-args.rounds:])]
                    per_session.setdefault(name, []).append(statistics.median(ratios))
                print(f"  {layout} {work} session {k + 1} done", file=sys.stderr)
            for name, r in runs.items():
                ratios = [a / b for b, a in zip(r["before"], r["after"])]
                sessions = " / ".join(f"{x:.2f}" for x in per_session[name])
                print(f"| {layout} | {work} | {name} | {statistics.median(r['before']):.0f} | "
                      f"{statistics.median(r['after']):.0f} | {statistics.median(ratios):.3f} | "
                      f"{min(ratios):.2f} - {max(ratios):.2f} | {sessions} |", flush=True)


if __name__ == "__main__":
    main()
