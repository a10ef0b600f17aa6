// Database members that walk the graph beyond one hop: traverse, reachable_nodes, the path
// searches and the multi-step walks. Their bodies run the engine-neutral queries of src/query over
// the engine the handle holds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bindings/database_frame.h"
#include "query/pathfinding.h"
#include "query/traversal.h"

namespace tovik::py {

// Declares the members, in the order the class lists them, after the one-hop neighbour members.
void declare_traversal_members(ClassBuilder<DatabaseRecord>& c);

namespace ops {

Outcome<std::vector<KeyedNode>> traverse_multi(const DbHandle& h, std::vector<NodeId> start_ids,
                                               std::vector<TraversalMultiStep> steps);
Outcome<uint64_t> traverse_multi_count(const DbHandle& h, std::vector<NodeId> start_ids,
                                       std::vector<TraversalMultiStep> steps);
Outcome<std::vector<TraversalRecord>> traverse(const DbHandle& h, NodeId node_id, uint32_t max_depth,
                                               std::optional<ETypeId> etype, std::optional<uint32_t> min_depth,
                                               std::optional<std::string> direction, std::optional<bool> unique);
Outcome<PathRecord> find_path_bfs(const DbHandle& h, NodeId source, NodeId target, std::optional<ETypeId> etype,
                                  std::optional<uint32_t> max_depth, std::optional<std::string> direction);
Outcome<PathRecord> find_path_dijkstra(const DbHandle& h, NodeId source, NodeId target, std::optional<ETypeId> etype,
                                       std::optional<uint32_t> max_depth, std::optional<std::string> direction);
Outcome<bool> has_path(const DbHandle& h, NodeId source, NodeId target, std::optional<ETypeId> etype,
                       std::optional<uint32_t> max_depth, std::optional<std::string> direction);
Outcome<std::vector<NodeId>> reachable_nodes(const DbHandle& h, NodeId source, uint32_t max_depth,
                                             std::optional<ETypeId> etype);

}  // namespace ops
}  // namespace tovik::py
