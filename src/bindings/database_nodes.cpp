// Database members: transactions, nodes and batch node creation.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/database_frame.h"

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
// A single-file database keeps its transaction inside the engine. A multi-file database keeps it
// in the Database's slot: begin fills the slot, commit and rollback empty it before the engine
// sees the transaction, so a failed commit consumes it as well.

Outcome<uint64_t> begin(const DbHandle& h, std::optional<bool> read_only) {
  return h.visit(
      [&](SingleFileDb& db) -> Outcome<uint64_t> {
        auto id = db.begin(read_only.value_or(false));
        if (!id) return fail(kBeginPrefix, id.error());
        return *id;
      },
      [&](MultiFileDb& db) -> Outcome<uint64_t> {
        auto slot = h.tx_slot().lock();
        if (!slot) return fail_text(kPoisonedLockMessage);
        std::optional<MultiFileTxSlot>& held = **slot;
        if (held) return fail_text(TRANSACTION_ALREADY_ACTIVE_MESSAGE);
        if (read_only.value_or(false)) {
          // Reads only: allowed on a database opened read-only, and beside the one writer.
          held.emplace(MultiFileTxSlot{db.begin_read_only()});
        } else {
          auto tx = db.begin();
          if (!tx) return fail(kBeginPrefix, tx.error());
          held.emplace(MultiFileTxSlot{std::move(*tx)});
        }
        return held->tx.txid();
      });
}

namespace {

// Takes the transaction out of the slot (the slot stays empty whatever follows) and hands it to
// `end` (the engine's commit or rollback).
template <class End>
Outcome<Nothing> end_transaction(const DbHandle& h, const char* prefix, End&& end) {
  auto slot = h.tx_slot().lock();
  if (!slot) return fail_text(kPoisonedLockMessage);
  std::optional<MultiFileTxSlot>& held = **slot;
  if (!held) return fail_text(NO_ACTIVE_TRANSACTION_MESSAGE);
  MultiFileTx tx = std::move(held->tx);
  held.reset();
  return status_or(prefix, end(tx));
}

}  // namespace

Outcome<Nothing> commit(const DbHandle& h) {
  return h.visit([](SingleFileDb& db) { return status_or(kCommitPrefix, db.commit()); },
                 [&](MultiFileDb& db) {
                   return end_transaction(h, kCommitPrefix, [&](MultiFileTx& tx) { return db.commit(tx); });
                 });
}

Outcome<Nothing> rollback(const DbHandle& h) {
  return h.visit([](SingleFileDb& db) { return status_or(kRollbackPrefix, db.rollback()); },
                 [&](MultiFileDb& db) {
                   return end_transaction(h, kRollbackPrefix, [&](MultiFileTx& tx) { return db.rollback(tx); });
                 });
}

Outcome<bool> has_transaction(const DbHandle& h) {
  return h.visit([](SingleFileDb& db) -> Outcome<bool> { return db.has_transaction(); },
                 [&](MultiFileDb&) -> Outcome<bool> {
                   auto slot = h.tx_slot().lock();
                   if (!slot) return fail_text(kPoisonedLockMessage);
                   return (*slot)->has_value();
                 });
}

// ---- Nodes -----------------------------------------------------------------------------------

Outcome<NodeId> create_node(const DbHandle& h, std::optional<std::string> key) {
  auto created = [&](DbResult<NodeId> id) -> Outcome<NodeId> {
    if (!id) return fail(kCreateNodePrefix, id.error());
    return *id;
  };
  return h.visit([&](SingleFileDb& db) { return created(db.create_node(view_of(key))); },
                 [&](MultiFileDb&) {
                   return with_transaction(h, [&](MultiFileTx& tx) { return created(tx.create_node(view_of(key))); });
                 });
}

Outcome<Nothing> delete_node(const DbHandle& h, NodeId id) {
  return h.visit([&](SingleFileDb& db) { return status_or(kDeleteNodePrefix, db.delete_node(id)); },
                 [&](MultiFileDb&) {
                   return tx_write(h, kDeleteNodePrefix, [&](MultiFileTx& tx) { return tx.delete_node(id); });
                 });
}

// The reads see committed state only on a multi-file database: the slot's transaction is never
// consulted, so its own changes show after commit.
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

// Single-file: its own transaction from begin to commit, all or nothing. After the begin, errors
// carry no prefix; the first one rolls the whole batch back.
Outcome<std::vector<NodeId>> batch_create_nodes(const DbHandle& h, std::vector<BatchNode> nodes) {
  return h.visit(
      [&](SingleFileDb& db) -> Outcome<std::vector<NodeId>> {
        auto tx = db.begin(false);
        if (!tx) return fail(kBatchBeginPrefix, tx.error());
        // The input is in memory already, so its size is a fair capacity to ask for.
        db.reserve_created_nodes(nodes.size());
        std::vector<NodeId> ids;
        ids.reserve(nodes.size());
        std::vector<std::pair<PropKeyId, PropValue>> props;  // reused from node to node
        for (BatchNode& node : nodes) {
          props.clear();
          for (auto& [key, value] : node.props) props.emplace_back(key, python_to_core_prop_value(std::move(value)));
          // Each node's creation and properties go in as one engine write: the same records, in the
          // same order, as create_node followed by set_node_prop.
          auto id = db.create_node(std::string_view(node.key), std::span(props));
          if (!id) {
            std::string message = id.error().message();
            (void)db.rollback();  // what a failed rollback leaves behind is the engine's to settle
            return fail_text(std::move(message));
          }
          ids.push_back(*id);
        }
        Status st = db.commit();
        if (!st) return fail_text(st.error().message());
        return ids;
      },
      [&](MultiFileDb&) {
        // Joins the caller's transaction and commits nothing; the entries before a failure stay in it.
        return with_transaction(h, [&](MultiFileTx& tx) -> Outcome<std::vector<NodeId>> {
          std::vector<NodeId> ids;
          ids.reserve(nodes.size());
          for (BatchNode& node : nodes) {
            auto id = tx.create_node(std::string_view(node.key));
            if (!id) return fail(kCreateNodePrefix, id.error());
            for (auto& [key, value] : node.props) {
              Status st = tx.set_node_prop(*id, key, python_to_core_prop_value(std::move(value)));
              if (!st) return fail(kSetPropPrefix, st.error());
            }
            ids.push_back(*id);
          }
          return ids;
        });
      });
}

}  // namespace tovik::py::ops
