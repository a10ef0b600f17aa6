// The single-file integrity check: the engine's own reads cross-checked against each other, all
// from one consistent view.
#include "engine/single_file/db.h"

namespace tovik {
namespace {

std::string edge_text(const EdgeTriple& e) {
  return std::to_string(e.src) + " -[" + std::to_string(e.etype) + "]-> " + std::to_string(e.dst);
}

}  // namespace

CheckResult SingleFileDb::check() const {
  CheckResult r;
  // The header names a snapshot the open could not read: whatever the reads below find, the
  // database is not what they show.
  if (auto failure = gate_.snapshot_failure()) r.errors.push_back(failure->message());
  const SingleFileView view = read();
  const std::vector<NodeId> nodes = view.list_nodes();
  if (nodes.empty()) {
    r.warnings.push_back("No nodes in database");
    r.valid = r.errors.empty();
    return r;
  }
  const std::vector<EdgeTriple> edges = view.list_edges();
  for (const EdgeTriple& e : edges) {
    if (!view.node_exists(e.src)) r.errors.push_back("Edge references non-existent source node: " + edge_text(e));
    if (!view.node_exists(e.dst)) r.errors.push_back("Edge references non-existent destination node: " + edge_text(e));
  }
  for (const EdgeTriple& e : edges) {
    if (!view.edge_exists(e.src, e.etype, e.dst)) {
      r.errors.push_back("Edge inconsistency: edge " + edge_text(e) + " listed but not found via edge_exists");
    }
  }
  const uint64_t node_count = view.count_nodes();
  if (node_count != nodes.size()) {
    r.warnings.push_back("Node count mismatch: list_nodes returned " + std::to_string(nodes.size()) +
                         " but count_nodes returned " + std::to_string(node_count));
  }
  const uint64_t edge_count = view.count_edges();
  if (edge_count != edges.size()) {
    r.warnings.push_back("Edge count mismatch: list_edges returned " + std::to_string(edges.size()) +
                         " but count_edges returned " + std::to_string(edge_count));
  }
  r.valid = r.errors.empty();
  return r;
}

}  // namespace tovik
