"""Commits, folds and backups of two builds side by side: each round runs the same work once on
each build's module, in a child process of its own (a clean heap, its own peak), the builds taking
turns, and the table gives each figure's median per build and the median of the per-round ratios
after / before. Made to show that a change to the commit, fold or backup paths costs nothing.

Work per layout (single file, directory, directory with MVCC), on a graph of N nodes and 5N edges
made by one transaction:
  commit1     200 transactions of one edge each (the directory syncs each; the single file runs
              with the full sync mode, so both pay one sync per commit)
  commit_big  the one transaction of the 5N edges (N nodes, then edges), `commit()` alone
  fold        `checkpoint()` (single file) or `optimize()` (directories) of all of it
  backup      `create_backup` of the folded database, then `create_offline_backup` of it closed
  replace     the same offline backup again with `overwrite=True`, `restore_backup` of it to a new
              path, and that restore again with `overwrite=True` (each replacing copy removes the
              old one)
  vector_sets 20 000 128-dim `set_node_vector` calls and their commit, over vectors that are in the
              log and under them vectors in the snapshot
  many_files  directories only: M (20 000) small files put in the closed database's `trash/`, then an
              offline backup of it, the same with `overwrite=True` and a restore of it with
              `overwrite=True` over the restored copy: copies and removals of large trees
  peak_mib    the child's peak resident memory

  PYTHONPATH=python python3 bench/pair_bench.py BEFORE_MODULE_DIR AFTER_MODULE_DIR \
      [--nodes 200000] [--rounds 5] [--layouts file,dir,mvcc] [--many 20000] [--dir DIR]

Every copied file is synced: on a disk the many_files figure is mostly the device's syncs; with
--dir on a memory file system (/dev/shm) it shows the processor's share.

A module directory holds the built `_tovik` (e.g. build/bench/python of each checkout).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

CHILD = r"""
import json, os, resource, sys, time
import tovik
from tovik import OpenOptions, SyncMode

path, layout, nodes, many = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
if layout == "file":
    path += ".tovik"
    opts = OpenOptions(sync_mode=SyncMode.full(), wal_size=min(512 << 20, max(16 << 20, nodes * 400)))
else:
    os.makedirs(path)
    opts = OpenOptions(mvcc=layout == "mvcc")
out = {}
db = tovik.Database(path, opts)
knows = db.get_or_create_etype("KNOWS")
db.begin()
ids = [db.create_node() for _ in range(nodes)]
for i, src in enumerate(ids):
    for k in (1, 7, 31, 101, 997):
        db.add_edge(src, knows, ids[(i + k) % nodes])
t = time.perf_counter(); db.commit(); out["commit_big"] = time.perf_counter() - t
t = time.perf_counter()
for i in range(200):
    db.begin(); db.add_edge(ids[i], knows, ids[(i + 2) % nodes]); db.commit()
out["commit1"] = time.perf_counter() - t
t = time.perf_counter()
if layout == "file":
    db.checkpoint()
else:
    db.optimize()
out["fold"] = time.perf_counter() - t
t = time.perf_counter()
tovik.create_backup(db, path + ".online")
db.close()
tovik.create_offline_backup(path, path + ".offline")
out["backup"] = time.perf_counter() - t
t = time.perf_counter()
tovik.create_offline_backup(path, path + ".offline", tovik.OfflineBackupOptions(overwrite=True))
restored = tovik.restore_backup(path + ".offline", path + ".restored")
tovik.restore_backup(path + ".offline", path + ".restored", tovik.RestoreOptions(overwrite=True))
out["replace"] = time.perf_counter() - t
db = tovik.Database(path, opts)
emb = db.get_or_create_propkey("emb")
shapes = [[float((i * 7 + j) % 13) - 6.0 for j in range(128)] for i in range(16)]
def set_vectors(shift):
    db.begin()
    for i, node in enumerate(ids[:20000]):
        db.set_node_vector(node, emb, shapes[(i + shift) % 16])
    db.commit()
set_vectors(0)
if layout == "file":
    db.checkpoint()
else:
    db.optimize()
set_vectors(1)
t = time.perf_counter(); set_vectors(2); out["vector_sets"] = time.perf_counter() - t
db.close()
if layout != "file" and many:
    trash = os.path.join(path, "trash")
    os.makedirs(trash, exist_ok=True)
    for i in range(many):
        with open(os.path.join(trash, f"{i:08d}.seg"), "wb") as f:
            f.write(b"x" * 100)
    t = time.perf_counter()
    tovik.create_offline_backup(path, path + ".many")
    tovik.create_offline_backup(path, path + ".many", tovik.OfflineBackupOptions(overwrite=True))
    tovik.restore_backup(path + ".many", restored, tovik.RestoreOptions(overwrite=True))
    out["many_files"] = time.perf_counter() - t
out["peak_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps(out))
"""

FIGURES = ["commit1", "commit_big", "fold", "backup", "replace", "vector_sets", "many_files", "peak_mib"]


def run_child(module_dir, layout, nodes, many, workdir):
    where = tempfile.mkdtemp(dir=workdir)
    try:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir, "python"]))
        out = subprocess.run([sys.executable, "-c", CHILD, os.path.join(where, "db"), layout, str(nodes), str(many)],
                             env=env, capture_output=True, text=True, check=True)
        return json.loads(out.stdout.strip().splitlines()[-1])
    finally:
        shutil.rmtree(where, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--nodes", type=int, default=200_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--many", type=int, default=20_000, help="files of the many_files figure (0: none)")
    ap.add_argument("--layouts", default="file,dir,mvcc")
    ap.add_argument("--dir", default=os.environ.get("TOVIK_BENCH_DIR"))
    args = ap.parse_args()
    print(f"{args.nodes} nodes, {5 * args.nodes} edges, {args.rounds} rounds; medians, ratio = median of "
          "after/before per round\n")
    print("| layout | figure | before | after | after / before |")
    print("| --- | --- | ---: | ---: | ---: |")
    for layout in args.layouts.split(","):
        runs = {"before": [], "after": []}
        for r in range(args.rounds):
            # The builds take turns, the first alternating, so a drift of the machine's speed falls
            # on both alike.
            order = ["before", "after"] if r % 2 == 0 else ["after", "before"]
            for which in order:
                runs[which].append(run_child(getattr(args, which), layout, args.nodes, args.many, args.dir))
            print(f"  {layout} round {r + 1} done", file=sys.stderr)
        for f in FIGURES:
            if f not in runs["before"][0]:
                continue
            b = statistics.median(x[f] for x in runs["before"])
            a = statistics.median(x[f] for x in runs["after"])
            ratio = statistics.median(y[f] / x[f] for x, y in zip(runs["before"], runs["after"]))
            unit = "" if f == "peak_mib" else " s"
            print(f"| {layout} | {f} | {b:.3f}{unit} | {a:.3f}{unit} | {ratio:.2f} |")


if __name__ == "__main__":
    main()
