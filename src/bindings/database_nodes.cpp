// Database members: transactions, nodes and batch node creation.
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/database_frame.h"
#include "engine/common/batch.h"

namespace tovik::py::ops {
namespace {

constexpr char kBeginPrefix[] = "Failed to begin transaction: ";
constexpr char kCommitPrefix[] = "Failed to commit: ";
constexpr char kRollbackPrefix[] = "Failed to rollback: ";
constexpr char kCreateNodePrefix[] = "Failed to create node: ";
constexpr char kDeleteNodePrefix[] = "Failed to delete node: ";
constexpr char kBatchBeginPrefix[] = "Failed to begin: ";

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// A key matches when its first bytes are the prefix's bytes (no case folding, no normalisation).
bool has_prefix(const std::optional<std::string>& key, const std::string& prefix) {
  return key && key->size() >= prefix.size() && key->compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// ---- Transactions ----------------------------------------------------------------------------
//
// The engine holds the transaction Database.begin opens (its current transaction): the single
// file in its one slot, the directory in the handle's slot, which commit and rollback empty before
// the engine sees the transaction, so a failed commit consumes it as well.

Outcome<uint64_t> begin(const DbHandle& h, std::optional<bool> read_only) {
  const TxMode mode = read_only.value_or(false) ? TxMode::ReadOnly : TxMode::ReadWrite;
  return h.visit([&](auto& db) { return tx_outcome(kBeginPrefix, db.begin_current(mode)); });
}

// A transaction that is committed, though the handle ran out of memory taking it in, is not
// reported as a failed commit, nor one a single file could not take back as a failed commit or
// rollback: their reports say what happened, without that prefix (fail_ending).
Outcome<Nothing> commit(const DbHandle& h) {
  return h.visit([](auto& db) { return tx_outcome(kCommitPrefix, db.commit_current(), &fail_ending); });
}

Outcome<Nothing> rollback(const DbHandle& h) {
  return h.visit([](auto& db) { return tx_outcome(kRollbackPrefix, db.rollback_current(), &fail_ending); });
}

Outcome<bool> has_transaction(const DbHandle& h) {
  return h.visit([](auto& db) { return tx_outcome("", db.has_current()); });
}

// ---- Nodes -----------------------------------------------------------------------------------

Outcome<NodeId> create_node(const DbHandle& h, std::optional<std::string> key) {
  return tx_write(h, kCreateNodePrefix, [&](auto& tx) { return tx.create_node(view_of(key)); });
}

Outcome<Nothing> delete_node(const DbHandle& h, NodeId id) {
  return tx_write(h, kDeleteNodePrefix, [&](auto& tx) { return tx.delete_node(id); });
}

// The reads see committed state only on a directory: its current transaction is never consulted,
// so its own changes show after commit.
Outcome<bool> node_exists(const DbHandle& h, NodeId id) {
  return h.visit([&](auto& db) -> Outcome<bool> { return db.node_exists(id); });
}

Outcome<std::optional<NodeId>> get_node_by_key(const DbHandle& h, std::string key) {
  return h.visit([&](auto& db) -> Outcome<std::optional<NodeId>> { return db.get_node_by_key(key); });
}

Outcome<std::optional<std::string>> get_node_key(const DbHandle& h, NodeId id) {
  return h.visit([&](auto& db) -> Outcome<std::optional<std::string>> { return db.get_node_key(id); });
}

Outcome<std::vector<NodeId>> list_nodes(const DbHandle& h) {
  return h.visit([](auto& db) -> Outcome<std::vector<NodeId>> { return db.list_nodes(); });
}

Outcome<uint64_t> count_nodes(const DbHandle& h) {
  return h.visit([](auto& db) -> Outcome<uint64_t> { return db.count_nodes(); });
}

// Both prefix methods walk every node in list order and test its key; one read view serves the
// whole walk, so the list and the keys come from the same state.
Outcome<std::vector<NodeId>> list_nodes_with_prefix(const DbHandle& h, std::string prefix) {
  return h.visit([&](auto& db) -> Outcome<std::vector<NodeId>> {
    auto view = db.read();
    std::vector<NodeId> out;
    for (NodeId id : view.list_nodes()) {
      if (has_prefix(view.get_node_key(id), prefix)) out.push_back(id);
    }
    return out;
  });
}

Outcome<uint64_t> count_nodes_with_prefix(const DbHandle& h, std::string prefix) {
  return h.visit([&](auto& db) -> Outcome<uint64_t> {
    auto view = db.read();
    uint64_t count = 0;
    for (NodeId id : view.list_nodes()) count += has_prefix(view.get_node_key(id), prefix) ? 1 : 0;
    return count;
  });
}

// ---- Batch creation --------------------------------------------------------------------------

// The engine's rule (engine/common/batch.h). In a transaction of its own (single file), a failure
// to begin carries "Failed to begin: " and every later one no prefix; in the caller's transaction
// (directory), a failed creation carries the create_node prefix and a refused property the
// set_node_prop prefix.
//
// A batch that commits on its own has its list of ids made before its commit: a MemoryError once
// the batch is committed would report it as failed. That one list is the exception to making no
// Python object with the Database lock held: no collection runs while it is made, and a list of
// ints has no finaliser to run when a failed commit drops it, so no Python code (which might
// reach this Database) runs under the lock.
Outcome<BatchIds> batch_create_nodes(const DbHandle& h, std::vector<NewNode> nodes) {
  return h.visit([&](auto& db) -> Outcome<BatchIds> {
    using E = std::remove_cvref_t<decltype(db)>;
    BatchIds out;
    auto ready = [&out](const std::vector<NodeId>& ids) {
      const int collecting = PyGC_Disable();
      PyObject* list = to_python(ids);
      if (collecting) PyGC_Enable();
      if (!list) {
        PyErr_Clear();
        throw std::bad_alloc();
      }
      out.list = OwnedObject(list);
    };
    auto ids = tovik::batch_create_nodes(db, std::span(nodes), ready);
    release_batch_input(std::move(nodes));
    if (ids) {
      out.ids = std::move(ids).value();
      return out;
    }
    const BatchFailure& f = ids.error();
    if (f.stage == BatchStage::Begin) return fail_tx(kBatchBeginPrefix, f.error);
    // Its own transaction's end (a commit, or a taking back that ran out of memory) as commit's.
    const char* prefix = "";
    if constexpr (E::kBatchRule == BatchRule::JoinCurrent) {
      prefix = f.stage == BatchStage::Property ? kSetPropPrefix : kCreateNodePrefix;
    }
    return fail_ending(prefix, f.error);
  });
}

}  // namespace tovik::py::ops
