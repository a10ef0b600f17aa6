/*
 * Describes the export and import options and their results to Python. Each declare function hands
 * the ClassBuilder a constructor signature, the fields and a repr function from the unnamed
 * namespace. Options are bound with field_rw and default to None, while results are bound with
 * field and have no defaults.
 */
#include "bindings/options/export.h"

#include <string>

namespace tovik::py {
namespace {

// include_schema is not shown.
std::string export_options_repr(const ExportOptions& o) {
  std::string out = "ExportOptions(include_nodes=";
  append_opt_bool(out, o.include_nodes);
  out += ", include_edges=";
  append_opt_bool(out, o.include_edges);
  out += ", pretty=";
  append_opt_bool(out, o.pretty);
  out += ")";
  return out;
}

// Shows both options; batch_size goes through the integer helper, as it is an optional int64_t and
// not a flag.
std::string import_options_repr(const ImportOptions& o) {
  std::string out = "ImportOptions(skip_existing=";
  append_opt_bool(out, o.skip_existing);
  out += ", batch_size=";
  append_opt_int(out, o.batch_size);
  out += ")";
  return out;
}

// The counts are plain integers, so 3 nodes and 2 edges give ExportResult(node_count=3,
// edge_count=2).
std::string export_result_repr(const ExportResult& r) {
  return "ExportResult(node_count=" + std::to_string(r.node_count) + ", edge_count=" +
         std::to_string(r.edge_count) + ")";
}

std::string import_result_repr(const ImportResult& r) {
  return "ImportResult(node_count=" + std::to_string(r.node_count) + ", edge_count=" +
         std::to_string(r.edge_count) + ", skipped=" + std::to_string(r.skipped) + ")";
}

}  // namespace

// include_schema can be set and read like the others, but two objects that differ only in it have
// the same repr.
void PyClass<ExportOptions>::declare(ClassBuilder<ExportOptions>& c) {
  c.name("ExportOptions")
      .doc("Options for exporting a database")
      .constructor("(include_nodes=None, include_edges=None, include_schema=None, pretty=None)")
      .field_rw<&ExportOptions::include_nodes>("include_nodes")
      .field_rw<&ExportOptions::include_edges>("include_edges")
      .field_rw<&ExportOptions::include_schema>("include_schema")
      .field_rw<&ExportOptions::pretty>("pretty")
      .repr<&export_options_repr>();
}

void PyClass<ImportOptions>::declare(ClassBuilder<ImportOptions>& c) {
  c.name("ImportOptions")
      .doc("Options for importing into a database")
      .constructor("(skip_existing=None, batch_size=None)")
      .field_rw<&ImportOptions::skip_existing>("skip_existing")
      .field_rw<&ImportOptions::batch_size>("batch_size")
      .repr<&import_options_repr>();
}

// Unlike BackupResult, this class has a constructor, so Python code can make one; both counts must
// be given.
void PyClass<ExportResult>::declare(ClassBuilder<ExportResult>& c) {
  c.name("ExportResult")
      .doc("Export result information")
      .constructor("(node_count, edge_count)")
      .field<&ExportResult::node_count>("node_count")
      .field<&ExportResult::edge_count>("edge_count")
      .repr<&export_result_repr>();
}

// All three counts are required by the constructor, and all three appear in the repr.
void PyClass<ImportResult>::declare(ClassBuilder<ImportResult>& c) {
  c.name("ImportResult")
      .doc("Import result information")
      .constructor("(node_count, edge_count, skipped)")
      .field<&ImportResult::node_count>("node_count")
      .field<&ImportResult::edge_count>("edge_count")
      .field<&ImportResult::skipped>("skipped")
      .repr<&import_result_repr>();
}

}  // namespace tovik::py
