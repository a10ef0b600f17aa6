// The snapshot-aware delta changes and the replay of committed transactions (see apply.h).
#include "core/engine/apply.h"

#include <vector>

#include "core/engine/snap_access.h"

namespace tovik {

// Turns logged writes into delta changes, asking the snapshot first where the effect of a write
// depends on what it already holds. Replay takes the records one by one: node creation and
// deletion and edge changes go through the snapshot-aware functions, while names, labels,
// properties and vectors go to the delta directly. Each record is applied to the state left by
// those before it, so transactions and their records must run in log order. Besides the delta,
// replay brings the name dictionaries and the next node id up to date.
void apply_create_node(DeltaState& delta, const SnapshotData* snap, NodeId id, std::optional<std::string_view> key) {
  if (snap_phys(snap, id)) return;
  // From here on an empty key and a missing key are the same, so the node is created without one.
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
  // The triples are gathered before anything is changed, because the loops below walk the delta's
  // own edge sets, which deleting an edge alters. For node 7 with edges 7 to 7, 7 to 8 and 9 to 7,
  // the outgoing side gives the first two and the incoming side only the last.
  std::vector<EdgeTriple> edges;
  if (auto p = snap_phys(snap, id)) {
    snap_for_each_out(*snap, *p, [&](ETypeId etype, PhysId dst_phys) {
      auto dst = snap_node(*snap, dst_phys);
      // An edge already deleted in the delta is left out, so its deletion is not recorded a second
      // time.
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
      // The delta lists an added edge under both of its ends, so a self-loop was already taken
      // from out_add.
      if (e.node != id) edges.push_back({e.node, e.etype, id});
    }
  }
  delta.delete_node(id);
  for (const EdgeTriple& e : edges) delta.delete_edge(e.src, e.etype, e.dst);
}

void apply_add_edge(DeltaState& delta, const SnapshotData* snap, NodeId src, ETypeId etype, NodeId dst) {
  // Three cases meet here. An edge live in the snapshot needs no record, one the snapshot holds
  // but the delta deleted goes on to add_edge to have the deletion cancelled, and one the snapshot
  // lacks goes on to be recorded as added.
  if (snap_has_edge(snap, src, etype, dst) && !delta.is_edge_deleted(src, etype, dst)) return;
  delta.add_edge(src, etype, dst);
}

void apply_delete_edge(DeltaState& delta, const SnapshotData* snap, NodeId src, ETypeId etype, NodeId dst) {
  // The snapshot test ignores the delta's deletions, so deleting a snapshot edge that is already
  // deleted still reaches delete_edge.
  if (!delta.is_edge_added(src, etype, dst) && !snap_has_edge(snap, src, etype, dst)) return;
  delta.delete_edge(src, etype, dst);
}

void replay_transactions(const std::vector<CommittedTransaction>& transactions, ReplayTarget& t) {
  // Handles all three kinds of name; to_delta picks the delta's table and dict is the matching
  // dictionary. A payload that does not parse returns before either is touched, so the two stay in
  // step. The counter is moved past the replayed id to keep that id from being given to another
  // name.
  auto define = [&](NameDictionary& dict, const WalRecord& r, auto&& to_delta) {
    auto p = parse_define_payload(payload_bytes(r));
    if (!p) return;
    to_delta(p->id, p->name);
    dict.insert(p->id, p->name);
    dict.raise_counter_past(p->id);
  };
  for (const CommittedTransaction& tx : transactions) {
    for (const WalRecord& r : tx.records) {
      const Bytes payload = payload_bytes(r);
      switch (r.type()) {
        case WalRecordType::CreateNode: {
          auto p = parse_create_node_payload(payload);
          if (!p) break;
          std::optional<std::string_view> key;
          // The key is a view of characters it does not own, so p and payload have to stay in
          // scope until apply_create_node returns.
          if (p->key) key = *p->key;
          apply_create_node(t.delta, t.snapshot, p->node, key);
          // This runs even when the snapshot already holds the node and nothing was created. The
          // counter only rises: at 5, a record for node 9 moves it to 10, and one for node 3
          // leaves it at 5.
          if (p->node + 1 > t.next_node_id) t.next_node_id = p->node + 1;
          break;
        }
        case WalRecordType::DeleteNode:
          if (auto p = parse_delete_node_payload(payload)) apply_delete_node(t.delta, t.snapshot, *p);
          break;
        case WalRecordType::AddEdge:
          if (auto p = parse_edge_payload(payload)) apply_add_edge(t.delta, t.snapshot, p->src, p->etype, p->dst);
          break;
        case WalRecordType::DeleteEdge:
          if (auto p = parse_edge_payload(payload)) apply_delete_edge(t.delta, t.snapshot, p->src, p->etype, p->dst);
          break;
        case WalRecordType::DefineLabel:
          define(t.labels, r, [&](uint32_t id, const std::string& n) { t.delta.define_label(id, n); });
          break;
        case WalRecordType::DefineEtype:
          define(t.etypes, r, [&](uint32_t id, const std::string& n) { t.delta.define_etype(id, n); });
          break;
        case WalRecordType::DefinePropkey:
          define(t.propkeys, r, [&](uint32_t id, const std::string& n) { t.delta.define_propkey(id, n); });
          break;
        case WalRecordType::AddNodeLabel:
          // Label, property and vector records are applied without checking that the node exists.
          // What they leave under an id not yet created is cleared by forget_node when
          // apply_create_node creates it.
          if (auto p = parse_node_label_payload(payload)) t.delta.add_node_label(p->node, p->label);
          break;
        case WalRecordType::RemoveNodeLabel:
          if (auto p = parse_node_label_payload(payload)) t.delta.remove_node_label(p->node, p->label);
          break;
        case WalRecordType::SetNodeProp:
          if (auto p = parse_set_node_prop_payload(payload)) t.delta.set_node_prop(p->node, p->key, std::move(p->value));
          break;
        case WalRecordType::DelNodeProp:
          if (auto p = parse_node_prop_key_payload(payload)) t.delta.delete_node_prop(p->node, p->key);
          break;
        case WalRecordType::SetEdgeProp:
          if (auto p = parse_set_edge_prop_payload(payload)) {
            t.delta.set_edge_prop(p->src, p->etype, p->dst, p->key, std::move(p->value));
          }
          break;
        case WalRecordType::DelEdgeProp:
          if (auto p = parse_del_edge_prop_payload(payload)) t.delta.delete_edge_prop(p->src, p->etype, p->dst, p->key);
          break;
        case WalRecordType::SetNodeVector:
          if (auto p = parse_vector_payload(payload)) t.delta.set_pending_vector(p->node, p->key, std::move(p->values));
          break;
        case WalRecordType::DelNodeVector:
          // The payload has the same node and key form as DelNodeProp. The removal is itself
          // stored as a pending change, with nullopt where SetNodeVector passes the values.
          if (auto p = parse_node_prop_key_payload(payload)) t.delta.set_pending_vector(p->node, p->key, std::nullopt);
          break;
        default:
          break;  // control records never reach here; reserved codes carry nothing to replay
      }
    }
  }
}

}  // namespace tovik
