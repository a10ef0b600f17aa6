#include "core/engine/apply.h"

#include <vector>

#include "core/engine/snap_access.h"

namespace tovik {

void apply_create_node(DeltaState& delta, const SnapshotData* snap, NodeId id, std::optional<std::string_view> key) {
  if (snap_phys(snap, id)) return;
  if (key && key->empty()) key.reset();
  // Writes that named the id before it was handed out (a deletion, a label removal) must not
  // hide or change the node now created under it.
  delta.forget_node(id);
  delta.create_node(id, key);
}

void apply_delete_node(DeltaState& delta, const SnapshotData* snap, NodeId id) {
  if (delta.created_nodes().count(id)) {
    // The delta drops a node it created together with every edge it added for it.
    delta.delete_node(id);
    return;
  }
  std::vector<EdgeTriple> edges;
  if (auto p = snap_phys(snap, id)) {
    snap_for_each_out(*snap, *p, [&](ETypeId etype, PhysId dst_phys) {
      auto dst = snap_node(*snap, dst_phys);
      if (dst && !delta.is_edge_deleted(id, etype, *dst)) edges.push_back({id, etype, *dst});
    });
    snap_for_each_in(*snap, *p, [&](ETypeId etype, PhysId src_phys) {
      auto src = snap_node(*snap, src_phys);
      // A self-loop was already taken from the out-edges.
      if (src && *src != id && !delta.is_edge_deleted(*src, etype, id)) edges.push_back({*src, etype, id});
    });
  }
  if (auto it = delta.out_add().find(id); it != delta.out_add().end()) {
    for (const EdgeEnd& e : it->second) edges.push_back({id, e.etype, e.node});
  }
  if (auto it = delta.in_add().find(id); it != delta.in_add().end()) {
    for (const EdgeEnd& e : it->second) {
      if (e.node != id) edges.push_back({e.node, e.etype, id});
    }
  }
  delta.delete_node(id);
  for (const EdgeTriple& e : edges) delta.delete_edge(e.src, e.etype, e.dst);
}

void apply_add_edge(DeltaState& delta, const SnapshotData* snap, NodeId src, ETypeId etype, NodeId dst) {
  if (snap_has_edge(snap, src, etype, dst) && !delta.is_edge_deleted(src, etype, dst)) return;
  delta.add_edge(src, etype, dst);
}

void apply_delete_edge(DeltaState& delta, const SnapshotData* snap, NodeId src, ETypeId etype, NodeId dst) {
  if (!delta.is_edge_added(src, etype, dst) && !snap_has_edge(snap, src, etype, dst)) return;
  delta.delete_edge(src, etype, dst);
}

}  // namespace tovik
