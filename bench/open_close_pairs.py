"""Opening and closing a database, of several builds in turns: one child process per build, all
alive at once, take turns at the same work, so that each turn of one build has its counterparts
from the same moments of the machine. Made for what the kernel does in an open and a close (opens,
locks, syncs, watches), whose cost swings with the machine's load: it is timed in elapsed time
and in processor time (the child's, user and system, every thread), with the files on /dev/shm
and on disk, on a quiet machine and with a busy loop on every processor.

  pair     `Database(path)` then `close()` of a database holding one folded node and one node in
           the log: the open, the close, and both
  job      the same with one transaction of one node and its commit between them (what a program
           that opens the database per request or per job pays)

  PYTHONPATH=python python3 bench/open_close_pairs.py BASELINE_MODULE_DIR OTHER_MODULE_DIR [...] \
      [--layouts file,dir,mvcc] [--places shm,disk] [--loads quiet,busy] [--sessions 2] [--rounds 5] \
      [--pairs 200] [--jobs 40] [--disk DIR] [--cpu N]

A module directory holds the built `_tovik` (e.g. build/bench/python of each checkout). A turn
runs --pairs pairs (--jobs jobs) and gives the median of each figure over them, in microseconds.
Each session starts the children anew, runs a warm-up round and --rounds counted rounds, the
builds taking the first turn of a round in rotation. Each figure: every build's median turn, and
the median of the per-round ratios build / baseline (the first module directory), with the
lowest and highest of them. --disk (default: the system's temporary folder) should be a disk,
not a memory file system; "busy" runs one busy process per processor beside the children. The
children run on one processor (--cpu, default the last), one at a time: a turn on the same
processor as the other builds' turns, whatever the machine does elsewhere; what the kernel does
for them on other processors (a retired watch, a sync) still counts in elapsed time.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from turn_children import TurnChild, build_name, module_env

CHILD = r"""
import os, sys, time, statistics
import tovik
from tovik import OpenOptions

path, layout, cpu = sys.argv[1], sys.argv[2], int(sys.argv[3])
if cpu >= 0:
    os.sched_setaffinity(0, {cpu})  # the collector thread of an MVCC open inherits it
if layout == "file":
    path += ".tovik"
    opts = OpenOptions()
else:
    os.makedirs(path)
    opts = OpenOptions(mvcc=layout == "mvcc")
db = tovik.Database(path, opts)
db.begin(); db.create_node("folded"); db.commit()
db.optimize()
db.begin(); db.create_node("logged"); db.commit()
db.close()
wall, cpu = time.perf_counter, time.process_time
med = lambda xs: statistics.median(xs) * 1e6

def pairs(n):
    f = {k: [] for k in ("open_wall", "open_cpu", "close_wall", "close_cpu", "pair_wall", "pair_cpu")}
    for _ in range(n):
        w0, c0 = wall(), cpu()
        d = tovik.Database(path, opts)
        w1, c1 = wall(), cpu()
        d.close()
        w2, c2 = wall(), cpu()
        f["open_wall"].append(w1 - w0); f["open_cpu"].append(c1 - c0)
        f["close_wall"].append(w2 - w1); f["close_cpu"].append(c2 - c1)
        f["pair_wall"].append(w2 - w0); f["pair_cpu"].append(c2 - c0)
    return {k: med(v) for k, v in f.items()}

def jobs(n):
    f = {"job_wall": [], "job_cpu": []}
    for i in range(n):
        w0, c0 = wall(), cpu()
        d = tovik.Database(path, opts)
        d.begin(); d.create_node(); d.commit()
        d.close()
        f["job_wall"].append(wall() - w0); f["job_cpu"].append(cpu() - c0)
    return {k: med(v) for k, v in f.items()}

print("ready", flush=True)
for line in sys.stdin:
    words = line.split()
    if not words:
        break
    out = pairs(int(words[0]))
    out.update(jobs(int(words[1])))
    print(" ".join(f"{k}={v:.3f}" for k, v in out.items()), flush=True)
"""

FIGURES = ["open_wall", "close_wall", "pair_wall", "job_wall", "open_cpu", "close_cpu", "pair_cpu", "job_cpu"]


class Child(TurnChild):
    def __init__(self, module_dir, layout, where, cpu):
        super().__init__(CHILD, [os.path.join(where, "db"), layout, cpu], module_env(module_dir))

    def turn(self, pairs, jobs):
        return {k: float(v) for k, v in (w.split("=") for w in self.ask(f"{pairs} {jobs}").split())}


def session(args, base, layout, turns):
    """One child per build, a warm-up round and args.rounds counted rounds; appends each build's
    turns to turns[build]."""
    where = [tempfile.mkdtemp(dir=base) for _ in args.modules]
    try:
        children = [Child(m, layout, w, args.cpu) for m, w in zip(args.modules, where)]
        for r in range(args.rounds + 1):
            order = list(range(len(children)))
            order = order[r % len(order):] + order[:r % len(order)]
            for b in order:
                value = children[b].turn(args.pairs, args.jobs)
                if r > 0:
                    turns[b].append(value)
        for c in children:
            c.close()
    finally:
        for w in where:
            shutil.rmtree(w, ignore_errors=True)


def busy_loops():
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 1)]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("modules", nargs="+", help="module directories; the first is the baseline")
    ap.add_argument("--layouts", default="file,dir,mvcc")
    ap.add_argument("--places", default="shm,disk")
    ap.add_argument("--loads", default="quiet,busy")
    ap.add_argument("--sessions", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--pairs", type=int, default=200)
    ap.add_argument("--jobs", type=int, default=40)
    ap.add_argument("--disk", default=tempfile.gettempdir())
    ap.add_argument("--cpu", type=int, default=(os.cpu_count() or 1) - 1,
                    help="the processor every child runs on (-1: any)")
    args = ap.parse_args()
    names = [build_name(m) for m in args.modules]
    print("builds: " + ", ".join(f"{n} ({m})" for n, m in zip(names, args.modules)) + f"; baseline {names[0]}")
    bases = {"shm": "/dev/shm", "disk": args.disk}
    for load in args.loads.split(","):
        loops = busy_loops() if load == "busy" else []
        try:
            for place in args.places.split(","):
                for layout in args.layouts.split(","):
                    turns = [[] for _ in args.modules]
                    for _ in range(args.sessions):
                        session(args, bases[place], layout, turns)
                    print(f"\n{layout}, {place}, {load} (us; median turn per build, then build / {names[0]}"
                          " per round: median [lowest, highest])")
                    for fig in FIGURES:
                        cells = [f"{statistics.median(t[fig] for t in turns[b]):9.1f}" for b in range(len(names))]
                        for b in range(1, len(names)):
                            ratios = [turns[b][i][fig] / turns[0][i][fig] for i in range(len(turns[0]))]
                            cells.append(f"{statistics.median(ratios):6.2f} [{min(ratios):.2f}, {max(ratios):.2f}]")
                        print(f"  {fig:10s} " + "  ".join(cells))
        finally:
            for p in loops:
                p.kill()
                p.wait()


if __name__ == "__main__":
    main()
