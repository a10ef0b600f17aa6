"""Threads left waiting for another process when the interpreter exits.

A wait lets the interpreter lock go and takes it back at every check. A daemon thread that takes it
back while the interpreter finalises is ended there by the interpreter, which unwinds its stack:
the process must still exit as the program asked, never abort on the way, and a copy ended so
leaves nothing of it behind.
"""

import os
import subprocess
import sys

import pytest

import tovik

from db_helpers import LAYOUTS, HeldTurn, finish_child, layout_path, open_at, start_child

HELPERS = os.path.dirname(os.path.abspath(__file__))

# Starts daemon threads that wait (what waits: argv[2]) and exits while they do, its finalisation
# made long by an object whose finaliser sleeps, so that the waits check, and take the interpreter
# lock back, while the interpreter finalises.
WAITER = r"""
import os, sys, threading, time
sys.path.insert(0, sys.argv[1])
import tovik
from db_helpers import open_at
what, layout, path, other = sys.argv[2:6]

def quietly(call):
    def run():
        try:
            call()
        except BaseException as e:
            print("ended:", type(e).__name__, e, flush=True)
    threading.Thread(target=run, daemon=True).start()

if what == "open":
    quietly(lambda: open_at(path, layout))
elif what == "copy":
    quietly(lambda: tovik.restore_backup(path, other, tovik.RestoreOptions(overwrite=True)))
elif what == "export":
    db = open_at(path, layout)
    quietly(lambda: db.export_to_jsonl(other))
elif what == "backup and close":
    db = open_at(path, layout)
    quietly(lambda: tovik.create_backup(db, other, tovik.BackupOptions(overwrite=True, checkpoint=False)))
    time.sleep(0.2)
    quietly(db.close)  # waits for the Database lock the waiting backup holds
time.sleep(0.3)

class SlowToGo:
    def __del__(self):
        time.sleep(0.5)

slow = SlowToGo()
print("exiting", flush=True)
"""


def run_waiter(what, layout, path, other):
    child = start_child([sys.executable, "-c", WAITER, HELPERS, what, layout, path, other],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = finish_child(child, 120, "the waiter")
    return child.returncode, out.decode(), err.decode()


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("what", ["open", "copy", "export", "backup and close"])
def test_a_daemon_thread_waiting_as_the_interpreter_exits_lets_it_exit(tmp_path, what, layout):
    if what == "open" and layout == "file":
        pytest.skip("a single file held by another process is refused at once, never waited for")
    path = layout_path(tmp_path, layout, "db")
    with open_at(path, layout) as db:
        db.begin()
        db.create_node("a")
        db.commit()
    other = ""
    holder = None
    turn = None
    if what == "open":
        holder = open_at(path, layout)  # the waiter's open waits for this handle's lock
    elif what in ("copy", "backup and close"):
        # Another copy holds the turn at the target's name: the waiter's copy waits for it.
        source = path
        if what == "copy":
            source = str(tmp_path / ("backup.tovik" if layout == "file" else "backup"))
            with open_at(path, layout) as db:
                tovik.create_backup(db, source)
        other = str(tmp_path / ("t.tovik" if layout == "file" else "t"))
        turn = HeldTurn(other)
        turn_id = os.fstat(turn.fd).st_ino
        path = source
    else:
        other = str(tmp_path / "fifo")
        os.mkfifo(other)  # nobody opens it for reading: the export waits for a reader
    try:
        code, out, err = run_waiter(what, layout, path, other)
    finally:
        if holder is not None:
            holder.close()
        if turn is not None:
            os.close(turn.fd)
    assert code == 0, err
    assert "exiting" in out and "ended:" not in out, out
    assert "terminate" not in err and "FATAL" not in err, err
    if turn is not None:
        # The waiter's unfinished copy went as its thread was ended; the turn file is still the
        # one held here.
        folder, name = os.path.split(other)
        assert sorted(n for n in os.listdir(folder) if n.startswith(name + ".")) == [name + ".turn"]
        assert os.stat(turn.path).st_ino == turn_id
