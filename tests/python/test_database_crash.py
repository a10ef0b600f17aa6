"""Crash tests: a child process commits and then dies with os._exit (no close, no interpreter
shutdown); the parent reopens the database and finds every committed change, on every layout
(single file; directory; directory with MVCC)."""

import os
import subprocess
import sys
import textwrap

import pytest

from db_helpers import LAYOUTS, layout_path, open_at, plain, run_watched

CHILD = textwrap.dedent(
    """
    import os, sys
    import tovik
    path, mode, drop, mvcc = sys.argv[1], sys.argv[2], sys.argv[3] == "drop", sys.argv[4] == "mvcc"
    pv = tovik.PropValue
    db = tovik.Database(path, tovik.OpenOptions(sync_mode=getattr(tovik.SyncMode, mode)(), mvcc=mvcc))
    for i in range(50):
        db.begin()
        n = db.create_node(f"n{i}")
        db.set_node_prop(n, 1, pv.int(i))
        if i:
            db.add_edge_by_name(n - 1, "NEXT", n)
        db.commit()
    db.begin()
    db.add_node_label_by_name(n, "Last")
    db.set_node_vector(n, 2, [3.0, 4.0])
    db.delete_node_prop(n - 1, 1)
    db.commit()
    db.begin()  # never committed
    db.create_node("uncommitted")
    db.set_node_prop(n, 1, pv.int(-1))
    if drop:
        db.rollback()
        del db  # dropped without close()
    os._exit(0)
    """
)


def run_child(path, layout, mode, drop):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    run_watched([sys.executable, "-c", CHILD, path, mode, "drop" if drop else "keep", layout], timeout=60,
                check=True, capture=False, env=env)


def check_committed(path, layout):
    d = open_at(path, layout)
    try:
        assert d.count_nodes() == 50
        assert d.get_node_by_key("uncommitted") is None
        ids = [d.get_node_by_key(f"n{i}") for i in range(50)]
        assert None not in ids
        nxt = d.get_etype_id("NEXT")
        assert nxt is not None
        assert all(d.edge_exists(a, nxt, b) for a, b in zip(ids, ids[1:]))
        assert d.count_edges() == 49
        assert [d.get_node_prop_int(n, 1) for n in ids[:48]] == list(range(48))
        assert d.get_node_prop(ids[48], 1) is None
        assert plain(d.get_node_prop(ids[49], 1)) == ("int", 49)
        assert d.get_node_labels(ids[49]) == [d.get_label_id("Last")]
        assert d.get_node_vector(ids[49], 2) == pytest.approx([0.6, 0.8])
        assert d.has_transaction() is False
    finally:
        d.close()


# (layout, sync mode): the sync modes are a single file's; a directory syncs every commit.
CRASHES = [("file", "full"), ("file", "normal"), ("dir", "full"), ("mvcc", "full")]


@pytest.mark.parametrize("layout,mode", CRASHES)
def test_commits_survive_a_crash(tmp_path, layout, mode):
    path = layout_path(tmp_path, layout, "crash")
    run_child(path, layout, mode, drop=False)
    check_committed(path, layout)
    # The recovered database takes new work and keeps it.
    d = open_at(path, layout)
    d.begin()
    d.create_node("after")
    d.commit()
    d.close()
    d = open_at(path, layout)
    assert d.get_node_by_key("after") is not None and d.count_nodes() == 51
    d.close()


@pytest.mark.parametrize("layout", LAYOUTS)
def test_dropped_database_keeps_commits_in_sync_mode_off(tmp_path, layout):
    path = layout_path(tmp_path, layout, "off")
    run_child(path, layout, "off", drop=True)
    check_committed(path, layout)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_values_written_by_the_child_are_exact(tmp_path, layout):
    """A second child reads what the first wrote: no state is shared but the database's files."""
    path = layout_path(tmp_path, layout, "two")
    run_child(path, layout, "normal", drop=False)
    code = textwrap.dedent(
        """
        import sys, tovik
        d = tovik.Database(sys.argv[1], tovik.OpenOptions(read_only=True))
        print(d.count_nodes(), d.count_edges(), d.get_node_key(d.list_nodes()[0]))
        """
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    out = subprocess.run([sys.executable, "-c", code, path], check=True, env=env, capture_output=True, text=True)
    assert out.stdout.split() == ["50", "49", "n0"]


SHORT_CHILD = textwrap.dedent("""
    import os, sys
    import tovik
    d = tovik.Database(sys.argv[1], tovik.OpenOptions(mvcc=sys.argv[2] == "mvcc"))
    d.begin()
    a = d.create_node("committed")
    d.set_node_prop(a, 1, tovik.PropValue.string("durable"))
    d.add_edge(a, 1, a)
    d.commit()
    d.begin()
    d.create_node("uncommitted")
    d.delete_node(a)
    os._exit(0)
""")


@pytest.mark.parametrize("layout", LAYOUTS)
def test_one_commit_survives_a_process_that_exits_without_close(tmp_path, layout):
    path = layout_path(tmp_path, layout)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run_watched([sys.executable, "-c", SHORT_CHILD, path, layout], timeout=60, check=True, capture=False, env=env)
    d = open_at(path, layout)
    try:
        a = d.get_node_by_key("committed")
        assert a is not None and d.get_node_by_key("uncommitted") is None
        assert d.get_node_prop_string(a, 1) == "durable" and d.edge_exists(a, 1, a)
        assert d.count_nodes() == 1
    finally:
        d.close()
