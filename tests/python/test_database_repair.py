"""What a database keeps and reports after damage, as a Python user meets it: a torn or damaged
write-ahead log in a single file, a single file whose creation was cut short, a snapshot that
cannot be read, a single file cut short, and dictionary names that are the empty string, on every
layout they concern (single file; directory; directory with MVCC)."""

import os
import zlib

import pytest

import tovik
from db_helpers import DIRECTORIES, LAYOUTS, layout_path, open_at, pv

def commit_keyed_nodes(db, keys):
    for key in keys:
        db.begin()
        db.create_node(key)
        db.commit()


def wal_offset_and_head(path):
    """File offset of the WAL area and the header's wal_head (the header page's fields)."""
    with open(path, "rb") as f:
        page = f.read(96)
    page_size = int.from_bytes(page[16:20], "little")
    start = int.from_bytes(page[64:72], "little")
    head = int.from_bytes(page[80:88], "little")
    return start * page_size, head


def log_file(path, layout):
    """The file holding the database's log, and where the log's records start in it."""
    if layout == "file":
        return path, wal_offset_and_head(path)[0]
    return os.path.join(path, "wal", "wal_%016d.gdw" % 1), 0


def log_end(path, layout):
    """Where the log ends, from where its records start: the ring's head or the segment's length."""
    if layout == "file":
        return wal_offset_and_head(path)[1]
    return os.path.getsize(log_file(path, layout)[0])


def flip(path, offset):
    with open(path, "r+b") as f:
        f.seek(offset)
        b = f.read(1)
        f.seek(offset)
        f.write(bytes([b[0] ^ 0x40]))


# ---------------------------------------------------------------- the WAL of a single file

def test_a_commit_after_recovering_from_a_torn_commit_survives_the_next_open(tmp_path):
    path = layout_path(tmp_path, "file")
    d = tovik.Database(path)
    commit_keyed_nodes(d, ["kept"])
    _, head_after_first = wal_offset_and_head(path)
    commit_keyed_nodes(d, ["torn"])
    d.close()
    area, _ = wal_offset_and_head(path)
    flip(path, area + head_after_first + 30)  # inside the last transaction's node record

    d = tovik.Database(path)
    assert d.get_node_by_key("kept") is not None and d.get_node_by_key("torn") is None
    commit_keyed_nodes(d, ["after"])
    d.close()
    for _ in range(2):
        d = tovik.Database(path)
        assert d.get_node_by_key("kept") is not None and d.get_node_by_key("after") is not None
        d.close()
    assert [n for n in os.listdir(tmp_path) if ".damaged-wal-" in n] == []


def test_commits_stranded_behind_damage_are_saved_and_named(tmp_path, capfd):
    path = layout_path(tmp_path, "file")
    d = tovik.Database(path)
    commit_keyed_nodes(d, ["a", "b", "c"])
    d.close()
    area, head = wal_offset_and_head(path)
    flip(path, area + 30)  # inside the first transaction's node record: three commits stranded
    with open(path, "rb") as f:
        damaged = f.read()
    side = f"{path}.damaged-wal-{area + 24}"
    capfd.readouterr()

    ro = tovik.Database(path, tovik.OpenOptions(read_only=True))
    assert ro.count_nodes() == 0
    ro.close()
    err = capfd.readouterr().err
    assert err.count("Warning: ") == 1
    assert "3 committed transaction(s) behind the damage cannot be replayed; nothing was saved" in err
    assert not os.path.exists(side)

    d = tovik.Database(path)
    err = capfd.readouterr().err
    assert err == (f"Warning: WAL damaged at offset {area + 24}: 3 committed transaction(s) behind the "
                   f"damage cannot be replayed; the log from there on was saved to {side}\n")
    with open(side, "rb") as f:
        assert f.read() == damaged[area + 24:area + head]
    commit_keyed_nodes(d, ["after"])
    d.close()
    d = tovik.Database(path)
    assert d.get_node_by_key("after") is not None
    d.close()
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_flipped_bit_in_a_commit_record_keeps_the_commit_behind_it(tmp_path, capfd, layout):
    # Six commits, one bit flipped in the fifth one's COMMIT record: the sixth, acknowledged after
    # that record was synced, lies whole behind it. The open replays the first four and keeps the
    # rest of the log in a side file, named in a warning, before it cuts the log back.
    path = layout_path(tmp_path, layout)
    d = open_at(path, layout)
    ends = []
    for i in range(6):
        commit_keyed_nodes(d, [f"n{i}"])
        ends.append(log_end(path, layout))
    d.close()
    log, start = log_file(path, layout)
    flip(log, start + ends[4] - 24 + 9)  # the transaction id, inside the fifth COMMIT record
    stop = start + ends[4] - 24
    with open(log, "rb") as f:
        damaged = f.read()[stop:start + ends[5]]
    capfd.readouterr()

    d = open_at(path, layout)
    side = f"{log}.damaged-wal-{stop}"
    assert capfd.readouterr().err == (f"Warning: WAL damaged at offset {stop}: 1 committed transaction(s) behind the "
                                      f"damage cannot be replayed; the log from there on was saved to {side}\n")
    with open(side, "rb") as f:
        assert f.read() == damaged
    assert sorted(d.get_node_key(n) for n in d.list_nodes()) == ["n0", "n1", "n2", "n3"]
    commit_keyed_nodes(d, ["after"])
    d.close()
    d = open_at(path, layout)
    assert sorted(d.get_node_key(n) for n in d.list_nodes()) == ["after", "n0", "n1", "n2", "n3"]
    d.close()
    assert capfd.readouterr().err == ""


# ---------------------------------------------------------------- a creation cut short

@pytest.mark.parametrize("zeros", [0, 4096, 257 * 4096], ids=["empty", "one-page", "a-new-files-length"])
def test_a_file_a_cut_creation_left_opens_as_a_new_database(tmp_path, zeros):
    # A power loss between the creation of the file and its header's write leaves zero bytes.
    path = layout_path(tmp_path, "file")
    with open(path, "wb") as f:
        f.write(bytes(zeros))
    for options, message in ((tovik.OpenOptions(read_only=True), "Database is read-only"),
                             (tovik.OpenOptions(create_if_missing=False),
                              "Invalid database path: Database does not exist at " + path)):
        with pytest.raises(RuntimeError) as e:
            tovik.Database(path, options)
        assert str(e.value) == "Failed to open database: " + message
        assert os.path.getsize(path) == zeros
    d = tovik.Database(path)
    assert d.count_nodes() == 0
    commit_keyed_nodes(d, ["first"])
    d.close()
    d = tovik.Database(path)
    assert d.get_node_by_key("first") is not None and d.count_nodes() == 1
    assert d.check().valid
    d.close()


def test_a_file_holding_anything_but_zero_bytes_is_no_new_database(tmp_path):
    path = layout_path(tmp_path, "file")
    content = bytes(257 * 4096 - 1) + b"\x01"
    with open(path, "wb") as f:
        f.write(content)
    with pytest.raises(RuntimeError) as e:
        tovik.Database(path)
    assert str(e.value) == "Failed to open database: Invalid magic number: expected 0x69766F54, got 0x00000000"
    with open(path, "rb") as f:
        assert f.read() == content


# ---------------------------------------------------------------- an unreadable snapshot

def _break_snapshot(path, layout, how):
    if layout == "file":
        with open(path, "rb") as f:
            page = f.read(64)
        page_size = int.from_bytes(page[16:20], "little")
        start = int.from_bytes(page[48:56], "little")
        flip(path, start * page_size + 100)  # the snapshot's checksum no longer holds
        return
    snaps = os.path.join(path, "snapshots")
    for name in os.listdir(snaps):
        if how == "missing":
            os.remove(os.path.join(snaps, name))
        else:
            os.truncate(os.path.join(snaps, name), 100)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("how", ["missing", "damaged"])
def test_check_reports_a_snapshot_that_cannot_be_read(tmp_path, capfd, layout, how):
    if layout == "file" and how == "missing":
        pytest.skip("a single file loses its snapshot only by being cut short (see below)")
    path = layout_path(tmp_path, layout)
    d = open_at(path, layout)
    commit_keyed_nodes(d, ["a", "b"])
    d.optimize()
    assert d.check().valid
    d.close()
    _break_snapshot(path, layout, how)
    capfd.readouterr()

    d = open_at(path, layout)  # the open still succeeds, with its warning
    assert "Warning: " in capfd.readouterr().err
    r = d.check()
    assert not r.valid and not bool(r)
    assert len(r.errors) == 1
    assert r.errors[0].startswith("Invalid snapshot: the database snapshot could not be read")
    d.close()


@pytest.mark.parametrize("layout", DIRECTORIES)
def test_check_reports_a_snapshot_beside_a_manifest_that_names_none(tmp_path, capfd, layout):
    """A manifest that names no snapshot (its CRC valid) beside the snapshot file the database was
    folded into: the open reads nothing of that snapshot, and the check says so, naming the file.
    A directory that was never folded has no snapshot to miss and checks valid."""
    path = layout_path(tmp_path, layout)
    d = open_at(path, layout)
    r = d.check()
    assert (r.valid, r.errors, r.warnings) == (True, [], ["No snapshot to check"])
    commit_keyed_nodes(d, ["folded"])
    d.optimize()
    commit_keyed_nodes(d, ["logged"])
    d.close()
    manifest = os.path.join(path, "manifest.gdm")
    with open(manifest, "rb") as f:
        data = bytearray(f.read())
    assert int.from_bytes(data[16:24], "little") == 1
    data[16:32] = bytes(16)  # active_snapshot_gen and prev_snapshot_gen
    data[80:84] = zlib.crc32(bytes(data[:80])).to_bytes(4, "little")
    with open(manifest, "wb") as f:
        f.write(data)
    snapshot = os.path.join(path, "snapshots", "snap_%016d.gds" % 1)
    capfd.readouterr()

    for read_only in (False, True):
        d = open_at(path, layout, read_only=read_only)
        assert snapshot in capfd.readouterr().err
        assert d.get_node_by_key("folded") is None and d.count_nodes() == 1
        r = d.check()
        assert not r.valid and r.warnings == [] and len(r.errors) == 1
        assert r.errors[0].startswith("Invalid snapshot: ") and snapshot in r.errors[0]
        d.close()


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("why", ["an unreadable snapshot", "a replaced wal/"])
def test_a_handle_that_refuses_writes_refuses_new_names(tmp_path, capfd, layout, why):
    """A new name is kept by the next commit (or by close()'s), which a handle that refuses writes
    never makes: the name would be gone at the next open, and its id handed to another name. So a
    new name is refused with the handle's error, as a write is; a name the database knows still
    answers its id, and a read-only handle still answers new names with ids it never stores."""
    if why == "a replaced wal/" and layout == "file":
        pytest.skip("a single file has no folders")
    path = layout_path(tmp_path, layout)
    d = open_at(path, layout)
    commit_keyed_nodes(d, ["a"])
    d.optimize()
    # In the log, which the open replays whatever became of the snapshot.
    known = (d.get_or_create_label("Known"), d.get_or_create_etype("KNOWN"), d.get_or_create_propkey("known"))
    commit_keyed_nodes(d, ["b"])
    if why == "an unreadable snapshot":
        d.close()
        _break_snapshot(path, layout, "damaged")
        d = open_at(path, layout)
        capfd.readouterr()
    else:
        wal = os.path.join(path, "wal")
        os.rename(wal, wal + ".old")
        os.mkdir(wal)
        with pytest.raises(RuntimeError):
            commit_keyed_nodes(d, ["lost"])
    with pytest.raises(RuntimeError) as e:
        d.begin()
    refused = str(e.value)[len("Failed to begin transaction: "):]
    assert (d.get_or_create_label("Known"), d.get_or_create_etype("KNOWN"), d.get_or_create_propkey("known")) == known
    for call, prefix in ((d.get_or_create_label, "Failed to create label: "),
                         (d.get_or_create_etype, "Failed to create edge type: "),
                         (d.get_or_create_propkey, "Failed to create property key: "),
                         (lambda name: d.add_node_label_by_name(1, name), "Failed to add label: "),
                         (lambda name: d.add_edge_by_name(1, name, 1), "Failed to add edge: "),
                         (lambda name: d.set_node_prop_by_name(1, name, pv(1)), "Failed to set property: "),
                         (lambda name: d.set_edge_prop_by_name(1, known[1], 1, name, pv(1)),
                          "Failed to set edge property: ")):
        with pytest.raises(RuntimeError) as e:
            call("New")
        assert str(e.value) == prefix + refused
    assert (d.get_label_id("New"), d.get_etype_id("New"), d.get_propkey_id("New")) == (None, None, None)
    d.close()
    if why == "an unreadable snapshot":
        with open_at(path, layout, read_only=True) as d:
            assert d.get_or_create_label("New") == known[0] + 1


# ---------------------------------------------------------------- a single file cut short

def test_a_single_file_cut_short_is_damage_never_an_empty_database(tmp_path, capfd):
    """Three commits still in the log, the file cut to its header page (a copy cut short): every
    open warns, naming the file and what is missing, reads what is left and calls the file invalid;
    writes and checkpoints are refused, a backup copies the file as it is, and nothing is written
    to the file, the close included."""
    path = layout_path(tmp_path, "file")
    d = tovik.Database(path)
    commit_keyed_nodes(d, ["a", "b", "c"])
    d.close()
    offset, head = wal_offset_and_head(path)
    named = offset + head
    os.truncate(path, 4096)
    with open(path, "rb") as f:
        cut = f.read()
    mtime = os.stat(path).st_mtime_ns
    missing = named - 4096
    warning = (f"Warning: Database file cut short: {path} holds 4096 bytes, its header names {named} "
               f"({missing} bytes missing)\n")
    refused = ("Invalid snapshot: the database file is cut short, so writes and checkpoints are refused "
               f"({path}: {missing} bytes missing)")
    capfd.readouterr()
    for read_only in (False, True):
        d = tovik.Database(path, tovik.OpenOptions(read_only=read_only))
        assert capfd.readouterr().err == warning
        assert d.count_nodes() == 0 and d.get_node_by_key("a") is None
        r = d.check()
        assert (r.valid, r.errors, r.warnings) == (False, [refused], ["No nodes in database"])
        if not read_only:
            for call, prefix in ((d.begin, "Failed to begin transaction: "),
                                 (d.checkpoint, "Failed to checkpoint: "),
                                 (d.optimize, "Failed to optimize: "),
                                 (d.vacuum, "Failed to vacuum: ")):
                with pytest.raises(RuntimeError) as e:
                    call()
                assert str(e.value) == prefix + refused
            backup = tovik.create_backup(d, str(tmp_path / "backup"))
            with open(backup.path, "rb") as f:
                assert f.read() == cut
        if read_only:
            d.get_or_create_label("made before the close")  # a read-only handle's names are never stored
        else:
            with pytest.raises(RuntimeError) as e:
                d.get_or_create_label("made before the close")
            assert str(e.value) == "Failed to create label: " + refused
        d.close()
        with open(path, "rb") as f:
            assert f.read() == cut
        assert os.stat(path).st_mtime_ns == mtime


def test_a_single_file_cut_to_nothing_opens_as_a_new_database(tmp_path, capfd):
    """Cut to 0 bytes, a file that held commits cannot be told from one whose creation was cut
    short: it opens as a new database, with no warning."""
    path = layout_path(tmp_path, "file")
    d = tovik.Database(path)
    commit_keyed_nodes(d, ["a", "b"])
    d.checkpoint()
    commit_keyed_nodes(d, ["c"])
    d.close()
    os.truncate(path, 0)
    capfd.readouterr()
    d = tovik.Database(path)
    assert d.count_nodes() == 0 and d.check().valid
    commit_keyed_nodes(d, ["new"])
    d.close()
    assert capfd.readouterr().err == ""
    d = tovik.Database(path)
    assert [d.get_node_key(n) for n in d.list_nodes()] == ["new"]
    d.close()


@pytest.mark.parametrize("layout", DIRECTORIES)
def test_a_log_segment_cut_at_rest_reads_as_a_shorter_log(tmp_path, layout, capfd):
    """A directory's segment marks no end, so one cut short at rest (a copy cut short) opens as the
    log of the transactions it still holds whole: no warning, and check() finds nothing."""
    path = layout_path(tmp_path, layout)
    d = open_at(path, layout)
    ends = []
    segment = os.path.join(path, "wal", "wal_%016d.gdw" % 1)
    for key in ("a", "b", "c"):
        commit_keyed_nodes(d, [key])
        ends.append(os.path.getsize(segment))
    d.close()
    with open(segment, "rb") as f:
        whole = f.read()
    capfd.readouterr()
    for cut, kept in ((ends[2] - 1, 2), (ends[1] + 1, 2), (ends[1], 2), (ends[0] - 1, 0), (0, 0)):
        with open(segment, "wb") as f:
            f.write(whole[:cut])
        d = open_at(path, layout, read_only=True)
        assert (d.count_nodes(), d.check().valid) == (kept, True), cut
        d.close()
        assert capfd.readouterr().err == "", cut


# ---------------------------------------------------------------- empty names

@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("fold", ["checkpoint", "optimize", "reopen"])
def test_an_empty_name_keeps_its_id(tmp_path, layout, fold):
    path = layout_path(tmp_path, layout)
    d = open_at(path, layout)
    label, etype, key = d.get_or_create_label(""), d.get_or_create_etype(""), d.get_or_create_propkey("")
    named = d.get_or_create_label("named")
    d.begin()
    n = d.create_node("n")
    d.add_node_label(n, label)
    d.add_edge(n, etype, n)
    d.set_node_prop(n, key, pv(1))
    d.commit()
    if fold == "checkpoint":
        d.checkpoint()
    elif fold == "optimize":
        d.optimize()
    d.close()
    d = open_at(path, layout)
    try:
        for create, by_name, by_id, id_ in [
            (d.get_or_create_label, d.get_label_id, d.get_label_name, label),
            (d.get_or_create_etype, d.get_etype_id, d.get_etype_name, etype),
            (d.get_or_create_propkey, d.get_propkey_id, d.get_propkey_name, key),
        ]:
            assert by_name("") == id_ and by_id(id_) == "" and create("") == id_
        assert d.get_label_id("named") == named
        assert d.get_node_labels(n) == [label] and d.edge_exists(n, etype, n)
        assert d.get_node_prop(n, key).value() == 1
    finally:
        d.close()
