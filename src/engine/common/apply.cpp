// The one road from a logged change to the delta (see apply.h).
#include "engine/common/apply.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>
#include <vector>

#include "engine/common/read.h"
#include "engine/common/snap_access.h"

namespace tovik {

// The one maker of the delta's pass key outside its own tests.
struct DeltaApplyAccess {
  static DeltaState::Key key() { return {}; }
};

namespace {

const DeltaState::Key kKey = DeltaApplyAccess::key();

// ---- The count of vector values (see vectors.h) ----

// Whether the snapshot's node `phys` may hold a vector value.
bool snapshot_holds(const ApplyTarget& t, PhysId phys) {
  return !t.snapshot_values || t.snapshot_values->held_by(phys);
}

void note_removal(const ApplyTarget& t) {
  if (t.item_removals) t.item_removals->fetch_add(1, std::memory_order_acq_rel);
}

// Counts the change of (node, key) to a vector value of `length` (none: another value, or none),
// made by a write that found `before` in the node's record. Only a live node's value counts; a key
// that never held a vector value skips it unless the new value is one. Every vector value set
// comes here, so it reads what the write found, looks at the snapshot's node once, and reads the
// snapshot's value only where the record held no change of the slot and the snapshot holds values
// under the key.
void count_value_change(const ApplyTarget& t, NodeId node, PropKeyId key, std::optional<uint64_t> length,
                        const DeltaState::PropBefore& before, bool in_snapshot) {
  DeltaState& d = t.delta;
  if (delta_node_deleted(d, node)) return;
  bool was = before.vector;
  bool known = before.created;
  if (!known && !before.had && in_snapshot && t.stores) {
    // A vector the key's store loaded for the node and still holds came from the snapshot's value
    // there: the node is the snapshot's and the value a vector value, told without reading either.
    std::shared_lock<std::shared_mutex> stores_lock;
    if (t.stores_mu) stores_lock = std::shared_lock(*t.stores_mu);
    if (const auto store = t.stores->find(key); store != t.stores->end()) {
      if (const std::optional<uint64_t> id = store->second.vector_of(node); id && store->second.loaded(*id)) {
        known = true;
        was = true;
      }
    }
  }
  if (!known) {
    const std::optional<PhysId> phys = snap_phys(t.snapshot, node);
    if (!phys) return;  // no node holds the id
    if (!before.had && in_snapshot && snapshot_holds(t, *phys)) {
      was = t.snapshot->get_node_vector_bytes(*phys, key).has_value();
    }
  }
  const int64_t change = int64_t{length.has_value()} - int64_t{was};
  if (change == 0) {
    // A value over one of its length, under a key whose count knows that length: nothing changes.
    if (!length) return;
    const auto count = d.vector_values().find(key);
    if (count != d.vector_values().end() && count->second.made && count->second.dims == *length) return;
  }
  d.count_vector_value(kKey, key, change, length);
  if (change < 0) note_removal(t);
}

// The length of `value` when it is a vector value.
std::optional<uint64_t> vector_length(const PropValue* value) {
  if (!value || value->kind() != PropValue::Kind::Vector) return std::nullopt;
  return value->as_vector().size();
}

// Whether the snapshot may hold vector values under `key` (unknown counts: it may).
inline bool snapshot_may_count(const ApplyTarget& t, PropKeyId key) {
  return !t.snapshot_values || (!t.snapshot_values->empty() && t.snapshot_values->contains(key));
}

// count_value_change where the count may change: a vector value written, or one replaced (the
// record's change of the slot, or, without one, the snapshot's value under a key it holds values
// of). Most property writes are of other values over other values, told here without a look-up.
inline void count_if_vector(const ApplyTarget& t, NodeId node, PropKeyId key, std::optional<uint64_t> length,
                            const DeltaState::PropBefore& before) {
  const bool in_snapshot = snapshot_may_count(t, key);
  if (length || before.vector || (!before.had && !before.created && in_snapshot)) {
    count_value_change(t, node, key, length, before, in_snapshot);
  }
}

// Calls fn(key) for every key that may hold a vector value (each once).
template <class Fn>
void for_each_counted_key(const ApplyTarget& t, Fn&& fn) {
  const VectorValueChanges& delta = t.delta.vector_values();
  if (t.snapshot_values) {
    for (const auto& [key, count] : *t.snapshot_values) fn(key);
  }
  for (const auto& [key, change] : delta) {
    if (!t.snapshot_values || !t.snapshot_values->contains(key)) fn(key);
  }
}

// Uncounts the vector values of a live node that a change takes whole (its deletion, or a creation
// over its record).
void uncount_node_values(const ApplyTarget& t, NodeId node) {
  DeltaState& d = t.delta;
  if ((!t.snapshot_values || t.snapshot_values->empty()) && d.vector_values().empty()) return;
  // The node's record and its place in the snapshot, looked up once for every key.
  if (delta_node_deleted(d, node)) return;
  bool created = false;
  const NodeDelta* nd = d.get_node_delta(node, created);
  std::optional<PhysId> phys;
  if (!created) {
    phys = snap_phys(t.snapshot, node);
    if (!phys) return;  // no node holds the id
    if (!snapshot_holds(t, *phys)) phys.reset();  // nothing there to read
  }
  // The record holds a vector value only under a key the change set counts.
  if (!phys && (!nd || !nd->props || d.vector_values().empty())) return;
  std::vector<PropKeyId> held;
  for_each_counted_key(t, [&](PropKeyId key) {
    if (nd && nd->props) {
      if (const auto it = nd->props->find(key); it != nd->props->end()) {
        if (it->second && it->second->kind() == PropValue::Kind::Vector) held.push_back(key);
        return;
      }
    }
    if (phys && snapshot_may_count(t, key) &&
        t.snapshot->get_node_vector_bytes(*phys, key)) {
      held.push_back(key);
    }
  });
  for (PropKeyId key : held) d.count_vector_value(kKey, key, -1, std::nullopt);
  if (!held.empty()) note_removal(t);
}

void create_node(Change& c, const ApplyTarget& t) {
  DeltaState& delta = t.delta;
  const NodeId id = c.node;
  if (t.next_node_id && id + 1 > *t.next_node_id) *t.next_node_id = id + 1;
  if (snap_phys(t.snapshot, id)) {
    // The creation is left to the snapshot; properties given with it are set as their records
    // would be on replay.
    for (auto& [k, v] : c.props) {
      const std::optional<uint64_t> length = vector_length(&v);
      DeltaState::PropBefore before;
      delta.set_node_prop(kKey, id, k, std::move(v), &before);
      count_if_vector(t, id, k, length, before);
    }
    return;
  }
  // Whatever the id held goes (below); what the node is created with counts.
  uncount_node_values(t, id);
  for (const auto& [k, v] : c.props) {
    if (v.kind() == PropValue::Kind::Vector) delta.count_vector_value(kKey, k, 1, v.as_vector().size());
  }
  // An empty key is no key: the record cannot tell them apart.
  std::optional<std::string_view> key;
  if (!c.text.empty()) key = c.text;
  // Writes that named the id before it was handed out (a deletion, a label removal) must not
  // hide or change the node now created under it.
  delta.forget_node(kKey, id);
  if (c.props.empty()) delta.create_node(kKey, id, key);
  else delta.create_node(kKey, id, key, c.props);
}

// The values a change hands over move through temporaries: out of line, so that apply_change
// itself needs no frame for them.
[[gnu::noinline]] void set_prop(Change& c, const ApplyTarget& t) {
  DeltaState& d = t.delta;
  if (c.type == WalRecordType::SetNodeProp) {
    const std::optional<uint64_t> length = vector_length(c.value);
    DeltaState::PropBefore before;
    d.set_node_prop(kKey, c.node, c.name_id, std::move(*c.value), &before);
    count_if_vector(t, c.node, c.name_id, length, before);
  } else {
    d.set_edge_prop(kKey, c.node, c.etype, c.dst, c.name_id, std::move(*c.value));
  }
}

[[gnu::noinline]] void delete_node_prop(const Change& c, const ApplyTarget& t) {
  DeltaState::PropBefore before;
  t.delta.delete_node_prop(kKey, c.node, c.name_id, &before);
  count_if_vector(t, c.node, c.name_id, std::nullopt, before);
}

[[gnu::noinline]] void set_vector(Change& c, const ApplyTarget& t) {
  if (c.type == WalRecordType::SetNodeVector && !c.settled) {
    static const VectorStoreMap kNoStores;
    std::optional<PropValue> over = vector_takes_hidden_value(t.delta, t.snapshot, t.stores ? *t.stores : kNoStores,
                                                              t.stores_mu, c.node, c.name_id, *c.vector,
                                                              c.vector_head);
    if (over) t.delta.set_node_prop(kKey, c.node, c.name_id, std::move(*over));
  }
  std::optional<std::vector<float>> v;
  if (c.type == WalRecordType::SetNodeVector) v = std::move(*c.vector);
  else note_removal(t);
  if (t.vectors) t.vectors->emplace_back(NodePropKey{c.node, c.name_id}, std::move(v));
  else t.delta.set_pending_vector(kKey, c.node, c.name_id, std::move(v));
}

// An edge the deletion takes leaves no property behind: the change set forgets the changes it
// holds for the triple and records the snapshot's properties of it as deleted, so neither the edge
// added again later nor a fold brings an old value back.
void drop_edge_props(DeltaState& delta, const SnapshotData* snap, const EdgeTriple& e) {
  std::vector<PropKeyId> snapshot_keys;
  if (snap) {
    if (auto index = snap_edge_index(snap, e.src, e.etype, e.dst)) {
      if (auto props = snap->get_edge_props(*index)) {
        snapshot_keys.reserve(props->size());
        for (const auto& [key, value] : *props) snapshot_keys.push_back(key);
      }
    }
  }
  delta.drop_edge_props(kKey, e, snapshot_keys);
}

// The edges added in the change set that touch `id`, each once.
void added_edges_of(const DeltaState& delta, NodeId id, std::vector<EdgeTriple>& edges) {
  if (auto it = delta.out_add().find(id); it != delta.out_add().end()) {
    for (const EdgeEnd& e : it->second) edges.push_back({id, e.etype, e.node});
  }
  if (auto it = delta.in_add().find(id); it != delta.in_add().end()) {
    for (const EdgeEnd& e : it->second) {
      if (e.node != id) edges.push_back({e.node, e.etype, id});  // a self-loop is an out-edge already
    }
  }
}

[[gnu::noinline]] void delete_node(const ApplyTarget& t, NodeId id) {
  DeltaState& delta = t.delta;
  const SnapshotData* snap = t.snapshot;
  uncount_node_values(t, id);
  std::vector<EdgeTriple> edges;
  if (delta.created_nodes().count(id)) {
    // The delta drops a node it created together with every edge it added for it.
    if (!delta.edge_props().empty()) added_edges_of(delta, id, edges);
    delta.delete_node(kKey, id);
    for (const EdgeTriple& e : edges) drop_edge_props(delta, snap, e);
    return;
  }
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
  added_edges_of(delta, id, edges);
  delta.delete_node(kKey, id);
  for (const EdgeTriple& e : edges) {
    delta.delete_edge(kKey, e.src, e.etype, e.dst);
    drop_edge_props(delta, snap, e);
  }
}

void add_edge(DeltaState& delta, const SnapshotData* snap, NodeId src, ETypeId etype, NodeId dst) {
  if (snap_has_edge(snap, src, etype, dst) && !delta.is_edge_deleted(src, etype, dst)) return;
  delta.add_edge(kKey, src, etype, dst);
}

void delete_edge(DeltaState& delta, const SnapshotData* snap, NodeId src, ETypeId etype, NodeId dst) {
  const bool added = delta.is_edge_added(src, etype, dst);
  if (!added && !snap_has_edge(snap, src, etype, dst)) return;
  // Only a live edge has properties to lose: those recorded on a triple the deletion finds deleted
  // already were written after that deletion, and stay for the edge should it be added again.
  const bool live = added || !delta.is_edge_deleted(src, etype, dst);
  delta.delete_edge(kKey, src, etype, dst);
  if (live) drop_edge_props(delta, snap, EdgeTriple{src, etype, dst});
}

// A property deletion leaves a mark only where it hides something: a triple the change set records
// properties for, or an edge of the snapshot (which alone holds properties beside the change set).
// Elsewhere there is nothing to hide and the mark would only hold memory until the next fold: the
// deletions a directory logs for the properties a node's deletion took from its edges find them
// gone already, when the change set held them.
void delete_edge_prop(DeltaState& delta, const SnapshotData* snap, const Change& c) {
  if (delta.delete_recorded_edge_prop(kKey, EdgeTriple{c.node, c.etype, c.dst}, c.name_id)) return;
  if (snap_has_edge(snap, c.node, c.etype, c.dst)) delta.delete_edge_prop(kKey, c.node, c.etype, c.dst, c.name_id);
}

[[gnu::noinline]] void define_name(const ApplyTarget& t, WalRecordType type, uint32_t id, std::string_view name) {
  NameDictionary* dict = nullptr;
  switch (type) {
    case WalRecordType::DefineLabel:
      t.delta.define_label(kKey, id, std::string(name));
      dict = t.labels;
      break;
    case WalRecordType::DefineEtype:
      t.delta.define_etype(kKey, id, std::string(name));
      dict = t.etypes;
      break;
    default:
      t.delta.define_propkey(kKey, id, std::string(name));
      dict = t.propkeys;
      break;
  }
  if (!dict) return;
  dict->insert(id, std::string(name));
  dict->raise_counter_past(id);
}

}  // namespace

size_t ChangePayload::size() const {
  return with_change_payload(c_, [](const WalPayload& p) { return p.size(); });
}

void ChangePayload::write_to(uint8_t* out) const {
  with_change_payload(c_, [out](const WalPayload& p) { p.write_to(out); });
}

// Each case is one call (the heavy ones out of line), so that the dispatch itself keeps a small
// frame: a node creation, the most frequent change, pays for little more than its own work.
void apply_change(Change& c, const ApplyTarget& t) {
  DeltaState& d = t.delta;
  switch (c.type) {
    case WalRecordType::CreateNode: return create_node(c, t);
    case WalRecordType::DeleteNode: return delete_node(t, c.node);
    case WalRecordType::AddEdge: return add_edge(d, t.snapshot, c.node, c.etype, c.dst);
    case WalRecordType::DeleteEdge: return delete_edge(d, t.snapshot, c.node, c.etype, c.dst);
    case WalRecordType::DefineLabel:
    case WalRecordType::DefineEtype:
    case WalRecordType::DefinePropkey: return define_name(t, c.type, c.name_id, c.text);
    case WalRecordType::AddNodeLabel: return d.add_node_label(kKey, c.node, c.name_id);
    case WalRecordType::RemoveNodeLabel: return d.remove_node_label(kKey, c.node, c.name_id);
    case WalRecordType::SetNodeProp:
    case WalRecordType::SetEdgeProp: return set_prop(c, t);
    case WalRecordType::DelNodeProp: return delete_node_prop(c, t);
    case WalRecordType::DelEdgeProp: return delete_edge_prop(d, t.snapshot, c);
    case WalRecordType::SetNodeVector:
    case WalRecordType::DelNodeVector: return set_vector(c, t);
    default: return;  // control and reserved records carry no change
  }
}

bool decode_change(const WalRecord& r, Change& c, DecodedValues& storage) {
  const Bytes payload = payload_bytes(r);
  c = Change{};
  c.type = r.type();
  switch (c.type) {
    case WalRecordType::CreateNode: {
      auto p = parse_create_node_payload(payload);
      if (!p) return false;
      c.node = p->node;
      if (p->key) {
        storage.text = std::move(*p->key);
        c.text = storage.text;
      }
      return true;
    }
    case WalRecordType::DeleteNode: {
      auto p = parse_delete_node_payload(payload);
      if (!p) return false;
      c.node = *p;
      return true;
    }
    case WalRecordType::AddEdge:
    case WalRecordType::DeleteEdge: {
      auto p = parse_edge_payload(payload);
      if (!p) return false;
      c.node = p->src;
      c.etype = p->etype;
      c.dst = p->dst;
      return true;
    }
    case WalRecordType::DefineLabel:
    case WalRecordType::DefineEtype:
    case WalRecordType::DefinePropkey: {
      auto p = parse_define_payload(payload);
      if (!p) return false;
      c.name_id = p->id;
      storage.text = std::move(p->name);
      c.text = storage.text;
      return true;
    }
    case WalRecordType::AddNodeLabel:
    case WalRecordType::RemoveNodeLabel: {
      auto p = parse_node_label_payload(payload);
      if (!p) return false;
      c.node = p->node;
      c.name_id = p->label;
      return true;
    }
    case WalRecordType::SetNodeProp: {
      auto p = parse_set_node_prop_payload(payload);
      if (!p) return false;
      c.node = p->node;
      c.name_id = p->key;
      storage.value = std::move(p->value);
      c.value = &storage.value;
      return true;
    }
    case WalRecordType::DelNodeProp:
    case WalRecordType::DelNodeVector: {
      auto p = parse_node_prop_key_payload(payload);
      if (!p) return false;
      c.node = p->node;
      c.name_id = p->key;
      return true;
    }
    case WalRecordType::SetEdgeProp: {
      auto p = parse_set_edge_prop_payload(payload);
      if (!p) return false;
      c.node = p->src;
      c.etype = p->etype;
      c.dst = p->dst;
      c.name_id = p->key;
      storage.value = std::move(p->value);
      c.value = &storage.value;
      return true;
    }
    case WalRecordType::DelEdgeProp: {
      auto p = parse_del_edge_prop_payload(payload);
      if (!p) return false;
      c.node = p->src;
      c.etype = p->etype;
      c.dst = p->dst;
      c.name_id = p->key;
      return true;
    }
    case WalRecordType::SetNodeVector: {
      auto p = parse_vector_payload(payload);
      if (!p) return false;
      c.node = p->node;
      c.name_id = p->key;
      storage.vector = std::move(p->values);
      c.vector = &storage.vector;
      return true;
    }
    default:
      return false;  // control records never reach here; reserved codes carry nothing to replay
  }
}

namespace {

bool is_vector_record(const WalRecord& r) {
  return r.type() == WalRecordType::SetNodeVector || r.type() == WalRecordType::DelNodeVector;
}

// The (node, key) of a vector or node-property record; all four types begin with them.
std::optional<NodePropKey> record_slot(const WalRecord& r) {
  if (r.payload.size() < kNodePropKeyPayload) return std::nullopt;
  return NodePropKey{load_u64_le(r.payload.data()), load_u32_le(r.payload.data() + 8)};
}

// Whether a SetNodeVector record holds values every store refuses (none, a NaN, an infinity, all
// zeros), read in place. Only another writer's log holds one: the writes check values at the call.
bool holds_refused_vector(const WalRecord& r) {
  if (r.type() != WalRecordType::SetNodeVector || r.payload.size() < kSetVectorFixed) return false;
  const uint8_t* p = r.payload.data();
  const uint64_t count = std::min<uint64_t>(load_u32_le(p + 12), (r.payload.size() - kSetVectorFixed) / 4);
  bool any_nonzero = false;
  for (uint64_t i = 0; i < count; ++i) {
    const float v = load_f32_le(p + kSetVectorFixed + 4 * i);
    if (!std::isfinite(v)) return true;
    any_nonzero |= v != 0.0f;
  }
  return !any_nonzero;
}

// The vector slots whose last change in `tx` is a vector the store refuses. A commit hands the
// stores each slot's last change, replacing the transaction's earlier ones, and the refusal then
// leaves the slot as the transaction found it; replay, which gathers every transaction's vectors
// before the stores take them, gets the same by applying none of that transaction's changes of the
// slot. Empty, without a pass of its own, for a transaction that holds no such vector.
std::vector<NodePropKey> slots_left_as_found(const CommittedTransaction& tx) {
  std::vector<NodePropKey> out;
  if (std::none_of(tx.records.begin(), tx.records.end(), holds_refused_vector)) return out;
  std::unordered_set<NodePropKey, NodePropKeyHash> seen;
  for (auto it = tx.records.rbegin(); it != tx.records.rend(); ++it) {
    if (!is_vector_record(*it)) continue;
    const std::optional<NodePropKey> slot = record_slot(*it);
    if (slot && seen.insert(*slot).second && holds_refused_vector(*it)) out.push_back(*slot);
  }
  return out;
}

bool slot_before(const NodePropKey& a, const NodePropKey& b) {
  return a.node != b.node ? a.node < b.node : a.key < b.key;
}

// The node-property slots a directory transaction writes, ascending, whose vector changes its
// batch settled (ApplyTarget::batch_order). Empty, without a pass of its own, for a transaction
// that sets no vector.
std::vector<NodePropKey> slots_settled(const CommittedTransaction& tx) {
  std::vector<NodePropKey> out;
  const auto sets_vector = [](const WalRecord& r) { return r.type() == WalRecordType::SetNodeVector; };
  if (std::none_of(tx.records.begin(), tx.records.end(), sets_vector)) return out;
  for (const WalRecord& r : tx.records) {
    if (r.type() != WalRecordType::SetNodeProp && r.type() != WalRecordType::DelNodeProp) continue;
    if (const std::optional<NodePropKey> slot = record_slot(r)) out.push_back(*slot);
  }
  std::sort(out.begin(), out.end(), slot_before);
  return out;
}

}  // namespace

void replay_transactions(const std::vector<CommittedTransaction>& transactions, const ApplyTarget& target) {
  Change c;
  DecodedValues storage;
  for (const CommittedTransaction& tx : transactions) {
    const std::vector<NodePropKey> left = slots_left_as_found(tx);
    std::vector<NodePropKey> settled;
    if (target.batch_order) settled = slots_settled(tx);
    for (const WalRecord& r : tx.records) {
      if (!left.empty() && is_vector_record(r)) {
        const std::optional<NodePropKey> slot = record_slot(r);
        if (slot && std::find(left.begin(), left.end(), *slot) != left.end()) continue;
      }
      if (!decode_change(r, c, storage)) continue;
      if (!settled.empty() && c.type == WalRecordType::SetNodeVector) {
        c.settled = std::binary_search(settled.begin(), settled.end(), NodePropKey{c.node, c.name_id}, slot_before);
      }
      apply_change(c, target);
    }
  }
}

}  // namespace tovik
