/*
 * Exposes the two edge records to Python, with constructors, repr and equality. Edge holds a type
 * and one node id, while FullEdge holds both ends, and the texts print ids as signed numbers.
 */
#include "bindings/types/edges.h"

#include <cstdint>
#include <string>

namespace tovik::py {
namespace {

// Type 2 to node 7 reads "Edge(etype=2, node_id=7)".
std::string edge_repr(const EdgeRecord& e) {
  return "Edge(etype=" + std::to_string(e.etype) + ", node_id=" + std::to_string(static_cast<int64_t>(e.node_id)) +
         ")";
}

std::string full_edge_repr(const FullEdgeRecord& e) {
  return "FullEdge(src=" + std::to_string(static_cast<int64_t>(e.src)) + ", etype=" + std::to_string(e.etype) +
         ", dst=" + std::to_string(static_cast<int64_t>(e.dst)) + ")";
}

}  // namespace

// The constructor's arguments and the fields are listed in the same order; keep them in step when
// adding a member.
void PyClass<EdgeRecord>::declare(ClassBuilder<EdgeRecord>& c) {
  c.name("Edge")
      .doc("Edge representation (neighbor style - used for traversal results)")
      .constructor("(etype, node_id)")
      .field<&EdgeRecord::etype>("etype")
      .field<&EdgeRecord::node_id, kind::NodeId>("node_id")
      .repr<&edge_repr>()
      .equality();
}

// Arguments run source, type, destination, so the type sits between the two ids.
void PyClass<FullEdgeRecord>::declare(ClassBuilder<FullEdgeRecord>& c) {
  c.name("FullEdge")
      .doc("Full edge representation (src, etype, dst)")
      .constructor("(src, etype, dst)")
      .field<&FullEdgeRecord::src, kind::NodeId>("src")
      .field<&FullEdgeRecord::etype>("etype")
      .field<&FullEdgeRecord::dst, kind::NodeId>("dst")
      .repr<&full_edge_repr>()
      .equality();
}

}  // namespace tovik::py
