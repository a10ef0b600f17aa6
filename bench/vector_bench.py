"""Vector search against numpy and FAISS in the same run, one thread on both sides for searches.

    python3 bench/vector_bench.py [--quick] [--only brute,ivf,ivfpq,ivfpq-dot,lists,setvec,propvec]
                                  [--ivf-sizes 50000,1000000] [--repeats 5] [--dot-trainings 3]

The first run makes a virtual environment under build/bench-venv and installs numpy, faiss-cpu and
threadpoolctl into it from PyPI (the library itself never needs them); the script then runs itself
again inside it. The Tovik module comes from PYTHONPATH (default: build/bench/python and python/).

Every figure is a time ratio Tovik / peer measured in the same run (below 1: Tovik is faster),
taken as the median of alternating rounds, since the machine is shared and noisy. Searches run on
one thread on both sides (OpenBLAS and OpenMP limited to one thread); Tovik's training uses its
worker pool and is compared against FAISS training on one thread. Set TOVIK_VECTOR_KERNELS to
portable, avx2 or avx512 to force a kernel path; the path that ran is printed.

Work measured:
- brute: exact top-10 by dot product over 200k and 1M x 128 float32 vectors given as a numpy
  matrix: `brute_force_search` against numpy (matrix-vector product + argpartition + sort of the
  ten) and FAISS IndexFlatIP.
- ivf: IVF (flat), 1024 lists, Euclidean, at 50k and 1M clustered vectors of 128 dims. FAISS
  IndexIVFFlat is given Tovik's trained centroids, so both probe the same lists and find the same
  candidates: equal recall by construction (both are printed). An insert loop (one vector per call
  on both sides), the fixed cost of a search call (no list probed, against `brute_force_search`
  over ten vectors: a call returning ten results), and queries at n_probe 8 and 32 with the store's
  manifest text passed on every call.
- ivfpq: IVF-PQ on 100k x 128 clustered vectors, 1024 lists, 16 subspaces x 8 bits, residual
  codes, Euclidean, each side trained on its own: training, an insert loop (one vector per call),
  queries at n_probe 8 and 32 with recall@10, against FAISS IndexIVFPQ with the same parameters.
- ivfpq-dot: IVF-PQ recall@10 under the inner product (maximum-inner-product search) on 20k x 64
  clustered vectors of varying norms, 128 lists, 8 and 16 subspaces x 8 bits, with and without
  residual codes, n_probe 1, 4, 16 and 64, against FAISS IndexIVFPQ with METRIC_INNER_PRODUCT at the
  same lists, subspaces and bits; the truth is exact inner-product search. Each side is trained
  --dot-trainings times (Tovik's training draws fresh randomness, FAISS gets as many seeds); the
  mean recall is printed with its range. Recall only, no times.
- lists: the brute-force search with the vectors given as Python lists (50k and 100k x 64), per
  vector, against numpy's own conversion of the same lists into a float32 matrix.
- setvec: `set_node_vector` with numpy float32 rows against the same rows as Python lists.
- propvec: `PropValue.vector` with numpy float64 and float32 rows against the same rows as lists.
"""

import argparse
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VENV = os.path.join(ROOT, "build", "bench-venv")
PEERS = ["numpy", "faiss-cpu", "threadpoolctl"]


def ensure_peers():
    """Re-runs this script inside the benchmark's own environment, creating it when missing."""
    if os.environ.get("TOVIK_BENCH_IN_VENV") == "1":
        return
    py = os.path.join(VENV, "bin", "python")
    if not os.path.exists(py):
        print(f"creating {VENV} with {', '.join(PEERS)}", flush=True)
        subprocess.run([sys.executable, "-m", "venv", VENV], check=True)
        subprocess.run([py, "-m", "pip", "install", "-q", "--disable-pip-version-check", *PEERS], check=True)
    env = dict(os.environ)
    env["TOVIK_BENCH_IN_VENV"] = "1"
    # One thread for the peers' BLAS and OpenMP; the processor-type overrides some machines set for
    # old OpenBLAS builds would slow a current one.
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = "1"
    env.pop("OPENBLAS_CORETYPE", None)
    env.pop("OPENBLAS_L2_SIZE", None)
    if "PYTHONPATH" not in env:
        env["PYTHONPATH"] = os.pathsep.join([os.path.join(ROOT, "build", "bench", "python"), os.path.join(ROOT, "python")])
    os.execve(py, [py, os.path.abspath(__file__), *sys.argv[1:]], env)


ensure_peers()

import json  # noqa: E402

import faiss  # noqa: E402
import numpy as np  # noqa: E402
from threadpoolctl import threadpool_info, threadpool_limits  # noqa: E402

import _tovik as t  # noqa: E402

threadpool_limits(1)
faiss.omp_set_num_threads(1)


def kernel_path():
    forced = os.environ.get("TOVIK_VECTOR_KERNELS", "")
    if forced and forced != "auto":
        return forced + " (forced)"
    flags = ""
    try:
        with open("/proc/cpuinfo") as f:
            flags = next((line for line in f if line.startswith("flags")), "")
    except OSError:
        pass
    if " avx512f" in flags and " avx512bw" in flags and " avx512dq" in flags and " avx512vl" in flags:
        return "avx512"
    if " avx2" in flags:
        return "avx2"
    return "portable"


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), model)
    except OSError:
        pass
    blas = [f"{i.get('internal_api')} {i.get('version')} {i.get('architecture', '')}".strip()
            for i in threadpool_info() if i.get("user_api") == "blas"]
    return model, blas


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def timed(f):
    t0 = time.perf_counter()
    out = f()
    return out, time.perf_counter() - t0


def rounds(fns, repeats):
    """Runs every function of `fns` once per round, alternating, and returns the median time of each."""
    times = [[] for _ in fns]
    for _ in range(repeats):
        for i, f in enumerate(fns):
            times[i].append(timed(f)[1])
    return [median(ts) for ts in times]


ROWS = []


def row(work, tovik, peer, peer_name, unit="s", note=""):
    ratio = tovik / peer if peer else float("nan")
    ROWS.append((work, tovik, peer, peer_name, ratio, unit, note))
    print(f"  {work:<48} tovik {fmt(tovik, unit):>12}  {peer_name} {fmt(peer, unit):>12}  ratio {ratio:6.2f} {note}",
          flush=True)


def fmt(v, unit):
    if unit == "s":
        return f"{v * 1e3:.2f} ms" if v < 1 else f"{v:.2f} s"
    if unit == "ns":
        return f"{v:.0f} ns"
    return f"{v:.3g} {unit}"


def clustered(n, dim, centres, seed, latent=8, spread=0.5, noise=0.02):
    """Points on low-dimensional patches around `centres` centres, as embeddings lie."""
    rng = np.random.default_rng(seed)
    c = rng.standard_normal((centres, dim)).astype(np.float32)
    basis = (rng.standard_normal((centres, latent, dim)) / np.sqrt(dim)).astype(np.float32)
    out = np.empty((n, dim), dtype=np.float32)
    for start in range(0, n, 50_000):
        m = min(50_000, n - start)
        which = rng.integers(0, centres, m)
        z = spread * rng.standard_normal((m, latent)).astype(np.float32)
        x = c[which] + np.einsum("nl,nld->nd", z, basis[which]) * np.sqrt(dim)
        out[start:start + m] = x + noise * rng.standard_normal((m, dim)).astype(np.float32)
    return out


def recall(found, truth, k=10):
    hit = sum(len(set(f[:k]) & set(tr[:k])) for f, tr in zip(found, truth))
    return hit / (k * len(truth))


# ---- brute force ----------------------------------------------------------------------------------

def bench_brute(n, dim, queries, repeats):
    print(f"\nbrute-force top-10 by dot product, {n} x {dim} float32, {queries} queries per round")
    rng = np.random.default_rng(1)
    data = rng.standard_normal((n, dim)).astype(np.float32)
    qs = rng.standard_normal((queries, dim)).astype(np.float32)
    ids = np.arange(n, dtype=np.int64)

    def tovik_run():
        return [[r.node_id for r in t.brute_force_search(data, ids, q, 10, "dot")] for q in qs]

    def numpy_run():
        out = []
        for q in qs:
            s = data @ q
            top = np.argpartition(-s, 10)[:10]
            out.append(top[np.argsort(-s[top], kind="stable")].tolist())
        return out

    flat = faiss.IndexFlatIP(dim)
    flat.add(data)

    def faiss_run():
        return [flat.search(q[None, :], 10)[1][0].tolist() for q in qs]

    a, b, c = tovik_run(), numpy_run(), faiss_run()
    agree = sum(len(set(x) & set(y)) for x, y in zip(a, b)) / (10 * queries)
    tt, tn, tf = rounds([tovik_run, numpy_run, faiss_run], repeats)
    gb = n * dim * 4 / 1e9
    row(f"brute force {n}x{dim}, per query", tt / queries, tn / queries, "numpy", note=f"tovik {gb / (tt / queries):.1f} GB/s")
    row(f"brute force {n}x{dim}, per query", tt / queries, tf / queries, "faiss IndexFlatIP",
        note=f"same top-10 as numpy: {agree:.3f}")


def bench_lists(dim, counts, repeats):
    print(f"\nbrute force with the vectors as Python lists, {dim} dims: conversion must stay linear")
    rng = np.random.default_rng(2)
    q = rng.standard_normal(dim).astype(np.float32).tolist()
    for n in counts:
        lists = rng.standard_normal((n, dim)).astype(np.float32).tolist()
        ids = list(range(n))
        tt, tn = rounds([lambda: t.brute_force_search(lists, ids, q, 10, "dot"),
                         lambda: np.asarray(lists, dtype=np.float32)], repeats)
        row(f"lists {n}x{dim}, per vector", tt / n * 1e9, tn / n * 1e9, "numpy asarray", unit="ns")


def bench_setvec(n, dim, repeats):
    print(f"\nset_node_vector, {n} nodes x {dim} dims: numpy rows against the same rows as lists")
    import tempfile
    import tovik
    rng = np.random.default_rng(3)
    rows = rng.standard_normal((n, dim)).astype(np.float32)
    lists = rows.tolist()
    with tempfile.TemporaryDirectory() as d:
        # A WAL ring that holds one round: n vectors of dim floats plus their record headers.
        wal = 1 << max(24, (n * (dim * 4 + 64) * 2).bit_length())
        db = tovik.Database(os.path.join(d, "v.tovik"), tovik.OpenOptions(wal_size=wal))
        db.begin()
        nodes = [db.create_node() for _ in range(n)]
        db.commit()
        key = [0]

        def calls(vectors):
            # Each round writes a new property key, then rolls back and checkpoints, so the WAL ring
            # never fills; only the calls are timed.
            key[0] += 1
            db.begin()
            t0 = time.perf_counter()
            for node, v in zip(nodes, vectors):
                db.set_node_vector(node, key[0], v)
            elapsed = time.perf_counter() - t0
            db.rollback()
            db.checkpoint()
            return elapsed

        rt, lt = [], []
        for _ in range(repeats):
            rt.append(calls(rows))
            lt.append(calls(lists))
        tr, tl = median(rt), median(lt)
        db.close()
    row(f"set_node_vector numpy row, per call", tr / n * 1e9, tl / n * 1e9, "same as list", unit="ns")


def bench_propvec(n, dim, repeats):
    print(f"\nPropValue.vector, {n} calls x {dim} dims: numpy rows against the same rows as lists")
    rng = np.random.default_rng(4)
    rows = rng.standard_normal((n, dim))
    make = t.PropValue.vector

    def calls(vectors):
        for v in vectors:
            make(v)

    for name, matrix in (("float64", rows), ("float32", rows.astype(np.float32))):
        views, lists = list(matrix), matrix.tolist()
        tr, tl = rounds([lambda: calls(views), lambda: calls(lists)], repeats)
        row(f"PropValue.vector numpy {name} row, per call", tr / n * 1e9, tl / n * 1e9, "same as list", unit="ns")


# ---- IVF-PQ and IVF -------------------------------------------------------------------------------

def exact_truth(data, qs, k=10):
    flat = faiss.IndexFlatL2(data.shape[1])
    flat.add(data)
    return flat.search(qs, k)[1].tolist()


def data_set(n, nq, centres, seed):
    """n clustered vectors of 128 dims and nq queries from the same distribution, rounded to three
    decimals so that the manifest text stays short (each value reads back as the same float32)."""
    points = np.round(clustered(n + nq, 128, centres, seed=seed), 3).astype(np.float32)
    return np.ascontiguousarray(points[:n]), np.ascontiguousarray(points[n:])


def insert_loops(idx, fidx, data, count, chunk=5_000):
    """Adds data[0..count) one vector per call on both sides, alternating chunks; the total time of each."""
    def tovik_add(a, b):
        for i in range(a, b):
            idx.insert(i, data[i])

    def faiss_add(a, b):
        for i in range(a, b):
            fidx.add(data[i:i + 1])

    tt = tf = 0.0
    for start in range(0, count, chunk):
        end = min(count, start + chunk)
        tt += timed(lambda: tovik_add(start, end))[1]
        tf += timed(lambda: faiss_add(start, end))[1]
    return tt, tf


def compare_searches(label, idx, manifest, fidx, qs, truth, probes, repeats):
    """Time per query and recall@10 of one query per call, Tovik against FAISS, at each n_probe."""
    for p in probes:
        opts = t.SearchOptions(n_probe=p)
        fidx.nprobe = p

        def tovik_search():
            return [[r.node_id for r in idx.search(manifest, q, 10, opts)] for q in qs]

        def faiss_search():
            return [fidx.search(q[None, :], 10)[1][0].tolist() for q in qs]

        rt, rf = recall(tovik_search(), truth), recall(faiss_search(), truth)
        st, sf = rounds([tovik_search, faiss_search], repeats)
        row(f"{label} n_probe {p}, per query", st / len(qs), sf / len(qs), "faiss",
            note=f"recall@10 tovik {rt:.3f} faiss {rf:.3f}")


def fixed_cost(label, idx, manifest, q, dim, repeats, calls=2_000):
    """A search that probes no list against a call that returns ten results (brute force over ten
    vectors): what a search costs before it scans anything."""
    opts = t.SearchOptions(n_probe=0)
    ten = np.ascontiguousarray(np.resize(q, (10, dim)))
    ids = np.arange(10, dtype=np.int64)

    def searches():
        for _ in range(calls):
            idx.search(manifest, q, 10, opts)

    def tens():
        for _ in range(calls):
            t.brute_force_search(ten, ids, q, 10, "l2")

    ts, tb = rounds([searches, tens], repeats)
    row(f"{label} search over no list, per call", ts / calls * 1e9, tb / calls * 1e9,
        "call returning ten results", unit="ns")


def manifest_text(data):
    """The manifest of a store holding `data` (vector i of node i), as the engines would write it, put
    together piece by piece so that no list of all the floats is ever built."""
    n, dim = data.shape
    rg, per_fragment = 1024, 100_000
    parts = ['{"config":{"dimensions":%d,"metric":"Euclidean","row_group_size":%d,"fragment_target_size":%d,'
             '"normalize_on_insert":false},"fragments":[' % (dim, rg, per_fragment)]
    value = "{:.3f}".format
    for f in range(0, n, per_fragment):
        chunk = data[f:f + per_fragment]
        parts.append('' if f == 0 else ',')
        parts.append('{"id":%d,"state":"%s","row_groups":[' % (f // per_fragment,
                                                                "Sealed" if len(chunk) == per_fragment else "Active"))
        for g in range(0, len(chunk), rg):
            rows = chunk[g:g + rg]
            parts.append('' if g == 0 else ',')
            parts.append('{"id":%d,"count":%d,"data":[%s]}' % (g // rg, len(rows),
                                                                ",".join(map(value, rows.ravel().tolist()))))
        parts.append('],"total_vectors":%d,"deletion_bitmap":[],"deleted_count":0}' % len(chunk))
    fragments = (n + per_fragment - 1) // per_fragment
    ids = ",".join('"%d":%d' % (i, i) for i in range(n))
    locations = ",".join('"%d":{"fragment_id":%d,"local_index":%d}' % (i, i // per_fragment, i % per_fragment)
                         for i in range(n))
    parts.append('],"active_fragment_id":%d,"total_vectors":%d,"total_deleted":0,"next_vector_id":%d,'
                 '"node_to_vector":{%s},"vector_to_node":{%s},"vector_locations":{%s}}'
                 % (fragments - 1, n, n, ids, ids, locations))
    return "".join(parts)


def ivf_centroids(idx):
    """The trained centroids, read from the index's serialised form (32-byte header, then the count
    of values and the values)."""
    blob = idx.serialize()
    count = int(np.frombuffer(blob, dtype="<u4", count=1, offset=32)[0])
    return np.frombuffer(blob, dtype="<f4", count=count, offset=36).reshape(-1, idx.dimensions).copy()


def bench_ivf(n, nlist, probes, timed_inserts, nq, repeats):
    dim = 128
    data, qs = data_set(n, nq, 1000, seed=7)
    truth = exact_truth(data, qs)
    print(f"\nIVF flat {n} x {dim}, {nlist} lists, Euclidean; {nq} queries; manifest text on every call")
    manifest, ms = timed(lambda: manifest_text(data))
    print(f"  manifest: {len(manifest) / 1e6:.0f} MB of JSON, made in {ms:.1f} s")
    idx = t.IvfIndex(dim, t.IvfConfig(n_clusters=nlist, n_probe=8, metric="euclidean"))
    # At most 256 training vectors per list, the sample FAISS would take.
    sample = data if n <= 256 * nlist else data[np.random.default_rng(5).choice(n, 256 * nlist, replace=False)]
    idx.add_training_vectors(sample.reshape(-1), len(sample))
    _, tt = timed(idx.train)
    print(f"  tovik training on {len(sample)} vectors (worker pool): {tt:.2f} s")
    quantizer = faiss.IndexFlatL2(dim)
    quantizer.add(ivf_centroids(idx))
    fidx = faiss.IndexIVFFlat(quantizer, dim, nlist)
    assert fidx.is_trained

    timed_inserts = min(n, timed_inserts)
    ti, fi = insert_loops(idx, fidx, data, timed_inserts)
    row(f"ivf {n // 1000}k insert loop, per vector ({timed_inserts})", ti / timed_inserts * 1e9,
        fi / timed_inserts * 1e9, "faiss add", unit="ns")
    for i in range(timed_inserts, n):
        idx.insert(i, data[i])
    fidx.add(data[timed_inserts:])
    _, first = timed(lambda: idx.search(manifest, qs[0], 10))
    print(f"  first search (parses the manifest): {first:.2f} s")
    fixed_cost(f"ivf {n // 1000}k", idx, manifest, qs[0], dim, repeats)
    compare_searches(f"ivf {n // 1000}k", idx, manifest, fidx, qs, truth, probes, repeats)


def bench_ivfpq(n, nlist, m, probes, nq, repeats):
    dim = 128
    data, qs = data_set(n, nq, 1000, seed=11)
    truth = exact_truth(data, qs)
    print(f"\nIVF-PQ {n} x {dim}, {nlist} lists, {m} x 8 bits, residuals, Euclidean; {nq} queries")
    idx = t.IvfPqIndex(dim, ivf_config=t.IvfConfig(n_clusters=nlist, n_probe=8, metric="euclidean"),
                       pq_config=t.PqConfig(num_subspaces=m, num_centroids=256, max_iterations=25),
                       use_residuals=True)
    quantizer = faiss.IndexFlatL2(dim)
    fidx = faiss.IndexIVFPQ(quantizer, dim, nlist, m, 8)
    idx.add_training_vectors(data.reshape(-1), n)
    _, tt = timed(idx.train)
    _, tf = timed(lambda: fidx.train(data))
    row("ivf-pq train (tovik: worker pool; faiss: 1 thread)", tt, tf, "faiss")

    ti, fi = insert_loops(idx, fidx, data, n)
    row(f"ivf-pq {n // 1000}k insert loop, per vector", ti / n * 1e9, fi / n * 1e9, "faiss add", unit="ns")
    # IVF-PQ reads only vector_to_node from the manifest.
    manifest = json.dumps({"config": {"dimensions": dim, "metric": "Euclidean", "row_group_size": 1024,
                                      "fragment_target_size": 100000, "normalize_on_insert": False},
                           "fragments": [], "active_fragment_id": 0, "total_vectors": 0, "total_deleted": 0,
                           "next_vector_id": 0, "node_to_vector": {},
                           "vector_to_node": {str(i): i for i in range(n)}, "vector_locations": {}})
    compare_searches(f"ivf-pq {n // 1000}k", idx, manifest, fidx, qs, truth, probes, repeats)


def ivfpq_dot_recall(data, qs, truth, nlist, m, residuals, probes, seed, tovik_side):
    """recall@10 per n_probe of one IVF-PQ index under the inner product, trained on `data`: Tovik's
    (trained with fresh randomness) or FAISS's (IndexIVFPQ, METRIC_INNER_PRODUCT, seeded)."""
    n, dim = data.shape
    if tovik_side:
        idx = t.IvfPqIndex(dim, ivf_config=t.IvfConfig(n_clusters=nlist, n_probe=1, metric="dot"),
                           pq_config=t.PqConfig(num_subspaces=m, num_centroids=256, max_iterations=25),
                           use_residuals=residuals)
        idx.add_training_vectors(data.reshape(-1), n)
        idx.train()
        for i in range(n):
            idx.insert(i, data[i])
        manifest = json.dumps({"config": {"dimensions": dim, "metric": "DotProduct", "row_group_size": 1024,
                                          "fragment_target_size": n, "normalize_on_insert": False},
                               "fragments": [], "active_fragment_id": 0, "total_vectors": 0, "total_deleted": 0,
                               "next_vector_id": 0, "node_to_vector": {}, "vector_to_node": {},
                               "vector_locations": {}})
        out = {}
        for p in probes:
            opts = t.SearchOptions(n_probe=p)
            found = [[r.vector_id for r in idx.search(manifest, q, 10, opts)] for q in qs]
            out[p] = recall(found, truth)
        return out
    quantizer = faiss.IndexFlatIP(dim)
    fidx = faiss.IndexIVFPQ(quantizer, dim, nlist, m, 8, faiss.METRIC_INNER_PRODUCT)
    fidx.by_residual = residuals
    fidx.cp.seed = seed
    fidx.pq.cp.seed = seed + 1
    fidx.train(data)
    fidx.add(data)
    out = {}
    for p in probes:
        fidx.nprobe = p
        out[p] = recall(fidx.search(qs, 10)[1].tolist(), truth)
    return out


def bench_ivfpq_dot(n, dim, nlist, subspaces, probes, nq, trainings):
    """IVF-PQ recall@10 under the inner product (maximum-inner-product search) against FAISS's
    IndexIVFPQ with METRIC_INNER_PRODUCT at the same lists, subspaces and 8 bits per code, on
    clustered vectors whose norms vary (the case where the inner product ranks otherwise than
    cosine). Each side is trained `trainings` times (Tovik with fresh randomness, FAISS with as many
    seeds); the mean recall is given with its range."""
    data = clustered(n + nq, dim, 200, seed=21)
    data, qs = np.ascontiguousarray(data[:n]), np.ascontiguousarray(data[n:])
    flat = faiss.IndexFlatIP(dim)
    flat.add(data)
    truth = flat.search(qs, 10)[1].tolist()
    norms = np.linalg.norm(data, axis=1)
    print(f"\nIVF-PQ under the inner product, {n} x {dim} clustered vectors (norms {norms.min():.1f} to "
          f"{norms.max():.1f}), {nlist} lists, 8 bits per code, {nq} queries, recall@10 against exact "
          f"inner-product search; {trainings} trainings per side")
    for m in subspaces:
        for residuals in (True, False):
            tv = [ivfpq_dot_recall(data, qs, truth, nlist, m, residuals, probes, s, True) for s in range(trainings)]
            fv = [ivfpq_dot_recall(data, qs, truth, nlist, m, residuals, probes, 1234 + 7 * s, False)
                  for s in range(trainings)]
            for p in probes:
                a = [r[p] for r in tv]
                b = [r[p] for r in fv]
                line = (f"{m} x {dim // m} dims, residuals {'yes' if residuals else 'no '}, n_probe {p:>3}: "
                        f"tovik {np.mean(a):.3f} ({min(a):.3f}-{max(a):.3f})  "
                        f"faiss {np.mean(b):.3f} ({min(b):.3f}-{max(b):.3f})")
                print("  " + line, flush=True)
                DOT_ROWS.append((m, dim // m, residuals, p, np.mean(a), min(a), max(a), np.mean(b), min(b), max(b)))


DOT_ROWS = []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", default="brute,ivf,ivfpq,ivfpq-dot,lists,setvec,propvec")
    ap.add_argument("--dot-trainings", type=int, default=3, help="trainings per side of the ivfpq-dot recall runs")
    ap.add_argument("--quick", action="store_true", help="smaller sizes, for a smoke run")
    ap.add_argument("--ivf-sizes", default=None, help="vector counts of the IVF runs (default 50000,1000000)")
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()
    parts = set(args.only.split(","))
    quick = args.quick

    model, blas = machine()
    print(f"machine: {model}, {os.cpu_count()} CPUs; kernel path: {kernel_path()}; numpy {np.__version__} "
          f"({'; '.join(blas)}); faiss {faiss.__version__}")

    if "brute" in parts:
        for n in ((50_000,) if quick else (200_000, 1_000_000)):
            bench_brute(n, 128, 10 if quick else 40, args.repeats)
    if "ivf" in parts:
        sizes = args.ivf_sizes or ("20000" if quick else "50000,1000000")
        for n in (int(s) for s in sizes.split(",")):
            bench_ivf(n, 256 if quick else 1024, (8, 32), 50_000, 200 if quick else 1000, args.repeats)
    if "ivfpq" in parts:
        bench_ivfpq(20_000 if quick else 100_000, 256 if quick else 1024, 16, (8, 32), 200 if quick else 1000,
                    args.repeats)
    if "ivfpq-dot" in parts:
        bench_ivfpq_dot(20_000, 64, 64 if quick else 128, (8, 16), (1, 4, 16, 64), 200 if quick else 1000,
                        1 if quick else args.dot_trainings)
    if "lists" in parts:
        bench_lists(64, (10_000, 20_000) if quick else (50_000, 100_000), args.repeats)
    if "setvec" in parts:
        bench_setvec(5_000 if quick else 50_000, 128, args.repeats)
    if "propvec" in parts:
        bench_propvec(5_000 if quick else 50_000, 128, args.repeats)

    if DOT_ROWS:
        print("\n| subspaces | residuals | n_probe | Tovik recall@10 | FAISS recall@10 |\n|---|---|---:|---:|---:|")
        for m, sd, res, p, ta, tl, th, fa, fl, fh in DOT_ROWS:
            print(f"| {m} x {sd} | {'yes' if res else 'no'} | {p} | {ta:.3f} ({tl:.3f}-{th:.3f}) | "
                  f"{fa:.3f} ({fl:.3f}-{fh:.3f}) |")
    print("\n| work | Tovik | peer | ratio | note |\n|---|---:|---:|---:|---|")
    for work, tv, pv, peer, ratio, unit, note in ROWS:
        print(f"| {work} | {fmt(tv, unit)} | {peer} {fmt(pv, unit)} | {ratio:.2f} | {note} |")


if __name__ == "__main__":
    main()
