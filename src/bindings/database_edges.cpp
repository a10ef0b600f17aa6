// Database members: edges and one-hop neighbours.
#include <optional>
#include <string>
#include <vector>

#include "bindings/database_frame.h"

namespace tovik::py::ops {
namespace {

// Both ways of adding an edge use this prefix, and add_edge_by_name also puts it before a failure
// to register the type name, so the caller sees one wording whichever step failed.
constexpr char kAddEdgePrefix[] = "Failed to add edge: ";
constexpr char kDeleteEdgePrefix[] = "Failed to delete edge: ";

// Each pair holds the edge type and the node at the other end: the destination in an out-list, the
// source in an in-list. The record doesn't say which, so the caller must know the direction it
// asked for.
std::vector<EdgeRecord> edge_records(const NeighbourList& list) {
  std::vector<EdgeRecord> out;
  out.reserve(list.size());
  for (const auto& [etype, node] : list) out.push_back(EdgeRecord{etype, node});
  return out;
}

// The neighbour ids of a list, keeping only edges of `etype` when given; order kept.
std::vector<NodeId> neighbour_ids(const NeighbourList& list, std::optional<ETypeId> etype) {
  // Reserving for the whole list avoids regrowth; with a type filter it is only an upper bound.
  std::vector<NodeId> out;
  out.reserve(list.size());
  for (const auto& [t, node] : list) {
    // The filter is tested for presence, not value, so type 0 still filters. Nodes are not
    // deduplicated: (1,7), (2,7), (1,9) gives 7, 7, 9 without a filter and 7, 9 for type 1.
    if (!etype || t == *etype) out.push_back(node);
  }
  return out;
}

// Gives the length neighbour_ids would return for the same arguments, without building the ids:
// (1,7), (2,7), (1,9) counts 3 without a type and 2 for type 1. The two tests must stay in step.
uint64_t neighbour_count(const NeighbourList& list, std::optional<ETypeId> etype) {
  if (!etype) return list.size();
  uint64_t n = 0;
  for (const auto& entry : list) n += entry.first == *etype ? 1 : 0;
  return n;
}

enum class Direction { Out, In };

// Either engine's list (one type for both), read from an engine or one of its views.
template <class Reader>
NeighbourList neighbours(const Reader& r, NodeId id, Direction dir) {
  return dir == Direction::Out ? r.get_out_edges(id) : r.get_in_edges(id);
}

// A node reached by edges of two types appears twice, each time with its key; a node without a key
// keeps its place in the list, and its key becomes None in Python.
Outcome<std::vector<KeyedNode>> keyed_neighbours(const DbHandle& h, NodeId id, std::optional<ETypeId> etype,
                                                 Direction dir) {
  return h.visit([&](auto& db) -> Outcome<std::vector<KeyedNode>> {
    // The neighbour list and every key are read through this one view, which therefore has to
    // outlive the loop.
    auto view = db.read();
    std::vector<KeyedNode> out;
    for (NodeId n : neighbour_ids(neighbours(view, id, dir), etype)) out.push_back(KeyedNode{n, view.get_node_key(n)});
    return out;
  });
}

}  // namespace

// A directory's writes wait in its current transaction until commit; the reads never see them before.
Outcome<Nothing> add_edge(const DbHandle& h, NodeId src, ETypeId etype, NodeId dst) {
  // An engine error gets the prefix, but a refusal by the transaction slot, such as no active
  // transaction, keeps its own text.
  return tx_write(h, kAddEdgePrefix, [&](auto& tx) { return tx.add_edge(src, etype, dst); });
}

// The name is registered before the transaction is looked at, and stays when the add fails.
Outcome<Nothing> add_edge_by_name(const DbHandle& h, NodeId src, std::string etype_name, NodeId dst) {
  const DbResult<ETypeId> etype = h.visit([&](auto& db) { return db.get_or_create_etype(etype_name); });
  // This test must come before the write, which dereferences the id; on failure the transaction is
  // not touched.
  if (!etype) return fail(kAddEdgePrefix, etype.error());
  return tx_write(h, kAddEdgePrefix, [&](auto& tx) { return tx.add_edge(src, *etype, dst); });
}

Outcome<Nothing> delete_edge(const DbHandle& h, NodeId src, ETypeId etype, NodeId dst) {
  return tx_write(h, kDeleteEdgePrefix, [&](auto& tx) { return tx.delete_edge(src, etype, dst); });
}

Outcome<bool> edge_exists(const DbHandle& h, NodeId src, ETypeId etype, NodeId dst) {
  // The lambda names its return type so that the plain bool becomes an Outcome, the same type for
  // both layouts.
  return h.visit([&](auto& db) -> Outcome<bool> { return db.edge_exists(src, etype, dst); });
}

Outcome<std::vector<EdgeRecord>> get_out_edges(const DbHandle& h, NodeId id) {
  return h.visit([&](auto& db) -> Outcome<std::vector<EdgeRecord>> { return edge_records(db.get_out_edges(id)); });
}

Outcome<std::vector<EdgeRecord>> get_in_edges(const DbHandle& h, NodeId id) {
  return h.visit([&](auto& db) -> Outcome<std::vector<EdgeRecord>> { return edge_records(db.get_in_edges(id)); });
}

Outcome<uint64_t> get_out_degree(const DbHandle& h, NodeId id) {
  // Counts list entries, not distinct nodes: two edges of different types to the same node count
  // as 2. It equals traverse_out_count without a type.
  return h.visit([&](auto& db) -> Outcome<uint64_t> { return db.get_out_edges(id).size(); });
}

Outcome<uint64_t> get_in_degree(const DbHandle& h, NodeId id) {
  return h.visit([&](auto& db) -> Outcome<uint64_t> { return db.get_in_edges(id).size(); });
}

Outcome<uint64_t> count_edges(const DbHandle& h) {
  return h.visit([](auto& db) -> Outcome<uint64_t> { return db.count_edges(); });
}

Outcome<uint64_t> count_edges_by_type(const DbHandle& h, ETypeId etype) {
  return h.visit([&](auto& db) -> Outcome<uint64_t> { return db.count_edges(etype); });
}

Outcome<std::vector<FullEdgeRecord>> list_edges(const DbHandle& h, std::optional<ETypeId> etype) {
  return h.visit([&](auto& db) -> Outcome<std::vector<FullEdgeRecord>> {
    // Here the engine applies the optional type filter itself, unlike the neighbour members, which
    // filter the fetched list in this code.
    std::vector<EdgeTriple> edges = db.list_edges(etype);
    std::vector<FullEdgeRecord> out;
    out.reserve(edges.size());
    for (const EdgeTriple& e : edges) out.push_back(FullEdgeRecord{e.src, e.etype, e.dst});
    return out;
  });
}

// ---- Neighbours ------------------------------------------------------------------------------

Outcome<std::vector<NodeId>> traverse_out(const DbHandle& h, NodeId id, std::optional<ETypeId> etype) {
  return h.visit([&](auto& db) -> Outcome<std::vector<NodeId>> { return neighbour_ids(db.get_out_edges(id), etype); });
}

Outcome<std::vector<KeyedNode>> traverse_out_with_keys(const DbHandle& h, NodeId id, std::optional<ETypeId> etype) {
  return keyed_neighbours(h, id, etype, Direction::Out);
}

Outcome<uint64_t> traverse_out_count(const DbHandle& h, NodeId id, std::optional<ETypeId> etype) {
  return h.visit([&](auto& db) -> Outcome<uint64_t> { return neighbour_count(db.get_out_edges(id), etype); });
}

Outcome<std::vector<NodeId>> traverse_in(const DbHandle& h, NodeId id, std::optional<ETypeId> etype) {
  return h.visit([&](auto& db) -> Outcome<std::vector<NodeId>> { return neighbour_ids(db.get_in_edges(id), etype); });
}

Outcome<std::vector<KeyedNode>> traverse_in_with_keys(const DbHandle& h, NodeId id, std::optional<ETypeId> etype) {
  // The ids and keys returned are those of the nodes the edges come from.
  return keyed_neighbours(h, id, etype, Direction::In);
}

Outcome<uint64_t> traverse_in_count(const DbHandle& h, NodeId id, std::optional<ETypeId> etype) {
  return h.visit([&](auto& db) -> Outcome<uint64_t> { return neighbour_count(db.get_in_edges(id), etype); });
}

}  // namespace tovik::py::ops
