"""A directory database with MVCC: a manifest, snapshot files and WAL segments in one directory.

An existing directory opens as a directory database; every commit is synced. Writes wait in the
handle's one transaction and reach readers, the writer included, at commit(). optimize() folds
the log into a new snapshot file."""

import os
import tempfile

import tovik
from tovik import OpenOptions, PropValue, StreamOptions

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "inventory")
    os.mkdir(path)  # opening never creates the directory itself

    with tovik.Database(path, OpenOptions(mvcc=True)) as db:
        qty = db.get_or_create_propkey("qty")
        stocks = db.get_or_create_etype("STOCKS")

        db.begin()
        shop = db.create_node("shop:main")
        items = db.batch_create_nodes([  # on a directory this joins the open transaction
            (f"item:{name}", [(qty, PropValue.int(n))]) for name, n in [("bolt", 120), ("nut", 300)]
        ])
        for item in items:
            db.add_edge(shop, stocks, item)
        print("before commit, visible:", db.node_exists(shop), db.count_nodes())
        db.commit()
        print("after commit, visible: ", db.node_exists(shop), db.count_nodes())

        # A transaction that is rolled back leaves nothing behind.
        db.begin()
        db.set_node_prop(items[0], qty, PropValue.int(0))
        db.rollback()
        print("bolts:", db.get_node_prop_int(items[0], qty))

        # A read-only transaction: reads as usual, any write is refused.
        db.begin(read_only=True)
        try:
            db.create_node("item:washer")
        except RuntimeError as e:
            print("read-only transaction:", e)
        db.commit()

        print(db.stats())
        print(db.stats().mvcc_stats)

        db.optimize()  # a new snapshot file and WAL segment; the log is folded in
        print("after optimize:", db.stats().snapshot_nodes, "nodes in the snapshot")
        print(sorted(os.listdir(path)))
        print("check:", db.check(), "| health:", tovik.health_check(db))
        print("batches:", db.stream_nodes(StreamOptions(batch_size=2)))

    # Reopen read-only: everything committed is there.
    with tovik.Database(path, OpenOptions(read_only=True)) as db:
        print("reopened:", [db.get_node_key(n) for n in db.list_nodes()], db.read_only)
