// One road from a logged change to the delta, shared by both engines: a change in decoded form
// (`Change`), the one routine that applies it (`apply_change`), and the decoder that makes one
// from a WAL record (`decode_change`). A single-file write applies its change right after
// appending its record, a directory commit applies its transaction's changes in log order once
// its segment is synced, and recovery of either layout decodes and applies the records it
// replays: the same calls in the same order, so a live database and its reopened self read alike.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/names.h"
#include "engine/common/vectors.h"
#include "engine/common/delta.h"
#include "storage/snapshot/reader.h"
#include "storage/types.h"
#include "storage/wal/record.h"

namespace tovik {

// One logged change: what a WAL data record says, and what a live write applies. It borrows its
// text and values from the writer's arguments or from the record being decoded; nothing is copied
// into it. The fields each type reads follow its record's payload:
//   CreateNode                     node, text (the key; empty: none), props (see below)
//   DeleteNode                     node
//   AddEdge, DeleteEdge            node (the source), etype, dst
//   DefineLabel/Etype/Propkey      name_id, text (the name)
//   AddNodeLabel, RemoveNodeLabel  node, name_id (the label)
//   SetNodeProp, DelNodeProp       node, name_id (the property key), value (set only)
//   SetEdgeProp, DelEdgeProp       node, etype, dst, name_id, value (set only)
//   SetNodeVector, DelNodeVector   node, name_id, vector (set only), vector_head (set, optional)
// `props` exists only on the live road: a single-file creation with properties logs them as
// SetNodeProp records behind its CreateNode record and applies them with the creation, as one
// change to the node's record. `settled` is a directory's (see ApplyTarget::batch_order).
struct Change {
  WalRecordType type = WalRecordType::Begin;
  NodeId node = 0;
  ETypeId etype = 0;
  NodeId dst = 0;
  uint32_t name_id = 0;
  std::string_view text = {};
  PropValue* value = nullptr;             // moved from by apply_change
  std::vector<float>* vector = nullptr;   // moved from by apply_change
  // SetNodeVector: a copy of the vector's first elements the caller keeps beside it (VectorHead),
  // or none; read instead of the vector's block where it serves.
  std::span<const float> vector_head = {};
  std::span<std::pair<PropKeyId, PropValue>> props = {};  // values moved from by apply_change
  // SetNodeVector: the transaction settled at its calls what this vector does to the key's
  // property (a directory's, over its own writes to the slot), or the call found that it does
  // nothing (a single file's, under the locks its checks took), so the change leaves the property
  // alone.
  bool settled = false;
};

// Calls fn(payload) with the in-place payload writer of the change's record type, as its own type:
// a writer that appends one record dispatches on the change once and the record's size and bytes
// are then one virtual call each. `props` is not part of the payload.
template <class Fn>
decltype(auto) with_change_payload(const Change& c, Fn&& fn) {
  switch (c.type) {
    case WalRecordType::CreateNode: return fn(CreateNodeFields(c.node, c.text));
    case WalRecordType::DeleteNode: return fn(DeleteNodeFields(c.node));
    case WalRecordType::AddEdge:
    case WalRecordType::DeleteEdge: return fn(EdgeFields(c.node, c.etype, c.dst));
    case WalRecordType::DefineLabel:
    case WalRecordType::DefineEtype:
    case WalRecordType::DefinePropkey: return fn(DefineFields(c.name_id, c.text));
    case WalRecordType::AddNodeLabel:
    case WalRecordType::RemoveNodeLabel: return fn(NodeLabelFields(c.node, c.name_id));
    case WalRecordType::SetNodeProp: return fn(SetNodePropFields(c.node, c.name_id, *c.value));
    case WalRecordType::DelNodeProp:
    case WalRecordType::DelNodeVector: return fn(NodePropKeyFields(c.node, c.name_id));
    case WalRecordType::SetEdgeProp: return fn(SetEdgePropFields(c.node, c.etype, c.dst, c.name_id, *c.value));
    case WalRecordType::DelEdgeProp: return fn(EdgePropKeyFields(c.node, c.etype, c.dst, c.name_id));
    case WalRecordType::SetNodeVector: return fn(SetVectorFields(c.node, c.name_id, *c.vector));
    default: break;  // control and reserved records carry no change
  }
  return fn(BytesPayload(Bytes()));
}

// The change's record payload as one WalPayload, written in place (into a ring page or a commit's
// batch buffer); each call dispatches on the change. `props` is not part of it.
class ChangePayload final : public WalPayload {
 public:
  explicit ChangePayload(const Change& c) : c_(c) {}
  size_t size() const override;
  void write_to(uint8_t* out) const override;

 private:
  const Change& c_;
};

// What a change reaches besides the delta. The live roads enter names into their dictionaries
// and hand out node ids themselves, under their own locks; replay leaves both to apply_change.
struct ApplyTarget {
  DeltaState& delta;
  const SnapshotData* snapshot = nullptr;  // null without a snapshot
  // Replay: a defined name enters its dictionary (raising its counter), a created node's id
  // raises `next_node_id`. Null on the live roads.
  NameDictionary* labels = nullptr;
  NameDictionary* etypes = nullptr;
  NameDictionary* propkeys = nullptr;
  uint64_t* next_node_id = nullptr;
  // A directory's commit hands vector changes to its stores itself, so they never wait in its
  // delta: when set, they are appended here. Otherwise they wait in the delta as pending.
  PendingVectorList* vectors = nullptr;
  // The committed vectors, which a vector set looks at to tell a value they hide
  // (vector_takes_hidden_value). Null: none (the delta's pending vectors still count). Their lock
  // is `stores_mu`, taken shared around that look; null when the caller holds it already.
  const VectorStoreMap* stores = nullptr;
  std::shared_mutex* stores_mu = nullptr;
  // The snapshot's vector values per key (load_vector_stores), which the changes of properties
  // count on from (DeltaState::vector_values). Null: the snapshot holds none.
  const VectorValueCounts* snapshot_values = nullptr;
  // Counted up by every change that may take an item (a vector, or a vector value of a live node)
  // from a key: a vector deletion, a vector value replaced or deleted, a node deleted. Null: not
  // counted.
  std::atomic<uint64_t>* item_removals = nullptr;
  // The records come in a directory batch's order: each transaction's property changes before its
  // vectors, whatever the order of its calls. Its vector calls settled then what each does to a
  // property the transaction also writes (the pending value is the outcome), so replay marks the
  // vector changes of such slots `settled`, as the live commit does.
  bool batch_order = false;
};

// Applies one change: the only routine that changes a delta's content (its pass key is made
// here and nowhere else). What each type does:
//   CreateNode   a node the snapshot holds is left to it (replay of an id a later checkpoint folded
//                in; properties given with it are set as their records would be); any other id is
//                recorded as created, with no state left from writes that named it before it was
//                handed out (no deletion, no modified record).
//   DeleteNode   deletes the node and, unless the delta itself created it, every live edge that
//                touches it (snapshot edges both ways and edges the delta added), so that edge
//                tests, listings and counts agree with the neighbour lists. Each edge it takes
//                loses its properties, as under DeleteEdge.
//   AddEdge      records the addition unless the snapshot holds the edge live: an edge is one
//                triple, listed and counted once. A pending deletion of a snapshot edge is cancelled.
//   DeleteEdge   cancels the delta's addition, or records the deletion of a snapshot edge; an edge
//                neither holds is left alone (a recorded deletion of an edge that never existed
//                would count against count_edges and swallow a later addition of it). A live edge
//                takes its properties with it (DeltaState::drop_edge_props): the delta's changes to
//                them go and the snapshot's are recorded as deleted, so the edge added again, a
//                fold and a reopen read none of them. The deletion's records are all it takes, so
//                a log written before this rule replays to the same state or one without the old
//                values. Properties recorded on a triple that is no live edge stay.
//   DelEdgeProp  marks the property deleted where there is something to hide: a triple the delta
//                records properties for, or an edge of the snapshot; elsewhere nothing changes.
//   Define*      the name enters the delta's names (and the target's dictionary, when given).
//   SetNodeVector  unless `settled`, first writes the vector over a vector value it finds hidden
//                under its key (vector_takes_hidden_value); then as the rest.
// Every change that gives or takes a live node's vector-valued property, or the node itself, keeps
// the count of its key's vector values (DeltaState::count_vector_value), for keys that hold one.
//   the rest     the delta's member of the same name (a vector change: the target's vector list
//                instead, when given).
void apply_change(Change& c, const ApplyTarget& t);

// The two roads into apply_change end in the same state because a transaction's commit leaves the
// delta as its calls, applied one by one in the order they were made, would leave it. A
// single-file write applies its change at once, so its transaction reaches the delta in call
// order by construction. A directory transaction keeps no list of calls but the net change per
// item in its pending maps, and its commit walks them in one fixed order; why that order means
// what the calls meant, and the rules of a node's deletion that make it so, are written beside
// that walk (engine/multi_file/pending.h). Recovery applies a directory's records in the order
// they were logged, so it reaches the state of the live commit.

// The storage a decoded change borrows its text and values from, reused from record to record.
struct DecodedValues {
  std::string text;
  PropValue value;
  std::vector<float> vector;
};

// Decodes a data record into `c`, its text and values parsed into `storage`. False for a record
// that carries no change (control and reserved codes) and for a payload that does not parse.
bool decode_change(const WalRecord& r, Change& c, DecodedValues& storage);

// Applies committed transactions in the order given (their COMMIT order). A record whose payload
// does not parse is skipped; the rest of its transaction is still applied. A vector slot whose last
// change in a transaction is a vector every store refuses (only another writer logs one) keeps
// what it had before that transaction, as that commit's refusal left it. With the target's
// `batch_order`, a vector set of a slot whose property its transaction also writes is `settled`.
void replay_transactions(const std::vector<CommittedTransaction>& transactions, const ApplyTarget& target);

}  // namespace tovik
