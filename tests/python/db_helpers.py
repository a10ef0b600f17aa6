"""Shared fixtures and small helpers of the Database tests.

Most suites run on every layout: a single file ("file"), a directory ("dir") and a directory with
MVCC ("mvcc"). What the layouts do differently is written down once, with its reason, in
tests/layout_differences.json; a test asks the tables read from it where the layouts part rather
than naming a layout.
"""

import fcntl
import json
import os
import shutil
import sys
import tempfile

import pytest

import tovik

LAYOUTS = ("file", "dir", "mvcc")
DIRECTORIES = ("dir", "mvcc")

NO_TX = "No active transaction"


# ---------------------------------------------------------------- opening a layout

def layout_path(tmp_path, layout, name="graph"):
    """Where a database of the layout lives: `name`.tovik, or the directory `name` (created)."""
    if layout == "file":
        return str(tmp_path / (name + ".tovik"))
    path = tmp_path / name
    path.mkdir(exist_ok=True)
    return str(path)


def open_at(path, layout, **options):
    """Opens (or reopens) the database at `path` as the layout does: MVCC on for "mvcc"."""
    if layout == "mvcc":
        options.setdefault("mvcc", True)
    return tovik.Database(path, tovik.OpenOptions(**options) if options else None)


def open_layout(tmp_path, layout, name="graph", **options):
    return open_at(layout_path(tmp_path, layout, name), layout, **options)


def fold(db):
    """Folds the delta into a new snapshot: the file's checkpoint, the directory's optimise."""
    if os.path.isdir(db.path):
        db.optimize()
    else:
        db.checkpoint()


@pytest.fixture
def scratch(tmp_path):
    """A folder for tests of many databases or copies, in memory where the machine has a file
    system there: they test nothing of durability, and syncs on a shared disk take long."""
    if os.access("/dev/shm", os.W_OK | os.X_OK):
        folder = tempfile.mkdtemp(prefix="tovik-test-", dir="/dev/shm")
        yield folder
        shutil.rmtree(folder, ignore_errors=True)
    else:
        yield str(tmp_path)


@pytest.fixture(params=LAYOUTS)
def layout(request):
    return request.param


@pytest.fixture
def ldb_path(tmp_path, layout):
    return layout_path(tmp_path, layout)


@pytest.fixture
def ldb(ldb_path, layout):
    """An open, empty database of the layout."""
    d = open_at(ldb_path, layout)
    yield d
    d.close()


@pytest.fixture
def ltx(ldb):
    """The same inside an open read-write transaction."""
    ldb.begin()
    return ldb


# ---------------------------------------------------------------- another process's lock

def opens_of(pid, path):
    """How many descriptors of process `pid` are open on the file at `path` (0 when it is gone)."""
    try:
        want = os.stat(path)
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return 0
    count = 0
    for fd in fds:
        try:
            st = os.stat("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        count += (st.st_dev, st.st_ino) == (want.st_dev, want.st_ino)
    return count


def holds_lock_on(pid, path):
    """Whether process `pid` holds a lock on the file at `path` (/proc/locks)."""
    ino = os.stat(path).st_ino
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if "->" not in fields and str(pid) in fields and fields[-3].endswith(":%d" % ino):
                return True
    return False


def waits_for_directory_lock(pid, directory):
    """Whether process `pid` waits for the lock of the database directory: it has `lock.gdl` open,
    which an open does once it has looked at the directory, right before it asks for the lock, and
    holds no lock on it. The wait asks for the lock again and again without waiting in the kernel,
    so no waiting request of its own shows in /proc/locks."""
    lock = os.path.join(directory, "lock.gdl")
    return opens_of(pid, lock) > 0 and not holds_lock_on(pid, lock)


class HeldTurn:
    """The turn at `target`'s name, held here as a copy holds it: its file made (mode 0600) and
    locked; `release` ends it as a copy does, removing the file while it still holds it."""

    def __init__(self, target):
        self.path = target + ".turn"
        self.fd = os.open(self.path, os.O_RDONLY | os.O_CREAT | os.O_EXCL, 0o600)
        fcntl.flock(self.fd, fcntl.LOCK_EX)

    def release(self):
        if self.fd is None:
            return
        os.unlink(self.path)
        fcntl.flock(self.fd, fcntl.LOCK_UN)
        os.close(self.fd)
        self.fd = None


# ---------------------------------------------------------------- what the layouts do differently

# The one registry of layout differences, shared with the C++ differential test: each entry says
# what the difference is on each layout, the reads it concerns and its reason.
REGISTRY_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "layout_differences.json")


def _load_registry():
    with open(REGISTRY_PATH, encoding="utf-8") as f:
        registry = json.load(f)
    assert tuple(registry["layouts"]) == LAYOUTS, registry["layouts"]
    entries = {}
    for entry in registry["differences"]:
        assert entry["id"] not in entries, entry["id"]
        assert set(entry["values"]) == set(LAYOUTS), entry["id"]
        assert entry["cause"] in ("format", "rule") and entry["reads"] and entry["reason"], entry["id"]
        entries[entry["id"]] = entry
    return entries


DIFFERENCES = _load_registry()


def difference(difference_id):
    """The registry's values of a difference, layout -> value."""
    return dict(DIFFERENCES[difference_id]["values"])


SEES_OWN_WRITES = difference("sees_own_writes")
SLOT_REFUSALS_BARE = difference("slot_refusals_bare")
BATCH_OWN_TRANSACTION = difference("batch_own_transaction")
HAS_WAL_RING = difference("has_wal_ring")
FOLDS_BESIDE_A_TRANSACTION = difference("folds_beside_a_transaction")
OPTIMIZE_READS_OPTIONS = difference("optimize_reads_options")
CHECKS_THE_GRAPH = difference("checks_the_graph")
CHECK_EMPTY_WARNING = difference("check_empty_warning")
SORTED_NEIGHBOURS = difference("sorted_neighbours")
EDGE_PROP_NEEDS_EDGE = difference("edge_prop_needs_edge")
DEFINITIONS_AT_ONCE = difference("definitions_at_once")
HIDES_EDGES_INTO_DELETED_NODES = difference("hides_edges_into_deleted_nodes")


def layouts_where(table):
    """The layouts for which a table of differences says True: where a test of that behaviour runs."""
    return [layout for layout in LAYOUTS if table[layout]]


def no_transaction(layout, prefix):
    """The text of a write, commit or rollback refused for want of a transaction."""
    return NO_TX if SLOT_REFUSALS_BARE[layout] else prefix + NO_TX


def already_active(layout):
    """The text of a begin refused beside an open transaction."""
    if SLOT_REFUSALS_BARE[layout]:
        return "Transaction already active"
    return "Failed to begin transaction: Transaction already in progress"


def seen(layout, written, before):
    """What the writer reads of a write it has not committed: the written value where it sees its
    own writes, else the value before."""
    return written if SEES_OWN_WRITES[layout] else before


def settle(db, layout):
    """Makes the open transaction's writes readable: nothing on a single file, where they already
    are; commit and begin again on a directory."""
    if not SEES_OWN_WRITES[layout]:
        db.commit()
        db.begin()


def layout_of(db):
    """The layout of an open database, as its public members tell it."""
    if not os.path.isdir(db.path):
        return "file"
    return "dir" if db.stats().mvcc_stats is None else "mvcc"


def batch(db, nodes):
    """batch_create_nodes as a committed transaction of its own on every layout."""
    if BATCH_OWN_TRANSACTION[layout_of(db)]:
        return db.batch_create_nodes(nodes)
    db.begin()
    ids = db.batch_create_nodes(nodes)
    db.commit()
    return ids


# ---------------------------------------------------------------- the single-file database

@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "graph.tovik")


@pytest.fixture
def db(db_path):
    d = tovik.Database(db_path)
    yield d
    d.close()


# ---------------------------------------------------------------- values and state

def pv(value):
    """A PropValue for a plain Python value (bool before int: bool is an int)."""
    if value is None:
        return tovik.PropValue.null()
    if isinstance(value, bool):
        return tovik.PropValue.bool(value)
    if isinstance(value, int):
        return tovik.PropValue.int(value)
    if isinstance(value, float):
        return tovik.PropValue.float(value)
    if isinstance(value, str):
        return tovik.PropValue.string(value)
    return tovik.PropValue.vector(list(value))


def plain(prop):
    """A PropValue (or None) as a comparable (type, value) pair."""
    if prop is None:
        return None
    return (prop.prop_type, prop.value())


def props_dict(props):
    """A NodeProp list (or None) as a dict key id -> (type, value)."""
    if props is None:
        return None
    return {p.key_id: plain(p.value) for p in props}


def graph_state(db, probe_ids=(), prop_keys=(1, 2, 3), label_ids=(1, 2, 3), vector_keys=(1, 2)):
    """Everything a reader can see of the graph, for "exactly as before" comparisons.

    `probe_ids` adds ids that may not be listed (deleted or never created) so that stray
    properties, labels or vectors recorded on them show up too.
    """
    nodes = sorted(db.list_nodes())
    ids = sorted(set(nodes) | set(probe_ids))
    edges = sorted((e.src, e.etype, e.dst) for e in db.list_edges())
    per_node = {}
    for n in ids:
        per_node[n] = (
            db.node_exists(n),
            db.get_node_key(n),
            props_dict(db.get_node_props(n)),
            tuple(plain(db.get_node_prop(n, k)) for k in prop_keys),
            tuple(db.get_node_labels(n)),
            tuple(db.node_has_label(n, l) for l in label_ids),
            tuple((tuple(db.get_node_vector(n, k) or ()), db.has_node_vector(n, k)) for k in vector_keys),
            tuple((e.etype, e.node_id) for e in db.get_out_edges(n)),
            tuple((e.etype, e.node_id) for e in db.get_in_edges(n)),
        )
    per_edge = {
        e: (props_dict(db.get_edge_props(*e)), tuple(plain(db.get_edge_prop(*e, k)) for k in prop_keys))
        for e in edges
    }
    return {
        "nodes": nodes,
        "count_nodes": db.count_nodes(),
        "edges": edges,
        "count_edges": db.count_edges(),
        "per_node": per_node,
        "per_edge": per_edge,
    }


# ---------------------------------------------------------------- one graph read every way

VEC = 7  # the property key of build_graph's node vectors


def build_graph(db):
    """A small graph exercising every kind of write; committed. Returns the node ids."""
    knows = db.get_or_create_etype("knows")
    likes = db.get_or_create_etype("likes")
    name = db.get_or_create_propkey("name")
    # Defined in a transaction of its own: a directory's definition reaches the dictionary only at
    # commit, so a get-or-create of the same name inside that transaction would draw a second id.
    db.begin()
    person = db.define_label("Person")
    db.commit()
    db.begin()
    a = db.create_node("user:a")
    b = db.create_node("user:b")
    c = db.create_node("item:c")
    gone = db.create_node("gone")
    db.add_edge(a, knows, b)
    db.add_edge(b, knows, a)
    db.add_edge_by_name(a, "likes", c)
    db.add_edge(b, likes, c)
    db.set_node_prop(a, name, pv("Ann"))
    db.set_node_prop_by_name(b, "age", pv(41))
    db.set_node_prop(c, 3, pv(2.5))
    db.set_edge_prop(a, knows, b, 1, pv(True))
    db.set_edge_prop_by_name(b, likes, c, "weight", pv([1.0, 2.0]))
    db.add_node_label(a, person)
    db.add_node_label_by_name(b, "Person")
    db.add_node_label_by_name(c, "Item")
    db.set_node_vector(a, VEC, [3.0, 4.0])
    db.set_node_vector(b, VEC, [0.0, 2.0])
    db.commit()
    batch(db, [("batch:1", [(name, pv("one"))]), ("batch:2", [])])
    db.begin()
    db.delete_node(gone)
    db.delete_edge(b, likes, c)
    db.delete_node_prop(c, 3)
    db.delete_edge_prop(a, knows, b, 1)
    db.remove_node_label(c, db.get_label_id("Item"))
    db.delete_node_vector(b, VEC)
    db.commit()
    return a, b, c, gone


def node_props(db, n):
    """The node's properties but the vectors, which a snapshot keeps as vector-valued properties."""
    props = props_dict(db.get_node_props(n))
    return None if props is None else {k: v for k, v in props.items() if v[0] != "vector"}


def every_read(db, probe=()):
    """Everything the read methods show, in a form where only defined orders matter."""
    nodes = db.list_nodes()
    ids = sorted(set(nodes) | set(probe))
    edges = sorted((e.src, e.etype, e.dst) for e in db.list_edges())
    per_node = {
        n: (
            db.node_exists(n),
            db.get_node_key(n),
            node_props(db, n),
            [plain(db.get_node_prop(n, k)) for k in (1, 2, 3, 4)],
            (db.get_node_prop_string(n, 1), db.get_node_prop_int(n, 2), db.get_node_prop_float(n, 3)),
            sorted(db.get_node_labels(n)),
            [db.node_has_label(n, l) for l in (1, 2, 3)],
            [(db.has_node_vector(n, k), db.get_node_vector(n, k)) for k in (1, VEC)],
            [(e.etype, e.node_id) for e in db.get_out_edges(n)],
            [(e.etype, e.node_id) for e in db.get_in_edges(n)],
            (db.get_out_degree(n), db.get_in_degree(n)),
            (db.traverse_out(n), db.traverse_in(n, 1), db.traverse_out_count(n), db.traverse_in_count(n)),
            (db.traverse_out_with_keys(n), db.traverse_in_with_keys(n, 2)),
        )
        for n in ids
    }
    per_edge = {
        e: (db.edge_exists(*e), props_dict(db.get_edge_props(*e)),
            [plain(db.get_edge_prop(*e, k)) for k in (1, 2, 3, 4)])
        for e in edges
    }
    names = [getter(i) for getter in (db.get_label_name, db.get_etype_name, db.get_propkey_name) for i in range(5)]
    names += [db.get_label_id("Person"), db.get_etype_id("likes"), db.get_propkey_id("weight"), db.get_label_id("x")]
    return {
        "nodes": sorted(nodes),
        "counts": (db.count_nodes(), db.count_edges(), db.count_edges_by_type(1), db.count_edges_by_type(9)),
        "edges": edges,
        "typed_edges": sorted((e.src, e.etype, e.dst) for e in db.list_edges(2)),
        "prefix": (sorted(db.list_nodes_with_prefix("user:")), db.count_nodes_with_prefix(""),
                   db.get_node_by_key("item:c"), db.get_node_by_key("nobody")),
        "per_node": per_node,
        "per_edge": per_edge,
        "names": names,
    }


def walks(db, a, b, c):
    """The traversal and path members, as plain values."""
    def path(p):
        return (p.found, p.path, [(e.src, e.etype, e.dst) for e in p.edges], p.total_weight)

    return (
        [(r.node_id, r.depth, r.edge_src, r.edge_type, r.edge_dst) for r in db.traverse(a, 3)],
        [(r.node_id, r.depth) for r in db.traverse(c, 2, None, 1, "both")],
        db.reachable_nodes(a, 2),
        path(db.find_path_bfs(a, c)),
        path(db.find_path_dijkstra(c, a, None, 5, "in")),
        path(db.find_path_bfs(c, a)),
        (db.has_path(a, c), db.has_path(c, a)),
        db.traverse_multi([a, b], [("out", 1), ("both", None)]),
        db.traverse_multi_count([a], [("in", None)]),
    )


# ---------------------------------------------------------------- calls in a child process

def start_child(args, env=None, **popen):
    """subprocess.Popen of `args` for a child that finish_child waits for: an interpreter child is
    set to print the Python stack of each of its threads when it is aborted."""
    import subprocess

    env = dict(os.environ if env is None else env, PYTHONFAULTHANDLER="1")
    return subprocess.Popen(args, env=env, **popen)


def _native_stacks(pid):
    import shutil
    import subprocess

    if shutil.which("gdb") is None:
        return "(no gdb to show the native stacks)"
    try:
        out = subprocess.run(["gdb", "-batch", "-nx", "-p", str(pid), "-ex", "thread apply all bt"],
                             capture_output=True, text=True, timeout=120)
        return out.stdout + out.stderr
    except (OSError, subprocess.SubprocessError) as e:
        return f"(gdb failed: {e})"


def finish_child(child, timeout, what="the child"):
    """Waits up to `timeout` seconds for `child` (made by start_child) to end and returns its
    (stdout, stderr) as communicate() does. A child still running then fails the test, and says
    first where it stands: its native stacks (through gdb, when installed), then the Python stack of
    each of its threads, which it prints itself when aborted."""
    import signal
    import subprocess

    try:
        return child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        pass
    native = _native_stacks(child.pid)
    try:
        import resource

        resource.prlimit(child.pid, resource.RLIMIT_CORE, (0, 0))  # no core file for the abort
    except (ImportError, AttributeError, OSError):
        pass
    child.send_signal(signal.SIGABRT)
    try:
        out, err = child.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
    pytest.fail(f"{what} did not end within {timeout} s; its stacks follow.\n--- native stacks\n{native}\n"
                f"--- standard error (Python stacks at the end)\n{err}\n--- standard output\n{out}", pytrace=False)


def run_watched(args, timeout, check=False, capture=True, **popen):
    """subprocess.run(args, timeout=timeout, check=check, capture_output=capture, text=True, ...)
    through start_child and finish_child: a child that overstays shows its stacks before it is
    killed."""
    import subprocess

    pipe = subprocess.PIPE if capture else None
    child = start_child(args, stdout=pipe, stderr=pipe, text=True, **popen)
    try:
        out, err = finish_child(child, timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    done = subprocess.CompletedProcess(args, child.returncode, out, err)
    if check:
        done.check_returncode()
    return done


_CHILD = r"""
import os, resource, subprocess, sys
# Bounded, so that a call which never ends fails here instead of filling the machine's memory.
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
sys.path.insert(0, sys.argv[1])
import tovik
from db_helpers import open_at
layout, path, workdir, remove = sys.argv[2:6]
os.chdir(workdir)
if remove == "1":
    os.rmdir(workdir)
db = open_at(path, layout)
calls = {CALLS}
for name, call in calls:
    try:
        call()
        print(name, "succeeded")
    except Exception as e:
        print(name, type(e).__name__, e)
"""


def run_in_child(layout, path, calls, workdir, remove_workdir=False):
    """Runs `calls` (the text of a list of (name, callable) pairs over `db`, the database at `path`
    opened as the layout opens it, `path`, `os` and `subprocess`) in a child process working in
    `workdir` (removed first when asked), its memory bounded; returns {name: "<exception type>
    <text>" or "succeeded"}."""
    import sys

    code = _CHILD.replace("{CALLS}", calls)
    out = run_watched([sys.executable, "-c", code, os.path.dirname(os.path.abspath(__file__)), layout, path,
                       str(workdir), "1" if remove_workdir else "0"], timeout=120)
    assert out.returncode == 0, out.stderr
    return dict(line.split(" ", 1) for line in out.stdout.splitlines())


def run_in_removed_directory(tmp_path, layout, path, calls):
    """run_in_child in a working directory that has been removed."""
    gone = tmp_path / "removed-cwd"
    gone.mkdir()
    return run_in_child(layout, path, calls, gone, remove_workdir=True)


# A call that waits for another process, in a child's main thread beside a ticker thread. The
# ticker ticks every 10 ms; once it has ticked 20 times while the main thread stood at the call
# (and, when WATCHED names a file, had it open), it reports "waiting": it runs on only while the
# call lets the interpreter go. The child then reports how the call ended and how often the
# ticker ticked meanwhile, and goes on with what comes after.
_WAITING_CHILD = r"""
import os, signal, sys, threading, time
# SIGINT must raise KeyboardInterrupt here, also when the tests run as a background job (`cmd &`),
# whose children start with SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, sys.argv[1])
import tovik
from db_helpers import open_at, opens_of
layout, path, watched = sys.argv[2:5]
{SETUP}
main = threading.main_thread().ident
ticks = 0

def tick():
    global ticks
    at_call = 0
    while True:
        time.sleep(0.01)
        ticks += 1
        frame = sys._current_frames().get(main)
        while frame is not None and frame.f_code.co_name != "<module>":
            frame = frame.f_back
        if frame is not None and frame.f_lineno == {CALL_LINE} and (not watched or opens_of(os.getpid(), watched)):
            at_call += 1
            if at_call == 20:
                print("waiting", flush=True)

threading.Thread(target=tick, daemon=True).start()
before = ticks
try:
    {CALL}  # the call
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
except Exception as e:
    outcome = "%s %s" % (type(e).__name__, e)
print(outcome, flush=True)
print(ticks - before, flush=True)
{AFTER}
"""


class ChildLines:
    """The lines a child writes to its standard output, each waited for at most `timeout` seconds;
    a child that writes none in time fails the test with its stacks (finish_child)."""

    def __init__(self, child, what, timeout=60):
        self.child, self.what, self.timeout, self.pending = child, what, timeout, b""

    def next(self):
        import select

        while b"\n" not in self.pending:
            ready = select.select([self.child.stdout], [], [], self.timeout)[0]
            chunk = os.read(self.child.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                out, err = finish_child(self.child, 1 if ready else 0.1, self.what)
                pytest.fail(f"{self.what} ended before its next line: {self.pending + out!r}\n{err.decode()}",
                            pytrace=False)
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line.decode()


def interrupt_waiting_call(layout, path, call, setup="db = open_at(path, layout)", after="", watched=""):
    """Runs the statement `call` in a child (_WAITING_CHILD, `setup` run before it and `after`
    behind it, over `db`, `path` and `layout`), sends the child SIGINT once it reports the call
    waiting, and returns (how the call ended, the ticks during it, the child, its ChildLines):
    the child runs on with `after`, its standard input a pipe for the caller to talk to it, and the
    caller finishes it (finish_child)."""
    import signal
    import subprocess

    code = _WAITING_CHILD.replace("{SETUP}", setup).replace("{CALL}", call).replace("{AFTER}", after)
    code = code.replace("{CALL_LINE}", str(next(i for i, line in enumerate(code.splitlines(), 1)
                                                 if line.endswith("# the call"))))
    child = start_child([sys.executable, "-c", code, os.path.dirname(os.path.abspath(__file__)), layout, path,
                         watched], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = ChildLines(child, "the waiting child")
    try:
        first = lines.next()
        assert first == "waiting", first
        os.kill(child.pid, signal.SIGINT)
        outcome = lines.next()
        ticks = int(lines.next())
    except BaseException:
        if child.poll() is None:
            child.kill()
        child.communicate()
        raise
    return outcome, ticks, child, lines


def preloaded_env(library, variable, **env):
    """The environment of a child with the library `library` that the test build makes beside the
    module preloaded, its path in the environment variable `variable` (and `env` added); skips
    where the tests were built without it."""
    import _tovik

    path = os.path.join(os.path.dirname(_tovik.__file__), library)
    if not os.path.exists(path):
        pytest.skip(f"{library} is built with the tests (TOVIK_BUILD_TESTS=ON)")
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), LD_PRELOAD=path, **{variable: path}, **env)


def run_preloaded_child(library, variable, child, *args, **env):
    """Runs the script `child` (beside this file) with `library` preloaded (preloaded_env) and
    returns its last line of output read as JSON."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), child)
    out = run_watched([sys.executable, script, *args], timeout=900, env=preloaded_env(library, variable, **env))
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_failing_alloc_child(child, *args):
    """run_preloaded_child with the failing allocator (failing_alloc.c, which the child reaches
    through failing_alloc.py), Python's own objects taken from malloc too."""
    return run_preloaded_child("libtovik_failing_alloc.so", "TOVIK_FAILING_ALLOC", child, *args, PYTHONMALLOC="malloc")


def run_copy_recorder_child(child, *args):
    """run_preloaded_child with the copy recorder (copy_recorder.c, which the child reaches through
    copy_recorder.py)."""
    return run_preloaded_child("libtovik_copy_recorder.so", "TOVIK_COPY_RECORDER", child, *args)
