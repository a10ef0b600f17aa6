"""Copies beside another process, thread or user.

A copy (create_backup, create_offline_backup, restore_backup) waits only for another copy onto its
own target name: in the turn of that name, a lock on the file "<target>.turn" beside it, which
only the copying user may open. While it waits the interpreter runs the process's other threads,
and Ctrl-C ends the wait with KeyboardInterrupt, nothing copied or changed. Nothing anyone else
holds on a folder (a reader's lock on it, a lock of another thread of the same process) holds up a
copy into it or out of it.
"""

import fcntl
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import pytest

import tovik

from db_helpers import LAYOUTS, ChildLines, HeldTurn, finish_child, layout_path, open_at, opens_of, start_child

HELPERS = os.path.dirname(os.path.abspath(__file__))
KINDS = ("online", "offline", "restore")

# A copy of `kind` from `source` onto `target` (with overwrite unless argv[6] says "keep"), in the
# main thread, with other threads beside it: a ticker, and one that answers the parent's commands
# on standard input ("ticks": how often the ticker ticked; "close", "optimize", "commit": that call
# on the Database an online copy is made of, in a thread of its own, printed with its outcome).
# Prints "ready" before the copy and its outcome after.
COPIER = r"""
import os, signal, sys, threading, time
# SIGINT must raise KeyboardInterrupt here, even where the tests run as a background job, which
# starts the interpreter with SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, sys.argv[1])
import tovik
from tovik import BackupOptions, OfflineBackupOptions, RestoreOptions
from db_helpers import open_at
kind, layout, source, target, replace = sys.argv[2:7]
overwrite = replace != "keep"
db = open_at(source, layout) if kind == "online" else None
ticks = 0

def say(*words):
    # One write per line: print writes its words and the line's end apart, and another thread's
    # line may come between them.
    sys.stdout.write(" ".join(str(w) for w in words) + "\n")
    sys.stdout.flush()

def ticker():
    global ticks
    while True:
        time.sleep(0.01)
        ticks += 1

def call(word):
    try:
        if word == "commit":
            db.begin()
            db.create_node("during")
            db.commit()
        else:
            getattr(db, word)()
        say(word, "ok")
    except Exception as e:
        say(word, type(e).__name__, e)

def commands():
    # Each call in a thread of its own (not a daemon: the process ends once it has run what it was
    # asked), so that this one answers on while a call waits.
    for line in sys.stdin:
        word = line.strip()
        if word == "ticks":
            say("ticks", ticks)
        elif word:
            threading.Thread(target=call, args=(word,), daemon=False).start()

threading.Thread(target=ticker, daemon=True).start()
threading.Thread(target=commands, daemon=True).start()
say("ready")
try:
    if kind == "online":
        tovik.create_backup(db, target, BackupOptions(overwrite=overwrite, checkpoint=False))
    elif kind == "offline":
        tovik.create_offline_backup(source, target, OfflineBackupOptions(overwrite=overwrite))
    else:
        tovik.restore_backup(source, target, RestoreOptions(overwrite=overwrite))
    outcome = "copied"
except KeyboardInterrupt:
    outcome = "interrupted"
except Exception as e:
    outcome = "%s %s" % (type(e).__name__, e)
say("outcome", outcome)
"""


def commit_keys(path, layout, *keys):
    """Commits a node of each key to the database of the layout at `path` (a directory made first
    where there is none)."""
    if layout != "file":
        os.makedirs(path, exist_ok=True)
    with open_at(path, layout) as db:
        for key in keys:
            db.begin()
            db.create_node(key)
            db.commit()


def node_keys(path, layout):
    with open_at(path, layout, read_only=True) as db:
        return sorted(db.get_node_key(n) for n in db.list_nodes())


def sources(tmp_path, layout):
    """A database of the layout holding "new" and a backup of it, by kind of copy: what the copy
    reads (the database, or the backup for a restore)."""
    db_path = layout_path(tmp_path, layout, "source")
    commit_keys(db_path, layout, "new")
    backup = str(tmp_path / ("backup.tovik" if layout == "file" else "backup"))
    with open_at(db_path, layout) as db:
        tovik.create_backup(db, backup)
    return {"online": db_path, "offline": db_path, "restore": backup}


def target_of(tmp_path, layout):
    return str(tmp_path / ("t.tovik" if layout == "file" else "t"))


def leftovers(target):
    folder, name = os.path.split(target)
    return sorted(n for n in os.listdir(folder) if n.startswith(name + ".tmp.") or n.startswith(name + ".old."))


class Copier:
    """A COPIER child and the lines it printed (ChildLines, read unbuffered, so that a wait for the
    next line never misses one already read)."""

    def __init__(self, kind, layout, source, target, replace="overwrite"):
        # Started with SIGINT ignored, as by a shell running the tests as a background job: the
        # child must stop on it all the same.
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            self.child = start_child([sys.executable, "-c", COPIER, HELPERS, kind, layout, source, target, replace],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     bufsize=0)
        finally:
            signal.signal(signal.SIGINT, previous)
        self.out = ChildLines(self.child, "the copier", timeout=120)
        self.lines = []
        assert self.line() == "ready"

    def line(self):
        self.lines.append(self.out.next())
        return self.lines[-1]

    def ask(self, command):
        self.child.stdin.write((command + "\n").encode())

    def wait_until(self, test, what):
        deadline = time.monotonic() + 120
        while not test():
            assert self.child.poll() is None, "the copier ended before %s: %s" % (what, self.lines)
            assert time.monotonic() < deadline, "the copier never came to " + what
            time.sleep(0.005)

    def wait_for(self, turn):
        """Until the copier waits for the HeldTurn `turn`: it has the turn file open."""
        self.wait_until(lambda: opens_of(self.child.pid, turn.path) > 0, "its turn")

    def ticks(self):
        self.ask("ticks")
        while True:
            word, _, count = self.line().partition(" ")
            if word == "ticks":
                return int(count)

    def keeps_ticking(self):
        """The copier's other threads run: its ticker ticks on and it answers."""
        first = self.ticks()
        deadline = time.monotonic() + 120
        while self.ticks() < first + 10:
            assert time.monotonic() < deadline, "the copier's ticker stopped"
            time.sleep(0.02)

    def finish(self):
        """What the child printed, by first word, once it has ended (its standard input closed)."""
        out, err = finish_child(self.child, 120, "the copier")
        assert self.child.returncode == 0, (out + err).decode()
        self.lines += (self.out.pending + out).decode().split("\n")
        return dict(line.partition(" ")[::2] for line in self.lines if line)


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc to see the copier wait")
@pytest.mark.parametrize("end", ["Ctrl-C, target there", "Ctrl-C, no target", "turn over"])
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("kind", KINDS)
def test_a_copy_waits_for_the_turn_at_its_name_letting_threads_run_and_stopping_on_ctrl_c(tmp_path, kind, layout,
                                                                                          end):
    # Another process holds the turn at the target's name, as a copy onto that name does while it
    # puts its copy in place. The copier waits for it (with the target there, before it copies;
    # without, once its copy is made), and meanwhile its other threads run. Ctrl-C ends the wait
    # with KeyboardInterrupt: the target is as it was, nothing of the copy is left, and the turn
    # file, which it never held, is left alone. Once the turn is over, the copy is made.
    copied_from = sources(tmp_path, layout)[kind]
    target = target_of(tmp_path, layout)
    if end != "Ctrl-C, no target":
        commit_keys(target, layout, "old")
    before = sorted(os.listdir(tmp_path))
    turn = HeldTurn(target)
    try:
        copier = Copier(kind, layout, copied_from, target)
        copier.wait_for(turn)
        copier.keeps_ticking()
        if end == "turn over":
            turn.release()
        else:
            copier.child.send_signal(signal.SIGINT)
        outcome = copier.finish()["outcome"]
    finally:
        turn.release()
    assert leftovers(target) == []
    assert not os.path.exists(turn.path)
    if end == "turn over":
        assert outcome == "copied"
        assert node_keys(target, layout) == ["new"]
        return
    assert outcome == "interrupted"
    assert sorted(os.listdir(tmp_path)) == before
    if end == "Ctrl-C, target there":
        assert node_keys(target, layout) == ["old"]


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc to see the copier wait")
@pytest.mark.parametrize("call", ["commit", "close", "optimize"])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_database_being_backed_up_takes_calls_of_other_threads_while_the_backup_waits(tmp_path, layout, call):
    # An online backup holds its Database (shared) while it waits for its turn, with the
    # interpreter let go: another thread's commit on it goes on meanwhile (on a single file the
    # copy is made by then, and waits holding none of the engine's locks), and its close() or
    # optimize(), which need the Database to themselves, wait for the backup, then run. Nothing
    # deadlocks or stops.
    source = sources(tmp_path, layout)["online"]
    target = target_of(tmp_path, layout)
    turn = HeldTurn(target)
    try:
        copier = Copier("online", layout, source, target)
        copier.wait_for(turn)
        copier.ask(call)
        if call == "commit":
            assert copier.line() == "commit ok"
        copier.keeps_ticking()
        turn.release()
        report = copier.finish()
    finally:
        turn.release()
    assert report["outcome"] == "copied"
    assert report[call] == "ok"
    # The backup is the database as it was when it was copied.
    assert node_keys(target, layout) == ["new"]
    assert leftovers(target) == []


# The texts a copy without overwrite is refused with when its target's name holds something.
EXISTS = {
    "online": "Internal error: Backup already exists at path (use overwrite: true)",
    "offline": "Internal error: Backup already exists at path (use overwrite: true)",
    "restore": "Internal error: Database already exists at restore path (use overwrite: true)",
}


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc to see the copier wait")
@pytest.mark.parametrize("meanwhile", ["another copy", "a database", "a file"])
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("kind", KINDS)
def test_a_copy_without_overwrite_never_replaces_what_took_its_name_while_it_copied(tmp_path, kind, layout,
                                                                                   meanwhile):
    # Without overwrite a copy takes only a free name. The name is free as the copy begins, but by
    # the time its copy is made and its turn at the name comes, another copy (also without
    # overwrite) or someone else has put something there: the copy is refused with the call's own
    # text, nothing of it left, and what took the name stays as it is. Of two copies onto one free
    # name, whichever comes second is refused.
    copied_from = sources(tmp_path, layout)
    target = target_of(tmp_path, layout)
    turn = HeldTurn(target)
    try:
        copiers = [Copier(kind, layout, copied_from[kind], target, "keep")]
        if meanwhile == "another copy":
            copiers.append(Copier("restore", layout, copied_from["restore"], target, "keep"))
        for copier in copiers:
            copier.wait_for(turn)
        if meanwhile == "a database":
            commit_keys(target, layout, "theirs")
        elif meanwhile == "a file":
            with open(target, "w") as f:
                f.write("theirs")
        turn.release()
        outcomes = [copier.finish()["outcome"] for copier in copiers]
    finally:
        turn.release()
    assert leftovers(target) == []
    assert not os.path.exists(turn.path)
    refusals = ["RuntimeError " + EXISTS[kind], "RuntimeError " + EXISTS["restore"]]
    if meanwhile == "another copy":
        # Each copy is made or refused with its own call's text.
        assert outcomes in (["copied", refusals[1]], [refusals[0], "copied"]), outcomes
        assert node_keys(target, layout) == ["new"]
        return
    assert outcomes == refusals[:1]
    if meanwhile == "a database":
        assert node_keys(target, layout) == ["theirs"]
    else:
        with open(target) as f:
            assert f.read() == "theirs"


# Copies into and out of the folder `shared` while something else holds a lock on that folder:
# "thread" (a thread of this child, exclusively, for as long as the copies take) or nobody here
# (another user holds it). Prints each copy's outcome. A copy that waited for the folder would
# never end (a thread's lock is given back only once the copies are done).
FOLDER_COPIER = r"""
import fcntl, os, sys, threading
sys.path.insert(0, sys.argv[1])
import tovik
from tovik import BackupOptions, OfflineBackupOptions, RestoreOptions
from db_helpers import open_at
holder, shared, outside = sys.argv[2:5]
if holder == "thread":
    held, done = threading.Event(), threading.Event()
    def hold():
        fd = os.open(shared, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        held.set()
        done.wait()
        os.close(fd)
    threading.Thread(target=hold).start()
    held.wait()
for layout in ("file", "dir", "mvcc"):
    name = (lambda n: n + ".tovik") if layout == "file" else (lambda n: n)
    inside = lambda n: os.path.join(shared, name(layout + "-" + n))
    out = lambda n: os.path.join(outside, name(layout + "-" + n))
    copies = {
        "restore out of it": lambda: tovik.restore_backup(inside("backup"), out("restored")),
        "offline backup out of it": lambda: tovik.create_offline_backup(inside("db"), out("offline")),
        "restore into it": lambda: tovik.restore_backup(out("backup"), inside("target"), RestoreOptions(overwrite=True)),
        "offline backup into it": lambda: tovik.create_offline_backup(out("db"), inside("offline")),
        "online backup into it": lambda: tovik.create_backup(db, inside("online")),
        "online backup of a database in it": lambda: tovik.create_backup(db_inside, out("online")),
    }
    db = open_at(out("db"), layout, read_only=True)
    db_inside = open_at(inside("db"), layout, read_only=True)
    for what, copy in copies.items():
        try:
            copy()
            print(layout, what, "| copied", flush=True)
        except Exception as e:
            print(layout, what, "|", type(e).__name__, e, flush=True)
    db.close()
    db_inside.close()
if holder == "thread":
    done.set()
"""


def hold_as_nobody(folder):
    """A process of user nobody holding a shared lock on `folder`, which it reads as any user may:
    its pid and the pipe whose closing ends it."""
    ready_r, ready_w = os.pipe()
    stop_r, stop_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(ready_r)
            os.close(stop_w)
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            fd = os.open(folder, os.O_RDONLY)
            fcntl.flock(fd, fcntl.LOCK_SH)
            os.write(ready_w, b"held")
            os.read(stop_r, 1)
        finally:
            os._exit(0)
    os.close(ready_w)
    os.close(stop_r)
    assert os.read(ready_r, 4) == b"held"
    os.close(ready_r)
    return pid, stop_w


@pytest.mark.parametrize("holder", ["thread", "another user"])
def test_a_lock_on_a_folder_holds_up_no_copy_into_it_or_out_of_it(holder):
    # Locking a folder takes no more than reading it. Copies into it and out of it take no such
    # lock: whoever holds one, they go on as if it were not there.
    if holder == "another user" and os.geteuid() != 0:
        pytest.skip("needs root, to hold the lock as another user")
    # In a folder every user may reach (the tests' own are the owner's alone).
    base = tempfile.mkdtemp(prefix="tovik-test-")
    nobody = None
    try:
        os.chmod(base, 0o755)
        shared, outside = os.path.join(base, "shared"), os.path.join(base, "outside")
        for folder in (shared, outside):
            os.mkdir(folder, 0o755)
            os.chmod(folder, 0o755)
            for layout in LAYOUTS:
                suffix = ".tovik" if layout == "file" else ""
                db_path = os.path.join(folder, layout + "-db" + suffix)
                commit_keys(db_path, layout, "a")
                with open_at(db_path, layout) as db:
                    tovik.create_backup(db, os.path.join(folder, layout + "-backup" + suffix))
                    tovik.create_backup(db, os.path.join(folder, layout + "-target" + suffix))
        if holder == "another user":
            nobody = hold_as_nobody(shared)
        child = start_child([sys.executable, "-c", FOLDER_COPIER, HELPERS, "thread" if holder == "thread" else "none",
                             shared, outside], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = finish_child(child, 120, "the copier")
        assert child.returncode == 0, err
        outcomes = dict(line.split(" | ") for line in out.splitlines())
        assert len(outcomes) == 18 and set(outcomes.values()) == {"copied"}, outcomes
    finally:
        if nobody is not None:
            os.close(nobody[1])
            os.waitpid(nobody[0], 0)
        shutil.rmtree(base, ignore_errors=True)


# What may lie where a copy's turn file belongs, and what the copy then does: an empty file of this
# user's is a turn file (one a killed copy left), taken (closed to others first) and removed;
# anything else is no turn file and is left as it is, and the copy goes on without a turn, naming
# it in a warning.
def _planted_file(data, mode):
    def plant(path):
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
    return plant


def _planted_link(path):
    os.symlink(os.path.join(os.path.dirname(path), "elsewhere"), path)


def _another_users(path):
    # In a sticky folder, where this user could not remove it (were it not root).
    os.chmod(os.path.dirname(path), 0o1777)
    _planted_file(b"", 0o600)(path)
    os.chown(path, 65534, 65534)


PLANTED = {
    "a killed copy's turn file": (_planted_file(b"", 0o600), True),
    "one of this user's that others may open": (_planted_file(b"", 0o644), True),
    "a file holding something": (_planted_file(b"mine", 0o600), False),
    "a symbolic link": (_planted_link, False),
    "a directory": (os.mkdir, False),
    "another user's file in a sticky folder": (_another_users, False),
}


def copy_once(kind, layout, source, target):
    if kind == "online":
        with open_at(source, layout, read_only=True) as db:
            tovik.create_backup(db, target, tovik.BackupOptions(overwrite=True))
    elif kind == "offline":
        tovik.create_offline_backup(source, target, tovik.OfflineBackupOptions(overwrite=True))
    else:
        tovik.restore_backup(source, target, tovik.RestoreOptions(overwrite=True))


@pytest.mark.parametrize("target_there", [True, False], ids=["target there", "no target"])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("planted", sorted(PLANTED))
def test_what_lies_where_the_turn_file_belongs(tmp_path, planted, layout, kind, target_there, capfd):
    plant, is_turn = PLANTED[planted]
    if planted == "another user's file in a sticky folder" and os.geteuid() != 0:
        pytest.skip("needs root, to hand a file to another user")
    source = sources(tmp_path, layout)[kind]
    target = target_of(tmp_path, layout)
    if target_there:
        commit_keys(target, layout, "old")
    turn = target + ".turn"
    plant(turn)
    # A second name of a planted file shows what became of it once the turn removed the first.
    if os.path.isfile(turn) and not os.path.islink(turn):
        os.link(turn, str(tmp_path / "turn-inode"))
    (tmp_path / "elsewhere").write_text("theirs")
    looked = os.lstat(turn)
    capfd.readouterr()
    copy_once(kind, layout, source, target)
    warned = capfd.readouterr().err
    assert leftovers(target) == []
    assert node_keys(target, layout) == ["new"]
    assert (tmp_path / "elsewhere").read_text() == "theirs"
    if is_turn:
        assert warned == ""
        assert not os.path.lexists(turn)
        assert stat.S_IMODE(os.stat(tmp_path / "turn-inode").st_mode) == 0o600
        return
    assert warned == ("Warning: Left %s alone (not a turn file of this user's: the copy onto %s went without a "
                      "turn)\n" % (turn, target))
    now = os.lstat(turn)
    assert (now.st_ino, now.st_mode, now.st_uid, now.st_size) == (looked.st_ino, looked.st_mode, looked.st_uid,
                                                                   looked.st_size)
