// The snapshot look-ups both engines make, in node-id terms. Every section is read through
// the snapshot reader's section access, which decompresses sections stored compressed, so a
// compressed snapshot reads like an uncompressed one.
#pragma once

#include <optional>

#include "storage/snapshot/reader.h"
#include "storage/types.h"

namespace tovik {

inline std::optional<PhysId> snap_phys(const SnapshotData* snap, NodeId id) {
  if (!snap) return std::nullopt;
  return snap->get_phys_node(id);
}

// The node id stored for a physical position (section 0); absent when unreadable.
inline std::optional<NodeId> snap_node(const SnapshotData& snap, PhysId p) { return snap.get_node_id(p); }

inline bool snap_has_edge(const SnapshotData* snap, NodeId src, ETypeId etype, NodeId dst) {
  if (!snap) return false;
  auto ps = snap->get_phys_node(src);
  if (!ps) return false;
  auto pd = snap->get_phys_node(dst);
  if (!pd) return false;
  return snap->has_edge(*ps, etype, *pd);
}

// fn(ETypeId, PhysId destination) for each out-edge of `p`, in stored order.
template <class Fn>
void snap_for_each_out(const SnapshotData& snap, PhysId p, Fn&& fn) {
  auto it = snap.iter_out_edges(p);
  while (auto e = it.next()) fn(e->etype, e->dst);
}

// fn(ETypeId, PhysId source) for each in-edge of `p` (none without in-edge lists).
template <class Fn>
void snap_for_each_in(const SnapshotData& snap, PhysId p, Fn&& fn) {
  auto it = snap.iter_in_edges(p);
  while (auto e = it.next()) fn(e->etype, e->src);
}

}  // namespace tovik
