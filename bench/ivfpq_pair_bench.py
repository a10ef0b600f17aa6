"""IVF-PQ insert and search speed of two builds side by side, on the same trained index, in one
process: both builds' modules are loaded at once (each from a copy of its own file), and their
work is interleaved in small batches, the builds taking turns and the first of each pair
alternating, so that whatever else the machine is doing falls on both alike. Made to show that a
change to the IVF-PQ index costs its cosine and Euclidean paths nothing.

The index of each configuration (metric, residual codes or not) is trained once, by the after
build, and serialised before any vector is inserted; both builds load those bytes, so they hold the
same centroids and codebooks and do the same work. Per configuration and round, each build loads a
fresh index, then:
  insert   every data vector inserted, one call per vector (an array.array row), in chunks of 2 000
           vectors, the two builds' chunks alternating
  search   every query searched for its 10 nearest at each n_probe, one call per query, in batches
           of 50 queries, alternating, with a manifest that maps no nodes (IVF-PQ reads only its
           node map); both builds must find the same hits, ids and distances
Times are the CPU time of the thread. A figure's ratio is the median over its pairs of batches of
after / before; the totals per build are given too.

    python3 bench/ivfpq_pair_bench.py BEFORE_MODULE_DIR AFTER_MODULE_DIR \
        [--n 100000] [--dim 128] [--queries 1000] [--rounds 3] [--metrics cosine,euclidean]

A module directory holds the built `_tovik` (e.g. build/bench/python of each checkout). The data are
clustered vectors (centres plus a few latent directions each, as embeddings lie), made with numpy
when it is there and with the random module otherwise (then without the latent directions).
"""

import argparse
import array
import glob
import importlib.util
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import time


def load_module(module_dir, copy_dir):
    """The `_tovik` of a module directory, loaded from a copy of its file so that two builds' modules
    can live in one process."""
    found = glob.glob(os.path.join(module_dir, "_tovik*.so"))
    if not found:
        sys.exit(f"no _tovik module in {module_dir}")
    os.makedirs(copy_dir)
    path = os.path.join(copy_dir, os.path.basename(found[0]))
    shutil.copy(found[0], path)
    spec = importlib.util.spec_from_file_location("_tovik", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def make_data(n, dim, centres, seed=5):
    """n rows of clustered float32 vectors."""
    try:
        import numpy as np
    except ImportError:
        rng = random.Random(seed)
        c = [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(centres)]
        out = array.array("f")
        for _ in range(n):
            base = c[rng.randrange(centres)]
            out.extend(x + rng.gauss(0, 0.5) for x in base)
        return out
    rng = np.random.default_rng(seed)
    c = rng.standard_normal((centres, dim)).astype(np.float32)
    basis = (rng.standard_normal((centres, 8, dim)) / np.sqrt(dim)).astype(np.float32)
    out = np.empty((n, dim), dtype=np.float32)
    for start in range(0, n, 50_000):
        m = min(50_000, n - start)
        which = rng.integers(0, centres, m)
        z = 0.5 * rng.standard_normal((m, 8)).astype(np.float32)
        x = c[which] + np.einsum("nl,nld->nd", z, basis[which]) * np.sqrt(dim)
        out[start:start + m] = x + 0.02 * rng.standard_normal((m, dim)).astype(np.float32)
    return array.array("f", out.tobytes())


def cpu(f):
    start = time.thread_time()
    out = f()
    return out, time.thread_time() - start


def paired(batches, before, after, figure, sink):
    """Runs before(b) and after(b) for every batch b, the first of each pair alternating, and adds
    each pair's times to sink[figure]; returns both sides' results."""
    results = ([], [])
    for i, b in enumerate(batches):
        sides = [(0, before), (1, after)] if i % 2 == 0 else [(1, after), (0, before)]
        times = [0.0, 0.0]
        for side, f in sides:
            out, times[side] = cpu(lambda: f(b))
            results[side].append(out)
        sink.setdefault(figure, []).append(tuple(times))
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--train", type=int, default=25_000)
    ap.add_argument("--clusters", type=int, default=316)
    ap.add_argument("--subspaces", type=int, default=16)
    ap.add_argument("--probes", default="8,32")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--metrics", default="cosine,euclidean")
    args = ap.parse_args()

    n, dim, nq = args.n, args.dim, args.queries
    with tempfile.TemporaryDirectory() as work:
        old = load_module(args.before, os.path.join(work, "before"))
        new = load_module(args.after, os.path.join(work, "after"))
        data = make_data(n + nq, dim, 300)
        rows = memoryview(data)
        vec = [rows[i * dim:(i + 1) * dim] for i in range(n + nq)]
        manifest = json.dumps({"config": {"dimensions": dim, "metric": "Euclidean", "row_group_size": 1024,
                                          "fragment_target_size": n, "normalize_on_insert": False},
                               "fragments": [], "active_fragment_id": 0, "total_vectors": 0, "total_deleted": 0,
                               "next_vector_id": 0, "node_to_vector": {}, "vector_to_node": {},
                               "vector_locations": {}})
        print(f"IVF-PQ {n} x {dim}, {args.clusters} lists, {args.subspaces} x 8 bits, {nq} queries, k = 10; "
              f"{args.rounds} rounds, both builds in one process, batches interleaved", flush=True)
        sink = {}
        for metric in args.metrics.split(","):
            for residuals in (True, False):
                name = f"{metric} {'residuals' if residuals else 'raw codes'}"
                trainer = new.IvfPqIndex(dim, new.IvfConfig(n_clusters=args.clusters, metric=metric),
                                         new.PqConfig(num_subspaces=args.subspaces, num_centroids=256,
                                                      max_iterations=20),
                                         use_residuals=residuals)
                train = min(args.train, n)
                trainer.add_training_vectors(rows[:train * dim], train)
                trainer.train()
                blob = trainer.serialize()
                for _ in range(args.rounds):
                    a, b = old.IvfPqIndex.deserialize(blob), new.IvfPqIndex.deserialize(blob)

                    def inserter(idx):
                        def run(chunk):
                            for i in chunk:
                                idx.insert(i, vec[i])
                        return run

                    chunks = [range(s, min(n, s + 2000)) for s in range(0, n, 2000)]
                    paired(chunks, inserter(a), inserter(b), f"{name} insert", sink)
                    for p in (int(x) for x in args.probes.split(",")):
                        def searcher(mod, idx):
                            opts = mod.SearchOptions(n_probe=p)

                            def run(batch):
                                return [[(r.vector_id, r.distance) for r in idx.search(manifest, vec[n + j], 10, opts)]
                                        for j in batch]
                            return run

                        batches = [range(s, min(nq, s + 50)) for s in range(0, nq, 50)]
                        got = paired(batches, searcher(old, a), searcher(new, b), f"{name} search n_probe {p}", sink)
                        assert got[0] == got[1], f"{name}, n_probe {p}: the builds found different hits"
                print(f"  {name} done", flush=True)

    per = {"insert": n, "search": nq}
    print("\n| figure | before | after | after / before (median of batch pairs) | pairs | total after / before |"
          "\n|---|---:|---:|---:|---:|---:|")
    for figure, pairs in sink.items():
        count = per["insert" if figure.endswith("insert") else "search"] * args.rounds
        tb, ta = sum(p[0] for p in pairs), sum(p[1] for p in pairs)
        ratio = statistics.median(p[1] / p[0] for p in pairs)
        print(f"| {figure} | {tb / count * 1e6:.2f} µs | {ta / count * 1e6:.2f} µs | {ratio:.3f} | "
              f"{len(pairs)} | {ta / tb:.3f} |")


if __name__ == "__main__":
    main()
