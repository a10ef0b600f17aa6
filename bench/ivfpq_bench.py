"""IVF-PQ recall@10 and queries/s at several n_probe values, against exact brute force in the same run.

Data: clustered vectors with low intrinsic dimension, as embeddings have: every point is one of a
few hundred centres plus a random combination of a few directions of its own cluster, plus a little
isotropic noise (pure i.i.d. noise would say nothing about recall: its neighbours are all at about
the same distance). Euclidean metric. The exact neighbours come from
`brute_force_search` over the same data, which is also the speed baseline: every speed figure is
reported as a ratio to it.

The harness is written to be reused for other indexes: `evaluate(search, ...)` takes any function
mapping a query to a list of ids.

    PYTHONPATH=build/t/python:python python3 bench/ivfpq_bench.py [--n 100000] [--dim 128]
"""

import argparse
import json
import sys
import time

try:
    import numpy as np
except ImportError:  # pragma: no cover
    print("ivfpq_bench: numpy is needed to generate the data set; skipped")
    sys.exit(0)

import _tovik as t

# A manifest without vectors: IVF-PQ reads only vector_to_node from it, and the harness compares
# vector ids, so an empty map keeps the per-query JSON parse negligible.
EMPTY_MANIFEST = json.dumps({
    "config": {"dimensions": 0, "metric": "Euclidean", "row_group_size": 1024, "fragment_target_size": 100000,
               "normalize_on_insert": False},
    "fragments": [], "active_fragment_id": 0, "total_vectors": 0, "total_deleted": 0, "next_vector_id": 0,
    "node_to_vector": {}, "vector_to_node": {}, "vector_locations": {},
})


def make_dataset(n, dim, centres, queries, seed=7, latent=8, spread=0.5, noise=0.02):
    rng = np.random.default_rng(seed)
    c = rng.standard_normal((centres, dim)).astype(np.float32)
    basis = (rng.standard_normal((centres, latent, dim)) / np.sqrt(dim)).astype(np.float32)

    def draw(count):
        which = rng.integers(0, centres, count)
        z = spread * rng.standard_normal((count, latent)).astype(np.float32)
        x = c[which] + np.einsum("nl,nld->nd", z, basis[which]) * np.sqrt(dim)
        return np.ascontiguousarray(x + noise * rng.standard_normal((count, dim)).astype(np.float32), dtype=np.float32)

    return draw(n), draw(queries)


def timed(f):
    start = time.perf_counter()
    out = f()
    return out, time.perf_counter() - start


def evaluate(search, queries, truth, k=10):
    """(recall@k, queries/s) of `search(query) -> ids` against the exact neighbour lists."""
    found = 0
    start = time.perf_counter()
    results = [search(q) for q in queries]
    elapsed = time.perf_counter() - start
    for ids, exact in zip(results, truth):
        found += len(set(ids[:k]) & set(exact[:k]))
    return found / (k * len(queries)), len(queries) / elapsed


def exact_neighbours(data, queries, k=10):
    ids = list(range(len(data)))
    return evaluate_brute(data, ids, queries, k)


def evaluate_brute(data, ids, queries, k):
    truth = []
    start = time.perf_counter()
    for q in queries:
        truth.append([r.node_id for r in t.brute_force_search(data, ids, q, k, "l2")])
    return truth, len(queries) / (time.perf_counter() - start)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--centres", type=int, default=300)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--train", type=int, default=25_000)
    ap.add_argument("--clusters", type=int, default=316)
    args = ap.parse_args()

    data, queries = make_dataset(args.n, args.dim, args.centres, args.queries)
    print(f"data: {args.n} x {args.dim} around {args.centres} centres, {args.queries} queries, k = 10")

    truth, brute_qps = exact_neighbours(data, queries)
    print(f"brute force (exact): {brute_qps:.1f} queries/s")

    for subspaces, residuals in ((16, True), (32, True), (32, False)):
        idx = t.IvfPqIndex(args.dim, ivf_config=t.IvfConfig(n_clusters=args.clusters, metric="euclidean"),
                           pq_config=t.PqConfig(num_subspaces=subspaces, num_centroids=256, max_iterations=20),
                           use_residuals=residuals)
        _, add_s = timed(lambda: idx.add_training_vectors(data[: args.train].reshape(-1), args.train))
        _, train_s = timed(idx.train)

        def fill():
            for i in range(args.n):
                idx.insert(i, data[i])

        _, insert_s = timed(fill)
        blob, ser_s = timed(idx.serialize)
        print(f"\nIVF-PQ n_clusters={args.clusters} subspaces={subspaces}x{args.dim // subspaces} "
              f"codewords=256 residuals={residuals}: train {train_s:.1f} s on {args.train}, "
              f"insert {args.n / insert_s:.0f}/s, {len(blob) / args.n:.1f} bytes/vector serialised")
        print(f"{'n_probe':>8} {'recall@10':>10} {'queries/s':>10} {'x brute':>8}")
        for n_probe in (1, 4, 16, 64):
            opts = t.SearchOptions(n_probe=n_probe)
            recall, qps = evaluate(
                lambda q: [r.vector_id for r in idx.search(EMPTY_MANIFEST, q, 10, opts)], queries, truth)
            print(f"{n_probe:>8} {recall:>10.3f} {qps:>10.1f} {qps / brute_qps:>8.1f}")


if __name__ == "__main__":
    main()
