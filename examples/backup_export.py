"""Getting data out and back in: online and offline backups and restore, JSON and JSON Lines
export, import into another database, and walking a database page by page."""

import json
import os
import tempfile

import tovik
from tovik import BackupOptions, ExportOptions, PaginationOptions, PropValue

with tempfile.TemporaryDirectory() as tmp:
    source = os.path.join(tmp, "library.tovik")
    with tovik.Database(source) as db:
        wrote = db.get_or_create_etype("WROTE")
        title = db.get_or_create_propkey("title")
        db.begin()
        author = db.create_node("author:le-guin")
        for name in ["The Dispossessed", "The Lathe of Heaven", "A Wizard of Earthsea"]:
            book = db.create_node(f"book:{name.lower().replace(' ', '-')}")
            db.set_node_prop(book, title, PropValue.string(name))
            db.add_edge(author, wrote, book)
        db.commit()

        # An online backup of an open database. A single file is checkpointed first (unless
        # BackupOptions(checkpoint=False)) and copied whole; the result names the file written,
        # which gets the .tovik extension when the given path lacks it.
        backup = tovik.create_backup(db, os.path.join(tmp, "backups", "monday"))
        print("backup:", os.path.relpath(backup.path, tmp), backup.type, backup.size, "bytes")
        info = tovik.get_backup_info(backup.path)
        print("info:  ", info.type, info.size, "bytes, taken at", info.timestamp)
        again = tovik.create_backup(db, backup.path, BackupOptions(overwrite=True))
        print("replaced:", again.path == backup.path)

        # Export: one JSON document (or JSON Lines, one record a line).
        exported = db.export_to_json(os.path.join(tmp, "library.json"), ExportOptions(pretty=True))
        print("exported:", exported)
        db.export_to_jsonl(os.path.join(tmp, "library.jsonl"))
        with open(os.path.join(tmp, "library.jsonl")) as f:
            print("first JSON Lines record:", json.loads(f.readline()))

        # Pages: a cursor names where the next page starts; walk until has_more is False.
        cursor = None
        while True:
            page = db.get_nodes_page(PaginationOptions(limit=2, cursor=cursor))
            print("page:", page.items, "total", page.total)
            if not page.has_more:
                break
            cursor = page.next_cursor

    # Restore: copy a backup to a place where it opens as a database.
    restored = tovik.restore_backup(backup.path, os.path.join(tmp, "restored.tovik"))
    with tovik.Database(restored) as db:
        print("restored:", db.count_nodes(), "nodes,", db.count_edges(), "edges")

    # An offline backup copies a database nobody has open.
    offline = tovik.create_offline_backup(source, os.path.join(tmp, "backups", "offline.tovik"))
    print("offline:", os.path.relpath(offline.path, tmp), offline.size, "bytes")

    # Import into another database: nodes get new ids, matched to their keys.
    with tovik.Database(os.path.join(tmp, "copy")) as db:
        result = db.import_from_json(os.path.join(tmp, "library.json"))
        print("imported:", result)
        le_guin = db.get_node_by_key("author:le-guin")
        assert le_guin is not None
        wrote_id = db.get_etype_id("WROTE")  # the names come with the document
        assert wrote_id is not None
        print("her books:", [key for _, key in db.traverse_out_with_keys(le_guin, wrote_id)])
        # Importing the same document again skips the nodes whose keys exist (skip_existing).
        print("again:   ", db.import_from_json(os.path.join(tmp, "library.json")),
              db.count_nodes(), "nodes,", db.count_edges(), "edges")
