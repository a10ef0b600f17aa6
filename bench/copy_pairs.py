"""Restores and offline backups of directory databases, of two builds side by side: in elapsed time
(one child process per build, both alive at once, taking turns at the same work, with the files on
/dev/shm and on disk), in instructions (callgrind of the call alone, both builds on the same work)
and in system calls (strace, the call alone).

  restore       restore_backup of a backup made by create_backup into a new directory
  restore_over  the same onto the restore before it (RestoreOptions(overwrite=True))
  offline       create_offline_backup of the database directory into a new directory

of a directory database and of one with MVCC (--layouts), holding N nodes (--nodes): all but one
folded into its snapshot, the last in its log.

  PYTHONPATH=python python3 bench/copy_pairs.py BEFORE_MODULE_DIR AFTER_MODULE_DIR \
      [--nodes 1000,2000] [--layouts dir,mvcc] [--places shm,disk] [--rounds 7] [--copies 30] \
      [--disk DIR] [--cpu N] [--jobs 3] [--skip instructions,syscalls,elapsed]

A module directory holds the built `_tovik` (e.g. build/bench/python of each checkout). Elapsed:
each turn makes --copies copies of each kind and gives their median, in microseconds; a warm-up
round, then --rounds counted rounds, the builds taking the first turn of a round in rotation, on
one processor (--cpu, default the last; -1 any). Each figure: both builds' median turn, and the
median of the per-round ratios after / before with the lowest and highest of them. --disk
(default: the system's temporary folder) should be a disk, not a memory file system.
Instructions: one copy's, as the difference between a child making six copies and one making
one under callgrind with collection on only inside the module function (so the interpreter's
start and the set-up are not counted, nor the first call's one-time costs); the children draw
a fixed hash seed where a C compiler is at hand (callgrind_runs.py). System calls: those of the
second of two copies, counted by strace between two markers.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import callgrind_runs  # noqa: E402
from turn_children import TurnChild, module_env, processor  # noqa: E402

KINDS = ["restore", "restore_over", "offline"]

# The source database and its backup, made under `base`; shared by every child.
SETUP = r"""
import os, shutil, tovik
from tovik import OpenOptions, RestoreOptions

def setup(base, layout, nodes):
    src, backup = os.path.join(base, "src"), os.path.join(base, "backup")
    os.makedirs(src)
    db = tovik.Database(src, OpenOptions(mvcc=layout == "mvcc"))
    db.begin()
    for i in range(nodes - 1):
        db.create_node("n%d" % i)
    db.commit()
    db.optimize()
    db.begin(); db.create_node("last"); db.commit()
    tovik.create_backup(db, backup)
    db.close()
    over = os.path.join(base, "over")
    tovik.restore_backup(backup, over)
    return src, backup, over

count = [0]
def copy(kind, src, backup, over, base):
    count[0] += 1
    fresh = os.path.join(base, "t%d" % count[0])
    if kind == "restore":
        tovik.restore_backup(backup, fresh)
    elif kind == "restore_over":
        tovik.restore_backup(backup, over, RestoreOptions(overwrite=True))
    else:
        tovik.create_offline_backup(src, fresh)
    return fresh
"""

ELAPSED_CHILD = SETUP + r"""
import statistics, sys, time
base, layout, nodes, cpu = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
if cpu >= 0:
    os.sched_setaffinity(0, {cpu})
src, backup, over = setup(base, layout, nodes)
print("ready", flush=True)
for line in sys.stdin:
    words = line.split()
    if not words:
        break
    out = {}
    for kind in sys.argv[5].split(","):
        times = []
        for _ in range(int(words[0])):
            t0 = time.perf_counter()
            made = copy(kind, src, backup, over, base)
            times.append(time.perf_counter() - t0)
            if kind != "restore_over":
                shutil.rmtree(made)
        out[kind] = statistics.median(times) * 1e6
    print(" ".join(f"{k}={v:.1f}" for k, v in out.items()), flush=True)
"""

# Makes `calls` copies of one kind (collection is on inside the module function only).
COUNTED_CHILD = SETUP + r"""
import sys
base, layout, nodes, kind, calls = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
src, backup, over = setup(base, layout, nodes)
def mark(name):
    try:
        os.stat("/" + name)
    except OSError:
        pass
for i in range(calls):
    if i == calls - 1:
        mark("copy-pairs-begin")
    copy(kind, src, backup, over, base)
    if i == calls - 1:
        mark("copy-pairs-end")
"""

# The body of the module function (a lambda inside it): a pattern matching the function too would
# toggle collection off again as the body is entered.
FUNCTIONS = {"restore": "*restore_backup_function*lambda*", "restore_over": "*restore_backup_function*lambda*",
             "offline": "*create_offline_backup_function*lambda*"}


def child_env(module_dir, shim=None):
    env = module_env(module_dir, PYTHONHASHSEED="0")
    if shim:
        env["LD_PRELOAD"] = shim
    return env


def instructions(module_dir, layout, nodes, kind, calls, where, shim):
    work = tempfile.mkdtemp(prefix="tovik-copy-pairs-", dir=where)
    try:
        out = os.path.join(work, "callgrind.out")
        cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--collect-atstart=no",
               "--toggle-collect=" + FUNCTIONS[kind], sys.executable, "-c", COUNTED_CHILD, work, layout, str(nodes),
               kind, str(calls)]
        subprocess.run(cmd, env=child_env(module_dir, shim), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(out) as f:
            for line in f:
                if line.startswith("totals:") or line.startswith("summary:"):
                    return int(line.split()[1])
        raise RuntimeError("no totals in " + out)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def system_calls(module_dir, layout, nodes, kind, where):
    """The system calls of the second of two copies, by name."""
    work = tempfile.mkdtemp(prefix="tovik-copy-pairs-", dir=where)
    try:
        trace = os.path.join(work, "trace")
        cmd = ["strace", "-f", "-o", trace, sys.executable, "-c", COUNTED_CHILD, work, layout, str(nodes), kind, "2"]
        subprocess.run(cmd, env=child_env(module_dir), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        calls, inside = {}, False
        with open(trace) as f:
            for line in f:
                if "copy-pairs-begin" in line:
                    inside = True
                elif "copy-pairs-end" in line:
                    inside = False
                elif inside and "(" in line and "resumed>" not in line:
                    name = line.split("(", 1)[0].split()[-1]
                    calls[name] = calls.get(name, 0) + 1
        return calls
    finally:
        shutil.rmtree(work, ignore_errors=True)


class Child(TurnChild):
    def __init__(self, module_dir, where, layout, nodes, cpu, kinds):
        super().__init__(ELAPSED_CHILD, [where, layout, nodes, cpu, ",".join(kinds)], child_env(module_dir))

    def turn(self, copies):
        return {k: float(v) for k, v in (w.split("=") for w in self.ask(str(copies)).split())}


def elapsed(args, base, layout, nodes):
    where = [tempfile.mkdtemp(prefix="tovik-copy-pairs-", dir=base) for _ in args.modules]
    turns = [[] for _ in args.modules]
    try:
        children = [Child(m, w, layout, nodes, args.cpu, args.kinds) for m, w in zip(args.modules, where)]
        for r in range(args.rounds + 1):
            order = [(b + r) % len(children) for b in range(len(children))]
            for b in order:
                value = children[b].turn(args.copies)
                if r > 0:
                    turns[b].append(value)
        for c in children:
            c.close()
    finally:
        for w in where:
            shutil.rmtree(w, ignore_errors=True)
    return turns


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--nodes", default="1000,2000")
    ap.add_argument("--layouts", default="dir,mvcc")
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--places", default="shm,disk")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--copies", type=int, default=30)
    ap.add_argument("--disk", default=tempfile.gettempdir())
    ap.add_argument("--cpu", type=int, default=(os.cpu_count() or 1) - 1)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--skip", default="")
    args = ap.parse_args()
    args.modules = [args.before, args.after]
    args.kinds = args.kinds.split(",")
    skip = set(filter(None, args.skip.split(",")))
    nodes = [int(n) for n in args.nodes.split(",")]
    layouts = args.layouts.split(",")
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
    print(f"{processor()}; before {args.before}, after {args.after}")

    cases = [(layout, n, kind) for layout in layouts for n in nodes for kind in args.kinds]
    if "instructions" not in skip:
        if not shutil.which("valgrind"):
            print("\ninstructions: skipped, no valgrind")
        else:
            with callgrind_runs.fixed_seed(shm) as shim, ThreadPoolExecutor(args.jobs) as pool:
                runs = {(case, b, calls): pool.submit(instructions, module, *case, calls, shm, shim)
                        for case in cases for b, module in enumerate(args.modules) for calls in (1, 6)}
                print("\ninstructions of one copy (callgrind), before, after, after / before")
                for case in cases:
                    per = [(runs[(case, b, 6)].result() - runs[(case, b, 1)].result()) / 5 for b in range(2)]
                    name = f"{case[0]:4s} {case[1]:5d} {case[2]:12s}"
                    print(f"  {name} {per[0]:12.0f} {per[1]:12.0f}  {per[1] / per[0]:6.3f}")
    if "syscalls" not in skip:
        if not shutil.which("strace"):
            print("\nsystem calls: skipped, no strace")
        else:
            print("\nsystem calls of one copy (strace), before, after")
            for case in cases:
                counts = [system_calls(module, *case, shm) for module in args.modules]
                name = f"{case[0]:4s} {case[1]:5d} {case[2]:12s}"
                print(f"  {name} {sum(counts[0].values()):6d} {sum(counts[1].values()):6d}")
    if "elapsed" not in skip:
        places = {"shm": shm, "disk": args.disk}
        for place in args.places.split(","):
            for layout in layouts:
                for n in nodes:
                    turns = elapsed(args, places[place], layout, n)
                    print(f"\nelapsed, {layout}, {n} nodes, {place} (us: median turn before, after; after / before"
                          " per round: median [lowest, highest])")
                    for kind in args.kinds:
                        cells = [f"{statistics.median(t[kind] for t in turns[b]):9.1f}" for b in range(2)]
                        ratios = [a[kind] / b[kind] for a, b in zip(turns[1], turns[0])]
                        cells.append(f"{statistics.median(ratios):6.3f} [{min(ratios):.3f}, {max(ratios):.3f}]")
                        print(f"  {kind:12s} " + "  ".join(cells))


if __name__ == "__main__":
    main()
