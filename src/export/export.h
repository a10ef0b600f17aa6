// Collecting a database into an export document, once for every engine.
//
// The collection reads through one engine read view (`SingleFileView`, `MultiFileView`): the view
// holds the engine's delta lock shared for the whole collection, so the schema, the nodes and the
// edges come from one state, and every read goes through the view rather than the engine's own
// one-call methods, which would take that lock a second time on the same thread.
#pragma once

#include <optional>
#include <string>

#include "engine/common/names.h"
#include "export/document.h"
#include "util/platform.h"

namespace tovik {

class SingleFileDb;
class MultiFileDb;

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

// Property names come from the dictionary ("prop_" + id without a name); each named key is
// entered in `schema` when given.
template <class View>
ExportedProps export_props(const View& view, const std::optional<PropMap>& props, ExportedNames* schema) {
  ExportedProps out;
  if (!props) return out;
  for (const auto& [key, value] : *props) {
    std::optional<std::string> name = view.get_propkey_name(key);
    if (name) {
      if (schema) schema->emplace(key, *name);
      out.insert_or_assign(std::move(*name), prop_value_to_exported(value));
    } else {
      out.insert_or_assign(fallback_name("prop_", key), prop_value_to_exported(value));
    }
  }
  return out;
}

template <class Map>
void add_names(ExportedNames& out, const Map& names) {
  for (const auto& [id, name] : names) out.emplace(id, name);
}

}  // namespace detail_export

// The schema names every dictionary entry the view can see: the names the delta records as
// defined since it was last emptied, every name a node or edge record uses, and every entry of
// the dictionaries (whose ids may have gaps, so they are listed rather than counted up). The
// import resolves property and edge-type names only through the schema, so a schema limited to the
// delta's new names would make a database that was just checkpointed come back without any
// property and with untranslated edge types.
template <class View>
ExportedDatabase collect_export(const View& view, const ExportSwitches& switches) {
  ExportedDatabase doc;
  if (switches.include_nodes) {
    auto ids = view.list_nodes();
    doc.nodes.reserve(ids.size());
    for (NodeId id : ids) {
      ExportedNode n;
      n.id = id;
      n.key = view.get_node_key(id);
      n.props = detail_export::export_props(view, view.get_node_props(id),
                                            switches.include_schema ? &doc.schema.prop_keys : nullptr);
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
      e.props = detail_export::export_props(view, view.get_edge_props(t.src, t.etype, t.dst),
                                            switches.include_schema ? &doc.schema.prop_keys : nullptr);
      std::optional<std::string> name = view.get_etype_name(t.etype);
      if (name) {
        if (switches.include_schema) doc.schema.etypes.emplace(t.etype, *name);
        e.etype_name = std::move(*name);
      } else {
        e.etype_name = fallback_name("etype_", t.etype);
      }
      doc.edges.push_back(std::move(e));
    }
  }
  if (switches.include_schema) {
    const auto& delta = view.delta();
    detail_export::add_names(doc.schema.labels, delta.new_labels());
    detail_export::add_names(doc.schema.etypes, delta.new_etypes());
    detail_export::add_names(doc.schema.prop_keys, delta.new_propkeys());
    detail_export::add_names(doc.schema.labels, view.names(NameKind::Label));
    detail_export::add_names(doc.schema.etypes, view.names(NameKind::EdgeType));
    detail_export::add_names(doc.schema.prop_keys, view.names(NameKind::PropKey));
  }
  doc.exported_at = export_timestamp();
  doc.stats.node_count = doc.nodes.size();
  doc.stats.edge_count = doc.edges.size();
  return doc;
}

// Refuses an export target that would overwrite the open database, before anything is written:
// the database file itself, compared by device and inode so that any spelling of its path and any
// link to it is caught, or, for a database directory, anything inside the directory or its
// `wal/`, `snapshots/` and `trash/` as the open took them (each ancestor of the target's resolved
// path is compared with those folders the same way, wherever they lie now: moved with the
// directory, or kept elsewhere behind a link), and any file of theirs reached from elsewhere (a
// segment kept on another disk and linked back). The export replaces its target, so either would
// leave a database that no longer opens. Io error ("IO error: " and the reason).
Status check_export_target(const SingleFileDb& db, const std::string& target);
Status check_export_target(const MultiFileDb& db, const std::string& target);

// `export_single_file` / `export_multi_file`: any engine with a `read()` view.
template <class Db>
ExportedDatabase export_database(const Db& db, const ExportSwitches& switches) {
  return collect_export(db.read(), switches);
}

}  // namespace tovik
