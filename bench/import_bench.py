"""`Database.import_from_json` against `json.loads` of the same export document, in the same run.

The document (about 100 MB, compact, as `export_to_json` writes it) holds nodes with a key and
string, integer, float and boolean properties, a 16-component vector on every fourth node, and
two edges per node of three types, half of them with a property. Python's `json.loads` of its
text is the baseline; the import reads the same file, parses it and writes every node, property
and edge through the engine's transactions (default batch size). Goal: the import within 1.5x of
`json.loads`.

The import's own memory is measured too: one more import per layout in a new process, whose peak
resident size (VmHWM) it grows by during the import alone, against the document's size. The
database's own structures (the delta holding every imported node and edge until a fold) are part
of it, so the figure is what a program pays for an import, not the parser's share alone.

`json.loads` is timed twice: as a program calls it, and with the cyclic garbage collector paused
(the collector walks the million objects the parse creates several times over, so this is the
faster, stricter baseline). Each figure is the best of `--repeats` runs; the single-file database
gets a log large enough for the whole import, since the import never checkpoints by itself.

Set TOVIK_BENCH_DIR to put the files on a particular disk (default: the system's temp dir).
"""

import argparse
import gc
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import tovik
from database_bench import best

LAYOUTS = ["file", "dir", "mvcc"]
# The largest log a single-file database takes with 4 KiB pages.
WAL_SIZE = (1 << 30) - 4096


def make_document(nodes, seed=7):
    rnd = random.Random(seed)
    etypes = ["KNOWS", "LIKES", "FOLLOWS"]
    out_nodes = []
    for i in range(1, nodes + 1):
        props = {
            "name": {"type": "string", "value": f"Person number {i} of the benchmark"},
            "age": {"type": "int", "value": rnd.randrange(100)},
            "score": {"type": "float", "value": rnd.random()},
            "active": {"type": "bool", "value": i % 2 == 0},
        }
        if i % 4 == 0:
            props["emb"] = {"type": "vector", "value": [rnd.random() for _ in range(16)]}
        out_nodes.append({"id": i, "key": f"user:{i}", "props": props})
    edges = []
    for j in range(2 * nodes):
        t = j % 3
        props = {"weight": {"type": "float", "value": rnd.random()}} if j % 2 else {}
        edges.append({"src": rnd.randrange(1, nodes + 1), "dst": rnd.randrange(1, nodes + 1), "etype": t + 1,
                      "etype_name": etypes[t], "props": props})
    doc = {
        "version": 1,
        "exported_at": "0",
        "schema": {"labels": {"1": "Person"}, "etypes": {str(i + 1): n for i, n in enumerate(etypes)},
                   "prop_keys": {"1": "name", "2": "age", "3": "score", "4": "active", "5": "emb", "6": "weight"}},
        "nodes": out_nodes,
        "edges": edges,
        "stats": {"node_count": nodes, "edge_count": len(edges)},
    }
    return json.dumps(doc, separators=(",", ":"))


def loads(path, collect):
    def run(_):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if not collect:
            gc.disable()
        try:
            json.loads(text)
        finally:
            gc.enable()
    return run


def open_db(root, layout, i):
    if layout == "file":
        return tovik.Database(os.path.join(root, f"import-{i}.tovik"), tovik.OpenOptions(wal_size=WAL_SIZE))
    path = os.path.join(root, f"import-{layout}-{i}")
    os.mkdir(path)
    return tovik.Database(path, tovik.OpenOptions(mvcc=layout == "mvcc"))


def time_import(root, path, layout, expected, repeats):
    """Best time of the import alone: opening the database (a single file's log is laid out at
    its creation) and closing it are not counted."""
    times = []
    for i in range(repeats):
        db = open_db(root, layout, i)
        t0 = time.perf_counter()
        result = db.import_from_json(path)
        times.append(time.perf_counter() - t0)
        assert (result.node_count, result.edge_count) == expected, result
        db.close()
        for name in os.listdir(root):
            target = os.path.join(root, name)
            if os.path.isdir(target):
                shutil.rmtree(target)
            elif name != "doc.json":
                os.remove(target)
    return min(times)


# Imports `path` into a new database of `layout` at `target` and prints how much the process's peak
# resident size grew (in KiB) during the import alone.
MEMORY_CHILD = r"""
import os, sys
sys.path[:0] = sys.argv[5].split(os.pathsep)
from import_bench import open_db
path, layout, root = sys.argv[1:4]
expected = tuple(map(int, sys.argv[4].split(",")))

def peak_kib():
    with open("/proc/self/status") as f:
        return int(next(line for line in f if line.startswith("VmHWM:")).split()[1])

db = open_db(root, layout, "memory")
before = peak_kib()
result = db.import_from_json(path)
grown = peak_kib() - before
assert (result.node_count, result.edge_count) == expected, result
db.close()
print(grown)
"""


def import_peak_growth(root, path, layout, expected):
    """Peak memory (bytes) a new process gains during one import."""
    here = os.path.dirname(os.path.abspath(__file__))
    search = os.pathsep.join([here] + sys.path)
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, path, layout, root, "%d,%d" % expected, search],
                         check=True, capture_output=True, text=True)
    for name in os.listdir(root):
        if name != "doc.json":
            target = os.path.join(root, name)
            shutil.rmtree(target) if os.path.isdir(target) else os.remove(target)
    return int(out.stdout) * 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=200_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--layouts", default=",".join(LAYOUTS))
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="tovik-import-", dir=os.environ.get("TOVIK_BENCH_DIR"))
    try:
        path = os.path.join(root, "doc.json")
        text = make_document(args.nodes)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        size = len(text.encode())
        del text
        expected = (args.nodes, 2 * args.nodes)
        print(f"document: {size / 1e6:.1f} MB, {args.nodes} nodes, {2 * args.nodes} edges")
        t_loads = best(loads(path, True), args.repeats)
        t_loads_nogc = best(loads(path, False), args.repeats)
        print(f"json.loads                      {t_loads:7.3f} s")
        print(f"json.loads, collector paused    {t_loads_nogc:7.3f} s")
        for layout in args.layouts.split(","):
            t = time_import(root, path, layout, expected, args.repeats)
            grown = import_peak_growth(root, path, layout, expected)
            print(f"import_from_json ({layout:<4})         {t:7.3f} s   {t / t_loads:5.2f}x json.loads   "
                  f"{t / t_loads_nogc:5.2f}x paused   goal 1.5x   peak memory +{grown / 1e6:6.1f} MB "
                  f"({grown / size:4.2f}x the document)")
            sys.stdout.flush()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
