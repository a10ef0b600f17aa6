/*
 * Exposes traversal hits, found paths and their edges to Python. The C++ records TraversalRecord
 * and PathRecord take the Python names TraversalResult and PathResult, and the repr texts use
 * those names too. Node ids pass through kind::NodeId as fields and through signed_id in texts, so
 * both routes have to treat ids alike.
 */
#include "bindings/traversal.h"

#include <cstdint>
#include <string>

#include "util/format_number.h"

namespace tovik::py {
namespace {

// Prints the id as a signed number; if ids are unsigned 64-bit, the largest one reads -1.
std::string signed_id(NodeId id) { return std::to_string(static_cast<int64_t>(id)); }

std::string traversal_repr(const TraversalRecord& r) {
  return "TraversalResult(node_id=" + signed_id(r.node_id) + ", depth=" + std::to_string(r.depth) + ")";
}

// An edge of type 2 from node 1 to node 3 reads "PathEdge(1 --[2]--> 3)".
std::string path_edge_repr(const PathEdge& e) {
  return "PathEdge(" + signed_id(e.src) + " --[" + std::to_string(e.etype) + "]--> " + signed_id(e.dst) + ")";
}

std::string path_repr(const PathRecord& p) {
  // Without a path, the nodes and weight mean nothing, so they are left out.
  if (!p.found) return "PathResult(found=False)";
  std::string out = "PathResult(path=[";
  for (size_t i = 0; i < p.path.size(); ++i) {
    // Puts the separator before each id but the first, so nodes 1 and 2 with weight 3.5 give
    // "path=[1, 2], total_weight=3.50".
    if (i) out += ", ";
    out += signed_id(p.path[i]);
  }
  out += "], total_weight=" + format_fixed(p.total_weight, 2) + ")";
  return out;
}

// Counts nodes, not hops: the path 1, 2, 3 has length 3 but two steps.
size_t path_len(const PathRecord& p) { return p.path.size(); }
bool path_found(const PathRecord& p) { return p.found; }

}  // namespace

void PyClass<TraversalRecord>::declare(ClassBuilder<TraversalRecord>& c) {
  using R = TraversalRecord;
  c.name("TraversalResult")
      .doc("A single result from a traversal")
      .field<&R::node_id, kind::NodeId>("node_id", "The node ID that was reached")
      .field<&R::depth>("depth", "The depth (number of hops) from the start")
      .field<&R::edge_src, kind::Opt<kind::NodeId>>("edge_src", "Source node of the edge used (if any)")
      .field<&R::edge_dst, kind::Opt<kind::NodeId>>("edge_dst", "Destination node of the edge used (if any)")
      .field<&R::edge_type>("edge_type", "Edge type used (if any)")
      .repr<&traversal_repr>();
}

// Python asks the truth test before the length, so `if result:` follows found whatever the path
// holds.
void PyClass<PathRecord>::declare(ClassBuilder<PathRecord>& c) {
  using R = PathRecord;
  c.name("PathResult")
      .doc("Result of a pathfinding query")
      .field<&R::path, kind::List<kind::NodeId>>("path", "Nodes in order from source to target")
      .field<&R::edges>("edges", "Edges as PathEdge objects")
      .field<&R::total_weight>("total_weight", "Sum of edge weights along the path")
      .field<&R::found>("found", "Whether a path was found")
      .length<&path_len>()
      .truth<&path_found>()
      .repr<&path_repr>();
}

void PyClass<PathEdge>::declare(ClassBuilder<PathEdge>& c) {
  c.name("PathEdge")
      .doc("An edge in a path result")
      .field<&PathEdge::src, kind::NodeId>("src")
      .field<&PathEdge::etype>("etype")
      .field<&PathEdge::dst, kind::NodeId>("dst")
      .repr<&path_edge_repr>();
}

}  // namespace tovik::py
