"""The write path, checkpoints, optimise and bulk loads, at 100k, 1M and (behind --full) 10M nodes
with 5 edges each, every figure against a floor or a peer measured in the same run:

  load      a load in 8 phases, each followed by a checkpoint (single file) or an optimise
            (directory, directory with MVCC): its time against one write + fsync of the same
            snapshot bytes to a fresh file on the same disk (and, as context, the same write made
            while holding as much fresh memory as the fold held above its starting RSS: the
            fold's own memory state), its time per MiB, the peak RSS of the whole load against
            the final snapshot's size, the RSS the checkpoint leaves behind and
            how long after it returns the process keeps working and its RSS keeps moving
            (/proc/self/status sampled every 50 ms)
  batch     `batch_create_nodes` (key + one integer, 100 000 per call) against sqlite3
            `executemany` into a table with a unique key index, then an `add_edge` loop in one
            transaction against the same inserts into sqlite3 (primary key on (src, etype, dst)
            and an index on (dst, etype, src)); the RSS each one leaves behind, per node and per
            edge, is the memory of un-checkpointed data (less code and what sqlite3 itself holds:
            its connection is opened and a scratch database of the layout written before the base
            reading, and the growth of sqlite3's own heap, its page cache, is taken off each
            reading); then one checkpoint / optimise of it all
  auto      (single file, sizes up to 1M) the same load as `load`, without explicit
            checkpoints: with `auto_checkpoint=True, checkpoint_threshold=0.5` and a 16 MiB, a 64 MiB
            and a 256 MiB WAL, and into a WAL that holds all of it (each automatic checkpoint
            rewrites the whole snapshot, so the WAL's size sets how many times it is written)
  vector    (once per run) `set_node_vector` on a directory (and, for contrast, a single file):
            CPU time per call in transactions of 1k, 5k, 20k and 50k calls, the median of seven
            interleaved rounds
  vacuum    (opt-in, --vacuum: writes several GB) a single file whose snapshot passes 1 GiB,
            vacuumed: blocks allocated on disk against the snapshot's size

Durability: the single file runs with sync mode normal (no sync at commit, the file synced by each
checkpoint) against sqlite3 in WAL mode with synchronous=NORMAL (same: no sync at commit, synced at
its checkpoints); a directory syncs every commit, so its rows stand against sqlite3 with
synchronous=FULL.

Every case runs in a child process of its own, so each has a clean heap and its own peak; the
parent kills a child whose RSS passes --mem-cap-gb (and sets an address-space limit above that as
a backstop), and reports the case as over the cap.

Run from the repository root after building the module (bash bench/run.sh builds it):
  PYTHONPATH=build/bench/python:python python3 bench/write_path_bench.py                # 100k, 1M
  PYTHONPATH=build/bench/python:python python3 bench/write_path_bench.py --full         # + 10M
  PYTHONPATH=build/bench/python:python python3 bench/write_path_bench.py --vacuum       # + vacuum
Set TOVIK_BENCH_DIR (or --dir) to choose the disk; sqlite3 is Python's own, nothing is installed.

Options:
  --sizes 100k,1m        sizes among 100k, 1m, 10m, or plain node counts (default 100k,1m)
  --full                 add 10m (peak RSS runs to many GB: run it alone)
  --layouts file,dir,mvcc
  --cases load,batch,auto,vector   (vacuum is added by --vacuum)
  --mem-cap-gb 16        a case whose RSS passes this is killed and reported as over the cap
  --settle-max 60        longest wait, in seconds, for RSS to settle after a checkpoint
  --dir DIR              where the files go (default: TOVIK_BENCH_DIR, else the system's temp dir)
  --json FILE            every figure, as JSON
  --nodes-only           the batch case measures batch_create_nodes alone (no add_edge loop, no fold)
The tables (Markdown) go to stdout, progress to stderr, and --json is rewritten after every case.
At the defaults a run takes about 15 minutes on a shared 8-core machine (100k: 2.5 min; 1M: the
directory optimises and the MVCC commits dominate) and the 1M single-file bulk case peaks past
4 GiB; for a shorter run leave out a case or a layout (--cases load,auto --layouts file).
"""

import argparse
import gc
import json
import mmap
import os
import resource
import shutil
import signal
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

SIZES = {"100k": 100_000, "1m": 1_000_000, "10m": 10_000_000}
EDGES_PER_NODE = 5
PHASES = 8                  # checkpoints / optimises during the load
NODE_CHUNK = 2_000          # nodes per batch_create_nodes call in the loads
EDGE_TX = 10_000            # edges per transaction in the loads
BATCH_CHUNK = 100_000       # nodes per batch_create_nodes / executemany call in the rate comparison
EDGE_LOOP_MAX = 5_000_000   # edges in the one-transaction add_edge loop, at most
PAGE = 4096
MAX_WAL = (1 << 30) - PAGE  # the largest WAL a single file takes (it must end before 1 GiB)
LOAD_WAL = 640 << 20        # the load's WAL: one phase of the 10M load fits its primary region
AUTO_WALS = (16 << 20, 64 << 20, 256 << 20)  # the WALs of the load with automatic checkpoints
VEC_DIM = 32
VEC_TX = (1_000, 5_000, 20_000, 50_000)
VEC_ROUNDS = 7             # rounds of every transaction size; medians reported
VACUUM_STRING = 1000        # bytes of the string property each node of the vacuum case carries
VACUUM_NODES = 1_200_000
VACUUM_PHASES = 6
FLOOR_CHUNK = 64 << 20
MIB = 1 << 20

LAYOUTS = ("file", "dir", "mvcc")
LAYOUT_NAMES = {"file": "single file", "dir": "directory", "mvcc": "directory with MVCC"}


# ---- the process, from /proc ----

def status():
    """VmRSS, VmHWM (peak RSS), RssAnon and RssFile of this process, in bytes."""
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile"):
                out[key] = int(value.split()[0]) * 1024
    return out


def rss():
    return status()["VmRSS"]


def reset_peak():
    """Starts VmHWM again from the current RSS (Linux: writing 5 to clear_refs)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


_libc = None


def trimmed_rss():
    """RSS after glibc has given the free memory at the top of its heaps back (malloc_trim(0)): the
    memory still in use, as far as the allocator can tell."""
    global _libc
    if _libc is None:
        import ctypes
        _libc = ctypes.CDLL("libc.so.6")
    _libc.malloc_trim(0)
    return rss()


_mallinfo2 = None


def heap_in_use():
    """Bytes the C heap has handed out and not taken back (glibc's mallinfo2: chunks in use plus
    mmap'd blocks), or None where the C library does not say. Unlike RSS it leaves out the free
    memory the allocator keeps and the interpreter's own small-object arenas (which are not on the
    C heap): what the database and its neighbours in the process hold, chunk overhead included."""
    global _mallinfo2
    if _mallinfo2 is None:
        import ctypes

        class Mallinfo2(ctypes.Structure):
            _fields_ = [(name, ctypes.c_size_t) for name in
                        ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                         "fordblks", "keepcost")]
        try:
            _mallinfo2 = ctypes.CDLL("libc.so.6").mallinfo2
            _mallinfo2.restype = Mallinfo2
        except (OSError, AttributeError):
            _mallinfo2 = False
    if not _mallinfo2:
        return None
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


_sqlite_lib = None


def sqlite_heap():
    """Bytes sqlite3's own allocator holds (its page caches, statements), or 0 where the library
    does not say: RSS readings of the batch case take it off, as the memory of the peer beside us."""
    global _sqlite_lib
    if _sqlite_lib is None:
        import ctypes
        import ctypes.util
        try:
            _sqlite_lib = ctypes.CDLL(ctypes.util.find_library("sqlite3") or "libsqlite3.so.0")
            _sqlite_lib.sqlite3_memory_used.restype = ctypes.c_int64
        except (OSError, AttributeError):
            _sqlite_lib = False
    return _sqlite_lib.sqlite3_memory_used() if _sqlite_lib else 0


def cpu_seconds():
    """CPU time of every thread of the process."""
    t = os.times()
    return t.user + t.system


def settle(before, min_window=3.0, max_window=60.0, interval=0.05):
    """Samples RSS and CPU time every `interval` seconds from now (a checkpoint has just returned;
    this thread only sleeps) until RSS has stayed within tolerance and no CPU was used for a
    second, at least `min_window` and at most `max_window` seconds. Returns the RSS when the call
    returned, the steady RSS (the last sample), how long until RSS stayed within tolerance of it
    (2 % or 8 MiB) and until the process stopped using CPU."""
    t0 = time.perf_counter()
    c0 = cpu_seconds()
    samples = []
    while True:
        now = time.perf_counter() - t0
        samples.append((now, rss(), cpu_seconds() - c0))
        if now >= max_window:
            break
        if now >= min_window:
            recent = [s for s in samples if s[0] >= now - 1.0]
            r = recent[-1][1]
            tol = max(0.02 * r, 8 * MIB)
            if recent[-1][2] - recent[0][2] < 0.02 and all(abs(s[1] - r) <= tol for s in recent):
                break
        time.sleep(interval)
    steady = samples[-1][1]
    tol = max(0.02 * steady, 8 * MIB)
    settled = 0.0
    for i, (t, r, _) in enumerate(samples):
        if abs(r - steady) > tol:
            settled = samples[i + 1][0] if i + 1 < len(samples) else t
    busy = 0.0
    for (t_a, _, c_a), (t_b, _, c_b) in zip(samples, samples[1:]):
        if c_b - c_a > 0.25 * (t_b - t_a):
            busy = t_b
    return {"rss_before": before, "rss_at_return": samples[0][1], "rss_steady": steady,
            "settle_s": settled, "busy_s": busy, "window_s": samples[-1][0],
            "cpu_after_s": samples[-1][2]}


# ---- files ----

def read_header(path):
    with open(path, "rb") as f:
        h = f.read(200)
    page_size = struct.unpack_from("<I", h, 16)[0]
    total, start, count = struct.unpack_from("<QQQ", h, 40)
    wal_start, wal_pages = struct.unpack_from("<QQ", h, 64)
    gen = struct.unpack_from("<Q", h, 96)[0]
    return {"page_size": page_size, "total_pages": total, "snapshot_start": start, "snapshot_pages": count,
            "wal_start": wal_start, "wal_pages": wal_pages, "snapshot_gen": gen}


def snapshot_range(layout, path):
    """(file, offset, length) of the live snapshot's bytes."""
    if layout == "file":
        h = read_header(path)
        return path, h["snapshot_start"] * h["page_size"], h["snapshot_pages"] * h["page_size"]
    snaps = sorted(n for n in os.listdir(os.path.join(path, "snapshots")) if n.endswith(".gds"))
    snap = os.path.join(path, "snapshots", snaps[-1])
    return snap, 0, os.path.getsize(snap)


def raw_write_fsync(src, offset, length, scratch, rounds=3):
    """The median of `rounds` timings of one write of `length` bytes of `src` from `offset` to a
    fresh file in `scratch` and its fsync."""
    times = sorted(raw_write_fsync_once(src, offset, length, scratch) for _ in range(rounds))
    return times[len(times) // 2]


def raw_write_fsync_once(src, offset, length, scratch):
    """Seconds to write `length` bytes of `src` from `offset` to a fresh file in `scratch` and fsync
    it: the writes (64 MiB each) and the fsync are timed, the reads of the source are not.

    The bytes pass through an anonymous mapping of their own, unmapped at the end: read into a
    bytes object they would come from the C heap (glibc serves blocks of tens of MiB from it once
    the module has freed one that large), stay resident after being freed and be counted as the
    database's memory in the next phase."""
    out = os.path.join(scratch, "raw-floor.bin")
    fd_in = os.open(src, os.O_RDONLY)
    fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    buf = mmap.mmap(-1, max(PAGE, min(FLOOR_CHUNK, length)))
    view = memoryview(buf)
    spent = 0.0
    try:
        done = 0
        while done < length:
            got = os.preadv(fd_in, [view[:min(len(buf), length - done)]], offset + done)
            if got <= 0:
                raise RuntimeError(f"{src} ends before {offset + length} bytes")
            t0 = time.perf_counter()
            written = 0
            while written < got:
                written += os.pwrite(fd, view[written:got], done + written)
            spent += time.perf_counter() - t0
            done += got
        t0 = time.perf_counter()
        os.fsync(fd)
        spent += time.perf_counter() - t0
    finally:
        view.release()
        buf.close()
        os.close(fd)
        os.close(fd_in)
        os.unlink(out)
    return spent


def held_write_fsync(src, offset, length, scratch, held):
    """The floor in the fold's memory state: `held` bytes of fresh anonymous memory taken and
    written (one byte per page would do; the whole of it is set), then one timing of
    raw_write_fsync_once, then the memory released. A fold writes its page cache while its own
    arrays still stand; the plain floor, measured right after, reuses the pages the fold just gave
    back. Where fresh memory is slow to come by (a VM whose free pages go back to the host), this
    floor pays for it as the fold did. One round only: the pages a round frees would be warm for
    the next."""
    buf = None
    if held >= PAGE:
        import ctypes
        buf = mmap.mmap(-1, held)
        cell = ctypes.c_char.from_buffer(buf)
        ctypes.memset(ctypes.addressof(cell), 1, held)
        del cell  # the mapping cannot be closed while a ctypes object refers to it
    try:
        return raw_write_fsync_once(src, offset, length, scratch)
    finally:
        if buf is not None:
            buf.close()


# ---- Tovik ----

def open_db(tovik, layout, path, wal_size=LOAD_WAL, auto=False):
    if layout == "file":
        options = tovik.OpenOptions(sync_mode=tovik.SyncMode.normal(), wal_size=wal_size)
        if auto:
            options.auto_checkpoint = True
            options.checkpoint_threshold = 0.5
        return tovik.Database(path, options)
    os.mkdir(path)
    return tovik.Database(path, tovik.OpenOptions(mvcc=(layout == "mvcc")))


def db_path(workdir, layout, name):
    return os.path.join(workdir, name + (".tovik" if layout == "file" else ".dir"))


def node_rows(tovik, lo, hi, score):
    """The batch rows of nodes lo+1 .. hi: the key "n<i>" and an integer each."""
    return [(f"n{i}", [(score, tovik.PropValue.int(i))]) for i in range(lo, hi)]


def load_rows(db, layout, rows):
    """One batch; on a directory inside a transaction of its own (a directory's batch joins the
    caller's transaction)."""
    if layout == "file":
        return db.batch_create_nodes(rows)
    db.begin()
    ids = db.batch_create_nodes(rows)
    db.commit()
    return ids


def create_nodes(tovik, db, layout, lo, hi, score):
    """Nodes lo+1 .. hi (ids follow creation order) in one batch."""
    ids = load_rows(db, layout, node_rows(tovik, lo, hi, score))
    if ids[0] != lo + 1 or ids[-1] != hi:
        raise RuntimeError(f"node ids {ids[0]}..{ids[-1]}, expected {lo + 1}..{hi}")


def add_edges(db, lo, hi, end, etype):
    """Five edges from each node lo+1 .. hi to five distinct nodes among the first `end`."""
    step = end // EDGES_PER_NODE
    add = db.add_edge
    for i in range(lo, hi):
        s = i + 1
        h = i * 2654435761 % end
        add(s, etype, h + 1)
        add(s, etype, (h + step) % end + 1)
        add(s, etype, (h + 2 * step) % end + 1)
        add(s, etype, (h + 3 * step) % end + 1)
        add(s, etype, (h + 4 * step) % end + 1)


def load_range(tovik, db, layout, lo, hi, score, etype):
    """Nodes lo..hi in batches of NODE_CHUNK, each batch followed by the batch's edges to nodes
    among the first `hi`, EDGE_TX edges per transaction."""
    per_tx = EDGE_TX // EDGES_PER_NODE
    for a in range(lo, hi, NODE_CHUNK):
        b = min(hi, a + NODE_CHUNK)
        create_nodes(tovik, db, layout, a, b, score)
        for c in range(a, b, per_tx):
            db.begin()
            add_edges(db, c, min(b, c + per_tx), hi, etype)
            db.commit()


def progress(text):
    print(text, file=sys.stderr, flush=True)


def case_load(tovik, args):
    """The load in PHASES phases, each followed by a checkpoint or an optimise."""
    n, layout = args.nodes, args.layout
    path = db_path(args.dir, layout, "load")
    gc.collect()
    base = rss()
    db = open_db(tovik, layout, path)
    score = db.get_or_create_propkey("score")
    etype = db.get_or_create_etype("LINK")
    compact = db.checkpoint if layout == "file" else db.optimize
    phases = []
    peak = 0
    load_seconds = 0.0
    for p in range(PHASES):
        lo, hi = n * p // PHASES, n * (p + 1) // PHASES
        gc.collect()
        reset_peak()
        r0 = rss()
        t0 = time.perf_counter()
        load_range(tovik, db, layout, lo, hi, score, etype)
        t_load = time.perf_counter() - t0
        load_seconds += t_load
        gc.collect()
        s1 = status()
        peak = max(peak, s1["VmHWM"])
        reset_peak()
        t0 = time.perf_counter()
        compact()
        t_compact = time.perf_counter() - t0
        s2 = status()
        peak = max(peak, s2["VmHWM"])
        after = settle(s1["VmRSS"], max_window=args.settle_max)
        src, off, length = snapshot_range(layout, path)
        floor = raw_write_fsync(src, off, length, args.dir)
        # After the plain floor, whose first round pays for what the fold left to the file system
        # (a journal commit, blocks of removed files); the pages its files give back go to the held
        # memory, which is taken before the write.
        held = max(0, s2["VmHWM"] - s1["VmRSS"])
        held_floor = held_write_fsync(src, off, length, args.dir, held)
        phase = {"phase": p + 1, "nodes": hi, "load_s": t_load, "rss_load_start": r0, "rss_loaded": s1["VmRSS"],
                 "peak_load": s1["VmHWM"], "compact_s": t_compact, "peak_compact": s2["VmHWM"],
                 "snapshot_bytes": length, "floor_s": floor, "held_bytes": held, "held_floor_s": held_floor, **after}
        phases.append(phase)
        progress(f"  {layout} {n}: phase {p + 1}/{PHASES}: load {t_load:.2f} s, "
                 f"{'checkpoint' if layout == 'file' else 'optimise'} {t_compact:.2f} s "
                 f"({length / MIB:.1f} MiB, floor {floor:.3f} s, {t_compact / floor:.1f}x; "
                 f"holding {held / MIB:.0f} MiB {held_floor:.3f} s, {t_compact / held_floor:.1f}x), "
                 f"peak {s2['VmHWM'] / MIB:.0f} MiB, RSS {s1['VmRSS'] / MIB:.0f} -> {after['rss_steady'] / MIB:.0f} MiB, "
                 f"settled {after['settle_s']:.2f} s, busy {after['busy_s']:.2f} s")
    t0 = time.perf_counter()
    db.close()
    t_close = time.perf_counter() - t0
    size = dir_size(path)
    shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
    return {"base_rss": base, "peak_rss": peak, "load_s": load_seconds, "phases": phases, "disk_bytes": size,
            "close_s": t_close}


def dir_size(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(path) for f in fs)


def case_batch(tovik, args):
    """batch_create_nodes against executemany, then an add_edge loop in one transaction against
    the same inserts into sqlite3, Tovik and sqlite3 taking turns."""
    n, layout = args.nodes, args.layout
    path = db_path(args.dir, layout, "batch")
    # sqlite3 first: its library, the code of its inserts and its connection are in the base
    # reading, and what its heap grows by is taken off every later one (own_rss), so the readings
    # are Tovik's.
    conn = sqlite3.connect(os.path.join(args.dir, f"batch-{layout}.sqlite"), isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute(f"PRAGMA synchronous={'NORMAL' if layout == 'file' else 'FULL'}")
    conn.execute("CREATE TABLE nodes(id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, score INTEGER)")
    conn.execute("CREATE TABLE edges(src INTEGER NOT NULL, etype INTEGER NOT NULL, dst INTEGER NOT NULL,"
                 " PRIMARY KEY(src, etype, dst)) WITHOUT ROWID")
    conn.execute("CREATE INDEX edges_in ON edges(dst, etype, src)")
    # Inserts rolled back: the library's code for them is resident before the base reading too.
    conn.execute("BEGIN")
    conn.executemany("INSERT INTO nodes(key, score) VALUES (?, ?)", [(f"w{i}", i) for i in range(10_000)])
    conn.executemany("INSERT INTO edges(src, etype, dst) VALUES (?, ?, ?)", [(i, 1, i) for i in range(10_000)])
    conn.execute("ROLLBACK")
    gc.collect()
    sqlite_base = sqlite_heap()

    def own_rss(reading):
        return reading - (sqlite_heap() - sqlite_base)

    # Likewise the library's code: a scratch database of the layout, opened, written a few nodes and
    # closed, pages in the code of the open and of a batch, which a first open would otherwise count
    # as memory of the data (some 0.8 MiB).
    scratch = db_path(args.dir, layout, "batch-warm")
    warm = open_db(tovik, layout, scratch, wal_size=MAX_WAL)
    load_rows(warm, layout, node_rows(tovik, 0, 10, warm.get_or_create_propkey("score")))
    warm.close()
    del warm
    shutil.rmtree(scratch) if os.path.isdir(scratch) else os.unlink(scratch)
    # And the caller's own rows: the interpreter keeps the arenas of one batch's rows once they are
    # freed (some 12 bytes per row at 100k). Made and dropped once here, they are in the base
    # reading, and the readings below count what the database holds.
    # The ids a batch returns are the caller's too: as many int objects as rows, same story.
    rows = node_rows(tovik, 0, min(n, BATCH_CHUNK), score=1)
    sqlite_rows = [(f"n{i}", i) for i in range(min(n, BATCH_CHUNK))]
    ids = [i + 1 for i in range(min(n, BATCH_CHUNK))]
    del rows, sqlite_rows, ids
    gc.collect()
    base = rss()
    heap_base = heap_in_use()

    def own_heap():
        """The C heap's growth since the base reading, less sqlite3's, or None."""
        h = heap_in_use()
        return None if h is None or heap_base is None else h - heap_base - (sqlite_heap() - sqlite_base)
    db = open_db(tovik, layout, path, wal_size=MAX_WAL)
    score = db.get_or_create_propkey("score")
    etype = db.get_or_create_etype("LINK")

    t_tovik = t_sqlite = t_checkpoints = 0.0
    checkpoints = 0
    mem_nodes = None  # (RSS growth, nodes) before the first checkpoint the WAL needed
    for lo in range(0, n, BATCH_CHUNK):
        hi = min(n, lo + BATCH_CHUNK)
        if layout == "file" and db.stats().wal_bytes + 2 * 100 * (hi - lo) > 0.7 * MAX_WAL:
            # The WAL cannot hold more: fold it into the snapshot, outside the timed calls.
            gc.collect()
            if mem_nodes is None:
                mem_nodes = (own_rss(rss()) - base, lo)
                mem_nodes_heap = own_heap()
            t0 = time.perf_counter()
            db.checkpoint()
            t_checkpoints += time.perf_counter() - t0
            checkpoints += 1
        rows = node_rows(tovik, lo, hi, score)
        t0 = time.perf_counter()
        ids = load_rows(db, layout, rows)
        t_tovik += time.perf_counter() - t0
        if ids[0] != lo + 1 or ids[-1] != hi:
            raise RuntimeError("unexpected node ids")
        del rows, ids
        rows = [(f"n{i}", i) for i in range(lo, hi)]
        t0 = time.perf_counter()
        conn.execute("BEGIN")
        conn.executemany("INSERT INTO nodes(key, score) VALUES (?, ?)", rows)
        conn.execute("COMMIT")
        t_sqlite += time.perf_counter() - t0
        del rows
    gc.collect()
    if mem_nodes is None:
        mem_nodes = (own_rss(rss()) - base, n)
        mem_nodes_trimmed = own_rss(trimmed_rss()) - base
        mem_nodes_heap = own_heap()
    else:
        mem_nodes_trimmed = None
    progress(f"  {layout} {n}: batch_create_nodes {t_tovik:.2f} s, executemany {t_sqlite:.2f} s")

    nodes_result = {"nodes": n, "batch_s": t_tovik, "executemany_s": t_sqlite, "checkpoints": checkpoints,
                    "checkpoints_s": t_checkpoints, "mem_nodes": mem_nodes[0], "mem_nodes_count": mem_nodes[1],
                    "mem_nodes_trimmed": mem_nodes_trimmed, "mem_nodes_heap": mem_nodes_heap, "edges": 0,
                    "whole": None}
    if args.nodes_only:
        db.close()
        conn.close()
        return nodes_result

    # The edge loop: five edges from each of the first min(n, EDGE_LOOP_MAX / 5) nodes.
    sources = min(n, EDGE_LOOP_MAX // EDGES_PER_NODE)
    edges = sources * EDGES_PER_NODE
    if layout == "file" and db.stats().wal_bytes + 60 * edges > 0.7 * MAX_WAL:
        t0 = time.perf_counter()
        db.checkpoint()
        t_checkpoints += time.perf_counter() - t0
        checkpoints += 1
    gc.collect()
    r0 = own_rss(rss())
    h0 = own_heap()
    db.begin()
    t0 = time.perf_counter()
    add_edges(db, 0, sources, n, etype)
    t_edges = time.perf_counter() - t0
    t0 = time.perf_counter()
    db.commit()
    t_edges_commit = time.perf_counter() - t0
    gc.collect()
    mem_edges = own_rss(rss()) - r0
    mem_edges_trimmed = own_rss(trimmed_rss()) - r0
    h1 = own_heap()
    mem_edges_heap = None if h0 is None or h1 is None else h1 - h0

    # Everything loaded, folded into a new snapshot at once.
    s1 = status()
    reset_peak()
    t0 = time.perf_counter()
    db.checkpoint() if layout == "file" else db.optimize()
    t_compact = time.perf_counter() - t0
    peak_compact = status()["VmHWM"]
    after = settle(s1["VmRSS"], max_window=args.settle_max)
    src, off, length = snapshot_range(layout, path)
    floor = raw_write_fsync(src, off, length, args.dir)
    held = max(0, peak_compact - s1["VmRSS"])
    held_floor = held_write_fsync(src, off, length, args.dir, held)
    t0 = time.perf_counter()
    db.close()
    t_close = time.perf_counter() - t0
    whole = {"compact_s": t_compact, "snapshot_bytes": length, "floor_s": floor, "held_bytes": held,
             "held_floor_s": held_floor, "peak": peak_compact, "close_s": t_close, **after}
    progress(f"  {layout} {n}: whole load {'checkpointed' if layout == 'file' else 'optimised'} in {t_compact:.2f} s "
             f"({length / MIB:.1f} MiB, floor {floor:.3f} s, {t_compact / floor:.1f}x; holding {held / MIB:.0f} MiB "
             f"{held_floor:.3f} s, {t_compact / held_floor:.1f}x), peak {peak_compact / MIB:.0f} MiB, "
             f"RSS {s1['VmRSS'] / MIB:.0f} -> {after['rss_steady'] / MIB:.0f} MiB, settled {after['settle_s']:.2f} s, "
             f"busy {after['busy_s']:.2f} s; close {t_close:.2f} s")

    step = n // EDGES_PER_NODE
    ex = conn.cursor().execute
    sql = "INSERT INTO edges VALUES (?, ?, ?)"
    conn.execute("BEGIN")
    t0 = time.perf_counter()
    for i in range(sources):
        s = i + 1
        h = i * 2654435761 % n
        ex(sql, (s, 1, h + 1))
        ex(sql, (s, 1, (h + step) % n + 1))
        ex(sql, (s, 1, (h + 2 * step) % n + 1))
        ex(sql, (s, 1, (h + 3 * step) % n + 1))
        ex(sql, (s, 1, (h + 4 * step) % n + 1))
    t_sqlite_edges = time.perf_counter() - t0
    t0 = time.perf_counter()
    conn.execute("COMMIT")
    t_sqlite_edges_commit = time.perf_counter() - t0
    conn.close()
    progress(f"  {layout} {n}: add_edge loop {t_edges:.2f} s + commit {t_edges_commit:.2f} s, "
             f"sqlite3 {t_sqlite_edges:.2f} s + commit {t_sqlite_edges_commit:.2f} s")
    shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
    return {**nodes_result, "edges": edges, "edge_loop_s": t_edges, "edge_commit_s": t_edges_commit,
            "sqlite_edge_loop_s": t_sqlite_edges, "sqlite_edge_commit_s": t_sqlite_edges_commit,
            "mem_edges": mem_edges, "mem_edges_trimmed": mem_edges_trimmed, "mem_edges_heap": mem_edges_heap,
            "whole": whole}


def case_auto(tovik, args):
    """The load of case_load without explicit checkpoints: into a WAL that holds it all, and with
    automatic checkpoints into a small WAL."""
    n = args.nodes
    # WAL bytes: about 96 per node (key + integer) and 48 per edge; the primary region is three
    # quarters of the area.
    need = (n * 96 + n * EDGES_PER_NODE * 48) * 4 // 3 + (64 << 20)
    if need > MAX_WAL:
        return {"skipped": f"a WAL for the whole load would need {need >> 20} MiB, more than a file takes"}
    result = {}
    runs = [("plain", (need + PAGE - 1) // PAGE * PAGE, False)] + [(f"auto{w >> 20}", w, True) for w in AUTO_WALS]
    for name, wal, auto in runs:
        path = db_path(args.dir, "file", "auto-" + name)
        db = open_db(tovik, "file", path, wal_size=wal, auto=auto)
        score = db.get_or_create_propkey("score")
        etype = db.get_or_create_etype("LINK")
        t0 = time.perf_counter()
        load_range(tovik, db, "file", 0, n, score, etype)
        t = time.perf_counter() - t0
        gen = db.stats().snapshot_gen
        db.close()
        os.unlink(path)
        result[name] = {"seconds": t, "wal_size": wal, "checkpoints": gen}
        progress(f"  auto {n}: {name} (WAL {wal >> 20} MiB): {t:.2f} s, {gen} checkpoints")
    return result


def case_vector(tovik, args):
    """set_node_vector in transactions of 1k, 5k, 20k and 50k calls: VEC_ROUNDS rounds, each running
    every size once (the order turned by one each round, so no size always runs first or last), and
    the median of each size's rounds. The per-call figures are the calling thread's CPU time: on a
    shared machine a 20 ms transaction is far likelier than a 1 ms one to be preempted, which wall
    time would count against the larger transaction (wall medians are in the JSON)."""
    out = {}
    vec = [0.25 + 0.01 * k for k in range(VEC_DIM)]
    nodes = max(VEC_TX)
    clock = time.thread_time
    for layout in ("dir", "mvcc", "file"):
        path = db_path(args.dir, layout, "vector")
        db = open_db(tovik, layout, path)
        score = db.get_or_create_propkey("score")
        key = db.get_or_create_propkey("embedding")
        create_nodes(tovik, db, layout, 0, nodes, score)
        runs = {size: [] for size in VEC_TX}
        for r in range(VEC_ROUNDS):
            for j in range(len(VEC_TX)):
                size = VEC_TX[(j + r) % len(VEC_TX)]
                db.begin()
                setv = db.set_node_vector
                tail = size - size // 10
                w0, t0 = time.perf_counter(), clock()
                for i in range(tail):
                    setv(i + 1, key, vec)
                t1 = clock()
                for i in range(tail, size):
                    setv(i + 1, key, vec)
                t2, w2 = clock(), time.perf_counter()
                db.commit()
                w3 = time.perf_counter()
                runs[size].append(((t2 - t0) / size, (t2 - t1) / (size - tail), w3 - w2, (w2 - w0) / size))
        rows = []
        for size in VEC_TX:
            per_call, last_tenth, commit, wall = (statistics.median(x[k] for x in runs[size]) for k in range(4))
            rows.append({"size": size, "per_call_s": per_call, "last_tenth_per_call_s": last_tenth, "commit_s": commit,
                         "wall_per_call_s": wall, "rounds_per_call_s": [x[0] for x in runs[size]],
                         "rounds_wall_per_call_s": [x[3] for x in runs[size]]})
            progress(f"  vector {layout}: {size} calls: median {per_call * 1e6:.2f} us CPU per call "
                     f"({min(x[0] for x in runs[size]) * 1e6:.2f}-{max(x[0] for x in runs[size]) * 1e6:.2f}), "
                     f"wall {wall * 1e6:.2f} us, last tenth {last_tenth * 1e6:.2f} us, commit {commit:.3f} s")
        db.close()
        shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
        out[layout] = rows
    return out


def case_vacuum(tovik, args):
    """A single file whose snapshots grow past 1 GiB over several checkpoints, then vacuumed."""
    path = db_path(args.dir, "file", "vacuum")
    db = open_db(tovik, "file", path, wal_size=512 << 20)
    name = db.get_or_create_propkey("text")
    pad = "x" * (VACUUM_STRING - 12)
    for p in range(VACUUM_PHASES):
        lo, hi = VACUUM_NODES * p // VACUUM_PHASES, VACUUM_NODES * (p + 1) // VACUUM_PHASES
        for a in range(lo, hi, 10_000):
            rows = [(f"n{i}", [(name, tovik.PropValue.string(f"{i:012d}{pad}"))]) for i in range(a, min(hi, a + 10_000))]
            db.batch_create_nodes(rows)
        t0 = time.perf_counter()
        db.checkpoint()
        h = read_header(path)
        progress(f"  vacuum: checkpoint {p + 1}/{VACUUM_PHASES}: {time.perf_counter() - t0:.1f} s, snapshot "
                 f"{h['snapshot_pages'] * h['page_size'] / MIB:.0f} MiB from page {h['snapshot_start']}")
    st = os.stat(path)
    before = {"size": st.st_size, "allocated": st.st_blocks * 512}
    t0 = time.perf_counter()
    db.vacuum()
    t_vacuum = time.perf_counter() - t0
    db.close()
    h = read_header(path)
    st = os.stat(path)
    os.unlink(path)
    ps = h["page_size"]
    return {"before": before, "size": st.st_size, "allocated": st.st_blocks * 512, "vacuum_s": t_vacuum,
            "snapshot_bytes": h["snapshot_pages"] * ps, "snapshot_offset": h["snapshot_start"] * ps,
            "wal_bytes": h["wal_pages"] * ps}


CASES = {"load": case_load, "batch": case_batch, "auto": case_auto, "vector": case_vector, "vacuum": case_vacuum}


def child_main(args):
    import tovik
    os.makedirs(args.dir, exist_ok=True)
    result = CASES[args.child](tovik, args)
    print("RESULT " + json.dumps(result), flush=True)


# ---- the parent: run the cases, cap their memory, print the tables ----

_running = []  # the case's child process while it runs


def stop(*_):
    """SIGTERM: the running case stops too, and the files go with the parent's cleanup."""
    for proc in _running:
        proc.kill()
        proc.wait()
    sys.exit(143)


def run_child(args, case, workdir, layout="file", nodes=0):
    """Runs one case in a child process; returns its result, or {"failed": why}."""
    cap = int(args.mem_cap_gb * (1 << 30))
    cmd = [sys.executable, os.path.abspath(__file__), "--child", case, "--layout", layout, "--nodes", str(nodes),
           "--dir", workdir, "--settle-max", str(args.settle_max)] + (["--nodes-only"] if args.nodes_only else [])

    def limit():
        # A backstop only: address space runs well above RSS (thread arenas, and mappings of a
        # whole database file: at 10M a single file grows past 10 GB, and a checkpoint maps it
        # again while the live snapshot's mapping still stands).
        backstop = cap + (64 << 30)
        resource.setrlimit(resource.RLIMIT_AS, (backstop, backstop))

    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, preexec_fn=limit)
    _running.append(proc)
    over = {"peak": 0, "killed": False}

    def watch():
        status_path = f"/proc/{proc.pid}/status"
        while proc.poll() is None:
            try:
                with open(status_path) as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            r = int(line.split()[1]) * 1024
                            over["peak"] = max(over["peak"], r)
                            if r > cap and not over["killed"]:
                                over["killed"] = True
                                proc.kill()
            except OSError:
                return
            time.sleep(0.05)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    out, _ = proc.communicate()
    _running.remove(proc)
    watcher.join()
    shutil.rmtree(workdir, ignore_errors=True)
    if over["killed"]:
        return {"failed": f"over the {args.mem_cap_gb:g} GB cap (killed at {over['peak'] / 1e9:.1f} GB RSS)"}
    for line in out.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    return {"failed": f"exit status {proc.returncode}"}


def fmt_bytes(b):
    return f"{b / MIB:,.1f} MiB" if b < (1 << 30) else f"{b / (1 << 30):,.2f} GiB"


def verdict(value, goal, at_most=True):
    ok = value <= goal if at_most else value >= goal
    return "met" if ok else "missed"


class Table:
    def __init__(self, title, headers):
        self.title, self.headers, self.rows = title, headers, []

    def add(self, *cells):
        self.rows.append([str(c) for c in cells])

    def markdown(self):
        lines = [f"**{self.title}**", "", "| " + " | ".join(self.headers) + " |",
                 "|" + "|".join("---" if i < 2 else "---:" for i in range(len(self.headers))) + "|"]
        lines += ["| " + " | ".join(r) + " |" for r in self.rows]
        return "\n".join(lines)


def mem_brackets(trimmed, heap, count):
    """The bracket after an RSS figure per item: after malloc_trim, and the C heap in use."""
    parts = [f"{trimmed / count:.0f}"] if trimmed is not None else []
    if heap is not None:
        parts.append(f"{heap / count:.0f} allocated")
    return f" ({'; '.join(parts)})" if parts else ""


def held_cells(fold):
    """The memory a fold held above its starting RSS, the floor measured holding as much, and the
    fold against it: context beside the plain floor, which the verdicts keep."""
    if "held_floor_s" not in fold:
        return "–", "–", "–"
    return (fmt_bytes(fold["held_bytes"]), f"{fold['held_floor_s']:.3f}",
            f"{fold['compact_s'] / fold['held_floor_s']:.1f}")


def report(results, sizes):
    """The tables, as Markdown: one row per size and layout, each figure beside its goal."""
    tables = []
    loads = results["load"]
    t = Table("Checkpoint (single file) and optimise (directories): the last of the load's 8, against one write + "
              "fsync of the same snapshot bytes (the verdict) and against the same made while holding as much fresh memory as "
              "the fold held above its starting RSS (held; context); time per MiB against the smallest size's",
              ["size", "layout", "snapshot", "seconds", "floor s", "/ floor", "goal", "held", "held floor s",
               "/ held floor", "s per MiB", "per MiB / smallest size's", "goal"])
    per_mib_small = {}
    for size in sizes:
        for layout in LAYOUTS:
            r = loads.get((size, layout))
            if r is None:
                continue
            if "failed" in r:
                t.add(size, LAYOUT_NAMES[layout], "–", r["failed"], *[""] * 9)
                continue
            last = r["phases"][-1]
            ratio = last["compact_s"] / last["floor_s"]
            goal = 3 if layout == "file" else 4
            per_mib = last["compact_s"] / (last["snapshot_bytes"] / MIB)
            per_mib_small.setdefault(layout, per_mib)
            growth = per_mib / per_mib_small[layout]
            t.add(size, LAYOUT_NAMES[layout], fmt_bytes(last["snapshot_bytes"]), f"{last['compact_s']:.2f}",
                  f"{last['floor_s']:.3f}", f"{ratio:.1f}", f"≤ {goal} ({verdict(ratio, goal)})",
                  *held_cells(last), f"{per_mib:.4f}", f"{growth:.2f}", "flat")
    tables.append(t)

    t = Table("Memory of the load with a checkpoint / optimise after each eighth: peak RSS of the whole load "
              "against the final snapshot; after the last checkpoint: RSS before it, when it returned and once "
              "steady, and how long RSS kept moving and the process kept working. Every RSS figure is less the "
              "interpreter's own RSS before the open (its column)",
              ["size", "layout", "interpreter", "peak RSS", "/ snapshot", "goal", "RSS before", "at return",
               "steady", "steady / snapshot", "RSS settled after", "busy after", "goal"])
    for size in sizes:
        for layout in LAYOUTS:
            r = loads.get((size, layout))
            if r is None or "failed" in r:
                if r is not None:
                    t.add(size, LAYOUT_NAMES[layout], r["failed"], "", "", "", "", "", "", "", "", "", "")
                continue
            last = r["phases"][-1]
            snap = last["snapshot_bytes"]
            base = r["base_rss"]
            ratio = (r["peak_rss"] - base) / snap
            settle_s = max(p["settle_s"] for p in r["phases"])
            busy_s = max(p["busy_s"] for p in r["phases"])
            t.add(size, LAYOUT_NAMES[layout], fmt_bytes(base), fmt_bytes(r["peak_rss"] - base), f"{ratio:.1f}",
                  f"≤ 3 ({verdict(ratio, 3)})", fmt_bytes(last["rss_before"] - base),
                  fmt_bytes(last["rss_at_return"] - base), fmt_bytes(last["rss_steady"] - base),
                  f"{(last['rss_steady'] - base) / snap:.1f}", f"{last['settle_s']:.2f} s (max {settle_s:.2f})",
                  f"{last['busy_s']:.2f} s (max {busy_s:.2f})",
                  f"≤ 1 s ({verdict(max(settle_s, busy_s), 1.0)})")
    tables.append(t)

    batches = results["batch"]
    t = Table("Bulk writes against sqlite3 (node and edge rates: sqlite3's time / Tovik's), and the RSS left by "
              "un-checkpointed data per node and per edge (as the system sees it, less the growth of sqlite3's own heap; "
              "in brackets after malloc_trim, then the C heap in use: chunks allocated and not freed)",
              ["size", "layout", "batch ns/node", "sqlite3 ns/node", "rate ×", "goal", "add_edge ns", "sqlite3 ns",
               "rate ×", "goal", "B per node", "goal", "B per edge", "goal"])
    for size in sizes:
        for layout in LAYOUTS:
            r = batches.get((size, layout))
            if r is None:
                continue
            if "failed" in r:
                t.add(size, LAYOUT_NAMES[layout], r["failed"], *[""] * 11)
                continue
            n, e = r["nodes"], r["edges"]
            node_x = r["executemany_s"] / r["batch_s"]
            per_node = r["mem_nodes"] / r["mem_nodes_count"]
            node_trim = mem_brackets(r["mem_nodes_trimmed"], r.get("mem_nodes_heap"), r["mem_nodes_count"])
            node_cells = [f"{r['batch_s'] / n * 1e9:.0f}", f"{r['executemany_s'] / n * 1e9:.0f}", f"{node_x:.2f}",
                          f"≥ 1.5 ({verdict(node_x, 1.5, False)})"]
            if e == 0:  # --nodes-only
                t.add(size, LAYOUT_NAMES[layout], *node_cells, "–", "–", "–", "", f"{per_node:.0f}{node_trim}",
                      f"≤ 128 ({verdict(per_node, 128)})", "–", "")
                continue
            tov_e = r["edge_loop_s"] + r["edge_commit_s"]
            sql_e = r["sqlite_edge_loop_s"] + r["sqlite_edge_commit_s"]
            edge_x = sql_e / tov_e
            per_edge = r["mem_edges"] / e
            t.add(size, LAYOUT_NAMES[layout], *node_cells, f"{tov_e / e * 1e9:.0f}",
                  f"{sql_e / e * 1e9:.0f}", f"{edge_x:.2f}", f"≥ 1 ({verdict(edge_x, 1.0, False)})",
                  f"{per_node:.0f}{node_trim}", f"≤ 128 ({verdict(per_node, 128)})",
                  f"{per_edge:.0f}{mem_brackets(r['mem_edges_trimmed'], r.get('mem_edges_heap'), e)}",
                  f"≤ 64 ({verdict(per_edge, 64)})")
    tables.append(t)

    t = Table("The whole bulk load above (nodes, then the add_edge loop's edges), un-checkpointed, folded into "
              "one snapshot by one checkpoint / optimise, against one write + fsync of the same bytes (and the same made "
              "while holding what the fold held, as above)",
              ["size", "layout", "snapshot", "seconds", "floor s", "/ floor", "goal", "held", "held floor s",
               "/ held floor", "s per MiB", "peak RSS", "RSS before", "steady", "settled after", "busy after",
               "close s"])
    for size in sizes:
        for layout in LAYOUTS:
            r = batches.get((size, layout))
            if r is None or "failed" in r or r["whole"] is None:
                continue
            w = r["whole"]
            ratio = w["compact_s"] / w["floor_s"]
            goal = 3 if layout == "file" else 4
            t.add(size, LAYOUT_NAMES[layout], fmt_bytes(w["snapshot_bytes"]), f"{w['compact_s']:.2f}",
                  f"{w['floor_s']:.3f}", f"{ratio:.1f}", f"≤ {goal} ({verdict(ratio, goal)})", *held_cells(w),
                  f"{w['compact_s'] / (w['snapshot_bytes'] / MIB):.4f}", fmt_bytes(w["peak"]),
                  fmt_bytes(w["rss_before"]), fmt_bytes(w["rss_steady"]), f"{w['settle_s']:.2f} s",
                  f"{w['busy_s']:.2f} s", f"{w['close_s']:.2f}")
    tables.append(t)

    autos = results["auto"]
    if autos:
        t = Table("Single-file load with auto_checkpoint=True, checkpoint_threshold=0.5 against the same load into "
                  "a WAL that holds all of it (speed = time without / time with)",
                  ["size", "without: s", "its WAL", "with: WAL", "s", "checkpoints", "speed", "goal (1M)"])
        for size in sizes:
            r = autos.get(size)
            if r is None:
                continue
            if "failed" in r or "skipped" in r:
                t.add(size, r.get("failed") or r.get("skipped"), *[""] * 6)
                continue
            plain = r["plain"]
            for name, run in r.items():
                if name == "plain":
                    continue
                speed = plain["seconds"] / run["seconds"]
                t.add(size, f"{plain['seconds']:.2f}", f"{plain['wal_size'] >> 20} MiB", f"{run['wal_size'] >> 20} MiB",
                      f"{run['seconds']:.2f}", run["checkpoints"], f"{speed:.2f}",
                      f"≥ 0.85 ({verdict(speed, 0.85, False)})")
        tables.append(t)

    vec = results.get("vector")
    if vec:
        t = Table(f"set_node_vector (32 floats) per call by transaction size ({max(VEC_TX):,} nodes), median of "
                  f"{VEC_ROUNDS} interleaved rounds, CPU time of the calling thread; the last tenth of each transaction on "
                  "its own",
                  ["layout", *[f"{s // 1000}k: µs/call" for s in VEC_TX], *[f"{s // 1000}k: last tenth" for s in VEC_TX],
                   f"{VEC_TX[-1] // 1000}k / {VEC_TX[0] // 1000}k", "goal"])
        if "failed" in vec:
            t.add(vec["failed"], *[""] * (2 * len(VEC_TX) + 2))
        else:
            for layout in ("dir", "mvcc", "file"):
                rows = vec[layout]
                growth = rows[-1]["per_call_s"] / rows[0]["per_call_s"]
                t.add(LAYOUT_NAMES[layout], *[f"{r['per_call_s'] * 1e6:.2f}" for r in rows],
                      *[f"{r['last_tenth_per_call_s'] * 1e6:.2f}" for r in rows], f"{growth:.2f}",
                      "flat" + (f" ({verdict(growth, 1.25)}: ≤ 1.25)" if layout != "file" else " (contrast)"))
        tables.append(t)

    vac = results.get("vacuum")
    if vac:
        t = Table("A vacuumed single file whose snapshot is over 1 GiB: blocks allocated on disk against the snapshot",
                  ["snapshot", "snapshot at offset", "file size", "allocated", "allocated / snapshot", "goal",
                   "before vacuum: size", "allocated"])
        if "failed" in vac:
            t.add(vac["failed"], *[""] * 7)
        else:
            ratio = vac["allocated"] / vac["snapshot_bytes"]
            t.add(fmt_bytes(vac["snapshot_bytes"]), fmt_bytes(vac["snapshot_offset"]), fmt_bytes(vac["size"]),
                  fmt_bytes(vac["allocated"]), f"{ratio:.2f}", f"≈ 1 ({verdict(ratio, 1.05)}: ≤ 1.05)",
                  fmt_bytes(vac["before"]["size"]), fmt_bytes(vac["before"]["allocated"]))
        tables.append(t)
    return "\n\n".join(tb.markdown() for tb in tables)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sizes", default="100k,1m", help="comma-separated among " + ", ".join(SIZES) + ", or node counts")
    p.add_argument("--full", action="store_true", help="add the 10M size")
    p.add_argument("--layouts", default=",".join(LAYOUTS))
    p.add_argument("--cases", default="load,batch,auto,vector", help="among " + ", ".join(CASES))
    p.add_argument("--vacuum", action="store_true", help="add the vacuum case (writes several GB)")
    p.add_argument("--nodes-only", action="store_true",
                   help="the batch case stops after batch_create_nodes (no add_edge loop, no fold)")
    p.add_argument("--mem-cap-gb", type=float, default=16.0, help="kill a case whose RSS passes this")
    p.add_argument("--settle-max", type=float, default=60.0, help="longest wait for RSS to settle after a checkpoint")
    p.add_argument("--dir", default=os.environ.get("TOVIK_BENCH_DIR"), help="where the files go")
    p.add_argument("--json", help="write every figure to this file")
    p.add_argument("--child", choices=sorted(CASES), help=argparse.SUPPRESS)
    p.add_argument("--layout", default="file", help=argparse.SUPPRESS)
    p.add_argument("--nodes", type=int, default=0, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        child_main(args)
        return

    sizes = [s.strip().lower() for s in args.sizes.split(",") if s.strip()]
    if args.full and "10m" not in sizes:
        sizes.append("10m")
    layouts = [l.strip() for l in args.layouts.split(",") if l.strip()]
    cases = {c.strip() for c in args.cases.split(",") if c.strip()}
    if args.vacuum:
        cases.add("vacuum")
    root = tempfile.mkdtemp(prefix="tovik-write-path-", dir=args.dir)
    # A run stopped from outside (timeout, kill) still removes its files.
    signal.signal(signal.SIGTERM, stop)
    results = {"load": {}, "batch": {}, "auto": {}}
    counter = [0]

    def workdir():
        counter[0] += 1
        # The figures so far, so that a run stopped part-way keeps what it measured.
        save_json(args.json, results)
        return os.path.join(root, f"case{counter[0]}")

    try:
        for size in sizes:
            n = SIZES[size] if size in SIZES else int(size)
            for layout in layouts:
                if "load" in cases:
                    print(f"== load, {size}, {LAYOUT_NAMES[layout]}", flush=True)
                    results["load"][(size, layout)] = run_child(args, "load", workdir(), layout, n)
            for layout in layouts:
                if "batch" in cases:
                    print(f"== batch, {size}, {LAYOUT_NAMES[layout]}", flush=True)
                    results["batch"][(size, layout)] = run_child(args, "batch", workdir(), layout, n)
            if "auto" in cases and "file" in layouts and n <= 1_000_000:
                print(f"== auto checkpoints, {size}", flush=True)
                results["auto"][size] = run_child(args, "auto", workdir(), "file", n)
        if "vector" in cases:
            print("== set_node_vector", flush=True)
            results["vector"] = run_child(args, "vector", workdir())
        if "vacuum" in cases:
            print("== vacuum past 1 GiB", flush=True)
            results["vacuum"] = run_child(args, "vacuum", workdir())
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print()
    print(report(results, sizes))
    save_json(args.json, results)


def save_json(path, results):
    if not path:
        return
    flat = {k: ({"|".join(kk) if isinstance(kk, tuple) else kk: vv for kk, vv in v.items()}
                if isinstance(v, dict) and k in ("load", "batch", "auto") else v) for k, v in results.items()}
    with open(path, "w") as f:
        json.dump(flat, f, indent=1)


if __name__ == "__main__":
    main()
