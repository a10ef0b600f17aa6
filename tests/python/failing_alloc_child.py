"""The child of the failing-allocator sweep in test_database_memory.py, run with the failing
allocator preloaded (failing_alloc.c: LD_PRELOAD, PYTHONMALLOC=malloc, its path in
TOVIK_FAILING_ALLOC). For one layout it takes each call that writes, begins or ends a
transaction: every write kind with arguments the binding must copy (long and non-ASCII texts,
names of the `*_by_name` calls, node keys, property values, vectors as lists and through buffers, a
batch), begin, commit and rollback. Each call runs on a fresh copy of one database with its k-th allocation inside
the module failing, once or from then on (memory that stays exhausted), for k = 1, 2, ... until the
call no longer reaches it; what it raised or returned must be what the handle shows and what a
reopen shows. A failure ends the child with the case named; otherwise it prints, as one JSON line,
the outcomes met per call and failing mode.

    python failing_alloc_child.py LAYOUT SCRATCH CALLS

CALLS is "writes" (every write kind), "ends" (commit, rollback and begin) or "own" (the calls
that commit or fold on their own: import_from_json, and the folds checkpoint,
background_checkpoint, optimize and vacuum).
"""

import array
import functools
import json
import os
import re
import shutil
import sys

import tovik
from tovik import PropValue

from failing_alloc import FROM_THEN_ON, MODULE, ONCE, Mismatch, check, lib

COMMITTED = ("Out of memory: transaction {} is committed, but this handle could not take all of it in; "
             "reopen the database to read all of it (until then it refuses writes)")
TAKEN_BACK = ("Out of memory: transaction {} could not be taken back from this handle's memory (the "
              "database's files do not hold it); reopen the database (until then it refuses writes)")


def report(template, txid):
    """The report's text for a known transaction id, or a pattern for any."""
    if txid is not None:
        return template.format(txid)
    return re.compile(re.escape(template).replace(re.escape("{}"), r"\d+"))


def matches(text, expected):
    return text == expected if isinstance(expected, str) else bool(expected.fullmatch(text))


layout, scratch, calls = sys.argv[1], sys.argv[2], sys.argv[3]


def open_db(path):
    return tovik.Database(path, tovik.OpenOptions(mvcc=layout == "mvcc", wal_size=4 << 20))


def fold(db):
    (db.checkpoint if layout == "file" else db.optimize)()


# ---------------------------------------------------------------- the database

SOURCE = os.path.join(scratch, "source" + (".tovik" if layout == "file" else ""))
if layout != "file":
    os.mkdir(SOURCE)

db = open_db(SOURCE)
E = db.get_or_create_etype("E")
P, Q, V, V2 = (db.get_or_create_propkey(n) for n in ("P", "Q", "V", "V2"))
db.begin()
L = db.define_label("L")
# Node ids past the interpreter's cached ints: a write's result (a node's id) is a new int.
for _ in range(300):
    db.create_node()
a = [db.create_node(f"a{i}") for i in range(4)]
for i, n in enumerate(a):
    db.set_node_prop(n, P, PropValue.string("folded " * 5))
    db.set_node_prop(n, Q, PropValue.int(i))
    if i < 2:
        db.add_node_label(n, L)
    if i < 3:
        db.set_node_vector(n, V, [1.0, float(i), 2.0, 3.0])
    if i > 0:
        db.add_edge(a[i - 1], E, n)
        db.set_edge_prop(a[i - 1], E, n, P, PropValue.string("edge"))
db.commit()
fold(db)
db.begin()
b = [db.create_node(f"b{i}") for i in range(2)]
for n in b:
    db.set_node_prop(n, P, PropValue.string("logged"))
db.add_edge(a[3], E, b[0])
db.set_edge_prop(a[3], E, b[0], Q, PropValue.float(0.5))
db.set_node_vector(b[0], V, [2.0, 1.0, 0.0, 1.0])
db.commit()
# Transaction ids past the interpreter's cached ints: begin() makes a new int for its id.
for _ in range(300):
    db.begin()
    db.commit()
db.close()


def model(db):
    """Everything a reader sees of the graph (the names aside: a name made by get-or-create stays
    whatever becomes of the transaction)."""
    def value(v):
        return [v.prop_type, v.value()]

    out = [db.count_nodes()]
    for n in sorted(db.list_nodes()):
        if n < a[0]:
            continue  # the nodes made only for their ids, which no call changes
        props = sorted([p.key_id, value(p.value)] for p in db.get_node_props(n) or [])
        edges = []
        for e in sorted(db.get_out_edges(n), key=lambda e: (e.etype, e.node_id)):
            eprops = sorted([p.key_id, value(p.value)] for p in db.get_edge_props(n, e.etype, e.node_id) or [])
            edges.append([e.etype, e.node_id, eprops])
        vectors = [db.get_node_vector(n, k) for k in (V, V2)]
        out.append([n, db.get_node_key(n), props, sorted(db.get_node_labels(n)), edges, vectors])
    return json.dumps(out)


# ---------------------------------------------------------------- the calls

def fresh(stem, length=300):
    """A new text each time (a non-ASCII str makes its UTF-8 form when first converted)."""
    return "".join([stem, "-ключ-", "x" * length])


def begin_written(db):
    """Begins the transaction a write joins and writes into it first; its id and the node made."""
    txid = db.begin()
    w = db.create_node("w")
    db.set_node_prop(w, P, PropValue.string("written " * 10))
    db.add_edge(a[0], E, w)
    db.set_edge_prop(a[0], E, w, Q, PropValue.int(5))
    return txid, w


def write_everything(db, w):
    """What the committed transaction holds besides begin_written's: a vector of a key with no
    store yet (which the commit takes into a new store after its log write), a label, a deleted
    edge and node, properties by name."""
    db.set_node_vector(w, V2, [0.5] * 16)
    db.add_node_label(w, L)
    db.delete_edge(a[1], E, a[2])
    db.delete_node(b[1])
    db.set_node_prop_by_name(a[2], "P", PropValue.string("changed " * 20))


def writes():
    """Each write: a name and a function of the handle giving the call, its arguments made."""
    call = functools.partial
    return {
        "create_node": lambda db: call(db.create_node),
        "create_node with a key": lambda db: call(db.create_node, fresh("key")),
        "delete_node": lambda db: call(db.delete_node, a[1]),
        "delete_node logged": lambda db: call(db.delete_node, b[0]),
        "add_edge": lambda db: call(db.add_edge, a[2], E, b[1]),
        "add_edge_by_name": lambda db: call(db.add_edge_by_name, a[2], fresh("etype", 100), b[1]),
        "delete_edge": lambda db: call(db.delete_edge, a[0], E, a[1]),
        "set_node_prop string": lambda db: call(db.set_node_prop, a[2], P, PropValue.string(fresh("value", 2000))),
        "set_node_prop vector": lambda db: call(db.set_node_prop, a[2], Q, PropValue.vector([1.5] * 300)),
        "set_node_prop_by_name": lambda db: call(db.set_node_prop_by_name, a[3], fresh("key name", 100),
                                                 PropValue.string(fresh("value"))),
        "delete_node_prop": lambda db: call(db.delete_node_prop, a[0], Q),
        "set_edge_prop": lambda db: call(db.set_edge_prop, a[1], E, a[2], Q, PropValue.string(fresh("value"))),
        "set_edge_prop_by_name": lambda db: call(db.set_edge_prop_by_name, a[1], E, a[2], fresh("key name", 100),
                                                 PropValue.int(3)),
        "delete_edge_prop": lambda db: call(db.delete_edge_prop, a[0], E, a[1], P),
        "define_label": lambda db: call(db.define_label, fresh("label", 100)),
        "add_node_label": lambda db: call(db.add_node_label, a[3], L),
        "add_node_label_by_name": lambda db: call(db.add_node_label_by_name, a[3], fresh("label", 100)),
        "remove_node_label": lambda db: call(db.remove_node_label, a[0], L),
        "set_node_vector list": lambda db: call(db.set_node_vector, a[3], V, [4.0, 3.0, 2.0, 1.0]),
        "set_node_vector buffer": lambda db: call(db.set_node_vector, b[1], V2, array.array("d", [0.25] * 16)),
        "delete_node_vector": lambda db: call(db.delete_node_vector, a[0], V),
        "batch_create_nodes": lambda db: call(db.batch_create_nodes, [
            (fresh("batch one"), [(P, PropValue.string(fresh("value"))), (Q, PropValue.int(1))]),
            (fresh("batch two"), [(P, PropValue.vector([1.0, 2.0]))]),
            ("a1", []),  # keys nodes hold, folded and logged
            ("b0", [(Q, PropValue.int(2))]),
        ]),
    }


# On a single file a batch runs a transaction of its own (none may be open); elsewhere it joins
# the open one, like every other write.
OWN_TRANSACTION = {"batch_create_nodes"} if layout == "file" else set()

# ---------------------------------------------------------------- the states the reports name

attempt_no = [0]


def fresh_copy():
    attempt_no[0] += 1
    path = os.path.join(scratch, f"copy{attempt_no[0]}" + (".tovik" if layout == "file" else ""))
    if layout == "file":
        shutil.copyfile(SOURCE, path)
    else:
        shutil.copytree(SOURCE, path)
    return path


def remove(path):
    shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


def state_after(prepare):
    path = fresh_copy()
    db = open_db(path)
    prepare(db)
    seen = model(db)
    db.close()
    remove(path)
    return seen


BEFORE = state_after(lambda db: None)


def commit_all(db):
    write_everything(db, begin_written(db)[1])
    db.commit()


AFTER_COMMIT = state_after(commit_all) if calls == "ends" else None
AFTER_BATCH = state_after(lambda db: writes()["batch_create_nodes"](db)()) if OWN_TRANSACTION and calls == "writes" else None


# ---------------------------------------------------------------- one attempt

def refuses_writes(db, expected):
    """The handle holds part of a transaction: it refuses the next one with the report's text."""
    try:
        db.begin()
    except RuntimeError as e:
        return matches(str(e).removeprefix("Failed to begin transaction: "), expected)
    db.rollback()
    return False


def takes_transactions(db):
    try:
        db.begin()
    except RuntimeError:
        return False
    db.rollback()
    return not db.has_transaction()


def attempt(name, k, mode):
    """Runs the call `name` with allocation k failing; returns (what it reported, whether
    allocation k was reached)."""
    what = f"{layout}, {name}, allocation {k} {'from then on' if mode else 'once'}"
    path = fresh_copy()
    db = open_db(path)
    txid = None
    if name in ("commit", "rollback"):
        txid, w = begin_written(db)
        write_everything(db, w)
        call = db.commit if name == "commit" else db.rollback
    elif name == "begin":
        call = db.begin
    else:
        if name not in OWN_TRANSACTION:
            txid = begin_written(db)[0]
        call = writes()[name](db)

    check(lib.failing_alloc_arm(MODULE, k, mode) > 0, "the module's code was not found")
    raised = None
    try:
        call()
    except BaseException as e:  # noqa: BLE001 - any exception is the call's report
        raised = e
    fired = lib.failing_alloc_disarm() > 0

    # What the call said, and what the transaction must have become for that: its writes and all
    # (AFTER) or nothing of it (BEFORE) in the files, the handle showing the same, unless its
    # memory holds part of it, when it refuses writes until reopened.
    if raised is None:
        outcome = "ok"
    elif type(raised) is MemoryError:
        outcome = "MemoryError"
    elif type(raised) is RuntimeError and matches(str(raised), report(COMMITTED, txid)):
        outcome = "committed"
    elif type(raised) is RuntimeError and matches(str(raised), report(TAKEN_BACK, txid)):
        outcome = "taken back in part"
    else:
        raise Mismatch(f"{what}: raised {type(raised).__name__}: {raised}")
    ends = name in ("commit", "rollback") or name in OWN_TRANSACTION or outcome != "ok"
    check(db.has_transaction() != ends, f"{what}: {outcome}, has_transaction() {db.has_transaction()}")
    if name == "commit":
        durable = AFTER_COMMIT if outcome in ("ok", "committed") else BEFORE
    elif name in OWN_TRANSACTION and outcome == "ok":
        durable = AFTER_BATCH
    else:
        durable = BEFORE
    if outcome in ("committed", "taken back in part"):
        check(outcome != "committed" or name == "commit", f"{what}: committed")
        check(outcome == "committed" or layout == "file", f"{what}: a directory took nothing back")
        check(refuses_writes(db, report(COMMITTED if outcome == "committed" else TAKEN_BACK, txid)),
              f"{what}: {outcome}, and the handle takes writes")
    else:
        if db.has_transaction():
            db.rollback()
        seen = model(db)
        shown = "nothing of it" if seen == BEFORE else "all of it" if seen in (AFTER_COMMIT, AFTER_BATCH) else "a part"
        check(seen == durable, f"{what}: {outcome}, and the handle shows {shown}")
        check(takes_transactions(db), f"{what}: {outcome}, and the handle refuses a transaction")
    db.close()
    db = open_db(path)
    check(model(db) == durable, f"{what}: {outcome}, and the reopened database shows otherwise")
    db.close()
    remove(path)
    return outcome, fired


# ---------------------------------------------------------------- calls that commit on their own

# The import's document: names the target holds and new ones, nodes with and without keys (one
# whose key the target holds: skipped, its edges attached to the node there), values of every
# kind, a vector value of a new key, edges by name and by number, and an edge to a node the
# document lacks. Its last node is skipped and its last edge dropped, so that nothing is left to
# write once the import has read past its last write.
IMPORT_BATCH = 2
IMPORT_NODES = [
    {"id": 11, "key": "i0", "props": {"P": {"type": "string", "value": "imported " * 5},
                                     "Q": {"type": "int", "value": 1}}},
    {"id": 12, "key": "a1", "props": {"Q": {"type": "int", "value": 9}}},
    {"id": 13, "props": {"IV": {"type": "vector", "value": [1.0, 2.0, 3.0]}}},
    {"id": 14, "key": "i1-ключ", "props": {"P": {"type": "string", "value": "x" * 300}}},
    {"id": 15, "key": "i2", "props": {"IV": {"type": "vector", "value": [4.0, 5.0, 6.0]},
                                     "Q": {"type": "float", "value": 0.25}}},
    {"id": 16, "key": "b0", "props": {}},
]
IMPORT_EDGES = [
    {"src": 11, "dst": 13, "etype": 2, "etype_name": "IE", "props": {}},
    {"src": 12, "dst": 14, "etype": 1, "etype_name": "E", "props": {}},
    {"src": 14, "dst": 15, "etype": 2, "etype_name": "IE", "props": {}},
    {"src": 15, "dst": 11, "etype": 7, "props": {}},
    {"src": 16, "dst": 11, "etype": 1, "etype_name": "E", "props": {}},
    {"src": 13, "dst": 99, "etype": 1, "etype_name": "E", "props": {}},
]
HELD_KEYS = {f"a{i}" for i in range(4)} | {"b0", "b1"}


def import_document(nodes, edges):
    """The document's text with these nodes and edges."""
    return json.dumps({
        "version": 1, "exported_at": "0",
        "schema": {"labels": {"1": "IL"}, "etypes": {"1": "E", "2": "IE"}, "prop_keys": {"1": "P", "2": "Q", "3": "IV"}},
        "nodes": nodes, "edges": edges, "stats": {"node_count": len(nodes), "edge_count": len(edges)},
    })


def import_batches():
    """The documents whose whole import leaves what each of the import's transactions leaves once
    committed, in order (the names first), and the import's counts."""
    ends = [(0, 0)]  # nodes and edges read when each transaction is committed
    created = 0
    for i, n in enumerate(IMPORT_NODES):
        if n.get("key") is None or n["key"] not in HELD_KEYS:
            created += 1
            if created % IMPORT_BATCH == 0:
                ends.append((i + 1, 0))
    if created % IMPORT_BATCH:
        ends.append((len(IMPORT_NODES), 0))
    ids = {n["id"] for n in IMPORT_NODES}
    added = 0
    for j, e in enumerate(IMPORT_EDGES):
        if e["src"] in ids and e["dst"] in ids:
            added += 1
            if added % IMPORT_BATCH == 0:
                ends.append((len(IMPORT_NODES), j + 1))
    if added % IMPORT_BATCH:
        ends.append((len(IMPORT_NODES), len(IMPORT_EDGES)))
    counts = [created, added, len(IMPORT_NODES) - created]
    return [import_document(IMPORT_NODES[:i], IMPORT_EDGES[:j]) for i, j in ends], counts


IMPORT_PATH = os.path.join(scratch, "import.json")


def import_call(db):
    return functools.partial(db.import_from_json, IMPORT_PATH, tovik.ImportOptions(batch_size=IMPORT_BATCH))


def after_import(text):
    """What the database holds once a document of this text is imported."""
    path = os.path.join(scratch, "partial.json")
    with open(path, "w") as f:
        f.write(text)
    seen = state_after(lambda db: db.import_from_json(path, tovik.ImportOptions(batch_size=IMPORT_BATCH)))
    os.remove(path)
    return seen


FOLDS = ["checkpoint", "background_checkpoint", "optimize", "vacuum"] if layout == "file" else ["optimize"]
# A directory's optimise also where wal/ or snapshots/ was renamed away under the handle: it makes
# the folder anew and folds everything the handle holds into it.
MOVED = {} if layout == "file" else {f"optimize, {folder}/ renamed away": folder for folder in ("snapshots", "wal")}
FOLD_FAILED = "Failed to {}: IO error: Cannot allocate memory (os error 12)"


def fold_name(name):
    """The member a fold of the sweep calls."""
    return "optimize" if name in MOVED else name


def fold_mark(db, path, name, in_log=False):
    """What tells whether a fold was made: a new snapshot generation and the log emptied (unless a
    commit came since), or, for vacuum, the file's length."""
    s = db.stats()
    return [s.snapshot_gen, in_log or s.wal_bytes == 0, os.path.getsize(path) if name == "vacuum" else 0]


def fold_marks(name):
    """What a database shows before the fold and after it."""
    path = fresh_copy()
    db = open_db(path)
    if name == "vacuum":
        db.checkpoint()  # the log empty, so that vacuum shrinks it
        db.close()
        db = open_db(path)
    before = fold_mark(db, path, name)
    getattr(db, name)()
    db.close()
    db = open_db(path)
    after = fold_mark(db, path, name)
    db.close()
    remove(path)
    assert before != after, (name, before, after)
    return before, after


def commit_later(db):
    db.begin()
    db.create_node("later")
    db.commit()


if calls == "own":
    BATCH_DOCS, IMPORT_COUNTS = import_batches()
    AFTER_IMPORT_BATCH = [after_import(text) for text in BATCH_DOCS]
    with open(IMPORT_PATH, "w") as f:
        f.write(import_document(IMPORT_NODES, IMPORT_EDGES))
    # The names alone change nothing a reader sees of the graph; the import changes it.
    assert AFTER_IMPORT_BATCH[0] == BEFORE and AFTER_IMPORT_BATCH[-1] != BEFORE
    FOLD_MARKS = {name: fold_marks(name) for name in FOLDS}
    FOLD_MARKS.update({name: FOLD_MARKS["optimize"] for name in MOVED})
    AFTER_LATER = state_after(commit_later)


def attempt_own(name, k, mode):
    """Runs the import or a fold with allocation k failing; returns (what it reported, whether
    allocation k was reached).

    The import: its result means all of it is in the files; the "committed" report of transaction
    N means every batch up to N's (the names' first) and none after; any other error, a
    MemoryError included, means the batches before the failed one, not all of them (an import
    that committed its last batch says so), and the handle shows what the files hold and takes
    transactions. A fold: it returns, or it raises MemoryError or its "Cannot allocate memory"
    error and changed nothing (the handle shows no fold and takes transactions, unless a folder is
    moved), and the same fold tried again then goes through. Either way
    the graph reads the same, the handle takes the next commit, and a reopen shows one fold made
    and that commit."""
    what = f"{layout}, {name}, allocation {k} {'from then on' if mode else 'once'}"
    path = fresh_copy()
    db = open_db(path)
    if name == "vacuum":
        db.checkpoint()
        db.close()
        db = open_db(path)
    # The id the import's first transaction (its names) gets.
    first_txid = db.begin() + 1
    db.rollback()
    if name in MOVED:
        at = os.path.join(path, MOVED[name])
        os.rename(at, at + ".away")
    call = import_call(db) if name == "import_from_json" else getattr(db, fold_name(name))

    check(lib.failing_alloc_arm(MODULE, k, mode) > 0, "the module's code was not found")
    raised = result = None
    try:
        result = call()
    except BaseException as e:  # noqa: BLE001 - any exception is the call's report
        raised = e
    fired = lib.failing_alloc_disarm() > 0

    named = None  # the transaction a report names
    if raised is None:
        outcome = "ok"
    elif type(raised) is MemoryError:
        outcome = "MemoryError"
    elif name == "import_from_json" and type(raised) is RuntimeError and matches(str(raised), report(COMMITTED, None)):
        outcome = "committed"
        named = int(re.search(r"\d+", str(raised)).group())
    elif (name == "import_from_json" and layout == "file" and type(raised) is RuntimeError
          and matches(str(raised), report(TAKEN_BACK, None))):
        outcome = "taken back in part"
        named = int(re.search(r"\d+", str(raised)).group())
    elif (name != "import_from_json" and type(raised) is RuntimeError
          and str(raised) == FOLD_FAILED.format(fold_name(name).replace("_", " "))):
        outcome = "refused"
    else:
        raise Mismatch(f"{what}: raised {type(raised).__name__}: {raised}")
    check(not db.has_transaction(), f"{what}: {outcome}, a transaction stays open")
    # A background checkpoint reports memory running out as its error, and as MemoryError only when
    # memory stays too short to make that error's text.
    check(name != "background_checkpoint" or outcome != "MemoryError" or mode == FROM_THEN_ON,
          f"{what}: raised MemoryError")

    if name == "import_from_json":
        if outcome == "ok":
            check([result.node_count, result.edge_count, result.skipped] == IMPORT_COUNTS,
                  f"{what}: returned {result}")
            durable = AFTER_IMPORT_BATCH[-1]
        elif outcome in ("committed", "taken back in part"):
            # Its batch (the names' first), and those before it, or only those before it.
            batch = named - first_txid
            check(0 <= batch < len(AFTER_IMPORT_BATCH), f"{what}: {outcome}, transaction {named}")
            durable = AFTER_IMPORT_BATCH[batch if outcome == "committed" else max(batch - 1, 0)]
            check(refuses_writes(db, report(COMMITTED if outcome == "committed" else TAKEN_BACK, named)),
                  f"{what}: {outcome}, and the handle takes writes")
        else:
            durable = model(db)
            check(durable in AFTER_IMPORT_BATCH, f"{what}: {outcome}, and the handle shows part of a batch")
            check(durable != AFTER_IMPORT_BATCH[-1],
                  f"{what}: {outcome}, and the handle shows the whole import ({len(AFTER_IMPORT_BATCH) - 1} batches "
                  "after the names)")
            check(takes_transactions(db), f"{what}: {outcome}, and the handle refuses a transaction")
        db.close()
        db = open_db(path)
        check(model(db) == durable, f"{what}: {outcome}, and the reopened database shows otherwise")
    else:
        check(model(db) == BEFORE, f"{what}: {outcome}, and the handle reads otherwise")
        before, after = FOLD_MARKS[name]
        if outcome != "ok":
            check(fold_mark(db, path, name) == before, f"{what}: {outcome}, and the handle shows a fold")
            # With a folder moved the handle refuses them until an optimise goes through (once it
            # noticed: a failure before its look did not).
            check(name in MOVED or takes_transactions(db), f"{what}: {outcome}, and the handle refuses a transaction")
            # Nor is the folder it made in place of the moved one left (the old one could not be put
            # back under its name with `mv`).
            check(name not in MOVED or not os.path.lexists(at), f"{what}: {outcome}, and the folder it made is left")
            try:
                call()
            except BaseException as e:  # noqa: BLE001 - the same fold again must go through
                raise Mismatch(f"{what}: {outcome}, then the fold again raised {type(e).__name__}: {e}") from e
            check(model(db) == BEFORE, f"{what}: {outcome}, and after the fold again the handle reads otherwise")
        commit_later(db)
        db.close()
        db = open_db(path)
        check(model(db) == AFTER_LATER, f"{what}: {outcome}, and the reopened database reads otherwise")
        mark = fold_mark(db, path, name, in_log=True)
        expected = after[:1] + [True] + after[2:]
        shown = "one fold made" if mark == expected else "no fold" if mark[0] == before[0] else f"{mark}"
        check(mark == expected, f"{what}: {outcome}, and the reopen shows {shown}")
    db.close()
    remove(path)
    return outcome, fired


met = {}
if calls == "writes":
    names = list(writes())
elif calls == "ends":
    names = ["commit", "rollback", "begin"]
else:
    names = ["import_from_json"] + FOLDS + list(MOVED)
for name in names:
    for mode in (ONCE, FROM_THEN_ON):
        outcomes = set()
        for k in range(1, 5000):
            outcome, fired = (attempt_own if calls == "own" else attempt)(name, k, mode)
            outcomes.add(outcome)
            if not fired:
                break
        else:
            raise Mismatch(f"{layout}, {name}: the call never got through")
        met[f"{name} {'from then on' if mode else 'once'}"] = sorted(outcomes)
print(json.dumps(met))
