// Compaction: the snapshot's live nodes and edges with the delta applied, collected for the writer.
#include "core/compactor.h"

#include <algorithm>
#include <unordered_set>

#include "core/engine/read.h"

namespace tovik {
namespace {

// Builds one self-contained graph by walking the snapshot twice, nodes first and then their
// out-edges, and laying the delta over both before adding what exists only in the delta. Two sets
// tie the steps together: live holds the id of each collected node and decides which edges may be
// kept, while emitted holds the edge triples already taken. The order is therefore fixed: snapshot
// nodes before snapshot edges, and created nodes before added edges. Where the delta has no
// snapshot record under it, its property changes are reduced to the values they set, since an
// absent value has nothing to remove.
PropMap present_values(const PropChanges* changes) {
  PropMap out;
  if (!changes) return out;
  for (const auto& [key, value] : *changes) {
    if (value) out.emplace(key, *value);
  }
  return out;
}

}  // namespace


CompactedGraph compact(const SnapshotData* snap, const DeltaState& delta) {
  CompactedGraph g;
  const NodeIdSet& deleted = delta.deleted_nodes();
  const bool any_deleted = !deleted.empty();
  auto is_deleted = [&](NodeId id) { return any_deleted && deleted.count(id) != 0; };
  std::unordered_set<NodeId, SeededHash> live;
  std::unordered_set<EdgeTriple, EdgeTripleHash> emitted;

  if (snap) {
    const uint32_t nl = static_cast<uint32_t>(snap->num_labels());
    // Name ids start at 1, so a count of 3 tries ids 1, 2 and 3, and an id without a name is
    // passed over. The id != 0 test ends the loop if the count is the largest uint32_t, where ++id
    // wraps to 0 and id <= nl would hold forever.
    for (uint32_t id = 1; id != 0 && id <= nl; ++id) {
      if (auto n = snap->get_label_name(id)) g.label_names.emplace(id, std::move(*n));
    }
    const uint32_t ne = static_cast<uint32_t>(snap->num_etypes());
    for (uint32_t id = 1; id != 0 && id <= ne; ++id) {
      if (auto n = snap->get_etype_name(id)) g.etype_names.emplace(id, std::move(*n));
    }
    const uint32_t np = static_cast<uint32_t>(snap->num_propkeys());
    for (uint32_t id = 1; id != 0 && id <= np; ++id) {
      if (auto n = snap->get_propkey_name(id)) g.propkey_names.emplace(id, std::move(*n));
    }

    const uint64_t n = snap->num_nodes();
    std::vector<OutEdge> outs;
    for (uint64_t p64 = 0; p64 < n; ++p64) {
      const PhysId p = static_cast<PhysId>(p64);
      auto id = snap->get_node_id(p);
      // A node skipped here never enters live, and that alone drops its edges in both directions
      // later on.
      if (!id || is_deleted(*id)) continue;
      SnapshotBuildNode node;
      node.id = *id;
      node.key = snap->get_node_key(p);
      if (auto props = snap->get_node_props(p)) node.props = std::move(*props);
      std::vector<LabelId> labels;
      if (auto l = snap->get_node_labels(p)) labels = std::move(*l);
      auto mod = delta.modified_nodes().find(*id);
      if (mod != delta.modified_nodes().end()) {
        const NodeDelta& nd = mod->second;
        if (nd.props && !nd.props->empty()) overlay_prop_changes(node.props, *nd.props);
        if (nd.labels_added) labels.insert(labels.end(), nd.labels_added->begin(), nd.labels_added->end());
        // Sorting comes first because std::unique drops only neighbouring repeats, and removal
        // comes last so that a removed label goes whichever side it came from. With snapshot
        // labels 5 and 2, added 2 and 9, and removed 5, the list becomes 2, 2, 5, 9, then 2, 5, 9,
        // then 2, 9.
        std::sort(labels.begin(), labels.end());
        labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
        if (nd.labels_removed) {
          labels.erase(std::remove_if(labels.begin(), labels.end(),
                                      [&](LabelId l) { return nd.labels_removed->count(l) != 0; }),
                       labels.end());
        }
      } else {
        std::sort(labels.begin(), labels.end());
        labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
      }
      node.labels = std::move(labels);
      g.nodes.push_back(std::move(node));
      live.insert(*id);
    }
    // Edges once every live snapshot node is known, so an edge to a node whose id could not be
    // read is never emitted.
    for (uint64_t p64 = 0; p64 < n; ++p64) {
      const PhysId p = static_cast<PhysId>(p64);
      auto id = snap->get_node_id(p);
      if (!id || !live.count(*id)) continue;
      outs.clear();
      auto it = snap->iter_out_edges(p);
      while (auto e = it.next()) outs.push_back(*e);
      for (const OutEdge& e : outs) {
        // Snapshot edges name their ends by position, while the delta and live go by node id, so
        // the destination is translated before either is asked.
        auto dst = snap->get_node_id(e.dst);
        if (!dst || !live.count(*dst)) continue;
        if (delta.is_edge_deleted(*id, e.etype, *dst)) continue;
        const EdgeTriple t{*id, e.etype, *dst};
        if (!emitted.insert(t).second) continue;  // a repeated snapshot out-edge
        SnapshotBuildEdge edge;
        if (auto idx = snap->find_edge_index(p, e.etype, e.dst)) {
          if (auto props = snap->get_edge_props(*idx)) edge.props = std::move(*props);
        }
        auto ep = delta.edge_props().find(t);
        // The snapshot's properties must already be in place, because an absent value in the delta
        // erases the key from them.
        if (ep != delta.edge_props().end() && !ep->second.empty()) overlay_prop_changes(edge.props, ep->second);
        edge.src = t.src;
        edge.dst = t.dst;
        edge.etype = t.etype;
        g.edges.push_back(std::move(edge));
      }
    }
  }

  // A delta name replaces the snapshot's name for the same id. Without a snapshot these are the
  // only names.
  for (const auto& [id, name] : delta.new_labels()) g.label_names.insert_or_assign(id, name);
  for (const auto& [id, name] : delta.new_etypes()) g.etype_names.insert_or_assign(id, name);
  for (const auto& [id, name] : delta.new_propkeys()) g.propkey_names.insert_or_assign(id, name);

  for (const auto& [id, nd] : delta.created_nodes()) {
    // An id the snapshot pass already collected keeps that entry, so no node appears twice.
    if (live.count(id)) continue;
    SnapshotBuildNode node;
    node.id = id;
    node.key = nd.key;
    node.props = present_values(nd.props ? &*nd.props : nullptr);
    if (nd.labels_added) {
      node.labels.assign(nd.labels_added->begin(), nd.labels_added->end());
      std::sort(node.labels.begin(), node.labels.end());
    }
    g.nodes.push_back(std::move(node));
    live.insert(id);
  }

  for (const auto& [src, ends] : delta.out_add()) {
    // Created nodes are in live by now, so an added edge may join old and new nodes in either
    // direction.
    if (is_deleted(src) || !live.count(src)) continue;
    for (const EdgeEnd& e : ends) {
      if (is_deleted(e.node) || !live.count(e.node)) continue;
      const EdgeTriple t{src, e.etype, e.node};
      // A triple already taken from the snapshot loses nothing by being skipped, as its delta
      // property changes were overlaid there.
      if (!emitted.insert(t).second) continue;
      SnapshotBuildEdge edge;
      auto ep = delta.edge_props().find(t);
      edge.props = present_values(ep == delta.edge_props().end() ? nullptr : &ep->second);
      edge.src = src;
      edge.dst = e.node;
      edge.etype = e.etype;
      g.edges.push_back(std::move(edge));
    }
  }
  return g;
}

}  // namespace tovik
