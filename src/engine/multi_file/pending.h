// The pending changes of a directory transaction, read once at commit in the order its batch logs
// them. Every stage of the commit that needs them takes them from this one walk: the WAL batch
// encodes the logged changes, the delta applies the same changes through apply_change, and with
// MVCC the version chains derive their versions from them; no stage reads the pending maps on a
// road of its own. (The conflict keys are not derived here: a write records its key as it is made,
// since a later call may cancel its change and the key must still take part in the conflict test.)
//
// The batch order (each group in the iteration order of its map; a source's edges by type, then
// destination): the names get-or-create entered since the last commit, the transaction's label,
// edge-type and property-key definitions; per created node its CreateNode, AddNodeLabel and
// SetNodeProp records; a CreateNode and DeleteNode pair per id to keep (below); DeleteNode per
// deleted node, then per node deleted a second time; AddEdge; DeleteEdge; SetNodeProp or
// DelNodeProp per property of a node not created here; AddNodeLabel; RemoveNodeLabel; SetEdgeProp
// or DelEdgeProp, then DelEdgeProp per property of an edge a node's deletion took; SetNodeVector;
// DelNodeVector.
//
// Why a walk over maps means what the calls meant. Each map keeps, per item, the net effect of
// the calls on it; the order above puts definitions before their users, a creation before every
// write to the node and a node's deletion before every other write, so items are independent and
// any call order gives the state the walk gives. A node's deletion is the one call that changes
// other items, so it is folded in where it is made (pending.cpp holds each rule):
//   1. It drops what the transaction wrote to the node before it: the node's properties, labels,
//      out-edges and, for a node created here, its record and vectors (forget_writes_to). The
//      additions of edges into it made before it go at commit (settle_deletions), all but those
//      made after it (`added_after_deletion_`, the one trace of that order).
//   2. Writes after it stay pending and are logged after its DeleteNode record, where call order
//      applies them too: a property or label then lands on a node that no longer exists, which
//      reads show until a fold keeps only nodes, as on a single file. An edge added after an end's
//      deletion is added whatever a pending deletion of it said (the end's deletion took the edge
//      already); deleting it again cancels only that addition.
//   3. An edge's properties die with it, whichever deletion takes it: the pending ones at the call
//      (edge_props_die), the committed ones as DelEdgeProp records at commit for every key no later
//      write replaced (`props_dropped_`: the deletion's own records do not always say it, e.g. an
//      edge deleted and added again logs neither). The committed edges a node's deletion takes
//      get theirs too (`taken_props_`), with or without MVCC: replay would take them with the
//      DeleteNode record, but logged they end MVCC's property chains, both modes write the same
//      records, and a reader that applies each record as it stands reads no old value on an edge
//      added again.
//   4. A committed node deleted twice gets a second DeleteNode record (`deleted_again_`), which
//      takes what was written to it between the two; an id no node holds is deleted (and logged)
//      when an edge still names it, as a single file's deletion would be.
//   5. A node created and deleted here (`deleted_created_`) leaves no record, unless a logged
//      change still names its id: then a CreateNode and DeleteNode pair keeps the id taken, so a
//      reopen never hands it to a new node that would inherit those changes.
// The maps cannot express a write to a node that is then deleted (dropped, as call order would
// remove it), an edge's state between its calls, or earlier values of a key; no read tells.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/common/apply.h"
#include "engine/multi_file/db.h"

namespace tovik {

// One pending change as the walk yields it.
struct PendingChange {
  Change& change;
  // For the changes of a node this transaction creates (its CreateNode and the labels and
  // properties that go with it): the node's pending record, which its version copies.
  const NodeDelta* created = nullptr;
  // False for the deletion of a property of a node created here: the node starts without it, so
  // the batch and the delta skip it; only its version chain records it.
  bool logged = true;
  // False for the records that keep a created-and-deleted node's id and for a second deletion:
  // they change no version chain.
  bool versioned = true;
};

// A transaction's pending changes as its commit reads them. Made once the transaction is checked;
// making it settles the transaction's deletions (rules 1, 3 and 5 above, pending.cpp).
class PendingChanges {
 public:
  explicit PendingChanges(MultiFileTx& tx);

  // A name get-or-create entered and no commit logged yet: it leads the batch.
  void add_unlogged_name(NameKind kind, uint32_t id, std::string name) {
    names_.emplace_back(define_record_type(kind), id, std::move(name));
  }
  // What the walk yields beside the transaction's own maps: the names above and the ids kept by
  // a creation and deletion (rule 5).
  size_t unlogged_names() const { return names_.size(); }
  size_t kept_ids() const { return ids_to_keep_.size(); }

  // Calls fn(PendingChange&) for every change in batch order, and ahead(i) before the i-th
  // created node's. With `last_pass` each source's added edges are freed as soon as they are
  // yielded: a bulk commit's would otherwise stay allocated below the change set's new arrays and
  // leave that much heap behind, where given back one source at a time they are what those
  // arrays are carved from.
  template <class Fn, class Ahead>
  void walk(Fn&& fn, Ahead&& ahead, bool last_pass = false);
  template <class Fn>
  void walk(Fn&& fn) {
    walk(fn, [](size_t) {});
  }

 private:
  MultiFileTx& tx_;
  std::vector<NodeId> ids_to_keep_;  // rule 5
  std::vector<std::tuple<WalRecordType, uint32_t, std::string>> names_;
};

template <class Fn, class Ahead>
void PendingChanges::walk(Fn&& fn, Ahead&& ahead, bool last_pass) {
  using T = WalRecordType;
  MultiFileTx& tx = tx_;
  // Each change is made on the stack and borrows its text and values from the transaction.
  auto emit = [&](Change c, const NodeDelta* created = nullptr, bool logged = true, bool versioned = true) {
    PendingChange p{c, created, logged, versioned};
    fn(p);
  };
  for (const auto& [type, id, name] : names_) emit({.type = type, .name_id = id, .text = name});
  auto define = [&](T type, const NameMap& names) {
    for (const auto& [id, name] : names) emit({.type = type, .name_id = id, .text = name});
  };
  define(T::DefineLabel, tx.new_labels_);
  define(T::DefineEtype, tx.new_etypes_);
  define(T::DefinePropkey, tx.new_propkeys_);
  size_t i = 0;
  for (auto& [id, nd] : tx.created_nodes_) {
    ahead(i++);
    emit({.type = T::CreateNode, .node = id, .text = nd.key ? tx.keys_.view(nd.key) : std::string_view()}, &nd);
    if (nd.labels_added()) {
      for (LabelId l : *nd.labels_added()) emit({.type = T::AddNodeLabel, .node = id, .name_id = l}, &nd);
    }
    if (nd.props) {
      for (auto& [k, v] : *nd.props) {
        if (v) emit({.type = T::SetNodeProp, .node = id, .name_id = k, .value = &*v}, &nd);
        else emit({.type = T::DelNodeProp, .node = id, .name_id = k}, &nd, /*logged=*/false);
      }
    }
  }
  for (NodeId id : ids_to_keep_) {
    emit({.type = T::CreateNode, .node = id}, nullptr, true, /*versioned=*/false);
    emit({.type = T::DeleteNode, .node = id}, nullptr, true, /*versioned=*/false);
  }
  for (NodeId id : tx.deleted_nodes_) emit({.type = T::DeleteNode, .node = id});
  for (NodeId id : tx.deleted_again_) emit({.type = T::DeleteNode, .node = id}, nullptr, true, /*versioned=*/false);
  for (auto& [src, ends] : tx.added_edges_) {
    for (const EdgeEnd& e : ends) emit({.type = T::AddEdge, .node = src, .etype = e.etype, .dst = e.node});
    if (last_pass) ends = EdgeEndSet{};
  }
  if (last_pass) tx.added_edges_ = AdjacencyMap{};
  for (const auto& [src, ends] : tx.deleted_edges_) {
    for (const EdgeEnd& e : ends) emit({.type = T::DeleteEdge, .node = src, .etype = e.etype, .dst = e.node});
  }
  for (auto& [id, changes] : tx.node_props_) {
    for (auto& [k, v] : changes) {
      if (v) emit({.type = T::SetNodeProp, .node = id, .name_id = k, .value = &*v});
      else emit({.type = T::DelNodeProp, .node = id, .name_id = k});
    }
  }
  for (const auto& [id, set] : tx.labels_added_) {
    for (LabelId l : set) emit({.type = T::AddNodeLabel, .node = id, .name_id = l});
  }
  for (const auto& [id, set] : tx.labels_removed_) {
    for (LabelId l : set) emit({.type = T::RemoveNodeLabel, .node = id, .name_id = l});
  }
  for (auto& [e, changes] : tx.edge_props_) {
    for (auto& [k, v] : changes) {
      if (v) emit({.type = T::SetEdgeProp, .node = e.src, .etype = e.etype, .dst = e.dst, .name_id = k, .value = &*v});
      else emit({.type = T::DelEdgeProp, .node = e.src, .etype = e.etype, .dst = e.dst, .name_id = k});
    }
  }
  for (const auto& [e, k] : tx.taken_props_) {
    emit({.type = T::DelEdgeProp, .node = e.src, .etype = e.etype, .dst = e.dst, .name_id = k});
  }
  for (auto& [slot, v] : tx.vectors_set_) {
    emit({.type = T::SetNodeVector, .node = slot.node, .name_id = slot.key, .vector = &v.values,
          .vector_head = v.head.of(v.values.size()), .settled = tx.settles_vector(slot)});
  }
  for (const NodePropKey& slot : tx.vectors_deleted_) emit({.type = T::DelNodeVector, .node = slot.node, .name_id = slot.key});
}

}  // namespace tovik
