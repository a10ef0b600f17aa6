"""Walking a graph: neighbours one hop away, bounded multi-hop traversals, shortest paths,
reachability and multi-step walks, on a small rail network.

    york -- leeds -- manchester -- liverpool
      \\                 |
       newcastle      sheffield -- nottingham      (plus a BUS from york to hull)
"""

import os
import tempfile

import tovik

with tempfile.TemporaryDirectory() as tmp, tovik.Database(os.path.join(tmp, "rail")) as db:
    rail = db.get_or_create_etype("RAIL")
    bus = db.get_or_create_etype("BUS")

    db.begin()
    city = {name: db.create_node(f"city:{name}") for name in
            ["york", "leeds", "manchester", "liverpool", "newcastle", "sheffield", "nottingham", "hull"]}
    for a, b in [("york", "leeds"), ("leeds", "manchester"), ("manchester", "liverpool"),
                 ("york", "newcastle"), ("manchester", "sheffield"), ("sheffield", "nottingham")]:
        db.add_edge(city[a], rail, city[b])  # edges are directed: one each way for a two-way line
        db.add_edge(city[b], rail, city[a])
    db.add_edge(city["york"], bus, city["hull"])
    db.commit()

    def names(ids):
        return [(db.get_node_key(n) or "?").removeprefix("city:") for n in ids]

    # One hop: neighbour ids, ids with keys, counts; with or without an edge-type filter.
    york = city["york"]
    print("from york, any edge:", names(db.traverse_out(york)))
    print("from york by rail:  ", [key for _, key in db.traverse_out_with_keys(york, rail)])
    print("into leeds by rail: ", db.traverse_in_count(city["leeds"], rail))
    print("york's out-edges:   ", db.get_out_edges(york), "degree", db.get_out_degree(york))

    # Bounded traversal, breadth first: every node reached, at its smallest depth, with the edge
    # that first led to it. direction is "out" (the default), "in" or "both".
    for r in db.traverse(york, max_depth=2, etype=rail):
        print(f"  depth {r.depth}: {names([r.node_id])[0]} via {names([r.edge_src])[0]}")
    print("2 to 3 stops out:", names(r.node_id for r in db.traverse(york, 3, rail, min_depth=2)))
    print("reachable in 4:  ", names(db.reachable_nodes(york, 4)))

    # Shortest paths count edges (every edge weighs 1); both searches give a path of fewest hops.
    path = db.find_path_bfs(york, city["nottingham"], etype=rail)
    print("york to nottingham:", names(path.path), f"{len(path)} nodes, {path.total_weight} hops")
    print("dijkstra agrees:   ", db.find_path_dijkstra(york, city["nottingham"], rail).path == path.path)
    print("edges:", [(e.src, e.etype, e.dst) for e in path.edges])
    # No path is no error: found is False (and the result is falsy).
    nowhere = db.find_path_bfs(city["hull"], york)
    print("hull to york:", nowhere.found, bool(nowhere), "| against the bus:",
          db.has_path(city["hull"], york, direction="in"))
    print("within 2 hops:", db.has_path(york, city["liverpool"], max_depth=2),
          "| within 3:", db.has_path(york, city["liverpool"], max_depth=3))

    # Multi-step walks: each step has its own direction and edge-type filter; the result is the
    # last step's frontier, each node once, with its key.
    two_stops = db.traverse_multi([york], [("out", rail), ("out", rail)])
    print("exactly two rail stops from york (repeats allowed):", [key for _, key in two_stops])
    print("how many:", db.traverse_multi_count([york], [("out", rail), ("out", rail)]))
