"""NumPy rows copied into the values a call keeps, wherever the allocator puts them: float32 and
float64 rows of several sizes, at several distances of the copy from the row.

    PYTHONPATH=build/bench/python:python python3 bench/row_copy_bench.py [--values 128,768,1536,4096]
        [--dtypes float32,float64] [--only propvec,setvec,...] [--distances 8,16,24,32,256,2056]
        [--rounds 5] [--turn-ms 3]
    PYTHONPATH=python python3 bench/row_copy_bench.py --pair BEFORE_MODULE_DIR AFTER_MODULE_DIR
        [the same] [--sessions 3] [--cpu N] [--clock cpu|wall]
    PYTHONPATH=python python3 bench/row_copy_bench.py --instructions BEFORE_MODULE_DIR AFTER_MODULE_DIR
        [--values ...] [--dtypes ...] [--only ...] [--calls 20]

Every entry that keeps a row's values copies the row into memory the allocator chooses: as it is
when the row holds the type the entry keeps (float64 for `PropValue.vector`, float32 for the
others), widened or narrowed when it holds the other. Each entry is timed with the row placed so
that the copy's destination starts 8, 16, 24, 32, 256 and 2056 bytes (modulo 4 KiB) past the row:
just before the calls, the C library is asked for a block of the destination's size, which it
gives back, so the entry's own request receives that block again; the row is then taken from a
longer array at the offset that puts the block at the distance asked for. A copy that takes the
processor's string move shows about ten times the time at 8, 16 and 24 on some processors, which
also shows that the placement took. 2056 lies far off, with the alignment of 8.

  propvec     PropValue.vector(row)
  setvec      set_node_vector in a transaction on a directory, rolled back after each call (which
              frees the vector, so the next call's copy lands in the same block)
  insert      IvfIndex.insert then IvfIndex.delete of the same row (two copies per call)
  pqinsert    IvfPqIndex.insert then delete
  search      IvfIndex.search(manifest, row, 10) over an index of 16 vectors
  pqsearch    IvfPqIndex.search over 16 vectors
  multi       IvfIndex.search_multi(manifest, matrix of 4 rows, 10, "max"), the matrix placed as
              one block
  training    IvfIndex.add_training_vectors(matrix of 4 rows, 4) on a new index each call
  brute       brute_force_search(matrix of 16 float32 rows, which it reads in place, ids, row, 10)

One build (the module on PYTHONPATH): per entry, row type, size and distance, the median over
rounds of the time per call and its ratio to the fastest distance of the same row.

--pair: two builds' modules, each in a child process of its own, both alive at once and pinned to
one processor (--cpu, default the last), take turns at the same work: each round times every
distance once in each child, the first turn alternating between the builds, so that each turn of
one build has its counterpart from the same moments of the machine. A turn runs as many calls as
take about --turn-ms of the before build (measured once per row) and is timed in the child's
processor time (--clock wall: elapsed time). Every row (entry, type, size) has children of its
own, started anew for each of --sessions sessions: where a process's memory lands moves a call's
time by up to a fifth on this kind of work (a row, its copy and the vectors it meets fill the
first-level cache), the same in either build, so a figure is taken over several processes and
over no history of other rows. Figures: the after build's median time per call, the median over
every round of after / before, and per row the worst distance's ratio.

--instructions: each build's child once under callgrind (valgrind), running --calls calls of every
entry, row type and size; a figure is the instructions of those calls (the Python side counted
alike in both builds) per call, and after / before. Needs valgrind.

The processor is named at the top (model name, family and model from /proc/cpuinfo): a copy's
speed at a distance belongs to a processor.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

from turn_children import TurnChild, build_name, module_env, processor
import time

ENTRIES = ["propvec", "setvec", "insert", "pqinsert", "search", "pqsearch", "multi", "training", "brute"]
# The type of the values each entry keeps: a row of the other type is widened or narrowed.
KEPT = {name: "float64" if name == "propvec" else "float32" for name in ENTRIES}
ROWS = {"multi": 4, "training": 4}  # matrices; the others take one row
ITEM = {"float32": 4, "float64": 8}
MANIFEST_EMPTY = {"config": {"dimensions": 0, "metric": "Euclidean", "row_group_size": 1024,
                             "fragment_target_size": 1024, "normalize_on_insert": False},
                  "fragments": [], "active_fragment_id": 0, "total_vectors": 0, "total_deleted": 0,
                  "next_vector_id": 0, "node_to_vector": {}, "vector_to_node": {}, "vector_locations": {}}


class Work:
    """The entries of one build, made on first use, and the timed calls of one cell."""

    def __init__(self, workdir):
        import ctypes

        import numpy as np
        import tovik

        self.np, self.tovik, self.workdir = np, tovik, workdir
        self.libc = ctypes.CDLL(None)
        self.libc.malloc.restype = ctypes.c_void_p
        self.libc.malloc.argtypes = [ctypes.c_size_t]
        self.libc.free.argtypes = [ctypes.c_void_p]
        self.calls = {}
        self.sources = {}

    def source(self, dtype, dim):
        """A long 1-D array of `dtype` to take rows from."""
        if (dtype, dim) not in self.sources:
            values = self.np.random.default_rng(5).standard_normal(dim * 4 + 4096)
            self.sources[(dtype, dim)] = values.astype(dtype)
        return self.sources[(dtype, dim)]

    def place(self, name, dtype, dim, distance):
        """The row (or matrix) of `name` placed so that the block the entry's next request for its
        values receives starts `distance` bytes past it, modulo 4 KiB."""
        source = self.source(dtype, dim)
        rows = ROWS.get(name, 0)
        block = self.libc.malloc(max(rows, 1) * dim * ITEM[KEPT[name]])
        self.libc.free(block)
        offset = (block - distance - source.ctypes.data) % 4096
        assert offset % source.itemsize == 0
        start = offset // source.itemsize
        values = source[start:start + max(rows, 1) * dim]
        return values.reshape(rows, dim) if rows else values

    def call(self, name, dim):
        """The call of entry `name` at `dim` values a row, made once."""
        if (name, dim) not in self.calls:
            self.calls[(name, dim)] = self.make(name, dim)
        return self.calls[(name, dim)]

    def make(self, name, dim):
        np, tovik = self.np, self.tovik
        # The vectors the indexes hold and brute-force search reads, on a cache line's boundary in
        # every process: where NumPy happens to put them moves a search's time by more than a copy's.
        held = np.empty(16 * dim * 4 + 64, np.uint8)
        at = (-held.ctypes.data) % 64
        base = held[at:at + 16 * dim * 4].view(np.float32).reshape(16, dim)
        base[:] = np.random.default_rng(7).standard_normal((16, dim))

        def ivf():
            idx = tovik.IvfIndex(dim, tovik.IvfConfig(n_clusters=1, metric="euclidean"))
            idx.add_training_vectors(base, 16)
            idx.train()
            return idx

        def pq():
            idx = tovik.IvfPqIndex(dim, ivf_config=tovik.IvfConfig(n_clusters=1, metric="euclidean"),
                                   pq_config=tovik.PqConfig(num_subspaces=4, num_centroids=4, max_iterations=2))
            idx.add_training_vectors(base, 16)
            idx.train()
            return idx

        def manifest(idx):
            for i, v in enumerate(base):
                idx.insert(i, v)
            m = dict(MANIFEST_EMPTY, config=dict(MANIFEST_EMPTY["config"], dimensions=dim))
            m["vector_to_node"] = {str(i): 1000 + i for i in range(len(base))}
            m["node_to_vector"] = {str(1000 + i): i for i in range(len(base))}
            return json.dumps(m)

        if name == "propvec":
            return tovik.PropValue.vector
        if name == "setvec":
            path = os.path.join(self.workdir, f"setvec-{dim}")
            os.makedirs(path)
            db = tovik.Database(path, tovik.OpenOptions())
            db.begin()
            node = db.create_node("n")
            key = db.get_or_create_propkey("v")
            db.commit()

            def set_vector(row):
                db.begin()
                db.set_node_vector(node, key, row)
                db.rollback()
            return set_vector
        if name in ("insert", "pqinsert"):
            idx = ivf() if name == "insert" else pq()

            def insert(row):
                idx.insert(99, row)
                idx.delete(99, row)
            return insert
        if name in ("search", "pqsearch"):
            idx = ivf() if name == "search" else pq()
            text = manifest(idx)
            return lambda row: idx.search(text, row, 10)
        if name == "multi":
            idx = ivf()
            text = manifest(idx)
            return lambda rows: idx.search_multi(text, rows, 10, "max")
        if name == "training":
            config = tovik.IvfConfig(n_clusters=1, metric="euclidean")
            return lambda rows: tovik.IvfIndex(dim, config).add_training_vectors(rows, 4)
        if name == "brute":
            ids = list(range(16))
            return lambda row: tovik.brute_force_search(base, ids, row, 10)
        raise ValueError(f"no entry {name}")

    def turn(self, name, dtype, dim, distance, calls, clock):
        """Time per call, in microseconds, of `calls` calls at `distance`."""
        call = self.call(name, dim)
        for _ in range(2):  # the entry's own buffers and the index's lists reach their sizes
            call(self.place(name, dtype, dim, distance))
        values = self.place(name, dtype, dim, distance)
        start = clock()
        for _ in range(calls):
            call(values)
        return (clock() - start) / calls * 1e6


def cells(args):
    """(entry, dtype, values) of every row measured, in order."""
    names = [n for n in args.only.split(",") if n] or ENTRIES
    return [(name, dtype, dim) for name in names for dtype in args.dtypes.split(",")
            for dim in (int(v) for v in args.values.split(","))]


def calls_for(seconds_per_call, turn_ms):
    return max(5, min(20000, round(turn_ms / 1000 / max(seconds_per_call, 1e-9))))


# ---- One build ------------------------------------------------------------------------------------

def single(args, distances):
    workdir = tempfile.mkdtemp(prefix="tovik-row-copy-")
    try:
        work = Work(workdir)
        print(f"processor: {processor()}")
        print(f"row copies: median of {args.rounds} rounds; us per call at each distance (bytes past the row, "
              "modulo 4 KiB) / fastest distance")
        print(f"{'entry':9s} {'row':7s} {'values':>6s} " + " ".join(f"{d:>12d}" for d in distances))
        for name, dtype, dim in cells(args):
            calls = calls_for(work.turn(name, dtype, dim, distances[-1], 5, time.perf_counter) / 1e6, args.turn_ms)
            times = {d: [] for d in distances}
            for _ in range(args.rounds):
                for d in distances:
                    times[d].append(work.turn(name, dtype, dim, d, calls, time.perf_counter))
            med = {d: statistics.median(t) for d, t in times.items()}
            fastest = min(med.values())
            print(f"{name:9s} {dtype:7s} {dim:6d} " + " ".join(f"{med[d]:6.2f} {med[d] / fastest:5.2f}" for d in distances),
                  flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


# ---- Two builds in turns ----------------------------------------------------------------------------

CHILD_MAIN = r"""
import os, sys, time
sys.path.insert(0, sys.argv[1])
import row_copy_bench as bench
workdir, cpu = sys.argv[2], int(sys.argv[3])
clock = time.perf_counter if sys.argv[4] == "wall" else time.process_time
work = bench.Work(workdir)
if cpu >= 0:
    for tid in os.listdir("/proc/self/task"):
        os.sched_setaffinity(int(tid), {cpu})
print("ready", flush=True)
for line in sys.stdin:
    words = line.split()
    if not words:
        break
    name, dtype, dim, distance, calls = words[0], words[1], int(words[2]), int(words[3]), int(words[4])
    print(f"{work.turn(name, dtype, dim, distance, calls, clock):.6f}", flush=True)
"""


class Child(TurnChild):
    def __init__(self, module_dir, where, cpu, clock):
        super().__init__(CHILD_MAIN, [os.path.dirname(os.path.abspath(__file__)), where, cpu, clock],
                         module_env(module_dir))

    def turn(self, name, dtype, dim, distance, calls):
        return float(self.ask(f"{name} {dtype} {dim} {distance} {calls}"))


def pair(args, distances):
    before, after = args.pair
    print(f"processor: {processor()}")
    print(f"builds: before {build_name(before)} ({before}), after {build_name(after)} ({after})")
    print(f"{args.sessions} sessions of {args.rounds} rounds on processor {args.cpu}, {args.clock} time; per distance "
          "(bytes past the row, modulo 4 KiB): after us per call, after / before (median over rounds); "
          "then the worst distance's ratio and the before build's us per call at its fastest and slowest distance")
    print(f"{'entry':9s} {'row':7s} {'values':>6s} " + " ".join(f"{d:>12d}" for d in distances)
          + f" {'worst':>6s} {'before us':>13s}")
    for cell in cells(args):
        name, dtype, dim = cell
        figure = {d: {"before": [], "after": [], "ratio": []} for d in distances}
        calls = None
        # Children of their own for every row: what one row's calls leave in a heap (blocks held,
        # where the next ones fall) does not move another's figures.
        for s in range(args.sessions):
            where = {w: tempfile.mkdtemp(prefix="tovik-row-copy-") for w in ("before", "after")}
            try:
                children = {"before": Child(before, where["before"], args.cpu, args.clock),
                            "after": Child(after, where["after"], args.cpu, args.clock)}
                if calls is None:
                    calls = calls_for(children["before"].turn(name, dtype, dim, distances[-1], 5) / 1e6, args.turn_ms)
                for w in ("before", "after"):  # a warm-up turn each, not counted
                    children[w].turn(name, dtype, dim, distances[-1], calls)
                for r in range(args.rounds):
                    order = ["before", "after"] if (r + s) % 2 == 0 else ["after", "before"]
                    for d in distances:
                        got = {w: children[w].turn(name, dtype, dim, d, calls) for w in order}
                        f = figure[d]
                        f["before"].append(got["before"])
                        f["after"].append(got["after"])
                        f["ratio"].append(got["after"] / got["before"])
                for c in children.values():
                    c.close()
            finally:
                for w in where.values():
                    shutil.rmtree(w, ignore_errors=True)
        print_pair_row(cell, figure, distances)


def print_pair_row(cell, figure, distances):
    name, dtype, dim = cell
    ratios = {d: statistics.median(figure[d]["ratio"]) for d in distances}
    before = [statistics.median(figure[d]["before"]) for d in distances]
    cells_text = " ".join(f"{statistics.median(figure[d]['after']):6.2f} {ratios[d]:5.2f}" for d in distances)
    print(f"{name:9s} {dtype:7s} {dim:6d} {cells_text} {max(ratios.values()):6.2f} {min(before):6.2f}-{max(before):<6.2f}",
          flush=True)


# ---- Instructions -----------------------------------------------------------------------------------

INSTRUCTIONS_CHILD = r"""
import os, sys
sys.path.insert(0, sys.argv[2])
import row_copy_bench as bench
work = bench.Work(os.path.dirname(sys.argv[1]))
calls = int(sys.argv[3])
todo = [(c.split(":")[0], c.split(":")[1], int(c.split(":")[2])) for c in sys.argv[4].split(",")]
for name, dtype, dim in todo:
    work.turn(name, dtype, dim, 2056, 1, lambda: 0.0)  # made and warmed up outside the counted stretch
    values = work.place(name, dtype, dim, 2056)
    call = work.call(name, dim)
    os.getppid()  # callgrind dumps its counts here: the stretch before ends
    for _ in range(calls):
        call(values)
    os.getppid()
"""


def instructions(args):
    import callgrind_runs

    before, after = args.instructions
    todo = cells(args)
    print(f"processor: {processor()}, as valgrind presents it to the children (no AVX-512)")
    print(f"builds: before {build_name(before)} ({before}), after {build_name(after)} ({after})")
    print(f"instructions per call (the whole call, its Python side too), {args.calls} calls of each row under callgrind")
    print(f"{'entry':9s} {'row':7s} {'values':>6s} {'before':>10s} {'after':>10s} {'after / before':>15s}")
    where = tempfile.mkdtemp(prefix="tovik-row-copy-")
    try:
        with callgrind_runs.fixed_seed(where) as shim:
            counts = {w: counted_stretches(m, todo, args.calls, where, shim) for w, m in (("before", before), ("after", after))}
        for i, (name, dtype, dim) in enumerate(todo):
            b, a = counts["before"][i] / args.calls, counts["after"][i] / args.calls
            print(f"{name:9s} {dtype:7s} {dim:6d} {b:10.0f} {a:10.0f} {a / b:15.3f}")
    finally:
        shutil.rmtree(where, ignore_errors=True)


def counted_stretches(module_dir, todo, calls, where, shim):
    """The instructions of each row's calls, in the order of `todo`: the child dumps callgrind's
    counts at every os.getppid(), so every second stretch from the first dump on is one row's."""
    work = tempfile.mkdtemp(prefix="tovik-callgrind-", dir=where)
    try:
        out = os.path.join(work, "callgrind.out")
        env = module_env(module_dir, PYTHONHASHSEED="0")
        if shim:
            env["LD_PRELOAD"] = shim
        spec = ",".join(f"{n}:{t}:{d}" for n, t, d in todo)
        cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--dump-before=getppid", sys.executable,
               "-c", INSTRUCTIONS_CHILD, os.path.join(work, "db"), os.path.dirname(os.path.abspath(__file__)),
               str(calls), spec]
        subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        parts = sorted((int(f.rsplit(".", 1)[1]), f) for f in os.listdir(work) if re.fullmatch(r"callgrind\.out\.\d+", f))
        totals = []
        for _, f in parts:
            with open(os.path.join(work, f)) as fh:
                text = fh.read()
            m = re.search(r"^totals:\s+(\d+)", text, re.M) or re.search(r"^summary:\s+(\d+)", text, re.M)
            totals.append(int(m.group(1)))
        # Dump k ends stretch k; dumps 2, 4, ... end the rows' stretches.
        return [totals[2 * i + 1] for i in range(len(todo))]
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--values", default="128,768,1536,4096", help="values per row, comma-separated")
    ap.add_argument("--dtypes", default="float32,float64")
    ap.add_argument("--only", default="", help="comma-separated entries")
    ap.add_argument("--distances", default="8,16,24,32,256,2056")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--turn-ms", type=float, default=3.0, help="about how long a turn runs")
    ap.add_argument("--pair", nargs=2, metavar=("BEFORE", "AFTER"), help="two module directories, in turns")
    ap.add_argument("--sessions", type=int, default=3)
    ap.add_argument("--cpu", type=int, default=(os.cpu_count() or 1) - 1, help="the processor of --pair (-1: any)")
    ap.add_argument("--clock", choices=("cpu", "wall"), default="cpu")
    ap.add_argument("--instructions", nargs=2, metavar=("BEFORE", "AFTER"), help="two module directories, counted")
    ap.add_argument("--calls", type=int, default=20, help="calls of each row under callgrind")
    args = ap.parse_args()
    distances = [int(d) for d in args.distances.split(",")]
    try:
        import numpy  # noqa: F401
    except ImportError:
        print("row_copy_bench: numpy is needed for NumPy rows; skipped")
        return 0
    if args.instructions:
        instructions(args)
    elif args.pair:
        pair(args, distances)
    else:
        single(args, distances)
    return 0


if __name__ == "__main__":
    sys.exit(main())
