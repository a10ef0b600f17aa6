"""The child of the first-call sweeps in test_database_memory.py and test_vector_index_memory.py,
run with the failing allocator preloaded (failing_alloc.c: LD_PRELOAD, PYTHONMALLOC=malloc, its path
in TOVIK_FAILING_ALLOC).

A call made first in a process, or first on a thread, is where the system sets up what the module
and the C++ runtime keep per thread and per process. Each allocation point k of a call fails, once
or from then on (memory that stays exhausted), the allocations of the threads the module starts
counted with the caller's, in a process forked from this one, which never made a call of that
kind, on a new thread of it. The call must return or raise MemoryError (or the error text it gives
a mapping the system refused), never end the process, and the handle must work after it: the same
call made again answers what it answers without failures, and a database reads what it read
before (a fold changes nothing a reader sees) and takes a transaction. A fork whose process ended
otherwise (an abort) is a failure, named with its last words; the child prints the outcomes met per
call and mode as one JSON line, or the failures and exits with status 1.

    python first_call_alloc_child.py GROUP LAYOUT SCRATCH

GROUP is "walks" (traverse, traverse_multi, find_path_bfs, find_path_dijkstra, has_path,
reachable_nodes), "folds" (optimize, checkpoint, background_checkpoint, vacuum, create_backup of a
single file), "handles" (opening, begin, set_node_vector, and a handle dropped with commits only in
memory) or "indexes" (every IvfIndex and IvfPqIndex call; LAYOUT is not read).
"""

import json
import os
import random
import shutil
import sys
import threading
import traceback

import _tovik
import tovik

from failing_alloc import FROM_THEN_ON, MODULE, ONCE, STARTED_THREADS, lib

group, layout, scratch = sys.argv[1], sys.argv[2], sys.argv[3]
SUFFIX = ".tovik" if layout == "file" else ""


def plain(value):
    """A call's result as JSON reads it back: lists for tuples, comparable across processes."""
    return json.loads(json.dumps(value))


def open_db(path, **options):
    return tovik.Database(path, tovik.OpenOptions(mvcc=layout == "mvcc", **options))


# ---------------------------------------------------------------- one process per point

class Crashed(Exception):
    pass


def in_fork(fn):
    """fn() in a process forked from this one; its JSON-able result, or Crashed with how the
    process ended and what it wrote to stderr last."""
    err_path = os.path.join(scratch, "stderr")
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        fd = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        os.dup2(fd, 2)
        try:
            data = json.dumps(["ok", fn()])
        except BaseException:  # noqa: BLE001 - reported to the parent
            data = json.dumps(["error", traceback.format_exc()])
        os.write(w, data.encode())
        os._exit(0)
    os.close(w)
    chunks = []
    while chunk := os.read(r, 1 << 16):
        chunks.append(chunk)
    os.close(r)
    _, status = os.waitpid(pid, 0)
    for name in os.listdir(scratch):
        if name.startswith(f"copy{pid}"):
            remove(os.path.join(scratch, name))
    if not chunks:
        with open(err_path, errors="replace") as f:
            raise Crashed(f"ended with status {status}: {f.read()[-600:]!r}")
    kind, value = json.loads(b"".join(chunks))
    if kind == "error":
        raise AssertionError(value)
    return value


def on_new_thread(fn):
    """fn() on a thread of its own: its result, or what it raised."""
    box = {}

    def run():
        try:
            box["result"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the caller
            box["raised"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return box


def failing(k, mode, call):
    """call() on a new thread with the k-th allocation inside the module failing, once or from
    then on: (its result or None, what it raised or None, whether allocation k was reached)."""
    def armed():
        if lib.failing_alloc_arm(MODULE, k, mode | STARTED_THREADS) <= 0:
            raise AssertionError("the module's code was not found")
        try:
            return call(), None
        except BaseException as e:  # noqa: BLE001 - the call's report
            return None, e
        finally:
            armed.fired = lib.failing_alloc_disarm() > 0

    box = on_new_thread(armed)
    if "raised" in box:
        raise box["raised"]
    result, raised = box["result"]
    return result, raised, armed.fired


def outcome_of(raised, allowed_texts=()):
    """What a call's exception says: "ok", "MemoryError" or an allowed error's text."""
    if raised is None:
        return "ok"
    if type(raised) is MemoryError:
        return "MemoryError"
    if str(raised) in allowed_texts:
        return str(raised)
    raise AssertionError(f"raised {type(raised).__name__}: {raised}")


def sweep(met, name, point):
    """point(k, mode) in a fork for k = 1, 2, ... until allocation k is not reached, once and from
    then on: the outcomes met go to met["<name> <mode>"]; returns the points whose process ended
    instead, or whose checks failed."""
    crashes = []
    for mode in (ONCE, FROM_THEN_ON):
        case = f"{name} {'from then on' if mode == FROM_THEN_ON else 'once'}"
        outcomes = met[case] = {}
        for k in range(1, 5000):
            try:
                outcome, fired = in_fork(lambda: point(k, mode))
            except (Crashed, AssertionError) as e:
                crashes.append(f"{layout}, {case}, allocation {k}: {e}")
                if len(crashes) == 20:
                    return crashes + [f"{layout}, {case}: stopped after 20 failures"]
                continue
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            if not fired:
                break
        else:
            crashes.append(f"{layout}, {case}: the call never got through")
    return crashes


# ---------------------------------------------------------------- the database

def build_database():
    """A graph on the layout, folded, with edges and a vector written since in the log."""
    path = os.path.join(scratch, "source" + SUFFIX)
    if layout != "file":
        os.mkdir(path)
    db = open_db(path)
    db.begin()
    ids = [db.create_node(f"n{i}") for i in range(40)]
    for i in range(39):
        db.add_edge(ids[i], 1, ids[i + 1])
        db.add_edge(ids[i], 2, ids[(i * 7) % 40])
    db.set_node_prop(ids[0], 3, tovik.PropValue.string("folded"))
    db.set_node_vector(ids[1], 4, [1.0, 2.0, 3.0])
    db.commit()
    (db.checkpoint if layout == "file" else db.optimize)()
    db.begin()
    for i in range(8):
        db.add_edge(ids[i], 5, ids[39 - i])
    db.set_node_vector(ids[2], 4, [3.0, 2.0, 1.0])
    db.commit()
    db.close()
    return path, ids


def fresh_copy(source):
    """A copy of the database for this process (a fork's pid names it: in_fork removes it)."""
    path = os.path.join(scratch, f"copy{os.getpid()}" + SUFFIX)
    (shutil.copyfile if layout == "file" else shutil.copytree)(source, path)
    return path


def remove(path):
    shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


def model(db):
    """Everything a reader sees of the graph."""
    out = []
    for n in sorted(db.list_nodes()):
        edges = sorted([e.etype, e.node_id] for e in db.get_out_edges(n))
        prop = db.get_node_prop(n, 3)
        out.append([n, db.get_node_key(n), edges, prop and prop.value(), db.get_node_vector(n, 4)])
    return out


def takes_a_transaction(db, node):
    db.begin()
    db.set_node_prop(node, 6, tovik.PropValue.int(1))
    db.rollback()
    return not db.has_transaction()


# ---------------------------------------------------------------- walks

def walks(ids):
    def path(p):
        return [p.found, list(p.path), [[e.src, e.etype, e.dst] for e in p.edges]]

    return {
        "traverse": lambda db: [[r.node_id, r.depth, r.edge_src, r.edge_dst, r.edge_type]
                                for r in db.traverse(ids[0], 6, direction="both")],
        "traverse_multi": lambda db: db.traverse_multi([ids[0], ids[5]], [("out", None), ("both", 1), ("in", None)]),
        "find_path_bfs": lambda db: path(db.find_path_bfs(ids[0], ids[30])),
        "find_path_dijkstra": lambda db: path(db.find_path_dijkstra(ids[3], ids[36], direction="both")),
        "has_path": lambda db: db.has_path(ids[39], ids[0], direction="both"),
        "reachable_nodes": lambda db: db.reachable_nodes(ids[0], 5),
    }


def sweep_walks():
    source, ids = build_database()
    met, failures = {}, []
    for name, walk in walks(ids).items():
        expected = in_fork(lambda: plain(walk(open_db(source))))

        def point(k, mode):
            db = open_db(source)
            result, raised, fired = failing(k, mode, lambda: plain(walk(db)))
            outcome = outcome_of(raised)
            assert outcome != "ok" or result == expected, f"returned {result}"
            # The same walk made again, on a new thread and on this one, answers as without failures.
            again = on_new_thread(lambda: plain(walk(db)))
            assert again.get("result") == expected, f"{outcome}, then {again}"
            assert plain(walk(db)) == expected, f"{outcome}, then the walk answers otherwise"
            db.close()
            return outcome, fired

        failures += sweep(met, name, point)
    return met, failures


# ---------------------------------------------------------------- folds

FOLD_TEXT = "Failed to {}: IO error: Cannot allocate memory (os error 12)"


def folds():
    calls = {"optimize": lambda db, _: db.optimize(), "vacuum": lambda db, _: db.vacuum()}
    if layout == "file":
        calls["checkpoint"] = lambda db, _: db.checkpoint()
        calls["background_checkpoint"] = lambda db, _: db.background_checkpoint()
        calls["create_backup"] = lambda db, target: tovik.create_backup(db, target)
    return calls


def sweep_folds():
    source, ids = build_database()
    before = in_fork(lambda: model(open_db(source)))
    # Vacuum shrinks a log that holds no records: its database is checkpointed first (in a fork,
    # so that this process has made no fold).
    emptied = os.path.join(scratch, "emptied" + SUFFIX)
    (shutil.copyfile if layout == "file" else shutil.copytree)(source, emptied)
    in_fork(lambda: open_db(emptied).checkpoint())
    met, failures = {}, []
    for name, fold in folds().items():
        texts = (FOLD_TEXT.format(name.replace("_", " ")),)
        start = emptied if name == "vacuum" else source

        def point(k, mode):
            path = fresh_copy(start)
            target = os.path.join(scratch, f"copy{os.getpid()}-backup.tovik")
            db = open_db(path)
            _, raised, fired = failing(k, mode, lambda: fold(db, target))
            outcome = outcome_of(raised, texts)
            assert model(db) == before, f"{outcome}, and the handle reads otherwise"
            if name == "create_backup":
                if outcome == "ok":
                    assert model(open_db(target)) == before, "the backup reads otherwise"
                if os.path.exists(target):
                    remove(target)
            # The same call made again on a new thread works, and the handle takes a transaction.
            again = on_new_thread(lambda: fold(db, target))
            assert "raised" not in again, f"{outcome}, then the call made again raised {again['raised']!r}"
            assert model(db) == before and takes_a_transaction(db, ids[0]), f"{outcome}, then the handle fails"
            db.close()
            assert model(open_db(path)) == before, f"{outcome}, and the reopened database reads otherwise"
            return outcome, fired

        failures += sweep(met, name, point)
    return met, failures


# ---------------------------------------------------------------- handles

def sweep_handles():
    source, ids = build_database()
    before = in_fork(lambda: model(open_db(source)))
    met, failures = {}, []

    def open_point(k, mode):
        # A directory with MVCC starts its collector's thread here.
        path = fresh_copy(source)
        opened, raised, fired = failing(k, mode, lambda: open_db(path))
        outcome = outcome_of(raised)
        if opened is not None:
            assert model(opened) == before and takes_a_transaction(opened, ids[0]), f"{outcome}, then the handle fails"
            opened.close()
        db = open_db(path)
        assert model(db) == before and takes_a_transaction(db, ids[0]), f"{outcome}, then the database fails"
        db.close()
        return outcome, fired

    def begin_point(k, mode):
        db = open_db(fresh_copy(source))
        txid, raised, fired = failing(k, mode, db.begin)
        outcome = outcome_of(raised)
        assert db.has_transaction() == (outcome == "ok"), f"{outcome}, has_transaction() {db.has_transaction()}"
        if outcome == "ok":
            db.rollback()
        assert takes_a_transaction(db, ids[0]) and model(db) == before, f"{outcome}, then the handle fails"
        db.close()
        return outcome, fired

    VECTOR = [0.5, 0.25, 0.125]

    def written_vector():
        db = open_db(fresh_copy(source))
        db.begin()
        db.set_node_vector(ids[5], 4, VECTOR)
        db.commit()
        return db.get_node_vector(ids[5], 4)

    stored = in_fork(written_vector)  # as the key's metric stores it

    def vector_point(k, mode):
        path = fresh_copy(source)
        db = open_db(path)
        db.begin()
        _, raised, fired = failing(k, mode, lambda: db.set_node_vector(ids[5], 4, VECTOR))
        outcome = outcome_of(raised)
        # A write's MemoryError ends its transaction; one that returned is committed here.
        assert db.has_transaction() == (outcome == "ok"), f"{outcome}, has_transaction() {db.has_transaction()}"
        if outcome == "ok":
            db.commit()
        assert db.get_node_vector(ids[5], 4) == (stored if outcome == "ok" else None), f"{outcome}, the vector"
        assert takes_a_transaction(db, ids[0]), f"{outcome}, then the handle fails"
        db.close()
        assert open_db(path).get_node_vector(ids[5], 4) == (stored if outcome == "ok" else None), f"{outcome}, reopened"
        return outcome, fired

    def dropped_point(k, mode):
        # With sync mode off a commit lives in the handle's memory until it is written back, which
        # dropping the last reference does; short of memory the drop writes nothing back, and the
        # files then hold what a crash would have left.
        path = fresh_copy(source)
        held = [open_db(path, sync_mode=tovik.SyncMode.off())]
        held[0].begin()
        held[0].create_node("in memory")
        held[0].commit()
        _, raised, fired = failing(k, mode, held.clear)
        outcome = outcome_of(raised)
        db = open_db(path)
        seen = model(db)
        assert seen == before or (len(seen) == len(before) + 1 and seen[:-1] == before), "a part of the commit"
        assert takes_a_transaction(db, ids[0])
        return outcome, fired

    failures += sweep(met, "open", open_point)
    failures += sweep(met, "begin", begin_point)
    failures += sweep(met, "set_node_vector", vector_point)
    failures += sweep(met, "dropped", dropped_point)
    return met, failures


# ---------------------------------------------------------------- indexes

DIMS, COUNT, CLUSTERS = 8, 300, 4
rng = random.Random(5)
VECTORS = [[rng.uniform(-1, 1) for _ in range(DIMS)] for _ in range(COUNT)]
FLAT = [x for v in VECTORS for x in v]
MANIFEST = json.dumps({
    "config": {"dimensions": DIMS, "metric": "Euclidean", "row_group_size": COUNT, "fragment_target_size": 1000,
               "normalize_on_insert": False},
    "fragments": [{"id": 0, "state": "Active", "row_groups": [{"id": 0, "count": COUNT, "data": FLAT}],
                   "total_vectors": COUNT, "deletion_bitmap": [], "deleted_count": 0}],
    "active_fragment_id": 0, "total_vectors": COUNT, "total_deleted": 0, "next_vector_id": COUNT,
    "node_to_vector": {str(1000 + i): i for i in range(COUNT)},
    "vector_to_node": {str(i): 1000 + i for i in range(COUNT)},
    "vector_locations": {str(i): {"fragment_id": 0, "local_index": i} for i in range(COUNT)},
})
ALL = dict(n_probe=CLUSTERS)


def make(kind):
    ivf = _tovik.IvfConfig(n_clusters=CLUSTERS, n_probe=2, metric="euclidean")
    if kind == "ivf":
        return _tovik.IvfIndex(DIMS, ivf)
    return _tovik.IvfPqIndex(DIMS, ivf, _tovik.PqConfig(num_subspaces=4, num_centroids=8, max_iterations=3))


def filled(kind):
    idx = make(kind)
    idx.add_training_vectors(FLAT, COUNT)
    return idx


def hits(results):
    return [[r.vector_id, r.node_id, r.distance] for r in results]


def index_state(idx):
    s = idx.stats()
    found = hits(idx.search(MANIFEST, VECTORS[7], -1, _tovik.SearchOptions(**ALL))) if idx.trained else None
    return [idx.trained, s.total_vectors, s.min_cluster_size, s.max_cluster_size, found]


def seen(value):
    """What a call's result shows, read once the allocator is disarmed: an index by its state."""
    if isinstance(value, (_tovik.IvfIndex, _tovik.IvfPqIndex)):
        return index_state(value)
    return plain(value)


def sweep_indexes():
    met, failures = {}, []
    for kind in ("ivf", "pq"):
        cls = _tovik.IvfIndex if kind == "ivf" else _tovik.IvfPqIndex
        # A trained index with every vector in its lists, made in a fork: this process never trains.
        blob = bytes(in_fork(lambda: list(trained_blob(kind))))
        options = _tovik.SearchOptions(**ALL)
        # (name, what the call starts from, the call). A training draws fresh randomness: only
        # that it trained is compared after it.
        calls = [
            ("construct", None, lambda _: make(kind)),
            ("add_training_vectors", lambda: make(kind), lambda idx: idx.add_training_vectors(FLAT, COUNT)),
            ("train", lambda: filled(kind), lambda idx: idx.train()),
            ("insert", lambda: cls.deserialize(blob), lambda idx: idx.insert(COUNT + 1, VECTORS[3])),
            ("delete", lambda: cls.deserialize(blob), lambda idx: idx.delete(3, VECTORS[3])),
            ("search", lambda: cls.deserialize(blob), lambda idx: hits(idx.search(MANIFEST, VECTORS[9], 5, options))),
            ("search_multi", lambda: cls.deserialize(blob),
             lambda idx: hits(idx.search_multi(MANIFEST, VECTORS[:3], 5, "avg", options))),
            ("deserialize", None, lambda _: cls.deserialize(blob)),
        ]
        for name, start, call in calls:
            def after(idx):
                if idx is None:
                    return None
                return idx.trained if name == "train" else index_state(idx)

            def clean():
                idx = start() if start else None
                result = seen(call(idx))
                return [None if name == "train" else result, after(idx)]

            expected = in_fork(lambda: on_new_thread(clean)["result"])

            def point(k, mode):
                idx = start() if start else None
                before = after(idx)
                result, raised, fired = failing(k, mode, lambda: call(idx))
                outcome = outcome_of(raised)
                if outcome == "ok":
                    assert name == "train" or seen(result) == expected[0], f"returned {result}"
                    assert after(idx) == expected[1], "returned, and left another state"
                else:
                    assert after(idx) == before, "raised MemoryError, and changed the index"
                    again = on_new_thread(lambda: seen(call(idx)))
                    assert "raised" not in again, f"the call made again raised {again['raised']!r}"
                    assert name == "train" or again["result"] == expected[0], f"the call made again returned {again}"
                    assert after(idx) == expected[1], "the call made again left another state"
                return outcome, fired

            failures += sweep(met, f"{kind} {name}", point)
    return met, failures


def trained_blob(kind):
    idx = filled(kind)
    idx.train()
    for i, v in enumerate(VECTORS):
        idx.insert(i, v)
    return idx.serialize()


met, failures = {"walks": sweep_walks, "folds": sweep_folds, "handles": sweep_handles,
                 "indexes": sweep_indexes}[group]()
if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)
print(json.dumps(met))
