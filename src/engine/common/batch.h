// batch_create_nodes: many nodes, each with its properties, created in one call. Written once for
// both engines; its only branch is the rule each engine states with its reason (E::kBatchRule):
//   - OwnTransaction: the batch begins a read-write transaction (a failure: stage Begin), creates
//     the nodes, rolls everything back at the first failure (stage Entry, or Property) and commits
//     (stage Commit): all or nothing. Before the commit `ready(ids)` makes what the caller needs to
//     report the batch (throwing std::bad_alloc when it cannot, which takes the batch back), so
//     that nothing is left to make once the batch is committed;
//   - JoinCurrent: the nodes are created in the caller's current transaction (none: the slot's
//     refusal), nothing is committed, and what was written before a failure stays in it: the
//     entries before, and when a property failed (stage Property), its entry's node and the
//     properties before that one, as the same calls made one by one would leave them.
#pragma once

#include <algorithm>
#include <new>
#include <span>
#include <vector>

#include "engine/common/engine.h"

namespace tovik {

template <class E, class Ready = void (*)(const std::vector<NodeId>&)>
Result<std::vector<NodeId>, BatchFailure> batch_create_nodes(E& engine, std::span<NewNode> nodes,
                                                             Ready&& ready = [](const std::vector<NodeId>&) {}) {
  using Failure = Err<BatchFailure>;
  BatchStage failed_at = BatchStage::Entry;
  auto create_all = [&](typename E::Tx& tx, std::vector<NodeId>& ids) -> DbResult<std::monostate> {
    // The input is in memory already, so its size is a fair capacity to ask for.
    tx.reserve_created_nodes(nodes.size());
    ids.reserve(nodes.size());
    // Keys land in a hash index far larger than the cache: each group's slots are asked for while
    // the group before it is created, so their misses overlap instead of queueing.
    constexpr size_t kAhead = 8;
    tx.prefetch_created_keys(nodes.first(std::min(kAhead, nodes.size())));
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (i % kAhead == 0 && i + kAhead < nodes.size()) {
        tx.prefetch_created_keys(nodes.subspan(i + kAhead, std::min(kAhead, nodes.size() - i - kAhead)));
      }
      NewNode& node = nodes[i];
      // Each node's creation and properties go in as one write: the same records, in the same
      // order, as create_node followed by set_node_prop for each property.
      CreationResult id = tx.create_node(std::string_view(node.key), std::span(node.props));
      if (!id) {
        if (id.error().at_property) failed_at = BatchStage::Property;
        return make_err(std::move(id).error().error);
      }
      ids.push_back(*id);
    }
    return std::monostate{};
  };
  std::vector<NodeId> ids;
  if constexpr (E::kBatchRule == BatchRule::OwnTransaction) {
    auto tx = engine.begin(TxMode::ReadWrite);
    if (!tx) return Failure{BatchFailure{BatchStage::Begin, TxFailure(std::move(tx).error())}};
    Result<std::monostate, DbError> created = std::monostate{};
    try {
      created = create_all(*tx, ids);
      if (created) ready(ids);
    } catch (const std::bad_alloc&) {
      // A creation that ran out of memory may have made part of its change: all or nothing. A
      // taking back that runs out of memory too says so with its own error.
      if (Status undone = engine.rollback(*tx); !undone && undone.error().is(DbError::Kind::OutOfMemory)) {
        return Failure{BatchFailure{BatchStage::Entry, TxFailure(undone.error())}};
      }
      throw;
    }
    if (!created) {
      (void)engine.rollback(*tx);  // what a failed rollback leaves behind is the engine's to settle
      return Failure{BatchFailure{failed_at, TxFailure(std::move(created).error())}};
    }
    Status st = engine.commit(*tx);
    if (!st) return Failure{BatchFailure{BatchStage::Commit, TxFailure(std::move(st).error())}};
    return ids;
  } else {
    auto created = engine.with_current([&](typename E::Tx& tx) { return create_all(tx, ids); });
    if (!created) return Failure{BatchFailure{failed_at, std::move(created).error()}};
    return ids;
  }
}

// Frees a batch's converted input as soon as the batch is done with it. A large input is a block
// the size of the batch itself, and glibc, having given a block that large back, keeps as much
// again of free heap resident: the memory of one batch would stay with the process beside the
// change set it built (the fold hands its own freed memory back likewise).
void release_batch_input(std::vector<NewNode> nodes);

}  // namespace tovik
