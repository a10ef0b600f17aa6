"""Node deletions in a transaction that has deleted many vectors first: instructions per
`delete_node`, counted by callgrind, at N and at 4N nodes. A deletion whose cost grows with the
transaction (a pass over every pending vector change, or over every record of the vector calls)
makes the whole transaction quadratic; this shows it as a ratio of 4 between the two sizes where
work proportional to the node's own vectors gives about 1. Instruction counts do not depend on the
machine's load, so one run of each size is enough.

Each run, in a child process under callgrind: 2N nodes with a two-element vector each, committed
and folded (checkpoint or optimize); then one transaction that deletes the vectors of the first N
nodes, deletes the other N nodes and commits. Only the `delete_node` calls are counted.

  PYTHONPATH=build/bench/python:python python3 bench/bulk_delete_bench.py [MODULE_DIR ...]
      [--sizes 1000,4000] [--layouts file,dir,mvcc]

With module directories (each holding a built `_tovik`, e.g. build/bench/python of a checkout),
each is measured in turn; without, the `tovik` the environment imports. Needs valgrind.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

CHILD = r"""
import os, sys
import tovik
from tovik import OpenOptions

path, layout, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
if layout == "file":
    path += ".tovik"
    opts = OpenOptions(wal_size=64 << 20)
else:
    os.makedirs(path)
    opts = OpenOptions(mvcc=layout == "mvcc")
db = tovik.Database(path, opts)
k = db.get_or_create_propkey("k")
db.begin()
first = [db.create_node() for _ in range(n)]
second = [db.create_node() for _ in range(n)]
for node in first + second:
    db.set_node_vector(node, k, [1.0, 0.5])
db.commit()
if layout == "file":
    db.checkpoint()
else:
    db.optimize()
db.begin()
for node in first:
    db.delete_node_vector(node, k)
for node in second:
    db.delete_node(node)
db.commit()
db.close()
"""

# The engines' own delete_node, entered once per call (what it calls is counted with it).
COUNTED = ("tovik::MultiFileTx::delete_node(*", "tovik::SingleFileTxHandle::delete_node(*")


def instructions(module_dir, layout, n, work):
    out = os.path.join(work, "callgrind.out")
    env = dict(os.environ)
    if module_dir:
        python_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python")
        env["PYTHONPATH"] = os.pathsep.join([module_dir, python_dir])
    cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--collect-atstart=no"]
    cmd += ["--toggle-collect=" + f for f in COUNTED]
    cmd += [sys.executable, "-c", CHILD, os.path.join(work, "db"), layout, str(n)]
    subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        text = f.read()
    m = re.search(r"^totals:\s+(\d+)", text, re.M) or re.search(r"^summary:\s+(\d+)", text, re.M)
    return int(m.group(1))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("modules", nargs="*")
    p.add_argument("--sizes", default="1000,4000")
    p.add_argument("--layouts", default="file,dir,mvcc")
    args = p.parse_args()
    if not shutil.which("valgrind"):
        print("bulk_delete_bench: skipped, no valgrind")
        return
    small, large = (int(x) for x in args.sizes.split(","))
    print("| build | layout | instructions per delete_node, N = %d | N = %d | ratio |" % (small, large))
    print("| --- | --- | ---: | ---: | ---: |")
    for module in args.modules or [None]:
        for layout in args.layouts.split(","):
            per_call = []
            for n in (small, large):
                work = tempfile.mkdtemp(prefix="tovik-bulk-delete-")
                try:
                    per_call.append(instructions(module, layout, n, work) / n)
                finally:
                    shutil.rmtree(work, ignore_errors=True)
            print("| %s | %s | %.0f | %.0f | %.2f |" % (module or "this", layout, per_call[0], per_call[1],
                                                        per_call[1] / per_call[0]))


if __name__ == "__main__":
    main()
