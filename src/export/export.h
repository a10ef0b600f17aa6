// Collecting a database into an export document, once for every engine.
//
// The collection reads through one engine read view (`SingleFileView`, `MultiFileView`): the view
// holds the engine's delta lock shared for the whole collection, so the schema, the nodes and the
// edges come from one state, and every read goes through the view rather than the engine's own
// one-call methods, which would take that lock a second time on the same thread.
#pragma once

#include <optional>
#include <string>

#include "export/document.h"
#include "util/platform.h"

namespace tovik {

struct ExportSwitches {
  bool include_nodes = true;
  bool include_edges = true;
  bool include_schema = true;
};

// Whole seconds since the Unix epoch, "0" before it.
std::string export_timestamp();

// "prop_12" / "etype_3": the stand-in for an id the dictionary has no name for.
std::string fallback_name(const char* prefix, uint32_t id);

namespace detail_export {

template <class View>
ExportedProps export_props(const View& view, const std::optional<PropMap>& props) {
  ExportedProps out;
  if (!props) return out;
  for (const auto& [key, value] : *props) {
    std::optional<std::string> name = view.get_propkey_name(key);
    out.insert_or_assign(name ? std::move(*name) : fallback_name("prop_", key), prop_value_to_exported(value));
  }
  return out;
}

template <class Map>
ExportedNames copy_names(const Map& names) {
  ExportedNames out;
  for (const auto& [id, name] : names) out.emplace(id, name);
  return out;
}

}  // namespace detail_export

// The schema lists the names the delta records as defined since it was last emptied (by a
// checkpoint or an optimise); names already folded into a snapshot are not listed, while the
// node and edge records still carry every name through the dictionaries.
template <class View>
ExportedDatabase collect_export(const View& view, const ExportSwitches& switches) {
  ExportedDatabase doc;
  if (switches.include_schema) {
    const auto& delta = view.delta();
    doc.schema.labels = detail_export::copy_names(delta.new_labels());
    doc.schema.etypes = detail_export::copy_names(delta.new_etypes());
    doc.schema.prop_keys = detail_export::copy_names(delta.new_propkeys());
  }
  if (switches.include_nodes) {
    auto ids = view.list_nodes();
    doc.nodes.reserve(ids.size());
    for (NodeId id : ids) {
      ExportedNode n;
      n.id = id;
      n.key = view.get_node_key(id);
      n.props = detail_export::export_props(view, view.get_node_props(id));
      doc.nodes.push_back(std::move(n));
    }
  }
  if (switches.include_edges) {
    auto edges = view.list_edges(std::nullopt);
    doc.edges.reserve(edges.size());
    for (const auto& t : edges) {
      ExportedEdge e;
      e.src = t.src;
      e.dst = t.dst;
      e.etype = t.etype;
      e.props = detail_export::export_props(view, view.get_edge_props(t.src, t.etype, t.dst));
      std::optional<std::string> name = view.get_etype_name(t.etype);
      e.etype_name = name ? std::move(*name) : fallback_name("etype_", t.etype);
      doc.edges.push_back(std::move(e));
    }
  }
  doc.exported_at = export_timestamp();
  doc.stats.node_count = doc.nodes.size();
  doc.stats.edge_count = doc.edges.size();
  return doc;
}

// `export_single_file` / `export_multi_file`: any engine with a `read()` view.
template <class Db>
ExportedDatabase export_database(const Db& db, const ExportSwitches& switches) {
  return collect_export(db.read(), switches);
}

}  // namespace tovik
